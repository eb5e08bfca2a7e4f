// Swap on the test store (boot with memmap=64M$128M tstore=64M@128M): the
// cache's writes and reads, a store error, an interrupted swapoff, and
// slot counts across fork and exit.
#include <quarn/backing-dev.h>
#include <quarn/bio.h>
#include <quarn/blockdev.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/rmap.h>
#include <quarn/sched.h>
#include <quarn/shmem_fs.h>
#include <quarn/string.h>
#include <quarn/swap.h>
#include <quarn/vmstat.h>
#include <quarn/writeback.h>
#include "mm_harness.h"
#include <asm/processor.h>

// Exercises swap's page write, read-in, swapoff and slot counting on a 1 MB swap file in the test
// store, and times single page writes and reads. The mount and the swap file's dentry live in
// globals that outlast a case, so the header is written once, while each case turns the area on
// with swap_up and off with swap_down. Most cases start from swapped_page, which gives a locked
// page of known words in the swap cache, and check the data later with holds. Slot counts, event
// counters and the request bits last seen by the store tell whether a page was written, dropped or
// shared.
EXTERN_C_BEGIN
void tstore_set_fail(long block);
unsigned long tstore_swap_first(void);
// The request bits of the last swap page the store was handed.
int tstore_swap_rw(void);
EXTERN_C_END

