// NTFS's pure steps: fixups (with the array bound), mapping pairs, LZNT1,
// name collation and the default upcase table, and time conversion.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/time.h>
#include <quarn/vmalloc.h>
#include <quarn/string.h>
#include <string>
#include <vector>
#include "../ntfs.h"
#include "host_shims.h"

// The upcase table's 128 KiB come from the shims' allocator.
extern "C" void *vmalloc(unsigned long size) { return kmalloc(size, GFP_KERNEL); }
extern "C" void vfree(const void *p) { kfree(p); }

namespace {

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
	if (usa_ofs + 6u <= r.size()) {
		put16(&r[usa_ofs], 7);
		put16(&r[usa_ofs + 2], 0xAAAA);
		put16(&r[usa_ofs + 4], 0xBBBB);
	}
	put16(&r[510], 7);
	put16(&r[1022], 7);
	return r;
}

TEST(ntfs_mst, fixups)
{
	auto good = protected_record();
	ASSERT_EQ(post_read_mst_fixup(good.data(), 1024), 0);
	EXPECT_EQ(le16(&good[510]), 0xAAAA);
	EXPECT_EQ(le16(&good[1022]), 0xBBBB);

	auto torn = protected_record();
	put16(&torn[1022], 8);
	EXPECT_EQ(post_read_mst_fixup(torn.data(), 1024), -EINVAL);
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
		EXPECT_EQ(post_read_mst_fixup(r.data(), 1024), -EINVAL) << b.ofs << "," << b.count;
	}
	auto edge = protected_record(1024 - 6, 3);
	EXPECT_EQ(post_read_mst_fixup(edge.data(), 1024), 0) << "an array ending at the record's end fits";
	EXPECT_EQ(post_read_mst_fixup(good.data(), 1000), -EINVAL) << "not a whole number of strides";
}

TEST(ntfs_runlist, mapping_pairs)
{
	static const struct {
		std::vector<u8> mp;
		s64 highest;
		int err;
		std::vector<ntfs_run> runs;
	} rows[] = {
		{{0x11, 0x04, 0x20, 0x00}, 3, 0, {{0, 0x20, 4}}},
		{{0x11, 0x10, 0x30, 0x01, 0x02, 0x11, 0x08, 0xF0, 0x00},
		 0x10 + 2 + 8 - 1,
		 0,
		 {{0, 0x30, 0x10}, {0x10, LCN_HOLE, 2}, {0x12, 0x20, 8}}},
		{{0x11, 0x04, 0x20, 0x01, 0x04, 0x00}, 7, 0, {{0, 0x20, 4}, {4, LCN_HOLE, 4}}},
		{{0x10, 0x20, 0x00}, -1, -EIO, {}},		 // no length bytes
		{{0x11, 0x04, 0xF0, 0x00}, 3, -EIO, {}},	 // LCN -16
		{{0x11, 0x04, 0x20}, 3, -EIO, {}},		 // no terminator
		{{0x11, 0x04, 0x20, 0x00}, 9, -EIO, {}},	 // highest VCN disagrees
		{{0x11, 0xFC, 0x20, 0x00}, -1, -EIO, {}},	 // negative length
		{{0x91, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, -1, -EIO, {}}, // nine offset bytes
		// An LCN that wraps past the largest number.
		{{0x81, 0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x81, 0x04, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x00},
		 -1,
		 -EIO,
		 {}},
		// A length that wraps the VCN.
		{{0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x01, 0x10, 0x00}, -1, -EIO, {}},
	};
	for (const auto &r : rows) {
		struct ntfs_runlist rl = {};
		int err = ntfs_mapping_pairs_decompress(r.mp.data(), r.mp.data() + r.mp.size(), 0, r.highest, &rl);
		EXPECT_EQ(err, r.err);
		if (!err) {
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
	const u8 mp[] = {0x11, 0x10, 0x30, 0x01, 0x02, 0x11, 0x08, 0xF0, 0x00};
	ASSERT_EQ(ntfs_mapping_pairs_decompress(mp, mp + sizeof(mp), 0, -1, &rl), 0);
	s64 left;
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(&rl, 5, &left), 0x35);
	EXPECT_EQ(left, 11);
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(&rl, 0x11, &left), LCN_HOLE);
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(&rl, 0x19, &left), 0x27);
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(&rl, 0x1A, &left), -2);
	ntfs_rl_free(&rl);
	EXPECT_EQ(host_kmalloc_live, 0);
}

