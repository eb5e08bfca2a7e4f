// Splice: pages travel by reference between files and pipes. The engine
// feeds a pipe's buffers to an actor; around it sit the page-cache read
// (file to pipe) and write (pipe to file) sides, the socket send side, the
// direct splice behind sendfile, and splice, tee and vmsplice.
#include <quarn/splice.h>
#include <quarn/bug.h>
#include <quarn/fcntl.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/kernel.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/pagemap.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/uio.h>
#include <quarn/user_ptr.h>
#include <quarn/writeback.h>

namespace {

// Wake-ups test the queue before waking: the waiter's queueing and this
// side's state change must be ordered.
inline void full_barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Only a pipe that has an inode carries a lock. The task-private pipe built in
// splice_direct_to_actor gets a null inode, so locking it is a no-op and the same engine code
// serves both kinds.
void pipe_lock(struct pipe_inode_info *pipe)
{
	if (pipe->inode)
		mutex_lock(&pipe->inode->i_mutex);
}

void pipe_unlock(struct pipe_inode_info *pipe)
{
	if (pipe->inode)
		mutex_unlock(&pipe->inode->i_mutex);
}

// Tells tasks sleeping on the pipe, and owners registered for SIGIO, that slots have become free.
// Call it after buffer_count has been lowered, or a woken writer would find the ring still full.
void splice_wake_pipe_writers(struct pipe_inode_info *pipe)
{
	full_barrier();
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible(&pipe->wait);
	kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
}

// The pipe behind a file: a FIFO inode that has one.
struct pipe_inode_info *file_pipe(struct file *file)
{
	struct inode *inode = file_inode(file);
	return S_ISFIFO(inode->i_mode) ? inode->i_pipe : nullptr;
}

// Decides whether a buffer's cache page can be used now. Pages enter the pipe while their read may
// still be running, so the fast test can fail without there being an error.
int splice_cache_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	// Truncation leaves a page up to date: its mapping tells it went.
	if (PageUptodate(page) && READ_ONCE(page->mapping))
		return 0;
	// A page under read stays locked until the read ends, so taking the lock waits for it. The
	// mapping and the up-to-date flag are then tested again under that lock.
	lock_page(page);
	int err = 0;
	if (!page->mapping)
		err = -ENODATA; // truncated meanwhile
	else if (!PageUptodate(page))
		err = -EIO;
	unlock_page(page);
	return err;
}

void splice_cache_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	put_page(buf->page);
	buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// Tries to take the page out of the page cache so that the new owner can keep it without copying.
// On success it returns 0 with the page still locked; on refusal it returns 1 with the page
// unlocked, and the caller has to copy. A page whose mapping is already null is refused as well.
int splice_cache_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	lock_page(page);
	if (struct address_space *mapping = page->mapping) {
		WARN_ON(!PageUptodate(page));
		// Writeback still reads the page's contents, so it must finish before the page can change
		// hands.
		wait_on_page_writeback(page);
		// Private data attached by the filesystem has to be dropped first; if that fails, the page
		// stays in the cache.
		if (PagePrivate(page) && !try_to_release_page(page, GFP_KERNEL))
			goto refuse;
		if (page_detach_and_free_ref(mapping, page)) {
			buf->flags |= PIPE_BUF_FLAG_LRU;
			return 0;
		}
	}
refuse:
	unlock_page(page);
	return 1;
}

// Only pages the user gave away with SPLICE_F_GIFT may be taken over. The others still belong to
// the process that mapped them, so the caller must copy.
int splice_user_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
		return 1;
	buf->flags |= PIPE_BUF_FLAG_LRU;
	return pipe_buf_steal_page(pipe, buf);
}

} // namespace

