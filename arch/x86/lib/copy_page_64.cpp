// Copying of one 4096-byte page, unrolled and string forms; copy_page
// runs the string form once patching finds fast string moves.
#include <asm/alternative.h>
#include <asm/string.h>
#include <quarn/export.h>
#include <asm/page.h>
#include "prefetch.h"

namespace {
typedef u64 __attribute__((may_alias)) word_t;
// The last blocks go without read-ahead, so that none reaches past the
// source page.
constexpr unsigned tail_blocks = prefetch_ahead / 64;

__always_inline void copy_block(word_t *d, const word_t *s)
{
	u64 a = s[0], b = s[1], c = s[2], e = s[3];
	u64 f = s[4], g = s[5], h = s[6], k = s[7];
	d[0] = a;
	d[1] = b;
	d[2] = c;
	d[3] = e;
	d[4] = f;
	d[5] = g;
	d[6] = h;
	d[7] = k;
}
} // namespace

static void copy_page_unrolled(void *to, const void *from)
{
	word_t *d = static_cast<word_t *>(to);
	const word_t *s = static_cast<const word_t *>(from);
	unsigned i;

	for (i = 0; i < PAGE_SIZE / 64 - tail_blocks; i++, d += 8, s += 8) {
		__builtin_prefetch(reinterpret_cast<const char *>(s) + prefetch_ahead);
		copy_block(d, s);
	}
	for (; i < PAGE_SIZE / 64; i++, d += 8, s += 8)
		copy_block(d, s);
}

EXTERN_C void copy_page(void *to, const void *from)
{
	__asm__ goto(ALTERNATIVE("jmp %l[unrolled]", "", X86_FEATURE_REP_GOOD) : : : : unrolled);
	copy_page_rep(to, from);
	return;
unrolled:
	copy_page_unrolled(to, from);
}
EXPORT_SYMBOL(copy_page);

EXTERN_C void copy_page_rep(void *to, const void *from)
{
	unsigned long words = PAGE_SIZE / 8;
	__asm__ __volatile__("rep movsq"
			     : "+D"(to), "+S"(from), "+c"(words)
			     :
			     : "memory");
}
