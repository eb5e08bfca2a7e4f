// Dirty limits, the ratelimit, the ratio setters and the mapping walk of
// write-back, on a fake mapping whose writepage records what it is given.
#include <gtest/gtest.h>
#include <quarn/backing-dev.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/mmzone.h>
#include <quarn/pagemap.h>
#include <quarn/proportions.h>
#include <quarn/radix-tree.h>
#include <quarn/sched.h>
#include <quarn/sysctl.h>
#include <quarn/timer.h>
#include <quarn/resource.h>
#include <quarn/workqueue.h>
#include <quarn/vmstat.h>
#include <quarn/wait.h>
#include <quarn/writeback.h>
#include <cstdlib>
#include <vector>

extern struct kmem_cache *radix_tree_node_cachep;

namespace {

// The counters bdi_init made; registration is not part of these cases.
void bdi_counters_destroy(struct backing_dev_info *bdi)
{
	for (int i = 0; i < NR_BDI_STAT_ITEMS; i++)
		percpu_counter_destroy(&bdi->counters[i]);
	prop_local_destroy_percpu(&bdi->completions);
}

// The processor is marked online on each call, while writeback_boot_init runs once per process.
// Tests call this themselves, so they also work when run alone.
void boot_once()
{
	static bool done;
	cpu_set(0, cpu_online_map); // the one processor the counters sum
	if (!done)
		writeback_boot_init();
	done = true;
}

// The three totals together, plus one, are the dirtyable pages. The dirty and write-back counts
// are cleared so that an earlier test's pages do not enter the sum.
void set_memory(long free_pages, long inactive, long active)
{
	atomic64_set(&vm_stat[NR_FREE_PAGES], free_pages);
	atomic64_set(&vm_stat[NR_INACTIVE], inactive);
	atomic64_set(&vm_stat[NR_ACTIVE], active);
	for (enum zone_stat_item i : {NR_FILE_DIRTY, NR_UNSTABLE_NFS, NR_WRITEBACK, NR_WRITEBACK_TEMP})
		atomic64_set(&vm_stat[i], 0);
}

// Takes the values when it is constructed and puts them back when it goes out of scope, also when
// a failed ASSERT returns early. It must be declared before the first change.
struct tunables_saved {
	int ratio = vm_dirty_ratio, background = dirty_background_ratio;
	unsigned int flags = init_task.flags;
	int prio = init_task.prio;
	~tunables_saved()
	{
		vm_dirty_ratio = ratio;
		dirty_background_ratio = background;
		init_task.flags = flags;
		init_task.prio = prio;
	}
};

// With 1000 dirtyable pages, 10 percent gives 100 and 5 percent gives 50. The flag and a real-time
// priority both add a quarter, in whole pages: 50 + 12 = 62 and 100 + 25 = 125.
TEST(dirty_limits, ratios_and_task_boosts)
{
	tunables_saved saved;
	boot_once();
	set_memory(999, 0, 0); // 1000 dirtyable pages
	struct row {
		int dirty_ratio, background_ratio;
		unsigned int flags;
		int prio;
		long background, dirty;
	} rows[] = {
		{10, 5, 0, 120, 50, 100},
		{2, 1, 0, 120, 10, 50},	 // a dirty ratio below 5 acts as 5
		{10, 10, 0, 120, 50, 100}, // background at or above dirty: half of it
		{10, 40, 0, 120, 50, 100},
		{10, 5, TASK_LESS_THROTTLE, 120, 62, 125},
		{10, 5, 0, 99, 62, 125}, // real-time
	};
	for (const row &r : rows) {
		vm_dirty_ratio = r.dirty_ratio;
		dirty_background_ratio = r.background_ratio;
		init_task.flags = r.flags;
		init_task.prio = r.prio;
		// The -1 in bdi_dirty must survive the call, which shows that nothing is written there
		// when no device is passed.
		long background = -1, dirty = -1, bdi_dirty = -1;
		dirty_limits_get(&background, &dirty, &bdi_dirty, nullptr);
		EXPECT_EQ(background, r.background) << r.dirty_ratio << "/" << r.background_ratio << " " << r.flags;
		EXPECT_EQ(dirty, r.dirty) << r.dirty_ratio << "/" << r.background_ratio << " " << r.flags;
		EXPECT_EQ(bdi_dirty, -1) << "no device, no device share";
	}
}

TEST(dirty_limits, a_device_without_write_back_gets_only_its_minimum)
{
	tunables_saved saved;
	set_memory(999, 0, 0);
	vm_dirty_ratio = 10;
	init_task.prio = 120;
	boot_once();
	struct backing_dev_info bdi = {};
	ASSERT_EQ(bdi_init(&bdi), 0);
	bdi.capabilities = BDI_CAP_NO_WRITEBACK;
	long background, dirty, bdi_dirty;
	dirty_limits_get(&background, &dirty, &bdi_dirty, &bdi);
	EXPECT_EQ(bdi_dirty, 0);
	// Twenty percent of the dirty limit of 100 pages is 20.
	ASSERT_EQ(bdi_min_ratio_set(&bdi, 20), 0);
	dirty_limits_get(&background, &dirty, &bdi_dirty, &bdi);
	EXPECT_EQ(bdi_dirty, 20);
	// The minima of all devices share one sum that must stay below 100, so a share left behind
	// here would make later tests' settings fail.
	ASSERT_EQ(bdi_min_ratio_set(&bdi, 0), 0);
	bdi_counters_destroy(&bdi);
}

// The shift is 2 + log2(limit - 1), rounded down: a limit of 1024 gives 2 + 9 = 11. For a limit of
// 0 the subtraction wraps to 64 one bits, giving 2 + 63 = 65. The floor of 5 percent does not
// apply here, or the last row would not reach 0.
TEST(dirty_limits, period_shift_follows_the_dirty_limit)
{
	tunables_saved saved;
	struct row {
		int ratio;
		long free_pages;
		int shift;
	} rows[] = {
		{100, 0, 1},   // limit 1: log2(0) taken as -1
		{100, 1, 2},   // limit 2
		{100, 1023, 11}, // limit 1024
		{0, 999, 65},  // limit 0: limit - 1 is the largest value
	};
	for (const row &r : rows) {
		vm_dirty_ratio = r.ratio;
		set_memory(r.free_pages, 0, 0);
		EXPECT_EQ(dirty_period_shift(), r.shift) << r.ratio << " " << r.free_pages;
	}
	struct prop_descriptor pd;
	// The ratio and memory of the last row are still set, so this passes the shift of 65 and
	// checks that it is cut to the maximum.
	ASSERT_EQ(prop_descriptor_init(&pd, dirty_period_shift()), 0);
	EXPECT_EQ(pd.pg[pd.index].shift, PROP_MAX_SHIFT);
	percpu_counter_destroy(&pd.pg[0].events);
	percpu_counter_destroy(&pd.pg[1].events);
}

// The result is a thirty-second of memory for the one processor, kept between 16 and 1024: 2048
// pages give 64, while 100 would give 3 and is raised to 16.
TEST(dirty_limits, ratelimit_is_bounded)
{
	unsigned long saved = totalram_pages;
	boot_once();
	struct row {
		unsigned long ram;
		unsigned long ratelimit;
	} rows[] = {
		{64 * 32, 64},
		{100, 16},
		{1ul << 30, 1024},
	};
	for (const row &r : rows) {
		totalram_pages = r.ram;
		writeback_ratelimit_set();
		EXPECT_EQ(ratelimit_pages, r.ratelimit) << r.ram;
	}
	totalram_pages = saved;
}

// Of the device's share, a task that caused all the recent dirtying loses
// up to an eighth; one that dirtied nothing keeps it whole.
TEST(dirty_limits, a_task_that_dirtied_much_gets_a_smaller_device_share)
{
	tunables_saved saved;
	boot_once();
	set_memory(99999, 0, 0); // a dirty limit of 10000 pages
	init_task.prio = 120;
	// A changed ratio sets the period to this memory's: 2^14 events.
	vm_dirty_ratio = 11;
	// A writable array, since the handler takes a plain char buffer. The ratio starts at 11 so
	// that writing 10 counts as a change.
	char ten[] = "10";
	size_t len = 2;
	long long pos = 0;
	struct ctl_table row = {};
	row.data = &vm_dirty_ratio;
	row.maxlen = 4;
	ASSERT_EQ(dirty_ratio_handler(&row, 1, nullptr, ten, &len, &pos), 0);
	ASSERT_EQ(vm_dirty_ratio, 10);
	ASSERT_EQ(prop_local_init_single(&init_task.dirties), 0);
	struct backing_dev_info bdi = {};
	ASSERT_EQ(bdi_init(&bdi), 0);
	// A minimum of 50 percent fixes the device's share at half of 10000, so the 5000 does not
	// depend on write-back history.
	ASSERT_EQ(bdi_min_ratio_set(&bdi, 50), 0); // half whatever its completions
	long background, dirty, whole, reduced;
	dirty_limits_get(&background, &dirty, &whole, &bdi);
	EXPECT_EQ(whole, 5000);
	struct page page = {};
	for (int i = 0; i < 1000; i++) {
		ASSERT_EQ(set_page_dirty(&page), 1);
		// The flag is cleared so that the next set_page_dirty counts as a new dirtying; on a page
		// that is still dirty it would not return 1.
		ClearPageDirty(&page);
	}
	dirty_limits_get(&background, &dirty, &reduced, &bdi);
	EXPECT_LT(reduced, whole);
	// An eighth of 5000 is 625, so the reduced share must lie from 4375 up to, but not including,
	// 5000.
	EXPECT_GE(reduced, whole - whole / 8);
	ASSERT_EQ(bdi_min_ratio_set(&bdi, 0), 0);
	bdi_counters_destroy(&bdi);
}

// A device counter folds each processor's part in at 8 x (1 + log2 of the
// processors), so a cheap read lags by less than that per processor.
TEST(bdi_counters, the_batch_follows_the_processors)
{
	const int saved = nr_cpu_ids;
	const struct {
		int cpus, batch;
	} rows[] = {{1, 8}, {2, 16}, {3, 16}, {4, 24}, {64, 56}};
	for (const auto &r : rows) {
		nr_cpu_ids = r.cpus;
		EXPECT_EQ(bdi_stat_batch(), r.batch) << r.cpus << " processors";
	}
	// One processor gives a batch of 8. Seven single adds stay in the per-processor part, so the
	// cheap read shows 0 while the full sum shows 7; the eighth reaches the batch and moves all 8
	// at once.
	nr_cpu_ids = 1;
	boot_once();
	struct backing_dev_info bdi = {};
	ASSERT_EQ(bdi_init(&bdi), 0);
	for (int i = 0; i < 7; i++)
		bdi_stat_add(&bdi, BDI_RECLAIMABLE, 1);
	EXPECT_EQ(percpu_counter_read(&bdi.counters[BDI_RECLAIMABLE]), 0);
	EXPECT_EQ(percpu_counter_sum(&bdi.counters[BDI_RECLAIMABLE]), 7);
	bdi_stat_add(&bdi, BDI_RECLAIMABLE, 1);
	EXPECT_EQ(percpu_counter_read(&bdi.counters[BDI_RECLAIMABLE]), 8);
	nr_cpu_ids = saved;
	bdi_counters_destroy(&bdi);
}

// The refusals build on each other, so the order matters. With a's minimum at 40, b may not take
// 60, as the sum would reach 100, but 59 makes 99 and passes. A refused call must leave the old
// value in place.
TEST(bdi_ratios, setters_refuse_what_cannot_hold)
{
	boot_once();
	struct backing_dev_info a = {}, b = {};
	ASSERT_EQ(bdi_init(&a), 0);
	ASSERT_EQ(bdi_init(&b), 0);
	EXPECT_EQ(bdi_set_max_ratio(&a, 120), -EINVAL);
	EXPECT_EQ(a.max_ratio, 100u);
	EXPECT_EQ(bdi_set_max_ratio(&a, 50), 0);
	// Half of 32768, the value that stands for the whole.
	EXPECT_EQ(a.max_prop_frac, 16384u);
	EXPECT_EQ(bdi_min_ratio_set(&a, 60), -EINVAL) << "minimum above maximum";
	EXPECT_EQ(bdi_min_ratio_set(&a, 40), 0);
	EXPECT_EQ(bdi_set_max_ratio(&a, 30), -EINVAL) << "maximum below minimum";
	EXPECT_EQ(bdi_min_ratio_set(&b, 60), -EINVAL) << "minima summing to 100";
	EXPECT_EQ(bdi_min_ratio_set(&b, 59), 0);
	EXPECT_EQ(b.min_ratio, 59u);
	EXPECT_EQ(bdi_min_ratio_set(&a, 0), 0);
	EXPECT_EQ(bdi_min_ratio_set(&b, 0), 0);
	bdi_counters_destroy(&a);
	bdi_counters_destroy(&b);
}

// The fake mapping: pages 0..n-1 cached and dirty, writepage records the
// index and answers from a table.
struct written {
	unsigned long index;
	long budget_left;
};
std::vector<written> writes;
std::vector<std::pair<unsigned long, int>> answers; // index, result

// Follows the writepage contract as the walk sees it: the page arrives locked and must be unlocked
// here, except for WRITEPAGE_ACTIVATE, where the caller does it. Without an entry in answers the
// page goes through a complete write-back at once, marked before the lock is dropped.
int record_writepage(struct page *page, struct writeback_control *wbc, void *data)
{
	writes.push_back({page->index, wbc->pages_to_write});
	for (auto &a : answers) {
		if (a.first == page->index) {
			if (a.second == WRITEPAGE_ACTIVATE) // the page stays locked for the walk to release
				return a.second;
			unlock_page(page);
			return a.second;
		}
	}
	(void)test_set_page_writeback(page);
	unlock_page(page);
	end_page_writeback(page);
	return 0;
}

// A mapping whose page i sits at pages[i], so that tests can use an index for both. Nothing is
// dirty until dirty() is called.
struct mapping_fixture : ::testing::Test {
	struct address_space mapping = {};
	struct backing_dev_info bdi = {};
	std::vector<struct page *> pages;

