// The access test of process tracing, shared with /proc.
#include <quarn/ptrace.h>
#include <quarn/binfmts.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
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
