// Attribute records: found in one record by type, name and value, and
// across a base record and its extent records through the attribute list,
// with a search context that remembers where the last search stopped;
// resized in place; checked against $AttrDef; runlist extents mapped as
// they are needed.
#include "ntfs.h"
#include <quarn/bitops.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

u8 *first_attr(u8 *m) { return m + le16(m + 0x14); }

// Every part of the attribute lies inside the record's used bytes: its
// header, its name, its value or mapping pairs. The end marker needs only
// its type.
bool attr_inside(const u8 *m, u32 rec_size, const u8 *a)
{
	u32 used = le32(m + 0x18);
	if (used > rec_size || a < m || (u32)(a - m) + 4 > used)
		return false;
	if (le32(a) == AT_END)
		return true;
	u32 o = (u32)(a - m), len;
	if (o + 0x18 > used || (len = le32(a + 4)) < 0x18 || (len & 7) || len > used - o)
		return false;
	if (a[9] && le16(a + 0xA) + 2u * a[9] > len)
		return false;
	if (a[8])
		return len >= 0x40 && le16(a + 0x20) <= len;
	return (u32)le16(a + 0x14) + le32(a + 0x10) <= len;
}

const u16 *attr_name(const u8 *a) { return (const u16 *)(a + le16(a + 0xA)); }

// 0 when the names match under ic; -1 when name sorts before the
// attribute's (the search is over); 1 to go on.
int name_order(const struct ntfs_mount_info *vol, const u16 *name, u32 name_len, int ic, const u16 *aname,
	       u32 alen)
{
	if (ntfs_names_equal(name, name_len, aname, alen, ic, vol->upcase, vol->upcase_entries))
		return 0;
	int rc = ntfs_names_collate(name, name_len, aname, alen, 1, IGNORE_CASE, vol->upcase, vol->upcase_entries);
	if (rc)
		return rc;
	rc = ntfs_names_collate(name, name_len, aname, alen, 1, CASE_SENSITIVE, vol->upcase, vol->upcase_entries);
	return rc ? rc : 1;
}

void corrupt_record(struct ntfs_mount_info *vol)
{
	ntfs_error_in(vol->sb, "ntfs_attr_find", "Inode is corrupt.  Run chkdsk.");
	NVolSetErrors(vol);
}

} // namespace

extern "C" struct ntfs_attr_ctx *ntfs_attr_ctx_alloc(struct ntfs_inode_info *ni, u8 *m)
{
	auto *ctx = (struct ntfs_attr_ctx *)kmem_cache_alloc(ntfs_attr_ctx_cache, GFP_NOFS);
	if (ctx)
		*ctx = {m, first_attr(m), true, ni, nullptr, nullptr, nullptr, nullptr};
	return ctx;
}

extern "C" void ntfs_attr_ctx_free(struct ntfs_attr_ctx *ctx)
{
	if (ctx->base_inode && ctx->mapped_inode != ctx->base_inode)
		release_mft_record(ctx->mapped_inode);
	kmem_cache_free(ntfs_attr_ctx_cache, ctx);
}

extern "C" void ntfs_attr_ctx_rewind(struct ntfs_attr_ctx *ctx)
{
	if (!ctx->base_inode) {
		ctx->attr = first_attr(ctx->search_record);
		ctx->start_at_attr = true;
		ctx->cur_list_entry = nullptr;
		return;
	}
	if (ctx->mapped_inode != ctx->base_inode)
		release_mft_record(ctx->mapped_inode);
	*ctx = {ctx->base_record, first_attr(ctx->base_record), true, ctx->base_inode, nullptr, nullptr, nullptr, nullptr};
}

