// The buffer cache: device blocks in their device inode's page cache, a
// per-CPU cache of recent lookups, one-vector bio I/O, dirtying that reaches
// the page and the inode, and inode-associated metadata lists.
#include <quarn/bio.h>
#include <quarn/bit_spinlock.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/bug.h>
#include <quarn/cpu.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/notifier.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/ratelimit.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/writeback.h>

#include "bh_lru.h"

namespace {

// One CPU's share of the buffer_head count. A head may be freed on another CPU than the one that
// allocated it, so a single nr can go negative and only the sum over the CPUs means anything.
struct bh_accounting {
	long nr;    // buffer_heads of this CPU's making, less those it freed
	int ratelimit;
};

constinit struct kmem_cache *bh_cachep;
// Number of buffer_heads above which bh_over_limit is raised. It is computed in buffer_cache_setup
// and compared in bh_count_recalc.
constinit long bh_limit;

} // namespace

DEFINE_PER_CPU(struct bh_lru, bh_lrus);
DEFINE_PER_CPU(struct bh_accounting, bh_accounting);

EXTERN_C_BEGIN
bool bh_over_limit;
EXTERN_C_END

namespace {

// Summing touches the counters of each online CPU, so it is done only on every 4097th call made on
// a CPU; bh_over_limit may therefore lag behind the true count. Callers keep interrupts off, which
// keeps them on one CPU and its counter whole.
void bh_count_recalc(void)
{
	struct bh_accounting &acct = __get_cpu_var(bh_accounting);
	if (++acct.ratelimit < 4097)
		return;
	acct.ratelimit = 0;
	long sum = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			sum += per_cpu(bh_accounting, cpu).nr;
	bh_over_limit = sum > bh_limit;
}

// Runs when the slab allocator sets up an object, not on each allocation, so a recycled head still
// carries its last user's fields. assoc_map depends on this: it starts null here, and
// buffer_remove_assoc nulls it again before a head can be freed.
void buffer_head_ctor(void *p)
{
	auto *bh = static_cast<struct buffer_head *>(p);
	memset(bh, 0, sizeof(*bh));
	INIT_LIST_HEAD(&bh->assoc_list);
}

// The device inode's mapping that caches a block device's blocks.
struct address_space *bdev_mapping(struct block_device *bdev) { return bdev->inode->i_mapping; }

void buffer_free_more_memory(void)
{
	(void)pdflush_wake_background(1024);
	yield();
}

} // namespace

EXTERN_C_BEGIN

struct buffer_head *alloc_buffer_head(gfp_t gfp)
{
	auto *bh = static_cast<struct buffer_head *>(kmem_cache_alloc(bh_cachep, gfp));
	if (bh) {
		INIT_LIST_HEAD(&bh->assoc_list);
		irq_off_guard g;
		__get_cpu_var(bh_accounting).nr++;
		bh_count_recalc();
	}
	return bh;
}

void free_buffer_head(struct buffer_head *bh)
{
	// Freeing a head still linked on an inode's list would leave that list pointing into freed
	// memory.
	BUG_ON(!list_empty(&bh->assoc_list));
	kmem_cache_free(bh_cachep, bh);
	irq_off_guard g;
	__get_cpu_var(bh_accounting).nr--;
	bh_count_recalc();
}

bool page_has_buffers(const struct page *page) { return PagePrivate(page); }

struct buffer_head *page_buffers(const struct page *page)
{
	BUG_ON(!PagePrivate(page));
	return reinterpret_cast<struct buffer_head *>(page_private(page));
}

// The ring holds its own reference on the page, dropped by buffer_drop_page_buffers when the ring
// is detached.
void page_attach_buffer_ring(struct page *page, struct buffer_head *head)
{
	get_page(page);
	SetPagePrivate(page);
	set_page_private(page, (unsigned long)head);
}

void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset)
{
	BUG_ON(offset >= PAGE_SIZE);
	bh->page = page;
	bh->data = static_cast<char *>(page_address(page)) + offset;
}

void init_buffer(struct buffer_head *bh, bh_end_io_t *end_io, void *private_data)
{
	bh->end_io = end_io;
	bh->private_data = private_data;
}

