#pragma once
// Cache hints. A read hint is the compiler's; a write hint starts as a read
// hint and becomes the exclusive-line form on processors that have it, so
// the line arrives ready to be dirtied.
#include <quarn/compiler.h>
#include <asm/alternative.h>

static __always_inline void prefetch(const void *x) { __builtin_prefetch(x); }

// Both forms are 0F xx /1 with the same operand, so the site and its
// replacement have one length.
static __always_inline void prefetchw(const void *x)
{
	__asm__ __volatile__(ALTERNATIVE("prefetcht0 %0", "prefetchw %0", X86_FEATURE_3DNOW)
			     : : "m"(*(const char *)x));
}
