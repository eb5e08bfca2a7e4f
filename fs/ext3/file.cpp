// File data through the page cache in the three data modes: ordered (data
// buffers join the running transaction and reach the disk before the
// metadata that points to them), writeback, and journalled data; direct
// I/O; the regular-file operations and fsync.
#include <quarn/aio.h>
#include <quarn/backing-dev.h>
#include <quarn/buffer_head.h>
#include <quarn/direct_io.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jbd.h>
#include <quarn/mm.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/uio.h>
#include <quarn/writeback.h>

#include "ext3_internal.h"

namespace {

// A page dirtied through a mapping whose buffers are not journalled yet.
bool PageChecked(const struct page *p) { return page_flag_test(p, PG_owner_priv_1); }
// The flag is set where a mapping dirties the page and cleared once its buffers go to the journal
// or the whole page is invalidated. Page flags share one word, so both changes are atomic.
void SetPageChecked(struct page *p) { page_flag_set_atomic(p, PG_owner_priv_1); }
void ClearPageChecked(struct page *p) { page_flag_clear_atomic(p, PG_owner_priv_1); }

// Journal credits for one page, used by write_begin and every writepage here. With 4 blocks per
// page, 12 % 4 is 0, so indirects is 3 and the result is 2 * (4 + 3) + 2 = 16, or 23 when data is
// journalled too. With 8 blocks per page the direct blocks end inside a page, indirects becomes 5
// and the result is 28.
int ext3_writepage_credits(struct inode *inode)
{
	int bpp = journal_blocks_per_page(inode);
	int indirects = (EXT3_NDIR_BLOCKS % bpp) ? 5 : 3;
	if (ext3_should_journal_data(inode))
		return 3 * (bpp + indirects) + 2;
	return 2 * (bpp + indirects) + 2;
}

typedef int (*buffer_action)(struct journal_handle *, struct buffer_head *);

// Calls fn on each buffer that overlaps [from, to) and returns the first error. The walk goes on
// after an error, so a hold pass and its release pass touch the same buffers. If partial is given,
// it is set when a buffer outside the range is not up to date, meaning the page as a whole can't
// be marked so.
int ext3_for_page_buffers(struct journal_handle *handle, struct buffer_head *head, unsigned from, unsigned to,
		     int *partial, buffer_action fn)
{
	unsigned block_start = 0, blocksize = (unsigned)head->size;
	int ret = 0;
	struct buffer_head *bh = head, *next;
	do {
		next = bh->this_page;
		unsigned block_end = block_start + blocksize;
		// With 1024-byte buffers and the range 1000 to 1100, the buffers at 0 and 1024 both get
		// fn; the one at 2048 starts past the end and is only checked for partial.
		if (block_end <= from || block_start >= to) {
			if (partial && !buffer_uptodate(bh))
				*partial = 1;
		} else if (int err = fn(handle, bh); err && !ret) {
			ret = err;
		}
		block_start = block_end;
		bh = next;
	} while (bh && bh != head);
	return ret;
}

int ext3_buffer_hold(struct journal_handle *, struct buffer_head *bh)
{
	get_bh(bh);
	return 0;
}

int ext3_buffer_release_hold(struct journal_handle *, struct buffer_head *bh)
{
	put_bh(bh);
	return 0;
}

// Buffers without a disk block, such as those past the end of the file, have nothing to order and
// are skipped.
int ext3_dirty_data_if_mapped(struct journal_handle *handle, struct buffer_head *bh)
{
	return buffer_mapped(bh) ? ext3_journal_dirty_data(handle, bh) : 0;
}

int write_end_fn(struct journal_handle *handle, struct buffer_head *bh)
{
	// This is the same test as in do_journal_get_write_access, so a buffer that was denied write
	// access there is not handed to the journal here, provided its state has not changed in
	// between.
	if (!buffer_mapped(bh) || buffer_freed(bh))
		return 0;
	set_buffer_uptodate(bh);
	return __ext3_journal_dirty_metadata("write_end_fn", handle, bh);
}

int do_journal_get_write_access(struct journal_handle *handle, struct buffer_head *bh)
{
	if (!buffer_mapped(bh) || buffer_freed(bh))
		return 0;
	return __ext3_journal_get_write_access("do_journal_get_write_access", handle, bh);
}

// The write's one update of the inode, for the block map and size
// changes noted while it ran.
int end_write_marks(struct journal_handle *handle, struct inode *inode)
{
	struct ext3_incore_inode *ei = EXT3_I(inode);
	const bool changed = ei->i_write_changed;
	// Both fields are cleared before the inode is updated, so the update runs with no write noted
	// as in progress and nothing carries over to the next write.
	ei->i_write_handle = nullptr;
	ei->i_write_changed = false;
	return changed ? ext3_mark_inode_changed(handle, inode) : 0;
}

// Locks the page, starts the handle and maps the blocks under the range. On success the page stays
// locked and the handle stays open: the matching write_end must run in the same task, where it
// finds the handle through journal_current_handle and closes both. On failure everything is undone
// here and *pagep is null.
int ext3_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **fsdata)
{
	struct inode *inode = mapping->host;
	int credits = ext3_writepage_credits(inode), retries = 0, ret;
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	unsigned from = (unsigned)(pos & (PAGE_SIZE - 1)), to = from + len;
retry:
	struct page *page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	*pagep = page;
	struct journal_handle *handle = ext3_journal_start_sb(inode->i_sb, credits);
	if (IS_ERR(handle)) {
		unlock_page(page);
		page_cache_release(page);
		*pagep = nullptr;
		return (int)PTR_ERR(handle);
	}
	// Noted before any block is mapped, so that changes made by ext3_get_block can be gathered
	// into the single inode update in end_write_marks.
	EXT3_I(inode)->i_write_handle = handle;
	EXT3_I(inode)->i_write_changed = false;
	ret = block_write_begin(file, mapping, pos, len, flags, pagep, fsdata, ext3_get_block);
	// The journal must grant write access before the buffers' contents change, and the copy of the
	// user's data follows right after this function returns.
	if (!ret && ext3_should_journal_data(inode))
		ret = ext3_for_page_buffers(handle, page_buffers(page), from, to, nullptr, do_journal_get_write_access);
	if (ret) {
		(void)end_write_marks(handle, inode);
		(void)ext3_journal_end("ext3_write_begin", handle);
		// The handle is ended and the page unlocked before vmtruncate, which takes page locks
		// itself and would otherwise wait on this one.
		unlock_page(page);
		page_cache_release(page);
		*pagep = nullptr;
		// Blocks a failed write mapped past the end go again, and with them
		// the page-cache buffers that still point to them.
		if (pos + len > inode->i_size)
			(void)vmtruncate(inode, inode->i_size);
		// Blocks freed in a transaction that has not committed can't be reused yet, so a full disk
		// may have room after a commit. The retry starts over with a new page reference and a new
		// handle.
		if (ret == -ENOSPC && ext3_retry_after_commit(inode->i_sb, &retries))
			goto retry;
	}
	return ret;
}