// Builds the heads for one page from its end to its start, so the returned list runs in rising
// offset. With a 4096-byte page and size 1024 the offsets made are 3072, 2048, 1024 and 0, and the
// head at 0 is returned. The list ends in null; the caller must close it into a ring before
// attaching it. With retry set the call loops until it succeeds, otherwise it returns null on
// failure.
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, int retry)
{
	for (;;) {
		struct buffer_head *head = nullptr;
		long offset = PAGE_SIZE;
		bool failed = false;
		while ((offset -= size) >= 0) {
			struct buffer_head *bh = alloc_buffer_head(GFP_NOFS);
			if (!bh) {
				failed = true;
				break;
			}
			bh->bdev = nullptr;
			bh->this_page = head;
			// The highest block number marks a head that has no block yet, so a lookup of an
			// ordinary block cannot match it.
			bh->blocknr = ~0ULL;
			head = bh;
			bh->state = 0;
			atomic_set(&bh->count, 0);
			bh->private_data = nullptr;
			bh->size = size;
			set_bh_page(bh, page, offset);
			init_buffer(bh, nullptr, nullptr);
		}
		if (!failed)
			return head;
		// A partial list is useless, so the heads already made are given back before failing or
		// waiting for memory.
		while (head) {
			struct buffer_head *bh = head;
			head = head->this_page;
			free_buffer_head(bh);
		}
		if (!retry)
			return nullptr;
		buffer_free_more_memory();
	}
}

void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state)
{
	// Retry is on, so the result needs no null check.
	struct buffer_head *head = alloc_page_buffers(page, blocksize, 1);
	struct buffer_head *bh = head, *tail = nullptr;
	do {
		bh->state |= b_state;
		tail = bh;
		bh = bh->this_page;
	} while (bh);
	tail->this_page = head;

	// The ring is published under the mapping's private_lock, the same lock
	// __set_page_dirty_buffers holds while it walks the buffers. A page without a mapping has no
	// such lock to take.
	spinlock_t *lock = page->mapping ? &page->mapping->private_lock : nullptr;
	if (lock)
		spin_lock(lock);
	// The buffers take over the page's state before they become visible; otherwise a dirty page
	// would gain clean buffers and write-back by buffer would skip its data.
	if (PageUptodate(page) || PageDirty(page)) {
		bh = head;
		do {
			if (PageDirty(page))
				set_buffer_dirty(bh);
			if (PageUptodate(page))
				set_buffer_uptodate(bh);
			bh = bh->this_page;
		} while (bh != head);
	}
	page_attach_buffer_ring(page, head);
	if (lock)
		spin_unlock(lock);
}

// Locking ----------------------------------------------------------------------

static int buffer_sync_action(void *word)
{
	auto *bh = container_of(static_cast<unsigned long *>(word), struct buffer_head, state);
	struct block_device *bdev = __atomic_load_n(&bh->bdev, __ATOMIC_RELAXED);
	struct page *page = bh->page;
	// The sleeper may be waiting for I/O that is still held back in a plugged queue, so the queue
	// is started before sleeping. Each pointer is tested because a buffer can lack a device and a
	// page can lack a mapping.
	if (bdev && page && page->mapping && page->mapping->bdi && page->mapping->bdi->unplug)
		page->mapping->bdi->unplug(page->mapping->bdi, page);
	io_schedule();
	return 0;
}

void __lock_buffer(struct buffer_head *bh)
{
	(void)out_of_line_wait_on_bit_lock(&bh->state, BH_Lock, buffer_sync_action, TASK_UNINTERRUPTIBLE);
}

// Takes the lock bit at once if it is free and sleeps in __lock_buffer only if it was already set.
// May not be called from atomic context.
void buffer_lock(struct buffer_head *bh)
{
	might_sleep();
	if (test_set_buffer_locked(bh))
		__lock_buffer(bh);
}

void unlock_buffer(struct buffer_head *bh)
{
	// Release order makes what the holder wrote, such as the uptodate bit, visible to whoever next
	// takes the lock.
	__atomic_fetch_and(&bh->state, ~(1UL << BH_Lock), __ATOMIC_RELEASE);
	// The cleared bit must be visible before wake_up_bit looks for waiters; otherwise a task that
	// has just queued itself could still see the lock held, be missed by the wake-up and sleep on.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_bit(&bh->state, BH_Lock);
}

void __wait_on_buffer(struct buffer_head *bh)
{
	(void)out_of_line_wait_on_bit(&bh->state, BH_Lock, buffer_sync_action, TASK_UNINTERRUPTIBLE);
}

// Completions --------------------------------------------------------------------

void end_buffer_read_sync(struct buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	// The result bit is set before the unlock because waiters read it as soon as the lock bit
	// clears. The reference goes last, since unlocking still touches the head.
	unlock_buffer(bh);
	put_bh(bh);
}

void end_buffer_write_sync(struct buffer_head *bh, int uptodate)
{
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		// Kept apart from the uptodate bit so the failure can still be passed to a mapping later,
		// by buffer_remove_assoc or buffer_drop_page_buffers.
		set_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
	}
	unlock_buffer(bh);
	put_bh(bh);
}

