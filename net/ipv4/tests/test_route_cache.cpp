// The route cache's pure rules: the bucket hash, the path-MTU guesses,
// and which entries insertion evicts and the scans expire.
#include <gtest/gtest.h>
#include "../route_internal.h"

namespace {

u32 ip(u8 a, u8 b, u8 c, u8 d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }

TEST(RouteCacheHash, LookupTwoOfTheKeyWords)
{
	// Values worked out by hand from the nine mixing steps.
	EXPECT_EQ(jhash_3words(ip(10, 0, 0, 7), ip(10, 0, 0, 1), 2, 0x12345678), 0x024f71cbu);
	EXPECT_EQ(jhash_3words(0, 0, 0, 0), 0xbd49d10du);
	EXPECT_EQ(jhash_3words(0xffffffffu, 0, 3, 1), 0x3d229a59u);
	EXPECT_EQ(rt_cache_hash(ip(10, 0, 0, 7), ip(10, 0, 0, 1), 2, 0x12345678, 0xff), 0xcbu);
}

TEST(RouteCacheHash, GenerationJoinsTheInterfaceWord)
{
	const u32 d = ip(192, 0, 2, 9), s = ip(192, 0, 2, 1), mask = (1u << 17) - 1;
	// The interface index and the generation are summed, so only their sum counts.
	EXPECT_EQ(rt_cache_hash(d, s, 3, 100, mask), rt_cache_hash(d, s, 4, 99, mask));
	// A new generation scatters a namespace's keys over other buckets.
	int moved = 0;
	for (u32 i = 0; i < 64; i++)
		moved += rt_cache_hash(d + (i << 24), s, 2, 100, mask) != rt_cache_hash(d + (i << 24), s, 2, 101, mask);
	EXPECT_GE(moved, 60);
}

TEST(RouteCachePmtu, ReportsAndGuesses)
{
	const struct {
		u32 reported, datagram, route_mtu, want;
	} cases[] = {
		{0, 1500, 1500, 576},   // the header comes off first: 1480, and 1492 is not below it
		{0, 2000, 1500, 1492},  // 1980 left
		{0, 1400, 1500, 576},  // shorter than the route: no header removed, plateau below 1400
		{300, 1500, 1500, 300}, // a usable report is taken as it stands (the floor comes after)
		{1400, 1500, 1500, 1400},
		{1500, 1500, 1500, 1492}, // not below the datagram: guessed
		{40, 1500, 1500, 1492},   // below the minimum: guessed
		{0, 80, 1500, 68},        // below every plateau
	};
	for (const auto &c : cases)
		EXPECT_EQ(rt_pmtu_estimate(c.reported, c.datagram, 20, c.route_mtu), c.want)
			<< c.reported << " for " << c.datagram << " on " << c.route_mtu;
	EXPECT_EQ(rt_pmtu_plateau_below(1492), 576u);
	EXPECT_EQ(rt_pmtu_plateau_below(1493), 1492u);
	EXPECT_EQ(rt_pmtu_plateau_below(32001), 32000u);
	EXPECT_EQ(rt_pmtu_plateau_below(128), 68u);
}

TEST(RouteCachePmtu, FloorLocks)
{
	bool lock;
	EXPECT_EQ(rt_pmtu_floor(300, 552, &lock), 552u);
	EXPECT_TRUE(lock);
	EXPECT_EQ(rt_pmtu_floor(552, 552, &lock), 552u);
	EXPECT_FALSE(lock);
	EXPECT_EQ(rt_pmtu_floor(1400, 552, &lock), 1400u);
	EXPECT_FALSE(lock);
}

TEST(RouteCacheEviction, ScoreOrder)
{
	const u32 local_in = RT_F_LOCAL, fwd = 0;
	// Older is lower, whatever else holds.
	EXPECT_LT(rt_cache_score(local_in, 0, false, 5000), rt_cache_score(local_in, 0, false, 10));
	// Forwarding and output routes outrank local input ones; valuable ones outrank all.
	EXPECT_LT(rt_cache_score(local_in, 0, false, 10), rt_cache_score(fwd, 0, false, 5000));
	EXPECT_LT(rt_cache_score(local_in, 0, false, 10), rt_cache_score(local_in, 0, true, 5000));
	EXPECT_LT(rt_cache_score(fwd, 0, true, 10), rt_cache_score(RT_F_REDIRECTED, 0, false, 5000));
	EXPECT_LT(rt_cache_score(fwd, 0, true, 10), rt_cache_score(local_in, 77, false, 5000));
	EXPECT_LT(rt_cache_score(fwd, 0, true, 10), rt_cache_score(RT_F_NOTIFY | RT_F_LOCAL, 0, false, 5000));
}

TEST(RouteCacheExpiry, MayExpire)
{
	const unsigned long now = 1000000, tmo1 = 1000, tmo2 = 300000;
	const struct {
		const char *what;
		struct rt_expiry_view e;
		bool want;
	} cases[] = {
		{"held", {1, now - 1, now - 900000, 0, false, true}, false},
		{"expiry reached", {0, now, now, 0, false, true}, true},
		{"expiry ahead, young", {0, now + 5, now, 0, false, true}, false},
		{"young", {0, 0, now - tmo1, 0, false, true}, false},
		{"young broadcast input with entries behind", {0, 0, now - 10, RT_F_BROADCAST, true, false}, true},
		{"young broadcast input, last of its chain", {0, 0, now - 10, RT_F_BROADCAST, true, true}, false},
		{"young multicast output", {0, 0, now - 10, RT_F_MULTICAST, false, false}, false},
		{"past tmo1", {0, 0, now - tmo1 - 1, 0, false, true}, true},
		{"past tmo1, redirected", {0, 0, now - tmo1 - 1, RT_F_REDIRECTED, false, true}, false},
		{"past tmo2, redirected", {0, 0, now - tmo2 - 1, RT_F_REDIRECTED, false, true}, true},
		{"past tmo1, expiry ahead", {0, now + 100, now - tmo1 - 1, 0, false, true}, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(rt_cache_may_expire(c.e, now, tmo1, tmo2), c.want) << c.what;
}

} // namespace
