// Clusters: taken from $Bitmap greedily in zone order (data zone 1 above
// the MFT zone, data zone 2 below it, then the MFT zone given up by halves)
// and given back by runlist range.
#include "ntfs.h"
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

struct alloc {
	struct ntfs_mount_info *vol;
	struct ntfs_runlist got; // runs taken so far, from the wanted VCN on
	s64 vcn, need;
	u8 *buf;
	s64 last_end; // the cluster after the last run taken, -1 before any
};

// Appends [lcn, lcn + n) taken from the bitmap.
int take(struct alloc *a, s64 lcn, s64 n)
{
	int err = ntfs_bitmap_set_bits_in_run(a->vol, nullptr, a->vol->lcnbmp_size, lcn, n, 1);
	if (err)
		return err;
	// Bits the runs do not name would stay taken after the roll-back.
	if ((err = ntfs_rl_append(&a->got, a->vcn, lcn, n))) {
		if (err == -ENOMEM)
			ntfs_error_in(a->vol->sb, "ntfs_cluster_alloc", "Failed to allocate memory.");
		(void)ntfs_bitmap_set_bits_in_run(a->vol, nullptr, a->vol->lcnbmp_size, lcn, n, 0);
		return err;
	}
	a->last_end = lcn + n;
	a->vcn += n;
	a->need -= n;
	a->vol->nr_free_clusters -= n;
	return 0;
}

// Clear bits of [from, to) taken while wanted; the cluster after the last
// taken, or from when none.
s64 scan(struct alloc *a, s64 from, s64 to, int *err)
{
	struct ntfs_mount_info *vol = a->vol;
	constexpr s64 BITS = 4096 * 8;
	s64 tc = from;
	if (to > vol->total_clusters)
		to = vol->total_clusters;
	if (to > vol->lcnbmp_size * 8)
		to = vol->lcnbmp_size * 8;
	for (s64 c = from; c < to && a->need > 0;) {
		s64 chunk0 = c / BITS * BITS, chunk_end = chunk0 + BITS < to ? chunk0 + BITS : to;
		u32 len = (u32)((chunk_end - chunk0 + 7) >> 3);
		if ((*err = ntfs_bitmap_io(vol, nullptr, chunk0 >> 3, a->buf, len, false))) {
			ntfs_error_in(vol->sb, "ntfs_cluster_alloc", "Failed to map page.");
			return tc;
		}
		while (c < chunk_end && a->need > 0) {
			s64 b = c - chunk0;
			if (!(b & 7) && a->buf[b >> 3] == 0xFF) {
				c += 8;
				continue;
			}
			if (a->buf[b >> 3] & (1 << (b & 7))) {
				c++;
				continue;
			}
			s64 n = 1;
			while (c + n < chunk_end && n < a->need && !(a->buf[(b + n) >> 3] & (1 << ((b + n) & 7))))
				n++;
			if ((*err = take(a, c, n)))
				return tc;
			c += n;
			tc = c;
		}
		if (c < chunk_end)
			break;
		c = chunk_end;
	}
	return tc;
}

// A zone searched from pos to its end, then (unless single) from its start
// to pos.
s64 scan_zone(struct alloc *a, s64 zbegin, s64 zend, s64 pos, int *err, bool single = false)
{
	if (pos < zbegin || pos >= zend)
		pos = zbegin;
	s64 tc = scan(a, pos, zend, err);
	if (!*err && a->need > 0 && pos > zbegin && !single)
		tc = scan(a, zbegin, pos, err);
	return tc;
}

// Where the next search of a zone begins, after one that began at began
// (within the zone) and left the last run taken so far ending at tc: past
// the zone's end it goes back to reset; otherwise it moves to tc when the
// search began at or after it or tc lies beyond it, and tc is not below
// lower. Nothing taken yet leaves it.
void set_cursor(const struct alloc *a, s64 *cursor, s64 began, s64 lower, s64 zend, s64 reset)
{
	s64 tc = a->last_end;
	if (tc < 0)
		return;
	if (tc >= zend)
		*cursor = reset;
	else if ((began >= *cursor || tc > *cursor) && tc >= lower)
		*cursor = tc;
}

s64 clamp_start(s64 pos, s64 zbegin, s64 zend) { return pos < zbegin || pos >= zend ? zbegin : pos; }

