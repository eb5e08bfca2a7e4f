// Signal descriptors: reading one takes the reader's own pending signals
// that the descriptor accepts, as delivery would, and returns them as
// fixed records. Whichever task reads or polls is the one whose signals
// count, not the creator.
#include <quarn/signalfd.h>
#include <quarn/anon_inodes.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/poll.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>

namespace {

struct signalfd_ctx {
	sigset_t sigmask; // the signals not accepted
};

int signalfd_release(struct inode *inode, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

unsigned int signalfd_poll(struct file *file, poll_table *wait)
{
	auto *ctx = (struct signalfd_ctx *)file->private_data;
	poll_wait(file, &current->sighand->signalfd_wqh, wait);
	spin_irq_guard g(current->sighand->siglock);
	sigset_t pending = current->pending.signal | current->signal->shared_pending.signal;
	return (pending & ~ctx->sigmask) ? POLLIN : 0;
}

void signalfd_fill(struct signalfd_siginfo *ss, const struct siginfo *kinfo)
{
	memset(ss, 0, sizeof(*ss));
	ss->ssi_signo = (u32)kinfo->si_signo;
	ss->ssi_errno = kinfo->si_errno;
	ss->ssi_code = (s16)kinfo->si_code;
	switch ((u32)kinfo->si_code & __SI_MASK) {
	case __SI_KILL:
		ss->ssi_pid = (u32)kinfo->si_pid;
		ss->ssi_uid = kinfo->si_uid;
		break;
	case __SI_TIMER:
		ss->ssi_tid = (u32)kinfo->si_tid;
		ss->ssi_overrun = (u32)kinfo->si_overrun;
		ss->ssi_ptr = (u64)kinfo->si_ptr;
		break;
	case __SI_POLL:
		ss->ssi_band = (u32)kinfo->si_band;
		ss->ssi_fd = kinfo->si_fd;
		break;
	case __SI_FAULT:
		ss->ssi_addr = (u64)kinfo->si_addr;
		break;
	case __SI_CHLD:
		ss->ssi_pid = (u32)kinfo->si_pid;
		ss->ssi_uid = kinfo->si_uid;
		ss->ssi_status = kinfo->si_status;
		ss->ssi_utime = (u64)kinfo->si_utime;
		ss->ssi_stime = (u64)kinfo->si_stime;
		break;
	case __SI_RT:
	case __SI_MESGQ:
		ss->ssi_pid = (u32)kinfo->si_pid;
		ss->ssi_uid = kinfo->si_uid;
		ss->ssi_ptr = (u64)kinfo->si_ptr;
		break;
	default:
		// Codes user programs queue carry everything they may have set.
		ss->ssi_pid = (u32)kinfo->si_pid;
		ss->ssi_uid = kinfo->si_uid;
		ss->ssi_ptr = (u64)kinfo->si_ptr;
		ss->ssi_int = kinfo->si_int;
		break;
	}
}

// The next accepted signal (its number), -EAGAIN or -ERESTARTSYS.
int signalfd_dequeue(struct signalfd_ctx *ctx, struct siginfo *info, bool nonblock)
{
	struct sighand_struct *sighand = current->sighand;
	spin_lock_irq(&sighand->siglock);
	int ret = dequeue_signal(current, &ctx->sigmask, info);
	if (ret || nonblock) {
		spin_unlock_irq(&sighand->siglock);
		return ret ? ret : -EAGAIN;
	}
	DECLARE_WAITQUEUE(wait, current);
	add_wait_queue(&sighand->signalfd_wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		ret = dequeue_signal(current, &ctx->sigmask, info);
		if (ret)
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&sighand->siglock);
		schedule();
		spin_lock_irq(&sighand->siglock);
	}
	spin_unlock_irq(&sighand->siglock);
	remove_wait_queue(&sighand->signalfd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return ret;
}

ssize_t signalfd_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	auto *ctx = (struct signalfd_ctx *)file->private_data;
	count /= sizeof(struct signalfd_siginfo);
	if (!count)
		return -EINVAL;
	auto *siginfo = (struct signalfd_siginfo *)buf;
	bool nonblock = file->f_flags & O_NONBLOCK;
	ssize_t total = 0;
	int ret;
	do {
		struct siginfo info;
		ret = signalfd_dequeue(ctx, &info, nonblock);
		if (ret <= 0)
			break;
		struct signalfd_siginfo ss;
		signalfd_fill(&ss, &info);
		if (copy_to_user(siginfo, &ss, sizeof(ss))) {
			ret = -EFAULT;
			break;
		}
		siginfo++;
		total += sizeof(struct signalfd_siginfo);
		// Only the first record may wait.
		nonblock = true;
	} while (--count);
	return total ? total : ret;
}

const struct file_operations signalfd_fops = {
	.read = signalfd_read,
	.poll = signalfd_poll,
	.release = signalfd_release,
};

} // namespace

EXTERN_C_BEGIN

long sys_signalfd4(int ufd, user_in<sigset_t> user_mask, size_t sizemask, int flags)
{
	if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
		return -EINVAL;
	sigset_t mask;
	if (sizemask != sizeof(sigset_t) || copy_from(&mask, user_mask))
		return -EINVAL;
	sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	mask = ~mask;

	if (ufd == -1) {
		auto *ctx = (struct signalfd_ctx *)kmalloc(sizeof(struct signalfd_ctx), GFP_KERNEL);
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = mask;
		ufd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx, flags);
		if (ufd < 0)
			kfree(ctx);
		return ufd;
	}
	struct file *file = anon_inode_fget(ufd, &signalfd_fops);
	if (IS_ERR(file))
		return PTR_ERR(file);
	auto *ctx = (struct signalfd_ctx *)file->private_data;
	{
		spin_irq_guard g(current->sighand->siglock);
		ctx->sigmask = mask;
	}
	wake_up_all(&current->sighand->signalfd_wqh);
	fput(file);
	return ufd;
}

long sys_signalfd(int ufd, user_in<sigset_t> user_mask, size_t sizemask) { return sys_signalfd4(ufd, user_mask, sizemask, 0); }

EXTERN_C_END
