#pragma once
// Page vectors: batches of up to 14 pages, so that a zone's LRU lock is
// taken and the page allocator called once per batch.
#include <quarn/compiler.h>

#define PAGEVEC_SIZE 14

struct page;
struct list_head;

struct pagevec {
	unsigned long nr;
	unsigned long cold; // free the pages as cache-cold
	struct page *pages[PAGEVEC_SIZE];
};

static inline void pagevec_init(struct pagevec *pvec, int cold)
{
	pvec->nr = 0;
	pvec->cold = (unsigned long)cold;
}
static inline unsigned pagevec_count(const struct pagevec *pvec) { return (unsigned)pvec->nr; }
static inline unsigned pagevec_space(const struct pagevec *pvec) { return PAGEVEC_SIZE - (unsigned)pvec->nr; }
// Adds a page; the space left after it (0: the vector is full).
static inline unsigned pagevec_add(struct pagevec *pvec, struct page *page)
{
	pvec->pages[pvec->nr++] = page;
	return pagevec_space(pvec);
}

EXTERN_C_BEGIN
// The ageing step on an access: two accesses move an inactive page to
// the active list.
void mark_page_accessed(struct page *page);
void page_activate(struct page *page);
// Queue a page (taking a reference) for the inactive or the active list.
void lru_add_deferred(struct page *page);
void lru_add_active_deferred(struct page *page);
void __pagevec_lru_add(struct pagevec *pvec);
void pagevec_lru_add_active(struct pagevec *pvec);
// A page whose write-back for reclaim ended goes to the inactive tail.
void page_rotate_reclaimable(struct page *page);
// Drops a reference; the last one takes the page off its list and frees it.
void put_page(struct page *page);
void pages_release(struct page **pages, int nr, int cold);
// Unlinks each page of a list linked through their LRU links and drops it.
void put_pages_list(struct list_head *pages);
void __pagevec_release(struct pagevec *pvec);
// Frees the buffers of each unlocked page that has some.
void pagevec_release_buffers(struct pagevec *pvec);
// For pages known to be on no list.
void pagevec_release_unlisted(struct pagevec *pvec);
void lru_drain_local(void);
void lru_drain_cpu(int cpu);
[[nodiscard]] int lru_drain_all_cpus(void);
int lru_cpu_dead_callback(unsigned long action, int cpu);
// Committed-memory accounting, in pages.
void vm_commit_account(long pages);
long vm_committed_pages(void);
EXTERN_C_END

static inline void pagevec_release(struct pagevec *pvec)
{
	if (pagevec_count(pvec))
		__pagevec_release(pvec);
}
