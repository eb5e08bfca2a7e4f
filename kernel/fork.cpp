// Making tasks: every task but the boot task is a copy of the one that
// asks for it, sharing or copying each of its records as the clone flags
// say; and unshare, which gives the caller private copies afterwards.
#include <quarn/utrace.h>
#include <quarn/sched.h>
#include <quarn/ptrace.h>
#include <quarn/profile.h>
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
#include <quarn/mm_types.h>
#include <quarn/hrtimer.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/ratelimit.h>
#include <quarn/bug.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>
#include <quarn/fs_struct.h>
#include <quarn/file.h>
#include <quarn/nsproxy.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/resource.h>
#include <quarn/security.h>
#include <quarn/capability.h>
#include <quarn/time.h>
#include <quarn/rculist.h>
#include <quarn/signal.h>
#include <quarn/cn_proc.h>
#include <quarn/iocontext.h>
#include <quarn/key.h>
#include <quarn/module.h>
#include <quarn/personality.h>
#include <quarn/sem.h>
#include <asm/ptrace.h>

DEFINE_IRQ_RWLOCK(tasklist_lock);
EXPORT_SYMBOL(tasklist_lock);
int nr_threads;
int max_threads;
unsigned long total_forks;
// Thread-group leaders made on a processor minus those released there.
DEFINE_PER_CPU(unsigned long, process_counts);

extern "C" int nr_processes(void)
{
	long total = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			total += per_cpu(process_counts, cpu);
	return (int)total;
}

extern "C" enum hrtimer_restart it_real_fn(struct hrtimer *timer);

static struct kmem_cache *task_struct_cachep;
struct kmem_cache *sighand_cachep;
static struct kmem_cache *signal_cachep;

extern "C" int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
extern "C" void save_fpu_before_fork(struct task_struct *tsk);
extern "C" int copy_thread_state(int nr, unsigned long stack_size, unsigned long clone_flags, unsigned long sp,
				 struct task_struct *p, struct entry_regs *regs);
extern "C" void free_thread_stack(struct thread_info *ti);
// The priority-inheritance state starts empty: nothing held, nothing waited
// on, no futex owned.
extern "C" void init_task_pi(struct task_struct *p)
{
	irq_spin_lock_init(&p->pi_lock);
	plist_head_init(&p->pi_waiters);
	p->pi_blocked_on = nullptr;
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
	// Two-page stacks filling an eighth of memory, but never fewer than 20.
	max_threads = mempages / 16;
	if (max_threads < 20)
		max_threads = 20;
	init_signals.rlim[RLIMIT_NPROC].rlim_cur = init_signals.rlim[RLIMIT_NPROC].rlim_max = max_threads / 2;
	init_signals.rlim[RLIMIT_SIGPENDING].rlim_cur = init_signals.rlim[RLIMIT_SIGPENDING].rlim_max = max_threads / 2;
}

// Once per object, not per allocation: a freed table stays type-stable
// for a grace period, and a reader may still take its lock.
static void sighand_ctor(void *data)
{
	auto *sighand = (struct sighand_struct *)data;
	irq_spin_lock_init(&sighand->siglock);
	init_waitqueue_head(&sighand->signalfd_wqh);
}

extern "C" void __init proc_caches_init(void)
{
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_DESTROY_BY_RCU, sighand_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0,
					  SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 0,
					 SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	fs_cache_init();
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 0, SLAB_PANIC, nullptr);
	mm_cachep = kmem_cache_create("mm_struct", sizeof(struct mm_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				      nullptr);
}

extern "C" void __cleanup_sighand(struct sighand_struct *sighand)
{
	if (atomic_dec_and_test(&sighand->count))
		kmem_cache_free(sighand_cachep, sighand);
}

extern "C" void __cleanup_signal(struct signal_struct *sig)
{
	exit_thread_group_keys(sig);
	kmem_cache_free(signal_cachep, sig);
}


extern "C" void free_task(struct task_struct *t)
{
	prop_local_destroy_single(&t->dirties);
	free_thread_stack(task_thread_info(t));
	kmem_cache_free(task_struct_cachep, t);
}
EXPORT_SYMBOL(free_task);

