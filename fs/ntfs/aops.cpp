// The page cache of attribute values: a non-resident value's pages read and
// written block by block through their own buffers (blocks the device's
// cache holds are kept in step with it), a resident value's page copied
// to and from its record, and the buffer-level preparation of written
// pages that fills holes a cluster at a time. $MFT's pages hold records:
// read with their fixups undone, written record by record.
#include "ntfs.h"
#include <quarn/backing-dev.h>
#include <quarn/bit_spinlock.h>
#include <quarn/buffer_head.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/writeback.h>

namespace {

// A page of $MFT from its runs through the device's buffers (the cache the
// mirror and every other path use), its records' fixups undone.
int read_mft_page(struct page *page)
{
	struct inode *vi = page->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	struct ntfs_mount_info *vol = NTFS_SB(vi->i_sb);
	u32 bs = (u32)vi->i_sb->s_blocksize;
	u8 *dst = (u8 *)page_address(page);
	s64 pos = (s64)page->index << PAGE_SHIFT;
	int err = 0;
	down_read(&ni->runlist_lock);
	for (u32 off = 0; off < PAGE_SIZE && !err; off += bs) {
		s64 left, lcn = ntfs_rl_vcn_to_lcn(&vol->mft_runs, (pos + off) >> vol->cluster_log2, &left);
		if (lcn < 0 || lcn >= vol->total_clusters) {
			// Past the allocation or a hole: nothing of a record lies there.
			memset(dst + off, 0, bs);
			continue;
		}
		s64 at = (lcn << vol->cluster_log2) + ((pos + off) & vol->cluster_offset_mask);
		err = ntfs_read_volume(vol, at, dst + off, bs);
		if (err)
			ntfs_error_in(vi->i_sb, "ntfs_end_buffer_async_read", "Buffer I/O error, logical block 0x%llx.",
				      (unsigned long long)(at >> vi->i_sb->s_blocksize_bits));
	}
	up_read(&ni->runlist_lock);
	if (err) {
		SetPageError(page);
		unlock_page(page);
		return err;
	}
	// A torn record keeps the mark the fixup leaves for its reader.
	for (u32 r = 0; r < PAGE_SIZE; r += ni->index_block_size)
		(void)mst_fixup_after_read(dst + r, ni->index_block_size);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

struct value_sizes {
	s64 allocated, initialized, size;
};

value_sizes read_sizes(struct ntfs_inode_info *ni)
{
	rw_lock_guard<false, irq_mode::save> g(ni->size_lock);
	return {ni->allocated_bytes, ni->initialized_size, VFS_I(ni)->i_size};
}

// The device keeps its own copy of a block once a path that reads the
// volume directly has read it: a page buffer reads from that copy, and its
// writes keep the copy in step, so neither cache serves older bytes.
bool read_from_alias(struct buffer_head *bh)
{
	struct buffer_head *alias = __find_get_block(bh->bdev, bh->blocknr, (unsigned)bh->size);
	if (!alias)
		return false;
	// Read as the device's own readers read it: up to date is enough.
	bool ok = buffer_uptodate(alias);
	if (ok)
		memcpy(bh->data, alias->data, bh->size);
	brelse(alias);
	return ok;
}

void update_alias(struct buffer_head *bh)
{
	struct buffer_head *alias = __find_get_block(bh->bdev, bh->blocknr, (unsigned)bh->size);
	if (!alias)
		return;
	lock_buffer(alias);
	memcpy(alias->data, bh->data, bh->size);
	set_buffer_uptodate(alias);
	// The page buffer's write carries these bytes; an older dirty copy
	// written after it would undo them.
	clear_buffer_dirty(alias);
	unlock_buffer(alias);
	brelse(alias);
}

void zero_buffer(struct buffer_head *bh, u32 from = 0)
{
	if (from < bh->size)
		memset(bh->data + from, 0, bh->size - from);
}

void unmap_buffer(struct buffer_head *bh)
{
	clear_buffer_mapped(bh);
	bh->blocknr = ~0ull;
}

// The last run found: the buffers after it in the page usually lie in it.
struct run_cache {
	s64 vcn = -1, lcn = 0, left = 0;
};

// The LCN of vcn under runlist_lock held for reading (*locked), the lock
// let go while a missing part is mapped; *retried once it was.
s64 lookup_lcn(struct ntfs_inode_info *ni, s64 vcn, run_cache *rc, bool *locked, bool *retried, int *err)
{
	if (rc->vcn >= 0 && vcn >= rc->vcn && vcn < rc->vcn + rc->left)
		return rc->lcn + (vcn - rc->vcn);
	*err = 0;
	for (;;) {
		if (!*locked) {
			down_read(&ni->runlist_lock);
			*locked = true;
		}
		s64 left, lcn = ntfs_rl_vcn_to_lcn(&ni->runs, vcn, &left);
		if (lcn >= 0)
			*rc = {vcn, lcn, left};
		if (lcn != LCN_RL_NOT_MAPPED || *retried)
			return lcn;
		up_read(&ni->runlist_lock);
		*locked = false;
		*rc = {};
		*retried = true;
		*err = ntfs_map_runlist(ni, vcn);
		if (*err == -ENOENT) {
			*err = 0;
			return LCN_ENOENT;
		}
		if (*err)
			return LCN_RL_NOT_MAPPED;
	}
}

// A torn record keeps the mark the fixup leaves for its reader.
void mst_fixup_page(struct ntfs_inode_info *ni, struct page *page)
{
	u32 recs = PAGE_SIZE / ni->index_block_size;
	BUG_ON(!recs);
	for (u32 i = 0; i < recs; i++)
		(void)mst_fixup_after_read((u8 *)page_address(page) + i * ni->index_block_size, ni->index_block_size);
}

// The page's buffers that need reading, the others settled: mapped or
// zeroed past the allocation, in holes and past the initialized size.
int map_read_buffers(struct page *page, struct buffer_head **arr)
{
	struct inode *vi = page->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	struct ntfs_mount_info *vol = ni->vol;
	unsigned bits = vi->i_sb->s_blocksize_bits;
	value_sizes sz = read_sizes(ni);
	s64 alloc_end = (sz.allocated + (1 << bits) - 1) >> bits;
	s64 init = sz.initialized < sz.size ? sz.initialized : sz.size;
	s64 valid_end = (init + (1 << bits) - 1) >> bits;
	s64 iblock = (s64)page->index << (PAGE_SHIFT - bits);
	struct buffer_head *head = page_buffers(page), *bh = head;
	run_cache rc;
	bool locked = false;
	int nr = 0;
	do {
		if (buffer_uptodate(bh))
			continue;
		if (buffer_mapped(bh)) {
			arr[nr++] = bh;
			continue;
		}
		bh->bdev = vi->i_sb->s_bdev;
		s64 lcn = LCN_ENOENT, at = iblock << bits;
		s64 vcn = at >> vol->cluster_log2;
		bool retried = false;
		int err = 0;
		if (iblock < alloc_end)
			lcn = lookup_lcn(ni, vcn, &rc, &locked, &retried, &err);
		if (lcn >= 0) {
			map_bh(bh, bh->bdev, (u64)(((lcn << vol->cluster_log2) + (at & vol->cluster_offset_mask)) >> bits));
			if (iblock < valid_end && !read_from_alias(bh)) {
				arr[nr++] = bh;
				continue;
			}
			// Past the initialized size the clusters' bytes are not data.
			zero_buffer(bh, at < init ? (u32)(init - at) : 0);
			set_buffer_uptodate(bh);
			continue;
		}
		unmap_buffer(bh);
		zero_buffer(bh);
		if (lcn == LCN_HOLE || lcn == LCN_ENOENT) {
			set_buffer_uptodate(bh);
			continue;
		}
		SetPageError(page);
		ntfs_error_in(vi->i_sb, "ntfs_read_block", "Failed to read from inode 0x%lx, attribute type 0x%x, vcn "
			      "0x%llx, offset 0x%x because its location on disk could not be determined%s (error code %i).",
			      ni->mft_no, ntfs_value_type(ni), (unsigned long long)vcn, (u32)(at & vol->cluster_offset_mask),
			      retried && !err ? " even after retrying" : "", err ? err : -EIO);
	} while (iblock++, (bh = bh->this_page) != head);
	if (locked)
		up_read(&ni->runlist_lock);
	return nr;
}

int ntfs_read_block(struct page *page)
{
	struct inode *vi = page->mapping->host;
	if (!page_has_buffers(page))
		create_empty_buffers(page, vi->i_sb->s_blocksize, 0);
	if (!page_has_buffers(page)) {
		unlock_page(page);
		return -ENOMEM;
	}
	struct buffer_head *arr[PAGE_SIZE / NTFS_BLOCK_SIZE];
	int nr = map_read_buffers(page, arr);
	if (!nr) {
		int err = PageError(page) ? -EIO : 0;
		if (!err && test_bit(NI_MstProtected, &NTFS_I(vi)->state))
			mst_fixup_page(NTFS_I(vi), page);
		if (!err)
			SetPageUptodate(page);
		unlock_page(page);
		return err;
	}
	for (int i = 0; i < nr; i++) {
		lock_buffer(arr[i]);
		arr[i]->end_io = ntfs_end_buffer_async_read;
		set_buffer_async_read(arr[i]);
	}
	// The last completion unlocks the page: nothing of it is touched after.
	for (int i = 0; i < nr; i++) {
		struct buffer_head *bh = arr[i];
		if (!buffer_uptodate(bh))
			(void)submit_bh(READ, bh);
		else
			ntfs_end_buffer_async_read(bh, 1);
	}
	return 0;
}

} // namespace

extern "C" void ntfs_end_buffer_async_read(struct buffer_head *bh, int uptodate)
{
	struct page *page = bh->page;
	struct inode *vi = page->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	if (uptodate) {
		set_buffer_uptodate(bh);
		s64 at = ((s64)page->index << PAGE_SHIFT) + (bh->data - (char *)page_address(page));
		value_sizes sz = read_sizes(ni);
		s64 limit = sz.initialized < sz.size ? sz.initialized : sz.size;
		// The block straddles the initialized size: its tail is not data.
		if (at + (s64)bh->size > limit) {
			irq_off_guard g;
			zero_buffer(bh, limit > at ? (u32)(limit - at) : 0);
		}
	} else {
		clear_buffer_uptodate(bh);
		SetPageError(page);
		ntfs_error_in(vi->i_sb, "ntfs_end_buffer_async_read", "Buffer I/O error, logical block 0x%llx.",
			      (unsigned long long)bh->blocknr);
	}
	struct buffer_head *first = page_buffers(page);
	bool page_uptodate = true;
	{
		irq_off_guard g;
		bit_spin_lock(BH_Uptodate_Lock, &first->state);
		clear_buffer_async_read(bh);
		unlock_buffer(bh);
		struct buffer_head *tmp = bh;
		do {
			page_uptodate &= buffer_uptodate(tmp);
			if (buffer_async_read(tmp)) {
				BUG_ON(!buffer_locked(tmp));
				bit_spin_unlock(BH_Uptodate_Lock, &first->state);
				return;
			}
		} while ((tmp = tmp->this_page) != bh);
		bit_spin_unlock(BH_Uptodate_Lock, &first->state);
	}
	if (test_bit(NI_MstProtected, &ni->state)) {
		irq_off_guard g;
		mst_fixup_page(ni, page);
	}
	if (page_uptodate && !PageError(page))
		SetPageUptodate(page);
	unlock_page(page);
}

namespace {

// The resident value (page 0) or zeros (past it) into a page.
int read_resident_page(struct page *page)
{
	struct inode *vi = page->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	u8 *dst = (u8 *)page_address(page);
	if (page->index) {
		memset(dst, 0, PAGE_SIZE);
		SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}
	down_read(&ni->runlist_lock);
	if (ni->non_resident) {
		// Made non-resident meanwhile: the clusters hold the value now.
		up_read(&ni->runlist_lock);
		return ntfs_read_block(page);
	}
	value_sizes sz = read_sizes(ni);
	s64 n = ni->resident_len;
	n = n < sz.initialized ? n : sz.initialized;
	n = n < sz.size ? n : sz.size;
	n = n < (s64)PAGE_SIZE ? n : PAGE_SIZE;
	memcpy(dst, ni->resident, (size_t)n);
	memset(dst + n, 0, PAGE_SIZE - (size_t)n);
	up_read(&ni->runlist_lock);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

int read_normal_page(struct page *page)
{
	struct inode *vi = page->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	// A truncation in progress: the page lies past the end.
	if ((s64)page->index >= (vi->i_size + (s64)PAGE_SIZE - 1) >> PAGE_SHIFT) {
		memset(page_address(page), 0, PAGE_SIZE);
		SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}
	if (PageUptodate(page)) {
		unlock_page(page);
		return 0;
	}
	if (ni->encrypted) {
		unlock_page(page);
		return -EACCES;
	}
	if (ni->compressed && ni->non_resident)
		return ntfs_read_compressed_block(page);
	return ni->non_resident ? ntfs_read_block(page) : read_resident_page(page);
}

bool all_zero(const u8 *p, u32 n)
{
	const u64 *w = (const u64 *)p;
	for (u32 i = 0; i < n / 8; i++)
		if (w[i])
			return false;
	return true;
}

// A dirty buffer given its block, or why it cannot be written: 0 and the
// buffer mapped or settled (*skip), or the error that stops the page.
int map_write_buffer(struct page *page, struct buffer_head *bh, s64 iblock, run_cache *rc, bool *locked)
{
	struct inode *vi = page->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	struct ntfs_mount_info *vol = ni->vol;
	unsigned bits = vi->i_sb->s_blocksize_bits;
	s64 at = iblock << bits, vcn = at >> vol->cluster_log2;
	bool retried = false;
	int err = 0;
	bh->bdev = vi->i_sb->s_bdev;
	s64 lcn = lookup_lcn(ni, vcn, rc, locked, &retried, &err);
	if (lcn >= 0) {
		map_bh(bh, bh->bdev, (u64)(((lcn << vol->cluster_log2) + (at & vol->cluster_offset_mask)) >> bits));
		return 0;
	}
	unmap_buffer(bh);
	if (lcn == LCN_HOLE) {
		if (all_zero((const u8 *)bh->data, (u32)bh->size)) {
			// A hole reads as these zeros already.
			clear_buffer_dirty(bh);
			return 0;
		}
		ntfs_error_in(vi->i_sb, "ntfs_write_block", "Writing into sparse regions is not supported yet. Sorry.");
		return -EOPNOTSUPP;
	}
	if (lcn == LCN_ENOENT) {
		clear_buffer_dirty(bh);
		zero_buffer(bh);
		set_buffer_uptodate(bh);
		return 0;
	}
	err = err ? err : -EIO;
	ntfs_error_in(vi->i_sb, "ntfs_write_block", "Failed to write to inode 0x%lx, attribute type 0x%x, vcn 0x%llx, "
		      "offset 0x%x because its location on disk could not be determined%s (error code %i).",
		      ni->mft_no, ntfs_value_type(ni), (unsigned long long)vcn, (u32)(at & vol->cluster_offset_mask),
		      retried && err == -EIO ? " even after retrying" : "", err);
	return err;
}

// Every dirty buffer of the page within the size mapped; the first error.
int map_dirty_buffers(struct page *page)
{
	struct inode *vi = page->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	unsigned bits = vi->i_sb->s_blocksize_bits;
	value_sizes sz = read_sizes(ni);
	// The block holding the initialized size's end is data up to it (its
	// tail zeroed by the fill): only blocks wholly past it are refused.
	s64 size_end = (sz.size + (1 << bits) - 1) >> bits, init_block = (sz.initialized + (1 << bits) - 1) >> bits;
	s64 iblock = (s64)page->index << (PAGE_SHIFT - bits);
	struct buffer_head *head = page_buffers(page), *bh = head;
	run_cache rc;
	bool locked = false;
	int err = 0;
	do {
		if (iblock >= size_end) {
			// Zeroed by the caller: nothing past the end goes out.
			clear_buffer_dirty(bh);
			set_buffer_uptodate(bh);
			continue;
		}
		if (!buffer_dirty(bh))
			continue;
		if (iblock >= init_block && sz.initialized < sz.size) {
			// Zeros there are what a read gives already (a filled
			// cluster's tail past the write).
			if (all_zero((const u8 *)bh->data, (u32)bh->size)) {
				clear_buffer_dirty(bh);
				continue;
			}
			ntfs_error_in(vi->i_sb, "ntfs_write_block", "Writing beyond initialized size is not supported yet. "
				      "Sorry.");
			err = -EOPNOTSUPP;
			break;
		}
		if (buffer_mapped(bh))
			continue;
		if ((err = map_write_buffer(page, bh, iblock, &rc, &locked)))
			break;
	} while (iblock++, (bh = bh->this_page) != head);
	if (locked)
		up_read(&ni->runlist_lock);
	return err;
}

// Non-resident data: only blocks that have clusters are written; nothing
// is allocated here.
int ntfs_write_block(struct page *page, struct writeback_control *wbc)
{
	struct inode *vi = page->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	BUG_ON(!ni->non_resident || test_bit(NI_MstProtected, &ni->state));
	if (!page_has_buffers(page)) {
		BUG_ON(!PageUptodate(page));
		create_empty_buffers(page, vi->i_sb->s_blocksize, (1ul << BH_Uptodate) | (1ul << BH_Dirty));
		if (!page_has_buffers(page)) {
			ntfs_warning_in(vi->i_sb, "ntfs_write_block", "Error allocating page buffers.  Redirtying page so "
					"we try again later.");
			(void)redirty_page_for_writepage(wbc, page);
			unlock_page(page);
			return 0;
		}
	}
	int err = map_dirty_buffers(page);
	struct buffer_head *head = page_buffers(page), *bh = head;
	bool all_uptodate = true;
	do
		all_uptodate &= buffer_uptodate(bh);
	while ((bh = bh->this_page) != head);
	if (!PageUptodate(page) && all_uptodate)
		SetPageUptodate(page);
	struct buffer_head *arr[PAGE_SIZE / NTFS_BLOCK_SIZE];
	int nr = 0;
	do {
		if (buffer_mapped(bh) && buffer_dirty(bh)) {
			lock_buffer(bh);
			if (test_clear_buffer_dirty(bh)) {
				BUG_ON(!buffer_uptodate(bh));
				mark_buffer_async_write(bh);
				arr[nr++] = bh;
			} else {
				unlock_buffer(bh);
			}
		} else if (err && err != -ENOMEM) {
			clear_buffer_dirty(bh);
		}
	} while ((bh = bh->this_page) != head);
	if (err == -EOPNOTSUPP) {
		// The refused bytes never reach the disk: the next fsync or msync
		// says so.
		mapping_set_error(page->mapping, -EIO);
		err = 0;
	} else if (err == -ENOMEM) {
		ntfs_warning_in(vi->i_sb, "ntfs_write_block", "Error allocating memory. Redirtying page so we try again "
				"later.");
		(void)redirty_page_for_writepage(wbc, page);
		err = 0;
	} else if (err) {
		SetPageError(page);
	}
	BUG_ON(PageWriteback(page));
	(void)test_set_page_writeback(page);
	for (int i = 0; i < nr; i++) {
		update_alias(arr[i]);
		(void)submit_bh(WRITE, arr[i]);
	}
	unlock_page(page);
	if (!nr)
		end_page_writeback(page);
	return err;
}

// A resident value's page 0 into its record.
int write_resident_page(struct page *page, struct writeback_control *wbc)
{
	struct inode *vi = page->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	BUG_ON(page_has_buffers(page) || !PageUptodate(page));
	if (page->index) {
		ntfs_error_in(vi->i_sb, "ntfs_writepage", "BUG()! page->index (0x%lx) > 0.  Aborting write.", page->index);
		(void)test_set_page_writeback(page);
		end_page_writeback(page);
		unlock_page(page);
		return -EIO;
	}
	down_write(&ni->runlist_lock);
	if (ni->non_resident) {
		up_write(&ni->runlist_lock);
		return ntfs_write_block(page, wbc);
	}
	BUG_ON(PageWriteback(page));
	(void)test_set_page_writeback(page);
	u8 *src = (u8 *)page_address(page);
	s64 size = read_sizes(ni).size;
	int err = 0;
	if (ni->resident_len > size)
		err = ntfs_resident_resize(ni, (u32)size, nullptr, 0, 0);
	u32 n = ni->resident_len < PAGE_SIZE ? ni->resident_len : PAGE_SIZE;
	if (!err && memcmp(ni->resident, src, n))
		err = ntfs_resident_resize(ni, ni->resident_len, src, 0, n);
	up_write(&ni->runlist_lock);
	// Still locked: a writer past the value cannot have its bytes zeroed.
	if (!err)
		memset(src + n, 0, PAGE_SIZE - n);
	unlock_page(page);
	end_page_writeback(page);
	if (err == -ENOMEM) {
		ntfs_warning_in(vi->i_sb, "ntfs_writepage", "Error allocating memory. Redirtying page so we try again "
				"later.");
		(void)__set_page_dirty_nobuffers(page);
		return 0;
	}
	if (err) {
		ntfs_error_in(vi->i_sb, "ntfs_writepage", "Resident attribute write failed with error %i.", err);
		SetPageError(page);
		mapping_set_error(page->mapping, -EIO);
		NVolSetErrors(ni->vol);
	}
	return err;
}

int write_normal_page(struct page *page, struct writeback_control *wbc)
{
	struct inode *vi = page->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	s64 size = read_sizes(ni).size;
	if ((s64)page->index >= (size + (s64)PAGE_SIZE - 1) >> PAGE_SHIFT) {
		block_invalidatepage(page, 0);
		unlock_page(page);
		return 0;
	}
	if (ni->encrypted) {
		unlock_page(page);
		return -EACCES;
	}
	if (ni->non_resident && ni->compressed) {
		unlock_page(page);
		ntfs_error_in(vi->i_sb, "ntfs_writepage", "Writing to compressed files is not supported yet.  Sorry.");
		return -EOPNOTSUPP;
	}
	if (!ni->non_resident)
		return write_resident_page(page, wbc);
	// The end of the data: what lies past it is zero on every write-back.
	if ((s64)page->index >= size >> PAGE_SHIFT)
		memset((u8 *)page_address(page) + (size & (PAGE_SIZE - 1)), 0, PAGE_SIZE - (size & (PAGE_SIZE - 1)));
	return ntfs_write_block(page, wbc);
}

// A resident value's page made up to date before a partial write into it.
int prepare_resident_page(struct inode *vi, struct page *page, s64 pos, size_t bytes)
{
	s64 start = (s64)page->index << PAGE_SHIFT;
	if (PageUptodate(page) || (pos <= start && pos + (s64)bytes >= start + (s64)PAGE_SIZE))
		return 0;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	down_read(&ni->runlist_lock);
	int err = ntfs_fill_page(vi, start, (u8 *)page_address(page));
	up_read(&ni->runlist_lock);
	if (!err)
		SetPageUptodate(page);
	return err;
}

// The state of a buffer-level preparation: the write, the runlist lock as
// held, and the run the last buffers were mapped from.
struct prep {
	struct inode *vi;
	struct ntfs_inode_info *ni;
	struct ntfs_mount_info *vol;
	s64 pos, end, first_cluster, end_cluster, pages_start, pages_end;
	value_sizes sz;
	int lock; // 0 none, 1 read, 2 write
	s64 c_vcn, c_len, c_lcn;
	bool c_new; // the cached cluster was allocated by this call
	struct buffer_head *reads[4];
	int nr_reads;
};

void prep_lock(prep *p, bool write)
{
	if (p->lock == 2 || (p->lock == 1 && !write))
		return;
	if (p->lock == 1)
		up_read(&p->ni->runlist_lock);
	if (write)
		down_write(&p->ni->runlist_lock);
	else
		down_read(&p->ni->runlist_lock);
	p->lock = write ? 2 : 1;
}

void prep_unlock(prep *p)
{
	if (p->lock == 1)
		up_read(&p->ni->runlist_lock);
	else if (p->lock == 2)
		up_write(&p->ni->runlist_lock);
	p->lock = 0;
}

// A buffer the write covers only in part: its old bytes read (below the
// initialized size) or zeros.
void read_or_zero(prep *p, struct buffer_head *bh, s64 bpos)
{
	if (bpos < p->sz.initialized) {
		BUG_ON(p->nr_reads == (int)ARRAY_SIZE(p->reads));
		p->reads[p->nr_reads++] = bh;
		return;
	}
	zero_buffer(bh);
	set_buffer_uptodate(bh);
}

void map_from_cache(prep *p, struct buffer_head *bh, s64 bpos)
{
	struct ntfs_mount_info *vol = p->vol;
	s64 vcn = bpos >> vol->cluster_log2;
	s64 at = ((p->c_lcn + (vcn - p->c_vcn)) << vol->cluster_log2) + (bpos & vol->cluster_offset_mask);
	map_bh(bh, p->vi->i_sb->s_bdev, (u64)(at >> p->vi->i_sb->s_blocksize_bits));
}

// A buffer just mapped: made ready for the copy. A new cluster's buffers
// hold zeros wherever the write does not put its bytes.
void settle_mapped(prep *p, struct page *page, struct buffer_head *bh, s64 bpos)
{
	s64 bend = bpos + (s64)bh->size;
	bool outside = bend <= p->pos || bpos >= p->end;
	bool partial = !outside && (bpos < p->pos || bend > p->end);
	if (p->c_new)
		unmap_underlying_metadata(bh->bdev, bh->blocknr);
	if (PageUptodate(page))
		set_buffer_uptodate(bh);
	if (!p->c_new) {
		if (!buffer_uptodate(bh) && partial)
			read_or_zero(p, bh, bpos);
		return;
	}
	if (!buffer_uptodate(bh)) {
		// Whole, not just around the write: a copy that faults part way
		// leaves zeros, the bytes of a filled hole.
		zero_buffer(bh);
		set_buffer_uptodate(bh);
	}
	// Dirty whatever the copy does: the cluster's old bytes never show.
	mark_buffer_dirty(bh);
	if (!outside)
		set_buffer_new(bh);
}

int location_failed(prep *p, s64 vcn, s64 bpos, bool retried, int err)
{
	err = err ? err : -EIO;
	ntfs_error_in(p->vi->i_sb, "ntfs_prepare_pages_for_non_resident_write", "Failed to write to inode 0x%lx, "
		      "attribute type 0x%x, vcn 0x%llx, vcn offset 0x%x, because its location on disk could not be "
		      "determined%s (error code %i).",
		      p->ni->mft_no, ntfs_value_type(p->ni), (unsigned long long)vcn, (u32)(bpos & p->vol->cluster_offset_mask),
		      retried ? " even after retrying" : "", err);
	return err;
}

// The LCN of vcn with the run it starts, mapping the runlist's missing part.
s64 prep_lookup(prep *p, s64 vcn, s64 *left, bool *retried)
{
	prep_lock(p, false);
	s64 lcn = ntfs_rl_vcn_to_lcn(&p->ni->runs, vcn, left);
	if (lcn != LCN_RL_NOT_MAPPED)
		return lcn;
	*retried = true;
	prep_lock(p, true);
	lcn = ntfs_attr_vcn_to_lcn_nolock(p->ni, vcn, true);
	return lcn >= LCN_HOLE ? ntfs_rl_vcn_to_lcn(&p->ni->runs, vcn, left) : lcn;
}

#define PREP_FN "ntfs_prepare_pages_for_non_resident_write"

// Where a hole's filling stands, for its undo.
struct hole_fill {
	s64 vcn, lcn;
	struct ntfs_attr_ctx *ctx;
	u32 old_len;		// the extent's record length before
	s64 lowest, highest;	// the VCNs its mapping pairs cover
	bool mp_rebuilt, switched;
};

bool wide_header(const u8 *a) { return le16(a + 0x0C) & (ATTR_COMPRESSION_MASK | ATTR_IS_SPARSE); }

// The filled cluster counted in the first extent's compressed size.
void count_compressed(struct ntfs_inode_info *ni, u8 *a, s64 delta)
{
	rw_lock_guard<true, irq_mode::save> g(ni->size_lock);
	s64 csize = (s64)le64(a + 0x40) + delta;
	put_le64(a + 0x40, (u64)csize);
	VFS_I(ni)->i_blocks = (u64)csize >> 9;
}

// The extent's mapping pairs [lowest, highest] from the runlist into its
// record, resized for them.
int build_extent_pairs(struct ntfs_inode_info *ni, struct hole_fill *h, bool undo)
{
	struct ntfs_mount_info *vol = ni->vol;
	u8 *m = h->ctx->search_record, *a = h->ctx->attr;
	u32 mp_off = le16(a + 0x20);
	int size = undo ? (int)(h->old_len - mp_off) : ntfs_mapping_pairs_size(vol, &ni->runs, h->lowest, h->highest);
	if (size <= 0)
		return size ? size : -EIO;
	if (!undo) {
		int err = ntfs_resize_attr_record(m, a, mp_off + (u32)size);
		if (err == -ENOSPC) {
			ntfs_error_in(vol->sb, PREP_FN, "Not enough space in the mft record for the extended attribute "
				      "record.  This case is not implemented yet.");
			return -EOPNOTSUPP;
		}
		BUG_ON(err);
		h->mp_rebuilt = true;
	}
	memset(a + mp_off, 0, le32(a + 4) - mp_off);
	s64 stop;
	return ntfs_mapping_pairs_encode(vol, a + mp_off, (int)(le32(a + 4) - mp_off), &ni->runs, h->lowest, h->highest,
					 &stop);
}

// The record steps of a hole's filling: the extent holding the cluster
// takes the new mapping pairs; a sparse value counts the cluster.
int record_filled_hole(struct ntfs_inode_info *ni, struct hole_fill *h)
{
	struct ntfs_mount_info *vol = ni->vol;
	u32 type = ntfs_value_type(ni);
	struct ntfs_attr_ctx *ctx = h->ctx;
	int err = ntfs_find_own_attr(ni, h->vcn, ctx);
	if (err)
		return err == -ENOENT ? -EIO : err;
	u8 *a = ctx->attr;
	if (!a[8] || le16(a + 0x20) >= le32(a + 4))
		return -EIO;
	h->lowest = (s64)le64(a + 0x10);
	h->highest = (s64)le64(a + 0x18);
	s64 left;
	if (h->lowest > h->vcn || ntfs_rl_vcn_to_lcn(&ni->runs, h->lowest, &left) < LCN_HOLE)
		return -EIO;
	bool no_highest = !h->highest;
	if (no_highest)
		h->highest = (read_sizes(ni).allocated >> vol->cluster_log2) - 1;
	h->old_len = le32(a + 4);
	if ((err = build_extent_pairs(ni, h, false))) {
		if (err == -EOPNOTSUPP || !h->mp_rebuilt)
			return err;
		ntfs_error_in(vol->sb, PREP_FN, "Cannot fill hole in inode 0x%lx, attribute type 0x%x, because building "
			      "the mapping pairs failed with error code %i.", ni->mft_no, type, err);
		return -EIO;
	}
	if (no_highest)
		put_le64(a + 0x18, (u64)h->highest);
	if (ni->sparse || ni->compressed) {
		if (h->lowest) {
			set_mft_record_dirty(ctx->mapped_inode);
			ntfs_attr_ctx_rewind(ctx);
			h->switched = true;
			if ((err = ntfs_find_own_attr(ni, 0, ctx)))
				return err == -ENOENT ? -EIO : err;
			h->switched = false;
		}
		if (wide_header(ctx->attr))
			count_compressed(ni, ctx->attr, vol->cluster_bytes);
	}
	set_mft_record_dirty(ctx->mapped_inode);
	return 0;
}

// A hole's filling undone as far as it can be; what cannot marks the volume.
void undo_filled_hole(struct ntfs_inode_info *ni, struct hole_fill *h)
{
	struct ntfs_mount_info *vol = ni->vol;
	struct super_block *sb = vol->sb;
	struct ntfs_attr_ctx *ctx = h->ctx;
	if (h->switched) {
		BUG_ON(!ctx);
		ntfs_attr_ctx_rewind(ctx);
		if (ntfs_find_own_attr(ni, h->vcn, ctx)) {
			ntfs_error_in(sb, PREP_FN, "Failed to find required attribute extent of attribute in error code "
				      "path.  Run chkdsk to recover.");
			// The cluster stays, in the runlist and the extent's pairs.
			VFS_I(ni)->i_blocks += (u64)vol->cluster_bytes >> 9;
			if (ctx->mapped_inode && !IS_ERR_OR_NULL(ctx->search_record))
				set_mft_record_dirty(ctx->mapped_inode);
			NVolSetErrors(vol);
			return;
		}
	}
	if (ntfs_rl_punch_nolock(&ni->runs, h->vcn, 1)) {
		ntfs_error_in(sb, PREP_FN, "Failed to punch hole into attribute runlist in error code path.  Run chkdsk "
			      "to recover the lost cluster.");
		NVolSetErrors(vol);
		return;
	}
	struct ntfs_runlist one = {};
	mutex_lock(&vol->lcnbmp_lock);
	bool freed = !ntfs_rl_append(&one, h->vcn, h->lcn, 1) && ntfs_cluster_free(vol, &one, h->vcn, 1) == 1;
	mutex_unlock(&vol->lcnbmp_lock);
	ntfs_rl_free(&one);
	if (!freed) {
		ntfs_error_in(sb, PREP_FN, "Failed to release allocated cluster in error code path.  Run chkdsk to "
			      "recover the lost cluster.");
		NVolSetErrors(vol);
	}
	if (!h->mp_rebuilt)
		return;
	u8 *m = ctx->search_record, *a = ctx->attr;
	if (ntfs_resize_attr_record(m, a, h->old_len)) {
		ntfs_error_in(sb, PREP_FN, "Failed to restore attribute record in error code path.  Run chkdsk to "
			      "recover.");
		NVolSetErrors(vol);
	} else if (build_extent_pairs(ni, h, true)) {
		ntfs_error_in(sb, PREP_FN, "Failed to restore mapping pairs array in error code path.  Run chkdsk to "
			      "recover.");
		NVolSetErrors(vol);
	}
	set_mft_record_dirty(ctx->mapped_inode);
}

// One cluster for the hole at vcn: allocated into the runlist, then the
// mapping pairs of the extent that holds it rewritten in its record.
int fill_hole(prep *p, s64 vcn)
{
	struct ntfs_mount_info *vol = p->vol;
	struct ntfs_inode_info *ni = p->ni;
	prep_lock(p, true);
	s64 left, lcn = ntfs_rl_vcn_to_lcn(&ni->runs, vcn, &left);
	p->c_new = false;
	if (lcn == LCN_HOLE) {
		s64 c0 = vcn << vol->cluster_log2, c1 = c0 + vol->cluster_bytes;
		// The pages of this pass take the cluster's zeros themselves.
		s64 k0 = c0 > p->pages_start ? c0 : p->pages_start, k1 = c1 < p->pages_end ? c1 : p->pages_end;
		int err = ntfs_attr_alloc_clusters(ni, vcn, 1, k0, k1);
		struct hole_fill h = {vcn, ntfs_rl_vcn_to_lcn(&ni->runs, vcn, &left), nullptr, 0, 0, 0, false, false};
		if (err) {
			// Allocated, but its zeros could not be written.
			if (h.lcn >= 0)
				undo_filled_hole(ni, &h);
			return err;
		}
		u8 *m = map_mft_record(ni);
		err = IS_ERR(m) ? (int)PTR_ERR(m) : (h.ctx = ntfs_attr_ctx_alloc(ni, m)) ? record_filled_hole(ni, &h) : -ENOMEM;
		if (err)
			undo_filled_hole(ni, &h);
		if (h.ctx)
			ntfs_attr_ctx_free(h.ctx);
		if (!IS_ERR(m))
			release_mft_record(ni);
		if (err)
			return err;
		lcn = h.lcn;
		p->c_new = true;
		left = 1;
	}
	if (lcn < 0)
		return -EIO;
	p->c_vcn = vcn, p->c_lcn = lcn, p->c_len = left;
	return 0;
}

// An unmapped buffer outside the cache: mapped through the runlist (a hole
// under the write filled), or settled; 1 when settled, 0 mapped, or an error.
int map_new_buffer(prep *p, struct page *page, struct buffer_head *bh, s64 bpos)
{
	struct ntfs_mount_info *vol = p->vol;
	s64 vcn = bpos >> vol->cluster_log2, left = 0;
	bool retried = false;
	s64 lcn = prep_lookup(p, vcn, &left, &retried);
	if (lcn >= 0) {
		p->c_vcn = vcn, p->c_lcn = lcn, p->c_len = left, p->c_new = false;
		return 0;
	}
	if (lcn != LCN_HOLE && lcn != LCN_ENOENT)
		return location_failed(p, vcn, bpos, retried, lcn == LCN_ENOMEM ? -ENOMEM : -EIO);
	if (vol->cluster_bytes < PAGE_SIZE && (vcn < p->first_cluster || vcn >= p->end_cluster)) {
		unmap_buffer(bh);
		if (!PageUptodate(page))
			zero_buffer(bh);
		set_buffer_uptodate(bh);
		return 1;
	}
	// Inside the allocation the runlist must cover every cluster.
	if (lcn != LCN_HOLE)
		return location_failed(p, vcn, bpos, retried, -EIO);
	return fill_hole(p, vcn);
}

int prepare_buffer(prep *p, struct page *page, struct buffer_head *bh, s64 bpos)
{
	s64 bend = bpos + (s64)bh->size;
	clear_buffer_new(bh);
	if (buffer_mapped(bh)) {
		if (buffer_uptodate(bh))
			return 0;
		if (PageUptodate(page))
			set_buffer_uptodate(bh);
		else if (bend > p->pos && bpos < p->end && (bpos < p->pos || bend > p->end))
			read_or_zero(p, bh, bpos);
		return 0;
	}
	bh->bdev = p->vi->i_sb->s_bdev;
	s64 vcn = bpos >> p->vol->cluster_log2;
	if (p->c_vcn < 0 || vcn < p->c_vcn || vcn >= p->c_vcn + p->c_len) {
		if (bpos >= p->sz.allocated) {
			if (!PageUptodate(page))
				zero_buffer(bh);
			set_buffer_uptodate(bh);
			return 0;
		}
		int r = map_new_buffer(p, page, bh, bpos);
		if (r)
			return r < 0 ? r : 0;
		// A run reaching past the write needs the runlist no more.
		if (p->c_vcn + p->c_len >= p->end_cluster)
			prep_unlock(p);
	}
	map_from_cache(p, bh, bpos);
	settle_mapped(p, page, bh, bpos);
	return 0;
}

// The reads started for partly written buffers, waited for.
int finish_reads(prep *p)
{
	int err = 0;
	for (int i = 0; i < p->nr_reads; i++) {
		struct buffer_head *bh = p->reads[i];
		lock_buffer(bh);
		if (buffer_uptodate(bh) || read_from_alias(bh)) {
			set_buffer_uptodate(bh);
			unlock_buffer(bh);
			continue;
		}
		get_bh(bh);
		bh->end_io = end_buffer_read_sync;
		(void)submit_bh(READ, bh);
	}
	for (int i = 0; i < p->nr_reads; i++) {
		struct buffer_head *bh = p->reads[i];
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh)) {
			err = -EIO;
			continue;
		}
		s64 at = ((s64)bh->page->index << PAGE_SHIFT) + (bh->data - (char *)page_address(bh->page));
		if (at + (s64)bh->size > p->sz.initialized)
			zero_buffer(bh, p->sz.initialized > at ? (u32)(p->sz.initialized - at) : 0);
	}
	return err;
}

// A failed preparation: the buffers of clusters it allocated hold zeros
// and go to disk, so a filled hole never shows the cluster's old bytes.
void unwind_new_buffers(struct page **pages, unsigned nr)
{
	for (unsigned i = 0; i < nr; i++) {
		struct buffer_head *head = page_buffers(pages[i]), *bh = head;
		do {
			if (!buffer_new(bh))
				continue;
			clear_buffer_new(bh);
			if (!PageUptodate(pages[i]))
				zero_buffer(bh);
			set_buffer_uptodate(bh);
			mark_buffer_dirty(bh);
		} while ((bh = bh->this_page) != head);
	}
}

void clear_new_buffers(struct page **pages, unsigned nr)
{
	for (unsigned i = 0; i < nr; i++) {
		struct buffer_head *head = page_buffers(pages[i]), *bh = head;
		do
			clear_buffer_new(bh);
		while ((bh = bh->this_page) != head);
	}
}

// The page cache's own write pair, for callers other than the file write:
// the allocation and the initialized size are brought up to the write
// before its page is locked, as the file write does.
int ntfs_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **)
{
	struct inode *vi = mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	if (ni->compressed || ni->encrypted)
		return -EOPNOTSUPP;
	s64 end = pos + len;
	if (end > read_sizes(ni).allocated) {
		s64 r = ntfs_attr_extend_allocation(ni, end, -1, pos);
		if (r < 0)
			return (int)r;
		if (r < end)
			return -ENOSPC;
	}
	if (ni->non_resident && pos > read_sizes(ni).initialized)
		if (int err = ntfs_grow_initialized_size(ni, pos))
			return err;
	struct page *page = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT), flags);
	if (!page)
		return -ENOMEM;
	int err = ntfs_prepare_pages_for_write(&page, 1, pos, len);
	if (err) {
		unlock_page(page);
		page_cache_release(page);
		return err;
	}
	*pagep = page;
	return 0;
}

