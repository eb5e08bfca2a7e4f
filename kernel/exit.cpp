// The end of a task: its records released in a fixed order, its children
// handed to a new parent, its own parent told; then the zombie waits to be
// collected by wait4 or waitid, or a detached task releases itself.
#include <quarn/utrace.h>
#include <quarn/sched.h>
#include <quarn/ptrace.h>
#include <quarn/profile.h>
#include <quarn/completion.h>
#include <quarn/export.h>
#include <quarn/hardirq.h>
#include <quarn/hrtimer.h>
#include <quarn/jiffies.h>
#include <quarn/panic.h>
#include <quarn/percpu.h>
#include <quarn/pid_namespace.h>
#include <quarn/posix-timers.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/bug.h>
#include <quarn/futex.h>
#include <quarn/rculist.h>
#include <quarn/resource.h>
#include <quarn/security.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/user.h>
#include <quarn/user_copies.h>
#include <quarn/user_ptr.h>
#include <quarn/wait.h>
#include <quarn/fs_struct.h>
#include <quarn/file.h>
#include <quarn/nsproxy.h>
#include <quarn/mm.h>
#include <quarn/cn_proc.h>
#include <quarn/iocontext.h>
#include <quarn/key.h>
#include <quarn/module.h>
#include <quarn/personality.h>
#include <quarn/sem.h>
#include <quarn/pipe_fs.h>
#include <quarn/syspage.h>
#include <quarn/tty.h>
#include <quarn/posix-timers.h>
#include <asm/irqflags.h>

extern "C" void thread_exit_cleanup(void);
extern "C" void release_thread(struct task_struct *dead_task);
DECLARE_PER_CPU(unsigned long, process_counts);


// The signal decision of exit_notify when nobody is to be told.
#define DEATH_REAP -1
#define DEATH_DELAYED -2

static void __unhash_process(struct task_struct *p)
{
	nr_threads--;
	detach_pid(p, PIDTYPE_PID);
	if (thread_group_leader(p)) {
		detach_pid(p, PIDTYPE_PGID);
		detach_pid(p, PIDTYPE_SID);
		list_del_rcu(&p->tasks);
		__get_cpu_var(process_counts)--;
	}
	list_del_rcu(&p->thread_group);
	list_del_init(&p->sibling);
}

static bool cpu_timer_lists_empty(const struct list_head lists[3])
{
	return list_empty(&lists[0]) && list_empty(&lists[1]) && list_empty(&lists[2]);
}

// Under tasklist_lock for writing: the task leaves its group's signal
// state; the last one out takes the group's records with it.
static void __exit_signal(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct sighand_struct *sighand = tsk->sighand;
	spin_lock_irqs_off(&sighand->siglock);
	// Its CPU-time timers keep what was left, off the lists; empty lists
	// have nothing to keep.
	if (!cpu_timer_lists_empty(tsk->cpu_timers))
		posix_cpu_timers_exit(tsk);
	if (!atomic_dec_and_test(&sig->count)) {
		if (sig->group_exit_task && atomic_read(&sig->count) == sig->notify_count)
			wake_up_process(sig->group_exit_task);
		if (tsk == sig->curr_target)
			sig->curr_target = next_thread(tsk);
		sig->utime += tsk->utime;
		sig->stime += tsk->stime;
		sig->gtime += tsk->gtime;
		sig->min_flt += tsk->min_flt;
		sig->maj_flt += tsk->maj_flt;
		sig->nvcsw += tsk->nvcsw;
		sig->nivcsw += tsk->nivcsw;
		sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
		sig = nullptr; // the group lives on
	} else if (!cpu_timer_lists_empty(sig->cpu_timers)) {
		posix_cpu_timers_exit_group(tsk);
	}
	__unhash_process(tsk);
	flush_sigqueue(&tsk->pending);
	tsk->signal = nullptr;
	tsk->sighand = nullptr;
	spin_unlock_irqs_off(&sighand->siglock);
	__cleanup_sighand(sighand);
	clear_ti_thread_flag(task_thread_info(tsk), TI_SIGPENDING);
	if (sig) {
		flush_sigqueue(&sig->shared_pending);
		__cleanup_signal(sig);
	}
}

