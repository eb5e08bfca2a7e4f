#pragma once
// The NMI watchdog as the interrupt set-up sees it.
#include <quarn/compiler.h>

#define NMI_NONE 0
#define NMI_IO_APIC 1
#define NMI_LOCAL_APIC 2
#define NMI_DISABLED (-1)

struct entry_regs;

EXTERN_C_BEGIN
// The watchdog's mode ("nmi_watchdog=").
extern int nmi_watchdog;
void setup_apic_nmi_watchdog(void *unused);
int check_nmi_watchdog(void);
void setup_nmi(void);
EXTERN_C_END