int ntfs_write_end(struct file *, struct address_space *, loff_t pos, unsigned len, unsigned copied,
		   struct page *page, void *)
{
	unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
	// A short copy into a page not read: its tail keeps what the fill left.
	if (copied < len && !PageUptodate(page))
		memset((u8 *)page_address(page) + from + copied, 0, len - copied);
	int err = ntfs_commit_pages_after_write(&page, 1, pos, copied);
	unlock_page(page);
	page_cache_release(page);
	return err ? err : (int)copied;
}

// The written bytes into the resident value; a page that was not up to date
// then takes the whole value, the written bytes included.
int commit_resident(struct inode *vi, struct page *page, s64 pos, u32 bytes)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	BUG_ON(page->index);
	s64 end = pos + bytes;
	u32 new_len = end > ni->data_size ? (u32)end : (u32)ni->data_size;
	int err = ntfs_resident_resize(ni, new_len, (const u8 *)page_address(page) + pos, (u32)pos, bytes);
	if (!err && !PageUptodate(page)) {
		err = ntfs_fill_page(vi, 0, (u8 *)page_address(page));
		if (!err)
			SetPageUptodate(page);
	}
	if (!err && end > vi->i_size) {
		rw_lock_guard<true, irq_mode::save> g(ni->size_lock);
		vi->i_size = end;
	}
	return err;
}

