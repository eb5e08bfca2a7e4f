// Kernel threads, all made by kthreadd so that each starts from the same
// clean context whoever asked for it; the stop protocol; and the older
// road of a kernel_thread that detaches itself (daemonize).
#include <quarn/kthread.h>
#include <quarn/ptrace.h>
#include <quarn/mutex.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/list.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/string.h>
#include <quarn/wait.h>
#include <quarn/kernel.h>
#include <quarn/signal.h>
#include <quarn/security.h>
#include <quarn/user.h>
#include <quarn/nsproxy.h>
#include <quarn/fs_struct.h>
#include <quarn/file.h>
#include <quarn/mm.h>
#include <stdarg.h>

struct task_struct *kthreadd_task;

static const cpumask_t all_cpus = CPU_MASK_ALL;

struct kthread_create_info {
	int (*threadfn)(void *data);
	void *data;
	struct completion started;
	struct task_struct *result;
	struct completion done;
	struct list_head list;
};

struct kthread_stop_info {
	struct task_struct *k;
	int err;
	struct completion done;
};

static DEFINE_SPINLOCK(kthread_create_lock);
static LIST_HEAD(kthread_create_list);
static struct kthread_stop_info kthread_stop_info;

// One stop at a time in the whole system.
static DEFINE_MUTEX(kthread_stop_lock);

extern "C" int kthread_should_stop(void) { return READ_ONCE(kthread_stop_info.k) == current; }
EXPORT_SYMBOL(kthread_should_stop);

static int kthread(void *_create)
{
	struct kthread_create_info *create = (struct kthread_create_info *)_create;
	int (*threadfn)(void *) = create->threadfn;
	void *data = create->data;

	// The request lives on its creator's stack: nothing of it is used
	// after started is signalled.
	__set_current_state(TASK_UNINTERRUPTIBLE);
	complete(&create->started);
	schedule();

	int ret = -EINTR;
	if (!kthread_should_stop())
		ret = threadfn(data);
	if (kthread_should_stop()) {
		kthread_stop_info.err = ret;
		complete(&kthread_stop_info.done);
	}
	return 0;
}

static void create_kthread(struct kthread_create_info *create)
{
	long pid = kernel_thread(kthread, create, CLONE_FS | CLONE_FILES | SIGCHLD);
	if (pid < 0) {
		create->result = err_or<task_struct>::error(pid);
	} else {
		wait_for_completion(&create->started);
		read_lock(&tasklist_lock);
		struct task_struct *p = find_task_by_vpid(pid);
		read_unlock(&tasklist_lock);
		create->result = p;
		// Whatever kthreadd's own settings were changed to. Through the
		// scheduler: the new thread may still be on its way to sleep.
		struct sched_param param = {.sched_priority = 0};
		(void)sched_setscheduler_nocheck(p, POLICY_NORMAL, &param);
		set_user_nice(p, KTHREAD_NICE_LEVEL);
		(void)set_cpus_allowed_ptr(p, &all_cpus);
	}
	complete(&create->done);
}

extern "C" struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
{
	struct kthread_create_info create;
	create.threadfn = threadfn;
	create.data = data;
	init_completion(&create.started);
	init_completion(&create.done);

	spin_lock(&kthread_create_lock);
	list_add_tail(&create.list, &kthread_create_list);
	spin_unlock(&kthread_create_lock);
	wake_up_process(kthreadd_task);
	wait_for_completion(&create.done);

	if (!IS_ERR(create.result)) {
		va_list args;
		va_start(args, namefmt);
		vsnprintf(create.result->comm, sizeof(create.result->comm), namefmt, args);
		va_end(args);
	}
	return create.result;
}
EXPORT_SYMBOL(kthread_create);

extern "C" void kthread_bind(struct task_struct *k, unsigned int cpu)
{
	if (k->state != TASK_UNINTERRUPTIBLE) {
		WARN_ON(1);
		return;
	}
	wait_task_inactive(k, 0);
	set_task_cpu(k, cpu);
	cpus_clear(k->cpus_allowed);
	cpu_set(cpu, k->cpus_allowed);
	k->rt.nr_cpus_allowed = 1;
	k->flags |= TASK_CPU_BOUND;
}
EXPORT_SYMBOL(kthread_bind);

extern "C" int kthread_stop(struct task_struct *k)
{
	mutex_lock(&kthread_stop_lock);
	get_task_struct(k);
	init_completion(&kthread_stop_info.done);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	WRITE_ONCE(kthread_stop_info.k, k);
	wake_up_process(k);
	wait_for_completion(&kthread_stop_info.done);
	kthread_stop_info.k = nullptr;
	int ret = kthread_stop_info.err;
	put_task_struct(k);
	mutex_unlock(&kthread_stop_lock);
	return ret;
}
EXPORT_SYMBOL(kthread_stop);

