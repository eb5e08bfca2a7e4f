// Page reclaim: taking a page out of its mapping once nobody else uses it.
#include <quarn/bug.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/spinlock.h>

// Under tree_lock the count is frozen from 2 (the cache and the caller)
// to 0, so that a lockless lookup cannot take a reference while the page
// goes; a dirty page stays.
static int page_detach_if_unused(struct address_space *mapping, struct page *page)
{
	BUG_ON(!PageLocked(page));
	BUG_ON(mapping != page->mapping);
	irqsave_guard guard(mapping->tree_lock);
	if (atomic_cmpxchg(&page->ref_count, 2, 0) != 2)
		return 0;
	if (PageDirty(page)) {
		atomic_set(&page->ref_count, 2);
		return 0;
	}
	page_cache_remove_locked(page);
	return 1;
}

extern "C" int page_detach_and_free_ref(struct address_space *mapping, struct page *page)
{
	if (!page_detach_if_unused(mapping, page))
		return 0;
	atomic_set(&page->ref_count, 1); // the caller's
	return 1;
}
