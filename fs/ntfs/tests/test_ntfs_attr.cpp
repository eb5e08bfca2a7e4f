// Attribute searches over records built here: by type, name (both cases,
// the characters a name may not hold) and value in one record, and through
// an attribute list to the extent holding a VCN or into an extent record;
// runlist extents mapped from those records as VCNs need them.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <map>
#include <string>
#include <vector>
#include "../ntfs.h"
#include "host_shims.h"

// The upcase table's 128 KiB come from the shims' allocator.
extern "C" void *vmalloc(unsigned long size) { return kmalloc(size, GFP_KERNEL); }
// The vmalloc above hands out kmalloc memory, so its pointers have to go back through kfree.
extern "C" void vfree(const void *p) { kfree(p); }
// Made at registration in the kernel.
struct kmem_cache *ntfs_attr_ctx_cache = kmem_cache_create("ntfs_attr_ctx_cache", NTFS_ATTR_CTX_BYTES, 0, 0, nullptr);

namespace {

// Extent records by number, for the fake record map below.
std::map<unsigned long, std::vector<u8> *> extents;
// Counts calls to the fake release below; through_the_list compares it before and after a search
// to see an extent record given back.
int releases;

} // namespace

// Looks the record up by number alone and ignores the sequence number in mref. An unregistered
// number gives -ENOENT as an error pointer, which runlist_extent_missing uses by clearing the map.
extern "C" u8 *map_extent_mft_record(struct ntfs_inode_info *base, u64 mref, struct ntfs_inode_info **ext)
{
	// One static inode serves every call, so mapping a second extent record rewrites the inode
	// handed out for the first.
	static struct ntfs_inode_info ni;
	auto it = extents.find((unsigned long)MREF(mref));
	if (it == extents.end())
		return (u8 *)ERR_PTR(-ENOENT);
	ni.mft_no = it->first;
	ni.vol = base->vol;
	ni.extent_count = -1;
	ni.base_inode = base;
	*ext = &ni;
	return it->second->data();
}
extern "C" void release_mft_record(struct ntfs_inode_info *) { releases++; }
namespace {
std::map<unsigned long, std::vector<u8> *> bases; // base records, for map_mft_record
// Grows only when a base record is really mapped, so an unchanged count shows that a lookup was
// answered from the runlist in memory.
int base_maps;
} // namespace
extern "C" u8 *map_mft_record(struct ntfs_inode_info *ni)
{
	auto it = bases.find(ni->mft_no);
	if (it == bases.end())
		return (u8 *)ERR_PTR(-ENOENT);
	base_maps++;
	return it->second->data();
}
// An activity of 1 is one reader holding the lock, the state runlist_extents_on_demand checks for
// after a mapping.
extern "C" void downgrade_write(struct rwsem *sem) { sem->activity = 1; }
// No cluster can be read in these tests: attribute lists are put in memory by
// inode_for_tests::list, and a search that went to the disk for one would get -EIO.
extern "C" int ntfs_read_runs(struct ntfs_mount_info *, const struct ntfs_runlist *, s64, u8 *, u32) { return -EIO; }

