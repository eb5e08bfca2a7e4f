// CPU-time clocks and timers on the real tick: timers on thread and process
// clocks fire after the time is spun, periodic ones count what they miss,
// a process expiry is shared out among the threads, the CPU-time limits
// signal and kill, exits leave the time that was left, and the sleep on a
// CPU clock. Each case runs in a process of its own, the target of its
// signals; kernel code spun is system time, so the profiling and scheduler
// clocks advance and the virtual one does not.
#include <quarn/completion.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/pid.h>
#include <quarn/posix-timers.h>
#include <quarn/printk.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sys.h>
#include <quarn/time.h>
#include <asm/thread_info.h>

namespace {

int pump(void)
{
	struct siginfo info;
	struct k_sigaction ka;
	return get_signal_to_deliver(&info, &ka, nullptr, nullptr);
}

void set_handler(int sig, __sighandler_t handler)
{
	spin_lock_guard<irq_mode::irq> g(current->sighand->siglock);
	current->sighand->action[sig - 1].sa.sa_handler = handler;
}

bool pending(int sig)
{
	return sigismember(&current->signal->shared_pending.signal, sig) ||
	       sigismember(&current->pending.signal, sig);
}

u64 prof_of(struct task_struct *t) { return t->utime + t->stime; }

// Ends a spin that only a fault makes endless: once the thread has spun
// its budget of its own time, or gone a hang's worth of jiffies without a
// tick charged to it. Jiffies alone would end it early: a loaded host can
// advance them by many at one charged tick.
struct spin_budget {
	u64 start, last;
	unsigned long since;
	u64 ticks;

	explicit spin_budget(u64 budget) : start(prof_of(current)), last(start), since(jiffies), ticks(budget) {}
	bool spent()
	{
		u64 now = prof_of(current);
		if (now != last) {
			last = now;
			since = jiffies;
		}
		return now - start > ticks || jiffies - since > KTEST_HANG_TICKS;
	}
};

// Spins (kernel time, so profiling and scheduler time) until done() or
// about ten seconds of the thread's time are spent; whether done() came
// true.
template <typename F> bool spin_until(F done)
{
	spin_budget budget(10 * HZ);
	while (!done()) {
		if (budget.spent())
			return false;
		cpu_relax();
	}
	return true;
}

// Spins until n more ticks are charged to the thread: a loaded host can
// advance jiffies by several at one charged tick.
void spin_ticks(u64 n)
{
	u64 start = prof_of(current);
	(void)spin_until([&] { return prof_of(current) - start >= n; });
}

// A timer as the timer calls would make it: its signal entry, the caller's
// process as the target.
struct posix_timer *new_timer(clockid_t clock, int signo, int *err)
{
	auto *timer = (struct posix_timer *)kzalloc(sizeof(struct posix_timer), GFP_KERNEL);
	if (!timer) {
		*err = -ENOMEM;
		return nullptr;
	}
	irq_spin_lock_init(&timer->it_lock);
	timer->it_clock = clock;
	timer->it_id = 7;
	timer->it_overrun = -1;
	timer->it_sigev_notify = SIGEV_SIGNAL;
	timer->it_sigev_signo = signo;
	timer->it_process = current->group_leader;
	timer->sigq = sigqueue_alloc();
	*err = timer->sigq ? posix_cpu_timer_create(timer) : -ENOMEM;
	if (*err) {
		if (timer->sigq)
			sigqueue_free(timer->sigq);
		kfree(timer);
		return nullptr;
	}
	return timer;
}

void free_timer(struct posix_timer *timer)
{
	for (;;) {
		irqsave_guard g(timer->it_lock);
		if (posix_cpu_timer_del(timer) != TIMER_RETRY)
			break;
	}
	sigqueue_free(timer->sigq);
	kfree(timer);
}

struct timespec ts_of(clockid_t clock, u64 v)
{
	if (CPUCLOCK_WHICH(clock) == CPUCLOCK_SCHED || clock == CLOCK_THREAD_CPUTIME_ID ||
	    clock == CLOCK_PROCESS_CPUTIME_ID)
		return ns_to_timespec((s64)v);
	struct timespec ts;
	jiffies_to_timespec(v, &ts);
	return ts;
}

// Sets value and interval, in the clock's units, relative; as timer_settime
// does, again while the tick is firing it.
int set_timer(struct posix_timer *timer, u64 value, u64 interval, struct itimerspec *old = nullptr)
{
	struct itimerspec it = {ts_of(timer->it_clock, interval), ts_of(timer->it_clock, value)};
	for (;;) {
		irqsave_guard g(timer->it_lock);
		int ret = posix_cpu_timer_set(timer, 0, &it, old);
		if (ret != TIMER_RETRY)
			return ret;
	}
}

struct itimerspec get_timer(struct posix_timer *timer)
{
	struct itimerspec it;
	irqsave_guard g(timer->it_lock);
	posix_cpu_timer_get(timer, &it);
	return it;
}

s64 ns_of(const struct timespec &ts) { return timespec_to_ns(&ts); }

// Threads of the case's process that sleep until let go.
struct sleepers {
	struct completion up, go;
	atomic_t count;
	int tid[4];
};

int sleeper(void *data)
{
	auto *s = static_cast<sleepers *>(data);
	if (atomic_inc_return(&s->count) == (int)ARRAY_SIZE(s->tid))
		complete(&s->up);
	wait_for_completion(&s->go);
	return 0;
}

bool task_gone(int tid)
{
	read_lock_guard<irq_mode::irq> g(tasklist_lock);
	return !find_task_by_vpid(tid);
}

// Lets them go and waits until each has reaped itself, since their
// record lives on the case's stack; whether all went.
bool stop_sleepers(sleepers *s, int n)
{
	complete_all(&s->go);
	bool gone = true;
	for (int i = 0; i < n; i++) {
		gone &= ktest_wait_until([&] { return task_gone(s->tid[i]); });
	}
	return gone;
}

int start_sleepers(sleepers *s, int n)
{
	init_completion(&s->up);
	init_completion(&s->go);
	atomic_set(&s->count, (int)ARRAY_SIZE(s->tid) - n);
	for (int i = 0; i < n; i++) {
		long tid = kernel_thread(sleeper, s, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM);
		if (tid <= 0)
			return (int)tid;
		s->tid[i] = (int)tid;
	}
	wait_for_completion(&s->up);
	return 0;
}

// --- The clocks -----------------------------------------------------------

struct clock_row {
	const char *what;
	clockid_t clock; // pid 0 here: filled in by the process
	int pid_kind;    // 0 none, 1 a thread of the group, 2 the parent process, 3 no such task
	int res_ns;      // or an error
	int get;
};

constexpr int kind_thread = 1, kind_parent = 2, kind_missing = 3;

const clock_row clock_rows[] = {
	{"own thread run time", MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), 0, 1, 0},
	{"fixed thread clock", CLOCK_THREAD_CPUTIME_ID, 0, 1, 0},
	{"fixed process clock", CLOCK_PROCESS_CPUTIME_ID, 0, 1, 0},
	{"own process profiling", MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), 0, 1000000, 0},
	{"own thread virtual", MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_VIRT), 0, 1000000, 0},
	{"flavour 3", MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_MAX), 0, -EINVAL, -EINVAL},
	{"another thread of the group", MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), kind_thread, 1, 0},
	{"process clock of a non-leader", MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), kind_thread, -EINVAL, -EINVAL},
	{"another process", MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), kind_parent, 1000000, 0},
	{"another process's thread", MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), kind_parent, -EINVAL, -EINVAL},
	{"no such task", MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), kind_missing, -EINVAL, -EINVAL},
};

