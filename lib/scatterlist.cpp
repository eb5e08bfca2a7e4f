// Scatter lists: chained arrays, their allocation, walking, the mapping
// iterator and copies to and from flat buffers.
#include <quarn/scatterlist.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/hardirq.h>
#include <quarn/sched.h>
#include <asm/irqflags.h>

void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	if (nents)
		sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}

struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
	struct scatterlist *sg, *ret = nullptr;
	unsigned int i;
	for_each_sg(sgl, sg, nents, i)
		ret = sg;
	return ret;
}

// A full array is one page; shorter ones come from the general allocator.
static struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		return (struct scatterlist *)__get_free_page(gfp);
	return (struct scatterlist *)kmalloc(nents * sizeof(struct scatterlist), gfp);
}

static void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		free_page((unsigned long)sg);
	else
		kfree(sg);
}

void __sg_free_table(struct sg_table *table, unsigned int max_ents, sg_free_fn *free_fn)
{
	struct scatterlist *sgl = table->sgl;
	if (!sgl)
		return;
	while (table->orig_nents) {
		unsigned int alloc_size = table->orig_nents;
		unsigned int sg_size = alloc_size;
		struct scatterlist *next = nullptr;
		// More left than one array holds: this one is full and links on.
		if (alloc_size > max_ents) {
			next = sg_chain_ptr(&sgl[max_ents - 1]);
			alloc_size = max_ents;
			sg_size = alloc_size - 1;
		}
		table->orig_nents -= sg_size;
		free_fn(sgl, alloc_size);
		sgl = next;
	}
	table->sgl = nullptr;
}

void sg_free_table(struct sg_table *table)
{
	__sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree);
}

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents, gfp_t gfp,
		     sg_alloc_fn *alloc_fn)
{
	struct scatterlist *prv = nullptr;
	unsigned int left = nents;

	memset(table, 0, sizeof(*table));
	while (left) {
		unsigned int alloc_size = left, sg_size = left;
		if (alloc_size > max_ents) {
			alloc_size = max_ents;
			sg_size = alloc_size - 1;
		}
		left -= sg_size;

		struct scatterlist *sg = alloc_fn(alloc_size, gfp);
		if (!sg) {
			// The previous array was allocated full but its last
			// entry never became a link: count it, so that freeing
			// sees that array at its real size.
			if (prv)
				table->nents = ++table->orig_nents;
			return -ENOMEM;
		}
		sg_init_table(sg, alloc_size);
		table->nents = table->orig_nents += sg_size;

		if (prv)
			sg_chain(prv, max_ents, sg);
		else
			table->sgl = sg;
		if (!left)
			sg_mark_end(&sg[sg_size - 1]);

		// Pool-backed allocators may not sleep past the first array.
		gfp &= ~__GFP_WAIT;
		gfp |= __GFP_HIGH;
		prv = sg;
	}
	return 0;
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp)
{
	int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, gfp, sg_kmalloc);
	if (ret)
		__sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree);
	return ret;
}

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags)
{
	memset(miter, 0, sizeof(*miter));
	miter->__sg = sgl;
	miter->__nents = nents;
	miter->__offset = 0;
	miter->__flags = flags;
}

// Every page is in the direct mapping, so mapping a piece is finding its
// address, and the page n pages on is found through that address.
static struct page *sg_nth_page(struct page *page, unsigned long n)
{
	return virt_to_page((char *)page_address(page) + n * PAGE_SIZE);
}

bool sg_miter_next(struct sg_mapping_iter *miter)
{
	if (!miter->__nents)
		return false;
	sg_miter_stop(miter);

	// The current entry is used up: move on, or end when it was the last
	// one (rather than hand out an empty piece past its end).
	if (miter->__offset == miter->__sg->length) {
		struct scatterlist *next = --miter->__nents ? sg_next(miter->__sg) : nullptr;
		if (!next) {
			miter->__nents = 0;
			return false;
		}
		miter->__sg = next;
		miter->__offset = 0;
	}

	unsigned long off = (unsigned long)miter->__sg->offset + miter->__offset;
	unsigned long len = miter->__sg->length - miter->__offset;
	miter->page = sg_nth_page(sg_page(miter->__sg), off >> PAGE_SHIFT);
	off &= ~PAGE_MASK;
	miter->length = len < PAGE_SIZE - off ? len : PAGE_SIZE - off;
	miter->consumed = miter->length;
	// Every page is in the direct map, so mapping is only the context
	// rule: an atomic piece holds page faults off (a fault goes to the
	// copier's fix-up, never to a sleep) until its stop.
	if (miter->__flags & SG_MITER_ATOMIC) {
		preempt_count() += 1;
		barrier();
	} else {
		might_sleep();
	}
	miter->addr = (char *)page_address(miter->page) + off;
	return true;
}

void sg_miter_stop(struct sg_mapping_iter *miter)
{
	// Going on past the piece would leave the entry behind: keep to it.
	if (WARN_ON(miter->consumed > miter->length))
		miter->consumed = miter->length;
	if (!miter->addr)
		return;
	miter->__offset += (unsigned int)miter->consumed;
	if (miter->__flags & SG_MITER_ATOMIC) {
		WARN_ON(!irqs_disabled());
		barrier();
		preempt_count() -= 1;
	}
	miter->page = nullptr;
	miter->addr = nullptr;
	miter->length = 0;
	miter->consumed = 0;
}

static size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
			     bool to_buffer)
{
	struct sg_mapping_iter miter;
	size_t offset = 0;
	unsigned long flags;

	sg_miter_start(&miter, sgl, nents, SG_MITER_ATOMIC);
	local_irq_save(flags);
	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = miter.length < buflen - offset ? miter.length : buflen - offset;
		if (to_buffer)
			memcpy((char *)buf + offset, miter.addr, len);
		else
			memcpy(miter.addr, (char *)buf + offset, len);
		offset += len;
	}
	sg_miter_stop(&miter);
	local_irq_restore(flags);
	return offset;
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, false);
}

size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, true);
}