namespace {

std::vector<u16> u16s(const std::string &s) { return std::vector<u16>(s.begin(), s.end()); }

struct volume_for_tests {
	struct super_block sb = {};
	struct ntfs_mount_info vol = {};
	volume_for_tests()
	{
		vol.sb = &sb;
		vol.mft_record_bytes = 1024;
		vol.version_major = 3;
		vol.version_minor = 1;
		// The table is allocated for each volume and freed by the destructor, so a volume has to
		// outlive the searches that compare names with it.
		vol.upcase = build_builtin_upcase();
		vol.upcase_entries = 65536;
	}
	~volume_for_tests() { vfree(vol.upcase); }
};

// A record laid out empty, with attributes appended in the order given.
struct record {
	std::vector<u8> b;
	// Instances count up from 0 in the order of add(). List entries must repeat these numbers:
	// with standard information, attribute list and data added in turn, the data attribute is 2.
	u16 next_instance = 0;
	explicit record(struct ntfs_mount_info *vol, unsigned long no = 40) : b(1024)
	{
		EXPECT_EQ(ntfs_mft_record_layout(vol, no, b.data()), 0);
		put_le16(&b[0x16], MFT_RECORD_IN_USE);
	}
	u32 used() const { return le32(&b[0x18]); }
	// Header, name and value or mapping pairs; returns its offset.
	u32 add(u32 type, const std::string &name, const std::vector<u8> &value, bool non_resident = false, s64 vcn = 0)
	{
		// The used size includes 8 bytes for the end marker, so the new attribute starts on the
		// old marker and overwrites it. Names follow the header, at 0x18 for resident and 0x40 for
		// non-resident attributes.
		u32 at = used() - 8, hdr = non_resident ? 0x40 : 0x18, name_end = hdr + 2 * (u32)name.size();
		// Both the body offset and the total length are rounded up to 8. An unnamed resident value
		// of 3 bytes gives body 0x18 and length 0x20; 5 bytes of mapping pairs give body 0x40 and
		// length 0x48.
		u32 body = (name_end + 7) & ~7u, len = (body + (u32)value.size() + 7) & ~7u;
		u8 *a = &b[at];
		// Clears 8 bytes beyond the attribute as well, where the new end marker and its padding
		// go. Nothing checks that the record has room, so callers keep the total under 1024 bytes.
		memset(a, 0, len + 8);
		put_le32(a, type);
		put_le32(a + 4, len);
		a[8] = non_resident;
		a[9] = (u8)name.size();
		put_le16(a + 0xA, (u16)hdr);
		put_le16(a + 0xE, next_instance++);
		for (size_t i = 0; i < name.size(); i++)
			put_le16(a + hdr + 2 * i, (u8)name[i]);
		if (non_resident) {
			put_le64(a + 0x10, (u64)vcn);
			// Every non-resident attribute made here spans 64 clusters, so its highest VCN is the
			// lowest plus 63, whatever mapping pairs it is given.
			put_le64(a + 0x18, (u64)vcn + 63);
			put_le16(a + 0x20, (u16)body);
		} else {
			put_le32(a + 0x10, (u32)value.size());
			put_le16(a + 0x14, (u16)body);
		}
		memcpy(a + body, value.data(), value.size());
		put_le32(a + len, AT_END);
		put_le32(&b[0x18], at + len + 8);
		return at;
	}
};

struct inode_for_tests {
	struct ntfs_inode_info ni = {};
	inode_for_tests(struct ntfs_mount_info *vol, unsigned long no)
	{
		ni.vol = vol;
		ni.mft_no = no;
	}
	~inode_for_tests() { kfree(ni.attr_list_buf); }
	// List entries: type, name, lowest VCN, record, instance.
	void list(const std::vector<std::tuple<u32, std::string, s64, u64, u16>> &entries)
	{
		std::vector<u8> l;
		for (const auto &[type, name, vcn, mref, instance] : entries) {
			// An entry has 0x1A fixed bytes, then the name, rounded up to 8. An unnamed entry is
			// therefore 0x20 bytes long, which corrupt_lists relies on to find its second entry.
			u32 len = (0x1A + 2 * (u32)name.size() + 7) & ~7u;
			std::vector<u8> e(len, 0);
			put_le32(&e[0], type);
			put_le16(&e[4], (u16)len);
			e[6] = (u8)name.size();
			e[7] = 0x1A;
			put_le64(&e[8], (u64)vcn);
			put_le64(&e[0x10], mref);
			put_le16(&e[0x18], instance);
			for (size_t i = 0; i < name.size(); i++)
				put_le16(&e[0x1A + 2 * i], (u8)name[i]);
			l.insert(l.end(), e.begin(), e.end());
		}
		// The inode owns this buffer and its destructor frees it. Call list() at most once per
		// inode, since the pointer is replaced without freeing an earlier buffer.
		ni.attr_list_buf = (u8 *)kmalloc(l.size(), GFP_KERNEL);
		memcpy(ni.attr_list_buf, l.data(), l.size());
		ni.attr_list_bytes = (u32)l.size();
		set_bit(NI_AttrList, &ni.state);
	}
};

// Frees the context on every way out of a test, including the early return of a failed ASSERT.
// Declare it after the record and inode it points to, so that it is destroyed first.
struct ctx_guard {
	struct ntfs_attr_ctx *ctx;
	ctx_guard(struct ntfs_inode_info *ni, u8 *m) : ctx(ntfs_attr_ctx_alloc(ni, m)) {}
	~ctx_guard() { ntfs_attr_ctx_free(ctx); }
};

} // namespace

