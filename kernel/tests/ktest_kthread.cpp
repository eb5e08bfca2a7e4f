// Kernel threads from creation to exit: the clean start kthreadd gives,
// binding, stopping, the refused clone flags and the idle notifier.
#include <quarn/completion.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <asm/i387.h>
#include <asm/irqflags.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

// Starts small kernel threads that record what they see in a static struct, then checks that
// record once a completion says it is filled in. Threads that wait to be stopped stay alive until
// kthread_stop() collects their return value, so a test may look into their task_struct up to that
// call. Some tests stop a thread before its first wake-up and inspect only what creation set up.
// The clone flag test expects creation to fail, and the idle notifier test starts no thread but
// calls the enter and exit hooks itself with interrupts off.
extern "C" void register_idle_notifier(struct notifier_block *n);
extern "C" void idle_enter_notify(void);
extern "C" void idle_exit_notify(void);
extern "C" void exit_idle(void);
extern "C" int set_cpus_allowed_ptr(struct task_struct *p, const cpumask_t *new_mask);

namespace {

// Runs until stopped, noting where it ran; returns 42 to the stopper.
struct runner {
	struct completion started;
	int cpu;
};

int run_until_stopped(void *data)
{
	auto *r = static_cast<runner *>(data);
	// Stored before the completion, so whoever waits on started reads the CPU of this run and not
	// the initial -1.
	r->cpu = smp_processor_id();
	complete(&r->started);
	ktest_wait_until_stopped();
	return 42;
}

// The tests expect -EINTR or -EINVAL wherever this is passed, so its 0 would show that the body
// had run after all.
int never_started(void *data) { return 0; }

// Returns the highest online CPU number: with 0, 1 and 3 online it gives 3, and with only CPU 0
// online it gives 0.
int last_online_cpu(void)
{
	int last = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			last = cpu;
	return last;
}

void bound_before_first_run(struct ktest *t)
{
	static runner r;
	init_completion(&r.started);
	r.cpu = -1;
	int target = last_online_cpu();
	// kthread_create() leaves the thread asleep, which makes room for the bind; kthread_run()
	// would wake it at once.
	struct task_struct *k = kthread_create(run_until_stopped, &r, "ktest-bound");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	kthread_bind(k, target);
	KEXPECT(t, k->flags & TASK_CPU_BOUND);
	KEXPECT(t, cpus_equal(k->cpus_allowed, cpumask_of_cpu(target)));
	KEXPECT_EQ(t, k->rt.nr_cpus_allowed, 1);
	wake_up_process(k);
	wait_for_completion(&r.started);
	KEXPECT_EQ(t, r.cpu, target);
	KEXPECT_EQ(t, kthread_stop(k), 42);
}

void bind_after_wake_refused(struct ktest *t)
{
	static runner r;
	init_completion(&r.started);
	struct task_struct *k = kthread_run(run_until_stopped, &r, "ktest-late-bind");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	// Once started is completed the thread has certainly run, so the bind below comes too late.
	wait_for_completion(&r.started);
	cpumask_t before = k->cpus_allowed;
	ktest_capture_start();
	kthread_bind(k, last_online_cpu());
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "WARNING: at ");
	KEXPECT(t, !(k->flags & TASK_CPU_BOUND));
	KEXPECT(t, cpus_equal(k->cpus_allowed, before));
	KEXPECT_EQ(t, kthread_stop(k), 42);
}

