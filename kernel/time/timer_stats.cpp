// Timer statistics: while switched on, how often each combination of
// timer, arming site, handler and arming task expired, for wheel and
// high-resolution timers alike. Until there is a file to read and write,
// the text goes to the kernel log.
#include <quarn/compiler.h>
#include <quarn/hrtimer.h>
#include <quarn/timer.h>
#include <quarn/ktime.h>
#include <quarn/time.h>
#include <quarn/atomic.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <asm/irqflags.h>
#include <asm/pda.h>
#include "internal.h"

#define TSTAT_MAX_ENTRIES 1024
#define TSTAT_HASH_BITS 9
#define TSTAT_HASH_SIZE (1 << TSTAT_HASH_BITS)
#define TSTAT_HASH_MASK (TSTAT_HASH_SIZE - 1)
#define TSTAT_FLAG_DEFERRABLE 1u

// Entries are written by the expiry path of any processor; each has its
// own cache lines.
struct alignas(128) tstat_entry {
	struct tstat_entry *next;
	// the combination's key:
	void *timer;
	void *start_func;
	void *expire_func;
	int pid;
	// by the recording processor; the key holds the timer, which expires
	// on one processor at a time:
	unsigned long count;
	// constant once linked:
	u32 timer_flag;
	char comm[TASK_COMM_LEN + 1];
};
static_assert(sizeof(tstat_entry) == 128);

// Read without a lock on every expiry.
int timer_stats_active;

// Filled in order of first appearance; reset only while collection is off
// and no recording runs.
static tstat_entry tstat_entries[TSTAT_MAX_ENTRIES];
static unsigned long tstat_nr_entries;
static tstat_entry *tstat_hash[TSTAT_HASH_SIZE];
static atomic_t tstat_overflow;
static ktime_t tstat_time_start, tstat_time_stop;

// Order: a lookup lock, then the table lock.
static DEFINE_PER_CPU(spinlock_t, tstat_lookup_lock);
static DEFINE_SPINLOCK(tstat_table_lock);
// Serialises reading and switching.
static DEFINE_MUTEX(tstat_show_mutex);

static inline void full_barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

static inline tstat_entry **tstat_bucket(const tstat_entry &key)
{
	unsigned long h = (unsigned long)key.timer ^ (unsigned long)(long)key.pid ^
			  (unsigned long)key.start_func ^ (unsigned long)key.expire_func;
	return &tstat_hash[h & TSTAT_HASH_MASK];
}

static inline bool tstat_match(const tstat_entry *e, const tstat_entry &key)
{
	return e->timer == key.timer && e->start_func == key.start_func &&
	       e->expire_func == key.expire_func && e->pid == key.pid;
}

// The chains are walked without the table lock: an entry is complete
// before the barrier that precedes its linking.
static tstat_entry *tstat_find(tstat_entry *const *head, const tstat_entry &key, tstat_entry **last)
{
	tstat_entry *prev = nullptr;
	for (tstat_entry *e = READ_ONCE(*head); e; e = READ_ONCE(e->next)) {
		if (tstat_match(e, key))
			return e;
		prev = e;
	}
	if (last)
		*last = prev;
	return nullptr;
}

static tstat_entry *tstat_lookup(const tstat_entry &key, const char *comm)
{
	tstat_entry **head = tstat_bucket(key);
	if (tstat_entry *e = tstat_find(head, key, nullptr))
		return e;

	spin_guard guard(tstat_table_lock);
	// Another processor may have added it meanwhile.
	tstat_entry *prev;
	if (tstat_entry *e = tstat_find(head, key, &prev))
		return e;
	if (tstat_nr_entries >= TSTAT_MAX_ENTRIES)
		return nullptr;
	tstat_entry *e = &tstat_entries[tstat_nr_entries];
	e->timer = key.timer;
	e->start_func = key.start_func;
	e->expire_func = key.expire_func;
	e->pid = key.pid;
	e->timer_flag = key.timer_flag;
	e->count = 0;
	e->next = nullptr;
	memcpy(e->comm, comm, TASK_COMM_LEN);
	e->comm[TASK_COMM_LEN] = 0;
	// The reader walks the table up to the count: publish the entry
	// whole, then make it reachable from its chain.
	__atomic_store_n(&tstat_nr_entries, tstat_nr_entries + 1, __ATOMIC_RELEASE);
	full_barrier();
	if (prev)
		WRITE_ONCE(prev->next, e);
	else
		WRITE_ONCE(*head, e);
	return e;
}