struct clock_result {
	int res[ARRAY_SIZE(clock_rows)];
	int get[ARRAY_SIZE(clock_rows)];
	int set[ARRAY_SIZE(clock_rows)];
	s64 thread_before, thread_after, process_after;
	int create_flavour3, create_foreign;
};

int read_clocks(void *data)
{
	auto *r = static_cast<clock_result *>(data);
	sleepers s;
	if (start_sleepers(&s, 1))
		return 1 << 8;
	for (unsigned i = 0; i < ARRAY_SIZE(clock_rows); i++) {
		const clock_row &row = clock_rows[i];
		int pid = row.pid_kind == kind_thread ? s.tid[0]
			  : row.pid_kind == kind_parent ? current->real_parent->pid
			  : row.pid_kind == kind_missing ? 0x7ffff0 : 0;
		clockid_t clock = row.pid_kind ? MAKE_PROCESS_CPUCLOCK(pid, row.clock & 7) : row.clock;
		struct timespec ts = {-1, -1};
		r->res[i] = posix_cpu_clock_getres(clock, &ts);
		if (!r->res[i])
			r->res[i] = ts.tv_sec ? -1000 : (int)ts.tv_nsec;
		r->get[i] = posix_cpu_clock_get(clock, &ts);
		r->set[i] = posix_cpu_clock_set(clock, &ts);
	}
	struct timespec ts;
	if (posix_cpu_clock_get(CLOCK_THREAD_CPUTIME_ID, &ts))
		return 2 << 8;
	r->thread_before = ns_of(ts);
	spin_ticks(20);
	if (posix_cpu_clock_get(CLOCK_THREAD_CPUTIME_ID, &ts))
		return 2 << 8;
	r->thread_after = ns_of(ts);
	if (posix_cpu_clock_get(CLOCK_PROCESS_CPUTIME_ID, &ts))
		return 2 << 8;
	r->process_after = ns_of(ts);
	int err;
	r->create_flavour3 = new_timer(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_MAX), SIGALRM, &err) ? 0 : err;
	r->create_foreign = new_timer(MAKE_THREAD_CPUCLOCK(current->real_parent->pid, CPUCLOCK_SCHED), SIGALRM, &err)
				    ? 0
				    : err;
	return stop_sleepers(&s, 1) ? 0 : 3 << 8;
}

