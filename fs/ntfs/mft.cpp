// The volume's bytes, $MFT's records and the attributes in them.
#include "ntfs.h"
#include <quarn/bitops.h>
#include <quarn/buffer_head.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/writeback.h>

// Moves bytes between the volume and memory in layers: device blocks at the bottom, runlists above
// them, and on top whole $MFT records, held in the page cache of the inode that
// ntfs_open_mft_file_inode sets up. A caller changing a record in place maps it with
// map_mft_record, marks it with set_mft_record_dirty, may flush it, and releases it. Writing runs
// through ntfs_write_record_buffers, which puts fixups into the cached page, writes it through the
// device's buffers, copies low records to the mirror and takes the fixups out again. The page lock
// covers that window, and mrec_lock covers the mapping.
const u16 I30[4] = {'$', 'I', '3', '0'};

// Works block by block: with 4096-byte blocks, 8000 bytes from offset 5000 are copied as 3192 from
// block 1, 4096 from block 2 and 712 from block 3. On -EIO the front of buf may already be filled.
extern "C" int ntfs_read_volume(struct ntfs_mount_info *vol, s64 offset, u8 *buf, u32 len)
{
	struct super_block *sb = vol->sb;
	u32 bs = (u32)sb->s_blocksize;
	while (len) {
		u64 block = (u64)offset / bs;
		u32 in = (u32)((u64)offset % bs), n = bs - in < len ? bs - in : len;
		struct buffer_head *bh = __bread(sb->s_bdev, block, bs);
		if (!bh)
			return -EIO;
		memcpy(buf, bh->data + in, n);
		brelse(bh);
		buf += n;
		offset += n;
		len -= n;
	}
	return 0;
}

extern "C" int ntfs_read_runs(struct ntfs_mount_info *vol, const struct ntfs_runlist *rl, s64 vbyte, u8 *buf, u32 len)
{
	u32 cs = vol->cluster_bytes;
	while (len) {
		s64 vcn = vbyte >> vol->cluster_log2, left;
		u32 in = (u32)(vbyte & (cs - 1));
		s64 lcn = ntfs_rl_vcn_to_lcn(rl, vcn, &left);
		if (lcn < LCN_HOLE)
			return -EIO;
		// A run longer than any volume must not wrap the byte count.
		u64 room = (u64)(left < (1LL << 40) ? left : (1LL << 40)) * cs - in;
		u32 n = room < len ? (u32)room : len;
		// A hole has no place on disk and reads as zeros. A real run is refused if it ends past
		// the volume, even when this read would stop short of that.
		if (lcn == LCN_HOLE)
			memset(buf, 0, n);
		else if (lcn + left > vol->total_clusters)
			return -EIO;
		else {
			int err = ntfs_read_volume(vol, (lcn << vol->cluster_log2) + in, buf, n);
			if (err)
				return err;
		}
		buf += n;
		vbyte += n;
		len -= n;
	}
	return 0;
}

namespace {

int fill_mft_page(void *, struct page *page) { return ntfs_read_attr_page(nullptr, page); }

// A record's page of $MFT read (fixups undone), a reference taken; the
// record's offset in it.
struct page *mft_page(struct ntfs_mount_info *vol, unsigned long mft_no, u32 *ofs)
{
	// Record 5 of 1024 bytes starts at byte 5120: page 1, offset 1024, with 4096-byte pages.
	s64 at = (s64)mft_no << vol->mft_record_log2;
	*ofs = (u32)(at & (PAGE_SIZE - 1));
	struct address_space *mapping = vol->mft_file_inode->i_mapping;
	struct page *page = read_cache_page(mapping, (unsigned long)(at >> PAGE_SHIFT), fill_mft_page, nullptr);
	if (!IS_ERR(page) && PageError(page)) {
		page_cache_release(page);
		return (struct page *)ERR_PTR(-EIO);
	}
	return page;
}

// In-record moves trust the header's offsets: none may pass the record.
bool record_sane(const u8 *m, u32 size)
{
	// The order required is first attribute, then bytes in use, then record size; the allocated
	// size may not pass the record either.
	return !memcmp(m, "FILE", 4) && le16(m + 0x14) < size && le32(m + 0x18) <= size &&
	       le32(m + 0x18) >= le16(m + 0x14) && le32(m + 0x1C) <= size;
}

} // namespace

extern "C" int ntfs_copy_mft_record(struct ntfs_mount_info *vol, unsigned long mft_no, u8 *rec)
{
	u32 ofs;
	struct page *page = mft_page(vol, mft_no, &ofs);
	if (IS_ERR(page))
		return (int)PTR_ERR(page);
	memcpy(rec, (u8 *)page_address(page) + ofs, vol->mft_record_bytes);
	page_cache_release(page);
	return 0;
}

