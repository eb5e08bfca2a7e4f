// The tracing engine driven by an in-kernel engine: the refusals with
// their numbers, the combination of two engines' answers, a system call
// aborted at entry, a stop held until resume and one ended by SIGKILL, and
// the status line.
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/utrace.h>
#include <asm/ptrace.h>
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

void stop_is_held_until_resume(struct ktest *t)
{
	traced_run run(t);
	engine_script a;
	a.entry_answer = UTRACE_STOP;
	struct utrace_attached_engine *e = utrace_attach_task(run.kt, UTRACE_ATTACH_CREATE, &script_ops, &a);
	KEXPECT(t, !IS_ERR(e));
	KEXPECT_EQ(t, utrace_set_events(run.kt, e, UTRACE_EVENT(SYSCALL_ENTRY)), 0);
	complete(&run.tr.go);
	for (int i = 0; i < 1000 && !(run.kt->state & TASK_TRACED); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT(t, run.kt->state & TASK_TRACED);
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

void sigkill_ends_the_stop(struct ktest *t)
{
	traced_run run(t);
	engine_script a;
	a.entry_answer = UTRACE_STOP;
	struct utrace_attached_engine *e = utrace_attach_task(run.kt, UTRACE_ATTACH_CREATE, &script_ops, &a);
	KEXPECT(t, !IS_ERR(e));
	KEXPECT_EQ(t, utrace_set_events(run.kt, e, UTRACE_EVENT(SYSCALL_ENTRY)), 0);
	complete(&run.tr.go);
	for (int i = 0; i < 1000 && !(run.kt->state & TASK_TRACED); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT(t, run.kt->state & TASK_TRACED);
	(void)send_sig(SIGKILL, run.kt, 1);
	wait_for_completion(&run.tr.reported);
	// Killed during the stop: the call is skipped.
	KEXPECT_EQ(t, run.tr.skipped, 1);
	KEXPECT_EQ(t, utrace_control(run.kt, e, UTRACE_DETACH), 0);
	utrace_engine_put(e);
	run.finish();
}

} // namespace

KTEST_SUITE(utrace, "utrace", KTEST_LATE,
	    {"refusals", refusals},
	    {"answers_combine_and_entry_aborts", answers_combine_and_entry_aborts},
	    {"stop_is_held_until_resume", stop_is_held_until_resume},
	    {"sigkill_ends_the_stop", sigkill_ends_the_stop});