void clocks_read_and_refuse(struct ktest *t)
{
	static clock_result r;
	r = {};
	KTEST_RUN_PROCESS(t, read_clocks, &r, 0);
	for (unsigned i = 0; i < ARRAY_SIZE(clock_rows); i++) {
		const clock_row &row = clock_rows[i];
		int want_set = row.res_ns < 0 ? row.res_ns : -EPERM;
		if (r.res[i] != row.res_ns || r.get[i] != row.get || r.set[i] != want_set)
			ktest_fail(t, __FILE__, __LINE__, "%s: getres %d get %d set %d, wanted %d %d %d", row.what,
				   r.res[i], r.get[i], r.set[i], row.res_ns, row.get, want_set);
	}
	// 20 ticks spun: most of them on the thread's run time.
	KEXPECT(t, r.thread_after - r.thread_before >= 10 * (s64)TICK_NSEC);
	KEXPECT(t, r.process_after >= r.thread_after);
	KEXPECT_EQ(t, r.create_flavour3, -EINVAL);
	KEXPECT_EQ(t, r.create_foreign, -EINVAL);
}

// --- Thread timers --------------------------------------------------------

struct fire_row {
	const char *what;
	clockid_t clock;
	u64 value; // in the clock's units
};

const fire_row fire_rows[] = {
	{"thread profiling, 10 jiffies", MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), 10},
	{"thread run time, 15 ms", MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), 15000000},
	{"fixed thread clock, 5 ms", CLOCK_THREAD_CPUTIME_ID, 5000000},
};

struct fire_result {
	int created[ARRAY_SIZE(fire_rows)];
	bool threshold_set[ARRAY_SIZE(fire_rows)], fired[ARRAY_SIZE(fire_rows)], disarmed[ARRAY_SIZE(fire_rows)];
	s64 left_ns[ARRAY_SIZE(fire_rows)];
	int sig[ARRAY_SIZE(fire_rows)];
};

int fire_thread_timers(void *data)
{
	auto *r = static_cast<fire_result *>(data);
	set_handler(SIGALRM, SIG_KTHREAD);
	for (unsigned i = 0; i < ARRAY_SIZE(fire_rows); i++) {
		const fire_row &row = fire_rows[i];
		struct posix_timer *timer = new_timer(row.clock, SIGALRM, &r->created[i]);
		if (!timer)
			continue;
		{
			struct itimerspec it = {{0, 0}, ts_of(row.clock, row.value)};
			irqsave_guard g(timer->it_lock);
			r->created[i] = posix_cpu_timer_set(timer, 0, &it, nullptr);
			u64 *threshold = CPUCLOCK_WHICH(row.clock) == CPUCLOCK_PROF ? &current->it_prof_expires
											: &current->it_sched_expires;
			r->threshold_set[i] = *threshold == timer->it.cpu.expires;
		}
		r->left_ns[i] = ns_of(get_timer(timer).it_value);
		r->fired[i] = spin_until([] { return pending(SIGALRM); });
		r->disarmed[i] = !timer->it.cpu.expires && get_timer(timer).it_value.tv_nsec == 0;
		r->sig[i] = pump();
		free_timer(timer);
	}
	return 0;
}

void thread_timers_fire_after_spinning(struct ktest *t)
{
	static fire_result r;
	r = {};
	KTEST_RUN_PROCESS(t, fire_thread_timers, &r, 0);
	for (unsigned i = 0; i < ARRAY_SIZE(fire_rows); i++) {
		const fire_row &row = fire_rows[i];
		s64 full = ns_of(ts_of(row.clock, row.value));
		if (r.created[i] || !r.threshold_set[i] || !r.fired[i] || !r.disarmed[i] || r.sig[i] != SIGALRM ||
		    r.left_ns[i] <= 0 || r.left_ns[i] > full)
			ktest_fail(t, __FILE__, __LINE__,
				   "%s: set %d threshold %d fired %d disarmed %d signal %d left %lld of %lld", row.what,
				   r.created[i], r.threshold_set[i], r.fired[i], r.disarmed[i], r.sig[i],
				   (long long)r.left_ns[i], (long long)full);
	}
}

// --- Periodic timers ------------------------------------------------------

struct periodic_result {
	int created;
	bool fired, rearmed;
	int overrun_last, overrun_missed;
	bool ignored_kept_running, ignored_nothing_pending;
	int requeue_before, requeue_after;
	int disarmed;
	s64 old_interval_ns, old_value_ns;
};

