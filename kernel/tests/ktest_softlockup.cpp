// The soft-lockup and hung-task reports on a short threshold: a CPU kept
// from scheduling with interrupts on is reported once, a threshold of 0
// reports nothing; an uninterruptible sleeper is reported, a killable one
// is not. Their reports would trip other suites' checks: run alone.
#include <quarn/completion.h>
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/softlockup.h>
#include <quarn/string.h>
#include <asm/processor.h>

namespace {

// Counts matches that do not overlap, stepping past each by the needle's length; the needle must
// therefore not be empty.
int count_of(const char *hay, const char *needle)
{
	int n = 0;
	for (const char *p = hay; (p = strstr(p, needle)); p += strlen(needle))
		n++;
	return n;
}

// Keeps CPU 1 in the kernel for the given units, interrupts on: the
// kernel is not preempted, so its watchdog thread cannot run.
void spin_on_cpu1(struct ktest *t, int units)
{
	ktest_pin pin(t, 1);
	// Read after the pin, so the wait is measured from the moment the task is on CPU 1. The loop
	// ends once the timestamp has moved on by units.
	u64 end = softlockup_timestamp(1) + (u64)units;
	while (softlockup_timestamp(1) < end)
		cpu_relax();
}

// Spins for 5 units with a threshold of 2. The report is due at 3, which leaves time for a second
// one that would make the count 2.
void spin_is_reported_once(struct ktest *t)
{
	if (!cpu_online(1)) {
		ktest_fail(t, __FILE__, __LINE__, "needs a second processor");
		return;
	}
	char want[64];
	// The spinning task is the caller itself, moved to CPU 1, so the report has to carry the
	// caller's name and pid.
	snprintf(want, sizeof(want), "BUG: soft lockup - CPU#1 stuck for 3s! [%s:%d]", current->comm, current->pid);
	int saved = softlockup_thresh;
	softlockup_thresh = 2;
	// Restarts the count on each processor, so time that passed before the case does not add to
	// the 3 seconds expected.
	touch_all_softlockup_watchdogs();
	ktest_capture_start();
	spin_on_cpu1(t, 5);
	const char *out = ktest_capture_stop();
	softlockup_thresh = saved;
	KEXPECT_EQ(t, count_of(out, want), 1);
	// Counted again without the details: a report with another duration, task or processor would
	// pass the check above but not this one.
	KEXPECT_EQ(t, count_of(out, "BUG: soft lockup"), 1);
	KEXPECT(t, strstr(out, "RIP:") != nullptr);
}

void threshold_zero_reports_nothing(struct ktest *t)
{
	if (!cpu_online(1)) {
		ktest_fail(t, __FILE__, __LINE__, "needs a second processor");
		return;
	}
	int saved = softlockup_thresh;
	softlockup_thresh = 0;
	ktest_capture_start();
	// Longer than the 3 units after which the case above gets its report, so silence here is due
	// to the threshold of 0.
	spin_on_cpu1(t, 4);
	const char *out = ktest_capture_stop();
	softlockup_thresh = saved;
	KEXPECT_EQ(t, count_of(out, "BUG: soft lockup"), 0);
}

// One per thread: killable selects the kind of sleep, done tells the case that the sleep is over.
struct sleeper {
	bool killable;
	struct completion done;
};

int sleep_units(void *data)
{
	auto *s = static_cast<sleeper *>(data);
	long ticks = 5 * HZ;
	if (s->killable)
		(void)schedule_timeout_killable(ticks);
	else
		(void)schedule_timeout_uninterruptible(ticks);
	complete(&s->done);
	// The thread stays until kthread_stop, so the case can still read its pid and stop it after
	// the completion.
	ktest_wait_until_stopped();
	return 0;
}

// Both threads sleep for 5 seconds against a timeout of 1 and differ only in the kind of sleep.
// The checks search by thread name, so a report about some other task does not affect them.
void sleepers_in_uninterruptible_sleep_are_reported(struct ktest *t)
{
	unsigned long saved_timeout = sysctl_hung_task_timeout_secs, saved_warnings = sysctl_hung_task_warnings;
	int saved = softlockup_thresh;
	softlockup_thresh = 2;
	sysctl_hung_task_timeout_secs = 1;
	sysctl_hung_task_warnings = 10;
	static sleeper stuck, killable;
	stuck.killable = false;
	killable.killable = true;
	init_completion(&stuck.done);
	init_completion(&killable.done);
	ktest_capture_start();
	struct task_struct *a = kthread_run(sleep_units, &stuck, "ktest-hung");
	struct task_struct *b = kthread_run(sleep_units, &killable, "ktest-killable");
	KEXPECT(t, !IS_ERR(a) && !IS_ERR(b));
	if (IS_ERR(a) || IS_ERR(b)) {
		ktest_capture_stop();
		return;
	}
	wait_for_completion(&stuck.done);
	wait_for_completion(&killable.done);
	const char *out = ktest_capture_stop();
	sysctl_hung_task_timeout_secs = saved_timeout;
	sysctl_hung_task_warnings = saved_warnings;
	softlockup_thresh = saved;
	char want[80];
	snprintf(want, sizeof(want), "INFO: task ktest-hung:%d blocked for more than 1 seconds.", a->pid);
	// One long sleep may be reported more than once, so at least one is asked for; the killable
	// sleeper must have none.
	KEXPECT(t, count_of(out, want) >= 1);
	KEXPECT(t, strstr(out, "\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.") !=
			   nullptr);
	KEXPECT_EQ(t, count_of(out, "INFO: task ktest-killable"), 0);
	kthread_stop(a);
	kthread_stop(b);
}

} // namespace

KTEST_SUITE_EXPLICIT(softlockup, "softlockup", KTEST_LATE,
		     {"a spin with interrupts on is reported once", spin_is_reported_once},
		     {"threshold 0 reports nothing", threshold_zero_reports_nothing},
		     {"an uninterruptible sleeper is reported, a killable one not",
		      sleepers_in_uninterruptible_sleep_are_reported});
