// Pipes and FIFOs: the 16-slot page ring, reading and writing it with
// merging and blocking, the ends' open, release and notification, the
// internal pipefs and the pipe calls.
#include <quarn/pipe_fs.h>
#include <quarn/aio.h>
#include <quarn/fcntl.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/mm.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/path.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/uio.h>
#include <quarn/user_ptr.h>
#include <quarn/writeback.h>
#include <asm/uaccess_page.h>
#include "vfs_internal.h"

namespace {

struct vfsmount *pipe_mnt;

struct mutex *pipe_mutex(struct pipe_inode_info *pipe) { return pipe->inode ? &pipe->inode->i_mutex : nullptr; }

// The anonymous buffers' own steps, which their table's functions run too.
// A read or write of the pipe runs them in place for an anonymous slot
// (every slot a write fills) instead of calling through the table.
__always_inline void *anon_map(struct pipe_buffer *buf, int atomic)
{
	// Every page has a permanent kernel address; the flag keeps the pairing
	// the callers rely on.
	if (atomic)
		buf->flags |= PIPE_BUF_FLAG_ATOMIC;
	return page_address(buf->page);
}

__always_inline void anon_unmap(struct pipe_buffer *buf) { buf->flags &= ~PIPE_BUF_FLAG_ATOMIC; }

__always_inline void anon_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	// The only user and no spare yet: keep it for the next write.
	if (page_count(page) == 1 && !pipe->spare_page)
		pipe->spare_page = page;
	else
		put_page(page);
}

__always_inline bool anon_buf(const struct pipe_buffer *buf) { return buf->ops == &pipe_anon_buf_ops; }

__always_inline int buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return anon_buf(buf) ? 0 : buf->ops->confirm(pipe, buf);
}

__always_inline void *buf_map(struct pipe_inode_info *pipe, struct pipe_buffer *buf, int atomic)
{
	return anon_buf(buf) ? anon_map(buf, atomic) : buf->ops->map(pipe, buf, atomic);
}

__always_inline void buf_unmap(struct pipe_inode_info *pipe, struct pipe_buffer *buf, void *addr)
{
	if (anon_buf(buf))
		anon_unmap(buf);
	else
		buf->ops->unmap(pipe, buf, addr);
}

// page_address for the loops over whole pages: the record's byte offset in
// the memory map scaled straight to its frame's, which spares the frame
// number's division by the record size. The same address.
__always_inline void *page_kaddr(const struct page *page)
{
	static_assert(PAGE_SIZE % sizeof(struct page) == 0);
	constexpr unsigned long scale = PAGE_SIZE / sizeof(struct page);
	// One multiply and one add (the offsets folded, wrapping), a constant
	// a loop keeps in a register.
	return reinterpret_cast<void *>((unsigned long)page * scale + (PAGE_OFFSET - VMEMMAP_START * scale));
}

// pipe_slot_release's steps.
__always_inline void slot_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	const struct pipe_buf_operations *ops = buf->ops;
	buf->ops = nullptr;
	if (ops == &pipe_anon_buf_ops)
		anon_release(pipe, buf);
	else
		ops->release(pipe, buf);
}

// A position in a caller's segment array. Copies work on a copy of it and
// the caller keeps the result only when the whole copy went through, so a
// retry after a fault starts again from the same user byte.
struct iov_cursor {
	const struct iovec *iov;
	size_t off; // into *iov
};

void iov_cursor_skip_empty(struct iov_cursor *c)
{
	while (c->off == c->iov->iov_len) {
		c->iov++;
		c->off = 0;
	}
}

// Copies len bytes from the user segments into dst; in atomic mode the
// source must not fault in. 0 or -EFAULT; the cursor moves only on success.
__always_inline int pipe_iov_copy_in(void *dst, struct iov_cursor *cur, size_t len, bool atomic)
{
	struct iov_cursor c = *cur;
	char *to = static_cast<char *>(dst);
	while (len) {
		iov_cursor_skip_empty(&c);
		size_t n = min(len, c.iov->iov_len - c.off);
		const char *from = static_cast<const char *>(c.iov->iov_base) + c.off;
		if (atomic ? __copy_from_user_inatomic(to, from, n) : copy_from_user(to, from, n))
			return -EFAULT;
		to += n;
		c.off += n;
		len -= n;
	}
	*cur = c;
	return 0;
}

int pipe_iov_copy_out(struct iov_cursor *cur, const void *src, size_t len)
{
	struct iov_cursor c = *cur;
	const char *from = static_cast<const char *>(src);
	while (len) {
		iov_cursor_skip_empty(&c);
		size_t n = min(len, c.iov->iov_len - c.off);
		if (copy_to_user(static_cast<char *>(c.iov->iov_base) + c.off, from, n))
			return -EFAULT;
		from += n;
		c.off += n;
		len -= n;
	}
	*cur = c;
	return 0;
}

