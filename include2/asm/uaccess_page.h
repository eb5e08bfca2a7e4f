#pragma once
// A whole page between a kernel page and user memory as one string move,
// inline: for loops that move page after page and have checked the user
// range themselves. The general copier's call, alignment and tail phases
// cost as much as a tenth of the move. A fault leaves part of the page
// moved, how much is not told: callers redo the page with the general
// copy when this fails.
#include <quarn/compiler.h>
#include <quarn/extable.h>
#include <asm/page.h>

// True when the whole page went through, both pointers then past it,
// ready for the next; false after a fault on the user side, which may be
// either, the pointers back where they were.
static __always_inline bool copy_user_page_advance(void *&to, const void *&from)
{
	unsigned long words = PAGE_SIZE / 8;
	__asm__ __volatile__("1:	rep movsq\n"
			     "2:\n" _ASM_EXTABLE(1b, 2b)
			     : "+D"(to), "+S"(from), "+c"(words)
			     :
			     : "memory");
	if (__builtin_expect(words != 0, 0)) {
		const unsigned long moved = PAGE_SIZE - words * 8;
		to = static_cast<char *>(to) - moved;
		from = static_cast<const char *>(from) - moved;
		return false;
	}
	return true;
}
