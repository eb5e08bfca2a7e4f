// The tracing engine driven by an in-kernel engine: the refusals with
// their numbers, the combination of two engines' answers, a system call
// aborted at entry, a stop held until resume and one ended by SIGKILL, the
// status line, the engines' say over signal delivery, job control, and the
// entry and exit hooks of the traced system-call road.
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/printk.h>
#include <quarn/ptrace.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/utrace.h>
#include <asm/ptrace.h>
#include <asm/ptrace_user.h>
#include <asm/thread_info.h>

namespace {

struct engine_script {
	u32 entry_answer = UTRACE_RESUME;
	u32 exit_answer = UTRACE_RESUME;
	int entries = 0, exits = 0;
	u32 seen_action = 0;
};

u32 on_entry(u32 action, struct utrace_attached_engine *engine, struct task_struct *task, struct entry_regs *regs)
{
	auto *s = (engine_script *)engine->data;
	s->entries++;
	return s->entry_answer;
}

u32 on_exit(u32 action, struct utrace_attached_engine *engine, struct task_struct *task, struct entry_regs *regs)
{
	auto *s = (engine_script *)engine->data;
	s->exits++;
	s->seen_action = action;
	return s->exit_answer;
}

u32 on_quiesce(u32 action, struct utrace_attached_engine *engine, struct task_struct *task, unsigned long event)
{
	return UTRACE_RESUME;
}

const struct utrace_engine_ops script_ops = {
	.report_quiesce = on_quiesce,
	.report_syscall_entry = on_entry,
	.report_syscall_exit = on_exit,
};
struct task_struct *tracer_of;
int clones;
struct task_struct *cloned;

u32 on_clone(u32 action, struct utrace_attached_engine *engine, struct task_struct *parent,
	     unsigned long clone_flags, struct task_struct *child)
{
	clones++;
	cloned = child;
	return UTRACE_RESUME;
}
int unsafe_bits(struct utrace_attached_engine *engine, struct task_struct *task) { return 2; }
struct task_struct *tracer(struct utrace_attached_engine *engine, struct task_struct *task) { return tracer_of; }

const struct utrace_engine_ops other_ops = {
	.report_quiesce = on_quiesce,
	.report_clone = on_clone,
	.report_syscall_exit = on_exit,
	.unsafe_exec = unsafe_bits,
	.tracer_task = tracer,
};

// A traced process: waits to be told, then reports one system call about
// itself as the entry code would, and records what came of it.
struct traced {
	struct completion go, reported;
	struct task_struct *task = nullptr;
	volatile int skipped = -1;
	volatile bool stop_here = false;
};

int traced_body(void *data)
{
	auto *tr = (traced *)data;
	tr->task = current;
	complete(&tr->reported);
	wait_for_completion(&tr->go);
	struct entry_regs regs = {};
	regs.orig_ax = 39;
	tr->skipped = utrace_report_syscall_entry(&regs);
	utrace_report_syscall_exit(&regs);
	// A child, for the clone report.
	long pid = kernel_thread([](void *) -> int { return 0; }, nullptr, SIGCHLD);
	if (pid > 0)
		(void)sys_wait4((int)pid, as_user{nullptr}, 0, as_user{nullptr});
	complete(&tr->reported);
	wait_for_completion(&tr->go);
	return 0;
}

struct traced_run {
	traced tr;
	struct task_struct *kt = nullptr;
	long pid = 0;
	explicit traced_run(struct ktest *t)
	{
		init_completion(&tr.go);
		init_completion(&tr.reported);
		pid = kernel_thread(traced_body, &tr, SIGCHLD);
		KEXPECT(t, pid > 0);
		wait_for_completion(&tr.reported);
		kt = tr.task;
	}
	void finish()
	{
		complete_all(&tr.go);
		int status = 0;
		(void)sys_wait4((int)pid, as_user{&status}, 0, as_user{nullptr});
	}
};

void refusals(struct ktest *t)
{
	struct task_struct *kthreadd_like = kthread_run([](void *) -> int { ktest_wait_until_stopped(); return 0; },
						       nullptr, "utrace_kthread");
	KEXPECT(t, !IS_ERR(kthreadd_like));
	struct utrace_attached_engine *e =
		utrace_attach_task(kthreadd_like, UTRACE_ATTACH_CREATE, &script_ops, nullptr);
	KEXPECT_EQ(t, PTR_ERR(e), -EPERM);
	(void)kthread_stop(kthreadd_like);

	traced_run run(t);
	engine_script s;
	KEXPECT_EQ(t, PTR_ERR(utrace_attach_task(run.kt, UTRACE_ATTACH_CREATE, nullptr, &s)), -EINVAL);
	KEXPECT_EQ(t, PTR_ERR(utrace_attach_task(run.kt, UTRACE_ATTACH_MATCH_OPS, &script_ops, &s)), -ENOENT);
	e = utrace_attach_task(run.kt, UTRACE_ATTACH_CREATE | UTRACE_ATTACH_EXCLUSIVE | UTRACE_ATTACH_MATCH_OPS,
			       &script_ops, &s);
	KEXPECT(t, !IS_ERR(e));
	KEXPECT_EQ(t, PTR_ERR(utrace_attach_task(run.kt,
						 UTRACE_ATTACH_CREATE | UTRACE_ATTACH_EXCLUSIVE | UTRACE_ATTACH_MATCH_OPS,
						 &script_ops, &s)),
		   -EEXIST);
	struct utrace_attached_engine *found = utrace_attach_task(run.kt, UTRACE_ATTACH_MATCH_OPS, &script_ops, nullptr);
	KEXPECT_EQ(t, found, e);
	if (!IS_ERR(found))
		utrace_engine_put(found);
	KEXPECT_EQ(t, utrace_control(run.kt, e, (enum utrace_resume_action)7), -EINVAL);
	KEXPECT_EQ(t, utrace_control(run.kt, e, UTRACE_SINGLESTEP), -EAGAIN);
	KEXPECT_EQ(t, utrace_control(run.kt, e, UTRACE_BLOCKSTEP), -EAGAIN);
	KEXPECT_EQ(t, utrace_control(run.kt, e, UTRACE_DETACH), 0);
	KEXPECT_EQ(t, utrace_control(run.kt, e, UTRACE_RESUME), -ESRCH);
	KEXPECT_EQ(t, utrace_set_events(run.kt, e, UTRACE_EVENT(SYSCALL_EXIT)), -ESRCH);
	utrace_engine_put(e);
	struct task_struct *gone = run.kt;
	get_task_struct(gone);
	run.finish();
	// Reaped: nothing to attach to.
	KEXPECT_EQ(t, PTR_ERR(utrace_attach_task(gone, UTRACE_ATTACH_CREATE, &script_ops, nullptr)), -ESRCH);
	KEXPECT_EQ(t, PTR_ERR(utrace_attach_task(gone, UTRACE_ATTACH_MATCH_OPS, &script_ops, nullptr)), -ENOENT);
	KEXPECT(t, !gone->utrace);
	put_task_struct(gone);
}

// Two engines answer 5 and 1: the second sees 1 coming in, and a report
// is due afterwards; one answering abort skips the call.
void answers_combine_and_entry_aborts(struct ktest *t)
{
	traced_run run(t);
	engine_script a, b;
	a.entry_answer = UTRACE_RESUME | UTRACE_SYSCALL_ABORT;
	a.exit_answer = UTRACE_REPORT;
	b.exit_answer = UTRACE_RESUME;
	struct utrace_attached_engine *ea = utrace_attach_task(run.kt, UTRACE_ATTACH_CREATE, &script_ops, &a);
	struct utrace_attached_engine *eb = utrace_attach_task(run.kt, UTRACE_ATTACH_CREATE, &other_ops, &b);
	KEXPECT(t, !IS_ERR(ea) && !IS_ERR(eb));
	KEXPECT_EQ(t, utrace_set_events(run.kt, ea, UTRACE_EVENT_SYSCALL), 0);
	KEXPECT_EQ(t, utrace_set_events(run.kt, eb, UTRACE_EVENT(SYSCALL_EXIT) | UTRACE_EVENT(CLONE)), 0);
	KEXPECT(t, test_ti_thread_flag(task_thread_info(run.kt), TI_SYSCALL_TRACE));
	clones = 0;
	cloned = nullptr;
	tracer_of = current;
	KEXPECT_EQ(t, utrace_tracer_task(run.kt), current);
	KEXPECT_EQ(t, utrace_unsafe_exec(run.kt), 2);
	complete(&run.tr.go);
	wait_for_completion(&run.tr.reported);
	KEXPECT_EQ(t, run.tr.skipped, 1);
	KEXPECT_EQ(t, a.entries, 1);
	KEXPECT_EQ(t, a.exits, 1);
	KEXPECT_EQ(t, b.exits, 1);
	KEXPECT_EQ(t, b.seen_action & UTRACE_RESUME_MASK, (u32)UTRACE_REPORT);
	KEXPECT_EQ(t, clones, 1);
	KEXPECT(t, cloned && cloned != run.kt);
	char line[64];
	KEXPECT(t, utrace_status_line(run.kt, line, sizeof(line)) > 0);
	// The clone report after the exit report took the report that was due.
	KEXPECT(t, !strcmp(line, "Utrace: c4\n"));
	KEXPECT_EQ(t, utrace_control(run.kt, ea, UTRACE_DETACH), 0);
	KEXPECT_EQ(t, utrace_control(run.kt, eb, UTRACE_DETACH), 0);
	utrace_engine_put(ea);
	utrace_engine_put(eb);
	run.finish();
}

// What report_quiesce was told, in order.
struct quiesce_log {
	unsigned long events[4];
	int n = 0;
};

u32 log_quiesce(u32 action, struct utrace_attached_engine *engine, struct task_struct *task, unsigned long event)
{
	auto *log = (quiesce_log *)engine->data;
	if (log->n < 4)
		log->events[log->n++] = event;
	return UTRACE_RESUME;
}

u32 resume_call(u32 action, struct utrace_attached_engine *engine, struct task_struct *task, struct entry_regs *regs)
{
	return UTRACE_RESUME;
}

const struct utrace_engine_ops quiesce_log_ops = {
	.report_quiesce = log_quiesce,
	.report_syscall_entry = resume_call,
	.report_syscall_exit = resume_call,
};

// An engine watching quiescence hears of each event first, by its number.
void quiesce_hears_the_event_number(struct ktest *t)
{
	traced_run run(t);
	quiesce_log log;
	struct utrace_attached_engine *e = utrace_attach_task(run.kt, UTRACE_ATTACH_CREATE, &quiesce_log_ops, &log);
	KEXPECT(t, !IS_ERR(e));
	KEXPECT_EQ(t, utrace_set_events(run.kt, e, UTRACE_EVENT(QUIESCE) | UTRACE_EVENT_SYSCALL), 0);
	complete(&run.tr.go);
	wait_for_completion(&run.tr.reported);
	KEXPECT(t, log.n >= 2);
	KEXPECT_EQ(t, log.events[0], (unsigned long)UTRACE_EVENT_SYSCALL_ENTRY);
	KEXPECT_EQ(t, log.events[1], (unsigned long)UTRACE_EVENT_SYSCALL_EXIT);
	KEXPECT_EQ(t, utrace_control(run.kt, e, UTRACE_DETACH), 0);
	utrace_engine_put(e);
	run.finish();
}

// A task sitting in a stop of someone else's (as a ptrace stop is), woken
// only when told to go; wakeups counts every return from its sleep.
struct other_stop {
	struct completion started;
	struct task_struct *task = nullptr;
	volatile bool go = false;
	volatile int wakeups = 0;
};

int sit_in_other_stop(void *data)
{
	auto *o = (other_stop *)data;
	o->task = current;
	complete(&o->started);
	for (;;) {
		set_current_state(TASK_TRACED);
		if (o->go)
			break;
		schedule();
		o->wakeups = o->wakeups + 1;
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// Only a job-control stop counts as stopped for an engine: a stop request
// on a task in another's stop is still in progress, and the engine's resume
// and detach leave that stop alone.
void engine_resume_leaves_another_stop(struct ktest *t)
{
	static other_stop o;
	o.task = nullptr;
	o.go = false;
	o.wakeups = 0;
	init_completion(&o.started);
	long pid = kernel_thread(sit_in_other_stop, &o, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	wait_for_completion(&o.started);
	ktest_wait_until([&] { return (o.task->state & TASK_TRACED) != 0; });
	engine_script s;
	struct utrace_attached_engine *e = utrace_attach_task(o.task, UTRACE_ATTACH_CREATE, &script_ops, &s);
	KEXPECT(t, !IS_ERR(e));
	if (!IS_ERR(e)) {
		KEXPECT_EQ(t, utrace_control(o.task, e, UTRACE_STOP), -EINPROGRESS);
		KEXPECT_EQ(t, utrace_control(o.task, e, UTRACE_RESUME), 0);
		KEXPECT_EQ(t, utrace_control(o.task, e, UTRACE_DETACH), 0);
		// A wake would have left it running, or counted on its way back.
		KEXPECT(t, o.task->state & TASK_TRACED);
		KEXPECT_EQ(t, o.wakeups, 0);
		utrace_engine_put(e);
	}
	o.go = true;
	(void)wake_up_state(o.task, TASK_TRACED);
	(void)sys_wait4((int)pid, as_user{nullptr}, 0, as_user{nullptr});
}

void stop_is_held_until_resume(struct ktest *t)
{
	traced_run run(t);
	engine_script a;
	a.entry_answer = UTRACE_STOP;
	struct utrace_attached_engine *e = utrace_attach_task(run.kt, UTRACE_ATTACH_CREATE, &script_ops, &a);
	KEXPECT(t, !IS_ERR(e));
	KEXPECT_EQ(t, utrace_set_events(run.kt, e, UTRACE_EVENT(SYSCALL_ENTRY)), 0);
	// A group stop under way: the engine's stop counts for it.
	{
		spin_lock_guard<irq_mode::irq> g(run.kt->sighand->siglock);
		run.kt->signal->group_stop_count = 1;
	}
	complete(&run.tr.go);
	ktest_wait_until([&] { return (run.kt->state & TASK_TRACED) != 0; });
	KEXPECT(t, run.kt->state & TASK_TRACED);
	{
		// The task marks itself traced and counts off the group stop
		// under this lock: once the mark is seen, the lock shows both.
		spin_lock_guard<irq_mode::irq> g(run.kt->sighand->siglock);
		KEXPECT_EQ(t, run.kt->signal->group_stop_count, 0);
	}
	char line[64];
	KEXPECT(t, utrace_status_line(run.kt, line, sizeof(line)) > 0);
	KEXPECT_STR_CONTAINS(t, line, " (stopped)");
	// Held: still stopped a while later.
	schedule_timeout_uninterruptible(5);
	KEXPECT_EQ(t, run.tr.skipped, -1);
	struct utrace_examiner exam;
	KEXPECT_EQ(t, utrace_prepare_examine(run.kt, e, &exam), 0);
	KEXPECT_EQ(t, utrace_finish_examine(run.kt, e, &exam), 0);
	KEXPECT_EQ(t, utrace_control(run.kt, e, UTRACE_RESUME), 0);
	wait_for_completion(&run.tr.reported);
	KEXPECT_EQ(t, run.tr.skipped, 0);
	KEXPECT_EQ(t, utrace_control(run.kt, e, UTRACE_DETACH), 0);
	utrace_engine_put(e);
	run.finish();
}

// Let go by its engine while its group stopped meanwhile: the task goes
// to the group's stop, not back to running, until SIGCONT.
void released_into_its_groups_stop(struct ktest *t)
{
	traced_run run(t);
	engine_script a;
	a.entry_answer = UTRACE_STOP;
	struct utrace_attached_engine *e = utrace_attach_task(run.kt, UTRACE_ATTACH_CREATE, &script_ops, &a);
	KEXPECT(t, !IS_ERR(e));
	KEXPECT_EQ(t, utrace_set_events(run.kt, e, UTRACE_EVENT(SYSCALL_ENTRY)), 0);
	complete(&run.tr.go);
	ktest_wait_until([&] { return (run.kt->state & TASK_TRACED) != 0; });
	KEXPECT(t, run.kt->state & TASK_TRACED);
	{
		spin_lock_guard<irq_mode::irq> g(run.kt->sighand->siglock);
		run.kt->signal->flags = SIGNAL_STOP_STOPPED;
	}
	KEXPECT_EQ(t, utrace_control(run.kt, e, UTRACE_RESUME), 0);
	// Let go, it reaches the group's stop on its own time, and stays.
	ktest_wait_until([&] { return (run.kt->state & TASK_STOPPED) != 0; });
	schedule_timeout_uninterruptible(5);
	KEXPECT(t, run.kt->state & TASK_STOPPED);
	KEXPECT_EQ(t, run.tr.skipped, -1);
	KEXPECT_EQ(t, send_sig(SIGCONT, run.kt, 1), 0);
	wait_for_completion(&run.tr.reported);
	KEXPECT_EQ(t, run.tr.skipped, 0);
	KEXPECT_EQ(t, utrace_control(run.kt, e, UTRACE_DETACH), 0);
	utrace_engine_put(e);
	run.finish();
}

void sigkill_ends_the_stop(struct ktest *t)
{
	traced_run run(t);
	engine_script a;
	a.entry_answer = UTRACE_STOP;
	struct utrace_attached_engine *e = utrace_attach_task(run.kt, UTRACE_ATTACH_CREATE, &script_ops, &a);
	KEXPECT(t, !IS_ERR(e));
	KEXPECT_EQ(t, utrace_set_events(run.kt, e, UTRACE_EVENT(SYSCALL_ENTRY)), 0);
	complete(&run.tr.go);
	ktest_wait_until([&] { return (run.kt->state & TASK_TRACED) != 0; });
	KEXPECT(t, run.kt->state & TASK_TRACED);
	(void)send_sig(SIGKILL, run.kt, 1);
	wait_for_completion(&run.tr.reported);
	// Killed during the stop: the call is skipped.
	KEXPECT_EQ(t, run.tr.skipped, 1);
	KEXPECT_EQ(t, utrace_control(run.kt, e, UTRACE_DETACH), 0);
	utrace_engine_put(e);
	run.finish();
}

// A stop asked of a task that is not at a safe point is in progress
// (-115); a death watch asked of a task that already died is too late
// (-114).
void stop_in_progress_and_death_watch_too_late(struct ktest *t)
{
	traced_run run(t);
	engine_script a;
	struct utrace_attached_engine *e = utrace_attach_task(run.kt, UTRACE_ATTACH_CREATE, &script_ops, &a);
	KEXPECT(t, !IS_ERR(e));
	KEXPECT_EQ(t, utrace_set_events(run.kt, e, UTRACE_EVENT(SYSCALL_EXIT)), 0);
	KEXPECT_EQ(t, utrace_control(run.kt, e, UTRACE_STOP), -EINPROGRESS);
	KEXPECT_EQ(t, utrace_control(run.kt, e, UTRACE_RESUME), 0);
	complete_all(&run.tr.go);
	ktest_wait_until([&] { return run.kt->exit_state != 0; });
	KEXPECT(t, run.kt->exit_state);
	KEXPECT_EQ(t, a.exits, 1);
	KEXPECT_EQ(t, utrace_set_events(run.kt, e, UTRACE_EVENT(SYSCALL_EXIT) | UTRACE_EVENT(DEATH)), -EALREADY);
	KEXPECT_EQ(t, utrace_control(run.kt, e, UTRACE_DETACH), 0);
	utrace_engine_put(e);
	run.finish();
}

// ---- Signals ----

struct signal_script {
	u32 answers[2] = {UTRACE_RESUME, UTRACE_RESUME};
	int seen = 0;
	u32 seen_action[2] = {};
	bool seen_orig[2] = {};
	int jctl_type[2] = {}, jctl_notify[2] = {}, jctls = 0;
};

u32 on_signal(u32 action, struct utrace_attached_engine *engine, struct task_struct *task, struct entry_regs *regs,
	      struct siginfo *info, const struct k_sigaction *orig_ka, struct k_sigaction *return_ka)
{
	auto *s = (signal_script *)engine->data;
	int i = s->seen < 2 ? s->seen : 1;
	s->seen_action[i] = action;
	s->seen_orig[i] = orig_ka != nullptr;
	s->seen++;
	return s->answers[i];
}

u32 on_jctl(u32 action, struct utrace_attached_engine *engine, struct task_struct *task, int type, int notify)
{
	auto *s = (signal_script *)engine->data;
	if (s->jctls < 2) {
		s->jctl_type[s->jctls] = type;
		s->jctl_notify[s->jctls] = notify;
	}
	s->jctls++;
	return UTRACE_RESUME;
}

const struct utrace_engine_ops signal_ops = {
	.report_quiesce = on_quiesce,
	.report_signal = on_signal,
	.report_jctl = on_jctl,
	.tracer_task = tracer,
};

// The task's /proc status, read through a proc mount of this suite's own.
long read_status(struct task_struct *task, char *buf, size_t room)
{
	static const char dir[] = "/ktest_utrace_proc";
	long err = sys_mkdir(as_user{dir}, 0555);
	if (err && err != -EEXIST)
		return err;
	err = sys_mount(as_user{"proc"}, as_user{dir}, as_user{"proc"}, 0, as_user{nullptr});
	if (err)
		return err;
	char path[64];
	snprintf(path, sizeof(path), "%s/%d/status", dir, task->pid);
	long total = 0;
	long fd = sys_open(as_user{path}, O_RDONLY, 0);
	if (fd >= 0) {
		long n;
		while ((size_t)total < room - 1 &&
		       (n = sys_read((unsigned int)fd, as_user{buf + total}, room - 1 - total)) > 0)
			total += n;
		(void)sys_close((unsigned int)fd);
	}
	buf[total] = 0;
	(void)sys_umount(as_user{dir}, 0);
	return fd < 0 ? fd : total;
}

// A process with a handler for SIGUSR1 that takes its signals as a return
// to user mode would, once told to (in a loop until told to quit).
struct signal_taker {
	struct completion ready, go, done;
	struct task_struct *task = nullptr;
	unsigned long sa_flags = 0;
	__sighandler_t handler = SIG_KTHREAD;
	int ret = -1, value = -1;
	__sighandler_t handed = nullptr, own_after = nullptr;
	bool pending_after = false;
	volatile bool quit = false;
	bool loop = false;
	bool stepped_frame = false; // as if a handler frame was just built while stepping
};

int signal_taker_body(void *data)
{
	auto *st = (signal_taker *)data;
	st->task = current;
	{
		spin_lock_guard<irq_mode::irq> g(current->sighand->siglock);
		current->sighand->action[SIGUSR1 - 1].sa.sa_handler = st->handler;
		current->sighand->action[SIGUSR1 - 1].sa.sa_flags = st->sa_flags;
	}
	complete(&st->ready);
	wait_for_completion(&st->go);
	if (st->stepped_frame)
		utrace_signal_handler(current, 1);
	struct siginfo info = {};
	struct k_sigaction ka = {};
	do {
		st->ret = get_signal_to_deliver(&info, &ka, nullptr, nullptr);
		if (st->loop)
			schedule_timeout_interruptible(1);
	} while (st->loop && !st->quit);
	st->value = info.si_int;
	st->handed = ka.sa.sa_handler;
	st->own_after = current->sighand->action[SIGUSR1 - 1].sa.sa_handler;
	st->pending_after = sigismember(&current->pending.signal, SIGUSR1);
	complete(&st->done);
	return 0;
}

struct signal_run {
	signal_taker st;
	long pid = 0;
	signal_run(struct ktest *t, unsigned long sa_flags, bool loop, __sighandler_t handler = SIG_KTHREAD)
	{
		st.handler = handler;
		init_completion(&st.ready);
		init_completion(&st.go);
		init_completion(&st.done);
		st.sa_flags = sa_flags;
		st.loop = loop;
		pid = kernel_thread(signal_taker_body, &st, SIGCHLD);
		KEXPECT(t, pid > 0);
		wait_for_completion(&st.ready);
	}
	int reap()
	{
		int status = -1;
		(void)sys_wait4((int)pid, as_user{&status}, 0, as_user{nullptr});
		return status;
	}
};

#define ROW_EXPECT(t, name, cond)                                                          \
	do {                                                                               \
		if (!(cond))                                                               \
			ktest_fail((t), __FILE__, __LINE__, "%s: %s", (name), #cond);      \
	} while (0)

constexpr u32 said(u32 signal_action, u32 resume) { return signal_action | resume; }

// What an engine's answer to a handled SIGUSR1 does to its delivery.
void engines_decide_a_handled_signal(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long events; // 0: no engine at all
		u32 answers[2];
		unsigned long sa_flags;
		int ret, seen, died_of; // died_of: the process never came back
		bool own_reset;
	} rows[] = {
		{"untraced", 0, {}, 0, SIGUSR1, 0, 0, false},
		{"untraced one-shot", 0, {}, SA_RESETHAND, SIGUSR1, 0, 0, true},
		{"no signal events", UTRACE_EVENT(SYSCALL_EXIT), {}, 0, SIGUSR1, 0, 0, false},
		{"other signal events, one-shot", UTRACE_EVENT(SIGNAL_TERM), {}, SA_RESETHAND, SIGUSR1, 0, 0, true},
		{"delivered", UTRACE_EVENT(SIGNAL), {said(UTRACE_SIGNAL_DELIVER, UTRACE_RESUME)}, 0, SIGUSR1, 1, 0, false},
		{"delivered one-shot", UTRACE_EVENT(SIGNAL), {said(UTRACE_SIGNAL_DELIVER, UTRACE_RESUME)}, SA_RESETHAND,
		 SIGUSR1, 1, 0, true},
		{"ignored", UTRACE_EVENT(SIGNAL), {said(UTRACE_SIGNAL_IGN, UTRACE_RESUME)}, 0, 0, 1, 0, false},
		{"held, then delivered", UTRACE_EVENT(SIGNAL),
		 {said(UTRACE_SIGNAL_IGN | UTRACE_SIGNAL_HOLD, UTRACE_RESUME), said(UTRACE_SIGNAL_DELIVER, UTRACE_RESUME)}, 0,
		 SIGUSR1, 2, 0, false},
		{"made fatal", UTRACE_EVENT(SIGNAL), {said(UTRACE_SIGNAL_TERM, UTRACE_RESUME)}, 0, 0, 1, SIGUSR1, false},
	};
	for (const auto &row : rows) {
		signal_run run(t, row.sa_flags, false);
		signal_script s;
		s.answers[0] = row.answers[0];
		s.answers[1] = row.answers[1];
		struct utrace_attached_engine *e = nullptr;
		if (row.events) {
			e = utrace_attach_task(run.st.task, UTRACE_ATTACH_CREATE, &signal_ops, &s);
			KEXPECT(t, !IS_ERR(e));
			KEXPECT_EQ(t, utrace_set_events(run.st.task, e, row.events), 0);
		}
		struct siginfo si = {};
		si.si_signo = SIGUSR1;
		si.si_code = SI_QUEUE;
		si.si_int = 4321;
		KEXPECT_EQ(t, send_sig_info(SIGUSR1, &si, run.st.task), 0);
		complete(&run.st.go);
		int status = run.reap();
		ROW_EXPECT(t, row.name, s.seen == row.seen);
		ROW_EXPECT(t, row.name, !row.seen || (s.seen_action[0] & UTRACE_SIGNAL_MASK) == UTRACE_SIGNAL_DELIVER);
		ROW_EXPECT(t, row.name, !row.seen || s.seen_orig[0]);
		if (row.died_of) {
			ROW_EXPECT(t, row.name, (status & 0x7f) == row.died_of);
			ROW_EXPECT(t, row.name, !completion_done(&run.st.done));
		} else {
			ROW_EXPECT(t, row.name, status == 0);
			ROW_EXPECT(t, row.name, run.st.ret == row.ret);
			ROW_EXPECT(t, row.name, !run.st.pending_after);
			ROW_EXPECT(t, row.name, !row.ret || run.st.value == 4321);
			ROW_EXPECT(t, row.name, !row.ret || run.st.handed == SIG_KTHREAD);
			ROW_EXPECT(t, row.name, run.st.own_after == (row.own_reset ? SIG_DFL : SIG_KTHREAD));
		}
		if (e)
			utrace_engine_put(e);
	}
}

// A signal its own action ignores, and a fatal default: an engine that
// watches them sees them at delivery (neither is dropped or made fatal
// when sent), and may turn them away.
void engines_see_ignored_and_fatal_defaults(struct ktest *t)
{
	static const struct {
		const char *name;
		__sighandler_t handler;
		unsigned long events;
		u32 first;
	} rows[] = {
		{"ignored by its action", SIG_IGN, UTRACE_EVENT(SIGNAL_IGN), UTRACE_SIGNAL_IGN},
		{"fatal by default", SIG_DFL, UTRACE_EVENT(SIGNAL_TERM), UTRACE_SIGNAL_TERM},
	};
	for (const auto &row : rows) {
		signal_run run(t, 0, false, row.handler);
		signal_script s;
		s.answers[0] = said(UTRACE_SIGNAL_IGN, UTRACE_RESUME);
		struct utrace_attached_engine *e = utrace_attach_task(run.st.task, UTRACE_ATTACH_CREATE, &signal_ops, &s);
		KEXPECT(t, !IS_ERR(e));
		KEXPECT_EQ(t, utrace_set_events(run.st.task, e, row.events), 0);
		KEXPECT_EQ(t, send_sig(SIGUSR1, run.st.task, 0), 0);
		complete(&run.st.go);
		int status = run.reap();
		ROW_EXPECT(t, row.name, status == 0);
		ROW_EXPECT(t, row.name, s.seen == 1);
		ROW_EXPECT(t, row.name, (s.seen_action[0] & UTRACE_SIGNAL_MASK) == row.first);
		ROW_EXPECT(t, row.name, run.st.ret == 0);
		utrace_engine_put(e);
	}
}

// An interrupt is reported by signal delivery, with no signal behind it.
void interrupt_reports_through_signal_delivery(struct ktest *t)
{
	signal_run run(t, 0, true);
	signal_script s;
	struct utrace_attached_engine *e = utrace_attach_task(run.st.task, UTRACE_ATTACH_CREATE, &signal_ops, &s);
	KEXPECT(t, !IS_ERR(e));
	KEXPECT_EQ(t, utrace_set_events(run.st.task, e, UTRACE_EVENT(QUIESCE)), 0);
	complete(&run.st.go);
	KEXPECT_EQ(t, utrace_control(run.st.task, e, UTRACE_INTERRUPT), 0);
	ktest_wait_until([&] { return s.seen != 0; });
	KEXPECT_EQ(t, s.seen, 1);
	KEXPECT_EQ(t, s.seen_action[0] & UTRACE_SIGNAL_MASK, (u32)UTRACE_SIGNAL_REPORT);
	KEXPECT(t, !s.seen_orig[0]);
	run.st.quit = true;
	KEXPECT_EQ(t, run.reap(), 0);
	KEXPECT_EQ(t, run.st.ret, 0);
	utrace_engine_put(e);
}

// A handler frame built while stepping is reported by signal delivery
// before the handler's first instruction runs.
void stepped_handler_frame_is_reported(struct ktest *t)
{
	signal_run run(t, 0, true);
	run.st.stepped_frame = true;
	signal_script s;
	struct utrace_attached_engine *e = utrace_attach_task(run.st.task, UTRACE_ATTACH_CREATE, &signal_ops, &s);
	KEXPECT(t, !IS_ERR(e));
	KEXPECT_EQ(t, utrace_set_events(run.st.task, e, UTRACE_EVENT(QUIESCE)), 0);
	complete(&run.st.go);
	ktest_wait_until([&] { return s.seen != 0; });
	KEXPECT_EQ(t, s.seen, 1);
	KEXPECT_EQ(t, s.seen_action[0] & UTRACE_SIGNAL_MASK, (u32)UTRACE_SIGNAL_HANDLER);
	run.st.quit = true;
	KEXPECT_EQ(t, run.reap(), 0);
	utrace_engine_put(e);
}

// SIGSTOP and SIGCONT: the engine hears the stop and the continue, and
// the task in its group stop counts as stopped for it.
// The traced road's entry hook, run by a task that may look ptraced: a
// stop for the tracer would wait for one that never comes.
struct entry_hook_run {
	struct completion go, done;
	struct task_struct *task = nullptr;
	bool ptraced = false;
	volatile long result = 0;
	volatile bool returned = false;
};

int entry_hook_body(void *data)
{
	auto *h = (entry_hook_run *)data;
	h->task = current;
	complete(&h->done);
	wait_for_completion(&h->go);
	struct entry_regs regs = {};
	regs.orig_ax = 39;
	if (h->ptraced)
		current->ptrace |= PT_PTRACED;
	h->result = trace_syscall_entry(&regs);
	current->ptrace &= ~PT_PTRACED;
	h->returned = true;
	complete(&h->done);
	return 0;
}

// An engine that aborts the call decides alone: the call is skipped and
// the tracer gets no entry stop; one that lets it run gets the number.
void aborting_engine_leaves_no_tracer_stop(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 answer;
		bool ptraced;
		long result;
	} cases[] = {
		{"abort, ptraced", UTRACE_RESUME | UTRACE_SYSCALL_ABORT, true, -1},
		{"resume", UTRACE_RESUME, false, 39},
	};
	for (const auto &c : cases) {
		int before = t->failures;
		entry_hook_run h;
		init_completion(&h.go);
		init_completion(&h.done);
		h.ptraced = c.ptraced;
		long pid = kernel_thread(entry_hook_body, &h, SIGCHLD);
		KEXPECT(t, pid > 0);
		if (pid <= 0)
			continue;
		wait_for_completion(&h.done);
		engine_script s;
		s.entry_answer = c.answer;
		struct utrace_attached_engine *e = utrace_attach_task(h.task, UTRACE_ATTACH_CREATE, &script_ops, &s);
		KEXPECT(t, !IS_ERR(e));
		KEXPECT_EQ(t, utrace_set_events(h.task, e, UTRACE_EVENT(SYSCALL_ENTRY)), 0);
		complete(&h.go);
		ktest_wait_until([&] { return h.returned || (h.task->state & TASK_TRACED); });
		bool stopped = !h.returned;
		KEXPECT(t, !stopped);
		if (stopped)
			(void)send_sig(SIGKILL, h.task, 1); // lets the stray stop go
		wait_for_completion(&h.done);
		KEXPECT_EQ(t, h.result, c.result);
		KEXPECT_EQ(t, s.entries, 1);
		if (t->failures != before)
			printk(KERN_INFO "ktest: ... case %s\n", c.name);
		KEXPECT_EQ(t, utrace_control(h.task, e, UTRACE_DETACH), 0);
		utrace_engine_put(e);
		(void)sys_wait4((int)pid, as_user{nullptr}, 0, as_user{nullptr});
	}
}

// A step over a system call ends with a trap on the way out, for a
// ptraced task and for one whose engine watches signals alike.
struct exit_step_run {
	struct completion go, done;
	struct task_struct *task = nullptr;
	volatile bool trapped = false;
};

int exit_step_body(void *data)
{
	auto *h = (exit_step_run *)data;
	h->task = current;
	complete(&h->done);
	wait_for_completion(&h->go);
	struct entry_regs regs = {};
	set_thread_flag(TI_SINGLESTEP);
	trace_syscall_exit(&regs);
	clear_thread_flag(TI_SINGLESTEP);
	h->trapped = sigismember(&current->pending.signal, SIGTRAP);
	flush_signals(current);
	complete(&h->done);
	return 0;
}

void exit_step_traps_for_an_engine_watching_signals(struct ktest *t)
{
	static const struct {
		const char *name;
		bool engine;
		bool trapped;
	} cases[] = {
		{"engine watching signals", true, true},
		{"no tracer, no engine", false, false},
	};
	for (const auto &c : cases) {
		int before = t->failures;
		exit_step_run h;
		init_completion(&h.go);
		init_completion(&h.done);
		long pid = kernel_thread(exit_step_body, &h, SIGCHLD);
		KEXPECT(t, pid > 0);
		if (pid <= 0)
			continue;
		wait_for_completion(&h.done);
		engine_script s;
		struct utrace_attached_engine *e = nullptr;
		if (c.engine) {
			e = utrace_attach_task(h.task, UTRACE_ATTACH_CREATE, &script_ops, &s);
			KEXPECT(t, !IS_ERR(e));
			KEXPECT_EQ(t, utrace_set_events(h.task, e, UTRACE_EVENT(SIGNAL)), 0);
		}
		complete(&h.go);
		wait_for_completion(&h.done);
		KEXPECT_EQ(t, h.trapped, c.trapped);
		if (t->failures != before)
			printk(KERN_INFO "ktest: ... case %s\n", c.name);
		if (e && !IS_ERR(e)) {
			KEXPECT_EQ(t, utrace_control(h.task, e, UTRACE_DETACH), 0);
			utrace_engine_put(e);
		}
		(void)sys_wait4((int)pid, as_user{nullptr}, 0, as_user{nullptr});
	}
}

void job_control_reports(struct ktest *t)
{
	signal_run run(t, 0, true);
	signal_script s;
	struct utrace_attached_engine *e = utrace_attach_task(run.st.task, UTRACE_ATTACH_CREATE, &signal_ops, &s);
	KEXPECT(t, !IS_ERR(e));
	KEXPECT_EQ(t, utrace_set_events(run.st.task, e, UTRACE_EVENT(JCTL)), 0);
	complete(&run.st.go);
	KEXPECT_EQ(t, send_sig(SIGSTOP, run.st.task, 1), 0);
	// The task marks itself stopped for its engines after their reports
	// return: another processor can see the report before the mark.
	char line[64] = "";
	ktest_wait_until([&] {
		return s.jctls && (run.st.task->state & TASK_STOPPED) &&
		       utrace_status_line(run.st.task, line, sizeof(line)) > 0 && strstr(line, " (stopped)");
	});
	KEXPECT(t, run.st.task->state & TASK_STOPPED);
	KEXPECT_EQ(t, s.jctls, 1);
	KEXPECT_EQ(t, s.jctl_type[0], CLD_STOPPED);
	KEXPECT_EQ(t, s.jctl_notify[0], 1);
	KEXPECT(t, utrace_status_line(run.st.task, line, sizeof(line)) > 0);
	KEXPECT_STR_CONTAINS(t, line, " (stopped)");
	// The status file shows the line and the engine's tracer.
	tracer_of = current;
	static char status[2048];
	KEXPECT(t, read_status(run.st.task, status, sizeof(status)) > 0);
	KEXPECT_STR_CONTAINS(t, status, line);
	char want[32];
	snprintf(want, sizeof(want), "TracerPid:\t%d\n", current->pid);
	KEXPECT_STR_CONTAINS(t, status, want);
	KEXPECT_EQ(t, send_sig(SIGCONT, run.st.task, 1), 0);
	ktest_wait_until([&] { return s.jctls >= 2; });
	KEXPECT_EQ(t, s.jctls, 2);
	KEXPECT_EQ(t, s.jctl_type[1], CLD_CONTINUED);
	KEXPECT(t, utrace_status_line(run.st.task, line, sizeof(line)) > 0);
	KEXPECT(t, !strstr(line, " (stopped)"));
	run.st.quit = true;
	KEXPECT_EQ(t, run.reap(), 0);
	KEXPECT_EQ(t, s.seen, 0);
	utrace_engine_put(e);
}

} // namespace

KTEST_SUITE(utrace, "utrace", KTEST_LATE,
	    {"refusals", refusals},
	    {"answers_combine_and_entry_aborts", answers_combine_and_entry_aborts},
	    {"quiesce_hears_the_event_number", quiesce_hears_the_event_number},
	    {"engine_resume_leaves_another_stop", engine_resume_leaves_another_stop},
	    {"stop_is_held_until_resume", stop_is_held_until_resume},
	    {"released_into_its_groups_stop", released_into_its_groups_stop},
	    {"sigkill_ends_the_stop", sigkill_ends_the_stop},
	    {"stop_in_progress_and_death_watch_too_late", stop_in_progress_and_death_watch_too_late},
	    {"engines_decide_a_handled_signal", engines_decide_a_handled_signal},
	    {"engines_see_ignored_and_fatal_defaults", engines_see_ignored_and_fatal_defaults},
	    {"interrupt_reports_through_signal_delivery", interrupt_reports_through_signal_delivery},
	    {"stepped_handler_frame_is_reported", stepped_handler_frame_is_reported},
	    {"job_control_reports", job_control_reports},
	    {"aborting_engine_leaves_no_tracer_stop", aborting_engine_leaves_no_tracer_stop},
	    {"exit_step_traps_for_an_engine_watching_signals", exit_step_traps_for_an_engine_watching_signals});
