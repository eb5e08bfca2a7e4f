// memcpy in its two forms. The unrolled form moves 64 bytes per iteration
// through eight independent registers and never aligns: x86 loads and
// stores of any alignment are correct, and the misaligned ones cost little
// next to a branch per call. memcpy runs the string form once patching
// finds fast string moves.
#include <asm/alternative.h>
#include <asm/string.h>
#include <quarn/export.h>

namespace {
typedef u64 __attribute__((may_alias, aligned(1))) word_t;
typedef u8 __attribute__((may_alias)) byte_t;
} // namespace

static void *memcpy_unrolled(void *dst, const void *src, size_t n)
{
	word_t *d = static_cast<word_t *>(dst);
	const word_t *s = static_cast<const word_t *>(src);

	for (size_t blocks = n / 64; blocks; blocks--, d += 8, s += 8) {
		u64 a = s[0], b = s[1];
		d[0] = a;
		d[1] = b;
		a = s[2];
		b = s[3];
		d[2] = a;
		d[3] = b;
		a = s[4];
		b = s[5];
		d[4] = a;
		d[5] = b;
		a = s[6];
		b = s[7];
		d[6] = a;
		d[7] = b;
	}
	for (size_t words = (n % 64) / 8; words; words--)
		*d++ = *s++;

	byte_t *db = reinterpret_cast<byte_t *>(d);
	const byte_t *sb = reinterpret_cast<const byte_t *>(s);
	for (size_t bytes = n % 8; bytes; bytes--)
		*db++ = *sb++;
	return dst;
}

EXTERN_C void *memcpy_rep(void *dst, const void *src, size_t n)
{
	void *d = dst;
	size_t words = n / 8, bytes = n % 8;
	__asm__ __volatile__("rep movsq\n\t"
			     "mov %3, %%rcx\n\t"
			     "rep movsb"
			     : "+D"(d), "+S"(src), "+c"(words)
			     : "r"(bytes)
			     : "memory");
	return dst;
}

EXTERN_C void *__memcpy(void *dst, const void *src, size_t n)
{
	__asm__ goto(ALTERNATIVE("jmp %l[unrolled]", "", X86_FEATURE_REP_GOOD) : : : : unrolled);
	return memcpy_rep(dst, src, n);
unrolled:
	return memcpy_unrolled(dst, src, n);
}
EXPORT_SYMBOL(__memcpy);

EXTERN_C void *memcpy(void *dst, const void *src, size_t n) __attribute__((alias("__memcpy")));
EXPORT_SYMBOL(memcpy);
