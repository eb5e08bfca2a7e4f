#pragma once
// Single-bit operations on arrays of 64-bit words, bit searches and
// population counts. Bit n lives in word n / 64 at position n % 64.
//
// The plain forms (set_bit, test_and_clear_bit, ...) are atomic and full
// barriers (a locked read-modify-write on x86); the __ forms are not atomic
// and serve bitmaps the caller already owns. The _lock/_unlock forms give
// acquire and release ordering for bits used as locks.
#include <quarn/compiler.h>
#ifndef QUARN_HOST
#include <asm/lock_prefix.h>
#endif

#define BITS_PER_LONG 64
#define BITS_PER_BYTE 8
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define DIV_ROUND_UP_BITS(n, d) (((n) + (d) - 1) / (d))
#define BITS_TO_LONGS(nr) DIV_ROUND_UP_BITS((unsigned long)(nr), BITS_PER_LONG)

// Word and mask of bit nr. nr is unsigned so a large bitmap index never
// turns into a negative word offset.
static __always_inline volatile unsigned long *bit_word(unsigned long nr, volatile unsigned long *addr)
{
	return addr + nr / BITS_PER_LONG;
}

static __always_inline unsigned long bit_mask(unsigned long nr) { return 1UL << (nr % BITS_PER_LONG); }

// Atomic forms.
#ifdef QUARN_HOST
static __always_inline void set_bit(unsigned long nr, volatile unsigned long *addr)
{
	__atomic_fetch_or(bit_word(nr, addr), bit_mask(nr), __ATOMIC_SEQ_CST);
}

static __always_inline void clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(bit_word(nr, addr), ~bit_mask(nr), __ATOMIC_SEQ_CST);
}

static __always_inline void change_bit(unsigned long nr, volatile unsigned long *addr)
{
	__atomic_fetch_xor(bit_word(nr, addr), bit_mask(nr), __ATOMIC_SEQ_CST);
}

static __always_inline int test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
	return (__atomic_fetch_or(bit_word(nr, addr), bit_mask(nr), __ATOMIC_SEQ_CST) & bit_mask(nr)) != 0;
}

static __always_inline int test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	return (__atomic_fetch_and(bit_word(nr, addr), ~bit_mask(nr), __ATOMIC_SEQ_CST) & bit_mask(nr)) != 0;
}

static __always_inline int test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
	return (__atomic_fetch_xor(bit_word(nr, addr), bit_mask(nr), __ATOMIC_SEQ_CST) & bit_mask(nr)) != 0;
}
#else
// The kernel's own LOCK prefixes are listed, so a uniprocessor drops them.
static __always_inline void set_bit(unsigned long nr, volatile unsigned long *addr)
{
	asm volatile(LOCK_PREFIX "orq %1,%0" : "+m"(*bit_word(nr, addr)) : "r"(bit_mask(nr)) : "memory");
}

static __always_inline void clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	asm volatile(LOCK_PREFIX "andq %1,%0" : "+m"(*bit_word(nr, addr)) : "r"(~bit_mask(nr)) : "memory");
}

static __always_inline void change_bit(unsigned long nr, volatile unsigned long *addr)
{
	asm volatile(LOCK_PREFIX "xorq %1,%0" : "+m"(*bit_word(nr, addr)) : "r"(bit_mask(nr)) : "memory");
}

static __always_inline int test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
	bool old;
	asm volatile(LOCK_PREFIX "btsq %2,%1" : "=@ccc"(old), "+m"(*bit_word(nr, addr)) : "r"(nr % BITS_PER_LONG) : "memory");
	return old;
}

static __always_inline int test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	bool old;
	asm volatile(LOCK_PREFIX "btrq %2,%1" : "=@ccc"(old), "+m"(*bit_word(nr, addr)) : "r"(nr % BITS_PER_LONG) : "memory");
	return old;
}

static __always_inline int test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
	bool old;
	asm volatile(LOCK_PREFIX "btcq %2,%1" : "=@ccc"(old), "+m"(*bit_word(nr, addr)) : "r"(nr % BITS_PER_LONG) : "memory");
	return old;
}
#endif