extern "C" void __put_task_struct(struct task_struct *t)
{
	WARN_ON(!t->exit_state);
	WARN_ON(atomic_read(&t->usage));
	WARN_ON(t == current);
	security_task_free(t);
	put_group_info(t->group_info);
	free_uid(t->user);
	// A profiler that follows tasks may keep the descriptor for itself.
	if (!profile_handoff_task(t))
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
	if (prop_local_init_single(&tsk->dirties)) {
		free_pages((unsigned long)ti, 1);
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	atomic_set(&tsk->usage, 2);
	atomic_set(&tsk->fs_excl, 0);
	tsk->btrace_seq = 0;
	return tsk;
}

// CLONE_FS shares the context; otherwise the child gets its own copy.
static int copy_fs(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_FS) {
		atomic_inc(&current->fs->count);
		tsk->fs = current->fs;
		return 0;
	}
	tsk->fs = copy_fs_struct(current->fs);
	return tsk->fs ? 0 : -ENOMEM;
}

// A parent without an open-file table gives none; CLONE_FILES shares it.
static int copy_files(unsigned long clone_flags, struct task_struct *tsk)
{
	struct files_struct *oldf = current->files;
	if (!oldf)
		return 0;
	if (clone_flags & CLONE_FILES) {
		atomic_inc(&oldf->count);
		tsk->files = oldf;
		return 0;
	}
	int error = 0;
	struct files_struct *newf = files_struct_dup(oldf, &error);
	if (!newf)
		return error;
	tsk->files = newf;
	return 0;
}

// CLONE_SIGHAND or CLONE_THREAD shares the actions; otherwise the child
// gets a copy of all of them.
static int copy_sighand(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & (CLONE_SIGHAND | CLONE_THREAD)) {
		atomic_inc(&current->sighand->count);
		return 0;
	}
	auto *sig = (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	rcu_assign_pointer(tsk->sighand, sig);
	if (!sig)
		return -ENOMEM;
	atomic_set(&sig->count, 1);
	memcpy(sig->action, current->sighand->action, sizeof(sig->action));
	return 0;
}

// A thread joins its group's record under the locks later; a new process
// gets a fresh one with the parent's limits.
static int copy_signal(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_THREAD)
		return 0;
	auto *sig = (struct signal_struct *)kmem_cache_alloc(signal_cachep, GFP_KERNEL);
	tsk->signal = sig;
	if (!sig)
		return -ENOMEM;
	memset(sig, 0, sizeof(*sig));
	atomic_set(&sig->count, 1);
	atomic_set(&sig->live, 1);
	init_waitqueue_head(&sig->wait_chldexit);
	sig->curr_target = tsk;
	init_sigpending(&sig->shared_pending);
	INIT_LIST_HEAD(&sig->posix_timers);
	hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = it_real_fn;
	for (auto &timers : sig->cpu_timers)
		INIT_LIST_HEAD(&timers);
	{
		spin_guard g(current->group_leader->alloc_lock);
		memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
	}
	if (int err = copy_thread_group_keys(tsk); err) {
		kmem_cache_free(signal_cachep, sig);
		return err;
	}
	// A finite CPU limit arms the profiling check from the first tick.
	if (sig->rlim[RLIMIT_CPU].rlim_cur != RLIM_INFINITY)
		tsk->it_prof_expires = sig->rlim[RLIMIT_CPU].rlim_cur * HZ;
	return 0;
}

// A kernel thread has no address space; CLONE_VM shares the parent's,
// otherwise the child gets a copy.
static int copy_mm(unsigned long clone_flags, struct task_struct *tsk)
{
	tsk->min_flt = tsk->maj_flt = 0;
	tsk->nvcsw = tsk->nivcsw = 0;
	tsk->mm = tsk->active_mm = nullptr;
	struct mm_struct *oldmm = current->mm;
	if (!oldmm)
		return 0;
	struct mm_struct *mm = oldmm;
	if (clone_flags & CLONE_VM)
		atomic_inc(&oldmm->mm_users);
	else if (!(mm = dup_mm(tsk)))
		return -ENOMEM;
	tsk->mm = tsk->active_mm = mm;
	return 0;
}

