// Ticket spinlocks, reader-writer locks and the big kernel lock, with the
// lock-debugging checks. Every operation lives in the lock text, so that
// profiling can charge spinning to the caller.
#include <quarn/compiler.h>
#include <quarn/bottom_half.h>
#include <quarn/bug.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <asm/irqflags.h>
#include <asm/nmi.h>
#include <quarn/export.h>
#include <quarn/kallsyms.h>
#include <quarn/kernel.h>
#include <quarn/string.h>

#define __lockfunc __section(".spinlock.text") noinline

EXTERN_C_BEGIN
extern unsigned long loops_per_jiffy;
void __delay(unsigned long loops);
extern char __lock_text_start[], __lock_text_end[];
EXTERN_C_END

int lock_debugging = 1;
int lock_debugging_silent;

// The exchange lets only one caller see the old nonzero value, so of several CPUs that fail a
// check at once, one gets 1 and prints. Later callers get 0, and their failed checks pass without
// a message.
extern "C" int lock_debugging_off(void)
{
	if (__atomic_exchange_n(&lock_debugging, 0, __ATOMIC_SEQ_CST) && !lock_debugging_silent) {
		oops_in_progress = 1;
		if (console_loglevel)
			console_loglevel = 15;
		return 1;
	}
	return 0;
}

extern "C" void __spin_lock_init(spinlock_t *lock, const char *name, void *key)
{
	*lock = (spinlock_t)__SPIN_LOCK_UNLOCKED(lock);
}
EXPORT_SYMBOL(__spin_lock_init);

extern "C" void __rwlock_init(rwlock_t *lock, const char *name, void *key)
{
	*lock = (rwlock_t)__RW_LOCK_UNLOCKED(lock);
}
EXPORT_SYMBOL(__rwlock_init);

// Names of the irq lock classes, by the id kept in each lock; id 0 is a
// statically defined lock, named by its symbol.
static const char *irq_lock_names[64];
// Ids run from 1 to 63, as slot 0 stays empty. When they are used up, a lock with a new key keeps
// id 0 and is named by symbol lookup or address instead.
static unsigned short irq_lock_classes;
static DEFINE_SPINLOCK(irq_lock_class_lock);

// Locks initialised with the same key share one id and thus one name, the first one given. The id
// is read without the class lock first and again under it, since another CPU may have assigned it
// in between.
extern "C" void __irq_spin_lock_init(irq_spinlock_t *lock, const char *name,
				     struct irq_lock_class *key)
{
	unsigned short id = __atomic_load_n(&key->id, __ATOMIC_ACQUIRE);
	if (!id) {
		spin_guard g(irq_lock_class_lock);
		id = key->id;
		if (!id && irq_lock_classes + 1 < (int)ARRAY_SIZE(irq_lock_names)) {
			id = ++irq_lock_classes;
			irq_lock_names[id] = name;
			// Stored after the name with release order, paired with the acquire load above, so a
			// CPU that sees the id also sees its name.
			__atomic_store_n(&key->id, id, __ATOMIC_RELEASE);
		}
	}
	lock->raw = (spinlock_t)__SPIN_LOCK_UNLOCKED(lock);
	// Both ticket bytes are 0 here, which reads as free. The type and class bits lie above them,
	// where the 16-bit ticket steps do not reach.
	lock->raw.slock = SPINLOCK_IRQ_TYPE | ((unsigned)id << SPINLOCK_CLASS_SHIFT);
}
EXPORT_SYMBOL(__irq_spin_lock_init);

#define RET_IP ((unsigned long)__builtin_return_address(0))

static int this_cpu(void) { return smp_processor_id(); }

