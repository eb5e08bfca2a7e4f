// The generic page-cache operations of block-based file systems, over the
// buffer cache: each takes the file system's get-block mapper.
#include <quarn/bio.h>
#include <quarn/backing-dev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/swap.h>
#include <quarn/writeback.h>

// Moves data between page-cache pages and disk blocks by walking the ring of buffer heads attached
// to a page, one per block, and asking the mapper for block numbers. Reads collect the buffers
// that need I/O and submit them. Writes come in pairs: a begin step maps, zeroes or reads the
// blocks around the range, the caller copies its data, and an end step marks buffers uptodate and
// dirty and raises i_size. Writeback later maps what is still unmapped and submits dirty buffers.
// The page lock guards the ring and its flags through these steps. The nobh functions keep a
// private chain instead, and fall back to the ring when buffers are present or a copy is short.
EXTERN_C_BEGIN
void mark_buffer_async_read(struct buffer_head *bh);
EXTERN_C_END

namespace {

// Sized for the smallest block, 512 bytes: a 4096-byte page then has 8 buffers. It bounds the
// on-stack arrays below.
constexpr int MAX_BUF_PER_PAGE = PAGE_SIZE / 512;
// A write-begin flag: a zero-length write that only extends the file.
constexpr unsigned WRITE_CONT_EXPAND = 0x2;

char *page_bytes(struct page *page) { return static_cast<char *>(page_address(page)); }

// An empty or reversed range is ignored, so callers may pass computed bounds without checking them
// first.
void zero_page_range(struct page *page, unsigned from, unsigned to)
{
	if (to > from)
		memset(page_bytes(page) + from, 0, to - from);
}

// A page's first file block.
u64 page_first_block(struct page *page, unsigned blkbits) { return (u64)page->index << (PAGE_SHIFT - blkbits); }

// Returns the page's buffer ring, making an empty one of the inode's
// block size first if there is none.
struct buffer_head *page_ring(struct page *page, struct inode *inode, unsigned long b_state)
{
	// b_state is applied only to a ring made here; an existing ring keeps its own flags.
	if (!page_has_buffers(page))
		create_empty_buffers(page, 1UL << inode->i_blkbits, b_state);
	return page_buffers(page);
}

void warn_size_mismatch(struct buffer_head *bh, struct inode *inode)
{
	if (bh->size != (1UL << inode->i_blkbits))
		WARN_ON(1);
}

} // namespace

EXTERN_C_BEGIN

int block_read_full_page(struct page *page, get_block_t *get_block)
{
	struct inode *inode = page->mapping->host;
	BUG_ON(!PageLocked(page));
	unsigned blocksize = 1U << inode->i_blkbits;
	struct buffer_head *head = page_ring(page, inode, 0);
	// With 4096-byte pages and 1024-byte blocks, page 3 starts at block 3 << 2 = 12.
	u64 iblock = page_first_block(page, inode->i_blkbits);
	// The first block past the end, rounded up: 5000 bytes in 1024-byte blocks give 5, so blocks 0
	// to 4 are looked up and later ones are just zeroed.
	u64 lblock = ((u64)inode->i_size + blocksize - 1) >> inode->i_blkbits;
	struct buffer_head *arr[MAX_BUF_PER_PAGE];
	int nr = 0;
	bool fully_mapped = true;

	struct buffer_head *bh = head;
	// Every continue in this loop still runs the while condition, which advances both iblock and
	// bh, so the two stay in step.
	do {
		if (buffer_uptodate(bh))
			continue;
		if (!buffer_mapped(bh)) {
			int err = 0;
			fully_mapped = false;
			if (iblock < lblock) {
				warn_size_mismatch(bh, inode);
				err = get_block(inode, iblock, bh, 0);
				if (err)
					SetPageError(page);
			}
			// Still unmapped means a hole, a block past the end, or a mapper error. The memory is
			// zeroed either way, but after an error the buffer is not marked uptodate.
			if (!buffer_mapped(bh)) {
				memset(bh->data, 0, blocksize);
				if (!err)
					set_buffer_uptodate(bh);
				continue;
			}
			// the mapper may have read the block itself
			if (buffer_uptodate(bh))
				continue;
		}
		arr[nr++] = bh;
	} while (iblock++, (bh = bh->this_page) != head);

	if (fully_mapped)
		page_flag_set_atomic(page, PG_mappedtodisk);
	// With no I/O to submit, no completion will unlock the page, so it has to be done here.
	if (!nr) {
		if (!PageError(page))
			SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}
	// All buffers are locked and marked before the first is submitted. Otherwise an early
	// completion could find no other read pending and finish the page while some buffers were
	// still to be read.
	for (int i = 0; i < nr; i++) {
		buffer_lock(arr[i]);
		mark_buffer_async_read(arr[i]);
	}
	for (int i = 0; i < nr; i++) {
		// Someone else may have read the block while this code waited for the buffer lock. Calling
		// end_io directly then does the completion work a real read would have done.
		if (buffer_uptodate(arr[i]))
			arr[i]->end_io(arr[i], 1);
		else
			(void)submit_bh(READ, arr[i]);
	}
	return 0;
}

