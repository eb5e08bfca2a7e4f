// The zones' LRU lists and page release. Additions to the lists and
// rotations to the reclaim end are batched per CPU so that a zone's
// lru_lock is taken once per batch; the last reference to a page takes it
// off its list before it goes back to the page allocator.
#include <quarn/atomic.h>
#include <quarn/cpu.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/prefetch.h>
#include <quarn/mmzone.h>
#include <quarn/notifier.h>
#include <quarn/pagevec.h>
#include <quarn/percpu.h>
#include <quarn/spinlock.h>
#include <quarn/vmstat.h>
#include <quarn/workqueue.h>
#include <asm/irqflags.h>
#include <asm/pda.h>

// Only its own CPU touches a vector (no kernel preemption); the rotate
// vector is also filled from write-back completion in interrupts, so it is
// used with interrupts off.
DEFINE_PER_CPU(struct pagevec, lru_add_pvecs);
// For pages bound for the active list. Each queued page carries a reference until its batch is
// flushed.
DEFINE_PER_CPU(struct pagevec, lru_add_active_pvecs);
DEFINE_PER_CPU(struct pagevec, lru_rotate_pvecs);
// Pages accounted on this CPU but not yet in vm_committed_space; may be negative.
DEFINE_PER_CPU(long, committed_delta);

namespace {

// A CPU's committed-memory delta goes to the global count beyond this.
constexpr long committed_batch = 128;

// A compound page: the head's count; at zero its destructor, in the
// second page record, frees it.
void compound_page_put(struct page *page)
{
	page = compound_head(page);
	if (!put_page_testzero(page))
		return;
	auto destructor = reinterpret_cast<void (*)(struct page *)>((void *)page[1].lru.next);
	destructor(page);
}

// Under zone->lru_lock: a page whose count reached zero leaves its list.
void unlist_page(struct zone *zone, struct page *page)
{
	ClearPageLRU(page);
	list_del(&page->lru);
	// The active bit selects the counter, so it is read before it is cleared.
	if (PageActive(page)) {
		ClearPageActive(page);
		__mod_zone_page_state(zone, NR_ACTIVE, -1);
	} else {
		__mod_zone_page_state(zone, NR_INACTIVE, -1);
	}
}

void free_page_batch(struct pagevec *pvec)
{
	pcp_free_pages(pvec->pages, pvec->nr, pvec->cold);
	// Only the count is reset; cold is kept, so the vector can be filled again.
	pvec->nr = 0;
}

// Moves to the next page's zone lock, dropping the previous one.
struct zone *relock_zone(struct zone *held, struct zone *want, unsigned long *flags)
{
	// Consecutive pages of one zone share a lock hold: zones A, A, B take two locks. A null want
	// only unlocks. flags holds the state saved by the last lock, so one variable must serve the
	// whole loop.
	if (held == want)
		return held;
	if (held)
		spin_unlock_irqrestore(&held->lru_lock, *flags);
	if (want)
		spin_lock_irqsave(&want->lru_lock, *flags);
	return want;
}

// Lists the pages and then drops the references taken at queueing. If one of those was the last,
// pages_release finds PageLRU set and takes the page off again before freeing it.
void pagevec_add_to_lru(struct pagevec *pvec, bool active)
{
	struct zone *zone = nullptr;
	unsigned long flags = 0;
	for (unsigned i = 0; i < pvec->nr; i++) {
		struct page *page = pvec->pages[i];
		zone = relock_zone(zone, page_zone(page), &flags);
		SetPageLRU(page);
		if (active) {
			SetPageActive(page);
			list_add(&page->lru, &zone->lru_active);
			__mod_zone_page_state(zone, NR_ACTIVE, 1);
		} else {
			list_add(&page->lru, &zone->lru_inactive);
			__mod_zone_page_state(zone, NR_INACTIVE, 1);
		}
	}
	// The lock must go first, as pages_release may take an lru_lock itself and would deadlock.
	relock_zone(zone, nullptr, &flags);
	pages_release(pvec->pages, (int)pvec->nr, (int)pvec->cold);
	pagevec_init(pvec, 0);
}

// Both callers have interrupts off, so write-back completion cannot add to the vector during the
// flush.
void pagevec_rotate_tail(struct pagevec *pvec)
{
	struct zone *zone = nullptr;
	unsigned long flags = 0;
	long moved = 0;
	for (unsigned i = 0; i < pvec->nr; i++) {
		struct page *page = pvec->pages[i];
		zone = relock_zone(zone, page_zone(page), &flags);
		// Tested again under the lock, because the page may have been activated or unlisted since
		// it was queued.
		if (PageLRU(page) && !PageActive(page)) {
			list_move_tail(&page->lru, &zone->lru_inactive);
			moved++;
		}
	}
	relock_zone(zone, nullptr, &flags);
	__count_vm_events(PGROTATED, moved);
	pages_release(pvec->pages, (int)pvec->nr, (int)pvec->cold);
	pagevec_init(pvec, 0);
}

void lru_drain_work(struct work_struct *) { lru_drain_local(); }

} // namespace