TEST(ntfs_attr, find_in_record)
{
	volume_for_tests t;
	record r(&t.vol);
	u32 si = r.add(AT_STANDARD_INFORMATION, "", std::vector<u8>(0x48, 1));
	u32 fn_a = r.add(AT_FILE_NAME, "", {1, 2, 3});
	u32 fn_b = r.add(AT_FILE_NAME, "", {1, 2, 4});
	// The two names differ only in case and stand in sorted order. add() does not sort, and a
	// search stops at the first attribute sorting after its target, so the order here matters.
	u32 big = r.add(AT_DATA, "ABC", {}, true);
	u32 small = r.add(AT_DATA, "abc", {}, true);
	u32 x = r.add(AT_DATA, "X", {5});
	inode_for_tests in(&t.vol, 40);
	ctx_guard g(&in.ni, r.b.data());
	ASSERT_TRUE(g.ctx);
	auto X = u16s("X");
	static const struct {
		u32 type;
		const char *name;
		int ic;
		std::vector<u8> value;
		int want;
		const char *why;
	} cases[] = {
		{AT_STANDARD_INFORMATION, nullptr, CASE_SENSITIVE, {}, 0, "first attribute"},
		{AT_FILE_NAME, nullptr, CASE_SENSITIVE, {1, 2, 4}, 0, "by value"},
		{AT_FILE_NAME, nullptr, CASE_SENSITIVE, {1, 2}, -ENOENT, "a shorter value sorts first"},
		{AT_DATA, nullptr, CASE_SENSITIVE, {}, -ENOENT, "unnamed: the named ones end it"},
		{AT_DATA, "abc", IGNORE_CASE, {}, 0, "either case"},
		{AT_DATA, "abc", CASE_SENSITIVE, {}, 0, "exact case"},
		{AT_DATA, "ABC", CASE_SENSITIVE, {}, 0, "the other case"},
		{AT_DATA, "a?c", IGNORE_CASE, {}, -ENOENT, "a character a name may not hold"},
		{AT_DATA, "Y", CASE_SENSITIVE, {}, -ENOENT, "past the last name"},
		{AT_INDEX_ROOT, nullptr, CASE_SENSITIVE, {}, -ENOENT, "a type after all"},
	};
	// Expected offsets, parallel to cases; 0 means the position is not checked. The shorter value
	// {1, 2} stops at fn_a, and the search for "abc" in either case stops at "ABC", the first of
	// the two.
	const u32 where[] = {si, fn_b, fn_a, big, big, small, big, 0, 0, 0};
	for (size_t i = 0; i < std::size(cases); i++) {
		const auto &c = cases[i];
		// Without the rewind a search would go on from the previous case's match and miss
		// attributes that lie before it.
		ntfs_attr_ctx_rewind(g.ctx);
		std::vector<u16> name = c.name ? u16s(c.name) : std::vector<u16>{};
		EXPECT_EQ(ntfs_attr_find(c.type, c.name ? name.data() : nullptr, (u32)name.size(), c.ic,
					 c.value.empty() ? nullptr : c.value.data(), (u32)c.value.size(), g.ctx),
			  c.want)
			<< c.why;
		if (where[i]) {
			EXPECT_EQ(g.ctx->attr - r.b.data(), where[i]) << c.why;
		}
	}
	// Not found: the context is at the insertion point.
	ntfs_attr_ctx_rewind(g.ctx);
	EXPECT_EQ(ntfs_attr_find(AT_DATA, nullptr, 0, CASE_SENSITIVE, nullptr, 0, g.ctx), -ENOENT);
	// The unnamed $DATA would sort before every named one, so the context is left on the first of
	// those.
	EXPECT_EQ(g.ctx->attr - r.b.data(), big);
	// A search goes on after the last match.
	ntfs_attr_ctx_rewind(g.ctx);
	EXPECT_EQ(ntfs_attr_find(AT_DATA, X.data(), 1, CASE_SENSITIVE, nullptr, 0, g.ctx), 0);
	EXPECT_EQ(g.ctx->attr - r.b.data(), x);
	// There is no rewind between the two searches, so the second starts behind the only "X" and
	// finds nothing.
	EXPECT_EQ(ntfs_attr_find(AT_DATA, X.data(), 1, CASE_SENSITIVE, nullptr, 0, g.ctx), -ENOENT);
}

