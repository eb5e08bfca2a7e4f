// memcmp: the compiler may call it from any file, like the copies.
#include <asm/string.h>
#include <quarn/export.h>

EXTERN_C int memcmp(const void *a, const void *b, size_t n)
{
	const u8 *p = static_cast<const u8 *>(a), *q = static_cast<const u8 *>(b);
	for (; n; n--, p++, q++)
		if (*p != *q)
			return (int)*p - (int)*q;
	return 0;
}
EXPORT_SYMBOL(memcmp);
