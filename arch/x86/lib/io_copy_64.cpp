// Copies to and from device memory. Devices see 4-byte moves wherever the
// length allows, then at most one 2-byte and one 1-byte move for the tail.
#include <asm/string.h>

namespace {
void copy_io(void *dst, const void *src, size_t n)
{
	size_t longs = n / 4;
	__asm__ __volatile__("rep movsl\n\t"
			     "testb $2, %b3\n\t"
			     "je 1f\n\t"
			     "movsw\n"
			     "1:\ttestb $1, %b3\n\t"
			     "je 2f\n\t"
			     "movsb\n"
			     "2:"
			     : "+D"(dst), "+S"(src), "+c"(longs)
			     : "q"(n)
			     : "memory", "cc");
}
} // namespace

EXTERN_C void __memcpy_fromio(void *dst, const volatile void *src, size_t n)
{
	copy_io(dst, const_cast<const void *>(src), n);
}

EXTERN_C void __memcpy_toio(volatile void *dst, const void *src, size_t n)
{
	copy_io(const_cast<void *>(dst), src, n);
}

EXTERN_C void __iowrite32_copy(volatile void *to, const void *from, size_t count)
{
	void *d = const_cast<void *>(to);
	__asm__ __volatile__("rep movsl"
			     : "+D"(d), "+S"(from), "+c"(count)
			     :
			     : "memory");
}

EXTERN_C void __iowrite64_copy(volatile void *to, const void *from, size_t count)
{
	volatile u64 *d = static_cast<volatile u64 *>(to);
	const u64 *s = static_cast<const u64 *>(from);
	for (size_t i = 0; i < count; i++)
		d[i] = s[i];
}
