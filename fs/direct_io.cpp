// Direct I/O: user pages pinned straight into bios, around the page cache.
// Contiguous page sections merge into large bios; partial file-system
// blocks are zero-filled; holes read as zeros and stop writes, which the
// caller finishes through the cache.
#include <quarn/aio.h>
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/rmap.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/uio.h>
#include <quarn/writeback.h>

#include <quarn/direct_io.h>

namespace {

// __blockdev_direct_IO checks alignment, takes the locks and hands a zeroed struct dio to dio_run,
// which walks the segments, sends the bios and then waits or leaves the end to bio completion. In
// the walk, get_block maps file blocks and pinned user pages are matched to them; partial sections
// gather in cur_page before moving into a bio. bio_list, refcount and waiter are shared with
// completion under bio_lock. Whoever takes refcount to zero runs dio_finish and frees the dio.
constexpr int DIO_PAGES = 64;

struct dio {
	struct bio *bio;
	struct inode *inode;
	int rw;
	loff_t i_size;
	int lock_type;
	// Log2 of the unit that the block numbers here count in: the file system's block, or the
	// device's sector when the request is aligned only to that.
	unsigned blkbits;
	// Log2 of the units in one file-system block: i_blkbits 12 with blkbits 9 gives 3, so 8 units.
	unsigned blkfactor;
	bool start_zero_done;
	// An estimate of the pages still to come, used to size the next bio.
	int pages_in_io;
	size_t size;
	u64 block_in_file;
	// Units left in the current mapping; at zero the walk asks get_block for more.
	unsigned blocks_available;
	u64 final_block_in_request;
	unsigned first_block_in_page;
	bool boundary;
	int reap_counter;
	get_block_t *get_block;
	dio_iodone_t *end_io;
	// One past the last block in the bio; when it equals the next block to add, the bio can go on
	// growing.
	u64 final_block_in_bio;
	u64 next_block_for_io;
	struct buffer_head map_bh;

	// The section being gathered; it holds its own page reference.
	struct page *cur_page;
	unsigned cur_page_offset;
	unsigned cur_page_len;
	u64 cur_page_block;

	int curr_page;
	int total_pages;
	unsigned long curr_user_address;

	struct page *pages[DIO_PAGES];
	// pages[head] up to pages[tail - 1] are pinned but not yet used, and their references still
	// belong to the dio.
	unsigned head, tail;
	int page_errors;

	irq_spinlock_t bio_lock;
	// One for the submitter and one for each bio in flight.
	unsigned long refcount;
	// Finished bios waiting for the submitter, linked through their private_data.
	struct bio *bio_list;
	struct task_struct *waiter;