// All actions ignored and nothing left pending.
static void ignore_all_signals(struct task_struct *tsk)
{
	{
		spin_lock_guard<irq_mode::irq> g(tsk->sighand->siglock);
		for (auto &ka : tsk->sighand->action)
			ka.sa.sa_handler = SIG_IGN;
	}
	flush_signals(tsk); // takes the lock itself
}

// Under the task-list lock the thread becomes kthreadd's child, as if
// kthreadd had made it, with the boot task's limits and the root user.
static void reparent_to_kthreadd(void)
{
	struct task_struct *tsk = current;
	write_lock_irq(&tasklist_lock);
	if (tsk->ptrace)
		__ptrace_unlink(tsk);
	tsk->real_parent = tsk->parent = kthreadd_task;
	list_move_tail(&tsk->sibling, &kthreadd_task->children);
	tsk->exit_signal = SIGCHLD;
	if (task_nice(tsk) < 0)
		set_user_nice(tsk, 0);
	security_task_reparent_to_init(tsk);
	memcpy(tsk->signal->rlim, init_task.signal->rlim, sizeof(tsk->signal->rlim));
	atomic_inc(&root_user.count);
	write_unlock_irq(&tasklist_lock);
	switch_uid(&root_user);
}

extern "C" void daemonize(const char *name, ...)
{
	struct task_struct *tsk = current;
	va_list args;
	va_start(args, name);
	vsnprintf(tsk->comm, sizeof(tsk->comm), name, args);
	va_end(args);

	exit_mm(tsk);
	tsk->flags |= TASK_IS_KTHREAD;
	if (tsk->nsproxy != &init_nsproxy) {
		get_nsproxy(&init_nsproxy);
		switch_task_namespaces(tsk, &init_nsproxy);
	}
	write_lock_irq(&tasklist_lock);
	__set_special_pids(&init_struct_pid);
	tsk->signal->tty = nullptr; // no controlling terminal
	write_unlock_irq(&tasklist_lock);

	{
		spin_lock_guard<irq_mode::irq> g(tsk->sighand->siglock);
		sigfillset(&tsk->blocked);
	}
	flush_signals(tsk);

	exit_fs(tsk);
	atomic_inc(&init_fs.count);
	tsk->fs = &init_fs;
	exit_files(tsk);
	if (struct files_struct *files = init_task.files) {
		atomic_inc(&files->count);
		tsk->files = files;
	}
	reparent_to_kthreadd();
}
EXPORT_SYMBOL(daemonize);

extern "C" int allow_signal(int sig)
{
	if (sig < 1 || !valid_signal(sig))
		return -EINVAL;
	struct task_struct *tsk = current;
	spin_lock_guard<irq_mode::irq> g(tsk->sighand->siglock);
	sigdelset(&tsk->blocked, sig);
	// Without an address space the thread handles it in its own loop:
	// neither ignored nor taken to its default action.
	if (!tsk->mm)
		tsk->sighand->action[sig - 1].sa.sa_handler = SIG_KTHREAD;
	recalc_sigpending();
	return 0;
}
EXPORT_SYMBOL(allow_signal);

extern "C" int disallow_signal(int sig)
{
	if (sig < 1 || !valid_signal(sig))
		return -EINVAL;
	struct task_struct *tsk = current;
	spin_lock_guard<irq_mode::irq> g(tsk->sighand->siglock);
	tsk->sighand->action[sig - 1].sa.sa_handler = SIG_IGN;
	recalc_sigpending();
	return 0;
}
EXPORT_SYMBOL(disallow_signal);

extern "C" int kthreadd(void *unused)
{
	struct task_struct *tsk = current;
	strlcpy(tsk->comm, "kthreadd", sizeof(tsk->comm));
	// Every thread it makes inherits the flag; with every action ignored
	// they reap themselves when they end.
	tsk->flags |= TASK_IS_KTHREAD;
	ignore_all_signals(tsk);
	set_user_nice(tsk, KTHREAD_NICE_LEVEL);
	(void)set_cpus_allowed_ptr(tsk, &all_cpus);

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		spin_lock(&kthread_create_lock);
		while (!list_empty(&kthread_create_list)) {
			struct kthread_create_info *create =
				list_entry(kthread_create_list.next, struct kthread_create_info, list);
			list_del_init(&create->list);
			spin_unlock(&kthread_create_lock);
			create_kthread(create);
			spin_lock(&kthread_create_lock);
		}
		spin_unlock(&kthread_create_lock);
	}
	return 0;
}