// Where the MFT zone's cursor goes back to: $MFT's start, none when the
// zone is gone.
s64 mft_zone_reset(const struct ntfs_mount_info *vol)
{
	return vol->mft_zone_limit > vol->mft_zone_begin ? vol->mft_start_lcn : 0;
}

int search(struct alloc *a, s64 start_lcn, int zone)
{
	struct ntfs_mount_info *vol = a->vol;
	int err = 0;
	bool in_mft_zone = start_lcn >= vol->mft_zone_begin && start_lcn < vol->mft_zone_limit;
	// $MFT grows into its zone first, then wherever data may go. A hint
	// outside the zone means one pass from $MFT's own start.
	if (zone == 0) {
		bool outside = start_lcn >= 0 && !in_mft_zone;
		s64 pos = start_lcn < 0 ? vol->mft_zone_cursor : outside ? mft_zone_reset(vol) : start_lcn;
		s64 began = clamp_start(pos, vol->mft_zone_begin, vol->mft_zone_limit);
		(void)scan_zone(a, vol->mft_zone_begin, vol->mft_zone_limit, pos, &err, outside);
		set_cursor(a, &vol->mft_zone_cursor, began, vol->mft_start_lcn, vol->mft_zone_limit, mft_zone_reset(vol));
		if (err || a->need <= 0)
			return err;
		start_lcn = -1;
	}
	bool low_first = start_lcn >= 0 && start_lcn < vol->mft_zone_begin;
	for (int pass = 0; pass < 2 && a->need > 0 && !err; pass++) {
		if (low_first == (pass == 0)) {
			s64 pos = start_lcn >= 0 && low_first ? start_lcn : vol->lower_data_cursor;
			s64 began = clamp_start(pos, 0, vol->mft_zone_begin);
			(void)scan_zone(a, 0, vol->mft_zone_begin, pos, &err);
			set_cursor(a, &vol->lower_data_cursor, began, 0, vol->mft_zone_begin, 0);
		} else {
			// Data hinted into the MFT zone starts just above it.
			s64 pos = start_lcn >= vol->mft_zone_limit ? start_lcn
				  : start_lcn >= 0 && in_mft_zone ? vol->mft_zone_limit
								  : vol->upper_data_cursor;
			s64 began = clamp_start(pos, vol->mft_zone_limit, vol->total_clusters);
			(void)scan_zone(a, vol->mft_zone_limit, vol->total_clusters, pos, &err);
			set_cursor(a, &vol->upper_data_cursor, began, vol->mft_zone_limit, vol->total_clusters,
				   vol->mft_zone_limit);
		}
	}
	// Out of data space: the MFT zone gives up half of itself at a time.
	while (zone && a->need > 0 && !err && vol->mft_zone_limit > vol->mft_zone_begin) {
		s64 old_limit = vol->mft_zone_limit, half = (old_limit - vol->mft_zone_begin) >> 1;
		if (!half)
			vol->mft_zone_begin = vol->mft_zone_limit = vol->lower_data_cursor = 0;
		else
			vol->mft_zone_limit = vol->mft_zone_begin + half;
		if (vol->mft_zone_cursor >= vol->mft_zone_limit)
			vol->mft_zone_cursor = mft_zone_reset(vol);
		vol->upper_data_cursor = vol->mft_zone_limit;
		(void)scan(a, vol->mft_zone_limit, old_limit, &err);
		set_cursor(a, &vol->upper_data_cursor, vol->mft_zone_limit, vol->mft_zone_limit, vol->total_clusters,
			   vol->mft_zone_limit);
	}
	return err ? err : a->need > 0 ? -ENOSPC : 0;
}

} // namespace

extern "C" int ntfs_lcnbmp_load(struct ntfs_mount_info *vol, bool whole)
{
	struct ntfs_inode_info *ni = vol->cluster_bitmap_inode ? NTFS_I(vol->cluster_bitmap_inode) : nullptr;
	s64 size = 0, alloc = 0;
	if (ni) {
		read_lock_guard<irq_mode::save> g(ni->size_lock);
		size = ni->data_size;
		alloc = ni->allocated_bytes;
	}
	int err = 0;
	if (!ni || !ni->non_resident || size < (vol->total_clusters + 7) >> 3 || size > (1LL << 40) || alloc < size)
		err = -EIO;
	if (!err && whole) {
		down_write(&ni->runlist_lock);
		err = ntfs_attr_map_range_nolock(ni, 0, alloc >> vol->cluster_log2, true);
		up_write(&ni->runlist_lock);
	}
	if (err) {
		ntfs_error(vol->sb, "Failed to load $Bitmap.");
		return err;
	}
	vol->lcnbmp_size = size;
	return 0;
}

