// The Internet checksum routines against a bytewise one's-complement sum.
#include <quarn/checksum.h>
#include <quarn/errno.h>
#include <asm/thread_info.h>
#include <random>

namespace {

// RFC 1071 byte by byte: even offsets are low bytes, odd offsets high
// bytes of little-endian words, summed with end-around carry and folded
// to 16 bits (not complemented).
u16 ref_sum(const u8 *p, size_t n, u32 start = 0)
{
	// Both halves of start are added as 16-bit words, so 0x8000ffff enters as 0x8000 + 0xffff =
	// 0x17fff and folds to 0x8000. The 64-bit accumulator keeps every carry until the end.
	u64 acc = (start & 0xffff) + (start >> 16);
	for (size_t i = 0; i < n; i++)
		acc += (u64)p[i] << (i & 1 ? 8 : 0);
	// One fold can itself carry: 0x1ffff becomes 0xffff + 1 = 0x10000, and only a second pass
	// brings it to 1.
	while (acc >> 16)
		acc = (acc & 0xffff) + (acc >> 16);
	return (u16)acc;
}

// csum_fold returns the complement of the folded sum; inverting it again gives a value that
// compares directly with ref_sum.
u16 fold16(u32 s) { return (u16)~csum_fold(s); }

constexpr size_t max_len = 300;

struct data_case {
	const char *name;
	int fill; // -1: random bytes
};
const data_case datas[] = {
	{"random bytes", -1},
	{"all 0xff (a carry out of every add)", 0xff},
	{"all zero", 0x00},
	{"all 0x80", 0x80},
};

void fill(u8 *buf, size_t n, int how, unsigned seed)
{
	// The fixed seed makes the bytes the same on every run, so a failing offset and length can be
	// reproduced.
	std::mt19937 rng(seed);
	for (size_t i = 0; i < n; i++)
		buf[i] = how < 0 ? (u8)rng() : (u8)how;
}

TEST(checksum, csum_partial_equals_bytewise_sum_at_every_alignment)
{
	alignas(64) u8 buf[max_len + 16];
	for (const data_case &d : datas) {
		fill(buf, sizeof(buf), d.fill, 1);
		for (size_t mis = 0; mis < 16; mis++)
			for (size_t n = 0; n <= max_len; n++)
				for (u32 sum : {0u, 0x1234u, 0xffffffffu, 0x8000ffffu}) {
					u32 got = csum_partial(buf + mis, (int)n, sum);
					// The 32-bit sums are folded before comparing because different partial sums
					// can stand for the same 16-bit result.
					ASSERT_EQ(fold16(got), ref_sum(buf + mis, n, sum))
						<< d.name << " offset " << mis << " len " << n << " sum " << sum;
				}
	}
}

TEST(checksum, edge_cases)
{
	alignas(8) u8 one[2] = {0x01, 0x00};
	// Compared unfolded: with no bytes the very same 32-bit value must come back, not merely one
	// that folds alike.
	EXPECT_EQ(csum_partial(one, 0, 0xabcd1234), 0xabcd1234u) << "no bytes: sum unchanged";
	EXPECT_EQ(ip_compute_csum(one, 0), 0xffff) << "no bytes";
	EXPECT_EQ(csum_partial(one, 1, 0), 1u) << "a lone byte is the low byte of a word";
	EXPECT_EQ(csum_partial(one, -1, 77), 77u) << "negative length sums nothing";
	EXPECT_EQ(csum_partial(one, INT32_MIN, 0), 0u) << "negative length sums nothing";

	// The same bytes at an even and an odd address give the same checksum.
	alignas(8) u8 even[64], odd[65];
	fill(even, sizeof(even), -1, 7);
	__builtin_memcpy(odd + 1, even, sizeof(even));
	for (int n = 0; n <= 64; n++)
		EXPECT_EQ(ip_compute_csum(even, n), ip_compute_csum(odd + 1, n)) << "len " << n;
}

TEST(checksum, pieces_combine_when_the_first_has_even_length)
{
	alignas(8) u8 buf[max_len];
	fill(buf, sizeof(buf), -1, 3);
	// Only even splits keep the second piece's bytes in their low and high places. For bytes 01 02
	// split after one, the whole is 0x0201 but the parts add to 3.
	for (int split = 0; split <= (int)max_len; split += 2) {
		u32 whole = csum_partial(buf, max_len, 0);
		u32 parts = csum_add(csum_partial(buf, split, 0),
				     csum_partial(buf + split, max_len - split, 0));
		ASSERT_EQ(csum_fold(parts), csum_fold(whole)) << "split at " << split;
	}
}

// The user-memory forms run under a limit that admits every address, so
// here they differ from the plain copy only in their alignment steps.
thread_info test_info = {.addr_limit = KERNEL_ADDR_LIMIT};

u32 copy_from_user_form(const void *src, void *dst, int len, u32 sum)
{
	// Starts nonzero so that a successful copy that never stores its status fails the check below.
	int err = 1;
	u32 r = csum_partial_copy_from_user(src, dst, len, sum, &err);
	EXPECT_EQ(err, 0);
	return r;
}

u32 copy_to_user_form(const void *src, void *dst, int len, u32 sum)
{
	int err = 1;
	u32 r = csum_partial_copy_to_user(src, dst, len, sum, &err);
	EXPECT_EQ(err, 0);
	return r;
}

struct copier_case {
	const char *name;
	u32 (*copy)(const void *, void *, int, u32);
};
const copier_case copiers[] = {
	{"csum_partial_copy_nocheck", csum_partial_copy_nocheck},
	{"csum_partial_copy_from_user", copy_from_user_form},
	{"csum_partial_copy_to_user", copy_to_user_form},
};

TEST(checksum, copy_and_sum_copies_exactly_and_sums_like_csum_partial)
{
	// The furthest write ends at 16 + 7 + 300 = 323 of 348 bytes, so at least 16 guard bytes lie
	// before the copy and 25 after it.
	alignas(64) u8 src[max_len + 16], dst[max_len + 16 + 32];
	fill(src, sizeof(src), -1, 5);
	for (const copier_case &c : copiers)
		for (size_t smis = 0; smis < 8; smis++)
			for (size_t dmis = 0; dmis < 8; dmis++)
				for (size_t n = 0; n <= max_len; n++) {
					__builtin_memset(dst, 0xa5, sizeof(dst));
					// The nonzero starting sum shows that each copier carries it into the result.
					u32 got = c.copy(src + smis, dst + 16 + dmis, (int)n, 0x5555);
					ASSERT_EQ(fold16(got), ref_sum(src + smis, n, 0x5555))
						<< c.name << " src+" << smis << " dst+" << dmis << " len " << n;
					for (size_t i = 0; i < sizeof(dst); i++) {
						bool inside = i >= 16 + dmis && i < 16 + dmis + n;
						ASSERT_EQ(dst[i], inside ? src[smis + i - 16 - dmis] : 0xa5)
							<< c.name << " src+" << smis << " dst+" << dmis
							<< " len " << n << " at " << i;
					}
				}
}

TEST(checksum, user_forms_past_the_limit)
{
	alignas(8) u8 src[64], dst[64];
	fill(src, sizeof(src), -1, 9);
	__builtin_memset(dst, 0xa5, sizeof(dst));
	// The limit falls halfway through the source, yet the whole copy is refused: the sum comes
	// back unchanged and all 64 destination bytes are zeroed, including those whose source lay
	// below the limit.
	test_info.addr_limit = (unsigned long)src + 32;
	int err = 0;
	EXPECT_EQ(csum_partial_copy_from_user(src, dst, 64, 0xabcd, &err), 0xabcdu);
	EXPECT_EQ(err, -EFAULT);
	for (u8 b : dst)
		ASSERT_EQ(b, 0) << "from-user zero-fills what it could not copy";
	err = 0;
	// The destination is the user side now, so the limit moves there. A refusal returns 0 here,
	// not the starting sum; err is what tells failure from a real sum.
	test_info.addr_limit = (unsigned long)dst + 32;
	__builtin_memset(dst, 0xa5, sizeof(dst));
	EXPECT_EQ(csum_partial_copy_to_user(src, dst, 64, 0xabcd, &err), 0u);
	EXPECT_EQ(err, -EFAULT);
	for (u8 b : dst)
		ASSERT_EQ(b, 0xa5) << "to-user writes nothing";
	// test_info is shared by the tests in this process, and the copy test needs a limit that
	// admits its stack buffers.
	test_info.addr_limit = KERNEL_ADDR_LIMIT;
}

TEST(checksum, ip_fast_csum_of_a_known_header)
{
	u8 hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
		      0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
	// The length counts 32-bit words: 5 words are the 20 bytes given to ip_compute_csum below.
	// Bytes 10 and 11, the checksum field, are still zero.
	u16 c = ip_fast_csum(hdr, 5);
	// Stored as it is, the checksum reads b8 61 on the wire.
	EXPECT_EQ(c, 0x61b8);
	EXPECT_EQ(c, ip_compute_csum(hdr, 20));
	hdr[10] = 0xb8;
	hdr[11] = 0x61;
	// With the field filled in, the words add up to 0xffff, whose complement is 0.
	EXPECT_EQ(ip_fast_csum(hdr, 5), 0) << "a header with its checksum sums to zero";
}

// Pseudo-headers built byte by byte in wire order, then summed bytewise.
TEST(checksum, pseudo_header_sums_match_wire_order_headers)
{
	alignas(8) u8 data[77];
	fill(data, sizeof(data), -1, 9);
	// The payload sum serves as the starting sum for both header forms. The row lengths need not
	// match the 77 bytes, since they enter only as header fields.
	u32 dsum = csum_partial(data, sizeof(data), 0);
	struct {
		u32 len;
		u16 proto;
	} rows[] = {{77, 6}, {77, 17}, {0, 58}, {0xffff, 17}, {0x12345, 6}};

	for (auto &r : rows) {
		u8 v4[12] = {10, 1, 2, 3, 192, 168, 200, 1, 0, (u8)r.proto, (u8)(r.len >> 8), (u8)r.len};
		u32 saddr, daddr;
		// Copying the bytes keeps the addresses in wire order in memory, with no byte swap.
		__builtin_memcpy(&saddr, v4, 4);
		__builtin_memcpy(&daddr, v4 + 4, 4);
		u16 want4 = (u16)~ref_sum(v4, sizeof(v4), dsum);
		// The IPv4 length field has 16 bits, so 0x12345 would be cut to 0x2345; that row checks
		// only the IPv6 form, whose field has 32.
		if (r.len <= 0xffff) {
			EXPECT_EQ(csum_tcpudp_magic(saddr, daddr, r.len, r.proto, dsum), want4)
				<< "IPv4 len " << r.len << " proto " << r.proto;
		}

		u8 v6[40];
		for (int i = 0; i < 32; i++)
			v6[i] = (u8)(0xf0 + i * 11);
		u8 tail[8] = {(u8)(r.len >> 24), (u8)(r.len >> 16), (u8)(r.len >> 8), (u8)r.len,
			      0, 0, (u8)(r.proto >> 8), (u8)r.proto};
		__builtin_memcpy(v6 + 32, tail, 8);
		EXPECT_EQ(csum_ipv6_magic(v6, v6 + 16, r.len, r.proto, dsum),
			  (u16)~ref_sum(v6, sizeof(v6), dsum))
			<< "IPv6 len " << r.len << " proto " << r.proto;
	}
}

} // namespace

// The user forms get their address limit from here, which is how changing test_info.addr_limit in
// a test reaches them. C linkage is needed for the name to match.
extern "C" struct thread_info *host_current_thread_info(void) { return &test_info; }
extern "C" void __might_sleep(const char *file, int line) {}