static void delayed_put_task_struct(struct rcu_head *rhp)
{
	put_task_struct(container_of(rhp, struct task_struct, rcu));
}

extern "C" void release_task(struct task_struct *p)
{
	for (;;) {
		if (p->utrace)
			utrace_release_task(p);
		atomic_dec(&p->user->processes);
		// While its ids are still attached: the flush finds the entries by them.
		proc_task_flush(p);
		write_lock_irq(&tasklist_lock);
		if (p->ptrace)
			__ptrace_unlink(p);
		BUG_ON(!list_empty(&p->ptraced));
		__exit_signal(p);
		// The last thread of a zombie leader's group reports the leader.
		struct task_struct *leader = p->group_leader;
		bool zap_leader = false;
		if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
			BUG_ON(task_detached(leader));
			do_notify_parent(leader, leader->exit_signal);
			zap_leader = task_detached(leader);
			if (zap_leader)
				leader->exit_state = EXIT_DEAD;
		}
		write_unlock_irq(&tasklist_lock);
		release_thread(p);
		call_rcu(&p->rcu, delayed_put_task_struct);
		if (!zap_leader)
			return;
		p = leader;
	}
}

#define for_each_pid_task(p, node, pid, type) \
	hlist_for_each_entry(p, node, &(pid)->tasks[type], pids[type].node)

extern "C" struct pid *session_of_pgrp(struct pid *pgrp)
{
	struct task_struct *p;
	struct hlist_node *node;
	for_each_pid_task(p, node, pgrp, PIDTYPE_PGID)
		return task_session(p);
	p = pid_task(pgrp, PIDTYPE_PID);
	return p ? task_session(p) : nullptr;
}

static bool is_child_of_first_process(struct task_struct *p) { return p->real_parent->pid == 1; }

// A group is orphaned when no member (but the ignored one, lone zombies
// and children of the first process) has a parent in another group of the
// same session: nobody is left there to continue it.
static int will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
{
	struct task_struct *p;
	struct hlist_node *node;
	for_each_pid_task(p, node, pgrp, PIDTYPE_PGID) {
		if (p == ignored_task || (p->exit_state && thread_group_empty(p)) || is_child_of_first_process(p))
			continue;
		if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
			return 0;
	}
	return 1;
}

extern "C" int is_current_pgrp_orphaned(void)
{
	read_lock(&tasklist_lock);
	int retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
	read_unlock(&tasklist_lock);
	return retval;
}

static bool has_stopped_jobs(struct pid *pgrp)
{
	struct task_struct *p;
	struct hlist_node *node;
	for_each_pid_task(p, node, pgrp, PIDTYPE_PGID)
		if (p->state & TASK_STOPPED)
			return true;
	return false;
}

// Under tasklist_lock. With no parent given the task itself is leaving,
// and the link through its real parent goes; with a parent given, the
// task is a child losing that parent.
static void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
	struct pid *pgrp = task_pgrp(tsk);
	struct task_struct *ignored_task = tsk;
	if (!parent)
		parent = tsk->real_parent;
	else
		ignored_task = nullptr;
	if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
	    will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
		(void)__kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
		(void)__kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
	}
}

// Under tasklist_lock for writing: a live thread of the same group adopts
// the children, else the namespace's child reaper.
static struct task_struct *find_new_reaper(struct task_struct *father)
{
	struct pid_namespace *pid_ns = &init_pid_ns;
	struct task_struct *thread = father;
	while_each_thread(father, thread) {
		if (thread->flags & TASK_EXITING)
			continue;
		if (unlikely(pid_ns->child_reaper == father))
			pid_ns->child_reaper = thread;
		return thread;
	}
	if (unlikely(pid_ns->child_reaper == father)) {
		write_unlock_irq(&tasklist_lock);
		panic("Attempted to kill init!");
	}
	return pid_ns->child_reaper;
}

