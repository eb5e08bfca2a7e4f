// The journal's on-disk rules on the host: superblock checks, features,
// descriptor capacity, revoke tables and recovery over logs built in memory.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/jbd.h>
#include <quarn/string.h>
#include "host_shims.h"
#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr int BS = 1024;

// A journal device of journal blocks and a file-system device of home
// blocks, both in memory.
struct log_image {
	std::vector<std::vector<u8>> blocks;
	std::map<unsigned long, std::vector<u8>> home;
	unsigned long fs_blocks = 100000;
	// Matched against the log block number in jbd_read_log_block; -1 matches none of the blocks
	// that pass its range check.
	int read_error_at = -1;
};
// The shims below have C signatures without a fixture argument, so they reach the image through
// this pointer. SetUp must set it before a test reads the log, and it is good only while that
// fixture lives.
log_image *img;

// Log fields are big-endian, and jbd_be32 converts in both directions. memcpy avoids an aligned
// u32 access into a byte buffer.
void put32(std::vector<u8> &b, unsigned off, u32 v)
{
	v = jbd_be32(v);
	memcpy(&b[off], &v, 4);
}
u32 get32(const std::vector<u8> &b, unsigned off)
{
	u32 v;
	memcpy(&v, &b[off], 4);
	return jbd_be32(v);
}

struct jbd_log : ::testing::Test {
	log_image image;
	jbd_journal journal{};
	jbd_superblock sb{};
	unsigned long pos = 1; // where the next written log block goes

	// The caches are shared by the whole suite and must exist before SetUp creates a revoke table.
	static void SetUpTestSuite() { ASSERT_EQ(jbd_init_revoke_caches(), 0); }
	static void TearDownTestSuite() { jbd_destroy_revoke_caches(); }
	void SetUp() override
	{
		// The log runs over blocks 1 to 63, as j_last is one past the end. The superblock is the
		// separate sb member, so a test that edits sb changes what the journal sees through
		// j_superblock.
		img = &image;
		image.blocks.assign(64, std::vector<u8>(BS, 0));
		journal.j_blocksize = BS;
		journal.j_maxlen = 64;
		journal.j_first = 1;
		journal.j_last = 64;
		journal.j_superblock = &sb;
		sb.header.magic = jbd_be32(JBD_MAGIC);
		sb.header.block_type = jbd_be32(JBD_SUPERBLOCK_V2);
		sb.block_size = jbd_be32(BS);
		sb.total_blocks = jbd_be32(64);
		sb.first_log_block = jbd_be32(1);
		ASSERT_EQ(jbd_init_revoke(&journal, 256), 0);
		host_log.clear();
	}
	void TearDown() override
	{
		// Records are cleared on both sides of the switch, so neither table still holds any when
		// the tables are destroyed.
		jbd_clear_revoke(&journal);
		jbd_switch_revoke_table(&journal);
		jbd_clear_revoke(&journal);
		jbd_destroy_revoke(&journal);
	}
	// Call this before writing the log: it sets the superblock's tail and also moves the write
	// position there.
	void tail(u32 seq, u32 block)
	{
		sb.tail_sequence = jbd_be32(seq);
		sb.tail_block = jbd_be32(block);
		pos = block;
	}
	std::vector<u8> &next_block()
	{
		auto &b = image.blocks[pos];
		// After block 63, pos + 1 is 64, which equals j_last, so the next write goes to block 1.
		pos = pos + 1 >= journal.j_last ? journal.j_first : pos + 1;
		return b;
	}
	void header(std::vector<u8> &b, u32 type, u32 seq)
	{
		std::fill(b.begin(), b.end(), 0);
		put32(b, 0, JBD_MAGIC);
		put32(b, 4, type);
		put32(b, 8, seq);
	}
	// One descriptor with a tag per home block; each data block is filled
	// with fill, or starts with the magic when escaped.
	struct logged {
		u32 home;
		u8 fill;
		bool escaped = false;
	};
	// Writes the descriptor, then the data blocks in tag order, which is how tags and data are
	// matched. The caller adds the commit block.
	void descriptor(u32 seq, std::vector<logged> tags)
	{
		auto &d = next_block();
		header(d, JBD_DESCRIPTOR_BLOCK, seq);
		unsigned off = 12;
		for (size_t i = 0; i < tags.size(); i++) {
			u32 flags = (i ? JBD_FLAG_SAME_UUID : 0) | (tags[i].escaped ? JBD_FLAG_ESCAPE : 0) |
				    (i + 1 == tags.size() ? JBD_FLAG_LAST_TAG : 0);
			put32(d, off, tags[i].home);
			put32(d, off + 4, flags);
			// A tag takes 8 bytes and the first is followed by 16 bytes for the UUID, left zero
			// here. Tags therefore start at 12, 36, 44 and so on.
			off += 8 + (i ? 0 : 16);
		}
		for (auto &t : tags) {
			auto &b = next_block();
			std::fill(b.begin(), b.end(), t.fill);
			// The logged copy of an escaped block holds zero in its first four bytes; the magic
			// returns only on replay.
			if (t.escaped)
				put32(b, 0, 0);
		}
	}
	// Block numbers start at byte 16, and the used count at byte 12 is measured from the start of
	// the block: two entries give 24. A nonzero used overrides it to build a malformed block.
	void revoke(u32 seq, std::vector<u32> blocks, u32 used = 0)
	{
		auto &r = next_block();
		header(r, JBD_REVOKE_BLOCK, seq);
		unsigned off = 16;
		for (u32 b : blocks) {
			put32(r, off, b);
			off += 4;
		}
		put32(r, 12, used ? used : off);
	}
	void commit(u32 seq) { header(next_block(), JBD_COMMIT_BLOCK, seq); }
	// Byte 5 lies beyond the four bytes that escaping changes. Zero means the block was never
	// replayed, so tests use nonzero fills.
	u8 home_fill(u32 block) { return image.home.count(block) ? image.home[block][5] : 0; }
};

} // namespace

