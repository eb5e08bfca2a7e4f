// Spinlocks, rwlocks and the big kernel lock on the real machine.
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/panic.h>
#include <quarn/kernel.h>

// Checks locks by their raw fields as well as by what the calls return: ticket bytes, owner
// records and the rwlock's count. The simple cases each use a lock of their own. The misuse cases
// write wrong values into a lock's debug fields, capture the console text and look for exactly one
// report. A report changes global state such as lock_debugging and console_loglevel, so these
// cases save it and put it back. The last case leaves lock_debugging at 0, which is why its place
// in the suite's list matters.
static void ticket_bytes_wrap_together(struct ktest *t)
{
	DEFINE_SPINLOCK(lock);
	// The plain and the flag-saving forms in turn, across the wrap.
	for (int i = 0; i < 300; i++) {
		unsigned long flags;
		if (i & 1) {
			spin_lock_irqsave(&lock, flags);
			KEXPECT(t, spin_is_locked(&lock));
			spin_unlock_irqrestore(&lock, flags);
		} else {
			spin_lock(&lock);
			KEXPECT(t, spin_is_locked(&lock));
			spin_unlock(&lock);
		}
	}
	KEXPECT_EQ(t, lock.slock & 0xff, (lock.slock >> 8) & 0xff);
	// One ticket per round: 300 rounds take each byte past 255 and on to 300 - 256 = 44.
	KEXPECT_EQ(t, lock.slock & 0xff, 300 % 256);
	// Unlocking also clears the debug record, whichever form was used.
	KEXPECT(t, lock.owner == SPINLOCK_OWNER_INIT);
	KEXPECT_EQ(t, lock.owner_cpu, -1);
}

static void trylock_on_held_lock_fails(struct ktest *t)
{
	DEFINE_SPINLOCK(lock);
	KEXPECT_EQ(t, spin_trylock(&lock), 1);
	unsigned held = lock.slock;
	KEXPECT_EQ(t, spin_trylock(&lock), 0);
	// A failed try must not draw a ticket: nobody would ever serve and release it, and later
	// lockers would wait behind it.
	KEXPECT_EQ(t, lock.slock, held);
	spin_unlock(&lock);
	KEXPECT(t, !spin_is_locked(&lock));
}

static void irqsave_restores_flags(struct ktest *t)
{
	DEFINE_SPINLOCK(lock);
	unsigned long before = __local_save_flags(), flags;
	spin_lock_irqsave(&lock, flags);
	KEXPECT(t, irqs_disabled());
	spin_unlock_irqrestore(&lock, flags);
	// Only the interrupt flag is compared, as the arithmetic flags change between the two reads.
	// It is held against its earlier state because the case may be entered with interrupts off.
	KEXPECT_EQ(t, __local_save_flags() & X86_EFLAGS_IF, before & X86_EFLAGS_IF);
}

static void rwlock_readers_and_writer(struct ktest *t)
{
	DEFINE_RWLOCK(lock);
	read_lock(&lock);
	read_lock(&lock);
	read_lock(&lock);
	// A free lock holds RW_LOCK_BIAS and each reader takes one off: 0x01000000 - 3 = 0x00fffffd.
	KEXPECT_EQ(t, lock.lock, 0x00fffffd);
	KEXPECT_EQ(t, _write_trylock(&lock), 0);
	// The failed writer must leave the three readers' count exact, or their unlocks would not
	// bring it back to the bias.
	KEXPECT_EQ(t, lock.lock, 0x00fffffd);
	read_unlock(&lock);
	read_unlock(&lock);
	read_unlock(&lock);
	KEXPECT_EQ(t, _write_trylock(&lock), 1);
	// A writer takes the whole bias, so 0 means held for writing and leaves nothing for a reader
	// to take.
	KEXPECT_EQ(t, lock.lock, 0);
	KEXPECT_EQ(t, _read_trylock(&lock), 0);
	KEXPECT_EQ(t, lock.lock, 0);
	write_unlock(&lock);
	KEXPECT_EQ(t, lock.lock, RW_LOCK_BIAS);
}

// Going from 2 to 1 returns 0 with the lock untouched; going from 1 to 0 returns 1 with the lock
// held, and the caller then has to unlock it.
static void dec_and_lock_takes_lock_only_at_zero(struct ktest *t)
{
	DEFINE_SPINLOCK(lock);
	atomic_t count = {2};
	KEXPECT_EQ(t, atomic_dec_and_lock(&count, &lock), 0);
	KEXPECT_EQ(t, count.counter, 1);
	KEXPECT(t, !spin_is_locked(&lock));
	KEXPECT_EQ(t, atomic_dec_and_lock(&count, &lock), 1);
	KEXPECT_EQ(t, count.counter, 0);
	KEXPECT(t, spin_is_locked(&lock));
	spin_unlock(&lock);
}

