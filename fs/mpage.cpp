// Multi-page bios: pages whose blocks follow each other on disk go into one
// bio without buffer heads; any page that does not fit that simple shape
// goes to the buffer-based operations.
#include <quarn/backing-dev.h>
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/writeback.h>

namespace {

// Bounds the block arrays on the stack, with 512 bytes as the smallest block: a 4096-byte page has
// at most 8.
constexpr int MAX_BLOCKS_PER_PAGE = PAGE_SIZE / 512;

// One flag on the bio decides for all its pages. Each page's state is set before its unlock, so
// whoever waits for the page lock sees the outcome.
void mpage_read_end_io(struct bio *bio, int err)
{
	bool uptodate = bio_flagged(bio, BIO_UPTODATE);
	for (int i = bio->vec_count - 1; i >= 0; i--) {
		struct page *page = bio->vecs[i].page;
		if (uptodate) {
			SetPageUptodate(page);
		} else {
			ClearPageUptodate(page);
			SetPageError(page);
		}
		unlock_page(page);
	}
	bio_put(bio);
}

void mpage_write_end_io(struct bio *bio, int err)
{
	if (!bio_flagged(bio, BIO_UPTODATE)) {
		// Errors are recorded before writeback ends below, so that a waiter finds them. The
		// mapping is tested because a page may have lost it by now.
		for (int i = bio->vec_count - 1; i >= 0; i--) {
			struct page *page = bio->vecs[i].page;
			SetPageError(page);
			if (page->mapping)
				mapping_set_error(page->mapping, -EIO);
		}
	}
	end_page_writeback_vecs(bio->vecs, bio->vec_count);
	bio_put(bio);
}

struct bio *mpage_bio_alloc(struct block_device *bdev, u64 first_sector, int nr_vecs, gfp_t gfp)
{
	struct bio *bio = bio_alloc(gfp, nr_vecs);
	// A task in reclaim settles for a smaller bio: a request for 16 vecs is retried with 8, 4, 2
	// and 1 before it fails.
	if (!bio && (current->flags & TASK_IN_RECLAIM)) {
		while (!bio && (nr_vecs /= 2))
			bio = bio_alloc(gfp, nr_vecs);
	}
	if (bio) {
		bio->bdev = bdev;
		bio->sector = first_sector;
	}
	return bio;
}

// Hands a block the mapper has already read to the page's own buffers, so that the buffer path
// does not read it again. slot is the block's position within the page.
void mpage_copy_mapping_to_buffer(struct page *page, struct buffer_head *map, int slot)
{
	struct inode *inode = page->mapping->host;
	if (!page_has_buffers(page)) {
		// One uptodate block that fills the page makes the page uptodate, and no buffers are
		// needed.
		if (inode->i_blkbits == PAGE_SHIFT && buffer_uptodate(map)) {
			SetPageUptodate(page);
			return;
		}
		create_empty_buffers(page, 1UL << inode->i_blkbits, 0);
	}
	struct buffer_head *bh = page_buffers(page);
	for (int i = 0; i < slot; i++)
		bh = bh->this_page;
	bh->state = map->state;
	bh->bdev = map->bdev;
	bh->blocknr = map->blocknr;
}

// Carried from page to page of one read: the bio still being filled, and the last mapping, whose
// unused part can serve the next page without another get_block.
struct read_state {
	struct bio *bio;
	u64 last_block_in_bio;
	struct buffer_head map;
	u64 first_logical_block; // where map's result starts
};

void read_state_init(struct read_state *rs)
{
	memset(rs, 0, sizeof(*rs));
	INIT_LIST_HEAD(&rs->map.assoc_list);
}

// Returns null so that callers can overwrite their pointer in the same statement and not add to a
// bio already submitted.
struct bio *read_submit(struct bio *bio)
{
	if (bio)
		mpage_bio_submit(READ, bio);
	return nullptr;
}

// Adds one locked page to the bio in rs, finishes it on the spot if it is all hole, or hands it to
// block_read_full_page. nr_pages counts this page and those still to come; it limits how much
// get_block is asked for and how large a new bio is.
void mpage_read_one_page(struct page *page, unsigned nr_pages, get_block_t *get_block, struct read_state *rs)
{
	struct inode *inode = page->mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
	const unsigned blocksize = 1U << blkbits;
	struct buffer_head *map = &rs->map;
	u64 blocks[MAX_BLOCKS_PER_PAGE];
	unsigned first_hole = blocks_per_page;
	struct block_device *bdev = nullptr;
	bool fully_mapped = true;
	unsigned page_block;
	u64 block_in_file, last_block, last_block_in_file;

	if (page_has_buffers(page))
		goto confused;

	// With 4096-byte pages, 1024-byte blocks, index 2 and nr_pages 3, the range is blocks 8 to 19.
	// An i_size of 10000 ends the file at block 10, so last_block becomes 10 and blocks 10 and 11
	// are treated as holes.
	block_in_file = (u64)page->index << (PAGE_SHIFT - blkbits);
	last_block = block_in_file + (u64)nr_pages * blocks_per_page;
	last_block_in_file = ((u64)inode->i_size + blocksize - 1) >> blkbits;
	if (last_block > last_block_in_file)
		last_block = last_block_in_file;
	page_block = 0;

	// what the last mapping still covers
	if (buffer_mapped(map) && block_in_file > rs->first_logical_block &&
	    block_in_file < rs->first_logical_block + (map->size >> blkbits)) {
		// Say the mapping starts at file block 0, covers 10 blocks and lies at disk block 100. A
		// page starting at file block 8 gets map_offset 8 and last 2, so 108 and 109 come from
		// here and the loop below maps the rest.
		unsigned map_offset = block_in_file - rs->first_logical_block;
		unsigned last = (map->size >> blkbits) - map_offset;
		for (unsigned relative = 0;; relative++) {
			// Tested before the page-full case, so a mapping used up exactly at the page's end is
			// also marked spent and the next page asks afresh.
			if (relative == last) {
				clear_buffer_mapped(map);
				break;
			}
			if (page_block == blocks_per_page)
				break;
			blocks[page_block] = map->blocknr + map_offset + relative;
			page_block++;
			block_in_file++;
		}
		bdev = map->bdev;
	}

	map->page = page;
	for (; page_block < blocks_per_page; page_block++) {
		// With the state cleared, a block past last_block, for which get_block isn't called, looks
		// unmapped and is handled as a hole.
		map->state = 0;
		map->size = 0;
		if (block_in_file < last_block) {
			map->size = (last_block - block_in_file) << blkbits;
			if (get_block(inode, block_in_file, map, 0))
				goto confused;
			rs->first_logical_block = block_in_file;
		}
		if (!buffer_mapped(map)) {
			fully_mapped = false;
			if (first_hole == blocks_per_page)
				first_hole = page_block;
			block_in_file++;
			continue;
		}
		// a mapper that filled the page itself
		if (buffer_uptodate(map)) {
			mpage_copy_mapping_to_buffer(page, map, page_block);
			goto confused;
		}
		// The page enters the bio as one piece from offset 0, so a hole can only be at its end.
		if (first_hole != blocks_per_page)
			goto confused; // data after a hole
		if (page_block && blocks[page_block - 1] != map->blocknr - 1)
			goto confused; // not contiguous
		unsigned nblocks = map->size >> blkbits;
		for (unsigned relative = 0;; relative++) {
			if (relative == nblocks) {
				clear_buffer_mapped(map);
				break;
			} else if (page_block == blocks_per_page) {
				break;
			}
			blocks[page_block] = map->blocknr + relative;
			page_block++;
			block_in_file++;
		}
		// The fill loop already stepped past the last block it stored; this makes up for the outer
		// loop's increment.
		page_block--;
		bdev = map->bdev;
	}

	// With 1024-byte blocks and first_hole 3, bytes 3072 to 4095 are zeroed here and only the
	// first 3072 are read from disk.
	if (first_hole != blocks_per_page) {
		memset(static_cast<char *>(page_address(page)) + (first_hole << blkbits), 0,
		       PAGE_SIZE - (first_hole << blkbits));
		// A page that is all hole needs no I/O, so no completion will unlock it.
		if (first_hole == 0) {
			SetPageUptodate(page);
			unlock_page(page);
			return;
		}
	} else if (fully_mapped) {
		page_flag_set_atomic(page, PG_mappedtodisk);
	}

	// A bio covers one run of disk blocks: after block 107, a page starting at 108 joins it and
	// one starting at 110 does not.
	if (rs->bio && rs->last_block_in_bio != blocks[0] - 1)
		rs->bio = read_submit(rs->bio);
	for (;;) {
		if (!rs->bio) {
			int vecs = bio_get_nr_vecs(bdev);
			// Sectors are 512 bytes, so with 1024-byte blocks disk block 108 is sector 216.
			rs->bio = mpage_bio_alloc(bdev, blocks[0] << (blkbits - 9),
						  (int)nr_pages < vecs ? (int)nr_pages : vecs, GFP_KERNEL);
			if (!rs->bio)
				goto confused;
		}
		unsigned length = first_hole << blkbits;
		// A short return means the bio has no room for the page; it is submitted and the page
		// tried again in a new one.
		if (bio_add_page(rs->bio, page, length, 0) >= (int)length)
			break;
		rs->bio = read_submit(rs->bio);
	}
	// After a partly read page the next one can't continue the disk run, and blocks[] has no entry
	// for the page's last block either.
	if (buffer_boundary(map) || first_hole != blocks_per_page)
		rs->bio = read_submit(rs->bio);
	else
		rs->last_block_in_bio = blocks[blocks_per_page - 1];
	return;

confused:
	// Earlier pages are sent first, so the bio isn't held back while the buffer path works. A page
	// that the mapper completed only needs its unlock.
	rs->bio = read_submit(rs->bio);
	if (!PageUptodate(page))
		(void)block_read_full_page(page, get_block);
	else
		unlock_page(page);
}

// use_writepage selects what happens to a page that doesn't fit: the mapping's own writepage, or
// -EAGAIN to the caller.
struct mpage_write_state {
	struct bio *bio;
	u64 last_block_in_bio;
	get_block_t *get_block;
	bool use_writepage;
};

struct bio *write_submit(struct bio *bio)
{
	if (bio)
		mpage_bio_submit(WRITE, bio);
	return nullptr;
}

// Writes the boundary block's successor out of the device cache when it
// is dirty there: the metadata that follows the data.
void buffer_write_boundary(struct block_device *bdev, u64 bblock, unsigned blocksize)
{
	struct buffer_head *bh = __find_get_block(bdev, bblock + 1, blocksize);
	if (bh) {
		if (buffer_dirty(bh))
			ll_rw_block(WRITE, 1, &bh);
		put_bh(bh);
	}
}

// Gathers the page's disk blocks from its buffers or from get_block, then adds the page to the bio
// kept in mpd. All jumps to confused come before any buffer is marked clean, so the fallback still
// finds the dirty state intact.
int __mpage_writepage(struct page *page, struct writeback_control *wbc, void *data)
{
	auto *mpd = static_cast<struct mpage_write_state *>(data);
	struct bio *bio = mpd->bio;
	struct address_space *mapping = page->mapping;
	struct inode *inode = mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
	u64 blocks[MAX_BLOCKS_PER_PAGE];
	unsigned first_unmapped = blocks_per_page;
	struct block_device *bdev = nullptr;
	bool boundary = false;
	u64 boundary_block = 0;
	struct block_device *boundary_bdev = nullptr;
	unsigned page_block;
	u64 block_in_file, last_block;
	loff_t i_size = inode->i_size;
	unsigned long end_index = i_size >> PAGE_SHIFT;
	int ret = 0;

	if (page_has_buffers(page)) {
		struct buffer_head *head = page_buffers(page), *bh = head;
		page_block = 0;
		do {
			// A device's metadata buffers are locked for their own I/O
			// without the page lock: writepage waits for them.
			if (buffer_locked(bh))
				goto confused;
			if (!buffer_mapped(bh)) {
				if (buffer_dirty(bh))
					goto confused;
				if (first_unmapped == blocks_per_page)
					first_unmapped = page_block;
				// In a do-while this still evaluates the condition, so bh advances; page_block
				// counts only mapped blocks.
				continue;
			}
			if (first_unmapped != blocks_per_page)
				goto confused;
			// The blocks up to first_unmapped are written as one piece, so each of them must be
			// dirty and hold valid data.
			if (!buffer_dirty(bh) || !buffer_uptodate(bh))
				goto confused;
			if (page_block && bh->blocknr != blocks[page_block - 1] + 1)
				goto confused;
			blocks[page_block++] = bh->blocknr;
			boundary = buffer_boundary(bh);
			if (boundary) {
				boundary_block = bh->blocknr;
				boundary_bdev = bh->bdev;
			}
			bdev = bh->bdev;
		} while ((bh = bh->this_page) != head);
		if (first_unmapped)
			goto page_is_mapped;
		goto confused; // nothing mapped: the buffer path allocates
	}

	BUG_ON(!PageUptodate(page));
	block_in_file = (u64)page->index << (PAGE_SHIFT - blkbits);
	// The last block holding file data: an i_size of 10000 with 1024-byte blocks gives 9, so page
	// 2 maps blocks 8 and 9 and stops. The test for zero keeps the subtraction from wrapping.
	last_block = i_size ? ((u64)i_size - 1) >> blkbits : 0;
	{
		struct buffer_head map_bh = {};
		INIT_LIST_HEAD(&map_bh.assoc_list);
		map_bh.page = page;
		for (page_block = 0; page_block < blocks_per_page;) {
			map_bh.state = 0;
			map_bh.size = 1UL << blkbits;
			if (mpd->get_block(inode, block_in_file, &map_bh, 1))
				goto confused;
			// A newly allocated block may still have an old buffer in the device's cache, whose
			// later writeback would overwrite this data.
			if (buffer_new(&map_bh))
				unmap_underlying_metadata(map_bh.bdev, map_bh.blocknr);
			if (buffer_boundary(&map_bh)) {
				boundary_block = map_bh.blocknr;
				boundary_bdev = map_bh.bdev;
			}
			if (page_block && map_bh.blocknr != blocks[page_block - 1] + 1)
				goto confused;
			blocks[page_block++] = map_bh.blocknr;
			boundary = buffer_boundary(&map_bh);
			bdev = map_bh.bdev;
			if (block_in_file == last_block)
				break;
			block_in_file++;
		}
		BUG_ON(page_block == 0);
		first_unmapped = page_block;
	}

page_is_mapped:
	// Page 2 of a 10000-byte file has offset 1808, so bytes 1808 to 4095 are zeroed and nothing
	// stale past the end reaches the disk. Pages wholly past the end go to the fallback.
	if (page->index >= end_index) {
		unsigned offset = i_size & (PAGE_SIZE - 1);
		if (page->index > end_index || !offset)
			goto confused;
		memset(static_cast<char *>(page_address(page)) + offset, 0, PAGE_SIZE - offset);
	}

	if (bio && mpd->last_block_in_bio != blocks[0] - 1)
		bio = write_submit(bio);
	for (;;) {
		if (!bio) {
			// GFP_NOFS keeps the allocation from calling back into the filesystem while it is
			// writing a page.
			bio = mpage_bio_alloc(bdev, blocks[0] << (blkbits - 9), bio_get_nr_vecs(bdev),
					      GFP_NOFS | GFP_ATOMIC_HIGH);
			if (!bio)
				goto confused;
		}
		unsigned length = first_unmapped << blkbits;
		if (bio_add_page(bio, page, length, 0) >= (int)length)
			break;
		bio = write_submit(bio);
	}

	if (page_has_buffers(page)) {
		struct buffer_head *head = page_buffers(page), *bh = head;
		unsigned n = 0;
		do {
			// Buffers from the first unmapped one on are not in the bio and keep their state.
			if (n == first_unmapped)
				break;
			clear_buffer_dirty(bh);
			bh = bh->this_page;
			n++;
		} while (bh != head);
		if (bh_over_limit && PageUptodate(page))
			(void)try_to_free_buffers(page);
	}

	// The page is marked before the unlock and before its bio is submitted, so the completion
	// can't end a writeback that hasn't begun.
	BUG_ON(PageWriteback(page));
	(void)test_set_page_writeback(page);
	unlock_page(page);
	if (boundary || first_unmapped != blocks_per_page) {
		bio = write_submit(bio);
		// The mapping metadata that sits just behind the data is written along with it.
		if (boundary_block)
			buffer_write_boundary(boundary_bdev, boundary_block, 1U << blkbits);
	} else {
		mpd->last_block_in_bio = blocks[blocks_per_page - 1];
	}
	goto out;

confused:
	bio = write_submit(bio);
	if (mpd->use_writepage) {
		ret = mapping->a_ops->writepage(page, wbc);
		mapping_set_error(mapping, ret);
	} else {
		ret = -EAGAIN;
	}
out:
	// The unfinished bio is kept for the next page; after the last page the caller must submit it.
	mpd->bio = bio;
	return ret;
}

} // namespace