	struct kiocb *iocb;
	bool is_async;
	int io_error;
	ssize_t result;
};

unsigned dio_pages_present(struct dio *d) { return d->tail - d->head; }

int dio_refill_pages(struct dio *d)
{
	int nr = d->total_pages - d->curr_page;
	if (nr > DIO_PAGES)
		nr = DIO_PAGES;
	int ret = get_user_pages_fast(d->curr_user_address, nr, d->rw == READ, d->pages);
	// A write whose pages cannot be pinned goes on with the zero page, so blocks already allocated
	// do not keep stale disk contents. The error waits in page_errors, where dio_map_more_blocks
	// finds it and ends the walk once this mapping is used up.
	if (ret < 0 && d->blocks_available && (d->rw & WRITE)) {
		// the mapped blocks still get written, with zeros
		struct page *zero = virt_to_page(empty_zero_page);
		get_page(zero);
		if (!d->page_errors)
			d->page_errors = ret;
		d->pages[0] = zero;
		d->head = 0;
		d->tail = 1;
		return 0;
	}
	if (ret >= 0) {
		// Fewer pages than asked for is fine: the address and count move by what was pinned, and
		// the next refill asks for the rest.
		d->curr_user_address += (unsigned long)ret * PAGE_SIZE;
		d->curr_page += ret;
		d->head = 0;
		d->tail = ret;
		return 0;
	}
	return ret;
}

struct page *dio_next_user_page(struct dio *d)
{
	if (!dio_pages_present(d)) {
		int ret = dio_refill_pages(d);
		if (ret)
			return static_cast<struct page *>(ERR_PTR(ret));
		BUG_ON(!dio_pages_present(d));
	}
	return d->pages[d->head++];
}

void dio_release_pages(struct dio *d)
{
	while (dio_pages_present(d))
		put_page(d->pages[d->head++]);
}

int dio_bio_finish(struct dio *d, struct bio *bio)
{
	bool uptodate = bio_flagged(bio, BIO_UPTODATE);
	if (!uptodate)
		d->io_error = -EIO;
	// This path runs in bio completion, where the page lock cannot be waited for, so
	// bio_check_dirty_pages takes over the dirtying and the release of pages and bio.
	if (d->is_async && d->rw == READ) {
		bio_check_dirty_pages(bio);
	} else {
		for (int i = 0; i < bio->vec_count; i++) {
			struct page *page = bio->vecs[i].page;
			// an anonymous page already dirty has nothing more to
			// record: dirtying it again would only take its lock
			if (d->rw == READ && !PageCompound(page) && !(page_is_anon(page) && PageDirty(page)))
				(void)set_page_dirty_lock(page);
			put_page(page);
		}
		bio_put(bio);
	}
	return uptodate ? 0 : -EIO;
}

ssize_t dio_finish(struct dio *d, loff_t offset, ssize_t ret)
{
	// The request was marked queued, but its last bio finished before the submitter let go, so the
	// real result is worked out here.
	if (ret == -EIOCBQUEUED)
		ret = 0;
	ssize_t transferred = d->result;
	// A read is cut at the file's end: size 5000, offset 4096 and 4096 bytes moved report 904.
	if (d->rw == READ && offset + transferred > d->i_size)
		transferred = d->i_size - offset;
	if (d->end_io && d->result)
		d->end_io(d->iocb, offset, transferred, d->map_bh.private_data);
	// Held from submission until the I/O is over, so truncation cannot free blocks still in use.
	if (d->lock_type == DIO_LOCKING)
		up_read(&d->inode->i_alloc_sem);
	// The first error wins, in the order walk, pinning, device; the byte count is returned only
	// without one.
	if (!ret)
		ret = d->page_errors;
	if (!ret)
		ret = d->io_error;
	if (!ret)
		ret = transferred;
	return ret;
}

// Only queues the bio and wakes the submitter, because finishing it may sleep on a page lock.
void dio_bio_end_io_sync(struct bio *bio, int error)
{
	auto *d = static_cast<struct dio *>(bio->private_data);
	irqsave_guard g(d->bio_lock);
	bio->private_data = d->bio_list;
	d->bio_list = bio;
	// At 1 only the submitter's own count is left, so no more bios will arrive.
	if (--d->refcount == 1 && d->waiter)
		wake_up_process(d->waiter);
}

void dio_bio_end_io_async(struct bio *bio, int error)
{
	auto *d = static_cast<struct dio *>(bio->private_data);
	(void)dio_bio_finish(d, bio);
	unsigned long remaining;
	{
		irqsave_guard g(d->bio_lock);
		// The count is kept in a local, because once the lock is released another holder may free
		// the dio.
		remaining = --d->refcount;
		if (remaining == 1 && d->waiter)
			wake_up_process(d->waiter);
	}
	if (!remaining) {
		ssize_t ret = dio_finish(d, d->iocb->position, 0);
		(void)aio_complete(d->iocb, ret, 0);
		kfree(d);
	}
}

void dio_bio_send(struct dio *d)
{
	struct bio *bio = d->bio;
	bio->private_data = d;
	{
		// The count rises before submit_bio, since the bio may complete before that call returns.
		irqsave_guard g(d->bio_lock);
		d->refcount++;
	}
	// Pages are dirtied ahead of the read, while sleeping on their locks is still possible.
	if (d->is_async && d->rw == READ)
		bio_dirty_pages(bio);
	submit_bio(d->rw, bio);
	d->bio = nullptr;
	d->boundary = false;
}

// Finishes the bios completed so far; the first error.
int dio_reap(struct dio *d)
{
	int ret = 0;
	// Finishing bios along the way keeps a long transfer from piling them up. The counter is
	// tested before it rises, so the first 64 calls skip this and the 65th reaps.
	if (d->reap_counter++ >= DIO_PAGES) {
		for (;;) {
			struct bio *bio;
			{
				irqsave_guard g(d->bio_lock);
				bio = d->bio_list;
				if (bio)
					d->bio_list = static_cast<struct bio *>(bio->private_data);
			}
			if (!bio)
				break;
			int r = dio_bio_finish(d, bio);
			if (!ret)
				ret = r;
		}
		d->reap_counter = 0;
	}
	return ret;
}

int dio_bio_start(struct dio *d, u64 first_block)
{
	int ret = dio_reap(d);
	struct block_device *bdev = d->map_bh.bdev;
	int nr = d->pages_in_io;
	// The bio gets as many slots as pages are expected, at most what the device takes and at least
	// one.
	int max = bio_get_nr_vecs(bdev);
	if (nr > max)
		nr = max;
	if (nr < 1)
		nr = 1;
	struct bio *bio = bio_alloc(GFP_KERNEL, nr);
	BUG_ON(!bio);
	bio->bdev = bdev;
	// Bios count in 512-byte sectors: block 10 at blkbits 12 is sector 80.
	bio->sector = first_block << (d->blkbits - 9);
	bio->end_io = d->is_async ? dio_bio_end_io_async : dio_bio_end_io_sync;
	d->bio = bio;
	d->boundary = false;
	return ret;
}

// The bio takes the current page's reference with it.
int dio_bio_add_cur_page(struct dio *d)
{
	// On a full bio the page and its reference stay with the dio, so the caller can retry with a
	// new bio.
	if (bio_add_page(d->bio, d->cur_page, d->cur_page_len, d->cur_page_offset) != (int)d->cur_page_len)
		return 1;
	// Counted only when the section reaches the page's end, so a page split into several sections
	// is counted once.
	if (d->cur_page_len + d->cur_page_offset == PAGE_SIZE)
		d->pages_in_io--;
	d->final_block_in_bio = d->cur_page_block + (d->cur_page_len >> d->blkbits);
	d->cur_page = nullptr;
	return 0;
}

// Moves the current page into a bio; its reference goes with it, or is
// dropped when no bio takes it.
int dio_flush_cur_page(struct dio *d)
{
	int ret = 0;
	// The bio is sent first when the section does not continue it on disk or the mapping marked a
	// boundary.
	if (d->bio && (d->final_block_in_bio != d->cur_page_block || d->boundary))
		dio_bio_send(d);
	if (!d->bio)
		ret = dio_bio_start(d, d->cur_page_block);
	if (!ret && dio_bio_add_cur_page(d)) {
		dio_bio_send(d);
		ret = dio_bio_start(d, d->cur_page_block);
		// A fresh bio must be able to hold one section; a refusal here has no way forward.
		if (!ret)
			BUG_ON(dio_bio_add_cur_page(d));
	}
	if (d->cur_page) {
		put_page(d->cur_page);
		d->cur_page = nullptr;
	}
	return ret;
}

int dio_queue_section(struct dio *d, struct page *page, unsigned offset, unsigned len, u64 blocknr)
{
	int ret = 0;
	// Sections merge only when page, bytes and blocks all adjoin: with 512-byte units, bytes 0-511
	// at block 40 and 512-1023 at block 41 become one section of 1024.
	if (d->cur_page == page && d->cur_page_offset + d->cur_page_len == offset &&
	    d->cur_page_block + (d->cur_page_len >> d->blkbits) == blocknr) {
		d->cur_page_len += len;
		if (d->boundary)
			ret = dio_flush_cur_page(d);
		return ret;
	}
	if (d->cur_page) {
		ret = dio_flush_cur_page(d);
		if (ret)
			return ret;
	}
	// The section needs its own reference because the walk drops its own after the page.
	get_page(page);
	d->cur_page = page;
	d->cur_page_offset = offset;
	d->cur_page_len = len;
	d->cur_page_block = blocknr;
	return 0;
}

// A whole page, its reference given by the caller: onto the end of the
// bio it continues, else the current page's way.
int dio_add_whole_page(struct dio *d, struct page *page, u64 blocknr)
{
	if (d->bio && d->final_block_in_bio == blocknr && bio_add_page(d->bio, page, PAGE_SIZE, 0) == (int)PAGE_SIZE) {
		d->pages_in_io--;
		d->final_block_in_bio = blocknr + (PAGE_SIZE >> d->blkbits);
		return 0;
	}
	// The caller must have flushed cur_page, since it is overwritten here; the flush then uses up
	// the page's reference, even on failure.
	d->cur_page = page;
	d->cur_page_offset = 0;
	d->cur_page_len = PAGE_SIZE;
	d->cur_page_block = blocknr;
	return dio_flush_cur_page(d);
}

void dio_zero_partial_block(struct dio *d, bool end)
{
	d->start_zero_done = true;
	// Zeros are needed only in newly allocated blocks, and only when the unit is smaller than the
	// file-system block.
	if (!d->blkfactor || !buffer_new(&d->map_bh))
		return;
	unsigned per_fs_block = 1U << d->blkfactor;
	unsigned k = d->block_in_file & (per_fs_block - 1);
	if (!k)
		return;
	// With 8 units to a block and position 13, k is 5: the start zeroes the 5 units before the
	// data, the end the 3 after it.
	unsigned n = end ? per_fs_block - k : k;
	unsigned len = n << d->blkbits;
	struct page *zero = virt_to_page(empty_zero_page);
	if (dio_queue_section(d, zero, 0, len, d->next_block_for_io))
		return;
	d->next_block_for_io += n;
}

int dio_map_more_blocks(struct dio *d)
{
	if (d->page_errors)
		return d->page_errors;
	struct buffer_head *map = &d->map_bh;
	map->state = 0;
	u64 fs_start = d->block_in_file >> d->blkfactor;
	// The last unit is taken inclusively, so a partly covered block still counts: units 13 to 29
	// at blkfactor 3 span blocks 1 to 3, which is 3 blocks.
	u64 fs_end = (d->final_block_in_request - 1) >> d->blkfactor;
	u64 fs_count = fs_end - fs_start + 1;
	map->size = fs_count << d->inode->i_blkbits;
	int create = d->rw & WRITE;
	if (d->lock_type == DIO_LOCKING) {
		// Below the file's size nothing is allocated, so a write that meets a hole there finds it
		// unmapped and stops with -ENOTBLK.
		if (d->block_in_file < (u64)(d->inode->i_size >> d->blkbits))
			create = 0;
	} else if (d->lock_type == DIO_NO_LOCKING) {
		create = 0;
	}
	return d->get_block(d->inode, fs_start, map, create);
}

// The pinned pages that continue the current bio whole, while the mapping
// lasts, each with its reference: the steps the walk below takes for such
// a page, without the walk. True when it took any.
bool dio_whole_page_run(struct dio *d)
{
	const unsigned per_page = PAGE_SIZE >> d->blkbits;
	const struct buffer_head *map = &d->map_bh;
	bool took = false;
	// Anything that must reach the bio before the next page, such as a pending section or leading
	// zeros, sends the work back to the ordinary walk.
	if (d->cur_page || d->boundary || (d->blkfactor && !d->start_zero_done) || !buffer_mapped(map) ||
	    buffer_boundary(map))
		return false;
	while (d->bio && dio_pages_present(d) && d->blocks_available >= per_page &&
	       d->final_block_in_request - d->block_in_file >= per_page &&
	       d->final_block_in_bio == d->next_block_for_io) {
		if (bio_add_page(d->bio, d->pages[d->head], PAGE_SIZE, 0) != (int)PAGE_SIZE)
			break;
		// Moving head without put_page passes the pinning's reference on to the bio.
		d->head++;
		d->pages_in_io--;
		d->final_block_in_bio += per_page;
		d->next_block_for_io += per_page;
		d->block_in_file += per_page;
		d->blocks_available -= per_page;
		took = true;
	}
	return took;
}

int dio_walk_blocks(struct dio *d)
{
	const unsigned blkbits = d->blkbits;
	const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
	struct buffer_head *map = &d->map_bh;
	unsigned block_in_page = d->first_block_in_page;
	while (d->block_in_file < d->final_block_in_request) {
		// Whole pages can be taken only from a page start; the run may use up the request, and
		// then no further page must be fetched.
		if (!block_in_page && dio_whole_page_run(d) && d->block_in_file == d->final_block_in_request)
			break;
		struct page *page = dio_next_user_page(d);
		if (IS_ERR(page))
			return (int)PTR_ERR(page);
		while (block_in_page < blocks_per_page) {
			unsigned offset_in_page = block_in_page << blkbits;
			if (!d->blocks_available) {
				int ret = dio_map_more_blocks(d);
				if (ret) {
					put_page(page);
					return ret;
				}
				if (!buffer_mapped(map))
					goto do_holes;
				d->blocks_available = map->size >> blkbits;
				// get_block answers in file-system blocks: block 50 at blkfactor 3 becomes unit
				// 400.
				d->next_block_for_io = map->blocknr << d->blkfactor;
				// The buffer cache may hold old buffers for newly allocated blocks, and their
				// later write-back would overwrite this data.
				if (buffer_new(map))
					for (u64 i = 0; i < map->size >> d->inode->i_blkbits; i++)
						unmap_underlying_metadata(map->bdev, map->blocknr + i);
				if (d->blkfactor) {
					// The request may start inside a file-system block. With this_chunk 5 an
					// existing block starts at unit 405 instead of 400, while a new one stays at
					// 400 so the leading zeros go first; either way 8 available units become 3.
					unsigned this_chunk = d->block_in_file & ((1U << d->blkfactor) - 1);
					if (!buffer_new(map))
						d->next_block_for_io += this_chunk;
					d->blocks_available -= this_chunk;
				}
			}
		do_holes:
			if (!buffer_mapped(map)) {
				if (d->rw & WRITE) {
					put_page(page);
					return -ENOTBLK;
				}
				// The size is rounded up to a unit, so the tail still reads: 5000 bytes at 512
				// become 5120, and a hole from unit 10 on ends the read.
				loff_t i_size_aligned = (d->inode->i_size + (1 << blkbits) - 1) & ~((loff_t)(1 << blkbits) - 1);
				if (d->block_in_file >= (u64)(i_size_aligned >> blkbits)) {
					put_page(page);
					return 0;
				}
				memset(static_cast<char *>(page_address(page)) + offset_in_page, 0, 1U << blkbits);
				// blocks_available is still zero after a hole, so the next unit is mapped afresh.
				d->block_in_file++;
				block_in_page++;
				goto next_block;
			}
			if (d->blkfactor && !d->start_zero_done)
				dio_zero_partial_block(d, false);
			{
				// The chunk is the least of the mapping, the rest of the page and the rest of the
				// request: 20, 8 and 3 give 3.
				u64 this_chunk = d->blocks_available;
				u64 u = blocks_per_page - block_in_page;
				if (this_chunk > u)
					this_chunk = u;
				u = d->final_block_in_request - d->block_in_file;
				if (this_chunk > u)
					this_chunk = u;
				BUG_ON(!this_chunk);
				// Set before the section is queued, because dio_queue_section and
				// dio_flush_cur_page read it.
				d->boundary = buffer_boundary(map);
				int ret;
				if (this_chunk == blocks_per_page && !d->boundary) {
					// a whole page merges with no other section: straight
					// to the bio, with the reference the pinning took
					ret = d->cur_page ? dio_flush_cur_page(d) : 0;
					if (!ret) {
						ret = dio_add_whole_page(d, page, d->next_block_for_io);
						// The reference is gone whether or not the call succeeded, so null keeps
						// the later put_page calls off the page.
						page = nullptr;
					}
				} else {
					ret = dio_queue_section(d, page, offset_in_page, (unsigned)(this_chunk << blkbits),
								d->next_block_for_io);
				}
				if (ret) {
					if (page)
						put_page(page);
					return ret;
				}
				d->next_block_for_io += this_chunk;
				d->block_in_file += this_chunk;
				block_in_page += this_chunk;
				d->blocks_available -= this_chunk;
			}
		next_block:
			if (d->block_in_file == d->final_block_in_request)
				break;
		}
		if (page)
			put_page(page);
		// Only a segment's first page can start partway in.
		block_in_page = 0;
	}
	return 0;
}

// Takes the next finished bio, sleeping while bios are in flight and none
// has finished; null when all are done.
struct bio *dio_await_one(struct dio *d)
{
	for (;;) {
		{
			irqsave_guard g(d->bio_lock);
			if (struct bio *bio = d->bio_list) {
				d->bio_list = static_cast<struct bio *>(bio->private_data);
				d->waiter = nullptr;
				return bio;
			}
			if (d->refcount <= 1) {
				d->waiter = nullptr;
				return nullptr;
			}
			// The state and waiter are set under the lock that completion takes, so a bio
			// finishing before io_schedule still makes the task runnable and no wake-up is lost.
			__set_current_state(TASK_UNINTERRUPTIBLE);
			d->waiter = current;
		}
		io_schedule();
	}
}

void dio_wait_all(struct dio *d)
{
	while (struct bio *bio = dio_await_one(d))
		(void)dio_bio_finish(d, bio);
}

ssize_t dio_run(int rw, struct kiocb *iocb, struct inode *inode, const struct iovec *iov, loff_t offset,
		unsigned long nr_segs, unsigned blkbits, get_block_t *get_block, dio_iodone_t *end_io, struct dio *d)
{
	d->inode = inode;
	d->rw = rw;
	d->blkbits = blkbits;
	d->blkfactor = inode->i_blkbits - blkbits;
	d->block_in_file = offset >> blkbits;
	d->get_block = get_block;
	d->end_io = end_io;
	// An impossible block number, so nothing seems to continue a bio before the first mapping.
	d->final_block_in_bio = ~0ULL;
	d->next_block_for_io = ~0ULL;
	d->iocb = iocb;
	d->i_size = inode->i_size;
	irq_spin_lock_init(&d->bio_lock);
	d->refcount = 1;
	// Room for the zero page at the start and at the end of the request.
	if (d->blkfactor)
		d->pages_in_io = 2;
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		unsigned long user_addr = (unsigned long)iov[seg].iov_base;
		// Counts the pages touched, not the bytes: with 4096-byte pages, 200 bytes at address 4000
		// span 2.
		d->pages_in_io += ((user_addr + iov[seg].iov_len + PAGE_SIZE - 1) / PAGE_SIZE - user_addr / PAGE_SIZE);
	}