int periodic_overruns(void *data)
{
	auto *r = static_cast<periodic_result *>(data);
	set_handler(SIGALRM, SIG_KTHREAD);
	struct posix_timer *timer = new_timer(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), SIGALRM, &r->created);
	if (!timer)
		return 0;
	// Fires once; with its signal left queued it is not re-armed, so the
	// periods spun meanwhile are overruns once the signal is taken.
	r->created = set_timer(timer, 5, 5);
	r->fired = spin_until([] { return pending(SIGALRM); });
	spin_ticks(40);
	{
		// What taking the signal does through do_schedule_next_timer.
		irqsave_guard g(timer->it_lock);
		// Periods missed since the expiry: a held-up processor charges
		// several ticks at once, so the spin may overshoot its 40.
		u64 now = prof_of(current), expiry = timer->it.cpu.expires, incr = timer->it.cpu.incr;
		r->overrun_missed = now >= expiry && incr ? (int)((now - expiry) / incr) : -1;
		posix_cpu_timer_schedule(timer);
		r->overrun_last = timer->it_overrun_last;
		r->rearmed = timer->it.cpu.expires > prof_of(current) && !list_empty(&timer->it.cpu.entry);
	}
	(void)pump();
	// Re-armed, it may have fired again already on a held-up processor:
	// stopped first, so what it queued meanwhile is taken before the
	// signal is ignored.
	(void)set_timer(timer, 0, 0);
	(void)pump();

	// Ignored, its expiries queue nothing and it re-arms itself.
	set_handler(SIGALRM, SIG_IGN);
	r->requeue_before = timer->it_requeue_pending;
	if (int err = set_timer(timer, 2, 2); err)
		r->created = err;
	spin_ticks(40);
	{
		// Re-armed by every expiry, it stays within a period of the clock.
		irqsave_guard g(timer->it_lock);
		u64 now = prof_of(current);
		r->requeue_after = timer->it_requeue_pending;
		r->ignored_kept_running =
			timer->it.cpu.expires > now && timer->it.cpu.expires <= now + timer->it.cpu.incr;
	}
	r->ignored_nothing_pending = !pending(SIGALRM);
	// Disarming reports the setting it ends: the next expiry, ahead.
	struct itimerspec old;
	r->disarmed = set_timer(timer, 0, 0, &old);
	r->old_interval_ns = ns_of(old.it_interval);
	r->old_value_ns = ns_of(old.it_value);
	r->disarmed |= timer->it.cpu.expires || !list_empty(&timer->it.cpu.entry);
	free_timer(timer);
	return 0;
}

void periodic_timer_counts_overruns(struct ktest *t)
{
	static periodic_result r;
	r = {};
	KTEST_RUN_PROCESS(t, periodic_overruns, &r, 0);
	KEXPECT_EQ(t, r.created, 0);
	KEXPECT(t, r.fired);
	KEXPECT(t, r.rearmed);
	// At least 40 ticks at 5 a period: 8 periods or more missed, each one
	// counted.
	if (r.overrun_last < 8 || r.overrun_last != r.overrun_missed)
		ktest_fail(t, __FILE__, __LINE__, "overrun %d, %d periods missed", r.overrun_last, r.overrun_missed);
	KEXPECT(t, r.ignored_kept_running);
	KEXPECT(t, r.ignored_nothing_pending);
	// Each expiry is a firing and a re-arm, two generations; set adds two.
	// How many expiries the spin's ticks came in depends on the host.
	KEXPECT(t, r.requeue_after - r.requeue_before >= 2 + 2);
	KEXPECT_EQ(t, r.disarmed, 0);
	s64 period = ns_of(ts_of(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), 2));
	KEXPECT_EQ(t, r.old_interval_ns, period);
	KEXPECT(t, r.old_value_ns > 0 && r.old_value_ns <= period);
}

// --- Timers that notify nobody --------------------------------------------

struct silent_result {
	int created;
	bool never_armed;
	s64 left_before;
	s64 one_shot_after_ns;
	s64 periodic_after_ns;
	int periodic_overrun, overrun_least, overrun_most;
	bool nothing_pending;
};

// Never armed: their expiries are only worked out when read.
int silent_timers(void *data)
{
	auto *r = static_cast<silent_result *>(data);
	set_handler(SIGALRM, SIG_KTHREAD);
	struct posix_timer *one = new_timer(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), SIGALRM, &r->created);
	if (!one)
		return 0;
	struct posix_timer *periodic = new_timer(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), SIGALRM, &r->created);
	if (!periodic) {
		free_timer(one);
		return 0;
	}
	one->it_sigev_notify = periodic->it_sigev_notify = SIGEV_NONE;
	u64 before_set = prof_of(current);
	r->created = set_timer(one, 10, 0) | set_timer(periodic, 10, 4);
	u64 after_set = prof_of(current);
	r->never_armed = list_empty(&one->it.cpu.entry) && list_empty(&periodic->it.cpu.entry);
	r->left_before = ns_of(get_timer(one).it_value);
	spin_ticks(20);
	r->one_shot_after_ns = ns_of(get_timer(one).it_value);
	u64 before_read = prof_of(current);
	r->periodic_after_ns = ns_of(get_timer(periodic).it_value);
	u64 after_read = prof_of(current);
	r->periodic_overrun = periodic->it_overrun;
	// One held-up tick interrupt can charge several ticks: the periods
	// passed follow the samples around the setting and the read.
	r->overrun_least = (int)((before_read - after_set - 10) / 4);
	r->overrun_most = (int)((after_read - before_set - 10) / 4);
	r->nothing_pending = !pending(SIGALRM);
	free_timer(one);
	free_timer(periodic);
	return 0;
}

