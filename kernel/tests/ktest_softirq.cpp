// Tasklets on the running kernel, from a thread: what waiting for one
// really waits for.
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/interrupt.h>
#include <quarn/notifier.h>
#include <quarn/smp.h>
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

struct counted_tasklet {
	struct tasklet_struct tasklet;
	int runs;
};

void count_run(unsigned long data)
{
	auto *c = (counted_tasklet *)data;
	WRITE_ONCE(c->runs, c->runs + 1);
}

// Held disabled on a processor's list while it goes down; the one killed
// there is the list's last, so the list's tail must be mended too.
struct dying_processor {
	int cpu;
	counted_tasklet kept, killed, idle;
	bool called;
};
dying_processor dying;

void queue_kept_then_killed(void *)
{
	tasklet_queue(&dying.kept.tasklet);
	tasklet_queue(&dying.killed.tasklet);
}

int kill_on_dead(struct notifier_block *, unsigned long action, void *hcpu)
{
	if ((action & ~CPU_TASKS_FROZEN) == CPU_DEAD && (long)hcpu == dying.cpu) {
		tasklet_kill_immediate(&dying.idle.tasklet, dying.cpu); // never queued: nothing
		tasklet_kill_immediate(&dying.killed.tasklet, dying.cpu);
		dying.called = true;
	}
	return NOTIFY_OK;
}
// Ahead of the softirq callback, which takes the dead list over.
struct notifier_block kill_on_dead_nb = {.notifier_call = kill_on_dead, .priority = 10};

bool ran_once(counted_tasklet *c)
{
	ktest_wait_until([&] { return READ_ONCE(c->runs) != 0; });
	return READ_ONCE(c->runs) == 1;
}

void tasklet_killed_on_a_dead_processor_never_runs(struct ktest *t)
{
	if (num_online_cpus() < 2)
		return; // no processor can go down
	dying = {};
	dying.cpu = num_online_cpus() - 1;
	counted_tasklet *all[] = {&dying.kept, &dying.killed, &dying.idle};
	for (counted_tasklet *c : all)
		tasklet_init(&c->tasklet, count_run, (unsigned long)c);
	tasklet_disable(&dying.kept.tasklet);
	tasklet_disable(&dying.killed.tasklet);
	KEXPECT_EQ(t, smp_call_function_single(dying.cpu, queue_kept_then_killed, nullptr, 1), 0);
	KEXPECT_EQ(t, register_cpu_notifier(&kill_on_dead_nb), 0);
	KEXPECT_EQ(t, cpu_down((unsigned int)dying.cpu), 0);
	unregister_cpu_notifier(&kill_on_dead_nb);
	KEXPECT(t, dying.called);
	KEXPECT_EQ(t, dying.killed.tasklet.state, 0);
	KEXPECT_EQ(t, dying.idle.tasklet.state, 0);

	tasklet_enable(&dying.kept.tasklet);
	tasklet_enable(&dying.killed.tasklet);
	KEXPECT(t, ran_once(&dying.kept));
	msleep(20);
	KEXPECT_EQ(t, READ_ONCE(dying.killed.runs), 0);
	// idle again: it can be queued as any other
	tasklet_queue(&dying.killed.tasklet);
	KEXPECT(t, ran_once(&dying.killed));
	KEXPECT_EQ(t, cpu_up((unsigned int)dying.cpu), 0);
}

} // namespace

KTEST_SUITE(softirq, "softirq", KTEST_LATE, {"tasklet_kill_returns_while_queued", tasklet_kill_returns_while_queued},
	    {"tasklet_killed_on_a_dead_processor_never_runs", tasklet_killed_on_a_dead_processor_never_runs});
