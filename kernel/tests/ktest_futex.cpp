// Futexes between real kernel threads: private words in kernel memory,
// reached through the system-call body as the kernel's own callers do
// (kernel threads run under the kernel address limit).
#include "../../mm/tests/mm_harness.h"
#include <quarn/capability.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/futex.h>
#include <quarn/signal.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/mm.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/ktest.h>
#include <quarn/ktime.h>
#include <quarn/sched.h>
#include <quarn/time.h>
#include <quarn/mman.h>
#include <quarn/rwsem.h>
#include <asm/pgtable.h>
#include <asm/thread_info.h>

namespace {

constexpr u32 all_waiters = 0x7fffffff;

long futex(u32 *word, int cmd, u32 val, const struct timespec *ts = nullptr, u32 *word2 = nullptr, u32 val3 = 0)
{
	return sys_futex(as_user{word}, cmd | FUTEX_PRIVATE_FLAG, val, as_user{const_cast<struct timespec *>(ts)}, as_user{word2}, val3);
}

// The requeue's second count travels in the time-out slot.
long futex_cmp_requeue(u32 *word, u32 nr_wake, u32 nr_move, u32 *word2, u32 cmpval)
{
	return sys_futex(as_user{word}, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, nr_wake,
			 as_user{(struct timespec *)(unsigned long)nr_move}, as_user{word2}, cmpval);
}

u32 load(const u32 *word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
void store(u32 *word, u32 v) { __atomic_store_n(word, v, __ATOMIC_SEQ_CST); }

// A kernel thread making one futex call; the task is pinned so that its
// state can be read after it has gone.
struct waiter {
	u32 *word;
	int cmd;
	u32 val;
	const struct timespec *ts;
	u32 val3;
	// Unlocks the priority-inheriting word once release is completed.
	bool unlock_after;
	struct completion release, exited;
	struct task_struct *task;
	int pid;
	int entered, done;
	long ret, unlock_ret;
};

int waiter_thread(void *data)
{
	auto *w = static_cast<waiter *>(data);
	__atomic_store_n(&w->entered, 1, __ATOMIC_SEQ_CST);
	w->ret = futex(w->word, w->cmd, w->val, w->ts, nullptr, w->val3);
	__atomic_store_n(&w->done, 1, __ATOMIC_SEQ_CST);
	if (w->unlock_after) {
		wait_for_completion(&w->release);
		w->unlock_ret = futex(w->word, FUTEX_UNLOCK_PI, 0);
	}
	complete(&w->exited);
	return 0;
}

bool is_done(waiter *w) { return __atomic_load_n(&w->done, __ATOMIC_SEQ_CST); }

// Asleep in its call: a kernel thread sleeps uninterruptibly only before
// it has entered, and nothing else in the call sleeps.
bool is_asleep(waiter *w)
{
	return __atomic_load_n(&w->entered, __ATOMIC_SEQ_CST) && !is_done(w) &&
	       READ_ONCE(w->task->state) != TASK_RUNNING;
}

// Starts w and waits until it sleeps in its call (or has returned).
bool start_waiter(struct ktest *t, waiter *w, u32 *word, int cmd, u32 val, int rt_priority = 0,
		  const struct timespec *ts = nullptr, bool unlock_after = false, u32 val3 = 0)
{
	*w = {};
	w->val3 = val3;
	w->word = word;
	w->cmd = cmd;
	w->val = val;
	w->ts = ts;
	w->unlock_after = unlock_after;
	init_completion(&w->release);
	init_completion(&w->exited);
	struct task_struct *k = kthread_create(waiter_thread, w, "ktest-futex");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return false;
	get_task_struct(k);
	w->task = k;
	w->pid = k->pid;
	if (rt_priority) {
		struct sched_param sp = {rt_priority};
		KEXPECT_EQ(t, sched_setscheduler_nocheck(k, POLICY_FIFO, &sp), 0);
	}
	wake_up_process(k);
	bool asleep = ktest_wait_until([w] { return is_asleep(w) || is_done(w); });
	KEXPECT(t, asleep);
	return asleep;
}

// Waits for a started waiter to end; one still asleep is woken first so
// that a failing case does not hang the suite.
void finish_waiter(struct ktest *t, waiter *w)
{
	if (!w->task)
		return;
	if (!ktest_wait_until([w] { return is_done(w); })) {
		ktest_fail(t, __FILE__, __LINE__, "waiter on %p still asleep", (void *)w->word);
		(void)futex(w->word, FUTEX_WAKE, all_waiters);
	}
	complete(&w->release);
	wait_for_completion(&w->exited);
	put_task_struct(w->task);
	w->task = nullptr;
}

void finish_all(struct ktest *t, waiter *ws, int n)
{
	for (int i = 0; i < n; i++)
		finish_waiter(t, &ws[i]);
}

void atomic_probe_succeeded(struct ktest *t)
{
	// Without it every priority-inheriting and robust-list call is -ENOSYS.
	KEXPECT_EQ(t, futex_atomic_ok, 1);
}

void refused_calls_change_nothing(struct ktest *t)
{
	static u32 word;
	static const struct {
		const char *what;
		int cmd;
		u32 val;
		long expected;
	} rows[] = {
		{"wait on a changed value", FUTEX_WAIT, 1, -EAGAIN},
		{"retired op 2", FUTEX_FD, 0, -ENOSYS},
		{"op 11", 11, 0, -ENOSYS},
		{"op 256", 256, 0, -ENOSYS},
		{"bitset wait with no bits", FUTEX_WAIT_BITSET, 0, -EINVAL},
		{"real-time clock on a wake", FUTEX_WAKE | FUTEX_CLOCK_REALTIME, 1, -ENOSYS},
	};
	for (const auto &r : rows) {
		store(&word, 0);
		long ret = futex(&word, r.cmd, r.val);
		if (ret != r.expected)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, not %ld", r.what, ret, r.expected);
		KEXPECT_EQ(t, load(&word), 0);
	}
	static u32 misaligned[2];
	KEXPECT_EQ(t, futex((u32 *)((char *)misaligned + 1), FUTEX_WAIT, 0), -EINVAL);
	KEXPECT_EQ(t, futex(&word, FUTEX_WAKE, all_waiters), 0);
}

void short_wait_times_out(struct ktest *t)
{
	static u32 word;
	store(&word, 7);
	const struct timespec ts = {0, 10 * 1000 * 1000};
	ktime_t start = ktime_get();
	KEXPECT_EQ(t, futex(&word, FUTEX_WAIT, 7, &ts), -ETIMEDOUT);
	KEXPECT(t, ktime_get() - start >= 10 * 1000 * 1000ll);
	KEXPECT_EQ(t, futex(&word, FUTEX_WAKE, all_waiters), 0);
	KEXPECT_EQ(t, load(&word), 7);
}

// A bitset wait timed by the real-time clock ends at that clock's
// deadline, 10 ms from now.
void realtime_bitset_wait_times_out(struct ktest *t)
{
	static u32 word;
	store(&word, 7);
	ktime_t start = ktime_get();
	ktime_t deadline = ktime_get_real() + 10 * 1000 * 1000;
	const struct timespec ts = {deadline / NSEC_PER_SEC, deadline % NSEC_PER_SEC};
	KEXPECT_EQ(t, futex(&word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, 7, &ts, nullptr, FUTEX_BITSET_MATCH_ANY),
		   -ETIMEDOUT);
	ktime_t took = ktime_get() - start;
	KEXPECT(t, took >= 9 * 1000 * 1000ll && took < 1000 * 1000 * 1000ll);
}

// A pending signal ends an interruptible sleep at once: without a
// time-out the call is restarted whole, with one the restart record
// carries the absolute expiry, so the restarted wait ends on time.
void interrupted_wait_asks_for_a_restart(struct ktest *t)
{
	static u32 word;
	struct restart_block *restart = &current_thread_info()->restart_block;
	struct restart_block saved = *restart;
	const struct timespec ts = {0, 20 * 1000 * 1000};
	store(&word, 0);
	ktime_t start = ktime_get();
	set_ti_thread_flag(current_thread_info(), TI_SIGPENDING);
	long plain = futex(&word, FUTEX_WAIT, 0);
	long timed = futex(&word, FUTEX_WAIT, 0, &ts);
	clear_ti_thread_flag(current_thread_info(), TI_SIGPENDING);
	KEXPECT_EQ(t, plain, -ERESTARTSYS);
	KEXPECT_EQ(t, timed, -ERESTART_RESTARTBLOCK);
	KEXPECT(t, restart->fn != saved.fn);
	if (timed == -ERESTART_RESTARTBLOCK && restart->fn != saved.fn) {
		KEXPECT_EQ(t, restart->fn(restart), -ETIMEDOUT);
		// Spent: a second restart_syscall gets -EINTR, not another wait.
		KEXPECT(t, restart->fn == no_restart_syscall);
	}
	ktime_t took = ktime_get() - start;
	KEXPECT(t, took >= 20 * 1000 * 1000ll);
	KEXPECT(t, took < 1000 * 1000 * 1000ll);
	*restart = saved;
	KEXPECT_EQ(t, futex(&word, FUTEX_WAKE, all_waiters), 0);
}

// A time-out near the end of the range saturates; adding the clock to it
// must not wrap into the past.
void saturated_timeout_sleeps_until_woken(struct ktest *t)
{
	static u32 word;
	static waiter w;
	static const struct timespec ts = {1ll << 62, 0};
	store(&word, 0);
	if (!start_waiter(t, &w, &word, FUTEX_WAIT, 0, 0, &ts))
		return finish_waiter(t, &w);
	msleep(50);
	KEXPECT(t, is_asleep(&w));
	KEXPECT_EQ(t, futex(&word, FUTEX_WAKE, 1), 1);
	finish_waiter(t, &w);
	KEXPECT_EQ(t, w.ret, 0);
	KEXPECT_EQ(t, futex(&word, FUTEX_WAKE, all_waiters), 0);
}

// Three waiters queue in turn, and with rt a fourth of real-time priority
// 10 last; one wake must take first, the real-time one when present.
void wake_one_of(struct ktest *t, bool rt)
{
	static u32 word;
	static waiter ws[4];
	int n = rt ? 4 : 3;
	store(&word, 0);
	for (int i = 0; i < n; i++) {
		if (!start_waiter(t, &ws[i], &word, FUTEX_WAIT, 0, rt && i == 3 ? 10 : 0)) {
			(void)futex(&word, FUTEX_WAKE, all_waiters);
			return finish_all(t, ws, i + 1);
		}
	}
	int first = rt ? 3 : 0;
	KEXPECT_EQ(t, futex(&word, FUTEX_WAKE, 1), 1);
	KEXPECT(t, ktest_wait_until([&] { return is_done(&ws[first]); }));
	KEXPECT_EQ(t, ws[first].ret, 0);
	for (int i = 0; i < n; i++)
		if (i != first && !is_asleep(&ws[i]))
			ktest_fail(t, __FILE__, __LINE__, "waiter %d of %d left its sleep", i, n);
	KEXPECT_EQ(t, futex(&word, FUTEX_WAKE, all_waiters), n - 1);
	finish_all(t, ws, n);
	for (int i = 0; i < n; i++)
		KEXPECT_EQ(t, ws[i].ret, 0);
	KEXPECT_EQ(t, futex(&word, FUTEX_WAKE, all_waiters), 0);
	KEXPECT_EQ(t, load(&word), 0);
}

void wake_takes_the_first_queued(struct ktest *t) { wake_one_of(t, false); }
void wake_takes_a_realtime_waiter_first(struct ktest *t) { wake_one_of(t, true); }

void bitset_wake_needs_a_common_bit(struct ktest *t)
{
	static u32 word;
	static waiter w;
	store(&word, 0);
	if (!start_waiter(t, &w, &word, FUTEX_WAIT_BITSET, 0, 0, nullptr, false, 0x1))
		return finish_waiter(t, &w);
	KEXPECT_EQ(t, futex(&word, FUTEX_WAKE_BITSET, 1, nullptr, nullptr, 0x2), 0);
	KEXPECT(t, is_asleep(&w));
	KEXPECT_EQ(t, futex(&word, FUTEX_WAKE_BITSET, 1, nullptr, nullptr, 0), -EINVAL);
	KEXPECT_EQ(t, futex(&word, FUTEX_WAKE, 1), 1);
	finish_waiter(t, &w);
	KEXPECT_EQ(t, w.ret, 0);
	KEXPECT_EQ(t, futex(&word, FUTEX_WAKE, all_waiters), 0);
}

// Add 1 to the second word, which holds 0, and wake its waiter only when
// the old value compares with 0 as the row says.
void wake_op_wakes_the_second_word_on_its_comparison(struct ktest *t)
{
	static u32 first, second;
	static waiter w1, w2;
	static const struct {
		const char *what;
		u32 cmp;
		long woken;
	} rows[] = {
		{"0 > 0 fails", FUTEX_OP_CMP_GT, 1},
		{"0 >= 0 holds", FUTEX_OP_CMP_GE, 2},
	};
	for (const auto &r : rows) {
		store(&first, 0);
		store(&second, 0);
		bool started = start_waiter(t, &w1, &first, FUTEX_WAIT, 0) && start_waiter(t, &w2, &second, FUTEX_WAIT, 0);
		if (started) {
			u32 op = FUTEX_OP_ADD << 28 | r.cmp << 24 | 1 << 12;
			long ret = sys_futex(as_user{&first}, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, as_user{(struct timespec *)1ul}, as_user{&second}, op);
			if (ret != r.woken)
				ktest_fail(t, __FILE__, __LINE__, "%s: woke %ld, not %ld", r.what, ret, r.woken);
			KEXPECT_EQ(t, load(&second), 1);
			KEXPECT(t, ktest_wait_until([] { return is_done(&w1); }));
			KEXPECT_EQ(t, is_asleep(&w2), r.woken == 1);
		}
		(void)futex(&first, FUTEX_WAKE, all_waiters);
		(void)futex(&second, FUTEX_WAKE, all_waiters);
		finish_waiter(t, &w1);
		finish_waiter(t, &w2);
	}
}

void compare_requeue_wakes_one_moves_two(struct ktest *t)
{
	static u32 from, to;
	static waiter ws[5];
	store(&from, 0);
	store(&to, 0);
	for (int i = 0; i < 5; i++) {
		if (!start_waiter(t, &ws[i], &from, FUTEX_WAIT, 0)) {
			(void)futex(&from, FUTEX_WAKE, all_waiters);
			return finish_all(t, ws, i + 1);
		}
	}
	// A word that changed meanwhile moves nobody.
	KEXPECT_EQ(t, futex_cmp_requeue(&from, 1, 2, &to, 1), -EAGAIN);
	KEXPECT_EQ(t, futex(&to, FUTEX_WAKE, all_waiters), 0);
	for (auto &w : ws)
		KEXPECT(t, is_asleep(&w));

	KEXPECT_EQ(t, futex_cmp_requeue(&from, 1, 2, &to, 0), 3);
	KEXPECT(t, ktest_wait_until([&] { return is_done(&ws[0]); }));
	for (int i = 1; i < 5; i++)
		KEXPECT(t, is_asleep(&ws[i]));
	// The next two in line were moved, the last two stayed.
	KEXPECT_EQ(t, futex(&to, FUTEX_WAKE, all_waiters), 2);
	KEXPECT(t, ktest_wait_until([&] { return is_done(&ws[1]) && is_done(&ws[2]); }));
	KEXPECT(t, is_asleep(&ws[3]) && is_asleep(&ws[4]));
	KEXPECT_EQ(t, futex(&from, FUTEX_WAKE, all_waiters), 2);
	finish_all(t, ws, 5);
	for (auto &w : ws)
		KEXPECT_EQ(t, w.ret, 0);
	KEXPECT_EQ(t, futex(&from, FUTEX_WAKE, all_waiters), 0);
	KEXPECT_EQ(t, futex(&to, FUTEX_WAKE, all_waiters), 0);
}

void pi_misuse_is_refused(struct ktest *t)
{
	static u32 word;
	u32 me = (u32)current->pid;
	store(&word, me);
	KEXPECT_EQ(t, futex(&word, FUTEX_LOCK_PI, 0), -EDEADLK);
	KEXPECT_EQ(t, load(&word), me);
	// An id nobody has.
	store(&word, FUTEX_TID_MASK - 1);
	KEXPECT_EQ(t, futex(&word, FUTEX_UNLOCK_PI, 0), -EPERM);
	KEXPECT_EQ(t, load(&word), FUTEX_TID_MASK - 1);
	store(&word, 0);
	KEXPECT_EQ(t, futex(&word, FUTEX_UNLOCK_PI, 0), -EPERM);
	KEXPECT_EQ(t, load(&word), 0);
	KEXPECT(t, list_empty(&current->pi_state_list));
}

void contended_pi_lock_boosts_and_hands_over(struct ktest *t)
{
	static u32 word;
	static waiter w;
	struct task_struct *me = current;
	int normal = me->prio;
	store(&word, 0);
	KEXPECT_EQ(t, futex(&word, FUTEX_LOCK_PI, 0), 0);
	KEXPECT_EQ(t, load(&word), (u32)me->pid);

	if (!start_waiter(t, &w, &word, FUTEX_LOCK_PI, 0, 50, nullptr, true)) {
		(void)futex(&word, FUTEX_UNLOCK_PI, 0);
		return finish_waiter(t, &w);
	}
	KEXPECT(t, ktest_wait_until([&] { return READ_ONCE(me->prio) == MAX_RT_PRIO - 1 - 50; }));
	KEXPECT_EQ(t, load(&word), (u32)me->pid | FUTEX_WAITERS);
	KEXPECT(t, !list_empty(&me->pi_state_list));

	KEXPECT_EQ(t, futex(&word, FUTEX_UNLOCK_PI, 0), 0);
	KEXPECT_EQ(t, me->prio, normal);
	KEXPECT(t, list_empty(&me->pi_state_list));
	KEXPECT(t, ktest_wait_until([&] { return is_done(&w); }));
	KEXPECT_EQ(t, w.ret, 0);
	KEXPECT_EQ(t, load(&word), (u32)w.pid | FUTEX_WAITERS);
	finish_waiter(t, &w);
	KEXPECT_EQ(t, w.unlock_ret, 0);
	KEXPECT_EQ(t, load(&word), 0);
}

// A kernel thread of user 1000 without the capability to trace, asking
// about the start-up thread (user 0): neither its lock nor its robust
// list is another user's to reach.
struct stranger {
	u32 *word;
	int target;
	long lock_ret, get_ret, get_capable_ret, get_missing_ret;
	struct robust_list_head *head;
	unsigned long len;
	int done;
	struct completion exited;
};

int stranger_thread(void *data)
{
	auto *s = static_cast<stranger *>(data);
	current->uid = current->euid = 1000;
	cap_lower(&current->cap_effective, CAP_SYS_PTRACE);
	s->lock_ret = futex(s->word, FUTEX_LOCK_PI, 0);
	__atomic_store_n(&s->done, 1, __ATOMIC_SEQ_CST);
	s->get_ret = sys_get_robust_list(s->target, as_user{&s->head}, as_user{&s->len});
	s->get_missing_ret = sys_get_robust_list(FUTEX_TID_MASK - 1, as_user{&s->head}, as_user{&s->len});
	cap_raise(&current->cap_effective, CAP_SYS_PTRACE);
	if (s->get_ret == -EPERM)
		s->get_capable_ret = sys_get_robust_list(s->target, as_user{&s->head}, as_user{&s->len});
	complete(&s->exited);
	return 0;
}

void another_users_futex_is_out_of_reach(struct ktest *t)
{
	static u32 word;
	static stranger s;
	auto *untouched = (struct robust_list_head *)0xaaaaaaaaaaaaaaaaul;
	struct task_struct *me = current;
	KEXPECT_EQ(t, me->euid, 0);
	s = {};
	s.word = &word;
	s.target = me->pid;
	s.head = untouched;
	s.len = 0xaa;
	init_completion(&s.exited);
	store(&word, (u32)me->pid);
	struct task_struct *k = kthread_run(stranger_thread, &s, "ktest-stranger");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	if (!ktest_wait_until([] { return __atomic_load_n(&s.done, __ATOMIC_SEQ_CST); })) {
		ktest_fail(t, __FILE__, __LINE__, "another user's lock blocked");
		(void)futex(&word, FUTEX_UNLOCK_PI, 0);
	}
	wait_for_completion(&s.exited);
	KEXPECT_EQ(t, s.lock_ret, -ESRCH);
	// The waiters bit was set before the owner was looked up.
	KEXPECT_EQ(t, load(&word), (u32)me->pid | FUTEX_WAITERS);
	KEXPECT(t, list_empty(&me->pi_state_list));
	KEXPECT_EQ(t, s.get_ret, -EPERM);
	KEXPECT_EQ(t, s.get_missing_ret, -ESRCH);
	KEXPECT_EQ(t, s.get_capable_ret, 0);
	KEXPECT(t, s.head == me->robust_list);
	KEXPECT_EQ(t, s.len, sizeof(struct robust_list_head));
	store(&word, 0);
}

// A robust-list entry: its link, and the futex word it names.
struct robust_entry {
	struct robust_list link;
	u32 word;
};
constexpr long entry_word_offset = __builtin_offsetof(robust_entry, word) - __builtin_offsetof(robust_entry, link);

struct robust_owner {
	struct robust_list_head head;
	robust_entry *entries;
	int count;
	robust_entry *pending;
	// Holds the words until release is completed, then exits.
	struct completion holding, release;
	long set_ret;
};

int robust_owner_thread(void *data)
{
	auto *o = static_cast<robust_owner *>(data);
	u32 me = (u32)current->pid;
	o->set_ret = sys_set_robust_list(as_user{&o->head}, sizeof(o->head));
	for (int i = 0; i < o->count; i++)
		store(&o->entries[i].word, me);
	if (o->pending)
		store(&o->pending->word, me);
	complete(&o->holding);
	wait_for_completion(&o->release);
	return 0;
}

// Starts the owner of entries[0..count) linked in order (bit 0 of each
// link marks pi); the caller links the last one.
struct task_struct *start_robust_owner(struct ktest *t, robust_owner *o, robust_entry *entries, int count,
				       robust_entry *pending, bool pi)
{
	o->entries = entries;
	o->count = count;
	o->pending = pending;
	o->head.word_offset = entry_word_offset;
	o->head.list.next = (struct robust_list *)((unsigned long)&entries[0].link | pi);
	o->head.pending = pending ? &pending->link : nullptr;
	for (int i = 0; i < count; i++) {
		entries[i].word = 0;
		if (i + 1 < count)
			entries[i].link.next = (struct robust_list *)((unsigned long)&entries[i + 1].link | pi);
	}
	if (pending)
		pending->word = 0;
	init_completion(&o->holding);
	init_completion(&o->release);
	struct task_struct *k = kthread_run(robust_owner_thread, o, "ktest-robust");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return nullptr;
	wait_for_completion(&o->holding);
	KEXPECT_EQ(t, o->set_ret, 0);
	return k;
}

// The owner of a word with a sleeper exits: the word tells the sleeper so
// and it is woken; a priority-inheriting one takes the lock over.
void dead_owner_of(struct ktest *t, bool pi)
{
	static robust_owner o;
	static robust_entry e;
	static waiter w;
	struct task_struct *k = start_robust_owner(t, &o, &e, 1, nullptr, pi);
	if (!k)
		return;
	e.link.next = &o.head.list;
	u32 owner = load(&e.word);
	if (!pi)
		store(&e.word, owner | FUTEX_WAITERS);
	bool asleep = start_waiter(t, &w, &e.word, pi ? FUTEX_LOCK_PI : FUTEX_WAIT, owner | FUTEX_WAITERS);
	if (asleep)
		KEXPECT_EQ(t, load(&e.word), owner | FUTEX_WAITERS);
	complete(&o.release);
	finish_waiter(t, &w);
	KEXPECT_EQ(t, w.ret, 0);
	u32 expected = FUTEX_WAITERS | FUTEX_OWNER_DIED;
	if (pi)
		expected |= (u32)w.pid;
	KEXPECT_EQ(t, load(&e.word), expected);
	KEXPECT_EQ(t, futex(&e.word, FUTEX_WAKE, all_waiters), 0);
}

void dead_owner_wakes_the_waiter(struct ktest *t) { dead_owner_of(t, false); }
void dead_pi_owner_hands_the_lock_over(struct ktest *t) { dead_owner_of(t, true); }

// The exit walks at most ROBUST_LIST_LIMIT entries, whatever the list's
// shape, then lets go of the pending one.
void robust_walk_ends(struct ktest *t, int count, bool loop)
{
	static robust_owner o;
	static robust_entry entries[ROBUST_LIST_LIMIT + 2];
	static robust_entry pending;
	struct task_struct *k = start_robust_owner(t, &o, entries, count, &pending, false);
	if (!k)
		return;
	entries[count - 1].link.next = loop ? &entries[0].link : &o.head.list;
	u32 owner = load(&pending.word);
	complete(&o.release);
	KEXPECT(t, ktest_wait_until([] { return load(&pending.word) & FUTEX_OWNER_DIED; }));
	KEXPECT_EQ(t, load(&pending.word), FUTEX_OWNER_DIED);
	int walked = count < ROBUST_LIST_LIMIT ? count : ROBUST_LIST_LIMIT;
	for (int i = 0; i < count; i++) {
		u32 expected = i < walked ? FUTEX_OWNER_DIED : owner;
		if (load(&entries[i].word) != expected)
			ktest_fail(t, __FILE__, __LINE__, "entry %d of %d: word %#x, not %#x", i, count,
				   load(&entries[i].word), expected);
	}
}

void looping_robust_list_ends_its_walk(struct ktest *t) { robust_walk_ends(t, 3, true); }
void long_robust_list_stops_at_the_limit(struct ktest *t) { robust_walk_ends(t, ROBUST_LIST_LIMIT + 2, false); }

// Shared keys and the clear-child-tid wake need an address space: each
// runs in a process of its own that adopts a test space.
constexpr unsigned long space_base = 0x10000000;
constexpr unsigned long space_rw = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

void shared_keys_in_a_space(struct ktest *t, struct mm_struct *mm, void *arg)
{
	test_vma_add(mm, space_base, space_base + PAGE_SIZE, space_rw, nullptr);
	test_vma_add(mm, space_base + 2 * PAGE_SIZE, space_base + 3 * PAGE_SIZE, space_rw | VM_IO, nullptr);
	test_vma_add(mm, space_base + 4 * PAGE_SIZE, space_base + 5 * PAGE_SIZE, VM_WRITE | VM_MAYWRITE, nullptr);
	struct vm_area_struct *stack = test_vma_add(mm, space_base + 7 * PAGE_SIZE, space_base + 8 * PAGE_SIZE,
						    space_rw | VM_GROWSDOWN, nullptr);
	static const struct {
		const char *name;
		unsigned long addr;
		int shared, result;
		unsigned long offset; // with the key's flag
	} cases[] = {
		{"private", space_base + 8, 0, 0, 8},
		{"shared anonymous", space_base + 8, 1, 0, 8 | FUTEX_ID_MM},
		{"unaligned", space_base + 6, 1, -EINVAL, 0},
		{"unmapped", space_base + PAGE_SIZE, 1, -EFAULT, 0},
		{"I/O region", space_base + 2 * PAGE_SIZE, 1, -EPERM, 0},
		{"unreadable region", space_base + 4 * PAGE_SIZE, 1, -EACCES, 0},
		{"below a stack grows it", space_base + 6 * PAGE_SIZE + 4, 1, 0, 4 | FUTEX_ID_MM},
	};
	for (const auto &c : cases) {
		struct futex_id key = {};
		int r = futex_id_lookup((u32 *)c.addr, c.shared, &key);
		unsigned long page = c.addr & PAGE_MASK;
		if (r != c.result ||
		    (!r && (key.word != page || key.ptr != (unsigned long)mm || key.offset != c.offset)))
			ktest_fail(t, __FILE__, __LINE__, "%s: %d key %lx %lx %lx", c.name, r, key.word, key.ptr,
				   key.offset);
	}
	KEXPECT_EQ(t, stack->vm_start, space_base + 6 * PAGE_SIZE);

	// A shared file region keys on the inode and the file's page index;
	// the lookup alone pins nothing.
	static struct inode inode;
	static struct dentry dentry;
	static struct file file;
	dentry.d_inode = &inode;
	file.f_path.dentry = &dentry;
	struct vm_area_struct *shared = test_vma_add(mm, space_base + 9 * PAGE_SIZE, space_base + 11 * PAGE_SIZE,
						     space_rw | VM_SHARED | VM_MAYSHARE, nullptr);
	shared->vm_file = &file;
	shared->vm_pgoff = 5;
	struct futex_id key = {};
	KEXPECT_EQ(t, futex_id_lookup((u32 *)(space_base + 10 * PAGE_SIZE + 12), 1, &key), 0);
	KEXPECT(t, key.word == (unsigned long)&inode);
	KEXPECT_EQ(t, key.ptr, 6);
	KEXPECT_EQ(t, key.offset, 12 | FUTEX_ID_INODE);
	// The region goes with the space, which must not put a file it never held.
	shared->vm_file = nullptr;
}

int shared_keys_process(void *arg)
{
	mm_harness_in_place((struct ktest *)arg, shared_keys_in_a_space, nullptr);
	return 0;
}

void shared_keys_come_from_the_region(struct ktest *t) { KTEST_RUN_PROCESS(t, shared_keys_process, t, 0); }

// The child shares the space, names the word as its child tid and exits
// a little later, when its parent is asleep on the word.
int clear_tid_child(void *arg)
{
	(void)sys_set_tid_address(as_user{(int *)arg});
	msleep(20);
	return 0;
}

void child_tid_wake_in_a_space(struct ktest *t, struct mm_struct *mm, void *arg)
{
	test_vma_add(mm, space_base, space_base + PAGE_SIZE, space_rw, nullptr);
	u32 *word = (u32 *)space_base;
	store(word, 1);
	long pid = kernel_thread(clear_tid_child, word, CLONE_VM | SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	// What the calls copy in and out lives in the space, under its limit.
	auto *second = (struct timespec *)(space_base + 64);
	*second = {1, 0};
	// Shared, as the exiting task's wake is.
	KEXPECT_EQ(t, sys_futex(as_user{word}, FUTEX_WAIT, 1, as_user{second}, as_user{nullptr}, 0), 0);
	KEXPECT_EQ(t, load(word), 0);
	int *status = (int *)(space_base + 128);
	*status = -1;
	KEXPECT_EQ(t, sys_wait4((int)pid, as_user{status}, 0, as_user{nullptr}), pid);
	KEXPECT_EQ(t, *status, 0);
}

int child_tid_process(void *arg)
{
	mm_harness_in_place((struct ktest *)arg, child_tid_wake_in_a_space, nullptr);
	return 0;
}

void child_tid_word_cleared_and_waiter_woken(struct ktest *t) { KTEST_RUN_PROCESS(t, child_tid_process, t, 0); }

// After fork a private page is mapped read-only in both spaces: each
// word's first write must break the copy, which the operations do
// themselves once a plain read did not help, and the other space keeps
// the word it had.
void cow_words_in_a_space(struct ktest *t, struct mm_struct *mm, void *)
{
	constexpr unsigned long len = 3 * PAGE_SIZE;
	{
		write_guard g(mm->mmap_sem);
		KEXPECT_EQ(t, do_mmap_pgoff(nullptr, space_base, len, PROT_READ | PROT_WRITE,
					    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
			   space_base);
	}
	const u32 pid = (u32)current->pid;
	constexpr u32 add_one = (1u << 28) | (1u << 12); // word += 1, woken when it was 0
	struct {
		const char *name;
		int cmd;
		u32 before, after;
	} cases[] = {
		{"wake-op", FUTEX_WAKE_OP, 0, 1},
		{"lock", FUTEX_LOCK_PI, 0, pid},
		{"unlock", FUTEX_UNLOCK_PI, pid, 0},
	};
	for (unsigned i = 0; i < ARRAY_SIZE(cases); i++)
		store((u32 *)(space_base + i * PAGE_SIZE), cases[i].before);
	// The copy is the current space's; nothing runs in it.
	struct mm_struct *child = dup_mm(current);
	KEXPECT(t, child != nullptr);
	if (!child)
		return;
	for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		unsigned long addr = space_base + i * PAGE_SIZE;
		u64 entry = 0;
		struct page *shared = test_page_at(mm, addr, &entry);
		if (!shared || (entry & _PAGE_RW) || test_page_at(child, addr, nullptr) != shared)
			ktest_fail(t, __FILE__, __LINE__, "%s: entry %#llx not shared read-only", c.name,
				   (unsigned long long)entry);
		u32 *word = (u32 *)addr;
		long ret = c.cmd == FUTEX_WAKE_OP ? futex(word, c.cmd, 1, (const struct timespec *)1ul, word, add_one)
						  : futex(word, c.cmd, 0);
		if (ret != 0 || load(word) != c.after)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, word %#x", c.name, ret, load(word));
		struct page *own = test_page_at(mm, addr, &entry);
		struct page *left = test_page_at(child, addr, nullptr);
		if (!own || own == left || !(entry & _PAGE_RW) || !left ||
		    *(u32 *)page_address(left) != c.before)
			ktest_fail(t, __FILE__, __LINE__, "%s: the copy was not broken", c.name);
	}
	mmput(child);
}

int cow_words_process(void *arg)
{
	mm_harness_in_place((struct ktest *)arg, cow_words_in_a_space, nullptr);
	return 0;
}

void copy_on_write_words_are_written(struct ktest *t) { KTEST_RUN_PROCESS(t, cow_words_process, t, 0); }

} // namespace

KTEST_SUITE(futex, "futex", KTEST_LATE,
	    {"atomic_probe_succeeded", atomic_probe_succeeded},
	    {"refused_calls_change_nothing", refused_calls_change_nothing},
	    {"short_wait_times_out", short_wait_times_out},
	    {"realtime_bitset_wait_times_out", realtime_bitset_wait_times_out},
	    {"interrupted_wait_asks_for_a_restart", interrupted_wait_asks_for_a_restart},
	    {"saturated_timeout_sleeps_until_woken", saturated_timeout_sleeps_until_woken},
	    {"wake_takes_the_first_queued", wake_takes_the_first_queued},
	    {"wake_takes_a_realtime_waiter_first", wake_takes_a_realtime_waiter_first},
	    {"bitset_wake_needs_a_common_bit", bitset_wake_needs_a_common_bit},
	    {"wake_op_wakes_the_second_word_on_its_comparison", wake_op_wakes_the_second_word_on_its_comparison},
	    {"compare_requeue_wakes_one_moves_two", compare_requeue_wakes_one_moves_two},
	    {"pi_misuse_is_refused", pi_misuse_is_refused},
	    {"contended_pi_lock_boosts_and_hands_over", contended_pi_lock_boosts_and_hands_over},
	    {"another_users_futex_is_out_of_reach", another_users_futex_is_out_of_reach},
	    {"dead_owner_wakes_the_waiter", dead_owner_wakes_the_waiter},
	    {"dead_pi_owner_hands_the_lock_over", dead_pi_owner_hands_the_lock_over},
	    {"looping_robust_list_ends_its_walk", looping_robust_list_ends_its_walk},
	    {"long_robust_list_stops_at_the_limit", long_robust_list_stops_at_the_limit},
	    {"shared_keys_come_from_the_region", shared_keys_come_from_the_region},
	    {"copy_on_write_words_are_written", copy_on_write_words_are_written},
	    {"child_tid_word_cleared_and_waiter_woken", child_tid_word_cleared_and_waiter_woken});
