#pragma once
// Scatter lists: a buffer made of pieces of pages. Lists longer than one
// array are chained: the last entry of a full array is a link to the next
// array, not a piece. The low bits of page_link tell which: bit 0 marks a
// link, bit 1 the last entry of the list.
#include <quarn/compiler.h>
#include <quarn/gfp.h>
#include <quarn/mm_types.h>

struct scatterlist {
	unsigned long page_link;
	unsigned int offset;
	unsigned int length;
	u64 dma_address; // the DMA mapping layer fills these two
	unsigned int dma_length;
};
static_assert(sizeof(struct scatterlist) == 32, "a page holds 128 entries");

#define SG_CHAIN_BIT 0x01ul
#define SG_END_BIT 0x02ul
// Entries of one page-sized array.
#define SG_MAX_SINGLE_ALLOC (PAGE_SIZE / sizeof(struct scatterlist))

struct sg_table {
	struct scatterlist *sgl; // the first array
	unsigned int nents;      // entries mapped
	unsigned int orig_nents; // pieces in the list, links not counted
};

typedef struct scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp);
typedef void(sg_free_fn)(struct scatterlist *sg, unsigned int nents);

#define SG_MITER_ATOMIC 0x1u // the caller runs with interrupts disabled

// Hands out a list one page-sized piece at a time, with its kernel address.
struct sg_mapping_iter {
	struct page *page;
	void *addr;      // null when nothing is mapped
	size_t length;   // of the current piece
	size_t consumed; // set to length by each step; the user may lower it
	// the iterator's own:
	struct scatterlist *__sg;
	unsigned int __nents;  // entries left
	unsigned int __offset; // reached within the current entry
	unsigned int __flags;
};

static inline bool sg_is_chain(const struct scatterlist *sg) { return sg->page_link & SG_CHAIN_BIT; }
static inline bool sg_is_last(const struct scatterlist *sg) { return sg->page_link & SG_END_BIT; }
static inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
	return (struct scatterlist *)(sg->page_link & ~(SG_CHAIN_BIT | SG_END_BIT));
}
static inline struct page *sg_page(const struct scatterlist *sg)
{
	return (struct page *)(sg->page_link & ~(SG_CHAIN_BIT | SG_END_BIT));
}

static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
	sg->page_link = (sg->page_link & (SG_CHAIN_BIT | SG_END_BIT)) | (unsigned long)page;
}

static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len,
			       unsigned int offset)
{
	sg_assign_page(sg, page);
	sg->offset = offset;
	sg->length = len;
}

static inline void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_set_page(sg, virt_to_page(buf), buflen, (unsigned int)offset_in_page(buf));
}

static inline void *sg_virt(const struct scatterlist *sg)
{
	return (char *)page_address(sg_page(sg)) + sg->offset;
}

static inline void sg_mark_end(struct scatterlist *sg)
{
	sg->page_link = (sg->page_link | SG_END_BIT) & ~SG_CHAIN_BIT;
}

// Makes entry prv_nents - 1 of prv a link to sgl.
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents, struct scatterlist *sgl)
{
	struct scatterlist *link = &prv[prv_nents - 1];
	link->offset = 0;
	link->length = 0;
	link->page_link = ((unsigned long)sgl | SG_CHAIN_BIT) & ~SG_END_BIT;
}

EXTERN_C_BEGIN
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);
// Inline: every mapping and fill loop steps through it once per entry.
static inline struct scatterlist *sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (sg_is_chain(sg))
		sg = sg_chain_ptr(sg);
	return sg;
}
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);
[[nodiscard]] int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
				   gfp_t gfp, sg_alloc_fn *alloc_fn);
[[nodiscard]] int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp);
void __sg_free_table(struct sg_table *table, unsigned int max_ents, sg_free_fn *free_fn);
void sg_free_table(struct sg_table *table);

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags);
bool sg_miter_next(struct sg_mapping_iter *miter);
void sg_miter_stop(struct sg_mapping_iter *miter);

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
EXTERN_C_END

#define for_each_sg(sglist, sg, nr, __i) \
	for ((__i) = 0, (sg) = (sglist); (__i) < (nr); (__i)++, (sg) = sg_next(sg))