TEST(ntfs_attr, corrupt_records)
{
	static const struct {
		u32 at; // offset from the $DATA attribute
		u32 width;
		u32 value;
		const char *why;
	} cases[] = {
		{0x10, 4, 0x400, "a resident value past the record"},
		{0x0A, 2, 0x3F0, "a name past the attribute"},
		{0x04, 4, 0, "a zero length"},
		{0x04, 4, 0x1000, "a length past the used bytes"},
	};
	for (const auto &c : cases) {
		// A fresh volume for each case starts with the errors flag clear, so the flag seen below
		// was set by this case.
		volume_for_tests t;
		record r(&t.vol);
		r.add(AT_STANDARD_INFORMATION, "", std::vector<u8>(0x48, 1));
		// Undamaged, this attribute is 0x30 bytes long: header 0x18, one name character, value at
		// 0x20 and 16 value bytes. Each case overwrites one field of it.
		u32 d = r.add(AT_DATA, "N", std::vector<u8>(16, 7));
		if (c.width == 2)
			put_le16(&r.b[d + c.at], (u16)c.value);
		else
			put_le32(&r.b[d + c.at], c.value);
		inode_for_tests in(&t.vol, 40);
		ctx_guard g(&in.ni, r.b.data());
		// The search is for unnamed data while the attribute is named "N". In a sound record that
		// ends in -ENOENT, so -EIO has to come from the damaged field.
		EXPECT_EQ(ntfs_find_inode_attr(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, g.ctx), -EIO) << c.why;
		EXPECT_TRUE(NVolTest(&t.vol, NV_Errors)) << c.why;
	}
}

TEST(ntfs_attr, through_the_list)
{
	volume_for_tests t;
	record base(&t.vol, 40), ext(&t.vol, 41);
	base.add(AT_STANDARD_INFORMATION, "", std::vector<u8>(0x48, 1));
	// The eight zero bytes only make the attribute present; the entries the search walks come from
	// in.list() below.
	base.add(AT_ATTRIBUTE_LIST, "", std::vector<u8>(8, 0));
	base.add(AT_DATA, "", {}, true, 0);
	// Makes the two extents instances 5 and 6, as the list entries below state. A mismatch would
	// be the corruption that corrupt_lists tests.
	ext.next_instance = 5;
	ext.add(AT_DATA, "", {}, true, 64);
	u32 at128 = ext.add(AT_DATA, "", {}, true, 128);
	// Offset 0x20 holds the reference to the base record, which marks record 41 as an extension of
	// record 40.
	put_le64(&ext.b[0x20], 40);
	extents[41] = &ext.b;
	inode_for_tests in(&t.vol, 40);
	// A reference is the record number in the low 48 bits and the record's sequence number, read
	// from offset 0x10, in the top 16.
	u64 ext_ref = 41 | (u64)le16(&ext.b[0x10]) << 48, base_ref = 40 | (u64)le16(&base.b[0x10]) << 48;
	in.list({{AT_STANDARD_INFORMATION, "", 0, base_ref, 0},
		 {AT_DATA, "", 0, base_ref, 2},
		 {AT_DATA, "", 64, ext_ref, 5},
		 {AT_DATA, "", 128, ext_ref, 6}});
	ctx_guard g(&in.ni, base.b.data());
	// The extent holding VCN 100 starts at 64; 130 is in the one at 128.
	for (auto [vcn, start] : {std::pair<s64, s64>{100, 64}, {130, 128}, {0, 0}, {63, 0}}) {
		ntfs_attr_ctx_rewind(g.ctx);
		ASSERT_EQ(ntfs_find_inode_attr(AT_DATA, nullptr, 0, CASE_SENSITIVE, vcn, nullptr, 0, g.ctx), 0) << vcn;
		EXPECT_EQ((s64)le64(g.ctx->attr + 0x10), start) << vcn;
		// Only the extent at VCN 0 lives in the base record, so a non-zero start also means the
		// search had to move to the extent record.
		EXPECT_EQ(g.ctx->search_record, start ? ext.b.data() : base.b.data()) << vcn;
	}
	// Every extent in turn, then the base record's insertion point.
	ntfs_attr_ctx_rewind(g.ctx);
	// The context is not rewound between rounds, so each call resumes after the last match. A
	// lowest VCN of 0 lets every extent match in turn.
	for (s64 start : {0, 64, 128}) {
		ASSERT_EQ(ntfs_find_inode_attr(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, g.ctx), 0);
		EXPECT_EQ((s64)le64(g.ctx->attr + 0x10), start);
	}
	EXPECT_EQ(g.ctx->attr - ext.b.data(), at128);
	int before = releases;
	EXPECT_EQ(ntfs_find_inode_attr(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, g.ctx), -ENOENT);
	EXPECT_EQ(g.ctx->search_record, base.b.data());
	EXPECT_EQ(releases, before + 1) << "the extent record given back";
	EXPECT_FALSE(NVolTest(&t.vol, NV_Errors));
	// The map points at a vector local to this test, so the entry must go before the vector does.
	extents.clear();
}