extern "C" {

// Buffers whose pages belong to the page cache. can_merge is 0 because a pipe write appended into
// such a page would alter the cached file data.
const struct pipe_buf_operations splice_cache_buf_ops = {
	.can_merge = 0,
	.map = pipe_buf_map_page,
	.unmap = pipe_buf_unmap_page,
	.confirm = splice_cache_buf_confirm,
	.release = splice_cache_buf_release,
	.steal = splice_cache_buf_steal,
	.get = pipe_buf_get_page,
};

// Buffers whose pages came from user memory through vmsplice. Their contents are present from the
// start, so confirm has nothing to wait for.
const struct pipe_buf_operations splice_user_buf_ops = {
	.can_merge = 0,
	.map = pipe_buf_map_page,
	.unmap = pipe_buf_unmap_page,
	.confirm = pipe_buf_confirm_noop,
	.release = splice_cache_buf_release,
	.steal = splice_user_buf_steal,
	.get = pipe_buf_get_page,
};

void splice_batch_release_page(struct splice_page_batch *batch, unsigned int i) { put_page(batch->pages[i]); }

// Moves a batch of pages into the ring and returns the bytes queued, or an error when nothing was.
// It takes over the caller's page references: queued pages keep theirs in the buffer, the rest are
// released at the end.
ssize_t splice_pages_to_pipe(struct pipe_inode_info *pipe, struct splice_page_batch *batch)
{
	// batch->nr_pages is counted down below, so the original count is saved for the release loop.
	unsigned int nr = batch->nr_pages, done = 0;
	ssize_t ret = 0;
	bool wakeup = false;
	pipe_lock(pipe);
	for (;;) {
		// Tested again after every wait, since the last reader may leave while this task sleeps.
		if (!pipe->readers) {
			(void)send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (pipe->buffer_count < PIPE_BUFFERS) {
			struct pipe_buffer *buf = &pipe->slots[pipe_slot(pipe->first_buffer, pipe->buffer_count)];
			buf->page = batch->pages[done];
			buf->offset = batch->parts[done].offset;
			buf->length = batch->parts[done].len;
			buf->private_ = batch->parts[done].private_;
			buf->ops = batch->ops;
			buf->flags = (batch->flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
			pipe->buffer_count++;
			done++;
			ret += buf->length;
			if (pipe->inode)
				wakeup = true;
			if (!--batch->nr_pages)
				break;
			// A ring filled by this call ends it with a short count. Waiting therefore happens
			// only before the first page is queued, when there is no progress to report yet.
			if (pipe->buffer_count < PIPE_BUFFERS)
				continue;
			break;
		}
		if (int err = pipe_wait_for_room(pipe, batch->flags & SPLICE_F_NONBLOCK, &wakeup); err) {
			if (!ret)
				ret = err;
			break;
		}
	}
	pipe_unlock(pipe);
	// Done after the unlock, so a woken reader does not at once block on the pipe's mutex.
	if (wakeup)
		pipe_wake_readers(pipe);
	// Pages from done onwards never reached the ring. If 5 of 8 were queued, entries 5, 6 and 7
	// are released here.
	while (done < nr)
		batch->release_page(batch, done++);
	return ret;
}
EXPORT_SYMBOL(splice_pages_to_pipe);

// Queues references to the file's cache pages instead of copying them. It first collects a
// referenced page for each index, then starts reads and works out each part, then hands the batch
// to the pipe. Position and length are clamped to the file size, and *ppos moves only by what the
// pipe accepted.
ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				 unsigned int flags)
{
	struct address_space *mapping = in->f_mapping;
	struct inode *inode = mapping->host;
	loff_t isize = READ_ONCE(inode->i_size);
	if (*ppos >= isize)
		return 0;
	if ((loff_t)len > isize - *ppos)
		len = (size_t)(isize - *ppos);

	struct page *pages[PIPE_BUFFERS];
	struct page_part parts[PIPE_BUFFERS];
	unsigned long index = (unsigned long)(*ppos >> PAGE_SHIFT);
	unsigned int loff = (unsigned int)(*ppos & (PAGE_SIZE - 1));
	// Counts the pages touched, including a partial first one. With 4096-byte pages, position 5000
	// and length 7000 give index 1, loff 904 and (7000 + 904 + 4095) >> 12 = 2 pages.
	unsigned long req_pages = (len + loff + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned int nr_pages = (unsigned int)min(req_pages, (unsigned long)PIPE_BUFFERS);
	// Takes the run of pages already cached from index on. Only the gap after it needs read-ahead
	// and the slower loop below.
	unsigned int found = find_get_pages_contig(mapping, index, nr_pages, pages);
	index += found;
	if (found < nr_pages)
		page_cache_sync_readahead(mapping, &in->f_ra, in, index, req_pages - found);
	int error = 0;
	while (found < nr_pages) {
		struct page *page = find_get_page(mapping, index);
		if (!page) {
			page = page_cache_alloc_cold(mapping);
			if (!page)
				break;
			error = page_cache_insert_lru(page, mapping, index, mapping_gfp_mask(mapping));
			if (error) {
				put_page(page);
				// Another task inserted a page at this index first. The new page has been dropped,
				// and the lookup is repeated to pick up theirs.
				if (error == -EEXIST) {
					error = 0;
					continue;
				}
				break;
			}
			// A freshly inserted page is locked. It is released here because the second loop locks
			// each page itself before reading it.
			unlock_page(page);
		}
		pages[found++] = page;
		index++;
	}

	// The collecting loop moved index to the end of the run, so it goes back to the first page.
	index = (unsigned long)(*ppos >> PAGE_SHIFT);
	unsigned int used = 0, page_nr;
	for (page_nr = 0; page_nr < found && len; page_nr++, index++) {
		struct page *page = pages[page_nr];
		unsigned int this_len = (unsigned int)min(len, (size_t)(PAGE_SIZE - loff));
		if (page_readahead_marked(page))
			page_cache_async_readahead(mapping, &in->f_ra, in, page, index, req_pages - page_nr);
		if (!PageUptodate(page)) {
			// A nonblocking caller must not sleep on a page another task holds locked. Pages
			// prepared before this one are still queued, and -EAGAIN is returned only when there
			// are none.
			if (flags & SPLICE_F_NONBLOCK) {
				if (!trylock_page(page)) {
					error = -EAGAIN;
					break;
				}
			} else {
				lock_page(page);
			}
			if (!page->mapping) {
				// Truncated under us: whatever is at the index now.
				unlock_page(page);
				// The replacement comes back locked and with its own reference, so the old page's
				// reference is dropped before the array slot is overwritten. If this fails, the
				// slot keeps the old page for the cleanup loop.
				page = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
				if (!page) {
					error = -ENOMEM;
					break;
				}
				put_page(pages[page_nr]);
				pages[page_nr] = page;
			}
			if (PageUptodate(page)) {
				unlock_page(page);
			} else {
				// Starts the read without waiting for it here. The page may enter the pipe
				// unfinished, and splice_cache_buf_confirm waits when its data is needed.
				error = mapping->a_ops->readpage(in, page);
				if (error) {
					if (error == WRITE_TRUNCATED)
						error = 0;
					break;
				}
			}
		}
		// The size may have changed while the page was read.
		isize = READ_ONCE(inode->i_size);
		// An empty file has no last page, and isize - 1 below would be negative.
		if (!isize)
			break;
		unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
		if (index > end_index)
			break;
		if (index == end_index) {
			// Bytes valid in the last page. For a size of 12000 and 4096-byte pages, end_index is
			// 2 and plen is 3808; a size of exactly 8192 gives index 1 and plen 4096, not 0.
			unsigned int plen = (unsigned int)(((isize - 1) & (PAGE_SIZE - 1)) + 1);
			if (plen <= loff)
				break;
			this_len = min(this_len, plen - loff);
			// Nothing lies beyond the last page, so len is cut to this part and the subtraction
			// below ends the loop.
			len = this_len;
		}
		parts[page_nr] = {loff, this_len, 0};
		len -= this_len;
		// Only the first page can start in the middle.
		loff = 0;
		used++;
	}
	// Pages collected but not given a part, after an early break or a shrunken file, still hold
	// references.
	for (unsigned int i = used; i < found; i++)
		put_page(pages[i]);
	in->f_ra.prev_pos = (loff_t)index << PAGE_SHIFT;
	if (!used)
		return error;
	struct splice_page_batch batch = {pages, parts, used, flags, &splice_cache_buf_ops, splice_batch_release_page};
	ssize_t ret = splice_pages_to_pipe(pipe, &batch);
	if (ret > 0)
		*ppos += ret;
	return ret;
}
EXPORT_SYMBOL(generic_file_splice_read);

// Resets the progress counters. The calling order is begin once, then next and feed alternately
// while they return above 0, then end once, with the pipe locked throughout.
void splice_from_pipe_begin(struct splice_request *sd)
{
	sd->num_spliced = 0;
	sd->need_wakeup = false;
}
EXPORT_SYMBOL(splice_from_pipe_begin);

// Waits for data: 1 when a buffer is present, 0 when the transfer should end, negative on error.
int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_request *sd)
{
	while (!pipe->buffer_count) {
		if (!pipe->writers)
			return 0;
		// Once some bytes have moved and no writer is blocked on the pipe, a short count is
		// returned rather than sleeping for more.
		if (!pipe->waiting_writers && sd->num_spliced)
			return 0;
		if (sd->flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		// Slots freed earlier must be announced before sleeping. Otherwise writers would wait for
		// room while this task waits for their data.
		if (sd->need_wakeup) {
			splice_wake_pipe_writers(pipe);
			sd->need_wakeup = false;
		}
		pipe_sleep(pipe);
	}
	return 1;
}
EXPORT_SYMBOL(splice_from_pipe_next);

// Offers buffers to the actor from the oldest on. Returns 1 when the ring ran dry with bytes still
// wanted, 0 when the request is complete or the actor stopped, or the actor's error.
int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_request *sd, splice_actor_t actor)
{
	while (pipe->buffer_count) {
		struct pipe_buffer *buf = &pipe->slots[pipe->first_buffer];
		sd->len = min(buf->length, sd->total_len);
		int ret = actor(pipe, buf, sd);
		// -ENODATA means the page was truncated away. It ends the transfer like end of data, and
		// bytes moved earlier still count.
		if (ret <= 0)
			return ret == -ENODATA ? 0 : ret;
		// The actor may take less than it was offered, so the buffer stays at the head with its
		// remainder and is offered again on the next pass.
		buf->offset += ret;
		buf->length -= ret;
		sd->num_spliced += ret;
		sd->len -= ret;
		sd->pos += ret;
		sd->total_len -= ret;
		// Only a fully drained buffer gives its slot back. The release comes before first_buffer
		// moves on, while buf is still the head.
		if (!buf->length) {
			pipe_slot_release(pipe, buf);
			pipe->first_buffer = pipe_slot(pipe->first_buffer, 1);
			pipe->buffer_count--;
			if (pipe->inode)
				sd->need_wakeup = true;
		}
		if (!sd->total_len)
			return 0;
	}
	return 1;
}
EXPORT_SYMBOL(splice_from_pipe_feed);

// Sends the wake-up that feed left pending, if next has not sent it already.
void splice_from_pipe_end(struct pipe_inode_info *pipe, struct splice_request *sd)
{
	if (sd->need_wakeup)
		splice_wake_pipe_writers(pipe);
}
EXPORT_SYMBOL(splice_from_pipe_end);

// Runs the whole begin, next, feed, end cycle. The caller holds the pipe lock, which lets
// vmsplice_out_of_pipe run several requests under one lock.
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_request *sd, splice_actor_t actor)
{
	int ret;
	splice_from_pipe_begin(sd);
	do {
		ret = splice_from_pipe_next(pipe, sd);
		if (ret > 0)
			ret = splice_from_pipe_feed(pipe, sd, actor);
	} while (ret > 0);
	splice_from_pipe_end(pipe, sd);
	// Bytes already moved take precedence over a later error, as they have left the pipe and the
	// caller must hear of them.
	return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}
EXPORT_SYMBOL(__splice_from_pipe);

ssize_t splice_from_pipe_run(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			     unsigned int flags, splice_actor_t actor)
{
	struct splice_request sd = {};
	// total_len is 32 bits wide. A longer request is capped, not wrapped, and shows up as a short
	// count.
	sd.total_len = (u32)min(len, (size_t)UINT32_MAX);
	sd.flags = flags;
	sd.target.file = out;
	sd.pos = *ppos;
	pipe_lock(pipe);
	ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
	pipe_unlock(pipe);
	return ret;
}
EXPORT_SYMBOL(splice_from_pipe_run);

} // extern "C"

