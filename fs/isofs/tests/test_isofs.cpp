// ISO 9660's pure steps: dates, the translated names, Joliet names, and
// Rock Ridge areas built by hand (names across entries and continuation
// areas, the 254-byte bound, relocations, link lengths, overflowing
// entries and continuation chains that loop).
#include <gtest/gtest.h>
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/string.h>
#include <string>
#include <vector>
#include "../isofs.h"
#include "host_shims.h"

namespace {

// One fake device block that every read returns: a continuation area.
u8 ce_block[2048];
int reads;
} // namespace

// Each call makes a new head over the same ce_block, whatever block is asked for, so a test plants
// a continuation area by filling that array. __brelse deletes the head without looking at its
// count, so a head may be released only once.
extern "C" struct buffer_head *__bread(struct block_device *, u64 block, unsigned size)
{
	reads++;
	auto *bh = new buffer_head{};
	bh->data = (char *)ce_block;
	bh->size = size;
	bh->blocknr = block;
	atomic_set(&bh->count, 1);
	return bh;
}
extern "C" void __brelse(struct buffer_head *bh) { delete bh; }
extern "C" struct inode *isofs_inode_at_nocl(struct super_block *, unsigned long, unsigned long)
{
	return (struct inode *)ERR_PTR(-EIO);
}
extern "C" void lock_kernel(void) {}
// The link page's path is not driven here.
extern "C" void *page_address(const struct page *) { return nullptr; }
extern "C" void unlock_page(struct page *) {}
extern "C" int sprint_symbol(char *buf, unsigned long) { return buf[0] = 0; }
extern "C" void unlock_kernel(void) {}

