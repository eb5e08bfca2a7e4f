// The fair class's high-resolution tick: a timer per rq, armed only on
// the rq's own processor, that ends the running task's slice exactly.
#include "sched_rq.h"
#include <quarn/bug.h>
#include <quarn/cpumask.h>
#include <quarn/hrtimer.h>
#include <quarn/smp.h>
#include <quarn/cpu.h>
#include <quarn/notifier.h>

static enum hrtimer_restart hrtick(struct hrtimer *timer)
{
	struct rq *rq = container_of(timer, struct rq, hrtick_timer);
	static bool warned;
	if (rq->cpu != (int)smp_processor_id() && once_due(&warned))
		warn_on_slowpath("kernel/sched", 1027);
	spin_lock(&rq->lock);
	update_rq_clock(rq);
	rq->curr->sched_class->tick(rq, rq->curr, 1);
	spin_unlock(&rq->lock);
	return HRTIMER_NORESTART;
}

// On the rq's processor: the start another one asked for.
static void hrtick_call(void *arg)
{
	struct rq *rq = (struct rq *)arg;
	spin_lock(&rq->lock);
	hrtimer_start(&rq->hrtick_timer, rq->hrtick_expires, HRTIMER_MODE_ABS);
	rq->hrtick_pending = 0;
	spin_unlock(&rq->lock);
}

extern "C" int hrtick_enabled(struct rq *rq)
{
	return sched_feat(HRTICK) && cpu_active(rq->cpu) && hrtimer_cpu_base_of(rq->cpu)->hres_active;
}

extern "C" void hrtick_start(struct rq *rq, u64 delay)
{
	struct hrtimer *timer = &rq->hrtick_timer;
	ktime_t time = hrtimer_cpu_base_of(rq->cpu)->clock_base[CLOCK_MONOTONIC].get_time() + (ktime_t)delay;
	if (rq->cpu == (int)smp_processor_id()) {
		hrtimer_start(timer, time, HRTIMER_MODE_ABS);
	} else if (!rq->hrtick_pending) {
		// The expiry travels beside the timer: the timer itself may be
		// queued on its processor meanwhile.
		rq->hrtick_expires = time;
		rq->hrtick_pending = 1;
		__smp_call_function_single(rq->cpu, &rq->hrtick_csd);
	}
}

extern "C" void hrtick_clear(struct rq *rq)
{
	if (hrtimer_active(&rq->hrtick_timer))
		hrtimer_cancel(&rq->hrtick_timer);
}

// A processor leaving, or one that never came, keeps no slice timer.
extern "C" int hotplug_hrtick(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
	case CPU_UP_CANCELED:
	case CPU_DOWN_PREPARE:
	case CPU_DEAD:
		hrtick_clear(cpu_rq((int)(long)hcpu));
		return NOTIFY_OK;
	}
	return NOTIFY_DONE;
}

extern "C" void init_rq_hrtick(struct rq *rq)
{
	hrtimer_init(&rq->hrtick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rq->hrtick_timer.function = hrtick;
	// Run in the interrupt, and never moved off the rq's processor.
	rq->hrtick_timer.cb_mode = HRTIMER_CB_IRQSAFE_PERCPU;
	rq->hrtick_csd.func = hrtick_call;
	rq->hrtick_csd.info = rq;
}
