// Kernel threads, sleeping and the tick on the real machine.
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/hrtimer.h>
#include <quarn/irq.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kernel_stat.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <asm/pda.h>
#include <asm/tsc.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/tick.h>

namespace {

struct ping_pong {
	struct completion ping, pong;
	int rounds;
};

int pong_thread(void *data)
{
	auto *pp = static_cast<ping_pong *>(data);
	for (int i = 0; i < pp->rounds; i++) {
		wait_for_completion(&pp->ping);
		complete(&pp->pong);
	}
	return 0;
}

void completion_round_trips_switch(struct ktest *t)
{
	static ping_pong pp;
	init_completion(&pp.ping);
	init_completion(&pp.pong);
	pp.rounds = 10000;
	unsigned long long before = nr_context_switches();
	struct task_struct *k = kthread_run(pong_thread, &pp, "ktest-pong");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	for (int i = 0; i < pp.rounds; i++) {
		complete(&pp.ping);
		wait_for_completion(&pp.pong);
	}
	unsigned long long switches = nr_context_switches() - before;
	printk(KERN_INFO "ktest: 10000 round trips took %llu switches\n", switches);
	KEXPECT(t, switches >= 20000);
}

// The thread counts its jiffies and the tick device's interrupts around
// each sleep; the boot check times the two marks on the host.
struct sleeper {
	unsigned long deltas[10];
	unsigned long missed[10]; // tick periods missed during each
	unsigned int ticks_5s;
	unsigned long missed_5s; // periods its tick made good meanwhile
	u64 taken_5s;            // ticks processor 0 took meanwhile
	unsigned long jiffies_5s; // and jiffies advanced
	struct completion done;
};

// Processor 0's tick device: interrupt 0 until its local APIC timer takes
// the tick over, that timer from then on.
unsigned int tick_interrupts(void) { return kstat_irqs(0) + cpu_pda(0)->apic_timer_irqs; }
// And the periods its tick made good for interrupts that never came.
unsigned long tick_missed(void) { return READ_ONCE(tick_get_tick_sched(0)->missed_periods); }

int sleeper_thread(void *data)
{
	auto *s = static_cast<sleeper *>(data);
	printk(KERN_INFO "ktest: sleeping 10 x 1000 ms\n");
	unsigned int ticks_start = tick_interrupts();
	unsigned long missed_start = tick_missed();
	u64 taken_start = kstat_cpu_ticks(0);
	unsigned long jiffies_start = jiffies;
	for (int i = 0; i < 10; i++) {
		unsigned long missed = ktest_missed_ticks();
		unsigned long j = jiffies;
		msleep(1000);
		s->deltas[i] = jiffies - j;
		s->missed[i] = ktest_missed_since(missed);
		if (i == 4) {
			s->ticks_5s = tick_interrupts() - ticks_start;
			s->missed_5s = tick_missed() - missed_start;
			s->taken_5s = kstat_cpu_ticks(0) - taken_start;
			s->jiffies_5s = jiffies - jiffies_start;
		}
	}
	printk(KERN_INFO "ktest: slept 10 x 1000 ms\n");
	complete(&s->done);
	return 0;
}

// Whether the TSC runs at its calibrated rate by the clock source, within
// 5%, over a tenth of a second.
bool tsc_keeps_to_the_clock(void)
{
	u64 tsc = native_read_tsc();
	ktime_t start = ktime_get();
	msleep(100);
	u64 cycles = native_read_tsc() - tsc;
	s64 ns = ktime_get() - start;
	u64 khz = ns > 0 ? cycles * 1000000 / (u64)ns : 0;
	printk(KERN_INFO "ktest: the TSC ran at %llu kHz, calibrated at %u kHz\n", (unsigned long long)khz, tsc_khz);
	return khz * 100 >= (u64)tsc_khz * 95 && khz * 100 <= (u64)tsc_khz * 105;
}

void msleep_counts_ticks(struct ktest *t)
{
	static sleeper s;
	init_completion(&s.done);
	struct task_struct *k = kthread_run(sleeper_thread, &s, "ktest-sleeper");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	wait_for_completion(&s.done);
	char line[160];
	int len = 0;
	for (int i = 0; i < 10; i++)
		len += snprintf(line + len, sizeof(line) - len, " %lu/%lu", s.deltas[i], s.missed[i]);
	printk(KERN_INFO "ktest: msleep(1000) took%s jiffies (/ tick periods missed)\n", line);
	for (int i = 0; i < 10; i++) {
		unsigned long d = s.deltas[i];
		if (d < 1001 || d > 1003 + s.missed[i])
			ktest_fail(t, __FILE__, __LINE__, "msleep(1000) took %lu jiffies, %lu tick periods missed", d,
				   s.missed[i]);
	}
	printk(KERN_INFO "ktest: the tick device interrupted %u times in 5 s\n", s.ticks_5s);
	if (hrtimer_cpu_base_of(0)->hres_active) {
		// Jiffies follow the clock source, and so do the ticks processor 0
		// is charged: an interrupt the host delayed past a period brings
		// the periods it missed along, so there may be fewer interrupts.
		// Read from here, either count may still owe the periods of a
		// processor the host holds up; a tick that charged one period
		// whatever it missed fell behind by tens in a thousand.
		printk(KERN_INFO "ktest: processor 0 took %llu ticks meanwhile\n", (unsigned long long)s.taken_5s);
		u64 slack = 2 + s.jiffies_5s / 100;
		KEXPECT(t, s.taken_5s + slack >= s.jiffies_5s && s.taken_5s <= s.jiffies_5s + slack);
		// The tick device's rate comes from the TSC's start-up
		// calibration, which a host that held the processor up then can
		// leave far off the clock source: a device that fires early
		// retries each period. The bound holds for a device that keeps to
		// the clock.
		if (tsc_keeps_to_the_clock())
			KEXPECT(t, s.ticks_5s <= 5100);
	} else {
		// A periodic device's interrupts, and the periods the tick made
		// good for those a held-up processor never got, keep to jiffies.
		printk(KERN_INFO "ktest: and made good %lu periods\n", s.missed_5s);
		u64 slack = 2 + s.jiffies_5s / 100;
		u64 seen = s.ticks_5s + s.missed_5s;
		KEXPECT(t, seen + slack >= s.jiffies_5s && seen <= s.jiffies_5s + slack);
		KEXPECT(t, s.ticks_5s <= 5100);
	}
}

irqreturn_t never_handler(int irq, void *dev_id) { return IRQ_NONE; }

void irq_requests_checked(struct ktest *t)
{
	static int a, b, c;
	// Line 5 has no device on either machine.
	const unsigned int line = 5;
	KEXPECT_EQ(t, request_irq(2304, never_handler, 0, "ktest", &a), -EINVAL);
	KEXPECT_EQ(t, request_irq(line, never_handler, IRQA_SHARED, "ktest", nullptr), -EINVAL);
	KEXPECT_EQ(t, request_irq(line, never_handler, 0, "ktest-a", &a), 0);
	KEXPECT_EQ(t, request_irq(line, never_handler, 0, "ktest-b", &b), -EBUSY);
	ktest_capture_start();
	free_irq(line, &c);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "Trying to free already-free IRQ");
	free_irq(line, &a);
	KEXPECT_EQ(t, request_irq(line, never_handler, 0, "ktest-b", &b), 0);
	free_irq(line, &b);
}

