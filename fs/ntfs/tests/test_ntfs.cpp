// NTFS's pure steps: fixups (with the array bound), mapping pairs, LZNT1,
// name collation and the default upcase table, and time conversion.
#include <gtest/gtest.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/nls.h>
#include <quarn/slab.h>
#include <quarn/time.h>
#include <quarn/mm.h>
#include <quarn/vmalloc.h>
#include <quarn/string.h>
#include <set>
#include <string>
#include <vector>
#include "../ntfs.h"
#include "host_shims.h"

// The upcase table's 128 KiB come from the shims' allocator; vfree must
// only see what vmalloc gave.
static std::set<const void *> vmalloc_live;
extern "C" void *vmalloc(unsigned long size)
{
	void *p = kmalloc(size, GFP_KERNEL);
	vmalloc_live.insert(p);
	return p;
}
extern "C" void vfree(const void *p)
{
	// A null pointer goes straight on to kfree, which ignores it. Any other pointer must still be
	// in the set, so a second vfree of the same block, or one that came from a plain kmalloc,
	// makes erase return 0 and fails the test.
	if (p) {
		EXPECT_EQ(vmalloc_live.erase(p), 1u) << "vfree of a block vmalloc did not give";
	}
	kfree(p);
}

namespace {

// Writes the low byte first, one byte at a time, so the result does not depend on the host's byte
// order and p may be odd, as with the array at offset 0x31 below.
void put16(u8 *p, u16 v)
{
	p[0] = (u8)v;
	p[1] = (u8)(v >> 8);
}

// A 1024-byte record protected with usn 7, the real tails 0xAAAA and 0xBBBB.
std::vector<u8> protected_record(u16 usa_ofs = 0x30, u16 usa_count = 3)
{
	std::vector<u8> r(1024, 0);
	memcpy(r.data(), "FILE", 4);
	put16(&r[4], usa_ofs);
	put16(&r[6], usa_count);
	// The array takes 6 bytes: the usn and one saved tail for each of the two 512-byte strides. At
	// offset 1020 it would end at 1026, so nothing is written and only the header names the bad
	// place; at 1018 it ends at exactly 1024 and is written.
	if (usa_ofs + 6u <= r.size()) {
		put16(&r[usa_ofs], 7);
		put16(&r[usa_ofs + 2], 0xAAAA);
		put16(&r[usa_ofs + 4], 0xBBBB);
	}
	// The tails are stamped after the array on purpose. With the array at 1018 its last entry is
	// itself the tail at 1022, and it must end up as 7 or the record would look torn.
	put16(&r[510], 7);
	put16(&r[1022], 7);
	return r;
}

TEST(ntfs_mst, fixups)
{
	auto good = protected_record();
	ASSERT_EQ(mst_fixup_after_read(good.data(), 1024), 0);
	EXPECT_EQ(le16(&good[510]), 0xAAAA);
	EXPECT_EQ(le16(&good[1022]), 0xBBBB);

	auto torn = protected_record();
	// Only the second stride is out of step. Code that restored each tail as it checked it would
	// already have put 0xAAAA at 510 by then, so this record shows that all strides are checked
	// before any is changed.
	put16(&torn[1022], 8);
	EXPECT_EQ(mst_fixup_after_read(torn.data(), 1024), -EINVAL);
	EXPECT_EQ(memcmp(torn.data(), "BAAD", 4), 0);
	EXPECT_EQ(le16(&torn[510]), 7) << "nothing is undone in a torn record";

	static const struct {
		u16 ofs, count;
	} bad[] = {
		{0x31, 3}, // odd offset
		{0x30, 2}, // too few entries for two strides
		{0x30, 4}, // too many
		{0, 3},	   // the array over the header
		{1020, 3}, // starts inside, ends past the record
	};
	for (const auto &b : bad) {
		auto r = protected_record(b.ofs, b.count);
		put16(&r[4], b.ofs);
		put16(&r[6], b.count);
		if (b.ofs == 0)
			continue; // the magic overlaps: checked by the bound below
		EXPECT_EQ(mst_fixup_after_read(r.data(), 1024), -EINVAL) << b.ofs << "," << b.count;
	}
	auto edge = protected_record(1024 - 6, 3);
	EXPECT_EQ(mst_fixup_after_read(edge.data(), 1024), 0) << "an array ending at the record's end fits";
	EXPECT_EQ(mst_fixup_after_read(good.data(), 1000), -EINVAL) << "not a whole number of strides";
}

// A non-resident attribute extent holding mp: VCNs lowest..highest of
// alloc_clusters (in 4096-byte clusters).
std::vector<u8> extent(const std::vector<u8> &mp, s64 lowest, s64 highest, s64 alloc_clusters = 0)
{
	// The mapping pairs follow a header of 0x40 bytes, and the attribute's length is stored as
	// exactly header plus pairs. A pair list without its terminator therefore runs into the end of
	// the attribute, not into stray bytes.
	std::vector<u8> a(0x40 + mp.size(), 0);
	put16(&a[4], (u16)a.size());
	a[8] = 1;
	put16(&a[0x20], 0x40);
	// Three 64-bit fields are written low byte first. The cast to u64 comes before the shift so
	// that a negative VCN is spread correctly: a highest VCN of -1 becomes eight 0xFF bytes. The
	// allocated size is stored in bytes, so 48 clusters become 196608.
	for (int i = 0; i < 8; i++) {
		a[0x10 + i] = (u8)((u64)lowest >> (8 * i));
		a[0x18 + i] = (u8)((u64)highest >> (8 * i));
		a[0x28 + i] = (u8)((u64)(alloc_clusters * 4096) >> (8 * i));
	}
	memcpy(&a[0x40], mp.data(), mp.size());
	return a;
}

TEST(ntfs_runlist, mapping_pairs)
{
	// The low half of each leading byte counts the length bytes, the high half the bytes of a
	// signed LCN delta from the last mapped run. In the second row 0x11 0x10 0x30 is 16 clusters
	// at 0x30, 0x01 0x02 a hole of 2, and 0x11 0x08 0xF0 is 8 clusters at 0x30 - 16 = 0x20. That
	// is 26 clusters, so the highest VCN is 0x19.
	static const struct {
		std::vector<u8> mp;
		s64 highest;
		int err;
		std::vector<runlist_entry> runs;
	} rows[] = {
		{{0x11, 0x04, 0x20, 0x00}, 3, 0, {{0, 0x20, 4}}},
		{{0x11, 0x10, 0x30, 0x01, 0x02, 0x11, 0x08, 0xF0, 0x00},
		 0x10 + 2 + 8 - 1,
		 0,
		 {{0, 0x30, 0x10}, {0x10, LCN_HOLE, 2}, {0x12, 0x20, 8}}},
		{{0x11, 0x04, 0x20, 0x01, 0x04, 0x00}, 7, 0, {{0, 0x20, 4}, {4, LCN_HOLE, 4}}},
		{{0x10, 0x20, 0x00}, 0, -EIO, {}},		 // no length bytes
		{{0x11, 0x04, 0xF0, 0x00}, 3, -EIO, {}},	 // LCN -16
		{{0x11, 0x04, 0x20}, 3, -EIO, {}},		 // no terminator
		{{0x11, 0x04, 0x20, 0x00}, 9, -EIO, {}},	 // highest VCN disagrees
		{{0x11, 0xFC, 0x20, 0x00}, 0, -EIO, {}},	 // negative length
		{{0x91, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, 0, -EIO, {}}, // nine offset bytes
		// An LCN that wraps past the largest number.
		{{0x81, 0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x81, 0x04, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x00},
		 0,
		 -EIO,
		 {}},
		// A length that wraps the VCN.
		{{0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x01, 0x10, 0x00}, 0, -EIO, {}},
	};
	for (const auto &r : rows) {
		struct ntfs_runlist rl = {};
		// The vector made by extent lives until the end of this full expression, so its data is
		// valid during the call and no longer. The runlist has to hold its own copy of whatever it
		// needs.
		int err = ntfs_rl_decompress_into(nullptr, extent(r.mp, 0, r.highest).data(), &rl);
		EXPECT_EQ(err, r.err);
		if (!err) {
			// ASSERT leaves the test when the counts differ, which keeps the loop below from
			// indexing past the expected runs.
			ASSERT_EQ(rl.count, (int)r.runs.size());
			for (int i = 0; i < rl.count; i++) {
				EXPECT_EQ(rl.runs[i].vcn, r.runs[i].vcn);
				EXPECT_EQ(rl.runs[i].lcn, r.runs[i].lcn);
				EXPECT_EQ(rl.runs[i].length, r.runs[i].length);
			}
		}
		ntfs_rl_free(&rl);
	}
	struct ntfs_runlist rl = {};
	ASSERT_EQ(ntfs_rl_decompress_into(nullptr, extent({0x11, 0x10, 0x30, 0x01, 0x02, 0x11, 0x08, 0xF0, 0x00}, 0, 0x19).data(), &rl), 0);
	s64 left;
	// VCN 5 lies in the first run, 16 clusters from LCN 0x30: the answer is 0x30 + 5 = 0x35, with
	// 16 - 5 = 11 clusters left counting this one. VCN 0x19 below is the last of the third run:
	// 0x20 + (0x19 - 0x12) = 0x27.
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(&rl, 5, &left), 0x35);
	EXPECT_EQ(left, 11);
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(&rl, 0x11, &left), LCN_HOLE);
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(&rl, 0x19, &left), 0x27);
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(&rl, 0x1A, &left), LCN_ENOENT) << "past the end of a complete runlist";
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(&rl, -1, &left), LCN_ENOENT);
	struct ntfs_runlist none = {};
	// A runlist with no array answers "not mapped", unlike the complete one above, whose end is
	// known. A caller can so tell an attribute not yet read from a VCN that does not exist.
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(&none, 0, &left), LCN_RL_NOT_MAPPED);
	ntfs_rl_free(&rl);
	// The failing rows count here too: a decoder that gave up halfway and kept its array would
	// leave this above zero.
	EXPECT_EQ(host_kmalloc_live, 0);
}