namespace {

// 1 MB in 4096-byte pages is 256. This must agree with the swap= mount option in store_mounted,
// because the header and the slot walk after fork both derive their limits from it.
constexpr unsigned long area_pages = 256; // swap=1M

struct vfsmount *store_mnt;
struct dentry *swap_dentry;

// The counters cover the whole system and keep growing, so callers compare against a value read
// earlier, not against a fixed number.
unsigned long event(int item)
{
	unsigned long ev[NR_VM_EVENT_ITEMS];
	all_vm_events(ev);
	return ev[item];
}

// Gives a new file on each call, with its own dentry reference. Callers here pass it to
// swap_on_file or swap_off_file and do not put it themselves.
struct file *open_swap_file()
{
	struct inode *inode = swap_dentry->d_inode;
	// A file open for writing counts as a writer of its inode. This one is not made by an ordinary
	// open, so the count is taken by hand.
	atomic_inc(&inode->i_writecount);
	return alloc_file(store_mnt, dget(swap_dentry), FILE_MODE_READ | FILE_MODE_WRITE, inode->i_fop);
}

// The store, mounted once; false when the boot gave it no memory.
bool store_mounted()
{
	static char options[] = "swap=1M,delay=0";
	if (!store_mnt) {
		struct vfsmount *mnt = do_kern_mount("tstore", 0, "tstore", options);
		if (IS_ERR(mnt))
			return false;
		// Stored only after success, so a failed mount leaves it null and the next call tries
		// again.
		store_mnt = mnt;
		swap_dentry = nullptr;
	}
	return true;
}

// Mounts the store with a small swap file, writes its header and turns it on.
bool swap_up(struct ktest *t)
{
	if (!swap_dentry) {
		KEXPECT(t, store_mounted());
		if (!store_mnt)
			return false;
		struct dentry *root = store_mnt->mnt_root;
		// lookup_one_len needs the parent directory's i_mutex held; 4 is the length of the name.
		mutex_lock(&root->d_inode->i_mutex);
		swap_dentry = lookup_one_len("swap", root, 4);
		mutex_unlock(&root->d_inode->i_mutex);
		KEXPECT(t, !IS_ERR(swap_dentry) && swap_dentry->d_inode);
		if (IS_ERR(swap_dentry) || !swap_dentry->d_inode)
			return false;
		struct address_space *mapping = swap_dentry->d_inode->i_mapping;
		struct page *page = read_cache_page(mapping, 0, (page_filler_t)mapping->ops->readpage, nullptr);
		KEXPECT(t, !IS_ERR(page));
		if (IS_ERR(page))
			return false;
		lock_page(page);
		auto *hdr = (struct swap_header *)page_address(page);
		memset(hdr, 0, PAGE_SIZE);
		hdr->version = 1;
		// An index, not a count: with 256 pages the last one is 255.
		hdr->last_page = area_pages - 1;
		// The signature fills the last ten bytes of the 4096-byte header page: 4086 + 10 = 4096.
		memcpy((char *)hdr + 4086, "SWAPSPACE2", 10);
		set_page_dirty(page);
		unlock_page(page);
		put_page(page);
	}
	long err = swap_on_file(swap_record_alloc(), open_swap_file(), "/tstore/swap", 0);
	KEXPECT_EQ(t, err, 0l);
	return !err;
}

// Expects a total of exactly zero, so no other swap area may be active while these cases run.
void swap_down(struct ktest *t)
{
	KEXPECT_EQ(t, swap_off_file(open_swap_file()), 0l);
	KEXPECT_EQ(t, swap_pages_total, 0l);
}

// A locked, up-to-date page filled with seed, in the swap cache.
struct page *swapped_page(struct ktest *t, u64 seed)
{
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
	KEXPECT(t, page);
	if (!page)
		return nullptr;
	u64 *w = (u64 *)page_address(page);
	for (unsigned i = 0; i < PAGE_SIZE / 8; i++)
		w[i] = seed + i;
	// The non-atomic form is enough because nobody else can see the page yet. It has to be locked
	// before it joins the swap cache.
	__SetPageLocked(page);
	SetPageUptodate(page);
	// Success is 1. The page now has a slot, and callers take its entry from page_private before
	// anything can remove the page from the cache.
	KEXPECT_EQ(t, page_add_to_swap(page, GFP_KERNEL), 1);
	KEXPECT(t, PageSwapCache(page) && PageDirty(page));
	return page;
}

// Compares all 512 words of the page; with seed 77 they must run from 77 to 588.
bool holds(struct page *page, u64 seed)
{
	u64 *w = (u64 *)page_address(page);
	for (unsigned i = 0; i < PAGE_SIZE / 8; i++)
		if (w[i] != seed + i)
			return false;
	return true;
}

void a_page_nobody_else_uses_is_dropped_not_written(struct ktest *t)
{
	if (!swap_up(t))
		return;
	struct page *page = swapped_page(t, 1);
	if (page) {
		unsigned long entry = page_private(page), out = event(PSWPOUT);
		struct writeback_control wbc = {.sync_mode = WB_SYNC_NONE};
		// Nothing duplicated the slot, so the swap cache is its only user. The write still returns
		// 0, but it removes and unlocks the page and frees the slot without any output.
		KEXPECT_EQ(t, swap_page_write(page, &wbc), 0);
		KEXPECT(t, !PageLocked(page) && !PageSwapCache(page) && !PageWriteback(page));
		KEXPECT_EQ(t, event(PSWPOUT), out);
		KEXPECT_EQ(t, swap_slot_count(entry), 0);
		put_page(page);
	}
	swap_down(t);
}

void read_ins_of_one_entry_share_the_page(struct ktest *t)
{
	if (!swap_up(t))
		return;
	struct page *page = swapped_page(t, 77);
	if (page) {
		unsigned long entry = page_private(page);
		KEXPECT_EQ(t, swap_slot_dup(entry), 1); // a page table's reference
		unsigned long out = event(PSWPOUT), in = event(PSWPIN);
		struct writeback_control wbc = {.sync_mode = WB_SYNC_ALL};
		KEXPECT_EQ(t, swap_page_write(page, &wbc), 0);
		wait_on_page_writeback(page);
		KEXPECT_EQ(t, event(PSWPOUT), out + 1);
		KEXPECT_EQ(t, tstore_swap_rw(), WRITE_SYNC); // a waiting writer asks to hurry
		// swap_page_write gave up the page lock, so it is taken again for the removal. Removal
		// drops the cache's slot reference and leaves the duplicated one, and the data is then
		// only in the store.
		lock_page(page);
		swap_cache_remove(page);
		unlock_page(page);
		put_page(page);
		KEXPECT_EQ(t, swap_slot_count(entry), 1);
		struct page *a = swap_cache_read_async(entry, GFP_HIGHUSER_MOVABLE, nullptr, 0);
		// The second call finds the page that the first put in the cache, so one read serves both.
		// Each call returns its own page reference, which is why both a and b are put.
		struct page *b = swap_cache_read_async(entry, GFP_HIGHUSER_MOVABLE, nullptr, 0);
		KEXPECT(t, a && a == b);
		if (a) {
			// A page being read in stays locked until its read ends.
			wait_on_page_locked(a);
			KEXPECT(t, PageUptodate(a) && holds(a, 77));
			KEXPECT_EQ(t, event(PSWPIN), in + 1);
			put_page(b);
			lock_page(a);
			swap_cache_remove(a);
			unlock_page(a);
			put_page(a);
		}
		swap_slot_free(entry);
		KEXPECT_EQ(t, swap_slot_count(entry), 0);
	}
	swap_down(t);
}

void a_store_error_keeps_the_page_dirty_and_intact(struct ktest *t)
{
	if (!swap_up(t))
		return;
	struct page *page = swapped_page(t, 5);
	if (page) {
		unsigned long entry = page_private(page);
		// Without a second user of the slot the page would be dropped, and no write would reach
		// the failing block.
		KEXPECT_EQ(t, swap_slot_dup(entry), 1);
		struct swap_info *si = swap_area_of(swp_type(entry));
		tstore_set_fail((long)(tstore_swap_first() + swap_extent_map(si, swp_offset(entry)) - 1));
		ktest_capture_start();
		struct writeback_control wbc = {.sync_mode = WB_SYNC_NONE};
		// Returns 0 although the store fails: the error only arrives when the request completes.
		// The log capture therefore stays open until writeback has ended.
		KEXPECT_EQ(t, swap_page_write(page, &wbc), 0);
		wait_on_page_writeback(page);
		KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "Write-error on swap-device (");
		KEXPECT_EQ(t, tstore_swap_rw(), WRITE);
		tstore_set_fail(-1);
		// The write failed, so memory has the only good copy; staying dirty in the swap cache
		// keeps it from being discarded.
		KEXPECT(t, PageDirty(page) && PageSwapCache(page) && holds(page, 5));
		lock_page(page);
		ClearPageError(page);
		swap_cache_remove(page);
		unlock_page(page);
		put_page(page);
		swap_slot_free(entry);
	}
	swap_down(t);
}

