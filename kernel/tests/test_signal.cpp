// The signal code's pure rules on the host: what reaches user memory of an
// information record, who may signal whom, and how signals are queued.
#include <quarn/signal.h>
#include <quarn/sched.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/security.h>
#include <quarn/string.h>
#include <quarn/user.h>
#include "host_shims.h"
#include "fake_user_copy.h"

extern "C" {
int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t);
// One processor, nothing else runs: every task counts as asleep elsewhere.
int wake_up_state(struct task_struct *p, unsigned int state) { return 0; }
void kick_process(struct task_struct *p) {}
int task_is_current(struct task_struct *p) { return p == current; }
// The thread info is reached through stack, so prepare has to set that pointer before signal code
// looks at a task's flags.
struct thread_info *host_current_thread_info(void) { return (struct thread_info *)current->stack; }
// Just the address decides: a range is refused when it touches the bad page, which lets a test
// choose where a copy fails.
int access_ok(const void *p, unsigned long n) { return !touches_bad_page(p, n); }
void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr, void *key) {}
void __wake_up_sync(struct wait_queue_head *q, unsigned int mode, int nr) {}
void schedule(void) {}
void yield(void) {}
void show_regs(struct entry_regs *regs) {}
irq_rwlock_t tasklist_lock;
// Each task is alone in its group and its process group is never orphaned.
int is_current_pgrp_orphaned(void) { return 0; }
// Declared as not returning, so it has to abort; a test that got as far as a fatal signal would
// end the program here.
__noreturn void do_group_exit(int code) { abort(); }
void do_schedule_next_timer(struct siginfo *info) {}
// Lowers the count and frees nothing, as the user record is a member of the fixture and TearDown
// still reads it.
void free_uid(struct user_struct *up) { atomic_dec(&up->count); }
// Ids: the one namespace numbers as the task records do.
int pid_vnr(struct pid *pid) { return pid ? 1 : 0; }
struct pid *find_vpid(int nr) { return nullptr; }
struct task_struct *pid_task(struct pid *pid, enum pid_type type) { return nullptr; }
ktime_t ktime_get(void) { return 0; }
unsigned long hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval) { return 0; }
int hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode) { return 0; }
u64 nsec_to_clock_t(u64 ns) { return ns; }
}

