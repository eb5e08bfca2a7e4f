// Runlists: the mapping pairs array of a non-resident attribute decoded
// into runs of clusters, and the lookup of a virtual cluster.
#include "ntfs.h"
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

int rl_append(struct ntfs_runlist *rl, s64 vcn, s64 lcn, s64 len)
{
	if (rl->count && rl->runs[rl->count - 1].lcn == LCN_HOLE && lcn == LCN_HOLE &&
	    rl->runs[rl->count - 1].vcn + rl->runs[rl->count - 1].length == vcn) {
		rl->runs[rl->count - 1].length += len;
		return 0;
	}
	if (rl->count == rl->room) {
		int room = rl->room ? rl->room * 2 : 8;
		auto *runs = (struct ntfs_run *)kmalloc(sizeof(struct ntfs_run) * (size_t)room, GFP_NOFS);
		if (!runs)
			return -ENOMEM;
		if (rl->count)
			memcpy(runs, rl->runs, sizeof(struct ntfs_run) * (size_t)rl->count);
		kfree(rl->runs);
		rl->runs = runs;
		rl->room = room;
	}
	rl->runs[rl->count++] = {vcn, lcn, len};
	return 0;
}

// A little-endian signed number of n bytes.
s64 signed_bytes(const u8 *p, int n)
{
	u64 v = 0;
	for (int i = n - 1; i >= 0; i--)
		v = v << 8 | p[i];
	if (n < 8 && (p[n - 1] & 0x80))
		v |= ~0ULL << (8 * n);
	return (s64)v;
}

int corrupt(const char *why)
{
	printk(KERN_ERR "NTFS-fs error: ntfs_mapping_pairs_decompress(): %s\n", why);
	return -EIO;
}

} // namespace

extern "C" int ntfs_mapping_pairs_decompress(const u8 *mp, const u8 *end, s64 lowest_vcn, s64 highest_vcn,
					     struct ntfs_runlist *rl)
{
	s64 vcn = lowest_vcn, lcn = 0;
	if (rl->count && rl->runs[rl->count - 1].vcn + rl->runs[rl->count - 1].length != vcn)
		return corrupt("Corrupt attribute.");
	while (mp < end && *mp) {
		int lb = *mp & 0xf, ob = *mp >> 4;
		if (mp + 1 + lb + ob > end)
			return corrupt("Corrupt attribute.");
		if (!lb)
			return corrupt("Missing length entry in mapping pairs array.");
		if (lb > 8 || ob > 8)
			return corrupt("Invalid length in mapping pairs array.");
		s64 len = signed_bytes(mp + 1, lb);
		if (len <= 0)
			return corrupt("Invalid length in mapping pairs array.");
		s64 this_lcn = LCN_HOLE;
		if (ob) {
			if (__builtin_add_overflow(lcn, signed_bytes(mp + 1 + lb, ob), &lcn))
				return corrupt("Corrupt attribute.");
			if (lcn < LCN_HOLE)
				return corrupt("Invalid LCN < -1 in mapping pairs array.");
			this_lcn = lcn;
		}
		s64 next;
		if (__builtin_add_overflow(vcn, len, &next))
			return corrupt("Corrupt attribute.");
		int err = rl_append(rl, vcn, this_lcn, len);
		if (err)
			return err;
		vcn = next;
		mp += 1 + lb + ob;
	}
	if (mp >= end)
		return corrupt("Corrupt attribute.");
	if (highest_vcn >= 0 && vcn - 1 != highest_vcn)
		return corrupt("Corrupt mapping pairs array in non-resident attribute.");
	return 0;
}

extern "C" s64 ntfs_rl_vcn_to_lcn(const struct ntfs_runlist *rl, s64 vcn, s64 *left)
{
	int lo = 0, hi = rl->count - 1;
	while (lo <= hi) {
		int mid = (lo + hi) / 2;
		const struct ntfs_run *r = &rl->runs[mid];
		if (vcn < r->vcn)
			hi = mid - 1;
		else if (vcn >= r->vcn + r->length)
			lo = mid + 1;
		else {
			if (left)
				*left = r->vcn + r->length - vcn;
			return r->lcn == LCN_HOLE ? LCN_HOLE : r->lcn + (vcn - r->vcn);
		}
	}
	return -2;
}