static void reparent_thread(struct task_struct *father, struct task_struct *p, struct list_head *dead)
{
	if (p->pdeath_signal)
		(void)group_send_sig_info(p->pdeath_signal, SEND_SIG_NOINFO, p); // a refusal sends nothing
	list_move_tail(&p->sibling, &p->real_parent->children);
	if (same_thread_group(p->real_parent, father))
		return;
	if (!task_detached(p))
		p->exit_signal = SIGCHLD;
	// A zombie the old parent was told of is told to the new one; when
	// that one ignores children, nobody but us will release it.
	if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && !task_detached(p) && thread_group_empty(p)) {
		do_notify_parent(p, p->exit_signal);
		if (task_detached(p)) {
			p->exit_state = EXIT_DEAD;
			list_move_tail(&p->sibling, dead);
		}
	}
	kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(struct task_struct *father)
{
	LIST_HEAD(dead);
	LIST_HEAD(dead_tracees);
	write_lock_irq(&tasklist_lock);
	exit_ptrace_tracees(father, &dead_tracees);
	struct task_struct *reaper = find_new_reaper(father);
	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, &father->children, sibling) {
		p->real_parent = reaper;
		if (p->parent == father)
			p->parent = reaper;
		reparent_thread(father, p, &dead);
	}
	write_unlock_irq(&tasklist_lock);
	BUG_ON(!list_empty(&father->children) || !list_empty(&father->ptraced));
	list_for_each_entry_safe(p, n, &dead_tracees, ptrace_entry) {
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
	list_for_each_entry_safe(p, n, &dead, sibling) {
		list_del_init(&p->sibling);
		release_task(p);
	}
}

static void exit_notify(struct task_struct *tsk, int group_dead)
{
	forget_original_parent(tsk);
	exit_task_namespaces(tsk);

	write_lock_irq(&tasklist_lock);
	if (group_dead)
		kill_orphaned_pgrp(tsk->group_leader, nullptr);
	// A parent or child that ran a new program since the fork is no
	// longer the one that chose the odd exit signal.
	if (tsk->exit_signal != SIGCHLD && !task_detached(tsk) &&
	    (tsk->parent_exec_id != tsk->real_parent->self_exec_id || tsk->self_exec_id != tsk->parent_exec_id))
		tsk->exit_signal = SIGCHLD;

	// A tracer hears of every death of its tracee; the real parent only
	// once the tracer let it go.
	int signal;
	if (task_detached(tsk))
		signal = tsk->ptrace ? SIGCHLD : DEATH_REAP;
	else if (thread_group_empty(tsk) && !ptrace_reparented(tsk))
		signal = tsk->exit_signal;
	else
		signal = tsk->ptrace ? SIGCHLD : DEATH_DELAYED; // the leader waits for its last thread
	if (signal >= 0)
		signal = do_notify_parent(tsk, signal);
	tsk->exit_state = signal == DEATH_REAP ? EXIT_DEAD : EXIT_ZOMBIE;
	if (thread_group_leader(tsk) && tsk->signal->group_exit_task && tsk->signal->notify_count < 0)
		wake_up_process(tsk->signal->group_exit_task);
	write_unlock_irq(&tasklist_lock);

	if (struct utrace *u = tsk->utrace; u && (tsk->utrace_flags & (UTRACE_EVENT(DEATH) | UTRACE_EVENT(QUIESCE))))
		utrace_report_death(tsk, u, group_dead, signal);

	if (signal == DEATH_REAP)
		release_task(tsk);
}

extern "C" struct files_struct *get_files_struct(struct task_struct *task)
{
	spin_guard g(task->alloc_lock);
	struct files_struct *files = task->files;
	if (files)
		atomic_inc(&files->count);
	return files;
}

// Replaces a task's table under its task lock, then drops the old one.
static void replace_files(struct task_struct *tsk, struct files_struct *files)
{
	struct files_struct *old;
	{
		spin_guard g(tsk->alloc_lock);
		old = tsk->files;
		tsk->files = files;
	}
	if (old)
		put_files_struct(old);
}

extern "C" void exit_files(struct task_struct *tsk) { replace_files(tsk, nullptr); }

