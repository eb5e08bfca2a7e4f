// The 32-bit process, limit and time records byte for byte, and their
// conversions from the native ones: what an i386 program reads at each
// offset after a call.
#include <asm/compat_convert.h>

#include <quarn/compat_fs.h>
#include <quarn/string.h>
#include <gtest/gtest.h>

// The identity code's default overflow ids.
int overflowuid = 65534, overflowgid = 65534;

namespace {

// Copies the bytes out instead of dereferencing a cast pointer, so an offset that is not a
// multiple of the type's size works, such as the s64 read at 44 below. The caller must keep offset
// + sizeof(T) inside the record.
template <typename T> T at(const void *base, size_t offset)
{
	T v;
	__builtin_memcpy(&v, (const char *)base + offset, sizeof(v));
	return v;
}

// Uses values wider than 32 bits, so that each field shows whether it was kept whole or cut to its
// low word.
TEST(compat_records, stat64_keeps_sizes_and_inodes_wide)
{
	struct kstat k = {};
	k.dev = MKDEV(8, 0x123);
	k.ino = 0x1'2345'6789ull;
	k.mode = 0100644;
	k.nlink = 70000;
	k.uid = 100000;
	k.gid = 7;
	k.rdev = MKDEV(4, 65);
	k.size = (5ll << 30) | 17;
	k.atime = {0x1'0000'0001, 11};
	k.mtime = {0x2'0000'0002, 22};
	k.ctime = {3, 999999999};
	k.blksize = 4096;
	k.blocks = 0x1'0000'0008ull;
	struct stat64_32 s;
	// A non-zero fill makes a field or padding word that the conversion skips show up as
	// 0xeeeeeeee instead of passing as zero.
	__builtin_memset(&s, 0xee, sizeof(s));
	stat64_fill(&k, &s);
	// The minor is split around the major: its low 8 bits stay at the bottom, the major starts at
	// bit 8 and the rest of the minor moves up by 12. For 8:0x123 that is 0x23 | 0x800 | 0x100000
	// = 0x100823.
	EXPECT_EQ(at<u64>(&s, 0), (u64)((0x23) | (8 << 8) | (0x100 << 12)));
	EXPECT_EQ(at<u32>(&s, 8), 0u) << "padding is cleared";
	// The inode appears twice: its low 32 bits here, and the full 0x123456789 in the last field at
	// 88.
	EXPECT_EQ(at<u32>(&s, 12), 0x23456789u);
	EXPECT_EQ(at<u32>(&s, 16), 0100644u);
	EXPECT_EQ(at<u32>(&s, 20), 70000u);
	EXPECT_EQ(at<u32>(&s, 24), 100000u) << "32-bit ids are not cut to 16 bits";
	EXPECT_EQ(at<u32>(&s, 28), 7u);
	EXPECT_EQ(at<u64>(&s, 32), (u64)(65 | 4 << 8));
	// The 64-bit size starts at 44, which is only 4-byte aligned, as i386 lays out such members.
	// Natural 8-byte alignment would shift this field and those after it.
	EXPECT_EQ(at<s64>(&s, 44), (5ll << 30) | 17);
	EXPECT_EQ(at<u32>(&s, 52), 4096u);
	EXPECT_EQ(at<u64>(&s, 56), 0x1'0000'0008ull);
	// Seconds are cut to their low word without an error: 0x100000001 is read back as 1.
	EXPECT_EQ(at<u32>(&s, 64), 1u);
	EXPECT_EQ(at<u32>(&s, 68), 11u);
	EXPECT_EQ(at<u32>(&s, 72), 2u);
	EXPECT_EQ(at<u32>(&s, 76), 22u);
	EXPECT_EQ(at<u32>(&s, 80), 3u);
	EXPECT_EQ(at<u32>(&s, 84), 999999999u);
	EXPECT_EQ(at<u64>(&s, 88), 0x1'2345'6789ull);
}

// A record that compat_stat_fill accepts, with several fields at the edge: the inode is the
// largest 32-bit value, the raw device is 255:255 and the size is one below the first refused one.
// The gid of 70000 is too wide on purpose, since ids are replaced and not refused.
struct kstat small_kstat()
{
	struct kstat k = {};
	k.dev = MKDEV(8, 1);
	k.ino = 0xfffffffful;
	k.mode = 0100600;
	k.nlink = 2;
	k.uid = 1000;
	k.gid = 70000;
	k.rdev = MKDEV(255, 255);
	k.size = 0x7ffffffe;
	k.atime = {10, 1};
	k.mtime = {20, 2};
	k.ctime = {30, 3};
	k.blksize = 4096;
	k.blocks = 16;
	return k;
}

TEST(compat_records, compat_stat_fills_what_fits_in_16_and_32_bits)
{
	struct kstat k = small_kstat();
	struct compat_stat s;
	__builtin_memset(&s, 0xee, sizeof(s));
	ASSERT_EQ(compat_stat_fill(&k, &s), 0);
	// The 16-bit device form has 8 bits each for major and minor, so 8:1 becomes 0x0801.
	EXPECT_EQ(at<u16>(&s, 0), 8 << 8 | 1);
	EXPECT_EQ(at<u32>(&s, 4), 0xffffffffu);
	EXPECT_EQ(at<u16>(&s, 8), 0100600);
	EXPECT_EQ(at<u16>(&s, 10), 2);
	EXPECT_EQ(at<u16>(&s, 12), 1000);
	EXPECT_EQ(at<u16>(&s, 14), 65534) << "a gid past 16 bits shows as the overflow gid";
	EXPECT_EQ(at<u16>(&s, 16), 0xffff);
	EXPECT_EQ(at<u32>(&s, 20), 0x7ffffffeu);
	EXPECT_EQ(at<u32>(&s, 24), 4096u);
	EXPECT_EQ(at<u32>(&s, 28), 16u);
	EXPECT_EQ(at<u32>(&s, 32), 10u);
	EXPECT_EQ(at<u32>(&s, 44), 2u);
	EXPECT_EQ(at<u32>(&s, 52), 3u);
	EXPECT_EQ(at<u64>(&s, 56), 0u) << "the unused tail is cleared";

	// Each case changes one field of the accepted record, so a refusal can only come from that
	// field. Values such as 1 << 32 and 65536 have zero low bits, so a range check made after
	// narrowing would see 0 and let them through.
	const struct {
		const char *what;
		void (*change)(struct kstat *);
	} too_big[] = {
		{"a size of 2 GiB - 1", [](struct kstat *k) { k->size = 0x7fffffff; }},
		{"a size past 4 GiB", [](struct kstat *k) { k->size = 1ll << 32; }},
		{"an inode past 32 bits", [](struct kstat *k) { k->ino = 1ull << 32; }},
		{"a major of 256", [](struct kstat *k) { k->dev = MKDEV(256, 0); }},
		{"a raw device minor of 256", [](struct kstat *k) { k->rdev = MKDEV(1, 256); }},
		{"65536 links", [](struct kstat *k) { k->nlink = 65536; }},
	};
	for (const auto &c : too_big) {
		struct kstat big = small_kstat();
		c.change(&big);
		// The buffer still holds the good record or an earlier case's bytes, so it is filled again
		// before the check that the first word was left alone.
		__builtin_memset(&s, 0xee, sizeof(s));
		EXPECT_EQ(compat_stat_fill(&big, &s), -EOVERFLOW) << c.what;
		EXPECT_EQ(at<u32>(&s, 0), 0xeeeeeeeeu) << c.what << ": nothing written";
	}
}

// Each counter lands in its own 32-bit slot, in the native order.
TEST(compat_records, rusage_narrows_every_field_in_order)
{
	struct rusage r = {};
	r.ru_utime = {5, 250000};
	r.ru_stime = {6, 1};
	// Treats the 14 longs from ru_maxrss on as one array, which relies on them being adjacent and
	// in the same order as the 32-bit slots. Each gets its own value, so two swapped counters
	// would show: the last is 113 and belongs at 16 + 4 * 13 = 68.
	long *c = &r.ru_maxrss;
	for (int i = 0; i < 14; i++)
		c[i] = 100 + i;
	struct compat_rusage out;
	__builtin_memset(&out, 0xee, sizeof(out));
	compat_rusage_narrow(&r, &out);
	EXPECT_EQ(at<s32>(&out, 0), 5);
	EXPECT_EQ(at<s32>(&out, 4), 250000);
	EXPECT_EQ(at<s32>(&out, 8), 6);
	EXPECT_EQ(at<s32>(&out, 12), 1);
	for (int i = 0; i < 14; i++)
		EXPECT_EQ(at<s32>(&out, 16 + 4 * i), 100 + i) << "counter " << i;
}

// The new form saturates at 0xffffffff, which is also its infinity, while the old form caps at
// 0x7fffffff. So 3 GiB stays 3 << 30 in the first and becomes 0x7fffffff in the second.
TEST(compat_records, limits_narrow_and_widen)
{
	const struct {
		u64 native;
		u32 narrow, old;
	} cases[] = {
		{0, 0, 0},
		{1024, 1024, 1024},
		{0x7fffffff, 0x7fffffff, 0x7fffffff},
		{0x80000000, 0x80000000, 0x7fffffff},
		{3ull << 30, 3u << 30, 0x7fffffff},
		{0xfffffffe, 0xfffffffe, 0x7fffffff},
		{0x1'0000'0000ull, 0xffffffff, 0x7fffffff},
		{RLIM_INFINITY, 0xffffffff, 0x7fffffff},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(compat_rlim_narrow(c.native), c.narrow) << std::hex << c.native;
		EXPECT_EQ(compat_rlim_narrow_old(c.native), c.old) << std::hex << c.native;
	}
	// Only the all-ones word widens to infinity; 0xfffffffe is the largest finite limit that
	// survives the way out and back. A native limit of exactly 4 GiB narrows to all ones and so
	// would come back as infinite.
	EXPECT_EQ(compat_rlim_widen(0xffffffff), RLIM_INFINITY);
	EXPECT_EQ(compat_rlim_widen(0xfffffffe), 0xfffffffeull);
	EXPECT_EQ(compat_rlim_widen(0), 0ull);
}

TEST(compat_records, sysinfo_changes_unit_only_when_amounts_do_not_fit)
{
	// When one amount does not fit, all are rescaled together, because they share a single unit.
	// With 5 GiB of swap, the 1 MiB of RAM also turns into 256 pages. From unit 64 to 4096 the
	// shift is 6, so 1 << 33 becomes 1 << 27.
	const struct {
		const char *what;
		u64 totalram, freeram, totalswap;
		u32 unit;
		u32 want_total, want_free, want_unit;
	} cases[] = {
		{"bytes that fit", 512ull << 20, 100ull << 20, 0, 1, 512u << 20, 100u << 20, 1},
		{"6 GiB of bytes become pages", 6ull << 30, 5ull << 30, 0, 1, (u32)((6ull << 30) >> 12), (u32)((5ull << 30) >> 12), 4096},
		{"a swap past 4 GiB also", 1ull << 20, 1ull << 20, 5ull << 30, 1, 256, 256, 4096},
		{"pages already", 1ull << 20, 10, 0, 4096, 1u << 20, 10, 4096},
		{"unit 64 goes to 4096", 1ull << 33, 1ull << 32, 0, 64, 1u << 27, 1u << 26, 4096},
	};
	for (const auto &c : cases) {
		struct sysinfo s = {};
		s.uptime = 77;
		s.loads[0] = 1, s.loads[1] = 2, s.loads[2] = 3;
		s.totalram = c.totalram;
		s.freeram = c.freeram;
		s.totalswap = c.totalswap;
		s.procs = 9;
		s.mem_unit = c.unit;
		struct compat_sysinfo out;
		__builtin_memset(&out, 0xee, sizeof(out));
		compat_sysinfo_narrow(&s, &out);
		EXPECT_EQ(at<u32>(&out, 0), 77u) << c.what;
		EXPECT_EQ(at<u32>(&out, 8), 2u) << c.what;
		EXPECT_EQ(at<u32>(&out, 16), c.want_total) << c.what;
		EXPECT_EQ(at<u32>(&out, 20), c.want_free) << c.what;
		EXPECT_EQ(at<u16>(&out, 40), 9) << c.what;
		EXPECT_EQ(at<u32>(&out, 52), c.want_unit) << c.what;
	}
}

TEST(compat_records, times_and_pairs_narrow)
{
	// The fourth count has a bit above the low word, so dropping that bit leaves 4.
	struct tms t = {1, 2, 3, 0x1'0000'0004l};
	struct compat_tms out;
	compat_tms_narrow(&t, &out);
	EXPECT_EQ(at<s32>(&out, 0), 1);
	EXPECT_EQ(at<s32>(&out, 12), 4) << "the count wraps as a 32-bit clock_t";
	// A negative second count shows whether the way back extends the sign: zero extension would
	// give 4294967291 instead of -5.
	struct timespec ts = {-5, 999999999};
	struct compat_timespec cts;
	compat_timespec_narrow(&ts, &cts);
	EXPECT_EQ(at<s32>(&cts, 0), -5);
	struct timespec back;
	compat_timespec_widen(&cts, &back);
	EXPECT_EQ(back.tv_sec, -5) << "seconds widen with their sign";
	EXPECT_EQ(back.tv_nsec, 999999999);
}

} // namespace

