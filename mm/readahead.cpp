// Readahead: each open file's window grows while its reads stay
// sequential; a mark on a page inside the window starts the next one
// before the reader gets there.
#include <quarn/pagemap.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/list.h>
#include <quarn/pagevec.h>
#include <quarn/prefetch.h>
#include <quarn/radix-tree.h>
#include <quarn/rcupdate.h>
#include <quarn/vmstat.h>

namespace {

// Pages by the cache's readahead mark, which is reclaim's flag.
void set_readahead_mark(struct page *page) { SetPageReclaim(page); }
void clear_readahead_mark(struct page *page) { ClearPageReclaim(page); }

// Quadruples a window below a sixteenth of max and doubles it otherwise, capped at max. With max
// 128, a window of 4 grows to 16, then 32, 64 and 128, where it stays.
unsigned long next_size(const struct file_ra_state *ra, unsigned long max)
{
	unsigned long cur = ra->size;
	unsigned long n = cur < max / 16 ? cur * 4 : cur * 2;
	return n < max ? n : max;
}

// A first window: four times a small request, twice a medium one.
unsigned long initial_size(unsigned long req, unsigned long max)
{
	// The request is first rounded up to a power of two: with max 32, a request of 3 becomes 4,
	// which is over 32/32 but within 32/4, so the window is 8.
	unsigned long n = 1;
	while (n < req)
		n <<= 1;
	if (n <= max / 32)
		return n * 4;
	if (n <= max / 4)
		return n * 2;
	return max;
}

int submit_window(struct address_space *mapping, struct file_ra_state *ra, struct file *file)
{
	return readahead_read_pages(mapping, file, ra->start, ra->size, ra->async_size);
}

int readahead_ondemand(struct address_space *mapping, struct file_ra_state *ra, struct file *file, bool marked,
		       unsigned long index, unsigned long req)
{
	unsigned long max = ra->ra_pages;

	// The reader has reached either the marked page or the first page past the window, so the next
	// window follows directly. A window at 0 of size 8 with async_size 4 matches at 4 and at 8;
	// the new one starts at 8. Index 0 is excluded because a zeroed state would match it.
	if (index && (index == ra->start + ra->size - ra->async_size || index == ra->start + ra->size)) {
		ra->start += ra->size;
		ra->size = (unsigned int)next_size(ra, max);
		ra->async_size = ra->size;
		return submit_window(mapping, ra, file);
	}

	unsigned long prev = (unsigned long)(ra->prev_pos >> PAGE_SHIFT);
	// The unsigned difference accepts the same page or the next one; a backward step wraps to a
	// huge value. The initial prev_pos of -1 makes a first read at index 0 count as sequential,
	// since 0 minus the largest value is 1.
	bool sequential = index - prev <= 1 || req > max;
	// A random read fetches just what was asked, sets no mark and leaves the window state alone.
	if (!marked && !sequential)
		return readahead_read_pages(mapping, file, index, req, 0);

	if (marked) {
		// The mark of another window (interleaved readers): the next
		// window starts where the cached run ends.
		rcu_read_lock();
		unsigned long start = radix_tree_next_hole(&mapping->pages, index + 1, max + 1);
		rcu_read_unlock();
		if (!start || start - index > max)
			return 0;
		ra->start = start;
		// The cached run ahead of the mark stands in for the unknown window size: a mark at 100
		// and a hole at 116 give 16, which next_size then grows.
		ra->size = (unsigned int)(start - index);
		ra->size = (unsigned int)next_size(ra, max);
		ra->async_size = ra->size;
		return submit_window(mapping, ra, file);
	}

	ra->start = index;
	ra->size = (unsigned int)initial_size(req, max);
	// The mark goes just past the requested pages, so a request of 4 in a window of 8 marks the
	// fifth. If the request fills the window, its first page is marked.
	ra->async_size = ra->size > req ? (unsigned int)(ra->size - req) : ra->size;
	return submit_window(mapping, ra, file);
}

} // namespace

EXTERN_C_BEGIN

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
	ra->ra_pages = (unsigned int)mapping->bdi->readahead_pages;
	ra->prev_pos = -1;
}

void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *file,
			       unsigned long index, unsigned long req)
{
	if (!ra->ra_pages)
		return;
	(void)readahead_ondemand(mapping, ra, file, false, index, req);
}

void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *file,
				struct page *page, unsigned long index, unsigned long req)
{
	if (!ra->ra_pages || PageWriteback(page))
		return;
	// Cleared before the congestion test, so a mark fires once even when nothing is read. Pages
	// under writeback were turned away above, as there the shared flag may be reclaim's.
	clear_readahead_mark(page);
	if (bdi_read_congested(mapping->bdi))
		return;
	(void)readahead_ondemand(mapping, ra, file, true, index, req);
}

