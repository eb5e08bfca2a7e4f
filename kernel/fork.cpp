// Making tasks: every task but the boot task is a copy of the one that
// asks for it. Kernel threads take the road that shares or skips every
// user-side resource; the user-side copies join as their owners arrive.
#include <quarn/sched.h>
#include <quarn/plist.h>
#include <quarn/pid_namespace.h>
#include <quarn/identity.h>
#include <quarn/user.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/ktime.h>
#include <quarn/mm.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/ratelimit.h>
#include <quarn/bug.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>
#include <asm/ptrace.h>

DEFINE_RWLOCK(tasklist_lock);
EXPORT_SYMBOL(tasklist_lock);
int nr_threads;
int max_threads;
unsigned long total_forks;

static struct kmem_cache *task_struct_cachep;

extern "C" int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
extern "C" void save_fpu_before_fork(struct task_struct *tsk);
extern "C" int copy_thread_state(int nr, unsigned long stack_size, unsigned long clone_flags, unsigned long sp,
				 struct task_struct *p, struct entry_regs *regs);
extern "C" void free_thread_stack(struct thread_info *ti);
// The priority-inheritance state starts empty: nothing held, nothing waited
// on, no futex owned.
extern "C" void init_task_pi(struct task_struct *p)
{
	__spin_lock_init(&p->pi_lock, "&p->pi_lock", nullptr);
	plist_head_init(&p->boosting_waiters);
	p->blocked_waiter = nullptr;
	p->robust_list = nullptr;
	p->compat_robust_list = 0;
	INIT_LIST_HEAD(&p->pi_state_list);
	p->pi_state_cache = nullptr;
}

extern "C" void arch_task_cache_init(void);

extern "C" void __init fork_init(unsigned long mempages)
{
	task_struct_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct), 16, SLAB_PANIC,
					       nullptr);
	if (!task_struct_cachep)
		panic("fork_init: cannot create the task_struct cache");
	arch_task_cache_init();
	max_threads = mempages / 16;
	if (max_threads < 20)
		max_threads = 20;
}

// The process caches; the signal, file-table and fs caches come with
// their records.
extern "C" void __init proc_caches_init(void)
{
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 0, SLAB_PANIC, nullptr);
	mm_cachep = kmem_cache_create("mm_struct", sizeof(struct mm_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				      nullptr);
}

extern "C" void free_task(struct task_struct *t)
{
	free_thread_stack(task_thread_info(t));
	kmem_cache_free(task_struct_cachep, t);
}
EXPORT_SYMBOL(free_task);

extern "C" void __put_task_struct(struct task_struct *t)
{
	WARN_ON(!t->exit_state);
	WARN_ON(atomic_read(&t->usage));
	WARN_ON(t == current);
	put_group_info(t->group_info);
	free_uid(t->user);
	free_task(t);
}
EXPORT_SYMBOL(__put_task_struct);

