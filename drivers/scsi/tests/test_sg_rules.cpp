// The generic driver's version-2 header: command lengths, what a write
// moves, and how a reply's status is reported.
#include <gtest/gtest.h>
#include "../sg_rules.h"

// Tables drive the pure helpers behind the version-2 header: command size from the opcode,
// transfer shape from a write's length, and reply bits and error from the status parts. The
// command size feeds both the shape and the reply bits, so the three must agree on it. No device
// or file is opened.
TEST(sg_v2, command_length_follows_the_opcode_group)
{
	struct row {
		unsigned char opcode;
		bool is_12_byte;
		int want;
	} rows[] = {
		{0x12, false, 6}, {0x28, false, 10}, {0x5a, false, 10}, {0xa8, false, 12}, {0x88, false, 16},
		{0xc0, false, 10}, {0xc0, true, 12}, {0xe5, true, 12}, {0xbf, true, 12}, {0x12, true, 6},
	};
	for (const row &r : rows)
		EXPECT_EQ(sg_v2_command_size(r.opcode, r.is_12_byte), r.want) << std::hex << (int)r.opcode;
}

// The header takes 36 bytes: a write of 42 with a 6-byte command leaves 42 - 36 - 6 = 0 to send,
// and reply_len 72 leaves 72 - 36 = 36 to read.
TEST(sg_v2, a_write_implies_direction_and_lengths)
{
	struct row {
		const char *what;
		long count;
		int cmd_size, reply_len;
		long write_len, max_len;
		int direction;
	} rows[] = {
		{"a 6-byte command alone with reply_len 36: no data", 42, 6, 36, 0, 0, -1},
		{"INQUIRY reading 36 bytes", 42, 6, 72, 0, 36, -3},
		{"512 bytes out, reply_len 100: both ways (guessed)", 36 + 10 + 512, 10, 100, 512, 512, -4},
		{"512 bytes out, reply only the header", 36 + 10 + 512, 10, 36, 512, 512, -2},
		{"shorter than its command", 40, 6, 36, -2, 0, -1},
	};
	for (const row &r : rows) {
		sg_v2_shape s = sg_v2_shape_of(r.count, r.cmd_size, r.reply_len);
		EXPECT_EQ(s.write_len, r.write_len) << r.what;
		// A negative write_len, here 40 - 36 - 6 = -2, marks a write shorter than its command; the
		// other fields are not checked then.
		if (r.write_len >= 0) {
			EXPECT_EQ(s.max_len, r.max_len) << r.what;
			EXPECT_EQ(s.direction, r.direction) << r.what;
		}
	}
}

TEST(sg_v2, reply_bits_and_result)
{
	// target status in bits 1-5, host in 6-13, driver in 14-21
	EXPECT_EQ(sg_v2_bits(0x12, 6, 0x01, 0, 0x08), (0x01u << 1) | (0x08u << 14));
	EXPECT_EQ(sg_v2_bits(0xc5, 12, 0, 7, 0), 1u | (7u << 6));
	EXPECT_EQ(sg_v2_bits(0xc5, 10, 0, 0, 0), 0u);
	// Oversized inputs must be clipped to their fields, leaving bits 22 and up clear.
	EXPECT_EQ(sg_v2_bits(0x00, 6, 0xff, 0x1ff, 0x1ff) >> 22, 0u);

	struct row {
		unsigned host;
		unsigned char sense0, shifted;
		int want;
	} rows[] = {
		{0, 0, 0, 0}, {10, 0, 0, 0}, {11, 0, 0, 0}, {1, 0, 0, 16}, {2, 0, 0, 16}, {3, 0, 0, 16},
		{7, 0, 0, 0}, {7, 0x70, 0, 5}, {7, 0, 1, 5}, {4, 0, 0, 5}, {5, 0, 0, 5},
	};
	// Host code 7 becomes error 5 when sense or a status is present and 0 otherwise, hence its
	// three rows.
	for (const row &r : rows)
		EXPECT_EQ(sg_v2_result(r.host, r.sense0, r.shifted), r.want) << "host " << r.host;
}