int unplugs;
struct page *unplugged;
void count_unplug(struct backing_dev_info *, struct page *page)
{
	unplugs++;
	unplugged = page;
}

// The memory report ends with the swap cache's lines; a wait on a swap
// page unplugs the device of the page's area.
void the_swap_cache_reports_and_unplugs_its_device(struct ktest *t)
{
	if (!swap_up(t))
		return;
	char free_line[64], total_line[64];
	// Pages are 4 kB, so 100 free pages would print as 400kB. The newlines at both ends make the
	// match cover a whole line.
	snprintf(free_line, sizeof(free_line), "\nFree swap  = %ldkB\n", swap_pages_free * 4);
	snprintf(total_line, sizeof(total_line), "\nTotal swap = %ldkB\n", (long)swap_pages_total * 4);
	ktest_capture_start();
	mem_free_areas_report();
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, " total pagecache pages\n");
	KEXPECT_STR_CONTAINS(t, log, " pages in swap cache\nSwap cache stats: add ");
	KEXPECT_STR_CONTAINS(t, log, free_line);
	KEXPECT_STR_CONTAINS(t, log, total_line);

	struct page *page = swapped_page(t, 9);
	if (page) {
		unsigned long entry = page_private(page);
		struct swap_info *si = swap_area_of(swp_type(entry));
		static struct backing_dev_info disk_bdi;
		static struct inode disk_inode;
		static struct block_device disk;
		disk_bdi.unplug = count_unplug;
		disk_inode.i_data.bdi = &disk_bdi;
		disk.inode = &disk_inode;
		struct block_device *saved = si->device;
		// The hook is reached through the area's device, that device's inode and the inode's
		// backing device. The real device is put back before swapoff needs the area again.
		si->device = &disk;
		unplugs = 0;
		struct address_space *mapping = page_mapping(page);
		KEXPECT(t, mapping == &swap_cache);
		if (mapping == &swap_cache && mapping->ops->sync_page)
			mapping->ops->sync_page(page);
		si->device = saved;
		KEXPECT_EQ(t, unplugs, 1);
		KEXPECT(t, unplugged == page);
		// The page has stayed locked since swapped_page and was never written, so it can leave the
		// cache at once, and its slot goes with it.
		swap_cache_remove(page);
		unlock_page(page);
		put_page(page);
		KEXPECT_EQ(t, swap_slot_count(entry), 0);
	}
	swap_down(t);
}

