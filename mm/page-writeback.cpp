// Dirty pages: their flags, tags and counts, the limits that make writers
// pay for the dirt they create, the mapping walk filesystems write through,
// and the periodic, background and laptop-mode passes run by pdflush.
#include <quarn/pagemap.h>
#include <quarn/backing-dev.h>
#include <quarn/bio.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/notifier.h>
#include <quarn/percpu.h>
#include <quarn/proportions.h>
#include <quarn/radix-tree.h>
#include <quarn/rmap.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/sysctl.h>
#include <quarn/timer.h>
#include <quarn/vmstat.h>
#include <quarn/writeback.h>
#include <asm/irqflags.h>

// Moves pages between clean, dirty and under write-back, keeping the page flags, the mapping's
// radix-tree tags and the zone and device counters in step. Writers enter through
// balance_dirty_pages_ratelimited_nr, which now and then compares the counters with the limits
// from dirty_limits_get and makes the writer write pages itself or wait. The background and
// periodic passes call sync_all_inodes in chunks of 1024 pages, while write_cache_pages walks one
// mapping by its dirty tag. Finished writes feed the proportions that set each device's part of
// the limit. writeback_boot_init sets up the timers and proportions first.
EXTERN_C_BEGIN
int dirty_background_ratio = 5;
int vm_dirty_ratio = 10;
// In jiffies. With zero, boot, the periodic pass and the sysctl handler leave periodic_timer
// unarmed.
int dirty_writeback_interval = 5 * HZ;
int dirty_expire_interval = 30 * HZ;
// Nonzero is also the delay in jiffies from laptop_io_done to the full sync.
int laptop_mode;
// Pages dirtied on one processor between two limit checks; writeback_ratelimit_set replaces this
// value at boot and on processor events.
unsigned long ratelimit_pages = 32;
EXTERN_C_END

namespace {

// Each device's share of recent write-out completions, and each task's
// share of recent dirtying.
struct prop_descriptor writeout_completions;
struct prop_descriptor task_dirty_events;

// The sum of every device's min_ratio, always below 100.
unsigned int bdi_min_ratio_total;
// Guards bdi_min_ratio_total and the min_ratio and max_ratio that the two setters check against
// each other. dirty_limits_get reads them without it.
constinit DEFINE_IRQ_SPINLOCK(bdi_ratio_lock);

// Counts pages dirtied on this processor by whichever tasks ran there, for all devices together.
DEFINE_PER_CPU(unsigned long, dirtied_since_check);

struct wheel_timer periodic_timer;
struct wheel_timer laptop_timer;

// With PAGE_MAPPING_ANON set, page->mapping does not point to an address_space, so callers get
// null and take the path without tree tags.
struct address_space *page_file_mapping(struct page *page)
{
	struct address_space *mapping = page->mapping;
	return ((unsigned long)mapping & PAGE_MAPPING_ANON) ? nullptr : mapping;
}

// A swap-cache page's slot in its tree is held in page_private; page->index would tag the wrong
// one.
unsigned long page_tree_index(struct page *page) { return PageSwapCache(page) ? page_private(page) : page->index; }

// Returns the old state of the bit in one atomic step, so of two callers racing to clear it
// exactly one sees true and does the accounting.
bool page_flag_test_and_clear(struct page *page, int bit)
{
	return __atomic_fetch_and(&page->flags, ~(1ul << bit), __ATOMIC_SEQ_CST) & (1ul << bit);
}

bool page_flag_test_and_set(struct page *page, int bit)
{
	return __atomic_fetch_or(&page->flags, 1ul << bit, __ATOMIC_SEQ_CST) & (1ul << bit);
}

bool bdi_accounts_writeback(struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & (BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_WB));
}

long at_least_zero(long v) { return v < 0 ? 0 : v; }

long global_dirty_unstable(void)
{
	return (long)(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS));
}

// A counter that reads negative still counts as a page.
long bdi_stat_read(struct backing_dev_info *bdi, int item, bool exact)
{
	struct percpu_counter *c = &bdi->counters[item];
	if (!exact)
		return (long)percpu_counter_read_positive(c);
	// Write-back completion updates the counter from interrupts: its lock
	// is only ever held with them off.
	unsigned long flags;
	local_irq_save(flags);
	s64 v = percpu_counter_sum(c);
	local_irq_restore(flags);
	return v > 0 ? (long)v : 1;
}

// How far off a cheap read of a device counter may be.
long bdi_stat_error(void) { return 2l * bdi_stat_batch() * num_online_cpus(); }

// One dirtying event of the current task.
void task_dirty_inc(void)
{
	unsigned long flags;
	local_irq_save(flags);
	__prop_inc_single(&task_dirty_events, &current->dirties);
	local_irq_restore(flags);
}