void page_zero_new_buffers(struct page *page, unsigned from, unsigned to)
{
	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned start = 0;
	do {
		unsigned end = start + bh->size;
		// Handles new buffers that overlap the range, so that a freshly allocated block never
		// exposes old disk contents. With 1024-byte blocks and the range 1500 to 3000, the second
		// buffer is zeroed from 1500 to 2048 and the third from 2048 to 3000.
		if (buffer_new(bh) && end > from && start < to) {
			// In an uptodate page the memory is already valid, so it is kept and the buffer is
			// only marked dirty.
			if (!PageUptodate(page)) {
				unsigned s = start > from ? start : from;
				unsigned e = end < to ? end : to;
				zero_page_range(page, s, e);
				set_buffer_uptodate(bh);
			}
			clear_buffer_new(bh);
			mark_buffer_dirty(bh);
		}
		start = end;
		bh = bh->this_page;
	} while (bh != head);
}

EXTERN_C_END

namespace {

// Makes the page ready for a copy into [from, to): afterwards, bytes of the touched blocks that
// the copy won't overwrite hold valid data or zeroes. The page must be locked and stays so, on
// failure as well.
int block_prepare_range(struct page *page, unsigned from, unsigned to, get_block_t *get_block)
{
	struct inode *inode = page->mapping->host;
	BUG_ON(!PageLocked(page));
	BUG_ON(from > PAGE_SIZE || to > PAGE_SIZE || from > to);
	unsigned blocksize = 1U << inode->i_blkbits;
	struct buffer_head *head = page_ring(page, inode, 0);
	u64 block = page_first_block(page, inode->i_blkbits);
	struct buffer_head *wait[MAX_BUF_PER_PAGE];
	int nr_wait = 0;
	int err = 0;

	struct buffer_head *bh = head;
	unsigned start = 0;
	do {
		unsigned end = start + blocksize;
		// Buffers outside the range are neither mapped nor read; they only inherit the uptodate
		// state of the page.
		if (end <= from || start >= to) {
			if (PageUptodate(page) && !buffer_uptodate(bh))
				set_buffer_uptodate(bh);
			continue;
		}
		// Clears a leftover flag, so that new below means allocated by this call.
		clear_buffer_new(bh);
		if (!buffer_mapped(bh)) {
			warn_size_mismatch(bh, inode);
			err = get_block(inode, block, bh, 1);
			if (err)
				break;
			if (buffer_new(bh)) {
				// The block may have served as metadata before, and a stale dirty copy in the
				// block device's cache could later be written over the new data.
				unmap_underlying_metadata(bh->bdev, bh->blocknr);
				// The page already holds the right contents, but the new block on disk does not,
				// so the whole buffer is dirtied rather than zeroed.
				if (PageUptodate(page)) {
					clear_buffer_new(bh);
					set_buffer_uptodate(bh);
					mark_buffer_dirty(bh);
					continue;
				}
				// Only the parts outside the write are zeroed: for a block at 1024 to 2048 and a
				// write of 1500 to 1800, these are 1800 to 2048 and 1024 to 1500. The buffer stays
				// new until commit, so a failed or short copy can still be zeroed.
				if (end > to)
					zero_page_range(page, to, end);
				if (start < from)
					zero_page_range(page, start, from);
				continue;
			}
		}
		if (PageUptodate(page)) {
			if (!buffer_uptodate(bh))
				set_buffer_uptodate(bh);
			continue;
		}
		// A block that is only partly overwritten must be read first, or the rest of it would be
		// written back as garbage. A fully covered block needs no read, and delayed or unwritten
		// blocks have no valid data on disk.
		if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
		    (start < from || end > to)) {
			ll_rw_block(READ, 1, &bh);
			wait[nr_wait++] = bh;
		}
	} while (block++, start += blocksize, (bh = bh->this_page) != head);

	// Reached after a mapper error too, so reads already started are finished before the range is
	// zeroed or the caller drops the page.
	while (nr_wait-- > 0) {
		wait_on_buffer(wait[nr_wait]);
		if (!buffer_uptodate(wait[nr_wait]))
			err = -EIO;
	}
	if (err)
		page_zero_new_buffers(page, from, to);
	return err;
}