void bad_sleeps_reported(struct ktest *t)
{
	ktest_capture_start();
	long left = schedule_timeout(-1);
	const char *log = ktest_capture_stop();
	KEXPECT_EQ(t, left, 0);
	KEXPECT_STR_CONTAINS(t, log, "schedule_timeout: wrong timeout value");
	KEXPECT_EQ(t, current->state, TASK_RUNNING);

	// A plain spinlock leaves the preemption count alone; the bottom-half
	// form counts, and sleeping under it is the fault reported.
	// The capture console is registered outside it: that takes the
	// console lock, which may sleep.
	DEFINE_SPINLOCK(lock);
	ktest_capture_start();
	spin_lock_bh(&lock);
	schedule();
	spin_unlock_bh(&lock);
	log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "BUG: scheduling while atomic: ");
}

// might_sleep's inline test must pick out the callers that the report
// names, and only those. The report is rate-limited to one a second, so
// the atomic case waits out any earlier one.
void might_sleep_reports_only_atomic_callers(struct ktest *t)
{
	ktest_capture_start();
	might_sleep();
	const char *log = ktest_capture_stop();
	KEXPECT(t, !strstr(log, "sleeping function called"));

	msleep(1001);
	DEFINE_SPINLOCK(lock);
	ktest_capture_start();
	spin_lock_bh(&lock);
	might_sleep();
	spin_unlock_bh(&lock);
	log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "BUG: sleeping function called from invalid context at ");
	KEXPECT_STR_CONTAINS(t, log, "in_atomic():1, irqs_disabled():0");
}