// A resident commit that failed: out of memory, a page that is up to date
// and a write inside the value go to the record at write-back instead.
int resident_commit_failed(struct inode *vi, struct page *page, s64 end, int err)
{
	if (err == -ENOMEM) {
		ntfs_warning_in(vi->i_sb, "ntfs_commit_pages_after_write", "Error allocating memory required to commit "
				"the write.");
		// Past the value the write-back would not keep the bytes: the
		// size is what has not changed.
		if (PageUptodate(page) && end <= vi->i_size) {
			ntfs_warning_in(vi->i_sb, "ntfs_commit_pages_after_write", "Page is uptodate, setting dirty so the "
					"write will be retried later on by the VM.");
			(void)__set_page_dirty_nobuffers(page);
			return 0;
		}
		ntfs_error_in(vi->i_sb, "ntfs_commit_pages_after_write", "Page is not uptodate.  Written data has been "
			      "lost.");
		return err;
	}
	err = err == -ENOENT ? -EIO : err;
	ntfs_error_in(vi->i_sb, "ntfs_commit_pages_after_write", "Resident attribute commit write failed with error "
		      "%i.", err);
	NVolSetErrors(NTFS_I(vi)->vol);
	return err;
}

// The written buffers up to date and dirty; a page whose other buffers are
// up to date too is up to date.
void commit_buffers(struct page *page, s64 pos, s64 end)
{
	if (!page_has_buffers(page))
		create_empty_buffers(page, page->mapping->host->i_sb->s_blocksize, 0);
	s64 bpos = (s64)page->index << PAGE_SHIFT;
	struct buffer_head *head = page_buffers(page), *bh = head;
	bool uptodate = true;
	do {
		s64 bend = bpos + (s64)bh->size;
		if (bend > pos && bpos < end) {
			set_buffer_uptodate(bh);
			mark_buffer_dirty(bh);
		} else if (!buffer_uptodate(bh)) {
			uptodate = false;
		}
		bpos = bend;
	} while ((bh = bh->this_page) != head);
	if (uptodate)
		SetPageUptodate(page);
}

} // namespace

