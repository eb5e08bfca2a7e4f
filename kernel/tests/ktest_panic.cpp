// A WARN reports and returns; a BUG ends in an oops and a panic, so its
// suite runs only when named.
#include <quarn/bug.h>
#include <quarn/ktest.h>
#include <quarn/panic.h>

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

static void bug_traps(struct ktest *t)
{
	BUG();
}

KTEST_SUITE_EXPLICIT(bug, "bug", KTEST_EARLY, {"bug_traps", bug_traps});