// Requires a ring on the page, as left by the prepare step. Touched buffers become uptodate and
// dirty, and new flags are cleared on the whole ring, so any zeroing of new buffers has to come
// before this call.
int block_commit_range(struct inode *inode, struct page *page, unsigned from, unsigned to)
{
	unsigned blocksize = 1U << inode->i_blkbits;
	bool partial = false;
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned start = 0;
	do {
		unsigned end = start + blocksize;
		if (end <= from || start >= to) {
			// One stale buffer outside the range is enough to keep the page from being marked
			// uptodate.
			if (!buffer_uptodate(bh))
				partial = true;
		} else {
			set_buffer_uptodate(bh);
			mark_buffer_dirty(bh);
		}
		clear_buffer_new(bh);
		start = end;
		bh = bh->this_page;
	} while (bh != head);
	if (!partial)
		SetPageUptodate(page);
	return 0;
}

} // namespace

EXTERN_C_BEGIN

int block_prepare_write(struct page *page, unsigned from, unsigned to, get_block_t *get_block)
{
	int err = block_prepare_range(page, from, to, get_block);
	if (err)
		ClearPageUptodate(page);
	return err;
}

int block_commit_write(struct page *page, unsigned from, unsigned to)
{
	return block_commit_range(page->mapping->host, page, from, to);
}

int block_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		      struct page **pagep, void **fsdata, get_block_t *get_block)
{
	unsigned long index = pos >> PAGE_SHIFT;
	unsigned start = pos & (PAGE_SIZE - 1);
	struct page *page = *pagep;
	bool ownpage = false;
	// A null *pagep asks for the page to be found or created here, and on failure it is unlocked,
	// released and reset to null. A page passed in must be locked, and stays locked and with the
	// caller even on failure.
	if (!page) {
		ownpage = true;
		page = grab_cache_page_write_begin(mapping, index, flags);
		if (!page)
			return -ENOMEM;
		*pagep = page;
	} else {
		BUG_ON(!PageLocked(page));
	}
	int err = block_prepare_range(page, start, start + len, get_block);
	if (err) {
		ClearPageUptodate(page);
		if (ownpage) {
			unlock_page(page);
			page_cache_release(page);
			*pagep = nullptr;
			struct inode *inode = mapping->host;
			// The failed write may have left pages beyond the end of the file. This follows the
			// unlock because truncation takes page locks itself.
			if (pos + len > inode->i_size)
				truncate_inode_pages(mapping, inode->i_size);
		}
	}
	return err;
}

int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		    struct page *page, void *fsdata)
{
	unsigned start = pos & (PAGE_SIZE - 1);
	// After a short copy into a page that is not uptodate, the bytes not copied may be garbage, so
	// the whole copy is reported as nothing and the caller has to retry.
	if (copied < len && !PageUptodate(page))
		copied = 0;
	// Must precede the commit, which clears the new flags this call looks for.
	page_zero_new_buffers(page, start + copied, start + len);
	(void)block_commit_range(mapping->host, page, start, start + copied);
	return copied;
}

int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		      struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;
	copied = block_write_end(file, mapping, pos, len, copied, page, fsdata);
	bool grew = false;
	// The size is raised while the page is still locked. Writeback also runs under that lock and
	// zeroes the page past i_size, so with the old size it could wipe the data just copied.
	if (pos + copied > inode->i_size) {
		inode->i_size = pos + copied;
		grew = true;
	}
	unlock_page(page);
	page_cache_release(page);
	if (grew)
		mark_inode_dirty(inode);
	return copied;
}

