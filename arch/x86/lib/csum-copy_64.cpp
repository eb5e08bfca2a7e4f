// Copy and sum in one pass. The core neither aligns nor clears: its callers
// do. The user-memory variants pass error pointers that a faulting load or
// store sets to -EFAULT; those fixups come with the exception table, so for
// now only kernel memory, which does not fault, is passed here.
#include <quarn/checksum.h>
#include "prefetch.h"

namespace {
typedef u64 __attribute__((may_alias, aligned(1))) word_t;
typedef u16 __attribute__((may_alias, aligned(1))) half_t;

__always_inline u64 add64(u64 a, u64 b)
{
	u64 r = a + b;
	return r + (r < b);
}
} // namespace

EXTERN_C u32 csum_partial_copy_core(const void *src, void *dst, int len, u32 sum,
				     int *src_err, int *dst_err)
{
	const word_t *s = static_cast<const word_t *>(src);
	word_t *d = static_cast<word_t *>(dst);
	unsigned long n = len > 0 ? (unsigned long)len : 0;
	u64 acc = sum;

	for (unsigned long blocks = n / 64; blocks; blocks--, s += 8, d += 8) {
		u64 a = s[0], b = s[1], c = s[2], e = s[3];
		u64 f = s[4], g = s[5], h = s[6], k = s[7];
		__builtin_prefetch(reinterpret_cast<const char *>(s) + prefetch_ahead);
		acc = add64(acc, a);
		acc = add64(acc, b);
		acc = add64(acc, c);
		acc = add64(acc, e);
		acc = add64(acc, f);
		acc = add64(acc, g);
		acc = add64(acc, h);
		acc = add64(acc, k);
		d[0] = a;
		d[1] = b;
		d[2] = c;
		d[3] = e;
		d[4] = f;
		d[5] = g;
		d[6] = h;
		d[7] = k;
	}
	for (unsigned long words = (n % 64) / 8; words; words--) {
		u64 a = *s++;
		acc = add64(acc, a);
		*d++ = a;
	}
	u32 r = csum_fold64(acc);

	const half_t *sh = reinterpret_cast<const half_t *>(s);
	half_t *dh = reinterpret_cast<half_t *>(d);
	for (unsigned long halves = (n % 8) / 2; halves; halves--) {
		u16 a = *sh++;
		r = csum_add(r, a);
		*dh++ = a;
	}
	if (n & 1) {
		u8 a = *reinterpret_cast<const u8 *>(sh);
		*reinterpret_cast<u8 *>(dh) = a;
		r = csum_add(r, a);
	}
	return r;
}

EXTERN_C u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum)
{
	return csum_partial_copy_core(src, dst, len, sum, nullptr, nullptr);
}
