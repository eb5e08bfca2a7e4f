// memset in its two forms. The unrolled form stores one unaligned word to
// reach 8-byte alignment (overlapping what the aligned stores write next)
// and then fills 64 bytes per iteration. memset runs the string form once
// patching finds fast string moves.
#include <asm/alternative.h>
#include <asm/string.h>
#include <quarn/export.h>

namespace {
typedef u64 __attribute__((may_alias, aligned(1))) word_t;
typedef u8 __attribute__((may_alias)) byte_t;
} // namespace

static void *memset_unrolled(void *dst, int c, size_t n)
{
	const u64 pattern = (u8)c * 0x0101010101010101ull;
	byte_t *p = static_cast<byte_t *>(dst);

	if (unsigned long mis = (unsigned long)p % 8) {
		if (n <= 7) {
			while (n--)
				*p++ = (u8)c;
			return dst;
		}
		*reinterpret_cast<word_t *>(p) = pattern;
		p += 8 - mis;
		n -= 8 - mis;
	}
	word_t *w = reinterpret_cast<word_t *>(p);
	for (size_t blocks = n / 64; blocks; blocks--, w += 8) {
		w[0] = pattern;
		w[1] = pattern;
		w[2] = pattern;
		w[3] = pattern;
		w[4] = pattern;
		w[5] = pattern;
		w[6] = pattern;
		w[7] = pattern;
	}
	for (size_t words = (n % 64) / 8; words; words--)
		*w++ = pattern;
	p = reinterpret_cast<byte_t *>(w);
	for (size_t bytes = n % 8; bytes; bytes--)
		*p++ = (u8)c;
	return dst;
}

EXTERN_C void *memset_rep(void *dst, int c, size_t n)
{
	void *d = dst;
	size_t words = n / 8, bytes = n % 8;
	u64 pattern = (u8)c * 0x0101010101010101ull;
	__asm__ __volatile__("rep stosq\n\t"
			     "mov %3, %%rcx\n\t"
			     "rep stosb"
			     : "+D"(d), "+c"(words), "+a"(pattern)
			     : "r"(bytes)
			     : "memory");
	return dst;
}

EXTERN_C void *memset(void *dst, int c, size_t n)
{
	__asm__ goto(ALTERNATIVE("jmp %l[unrolled]", "", X86_FEATURE_REP_GOOD) : : : : unrolled);
	return memset_rep(dst, c, n);
unrolled:
	return memset_unrolled(dst, c, n);
}
EXPORT_SYMBOL(memset);

// Device memory takes the same stores as ordinary memory.
EXTERN_C void *memset_io(volatile void *dst, int c, size_t n)
{
	return memset(const_cast<void *>(dst), c, n);
}