// __builtin_clzl is undefined for 0, hence the separate case. 4096 has 51 leading zeros, which
// gives 12.
int ilog2_or_minus_one(unsigned long v) { return v ? 63 - __builtin_clzl(v) : -1; }

} // namespace

EXTERN_C_BEGIN

// Dirty state.

int __set_page_dirty_nobuffers(struct page *page)
{
	// Only the caller that turns the flag on goes on to count and tag the page, so nothing is
	// counted twice.
	if (page_flag_test_and_set(page, PG_dirty))
		return 0;
	struct address_space *mapping = page_file_mapping(page);
	if (!mapping)
		return 1;
	{
		irqsave_guard guard(mapping->tree_lock);
		// Read again under tree_lock, because the page may have left its mapping since the first
		// read; then there is no tree to tag and nothing to count.
		if (struct address_space *now = page_file_mapping(page)) {
			BUG_ON(now != mapping);
			WARN_ON_ONCE(!PagePrivate(page) && !PageUptodate(page));
			if (mapping_cap_account_dirty(mapping)) {
				__inc_zone_page_state(page, NR_FILE_DIRTY);
				bdi_stat_add(mapping->bdi, BDI_RECLAIMABLE, 1);
			}
			radix_tree_tag_set(&mapping->pages, page_tree_index(page), PAGECACHE_TAG_DIRTY);
		}
	}
	if (mapping->host)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	return 1;
}

// Sets the flag alone, with no tag, counter or inode mark. The 0 it returns keeps set_page_dirty
// from charging the task.
int set_page_dirty_no_writeback(struct page *page)
{
	if (!PageDirty(page))
		SetPageDirty(page);
	return 0;
}

int set_page_dirty(struct page *page)
{
	int ret;
	if (struct address_space *mapping = page_file_mapping(page)) {
		int (*dirty)(struct page *) = mapping->ops ? mapping->ops->set_page_dirty : nullptr;
		ret = (dirty ? dirty : __set_page_dirty_buffers)(page);
	} else {
		ret = !page_flag_test_and_set(page, PG_dirty);
	}
	if (ret == 1)
		task_dirty_inc();
	return ret;
}

// For a page its caller holds locked without buffers: none can be attached
// meanwhile (that takes the page lock), so the buffers' lock is not needed.
int set_page_dirty_unbuffered(struct page *page)
{
	int ret = __set_page_dirty_nobuffers(page);
	if (ret == 1)
		task_dirty_inc();
	return ret;
}

int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
	// Lets background_writeback see that pages were left dirty, so that it stops or waits instead
	// of starting the next chunk at once.
	wbc->pages_skipped++;
	return __set_page_dirty_nobuffers(page);
}

int set_page_dirty_lock(struct page *page)
{
	// direct I/O's reads pass every page through here: the wait only
	// when the page is locked
	if (!trylock_page(page))
		page_lock_wait_nosync(page);
	// The page lock keeps truncation from detaching the page from its mapping while the dirty
	// method runs.
	int ret = set_page_dirty(page);
	unlock_page(page);
	return ret;
}

void page_dirty_balance(struct page *page, int after_mkwrite)
{
	// With after_mkwrite set, the writer is checked against the limits even if the page was dirty
	// already.
	if (set_page_dirty(page) || after_mkwrite) {
		if (struct address_space *mapping = page_file_mapping(page))
			balance_dirty_pages_ratelimited_nr(mapping, 1);
	}
}

// Nonzero tells the caller that it must now write the page. The tree's dirty tag stays set until
// test_set_page_writeback, so tag walks can still find the page in between.
int clear_page_dirty_for_io(struct page *page)
{
	BUG_ON(!PageLocked(page));
	ClearPageReclaim(page);
	struct address_space *mapping = page_file_mapping(page);
	if (mapping && mapping_cap_account_dirty(mapping)) {
		// Dirt left in shared page tables belongs to the page now, or a
		// write through them after this pass would be lost.
		if (page_mapped(page) && page_mkclean(page))
			set_page_dirty(page);
		if (page_flag_test_and_clear(page, PG_dirty)) {
			unsigned long flags;
			// No tree_lock is held here, so interrupts are turned off by hand: the
			// double-underscore counter update does not protect itself.
			local_irq_save(flags);
			__dec_zone_page_state(page, NR_FILE_DIRTY);
			bdi_stat_add(mapping->bdi, BDI_RECLAIMABLE, -1);
			local_irq_restore(flags);
			return 1;
		}
		return 0;
	}
	return page_flag_test_and_clear(page, PG_dirty);
}