// Completion of one buffer of a page read. Whichever completion finds no other buffer still marked
// async_read finishes the page: it sets the page uptodate if each buffer is, and unlocks it.
static void buffer_async_read_end_io(struct buffer_head *bh, int uptodate)
{
	struct page *page = bh->page;
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		clear_buffer_uptodate(bh);
		SetPageError(page);
	}
	struct buffer_head *first = page_buffers(page);
	bool page_uptodate = true;
	{
		irq_off_guard g;
		// The bit lock in the ring's first head serialises completions for this page. Without it
		// two last buffers could each see the other pending, or both see none, and the page would
		// be unlocked never or twice. Interrupts are off because completions can arrive in
		// interrupt context.
		bit_spin_lock(BH_Uptodate_Lock, &first->state);
		clear_buffer_async_read(bh);
		unlock_buffer(bh);
		struct buffer_head *tmp = bh;
		do {
			if (!buffer_uptodate(tmp))
				page_uptodate = false;
			if (buffer_async_read(tmp)) {
				bit_spin_unlock(BH_Uptodate_Lock, &first->state);
				return;
			}
			tmp = tmp->this_page;
		} while (tmp != bh);
		bit_spin_unlock(BH_Uptodate_Lock, &first->state);
	}
	// An error on any buffer has set PageError, which keeps the page from being marked uptodate
	// even if that buffer became valid since.
	if (page_uptodate && !PageError(page))
		SetPageUptodate(page);
	unlock_page(page);
}

// Write counterpart of buffer_async_read_end_io: the last buffer to complete ends write-back on
// the page. Errors are recorded in the mapping, the buffer and the page.
static void buffer_async_write_end_io(struct buffer_head *bh, int uptodate)
{
	struct page *page = bh->page;
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		if (page->mapping)
			mapping_set_error(page->mapping, -EIO);
		set_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
		SetPageError(page);
	}
	struct buffer_head *first = page_buffers(page);
	{
		irq_off_guard g;
		bit_spin_lock(BH_Uptodate_Lock, &first->state);
		clear_buffer_async_write(bh);
		unlock_buffer(bh);
		// The walk starts at the next buffer, since this one's flag was cleared just above; a page
		// with a single buffer skips the loop and finishes at once.
		for (struct buffer_head *tmp = bh->this_page; tmp != bh; tmp = tmp->this_page) {
			if (buffer_async_write(tmp)) {
				bit_spin_unlock(BH_Uptodate_Lock, &first->state);
				return;
			}
		}
		bit_spin_unlock(BH_Uptodate_Lock, &first->state);
	}
	end_page_writeback(page);
}

// Sets the completion that submit_bh insists on, and the flag that the completion counts by. Each
// buffer of a page should be marked before the first is submitted, or an early completion would
// take itself for the last.
void mark_buffer_async_write(struct buffer_head *bh)
{
	bh->end_io = buffer_async_write_end_io;
	set_buffer_async_write(bh);
}

// Used by the page-read path of the address-space operations.
void mark_buffer_async_read(struct buffer_head *bh)
{
	bh->end_io = buffer_async_read_end_io;
	set_buffer_async_read(bh);
}

EXTERN_C_END

// Lookup ---------------------------------------------------------------------------

namespace {

// Interrupts are off only while this CPU's cache is changed; the reference on the head pushed out
// is dropped afterwards.
void bh_lru_install(struct buffer_head *bh)
{
	struct buffer_head *evictee;
	{
		irq_off_guard g;
		evictee = bh_lru_insert(&__get_cpu_var(bh_lrus), bh);
	}
	if (evictee)
		__brelse(evictee);
}

struct buffer_head *lookup_bh_lru(struct block_device *bdev, u64 block, unsigned size)
{
	irq_off_guard g;
	return bh_lru_lookup(&__get_cpu_var(bh_lrus), bdev, block, size);
}

// The page is found by the size asked for, not the device's soft block
// size: with the two apart the lookup would miss what creation made, and
// __getblk would never end.
struct buffer_head *find_block_in_page_cache(struct block_device *bdev, u64 block, unsigned size)
{
	struct inode *bd_inode = bdev->inode;
	struct address_space *mapping = bd_inode->i_mapping;
	// With 4096-byte pages and size 1024 the shift is 12 - 10 = 2, so block 4103 lies in page
	// 1025.
	unsigned long index = block >> (PAGE_SHIFT - __builtin_ctz(size));
	struct page *page = find_get_page(mapping, index);
	if (!page)
		return nullptr;
	struct buffer_head *ret = nullptr;
	{
		spin_guard g(mapping->private_lock);
		if (page_has_buffers(page)) {
			struct buffer_head *head = page_buffers(page), *bh = head;
			bool all_mapped = true;
			do {
				if (bh->blocknr == block && bh->size == size) {
					ret = bh;
					// The reference is taken under private_lock. try_to_free_buffers checks counts
					// under the same lock, so it either sees this one or has already detached the
					// ring.
					get_bh(bh);
					break;
				}
				if (!buffer_mapped(bh))
					all_mapped = false;
				bh = bh->this_page;
			} while (bh != head);
			// A miss with an unmapped buffer is normal, as grow_block_buffers will map it. If
			// every buffer is mapped and none matches, the page is held with other numbers or
			// another size, which is worth a message.
			if (!ret && all_mapped) {
				printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n",
				       (unsigned long long)block, (unsigned long long)head->blocknr);
				printk("b_state=0x%08lx, b_size=%zu\n", head->state, (size_t)head->size);
				printk("device blocksize: %d\n", 1 << bd_inode->i_blkbits);
			}
		}
	}
	page_cache_release(page);
	return ret;
}

