// Sense decoding, the name tables and printed reports, and the BIOS
// geometry answer, against the texts the midlayer must print.
#include <gtest/gtest.h>
#include <quarn/scsi.h>
#include <quarn/string.h>
#include <string>
#include "host_shims.h"

// What the geometry reader would read: no disk here.
extern "C" void *read_dev_sector(struct block_device *, u64, struct page **) { return nullptr; }
extern "C" const char *dev_driver_string(struct device *) { return "sd"; }
extern "C" const char *dev_name(struct device *) { return "0:0:0:0"; }

// Both sense layouts must end up in one header form. Fixed sense has the key in byte 2 and asc and
// ascq in bytes 12 and 13; descriptor sense has them in bytes 1, 2 and 3.
TEST(scsi_sense, fixed_and_descriptor_forms_normalise)
{
	struct row {
		const char *what;
		std::vector<unsigned char> sense;
		int valid;
		// A record that is not sense still reports its response code, with the remaining fields
		// zero.
		u8 code, key, asc, ascq, add_len;
	} rows[] = {
		{"8-byte fixed medium error", {0x70, 0, 3, 0, 0, 0, 0, 0}, 1, 0x70, 3, 0, 0, 0},
		{"fixed with additional length 4 keeps no asc",
		 {0x70, 0, 5, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0x24, 0x01, 0, 0, 0, 0}, 1, 0x70, 5, 0, 0, 0},
		{"valid bit dropped", {0xf0, 0, 6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x02, 0, 0, 0, 0}, 1, 0x70, 6, 0x29, 2, 0},
		{"0x60 is not sense", {0x60, 0, 6}, 0, 0x60, 0, 0, 0, 0},
		{"0x7f reads as descriptors", {0x7f, 4, 0x44, 0x01, 0, 0, 0, 9}, 1, 0x7f, 4, 0x44, 1, 9},
		{"descriptor", {0x72, 2, 0x04, 0x02, 0, 0, 0, 0}, 1, 0x72, 2, 4, 2, 0},
	};
	for (const row &r : rows) {
		struct scsi_sense_hdr h;
		// In the row with additional length 4 the record ends after 8 + 4 = 12 bytes, so the asc
		// at byte 12 is outside it even though the 18-byte buffer holds a value there.
		EXPECT_EQ(scsi_normalize_sense(r.sense.data(), r.sense.size(), &h), r.valid) << r.what;
		EXPECT_EQ(h.response_code, r.code) << r.what;
		EXPECT_EQ(h.sense_key, r.key) << r.what;
		EXPECT_EQ(h.asc, r.asc) << r.what;
		EXPECT_EQ(h.ascq, r.ascq) << r.what;
		// Filled for descriptor sense; the fixed rows expect 0 even where byte 7 holds 4 or 10.
		EXPECT_EQ(h.additional_length, r.add_len) << r.what;
	}
	struct scsi_sense_hdr h;
	EXPECT_EQ(scsi_normalize_sense(nullptr, 18, &h), 0);
}

TEST(scsi_sense, information_field_is_unsigned_and_needs_the_valid_bit)
{
	// Bytes 3 to 6 are a big-endian number with just its top bit set. Sign extension on the way to
	// 64 bits would give a different value from 1 << 31.
	unsigned char fixed[18] = {0xf0, 0, 3, 0x80, 0, 0, 0, 10};
	u64 info = 0;
	EXPECT_EQ(scsi_get_sense_info_fld(fixed, sizeof(fixed), &info), 1);
	EXPECT_EQ(info, 1ull << 31);
	// Without the top bit of byte 0 the same information bytes do not count, and the call reports
	// 0.
	fixed[0] = 0x70;
	EXPECT_EQ(scsi_get_sense_info_fld(fixed, sizeof(fixed), &info), 0);
	// The descriptor of type 0 starts at byte 8, has its own valid bit in byte 10 and its
	// eight-byte value in bytes 12 to 19, here 0x0102.
	unsigned char desc[20] = {0x72, 3, 0x11, 0, 0, 0, 0, 12, 0, 0x0a, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02};
	EXPECT_EQ(scsi_get_sense_info_fld(desc, sizeof(desc), &info), 1);
	EXPECT_EQ(info, 0x0102u);
	// An additional length past the buffer stops the walk at its end.
	unsigned char cut[10] = {0x72, 3, 0x11, 0, 0, 0, 0, 200, 5, 0};
	// The buffer ends right after one empty descriptor of type 5. The search for type 0 must stop
	// there and not follow the claimed 8 + 200 bytes.
	EXPECT_EQ(scsi_sense_desc_find(cut, sizeof(cut), 0), nullptr);
}