namespace {

// Sends one buffer's page by reference. pos is a copy, so the callee cannot move sd->pos; the feed
// loop advances it by the returned count.
int splice_actor_sendpage(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_request *sd)
{
	struct file *file = sd->target.file;
	loff_t pos = sd->pos;
	if (int err = buf->ops->confirm(pipe, buf); err)
		return err;
	// Hints that more data follows. With 4096 bytes offered out of 10000 it is 1; for the final
	// piece, where len equals total_len, it is 0 unless the caller set SPLICE_F_MORE.
	int more = (sd->flags & SPLICE_F_MORE) || sd->len < sd->total_len;
	return (int)file->f_op->sendpage(file, buf->page, (int)buf->offset, sd->len, &pos, more);
}

} // namespace

extern "C" {

ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				unsigned int flags)
{
	return splice_from_pipe_run(pipe, out, ppos, len, flags, splice_actor_sendpage);
}
EXPORT_SYMBOL(generic_splice_sendpage);

// Writes one piece of a buffer into the target's page cache, never crossing a page boundary of the
// file. It returns the bytes written, and the feed loop calls again for any remainder.
int pipe_to_file(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_request *sd)
{
	struct file *file = sd->target.file;
	struct address_space *mapping = file->f_mapping;
	if (int err = buf->ops->confirm(pipe, buf); err)
		return err;
	unsigned int offset = (unsigned int)(sd->pos & (PAGE_SIZE - 1));
	unsigned int this_len = sd->len;
	// With 4096-byte pages, position 5000 and 4096 bytes on offer, offset is 904 and this_len
	// becomes 3192. The other 904 bytes go to the next page on the following call.
	if (this_len + offset > PAGE_SIZE)
		this_len = (unsigned int)PAGE_SIZE - offset;
	struct page *page;
	void *fsdata;
	if (int err = pagecache_write_begin(file, mapping, sd->pos, this_len, WRITE_UNINTERRUPTIBLE, &page, &fsdata);
	    err)
		return err;
	// When the pipe holds the very page being written, the bytes are already in place and the copy
	// is skipped.
	if (buf->page != page) {
		char *src = static_cast<char *>(buf->ops->map(pipe, buf, 1));
		memcpy(static_cast<char *>(page_address(page)) + offset, src + buf->offset, this_len);
		buf->ops->unmap(pipe, buf, src);
	}
	return pagecache_write_end(file, mapping, sd->pos, this_len, this_len, page, fsdata);
}
EXPORT_SYMBOL(pipe_to_file);

} // extern "C"

