#pragma once
// Busy-waiting locks. Every operation is out of line, in the lock text, and
// checked by lock debugging; the guards below sit on top of the C API.
#include <quarn/compiler.h>
#include <asm/irqflags.h>

struct task_struct;

typedef struct spinlock {
	volatile unsigned int slock;
	unsigned int magic;
	int owner_cpu;
	void *owner;
} spinlock_t;

typedef struct rwlock {
	volatile int lock;
	unsigned int magic;
	int owner_cpu;
	void *owner;
} rwlock_t;

#define SPINLOCK_MAGIC 0xdead4eadu
#define RWLOCK_MAGIC 0xdeaf1eedu
#define SPINLOCK_OWNER_INIT ((void *)-1L)
#define RW_LOCK_BIAS 0x01000000

// The ticket pair is the low half of slock; the high half marks a lock
// that interrupts take: its class (for the report's name), whether the
// report was made, and the mark itself.
#define SPINLOCK_IRQ_TYPE 0x80000000u
#define SPINLOCK_IRQ_WARNED 0x40000000u
#define SPINLOCK_CLASS_SHIFT 16
#define SPINLOCK_CLASS_MASK 0x3fffu

// A lock that an interrupt, timer, tick or IPI path takes: held only with
// interrupts off. Same layout and checks as spinlock_t.
typedef struct irq_spinlock {
	spinlock_t raw;
} irq_spinlock_t;

// A lock that a softirq or tasklet takes: held only with bottom halves off.
typedef struct bh_spinlock {
	spinlock_t raw;
} bh_spinlock_t;

// An rwlock whose readers may run in interrupts: a writer holds it with
// interrupts off; readers take it in any mode (a reader never waits for
// another reader, and no writer can be inside on a CPU that interrupts).
typedef struct irq_rwlock {
	rwlock_t raw;
} irq_rwlock_t;

// One per place that initialises irq locks: names them in reports.
struct irq_lock_class {
	unsigned short id;
};

#define __SPIN_LOCK_UNLOCKED(name) {0, SPINLOCK_MAGIC, -1, SPINLOCK_OWNER_INIT}
#define __IRQ_SPIN_LOCK_UNLOCKED(name) {{SPINLOCK_IRQ_TYPE, SPINLOCK_MAGIC, -1, SPINLOCK_OWNER_INIT}}
#define __BH_SPIN_LOCK_UNLOCKED(name) {__SPIN_LOCK_UNLOCKED(name)}
#define DEFINE_IRQ_SPINLOCK(x) irq_spinlock_t x = __IRQ_SPIN_LOCK_UNLOCKED(x)
#define DEFINE_BH_SPINLOCK(x) bh_spinlock_t x = __BH_SPIN_LOCK_UNLOCKED(x)
#define __IRQ_RW_LOCK_UNLOCKED(name) {__RW_LOCK_UNLOCKED(name)}
#define DEFINE_IRQ_RWLOCK(x) irq_rwlock_t x = __IRQ_RW_LOCK_UNLOCKED(x)
#define __RW_LOCK_UNLOCKED(name) {RW_LOCK_BIAS, RWLOCK_MAGIC, -1, SPINLOCK_OWNER_INIT}
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(x)

EXTERN_C_BEGIN
void __spin_lock_init(spinlock_t *lock, const char *name, void *key);
void __rwlock_init(rwlock_t *lock, const char *name, void *key);
void __irq_spin_lock_init(irq_spinlock_t *lock, const char *name, struct irq_lock_class *key);

void _spin_lock(spinlock_t *lock);
void _spin_lock_irq(spinlock_t *lock);
unsigned long _spin_lock_irqsave(spinlock_t *lock);
void _spin_lock_bh(spinlock_t *lock);
void _spin_unlock(spinlock_t *lock);
void _spin_unlock_irq(spinlock_t *lock);
void _spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
void _spin_unlock_bh(spinlock_t *lock);
int _spin_trylock(spinlock_t *lock);
int _spin_trylock_bh(spinlock_t *lock);

void _read_lock(rwlock_t *lock);
void _read_lock_irq(rwlock_t *lock);
unsigned long _read_lock_irqsave(rwlock_t *lock);
void _read_lock_bh(rwlock_t *lock);
void _read_unlock(rwlock_t *lock);
void _read_unlock_irq(rwlock_t *lock);
void _read_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
void _read_unlock_bh(rwlock_t *lock);
int _read_trylock(rwlock_t *lock);

