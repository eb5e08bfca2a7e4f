// Stand-ins for the routines of this folder that are not built yet. Each
// goes when its owner lands.
#include <quarn/sched.h>
#include <asm/io_apic.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include <asm/timer.h>
#include <asm/traps.h>
#include <asm/vsyscall.h>

EXTERN_C_BEGIN
// The TSC clock source: not measured; the tick counts time without it.
void tsc_setup(void) {}
// The TSC clock source: nothing uses the TSC for time, so nothing to retire.
void mark_tsc_unstable(const char *reason) {}
// Processor take-down: no processor waits for a dying one yet, so nothing to tell.
void cpu_set_state_dead(int cpu) {}
// The reschedule interrupt: one processor runs, so there is none to interrupt.
void smp_send_reschedule(int cpu) {}
// The TLB shoot-down of every processor: flushes this one's, the only one running.
void flush_tlb_all(void) { __flush_tlb_all(); }
// The IO-APIC set-up: the command line's "leave it alone", read by nobody yet.
int skip_ioapic_setup;
// Signal delivery: nothing sets the signal work bits yet, so nothing to do.
void do_notify_resume(struct entry_regs *regs, void *unused, unsigned int thread_info_flags) {}
// The vsyscall page's image: empty; no code is placed in the page yet.
char __vsyscall_0[0];
EXTERN_C_END