// Returns whether the page was already under write-back. The tree catches up with
// clear_page_dirty_for_io here: a clean page loses its dirty tag, while one dirtied again since
// keeps it for the next walk.
int test_set_page_writeback(struct page *page)
{
	struct address_space *mapping = page_file_mapping(page);
	bool was;
	if (mapping) {
		irqsave_guard guard(mapping->tree_lock);
		was = page_flag_test_and_set(page, PG_writeback);
		const unsigned long index = page_tree_index(page);
		const bool clean = !PageDirty(page);
		if (!was) {
			// the usual case, one descent for both tags
			if (clean)
				radix_tree_tag_set_clear(&mapping->pages, index, PAGECACHE_TAG_WRITEBACK,
							 PAGECACHE_TAG_DIRTY);
			else
				radix_tree_tag_set(&mapping->pages, index, PAGECACHE_TAG_WRITEBACK);
			if (bdi_accounts_writeback(mapping->bdi))
				bdi_stat_add(mapping->bdi, BDI_WRITEBACK, 1);
			__inc_zone_page_state(page, NR_WRITEBACK);
		} else if (clean) {
			radix_tree_tag_clear(&mapping->pages, index, PAGECACHE_TAG_DIRTY);
		}
	} else {
		was = page_flag_test_and_set(page, PG_writeback);
		// Without tree_lock interrupts may be on, so this uses the counter update that protects
		// itself.
		if (!was)
			inc_zone_page_state(page, NR_WRITEBACK);
	}
	return was;
}

void end_page_writeback(struct page *page)
{
	if (page_flag_test_and_clear(page, PG_reclaim))
		page_rotate_reclaimable(page);
	struct address_space *mapping = page_file_mapping(page);
	bool was;
	if (mapping) {
		struct backing_dev_info *bdi = mapping->bdi;
		irqsave_guard guard(mapping->tree_lock);
		was = page_flag_test_and_clear(page, PG_writeback);
		if (was) {
			radix_tree_tag_clear(&mapping->pages, page_tree_index(page), PAGECACHE_TAG_WRITEBACK);
			if (bdi_accounts_writeback(bdi)) {
				bdi_stat_add(bdi, BDI_WRITEBACK, -1);
				// Each completion raises this device's fraction of recent write-out, which
				// dirty_limits_get turns into its part of the dirty limit; max_prop_frac caps it.
				__prop_inc_percpu_max(&writeout_completions, &bdi->completions, bdi->max_prop_frac);
			}
		}
	} else {
		was = page_flag_test_and_clear(page, PG_writeback);
	}
	BUG_ON(!was);
	dec_zone_page_state(page, NR_WRITEBACK);
	// The cleared bit must be visible before wake_up_page looks for waiters, or a task about to
	// sleep could miss its wakeup.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_page(page, PG_writeback);
}

// end_page_writeback for each page of a finished bio, last first: each
// mapping's tree lock and the counters taken once for its run of pages.
void end_page_writeback_vecs(const struct bio_vec *vecs, int n)
{
	// a plain read first: the bit is rarely set, and the atomic clear of
	// a clear bit changes nothing
	for (int i = n - 1; i >= 0; i--)
		if (PageReclaim(vecs[i].page) && page_flag_test_and_clear(vecs[i].page, PG_reclaim))
			page_rotate_reclaimable(vecs[i].page);
	for (int i = n - 1; i >= 0;) {
		struct address_space *mapping = page_file_mapping(vecs[i].page);
		if (!mapping) {
			end_page_writeback(vecs[i--].page);
			continue;
		}
		int j = i;
		{
			struct backing_dev_info *bdi = mapping->bdi;
			const bool account = bdi_accounts_writeback(bdi);
			long done = 0;
			// the tags go in groups, a descent for each run in one leaf
			unsigned long indices[32];
			unsigned int nr = 0;
			// and the zone counter by runs of one zone
			struct zone *zone = nullptr;
			int in_zone = 0;
			irqsave_guard guard(mapping->tree_lock);
			// Extends the run while pages share the mapping and leaves j just below it. With n = 5
			// and pages 4, 3 and 2 in one mapping, j stops at 1 and done is 3.
			for (; j >= 0 && page_file_mapping(vecs[j].page) == mapping; j--, done++) {
				struct page *page = vecs[j].page;
				BUG_ON(!page_flag_test_and_clear(page, PG_writeback));
				// A full batch is flushed before the next index is stored; the call after the loop
				// clears the rest.
				if (nr == ARRAY_SIZE(indices)) {
					radix_tree_tag_clear_batch(&mapping->pages, indices, nr, PAGECACHE_TAG_WRITEBACK);
					nr = 0;
				}
				indices[nr++] = page_tree_index(page);
				if (account)
					__prop_inc_percpu_max(&writeout_completions, &bdi->completions, bdi->max_prop_frac);
				// On a change of zone the pages gathered for the previous one are subtracted.
				// in_zone starts at 0, so the null zone is never passed on.
				if (page_zone(page) != zone) {
					if (in_zone)
						__mod_zone_page_state(zone, NR_WRITEBACK, -in_zone);
					zone = page_zone(page);
					in_zone = 0;
				}
				in_zone++;
			}
			if (in_zone)
				__mod_zone_page_state(zone, NR_WRITEBACK, -in_zone);
			radix_tree_tag_clear_batch(&mapping->pages, indices, nr, PAGECACHE_TAG_WRITEBACK);
			if (account)
				bdi_stat_add(bdi, BDI_WRITEBACK, -done);
		}
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		// Waiters are woken after tree_lock is released, and bringing i down to j also sets up the
		// next run.
		for (; i > j; i--)
			wake_up_page(vecs[i].page, PG_writeback);
	}
}