// For file systems without holes: *bytes is how far the file has been filled, and the gap from
// there to pos is written with zeroes before the real write begins. Errors from the filling are
// returned at once, and pages already filled stay so.
int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **fsdata, get_block_t *get_block, loff_t *bytes)
{
	struct inode *inode = mapping->host;
	unsigned blocksize = 1U << inode->i_blkbits;
	unsigned long index = pos >> PAGE_SHIFT;
	unsigned zerofrom;

	// Fills the pages before the target one. The loop relies on the write-begin and write-end
	// calls it makes to move *bytes forward.
	while (index > (unsigned long)(*bytes >> PAGE_SHIFT)) {
		loff_t curpos = *bytes;
		zerofrom = curpos & (PAGE_SIZE - 1);
		// Moves the mark to the next block boundary while curpos keeps the old position: with
		// 1024-byte blocks, 5000 becomes 5120. Should the nested write-begin come back here with
		// the same counter, it finds curpos already covered and does not fill again.
		if (zerofrom & (blocksize - 1))
			*bytes = (*bytes | (blocksize - 1)) + 1;
		unsigned zlen = PAGE_SIZE - zerofrom;
		struct page *page = nullptr;
		void *data = nullptr;
		int err = pagecache_write_begin(file, mapping, curpos, zlen, WRITE_UNINTERRUPTIBLE, &page, &data);
		if (err)
			return err;
		zero_page_range(page, zerofrom, PAGE_SIZE);
		err = pagecache_write_end(file, mapping, curpos, zlen, zlen, page, data);
		if (err < 0)
			return err;
		// The zeroes are already in the page, so a write-end that accepts fewer bytes breaks the
		// contract.
		BUG_ON((unsigned)err != zlen);
		// A large gap can dirty many pages, so the writer is throttled as it goes.
		balance_dirty_pages_ratelimited_nr(mapping, 1);
	}

	if (index == (unsigned long)(*bytes >> PAGE_SHIFT)) {
		loff_t curpos = *bytes;
		zerofrom = curpos & (PAGE_SIZE - 1);
		unsigned offset = pos & (PAGE_SIZE - 1);
		// Fills the target page up to the write: with *bytes at 5000 and pos at 7000, zerofrom is
		// 904, offset is 2904 and 2000 bytes are zeroed.
		if (offset > zerofrom) {
			if (zerofrom & (blocksize - 1))
				*bytes = (*bytes | (blocksize - 1)) + 1;
			unsigned zlen = offset - zerofrom;
			struct page *page = nullptr;
			void *data = nullptr;
			int err = pagecache_write_begin(file, mapping, curpos, zlen, WRITE_UNINTERRUPTIBLE, &page,
							&data);
			if (err)
				return err;
			zero_page_range(page, zerofrom, offset);
			err = pagecache_write_end(file, mapping, curpos, zlen, zlen, page, data);
			if (err < 0)
				return err;
			BUG_ON((unsigned)err != zlen);
		}
	}

	// A write reaching past a mark in mid-block moves it to the block boundary, as the write below
	// takes care of the rest of that block.
	if (pos + len > *bytes && (*bytes & (blocksize - 1)))
		*bytes = (*bytes | (blocksize - 1)) + 1;

	*pagep = nullptr;
	return block_write_begin(file, mapping, pos, len, flags, pagep, fsdata, get_block);
}

int generic_cont_expand_simple(struct inode *inode, loff_t size)
{
	// The process limit is checked first and also raises SIGXFSZ; exceeding the file system's
	// maximum only returns the error.
	unsigned long limit = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
	if (limit != RLIM_INFINITY && (unsigned long)size > limit) {
		(void)send_sig(SIGXFSZ, current, 0);
		return -EFBIG;
	}
	if ((u64)size > inode->i_sb->s_maxbytes)
		return -EFBIG;
	struct address_space *mapping = inode->i_mapping;
	struct page *page = nullptr;
	void *fsdata = nullptr;
	// A zero-length write at the new size leaves the growing to the file system's own begin and
	// end operations. There is no open file here, so they get a null file pointer.
	int err = pagecache_write_begin(nullptr, mapping, size, 0, WRITE_UNINTERRUPTIBLE | WRITE_CONT_EXPAND,
					&page, &fsdata);
	if (err)
		return err;
	err = pagecache_write_end(nullptr, mapping, size, 0, 0, page, fsdata);
	BUG_ON(err > 0);
	return err < 0 ? err : 0;
}

EXTERN_C_END

namespace {

// Writes a locked page in three passes: map the dirty buffers, lock and mark those to write, then
// submit them. The page is unlocked before returning, and writeback ends once the submitted
// buffers complete.
int block_write_page_buffers(struct inode *inode, struct page *page, get_block_t *get_block,
			     struct writeback_control *wbc)
{
	BUG_ON(!PageLocked(page));
	unsigned blocksize = 1U << inode->i_blkbits;
	u64 last_block = inode->i_size ? ((u64)inode->i_size - 1) >> inode->i_blkbits : 0;
	bool empty_file = inode->i_size == 0;
	// A page without buffers has no record of which blocks changed, so all of them start as dirty
	// and uptodate.
	if (!page_has_buffers(page))
		create_empty_buffers(page, blocksize, (1UL << BH_Dirty) | (1UL << BH_Uptodate));
	struct buffer_head *head = page_buffers(page), *bh = head;
	u64 block = page_first_block(page, inode->i_blkbits);
	int err = 0;

