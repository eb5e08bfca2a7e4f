// zisofs: files stored as zlib streams, one per block of 2^s bytes, behind
// a table of their offsets. A read inflates the whole block and fills every
// page of it that is not cached yet.
#include "isofs.h"
#include <quarn/buffer_head.h>
#include <quarn/errno.h>
#include <quarn/inflate.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>

namespace {

// One work area for the whole system, and a page for data of pages that
// could not be had.
void *zisofs_workspace;
u8 *zisofs_sink_page;
// Held while a block is inflated, as two streams sharing the work area would corrupt each other.
DEFINE_MUTEX(zisofs_mutex);

// With 4 KiB pages this is 32, enough for a block of 128 KiB.
constexpr unsigned max_pages_per_block = 1u << (17 - PAGE_SHIFT);

// zlib's worst case for n input bytes.
unsigned long deflate_bound(unsigned long n) { return n + (n + 7) / 8 + (n + 63) / 64 + 11; }

// The block table's two entries for block index blk: 0 or -EIO.
int read_table(struct inode *inode, unsigned long blk, u32 *start, u32 *end)
{
	// Entry blk is the block's start and the next entry its end. The header size counts 4-byte
	// units: with a header of 4 and blk 3, the pair sits at bytes 28 to 35.
	unsigned bits = inode->i_sb->s_blocksize_bits;
	unsigned long bufmask = inode->i_sb->s_blocksize - 1;
	unsigned long blockptr = (ISOFS_I(inode)->compress_params[ZF_HEADER_SIZE] + blk) << 2;
	unsigned long blockendptr = blockptr + 8;
	unsigned long first = blockptr >> bits, last = (blockendptr - 1) >> bits;
	unsigned long n = last - first + 1;
	struct buffer_head *bh[2] = {};
	int got = isofs_get_blocks(inode, (long)first, bh, n);
	int err = 0;
	if (got < (int)n) {
		printk(KERN_DEBUG "zisofs: Null buffer on reading block table, inode = %lu, block = %lu\n", inode->i_ino,
		       first);
		err = -EIO;
		goto out;
	}
	ll_rw_block(READ, (int)n, bh);
	for (unsigned long i = 0; i < n; i++) {
		wait_on_buffer(bh[i]);
		if (!buffer_uptodate(bh[i])) {
			printk(KERN_DEBUG "zisofs: Failed to read block table, inode = %lu, block = %lu\n",
			       inode->i_ino, first + i);
			err = -EIO;
			goto out;
		}
	}
	{
		u8 raw[8];
		unsigned long off = blockptr & bufmask;
		// The pair may straddle two device blocks. With 2048-byte blocks and blockptr 2044, four
		// bytes come from block 0 and four from block 1.
		unsigned long in_first = off + 8 <= bufmask + 1 ? 8 : bufmask + 1 - off;
		memcpy(raw, bh[0]->data + off, in_first);
		if (in_first < 8)
			memcpy(raw + in_first, bh[1]->data, 8 - in_first);
		*start = isonum_731(raw);
		*end = isonum_731(raw + 4);
	}
out:
	for (auto *b : bh)
		brelse(b);
	return err;
}

// The pages of the block: the requested one, and the others that can be
// had without waiting (none where they cannot: their data goes to the sink).
unsigned collect_pages(struct address_space *mapping, struct page *page, unsigned long first_page,
		       unsigned long end_page, struct page **pages)
{
	// Slot n stands for page first_page + n, so a page that is not to be filled leaves a null slot
	// instead of shifting the rest.
	unsigned n = 0;
	for (unsigned long index = first_page; index < end_page && n < max_pages_per_block; index++, n++) {
		if (index == page->index)
			pages[n] = page;
		else {
			// The requested page is already locked, so waiting for another page's lock could
			// deadlock with a reader that holds that one and wants ours.
			pages[n] = grab_cache_page_nowait(mapping, index);
			// A page that is already valid may be in use by readers, so it is let go and its data
			// goes to the sink.
			if (pages[n] && PageUptodate(pages[n])) {
				unlock_page(pages[n]);
				page_cache_release(pages[n]);
				pages[n] = nullptr;
			}
		}
	}
	return n;
}

// Carries the position in the input between calls of feed. A slot in pages is cleared once its
// page is finished, which tells the caller what is left to release.
struct inflate_job {
	struct inode *inode;
	struct buffer_head **bhs;
	int haveblocks, curbh;
	unsigned long first_offset; // of the compressed bytes in the first block
	unsigned long csize_left;
	struct page **pages;
	unsigned npages;
	unsigned long requested;
};

// Feeds the next device block: false when none is left or it failed.
bool feed(struct inflate_job *j, struct inflate_stream *s, unsigned long fpage, unsigned long xpage)
{
	if (j->curbh >= j->haveblocks) {
		printk(KERN_WARNING "zisofs: ZF read beyond end of input\n");
		return false;
	}
	struct buffer_head *bh = j->bhs[j->curbh];
	wait_on_buffer(bh);
	if (!buffer_uptodate(bh)) {
		printk(KERN_DEBUG "zisofs: Hit null buffer, fpage = %d, xpage = %d, csize = %ld\n", (int)fpage,
		       (int)xpage, (long)j->csize_left);
		return false;
	}
	// Only the first block starts part way in, and csize_left trims the last. For bytes 5000 to
	// 9000 in 2048-byte blocks, the offset is 904 and the feeds are 1144, 2048 and 808 bytes.
	unsigned long off = j->curbh ? 0 : j->first_offset;
	unsigned long avail = bh->size - off;
	if (avail > j->csize_left)
		avail = j->csize_left;
	s->next_in = (const u8 *)bh->data + off;
	s->avail_in = (unsigned)avail;
	j->csize_left -= avail;
	j->curbh++;
	return true;
}

// Inflates the block into its pages in order: 0, or the error that
// stopped it. *done counts the pages completed.
int inflate_pages(struct inflate_job *j, unsigned long first_page, unsigned *done)
{
	struct inflate_stream s = {};
	s.workspace = zisofs_workspace;
	int zerr = inflate_init(&s, 15);
	if (zerr != INFLATE_OK) {
		printk(KERN_DEBUG "zisofs: zisofs_inflateInit returned %d\n", zerr);
		return zerr == INFLATE_MEM_ERROR ? -ENOMEM : -EIO;
	}
	bool ended = false;
	int err = 0;
	for (unsigned p = 0; p < j->npages && !ended; p++) {
		// The stream has to be inflated in order, so data for a null slot must still be written
		// somewhere to reach the pages after it.
		u8 *out = j->pages[p] ? (u8 *)page_address(j->pages[p]) : zisofs_sink_page;
		s.next_out = out;
		s.avail_out = PAGE_SIZE;
		while (s.avail_out) {
			if (!s.avail_in && !feed(j, &s, first_page, p)) {
				err = -EIO;
				break;
			}
			unsigned ai = s.avail_in, ao = s.avail_out;
			zerr = inflate_run(&s, INFLATE_SYNC_FLUSH);
			// With no input left this just means that more is needed, and the next pass feeds
			// another block.
			if (zerr == INFLATE_BUF_ERROR && !s.avail_in)
				continue;
			if (zerr == INFLATE_STREAM_END) {
				// A stream may end inside a page; the rest of it is zeroed so that no old memory
				// shows up as file data.
				memset(s.next_out, 0, s.avail_out);
				s.avail_out = 0;
				ended = true;
				break;
			}
			if (zerr != INFLATE_OK) {
				printk(KERN_DEBUG "zisofs: zisofs_inflate returned %d, inode = %lu, index = %lu, fpage = %d, "
						  "xpage = %d, avail_in = %d, avail_out = %d, ai = %d, ao = %d\n",
				       zerr, j->inode->i_ino, j->requested, (int)first_page, (int)p, s.avail_in, s.avail_out,
				       ai, ao);
				err = zerr == INFLATE_MEM_ERROR ? -ENOMEM : -EIO;
				break;
			}
		}
		if (err)
			break;
		if (j->pages[p]) {
			// The page is marked valid before it is unlocked, so whoever waits for the lock finds
			// it ready. The requested page's reference belongs to the caller and is not dropped
			// here.
			SetPageUptodate(j->pages[p]);
			unlock_page(j->pages[p]);
			if (j->pages[p]->index != j->requested)
				page_cache_release(j->pages[p]);
			j->pages[p] = nullptr;
		}
		++*done;
	}
	(void)inflate_end(&s);
	return err;
}

// Finishes the pages as inflate_pages does, clearing each slot so that zisofs_readpage does not
// unlock it twice.
void zero_pages(struct page **pages, unsigned n, unsigned long requested)
{
	for (unsigned p = 0; p < n; p++) {
		if (!pages[p])
			continue;
		memset(page_address(pages[p]), 0, PAGE_SIZE);
		SetPageUptodate(pages[p]);
		unlock_page(pages[p]);
		if (pages[p]->index != requested)
			page_cache_release(pages[p]);
		pages[p] = nullptr;
	}
}

// The compressed bytes [start, end): their blocks read and inflated.
int fill_from_stream(struct inode *inode, u32 start, u32 end, struct page **pages, unsigned npages,
		     unsigned long first_page, unsigned long requested)
{
	unsigned bits = inode->i_sb->s_blocksize_bits;
	unsigned long csize = end - start;
	// end is exclusive, hence end - 1. The caller must rule out an empty range, which would give a
	// wrong block count.
	unsigned long first = start >> bits, last = (end - 1) >> bits;
	unsigned long nblocks = last - first + 1;
	struct buffer_head **bhs = (struct buffer_head **)kcalloc(nblocks, sizeof(*bhs), GFP_KERNEL);
	if (!bhs)
		return -ENOMEM;
	int have = isofs_get_blocks(inode, (long)first, bhs, nblocks);
	int err = -EIO;
	// Reads for all the blocks are started together; feed then waits for each one as the stream
	// reaches it.
	if (have > 0)
		ll_rw_block(READ, have, bhs);
	if (have <= 0 || (wait_on_buffer(bhs[0]), !buffer_uptodate(bhs[0]))) {
		printk(KERN_DEBUG "zisofs: Hit null buffer, fpage = %d, xpage = %d, csize = %ld\n", (int)first_page, 0,
		       (long)csize);
	} else {
		struct inflate_job j = {inode, bhs, have, 0, start & (inode->i_sb->s_blocksize - 1), csize,
					pages, npages, requested};
		unsigned done = 0;
		mutex_lock(&zisofs_mutex);
		err = inflate_pages(&j, first_page, &done);
		mutex_unlock(&zisofs_mutex);
	}
	for (int i = 0; i < have; i++)
		brelse(bhs[i]);
	kfree(bhs);
	return err;
}

int zisofs_readpage(struct file *file, struct page *page)
{
	struct inode *inode = page->mapping->host;
	struct isofs_inode_info *ei = ISOFS_I(inode);
	unsigned zisofs_block_shift = ei->compress_params[ZF_BLOCK_LOG2];
	unsigned pcount_shift = zisofs_block_shift - PAGE_SHIFT;
	unsigned long maxpage = (unsigned long)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long index = page->index;
	if (index >= maxpage) {
		SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}
	// With 32 KiB blocks and 4 KiB pages, index 13 belongs to pages 8 to 15 and table entry 1; a
	// file of 14 pages cuts end_page to 14.
	unsigned long first_page = index & ~((1ul << pcount_shift) - 1);
	unsigned long end_page = first_page + (1ul << pcount_shift);
	if (end_page > maxpage)
		end_page = maxpage;
	struct page *pages[max_pages_per_block] = {};
	unsigned npages = collect_pages(page->mapping, page, first_page, end_page, pages);
	u32 start = 0, end = 0;
	int err = read_table(inode, index >> pcount_shift, &start, &end);
	// Offsets come from the disc, so they are checked before they size an allocation. A 32 KiB
	// block may take at most 37387 compressed bytes.
	if (!err && (start > end || end - start > deflate_bound(1ul << zisofs_block_shift)))
		err = -EIO;
	if (!err) {
		// Equal offsets mean that nothing is stored for the block, and it reads as zeros.
		if (start == end)
			zero_pages(pages, npages, index);
		else
			err = fill_from_stream(inode, start, end, pages, npages, first_page, index);
	}
	// The requested page alone decides the result: an error later in the block does not fail a
	// read whose page was already filled.
	bool requested_done = PageUptodate(page);
	// Slots still set are pages that were not completed. They are unlocked without being marked
	// valid, so a later read can try again.
	for (unsigned p = 0; p < npages; p++) {
		if (!pages[p])
			continue;
		if (pages[p] == page && !requested_done)
			SetPageError(page);
		unlock_page(pages[p]);
		if (pages[p] != page)
			page_cache_release(pages[p]);
	}
	return requested_done ? 0 : (err ? err : -EIO);
}

} // namespace

const struct address_space_operations zisofs_aops = {
	.readpage = zisofs_readpage,
};

extern "C" int zisofs_init(void)
{
	zisofs_workspace = vmalloc(inflate_workspace_size());
	if (!zisofs_workspace)
		return -ENOMEM;
	zisofs_sink_page = (u8 *)__get_free_page(GFP_KERNEL);
	// The work area is given back on this failure and its pointer cleared, so nothing stays half
	// set up.
	if (!zisofs_sink_page) {
		vfree(zisofs_workspace);
		zisofs_workspace = nullptr;
		return -ENOMEM;
	}
	return 0;
}

extern "C" void zisofs_cleanup(void)
{
	free_page((unsigned long)zisofs_sink_page);
	vfree(zisofs_workspace);
	zisofs_sink_page = nullptr;
	zisofs_workspace = nullptr;
}
