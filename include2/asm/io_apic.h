#pragma once
// The IO-APIC as start-up sees it.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Set by the command line when the IO-APIC is to be left alone.
extern int skip_ioapic_setup;
EXTERN_C_END