extern "C" int ntfs_attr_find(u32 type, const u16 *name, u32 name_len, int ic, const u8 *val, u32 val_len,
			      struct ntfs_attr_ctx *ctx)
{
	struct ntfs_mount_info *vol = ctx->mapped_inode->vol;
	u8 *m = ctx->search_record, *a = ctx->attr;
	if (!ctx->start_at_attr)
		a += le32(a + 4);
	ctx->start_at_attr = false;
	for (;; a += le32(a + 4)) {
		if (!attr_inside(m, vol->mft_record_bytes, a)) {
			corrupt_record(vol);
			return -EIO;
		}
		ctx->attr = a;
		u32 t = le32(a);
		if (t > type || t == AT_END)
			return -ENOENT;
		if (t != type)
			continue;
		if (!name) {
			if (a[9])
				return -ENOENT;
		} else if (int rc = name_order(vol, name, name_len, ic, attr_name(a), a[9])) {
			if (rc < 0)
				return -ENOENT;
			continue;
		}
		if (!val)
			return 0;
		if (a[8])
			continue;
		u32 alen = le32(a + 0x10);
		int rc = memcmp(val, a + le16(a + 0x14), val_len < alen ? val_len : alen);
		if (!rc && val_len == alen)
			return 0;
		if ((!rc && val_len < alen) || rc < 0)
			return -ENOENT;
	}
}

