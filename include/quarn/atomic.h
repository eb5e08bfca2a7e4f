/*
 * Gives 32-bit and 64-bit counters that several processors may change without a lock. The two
 * families mirror each other, and their returning, testing and conditional forms rest on two
 * primitives: an add that yields the sum, and a compare-and-exchange. A QUARN_HOST build gets the
 * same results from compiler builtins that the other build gets from inline assembly, so a change
 * to one branch needs its match in the other. Callers should decide on the value an operation
 * returns, since a separate read may already see another processor's change.
 */
#pragma once
// Atomic counters. Reads and sets are plain single accesses; every
// read-modify-write is a locked instruction on x86 and so a full barrier.
#include <quarn/types.h>
#include <quarn/compiler.h>
#ifndef QUARN_HOST
#include <asm/lock_prefix.h>
#endif

#define ATOMIC_INIT(i) {(i)}
#define ATOMIC64_INIT(i) {(i)}

// Relaxed order keeps the load whole but does not order it against other memory accesses.
static __always_inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
static __always_inline void atomic_set(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }
#ifdef QUARN_HOST
static __always_inline void atomic_add(int i, atomic_t *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); }
static __always_inline void atomic_sub(int i, atomic_t *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); }
#else
// The kernel's own LOCK prefixes are listed, so a uniprocessor drops them.
static __always_inline void atomic_add(int i, atomic_t *v)
{
	// The "memory" clobber also stops the compiler from keeping other memory values in registers
	// across the add.
	asm volatile(LOCK_PREFIX "addl %1,%0" : "+m"(v->counter) : "ir"(i) : "memory");
}
static __always_inline void atomic_sub(int i, atomic_t *v)
{
	asm volatile(LOCK_PREFIX "subl %1,%0" : "+m"(v->counter) : "ir"(i) : "memory");
}
#endif
static __always_inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static __always_inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }

static __always_inline int atomic_add_return(int i, atomic_t *v)
{
#ifdef QUARN_HOST
	return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
#else
	int old = i;
	asm volatile(LOCK_PREFIX "xaddl %0,%1" : "+r"(old), "+m"(v->counter) : : "memory");
	// xadd leaves the previous counter in old, so i is added once more to give the sum: with 5 in
	// the counter and i = 3, memory becomes 8, old becomes 5 and 8 is returned.
	return old + i;
#endif
}

static __always_inline int atomic_sub_return(int i, atomic_t *v) { return atomic_add_return(-i, v); }

static __always_inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static __always_inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
static __always_inline int atomic_sub_and_test(int i, atomic_t *v) { return atomic_sub_return(i, v) == 0; }
// When several processors drop the last counts together, the one whose own subtraction reached
// zero gets true, so it alone can do the final work.
static __always_inline int atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
// True when the counter held -1 before the call.
static __always_inline int atomic_inc_and_test(atomic_t *v) { return atomic_add_return(1, v) == 0; }
static __always_inline int atomic_add_negative(int i, atomic_t *v) { return atomic_add_return(i, v) < 0; }