int ext3_common_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		     struct page *page, void *fsdata)
{
	struct inode *inode = file ? file->f_mapping->host : mapping->host;
	// The count can shrink here: a short copy into a page that is not up to date counts as nothing
	// copied. The size is therefore worked out from the returned value.
	copied = (unsigned)block_write_end(file, mapping, pos, len, copied, page, fsdata);
	if (pos + copied > inode->i_size) {
		inode->i_size = pos + copied;
		mark_inode_dirty(inode);
	}
	return (int)copied;
}

// Shared end of the three write_end functions. The inode update needs the handle, so it comes
// before ext3_journal_end; the page lock, taken before the handle in ext3_write_begin, is dropped
// after it. All steps run even after an error, and the first error is returned in place of the
// byte count.
int finish_write_end(const char *where, struct journal_handle *handle, struct inode *inode, struct page *page, int ret,
		     unsigned copied)
{
	if (int r = end_write_marks(handle, inode); !ret)
		ret = r;
	int ret2 = ext3_journal_end(where, handle);
	if (!ret)
		ret = ret2;
	unlock_page(page);
	page_cache_release(page);
	return ret ? ret : (int)copied;
}

int ext3_ordered_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			   unsigned copied, struct page *page, void *fsdata)
{
	struct journal_handle *handle = journal_current_handle();
	struct inode *inode = mapping->host;
	unsigned from = (unsigned)(pos & (PAGE_SIZE - 1)), to = from + len;
	// The buffers join the transaction as ordered data before the new size is recorded, so a
	// commit can't publish the size without writing the data first.
	int ret = ext3_for_page_buffers(handle, page_buffers(page), from, to, nullptr, ext3_journal_dirty_data);
	if (!ret) {
		loff_t new_i_size = pos + copied;
		// i_disksize only grows here, and does so before ext3_common_write_end, whose
		// mark_inode_dirty then already finds the new value.
		if (new_i_size > EXT3_I(inode)->i_disksize)
			EXT3_I(inode)->i_disksize = new_i_size;
		int r = ext3_common_write_end(file, mapping, pos, len, copied, page, fsdata);
		copied = (unsigned)r;
		if (r < 0)
			ret = r;
	}
	return finish_write_end("ext3_ordered_write_end", handle, inode, page, ret, copied);
}