namespace {

constexpr const char *list_fn = "ntfs_external_attr_find";
constexpr const char *list_hint = " Unmount and run chkdsk.";

// The context back on the base record at its remembered attribute.
void back_to_base(struct ntfs_attr_ctx *ctx)
{
	if (ctx->mapped_inode != ctx->base_inode)
		release_mft_record(ctx->mapped_inode);
	ctx->mapped_inode = ctx->base_inode;
	ctx->search_record = ctx->base_record;
	ctx->attr = ctx->base_record_attr ? ctx->base_record_attr : first_attr(ctx->base_record);
}

// The attribute of an entry's instance in the mapped record; none is corrupt.
u8 *entry_attr(struct ntfs_attr_ctx *ctx, const u8 *e)
{
	struct ntfs_mount_info *vol = ctx->mapped_inode->vol;
	u8 *m = ctx->search_record;
	for (u8 *a = first_attr(m); attr_inside(m, vol->mft_record_bytes, a) && le32(a) != AT_END; a += le32(a + 4)) {
		if (le16(a + 0xE) != le16(e + 0x18))
			continue;
		if (le32(a) != le32(e) || a[9] != e[6] ||
		    ntfs_ucs_compare(attr_name(a), (const u16 *)(e + e[7]), e[6]))
			return nullptr;
		return a;
	}
	return nullptr;
}

// The record an entry names mapped into the context: 0 or an error.
int map_entry_record(struct ntfs_attr_ctx *ctx, const u8 *e)
{
	struct ntfs_inode_info *base = ctx->base_inode;
	u64 mref = le64(e + 0x10);
	if (MREF(mref) == ctx->mapped_inode->mft_no) {
		if (MSEQNO(mref) == le16(ctx->search_record + 0x10))
			return 0;
		ntfs_error_in(base->vol->sb, list_fn, "Found stale mft reference in attribute list of base inode 0x%lx.%s",
			      base->mft_no, list_hint);
		return -EIO;
	}
	if (ctx->mapped_inode != base)
		release_mft_record(ctx->mapped_inode);
	ctx->mapped_inode = base;
	ctx->search_record = ctx->base_record;
	if (MREF(mref) == base->mft_no)
		return 0;
	struct ntfs_inode_info *ni;
	u8 *m = map_extent_mft_record(base, mref, &ni);
	if (IS_ERR(m)) {
		int err = (int)PTR_ERR(m);
		ntfs_error_in(base->vol->sb, list_fn, "Failed to map extent mft record 0x%lx of base inode 0x%lx.%s",
			      (unsigned long)MREF(mref), base->mft_no, list_hint);
		return err == -ENOENT ? -EIO : err;
	}
	ctx->mapped_inode = ni;
	ctx->search_record = m;
	// An extent record that names another base is not this one's.
	if (MREF(le64(m + 0x20)) != base->mft_no) {
		ntfs_error_in(base->vol->sb, list_fn, "Found stale mft reference in attribute list of base inode 0x%lx.%s",
			      base->mft_no, list_hint);
		return -EIO;
	}
	return 0;
}

// The next list entry after the context's, bounds checked: 1 an entry, 0
// the end of the list, -EIO corrupt.
int next_entry(struct ntfs_attr_ctx *ctx, u8 **ep)
{
	struct ntfs_inode_info *base = ctx->base_inode;
	u8 *start = base->attr_list_buf, *end = start + base->attr_list_bytes, *e = ctx->cur_list_entry;
	if (!e)
		e = start;
	else if (!ctx->start_at_attr)
		e += le16(e + 4);
	ctx->start_at_attr = false;
	if (e < start || e > end)
		return -EIO;
	if (e == end)
		return 0;
	if (end - e < 0x1A || le16(e + 4) < 0x1A || le16(e + 4) > end - e || e[7] + 2u * e[6] > le16(e + 4))
		return -EIO;
	*ep = e;
	return 1;
}

// With a lowest VCN, the entry whose extent holds it: later entries of the
// same attribute that start at or before it are taken instead.
u8 *skip_to_vcn(struct ntfs_attr_ctx *ctx, u8 *e, s64 lowest_vcn)
{
	struct ntfs_inode_info *base = ctx->base_inode;
	u8 *end = base->attr_list_buf + base->attr_list_bytes;
	for (;;) {
		u8 *n = e + le16(e + 4);
		if (end - n < 0x1A || le16(n + 4) < 0x1A || le16(n + 4) > end - n || n[7] + 2u * n[6] > le16(n + 4))
			return e;
		if (le32(n) != le32(e) || n[6] != e[6] || (s64)le64(n + 8) > lowest_vcn ||
		    ntfs_ucs_compare((const u16 *)(n + n[7]), (const u16 *)(e + e[7]), e[6]))
			return e;
		e = n;
	}
}

// Not in the list: the context left at the insertion point of the base
// record, as a search of the base record alone would leave it.
int not_found(u32 type, const u16 *name, u32 name_len, int ic, const u8 *val, u32 val_len,
	      struct ntfs_attr_ctx *ctx)
{
	if (ctx->mapped_inode != ctx->base_inode)
		release_mft_record(ctx->mapped_inode);
	u8 *m = ctx->base_record;
	*ctx = {m, first_attr(m), true, ctx->base_inode, nullptr, nullptr, nullptr, nullptr};
	int err;
	while (!(err = ntfs_attr_find(type, name, name_len, ic, val, val_len, ctx)))
		;
	return err;
}

// An error of the walk; corrupt: the list's own entries are at fault.
int list_failed(struct ntfs_attr_ctx *ctx, int err, bool corrupt)
{
	struct ntfs_inode_info *base = ctx->base_inode;
	if (corrupt)
		ntfs_error_in(base->vol->sb, list_fn, "Base inode 0x%lx contains corrupt attribute list attribute.%s",
			      base->mft_no, list_hint);
	back_to_base(ctx);
	if (err != -ENOMEM)
		NVolSetErrors(base->vol);
	return err;
}

// 0 when entry e is the attribute searched for (ctx->attr set), 1 to go on,
// -ENOENT when the list holds it nowhere past e, CORRUPT, or an error.
constexpr int CORRUPT = 2;

int match_entry(u32 type, const u16 *name, u32 name_len, int ic, s64 lowest_vcn, const u8 *val, u32 val_len,
		struct ntfs_attr_ctx *ctx, u8 *e)
{
	struct ntfs_mount_info *vol = ctx->base_inode->vol;
	if (le32(e) > type)
		return -ENOENT;
	if (le32(e) != type)
		return 1;
	if (!name) {
		if (e[6])
			return -ENOENT;
	} else if (int rc = name_order(vol, name, name_len, ic, (const u16 *)(e + e[7]), e[6])) {
		return rc < 0 ? -ENOENT : 1;
	}
	if (lowest_vcn > 0)
		ctx->cur_list_entry = e = skip_to_vcn(ctx, e, lowest_vcn);
	if (int err = map_entry_record(ctx, e))
		return err;
	u8 *a = entry_attr(ctx, e);
	if (!a)
		return CORRUPT;
	ctx->attr = a;
	if (!val)
		return 0;
	return !a[8] && le32(a + 0x10) == val_len && !memcmp(a + le16(a + 0x14), val, val_len) ? 0 : 1;
}

} // namespace