// The first argument picks the layout: 0 builds fixed sense, whose additional length 0x0a makes 18
// bytes, and 1 builds descriptor sense, for which the 8-byte header is enough.
TEST(scsi_sense, built_sense_has_the_chosen_layout)
{
	unsigned char b[18] = {};
	scsi_build_sense_buffer(0, b, 5, 0x24, 0);
	EXPECT_EQ(b[0], 0x70);
	EXPECT_EQ(b[2], 5);
	EXPECT_EQ(b[7], 0x0a);
	EXPECT_EQ(b[12], 0x24);
	unsigned char d[8] = {};
	scsi_build_sense_buffer(1, d, 6, 0x29, 1);
	EXPECT_EQ(d[0], 0x72);
	EXPECT_EQ(d[1], 6);
	EXPECT_EQ(d[2], 0x29);
	EXPECT_EQ(d[3], 1);
}

TEST(scsi_sense, printed_texts)
{
	struct row {
		const char *what;
		// A plain function pointer suffices because the lambdas capture nothing.
		void (*print)();
		const char *want;
	} rows[] = {
		{"result", [] { scsi_show_result(0x00070000); }, "Result: hostbyte=DID_ERROR driverbyte=DRIVER_OK,SUGGEST_OK\n"},
		{"invalid host byte", [] { scsi_show_result(0x000e0000); }, "Result: hostbyte=invalid driverbyte=DRIVER_OK,SUGGEST_OK\n"},
		{"ranged text", [] { scsi_show_extd_sense(0x41, 0x05); }, "Add. Sense: Data path failure (5)\n"},
		{"vendor asc", [] { scsi_show_extd_sense(0x85, 0x01); }, "<<vendor>> ASC=0x85 ASCQ=0x1\n"},
		{"vendor ascq", [] { scsi_show_extd_sense(0x12, 0x81); }, "ASC=0x12 <<vendor>> ASCQ=0x81\n"},
		{"quoted row", [] { scsi_show_extd_sense(0x29, 0x02); }, "Add. Sense: Scsi bus reset occurred\n"},
		{"vendor opcode", [] { const unsigned char c[16] = {0xc0}; __scsi_print_command(c); }, "cdb[0]=0xc0 (vendor)"},
		{"reserved opcode", [] { const unsigned char c[16] = {0x02}; __scsi_print_command(c); }, "cdb[0]=0x2 (reserved)"},
		{"maintenance in", [] { const unsigned char c[16] = {0xa3, 0x0c}; __scsi_print_command(c); },
		 "Report supported operation codes"},
		{"service action out(12)", [] { const unsigned char c[16] = {0xa9, 0x01}; __scsi_print_command(c); },
		 "cdb[0]=0xa9, sa=0x1"},
		{"short variable length", [] { const unsigned char c[16] = {0x7f, 0, 0, 0, 0, 0, 0, 1}; __scsi_print_command(c); },
		 "short variable length command, len=9 ext_len=0"},
		{"deferred descriptor key", [] { struct scsi_sense_hdr h = {0x73, 3}; scsi_show_sense_hdr(&h); },
		 "Sense Key : Medium Error [deferred] [descriptor]\n"},
		{"key without a name", [] { struct scsi_sense_hdr h = {0x70, 15}; scsi_show_sense_hdr(&h); },
		 "Sense Key : 0xf [current] \n"},
	};
	for (const row &r : rows) {
		// The log accumulates, so without this a row could pass on text printed by an earlier one.
		host_log.clear();
		r.print();
		// A substring search, so text around the wanted part does not matter. In the
		// variable-length row byte 7 gives an additional length of 1, hence the expected len of 8
		// + 1 = 9.
		EXPECT_NE(host_log.find(r.want), std::string::npos) << r.what << ": " << host_log;
	}
}