// The locked pages ready for bytes at pos: a resident value's page read when
// the write covers it in part, a non-resident value's buffers prepared.
extern "C" int ntfs_prepare_pages_for_write(struct page **pages, unsigned nr, s64 pos, size_t bytes)
{
	struct inode *vi = pages[0]->mapping->host;
	if (NTFS_I(vi)->non_resident)
		return ntfs_prepare_pages_for_non_resident_write(pages, nr, pos, bytes);
	BUG_ON(nr != 1);
	return prepare_resident_page(vi, pages[0], pos, bytes);
}

extern "C" int ntfs_prepare_pages_for_non_resident_write(struct page **pages, unsigned nr, s64 pos, size_t bytes)
{
	BUG_ON(!nr);
	struct inode *vi = pages[0]->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	struct ntfs_mount_info *vol = ni->vol;
	// Refused before the page cache is reached; a mapping can still get here.
	if (ni->compressed || ni->encrypted)
		return -EOPNOTSUPP;
	for (unsigned i = 0; i < nr; i++)
		if (!page_has_buffers(pages[i]))
			create_empty_buffers(pages[i], vi->i_sb->s_blocksize, 0);
	prep p = {};
	p.vi = vi, p.ni = ni, p.vol = vol;
	p.pos = pos, p.end = pos + (s64)bytes;
	p.first_cluster = pos >> vol->cluster_log2;
	p.end_cluster = (p.end + vol->cluster_bytes - 1) >> vol->cluster_log2;
	p.pages_start = (s64)pages[0]->index << PAGE_SHIFT;
	p.pages_end = ((s64)pages[nr - 1]->index + 1) << PAGE_SHIFT;
	p.sz = read_sizes(ni);
	p.c_vcn = -1;
	int err = 0;
	unsigned i = 0;
	for (; i < nr && !err; i++) {
		s64 bpos = (s64)pages[i]->index << PAGE_SHIFT;
		struct buffer_head *head = page_buffers(pages[i]), *bh = head;
		do
			err = prepare_buffer(&p, pages[i], bh, bpos);
		while (!err && (bpos += (s64)bh->size, (bh = bh->this_page) != head));
	}
	prep_unlock(&p);
	if (!err)
		err = finish_reads(&p);
	if (!err) {
		clear_new_buffers(pages, nr);
		return 0;
	}
	unwind_new_buffers(pages, i);
	ntfs_error_in(vi->i_sb, "ntfs_prepare_pages_for_non_resident_write", "Failed.  Returning error code %i.", err);
	return err;
}