// kthreadd's own settings changed: its children still start clean.
void new_thread_starts_clean(struct ktest *t)
{
	struct sched_param fifo = {.sched_priority = 10}, normal = {.sched_priority = 0};
	// These settings change the live kthreadd, so each one has to be put back before this test can
	// return.
	KEXPECT_EQ(t, sched_setscheduler_nocheck(kthreadd_task, POLICY_FIFO, &fifo), 0);
	set_user_nice(kthreadd_task, 10);
	cpumask_t one = cpumask_of_cpu(0);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(kthreadd_task, &one), 0);

	struct task_struct *k = kthread_create(never_started, nullptr, "ktest-clean");

	// Restored before the IS_ERR check, since the early return would otherwise leave kthreadd at
	// FIFO priority and tied to CPU 0.
	const cpumask_t all = CPU_MASK_ALL;
	KEXPECT_EQ(t, set_cpus_allowed_ptr(kthreadd_task, &all), 0);
	KEXPECT_EQ(t, sched_setscheduler_nocheck(kthreadd_task, POLICY_NORMAL, &normal), 0);
	set_user_nice(kthreadd_task, KTHREAD_NICE_LEVEL);

	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	KEXPECT_EQ(t, k->state, TASK_UNINTERRUPTIBLE);
	KEXPECT(t, k->flags & TASK_IS_KTHREAD);
	KEXPECT(t, !(k->flags & TASK_CPU_BOUND));
	KEXPECT(t, !k->mm);
	KEXPECT_EQ(t, k->policy, POLICY_NORMAL);
	KEXPECT_EQ(t, k->rt_priority, 0);
	// Had the nice value of 10 been inherited, this would read 130.
	KEXPECT_EQ(t, k->static_prio, 120 + KTHREAD_NICE_LEVEL);
	KEXPECT_EQ(t, k->prio, k->static_prio);
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu) && !cpu_isset(cpu, k->cpus_allowed))
			ktest_fail(t, __FILE__, __LINE__, "CPU %d not allowed", cpu);
	// Stopped before its first wake-up, the thread never enters its function, and the stopper gets
	// -EINTR instead of a return value.
	KEXPECT_EQ(t, kthread_stop(k), -EINTR);
}

// The command name holds 15 characters and its terminator.
void long_name_truncated(struct ktest *t)
{
	// The full name has 6 + 15 = 21 characters; the first 15 are kept, so the last six, "o-long",
	// are lost.
	struct task_struct *k = kthread_create(never_started, nullptr, "ktest-%s", "a-name-too-long");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	KEXPECT(t, !strcmp(k->comm, "ktest-a-name-to"));
	KEXPECT_EQ(t, kthread_stop(k), -EINTR);
}

// A thread that allows SIGKILL handles it itself: woken, it finds the
// signal pending and goes on living until it is stopped.
struct kill_catcher {
	struct completion allowed, woken;
	int allow_ret;
	bool pending;
};

int catch_sigkill(void *data)
{
	auto *c = static_cast<kill_catcher *>(data);
	c->allow_ret = allow_signal(SIGKILL);
	complete(&c->allowed);
	for (;;) {
		// The state is set before the conditions are tested. A wake-up arriving in between makes
		// the task runnable again, so schedule() does not sleep through it.
		set_current_state(TASK_INTERRUPTIBLE);
		if (signal_pending(current) || kthread_should_stop())
			break;
		schedule();
	}
	// The break leaves the loop with the task still marked as sleeping.
	__set_current_state(TASK_RUNNING);
	// The signal may be queued for this thread alone or for its whole thread group, so both sets
	// are searched.
	c->pending = sigismember(&current->pending.signal, SIGKILL) ||
		     sigismember(&current->signal->shared_pending.signal, SIGKILL);
	complete(&c->woken);
	ktest_wait_until_stopped();
	return 5;
}

void allowed_sigkill_is_seen_not_obeyed(struct ktest *t)
{
	static kill_catcher c;
	init_completion(&c.allowed);
	init_completion(&c.woken);
	c.pending = false;
	struct task_struct *k = kthread_run(catch_sigkill, &c, "ktest-sigkill");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	// Kernel threads ignore signals they have not allowed, so sending earlier could lose the
	// SIGKILL.
	wait_for_completion(&c.allowed);
	KEXPECT_EQ(t, send_sig(SIGKILL, k, 1), 0);
	wait_for_completion(&c.woken);
	KEXPECT_EQ(t, c.allow_ret, 0);
	KEXPECT(t, c.pending);
	KEXPECT_EQ(t, kthread_stop(k), 5);
}