TEST(scsi_sense, additional_sense_table_is_sorted_and_ends_where_it_should)
{
	ASSERT_GT(scsi_additional_sense_count, 0u);
	// Strictly increasing codes rule out duplicates as well as disorder.
	for (unsigned i = 1; i < scsi_additional_sense_count; i++)
		EXPECT_LT(scsi_additional_sense_rows[i - 1].code12, scsi_additional_sense_rows[i].code12) << i;
	EXPECT_STREQ(scsi_additional_sense_rows[0].text, "No additional sense information");
	EXPECT_EQ(scsi_additional_sense_rows[scsi_additional_sense_count - 1].code12, 0x7471);
	// One row past the count is a terminator with a null text, so this index is still inside the
	// table.
	EXPECT_EQ(scsi_additional_sense_rows[scsi_additional_sense_count].text, nullptr);
	EXPECT_EQ(scsi_additional_sense_range_count, 6u);
	EXPECT_STREQ(scsi_extd_sense_format(0x04, 0x01), "Logical unit is in process of becoming ready");
	EXPECT_STREQ(scsi_extd_sense_format(0x5d, 0xff), "Failure prediction threshold exceeded (false)");
	// A ranged code returns a format that keeps its %x; printed_texts shows one filled in with the
	// ascq, "Data path failure (5)".
	EXPECT_STREQ(scsi_extd_sense_format(0x40, 0x80), "Diagnostic failure on component (%x)");
	EXPECT_EQ(scsi_extd_sense_format(0x7f, 0x00), nullptr);
	// Codes the standard assigns one by one, and ranged codes no row hides.
	const struct {
		u8 asc, ascq;
		const char *text;
	} known[] = {
		{0x08, 0x03, "Logical unit communication CRC error (Ultra-DMA/32)"},
		{0x18, 0x01, "Recovered data with error corr. & retries applied"},
		{0x29, 0x02, "Scsi bus reset occurred"},
		{0x3f, 0x0e, "Reported luns data has changed"},
		{0x11, 0x04, "Unrecovered read error - auto reallocate failed"},
		{0x3a, 0x04, "Medium not present - medium auxiliary memory accessible"},
		{0x5d, 0x10, "Hardware impending failure general hard drive failure"},
		{0x40, 0x00, "Ram failure (%x)"},
		{0x41, 0x00, "Data path failure (%x)"},
		{0x42, 0x00, "Power-on or self-test failure (%x)"},
		{0x70, 0x00, "Decompression exception short algorithm id of %x"},
	};
	for (const auto &k : known)
		EXPECT_STREQ(scsi_extd_sense_format(k.asc, k.ascq), k.text) << std::hex << (int)k.asc << "/" << (int)k.ascq;
}

TEST(scsi_geometry, guessed_and_clipped_answers)
{
	struct row {
		u64 capacity;
		// 34 * 61 * 1011 = 2096814 stays just under 2097152 sectors, and 64 * 32 * 8192 is
		// 16777216 exactly. The last capacity would need about 261000 cylinders at 255 * 63, so
		// the count is clipped to 65535.
		int heads, sectors, cylinders;
	} rows[] = {
		{2097152, 34, 61, 1011},
		{16777216, 64, 32, 8192},
		{4194304000ull, 255, 63, 65535},
	};
	for (const row &r : rows) {
		unsigned c = 0, h = 0, s = 0;
		int ret = -1;
		// 4194304000 is still below 2^32 = 4294967296, so the three rows do go through the guess;
		// ret stays -1 for a larger capacity.
		if (r.capacity < (1ull << 32))
			ret = scsi_guess_geometry(r.capacity, &c, &h, &s);
		// The fix-up takes heads, sectors, cylinders, while the guess returns cylinders first.
		int g[3] = {(int)h, (int)s, (int)c};
		scsicam_fix_geometry(r.capacity, ret, g);
		EXPECT_EQ(g[0], r.heads) << r.capacity;
		EXPECT_EQ(g[1], r.sectors) << r.capacity;
		EXPECT_EQ(g[2], r.cylinders) << r.capacity;
	}
}

TEST(scsi_geometry, partition_table_past_cylinder_1023_fits_by_the_extended_check)
{
	unsigned char area[66] = {};
	unsigned char *p = area;
	p[4] = 0x83;
	p[1] = 1;	   // start head
	p[2] = 1;	   // start sector
	p[5] = 254;	   // end head
	p[6] = 63 | 0xc0;  // end sector, cylinder bits 8-9
	p[7] = 0xff;	   // cylinder 1023
	// Start plus count is 2000 * 255 * 63, so the partition ends with the last sector of cylinder
	// 1999. The entry's cylinder field stops at 1023, so the count of 2000 has to come from these
	// sector numbers.
	u32 start = 63, count = 2000 * 255 * 63 - 63;
	memcpy(p + 8, &start, 4);
	memcpy(p + 12, &count, 4);
	area[64] = 0x55;
	area[65] = 0xaa;
	unsigned c, h, s;
	EXPECT_EQ(scsi_partsize(area, 2000 * 255 * 63, &c, &h, &s), 0);
	EXPECT_EQ(h, 255u);
	EXPECT_EQ(s, 63u);
	EXPECT_EQ(c, 2000u);
	// Breaks the 0x55 0xaa signature; the unchanged entry must then be refused.
	area[64] = 0;
	EXPECT_EQ(scsi_partsize(area, 2000 * 255 * 63, &c, &h, &s), -1);
}