static struct task_struct *dup_task_struct(struct task_struct *orig)
{
	save_fpu_before_fork(orig);
	struct task_struct *tsk = (struct task_struct *)kmem_cache_alloc(task_struct_cachep, GFP_KERNEL);
	if (!tsk)
		return nullptr;
	struct thread_info *ti = (struct thread_info *)__get_free_pages(GFP_KERNEL, 1);
	if (!ti) {
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	if (arch_dup_task_struct(tsk, orig)) {
		free_pages((unsigned long)ti, 1);
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	*ti = *task_thread_info(orig);
	ti->task = tsk;
	tsk->stack = ti;
	atomic_set(&tsk->usage, 2);
	return tsk;
}

extern "C" struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
					    struct entry_regs *regs, unsigned long stack_size,
					    int *child_tidptr, int idle_pid, int trace)
{
	if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return err_or<task_struct>::error(-EINVAL);
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return err_or<task_struct>::error(-EINVAL);
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return err_or<task_struct>::error(-EINVAL);
	// A user address space to copy or share comes with the processes
	// and memory-mapping code; until then only kernel threads are made.
	if (current->mm)
		return err_or<task_struct>::error(-ENOSYS);

	int retval = -ENOMEM;
	struct pid *pid = &init_struct_pid;
	struct task_struct *p = dup_task_struct(current);
	if (!p)
		return err_or<task_struct>::error(retval);
	init_task_pi(p);

	// The child is charged to its parent's user until it changes uid.
	atomic_inc(&p->user->count);
	atomic_inc(&p->user->processes);
	// The group list is shared until either side sets its own.
	get_group_info(p->group_info);

	retval = -EAGAIN;
	if (nr_threads >= max_threads)
		goto bad_fork_cleanup_count;

	p->flags &= ~TASK_USED_SUPERPRIV;
	p->flags |= TASK_FORKED_NO_EXEC | TASK_STARTING;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	p->vfork_done = nullptr;
	__spin_lock_init(&p->alloc_lock, "&p->alloc_lock", nullptr);
	clear_ti_thread_flag(task_thread_info(p), TI_SIGPENDING);

	p->utime = p->stime = p->gtime = p->utimescaled = p->stimescaled = 0;
	p->prev_utime = p->prev_stime = 0;
	p->lock_depth = -1;
	p->start_time = ktime_get();

	sched_fork(p, clone_flags);

	p->mm = p->active_mm = nullptr;
	p->nvcsw = p->nivcsw = 0;
	p->nr_voluntary_switches = p->nr_involuntary_switches = 0;

	retval = copy_thread_state(0, stack_size, clone_flags, stack_start, p, regs);
	if (retval)
		goto bad_fork_cleanup_count;

	if (!idle_pid) {
		retval = -ENOMEM;
		pid = alloc_pid(&init_pid_ns);
		if (!pid)
			goto bad_fork_cleanup_count;
	} else {
		// An idle task keeps number 0 and sits on no record's lists.
		for (auto &link : p->pids) {
			INIT_HLIST_NODE(&link.node);
			link.pid = &init_struct_pid;
		}
	}
	p->pid = pid_nr(pid);
	p->tgid = (clone_flags & CLONE_THREAD) ? current->tgid : p->pid;
	p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : nullptr;
	p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : nullptr;
	clear_ti_thread_flag(task_thread_info(p), TI_SYSCALL_TRACE);
	clear_ti_thread_flag(task_thread_info(p), TI_SYSCALL_EMU);
	p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : (int)(clone_flags & CSIGNAL);
	p->exit_state = 0;
	p->group_leader = p;

	write_lock_irq(&tasklist_lock);
	p->cpus_allowed = current->cpus_allowed;
	p->rt.nr_cpus_allowed = current->rt.nr_cpus_allowed;
	if (unlikely(!cpu_isset(task_cpu(p), p->cpus_allowed) || !cpu_online(task_cpu(p))))
		set_task_cpu(p, smp_processor_id());
	if (clone_flags & (CLONE_PARENT | CLONE_THREAD))
		p->real_parent = current->real_parent;
	else
		p->real_parent = current;
	// A fork never completes across a signal that came meanwhile: the
	// call is restarted once the signal is handled.
	if (signal_pending(current)) {
		write_unlock_irq(&tasklist_lock);
		retval = -ERESTARTNOINTR;
		goto bad_fork_free_pid;
	}
	if (p->pid) {
		p->parent = p->real_parent;
		list_add_tail(&p->sibling, &p->real_parent->children);
		if (p->group_leader == p) {
			attach_pid(p, PIDTYPE_PGID, task_pgrp(current));
			attach_pid(p, PIDTYPE_SID, task_session(current));
			list_add_tail(&p->tasks, &init_task.tasks);
		}
		attach_pid(p, PIDTYPE_PID, pid);
		nr_threads++;
	}
	total_forks++;
	write_unlock_irq(&tasklist_lock);
	return p;

bad_fork_free_pid:
	if (pid != &init_struct_pid)
		free_pid(pid);
bad_fork_cleanup_count:
	put_group_info(p->group_info);
	atomic_dec(&p->user->processes);
	free_uid(p->user);
	free_task(p);
	return err_or<task_struct>::error(retval);
}

extern "C" long do_fork(unsigned long clone_flags, unsigned long stack_start, struct entry_regs *regs,
			unsigned long stack_size, int *parent_tidptr, int *child_tidptr)
{
	static int deprecated_reports = 100;
	if (unlikely(clone_flags & CLONE_STOPPED) && deprecated_reports > 0 && printk_ratelimit()) {
		deprecated_reports--;
		printk(KERN_INFO "fork(): process `%s' used deprecated clone flags 0x%lx\n", current->comm,
		       clone_flags & CLONE_STOPPED);
	}
	struct task_struct *p = copy_process(clone_flags, stack_start, regs, stack_size, child_tidptr, 0, 0);
	if (IS_ERR(p))
		return PTR_ERR(p);
	long nr = p->pid;
	if (clone_flags & CLONE_PARENT_SETTID) {
		int id = nr;
		(void)copy_to(user_out<int>(parent_tidptr), &id); // a fault is ignored
	}
	struct completion vfork;
	if (clone_flags & CLONE_VFORK) {
		init_completion(&vfork);
		p->vfork_done = &vfork;
	}
	p->flags &= ~TASK_STARTING;
	if (unlikely(clone_flags & CLONE_STOPPED))
		p->state = TASK_STOPPED | TASK_WAKEKILL;
	else
		wake_up_new_task(p, clone_flags);
	if (clone_flags & CLONE_VFORK)
		wait_for_completion(&vfork);
	return nr;
}