// Gives a private copy the caller frees with kfree, or an ERR_PTR, never null. Changes to it reach
// the page cache when it is passed to ntfs_write_mft_record.
extern "C" u8 *ntfs_read_mft_record(struct ntfs_mount_info *vol, unsigned long mft_no)
{
	u32 size = vol->mft_record_bytes;
	if (mft_no >= (u64)vol->nr_mft_records)
		return (u8 *)ERR_PTR(-ENOENT);
	u8 *rec = (u8 *)kmalloc(size, GFP_NOFS);
	if (!rec)
		return (u8 *)ERR_PTR(-ENOMEM);
	int err = ntfs_copy_mft_record(vol, mft_no, rec);
	if (!err && !record_sane(rec, size))
		err = -EIO;
	if (err) {
		if (err == -EIO)
			ntfs_error(vol->sb, "Mft record 0x%lx is corrupt.  Run chkdsk.", mft_no);
		kfree(rec);
		return (u8 *)ERR_PTR(err);
	}
	return rec;
}

// Returns 1 with *attr set and *off moved past it, 0 at the end marker and -EIO for a bad layout;
// in the last two cases *off stays as it was. Feeding *off back in steps through the record.
extern "C" int ntfs_attr_next(const u8 *rec, u32 rec_size, u32 *off, const u8 **attr)
{
	u32 used = le32(rec + 0x18), o = *off;
	if (used > rec_size)
		return -EIO;
	if (o + 4 > used)
		return -EIO;
	const u8 *a = rec + o;
	if (le32(a) == AT_END)
		return 0;
	if (o + 0x18 > used)
		return -EIO;
	u32 len = le32(a + 4);
	// Every part of the attribute must lie in the record's used bytes.
	if (len < 0x18 || (len & 7) || len > used - o)
		return -EIO;
	// Two bytes a character: a 4-character name at 0x40 ends at 0x48. An unnamed attribute's name
	// offset is not tested.
	u32 name_end = le16(a + 0xA) + 2u * a[9];
	if (a[9] && name_end > len)
		return -EIO;
	// A non-resident header takes 0x40 bytes, and the offset of its runs, kept at 0x20, must not
	// pass the attribute.
	if (a[8]) {
		if (len < 0x40 || le16(a + 0x20) > len)
			return -EIO;
	} else if ((u32)le16(a + 0x14) + le32(a + 0x10) > len) {
		return -EIO;
	}
	*attr = a;
	*off = o + len;
	return 1;
}

extern "C" int ntfs_walk_attrs(struct ntfs_mount_info *vol, const u8 *base, unsigned long mft_no, u32 type,
			       const u16 *name, u32 name_len, ntfs_attr_fn fn, void *arg)
{
	// A base inode for the length of the walk: its list and extent records.
	struct ntfs_inode_info *ni = ntfs_alloc_extent_inode(vol->sb, mft_no);
	if (!ni)
		return -ENOMEM;
	// Zero makes it a base inode, to which extents can be attached; a negative count marks an
	// extent.
	ni->extent_count = 0;
	struct ntfs_attr_ctx *ctx = ntfs_attr_ctx_alloc(ni, (u8 *)base);
	int r = ctx ? ntfs_load_attr_list(ni, ctx) : -ENOMEM;
	if (!r)
		r = ntfs_for_each_attr(ctx, type, name, name_len, fn, arg);
	if (ctx)
		ntfs_attr_ctx_free(ctx);
	ntfs_drop_extents(ni);
	kfree(ni->attr_list_buf);
	ni->attr_list_buf = nullptr;
	// Back to the mark of an extent inode before ntfs_clear_extent_inode gets it. This teardown
	// runs after a failure as well.
	ni->extent_count = -1;
	ntfs_clear_extent_inode(ni);
	return r;
}

extern "C" int ntfs_attr_runs(const u8 *a, struct ntfs_runlist *rl)
{
	return ntfs_rl_decompress_into(nullptr, a, rl);
}

namespace {

// A whole block needs no read before it is overwritten.
struct buffer_head *block_for_write(struct super_block *sb, u64 block, bool whole)
{
	struct buffer_head *bh;
	if (!whole)
		return __bread(sb->s_bdev, block, (unsigned)sb->s_blocksize);
	bh = __getblk(sb->s_bdev, block, (unsigned)sb->s_blocksize);
	if (bh) {
		lock_buffer(bh);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
	}
	return bh;
}

} // namespace

// A null buf writes zeros. A failed sync is remembered and the remaining blocks still go out, but
// a block without a buffer ends the write at once. Without sync the blocks are merely dirtied, so
// later device errors do not show in the result.
extern "C" int ntfs_write_volume(struct ntfs_mount_info *vol, s64 offset, const u8 *buf, u32 len, bool sync)
{
	struct super_block *sb = vol->sb;
	u32 bs = (u32)sb->s_blocksize;
	int ret = 0;
	while (len) {
		u64 block = (u64)offset / bs;
		u32 in = (u32)((u64)offset % bs), n = bs - in < len ? bs - in : len;
		struct buffer_head *bh = block_for_write(sb, block, n == bs);
		if (!bh)
			return -EIO;
		lock_buffer(bh);
		if (buf)
			memcpy(bh->data + in, buf, n);
		else
			memset(bh->data + in, 0, n);
		unlock_buffer(bh);
		mark_buffer_dirty(bh);
		if (sync && sync_dirty_buffer(bh) && !ret)
			ret = -EIO;
		brelse(bh);
		if (buf)
			buf += n;
		offset += n;
		len -= n;
	}
	return ret;
}