	void SetUp() override
	{
		if (!radix_tree_node_cachep)
			radix_tree_setup();
		writes.clear();
		answers.clear();
		spin_lock_init(&mapping.tree_lock);
		mapping.bdi = &bdi;
		// bdi_init is not called here, so the counters are not set up; these two flags keep the
		// accounting away from them. A test that wants the counts clears the flags and calls
		// bdi_init itself.
		bdi.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB;
		boot_once();
	}
	void fill(unsigned long n)
	{
		for (unsigned long i = 0; i < n; i++) {
			struct page *page = new struct page();
			atomic_set(&page->ref_count, 1);
			page->mapping = &mapping;
			page->index = i;
			ASSERT_EQ(radix_tree_insert(&mapping.pages, i, page), 0);
			pages.push_back(page);
		}
	}
	void dirty(std::initializer_list<unsigned long> indices)
	{
		for (unsigned long i : indices)
			EXPECT_EQ(__set_page_dirty_nobuffers(pages[i]), 1) << i;
	}
	void TearDown() override
	{
		for (struct page *page : pages) {
			// The page leaves the tree before it is deleted, so the tree never holds a pointer to
			// freed memory.
			radix_tree_delete(&mapping.pages, page->index);
			delete page;
		}
	}
	bool tagged(unsigned long index, unsigned int tag)
	{
		void *found = nullptr;
		// The lookup returns the first tagged page at or after index, so a hit may be a later
		// page. Comparing the index rules that out.
		return radix_tree_gang_lookup_tag(&mapping.pages, &found, index, 1, tag) == 1 &&
		       ((struct page *)found)->index == index;
	}
	std::vector<unsigned long> written_indices()
	{
		std::vector<unsigned long> v;
		for (auto &w : writes)
			v.push_back(w.index);
		return v;
	}
};

TEST_F(mapping_fixture, a_cyclic_pass_out_of_budget_resumes_at_the_next_page)
{
	fill(40);
	dirty({3, 5, 20, 30, 35});
	struct writeback_control wbc = {.sync_mode = WB_SYNC_NONE, .pages_to_write = 2, .range_cyclic = 1};
	EXPECT_EQ(write_cache_pages(&mapping, &wbc, record_writepage, nullptr), 0);
	EXPECT_EQ(written_indices(), (std::vector<unsigned long>{3, 5}));
	// The cursor is the last written index plus one. The budget of 2 ran out at page 5.
	EXPECT_EQ(mapping.writeback_cursor, 6u);
	EXPECT_EQ(wbc.pages_to_write, 0);

	// The next pass starts there and wraps to what was dirtied before it.
	writes.clear();
	dirty({1});
	wbc.pages_to_write = 10;
	EXPECT_EQ(write_cache_pages(&mapping, &wbc, record_writepage, nullptr), 0);
	// The pass goes from 6 to the end and then from 0 up to where it began, so page 1 comes last.
	// Four writes leave 6 of the budget of 10.
	EXPECT_EQ(written_indices(), (std::vector<unsigned long>{20, 30, 35, 1}));
	EXPECT_EQ(wbc.pages_to_write, 6);
	for (struct page *page : pages)
		EXPECT_FALSE(PageDirty(page)) << page->index;
}

// The byte range becomes page indices 4 to 10, both included: an end 5 bytes into page 10 still
// takes that page. The budget of 1 does not stop a WB_SYNC_ALL pass, which has to write everything
// in the range.
TEST_F(mapping_fixture, a_sync_all_range_passes_its_budget_and_stops_at_its_end)
{
	fill(20);
	dirty({2, 4, 6, 8, 10, 12});
	struct writeback_control wbc = {
		.sync_mode = WB_SYNC_ALL, .pages_to_write = 1, .range_start = 4 * 4096, .range_end = 10 * 4096 + 5};
	EXPECT_EQ(write_cache_pages(&mapping, &wbc, record_writepage, nullptr), 0);
	EXPECT_EQ(written_indices(), (std::vector<unsigned long>{4, 6, 8, 10}));
	EXPECT_TRUE(PageDirty(pages[2]));
	EXPECT_TRUE(PageDirty(pages[12]));
	EXPECT_EQ(mapping.writeback_cursor, 0u) << "a ranged pass leaves the cursor";
}

// Page 2 counts against the budget although it was handed back, and the walk goes on. The error on
// page 3 ends it, so page 4 stays dirty and the budget falls from 10 to 8.
TEST_F(mapping_fixture, activate_goes_on_and_an_error_stops)
{
	fill(10);
	dirty({1, 2, 3, 4});
	answers = {{2, WRITEPAGE_ACTIVATE}, {3, -EIO}};
	struct writeback_control wbc = {.sync_mode = WB_SYNC_NONE, .pages_to_write = 10, .range_cyclic = 1};
	EXPECT_EQ(write_cache_pages(&mapping, &wbc, record_writepage, nullptr), -EIO);
	EXPECT_EQ(written_indices(), (std::vector<unsigned long>{1, 2, 3}));
	EXPECT_FALSE(PageLocked(pages[2])) << "the walk releases an activated page";
	EXPECT_FALSE(PageLocked(pages[3]));
	EXPECT_TRUE(PageDirty(pages[4]));
	EXPECT_EQ(wbc.pages_to_write, 8) << "the failed page is not counted";
}

TEST_F(mapping_fixture, generic_writepages_records_the_error_in_the_mapping)
{
	// Static because the lambda must turn into a plain function pointer and so cannot capture; it
	// is cleared in case the test runs again in the same process.
	static std::vector<unsigned long> seen;
	seen.clear();
	static const struct address_space_operations ops = {
		.writepage = [](struct page *page, struct writeback_control *) {
			seen.push_back(page->index);
			unlock_page(page);
			return page->index == 1 ? -ENOSPC : 0;
		},
	};
	mapping.ops = &ops;
	fill(4);
	dirty({0, 1, 2});
	struct writeback_control wbc = {.sync_mode = WB_SYNC_NONE, .pages_to_write = 10, .range_cyclic = 1};
	EXPECT_EQ(mapping_write_pages(&mapping, &wbc), -ENOSPC);
	// The error on page 1 stops the pass before page 2, and the caller gets it as well as the flag
	// in the mapping.
	EXPECT_EQ(seen, (std::vector<unsigned long>{0, 1}));
	EXPECT_TRUE(mapping.flags & (1ul << MAPPING_ENOSPC));
	EXPECT_FALSE(wbc.for_writepages);
	wbc.pages_to_write = 0;
	EXPECT_EQ(mapping_write_pages(&mapping, &wbc), 0);
	EXPECT_EQ(seen.size(), 2u) << "no budget, no pass";
}

// Follows one page from dirty through write-back to done, checking the tree tag, the device count
// and the global count as it goes. The global counts must start at 0 for the expected values to
// hold.
TEST_F(mapping_fixture, write_back_tags_and_counts_follow_the_page)
{
	bdi.capabilities = 0;
	ASSERT_EQ(bdi_init(&bdi), 0);
	fill(2);
	struct page *page = pages[1];
	EXPECT_EQ(__set_page_dirty_nobuffers(page), 1);
	EXPECT_TRUE(tagged(1, PAGECACHE_TAG_DIRTY));
	EXPECT_EQ(percpu_counter_sum(&bdi.counters[BDI_RECLAIMABLE]), 1);
	EXPECT_EQ(global_page_state(NR_FILE_DIRTY), 1u);
	// The page is locked from clearing the dirty flag until write-back is marked, so no other path
	// can act on it in between.
	ASSERT_TRUE(trylock_page(page));
	EXPECT_EQ(clear_page_dirty_for_io(page), 1);
	EXPECT_EQ(percpu_counter_sum(&bdi.counters[BDI_RECLAIMABLE]), 0);
	EXPECT_EQ(test_set_page_writeback(page), 0);
	EXPECT_FALSE(tagged(1, PAGECACHE_TAG_DIRTY));
	EXPECT_TRUE(tagged(1, PAGECACHE_TAG_WRITEBACK));
	EXPECT_EQ(percpu_counter_sum(&bdi.counters[BDI_WRITEBACK]), 1);
	EXPECT_EQ(global_page_state(NR_WRITEBACK), 1u);
	unlock_page(page);
	end_page_writeback(page);
	EXPECT_FALSE(tagged(1, PAGECACHE_TAG_WRITEBACK));
	EXPECT_EQ(percpu_counter_sum(&bdi.counters[BDI_WRITEBACK]), 0);
	EXPECT_EQ(global_page_state(NR_WRITEBACK), 0u);
	EXPECT_FALSE(PageWriteback(page));
	bdi_counters_destroy(&bdi);
}

} // namespace

