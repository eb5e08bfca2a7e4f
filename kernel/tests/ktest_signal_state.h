#pragma once
// What the suites' kernel-side processes do with their own signal state:
// set an action's handler and count the records of a signal in a queue.
#include <quarn/sched.h>
#include <quarn/signal.h>

static inline void set_handler(int sig, __sighandler_t handler)
{
	spin_lock_guard<irq_mode::irq> g(current->sighand->siglock);
	current->sighand->action[sig - 1].sa.sa_handler = handler;
}

static inline int queued(struct sigpending *pending, int sig)
{
	int n = 0;
	struct sigqueue *q;
	list_for_each_entry(q, &pending->list, list)
		n += q->info.si_signo == sig;
	return n;
}