	do {
		// Blocks past the end are cleaned, not allocated. With a size of 4096 and 1024-byte
		// blocks, last_block is 3.
		if (empty_file || block > last_block) {
			clear_buffer_dirty(bh);
			set_buffer_uptodate(bh);
		} else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
			warn_size_mismatch(bh, inode);
			err = get_block(inode, block, bh, 1);
			if (err)
				goto recover;
			clear_buffer_delay(bh);
			if (buffer_new(bh)) {
				clear_buffer_new(bh);
				unmap_underlying_metadata(bh->bdev, bh->blocknr);
			}
		}
		bh = bh->this_page;
		block++;
	} while (bh != head);

	do {
		if (!buffer_mapped(bh))
			continue;
		// Only non-blocking background writeback may skip a locked buffer. The page is then marked
		// dirty again so that a later pass picks the buffer up.
		if (wbc->sync_mode != WB_SYNC_NONE || !wbc->nonblocking) {
			buffer_lock(bh);
		} else if (test_set_buffer_locked(bh)) {
			(void)redirty_page_for_writepage(wbc, page);
			continue;
		}
		// Buffers that were clean are unlocked here, since no I/O completion will do it for them.
		if (test_clear_buffer_dirty(bh))
			mark_buffer_async_write(bh);
		else
			unlock_buffer(bh);
	} while ((bh = bh->this_page) != head);

	{
		// Writeback is set before the first submission, as completions may arrive at once and end
		// it. It also covers the page after the unlock below.
		BUG_ON(PageWriteback(page));
		(void)test_set_page_writeback(page);
		int nr = 0;
		do {
			struct buffer_head *next = bh->this_page;
			if (buffer_async_write(bh)) {
				(void)submit_bh(WRITE, bh);
				nr++;
			}
			bh = next;
		} while (bh != head);
		unlock_page(page);
		// With nothing submitted, no completion would ever end the writeback.
		if (!nr)
			end_page_writeback(page);
	}
	return 0;

recover:
	// The mapper failed part way. Buffers that already have a block are still written, so blocks
	// just allocated do not keep old disk contents; the others lose their dirty flag.
	bh = head;
	do {
		if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
			buffer_lock(bh);
			mark_buffer_async_write(bh);
		} else {
			clear_buffer_dirty(bh);
		}
	} while ((bh = bh->this_page) != head);
	SetPageError(page);
	// Recorded in the mapping, so that a later sync can report a failure that happened in
	// background writeback.
	mapping_set_error(page->mapping, err);
	BUG_ON(PageWriteback(page));
	(void)test_set_page_writeback(page);
	{
		int nr = 0;
		do {
			struct buffer_head *next = bh->this_page;
			if (buffer_async_write(bh)) {
				// This path marked the buffers without clearing their dirty flag, so it is cleared
				// just before submission.
				clear_buffer_dirty(bh);
				(void)submit_bh(WRITE, bh);
				nr++;
			}
			bh = next;
		} while (bh != head);
		unlock_page(page);
		if (!nr)
			end_page_writeback(page);
	}
	return err;
}

} // namespace

EXTERN_C_BEGIN

int block_write_full_page(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	loff_t size = inode->i_size;
	unsigned long end_index = size >> PAGE_SHIFT;
	if (page->index < end_index)
		return block_write_page_buffers(inode, page, get_block, wbc);
	// For a size of 10000 and 4096-byte pages, end_index is 2 and offset 1808: pages 0 and 1 are
	// written whole, page 2 is zeroed from 1808 on, and later pages are dropped. If offset is 0,
	// page end_index itself lies past the end.
	unsigned offset = size & (PAGE_SIZE - 1);
	if (page->index >= end_index + 1 || !offset) {
		// wholly beyond the end: a truncation is racing
		block_invalidatepage(page, 0);
		unlock_page(page);
		return 0;
	}
	// A memory mapping can store bytes past the end of the file at any time, so the tail is zeroed
	// at each writeback to keep them off the disk.
	zero_page_range(page, offset, PAGE_SIZE);
	return block_write_page_buffers(inode, page, get_block, wbc);
}