extern "C" int ntfs_external_attr_find(u32 type, const u16 *name, u32 name_len, int ic, s64 lowest_vcn,
				       const u8 *val, u32 val_len, struct ntfs_attr_ctx *ctx)
{
	if (!ctx->base_inode) {
		ctx->base_inode = ctx->mapped_inode;
		ctx->base_record = ctx->search_record;
	}
	if (ctx->search_record == ctx->base_record)
		ctx->base_record_attr = ctx->attr;
	if (type == AT_END)
		return not_found(type, name, name_len, ic, val, val_len, ctx);
	for (;;) {
		u8 *e;
		int r = next_entry(ctx, &e);
		if (r < 0)
			return list_failed(ctx, r, true);
		if (!r)
			return not_found(type, name, name_len, ic, val, val_len, ctx);
		ctx->cur_list_entry = e;
		r = match_entry(type, name, name_len, ic, lowest_vcn, val, val_len, ctx, e);
		if (r == -ENOENT)
			return not_found(type, name, name_len, ic, val, val_len, ctx);
		if (r < 0 || r == CORRUPT)
			return list_failed(ctx, r < 0 ? r : -EIO, r == CORRUPT);
		if (!r)
			return 0;
	}
}

extern "C" int ntfs_find_inode_attr(u32 type, const u16 *name, u32 name_len, int ic, s64 lowest_vcn, const u8 *val,
				    u32 val_len, struct ntfs_attr_ctx *ctx)
{
	BUG_ON(IS_ERR(ctx->search_record));
	struct ntfs_inode_info *base = ctx->base_inode ? ctx->base_inode : ctx->mapped_inode;
	if (!test_bit(NI_AttrList, &base->state) || type == AT_ATTRIBUTE_LIST)
		return ntfs_attr_find(type, name, name_len, ic, val, val_len, ctx);
	return ntfs_external_attr_find(type, name, name_len, ic, lowest_vcn, val, val_len, ctx);
}

// fn for each attribute of a type and name, extents in the list's order:
// fn's first non-zero result, 0 after the last, or the search's error.
extern "C" int ntfs_for_each_attr(struct ntfs_attr_ctx *ctx, u32 type, const u16 *name, u32 name_len,
				  ntfs_attr_fn fn, void *arg)
{
	ntfs_attr_ctx_rewind(ctx);
	int err;
	while (!(err = ntfs_find_inode_attr(type, name, name_len, CASE_SENSITIVE, 0, nullptr, 0, ctx)))
		if (int r = fn(arg, ctx->attr))
			return r;
	return err == -ENOENT ? 0 : err;
}

extern "C" int load_attribute_list(struct ntfs_mount_info *vol, const struct ntfs_runlist *rl, u8 *buf, s64 size, s64 init)
{
	if (!vol || !rl || !buf || size <= 0 || init < 0 || init > size)
		return -EINVAL;
	memset(buf + init, 0, (size_t)(size - init));
	if (!init)
		return 0;
	if (!rl->count) {
		ntfs_error(vol->sb, "Cannot read attribute list since runlist is missing.");
		return -EIO;
	}
	// A hole is no place for a list: only real clusters are read. Each
	// read stops at the initialized size, so runs longer than the buffer
	// never overflow it and the list is never read truncated.
	for (s64 pos = 0; pos < init;) {
		s64 left, lcn = ntfs_rl_vcn_to_lcn(rl, pos >> vol->cluster_log2, &left);
		if (lcn < 0) {
			ntfs_error(vol->sb, "ntfs_rl_vcn_to_lcn() failed.  Cannot read attribute list.");
			return -EIO;
		}
		s64 n = (left << vol->cluster_log2) - (pos & (vol->cluster_bytes - 1));
		n = n < init - pos ? n : init - pos;
		if (ntfs_read_runs(vol, rl, pos, buf + pos, (u32)n)) {
			ntfs_error(vol->sb, "sb_bread() failed. Cannot read attribute list.");
			return -EIO;
		}
		pos += n;
	}
	return 0;
}

