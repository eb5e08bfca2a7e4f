// ext2's mount options on the host: what each word sets, the refusals, the
// notices of the unsupported ones, the superblock location in front, the
// mount-table listing, and the largest file per block size.
#include <gtest/gtest.h>
#include <quarn/fs.h>
#include <quarn/string.h>
#include "../ext2.h"
#include "fake_seq_file.h"
#include "host_shims.h"
#include <string>

namespace {

// The word a fresh fixture starts from: reservations on and errors remounting read-only. The clear
// masks in the tests below count on these bits being set beforehand; without opt_errors_ro here,
// "errors=panic" could not be seen to replace it.
constexpr unsigned long defaults = opt_reservation | opt_errors_ro;

// Holds a zeroed superblock and mount record, joined by s_es. gtest runs SetUp once per test, so
// the table loops call it again for each row; otherwise bits and log text from one row would leak
// into the next.
struct ext2_mount_options : ::testing::Test {
	struct ext3_disk_super es{};
	struct ext2_mount_info sbi{};
	void SetUp() override
	{
		es = {};
		sbi = {};
		sbi.s_es = &es;
		sbi.s_sb_block = 1;
		sbi.s_mount_opt = defaults;
		host_log.clear();
	}
	int parse(const char *text)
	{
		// The parser takes a writable char pointer, so the literal is copied into a string that
		// lives until the call returns.
		std::string copy = text;
		return ext2_parse_options(copy.data(), &sbi);
	}
	std::string listing()
	{
		// Passed on as a plain seq_file; seq_puts below casts it back, so the listing must be
		// given a host_seq_file.
		host_seq_file m;
		ext2_list_options(&m, &sbi);
		return m.out;
	}
};

} // namespace

extern "C" int seq_puts(struct seq_file *m, const char *s)
{
	static_cast<host_seq_file *>(m)->out += s;
	return 0;
}

TEST_F(ext2_mount_options, words_and_their_bits)
{
	const struct row {
		const char *options;
		// Bits that must all be on, and bits that must all be off, after the parse. Bits in
		// neither mask are not checked.
		unsigned long set, clear;
	} rows[] = {
		{"minixdf", opt_minix_df, 0},
		{"minixdf,bsddf", 0, opt_minix_df},
		{"bsdgroups", opt_grpid, 0},
		{"grpid,sysvgroups", 0, opt_grpid},
		{"errors=panic", opt_errors_panic, opt_errors_ro | opt_errors_cont},
		{"errors=panic,errors=continue", opt_errors_cont, opt_errors_ro | opt_errors_panic},
		{"errors=continue,errors=remount-ro", opt_errors_ro, opt_errors_cont},
		{"nouid32,debug,nobh", opt_no_uid32 | opt_debug | opt_nobh, 0},
		{"oldalloc", opt_oldalloc, 0},
		{"oldalloc,orlov", 0, opt_oldalloc},
		{"user_xattr", opt_xattr_user, 0},
		{"user_xattr,nouser_xattr", 0, opt_xattr_user},
		{"noreservation,,check=none", 0, opt_reservation},
		{"noreservation,reservation,nocheck,noquota,sb=8193", opt_reservation, 0},
	};
	for (const auto &r : rows) {
		SetUp();
		EXPECT_EQ(parse(r.options), 1) << r.options;
		EXPECT_EQ(sbi.s_mount_opt & r.set, r.set) << r.options;
		EXPECT_EQ(sbi.s_mount_opt & r.clear, 0u) << r.options;
	}
	SetUp();
	// 70000 does not fit in 16 bits: a group id cut to that width would come back as 4464.
	EXPECT_EQ(parse("resuid=7,resgid=70000"), 1);
	EXPECT_EQ(sbi.s_resuid, 7u);
	EXPECT_EQ(sbi.s_resgid, 70000u);
}

TEST_F(ext2_mount_options, refusals_are_silent_and_notices_do_not_refuse)
{
	// Unknown words, missing or malformed numbers and unknown values all give 0, and the log must
	// stay empty.
	for (const char *bad : {"bogus", "resuid=x", "resgid=", "sb=12x", "errors=sometimes", "data=journal"}) {
		SetUp();
		EXPECT_EQ(parse(bad), 0) << bad;
		EXPECT_EQ(host_log, "") << bad;
	}
	const struct row {
		const char *option, *notice;
	} notices[] = {
		{"acl", "EXT2 (no)acl options not supported\n"},
		{"noacl", "EXT2 (no)acl options not supported\n"},
		{"xip", "EXT2 xip option not supported\n"},
		{"quota", "EXT2-fs: quota operations not supported.\n"},
		{"usrquota", "EXT2-fs: quota operations not supported.\n"},
		{"grpquota", "EXT2-fs: quota operations not supported.\n"},
		{"reservation", "reservations ON\n"},
		{"noreservation", "reservations OFF\n"},
	};
	for (const auto &n : notices) {
		SetUp();
		EXPECT_EQ(parse(n.option), 1) << n.option;
		// Searches the log instead of comparing it whole, so other messages beside the notice do
		// not fail the row.
		EXPECT_NE(host_log.find(n.notice), std::string::npos) << n.option << ": " << host_log;
	}
}