// Maps the page's unmapped buffers to consecutive device blocks.
void init_block_buffers(struct page *page, struct block_device *bdev, u64 block, unsigned size)
{
	struct buffer_head *head = page_buffers(page), *bh = head;
	bool uptodate = PageUptodate(page);
	do {
		// Buffers already mapped keep their block and state. The block number still advances past
		// them, so each position in the page matches its device block.
		if (!buffer_mapped(bh)) {
			init_buffer(bh, nullptr, nullptr);
			bh->bdev = bdev;
			bh->blocknr = block;
			if (uptodate)
				set_buffer_uptodate(bh);
			set_buffer_mapped(bh);
		}
		block++;
		bh = bh->this_page;
	} while (bh != head);
}

// 1: the page now holds buffers for the block; 0: no progress.
int grow_block_buffers(struct block_device *bdev, u64 block, unsigned size)
{
	int sizebits = 0;
	// Finds log2 of the blocks per page: size 1024 with 4096-byte pages gives 2. Block 4103 then
	// has index 1025, and first is 4100, the block at offset 0.
	while ((size << sizebits) < PAGE_SIZE)
		sizebits++;
	unsigned long index = block >> sizebits;
	// Where unsigned long is narrower than u64 the index can be cut short and would name the page
	// of a different block, so such a block is refused.
	if ((u64)index << sizebits >> sizebits != block >> sizebits)
		return 0;
	u64 first = (u64)index << sizebits;

	struct address_space *mapping = bdev_mapping(bdev);
	// GFP_MAY_FS is removed so that memory reclaim started here does not call back into a file
	// system, which may be holding locks while it asks for this block.
	gfp_t gfp = (mapping_gfp_mask(mapping) & ~GFP_MAY_FS) | __GFP_MOVABLE;
	struct page *page = find_or_create_page(mapping, index, gfp);
	if (!page)
		return 0;
	BUG_ON(!PageLocked(page));

	int ret = 0;
	if (page_has_buffers(page)) {
		if (page_buffers(page)->size == size) {
			init_block_buffers(page, bdev, first, size);
			ret = 1;
			goto out;
		}
		// Buffers of another size must go before new ones can be attached. This fails while one of
		// them is referenced, dirty or locked, or the page is under write-back.
		if (!try_to_free_buffers(page))
			goto out;
	}
	{
		// No retry here: the page is locked, so on failure it is unlocked and released first and
		// __getblk does the waiting.
		struct buffer_head *head = alloc_page_buffers(page, size, 0);
		if (!head)
			goto out;
		spin_guard g(mapping->private_lock);
		struct buffer_head *tail = head;
		while (tail->this_page)
			tail = tail->this_page;
		tail->this_page = head;
		page_attach_buffer_ring(page, head);
		init_block_buffers(page, bdev, first, size);
		// a page dirtied whole (a write of the device, a shared
		// mapping) keeps its dirt in each buffer, or write-back, which
		// writes dirty buffers only, would drop it
		if (PageDirty(page)) {
			struct buffer_head *bh = head;
			do {
				set_buffer_dirty(bh);
				bh = bh->this_page;
			} while (bh != head);
		}
		ret = 1;
	}
out:
	unlock_page(page);
	page_cache_release(page);
	return ret;
}

} // namespace

EXTERN_C_BEGIN

struct buffer_head *__find_get_block(struct block_device *bdev, u64 block, unsigned size)
{
	struct buffer_head *bh = lookup_bh_lru(bdev, block, size);
	if (!bh) {
		bh = find_block_in_page_cache(bdev, block, size);
		if (bh)
			bh_lru_install(bh);
	}
	if (bh)
		mark_page_accessed(bh->page);
	return bh;
}

// Returns a referenced buffer, creating it if needed, whose contents may not be uptodate. The
// result is null only for a bad size: not a multiple of the hardware sector, under 512 or over a
// page. Running out of memory means waiting and trying again.
struct buffer_head *__getblk(struct block_device *bdev, u64 block, unsigned size)
{
	struct buffer_head *bh = __find_get_block(bdev, block, size);
	might_sleep();
	if (bh)
		return bh;
	unsigned hard = queue_hardsect_size(bdev_get_queue(bdev));
	if ((size & (hard - 1)) || size < 512 || size > PAGE_SIZE) {
		printk(KERN_ERR "getblk(): invalid block size %d requested\n", size);
		printk(KERN_ERR "hardsect size: %d\n", hard);
		dump_stack();
		return nullptr;
	}
	// grow_block_buffers only prepares the page and hands back no buffer. The next lookup takes
	// the reference, and if the buffers were reclaimed in between, the loop makes them again.
	for (;;) {
		bh = __find_get_block(bdev, block, size);
		if (bh)
			return bh;
		if (!grow_block_buffers(bdev, block, size))
			buffer_free_more_memory();
	}
}

