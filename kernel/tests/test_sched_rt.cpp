// The real-time class on one run queue with an injected clock and period
// timer: pick order, round-robin slices, bandwidth throttling and its
// tunables, the CPU priority map; and the policy calls with their
// argument and permission errors, each checked for leaving nothing
// changed.
#include "../sched_rq.h"
#include <quarn/sched_cpupri.h>
#include <quarn/hrtimer.h>
#include <quarn/sysctl.h>
#include <quarn/errno.h>
#include <quarn/time.h>
#include <quarn/jiffies.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <vector>
#include "host_shims.h"
#include <quarn/mutex.h>
#include <quarn/security.h>
#include <quarn/cpu.h>
#include <quarn/notifier.h>

// The bandwidth handler's mutex is never contended here.
extern "C" void mutex_lock(struct mutex *) {}
extern "C" void mutex_unlock(struct mutex *) {}

namespace {
// Nanoseconds in a millisecond, the unit of fake_clock.
constexpr u64 MS = 1000000;
// Nanoseconds. The scheduler clock and the hrtimer base both read this one number, so run-queue
// time and timer time cannot drift apart. It stands still until a test ticks or fires the timer.
u64 fake_clock;
ktime_t fake_mono() { return (ktime_t)fake_clock; }
struct hrtimer_clock_base fake_base;
// Counts starts and is zeroed by SetUp(), so a test can tell whether queueing a task armed the
// timer again.
int hrtimer_starts;
// Holds the timer most recently passed to hrtimer_init(), so a second timer set up later would
// take its place.
struct hrtimer *period_timer; // the class's, seen when it is set up

// What a pid lookup can find. task() adds entries and SetUp() empties the map, so tasks from
// before a repeated SetUp() can no longer be found.
std::map<int, struct task_struct *> pids;
// What task_rlimit() reports for the two scheduling limits. SetUp() puts both back to
// RLIM_INFINITY, so a test sets them after it.
unsigned long rtprio_limit = RLIM_INFINITY, nice_limit = RLIM_INFINITY;
int no_signal_record;
// Masks in the order they were requested, including those that set_cpus_allowed_ptr() then
// refuses.
std::vector<cpumask_t> affinity_calls;
char user_fault_page[1]; // user pointers here fault
} // namespace

irq_rwlock_t tasklist_lock = __IRQ_RW_LOCK_UNLOCKED(tasklist_lock);
volatile unsigned long jiffies;

extern "C" {
unsigned long long sched_clock_cpu(int cpu) { return fake_clock; }
void smp_send_reschedule(int cpu) {}
void dump_stack(void) {}
// Does not switch. Tests call reschedule() on the fixture where the kernel would have switched
// here.
void schedule(void) {}
long schedule_timeout(long t) { return t; }
// Frees nothing, because the fixture's owned vector holds the memory of the tasks.
void __put_task_struct(struct task_struct *t) {}
int scheduler_running = 1;

// Clears the whole timer, callback included, so the callback has to be assigned after this call.
void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode)
{
	*timer = {};
	period_timer = timer;
	fake_base.get_time = fake_mono;
	timer->base = &fake_base;
}
// The mode is ignored and the time is stored as it is, so it counts as an absolute expiry.
int hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	hrtimer_starts++;
	timer->expires = tim;
	// Stays enqueued until fire_period_timer() sees a callback that asks for no restart.
	timer->state = HRTIMER_STATE_ENQUEUED;
	return 0;
}
// Moves the expiry past now in whole intervals and returns how many were added. The interval must
// not be zero.
unsigned long hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	if (now < timer->expires)
		return 0;
	// The +1 makes the new expiry later than now even when both are equal. With expiry 1000 ms and
	// interval 1000 ms, now = 1000 gives n = 1 and expiry 2000; now = 2500 gives 1 + 1 = 2 and
	// expiry 3000.
	unsigned long n = (unsigned long)((now - timer->expires) / interval) + 1;
	timer->expires += (ktime_t)n * interval;
	return n;
}

// The plain handler: the buffer holds the number to store.
int proc_dointvec(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
		  long long *ppos)
{
	// No text is parsed, and the length and position are left alone.
	if (write)
		*(int *)table->data = *(int *)buffer;
	else
		*(int *)buffer = *(int *)table->data;
	return 0;
}
int proc_dointvec_minmax(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			 long long *ppos)
{
	// The table's bounds are not applied here, so a refusal seen by a test comes from the handler
	// that called this.
	return proc_dointvec(table, write, filp, buffer, lenp, ppos);
}

// Pid 0 is never in the map, so a call that takes 0 as the caller has to deal with it before the
// lookup.
struct task_struct *find_task_by_vpid(int nr)
{
	auto it = pids.find(nr);
	return it == pids.end() ? nullptr : it->second;
}
// Soft and hard limit are always equal here. On failure neither output is written, so the caller
// must look at the result first.
int task_rlimit(struct task_struct *p, unsigned int resource, unsigned long *cur, unsigned long *max)
{
	if (no_signal_record)
		return -ESRCH;
	*cur = *max = resource == RLIMIT_RTPRIO ? rtprio_limit : resource == RLIMIT_NICE ? nice_limit : RLIM_INFINITY;
	return 0;
}
int set_cpus_allowed_ptr(struct task_struct *p, const cpumask_t *new_mask)
{
	// Recorded before the check, so a test can tell a request refused here from one that never got
	// this far.
	affinity_calls.push_back(*new_mask);
	// A mask with no online processor is refused while the task still has its old mask and count.
	if (!cpus_intersects(*new_mask, cpu_online_map))
		return -EINVAL;
	p->cpus_allowed = *new_mask;
	// The count has to change together with the mask, because the real-time class keeps it as a
	// separate field.
	p->rt.nr_cpus_allowed = cpus_weight(*new_mask);
	return 0;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	// Returns the number of bytes not copied, here all of them. The comparison is with the start
	// of the page, so a pointer further into it would not fault.
	if (from == user_fault_page)
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (to == user_fault_page)
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}
// Lowers the lock word by one and the unlock raises it by one. A missing or doubled unlock leaves
// it off its start value, which expect_unlocked() notices. The interrupt flag is not touched.
unsigned long _read_lock_irqsave(rwlock_t *lock)
{
	lock->lock = lock->lock - 1;
	return 0;
}
void _read_unlock_irqrestore(rwlock_t *lock, unsigned long flags) { lock->lock = lock->lock + 1; }
} // extern "C"