struct one_shot {
	struct completion done;
};

int return_at_once(void *data)
{
	complete(&static_cast<one_shot *>(data)->done);
	return 7;
}

// Only the yes or no leaves the lock; the task found may be gone as soon as it is dropped.
bool pid_in_use(int pid)
{
	read_lock(&tasklist_lock);
	bool found = find_task_by_vpid(pid) != nullptr;
	read_unlock(&tasklist_lock);
	return found;
}

void returning_thread_ends(struct ktest *t)
{
	static one_shot s;
	bool ended = true;
	auto once = [&] {
		init_completion(&s.done);
		struct task_struct *k = kthread_run(return_at_once, &s, "ktest-once");
		KEXPECT(t, !IS_ERR(k));
		if (IS_ERR(k))
			return;
		int pid = k->pid;
		wait_for_completion(&s.done);
		// The completion fires while the thread is still running, so its end is seen by its pid
		// disappearing.
		ktest_wait_until([&] { return !pid_in_use(pid); });
		ended = ended && !pid_in_use(pid);
	};
	KEXPECT(t, ktest_unmoved_by([] { return nr_threads; }, once));
	KEXPECT(t, ended);
}

void bad_clone_flags_refused(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned long flags;
	} cases[] = {
		{"a new mount namespace with a shared fs", CLONE_NEWNS | CLONE_FS},
		{"a thread without shared signal actions", CLONE_THREAD | CLONE_VM},
		{"shared signal actions without the address space", CLONE_SIGHAND},
	};
	// Comparable as a whole, so that one check covers both counters: a thread created and already
	// gone would leave nr_threads as it was but still raise total_forks.
	struct counts {
		int threads;
		unsigned long forks;
		bool operator==(const counts &) const = default;
	};
	auto refuse_all = [&] {
		for (const auto &c : cases) {
			struct task_struct *p = copy_process(c.flags, ~0ul, nullptr, 0, user_out<int>(nullptr), 0, 0);
			if (!IS_ERR(p) || PTR_ERR(p) != -EINVAL)
				ktest_fail(t, __FILE__, __LINE__, "%s (0x%lx): not refused with -EINVAL", c.what,
					   c.flags);
		}
		// The same through the kernel's own entry, which adds CLONE_VM.
		KEXPECT_EQ(t, kernel_thread(never_started, nullptr, CLONE_THREAD), -EINVAL);
		// CLONE_SIGHAND alone is not tried this way, because the added CLONE_VM would make it a
		// valid combination.
		KEXPECT_EQ(t, kernel_thread(never_started, nullptr, CLONE_NEWNS | CLONE_FS), -EINVAL);
	};
	KEXPECT(t, ktest_unmoved_by([] { return counts{nr_threads, total_forks}; }, refuse_all));
}

// A task with an FPU area forks: the child gets its own copy of it.
struct fpu_fork {
	struct completion parent_done, child_done;
	union task_xstate *parent_area, *child_area;
	unsigned long child_flags;
	int init_err;
	long child_pid;
	bool same_image;
};

int fpu_child(void *data)
{
	auto *f = static_cast<fpu_fork *>(data);
	struct task_fpu_state *mine = task_fpu(current);
	f->child_area = mine->xstate;
	f->child_flags = mine->flags;
	// The null test comes first, so a child without an area reports false instead of comparing
	// through a null pointer.
	f->same_image = mine->xstate && !memcmp(mine->xstate, f->parent_area, xstate_size);
	complete(&f->child_done);
	return 0;
}

