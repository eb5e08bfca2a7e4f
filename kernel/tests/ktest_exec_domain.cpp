// The personality call in the running kernel: the start-up thread's
// native personality under the built-in domain survives a query and a
// refused value.
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/personality.h>
#include <quarn/sched.h>

namespace {

void query_and_refused_value_leave_the_personality(struct ktest *t)
{
	KEXPECT_EQ(t, current->personality, 0u);
	KEXPECT(t, current_thread_info()->exec_domain == &default_exec_domain);
	KEXPECT_EQ(t, sys_personality(0xffffffffu), 0);
	KEXPECT_EQ(t, sys_personality(1ul << 32), -EINVAL);
	KEXPECT_EQ(t, current->personality, 0u);
	KEXPECT(t, current_thread_info()->exec_domain == &default_exec_domain);
}

} // namespace

KTEST_SUITE(exec_domain, "exec_domain", KTEST_LATE,
	    {"a query and a refused value leave the personality", query_and_refused_value_leave_the_personality});