extern "C" void reset_files_struct(struct files_struct *files) { replace_files(current, files); }

extern "C" __noreturn void do_exit(long code)
{
	struct task_struct *tsk = current;
	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");
	// A fault inside the exit: nothing more can be released safely, so
	// the task sleeps for good.
	if (unlikely(tsk->flags & TASK_EXITING)) {
		printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
		tsk->flags |= TASK_EXIT_FUTEX_DONE;
		if (tsk->io_context)
			exit_io_context();
		for (;;) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule();
		}
	}
	profile_report_task_exit(tsk);
	WARN_ON(atomic_read(&tsk->fs_excl));
	if (unlikely(tsk->ptrace)) // no event for an untraced task
		ptrace_event(PTRACE_EVENT_EXIT, (unsigned long)code);
	if (tsk->utrace_flags & UTRACE_EVENT(EXIT))
		utrace_report_exit(&code);
	syspage_ustime_release(tsk);
	exit_signals(tsk); // sets TASK_EXITING
	if (unlikely(preempt_count()))
		printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid,
		       (int)preempt_count());
	int group_dead = atomic_dec_and_test(&tsk->signal->live);
	if (group_dead) {
		// Only the group's own threads arm it, and none is left to: an
		// inactive timer stays so, and its cancel would find nothing.
		if (hrtimer_active(&tsk->signal->real_timer))
			(void)hrtimer_cancel(&tsk->signal->real_timer);
		if (!list_empty(&tsk->signal->posix_timers))
			exit_itimers(tsk->signal);
	}
	if (tsk->robust_list)
		robust_list_exit(tsk);
	if (tsk->compat_robust_list)
		robust_list_exit_compat(tsk);
	tsk->exit_code = code;
	exit_mm(tsk);
	exit_sem(tsk);
	exit_files(tsk);
	exit_fs(tsk);
	thread_exit_cleanup();
	exit_keys(tsk);
	// A leaving session leader hangs up its terminal's foreground and
	// frees the line for the next session.
	if (group_dead && tsk->signal->leader)
		tty_release_controlling_terminal(1);
	if (auto *domain = (struct exec_domain *)task_thread_info(tsk)->exec_domain; domain && domain->module)
		module_put(domain->module);
	proc_exit_connector(tsk);
	exit_notify(tsk, group_dead);

	if (!list_empty(&tsk->pi_state_list))
		pi_records_release(tsk);
	if (tsk->pi_state_cache) {
		kfree(tsk->pi_state_cache);
		tsk->pi_state_cache = nullptr;
	}
	tsk->flags |= TASK_EXIT_FUTEX_DONE;
	if (tsk->io_context)
		exit_io_context();
	if (tsk->splice_pipe)
		pipe_info_free(tsk->splice_pipe);
	// The scheduler drops one reference after the final switch; the
	// other goes after the grace period release_task started.
	local_irq_disable();
	tsk->state = TASK_DEAD;
	schedule();
	BUG();
	for (;;)
		native_halt();
}
EXPORT_SYMBOL(do_exit);

extern "C" __noreturn void complete_and_exit(struct completion *comp, long code)
{
	if (comp)
		complete(comp);
	do_exit(code);
}
EXPORT_SYMBOL(complete_and_exit);

extern "C" __noreturn void sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }

// Takes the whole thread group down with the code, or with the one a group
// exit already under way chose.
extern "C" __noreturn void do_group_exit(int exit_code)
{
	struct signal_struct *sig = current->signal;
	if (sig->flags & SIGNAL_GROUP_EXIT || sig->group_exit_task) {
		exit_code = sig->group_exit_code;
	} else if (!thread_group_empty(current)) {
		struct sighand_struct *const sighand = current->sighand;
		spin_lock_irq(&sighand->siglock);
		if (sig->flags & SIGNAL_GROUP_EXIT || sig->group_exit_task) {
			exit_code = sig->group_exit_code;
		} else {
			sig->group_exit_code = exit_code;
			sig->flags = SIGNAL_GROUP_EXIT;
			zap_other_threads(current);
		}
		spin_unlock_irq(&sighand->siglock);
	}
	do_exit(exit_code);
}