void __brelse(struct buffer_head *bh)
{
	// The count is lowered only while it is above zero, so a surplus release is reported and never
	// drives it negative. A failed exchange reloads c with the current count.
	for (int c = atomic_read(&bh->count); c > 0;) {
		if (__atomic_compare_exchange_n(&bh->count.counter, &c, c - 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return;
	}
	printk(KERN_ERR "VFS: brelse: Trying to free free buffer\n");
	WARN_ON(1);
}

EXTERN_C_END

namespace {

// The caller holds the private_lock of the buffer's own mapping, which guards the list links. An
// earlier write error is handed to the inode's mapping here, as the link to that mapping is about
// to be lost.
void buffer_remove_assoc(struct buffer_head *bh)
{
	list_del_init(&bh->assoc_list);
	WARN_ON(!bh->assoc_map);
	if (bh->assoc_map && buffer_write_io_error(bh))
		mapping_set_error(bh->assoc_map, -EIO);
	bh->assoc_map = nullptr;
}

} // namespace

EXTERN_C_BEGIN

void __bforget(struct buffer_head *bh)
{
	// The contents are being discarded, so the dirty bit is cleared to keep a later write-back
	// from picking the buffer up.
	clear_buffer_dirty(bh);
	if (!list_empty(&bh->assoc_list)) {
		struct address_space *buffer_mapping = bh->page->mapping;
		spin_guard g(buffer_mapping->private_lock);
		buffer_remove_assoc(bh);
	}
	__brelse(bh);
}

// Reading and writing ------------------------------------------------------------------

static void bh_bio_end_io(struct bio *bio, int err)
{
	auto *bh = static_cast<struct buffer_head *>(bio->private_data);
	// Recorded on both the bio and the buffer: submit_bh can only see a refusal that came before
	// it returns, while sync_dirty_buffer looks at the buffer after waiting.
	if (err == -EOPNOTSUPP) {
		__atomic_fetch_or(&bio->flags, 1UL << BIO_EOPNOTSUPP, __ATOMIC_SEQ_CST);
		set_buffer_eopnotsupp(bh);
	}
	bh->end_io(bh, bio_flagged(bio, BIO_UPTODATE));
	bio_put(bio);
}

// Starts I/O on one buffer and does not wait. The buffer must be locked, mapped and have its
// end_io set; the completion does the unlocking. The return value reports only an unsupported
// operation known by then, not read or write errors.
int submit_bh(int rw, struct buffer_head *bh)
{
	BUG_ON(!buffer_locked(bh));
	BUG_ON(!buffer_mapped(bh));
	BUG_ON(!bh->end_io);
	if (buffer_ordered(bh) && (rw & WRITE))
		rw |= WRITE_BARRIER;
	// A repeated write drops the error left by an earlier attempt, so the flag then tells of the
	// new one.
	if (test_set_buffer_req(bh) && (rw & WRITE))
		clear_buffer_write_io_error(bh);

	struct bio *bio = bio_alloc(GFP_NOIO, 1);
	// Sectors are 512 bytes: a 4096-byte buffer spans 8, so block 100 starts at sector 800.
	bio->sector = bh->blocknr * (bh->size >> 9);
	bio->bdev = bh->bdev;
	bio->vecs[0].page = bh->page;
	bio->vecs[0].len = bh->size;
	bio->vecs[0].offset = offset_in_page(bh->data);
	bio->vec_count = 1;
	bio->vec_index = 0;
	bio->size = bh->size;
	bio->end_io = bh_bio_end_io;
	bio->private_data = bh;

	// bh_bio_end_io drops the first reference and may run before submit_bio returns; this second
	// one keeps the flags readable on the next line.
	bio_get(bio);
	submit_bio(rw, bio);
	int ret = bio_flagged(bio, BIO_EOPNOTSUPP) ? -EOPNOTSUPP : 0;
	bio_put(bio);
	return ret;
}

// Starts I/O on each buffer that needs it and returns without waiting. SWRITE and SWRITE_SYNC wait
// for a locked buffer, the other modes skip it, so a plain WRITE can leave a buffer dirtied during
// I/O unwritten.
void ll_rw_block(int rw, int nr, struct buffer_head *bhs[])
{
	for (int i = 0; i < nr; i++) {
		struct buffer_head *bh = bhs[i];
		if (rw == SWRITE || rw == SWRITE_SYNC)
			buffer_lock(bh);
		else if (test_set_buffer_locked(bh))
			continue;
		if (rw == WRITE || rw == SWRITE || rw == SWRITE_SYNC) {
			if (test_clear_buffer_dirty(bh)) {
				bh->end_io = end_buffer_write_sync;
				// This reference belongs to the I/O and is dropped by the completion, so the
				// caller may release its own at once.
				get_bh(bh);
				(void)submit_bh(rw == SWRITE_SYNC ? WRITE_SYNC : WRITE, bh);
				continue;
			}
		} else if (!buffer_uptodate(bh)) {
			bh->end_io = end_buffer_read_sync;
			get_bh(bh);
			(void)submit_bh(rw, bh);
			continue;
		}
		// Reached when there is nothing to do, a clean buffer on write or an uptodate one on read;
		// no completion will unlock it.
		unlock_buffer(bh);
	}
}

// Writes the buffer if dirty and waits for the result. The caller must hold a reference. A clean
// buffer returns 0 without I/O, even if an earlier write failed.
int sync_dirty_buffer(struct buffer_head *bh)
{
	WARN_ON_ONCE(atomic_read(&bh->count) < 1);
	buffer_lock(bh);
	if (!test_clear_buffer_dirty(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	get_bh(bh);
	bh->end_io = end_buffer_write_sync;
	int ret = submit_bh(WRITE, bh);
	wait_on_buffer(bh);
	// A refusal that arrived after submit_bh returned shows only here. The flag is cleared so it
	// does not colour the next write.
	if (buffer_eopnotsupp(bh)) {
		clear_buffer_eopnotsupp(bh);
		ret = -EOPNOTSUPP;
	}
	if (!ret && !buffer_uptodate(bh))
		ret = -EIO;
	return ret;
}

// Takes a locked buffer and returns with this caller's lock released, by the completion or
// directly if the data is already valid.
int bh_submit_read(struct buffer_head *bh)
{
	BUG_ON(!buffer_locked(bh));
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	get_bh(bh);
	bh->end_io = end_buffer_read_sync;
	(void)submit_bh(READ, bh);
	wait_on_buffer(bh);
	return buffer_uptodate(bh) ? 0 : -EIO;
}

// Returns 1 with the buffer uptodate and unlocked, or 0 with it locked and ready for
// bh_submit_read. The second test is needed because another task may have read the block while
// this one waited for the lock.
int bh_uptodate_or_lock(struct buffer_head *bh)
{
	if (buffer_uptodate(bh))
		return 1;
	buffer_lock(bh);
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return 1;
	}
	return 0;
}

static struct buffer_head *bread_slow(struct buffer_head *bh)
{
	buffer_lock(bh);
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return bh;
	}
	get_bh(bh);
	bh->end_io = end_buffer_read_sync;
	(void)submit_bh(READ, bh);
	wait_on_buffer(bh);
	if (buffer_uptodate(bh))
		return bh;
	// On a failed read the reference from __getblk is dropped here, so __bread's caller gets null
	// and has nothing to release.
	brelse(bh);
	return nullptr;
}

struct buffer_head *__bread(struct block_device *bdev, u64 block, unsigned size)
{
	struct buffer_head *bh = __getblk(bdev, block, size);
	if (bh && !buffer_uptodate(bh))
		bh = bread_slow(bh);
	return bh;
}

void __breadahead(struct block_device *bdev, u64 block, unsigned size)
{
	struct buffer_head *bh = __getblk(bdev, block, size);
	if (bh) {
		// READA skips a buffer that is locked, so this does not wait for I/O already under way on
		// it.
		ll_rw_block(READA, 1, &bh);
		brelse(bh);
	}
}

// Dirtying ----------------------------------------------------------------------------

void mark_buffer_dirty(struct buffer_head *bh)
{
	WARN_ON_ONCE(!buffer_uptodate(bh));
	// Skips the atomic write for a buffer already dirty. The fence orders the caller's change to
	// the data before the second test, so a write that has just cleared the bit is not mistaken
	// for one still to come.
	if (buffer_dirty(bh)) {
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (buffer_dirty(bh))
			return;
	}
	// Only the caller that turns the bit from clear to set passes the dirt on to the page.
	if (!test_set_buffer_state(bh, BH_Dirty))
		(void)__set_page_dirty_nobuffers(bh->page);
}

void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode)
{
	struct address_space *mapping = inode->i_mapping;
	struct address_space *buffer_mapping = bh->page->mapping;
	mark_buffer_dirty(bh);
	// All buffers on one inode's list must belong to the same mapping, since that mapping's
	// private_lock guards the list.
	if (!mapping->assoc_mapping)
		mapping->assoc_mapping = buffer_mapping;
	else
		BUG_ON(mapping->assoc_mapping != buffer_mapping);
	if (!bh->assoc_map) {
		spin_guard g(buffer_mapping->private_lock);
		list_move_tail(&bh->assoc_list, &mapping->private_list);
		bh->assoc_map = mapping;
	}
}

int __set_page_dirty_buffers(struct page *page)
{
	struct address_space *mapping = page->mapping;
	if (!mapping)
		return !test_and_set_bit(PG_dirty, &page->flags);
	{
		// The buffers are dirtied before the page, so a page newly marked dirty does not have a
		// ring of clean buffers. The lock keeps the ring from being attached or detached during
		// the walk.
		spin_guard g(mapping->private_lock);
		if (page_has_buffers(page)) {
			struct buffer_head *head = page_buffers(page), *bh = head;
			do {
				set_buffer_dirty(bh);
				bh = bh->this_page;
			} while (bh != head);
		}
	}
	return __set_page_dirty_nobuffers(page);
}

// Associated metadata lists --------------------------------------------------------------

int sync_mapping_buffers(struct address_space *mapping)
{
	struct address_space *buffer_mapping = mapping->assoc_mapping;
	if (!buffer_mapping || list_empty(&mapping->private_list))
		return 0;
	spinlock_t *lock = &buffer_mapping->private_lock;
	struct list_head *list = &mapping->private_list;
	LIST_HEAD(tmp);
	int err = 0;

	spin_lock(lock);
	while (!list_empty(list)) {
		struct buffer_head *bh = list_entry(list->next, struct buffer_head, assoc_list);
		// Saved first, because buffer_remove_assoc clears the pointer and the buffer stays
		// associated while it sits on tmp.
		struct address_space *map = bh->assoc_map;
		buffer_remove_assoc(bh);
		if (buffer_dirty(bh) || buffer_locked(bh)) {
			// Locked but clean buffers are kept too: their write is already running and must be
			// waited for. Adding at the front and later taking from the back waits in the order of
			// submission.
			list_add(&bh->assoc_list, &tmp);
			bh->assoc_map = map;
			if (buffer_dirty(bh)) {
				// The reference keeps the head alive while the lock is dropped, which is needed
				// because ll_rw_block can sleep.
				get_bh(bh);
				spin_unlock(lock);
				ll_rw_block(SWRITE_SYNC, 1, &bh);
				brelse(bh);
				spin_lock(lock);
			}
		}
	}
	while (!list_empty(&tmp)) {
		struct buffer_head *bh = list_entry(tmp.prev, struct buffer_head, assoc_list);
		get_bh(bh);
		struct address_space *map = bh->assoc_map;
		buffer_remove_assoc(bh);
		// Dirtied again since its write was started, so it goes back on the inode's list for a
		// later sync.
		if (buffer_dirty(bh)) {
			list_add(&bh->assoc_list, &map->private_list);
			bh->assoc_map = map;
		}
		spin_unlock(lock);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			err = -EIO;
		brelse(bh);
		spin_lock(lock);
	}
	spin_unlock(lock);

	// Whatever was left locked on the list.
	spin_lock(lock);
restart:
	for (struct list_head *p = list->prev; p != list; p = p->prev) {
		struct buffer_head *bh = list_entry(p, struct buffer_head, assoc_list);
		if (buffer_locked(bh)) {
			get_bh(bh);
			spin_unlock(lock);
			wait_on_buffer(bh);
			if (!buffer_uptodate(bh) && !err)
				err = -EIO;
			brelse(bh);
			spin_lock(lock);
			// The list may have changed while the lock was dropped, so p can no longer be followed
			// and the scan starts over.
			goto restart;
		}
	}
	spin_unlock(lock);
	return err;
}

int inode_has_assoc_buffers(struct inode *inode) { return !list_empty(&inode->i_data.private_list); }

// Unlinks every buffer without writing any. The dirty bits stay, so the data can still be written
// through the device's pages.
void inode_detach_assoc_buffers(struct inode *inode)
{
	if (!inode_has_assoc_buffers(inode))
		return;
	struct address_space *mapping = &inode->i_data;
	struct address_space *buffer_mapping = mapping->assoc_mapping;
	spin_guard g(buffer_mapping->private_lock);
	while (!list_empty(&mapping->private_list))
		buffer_remove_assoc(list_entry(mapping->private_list.next, struct buffer_head, assoc_list));
}

// Returns 1 once the list is empty, or 0 at the first dirty buffer; clean ones met before it have
// already been unlinked.
int inode_drop_assoc_buffers(struct inode *inode)
{
	if (!inode_has_assoc_buffers(inode))
		return 1;
	struct address_space *mapping = &inode->i_data;
	struct address_space *buffer_mapping = mapping->assoc_mapping;
	spin_guard g(buffer_mapping->private_lock);
	while (!list_empty(&mapping->private_list)) {
		struct buffer_head *bh = list_entry(mapping->private_list.next, struct buffer_head, assoc_list);
		if (buffer_dirty(bh))
			return 0;
		buffer_remove_assoc(bh);
	}
	return 1;
}

// Freeing ------------------------------------------------------------------------------------

EXTERN_C_END

namespace {

bool buffer_busy(struct buffer_head *bh)
{
	return atomic_read(&bh->count) || (bh->state & ((1UL << BH_Dirty) | (1UL << BH_Lock)));
}

// All or nothing: the first pass unlinks no buffer and gives up at the first busy one, and only
// then does the second pass take them off inode lists. The caller frees the ring.
bool buffer_drop_page_buffers(struct page *page, struct buffer_head **buffers_to_free)
{
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		if (buffer_write_io_error(bh) && page->mapping)
			mapping_set_error(page->mapping, -EIO);
		if (buffer_busy(bh))
			return false;
		bh = bh->this_page;
	} while (bh != head);
	do {
		struct buffer_head *next = bh->this_page;
		if (!list_empty(&bh->assoc_list))
			buffer_remove_assoc(bh);
		bh = next;
	} while (bh != head);
	*buffers_to_free = head;
	ClearPagePrivate(page);
	set_page_private(page, 0);
	page_cache_release(page);
	return true;
}

} // namespace

