// Attribute values changed in place: the base record rewritten from the
// inode (times, $DATA's sizes and mapping pairs; under an attribute list
// each extent in its own record), clusters added to a value or taken from
// it, and a resident value moved out to clusters.
#include "ntfs.h"
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

constexpr u32 align8(u32 v) { return (v + 7) & ~7u; }

struct found {
	u32 si_off, data_off;
	bool has_list;
};

// The offsets of $STANDARD_INFORMATION and the unnamed $DATA in the base
// record (0: not there).
int locate(struct ntfs_mount_info *vol, const u8 *rec, struct found *f)
{
	u32 off = le16(rec + 0x14);
	const u8 *a;
	int r;
	*f = {};
	while ((r = ntfs_attr_next(rec, vol->mft_record_bytes, &off, &a)) > 0) {
		u32 at = (u32)(a - rec), type = le32(a);
		if (type == AT_STANDARD_INFORMATION && !a[8] && le32(a + 0x10) >= 0x20 && !f->si_off)
			f->si_off = at;
		else if (type == AT_ATTRIBUTE_LIST)
			f->has_list = true;
		else if (type == AT_DATA && !a[9] && !f->data_off && (!a[8] || !le64(a + 0x10)))
			f->data_off = at;
	}
	if (r < 0) {
		ntfs_error(vol->sb, "Inode is corrupt.  Run chkdsk.");
		return -EIO;
	}
	return 0;
}

int replace_attr(u8 *rec, u32 size, u32 off, u32 old_len, const u8 *na, u32 new_len)
{
	// The record's own idea of its size is believed only up to the real one.
	u32 used = le32(rec + 0x18), alloc = le32(rec + 0x1C) < size ? le32(rec + 0x1C) : size;
	if (used - old_len + new_len > alloc)
		return -ENOSPC;
	memmove(rec + off + new_len, rec + off + old_len, used - off - old_len);
	memcpy(rec + off, na, new_len);
	put_le32(rec + 0x18, used - old_len + new_len);
	return 0;
}

void put_times(struct ntfs_inode_info *ni, u8 *v)
{
	struct inode *vi = VFS_I(ni);
	put_le64(v + 8, (u64)utc2ntfs(vi->i_mtime));
	put_le64(v + 0x10, (u64)utc2ntfs(vi->i_ctime));
	put_le64(v + 0x18, (u64)utc2ntfs(vi->i_atime));
}

s64 real_clusters(const struct ntfs_runlist *rl)
{
	s64 n = 0;
	for (int i = 0; i < rl->count; i++)
		if (rl->runs[i].lcn >= 0)
			n += rl->runs[i].length;
	return n;
}

// The non-resident form of a, from the value's state, into na (room bytes).
int build_non_resident(struct ntfs_mount_info *vol, const struct ntfs_value *v, const u8 *a, u8 *na, u32 room, u32 *len)
{
	u8 name_len = a[9];
	const u8 *name = a + le16(a + 0xA);
	u32 hdr = v->wide ? 0x48 : 0x40, mp_off = align8(hdr + 2u * name_len);
	if (mp_off + 8 > room)
		return -ENOSPC;
	memset(na, 0, mp_off);
	memcpy(na, a, 0x10);
	na[8] = 1;
	put_le16(na + 0xA, (u16)hdr);
	memcpy(na + hdr, name, 2u * name_len);
	s64 alloc_vcns = v->allocated_size >> vol->cluster_log2;
	put_le64(na + 0x18, (u64)(alloc_vcns - 1));
	put_le16(na + 0x20, (u16)mp_off);
	na[0x22] = a[8] ? a[0x22] : 0;
	put_le64(na + 0x28, (u64)v->allocated_size);
	put_le64(na + 0x30, (u64)v->data_size);
	put_le64(na + 0x38, (u64)v->initialized_size);
	if (v->wide)
		put_le64(na + 0x40, (u64)(real_clusters(v->runs) << vol->cluster_log2));
	s64 stop;
	int err = ntfs_mapping_pairs_encode(vol, na + mp_off, (int)(room - mp_off), v->runs, 0, -1, &stop);
	if (err)
		return err;
	int mp = ntfs_mapping_pairs_size(vol, v->runs, 0, -1);
	if (mp < 0)
		return mp;
	*len = align8(mp_off + (u32)mp);
	memset(na + mp_off + mp, 0, *len - mp_off - (u32)mp);
	put_le32(na + 4, *len);
	return 0;
}

