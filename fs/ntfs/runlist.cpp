// Runlists: the mapping pairs array of a non-resident attribute decoded
// into runs of clusters, merged, searched, encoded and edited. An array
// always ends in a terminator (length 0) whose vcn is the end it describes.
#include "ntfs.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>

namespace {

constexpr size_t RL_PAGE = 4096;

// Arrays come in whole pages so appending fragments rarely moves them.
int rl_slots(int n)
{
	// The byte size is rounded up to whole pages, then turned back into entries. If an entry takes
	// 24 bytes, 1 to 170 entries give 170 slots and 171 give 341. Feeding a result back in returns
	// the same number, so an array's size can be worked out from its element count.
	size_t bytes = ((size_t)n * sizeof(runlist_entry) + RL_PAGE - 1) & ~(RL_PAGE - 1);
	return (int)(bytes / sizeof(runlist_entry));
}

// The slot count picks the allocator, and rl_free_slots repeats the same test. Freeing with a
// count on the other side of a page would hand kmalloc memory to vfree, or the reverse.
runlist_entry *rl_alloc(int slots)
{
	size_t bytes = (size_t)slots * sizeof(runlist_entry);
	return (runlist_entry *)(bytes <= RL_PAGE ? kmalloc(bytes, GFP_NOFS) : vmalloc(bytes));
}

void rl_free_slots(runlist_entry *rl, int slots)
{
	if ((size_t)slots * sizeof(runlist_entry) <= RL_PAGE)
		kfree(rl);
	else
		vfree(rl);
}

// Elements of a terminated array, the terminator included.
int rl_elements(const runlist_entry *rl)
{
	// The first zero length ends the array, so a run of length 0 must never be stored among the
	// others: everything behind it would be lost.
	int n = 0;
	while (rl[n].length)
		n++;
	return n + 1;
}

// The size is inferred from the contents, so the array must hold exactly rl_slots(elements) slots.
// An array with spare pages has to pass through rl_fit first.
void rl_free_array(runlist_entry *rl)
{
	if (rl)
		rl_free_slots(rl, rl_slots(rl_elements(rl)));
}

s64 rl_end(const struct ntfs_runlist *rl) { return rl->runs ? rl->runs[rl->count].vcn : 0; }

// Room for n runs and the terminator; the terminator is kept.
int rl_reserve(struct ntfs_runlist *rl, int n)
{
	// A null array never satisfies this test, so after success runs points to an array with a
	// terminator even if n is 0.
	if (rl->runs && n + 1 <= rl->room)
		return 0;
	int slots = rl_slots(n + 1);
	runlist_entry *runs = rl_alloc(slots);
	if (!runs)
		return -ENOMEM;
	if (rl->runs) {
		// The old array is released only after the copy, so on -ENOMEM the list is unchanged. On
		// success, pointers into the old array are dead.
		memcpy(runs, rl->runs, sizeof(runlist_entry) * (size_t)(rl->count + 1));
		rl_free_slots(rl->runs, rl->room);
	} else {
		runs[0] = {0, LCN_ENOENT, 0};
		rl->count = 0;
	}
	rl->runs = runs;
	rl->room = slots;
	return 0;
}

// The array reallocated to the pages its elements need: raw arrays are
// freed by their shape, so one handed out must be exactly that size.
int rl_fit(struct ntfs_runlist *rl)
{
	if (!rl->runs || rl->room == rl_slots(rl->count + 1))
		return 0;
	int slots = rl_slots(rl->count + 1);
	runlist_entry *runs = rl_alloc(slots);
	if (!runs)
		return -ENOMEM;
	memcpy(runs, rl->runs, sizeof(*runs) * (size_t)(rl->count + 1));
	rl_free_slots(rl->runs, rl->room);
	rl->runs = runs;
	rl->room = slots;
	return 0;
}

// A terminated array adopted: count and room from its shape.
void rl_adopt(struct ntfs_runlist *rl, runlist_entry *runs)
{
	*rl = {};
	// Whatever rl pointed to before is dropped without being freed; the caller must already have
	// given it up.
	if (!runs)
		return;
	rl->runs = runs;
	rl->count = rl_elements(runs) - 1;
	rl->room = rl_slots(rl->count + 1);
}

int rl_append(struct ntfs_runlist *rl, s64 vcn, s64 lcn, s64 len)
{
	// Adjacent holes become one run by growing the last one and moving the terminator. Mapped runs
	// are stored separately even when their clusters touch; ntfs_rl_append joins those before it
	// calls here.
	if (rl->count && rl->runs[rl->count - 1].lcn == LCN_HOLE && lcn == LCN_HOLE &&
	    rl->runs[rl->count - 1].vcn + rl->runs[rl->count - 1].length == vcn) {
		rl->runs[rl->count - 1].length += len;
		rl->runs[rl->count].vcn = vcn + len;
		return 0;
	}
	if (int err = rl_reserve(rl, rl->count + 1))
		return err;
	// Read after rl_reserve, which may have moved or created the array. The terminator's LCN is
	// carried along, so appending does not change whether the list ends the attribute or just
	// stops being mapped.
	s64 term_lcn = rl->runs[rl->count].lcn;
	rl->runs[rl->count++] = {vcn, lcn, len};
	rl->runs[rl->count] = {vcn + len, term_lcn, 0};
	return 0;
}

// A little-endian signed number of n bytes.
s64 signed_bytes(const u8 *p, int n)
{
	u64 v = 0;
	for (int i = n - 1; i >= 0; i--)
		v = v << 8 | p[i];
	// Extends the sign: bytes 00 FF give 0xFF00, which becomes -256. Eight bytes fill the value
	// already, and a shift by 64 would be undefined. n must be at least 1, since p[n - 1] is read.
	if (n < 8 && (p[n - 1] & 0x80))
		v |= ~0ULL << (8 * n);
	return (s64)v;
}

// Reports and returns -EIO in one step so callers can return the call itself. vol may be null, in
// which case the message names no device.
long corrupt(const struct ntfs_mount_info *vol, const char *why)
{
	ntfs_error_in(vol ? vol->sb : nullptr, "ntfs_mapping_pairs_decompress", "%s", why);
	return -EIO;
}

} // namespace