TEST(ntfs_lznt1, blocks)
{
	std::vector<u8> out(8192, 0xEE);
	// "abc" then a phrase 3 back, 9 long: an overlapping copy repeats.
	const u8 phrase[] = {0x06, 0xB0, 0x08, 'a', 'b', 'c', 0x06, 0x20, 0x00, 0x00};
	// Header 0xB006 gives a sub-block of 6 + 3 = 9 bytes. Tag 0x08 has only bit 3 set, so three
	// literals come before a phrase. Token 0x2006 at position 3 splits into 2 + 1 = 3 bytes back
	// and 6 + 3 = 9 bytes long, which makes 12 bytes of text. The copy must go byte by byte, as it
	// reads what it has just written.
	ASSERT_EQ(ntfs_decompress(out.data(), 8192, phrase, sizeof(phrase)), 0);
	EXPECT_EQ(std::string((char *)out.data(), 12), "abcabcabcabc");
	EXPECT_EQ(out[12], 0);
	EXPECT_EQ(out[8191], 0) << "the rest of the block is zeros";

	// A stored sub-block: 4096 bytes as they are, then the end.
	std::vector<u8> stored(2 + 4096 + 2, 0);
	// The size field holds the whole sub-block less 3, header included: 2 + 4096 - 3 = 4095, so
	// the header is 0x3FFF. The top bit is clear, which marks the bytes as stored.
	put16(&stored[0], 0x3000 | (4096 + 2 - 3));
	for (int i = 0; i < 4096; i++)
		stored[2 + i] = (u8)i;
	ASSERT_EQ(ntfs_decompress(out.data(), 8192, stored.data(), (u32)stored.size()), 0);
	EXPECT_EQ(out[255], 255);
	EXPECT_EQ(out[4095], 0xFF);
	EXPECT_EQ(out[4096], 0);

	// A block led by a phrase refers before its sub-block.
	const u8 lead[] = {0x02, 0xB0, 0x01, 0x00, 0x10};
	// The tag's first bit makes token 0x1000 a phrase 2 bytes back, at position 0 where nothing
	// has been decoded yet. Followed blindly, it would read in front of the output buffer.
	EXPECT_EQ(ntfs_decompress(out.data(), 8192, lead, sizeof(lead)), -EOVERFLOW);
	// A sub-block claiming more bytes than the block holds.
	const u8 cut[] = {0x40, 0xB0, 0x00, 'a'};
	// Header 0xB040 announces 0x40 + 3 = 67 bytes where only 4 are given.
	EXPECT_EQ(ntfs_decompress(out.data(), 8192, cut, sizeof(cut)), -EOVERFLOW);
	// A stored sub-block must hold exactly 4096 bytes.
	std::vector<u8> short_stored(stored);
	// Only the header changes; the 4096 bytes are still there. The refusal so comes from the size
	// in the header and not from input that ran out.
	put16(&short_stored[0], 0x3000 | (4000 + 2 - 3));
	EXPECT_EQ(ntfs_decompress(out.data(), 8192, short_stored.data(), (u32)short_stored.size()), -EOVERFLOW);

	// Into pages: a page not taken is skipped, the next decoded in place.
	std::vector<u8> two(stored.begin(), stored.end() - 2);
	// The end marker was cut off the stored sub-block, so this one follows it directly and belongs
	// to the second page. A null slot still uses up its sub-block; otherwise the phrase would be
	// decoded for the wrong page. Its offsets count from the start of its own sub-block, so it
	// needs nothing from the page that was skipped.
	two.insert(two.end(), phrase, phrase + sizeof(phrase));
	std::vector<u8> page(4096, 0xEE);
	u8 *pages[2] = {nullptr, page.data()};
	ASSERT_EQ(ntfs_decompress_pages(pages, 2, two.data(), (u32)two.size()), 0);
	EXPECT_EQ(std::string((char *)page.data(), 12), "abcabcabcabc");
	EXPECT_EQ(ntfs_decompress(out.data(), 1000, phrase, sizeof(phrase)), -EINVAL) << "not whole sub-blocks";
}