// Limits.

unsigned long dirtyable_memory_pages(void)
{
	return global_page_state(NR_FREE_PAGES) + global_page_state(NR_INACTIVE) + global_page_state(NR_ACTIVE) + 1;
}

// Turns the ratios into page counts: with 100000 pages available and the default ratios, dirty is
// 10000 and background 5000. A null bdi asks for these two only and leaves bdi_dirty unset.
void dirty_limits_get(long *background, long *dirty, long *bdi_dirty, struct backing_dev_info *bdi)
{
	const unsigned long available = dirtyable_memory_pages();
	int dirty_ratio = vm_dirty_ratio < 5 ? 5 : vm_dirty_ratio;
	// Background write-back has to start below the dirty limit, so a ratio of 12 against a dirty
	// ratio of 10 becomes 5.
	int background_ratio = dirty_background_ratio >= dirty_ratio ? dirty_ratio / 2 : dirty_background_ratio;
	long bg = (long)((unsigned long)background_ratio * available / 100);
	long d = (long)((unsigned long)dirty_ratio * available / 100);
	struct task_struct *tsk = current;
	// Tasks with this flag and real-time ones, whose prio is below 100, get a quarter more: 10000
	// becomes 12500.
	if ((tsk->flags & TASK_LESS_THROTTLE) || tsk->prio < 100) {
		bg += bg / 4;
		d += d / 4;
	}
	*background = bg;
	*dirty = d;
	if (!bdi)
		return;

	// Starting from 0 of 1, a device that fails the capability test gets no share by completions,
	// just its min_ratio part.
	long num = 0, den = 1;
	if (bdi_cap_writeback_dirty(bdi))
		prop_fraction_percpu(&writeout_completions, &bdi->completions, &num, &den);
	if (den <= 0)
		den = 1;
	// The guaranteed minimums come off first and the rest is shared by completions. With d =
	// 10000, a total minimum of 20, this device's minimum 5 and a quarter of the completions,
	// share is 8000 / 4 + 500 = 2500.
	unsigned long share = (unsigned long)d * (100 - bdi_min_ratio_total) / 100;
	// num <= den: dropping the same low bits of both keeps the product
	// within 64 bits.
	unsigned long n = (unsigned long)num, dn = (unsigned long)den;
	while (dn >= (1ul << 32)) {
		n >>= 1;
		dn >>= 1;
	}
	share = share * n / dn;
	share += (unsigned long)d * bdi->min_ratio / 100;
	if (share > (unsigned long)d * bdi->max_ratio / 100)
		share = (unsigned long)d * bdi->max_ratio / 100;
	// The device may use what nobody else holds dirty, and what it holds.
	long others = d - (global_dirty_unstable() + (long)global_page_state(NR_WRITEBACK) +
			   (long)global_page_state(NR_WRITEBACK_TEMP));
	long room = at_least_zero(others) + bdi_stat_read(bdi, BDI_RECLAIMABLE, false) +
		    bdi_stat_read(bdi, BDI_WRITEBACK, false);
	// With d = 10000, 9500 pages dirty or in flight overall and 300 of them on this device, room
	// is 500 + 300, so a share of 2500 drops to 800.
	if ((long)share > room)
		share = (unsigned long)room;
	// A task that dirtied much of late gets up to an eighth less, so a
	// heavy writer is throttled before the light ones.
	long tn = 0, td = 1;
	prop_fraction_single(&task_dirty_events, &tsk->dirties, &tn, &td);
	long d_task = (long)share;
	if (td > 0 && tn > 0) {
		unsigned long tnu = (unsigned long)tn, tdu = (unsigned long)td;
		while (tdu >= (1ul << 32)) { // tn <= td: the product stays in 64 bits
			tnu >>= 1;
			tdu >>= 1;
		}
		// A task behind half of the recent dirtying loses a sixteenth: from 1600, 200 / 2 is
		// taken, leaving 1500.
		d_task -= (long)((unsigned long)(d_task / 8) * tnu / tdu);
		if (d_task < (long)share / 2)
			d_task = (long)share / 2;
	}
	*bdi_dirty = d_task;
}