// Same as the ordered version without filing the buffers with the journal, so after a crash the
// metadata may point to blocks whose data never reached the disk.
int ext3_writeback_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			     unsigned copied, struct page *page, void *fsdata)
{
	struct journal_handle *handle = journal_current_handle();
	struct inode *inode = mapping->host;
	loff_t new_i_size = pos + copied;
	if (new_i_size > EXT3_I(inode)->i_disksize)
		EXT3_I(inode)->i_disksize = new_i_size;
	int ret = 0, r = ext3_common_write_end(file, mapping, pos, len, copied, page, fsdata);
	copied = (unsigned)r;
	if (r < 0)
		ret = r;
	return finish_write_end("ext3_writeback_write_end", handle, inode, page, ret, copied);
}

int ext3_journalled_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			      unsigned copied, struct page *page, void *)
{
	(void)file;
	struct journal_handle *handle = journal_current_handle();
	struct inode *inode = mapping->host;
	int ret = 0, partial = 0;
	unsigned from = (unsigned)(pos & (PAGE_SIZE - 1)), to = from + len;
	// If only 100 of 4096 bytes arrived and the page was not up to date, the rest of its buffers
	// would hold unread contents. The copy then counts as 0, the newly allocated buffers are
	// zeroed from the start of the range, and the caller can try again.
	if (copied < len) {
		if (!PageUptodate(page))
			copied = 0;
		page_zero_new_buffers(page, from + copied, to);
	}
	// The whole range is journalled, not just the copied part, because ext3_write_begin got write
	// access for all of it and new buffers may have been zeroed.
	ret = ext3_for_page_buffers(handle, page_buffers(page), from, to, &partial, write_end_fn);
	if (!partial)
		SetPageUptodate(page);
	if (pos + copied > inode->i_size)
		inode->i_size = pos + copied;
	// Tells ext3_map_for_bmap that this file's latest data may exist only in the journal.
	EXT3_I(inode)->i_state |= EXT3_STATE_JDATA;
	if (inode->i_size > EXT3_I(inode)->i_disksize) {
		EXT3_I(inode)->i_disksize = inode->i_size;
		// When the mark is deferred, finish_write_end makes the update through end_write_marks;
		// otherwise it is made here, while the handle is still open.
		if (!ext3_defer_inode_mark(handle, inode))
			if (int r = ext3_mark_inode_changed(handle, inode); !ret)
				ret = r;
	}
	return finish_write_end("ext3_journalled_write_end", handle, inode, page, ret, copied);
}

