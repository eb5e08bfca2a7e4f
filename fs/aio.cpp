// I/O requests: the synchronous kiocb that its submitter waits for in
// place, and the queued requests of a context, whose completions go to a
// ring mapped into the submitter's space.
#include <quarn/aio.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/eventfd.h>
#include <quarn/file.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/ktime.h>
#include <quarn/mm.h>
#include <quarn/memory.h>
#include <quarn/mman.h>
#include <quarn/pagevec.h>
#include <quarn/printk.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/syscalls.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>
#include <quarn/user_copies.h>
#include <quarn/user_ptr.h>
#include <quarn/export.h>
#include <asm/mmu_context.h>

// Every read and write through an asynchronous method builds one: each
// member is stored once rather than the record cleared first.
static_assert(sizeof(struct kiocb) == 240, "a new kiocb member needs its start value in init_sync_kiocb");

// Fills in a request that its submitter waits for in place. KIOCB_SYNC_KEY sends aio_complete and
// kick_iocb down their synchronous branches, which wake owner, here the current task. Because each
// member is stored separately, one left out would keep whatever the caller's memory held.
extern "C" void init_sync_kiocb(struct kiocb *iocb, struct file *file)
{
	struct task_struct *task = current;
	INIT_LIST_HEAD(&iocb->run_link);
	iocb->state_bits = 0;
	// One reference, which aio_complete insists on finding before it stores 0 to release the
	// waiter.
	iocb->users = 1;
	iocb->key = KIOCB_SYNC_KEY;
	iocb->file = file;
	iocb->ctx = nullptr;
	iocb->cancel = nullptr;
	iocb->retry = nullptr;
	iocb->destructor = nullptr;
	iocb->owner = task;
	iocb->user_data = 0;
	init_waitqueue_entry(&iocb->wait_entry, task);
	iocb->wait_entry.func = autoremove_wake_function;
	iocb->position = 0;
	iocb->fs_private = nullptr;
	iocb->opcode = 0;
	iocb->nbytes = 0;
	iocb->user_buffer = nullptr;
	iocb->bytes_left = 0;
	iocb->inline_vec = {};
	iocb->iovec = nullptr;
	iocb->nr_segs = 0;
	iocb->cur_seg = 0;
	INIT_LIST_HEAD(&iocb->ctx_link);
	iocb->eventfd = nullptr;
}

// Sleeps until aio_complete has dropped users to 0, then returns the result it left in user_data.
// The wait is uninterruptible, so a signal does not end it while the request is still in use.
extern "C" ssize_t wait_on_sync_kiocb(struct kiocb *iocb)
{
	for (;;) {
		// The state is set before users is tested: a completion that lands between the test and
		// io_schedule then makes the task runnable again, and the wakeup is not lost.
		set_current_state(TASK_UNINTERRUPTIBLE);
		// aio_complete stores users 0 before it wakes us.
		if (!__atomic_load_n(&iocb->users, __ATOMIC_ACQUIRE))
			break;
		io_schedule();
	}
	__set_current_state(TASK_RUNNING);
	return (ssize_t)iocb->user_data;
}
EXPORT_SYMBOL(wait_on_sync_kiocb);


// Queued requests: contexts whose completion ring is mapped into the
// submitter's space, submission, retries, completion, cancel and teardown.