int fpu_parent(void *data)
{
	auto *f = static_cast<fpu_fork *>(data);
	f->init_err = init_fpu(current);
	f->parent_area = task_fpu(current)->xstate;
	f->child_pid = f->init_err ? -1 : kernel_thread(fpu_child, f, 0);
	// Waits only if a child exists, as nobody else completes child_done. The wait also keeps the
	// parent and its area alive while the child compares the two images.
	if (f->child_pid > 0)
		wait_for_completion(&f->child_done);
	complete(&f->parent_done);
	return 0;
}

void fpu_user_forks(struct ktest *t)
{
	static fpu_fork f;
	init_completion(&f.parent_done);
	init_completion(&f.child_done);
	struct task_struct *k = kthread_run(fpu_parent, &f, "ktest-fpu");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	wait_for_completion(&f.parent_done);
	KEXPECT_EQ(t, f.init_err, 0);
	KEXPECT(t, f.child_pid > 0);
	// Without a child the remaining fields were not filled in by this run.
	if (f.child_pid <= 0)
		return;
	KEXPECT(t, f.child_area != nullptr);
	KEXPECT(t, f.child_area != f.parent_area);
	KEXPECT(t, f.child_flags & PF_USED_MATH);
	KEXPECT(t, f.same_image);
}

// Events the idle notifier saw on the armed CPU.
struct idle_events {
	int cpu;
	int count;
	// Has room for more than the four expected events, so surplus ones raise count and fail the
	// check.
	unsigned long seen[8];
};
// No processor has number -1, so the notifier records nothing until a test arms it.
idle_events events = {.cpu = -1};

int note_idle_event(struct notifier_block *nb, unsigned long event, void *unused)
{
	if (smp_processor_id() == READ_ONCE(events.cpu) && events.count < 8)
		events.seen[events.count++] = event;
	return NOTIFY_OK;
}

struct notifier_block idle_nb = {.notifier_call = note_idle_event};

void idle_notifier_pairs_events(struct ktest *t)
{
	// The block stays registered after the test, and a repeated run must not link it into the
	// chain twice.
	static bool registered;
	if (!registered) {
		register_idle_notifier(&idle_nb);
		registered = true;
	}
	// With interrupts off this CPU's idle task cannot add events.
	unsigned long flags;
	local_irq_save(flags);
	events.count = 0;
	WRITE_ONCE(events.cpu, smp_processor_id());
	// The calls should record 1, 2, nothing, 1, nothing, 2, which leaves 1, 2, 1, 2 in seen.
	idle_enter_notify();
	idle_exit_notify();
	idle_exit_notify(); // not idle any more: no second end
	idle_enter_notify();
	exit_idle(); // only the idle task itself ends idleness this way
	idle_exit_notify();
	// Disarmed before interrupts come back, so that later real idle periods on this CPU cannot
	// change the record being checked.
	WRITE_ONCE(events.cpu, -1);
	local_irq_restore(flags);

	static const unsigned long expected[] = {1, 2, 1, 2};
	KEXPECT_EQ(t, events.count, 4);
	// Bounded by count as well, so a short run compares only the entries it recorded.
	for (int i = 0; i < events.count && i < 4; i++)
		if (events.seen[i] != expected[i])
			ktest_fail(t, __FILE__, __LINE__, "event %d: %lu, expected %lu", i, events.seen[i],
				   expected[i]);
}

} // namespace

KTEST_SUITE(kthread, "kthread", KTEST_LATE,
	    {"bound before the first run", bound_before_first_run},
	    {"bind after the wake-up is refused", bind_after_wake_refused},
	    {"a new thread starts clean", new_thread_starts_clean},
	    {"a long name is truncated", long_name_truncated},
	    {"an allowed SIGKILL is seen, not obeyed", allowed_sigkill_is_seen_not_obeyed},
	    {"a thread that returns ends", returning_thread_ends},
	    {"bad clone flags are refused", bad_clone_flags_refused},
	    {"a task with an FPU area forks", fpu_user_forks},
	    {"the idle notifier pairs its events", idle_notifier_pairs_events});