int build_resident(struct ntfs_inode_info *ni, const u8 *a, u8 *na, u32 room, u32 *len)
{
	u32 voff = le16(a + 0x14), vlen = ni->resident_len;
	if (align8(voff + vlen) > room)
		return -ENOSPC;
	memcpy(na, a, voff);
	put_le32(na + 0x10, vlen);
	memcpy(na + voff, ni->resident, vlen);
	*len = align8(voff + vlen);
	memset(na + voff + vlen, 0, *len - voff - vlen);
	put_le32(na + 4, *len);
	return 0;
}

// The new $DATA in place of the old one.
int rewrite_data(struct ntfs_mount_info *vol, struct ntfs_inode_info *ni, u8 *rec, u32 off)
{
	const u8 *a = rec + off;
	u32 size = vol->mft_record_bytes, old_len = le32(a + 4);
	u32 alloc = le32(rec + 0x1C) < size ? le32(rec + 0x1C) : size;
	u32 room = alloc > le32(rec + 0x18) - old_len ? alloc - (le32(rec + 0x18) - old_len) : 0;
	u8 *na = (u8 *)kmalloc(size, GFP_NOFS);
	if (!na)
		return -ENOMEM;
	u32 len = 0;
	struct ntfs_value v = {&ni->runs, ni->allocated_bytes, ni->data_size, ni->initialized_size,
			       ni->sparse || ni->compressed};
	int err = ni->non_resident ? build_non_resident(vol, &v, a, na, room < size ? room : size, &len)
				   : build_resident(ni, a, na, room < size ? room : size, &len);
	if (!err)
		err = replace_attr(rec, size, off, old_len, na, len);
	kfree(na);
	return err;
}

// The range a $DATA extent's mapping pairs cover: its own, but the last
// extent's runs to the end of the allocation; and their size.
struct extent_plan {
	s64 lowest, highest;
	u32 mp_off;
	int mp_size;
};

int corrupt(struct ntfs_inode_info *ni)
{
	ntfs_error(ni->vol->sb, "Inode is corrupt.  Run chkdsk.");
	NVolSetErrors(ni->vol);
	return -EIO;
}

bool fully_mapped(const struct ntfs_runlist *rl)
{
	for (int i = 0; i < rl->count; i++)
		if (rl->runs[i].lcn == LCN_RL_NOT_MAPPED)
			return false;
	return true;
}

// 1: the extent's runs are not mapped, so they cannot have changed.
int plan_extent(struct ntfs_inode_info *ni, const u8 *a, s64 old_vcns, struct extent_plan *p)
{
	struct ntfs_mount_info *vol = ni->vol;
	if (!a[8])
		return corrupt(ni);
	p->lowest = (s64)le64(a + 0x10);
	p->highest = (s64)le64(a + 0x18);
	p->mp_off = le16(a + 0x20);
	if (p->highest + 1 >= old_vcns)
		p->highest = (ni->allocated_bytes >> vol->cluster_log2) - 1;
	if (p->lowest < 0 || p->highest < p->lowest - 1 || p->mp_off >= le32(a + 4))
		return corrupt(ni);
	if (p->highest < p->lowest) {
		p->mp_size = 1;
		return 0;
	}
	p->mp_size = ntfs_mapping_pairs_size(vol, &ni->runs, p->lowest, p->highest);
	if (p->mp_size == -EINVAL)
		return 1;
	return p->mp_size < 0 ? p->mp_size : 0;
}