// These stand in for the journal's device access. A buffer_head here is just a pointer to the
// block's bytes in the image, which owns them, so release has nothing to do.
EXTERN_C_BEGIN
int jbd_read_log_block(struct jbd_journal *journal, unsigned long block, struct buffer_head **bhp)
{
	if (block >= journal->j_maxlen || (int)block == img->read_error_at)
		return -EIO;
	*bhp = (struct buffer_head *)img->blocks[block].data();
	return 0;
}
void jbd_release_log_block(struct buffer_head *bh) {}
const void *jbd_log_block_data(struct buffer_head *bh) { return bh; }
int jbd_replay_home_block(struct jbd_journal *journal, unsigned long home, const void *data, bool escaped)
{
	if (home >= img->fs_blocks)
		return -EIO;
	// The magic is restored in a copy, leaving the log image as it was written.
	std::vector<u8> b((const u8 *)data, (const u8 *)data + journal->j_blocksize);
	if (escaped)
		put32(b, 0, JBD_MAGIC);
	img->home[home] = b;
	return 0;
}
int jbd_flush_fs_device(struct jbd_journal *journal) { return 0; }
EXTERN_C_END

TEST(jbd_format, tids_compare_across_the_wrap)
{
	// Order follows the signed 32-bit difference. 0x80000003 - 4 is 0x7FFFFFFF, positive and so
	// later; 0x80000005 - 4 is 0x80000001, negative and so not later.
	struct row {
		u32 a, b;
		bool later;
	} rows[] = {{1, 0, true}, {0, 1, false}, {0, 0xFFFFFFFF, true}, {0xFFFFFFFF, 0, false}, {5, 5, false},
		    {0x80000000u + 5, 4, false}, {0x80000000u + 3, 4, true}};
	for (auto &r : rows)
		EXPECT_EQ(tid_gt(r.a, r.b), r.later) << r.a << " vs " << r.b;
}

TEST(jbd_format, descriptor_capacity_by_block_size)
{
	// With 1024 bytes, the 12-byte header, the 16-byte UUID and 122 tags leave 20 bytes, fewer
	// than the 24 of a tag with a UUID. The larger sizes also end with 20 left.
	EXPECT_EQ(jbd_tags_per_descriptor(1024), 122);
	EXPECT_EQ(jbd_tags_per_descriptor(2048), 250);
	EXPECT_EQ(jbd_tags_per_descriptor(4096), 506);
}

TEST_F(jbd_log, superblock_checks)
{
	// Each row spoils a valid superblock in one way. The empty message of the good row is found in
	// any log text.
	struct row {
		const char *what;
		void (*spoil)(jbd_superblock &);
		int err;
		const char *msg;
	} rows[] = {
		{"good", [](jbd_superblock &) {}, 0, ""},
		{"magic", [](jbd_superblock &s) { s.header.magic = 0; }, -EINVAL, "no valid journal superblock found"},
		{"block size", [](jbd_superblock &s) { s.block_size = jbd_be32(2048); }, -EINVAL,
		 "no valid journal superblock found"},
		{"type", [](jbd_superblock &s) { s.header.block_type = jbd_be32(5); }, -EINVAL,
		 "unrecognised superblock format ID"},
		{"longer than the file", [](jbd_superblock &s) { s.total_blocks = jbd_be32(65); }, -EINVAL,
		 "journal file too short"},
		{"first block 0", [](jbd_superblock &s) { s.first_log_block = 0; }, -EINVAL,
		 "no valid journal superblock found"},
		{"first block past the end", [](jbd_superblock &s) { s.first_log_block = jbd_be32(64); }, -EINVAL,
		 "no valid journal superblock found"},
		{"tail before the log", [](jbd_superblock &s) { s.first_log_block = jbd_be32(4), s.tail_block = jbd_be32(2); },
		 -EINVAL, "no valid journal superblock found"},
		{"tail past the end", [](jbd_superblock &s) { s.tail_block = jbd_be32(64); }, -EINVAL,
		 "no valid journal superblock found"},
	};
	for (auto &r : rows) {
		jbd_superblock saved = sb;
		r.spoil(sb);
		host_log.clear();
		// Validation can shorten j_maxlen, as the check after the loop shows, so each row starts
		// from the full length.
		journal.j_maxlen = 64;
		EXPECT_EQ(jbd_validate_superblock(&journal), r.err) << r.what;
		EXPECT_NE(host_log.find(r.msg), std::string::npos) << r.what << ": " << host_log;
		sb = saved;
	}
	sb.total_blocks = jbd_be32(40);
	EXPECT_EQ(jbd_validate_superblock(&journal), 0);
	EXPECT_EQ(journal.j_maxlen, 40u) << "a shorter journal than its file is shortened";
}