// A write-back call from inside a handle would nest: the page waits.
bool writepage_nested(struct page *page, struct writeback_control *wbc)
{
	if (!journal_current_handle())
		return false;
	// The page is made dirty again before it is unlocked, so a later write-back finds it. The
	// callers return 0, as the page is postponed and not failed.
	redirty_page_for_writepage(wbc, page);
	unlock_page(page);
	return true;
}

int ext3_ordered_writepage(struct page *page, struct writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	if (writepage_nested(page, wbc))
		return 0;
	struct journal_handle *handle = ext3_journal_start_sb(inode->i_sb, ext3_writepage_credits(inode));
	if (IS_ERR(handle)) {
		redirty_page_for_writepage(wbc, page);
		unlock_page(page);
		return (int)PTR_ERR(handle);
	}
	// A page dirtied through a mapping may have no buffers. They are created dirty and up to date,
	// since block_write_full_page writes only dirty buffers and the page's contents are already
	// valid.
	if (!page_has_buffers(page))
		create_empty_buffers(page, inode->i_sb->s_blocksize, (1ul << BH_Dirty) | (1ul << BH_Uptodate));
	// block_write_full_page unlocks the page, after which its buffers could be detached and freed.
	// The extra references keep the ring usable for the pass that files the data with the journal,
	// so from there on the code works from head and no longer touches the page.
	struct buffer_head *head = page_buffers(page);
	(void)ext3_for_page_buffers(handle, head, 0, PAGE_SIZE, nullptr, ext3_buffer_hold);
	int ret = block_write_full_page(page, ext3_get_block, wbc);
	if (!ret)
		ret = ext3_for_page_buffers(handle, head, 0, PAGE_SIZE, nullptr, ext3_dirty_data_if_mapped);
	(void)ext3_for_page_buffers(handle, head, 0, PAGE_SIZE, nullptr, ext3_buffer_release_hold);
	int err = ext3_journal_end("ext3_ordered_writepage", handle);
	return ret ? ret : err;
}