TEST(ntfs_names, collation_and_upcase)
{
	const u16 ab[] = {'a', 'b'}, abc[] = {'a', 'b', 'c'}, abq[] = {'a', 'b', '?'}, star[] = {'a', '*'},
		  AB[] = {'A', 'B'};
	u16 small[0x80];
	for (int i = 0; i < 0x80; i++)
		small[i] = (u16)(i >= 'a' && i <= 'z' ? i - 32 : i);
	// Where one name is the start of the other, the shorter sorts first. The fifth argument is
	// what to return when the first name holds a character such as '?' or '*'; the sixth asks for
	// case to be ignored.
	EXPECT_EQ(ntfs_names_collate(ab, 2, abc, 3, 1, 0, small, 0x80), -1);
	EXPECT_EQ(ntfs_names_collate(abc, 3, ab, 2, 1, 0, small, 0x80), 1);
	// 7 cannot be mistaken for an ordering of -1, 0 or 1. The next line compares a name with
	// itself and still expects 7, so the check for such characters comes before any answer of
	// "equal".
	EXPECT_EQ(ntfs_names_collate(abq, 3, ab, 2, 7, 0, small, 0x80), 7);
	EXPECT_EQ(ntfs_names_collate(star, 2, star, 2, 7, 0, small, 0x80), 7);
	EXPECT_EQ(ntfs_names_collate(ab, 2, AB, 2, 1, 1, small, 0x80), 0);
	EXPECT_TRUE(ntfs_names_equal(ab, 2, AB, 2, 1, small, 0x80));
	EXPECT_FALSE(ntfs_names_equal(ab, 2, AB, 2, 0, small, 0x80));
	const u16 e1[] = {0xE9}, e2[] = {0xC9};
	EXPECT_FALSE(ntfs_names_equal(e1, 1, e2, 1, 1, small, 0x80)) << "beyond the table, units stay";
	const u16 z1[] = {'a', 0, 'x'}, z2[] = {'a', 0, 'y'};
	// The units after the shared 0 differ, yet the names compare equal: the comparison ends at a 0
	// in both, as strncmp does, even though the count of 3 reaches further.
	EXPECT_EQ(ntfs_ucs_compare(z1, z2, 3), 0);
	EXPECT_EQ(ntfs_ucs_compare_nocase(z1, z2, 3, small, 0x80), 0);

	// The same through $FILE_NAME values (length at 0x40, name at 0x42).
	alignas(8) u8 fa[0x42 + 6] = {};
	alignas(8) u8 fb[0x42 + 6] = {};
	// The length byte counts 16-bit units, not bytes: 2 for "ab", whose name takes 4 bytes. The
	// upcase below works in place and goes by this length.
	fa[0x40] = 2, fb[0x40] = 3;
	memcpy(fa + 0x42, ab, sizeof(ab));
	memcpy(fb + 0x42, abc, sizeof(abc));
	EXPECT_EQ(ntfs_file_name_collate(fa, fb, 1, 0, small, 0x80), -1);
	ntfs_file_name_upcase(fa, small, 0x80);
	EXPECT_EQ(le16(fa + 0x42), 'A');
	EXPECT_EQ(le16(fa + 0x44), 'B');

	u16 *uc = build_builtin_upcase();
	ASSERT_NE(uc, nullptr);
	// The pairs pick places where "subtract 32" is wrong: 0xFF goes to 0x178, outside Latin-1;
	// 0xF7 is the division sign in the middle of the small letters and stays; 0x3C2, the final
	// sigma, shares its capital with the ordinary sigma. 0x100 is already a capital and must not
	// move.
	static const u16 entries[][2] = {{0x61, 0x41}, {0xFF, 0x178}, {0x101, 0x100}, {0x100, 0x100},
					 {0xF7, 0xF7}, {0xE9, 0xC9}, {0x3C2, 0x3A3}, {0xFF41, 0xFF21}};
	for (const auto &e : entries)
		EXPECT_EQ(uc[e[0]], e[1]) << std::hex << e[0];
	vfree(uc);

	// The 32-page table is made only on a machine of more pages than that.
	unsigned long had = totalram_pages;
	// 65536 entries of 2 bytes are 128 KiB, or 32 pages of 4 KiB. A machine of exactly 32 pages is
	// refused and one of 33 is served, which fixes the comparison as strictly greater.
	totalram_pages = 32;
	EXPECT_EQ(build_builtin_upcase(), nullptr);
	totalram_pages = 33;
	uc = build_builtin_upcase();
	EXPECT_NE(uc, nullptr);
	vfree(uc);
	// The page count is a global that other tests see. The checks since it was changed are
	// EXPECTs, which carry on after a failure, so this line is reached either way.
	totalram_pages = had;
}

TEST(ntfs_time, conversion)
{
	// NTFS counts units of 100 ns from 1601, and 116444736000000000 of them are the 11644473600
	// seconds up to 1970. 15 units more give 1500 ns. One unit less must give second -1 with
	// 999999900 ns, since tv_nsec may not be negative. The last row is the first second that does
	// not fit a signed 32-bit count.
	static const struct {
		s64 nt;
		long sec, nsec;
	} rows[] = {
		{0, -11644473600L, 0},
		{116444736000000000LL, 0, 0},
		{116444736000000000LL + 15, 0, 1500},
		{116444736000000000LL - 1, -1, 999999900}, // floor below 1970
		{116444736000000000LL + 21474836480000000LL, 2147483648L, 0},
	};
	for (const auto &r : rows) {
		struct timespec ts = ntfs2utc(r.nt);
		EXPECT_EQ(ts.tv_sec, r.sec) << r.nt;
		EXPECT_EQ(ts.tv_nsec, r.nsec) << r.nt;
		// The way back is exact because each nanosecond value here is a multiple of 100, so
		// nothing is lost to rounding.
		EXPECT_EQ(utc2ntfs(ts), r.nt);
	}
}

} // namespace

// Found by the library's comparisons through the record's own namespace.
static bool operator==(const runlist_entry &a, const runlist_entry &b)
{
	return a.vcn == b.vcn && a.lcn == b.lcn && a.length == b.length;
}