// Splits the range by runs as ntfs_read_runs does, but a hole is an error here. Parts written
// before a failure stay written.
extern "C" int ntfs_write_runs(struct ntfs_mount_info *vol, const struct ntfs_runlist *rl, s64 vbyte, const u8 *buf,
			       u32 len, bool sync)
{
	u32 cs = vol->cluster_bytes;
	while (len) {
		s64 vcn = vbyte >> vol->cluster_log2, left;
		u32 in = (u32)(vbyte & (cs - 1));
		s64 lcn = ntfs_rl_vcn_to_lcn(rl, vcn, &left);
		// Holes are filled before data reaches this point.
		if (lcn < 0 || lcn + left > vol->total_clusters)
			return -EIO;
		u64 room = (u64)(left < (1LL << 40) ? left : (1LL << 40)) * cs - in;
		u32 n = room < len ? (u32)room : len;
		int err = ntfs_write_volume(vol, (lcn << vol->cluster_log2) + in, buf, n, sync);
		if (err)
			return err;
		if (buf)
			buf += n;
		vbyte += n;
		len -= n;
	}
	return 0;
}

namespace {

// Most blocks a page can hold, for instance 8 with 4096-byte pages and 512-byte blocks; it sizes
// the arrays that record_buffers fills.
constexpr int kPageBuffers = PAGE_SIZE / NTFS_BLOCK_SIZE;

// The device block behind byte off of record mft_no in a file of records
// laid out by runs ($MFT's or its mirror's), or a negative LCN.
s64 record_block(struct ntfs_mount_info *vol, const struct ntfs_runlist *runs, unsigned long mft_no, u32 off)
{
	// Byte 512 of record 5, at 1024 bytes a record, is file byte 5632. With 4096-byte clusters
	// that is byte 1536 of VCN 1; if VCN 1 sits at LCN 100, the volume byte is 411136, or block
	// 803 of 512 bytes.
	s64 b = ((s64)mft_no << vol->mft_record_log2) + off, left;
	s64 lcn = ntfs_rl_vcn_to_lcn(runs, b >> vol->cluster_log2, &left);
	if (lcn >= vol->total_clusters)
		return LCN_EIO;
	if (lcn < 0)
		return lcn;
	return ((lcn << vol->cluster_log2) + (b & (vol->cluster_bytes - 1))) >> vol->sb->s_blocksize_bits;
}

s64 mft_block(struct ntfs_mount_info *vol, unsigned long mft_no, u32 off)
{
	return record_block(vol, &vol->mft_runs, mft_no, off);
}

// A page buffer's bytes through the device's buffer of the same block and
// to disk: the other users of the device's cache see what was written.
int write_through(struct buffer_head *bh)
{
	// bh must already be mapped, as its device and block number pick the target. No read is needed
	// because the whole block is replaced.
	struct buffer_head *dev = __getblk(bh->bdev, bh->blocknr, (unsigned)bh->size);
	if (!dev)
		return -EIO;
	lock_buffer(dev);
	memcpy(dev->data, bh->data, bh->size);
	set_buffer_uptodate(dev);
	unlock_buffer(dev);
	mark_buffer_dirty(dev);
	int err = sync_dirty_buffer(dev);
	brelse(dev);
	return err ? -EIO : 0;
}

// The page's buffers over [ofs, ofs + record size); their number, at most max.
int record_buffers(struct page *page, u32 ofs, u32 size, struct buffer_head **bhs, int max)
{
	// Picks the buffers that start inside the record. A 1024-byte record at 1024 gets two 512-byte
	// blocks, but none when blocks are 4096 bytes, which is why records smaller than a block are
	// refused elsewhere.
	struct buffer_head *head = page_buffers(page), *bh = head;
	int n = 0;
	do {
		u32 at = (u32)(bh->data - (char *)page_address(page));
		if (at >= ofs && at < ofs + size) {
			BUG_ON(n >= max);
			bhs[n++] = bh;
		}
	} while ((bh = bh->this_page) != head);
	return n;
}

} // namespace