extern "C" const u8 *ntfs_attrdef_lookup(const struct ntfs_mount_info *vol, u32 type)
{
	BUG_ON(!vol->attrdef_table || !type);
	// Records of 160 bytes, sorted by type, to the first zero type.
	for (u32 o = 0; o + 0xA0 <= vol->attrdef_bytes; o += 0xA0) {
		u32 t = le32(vol->attrdef_table + o + 0x80);
		if (!t || t > type)
			break;
		if (t == type)
			return vol->attrdef_table + o;
	}
	return nullptr;
}

extern "C" int ntfs_attr_size_within_limits(const struct ntfs_mount_info *vol, u32 type, s64 size)
{
	BUG_ON(size < 0);
	if (type == AT_ATTRIBUTE_LIST && size > 0x40000)
		return -ERANGE;
	const u8 *ad = ntfs_attrdef_lookup(vol, type);
	if (!ad)
		return -ENOENT;
	s64 min = (s64)le64(ad + 0x90), max = (s64)le64(ad + 0x98);
	return (min > 0 && size < min) || (max > 0 && size > max) ? -ERANGE : 0;
}

extern "C" int ntfs_attr_may_be_nonresident(const struct ntfs_mount_info *vol, u32 type)
{
	const u8 *ad = ntfs_attrdef_lookup(vol, type);
	if (!ad)
		return -ENOENT;
	return le32(ad + 0x8C) & 0x40 ? -EPERM : 0;
}

extern "C" int ntfs_attr_may_be_resident(const struct ntfs_mount_info *, u32 type)
{
	return type == AT_INDEX_ALLOCATION ? -EPERM : 0;
}

extern "C" int ntfs_resize_attr_record(u8 *m, u8 *a, u32 new_size)
{
	new_size = (new_size + 7) & ~7u;
	u32 old = le32(a + 4);
	if (new_size == old)
		return 0;
	u32 used = le32(m + 0x18), off = (u32)(a - m);
	if (used - old + new_size > le32(m + 0x1C))
		return -ENOSPC;
	memmove(a + new_size, a + old, used - off - old);
	put_le32(m + 0x18, used - old + new_size);
	if (new_size >= 8)
		put_le32(a + 4, new_size);
	return 0;
}

extern "C" int ntfs_resize_resident_value(u8 *m, u8 *a, u32 new_size)
{
	u32 voff = le16(a + 0x14), old = le32(a + 0x10);
	if (ntfs_resize_attr_record(m, a, voff + new_size))
		return -ENOSPC;
	if (new_size > old)
		memset(a + voff + old, 0, new_size - old);
	put_le32(a + 0x10, new_size);
	return 0;
}