int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	unsigned long index = from >> PAGE_SHIFT;
	unsigned offset = from & (PAGE_SIZE - 1);
	unsigned blocksize = 1U << inode->i_blkbits;
	unsigned length = offset & (blocksize - 1);
	// A cut on a block boundary leaves no partial block to clear.
	if (!length)
		return 0;
	// The bytes from the cut to the end of its block: for from = 5000 and 1024-byte blocks, offset
	// is 904 and length 120, so 904 to 1024 is zeroed.
	length = blocksize - length;
	u64 iblock = (u64)index << (PAGE_SHIFT - inode->i_blkbits);

	struct page *page = grab_cache_page_write_begin(mapping, index, 0);
	if (!page)
		return -ENOMEM;
	struct buffer_head *bh = page_ring(page, inode, 0);
	unsigned pos = blocksize;
	// Walks to the buffer holding offset, keeping iblock in step with it.
	while (offset >= pos) {
		bh = bh->this_page;
		iblock++;
		pos += blocksize;
	}
	int err = 0;
	if (!buffer_mapped(bh)) {
		warn_size_mismatch(bh, inode);
		err = get_block(inode, iblock, bh, 0);
		// A hole already reads as zeroes, so this returns 0 unless the mapper failed.
		if (err || !buffer_mapped(bh))
			goto unlock;
	}
	if (PageUptodate(page))
		set_buffer_uptodate(bh);
	// The part before the cut is kept, so the block must be valid in memory before it is changed
	// and dirtied.
	if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
		ll_rw_block(READ, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh)) {
			err = -EIO;
			goto unlock;
		}
	}
	zero_page_range(page, offset, offset + length);
	mark_buffer_dirty(bh);
unlock:
	unlock_page(page);
	page_cache_release(page);
	return err;
}

EXTERN_C_END

namespace {

// Forgets a buffer's block: its contents no longer reach the disk.
void buffer_discard(struct buffer_head *bh)
{
	// Taking the lock waits for I/O in progress on the buffer, so its mapping is not pulled away
	// from under it.
	buffer_lock(bh);
	clear_buffer_dirty(bh);
	bh->bdev = nullptr;
	clear_buffer_mapped(bh);
	clear_buffer_req(bh);
	clear_buffer_new(bh);
	clear_buffer_delay(bh);
	clear_buffer_unwritten(bh);
	unlock_buffer(bh);
}

} // namespace

EXTERN_C_BEGIN

void block_invalidatepage(struct page *page, unsigned long offset)
{
	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned long curr_off = 0;
	do {
		struct buffer_head *next = bh->this_page;
		// Only buffers wholly past the offset are forgotten. With 1024-byte blocks and offset
		// 1500, those at 0 and 1024 stay and those at 2048 and 3072 go.
		if (offset <= curr_off)
			buffer_discard(bh);
		curr_off += bh->size;
		bh = next;
	} while (bh != head);
	// The ring may be freed only when the whole page goes, as otherwise the first buffers are
	// still in use.
	if (offset == 0)
		(void)try_to_release_page(page, 0);
}

void block_sync_page(struct page *page)
{
	// Keeps the read of the page's mapping from moving ahead of the caller's earlier memory
	// accesses.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	struct address_space *mapping = page_mapping(page);
	if (mapping && mapping->bdi && mapping->bdi->unplug)
		mapping->bdi->unplug(mapping->bdi, page);
}

// Makes a mapped page writable by allocating its blocks now, so that a full disk shows up as a
// fault and not later in writeback. On success the page is returned locked.
int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t *get_block)
{
	struct page *page = vmf->page;
	struct inode *inode = vma->vm_file->f_path.dentry->d_inode;
	lock_page(page);
	loff_t size = inode->i_size;
	// The page may have been truncated or replaced before the lock was taken; NOPAGE makes the
	// access fault again.
	if (page->mapping != inode->i_mapping || (loff_t)page->index << PAGE_SHIFT > size) {
		unlock_page(page);
		return VM_FAULT_NOPAGE;
	}
	// On the last page only the part inside the file is prepared: a size of 5000 gives 904 on page
	// 1. A size of 8192 gives 0 there, which the next check turns into a full page.
	unsigned end = (unsigned long)((size - 1) >> PAGE_SHIFT) == page->index ? size & (PAGE_SIZE - 1) : PAGE_SIZE;
	if (!end)
		end = PAGE_SIZE;
	int err = block_prepare_write(page, 0, end, get_block);
	if (!err)
		err = block_commit_write(page, 0, end);
	if (!err)
		return VM_FAULT_LOCKED;
	unlock_page(page);
	return err == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
}

int block_is_partially_uptodate(struct page *page, void *desc, unsigned long from)
{
	if (!page_has_buffers(page))
		return 0;
	auto *d = static_cast<struct read_descriptor *>(desc);
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned blocksize = bh->size;
	// Clamps the request to the end of the page.
	unsigned long to = from + (d->count < PAGE_SIZE - from ? d->count : PAGE_SIZE - from);
	// The range touches both the first and the last block, hence all of them. Callers ask about
	// pages that are not uptodate as a whole, so the answer is no without a walk.
	if (from < blocksize && to > PAGE_SIZE - blocksize)
		return 0;
	unsigned long block_start = 0;
	do {
		unsigned long block_end = block_start + blocksize;
		if (block_end > from && block_start < to) {
			if (!buffer_uptodate(bh))
				return 0;
			if (block_end >= to)
				break;
		}
		block_start = block_end;
		bh = bh->this_page;
	} while (bh != head);
	return 1;
}