extern "C" void ntfs_rl_free(struct ntfs_runlist *rl)
{
	kfree(rl->runs);
	*rl = {};
}

namespace {

// Bytes of the shortest two's-complement form of v.
int signed_len(s64 v)
{
	int n = 1;
	while (n < 8 && (v < -(1LL << (8 * n - 1)) || v >= (1LL << (8 * n - 1))))
		n++;
	return n;
}

// The run holding vcn, or -1.
int find_run(const struct ntfs_runlist *rl, s64 vcn)
{
	for (int i = 0; i < rl->count; i++)
		if (vcn >= rl->runs[i].vcn && vcn < rl->runs[i].vcn + rl->runs[i].length)
			return i;
	return -1;
}

// Walks the runs of [first_vcn, last_vcn]: fn gets each piece's length and
// LCN delta bytes (0 for a hole on 3.0+).
template <typename Fn> int walk_pairs(const struct ntfs_volume *vol, const struct ntfs_runlist *rl, s64 first_vcn,
				      s64 last_vcn, Fn fn)
{
	if (!rl->count)
		return first_vcn == 0 && last_vcn <= 0 ? 0 : -EINVAL;
	int i = find_run(rl, first_vcn);
	if (i < 0)
		return -EINVAL;
	s64 prev_lcn = 0;
	for (s64 vcn = first_vcn; i < rl->count; i++) {
		const struct ntfs_run *r = &rl->runs[i];
		if (last_vcn >= 0 && r->vcn > last_vcn)
			break;
		if (r->length <= 0 || r->lcn < LCN_HOLE)
			return r->lcn == -2 ? -EINVAL : -EIO;
		s64 end = r->vcn + r->length;
		if (last_vcn >= 0 && end > last_vcn + 1)
			end = last_vcn + 1;
		s64 lcn = r->lcn == LCN_HOLE ? LCN_HOLE : r->lcn + (vcn - r->vcn);
		bool delta = lcn != LCN_HOLE || vol->major_ver < 3;
		int err = fn(vcn, end - vcn, delta, lcn - prev_lcn);
		if (err)
			return err;
		if (delta)
			prev_lcn = lcn;
		vcn = end;
	}
	return 0;
}

void put_signed(u8 *p, s64 v, int n)
{
	for (int i = 0; i < n; i++)
		p[i] = (u8)((u64)v >> (8 * i));
}

} // namespace

extern "C" int ntfs_mapping_pairs_size(const struct ntfs_volume *vol, const struct ntfs_runlist *rl, s64 first_vcn,
				       s64 last_vcn)
{
	int size = 1;
	int err = walk_pairs(vol, rl, first_vcn, last_vcn, [&](s64, s64 len, bool delta, s64 d) {
		size += 1 + signed_len(len) + (delta ? signed_len(d) : 0);
		return 0;
	});
	return err ? err : size;
}

extern "C" int ntfs_mapping_pairs_encode(const struct ntfs_volume *vol, u8 *dst, int dst_len,
					 const struct ntfs_runlist *rl, s64 first_vcn, s64 last_vcn, s64 *stop_vcn)
{
	int pos = 0;
	*stop_vcn = first_vcn;
	int err = walk_pairs(vol, rl, first_vcn, last_vcn, [&](s64 vcn, s64 len, bool delta, s64 d) {
		int lb = signed_len(len), ob = delta ? signed_len(d) : 0;
		// One byte stays free for the terminator.
		if (pos + 1 + lb + ob >= dst_len) {
			*stop_vcn = vcn;
			return -ENOSPC;
		}
		dst[pos] = (u8)(ob << 4 | lb);
		put_signed(dst + pos + 1, len, lb);
		put_signed(dst + pos + 1 + lb, d, ob);
		pos += 1 + lb + ob;
		*stop_vcn = vcn + len;
		return 0;
	});
	if (err && err != -ENOSPC)
		return err;
	if (pos >= dst_len)
		return -ENOSPC;
	dst[pos] = 0;
	return err;
}

