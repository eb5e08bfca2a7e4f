// User buffers pinned for copies that a DMA engine writes into: the pages
// under an iovec stay in memory until unpinned, and a copy into them goes
// page by page through the channel.
#include <quarn/dmaengine.h>
#include <quarn/errno.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/uaccess.h>
#include <quarn/uio.h>

// Pages spanned by [base, base + len), or 0 when the range wraps.
static u64 pages_spanned(unsigned long base, size_t len)
{
	unsigned long first = base & ~(PAGE_SIZE - 1);
	if (len > ~0ul - base || base + len > ~0ul - (PAGE_SIZE - 1))
		return 0;
	unsigned long end = (base + len + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
	return (end - first) >> PAGE_SHIFT;
}

EXTERN_C_BEGIN

void iovec_unpin_user_pages(struct dma_pinned_list *pinned_list)
{
	if (!pinned_list)
		return;
	for (int i = 0; i < pinned_list->nr_iovecs; i++) {
		struct dma_page_list *page_list = &pinned_list->page_list[i];
		for (int j = 0; j < page_list->nr_pages; j++) {
			// The engine wrote these pages behind the processor's back.
			lock_page(page_list->pages[j]);
			(void)set_page_dirty(page_list->pages[j]);
			unlock_page(page_list->pages[j]);
			page_cache_release(page_list->pages[j]);
		}
	}
	kfree(pinned_list);
}

struct dma_pinned_list *iovec_pin_user_pages(struct iovec *iov, size_t len, unsigned long nr_iovecs)
{
	// Kernel buffers need no pinning; a thread without a space has no user pages.
	if (current_thread_info()->addr_limit == KERNEL_ADDR_LIMIT || !current->mm)
		return nullptr;

	// The entries that hold len bytes, never more than there are.
	unsigned long nr_iov = 0;
	u64 iov_len = 0, nr_pages = 0;
	while (iov_len < len && nr_iov < nr_iovecs) {
		u64 pages = pages_spanned(reinterpret_cast<unsigned long>(iov[nr_iov].iov_base), iov[nr_iov].iov_len);
		if (iov[nr_iov].iov_len && (!pages || pages > 0x7fffffff))
			return nullptr;
		nr_pages += pages;
		iov_len += iov[nr_iov].iov_len;
		if (iov_len < iov[nr_iov].iov_len || nr_pages > (1ul << 40))
			return nullptr;
		nr_iov++;
	}
	size_t size = sizeof(struct dma_pinned_list) + nr_iov * sizeof(struct dma_page_list) +
		      nr_pages * sizeof(struct page *);
	auto *local_list = static_cast<struct dma_pinned_list *>(kmalloc(size, GFP_KERNEL));
	if (!local_list)
		return nullptr;
	auto **pages = reinterpret_cast<struct page **>(&local_list->page_list[nr_iov]);
	local_list->nr_iovecs = 0;
	for (unsigned long i = 0; i < nr_iov; i++) {
		struct dma_page_list *page_list = &local_list->page_list[i];
		unsigned long base = reinterpret_cast<unsigned long>(iov[i].iov_base);
		int want = static_cast<int>(pages_spanned(base, iov[i].iov_len));
		page_list->base_address = static_cast<char *>(iov[i].iov_base);
		page_list->nr_pages = 0;
		page_list->pages = pages;
		local_list->nr_iovecs++;
		if (!access_ok(iov[i].iov_base, iov[i].iov_len))
			goto unpin;
		if (want) {
			down_read(&current->mm->mmap_sem);
			int ret = get_user_pages(current, current->mm, base, want, 1, 0, page_list->pages, nullptr);
			up_read(&current->mm->mmap_sem);
			// A short pin keeps what it took: the unpin below gives it back.
			if (ret > 0)
				page_list->nr_pages = ret;
			if (ret != want)
				goto unpin;
		}
		pages += want;
	}
	return local_list;
unpin:
	iovec_unpin_user_pages(local_list);
	return nullptr;
}

dma_cookie_t dma_memcpy_to_pinned_pages(struct dma_chan *chan, struct iovec *iov, struct dma_pinned_list *pinned_list,
					struct page *page, unsigned int offset, unsigned char *kdata, size_t len)
{
	dma_cookie_t dma_cookie = 0;
	int iovec_idx = 0;
	while (len > 0) {
		// The walk never leaves the pinned entries, whatever len says.
		if (iovec_idx >= pinned_list->nr_iovecs)
			return -EFAULT;
		if (!iov[iovec_idx].iov_len) {
			iovec_idx++;
			continue;
		}
		struct dma_page_list *page_list = &pinned_list->page_list[iovec_idx];
		unsigned long base = reinterpret_cast<unsigned long>(iov[iovec_idx].iov_base);
		unsigned int iov_byte_offset = base & (PAGE_SIZE - 1);
		long page_idx = static_cast<long>(base >> PAGE_SHIFT) -
				static_cast<long>(reinterpret_cast<unsigned long>(page_list->base_address) >> PAGE_SHIFT);
		while (iov[iovec_idx].iov_len) {
			if (page_idx < 0 || page_idx >= page_list->nr_pages)
				return -EFAULT;
			size_t copy = iov[iovec_idx].iov_len;
			if (copy > len)
				copy = len;
			if (copy > PAGE_SIZE - iov_byte_offset)
				copy = PAGE_SIZE - iov_byte_offset;
			dma_cookie = kdata ? dma_async_memcpy_buf_to_pg(chan, page_list->pages[page_idx], iov_byte_offset,
									kdata, copy)
					   : dma_async_memcpy_pg_to_pg(chan, page_list->pages[page_idx], iov_byte_offset,
									page, offset, copy);
			if (dma_cookie < 0)
				return dma_cookie;
			len -= copy;
			iov[iovec_idx].iov_len -= copy;
			iov[iovec_idx].iov_base = static_cast<char *>(iov[iovec_idx].iov_base) + copy;
			if (!len)
				return dma_cookie;
			if (kdata)
				kdata += copy;
			else
				offset += copy;
			iov_byte_offset = 0;
			page_idx++;
		}
		iovec_idx++;
	}
	return dma_cookie;
}

EXTERN_C_END
