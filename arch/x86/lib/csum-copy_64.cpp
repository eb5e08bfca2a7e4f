// Copy and sum in one pass. The core neither aligns nor clears: its callers
// do.
#include <quarn/checksum.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include "prefetch.h"
#include "user_access.h"

namespace {
__always_inline u64 add64(u64 a, u64 b)
{
	u64 r = a + b;
	return r + (r < b);
}
} // namespace

// Every load and store may fault (the user-memory variants pass user
// addresses): a faulting load sets *src_err, a faulting store *dst_err, when
// given, and the copy stops there.
EXTERN_C u32 csum_partial_copy_core(const void *src, void *dst, int len, u32 sum,
				     int *src_err, int *dst_err)
{
	const u8 *s = static_cast<const u8 *>(src);
	u8 *d = static_cast<u8 *>(dst);
	unsigned long n = len > 0 ? (unsigned long)len : 0;
	u64 acc = sum;
	bool loaded = true, stored = true;

	for (unsigned long blocks = n / 64; blocks; blocks--, s += 64, d += 64) {
		u64 w[8];
		for (int i = 0; i < 8; i++)
			loaded &= load_user(s + 8 * i, &w[i]);
		__builtin_prefetch(s + prefetch_ahead);
		if (!loaded)
			goto fault;
		for (int i = 0; i < 8; i++)
			acc = add64(acc, w[i]);
		for (int i = 0; i < 8; i++)
			stored &= store_user(d + 8 * i, w[i]);
		if (!stored)
			goto fault;
	}
	for (unsigned long words = (n % 64) / 8; words; words--, s += 8, d += 8) {
		u64 a;
		if (!(loaded = load_user(s, &a)) || !(stored = store_user(d, a)))
			goto fault;
		acc = add64(acc, a);
	}
	{
		u32 r = csum_fold64(acc);
		for (unsigned long halves = (n % 8) / 2; halves; halves--, s += 2, d += 2) {
			u16 a;
			if (!(loaded = load_user(s, &a)) || !(stored = store_user(d, a)))
				goto fault;
			r = csum_add(r, a);
		}
		if (n & 1) {
			u8 a;
			if (!(loaded = load_user(s, &a)) || !(stored = store_user(d, a)))
				goto fault;
			r = csum_add(r, a);
		}
		return r;
	}
fault:
	if (!loaded && src_err)
		*src_err = -EFAULT;
	if (!stored && dst_err)
		*dst_err = -EFAULT;
	return 0;
}
EXPORT_SYMBOL(csum_partial_copy_core);

EXTERN_C u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum)
{
	return csum_partial_copy_core(src, dst, len, sum, nullptr, nullptr);
}
EXPORT_SYMBOL(csum_partial_copy_nocheck);
