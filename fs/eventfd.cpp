// Event counters: the count is guarded by its wait queue's lock, taken
// with interrupts off because the kernel's signal may come from one.
#include <quarn/eventfd.h>
#include <quarn/anon_inodes.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/poll.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>

#include "wait_locked.h"

namespace {

int eventfd_release(struct inode *inode, struct file *file)
{
	// Frees the context that sys_eventfd2 allocated and handed to the file as its private data.
	kfree(file->private_data);
	return 0;
}

// Takes the whole count and resets it to zero: from an empty counter, writes of 3 and 4 let one
// read return 7 in eight bytes, and the next read blocks, or fails with -EAGAIN under O_NONBLOCK.
ssize_t eventfd_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	auto *ctx = (struct eventfd_ctx *)file->private_data;
	if (count < sizeof(u64))
		return -EINVAL;
	ssize_t res = -EAGAIN;
	u64 ucnt = 0;
	{
		spin_irq_guard g(ctx->wqh.lock);
		// A successful wait yields 0, which ?: turns into the byte count; a failed one keeps its
		// negative error and leaves the count alone.
		if (ctx->count > 0)
			res = sizeof(ucnt);
		else if (!(file->f_flags & O_NONBLOCK))
			res = wait_locked_interruptible(&ctx->wqh, [&] { return ctx->count > 0; }) ?: (ssize_t)sizeof(ucnt);
		if (res > 0) {
			ucnt = ctx->count;
			ctx->count = 0;
			// Writers blocked on a full count have room now.
			if (waitqueue_active(&ctx->wqh))
				wake_up_locked(&ctx->wqh);
		}
	}
	// The copy may fault and sleep, so it runs after the spinlock is released.
	if (res > 0 && copy_to_user(buf, &ucnt, sizeof(ucnt)))
		return -EFAULT;
	return res;
}

ssize_t eventfd_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	auto *ctx = (struct eventfd_ctx *)file->private_data;
	if (count < sizeof(u64))
		return -EINVAL;
	u64 ucnt;
	if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
		return -EFAULT;
	// There can be no room for this value: even with a zero count the strict comparison below
	// fails, so a blocking writer would wait for good.
	if (ucnt == EVENTFD_COUNT_MAX)
		return -EINVAL;
	// Strict, so a write leaves the count at EVENTFD_COUNT_MAX - 1 at most.
	auto room = [&] { return EVENTFD_COUNT_MAX - ctx->count > ucnt; };
	spin_irq_guard g(ctx->wqh.lock);
	ssize_t res = -EAGAIN;
	if (room())
		res = sizeof(ucnt);
	else if (!(file->f_flags & O_NONBLOCK))
		res = wait_locked_interruptible(&ctx->wqh, room) ?: (ssize_t)sizeof(ucnt);
	if (res > 0) {
		ctx->count += ucnt;
		if (waitqueue_active(&ctx->wqh))
			wake_up_locked(&ctx->wqh);
	}
	return res;
}

const struct file_operations eventfd_fops = {
	.read = eventfd_read,
	.write = eventfd_write,
	.poll = eventfd_poll,
	.release = eventfd_release,
};

} // namespace

EXTERN_C_BEGIN

unsigned int eventfd_poll(struct file *file, struct poll_table_struct *wait)
{
	auto *ctx = (struct eventfd_ctx *)file->private_data;
	poll_wait(file, &ctx->wqh, wait);
	u64 count;
	{
		irqsave_guard g(ctx->wqh.lock);
		count = ctx->count;
	}
	unsigned int events = 0;
	if (count > 0)
		events |= POLLIN;
	// Saturation: the clamp in eventfd_counter_add can reach the maximum, where a write cannot.
	if (count == EVENTFD_COUNT_MAX)
		events |= POLLERR;
	// Writable means that a write of 1 would not block, which is what room tests for that value.
	if (EVENTFD_COUNT_MAX - 1 > count)
		events |= POLLOUT;
	return events;
}

struct file *eventfd_file_get(int fd) { return anon_inode_fget(fd, &eventfd_fops); }
EXPORT_SYMBOL(eventfd_file_get);

int eventfd_counter_add(struct file *file, int n)
{
	auto *ctx = (struct eventfd_ctx *)file->private_data;
	if (n < 0)
		return -EINVAL;
	irqsave_guard g(ctx->wqh.lock);
	// Adds what fits instead of sleeping: with 5 left and n of 8, the count rises by 5 and 5 is
	// returned, so the caller can see the shortfall.
	if (EVENTFD_COUNT_MAX - ctx->count < (u64)n)
		n = (int)(EVENTFD_COUNT_MAX - ctx->count);
	ctx->count += n;
	if (waitqueue_active(&ctx->wqh))
		wake_up_locked(&ctx->wqh);
	return n;
}
EXPORT_SYMBOL(eventfd_counter_add);

long sys_eventfd2(unsigned int count, int flags)
{
	if (flags & ~(EFD_CLOEXEC | EFD_NONBLOCK))
		return -EINVAL;
	auto *ctx = (struct eventfd_ctx *)kmalloc(sizeof(struct eventfd_ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	ctx->count = count;
	// Once this succeeds the file owns ctx and eventfd_release frees it; on failure it is still
	// ours to free.
	int fd = anon_inode_getfd("[eventfd]", &eventfd_fops, ctx, flags);
	if (fd < 0)
		kfree(ctx);
	return fd;
}

long sys_eventfd(unsigned int count) { return sys_eventfd2(count, 0); }

EXTERN_C_END
