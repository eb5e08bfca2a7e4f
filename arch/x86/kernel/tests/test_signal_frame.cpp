// Where a signal frame goes and how an interrupted call resumes after it
// (the frame's layout itself is fixed by static_asserts in its header).
#include <asm/sigframe.h>
#include <gtest/gtest.h>

namespace {

struct restart_case {
	const char *what;
	long ax, orig_ax;
	bool handler, sa_restart, ia32;
	long want_ax;
	bool want_rewind;
};

constexpr long nr_read = 0, nr_nanosleep = 35;

const restart_case restart_cases[] = {
	{"no call interrupted", -ERESTARTSYS, -1, true, false, false, -ERESTARTSYS, false},
	{"ordinary result", -EAGAIN, nr_read, true, false, false, -EAGAIN, false},
	{"sys, handler", -ERESTARTSYS, nr_read, true, false, false, -EINTR, false},
	{"sys, handler with SA_RESTART", -ERESTARTSYS, nr_read, true, true, false, nr_read, true},
	{"sys, nothing delivered", -ERESTARTSYS, nr_read, false, false, false, nr_read, true},
	{"nointr, handler", -ERESTARTNOINTR, nr_read, true, false, false, nr_read, true},
	{"nointr, nothing delivered", -ERESTARTNOINTR, nr_read, false, false, false, nr_read, true},
	{"nohand, handler with SA_RESTART", -ERESTARTNOHAND, nr_read, true, true, false, -EINTR, false},
	{"nohand, nothing delivered", -ERESTARTNOHAND, nr_read, false, false, false, nr_read, true},
	{"block, handler", -ERESTART_RESTARTBLOCK, nr_nanosleep, true, true, false, -EINTR, false},
	{"block, nothing delivered", -ERESTART_RESTARTBLOCK, nr_nanosleep, false, false, false, 219, true},
	{"block, 32-bit task", -ERESTART_RESTARTBLOCK, nr_nanosleep, false, false, true, 0, true},
};

TEST(signal_restart, interrupted_calls_resume_by_the_table)
{
	for (const auto &c : restart_cases) {
		bool rewind = !c.want_rewind;
		EXPECT_EQ(syscall_restart_result(c.ax, c.orig_ax, c.handler, c.sa_restart, c.ia32, &rewind), c.want_ax)
			<< c.what;
		EXPECT_EQ(rewind, c.want_rewind) << c.what;
	}
}

constexpr unsigned long frame = sizeof(struct user_signal_frame);

TEST(signal_frame_stack, skips_the_red_zone_and_aligns)
{
	unsigned long at = sigframe_stack(0x7fff0000, false, 0, 0, frame);
	EXPECT_EQ(at, (0x7fff0000ul - 128 - frame) & ~15ul);
	EXPECT_EQ(at % 16, 0u);
	// The frame itself sits 8 below, as after a call.
	EXPECT_EQ((at - 8) % 16, 8u);
}

TEST(signal_frame_stack, alternate_stack_rules)
{
	const unsigned long base = 0x10000000, size = 0x4000, sp = 0x7fff0000;
	// SA_ONSTACK moves to the top of the alternate stack.
	EXPECT_EQ(sigframe_stack(sp, true, base, size, frame), (base + size - frame) & ~15ul);
	// Without SA_ONSTACK, or with a stack of size 0, the normal stack.
	EXPECT_EQ(sigframe_stack(sp, false, base, size, frame), sigframe_stack(sp, false, 0, 0, frame));
	EXPECT_EQ(sigframe_stack(sp, true, base, 0, frame), sigframe_stack(sp, false, 0, 0, frame));
	// Already on it: the new frame goes below the current one.
	unsigned long inside = base + 0x2000;
	EXPECT_EQ(sigframe_stack(inside, true, base, size, frame), (inside - 128 - frame) & ~15ul);
	// Right at its top counts as on it too.
	EXPECT_EQ(sigframe_stack(base + size + 128, true, base, size, frame), (base + size - frame) & ~15ul);
}

} // namespace
