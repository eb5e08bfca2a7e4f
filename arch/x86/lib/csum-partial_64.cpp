// The Internet checksum over a buffer. The sum runs in a 64-bit accumulator
// with end-around carry, 64 bytes per iteration over aligned 8-byte words,
// and is folded only at the end; the alignment steps (one byte, then 2 and
// 4 bytes) are taken once at the start.
#include <quarn/checksum.h>
#include <quarn/export.h>

namespace {
typedef u16 __attribute__((may_alias)) u16_t;
typedef u32 __attribute__((may_alias)) u32_t;
typedef u64 __attribute__((may_alias)) u64_t;

// 64-bit addition with the carry added back in, as adc would.
__always_inline u64 add64(u64 a, u64 b)
{
	u64 r = a + b;
	return r + (r < b);
}

u32 do_csum(const u8 *b, unsigned long n)
{
	u64 acc = 0;
	bool odd = (unsigned long)b & 1;

	if (odd) {
		acc = (u64)*b << 8;
		b++;
		n--;
	}
	if (n / 2) {
		if ((unsigned long)b & 2) {
			acc += *reinterpret_cast<const u16_t *>(b);
			b += 2;
			n -= 2;
		}
		if (n / 4) {
			if ((unsigned long)b & 4) {
				acc += *reinterpret_cast<const u32_t *>(b);
				b += 4;
				n -= 4;
			}
			const u64_t *w = reinterpret_cast<const u64_t *>(b);
			for (unsigned long blocks = n / 64; blocks; blocks--, w += 8) {
				acc = add64(acc, w[0]);
				acc = add64(acc, w[1]);
				acc = add64(acc, w[2]);
				acc = add64(acc, w[3]);
				acc = add64(acc, w[4]);
				acc = add64(acc, w[5]);
				acc = add64(acc, w[6]);
				acc = add64(acc, w[7]);
			}
			for (unsigned long words = (n % 64) / 8; words; words--)
				acc = add64(acc, *w++);
			b = reinterpret_cast<const u8 *>(w);
			acc = csum_fold64(acc);
			if (n & 4) {
				acc += *reinterpret_cast<const u32_t *>(b);
				b += 4;
			}
		}
		if (n & 2) {
			acc += *reinterpret_cast<const u16_t *>(b);
			b += 2;
		}
	}
	if (n & 1)
		acc += *b;
	u32 r = csum_fold64(acc);
	if (odd) {
		// Every word was summed one byte off: fold to 16 bits and swap
		// the bytes back.
		r = (r & 0xffff) + (r >> 16);
		r = (r & 0xffff) + (r >> 16);
		r = ((r & 0xff) << 8) | (r >> 8);
	}
	return r;
}
} // namespace

EXTERN_C u32 csum_partial(const void *buf, int len, u32 sum)
{
	// A negative length is no byte count: sum nothing rather than read
	// gigabytes past the buffer.
	if (len <= 0)
		return sum;
	return csum_add(do_csum(static_cast<const u8 *>(buf), (unsigned long)len), sum);
}
EXPORT_SYMBOL(csum_partial);

EXTERN_C u16 ip_compute_csum(const void *buf, int len)
{
	return csum_fold(csum_partial(buf, len, 0));
}
EXPORT_SYMBOL(ip_compute_csum);

EXTERN_C u16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u16 proto,
			     u32 sum)
{
	typedef u64 __attribute__((may_alias, aligned(1))) addr_word_t;
	const addr_word_t *s = static_cast<const addr_word_t *>(saddr);
	const addr_word_t *d = static_cast<const addr_word_t *>(daddr);

	u64 acc = (u64)__builtin_bswap32(len) + sum + __builtin_bswap16(proto);
	acc = add64(acc, s[0]);
	acc = add64(acc, s[1]);
	acc = add64(acc, d[0]);
	acc = add64(acc, d[1]);
	return csum_fold(csum_fold64(acc));
}
EXPORT_SYMBOL(csum_ipv6_magic);