namespace {

struct ntfs_inode_info *base_of(struct ntfs_inode_info *ni)
{
	return test_bit(NI_AttrInode, &ni->state) ? ni->base_inode : ni;
}

// The extent the context's search found decoded into the inode's runs.
int map_found_extent(struct ntfs_inode_info *ni, s64 vcn, struct ntfs_attr_ctx *ctx, int err)
{
	if (err)
		return err == -ENOENT ? -EIO : err;
	const u8 *a = ctx->attr;
	// A resident extent of a non-resident value is the disk's fault, not ours.
	if (!a[8]) {
		ntfs_error_in(ni->vol->sb, "ntfs_map_runlist_under_lock", "Inode is corrupt.  Run chkdsk.");
		NVolSetErrors(ni->vol);
		return -EIO;
	}
	if (vcn && vcn > (s64)le64(a + 0x18))
		return -ENOENT;
	return ntfs_rl_decompress_into(ni->vol, a, &ni->runs);
}

// The caller's context back where it was: the extent record it had mapped
// mapped again (retried while memory is short), its attribute moved with
// the record.
void restore_ctx(struct ntfs_attr_ctx *ctx, const struct ntfs_attr_ctx *saved)
{
	struct ntfs_inode_info *base = saved->base_inode ? saved->base_inode : saved->mapped_inode;
	if (ctx->base_inode && ctx->mapped_inode != base)
		release_mft_record(ctx->mapped_inode);
	struct ntfs_attr_ctx back = *saved;
	if (saved->base_inode && saved->mapped_inode != saved->base_inode) {
		struct ntfs_inode_info *ext = saved->mapped_inode, *got;
		u64 mref = (u64)ext->mft_no | (u64)ext->record_seq << 48;
		u8 *m;
		while ((m = map_extent_mft_record(base, mref, &got)) == (u8 *)ERR_PTR(-ENOMEM))
			yield();
		if (IS_ERR(m)) {
			back.search_record = m;
			back.mapped_inode = base;
		} else {
			back.attr = m + (saved->attr - saved->search_record);
			back.search_record = m;
		}
	}
	*ctx = back;
}

} // namespace

extern "C" int ntfs_map_runlist_under_lock(struct ntfs_inode_info *ni, s64 vcn, struct ntfs_attr_ctx *ctx)
{
	struct ntfs_inode_info *base = base_of(ni);
	if (!ctx) {
		u8 *m = map_mft_record(base);
		if (IS_ERR(m))
			return (int)PTR_ERR(m);
		struct ntfs_attr_ctx *own = ntfs_attr_ctx_alloc(base, m);
		int err = -ENOMEM;
		if (own) {
			err = ntfs_find_inode_attr(ni->type, ni->name, ni->name_len, CASE_SENSITIVE, vcn, nullptr, 0, own);
			err = map_found_extent(ni, vcn, own, err);
			ntfs_attr_ctx_free(own);
		}
		release_mft_record(base);
		return err;
	}
	// The search starts afresh from the base record; the caller's place
	// comes back afterwards.
	struct ntfs_attr_ctx saved = *ctx;
	if (ctx->base_inode && ctx->mapped_inode != ctx->base_inode) {
		release_mft_record(ctx->mapped_inode);
		ctx->search_record = ctx->base_record;
		ctx->mapped_inode = ctx->base_inode;
	}
	ctx->attr = first_attr(ctx->search_record);
	ctx->start_at_attr = true;
	ctx->cur_list_entry = nullptr;
	ctx->base_inode = nullptr;
	ctx->base_record = ctx->base_record_attr = nullptr;
	int err = ntfs_find_inode_attr(ni->type, ni->name, ni->name_len, CASE_SENSITIVE, vcn, nullptr, 0, ctx);
	err = map_found_extent(ni, vcn, ctx, err);
	restore_ctx(ctx, &saved);
	return err;
}

extern "C" int ntfs_map_runlist(struct ntfs_inode_info *ni, s64 vcn)
{
	down_write(&ni->runlist_lock);
	int err = 0;
	if (ntfs_rl_vcn_to_lcn(&ni->runs, vcn, nullptr) <= LCN_RL_NOT_MAPPED)
		err = ntfs_map_runlist_under_lock(ni, vcn, nullptr);
	up_write(&ni->runlist_lock);
	return err;
}