namespace {

// The page-cache write side; the target inode's mutex taken here around
// each feed, or held by the caller throughout.
ssize_t file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			  unsigned int flags, bool lock_target)
{
	struct address_space *mapping = out->f_mapping;
	struct inode *inode = mapping->host;
	struct splice_request sd = {};
	sd.total_len = (u32)min(len, (size_t)UINT32_MAX);
	sd.flags = flags;
	sd.target.file = out;
	sd.pos = *ppos;
	ssize_t ret;
	// Lock order: the pipe's inode, then the target's.
	pipe_lock(pipe);
	splice_from_pipe_begin(&sd);
	// The caller already holds the target's mutex, so the set-id bits can be dropped once up
	// front. In the other mode this has to happen inside the loop, under the mutex.
	if (!lock_target) {
		ret = file_remove_suid(out);
		if (ret)
			goto end;
	}
	do {
		ret = splice_from_pipe_next(pipe, &sd);
		if (ret <= 0)
			break;
		// Taken only after splice_from_pipe_next has found data, so the target's mutex is not held
		// while sleeping for a writer.
		if (lock_target) {
			mutex_lock(&inode->i_mutex);
			ret = file_remove_suid(out);
			if (!ret)
				ret = splice_from_pipe_feed(pipe, &sd, pipe_to_file);
			mutex_unlock(&inode->i_mutex);
		} else {
			ret = splice_from_pipe_feed(pipe, &sd, pipe_to_file);
		}
	} while (ret > 0);
// Reached on errors too: end must still send a pending wake-up, and the pipe must be unlocked.
end:
	splice_from_pipe_end(pipe, &sd);
	pipe_unlock(pipe);
	if (sd.num_spliced)
		ret = (ssize_t)sd.num_spliced;
	if (ret > 0) {
		*ppos += ret;
		if ((out->f_flags & O_SYNC) || inode_needs_sync(inode)) {
			if (lock_target)
				mutex_lock(&inode->i_mutex);
			int err = generic_osync_inode(inode, mapping, OSYNC_METADATA | OSYNC_DATA);
			if (lock_target)
				mutex_unlock(&inode->i_mutex);
			if (err)
				ret = err;
		}
		balance_dirty_pages_ratelimited_nr(mapping, (unsigned long)(ret + PAGE_SIZE - 1) >> PAGE_SHIFT);
	}
	return ret;
}

} // namespace