namespace {

// The runs of one extent's array into rl after vcn; the end VCN or -EIO.
s64 decode_pairs(const struct ntfs_mount_info *vol, const u8 *mp, const u8 *end, s64 vcn, struct ntfs_runlist *rl)
{
	// Each stored LCN is a difference from the previous one, starting at 0. Bytes 11 08 64 give 8
	// clusters at LCN 100; 11 04 F6 after that give 4 clusters at 100 - 10 = 90.
	s64 lcn = 0;
	while (mp < end && *mp) {
		// The low half of the header byte counts the length bytes, the high half the LCN bytes
		// that follow them.
		int lb = *mp & 0xf, ob = *mp >> 4;
		// The entry must leave at least one byte for the terminating zero, so the loop's next read
		// stays inside the attribute.
		if (mp + 1 + lb + ob >= end)
			return corrupt(vol, "Corrupt attribute.");
		if (!lb) {
			corrupt(vol, "Missing length entry in mapping pairs array.");
			return corrupt(vol, "Invalid length in mapping pairs array.");
		}
		if (lb > 8 || ob > 8)
			return corrupt(vol, "Invalid length in mapping pairs array.");
		// Lengths are signed too: a single byte 80 reads as -128 and is refused, as is 0, which
		// would look like a terminator in the array.
		s64 len = signed_bytes(mp + 1, lb);
		if (len <= 0)
			return corrupt(vol, "Invalid length in mapping pairs array.");
		// No LCN bytes means a hole, and lcn keeps the last value so that the next difference
		// counts from there. An explicit -1 is accepted as a hole as well, and then becomes the
		// base itself; walk_pairs writes such holes for volumes older than 3.0.
		s64 this_lcn = LCN_HOLE;
		if (ob) {
			if (__builtin_add_overflow(lcn, signed_bytes(mp + 1 + lb, ob), &lcn))
				return corrupt(vol, "Corrupt attribute.");
			if (lcn < LCN_HOLE)
				return corrupt(vol, "Invalid LCN < -1 in mapping pairs array.");
			this_lcn = lcn;
		}
		s64 next;
		if (__builtin_add_overflow(vcn, len, &next))
			return corrupt(vol, "Corrupt attribute.");
		if (int err = rl_append(rl, vcn, this_lcn, len))
			return err;
		vcn = next;
		mp += 1 + lb + ob;
	}
	if (mp >= end)
		return corrupt(vol, "Corrupt attribute.");
	// The start is never negative and every step is checked for overflow, so a negative result can
	// only be an error.
	return vcn;
}

// The first extent's terminator: the rest of the attribute is unmapped.
// A highest VCN of 0 does not tell an extent of VCN 0 alone from one whose
// writer left it unset, so the decoded end counts instead, not held to
// the allocation.
int terminate_first(const struct ntfs_mount_info *vol, const u8 *attr, s64 highest, s64 end,
		    struct ntfs_runlist *rl)
{
	if (vol) {
		s64 alloc = (s64)le64(attr + 0x28);
		// The allocated size is rounded up to clusters to get the last VCN. With 4096-byte
		// clusters, 40960 bytes give 9; an extent ending at VCN 5 then gets an unmapped run of 4
		// clusters from VCN 6.
		s64 max_cluster = ((alloc + vol->cluster_bytes - 1) >> vol->cluster_log2) - 1;
		if (!highest)
			highest = end - 1;
		else if (highest > max_cluster) {
			ntfs_error_in(vol->sb, "ntfs_mapping_pairs_decompress",
				      "Corrupt attribute.  deltaxcn = 0x%llx, max_cluster = 0x%llx",
				      (unsigned long long)highest, (unsigned long long)max_cluster);
			return (int)corrupt(vol, "Corrupt mapping pairs array in non-resident attribute.");
		}
		if (highest < max_cluster)
			if (int err = rl_append(rl, highest + 1, LCN_RL_NOT_MAPPED, max_cluster - highest))
				return err;
	}
	// LCN_ENOENT says that nothing exists past this point. ntfs_runlists_merge takes it as the
	// sign that this array knows where the attribute ends.
	rl->runs[rl->count].lcn = LCN_ENOENT;
	return 0;
}

// One extent's runs as a terminated array, or an error.
long decode_extent(const struct ntfs_mount_info *vol, const u8 *attr, struct ntfs_runlist *rl)
{
	u32 alen = le32(attr + 4);
	u16 mpo = le16(attr + 0x20);
	s64 lowest = (s64)le64(attr + 0x10), highest = (s64)le64(attr + 0x18);
	if (mpo >= alen || lowest < 0)
		return corrupt(vol, "Corrupt attribute.");
	// A later extent gets an unmapped run in front, so the array covers the VCNs from 0 without a
	// gap.
	if (lowest && rl_append(rl, 0, LCN_RL_NOT_MAPPED, lowest))
		return -ENOMEM;
	if (int err = rl_reserve(rl, 1))
		return err;
	// Written before decoding because rl_append carries the terminator's LCN along: a later extent
	// therefore ends in "not mapped", and just the first one is changed to LCN_ENOENT.
	rl->runs[rl->count] = {lowest, LCN_RL_NOT_MAPPED, 0};
	s64 vcn = decode_pairs(vol, attr + mpo, attr + alen, lowest, rl);
	if (vcn < 0)
		return vcn;
	if (highest && vcn - 1 != highest)
		return corrupt(vol, "Corrupt mapping pairs array in non-resident attribute.");
	return lowest ? 0 : terminate_first(vol, attr, highest, vcn, rl);
}

} // namespace