// The copied bytes made part of the file: the buffers dirtied, the
// initialized and data sizes raised past them.
extern "C" int ntfs_commit_pages_after_write(struct page **pages, unsigned nr, s64 pos, size_t bytes)
{
	BUG_ON(!nr);
	struct inode *vi = pages[0]->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	s64 end = pos + (s64)bytes;
	down_write(&ni->runlist_lock);
	if (!ni->non_resident) {
		BUG_ON(nr != 1);
		int err = commit_resident(vi, pages[0], pos, (u32)bytes);
		up_write(&ni->runlist_lock);
		if (err)
			return resident_commit_failed(vi, pages[0], end, err);
		(void)set_page_dirty(pages[0]);
		mark_inode_dirty(vi);
		return 0;
	}
	for (unsigned i = 0; i < nr; i++)
		commit_buffers(pages[i], pos, end);
	value_sizes sz = read_sizes(ni);
	int err = 0;
	// The record takes the sizes now: a write-back of the data alone must
	// find the bytes again.
	if (end > sz.initialized) {
		BUG_ON(end > sz.allocated);
		err = ntfs_attr_store_sizes(ni, end, end > vi->i_size ? end : -1);
	}
	up_write(&ni->runlist_lock);
	if (err) {
		// The pages stay dirty: a later write or truncate can still save them.
		ntfs_error_in(vi->i_sb, "ntfs_commit_pages_after_write",
			      "Failed to update initialized_size/i_size (error code %i).", err);
		if (err != -ENOMEM)
			NVolSetErrors(ni->vol);
		return err;
	}
	mark_inode_dirty(vi);
	return 0;
}