namespace {

int fill_mirror_page(void *, struct page *page) { return ntfs_read_attr_page(nullptr, page); }

// The device block behind byte off of the mirror's copy of a record, or a
// negative LCN. Under the mirror's runlist lock.
s64 mirror_block(struct ntfs_mount_info *vol, unsigned long mft_no, u32 off)
{
	return record_block(vol, &NTFS_I(vol->mft_mirror_inode)->runs, mft_no, off);
}

// The copy goes through the mirror's page and runlist, so $MFTMirr's page
// cache never holds an older record than the disk.
int write_mirror_record(struct ntfs_mount_info *vol, unsigned long mft_no, const u8 *rec)
{
	u32 size = vol->mft_record_bytes;
	s64 at = (s64)mft_no << vol->mft_record_log2;
	u32 ofs = (u32)(at & (PAGE_SIZE - 1));
	struct address_space *mapping = vol->mft_mirror_inode->i_mapping;
	struct page *page = read_cache_page(mapping, (unsigned long)(at >> PAGE_SHIFT), fill_mirror_page, nullptr);
	if (!IS_ERR(page) && PageError(page)) {
		page_cache_release(page);
		page = (struct page *)ERR_PTR(-EIO);
	}
	if (IS_ERR(page)) {
		ntfs_error_in(vol->sb, "ntfs_sync_mft_mirror", "Failed to map mft mirror page.");
		return (int)PTR_ERR(page);
	}
	lock_page(page);
	BUG_ON(!PageUptodate(page));
	// rec comes with fixups applied, so the page must not count as valid until they are taken out
	// below.
	ClearPageUptodate(page);
	u8 *m = (u8 *)page_address(page) + ofs;
	memcpy(m, rec, size);
	if (!page_has_buffers(page))
		create_empty_buffers(page, vol->sb->s_blocksize, 1UL << BH_Uptodate);
	struct buffer_head *bhs[kPageBuffers];
	int n = record_buffers(page, ofs, size, bhs, kPageBuffers), err = 0;
	struct rwsem *runs_lock = &NTFS_I(vol->mft_mirror_inode)->runlist_lock;
	down_read(runs_lock);
	for (int i = 0; i < n; i++) {
		s64 block = mirror_block(vol, mft_no, (u32)(bhs[i]->data - (char *)m));
		if (block < 0) {
			ntfs_error_in(vol->sb, "ntfs_sync_mft_mirror",
				      "Cannot write mft mirror record 0x%lx because its location on disk could not be "
				      "determined (error code %lli).",
				      mft_no, (long long)block);
			err = -EIO;
			break;
		}
		map_bh(bhs[i], vol->sb->s_bdev, (u64)block);
	}
	up_read(runs_lock);
	// Goes over the buffers even after a failed mapping, then without writing, so they end up
	// clean and up to date like the page.
	for (int i = 0; i < n; i++) {
		clear_buffer_dirty(bhs[i]);
		// Always waited for, whatever the caller's sync flag says.
		if (!err && write_through(bhs[i]))
			err = -EIO;
		set_buffer_uptodate(bhs[i]);
	}
	mst_fixup_after_write(m);
	SetPageUptodate(page);
	unlock_page(page);
	page_cache_release(page);
	if (err)
		ntfs_error_in(vol->sb, "ntfs_sync_mft_mirror", "I/O error while writing mft mirror record 0x%lx!", mft_no);
	return err;
}

} // namespace

// Call it with fixups still applied to rec, since those bytes go to disk as they are.
extern "C" int ntfs_sync_mft_mirror(struct ntfs_mount_info *vol, unsigned long mft_no, const u8 *rec, bool sync)
{
	(void)sync;
	BUG_ON(vol->mft_record_bytes < vol->sb->s_blocksize);
	int err;
	if (!vol->mft_mirror_inode) {
		ntfs_error_in(vol->sb, "ntfs_sync_mft_mirror_umount",
			      "Umount time mft mirror syncing is not implemented yet.  %s",
			      "Please email " NTFS_REPORT_ADDRESS " and say that you saw this message.  Thank you.");
		err = -EOPNOTSUPP;
	} else {
		err = write_mirror_record(vol, mft_no, rec);
	}
	if (err) {
		ntfs_error_in(vol->sb, "ntfs_sync_mft_mirror",
			      "Failed to synchronize $MFTMirr (error code %i).  Volume will be left marked dirty on "
			      "umount.  Run ntfsfix on the partition after umounting to correct this.",
			      err);
		// ntfs_write_record_buffers ignores the result, so this mark and the message carry the
		// failure.
		NVolSetErrors(vol);
	}
	return err;
}

namespace {

// The device block behind byte off of the index record at ofs of an index
// inode's page, or a negative LCN. Under the inode's runlist lock, its runs
// mapped over the record.
s64 index_record_block(struct ntfs_inode_info *ni, struct page *page, u32 ofs, u32 off)
{
	struct ntfs_mount_info *vol = ni->vol;
	s64 b = ((s64)page->index << PAGE_SHIFT) + ofs + off, left;
	s64 lcn = ntfs_rl_vcn_to_lcn(&ni->runs, b >> vol->cluster_log2, &left);
	if (lcn >= vol->total_clusters)
		return LCN_EIO;
	if (lcn < 0)
		return lcn;
	return ((lcn << vol->cluster_log2) + (b & (vol->cluster_bytes - 1))) >> vol->sb->s_blocksize_bits;
}

// The size of the records in the pages of an MST-protected inode.
u32 mst_record_bytes(struct ntfs_mount_info *vol, struct inode *vi)
{
	return vi == vol->mft_file_inode || vi == vol->mft_mirror_inode ? vol->mft_record_bytes
									: NTFS_I(vi)->index_block_size;
}

} // namespace

