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

#define __SPIN_LOCK_UNLOCKED(name) {0, SPINLOCK_MAGIC, -1, SPINLOCK_OWNER_INIT}
#define __RW_LOCK_UNLOCKED(name) {RW_LOCK_BIAS, RWLOCK_MAGIC, -1, SPINLOCK_OWNER_INIT}
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(x)

EXTERN_C_BEGIN
void __spin_lock_init(spinlock_t *lock, const char *name, void *key);
void __rwlock_init(rwlock_t *lock, const char *name, void *key);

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
#define spin_lock(l) _spin_lock(l)
#define spin_lock_irq(l) _spin_lock_irq(l)
#define spin_lock_irqsave(l, f) ((f) = _spin_lock_irqsave(l))
#define spin_lock_bh(l) _spin_lock_bh(l)
#define spin_unlock(l) _spin_unlock(l)
#define spin_unlock_irq(l) _spin_unlock_irq(l)
#define spin_unlock_irqrestore(l, f) _spin_unlock_irqrestore((l), (f))
#define spin_unlock_bh(l) _spin_unlock_bh(l)
#define spin_trylock(l) _spin_trylock(l)
#define read_lock(l) _read_lock(l)
#define read_unlock(l) _read_unlock(l)
#define read_lock_irqsave(l, f) ((f) = _read_lock_irqsave(l))
#define read_unlock_irqrestore(l, f) _read_unlock_irqrestore((l), (f))
#define write_lock(l) _write_lock(l)
#define write_unlock(l) _write_unlock(l)
#define write_lock_irqsave(l, f) ((f) = _write_lock_irqsave(l))
#define write_unlock_irqrestore(l, f) _write_unlock_irqrestore((l), (f))
#define write_lock_irq(l) _write_lock_irq(l)
#define write_unlock_irq(l) _write_unlock_irq(l)
#define atomic_dec_and_lock(c, l) _atomic_dec_and_lock((c), (l))

static inline int spin_is_locked(const spinlock_t *l)
{
	unsigned int v = l->slock;
	return (v & 0xff) != ((v >> 8) & 0xff);
}

#ifdef __cplusplus
// What a guard does with interrupts while it holds its lock. The mode is a
// template argument without a default, so a guard cannot be written
// without one; the aliases below name it.
enum class irq_mode {
	unchanged, // interrupts stay as they are: the lock is never taken from an interrupt
	save,      // off while held, the caller's state restored
	irq,       // off while held, on afterwards: only where they are known to be on
	bh,        // bottom halves off while held
};

template <irq_mode mode> class [[nodiscard]] spin_lock_guard {
public:
	explicit spin_lock_guard(spinlock_t &l) : l_(&l)
	{
		if constexpr (mode == irq_mode::unchanged)
			_spin_lock(l_);
		else if constexpr (mode == irq_mode::save)
			flags_ = _spin_lock_irqsave(l_);
		else if constexpr (mode == irq_mode::irq)
			_spin_lock_irq(l_);
		else
			_spin_lock_bh(l_);
	}
	~spin_lock_guard() { unlock(); }
	spin_lock_guard(const spin_lock_guard &) = delete;
	spin_lock_guard &operator=(const spin_lock_guard &) = delete;

	// Releases early; the guard then does nothing at the end of its scope.
	void unlock()
	{
		if (!l_)
			return;
		if constexpr (mode == irq_mode::unchanged)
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
	spinlock_t *l_;
	unsigned long flags_ = 0;
};

using spin_guard = spin_lock_guard<irq_mode::unchanged>;
using irqsave_guard = spin_lock_guard<irq_mode::save>;
using spin_irq_guard = spin_lock_guard<irq_mode::irq>;
using spin_bh_guard = spin_lock_guard<irq_mode::bh>;

// A read-write lock held for reading (write = false) or writing.
template <bool write, irq_mode mode> class [[nodiscard]] rw_lock_guard {
public:
	explicit rw_lock_guard(rwlock_t &l) : l_(&l)
	{
		if constexpr (write) {
			if constexpr (mode == irq_mode::unchanged)
				_write_lock(l_);
			else if constexpr (mode == irq_mode::save)
				flags_ = _write_lock_irqsave(l_);
			else if constexpr (mode == irq_mode::irq)
				_write_lock_irq(l_);
			else
				_write_lock_bh(l_);
		} else {
			if constexpr (mode == irq_mode::unchanged)
				_read_lock(l_);
			else if constexpr (mode == irq_mode::save)
				flags_ = _read_lock_irqsave(l_);
			else if constexpr (mode == irq_mode::irq)
				_read_lock_irq(l_);
			else
				_read_lock_bh(l_);
		}
	}
	~rw_lock_guard() { unlock(); }
	rw_lock_guard(const rw_lock_guard &) = delete;
	rw_lock_guard &operator=(const rw_lock_guard &) = delete;

	void unlock()
	{
		if (!l_)
			return;
		if constexpr (write) {
			if constexpr (mode == irq_mode::unchanged)
				_write_unlock(l_);
			else if constexpr (mode == irq_mode::save)
				_write_unlock_irqrestore(l_, flags_);
			else if constexpr (mode == irq_mode::irq)
				_write_unlock_irq(l_);
			else
				_write_unlock_bh(l_);
		} else {
			if constexpr (mode == irq_mode::unchanged)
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
