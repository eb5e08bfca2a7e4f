// A task's FPU image: created on first need with the processor's reset
// values, never before its cache exists.
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <asm/i387.h>
#include <gtest/gtest.h>
#include "host_shims.h"

TEST(i387, first_image_has_reset_values_and_no_cache_means_no_memory)
{
	struct task_fpu_state *f = task_fpu(&init_task);
	EXPECT_EQ(init_fpu(&init_task), -ENOMEM);
	EXPECT_EQ(f->flags & PF_USED_MATH, 0u);
	EXPECT_EQ(f->xstate, nullptr);

	arch_task_cache_init();
	ASSERT_EQ(init_fpu(&init_task), 0);
	ASSERT_NE(f->xstate, nullptr);
	EXPECT_EQ(f->xstate->fxsave.cwd, 0x37f);
	EXPECT_EQ(f->xstate->fxsave.mxcsr, 0x1f80u);
	EXPECT_EQ(f->xstate->fxsave.swd, 0);
	EXPECT_EQ(f->flags & PF_USED_MATH, (unsigned long)PF_USED_MATH);

	// Valid state is kept; the registers are not live, so only the slice
	// count goes.
	f->xstate->fxsave.cwd = 0x27f;
	f->fpu_slices = 3;
	EXPECT_EQ(init_fpu(&init_task), 0);
	EXPECT_EQ(f->xstate->fxsave.cwd, 0x27f);
	EXPECT_EQ(f->fpu_slices, 0);

	free_task_xstate(&init_task);
	EXPECT_EQ(f->xstate, nullptr);
	f->flags = 0;
}

// The cache is created here; a failure to create it would end the boot.
extern "C" void panic(const char *fmt, ...)
{
	fprintf(stderr, "panic: %s\n", fmt);
	abort();
}
