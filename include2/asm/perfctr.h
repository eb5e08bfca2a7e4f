#pragma once
// Ownership of the performance-counter and event-select registers, shared
// by the NMI watchdog and profiling drivers.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// 1 when the caller now owns the register (or it lies outside the sets),
// 0 when another owner has it.
int reserve_perfctr_nmi(unsigned int msr);
void release_perfctr_nmi(unsigned int msr);
int reserve_evntsel_nmi(unsigned int msr);
void release_evntsel_nmi(unsigned int msr);
// 1 when the counter bit (at most 66) is free.
int avail_to_resrv_perfctr_nmi_bit(unsigned int counter);
// The local-APIC watchdog switched off and on again on every processor.
void disable_lapic_watchdog(void);
void enable_lapic_watchdog(void);
// Forgets every reservation and the chosen counter scheme.
void perfctr_watchdog_reset(void);
EXTERN_C_END