// Touches the first and last byte of each part the next len bytes read,
// so that the atomic copy is likely to find them present.
void pipe_iov_prefault_read(struct iov_cursor c, size_t len)
{
	while (len) {
		iov_cursor_skip_empty(&c);
		size_t n = min(len, c.iov->iov_len - c.off);
		const char *p = static_cast<const char *>(c.iov->iov_base) + c.off;
		char byte;
		if (copy_from_user(&byte, p, 1) || (n > 1 && copy_from_user(&byte, p + n - 1, 1)))
			return;
		c.off += n;
		len -= n;
	}
}

size_t iov_total(const struct iovec *iov, unsigned long nr_segs)
{
	size_t total = 0;
	for (unsigned long i = 0; i < nr_segs; i++)
		total += iov[i].iov_len;
	return total;
}

// Copies into a slot's page at off: atomically first, then, after
// faulting the source in, with faults allowed. 0 or -EFAULT. The user
// data is touched only when the atomic copy missed: it mostly finds the
// pages present, and touching them first costs every small write.
__always_inline int pipe_buf_fill(struct pipe_inode_info *pipe, struct pipe_buffer *buf, u32 off,
				  struct iov_cursor *cur, size_t len)
{
	for (int atomic = 1; atomic >= 0; atomic--) {
		if (!atomic)
			pipe_iov_prefault_read(*cur, len);
		char *addr = static_cast<char *>(buf_map(pipe, buf, atomic));
		int err = pipe_iov_copy_in(addr + off, cur, len, atomic);
		buf_unmap(pipe, buf, addr);
		if (!err)
			return 0;
	}
	return -EFAULT;
}

void pipe_wake_writers(struct pipe_inode_info *pipe)
{
	// As for readers: a sleeper queues itself before it looks at the ring.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible_sync(&pipe->wait);
	kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
}

void pipe_anon_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf) { anon_release(pipe, buf); }

// Pages a read let go, handed back together once it is done with the ring.
struct page_batch {
	unsigned int nr = 0;
	struct page *pages[PIPE_BUFFERS];
	void flush()
	{
		if (nr)
			pages_release_unlisted(pages, nr);
		nr = 0;
	}
};

// The common write: whole pages, each from one user segment, through the
// atomic copy. It stops at anything else (a page spanning segments, a
// fault, no page: *nomem) and leaves it to the general loop, which takes
// up at the same slot and user byte. Returns the bytes queued.
size_t pipe_fill_pages(struct pipe_inode_info *pipe, struct iov_cursor *cur, size_t total, bool *nomem)
{
	iov_cursor_skip_empty(cur);
	const char *src = static_cast<const char *>(cur->iov->iov_base) + cur->off;
	const size_t seg_left = cur->iov->iov_len - cur->off;
	const u32 count = pipe->buffer_count;
	// The pages this segment fills whole (or ends the write in), up to the
	// free slots: the spare first, then the rest taken in one go.
	const unsigned int want = (unsigned int)min(seg_left >= total ? DIV_ROUND_UP(total, PIPE_BUF) : seg_left / PIPE_BUF,
						    (size_t)(PIPE_BUFFERS - count));
	if (!want)
		return 0;
	struct page *pages[PIPE_BUFFERS];
	unsigned int have = 0;
	if (pipe->spare_page) {
		pages[have++] = pipe->spare_page;
		pipe->spare_page = nullptr;
	}
	if (have < want)
		have += alloc_pages_bulk(GFP_USER, want - have, pages + have);
	// The bulk take stops short of a refill: single takes do the rest. A
	// page that cannot be had ends the write only once every page before
	// it is filled.
	bool short_of_pages = false;
	for (; have < want; have++)
		if (!(pages[have] = alloc_page(GFP_USER))) {
			short_of_pages = true;
			break;
		}
	const void *from = src;
	struct pipe_buffer *buf = &pipe->slots[pipe_slot(pipe->first_buffer, count)];
	struct pipe_buffer *const end = pipe->slots + PIPE_BUFFERS;
	auto fill = [&](struct page *page, u32 chars) __attribute__((always_inline)) {
		*buf = {.page = page, .offset = 0, .length = chars, .ops = &pipe_anon_buf_ops, .flags = 0, .private_ = 0};
		if (++buf == end)
			buf = pipe->slots;
	};
	// Whole pages, then at most one shorter page that ends the write. The
	// atomic copy: the range was checked when the call came in.
	struct page **pp = pages, **const whole = pages + min((size_t)have, total / PAGE_SIZE);
	bool faulted = false;
	for (; pp != whole; pp++) {
		void *addr = page_kaddr(*pp);
		if (!copy_user_page_advance(addr, from)) {
			faulted = true;
			break;
		}
		fill(*pp, PAGE_SIZE);
	}
	if (!faulted && pp != pages + have) {
		const u32 chars = (u32)(total - (size_t)(static_cast<const char *>(from) - src));
		if (!copy_user_generic(page_kaddr(*pp), from, chars)) {
			fill(*pp, chars);
			from = static_cast<const char *>(from) + chars;
			pp++;
		}
	}
	unsigned int i = (unsigned int)(pp - pages);
	if (i == have && short_of_pages)
		*nomem = true;
	const size_t done = (size_t)(static_cast<const char *>(from) - src);
	pipe->buffer_count = count + i;
	// Left over only when the loop stopped early: the first is the spare
	// (the spare was taken above), the others go back.
	if (i < have) {
		pipe->spare_page = pages[i];
		if (++i < have)
			pages_release_unlisted(pages + i, have - i);
	}
	cur->off += done;
	return done;
}

