// Stand-ins for the routines of this folder that are not built yet. Each
// goes when its owner lands.
#include <quarn/sched.h>
#include <quarn/cpu.h>
#include <quarn/smp.h>
#include <quarn/time.h>
#include <quarn/clocksource.h>
#include <quarn/errno.h>
#include <quarn/acpi.h>
#include <asm/io_apic.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/io.h>
#include <asm/nmi.h>
#include <asm/fixmap.h>
#include <asm/i387.h>
#include <asm/processor.h>
#include <asm/mpspec.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include <asm/timer.h>
#include <asm/traps.h>
#include <asm/vsyscall.h>
#include <quarn/syscalls.h>

EXTERN_C_BEGIN
// Taking a processor down (SMP bring-up): refused, none but the boot one is up.
int __cpu_disable(void) { return -ENOSYS; }
// Finishing a processor that went down (SMP bring-up): none ever does.
void __cpu_die(unsigned int cpu) {}

// Processors listed but disabled: counted only.
int disabled_cpu_count;

// The thread reset at exec (debug registers, TLS slots, FPU): meanwhile
// only the old program's live FPU state goes, so that start_thread may
// free its area.
void reset_thread_for_exec(void) { drop_fpu_state(current); }

// The performance counters of the local-APIC watchdog: none is reserved,
// so that mode finds no counter and stays off.
int lapic_watchdog_init(unsigned int nmi_hz) { return -ENODEV; }
void lapic_watchdog_stop(void) {}
int lapic_watchdog_event(unsigned int nmi_hz) { return 0; }
unsigned int lapic_watchdog_adjust_hz(unsigned int hz) { return hz; }
// The performance-counter reservation: none is free meanwhile, so that a
// user borrows the counter it needs and gives its state back.
int avail_to_resrv_perfctr_nmi_bit(unsigned int counter) { return 0; }
int reserve_perfctr_nmi(unsigned int msr) { return 0; }
void release_perfctr_nmi(unsigned int msr) {}
int reserve_evntsel_nmi(unsigned int msr) { return 0; }
void release_evntsel_nmi(unsigned int msr) {}
// The UV hub's IPI register: QEMU has no hub; a physical IPI stands in.
void uv_ipi_one(int cpu, int vector) { send_ipi_to_destination(cpu_to_apicid(cpu), vector, 0); }
EXTERN_C_END
