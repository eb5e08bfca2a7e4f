// The fair class's high-resolution tick on the running machine: a start
// for another processor's queue lands on that processor's timer base, and
// two busy tasks sharing a processor have their slices timed by it.
#include "../sched_rq.h"
#include <quarn/cpumask.h>
#include <quarn/cpu.h>
#include <quarn/delay.h>
#include <quarn/err.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

namespace {

int other_online_cpu()
{
	int me = smp_processor_id(), cpu;
	for_each_online_cpu(cpu)
		if (cpu != me)
			return cpu;
	return -1;
}

template <typename T> T seen(const T &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }

void start_on(struct rq *rq, u64 delay)
{
	unsigned long flags;
	spin_lock_irqsave(&rq->lock, flags);
	hrtick_start(rq, delay);
	spin_unlock_irqrestore(&rq->lock, flags);
}

void remote_start_arms_the_owners_timer(struct ktest *t)
{
	int target = other_online_cpu();
	if (target < 0)
		return;
	struct rq *rq = cpu_rq(target);
	hrtick_clear(rq);
	// Long enough to look at it before it fires.
	start_on(rq, 200 * NSEC_PER_MSEC);
	ktest_wait_until([&] { return !seen(rq->hrtick_pending); });
	KEXPECT_EQ(t, seen(rq->hrtick_pending), 0);
	KEXPECT(t, hrtimer_active(&rq->hrtick_timer));
	KEXPECT(t, rq->hrtick_timer.base && rq->hrtick_timer.base->cpu_base == hrtimer_cpu_base_of(target));
	hrtick_clear(rq);
	KEXPECT(t, !hrtimer_active(&rq->hrtick_timer));

	// A short one fires on its processor and is not restarted.
	ktest_capture_start();
	start_on(rq, 2 * NSEC_PER_MSEC);
	(void)ktest_wait_until([&] { return !seen(rq->hrtick_pending) && !hrtimer_active(&rq->hrtick_timer); });
	const char *log = ktest_capture_stop();
	KEXPECT(t, !seen(rq->hrtick_pending));
	KEXPECT(t, !hrtimer_active(&rq->hrtick_timer));
	KEXPECT(t, !strstr(log, "kernel/sched"));
}

// The hot-plug events that take a processor away cancel its timer; the
// others leave it armed.
void leaving_processor_cancels_its_timer(struct ktest *t)
{
	int target = other_online_cpu();
	if (target < 0)
		return;
	struct rq *rq = cpu_rq(target);
	static const struct {
		unsigned long event;
		bool cancels;
	} cases[] = {
		{CPU_UP_CANCELED, true},	 {CPU_DOWN_PREPARE, true},	   {CPU_DEAD, true},
		{CPU_DOWN_PREPARE | CPU_TASKS_FROZEN, true}, {CPU_DEAD_FROZEN, true},	   {CPU_ONLINE, false},
		{CPU_DOWN_FAILED, false},
	};
	for (const auto &c : cases) {
		start_on(rq, 10 * NSEC_PER_SEC);
		ktest_wait_until([&] { return !seen(rq->hrtick_pending); });
		KEXPECT(t, hrtimer_active(&rq->hrtick_timer));
		(void)hotplug_hrtick(nullptr, c.event, (void *)(long)target);
		if (hrtimer_active(&rq->hrtick_timer) == c.cancels)
			ktest_fail(t, __FILE__, __LINE__, "event %lu: timer %s", c.event,
				   c.cancels ? "still armed" : "cancelled");
		hrtick_clear(rq);
	}
}

struct spinner {
	volatile int stop;
	unsigned long rounds;
};

int spin(void *data)
{
	auto *s = static_cast<spinner *>(data);
	while (!s->stop) {
		__atomic_fetch_add(&s->rounds, 1, __ATOMIC_RELAXED);
		cond_resched();
	}
	ktest_wait_until_stopped();
	return 0;
}

// Two spinners bound to one processor for a while; how often the tick
// timer was seen armed on it.
int armed_samples(struct ktest *t, int cpu, spinner (&s)[2])
{
	struct task_struct *p[2] = {};
	for (int i = 0; i < 2; i++) {
		p[i] = kthread_create(spin, &s[i], "hrtick_spin/%d", i);
		if (IS_ERR(p[i])) {
			ktest_fail(t, __FILE__, __LINE__, "no spinner");
			p[i] = nullptr;
			continue;
		}
		cpumask_t only = cpumask_of_cpu(cpu);
		KEXPECT_EQ(t, set_cpus_allowed_ptr(p[i], &only), 0);
		wake_up_process(p[i]);
	}
	int armed = 0;
	for (int i = 0; i < 100; i++) {
		armed += hrtimer_active(&cpu_rq(cpu)->hrtick_timer);
		msleep(2);
	}
	for (int i = 0; i < 2; i++) {
		s[i].stop = 1;
		if (p[i])
			(void)kthread_stop(p[i]);
	}
	return armed;
}

void busy_pair_runs_on_timed_slices(struct ktest *t)
{
	int target = other_online_cpu();
	if (target < 0)
		return;
	if (!hrtimer_cpu_base_of(target)->hres_active) {
		ktest_fail(t, __FILE__, __LINE__, "CPU %d is not in high-resolution mode", target);
		return;
	}
	unsigned int saved = sysctl_sched_features;
	static spinner off[2], on[2];
	memset(off, 0, sizeof(off));
	memset(on, 0, sizeof(on));
	sysctl_sched_features = saved & ~SCHED_FEAT_HRTICK;
	KEXPECT_EQ(t, armed_samples(t, target, off), 0);
	sysctl_sched_features = saved | SCHED_FEAT_HRTICK;
	int armed = armed_samples(t, target, on);
	sysctl_sched_features = saved;
	hrtick_clear(cpu_rq(target));
	KEXPECT(t, armed > 50);
	// Both got the processor in turn.
	KEXPECT(t, on[0].rounds > 0 && on[1].rounds > 0);
}

} // namespace

KTEST_SUITE_EXPLICIT(hrtick, "hrtick", KTEST_LATE,
		     {"a start from another processor arms the owner's timer", remote_start_arms_the_owners_timer},
		     {"a leaving processor's timer is cancelled", leaving_processor_cancels_its_timer},
		     {"a busy pair runs on timed slices", busy_pair_runs_on_timed_slices});