// The extent's runs and highest VCN put into its record, when they differ.
// Without apply only whether the record can take them: -EOPNOTSUPP when not.
int rewrite_extent(struct ntfs_inode_info *ni, struct ntfs_attr_ctx *ctx, s64 old_vcns, bool apply, bool *changed)
{
	struct extent_plan p;
	u8 *a = ctx->attr, *m = ctx->search_record;
	int err = plan_extent(ni, a, old_vcns, &p);
	if (err)
		return err > 0 ? 0 : err;
	u8 *mp = (u8 *)kmalloc((size_t)p.mp_size, GFP_NOFS);
	if (!mp)
		return -ENOMEM;
	s64 stop;
	err = p.highest < p.lowest ? (mp[0] = 0, 0)
				   : ntfs_mapping_pairs_encode(ni->vol, mp, p.mp_size, &ni->runs, p.lowest, p.highest, &stop);
	u32 len = le32(a + 4), new_len = (p.mp_off + (u32)p.mp_size + 7) & ~7u;
	*changed = !err && ((s64)le64(a + 0x18) != p.highest || p.mp_off + (u32)p.mp_size > len ||
			    memcmp(a + p.mp_off, mp, (size_t)p.mp_size));
	if (!err && *changed) {
		u32 used = le32(m + 0x18), alloc = le32(m + 0x1C);
		if (alloc > ni->vol->mft_record_bytes)
			alloc = ni->vol->mft_record_bytes;
		if (used - len + new_len > alloc)
			err = -EOPNOTSUPP;
		else if (apply && !(err = ntfs_resize_attr_record(m, a, new_len))) {
			memset(a + p.mp_off, 0, new_len - p.mp_off);
			memcpy(a + p.mp_off, mp, (size_t)p.mp_size);
			put_le64(a + 0x18, (u64)p.highest);
		}
	}
	kfree(mp);
	return err == -ENOSPC ? -EOPNOTSUPP : err;
}

// The first extent holds the value's sizes.
bool store_sizes(struct ntfs_inode_info *ni, u8 *a)
{
	s64 want[4] = {ni->allocated_bytes, ni->data_size, ni->initialized_size,
		       real_clusters(&ni->runs) << ni->vol->cluster_log2};
	// The compressed size is known only with every extent mapped.
	bool wide = (ni->sparse || ni->compressed) && le16(a + 0x20) >= 0x48 && fully_mapped(&ni->runs);
	int n = wide ? 4 : 3;
	bool changed = false;
	for (int k = 0; k < n; k++)
		if ((s64)le64(a + 0x28 + 8 * k) != want[k]) {
			put_le64(a + 0x28 + 8 * k, (u64)want[k]);
			changed = true;
		}
	return changed;
}

// One walk over the $DATA extents through the list: without apply every
// record is checked for room; with it each extent whose runs changed is
// rewritten in its record, and the first takes the sizes. An extent record
// is written here; the base by the caller.
int walk_extents(struct ntfs_inode_info *ni, u8 *rec, s64 *old_vcns, bool apply)
{
	struct ntfs_attr_ctx *ctx = ntfs_attr_ctx_alloc(ni, rec);
	if (!ctx)
		return -ENOMEM;
	int err, k = 0;
	while (!(err = ntfs_find_inode_attr(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx))) {
		u8 *a = ctx->attr;
		bool changed = false;
		if (!k++) {
			// The first extent's allocated size is what the records describe.
			if (!a[8] || le64(a + 0x10)) {
				err = corrupt(ni);
				break;
			}
			*old_vcns = (s64)le64(a + 0x28) >> ni->vol->cluster_log2;
		}
		if ((err = rewrite_extent(ni, ctx, *old_vcns, apply, &changed)))
			break;
		if (apply && k == 1)
			changed |= store_sizes(ni, a);
		if (apply && changed && ctx->search_record != rec) {
			set_mft_record_dirty(ctx->mapped_inode);
			if ((err = flush_mft_record(ctx->mapped_inode, ctx->search_record, true)))
				break;
		}
	}
	ntfs_attr_ctx_free(ctx);
	if (err == -ENOENT)
		err = k ? 0 : corrupt(ni);
	return err;
}

// Under an attribute list the extents are rewritten where they lie, once
// every record is known to take its part, so nothing is changed by half.
int write_list_extents(struct ntfs_inode_info *ni, u8 *rec)
{
	s64 old_vcns = 0;
	int err = walk_extents(ni, rec, &old_vcns, false);
	if (err || !(err = walk_extents(ni, rec, &old_vcns, true)))
		return err;
	// An extent record may already hold the new runs.
	ntfs_error(ni->vol->sb, "Failed to restore mapping pairs array in error code path.  Run chkdsk to recover.");
	NVolSetErrors(ni->vol);
	return err;
}

// A value resident in an extent record (under the list): rewritten there,
// resident or in the non-resident form it has just taken, and that record
// written. The list entry names the attribute by type, VCN 0 and
// instance, which the rewrite keeps. 1: $DATA is non-resident on disk.
int write_extent_resident(struct ntfs_inode_info *ni, u8 *rec)
{
	struct ntfs_attr_ctx *ctx = ntfs_attr_ctx_alloc(ni, rec);
	if (!ctx)
		return -ENOMEM;
	int err = ntfs_find_inode_attr(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx);
	if (!err && ctx->attr[8])
		err = 1;
	else if (!err && ctx->search_record == rec)
		err = corrupt(ni);
	if (!err)
		err = rewrite_data(ni->vol, ni, ctx->search_record, (u32)(ctx->attr - ctx->search_record));
	if (!err) {
		set_mft_record_dirty(ctx->mapped_inode);
		err = flush_mft_record(ctx->mapped_inode, ctx->search_record, true);
	}
	ntfs_attr_ctx_free(ctx);
	return err == -ENOENT ? corrupt(ni) : err;
}

} // namespace

