#pragma once
// The IO-APIC as start-up sees it.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Set by the command line when the IO-APIC is to be left alone.
extern int skip_ioapic_setup;
// The chip's version and its highest redirection entry, read from the chip
// mapped at its fixed-address slot.
int io_apic_get_version(int ioapic);
int io_apic_get_redir_entries(int ioapic);
EXTERN_C_END