extern "C" struct ntfs_runlist *ntfs_cluster_alloc(struct ntfs_mount_info *vol, s64 vcn, s64 count, s64 start_lcn,
						   int zone, bool is_extension)
{
	BUG_ON(!vol || vcn < 0 || count < 0 || start_lcn < -1 || zone < 0 || zone > 1);
	if (!count)
		return nullptr;
	int err = ntfs_lcnbmp_load(vol, false);
	if (err)
		return (struct ntfs_runlist *)ERR_PTR(err);
	struct ntfs_runlist *rl = (struct ntfs_runlist *)kzalloc(sizeof(*rl), GFP_NOFS);
	struct alloc a = {vol, {}, vcn, count, (u8 *)kmalloc(4096, GFP_NOFS), -1};
	err = rl && a.buf ? search(&a, start_lcn, zone) : -ENOMEM;
	if (err) {
		ntfs_error(vol->sb, "Failed to allocate clusters, aborting (error %i).", err);
		if (int undo = ntfs_release_runlist_clusters(vol, &a.got)) {
			ntfs_error(vol->sb, "Failed to rollback (error %i).  Leaving inconsistent metadata!  Unmount and run "
					    "chkdsk.", undo);
			NVolSetErrors(vol);
		}
		ntfs_rl_free(&a.got);
		kfree(rl);
		rl = (struct ntfs_runlist *)ERR_PTR(err);
	} else {
		a.got.runs[a.got.count].lcn = is_extension ? LCN_ENOENT : LCN_RL_NOT_MAPPED;
		*rl = a.got;
	}
	kfree(a.buf);
	return rl;
}

extern "C" void ntfs_cluster_runs_free(struct ntfs_runlist *got)
{
	if (IS_ERR_OR_NULL(got))
		return;
	ntfs_rl_free(got);
	kfree(got);
}

extern "C" int ntfs_cluster_runs_merge(struct ntfs_mount_info *vol, struct ntfs_runlist *dst, struct ntfs_runlist *got)
{
	if (IS_ERR(got))
		return (int)PTR_ERR(got);
	if (!got)
		return 0;
	// Merged into a copy, so that a failure part way leaves dst whole.
	struct ntfs_runlist out = {};
	int err = 0;
	for (int i = 0; i < dst->count && !err; i++)
		err = ntfs_rl_append(&out, dst->runs[i].vcn, dst->runs[i].lcn, dst->runs[i].length);
	for (int i = 0; i < got->count && !err; i++)
		err = ntfs_rl_set_range(&out, got->runs[i].vcn, got->runs[i].lcn, got->runs[i].length);
	// dst's own end stays: it knows what lies beyond its runs.
	if (!err && dst->runs)
		out.runs[out.count].lcn = dst->runs[dst->count].lcn;
	if (err) {
		ntfs_rl_free(&out);
		if (int undo = ntfs_release_runlist_clusters(vol, got)) {
			ntfs_error(vol->sb, "Failed to rollback (error %i).  Leaving inconsistent metadata!  Unmount and run "
					    "chkdsk.", undo);
			NVolSetErrors(vol);
		}
	} else {
		ntfs_rl_free(dst);
		*dst = out;
	}
	ntfs_cluster_runs_free(got);
	return err;
}

extern "C" int ntfs_release_runlist_clusters(struct ntfs_mount_info *vol, const struct ntfs_runlist *rl)
{
	int ret = 0;
	for (int i = 0; i < rl->count; i++) {
		const struct runlist_entry *r = &rl->runs[i];
		if (r->lcn < 0)
			continue;
		int err = __ntfs_bitmap_set_bits_in_run(vol, nullptr, vol->lcnbmp_size, r->lcn, r->length, 0,
							true);
		if (!err)
			vol->nr_free_clusters += r->length;
		else if (!ret || ret == -ENOMEM)
			ret = err;
	}
	return ret;
}