namespace {

struct kmem_cache *kiocb_cachep;
struct kmem_cache *kioctx_cachep;
struct workqueue_struct *aio_wq;

// Guards updates of aio_nr, the number of events reserved by all contexts together.
DEFINE_SPINLOCK(aio_nr_lock);

// Requests whose last file reference must be dropped where sleeping is
// allowed; each holds a reference on its context meanwhile.
DEFINE_SPINLOCK(fput_lock);
LIST_HEAD(fput_head);
void aio_fput_routine(struct work_struct *work);
DECLARE_WORK(fput_work, aio_fput_routine);

// Events that fit in one page, with the header counted as one event-sized slot: 4096 / 32 = 128
// for 4096-byte pages.
constexpr unsigned int events_per_page = PAGE_SIZE / sizeof(struct io_event);

struct aio_ring *ring_header(struct aio_ring_info *info)
{
	return (struct aio_ring *)page_address(info->ring_pages[0]);
}

// Slot i follows the 32-byte header.
struct io_event *ring_event(struct aio_ring_info *info, unsigned int i)
{
	// Skipping the header shifts each index by one. With 128 events per page, slot 126 is the last
	// of page 0, and slot 127 becomes position 128, the start of page 1.
	unsigned int pos = i + 1;
	auto *base = (char *)page_address(info->ring_pages[pos / events_per_page]);
	return (struct io_event *)(base + (pos % events_per_page) * sizeof(struct io_event));
}

// The head lives in user memory: whatever the program wrote there, it
// names a slot.
unsigned int ring_head(struct aio_ring_info *info) { return READ_ONCE(ring_header(info)->head) % info->nr; }

// Slots the kernel may still fill. One stays empty so that head == tail means an empty ring and
// not a full one. With nr 255, head 5 and tail 10, five events wait and (5 + 254 - 10) % 255 = 249
// slots are free.
unsigned int ring_free_slots(struct aio_ring_info *info)
{
	return (ring_head(info) + info->nr - 1 - info->tail) % info->nr;
}

void aio_free_ring(struct kioctx *ctx)
{
	struct aio_ring_info *info = &ctx->ring_info;
	for (long i = 0; i < info->nr_pages; i++)
		put_page(info->ring_pages[i]);
	if (info->mmap_size) {
		write_guard g(ctx->mm->mmap_sem);
		// The range is the ring's own: nothing else can fail here.
		(void)do_munmap(ctx->mm, info->mmap_base, info->mmap_size);
	}
	if (info->ring_pages && info->ring_pages != info->internal_pages)
		kfree(info->ring_pages);
	info->ring_pages = nullptr;
	info->nr = 0;
}

int aio_setup_ring(struct kioctx *ctx)
{
	struct aio_ring_info *info = &ctx->ring_info;
	// Two slots more than requested, one of them for the slot that stays empty. The size is then
	// rounded up to whole pages and nr recomputed from it: 128 requests give 130 slots, 4192
	// bytes, two 4096-byte pages and finally (8192 - 32) / 32 = 255 slots.
	unsigned long slots = (unsigned long)ctx->max_reqs + 2;
	long nr_pages = (long)((sizeof(struct aio_ring) + slots * sizeof(struct io_event) + PAGE_SIZE - 1) >> PAGE_SHIFT);
	info->ring_pages = info->internal_pages;
	if (nr_pages > AIO_RING_PAGES) {
		info->ring_pages = (struct page **)kcalloc((size_t)nr_pages, sizeof(struct page *), GFP_KERNEL);
		if (!info->ring_pages)
			return -ENOMEM;
	}
	info->mmap_size = (unsigned long)nr_pages * PAGE_SIZE;
	{
		write_guard g(ctx->mm->mmap_sem);
		info->mmap_base = do_mmap_pgoff(nullptr, 0, info->mmap_size, PROT_READ | PROT_WRITE,
						MAP_ANONYMOUS | MAP_PRIVATE, 0);
		if (IS_ERR((void *)info->mmap_base)) {
			info->mmap_size = 0;
		} else {
			// Takes a reference on each page, so that the kernel can write events through
			// page_address from any context, even if the program unmaps the range.
			int got = get_user_pages(current, ctx->mm, info->mmap_base, (int)nr_pages, 1, 0,
						 info->ring_pages, nullptr);
			info->nr_pages = got > 0 ? got : 0;
		}
	}
	if (info->nr_pages != nr_pages) {
		aio_free_ring(ctx);
		return -ENOMEM;
	}
	// The address of the mapping doubles as the context id that the program passes back and
	// aio_ctx_lookup compares.
	ctx->user_id = info->mmap_base;
	info->nr = (unsigned int)((info->mmap_size - sizeof(struct aio_ring)) / sizeof(struct io_event));
	struct aio_ring *ring = ring_header(info);
	*ring = {};
	ring->id = (u32)ctx->user_id;
	ring->nr = info->nr;
	ring->magic = AIO_RING_MAGIC;
	ring->compat_features = AIO_RING_COMPAT_FEATURES;
	ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
	ring->header_length = sizeof(struct aio_ring);
	return 0;
}

// Final teardown, once the last reference is gone. No request may be left, and the delayed worker
// is stopped first because it uses the context and its mm. max_reqs is read before the context is
// freed, and 0 there means nothing was charged to aio_nr.
void __put_ioctx(struct kioctx *ctx)
{
	BUG_ON(ctx->reqs_active);
	(void)cancel_delayed_work_sync(&ctx->wq);
	aio_free_ring(ctx);
	mmdrop(ctx->mm);
	unsigned int nr = ctx->max_reqs;
	kmem_cache_free(kioctx_cachep, ctx);
	if (nr) {
		spin_guard g(aio_nr_lock);
		BUG_ON(aio_nr < nr);
		aio_nr -= nr;
	}
}

// The worker borrows the submitter's space so that the methods it reruns
// reach the user buffers.
void aio_use_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *active;
	{
		spin_guard g(tsk->alloc_lock);
		active = tsk->active_mm;
		if (active != mm) {
			// active_mm carries a counted reference, so the new space is grabbed here and the one
			// it replaces is dropped after the lock is released. If both are the same, the
			// existing count simply carries on.
			mmgrab(mm);
			tsk->active_mm = mm;
		}
		tsk->mm = mm;
		switch_mm(active, mm, tsk);
	}
	if (active && active != mm)
		mmdrop(active);
}

void aio_unuse_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	spin_guard g(tsk->alloc_lock);
	tsk->mm = nullptr;
	// The space stays the active one (counted) until the next switch.
	enter_lazy_tlb(mm, tsk);
}

// A run link with both pointers empty marks a request whose method is
// running: neither on the run list nor free to be put there.
bool run_link_queued(struct kiocb *iocb) { return iocb->run_link.prev && !list_empty(&iocb->run_link); }

// Frees a request and gives back its place in reqs_active; callers hold ctx_lock. On a dead
// context the last one wakes aio_wait_all, which is why dead has to be set before that wait
// begins.
void really_put_req(struct kioctx *ctx, struct kiocb *req)
{
	if (req->destructor)
		req->destructor(req);
	if (req->iovec && req->iovec != &req->inline_vec)
		kfree(req->iovec);
	kmem_cache_free(kiocb_cachep, req);
	ctx->reqs_active--;
	if (!ctx->reqs_active && ctx->dead)
		wake_up_all(&ctx->wait);
}