	ssize_t ret = 0;
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		unsigned long user_addr = (unsigned long)iov[seg].iov_base;
		size_t bytes = iov[seg].iov_len;
		d->size += bytes;
		d->first_block_in_page = (user_addr & (PAGE_SIZE - 1)) >> blkbits;
		d->final_block_in_request = d->block_in_file + (bytes >> blkbits);
		d->head = d->tail = 0;
		d->curr_page = 0;
		d->total_pages = 0;
		if (user_addr & (PAGE_SIZE - 1)) {
			d->total_pages++;
			// If the segment ends within its first page, bytes wraps below zero and the rounding
			// below brings it back: 512 bytes at page offset 512 give -3072 + 4095 = 1023, so no
			// further page is added.
			bytes -= PAGE_SIZE - (user_addr & (PAGE_SIZE - 1));
		}
		d->total_pages += (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
		d->curr_user_address = user_addr;

		ret = dio_walk_blocks(d);
		// Units the walk did not reach are taken off: 8192 bytes with 3 units of 512 left count
		// 6656.
		d->result += iov[seg].iov_len - ((d->final_block_in_request - d->block_in_file) << blkbits);
		if (ret) {
			dio_release_pages(d);
			break;
		}
	}
	if (ret == -ENOTBLK && (rw & WRITE))
		ret = 0; // the caller writes the rest through the cache