TEST(ntfs_attr, corrupt_lists)
{
	static const struct {
		u32 entry, at, width;
		u64 value;
		const char *why;
	} cases[] = {
		{1, 4, 2, 0, "a second entry of length 0"},
		{1, 4, 2, 0x400, "an entry past the list"},
		{1, 0x18, 2, 9, "an instance the record does not hold"},
		{1, 0x10, 8, 40 | 9ULL << 48, "a stale reference to the base"},
	};
	for (const auto &c : cases) {
		volume_for_tests t;
		record base(&t.vol, 40);
		base.add(AT_STANDARD_INFORMATION, "", std::vector<u8>(0x48, 1));
		base.add(AT_ATTRIBUTE_LIST, "", std::vector<u8>(8, 0));
		base.add(AT_DATA, "", {}, true, 0);
		inode_for_tests in(&t.vol, 40);
		u64 ref = 40 | (u64)le16(&base.b[0x10]) << 48;
		in.list({{AT_STANDARD_INFORMATION, "", 0, ref, 0}, {AT_DATA, "", 0, ref, 2}});
		// Both entries are unnamed and 0x20 bytes long, so entry 1, the one for $DATA, begins at
		// 0x20.
		u8 *e = in.ni.attr_list_buf + c.entry * 0x20;
		if (c.width == 2)
			put_le16(e + c.at, (u16)c.value);
		else
			put_le64(e + c.at, c.value);
		ctx_guard g(&in.ni, base.b.data());
		EXPECT_EQ(ntfs_find_inode_attr(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, g.ctx), -EIO) << c.why;
		EXPECT_TRUE(NVolTest(&t.vol, NV_Errors)) << c.why;
		// Even after an error the context has to stand on the base record, so that its owner can
		// go on using or freeing it.
		EXPECT_EQ(g.ctx->search_record, base.b.data()) << c.why;
	}
}