void silent_timers_are_worked_out_when_read(struct ktest *t)
{
	static silent_result r;
	r = {};
	KTEST_RUN_PROCESS(t, silent_timers, &r, 0);
	s64 tick = ns_of(ts_of(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), 1));
	KEXPECT_EQ(t, r.created, 0);
	KEXPECT(t, r.never_armed);
	KEXPECT(t, r.left_before > 0 && r.left_before <= 10 * tick);
	// Past its expiry a one-shot one reads as never set.
	KEXPECT_EQ(t, r.one_shot_after_ns, 0);
	// 20 ticks or more on: at 10, 14 and 18 it passed, and at every
	// period after; the next is within one.
	KEXPECT(t, r.periodic_after_ns > 0 && r.periodic_after_ns <= 4 * tick);
	if (r.periodic_overrun < 2 || r.periodic_overrun < r.overrun_least || r.periodic_overrun > r.overrun_most)
		ktest_fail(t, __FILE__, __LINE__, "overrun %d, wanted %d to %d and at least 2", r.periodic_overrun,
			   r.overrun_least, r.overrun_most);
	KEXPECT(t, r.nothing_pending);
}

// --- Process timers -------------------------------------------------------

struct spread_result {
	int created, started;
	bool shares_ok;
	u64 share;
	bool fired;
	u64 group_at_fire, expires;
};

u64 group_prof(void)
{
	struct signal_struct *sig = current->signal;
	u64 sum = sig->utime + sig->stime;
	struct task_struct *t = current;
	do
		sum += prof_of(t);
	while_each_thread(current, t);
	return sum;
}

int spread_process_timer(void *data)
{
	auto *r = static_cast<spread_result *>(data);
	set_handler(SIGALRM, SIG_KTHREAD);
	sleepers s;
	r->started = start_sleepers(&s, 3);
	if (r->started)
		return 0;
	struct posix_timer *timer = new_timer(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), SIGALRM, &r->created);
	if (!timer)
		return stop_sleepers(&s, 3) ? 0 : 3 << 8;
	{
		// No tick in between: every sample stays what the arming saw.
		struct itimerspec it = {{0, 0}, ts_of(timer->it_clock, 400)};
		irqsave_guard g(timer->it_lock);
		r->created = posix_cpu_timer_set(timer, 0, &it, nullptr);
		r->expires = timer->it.cpu.expires;
		r->share = (r->expires - group_prof()) / 4;
		r->shares_ok = true;
		struct task_struct *t = current;
		do
			r->shares_ok &= t->it_prof_expires == prof_of(t) + r->share;
		while_each_thread(current, t);
	}
	// The spinning thread alone runs up the process's time.
	if (int err = set_timer(timer, 40, 0); err)
		r->created = err;
	r->expires = timer->it.cpu.expires;
	r->fired = spin_until([] { return pending(SIGALRM); });
	r->group_at_fire = group_prof();
	(void)pump();
	free_timer(timer);
	return stop_sleepers(&s, 3) ? 0 : 3 << 8;
}

void process_timer_spread_across_threads(struct ktest *t)
{
	static spread_result r;
	r = {};
	KTEST_RUN_PROCESS(t, spread_process_timer, &r, 0);
	KEXPECT_EQ(t, r.started, 0);
	KEXPECT_EQ(t, r.created, 0);
	KEXPECT_EQ(t, r.share, 100);
	KEXPECT(t, r.shares_ok);
	KEXPECT(t, r.fired);
	KEXPECT(t, r.group_at_fire >= r.expires);
}

// --- The process interval timers -----------------------------------------

struct itimer_result {
	u64 first_left, second_left, reloaded;
	u64 left_least, left_most;
	bool fired;
	u64 quiet_at, fired_at; // samples before and after the expiry
	int sig;
};

// As setitimer arms the profiling timer: relative in, absolute stored.
u64 arm_prof_itimer(u64 value, u64 incr)
{
	read_lock_guard<irq_mode::irq> g(tasklist_lock);
	irqs_off_guard s(current->sighand->siglock);
	struct signal_struct *sig = current->signal;
	u64 old = sig->it_prof_expires;
	set_process_cpu_timer(current, CPUCLOCK_PROF, &value, &old);
	sig->it_prof_expires = value;
	sig->it_prof_incr = incr;
	return old;
}