int ext3_writeback_writepage(struct page *page, struct writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	if (writepage_nested(page, wbc))
		return 0;
	struct journal_handle *handle = ext3_journal_start_sb(inode->i_sb, ext3_writepage_credits(inode));
	if (IS_ERR(handle)) {
		redirty_page_for_writepage(wbc, page);
		unlock_page(page);
		return (int)PTR_ERR(handle);
	}
	unsigned long opts = EXT3_SB(inode->i_sb)->s_mount_options;
	// Writing without buffer heads is possible only in writeback mode, where no buffer has to be
	// filed with a transaction. Either helper unlocks the page.
	int ret = (opts & EXT3_MOUNT_NOBH) && (opts & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_WRITEBACK_DATA
			  ? nobh_writepage(page, ext3_get_block, wbc)
			  : block_write_full_page(page, ext3_get_block, wbc);
	int err = ext3_journal_end("ext3_writeback_writepage", handle);
	return ret ? ret : err;
}

int ext3_journalled_writepage(struct page *page, struct writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	if (writepage_nested(page, wbc))
		return 0;
	struct journal_handle *handle = ext3_journal_start_sb(inode->i_sb, ext3_writepage_credits(inode));
	if (IS_ERR(handle)) {
		redirty_page_for_writepage(wbc, page);
		unlock_page(page);
		return (int)PTR_ERR(handle);
	}
	int ret, err;
	// Such a page was dirtied without a handle, so its contents are not in the journal yet. It is
	// mapped and journalled here as a write would do it, and no direct write to its place on disk
	// is started. The flag is cleared first, so a later dirtying is noticed again.
	if (!page_has_buffers(page) || PageChecked(page)) {
		ClearPageChecked(page);
		ret = block_prepare_write(page, 0, PAGE_SIZE, ext3_get_block);
		if (ret) {
			(void)ext3_journal_end("ext3_journalled_writepage", handle);
			unlock_page(page);
			return ret;
		}
		// Write access has to come before write_end_fn marks the same buffers as journalled
		// metadata. Both passes cover the whole page, and the first error is kept.
		ret = ext3_for_page_buffers(handle, page_buffers(page), 0, PAGE_SIZE, nullptr, do_journal_get_write_access);
		err = ext3_for_page_buffers(handle, page_buffers(page), 0, PAGE_SIZE, nullptr, write_end_fn);
		if (!ret)
			ret = err;
		EXT3_I(inode)->i_state |= EXT3_STATE_JDATA;
		unlock_page(page);
	} else {
		ret = block_write_full_page(page, ext3_get_block, wbc);
	}
	err = ext3_journal_end("ext3_journalled_writepage", handle);
	return ret ? ret : err;
}

int ext3_read_page(struct file *, struct page *page) { return mpage_readpage(page, ext3_get_block); }

int ext3_read_pages(struct file *, struct address_space *mapping, struct list_head *pages, unsigned nr_pages)
{
	return mpage_readpages(mapping, pages, nr_pages, ext3_get_block);
}

// A store through a mapping has no handle to journal with. The flag leaves that work to
// ext3_journalled_writepage and is set before the page becomes dirty, so write-back can't see the
// dirty page without it.
int ext3_journalled_page_dirty(struct page *page)
{
	SetPageChecked(page);
	return __set_page_dirty_nobuffers(page);
}

// A caller of bmap may read the returned block straight from the device. Journalled data might not
// be there yet, so the journal is flushed first, with new updates locked out meanwhile. If the
// flush fails, the answer is 0, which means no block.
unsigned long ext3_map_for_bmap(struct address_space *mapping, unsigned long block)
{
	struct inode *inode = mapping->host;
	if (EXT3_I(inode)->i_state & EXT3_STATE_JDATA) {
		struct jbd_journal *journal = EXT3_SB(inode->i_sb)->s_journal;
		EXT3_I(inode)->i_state &= ~EXT3_STATE_JDATA;
		journal_lock_updates(journal);
		int err = journal_flush(journal);
		journal_unlock_updates(journal);
		if (err)
			return 0;
	}
	return (unsigned long)generic_block_bmap(mapping, block, ext3_get_block);
}

void ext3_page_invalidate(struct page *page, unsigned long offset)
{
	// Only offset 0 drops the whole page; with any other offset the front part stays and may still
	// need journalling.
	if (offset == 0)
		ClearPageChecked(page);
	journal_invalidatepage(EXT3_SB(page->mapping->host->i_sb)->s_journal, page, offset);
}

// Returns 0 when the page can't be released, either because it has no buffers to free or because
// the journal still needs them.
int ext3_page_release(struct page *page, gfp_t wait)
{
	if (PageChecked(page))
		printk(KERN_WARNING "ext3_page_release: a page with unjournalled buffers\n");
	if (!page_has_buffers(page))
		return 0;
	return journal_try_to_free_buffers(EXT3_SB(page->mapping->host->i_sb)->s_journal, page, wait);
}

ssize_t ext3_direct_IO(int rw, struct kiocb *iocb, const struct iovec *iov, loff_t offset, unsigned long nr_segs)
{
	struct file *file = iocb->file;
	struct inode *inode = file->f_mapping->host;
	struct ext3_incore_inode *ei = EXT3_I(inode);
	bool orphan = false;
	ssize_t ret;
	size_t count = 0;
	for (unsigned long i = 0; i < nr_segs; i++)
		count += iov[i].iov_len;
	// An extending write puts the inode on the orphan list first. If the machine stops midway,
	// recovery cuts the file back to i_disksize and frees the blocks past it. For a 10000-byte
	// file, 4096 bytes at offset 8192 end at 12288 and take this path.
	if (rw == WRITE && offset + (loff_t)count > inode->i_size) {
		struct journal_handle *handle = ext3_journal_start_sb(inode->i_sb, 2);
		if (IS_ERR(handle))
			return PTR_ERR(handle);
		int err = ext3_orphan_add(handle, inode);
		if (err) {
			(void)ext3_journal_end("ext3_direct_IO", handle);
			return err;
		}
		orphan = true;
		ei->i_disksize = inode->i_size;
		(void)ext3_journal_end("ext3_direct_IO", handle);
	}
	ret = __blockdev_direct_IO(rw, iocb, inode, inode->i_sb->s_bdev, iov, offset, nr_segs, ext3_get_block, nullptr,
				   DIO_LOCKING);
	if (orphan) {
		struct journal_handle *handle = ext3_journal_start_sb(inode->i_sb, 2);
		if (IS_ERR(handle)) {
			// The size stays; the orphan entry must not outlive this call in memory.
			ext3_orphan_del(nullptr, inode);
			return PTR_ERR(handle);
		}
		// An inode with no links left has to stay on the orphan list, since that entry is what
		// gets it deleted after a crash.
		if (inode->i_nlink)
			ext3_orphan_del(handle, inode);
		if (ret > 0) {
			// The size follows what was really written, so a partial write extends the file only
			// that far. Removing the orphan entry and setting the new size share one handle and
			// commit together.
			loff_t end = offset + ret;
			if (end > inode->i_size) {
				ei->i_disksize = end;
				inode->i_size = end;
				(void)ext3_mark_inode_changed(handle, inode);
			}
		}
		int err = ext3_journal_end("ext3_direct_IO", handle);
		// A journal error replaces only a zero result; a byte count or an earlier error is kept.
		if (ret == 0)
			ret = err;
	}
	return ret;
}

const struct address_space_operations ext3_ordered_ops = {
	.writepage = ext3_ordered_writepage,
	.readpage = ext3_read_page,
	.sync_page = block_sync_page,
	.readpages = ext3_read_pages,
	.write_begin = ext3_write_begin,
	.write_end = ext3_ordered_write_end,
	.bmap = ext3_map_for_bmap,
	.invalidatepage = ext3_page_invalidate,
	.releasepage = ext3_page_release,
	.direct_IO = ext3_direct_IO,
};

const struct address_space_operations ext3_writeback_ops = {
	.writepage = ext3_writeback_writepage,
	.readpage = ext3_read_page,
	.sync_page = block_sync_page,
	.readpages = ext3_read_pages,
	.write_begin = ext3_write_begin,
	.write_end = ext3_writeback_write_end,
	.bmap = ext3_map_for_bmap,
	.invalidatepage = ext3_page_invalidate,
	.releasepage = ext3_page_release,
	.direct_IO = ext3_direct_IO,
};

// The only table with its own set_page_dirty, which flags pages for journalling. It has no
// direct_IO, because that path would write data to its blocks without passing through the journal.
const struct address_space_operations ext3_journalled_ops = {
	.writepage = ext3_journalled_writepage,
	.readpage = ext3_read_page,
	.sync_page = block_sync_page,
	.set_page_dirty = ext3_journalled_page_dirty,
	.readpages = ext3_read_pages,
	.write_begin = ext3_write_begin,
	.write_end = ext3_journalled_write_end,
	.bmap = ext3_map_for_bmap,
	.invalidatepage = ext3_page_invalidate,
	.releasepage = ext3_page_release,
};

ssize_t ext3_file_write_and_commit(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	struct file *file = iocb->file;
	struct inode *inode = file->f_dentry->d_inode;
	ssize_t ret = generic_file_aio_write(iocb, iov, nr_segs, pos);
	if (ret <= 0)
		return ret;
	// Under O_SYNC the generic write syncs data and inode itself, so only journalled data still
	// needs a commit. Without O_SYNC the inode's own sync setting decides. A failed commit hides
	// the byte count behind the error.
	bool commit = (file->f_flags & O_SYNC) ? ext3_should_journal_data(inode) : ext3_inode_sync(inode);
	if (commit) {
		int err = ext3_force_commit(inode->i_sb);
		if (err)
			return err;
	}
	return ret;
}

int ext3_file_release(struct inode *inode, struct file *file)
{
	// A count of 1 means this file is the last writer, so the block reservation has no further
	// use. The mutex keeps the discard apart from allocation and truncation.
	if ((file->f_mode & FILE_MODE_WRITE) && atomic_read(&inode->i_writecount) == 1) {
		mutex_lock(&EXT3_I(inode)->truncate_mutex);
		ext3_window_discard(inode);
		mutex_unlock(&EXT3_I(inode)->truncate_mutex);
	}
	return 0;
}

} // namespace