namespace {

// Offset and length in bytes within struct siginfo.
struct field {
	unsigned int offset, size;
};

struct siginfo_case {
	const char *name;
	int code;
	std::vector<field> written; // beyond signo, errno and code
};

// Every byte of the source differs from 0xAA, so a copied byte shows.
struct siginfo patterned(int code)
{
	struct siginfo from;
	unsigned char *b = (unsigned char *)&from;
	// Byte i holds i + 1, so 128 bytes take the values 1 to 128, all below 0xAA, which is 170.
	for (unsigned int i = 0; i < sizeof(from); i++)
		b[i] = (unsigned char)(i + 1);
	// Set after the fill, which would otherwise overwrite it; the class of the record is chosen by
	// this value.
	from.si_code = code;
	return from;
}

TEST(copy_siginfo_to_user, writes_exactly_the_fields_of_its_class)
{
	// Each pair is an offset and a length. For "child", {24, 4} and {32, 8} leave bytes 28 to 31
	// out: they are padding and must stay 0xAA in the target, so that unset kernel bytes do not
	// reach the user. A record that came from user space is copied with its gaps, {12, 116} being
	// bytes 12 to 127.
	const siginfo_case cases[] = {
		{"kill", SI_USER, {{16, 4}, {20, 4}}},
		{"kernel", SI_KERNEL, {{16, 4}, {20, 4}}},
		{"timer", SI_TIMER, {{16, 4}, {20, 4}, {24, 8}}},
		{"poll", __SI_POLL | 1, {{16, 8}, {24, 4}}},
		{"fault", SEGV_MAPERR, {{16, 8}}},
		{"child", CLD_EXITED, {{16, 4}, {20, 4}, {24, 4}, {32, 8}, {40, 8}}},
		{"real-time", __SI_RT | 1, {{16, 4}, {20, 4}, {24, 8}}},
		{"message queue", SI_MESGQ, {{16, 4}, {20, 4}, {24, 8}}},
		{"unknown class", 0x70001, {{16, 4}, {20, 4}}},
		{"from user space, whole", SI_QUEUE, {{12, 116}}},
	};
	for (const auto &c : cases) {
		struct siginfo from = patterned(c.code);
		unsigned char to[sizeof(struct siginfo)];
		memset(to, 0xaa, sizeof(to));
		ASSERT_EQ(copy_siginfo_to_user(user_out<struct siginfo>((struct siginfo *)to), &from), 0) << c.name;
		bool want[sizeof(to)] = {};
		// Bytes 0 to 11 are the number, the error and the code, which are written for every class.
		for (unsigned int i = 0; i < 12; i++)
			want[i] = true;
		for (const auto &f : c.written)
			for (unsigned int i = f.offset; i < f.offset + f.size; i++)
				want[i] = true;
		const unsigned char *src = (const unsigned char *)&from;
		// Starts behind the code, since that is shortened on its way out and need not equal the
		// source bytes.
		for (unsigned int i = 12; i < sizeof(to); i++)
			EXPECT_EQ(to[i], want[i] ? src[i] : 0xaa) << c.name << " byte " << i;
		struct siginfo *got = (struct siginfo *)to;
		EXPECT_EQ(got->si_signo, from.si_signo) << c.name;
		// User memory sees the low half of the code, sign-extended.
		EXPECT_EQ(got->si_code, (int)(short)c.code) << c.name;
	}
}

TEST(copy_siginfo_to_user, faults_before_writing_anything)
{
	struct siginfo from = patterned(SI_USER);
	// The record starts 64 bytes before the bad page and runs into it. Those 64 bytes could be
	// written, so finding them unchanged shows that the whole range is checked before the first
	// store.
	unsigned char *to = bad_page - 64;
	memset(to, 0xaa, 64);
	EXPECT_EQ(copy_siginfo_to_user(user_out<struct siginfo>((struct siginfo *)to), &from), -EFAULT);
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(to[i], 0xaa) << i;
}

// A caller and a target, each alone in its group with its own records.
struct signals : ::testing::Test {
	struct user_struct user = {};
	struct task_struct me = {}, target = {};
	struct signal_struct my_signal = {}, target_signal = {};
	struct sighand_struct my_sighand = {}, target_sighand = {};
	struct thread_info my_ti = {}, target_ti = {};