int run_prof_itimer(void *data)
{
	auto *r = static_cast<itimer_result *>(data);
	set_handler(SIGPROF, SIG_KTHREAD);
	u64 before_first = group_prof();
	r->first_left = arm_prof_itimer(20, 10);
	u64 after_first = group_prof();
	// Re-armed later: what was left of the first setting comes back.
	spin_ticks(5);
	u64 before_second = group_prof();
	r->second_left = arm_prof_itimer(20, 10);
	u64 after_second = group_prof();
	// One held-up tick interrupt can charge several ticks: what is left
	// follows the samples around each setting.
	r->left_least = 20 + before_first - after_second;
	r->left_most = 20 + after_first - before_second;
	// A loaded host can charge the spin's 5 ticks as 20 or more: the first
	// setting's signal is then pending, and not the expiry waited for.
	if (pending(SIGPROF))
		(void)pump();
	// Each sample taken before a check that saw nothing pending came before
	// the expiry: the last of them and the one after bound it.
	r->quiet_at = before_second;
	r->fired = spin_until([&] {
		u64 sample = group_prof();
		if (pending(SIGPROF))
			return true;
		r->quiet_at = sample;
		return false;
	});
	r->fired_at = group_prof();
	r->reloaded = current->signal->it_prof_expires;
	r->sig = pump();
	(void)arm_prof_itimer(0, 0);
	return 0;
}

void profiling_interval_timer_reloads(struct ktest *t)
{
	static itimer_result r;
	r = {};
	KTEST_RUN_PROCESS(t, run_prof_itimer, &r, 0);
	KEXPECT_EQ(t, r.first_left, 0);
	// At least 5 of its 20 ticks spun before.
	if ((s64)r.left_least > 0 &&
	    (r.second_left > 15 || r.second_left < r.left_least || r.second_left > r.left_most))
		ktest_fail(t, __FILE__, __LINE__, "left %llu, wanted %llu to %llu and at most 15",
			   (unsigned long long)r.second_left, (unsigned long long)r.left_least,
			   (unsigned long long)r.left_most);
	KEXPECT(t, r.fired);
	KEXPECT_EQ(t, r.sig, SIGPROF);
	// Reloaded from the sample at the expiry, one interval on; a held-up
	// tick can charge several at once, so the expiry lies between the
	// samples around it.
	KEXPECT(t, r.reloaded >= r.quiet_at + 10 && r.reloaded <= r.fired_at + 10);
}

// --- CPU-time limits ------------------------------------------------------

struct limit_result {
	long set;
	int xcpu;
	u64 xcpu_secs[4];
	u64 kill_secs;
	unsigned long soft_after;
};

// Soft 1 s, hard 3 s: SIGXCPU at 1 s and 2 s of CPU time, SIGKILL at 3 s.
int run_into_cpu_limit(void *data)
{
	auto *r = static_cast<limit_result *>(data);
	set_handler(SIGXCPU, SIG_KTHREAD);
	r->set = do_setrlimit(RLIMIT_CPU, {1, 3});
	if (r->set)
		return 0;
	// Twice the hard limit of its own time, so a kill that never comes
	// ends the spin.
	spin_budget budget(6 * HZ);
	while (!budget.spent()) {
		if (pending(SIGKILL)) {
			r->kill_secs = group_prof() / HZ;
			r->soft_after = current->signal->rlim[RLIMIT_CPU].rlim_cur;
			(void)pump(); // dies
			return 1 << 8;
		}
		if (pending(SIGXCPU)) {
			if (r->xcpu < (int)ARRAY_SIZE(r->xcpu_secs))
				r->xcpu_secs[r->xcpu] = group_prof() / HZ;
			r->xcpu++;
			(void)pump();
		}
		cpu_relax();
	}
	return 2 << 8;
}

void cpu_limit_sends_sigxcpu_then_sigkill(struct ktest *t)
{
	static limit_result r;
	r = {};
	KTEST_RUN_PROCESS(t, run_into_cpu_limit, &r, SIGKILL);
	KEXPECT_EQ(t, r.set, 0);
	KEXPECT_EQ(t, r.xcpu, 2);
	KEXPECT_EQ(t, r.xcpu_secs[0], 1);
	KEXPECT_EQ(t, r.xcpu_secs[1], 2);
	KEXPECT_EQ(t, r.kill_secs, 3);
	KEXPECT_EQ(t, r.soft_after, 3);
}

struct rttime_result {
	long set;
	int policy;
	u64 xcpu_at, kill_at;
	unsigned long soft_after;
	bool logged;
};

