// The volume's bytes, $MFT's records and the attributes in them.
#include "ntfs.h"
#include <quarn/bitops.h>
#include <quarn/buffer_head.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

const u16 I30[4] = {'$', 'I', '3', '0'};

extern "C" int ntfs_read_volume(struct ntfs_volume *vol, s64 offset, u8 *buf, u32 len)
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

extern "C" int ntfs_read_runs(struct ntfs_volume *vol, const struct ntfs_runlist *rl, s64 vbyte, u8 *buf, u32 len)
{
	u32 cs = vol->cluster_size;
	while (len) {
		s64 vcn = vbyte >> vol->cluster_size_bits, left;
		u32 in = (u32)(vbyte & (cs - 1));
		s64 lcn = ntfs_rl_vcn_to_lcn(rl, vcn, &left);
		if (lcn < LCN_HOLE)
			return -EIO;
		// A run longer than any volume must not wrap the byte count.
		u64 room = (u64)(left < (1LL << 40) ? left : (1LL << 40)) * cs - in;
		u32 n = room < len ? (u32)room : len;
		if (lcn == LCN_HOLE)
			memset(buf, 0, n);
		else if (lcn + left > vol->total_clusters)
			return -EIO;
		else {
			int err = ntfs_read_volume(vol, (lcn << vol->cluster_size_bits) + in, buf, n);
			if (err)
				return err;
		}
		buf += n;
		vbyte += n;
		len -= n;
	}
	return 0;
}

extern "C" u8 *ntfs_read_mft_record(struct ntfs_volume *vol, unsigned long mft_no)
{
	u32 size = vol->mft_record_size;
	if (mft_no >= (u64)vol->nr_mft_records)
		return (u8 *)ERR_PTR(-ENOENT);
	u8 *rec = (u8 *)kmalloc(size, GFP_NOFS);
	if (!rec)
		return (u8 *)ERR_PTR(-ENOMEM);
	int err = ntfs_read_runs(vol, &vol->mft_runs, (s64)mft_no << vol->mft_record_size_bits, rec, size);
	if (!err && memcmp(rec, "FILE", 4))
		err = -EIO;
	if (!err && mst_fixup_after_read(rec, size))
		err = -EIO;
	// In-record moves trust the allocated size: it may not pass the real one.
	if (!err && (le16(rec + 0x14) >= size || le32(rec + 0x18) > size || le32(rec + 0x18) < le16(rec + 0x14) ||
		     le32(rec + 0x1C) > size))
		err = -EIO;
	if (err) {
		if (err == -EIO)
			ntfs_error(vol->sb, "Mft record 0x%lx is corrupt.  Run chkdsk.", mft_no);
		kfree(rec);
		return (u8 *)ERR_PTR(err);
	}
	return rec;
}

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
	u32 name_end = le16(a + 0xA) + 2u * a[9];
	if (a[9] && name_end > len)
		return -EIO;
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