extern "C" runlist_entry *ntfs_mapping_pairs_decompress(const struct ntfs_mount_info *vol, const u8 *attr,
							runlist_entry *old_rl)
{
	u32 alen = le32(attr + 4);
	u16 mpo = le16(attr + 0x20);
	// A first extent without any runs changes nothing. The result is old_rl itself, which may be
	// null and is not an error.
	if (mpo < alen && !le64(attr + 0x10) && !attr[mpo])
		return old_rl;
	struct ntfs_runlist rl = {};
	if (long err = decode_extent(vol, attr, &rl)) {
		ntfs_rl_free(&rl);
		return (runlist_entry *)ERR_PTR(err);
	}
	if (!old_rl)
		return rl.runs;
	// A successful merge frees both inputs and returns a new array. On failure both survive: the
	// decoded one is freed here and old_rl still belongs to the caller.
	runlist_entry *merged = ntfs_runlists_merge(old_rl, rl.runs);
	if (IS_ERR(merged)) {
		ntfs_rl_free(&rl);
		if (vol && vol->sb)
			ntfs_error_in(vol->sb, "ntfs_mapping_pairs_decompress", "Failed to merge runlists.");
	}
	return merged;
}

extern "C" int ntfs_rl_decompress_into(const struct ntfs_mount_info *vol, const u8 *attr, struct ntfs_runlist *rl)
{
	// The merge frees the old array by its shape, so spare pages must go before it is passed on.
	if (int err = rl_fit(rl))
		return err;
	runlist_entry *runs = ntfs_mapping_pairs_decompress(vol, attr, rl->runs);
	if (IS_ERR(runs))
		return (int)PTR_ERR(runs);
	// The same pointer means an empty first extent, and the list stands. A different one means the
	// merge has already freed the old array, so it is replaced, not freed again.
	if (runs != rl->runs)
		rl_adopt(rl, runs);
	return 0;
}

