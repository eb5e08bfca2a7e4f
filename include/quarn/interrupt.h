#pragma once
// Software interrupts: deferred work run on the processor that raised it,
// when the outermost hardware interrupt exits. The numbers are also the
// run order and the bits of the pending mask.
#include <quarn/compiler.h>

enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
	NR_SOFTIRQS
};

struct softirq_action {
	void (*action)(struct softirq_action *h);
};

EXTERN_C_BEGIN
// Start-up only.
void open_softirq(int nr, void (*action)(struct softirq_action *h));
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
EXTERN_C_END

// Runs pending software interrupts unless in interrupt context; the loop
// itself is __do_softirq, entered with local interrupts disabled.
EXTERN_C_BEGIN
void do_softirq(void);
void __do_softirq(void);
void _local_bh_enable(void);
void __local_bh_enable(void);
EXTERN_C_END

// Tasklets: queued on the processor that schedules them, run once per
// queueing by the HI or TASKLET software interrupt, never on two
// processors at once, and only while their disable count is 0.
#include <quarn/types.h>
#include <quarn/bitops.h>
#include <quarn/atomic.h>

enum { TASKLET_STATE_SCHED = 0, TASKLET_STATE_RUN = 1 };

struct tasklet_struct {
	struct tasklet_struct *next;
	unsigned long state;
	atomic_t count;
	void (*func)(unsigned long);
	unsigned long data;
};

EXTERN_C_BEGIN
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
void tasklet_kill(struct tasklet_struct *t);
// Takes a queued tasklet off the list of an offline processor.
void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu);
void softirq_init(void);
EXTERN_C_END

static inline void tasklet_queue(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}
static inline void tasklet_hi_queue(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}
static inline void tasklet_disable(struct tasklet_struct *t) { atomic_inc(&t->count); }
static inline void tasklet_enable(struct tasklet_struct *t) { atomic_dec(&t->count); }