// Returns the value found; the store happened when it equals old.
static __always_inline int atomic_cmpxchg(atomic_t *v, int old, int new_value)
{
#ifdef QUARN_HOST
	// On a mismatch the builtin writes the value found into old; on a match old already equals it.
	// The false asks for the strong form, because a spurious failure would return old and look
	// like success.
	__atomic_compare_exchange_n(&v->counter, &old, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
#else
	// cmpxchg compares with the accumulator and loads the found value there on a mismatch, hence
	// the "+a" constraint on old.
	asm volatile(LOCK_PREFIX "cmpxchgl %2,%1" : "+a"(old), "+m"(v->counter) : "r"(new_value) : "memory");
#endif
	return old;
}

static __always_inline int atomic_xchg(atomic_t *v, int new_value)
{
	// Needs no separate branch or LOCK_PREFIX, as an x86 xchg with memory locks by itself.
	return __atomic_exchange_n(&v->counter, new_value, __ATOMIC_SEQ_CST);
}

// Adds a unless the counter holds u; non-zero when it added.
static __always_inline int atomic_add_unless(atomic_t *v, int a, int u)
{
	int c = atomic_read(v);
	while (c != u) {
		int old = atomic_cmpxchg(v, c, c + a);
		if (old == c)
			return 1;
		// Another processor changed the counter first, so retry from the value it left, testing
		// that against u again. With a = 1 and u = 0, a read of 1 followed by a found value of 0
		// ends the loop without a store.
		c = old;
	}
	return 0;
}

// Takes a count only while one is still held: 2 becomes 3 and returns 1, while 0 stays 0 and
// returns 0.
static __always_inline int atomic_inc_not_zero(atomic_t *v) { return atomic_add_unless(v, 1, 0); }

static __always_inline long atomic64_read(const atomic64_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
static __always_inline void atomic64_set(atomic64_t *v, long i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }
#ifdef QUARN_HOST
static __always_inline void atomic64_add(long i, atomic64_t *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); }
static __always_inline void atomic64_sub(long i, atomic64_t *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); }
#else
static __always_inline void atomic64_add(long i, atomic64_t *v)
{
	// "e" admits only constants that fit a sign-extended 32-bit immediate, the widest addq can
	// encode; other values go through a register.
	asm volatile(LOCK_PREFIX "addq %1,%0" : "+m"(v->counter) : "er"(i) : "memory");
}
static __always_inline void atomic64_sub(long i, atomic64_t *v)
{
	asm volatile(LOCK_PREFIX "subq %1,%0" : "+m"(v->counter) : "er"(i) : "memory");
}
#endif
static __always_inline void atomic64_inc(atomic64_t *v) { atomic64_add(1, v); }
static __always_inline void atomic64_dec(atomic64_t *v) { atomic64_sub(1, v); }

static __always_inline long atomic64_add_return(long i, atomic64_t *v)
{
#ifdef QUARN_HOST
	return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
#else
	long old = i;
	asm volatile(LOCK_PREFIX "xaddq %0,%1" : "+r"(old), "+m"(v->counter) : : "memory");
	return old + i;
#endif
}

static __always_inline long atomic64_sub_return(long i, atomic64_t *v) { return atomic64_add_return(-i, v); }

static __always_inline long atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
static __always_inline long atomic64_dec_return(atomic64_t *v) { return atomic64_sub_return(1, v); }
static __always_inline int atomic64_sub_and_test(long i, atomic64_t *v) { return atomic64_sub_return(i, v) == 0; }
static __always_inline int atomic64_dec_and_test(atomic64_t *v) { return atomic64_sub_return(1, v) == 0; }
static __always_inline int atomic64_inc_and_test(atomic64_t *v) { return atomic64_add_return(1, v) == 0; }
static __always_inline int atomic64_add_negative(long i, atomic64_t *v) { return atomic64_add_return(i, v) < 0; }

// Returns the value found, so the caller learns of success by comparing it with the old it passed.
static __always_inline long atomic64_cmpxchg(atomic64_t *v, long old, long new_value)
{
#ifdef QUARN_HOST
	__atomic_compare_exchange_n(&v->counter, &old, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
#else
	asm volatile(LOCK_PREFIX "cmpxchgq %2,%1" : "+a"(old), "+m"(v->counter) : "r"(new_value) : "memory");
#endif
	return old;
}

static __always_inline long atomic64_xchg(atomic64_t *v, long new_value)
{
	return __atomic_exchange_n(&v->counter, new_value, __ATOMIC_SEQ_CST);
}

static __always_inline int atomic64_add_unless(atomic64_t *v, long a, long u)
{
	long c = atomic64_read(v);
	while (c != u) {
		long old = atomic64_cmpxchg(v, c, c + a);
		if (old == c)
			return 1;
		c = old;
	}
	return 0;
}

static __always_inline int atomic64_inc_not_zero(atomic64_t *v) { return atomic64_add_unless(v, 1, 0); }