// An irq lock taken with interrupts on: an interrupt on this CPU that takes
// it spins for ever. Reported once per lock.
static noinline void irq_lock_irqs_on(spinlock_t *lock, unsigned long caller)
{
	// Atomic, because another CPU may be moving the tickets in the same word. The old value tells
	// whether the warning was already given, so one CPU reports even if several arrive together.
	unsigned old = __atomic_fetch_or(&lock->slock, SPINLOCK_IRQ_WARNED, __ATOMIC_RELAXED);
	if (old & SPINLOCK_IRQ_WARNED)
		return;
	unsigned id = (old >> SPINLOCK_CLASS_SHIFT) & SPINLOCK_CLASS_MASK;
	char name[KSYM_SYMBOL_LEN];
	// Naming falls back in steps: the class name, then the symbol that covers the lock's address,
	// with "+0x10" added for a lock 16 bytes into a larger object, then the bare address.
	if (id && id < ARRAY_SIZE(irq_lock_names) && irq_lock_names[id])
		strlcpy(name, irq_lock_names[id], sizeof(name));
	else if (unsigned long off; !kallsyms_lookup((unsigned long)lock, nullptr, &off, nullptr, name))
		snprintf(name, sizeof(name), "%p", lock);
	else if (off)
		snprintf(name + strlen(name), sizeof(name) - strlen(name), "+%#lx", off);
	char where[KSYM_SYMBOL_LEN];
	sprint_symbol(where, caller);
	WARN(1, "irq lock %s taken with interrupts on by %s\n", name, where);
}

static __always_inline void irq_type_check(spinlock_t *lock, unsigned long caller)
{
	if (unlikely(READ_ONCE(lock->slock) & SPINLOCK_IRQ_TYPE) && !irqs_disabled())
		irq_lock_irqs_on(lock, caller);
}

// Reports and returns: apart from the "already unlocked" case, the callers carry on with the
// operation. After the first report lock_debugging_off returns 0 and this prints nothing.
static void spin_bug(spinlock_t *lock, const char *msg)
{
	if (!lock_debugging_off())
		return;
	struct task_struct *owner = nullptr;
	// SPINLOCK_OWNER_INIT marks an unowned lock and is not a task, so it must not be dereferenced
	// for a name.
	if (lock->owner && lock->owner != SPINLOCK_OWNER_INIT)
		owner = (struct task_struct *)lock->owner;
	printk(KERN_EMERG "BUG: spinlock %s on CPU#%d, %s/%d\n", msg, this_cpu(), current->comm,
	       current->pid);
	printk(KERN_EMERG " lock: %p, .magic: %08x, .owner: %s/%d, .owner_cpu: %d\n", lock,
	       lock->magic, owner ? owner->comm : "<none>", owner ? owner->pid : -1,
	       lock->owner_cpu);
	dump_stack();
}

static void rwlock_report(rwlock_t *lock, const char *msg)
{
	if (!lock_debugging_off())
		return;
	printk(KERN_EMERG "BUG: rwlock %s on CPU#%d, %s/%d, %p\n", msg, this_cpu(), current->comm,
	       current->pid, lock);
	dump_stack();
}

// The fast paths below are inline in each lock operation: the checks and
// one atomic step, then the owner. Anything else (a failed check, a taken
// lock, a report) goes to a cold function in the lock text that does the
// whole operation with the checks in their order.
#define __lockslow __section(".spinlock.text") noinline __attribute__((cold))