// CLONE_IO shares the parent's context while it lives; otherwise only a
// set priority is carried over, in a context of the child's own.
static int copy_io(unsigned long clone_flags, struct task_struct *tsk)
{
	struct io_context *ioc = current->io_context;
	if (!ioc)
		return 0;
	if (clone_flags & CLONE_IO) {
		if (!atomic_inc_not_zero(&ioc->refcount))
			return -ENOMEM;
		atomic_inc(&ioc->nr_tasks);
		tsk->io_context = ioc;
	} else if (ioprio_valid(ioc->ioprio)) {
		if (!(tsk->io_context = io_context_alloc(GFP_KERNEL, -1)))
			return -ENOMEM;
		tsk->io_context->ioprio = ioc->ioprio;
	}
	return 0;
}

static void cleanup_io(struct task_struct *tsk)
{
	if (struct io_context *ioc = tsk->io_context) {
		tsk->io_context = nullptr;
		atomic_dec(&ioc->nr_tasks);
		put_io_context(ioc);
	}
}

// The per-user process limit binds everyone but the administrators and
// the root user itself.
static bool over_process_limit(struct task_struct *p)
{
	if ((u64)atomic_read(&p->user->processes) < current->signal->rlim[RLIMIT_NPROC].rlim_cur)
		return false;
	if (p->user == &root_user)
		return false;
	return !capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_RESOURCE);
}

// The combinations of clone flags that make sense, and the security
// module's leave. 0 or the error.
static int check_clone_flags(unsigned long clone_flags)
{
	if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return -EINVAL;
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return -EINVAL;
	return security_task_create(clone_flags);
}

// Resets what the child must not inherit of the copied task record:
// flags, lists, pending signals, times and the per-task pointers.
static void reset_child_task(struct task_struct *p)
{
	p->did_exec = 0;
	p->syspage_slot = 0; // a time slot is the claimer's alone
	p->flags &= ~TASK_USED_SUPERPRIV;
	p->flags |= TASK_FORKED_NO_EXEC | TASK_STARTING;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	p->vfork_done = nullptr;
	__spin_lock_init(&p->alloc_lock, "&p->alloc_lock", nullptr);
	clear_ti_thread_flag(task_thread_info(p), TI_SIGPENDING);
	init_sigpending(&p->pending);

	p->utime = p->stime = p->gtime = p->utimescaled = p->stimescaled = 0;
	p->prev_utime = p->prev_stime = 0;
	p->it_prof_expires = p->it_virt_expires = p->it_sched_expires = 0;
	for (auto &timers : p->cpu_timers)
		INIT_LIST_HEAD(&timers);
	p->lock_depth = -1;
	p->start_time = ktime_get();
	struct timespec ts = {};
	timespec_add_ns(&ts, p->start_time);
	monotonic_to_bootbased(&ts);
	p->real_start_time = timespec_to_ns(&ts);
	p->security = nullptr;
	p->io_context = nullptr;
	p->bio_list = nullptr;
	p->bio_tail = nullptr;
	p->splice_pipe = nullptr;
	p->journal_info = nullptr;
	p->scm_work_list = nullptr;
	p->reclaim_state = nullptr;
	p->backing_dev_info = nullptr;
}

// Undoes the first done steps of copy_task_resources, last first.
static void undo_task_resources(unsigned long clone_flags, struct task_struct *p, int done)
{
	switch (done) {
	case 10:
		cleanup_io(p);
		[[fallthrough]];
	case 9:
		exit_task_namespaces(p);
		[[fallthrough]];
	case 8:
		exit_keys(p);
		[[fallthrough]];
	case 7:
		if (p->mm)
			mmput(p->mm);
		[[fallthrough]];
	case 6:
		if (!(clone_flags & CLONE_THREAD))
			__cleanup_signal(p->signal);
		[[fallthrough]];
	case 5:
		__cleanup_sighand(p->sighand);
		[[fallthrough]];
	case 4:
		exit_fs(p);
		[[fallthrough]];
	case 3:
		exit_files(p);
		[[fallthrough]];
	case 2:
		exit_sem(p);
		[[fallthrough]];
	case 1:
		security_task_free(p);
		break;
	}
}

