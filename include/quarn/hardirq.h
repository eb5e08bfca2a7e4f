#pragma once
// Interrupt-context accounting in the preemption counter: bits 0-7 the
// preemption disable count, 8-15 softirqs disabled or running, 16-27
// hard-interrupt nesting.
#include <quarn/compiler.h>

#define PREEMPT_MASK 0x000000ffu
#define SOFTIRQ_OFFSET 0x00000100u
#define SOFTIRQ_MASK 0x0000ff00u
#define HARDIRQ_OFFSET 0x00010000u
#define HARDIRQ_MASK 0x0fff0000u

EXTERN_C_BEGIN
// The counter of the code running now: each task's own; host tests give
// theirs.
unsigned int *preempt_count_ptr(void);
void irq_enter(void);
void irq_exit(void);
EXTERN_C_END

#ifdef QUARN_HOST
#define preempt_count() (*preempt_count_ptr())
#else
// In the task's thread_info, read without a call.
#include <asm/thread_info.h>
#define preempt_count() (current_thread_info()->preempt_count)
#endif
#define in_irq() ((preempt_count() & HARDIRQ_MASK) != 0)
#define in_softirq() ((preempt_count() & SOFTIRQ_MASK) != 0)
#define in_interrupt() ((preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK)) != 0)