	// Ties one task to its records the way the signal code follows them; everything not set here
	// stays zero from the member initialisers.
	void prepare(struct task_struct *t, struct signal_struct *s, struct sighand_struct *h, struct thread_info *ti)
	{
		t->stack = ti;
		ti->task = t;
		// Its own leader with an empty thread list, so a walk over the group meets just this task.
		t->group_leader = t;
		INIT_LIST_HEAD(&t->thread_group);
		// Both tasks share one user, so the counts checked in TearDown cover records charged
		// through either of them.
		t->user = &user;
		t->signal = s;
		t->sighand = h;
		init_sigpending(&t->pending);
		init_sigpending(&s->shared_pending);
		s->curr_target = t;
		// No limit by default, so queueing is refused only in the test that sets RLIMIT_SIGPENDING
		// to 0.
		for (auto &r : s->rlim)
			r = {RLIM_INFINITY, RLIM_INFINITY};
		irq_spin_lock_init(&h->siglock);
		// A zeroed list head would not read as empty, since an empty one points to itself.
		INIT_LIST_HEAD(&h->signalfd_wqh.task_list);
		// Without capabilities, permission rests on the ids and the session until a test raises
		// CAP_KILL.
		t->cap_effective = t->cap_permitted = CAP_EMPTY_SET;
	}
	void SetUp() override
	{
		ASSERT_EQ(security_init(), 0);
		atomic_set(&user.count, 1);
		prepare(&me, &my_signal, &my_sighand, &my_ti);
		prepare(&target, &target_signal, &target_sighand, &target_ti);
		host_pda.pcurrent = &me;
		signals_init();
	}
	void TearDown() override
	{
		// Records still queued are charged to the user, so both queues are emptied first; what the
		// counters show after that is a real loss.
		flush_sigqueue(&target.pending);
		flush_sigqueue(&target_signal.shared_pending);
		EXPECT_EQ(atomic_read(&user.sigpending), 0) << "a record was lost";
		EXPECT_EQ(atomic_read(&user.count), 1) << "a user reference was lost";
		host_pda.pcurrent = nullptr;
	}
	// Counts records in the list, not bits in the pending set. The two can differ: a signal sent
	// past the limit has its bit set but no record, and gives 0 here.
	int queued(int sig)
	{
		int n = 0;
		struct sigqueue *q;
		list_for_each_entry(q, &target.pending.list, list) {
			n += q->info.si_signo == sig;
		}
		return n;
	}
	struct siginfo queue_info(int sig, int code)
	{
		struct siginfo info = {};
		info.si_signo = sig;
		info.si_code = code;
		// A sender other than 0, so that a 0 read back later shows that the record was not kept.
		info.si_pid = 77;
		return info;
	}
};

TEST_F(signals, permission_follows_the_ids_capability_and_session)
{
	// Both are zero-filled, so the sessions differ by address alone.
	struct pid session_a = {}, session_b = {};
	// In the last row the ids and the session all match, so -EINVAL can come only from the number
	// 65.
	struct case_row {
		const char *name;
		u32 my_uid, my_euid, its_uid, its_suid;
		int sig;
		bool kill_cap;
		struct pid *its_session;
		int want;
	} rows[] = {
		{"effective uid is the target's real one", 5, 1000, 1000, 7, SIGTERM, false, &session_b, 0},
		{"effective uid is the target's saved one", 5, 1000, 7, 1000, SIGTERM, false, &session_b, 0},
		{"real uid is the target's real one", 1000, 5, 1000, 7, SIGTERM, false, &session_b, 0},
		{"no id in common", 5, 6, 1000, 1000, SIGTERM, false, &session_b, -EPERM},
		{"CAP_KILL", 5, 6, 1000, 1000, SIGTERM, true, &session_b, 0},
		{"SIGCONT in the caller's session", 5, 6, 1000, 1000, SIGCONT, false, &session_a, 0},
		{"SIGCONT to a target without a session", 5, 6, 1000, 1000, SIGCONT, false, nullptr, 0},
		{"SIGCONT to another session", 5, 6, 1000, 1000, SIGCONT, false, &session_b, -EPERM},
		{"signal outside the range", 1000, 1000, 1000, 1000, 65, false, &session_a, -EINVAL},
	};
	for (const auto &r : rows) {
		me.uid = r.my_uid;
		me.euid = r.my_euid;
		// Cleared for each row, or the capability raised for the CAP_KILL row would let the later
		// ones pass.
		me.cap_effective = CAP_EMPTY_SET;
		if (r.kill_cap)
			cap_raise(&me.cap_effective, CAP_KILL);
		me.pids[PIDTYPE_SID].pid = &session_a;
		target.uid = r.its_uid;
		target.suid = r.its_suid;
		target.pids[PIDTYPE_SID].pid = r.its_session;
		EXPECT_EQ(check_kill_permission(r.sig, SEND_SIG_NOINFO, &target), r.want) << r.name;
		// The kernel's own signals need no permission.
		if (r.want == -EPERM) {
			EXPECT_EQ(check_kill_permission(r.sig, SEND_SIG_PRIV, &target), 0) << r.name;
		}
	}
}

TEST_F(signals, a_classic_signal_pends_once_a_real_time_one_each_time)
{
	// Blocked signals stay pending, so repeated sends meet one that is still waiting.
	sigaddset(&target.blocked, SIGUSR1);
	sigaddset(&target.blocked, SIGRTMIN);
	for (int i = 0; i < 5; i++) {
		struct siginfo info = queue_info(SIGRTMIN, SI_QUEUE);
		// Numbers the sends, so that the loop below can check the order as well as the count.
		info.si_int = i;
		ASSERT_EQ(send_sig_info(SIGUSR1, SEND_SIG_NOINFO, &target), 0);
		ASSERT_EQ(send_sig_info(SIGRTMIN, &info, &target), 0);
	}
	EXPECT_EQ(queued(SIGUSR1), 1);
	EXPECT_EQ(queued(SIGRTMIN), 5);
	host_pda.pcurrent = &target;
	// The mask passed in decides what may be taken, not target.blocked; with an empty one the
	// blocked signals come out too.
	sigset_t none = 0;
	struct siginfo got;
	// The sends alternated, yet the lower number comes out first, and once for its five sends.
	EXPECT_EQ(dequeue_signal(&target, &none, &got), SIGUSR1);
	for (int i = 0; i < 5; i++) {
		ASSERT_EQ(dequeue_signal(&target, &none, &got), SIGRTMIN);
		EXPECT_EQ(got.si_int, i);
	}
	EXPECT_EQ(dequeue_signal(&target, &none, &got), 0);
}

TEST_F(signals, past_the_pending_limit_classic_signals_lose_only_their_sender)
{
	// From here on a record is made only for a sender that may override the limit.
	target_signal.rlim[RLIMIT_SIGPENDING] = {0, 0};
	sigaddset(&target.blocked, SIGUSR1);
	sigaddset(&target.blocked, SIGUSR2);
	me.uid = 1000;
	struct siginfo tkill = queue_info(SIGUSR1, SI_TKILL);
	// Reported as sent although no record was kept: the bit alone still delivers a classic signal.
	EXPECT_EQ(send_sig_info(SIGUSR1, &tkill, &target), 0);
	EXPECT_EQ(queued(SIGUSR1), 0);
	// What kill sends overrides the limit and keeps its sender.
	EXPECT_EQ(send_sig_info(SIGUSR2, SEND_SIG_NOINFO, &target), 0);
	EXPECT_EQ(queued(SIGUSR2), 1);
	struct siginfo rt = queue_info(SIGRTMIN, SI_QUEUE);
	// A real-time signal without its record would lose its value and its place in the count, so
	// the sender gets an error and the bit stays clear.
	EXPECT_EQ(send_sig_info(SIGRTMIN, &rt, &target), -EAGAIN);
	EXPECT_FALSE(sigismember(&target.pending.signal, SIGRTMIN));
	host_pda.pcurrent = &target;
	sigset_t none = 0;
	struct siginfo got;
	ASSERT_EQ(dequeue_signal(&target, &none, &got), SIGUSR1);
	// With no record to copy, dequeue fills in zeros: neither SI_TKILL nor the sender 77 comes
	// through.
	EXPECT_EQ(got.si_code, 0);
	EXPECT_EQ(got.si_pid, 0);
	ASSERT_EQ(dequeue_signal(&target, &none, &got), SIGUSR2);
	EXPECT_EQ(got.si_code, SI_USER);
	EXPECT_EQ(got.si_uid, 1000u);
}

TEST_F(signals, an_ignored_signal_is_dropped_a_blocked_one_kept)
{
	// Signals count from 1 and the table from 0.
	target_sighand.action[SIGUSR1 - 1].sa.sa_handler = SIG_IGN;
	EXPECT_EQ(send_sig_info(SIGUSR1, SEND_SIG_PRIV, &target), 0);
	EXPECT_FALSE(sigismember(&target.pending.signal, SIGUSR1));
	// The handler is still the zeroed default, and the default for SIGCHLD is to ignore it.
	EXPECT_EQ(send_sig_info(SIGCHLD, SEND_SIG_PRIV, &target), 0);
	EXPECT_FALSE(sigismember(&target.pending.signal, SIGCHLD));
	sigaddset(&target.blocked, SIGUSR1);
	// SIG_IGN is still set, but a blocked signal is kept, since the action may change before it is
	// unblocked.
	EXPECT_EQ(send_sig_info(SIGUSR1, SEND_SIG_PRIV, &target), 0);
	EXPECT_TRUE(sigismember(&target.pending.signal, SIGUSR1));
	EXPECT_EQ(send_sig_info(0, SEND_SIG_PRIV, &target), -EINVAL);
}

TEST_F(signals, a_stop_signal_and_sigcont_cancel_each_other)
{
	// Unblocked, SIGCONT would be dropped as ignored by default, and there would be nothing for
	// the stop signal to cancel.
	sigaddset(&target.blocked, SIGCONT);
	sigaddset(&target.blocked, SIGTSTP);
	ASSERT_EQ(send_sig_info(SIGCONT, SEND_SIG_PRIV, &target), 0);
	ASSERT_EQ(send_sig_info(SIGTSTP, SEND_SIG_PRIV, &target), 0);
	EXPECT_FALSE(sigismember(&target.pending.signal, SIGCONT));
	ASSERT_EQ(send_sig_info(SIGCONT, SEND_SIG_PRIV, &target), 0);
	EXPECT_FALSE(sigismember(&target.pending.signal, SIGTSTP));
	EXPECT_TRUE(sigismember(&target.pending.signal, SIGCONT));
}

} // namespace