int readahead_read_pages(struct address_space *mapping, struct file *file, unsigned long index, unsigned long n,
			 unsigned long async)
{
	loff_t size = mapping->host->i_size;
	if (size <= 0)
		return 0;
	// The last page holding file data; size - 1 keeps a file that ends on a page boundary from
	// gaining an extra page.
	unsigned long last = (unsigned long)(size - 1) >> PAGE_SHIFT;
	LIST_HEAD(pages);
	int count = 0;
	for (unsigned long i = 0; i < n && index + i <= last; i++) {
		rcu_read_lock();
		void *cached = radix_tree_lookup(&mapping->pages, index + i);
		rcu_read_unlock();
		if (cached)
			continue;
		struct page *page = page_cache_alloc_cold(mapping);
		if (!page)
			break;
		page->index = index + i;
		// Adding at the head leaves the lowest index at the tail, which is why consumers take from
		// pages.prev.
		list_add(&page->lru, &pages);
		// With async 0 this never matches, so no page is marked.
		if (i == n - async)
			set_readahead_mark(page);
		count++;
	}
	if (!count)
		return 0;
	const struct address_space_operations *ops = mapping->ops;
	if (ops->readpages) {
		(void)ops->readpages(file, mapping, &pages, (unsigned int)count);
		put_pages_list(&pages);
	} else {
		while (!list_empty(&pages)) {
			struct page *page = list_entry(pages.prev, struct page, lru);
			list_del(&page->lru);
			// Another task may have cached this index since the lookup; the insertion then fails
			// and the page is just dropped.
			if (!page_cache_insert_lru(page, mapping, page->index, GFP_KERNEL))
				(void)ops->readpage(file, page);
			put_page(page);
		}
	}
	BUG_ON(!list_empty(&pages));
	return count;
}

int readahead_range_uncongested(struct address_space *mapping, struct file *file, unsigned long index,
				unsigned long n)
{
	if (bdi_read_congested(mapping->bdi))
		return -1;
	return readahead_read_pages(mapping, file, index, n, 0);
}

int readahead_force_range(struct address_space *mapping, struct file *file, unsigned long index, unsigned long n)
{
	if (!mapping->ops || (!mapping->ops->readpage && !mapping->ops->readpages))
		return -EINVAL;
	int total = 0;
	while (n) {
		// Chunks limit how many new pages sit on the private list at once.
		unsigned long chunk = n < 512 ? n : 512;
		int got = readahead_read_pages(mapping, file, index, chunk, 0);
		if (got < 0)
			return got;
		total += got;
		index += chunk;
		n -= chunk;
	}
	return total;
}

unsigned long readahead_page_limit(unsigned long n)
{
	// Half of the free and inactive pages caps a request: 1000 free and 3000 inactive allow 2000.
	unsigned long half = (global_page_state(NR_FREE_PAGES) + global_page_state(NR_INACTIVE)) / 2;
	return n < half ? n : half;
}

int read_cache_pages(struct address_space *mapping, struct list_head *pages, page_filler_t filler, void *data)
{
	while (!list_empty(pages)) {
		struct page *page = list_entry(pages->prev, struct page, lru);
		// Each page's flags and count are written on its way into the cache.
		if (page->lru.prev != pages)
			prefetchw(list_entry(page->lru.prev, struct page, lru));
		list_del(&page->lru);
		if (page_cache_insert_lru(page, mapping, page->index, GFP_KERNEL)) {
			put_page(page);
			continue;
		}
		put_page(page);
		if (int err = filler(data, page); err) {
			// The failing page has already left the list; this drops only those not yet tried.
			put_pages_list(pages);
			return err;
		}
	}
	return 0;
}

long file_readahead(struct file *file, loff_t offset, size_t count)
{
	if (!(file->f_mode & FILE_MODE_READ))
		return -EBADF;
	struct address_space *mapping = file->f_mapping;
	if (!mapping || !mapping->ops || !mapping->ops->readpage)
		return -EINVAL;
	unsigned long first = (unsigned long)offset >> PAGE_SHIFT;
	// Inclusive last page: with 4096-byte pages, offset 5000 and count 5000 cover pages 1 to 2.
	unsigned long last = (unsigned long)(offset + (loff_t)count - 1) >> PAGE_SHIFT;
	(void)readahead_force_range(mapping, file, first, readahead_page_limit(last - first + 1));
	// Readahead is advisory, so a short or failed read still reports success.
	return 0;
}

long readahead_syscall(int fd, loff_t offset, size_t count)
{
	struct file *file = fget((unsigned int)fd);
	if (!file)
		return -EBADF;
	long ret = file_readahead(file, offset, count);
	fput(file);
	return ret;
}

EXTERN_C_END
