// The key store's fixed rules: quota limits, the permission byte a task
// sees, serial numbers from a given source and the expiry column.
#include <quarn/key.h>
#include <quarn/errno.h>
#include <gtest/gtest.h>
#include <climits>
#include <quarn/rbtree.h>
#include <vector>

// The formatting code links against symbol names; none are printed here.
extern "C" int sprint_symbol(char *buffer, unsigned long address) { return 0; }

// The total after the charge must stay below the limit, not reach it: 198 + 1 = 199 keys pass and
// 199 + 1 = 200 fail; 19989 + 10 = 19999 bytes pass and 20000 fail. In the last row INT_MAX - 5
// plus 10 does not fit an int and must still be refused.
TEST(KeyQuota, LimitsAreStrict)
{
	struct {
		const char *what;
		int qnkeys, qnbytes;
		unsigned quotalen;
		int want;
	} cases[] = {
		{"the 199th key", 198, 0, 11, 0},
		{"the 200th key", 199, 0, 11, -EDQUOT},
		{"bytes just under", 0, 19989, 10, 0},
		{"bytes reaching the limit", 0, 19990, 10, -EDQUOT},
		{"bytes that wrap", 0, INT_MAX - 5, 10, -EDQUOT},
	};
	for (auto &c : cases)
		EXPECT_EQ(key_quota_check(c.qnkeys, c.qnbytes, c.quotalen, 200, 20000), c.want) << c.what;
}

// The bytes of perm are possessor, owner, group and other from the top, so 0x3f010203 gives them
// 3f, 01, 02 and 03. One of the last three is picked by identity; possession then adds the top
// byte. In the last row c1 | ff = ff, and dropping the two high bits leaves 3f, KEY_ALL.
TEST(KeyPermission, ByteChosenByIdentity)
{
	struct {
		const char *what;
		u32 perm, key_uid, key_gid, fsuid;
		bool in_group, possessed;
		u32 want;
	} cases[] = {
		{"owner", 0x3f010000, 500, (u32)-1, 500, false, false, KEY_VIEW},
		{"owner possessing", 0x3f010000, 500, (u32)-1, 500, false, true, KEY_ALL},
		{"stranger gets other", 0x3f010203, 500, (u32)-1, 7, true, false, 0x03},
		{"group member", 0x00010203, 500, 100, 7, true, false, 0x02},
		{"group byte empty falls to other", 0x00010003, 500, 100, 7, true, false, 0x03},
		{"no group on the key", 0x00010203, 500, (u32)-1, 7, true, false, 0x03},
		{"not a member", 0x00010203, 500, 100, 7, false, false, 0x03},
		{"invalid high bits dropped", 0xffc1c1c1, 500, 100, 500, false, true, KEY_ALL},
	};
	for (auto &c : cases)
		EXPECT_EQ(key_perm_mask(c.perm, c.key_uid, c.key_gid, c.fsuid, c.in_group, c.possessed), c.want)
			<< c.what;
}

// A draw is halved, so 6 gives 3 and 1000 gives 500. Below 3, or with the top bit set, the result
// is 0, which asks for another draw.
TEST(KeySerial, DrawsBelowThreeAreRepeated)
{
	struct {
		u32 draw;
		key_serial_t want;
	} cases[] = {
		{0, 0}, {5, 0}, {6, 3}, {0x7fffffff, 1073741823}, {0xffffffff, 0}, {0x80000000, 0}, {1000, 500},
	};
	for (auto &c : cases)
		EXPECT_EQ(key_serial_from_draw(c.draw), c.want) << c.draw;
}

namespace {
std::vector<u32> draws;
size_t next_draw;
// at() throws when the code draws more often than the test scripted, so a surplus draw shows up as
// a failure.
u32 test_draw() { return draws.at(next_draw++); }

struct SerialTree {
	struct rb_root root = {};
	// Sized once and never grown, because the tree links nodes inside these elements and a
	// reallocation would move them.
	std::vector<struct key> keys = std::vector<struct key>(16);
	size_t used = 0;
	key_serial_t add(std::vector<u32> d)
	{
		draws = d;
		next_draw = 0;
		struct key *k = &keys.at(used++);
		key_serial_insert(&root, k, test_draw);
		return k->serial;
	}
	std::vector<key_serial_t> in_order()
	{
		std::vector<key_serial_t> v;
		for (struct rb_node *n = rb_first(&root); n; n = rb_next(n))
			v.push_back(rb_entry(n, struct key, serial_node)->serial);
		return v;
	}
};
} // namespace

TEST(KeySerial, CollisionsStepPastTheRunInUse)
{
	SerialTree t;
	EXPECT_EQ(t.add({2, 20}), 10); // 2 gives 1: drawn again
	EXPECT_EQ(t.add({22}), 11);
	EXPECT_EQ(t.add({26}), 13);
	EXPECT_EQ(t.add({20}), 12); // 10, 11 taken, 12 free
	EXPECT_EQ(t.add({20}), 14); // the run 10..13
	EXPECT_EQ(t.add({8}), 4);
	// The highest draw taken: the next serial lies above the draw range.
	EXPECT_EQ(t.add({0x7fffffff}), 1073741823);
	EXPECT_EQ(t.add({0x7fffffff}), 1073741824);
	EXPECT_EQ(t.in_order(), (std::vector<key_serial_t>{4, 10, 11, 12, 13, 14, 1073741823, 1073741824}));
}

// Expiry 0 means never, expiry equal to now is already expired, and units round down: 90 seconds
// show as 1m, 604799 as 6d, 604800 as 1w.
TEST(KeyExpiry, Column)
{
	struct {
		long expiry, now;
		const char *want;
	} cases[] = {
		{0, 100, "perm"}, {100, 100, "expd"}, {100, 200, "expd"}, {159, 100, "59s"}, {190, 100, "1m"},
		{3700, 100, "1h"}, {86500, 100, "1d"}, {604899, 100, "6d"}, {604900, 100, "1w"},
	};
	for (auto &c : cases) {
		char buf[16];
		key_expiry_text(c.expiry, c.now, buf);
		EXPECT_STREQ(buf, c.want) << c.expiry - c.now;
	}
}
