// The volume's bytes, $MFT's records and the attributes in them.
#include "ntfs.h"
#include <quarn/buffer_head.h>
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
	if (!err && post_read_mst_fixup(rec, size))
		err = -EIO;
	if (!err && (le16(rec + 0x14) >= size || le32(rec + 0x18) > size || le32(rec + 0x18) < le16(rec + 0x14)))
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

namespace {

bool attr_is(const u8 *a, u32 type, const u16 *name, u32 name_len)
{
	if (le32(a) != type || a[9] != name_len)
		return false;
	const u8 *n = a + le16(a + 0xA);
	for (u32 i = 0; i < name_len; i++)
		if (le16(n + 2 * i) != name[i])
			return false;
	return true;
}

int walk_record(struct ntfs_volume *vol, const u8 *rec, u32 type, const u16 *name, u32 name_len, s64 vcn,
		ntfs_attr_fn fn, void *arg)
{
	u32 off = le16(rec + 0x14);
	const u8 *a;
	int r;
	while ((r = ntfs_attr_next(rec, vol->mft_record_size, &off, &a)) > 0) {
		if (!attr_is(a, type, name, name_len))
			continue;
		if (vcn >= 0 && (!a[8] || (s64)le64(a + 0x10) != vcn))
			continue;
		r = fn(arg, a);
		if (r || vcn >= 0)
			return r;
	}
	if (r < 0)
		ntfs_error(vol->sb, "Inode is corrupt.  Run chkdsk.");
	return r;
}

// The value of the attribute list, read whole; its length in *len.
u8 *read_attr_list(struct ntfs_volume *vol, const u8 *a, u32 *len)
{
	u8 *buf;
	if (!a[8]) {
		*len = le32(a + 0x10);
		buf = (u8 *)kmalloc(*len ? *len : 1, GFP_NOFS);
		if (buf)
			memcpy(buf, a + le16(a + 0x14), *len);
		return buf ? buf : (u8 *)ERR_PTR(-ENOMEM);
	}
	s64 size = (s64)le64(a + 0x30);
	if (size < 0 || size > 256 * 1024)
		return (u8 *)ERR_PTR(-EIO);
	struct ntfs_runlist rl = {};
	int err = ntfs_attr_runs(a, &rl);
	buf = err ? nullptr : (u8 *)kmalloc((size_t)size + 1, GFP_NOFS);
	if (!err && !buf)
		err = -ENOMEM;
	if (!err)
		err = ntfs_read_runs(vol, &rl, 0, buf, (u32)size);
	ntfs_rl_free(&rl);
	if (err) {
		kfree(buf);
		return (u8 *)ERR_PTR(err);
	}
	*len = (u32)size;
	return buf;
}

int walk_list(struct ntfs_volume *vol, const u8 *base, unsigned long mft_no, const u8 *list, u32 len, u32 type,
	      const u16 *name, u32 name_len, ntfs_attr_fn fn, void *arg)
{
	for (u32 o = 0; o + 0x1A <= len;) {
		const u8 *e = list + o;
		u32 elen = le16(e + 4);
		if (elen < 0x1A || elen > len - o || (u32)e[7] + 2u * e[6] > elen) {
			ntfs_error(vol->sb, "Attribute list is corrupt.  Run chkdsk.");
			return -EIO;
		}
		o += elen;
		bool match = le32(e) == type && e[6] == name_len;
		for (u32 i = 0; match && i < name_len; i++)
			match = le16(e + e[7] + 2 * i) == name[i];
		if (!match)
			continue;
		u64 mref = le64(e + 0x10);
		s64 vcn = (s64)le64(e + 8);
		const u8 *rec = base;
		u8 *ext = nullptr;
		if (MREF(mref) != mft_no) {
			ext = ntfs_read_mft_record(vol, (unsigned long)MREF(mref));
			if (IS_ERR(ext))
				return (int)PTR_ERR(ext);
			if (MREF(le64(ext + 0x20)) != mft_no || le16(ext + 0x10) != MSEQNO(mref)) {
				ntfs_error(vol->sb, "Found stale mft reference in attribute list of base inode 0x%lx.",
					   mft_no);
				kfree(ext);
				return -EIO;
			}
			rec = ext;
		}
		// Resident attributes have one record only: their first VCN is not a key.
		int r = walk_record(vol, rec, type, name, name_len, type == AT_DATA || type == AT_INDEX_ALLOCATION ? vcn : -1,
				    fn, arg);
		kfree(ext);
		if (r)
			return r;
	}
	return 0;
}

} // namespace

extern "C" int ntfs_walk_attrs(struct ntfs_volume *vol, const u8 *base, unsigned long mft_no, u32 type,
			       const u16 *name, u32 name_len, ntfs_attr_fn fn, void *arg)
{
	u32 off = le16(base + 0x14);
	const u8 *a, *al = nullptr;
	int r;
	while ((r = ntfs_attr_next(base, vol->mft_record_size, &off, &a)) > 0)
		if (le32(a) == AT_ATTRIBUTE_LIST) {
			al = a;
			break;
		}
	if (r < 0) {
		ntfs_error(vol->sb, "Inode is corrupt.  Run chkdsk.");
		return -EIO;
	}
	if (!al)
		return walk_record(vol, base, type, name, name_len, -1, fn, arg);
	u32 len = 0;
	u8 *list = read_attr_list(vol, al, &len);
	if (IS_ERR(list))
		return (int)PTR_ERR(list);
	r = walk_list(vol, base, mft_no, list, len, type, name, name_len, fn, arg);
	kfree(list);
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

extern "C" int ntfs_write_mft_record(struct ntfs_volume *vol, unsigned long mft_no, u8 *rec)
{
	u32 size = vol->mft_record_size;
	if (mft_no >= (u64)vol->nr_mft_records)
		return -ENOENT;
	if (pre_write_mst_fixup(rec, size)) {
		ntfs_error(vol->sb, "Failed to apply mst fixups!");
		NVolSetErrors(vol);
		return -EINVAL;
	}
	int err = ntfs_write_runs(vol, &vol->mft_runs, (s64)mft_no << vol->mft_record_size_bits, rec, size, true);
	if (!err && mft_no < vol->mirror_records)
		err = ntfs_sync_mft_mirror(vol, mft_no, rec);
	post_write_mst_fixup(rec);
	if (err) {
		ntfs_error(vol->sb,
			   "I/O error while writing mft record 0x%lx!  Marking base inode as bad.  You should unmount the "
			   "volume and run chkdsk.",
			   mft_no);
		NVolSetErrors(vol);
	}
	return err;
}