int interrupted_swapoff(void *arg)
{
	auto *t = static_cast<struct ktest *>(arg);
	if (!swap_up(t))
		return 0;
	struct page *page = swapped_page(t, 9);
	if (!page)
		return 0;
	// The page stays in the swap cache so that swapoff finds a slot in use; it is unlocked so that
	// swapoff need not wait for this task.
	unlock_page(page);
	long total = swap_pages_total;
	set_thread_flag(TI_SIGPENDING);
	KEXPECT_EQ(t, swap_off_file(open_swap_file()), (long)-EINTR);
	// Must be cleared before swap_down, whose own swapoff would otherwise be interrupted too.
	clear_thread_flag(TI_SIGPENDING);
	struct swap_info *si = swap_area_of(swp_type(page_private(page)));
	KEXPECT_EQ(t, si->flags & SWP_ACTIVE, SWP_ACTIVE);
	KEXPECT_EQ(t, swap_pages_total, total);
	// Getting a slot shows that the area takes new pages again, beyond still being marked active.
	unsigned long e = swap_slot_alloc();
	KEXPECT(t, e != 0);
	swap_slot_free(e);
	put_page(page); // the cache's page goes at swapoff
	swap_down(t);
	return 0;
}

// The case marks its own thread as having a signal pending, so it runs in a separate process and
// leaves the test runner's task alone.
void swapoff_with_a_signal_pending_keeps_the_area(struct ktest *t) { KTEST_RUN_PROCESS(t, interrupted_swapoff, t, 0); }

