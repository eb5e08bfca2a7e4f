#pragma once
// In-kernel test suites, linked only into the test image. A suite is a
// table of cases; the command-line option "ktest=" chooses suites by name
// (comma-separated, or "all"), and each runs at the start-up stage it names.
#include <quarn/compiler.h>
#include <quarn/cpumask.h>
#include <quarn/jiffies.h>
#include <quarn/user_ptr.h>

enum ktest_stage {
	KTEST_EARLY = 0, // before the scheduler: interrupts off, one processor
	KTEST_LATE = 1,  // from the start-up thread
};

struct ktest {
	const char *suite;
	const char *name;
	int failures;
};

struct ktest_case {
	const char *name;
	void (*run)(struct ktest *t);
};

struct ktest_suite {
	const char *name;
	int stage;
	const struct ktest_case *cases;
	unsigned int count;
	// A suite that does not come back (it panics or hangs on purpose) is
	// run only when named explicitly, never by "all".
	bool explicit_only;
};

EXTERN_C_BEGIN
void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...) __printf(4, 5);
void ktest_run_stage(int stage);
// Collects what the kernel log sends to the consoles, for checks of exact
// reports; stop returns the text (at most 8191 characters).
void ktest_capture_start(void);
const char *ktest_capture_stop(void);
// For a case's kernel thread once its work is done: sleeps until
// kthread_stop, since the suites reap their threads that way.
void ktest_wait_until_stopped(void);
// Runs fn(data) as a kernel-side process of its own (its own actions and
// signal state, so pid 1 is left alone) and collects it; the case fails
// unless the wait status is want.
void ktest_run_process(struct ktest *t, const char *file, int line, int (*fn)(void *), void *data, int want);
// One tick's sleep, for the waits of ktest_wait_until.
void ktest_sleep_tick(void);
// Counts of the whole machine (processes, pages, directories) move for a
// while after earlier cases: their tasks are reaped and their memory given
// back on other processors. The value once it held still over a few polls,
// and the value once it came back to want (the last one read if it never
// did, within a minute).
long ktest_steady(long (*read)(void));
long ktest_settles_at(long (*read)(void), long want);
// The tick periods every processor missed, in all: the time a busy host
// did not run the emulated processors (a second or more at times). The
// upper bounds of timed cases allow what it grew by across the case.
unsigned long ktest_missed_ticks(void);
unsigned long ktest_missed_since(unsigned long mark);
#define KTEST_RUN_PROCESS(t, fn, data, want) ktest_run_process(t, __FILE__, __LINE__, fn, data, want)
extern const struct ktest_suite __start_ktest_suites[], __stop_ktest_suites[];
EXTERN_C_END

#define KTEST_SUITE_DEFINE(ident, sname, stage, only, ...)                          \
	static const struct ktest_case ident##_cases[] = {__VA_ARGS__};             \
	__attribute__((used, section("ktest_suites"), aligned(8)))                 \
	const struct ktest_suite ident##_suite = {sname, stage, ident##_cases,       \
						  ARRAY_SIZE(ident##_cases), only}
// KTEST_SUITE(ident, "name", KTEST_EARLY, {"case", fn}, ...)
#define KTEST_SUITE(ident, sname, stage, ...) KTEST_SUITE_DEFINE(ident, sname, stage, false, __VA_ARGS__)
#define KTEST_SUITE_EXPLICIT(ident, sname, stage, ...) KTEST_SUITE_DEFINE(ident, sname, stage, true, __VA_ARGS__)

#define KEXPECT(t, cond)                                                    \
	do {                                                                \
		if (!(cond))                                                \
			ktest_fail((t), __FILE__, __LINE__, "%s", #cond);   \
	} while (0)

#define KEXPECT_STR_CONTAINS(t, hay, needle)                                            \
	do {                                                                             \
		if (!strstr((hay), (needle)))                                            \
			ktest_fail((t), __FILE__, __LINE__, "missing \"%s\" in: %s", (needle), \
				   (hay));                                               \
	} while (0)

#define KEXPECT_EQ(t, a, b)                                                          \
	do {                                                                         \
		long long __a = (long long)(a), __b = (long long)(b);                \
		if (__a != __b)                                                      \
			ktest_fail((t), __FILE__, __LINE__, "%s == %s: %lld != %lld", \
				   #a, #b, __a, __b);                                \
	} while (0)

// Waits a tick at a time until done() holds, and says whether it did. For
// another task's progress: an emulated processor on a busy host can be
// held up for seconds, so only a hang reaches the bound.
#define KTEST_HANG_TICKS (60 * HZ)
template <class F> bool ktest_wait_until(F done)
{
	for (long i = 0; i < KTEST_HANG_TICKS && !done(); i++)
		ktest_sleep_tick();
	return done();
}

// Whether act leaves the counts read() gives (a record with ==) where they
// were, in one of a few tries. Other tasks move machine-wide counts (a
// write-back thread ends, an earlier case's task is reaped): that spoils
// one try, while what act itself leaks shows in every one.
template <class R, class A> bool ktest_unmoved_by(R read, A act)
{
	for (int i = 0; i < 5; i++) {
		const auto before = read();
		act();
		if (read() == before)
			return true;
	}
	return false;
}

// For a case whose meaning needs one processor (the queue or thread of the
// processor it runs on, state read where it was made): the calling thread
// stays on cpu for the scope and gets its own mask back after. A pin that
// cannot be made fails the case.
class ktest_pin {
public:
	ktest_pin(struct ktest *t, int cpu);
	~ktest_pin();
	ktest_pin(const ktest_pin &) = delete;
	ktest_pin &operator=(const ktest_pin &) = delete;

private:
	struct ktest *t_;
	cpumask_t saved_;
};

#ifdef __cplusplus
// Kernel memory in a handler's user-pointer slot: only for suites that call
// handlers with the kernel's address limit, or lower it to see it refused.
struct as_user {
	const void *p;
	template <typename U, user_dir d> operator user_ptr<U, d>() const { return user_ptr<U, d>((U *)p); }
};
#endif
