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
#include <asm/cmos.h>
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
// Processor take-down: no processor waits for a dying one yet, so nothing to tell.
void cpu_set_state_dead(int cpu) {}
// The reschedule interrupt: one processor runs, so there is none to interrupt.
void smp_send_reschedule(int cpu) {}
// The TLB shoot-down of every processor: flushes this one's, the only one running.
void flush_tlb_all(void) { __flush_tlb_all(); }
// Starting another processor (SMP bring-up): none can be started.
int __cpu_up(unsigned int cpu) { return -ENOSYS; }
// Taking a processor down (SMP bring-up): refused, none but the boot one is up.
int __cpu_disable(void) { return -ENOSYS; }
// Finishing a processor that went down (SMP bring-up): none ever does.
void __cpu_die(unsigned int cpu) {}
// The call-function interrupt (SMP bring-up): no other processor, nothing sent.
void arch_send_call_function_single_ipi(int cpu) {}
// The call-function interrupt (SMP bring-up): no other processor, nothing sent.
void arch_send_call_function_ipi(cpumask_t mask) {}

// The battery-backed clock: not read yet, the time starts at 0.
unsigned long persistent_clock_read(void) { return 0; }

// Processors listed but disabled: counted only.
int disabled_cpu_count;

// The thread reset at exec (debug registers, TLS slots, FPU): meanwhile
// only the old program's live FPU state goes, so that start_thread may
// free its area.
void reset_thread_for_exec(void) { drop_fpu_state(current); }


// SMP bring-up: no other processor is started; the boot processor's local
// APIC, its IO-APICs and its APIC timer are set up alone.
void smp_prepare_cpus(unsigned int max_cpus) { (void)apic_init_uniprocessor(); }
// The performance counters of the local-APIC watchdog: none is reserved,
// so that mode finds no counter and stays off.
int lapic_watchdog_init(unsigned int nmi_hz) { return -ENODEV; }
void lapic_watchdog_stop(void) {}
int lapic_watchdog_event(unsigned int nmi_hz) { return 0; }
unsigned int lapic_watchdog_adjust_hz(unsigned int hz) { return hz; }
// The CMOS clock's registers: plain port accesses until its driver lands.
u8 rtc_cmos_read(u8 reg)
{
	outb(reg, 0x70);
	return inb(0x71);
}
void rtc_cmos_write(u8 value, u8 reg)
{
	outb(reg, 0x70);
	outb(value, 0x71);
}
// The PM timer's checked read (its clock source): one plain read meanwhile.
u32 acpi_pm_timer_read_checked(void) { return inl((u16)pmtmr_ioport) & PMTMR_MASK; }
// The UV hub's IPI register: QEMU has no hub; a physical IPI stands in.
void uv_ipi_one(int cpu, int vector) { send_ipi_to_destination(cpu_to_apicid(cpu), vector, 0); }
EXTERN_C_END