// Soft 50 ms, hard 150 ms of real-time running without a sleep.
int run_into_rt_limit(void *data)
{
	auto *r = static_cast<rttime_result *>(data);
	set_handler(SIGXCPU, SIG_KTHREAD);
	r->set = do_setrlimit(RLIMIT_RTTIME, {50000, 150000});
	struct sched_param sp = {1};
	r->policy = sched_setscheduler_nocheck(current, POLICY_FIFO, &sp);
	if (r->set || r->policy)
		return 0;
	ktest_capture_start();
	bool xcpu = spin_until([] { return pending(SIGXCPU); });
	r->xcpu_at = xcpu ? current->rt.timeout : 0;
	r->soft_after = current->signal->rlim[RLIMIT_RTTIME].rlim_cur;
	bool kill = spin_until([] { return pending(SIGKILL); });
	r->kill_at = kill ? current->rt.timeout : 0;
	char line[64];
	snprintf(line, sizeof(line), "RT Watchdog Timeout: %s[%d]\n", current->comm, current->pid);
	r->logged = strstr(ktest_capture_stop(), line) != nullptr;
	(void)pump();
	return 1 << 8;
}

void rt_time_limit_signals_then_kills(struct ktest *t)
{
	static rttime_result r;
	r = {};
	KTEST_RUN_PROCESS(t, run_into_rt_limit, &r, SIGKILL);
	KEXPECT_EQ(t, r.set, 0);
	KEXPECT_EQ(t, r.policy, 0);
	KEXPECT(t, r.xcpu_at > 50 && r.xcpu_at <= 55);
	// Raised by a second but never past the hard limit.
	KEXPECT_EQ(t, r.soft_after, 150000);
	KEXPECT(t, r.kill_at > 150 && r.kill_at <= 155);
	KEXPECT(t, r.logged);
}

// --- Exit -----------------------------------------------------------------

struct exit_result {
	int created;
	s64 before_ns, after_ns;
	bool released, dropped;
};

int thread_timer_outlives_thread(void *data)
{
	auto *r = static_cast<exit_result *>(data);
	sleepers s;
	if (start_sleepers(&s, 1))
		return 1 << 8;
	struct posix_timer *timer =
		new_timer(MAKE_THREAD_CPUCLOCK(s.tid[0], CPUCLOCK_SCHED), SIGALRM, &r->created);
	if (!timer)
		return stop_sleepers(&s, 1) ? 0 : 3 << 8;
	r->created = set_timer(timer, 10 * NSEC_PER_SEC, 0);
	r->before_ns = ns_of(get_timer(timer).it_value);
	// The thread reaps itself; its release takes the timer off its list.
	r->released = stop_sleepers(&s, 1);
	r->after_ns = ns_of(get_timer(timer).it_value);
	r->dropped = !timer->it.cpu.task;
	free_timer(timer);
	return 0;
}

int wait_to_go(void *data)
{
	wait_for_completion(static_cast<struct completion *>(data));
	return 0;
}

// A process timer keeps the time left when its process ends.
int process_timer_outlives_process(void *data)
{
	auto *r = static_cast<exit_result *>(data);
	static struct completion go;
	init_completion(&go);
	long pid = kernel_thread(wait_to_go, &go, SIGCHLD);
	if (pid <= 0)
		return 1 << 8;
	struct posix_timer *timer = new_timer(MAKE_PROCESS_CPUCLOCK(pid, CPUCLOCK_SCHED), SIGALRM, &r->created);
	if (timer) {
		r->created = set_timer(timer, 10 * NSEC_PER_SEC, 0);
		r->before_ns = ns_of(get_timer(timer).it_value);
	}
	complete(&go);
	int status = -1;
	r->released = sys_wait4((int)pid, as_user{&status}, 0, as_user{nullptr}) == pid;
	if (!timer)
		return 0;
	r->after_ns = ns_of(get_timer(timer).it_value);
	r->dropped = !timer->it.cpu.task;
	free_timer(timer);
	return 0;
}

void exit_turns_expiry_into_time_left(struct ktest *t)
{
	static exit_result r[2];
	r[0] = r[1] = {};
	KTEST_RUN_PROCESS(t, thread_timer_outlives_thread, &r[0], 0);
	KTEST_RUN_PROCESS(t, process_timer_outlives_process, &r[1], 0);
	for (int i = 0; i < 2; i++) {
		const exit_result &x = r[i];
		// The target barely ran after: nearly all of it is left.
		if (x.created || !x.released || !x.dropped || x.before_ns <= 9 * NSEC_PER_SEC ||
		    x.before_ns > 10 * NSEC_PER_SEC || x.after_ns <= 9 * NSEC_PER_SEC || x.after_ns > x.before_ns)
			ktest_fail(t, __FILE__, __LINE__, "%s timer: set %d released %d dropped %d left %lld then %lld",
				   i ? "process" : "thread", x.created, x.released, x.dropped, (long long)x.before_ns,
				   (long long)x.after_ns);
	}
}

// --- Sleeping on a CPU clock ----------------------------------------------