// Every field of the adjtimex record at its 32-bit offset, out and back,
// negative values keeping their sign; the reserved words are the caller's.
TEST(compat_records, timex_narrows_and_widens_every_field)
{
	struct timex k = {};
	k.modes = 0xa001;
	long *longs[] = {&k.offset,  &k.freq,    &k.maxerror, &k.esterror, &k.constant, &k.precision,
			 &k.tolerance, &k.tick, &k.ppsfreq, &k.jitter, &k.stabil, &k.jitcnt,
			 &k.calcnt, &k.errcnt, &k.stbcnt};
	// Pairs with longs[] index by index. The gaps are the fields checked one by one below: status
	// at 20, the time at 36 and 40, and shift at 56.
	const size_t long_at[] = {4, 8, 12, 16, 24, 28, 32, 44, 48, 52, 60, 64, 68, 72, 76};
	// Every field gets a different size and the signs alternate (1000, -2000, 3000 and so on), so
	// both a swapped pair and a lost sign are seen.
	for (size_t i = 0; i < sizeof(longs) / sizeof(longs[0]); i++)
		*longs[i] = (i & 1) ? -(long)(i + 1) * 1000 : (long)(i + 1) * 1000;
	k.status = -7;
	k.shift = 9;
	k.tai = -35;
	k.time.tv_sec = 1230768000;
	k.time.tv_usec = 999999;

	struct compat_timex out;
	memset(&out, 0x5a, sizeof(out));
	compat_timex_narrow(&k, &out);
	EXPECT_EQ(at<u32>(&out, 0), 0xa001u);
	for (size_t i = 0; i < sizeof(longs) / sizeof(longs[0]); i++)
		EXPECT_EQ(at<s32>(&out, long_at[i]), (s32)*longs[i]) << "at " << long_at[i];
	EXPECT_EQ(at<s32>(&out, 20), -7);
	EXPECT_EQ(at<s32>(&out, 36), 1230768000);
	EXPECT_EQ(at<s32>(&out, 40), 999999);
	EXPECT_EQ(at<s32>(&out, 56), 9);
	EXPECT_EQ(at<s32>(&out, 80), -35);
	// The first and the last reserved word still hold the fill, so the conversion must not clear
	// the record before it writes.
	EXPECT_EQ(at<u32>(&out, 84), 0x5a5a5a5au);
	EXPECT_EQ(at<u32>(&out, 124), 0x5a5a5a5au);

	struct timex back;
	// With the upper halves preset to 0x5a, a widening that stored only 32 bits of a long would
	// leave those bytes behind and fail the comparison.
	memset(&back, 0x5a, sizeof(back));
	compat_timex_widen(&out, &back);
	EXPECT_EQ(back.modes, 0xa001u);
	// Finds the same member in back by its byte distance from the start of k, so the pointer list
	// need not be built twice.
	for (size_t i = 0; i < sizeof(longs) / sizeof(longs[0]); i++)
		EXPECT_EQ(*(long *)((char *)&back + ((char *)longs[i] - (char *)&k)), *longs[i]);
	EXPECT_EQ(back.status, -7);
	EXPECT_EQ(back.shift, 9);
	EXPECT_EQ(back.tai, -35);
	EXPECT_EQ(back.time.tv_sec, 1230768000);
	EXPECT_EQ(back.time.tv_usec, 999999);
}