u64 generic_block_bmap(struct address_space *mapping, u64 block, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	struct buffer_head tmp = {};
	tmp.size = 1UL << inode->i_blkbits;
	tmp.blocknr = 0;
	INIT_LIST_HEAD(&tmp.assoc_list);
	(void)get_block(inode, block, &tmp, 0);
	// The temporary buffer starts out unmapped, so a hole yields 0.
	return buffer_mapped(&tmp) ? tmp.blocknr : 0;
}

EXTERN_C_END

// The nobh variants: no buffers stay attached to the page -----------------

namespace {

// Touches only the buffer: the writer holds the page lock and waits for each read itself, so the
// page must not be unlocked here.
void nobh_read_end_io(struct buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	unlock_buffer(bh);
}

// Expects a chain ending in null, and null itself is fine. A ring already given to a page would
// never end the loop properly.
void free_unattached_chain(struct buffer_head *head)
{
	while (head) {
		struct buffer_head *bh = head;
		head = head->this_page;
		free_buffer_head(bh);
	}
}

// Closes the chain into a ring and gives it to the page.
void attach_chain(struct page *page, struct buffer_head *head)
{
	// Needs a non-empty chain ending in null; the last buffer is linked back to the first, after
	// which the page owns them.
	struct buffer_head *bh = head;
	while (bh->this_page)
		bh = bh->this_page;
	bh->this_page = head;
	struct address_space *mapping = page->mapping;
	if (mapping)
		spin_lock(&mapping->private_lock);
	page_attach_buffer_ring(page, head);
	if (mapping)
		spin_unlock(&mapping->private_lock);
}

} // namespace

EXTERN_C_BEGIN

int nobh_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **fsdata, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	const unsigned blocksize = 1U << blkbits;
	unsigned from = pos & (PAGE_SIZE - 1), to = from + len;
	struct page *page = grab_cache_page_write_begin(mapping, pos >> PAGE_SHIFT, flags);
	if (!page)
		return -ENOMEM;
	*pagep = page;
	*fsdata = nullptr;
	// The page already tracks its blocks in a ring, so the ordinary path has to be used. This
	// reference and lock are dropped first, because that path takes the page again.
	if (page_has_buffers(page)) {
		unlock_page(page);
		page_cache_release(page);
		*pagep = nullptr;
		return block_write_begin(file, mapping, pos, len, flags, pagep, fsdata, get_block);
	}
	// The blocks are all known to be mapped, so no chain is needed, and write-end receives a null
	// fsdata.
	if (page_flag_test(page, PG_mappedtodisk))
		return 0;

	struct buffer_head *head = alloc_page_buffers(page, blocksize, 0);
	if (!head) {
		unlock_page(page);
		page_cache_release(page);
		*pagep = nullptr;
		return -ENOMEM;
	}
	u64 block_in_file = (u64)page->index << (PAGE_SHIFT - blkbits);
	struct buffer_head *reads[MAX_BUF_PER_PAGE];
	int nr_reads = 0, ret = 0;
	bool is_mapped_to_disk = true;
	unsigned block_start = 0;
	for (struct buffer_head *bh = head; bh; bh = bh->this_page, block_in_file++, block_start += blocksize) {
		unsigned block_end = block_start + blocksize;
		bh->state = 0;
		// Blocks before the write are allocated too, not just those it touches. For 1024-byte
		// blocks and a write of 2048 to 3072, blocks 0 to 2 are created and block 3 is only looked
		// up.
		int create = block_start < to;
		ret = get_block(inode, block_in_file, bh, create);
		if (ret)
			goto failed;
		if (!buffer_mapped(bh))
			is_mapped_to_disk = false;
		if (buffer_new(bh))
			unmap_underlying_metadata(bh->bdev, bh->blocknr);
		if (PageUptodate(page)) {
			set_buffer_uptodate(bh);
			continue;
		}
		// Nothing on disk is worth reading, so the bytes outside the write are zeroed. The bounds
		// are clamped to this block, which may lie entirely before or after the write.
		if (buffer_new(bh) || !buffer_mapped(bh)) {
			if (block_start < from)
				zero_page_range(page, block_start, from < block_end ? from : block_end);
			if (block_end > to)
				zero_page_range(page, to > block_start ? to : block_start, block_end);
			continue;
		}
		if (buffer_uptodate(bh))
			continue;
		if (block_start < from || block_end > to) {
			buffer_lock(bh);
			bh->end_io = nobh_read_end_io;
			(void)submit_bh(READ, bh);
			reads[nr_reads++] = bh;
		}
	}
	// only the reads decide: new blocks were zeroed, never read
	for (int i = 0; i < nr_reads; i++) {
		wait_on_buffer(reads[i]);
		if (!buffer_uptodate(reads[i]))
			ret = -EIO;
	}
	if (ret)
		goto failed;
	if (is_mapped_to_disk)
		page_flag_set_atomic(page, PG_mappedtodisk);
	*fsdata = head; // for write-end
	return 0;