// Cases the current task can play against itself: it is always queued
// while it runs, so a wake-up finds it on the run queue.
void wakeups_of_a_running_task(struct ktest *t)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	KEXPECT_EQ(t, wake_up_state(current, TASK_INTERRUPTIBLE), 0);
	KEXPECT_EQ(t, current->state, TASK_UNINTERRUPTIBLE);
	KEXPECT_EQ(t, wake_up_process(current), 0);
	KEXPECT_EQ(t, current->state, TASK_RUNNING);

	// A pending signal keeps an interruptible sleeper queued: it comes
	// straight back without anyone waking it.
	set_ti_thread_flag(current_thread_info(), TI_SIGPENDING);
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	clear_ti_thread_flag(current_thread_info(), TI_SIGPENDING);
	KEXPECT_EQ(t, current->state, TASK_RUNNING);
	KEXPECT(t, current->se.on_rq);

	DEFINE_SPINLOCK(lock);
	spin_lock(&lock);
	clear_tsk_need_resched(current);
	KEXPECT_EQ(t, cond_resched_lock(&lock), 0);
	set_tsk_need_resched(current);
	KEXPECT_EQ(t, cond_resched_lock(&lock), 1);
	KEXPECT(t, spin_is_locked(&lock));
	KEXPECT(t, !test_tsk_need_resched(current));
	spin_unlock(&lock);
}

// A sleeper's wait channel is found by skipping these frames, so every
// sleeping call must lie in the scheduling text and a waker must not.
void sleeping_calls_are_scheduling_text(struct ktest *t)
{
	const unsigned long sleeping[] = {
		(unsigned long)schedule,		 (unsigned long)schedule_timeout,
		(unsigned long)wait_for_completion,	 (unsigned long)wait_for_completion_killable,
		(unsigned long)out_of_line_wait_on_bit, (unsigned long)sleep_on_timeout,
		(unsigned long)io_schedule,		 (unsigned long)yield,
	};
	for (unsigned long addr : sleeping)
		KEXPECT(t, in_sched_functions(addr));
	KEXPECT(t, !in_sched_functions((unsigned long)complete));
	KEXPECT(t, !in_sched_functions((unsigned long)try_to_wake_up));
}

int must_not_run(void *data)
{
	*static_cast<int *>(data) = 1;
	return 0;
}

void kthread_stop_before_first_run(struct ktest *t)
{
	static int ran;
	struct task_struct *k = kthread_create(must_not_run, &ran, "ktest-stopped");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	KEXPECT_EQ(t, kthread_stop(k), -EINTR);
	KEXPECT_EQ(t, ran, 0);

	k = kthread_create(must_not_run, &ran, "%s", "abcdefghijklmnopqrst");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	KEXPECT_EQ(t, strlen(k->comm), 15);
	KEXPECT(t, !strcmp(k->comm, "abcdefghijklmno"));
	KEXPECT_EQ(t, kthread_stop(k), -EINTR);
	KEXPECT_EQ(t, ran, 0);
}

} // namespace

KTEST_SUITE(sched, "sched", KTEST_LATE,
	    {"completion round trips switch", completion_round_trips_switch},
	    {"irq requests are checked", irq_requests_checked},
	    {"bad sleeps are reported", bad_sleeps_reported},
	    {"might_sleep reports only atomic callers", might_sleep_reports_only_atomic_callers},
	    {"wake-ups of a running task", wakeups_of_a_running_task},
	    {"sleeping calls are scheduling text", sleeping_calls_are_scheduling_text},
	    {"kthread_stop before the first run", kthread_stop_before_first_run});

KTEST_SUITE(sched_time, "sched_time", KTEST_LATE, {"msleep counts ticks", msleep_counts_ticks});
