// The boot processor's first task and its 8 KiB stack.
#include <quarn/sched.h>

__section(".data.init_task") __aligned(THREAD_SIZE) union thread_union init_thread_union;

struct task_struct init_task = {
	.state = 0,
	.stack = &init_thread_union,
	.lock_depth = -1,
	.pid = 0,
	.comm = "swapper",
};