// The common read: anonymous slots copied whole into one user segment,
// their pages given back through the batch. Stops where the general loop
// must take over (another kind of slot, a chunk spanning segments, a
// part of a slot, a fault). Returns the bytes copied; *freed when a slot
// was emptied.
size_t pipe_drain_pages(struct pipe_inode_info *pipe, struct iov_cursor *cur, size_t total, struct page_batch *batch,
			bool *freed)
{
	iov_cursor_skip_empty(cur);
	char *dst = static_cast<char *>(cur->iov->iov_base) + cur->off;
	const size_t room = min(total, cur->iov->iov_len - cur->off);
	// copy_to_user's rule, the end below the address limit, met by the
	// whole part this may fill lets each page's copy skip it. A part that
	// misses it is left to the general loop's checked copies.
	if (!access_ok(dst, room + 1))
		return 0;
	// The mutex is not dropped between two flushes, so the ring's slots
	// are all the batch ever holds; the check only guards that.
	u32 count = pipe->buffer_count;
	if (unlikely(batch->nr + count > PIPE_BUFFERS))
		batch->flush();
	struct page **out = batch->pages + batch->nr;
	struct page *spare = pipe->spare_page;
	struct pipe_buffer *buf = &pipe->slots[pipe->first_buffer];
	struct pipe_buffer *const end = pipe->slots + PIPE_BUFFERS;
	// Empties the slot just copied and moves on.
	auto taken = [&](u32 chars) __attribute__((always_inline)) {
		struct page *page = buf->page;
		buf->offset += chars;
		buf->length = 0;
		buf->ops = nullptr;
		if (!spare && page_count(page) == 1)
			spare = page;
		else
			*out++ = page;
		if (++buf == end)
			buf = pipe->slots;
	};
	// Whole pages first (they start at offset 0), then at most one slot
	// of another length: most reads meet only one of the two.
	void *to = dst;
	const u32 pages = (u32)min((size_t)count, room / PAGE_SIZE);
	u32 n = pages;
	// Until a spare is found, and once it is: the second loop has no test
	// for it. False when the run stopped.
	auto whole = [&]<bool has_spare>() __attribute__((always_inline)) {
		while (n && anon_buf(buf) && buf->length == PAGE_SIZE) {
			const void *from = page_kaddr(buf->page);
			if (!copy_user_page_advance(to, from))
				return false;
			n--;
			if (!has_spare && !spare) {
				taken(PAGE_SIZE);
				if (spare)
					return true;
				continue;
			}
			struct page *page = buf->page;
			buf->offset += PAGE_SIZE;
			buf->length = 0;
			buf->ops = nullptr;
			*out++ = page;
			if (++buf == end)
				buf = pipe->slots;
		}
		return false;
	};
	if (spare || whole.template operator()<false>())
		whole.template operator()<true>();
	count -= pages - n;
	if (count && anon_buf(buf)) {
		const u32 chars = buf->length;
		if (chars && chars < PAGE_SIZE && chars <= room - (size_t)(static_cast<char *>(to) - dst) &&
		    !copy_user_generic(to, static_cast<const char *>(page_address(buf->page)) + buf->offset, chars)) {
			to = static_cast<char *>(to) + chars;
			taken(chars);
			count--;
		}
	}
	batch->nr = (unsigned int)(out - batch->pages);
	pipe->spare_page = spare;
	pipe->first_buffer = (u32)(buf - pipe->slots);
	pipe->buffer_count = count;
	const size_t done = (size_t)(static_cast<char *>(to) - dst);
	if (done)
		*freed = true;
	cur->off += done;
	return done;
}

} // namespace