EXTERN_C_BEGIN

void page_activate(struct page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;
	spin_lock_irqsave(&zone->lru_lock, flags);
	// Decided under the lock; a page still waiting in a vector is on no list and is left alone.
	if (PageLRU(page) && !PageActive(page)) {
		list_del(&page->lru);
		__mod_zone_page_state(zone, NR_INACTIVE, -1);
		SetPageActive(page);
		list_add(&page->lru, &zone->lru_active);
		__mod_zone_page_state(zone, NR_ACTIVE, 1);
		__count_vm_event(PGACTIVATE);
	}
	spin_unlock_irqrestore(&zone->lru_lock, flags);
}

// The first access sets the referenced bit, the second activates the page and clears it. A
// referenced page still waiting in a vector keeps its bit until an access after the flush.
void mark_page_accessed(struct page *page)
{
	if (!PageActive(page) && PageReferenced(page) && PageLRU(page)) {
		page_activate(page);
		ClearPageReferenced(page);
	} else if (!PageReferenced(page)) {
		SetPageReferenced(page);
	}
}

void lru_add_deferred(struct page *page)
{
	struct pagevec *pvec = &__get_cpu_var(lru_add_pvecs);
	// The reference keeps the page alive while it waits. pagevec_add returns the room left, so 0
	// means this page filled the vector and the batch is flushed.
	get_page(page);
	if (!pagevec_add(pvec, page))
		__pagevec_lru_add(pvec);
}

void lru_add_active_deferred(struct page *page)
{
	struct pagevec *pvec = &__get_cpu_var(lru_add_active_pvecs);
	get_page(page);
	if (!pagevec_add(pvec, page))
		pagevec_lru_add_active(pvec);
}

void __pagevec_lru_add(struct pagevec *pvec) { pagevec_add_to_lru(pvec, false); }
void pagevec_lru_add_active(struct pagevec *pvec) { pagevec_add_to_lru(pvec, true); }

void page_rotate_reclaimable(struct page *page)
{
	// A cheap filter without the lock; pagevec_rotate_tail tests the list state again.
	if (PageLocked(page) || PageDirty(page) || PageActive(page) || !PageLRU(page))
		return;
	get_page(page);
	unsigned long flags;
	local_irq_save(flags);
	struct pagevec *pvec = &__get_cpu_var(lru_rotate_pvecs);
	if (!pagevec_add(pvec, page))
		pagevec_rotate_tail(pvec);
	local_irq_restore(flags);
}

void put_page(struct page *page)
{
	if (PageCompound(page)) {
		compound_page_put(page);
		return;
	}
	if (!put_page_testzero(page))
		return;
	// The count is zero, but the page is still linked to its neighbours, so unlinking needs the
	// lock.
	if (PageLRU(page)) {
		struct zone *zone = page_zone(page);
		unsigned long flags;
		spin_lock_irqsave(&zone->lru_lock, flags);
		unlist_page(zone, page);
		spin_unlock_irqrestore(&zone->lru_lock, flags);
	}
	pcp_free_page_hot(page);
}