static void big_kernel_lock_nests_per_task(struct ktest *t)
{
	// Depth is compared with its value on entry, since the runner may already hold the lock.
	int depth = current->lock_depth;
	unsigned before = big_kernel_spinlock.slock;
	lock_kernel();
	lock_kernel();
	KEXPECT_EQ(t, current->lock_depth, depth + 2);
	unlock_kernel();
	unlock_kernel();
	KEXPECT_EQ(t, current->lock_depth, depth);
	// Taking and releasing the spinlock afresh would move both ticket bytes on by one. An equal
	// word means the two calls only nested inside a hold the task already had.
	KEXPECT_EQ(t, big_kernel_spinlock.slock, before);
}

// The test function itself serves as the address outside the lock text.
static void lock_text_covers_lock_operations(struct ktest *t)
{
	KEXPECT(t, in_lock_functions((unsigned long)&_spin_lock));
	KEXPECT(t, in_lock_functions((unsigned long)&unlock_kernel));
	KEXPECT(t, !in_lock_functions((unsigned long)&ticket_bytes_wrap_together));
}

static DEFINE_IRQ_SPINLOCK(static_irq_lock);

// Holds a lock initialised at run time, next to static_irq_lock, which is initialised where it is
// defined. The report names the first by the expression given to the init call, "&holder.lock",
// and the second by its variable name.
struct irq_lock_holder {
	int before;
	irq_spinlock_t lock;
};

// A lock that interrupts take, taken with them on: a WARN naming the lock
// and the caller, once per lock; with interrupts off nothing.
static void irq_lock_taken_with_interrupts_on_warns_once_per_lock(struct ktest *t)
{
	static struct irq_lock_holder holder;
	irq_spin_lock_init(&holder.lock);
	int saved_oops = oops_in_progress, saved_level = console_loglevel;
	int saved_debugging = lock_debugging;
	unsigned saved_taint = taint_flags;
	unsigned long flags;
	// Registering the capture console takes the console lock, which may
	// sleep: it is done with interrupts on.
	ktest_capture_start();
	local_irq_save(flags);
	// The permitted use. It must not spend the lock's single report, or the search for
	// static_irq_lock below would find nothing.
	spin_lock_irqs_off(&static_irq_lock);
	spin_unlock_irqs_off(&static_irq_lock);
	local_irq_enable();
	// Two rounds, so that a second report for the same lock would show. The holder's lock is taken
	// through the plain function on its raw part, which has to report as well.
	for (int i = 0; i < 2; i++) {
		spin_lock_irqs_off(&static_irq_lock);
		spin_unlock_irqs_off(&static_irq_lock);
		_spin_lock(&holder.lock.raw);
		_spin_unlock(&holder.lock.raw);
	}
	// Back to the entry state before the capture is stopped, so stopping it runs under the same
	// interrupt state as starting it.
	local_irq_restore(flags);
	const char *out = ktest_capture_stop();
	oops_in_progress = saved_oops;
	console_loglevel = saved_level;
	lock_debugging = saved_debugging;
	taint_flags = saved_taint;

	// The name before the "+" must be this function: the report has to give the caller and not the
	// locking function it went through.
	const char *first = strstr(out, "irq lock static_irq_lock taken with interrupts on by "
					"irq_lock_taken_with_interrupts_on_warns_once_per_lock+");
	KEXPECT(t, first != nullptr);
	// Searching from one character past the first match finds only a further one.
	KEXPECT(t, first && !strstr(first + 1, "irq lock static_irq_lock"));
	const char *held = strstr(out, "irq lock &holder.lock taken with interrupts on by");
	KEXPECT(t, held != nullptr);
	KEXPECT(t, held && !strstr(held + 1, "irq lock &holder.lock"));
	KEXPECT_STR_CONTAINS(t, out, "WARNING: at ");
	// The report changes nothing in the lock.
	KEXPECT(t, !spin_is_locked(&holder.lock));
	KEXPECT(t, holder.lock.raw.owner == SPINLOCK_OWNER_INIT);
}

