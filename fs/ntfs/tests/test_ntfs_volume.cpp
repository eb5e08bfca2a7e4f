// The volume's boot sector checks, its geometry and the MFT zone.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/ratelimit.h>
#include <quarn/string.h>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include "../ntfs.h"
#include "host_shims.h"

// The number parser shares a file with the formatter, which names symbols.
extern "C" int sprint_symbol(char *buffer, unsigned long address) { return sprintf(buffer, "0x%lx", address); }

// The messages' rate limit, refusing while this is set.
static bool ratelimit_refuses;
// Zero makes the reporters drop a message, so messages pass unless ratelimit_refuses is set.
extern "C" int __ratelimit(struct rate_limit_state *) { return !ratelimit_refuses; }

namespace {

void put16(u8 *p, u16 v) { p[0] = (u8)v, p[1] = (u8)(v >> 8); }
// Lowest byte first, the on-disk order: 8000 * 8 = 64000 = 0xFA00 is stored as 00 FA and six zero
// bytes.
void put64(u8 *p, u64 v)
{
	for (int i = 0; i < 8; i++)
		p[i] = (u8)(v >> 8 * i);
}

// 4 KiB clusters of 512-byte sectors, 1 KiB records, 8000 clusters.
std::vector<u8> boot_sector()
{
	std::vector<u8> b(512, 0);
	memcpy(&b[3], "NTFS    ", 8);
	put16(&b[0x0B], 512);
	b[0x0D] = 8;
	// This field counts sectors, 8 to a cluster; the two at 0x30 and 0x38 hold cluster numbers, of
	// $MFT and its mirror, and both must lie below 8000.
	put64(&b[0x28], 8000 * 8);
	put64(&b[0x30], 4);
	put64(&b[0x38], 4000);
	// Read as a signed byte, a negative value is a power of two in bytes and a positive one a
	// count of clusters: 0xF6 is -10, so 1024 bytes, while the 1 at 0x44 makes index records one
	// cluster, 4096 bytes.
	b[0x40] = 0xF6;
	b[0x44] = 1;
	put64(&b[0x48], 0x1122334455667788ull);
	put16(&b[0x1FE], 0xAA55);
	return b;
}

// vol.sb points into the same object, so a copied fixture would still refer to the first one's sb.
// Construction also empties the shared host_log, so a message found later was logged after this
// fixture was made.
struct fixture {
	struct super_block sb = {};
	struct ntfs_mount_info vol = {};
	fixture()
	{
		strcpy(sb.s_id, "sda");
		sb.s_blocksize = 512;
		vol.sb = &sb;
		host_log.clear();
	}
};

TEST(ntfs_mount_info, boot_sector_checks)
{
	// Each row after the first spoils a good sector. The 4096 x 32 row makes clusters of 131072
	// bytes; 0xF8 is -8, records of 256 bytes; 0xE0 is -32. The last two rows must still be
	// accepted, with a warning.
	static const struct {
		const char *name;
		void (*spoil)(std::vector<u8> &b);
		bool ok;
		const char *warning;
	} cases[] = {
		{"as made", [](std::vector<u8> &) {}, true, nullptr},
		{"another OEM id", [](std::vector<u8> &b) { b[3] = 'X'; }, false, nullptr},
		{"8192 bytes per sector", [](std::vector<u8> &b) { put16(&b[0x0B], 8192); }, false, nullptr},
		{"4096 x 32 sectors", [](std::vector<u8> &b) { put16(&b[0x0B], 4096), b[0x0D] = 32; }, false, nullptr},
		{"3 sectors per cluster", [](std::vector<u8> &b) { b[0x0D] = 3; }, false, nullptr},
		{"reserved sectors", [](std::vector<u8> &b) { b[0x0E] = 1; }, false, nullptr},
		{"large sectors", [](std::vector<u8> &b) { b[0x20] = 1; }, false, nullptr},
		{"records of 2^-8", [](std::vector<u8> &b) { b[0x40] = 0xF8; }, false, nullptr},
		{"records of 3 clusters", [](std::vector<u8> &b) { b[0x40] = 3; }, false, nullptr},
		{"index records of 2^-32", [](std::vector<u8> &b) { b[0x44] = 0xE0; }, false, nullptr},
		{"no end marker", [](std::vector<u8> &b) { put16(&b[0x1FE], 0); }, true, "Invalid end of sector marker."},
		{"wrong checksum", [](std::vector<u8> &b) { b[0x50] = 1; }, true, "Invalid boot sector checksum."},
	};
	for (const auto &c : cases) {
		auto b = boot_sector();
		c.spoil(b);
		// The verdict must be the same both ways; silent may suppress just the message.
		for (bool silent : {false, true}) {
			fixture f;
			EXPECT_EQ(is_boot_sector_ntfs(&f.sb, b.data(), silent), c.ok) << c.name;
			// A null warning stops the && before find, which must not be given a null pointer.
			// Such rows therefore test the verdict alone.
			bool warned = c.warning && host_log.find(c.warning) != std::string::npos;
			EXPECT_EQ(warned, c.warning && !silent) << c.name << " silent " << silent << ": " << host_log;
		}
	}
}

TEST(ntfs_mount_info, geometry)
{
	fixture f;
	auto b = boot_sector();
	ASSERT_TRUE(parse_ntfs_boot_sector(&f.vol, b.data())) << host_log;
	EXPECT_EQ(f.vol.cluster_bytes, 4096u);
	EXPECT_EQ(f.vol.mft_record_bytes, 1024u) << "-10 means 2^10 bytes";
	EXPECT_EQ(f.vol.index_record_bytes, 4096u);
	EXPECT_EQ(f.vol.total_clusters, 8000);
	EXPECT_EQ(f.vol.mirror_records, 4u);
	EXPECT_EQ(f.vol.volume_serial, 0x1122334455667788ull);
	// The shifts and masks block and record arithmetic uses.
	EXPECT_EQ(f.vol.sector_log2, 9);
	EXPECT_EQ(f.vol.cluster_log2, 12);
	EXPECT_EQ(f.vol.cluster_offset_mask, 4095u);
	EXPECT_EQ(f.vol.mft_record_log2, 10);
	EXPECT_EQ(f.vol.mft_record_offset_mask, 1023u);
	EXPECT_EQ(f.vol.index_record_log2, 12);
	EXPECT_EQ(f.vol.index_record_offset_mask, 4095u);

	// Clusters run from 0 to 7999, so 8000 is the first number refused; ~0 reads as -1 in a signed
	// field; 0xF3 is -13, records of 8192 bytes; 8 << 32 sectors at 8 per cluster make exactly
	// 2^32 clusters.
	static const struct {
		const char *name;
		void (*spoil)(std::vector<u8> &b);
		const char *line;
	} refused[] = {
		{"$MFT past the end", [](std::vector<u8> &b) { put64(&b[0x30], 8000); },
		 "MFT LCN (8000, 0x1f40) is beyond end of volume.  Weird."},
		{"$MFT below 0", [](std::vector<u8> &b) { put64(&b[0x30], ~0ull); }, "MFT LCN (-1, "},
		{"$MFTMirr past the end", [](std::vector<u8> &b) { put64(&b[0x38], 1ull << 40); }, "MFTMirr LCN ("},
		{"8 KiB records", [](std::vector<u8> &b) { b[0x40] = 0xF3; }, "Mft record size (8192) exceeds"},
		{"2^32 clusters", [](std::vector<u8> &b) { put64(&b[0x28], 8ull << 32); }, "Cannot handle 64-bit clusters."},
	};
	for (const auto &c : refused) {
		fixture g;
		auto bad = boot_sector();
		c.spoil(bad);
		EXPECT_FALSE(parse_ntfs_boot_sector(&g.vol, bad.data())) << c.name;
		// The message is compared as well, so a sector refused for a different reason fails its
		// row.
		EXPECT_NE(host_log.find(c.line), std::string::npos) << c.name << ": " << host_log;
	}

	// A 64 KiB cluster holds 64 records, all mirrored.
	fixture big;
	auto wide = boot_sector();
	wide[0x0D] = 128;
	put64(&wide[0x28], 1000 * 128);
	// The mirror has to move with the size: cluster 4000 would lie past the end of a volume of
	// 1000 clusters and be refused.
	put64(&wide[0x38], 500);
	ASSERT_TRUE(parse_ntfs_boot_sector(&big.vol, wide.data())) << host_log;
	EXPECT_EQ(big.vol.mirror_records, 64u);
}

TEST(ntfs_mount_info, mft_zone)
{
	// Multiplier m reserves m eighths of the volume from $MFT on: 1000 clusters give 125, 250, 375
	// and 500. In the last row 900 + 500, 900 + 250 and 900 + 125 all pass 1000, so the length is
	// halved to 62 and the zone ends at 962.
	static const struct {
		u32 cluster_size;
		s64 clusters, mft_lcn;
		u8 multiplier;
		s64 begin, limit;
	} cases[] = {
		{4096, 1000, 4, 1, 0, 4 + 125},	   // J = 4: the zone starts at 0
		{4096, 1000, 5, 1, 5, 5 + 125},	   // past J it starts at $MFT
		{512, 100000, 16, 1, 0, 16 + 12500},   // J = 32 for small clusters
		{512, 100000, 40, 1, 40, 40 + 12500},
		{4096, 1000, 100, 2, 100, 100 + 250},
		{4096, 1000, 100, 3, 100, 100 + 375},
		{4096, 1000, 100, 4, 100, 100 + 500},
		{4096, 1000, 900, 4, 900, 900 + 62},   // halved until it ends inside the volume
	};
	for (const auto &c : cases) {
		fixture f;
		f.vol.cluster_bytes = c.cluster_size;
		f.vol.total_clusters = c.clusters;
		f.vol.mft_start_lcn = c.mft_lcn;
		f.vol.mft_zone_multiplier = c.multiplier;
		ntfs_setup_mft_zone(&f.vol);
		EXPECT_EQ(f.vol.mft_zone_begin, c.begin) << c.cluster_size << " " << c.mft_lcn;
		EXPECT_EQ(f.vol.mft_zone_limit, c.limit) << c.cluster_size << " " << c.mft_lcn << " x" << (int)c.multiplier;
		EXPECT_EQ(f.vol.upper_data_cursor, c.limit);
		EXPECT_EQ(f.vol.mft_zone_cursor, c.mft_lcn);
		EXPECT_EQ(f.vol.mft_scan_start, 24);
	}
}

TEST(ntfs_mount_info, options)
{
	// on_errors adds up flags: no option gives 4, recover adds 16 to make 20, and together with
	// remount-ro, 2, it makes 18. Rows that expect an error leave the value columns at 0, since
	// those are not compared.
	static const struct {
		const char *opts;
		int err;
		u8 on_errors;
		int zone;
		const char *nls, *line;
	} cases[] = {
		{"", 0, 4, 0, "", nullptr},
		{"errors=remount-ro,errors=recover", 0, 18, 0, "", nullptr},
		{"errors=recover", 0, 20, 0, "", nullptr},
		{"errors=panic", 0, 1, 0, "", nullptr},
		{"errors=bad", -EINVAL, 0, 0, "", "Invalid errors option argument: bad"},
		{"mft_zone_multiplier=7", 0, 4, 1, "", "Invalid mft_zone_multiplier. Using default value, i.e. 1."},
		{"mft_zone_multiplier=0x3", 0, 4, 3, "", nullptr},
		{"show_sys_files=", -EINVAL, 0, 0, "", "The show_sys_files option requires a boolean argument."},
		{"utf8=", 0, 4, 0, "utf8", "Option utf8 is no longer supported"},
		{"utf8=no", 0, 4, 0, "", nullptr},
		{"iocharset=cp437", 0, 4, 0, "cp437", "Option iocharset is deprecated."},
		{"fmask=9", -EINVAL, 0, 0, "", "Invalid fmask option argument: 9"},
		{"uid", -EINVAL, 0, 0, "", "The uid option requires an argument."},
		{"bogus", -EINVAL, 0, 0, "", "Unrecognized mount option bogus."},
		{"bogus,sloppy", 0, 4, 0, "", "Sloppy option given."},
		{"posix=1", 0, 4, 0, "", "Ignoring obsolete option posix."},
	};
	for (const auto &c : cases) {
		fixture f;
		struct ntfs_options o = {};
		// Holds a writable copy, as the parser takes a mutable string and the rows are literals; a
		// new row must fit in 63 characters.
		char buf[64];
		strcpy(buf, c.opts);
		EXPECT_EQ(ntfs_parse_options(&f.sb, buf, &o), c.err) << c.opts;
		if (c.line) {
			EXPECT_NE(host_log.find(c.line), std::string::npos) << c.opts << ": " << host_log;
		}
		if (c.err)
			continue;
		EXPECT_EQ(o.on_errors, c.on_errors) << c.opts;
		EXPECT_EQ(o.mft_zone_multiplier, c.zone) << c.opts;
		EXPECT_STREQ(o.nls, c.nls) << c.opts;
	}
	fixture f;
	struct ntfs_options o = {};
	// umask sets both masks and the later dmask replaces one of them, so fmask stays 022.
	char buf[] = "uid=0x10,gid=010,umask=022,dmask=0700";
	ASSERT_EQ(ntfs_parse_options(&f.sb, buf, &o), 0);
	EXPECT_EQ(o.uid, 16u) << "the base follows the prefix";
	EXPECT_EQ(o.gid, 8u);
	EXPECT_EQ(o.fmask, 022);
	EXPECT_EQ(o.dmask, 0700);
}

} // namespace