void pages_release(struct page **pages, int nr, int cold)
{
	struct pagevec to_free;
	pagevec_init(&to_free, cold);
	struct zone *zone = nullptr;
	unsigned long flags = 0;
	for (int i = 0; i < nr; i++) {
		struct page *page = pages[i];
		if (PageCompound(page)) {
			// The destructor is called through a pointer and runs without the lru_lock held.
			zone = relock_zone(zone, nullptr, &flags);
			compound_page_put(page);
			continue;
		}
		if (!put_page_testzero(page))
			continue;
		if (PageLRU(page)) {
			zone = relock_zone(zone, page_zone(page), &flags);
			unlist_page(zone, page);
		}
		if (!pagevec_add(&to_free, page)) {
			// The full batch is freed outside the lock. zone becomes null, so the next listed page
			// locks anew.
			zone = relock_zone(zone, nullptr, &flags);
			free_page_batch(&to_free);
		}
	}
	relock_zone(zone, nullptr, &flags);
	free_page_batch(&to_free);
}

void put_pages_list(struct list_head *pages)
{
	while (!list_empty(pages)) {
		struct page *page = list_entry(pages->prev, struct page, lru);
		if (page->lru.prev != pages)
			prefetchw(list_entry(page->lru.prev, struct page, lru));
		// Unlinked before the put, which may free the page.
		list_del(&page->lru);
		put_page(page);
	}
}

void __pagevec_release(struct pagevec *pvec)
{
	// This CPU's vectors may hold references to the same pages; draining first lets the release
	// below drop the last one.
	lru_drain_local();
	pages_release(pvec->pages, (int)pvec->nr, (int)pvec->cold);
	pagevec_init(pvec, (int)pvec->cold);
}

// For pages on no LRU list: PageLRU is not looked at, and a listed page would be freed while still
// linked. to_free cannot overflow, as it receives at most the entries of one vector.
void pagevec_release_unlisted(struct pagevec *pvec)
{
	struct pagevec to_free;
	pagevec_init(&to_free, (int)pvec->cold);
	for (unsigned i = 0; i < pvec->nr; i++)
		if (put_page_testzero(pvec->pages[i]))
			pagevec_add(&to_free, pvec->pages[i]);
	free_page_batch(&to_free);
	pagevec_init(pvec, (int)pvec->cold);
}

// Takes no lock for the vectors, so cpu must be the running CPU or a dead one.
void lru_drain_cpu(int cpu)
{
	struct pagevec *pvec = &per_cpu(lru_add_pvecs, cpu);
	if (pagevec_count(pvec))
		__pagevec_lru_add(pvec);
	pvec = &per_cpu(lru_add_active_pvecs, cpu);
	if (pagevec_count(pvec))
		pagevec_lru_add_active(pvec);
	unsigned long flags;
	local_irq_save(flags);
	pvec = &per_cpu(lru_rotate_pvecs, cpu);
	if (pagevec_count(pvec))
		pagevec_rotate_tail(pvec);
	local_irq_restore(flags);
}

void lru_drain_local(void) { lru_drain_cpu(smp_processor_id()); }

int lru_drain_all_cpus(void) { return schedule_on_each_cpu(lru_drain_work); }

int lru_cpu_dead_callback(unsigned long action, int cpu)
{
	// A dead CPU cannot flush its own leftovers. Its delta is zeroed after the transfer so that it
	// is not counted twice.
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		long *delta = &per_cpu(committed_delta, cpu);
		atomic64_add(*delta, &vm_committed_space);
		*delta = 0;
		lru_drain_cpu(cpu);
	}
	return NOTIFY_OK;
}

void vm_commit_account(long pages)
{
	long *delta = &__get_cpu_var(committed_delta);
	*delta += pages;
	// A delta of 128 stays local and 129 is flushed, which keeps most calls off the shared counter
	// when the amounts are small.
	if (*delta > committed_batch || *delta < -committed_batch) {
		atomic64_add(*delta, &vm_committed_space);
		*delta = 0;
	}
}

// Leaves out the unflushed deltas, so the result can be off by up to 128 pages per CPU either way.
long vm_committed_pages(void) { return atomic64_read(&vm_committed_space); }

EXTERN_C_END