// The page must be locked, as its bytes carry fixups for part of the time. Blocks are all located
// first, then fixups applied, blocks written, the mirror updated and the fixups undone.
// page_writer chooses the messages and some of the error codes.
extern "C" int ntfs_write_record_buffers(struct ntfs_mount_info *vol, struct page *page, u32 ofs, unsigned long mft_no,
					 bool sync, bool page_writer)
{
	struct ntfs_inode_info *ni = NTFS_I(page->mapping->host);
	// An index's records: numbered by their place, no mirror, always the
	// page writer's.
	bool is_mft = page->mapping->host == vol->mft_file_inode;
	u32 size = mst_record_bytes(vol, page->mapping->host);
	// A 2048-byte record at offset 2048 of page 5 is number 22528 >> 11 = 11, with 4096-byte
	// pages; the shift relies on a power-of-two size.
	if (!is_mft)
		mft_no = (unsigned long)((((s64)page->index << PAGE_SHIFT) + ofs) >> __builtin_ctz(size));
	u8 *m = (u8 *)page_address(page) + ofs;
	struct buffer_head *bhs[kPageBuffers];
	BUG_ON(!page_has_buffers(page) || (!is_mft && !page_writer));
	int n = record_buffers(page, ofs, size, bhs, kPageBuffers);
	// dirty_record_buffers marks a record's buffers together, so the first one speaks for the
	// rest.
	if (!n || !buffer_dirty(bhs[0]))
		return 0;
	int err = 0, map_err = 0;
	struct rwsem *runs_lock = &ni->runlist_lock;
	down_read(runs_lock);
	// $MFT's runs are all in memory; an index's are mapped as needed.
	if (!is_mft) {
		s64 at = ((s64)page->index << PAGE_SHIFT) + ofs;
		// The end is the last cluster plus one: bytes 4096 to 8191 in 1024-byte clusters give VCNs
		// 4 and 8.
		map_err = ntfs_attr_map_range_nolock(ni, at >> vol->cluster_log2,
						     ((at + size - 1) >> vol->cluster_log2) + 1, false);
	}
	for (int i = 0; i < n && !err; i++) {
		u32 off = (u32)(bhs[i]->data - (char *)m);
		s64 block = map_err ? map_err : is_mft ? mft_block(vol, mft_no, off) : index_record_block(ni, page, ofs, off);
		if (block < 0 && page_writer)
			ntfs_error_in(vol->sb, "ntfs_write_mst_block",
				      "Cannot write ntfs record 0x%llx (inode 0x%lx, attribute type 0x%x) because its "
				      "location on disk could not be determined (error code %lli).",
				      (unsigned long long)mft_no, ni->mft_no, ni->type, (long long)block);
		else if (block < 0)
			ntfs_error_in(vol->sb, "write_mft_record_nolock",
				      "Cannot write mft record 0x%lx because its location on disk could not be determined "
				      "(error code %lli).",
				      mft_no, (long long)block);
		if (block < 0) {
			err = map_err == -ENOMEM ? -ENOMEM : -EIO;
			break;
		}
		// No block is written until all are located; a failure up to here leaves the disk and the
		// bytes in the page unchanged.
		map_bh(bhs[i], vol->sb->s_bdev, (u64)block);
		BUG_ON(!buffer_uptodate(bhs[i]));
	}
	up_read(runs_lock);
	// Out of memory: the record stays dirty for a later write-back.
	if (err == -ENOMEM)
		return err;
	if (!err && mst_fixup_before_write(m, size)) {
		if (page_writer)
			ntfs_error_in(vol->sb, "ntfs_write_mst_block",
				      "Failed to apply mst fixups (inode 0x%lx, attribute type 0x%x, page index 0x%lx, page "
				      "offset 0x%x)!  Unmount and run chkdsk.",
				      ni->mft_no, ni->type, page->index, ofs);
		else
			ntfs_error_in(vol->sb, "write_mft_record_nolock", "Failed to apply mst fixups!");
		err = page_writer ? -EIO : -EINVAL;
	}
	// The record is dropped from write-back, which could otherwise meet the same failure again;
	// the volume keeps the error mark.
	if (err) {
		for (int i = 0; i < n; i++)
			clear_buffer_dirty(bhs[i]);
		NVolSetErrors(vol);
		return err;
	}
	int io = 0;
	for (int i = 0; i < n; i++) {
		clear_buffer_dirty(bhs[i]);
		if (!write_through(bhs[i]))
			continue;
		io = -EIO;
		if (page_writer)
			ntfs_error_in(vol->sb, "ntfs_write_mst_block",
				      "I/O error while writing ntfs record buffer (inode 0x%lx, attribute type 0x%x, page "
				      "index 0x%lx, page offset 0x%lx)!  Unmount and run chkdsk.",
				      ni->mft_no, ni->type, page->index,
				      (unsigned long)(bhs[i]->data - (char *)page_address(page)));
	}
	// Has to come before the fixups are undone. With mirror_records at 4, records 0 to 3 are
	// copied.
	if (is_mft && mft_no < vol->mirror_records)
		(void)ntfs_sync_mft_mirror(vol, mft_no, m, sync);
	mst_fixup_after_write(m);
	if (io && page_writer) {
		NVolSetErrors(vol);
	} else if (io) {
		ntfs_error_in(vol->sb, "write_mft_record_nolock",
			      "I/O error while writing mft record 0x%lx!  Marking base inode as bad.  You should unmount "
			      "the volume and run chkdsk.",
			      mft_no);
		NVolSetErrors(vol);
	}
	return io;
}