extern "C" int ntfs_rewrite_non_resident(struct ntfs_mount_info *vol, u8 *rec, u32 off, const struct ntfs_value *v)
{
	const u8 *a = rec + off;
	u32 size = vol->mft_record_bytes, old_len = le32(a + 4);
	// One extent of several would be given every run: the others would
	// then describe the same clusters twice.
	struct found f;
	if (int err = locate(vol, rec, &f))
		return err;
	if (f.has_list && (s64)le64(a + 0x18) + 1 < ((s64)le64(a + 0x28) >> vol->cluster_log2))
		return -EOPNOTSUPP;
	u32 alloc = le32(rec + 0x1C) < size ? le32(rec + 0x1C) : size;
	u32 room = alloc > le32(rec + 0x18) - old_len ? alloc - (le32(rec + 0x18) - old_len) : 0;
	u8 *na = (u8 *)kmalloc(size, GFP_NOFS);
	if (!na)
		return -ENOMEM;
	u32 len = 0;
	int err = build_non_resident(vol, v, a, na, room < size ? room : size, &len);
	if (!err)
		err = replace_attr(rec, size, off, old_len, na, len);
	kfree(na);
	return err;
}

extern "C" int ntfs_update_record(struct ntfs_inode_info *ni, bool data)
{
	struct ntfs_mount_info *vol = ni->vol;
	u8 *rec = map_mft_record(ni);
	if (IS_ERR(rec))
		return (int)PTR_ERR(rec);
	// A record that comes out as it went in is not written again.
	u8 *before = (u8 *)kmalloc(vol->mft_record_bytes, GFP_NOFS);
	if (before)
		memcpy(before, rec, vol->mft_record_bytes);
	struct found f;
	int err = locate(vol, rec, &f);
	if (!err && f.si_off)
		put_times(ni, rec + f.si_off + le16(rec + f.si_off + 0x14));
	if (!err && data) {
		// A resident value in the base record is rewritten whole, also
		// when it has just gone out to clusters.
		bool resident_in_base = f.data_off && !rec[f.data_off + 8];
		// Out of the base record $DATA is resident in its extent record
		// until rewritten there (also when it has just gone out to
		// clusters), or a run of extents.
		err = f.has_list && !f.data_off ? write_extent_resident(ni, rec) : 1;
		if (err == 1) {
			if (f.has_list && ni->non_resident && !resident_in_base)
				err = write_list_extents(ni, rec);
			else if (!f.data_off)
				err = -EOPNOTSUPP;
			else
				err = rewrite_data(vol, ni, rec, f.data_off);
		}
	}
	// A half-made change is dropped with the mapping, never written.
	if (!err && (!before || memcmp(before, rec, vol->mft_record_bytes))) {
		set_mft_record_dirty(ni);
		err = flush_mft_record(ni, rec, true);
	}
	kfree(before);
	release_mft_record(ni);
	return err;
}

extern "C" int ntfs_attr_store_sizes(struct ntfs_inode_info *ni, s64 init_size, s64 data_size)
{
	u8 *m = map_mft_record(ni);
	if (IS_ERR(m))
		return (int)PTR_ERR(m);
	struct ntfs_attr_ctx *ctx = ntfs_attr_ctx_alloc(ni, m);
	int err = ctx ? ntfs_find_own_attr(ni, 0, ctx) : -ENOMEM;
	if (err == -ENOENT)
		err = -EIO;
	// The inode was made from this record: a resident form here is damage.
	if (!err && !ctx->attr[8])
		err = corrupt(ni);
	if (!err) {
		u8 *a = ctx->attr;
		struct inode *vi = VFS_I(ni);
		rw_lock_guard<true, irq_mode::save> g(ni->size_lock);
		if (init_size >= 0) {
			ni->initialized_size = init_size;
			put_le64(a + 0x38, (u64)init_size);
		}
		if (data_size >= 0) {
			ni->data_size = vi->i_size = data_size;
			put_le64(a + 0x30, (u64)data_size);
		}
	}
	if (!err)
		set_mft_record_dirty(ctx->mapped_inode);
	if (ctx)
		ntfs_attr_ctx_free(ctx);
	release_mft_record(ni);
	return err;
}

