// memmove: forwards when the destination lies below the source, so that
// every byte is read before it is overwritten; backwards otherwise.
#include <asm/string.h>
#include <quarn/export.h>

EXTERN_C void *memmove(void *dst, const void *src, size_t n)
{
	if (dst < src) {
		void *d = dst;
		__asm__ __volatile__("rep movsb"
				     : "+D"(d), "+S"(src), "+c"(n)
				     :
				     : "memory");
		return dst;
	}
	u8 *d = static_cast<u8 *>(dst);
	const u8 *s = static_cast<const u8 *>(src);
	while (n) {
		n--;
		d[n] = s[n];
	}
	return dst;
}
EXPORT_SYMBOL(memmove);