// Pages of a space pushed out to swap, then a copy of the space made and
// dropped, then the space itself: no slot stays taken.
void fork_and_exit_body(struct ktest *t, struct mm_struct *mm, void *)
{
	constexpr unsigned long base = 0x40000000, pages = 8;
	test_vma_add(mm, base, base + pages * PAGE_SIZE, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, nullptr);
	struct vm_area_struct *vma = find_vma(mm, base);
	for (unsigned long i = 0; i < pages; i++)
		KEXPECT_EQ(t, mm_handle_fault(mm, vma, base + i * PAGE_SIZE, 1), 0);
	lru_drain_local();
	for (unsigned long i = 0; i < pages; i++) {
		u64 entry;
		struct page *page = test_page_at(mm, base + i * PAGE_SIZE, &entry);
		KEXPECT(t, page);
		if (!page)
			continue;
		// Unmapping drops the page table's reference, so this one keeps the page usable until the
		// end of the loop body.
		get_page(page);
		lock_page(page);
		*(u64 *)page_address(page) = i;
		KEXPECT_EQ(t, page_add_to_swap(page, GFP_KERNEL), 1);
		// The fault left the entry young: the first try only ages it.
		int unmapped = try_to_unmap(page, 0);
		if (unmapped == SWAP_FAIL)
			unmapped = try_to_unmap(page, 0);
		KEXPECT_EQ(t, unmapped, SWAP_SUCCESS);
		struct writeback_control wbc = {.sync_mode = WB_SYNC_ALL};
		KEXPECT_EQ(t, swap_page_write(page, &wbc), 0);
		wait_on_page_writeback(page);
		lock_page(page);
		// Once the cache lets go, the swap entry in the page table is the slot's only user.
		swap_cache_remove(page);
		unlock_page(page);
		put_page(page);
	}
	KEXPECT_EQ(t, swap_pages_free, swap_pages_total - (long)pages);
	// Copying the page tables adds a user to each of the eight slots, and mmput must take them all
	// away again.
	struct mm_struct *copy = dup_mm(current);
	KEXPECT(t, copy);
	if (copy)
		mmput(copy);
	// A read fault brings one back from the store.
	unsigned long majors = event(PGMAJFAULT);
	// The major bit is masked out because a fault that reads from the store may report it; the
	// event counter below checks for it instead.
	KEXPECT_EQ(t, mm_handle_fault(mm, vma, base + 3 * PAGE_SIZE, 0) & ~VM_FAULT_MAJOR, 0);
	KEXPECT(t, event(PGMAJFAULT) > majors);
	u64 entry;
	struct page *back = test_page_at(mm, base + 3 * PAGE_SIZE, &entry);
	KEXPECT(t, back && *(u64 *)page_address(back) == 3);
}

void slot_counts_fall_to_zero_after_fork_and_exit(struct ktest *t)
{
	if (!swap_up(t))
		return;
	mm_harness_run(t, fork_and_exit_body, nullptr);
	// What readaround brought in may stay cached; nothing else holds a slot.
	unsigned int type = 0;
	while (swap_area_of(type) && !(swap_area_of(type)->flags & SWP_WRITEOK))
		type++;
	// Slot 0 is the header, so the walk covers slots 1 to 254.
	for (unsigned long slot = 1; slot < area_pages - 1; slot++) {
		unsigned long entry = swp_entry(type, slot);
		int count = swap_slot_count(entry);
		if (!count)
			continue;
		// A count of 1 is allowed only when it is the swap cache's own, so the lookup below must
		// find a page.
		KEXPECT_EQ(t, count, 1);
		struct page *cached = swap_cache_lookup(entry);
		KEXPECT(t, cached);
		if (cached)
			put_page(cached);
	}
	swap_down(t);
}

// A tmpfs page goes to swap through its file's writepage, and swapoff puts
// it back into the file.
void tmpfs_pages_go_out_and_come_back_at_swapoff(struct ktest *t)
{
	if (!swap_up(t))
		return;
	struct file *file = shmem_create_file("swapped", PAGE_SIZE, 0);
	KEXPECT(t, !IS_ERR(file));
	if (IS_ERR(file)) {
		swap_down(t);
		return;
	}
	struct address_space *mapping = file->f_mapping;
	struct page *page = read_cache_page(mapping, 0, (page_filler_t)mapping->ops->readpage, file);
	KEXPECT(t, !IS_ERR(page));
	if (!IS_ERR(page)) {
		u64 *w = (u64 *)page_address(page);
		for (unsigned i = 0; i < PAGE_SIZE / 8; i++)
			w[i] = 300 + i;
		lock_page(page);
		struct writeback_control wbc = {.sync_mode = WB_SYNC_NONE, .for_reclaim = 1};
		// This only moves the page from the file to the swap cache, still dirty and now unlocked.
		// The data goes out with the separate swap_page_write below, which needs the lock again.
		KEXPECT_EQ(t, mapping->ops->writepage(page, &wbc), 0);
		KEXPECT(t, PageSwapCache(page) && !page->mapping && PageDirty(page));
		KEXPECT_EQ(t, swap_pages_free, swap_pages_total - 1);
		lock_page(page);
		KEXPECT_EQ(t, swap_page_write(page, &wbc), 0);
		wait_on_page_writeback(page);
		lock_page(page);
		swap_cache_remove(page);
		unlock_page(page);
		put_page(page);
		KEXPECT(t, find_get_page(mapping, 0) == nullptr);
	}
	swap_down(t);
	// A plain lookup reads nothing in, so a page found here was put back by swapoff.
	struct page *back = find_get_page(mapping, 0);
	KEXPECT(t, back && holds(back, 300));
	if (back)
		put_page(back);
	fput(file);
}

} // namespace