EXTERN_C_BEGIN

struct bio *mpage_bio_submit(int rw, struct bio *bio)
{
	bio->end_io = rw == WRITE ? mpage_write_end_io : mpage_read_end_io;
	submit_bio(rw, bio);
	return nullptr;
}

int mpage_readpage(struct page *page, get_block_t *get_block)
{
	struct read_state rs;
	// The zeroed map counts as unmapped, so the first page can't take it for an earlier result.
	read_state_init(&rs);
	mpage_read_one_page(page, 1, get_block, &rs);
	read_submit(rs.bio);
	return 0;
}

int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages,
		    get_block_t *get_block)
{
	struct read_state rs;
	read_state_init(&rs);
	for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
		// Pages are taken from the tail of the list, and nr_pages must match its length: the loop
		// doesn't test for an empty list, and leftovers trip the BUG_ON.
		struct page *page = list_entry(pages->prev, struct page, lru);
		list_del(&page->lru);
		if (!page_cache_insert_lru(page, mapping, page->index, GFP_KERNEL))
			mpage_read_one_page(page, nr_pages - page_idx, get_block, &rs);
		// Drops the list's reference in both cases; a page that could not be inserted is passed
		// over without a read.
		page_cache_release(page);
	}
	BUG_ON(!list_empty(pages));
	read_submit(rs.bio);
	return 0;
}

// With use_writepage false, a page that can't go into a bio comes back as -EAGAIN, still locked
// and with no writeback begun, so the caller has to write it another way.
int mpage_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
	struct mpage_write_state mpd = {nullptr, 0, get_block, false};
	int ret = __mpage_writepage(page, wbc, &mpd);
	write_submit(mpd.bio);
	return ret;
}

int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t *get_block)
{
	if (!get_block)
		return generic_writepages(mapping, wbc);
	struct mpage_write_state mpd = {nullptr, 0, get_block, true};
	int ret = write_cache_pages(mapping, wbc, __mpage_writepage, &mpd);
	// The last bio is still open when the walk ends; without this its pages would stay under
	// writeback.
	write_submit(mpd.bio);
	return ret;
}

EXTERN_C_END