	dio_zero_partial_block(d, true);
	if (d->cur_page) {
		ssize_t r = dio_flush_cur_page(d);
		if (!ret)
			ret = r;
	}
	if (d->bio)
		dio_bio_send(d);
	if (d->map_bh.bdev) {
		struct address_space *m = d->map_bh.bdev->inode->i_mapping;
		// Starts a plugged queue, so the bios sent above get going before anyone waits for them.
		if (m->bdi && m->bdi->unplug)
			m->bdi->unplug(m->bdi, nullptr);
	}
	dio_release_pages(d);

	// All blocks are mapped by now, so the read gives up i_mutex before waiting; i_alloc_sem stays
	// held until dio_finish.
	if (rw == READ && d->lock_type == DIO_LOCKING)
		mutex_unlock(&inode->i_mutex);

	// A write that fell short is waited for, because the caller goes on to write the rest through
	// the cache.
	if (d->is_async && !ret && d->result && (rw == READ || d->result == (ssize_t)d->size))
		ret = -EIOCBQUEUED;
	if (ret != -EIOCBQUEUED)
		dio_wait_all(d);

	unsigned long left;
	{
		irqsave_guard g(d->bio_lock);
		left = --d->refcount;
	}
	// With bios still in flight the last completion frees the dio, so it must not be touched after
	// the count was dropped.
	if (!left) {
		ret = dio_finish(d, offset, ret);
		kfree(d);
	} else {
		BUG_ON(ret != -EIOCBQUEUED);
	}
	return ret;
}

} // namespace

