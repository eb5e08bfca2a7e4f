// I/O contexts: a task's block I/O state, shared by the tasks of CLONE_IO.
#include <quarn/iocontext.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>

extern "C" void exit_io_context(void)
{
	struct task_struct *tsk = current;
	spin_lock(&tsk->alloc_lock);
	struct io_context *ioc = tsk->io_context;
	tsk->io_context = nullptr;
	spin_unlock(&tsk->alloc_lock);
	if (!ioc)
		return;
	atomic_dec(&ioc->nr_tasks);
	put_io_context(ioc);
}
