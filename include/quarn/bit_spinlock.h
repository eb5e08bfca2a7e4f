#pragma once
// A spinlock in one bit of an unsigned long, for records too small or too
// many to carry a spinlock_t (page records, hash-chain heads). The other
// bits of the word stay usable, so every change of the lock bit is atomic
// on the whole word.
#include <quarn/compiler.h>
#include <asm/irqflags.h>

static inline int bit_spin_trylock(int bitnum, unsigned long *addr)
{
	unsigned long mask = 1ul << bitnum;
	return !(__atomic_fetch_or(addr, mask, __ATOMIC_ACQUIRE) & mask);
}

static inline void bit_spin_lock(int bitnum, unsigned long *addr)
{
	unsigned long mask = 1ul << bitnum;
	// Spin on plain reads so that waiters do not keep stealing the line.
	while (__atomic_fetch_or(addr, mask, __ATOMIC_ACQUIRE) & mask) {
		while (__atomic_load_n(addr, __ATOMIC_RELAXED) & mask)
			cpu_relax();
	}
}

static inline void bit_spin_unlock(int bitnum, unsigned long *addr)
{
	__atomic_fetch_and(addr, ~(1ul << bitnum), __ATOMIC_RELEASE);
}

static inline int bit_spin_is_locked(int bitnum, const unsigned long *addr)
{
	return (__atomic_load_n(addr, __ATOMIC_RELAXED) >> bitnum) & 1;
}
