// Secure computing mode 1: the calls each table lets through, and the
// mode set once only.
#include <quarn/seccomp.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <asm/thread_info.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include "host_shims.h"

// Checks a lookup of call numbers in two tables, then drives the prctl setter and getter against a
// zeroed fake current task that is swapped in for the test and out again at its end. do_exit
// aborts, so a path that would end the task stops the test program instead of returning.
extern "C" void do_exit(long code) { abort(); }

namespace {

TEST(seccomp_tables, read_write_exit_and_sigreturn_only)
{
	// A number means a different call in each table: 3 is refused with ia32 false and allowed with
	// it true.
	const struct row {
		int nr;
		bool ia32, allowed;
	} rows[] = {
		{0, false, true},   {1, false, true},  {60, false, true},  {15, false, true},
		{2, false, false},  {231, false, false}, {3, false, false},
		{3, true, true},    {4, true, true},   {1, true, true},    {119, true, true},
		{0, true, false},   {173, true, false}, {5, true, false},  {252, true, false},
	};
	for (const auto &r : rows)
		EXPECT_EQ(seccomp_mode1_allows(r.nr, r.ia32), r.allowed) << r.nr << (r.ia32 ? " (32-bit)" : "");
}

TEST(seccomp_prctl, the_mode_is_set_once_and_only_mode_1)
{
	struct task_struct me{};
	struct task_struct *saved = host_pda.pcurrent;
	host_pda.pcurrent = &me;
	EXPECT_EQ(prctl_get_seccomp(), 0);
	EXPECT_EQ(prctl_set_seccomp(2), -EINVAL);
	EXPECT_EQ(prctl_set_seccomp(0), -EINVAL);
	EXPECT_EQ(me.seccomp, 0);
	EXPECT_EQ(prctl_set_seccomp(1), 0);
	EXPECT_EQ(prctl_get_seccomp(), 1);
	EXPECT_TRUE(test_thread_flag(TI_SECCOMP));
	// Even the mode already in force is refused, with -EPERM and not -EINVAL.
	EXPECT_EQ(prctl_set_seccomp(1), -EPERM);
	host_pda.pcurrent = saved;
}

} // namespace
