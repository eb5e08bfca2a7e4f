// The FAT core's pure parts on the host: the boot sector's checks and the
// geometry they derive, the entry layouts of the three widths, DOS times
// against Python's datetime, and the mount options with their listing.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/fat_fs.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "dos_time_oracle.h"
#include "fake_seq_file.h"
#include "host_shims.h"
#include <cstring>
#include <string>

// Checks the parts of the FAT driver that work on memory alone, with no device or mount. Boot
// sector tests start from one valid sector, change a few fields and compare the derived geometry
// or the logged message. Entry, time and checksum tests compare encoded and decoded values
// directly. Option tests parse a string into a settings structure and print it back; this seq_puts
// collects that listing in a string, while host_log collects kernel messages and has to be cleared
// before a check that depends on it.
extern "C" int seq_puts(struct seq_file *m, const char *s)
{
	static_cast<host_seq_file *>(m)->out += s;
	return 0;
}

namespace {

// A FAT16 boot sector as mkfs.fat writes one for 16 MiB with 4 sectors a
// cluster: 4 reserved, 2 FATs of 32 sectors, 512 root entries.
struct boot_sector {
	u8 b[512] = {};
	// Gives a sector that passes every check, with data starting at 4 + 2 * 32 + 32 = 100. The
	// 16-bit sector count is 0, so the 32-bit one at 0x20 is used, and tests change the volume's
	// size there.
	boot_sector()
	{
		put16(0x0B, 512);
		b[0x0D] = 4;
		put16(0x0E, 4);
		b[0x10] = 2;
		put16(0x11, 512);
		put16(0x13, 0);
		b[0x15] = 0xF8;
		put16(0x16, 32);
		put32(0x20, 32768);
	}
	void put16(int at, unsigned v)
	{
		b[at] = (u8)v;
		b[at + 1] = (u8)(v >> 8);
	}
	// Low half first, so the four bytes end up in little-endian order.
	void put32(int at, unsigned long v)
	{
		put16(at, (unsigned)(v & 0xFFFF));
		put16(at + 2, (unsigned)(v >> 16));
	}
};

struct bad_field {
	const char *what;
	// at is the byte offset in the sector; width is 1 or 2 bytes.
	int at, width;
	unsigned value;
	const char *message;
};

TEST(fat_boot_sector, each_bad_field_is_refused_with_its_message)
{
	const bad_field cases[] = {
		{"reserved 0", 0x0E, 2, 0, "FAT: bogus number of reserved sectors"},
		{"no FAT", 0x10, 1, 0, "FAT: bogus number of FAT structure"},
		{"media 0xf1", 0x15, 1, 0xF1, "FAT: invalid media value (0xf1)"},
		{"sector 768", 0x0B, 2, 768, "FAT: bogus logical sector size 768"},
		{"sector 256", 0x0B, 2, 256, "FAT: bogus logical sector size 256"},
		{"sector 8192", 0x0B, 2, 8192, "FAT: bogus logical sector size 8192"},
		{"3 per cluster", 0x0D, 1, 3, "FAT: bogus sectors per cluster 3"},
		{"0 per cluster", 0x0D, 1, 0, "FAT: bogus sectors per cluster 0"},
	};
	for (const auto &c : cases) {
		// A fresh sector for each case, so that only one field is wrong at a time.
		boot_sector bs;
		if (c.width == 1)
			bs.b[c.at] = (u8)c.value;
		else
			bs.put16(c.at, c.value);
		host_log.clear();
		EXPECT_EQ(fat_check_boot_fields(bs.b, 0), -EINVAL) << c.what;
		EXPECT_NE(host_log.find(c.message), std::string::npos) << c.what << ": " << host_log;
		host_log.clear();
		// The last argument silences the messages; the refusal must stay the same.
		EXPECT_EQ(fat_check_boot_fields(bs.b, 1), -EINVAL) << c.what;
		EXPECT_EQ(host_log, "") << c.what << " is silent";
	}
	boot_sector ok;
	ok.b[0x15] = 0xF0;
	EXPECT_EQ(fat_check_boot_fields(ok.b, 0), 0);
}

TEST(fat_boot_sector, geometry_and_width)
{
	boot_sector bs;
	struct fat_boot_geometry g;
	ASSERT_EQ(fat_boot_geometry_from(bs.b, 512, &g, 0), 0);
	EXPECT_EQ(g.fat_width, 16u);
	EXPECT_EQ(g.root_dir_sector, 4u + 2 * 32);
	EXPECT_EQ(g.first_data_sector, 68u + 512 * 32 / 512);
	// 32668 sectors behind the start of the data, 4 to a cluster, give 8167 clusters.
	EXPECT_EQ(g.clusters, (32768u - 100) / 4);

	// 4084 clusters are FAT12, 4085 FAT16 (the FAT is large enough for both).
	for (unsigned clusters : {4084u, 4085u}) {
		boot_sector s;
		// With one sector to a cluster, the count is simply the number of sectors after the first
		// 100.
		s.b[0x0D] = 1;
		s.put16(0x16, 32);
		s.put32(0x20, 100 + clusters);
		ASSERT_EQ(fat_boot_geometry_from(s.b, 512, &g, 0), 0);
		EXPECT_EQ(g.clusters, clusters);
		EXPECT_EQ(g.fat_width, clusters == 4084 ? 12u : 16u);
	}

	// A FAT too short for the volume caps the count silently.
	boot_sector short_fat;
	short_fat.put16(0x16, 4);
	ASSERT_EQ(fat_boot_geometry_from(short_fat.b, 512, &g, 0), 0);
	// 4 sectors hold 1024 entries of 16 bits; the first two name no cluster, which leaves 1022.
	EXPECT_EQ(g.clusters, 4u * 512 * 8 / 16 - 2);

	// FAT32 by its fields alone, even with few clusters.
	boot_sector f32;
	// No fixed root and a 16-bit FAT length of 0 mark FAT32. The length then comes from 0x24 and
	// the root's first cluster from 0x2C.
	f32.put16(0x11, 0);
	f32.put16(0x16, 0);
	f32.put32(0x24, 16);
	f32.put32(0x2C, 2);
	f32.put16(0x30, 0);
	ASSERT_EQ(fat_boot_geometry_from(f32.b, 512, &g, 0), 0);
	EXPECT_EQ(g.fat_width, 32u);
	// The field at 0x30 was set to 0, and sector 1 is used in its place.
	EXPECT_EQ(g.fsinfo_sector, 1u);
	EXPECT_EQ(g.root_dir_cluster, 2u);

	boot_sector odd_root;
	// 17 entries take 544 bytes, which is not a whole number of 512-byte sectors.
	odd_root.put16(0x11, 17);
	host_log.clear();
	EXPECT_EQ(fat_boot_geometry_from(odd_root.b, 512, &g, 0), -EINVAL);
	EXPECT_NE(host_log.find("FAT: bogus directroy-entries per block (17)"), std::string::npos) << host_log;

	// A data area past the end of the volume holds no cluster.
	boot_sector tiny;
	// The volume ends at sector 50, before the data would start at 100. The count must come out as
	// 0 and not wrap round to a huge number.
	tiny.put32(0x20, 50);
	ASSERT_EQ(fat_boot_geometry_from(tiny.b, 512, &g, 0), 0);
	EXPECT_EQ(g.clusters, 0u);
}

TEST(fat_entries, fat12_straddling_entry_and_neighbours)
{
	// Entry 341 starts at byte 511: its second byte is the next sector's first.
	EXPECT_EQ(341 + 341 / 2, 511);
	u8 sector0[512], sector1[512];
	// The two fill patterns make a write outside the entry's 12 bits visible.
	memset(sector0, 0xAA, sizeof(sector0));
	memset(sector1, 0x55, sizeof(sector1));
	// The two bytes are passed by separate pointers, since they may lie in different buffers.
	fat12_ent_encode(&sector0[511], &sector1[0], 341, 0xABC);
	EXPECT_EQ(fat12_ent_decode(&sector0[511], &sector1[0], 341), 0xABC);
	EXPECT_EQ(sector0[511], (u8)((0xC << 4) | 0xA)); // low nibble of byte 0 belongs to entry 340
	EXPECT_EQ(sector1[0], 0xAB);
	EXPECT_EQ(sector1[1], 0x55);

	// Even and odd entries sharing byte 1 of a pair leave each other alone.
	u8 pair[3] = {0, 0, 0};
	// The three bytes stand for bytes 3 to 5 of a table. After both stores they are 0x23, 0x61,
	// 0x45: the middle byte holds the top of 0x123 in its low half and the bottom of 0x456 in its
	// high half.
	fat12_ent_encode(&pair[0], &pair[1], 2, 0x123);
	fat12_ent_encode(&pair[1], &pair[2], 3, 0x456);
	EXPECT_EQ(fat12_ent_decode(&pair[0], &pair[1], 2), 0x123);
	EXPECT_EQ(fat12_ent_decode(&pair[1], &pair[2], 3), 0x456);
	// FAT_EOF is wider than 12 bits, so it must be cut to 0xFFF without spilling into entry 3.
	fat12_ent_encode(&pair[0], &pair[1], 2, FAT_EOF);
	EXPECT_EQ(pair[0], 0xFF);
	EXPECT_EQ(fat12_ent_decode(&pair[0], &pair[1], 2), FAT_EOF);
	EXPECT_EQ(fat12_ent_decode(&pair[1], &pair[2], 3), 0x456);
}

TEST(fat_entries, end_values_and_reserved_bits)
{
	struct {
		// The end range starts at 0xFFF7: that value reads as FAT_EOF too, while 0xFFF6 is still a
		// cluster number.
		u16 raw;
		int want;
	} f16[] = {{0, 0}, {2, 2}, {0xFFF6, 0xFFF6}, {0xFFF7, FAT_EOF}, {0xFFF8, FAT_EOF}, {0xFFFF, FAT_EOF}};
	for (const auto &c : f16)
		EXPECT_EQ(fat16_ent_decode(c.raw), c.want) << c.raw;
	u8 f12a[2] = {0xF7, 0x0F}, f12b[2] = {0xF6, 0x0F};
	EXPECT_EQ(fat12_ent_decode(&f12a[0], &f12a[1], 2), FAT_EOF);
	EXPECT_EQ(fat12_ent_decode(&f12b[0], &f12b[1], 2), 0xFF6);
	EXPECT_EQ(fat32_ent_decode(0xF0000005u), 5);
	// The top 4 bits of a FAT32 entry are not part of the number. Decoding drops them, and
	// encoding takes them over from the old value, so 0xF0000005 with 7 becomes 0xF0000007.
	EXPECT_EQ(fat32_ent_encode(0xF0000005u, 7), 0xF0000007u);
	EXPECT_EQ(fat32_ent_decode(0x0FFFFFF7u), FAT_EOF);
	EXPECT_EQ(fat32_ent_decode(0x0FFFFFF6u), 0x0FFFFFF6);
	EXPECT_EQ(fat32_ent_encode(0xA0000000u, FAT_EOF), 0xAFFFFFFFu);
}

TEST(fat_dos_time, against_python_datetime_both_ways)
{
	for (const auto &r : dos_time_oracle) {
		// DOS times count in steps of two seconds, so an exact match both ways needs even seconds
		// in the table.
		EXPECT_EQ(fat_dos_time_to_unix_tz(0, 1, r.time, r.date), r.unix_seconds) << r.unix_seconds;
		u16 time, date;
		fat_unix_to_dos_tz(0, 1, r.unix_seconds, &time, &date);
		EXPECT_EQ(time, r.time) << r.unix_seconds;
		EXPECT_EQ(date, r.date) << r.unix_seconds;
	}
}

TEST(fat_dos_time, before_1980_and_time_zones)
{
	u16 time, date;
	fat_unix_to_dos_tz(0, 1, 157766400 /* 1975-01-01 */, &time, &date);
	// DOS dates start at 1980-01-01, and an earlier time is raised to that: year 0, month 1, day
	// 1, midnight.
	EXPECT_EQ(time, 0);
	EXPECT_EQ(date, (1 << 5) | 1);
	// 60 minutes west: 12:00 UTC is 11:00 on disk, and reads back as 12:00.
	const long noon = 951825600; // 2000-02-29 12:00:00 UTC
	fat_unix_to_dos_tz(60, 0, noon, &time, &date);
	EXPECT_EQ(time, 11 << 11);
	// The year counts from 1980 and sits above 4 bits of month and 5 of day: 2000 is 20.
	EXPECT_EQ(date, (20 << 9) | (2 << 5) | 29);
	EXPECT_EQ(fat_dos_time_to_unix_tz(60, 0, time, date), noon);
	fat_unix_to_dos_tz(60, 1, noon, &time, &date);
	EXPECT_EQ(time, 12 << 11) << "tz=UTC ignores the zone";
}

struct options_case : ::testing::Test {
	struct fat_mount_settings o;
	int debug = 0;
	void SetUp() override { host_log.clear(); }
	// The parser gets a writable copy of the text. The settings go back to the defaults on each
	// call, with masks of 022, so the loops free the old ones before parsing again.
	int parse(const char *text, bool vfat)
	{
		fat_default_options(&o, vfat, 0, 0, 022);
		std::string copy = text;
		return fat_parse_options(copy.data(), vfat, 0, &debug, &o);
	}
	// With a null iocharset the listing leaves that option out.
	std::string listing(const char *iocharset = nullptr)
	{
		host_seq_file m;
		fat_list_options(&m, &o, "cp437", iocharset);
		return m.out;
	}
	void TearDown() override { fat_free_options(&o); }
};

TEST_F(options_case, msdos_listing_and_the_obsolete_line)
{
	ASSERT_EQ(parse("uid=1000,quiet,debug,conv=binary", false), 0);
	// debug comes back through its own variable and does not appear in the listing.
	EXPECT_EQ(debug, 1);
	EXPECT_EQ(listing(), ",uid=1000,fmask=0022,dmask=0022,codepage=cp437,quiet");
	EXPECT_EQ(host_log, "<6>FAT: \"conv=binary\" option is obsolete, not supported now\n");
	ASSERT_EQ(parse("dotsOK=yes,nocase,check=s,,showexec", false), 0);
	// The listing has a fixed order, not the order given. The empty option between the two commas
	// is skipped, and uid and quiet from the first parse are gone.
	EXPECT_EQ(listing(), ",fmask=0022,dmask=0022,codepage=cp437,check=s,showexec,dotsOK=yes,nocase");
}

TEST_F(options_case, refusals)
{
	struct {
		const char *text;
		bool vfat;
		const char *message;
	} cases[] = {
		{"bogus", false, "FAT: Unrecognized mount option \"bogus\" or missing value"},
		{"iocharset=utf8x", false, "FAT: Unrecognized mount option \"iocharset=utf8x\" or missing value"},
		{"dots", true, "FAT: Unrecognized mount option \"dots\" or missing value"},
		{"uid=abc", false, ""},
		{"umask=9", true, ""},
	};
	// An empty message means that only the error code is checked. "umask=9" fails because the mask
	// is octal and 9 is not an octal digit.
	for (const auto &c : cases) {
		host_log.clear();
		EXPECT_EQ(parse(c.text, c.vfat), -EINVAL) << c.text;
		if (*c.message) {
			EXPECT_NE(host_log.find(c.message), std::string::npos) << c.text << ": " << host_log;
		}
		fat_free_options(&o);
	}
}

TEST_F(options_case, vfat_shortname_rules_and_flags)
{
	struct {
		const char *text;
		unsigned short shortname;
		const char *listed;
	} cases[] = {
		{"shortname=lower", 0x0101, ""},
		{"shortname=win95", 0x0102, ",shortname=win95"},
		{"shortname=winnt", 0x0204, ",shortname=winnt"},
		{"shortname=mixed", 0x0104, ",shortname=mixed"},
		{"nocase", 0x0102, ",shortname=win95"},
	};
	for (const auto &c : cases) {
		ASSERT_EQ(parse(c.text, true), 0) << c.text;
		// On vfat, "nocase" gives the same value as "shortname=win95". The value for "lower" is
		// the default and is therefore not listed.
		EXPECT_EQ(o.shortname, c.shortname) << c.text;
		EXPECT_EQ(listing("ascii"), std::string(",fmask=0022,dmask=0022,codepage=cp437,iocharset=ascii") + c.listed);
		fat_free_options(&o);
	}
	ASSERT_EQ(parse("utf8,uni_xlate,nonumtail,iocharset=iso8859-1,iocharset=utf8,tz=UTC,allow_utime=0777", true), 0);
	EXPECT_NE(host_log.find("utf8 is not a recommended IO charset"), std::string::npos);
	// Of two iocharset options the later one wins.
	EXPECT_STREQ(o.iocharset, "utf8");
	EXPECT_EQ(o.utf8, 0u) << "uni_xlate turns utf8 off";
	EXPECT_EQ(o.numeric_tail, 0u);
	// Only the group and other write bits are kept: 0777 & 0022 = 0022.
	EXPECT_EQ(o.allow_utime, 0022);
	EXPECT_EQ(listing("utf8"),
		  ",fmask=0022,dmask=0022,allow_utime=0022,codepage=cp437,iocharset=utf8,uni_xlate,nonumtail,tz=UTC");
}

TEST_F(options_case, allow_utime_follows_dmask_unless_given)
{
	ASSERT_EQ(parse("dmask=007", true), 0);
	// Without the option, the value is the write bits that dmask leaves open: ~007 & 0022 = 0020.
	EXPECT_EQ(o.allow_utime, 0020);
	fat_free_options(&o);
	ASSERT_EQ(parse("umask=0", true), 0);
	EXPECT_EQ(o.allow_utime, 0022);
}

TEST(fat_checksum, of_an_alias)
{
	// s = ror(s) + byte over "README  TXT", by hand.
	const u8 *name = (const u8 *)"README  TXT";
	u8 s = 0;
	for (int i = 0; i < 11; i++)
		s = (u8)((((s & 1) << 7) | (s >> 1)) + name[i]);
	EXPECT_EQ(fat_checksum(name), s);
}

} // namespace
