// Cross-processor calls, stop_machine, processor hot-plug and affinity on
// a machine with one processor online.
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/notifier.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/stop_machine.h>
#include <quarn/string.h>
#include <asm/irqflags.h>
#include <asm/pda.h>

// Runs cross-processor calls and stop_machine with small callbacks that record in a probe struct
// where and how they ran, then compares the probe with the call's return value. The affinity and
// migration cases find kernel threads by name under tasklist_lock and check their masks and
// scheduling fields. The hot-plug case logs notifier events in a global that has to stay empty,
// since each request it makes is refused. Two cases return at once when more than one processor is
// online. A case that changes the runner's own mask puts it back before it ends.
extern "C" int set_cpus_allowed_ptr(struct task_struct *p, const cpumask_t *new_mask);

namespace {

// Filled by note_call. runs adds up over calls while cpu and irqs_off tell of the latest one, so a
// case zeroes the probe when it wants a fresh count.
struct call_probe {
	int runs;
	int cpu;
	int irqs_off;
};

void note_call(void *info)
{
	auto *p = static_cast<call_probe *>(info);
	p->runs++;
	p->cpu = smp_processor_id();
	p->irqs_off = irqs_disabled();
}

// The first three calls address only processors other than the caller. With none online they
// return 0 and leave the probe at 0 runs, even when the mask names the caller itself.
void calls_with_no_other_processor(struct ktest *t)
{
	// A one-processor machine's answers; boots with more run the others.
	if (num_online_cpus() > 1)
		return;
	KEXPECT_EQ(t, num_online_cpus(), 1);
	int me = smp_processor_id();
	call_probe p = {};

	KEXPECT_EQ(t, smp_call_function(note_call, &p, 1), 0);
	KEXPECT_EQ(t, smp_call_function(note_call, &p, 0), 0);
	KEXPECT_EQ(t, smp_call_function_mask(cpumask_of_cpu(me), note_call, &p, 1), 0);
	KEXPECT_EQ(t, p.runs, 0);

	// Unlike the calls above, this one includes the caller: one run, here, with interrupts off
	// during the callback and on again afterwards.
	KEXPECT_EQ(t, on_each_cpu(note_call, &p, 1), 0);
	KEXPECT_EQ(t, p.runs, 1);
	KEXPECT_EQ(t, p.cpu, me);
	KEXPECT_EQ(t, p.irqs_off, 1);
	KEXPECT(t, !irqs_disabled());

	p = {};
	KEXPECT_EQ(t, smp_call_function_single(me, note_call, &p, 1), 0);
	KEXPECT_EQ(t, p.runs, 1);
	KEXPECT_EQ(t, p.irqs_off, 1);
	KEXPECT(t, !irqs_disabled());
	// Numbers with no online processor behind them, a large and a negative one included. Each has
	// to give -ENXIO without running the callback, so runs stays at the 1 left by the call to this
	// processor.
	static const int bad_cpus[] = {1, 63, 64, 1000, -1};
	for (int cpu : bad_cpus) {
		int ret = smp_call_function_single(cpu, note_call, &p, 1);
		if (ret != -ENXIO)
			ktest_fail(t, __FILE__, __LINE__, "call to processor %d: %d", cpu, ret);
	}
	KEXPECT_EQ(t, p.runs, 1);
}

// result goes in, the value stopped_fn is to return; the other fields come out and describe the
// thread it ran in.
struct stop_probe {
	int runs;
	int irqs_off;
	int result;
	char comm[16];
	unsigned int policy, rt_priority;
};

// Reads current, which is the stopper thread here and not the task that called stop_machine.
// Returning p->result lets the case see that the value is passed through.
int stopped_fn(void *data)
{
	auto *p = static_cast<stop_probe *>(data);
	p->runs++;
	p->irqs_off = irqs_disabled();
	memcpy(p->comm, current->comm, sizeof(p->comm));
	p->policy = current->policy;
	p->rt_priority = current->rt_priority;
	return p->result;
}

void stop_machine_runs_fn(struct ktest *t)
{
	// CPU 0's stopper runs a call without a mask; ours must be that CPU.
	ktest_pin pin(t, 0);
	cpumask_t none = CPU_MASK_NONE;
	cpumask_t me = cpumask_of_cpu(smp_processor_id());
	// The three results differ, one being negative, so a fixed or stale return value would show.
	static const struct {
		const char *name;
		bool use_mask;
		bool own_cpu;
		int result;
	} cases[] = {
		{"no mask", false, false, 42},
		{"empty mask", true, false, 7},
		{"own processor", true, true, -5},
	};
	for (const auto &c : cases) {
		stop_probe p = {};
		p.result = c.result;
		// A row without use_mask passes a null pointer, which is not the same as an empty mask:
		// "empty mask" has use_mask but not own_cpu and passes &none.
		int ret = stop_machine(stopped_fn, &p, c.use_mask ? (c.own_cpu ? &me : &none) : nullptr);
		if (ret != c.result || p.runs != 1 || !p.irqs_off)
			ktest_fail(t, __FILE__, __LINE__, "%s: result %d, %d runs, interrupts off %d", c.name, ret,
				   p.runs, p.irqs_off);
		// The processor's own stopper thread runs it, at the top priority.
		if (strcmp(p.comm, "kstop0") || p.policy != POLICY_FIFO || p.rt_priority != 99)
			ktest_fail(t, __FILE__, __LINE__, "%s: ran in \"%s\", policy %u, priority %u", c.name,
				   p.comm, p.policy, p.rt_priority);
	}
	// The stopper threads are gone afterwards.
	msleep(5);
	struct task_struct *q;
	int stoppers = 0;
	read_lock(&tasklist_lock);
	// Threads that have exited but are still on the list have a non-zero exit_state and do not
	// count. Comparing five characters matches a stopper of whichever processor number.
	for_each_process(q)
		stoppers += !q->exit_state && !strncmp(q->comm, "kstop", 5);
	read_unlock(&tasklist_lock);
	KEXPECT_EQ(t, stoppers, 0);
	KEXPECT(t, !irqs_disabled());
}

// Refused masks must leave cpus_allowed as it was, and accepted ones are undone, so the runner
// ends with the mask it came with.
void affinity_needs_an_online_processor(struct ktest *t)
{
	cpumask_t before = current->cpus_allowed;
	int cpu_before = task_cpu(current);
	cpumask_t empty = CPU_MASK_NONE;
	cpumask_t offline = CPU_MASK_NONE;
	cpu_set(5, offline);
	cpu_set(63, offline);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(current, &empty), -EINVAL);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(current, &offline), -EINVAL);
	KEXPECT(t, cpus_equal(current->cpus_allowed, before));

	// A mask holding this processor changes nothing but the mask.
	cpumask_t mine = cpumask_of_cpu(cpu_before);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(current, &mine), 0);
	KEXPECT(t, cpus_equal(current->cpus_allowed, mine));
	KEXPECT_EQ(t, task_cpu(current), cpu_before);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(current, &before), 0);
	KEXPECT(t, cpus_equal(current->cpus_allowed, before));

	// A thread bound to its processor keeps its mask against others.
	struct task_struct *p, *bound = nullptr;
	read_lock(&tasklist_lock);
	for_each_process(p)
		if (!strcmp(p->comm, "events/0"))
			bound = p;
	read_unlock(&tasklist_lock);
	KEXPECT(t, bound != nullptr);
	if (!bound)
		return;
	cpumask_t bound_mask = bound->cpus_allowed;
	cpumask_t all = CPU_MASK_ALL;
	// Even a mask that contains the thread's own processor is refused if it differs from the
	// present one; setting the identical mask succeeds.
	KEXPECT_EQ(t, set_cpus_allowed_ptr(bound, &all), -EINVAL);
	KEXPECT(t, cpus_equal(bound->cpus_allowed, bound_mask));
	KEXPECT_EQ(t, set_cpus_allowed_ptr(bound, &bound_mask), 0);
}