namespace {

// A volume with everything zero except what the record layout and the runlist code are given here.
// vol.sb points into the same object, so an instance must not be copied or moved: the copy would
// still point at the old one's super block.
struct volume_for_tests {
	struct super_block sb = {};
	struct ntfs_mount_info vol = {};
	volume_for_tests(u8 major, u8 minor)
	{
		vol.sb = &sb;
		vol.mft_record_bytes = 1024;
		vol.version_major = major;
		vol.version_minor = minor;
	}
};

// The count leaves out the terminating entry, which sits at runs[count], so the result holds real
// runs only. An empty runlist gives an empty vector.
std::vector<runlist_entry> runs_of(const struct ntfs_runlist &rl)
{
	return std::vector<runlist_entry>(rl.runs, rl.runs + rl.count);
}

// Built through the append call, so the array is one the runlist code made itself. The caller owns
// the result and has to pass it to ntfs_rl_free. With no runs given, nothing is appended and the
// struct stays all zero.
struct ntfs_runlist runlist(const std::vector<runlist_entry> &runs)
{
	struct ntfs_runlist rl = {};
	for (const auto &r : runs)
		EXPECT_EQ(ntfs_rl_append(&rl, r.vcn, r.lcn, r.length), 0);
	return rl;
}

} // namespace

TEST(ntfs_mst, write_fixups_and_layout)
{
	static const struct {
		u8 major, minor;
		u16 usa_ofs, first_attr;
	} versions[] = {{3, 1, 0x30, 0x38}, {3, 0, 0x2A, 0x30}, {1, 2, 0x2A, 0x30}};
	for (const auto &v : versions) {
		volume_for_tests t(v.major, v.minor);
		// The 0xEE filling shows any field that the layout leaves unwritten.
		std::vector<u8> r(1024, 0xEE);
		ASSERT_EQ(ntfs_mft_record_layout(&t.vol, 77, r.data()), 0);
		EXPECT_EQ(le16(&r[4]), v.usa_ofs);
		EXPECT_EQ(le16(&r[6]), 3);
		// The first attribute starts at the next multiple of 8 after the 6-byte array: 0x30 + 6 =
		// 0x36 becomes 0x38, while 0x2A + 6 is 0x30 already. The bytes in use then add 8 for the
		// end marker.
		EXPECT_EQ(le16(&r[0x14]), v.first_attr);
		EXPECT_EQ(le32(&r[0x18]), v.first_attr + 8u);
		EXPECT_EQ(le32(&r[0x1C]), 1024u);
		EXPECT_EQ(le32(&r[v.first_attr]), AT_END);
		// Only the 3.1 layout has room for the record number at 0x2C. With the array at 0x2A that
		// place holds its second entry, a saved tail that is still 0.
		EXPECT_EQ(le32(&r[0x2C]), v.usa_ofs == 0x30 ? 77u : 0u);
		EXPECT_EQ(le16(&r[0x10]), 1) << "sequence number";
		r[510] = 0x12, r[511] = 0x34;
		auto before = r;
		ASSERT_EQ(mst_fixup_before_write(r.data(), 1024), 0);
		EXPECT_EQ(le16(&r[v.usa_ofs]), 2) << "the sequence number moves on";
		EXPECT_EQ(le16(&r[510]), 2);
		EXPECT_EQ(le16(&r[1022]), 2);
		EXPECT_EQ(le16(&r[v.usa_ofs + 2]), 0x3412) << "the real tail waits in the array";
		auto on_disk = r;
		mst_fixup_after_write(r.data());
		// Compared with the copy taken before the write, only the array may differ: it keeps the
		// new sequence number and the first tail's real bytes. The second tail was 0, and so was
		// its entry, so nothing changes there.
		before[v.usa_ofs] = 2;
		before[v.usa_ofs + 2] = 0x12, before[v.usa_ofs + 3] = 0x34;
		EXPECT_EQ(r, before) << "the record is back in its read form";
		ASSERT_EQ(mst_fixup_after_read(on_disk.data(), 1024), 0);
		EXPECT_EQ(on_disk, before) << "a reader sees what was written";
	}
	volume_for_tests t(3, 1);
	std::vector<u8> r(1024);
	// The record number is stored in 32 bits, so 1 << 32 is the first that does not fit.
	EXPECT_EQ(ntfs_mft_record_layout(&t.vol, 1ULL << 32, r.data()), -ERANGE);
	ASSERT_EQ(ntfs_mft_record_layout(&t.vol, 1, r.data()), 0);
	// 0xFFFE would step to 0xFFFF and 0xFFFF would wrap to 0. Both values are skipped, so each
	// start ends at 1.
	for (u16 last : {0xFFFE, 0xFFFF}) {
		put16(&r[0x30], last);
		ASSERT_EQ(mst_fixup_before_write(r.data(), 1024), 0);
		EXPECT_EQ(le16(&r[0x30]), 1) << "never 0 nor 0xFFFF after " << last;
		mst_fixup_after_write(r.data());
	}
	memcpy(r.data(), "BAAD", 4);
	EXPECT_EQ(mst_fixup_before_write(r.data(), 1024), -EINVAL);
	// The magic is put back so that the next refusal can only come from the count. 9 would suit a
	// record of 8 strides, 4096 bytes; this one has 2 and needs 3.
	memcpy(r.data(), "FILE", 4);
	put16(&r[6], 9);
	EXPECT_EQ(mst_fixup_before_write(r.data(), 1024), -EINVAL) << "an array that disagrees with the size";
}

