// I/O priorities of processes, groups and users: the two system calls
// and their permission rules.
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/iocontext.h>
#include <quarn/pid.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/spinlock.h>
#include <quarn/syscalls.h>
#include <quarn/user.h>

// The system calls choose threads by process, group or user and apply set_task_ioprio or
// get_task_ioprio to them with tasklist_lock held for reading. Those two work on a single thread's
// io_context under its alloc_lock. Setting validates the value once, then checks permission for
// each thread; a failure stops all or part of the walk, and threads already changed keep the new
// value. Reading a group or user skips threads that return an error and merges the others with
// ioprio_better. The result stays -ESRCH when no thread was found.
extern "C" int set_task_ioprio(struct task_struct *task, int ioprio)
{
	if (task->uid != current->euid && task->uid != current->uid && !capable(CAP_SYS_NICE))
		return -EPERM;
	if (int err = security_task_setioprio(task, ioprio); err)
		return err;
	spin_guard g(task->alloc_lock);
	struct io_context *ioc = task->io_context;
	if (!ioc) {
		// The allocation must not sleep: alloc_lock is a spinlock, and the system calls also come
		// here with interrupts off.
		ioc = io_context_alloc(GFP_ATOMIC, -1);
		if (!ioc)
			return -ENOMEM;
		task->io_context = ioc;
	}
	ioc->ioprio = ioprio;
	ioc->ioprio_changed = 1;
	return 0;
}

extern "C" int get_task_ioprio(struct task_struct *p)
{
	if (int err = security_task_getioprio(p); err)
		return err;
	spin_guard g(p->alloc_lock);
	// A thread without an io_context reports the default, and none is allocated just for reading.
	return p->io_context ? p->io_context->ioprio : IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, IOPRIO_NORM);
}

static int ioprio_check(int ioprio)
{
	const int data = IOPRIO_PRIO_DATA(ioprio);
	switch (IOPRIO_PRIO_CLASS(ioprio)) {
	case IOPRIO_CLASS_RT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// Real-time needs the capability and then passes the same level check as best effort, 0 to
		// IOPRIO_BE_NR - 1.
		[[fallthrough]];
	case IOPRIO_CLASS_BE:
		return data >= IOPRIO_BE_NR ? -EINVAL : 0;
	case IOPRIO_CLASS_IDLE:
		return 0;
	// Without a class a level has no meaning and must be 0, whereas the idle class accepts any.
	case IOPRIO_CLASS_NONE:
		return data ? -EINVAL : 0;
	default:
		return -EINVAL;
	}
}

// Each thread of each process of the group, in group order.
template <typename F> static void for_each_pgrp_thread(struct pid *pgrp, F fn)
{
	struct task_struct *p;
	struct hlist_node *pos;
	hlist_for_each_entry(p, pos, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
		struct task_struct *t = p;
		do {
			// Leaves only the inner loop, so the walk continues with the group's next process.
			if (!fn(t))
				break;
		} while_each_thread(p, t);
	}
}

// Each thread of the system whose uid is uid, until fn says stop.
template <typename F> static void for_each_user_thread(unsigned int uid, F fn)
{
	struct task_struct *g, *t;
	for_each_process(g) {
		t = g;
		do {
			// Returning ends both loops, unlike the break in the group walk.
			if (t->uid == uid && !fn(t))
				return;
		} while_each_thread(g, t);
	}
}

extern "C" long sys_ioprio_set(int which, int who, int ioprio)
{
	if (int err = ioprio_check(ioprio); err)
		return err;
	long ret = -ESRCH;
	unsigned long flags;
	// Covers lookup and use alike, so that a task found stays on the list until the work on it is
	// done.
	read_lock_irqsave(&tasklist_lock, flags);
	switch (which) {
	case IOPRIO_WHO_PROCESS: {
		struct task_struct *p = who ? find_task_by_vpid(who) : current;
		if (p)
			ret = set_task_ioprio(p, ioprio);
		break;
	}
	case IOPRIO_WHO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		if (pgrp)
			// A refusal leaves that process's other threads; the last
			// thread tried gives the result.
			for_each_pgrp_thread(pgrp, [&](struct task_struct *t) {
				ret = set_task_ioprio(t, ioprio);
				return ret == 0;
			});
		break;
	}
	case IOPRIO_WHO_USER: {
		unsigned int uid = who ? (unsigned int)who : current->uid;
		// A user found here holds a reference that free_uid drops below. A who of 0 means the
		// caller's own uid and needs no lookup.
		struct user_struct *user = who ? find_user(uid) : nullptr;
		if (who && !user)
			break;
		for_each_user_thread(uid, [&](struct task_struct *t) {
			ret = set_task_ioprio(t, ioprio);
			return ret == 0;
		});
		if (user)
			free_uid(user);
		break;
	}
	default:
		ret = -EINVAL;
	}
	read_unlock_irqrestore(&tasklist_lock, flags);
	return ret;
}

extern "C" long sys_ioprio_get(int which, int who)
{
	long ret = -ESRCH;
	unsigned long flags;
	// The first priority replaces -ESRCH and later ones are merged into it. Returning true even
	// after an error keeps the walk going over the remaining threads.
	auto combine = [&](struct task_struct *t) {
		int prio = get_task_ioprio(t);
		if (prio < 0)
			return true;
		ret = ret == -ESRCH ? prio : ioprio_better((unsigned short)ret, (unsigned short)prio);
		return true;
	};
	read_lock_irqsave(&tasklist_lock, flags);
	switch (which) {
	case IOPRIO_WHO_PROCESS: {
		struct task_struct *p = who ? find_task_by_vpid(who) : current;
		if (p)
			ret = get_task_ioprio(p);
		break;
	}
	case IOPRIO_WHO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		if (pgrp)
			for_each_pgrp_thread(pgrp, combine);
		break;
	}
	case IOPRIO_WHO_USER: {
		unsigned int uid = who ? (unsigned int)who : current->uid;
		struct user_struct *user = who ? find_user(uid) : nullptr;
		if (who && !user)
			break;
		for_each_user_thread(uid, combine);
		if (user)
			free_uid(user);
		break;
	}
	default:
		ret = -EINVAL;
	}
	read_unlock_irqrestore(&tasklist_lock, flags);
	return ret;
}
