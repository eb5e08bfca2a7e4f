// Sleeping locks between real threads: mutexes, rw-semaphores and
// counting semaphores.
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/semaphore.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

namespace {

// Bound to cpu unless it is negative.
struct task_struct *start_on(struct ktest *t, int (*fn)(void *), void *data, const char *name, int cpu)
{
	struct task_struct *k = kthread_create(fn, data, "%s", name);
	if (IS_ERR(k)) {
		ktest_fail(t, __FILE__, __LINE__, "cannot start %s: %ld", name, PTR_ERR(k));
		return nullptr;
	}
	if (cpu >= 0)
		kthread_bind(k, cpu);
	wake_up_process(k);
	return k;
}

struct task_struct *start(struct ktest *t, int (*fn)(void *), void *data, const char *name)
{
	return start_on(t, fn, data, name, -1);
}

// Sleeps until cond holds, one tick at a time; only a hang ends it
// sooner.
#define WAIT_UNTIL(cond) (void)ktest_wait_until([&] { return (cond); })

// Two threads increment a counter under a mutex; the holder sometimes
// gives up the processor inside, so the other one meets a held mutex and
// sleeps on it.
struct counter_state {
	struct mutex lock;
	long counter;
	int iterations;
	int contended; // the holder found someone waiting
	struct completion go; // both started: a starved starter cannot let one finish alone
	struct completion done[2];
};

int counter_thread(void *data)
{
	auto *s = static_cast<counter_state *>(data);
	int me = !strcmp(current->comm, "ktest-count1");
	wait_for_completion(&s->go);
	for (int i = 0; i < s->iterations; i++) {
		mutex_lock(&s->lock);
		long v = s->counter;
		if ((i & 15) == 0)
			yield();
		if (atomic_read(&s->lock.count) < 0 && !list_empty(&s->lock.waiters))
			s->contended++;
		s->counter = v + 1;
		mutex_unlock(&s->lock);
		if ((i & 63) == 0)
			yield();
	}
	complete(&s->done[me]);
	return 0;
}

void mutex_loses_no_update(struct ktest *t)
{
	static counter_state s;
	s = {};
	mutex_init(&s.lock);
	s.iterations = 10000;
	init_completion(&s.go);
	init_completion(&s.done[0]);
	init_completion(&s.done[1]);
	// Both on one CPU, so that a yield hands it to the other.
	if (!start_on(t, counter_thread, &s, "ktest-count0", 0))
		return;
	if (!start_on(t, counter_thread, &s, "ktest-count1", 0)) {
		complete_all(&s.go);
		wait_for_completion(&s.done[0]);
		return;
	}
	complete_all(&s.go);
	wait_for_completion(&s.done[0]);
	wait_for_completion(&s.done[1]);
	KEXPECT_EQ(t, s.counter, 2 * s.iterations);
	KEXPECT(t, s.contended > 0);
	KEXPECT_EQ(t, atomic_read(&s.lock.count), 1);
	KEXPECT(t, list_empty(&s.lock.waiters));
	KEXPECT(t, s.lock.owner == nullptr);
}

struct holder_state {
	struct mutex *lock;
	int release; // the holder lets go once this is set
	int holding;
	struct completion done;
};

int holder_thread(void *data)
{
	auto *h = static_cast<holder_state *>(data);
	mutex_lock(h->lock);
	WRITE_ONCE(h->holding, 1);
	while (!READ_ONCE(h->release))
		schedule_timeout_uninterruptible(1);
	mutex_unlock(h->lock);
	complete(&h->done);
	return 0;
}

struct waiter_state {
	struct mutex *lock;
	int result;
	int returned;
	struct completion done;
};

int interruptible_waiter(void *data)
{
	auto *w = static_cast<waiter_state *>(data);
	w->result = mutex_lock_interruptible(w->lock);
	if (w->result == 0)
		mutex_unlock(w->lock);
	clear_ti_thread_flag(task_thread_info(current), TI_SIGPENDING);
	WRITE_ONCE(w->returned, 1);
	complete(&w->done);
	return 0;
}

void mutex_lock_interruptible_gives_up_on_signal(struct ktest *t)
{
	static struct mutex lock;
	static holder_state h;
	static waiter_state w;
	mutex_init(&lock);
	h = {&lock, 0, 0, {}};
	init_completion(&h.done);
	if (!start(t, holder_thread, &h, "ktest-holder"))
		return;
	WAIT_UNTIL(READ_ONCE(h.holding));
	KEXPECT_EQ(t, mutex_trylock(&lock), 0);

	// A signal already pending: no sleep, the holder keeps it.
	set_ti_thread_flag(task_thread_info(current), TI_SIGPENDING);
	KEXPECT_EQ(t, mutex_lock_interruptible(&lock), -EINTR);
	clear_ti_thread_flag(task_thread_info(current), TI_SIGPENDING);
	KEXPECT_EQ(t, atomic_read(&lock.count), -1);
	KEXPECT(t, list_empty(&lock.waiters));
	KEXPECT(t, current->blocked_on == nullptr);

	// A signal to a sleeping waiter.
	w = {&lock, 1, 0, {}};
	init_completion(&w.done);
	struct task_struct *k = start(t, interruptible_waiter, &w, "ktest-intr");
	if (k) {
		WAIT_UNTIL(!list_empty(&lock.waiters));
		KEXPECT(t, !list_empty(&lock.waiters));
		KEXPECT_EQ(t, READ_ONCE(w.returned), 0);
		set_ti_thread_flag(task_thread_info(k), TI_SIGPENDING);
		wake_up_process(k);
		wait_for_completion(&w.done);
		KEXPECT_EQ(t, w.result, -EINTR);
		KEXPECT(t, list_empty(&lock.waiters));
		KEXPECT(t, mutex_is_locked(&lock));
	}

	WRITE_ONCE(h.release, 1);
	wait_for_completion(&h.done);
	KEXPECT_EQ(t, atomic_read(&lock.count), 1);

	// Without a signal, the waiter gets it once the holder lets go.
	h = {&lock, 0, 0, {}};
	init_completion(&h.done);
	if (!start(t, holder_thread, &h, "ktest-holder"))
		return;
	WAIT_UNTIL(READ_ONCE(h.holding));
	w = {&lock, 1, 0, {}};
	init_completion(&w.done);
	if (start(t, interruptible_waiter, &w, "ktest-intr"))
		WAIT_UNTIL(!list_empty(&lock.waiters));
	WRITE_ONCE(h.release, 1);
	wait_for_completion(&h.done);
	wait_for_completion(&w.done);
	KEXPECT_EQ(t, w.result, 0);
	KEXPECT_EQ(t, atomic_read(&lock.count), 1);
}

// rw-semaphore: every thread logs what it did, in order.
struct rw_state {
	struct rwsem sem;
	spinlock_t log_lock;
	char log[64];
	int len;
	int max_readers;
	int release; // holders inside wait for this
};

rw_state rw;

void rw_log(char c)
{
	spin_guard g(rw.log_lock);
	if (rw.len < (int)sizeof(rw.log) - 1)
		rw.log[rw.len++] = c;
}

struct rw_role {
	bool writer;
	char name; // logged on entry in upper case, on leaving in lower case
	int hold_until; // stays inside until rw.release reaches this
	struct completion done;
};

int rw_thread(void *data)
{
	auto *r = static_cast<rw_role *>(data);
	if (r->writer)
		down_write(&rw.sem);
	else
		down_read(&rw.sem);
	rw_log(r->name);
	if (rw.sem.activity > rw.max_readers)
		rw.max_readers = rw.sem.activity;
	while (READ_ONCE(rw.release) < r->hold_until)
		schedule_timeout_uninterruptible(1);
	rw_log((char)(r->name - 'A' + 'a'));
	if (r->writer)
		up_write(&rw.sem);
	else
		up_read(&rw.sem);
	complete(&r->done);
	return 0;
}

int nr_waiters(struct rwsem *sem)
{
	irqsave_guard g(sem->wait_lock);
	int n = 0;
	for (struct list_head *l = sem->waiters.next; l != &sem->waiters; l = l->next)
		n++;
	return n;
}

void rwsem_readers_share_writers_wait(struct ktest *t)
{
	rw = {};
	init_rwsem(&rw.sem);
	spin_lock_init(&rw.log_lock);
	// Readers A and B inside, writer W queued, then reader C: C must not
	// pass W.
	static rw_role roles[] = {
		{false, 'A', 1, {}},
		{false, 'B', 1, {}},
		{true, 'W', 2, {}},
		{false, 'C', 2, {}},
	};
	int started = 0;
	for (auto &r : roles) {
		init_completion(&r.done);
		char name[16] = "ktest-rw-";
		name[9] = r.name;
		name[10] = 0;
		if (!start(t, rw_thread, &r, name))
			break;
		started++;
		// Each one is inside or queued before the next comes.
		if (r.writer || r.name == 'C')
			WAIT_UNTIL(nr_waiters(&rw.sem) == (r.writer ? 1 : 2));
		else
			WAIT_UNTIL(rw.sem.activity == r.name - 'A' + 1);
	}
	KEXPECT_EQ(t, rw.sem.activity, 2);
	KEXPECT_EQ(t, nr_waiters(&rw.sem), 2);
	WRITE_ONCE(rw.release, 1);
	// A and B leave, W comes in and C waits behind it until released.
	WAIT_UNTIL(READ_ONCE(rw.sem.activity) == -1);
	KEXPECT_EQ(t, rw.sem.activity, -1);
	WRITE_ONCE(rw.release, 2);
	for (int i = 0; i < started; i++)
		wait_for_completion(&roles[i].done);
	rw.log[rw.len] = 0;
	if (strcmp(rw.log, "ABabWwCc") && strcmp(rw.log, "ABbaWwCc"))
		ktest_fail(t, __FILE__, __LINE__, "order %s", rw.log);
	KEXPECT_EQ(t, rw.max_readers, 2);
	KEXPECT_EQ(t, rw.sem.activity, 0);
	KEXPECT(t, list_empty(&rw.sem.waiters));

	// The trylocks follow the same rules.
	KEXPECT_EQ(t, down_read_trylock(&rw.sem), 1);
	KEXPECT_EQ(t, down_write_trylock(&rw.sem), 0);
	up_read(&rw.sem);
	KEXPECT_EQ(t, down_write_trylock(&rw.sem), 1);
	KEXPECT_EQ(t, down_read_trylock(&rw.sem), 0);
	downgrade_write(&rw.sem);
	KEXPECT_EQ(t, rw.sem.activity, 1);
	up_read(&rw.sem);
	KEXPECT_EQ(t, rw.sem.activity, 0);
}

// The main thread holds the write side while waiters queue up in the
// given order; then it lets go (up_write) or downgrades.
void rwsem_release_admits_reader_runs(struct ktest *t)
{
	static const struct {
		const char *name;
		const char *queue; // upper case readers R..V, W..Z writers
		bool downgrade;
		int activity_after;
		const char *entered_after; // log right after the release
	} cases[] = {
		{"up_write admits the leading readers", "RSWT", false, 2, "RS"},
		{"downgrade admits the leading reader", "RW", true, 2, "R"},
		{"up_write admits a lone writer", "WR", false, -1, "W"},
	};
	static rw_role roles[4];
	for (const auto &c : cases) {
		rw = {};
		init_rwsem(&rw.sem);
		spin_lock_init(&rw.log_lock);
		down_write(&rw.sem);
		int n = 0;
		for (const char *q = c.queue; *q; q++, n++) {
			rw_role &r = roles[n];
			r = {*q >= 'W', *q, 1, {}};
			init_completion(&r.done);
			char name[16] = "ktest-rw-";
			name[9] = *q;
			name[10] = 0;
			if (!start(t, rw_thread, &r, name))
				break;
			WAIT_UNTIL(nr_waiters(&rw.sem) == n + 1);
		}
		if (c.downgrade)
			downgrade_write(&rw.sem);
		else
			up_write(&rw.sem);
		// Those let in may be slow to run on a busy host; a few ticks
		// more show whether anyone else came in too.
		WAIT_UNTIL(READ_ONCE(rw.len) >= (int)strlen(c.entered_after));
		schedule_timeout_uninterruptible(5);
		int activity = rw.sem.activity;
		char entered[8] = {};
		{
			spin_guard g(rw.log_lock);
			memcpy(entered, rw.log, rw.len < 7 ? rw.len : 7);
		}
		// Readers let in together may log in either order.
		bool same = strlen(entered) == strlen(c.entered_after);
		for (const char *e = c.entered_after; same && *e; e++)
			same = strchr(entered, *e) != nullptr;
		if (activity != c.activity_after || !same)
			ktest_fail(t, __FILE__, __LINE__, "%s: activity %d, entered \"%s\"", c.name, activity,
				   entered);
		if (c.downgrade)
			up_read(&rw.sem);
		WRITE_ONCE(rw.release, 1);
		for (int i = 0; i < n; i++)
			wait_for_completion(&roles[i].done);
		KEXPECT_EQ(t, rw.sem.activity, 0);
		KEXPECT(t, list_empty(&rw.sem.waiters));
	}
}

// Sleeping readers and writers and trylock users take one rw-semaphore
// over and over, giving up the processor inside now and then so that
// others queue: a writer is always alone, and every thread gets through
// (a wake-up lost between a release and a new sleeper leaves one asleep).
struct rw_stress_state {
	struct rwsem sem;
	int readers, writers; // inside now
	int overlaps;
	struct completion done[5];
};

rw_stress_state rws;

// Thread kinds: sleeping reader, sleeping writer, read trylock, trylock
// of either side in turn.
constexpr int rw_stress_kinds[] = {0, 0, 1, 2, 3};

int rw_stress_thread(void *data)
{
	long me = (long)data;
	int kind = rw_stress_kinds[me];
	for (int i = 0; i < 3000; i++) {
		bool write = kind == 1 || (kind == 3 && (i & 1));
		if (kind < 2) {
			write ? down_write(&rws.sem) : down_read(&rws.sem);
		} else if (!(write ? down_write_trylock(&rws.sem) : down_read_trylock(&rws.sem))) {
			if (!(i & 15))
				schedule();
			continue;
		}
		int *mine = write ? &rws.writers : &rws.readers;
		bool alone_enough = __atomic_add_fetch(mine, 1, __ATOMIC_SEQ_CST) == 1 || !write;
		if (!alone_enough || READ_ONCE(write ? rws.readers : rws.writers))
			__atomic_add_fetch(&rws.overlaps, 1, __ATOMIC_RELAXED);
		if (!(i & 7))
			schedule();
		__atomic_sub_fetch(mine, 1, __ATOMIC_SEQ_CST);
		write ? up_write(&rws.sem) : up_read(&rws.sem);
	}
	complete(&rws.done[me]);
	return 0;
}

void rwsem_races_keep_writers_alone_and_wake_everyone(struct ktest *t)
{
	rws = {};
	init_rwsem(&rws.sem);
	int started = 0;
	for (long i = 0; i < 5; i++) {
		init_completion(&rws.done[i]);
		char name[16] = "ktest-rws0";
		name[9] = (char)('0' + i);
		if (!start(t, rw_stress_thread, (void *)i, name))
			break;
		started++;
	}
	for (int i = 0; i < started; i++)
		if (!wait_for_completion_timeout(&rws.done[i], 60 * HZ)) {
			ktest_fail(t, __FILE__, __LINE__, "thread %d still inside after a minute", i);
			return;
		}
	KEXPECT_EQ(t, rws.overlaps, 0);
	KEXPECT_EQ(t, rws.sem.activity, 0);
	KEXPECT(t, list_empty(&rws.sem.waiters));
}

void down_timeout_on_taken_semaphore(struct ktest *t)
{
	static struct semaphore sem;
	sema_init(&sem, 1);
	static const struct {
		long timeout;
		int free_units;
		int result;
		unsigned long min_jiffies;
	} cases[] = {
		{0, 0, -ETIME, 0},
		{5, 0, -ETIME, 5},
		{0, 1, 0, 0},
		{100, 1, 0, 0},
	};
	for (const auto &c : cases) {
		sema_init(&sem, c.free_units);
		unsigned long missed = ktest_missed_ticks();
		unsigned long j = jiffies;
		int ret = down_timeout(&sem, c.timeout);
		unsigned long d = jiffies - j;
		if (ret != c.result || d < c.min_jiffies || d > c.min_jiffies + 3 + ktest_missed_since(missed))
			ktest_fail(t, __FILE__, __LINE__, "down_timeout(%ld) with %d free: %d after %lu jiffies",
				   c.timeout, c.free_units, ret, d);
		KEXPECT_EQ(t, sem.count, 0);
		KEXPECT(t, list_empty(&sem.waiters));
	}
	sema_init(&sem, 0);
	KEXPECT_EQ(t, down_trylock(&sem), 1);
	KEXPECT_EQ(t, sem.count, 0);
	up(&sem);
	KEXPECT_EQ(t, down_trylock(&sem), 0);
	KEXPECT_EQ(t, sem.count, 0);
}

// A consumer takes units as a producer hands them over one by one.
struct handover_state {
	struct semaphore items;
	int rounds;
	int taken;
	struct completion done;
};

int consumer_thread(void *data)
{
	auto *h = static_cast<handover_state *>(data);
	for (int i = 0; i < h->rounds; i++) {
		down(&h->items);
		WRITE_ONCE(h->taken, h->taken + 1);
	}
	complete(&h->done);
	return 0;
}

void semaphore_hands_units_over(struct ktest *t)
{
	static handover_state h;
	h = {};
	sema_init(&h.items, 0);
	h.rounds = 200;
	init_completion(&h.done);
	// Both on one processor (kernel code is not preempted), so that the
	// woken consumer cannot queue itself again before the producer looks.
	ktest_pin pin(t, smp_processor_id());
	if (!start_on(t, consumer_thread, &h, "ktest-consumer", smp_processor_id()))
		return;
	int direct = 0;
	for (int i = 0; i < h.rounds; i++) {
		WAIT_UNTIL(!list_empty(&h.items.waiters));
		bool sleeping = !list_empty(&h.items.waiters);
		up(&h.items);
		// The unit went to the sleeper, not to the count.
		if (sleeping && h.items.count == 0 && list_empty(&h.items.waiters))
			direct++;
	}
	wait_for_completion(&h.done);
	KEXPECT_EQ(t, h.taken, h.rounds);
	KEXPECT_EQ(t, direct, h.rounds);
	KEXPECT_EQ(t, h.items.count, 0);

	// Units given while nobody waits are counted.
	for (int i = 0; i < 3; i++)
		up(&h.items);
	KEXPECT_EQ(t, h.items.count, 3);
	for (int i = 0; i < 3; i++)
		KEXPECT_EQ(t, down_interruptible(&h.items), 0);
	KEXPECT_EQ(t, h.items.count, 0);
}

struct sem_waiter_state {
	struct semaphore *sem;
	int result;
	struct completion done;
};

int interruptible_down(void *data)
{
	auto *w = static_cast<sem_waiter_state *>(data);
	w->result = down_interruptible(w->sem);
	clear_ti_thread_flag(task_thread_info(current), TI_SIGPENDING);
	complete(&w->done);
	return 0;
}

void down_interruptible_gives_up_on_signal(struct ktest *t)
{
	static struct semaphore sem;
	static sem_waiter_state w;
	sema_init(&sem, 0);
	w = {&sem, 1, {}};
	init_completion(&w.done);
	struct task_struct *k = start(t, interruptible_down, &w, "ktest-down");
	if (!k)
		return;
	WAIT_UNTIL(!list_empty(&sem.waiters));
	set_ti_thread_flag(task_thread_info(k), TI_SIGPENDING);
	wake_up_process(k);
	wait_for_completion(&w.done);
	KEXPECT_EQ(t, w.result, -EINTR);
	KEXPECT(t, list_empty(&sem.waiters));
	up(&sem);
	KEXPECT_EQ(t, sem.count, 1);
}

} // namespace

KTEST_SUITE(locks, "locks", KTEST_LATE,
	    {"mutex loses no update", mutex_loses_no_update},
	    {"mutex_lock_interruptible gives up on a signal", mutex_lock_interruptible_gives_up_on_signal},
	    {"rwsem readers share, writers wait", rwsem_readers_share_writers_wait},
	    {"rwsem release admits a run of readers", rwsem_release_admits_reader_runs},
	    {"rwsem races keep writers alone and wake everyone", rwsem_races_keep_writers_alone_and_wake_everyone},
	    {"down_timeout on a taken semaphore", down_timeout_on_taken_semaphore},
	    {"semaphore hands units over", semaphore_hands_units_over},
	    {"down_interruptible gives up on a signal", down_interruptible_gives_up_on_signal});