TEST(ntfs_attr, resizing_in_the_record)
{
	volume_for_tests t;
	record r(&t.vol);
	u32 si = r.add(AT_STANDARD_INFORMATION, "", std::vector<u8>(0x48, 1));
	u32 d = r.add(AT_DATA, "", {1, 2, 3});
	u32 used = r.used();
	u8 *m = r.b.data();
	// The attribute was 0x60 bytes long, a 0x18 header and 0x48 of value. The requested 41 is
	// rounded up to 48, so the used size falls by 48.
	EXPECT_EQ(ntfs_resize_attr_record(m, m + si, 41), 0);
	EXPECT_EQ(le32(m + si + 4), 48u);
	EXPECT_EQ(r.used(), used - 0x60 + 48);
	EXPECT_EQ(le32(m + si + 48), AT_DATA) << "the rest moved up";
	// The data attribute slid up behind the shortened one, so the offset that add() returned no
	// longer points at it.
	d = si + 48;
	std::vector<u8> before = r.b;
	// A value of 1024 bytes plus its header cannot fit a 1024-byte record. The byte-for-byte
	// comparison shows that room is checked before anything is moved.
	EXPECT_EQ(ntfs_resize_resident_value(m, m + d, 1024), -ENOSPC);
	EXPECT_EQ(r.b, before) << "nothing changed";
	EXPECT_EQ(ntfs_resize_resident_value(m, m + d, 10), 0);
	EXPECT_EQ(le32(m + d + 0x10), 10u);
	// The header of 0x18 plus 10 bytes is 34, rounded up to 40 or 0x28. The attribute grows by 8
	// from 0x20, and the end marker has to move with it.
	EXPECT_EQ(le32(m + d + 4), 0x28u);
	const u8 grown[10] = {1, 2, 3, 0, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(memcmp(m + d + 0x18, grown, 10), 0) << "new bytes zeroed";
	EXPECT_EQ(le32(m + d + 0x28), AT_END);
}

TEST(ntfs_attr, attrdef_rules)
{
	volume_for_tests t;
	// $STANDARD_INFORMATION 0x30..0x48 resident only, $ATTRIBUTE_LIST, $DATA.
	static const struct {
		u32 type, flags;
		s64 min, max;
	} defs[] = {{0x10, 0x40, 0x30, 0x48}, {0x20, 0x80, 0, -1}, {0x80, 0, 0, 0}};
	// Each definition takes 0xA0 bytes. There is room for four and only three are filled, so the
	// table ends in an all-zero entry.
	std::vector<u8> ad(0xA0 * 4, 0);
	for (size_t i = 0; i < std::size(defs); i++) {
		put_le32(&ad[i * 0xA0 + 0x80], defs[i].type);
		put_le32(&ad[i * 0xA0 + 0x8C], defs[i].flags);
		put_le64(&ad[i * 0xA0 + 0x90], (u64)defs[i].min);
		put_le64(&ad[i * 0xA0 + 0x98], (u64)defs[i].max);
	}
	t.vol.attrdef_table = ad.data();
	t.vol.attrdef_bytes = (u32)ad.size();
	// Sizes sit on both sides of each limit. The list is held to 0x40000 although its maximum is
	// -1, and a maximum of 0 does not bound $DATA. Types 0x30 and 0x90 are not in the table and
	// give -ENOENT.
	static const struct {
		u32 type;
		s64 size;
		int limits, nonres;
	} cases[] = {
		{0x10, 0x2F, -ERANGE, -EPERM}, {0x10, 0x30, 0, -EPERM},	      {0x10, 0x49, -ERANGE, -EPERM},
		{0x20, 0x40000, 0, 0},	       {0x20, 0x40001, -ERANGE, 0},    {0x80, 1LL << 40, 0, 0},
		{0x30, 1, -ENOENT, -ENOENT},   {0x90, 1, -ENOENT, -ENOENT},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(ntfs_attr_size_within_limits(&t.vol, c.type, c.size), c.limits) << c.type << " " << c.size;
		EXPECT_EQ(ntfs_attr_may_be_nonresident(&t.vol, c.type), c.nonres) << c.type;
	}
	// This type is not in the table either, yet the answer is -EPERM rather than -ENOENT: index
	// allocations are refused without a lookup.
	EXPECT_EQ(ntfs_attr_may_be_resident(&t.vol, AT_INDEX_ALLOCATION), -EPERM);
	EXPECT_EQ(ntfs_attr_may_be_resident(&t.vol, AT_DATA), 0);
	// The table's memory belongs to ad, not to the volume, so the pointer is dropped before ad is
	// destroyed.
	t.vol.attrdef_table = nullptr;
}

namespace {

// Mapping pairs of one run: 64 clusters at lcn (none: a hole).
std::vector<u8> run64(int lcn)
{
	// The low nibble of the first byte counts length bytes and the high nibble counts LCN bytes.
	// With no LCN bytes the run is a hole, and the final 0 ends the list.
	if (lcn < 0)
		return {0x01, 0x40, 0};
	// One length byte and two LCN bytes, low byte first: LCN 1000 becomes 21 40 E8 03 00. The LCN
	// is signed, so lcn has to stay below 0x8000.
	return {0x21, 0x40, (u8)lcn, (u8)(lcn >> 8), 0};
}

// A file of 192 clusters in three extents: 0 at LCN 1000 in the base record,
// 64 at LCN 2000 and a hole at 128 in extent record 41; its inode as a read
// leaves it, holding the first extent.
struct three_extents {
	// The volume must be declared first: the records and the inode take its address in their
	// initialisers and are destroyed before it.
	volume_for_tests t;
	record base{&t.vol, 40}, ext{&t.vol, 41};
	inode_for_tests in{&t.vol, 40};
	u32 at128 = 0;
	three_extents()
	{
		t.vol.cluster_bytes = 4096;
		t.vol.cluster_log2 = 12;
		base.add(AT_STANDARD_INFORMATION, "", std::vector<u8>(0x48, 1));
		base.add(AT_ATTRIBUTE_LIST, "", std::vector<u8>(8, 0));
		u32 d = base.add(AT_DATA, "", run64(1000), true, 0);
		put_le64(&base.b[d + 0x28], 192 * 4096);
		ext.next_instance = 5;
		ext.add(AT_DATA, "", run64(2000), true, 64);
		at128 = ext.add(AT_DATA, "", run64(-1), true, 128);
		put_le64(&ext.b[0x20], 40);
		// Both records are registered by address with the fake mapping functions. Mapping an
		// extent later starts from the base record, so it needs bases as well as extents.
		extents[41] = &ext.b;
		bases[40] = &base.b;
		u64 ext_ref = 41 | (u64)le16(&ext.b[0x10]) << 48, base_ref = 40 | (u64)le16(&base.b[0x10]) << 48;
		in.list({{AT_STANDARD_INFORMATION, "", 0, base_ref, 0},
			 {AT_DATA, "", 0, base_ref, 2},
			 {AT_DATA, "", 64, ext_ref, 5},
			 {AT_DATA, "", 128, ext_ref, 6}});
		struct ntfs_inode_info *ni = &in.ni;
		ni->type = AT_DATA;
		ni->non_resident = true;
		ni->allocated_bytes = 192 * 4096;
		// Only the base record's mapping pairs are decoded, so VCNs from 64 on stay unmapped until
		// something asks for them.
		EXPECT_EQ(ntfs_rl_decompress_into(&t.vol, &base.b[d], &ni->runs), 0);
	}
	~three_extents()
	{
		// The inode helper frees only its list buffer, so the runlist is freed here. The maps are
		// cleared because they point into this fixture's records.
		ntfs_rl_free(&in.ni.runs);
		extents.clear();
		bases.clear();
	}
};

} // namespace

TEST(ntfs_attr, runlist_extents_on_demand)
{
	three_extents f;
	struct ntfs_inode_info *ni = &f.in.ni;
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(&ni->runs, 70, nullptr), LCN_RL_NOT_MAPPED) << "the read leaves the rest unmapped";
	int maps = base_maps;
	// The last argument of the lookups is false because the lock is held for reading;
	// runlist_extent_missing holds it for writing and passes true.
	down_read(&ni->runlist_lock);
	EXPECT_EQ(ntfs_attr_vcn_to_lcn_nolock(ni, 10, false), 1010);
	EXPECT_EQ(base_maps, maps) << "a mapped VCN maps nothing";
	// Read-locked: traded for the write lock while mapping, and back.
	EXPECT_EQ(ntfs_attr_vcn_to_lcn_nolock(ni, 100, false), 2036);
	EXPECT_EQ(ni->runlist_lock.activity, 1);
	// VCN 100 is 36 clusters into the extent that starts at VCN 64 and LCN 2000, hence 2036. One
	// trip to the base record was enough.
	EXPECT_EQ(base_maps, maps + 1);
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(&ni->runs, 130, nullptr), LCN_RL_NOT_MAPPED) << "only the extent holding it";
	EXPECT_EQ(ntfs_attr_vcn_to_lcn_nolock(ni, 130, false), LCN_HOLE);
	EXPECT_EQ(ntfs_attr_vcn_to_lcn_nolock(ni, 192, false), LCN_ENOENT) << "past the last extent";
	up_read(&ni->runlist_lock);
	// The count leaves out the terminator, which sits at index 3 with the VCN just past the file.
	EXPECT_EQ(ni->runs.count, 3);
	EXPECT_EQ(ni->runs.runs[3].vcn, 192);
	EXPECT_EQ(ni->runs.runs[3].lcn, LCN_ENOENT);
	maps = base_maps;
	// This call comes after up_read: unlike the _nolock functions above, it is made without the
	// lock held.
	EXPECT_EQ(ntfs_map_runlist(ni, 150), 0);
	EXPECT_EQ(base_maps, maps) << "already mapped";
	EXPECT_FALSE(NVolTest(&f.t.vol, NV_Errors));
}