namespace {

void merge_error(const char *why) { ntfs_error_in(nullptr, "ntfs_runlists_merge", "%s", why); }

// A source alone, led by an unmapped run from VCN 0 when it starts later.
runlist_entry *merge_into_nothing(runlist_entry *srl)
{
	// The source is handed back as it is or freed after copying; on failure it stays with the
	// caller.
	if (!srl[0].vcn)
		return srl;
	int n = rl_elements(srl);
	runlist_entry *out = rl_alloc(rl_slots(n + 1));
	if (!out) {
		merge_error("Merge failed.");
		return (runlist_entry *)ERR_PTR(-ENOMEM);
	}
	out[0] = {0, LCN_RL_NOT_MAPPED, srl[0].vcn};
	memcpy(out + 1, srl, sizeof(*srl) * (size_t)n);
	rl_free_array(srl);
	return out;
}

bool joinable(const runlist_entry *a, const runlist_entry *b)
{
	// Negative LCNs are markers, not positions, so arithmetic on them means nothing: two holes
	// join, unmapped runs do not. Mapped runs join when the clusters follow on, as 8 at LCN 100
	// and a run at 108. That the VCNs meet is taken for granted.
	if (a->lcn < 0 || b->lcn < 0)
		return a->lcn == LCN_HOLE && b->lcn == LCN_HOLE;
	return a->lcn + a->length == b->lcn;
}

// Neighbours joined in place; the element count left.
int rl_join(runlist_entry *rl, int n)
{
	// out never passes i, so no entry is overwritten before it is read. Growing the last kept run
	// lets a whole chain collapse into one.
	int out = 0;
	for (int i = 0; i < n; i++) {
		if (out && joinable(&rl[out - 1], &rl[i]))
			rl[out - 1].length += rl[i].length;
		else
			rl[out++] = rl[i];
	}
	return out;
}

// What merge_build needs to know about the source, worked out once by ntfs_runlists_merge. Ranges
// are half-open: s_end is the first VCN after the source's last mapped run or hole.
struct merge_plan {
	int si, slast;	      // the source's mapped runs
	s64 s_start, s_end;   // and the range they cover
	bool marker;	      // the source ends the attribute
	s64 marker_vcn;
};

// Pushes a run, or the part of it from `from` on.
void push_from(runlist_entry *out, int *k, const runlist_entry *e, s64 from, s64 to)
{
	if (from < e->vcn)
		from = e->vcn;
	if (to > e->vcn + e->length)
		to = e->vcn + e->length;
	// A piece cut from the front moves its LCN by the same amount: VCN 10, LCN 100, length 8 taken
	// from 13 gives {13, 103, 5}. Markers below 0 stay as they are, and an empty piece is not
	// stored.
	if (to > from)
		out[(*k)++] = {from, e->lcn < 0 ? e->lcn : e->lcn + (from - e->vcn), to - from};
}

void push_gap(runlist_entry *out, int *k, s64 to)
{
	s64 end = *k ? out[*k - 1].vcn + out[*k - 1].length : 0;
	if (to > end)
		out[(*k)++] = {end, LCN_RL_NOT_MAPPED, to - end};
}

// The destination's runs around the source's, then the terminator.
int merge_build(const runlist_entry *drl, int dn, const runlist_entry *srl, const merge_plan &p, runlist_entry *out)
{
	int k = 0;
	// Example: the destination maps VCN 0-3 and has 4-15 unmapped, the source maps 4-7. This loop
	// keeps 0-3, the source supplies 4-7, the later loop keeps 8-15 as unmapped. A destination run
	// reaching past both sides of the source is stored twice, once for each side.
	for (int i = 0; i < dn - 1; i++)
		push_from(out, &k, &drl[i], drl[i].vcn, p.s_start);
	push_gap(out, &k, p.s_start);
	for (int i = p.si; i <= p.slast; i++)
		out[k++] = srl[i];
	for (int i = 0; i < dn - 1; i++)
		push_from(out, &k, &drl[i], p.s_end, drl[i].vcn + drl[i].length);
	s64 end_vcn = p.marker ? p.marker_vcn : drl[dn - 1].vcn;
	// When the source knows the attribute's end, runs starting at or beyond it are dropped and one
	// that crosses it is cut. A shortfall is filled with an unmapped run below.
	while (p.marker && k && out[k - 1].vcn >= end_vcn)
		k--;
	if (p.marker && k && out[k - 1].vcn + out[k - 1].length > end_vcn)
		out[k - 1].length = end_vcn - out[k - 1].vcn;
	push_gap(out, &k, end_vcn);
	k = rl_join(out, k);
	// Taken from the last run rather than end_vcn, because without a marker the source may reach
	// past the destination's old terminator.
	s64 end = k ? out[k - 1].vcn + out[k - 1].length : 0;
	out[k++] = {end, p.marker ? LCN_ENOENT : drl[dn - 1].lcn, 0};
	return k;
}

bool merge_overlaps(const runlist_entry *drl, int dn, const merge_plan &p)
{
	// Just mapped destination runs count as a conflict. Holes and unmapped parts may be replaced
	// by the source.
	for (int i = 0; i < dn - 1; i++)
		if (drl[i].lcn >= 0 && drl[i].vcn < p.s_end && drl[i].vcn + drl[i].length > p.s_start)
			return true;
	return false;
}

} // namespace