// True for everything but regular files, whatever the mount mode; for those, either the mount
// option or the inode's own flag is enough.
bool ext3_should_journal_data(struct inode *inode)
{
	if (!S_ISREG(inode->i_mode))
		return true;
	if ((EXT3_SB(inode->i_sb)->s_mount_options & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_JOURNAL_DATA)
		return true;
	return EXT3_I(inode)->i_flags & EXT3_JOURNAL_DATA_FL;
}

// Has to agree with ext3_should_journal_data. ext3_write_begin asks that function whether to get
// write access, while the write_end comes from the table chosen here; if they differed,
// write_end_fn would pass buffers to the journal without access.
void ext3_choose_aops(struct inode *inode)
{
	unsigned long mode = EXT3_SB(inode->i_sb)->s_mount_options & EXT3_MOUNT_DATA_FLAGS;
	if (!S_ISREG(inode->i_mode) || (EXT3_I(inode)->i_flags & EXT3_JOURNAL_DATA_FL) ||
	    mode == EXT3_MOUNT_JOURNAL_DATA)
		inode->i_mapping->a_ops = &ext3_journalled_ops;
	else if (mode == EXT3_MOUNT_ORDERED_DATA)
		inode->i_mapping->a_ops = &ext3_ordered_ops;
	else
		inode->i_mapping->a_ops = &ext3_writeback_ops;
}

int ext3_journal_dirty_data(struct journal_handle *handle, struct buffer_head *bh)
{
	int err = journal_dirty_data(handle, bh);
	if (err)
		ext3_abort_handle("ext3_journal_dirty_data", "journal_dirty_data", bh, handle, err);
	return err;
}

int ext3_file_fsync(struct file *file, struct dentry *dentry, int datasync)
{
	(void)file;
	struct inode *inode = dentry->d_inode;
	// Waiting for a commit while this task holds a handle open would never finish, as the commit
	// waits for that handle.
	if (journal_current_handle())
		return -EIO;
	// Data and metadata are in the same journal, so one commit covers both.
	if (ext3_should_journal_data(inode))
		return ext3_force_commit(inode->i_sb);
	// I_DIRTY_DATASYNC marks changes needed to reach the data, such as a new size. Without it,
	// fdatasync can ignore timestamp changes.
	if (datasync && !(inode->i_state & I_DIRTY_DATASYNC))
		return 0;
	if (inode->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) {
		struct writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_ALL;
		// With no pages to write, sync_inode deals with the inode alone and waits for it because
		// of WB_SYNC_ALL.
		wbc.pages_to_write = 0;
		return sync_inode(inode, &wbc);
	}
	return 0;
}

const struct file_operations ext3_file_ops = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = ext3_file_write_and_commit,
	.unlocked_ioctl = ext3_ioctl_entry,
	.compat_ioctl = ext3_ioctl32,
	.mmap = generic_file_mmap,
	.open = generic_file_open,
	.release = ext3_file_release,
	.fsync = ext3_file_fsync,
	.splice_write = generic_file_splice_write,
	.splice_read = generic_file_splice_read,
};
