// Marking pages dirty. Write-back proper, throttling and the per-task
// dirtying shares come later; until then nothing here writes or waits.
#include <quarn/pagemap.h>
#include <quarn/bug.h>
#include <quarn/spinlock.h>
#include <quarn/vmstat.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/writeback.h>

EXTERN_C_BEGIN

int __set_page_dirty_nobuffers(struct page *page)
{
	if (__atomic_fetch_or(&page->flags, 1ul << PG_dirty, __ATOMIC_SEQ_CST) & (1ul << PG_dirty))
		return 0;
	struct address_space *mapping = page->mapping;
	if (!mapping)
		return 1;
	{
		irqsave_guard guard(mapping->tree_lock);
		if (struct address_space *now = page->mapping) {
			BUG_ON(now != mapping);
			WARN_ON_ONCE(!PagePrivate(page) && !PageUptodate(page));
			if (mapping_cap_account_dirty(mapping)) {
				__inc_zone_page_state(page, NR_FILE_DIRTY);
				percpu_counter_inc(&mapping->bdi->counters[BDI_RECLAIMABLE]);
			}
			unsigned long index = PageSwapCache(page) ? page_private(page) : page->index;
			radix_tree_tag_set(&mapping->pages, index, PAGECACHE_TAG_DIRTY);
		}
	}
	if (mapping->host)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	return 1;
}

int set_page_dirty_no_writeback(struct page *page)
{
	if (!PageDirty(page))
		SetPageDirty(page);
	return 0;
}

int set_page_dirty(struct page *page)
{
	struct address_space *mapping = page->mapping;
	if (mapping && !((unsigned long)mapping & 1)) {
		int (*dirty)(struct page *) = mapping->ops ? mapping->ops->set_page_dirty : nullptr;
		return (dirty ? dirty : __set_page_dirty_buffers)(page);
	}
	return !(__atomic_fetch_or(&page->flags, 1ul << PG_dirty, __ATOMIC_SEQ_CST) & (1ul << PG_dirty));
}

EXTERN_C_END