extern "C" {

ssize_t generic_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				  unsigned int flags)
{
	return file_splice_write(pipe, out, ppos, len, flags, true);
}
EXPORT_SYMBOL(generic_file_splice_write);

ssize_t generic_file_splice_write_nolock(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
					 unsigned int flags)
{
	return file_splice_write(pipe, out, ppos, len, flags, false);
}
EXPORT_SYMBOL(generic_file_splice_write_nolock);

long splice_file_to_pipe(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags)
{
	if (!in->f_op || !in->f_op->splice_read)
		return -EINVAL;
	if (!(in->f_mode & FILE_MODE_READ))
		return -EBADF;
	// The result is the length to use from here on, which may differ from len; a negative value is
	// an error.
	ssize_t n = rw_area_check(0, in, ppos, len);
	if (n < 0)
		return n;
	return in->f_op->splice_read(in, ppos, pipe, (size_t)n, flags);
}
EXPORT_SYMBOL(splice_file_to_pipe);

long splice_pipe_to_file(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags)
{
	if (!out->f_op || !out->f_op->splice_write)
		return -EINVAL;
	if (!(out->f_mode & FILE_MODE_WRITE))
		return -EBADF;
	// Data goes to the given position, which contradicts append mode.
	if (out->f_flags & O_APPEND)
		return -EINVAL;
	ssize_t n = rw_area_check(1, out, ppos, len);
	if (n < 0)
		return n;
	return out->f_op->splice_write(pipe, out, ppos, (size_t)n, flags);
}
EXPORT_SYMBOL(splice_pipe_to_file);

// Moves data from a file to an actor through a pipe private to the current task, one ring's worth
// at a time. sd->pos follows the input position, and the result is the bytes the actor consumed,
// or the last status when there were none.
ssize_t splice_direct_to_actor(struct file *in, struct splice_request *sd, splice_direct_actor_t actor)
{
	unsigned short mode = file_inode(in)->i_mode;
	// Only regular files and block devices are accepted as input.
	if (!S_ISREG(mode) && !S_ISBLK(mode))
		return -EINVAL;
	// The pipe is kept in the task and reused by later calls, so each call must leave it empty.
	struct pipe_inode_info *pipe = current->splice_pipe;
	if (!pipe) {
		pipe = pipe_info_alloc(nullptr);
		if (!pipe)
			return -ENOMEM;
		// Private to the task: the actor side never finds it without a reader.
		pipe->readers = 1;
		current->splice_pipe = pipe;
	}
	ssize_t ret = 0, bytes = 0;
	size_t len = sd->total_len;
	unsigned int flags = sd->flags;
	// The actor empties the pipe each pass, so it never waits for room.
	sd->flags &= ~SPLICE_F_NONBLOCK;
	while (len) {
		loff_t pos = sd->pos, prev_pos = pos;
		ret = splice_file_to_pipe(in, &pos, pipe, len, flags);
		if (ret <= 0)
			break;
		size_t read_len = (size_t)ret;
		sd->total_len = (u32)read_len;
		ret = actor(pipe, sd);
		if (ret <= 0) {
			// The actor consumed nothing, so the position goes back to where this pass began.
			sd->pos = prev_pos;
			break;
		}
		bytes += ret;
		len -= (size_t)ret;
		sd->pos = pos;
		// A short pass leaves unread data in the pipe. If 65536 bytes were read from position 0
		// and 10000 taken, the position becomes 10000, and the leftover buffers are discarded
		// below.
		if ((size_t)ret < read_len) {
			sd->pos = prev_pos + ret;
			break;
		}
	}
	// Walks all slots, not just buffer_count of them; a set ops pointer marks a slot that still
	// holds a page.
	for (struct pipe_buffer &buf : pipe->slots)
		if (buf.ops)
			pipe_slot_release(pipe, &buf);
	pipe->buffer_count = pipe->first_buffer = 0;
	touch_atime(in->f_path.mnt, in->f_path.dentry);
	return bytes ? bytes : ret;
}
EXPORT_SYMBOL(splice_direct_to_actor);

} // extern "C"

