// Process tracing: the access test shared with /proc, the tracer link
// and the options a tracer chooses.
#include <quarn/ptrace.h>
#include <quarn/binfmts.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/list.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/spinlock.h>

extern "C" int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	if (task == current)
		return 0;
	// Only a task whose every id matches the caller's real ones is its own.
	if ((current->uid != task->euid || current->uid != task->suid || current->uid != task->uid ||
	     current->gid != task->egid || current->gid != task->sgid || current->gid != task->gid) &&
	    !capable(CAP_SYS_PTRACE))
		return -EPERM;
	if (task->mm && !mm_get_dumpable(task->mm) && !capable(CAP_SYS_PTRACE))
		return -EPERM;
	return security_ptrace_may_access(task, mode);
}

extern "C" bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	spin_lock(&task->alloc_lock);
	int err = __ptrace_may_access(task, mode);
	spin_unlock(&task->alloc_lock);
	return !err;
}

extern "C" void __ptrace_link(struct task_struct *child, struct task_struct *new_parent)
{
	BUG_ON(!list_empty(&child->ptrace_entry));
	list_add(&child->ptrace_entry, &new_parent->ptraced);
	child->parent = new_parent;
}

// The option bits of the ptrace word, from PTRACE_SETOPTIONS' data; unknown
// bits are refused after the known ones took effect.
extern "C" int ptrace_setoptions(struct task_struct *child, unsigned long data)
{
	child->ptrace &= ~PT_TRACE_MASK;
	if (data & PTRACE_O_TRACESYSGOOD)
		child->ptrace |= PT_TRACESYSGOOD;
	for (int event = PTRACE_EVENT_FORK; event <= PTRACE_EVENT_EXIT; event++)
		if (data & (1ul << event))
			child->ptrace |= PT_EVENT_FLAG(event);
	return (data & ~(unsigned long)PTRACE_O_MASK) ? -EINVAL : 0;
}
