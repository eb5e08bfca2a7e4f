// Host stand-ins for what kernel code expects around it: the current task,
// the per-CPU area, the interrupt flag, and a log that tests can read.
// Each is weak so that a test may link the kernel's real routine instead.
#include <quarn/compiler.h>
#include <quarn/sched.h>
#include <asm/pda.h>
#include <asm/irqflags.h>
#include "host_shims.h"

extern "C" {

__weak struct task_struct init_task = {0, nullptr, -1, 0, "swapper"};
__weak struct x8664_pda host_pda = {&init_task};
__weak unsigned long host_irq_flags = X86_EFLAGS_IF;

}
std::string host_log;
extern "C" {

__weak int vprintk(const char *fmt, va_list ap)
{
	char buf[1024];
	int n = __builtin_vsnprintf(buf, sizeof(buf), fmt, ap);
	host_log += buf;
	return n;
}

__weak int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

__weak void host_bug(const char *file, int line)
{
	fprintf(stderr, "kernel BUG at %s:%d\n", file, line);
	abort();
}

__weak void warn_on_slowpath(const char *file, int line)
{
	host_log += "WARNING: at " + std::string(file) + ":" + std::to_string(line) + "\n";
}

__weak int need_resched(void) { return 0; }
}

// Allocation on the host: malloc underneath, with live counts so that
// tests can check that nothing leaked.
#include <quarn/slab.h>
struct kmem_cache {
	const char *name;
	size_t size;
	void (*ctor)(void *);
	long live;
};
long host_kmalloc_live;
extern "C" {
__weak void *__kmalloc(size_t size, gfp_t flags)
{
	void *p = (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
	if (p)
		host_kmalloc_live++;
	return p;
}
__weak void kfree(const void *p)
{
	if (!p)
		return;
	host_kmalloc_live--;
	free(const_cast<void *>(p));
}
__weak struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
					    unsigned long flags, void (*ctor)(void *))
{
	return new kmem_cache{name, size, ctor, 0};
}
__weak void kmem_cache_destroy(struct kmem_cache *c) { delete c; }
__weak void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags)
{
	void *p = malloc(c->size);
	if (!p)
		return nullptr;
	if (flags & __GFP_ZERO)
		__builtin_memset(p, 0, c->size);
	else if (c->ctor)
		c->ctor(p);
	c->live++;
	return p;
}
__weak void kmem_cache_free(struct kmem_cache *c, void *p)
{
	if (!p)
		return;
	c->live--;
	free(p);
}
// Per-processor objects: a copy for every processor number, whatever the
// mask, so a test may play any processor; the handle has the kernel's form.
// Live arrays stay on a list, which the leak checker can follow where it
// cannot follow a complemented handle.
static void **percpu_live;
__weak void percpu_free(void *handle)
{
	if (!handle)
		return;
	auto **copies = (void **)~(unsigned long)handle;
	for (void ***at = &percpu_live; *at; at = (void ***)&(*at)[NR_CPUS])
		if (*at == copies) {
			*at = (void **)copies[NR_CPUS];
			break;
		}
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		kfree(copies[cpu]);
	kfree(copies);
}
__weak void *__alloc_percpu(size_t size)
{
	auto **copies = (void **)__kmalloc(sizeof(void *) * (NR_CPUS + 1), __GFP_ZERO);
	if (!copies)
		return nullptr;
	copies[NR_CPUS] = percpu_live;
	percpu_live = copies;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (!(copies[cpu] = __kmalloc(size, __GFP_ZERO))) {
			percpu_free((void *)~(unsigned long)copies);
			return nullptr;
		}
	return (void *)~(unsigned long)copies;
}
}
long host_cache_live(struct kmem_cache *c) { return c->live; }

// Spinlocks on the host: one thread, so a lock is a ticket pair that must
// be free when taken; taking a held lock is a self-deadlock and aborts.
#include <quarn/spinlock.h>
extern "C" {
__weak void __spin_lock_init(spinlock_t *lock, const char *name, void *key)
{
	*lock = spinlock_t __SPIN_LOCK_UNLOCKED(x);
}
__weak void __irq_spin_lock_init(irq_spinlock_t *lock, const char *name, struct irq_lock_class *key)
{
	*lock = irq_spinlock_t __IRQ_SPIN_LOCK_UNLOCKED(x);
}
__weak void _spin_lock(spinlock_t *lock)
{
	if (spin_is_locked(lock)) {
		fprintf(stderr, "host: spinlock %p taken twice\n", (void *)lock);
		abort();
	}
	// The high half of the word marks irq locks: no carry into it.
	lock->slock = (lock->slock & ~0xff00u) | ((lock->slock + 0x100) & 0xff00);
}
__weak void _spin_unlock(spinlock_t *lock)
{
	if (!spin_is_locked(lock)) {
		fprintf(stderr, "host: spinlock %p released while free\n", (void *)lock);
		abort();
	}
	lock->slock = (lock->slock & ~0xffu) | ((lock->slock + 1) & 0xff);
}
__weak int _spin_trylock(spinlock_t *lock)
{
	if (spin_is_locked(lock))
		return 0;
	lock->slock = (lock->slock & ~0xff00u) | ((lock->slock + 0x100) & 0xff00);
	return 1;
}
__weak unsigned long _spin_lock_irqsave(spinlock_t *lock)
{
	unsigned long flags;
	local_irq_save(flags);
	_spin_lock(lock);
	return flags;
}
__weak void _spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	_spin_unlock(lock);
	local_irq_restore(flags);
}
__weak void _spin_lock_irq(spinlock_t *lock)
{
	local_irq_disable();
	_spin_lock(lock);
}
__weak void _spin_unlock_irq(spinlock_t *lock)
{
	_spin_unlock(lock);
	local_irq_enable();
}
// Held on return 1 only: the count reached zero.
__weak int _atomic_dec_and_lock(atomic_t *counter, spinlock_t *lock)
{
	if (atomic_read(counter) != 1) {
		atomic_dec(counter);
		return 0;
	}
	_spin_lock(lock);
	if (atomic_dec_and_test(counter))
		return 1;
	_spin_unlock(lock);
	return 0;
}
}