extern "C" int ntfs_walk_attrs(struct ntfs_volume *vol, const u8 *base, unsigned long mft_no, u32 type,
			       const u16 *name, u32 name_len, ntfs_attr_fn fn, void *arg)
{
	// A base inode for the length of the walk: its list and extent records.
	struct ntfs_inode_info *ni = ntfs_alloc_extent_inode(vol->sb, mft_no);
	if (!ni)
		return -ENOMEM;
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

extern "C" int ntfs_write_volume(struct ntfs_volume *vol, s64 offset, const u8 *buf, u32 len, bool sync)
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

extern "C" int ntfs_write_runs(struct ntfs_volume *vol, const struct ntfs_runlist *rl, s64 vbyte, const u8 *buf,
			       u32 len, bool sync)
{
	u32 cs = vol->cluster_size;
	while (len) {
		s64 vcn = vbyte >> vol->cluster_size_bits, left;
		u32 in = (u32)(vbyte & (cs - 1));
		s64 lcn = ntfs_rl_vcn_to_lcn(rl, vcn, &left);
		// Holes are filled before data reaches this point.
		if (lcn < 0 || lcn + left > vol->total_clusters)
			return -EIO;
		u64 room = (u64)(left < (1LL << 40) ? left : (1LL << 40)) * cs - in;
		u32 n = room < len ? (u32)room : len;
		int err = ntfs_write_volume(vol, (lcn << vol->cluster_size_bits) + in, buf, n, sync);
		if (err)
			return err;
		if (buf)
			buf += n;
		vbyte += n;
		len -= n;
	}
	return 0;
}

extern "C" int ntfs_sync_mft_mirror(struct ntfs_volume *vol, unsigned long mft_no, const u8 *rec)
{
	s64 at = (vol->mftmirr_lcn << vol->cluster_size_bits) + ((s64)mft_no << vol->mft_record_size_bits);
	// The boot sector's word for where the mirror lies is checked before it is written to.
	bool inside = vol->mftmirr_lcn > 0 && vol->mftmirr_lcn < vol->total_clusters &&
		      at + vol->mft_record_size <= (vol->total_clusters << vol->cluster_size_bits);
	int err = inside ? ntfs_write_volume(vol, at, rec, vol->mft_record_size, true) : -EIO;
	if (err) {
		ntfs_error(vol->sb, "I/O error while writing mft mirror record 0x%lx!", mft_no);
		ntfs_error(vol->sb,
			   "Failed to synchronize $MFTMirr (error code %i).  Volume will be left marked dirty on umount.  "
			   "Run ntfsfix on the partition after umounting to correct this.",
			   err);
		NVolSetErrors(vol);
	}
	return err;
}

namespace {

// Where every cluster of a record lies: its first LCN, or a negative one
// when a part of it is a hole, unmapped or past the volume.
s64 record_location(struct ntfs_volume *vol, unsigned long mft_no)
{
	s64 from = (s64)mft_no << vol->mft_record_size_bits, to = from + vol->mft_record_size, first = -1;
	for (s64 b = from; b < to; b += vol->cluster_size) {
		s64 left, lcn = ntfs_rl_vcn_to_lcn(&vol->mft_runs, b >> vol->cluster_size_bits, &left);
		if (lcn < 0 || lcn >= vol->total_clusters)
			return lcn < 0 ? lcn : -5;
		if (b == from)
			first = lcn;
	}
	return first;
}

} // namespace

extern "C" int ntfs_write_mft_record(struct ntfs_volume *vol, unsigned long mft_no, u8 *rec)
{
	u32 size = vol->mft_record_size;
	if (mft_no >= (u64)vol->nr_mft_records)
		return -ENOENT;
	if (s64 lcn = record_location(vol, mft_no); lcn < 0) {
		ntfs_error(vol->sb,
			   "Cannot write mft record 0x%lx because its location on disk could not be determined (error "
			   "code %lli).",
			   mft_no, (long long)lcn);
		NVolSetErrors(vol);
		return -EIO;
	}
	if (mst_fixup_before_write(rec, size)) {
		ntfs_error(vol->sb, "Failed to apply mst fixups!");
		NVolSetErrors(vol);
		return -EINVAL;
	}
	int err = ntfs_write_runs(vol, &vol->mft_runs, (s64)mft_no << vol->mft_record_size_bits, rec, size, true);
	if (!err && mft_no < vol->mirror_records)
		err = ntfs_sync_mft_mirror(vol, mft_no, rec);
	mst_fixup_after_write(rec);
	if (err) {
		ntfs_error(vol->sb,
			   "I/O error while writing mft record 0x%lx!  Marking base inode as bad.  You should unmount the "
			   "volume and run chkdsk.",
			   mft_no);
		NVolSetErrors(vol);
	}
	return err;
}

extern "C" u8 *map_mft_record(struct ntfs_inode_info *ni)
{
	struct ntfs_volume *vol = ni->vol;
	atomic_inc(&ni->count);
	mutex_lock(&ni->mrec_lock);
	BUG_ON(ni->mrec);
	u8 *m;
	if (ni->mft_no >= (u64)vol->nr_mft_records) {
		ntfs_error_in(vol->sb, "map_mft_record_page",
			      "Attemt to read mft record 0x%lx, which is beyond the end of the mft.  This is probably a "
			      "bug in the ntfs driver.",
			      ni->mft_no);
		m = (u8 *)ERR_PTR(-ENOENT);
	} else {
		m = ntfs_read_mft_record(vol, ni->mft_no);
		if (IS_ERR(m) && PTR_ERR(m) == -EIO)
			NVolSetErrors(vol);
	}
	if (IS_ERR(m)) {
		mutex_unlock(&ni->mrec_lock);
		atomic_dec(&ni->count);
		ntfs_error(vol->sb, "Failed with error code %lu.", (unsigned long)-PTR_ERR(m));
		return m;
	}
	ni->mrec = m;
	return m;
}

extern "C" void release_mft_record(struct ntfs_inode_info *ni)
{
	BUG_ON(!ni->mrec);
	// No page keeps the record between mappings: a change goes out now.
	if (test_bit(NI_Dirty, &ni->state))
		(void)write_mft_record_nolock(ni, ni->mrec, true);
	kfree(ni->mrec);
	ni->mrec = nullptr;
	mutex_unlock(&ni->mrec_lock);
	atomic_dec(&ni->count);
}

extern "C" void set_mft_record_dirty(struct ntfs_inode_info *ni)
{
	BUG_ON(test_bit(NI_AttrInode, &ni->state));
	set_bit(NI_Dirty, &ni->state);
}

extern "C" int write_mft_record_nolock(struct ntfs_inode_info *ni, u8 *m, bool sync)
{
	BUG_ON(test_bit(NI_AttrInode, &ni->state));
	if (!test_and_clear_bit(NI_Dirty, &ni->state))
		return 0;
	// Every write waits, so the mirror copy follows either way.
	(void)sync;
	return ntfs_write_mft_record(ni->vol, ni->mft_no, m);
}

extern "C" int flush_mft_record(struct ntfs_inode_info *ni, u8 *m, bool sync)
{
	return write_mft_record_nolock(ni, m, sync);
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

extern "C" u8 *map_extent_mft_record(struct ntfs_inode_info *base, u64 mref, struct ntfs_inode_info **ext)
{
	unsigned long mft_no = (unsigned long)MREF(mref);
	u16 seq = MSEQNO(mref);
	struct super_block *sb = base->vol->sb;
	atomic_inc(&base->count);
	mutex_lock(&base->extent_lock);
	struct ntfs_inode_info *ni = find_extent(base, mft_no);
	if (ni) {
		mutex_unlock(&base->extent_lock);
		atomic_dec(&base->count);
		u8 *m = map_existing_extent(ni, seq);
		*ext = IS_ERR(m) ? nullptr : ni;
		return m;
	}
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