// What the walk reaches outside this folder's objects.
EXTERN_C_BEGIN
void __mark_inode_dirty(struct inode *inode, int flags) {}
int __set_page_dirty_buffers(struct page *page) { return __set_page_dirty_nobuffers(page); }
int page_mkclean(struct page *page) { return 0; }
void sync_all_inodes(struct writeback_control *wbc) {}
void sync_dirty_supers(void) {}
void sync_everything(int wait) {}
struct inodes_stat_t icache_counters;
// A failure result: no worker takes the job, so background write-back never starts here.
int pdflush_dispatch(void (*fn)(unsigned long), unsigned long arg) { return -1; }
// The tick stands still and timers are only armed.
volatile unsigned long jiffies = 1000;
volatile u64 jiffies_64 = 1000;
void init_timer(struct wheel_timer *t) { t->link.next = nullptr; }
int mod_timer(struct wheel_timer *t, unsigned long expires)
{
	t->expires = expires;
	return 0;
}
int del_timer(struct wheel_timer *t) { return 0; }
// One thread: the page lock is a plain bit, nobody waits on a page, and
// the tagged lookup is the tree's own.
void __lock_page(struct page *page)
{
	// With one thread nobody could release the lock, so a wait would never end; it is reported as
	// a test failure instead.
	EXPECT_FALSE(PageLocked(page)) << "the walk would wait for itself";
	__SetPageLocked(page);
}
void page_lock_wait_nosync(struct page *page) { __lock_page(page); }
void unlock_page(struct page *page)
{
	EXPECT_TRUE(PageLocked(page));
	__ClearPageLocked(page);
}
void wait_on_page_bit(struct page *page, int bit) { EXPECT_FALSE(page_flag_test(page, bit)); }
void wake_up_page(struct page *page, int bit) {}
unsigned int find_get_pages_tag(struct address_space *mapping, unsigned long *index, int tag, unsigned int n,
				struct page **pages)
{
	// Takes a reference on each page found and moves the index past the last one, so that the next
	// call goes on from there. When nothing is found, the index stays as it was.
	unsigned int got = radix_tree_gang_lookup_tag(&mapping->pages, (void **)pages, *index, n, (unsigned int)tag);
	for (unsigned int i = 0; i < got; i++)
		get_page(pages[i]);
	if (got)
		*index = pages[got - 1]->index + 1;
	return got;
}
int schedule_on_each_cpu(work_func_t func) { return 0; }
// The page allocator's file comes along for its counters; nothing
// here allocates.
struct page *host_vmemmap;
int slab_is_up(void) { return 0; }
void dump_stack(void) {}
void panic(const char *fmt, ...) { abort(); }
void add_taint(unsigned) {}
int printk_ratelimit(void) { return 1; }
// Congestion waits time out at once.
long io_schedule_timeout(long timeout) { return 0; }
// Only what the dirty-ratio row needs here: a write of one number.
int proc_dointvec_minmax(struct ctl_table *table, int write, struct file *, void *buffer, size_t *, long long *)
{
	// Reads are refused. atoi ignores the length argument, so the buffer must end in a null, and
	// no bounds from the table are applied.
	if (!write)
		return -EINVAL;
	*(int *)table->data = atoi((const char *)buffer);
	return 0;
}
int proc_dointvec_userhz_jiffies(struct ctl_table *, int, struct file *, void *, size_t *, long long *) { return -EINVAL; }
EXTERN_C_END
