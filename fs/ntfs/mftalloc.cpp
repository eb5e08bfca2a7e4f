// Records of $MFT handed out and given back: a free bit of $MFT's bitmap
// (records below 24 are never handed out), the bitmap's initialized part
// grown by 8 bytes (its allocation by a cluster when full) and $MFT by 16
// records when none is free (into the last $DATA extent, whichever record
// holds it), fresh records laid out, and a freed record's sequence number
// advanced. All of it under mftbmp_lock; clusters are taken
// under lcnbmp_lock inside it.
#include "ntfs.h"
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/kstrdup.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>

namespace {

constexpr s64 FIRST_FREE = 24;
constexpr const char *INCONSISTENT = "  Leaving inconsistent metadata.  Unmount and run chkdsk.";

// Record 0 and where its $DATA and $MFT's $BITMAP lie: the bitmap in
// record 0 too, or in the extent record the attribute list names.
struct mft_state {
	u8 *rec0, *bm_rec;
	unsigned long bm_no;
	u32 bm_off, data_off;
	// Record 0's attribute list (resident or read from its clusters).
	u8 *list;
	u32 list_len;
	// $MFT/$BITMAP's inode: its runs are the bitmap's, changed under its
	// runlist lock (held for writing from load to unload).
	struct ntfs_inode_info *bm;
	struct ntfs_runlist *bm_runs;
	s64 bm_alloc, bm_size, bm_init;
	s64 alloc, size, init; // $MFT's own sizes
};

// The unnamed non-resident attribute of a type starting at VCN 0 in rec.
u32 find_first_extent(struct ntfs_mount_info *vol, const u8 *rec, u32 type, int *err)
{
	u32 off = le16(rec + 0x14), found = 0;
	const u8 *a;
	int r;
	while ((r = ntfs_attr_next(rec, vol->mft_record_bytes, &off, &a)) > 0)
		if (le32(a) == type && !a[9] && a[8] && !le64(a + 0x10) && !found)
			found = (u32)(a - rec);
	*err = r < 0 ? -EIO : 0;
	return found;
}

// A resident bitmap is not grown here; one of several extents is, through
// the attribute list.
int find_attrs(struct ntfs_mount_info *vol, struct mft_state *st)
{
	int err, bm_err;
	st->data_off = find_first_extent(vol, st->rec0, AT_DATA, &err);
	st->bm_off = find_first_extent(vol, st->bm_rec, AT_BITMAP, &bm_err);
	if (err || bm_err || !st->bm_off || !st->data_off)
		return -EIO;
	const u8 *b = st->bm_rec + st->bm_off;
	return (s64)le64(b + 0x18) + 1 > (s64)(le64(b + 0x28) >> vol->cluster_log2) ? -EIO : 0;
}

// Record 0's attribute list, copied whole: none is 0 bytes.
int read_list(struct ntfs_mount_info *vol, struct mft_state *st)
{
	u32 off = le16(st->rec0 + 0x14);
	const u8 *l = nullptr, *a;
	int r;
	while ((r = ntfs_attr_next(st->rec0, vol->mft_record_bytes, &off, &a)) > 0)
		if (le32(a) == AT_ATTRIBUTE_LIST && !l)
			l = a;
	if (r < 0)
		return -EIO;
	if (!l)
		return 0;
	s64 size = l[8] ? (s64)le64(l + 0x30) : le32(l + 0x10);
	s64 init = l[8] ? (s64)le64(l + 0x38) : size;
	if (size <= 0 || size > 0x40000 || init < 0 || init > size || (l[8] && le64(l + 0x10)))
		return -EIO;
	st->list = (u8 *)kmalloc((size_t)size, GFP_NOFS);
	if (!st->list)
		return -ENOMEM;
	st->list_len = (u32)size;
	if (!l[8]) {
		memcpy(st->list, l + le16(l + 0x14), (size_t)size);
		return 0;
	}
	// A list out in clusters is read through its own runs.
	struct ntfs_runlist rl = {};
	int err = ntfs_attr_runs(l, &rl);
	if (!err)
		err = load_attribute_list(vol, &rl, st->list, size, init);
	ntfs_rl_free(&rl);
	return err;
}

// The list's entry for the unnamed attribute of a type holding vcn (the
// one of the highest start at or below it): its record (a record of
// $MFT's own other than 0), *lowest its first VCN.
s64 listed_record(struct ntfs_mount_info *vol, const struct mft_state *st, u32 type, s64 vcn, s64 *lowest, u16 *seq)
{
	if (!st->list)
		return -EIO;
	const u8 *p = st->list, *end = p + st->list_len;
	s64 best = -1;
	u64 ref = 0;
	while (end - p >= 0x1A) {
		u16 len = le16(p + 4);
		if (len < 0x1A || len > end - p)
			return -EIO;
		s64 low = (s64)le64(p + 8);
		if (le32(p) == type && !p[6] && low <= vcn && low > best)
			best = low, ref = le64(p + 0x10);
		p += len;
	}
	if (best < 0 || MREF(ref) > 0xFFFFFFFFULL || (s64)MREF(ref) >= vol->nr_mft_records)
		return -EIO;
	*lowest = best;
	*seq = MSEQNO(ref);
	return (s64)MREF(ref);
}

// rec as read is an extent record of $MFT at the sequence the list names.
bool mft_extent_record(const u8 *rec, u16 seq)
{
	return (le16(rec + 0x16) & MFT_RECORD_IN_USE) && MREF(le64(rec + 0x20)) == FILE_MFT &&
	       (!seq || le16(rec + 0x10) == seq);
}

// $MFT's $BITMAP where it lies: record 0, or the extent record the list
// names for it.
int find_bitmap_record(struct ntfs_mount_info *vol, struct mft_state *st)
{
	int err;
	st->bm_rec = st->rec0;
	st->bm_no = FILE_MFT;
	if (find_first_extent(vol, st->rec0, AT_BITMAP, &err) || err || !st->list)
		return err;
	s64 lowest;
	u16 seq;
	s64 no = listed_record(vol, st, AT_BITMAP, 0, &lowest, &seq);
	if (no <= 0 || lowest)
		return -EIO;
	u8 *m = ntfs_read_mft_record(vol, (unsigned long)no);
	if (IS_ERR(m))
		return (int)PTR_ERR(m);
	if (!mft_extent_record(m, seq)) {
		kfree(m);
		return -EIO;
	}
	st->bm_rec = m;
	st->bm_no = (unsigned long)no;
	return 0;
}

// The sizes the bitmap's and $MFT's inodes show, as record 0 now has them.
void publish_bitmap_sizes(struct mft_state *st)
{
	write_lock_guard<irq_mode::save> g(st->bm->size_lock);
	st->bm->allocated_bytes = st->bm_alloc;
	st->bm->data_size = st->bm_size;
	st->bm->initialized_size = st->bm_init;
	VFS_I(st->bm)->i_size = st->bm_size;
}

void publish_mft_sizes(struct ntfs_mount_info *vol, struct mft_state *st)
{
	struct ntfs_inode_info *mft = NTFS_I(vol->mft_file_inode);
	write_lock_guard<irq_mode::save> g(mft->size_lock);
	mft->allocated_bytes = st->alloc;
	mft->data_size = st->size;
	mft->initialized_size = st->init;
	vol->mft_file_inode->i_size = st->size;
}

int load(struct ntfs_mount_info *vol, struct mft_state *st)
{
	*st = {};
	st->rec0 = ntfs_read_mft_record(vol, FILE_MFT);
	if (IS_ERR(st->rec0)) {
		int err = (int)PTR_ERR(st->rec0);
		st->rec0 = nullptr;
		return err;
	}
	int err = read_list(vol, st);
	if (!err)
		err = find_bitmap_record(vol, st);
	if (!err)
		err = find_attrs(vol, st);
	if (err)
		return err;
	const u8 *b = st->bm_rec + st->bm_off, *d = st->rec0 + st->data_off;
	st->bm_alloc = (s64)le64(b + 0x28), st->bm_size = (s64)le64(b + 0x30), st->bm_init = (s64)le64(b + 0x38);
	st->alloc = (s64)le64(d + 0x28), st->size = (s64)le64(d + 0x30), st->init = (s64)le64(d + 0x38);
	if (st->bm_init < 0 || st->bm_init > st->bm_size || st->bm_size > st->bm_alloc || st->bm_alloc > (16 << 20) ||
	    st->init < 0 || st->init > st->size || st->size > st->alloc)
		return -EIO;
	st->bm = vol->mft_bitmap_inode ? NTFS_I(vol->mft_bitmap_inode) : nullptr;
	if (!st->bm || !st->bm->non_resident)
		return -EIO;
	down_write(&st->bm->runlist_lock);
	st->bm_runs = &st->bm->runs;
	// Record 0 is what the disk holds.
	publish_bitmap_sizes(st);
	publish_mft_sizes(vol, st);
	return st->bm_alloc ? ntfs_attr_map_range_nolock(st->bm, 0, st->bm_alloc >> vol->cluster_log2, true) : 0;
}

void unload(struct mft_state *st)
{
	if (st->bm_runs)
		up_write(&st->bm->runlist_lock);
	if (st->bm_rec != st->rec0)
		kfree(st->bm_rec);
	kfree(st->rec0);
	kfree(st->list);
}

// The lowest clear bit of each byte only: a byte whose lowest clear bit
// lies before pos is passed over whole.
s64 scan(const u8 *bm, s64 from, s64 to)
{
	for (s64 pos = from; pos < to;) {
		u8 byte = bm[pos >> 3];
		s64 rec = (pos & ~7LL) + __builtin_ctz(~(u32)byte | 0x100);
		if (byte != 0xFF && rec >= pos && rec < to)
			return rec;
		pos = (pos | 7) + 1;
	}
	return -1;
}

// A free record's bit taken: the record, -ENOSPC when none is free, or an
// error.
s64 ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(struct ntfs_mount_info *vol, struct mft_state *st, s64 start)
{
	s64 limit = st->bm_init * 8 < (st->alloc >> vol->mft_record_log2) ? st->bm_init * 8
										  : st->alloc >> vol->mft_record_log2;
	if (start < FIRST_FREE)
		start = FIRST_FREE;
	if (limit <= FIRST_FREE)
		return -ENOSPC;
	if (start >= limit)
		start = FIRST_FREE;
	u8 *bm = (u8 *)vmalloc((unsigned long)st->bm_init);
	if (!bm)
		return -ENOMEM;
	s64 rec = -1;
	int err = ntfs_read_runs(vol, st->bm_runs, 0, bm, (u32)st->bm_init);
	if (err)
		ntfs_error(vol->sb, "Failed to read mft bitmap, aborting.");
	else if ((rec = scan(bm, start, limit)) < 0 && start > FIRST_FREE)
		rec = scan(bm, FIRST_FREE, start);
	vfree(bm);
	if (err)
		return err;
	if (rec < 0)
		return -ENOSPC;
	err = ntfs_bitmap_set_bits_in_run(vol, st->bm_runs, st->bm_init, rec, 1, 1);
	return err ? err : rec;
}

// Record 0 written; a rewritten attribute may have moved the ones after it.
int write_rec0(struct ntfs_mount_info *vol, struct mft_state *st)
{
	int err = ntfs_write_mft_record(vol, FILE_MFT, st->rec0);
	return err ? err : find_attrs(vol, st);
}

// The record holding the bitmap written, record 0 or its own.
int write_bm_rec(struct ntfs_mount_info *vol, struct mft_state *st)
{
	if (st->bm_rec == st->rec0)
		return write_rec0(vol, st);
	int err = ntfs_write_mft_record(vol, st->bm_no, st->bm_rec);
	return err ? err : find_attrs(vol, st);
}

// 8 more bytes of the bitmap in use, zeroed first. Straight to its
// clusters, as every bit of it is set and cleared: a zeroed page of the
// bitmap's inode would go out later over bits set meanwhile.
int ntfs_mft_bitmap_extend_initialized_nolock(struct ntfs_mount_info *vol, struct mft_state *st)
{
	if (st->bm_alloc < st->bm_init + 8)
		return -EIO;
	int err = ntfs_write_runs(vol, st->bm_runs, st->bm_init, nullptr, 8, true);
	if (err) {
		ntfs_error(vol->sb, "Failed to write to mft bitmap.");
		return err;
	}
	u8 *b = st->bm_rec + st->bm_off;
	st->bm_init += 8;
	if (st->bm_size < st->bm_init)
		st->bm_size = st->bm_init;
	put_le64(b + 0x30, (u64)st->bm_size);
	put_le64(b + 0x38, (u64)st->bm_init);
	err = write_bm_rec(vol, st);
	if (!err)
		publish_bitmap_sizes(st);
	return err;
}

// $MFT's $DATA or $BITMAP as it grows past its first extent, with the
// texts of its own growth.
struct grown_attr {
	u32 type;
	const char *fn, *no_last, *no_size, *no_build;
};

constexpr grown_attr MFT_DATA = {AT_DATA, "ntfs_mft_data_extend_allocation_nolock",
				 "Failed to find last attribute extent of mft data attribute.",
				 "Get size for mapping pairs failed for mft data attribute extent.",
				 "Failed to build mapping pairs array of mft data attribute."};
constexpr grown_attr MFT_BITMAP = {AT_BITMAP, "ntfs_mft_bitmap_extend_allocation_nolock",
				   "Failed to find last attribute extent of mft bitmap attribute.",
				   "Get size for mapping pairs failed for mft bitmap attribute extent.",
				   "Failed to build mapping pairs array for mft bitmap attribute."};

int write_last_extent(struct ntfs_mount_info *vol, struct mft_state *st, const grown_attr &g,
		      const struct ntfs_runlist *rl, s64 old_vcns, s64 vcns);

// The bitmap's first extent stops short of its allocation: its later runs
// lie in extents the attribute list names.
bool bitmap_split(const struct ntfs_mount_info *vol, const struct mft_state *st)
{
	return (s64)le64(st->bm_rec + st->bm_off + 0x18) + 1 < (st->bm_alloc >> vol->cluster_log2);
}

// The bitmap's runs and record 0 back as they were before a cluster was
// added at vcn; what cannot be put back leaves the errors flag.
void undo_bitmap_cluster(struct ntfs_mount_info *vol, struct mft_state *st, s64 vcn, bool in_record)
{
	const char *fn = "ntfs_mft_bitmap_extend_allocation_nolock";
	mutex_lock(&vol->lcnbmp_lock);
	s64 freed = ntfs_cluster_free(vol, st->bm_runs, vcn, 1);
	mutex_unlock(&vol->lcnbmp_lock);
	if (freed < 0) {
		ntfs_error_in(vol->sb, fn, "Failed to free allocated cluster.%s", INCONSISTENT);
		NVolSetErrors(vol);
	}
	if (ntfs_rl_truncate_nolock(st->bm_runs, vcn))
		NVolSetErrors(vol);
	if (!in_record)
		return;
	if (bitmap_split(vol, st)) {
		// The first extent's old allocation first: the last may share its record.
		put_le64(st->bm_rec + st->bm_off + 0x28, (u64)st->bm_alloc);
		if (write_last_extent(vol, st, MFT_BITMAP, st->bm_runs, vcn, vcn) || write_bm_rec(vol, st)) {
			ntfs_error_in(vol->sb, fn, "Failed to restore mapping pairs array.%s", INCONSISTENT);
			NVolSetErrors(vol);
		}
		return;
	}
	struct ntfs_value v = {st->bm_runs, st->bm_alloc, st->bm_size, st->bm_init, false};
	if (ntfs_rewrite_non_resident(vol, st->bm_rec, st->bm_off, &v) || write_bm_rec(vol, st)) {
		ntfs_error_in(vol->sb, fn, "Failed to restore mapping pairs array.%s", INCONSISTENT);
		NVolSetErrors(vol);
	}
}

// The cluster after the bitmap's last one when free, else one of the data
// zone near it, added to the bitmap's runs at vcn.
int take_bitmap_cluster(struct ntfs_mount_info *vol, struct mft_state *st, s64 vcn, s64 lcn)
{
	const char *fn = "ntfs_mft_bitmap_extend_allocation_nolock";
	u8 byte = 0xFF;
	mutex_lock(&vol->lcnbmp_lock);
	int err = ntfs_lcnbmp_load(vol, false);
	if (!err && lcn < vol->total_clusters && (err = ntfs_bitmap_io(vol, nullptr, lcn >> 3, &byte, 1, false)))
		ntfs_error_in(vol->sb, fn, "Failed to read from lcn bitmap.");
	if (!err && lcn < vol->total_clusters && !(byte & (1 << (lcn & 7)))) {
		err = ntfs_bitmap_set_bits_in_run(vol, nullptr, vol->lcnbmp_size, lcn, 1, 1);
		if (!err) {
			vol->nr_free_clusters--;
			if ((err = ntfs_rl_set_range(st->bm_runs, vcn, lcn, 1))) {
				ntfs_error_in(vol->sb, fn, "Failed to merge runlists for mft bitmap.");
				if (ntfs_bitmap_set_bits_in_run(vol, nullptr, vol->lcnbmp_size, lcn, 1, 0)) {
					ntfs_error_in(vol->sb, fn, "Failed to dealocate allocated cluster.%s", INCONSISTENT);
					NVolSetErrors(vol);
				} else {
					vol->nr_free_clusters++;
				}
			}
		}
	} else if (!err) {
		struct ntfs_runlist *got = ntfs_cluster_alloc(vol, vcn, 1, lcn < vol->total_clusters ? lcn : -1, 1, true);
		if (IS_ERR(got))
			ntfs_error_in(vol->sb, fn, "Failed to allocate a cluster for the mft bitmap.");
		else if ((err = ntfs_cluster_runs_merge(vol, st->bm_runs, got)))
			ntfs_error_in(vol->sb, fn, "Failed to merge runlists for mft bitmap.");
		if (IS_ERR(got))
			err = (int)PTR_ERR(got);
	}
	mutex_unlock(&vol->lcnbmp_lock);
	return err;
}

// One more cluster of allocation for $MFT's bitmap, in its runs and in
// record 0.
int extend_bitmap_allocation(struct ntfs_mount_info *vol, struct mft_state *st)
{
	const char *fn = "ntfs_mft_bitmap_extend_allocation_nolock";
	u8 bits = vol->cluster_log2;
	s64 last = (st->bm_alloc >> bits) - 1;
	const struct runlist_entry *r = last < 0 ? nullptr : ntfs_runlist_find_vcn(st->bm_runs->runs, last);
	if (!r || r->lcn < 0 || !r->length) {
		ntfs_error_in(vol->sb, fn, "Failed to determine last allocated cluster of mft bitmap attribute.");
		return -EIO;
	}
	int err = take_bitmap_cluster(vol, st, last + 1, r->lcn + (last - r->vcn) + 1);
	if (err)
		return err;
	// Split: the extent holding the last VCN takes the new run in its own
	// record, the first only the allocated size.
	bool split = bitmap_split(vol, st);
	struct ntfs_value v = {st->bm_runs, st->bm_alloc + vol->cluster_bytes, st->bm_size, st->bm_init, false};
	err = split ? write_last_extent(vol, st, MFT_BITMAP, st->bm_runs, last + 1, last + 2)
		    : ntfs_rewrite_non_resident(vol, st->bm_rec, st->bm_off, &v);
	if (err == -ENOSPC) {
		ntfs_error_in(vol->sb, fn, "Not enough space in this mft record to accomodate extended mft bitmap "
					   "attribute extent.  Cannot handle this yet.");
		err = -EOPNOTSUPP;
	} else if (err && !split) {
		ntfs_error_in(vol->sb, fn, "Failed to resize attribute record for mft bitmap attribute.");
	}
	if (err) {
		undo_bitmap_cluster(vol, st, last + 1, false);
		return err;
	}
	if (split)
		put_le64(st->bm_rec + st->bm_off + 0x28, (u64)v.allocated_size);
	if ((err = write_bm_rec(vol, st))) {
		undo_bitmap_cluster(vol, st, last + 1, true);
		return err;
	}
	st->bm_alloc = v.allocated_size;
	publish_bitmap_sizes(st);
	return 0;
}

// The unnamed extent of g's type in m starting at lowest given rl's runs up
// to vcns and that end as its highest VCN; -ENOSPC when the record is full.
int put_extent_runs(struct ntfs_mount_info *vol, u8 *m, const grown_attr &g, const struct ntfs_runlist *rl,
		    s64 lowest, s64 vcns)
{
	u32 off = le16(m + 0x14);
	const u8 *found = nullptr, *x;
	int r;
	while ((r = ntfs_attr_next(m, vol->mft_record_bytes, &off, &x)) > 0)
		if (le32(x) == g.type && !x[9] && x[8] && (s64)le64(x + 0x10) == lowest)
			found = x;
	if (r < 0 || !found) {
		ntfs_error_in(vol->sb, g.fn, "%s", g.no_last);
		return -EIO;
	}
	u8 *a = m + (found - m);
	u32 mp_off = le16(a + 0x20);
	int size = ntfs_mapping_pairs_size(vol, rl, lowest, vcns - 1);
	if (size <= 0 || mp_off >= le32(a + 4)) {
		ntfs_error_in(vol->sb, g.fn, "%s", g.no_size);
		return size < 0 ? size : -EIO;
	}
	u32 len = (mp_off + (u32)size + 7) & ~7u;
	if (le32(m + 0x18) - le32(a + 4) + len > vol->mft_record_bytes || ntfs_resize_attr_record(m, a, len))
		return -ENOSPC;
	memset(a + mp_off, 0, len - mp_off);
	s64 stop;
	int err = ntfs_mapping_pairs_encode(vol, a + mp_off, size, rl, lowest, vcns - 1, &stop);
	if (err) {
		ntfs_error_in(vol->sb, g.fn, "%s", g.no_build);
		return err;
	}
	put_le64(a + 0x18, (u64)(vcns - 1));
	return 0;
}

// The extent holding the attribute's last VCN before the growth
// (old_vcns - 1), rewritten in its own record to end at vcns. Record 0 and
// the bitmap's record are changed in a copy and follow once it is written.
int write_last_extent(struct ntfs_mount_info *vol, struct mft_state *st, const grown_attr &g,
		      const struct ntfs_runlist *rl, s64 old_vcns, s64 vcns)
{
	s64 lowest;
	u16 seq;
	s64 no = listed_record(vol, st, g.type, old_vcns - 1, &lowest, &seq);
	// The first extent is not this one's to change; $MFT's $DATA extents
	// past the first are in records of their own.
	if (no >= 0 && (lowest <= 0 || (g.type == AT_DATA && no == FILE_MFT)))
		no = -EIO;
	if (no < 0) {
		ntfs_error_in(vol->sb, g.fn, "%s", g.no_last);
		return (int)no;
	}
	u8 *held = no == FILE_MFT ? st->rec0 : (unsigned long)no == st->bm_no ? st->bm_rec : nullptr;
	u8 *m = held ? (u8 *)kmemdup(held, vol->mft_record_bytes, GFP_NOFS) : ntfs_read_mft_record(vol, (unsigned long)no);
	if (!m)
		return -ENOMEM;
	if (IS_ERR(m)) {
		ntfs_error_in(vol->sb, g.fn, "Failed to map mft record.");
		return (int)PTR_ERR(m);
	}
	// Only an extent record of $MFT, at the sequence the list names.
	int err = 0;
	if (no != FILE_MFT && !mft_extent_record(m, seq)) {
		ntfs_error_in(vol->sb, g.fn, "%s", g.no_last);
		err = -EIO;
	}
	if (!err)
		err = put_extent_runs(vol, m, g, rl, lowest, vcns);
	if (!err)
		err = ntfs_write_mft_record(vol, (unsigned long)no, m);
	// A held record follows, and its attributes may have moved.
	if (!err && held) {
		memcpy(held, m, vol->mft_record_bytes);
		err = find_attrs(vol, st);
	}
	kfree(m);
	return err;
}

// $MFT's $DATA as its runs and st's sizes (with alloc) now are. Under an
// attribute list whose first extent stops short, the last extent takes the
// new runs in its record, written first, and record 0's first extent only
// the sizes. *last_written: the last extent's record was changed.
int write_mft_data(struct ntfs_mount_info *vol, struct mft_state *st, s64 alloc, bool *last_written)
{
	u8 *d = st->rec0 + st->data_off;
	s64 old_vcns = st->alloc >> vol->cluster_log2;
	*last_written = false;
	if ((s64)le64(d + 0x18) + 1 >= old_vcns) {
		struct ntfs_value v = {&vol->mft_runs, alloc, st->size, st->init, false};
		int err = ntfs_rewrite_non_resident(vol, st->rec0, st->data_off, &v);
		return err ? err : write_rec0(vol, st);
	}
	if (alloc != st->alloc) {
		int err = write_last_extent(vol, st, MFT_DATA, &vol->mft_runs, old_vcns, alloc >> vol->cluster_log2);
		if (err)
			return err;
		*last_written = true;
	}
	put_le64(d + 0x28, (u64)alloc);
	put_le64(d + 0x30, (u64)st->size);
	put_le64(d + 0x38, (u64)st->init);
	return write_rec0(vol, st);
}

// The two places $MFT's runs change: records are read through them, so
// both take $MFT's runlist lock for writing.
// Clusters for count more (the hint the cluster after its last run) into
// its runs, under lcnbmp_lock.
int take_mft_clusters(struct ntfs_mount_info *vol, s64 vcn, s64 count)
{
	// $Bitmap's records are read through $MFT: before $MFT's runs are touched.
	mutex_lock(&vol->lcnbmp_lock);
	int err = ntfs_lcnbmp_load(vol, true);
	mutex_unlock(&vol->lcnbmp_lock);
	if (err)
		return err;
	// Fills and writes of $MFT's pages read its runs under its inode's lock.
	struct rwsem *runs_lock = &NTFS_I(vol->mft_file_inode)->runlist_lock;
	mutex_lock(&vol->lcnbmp_lock);
	down_write(runs_lock);
	const struct runlist_entry *last = vol->mft_runs.count ? &vol->mft_runs.runs[vol->mft_runs.count - 1] : nullptr;
	s64 hint = last && last->lcn >= 0 ? last->lcn + last->length : -1;
	struct ntfs_runlist *got = ntfs_cluster_alloc(vol, vcn, count, hint, 0, true);
	err = IS_ERR(got) ? (int)PTR_ERR(got) : ntfs_cluster_runs_merge(vol, &vol->mft_runs, got);
	if (err && !IS_ERR(got))
		ntfs_error_in(vol->sb, "ntfs_mft_data_extend_allocation_nolock",
			      "Failed to merge runlists for mft data attribute.");
	up_write(runs_lock);
	mutex_unlock(&vol->lcnbmp_lock);
	return err;
}

// The clusters from vcn on given back and cut from the runs.
void drop_mft_clusters(struct ntfs_mount_info *vol, s64 vcn)
{
	const char *fn = "ntfs_mft_data_extend_allocation_nolock";
	struct rwsem *runs_lock = &NTFS_I(vol->mft_file_inode)->runlist_lock;
	mutex_lock(&vol->lcnbmp_lock);
	down_write(runs_lock);
	if (ntfs_cluster_free(vol, &vol->mft_runs, vcn, -1) < 0) {
		ntfs_error_in(vol->sb, fn, "Failed to free clusters from mft data attribute.%s", INCONSISTENT);
		NVolSetErrors(vol);
	}
	mutex_unlock(&vol->lcnbmp_lock);
	if (ntfs_rl_truncate_nolock(&vol->mft_runs, vcn)) {
		ntfs_error_in(vol->sb, fn, "Failed to truncate mft data attribute runlist.%s", INCONSISTENT);
		NVolSetErrors(vol);
	}
	up_write(runs_lock);
}

// $MFT's allocation grown by 16 records' clusters, or by one record's
// (at least a cluster) when the MFT zone has no more.
int ntfs_mft_data_extend_allocation_nolock(struct ntfs_mount_info *vol, struct mft_state *st)
{
	const char *fn = "ntfs_mft_data_extend_allocation_nolock";
	u8 bits = vol->cluster_log2;
	s64 min = vol->mft_record_bytes >> bits, vcns = st->alloc >> bits;
	if (!min)
		min = 1;
	s64 want = (16LL * vol->mft_record_bytes) >> bits;
	if (!want)
		want = min;
	s64 max_clusters = ((0xFFFFFFFFLL + 1) << vol->mft_record_log2) >> bits;
	if (vcns + want > max_clusters)
		want = min;
	if (vcns + want > max_clusters) {
		ntfs_warning_in(vol->sb, fn, "Cannot allocate mft record because the maximum number of inodes (2^32) has "
					     "already been reached.");
		return -ENOSPC;
	}
	int err = take_mft_clusters(vol, vcns, want);
	if (err == -ENOSPC && want > min)
		err = take_mft_clusters(vol, vcns, want = min);
	if (err) {
		ntfs_error_in(vol->sb, fn, "Failed to allocate the minimal number of clusters (%lli) for the mft data "
					   "attribute.", (long long)min);
		return err;
	}
	bool last_written;
	err = write_mft_data(vol, st, (vcns + want) << bits, &last_written);
	if (err == -ENOSPC) {
		ntfs_error_in(vol->sb, fn, "Not enough space in this mft record to accomodate extended mft data attribute "
					   "extent.  Cannot handle this yet.");
		err = -EOPNOTSUPP;
	}
	if (err) {
		drop_mft_clusters(vol, vcns);
		// Record 0 failed after the last extent took the new runs.
		if (last_written && write_last_extent(vol, st, MFT_DATA, &vol->mft_runs, vcns, vcns)) {
			ntfs_error_in(vol->sb, fn, "Failed to restore mapping pairs array.%s", INCONSISTENT);
			NVolSetErrors(vol);
		}
		return err;
	}
	st->alloc = (vcns + want) << bits;
	publish_mft_sizes(vol, st);
	return 0;
}

int ntfs_mft_record_format(struct ntfs_mount_info *vol, s64 rec, u8 *buf)
{
	int err = ntfs_mft_record_layout(vol, (u64)rec, buf);
	if (err) {
		ntfs_error(vol->sb, "Failed to layout mft record 0x%llx.", (unsigned long long)rec);
		return err;
	}
	return ntfs_write_mft_record(vol, (unsigned long)rec, buf);
}

// Fresh records from the initialized end up to and including rec.
int format_up_to(struct ntfs_mount_info *vol, struct mft_state *st, s64 rec)
{
	u8 *buf = (u8 *)kmalloc(vol->mft_record_bytes, GFP_NOFS);
	if (!buf)
		return -ENOMEM;
	s64 first = st->init >> vol->mft_record_log2, old_records = vol->nr_mft_records;
	vol->nr_mft_records = rec + 1;
	int err = 0;
	for (s64 r = first; r <= rec && !err; r++)
		err = ntfs_mft_record_format(vol, r, buf);
	kfree(buf);
	if (!err) {
		st->init = (rec + 1) << vol->mft_record_log2;
		if (st->size < st->init)
			st->size = st->init;
		bool last_written;
		err = write_mft_data(vol, st, st->alloc, &last_written);
		if (!err)
			publish_mft_sizes(vol, st);
	}
	if (err) {
		ntfs_error_in(vol->sb, "ntfs_mft_record_alloc", "Failed to format mft record.");
		vol->nr_mft_records = old_records;
	}
	return err;
}

// The record laid out afresh and in use, keeping its sequence number
// (*seq); an extent record names its base.
int take_record(struct ntfs_mount_info *vol, s64 rec, bool fresh, struct ntfs_inode_info *base, bool dir,
		u16 *seqp)
{
	u32 size = vol->mft_record_bytes;
	u8 *r = (u8 *)kmalloc(size, GFP_NOFS);
	if (!r)
		return -ENOMEM;
	int err = ntfs_copy_mft_record(vol, (unsigned long)rec, r);
	u16 seq = 0, usn = 0;
	// What was there before counts only when it is a whole record (a torn
	// one reads as "BAAD").
	if (!err && !memcmp(r, "FILE", 4)) {
		if (!fresh && (le16(r + 0x16) & MFT_RECORD_IN_USE)) {
			ntfs_error_in(vol->sb, "ntfs_mft_record_alloc",
				      "Mft record 0x%llx was marked free in mft bitmap but is marked used itself.  Corrupt "
				      "filesystem.  Unmount and run chkdsk.",
				      (unsigned long long)rec);
			NVolSetErrors(vol);
			err = -EIO;
		}
		seq = le16(r + 0x10);
		usn = le16(r + le16(r + 4));
	}
	if (!err)
		err = ntfs_mft_record_layout(vol, (u64)rec, r);
	if (!err) {
		if (seq)
			put_le16(r + 0x10, seq);
		if (usn && usn != 0xFFFF)
			put_le16(r + le16(r + 4), usn);
		put_le16(r + 0x16, MFT_RECORD_IN_USE | (dir ? MFT_RECORD_IS_DIRECTORY : 0));
		if (base)
			put_le64(r + 0x20, (u64)base->mft_no | (u64)base->record_seq << 48);
		*seqp = le16(r + 0x10);
		err = ntfs_write_mft_record(vol, (unsigned long)rec, r);
	}
	kfree(r);
	return err;
}

int clear_record_bit(struct ntfs_mount_info *vol, struct mft_state *st, unsigned long mft_no, const char *fn)
{
	int err = ntfs_bitmap_set_bits_in_run(vol, st->bm_runs, st->bm_init, (s64)mft_no, 1, 0);
	if (err) {
		ntfs_error_in(vol->sb, fn,
			      "Failed to clear bit in mft bitmap.  Leaving inconsistent metadata.  Unmount and run chkdsk.");
		NVolSetErrors(vol);
	}
	return err;
}

s64 alloc_locked(struct ntfs_mount_info *vol, struct mft_state *st, struct ntfs_inode_info *base, bool dir,
		 u16 *seq)
{
	const char *fn = "ntfs_mft_record_alloc";
	// Extent records go after their base, others from the scan's start.
	s64 start = base ? (s64)base->mft_no + 1 : vol->mft_scan_start;
	s64 rec = ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(vol, st, start);
	if (rec < 0 && rec != -ENOSPC)
		return rec;
	int err = 0;
	if (rec < 0) {
		rec = st->bm_init * 8 > (st->alloc >> vol->mft_record_log2) && st->bm_init > 3
			      ? st->alloc >> vol->mft_record_log2
			      : st->bm_init * 8;
		if (rec < FIRST_FREE)
			rec = FIRST_FREE;
		if (rec > 0xFFFFFFFFLL) {
			ntfs_warning_in(vol->sb, fn, "Cannot allocate mft record because the maximum number of inodes "
						     "(2^32) has already been reached.");
			return -ENOSPC;
		}
		while (!err && rec >= st->bm_init * 8) {
			if (st->bm_alloc < st->bm_init + 8)
				err = extend_bitmap_allocation(vol, st);
			if (!err)
				err = ntfs_mft_bitmap_extend_initialized_nolock(vol, st);
		}
		if (!err && (err = ntfs_bitmap_set_bits_in_run(vol, st->bm_runs, st->bm_init, rec, 1, 1)))
			ntfs_error_in(vol->sb, fn, "Failed to allocate bit in mft bitmap.");
		if (err)
			return err;
	}
	s64 end = (rec + 1) << vol->mft_record_log2;
	while (!err && st->alloc < end)
		if ((err = ntfs_mft_data_extend_allocation_nolock(vol, st)))
			ntfs_error_in(vol->sb, fn, "Failed to extend mft data allocation.");
	bool fresh = !err && st->init < end;
	if (fresh)
		err = format_up_to(vol, st, rec);
	if (!err)
		err = take_record(vol, rec, fresh, base, dir, seq);
	if (err) {
		(void)clear_record_bit(vol, st, (unsigned long)rec, fn);
		return err;
	}
	if (!base)
		vol->mft_scan_start = rec + 1;
	return rec;
}

// A record just taken put out of use again; 0 or an error.
int release_record(struct ntfs_mount_info *vol, s64 rec)
{
	u8 *r = ntfs_read_mft_record(vol, (unsigned long)rec);
	if (IS_ERR(r))
		return (int)PTR_ERR(r);
	put_le16(r + 0x16, le16(r + 0x16) & ~MFT_RECORD_IN_USE);
	int err = ntfs_write_mft_record(vol, (unsigned long)rec, r);
	kfree(r);
	return err;
}

// A record just taken given back: out of use, its bit cleared.
void give_back(struct ntfs_mount_info *vol, s64 rec)
{
	struct mft_state st;
	down_write(&vol->mftbmp_lock);
	if (!load(vol, &st) && !release_record(vol, rec))
		(void)clear_record_bit(vol, &st, (unsigned long)rec, "ntfs_mft_record_alloc");
	unload(&st);
	up_write(&vol->mftbmp_lock);
}

// The VFS inode of a new base record rec at sequence seq, as a file or a
// directory of mode's type would have it before it has any attribute.
struct inode *new_base_inode(struct ntfs_mount_info *vol, int mode, s64 rec, u16 seq)
{
	struct inode *vi = new_inode(vol->sb);
	if (!vi)
		return nullptr;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	vi->i_version = 1;
	vi->i_ino = (unsigned long)rec;
	ni->mft_no = (unsigned long)rec;
	vi->i_uid = vol->uid;
	vi->i_gid = vol->gid;
	if (S_ISREG(mode)) {
		vi->i_mode = S_IFREG | (0777 & ~vol->fmask);
		ni->type = AT_DATA;
	} else if (S_ISDIR(mode)) {
		vi->i_mode = S_IFDIR | (0777 & ~vol->dmask);
		set_bit(NI_MstProtected, &ni->state);
		ni->type = AT_INDEX_ALLOCATION;
		ni->name = I30;
		ni->name_len = 4;
		ni->index_block_size = 4096;
		ni->collation_kind = 1;
		ni->index_vcn_log2 = vol->cluster_bytes <= 4096 ? vol->cluster_log2 : NTFS_BLOCK_BITS;
	}
	if (vol->sb->s_flags & MS_RDONLY)
		vi->i_mode &= ~0222;
	vi->i_size = 0;
	vi->i_blocks = 0;
	vi->i_atime = vi->i_mtime = vi->i_ctime = current_fs_time(vol->sb);
	vi->i_generation = seq;
	ni->record_seq = seq;
	return vi;
}

} // namespace