static void tstat_record(const tstat_entry &key, const char *comm)
{
	if (tstat_entry *e = tstat_lookup(key, comm))
		e->count++;
	else
		atomic_inc(&tstat_overflow);
}

extern "C" void timer_stats_account(void *timer, int pid, void *start_site, void *function, const char *comm,
				    unsigned flag)
{
	if (likely(!READ_ONCE(timer_stats_active)))
		return;
	tstat_entry key = {};
	key.timer = timer;
	key.start_func = start_site;
	key.expire_func = function;
	key.pid = pid;
	key.timer_flag = flag;

	unsigned long flags;
	local_irq_save(flags);
	spinlock_t *lock = &per_cpu(tstat_lookup_lock, smp_processor_id());
	spin_lock(lock);
	// Switched off meanwhile: the switch waits for this lock, and a
	// reset may follow at once.
	if (READ_ONCE(timer_stats_active))
		tstat_record(key, comm);
	spin_unlock(lock);
	local_irq_restore(flags);
}

static void tstat_reset(void)
{
	tstat_nr_entries = 0;
	memset(tstat_entries, 0, sizeof(tstat_entries));
	memset(tstat_hash, 0, sizeof(tstat_hash));
	atomic_set(&tstat_overflow, 0);
}

// Once every lookup lock has been free, no recording that saw collection
// on is still running.
static void tstat_sync_recorders(void)
{
	int cpu;
	for_each_online_cpu(cpu) {
		spinlock_t *lock = &per_cpu(tstat_lookup_lock, cpu);
		irqsave_guard guard(*lock);
	}
}

extern "C" long timer_stats_write(const char *ubuf, unsigned long count, long long offset)
{
	char ctl[2];
	if (count != sizeof(ctl) || offset)
		return -EINVAL;
	if (int err = copy_from(ctl, user_in<char>(ubuf), count); err)
		return err;

	mutex_guard guard(tstat_show_mutex);
	switch (ctl[0]) {
	case '1':
		if (!timer_stats_active) {
			tstat_reset();
			tstat_time_start = ktime_get();
			full_barrier();
			WRITE_ONCE(timer_stats_active, 1);
		}
		break;
	case '0':
		if (timer_stats_active) {
			WRITE_ONCE(timer_stats_active, 0);
			tstat_time_stop = ktime_get();
			tstat_sync_recorders();
		}
		break;
	default:
		return -EINVAL;
	}
	return (long)count;
}

extern "C" int timer_stats_show(struct seq_file *m)
{
	struct time_report rep = {m, 0, {}};
	struct time_report *r = &rep;
	mutex_guard guard(tstat_show_mutex);

	if (timer_stats_active)
		tstat_time_stop = ktime_get();
	struct timespec period = ns_to_timespec(tstat_time_stop - tstat_time_start);
	long ms = period.tv_nsec / 1000000;

	time_report_printf(r, "Timer Stats Version: v0.2\n");
	time_report_printf(r, "Sample period: %ld.%03ld s\n", (long)period.tv_sec, ms);
	if (int overflow = atomic_read(&tstat_overflow))
		time_report_printf(r, "Overflow: %d entries\n", overflow);

	long events = 0;
	unsigned long nr = __atomic_load_n(&tstat_nr_entries, __ATOMIC_ACQUIRE);
	for (unsigned long i = 0; i < nr; i++) {
		const tstat_entry *e = &tstat_entries[i];
		unsigned long cnt = READ_ONCE(e->count);
		if (e->timer_flag & TSTAT_FLAG_DEFERRABLE)
			time_report_printf(r, "%4luD, %5d %-16s ", cnt, e->pid, e->comm);
		else
			time_report_printf(r, " %4lu, %5d %-16s ", cnt, e->pid, e->comm);
		print_name_offset(r, e->start_func);
		time_report_printf(r, " (");
		print_name_offset(r, e->expire_func);
		time_report_printf(r, ")\n");
		events += cnt;
	}

	ms += period.tv_sec * 1000;
	if (!ms)
		ms = 1;
	if (events && period.tv_sec)
		time_report_printf(r, "%ld total events, %ld.%03ld events/sec\n", events, events * 1000 / ms,
				   (events * 1000000 / ms) % 1000);
	else
		time_report_printf(r, "%ld total events\n", events);
	return 0;
}

extern "C" void init_timer_stats(void)
{
	int cpu;
	for_each_possible_cpu(cpu)
		__spin_lock_init(&per_cpu(tstat_lookup_lock, cpu), "&per_cpu(lookup_lock, cpu)", nullptr);
}