namespace {

// Room for n runs.
int rl_reserve(struct ntfs_runlist *rl, int n)
{
	if (n <= rl->room)
		return 0;
	int room = n < 8 ? 8 : n * 2;
	auto *runs = (struct ntfs_run *)kmalloc(sizeof(struct ntfs_run) * (size_t)room, GFP_NOFS);
	if (!runs)
		return -ENOMEM;
	if (rl->count)
		memcpy(runs, rl->runs, sizeof(struct ntfs_run) * (size_t)rl->count);
	kfree(rl->runs);
	rl->runs = runs;
	rl->room = room;
	return 0;
}

bool joinable(const struct ntfs_run *a, const struct ntfs_run *b)
{
	if (a->lcn == LCN_HOLE || b->lcn == LCN_HOLE)
		return a->lcn == b->lcn;
	return a->lcn + a->length == b->lcn;
}

void rl_join(struct ntfs_runlist *rl)
{
	int out = 0;
	for (int i = 0; i < rl->count; i++) {
		if (out && joinable(&rl->runs[out - 1], &rl->runs[i]))
			rl->runs[out - 1].length += rl->runs[i].length;
		else
			rl->runs[out++] = rl->runs[i];
	}
	rl->count = out;
}

} // namespace

extern "C" int ntfs_rl_set_range(struct ntfs_runlist *rl, s64 vcn, s64 lcn, s64 len)
{
	if (vcn < 0 || len <= 0 || lcn < LCN_HOLE)
		return -EINVAL;
	s64 start = rl->count ? rl->runs[0].vcn : 0;
	s64 end = rl->count ? rl->runs[rl->count - 1].vcn + rl->runs[rl->count - 1].length : 0;
	if (vcn < start || vcn > end)
		return -ENOENT;
	struct ntfs_runlist out = {};
	if (int err = rl_reserve(&out, rl->count + 3))
		return err;
	for (int i = 0; i < rl->count && rl->runs[i].vcn < vcn; i++) {
		const struct ntfs_run *r = &rl->runs[i];
		s64 keep = r->length < vcn - r->vcn ? r->length : vcn - r->vcn;
		out.runs[out.count++] = {r->vcn, r->lcn, keep};
	}
	out.runs[out.count++] = {vcn, lcn, len};
	for (int i = 0; i < rl->count; i++) {
		const struct ntfs_run *r = &rl->runs[i];
		s64 r_end = r->vcn + r->length, from = r->vcn > vcn + len ? r->vcn : vcn + len;
		if (r_end > from)
			out.runs[out.count++] = {from, r->lcn == LCN_HOLE ? LCN_HOLE : r->lcn + (from - r->vcn), r_end - from};
	}
	rl_join(&out);
	kfree(rl->runs);
	*rl = out;
	return 0;
}

extern "C" int ntfs_rl_punch_nolock(struct ntfs_runlist *rl, s64 start, s64 length)
{
	if (start < 0 || length < 0 || start + length < start)
		return -EINVAL;
	if (!length)
		return 0;
	s64 end = rl->count ? rl->runs[rl->count - 1].vcn + rl->runs[rl->count - 1].length : 0;
	if (start + length > end)
		return -ENOENT;
	return ntfs_rl_set_range(rl, start, LCN_HOLE, length);
}

extern "C" int ntfs_rl_truncate_nolock(struct ntfs_runlist *rl, s64 new_length)
{
	if (new_length < 0)
		return -EINVAL;
	if (!new_length) {
		ntfs_rl_free(rl);
		return 0;
	}
	s64 end = rl->count ? rl->runs[rl->count - 1].vcn + rl->runs[rl->count - 1].length : 0;
	if (new_length > end)
		return ntfs_rl_set_range(rl, end, LCN_HOLE, new_length - end);
	int i = find_run(rl, new_length - 1);
	if (i < 0)
		return -EINVAL;
	rl->runs[i].length = new_length - rl->runs[i].vcn;
	rl->count = i + 1;
	return 0;
}

extern "C" int ntfs_rl_append(struct ntfs_runlist *rl, s64 vcn, s64 lcn, s64 len)
{
	struct ntfs_run *last = rl->count ? &rl->runs[rl->count - 1] : nullptr;
	if (last && last->vcn + last->length == vcn && lcn >= 0 && last->lcn >= 0 && last->lcn + last->length == lcn) {
		last->length += len;
		return 0;
	}
	return rl_append(rl, vcn, lcn, len);
}