// Each misuse reports its own words once and the operation then goes on:
// the lock ends free and usable. Lock debugging is switched back on for
// each case.
static void misuse_reports_name_the_check(struct ktest *t)
{
	// Static, so the lambdas below can use both locks without capturing; a lambda with captures
	// would not convert to the plain function pointer in run.
	static DEFINE_SPINLOCK(s);
	static DEFINE_RWLOCK(rw);
	struct misuse {
		const char *what;
		void (*run)(void);
		const char *report;
	};
	static const struct misuse cases[] = {
		{"spin lock of a corrupted lock",
		 [] {
			 s.magic = 0;
			 spin_lock(&s);
			 // Made good while the lock is held, so the unlock meets a valid lock.
			 s.magic = SPINLOCK_MAGIC;
			 spin_unlock(&s);
		 },
		 "BUG: spinlock bad magic on CPU#"},
		{"spin lock with the caller recorded as owner",
		 [] {
			 // Only the record is forged. The lock is really free, so after its report spin_lock
			 // gets it instead of waiting for itself.
			 s.owner = current;
			 spin_lock(&s);
			 spin_unlock(&s);
		 },
		 "BUG: spinlock recursion on CPU#"},
		{"spin lock with this CPU recorded as owner",
		 [] {
			 s.owner_cpu = smp_processor_id();
			 spin_lock(&s);
			 spin_unlock(&s);
		 },
		 "BUG: spinlock cpu recursion on CPU#"},
		{"spin unlock by another task",
		 [] {
			 spin_lock(&s);
			 // The lock's own address stands for an owner that cannot be the current task.
			 s.owner = &s;
			 spin_unlock(&s);
		 },
		 "BUG: spinlock wrong owner on CPU#"},
		{"spin unlock on another CPU",
		 [] {
			 spin_lock(&s);
			 // Any number other than this processor's will do; no such processor has to exist. The
			 // unlock still resets the field to -1, which the loop below checks.
			 s.owner_cpu = smp_processor_id() + 1;
			 spin_unlock(&s);
		 },
		 "BUG: spinlock wrong CPU on CPU#"},
		{"read lock of a corrupted rwlock",
		 [] {
			 rw.magic = 0;
			 read_lock(&rw);
			 // The magic is still wrong here, but the report from read_lock has switched the
			 // checks off, so no second one follows.
			 read_unlock(&rw);
			 rw.magic = RWLOCK_MAGIC;
		 },
		 "BUG: rwlock bad magic on CPU#"},
		{"write lock with the caller recorded as writer",
		 [] {
			 rw.owner = current;
			 write_lock(&rw);
			 write_unlock(&rw);
		 },
		 "BUG: rwlock recursion on CPU#"},
		{"write unlock on another CPU",
		 [] {
			 write_lock(&rw);
			 rw.owner_cpu = smp_processor_id() + 1;
			 write_unlock(&rw);
		 },
		 "BUG: rwlock wrong CPU on CPU#"},
		// The flag-saving forms report the same and still restore the
		// flags (the suite runs with interrupts off, so not the irq forms).
		{"spin lock irqsave of a corrupted lock",
		 [] {
			 unsigned long flags;
			 s.magic = 0;
			 spin_lock_irqsave(&s, flags);
			 s.magic = SPINLOCK_MAGIC;
			 spin_unlock_irqrestore(&s, flags);
		 },
		 "BUG: spinlock bad magic on CPU#"},
		{"spin unlock irqrestore on another CPU",
		 [] {
			 unsigned long flags;
			 spin_lock_irqsave(&s, flags);
			 s.owner_cpu = smp_processor_id() + 1;
			 spin_unlock_irqrestore(&s, flags);
		 },
		 "BUG: spinlock wrong CPU on CPU#"},
		{"read lock irqsave of a corrupted rwlock",
		 [] {
			 unsigned long flags;
			 rw.magic = 0;
			 read_lock_irqsave(&rw, flags);
			 read_unlock_irqrestore(&rw, flags);
			 rw.magic = RWLOCK_MAGIC;
		 },
		 "BUG: rwlock bad magic on CPU#"},
		{"write lock irqsave with this CPU recorded as writer",
		 [] {
			 unsigned long flags;
			 rw.owner_cpu = smp_processor_id();
			 write_lock_irqsave(&rw, flags);
			 write_unlock_irqrestore(&rw, flags);
		 },
		 "BUG: rwlock cpu recursion on CPU#"},
		{"write unlock irqrestore by another task",
		 [] {
			 unsigned long flags;
			 write_lock_irqsave(&rw, flags);
			 rw.owner = &rw;
			 write_unlock_irqrestore(&rw, flags);
		 },
		 "BUG: rwlock wrong owner on CPU#"},
	};
	int saved_oops = oops_in_progress, saved_level = console_loglevel;
	int saved_debugging = lock_debugging;
	for (const auto &c : cases) {
		// The previous case's report left this at 0, and with it at 0 the next misuse would go
		// unreported.
		lock_debugging = 1;
		bool irqs_were_off = irqs_disabled();
		ktest_capture_start();
		c.run();
		const char *out = ktest_capture_stop();
		if (irqs_disabled() != irqs_were_off)
			ktest_fail(t, __FILE__, __LINE__, "%s: interrupts not as they were", c.what);
		const char *at = strstr(out, c.report);
		// Exactly one report: the expected text has to be there, and no "BUG: " of whatever kind
		// may come after it.
		if (!at || strstr(at + 1, "BUG: "))
			ktest_fail(t, __FILE__, __LINE__, "%s: wanted one \"%s\" in \"%.200s\"", c.what,
				   c.report, out);
		// Both locks are checked after each case, as the cases share them and a leftover owner
		// would make the next one report the wrong thing.
		if (spin_is_locked(&s) || s.owner != SPINLOCK_OWNER_INIT || s.owner_cpu != -1 ||
		    rw.lock != RW_LOCK_BIAS || rw.owner != SPINLOCK_OWNER_INIT || rw.owner_cpu != -1)
			ktest_fail(t, __FILE__, __LINE__, "%s: the locks did not end free", c.what);
	}
	// The spinlock report names the lock's fields.
	lock_debugging = 1;
	ktest_capture_start();
	spin_lock(&s);
	// spin_lock has recorded the real owner, so the report shows the current task's name and pid
	// next to the forged processor number.
	s.owner_cpu = smp_processor_id() + 1;
	spin_unlock(&s);
	const char *out = ktest_capture_stop();
	char fields[96];
	snprintf(fields, sizeof(fields), " lock: %p, .magic: dead4ead, .owner: %s/%d, .owner_cpu: %d", &s,
		 current->comm, current->pid, smp_processor_id() + 1);
	KEXPECT_STR_CONTAINS(t, out, fields);
	oops_in_progress = saved_oops;
	console_loglevel = saved_level;
	lock_debugging = saved_debugging;
}