TEST(ntfs_attr, runlist_element_through_a_context)
{
	three_extents f;
	struct ntfs_inode_info *ni = &f.in.ni;
	ctx_guard g(ni, f.base.b.data());
	// The caller's context stands on the extent at 128 in record 41.
	ASSERT_EQ(ntfs_find_inode_attr(AT_DATA, nullptr, 0, CASE_SENSITIVE, 130, nullptr, 0, g.ctx), 0);
	// A copy of the whole context, to compare with after a lookup that has to search for another
	// extent through the same context.
	struct ntfs_attr_ctx before = *g.ctx;
	ASSERT_EQ(g.ctx->attr - f.ext.b.data(), f.at128);
	down_write(&ni->runlist_lock);
	// VCN 100 is not mapped yet, so this maps the extent at 64 while the context stands on the one
	// at 128. The result is the whole element, not one cut to begin at VCN 100.
	struct runlist_entry *rl = ntfs_attr_find_vcn_nolock(ni, 100, g.ctx);
	ASSERT_FALSE(IS_ERR(rl));
	EXPECT_EQ(rl->vcn, 64);
	EXPECT_EQ(rl->lcn, 2000);
	EXPECT_EQ(rl->length, 64);
	EXPECT_EQ(g.ctx->search_record, before.search_record);
	EXPECT_EQ(g.ctx->attr, before.attr) << "the context is back where it was";
	EXPECT_EQ(g.ctx->base_inode, before.base_inode);
	EXPECT_EQ(g.ctx->cur_list_entry, before.cur_list_entry);
	EXPECT_EQ(ntfs_attr_map_range_nolock(ni, 0, 192, true), 0);
	EXPECT_EQ(ni->runs.count, 3) << "the hole at 128 mapped too";
	// The file covers VCNs 0 to 191, so 192 is the first one outside it. No context is passed this
	// time.
	EXPECT_EQ(PTR_ERR(ntfs_attr_find_vcn_nolock(ni, 192, nullptr)), -ENOENT);
	up_write(&ni->runlist_lock);
}