TEST_F(jbd_log, features_of_both_versions)
{
	sb.header.block_type = jbd_be32(JBD_SUPERBLOCK_V1);
	ASSERT_EQ(jbd_validate_superblock(&journal), 0);
	// Asking for no features succeeds even on a version 1 superblock, while the revoke bit can be
	// neither found nor set there.
	EXPECT_EQ(journal_check_used_features(&journal, 0, 0, 0), 1);
	EXPECT_EQ(journal_check_used_features(&journal, 0, 0, 1), 0);
	EXPECT_EQ(journal_set_features(&journal, 0, 0, JBD_FEATURE_INCOMPAT_REVOKE), 0);

	sb.header.block_type = jbd_be32(JBD_SUPERBLOCK_V2);
	ASSERT_EQ(jbd_validate_superblock(&journal), 0);
	EXPECT_EQ(journal_check_available_features(&journal, 0, 0, 2), 0);
	EXPECT_EQ(journal_check_available_features(&journal, 1, 0, 0), 0);
	// Bit 2 is unsupported, so setting it is refused.
	EXPECT_EQ(journal_set_features(&journal, 0, 0, 2), 0);
	EXPECT_EQ(journal_check_used_features(&journal, 0, 0, 1), 0);
	EXPECT_EQ(journal_set_features(&journal, 0, 0, JBD_FEATURE_INCOMPAT_REVOKE), 1);
	EXPECT_EQ(jbd_be32(sb.incompat_features), JBD_FEATURE_INCOMPAT_REVOKE);
	EXPECT_EQ(journal_check_used_features(&journal, 0, 0, 1), 1);
}

TEST_F(jbd_log, revoke_buckets_and_sequences)
{
	// SetUp asked for 256 buckets, hence the mask 255. Blocks 0 and 64 share bucket 0, and 8192
	// lands in bucket 1 through the shifted-down term.
	jbd_revoke_table *t = journal.j_revoke;
	for (unsigned long b : {0ul, 1ul, 63ul, 64ul, 8192ul, 123456ul, 0xFFFFFFFFul})
		EXPECT_EQ(jbd_revoke_hash(t, b), ((b << 2) ^ (b >> 13)) & 255) << b;
	ASSERT_EQ(jbd_set_revoke(&journal, 77, 10), 0);
	ASSERT_EQ(jbd_set_revoke(&journal, 77, 12), 0);
	ASSERT_EQ(jbd_set_revoke(&journal, 77, 11), 0);
	EXPECT_EQ(jbd_find_revoke_record(&journal, 77)->sequence, 12u) << "the later revoke is kept";
	// A revoke at 12 covers transactions up to and including 12, but not 13.
	EXPECT_TRUE(jbd_test_revoke(&journal, 77, 12));
	EXPECT_TRUE(jbd_test_revoke(&journal, 77, 3));
	EXPECT_FALSE(jbd_test_revoke(&journal, 77, 13));
	EXPECT_FALSE(jbd_test_revoke(&journal, 78, 1));
	jbd_clear_revoke(&journal);
	EXPECT_EQ(jbd_find_revoke_record(&journal, 77), nullptr);
}

TEST_F(jbd_log, clean_log_replays_nothing)
{
	// A tail block of 0 marks an empty log, so the descriptor written there is ignored and the
	// next id is simply 41 + 1.
	tail(41, 0);
	descriptor(41, {{100, 1}});
	EXPECT_EQ(jbd_recover(&journal), 0);
	EXPECT_EQ(journal.j_transaction_sequence, 42u);
	EXPECT_TRUE(image.home.empty());
}