extern "C" {

void *pipe_buf_map_page(struct pipe_inode_info *pipe, struct pipe_buffer *buf, int atomic)
{
	return anon_map(buf, atomic);
}

void pipe_buf_unmap_page(struct pipe_inode_info *pipe, struct pipe_buffer *buf, void *addr) { anon_unmap(buf); }

int pipe_buf_confirm_noop(struct pipe_inode_info *pipe, struct pipe_buffer *buf) { return 0; }

int pipe_buf_steal_page(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (page_count(buf->page) != 1)
		return 1;
	lock_page(buf->page);
	return 0;
}

void pipe_buf_get_page(struct pipe_inode_info *pipe, struct pipe_buffer *buf) { get_page(buf->page); }

const struct pipe_buf_operations pipe_anon_buf_ops = {
	.can_merge = 1,
	.map = pipe_buf_map_page,
	.unmap = pipe_buf_unmap_page,
	.confirm = pipe_buf_confirm_noop,
	.release = pipe_anon_buf_release,
	.steal = pipe_buf_steal_page,
	.get = pipe_buf_get_page,
};

void pipe_wake_readers(struct pipe_inode_info *pipe)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible_sync(&pipe->wait);
	kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
}

int pipe_wait_for_room(struct pipe_inode_info *pipe, bool nonblock, bool *added)
{
	if (nonblock)
		return -EAGAIN;
	if (signal_pending(current))
		return -ERESTARTSYS;
	if (*added) {
		pipe_wake_readers(pipe);
		*added = false;
	}
	pipe->waiting_writers++;
	pipe_sleep(pipe);
	pipe->waiting_writers--;
	return 0;
}

void pipe_sleep(struct pipe_inode_info *pipe)
{
	DEFINE_WAIT(wait);
	prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
	if (struct mutex *m = pipe_mutex(pipe))
		mutex_unlock(m);
	schedule();
	finish_wait(&pipe->wait, &wait);
	if (struct mutex *m = pipe_mutex(pipe))
		mutex_lock(m);
}
EXPORT_SYMBOL(pipe_sleep);

// Whether the stamps touch_atime or file_update_time would write are
// already there (within one tick of the coarse clock, at nanosecond
// grain): they would then return with nothing changed, whatever their
// other tests say, so they are not called.
static __always_inline bool pipe_times_current(struct inode *inode, bool access)
{
	struct super_block *sb = inode->i_sb;
	if (sb->s_time_gran != 1)
		return false;
	struct timespec now = current_kernel_time();
	if (access)
		return timespec_equal(&inode->i_atime, &now);
	return !(sb->s_flags & MS_I_VERSION) && timespec_equal(&inode->i_mtime, &now) &&
	       timespec_equal(&inode->i_ctime, &now);
}