// The averaging period of both proportions grows with the dirty limit: 10000 pages give a log of
// 13 and a shift of 15.
int dirty_period_shift(void)
{
	unsigned long limit = (unsigned long)vm_dirty_ratio * dirtyable_memory_pages() / 100;
	return 2 + ilog2_or_minus_one(limit - 1);
}

// Keeps the gap between checks from 16 pages up to 4 MiB. With 4 processors, 1048576 pages of 4
// KiB give 8192, cut to 1024.
void writeback_ratelimit_set(void)
{
	unsigned long cpus = (unsigned long)num_online_cpus();
	unsigned long r = totalram_pages / ((cpus ? cpus : 1) * 32);
	if (r < 16)
		r = 16;
	if (r > (4ul << 20) / PAGE_SIZE)
		r = (4ul << 20) / PAGE_SIZE;
	ratelimit_pages = r;
}

int dirty_ratio_handler(struct ctl_table *table, int write, struct file *file, void *buffer, size_t *length,
			long long *ppos)
{
	int old = vm_dirty_ratio;
	int ret = proc_dointvec_minmax(table, write, file, buffer, length, ppos);
	// The period follows the dirty limit, so a new ratio resizes both proportions; reads and
	// unchanged writes leave them alone.
	if (ret == 0 && write && vm_dirty_ratio != old) {
		int shift = dirty_period_shift();
		prop_change_shift(&writeout_completions, shift);
		prop_change_shift(&task_dirty_events, shift);
	}
	return ret;
}

int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio)
{
	if (max_ratio > 100)
		return -EINVAL;
	irqsave_guard guard(bdi_ratio_lock);
	if (max_ratio < bdi->min_ratio)
		return -EINVAL;
	bdi->max_ratio = max_ratio;
	// The same cap in the fixed-point units __prop_inc_percpu_max takes, so it must change
	// together with max_ratio.
	bdi->max_prop_frac = (PROP_FRAC_BASE * max_ratio) / 100;
	return 0;
}

int bdi_min_ratio_set(struct backing_dev_info *bdi, unsigned int min_ratio)
{
	irqsave_guard guard(bdi_ratio_lock);
	if (min_ratio > bdi->max_ratio)
		return -EINVAL;
	// The device's old minimum is taken out first. With a total of 90, 10 of it this device's,
	// asking for 19 gives 99 and passes, while 20 gives 100 and is refused: nothing would be left
	// to share by completions.
	unsigned int total = bdi_min_ratio_total - bdi->min_ratio + min_ratio;
	if (total >= 100)
		return -EINVAL;
	bdi_min_ratio_total = total;
	bdi->min_ratio = min_ratio;
	return 0;
}

EXTERN_C_END

// Throttling and the background passes.