TEST(ntfs_attr, runlist_extent_missing)
{
	// The extent record cannot be had, or holds a resident extent: -EIO,
	// the errors flag, never a trap.
	for (bool resident : {false, true}) {
		three_extents f;
		struct ntfs_inode_info *ni = &f.in.ni;
		// Byte 8 of an attribute is its non-resident flag. The extent at 64 comes right before the
		// one at 128 and is 0x48 bytes long: 0x40 of header and 5 of mapping pairs, rounded up.
		if (resident)
			f.ext.b[f.at128 - 0x48 + 8] = 0; // the extent at 64 (0x48 bytes before)
		else
			extents.clear();
		down_write(&ni->runlist_lock);
		EXPECT_EQ(ntfs_attr_vcn_to_lcn_nolock(ni, 100, true), LCN_EIO) << resident;
		// Asked again, the same VCN still fails, so the first failure left no hole or other false
		// entry in the runlist.
		EXPECT_EQ(PTR_ERR(ntfs_attr_find_vcn_nolock(ni, 100, nullptr)), -EIO) << resident;
		up_write(&ni->runlist_lock);
		EXPECT_EQ(ntfs_rl_vcn_to_lcn(&ni->runs, 10, nullptr), 1010) << "the mapped part kept";
		EXPECT_TRUE(NVolTest(&f.t.vol, NV_Errors)) << resident;
	}
}