namespace {

int fill_from_disk(void *, struct page *page) { return ntfs_read_attr_page(nullptr, page); }

// One page's bytes [from, to) set to val through the page cache.
int set_in_page(struct inode *vi, unsigned long idx, u32 from, u32 to, u8 val, bool last)
{
	struct address_space *mapping = vi->i_mapping;
	struct page *page;
	if (from == 0 && to == PAGE_SIZE) {
		page = find_or_create_page(mapping, idx, GFP_NOFS);
		if (!page) {
			ntfs_error_in(vi->i_sb, "ntfs_attr_set", "Insufficient memory to grab page (index 0x%lx).", idx);
			return -ENOMEM;
		}
	} else {
		page = read_cache_page(mapping, idx, fill_from_disk, nullptr);
		if (IS_ERR(page)) {
			ntfs_error_in(vi->i_sb, "ntfs_attr_set", "Failed to read %s partial page (error, index 0x%lx).",
				      last ? "last" : "first", idx);
			return (int)PTR_ERR(page);
		}
		lock_page(page);
	}
	memset((u8 *)page_address(page) + from, val, to - from);
	if (from == 0 && to == PAGE_SIZE && page_has_buffers(page)) {
		// Written whole: every buffer holds its bytes now.
		struct buffer_head *head = page_buffers(page), *bh = head;
		do
			set_buffer_uptodate(bh);
		while ((bh = bh->this_page) != head);
	}
	SetPageUptodate(page);
	(void)set_page_dirty(page);
	unlock_page(page);
	page_cache_release(page);
	balance_dirty_pages_ratelimited_nr(mapping, 1);
	cond_resched();
	return 0;
}

} // namespace