namespace {

// Aims to bring dirt under the background limit and to write at least min_pages_arg pages; 0
// leaves only the limit as the goal.
void background_writeback(unsigned long min_pages_arg)
{
	long min_pages = (long)min_pages_arg;
	struct writeback_control wbc = {
		.bdi = nullptr,
		.sync_mode = WB_SYNC_NONE,
		.older_than_this = nullptr,
		.pages_to_write = 0,
		.pages_skipped = 0,
		.nonblocking = 1,
		.range_cyclic = 1,
	};
	for (;;) {
		long background, dirty, bdi_dirty;
		dirty_limits_get(&background, &dirty, &bdi_dirty, nullptr);
		if (global_dirty_unstable() < background && min_pages <= 0)
			break;
		wbc.more_io = 0;
		wbc.encountered_congestion = 0;
		wbc.pages_to_write = 1024;
		wbc.pages_skipped = 0;
		sync_all_inodes(&wbc);
		min_pages -= 1024 - wbc.pages_to_write;
		// An unfinished chunk or skipped pages mean little more can be done now. Without
		// congestion or more_io the pass ends; otherwise it pauses before trying again.
		if (wbc.pages_to_write > 0 || wbc.pages_skipped > 0) {
			if (!(wbc.encountered_congestion || wbc.more_io))
				break;
			(void)congestion_wait(1, HZ / 10);
		}
	}
}

void periodic_writeback(unsigned long)
{
	const unsigned long start = jiffies;
	unsigned long oldest = start - (unsigned long)dirty_expire_interval;
	struct writeback_control wbc = {
		.bdi = nullptr,
		.sync_mode = WB_SYNC_NONE,
		.older_than_this = &oldest,
		.pages_to_write = 0,
		.pages_skipped = 0,
		.nonblocking = 1,
		.for_kupdate = 1,
		.range_cyclic = 1,
	};
	sync_dirty_supers();
	unsigned long next = start + (unsigned long)dirty_writeback_interval;
	// A budget fixed at the start, so dirt made meanwhile does not raise it. Inodes in use are
	// added because they may need writing themselves.
	long n = global_dirty_unstable() + (long)(icache_counters.nr_inodes - icache_counters.nr_unused);
	while (n > 0) {
		wbc.more_io = 0;
		wbc.encountered_congestion = 0;
		wbc.pages_to_write = 1024;
		sync_all_inodes(&wbc);
		if (wbc.pages_to_write > 0) {
			if (!(wbc.encountered_congestion || wbc.more_io))
				break; // everything old enough is written
			(void)congestion_wait(1, HZ / 10);
		}
		n -= 1024 - wbc.pages_to_write;
	}
	// The next pass is due one interval after this one began, yet at least a second from now, so a
	// pass that overran is not repeated at once.
	if (time_before(next, jiffies + HZ))
		next = jiffies + HZ;
	if (dirty_writeback_interval)
		mod_timer(&periodic_timer, next);
}

void writeback_timer_expire(unsigned long)
{
	// Every thread busy: try again in a second rather than skip a period.
	if (pdflush_dispatch(periodic_writeback, 0) < 0)
		mod_timer(&periodic_timer, jiffies + HZ);
}

void laptop_sync_all(unsigned long) { sync_everything(1); }

// A timer handler must not sleep, so a pdflush thread does the sync. If none takes it, the sync is
// dropped until the timer is armed again.
void laptop_timer_expire(unsigned long) { (void)pdflush_dispatch(laptop_sync_all, 0); }

// Holds the writer until its device is within its threshold, the system is below the midpoint of
// the two limits, or the writer has written write_chunk pages. With ratelimit_pages at 1024 that
// chunk is 1536.
void balance_dirty_pages(struct address_space *mapping)
{
	struct backing_dev_info *bdi = mapping->bdi;
	const long write_chunk = (long)(ratelimit_pages + ratelimit_pages / 2);
	long written = 0;
	long background = 0, dirty = 0, bdi_thresh = 0, bdi_nr_reclaimable = 0, bdi_nr_writeback = 0;
	for (;;) {
		struct writeback_control wbc = {
			.bdi = bdi,
			.sync_mode = WB_SYNC_NONE,
			.older_than_this = nullptr,
			.pages_to_write = write_chunk,
			.pages_skipped = 0,
			.range_cyclic = 1,
		};
		dirty_limits_get(&background, &dirty, &bdi_thresh, bdi);
		bdi_nr_reclaimable = bdi_stat_read(bdi, BDI_RECLAIMABLE, false);
		bdi_nr_writeback = bdi_stat_read(bdi, BDI_WRITEBACK, false);
		if (bdi_nr_reclaimable + bdi_nr_writeback <= bdi_thresh)
			break;
		// Background write-back can still catch up on its own.
		if (global_dirty_unstable() + (long)global_page_state(NR_WRITEBACK) < (background + dirty) / 2)
			break;
		// While this is set, writers to the device are checked after 8 pages instead of
		// ratelimit_pages. Testing first avoids needless stores to a shared cache line.
		if (!bdi->dirty_exceeded)
			bdi->dirty_exceeded = 1;
		// If the device's pages are all under write-back already, there is nothing to start and
		// only waiting helps.
		if (bdi_nr_reclaimable) {
			sync_all_inodes(&wbc);
			written += write_chunk - wbc.pages_to_write;
			dirty_limits_get(&background, &dirty, &bdi_thresh, bdi);
		}
		// A small threshold is lost in the counters' error: sum them.
		if (bdi_thresh < 2 * bdi_stat_error()) {
			bdi_nr_reclaimable = bdi_stat_read(bdi, BDI_RECLAIMABLE, true);
			bdi_nr_writeback = bdi_stat_read(bdi, BDI_WRITEBACK, true);
		} else if (bdi_nr_reclaimable) {
			bdi_nr_reclaimable = bdi_stat_read(bdi, BDI_RECLAIMABLE, false);
			bdi_nr_writeback = bdi_stat_read(bdi, BDI_WRITEBACK, false);
		}
		if (bdi_nr_reclaimable + bdi_nr_writeback <= bdi_thresh || written >= write_chunk)
			break;
		(void)congestion_wait(1, HZ / 10);
	}
	if (bdi_nr_reclaimable + bdi_nr_writeback < bdi_thresh && bdi->dirty_exceeded)
		bdi->dirty_exceeded = 0;
	if (bdi_writeback_busy(bdi))
		return;
	// In laptop mode a background pass follows only if this writer wrote something itself;
	// otherwise it follows when dirt exceeds the background limit.
	if ((laptop_mode && written) || (!laptop_mode && global_dirty_unstable() > background))
		(void)pdflush_dispatch(background_writeback, 0);
}

int ratelimit_cpu_callback(struct notifier_block *, unsigned long, void *)
{
	writeback_ratelimit_set();
	return NOTIFY_DONE;
}

struct notifier_block ratelimit_nb = {.notifier_call = ratelimit_cpu_callback};

} // namespace