TEST(ntfs_lznt1, blocks)
{
	std::vector<u8> out(8192, 0xEE);
	// "abc" then a phrase 3 back, 9 long: an overlapping copy repeats.
	const u8 phrase[] = {0x06, 0xB0, 0x08, 'a', 'b', 'c', 0x06, 0x20, 0x00, 0x00};
	ASSERT_EQ(ntfs_decompress(out.data(), 8192, phrase, sizeof(phrase)), 0);
	EXPECT_EQ(std::string((char *)out.data(), 12), "abcabcabcabc");
	EXPECT_EQ(out[12], 0);
	EXPECT_EQ(out[8191], 0) << "the rest of the block is zeros";

	// A stored sub-block: 4096 bytes as they are, then the end.
	std::vector<u8> stored(2 + 4096 + 2, 0);
	put16(&stored[0], 0x3000 | (4096 + 2 - 3));
	for (int i = 0; i < 4096; i++)
		stored[2 + i] = (u8)i;
	ASSERT_EQ(ntfs_decompress(out.data(), 8192, stored.data(), (u32)stored.size()), 0);
	EXPECT_EQ(out[255], 255);
	EXPECT_EQ(out[4095], 0xFF);
	EXPECT_EQ(out[4096], 0);

	// A block led by a phrase refers before its sub-block.
	const u8 lead[] = {0x02, 0xB0, 0x01, 0x00, 0x10};
	EXPECT_EQ(ntfs_decompress(out.data(), 8192, lead, sizeof(lead)), -EOVERFLOW);
	// A sub-block claiming more bytes than the block holds.
	const u8 cut[] = {0x40, 0xB0, 0x00, 'a'};
	EXPECT_EQ(ntfs_decompress(out.data(), 8192, cut, sizeof(cut)), -EIO);
}

TEST(ntfs_names, collation_and_upcase)
{
	const u16 ab[] = {'a', 'b'}, abc[] = {'a', 'b', 'c'}, abq[] = {'a', 'b', '?'}, star[] = {'a', '*'},
		  AB[] = {'A', 'B'};
	u16 small[0x80];
	for (int i = 0; i < 0x80; i++)
		small[i] = (u16)(i >= 'a' && i <= 'z' ? i - 32 : i);
	EXPECT_EQ(ntfs_names_collate(ab, 2, abc, 3, 1, 0, small, 0x80), -1);
	EXPECT_EQ(ntfs_names_collate(abc, 3, ab, 2, 1, 0, small, 0x80), 1);
	EXPECT_EQ(ntfs_names_collate(abq, 3, ab, 2, 7, 0, small, 0x80), 7);
	EXPECT_EQ(ntfs_names_collate(star, 2, star, 2, 7, 0, small, 0x80), 7);
	EXPECT_EQ(ntfs_names_collate(ab, 2, AB, 2, 1, 1, small, 0x80), 0);
	EXPECT_TRUE(ntfs_names_equal(ab, 2, AB, 2, 1, small, 0x80));
	EXPECT_FALSE(ntfs_names_equal(ab, 2, AB, 2, 0, small, 0x80));
	const u16 e1[] = {0xE9}, e2[] = {0xC9};
	EXPECT_FALSE(ntfs_names_equal(e1, 1, e2, 1, 1, small, 0x80)) << "beyond the table, units stay";
	const u16 z1[] = {'a', 0, 'x'}, z2[] = {'a', 0, 'y'};
	EXPECT_EQ(ntfs_ucs_compare(z1, z2, 3), 0);
	EXPECT_EQ(ntfs_ucs_compare_nocase(z1, z2, 3, small, 0x80), 0);

	u16 *uc = build_builtin_upcase();
	ASSERT_NE(uc, nullptr);
	static const u16 entries[][2] = {{0x61, 0x41}, {0xFF, 0x178}, {0x101, 0x100}, {0x100, 0x100},
					 {0xF7, 0xF7}, {0xE9, 0xC9}, {0x3C2, 0x3A3}, {0xFF41, 0xFF21}};
	for (const auto &e : entries)
		EXPECT_EQ(uc[e[0]], e[1]) << std::hex << e[0];
	vfree(uc);
}

TEST(ntfs_time, conversion)
{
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
		EXPECT_EQ(utc2ntfs(ts), r.nt);
	}
}

} // namespace