namespace {

ssize_t splice_direct_actor(struct pipe_inode_info *pipe, struct splice_request *sd)
{
	return splice_pipe_to_file(pipe, sd->target.file, &sd->pos, sd->total_len, sd->flags);
}

} // namespace

// Joins an input file to an output file through the task's private pipe. *ppos is the input
// position and is updated only when something moved.
extern "C" long splice_direct(struct file *in, loff_t *ppos, struct file *out, size_t len, unsigned int flags)
{
	struct splice_request sd = {};
	sd.total_len = (u32)min(len, (size_t)UINT32_MAX);
	sd.flags = flags;
	sd.target.file = out;
	sd.pos = *ppos;
	ssize_t ret = splice_direct_to_actor(in, &sd, splice_direct_actor);
	if (ret > 0)
		*ppos = sd.pos;
	return ret;
}
EXPORT_SYMBOL(splice_direct);

// The three calls.
namespace {

// Holds a file for one call and drops it on every return path. Copying is deleted because two
// owners would release the same reference twice.
struct file_ref {
	struct file *file;
	int fput_needed;
	// fget_fast fills fput_needed while file is being initialised. Members initialise in
	// declaration order, so an initialiser on fput_needed would run afterwards and wipe out the
	// answer.
	explicit file_ref(int fd) : file(fget_fast((unsigned int)fd, &fput_needed)) {}
	~file_ref()
	{
		if (file && fput_needed)
			fput(file);
	}
	file_ref(const file_ref &) = delete;
	file_ref &operator=(const file_ref &) = delete;
};

// The offset a call names, or the file's own position.
long splice_through(struct file *seek_file, user_in<loff_t> off, loff_t *local, loff_t **ppos)
{
	if (off.is_null()) {
		*ppos = &seek_file->f_pos;
		return 0;
	}
	// A file that cannot seek has no use for an explicit offset.
	if (seek_file->f_op && seek_file->f_op->llseek == no_llseek)
		return -EINVAL;
	if (copy_from(local, off))
		return -EFAULT;
	*ppos = local;
	return 0;
}

// Exactly one branch runs, chosen by which end is a pipe. The pipe side may not name an offset;
// the other side uses the user's offset, written back afterwards, or the file's own position. If
// neither end is a pipe, the result is -EINVAL.
long do_splice(struct file *in, user_inout<loff_t> off_in, struct file *out, user_inout<loff_t> off_out, size_t len,
	       unsigned int flags)
{
	loff_t offset, *ppos;
	long ret;
	// Tested first, so when both ends are pipes the output is handled as the file side.
	if (struct pipe_inode_info *pipe = file_pipe(in)) {
		if (!off_in.is_null())
			return -ESPIPE;
		if ((ret = splice_through(out, off_out, &offset, &ppos)))
			return ret;
		ret = splice_pipe_to_file(pipe, out, ppos, len, flags);
		if (!off_out.is_null() && copy_to(off_out, ppos))
			ret = -EFAULT;
		return ret;
	}
	if (struct pipe_inode_info *pipe = file_pipe(out)) {
		if (!off_out.is_null())
			return -ESPIPE;
		if ((ret = splice_through(in, off_in, &offset, &ppos)))
			return ret;
		ret = splice_file_to_pipe(in, ppos, pipe, len, flags);
		if (!off_in.is_null() && copy_to(off_in, ppos))
			ret = -EFAULT;
		return ret;
	}
	return -EINVAL;
}

// Waits for the input of a tee to hold a buffer: 0 to go on (also when
// no writer is left), or an error.
int tee_wait_input(struct pipe_inode_info *pipe, unsigned int flags)
{
	// A peek without the lock, good only for skipping the wait. tee_link_buffers checks the count
	// again with both pipes locked.
	if (READ_ONCE(pipe->buffer_count))
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (!pipe->buffer_count) {
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!pipe->writers)
			break;
		// When a writer is already blocked on the pipe, data is about to come, so even a
		// nonblocking caller sleeps for it.
		if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
			ret = -EAGAIN;
			break;
		}
		pipe_sleep(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

// Waits for a free slot in a tee's output. The answer may be stale once the lock is dropped, so
// tee_link_buffers tests again for room and readers.
int tee_wait_output(struct pipe_inode_info *pipe, unsigned int flags)
{
	if (READ_ONCE(pipe->buffer_count) < PIPE_BUFFERS)
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (pipe->buffer_count >= PIPE_BUFFERS) {
		if (!pipe->readers) {
			(void)send_sig(SIGPIPE, current, 0);
			ret = -EPIPE;
			break;
		}
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		// Counted as a waiting writer while asleep, so that a reader in splice_from_pipe_next
		// knows somebody is ready to refill the pipe.
		pipe->waiting_writers++;
		pipe_sleep(pipe);
		pipe->waiting_writers--;
	}
	pipe_unlock(pipe);
	return ret;
}

// Duplicates the input's buffers into the output without consuming them.
long tee_link_buffers(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len, unsigned int flags)
{
	long ret = 0;
	// Both pipes are held at once, so the two must differ; sys_tee refuses a pipe paired with
	// itself.
	inode_double_lock(ipipe->inode, opipe->inode);
	for (u32 i = 0;; i++) {
		if (!opipe->readers) {
			(void)send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (i >= ipipe->buffer_count || opipe->buffer_count >= PIPE_BUFFERS)
			break;
		struct pipe_buffer *ibuf = &ipipe->slots[pipe_slot(ipipe->first_buffer, i)];
		struct pipe_buffer *obuf = &opipe->slots[pipe_slot(opipe->first_buffer, opipe->buffer_count)];
		// The copy needs its own page reference, taken before the slot is duplicated, since each
		// pipe will release its buffer separately.
		ibuf->ops->get(ipipe, ibuf);
		*obuf = *ibuf;
		// The input still uses the page, so the copy must not pass as a gift that a consumer could
		// steal.
		obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
		// The page is shared now: a write appending into it through the
		// copy would change bytes the input still holds.
		obuf->flags |= PIPE_BUF_FLAG_NO_MERGE;
		// Trims only the copy. With len 5000 and two 4096-byte buffers, the second copy gets 904
		// bytes and the input keeps all 8192.
		if (obuf->length > len)
			obuf->length = (u32)len;
		opipe->buffer_count++;
		ret += obuf->length;
		len -= obuf->length;
		if (!len)
			break;
	}
	if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK))
		ret = -EAGAIN;
	inode_double_unlock(ipipe->inode, opipe->inode);
	if (ret > 0) {
		full_barrier();
		if (waitqueue_active(&opipe->wait))
			wake_up_interruptible(&opipe->wait);
		kill_fasync(&opipe->async_readers, SIGIO, POLL_IN);
	}
	return ret;
}

// The next user segment: 0, -EFAULT when it cannot be read or lies
// outside user memory; a length of 0 ends the list (1).
int vmsplice_next_segment(user_in<struct iovec> iov, struct iovec *entry)
{
	// The segment is copied into kernel memory once, so the values checked are the values used
	// even if the process changes its array meanwhile.
	if (copy_from(entry, iov))
		return -EFAULT;
	if (!entry->iov_len)
		return 1;
	return access_ok(entry->iov_base, entry->iov_len) ? 0 : -EFAULT;
}

// The user segments mapped into at most a ring's worth of pages: how many,
// or the error when none.
int vmsplice_map_user_pages(user_in<struct iovec> iov, unsigned long nr_segs, struct page **pages,
			    struct page_part *parts, unsigned int flags)
{
	int buffers = 0, error = 0;
	for (; nr_segs; nr_segs--, iov = iov.at(1)) {
		struct iovec entry;
		if ((error = vmsplice_next_segment(iov, &entry))) {
			if (error > 0)
				error = 0;
			break;
		}
		unsigned long base = (unsigned long)entry.iov_base;
		size_t len = entry.iov_len;
		unsigned int off = (unsigned int)(base & (PAGE_SIZE - 1));
		// A gift hands over whole pages, so both start and length must be page-aligned.
		if ((flags & SPLICE_F_GIFT) && (off || (len & (PAGE_SIZE - 1)))) {
			error = -EINVAL;
			break;
		}
		// With 4096-byte pages, a segment starting 100 bytes into a page and 5000 long needs (100
		// + 5000 + 4095) >> 12 = 2 pages, with parts of 3996 and 1004 bytes. The count is then
		// limited to the slots left in the arrays.
		unsigned long npages = (off + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
		npages = min(npages, (unsigned long)(PIPE_BUFFERS - buffers));
		// May pin fewer pages than asked; the positive result is the number of array entries
		// filled, each holding a reference.
		error = get_user_pages_fast(base, (int)npages, 0, &pages[buffers]);
		if (error <= 0)
			break;
		for (int i = 0; i < error; i++) {
			unsigned int plen = (unsigned int)min(len, (size_t)(PAGE_SIZE - off));
			parts[buffers] = {off, plen, 0};
			off = 0;
			buffers++;
			len -= plen;
		}
		// Stops at the first segment not fully mapped, so that the pipe receives a gapless prefix
		// of the user's data.
		if (len || (unsigned long)error < npages || buffers == PIPE_BUFFERS)
			break;
	}
	return buffers ? buffers : error;
}

// Queues user pages by reference. splice_pages_to_pipe takes over the pinned pages, including
// those it cannot place.
long vmsplice_into_pipe(struct file *file, user_in<struct iovec> iov, unsigned long nr_segs, unsigned int flags)
{
	struct pipe_inode_info *pipe = file_pipe(file);
	if (!pipe)
		return -EBADF;
	struct page *pages[PIPE_BUFFERS];
	struct page_part parts[PIPE_BUFFERS];
	int n = vmsplice_map_user_pages(iov, nr_segs, pages, parts, flags);
	if (n <= 0)
		return n;
	struct splice_page_batch batch = {pages, parts, (u32)n, flags, &splice_user_buf_ops, splice_batch_release_page};
	return splice_pages_to_pipe(pipe, &batch);
}

// Copies one piece to user memory and moves the target address along, so successive buffers land
// one after another.
int splice_actor_user(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_request *sd)
{
	if (int err = buf->ops->confirm(pipe, buf); err)
		return err;
	char *src = static_cast<char *>(buf->ops->map(pipe, buf, 0));
	unsigned long left = copy_to_user(sd->target.user_addr, src + buf->offset, sd->len);
	buf->ops->unmap(pipe, buf, src);
	// A partial copy counts as a failure of the whole piece: the buffer is not advanced and its
	// bytes remain in the pipe.
	if (left)
		return -EFAULT;
	sd->target.user_addr = static_cast<char *>(sd->target.user_addr) + sd->len;
	return (int)sd->len;
}

// Drains the pipe into the user's segments in turn under one lock. Bytes delivered to earlier
// segments take precedence over a later error.
long vmsplice_out_of_pipe(struct file *file, user_in<struct iovec> iov, unsigned long nr_segs, unsigned int flags)
{
	struct pipe_inode_info *pipe = file_pipe(file);
	if (!pipe)
		return -EBADF;
	long ret = 0;
	pipe_lock(pipe);
	for (; nr_segs; nr_segs--, iov = iov.at(1)) {
		struct iovec entry;
		int err = vmsplice_next_segment(iov, &entry);
		if (!err && !entry.iov_base)
			err = -EFAULT;
		if (err) {
			if (err < 0 && !ret)
				ret = err;
			break;
		}
		struct splice_request sd = {};
		sd.total_len = (u32)min(entry.iov_len, (size_t)UINT32_MAX);
		sd.flags = flags;
		sd.target.user_addr = entry.iov_base;
		ssize_t n = __splice_from_pipe(pipe, &sd, splice_actor_user);
		if (n < 0) {
			if (!ret)
				ret = n;
			break;
		}
		ret += n;
		// A segment left partly filled means the pipe ran dry or the 32-bit cap was hit; going on
		// would leave a hole in the user's data.
		if ((size_t)n < entry.iov_len)
			break;
	}
	pipe_unlock(pipe);
	return ret;
}

} // namespace

extern "C" {

// A zero length succeeds before either descriptor is looked at. Otherwise the input must be open
// for reading and the output for writing.
long sys_splice(int fd_in, user_inout<loff_t> off_in, int fd_out, user_inout<loff_t> off_out, size_t len, unsigned int flags)
{
	if (!len)
		return 0;
	file_ref in(fd_in);
	if (!in.file || !(in.file->f_mode & FILE_MODE_READ))
		return -EBADF;
	file_ref out(fd_out);
	if (!out.file || !(out.file->f_mode & FILE_MODE_WRITE))
		return -EBADF;
	return do_splice(in.file, off_in, out.file, off_out, len, flags);
}

long sys_tee(int fd_in, int fd_out, size_t len, unsigned int flags)
{
	if (!len)
		return 0;
	file_ref in(fd_in);
	if (!in.file || !(in.file->f_mode & FILE_MODE_READ))
		return -EBADF;
	file_ref out(fd_out);
	if (!out.file || !(out.file->f_mode & FILE_MODE_WRITE))
		return -EBADF;
	struct pipe_inode_info *ipipe = file_pipe(in.file), *opipe = file_pipe(out.file);
	if (!ipipe || !opipe || ipipe == opipe)
		return -EINVAL;
	// Input first, then output, each locked only for its own wait. Either may change before both
	// are locked for linking, so a result of 0 or a short count is possible.
	long ret = tee_wait_input(ipipe, flags);
	if (!ret)
		ret = tee_wait_output(opipe, flags);
	if (!ret)
		ret = tee_link_buffers(ipipe, opipe, len, flags);
	return ret;
}

long sys_vmsplice(int fd, user_in<struct iovec> iov, unsigned long nr_segs, unsigned int flags)
{
	if (nr_segs > VMSPLICE_MAX_SEGMENTS)
		return -EINVAL;
	if (!nr_segs)
		return 0;
	file_ref f(fd);
	if (!f.file)
		return -EBADF;
	// The descriptor's mode picks the direction. One open for both reading and writing is treated
	// as the writing end.
	if (f.file->f_mode & FILE_MODE_WRITE)
		return vmsplice_into_pipe(f.file, iov, nr_segs, flags);
	if (f.file->f_mode & FILE_MODE_READ)
		return vmsplice_out_of_pipe(f.file, iov, nr_segs, flags);
	return -EBADF;
}

} // extern "C"