namespace {

struct runlist_copy {
	struct ntfs_runlist rl;
	int err;
};

runlist_copy copy_runs(const struct ntfs_runlist *rl)
{
	runlist_copy c = {{}, 0};
	for (int i = 0; i < rl->count && !c.err; i++)
		c.err = ntfs_rl_append(&c.rl, rl->runs[i].vcn, rl->runs[i].lcn, rl->runs[i].length);
	return c;
}

// The LCN after the last real cluster before vcn, as a hint.
s64 hint_before(const struct ntfs_runlist *rl, s64 vcn)
{
	s64 hint = -1;
	for (int i = 0; i < rl->count && rl->runs[i].vcn < vcn; i++)
		if (rl->runs[i].lcn >= 0) {
			s64 end = rl->runs[i].vcn + rl->runs[i].length < vcn ? rl->runs[i].vcn + rl->runs[i].length : vcn;
			hint = rl->runs[i].lcn + (end - rl->runs[i].vcn);
		}
	return hint;
}

// Zeros over [from, to) of the value, in pieces a write can take.
int zero_bytes(struct ntfs_mount_info *vol, const struct ntfs_runlist *rl, s64 from, s64 to)
{
	for (s64 n; from < to; from += n) {
		n = to - from < (1 << 30) ? to - from : (1 << 30);
		if (int err = ntfs_write_runs(vol, rl, from, nullptr, (u32)n, false))
			return err;
	}
	return 0;
}

// Clusters for the holes of [from, to). New clusters below the initialized
// size are zeroed outside [keep_from, keep_to), which the caller's page
// covers; past it they read as zeros whatever they hold.
int fill_holes(struct ntfs_mount_info *vol, struct ntfs_inode_info *ni, s64 from, s64 to, s64 keep_from, s64 keep_to)
{
	u8 bits = vol->cluster_log2;
	for (s64 vcn = from; vcn < to;) {
		s64 left;
		s64 lcn = ntfs_rl_vcn_to_lcn(&ni->runs, vcn, &left);
		if (lcn < LCN_HOLE)
			return -EIO;
		s64 n = left < to - vcn ? left : to - vcn;
		if (lcn == LCN_HOLE) {
			int err = ntfs_cluster_runs_merge(vol, &ni->runs,
							  ntfs_cluster_alloc(vol, vcn, n, hint_before(&ni->runs, vcn), 1, false));
			s64 b0 = vcn << bits, b1 = (vcn + n) << bits, init = ni->initialized_size;
			if (b1 > init)
				b1 = init;
			if (!err && b0 < keep_from)
				err = zero_bytes(vol, &ni->runs, b0, keep_from < b1 ? keep_from : b1);
			if (!err && b1 > keep_to)
				err = zero_bytes(vol, &ni->runs, keep_to > b0 ? keep_to : b0, b1);
			if (err)
				return err;
		}
		vcn += n;
	}
	return 0;
}

} // namespace

extern "C" int ntfs_attr_alloc_clusters(struct ntfs_inode_info *ni, s64 vcn, s64 count, s64 keep_from, s64 keep_to)
{
	struct ntfs_mount_info *vol = ni->vol;
	s64 end = ni->allocated_bytes >> vol->cluster_log2, left;
	mutex_lock(&vol->lcnbmp_lock);
	// Past the end the runlist first gets a hole, which fill_holes fills.
	int err = vcn + count > end ? ntfs_rl_truncate_nolock(&ni->runs, vcn + count) : 0;
	if (err) {
		mutex_unlock(&vol->lcnbmp_lock);
		return err == -ENOMEM ? err : -EIO;
	}
	err = fill_holes(vol, ni, vcn, vcn + count, keep_from, keep_to);
	if (err && vcn + count > end && ntfs_rl_vcn_to_lcn(&ni->runs, vcn, &left) == LCN_HOLE)
		(void)ntfs_rl_truncate_nolock(&ni->runs, end);
	mutex_unlock(&vol->lcnbmp_lock);
	return err;
}