extern "C" __noreturn void sys_exit_group(int error_code) { do_group_exit((error_code & 0xff) << 8); }

// Ticks of the task and its group's dead threads, as clock ticks.
static long group_clock(u64 own, u64 dead) { return (long)jiffies_64_to_clock_t(own + dead); }

// How a wait status reads as a child-status code and number.
static void status_to_code(int status, int *code, int *number)
{
	if (!(status & 0x7f)) {
		*code = CLD_EXITED;
		*number = status >> 8;
	} else {
		*code = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
		*number = status & 0x7f;
	}
}

// Under tasklist_lock. Returns -1 when the child is now to reap itself.
extern "C" int do_notify_parent(struct task_struct *tsk, int sig)
{
	BUG_ON(sig == -1);
	struct siginfo info = {};
	info.si_signo = sig;
	info.si_errno = 0;
	info.si_pid = task_pid_nr_ns(tsk, &init_pid_ns);
	info.si_uid = tsk->uid;
	info.si_utime = group_clock(tsk->utime, tsk->signal->utime);
	info.si_stime = group_clock(tsk->stime, tsk->signal->stime);
	int code, number;
	status_to_code(tsk->exit_code, &code, &number);
	info.si_code = code;
	info.si_status = number;

	int ret = 0;
	struct sighand_struct *psig = tsk->parent->sighand;
	unsigned long flags;
	spin_lock_irqsave(&psig->siglock, flags);
	const struct k_sigaction &act = psig->action[SIGCHLD - 1];
	if (!tsk->ptrace && sig == SIGCHLD && (act.sa.sa_handler == SIG_IGN || (act.sa.sa_flags & SA_NOCLDWAIT))) {
		// Nobody will wait: the child goes by itself. Only an ignoring
		// parent also goes without the signal.
		ret = -1;
		tsk->exit_signal = -1;
		if (act.sa.sa_handler == SIG_IGN)
			sig = 0;
	}
	if (valid_signal(sig) && sig > 0)
		(void)__group_send_sig_info(sig, &info, tsk->parent);
	// Also when nothing was sent: a waiting parent may have no child left.
	wake_up_interruptible_sync(&tsk->parent->signal->wait_chldexit);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return ret;
}

// What one wait call asks for, and where its reports go: the caller's
// memory, or kernel records (kinfo, kru) that the 32-bit forms narrow.
struct wait_request {
	enum pid_type type = PIDTYPE_MAX;
	struct pid *pid = nullptr;
	int options = 0;
	user_out<struct siginfo> infop{nullptr};
	struct siginfo *kinfo = nullptr;
	user_out<int> stat_addr{nullptr};
	user_out<struct rusage> ru{nullptr};
	struct rusage *kru = nullptr;
};

static bool wants_info(const struct wait_request &w) { return w.kinfo || !w.infop.is_null(); }
static bool wants_usage(const struct wait_request &w) { return w.kru || !w.ru.is_null(); }

static int wait_usage(const struct wait_request &w, struct task_struct *p)
{
	if (!w.kru)
		return getrusage(p, RUSAGE_BOTH, w.ru);
	fill_rusage(p, RUSAGE_BOTH, w.kru);
	return 0;
}

static int eligible_child(const struct wait_request &w, struct task_struct *p)
{
	if (w.type < PIDTYPE_MAX) {
		struct pid *id = w.type == PIDTYPE_PID ? task_pid(p) : task_pgrp(p);
		if (id != w.pid)
			return 0;
	}
	// Only __WALL sees both kinds; __WCLONE picks the odd exit signals.
	if (((p->exit_signal != SIGCHLD) ^ ((w.options & __WCLONE) != 0)) && !(w.options & __WALL))
		return 0;
	if (int err = security_task_wait(p); err)
		return err;
	return 1;
}

template <class T> static int put_word(user_out<T> uaddr, T value) { return copy_to(uaddr, &value); }

