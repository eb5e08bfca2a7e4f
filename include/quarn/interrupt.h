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