extern "C" int ntfs_attr_set(struct ntfs_inode_info *ni, s64 ofs, s64 cnt, u8 val)
{
	struct inode *vi = VFS_I(ni);
	BUG_ON(ofs < 0 || cnt < 0 || ni->compressed || ni->encrypted);
	if (!cnt)
		return 0;
	if (ofs + cnt > vi->i_size) {
		ntfs_error(vi->i_sb, "Request exceeds end of attribute.");
		return -ESPIPE;
	}
	for (s64 pos = ofs, end = ofs + cnt; pos < end;) {
		unsigned long idx = (unsigned long)(pos >> PAGE_SHIFT);
		s64 page0 = (s64)idx << PAGE_SHIFT;
		u32 from = (u32)(pos - page0), to = end - page0 < (s64)PAGE_SIZE ? (u32)(end - page0) : PAGE_SIZE;
		if (int err = set_in_page(vi, idx, from, to, val, from == 0))
			return err;
		pos = page0 + to;
	}
	return 0;
}

extern "C" int ntfs_read_attr_page(struct file *, struct page *page)
{
	struct inode *vi = page->mapping->host;
	if (test_bit(NI_MstProtected, &NTFS_I(vi)->state)) {
		// A writer of records clears this while it holds the page.
		if (PageUptodate(page)) {
			unlock_page(page);
			return 0;
		}
		return vi == NTFS_SB(vi->i_sb)->mft_file_inode ? read_mft_page(page) : ntfs_read_block(page);
	}
	return read_normal_page(page);
}