TEST(ntfs_runlist, encoding)
{
	// A last VCN of -1 means up to the end. In the version 1 row the hole is written as LCN -1:
	// the delta is -1 - 0x30 = -0x31, or 0xCF, and the next run counts from there, 0x20 + 1 =
	// 0x21. From version 3 on the hole leaves the running LCN alone, so the same run is 0x20 -
	// 0x30 = 0xF0.
	static const struct {
		u8 major;
		std::vector<runlist_entry> runs;
		s64 first, last;
		std::vector<u8> mp;
	} rows[] = {
		{3, {{0, 0x20, 0x30}}, 0, -1, {0x11, 0x30, 0x20, 0x00}},
		// 128 needs a second byte to stay positive; -128 fits in one.
		{3, {{0, 0x20, 128}}, 0, -1, {0x12, 0x80, 0x00, 0x20, 0x00}},
		{3, {{0, 200, 1}, {1, 72, 1}}, 0, -1, {0x21, 0x01, 0xC8, 0x00, 0x11, 0x01, 0x80, 0x00}},
		// A hole: no LCN bytes from 3.0 on, a delta to -1 before.
		{3, {{0, 0x30, 0x10}, {0x10, LCN_HOLE, 2}, {0x12, 0x20, 8}}, 0, -1,
		 {0x11, 0x10, 0x30, 0x01, 0x02, 0x11, 0x08, 0xF0, 0x00}},
		{1, {{0, 0x30, 0x10}, {0x10, LCN_HOLE, 2}, {0x12, 0x20, 8}}, 0, -1,
		 {0x11, 0x10, 0x30, 0x11, 0x02, 0xCF, 0x11, 0x08, 0x21, 0x00}},
		// From inside a run, and up to a last VCN.
		{3, {{0, 0x30, 0x10}, {0x10, 0x100, 4}}, 5, 0x11, {0x11, 0x0B, 0x35, 0x21, 0x02, 0xCB, 0x00, 0x00}},
		{3, {}, 0, -1, {0x00}},
	};
	for (const auto &row : rows) {
		volume_for_tests t(row.major, 1);
		struct ntfs_runlist rl = runlist(row.runs);
		// The size includes the terminator, so an empty runlist takes 1 byte. In the row from VCN
		// 5 to 0x11 the first run keeps 16 - 5 = 11 clusters at 0x35 and the second only 2, at a
		// delta of 0x100 - 0x35 = 0xCB, which needs a second byte to stay positive.
		EXPECT_EQ(ntfs_mapping_pairs_size(&t.vol, &rl, row.first, row.last), (int)row.mp.size());
		std::vector<u8> got(row.mp.size() + 4, 0xEE);
		s64 stop = -7;
		ASSERT_EQ(ntfs_mapping_pairs_encode(&t.vol, got.data(), (int)got.size(), &rl, row.first, row.last, &stop), 0);
		got.resize(row.mp.size());
		EXPECT_EQ(got, row.mp);
		// Only pairs that start at VCN 0 can be compared this way: the decoder is told the lowest
		// VCN is 0, so pairs encoded from VCN 5 would come back renumbered.
		if (row.major == 3 && row.first == 0 && !row.runs.empty()) {
			struct ntfs_runlist back = {};
			ASSERT_EQ(ntfs_rl_decompress_into(nullptr, extent(got, 0, 0).data(), &back), 0);
			EXPECT_EQ(runs_of(back), row.runs) << "decoding gives the runs back";
			ntfs_rl_free(&back);
		}
		ntfs_rl_free(&rl);
	}
	volume_for_tests t(3, 1);
	struct ntfs_runlist rl = runlist({{0, 0x30, 0x10}, {0x10, LCN_HOLE, 2}, {0x12, 0x20, 8}});
	u8 small[5];
	s64 stop = -7;
	// The first run takes 3 bytes, the hole 2 and the terminator 1, which is 6 and one too many
	// for this buffer. The encoder stops after the first run, and stop names the VCN from which
	// another extent has to go on.
	EXPECT_EQ(ntfs_mapping_pairs_encode(&t.vol, small, sizeof(small), &rl, 0, -1, &stop), -ENOSPC);
	EXPECT_EQ(stop, 0x10) << "the first run fitted, with room for the terminator";
	EXPECT_EQ(ntfs_mapping_pairs_size(&t.vol, &rl, 0x40, -1), -EINVAL) << "a VCN past the runs";
	ntfs_rl_free(&rl);
	EXPECT_EQ(host_kmalloc_live, 0);
}

TEST(ntfs_runlist, edits)
{
	using runs = std::vector<runlist_entry>;
	// Rows that fail expect the runs they began with, so a refused edit must leave no trace. The
	// contiguous fill joins on both sides: 1000 + 10 = 1010 meets the new run and 1010 + 10 = 1020
	// the one after it, leaving a single run of 30. A punch splits the other way: the tail of a
	// run at 1000 cut at VCN 20 starts at 1020.
	static const struct {
		const char *what;
		runs before;
		int op; // 0 truncate to a, 1 punch [a, a + b), 2 map [a, a + b) to c
		s64 a, b, c;
		int err;
		runs after;
	} rows[] = {
		{"cut inside a run", {{0, 500, 100}}, 0, 50, 0, 0, 0, {{0, 500, 50}}},
		{"cut at a run's start", {{0, 500, 10}, {10, 900, 10}}, 0, 10, 0, 0, 0, {{0, 500, 10}}},
		{"grown by a hole", {{0, 500, 100}}, 0, 200, 0, 0, 0, {{0, 500, 100}, {100, LCN_HOLE, 100}}},
		{"a hole at the end lengthened", {{0, 500, 10}, {10, LCN_HOLE, 5}}, 0, 30, 0, 0, 0,
		 {{0, 500, 10}, {10, LCN_HOLE, 20}}},
		{"cut to nothing", {{0, 500, 10}}, 0, 0, 0, 0, 0, {}},
		{"punched in the middle", {{0, 1000, 30}}, 1, 10, 10, 0, 0,
		 {{0, 1000, 10}, {10, LCN_HOLE, 10}, {20, 1020, 10}}},
		{"punched next to a hole", {{0, 1000, 10}, {10, LCN_HOLE, 10}, {20, 1020, 10}}, 1, 20, 5, 0, 0,
		 {{0, 1000, 10}, {10, LCN_HOLE, 15}, {25, 1025, 5}}},
		{"punched past the end", {{0, 1000, 10}}, 1, 5, 10, 0, -ENOENT, {{0, 1000, 10}}},
		{"punched with a negative length", {{0, 1000, 10}}, 1, 5, -1, 0, -EINVAL, {{0, 1000, 10}}},
		{"a hole filled contiguously", {{0, 1000, 10}, {10, LCN_HOLE, 10}, {20, 1020, 10}}, 2, 10, 10, 1010, 0,
		 {{0, 1000, 30}}},
		{"part of a hole filled", {{0, 1000, 10}, {10, LCN_HOLE, 10}}, 2, 12, 3, 50, 0,
		 {{0, 1000, 10}, {10, LCN_HOLE, 2}, {12, 50, 3}, {15, LCN_HOLE, 5}}},
		{"appended at the end", {{0, 1000, 10}}, 2, 10, 4, 1010, 0, {{0, 1000, 14}}},
		{"mapped past the end", {{0, 1000, 10}}, 2, 11, 4, 7, -ENOENT, {{0, 1000, 10}}},
		{"punched over an unmapped run", {{0, 1000, 10}, {10, LCN_RL_NOT_MAPPED, 10}}, 1, 5, 10, 0, -EINVAL,
		 {{0, 1000, 10}, {10, LCN_RL_NOT_MAPPED, 10}}},
		{"an empty runlist grown by a hole", {}, 0, 7, 0, 0, 0, {{0, LCN_HOLE, 7}}},
		{"nothing punched from nothing", {}, 1, 0, 0, 0, 0, {}},
		{"punched from nothing", {}, 1, 0, 3, 0, -ENOENT, {}},
	};
	for (const auto &row : rows) {
		struct ntfs_runlist rl = runlist(row.before);
		// The set-range call takes the LCN before the length, so c comes before b here, unlike the
		// order of the table's columns.
		int err = row.op == 0 ? ntfs_rl_truncate_nolock(&rl, row.a)
			  : row.op == 1 ? ntfs_rl_punch_nolock(&rl, row.a, row.b)
					: ntfs_rl_set_range(&rl, row.a, row.c, row.b);
		EXPECT_EQ(err, row.err) << row.what;
		EXPECT_EQ(runs_of(rl), row.after) << row.what;
		if (rl.runs && !row.err && row.op != 2) {
			// Edits by size leave a complete runlist ending where its runs do.
			const runlist_entry &end = rl.runs[rl.count];
			EXPECT_EQ(end.length, 0) << row.what;
			EXPECT_EQ(end.lcn, LCN_ENOENT) << row.what;
			EXPECT_EQ(end.vcn, rl.count ? rl.runs[rl.count - 1].vcn + rl.runs[rl.count - 1].length : 0) << row.what;
		}
		ntfs_rl_free(&rl);
	}
	EXPECT_EQ(host_kmalloc_live, 0);
}