failed:
	// attached, so that the zeroing of new blocks reaches them
	attach_chain(page, head);
	page_zero_new_buffers(page, from, to);
	unlock_page(page);
	page_cache_release(page);
	*pagep = nullptr;
	if (pos + len > inode->i_size)
		truncate_inode_pages(mapping, inode->i_size);
	return ret;
}

int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		   struct page *page, void *fsdata)
{
	struct inode *inode = page->mapping->host;
	auto *head = static_cast<struct buffer_head *>(fsdata);
	// A private chain and an attached ring exclude each other, or the page would have two sets of
	// buffers.
	BUG_ON(fsdata && page_has_buffers(page));
	// After a short copy, the new flags in the chain are needed to zero what was not written.
	// Attaching it hands the page to the ordinary write-end, and ownership of the buffers with it.
	if (copied < len && head) {
		attach_chain(page, head);
		head = nullptr;
	}
	if (page_has_buffers(page))
		return generic_write_end(file, mapping, pos, len, copied, page, fsdata);
	SetPageUptodate(page);
	(void)set_page_dirty(page);
	bool grew = false;
	if (pos + copied > inode->i_size) {
		inode->i_size = pos + copied;
		grew = true;
	}
	unlock_page(page);
	page_cache_release(page);
	if (grew)
		mark_inode_dirty(inode);
	// The buffers only served this write, and no ring was attached, so they are freed here; head
	// is null if write-begin made none.
	free_unattached_chain(head);
	return copied;
}

int nobh_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	loff_t size = inode->i_size;
	unsigned long end_index = size >> PAGE_SHIFT;
	if (page->index >= end_index) {
		unsigned offset = size & (PAGE_SIZE - 1);
		if (page->index >= end_index + 1 || !offset) {
			unlock_page(page);
			return 0;
		}
		zero_page_range(page, offset, PAGE_SIZE);
	}
	int ret = mpage_writepage(page, get_block, wbc);
	// The direct path declined the page, for instance because of its block layout, so it is
	// written through buffers, which then stay attached.
	if (ret == -EAGAIN)
		ret = block_write_page_buffers(inode, page, get_block, wbc);
	return ret;
}

int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	const unsigned blocksize = 1U << blkbits;
	unsigned offset = from & (PAGE_SIZE - 1);
	unsigned length = offset & (blocksize - 1);
	if (!length)
		return 0;
	length = blocksize - length;
	u64 iblock = (u64)(from >> PAGE_SHIFT) << (PAGE_SHIFT - blkbits);

	struct page *page = grab_cache_page_write_begin(mapping, from >> PAGE_SHIFT, 0);
	if (!page)
		return -ENOMEM;
	int err = 0;
	if (page_has_buffers(page)) {
	// Also entered from below once a read has attached buffers. The page is let go first, since
	// block_truncate_page looks it up and locks it again.
	has_buffers:
		unlock_page(page);
		page_cache_release(page);
		return block_truncate_page(mapping, from, get_block);
	}
	{
		unsigned pos = blocksize;
		while (offset >= pos) {
			iblock++;
			pos += blocksize;
		}
		struct buffer_head map = {};
		INIT_LIST_HEAD(&map.assoc_list);
		map.size = blocksize;
		err = get_block(inode, iblock, &map, 0);
		if (err || !buffer_mapped(&map))
			goto unlock; // a hole needs nothing
	}
	if (!PageUptodate(page)) {
		err = mapping->a_ops->readpage(nullptr, page);
		// The read operation gives up the page lock, on failure as well, so only the reference is
		// dropped here.
		if (err) {
			page_cache_release(page);
			return err;
		}
		lock_page(page);
		// The read completes asynchronously, so its result is known only once the lock has been
		// taken again.
		if (!PageUptodate(page)) {
			err = -EIO;
			goto unlock;
		}
		if (page_has_buffers(page))
			goto has_buffers;
	}
	zero_page_range(page, offset, offset + length);
	(void)set_page_dirty(page);
unlock:
	unlock_page(page);
	page_cache_release(page);
	return err;
}

EXTERN_C_END