namespace {

// Keeps a task and its thread_info in one allocation, so the stack pointer that task() sets stays
// valid as long as the task does.
struct fake_task {
	struct task_struct t{};
	struct thread_info ti{};
};

// CPU 0's run queue with the idle task running. A test makes tasks with task(), queues them with
// activate(), lets time pass with tick() and switches with reschedule(). Nothing switches by
// itself: a need-resched flag stays up until the test acts on it.
struct rt_fixture : ::testing::Test {
	struct rq *rq;
	// Holds pointers, so a task keeps its address when the vector grows; the run queue's lists and
	// tree link straight into the tasks. A repeated SetUp() does not empty it, so pids are not
	// reused within a test.
	std::vector<std::unique_ptr<fake_task>> owned;
	struct task_struct *idle;
	struct root_domain rd{};

	void SetUp() override
	{
		// One processor everywhere. The affinity test widens two of these maps, and this line
		// narrows them again for the next test.
		cpu_possible_map = cpu_online_map = cpu_active_map = CPU_MASK_CPU0;
		fake_clock = 0;
		hrtimer_starts = 0;
		(void)security_init();
		host_log.clear();
		pids.clear();
		affinity_calls.clear();
		rtprio_limit = nice_limit = RLIM_INFINITY;
		no_signal_record = 0;
		// Both tunables are in microseconds and are written before the bandwidth and queue set-up
		// below. A test may leave them changed, the unlimited runtime of -1 for instance, and the
		// next one must start from 950 ms in 1000 ms.
		sysctl_sched_rt_period = 1000000;
		sysctl_sched_rt_runtime = 950000;
		init_rt_bandwidth_defaults();
		rq = cpu_rq(0);
		init_rq(rq, 0);
		init_rt_rq(&rq->rt, rq);
		// Built as a normal task and then given the idle class and priority by hand, since task()
		// chooses between the real-time and fair classes only.
		idle = task("idle", POLICY_NORMAL, 0);
		idle->sched_class = &idle_sched_class;
		idle->prio = idle->normal_prio = IDLE_PRIO;
		// There must be a running task before the first reschedule(), which begins by calling that
		// task's class.
		rq->curr = rq->idle = idle;
		// The idle task is also the caller of the policy calls until a test switches, and task()
		// has given it full capabilities.
		host_pda.pcurrent = idle;
	}
	// The fixture's tasks are freed with it, so the current pointer must go back to one that
	// outlives the test.
	void TearDown() override { host_pda.pcurrent = &init_task; }

	// The running task holds CAP_SYS_NICE, or lacks it.
	static void nice_cap(int held)
	{
		// Changes the effective set of whichever task is current now, so a test that replaces the
		// current task must do so before calling this.
		if (held)
			cap_raise(&current->cap_effective, CAP_SYS_NICE);
		else
			cap_lower(&current->cap_effective, CAP_SYS_NICE);
	}
	// p runs as the caller's user, or as another one.
	static void owned_by_caller(struct task_struct *p, int same)
	{
		// Sets both ids, so a check against either one gives the same answer.
		p->uid = p->euid = same ? current->euid : current->euid + 1000;
	}