extern "C" struct ntfs_inode_info *ntfs_mft_record_alloc(struct ntfs_mount_info *vol, int mode,
							 struct ntfs_inode_info *base, u8 **mrec)
{
	BUG_ON(base && mode);
	if (!base && mode && !S_ISREG(mode) && !S_ISDIR(mode))
		return (struct ntfs_inode_info *)ERR_PTR(-EOPNOTSUPP);
	struct mft_state st;
	u16 seq = 0;
	down_write(&vol->mftbmp_lock);
	int err = load(vol, &st);
	s64 rec = err ? err : alloc_locked(vol, &st, base, !base && S_ISDIR(mode), &seq);
	unload(&st);
	up_write(&vol->mftbmp_lock);
	if (rec < 0)
		return (struct ntfs_inode_info *)ERR_PTR(rec);
	struct ntfs_inode_info *ni;
	u8 *m;
	if (base) {
		m = map_extent_mft_record(base, (u64)rec | (u64)seq << 48, &ni);
		if (IS_ERR(m)) {
			ntfs_error(vol->sb, "Failed to map allocated extent mft record 0x%llx.", (unsigned long long)rec);
			give_back(vol, rec);
			return (struct ntfs_inode_info *)m;
		}
		*mrec = m;
		return ni;
	}
	struct inode *vi = new_base_inode(vol, mode, rec, seq);
	if (!vi) {
		give_back(vol, rec);
		return (struct ntfs_inode_info *)ERR_PTR(-ENOMEM);
	}
	ni = NTFS_I(vi);
	// The caller gets the record mapped, as for an extent.
	m = map_mft_record(ni);
	if (IS_ERR(m)) {
		ntfs_error(vol->sb, "Failed to map page containing allocated mft record 0x%llx.", (unsigned long long)rec);
		iput(vi);
		give_back(vol, rec);
		return (struct ntfs_inode_info *)m;
	}
	insert_inode_hash(vi);
	*mrec = m;
	return ni;
}

