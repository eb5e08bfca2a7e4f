// Stand-ins for what this folder does not build yet; the code that brings
// each owner deletes its stand-in here.
#include <quarn/cpu.h>
#include <quarn/smp.h>
#include <quarn/sched.h>
#include <quarn/time.h>
#include <quarn/clocksource.h>
#include <quarn/errno.h>

extern "C" {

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
// The reschedule interrupt (SMP bring-up): no other processor, nothing sent.
void smp_send_reschedule(int cpu) {}

// The battery-backed clock: not read yet, the time starts at 0.
unsigned long persistent_clock_read(void) { return 0; }
// The user-visible copy of the time: there is none to refresh.
void update_vsyscall(struct timespec *wall, struct clocksource *c) {}

} // extern "C"
