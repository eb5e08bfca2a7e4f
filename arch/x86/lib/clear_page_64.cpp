// Zeroing of one 4096-byte page, unrolled and string forms; clear_page
// runs the string form once patching finds fast string stores.
#include <asm/alternative.h>
#include <asm/string.h>
#include <quarn/export.h>
#include <asm/page.h>

namespace {
typedef u64 __attribute__((may_alias)) word_t;
} // namespace

static void clear_page_unrolled(void *page)
{
	word_t *w = static_cast<word_t *>(page);
	for (unsigned i = 0; i < PAGE_SIZE / 64; i++, w += 8) {
		w[0] = 0;
		w[1] = 0;
		w[2] = 0;
		w[3] = 0;
		w[4] = 0;
		w[5] = 0;
		w[6] = 0;
		w[7] = 0;
	}
}

EXTERN_C void clear_page(void *page)
{
	__asm__ goto(ALTERNATIVE("jmp %l[unrolled]", "", X86_FEATURE_REP_GOOD) : : : : unrolled);
	clear_page_rep(page);
	return;
unrolled:
	clear_page_unrolled(page);
}
EXPORT_SYMBOL(clear_page);

EXTERN_C void clear_page_rep(void *page)
{
	unsigned long words = PAGE_SIZE / 8;
	__asm__ __volatile__("rep stosq"
			     : "+D"(page), "+c"(words)
			     : "a"(0ul)
			     : "memory");
}