// The time-stamp counter: the host's own, unless a test drives it.
extern "C" __weak unsigned long host_rdtsc(void) { return __builtin_ia32_rdtsc(); }

// The WARN report with a message: the plain report, then the caller's text.
extern "C" __weak void warn_slowpath(const char *file, int line, const char *fmt, ...)
{
	warn_on_slowpath(file, line);
	va_list ap;
	va_start(ap, fmt);
	vprintk(fmt, ap);
	va_end(ap);
}

// User memory on the host: one address space, so a copy is a plain copy;
// a test that needs a fault defines its own.
extern "C" {
__weak unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	__builtin_memcpy(to, from, n);
	return 0;
}
__weak unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	__builtin_memcpy(to, from, n);
	return 0;
}
}

// The direct mapping's base: a test that stands a buffer in for physical
// memory points this at the buffer.
extern "C" {
__weak unsigned long host_page_offset = 0xffff880000000000ul;
__weak unsigned long phys_base;
}

// Reader-writer locks on one thread: the lock word counts as in the kernel,
// so a test sees a lock left held.
extern "C" {
__weak void _read_lock(rwlock_t *lock) { lock->lock = lock->lock - 1; }
__weak void _read_unlock(rwlock_t *lock) { lock->lock = lock->lock + 1; }
__weak void _write_lock(rwlock_t *lock) { lock->lock = lock->lock - RW_LOCK_BIAS; }
__weak void _write_unlock(rwlock_t *lock) { lock->lock = lock->lock + RW_LOCK_BIAS; }
__weak void __rwlock_init(rwlock_t *lock, const char *name, void *key) { *lock = rwlock_t __RW_LOCK_UNLOCKED(x); }
__weak void _write_lock_irq(rwlock_t *lock) { _write_lock(lock); }
__weak void _write_unlock_irq(rwlock_t *lock) { _write_unlock(lock); }
__weak unsigned long _write_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags;
	local_irq_save(flags);
	_write_lock(lock);
	return flags;
}
__weak void _write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	_write_unlock(lock);
	local_irq_restore(flags);
}
}

// One thread on processor 0: the online map holds it alone, the interrupt
// counter is the running code's, and a completion can only already be
// done when waited for.
#include <quarn/cpumask.h>
#include <quarn/completion.h>
extern "C" {
__weak cpumask_t cpu_online_map = CPU_MASK_CPU0;
__weak unsigned int *preempt_count_ptr(void)
{
	static unsigned int count;
	return &count;
}
__weak void complete(struct completion *x) { x->done++; }
__weak void wait_for_completion(struct completion *x)
{
	if (!x->done)
		host_bug(__FILE__, __LINE__); // nothing else could complete it
	x->done--;
}
}

// Sleeping on one thread: nothing else runs, so a time limit always runs
// out, a sleep without one can never end, and no signal ever arrives.
#include <quarn/sched.h>
extern "C" {
__weak long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT)
		host_bug(__FILE__, __LINE__); // nobody could wake the sleeper
	current->state = TASK_RUNNING;
	return 0;
}
__weak long schedule_timeout_uninterruptible(long timeout) { return schedule_timeout(timeout); }
// The running code's flags: one thread, one record, no flag set.
__weak struct thread_info *host_current_thread_info(void)
{
	static struct thread_info info;
	return &info;
}
__weak int wake_up_process(struct task_struct *p)
{
	int was_asleep = p->state != TASK_RUNNING;
	p->state = TASK_RUNNING;
	return was_asleep;
}
__weak int signal_pending(struct task_struct *p) { return 0; }
// Nothing else to run, and no atomic section to warn about.
__weak int _cond_resched(void) { return 0; }
__weak void __might_sleep(const char *file, int line) {}
__weak void touch_nmi_watchdog(void) {}
__weak int fatal_signal_pending(struct task_struct *p) { return 0; }
}

// The delay loop and the tick it is calibrated against: the loop spins as
// in the kernel, and the tick moves only when a test drives it.
extern "C" {
__weak void host_loop_delay(unsigned long loops)
{
	if (loops)
		__asm__ __volatile__("1:\tdec %0\n\tjnz 1b" : "+r"(loops) : : "cc");
}
__weak unsigned long host_jiffies(void)
{
	host_bug(__FILE__, __LINE__); // nobody drives the tick
	return 0;
}
}

// The image's option table, which the linker gathers, is empty on the
// host: both bounds name the same place until a test points them at its
// own table.
#include <quarn/init.h>
extern "C" {
extern const struct setup_option host_no_setup_options[1];
const struct setup_option host_no_setup_options[1] = {};
extern const struct setup_option __setup_start[] __attribute__((weak, alias("host_no_setup_options")));
extern const struct setup_option __setup_end[] __attribute__((weak, alias("host_no_setup_options")));
}

// Swap, for tests that do not link the swap cache: no page is in it, and
// the memory report has no swap lines to add.
#include <quarn/mm_types.h>
#include <quarn/rmap.h>
extern "C" {
__weak struct address_space *page_mapping(struct page *page)
{
	return (unsigned long)page->mapping & PAGE_MAPPING_ANON ? nullptr : page->mapping;
}
__weak void swap_cache_info_show(void) {}
}
