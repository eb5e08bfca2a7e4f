// POSIX clocks and timers seen from kernel-side processes (kernel buffers
// stand for user memory): the clock table's answers, the sigevent checks
// and the 32-bit sigevent's widening, a periodic timer whose signal waits
// blocked, notify-none and ignored timers, what timer_gettime reads around
// an expiry, and the timers' end at exit.
#include <quarn/bug.h>
#include <quarn/compat_process.h>
#include <quarn/errno.h>
#include <quarn/hrtimer.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/posix-timers.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/time.h>
#include "ktest_signal_state.h"
#include <asm/irqflags.h>

namespace {

bool in_highres_mode(void) { return hrtimer_cpu_base_of(smp_processor_id())->hres_active; }

int timers_listed(void)
{
	int n = 0;
	struct list_head *p;
	list_for_each(p, &current->signal->posix_timers)
		n++;
	return n;
}

void block(int sig)
{
	sigset_t mask = sigmask(sig);
	if (sigprocmask(SIG_BLOCK, &mask, nullptr))
		BUG();
}

long make_timer(int notify, int signo, int tid, u64 value, timer_t *id)
{
	struct sigevent ev = {};
	ev.sigev_notify = notify;
	ev.sigev_signo = signo;
	ev.sigev_notify_thread_id = tid;
	ev.sigev_value = value;
	return sys_timer_create(CLOCK_MONOTONIC, as_user{&ev}, as_user{id});
}

// Sleeps until ms of the timers' own clock went by. msleep alone counts
// jiffies, which one processor advances for all: while a host starves it
// the count stands still, then catches up at once, and a sleep by it can
// end before the monotonic clock moved that far.
void sleep_monotonic_ms(long ms)
{
	ktime_t end = ktime_get() + ms * NSEC_PER_MSEC;
	while (ktime_get() < end)
		msleep(1);
}

long arm(timer_t id, long value_ns, long interval_ns)
{
	struct itimerspec its = {ns_to_timespec(interval_ns), ns_to_timespec(value_ns)};
	return sys_timer_settime(id, 0, as_user{&its}, as_user{nullptr});
}

void resolution_follows_the_mode(struct ktest *t)
{
	ktest_pin pin(t, smp_processor_id());
	const long tick_res = in_highres_mode() ? 1 : HRTIMER_LOWRES_RESOLUTION;
	static const struct {
		int clock;
		long want; // 0: the resolution of the mode
		long err;
	} cases[] = {
		{CLOCK_REALTIME, 0, 0},	    {CLOCK_MONOTONIC, 0, 0}, {CLOCK_REALTIME_COARSE, (long)TICK_NSEC, 0},
		{CLOCK_MONOTONIC_COARSE, (long)TICK_NSEC, 0}, {4, 0, -EINVAL}, {7, 0, -EINVAL}, {15, 0, -EINVAL},
		{16, 0, -EINVAL}, {1000, 0, -EINVAL},
	};
	for (const auto &c : cases) {
		struct timespec ts = {-1, -1};
		long err = sys_clock_getres(c.clock, as_user{&ts});
		if (err != c.err) {
			ktest_fail(t, __FILE__, __LINE__, "clock_getres(%d): %ld, wanted %ld", c.clock, err, c.err);
			continue;
		}
		if (!err && (ts.tv_sec != 0 || ts.tv_nsec != (c.want ? c.want : tick_res)))
			ktest_fail(t, __FILE__, __LINE__, "clock_getres(%d): {%ld, %ld}", c.clock, ts.tv_sec, ts.tv_nsec);
	}
	// No result record is asked for: the answer alone.
	KEXPECT_EQ(t, sys_clock_getres(CLOCK_MONOTONIC, as_user{nullptr}), 0);
}

void clock_calls_refuse_what_they_cannot_do(struct ktest *t)
{
	// The real-time clock is set through the common method.
	struct timespec wall;
	KEXPECT_EQ(t, sys_clock_gettime(CLOCK_REALTIME, as_user{&wall}), 0);
	KEXPECT_EQ(t, sys_clock_settime(CLOCK_REALTIME, as_user{&wall}), 0);

	struct timespec ts = {1, 0}, bad_ns = {0, NSEC_PER_SEC}, negative = {-1, 0}, out;
	struct itimerspec setting;
	timer_t id;
	static struct sigevent none = {0, 0, SIGEV_NONE, 0, {}};
	const struct {
		const char *what;
		long got, want;
	} cases[] = {
		{"clock_settime(monotonic)", sys_clock_settime(CLOCK_MONOTONIC, as_user{&ts}), -EINVAL},
		{"clock_settime(16)", sys_clock_settime(16, as_user{&ts}), -EINVAL},
		{"clock_settime(coarse)", sys_clock_settime(CLOCK_REALTIME_COARSE, as_user{&ts}), -EINVAL},
		{"clock_gettime(4)", sys_clock_gettime(4, as_user{&out}), -EINVAL},
		{"clock_gettime(16)", sys_clock_gettime(16, as_user{&out}), -EINVAL},
		{"clock_nanosleep of 10^9 ns", sys_clock_nanosleep(CLOCK_MONOTONIC, 0, as_user{&bad_ns}, as_user{nullptr}), -EINVAL},
		{"clock_nanosleep of -1 s", sys_clock_nanosleep(CLOCK_MONOTONIC, 0, as_user{&negative}, as_user{nullptr}), -EINVAL},
		{"clock_nanosleep(16)", sys_clock_nanosleep(16, 0, as_user{&ts}, as_user{nullptr}), -EINVAL},
		{"clock_nanosleep(coarse)", sys_clock_nanosleep(CLOCK_MONOTONIC_COARSE, 0, as_user{&ts}, as_user{nullptr}), -EOPNOTSUPP},
		{"timer_create(16)", sys_timer_create(16, as_user{&none}, as_user{&id}), -EINVAL},
		{"timer_create(coarse)", sys_timer_create(CLOCK_REALTIME_COARSE, as_user{&none}, as_user{&id}), -EOPNOTSUPP},
		{"timer_gettime(-1)", sys_timer_gettime(-1, as_user{&setting}), -EINVAL},
		{"timer_delete(1 << 30)", sys_timer_delete(1 << 30), -EINVAL},
		{"timer_getoverrun(-5)", sys_timer_getoverrun(-5), -EINVAL},
	};
	for (const auto &c : cases)
		if (c.got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, wanted %ld", c.what, c.got, c.want);
	// Both readings of a clock move forward together: the coarse one is
	// never ahead, and lags by about a tick. A loaded host can hold a
	// tick back, so the lag must show in one of a few tries.
	bool close = false;
	for (int i = 0; i < 5 && !close; i++) {
		struct timespec a, b, c;
		KEXPECT_EQ(t, sys_clock_gettime(CLOCK_MONOTONIC, as_user{&a}), 0);
		KEXPECT_EQ(t, sys_clock_gettime(CLOCK_MONOTONIC_COARSE, as_user{&b}), 0);
		KEXPECT_EQ(t, sys_clock_gettime(CLOCK_MONOTONIC, as_user{&c}), 0);
		s64 before = timespec_to_ns(&a), coarse = timespec_to_ns(&b), after = timespec_to_ns(&c);
		KEXPECT(t, coarse <= after);
		close = before - coarse <= 2 * (s64)TICK_NSEC;
		if (!close)
			msleep(1);
	}
	KEXPECT(t, close);
}

struct sigevent_result {
	long err[7];
	int listed;
};

// Every refused sigevent leaves nothing on the process's list.
int create_with_sigevents(void *data)
{
	auto *r = static_cast<sigevent_result *>(data);
	const int me = current->pid;
	const struct {
		int notify, signo, tid;
	} events[] = {
		{SIGEV_SIGNAL, 0, 0}, {SIGEV_SIGNAL, 65, 0}, {SIGEV_NONE, 0, 0}, {SIGEV_NONE, 1000, 0},
		{SIGEV_THREAD_ID, SIGUSR1, me}, {SIGEV_THREAD_ID, SIGUSR1, 1}, {SIGEV_THREAD_ID | SIGEV_NONE, SIGUSR1, me},
	};
	for (unsigned i = 0; i < ARRAY_SIZE(events); i++) {
		timer_t id;
		r->err[i] = make_timer(events[i].notify, events[i].signo, events[i].tid, 0, &id);
	}
	r->listed = timers_listed();
	return 0;
}

void sigevents_are_checked(struct ktest *t)
{
	static sigevent_result r;
	r = {};
	KTEST_RUN_PROCESS(t, create_with_sigevents, &r, 0);
	const long want[] = {-EINVAL, -EINVAL, 0, 0, 0, -EINVAL, -EINVAL};
	for (unsigned i = 0; i < ARRAY_SIZE(want); i++)
		if (r.err[i] != want[i])
			ktest_fail(t, __FILE__, __LINE__, "sigevent %u: %ld, wanted %ld", i, r.err[i], want[i]);
	KEXPECT_EQ(t, r.listed, 3);
}

struct widened_result {
	long create;
	u64 value;
	int notify, signo;
	bool aimed_at_me;
};

// The 32-bit record's value is a 32-bit word, zero-extended; its thread id
// sits at its own offset.
int create_from_32_bit_sigevent(void *data)
{
	auto *r = static_cast<widened_result *>(data);
	struct compat_sigevent ev32 = {};
	ev32.sigev_value = (compat_int_t)0x89abcdefu;
	ev32.sigev_signo = SIGUSR1;
	ev32.sigev_notify = SIGEV_THREAD_ID;
	ev32.sigev_notify_thread_id = current->pid;
	compat_timer_t id = -1;
	r->create = compat_sys_timer_create(CLOCK_MONOTONIC, as_user{&ev32}, as_user{&id});
	struct posix_timer *timr;
	list_for_each_entry(timr, &current->signal->posix_timers, list) {
		if (timr->it_id != id)
			continue;
		r->value = timr->it_sigev_value;
		r->notify = timr->it_sigev_notify;
		r->signo = timr->it_sigev_signo;
		r->aimed_at_me = timr->it_process == current;
	}
	return 0;
}

void a_32_bit_sigevent_is_widened(struct ktest *t)
{
	static widened_result r;
	r = {};
	KTEST_RUN_PROCESS(t, create_from_32_bit_sigevent, &r, 0);
	KEXPECT_EQ(t, r.create, 0);
	KEXPECT_EQ(t, r.value, 0x89abcdefull);
	KEXPECT_EQ(t, r.notify, SIGEV_THREAD_ID);
	KEXPECT_EQ(t, r.signo, SIGUSR1);
	KEXPECT(t, r.aimed_at_me);
}

struct overrun_result {
	long create, set, deleted;
	int queued_before, queued_after, code, tid_matches, listed;
	long value, overrun, getoverrun;
	ktime_t armed_at, taken_at;
};

// A periodic 1 ms timer whose signal stays blocked for 20 ms: one record
// waits, and taking it reports the missed periods and re-arms the timer.
int periodic_with_blocked_signal(void *data)
{
	auto *r = static_cast<overrun_result *>(data);
	block(SIGUSR1);
	timer_t id = -1;
	r->create = make_timer(SIGEV_SIGNAL, SIGUSR1, 0, 0x1234, &id);
	r->set = arm(id, NSEC_PER_MSEC, NSEC_PER_MSEC);
	r->armed_at = ktime_get();
	sleep_monotonic_ms(20);
	struct sigpending *shared = &current->signal->shared_pending;
	r->queued_before = queued(shared, SIGUSR1);
	struct siginfo info = {};
	{
		spin_lock_guard<irq_mode::irq> g(current->sighand->siglock);
		sigset_t others = ~sigmask(SIGUSR1);
		(void)dequeue_signal(current, &others, &info);
	}
	r->code = info.si_code;
	r->tid_matches = info.si_tid == id;
	r->value = (long)info.si_ptr;
	r->overrun = info.si_overrun;
	r->taken_at = ktime_get();
	r->getoverrun = sys_timer_getoverrun(id);
	msleep(5);
	r->queued_after = queued(shared, SIGUSR1);
	r->deleted = sys_timer_delete(id);
	r->listed = timers_listed();
	return 0;
}

void blocked_periodic_timer_counts_overruns(struct ktest *t)
{
	static overrun_result r;
	r = {};
	KTEST_RUN_PROCESS(t, periodic_with_blocked_signal, &r, 0);
	KEXPECT_EQ(t, r.create, 0);
	KEXPECT_EQ(t, r.set, 0);
	KEXPECT_EQ(t, r.queued_before, 1);
	KEXPECT_EQ(t, r.code, SI_TIMER);
	KEXPECT(t, r.tid_matches);
	KEXPECT_EQ(t, r.value, 0x1234);
	// At least 20 ms of 1 ms periods, the first of them delivered; a
	// loaded host can hold the first expiry back by several periods.
	long ms = (long)((r.taken_at - r.armed_at) / NSEC_PER_MSEC);
	if (r.overrun < 5 || r.overrun > ms + 1)
		ktest_fail(t, __FILE__, __LINE__, "overrun %ld after %ld ms", r.overrun, ms);
	KEXPECT_EQ(t, r.getoverrun, r.overrun);
	KEXPECT_EQ(t, r.queued_after, 1);
	KEXPECT_EQ(t, r.deleted, 0);
	KEXPECT_EQ(t, r.listed, 0);
}

struct unqueued_result {
	long create_none, create_ignored;
	struct itimerspec none_read, ignored_read, oneshot_read;
	int none_overrun, ignored_overrun, queued;
	bool ignored_active;
};

// Neither a notify-none timer nor one whose signal is ignored queues
// anything; both keep counting their periods.
int unqueued_timers(void *data)
{
	auto *r = static_cast<unqueued_result *>(data);
	set_handler(SIGUSR2, SIG_IGN);
	timer_t none = -1, ignored = -1, oneshot = -1;
	r->create_none = make_timer(SIGEV_NONE, 0, 0, 0, &none);
	r->create_ignored = make_timer(SIGEV_SIGNAL, SIGUSR2, 0, 0, &ignored);
	if (r->create_none || r->create_ignored || make_timer(SIGEV_NONE, 0, 0, 0, &oneshot))
		return 1 << 8;
	if (arm(none, NSEC_PER_MSEC, NSEC_PER_MSEC) || arm(ignored, NSEC_PER_MSEC, NSEC_PER_MSEC) ||
	    arm(oneshot, NSEC_PER_MSEC, 0))
		return 2 << 8;
	sleep_monotonic_ms(12);
	if (sys_timer_gettime(none, as_user{&r->none_read}) || sys_timer_gettime(ignored, as_user{&r->ignored_read}) ||
	    sys_timer_gettime(oneshot, as_user{&r->oneshot_read}))
		return 3 << 8;
	struct posix_timer *timr;
	list_for_each_entry(timr, &current->signal->posix_timers, list) {
		if (timr->it_id == none)
			r->none_overrun = timr->it_overrun;
		if (timr->it_id == ignored) {
			r->ignored_overrun = timr->it_overrun;
			r->ignored_active = hrtimer_active(&timr->it.real.timer);
		}
	}
	r->queued = queued(&current->signal->shared_pending, SIGUSR2) + queued(&current->pending, SIGUSR2);
	return 0;
}

void unqueued_timers_keep_counting(struct ktest *t)
{
	static unqueued_result r;
	r = {};
	{
		// The ignored timer counts in its handler: on the reader's own
		// processor, the reader never runs ahead of it.
		ktest_pin pin(t, smp_processor_id());
		KTEST_RUN_PROCESS(t, unqueued_timers, &r, 0);
	}
	KEXPECT_EQ(t, r.queued, 0);
	KEXPECT_EQ(t, r.none_read.it_interval.tv_nsec, NSEC_PER_MSEC);
	KEXPECT(t, r.none_read.it_value.tv_sec == 0 && r.none_read.it_value.tv_nsec > 0 &&
			   r.none_read.it_value.tv_nsec <= NSEC_PER_MSEC);
	// 12 ms of 1 ms periods, counted at the reading.
	if (r.none_overrun < 8)
		ktest_fail(t, __FILE__, __LINE__, "notify-none overrun %d after 12 ms", r.none_overrun);
	KEXPECT(t, r.ignored_active);
	KEXPECT_EQ(t, r.ignored_read.it_interval.tv_nsec, NSEC_PER_MSEC);
	if (r.ignored_overrun < 5)
		ktest_fail(t, __FILE__, __LINE__, "ignored overrun %d after 12 ms", r.ignored_overrun);
	// A notify-none one-shot past its expiry reads all zero.
	KEXPECT(t, !r.oneshot_read.it_value.tv_sec && !r.oneshot_read.it_value.tv_nsec);
	KEXPECT(t, !r.oneshot_read.it_interval.tv_sec && !r.oneshot_read.it_interval.tv_nsec);
}

struct expiry_result {
	struct itimerspec due, fired;
	long set;
};

// With interrupts off the expired hrtimer stays queued: it reads {0, 1};
// once its handler ran, the one-shot timer reads all zero.
int read_around_expiry(void *data)
{
	auto *r = static_cast<expiry_result *>(data);
	block(SIGUSR1);
	timer_t id = -1;
	if (make_timer(SIGEV_SIGNAL, SIGUSR1, 0, 0, &id))
		return 1 << 8;
	local_irq_disable();
	r->set = arm(id, NSEC_PER_MSEC, 0);
	ktime_t end = ktime_get() + 3 * NSEC_PER_MSEC;
	while (ktime_get() < end)
		cpu_relax();
	long got = sys_timer_gettime(id, as_user{&r->due});
	local_irq_enable();
	msleep(5);
	if (got || sys_timer_gettime(id, as_user{&r->fired}))
		return 2 << 8;
	return 0;
}

void timer_gettime_around_expiry(struct ktest *t)
{
	static expiry_result r;
	r = {};
	KTEST_RUN_PROCESS(t, read_around_expiry, &r, 0);
	KEXPECT_EQ(t, r.set, 0);
	KEXPECT_EQ(t, r.due.it_value.tv_sec, 0);
	KEXPECT_EQ(t, r.due.it_value.tv_nsec, 1);
	KEXPECT(t, !r.fired.it_value.tv_sec && !r.fired.it_value.tv_nsec);
}

struct exit_result {
	timer_t ids[3];
	long after[3];
	int listed, queued;
};

int timers_then_exit_itimers(void *data)
{
	auto *r = static_cast<exit_result *>(data);
	block(SIGUSR1);
	for (auto &id : r->ids)
		if (make_timer(SIGEV_SIGNAL, SIGUSR1, 0, 0, &id))
			return 1 << 8;
	if (arm(r->ids[0], NSEC_PER_MSEC, NSEC_PER_MSEC))
		return 2 << 8;
	exit_itimers(current->signal);
	r->listed = timers_listed();
	for (int i = 0; i < 3; i++) {
		struct itimerspec its;
		r->after[i] = sys_timer_gettime(r->ids[i], as_user{&its});
	}
	msleep(5);
	r->queued = queued(&current->signal->shared_pending, SIGUSR1);
	return 0;
}

int timers_left_at_exit(void *data)
{
	auto *ids = static_cast<timer_t *>(data);
	for (int i = 0; i < 3; i++)
		if (make_timer(SIGEV_NONE, 0, 0, 0, &ids[i]))
			return 1 << 8;
	return 0;
}

void exit_itimers_frees_every_timer(struct ktest *t)
{
	static exit_result r;
	r = {};
	KTEST_RUN_PROCESS(t, timers_then_exit_itimers, &r, 0);
	KEXPECT_EQ(t, r.listed, 0);
	for (long err : r.after)
		KEXPECT_EQ(t, err, -EINVAL);
	// The armed one's signal was deleted with it, or queued before.
	KEXPECT(t, r.queued <= 1);

	// A process that exits with timers gives their ids back: the lowest
	// free id is the lowest of its own again.
	static timer_t left[3], again[3];
	KTEST_RUN_PROCESS(t, timers_left_at_exit, left, 0);
	KTEST_RUN_PROCESS(t, timers_left_at_exit, again, 0);
	KEXPECT_EQ(t, again[0], left[0]);
}

} // namespace

KTEST_SUITE(posix_timers, "posix_timers", KTEST_LATE,
	    {"clock_getres follows the mode", resolution_follows_the_mode},
	    {"clock calls refuse what they cannot do", clock_calls_refuse_what_they_cannot_do},
	    {"sigevents are checked", sigevents_are_checked},
	    {"a 32-bit sigevent is widened", a_32_bit_sigevent_is_widened},
	    {"a blocked periodic timer counts overruns", blocked_periodic_timer_counts_overruns},
	    {"unqueued timers keep counting", unqueued_timers_keep_counting},
	    {"timer_gettime around an expiry", timer_gettime_around_expiry},
	    {"exit_itimers frees every timer", exit_itimers_frees_every_timer});
