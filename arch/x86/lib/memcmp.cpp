// memcmp: the compiler may call it from any file, like the copies.
#include <asm/string.h>
#include <quarn/export.h>

// Eight bytes a step; the first differing byte gives the result, as the
// byte loop would.
EXTERN_C int memcmp(const void *a, const void *b, size_t n)
{
	const u8 *p = static_cast<const u8 *>(a), *q = static_cast<const u8 *>(b);
	for (; n >= 8; n -= 8, p += 8, q += 8) {
		u64 x, y;
		__builtin_memcpy(&x, p, 8);
		__builtin_memcpy(&y, q, 8);
		if (x != y) {
			unsigned int i = (unsigned int)__builtin_ctzll(x ^ y) / 8;
			return (int)p[i] - (int)q[i];
		}
	}
	for (; n; n--, p++, q++)
		if (*p != *q)
			return (int)*p - (int)*q;
	return 0;
}
EXPORT_SYMBOL(memcmp);