// Drops a file reference unless it is the last one; false leaves it held.
bool fput_unless_last(struct file *file)
{
	s64 c = atomic64_read(&file->f_count);
	// A failed exchange reloads c, so the loop tests the fresh count again. From 3 it stores 2 and
	// returns true; at 1 it stops without touching the count, leaving the final release to the
	// caller.
	while (c > 1) {
		if (__atomic_compare_exchange_n(&file->f_count.counter, &c, c - 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return true;
	}
	return false;
}

// Under ctx_lock: 1 when the request is gone (or handed to the deferred
// release).
int aio_req_release(struct kioctx *ctx, struct kiocb *req)
{
	// Drops one reference. At zero the request leaves the active list, and its file and eventfd
	// are put at once unless this is the last reference to either; then the whole request moves to
	// fput_head, still counted in reqs_active until aio_fput_routine frees it.
	req->users--;
	BUG_ON(req->users < 0);
	if (req->users)
		return 0;
	list_del_init(&req->ctx_link);
	req->cancel = nullptr;
	req->retry = nullptr;
	bool defer = false;
	if (req->file && fput_unless_last(req->file))
		req->file = nullptr;
	else if (req->file)
		defer = true;
	if (req->eventfd && fput_unless_last(req->eventfd))
		req->eventfd = nullptr;
	else if (req->eventfd)
		defer = true;
	if (defer) {
		// A final release may sleep: not under this lock.
		atomic_inc(&ctx->users);
		{
			spin_guard g(fput_lock);
			// ctx_link is free for reuse, as the request has just left the active list.
			list_add(&req->ctx_link, &fput_head);
		}
		(void)queue_work(aio_wq, &fput_work);
	} else {
		really_put_req(ctx, req);
	}
	return 1;
}

// Drains fput_head one request at a time, calling fput with no lock held. It runs as a work item
// and is also called directly by aio_get_req, so the list may empty under either caller.
void aio_fput_routine(struct work_struct *)
{
	for (;;) {
		struct kiocb *req;
		{
			// Interrupts must be off here: aio_req_release takes this lock inside ctx_lock, and a
			// completion interrupting the holder on the same processor would deadlock.
			irqsave_guard g(fput_lock);
			if (list_empty(&fput_head))
				return;
			req = list_entry(fput_head.next, struct kiocb, ctx_link);
			list_del_init(&req->ctx_link);
		}
		struct kioctx *ctx = req->ctx;
		if (req->file)
			fput(req->file);
		if (req->eventfd)
			fput(req->eventfd);
		req->file = req->eventfd = nullptr;
		{
			spin_irq_guard g(ctx->ctx_lock);
			really_put_req(ctx, req);
		}
		// Returns the context reference taken when the request was deferred. It comes last, since
		// really_put_req and the unlocking still use the context.
		aio_put_ctx(ctx);
	}
}

struct kiocb *aio_req_alloc(struct kioctx *ctx)
{
	auto *req = (struct kiocb *)kmem_cache_alloc(kiocb_cachep, GFP_KERNEL);
	if (!req)
		return nullptr;
	*req = {};
	INIT_LIST_HEAD(&req->run_link);
	INIT_LIST_HEAD(&req->ctx_link);
	// One reference belongs to the submitter, which drops it at the end of aio_submit_one, and one
	// to the completion, dropped in aio_complete. The request thus outlives a completion that
	// arrives while its method is still returning.
	req->users = 2;
	req->ctx = ctx;
	init_waitqueue_func_entry(&req->wait_entry, nullptr);
	bool taken = false;
	{
		spin_irq_guard g(ctx->ctx_lock);
		// Reserves room for the event in advance, so aio_complete can store it without checking
		// for a full ring. An empty ring of 255 slots has 254 free, so at most 254 requests can be
		// active; unread events lower that limit.
		if ((unsigned int)ctx->reqs_active < ring_free_slots(&ctx->ring_info)) {
			list_add(&req->ctx_link, &ctx->active_reqs);
			ctx->reqs_active++;
			taken = true;
		}
	}
	if (!taken) {
		kmem_cache_free(kiocb_cachep, req);
		return nullptr;
	}
	return req;
}

// Requests waiting for their deferred release hold slots: finish them
// once before refusing.
struct kiocb *aio_get_req(struct kioctx *ctx)
{
	struct kiocb *req = aio_req_alloc(ctx);
	if (!req) {
		aio_fput_routine(nullptr);
		req = aio_req_alloc(ctx);
	}
	return req;
}

void aio_queue_run(struct kioctx *ctx)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	// A sleeping reaper needs the worker soon, hence one jiffy. Otherwise the delay is 100, as a
	// later aio_read_events may run the list itself. The fence orders the caller's queueing before
	// the look at the wait queue.
	unsigned long delay = waitqueue_active(&ctx->wait) ? 1 : 100;
	(void)queue_delayed_work(aio_wq, &ctx->wq, delay);
}

// Under ctx_lock.
bool queue_kicked_iocb(struct kiocb *iocb)
{
	// Refuses a request that is already on a run list, and one whose method is running. In the
	// second case the KIF_KICKED bit remembers the kick and aio_run_iocb queues the request
	// afterwards.
	if (!list_empty(&iocb->run_link) || !iocb->run_link.prev)
		return false;
	list_add_tail(&iocb->run_link, &iocb->ctx->run_list);
	return true;
}

// Under ctx_lock, which it drops around the method.
ssize_t aio_run_iocb(struct kiocb *iocb)
{
	struct kioctx *ctx = iocb->ctx;
	ssize_t (*retry)(struct kiocb *) = iocb->retry;
	if (!retry) {
		printk("aio_run_iocb: iocb->ki_retry = NULL\n");
		return 0;
	}
	// Cleared before the method runs, so that a kick arriving during the call is seen as new.
	// Clearing it afterwards would erase that kick and could leave the request asleep for good.
	clear_bit(KIF_KICKED, &iocb->state_bits);
	iocb->run_link.next = iocb->run_link.prev = nullptr;
	spin_unlock_irq(&ctx->ctx_lock);
	ssize_t ret;
	if (test_bit(KIF_CANCELLED, &iocb->state_bits)) {
		// A cancelled request is completed without calling its method; aio_complete then drops the
		// reference but stores no event.
		ret = -EINTR;
		(void)aio_complete(iocb, ret, 0);
	} else {
		ret = retry(iocb);
		if (ret != -EIOCBRETRY && ret != -EIOCBQUEUED)
			(void)aio_complete(iocb, ret, 0);
	}
	spin_lock_irq(&ctx->ctx_lock);
	// Only a request still in its method's hands may be touched here.
	if (ret == -EIOCBRETRY) {
		INIT_LIST_HEAD(&iocb->run_link);
		// Catches a kick from during the call: kick_iocb set the bit but could not queue the
		// request, because both link pointers were null. Now that the link is valid again, it is
		// queued here.
		if (test_bit(KIF_KICKED, &iocb->state_bits) && queue_kicked_iocb(iocb))
			aio_queue_run(ctx);
	}
	return ret;
}

// Under ctx_lock: one pass over the run list; whether more got queued.
bool aio_run_list(struct kioctx *ctx)
{
	LIST_HEAD(run_list);
	// Moving the list aside limits the pass to what was queued at its start. A request that is
	// kicked again meanwhile lands on ctx->run_list and waits for the next pass.
	list_splice_init(&ctx->run_list, &run_list);
	while (!list_empty(&run_list)) {
		struct kiocb *iocb = list_entry(run_list.next, struct kiocb, run_link);
		list_del_init(&iocb->run_link);
		// aio_run_iocb drops the lock, and a completion in that window may release the other
		// references; this one keeps the request valid until the pass has finished with it.
		iocb->users++;
		(void)aio_run_iocb(iocb);
		(void)aio_req_release(ctx, iocb);
	}
	return !list_empty(&ctx->run_list);
}

void aio_run_all(struct kioctx *ctx)
{
	spin_irq_guard g(ctx->ctx_lock);
	while (aio_run_list(ctx))
		;
}

// Runs one pass in the submitter's address space, then requeues itself without delay if more work
// arrived, instead of looping and holding up the workqueue. The mm is switched outside ctx_lock.
void aio_kick_worker(struct work_struct *work)
{
	struct kioctx *ctx = container_of(work, struct kioctx, wq.work);
	aio_use_mm(ctx->mm);
	bool more;
	{
		spin_irq_guard g(ctx->ctx_lock);
		more = aio_run_list(ctx);
	}
	aio_unuse_mm(ctx->mm);
	if (more)
		(void)queue_delayed_work(aio_wq, &ctx->wq, 0);
}

// Wake function of a queued request: where a synchronous waiter would be made runnable, this takes
// the entry off the wait queue and kicks the request so that its method is tried again.
int aio_wake_entry(struct wait_queue_entry *wait, unsigned int, int, void *)
{
	struct kiocb *iocb = container_of(wait, struct kiocb, wait_entry);
	list_del_init(&wait->task_list);
	kick_iocb(iocb);
	return 1;
}

// Whole segments consumed move cur_seg on.
void aio_advance_segments(struct kiocb *iocb, size_t done)
{
	// With segments of 4096 and 1000 bytes and done 5000, the first is used up and cur_seg becomes
	// 1; the remaining 904 bytes leave 96 in the second. The segments are changed in place, so a
	// retry resumes exactly there.
	while (done && iocb->cur_seg < iocb->nr_segs) {
		struct iovec *iov = &iocb->iovec[iocb->cur_seg];
		size_t step = done < iov->iov_len ? done : iov->iov_len;
		iov->iov_base = (char *)iov->iov_base + step;
		iov->iov_len -= step;
		iocb->bytes_left -= step;
		done -= step;
		if (!iov->iov_len)
			iocb->cur_seg++;
	}
}

bool is_read_command(u16 opcode) { return opcode == IOCB_CMD_PREAD || opcode == IOCB_CMD_PREADV; }

// Retry method for the four read and write commands. It calls the file's method until everything
// is transferred, an error or end of file appears, or a pipe or socket read returns some data.
// Progress lives in the request, so each later call continues the same transfer.
ssize_t aio_rw_retry(struct kiocb *iocb)
{
	struct file *file = iocb->file;
	const bool reading = is_read_command(iocb->opcode);
	auto method = reading ? file->f_op->aio_read : file->f_op->aio_write;
	const unsigned int mode = file_inode(file)->i_mode;
	if (iocb->position < 0)
		return -EINVAL;
	ssize_t ret;
	do {
		ret = method(iocb, &iocb->iovec[iocb->cur_seg], iocb->nr_segs - iocb->cur_seg, iocb->position);
		if (ret > 0)
			aio_advance_segments(iocb, (size_t)ret);
		// A pipe or a socket reader takes what is there.
	} while (ret > 0 && iocb->bytes_left && (!reading || (!S_ISFIFO(mode) && !S_ISSOCK(mode))));
	// At end of file or on completion the result is the total over all calls, not the last return
	// value: a read of 8192 that got 5000 and then 0 reports 5000.
	if (!ret || !iocb->bytes_left)
		ret = (ssize_t)(iocb->nbytes - iocb->bytes_left);
	// A write that fails after some progress reports the bytes written instead of the error. The
	// two retry codes pass through, as the request is not finished then.
	if (!reading && ret < 0 && ret != -EIOCBQUEUED && ret != -EIOCBRETRY && iocb->bytes_left != iocb->nbytes)
		ret = (ssize_t)(iocb->nbytes - iocb->bytes_left);
	return ret;
}

ssize_t aio_sync_with(struct kiocb *iocb, int datasync)
{
	auto fsync = iocb->file->f_op ? iocb->file->f_op->aio_fsync : nullptr;
	return fsync ? fsync(iocb, datasync) : -EINVAL;
}

ssize_t aio_fsync_retry(struct kiocb *iocb) { return aio_sync_with(iocb, 0); }
ssize_t aio_fdsync_retry(struct kiocb *iocb) { return aio_sync_with(iocb, 1); }

// Checks mode, user range and permission, builds the segment array and picks the retry method. If
// the file lacks the needed operation, or the opcode is unknown, retry stays null and the result
// is -EINVAL.
int aio_setup_iocb(struct kiocb *req)
{
	struct file *file = req->file;
	const struct file_operations *op = file->f_op;
	switch (req->opcode) {
	case IOCB_CMD_PREAD:
	case IOCB_CMD_PWRITE:
	case IOCB_CMD_PREADV:
	case IOCB_CMD_PWRITEV: {
		const bool reading = is_read_command(req->opcode);
		if (!(file->f_mode & (reading ? FILE_MODE_READ : FILE_MODE_WRITE)))
			return -EBADF;
		const bool vectored = req->opcode == IOCB_CMD_PREADV || req->opcode == IOCB_CMD_PWRITEV;
		if (!vectored && !access_ok(req->user_buffer, req->bytes_left))
			return -EFAULT;
		if (int err = security_file_permission(file, reading ? PERM_READ : PERM_WRITE); err)
			return err;
		if (vectored) {
			const user_in<struct iovec> uvec((const struct iovec *)req->user_buffer);
			ssize_t total = iovec_copy_check(reading ? READ : WRITE, uvec, req->nbytes, 1, &req->inline_vec,
							 &req->iovec);
			if (total < 0) {
				if (req->iovec == &req->inline_vec)
					req->iovec = nullptr;
				return (int)total;
			}
			// For a vectored command nbytes arrives as the number of segments and is turned into
			// bytes here, so the count has to be saved first: 3 segments of 4096 give nr_segs 3
			// and nbytes 12288.
			req->nr_segs = req->nbytes;
			req->nbytes = req->bytes_left = (unsigned long)total;
		} else {
			req->inline_vec = {req->user_buffer, req->bytes_left};
			req->iovec = &req->inline_vec;
			req->nr_segs = 1;
		}
		req->cur_seg = 0;
		if (op && (reading ? op->aio_read : op->aio_write))
			req->retry = aio_rw_retry;
		break;
	}
	case IOCB_CMD_FSYNC:
	case IOCB_CMD_FDSYNC:
		if (op && op->aio_fsync)
			req->retry = req->opcode == IOCB_CMD_FSYNC ? aio_fsync_retry : aio_fdsync_retry;
		break;
	default:
		break;
	}
	return req->retry ? 0 : -EINVAL;
}

// Takes the event at the head under ring_lock: 1, or 0 when none is
// ready. The tail is the kernel's own copy, never the ring's.
int aio_ring_read_event(struct kioctx *ctx, struct io_event *ent, unsigned int *taken)
{
	struct aio_ring_info *info = &ctx->ring_info;
	spin_guard g(info->ring_lock);
	unsigned int head = ring_head(info);
	if (head == READ_ONCE(info->tail))
		return 0;
	// The tail is read before the event: without this fence the copy could fetch the slot's
	// contents from before the completion filled it. The fence after the copy keeps the head from
	// moving, and the slot from being reused, too early.
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	*ent = *ring_event(info, head);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	ring_header(info)->head = (head + 1) % info->nr;
	*taken = head;
	return 1;
}

// An event the reaper could not copy out goes back to the head, unless
// another reaper has moved on meanwhile.
int aio_copy_event_out(struct kioctx *ctx, user_out<struct io_event> to, const struct io_event *ent, unsigned int taken)
{
	if (!copy_to(to, ent))
		return 0;
	struct aio_ring_info *info = &ctx->ring_info;
	spin_guard g(info->ring_lock);
	if (ring_head(info) == (taken + 1) % info->nr)
		ring_header(info)->head = taken;
	return -EFAULT;
}

// Unlinks the context's requests and marks them cancelled; a request
// with a cancel method gets it called outside the lock with a reference
// of its own, which the method drops with aio_put_req.
void aio_ctx_cancel_all(struct kioctx *ctx)
{
	struct io_event res;
	spin_lock_irq(&ctx->ctx_lock);
	ctx->dead = 1;
	while (!list_empty(&ctx->active_reqs)) {
		struct kiocb *iocb = list_entry(ctx->active_reqs.next, struct kiocb, ctx_link);
		int (*cancel)(struct kiocb *, struct io_event *) = iocb->cancel;
		// Unlinking before the lock is dropped makes each round shorten the list, and the next
		// round starts again from its head, since the list may have changed meanwhile. The link is
		// reinitialised, so the later removal in aio_req_release does no harm.
		list_del_init(&iocb->ctx_link);
		set_bit(KIF_CANCELLED, &iocb->state_bits);
		if (cancel) {
			iocb->users++;
			spin_unlock_irq(&ctx->ctx_lock);
			res = {};
			(void)cancel(iocb, &res);
			spin_lock_irq(&ctx->ctx_lock);
		}
	}
	spin_unlock_irq(&ctx->ctx_lock);
}

// Waits until reqs_active is 0, which includes requests whose file release was deferred. The task
// joins the wait queue before it reads the count, so the final wakeup cannot slip in between.
void aio_wait_all(struct kioctx *ctx)
{
	DEFINE_WAIT(wait);
	for (;;) {
		prepare_to_wait(&ctx->wait, &wait, TASK_UNINTERRUPTIBLE);
		int active;
		{
			spin_irq_guard g(ctx->ctx_lock);
			active = ctx->reqs_active;
		}
		if (!active)
			break;
		io_schedule();
	}
	finish_wait(&ctx->wait, &wait);
}

void aio_kill_ctx(struct kioctx *ctx)
{
	aio_ctx_cancel_all(ctx);
	aio_wait_all(ctx);
}

// The deadline on the monotonic clock: a jiffies deadline alone ends up to
// a tick early (more when the tick runs late), which a program reading the
// wall clock sees.
int aio_timeout_deadline(user_in<struct timespec> uts, ktime_t *deadline)
{
	struct timespec ts;
	if (copy_from(&ts, uts))
		return -EFAULT;
	if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000l)
		return -EINVAL;
	*deadline = ktime_add_safe(ktime_get(), ktime_from_timespec(&ts));
	return 0;
}