// One attempt: take the next ticket only while the lock is free.
static inline bool ticket_try(spinlock_t *lock)
{
	// The low byte is the ticket being served, the high byte the next one to hand out. 0x0505 is
	// free; taking it gives 0x0605, and the unlock adds 1 to the low byte for 0x0606.
	u16 *pair = (u16 *)&lock->slock;
	u16 old = __atomic_load_n(pair, __ATOMIC_RELAXED);
	if ((old & 0xff) != (old >> 8))
		return false;
	// The cast drops the carry: 0xffff becomes 0x00ff, which reads as taken, and the unlock brings
	// it to 0x0000.
	u16 taken = (u16)(old + 0x100);
	return __atomic_compare_exchange_n(pair, &old, taken, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

// Called with the ticket taken. Other CPUs may read the owner at any moment without the lock, but
// they compare it with their own task, and only a task itself stores its pointer here, so a stale
// value is not mistaken for recursion.
static inline void spin_set_owner(spinlock_t *lock)
{
	lock->owner_cpu = this_cpu();
	lock->owner = current;
}

// caller 0: the lock operation that called this one was called from
// there. Found from the frame here, so that the operation's fast path
// needs no frame of its own to pass it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wframe-address"
static __lockslow void spin_lock_slow(spinlock_t *lock, unsigned long caller, bool check_irq)
{
	if (!caller)
		caller = (unsigned long)__builtin_return_address(1);
	if (check_irq)
		irq_type_check(lock, caller);
	// A failed check does not stop the attempt: a task that already holds the lock goes on to
	// spin, and the lockup message below follows.
	if (lock->magic != SPINLOCK_MAGIC)
		spin_bug(lock, "bad magic");
	if (lock->owner == current)
		spin_bug(lock, "recursion");
	if (lock->owner_cpu == this_cpu())
		spin_bug(lock, "cpu recursion");
	// A waiter takes no ticket until the lock reads free, so waiters hold no place in a queue:
	// whichever exchange lands first wins.
	if (!ticket_try(lock)) {
		bool reported = false;
		for (;;) {
			unsigned long loops = loops_per_jiffy * 1000;
			unsigned long i;
			for (i = 0; i < loops; i++) {
				if (ticket_try(lock))
					break;
				__delay(1);
				// A one-loop delay ends before its own pause, and a
				// waiter that never pauses can starve a holder that
				// shares its core (a sibling thread, an emulated
				// processor in the same host thread).
				cpu_relax();
			}
			// i below loops means the inner loop broke off with the lock taken. Otherwise the
			// whole round failed: the first such round is reported, then waiting goes on with no
			// limit and no further report.
			if (i < loops)
				break;
			if (!reported) {
				reported = true;
				printk(KERN_EMERG "BUG: spinlock lockup on CPU#%d, %s/%d, %p\n",
				       this_cpu(), current->comm, current->pid, lock);
				dump_stack();
				nmi_trigger_all_cpu_backtrace();
			}
		}
	}
	spin_set_owner(lock);
}
#pragma GCC diagnostic pop

// True when both ticket bytes are equal: the lock is free. One byte
// compare of the pair's halves.
static __always_inline bool ticket_pair_free(unsigned v)
{
	bool eq;
	// "Q" limits the choice to registers whose second byte can be addressed as %h1. 0x0505
	// compares equal, 0x0605 does not, and bits 16 and up do not count.
	__asm__("cmpb %h1, %b1" : "=@ccz"(eq) : "Q"(v));
	return eq;
}

// check_irq: the caller may run with interrupts on. The exchange expects
// the pair as it reads when free, so a taken lock fails it and goes the
// slow way, which tests again in the checks' order.
static __always_inline bool spin_lock_fast(spinlock_t *lock, bool check_irq)
{
	struct task_struct *me = current;
	int cpu = this_cpu();
	unsigned v = READ_ONCE(lock->slock);
	if (likely(lock->magic == SPINLOCK_MAGIC && lock->owner != me && lock->owner_cpu != cpu &&
		   (!check_irq || !(v & SPINLOCK_IRQ_TYPE) || irqs_disabled()))) {
		// Builds the free pair from the serving byte: 0x05 copied to the high byte gives 0x0505,
		// and the exchange stores 0x0605. If the lock was held, say at 0x0605, the expected 0x0505
		// does not match and nothing is written.
		unsigned pair = v & 0xff;
		__asm__("movb %b0, %h0" : "+Q"(pair));
		u16 free = (u16)pair;
		if (likely(__atomic_compare_exchange_n((u16 *)&lock->slock, &free, (u16)(pair + 0x100),
						       false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))) {
			lock->owner_cpu = cpu;
			lock->owner = me;
			return true;
		}
	}
	return false;
}

static __always_inline void raw_spin_lock(spinlock_t *lock, unsigned long caller, bool check_irq)
{
	if (!spin_lock_fast(lock, check_irq))
		spin_lock_slow(lock, caller, check_irq);
}

// Makes no magic or owner checks: a task that tries a lock it already holds gets 0, as for a lock
// held elsewhere.
static int raw_spin_trylock(spinlock_t *lock)
{
	if (!ticket_try(lock))
		return 0;
	spin_set_owner(lock);
	return 1;
}

static __lockslow void spin_unlock_slow(spinlock_t *lock)
{
	if (lock->magic != SPINLOCK_MAGIC)
		spin_bug(lock, "bad magic");
	unsigned v = lock->slock;
	if ((v & 0xff) == ((v >> 8) & 0xff)) {
		// Serving a ticket nobody holds would wedge the lock for good.
		spin_bug(lock, "already unlocked");
		return;
	}
	if (lock->owner != current)
		spin_bug(lock, "wrong owner");
	if (lock->owner_cpu != this_cpu())
		spin_bug(lock, "wrong CPU");
	// The owner fields are reset while the lock is still held. After the release the next holder
	// may already have written its own, and a late reset would erase them.
	lock->owner = SPINLOCK_OWNER_INIT;
	lock->owner_cpu = -1;
	// A byte-wide add, so 0xff wraps to 0x00 without a carry into the next-ticket byte. Release
	// order makes the holder's writes visible to whoever takes the lock next.
	__atomic_fetch_add((u8 *)&lock->slock, 1, __ATOMIC_RELEASE);
}

static __always_inline bool spin_unlock_fast(spinlock_t *lock)
{
	unsigned v = READ_ONCE(lock->slock);
	if (likely(lock->magic == SPINLOCK_MAGIC && !ticket_pair_free(v) && lock->owner == current &&
		   lock->owner_cpu == this_cpu())) {
		lock->owner = SPINLOCK_OWNER_INIT;
		lock->owner_cpu = -1;
		__atomic_fetch_add((u8 *)&lock->slock, 1, __ATOMIC_RELEASE);
		return true;
	}
	return false;
}

static __always_inline void raw_spin_unlock(spinlock_t *lock)
{
	if (!spin_unlock_fast(lock))
		spin_unlock_slow(lock);
}

// The slow unlock with the interrupt step after it, so that the fast path
// of the irq forms needs no frame.
static __lockslow void spin_unlock_slow_irq(spinlock_t *lock)
{
	spin_unlock_slow(lock);
	// Interrupts come back only after the release: a handler on this CPU that wanted the lock
	// would otherwise spin while the holder it interrupted cannot go on.
	local_irq_enable();
}

static __lockslow void spin_unlock_slow_irqrestore(spinlock_t *lock, unsigned long flags)
{
	spin_unlock_slow(lock);
	local_irq_restore(flags);
}

// A reader whose subtraction went negative: a writer is inside or waiting.
static __lockslow void read_lock_contended(rwlock_t *lock)
{
	// The count is RW_LOCK_BIAS when free; a reader takes 1 and a writer takes the whole bias. A
	// writer inside leaves 0, so a reader's step gives -1. It must be given back, since a writer
	// gets in only when the count is exactly RW_LOCK_BIAS.
	do {
		__atomic_add_fetch(&lock->lock, 1, __ATOMIC_RELAXED);
		// Plain reads while waiting leave the count alone, and 1 is the least value from which a
		// subtraction stays at 0 or above.
		while (READ_ONCE(lock->lock) < 1)
			cpu_relax();
	} while (__atomic_sub_fetch(&lock->lock, 1, __ATOMIC_ACQUIRE) < 0);
}

// The fast paths below return true when the operation is done; otherwise
// one call to the rest finishes it (the irq step included), so that the
// fast path needs no frame. subtracted: the fast path's checks passed and
// its atomic step ran, but met contention.
static __lockslow void read_lock_rest(rwlock_t *lock, bool subtracted)
{
	// When the fast path already subtracted, a second subtraction here would count this reader
	// twice, and its single unlock would leave the count short by 1, shutting writers out.
	if (!subtracted) {
		rwlock_report(lock, "bad magic");
		if (__atomic_sub_fetch(&lock->lock, 1, __ATOMIC_ACQUIRE) >= 0)
			return;
	}
	read_lock_contended(lock);
}

static __always_inline bool read_lock_fast(rwlock_t *lock, bool *subtracted)
{
	*subtracted = false;
	if (unlikely(lock->magic != RWLOCK_MAGIC))
		return false;
	*subtracted = true;
	return likely(__atomic_sub_fetch(&lock->lock, 1, __ATOMIC_ACQUIRE) >= 0);
}

static int raw_read_trylock(rwlock_t *lock)
{
	if (__atomic_sub_fetch(&lock->lock, 1, __ATOMIC_ACQUIRE) >= 0)
		return 1;
	__atomic_add_fetch(&lock->lock, 1, __ATOMIC_RELAXED);
	return 0;
}

// Reached on a bad magic alone. The count is still given back, as a reader left in it would keep
// writers out. Readers record no owner, so there is nothing else to check.
static __lockslow void read_unlock_rest(rwlock_t *lock)
{
	rwlock_report(lock, "bad magic");
	__atomic_add_fetch(&lock->lock, 1, __ATOMIC_RELEASE);
}

static __always_inline bool read_unlock_fast(rwlock_t *lock)
{
	if (unlikely(lock->magic != RWLOCK_MAGIC))
		return false;
	__atomic_add_fetch(&lock->lock, 1, __ATOMIC_RELEASE);
	return true;
}

// With subtracted false the checks run again one by one, each with its own message, and the lock
// is then attempted whatever they found. With it true the bias is already taken off, and the loop
// starts by returning it.
static __lockslow void write_lock_rest(rwlock_t *lock, bool subtracted)
{
	if (!subtracted) {
		if (lock->magic != RWLOCK_MAGIC)
			rwlock_report(lock, "bad magic");
		if (lock->owner == current)
			rwlock_report(lock, "recursion");
		if (lock->owner_cpu == this_cpu())
			rwlock_report(lock, "cpu recursion");
		if (__atomic_sub_fetch(&lock->lock, RW_LOCK_BIAS, __ATOMIC_ACQUIRE) == 0)
			goto taken;
	}
	do {
		__atomic_add_fetch(&lock->lock, RW_LOCK_BIAS, __ATOMIC_RELAXED);
		// Waits until there is neither reader nor writer. With two readers inside the count is
		// RW_LOCK_BIAS - 2, and since the waiting writer has put its bias back, further readers
		// can still enter ahead of it.
		while (READ_ONCE(lock->lock) != RW_LOCK_BIAS)
			cpu_relax();
	} while (__atomic_sub_fetch(&lock->lock, RW_LOCK_BIAS, __ATOMIC_ACQUIRE) != 0);
taken:
	lock->owner_cpu = this_cpu();
	lock->owner = current;
}

static __always_inline bool write_lock_fast(rwlock_t *lock, bool *subtracted)
{
	struct task_struct *me = current;
	int cpu = this_cpu();
	*subtracted = false;
	if (unlikely(lock->magic != RWLOCK_MAGIC || lock->owner == me || lock->owner_cpu == cpu))
		return false;
	*subtracted = true;
	if (unlikely(__atomic_sub_fetch(&lock->lock, RW_LOCK_BIAS, __ATOMIC_ACQUIRE) != 0))
		return false;
	lock->owner_cpu = cpu;
	lock->owner = me;
	return true;
}

static int raw_write_trylock(rwlock_t *lock)
{
	if (__atomic_sub_fetch(&lock->lock, RW_LOCK_BIAS, __ATOMIC_ACQUIRE) == 0) {
		lock->owner_cpu = this_cpu();
		lock->owner = current;
		return 1;
	}
	// Relaxed is enough, as nothing was done under the lock. Adding the whole bias back cancels
	// the attempt exactly, even if readers came or went in the meantime.
	__atomic_add_fetch(&lock->lock, RW_LOCK_BIAS, __ATOMIC_RELAXED);
	return 0;
}

static __lockslow void write_unlock_rest(rwlock_t *lock)
{
	if (lock->magic != RWLOCK_MAGIC)
		rwlock_report(lock, "bad magic");
	if (lock->owner != current)
		rwlock_report(lock, "wrong owner");
	if (lock->owner_cpu != this_cpu())
		rwlock_report(lock, "wrong CPU");
	lock->owner = SPINLOCK_OWNER_INIT;
	lock->owner_cpu = -1;
	__atomic_add_fetch(&lock->lock, RW_LOCK_BIAS, __ATOMIC_RELEASE);
}

static __always_inline bool write_unlock_fast(rwlock_t *lock)
{
	if (unlikely(lock->magic != RWLOCK_MAGIC || lock->owner != current ||
		     lock->owner_cpu != this_cpu()))
		return false;
	lock->owner = SPINLOCK_OWNER_INIT;
	lock->owner_cpu = -1;
	__atomic_add_fetch(&lock->lock, RW_LOCK_BIAS, __ATOMIC_RELEASE);
	return true;
}

// The rest of each reader-writer operation with the step that follows it.
#define BUILD_RW_REST(op)                                                             \
	static __lockslow unsigned long op##_lock_rest_irqsave(rwlock_t *lock, bool subtracted, \
							       unsigned long flags)     \
	{                                                                              \
		op##_lock_rest(lock, subtracted);                                      \
		return flags;                                                          \
	}                                                                              \
	static __lockslow void op##_unlock_rest_irq(rwlock_t *lock)                    \
	{                                                                              \
		op##_unlock_rest(lock);                                                \
		local_irq_enable();                                                    \
	}                                                                              \
	static __lockslow void op##_unlock_rest_irqrestore(rwlock_t *lock, unsigned long flags) \
	{                                                                              \
		op##_unlock_rest(lock);                                                \
		local_irq_restore(flags);                                              \
	}

// Each expansion makes the irqsave lock and the irq and irqrestore unlocks of the slow path. The
// saved flags are passed through and returned, and on unlock the interrupt step comes after the
// count is given back.
BUILD_RW_REST(read)
BUILD_RW_REST(write)

EXTERN_C_BEGIN
// _spin_trylock opens the lock text; in_lock_functions depends on it.
__lockfunc int _spin_trylock(spinlock_t *lock)
{
	// Checked before the attempt, so a wrong interrupt state is reported even if the lock turns
	// out to be taken. RET_IP has to be read here, in the outer function, to name the caller.
	irq_type_check(lock, RET_IP);
	return raw_spin_trylock(lock);
}
EXPORT_SYMBOL(_spin_trylock);
__lockfunc int _read_trylock(rwlock_t *lock) { return raw_read_trylock(lock); }
EXPORT_SYMBOL(_read_trylock);
__lockfunc int _write_trylock(rwlock_t *lock) { return raw_write_trylock(lock); }
EXPORT_SYMBOL(_write_trylock);

// One family of lock and unlock operations per lock kind.
#define BUILD_LOCK_OPS(op, type)                                                  \
	__lockfunc void _##op##_lock(type *lock)                                   \
	{                                                                          \
		raw_##op##_lock(lock, 0, true);                                    \
	}                                                                          \
	__lockfunc void _##op##_lock_irq(type *lock)                               \
	{                                                                          \
		local_irq_disable();                                               \
		raw_##op##_lock(lock, 0, false);                                   \
	}                                                                          \
	__lockfunc void _##op##_lock_bh(type *lock)                                \
	{                                                                          \
		local_bh_disable();                                                \
		raw_##op##_lock(lock, 0, true);                                    \
	}                                                                          \
	__lockfunc void _##op##_unlock(type *lock) { raw_##op##_unlock(lock); }    \
	__lockfunc void _##op##_unlock_bh(type *lock)                              \
	{                                                                          \
		raw_##op##_unlock(lock);                                           \
		local_bh_enable_ip(RET_IP);                                        \
	}

// The _irq form passes check_irq as false, having just turned interrupts off itself; the plain and
// _bh forms may run with them on and do check. In _bh the bottom halves go off before the lock is
// taken and on again after it is released, so that one running on this CPU cannot meet the lock
// held.
BUILD_LOCK_OPS(spin, spinlock_t)

#define BUILD_RW_OPS(op)                                                              \
	__lockfunc void _##op##_lock(rwlock_t *lock)                                   \
	{                                                                              \
		bool subtracted;                                                       \
		if (likely(op##_lock_fast(lock, &subtracted)))                         \
			return;                                                        \
		op##_lock_rest(lock, subtracted);                                      \
	}                                                                              \
	__lockfunc void _##op##_lock_irq(rwlock_t *lock)                               \
	{                                                                              \
		bool subtracted;                                                       \
		local_irq_disable();                                                   \
		if (likely(op##_lock_fast(lock, &subtracted)))                         \
			return;                                                        \
		op##_lock_rest(lock, subtracted);                                      \
	}                                                                              \
	__lockfunc unsigned long _##op##_lock_irqsave(rwlock_t *lock)                  \
	{                                                                              \
		unsigned long flags;                                                   \
		bool subtracted;                                                       \
		local_irq_save(flags);                                                 \
		if (likely(op##_lock_fast(lock, &subtracted)))                         \
			return flags;                                                  \
		return op##_lock_rest_irqsave(lock, subtracted, flags);                \
	}                                                                              \
	__lockfunc void _##op##_lock_bh(rwlock_t *lock)                                \
	{                                                                              \
		bool subtracted;                                                       \
		local_bh_disable();                                                    \
		if (!op##_lock_fast(lock, &subtracted))                                \
			op##_lock_rest(lock, subtracted);                              \
	}                                                                              \
	__lockfunc void _##op##_unlock(rwlock_t *lock)                                 \
	{                                                                              \
		if (likely(op##_unlock_fast(lock)))                                    \
			return;                                                        \
		op##_unlock_rest(lock);                                                \
	}                                                                              \
	__lockfunc void _##op##_unlock_irq(rwlock_t *lock)                             \
	{                                                                              \
		if (likely(op##_unlock_fast(lock))) {                                  \
			local_irq_enable();                                            \
			return;                                                        \
		}                                                                      \
		op##_unlock_rest_irq(lock);                                            \
	}                                                                              \
	__lockfunc void _##op##_unlock_irqrestore(rwlock_t *lock, unsigned long flags) \
	{                                                                              \
		if (likely(op##_unlock_fast(lock))) {                                  \
			local_irq_restore(flags);                                      \
			return;                                                        \
		}                                                                      \
		op##_unlock_rest_irqrestore(lock, flags);                              \
	}                                                                              \
	__lockfunc void _##op##_unlock_bh(rwlock_t *lock)                              \
	{                                                                              \
		if (!op##_unlock_fast(lock))                                           \
			op##_unlock_rest(lock);                                        \
		local_bh_enable_ip(RET_IP);                                            \
	}

BUILD_RW_OPS(read)
BUILD_RW_OPS(write)

// The flags go through the slow path and back, so that the fast path
// keeps them in a scratch register and needs no frame.
static __lockslow unsigned long spin_lock_slow_irqsave(spinlock_t *lock, unsigned long flags)
{
	spin_lock_slow(lock, 1, false); // no irq check, so no caller to name
	return flags;
}

__lockfunc unsigned long _spin_lock_irqsave(spinlock_t *lock)
{
	unsigned long flags;
	local_irq_save(flags);
	if (likely(spin_lock_fast(lock, false)))
		return flags;
	return spin_lock_slow_irqsave(lock, flags);
}

__lockfunc void _spin_unlock_irq(spinlock_t *lock)
{
	if (likely(spin_unlock_fast(lock))) {
		local_irq_enable();
		return;
	}
	spin_unlock_slow_irq(lock);
}

__lockfunc void _spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	if (likely(spin_unlock_fast(lock))) {
		local_irq_restore(flags);
		return;
	}
	spin_unlock_slow_irqrestore(lock, flags);
}
EXPORT_SYMBOL(_read_lock);
EXPORT_SYMBOL(_read_lock_bh);
EXPORT_SYMBOL(_read_lock_irq);
EXPORT_SYMBOL(_read_lock_irqsave);
EXPORT_SYMBOL(_read_unlock);
EXPORT_SYMBOL(_read_unlock_bh);
EXPORT_SYMBOL(_read_unlock_irq);
EXPORT_SYMBOL(_read_unlock_irqrestore);
EXPORT_SYMBOL(_spin_lock);
EXPORT_SYMBOL(_spin_lock_bh);
EXPORT_SYMBOL(_spin_lock_irq);
EXPORT_SYMBOL(_spin_lock_irqsave);
EXPORT_SYMBOL(_spin_unlock);
EXPORT_SYMBOL(_spin_unlock_bh);
EXPORT_SYMBOL(_spin_unlock_irq);
EXPORT_SYMBOL(_spin_unlock_irqrestore);
EXPORT_SYMBOL(_write_lock);
EXPORT_SYMBOL(_write_lock_bh);
EXPORT_SYMBOL(_write_lock_irq);
EXPORT_SYMBOL(_write_lock_irqsave);
EXPORT_SYMBOL(_write_unlock);
EXPORT_SYMBOL(_write_unlock_bh);
EXPORT_SYMBOL(_write_unlock_irq);
EXPORT_SYMBOL(_write_unlock_irqrestore);

__lockfunc int _spin_trylock_bh(spinlock_t *lock)
{
	irq_type_check(lock, RET_IP);
	local_bh_disable();
	if (raw_spin_trylock(lock))
		return 1;
	local_bh_enable_ip(RET_IP);
	return 0;
}
EXPORT_SYMBOL(_spin_trylock_bh);

DEFINE_SPINLOCK(big_kernel_spinlock);

// lock_depth is -1 for a task without the lock. The first call brings it to 0 and takes the
// spinlock, a nested one only counts on to 1. The depth is stored after the lock is taken, so a
// waiting task still shows -1.
__lockfunc void lock_kernel(void)
{
	struct task_struct *t = current;
	int depth = t->lock_depth + 1;
	if (depth == 0)
		_spin_lock(&big_kernel_spinlock);
	t->lock_depth = depth;
}
EXPORT_SYMBOL(lock_kernel);

__lockfunc void unlock_kernel(void)
{
	struct task_struct *t = current;
	BUG_ON(t->lock_depth < 0);
	// After two nested calls the depth goes from 1 to 0, keeping the lock, then to -1, which
	// releases it.
	if (--t->lock_depth < 0)
		_spin_unlock(&big_kernel_spinlock);
}
EXPORT_SYMBOL(unlock_kernel);
EXTERN_C_END

extern "C" int in_lock_functions(unsigned long addr)
{
	return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}
EXPORT_SYMBOL(in_lock_functions);

static noinline int atomic_dec_and_lock_last(atomic_t *atomic, spinlock_t *lock);

// Returns 1 with the lock held when this call brought the counter to 0, otherwise 0 with the lock
// not held. A count of 3 becomes 2 with no lock touched; only a count read as 1 takes the lock.
extern "C" int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
	int c = __atomic_load_n(&atomic->counter, __ATOMIC_RELAXED);
	while (c != 1) {
		if (__atomic_compare_exchange_n(&atomic->counter, &c, c - 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return 0;
	}
	return atomic_dec_and_lock_last(atomic, lock);
}
EXPORT_SYMBOL(_atomic_dec_and_lock);

// The counter read 1: the decrement is made under the lock. Out of line,
// so that the lock-free step needs no frame.
static noinline int atomic_dec_and_lock_last(atomic_t *atomic, spinlock_t *lock)
{
	_spin_lock(lock);
	// The counter may have been raised between the read and the lock: 1 raised to 2 comes down to
	// 1 here, so the lock is dropped and 0 returned.
	if (__atomic_sub_fetch(&atomic->counter, 1, __ATOMIC_SEQ_CST) == 0)
		return 1;
	_spin_unlock(lock);
	return 0;
}

// Leaves task->lock_depth as it is, so the nesting still stands once reacquire_kernel_lock has
// taken the spinlock again. The spinlock must be held on entry.
extern "C" void release_kernel_lock(struct task_struct *task)
{
	_spin_unlock(&big_kernel_spinlock);
}

extern "C" int reacquire_kernel_lock(struct task_struct *task)
{
	// Tries instead of waiting in _spin_lock, so that need_resched is looked at after each
	// failure. A result of -11 means the lock was not taken, 0 that it is held.
	while (!_spin_trylock(&big_kernel_spinlock)) {
		if (need_resched())
			return -11;
		cpu_relax();
	}
	return 0;
}