	// Makes a task that is not queued yet, findable by pid, allowed on CPU 0 and with a full
	// slice.
	struct task_struct *task(const char *name, int policy, int rt_priority, int nice = 0)
	{
		owned.push_back(std::make_unique<fake_task>());
		struct task_struct *p = &owned.back()->t;
		p->stack = &owned.back()->ti;
		__builtin_strncpy(p->comm, name, TASK_COMM_LEN - 1);
		// The task is already in the vector, so the first one, idle, gets 101. Small test counts
		// keep 999 free as the pid of no task.
		p->pid = (int)owned.size() + 100;
		pids[p->pid] = p;
		p->policy = (unsigned int)policy;
		p->rt_priority = (unsigned int)rt_priority;
		p->static_prio = NICE_TO_PRIO(nice);
		// Computed from the policy, real-time priority and static priority, so those three must be
		// set above. FIFO priority 50 becomes 49: a lower number is more urgent.
		p->prio = p->normal_prio = normal_prio(p);
		p->sched_class = p->prio < MAX_RT_PRIO ? &rt_sched_class : &fair_sched_class;
		// A zeroed link is not an empty one. The list heads must point to themselves and the tree
		// node must be marked clear before the task is first queued.
		INIT_LIST_HEAD(&p->rt.run_list);
		INIT_LIST_HEAD(&p->se.rq_link);
		RB_CLEAR_NODE(&p->se.tree_node);
		plist_head_init(&p->pi_waiters);
		irq_spin_lock_init(&p->pi_lock);
		p->cpus_allowed = cpumask_of_cpu(0);
		p->rt.nr_cpus_allowed = 1;
		p->rt.time_slice = DEF_TIMESLICE;
		// The fixture's own reference. A call that takes another must drop it, bringing the count
		// back to 1.
		atomic_set(&p->usage, 1);
		// root, as the boot task
		p->cap_effective = __cap_init_eff_set;
		p->cap_permitted = p->cap_bset = __cap_full_set;
		// Comes after the policy and static priority, from which the weight follows.
		set_load_weight(p);
		return p;
	}
	// Queues the task without a preemption check; a test that wants one calls check_preempt
	// itself.
	void activate(struct task_struct *p)
	{
		spin_guard g(rq->lock);
		activate_task(rq, p, 1);
	}
	// What the switch code does: the running task is put back, the
	// chain picks, and the pick becomes current.
	struct task_struct *reschedule()
	{
		spin_guard g(rq->lock);
		// Cleared before the pick, so a flag seen after this function was raised for the new
		// running task.
		clear_tsk_need_resched(rq->curr);
		rq->curr->sched_class->put_prev(rq, rq->curr);
		struct task_struct *next = nullptr;
		// Walks from the most urgent class down and stops at the first task offered. A throttled
		// real-time class offers none, which lets the fair class have its turn.
		for (const struct sched_class *c = sched_class_highest; c && !next; c = c->next)
			next = c->pick_next(rq);
		rq->curr = next;
		host_pda.pcurrent = next;
		return next;
	}
	// One tick of 1 ms on the running task.
	void tick()
	{
		// The clock moves before the queue reads it, so the running task is charged exactly 1 ms
		// per tick and 951 ticks give 951 ms.
		fake_clock += MS;
		spin_guard g(rq->lock);
		update_rq_clock(rq);
		rq->curr->sched_class->tick(rq, rq->curr, 0);
	}
	// The period timer's expiry at its programmed time.
	enum hrtimer_restart fire_period_timer()
	{
		// The callback sees a time equal to its expiry, so forwarding by one period adds exactly
		// one.
		fake_clock = (u64)period_timer->expires;
		enum hrtimer_restart r = period_timer->function(period_timer);
		// Marked inactive so that the next real-time task to be queued can be seen starting the
		// timer again.
		if (r == HRTIMER_NORESTART)
			period_timer->state = HRTIMER_STATE_INACTIVE;
		return r;
	}
	void attach_root()
	{
		cpupri_init(&rd.cpupri);
		cpu_set(0, rd.span);
		cpu_set(0, rd.online);
		rq->root = &rd;
		rq->online = 1;
	}
};


TEST(cpupri, levels_of_priorities)
{
	struct row {
		// Level 0 is idle, level 1 takes all the fair priorities from 100 to 139, and a real-time
		// priority p gives 101 - p: 99 becomes 2 and 0 becomes 101. The invalid value -1 passes
		// through.
		int prio, level;
	} rows[] = {{-1, -1}, {140, 0}, {139, 1}, {120, 1}, {100, 1}, {99, 2}, {50, 51}, {0, 101}};
	for (const auto &r : rows)
		EXPECT_EQ(cpupri_convert_prio(r.prio), r.level) << "prio " << r.prio;
}

TEST(cpupri, find_returns_the_lowest_level_below_the_task_that_it_may_use)
{
	static struct cpupri cp;
	cpupri_init(&cp);
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		EXPECT_EQ(cp.cpu_to_pri[cpu], CPUPRI_INVALID);
	// Priority 10 lands on level 91. Level 1 then holds CPUs 1 and 3, and level 0 holds CPU 2.
	cpupri_set(&cp, 0, 10);	 // real-time work
	cpupri_set(&cp, 1, 120); // fair work
	cpupri_set(&cp, 2, 140); // idle
	cpupri_set(&cp, 3, 120);
	EXPECT_EQ(cp.pri_to_cpu[1].count, 2);
	struct task_struct p{};
	struct row {
		const char *what;
		int prio;
		// One bit per CPU. 0xb allows CPUs 0, 1 and 3, which leaves out the idle one, so a
		// real-time task gets 0xa, the two fair ones. A priority of 5 is level 96 and beats CPU
		// 0's 91; a priority of 10 is level 91 as well and does not.
		unsigned long allowed;
		int found;
		unsigned long mask;
	} rows[] = {
		{"idle CPU first", 50, 0xf, 1, 0x4},
		{"idle CPU not allowed: the fair ones", 50, 0xb, 1, 0xa},
		{"only the real-time CPU allowed", 50, 0x1, 0, 0},
		{"above the real-time CPU it counts too", 5, 0x1, 1, 0x1},
		{"a fair task finds only idle CPUs", 120, 0xb, 0, 0},
		{"equal level is not lower", 10, 0x1, 0, 0},
	};
	for (const auto &r : rows) {
		p.prio = r.prio;
		p.cpus_allowed.bits[0] = r.allowed;
		cpumask_t mask = CPU_MASK_NONE;
		EXPECT_EQ(cpupri_find(&cp, &p, &mask), r.found) << r.what;
		// The mask is compared only after a hit; a miss promises nothing about its contents.
		if (r.found) {
			EXPECT_EQ(mask.bits[0], r.mask) << r.what;
		}
	}
	// Moving a CPU empties its old level.
	cpupri_set(&cp, 2, 120);
	EXPECT_EQ(cp.pri_to_cpu[0].count, 0);
	// The active bit has to go with the last CPU of a level, or the level would still be marked as
	// occupied.
	EXPECT_FALSE(test_bit(0, cp.pri_active));
	EXPECT_EQ(cp.pri_to_cpu[1].count, 3);
	cpupri_set(&cp, 2, CPUPRI_INVALID);
	EXPECT_EQ(cp.cpu_to_pri[2], CPUPRI_INVALID);
	// CPUs 1 and 3 remain. Setting a CPU invalid takes it out of its old level without adding it
	// to a new one.
	EXPECT_EQ(cp.pri_to_cpu[1].mask.bits[0], 0xau);
}

TEST_F(rt_fixture, picks_the_highest_priority_first_and_fifo_within_one)
{
	struct task_struct *low = task("low", POLICY_FIFO, 10);
	struct task_struct *high = task("high", POLICY_FIFO, 50);
	struct task_struct *peer = task("peer", POLICY_RR, 50);
	struct task_struct *fair = task("fair", POLICY_NORMAL, 0);
	activate(fair);
	activate(low);
	activate(high);
	activate(peer);
	EXPECT_EQ(rq->rt.rt_nr_running, 3u);
	// Priority 50 is stored as 99 - 50 = 49.
	EXPECT_EQ(rq->rt.highest_prio, 49);
	// One past the last real-time priority: the bit is set although no queued task has that
	// priority.
	EXPECT_TRUE(test_bit(MAX_RT_PRIO, rq->rt.active.bitmap));
	EXPECT_EQ(rq->load.weight, 3 * WEIGHT_RT + NICE_0_LOAD);

	std::vector<struct task_struct *> order;
	for (int i = 0; i < 4; i++) {
		struct task_struct *next = reschedule();
		order.push_back(next);
		// The guard ends with each pass of the loop. Held any longer, it would make the next
		// reschedule() take a lock that is already held.
		spin_guard g(rq->lock);
		// Dequeues the task while it is still rq->curr. The next reschedule() hands it to
		// put_prev, which must not queue it again, or the order below would repeat it.
		deactivate_task(rq, next, 1);
	}
	EXPECT_EQ(order, (std::vector<struct task_struct *>{high, peer, low, fair}));
	EXPECT_EQ(rq->rt.rt_nr_running, 0u);
	// An empty queue reports a value below every real-time priority in urgency.
	EXPECT_EQ(rq->rt.highest_prio, MAX_RT_PRIO);
	EXPECT_EQ(rq->load.weight, 0u);
	EXPECT_EQ(host_log, "") << "no warning on the way";
}

TEST_F(rt_fixture, a_woken_higher_task_preempts_and_an_equal_one_waits)
{
	struct task_struct *running = task("running", POLICY_FIFO, 20);
	activate(running);
	ASSERT_EQ(reschedule(), running);
	struct task_struct *equal = task("equal", POLICY_FIFO, 20);
	activate(equal);
	{
		spin_guard g(rq->lock);
		rt_sched_class.check_preempt(rq, equal);
	}
	// Preemption needs a strictly more urgent task. Equal priority 20 waits its turn, while 21 is
	// 78 against the running 79.
	EXPECT_FALSE(test_tsk_need_resched(running));
	struct task_struct *higher = task("higher", POLICY_RR, 21);
	activate(higher);
	{
		spin_guard g(rq->lock);
		rt_sched_class.check_preempt(rq, higher);
	}
	EXPECT_TRUE(test_tsk_need_resched(running));
	EXPECT_EQ(reschedule(), higher);
}

TEST_F(rt_fixture, fifo_is_never_sliced_and_a_lone_round_robin_task_keeps_running)
{
	struct task_struct *fifo = task("fifo", POLICY_FIFO, 30);
	struct task_struct *fifo_peer = task("fifo peer", POLICY_FIFO, 30);
	activate(fifo);
	activate(fifo_peer);
	ASSERT_EQ(reschedule(), fifo);
	// Three times a round-robin slice with a peer waiting, yet still far below the 950 ms at which
	// throttling would raise the flag for another reason.
	for (int i = 0; i < 300; i++)
		tick();
	EXPECT_FALSE(test_tsk_need_resched(fifo));
	EXPECT_EQ(fifo->se.sum_exec_runtime, 300 * MS);

	struct task_struct *rr = task("rr", POLICY_RR, 60);
	activate(rr);
	ASSERT_EQ(reschedule(), rr);
	// Together with the 300 ms above this makes 550 ms of real-time work, still under the
	// allowance. The slice runs out at ticks 100 and 200 and is then 50 ticks into its third
	// round.
	for (int i = 0; i < 250; i++)
		tick();
	EXPECT_FALSE(test_tsk_need_resched(rr)) << "alone at its priority";
	EXPECT_EQ(rr->rt.time_slice, DEF_TIMESLICE - 50u) << "refilled at each 100 ticks";
}

TEST_F(rt_fixture, round_robin_peers_alternate_every_100_ticks)
{
	struct task_struct *a = task("a", POLICY_RR, 40);
	struct task_struct *b = task("b", POLICY_RR, 40);
	activate(a);
	activate(b);
	std::vector<std::pair<int, struct task_struct *>> switches;
	struct task_struct *curr = reschedule();
	// Stays at 400 ms so that throttling cannot add a switch of its own.
	for (int t = 1; t <= 400; t++) {
		tick();
		if (test_tsk_need_resched(curr)) {
			curr = reschedule();
			switches.push_back({t, curr});
		}
	}
	EXPECT_EQ(switches, (std::vector<std::pair<int, struct task_struct *>>{{100, b}, {200, a}, {300, b}, {400, a}}));
}

TEST_F(rt_fixture, unfilled_round_robin_slice_does_not_wrap_round)
{
	struct task_struct *a = task("a", POLICY_RR, 40);
	struct task_struct *b = task("b", POLICY_RR, 40);
	// Has to come after task(), which fills the slice. Counting down from 0 would wrap an unsigned
	// number to a huge one, and the peer would wait almost for ever.
	a->rt.time_slice = 0;
	activate(a);
	activate(b);
	ASSERT_EQ(reschedule(), a);
	tick();
	EXPECT_TRUE(test_tsk_need_resched(a));
	// An empty slice counts as used up at the first tick: it is refilled and the task goes behind
	// its peer.
	EXPECT_EQ(a->rt.time_slice, DEF_TIMESLICE);
	EXPECT_EQ(reschedule(), b);
}

TEST_F(rt_fixture, throttled_after_950_ms_of_a_period_and_released_by_the_period_timer)
{
	struct task_struct *hog = task("hog", POLICY_FIFO, 90);
	struct task_struct *fair = task("fair", POLICY_NORMAL, 0);
	activate(fair);
	activate(hog);
	EXPECT_EQ(hrtimer_starts, 1) << "the first real-time task starts the period timer";
	ASSERT_EQ(reschedule(), hog);
	// Brings the runtime to exactly 950 ms. The limit must be exceeded, not just reached, so it
	// takes tick 951 to throttle.
	for (int i = 0; i < 950; i++)
		tick();
	EXPECT_FALSE(rq->rt.rt_throttled) << "950 ms is the allowance itself";
	EXPECT_FALSE(test_tsk_need_resched(hog));
	tick();
	EXPECT_TRUE(rq->rt.rt_throttled);
	EXPECT_TRUE(test_tsk_need_resched(hog));
	EXPECT_EQ(reschedule(), fair) << "a throttled class offers nothing";
	EXPECT_EQ(rq->rt.rt_time, 951 * MS);
	EXPECT_EQ(hog->se.sum_exec_runtime, 951 * MS);

	// The rest of the period goes to the fair task.
	for (int i = 0; i < 49; i++)
		tick();
	// The clock now stands at 951 + 49 = 1000 ms. These ticks were charged to the fair task, and
	// the throttle is not lifted by time passing, only when the timer runs.
	EXPECT_TRUE(rq->rt.rt_throttled);
	EXPECT_EQ(period_timer->expires, (ktime_t)(1000 * MS));
	EXPECT_EQ(fire_period_timer(), HRTIMER_RESTART);
	EXPECT_EQ(period_timer->expires, (ktime_t)(2000 * MS));
	EXPECT_FALSE(rq->rt.rt_throttled);
	// 951 - 950 = 1 ms. The overrun is carried into the new period and not forgiven.
	EXPECT_EQ(rq->rt.rt_time, 1 * MS) << "one period's runtime paid back";
	// Releasing the class must also ask for a switch, or the fair task would keep the CPU while a
	// more urgent one is waiting.
	EXPECT_TRUE(test_tsk_need_resched(fair));
	EXPECT_EQ(reschedule(), hog);
}


TEST_F(rt_fixture, bandwidth_tunables_refuse_a_zero_period_and_lift_the_limit_on_minus_one)
{
	// Writes a tunable through the handler the way a sysctl write would; the buffer holds the
	// number itself, not text.
	auto write = [](int *what, int value) {
		struct ctl_table row = {};
		row.data = what;
		size_t len = sizeof(value);
		long long pos = 0;
		return rt_bandwidth_sysctl_handler(&row, 1, nullptr, &value, &len, &pos);
	};
	EXPECT_EQ(write(&sysctl_sched_rt_period, 0), -EINVAL);
	// After a refusal the tunables and the queue's own runtime must still agree with each other,
	// so all three are checked.
	EXPECT_EQ(sysctl_sched_rt_period, 1000000);
	EXPECT_EQ(sysctl_sched_rt_runtime, 950000);
	EXPECT_EQ(rq->rt.rt_runtime, 950 * (s64)MS);

	EXPECT_EQ(write(&sysctl_sched_rt_runtime, 500000), 0);
	// 500000 microseconds become 500 ms in nanoseconds, and the running queue gets the new value
	// at once.
	EXPECT_EQ(rq->rt.rt_runtime, 500 * (s64)MS);

	// Throttled under the new runtime, then unlimited: the hog runs on.
	struct task_struct *hog = task("hog", POLICY_FIFO, 90);
	struct task_struct *fair = task("fair", POLICY_NORMAL, 0);
	activate(fair);
	activate(hog);
	ASSERT_EQ(reschedule(), hog);
	// One tick more than the new 500 ms allowance.
	for (int i = 0; i < 501; i++)
		tick();
	ASSERT_TRUE(rq->rt.rt_throttled);
	EXPECT_EQ(write(&sysctl_sched_rt_runtime, -1), 0);
	EXPECT_EQ(rq->rt.rt_runtime, RUNTIME_INF);
	// The throttle has to be lifted by the write itself, before any timer expiry; otherwise the
	// hog would stay blocked under a limit that no longer exists.
	EXPECT_FALSE(rq->rt.rt_throttled);
	EXPECT_EQ(reschedule(), hog);
	// Two full periods of nothing but real-time work.
	for (int i = 0; i < 2000; i++)
		tick();
	EXPECT_FALSE(rq->rt.rt_throttled);
	EXPECT_FALSE(test_tsk_need_resched(hog));
	// With no limit the period timer has nothing to do and stops.
	EXPECT_EQ(fire_period_timer(), HRTIMER_NORESTART);
}

TEST_F(rt_fixture, period_timer_stops_after_a_period_with_nothing_to_account)
{
	struct task_struct *t = task("t", POLICY_FIFO, 10);
	activate(t);
	ASSERT_EQ(reschedule(), t);
	for (int i = 0; i < 10; i++)
		tick();
	{
		spin_guard g(rq->lock);
		deactivate_task(rq, t, 1);
	}
	// The 10 ms used are less than the allowance, so the whole of it is paid back. With no runtime
	// left and no task queued, there is nothing for another period to do.
	EXPECT_EQ(fire_period_timer(), HRTIMER_NORESTART) << "paid back, nobody queued";
	EXPECT_EQ(rq->rt.rt_time, 0u);
	// The next real-time task starts it again.
	int starts = hrtimer_starts;
	activate(t);
	EXPECT_EQ(hrtimer_starts, starts + 1);
}

// The policy calls: bad arguments and refused permissions leave the task
// as it was, queued where it was.
struct policy_fixture : rt_fixture {
	// A queued normal task that the policy calls act on, made afresh by each SetUp().
	struct task_struct *target;
	void SetUp() override
	{
		rt_fixture::SetUp();
		target = task("target", POLICY_NORMAL, 0);
		activate(target);
	}
	// The scheduling state of a task that a policy call may change. Comparing it before and after
	// shows that a refused call did not apply half of its changes.
	struct snapshot {
		unsigned int policy, rt_priority;
		int prio, normal_prio, static_prio;
		const struct sched_class *cls;
		int on_rq;
		bool operator==(const snapshot &) const = default;
	};
	static snapshot snap(struct task_struct *p)
	{
		return {p->policy, p->rt_priority, p->prio, p->normal_prio, p->static_prio, p->sched_class, p->se.on_rq};
	}
	// A call that returns early must still release both spin locks and the task list lock and
	// leave interrupts on, so this is run after failures as well as successes.
	void expect_unlocked(const char *what, struct task_struct *p)
	{
		EXPECT_FALSE(spin_is_locked(&rq->lock)) << what;
		EXPECT_FALSE(spin_is_locked(&p->pi_lock)) << what;
		// The reader count of an unused lock, to compare with, so that no number has to be written
		// here.
		rwlock_t unlocked = __RW_LOCK_UNLOCKED(unlocked);
		EXPECT_EQ(tasklist_lock.raw.lock, unlocked.lock) << what;
		EXPECT_EQ(host_irq_flags & X86_EFLAGS_IF, X86_EFLAGS_IF) << what;
	}
};

TEST_F(policy_fixture, setscheduler_refuses_bad_arguments_and_changes_nothing)
{
	struct row {
		const char *what;
		int pid; // 0: the target's
		int policy;
		int prio;
		int param; // 0 given, 1 absent, 2 faults
		long result;
	} rows[] = {
		{"policy 4", 0, 4, 0, 0, -EINVAL},
		{"policy 6", 0, 6, 0, 0, -EINVAL},
		{"negative policy", 0, -1, 0, 0, -EINVAL},
		{"FIFO priority 0", 0, POLICY_FIFO, 0, 0, -EINVAL},
		{"RR priority 0", 0, POLICY_RR, 0, 0, -EINVAL},
		{"FIFO priority 100", 0, POLICY_FIFO, 100, 0, -EINVAL},
		{"FIFO priority -1", 0, POLICY_FIFO, -1, 0, -EINVAL},
		{"NORMAL priority 1", 0, POLICY_NORMAL, 1, 0, -EINVAL},
		{"BATCH priority 1", 0, POLICY_BATCH, 1, 0, -EINVAL},
		{"IDLE priority 1", 0, POLICY_IDLE, 1, 0, -EINVAL},
		{"negative pid", -5, POLICY_FIFO, 10, 0, -EINVAL},
		{"no parameter", 0, POLICY_FIFO, 10, 1, -EINVAL},
		{"parameter faults", 0, POLICY_FIFO, 10, 2, -EFAULT},
		{"no such task", 999, POLICY_FIFO, 10, 0, -ESRCH},
	};
	for (const auto &r : rows) {
		snapshot before = snap(target);
		struct sched_param param = {r.prio};
		// An absent pointer and a faulting one are separate cases: the first is a bad argument,
		// the second a failed copy.
		struct sched_param *up = r.param == 0 ? &param : r.param == 1 ? nullptr : (struct sched_param *)user_fault_page;
		int pid = r.pid ? r.pid : target->pid;
		EXPECT_EQ(sys_sched_setscheduler(pid, r.policy, user_in<struct sched_param>(up)), r.result) << r.what;
		EXPECT_EQ(snap(target), before) << r.what;
		// The target never reached the real-time queue, not even for a call refused late.
		EXPECT_EQ(rq->rt.rt_nr_running, 0u) << r.what;
		expect_unlocked(r.what, target);
	}
	// The parameter-only call keeps the policy, so its priority must fit it.
	struct sched_param one = {1};
	// The target is a normal task, for which 0 is the only valid priority, so 1 is refused
	// although it would suit FIFO.
	EXPECT_EQ(sys_sched_setparam(target->pid, user_in<struct sched_param>(&one)), -EINVAL);
	EXPECT_EQ(sys_sched_setparam(-1, user_in<struct sched_param>(&one)), -EINVAL);
	EXPECT_EQ(sys_sched_setparam(target->pid, user_in<struct sched_param>(nullptr)), -EINVAL);
	EXPECT_EQ(target->policy, (unsigned)POLICY_NORMAL);
}

TEST_F(policy_fixture, setscheduler_moves_a_queued_task_between_classes)
{
	struct sched_param p50 = {50}, p0 = {0}, p60 = {60};
	ASSERT_EQ(sys_sched_setscheduler(target->pid, POLICY_FIFO, user_in<struct sched_param>(&p50)), 0);
	EXPECT_EQ(target->sched_class, &rt_sched_class);
	EXPECT_EQ(target->prio, 49);
	EXPECT_EQ(rq->rt.rt_nr_running, 1u);
	EXPECT_EQ(rq->rt.highest_prio, 49);
	EXPECT_EQ(sys_sched_getscheduler(target->pid), POLICY_FIFO);
	// Starts at a value that no policy reports, so the later 50 must have been written by the
	// call.
	struct sched_param got = {-1};
	EXPECT_EQ(sys_sched_getparam(target->pid, user_out<struct sched_param>(&got)), 0);
	EXPECT_EQ(got.sched_priority, 50);

	// The parameter-only call keeps the policy.
	ASSERT_EQ(sys_sched_setparam(target->pid, user_in<struct sched_param>(&p60)), 0);
	EXPECT_EQ(target->policy, (unsigned)POLICY_FIFO);
	EXPECT_EQ(target->prio, 39);
	// The cached highest priority must follow a change within the class too: 99 - 60 = 39.
	EXPECT_EQ(rq->rt.highest_prio, 39);

	ASSERT_EQ(sys_sched_setscheduler(target->pid, POLICY_BATCH, user_in<struct sched_param>(&p0)), 0);
	EXPECT_EQ(target->sched_class, &fair_sched_class);
	// Leaving the real-time class drops the boost in priority and returns to the one that follows
	// from nice.
	EXPECT_EQ(target->prio, target->static_prio);
	EXPECT_EQ(rq->rt.rt_nr_running, 0u);
	// Still queued, now on the fair side: the change takes the task off one queue and puts it on
	// the other.
	EXPECT_EQ(rq->cfs.nr_running, 1u);
	EXPECT_EQ(sys_sched_getscheduler(target->pid), POLICY_BATCH);
	expect_unlocked("after the changes", target);
}

TEST_F(policy_fixture, unprivileged_callers_are_held_to_their_limits)
{
	struct row {
		const char *what;
		int from_policy, from_prio;
		unsigned long rtprio_limit;
		// 1 if the task belongs to the caller's user, 0 if to another one.
		int owner;
		int to_policy, to_prio;
		long result;
	} rows[] = {
		{"up to the limit", POLICY_NORMAL, 0, 10, 1, POLICY_FIFO, 10, 0},
		{"above the limit", POLICY_NORMAL, 0, 10, 1, POLICY_FIFO, 11, -EPERM},
		{"no real-time at all with limit 0", POLICY_NORMAL, 0, 0, 1, POLICY_RR, 1, -EPERM},
		{"lowering one's own priority under limit 0", POLICY_RR, 20, 0, 1, POLICY_RR, 10, 0},
		{"raising it above both", POLICY_RR, 20, 0, 1, POLICY_RR, 21, -EPERM},
		{"the idle policy cannot be left", POLICY_IDLE, 0, RLIM_INFINITY, 1, POLICY_NORMAL, 0, -EPERM},
		{"into the idle policy", POLICY_NORMAL, 0, 0, 1, POLICY_IDLE, 0, 0},
		{"another user's task", POLICY_NORMAL, 0, RLIM_INFINITY, 0, POLICY_BATCH, 0, -EPERM},
	};
	for (const auto &r : rows) {
		// Each row starts from a fresh queue, caller and limits. SetUp() also restores
		// capabilities and limits, so the lines that take them away must follow it.
		SetUp();
		struct task_struct *p = task("p", r.from_policy, r.from_prio);
		activate(p);
		nice_cap(0);
		rtprio_limit = r.rtprio_limit;
		owned_by_caller(p, r.owner);
		snapshot before = snap(p);
		struct sched_param param = {r.to_prio};
		EXPECT_EQ(sys_sched_setscheduler(p->pid, r.to_policy, user_in<struct sched_param>(&param)), r.result) << r.what;
		if (r.result) {
			EXPECT_EQ(snap(p), before) << r.what;
		} else {
			EXPECT_EQ(p->policy, (unsigned)r.to_policy) << r.what;
		}
		// The capability lifts every limit.
		if (r.result) {
			// The same call succeeds with the capability, which shows that the refusal was a
			// matter of permission and not of the arguments.
			nice_cap(1);
			EXPECT_EQ(sys_sched_setscheduler(p->pid, r.to_policy, user_in<struct sched_param>(&param)), 0) << r.what;
		}
		expect_unlocked(r.what, p);
	}
	// A task that lost its signal record has no limit to read.
	nice_cap(0);
	no_signal_record = 1;
	struct sched_param p5 = {5};
	// The failed limit lookup is reported as it is and not turned into -EPERM.
	EXPECT_EQ(sys_sched_setscheduler(target->pid, POLICY_FIFO, user_in<struct sched_param>(&p5)), -ESRCH);
	EXPECT_EQ(target->policy, (unsigned)POLICY_NORMAL);
	// Kernel threads are not held to user limits.
	EXPECT_EQ(sched_setscheduler_nocheck(target, POLICY_FIFO, &p5), 0);
	// Succeeds with the capability missing and the limit still unreadable, so this path consults
	// neither. 99 - 5 = 94.
	EXPECT_EQ(target->prio, 94);
}

TEST_F(policy_fixture, priority_range_of_each_policy)
{
	struct row {
		int policy;
		long max, min;
	} rows[] = {
		{POLICY_NORMAL, 0, 0}, {POLICY_FIFO, 99, 1}, {POLICY_RR, 99, 1}, {POLICY_BATCH, 0, 0},
		{POLICY_IDLE, 0, 0},   {4, -EINVAL, -EINVAL}, {-1, -EINVAL, -EINVAL}, {6, -EINVAL, -EINVAL},
	};
	for (const auto &r : rows) {
		// An unknown policy gives a negative error in place of a priority, so a caller must test
		// the sign before using the number.
		EXPECT_EQ(sys_sched_get_priority_max(r.policy), r.max) << "policy " << r.policy;
		EXPECT_EQ(sys_sched_get_priority_min(r.policy), r.min) << "policy " << r.policy;
	}
}

TEST_F(policy_fixture, reading_calls_check_pid_and_buffer)
{
	struct sched_param got = {-1};
	EXPECT_EQ(sys_sched_getscheduler(-1), -EINVAL);
	EXPECT_EQ(sys_sched_getscheduler(999), -ESRCH);
	EXPECT_EQ(sys_sched_getscheduler(0), POLICY_NORMAL) << "pid 0 is the caller";
	EXPECT_EQ(sys_sched_getparam(-1, user_out<struct sched_param>(&got)), -EINVAL);
	EXPECT_EQ(sys_sched_getparam(target->pid, user_out<struct sched_param>(nullptr)), -EINVAL);
	EXPECT_EQ(sys_sched_getparam(999, user_out<struct sched_param>(&got)), -ESRCH);
	EXPECT_EQ(sys_sched_getparam(target->pid, user_out<struct sched_param>((struct sched_param *)user_fault_page)), -EFAULT);
	// None of the refused reads wrote to the buffer.
	EXPECT_EQ(got.sched_priority, -1);
	expect_unlocked("after the reads", target);
}

TEST_F(policy_fixture, round_robin_interval_of_each_policy_fair_slice_not_lost)
{
	struct task_struct *rr = task("rr", POLICY_RR, 10);
	struct task_struct *fifo = task("fifo", POLICY_FIFO, 10);
	// Never queued, so it belongs to the fair class without having a place on its queue.
	struct task_struct *asleep = task("asleep", POLICY_NORMAL, 0);
	// Reported in whole jiffies of 999848 ns.
	struct row {
		const char *what;
		int pid;
		struct timespec *out; // nullptr: a good buffer
		long result;
		// The range allowed for the answer, in jiffies.
		long jiffies_lo, jiffies_hi; // -1: the buffer is untouched
	} rows[] = {
		{"round robin: 100 ticks", rr->pid, nullptr, 0, 100, 100},
		{"FIFO: none", fifo->pid, nullptr, 0, 0, 0},
		// Alone on the fair queue, the target's slice is the whole
		// period, less what the weight arithmetic rounds away.
		{"fair: its slice", target->pid, nullptr, 0, sysctl_sched_latency / 1000000 - 1,
		 sysctl_sched_latency / 1000000},
		{"negative pid", -1, nullptr, -EINVAL, -1, -1},
		{"no such task", 999, nullptr, -ESRCH, -1, -1},
		{"buffer faults", rr->pid, (struct timespec *)user_fault_page, -EFAULT, -1, -1},
	};
	for (const auto &r : rows) {
		struct timespec ts = {-1, -1};
		EXPECT_EQ(sys_sched_rr_get_interval(r.pid, user_out<struct timespec>(r.out ? r.out : &ts)), r.result) << r.what;
		// For a failed call it is enough that the seconds still hold the -1 put there above.
		if (r.jiffies_lo < 0) {
			EXPECT_EQ(ts.tv_sec, -1) << r.what;
		} else {
			long ns = ts.tv_sec * 1000000000l + ts.tv_nsec;
			// The answer must be a whole number of jiffies; 100 of them are 99984800 ns, a little
			// less than 100 ms.
			EXPECT_EQ(ns % 999848, 0) << r.what << ": " << ns;
			EXPECT_GE(ns / 999848, r.jiffies_lo) << r.what;
			EXPECT_LE(ns / 999848, r.jiffies_hi) << r.what;
		}
		expect_unlocked(r.what, target);
	}
	// With nothing on the fair queue there is no slice to report.
	{
		spin_guard g(rq->lock);
		// Takes the last task off the fair queue. The block ends the guard before the call below,
		// which may need the same lock.
		deactivate_task(rq, target, 1);
	}
	struct timespec ts = {-1, -1};
	EXPECT_EQ(sys_sched_rr_get_interval(asleep->pid, user_out<struct timespec>(&ts)), 0);
	// The buffer began at -1, so zeros show that the call succeeded and wrote an empty interval.
	EXPECT_EQ(ts.tv_sec, 0);
	EXPECT_EQ(ts.tv_nsec, 0);
}

TEST_F(policy_fixture, affinity_calls)
{
	// Two processors are now possible and online, so the target's mask of 0xff should read back as
	// 0x3.
	cpu_possible_map.bits[0] = cpu_online_map.bits[0] = 0x3;
	target->cpus_allowed.bits[0] = 0xff;

	// Reading: 8 bytes, only online processors, at least 8 bytes asked.
	unsigned long buf[8];
	for (unsigned long &b : buf)
		b = ~0ul;
	// A buffer too short for the whole mask is refused and not filled in part.
	EXPECT_EQ(sys_sched_getaffinity(target->pid, 4, user_out<unsigned long>(buf)), -EINVAL);
	EXPECT_EQ(buf[0], ~0ul);
	// Returns the number of bytes written, not the 64 that were asked for.
	EXPECT_EQ(sys_sched_getaffinity(target->pid, 64, user_out<unsigned long>(buf)), 8);
	EXPECT_EQ(buf[0], 0x3ul);
	EXPECT_EQ(buf[1], ~0ul) << "nothing past the 8 bytes";
	EXPECT_EQ(sys_sched_getaffinity(999, 8, user_out<unsigned long>(buf)), -ESRCH);
	EXPECT_EQ(sys_sched_getaffinity(-1, 8, user_out<unsigned long>(buf)), -ESRCH) << "a negative pid is just not found";
	EXPECT_EQ(sys_sched_getaffinity(target->pid, 8, user_out<unsigned long>((unsigned long *)user_fault_page)), -EFAULT);
	cpumask_t km;
	EXPECT_EQ(sched_getaffinity(target->pid, &km), 0);
	EXPECT_EQ(km.bits[0], 0x3ul);
	EXPECT_EQ(sched_getaffinity(999, &km), -ESRCH);

	// Writing: fewer than 8 bytes land in a zeroed mask, which is cut to
	// the possible processors.
	unsigned long want = 0xffffffff00000002ul;
	// Four bytes of this little-endian number are 0x00000002; the set upper half must not get in.
	EXPECT_EQ(sys_sched_setaffinity(target->pid, 4, user_in<unsigned long>(&want)), 0);
	ASSERT_EQ(affinity_calls.size(), 1u);
	EXPECT_EQ(affinity_calls[0].bits[0], 0x2ul);
	EXPECT_EQ(target->cpus_allowed.bits[0], 0x2ul);
	// A length beyond the mask is cut to 8 bytes, so the read stays inside the one variable. The
	// upper bits do arrive this time and are removed by the possible map.
	EXPECT_EQ(sys_sched_setaffinity(target->pid, 64, user_in<unsigned long>(&want)), 0);
	EXPECT_EQ(affinity_calls.back().bits[0], 0x2ul);
	EXPECT_EQ(sys_sched_setaffinity(target->pid, 8, user_in<unsigned long>((unsigned long *)user_fault_page)), -EFAULT);

	struct row {
		const char *what;
		int pid;
		unsigned long mask;
		int owner, cap;
		long result;
		bool reached; // set_cpus_allowed_ptr was called
	} rows[] = {
		{"no such task", 999, 0x1, 1, 1, -ESRCH, false},
		{"another user's task", 0, 0x1, 0, 0, -EPERM, false},
		{"another user's task with the capability", 0, 0x1, 0, 1, 0, true},
		{"no possible processor", 0, 0x30, 1, 1, -EINVAL, true},
	};
	for (const auto &r : rows) {
		affinity_calls.clear();
		// Put back for each row, so that a refused change can be told from one that was made.
		target->cpus_allowed.bits[0] = 0x3;
		owned_by_caller(target, r.owner);
		nice_cap(r.cap);
		cpumask_t m = CPU_MASK_NONE;
		m.bits[0] = r.mask;
		EXPECT_EQ(sched_setaffinity(r.pid ? r.pid : target->pid, &m), r.result) << r.what;
		// Lookup and permission come before the mask is applied. The row with 0x30 does get
		// through, but as an empty mask after the cut to 0x3, and is refused there.
		EXPECT_EQ(affinity_calls.empty(), !r.reached) << r.what;
		EXPECT_EQ(target->cpus_allowed.bits[0], r.result ? 0x3ul : r.mask) << r.what;
		EXPECT_EQ(atomic_read(&target->usage), 1) << r.what << ": the reference is dropped";
		expect_unlocked(r.what, target);
	}
}

TEST_F(policy_fixture, nice_is_clamped_and_limited)
{
	struct row {
		const char *what;
		int from, increment;
		// A limit of n allows nice values down to 20 - n: 25 reaches -5, and 40 reaches -20.
		unsigned long limit;
		int cap;
		long result;
		// The value expected afterwards. From 10, an increment of -100 is first clamped to -20,
		// which the limit of 40 just allows; unclamped, -90 would be refused.
		int nice_after;
	} rows[] = {
		{"far below is refused under limit 0", 0, -50, 0, 0, -EPERM, 0},
		{"far above sets 19", 0, 50, 0, 0, 0, 19},
		{"up is always allowed", -5, 3, 0, 0, 0, -2},
		{"down to the limit", 0, -5, 25, 0, 0, -5},
		{"one past the limit", 0, -6, 25, 0, -EPERM, 0},
		{"far below with the capability stops at -20", 0, -100, 0, 1, 0, -20},
		{"the clamped value is what the limit sees", 10, -100, 40, 0, 0, -20},
	};
	for (const auto &r : rows) {
		SetUp();
		struct task_struct *self = task("self", POLICY_NORMAL, 0, r.from);
		// nice acts on the caller, so the new task has to be current before its capability is
		// changed below.
		host_pda.pcurrent = self;
		nice_limit = r.limit;
		nice_cap(r.cap);
		EXPECT_EQ(sys_nice(r.increment), r.result) << r.what;
		EXPECT_EQ(task_nice(self), r.nice_after) << r.what;
		// The priority must move with the nice value, or the task would be scheduled by the old
		// one.
		EXPECT_EQ(self->prio, NICE_TO_PRIO(r.nice_after)) << r.what;
		expect_unlocked(r.what, self);
	}
}

TEST_F(policy_fixture, yield_sends_the_caller_behind_its_peers)
{
	struct task_struct *a = task("a", POLICY_RR, 30);
	struct task_struct *b = task("b", POLICY_RR, 30);
	activate(a);
	activate(b);
	ASSERT_EQ(reschedule(), a);
	EXPECT_EQ(sys_sched_yield(), 0);
	// schedule() turns interrupts back on; the host's does nothing.
	host_irq_flags |= X86_EFLAGS_IF;
	// The call must release the queue lock itself before it goes to schedule().
	EXPECT_FALSE(spin_is_locked(&rq->lock));
	EXPECT_EQ(rq->yld_count, 1u);
	// The pick changes without a tick: a went to the tail of its priority, leaving b at the head.
	EXPECT_EQ(reschedule(), b);
	EXPECT_EQ(a->rt.time_slice, DEF_TIMESLICE) << "a yield does not refill or spend the slice";
}

// The runtime notifier: a CPU about to go down gives its runtime back
// and runs unlimited; one that came online or stayed starts a fresh one.
TEST_F(rt_fixture, cpu_notifier_gives_back_and_renews_the_runtime)
{
	rq->root = &rd;
	// The root domain spans CPU 0 alone, so there is no other queue to lend or borrow runtime.
	cpu_set(0, rd.span);
	struct {
		unsigned long action;
		int result;
		s64 runtime;
	} cases[] = {
		{CPU_DOWN_PREPARE, NOTIFY_OK, RUNTIME_INF},
		{CPU_DOWN_FAILED, NOTIFY_OK, (s64)(950 * MS)},
		{CPU_DOWN_PREPARE | CPU_TASKS_FROZEN, NOTIFY_OK, RUNTIME_INF},
		{CPU_UP_PREPARE, NOTIFY_DONE, RUNTIME_INF},
		{CPU_ONLINE | CPU_TASKS_FROZEN, NOTIFY_OK, (s64)(950 * MS)},
		{CPU_DEAD, NOTIFY_DONE, (s64)(950 * MS)},
	};
	// The rows depend on their order. An action that is not handled expects the runtime left by
	// the row before it: unlimited at CPU_UP_PREPARE, 950 ms at CPU_DEAD.
	for (auto &c : cases) {
		SCOPED_TRACE(c.action);
		// Given non-zero values for each row, so that a reset can be told from fields left alone.
		rq->rt.rt_time = 5 * MS;
		rq->rt.rt_throttled = 1;
		EXPECT_EQ(update_runtime(nullptr, c.action, (void *)0l), c.result);
		EXPECT_EQ(rq->rt.rt_runtime, c.runtime);
		// Only a renewal clears the used time and the throttle. Going down lifts the limit but
		// leaves both as they were.
		bool renewed = c.result == NOTIFY_OK && c.runtime != RUNTIME_INF;
		EXPECT_EQ(rq->rt.rt_time, renewed ? 0 : 5 * MS);
		EXPECT_EQ(rq->rt.rt_throttled, renewed ? 0 : 1);
	}
	// The run queue outlives the fixture and must not keep a pointer to its root domain.
	rq->root = nullptr;
}

} // namespace
