// A WARN reports and returns; a BUG ends in an oops and a panic, so its
// suite runs only when named.
#include <quarn/bug.h>
#include <quarn/ktest.h>
#include <quarn/panic.h>
#include <quarn/smp.h>
#include <quarn/cpumask.h>
#include <asm/irqflags.h>

static noinline bool warn_once_here(void) { return WARN_ON(1); }

static void warn_returns_and_taints(struct ktest *t)
{
	bool warned = warn_once_here();
	KEXPECT(t, warned);
	KEXPECT(t, taint_flags & TAINT_WARN);
}

static void quiet_warn_changes_nothing(struct ktest *t)
{
	unsigned int before = taint_flags;
	KEXPECT(t, !WARN_ON(0));
	KEXPECT_EQ(t, taint_flags, before);
}

KTEST_SUITE(warn, "warn", KTEST_EARLY, {"warn_returns_and_taints", warn_returns_and_taints},
	    {"quiet_warn_changes_nothing", quiet_warn_changes_nothing});

// Every processor takes each of many once-only marks at the same moment:
// exactly one of them may win each, as a once-only warning is said once
// however many processors reach it together.
#define ONCE_MARKS 4096
static bool once_marks[ONCE_MARKS];
static int once_winners[ONCE_MARKS];
static int once_arrived, once_left;

static void race_once_marks(void *)
{
	int cpus = (int)num_online_cpus();
	__atomic_add_fetch(&once_arrived, 1, __ATOMIC_ACQ_REL);
	while (__atomic_load_n(&once_arrived, __ATOMIC_ACQUIRE) < cpus)
		cpu_relax();
	for (int i = 0; i < ONCE_MARKS; i++)
		if (once_due(&once_marks[i]))
			__atomic_add_fetch(&once_winners[i], 1, __ATOMIC_RELAXED);
	__atomic_add_fetch(&once_left, 1, __ATOMIC_RELEASE);
}

static void once_is_said_once_on_every_processor(struct ktest *t)
{
	if (num_online_cpus() < 2)
		return; // no race to lose: the boot check runs it on four
	// Not waiting in the call: every processor waits for all the others.
	KEXPECT_EQ(t, on_each_cpu(race_once_marks, nullptr, 0), 0);
	while (__atomic_load_n(&once_left, __ATOMIC_ACQUIRE) < (int)num_online_cpus())
		cpu_relax();
	int twice = 0, never = 0;
	for (int i = 0; i < ONCE_MARKS; i++) {
		twice += once_winners[i] > 1;
		never += once_winners[i] == 0;
	}
	KEXPECT_EQ(t, twice, 0);
	KEXPECT_EQ(t, never, 0);
}

KTEST_SUITE(warn_once, "warn_once", KTEST_LATE,
	    {"once_is_said_once_on_every_processor", once_is_said_once_on_every_processor});

static void bug_traps(struct ktest *t)
{
	BUG();
}

KTEST_SUITE_EXPLICIT(bug, "bug", KTEST_EARLY, {"bug_traps", bug_traps});
