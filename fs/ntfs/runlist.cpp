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