TEST_F(jbd_log, only_committed_transactions_replay)
{
	tail(5, 1);
	descriptor(5, {{100, 1}, {101, 2}});
	commit(5);
	descriptor(6, {{100, 9}, {102, 9}}); // no commit block: a cut
	EXPECT_EQ(jbd_recover(&journal), 0);
	EXPECT_EQ(home_fill(100), 1);
	EXPECT_EQ(home_fill(101), 2);
	EXPECT_EQ(image.home.count(102), 0u);
	// The scan stops expecting 6, the first id without a commit, and the journal resumes one past
	// it.
	EXPECT_EQ(journal.j_transaction_sequence, 7u);
}

TEST_F(jbd_log, revoke_covers_older_transactions_only)
{
	tail(5, 1);
	descriptor(5, {{200, 5}, {201, 5}});
	commit(5);
	commit(6);
	// The revoke in 7 outranks the copies logged in 5, but 9 is later than 7, so its copy of block
	// 200 is written.
	revoke(7, {200, 201});
	commit(7);
	commit(8);
	descriptor(9, {{200, 9}});
	commit(9);
	EXPECT_EQ(jbd_recover(&journal), 0);
	EXPECT_EQ(home_fill(200), 9) << "replayed from transaction 9 only";
	EXPECT_EQ(image.home.count(201), 0u) << "revoked, and logged by nothing later";
	EXPECT_EQ(journal.j_transaction_sequence, 11u);
}

TEST_F(jbd_log, escaped_block_gets_its_magic_back)
{
	tail(1, 1);
	descriptor(1, {{50, 0x44, true}});
	commit(1);
	ASSERT_EQ(jbd_recover(&journal), 0);
	EXPECT_EQ(get32(image.home[50], 0), JBD_MAGIC);
	// Byte 4 is the first one after the magic and keeps the logged fill.
	EXPECT_EQ(image.home[50][4], 0x44);
}

TEST_F(jbd_log, log_wraps_to_its_first_block)
{
	tail(0xFFFFFFFFu, 61);
	descriptor(0xFFFFFFFFu, {{10, 1}, {11, 2}, {12, 3}}); // 61..64 wraps to 1
	// The data takes blocks 62, 63 and 1, so this commit lands in block 2.
	commit(0xFFFFFFFFu);
	descriptor(0, {{13, 4}});
	commit(0);
	ASSERT_EQ(jbd_recover(&journal), 0);
	EXPECT_EQ(home_fill(12), 3);
	EXPECT_EQ(home_fill(13), 4);
	EXPECT_EQ(journal.j_transaction_sequence, 2u) << "ids continue across 0xFFFFFFFF";
}

TEST_F(jbd_log, home_block_beyond_the_device_is_not_written)
{
	image.fs_blocks = 1000;
	tail(3, 1);
	descriptor(3, {{5000, 1}, {20, 2}});
	commit(3);
	EXPECT_EQ(jbd_recover(&journal), -EIO);
	// The block named is the log block: the descriptor is block 1, and the data for home block
	// 5000 is block 2.
	EXPECT_NE(host_log.find("JBD: IO error -5 recovering block 2 in log"), std::string::npos) << host_log;
	EXPECT_EQ(image.home.count(5000), 0u);
	EXPECT_EQ(home_fill(20), 2) << "the other blocks still replay";
}

TEST_F(jbd_log, revoke_block_with_bad_used_bytes_fails_the_pass)
{
	// 12 is less than the 16 bytes before the first entry, and 1028 runs past the 1024-byte block.
	// Revokes are gathered before replay, so the failure leaves even block 20 unwritten.
	for (u32 used : {12u, (u32)BS + 4}) {
		image.blocks.assign(64, std::vector<u8>(BS, 0));
		tail(3, 1);
		descriptor(3, {{20, 2}});
		revoke(3, {20}, used);
		commit(3);
		image.home.clear();
		EXPECT_EQ(jbd_recover(&journal), -EIO) << used;
		EXPECT_TRUE(image.home.empty()) << used;
	}
}

TEST_F(jbd_log, read_error_in_the_log_ends_recovery)
{
	tail(3, 1);
	descriptor(3, {{20, 2}});
	commit(3);
	// Block 3 holds the commit, after the descriptor in 1 and the data in 2.
	image.read_error_at = 3;
	EXPECT_EQ(jbd_recover(&journal), -EIO);
}

TEST_F(jbd_log, skip_recovery_only_finds_the_next_id)
{
	tail(3, 1);
	descriptor(3, {{20, 2}});
	commit(3);
	commit(4);
	// Starts nonzero so that the check below proves it was reset.
	journal.j_tail = 1;
	EXPECT_EQ(jbd_skip_recovery(&journal), 0);
	EXPECT_EQ(journal.j_transaction_sequence, 6u) << "after 3 and 4";
	EXPECT_EQ(journal.j_tail, 0u);
	EXPECT_TRUE(image.home.empty());
}
