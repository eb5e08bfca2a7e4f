#pragma once
// Bob Jenkins' lookup2 hash of three 32-bit words, run once: the route
// cache, the fragment queues, the neighbour tables and the connection
// tables all bucket by it.
#include <quarn/types.h>

#define JHASH_GOLDEN_RATIO 0x9e3779b9u

static inline void jhash_mix(u32 &a, u32 &b, u32 &c)
{
	a -= b; a -= c; a ^= c >> 13;
	b -= c; b -= a; b ^= a << 8;
	c -= a; c -= b; c ^= b >> 13;
	a -= b; a -= c; a ^= c >> 12;
	b -= c; b -= a; b ^= a << 16;
	c -= a; c -= b; c ^= b >> 5;
	a -= b; a -= c; a ^= c >> 3;
	b -= c; b -= a; b ^= a << 10;
	c -= a; c -= b; c ^= b >> 15;
}

// The mixed third word of (a + golden ratio, b + golden ratio, c + initval).
static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval)
{
	a += JHASH_GOLDEN_RATIO;
	b += JHASH_GOLDEN_RATIO;
	c += initval;
	jhash_mix(a, b, c);
	return c;
}

static inline u32 jhash_2words(u32 a, u32 b, u32 initval) { return jhash_3words(a, b, 0, initval); }