void migration_thread_of_this_processor(struct ktest *t)
{
	// Bound here, exec placement has nowhere else to go.
	ktest_pin pin(t, smp_processor_id());
	int me = smp_processor_id();
	char name[16];
	snprintf(name, sizeof(name), "migration/%d", me);
	struct task_struct *p, *found = nullptr;
	read_lock(&tasklist_lock);
	for_each_process(p)
		if (!strcmp(p->comm, name))
			found = p;
	read_unlock(&tasklist_lock);
	KEXPECT(t, found != nullptr);
	if (!found)
		return;
	KEXPECT_EQ(t, found->policy, (unsigned int)POLICY_FIFO);
	KEXPECT_EQ(t, found->rt_priority, 99u);
	// The mask must hold this processor alone, as the thread does its work there.
	KEXPECT(t, cpus_equal(found->cpus_allowed, cpumask_of_cpu(me)));
	KEXPECT_EQ(t, task_cpu(found), me);

	sched_exec();
	KEXPECT_EQ(t, task_cpu(current), me);
}

// Events seen by log_event, in order of arrival; n is the number stored and stops at 8.
struct event_log {
	unsigned long events[8];
	int n;
};
event_log hotplug_events;

// Answers NOTIFY_OK to each event, so a refusal in the case below comes from cpu_down or cpu_up
// and not from this callback.
int log_event(struct notifier_block *nb, unsigned long event, void *hcpu)
{
	if (hotplug_events.n < 8)
		hotplug_events.events[hotplug_events.n++] = event;
	return NOTIFY_OK;
}