TEST_F(ext2_mount_options, superblock_location_comes_first)
{
	const struct row {
		const char *options;
		unsigned long location;
		const char *rest; // what the parser gets
		bool parses;
	} rows[] = {
		{"sb=8193", 8193, "", true},
		{"sb=8193,nouid32", 8193, "nouid32", true},
		{"sb=0x2001,minixdf", 0x2001, "minixdf", true},
		{"sb=010", 8, "", true},
		{"errors=panic,sb=5", 1, "errors=panic,sb=5", true},
		{"sb=12x", 1, "sb=12x", false},
	};
	// Only an sb= at the very front is consumed, along with its comma; the number may be hex or
	// octal, so 010 gives 8. In "errors=panic,sb=5" the location stays 1 and the text is
	// untouched. A malformed number also leaves the text alone, and the parser then refuses it.
	for (const auto &r : rows) {
		SetUp();
		std::string copy = r.options;
		char *data = copy.data();
		EXPECT_EQ(ext2_get_sb_location(&data), r.location) << r.options;
		EXPECT_STREQ(data, r.rest) << r.options;
		EXPECT_EQ(ext2_parse_options(data, &sbi), r.parses ? 1 : 0) << r.options;
	}
	// SetUp clears the log for each row, so this sees only the last row's messages; the malformed
	// row has to stay last.
	EXPECT_NE(host_log.find("EXT2-fs: Invalid sb specification: sb=12x\n"), std::string::npos) << host_log;
	char *none = nullptr;
	EXPECT_EQ(ext2_get_sb_location(&none), 1u);
}

TEST_F(ext2_mount_options, the_listing_shows_what_differs_from_the_superblock)
{
	// With the default word, location 1 and a zeroed superblock there is nothing to show.
	EXPECT_EQ(listing(), "");
	sbi.s_sb_block = 8193;
	sbi.s_mount_opt = opt_minix_df | opt_grpid | opt_errors_cont | opt_no_uid32 |
			  opt_debug | opt_oldalloc | opt_xattr_user | opt_nobh;
	sbi.s_resuid = 5;
	EXPECT_EQ(listing(), ",sb=8193,minixdf,grpid,resuid=5,errors=continue,nouid32,debug,oldalloc,user_xattr,nobh,"
			     "noreservation");
	// Clearing what the superblock turns on shows as its no-form; the
	// superblock's reserved ids show whatever they became.
	SetUp();
	// The superblock asks for both features while the mount word has neither, so both appear in
	// their no-form. The group id is 0 against the superblock's 100 and is listed; the user id is
	// 0 on both sides and is not.
	es.default_mount_opts = EXT2_DEFM_BSDGROUPS | EXT2_DEFM_XATTR_USER;
	es.def_resgid = 100;
	es.errors = EXT2_ERRORS_PANIC;
	EXPECT_EQ(listing(), ",nogrpid,resgid=0,errors=remount-ro,nouser_xattr");
	es.errors = 2;
	sbi.s_mount_opt |= opt_errors_panic;
	sbi.s_mount_opt &= ~opt_errors_ro;
	EXPECT_EQ(listing(), ",nogrpid,resgid=0,errors=panic,nouser_xattr");
}

TEST(ext2_max_size, the_map_or_the_sector_count_governs)
{
	// With 1K blocks the map governs: 12 + 256 + 256^2 + 256^3 = 16843020 blocks. With 2K it does
	// too: 12 + 512 + 512^2 + 512^3 = 134480396.
	EXPECT_EQ(ext2_max_size(10), 16843020ll * 1024);
	// With 4K blocks the map would reach 1074791436 blocks, so the sector count governs: 2^32 - 1
	// sectors of 512 bytes make 536870911 whole blocks, less 1050627 for the pointer blocks,
	// leaving 535820284.
	EXPECT_EQ(ext2_max_size(12), 535820284ll * 4096);
	EXPECT_EQ(ext2_max_size(11), 134480396ll * 2048);
}