extern "C" runlist_entry *ntfs_runlists_merge(runlist_entry *drl, runlist_entry *srl)
{
	if (!srl)
		return drl;
	if (IS_ERR(srl) || IS_ERR(drl))
		return (runlist_entry *)ERR_PTR(-EINVAL);
	// From here on the inputs are freed only at the very end, so after an error the caller still
	// owns both.
	if (!drl)
		return merge_into_nothing(srl);
	merge_plan p = {};
	int sn = rl_elements(srl), dn = rl_elements(drl);
	while (srl[p.si].length && srl[p.si].lcn < LCN_HOLE)
		p.si++;
	if (!srl[p.si].length)
		return (runlist_entry *)ERR_PTR(-EINVAL); // nothing mapped to merge
	// Unmapped runs at the source's tail are left out, so they cannot hide runs the destination
	// already has there.
	for (int i = p.si; i < sn - 1; i++)
		if (srl[i].lcn >= LCN_HOLE)
			p.slast = i;
	p.s_start = srl[p.si].vcn;
	p.s_end = srl[p.slast].vcn + srl[p.slast].length;
	p.marker = srl[sn - 1].lcn == LCN_ENOENT;
	p.marker_vcn = srl[sn - 1].vcn;
	if (merge_overlaps(drl, dn, p)) {
		merge_error("Run lists overlap. Cannot merge!");
		return (runlist_entry *)ERR_PTR(-ERANGE);
	}
	// Worst case: dn - 1 destination runs plus one more for a split, the source's runs, a gap on
	// each side and the terminator, which makes dn + runs + 3.
	int cap = rl_slots(dn + (p.slast - p.si + 1) + 3);
	runlist_entry *tmp = rl_alloc(cap);
	if (!tmp) {
		merge_error("Merge failed.");
		return (runlist_entry *)ERR_PTR(-ENOMEM);
	}
	int n = merge_build(drl, dn, srl, p, tmp);
	// Joining may have saved a page. The result will be freed by its shape, so it is copied to an
	// array of exactly that size if the slot counts differ.
	runlist_entry *out = rl_slots(n) == cap ? tmp : rl_alloc(rl_slots(n));
	if (!out) {
		rl_free_slots(tmp, cap);
		merge_error("Merge failed.");
		return (runlist_entry *)ERR_PTR(-ENOMEM);
	}
	if (out != tmp) {
		memcpy(out, tmp, sizeof(*out) * (size_t)n);
		rl_free_slots(tmp, cap);
	}
	rl_free_array(drl);
	rl_free_array(srl);
	return out;
}