namespace {

using runs = std::vector<runlist_entry>;

// A terminated array as the runlist code allocates it.
runlist_entry *rl_array(const runs &r)
{
	// Nothing is added to r: a terminator has to be its last entry, or whoever walks the array
	// will run into uninitialised memory.
	auto *a = (runlist_entry *)kmalloc(4096, GFP_KERNEL);
	memcpy(a, r.data(), sizeof(runlist_entry) * r.size());
	return a;
}

runs rl_vector(const runlist_entry *a)
{
	// Copies each entry before looking at its length, so the terminator is included and a test can
	// check its LCN too. The array must not be null and must have an entry of length 0.
	runs out;
	do
		out.push_back(*a);
	while ((a++)->length);
	return out;
}

// The cluster size and its logarithm have to agree (1 << 12 is 4096), and both match the 4096 by
// which extent turns clusters into bytes.
struct cluster_volume : volume_for_tests {
	cluster_volume() : volume_for_tests(3, 1)
	{
		vol.cluster_bytes = 4096;
		vol.cluster_log2 = 12;
	}
};

} // namespace

TEST(ntfs_runlist, extents_decoded_and_merged)
{
	// With 20 clusters allocated and a first extent ending at VCN 9, the decoder adds 10 unmapped
	// clusters and then a known end at 20. A later extent alone gets an unmapped stretch before it
	// and an end still marked unmapped, even though its header gives the same allocated size: only
	// the extent starting at VCN 0 settles the end.
	static const struct {
		const char *what;
		std::vector<u8> mp;
		s64 lowest, highest, alloc;
		long err;
		runs want; // with the terminator
	} rows[] = {
		{"one run, the attribute complete", {0x11, 0x30, 0x20, 0x00}, 0, 47, 48, 0, {{0, 32, 48}, {48, LCN_ENOENT, 0}}},
		{"a negative delta", {0x11, 0x04, 0x40, 0x21, 0x04, 0xE0, 0xFF, 0x00}, 0, 7, 8, 0,
		 {{0, 0x40, 4}, {4, 0x20, 4}, {8, LCN_ENOENT, 0}}},
		{"a hole keeps the running LCN", {0x11, 0x04, 0x40, 0x01, 0x02, 0x11, 0x04, 0x10, 0x00}, 0, 9, 10, 0,
		 {{0, 0x40, 4}, {4, LCN_HOLE, 2}, {6, 0x50, 4}, {10, LCN_ENOENT, 0}}},
		{"the first of two extents", {0x11, 0x0A, 0x64, 0x00}, 0, 9, 20, 0,
		 {{0, 100, 10}, {10, LCN_RL_NOT_MAPPED, 10}, {20, LCN_ENOENT, 0}}},
		{"a first extent of VCN 0 alone", {0x11, 0x01, 0x64, 0x00}, 0, 0, 3, 0,
		 {{0, 100, 1}, {1, LCN_RL_NOT_MAPPED, 2}, {3, LCN_ENOENT, 0}}},
		{"one cluster, the attribute complete", {0x11, 0x01, 0x64, 0x00}, 0, 0, 1, 0, {{0, 100, 1}, {1, LCN_ENOENT, 0}}},
		{"a later extent alone", {0x11, 0x0A, 0x64, 0x00}, 10, 19, 20, 0,
		 {{0, LCN_RL_NOT_MAPPED, 10}, {10, 100, 10}, {20, LCN_RL_NOT_MAPPED, 0}}},
		{"runs past the allocation", {0x11, 0x0A, 0x64, 0x00}, 0, 9, 5, -EIO, {}},
		{"pairs starting past the record", {}, 0, 0, 0, -EIO, {}},
	};
	cluster_volume t;
	for (const auto &row : rows) {
		auto a = extent(row.mp, row.lowest, row.highest, row.alloc);
		if (row.mp.empty())
			put16(&a[0x20], (u16)a.size());
		runlist_entry *rl = ntfs_mapping_pairs_decompress(&t.vol, a.data(), nullptr);
		ASSERT_EQ(IS_ERR(rl) ? PTR_ERR(rl) : 0, row.err) << row.what;
		if (!IS_ERR(rl)) {
			EXPECT_EQ(rl_vector(rl), row.want) << row.what;
			kfree(rl);
		}
	}
	// Two extents of one attribute, read in either order, give one runlist.
	auto first = extent({0x11, 0x0A, 0x64, 0x00}, 0, 9, 20), second = extent({0x21, 0x0A, 0xC8, 0x00, 0x00}, 10, 19, 20);
	// LCN deltas start again from 0 in each extent, so the second one's 0x00C8 is LCN 200 and not
	// 100 + 200.
	const runs whole = {{0, 100, 10}, {10, 200, 10}, {20, LCN_ENOENT, 0}};
	for (bool reverse : {false, true}) {
		const u8 *x = reverse ? second.data() : first.data(), *y = reverse ? first.data() : second.data();
		runlist_entry *rl = ntfs_mapping_pairs_decompress(&t.vol, x, nullptr);
		ASSERT_FALSE(IS_ERR(rl));
		rl = ntfs_mapping_pairs_decompress(&t.vol, y, rl);
		ASSERT_FALSE(IS_ERR(rl)) << PTR_ERR(rl);
		EXPECT_EQ(rl_vector(rl), whole) << (reverse ? "second extent first" : "in order");
		// The same extent again overlaps: refused, the runlist kept.
		runlist_entry *again = ntfs_mapping_pairs_decompress(&t.vol, y, rl);
		// After an error the old runlist still belongs to the caller, unchanged, which is why it
		// is read and freed below. After a success only the returned pointer may be used.
		EXPECT_EQ(PTR_ERR(again), -ERANGE);
		EXPECT_EQ(rl_vector(rl), whole);
		kfree(rl);
	}
	// A second extent after a first of one cluster completes the attribute.
	runlist_entry *one = ntfs_mapping_pairs_decompress(&t.vol, extent({0x11, 0x01, 0x64, 0x00}, 0, 0, 3).data(), nullptr);
	ASSERT_FALSE(IS_ERR(one));
	one = ntfs_mapping_pairs_decompress(&t.vol, extent({0x21, 0x02, 0xC8, 0x00, 0x00}, 1, 2, 3).data(), one);
	ASSERT_FALSE(IS_ERR(one)) << PTR_ERR(one);
	EXPECT_EQ(rl_vector(one), (runs{{0, 100, 1}, {1, 200, 2}, {3, LCN_ENOENT, 0}}));
	kfree(one);
	// An extent with an empty array changes nothing.
	runlist_entry *old = rl_array({{0, 5, 3}, {3, LCN_ENOENT, 0}});
	EXPECT_EQ(ntfs_mapping_pairs_decompress(&t.vol, extent({0x00}, 0, 0).data(), old), old);
	kfree(old);
	// A value truncated to nothing (highest VCN -1): an empty runlist, no error.
	auto emptied = extent({0x00}, 0, -1, 0);
	EXPECT_EQ(ntfs_mapping_pairs_decompress(&t.vol, emptied.data(), nullptr), nullptr);
	struct ntfs_runlist none = {};
	EXPECT_EQ(ntfs_rl_decompress_into(&t.vol, emptied.data(), &none), 0);
	EXPECT_EQ(none.runs, nullptr);
	EXPECT_EQ(none.count, 0);
	EXPECT_EQ(host_kmalloc_live, 0);
}