namespace {

// The records of a page that go out, and the inodes whose record locks the
// writability check handed over for them.
struct mst_page_state {
	struct ntfs_inode_info *locked[PAGE_SIZE / NTFS_BLOCK_SIZE];
	u32 ofs[PAGE_SIZE / NTFS_BLOCK_SIZE];
	int nr_locked, nr_records;
	bool keep_dirty;
	int err;
};

bool first_buffer_dirty(struct page *page, u32 ofs)
{
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		if ((u32)(bh->data - (char *)page_address(page)) == ofs)
			return buffer_dirty(bh);
	} while ((bh = bh->this_page) != head);
	return false;
}

void clear_record_dirty(struct page *page, u32 ofs, u32 size)
{
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		u32 at = (u32)(bh->data - (char *)page_address(page));
		if (at >= ofs && at < ofs + size) {
			clear_buffer_dirty(bh);
			set_buffer_uptodate(bh);
		}
	} while ((bh = bh->this_page) != head);
}

unsigned long record_number(struct ntfs_mount_info *vol, struct page *page, u32 ofs)
{
	return (unsigned long)((((s64)page->index << PAGE_SHIFT) + ofs) >> vol->mft_record_log2);
}

// An index's dirty record goes out unless it lies past the value.
void choose_index_record(struct page *page, u32 ofs, u32 size, struct mst_page_state *st)
{
	struct inode *vi = page->mapping->host;
	if (((s64)page->index << PAGE_SHIFT) + ofs >= vi->i_size) {
		clear_record_dirty(page, ofs, size);
		return;
	}
	if (first_buffer_dirty(page, ofs))
		st->ofs[st->nr_records++] = ofs;
}

// Decided while the page is still up to date: an inode let go by the check
// may be read again through this very page.
void choose_record(struct ntfs_mount_info *vol, struct page *page, u32 ofs, struct mst_page_state *st)
{
	unsigned long mft_no = record_number(vol, page, ofs);
	if (mft_no >= (u64)vol->nr_mft_records) {
		clear_record_dirty(page, ofs, vol->mft_record_bytes);
		return;
	}
	if (!first_buffer_dirty(page, ofs))
		return;
	struct ntfs_inode_info *locked;
	if (!ntfs_mft_record_writable(vol, mft_no, (u8 *)page_address(page) + ofs, &locked)) {
		st->keep_dirty = true;
		return;
	}
	if (locked)
		st->locked[st->nr_locked++] = locked;
	st->ofs[st->nr_records++] = ofs;
}

void write_records(struct ntfs_mount_info *vol, struct page *page, bool sync, struct mst_page_state *st)
{
	// Readers of the page wait while records carry their on-disk form.
	ClearPageUptodate(page);
	for (int i = 0; i < st->nr_records; i++) {
		u32 ofs = st->ofs[i];
		int err = ntfs_write_record_buffers(vol, page, ofs, record_number(vol, page, ofs), sync, true);
		if (err && (!st->err || st->err == -ENOMEM))
			st->err = err;
		if (err == -ENOMEM)
			st->keep_dirty = true;
	}
	SetPageUptodate(page);
}

// A locked inode handed back by the writability check let go, base last.
void unlock_record(struct ntfs_inode_info *ni)
{
	struct ntfs_inode_info *base = ni;
	if (ni->extent_count < 0) {
		mutex_lock(&ni->extent_lock);
		base = ni->base_inode;
		mutex_unlock(&ni->extent_lock);
		BUG_ON(!base);
	}
	mutex_unlock(&ni->mrec_lock);
	atomic_dec(&ni->count);
	iput(VFS_I(base));
}

} // namespace

extern "C" int ntfs_write_mst_block(struct page *page, struct writeback_control *wbc)
{
	struct inode *vi = page->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	struct ntfs_mount_info *vol = NTFS_SB(vi->i_sb);
	// $MFT, or a directory's or a view's index blocks.
	bool is_mft = vi == vol->mft_file_inode;
	BUG_ON(!ni->non_resident || !test_bit(NI_MstProtected, &ni->state) ||
	       (!is_mft && ni->type != AT_INDEX_ALLOCATION));
	u32 rs = is_mft ? vol->mft_record_bytes : ni->index_block_size;
	BUG_ON(!rs || rs > PAGE_SIZE || rs < vi->i_sb->s_blocksize);
	struct mst_page_state st = {};
	bool sync = wbc && wbc->sync_mode == WB_SYNC_ALL;
	if (page_has_buffers(page)) {
		BUG_ON(!PageUptodate(page));
		for (u32 ofs = 0; ofs < PAGE_SIZE; ofs += rs)
			if (is_mft)
				choose_record(vol, page, ofs, &st);
			else
				choose_index_record(page, ofs, rs, &st);
		if (st.nr_records)
			write_records(vol, page, sync, &st);
	}
	// The base inodes go last, and not while a record is in its disk form.
	for (int i = st.nr_locked - 1; i >= 0; i--)
		unlock_record(st.locked[i]);
	if (st.err && st.err != -ENOMEM) {
		if (rs == PAGE_SIZE)
			SetPageError(page);
		NVolSetErrors(vol);
	}
	if (st.keep_dirty) {
		(void)redirty_page_for_writepage(wbc, page);
		unlock_page(page);
	} else {
		BUG_ON(PageWriteback(page));
		(void)test_set_page_writeback(page);
		unlock_page(page);
		end_page_writeback(page);
	}
	return st.err;
}

extern "C" int ntfs_writepage(struct page *page, struct writeback_control *wbc)
{
	struct inode *vi = page->mapping->host;
	BUG_ON(!PageLocked(page));
	if (!test_bit(NI_MstProtected, &NTFS_I(vi)->state))
		return write_normal_page(page, wbc);
	struct ntfs_mount_info *vol = NTFS_SB(vi->i_sb);
	s64 size = vi == vol->mft_file_inode ? vol->nr_mft_records << vol->mft_record_log2 : (s64)vi->i_size;
	if ((s64)page->index >= (size + (s64)PAGE_SIZE - 1) >> PAGE_SHIFT) {
		unlock_page(page);
		return 0;
	}
	return ntfs_write_mst_block(page, wbc);
}

const struct address_space_operations ntfs_normal_page_ops = {
	.writepage = ntfs_writepage,
	.readpage = ntfs_read_attr_page,
	.write_begin = ntfs_write_begin,
	.write_end = ntfs_write_end,
};

// Buffers of these pages are dirtied record by record, never as a whole page.
const struct address_space_operations ntfs_mst_page_ops = {
	.writepage = ntfs_writepage,
	.readpage = ntfs_read_attr_page,
	.set_page_dirty = __set_page_dirty_nobuffers,
};
