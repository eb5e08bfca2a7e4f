// The synchronous side of I/O requests: a kiocb that its submitter waits
// for in place, completed or kicked by the file's method.
#include <quarn/aio.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/sched.h>

extern "C" void init_sync_kiocb(struct kiocb *iocb, struct file *file)
{
	*iocb = {};
	INIT_LIST_HEAD(&iocb->run_link);
	INIT_LIST_HEAD(&iocb->ctx_link);
	iocb->users = 1;
	iocb->key = KIOCB_SYNC_KEY;
	iocb->file = file;
	iocb->owner = current;
	init_waitqueue_entry(&iocb->wait_entry, current);
	iocb->wait_entry.func = autoremove_wake_function;
}

extern "C" ssize_t wait_on_sync_kiocb(struct kiocb *iocb)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		// aio_complete stores users 0 before it wakes us.
		if (!__atomic_load_n(&iocb->users, __ATOMIC_ACQUIRE))
			break;
		io_schedule();
	}
	__set_current_state(TASK_RUNNING);
	return (ssize_t)iocb->user_data;
}

extern "C" int aio_complete(struct kiocb *iocb, long res, long res2)
{
	// Requests of a context (asynchronous I/O) have none to complete yet.
	BUG_ON(!is_sync_kiocb(iocb));
	BUG_ON(iocb->users != 1);
	iocb->user_data = (u64)res;
	__atomic_store_n(&iocb->users, 0, __ATOMIC_RELEASE);
	wake_up_process(static_cast<struct task_struct *>(iocb->owner));
	return 1;
}

extern "C" void kick_iocb(struct kiocb *iocb)
{
	BUG_ON(!is_sync_kiocb(iocb));
	set_bit(KIF_KICKED, &iocb->state_bits);
	wake_up_process(static_cast<struct task_struct *>(iocb->owner));
}