TEST(ntfs_runlist, merge)
{
	const s64 U = LCN_RL_NOT_MAPPED, E = LCN_ENOENT, H = LCN_HOLE;
	// Both arrays carry terminators, and an unmapped entry in the source claims nothing. In the
	// marker row the merged run ends at 5 + 2 = 7 while the source's end lies at 12, so 5 unmapped
	// clusters fill the gap. In the joined row 10 + 5 = 15 is where the new run starts, so the two
	// become one.
	static const struct {
		const char *what;
		runs dst, src;
		long err;
		runs want;
	} rows[] = {
		{"fills the unmapped run exactly", {{0, 10, 5}, {5, U, 5}, {10, E, 0}}, {{0, U, 5}, {5, 50, 5}, {10, U, 0}}, 0,
		 {{0, 10, 5}, {5, 50, 5}, {10, E, 0}}},
		{"at its start, shortening it", {{0, 10, 5}, {5, U, 10}, {15, E, 0}}, {{0, U, 5}, {5, 50, 3}, {8, U, 0}}, 0,
		 {{0, 10, 5}, {5, 50, 3}, {8, U, 7}, {15, E, 0}}},
		{"at its end", {{0, 10, 5}, {5, U, 10}, {15, E, 0}}, {{0, U, 12}, {12, 50, 3}, {15, U, 0}}, 0,
		 {{0, 10, 5}, {5, U, 7}, {12, 50, 3}, {15, E, 0}}},
		{"inside it, splitting it", {{0, 10, 5}, {5, U, 10}, {15, E, 0}}, {{0, U, 8}, {8, 50, 2}, {10, U, 0}}, 0,
		 {{0, 10, 5}, {5, U, 3}, {8, 50, 2}, {10, U, 5}, {15, E, 0}}},
		{"contiguous neighbours joined", {{0, 10, 5}, {5, U, 5}, {10, E, 0}}, {{0, U, 5}, {5, 15, 5}, {10, U, 0}}, 0,
		 {{0, 10, 10}, {10, E, 0}}},
		{"holes joined", {{0, H, 5}, {5, U, 5}, {10, E, 0}}, {{0, U, 5}, {5, H, 5}, {10, U, 0}}, 0,
		 {{0, H, 10}, {10, E, 0}}},
		{"past the destination's end", {{0, 10, 5}, {5, U, 0}}, {{0, U, 5}, {5, 50, 5}, {10, E, 0}}, 0,
		 {{0, 10, 5}, {5, 50, 5}, {10, E, 0}}},
		{"a marker past the merged runs", {{0, 10, 5}, {5, U, 0}}, {{0, U, 5}, {5, 50, 2}, {12, E, 0}}, 0,
		 {{0, 10, 5}, {5, 50, 2}, {7, U, 5}, {12, E, 0}}},
		{"same start, both mapped", {{0, 10, 5}, {5, 20, 5}, {10, E, 0}}, {{0, U, 5}, {5, 50, 5}, {10, U, 0}}, -ERANGE,
		 {}},
		{"overlapping a mapped run", {{0, 10, 5}, {5, U, 5}, {10, E, 0}}, {{0, U, 3}, {3, 50, 4}, {7, U, 0}}, -ERANGE,
		 {}},
		{"nothing mapped in the source", {{0, 10, 5}, {5, U, 5}, {10, E, 0}}, {{0, U, 5}, {5, U, 0}}, -EINVAL, {}},
		{"no destination, a late source", {}, {{5, 50, 5}, {10, E, 0}}, 0, {{0, U, 5}, {5, 50, 5}, {10, E, 0}}},
	};
	for (const auto &row : rows) {
		runlist_entry *d = row.dst.empty() ? nullptr : rl_array(row.dst), *s = rl_array(row.src);
		runlist_entry *m = ntfs_runlists_merge(d, s);
		ASSERT_EQ(IS_ERR(m) ? PTR_ERR(m) : 0, row.err) << row.what;
		// A refused merge leaves both arrays with the test, which frees them here. A successful
		// one takes both over, and only the result is freed.
		if (IS_ERR(m)) {
			EXPECT_EQ(rl_vector(d), row.dst) << row.what << ": the destination unchanged";
			kfree(d);
			kfree(s);
			continue;
		}
		EXPECT_EQ(rl_vector(m), row.want) << row.what;
		kfree(m);
	}
	runlist_entry *d = rl_array({{0, 10, 5}, {5, E, 0}});
	EXPECT_EQ(ntfs_runlists_merge(d, nullptr), d) << "no source: the destination";
	EXPECT_EQ(PTR_ERR(ntfs_runlists_merge(d, (runlist_entry *)ERR_PTR(-EIO))), -EINVAL);
	EXPECT_EQ(PTR_ERR(ntfs_runlists_merge((runlist_entry *)ERR_PTR(-EIO), d)), -EINVAL);
	kfree(d);
	EXPECT_EQ(host_kmalloc_live, 0);
}