EXTERN_C_BEGIN

int try_to_free_buffers(struct page *page)
{
	BUG_ON(!PageLocked(page));
	// Buffers of a page under write-back are still needed by the completion, which walks the ring.
	if (PageWriteback(page))
		return 0;
	struct address_space *mapping = page->mapping;
	struct buffer_head *to_free = nullptr;
	bool ret;
	if (!mapping) {
		ret = buffer_drop_page_buffers(page, &to_free);
	} else {
		spin_guard g(mapping->private_lock);
		ret = buffer_drop_page_buffers(page, &to_free);
		// Success means no buffer was dirty, so the page's own dirty mark has nothing left behind
		// it.
		if (ret)
			cancel_dirty_page(page, PAGE_SIZE);
	}
	// The ring is detached by now and out of reach of lookups, so it is freed without the lock.
	if (to_free) {
		struct buffer_head *bh = to_free;
		do {
			struct buffer_head *next = bh->this_page;
			free_buffer_head(bh);
			bh = next;
		} while (bh != to_free);
	}
	return ret;
}

// Empties this CPU's cache. The slots are copied out and cleared with interrupts off, and the
// references are dropped after that.
static void invalidate_bh_lru(void *)
{
	struct buffer_head *old[BH_LRU_SIZE];
	{
		irq_off_guard g;
		struct bh_lru &lru = __get_cpu_var(bh_lrus);
		memcpy(old, lru.bhs, sizeof(old));
		memset(lru.bhs, 0, sizeof(lru.bhs));
	}
	for (auto *bh : old)
		brelse(bh);
}