// Marks the blocks of one record and then the page, leaving the page's other buffers alone, so
// neighbouring records are not written for nothing.
extern "C" void dirty_record_buffers(struct page *page, unsigned long ofs)
{
	struct address_space *mapping = page->mapping;
	struct ntfs_mount_info *vol = NTFS_SB(mapping->host->i_sb);
	u32 bs = (u32)vol->sb->s_blocksize;
	BUG_ON(!PageUptodate(page));
	if (!page_has_buffers(page))
		create_empty_buffers(page, bs, 1UL << BH_Uptodate);
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		u32 at = (u32)(bh->data - (char *)page_address(page));
		if (at >= ofs && at < ofs + mst_record_bytes(vol, mapping->host)) {
			set_buffer_uptodate(bh);
			set_buffer_dirty(bh);
		}
	} while ((bh = bh->this_page) != head);
	(void)__set_page_dirty_nobuffers(page);
}

// Replaces a whole record from the caller's copy and writes it at once. rec itself stays without
// fixups; they are applied to the page's copy.
extern "C" int ntfs_write_mft_record(struct ntfs_mount_info *vol, unsigned long mft_no, u8 *rec)
{
	if (mft_no >= (u64)vol->nr_mft_records)
		return -ENOENT;
	u32 ofs;
	struct page *page = mft_page(vol, mft_no, &ofs);
	if (IS_ERR(page))
		return (int)PTR_ERR(page);
	lock_page(page);
	memcpy((u8 *)page_address(page) + ofs, rec, vol->mft_record_bytes);
	dirty_record_buffers(page, ofs);
	int err = ntfs_write_record_buffers(vol, page, ofs, mft_no, true, false);
	unlock_page(page);
	page_cache_release(page);
	return err;
}

// Returns a pointer into the cached page, not a copy. On success the use count, mrec_lock and the
// page reference are held until release_mft_record; on failure none is, and an ERR_PTR comes back.
extern "C" u8 *map_mft_record(struct ntfs_inode_info *ni)
{
	struct ntfs_mount_info *vol = ni->vol;
	atomic_inc(&ni->count);
	mutex_lock(&ni->mrec_lock);
	BUG_ON(ni->page);
	u8 *m;
	u32 ofs = 0;
	struct page *page = nullptr;
	if (ni->mft_no >= (u64)vol->nr_mft_records) {
		ntfs_error_in(vol->sb, "map_mft_record_page",
			      "Attemt to read mft record 0x%lx, which is beyond the end of the mft.  This is probably a "
			      "bug in the ntfs driver.",
			      ni->mft_no);
		m = (u8 *)ERR_PTR(-ENOENT);
	} else if (page = mft_page(vol, ni->mft_no, &ofs); IS_ERR(page)) {
		m = (u8 *)page;
		page = nullptr;
	} else if (m = (u8 *)page_address(page) + ofs; !record_sane(m, vol->mft_record_bytes)) {
		ntfs_error_in(vol->sb, "map_mft_record_page", "Mft record 0x%lx is corrupt.  Run chkdsk.", ni->mft_no);
		NVolSetErrors(vol);
		page_cache_release(page);
		page = nullptr;
		m = (u8 *)ERR_PTR(-EIO);
	}
	if (IS_ERR(m)) {
		mutex_unlock(&ni->mrec_lock);
		atomic_dec(&ni->count);
		ntfs_error(vol->sb, "Failed with error code %lu.", (unsigned long)-PTR_ERR(m));
		return m;
	}
	ni->page = page;
	ni->record_page_offset = ofs;
	return m;
}

// The pointer from map_mft_record must not be used after this. The fields are cleared before the
// unlock because the next mapper expects ni->page to be null.
extern "C" void release_mft_record(struct ntfs_inode_info *ni)
{
	BUG_ON(!ni->page);
	page_cache_release(ni->page);
	ni->page = nullptr;
	ni->record_page_offset = 0;
	mutex_unlock(&ni->mrec_lock);
	atomic_dec(&ni->count);
}

// Needs the record mapped, as it works on ni->page. For an extent, known by its negative count,
// the base's VFS inode is the one marked dirty.
extern "C" void propagate_mft_record_dirty(struct ntfs_inode_info *ni)
{
	dirty_record_buffers(ni->page, ni->record_page_offset);
	struct ntfs_inode_info *base = ni;
	if (ni->extent_count < 0) {
		mutex_lock(&ni->extent_lock);
		base = ni->base_inode;
		mutex_unlock(&ni->extent_lock);
	}
	__mark_inode_dirty(VFS_I(base), I_DIRTY_SYNC | I_DIRTY_DATASYNC);
}

// The record must be mapped. The first call after a write does the work; repeats find the bit set
// and return.
extern "C" void set_mft_record_dirty(struct ntfs_inode_info *ni)
{
	BUG_ON(test_bit(NI_AttrInode, &ni->state));
	if (!test_and_set_bit(NI_Dirty, &ni->state))
		propagate_mft_record_dirty(ni);
}

