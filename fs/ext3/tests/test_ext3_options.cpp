// ext3's mount options on the host: what each sets, the refusals with
// their messages, and the remount-only and mount-only words.
#include <gtest/gtest.h>
#include <quarn/ext3_fs.h>
#include <quarn/fs.h>
#include <quarn/string.h>
#include "fake_seq_file.h"
#include "host_shims.h"
#include <string>

namespace {

// Runs the option parser, the superblock-location reader and the option lister on a superblock and
// info record built in memory. The fixture links the two, starts s_mount_options from ordered
// data, reservation and errors=remount-ro, and empties host_log, so a test can check the bits and
// the messages of a parse together. Numbers that do not belong in sbi come back through inum,
// devnum and count. The tests that walk a table call SetUp again for each row, because options add
// up in sbi from one parse to the next.
struct ext3_mount_options : ::testing::Test {
	struct super_block sb{};
	struct ext3_fs_info sbi{};
	unsigned long inum = 0, devnum = 0;
	u32 count = 0;
	void SetUp() override
	{
		sbi = {};
		sb.s_flags = 0;
		sb.s_fs_info = &sbi;
		sbi.s_mount_options = EXT3_MOUNT_ORDERED_DATA | EXT3_MOUNT_RESERVATION | EXT3_MOUNT_ERRORS_RO;
		host_log.clear();
	}
	int parse(const char *text, int remount = 0)
	{
		// The parser takes a writable char pointer, so it works on a copy and never on the string
		// literal.
		std::string copy = text;
		return ext3_parse_mount_options(copy.data(), &sb, &inum, &devnum, &count, remount);
	}
};

} // namespace

TEST_F(ext3_mount_options, words_and_their_bits)
{
	struct row {
		const char *options;
		// After the parse all bits of set must be on and all bits of clear off; bits in neither go
		// unchecked.
		unsigned long set, clear;
	} rows[] = {
		{"minixdf", EXT3_MOUNT_MINIX_DF, 0},
		{"minixdf,bsddf", 0, EXT3_MOUNT_MINIX_DF},
		{"bsdgroups", EXT3_MOUNT_GRPID, 0},
		{"grpid,sysvgroups", 0, EXT3_MOUNT_GRPID},
		{"errors=panic", EXT3_MOUNT_ERRORS_PANIC, EXT3_MOUNT_ERRORS_RO | EXT3_MOUNT_ERRORS_CONT},
		{"errors=continue", EXT3_MOUNT_ERRORS_CONT, EXT3_MOUNT_ERRORS_RO | EXT3_MOUNT_ERRORS_PANIC},
		{"data=writeback", EXT3_MOUNT_WRITEBACK_DATA, 0},
		{"data=journal", EXT3_MOUNT_JOURNAL_DATA, EXT3_MOUNT_ORDERED_DATA},
		{"noreservation,,nobh", EXT3_MOUNT_NOBH, EXT3_MOUNT_RESERVATION},
		{"barrier=1", EXT3_MOUNT_BARRIER, 0},
		{"barrier=1,barrier=0", 0, EXT3_MOUNT_BARRIER},
		{"noload,abort,journal=update", EXT3_MOUNT_NOLOAD | EXT3_MOUNT_ABORT | EXT3_MOUNT_UPDATE_JOURNAL, 0},
		{"sb=8193,noquota", 0, 0},
	};
	for (auto &r : rows) {
		SetUp();
		EXPECT_EQ(parse(r.options), 1) << r.options;
		// Comparing with r.set asks for all of its flags: the row with noload, abort and
		// journal=update passes only when all three are on.
		EXPECT_EQ(sbi.s_mount_options & r.set, r.set) << r.options;
		EXPECT_EQ(sbi.s_mount_options & r.clear, 0u) << r.options;
	}
}

TEST_F(ext3_mount_options, numbers)
{
	EXPECT_EQ(parse("resuid=7,resgid=9,journal=12,journal_dev=2049"), 1);
	EXPECT_EQ(sbi.s_reserved_uid, 7u);
	EXPECT_EQ(sbi.s_reserved_gid, 9u);
	EXPECT_EQ(inum, 12u);
	EXPECT_EQ(devnum, 2049u);
	EXPECT_EQ(parse("commit=0"), 1);
	EXPECT_EQ(sbi.s_commit_jiffies, 5000u) << "0 means five seconds";
	EXPECT_EQ(parse("commit=17"), 1);
	// The field holds jiffies, not seconds: at the host's 1000 a second, 17 becomes 17000.
	EXPECT_EQ(sbi.s_commit_jiffies, 17000u);
	EXPECT_EQ(parse("resize=5000", 1), 1);
	EXPECT_EQ(count, 5000u);
}

