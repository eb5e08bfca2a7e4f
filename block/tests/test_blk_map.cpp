// How a caller's buffer is cut into bios and when it is copied.
#include <gtest/gtest.h>
#include "../blk_map_rules.h"

// The chunks a whole buffer goes in, as blk_rq_map_user takes them.
static std::vector<unsigned long> chunks(unsigned long addr, unsigned long len)
{
	std::vector<unsigned long> out;
	for (unsigned long done = 0; done < len;) {
		unsigned long c = blk_map_chunk_len(addr + done, len - done);
		out.push_back(c);
		done += c;
	}
	return out;
}

TEST(blk_map, buffers_go_in_chunks_of_at_most_256_pages)
{
	constexpr unsigned long M = 1ul << 20, P = 4096;
	struct row {
		const char *what;
		unsigned long addr, len;
		std::vector<unsigned long> want;
	} rows[] = {
		{"3 MiB page-aligned: three whole MiB", 0x10000000, 3 * M, {M, M, M}},
		{"3 MiB off a page: each MiB a page short, the rest last", 0x10000200, 3 * M,
		 {M - P, M - P, M - P, 3 * P}},
		{"one odd byte past a page boundary", 0x10000fff, M, {M - P, P}},
		{"less than a MiB stays whole even off a page", 0x10000200, M - P, {M - P}},
		{"a single byte", 0x10000123, 1, {1}},
		{"exactly 256 pages aligned", 0x10000000, M, {M}},
	};
	for (const row &r : rows)
		EXPECT_EQ(chunks(r.addr, r.len), r.want) << r.what;
}

TEST(blk_map, only_aligned_address_and_length_map_in_place)
{
	struct row {
		unsigned long addr, len, alignment, pad;
		bool in_place;
	} rows[] = {
		{0x1000, 4096, 511, 0, true},
		{0x1001, 4096, 511, 0, false}, // odd address: copied
		{0x1200, 512, 511, 0, true},
		{0x1000, 100, 511, 0, false}, // length off the alignment
		{0x1000, 4096, 3, 0, true},
		{0x1002, 4096, 3, 0, false},
		{0x1000, 4100, 3, 7, false}, // padding to 8 bytes
		{0x1000, 4104, 3, 7, true},
		{0x1001, 1, 0, 0, true}, // no constraint at all
	};
	for (const row &r : rows)
		EXPECT_EQ(blk_map_in_place(r.addr, r.len, r.alignment, r.pad), r.in_place)
			<< std::hex << r.addr << " " << r.len << " " << r.alignment << " " << r.pad;
}