// Gives the child its security record, semaphore undo list, files, fs
// context, signal handlers and state, memory, keys, namespaces, I/O
// context and register state, each shared or copied as clone_flags say.
// 0, or the error with every step taken undone.
static int copy_task_resources(unsigned long clone_flags, struct task_struct *p, unsigned long stack_start,
			       struct entry_regs *regs, unsigned long stack_size)
{
	int done = 0, err;
	if ((err = security_task_alloc(p)))
		goto undo;
	done = 1;
	if ((err = copy_semundo(clone_flags, p)))
		goto undo;
	done = 2;
	p->fs = nullptr;
	p->files = nullptr;
	if ((err = copy_files(clone_flags, p)))
		goto undo;
	done = 3;
	if ((err = copy_fs(clone_flags, p)))
		goto undo;
	done = 4;
	if ((err = copy_sighand(clone_flags, p)))
		goto undo;
	done = 5;
	if ((err = copy_signal(clone_flags, p)))
		goto undo;
	done = 6;
	p->nr_voluntary_switches = p->nr_involuntary_switches = 0;
	if ((err = copy_mm(clone_flags, p)))
		goto undo;
	done = 7;
	if ((err = copy_keys(clone_flags, p)))
		goto undo;
	done = 8;
	if ((err = copy_namespaces(clone_flags, p)))
		goto undo;
	done = 9;
	if ((err = copy_io(clone_flags, p)))
		goto undo;
	done = 10;
	if ((err = copy_thread_state(0, stack_size, clone_flags, stack_start, p, regs)))
		goto undo;
	return 0;
undo:
	undo_task_resources(clone_flags, p, done);
	return err;
}

// The child's ids, thread ids, exit signal and group from pid and the
// flags; trace flags and an inherited alternate stack cleared.
static void set_child_ids(struct task_struct *p, struct task_struct *me, unsigned long clone_flags,
			  struct pid *pid, user_out<int> child_tidptr)
{
	p->pid = pid_nr(pid);
	p->tgid = (clone_flags & CLONE_THREAD) ? me->tgid : p->pid;
	// Kept for the child's first run and its exit, which write it with their own copies.
	int *tid = child_tidptr.raw();
	p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? tid : nullptr;
	p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? tid : nullptr;
	// A thread never starts on its parent's alternate stack; a vfork
	// child borrows the parent's stack anyway.
	if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM)
		p->sas_ss_sp = p->sas_ss_size = 0;
	clear_ti_thread_flag(task_thread_info(p), TI_SYSCALL_TRACE);
	clear_ti_thread_flag(task_thread_info(p), TI_SYSCALL_EMU);
	p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : (int)(clone_flags & CSIGNAL);
	p->pdeath_signal = 0;
	p->exit_state = 0;
	p->group_leader = p;
	INIT_LIST_HEAD(&p->thread_group);
}