extern "C" runlist_entry *ntfs_runlist_find_vcn(runlist_entry *rl, s64 vcn)
{
	if (!rl || vcn < rl[0].vcn)
		return nullptr;
	// An unmapped run gives null, so the caller cannot mistake it for a hole. Past the last run
	// the terminator itself is returned if the attribute ends there, otherwise null.
	for (; rl->length; rl++)
		if (vcn < rl->vcn + rl->length)
			return rl->lcn >= LCN_HOLE ? rl : nullptr;
	return rl->lcn == LCN_ENOENT ? rl : nullptr;
}

extern "C" s64 ntfs_rl_vcn_to_lcn(const struct ntfs_runlist *rl, s64 vcn, s64 *left)
{
	if (left)
		*left = 0;
	if (!rl->runs)
		return LCN_RL_NOT_MAPPED;
	if (vcn < 0 || vcn < rl->runs[0].vcn)
		return LCN_ENOENT;
	// The binary search relies on runs being sorted with no gaps between them. With run {10, 100,
	// 8}, VCN 13 gives LCN 103 and *left 5, counting VCN 13 itself. Holes and unmapped runs return
	// their marker and fill *left too.
	int lo = 0, hi = rl->count - 1;
	while (lo <= hi) {
		int mid = (lo + hi) / 2;
		const runlist_entry *r = &rl->runs[mid];
		if (vcn < r->vcn)
			hi = mid - 1;
		else if (vcn >= r->vcn + r->length)
			lo = mid + 1;
		else {
			if (left)
				*left = r->vcn + r->length - vcn;
			return r->lcn < 0 ? r->lcn : r->lcn + (vcn - r->vcn);
		}
	}
	// Past the runs the terminator decides: "not mapped" means more may be found by decoding
	// further extents, LCN_ENOENT that there is nothing there.
	s64 term = rl->runs[rl->count].lcn;
	return term < 0 ? term : LCN_ENOENT;
}

extern "C" void ntfs_rl_free(struct ntfs_runlist *rl)
{
	if (rl->runs)
		rl_free_slots(rl->runs, rl->room);
	*rl = {};
}