namespace {

// 0 stays 0, 0xFFFF wraps to 1.
u16 next_sequence(u16 seq) { return seq == 0xFFFF ? 1 : seq ? (u16)(seq + 1) : 0; }

// Out of the base's array; -EBUSY while another holds a use, -EIO if absent.
int detach_extent(struct ntfs_inode_info *ni)
{
	struct ntfs_inode_info *base = ni->base_inode;
	if (atomic_read(&ni->count) > 2) {
		ntfs_error_in(ni->vol->sb, "ntfs_extent_mft_record_free",
			      "Tried to free busy extent inode 0x%lx, not freeing.", ni->mft_no);
		return -EBUSY;
	}
	for (int i = 0; i < base->extent_count; i++)
		if (base->extent_inodes[i] == ni) {
			memmove(base->extent_inodes + i, base->extent_inodes + i + 1,
				(base->extent_count - i - 1) * sizeof(*base->extent_inodes));
			base->extent_count--;
			return 0;
		}
	ntfs_error_in(ni->vol->sb, "ntfs_extent_mft_record_free",
		      "Extent inode 0x%lx is not attached to its base inode 0x%lx.", ni->mft_no, base->mft_no);
	return -EIO;
}

// Back into the base's array after a failed write; false when it cannot grow.
bool reattach_extent(struct ntfs_inode_info *ni)
{
	struct ntfs_inode_info *base = ni->base_inode;
	if (!(base->extent_count & 3)) {
		auto **a = (struct ntfs_inode_info **)kmalloc((base->extent_count + 4) * sizeof(ni), GFP_NOFS);
		if (!a)
			return false;
		memcpy(a, base->extent_inodes, base->extent_count * sizeof(ni));
		kfree(base->extent_inodes);
		base->extent_inodes = a;
	}
	base->extent_inodes[base->extent_count++] = ni;
	return true;
}

} // namespace