void invalidate_bh_lrus(void) { (void)on_each_cpu(invalidate_bh_lru, nullptr, 1); }

// Used when a block gets a new owner: an old buffer for it in the device's cache must not be
// written over the new contents. Clearing the dirty bit stops a future write, and waiting lets one
// already started finish.
void unmap_underlying_metadata(struct block_device *bdev, u64 block)
{
	might_sleep();
	struct buffer_head *old = __find_get_block(bdev, block, 1 << bdev->inode->i_blkbits);
	if (old) {
		clear_buffer_dirty(old);
		wait_on_buffer(old);
		clear_buffer_req(old);
		__brelse(old);
	}
}

// Start-up --------------------------------------------------------------------------

static int buffer_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	// Acts only once the CPU is dead, when nothing on it can be using the per-CPU data any more.
	if (action != CPU_DEAD && action != CPU_DEAD_FROZEN)
		return NOTIFY_OK;
	[[maybe_unused]] int cpu = (int)(long)hcpu;
	struct bh_lru &lru = per_cpu(bh_lrus, cpu);
	for (auto *&bh : lru.bhs) {
		brelse(bh);
		bh = nullptr;
	}
	irq_off_guard g;
	// The dead CPU's count moves to this one, because bh_count_recalc sums online CPUs only and
	// would lose it.
	__get_cpu_var(bh_accounting).nr += per_cpu(bh_accounting, cpu).nr;
	per_cpu(bh_accounting, cpu).nr = 0;
	return NOTIFY_OK;
}

static struct notifier_block buffer_cpu_nb = {.notifier_call = buffer_cpu_notify};

void buffer_cache_setup(void)
{
	bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0,
				      SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, buffer_head_ctor);
	long per_page = PAGE_SIZE / sizeof(struct buffer_head);
	// Lets buffer_heads take up a tenth of the free buffer pages. If 1000000 pages are free and 40
	// heads fit in a page, the limit is 100000 * 40 = 4000000 heads.
	bh_limit = (long)nr_free_buffer_pages() * 10 / 100 * per_page;
	(void)register_cpu_notifier(&buffer_cpu_nb);
}

EXTERN_C_END
