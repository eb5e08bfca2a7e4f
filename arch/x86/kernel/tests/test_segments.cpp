// Segment descriptors from user records and back, and the I/O bitmap's
// ranges and the prefix that is copied into the processor.
#include <asm/io_bitmap.h>
#include <asm/ldt.h>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Reading the expected value from the top: 12 is the base's high byte, d the granular, 32-bit and
// AVL flags, f the limit's top four bits, f2 present, DPL 3 and read/write data, then 345678 the
// rest of the base and ffff the low limit.
TEST(segment_descriptor, flat_data_segment_encodes_bit_for_bit)
{
	// Base 0x12345678, limit 0xfffff pages, read/write data, DPL 3,
	// present, AVL, 32-bit, granular.
	EXPECT_EQ(flat_data_descriptor(0x12345678), 0x12dff2345678ffffull);
	EXPECT_EQ(descriptor_base(flat_data_descriptor(0x12345678)), 0x12345678u);
}

TEST(segment_descriptor, records_round_trip)
{
	// The bases and limits differ in every piece the descriptor splits them into, so a swapped or
	// dropped piece shows up in the way back.
	const segment_record cases[] = {
		{5, 0x1000, 0xabcde, SEG_32BIT | SEG_LIMIT_IN_PAGES},
		{7, 0xfedcba98, 0x12345, SEG_READ_EXEC_ONLY | (2 << SEG_CONTENTS_SHIFT) | SEG_USEABLE},
		{9, 0, 0xffff, SEG_NOT_PRESENT | (3 << SEG_CONTENTS_SHIFT)},
	};
	for (const auto &r : cases) {
		// A descriptor does not hold its slot number, so the number has to be handed in again for
		// the record to match.
		segment_record back = descriptor_to_record(record_to_descriptor(&r), r.entry_number);
		EXPECT_EQ(back.entry_number, r.entry_number);
		EXPECT_EQ(back.base_addr, r.base_addr);
		EXPECT_EQ(back.limit, r.limit);
		EXPECT_EQ(back.flags, r.flags) << "entry " << r.entry_number;
	}
}

TEST(segment_descriptor, type_present_and_privilege)
{
	segment_record code = {0, 0, 0xfffff, SEG_READ_EXEC_ONLY | (2 << SEG_CONTENTS_SHIFT)};
	u64 d = record_to_descriptor(&code);
	// Bits 40 to 47 are the access byte: 0x80 present, 0x60 DPL 3, 0x10 S and type 8, which add up
	// to 0xf8.
	EXPECT_EQ((d >> 40) & 0xff, 0xf8u); // present, DPL 3, S, execute-only code
	segment_record absent = {0, 0, 1, SEG_NOT_PRESENT};
	EXPECT_EQ((record_to_descriptor(&absent) >> 47) & 1, 0u);
}

TEST(segment_descriptor, only_the_exact_flag_byte_empties_a_slot)
{
	segment_record r = {0, 0, 0, SEG_READ_EXEC_ONLY | SEG_NOT_PRESENT};
	EXPECT_TRUE(segment_record_empty(&r));
	r.flags |= SEG_32BIT;
	EXPECT_FALSE(segment_record_empty(&r));
	// The whole record is replaced, so the 32-bit flag is gone again and the limit of 1 alone
	// makes it count as used.
	r = {0, 0, 1, SEG_READ_EXEC_ONLY | SEG_NOT_PRESENT};
	EXPECT_FALSE(segment_record_empty(&r));
}

TEST(io_bitmap, ranges)
{
	EXPECT_TRUE(io_range_valid(65535, 1));
	EXPECT_FALSE(io_range_valid(65535, 2));
	EXPECT_FALSE(io_range_valid(10, 0));
	// The sum wraps to 1, which a bare comparison with 65536 would accept.
	EXPECT_FALSE(io_range_valid(~0ul, 2)); // wraps
	EXPECT_TRUE(io_range_valid(0, 65536));
}

TEST(io_bitmap, copied_prefix_ends_at_the_last_open_word)
{
	// A set bit closes its port. Even with all ports closed, one word of 8 bytes is still counted.
	std::vector<u64> bits(IO_BITMAP_WORDS, ~0ull);
	EXPECT_EQ(io_bitmap_used_bytes(bits.data()), 8u);
	// Port 0x3f8 is 1016, bit 56 of word 15, so the eight ports fill that word's top byte and the
	// prefix is 16 words, 128 bytes.
	io_bitmap_set_range(bits.data(), 0x3f8, 8, true);
	EXPECT_EQ(io_bitmap_used_bytes(bits.data()), 128u); // port 0x3ff in word 15
	EXPECT_EQ(bits[15], ~(0xffull << 56));
	io_bitmap_set_range(bits.data(), 0x3f8, 8, false);
	EXPECT_EQ(io_bitmap_used_bytes(bits.data()), 8u);
	io_bitmap_set_range(bits.data(), 65535, 1, true);
	EXPECT_EQ(io_bitmap_used_bytes(bits.data()), (unsigned)IO_BITMAP_BYTES);
}

} // namespace