extern "C" s64 ntfs_attr_vcn_to_lcn_nolock(struct ntfs_inode_info *ni, s64 vcn, bool write_locked)
{
	BUG_ON(!ni->non_resident || vcn < 0);
	if (!ni->runs.runs && !ni->allocated_bytes)
		return LCN_ENOENT;
	bool mapped = false;
	s64 lcn;
	for (;;) {
		lcn = ntfs_rl_vcn_to_lcn(&ni->runs, vcn, nullptr);
		if (lcn >= LCN_HOLE || lcn == LCN_ENOENT)
			return lcn;
		if (lcn != LCN_RL_NOT_MAPPED || mapped)
			break;
		if (!write_locked) {
			up_read(&ni->runlist_lock);
			down_write(&ni->runlist_lock);
			// Another thread may have mapped it meanwhile.
			if (ntfs_rl_vcn_to_lcn(&ni->runs, vcn, nullptr) != LCN_RL_NOT_MAPPED) {
				downgrade_write(&ni->runlist_lock);
				continue;
			}
		}
		int err = ntfs_map_runlist_under_lock(ni, vcn, nullptr);
		if (!write_locked)
			downgrade_write(&ni->runlist_lock);
		if (err == -ENOENT)
			return LCN_ENOENT;
		if (err) {
			lcn = err == -ENOMEM ? LCN_ENOMEM : LCN_EIO;
			break;
		}
		mapped = true;
	}
	if (lcn != LCN_RL_NOT_MAPPED && lcn != LCN_ENOMEM)
		lcn = LCN_EIO;
	ntfs_error(ni->vol->sb, "Failed with error code %lli.", (long long)lcn);
	return lcn;
}

extern "C" struct runlist_entry *ntfs_attr_find_vcn_nolock(struct ntfs_inode_info *ni, s64 vcn,
							    struct ntfs_attr_ctx *ctx)
{
	BUG_ON(!ni->non_resident || vcn < 0);
	if (!ni->runs.runs && !ni->allocated_bytes)
		return (struct runlist_entry *)ERR_PTR(-ENOENT);
	bool mapped = false;
	int err;
	for (;;) {
		struct runlist_entry *rl = ni->runs.runs;
		s64 lcn = LCN_RL_NOT_MAPPED;
		if (rl && vcn >= rl[0].vcn) {
			while (rl->length && vcn >= rl[1].vcn)
				rl++;
			if (rl->length && rl->lcn >= LCN_HOLE)
				return rl;
			lcn = rl->lcn;
		}
		if (lcn == LCN_ENOENT) {
			err = -ENOENT;
			break;
		}
		if (lcn != LCN_RL_NOT_MAPPED || mapped) {
			err = -EIO;
			break;
		}
		if (ctx && IS_ERR(ctx->search_record))
			err = (int)PTR_ERR(ctx->search_record);
		else
			err = ntfs_map_runlist_under_lock(ni, vcn, ctx);
		if (err) {
			if (err == -EINVAL)
				err = -EIO;
			break;
		}
		mapped = true;
	}
	if (err != -ENOENT)
		ntfs_error(ni->vol->sb, "Failed with error code %i.", err);
	return (struct runlist_entry *)ERR_PTR(err);
}

extern "C" int ntfs_attr_map_range_nolock(struct ntfs_inode_info *ni, s64 vcn, s64 end, bool write_locked)
{
	if (!ni->non_resident)
		return 0;
	while (vcn < end) {
		s64 left, lcn = ntfs_rl_vcn_to_lcn(&ni->runs, vcn, &left);
		if (lcn == LCN_RL_NOT_MAPPED) {
			lcn = ntfs_attr_vcn_to_lcn_nolock(ni, vcn, write_locked);
			if (lcn == LCN_ENOENT)
				return 0;
			if (lcn < LCN_HOLE)
				return lcn == LCN_ENOMEM ? -ENOMEM : -EIO;
			lcn = ntfs_rl_vcn_to_lcn(&ni->runs, vcn, &left);
		}
		if (lcn < LCN_HOLE || left <= 0)
			return 0;
		vcn += left;
	}
	return 0;
}
