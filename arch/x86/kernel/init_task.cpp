// The boot processor's first task and its 8 KiB stack.
#include <quarn/sched.h>

__section(".data.init_task") __aligned(THREAD_SIZE) union thread_union init_thread_union;

struct task_struct init_task = {
	.state = 0,
	.stack = &init_thread_union,
	.lock_depth = -1,
	.pid = 0,
	.comm = "swapper",
	.prio = NICE_0_PRIO,
	.static_prio = NICE_0_PRIO,
	.normal_prio = NICE_0_PRIO,
	.se = {.rq_link = {&init_task.se.rq_link, &init_task.se.rq_link}},
	.rt = {.run_list = {&init_task.rt.run_list, &init_task.rt.run_list}},
	.policy = POLICY_NORMAL,
	.cpus_allowed = {{~0ul}},
};