struct sleep_case {
	struct completion spin;
	int sleeper;
	volatile bool stop;
	int own[3];
	int slept, interrupted, restarted;
	s64 child_ran_ns, left_ns;
	bool restart_stored, usage_kept;
};

int spin_on_demand(void *data)
{
	auto *c = static_cast<sleep_case *>(data);
	// Idle first, so that the sleep on this clock can only be interrupted.
	msleep(30);
	(void)sys_kill(c->sleeper, SIGUSR1);
	wait_for_completion(&c->spin);
	// Yielding, so that on one processor the woken sleeper gets to stop it.
	while (!c->stop)
		_cond_resched();
	return 0;
}

int sleep_on_cpu_clocks(void *data)
{
	auto *c = static_cast<sleep_case *>(data);
	set_handler(SIGUSR1, SIG_KTHREAD);
	struct timespec ts = {0, 5000000};
	c->own[0] = posix_cpu_nsleep(CLOCK_THREAD_CPUTIME_ID, 0, &ts, as_user{nullptr});
	c->own[1] = posix_cpu_nsleep(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), 0, &ts, as_user{nullptr});
	c->own[2] = posix_cpu_nsleep(MAKE_THREAD_CPUCLOCK(current->pid, CPUCLOCK_SCHED), 0, &ts, as_user{nullptr});

	c->sleeper = current->pid;
	long child = kernel_thread(spin_on_demand, c, SIGCHLD);
	if (child <= 0)
		return 1 << 8;
	clockid_t clock = MAKE_PROCESS_CPUCLOCK(child, CPUCLOCK_SCHED);
	struct task_struct *target;
	{
		read_lock_guard<irq_mode::irq> g(tasklist_lock);
		target = find_task_by_vpid((int)child);
		get_task_struct(target);
	}
	int usage = atomic_read(&target->usage);
	// The child sleeps, so only the signal ends this.
	struct timespec rq = {0, 20000000}, rm = {-1, -1};
	c->interrupted = posix_cpu_nsleep(clock, 0, &rq, as_user{&rm});
	c->left_ns = ns_of(rm);
	struct restart_block *rb = &current_thread_info()->restart_block;
	c->restart_stored = rb->fn == posix_cpu_nsleep_restart && (clockid_t)rb->arg0 == clock &&
			    rb->arg1 == (unsigned long)&rm;
	(void)pump();

	struct timespec before, after;
	if (posix_cpu_clock_get(clock, &before))
		return 2 << 8;
	complete(&c->spin);
	c->restarted = (int)posix_cpu_nsleep_restart(rb);
	rq = {0, 10000000};
	c->slept = posix_cpu_nsleep(clock, 0, &rq, as_user{nullptr});
	if (posix_cpu_clock_get(clock, &after))
		return 2 << 8;
	c->child_ran_ns = ns_of(after) - ns_of(before);
	// Every sleep let go of its hold on the clock's task.
	c->usage_kept = atomic_read(&target->usage) == usage;
	put_task_struct(target);
	c->stop = true;
	int status;
	(void)sys_wait4((int)child, as_user{&status}, 0, as_user{nullptr});
	return 0;
}

void sleep_on_cpu_clock(struct ktest *t)
{
	static sleep_case c;
	c = {};
	init_completion(&c.spin);
	KTEST_RUN_PROCESS(t, sleep_on_cpu_clocks, &c, 0);
	for (int err : c.own)
		KEXPECT_EQ(t, err, -EINVAL);
	KEXPECT_EQ(t, c.interrupted, -ERESTART_RESTARTBLOCK);
	// The child sleeps, but its start on a loaded host may be charged.
	KEXPECT(t, c.left_ns > 0 && c.left_ns <= 20000000);
	KEXPECT(t, c.restart_stored);
	KEXPECT_EQ(t, c.restarted, 0);
	KEXPECT_EQ(t, c.slept, 0);
	// What was left of 20 ms, then 10 ms more, on the child's clock.
	KEXPECT(t, c.child_ran_ns >= 25000000);
	KEXPECT(t, c.usage_kept);
}

} // namespace

KTEST_SUITE(cpu_timers, "cpu_timers", KTEST_LATE, {"clocks read and refuse", clocks_read_and_refuse},
	    {"thread timers fire after spinning", thread_timers_fire_after_spinning},
	    {"periodic timer counts overruns", periodic_timer_counts_overruns},
	    {"silent timers are worked out when read", silent_timers_are_worked_out_when_read},
	    {"process timer spread across threads", process_timer_spread_across_threads},
	    {"profiling interval timer reloads", profiling_interval_timer_reloads},
	    {"cpu limit sends sigxcpu then sigkill", cpu_limit_sends_sigxcpu_then_sigkill},
	    {"rt time limit signals then kills", rt_time_limit_signals_then_kills},
	    {"exit turns expiry into time left", exit_turns_expiry_into_time_left},
	    {"sleep on cpu clock", sleep_on_cpu_clock});