using siginfo_fields = decltype(siginfo::_sifields);
using sigchld_fields = decltype(siginfo_fields::_sigchld);

// A field of the child-state view of the caller's siginfo.
template <class F> static user_out<F> sigchld_field(user_out<struct siginfo> info, F sigchld_fields::*m)
{
	return user_field(user_field(user_field(info, &siginfo::_sifields), &siginfo_fields::_sigchld), m);
}

// The siginfo fields a wait fills, in the order they are written; the first
// fault ends the copy.
static int put_wait_info(const struct wait_request &w, int signo, int code, int pid, unsigned int uid, int status,
			 bool status_last)
{
	if (struct siginfo *infop = w.kinfo) {
		infop->si_signo = signo;
		infop->si_errno = 0;
		infop->si_code = (int)(short)code;
		infop->si_status = status;
		infop->si_pid = pid;
		infop->si_uid = uid;
		return 0;
	}
	const user_out<struct siginfo> infop = w.infop;
	int err = 0;
	if (!err)
		err = put_word(user_field(infop, &siginfo::si_signo), signo);
	if (!err)
		err = put_word(user_field(infop, &siginfo::si_errno), 0);
	if (!err)
		err = put_word(user_field(infop, &siginfo::si_code), (int)(short)code);
	if (!err && !status_last)
		err = put_word(sigchld_field(infop, &sigchld_fields::_status), status);
	if (!err)
		err = put_word(sigchld_field(infop, &sigchld_fields::_pid), pid);
	if (!err)
		err = put_word(sigchld_field(infop, &sigchld_fields::_uid), uid);
	if (!err && status_last)
		err = put_word(sigchld_field(infop, &sigchld_fields::_status), status);
	return err;
}

// The report of a child that stays as it is (WNOWAIT, or a continued child
// asked about through waitid). Called with a reference held, unlocked.
static int wait_noreap_copyout(const struct wait_request &w, struct task_struct *p, int pid, unsigned int uid,
			       int why, int status)
{
	int retval = wants_usage(w) ? wait_usage(w, p) : 0;
	put_task_struct(p);
	if (!retval && wants_info(w))
		retval = put_wait_info(w, SIGCHLD, why, pid, uid, status, true);
	return retval ? retval : pid;
}

// A child's group sums fold into the parent's children sums.
static void fold_child_sums(struct task_struct *p)
{
	struct signal_struct *psig = current->signal, *sig = p->signal;
	irqsave_guard g(current->sighand->siglock);
	psig->cutime += p->utime + sig->utime + sig->cutime;
	psig->cstime += p->stime + sig->stime + sig->cstime;
	psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
	psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
	psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
	psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
	psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
	psig->cinblock += sig->inblock + sig->cinblock;
	psig->coublock += sig->oublock + sig->coublock;
}

// Called with tasklist_lock read-held; drops it when it reports.
static int wait_task_zombie(const struct wait_request &w, struct task_struct *p)
{
	int pid = pid_vnr(task_pid(p));
	unsigned int uid = p->uid;
	if (unlikely(w.options & WNOWAIT)) {
		int exit_code = p->exit_code, why, status;
		get_task_struct(p);
		read_unlock(&tasklist_lock);
		status_to_code(exit_code, &why, &status);
		return wait_noreap_copyout(w, p, pid, uid, why, status);
	}
	// Collection runs under the read lock: exactly one waiter wins.
	if (__atomic_exchange_n(&p->exit_state, EXIT_DEAD, __ATOMIC_SEQ_CST) != EXIT_ZOMBIE) {
		return 0;
	}
	// A tracer's collection leaves the real parent's sums alone.
	bool traced = ptrace_reparented(p);
	if (!traced)
		fold_child_sums(p);
	read_unlock(&tasklist_lock);

	int retval = wants_usage(w) ? wait_usage(w, p) : 0;
	int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
	if (!retval && !w.stat_addr.is_null())
		retval = put_word(w.stat_addr, status);
	if (!retval && wants_info(w)) {
		int why, number;
		status_to_code(status, &why, &number);
		retval = put_wait_info(w, SIGCHLD, why, pid, uid, number, false);
	}
	if (!retval)
		retval = pid;
	if (traced) {
		// The real parent hears of it now and collects it itself.
		write_lock_irq(&tasklist_lock);
		__ptrace_unlink(p);
		if (!task_detached(p)) {
			(void)do_notify_parent(p, p->exit_signal);
			if (!task_detached(p)) {
				p->exit_state = EXIT_ZOMBIE;
				p = nullptr;
			}
		}
		write_unlock_irq(&tasklist_lock);
	}
	if (p)
		release_task(p); // also when the status could not be stored
	return retval;
}