void _write_lock(rwlock_t *lock);
void _write_lock_irq(rwlock_t *lock);
unsigned long _write_lock_irqsave(rwlock_t *lock);
void _write_lock_bh(rwlock_t *lock);
void _write_unlock(rwlock_t *lock);
void _write_unlock_irq(rwlock_t *lock);
void _write_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
void _write_unlock_bh(rwlock_t *lock);
int _write_trylock(rwlock_t *lock);

int _atomic_dec_and_lock(atomic_t *counter, spinlock_t *lock);
int in_lock_functions(unsigned long addr);
int lock_debugging_off(void);
extern int lock_debugging;
extern int lock_debugging_silent;

void lock_kernel(void);
void unlock_kernel(void);
void release_kernel_lock(struct task_struct *task);
[[nodiscard]] int reacquire_kernel_lock(struct task_struct *task);
extern spinlock_t big_kernel_spinlock;
EXTERN_C_END

#define spin_lock_init(l) __spin_lock_init((l), "&" #l, nullptr)
#define rwlock_init(l) __rwlock_init((l), "&" #l, nullptr)
#define irq_spin_lock_init(l)                                       \
	do {                                                        \
		static struct irq_lock_class __key;                 \
		__irq_spin_lock_init((l), #l, &__key);               \
	} while (0)
#define bh_spin_lock_init(l) __spin_lock_init(&(l)->raw, "&" #l, nullptr)
#define spin_lock(l) spin_ops::lock(l)
#define spin_lock_irq(l) spin_ops::lock_irq(l)
#define spin_lock_irqsave(l, f) ((f) = spin_ops::lock_irqsave(l))
#define spin_lock_bh(l) spin_ops::lock_bh(l)
#define spin_unlock(l) spin_ops::unlock(l)
#define spin_unlock_irq(l) spin_ops::unlock_irq(l)
#define spin_unlock_irqrestore(l, f) spin_ops::unlock_irqrestore((l), (f))
#define spin_unlock_bh(l) spin_ops::unlock_bh(l)
#define spin_trylock(l) spin_ops::trylock(l)
#define read_lock(l) rw_ops::rlock(l)
#define read_unlock(l) rw_ops::runlock(l)
#define read_lock_irqsave(l, f) ((f) = rw_ops::rlock_irqsave(l))
#define read_unlock_irqrestore(l, f) rw_ops::runlock_irqrestore((l), (f))
#define write_lock(l) rw_ops::wlock(l)
#define write_unlock(l) rw_ops::wunlock(l)
#define write_lock_irqsave(l, f) ((f) = rw_ops::wlock_irqsave(l))
#define write_unlock_irqrestore(l, f) rw_ops::wunlock_irqrestore((l), (f))
#define write_lock_irq(l) rw_ops::wlock_irq(l)
#define write_unlock_irq(l) rw_ops::wunlock_irq(l)
#define atomic_dec_and_lock(c, l) _atomic_dec_and_lock((c), (l))

static inline int spin_is_locked(const spinlock_t *l)
{
	unsigned int v = l->slock;
	return (v & 0xff) != ((v >> 8) & 0xff);
}

// The C forms on the typed locks take only the operations that keep the
// lock's mode: a plain lock or unlock of an irq lock, or a non-bh one of a
// bh lock, is a deleted overload and does not compile. Always inlined, so
// the lock text sees the real caller.
namespace spin_ops {
static __always_inline void lock(spinlock_t *l) { _spin_lock(l); }
static __always_inline void lock_irq(spinlock_t *l) { _spin_lock_irq(l); }
static __always_inline unsigned long lock_irqsave(spinlock_t *l) { return _spin_lock_irqsave(l); }
static __always_inline void lock_bh(spinlock_t *l) { _spin_lock_bh(l); }
static __always_inline void unlock(spinlock_t *l) { _spin_unlock(l); }
static __always_inline void unlock_irq(spinlock_t *l) { _spin_unlock_irq(l); }
static __always_inline void unlock_irqrestore(spinlock_t *l, unsigned long f)
{
	_spin_unlock_irqrestore(l, f);
}
static __always_inline void unlock_bh(spinlock_t *l) { _spin_unlock_bh(l); }
static __always_inline int trylock(spinlock_t *l) { return _spin_trylock(l); }

static __always_inline void lock_irq(irq_spinlock_t *l) { _spin_lock_irq(&l->raw); }
static __always_inline unsigned long lock_irqsave(irq_spinlock_t *l)
{
	return _spin_lock_irqsave(&l->raw);
}
static __always_inline void unlock_irq(irq_spinlock_t *l) { _spin_unlock_irq(&l->raw); }
static __always_inline void unlock_irqrestore(irq_spinlock_t *l, unsigned long f)
{
	_spin_unlock_irqrestore(&l->raw, f);
}
void lock(irq_spinlock_t *) = delete;
void lock_bh(irq_spinlock_t *) = delete;
void unlock(irq_spinlock_t *) = delete;
void unlock_bh(irq_spinlock_t *) = delete;
int trylock(irq_spinlock_t *) = delete;

static __always_inline void lock_bh(bh_spinlock_t *l) { _spin_lock_bh(&l->raw); }
static __always_inline void unlock_bh(bh_spinlock_t *l) { _spin_unlock_bh(&l->raw); }
void lock(bh_spinlock_t *) = delete;
void lock_irq(bh_spinlock_t *) = delete;
unsigned long lock_irqsave(bh_spinlock_t *) = delete;
void unlock(bh_spinlock_t *) = delete;
void unlock_irq(bh_spinlock_t *) = delete;
void unlock_irqrestore(bh_spinlock_t *, unsigned long) = delete;
int trylock(bh_spinlock_t *) = delete;
} // namespace spin_ops

// The same for rwlocks: a plain write lock of an irq rwlock is deleted.
namespace rw_ops {
static __always_inline rwlock_t *raw_of(rwlock_t *l) { return l; }
static __always_inline rwlock_t *raw_of(irq_rwlock_t *l) { return &l->raw; }
template <class L> static __always_inline void rlock(L *l) { _read_lock(raw_of(l)); }
template <class L> static __always_inline void runlock(L *l) { _read_unlock(raw_of(l)); }
template <class L> static __always_inline unsigned long rlock_irqsave(L *l)
{
	return _read_lock_irqsave(raw_of(l));
}
template <class L> static __always_inline void runlock_irqrestore(L *l, unsigned long f)
{
	_read_unlock_irqrestore(raw_of(l), f);
}
template <class L> static __always_inline unsigned long wlock_irqsave(L *l)
{
	return _write_lock_irqsave(raw_of(l));
}
template <class L> static __always_inline void wunlock_irqrestore(L *l, unsigned long f)
{
	_write_unlock_irqrestore(raw_of(l), f);
}
template <class L> static __always_inline void wlock_irq(L *l) { _write_lock_irq(raw_of(l)); }
template <class L> static __always_inline void wunlock_irq(L *l) { _write_unlock_irq(raw_of(l)); }
static __always_inline void wlock(rwlock_t *l) { _write_lock(l); }
static __always_inline void wunlock(rwlock_t *l) { _write_unlock(l); }
void wlock(irq_rwlock_t *) = delete;
void wunlock(irq_rwlock_t *) = delete;
} // namespace rw_ops

static inline int spin_is_locked(const irq_spinlock_t *l) { return spin_is_locked(&l->raw); }
static inline int spin_is_locked(const bh_spinlock_t *l) { return spin_is_locked(&l->raw); }

// For a caller that already runs with interrupts off (a handler, the tick,
// or code between an irq lock and its release); the lock operations report
// an irq lock taken with interrupts on.
static __always_inline void spin_lock_irqs_off(irq_spinlock_t *l) { _spin_lock(&l->raw); }
static __always_inline void spin_unlock_irqs_off(irq_spinlock_t *l) { _spin_unlock(&l->raw); }

#ifdef __cplusplus
// What a guard does with interrupts while it holds its lock. The mode is a
// template argument without a default, so a guard cannot be written
// without one; the aliases below name it.
enum class irq_mode {
	unchanged, // interrupts stay as they are: the lock is never taken from an interrupt
	save,      // off while held, the caller's state restored
	irq,       // off while held, on afterwards: only where they are known to be on
	bh,        // bottom halves off while held
	irqs_off,  // the caller already runs with interrupts off (reported if not)
};

// An irq lock takes only the modes that hold it with interrupts off, a bh
// lock only bh: any other guard on them has no constructor.
template <irq_mode mode> class [[nodiscard]] spin_lock_guard {
public:
	explicit spin_lock_guard(spinlock_t &l) : l_(&l) { lock(); }
	explicit spin_lock_guard(irq_spinlock_t &l)
		requires(mode == irq_mode::save || mode == irq_mode::irq || mode == irq_mode::irqs_off)
		: l_(&l.raw)
	{
		lock();
	}
	explicit spin_lock_guard(bh_spinlock_t &l)
		requires(mode == irq_mode::bh)
		: l_(&l.raw)
	{
		lock();
	}
	~spin_lock_guard() { unlock(); }
	spin_lock_guard(const spin_lock_guard &) = delete;
	spin_lock_guard &operator=(const spin_lock_guard &) = delete;

	// Releases early; the guard then does nothing at the end of its scope.
	void unlock()
	{
		if (!l_)
			return;
		if constexpr (mode == irq_mode::unchanged || mode == irq_mode::irqs_off)
			_spin_unlock(l_);
		else if constexpr (mode == irq_mode::save)
			_spin_unlock_irqrestore(l_, flags_);
		else if constexpr (mode == irq_mode::irq)
			_spin_unlock_irq(l_);
		else
			_spin_unlock_bh(l_);
		l_ = nullptr;
	}
private:
	__always_inline void lock()
	{
		if constexpr (mode == irq_mode::unchanged || mode == irq_mode::irqs_off)
			_spin_lock(l_);
		else if constexpr (mode == irq_mode::save)
			flags_ = _spin_lock_irqsave(l_);
		else if constexpr (mode == irq_mode::irq)
			_spin_lock_irq(l_);
		else
			_spin_lock_bh(l_);
	}
	spinlock_t *l_;
	unsigned long flags_ = 0;
};

using spin_guard = spin_lock_guard<irq_mode::unchanged>;
using irqsave_guard = spin_lock_guard<irq_mode::save>;
using spin_irq_guard = spin_lock_guard<irq_mode::irq>;
using spin_bh_guard = spin_lock_guard<irq_mode::bh>;
using irqs_off_guard = spin_lock_guard<irq_mode::irqs_off>;

// A read-write lock held for reading (write = false) or writing.
template <bool write, irq_mode mode> class [[nodiscard]] rw_lock_guard {
public:
	explicit rw_lock_guard(rwlock_t &l) : l_(&l) { lock(); }
	explicit rw_lock_guard(irq_rwlock_t &l)
		requires(!write || mode == irq_mode::save || mode == irq_mode::irq ||
			 mode == irq_mode::irqs_off)
		: l_(&l.raw)
	{
		lock();
	}
	~rw_lock_guard() { unlock(); }
	rw_lock_guard(const rw_lock_guard &) = delete;
	rw_lock_guard &operator=(const rw_lock_guard &) = delete;

	void unlock()
	{
		if (!l_)
			return;
		if constexpr (write) {
			if constexpr (mode == irq_mode::unchanged || mode == irq_mode::irqs_off)
				_write_unlock(l_);
			else if constexpr (mode == irq_mode::save)
				_write_unlock_irqrestore(l_, flags_);
			else if constexpr (mode == irq_mode::irq)
				_write_unlock_irq(l_);
			else
				_write_unlock_bh(l_);
		} else {
			if constexpr (mode == irq_mode::unchanged || mode == irq_mode::irqs_off)
				_read_unlock(l_);
			else if constexpr (mode == irq_mode::save)
				_read_unlock_irqrestore(l_, flags_);
			else if constexpr (mode == irq_mode::irq)
				_read_unlock_irq(l_);
			else
				_read_unlock_bh(l_);
		}
		l_ = nullptr;
	}
private:
	__always_inline void lock()
	{
		if constexpr (write) {
			if constexpr (mode == irq_mode::unchanged || mode == irq_mode::irqs_off)
				_write_lock(l_);
			else if constexpr (mode == irq_mode::save)
				flags_ = _write_lock_irqsave(l_);
			else if constexpr (mode == irq_mode::irq)
				_write_lock_irq(l_);
			else
				_write_lock_bh(l_);
		} else {
			if constexpr (mode == irq_mode::unchanged || mode == irq_mode::irqs_off)
				_read_lock(l_);
			else if constexpr (mode == irq_mode::save)
				flags_ = _read_lock_irqsave(l_);
			else if constexpr (mode == irq_mode::irq)
				_read_lock_irq(l_);
			else
				_read_lock_bh(l_);
		}
	}
	rwlock_t *l_;
	unsigned long flags_ = 0;
};

template <irq_mode mode> using read_lock_guard = rw_lock_guard<false, mode>;
template <irq_mode mode> using write_lock_guard = rw_lock_guard<true, mode>;

// Local interrupts off for a scope, no lock: what a processor's own
// records need.
class [[nodiscard]] irq_off_guard {
public:
	irq_off_guard() { local_irq_save(flags_); }
	~irq_off_guard() { restore(); }
	irq_off_guard(const irq_off_guard &) = delete;
	irq_off_guard &operator=(const irq_off_guard &) = delete;

	// Restores the caller's state early.
	void restore()
	{
		if (!on_)
			return;
		local_irq_restore(flags_);
		on_ = false;
	}
private:
	unsigned long flags_;
	bool on_ = true;
};
#endif