// Benchmarks (ktest=bench, on the store): one page's write to swap and
// its read back, each waited for; the store answers at once and nothing
// is read around. -1 without a store.
static int swap_bench(struct ktest *t, u64 *samples, int runs, bool out)
{
	if (!store_mounted())
		return -1;
	if (!swap_up(t))
		return 0;
	const int cluster = page_cluster;
	// Reads 2^0 = 1 page at a time. The setting is global, so the loop leaves by break, never by
	// return, to reach the line that restores it.
	page_cluster = 0;
	int n = 0;
	for (int i = 0; i < runs; i++) {
		struct page *page = swapped_page(t, (u64)i);
		if (!page)
			break;
		unsigned long entry = page_private(page);
		(void)swap_slot_dup(entry); // a page table's reference keeps it written
		struct writeback_control wbc = {.sync_mode = WB_SYNC_ALL};
		u64 t0 = rdtsc();
		int err = swap_page_write(page, &wbc);
		wait_on_page_writeback(page);
		u64 t1 = rdtsc();
		lock_page(page);
		// Takes the page out of the cache so that the timed read has to go to the store.
		swap_cache_remove(page);
		unlock_page(page);
		put_page(page);
		if (err)
			break;
		// Both benchmarks do the write; only the half asked for is recorded.
		if (out) {
			samples[n++] = t1 - t0;
		} else {
			t0 = rdtsc();
			struct page *in = swapin_readaround(entry, GFP_HIGHUSER_MOVABLE, nullptr, 0);
			if (in)
				wait_on_page_locked(in);
			t1 = rdtsc();
			// The contents are checked after the clock has stopped, so the comparison is not part
			// of the sample.
			if (!in || !PageUptodate(in) || !holds(in, (u64)i)) {
				ktest_fail(t, __FILE__, __LINE__, "swap_in_page: run %d read back wrong", i);
				if (in)
					put_page(in);
				swap_slot_free(entry);
				break;
			}
			lock_page(in);
			swap_cache_remove(in);
			unlock_page(in);
			put_page(in);
			samples[n++] = t1 - t0;
		}
		swap_slot_free(entry);
	}
	page_cluster = cluster;
	swap_down(t);
	// May be fewer than runs if a round failed; only the first n samples are filled in.
	return n;
}

extern "C" int swap_bench_out_page(struct ktest *t, u64 *samples, int runs)
{
	return swap_bench(t, samples, runs, true);
}

extern "C" int swap_bench_in_page(struct ktest *t, u64 *samples, int runs)
{
	return swap_bench(t, samples, runs, false);
}

KTEST_SUITE_EXPLICIT(swap, "swap", KTEST_LATE,
		     {"a page nobody else uses is dropped, not written", a_page_nobody_else_uses_is_dropped_not_written},
		     {"read-ins of one entry share the page", read_ins_of_one_entry_share_the_page},
		     {"a store error keeps the page dirty and intact", a_store_error_keeps_the_page_dirty_and_intact},
		     {"swapoff with a signal pending keeps the area", swapoff_with_a_signal_pending_keeps_the_area},
		     {"slot counts fall to zero after fork and exit", slot_counts_fall_to_zero_after_fork_and_exit},
		     {"tmpfs pages go out and come back at swapoff", tmpfs_pages_go_out_and_come_back_at_swapoff},
		     {"the swap cache reports and unplugs its device", the_swap_cache_reports_and_unplugs_its_device});