EXTERN_C_BEGIN

void balance_dirty_pages_ratelimited_nr(struct address_space *mapping, unsigned long nr)
{
	unsigned long limit = mapping->bdi->dirty_exceeded ? 8 : ratelimit_pages;
	// The kernel does not preempt: the count is this processor's until
	// the writer sleeps.
	unsigned long *count = &__get_cpu_var(dirtied_since_check);
	*count += nr;
	if (*count < limit)
		return;
	*count = 0;
	// This may sleep, and the task may wake on another processor, so the count is reset before the
	// call and not touched after it.
	balance_dirty_pages(mapping);
}

// Waits until pages in flight are at most a tenth over the dirty limit, 11000 for a limit of
// 10000. A caller lacking __GFP_FS or __GFP_IO waits once at most.
void vm_writeout_throttle(gfp_t gfp_mask)
{
	for (;;) {
		long background, dirty, bdi_dirty;
		dirty_limits_get(&background, &dirty, &bdi_dirty, nullptr);
		if ((long)(global_page_state(NR_WRITEBACK) + global_page_state(NR_UNSTABLE_NFS)) <= dirty + dirty / 10)
			return;
		(void)congestion_wait(1, HZ / 10);
		// A caller that holds filesystem locks must not wait for I/O.
		if ((gfp_mask & (__GFP_FS | __GFP_IO)) != (__GFP_FS | __GFP_IO))
			return;
	}
}

// nr_pages becomes the pass's minimum, wanted even below the background limit; 0 stands for all
// that is dirty now.
int pdflush_wake_background(long nr_pages)
{
	if (nr_pages == 0)
		nr_pages = global_dirty_unstable();
	return pdflush_dispatch(background_writeback, (unsigned long)nr_pages);
}

int dirty_writeback_interval_handler(struct ctl_table *table, int write, struct file *file, void *buffer,
				     size_t *length, long long *ppos)
{
	int ret = proc_dointvec_userhz_jiffies(table, write, file, buffer, length, ppos);
	if (ret || !write)
		return ret;
	// A new interval counts from now instead of after the pending expiry, and zero has to stop the
	// armed timer.
	if (dirty_writeback_interval)
		mod_timer(&periodic_timer, jiffies + (unsigned long)dirty_writeback_interval);
	else
		del_timer(&periodic_timer);
	return 0;
}

// Each call pushes the sync further back, so it runs only after laptop_mode jiffies without
// another call.
void laptop_io_done(void) { mod_timer(&laptop_timer, jiffies + (unsigned long)laptop_mode); }

void laptop_sync_done(void) { del_timer(&laptop_timer); }

void writeback_boot_init(void)
{
	init_timer(&periodic_timer);
	periodic_timer.function = writeback_timer_expire;
	init_timer(&laptop_timer);
	laptop_timer.function = laptop_timer_expire;
	if (dirty_writeback_interval)
		mod_timer(&periodic_timer, jiffies + (unsigned long)dirty_writeback_interval);
	writeback_ratelimit_set();
	(void)register_cpu_notifier(&ratelimit_nb);
	int shift = dirty_period_shift();
	BUG_ON(prop_descriptor_init(&writeout_completions, shift));
	BUG_ON(prop_descriptor_init(&task_dirty_events, shift));
}

// Mapping write-out.