// Bit locks: taking the bit orders later accesses after it, releasing it
// orders earlier accesses before it.
static __always_inline int test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr)
{
	return (__atomic_fetch_or(bit_word(nr, addr), bit_mask(nr), __ATOMIC_ACQUIRE) & bit_mask(nr)) != 0;
}

static __always_inline void clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(bit_word(nr, addr), ~bit_mask(nr), __ATOMIC_RELEASE);
}

// Release of a bit lock whose word no other processor writes meanwhile
// (every other bit of it is changed only under the lock).
static __always_inline void __clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
	volatile unsigned long *p = bit_word(nr, addr);
	__atomic_store_n(p, *p & ~bit_mask(nr), __ATOMIC_RELEASE);
}

static __always_inline int test_bit(unsigned long nr, const volatile unsigned long *addr)
{
	return (addr[nr / BITS_PER_LONG] >> (nr % BITS_PER_LONG)) & 1;
}

// Non-atomic forms.
static __always_inline void __set_bit(unsigned long nr, volatile unsigned long *addr)
{
	volatile unsigned long *p = bit_word(nr, addr);
	*p = *p | bit_mask(nr);
}

static __always_inline void __clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	volatile unsigned long *p = bit_word(nr, addr);
	*p = *p & ~bit_mask(nr);
}

static __always_inline void __change_bit(unsigned long nr, volatile unsigned long *addr)
{
	volatile unsigned long *p = bit_word(nr, addr);
	*p = *p ^ bit_mask(nr);
}

static __always_inline int __test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
	volatile unsigned long *p = bit_word(nr, addr);
	unsigned long old = *p;
	*p = old | bit_mask(nr);
	return (old & bit_mask(nr)) != 0;
}

static __always_inline int __test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	volatile unsigned long *p = bit_word(nr, addr);
	unsigned long old = *p;
	*p = old & ~bit_mask(nr);
	return (old & bit_mask(nr)) != 0;
}

static __always_inline int __test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
	volatile unsigned long *p = bit_word(nr, addr);
	unsigned long old = *p;
	*p = old ^ bit_mask(nr);
	return (old & bit_mask(nr)) != 0;
}

// Bit positions within one word. __ffs, ffz and __fls are undefined for a
// word without the bit they look for (0, ~0UL and 0); ffs, fls and fls64
// are 1-based and give 0 for 0.
static __always_inline unsigned long __ffs(unsigned long word) { return __builtin_ctzl(word); }
static __always_inline unsigned long ffz(unsigned long word) { return __builtin_ctzl(~word); }
static __always_inline unsigned long __fls(unsigned long word) { return BITS_PER_LONG - 1 - __builtin_clzl(word); }
static __always_inline int ffs(int x) { return __builtin_ffs(x); }
static __always_inline int fls(int x) { return x ? 32 - __builtin_clz((unsigned int)x) : 0; }
static __always_inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }

static __always_inline u32 rol32(u32 word, unsigned int shift) { return (word << (shift & 31)) | (word >> ((-shift) & 31)); }
static __always_inline u32 ror32(u32 word, unsigned int shift) { return (word >> (shift & 31)) | (word << ((-shift) & 31)); }

EXTERN_C_BEGIN
// Searches return size when there is no such bit; a start at or beyond the
// size returns size. Bits of the last word beyond size are never found.
unsigned long find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);

unsigned int hweight8(unsigned int w);
unsigned int hweight16(unsigned int w);
unsigned int hweight32(unsigned int w);
unsigned long hweight64(u64 w);
EXTERN_C_END

static __always_inline unsigned long hweight_long(unsigned long w) { return hweight64(w); }

#define for_each_bit(bit, addr, size)                                              \
	for ((bit) = find_first_bit((addr), (size)); (bit) < (size);                   \
	     (bit) = find_next_bit((addr), (size), (bit) + 1))