TEST_F(ext3_mount_options, refusals_say_why)
{
	struct row {
		const char *options;
		int remount;
		const char *message;
	} rows[] = {
		{"bogus", 0, "EXT3-fs: Unrecognized mount option \"bogus\" or missing value"},
		{"resuid=x", 0, "Unrecognized mount option \"resuid=x\""},
		{"sb=12x", 0, "Unrecognized mount option \"sb=12x\""},
		{"resize", 0, "EXT3-fs: resize option only available for remount"},
		{"resize=10", 0, "EXT3-fs: resize option only available for remount"},
		{"resize", 1, "Unrecognized mount option \"resize\" or missing value"},
		{"journal=12", 1, "EXT3-fs: cannot specify journal on remount"},
		{"journal=update", 1, "EXT3-fs: cannot specify journal on remount"},
		{"data=writeback", 1, "EXT3-fs: cannot change data mode on remount"},
	};
	for (auto &r : rows) {
		SetUp();
		EXPECT_EQ(parse(r.options, r.remount), 0) << r.options;
		// A substring is enough, and SetUp has just emptied the log, so a match comes from this
		// row.
		EXPECT_NE(host_log.find(r.message), std::string::npos) << r.options << ": " << host_log;
	}
	// The fixture starts in ordered mode, so this asks for no change, unlike data=writeback above.
	SetUp();
	EXPECT_EQ(parse("data=ordered", 1), 1) << "the same mode on remount";
}

TEST_F(ext3_mount_options, unsupported_words_only_say_so)
{
	EXPECT_EQ(parse("acl,usrquota,grpjquota=aquota.group,jqfmt=vfsv0"), 1);
	EXPECT_NE(host_log.find("EXT3 (no)acl options not supported"), std::string::npos);
	EXPECT_NE(host_log.find("EXT3-fs: quota options not supported."), std::string::npos);
	EXPECT_NE(host_log.find("EXT3-fs: journaled quota options not supported."), std::string::npos);
	// Set by hand first, so the check shows that even an empty option text clears it.
	sb.s_flags = MS_POSIXACL;
	EXPECT_EQ(parse(""), 1);
	EXPECT_EQ(sb.s_flags & MS_POSIXACL, 0u) << "access-control lists stay off";
}

TEST_F(ext3_mount_options, superblock_location_comes_first)
{
	struct row {
		const char *options;
		unsigned long location;
		const char *rest; // what the parser gets
		bool parses;
	} rows[] = {
		{"sb=8193", 8193, "", true},
		{"sb=0x2001,ro_words_next", 0x2001, "ro_words_next", false},
		{"sb=32768,errors=panic", 32768, "errors=panic", true},
		{"errors=panic,sb=5", 1, "errors=panic,sb=5", true},
		{"sb=12x", 1, "sb=12x", false},
	};
	for (auto &r : rows) {
		SetUp();
		std::string copy = r.options;
		// The call moves this pointer past a leading sb= word and its comma, while copy keeps the
		// bytes alive. An sb= that is not first stays in the text and the location is 1, as for
		// errors=panic,sb=5.
		char *data = copy.data();
		EXPECT_EQ(ext3_get_sb_location(&data), r.location) << r.options;
		EXPECT_STREQ(data, r.rest) << r.options;
		EXPECT_EQ(ext3_parse_mount_options(data, &sb, &inum, &devnum, &count, 0), r.parses ? 1 : 0) << r.options;
	}
	// The bad specification is the last row, so its message is still in the log.
	EXPECT_NE(host_log.find("EXT3-fs: Invalid sb specification: sb=12x"), std::string::npos) << host_log;
}

extern "C" int seq_puts(struct seq_file *m, const char *s)
{
	// The cast holds only for a seq_file that is part of a host_seq_file, as in the listing test.
	static_cast<host_seq_file *>(m)->out += s;
	return 0;
}

TEST_F(ext3_mount_options, listing_shows_what_differs_from_the_defaults)
{
	static ext3_disk_super es;
	sbi.s_es = &es;
	struct row {
		const char *options;
		// What the disk asks for by itself. errors=remount-ro is listed against
		// EXT3_ERRORS_CONTINUE but not against EXT3_ERRORS_RO, where it changes nothing.
		u16 errors_behaviour;
		u32 defaults;
		const char *listed;
	} rows[] = {
		{"", EXT3_ERRORS_RO, 0, ",data=ordered"},
		{"commit=0", EXT3_ERRORS_RO, 0, ",commit=5,data=ordered"},
		{"errors=remount-ro", EXT3_ERRORS_CONTINUE, 0, ",errors=remount-ro,data=ordered"},
		{"errors=remount-ro", EXT3_ERRORS_RO, 0, ",data=ordered"},
		{"errors=panic,data=writeback,barrier=1", EXT3_ERRORS_RO, 0, ",errors=panic,barrier=1,data=writeback"},
		{"nogrpid,nouser_xattr", EXT3_ERRORS_RO, EXT3_DEFM_BSDGROUPS | EXT3_DEFM_XATTR_USER,
		 ",nogrpid,nouser_xattr,data=ordered"},
		{"minixdf,grpid,resuid=3,noreservation,nobh,data=journal", EXT3_ERRORS_RO, 0,
		 ",minixdf,grpid,resuid=3,noreservation,nobh,data=journal"},
	};
	for (auto &r : rows) {
		SetUp();
		// SetUp has just wiped sbi, and the pointer with it.
		sbi.s_es = &es;
		sbi.s_super_location = 1;
		es.errors = r.errors_behaviour;
		es.default_mount_opts = r.defaults;
		ASSERT_EQ(parse(r.options), 1) << r.options;
		host_seq_file m;
		EXPECT_EQ(ext3_list_options(&m, &sb), 0);
		EXPECT_EQ(m.out, r.listed) << r.options;
	}
	sbi.s_super_location = 8193;
	host_seq_file m;
	(void)ext3_list_options(&m, &sb);
	// rfind from position 0 matches only at the start, so sb= must lead the listing.
	EXPECT_EQ(m.out.rfind(",sb=8193,", 0), 0u) << m.out;
}