// Makes the child visible, under the task-list lock: its processors, its
// parent, its thread group, its tracer and its ids on the pid lists.
// 0, or -ERESTARTNOINTR with nothing changed when a signal came meanwhile.
static int attach_child(struct task_struct *p, struct task_struct *me, unsigned long clone_flags,
			struct pid *pid, int trace)
{
	write_lock_irq(&tasklist_lock);
	p->cpus_allowed = me->cpus_allowed;
	p->rt.nr_cpus_allowed = me->rt.nr_cpus_allowed;
	if (unlikely(!cpu_isset(task_cpu(p), p->cpus_allowed) || !cpu_online(task_cpu(p))))
		set_task_cpu(p, smp_processor_id());
	if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
		p->real_parent = me->real_parent;
		p->parent_exec_id = me->parent_exec_id;
	} else {
		p->real_parent = me;
		p->parent_exec_id = me->self_exec_id;
	}
	// A fork never completes across a signal that came meanwhile: the
	// call is restarted once the signal is handled.
	if (signal_pending(me)) {
		write_unlock_irq(&tasklist_lock);
		return -ERESTARTNOINTR;
	}
	if (clone_flags & CLONE_THREAD) {
		atomic_inc(&me->signal->count);
		atomic_inc(&me->signal->live);
		p->group_leader = me->group_leader;
		list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
		// A process-wide CPU-time expiry has its share on every thread:
		// the new one looks at the process on its first tick.
		struct signal_struct *sig = me->signal;
		if (sig->it_virt_expires || sig->it_prof_expires || sig->rlim[RLIMIT_CPU].rlim_cur != RLIM_INFINITY ||
		    !list_empty(&sig->cpu_timers[0]) || !list_empty(&sig->cpu_timers[1]) ||
		    !list_empty(&sig->cpu_timers[2]))
			p->it_prof_expires = 1;
	}
	INIT_LIST_HEAD(&p->ptraced);
	INIT_LIST_HEAD(&p->ptrace_entry);
	p->ptrace = 0;
	p->utrace = nullptr;
	p->utrace_flags = 0;
	if (p->pid) {
		p->parent = p->real_parent;
		list_add_tail(&p->sibling, &p->real_parent->children);
		// A traced caller's child is traced by the same tracer when asked.
		if ((clone_flags & CLONE_PTRACE) || trace) {
			p->ptrace = me->ptrace;
			if (p->ptrace)
				__ptrace_link(p, me->parent);
		}
		if (p->group_leader == p) {
			p->signal->leader_pid = pid;
			p->signal->tty = me->signal->tty;
			p->signal->pgrp = me->signal->pgrp;
			p->signal->session = me->signal->session;
			attach_pid(p, PIDTYPE_PGID, task_pgrp(me));
			attach_pid(p, PIDTYPE_SID, task_session(me));
			list_add_tail_rcu(&p->tasks, &init_task.tasks);
			__get_cpu_var(process_counts)++;
		}
		attach_pid(p, PIDTYPE_PID, pid);
		nr_threads++;
	}
	total_forks++;
	write_unlock_irq(&tasklist_lock);
	return 0;
}

// A copy of the calling task as clone_flags ask, not yet woken: its own
// or shared resources, a new pid (none for an idle task, idle_pid), listed
// as a child or thread. Returns it or an error pointer, nothing left over.
extern "C" struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
					    struct entry_regs *regs, unsigned long stack_size,
					    user_out<int> child_tidptr, int idle_pid, int trace)
{
	if (int err = check_clone_flags(clone_flags); err)
		return err_or<task_struct>::error(err);

	struct task_struct *const me = current; // read once, not at every use
	int retval = -ENOMEM;
	struct pid *pid = &init_struct_pid;
	struct exec_domain *domain;
	struct task_struct *p = dup_task_struct(me);
	if (!p)
		return err_or<task_struct>::error(retval);
	init_task_pi(p);
	domain = (struct exec_domain *)task_thread_info(p)->exec_domain;

	retval = -EAGAIN;
	if (over_process_limit(p))
		goto bad_fork_free;
	// The child is charged to its parent's user until it changes uid.
	atomic_inc(&p->user->count);
	atomic_inc(&p->user->processes);
	// The group list is shared until either side sets its own.
	get_group_info(p->group_info);

	if (nr_threads >= max_threads)
		goto bad_fork_cleanup_count;
	// A domain whose module is going away cannot take a new task.
	if (domain && domain->module && !try_module_get(domain->module))
		goto bad_fork_cleanup_count;
	reset_child_task(p);
	sched_fork(p, clone_flags);
	if ((retval = copy_task_resources(clone_flags, p, stack_start, regs, stack_size)))
		goto bad_fork_cleanup_domain;

	if (!idle_pid) {
		retval = -ENOMEM;
		pid = alloc_pid(&init_pid_ns);
		if (!pid)
			goto bad_fork_cleanup_resources;
	} else {
		// An idle task keeps number 0 and sits on no record's lists.
		for (auto &link : p->pids) {
			INIT_HLIST_NODE(&link.node);
			link.pid = &init_struct_pid;
		}
	}
	set_child_ids(p, me, clone_flags, pid, child_tidptr);
	if ((retval = attach_child(p, me, clone_flags, pid, trace)))
		goto bad_fork_free_pid;
	proc_fork_connector(p);
	return p;

bad_fork_free_pid:
	if (pid != &init_struct_pid)
		free_pid(pid);
bad_fork_cleanup_resources:
	undo_task_resources(clone_flags, p, 10);
bad_fork_cleanup_domain:
	if (domain && domain->module)
		module_put(domain->module);
bad_fork_cleanup_count:
	put_group_info(p->group_info);
	atomic_dec(&p->user->processes);
	free_uid(p->user);
bad_fork_free:
	free_task(p);
	return err_or<task_struct>::error(retval);
}