// Jiffies to sleep towards the deadline, 0 once it has passed; the tick in
// progress counts as none.
long aio_timeout_left(ktime_t deadline)
{
	ktime_t now = ktime_get();
	if (now >= deadline)
		return 0;
	if (deadline == KTIME_MAX)
		return MAX_SCHEDULE_TIMEOUT;
	ktime_t left = deadline - now;
	struct timespec ts = {(long)(left / NSEC_PER_SEC), (long)(left % NSEC_PER_SEC)};
	// timespec_to_jiffies rounds up and one more is added for the tick in progress: 2.5 ticks left
	// become 3 and then 4. The cap below stays one short of MAX_SCHEDULE_TIMEOUT, which means
	// sleeping without a limit.
	unsigned long j = timespec_to_jiffies(&ts) + 1;
	return j >= (unsigned long)MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT - 1 : (long)j;
}

} // namespace

EXTERN_C_BEGIN

// Events reserved by every context, and the most there may be.
unsigned long aio_nr;
unsigned long aio_max_nr = 65536;

int __init aio_cache_setup(void)
{
	kiocb_cachep = kmem_cache_create("kiocb", sizeof(struct kiocb), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	kioctx_cachep = kmem_cache_create("kioctx", sizeof(struct kioctx), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	aio_wq = create_workqueue("aio");
	return 0;
}

void aio_ctx_get(struct kioctx *ctx)
{
	BUG_ON(atomic_read(&ctx->users) <= 0);
	atomic_inc(&ctx->users);
}

void aio_put_ctx(struct kioctx *ctx)
{
	BUG_ON(atomic_read(&ctx->users) <= 0);
	if (atomic_dec_and_test(&ctx->users))
		__put_ioctx(ctx);
}

// Finds a live context of the calling process by its id and returns it with a reference the caller
// must drop. The reference is taken under the list lock, before aio_ctx_destroy can unlink the
// context and drop the list's own.
struct kioctx *aio_ctx_lookup(unsigned long ctx_id)
{
	struct mm_struct *mm = current->mm;
	if (!mm)
		return nullptr;
	read_lock(&mm->ioctx_list_lock);
	struct kioctx *ctx = mm->ioctx_list;
	for (; ctx; ctx = ctx->next)
		if (ctx->user_id == ctx_id && !ctx->dead) {
			aio_ctx_get(ctx);
			break;
		}
	read_unlock(&mm->ioctx_list_lock);
	return ctx;
}

struct kioctx *aio_ctx_setup(unsigned int nr_events)
{
	struct mm_struct *mm = current->mm;
	if (nr_events >= AIO_MAX_EVENTS || !mm)
		return (struct kioctx *)ERR_PTR(-EINVAL);
	// An early refusal without the lock, before anything is allocated; the check that counts is
	// the one under aio_nr_lock below.
	if (nr_events > READ_ONCE(aio_max_nr))
		return (struct kioctx *)ERR_PTR(-EAGAIN);
	auto *ctx = (struct kioctx *)kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL);
	if (!ctx)
		return (struct kioctx *)ERR_PTR(-ENOMEM);
	ctx->max_reqs = nr_events;
	mmgrab(mm);
	ctx->mm = mm;
	atomic_set(&ctx->users, 1);
	spin_lock_init(&ctx->ctx_lock);
	spin_lock_init(&ctx->ring_info.ring_lock);
	init_waitqueue_head(&ctx->wait);
	INIT_LIST_HEAD(&ctx->active_reqs);
	INIT_LIST_HEAD(&ctx->run_list);
	INIT_DELAYED_WORK(&ctx->wq, aio_kick_worker);
	if (aio_setup_ring(ctx) < 0) {
		ctx->max_reqs = 0;
		__put_ioctx(ctx);
		return (struct kioctx *)ERR_PTR(-ENOMEM);
	}
	bool charged = false;
	{
		spin_guard g(aio_nr_lock);
		unsigned long sum;
		if (!__builtin_add_overflow(aio_nr, (unsigned long)nr_events, &sum) && sum <= aio_max_nr) {
			aio_nr = sum;
			charged = true;
		}
	}
	if (!charged) {
		// Nothing was added to aio_nr, so max_reqs is cleared to stop __put_ioctx from subtracting
		// it.
		ctx->max_reqs = 0;
		__put_ioctx(ctx);
		return (struct kioctx *)ERR_PTR(-EAGAIN);
	}
	// Published last, when the ring and the charge are in place, because another thread can look
	// the context up from here on. The initial reference now belongs to the list.
	write_lock(&mm->ioctx_list_lock);
	ctx->next = mm->ioctx_list;
	mm->ioctx_list = ctx;
	write_unlock(&mm->ioctx_list_lock);
	return ctx;
}

void aio_ctx_destroy(struct kioctx *ctx)
{
	struct mm_struct *mm = ctx->mm;
	int was_dead;
	write_lock(&mm->ioctx_list_lock);
	// Two threads may destroy the same context, each with its own lookup reference. The one that
	// finds dead still 0 also drops the list's reference, so that is dropped once.
	was_dead = ctx->dead;
	ctx->dead = 1;
	for (struct kioctx **p = &mm->ioctx_list; *p; p = &(*p)->next)
		if (*p == ctx) {
			*p = ctx->next;
			break;
		}
	write_unlock(&mm->ioctx_list_lock);
	if (!was_dead)
		aio_put_ctx(ctx); // the list's
	aio_kill_ctx(ctx);
	wake_up_all(&ctx->wait);
	aio_put_ctx(ctx);
}

// Tears down the contexts of an address space. The list is detached as a whole first, then each
// context has its requests cancelled and awaited and its worker stopped; after that the list's
// reference should be the last, and any other count is logged.
void exit_aio(struct mm_struct *mm)
{
	struct kioctx *ctx;
	write_lock(&mm->ioctx_list_lock);
	ctx = mm->ioctx_list;
	mm->ioctx_list = nullptr;
	write_unlock(&mm->ioctx_list_lock);
	while (ctx) {
		struct kioctx *next = ctx->next;
		ctx->next = nullptr;
		aio_kill_ctx(ctx);
		(void)cancel_delayed_work_sync(&ctx->wq);
		if (atomic_read(&ctx->users) != 1)
			printk(KERN_DEBUG "exit_aio:ioctx still alive: %d %d %d\n", atomic_read(&ctx->users), ctx->dead,
			       ctx->reqs_active);
		aio_put_ctx(ctx);
		ctx = next;
	}
}

int aio_put_req(struct kiocb *req)
{
	struct kioctx *ctx = req->ctx;
	irqsave_guard g(ctx->ctx_lock);
	return aio_req_release(ctx, req);
}
EXPORT_SYMBOL(aio_put_req);

// Turns one user control block into a request and runs it at once in the submitter's context.
// Returning 0 means it was accepted; a later I/O error is reported through its event and not here.
int aio_submit_one(struct kioctx *ctx, user_out<struct iocb> user_iocb, const struct iocb *iocb)
{
	if (iocb->aio_reserved1 || iocb->aio_reserved2 || (s64)iocb->aio_nbytes < 0)
		return -EINVAL;
	struct file *file = fget(iocb->aio_fildes);
	if (!file)
		return -EBADF;
	struct kiocb *req = aio_get_req(ctx);
	if (!req) {
		fput(file);
		return -EAGAIN;
	}
	// From here the request owns the file reference, so the error path below releases it through
	// aio_put_req and not with fput.
	req->file = file;
	int ret = 0;
	const u32 zero = 0;
	if (iocb->aio_flags & IOCB_FLAG_RESFD) {
		struct file *ef = eventfd_file_get((int)iocb->aio_resfd);
		if (IS_ERR(ef))
			ret = (int)PTR_ERR(ef);
		else
			req->eventfd = ef;
	}
	// Writes the key that sys_io_cancel later reads back and compares with the request's own,
	// which aio_req_alloc zeroed.
	if (!ret && copy_to(user_field(user_iocb, &iocb::aio_key), &zero))
		ret = -EFAULT;
	if (!ret) {
		// Kept as a number: its events and io_cancel name the request by
		// the address it was submitted from.
		req->owner = user_iocb.raw();
		req->user_data = iocb->aio_data;
		req->position = iocb->aio_offset;
		req->user_buffer = (char *)iocb->aio_buf;
		req->nbytes = req->bytes_left = iocb->aio_nbytes;
		req->opcode = iocb->aio_lio_opcode;
		req->wait_entry.func = aio_wake_entry;
		ret = aio_setup_iocb(req);
	}
	// The method never ran, so no completion will come: both the submitter's and the completion's
	// references are dropped here.
	if (ret) {
		(void)aio_put_req(req);
		(void)aio_put_req(req);
		return ret;
	}
	{
		spin_irq_guard g(ctx->ctx_lock);
		(void)aio_run_iocb(req);
		while (aio_run_list(ctx))
			;
	}
	(void)aio_put_req(req);
	return 0;
}

// Collects up to nr events and waits until min_nr are there. Ready events are taken first; if they
// are too few, queued retries are run once in the caller's context, and then it sleeps until an
// event, the deadline, a signal or the death of the context.
long aio_read_events(struct kioctx *ctx, long min_nr, long nr, user_out<struct io_event> events,
		     user_in<struct timespec> timeout)
{
	if (!user_range_ok(events, (unsigned long)nr))
		return -EFAULT;
	struct io_event ent;
	unsigned int taken;
	long i = 0;
	long ret = 0;
	bool ran = false;
	for (;;) {
		while (i < nr) {
			if (!aio_ring_read_event(ctx, &ent, &taken))
				break;
			if ((ret = aio_copy_event_out(ctx, events.at((unsigned long)i), &ent, taken)))
				break;
			i++;
		}
		if (i >= min_nr)
			return i;
		if (ret)
			return ret;
		if (ran || list_empty(&ctx->run_list))
			break;
		ran = true;
		aio_run_all(ctx);
	}

	ktime_t deadline = 0;
	bool timed = false;
	if (!timeout.is_null()) {
		if (int err = aio_timeout_deadline(timeout, &deadline); err)
			return err;
		timed = true;
	}
	DEFINE_WAIT(wait);
	while (i < nr) {
		int got = 0;
		for (;;) {
			// Joining the wait queue precedes the look at the ring, so a completion between that
			// look and the sleep still wakes this task.
			prepare_to_wait_exclusive(&ctx->wait, &wait, TASK_INTERRUPTIBLE);
			if ((got = aio_ring_read_event(ctx, &ent, &taken)))
				break;
			if (i >= min_nr)
				break;
			if (ctx->dead) {
				ret = -EINVAL;
				break;
			}
			long left = MAX_SCHEDULE_TIMEOUT;
			if (timed && !(left = aio_timeout_left(deadline)))
				break;
			// The sleep is accounted as I/O wait while requests are active; with none, nothing is
			// being waited for from a device.
			if (READ_ONCE(ctx->reqs_active))
				(void)io_schedule_timeout(left);
			else
				(void)schedule_timeout(left);
			if (signal_pending(current)) {
				ret = -EINTR;
				break;
			}
		}
		finish_wait(&ctx->wait, &wait);
		if (!got)
			break;
		if ((ret = aio_copy_event_out(ctx, events.at((unsigned long)i), &ent, taken)))
			break;
		i++;
	}
	// Events already delivered outrank an error or a signal, since they have left the ring and the
	// caller must learn how many it got.
	return i ? i : ret;
}

// The calls.

long sys_io_setup(unsigned int nr_events, user_inout<unsigned long> ctxp)
{
	aio_context_t id;
	if (copy_from(&id, ctxp))
		return -EFAULT;
	// The id word must be zero on entry, so a program cannot overwrite the id of a context it
	// still uses.
	if (id || !nr_events)
		return -EINVAL;
	return aio_ctx_setup_store(nr_events, ctxp);
}

long sys_io_destroy(aio_context_t ctx_id)
{
	struct kioctx *ctx = aio_ctx_lookup(ctx_id);
	if (!ctx)
		return -EINVAL;
	aio_ctx_destroy(ctx);
	return 0;
}

long sys_io_submit(aio_context_t ctx_id, long nr, user_in<struct iocb *> iocbpp)
{
	if (nr < 0)
		return -EINVAL;
	if (!user_range_ok(iocbpp, (unsigned long)nr))
		return -EFAULT;
	struct kioctx *ctx = aio_ctx_lookup(ctx_id);
	if (!ctx)
		return -EINVAL;
	long i = 0;
	int ret = 0;
	for (; i < nr; i++) {
		struct iocb *addr;
		struct iocb tmp;
		if (copy_from(&addr, iocbpp.at((unsigned long)i))) {
			ret = -EFAULT;
			break;
		}
		const user_inout<struct iocb> user_iocb(addr);
		if (copy_from(&tmp, user_iocb)) {
			ret = -EFAULT;
			break;
		}
		if ((ret = aio_submit_one(ctx, user_iocb, &tmp)))
			break;
	}
	aio_put_ctx(ctx);
	// Stops at the first failure and reports the number accepted before it: if the third of three
	// is bad, the result is 2. The error itself is returned when the very first one fails.
	return i ? i : ret;
}

long sys_io_getevents(aio_context_t ctx_id, long min_nr, long nr, user_out<struct io_event> events,
		      user_in<struct timespec> timeout)
{
	struct kioctx *ctx = aio_ctx_lookup(ctx_id);
	if (!ctx)
		return -EINVAL;
	long ret = -EINVAL;
	if (min_nr <= nr && min_nr >= 0)
		ret = aio_read_events(ctx, min_nr, nr, events, timeout);
	aio_put_ctx(ctx);
	return ret;
}

// Finds an active request by the address of its control block and its key, then calls its cancel
// method outside the lock with an extra reference. On success the event is copied to result,
// because a request marked cancelled puts none in the ring. Without a cancel method the result is
// -EINVAL.
long sys_io_cancel(aio_context_t ctx_id, user_in<struct iocb> iocb, user_out<struct io_event> result)
{
	u32 key;
	if (copy_from(&key, user_field(iocb, &iocb::aio_key)))
		return -EFAULT;
	struct kioctx *ctx = aio_ctx_lookup(ctx_id);
	if (!ctx)
		return -EINVAL;
	int (*cancel)(struct kiocb *, struct io_event *) = nullptr;
	struct kiocb *found = nullptr;
	struct io_event ev = {};
	{
		spin_irq_guard g(ctx->ctx_lock);
		struct kiocb *k;
		list_for_each_entry(k, &ctx->active_reqs, ctx_link)
			if ((unsigned long)k->owner == iocb.addr() && k->key == key) {
				found = k;
				break;
			}
		if (found && found->cancel) {
			cancel = found->cancel;
			found->users++;
			set_bit(KIF_CANCELLED, &found->state_bits);
			ev.data = found->user_data;
			ev.obj = (u64)found->owner;
		}
	}
	long ret = -EINVAL;
	if (cancel) {
		ret = cancel(found, &ev);
		if (!ret && copy_to(result, &ev))
			ret = -EFAULT;
	}
	aio_put_ctx(ctx);
	return ret;
}

EXTERN_C_END

device_initcall(aio_cache_setup);

// Ends a request. The synchronous kind stores its result and wakes the owner; a queued one puts an
// event in the ring, drops the completion's reference and wakes reapers. The return value is 1
// once the request is released, after which the caller must not touch it.
extern "C" int aio_complete(struct kiocb *iocb, long res, long res2)
{
	if (is_sync_kiocb(iocb)) {
		BUG_ON(iocb->users != 1);
		iocb->user_data = (u64)res;
		// The release store pairs with the acquire load in wait_on_sync_kiocb, so a waiter that
		// sees 0 also sees the result.
		__atomic_store_n(&iocb->users, 0, __ATOMIC_RELEASE);
		wake_up_process(static_cast<struct task_struct *>(iocb->owner));
		return 1;
	}
	struct kioctx *ctx = iocb->ctx;
	struct aio_ring_info *info = &ctx->ring_info;
	int freed;
	{
		irqsave_guard g(ctx->ctx_lock);
		if (run_link_queued(iocb))
			list_del_init(&iocb->run_link);
		// A cancelled request leaves no event.
		if (!test_bit(KIF_CANCELLED, &iocb->state_bits)) {
			unsigned int tail = info->tail;
			*ring_event(info, tail) = {iocb->user_data, (u64)iocb->owner, res, res2};
			if (++tail >= info->nr)
				tail = 0;
			// The event must be visible before either copy of the tail moves, or a reaper could
			// read a half-written slot. The eventfd is signalled afterwards, so its reader finds
			// the event in place.
			__atomic_thread_fence(__ATOMIC_RELEASE);
			__atomic_store_n(&info->tail, tail, __ATOMIC_RELEASE);
			ring_header(info)->tail = tail;
			if (iocb->eventfd)
				(void)eventfd_counter_add(iocb->eventfd, 1);
		}
		freed = aio_req_release(ctx, iocb);
		// Orders the new tail before the test for sleepers. It matches the reaper's order of
		// queueing itself and then reading the tail, so at least one side notices the other.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (waitqueue_active(&ctx->wait))
			wake_up_all(&ctx->wait);
	}
	return freed;
}
EXPORT_SYMBOL(aio_complete);

extern "C" void kick_iocb(struct kiocb *iocb)
{
	if (is_sync_kiocb(iocb)) {
		set_bit(KIF_KICKED, &iocb->state_bits);
		wake_up_process(static_cast<struct task_struct *>(iocb->owner));
		return;
	}
	struct kioctx *ctx = iocb->ctx;
	bool run = false;
	{
		irqsave_guard g(ctx->ctx_lock);
		// Repeated kicks before the next run collapse into one: when the bit was already set, the
		// request is queued or will be looked at after its method returns.
		if (!test_and_set_bit(KIF_KICKED, &iocb->state_bits))
			run = queue_kicked_iocb(iocb);
	}
	if (run)
		aio_queue_run(ctx);
}
EXPORT_SYMBOL(kick_iocb);