namespace {

// Bits of rl's real runs in [vcn, end) changed; clusters done in *freed,
// and where a failure stopped in *stop.
int free_range(struct ntfs_mount_info *vol, const struct ntfs_runlist *rl, s64 vcn, s64 end, bool is_rollback,
	       s64 *freed, s64 *stop)
{
	bool first = true;
	for (int i = 0; i < rl->count; i++) {
		const struct runlist_entry *r = &rl->runs[i];
		s64 from = r->vcn > vcn ? r->vcn : vcn, to = r->vcn + r->length < end ? r->vcn + r->length : end;
		if (from >= to)
			continue;
		*stop = from;
		if (r->lcn == LCN_HOLE) {
			first = false;
			continue;
		}
		if (r->lcn < 0) {
			if (!is_rollback && first)
				ntfs_error_in(vol->sb, "__ntfs_cluster_free",
					      "First runlist element has invalid lcn, aborting.");
			else if (!is_rollback)
				ntfs_error_in(vol->sb, "__ntfs_cluster_free", "Runlist element has invalid lcn (0x%llx).",
					      (unsigned long long)r->lcn);
			return -EIO;
		}
		int err = __ntfs_bitmap_set_bits_in_run(vol, nullptr, vol->lcnbmp_size, r->lcn + (from - r->vcn),
							to - from, is_rollback, is_rollback);
		if (err) {
			if (!is_rollback && first)
				ntfs_error_in(vol->sb, "__ntfs_cluster_free", "Failed to clear first run (error %i), aborting.",
					      err);
			else if (!is_rollback)
				ntfs_error_in(vol->sb, "__ntfs_cluster_free", "Failed to clear subsequent run.");
			return err;
		}
		first = false;
		*freed += to - from;
		vol->nr_free_clusters += is_rollback ? -(to - from) : to - from;
	}
	return 0;
}

} // namespace

extern "C" s64 __ntfs_cluster_free(struct ntfs_mount_info *vol, const struct ntfs_runlist *rl, s64 vcn, s64 count,
				   bool is_rollback)
{
	int err = ntfs_lcnbmp_load(vol, false);
	if (err)
		return err;
	s64 end = count < 0 ? (s64)1 << 62 : vcn + count, freed = 0, stop = vcn;
	err = free_range(vol, rl, vcn, end, is_rollback, &freed, &stop);
	if (!err || is_rollback)
		return err ? err : freed;
	s64 again = 0, ignored;
	if (freed) {
		if (int undo = free_range(vol, rl, vcn, stop, true, &again, &ignored)) {
			ntfs_error_in(vol->sb, "__ntfs_cluster_free",
				      "Failed to rollback (error %i).  Leaving inconsistent metadata!  Unmount and run chkdsk.",
				      undo);
			NVolSetErrors(vol);
		}
	}
	ntfs_error_in(vol->sb, "__ntfs_cluster_free", "Aborting (error %i).", err);
	return err;
}

extern "C" s64 ntfs_release_clusters(struct ntfs_inode_info *ni, s64 start_vcn, s64 count, struct ntfs_attr_ctx *ctx)
{
	struct ntfs_mount_info *vol = ni->vol;
	const char *fn = "__ntfs_cluster_free";
	// The runs to free mapped first: the caller holds runlist_lock for writing.
	struct runlist_entry *rl = ntfs_attr_find_vcn_nolock(ni, start_vcn, ctx);
	if (IS_ERR(rl)) {
		ntfs_error_in(vol->sb, fn, "Failed to find first runlist element (error %li), aborting.", PTR_ERR(rl));
		return PTR_ERR(rl);
	}
	s64 end = count < 0 ? ni->runs.runs[ni->runs.count].vcn : start_vcn + count;
	if (count < 0 && ni->runs.runs[ni->runs.count].lcn == LCN_RL_NOT_MAPPED)
		end = ni->allocated_bytes >> vol->cluster_log2;
	if (int err = ntfs_attr_map_range_nolock(ni, start_vcn, end, true)) {
		ntfs_error_in(vol->sb, fn, "Failed to map runlist fragment or failed to find subsequent runlist element.");
		return err;
	}
	return __ntfs_cluster_free(vol, &ni->runs, start_vcn, count, false);
}
