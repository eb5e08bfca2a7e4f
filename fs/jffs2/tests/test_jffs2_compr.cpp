// The compressor registry as writers and readers meet it: priority order,
// the lengths every attempt starts from, what is stored when nothing
// shrinks, lookups by type; and the rubin coders both ways.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <string>
#include <vector>
#include "../compr.h"
#include "../jffs2_fs.h"

namespace {

const int registry = jffs2_compressors_init();

std::vector<u8> noise(size_t n)
{
	std::vector<u8> v(n);
	u32 x = 12345;
	for (auto &b : v) {
		x = x * 1103515245 + 12345;
		b = (u8)(x >> 16);
	}
	return v;
}

std::string text(size_t n)
{
	std::string s;
	for (int i = 0; s.size() < n; i++)
		s += "flash node " + std::to_string(i * 7919 % 613) + " holds part of a page; ";
	s.resize(n);
	return s;
}

TEST(Jffs2Registry, ZerosGoToZlibAndNoiseIsStoredAsItIs)
{
	ASSERT_EQ(registry, 0);
	std::vector<u8> zeros(4096, 0);
	u8 *out = nullptr;
	u32 datalen = 4096, cdatalen = 4096;
	EXPECT_EQ(jffs2_try_compressors(nullptr, nullptr, zeros.data(), &out, &datalen, &cdatalen), JFFS2_COMPR_ZLIB);
	EXPECT_EQ(datalen, 4096u);
	EXPECT_LT(cdatalen, 64u);
	std::vector<u8> back(4096, 0xAA);
	EXPECT_EQ(jffs2_decompress(JFFS2_COMPR_ZLIB, out, cdatalen, back.data(), 4096, nullptr), 0);
	EXPECT_EQ(back, zeros);
	jffs2_free_comprbuf(out, zeros.data());

	std::vector<u8> rnd = noise(4096);
	datalen = 4096;
	cdatalen = 1000; // what is left in the block
	EXPECT_EQ(jffs2_try_compressors(nullptr, nullptr, rnd.data(), &out, &datalen, &cdatalen), JFFS2_COMPR_NONE);
	EXPECT_EQ(out, rnd.data());
	EXPECT_EQ(datalen, 1000u);
	EXPECT_EQ(cdatalen, 1000u);
	jffs2_free_comprbuf(out, rnd.data());
}

// Fakes around the real ones: zlib (60) and rtime (50) fail on noise, so
// every enabled compressor is tried in priority order, each from the
// caller's lengths whatever the one before left behind.
struct seen {
	std::string name;
	u32 srclen, dstlen;
};
std::vector<seen> calls;

int fail_and_scribble(const char *name, u32 *srclen, u32 *dstlen)
{
	calls.push_back({name, *srclen, *dstlen});
	*srclen = 1;
	*dstlen = 1;
	return -1;
}
int fake_high(const u8 *, u8 *, u32 *s, u32 *d) { return fail_and_scribble("high", s, d); }
int fake_mid(const u8 *, u8 *, u32 *s, u32 *d) { return fail_and_scribble("mid", s, d); }
int fake_off(const u8 *, u8 *, u32 *s, u32 *d) { return fail_and_scribble("off", s, d); }
int fake_low(const u8 *, u8 *out, u32 *s, u32 *d)
{
	calls.push_back({"low", *s, *d});
	out[0] = 0x5A;
	*s = 10;
	*d = 1;
	return 0;
}
int fake_decompress(const u8 *, u8 *, u32, u32) { return 5; }

TEST(Jffs2Registry, PriorityOrderAndFreshLengths)
{
	struct jffs2_compressor high = {.priority = 70, .name = "high", .compr = 0x20, .compress = fake_high};
	struct jffs2_compressor mid = {.priority = 55, .name = "mid", .compr = 0x21, .compress = fake_mid};
	struct jffs2_compressor off = {.priority = 54, .name = "off", .compr = 0x22, .compress = fake_off};
	off.disabled = 1;
	struct jffs2_compressor low = {.priority = 40, .name = "low", .compr = 0x23, .compress = fake_low,
				       .decompress = fake_decompress};
	// Registered out of order: the list is kept sorted.
	for (auto *c : {&low, &off, &high, &mid})
		ASSERT_EQ(jffs2_register_compressor(c), 0);
	std::vector<u8> rnd = noise(4096);
	u8 *out = nullptr;
	u32 datalen = 4096, cdatalen = 3000;
	calls.clear();
	EXPECT_EQ(jffs2_try_compressors(nullptr, nullptr, rnd.data(), &out, &datalen, &cdatalen), 0x23);
	ASSERT_EQ(calls.size(), 3u);
	const char *order[] = {"high", "mid", "low"};
	for (size_t i = 0; i < calls.size(); i++) {
		EXPECT_EQ(calls[i].name, order[i]);
		EXPECT_EQ(calls[i].srclen, 4096u) << order[i];
		EXPECT_EQ(calls[i].dstlen, 3000u) << order[i];
	}
	EXPECT_NE(out, rnd.data());
	EXPECT_EQ(out[0], 0x5A);
	EXPECT_EQ(datalen, 10u);
	EXPECT_EQ(cdatalen, 1u);
	EXPECT_EQ(low.stat_compr_blocks, 1u);
	jffs2_free_comprbuf(out, rnd.data());

	// A decompressor's failure is passed on.
	u8 dst[16];
	EXPECT_EQ(jffs2_decompress(0x23, dst, 1, dst, 10, nullptr), 5);
	EXPECT_EQ(jffs2_decompress(0x20, dst, 1, dst, 10, nullptr), -EIO); // compress only

	low.usecount = 1;
	EXPECT_EQ(jffs2_unregister_compressor(&low), -1);
	low.usecount = 0;
	for (auto *c : {&low, &off, &high, &mid})
		EXPECT_EQ(jffs2_unregister_compressor(c), 0);
	struct jffs2_compressor nameless = {.priority = 1};
	EXPECT_EQ(jffs2_register_compressor(&nameless), -1);
	// With the fakes gone noise is stored again.
	datalen = 4096;
	cdatalen = 3000;
	EXPECT_EQ(jffs2_try_compressors(nullptr, nullptr, rnd.data(), &out, &datalen, &cdatalen), 0);
	EXPECT_EQ(datalen, 3000u);
}

TEST(Jffs2Rubin, DynrubinRoundTripsWholeAndInPart)
{
	std::string t = text(4096);
	const u8 *in = (const u8 *)t.data();
	struct row {
		u32 space;
		bool whole;
	} rows[] = {{4096, true}, {1000, false}, {100, false}};
	for (const row &r : rows) {
		std::vector<u8> out(r.space);
		u32 srclen = 4096, dstlen = r.space;
		ASSERT_EQ(jffs2_dynrubin_compress(in, out.data(), &srclen, &dstlen), 0) << r.space;
		EXPECT_LE(dstlen, r.space);
		EXPECT_LT(dstlen, srclen);
		EXPECT_EQ(srclen == 4096, r.whole) << r.space;
		std::vector<u8> back(srclen, 0xAA);
		ASSERT_EQ(jffs2_decompress(JFFS2_COMPR_DYNRUBIN, out.data(), dstlen, back.data(), srclen, nullptr), 0);
		EXPECT_EQ(std::string(back.begin(), back.end()), t.substr(0, srclen)) << r.space;
	}
	std::vector<u8> rnd = noise(4096), out(4096);
	u32 srclen = 4096, dstlen = 4096;
	EXPECT_EQ(jffs2_dynrubin_compress(rnd.data(), out.data(), &srclen, &dstlen), -1);
	srclen = 4096;
	dstlen = 12;
	EXPECT_EQ(jffs2_dynrubin_compress(in, out.data(), &srclen, &dstlen), -1);
}

// Fixed-weight vectors at divider 1043 (ones weighted about a quarter):
// what shrinks decodes under type 5 to what went in; all-ones grows and fails.
TEST(Jffs2Rubin, RubinmipsVectors)
{
	const u16 mips[8] = {277, 249, 290, 267, 229, 341, 212, 241};
	std::string t = text(4096);
	std::vector<u8> small(4096);
	for (size_t i = 0; i < small.size(); i++)
		small[i] = (u8)(i * 7 % 4);
	struct row {
		std::vector<u8> in;
		bool shrinks;
	} rows[] = {
		{std::vector<u8>(4096, 0x00), true},
		{std::vector<u8>(300, 0x41), true},
		{small, true},
		{std::vector<u8>(t.begin(), t.end()), false}, // letters set bits 5 and 6
		{std::vector<u8>(4096, 0xFF), false},
	};
	for (const row &r : rows) {
		const auto &v = r.in;
		std::vector<u8> out(v.size());
		u32 srclen = (u32)v.size(), dstlen = (u32)v.size();
		int ret = jffs2_rubin_encode(1043, mips, v.data(), out.data(), &srclen, &dstlen);
		ASSERT_EQ(ret == 0, r.shrinks) << (int)v[0];
		if (ret)
			continue;
		EXPECT_EQ(srclen, v.size());
		std::vector<u8> back(srclen, 0xAA);
		ASSERT_EQ(jffs2_decompress(JFFS2_COMPR_RUBINMIPS, out.data(), dstlen, back.data(), srclen, nullptr), 0);
		EXPECT_TRUE(std::equal(back.begin(), back.end(), v.begin())) << (int)v[0];
	}
	// Zero bytes cost well under half their bits under these weights.
	std::vector<u8> zeros(4096, 0), out(4096);
	u32 srclen = 4096, dstlen = 4096;
	ASSERT_EQ(jffs2_rubin_encode(1043, mips, zeros.data(), out.data(), &srclen, &dstlen), 0);
	EXPECT_LT(dstlen, 4096u / 2);
}

} // namespace