// Called with tasklist_lock read-held; drops it when it reports.
static int wait_task_stopped(const struct wait_request &w, struct task_struct *p, bool ptrace)
{
	if (!(w.options & WUNTRACED))
		return 0;
	int exit_code = 0;
	{
		irqsave_guard g(p->sighand->siglock);
		if (!(p->state & (TASK_STOPPED | TASK_TRACED)))
			return 0;
		// A group stop still on its way is reported once it is complete;
		// a tracer hears of each thread's stop.
		if (!ptrace && !(p->signal->flags & SIGNAL_STOP_STOPPED))
			return 0;
		exit_code = p->exit_code;
		if (!exit_code)
			return 0;
		if (!(w.options & WNOWAIT))
			p->exit_code = 0;
	}
	int pid = pid_vnr(task_pid(p));
	unsigned int uid = p->uid;
	int why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
	get_task_struct(p);
	read_unlock(&tasklist_lock);
	if (unlikely(w.options & WNOWAIT))
		return wait_noreap_copyout(w, p, pid, uid, why, exit_code);

	int retval = wants_usage(w) ? wait_usage(w, p) : 0;
	if (!retval && !w.stat_addr.is_null())
		retval = put_word(w.stat_addr, (exit_code << 8) | 0x7f);
	if (!retval && wants_info(w))
		retval = put_wait_info(w, SIGCHLD, why, pid, uid, exit_code, false);
	put_task_struct(p);
	return retval ? retval : pid;
}

// Called with tasklist_lock read-held; drops it when it reports.
static int wait_task_continued(const struct wait_request &w, struct task_struct *p)
{
	if (!(w.options & WCONTINUED))
		return 0;
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
		return 0;
	{
		irqsave_guard g(p->sighand->siglock);
		if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
			return 0;
		if (!(w.options & WNOWAIT))
			p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
	}
	int pid = pid_vnr(task_pid(p));
	unsigned int uid = p->uid;
	get_task_struct(p);
	read_unlock(&tasklist_lock);
	if (wants_info(w))
		return wait_noreap_copyout(w, p, pid, uid, CLD_CONTINUED, SIGCONT);
	int retval = wants_usage(w) ? wait_usage(w, p) : 0;
	put_task_struct(p);
	if (!retval && !w.stat_addr.is_null())
		retval = put_word(w.stat_addr, 0xffff);
	return retval ? retval : pid;
}

// Examines one child under tasklist_lock. A non-zero result ends the
// search with the lock dropped; *retval becomes 0 when a child may still
// report later.
static __always_inline int wait_consider_task(const struct wait_request &w, struct task_struct *p, int *retval,
					      bool ptrace)
{
	int ret = eligible_child(w, p);
	if (!ret)
		return 0;
	if (unlikely(ret < 0)) {
		// A refusal only shows when nothing else would be reported.
		if (*retval == -ECHILD)
			*retval = ret;
		return 0;
	}
	// A tracee shows only to its tracer, through the tracer's own list.
	if (!ptrace && p->ptrace) {
		*retval = 0;
		return 0;
	}
	if (p->exit_state == EXIT_DEAD)
		return 0;
	if (p->exit_state == EXIT_ZOMBIE && !(thread_group_leader(p) && !thread_group_empty(p))) {
		if (!(w.options & WEXITED))
			return 0;
		return wait_task_zombie(w, p);
	}
	*retval = 0;
	if (p->state & (TASK_STOPPED | TASK_TRACED))
		return wait_task_stopped(w, p, ptrace);
	return wait_task_continued(w, p);
}