// Last: the first misuse switches lock debugging off for the whole boot.
static void unlocking_free_lock_reports_once_and_keeps_it_usable(struct ktest *t)
{
	DEFINE_SPINLOCK(lock);
	DEFINE_SPINLOCK(other);
	// An earlier report or taint may have switched the checks off.
	int saved_oops = oops_in_progress, saved_level = console_loglevel;
	lock_debugging = 1;
	ktest_capture_start();
	spin_unlock(&lock);
	// The same misuse on a second lock: it has to stay silent, because the first report switched
	// the checks off for all locks and not just for its own.
	spin_unlock(&other);
	const char *out = ktest_capture_stop();
	oops_in_progress = saved_oops;
	console_loglevel = saved_level;
	KEXPECT_STR_CONTAINS(t, out, "BUG: spinlock already unlocked on CPU#0");
	// Both searches give the first match, so equal pointers mean that the first "already unlocked"
	// is the one followed by " on".
	KEXPECT(t, strstr(out, "already unlocked") == strstr(out, "already unlocked on"));
	const char *first = strstr(out, "BUG: spinlock");
	KEXPECT(t, first && !strstr(first + 1, "BUG: spinlock"));
	KEXPECT_EQ(t, lock_debugging, 0);
	// The serving byte did not move past the next ticket.
	KEXPECT_EQ(t, lock.slock, 0);
	// Had the extra unlock moved the serving byte, the two bytes would differ, the lock would look
	// held and this try would fail.
	KEXPECT_EQ(t, spin_trylock(&lock), 1);
	spin_unlock(&lock);
	KEXPECT(t, !spin_is_locked(&lock));
}

KTEST_SUITE(spinlock, "spinlock", KTEST_EARLY,
	    {"ticket_bytes_wrap_together", ticket_bytes_wrap_together},
	    {"trylock_on_held_lock_fails", trylock_on_held_lock_fails},
	    {"irqsave_restores_flags", irqsave_restores_flags},
	    {"rwlock_readers_and_writer", rwlock_readers_and_writer},
	    {"dec_and_lock_takes_lock_only_at_zero", dec_and_lock_takes_lock_only_at_zero},
	    {"big_kernel_lock_nests_per_task", big_kernel_lock_nests_per_task},
	    {"lock_text_covers_lock_operations", lock_text_covers_lock_operations},
	    {"misuse_reports_name_the_check", misuse_reports_name_the_check},
	    {"irq_lock_taken_with_interrupts_on_warns_once_per_lock",
	     irq_lock_taken_with_interrupts_on_warns_once_per_lock},
	    {"unlocking_free_lock_reports_once_and_keeps_it_usable",
	     unlocking_free_lock_reports_once_and_keeps_it_usable});
