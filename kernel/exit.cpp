// The end of a task. Kernel threads are the only tasks that exit so far:
// nobody waits for them, so a thread is released as it exits, as a child
// of a parent that ignores SIGCHLD is.
#include <quarn/sched.h>
#include <quarn/completion.h>
#include <quarn/export.h>
#include <quarn/hardirq.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/futex.h>
#include <quarn/slab.h>
#include <quarn/user.h>
#include <quarn/fs_struct.h>
#include <quarn/fdtable.h>
#include <quarn/nsproxy.h>
#include <asm/irqflags.h>

extern "C" void thread_exit_cleanup(void);

// Orphans go to the boot task until there is a child reaper.
static void release_task(struct task_struct *p)
{
	atomic_dec(&p->user->processes);
	write_lock_irq(&tasklist_lock);
	detach_pid(p, PIDTYPE_PID);
	if (p->group_leader == p) {
		detach_pid(p, PIDTYPE_PGID);
		detach_pid(p, PIDTYPE_SID);
		list_del_init(&p->tasks);
	}
	list_del_init(&p->sibling);
	while (!list_empty(&p->children)) {
		struct task_struct *c = list_first_entry(&p->children, struct task_struct, sibling);
		c->real_parent = c->parent = &init_task;
		list_move_tail(&c->sibling, &init_task.children);
	}
	nr_threads--;
	write_unlock_irq(&tasklist_lock);
}

extern "C" struct files_struct *get_files_struct(struct task_struct *task)
{
	spin_guard g(task->alloc_lock);
	struct files_struct *files = task->files;
	if (files)
		atomic_inc(&files->count);
	return files;
}

extern "C" void exit_files(struct task_struct *tsk)
{
	struct files_struct *files;
	{
		spin_guard g(tsk->alloc_lock);
		files = tsk->files;
		tsk->files = nullptr;
	}
	if (files)
		put_files_struct(files);
}

extern "C" void reset_files_struct(struct files_struct *files)
{
	struct task_struct *tsk = current;
	struct files_struct *old;
	{
		spin_guard g(tsk->alloc_lock);
		old = tsk->files;
		tsk->files = files;
	}
	if (old)
		put_files_struct(old);
}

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
		for (;;) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule();
		}
	}
	tsk->flags |= TASK_EXITING;
	if (unlikely(preempt_count()))
		printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid,
		       (int)preempt_count());
	tsk->exit_code = code;
	if (tsk->robust_list)
		exit_robust_list(tsk);
	if (tsk->compat_robust_list)
		compat_exit_robust_list(tsk);
	exit_files(tsk);
	exit_fs(tsk);
	thread_exit_cleanup();
	exit_task_namespaces(tsk);
	if (!list_empty(&tsk->pi_state_list))
		exit_pi_state_list(tsk);
	kfree(tsk->pi_state_cache);
	tsk->pi_state_cache = nullptr;
	release_task(tsk);
	tsk->flags |= TASK_EXIT_FUTEX_DONE;
	tsk->exit_state = EXIT_DEAD;
	// The last reference goes when the next task has switched in.
	put_task_struct(tsk);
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