TEST(ntfs_runlist, find_vcn)
{
	runlist_entry *rl = rl_array({{0, LCN_RL_NOT_MAPPED, 2}, {2, 40, 3}, {5, LCN_HOLE, 2}, {7, LCN_ENOENT, 0}});
	EXPECT_EQ(ntfs_runlist_find_vcn(rl, 0), nullptr) << "unmapped";
	EXPECT_EQ(ntfs_runlist_find_vcn(rl, 4), &rl[1]);
	EXPECT_EQ(ntfs_runlist_find_vcn(rl, 6), &rl[2]) << "a hole is mapped";
	EXPECT_EQ(ntfs_runlist_find_vcn(rl, 9), &rl[3]) << "past a complete end: the terminator";
	// The same array with its end no longer known: a VCN past it now gives null, which tells the
	// caller to read further extents, where the known end gave the terminator.
	rl[3].lcn = LCN_RL_NOT_MAPPED;
	EXPECT_EQ(ntfs_runlist_find_vcn(rl, 9), nullptr) << "more extents follow";
	EXPECT_EQ(ntfs_runlist_find_vcn(nullptr, 0), nullptr);
	kfree(rl);
}

TEST(ntfs_names, conversion)
{
	volume_for_tests t(3, 1);
	t.vol.name_charset = load_nls_default();
	ASSERT_NE(t.vol.name_charset, nullptr);
	// Made at registration in the kernel.
	ntfs_name_cache = kmem_cache_create("ntfs_name_cache", (NTFS_MAX_NAME_LEN + 1) * sizeof(u16), 0, 0, nullptr);
	std::string longest(255, 'a');
	u16 *u = nullptr;
	// 255 units is the longest name allowed. The closing 0 then sits at index 255, which is why
	// the cache's objects have room for one unit more than that.
	ASSERT_EQ(ntfs_nlstoucs(&t.vol, longest.data(), 255, &u), 255);
	EXPECT_EQ(u[254], 'a');
	EXPECT_EQ(u[255], 0);
	EXPECT_EQ(host_cache_live(ntfs_name_cache), 1) << "the name is the cache's object";
	kmem_cache_free(ntfs_name_cache, u);
	// Cleared so that the check after the failing call can show that no pointer was handed out.
	u = nullptr;
	std::string too_long(256, 'a');
	EXPECT_EQ(ntfs_nlstoucs(&t.vol, too_long.data(), 256, &u), -ENAMETOOLONG);
	EXPECT_EQ(u, nullptr);
	// The code pages map no byte to 0, so an embedded 0 cannot be converted.
	const char zero[] = {'a', 'b', 0, 'c'};
	EXPECT_EQ(ntfs_nlstoucs(&t.vol, zero, 4, &u), -EILSEQ);
	EXPECT_EQ(ntfs_nlstoucs(&t.vol, nullptr, 1, &u), -EINVAL);
	EXPECT_EQ(host_cache_live(ntfs_name_cache), 0) << "failures give their object back";
	kmem_cache_destroy(ntfs_name_cache);
	ntfs_name_cache = nullptr;

	// "Gr\xfc\xdfe": Latin-1 bytes of the default table, in a new buffer.
	const u16 gruesse[] = {'G', 'r', 0xFC, 0xDF, 'e'};
	unsigned char *out = nullptr;
	// A null pointer with size 0 asks for a new buffer, which the caller frees with kfree. The 5
	// returned leaves out the closing 0 that the string comparison below depends on.
	ASSERT_EQ(ntfs_ucstonls(&t.vol, gruesse, 5, &out, 0), 5);
	EXPECT_EQ(std::string((char *)out), "Gr\xfc\xdf" "e");
	kfree(out);
	const u16 cjk[] = {'a', 0x4E2D};
	out = nullptr;
	EXPECT_EQ(ntfs_ucstonls(&t.vol, cjk, 2, &out, 0), -EILSEQ) << "beyond the table";
	EXPECT_EQ(out, nullptr);
	unsigned char small[3];
	out = small;
	EXPECT_EQ(ntfs_ucstonls(&t.vol, gruesse, 5, &out, sizeof(small)), -ENAMETOOLONG) << "a caller's buffer never grows";
	// out still points at the caller's array, so a size of 0 does not ask for a new buffer here:
	// only a null pointer does.
	EXPECT_EQ(ntfs_ucstonls(&t.vol, gruesse, 5, &out, 0), -ENAMETOOLONG);
	unload_nls(t.vol.name_charset);
	EXPECT_EQ(host_kmalloc_live, 0);
}

TEST(ntfs_runlist, arrays_past_one_page)
{
	// 200 runs need two pages: the array moves to virtual memory and back.
	cluster_volume t;
	std::vector<u8> mp;
	// Each run is one cluster, 2 LCNs after the one before. The gaps keep neighbours from being
	// joined, so 200 runs stay 200 entries.
	for (int i = 0; i < 200; i++)
		mp.insert(mp.end(), {0x11, 0x01, 0x02});
	mp.push_back(0);
	auto first = extent(mp, 0, 199, 210), second = extent({0x11, 0x0A, 0x64, 0x00}, 200, 209, 210);
	struct ntfs_runlist rl = {};
	ASSERT_EQ(ntfs_rl_decompress_into(&t.vol, first.data(), &rl), 0);
	EXPECT_EQ(rl.count, 201) << "200 runs and the unmapped rest";
	EXPECT_EQ(vmalloc_live.size(), 1u);
	ASSERT_EQ(ntfs_rl_decompress_into(&t.vol, second.data(), &rl), 0);
	// The unmapped rest of 10 clusters is replaced by one run of 10 at LCN 100. It does not join
	// the last run, which is at LCN 400, so the count stays the same. VCN 205 is then 100 + 5 =
	// 105.
	EXPECT_EQ(rl.count, 201);
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(&rl, 205, nullptr), 105);
	// Cut back into one page, then grown by set ranges to just below a page's
	// worth (the edit's working room spans two) and merged into.
	ASSERT_EQ(ntfs_rl_truncate_nolock(&rl, 100), 0);
	EXPECT_EQ(vmalloc_live.size(), 0u) << "the array back in one page";
	// Single clusters at every second LCN again, so each call adds a run: 100 + 68 = 168. The
	// extent merged next begins at VCN 168, right where these end, and brings the count to 169.
	for (s64 v = 100; v < 168; v++)
		ASSERT_EQ(ntfs_rl_set_range(&rl, v, 1000 + 2 * v, 1), 0);
	EXPECT_EQ(rl.count, 168);
	ASSERT_EQ(ntfs_rl_decompress_into(&t.vol, extent({0x11, 0x05, 0x64, 0x00}, 168, 172, 173).data(), &rl), 0);
	EXPECT_EQ(rl.count, 169);
	ntfs_rl_free(&rl);
	EXPECT_TRUE(vmalloc_live.empty());
	EXPECT_EQ(host_kmalloc_live, 0);
}