namespace {

// 1 when $DATA's first extent leaves part of the allocation to others.
int several_extents(struct ntfs_inode_info *ni)
{
	if (!ni->attr_list_buf)
		return 0;
	u8 *rec = map_mft_record(ni);
	if (IS_ERR(rec))
		return (int)PTR_ERR(rec);
	struct ntfs_attr_ctx *ctx = ntfs_attr_ctx_alloc(ni, rec);
	int err = ctx ? ntfs_find_inode_attr(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) : -ENOMEM;
	if (!err) {
		const u8 *a = ctx->attr;
		s64 highest = a[8] ? (s64)le64(a + 0x18) : 0;
		err = highest > 0 && (ni->allocated_bytes >> ni->vol->cluster_log2) > highest + 1;
	}
	if (ctx)
		ntfs_attr_ctx_free(ctx);
	release_mft_record(ni);
	return err == -ENOENT ? -EIO : err;
}

} // namespace

namespace {

#define ES "  Leaving inconsistent metadata.  Unmount and run chkdsk."

// The mapping pairs of the runs cut to vcns clusters, built before any
// cluster is freed so that a failure to build them changes nothing.
u8 *shrunk_mapping_pairs(struct ntfs_inode_info *ni, s64 vcns, int *size)
{
	struct super_block *sb = ni->vol->sb;
	runlist_copy cut = copy_runs(&ni->runs);
	int err = cut.err;
	if (!err && (err = ntfs_rl_truncate_nolock(&cut.rl, vcns))) {
		ntfs_error_in(sb, "ntfs_truncate", "Failed to %s (error code %li).%s", "truncate attribute runlist",
			      (long)err, ES);
		err = -EIO;
	}
	u8 *mp = nullptr;
	if (!err && (*size = ntfs_mapping_pairs_size(ni->vol, &cut.rl, 0, -1)) <= 0) {
		ntfs_error_in(sb, "ntfs_truncate", "Cannot shrink allocation of inode 0x%lx, attribute type 0x%x, because "
			      "determining the size for the mapping pairs failed with error code %i.%s",
			      ni->mft_no, AT_DATA, *size, ES);
		err = -EIO;
	}
	if (!err && !(mp = (u8 *)kmalloc((size_t)*size, GFP_NOFS)))
		err = -ENOMEM;
	s64 stop;
	if (!err && (err = ntfs_mapping_pairs_encode(ni->vol, mp, *size, &cut.rl, 0, -1, &stop))) {
		ntfs_error_in(sb, "ntfs_truncate", "Cannot shrink allocation of inode 0x%lx, attribute type 0x%x, because "
			      "building the mapping pairs failed with error code %i.%s",
			      ni->mft_no, AT_DATA, err, ES);
		err = -EIO;
	}
	ntfs_rl_free(&cut.rl);
	if (err) {
		kfree(mp);
		return (u8 *)ERR_PTR(err);
	}
	return mp;
}

// The first extent of the value, looked up in a mapped record.
struct ntfs_attr_ctx *first_extent(struct ntfs_inode_info *ni, u8 *m)
{
	struct ntfs_attr_ctx *ctx = ntfs_attr_ctx_alloc(ni, m);
	if (!ctx)
		return (struct ntfs_attr_ctx *)ERR_PTR(-ENOMEM);
	int err = ntfs_find_own_attr(ni, 0, ctx);
	if (!err && (!ctx->attr[8] || le16(ctx->attr + 0x20) >= le32(ctx->attr + 4)))
		err = corrupt(ni);
	if (err) {
		ntfs_attr_ctx_free(ctx);
		return (struct ntfs_attr_ctx *)ERR_PTR(err == -ENOENT ? -EIO : err);
	}
	return ctx;
}

// The clusters past vcns freed and the record cut to the prebuilt mapping
// pairs; the sizes stored with them. The caller holds lcnbmp_lock.
int cut_allocation(struct ntfs_inode_info *ni, struct ntfs_attr_ctx *ctx, s64 vcns, const u8 *mp, int mp_size,
		   s64 new_size)
{
	struct ntfs_mount_info *vol = ni->vol;
	u8 bits = vol->cluster_log2;
	s64 freed = ntfs_release_clusters(ni, vcns, -1, ctx);
	if (freed < 0) {
		ntfs_error_in(vol->sb, "ntfs_truncate",
			      "Failed to release cluster(s) (error code %lli).  Unmount and run chkdsk to recover the "
			      "lost cluster(s).",
			      (long long)freed);
		NVolSetErrors(vol);
	}
	// Mapping runs through the context may have moved it to another record.
	if (IS_ERR_OR_NULL(ctx->search_record) || !ctx->attr) {
		long err = IS_ERR(ctx->search_record) ? PTR_ERR(ctx->search_record) : -EIO;
		ntfs_error_in(vol->sb, "ntfs_truncate", "Failed to %s (error code %li).%s",
			      "restore attribute search context", err, ES);
		return -EIO;
	}
	if (int err = ntfs_rl_truncate_nolock(&ni->runs, vcns)) {
		ntfs_error_in(vol->sb, "ntfs_truncate", "Failed to %s (error code %li).%s", "truncate attribute runlist",
			      (long)err, ES);
		return -EIO;
	}
	u8 *m = ctx->search_record, *a = ctx->attr;
	u32 mp_off = le16(a + 0x20);
	// Fewer runs never take more room.
	if (ntfs_resize_attr_record(m, a, mp_off + (u32)mp_size))
		return corrupt(ni);
	memset(a + mp_off, 0, le32(a + 4) - mp_off);
	memcpy(a + mp_off, mp, (size_t)mp_size);
	put_le64(a + 0x18, (u64)(vcns - 1));
	{
		rw_lock_guard<true, irq_mode::save> g(ni->size_lock);
		ni->allocated_bytes = vcns << bits;
		ni->data_size = new_size;
		if (ni->initialized_size > new_size)
			ni->initialized_size = new_size;
		put_le64(a + 0x28, (u64)ni->allocated_bytes);
		put_le64(a + 0x30, (u64)ni->data_size);
		put_le64(a + 0x38, (u64)ni->initialized_size);
		s64 used = real_clusters(&ni->runs) << bits;
		if ((ni->sparse || ni->compressed) && mp_off >= 0x48)
			put_le64(a + 0x40, (u64)used);
		VFS_I(ni)->i_blocks = (u64)((ni->sparse || ni->compressed) ? used : ni->allocated_bytes) >> 9;
	}
	set_mft_record_dirty(ctx->mapped_inode);
	return 0;
}

} // namespace