extern "C" int ntfs_extent_mft_record_free(struct ntfs_inode_info *ni, u8 *m)
{
	BUG_ON(test_bit(NI_AttrInode, &ni->state) || ni->extent_count != -1);
	struct ntfs_mount_info *vol = ni->vol;
	struct ntfs_inode_info *base = ni->base_inode;
	mutex_lock(&base->extent_lock);
	int err = detach_extent(ni);
	mutex_unlock(&base->extent_lock);
	if (err)
		return err;
	u16 seq = le16(m + 0x10), flags = le16(m + 0x16);
	put_le16(m + 0x16, flags & ~MFT_RECORD_IN_USE);
	put_le16(m + 0x10, next_sequence(seq));
	set_mft_record_dirty(ni);
	err = flush_mft_record(ni, m, false);
	if (err) {
		ntfs_error(vol->sb, "Failed to write mft record 0x%lx, not freeing.", ni->mft_no);
		mutex_lock(&base->extent_lock);
		bool back = reattach_extent(ni);
		mutex_unlock(&base->extent_lock);
		if (back) {
			put_le16(m + 0x16, flags);
			put_le16(m + 0x10, seq);
			set_mft_record_dirty(ni);
			return err;
		}
		ntfs_error(vol->sb, "Failed to allocate internal buffer during rollback.  Leaving inconsistent metadata.  "
				    "Unmount and run chkdsk.");
		NVolSetErrors(vol);
	}
	// Gone from here on, even when the write failed and it could not go back.
	unsigned long mft_no = ni->mft_no;
	release_mft_record(ni);
	ntfs_clear_extent_inode(ni);
	struct mft_state st;
	down_write(&vol->mftbmp_lock);
	int lerr = load(vol, &st);
	if (lerr)
		NVolSetErrors(vol);
	else
		(void)clear_record_bit(vol, &st, mft_no, __func__);
	unload(&st);
	up_write(&vol->mftbmp_lock);
	return err;
}

extern "C" int ntfs_mft_bitmap_extend_allocation_nolock(struct ntfs_mount_info *vol)
{
	struct mft_state st;
	int err = load(vol, &st);
	if (!err)
		err = extend_bitmap_allocation(vol, &st);
	unload(&st);
	return err;
}