// A processor's idle task: the boot task's pid record, no number, in no
// list; it starts from a zeroed kernel frame.
extern "C" struct task_struct *fork_idle(int cpu)
{
	struct entry_regs regs = {};
	struct task_struct *task = copy_process(CLONE_VM, 0, &regs, 0, user_out<int>(nullptr), 1, 0);
	if (!IS_ERR(task))
		init_idle(task, cpu);
	return task;
}

extern "C" long do_fork(unsigned long clone_flags, unsigned long stack_start, struct entry_regs *regs,
			unsigned long stack_size, user_out<int> parent_tidptr, user_out<int> child_tidptr)
{
	static int deprecated_reports = 100;
	if (unlikely(clone_flags & CLONE_STOPPED) && deprecated_reports > 0 && printk_ratelimit()) {
		deprecated_reports--;
		printk(KERN_INFO "fork(): process `%s' used deprecated clone flags 0x%lx\n", current->comm,
		       clone_flags & CLONE_STOPPED);
	}
	// The tracer's choice of event; kernel callers are never traced.
	int trace = 0;
	if (user_mode(regs) && !(clone_flags & CLONE_UNTRACED)) {
		if (clone_flags & CLONE_VFORK)
			trace = PTRACE_EVENT_VFORK;
		else if ((clone_flags & CSIGNAL) != SIGCHLD)
			trace = PTRACE_EVENT_CLONE;
		else
			trace = PTRACE_EVENT_FORK;
		if (!ptrace_event_wanted(trace))
			trace = 0;
	}
	struct task_struct *p = copy_process(clone_flags, stack_start, regs, stack_size, child_tidptr, 0, trace);
	if (IS_ERR(p))
		return PTR_ERR(p);
	long nr = p->pid;
	if (clone_flags & CLONE_PARENT_SETTID) {
		int id = nr;
		(void)copy_to(parent_tidptr, &id); // a fault is ignored
	}
	struct completion vfork;
	if (clone_flags & CLONE_VFORK) {
		init_completion(&vfork);
		p->vfork_done = &vfork;
	}
	p->flags &= ~TASK_STARTING;
	// A traced child stops before it runs any user code.
	if (p->ptrace & PT_PTRACED) {
		sigaddset(&p->pending.signal, SIGSTOP);
		set_ti_thread_flag(task_thread_info(p), TI_SIGPENDING);
	}
	if (unlikely(clone_flags & CLONE_STOPPED)) {
		// Stopped as by SIGSTOP, so that SIGCONT is what starts it.
		sigaddset(&p->pending.signal, SIGSTOP);
		set_ti_thread_flag(task_thread_info(p), TI_SIGPENDING);
		p->state = TASK_STOPPED | TASK_WAKEKILL;
	}
	else
		wake_up_new_task(p, clone_flags);
	if (current->utrace_flags & UTRACE_EVENT(CLONE))
		utrace_report_clone(clone_flags, p);
	if (trace)
		ptrace_event(trace, (unsigned long)nr);
	if (clone_flags & CLONE_VFORK) {
		wait_for_completion(&vfork);
		ptrace_event(PTRACE_EVENT_VFORK_DONE, (unsigned long)nr);
		if (current->utrace)
			utrace_finish_vfork(p);
	}
	return nr;
}

