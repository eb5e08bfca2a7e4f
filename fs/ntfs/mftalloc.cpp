// Records of $MFT handed out and given back: a free bit of $MFT's bitmap
// (records below 24 are never handed out), the bitmap's initialized part
// grown by 8 bytes and $MFT by 16 records when none is free, fresh records
// laid out, and a freed record's sequence number advanced.
#include "ntfs.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>

namespace {

constexpr s64 FIRST_FREE = 24;

// Record 0 and where its $BITMAP and $DATA lie.
struct mft_state {
	u8 *rec0;
	u32 bm_off, data_off;
	struct ntfs_runlist bm_runs;
	s64 bm_alloc, bm_size, bm_init;
	s64 alloc, size, init; // $MFT's own sizes
};

int find_attrs(struct ntfs_volume *vol, struct mft_state *st)
{
	u32 off = le16(st->rec0 + 0x14);
	const u8 *a;
	int r;
	while ((r = ntfs_attr_next(st->rec0, vol->mft_record_size, &off, &a)) > 0) {
		if (a[9] || !a[8] || le64(a + 0x10))
			continue;
		u32 at = (u32)(a - st->rec0);
		if (le32(a) == AT_BITMAP)
			st->bm_off = at;
		else if (le32(a) == AT_DATA)
			st->data_off = at;
	}
	// A resident bitmap or one in extent records is not grown here.
	return r < 0 || !st->bm_off || !st->data_off ? -EIO : 0;
}

int load(struct ntfs_volume *vol, struct mft_state *st)
{
	*st = {};
	st->rec0 = ntfs_read_mft_record(vol, FILE_MFT);
	if (IS_ERR(st->rec0)) {
		int err = (int)PTR_ERR(st->rec0);
		st->rec0 = nullptr;
		return err;
	}
	int err = find_attrs(vol, st);
	if (err)
		return err;
	const u8 *b = st->rec0 + st->bm_off, *d = st->rec0 + st->data_off;
	st->bm_alloc = (s64)le64(b + 0x28), st->bm_size = (s64)le64(b + 0x30), st->bm_init = (s64)le64(b + 0x38);
	st->alloc = (s64)le64(d + 0x28), st->size = (s64)le64(d + 0x30), st->init = (s64)le64(d + 0x38);
	if (st->bm_init < 0 || st->bm_init > st->bm_size || st->bm_size > st->bm_alloc || st->bm_alloc > (16 << 20) ||
	    st->init < 0 || st->init > st->size || st->size > st->alloc)
		return -EIO;
	return ntfs_attr_runs(b, &st->bm_runs);
}

void unload(struct mft_state *st)
{
	kfree(st->rec0);
	ntfs_rl_free(&st->bm_runs);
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

s64 find_free(struct ntfs_volume *vol, struct mft_state *st, int *err)
{
	s64 limit = st->bm_init * 8 < (st->alloc >> vol->mft_record_size_bits) ? st->bm_init * 8
										  : st->alloc >> vol->mft_record_size_bits;
	s64 start = vol->mft_scan_start > FIRST_FREE ? vol->mft_scan_start : FIRST_FREE;
	if (limit <= FIRST_FREE)
		return -1;
	if (start >= limit)
		start = FIRST_FREE;
	u8 *bm = (u8 *)vmalloc((unsigned long)st->bm_init);
	if (!bm) {
		*err = -ENOMEM;
		return -1;
	}
	s64 rec = -1;
	*err = ntfs_read_runs(vol, &st->bm_runs, 0, bm, (u32)st->bm_init);
	if (*err)
		ntfs_error(vol->sb, "Failed to read mft bitmap, aborting.");
	else if ((rec = scan(bm, start, limit)) < 0 && start > FIRST_FREE)
		rec = scan(bm, FIRST_FREE, start);
	vfree(bm);
	return rec;
}

int write_rec0(struct ntfs_volume *vol, struct mft_state *st)
{
	return ntfs_write_mft_record(vol, FILE_MFT, st->rec0);
}

// 8 more bytes of the bitmap in use, zeroed first.
int extend_bitmap(struct ntfs_volume *vol, struct mft_state *st)
{
	if (st->bm_alloc < st->bm_init + 8)
		return -EOPNOTSUPP;
	int err = ntfs_write_runs(vol, &st->bm_runs, st->bm_init, nullptr, 8, true);
	if (err) {
		ntfs_error(vol->sb, "Failed to write to mft bitmap.");
		return err;
	}
	u8 *b = st->rec0 + st->bm_off;
	st->bm_init += 8;
	if (st->bm_size < st->bm_init)
		st->bm_size = st->bm_init;
	put_le64(b + 0x30, (u64)st->bm_size);
	put_le64(b + 0x38, (u64)st->bm_init);
	return write_rec0(vol, st);
}

// $MFT's allocation grown by 16 records' clusters (one record's at least).
int extend_mft(struct ntfs_volume *vol, struct mft_state *st)
{
	u8 bits = vol->cluster_size_bits;
	s64 want = (16LL * vol->mft_record_size) >> bits, vcns = st->alloc >> bits;
	if (!want)
		want = 1;
	const struct runlist_entry *last = vol->mft_runs.count ? &vol->mft_runs.runs[vol->mft_runs.count - 1] : nullptr;
	s64 hint = last && last->lcn >= 0 ? last->lcn + last->length : -1;
	int err = ntfs_cluster_alloc(vol, &vol->mft_runs, vcns, want, hint, 0);
	if (err) {
		ntfs_error(vol->sb, "Failed to extend mft data allocation.");
		return err;
	}
	struct ntfs_value v = {&vol->mft_runs, (vcns + want) << bits, st->size, st->init, false};
	err = ntfs_rewrite_non_resident(vol, st->rec0, st->data_off, &v);
	if (!err)
		err = write_rec0(vol, st);
	if (err) {
		(void)ntfs_cluster_free(vol, &vol->mft_runs, vcns, -1);
		(void)ntfs_rl_truncate_nolock(&vol->mft_runs, vcns);
		return err;
	}
	st->alloc = v.allocated_size;
	return 0;
}

// Fresh records from the initialized end up to and including rec.
int format_up_to(struct ntfs_volume *vol, struct mft_state *st, s64 rec)
{
	u8 *buf = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	if (!buf)
		return -ENOMEM;
	s64 first = st->init >> vol->mft_record_size_bits, old_records = vol->nr_mft_records;
	vol->nr_mft_records = rec + 1;
	int err = 0;
	for (s64 r = first; r <= rec && !err; r++) {
		err = ntfs_mft_record_layout(vol, (u64)r, buf);
		if (!err)
			err = ntfs_write_mft_record(vol, (unsigned long)r, buf);
	}
	kfree(buf);
	if (!err) {
		st->init = (rec + 1) << vol->mft_record_size_bits;
		if (st->size < st->init)
			st->size = st->init;
		struct ntfs_value v = {&vol->mft_runs, st->alloc, st->size, st->init, false};
		err = ntfs_rewrite_non_resident(vol, st->rec0, st->data_off, &v);
		if (!err)
			err = write_rec0(vol, st);
	}
	if (err) {
		ntfs_error(vol->sb, "Failed to format mft record.");
		vol->nr_mft_records = old_records;
	}
	return err;
}

// The record laid out afresh and in use, keeping its sequence number.
int take_record(struct ntfs_volume *vol, s64 rec, bool fresh)
{
	u32 size = vol->mft_record_size;
	u8 *r = (u8 *)kmalloc(size, GFP_NOFS);
	if (!r)
		return -ENOMEM;
	s64 at = rec << vol->mft_record_size_bits;
	int err = ntfs_read_runs(vol, &vol->mft_runs, at, r, size);
	u16 seq = 0, usn = 0;
	// What was there before counts only when it is a whole record.
	if (!err && !memcmp(r, "FILE", 4) && !post_read_mst_fixup(r, size)) {
		if (!fresh && (le16(r + 0x16) & MFT_RECORD_IN_USE)) {
			ntfs_error(vol->sb,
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
		put_le16(r + 0x16, MFT_RECORD_IN_USE);
		err = ntfs_write_mft_record(vol, (unsigned long)rec, r);
	}
	kfree(r);
	return err;
}

s64 alloc_locked(struct ntfs_volume *vol, struct mft_state *st)
{
	int err = 0;
	s64 rec = find_free(vol, st, &err);
	if (err)
		return err;
	if (rec < 0) {
		rec = st->bm_init * 8 > (st->alloc >> vol->mft_record_size_bits) && st->bm_init > 3
			      ? st->alloc >> vol->mft_record_size_bits
			      : st->bm_init * 8;
		if (rec < FIRST_FREE)
			rec = FIRST_FREE;
		if (rec > 0xFFFFFFFFLL) {
			ntfs_warning(vol->sb, "Cannot allocate mft record because the maximum number of inodes (2^32) has "
					      "already been reached.");
			return -ENOSPC;
		}
		while (!err && rec >= st->bm_init * 8)
			err = extend_bitmap(vol, st);
	}
	if (!err && (err = ntfs_bitmap_set_bits_in_run(vol, &st->bm_runs, st->bm_init, rec, 1, 1)))
		ntfs_error(vol->sb, "Failed to allocate bit in mft bitmap.");
	if (err)
		return err;
	s64 end = (rec + 1) << vol->mft_record_size_bits;
	while (!err && st->alloc < end)
		err = extend_mft(vol, st);
	bool fresh = !err && st->init < end;
	if (fresh)
		err = format_up_to(vol, st, rec);
	if (!err)
		err = take_record(vol, rec, fresh);
	if (err) {
		if (ntfs_bitmap_set_bits_in_run(vol, &st->bm_runs, st->bm_init, rec, 1, 0)) {
			ntfs_error(vol->sb, "Failed to clear bit in mft bitmap.  Leaving inconsistent metadata.  Unmount and run chkdsk.");
			NVolSetErrors(vol);
		}
		return err;
	}
	vol->mft_scan_start = rec + 1;
	return rec;
}

} // namespace

extern "C" s64 ntfs_mft_record_alloc(struct ntfs_volume *vol)
{
	struct mft_state st;
	mutex_lock(&vol->lcnbmp_lock);
	int err = load(vol, &st);
	s64 rec = err ? err : alloc_locked(vol, &st);
	unload(&st);
	mutex_unlock(&vol->lcnbmp_lock);
	return rec;
}

extern "C" int ntfs_mft_record_free(struct ntfs_volume *vol, unsigned long mft_no)
{
	if (mft_no < FIRST_FREE)
		return -EINVAL;
	struct mft_state st;
	mutex_lock(&vol->lcnbmp_lock);
	int err = load(vol, &st);
	u8 *r = err ? nullptr : ntfs_read_mft_record(vol, mft_no);
	if (!err && IS_ERR(r)) {
		err = (int)PTR_ERR(r);
		r = nullptr;
	}
	if (!err) {
		u16 seq = le16(r + 0x10);
		// 0 stays 0, 0xFFFF wraps to 1.
		put_le16(r + 0x10, seq == 0xFFFF ? 1 : seq ? (u16)(seq + 1) : 0);
		put_le16(r + 0x16, le16(r + 0x16) & ~MFT_RECORD_IN_USE);
		err = ntfs_write_mft_record(vol, mft_no, r);
		if (err)
			ntfs_error(vol->sb, "Failed to write mft record 0x%lx, not freeing.", mft_no);
	}
	if (!err && ntfs_bitmap_set_bits_in_run(vol, &st.bm_runs, st.bm_init, (s64)mft_no, 1, 0)) {
		ntfs_error(vol->sb, "Failed to clear bit in mft bitmap.  Leaving inconsistent metadata.  Unmount and run chkdsk.");
		NVolSetErrors(vol);
	}
	kfree(r);
	unload(&st);
	mutex_unlock(&vol->lcnbmp_lock);
	return err;
}