namespace {

// Bytes of the shortest two's-complement form of v.
int signed_len(s64 v)
{
	int n = 1;
	// The top bit must remain free for the sign: 127 fits in one byte, 128 needs two because 80
	// alone would read back as -128. Stopping at 8 bytes keeps the shift in range.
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
template <typename Fn> int walk_pairs(const struct ntfs_mount_info *vol, const struct ntfs_runlist *rl, s64 first_vcn,
				      s64 last_vcn, Fn fn)
{
	// An empty list can be encoded just from VCN 0, and calls fn for nothing, so the array is a
	// lone terminator.
	if (!rl->count)
		return first_vcn == 0 && last_vcn <= 0 ? 0 : -EINVAL;
	int i = find_run(rl, first_vcn);
	if (i < 0)
		return -EINVAL;
	// Starts at 0 as decode_pairs does, so the first difference is the LCN itself, also when
	// first_vcn lies inside a run. Runs at 100, a hole and 90 give 100, nothing, -10.
	s64 prev_lcn = 0;
	for (s64 vcn = first_vcn; i < rl->count; i++) {
		const runlist_entry *r = &rl->runs[i];
		if (last_vcn >= 0 && r->vcn > last_vcn)
			break;
		if (r->length <= 0 || r->lcn < LCN_HOLE)
			return r->lcn == -2 ? -EINVAL : -EIO;
		// last_vcn is inclusive and a negative one means to the end of the list.
		s64 end = r->vcn + r->length;
		if (last_vcn >= 0 && end > last_vcn + 1)
			end = last_vcn + 1;
		s64 lcn = r->lcn == LCN_HOLE ? LCN_HOLE : r->lcn + (vcn - r->vcn);
		// Before version 3 a hole is stored as the difference to LCN -1, and prev_lcn then follows
		// to -1. From 3 on it has no LCN bytes and leaves prev_lcn alone, which is how
		// decode_pairs reads both.
		bool delta = lcn != LCN_HOLE || vol->version_major < 3;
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

extern "C" int ntfs_mapping_pairs_size(const struct ntfs_mount_info *vol, const struct ntfs_runlist *rl, s64 first_vcn,
				       s64 last_vcn)
{
	// Starts at 1 for the terminating zero. Sharing walk_pairs and signed_len with the encoder
	// keeps the computed size equal to what is written.
	int size = 1;
	int err = walk_pairs(vol, rl, first_vcn, last_vcn, [&](s64, s64 len, bool delta, s64 d) {
		size += 1 + signed_len(len) + (delta ? signed_len(d) : 0);
		return 0;
	});
	return err ? err : size;
}

extern "C" int ntfs_mapping_pairs_encode(const struct ntfs_mount_info *vol, u8 *dst, int dst_len,
					 const struct ntfs_runlist *rl, s64 first_vcn, s64 last_vcn, s64 *stop_vcn)
{
	int pos = 0;
	*stop_vcn = first_vcn;
	int err = walk_pairs(vol, rl, first_vcn, last_vcn, [&](s64 vcn, s64 len, bool delta, s64 d) {
		int lb = signed_len(len), ob = delta ? signed_len(d) : 0;
		// One byte stays free for the terminator.
		if (pos + 1 + lb + ob >= dst_len) {
			*stop_vcn = vcn;
			// Ends the walk with *stop_vcn at the first VCN not written, where a further call can
			// carry on. The pieces before it stay in dst.
			return -ENOSPC;
		}
		dst[pos] = (u8)(ob << 4 | lb);
		put_signed(dst + pos + 1, len, lb);
		put_signed(dst + pos + 1 + lb, d, ob);
		pos += 1 + lb + ob;
		*stop_vcn = vcn + len;
		return 0;
	});
	// Other errors leave dst without a terminator. -ENOSPC goes on, so that the part that did fit
	// becomes a complete array.
	if (err && err != -ENOSPC)
		return err;
	// Reached when dst_len is 0 or less, where not even the terminator fits.
	if (pos >= dst_len)
		return -ENOSPC;
	dst[pos] = 0;
	return err;
}

namespace {

s64 term_lcn(const struct ntfs_runlist *rl) { return rl->runs ? rl->runs[rl->count].lcn : LCN_ENOENT; }

// Shrinks the array when it spans fewer pages now; a failure only wastes memory.
void rl_shrink(struct ntfs_runlist *rl, const char *fn)
{
	int slots = rl_slots(rl->count + 1);
	if (slots >= rl->room)
		return;
	runlist_entry *runs = rl_alloc(slots);
	if (!runs) {
		ntfs_warning_in(nullptr, fn,
				"Failed to shrink runlist buffer.  This just wastes a bit of memory temporarily so we "
				"ignore it and return success.");
		return;
	}
	memcpy(runs, rl->runs, sizeof(*runs) * (size_t)(rl->count + 1));
	rl_free_slots(rl->runs, rl->room);
	rl->runs = runs;
	rl->room = slots;
}

} // namespace

extern "C" int ntfs_rl_set_range(struct ntfs_runlist *rl, s64 vcn, s64 lcn, s64 len)
{
	if (vcn < 0 || len <= 0 || lcn < LCN_HOLE)
		return -EINVAL;
	s64 start = rl->count ? rl->runs[0].vcn : 0;
	// vcn may equal the end, which appends, but not lie beyond it, since that would leave a gap
	// between runs.
	if (vcn < start || vcn > rl_end(rl))
		return -ENOENT;
	// The new list is built beside the old one, so any failure leaves rl as it was.
	struct ntfs_runlist out = {};
	if (int err = rl_reserve(&out, rl->count + 3))
		return err;
	for (int i = 0; i < rl->count && rl->runs[i].vcn < vcn; i++)
		push_from(out.runs, &out.count, &rl->runs[i], rl->runs[i].vcn, vcn);
	out.runs[out.count++] = {vcn, lcn, len};
	// Keeps what lies behind the new range. Making VCN 4-5 a hole in {0, 100, 10} gives {0, 100,
	// 4}, the hole {4, 2 long} and {6, 106, 4}. When the range reaches past the old end, nothing
	// is left to push.
	for (int i = 0; i < rl->count; i++)
		push_from(out.runs, &out.count, &rl->runs[i], vcn + len, rl->runs[i].vcn + rl->runs[i].length);
	out.count = rl_join(out.runs, out.count);
	const runlist_entry *last = &out.runs[out.count - 1];
	// The runs were written over the terminator that rl_reserve made, so it is put back after
	// joining, with the old list's LCN.
	out.runs[out.count] = {last->vcn + last->length, term_lcn(rl), 0};
	if (int err = rl_fit(&out)) {
		ntfs_rl_free(&out);
		return err;
	}
	ntfs_rl_free(rl);
	*rl = out;
	return 0;
}

extern "C" int ntfs_rl_punch_nolock(struct ntfs_runlist *rl, s64 start, s64 length)
{
	if (start < 0 || length < 0 || start + length < start)
		return -EINVAL;
	if (!rl->runs)
		return !start && !length ? 0 : -ENOENT;
	if (start + length > rl_end(rl))
		return -ENOENT;
	if (!length)
		return 0;
	// Every run touched must be known. Turning an unmapped part into a hole would hide clusters
	// that a later extent may still describe.
	for (int i = 0; i < rl->count; i++) {
		const runlist_entry *r = &rl->runs[i];
		if (r->vcn < start + length && r->vcn + r->length > start && r->lcn < LCN_HOLE)
			return -EINVAL;
	}
	if (int err = ntfs_rl_set_range(rl, start, LCN_HOLE, length)) {
		if (err == -ENOMEM)
			ntfs_error(nullptr, "Not enough memory to extend runlist buffer.");
		return err;
	}
	rl_shrink(rl, "ntfs_rl_punch_nolock");
	return 0;
}

extern "C" int ntfs_rl_truncate_nolock(struct ntfs_runlist *rl, s64 new_length)
{
	if (new_length < 0)
		return -EINVAL;
	if (!new_length) {
		ntfs_rl_free(rl);
		return 0;
	}
	s64 end = rl_end(rl);
	// Growing appends a hole from the old end and then marks the new end as the attribute's end.
	if (new_length > end) {
		int err = ntfs_rl_set_range(rl, end, LCN_HOLE, new_length - end);
		if (err == -ENOMEM)
			ntfs_error(nullptr, "%s",
				   end ? "Failed to expand runlist buffer, aborting."
				       : "Not enough memory to allocate runlist element buffer.");
		if (!err)
			rl->runs[rl->count].lcn = LCN_ENOENT;
		return err;
	}
	int i = find_run(rl, new_length - 1);
	if (i < 0)
		return -EINVAL;
	// With runs {0, 100, 4} and {4, 200, 8}, a new length of 6 keeps the second run with length 2.
	// Just the list changes; no clusters are released here.
	rl->runs[i].length = new_length - rl->runs[i].vcn;
	rl->count = i + 1;
	// The slot exists because count has not grown. At an unchanged length this still turns the
	// terminator into LCN_ENOENT.
	rl->runs[rl->count] = {new_length, LCN_ENOENT, 0};
	rl_shrink(rl, "ntfs_rl_truncate_nolock");
	return 0;
}

extern "C" int ntfs_rl_append(struct ntfs_runlist *rl, s64 vcn, s64 lcn, s64 len)
{
	runlist_entry *last = rl->count ? &rl->runs[rl->count - 1] : nullptr;
	// Joins a mapped run that continues the last one in both VCN and LCN: {0, 100, 8} followed by
	// VCN 8, LCN 108, length 4 becomes length 12. The terminator must move along, since rl_end
	// reads the end from it.
	if (last && last->vcn + last->length == vcn && lcn >= 0 && last->lcn >= 0 && last->lcn + last->length == lcn) {
		last->length += len;
		rl->runs[rl->count].vcn = vcn + len;
		return 0;
	}
	return rl_append(rl, vcn, lcn, len);
}
