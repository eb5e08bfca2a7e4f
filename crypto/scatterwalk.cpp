// Copying to and from scatter lists a page at a time.
#include <quarn/bug.h>
#include <quarn/crypto_algapi.h>
#include <quarn/mm_types.h>
#include <quarn/scatterlist.h>
#include <quarn/string.h>

// Moves data between a flat buffer and a scatter list, and steps through the list for other
// walkers. A walk is an entry and an offset counted from the start of that entry's first page, so
// the offset can pass PAGE_SIZE. Copying takes the largest run within one page and one entry, then
// moves to the next page or entry.
extern "C" struct scatterlist *scatterwalk_sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	++sg;
	return sg_is_chain(sg) ? sg_chain_ptr(sg) : sg;
}

extern "C" void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg)
{
	walk->sg = sg;
	walk->offset = sg->offset;
}

static struct page *scatterwalk_page(struct scatter_walk *walk)
{
	return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
}

extern "C" void *scatterwalk_map(struct scatter_walk *walk)
{
	return (char *)page_address(scatterwalk_page(walk)) + (walk->offset & (PAGE_SIZE - 1));
}

// Up to the end of the page or of the entry, whichever is first.
static unsigned int scatterwalk_pagelen(struct scatter_walk *walk)
{
	unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
	// With 4096-byte pages, an entry at offset 4000 of length 200 gives 96 bytes first and 104
	// from the next page.
	unsigned int len_this_page = (unsigned int)PAGE_SIZE - (walk->offset & (PAGE_SIZE - 1));
	return len_this_page > len ? len : len_this_page;
}

static void scatterwalk_pagedone(struct scatter_walk *walk, int, int more)
{
	// Pages written through the direct map need no flush on this processor.
	if (!more)
		return;
	// Rounding up leaves an offset already on a page boundary alone and carries one that stopped
	// mid-page past the end of its entry, so the test below picks the next entry.
	walk->offset = (walk->offset + (unsigned int)PAGE_SIZE - 1) & ~(unsigned int)(PAGE_SIZE - 1);
	if (walk->offset >= walk->sg->offset + walk->sg->length) {
		struct scatterlist *next = scatterwalk_sg_next(walk->sg);
		BUG_ON(!next || !next->length);
		scatterwalk_start(walk, next);
	}
}

extern "C" void scatterwalk_done(struct scatter_walk *walk, int out, int more)
{
	if (!(walk->offset & (PAGE_SIZE - 1)) || walk->offset >= walk->sg->offset + walk->sg->length || !more)
		scatterwalk_pagedone(walk, out, more);
}

extern "C" void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out)
{
	auto *p = (u8 *)buf;
	for (;;) {
		unsigned int len_this_page = scatterwalk_pagelen(walk);
		if (len_this_page > nbytes)
			len_this_page = (unsigned int)nbytes;
		u8 *vaddr = (u8 *)scatterwalk_map(walk);
		if (out)
			memcpy(vaddr, p, len_this_page);
		else
			memcpy(p, vaddr, len_this_page);
		walk->offset += len_this_page;
		// The last run leaves the offset just behind the copied bytes; scatterwalk_done moves on
		// from there if more is to follow.
		if (nbytes == len_this_page)
			break;
		p += len_this_page;
		nbytes -= len_this_page;
		scatterwalk_pagedone(walk, out, 1);
	}
}

extern "C" void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes,
					 int out)
{
	if (!nbytes)
		return;
	unsigned int offset = 0;
	struct scatter_walk walk;
	for (;;) {
		scatterwalk_start(&walk, sg);
		// A start equal to an entry's end belongs to the next one. For entries of 100 and 50
		// bytes, start 120 stops at the second with offset 100, and the walk begins 20 bytes into
		// it.
		if (start < offset + sg->length)
			break;
		offset += sg->length;
		sg = scatterwalk_sg_next(sg);
		BUG_ON(!sg);
	}
	walk.offset += start - offset;
	scatterwalk_copychunks(buf, &walk, nbytes, out);
	scatterwalk_done(&walk, out, 0);
}