extern "C" int ntfs_attr_shrink(struct ntfs_inode_info *ni, s64 new_size)
{
	struct ntfs_mount_info *vol = NTFS_SB(VFS_I(ni)->i_sb);
	u8 bits = vol->cluster_log2;
	s64 new_vcns = (new_size + vol->cluster_bytes - 1) >> bits, old_vcns = ni->allocated_bytes >> bits;
	if (new_vcns >= old_vcns) {
		s64 init = ni->initialized_size > new_size ? new_size : ni->initialized_size;
		return ntfs_attr_store_sizes(ni, init, new_size);
	}
	int several = several_extents(ni);
	if (several < 0)
		return several;
	if (several) {
		ntfs_error(vol->sb,
			   "Cannot truncate inode 0x%lx, attribute type 0x%x, because the attribute is highly fragmented "
			   "(it consists of multiple extents) and this case is not implemented yet.",
			   ni->mft_no, AT_DATA);
		return -EOPNOTSUPP;
	}
	if (int err = ntfs_attr_map_range_nolock(ni, 0, old_vcns, true))
		return err;
	int mp_size = 0;
	u8 *mp = shrunk_mapping_pairs(ni, new_vcns, &mp_size);
	if (IS_ERR(mp))
		return (int)PTR_ERR(mp);
	// The bitmap before the record, as every path that frees takes them.
	mutex_lock(&vol->lcnbmp_lock);
	u8 *m = map_mft_record(ni);
	int err = IS_ERR(m) ? (int)PTR_ERR(m) : 0;
	if (!err) {
		struct ntfs_attr_ctx *ctx = first_extent(ni, m);
		err = IS_ERR(ctx) ? (int)PTR_ERR(ctx) : cut_allocation(ni, ctx, new_vcns, mp, mp_size, new_size);
		if (!IS_ERR(ctx))
			ntfs_attr_ctx_free(ctx);
		release_mft_record(ni);
	}
	mutex_unlock(&vol->lcnbmp_lock);
	kfree(mp);
	return err;
}

