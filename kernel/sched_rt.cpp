// The real-time scheduling class.
#include <quarn/sched.h>

// The least form: it holds no tasks yet, so the chain falls through to
// the fair class.
static struct task_struct *pick_next_task_rt(struct rq *rq) { return nullptr; }

constinit const struct sched_class rt_sched_class = {
	.next = &fair_sched_class,
	.pick_next = pick_next_task_rt,
};
