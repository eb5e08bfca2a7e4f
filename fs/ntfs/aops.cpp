// The page cache of file data: pages read from the runs (or the resident
// value), written back through the buffer cache of the device, and the
// preparation of written pages that fills holes and zeroes the gap past the
// initialized size before data reaches a page. $MFT's pages hold records:
// read with their fixups undone, written record by record.
#include "ntfs.h"
#include <quarn/backing-dev.h>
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
int ntfs_read_block(struct page *page)
{
	struct inode *vi = page->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	struct ntfs_mount_info *vol = NTFS_SB(vi->i_sb);
	BUG_ON(vi != vol->mft_file_inode);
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
		s64 at = (lcn << vol->cluster_log2) + ((pos + off) & (vol->cluster_bytes - 1));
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

int read_normal_page(struct page *page)
{
	struct inode *vi = page->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	if (ni->compressed && ni->non_resident)
		return ntfs_read_compressed_block(page);
	down_read(&ni->runlist_lock);
	int err = ntfs_fill_page(vi, (s64)page->index << PAGE_SHIFT, (u8 *)page_address(page));
	up_read(&ni->runlist_lock);
	if (err)
		SetPageError(page);
	else
		SetPageUptodate(page);
	unlock_page(page);
	return err;
}

bool all_zero(const u8 *p, u32 n)
{
	for (u32 i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

// The bytes [pos, pos + n) of a page to disk: a hole or the part past the
// initialized size takes no data, and non-zero bytes there are refused.
int write_span(struct ntfs_mount_info *vol, struct ntfs_inode_info *ni, s64 pos, const u8 *src, u32 n)
{
	u8 bits = vol->cluster_log2;
	int ret = ntfs_attr_map_range_nolock(ni, pos >> bits, ((pos + n - 1) >> bits) + 1, false);
	if (ret)
		return ret;
	while (n) {
		s64 left, lcn = ntfs_rl_vcn_to_lcn(&ni->runs, pos >> vol->cluster_log2, &left);
		u32 in = (u32)(pos & (vol->cluster_bytes - 1));
		u64 room = (u64)(left > 0 && left < (1LL << 30) ? left : 1) * vol->cluster_bytes - in;
		u32 m = room < n ? (u32)room : n;
		if (lcn >= 0 && pos < ni->initialized_size) {
			if (pos + m > ni->initialized_size)
				m = (u32)(ni->initialized_size - pos);
			int err = ntfs_write_runs(vol, &ni->runs, pos, src, m, false);
			if (err)
				return err;
		} else if (lcn < LCN_HOLE && pos < ni->initialized_size) {
			return -EIO;
		} else if (!all_zero(src, m)) {
			ret = -EIO;
		}
		pos += m;
		src += m;
		n -= m;
	}
	return ret;
}

int write_resident_page(struct ntfs_inode_info *ni, const u8 *src)
{
	u32 n = ni->resident_len < PAGE_SIZE ? ni->resident_len : PAGE_SIZE;
	if (!memcmp(ni->resident, src, n))
		return 0;
	return ntfs_resident_resize(ni, ni->resident_len, src, 0, n);
}

// The end of a normal page's write-back: data that cannot reach the disk
// makes the next fsync or msync say so.
int end_normal_write(struct page *page, int err)
{
	struct inode *vi = page->mapping->host;
	if (err) {
		SetPageError(page);
		mapping_set_error(page->mapping, -EIO);
		ntfs_error_in(vi->i_sb, "ntfs_writepage", "Failed to write page 0x%lx of inode 0x%lx (error %i).",
			      page->index, NTFS_I(vi)->mft_no, err);
	}
	unlock_page(page);
	end_page_writeback(page);
	return 0;
}

// Non-resident data: the page's bytes within the size, where clusters lie.
int ntfs_write_block(struct page *page, struct writeback_control *)
{
	struct inode *vi = page->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	s64 pos = (s64)page->index << PAGE_SHIFT;
	int err = 0;
	(void)test_set_page_writeback(page);
	down_read(&ni->runlist_lock);
	s64 size = ni->data_size;
	if (pos < size) {
		u32 n = size - pos < (s64)PAGE_SIZE ? (u32)(size - pos) : PAGE_SIZE;
		err = ni->compressed || ni->encrypted ? -EOPNOTSUPP
						      : write_span(NTFS_SB(vi->i_sb), ni, pos, (const u8 *)page_address(page), n);
	}
	up_read(&ni->runlist_lock);
	return end_normal_write(page, err);
}

// A resident value's page into its record; one made non-resident meanwhile
// goes to the clusters.
int write_normal_page(struct page *page, struct writeback_control *wbc)
{
	struct inode *vi = page->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	if (ni->non_resident)
		return ntfs_write_block(page, wbc);
	s64 pos = (s64)page->index << PAGE_SHIFT;
	int err = 0;
	down_write(&ni->runlist_lock);
	bool resident = !ni->non_resident;
	if (resident) {
		(void)test_set_page_writeback(page);
		if (pos < ni->data_size)
			err = write_resident_page(ni, (const u8 *)page_address(page));
	}
	up_write(&ni->runlist_lock);
	return resident ? end_normal_write(page, err) : ntfs_write_block(page, wbc);
}

// The page made up to date before a partial write into it.
int prepare_page(struct inode *vi, struct page *page, unsigned from, unsigned to)
{
	if (PageUptodate(page) || (from == 0 && to == PAGE_SIZE))
		return 0;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	down_read(&ni->runlist_lock);
	int err = ntfs_fill_page(vi, (s64)page->index << PAGE_SHIFT, (u8 *)page_address(page));
	up_read(&ni->runlist_lock);
	if (!err)
		SetPageUptodate(page);
	return err;
}

// Disk bytes [from, to) of the value zeroed where clusters back them.
int zero_gap(struct ntfs_mount_info *vol, struct ntfs_inode_info *ni, s64 from, s64 to)
{
	u8 bits = vol->cluster_log2;
	if (int err = from < to ? ntfs_attr_map_range_nolock(ni, from >> bits, ((to - 1) >> bits) + 1, true) : 0)
		return err;
	while (from < to) {
		s64 left, lcn = ntfs_rl_vcn_to_lcn(&ni->runs, from >> vol->cluster_log2, &left);
		u32 in = (u32)(from & (vol->cluster_bytes - 1));
		s64 room = (left > 0 ? left : 1) * vol->cluster_bytes - in;
		s64 m = room < to - from ? room : to - from;
		if (m > (1 << 30))
			m = 1 << 30;
		if (lcn >= 0) {
			int err = ntfs_write_runs(vol, &ni->runs, from, nullptr, (u32)m, false);
			if (err)
				return err;
		} else if (lcn != LCN_HOLE) {
			return -EIO;
		}
		from += m;
	}
	return 0;
}

int non_resident_begin(struct inode *vi, loff_t pos, unsigned len, s64 pages_start, s64 pages_end)
{
	struct ntfs_inode_info *ni = NTFS_I(vi);
	struct ntfs_mount_info *vol = NTFS_SB(vi->i_sb);
	// Refused before the page cache is reached; a mapping can still get here.
	if (ni->compressed || ni->encrypted)
		return -EOPNOTSUPP;
	down_write(&ni->runlist_lock);
	int err = ntfs_attr_alloc_range(ni, pos, pos + len, pages_start, pages_end);
	if (!err && pos > ni->initialized_size) {
		// The gap reads as zeros once the initialized size moves past it.
		err = zero_gap(vol, ni, ni->initialized_size, pos);
		if (!err)
			ni->initialized_size = pos;
	}
	up_write(&ni->runlist_lock);
	return err;
}

// The page cache's own write pair, for callers other than the file write.
int ntfs_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **)
{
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
	if (copied < len && !PageUptodate(page))
		memset((u8 *)page_address(page) + from + copied, 0, len - copied);
	SetPageUptodate(page);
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
	return err;
}

} // namespace

// The locked pages ready for bytes at pos: a page the write covers only in
// part is read first, the clusters under the write are allocated (holes
// filled) and the gap past the initialized size is zeroed on disk.
extern "C" int ntfs_prepare_pages_for_write(struct page **pages, unsigned nr, s64 pos, size_t bytes)
{
	struct inode *vi = pages[0]->mapping->host;
	int err = 0;
	for (unsigned i = 0; i < nr && !err; i++) {
		s64 start = (s64)pages[i]->index << PAGE_SHIFT;
		s64 from = pos > start ? pos : start, to = pos + (s64)bytes;
		if (to > start + (s64)PAGE_SIZE)
			to = start + PAGE_SIZE;
		err = prepare_page(vi, pages[i], (unsigned)(from - start), (unsigned)(to - start));
	}
	if (!err && NTFS_I(vi)->non_resident)
		err = ntfs_prepare_pages_for_non_resident_write(pages, nr, pos, bytes);
	return err;
}

extern "C" int ntfs_prepare_pages_for_non_resident_write(struct page **pages, unsigned nr, s64 pos, size_t bytes)
{
	BUG_ON(!nr);
	struct inode *vi = pages[0]->mapping->host;
	s64 page0 = (s64)pages[0]->index << PAGE_SHIFT;
	return non_resident_begin(vi, pos, (unsigned)bytes, page0, page0 + ((s64)nr << PAGE_SHIFT));
}

// The copied bytes made part of the file: the pages dirtied, the
// initialized and data sizes raised past them.
extern "C" int ntfs_commit_pages_after_write(struct page **pages, unsigned nr, s64 pos, size_t bytes)
{
	BUG_ON(!nr);
	struct inode *vi = pages[0]->mapping->host;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	s64 end = pos + (s64)bytes;
	int err = 0;
	down_write(&ni->runlist_lock);
	if (!ni->non_resident) {
		BUG_ON(nr != 1);
		err = commit_resident(vi, pages[0], pos, (u32)bytes);
	} else {
		if (end > ni->initialized_size)
			ni->initialized_size = end;
		if (end > ni->data_size)
			ni->data_size = end;
	}
	if (!err && end > vi->i_size)
		vi->i_size = end;
	up_write(&ni->runlist_lock);
	if (err)
		return err;
	for (unsigned i = 0; i < nr; i++)
		(void)set_page_dirty(pages[i]);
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
			ntfs_error(vi->i_sb, "Insufficient memory to grab page (index 0x%lx).", idx);
			return -ENOMEM;
		}
	} else {
		page = read_cache_page(mapping, idx, fill_from_disk, nullptr);
		if (IS_ERR(page)) {
			ntfs_error(vi->i_sb, "Failed to read %s partial page (error, index 0x%lx).", last ? "last" : "first",
				   idx);
			return (int)PTR_ERR(page);
		}
		lock_page(page);
	}
	memset((u8 *)page_address(page) + from, val, to - from);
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
	if (ofs < 0 || cnt < 0 || ni->compressed || ni->encrypted)
		return -EINVAL;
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
		return ntfs_read_block(page);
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
	BUG_ON(!ni->non_resident || !test_bit(NI_MstProtected, &ni->state) || vi != vol->mft_file_inode);
	BUG_ON(!(PAGE_SIZE >> vol->mft_record_log2) || vol->mft_record_bytes < vi->i_sb->s_blocksize);
	struct mst_page_state st = {};
	bool sync = wbc && wbc->sync_mode == WB_SYNC_ALL;
	if (page_has_buffers(page)) {
		BUG_ON(!PageUptodate(page));
		for (u32 ofs = 0; ofs < PAGE_SIZE; ofs += vol->mft_record_bytes)
			choose_record(vol, page, ofs, &st);
		if (st.nr_records)
			write_records(vol, page, sync, &st);
	}
	// The base inodes go last, and not while a record is in its disk form.
	for (int i = st.nr_locked - 1; i >= 0; i--)
		unlock_record(st.locked[i]);
	if (st.err && st.err != -ENOMEM) {
		if (vol->mft_record_bytes == PAGE_SIZE)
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
	s64 size = vol->nr_mft_records << vol->mft_record_log2;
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