extern "C" long sys_set_tid_address(user_out<int> tidptr)
{
	// Kept for the exit path, which clears and wakes it with its own copy.
	current->clear_child_tid = tidptr.raw();
	return pid_vnr(task_pid(current));
}

extern "C" int unshare_files(struct files_struct **displaced)
{
	struct task_struct *task = current;
	*displaced = nullptr;
	if (!task->files || atomic_read(&task->files->count) == 1)
		return 0;
	int error = 0;
	struct files_struct *copy = files_struct_dup(task->files, &error);
	if (!copy)
		return error;
	spin_guard g(task->alloc_lock);
	*displaced = task->files;
	task->files = copy;
	return 0;
}

// What each flag implies: a thread shares the address space, which shares
// the actions, which a group of several threads shares; a new mount
// namespace needs its own file-system context.
static unsigned long widen_unshare_flags(unsigned long flags)
{
	if (flags & CLONE_THREAD)
		flags |= CLONE_VM;
	if (flags & CLONE_VM)
		flags |= CLONE_SIGHAND;
	if ((flags & CLONE_SIGHAND) && atomic_read(&current->signal->count) > 1)
		flags |= CLONE_THREAD;
	if (flags & CLONE_NEWNS)
		flags |= CLONE_FS;
	return flags;
}

#define UNSHARE_FLAGS                                                                                    \
	(CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM | CLONE_FILES | CLONE_SYSVSEM | \
	 CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWNET)

// Everything is made before anything is installed; what was displaced or
// not installed is released on the way out either way.
extern "C" long sys_unshare(unsigned long unshare_flags)
{
	unsigned long flags = widen_unshare_flags(unshare_flags);
	if ((flags & ~UNSHARE_FLAGS) || (flags & CLONE_THREAD))
		return -EINVAL;
	struct task_struct *tsk = current;
	struct fs_struct *new_fs = nullptr;
	struct files_struct *new_fd = nullptr;
	struct nsproxy *new_nsproxy = nullptr;
	int err = 0;
	if ((flags & CLONE_FS) && atomic_read(&tsk->fs->count) > 1 && !(new_fs = copy_fs_struct(tsk->fs)))
		return -ENOMEM;
	if ((flags & CLONE_SIGHAND) && atomic_read(&tsk->sighand->count) > 1) {
		err = -EINVAL;
		goto out;
	}
	if ((flags & CLONE_VM) && tsk->mm && atomic_read(&tsk->mm->mm_users) > 1) {
		err = -EINVAL;
		goto out;
	}
	if ((flags & CLONE_FILES) && tsk->files && atomic_read(&tsk->files->count) > 1 &&
	    !(new_fd = files_struct_dup(tsk->files, &err)))
		goto out;
	if ((err = unshare_nsproxy_namespaces(flags, &new_nsproxy, new_fs))) {
		new_nsproxy = nullptr; // an error pointer: nothing to release
		goto out;
	}
	// Undo records name sets of the old namespace: applied before it is left.
	if (flags & (CLONE_SYSVSEM | CLONE_NEWIPC))
		exit_sem(tsk);
	if (new_nsproxy) {
		switch_task_namespaces(tsk, new_nsproxy);
		new_nsproxy = nullptr;
	}
	if (new_fs || new_fd) {
		spin_guard g(tsk->alloc_lock);
		if (new_fs) {
			struct fs_struct *old = tsk->fs;
			tsk->fs = new_fs;
			new_fs = old;
		}
		if (new_fd) {
			struct files_struct *old = tsk->files;
			tsk->files = new_fd;
			new_fd = old;
		}
	}
out:
	if (new_nsproxy)
		put_nsproxy(new_nsproxy);
	if (new_fd)
		put_files_struct(new_fd);
	if (new_fs)
		put_fs_struct(new_fs);
	return err;
}
