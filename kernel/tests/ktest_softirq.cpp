// Tasklets on the running kernel, from a thread: what waiting for one
// really waits for.
#include <quarn/interrupt.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/timer.h>

namespace {

struct held_tasklet {
	struct tasklet_struct tasklet;
	struct wheel_timer release;
	// written by the timer and the tasklet:
	bool released;
	int runs;
	bool ran_before_release;
};

void held_tasklet_func(unsigned long data)
{
	auto *h = (held_tasklet *)data;
	WRITE_ONCE(h->runs, h->runs + 1);
	if (!READ_ONCE(h->released))
		WRITE_ONCE(h->ran_before_release, true);
}

void release_held_tasklet(unsigned long data)
{
	auto *h = (held_tasklet *)data;
	WRITE_ONCE(h->released, true);
	tasklet_enable(&h->tasklet);
}

// Disabled, the tasklet stays queued until a timer enables it a few ticks
// on: the kill must wait for that one run, and nothing runs after it.
void tasklet_kill_returns_while_queued(struct ktest *t)
{
	static held_tasklet h;
	h = {};
	tasklet_init(&h.tasklet, held_tasklet_func, (unsigned long)&h);
	tasklet_disable(&h.tasklet);
	tasklet_queue(&h.tasklet);
	KEXPECT_EQ(t, h.tasklet.state, 1ul << TASKLET_STATE_SCHED);
	init_timer(&h.release);
	h.release.function = release_held_tasklet;
	h.release.data = (unsigned long)&h;
	mod_timer(&h.release, jiffies + 5);

	tasklet_kill(&h.tasklet);
	KEXPECT(t, READ_ONCE(h.released));
	KEXPECT_EQ(t, READ_ONCE(h.runs), 1);
	KEXPECT(t, !READ_ONCE(h.ran_before_release));
	KEXPECT_EQ(t, h.tasklet.state, 0);
	msleep(20);
	KEXPECT_EQ(t, READ_ONCE(h.runs), 1);
}

} // namespace

KTEST_SUITE(softirq, "softirq", KTEST_LATE, {"tasklet_kill_returns_while_queued", tasklet_kill_returns_while_queued});