ssize_t pipe_write_iov(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	struct file *filp = iocb->file;
	struct inode *inode = file_inode(filp);
	size_t total = iov_total(iov, nr_segs);
	if (!total)
		return 0;
	struct iov_cursor cur = {iov, 0};
	ssize_t ret = 0;
	bool added = false;
	mutex_lock(&inode->i_mutex);
	struct pipe_inode_info *pipe = inode->i_pipe;
	if (!pipe->readers) {
		(void)send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}
	// A write's head part tops up the last page so small writes share one;
	// a write of whole pages has none.
	if (pipe->buffer_count && (total & (PIPE_BUF - 1))) {
		struct pipe_buffer *last = &pipe->slots[pipe_slot(pipe->first_buffer, pipe->buffer_count - 1)];
		if (last->ops->can_merge && !(last->flags & PIPE_BUF_FLAG_NO_MERGE) &&
		    pipe_head_merges(last->offset, last->length, total)) {
			size_t head = total & (PIPE_BUF - 1);
			int err = buf_confirm(pipe, last);
			if (!err)
				err = pipe_buf_fill(pipe, last, last->offset + last->length, &cur, head);
			if (err) {
				ret = err;
				goto out;
			}
			last->length += (u32)head;
			ret = (ssize_t)head;
			total -= head;
			if (!total)
				goto out;
		}
	}
	for (;;) {
		if (!pipe->readers) {
			(void)send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (pipe->buffer_count < PIPE_BUFFERS) {
			bool nomem = false;
			if (size_t n = pipe_fill_pages(pipe, &cur, total, &nomem)) {
				added = true;
				ret += (ssize_t)n;
				total -= n;
				if (!total)
					break;
			}
			if (nomem) {
				if (!ret)
					ret = -ENOMEM;
				break;
			}
		}
		if (pipe->buffer_count < PIPE_BUFFERS) {
			struct pipe_buffer *buf = &pipe->slots[pipe_slot(pipe->first_buffer, pipe->buffer_count)];
			struct page *page = pipe->spare_page;
			if (!page) {
				page = alloc_page(GFP_USER);
				if (!page) {
					if (!ret)
						ret = -ENOMEM;
					break;
				}
				pipe->spare_page = page;
			}
			size_t chars = min(total, (size_t)PIPE_BUF);
			// Filled in place; the slot counts only once the copy went through.
			buf->page = page;
			buf->ops = &pipe_anon_buf_ops;
			buf->flags = 0;
			int err = pipe_buf_fill(pipe, buf, 0, &cur, chars);
			buf->ops = nullptr;
			if (err) {
				if (!ret)
					ret = err;
				break;
			}
			buf->ops = &pipe_anon_buf_ops;
			buf->offset = 0;
			buf->length = (u32)chars;
			buf->private_ = 0;
			pipe->buffer_count++;
			pipe->spare_page = nullptr;
			added = true;
			ret += (ssize_t)chars;
			total -= chars;
			if (!total)
				break;
			if (pipe->buffer_count < PIPE_BUFFERS)
				continue;
		}
		if (int err = pipe_wait_for_room(pipe, filp->f_flags & O_NONBLOCK, &added); err) {
			if (!ret)
				ret = err;
			break;
		}
	}
out:
	mutex_unlock(&inode->i_mutex);
	if (added)
		pipe_wake_readers(pipe);
	if (ret > 0 && !pipe_times_current(file_inode(filp), false))
		file_update_time(filp);
	return ret;
}
EXPORT_SYMBOL(pipe_write_iov);

ssize_t pipe_read_iov(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	struct file *filp = iocb->file;
	struct inode *inode = file_inode(filp);
	size_t total = iov_total(iov, nr_segs);
	if (!total)
		return 0;
	struct iov_cursor cur = {iov, 0};
	ssize_t ret = 0;
	bool freed = false;
	struct page_batch batch;
	mutex_lock(&inode->i_mutex);
	struct pipe_inode_info *pipe = inode->i_pipe;
	for (;;) {
		while (pipe->buffer_count) {
			if (size_t n = pipe_drain_pages(pipe, &cur, total, &batch, &freed)) {
				ret += (ssize_t)n;
				total -= n;
				if (!total)
					goto out;
				continue;
			}
			struct pipe_buffer *buf = &pipe->slots[pipe->first_buffer];
			size_t chars = min((size_t)buf->length, total);
			int err = buf_confirm(pipe, buf);
			if (!err) {
				void *addr = buf_map(pipe, buf, 0);
				err = pipe_iov_copy_out(&cur, static_cast<char *>(addr) + buf->offset, chars);
				buf_unmap(pipe, buf, addr);
			}
			if (err) {
				if (!ret)
					ret = err;
				goto out;
			}
			ret += (ssize_t)chars;
			buf->offset += (u32)chars;
			buf->length -= (u32)chars;
			if (!buf->length) {
				slot_release(pipe, buf);
				pipe->first_buffer = pipe_slot(pipe->first_buffer, 1);
				pipe->buffer_count--;
				freed = true;
			}
			total -= chars;
			if (!total)
				goto out;
		}
		if (!pipe->writers)
			break;
		// A writer waiting for room is about to add data: even a
		// non-blocking reader waits for it.
		if (!pipe->waiting_writers) {
			if (ret)
				break;
			if (filp->f_flags & O_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (freed) {
			pipe_wake_writers(pipe);
			freed = false;
		}
		batch.flush();
		pipe_sleep(pipe);
	}
out:
	mutex_unlock(&inode->i_mutex);
	batch.flush();
	if (freed)
		pipe_wake_writers(pipe);
	if (ret > 0 && !(filp->f_flags & O_NOATIME) && !pipe_times_current(filp->f_path.dentry->d_inode, true))
		touch_atime(filp->f_path.mnt, filp->f_path.dentry);
	return ret;
}
EXPORT_SYMBOL(pipe_read_iov);

} // extern "C"

namespace {

ssize_t pipe_read_refused(struct file *file, char *buf, size_t count, loff_t *pos) { return -EBADF; }

ssize_t pipe_write_refused(struct file *file, const char *buf, size_t count, loff_t *pos) { return -EBADF; }

unsigned int pipe_poll_mask(struct file *filp, struct poll_table_struct *wait)
{
	struct pipe_inode_info *pipe = file_inode(filp)->i_pipe;
	poll_wait(filp, &pipe->wait, wait);
	return pipe_ready_mask(READ_ONCE(pipe->buffer_count), READ_ONCE(pipe->readers), READ_ONCE(pipe->writers),
			       READ_ONCE(pipe->writer_opens), filp->f_mode, filp->f_version);
}

// Reopening an end (through /proc): each kind counts the ends its file's
// mode names.
int pipe_open_ends(struct inode *inode, struct file *filp)
{
	mutex_guard g(inode->i_mutex);
	struct pipe_inode_info *pipe = inode->i_pipe;
	if (!pipe)
		return -ENOENT;
	if (filp->f_mode & FILE_MODE_READ)
		pipe->readers++;
	if (filp->f_mode & FILE_MODE_WRITE)
		pipe->writers++;
	return 0;
}

int pipe_open_read(struct inode *inode, struct file *filp) { return pipe_open_ends(inode, filp); }
int pipe_open_write(struct inode *inode, struct file *filp) { return pipe_open_ends(inode, filp); }
int pipe_open_rdwr(struct inode *inode, struct file *filp) { return pipe_open_ends(inode, filp); }

int pipe_release_ends(struct inode *inode, u32 readers, u32 writers)
{
	mutex_guard g(inode->i_mutex);
	struct pipe_inode_info *pipe = inode->i_pipe;
	pipe->readers -= readers;
	pipe->writers -= writers;
	if (!pipe->readers && !pipe->writers) {
		pipe_info_detach(inode);
	} else {
		wake_up_interruptible_sync(&pipe->wait);
		kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
		kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
	}
	return 0;
}

// A positive helper result (the list changed) is success too.
int pipe_fasync_list(int fd, struct file *filp, int on, struct fasync_struct **list)
{
	int ret = fasync_helper(fd, filp, on, list);
	return ret < 0 ? ret : 0;
}

int pipe_fasync_read(int fd, struct file *filp, int on)
{
	struct inode *inode = file_inode(filp);
	mutex_guard g(inode->i_mutex);
	return pipe_fasync_list(fd, filp, on, &inode->i_pipe->async_readers);
}

int pipe_fasync_write(int fd, struct file *filp, int on)
{
	struct inode *inode = file_inode(filp);
	mutex_guard g(inode->i_mutex);
	return pipe_fasync_list(fd, filp, on, &inode->i_pipe->async_writers);
}

int pipe_fasync_rdwr(int fd, struct file *filp, int on)
{
	struct inode *inode = file_inode(filp);
	mutex_guard g(inode->i_mutex);
	int ret = pipe_fasync_list(fd, filp, on, &inode->i_pipe->async_readers);
	if (!ret)
		ret = pipe_fasync_list(fd, filp, on, &inode->i_pipe->async_writers);
	return ret;
}

int pipe_release_read(struct inode *inode, struct file *filp)
{
	(void)pipe_fasync_read(-1, filp, 0);
	return pipe_release_ends(inode, 1, 0);
}

int pipe_release_write(struct inode *inode, struct file *filp)
{
	(void)pipe_fasync_write(-1, filp, 0);
	return pipe_release_ends(inode, 0, 1);
}

int pipe_release_rdwr(struct inode *inode, struct file *filp)
{
	(void)pipe_fasync_rdwr(-1, filp, 0);
	return pipe_release_ends(inode, (filp->f_mode & FILE_MODE_READ) != 0, (filp->f_mode & FILE_MODE_WRITE) != 0);
}

} // namespace

extern "C" long pipe_fionread_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	if (cmd != FIONREAD)
		return -EINVAL;
	struct inode *inode = file_inode(filp);
	int count = 0;
	{
		mutex_guard g(inode->i_mutex);
		struct pipe_inode_info *pipe = inode->i_pipe;
		for (u32 i = 0; i < pipe->buffer_count; i++)
			count += (int)pipe->slots[pipe_slot(pipe->first_buffer, i)].length;
	}
	return copy_to(user_out<int>((int *)arg), &count);
}

extern "C" {

const struct file_operations pipe_read_fops = {
	.llseek = no_llseek,
	.read = do_sync_read,
	.write = pipe_write_refused,
	.aio_read = pipe_read_iov,
	.poll = pipe_poll_mask,
	.unlocked_ioctl = pipe_fionread_ioctl,
	.open = pipe_open_read,
	.release = pipe_release_read,
	.fasync = pipe_fasync_read,
};

const struct file_operations pipe_write_fops = {
	.llseek = no_llseek,
	.read = pipe_read_refused,
	.write = do_sync_write,
	.aio_write = pipe_write_iov,
	.poll = pipe_poll_mask,
	.unlocked_ioctl = pipe_fionread_ioctl,
	.open = pipe_open_write,
	.release = pipe_release_write,
	.fasync = pipe_fasync_write,
};

const struct file_operations pipe_rdwr_fops = {
	.llseek = no_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = pipe_read_iov,
	.aio_write = pipe_write_iov,
	.poll = pipe_poll_mask,
	.unlocked_ioctl = pipe_fionread_ioctl,
	.open = pipe_open_rdwr,
	.release = pipe_release_rdwr,
	.fasync = pipe_fasync_rdwr,
};

struct pipe_inode_info *pipe_info_alloc(struct inode *inode)
{
	auto *pipe = static_cast<struct pipe_inode_info *>(kzalloc(sizeof(struct pipe_inode_info), GFP_KERNEL));
	if (!pipe)
		return nullptr;
	init_waitqueue_head(&pipe->wait);
	pipe->reader_opens = pipe->writer_opens = 1;
	pipe->inode = inode;
	return pipe;
}

void pipe_info_free(struct pipe_inode_info *pipe)
{
	for (struct pipe_buffer &buf : pipe->slots)
		if (buf.ops)
			pipe_slot_release(pipe, &buf);
	if (pipe->spare_page)
		__free_page(pipe->spare_page);
	kfree(pipe);
}
EXPORT_SYMBOL(pipe_info_free);

void pipe_info_detach(struct inode *inode)
{
	pipe_info_free(inode->i_pipe);
	inode->i_pipe = nullptr;
}

} // extern "C"

// FIFO open: the first open attaches a pipe; a lone end waits for its
// partner unless asked not to.
namespace {

void fifo_wake_partner(struct pipe_inode_info *pipe) { wake_up_interruptible(&pipe->wait); }

// 0 once *opens moved on, -ERESTARTSYS when a signal came first.
int fifo_wait_partner(struct pipe_inode_info *pipe, u32 *opens)
{
	u32 seen = *opens;
	while (seen == READ_ONCE(*opens)) {
		pipe_sleep(pipe);
		if (signal_pending(current))
			break;
	}
	return seen == *opens ? -ERESTARTSYS : 0;
}

int fifo_open_file(struct inode *inode, struct file *filp)
{
	int ret;
	mutex_lock(&inode->i_mutex);
	struct pipe_inode_info *pipe = inode->i_pipe;
	if (!pipe) {
		pipe = pipe_info_alloc(inode);
		if (!pipe) {
			mutex_unlock(&inode->i_mutex);
			return -ENOMEM;
		}
		inode->i_pipe = pipe;
	}
	filp->f_version = 0;
	filp->f_mode &= FILE_MODE_READ | FILE_MODE_WRITE;
	switch (filp->f_mode) {
	case FILE_MODE_READ:
		filp->f_op = &pipe_read_fops;
		pipe->reader_opens++;
		if (!pipe->readers++)
			fifo_wake_partner(pipe);
		if (!pipe->writers) {
			// No hang-up shows in poll until a writer has come and gone.
			if (filp->f_flags & O_NONBLOCK) {
				filp->f_version = pipe->writer_opens;
			} else if (fifo_wait_partner(pipe, &pipe->writer_opens)) {
				if (!--pipe->readers)
					fifo_wake_partner(pipe);
				ret = -ERESTARTSYS;
				goto fail;
			}
		}
		break;
	case FILE_MODE_WRITE:
		if ((filp->f_flags & O_NONBLOCK) && !pipe->readers) {
			ret = -ENXIO;
			goto fail;
		}
		filp->f_op = &pipe_write_fops;
		pipe->writer_opens++;
		if (!pipe->writers++)
			fifo_wake_partner(pipe);
		if (!pipe->readers && fifo_wait_partner(pipe, &pipe->reader_opens)) {
			if (!--pipe->writers)
				fifo_wake_partner(pipe);
			ret = -ERESTARTSYS;
			goto fail;
		}
		break;
	case FILE_MODE_READ | FILE_MODE_WRITE:
		// Both ends at once: never waits, whatever O_NONBLOCK says.
		filp->f_op = &pipe_rdwr_fops;
		pipe->reader_opens++;
		pipe->writer_opens++;
		pipe->readers++;
		pipe->writers++;
		if (pipe->readers == 1 || pipe->writers == 1)
			fifo_wake_partner(pipe);
		break;
	default:
		ret = -EINVAL;
		goto fail;
	}
	mutex_unlock(&inode->i_mutex);
	return 0;
fail:
	if (!pipe->readers && !pipe->writers)
		pipe_info_detach(inode);
	mutex_unlock(&inode->i_mutex);
	return ret;
}

} // namespace

extern "C" const struct file_operations fifo_default_fops = {
	.open = fifo_open_file,
};

// pipefs: never in the name space; its dentries are named only for show.
namespace {

// Created looking hashed so that nothing tries to hash them; the truth is
// restored here so that the final put frees them.
int pipefs_dentry_delete(struct dentry *dentry)
{
	dentry->d_flags |= DENTRY_UNHASHED;
	return 0;
}

char *pipefs_name_dentry(struct dentry *dentry, char *buffer, int buflen)
{
	return dcache_dynamic_name(dentry, buffer, buflen, "pipe:[%lu]", dentry->d_inode->i_ino);
}

const struct dentry_operations pipefs_dentry_operations = {
	.d_delete = pipefs_dentry_delete,
	.d_dname = pipefs_name_dentry,
};

int pipefs_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data, struct vfsmount *mnt)
{
	return get_sb_pseudo(type, "pipe:", nullptr, PIPEFS_MAGIC, mnt);
}

struct file_system_type pipe_fs_type = {.name = "pipefs",
					.get_sb = pipefs_get_sb,
					.kill_sb = kill_anon_super,
					.fs_supers = LIST_HEAD_INIT(pipe_fs_type.fs_supers)};

// A pipefs inode with its pipe, both ends counted once.
struct inode *pipe_inode_create(void)
{
	struct inode *inode = new_inode(pipe_mnt->mnt_sb);
	if (!inode)
		return nullptr;
	struct pipe_inode_info *pipe = pipe_info_alloc(inode);
	if (!pipe) {
		iput(inode);
		return nullptr;
	}
	inode->i_pipe = pipe;
	inode->i_flags |= INODE_PRIVATE;
	pipe->readers = pipe->writers = 1;
	inode->i_fop = &pipe_rdwr_fops;
	// Dirty from the start, so it is never queued for write-back.
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
	inode->i_uid = current->fsuid;
	inode->i_gid = current->fsgid;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	return inode;
}

} // namespace