TEST(ntfs_mount_info, reporters)
{
	fixture f;
	std::string long_text(2000, 'x');
	static const struct {
		bool with_sb, warning;
		const char *function;
		std::string want;
	} cases[] = {
		{true, false, "load_system_files", "<3>NTFS-fs error (device sda): load_system_files(): text 7\n"},
		{true, true, "ntfs_remount", "<3>NTFS-fs warning (device sda): ntfs_remount(): text 7\n"},
		{false, false, "ntfs_ucstonls", "<3>NTFS-fs error: ntfs_ucstonls(): text 7\n"},
		{false, true, nullptr, "<3>NTFS-fs warning: (): text 7\n"},
	};
	for (const auto &c : cases) {
		host_log.clear();
		(c.warning ? ntfs_report_warning : ntfs_report_error)(c.with_sb ? &f.sb : nullptr, c.function, "text %d", 7);
		EXPECT_EQ(host_log, c.want) << c.want;
	}
	// A text longer than the message buffer is cut, not written past it.
	host_log.clear();
	// ntfs_error fills in the calling function's name, and gtest compiles a test's body as
	// TestBody.
	ntfs_error(&f.sb, "%s", long_text.c_str());
	EXPECT_EQ(host_log.rfind("<3>NTFS-fs error (device sda): TestBody(): xxxx", 0), 0u);
	// The prefix holds no x, so the count is that of the text alone; 1023 is what a buffer of 1024
	// bytes can hold beside its terminator.
	EXPECT_LE(std::count(host_log.begin(), host_log.end(), 'x'), 1023);
	// Refused by the limit: nothing at all.
	host_log.clear();
	ratelimit_refuses = true;
	ntfs_error(&f.sb, "dropped");
	ntfs_warning_in(nullptr, "x", "dropped");
	// The flag is shared by the whole program, so it must be cleared before a later test expects a
	// message.
	ratelimit_refuses = false;
	EXPECT_EQ(host_log, "");
}