EXTERN_C_BEGIN

ssize_t __blockdev_direct_IO(int rw, struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
			     const struct iovec *iov, loff_t offset, unsigned long nr_segs, get_block_t *get_block,
			     dio_iodone_t *end_io, int lock_type)
{
	if (rw & WRITE)
		rw = WRITE_SYNC;
	unsigned blkbits = inode->i_blkbits;
	unsigned blocksize_mask = (1U << blkbits) - 1;
	bool switched = false;
	// Falls back once from the file system's block size to the device's sector: offset 1536 fails
	// against 4096 but passes against 512. Without a device there is no fallback.
	auto to_sector_size = [&]() {
		if (switched || !bdev)
			return false;
		blkbits = __builtin_ctz(queue_hardsect_size(bdev_get_queue(bdev)));
		blocksize_mask = (1U << blkbits) - 1;
		switched = true;
		return true;
	};
	if (offset & blocksize_mask) {
		if (!to_sector_size() || (offset & blocksize_mask))
			return -EINVAL;
	}
	loff_t end = offset;
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		unsigned long addr = (unsigned long)iov[seg].iov_base;
		size_t size = iov[seg].iov_len;
		end += size;
		if ((addr & blocksize_mask) || (size & blocksize_mask)) {
			if (!to_sector_size() || (addr & blocksize_mask) || (size & blocksize_mask))
				return -EINVAL;
		}
	}

	auto *d = static_cast<struct dio *>(kmalloc(sizeof(struct dio), GFP_KERNEL | __GFP_ZERO));
	if (!d)
		return -ENOMEM;
	d->lock_type = lock_type;
	bool release_mutex = false, reacquire_mutex = false;
	if (lock_type != DIO_NO_LOCKING) {
		if (rw == READ && end > offset) {
			if (lock_type != DIO_OWN_LOCKING) {
				mutex_lock(&inode->i_mutex);
				release_mutex = true;
			}
			// Dirty cached pages in the range go to disk first, or the read would return older
			// data from the device.
			int err = mapping_write_and_wait_range(inode->i_mapping, offset, end - 1);
			if (err) {
				if (release_mutex)
					mutex_unlock(&inode->i_mutex);
				kfree(d);
				return err;
			}
			// The caller came in holding i_mutex; it is released for the I/O and taken again
			// before returning.
			if (lock_type == DIO_OWN_LOCKING) {
				mutex_unlock(&inode->i_mutex);
				reacquire_mutex = true;
			}
		}
		if (lock_type == DIO_LOCKING)
			down_read(&inode->i_alloc_sem);
	}
	// A write past the file's current end is kept synchronous even for an asynchronous caller.
	d->is_async = !is_sync_kiocb(iocb) && !((rw & WRITE) && end > inode->i_size);

	// The dio belongs to dio_run from here and may be freed when it returns, so only locals are
	// used below.
	ssize_t ret = dio_run(rw, iocb, inode, iov, offset, nr_segs, blkbits, get_block, end_io, d);
	// dio_run let a read's mutex go already when all blocks were mapped
	if (rw == READ && lock_type == DIO_LOCKING)
		release_mutex = false;
	if (release_mutex)
		mutex_unlock(&inode->i_mutex);
	else if (reacquire_mutex)
		mutex_lock(&inode->i_mutex);
	return ret;
}

EXTERN_C_END