// Needs the record mapped and its page locked; flush_mft_record takes that lock itself. A clean
// record returns 0 without I/O.
extern "C" int write_mft_record_nolock(struct ntfs_inode_info *ni, u8 *m, bool sync)
{
	struct ntfs_mount_info *vol = ni->vol;
	BUG_ON(test_bit(NI_AttrInode, &ni->state));
	BUG_ON(vol->mft_record_bytes < vol->sb->s_blocksize);
	BUG_ON(!PageLocked(ni->page));
	BUG_ON(m != (u8 *)page_address(ni->page) + ni->record_page_offset);
	if (!test_and_clear_bit(NI_Dirty, &ni->state))
		return 0;
	return ntfs_write_record_buffers(vol, ni->page, ni->record_page_offset, ni->mft_no, sync, false);
}

extern "C" int flush_mft_record(struct ntfs_inode_info *ni, u8 *m, bool sync)
{
	lock_page(ni->page);
	int err = write_mft_record_nolock(ni, m, sync);
	unlock_page(ni->page);
	return err;
}

namespace {

// The record's own inode, not an attribute inode of it.
int same_record(struct inode *vi, void *data)
{
	return vi->i_ino == *(unsigned long *)data && !test_bit(NI_AttrInode, &NTFS_I(vi)->state);
}

// The in-core inode of a record, not waiting for one being read.
struct inode *find_in_core(struct ntfs_mount_info *vol, unsigned long mft_no)
{
	// This inode comes from new_inode and is not hashed when set up, so a lookup by number would
	// miss it.
	if (mft_no == FILE_MFT)
		return igrab(vol->mft_file_inode);
	return ilookup5_nowait(vol->sb, mft_no, same_record, &mft_no);
}

// An extent record's inode, its record lock taken for the writer.
bool extent_writable(struct ntfs_mount_info *vol, unsigned long mft_no, const u8 *m, struct ntfs_inode_info **locked)
{
	// If the base is not in memory, or has no such extent loaded, there is no inode through which
	// the record could be mapped, and the write may go ahead without a lock.
	struct inode *bvi = find_in_core(vol, (unsigned long)MREF(le64(m + 0x20)));
	if (!bvi)
		return true;
	struct ntfs_inode_info *base = NTFS_I(bvi), *eni = nullptr;
	mutex_lock(&base->extent_lock);
	for (int i = 0; i < base->extent_count; i++)
		if (base->extent_inodes[i]->mft_no == mft_no) {
			eni = base->extent_inodes[i];
			atomic_inc(&eni->count);
			break;
		}
	mutex_unlock(&base->extent_lock);
	if (!eni) {
		iput(bvi);
		return true;
	}
	// A try, not a wait: a mapped extent makes the writer leave the record for later. On success
	// the count and the reference to the base inode are kept along with the lock.
	if (!mutex_trylock(&eni->mrec_lock)) {
		atomic_dec(&eni->count);
		iput(bvi);
		return false;
	}
	// This write carries the extent's changes.
	clear_bit(NI_Dirty, &eni->state);
	*locked = eni;
	return true;
}

} // namespace

// False tells the writer to leave the record alone. True with *locked set hands over mrec_lock, a
// use count and an inode reference, which the caller must release; true with *locked null leaves
// nothing to release.
extern "C" bool ntfs_mft_record_writable(struct ntfs_mount_info *vol, unsigned long mft_no, const u8 *m,
					 struct ntfs_inode_info **locked)
{
	BUG_ON(!locked);
	*locked = nullptr;
	struct inode *vi = find_in_core(vol, mft_no);
	if (vi) {
		struct ntfs_inode_info *ni = NTFS_I(vi);
		atomic_inc(&ni->count);
		// A dirty record is its inode writer's to write; a mapped one is changing.
		if (test_bit(NI_Dirty, &ni->state) || !mutex_trylock(&ni->mrec_lock)) {
			atomic_dec(&ni->count);
			iput(vi);
			return false;
		}
		*locked = ni;
		return true;
	}
	// A nonzero field at 0x20 names the base of an extent. A base record with no inode in memory,
	// or one without the FILE signature, needs no lock.
	if (memcmp(m, "FILE", 4) || !le64(m + 0x20))
		return true;
	return extent_writable(vol, mft_no, m, locked);
}

extern "C" int ntfs_open_mft_file_inode(struct ntfs_mount_info *vol)
{
	// A device block holding parts of two records could not be written alone.
	if (vol->mft_record_bytes < vol->sb->s_blocksize) {
		ntfs_error_in(vol->sb, "ntfs_read_inode_mount", "Unsupported mft record size %u (device block %lu).",
			      vol->mft_record_bytes, (unsigned long)vol->sb->s_blocksize);
		return -EINVAL;
	}
	// Filled in by hand: reading record 0 in the usual way goes through this very inode. The
	// record size and count in vol must be set before.
	struct inode *vi = new_inode(vol->sb);
	if (!vi)
		return -ENOMEM;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	vi->i_ino = FILE_MFT;
	vi->i_mode = S_IFREG;
	vi->i_nlink = 1;
	vi->i_size = vol->nr_mft_records << vol->mft_record_log2;
	vi->i_mapping->a_ops = &ntfs_mst_page_ops;
	ni->mft_no = FILE_MFT;
	ni->vol = vol;
	ni->non_resident = true;
	ni->index_block_size = vol->mft_record_bytes;
	ni->extent_count = 0;
	set_bit(NI_MstProtected, &ni->state);
	vol->mft_file_inode = vi;
	return 0;
}

