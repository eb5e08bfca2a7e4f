#pragma once
// Multiplicative hashing by primes near the golden ratio of the word size:
// the top bits of the product mix every bit of the value.
#include <quarn/types.h>

#define GOLDEN_RATIO_PRIME_32 0x9e370001U
#define GOLDEN_RATIO_PRIME_64 0x9e37fffffffc0001ULL
#define GOLDEN_RATIO_PRIME GOLDEN_RATIO_PRIME_64

// The top bits of val times the prime; bits is 0 (one bucket) to 64.
static inline u64 hash_64(u64 val, unsigned int bits)
{
	u64 hash = val * GOLDEN_RATIO_PRIME_64;
	return bits ? hash >> (64 - bits) : 0;
}

// bits is 0 to 32.
static inline u32 hash_32(u32 val, unsigned int bits)
{
	u32 hash = val * GOLDEN_RATIO_PRIME_32;
	return bits ? hash >> (32 - bits) : 0;
}

static inline unsigned long hash_long(unsigned long val, unsigned int bits) { return hash_64(val, bits); }
static inline unsigned long golden_ratio_hash(unsigned long val, unsigned int bits) { return hash_64(val, bits); }
static inline unsigned long hash_ptr(const void *ptr, unsigned int bits) { return hash_long((unsigned long)ptr, bits); }
