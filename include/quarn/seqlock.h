#pragma once
// Sequence locks: writers take a spinlock and make the count odd while they
// change the data; readers take no lock, and retry when the count was odd
// or moved while they read. Readers must therefore tolerate reading a
// half-written record, and never follow pointers out of it before the
// retry check.
#include <quarn/compiler.h>
#include <quarn/spinlock.h>

typedef struct {
	unsigned sequence;
	spinlock_t lock;
} seqlock_t;

#define __SEQLOCK_UNLOCKED(name) {0, __SPIN_LOCK_UNLOCKED(name.lock)}
#define DEFINE_SEQLOCK(name) seqlock_t name = __SEQLOCK_UNLOCKED(name)
#define seqlock_init(sl)                          \
	do {                                      \
		(sl)->sequence = 0;               \
		spin_lock_init(&(sl)->lock);      \
	} while (0)

// The count's bump is ordered before the data stores that follow it, and
// the data stores before the closing bump; on this processor both fences
// cost nothing but the compiler's ordering.
static __always_inline void __seq_write_begin(unsigned *seq)
{
	__atomic_store_n(seq, __atomic_load_n(seq, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_RELEASE);
}

static __always_inline void __seq_write_end(unsigned *seq)
{
	__atomic_thread_fence(__ATOMIC_RELEASE);
	__atomic_store_n(seq, __atomic_load_n(seq, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
}

static __always_inline unsigned __seq_read_begin(const unsigned *seq)
{
	unsigned s;
	while ((s = __atomic_load_n(seq, __ATOMIC_RELAXED)) & 1)
		cpu_relax();
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return s;
}

static __always_inline int __seq_read_retry(const unsigned *seq, unsigned start)
{
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return __atomic_load_n(seq, __ATOMIC_RELAXED) != start;
}

static inline void write_seqlock(seqlock_t *sl)
{
	spin_lock(&sl->lock);
	__seq_write_begin(&sl->sequence);
}

static inline void write_sequnlock(seqlock_t *sl)
{
	__seq_write_end(&sl->sequence);
	spin_unlock(&sl->lock);
}

static inline int write_tryseqlock(seqlock_t *sl)
{
	if (!spin_trylock(&sl->lock))
		return 0;
	__seq_write_begin(&sl->sequence);
	return 1;
}

static inline void write_seqlock_irq(seqlock_t *sl)
{
	spin_lock_irq(&sl->lock);
	__seq_write_begin(&sl->sequence);
}

static inline void write_sequnlock_irq(seqlock_t *sl)
{
	__seq_write_end(&sl->sequence);
	spin_unlock_irq(&sl->lock);
}

static inline unsigned long __write_seqlock_irqsave(seqlock_t *sl)
{
	unsigned long flags = _spin_lock_irqsave(&sl->lock);
	__seq_write_begin(&sl->sequence);
	return flags;
}

static inline void write_sequnlock_irqrestore(seqlock_t *sl, unsigned long flags)
{
	__seq_write_end(&sl->sequence);
	spin_unlock_irqrestore(&sl->lock, flags);
}

#define write_seqlock_irqsave(sl, flags) ((flags) = __write_seqlock_irqsave(sl))

[[nodiscard]] static inline unsigned read_seqbegin(const seqlock_t *sl)
{
	return __seq_read_begin(&sl->sequence);
}

[[nodiscard]] static inline int read_seqretry(const seqlock_t *sl, unsigned start)
{
	return __seq_read_retry(&sl->sequence, start);
}

// A reader that an interrupt handler's writer on this processor must not
// interrupt (it would spin forever on the odd count) keeps interrupts off.
#define read_seqbegin_irqsave(sl, flags) ({ local_irq_save(flags); read_seqbegin(sl); })
#define read_seqretry_irqrestore(sl, start, flags)              \
	({                                                      \
		int __retry = read_seqretry((sl), (start));     \
		local_irq_restore(flags);                       \
		__retry;                                        \
	})

// A bare sequence count, for data whose writers are already serialised by
// some other lock.
typedef struct {
	unsigned sequence;
} seqcount_t;

#define SEQCNT_ZERO {0}
#define seqcount_init(s) ((s)->sequence = 0)

[[nodiscard]] static inline unsigned read_seqcount_begin(const seqcount_t *s)
{
	return __seq_read_begin(&s->sequence);
}

[[nodiscard]] static inline int read_seqcount_retry(const seqcount_t *s, unsigned start)
{
	return __seq_read_retry(&s->sequence, start);
}

static inline void write_seqcount_begin(seqcount_t *s) { __seq_write_begin(&s->sequence); }
static inline void write_seqcount_end(seqcount_t *s) { __seq_write_end(&s->sequence); }

#ifdef __cplusplus
// Holds the write side for a scope, interrupts saved.
class [[nodiscard]] seq_write_irqsave_guard {
public:
	explicit seq_write_irqsave_guard(seqlock_t &sl) : sl_(&sl), flags_(__write_seqlock_irqsave(&sl)) {}
	~seq_write_irqsave_guard() { unlock(); }
	seq_write_irqsave_guard(const seq_write_irqsave_guard &) = delete;
	seq_write_irqsave_guard &operator=(const seq_write_irqsave_guard &) = delete;

	// Releases early; the guard then does nothing at the end of its scope.
	void unlock()
	{
		if (sl_)
			write_sequnlock_irqrestore(sl_, flags_);
		sl_ = nullptr;
	}
private:
	seqlock_t *sl_;
	unsigned long flags_;
};
#endif