extern "C" void ntfs_put_mft_file_inode(struct ntfs_mount_info *vol)
{
	struct inode *vi = vol->mft_file_inode;
	if (!vi)
		return;
	// Records go out as they are written; what is left is bookkeeping.
	(void)filemap_write_and_wait(vi->i_mapping);
	truncate_inode_pages(vi->i_mapping, 0);
	// Cleared after the write-back, since ntfs_write_record_buffers tells $MFT's pages by
	// comparing with this pointer.
	vol->mft_file_inode = nullptr;
	iput(vi);
}

namespace {

// The base's extent inode of a record number, a use taken; none if absent.
struct ntfs_inode_info *find_extent(struct ntfs_inode_info *base, unsigned long mft_no)
{
	for (int i = 0; i < base->extent_count; i++)
		if (base->extent_inodes[i]->mft_no == mft_no) {
			atomic_inc(&base->extent_inodes[i]->count);
			return base->extent_inodes[i];
		}
	return nullptr;
}

// The array grows by 4 slots when full.
int attach_extent(struct ntfs_inode_info *base, struct ntfs_inode_info *ni)
{
	// The capacity is not stored but follows from the count: 0 entries allocate 4 slots, the fifth
	// entry moves 4 into an array of 8. On -ENOMEM the old array stays in place.
	if (!(base->extent_count & 3)) {
		BUG_ON(base->extent_count && !base->extent_inodes);
		struct ntfs_inode_info **a = (struct ntfs_inode_info **)kmalloc((base->extent_count + 4) * sizeof(*a), GFP_NOFS);
		if (!a) {
			ntfs_error(base->vol->sb, "Failed to allocate internal buffer.");
			return -ENOMEM;
		}
		if (base->extent_count) {
			memcpy(a, base->extent_inodes, base->extent_count * sizeof(*a));
			kfree(base->extent_inodes);
		}
		base->extent_inodes = a;
	}
	base->extent_inodes[base->extent_count++] = ni;
	return 0;
}

u8 *map_existing_extent(struct ntfs_inode_info *ni, u16 seq)
{
	u8 *m = map_mft_record(ni);
	// Drops find_extent's use; a successful map_mft_record holds its own.
	atomic_dec(&ni->count);
	if (IS_ERR(m)) {
		ntfs_error_in(ni->vol->sb, "map_extent_mft_record", "Failed to map extent mft record, error code %ld.",
			      -PTR_ERR(m));
		return m;
	}
	if (le16(m + 0x10) != seq) {
		ntfs_error_in(ni->vol->sb, "map_extent_mft_record",
			      "Found stale extent mft reference! Corrupt filesystem. Run chkdsk.");
		release_mft_record(ni);
		return (u8 *)ERR_PTR(-EIO);
	}
	return m;
}

} // namespace

// Returns the record mapped with its inode in *ext, to be given back with release_mft_record,
// while the base keeps the extent attached for later calls. On failure *ext is null.
extern "C" u8 *map_extent_mft_record(struct ntfs_inode_info *base, u64 mref, struct ntfs_inode_info **ext)
{
	unsigned long mft_no = (unsigned long)MREF(mref);
	u16 seq = MSEQNO(mref);
	struct super_block *sb = base->vol->sb;
	atomic_inc(&base->count);
	mutex_lock(&base->extent_lock);
	struct ntfs_inode_info *ni = find_extent(base, mft_no);
	if (ni) {
		// Let go before mapping: propagate_mft_record_dirty takes extent_lock with an extent's
		// mrec_lock held, so waiting for mrec_lock under it could deadlock.
		mutex_unlock(&base->extent_lock);
		atomic_dec(&base->count);
		u8 *m = map_existing_extent(ni, seq);
		*ext = IS_ERR(m) ? nullptr : ni;
		return m;
	}
	// Made under extent_lock, so two callers cannot attach the same record twice.
	ni = ntfs_alloc_extent_inode(sb, mft_no);
	u8 *m = ni ? nullptr : (u8 *)ERR_PTR(-ENOMEM);
	if (ni) {
		ni->record_seq = seq;
		ni->base_inode = base;
		m = map_mft_record(ni);
		if (IS_ERR(m))
			ntfs_error(sb, "Failed to map extent mft record, error code %ld.", -PTR_ERR(m));
	}
	// A reference without a sequence number fits any use of the record.
	if (!IS_ERR(m) && seq && le16(m + 0x10) != seq) {
		ntfs_error(sb, "Found stale extent mft reference! Corrupt filesystem. Run chkdsk.");
		release_mft_record(ni);
		m = (u8 *)ERR_PTR(-EIO);
	}
	// Attached last, once the record has passed its checks, so a failure here never has to take it
	// out of the array.
	if (!IS_ERR(m) && attach_extent(base, ni)) {
		release_mft_record(ni);
		m = (u8 *)ERR_PTR(-ENOMEM);
	}
	mutex_unlock(&base->extent_lock);
	atomic_dec(&base->count);
	if (IS_ERR(m)) {
		if (ni)
			ntfs_clear_extent_inode(ni);
		*ext = nullptr;
		return m;
	}
	*ext = ni;
	return m;
}