int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
		      void *data)
{
	struct backing_dev_info *bdi = mapping->bdi;
	if (wbc->nonblocking && bdi_write_congested(bdi)) {
		wbc->encountered_congestion = 1;
		return 0;
	}
	unsigned long index, end, done_index;
	bool cycled, range_whole = false;
	if (wbc->range_cyclic) {
		// A cyclic pass resumes at the cursor and wraps once: from 50 it covers 50 to the end,
		// then 0 to 49. A cursor of 0 already covers everything, so cycled starts true.
		index = mapping->writeback_cursor;
		end = ~0ul;
		cycled = index == 0;
	} else {
		index = (unsigned long)wbc->range_start >> PAGE_SHIFT;
		end = (unsigned long)wbc->range_end >> PAGE_SHIFT;
		range_whole = wbc->range_start == 0 && wbc->range_end == __LONG_MAX__;
		cycled = true;
	}
	int ret = 0;
	bool done = false;
retry:
	done_index = index;
	while (!done && index <= end) {
		struct page *pages[PAGEVEC_SIZE];
		// The difference is clamped before 1 is added, because end may be ~0ul and end - index + 1
		// could wrap to 0.
		unsigned int want = (unsigned int)((end - index < PAGEVEC_SIZE - 1 ? end - index : PAGEVEC_SIZE - 1) + 1);
		// Moves index past the pages found and takes a reference on each, which the put_page loop
		// below drops.
		unsigned int nr = find_get_pages_tag(mapping, &index, PAGECACHE_TAG_DIRTY, want, pages);
		if (!nr)
			break;
		for (unsigned int i = 0; i < nr; i++) {
			struct page *page = pages[i];
			if (page->index > end) {
				done = true;
				break;
			}
			// Set before the write is tried, so after an error the next cyclic pass starts beyond
			// this page instead of meeting it first again.
			done_index = page->index + 1;
			lock_page(page);
			// Until the lock was taken the page could be truncated or written by another task, so
			// the tag lookup alone proves nothing.
			if (page->mapping != mapping || !PageDirty(page)) {
				unlock_page(page);
				continue;
			}
			if (PageWriteback(page)) {
				if (wbc->sync_mode == WB_SYNC_NONE) {
					unlock_page(page);
					continue;
				}
				// The write in flight may carry older data, so an integrity pass waits for it and
				// then writes the page again.
				wait_on_page_writeback(page);
			}
			BUG_ON(PageWriteback(page));
			if (!clear_page_dirty_for_io(page)) {
				unlock_page(page);
				continue;
			}
			// writepage releases the page lock itself, except when it returns WRITEPAGE_ACTIVATE:
			// that page comes back locked and is unlocked here.
			ret = writepage(page, wbc, data);
			if (ret == WRITEPAGE_ACTIVATE) {
				unlock_page(page);
				ret = 0;
			} else if (ret) {
				done = true;
				break;
			}
			// A data-integrity pass writes its whole range.
			if (wbc->pages_to_write > 0 && --wbc->pages_to_write == 0 && wbc->sync_mode == WB_SYNC_NONE) {
				done = true;
				break;
			}
			if (wbc->nonblocking && bdi_write_congested(bdi)) {
				wbc->encountered_congestion = 1;
				done = true;
				break;
			}
		}
		for (unsigned int i = 0; i < nr; i++)
			put_page(pages[i]);
		cond_resched();
	}
	if (!cycled && !done) {
		// Wrap around to the pages before where this pass began.
		cycled = true;
		index = 0;
		end = mapping->writeback_cursor - 1;
		goto retry;
	}
	// A pass over an explicit range leaves the cursor alone, unless it spans the whole file and
	// has budget left.
	if (wbc->range_cyclic || (range_whole && wbc->pages_to_write > 0))
		mapping->writeback_cursor = done_index;
	if (wbc->range_cont)
		wbc->range_start = (long)(index << PAGE_SHIFT);
	return ret;
}

static int writepage_and_record_error(struct page *page, struct writeback_control *wbc, void *data)
{
	auto *mapping = (struct address_space *)data;
	int ret = mapping->ops->writepage(page, wbc);
	// WRITEPAGE_ACTIVATE is a request, not a failure. Real errors are kept in the mapping so that
	// a later sync can report them.
	if (ret && ret != WRITEPAGE_ACTIVATE)
		mapping_set_error(mapping, ret);
	return ret;
}

int generic_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (!mapping->ops || !mapping->ops->writepage)
		return 0;
	return write_cache_pages(mapping, wbc, writepage_and_record_error, mapping);
}

int mapping_write_pages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (wbc->pages_to_write <= 0)
		return 0;
	wbc->for_writepages = 1;
	int ret = mapping->ops && mapping->ops->writepages ? mapping->ops->writepages(mapping, wbc)
							    : generic_writepages(mapping, wbc);
	wbc->for_writepages = 0;
	return ret;
}

// Takes the page locked and gives it back unlocked, by writepage if it was dirty and here if not.
// Only with wait set does the result cover the finished I/O.
int write_one_page(struct page *page, int wait)
{
	struct address_space *mapping = page->mapping;
	BUG_ON(!PageLocked(page));
	struct writeback_control wbc = {
		.sync_mode = WB_SYNC_ALL,
		.pages_to_write = 1,
	};
	if (wait)
		wait_on_page_writeback(page);
	int ret = 0;
	if (clear_page_dirty_for_io(page)) {
		// Once writepage drops the lock the page could be freed, so this reference holds it for
		// the wait and the PageError test.
		get_page(page);
		ret = mapping->ops->writepage(page, &wbc);
		if (ret == 0 && wait) {
			wait_on_page_writeback(page);
			if (PageError(page))
				ret = -EIO;
		}
		put_page(page);
	} else {
		unlock_page(page);
	}
	return ret;
}

EXTERN_C_END