extern "C" {

struct file *pipe_write_end_create(int flags)
{
	struct inode *inode = pipe_inode_create();
	if (!inode)
		return (struct file *)ERR_PTR(-ENFILE);
	static const struct qstr no_name = {0, 0, (const unsigned char *)""};
	struct dentry *dentry = d_alloc(pipe_mnt->mnt_sb->s_root, &no_name);
	if (!dentry) {
		pipe_info_detach(inode);
		iput(inode);
		return (struct file *)ERR_PTR(-ENOMEM);
	}
	dentry->d_op = &pipefs_dentry_operations;
	spin_lock(&dentry->d_lock);
	dentry->d_flags &= ~DENTRY_UNHASHED;
	spin_unlock(&dentry->d_lock);
	d_instantiate(dentry, inode);
	struct file *f = alloc_file(pipe_mnt, dentry, FILE_MODE_WRITE, &pipe_write_fops);
	if (!f) {
		pipe_info_detach(inode);
		dput(dentry);
		return (struct file *)ERR_PTR(-ENFILE);
	}
	f->f_mapping = inode->i_mapping;
	f->f_flags = O_WRONLY | (flags & O_NONBLOCK);
	f->f_version = 0;
	return f;
}
EXPORT_SYMBOL(pipe_write_end_create);

struct file *pipe_read_end_create(struct file *wrf, int flags)
{
	struct file *f = get_empty_filp();
	if (!f)
		return (struct file *)ERR_PTR(-ENFILE);
	f->f_path = wrf->f_path;
	path_get(&f->f_path);
	f->f_mapping = file_inode(wrf)->i_mapping;
	f->f_pos = 0;
	f->f_flags = O_RDONLY | (flags & O_NONBLOCK);
	f->f_op = &pipe_read_fops;
	f->f_mode = FILE_MODE_READ;
	f->f_version = 0;
	return f;
}
EXPORT_SYMBOL(pipe_read_end_create);

void pipe_write_end_free(struct file *f)
{
	pipe_info_detach(file_inode(f));
	path_put(&f->f_path);
	file_put_unopened(f);
}
EXPORT_SYMBOL(pipe_write_end_free);

int pipe_create_fds(int *fd, int flags)
{
	if (flags & ~(O_CLOEXEC | O_NONBLOCK))
		return -EINVAL;
	struct file *fw = pipe_write_end_create(flags);
	if (IS_ERR(fw))
		return (int)PTR_ERR(fw);
	struct file *fr = pipe_read_end_create(fw, flags);
	int err = IS_ERR(fr) ? (int)PTR_ERR(fr) : 0;
	if (err)
		goto free_write;
	{
		int rfd = alloc_fd(0, flags & O_CLOEXEC);
		if (rfd < 0) {
			err = rfd;
			goto free_read;
		}
		int wfd = alloc_fd(0, flags & O_CLOEXEC);
		if (wfd < 0) {
			err = wfd;
			put_unused_fd(rfd);
			goto free_read;
		}
		fd_install(rfd, fr);
		fd_install(wfd, fw);
		fd[0] = rfd;
		fd[1] = wfd;
		return 0;
	}
free_read:
	path_put(&fr->f_path);
	file_put_unopened(fr);
free_write:
	pipe_write_end_free(fw);
	return err;
}

int pipe_create_fds_default(int *fd) { return pipe_create_fds(fd, 0); }

long sys_pipe2(user_out<int> fds, int flags)
{
	int fd[2];
	if (int err = pipe_create_fds(fd, flags); err < 0)
		return err;
	if (copy_to(fds, fd, 2)) {
		(void)sys_close((unsigned int)fd[0]);
		(void)sys_close((unsigned int)fd[1]);
		return -EFAULT;
	}
	return 0;
}

long sys_pipe(user_out<int> fds) { return sys_pipe2(fds, 0); }

// Keeps the mount for the life of the system; a failed mount takes the
// type back out.
int pipe_fs_init(void)
{
	if (int err = register_filesystem(&pipe_fs_type); err < 0)
		return err;
	pipe_mnt = kern_mount(&pipe_fs_type);
	if (IS_ERR(pipe_mnt)) {
		int err = (int)PTR_ERR(pipe_mnt);
		(void)unregister_filesystem(&pipe_fs_type);
		return err;
	}
	return 0;
}

} // extern "C"

fs_initcall(pipe_fs_init);