extern "C" int ntfs_attr_make_non_resident(struct ntfs_inode_info *ni, u32 data_size)
{
	struct ntfs_mount_info *vol = NTFS_SB(VFS_I(ni)->i_sb);
	if (int err = ntfs_attr_may_be_nonresident(vol, ntfs_value_type(ni)))
		return err;
	// The flags come from the disk: refused, not trapped.
	if (ni->compressed || ni->encrypted)
		return -EIO;
	BUG_ON(data_size != ni->resident_len);
	u8 bits = vol->cluster_log2;
	u32 len = data_size;
	s64 vcns = ((s64)len + vol->cluster_bytes - 1) >> bits;
	mutex_lock(&vol->lcnbmp_lock);
	struct ntfs_runlist rl = {};
	int err = ntfs_cluster_runs_merge(vol, &rl, ntfs_cluster_alloc(vol, 0, vcns, -1, 1, true));
	if (!err && len)
		err = ntfs_write_runs(vol, &rl, 0, ni->resident, len, false);
	// The tail of the last cluster reads as zeros whatever it holds.
	if (!err) {
		ni->runs = rl;
		ni->non_resident = true;
		ni->allocated_bytes = vcns << bits;
		ni->data_size = ni->initialized_size = len;
		err = ntfs_update_record(ni, true);
		if (err) {
			ni->runs = {};
			ni->non_resident = false;
			ni->allocated_bytes = align8(len);
		}
	}
	if (err) {
		if (vcns && ntfs_cluster_free(vol, &rl, 0, -1) < 0) {
			ntfs_error_in(vol->sb, "ntfs_attr_make_non_resident",
				      "Failed to release allocated cluster(s) in error code path.  Run chkdsk to recover "
				      "the lost cluster(s).");
			NVolSetErrors(vol);
		}
		ntfs_rl_free(&rl);
		if (err == -EINVAL)
			err = -EIO;
	} else {
		kfree(ni->resident);
		ni->resident = nullptr;
		ni->resident_len = 0;
	}
	mutex_unlock(&vol->lcnbmp_lock);
	return err;
}

extern "C" int ntfs_resident_reserve(struct ntfs_inode_info *ni, u32 new_alloc)
{
	u8 *m = map_mft_record(ni);
	if (IS_ERR(m))
		return (int)PTR_ERR(m);
	struct ntfs_attr_ctx *ctx = ntfs_attr_ctx_alloc(ni, m);
	int err = ctx ? ntfs_find_own_attr(ni, 0, ctx) : -ENOMEM;
	if (err == -ENOENT || (!err && ctx->attr[8]))
		err = corrupt(ni);
	if (!err) {
		u8 *a = ctx->attr;
		u32 voff = le16(a + 0x14);
		// The record's own size bounds it: the room must be real.
		if (le32(ctx->search_record + 0x1C) > ni->vol->mft_record_bytes)
			err = corrupt(ni);
		else if (!(err = ntfs_resize_attr_record(ctx->search_record, a, voff + new_alloc))) {
			rw_lock_guard<true, irq_mode::save> g(ni->size_lock);
			ni->allocated_bytes = le32(a + 4) - voff;
		}
	}
	if (!err)
		set_mft_record_dirty(ctx->mapped_inode);
	if (ctx)
		ntfs_attr_ctx_free(ctx);
	release_mft_record(ni);
	return err;
}

extern "C" int ntfs_resident_resize(struct ntfs_inode_info *ni, u32 new_len, const u8 *src, u32 at, u32 n)
{
	struct ntfs_mount_info *vol = NTFS_SB(VFS_I(ni)->i_sb);
	u8 *v = (u8 *)kmalloc(new_len ? new_len : 1, GFP_NOFS);
	if (!v)
		return -ENOMEM;
	u32 keep = ni->resident_len < new_len ? ni->resident_len : new_len;
	memcpy(v, ni->resident, keep);
	memset(v + keep, 0, new_len - keep);
	if (src)
		memcpy(v + at, src, n);
	u8 *old = ni->resident;
	u32 old_len = ni->resident_len;
	ni->resident = v;
	ni->resident_len = new_len;
	mutex_lock(&vol->lcnbmp_lock);
	int err = ntfs_update_record(ni, true);
	mutex_unlock(&vol->lcnbmp_lock);
	// Too big for the record: the new value goes out to clusters.
	if (err == -ENOSPC)
		err = ntfs_attr_make_non_resident(ni, ni->resident_len);
	if (err) {
		ni->resident = old;
		ni->resident_len = old_len;
		kfree(v);
		return err;
	}
	kfree(old);
	if (!ni->non_resident) {
		ni->data_size = ni->initialized_size = new_len;
		ni->allocated_bytes = align8(new_len);
	}
	return 0;
}
