// Copies of kernel data into an I/O vector's pinned user pages: through a
// DMA channel when there is one, by the processor otherwise.
#include <quarn/dmaengine.h>
#include <quarn/export.h>
#include <quarn/mm.h>
#include <quarn/net.h>

EXTERN_C_BEGIN

dma_cookie_t dma_copy_to_pinned_iovec(struct dma_chan *chan, struct iovec *iov, struct dma_pinned_list *pinned_list,
				      unsigned char *kdata, size_t len)
{
	// Without pinned pages there is nothing a channel could copy into.
	if (!chan || !pinned_list)
		return memcpy_toiovec(iov, kdata, (int)len);
	return dma_memcpy_to_pinned_pages(chan, iov, pinned_list, nullptr, 0, kdata, len);
}
EXPORT_SYMBOL(dma_copy_to_pinned_iovec);

dma_cookie_t dma_copy_page_to_pinned_iovec(struct dma_chan *chan, struct iovec *iov,
					   struct dma_pinned_list *pinned_list, struct page *page, unsigned int offset,
					   size_t len)
{
	if (!chan || !pinned_list)
		return memcpy_toiovec(iov, (unsigned char *)page_address(page) + offset, (int)len);
	return dma_memcpy_to_pinned_pages(chan, iov, pinned_list, page, offset, nullptr, len);
}
EXPORT_SYMBOL(dma_copy_page_to_pinned_iovec);

EXTERN_C_END