void hotplug_refuses_what_it_cannot_do(struct ktest *t)
{
	// A one-processor machine's answers; boots with more run the others.
	if (num_online_cpus() > 1)
		return;
	// Static because the notifier chain links to the block itself until it is unregistered.
	static struct notifier_block nb = {.notifier_call = log_event};
	hotplug_events = {};
	KEXPECT_EQ(t, register_cpu_notifier(&nb), 0);
	int me = smp_processor_id();
	// The last online processor is busy, one that is not online is invalid to take down, and one
	// already online is invalid to bring up.
	KEXPECT_EQ(t, cpu_down(me), -EBUSY);
	KEXPECT_EQ(t, cpu_down(me + 1), -EINVAL);
	KEXPECT_EQ(t, cpu_down(1000), -EINVAL);
	KEXPECT_EQ(t, cpu_up(me), -EINVAL);
	if (!cpu_possible(63)) {
		ktest_capture_start();
		KEXPECT_EQ(t, cpu_up(63), -EINVAL);
		const char *log = ktest_capture_stop();
		KEXPECT_STR_CONTAINS(t, log, "can't online cpu 63 because it is not configured as may-hotadd");
		KEXPECT_STR_CONTAINS(t, log, "please check additional_cpus= boot parameter");
	}
	unregister_cpu_notifier(&nb);
	// The refusals have to come before the notifiers are told: a logged event would mean a
	// transition had begun.
	KEXPECT_EQ(t, hotplug_events.n, 0);
	KEXPECT(t, cpu_online(me) && cpu_active(me));
	KEXPECT_EQ(t, num_online_cpus(), 1);

	// The reader side nests.
	get_online_cpus();
	// The second get must not block on the first, and each get needs its own put.
	get_online_cpus();
	put_online_cpus();
	put_online_cpus();
}

} // namespace

KTEST_SUITE(smp, "smp", KTEST_LATE,
	    {"calls with no other processor", calls_with_no_other_processor},
	    {"stop_machine runs its function", stop_machine_runs_fn},
	    {"affinity needs an online processor", affinity_needs_an_online_processor},
	    {"migration thread of this processor", migration_thread_of_this_processor},
	    {"hot-plug refuses what it cannot do", hotplug_refuses_what_it_cannot_do});