namespace {

// The leap-day row traced: year 30 gives 365 * 30 + 31 / 4 = 10957 days, January adds 31 and the
// day 28, so 11016 days and 12 hours make 951825600. The last row is one past the signed 32-bit
// maximum and needs a 64-bit long.
TEST(isofs_time, dates_and_offsets)
{
	static const struct {
		// Year since 1900, month, day, hour, minute, second, then a signed offset from GMT in
		// quarter hours: 4 is one hour, and 0x80 is -128, outside the accepted -52 to 52.
		u8 date[7];
		long unix_time;
	} rows[] = {
		{{70, 1, 1, 0, 0, 0, 0}, 0},
		{{100, 2, 29, 12, 0, 0, 0}, 951825600},	 // 2000-02-29 12:00
		{{100, 3, 1, 0, 0, 0, 4}, 951868800 - 3600}, // an hour east of GMT
		{{100, 3, 1, 0, 0, 0, 0x80}, 951868800},	 // an offset out of range is ignored
		{{69, 12, 31, 23, 59, 59, 0}, 0},	 // nothing before 1970
		{{138, 1, 19, 3, 14, 8, 0}, 2147483648 - 1 + 1},
	};
	for (const auto &r : rows)
		EXPECT_EQ(isofs_time_to_unix(r.date, 0), r.unix_time) << (int)r.date[0] << "-" << (int)r.date[1];
}

TEST(isofs_names, translated_names)
{
	static const struct {
		const char *stored, *shown;
	} rows[] = {
		{"README.TXT;1", "readme.txt"}, {"NOEXT.;1", "noext"}, {"A;B", "a.b"},
		{"SLASH/X", "slash.x"},		{"VER;2", "ver.2"},	 {"PLAIN", "plain"},
	};
	for (const auto &r : rows) {
		char out[64] = {};
		int n = isofs_normal_name_map((const u8 *)r.stored, (int)strlen(r.stored), out);
		EXPECT_EQ(std::string(out, (size_t)n), r.shown) << r.stored;
	}
}

// A record with the given name and System Use area.
std::vector<u8> record(const std::string &name, const std::vector<u8> &su)
{
	// The name starts at byte 33, and an odd end is padded so that the System Use area begins at
	// an even offset: a one-byte name ends at 34 and needs no pad, a two-byte name moves from 35
	// to 36.
	size_t len = 33 + name.size();
	if (len & 1)
		len++;
	std::vector<u8> r(len);
	r[32] = (u8)name.size();
	memcpy(r.data() + 33, name.data(), name.size());
	r.insert(r.end(), su.begin(), su.end());
	// The length byte would wrap above 255, so larger areas have to go into ce_block behind a CE
	// entry.
	r[0] = (u8)r.size();
	return r;
}

std::vector<u8> entry(const char sig[2], std::vector<u8> payload)
{
	// The length byte counts the four header bytes too, which leaves at most 251 for the payload.
	std::vector<u8> e = {(u8)sig[0], (u8)sig[1], (u8)(4 + payload.size()), 1};
	e.insert(e.end(), payload.begin(), payload.end());
	return e;
}

std::vector<u8> nm(const std::string &part)
{
	std::vector<u8> p = {0};
	p.insert(p.end(), part.begin(), part.end());
	return entry("NM", p);
}

std::vector<u8> both32(u32 v)
{
	// Little-endian first, then big-endian: 0x01020304 becomes 04 03 02 01 01 02 03 04.
	return {(u8)v, (u8)(v >> 8), (u8)(v >> 16), (u8)(v >> 24), (u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v};
}

// Three eight-byte numbers behind the header make 28 bytes, the length the loop test gives for an
// area that holds one CE entry.
std::vector<u8> ce(u32 block, u32 offset, u32 len)
{
	std::vector<u8> p;
	for (u32 v : {block, offset, len}) {
		auto b = both32(v);
		p.insert(p.end(), b.begin(), b.end());
	}
	return entry("CE", p);
}

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
	std::vector<u8> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

struct rock_test : testing::Test {
	void SetUp() override
	{
		sbi = {};
		sbi.rock = 2;
		// -1 stands for a skip not yet learned; parsing an SP entry replaces it.
		sbi.su_area_skip = -1;
		sb.s_fs_info = &sbi;
		sb.s_blocksize = 2048;
		sb.s_blocksize_bits = 11;
		ei = {};
		ei.vfs_inode.i_sb = &sb;
		memset(ce_block, 0, sizeof(ce_block));
		reads = 0;
	}
	struct isofs_mount_info sbi;
	struct super_block sb = {};
	struct isofs_inode_info ei;
};

TEST_F(rock_test, a_name_across_entries_and_a_continuation_area)
{
	auto area = nm("-tail");
	memcpy(ce_block + 100, area.data(), area.size());
	auto r = record("X", cat({nm("head"), nm("-mid"), ce(7, 100, (u32)area.size())}));
	char out[512];
	int n = isofs_rr_get_name(r.data(), out, &ei.vfs_inode);
	// A negative error cast to size_t would ask for a huge string, so it is shown as an empty name
	// instead.
	EXPECT_EQ(std::string(out, (size_t)(n > 0 ? n : 0)), "head-mid-tail");
	EXPECT_EQ(reads, 1);
}

TEST_F(rock_test, a_name_that_would_reach_254_bytes_keeps_its_earlier_parts)
{
	// Names this long live in continuation areas: a record holds 255 bytes.
	static const struct {
		std::vector<std::string> parts;
		// 200 + 53 = 253 fits, and one more byte is dropped. 200 + 54 would be 254, so that part
		// is dropped, and the "c" after it is not added either: the result is 200, not 201.
		int length;
	} rows[] = {
		{{std::string(200, 'a'), std::string(53, 'b')}, 253},
		{{std::string(200, 'a'), std::string(53, 'b'), "c"}, 253},
		{{std::string(200, 'a'), std::string(54, 'b'), "c"}, 200},
	};
	for (const auto &row : rows) {
		std::vector<u8> area;
		for (const auto &p : row.parts) {
			auto e = nm(p);
			area.insert(area.end(), e.begin(), e.end());
		}
		memcpy(ce_block, area.data(), area.size());
		auto r = record("X", ce(3, 0, (u32)area.size()));
		char out[512];
		EXPECT_EQ(isofs_rr_get_name(r.data(), out, &ei.vfs_inode), row.length) << row.parts.size();
	}
}

TEST_F(rock_test, a_relocated_directory_hides)
{
	// The RE entry wins although a usable NM name comes before it.
	auto r = record("X", cat({nm("moved"), entry("RE", {})}));
	char out[512];
	EXPECT_EQ(isofs_rr_get_name(r.data(), out, &ei.vfs_inode), -1);
}

TEST_F(rock_test, a_link_of_parent_a_and_b_has_six_bytes)
{
	// components: parent (flags 4), "a", "b"
	auto sl = entry("SL", {0, 4, 0, 0, 1, 'a', 0, 1, 'b'});
	auto r = record("L", sl);
	ei.vfs_inode.i_size = 0;
	EXPECT_EQ(isofs_rr_parse_inode(r.data(), &ei.vfs_inode, true), 0);
	// The target reads "../a/b": two dots, two separators and two letters.
	EXPECT_EQ(ei.vfs_inode.i_size, 6);
}

TEST_F(rock_test, an_entry_shorter_than_its_kind_is_refused)
{
	std::vector<u8> px = {'P', 'X', 20, 1};
	// The bytes really are there, so the entry stays inside its record; it is refused because a PX
	// entry as px() builds it takes 36 bytes.
	px.resize(20);
	auto r = record("F", px);
	EXPECT_EQ(isofs_rr_parse_inode(r.data(), &ei.vfs_inode, true), -EIO);
}

TEST_F(rock_test, a_continuation_chain_that_loops_ends)
{
	// The area continues into itself.
	auto loop = ce(5, 0, 28);
	memcpy(ce_block, loop.data(), loop.size());
	auto r = record("F", ce(5, 0, 28));
	char out[512];
	EXPECT_EQ(isofs_rr_get_name(r.data(), out, &ei.vfs_inode), -EIO);
	EXPECT_LE(reads, 33);
}

TEST_F(rock_test, a_continuation_past_its_block_is_refused)
{
	// 2040 + 28 = 2068 runs past the 2048-byte block, which must be noticed before anything is
	// read.
	auto r = record("F", ce(5, 2040, 28));
	char out[512];
	EXPECT_EQ(isofs_rr_get_name(r.data(), out, &ei.vfs_inode), -EIO);
	EXPECT_EQ(reads, 0);
}

std::vector<u8> px(u32 mode)
{
	return entry("PX", cat({both32(mode), both32(1), both32(0), both32(0)}));
}

TEST_F(rock_test, where_the_area_starts)
{
	// An XA record of 14 bytes ahead of the entries: found on the second
	// try. SP's skip of 0 is kept for the records after it.
	const std::vector<u8> xa = {0, 0, 0, 0, 0x0d, 0x55, 'X', 'A', 1, 0, 0, 0, 0, 0};
	auto with_xa = record("F", cat({xa, px(0100644)}));
	EXPECT_EQ(isofs_rr_parse_inode(with_xa.data(), &ei.vfs_inode, true), 0);
	EXPECT_EQ(ei.vfs_inode.i_mode, 0100644u);
	EXPECT_EQ(sbi.su_area_skip, -1);

	auto with_sp = record(".", cat({entry("SP", {0xbe, 0xef, 0}), px(040755)}));
	EXPECT_EQ(isofs_rr_parse_inode(with_sp.data(), &ei.vfs_inode, true), 0);
	EXPECT_EQ(sbi.su_area_skip, 0);
	// This record relies on the skip the SP record left in sbi, so the order of the parses
	// matters.
	auto later = record("G", px(0100600));
	EXPECT_EQ(isofs_rr_parse_inode(later.data(), &ei.vfs_inode, true), 0);
	EXPECT_EQ(ei.vfs_inode.i_mode, 0100600u);
}

TEST_F(rock_test, a_child_link_to_its_own_block_is_refused)
{
	ei.record_block = 9;
	auto r = record("D", entry("CL", both32(9)));
	EXPECT_EQ(isofs_rr_parse_inode(r.data(), &ei.vfs_inode, true), -EIO);
}

} // namespace