static long do_wait(const struct wait_request &w)
{
	DECLARE_WAITQUEUE(wait, current);
	add_wait_queue(&current->signal->wait_chldexit, &wait);
	int retval;
	for (;;) {
		retval = -ECHILD;
		if (w.type < PIDTYPE_MAX && (!w.pid || hlist_empty(&w.pid->tasks[w.type])))
			break;
		set_current_state(TASK_INTERRUPTIBLE);
		read_lock(&tasklist_lock);
		struct task_struct *tsk = current;
		int found = 0;
		do {
			struct task_struct *p;
			list_for_each_entry(p, &tsk->children, sibling) {
				found = wait_consider_task(w, p, &retval, false);
				if (found)
					break;
			}
			if (!found && !list_empty(&tsk->ptraced)) {
				struct wait_request traced = w;
				traced.options |= WUNTRACED;
				list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
					found = wait_consider_task(traced, p, &retval, true);
					if (found)
						break;
				}
			}
			if (found || (w.options & __WNOTHREAD))
				break;
			tsk = next_thread(tsk);
		} while (tsk != current);
		if (found) {
			retval = found;
			break;
		}
		read_unlock(&tasklist_lock);
		if (retval || (w.options & WNOHANG))
			break;
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&current->signal->wait_chldexit, &wait);
	if (wants_info(w)) {
		if (retval > 0) {
			retval = 0;
		} else if (retval == 0) {
			// Nothing to report yet: the fields say so.
			int err = put_wait_info(w, 0, 0, 0, 0, 0, true);
			if (err)
				retval = err;
		}
	}
	return retval;
}

// w holds the options and where the reports go; the child it names is
// filled in here.
static long waitid_common(int which, int upid, struct wait_request w)
{
	if (w.options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED))
		return -EINVAL;
	if (!(w.options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;
	switch (which) {
	case P_ALL:
		break;
	case P_PID:
	case P_PGID:
		if (upid <= 0)
			return -EINVAL;
		w.type = which == P_PID ? PIDTYPE_PID : PIDTYPE_PGID;
		w.pid = find_get_pid(upid);
		break;
	default:
		return -EINVAL;
	}
	long ret = do_wait(w);
	put_pid(w.pid);
	return ret;
}

extern "C" long sys_waitid(int which, int upid, user_out<struct siginfo> infop, int options, user_out<struct rusage> ru)
{
	return waitid_common(which, upid, {.options = options, .infop = infop, .ru = ru});
}

extern "C" long waitid_kernel_records(int which, int upid, struct siginfo *infop, int options, struct rusage *ru)
{
	return waitid_common(which, upid, {.options = options, .kinfo = infop, .kru = ru});
}

// As waitid_common, for the wait4 options.
static long wait4_common(int upid, struct wait_request w)
{
	if (w.options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;
	w.options |= WEXITED;
	if (upid == -1) {
		// any child
	} else if (upid < 0) {
		w.type = PIDTYPE_PGID;
		w.pid = find_get_pid(-upid);
	} else if (upid == 0) {
		w.type = PIDTYPE_PGID;
		w.pid = get_pid(task_pgrp(current));
	} else {
		w.type = PIDTYPE_PID;
		w.pid = find_get_pid(upid);
	}
	long ret = do_wait(w);
	put_pid(w.pid);
	return ret;
}

extern "C" long sys_wait4(int upid, user_out<int> stat_addr, int options, user_out<struct rusage> ru)
{
	return wait4_common(upid, {.options = options, .stat_addr = stat_addr, .ru = ru});
}

extern "C" long wait4_kernel_usage(int upid, user_out<int> stat_addr, int options, struct rusage *ru)
{
	return wait4_common(upid, {.options = options, .stat_addr = stat_addr, .kru = ru});
}

extern "C" long sys_waitpid(int pid, user_out<int> stat_addr, int options) { return sys_wait4(pid, stat_addr, options, user_out<struct rusage>(nullptr)); }
