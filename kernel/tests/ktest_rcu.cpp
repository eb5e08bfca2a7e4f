// Read-copy-update and its sleepable variant on the running kernel. With
// one processor and no preemption, a reader is a thread that does not
// sleep: the tests hold one on the processor across several ticks and
// check that nothing waiting for a grace period got through meanwhile.
#include <quarn/bottom_half.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/rcuclassic.h>
#include <quarn/sched.h>
#include <quarn/srcu.h>
#include <quarn/string.h>
#include <asm/irqflags.h>
#include <asm/pda.h>

namespace {

int plain_count;
void count_plain(struct rcu_head *head) { plain_count++; }

void grace_periods_advance(struct ktest *t)
{
	long before = rcu_batches_completed();
	synchronize_rcu();
	long after = rcu_batches_completed();
	KEXPECT(t, after - before >= 1);
	// Start-up and earlier suites ended batches already.
	KEXPECT(t, after != RCU_FIRST_BATCH);
}

// Once threads run, a waiter sleeps through the grace period: a thread
// woken just before the wait gets the processor meanwhile.
struct bystander_state {
	int ran;
	struct completion done;
};

int bystander_thread(void *data)
{
	auto *b = static_cast<bystander_state *>(data);
	WRITE_ONCE(b->ran, 1);
	complete(&b->done);
	return 0;
}

void waiters_sleep_through_the_grace_period(struct ktest *t)
{
	static bystander_state b;
	struct row {
		const char *what;
		void (*wait)(void);
	} rows[] = {
		{"synchronize_rcu", synchronize_rcu},
		{"rcu_barrier", rcu_barrier},
		{"rcu_barrier_bh", rcu_barrier_bh},
	};
	for (const row &r : rows) {
		b = {};
		init_completion(&b.done);
		struct task_struct *k = kthread_run(bystander_thread, &b, "ktest-bystander");
		KEXPECT(t, !IS_ERR(k));
		if (IS_ERR(k))
			return;
		r.wait();
		if (!READ_ONCE(b.ran))
			ktest_fail(t, __FILE__, __LINE__, "%s kept the processor", r.what);
		wait_for_completion(&b.done);
	}
}

constexpr int MANY = 10001;
struct rcu_head many_heads[MANY];

void ten_thousand_and_one_callbacks_run(struct ktest *t)
{
	plain_count = 0;
	for (auto &h : many_heads)
		call_rcu(&h, count_plain);
	// Past the high mark the per-pass limit is lifted, and this processor
	// is pushed to reschedule.
	KEXPECT_EQ(t, rcu_cpu_data(smp_processor_id())->run_limit, RCU_RUN_ALL);
	KEXPECT(t, test_tsk_need_resched(current));
	rcu_barrier();
	KEXPECT_EQ(t, plain_count, MANY);
	KEXPECT_EQ(t, rcu_cpu_data(smp_processor_id())->run_limit, 10);
	KEXPECT_EQ(t, rcu_cpu_data(smp_processor_id())->queued, 0);
}

// The reader queues a callback inside its section and wakes a writer that
// will call synchronize_rcu; neither may get through before the section
// ends, though ticks and software interrupts keep coming.
struct reader_state {
	struct rcu_head head;
	int cb_ran;
	int section_over;
	int cb_ran_in_section;
	int writer_ran_in_section;
	unsigned long ticks_in_section;
	int writer_saw_section_over;
	int writer_returned;
	struct task_struct *writer;
	struct completion reader_done, writer_done;
};

reader_state rs;

void reader_cb(struct rcu_head *head)
{
	WRITE_ONCE(rs.cb_ran, 1);
}

int reader_thread(void *unused)
{
	rcu_read_lock();
	call_rcu(&rs.head, reader_cb);
	wake_up_process(rs.writer);
	unsigned long j = jiffies;
	while (jiffies - j < 10)
		cpu_relax();
	rs.ticks_in_section = jiffies - j;
	rs.cb_ran_in_section = READ_ONCE(rs.cb_ran);
	rs.writer_ran_in_section = READ_ONCE(rs.writer_returned);
	WRITE_ONCE(rs.section_over, 1);
	rcu_read_unlock();
	complete(&rs.reader_done);
	return 0;
}

int writer_thread(void *unused)
{
	// Woken from inside the reader's section.
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule();
	synchronize_rcu();
	rs.writer_saw_section_over = READ_ONCE(rs.section_over);
	WRITE_ONCE(rs.writer_returned, 1);
	complete(&rs.writer_done);
	return 0;
}

void grace_period_waits_for_earlier_reader(struct ktest *t)
{
	rs = {};
	init_completion(&rs.reader_done);
	init_completion(&rs.writer_done);
	rs.writer = kthread_create(writer_thread, nullptr, "ktest-writer");
	KEXPECT(t, !IS_ERR(rs.writer));
	if (IS_ERR(rs.writer))
		return;
	wake_up_process(rs.writer);
	msleep(2); // until the writer waits for its wake-up
	struct task_struct *r = kthread_run(reader_thread, nullptr, "ktest-reader");
	KEXPECT(t, !IS_ERR(r));
	if (IS_ERR(r))
		return;
	wait_for_completion(&rs.reader_done);
	wait_for_completion(&rs.writer_done);
	KEXPECT(t, rs.ticks_in_section >= 10);
	KEXPECT_EQ(t, rs.cb_ran_in_section, 0);
	KEXPECT_EQ(t, rs.writer_ran_in_section, 0);
	KEXPECT_EQ(t, rs.writer_saw_section_over, 1);
	// The callback needs nobody to wait for it: the ticks of the idle
	// loop end its grace period.
	ktest_wait_until([&] { return READ_ONCE(rs.cb_ran) != 0; });
	KEXPECT_EQ(t, rs.cb_ran, 1);
}

// Readers that begin while the writer waits do not hold it up: a thread
// keeps entering short sections, with a sleep between two of them.
struct churn_state {
	int stop;
	unsigned long sections;
	struct completion done;
};

int churn_thread(void *data)
{
	auto *c = static_cast<churn_state *>(data);
	while (!READ_ONCE(c->stop)) {
		rcu_read_lock();
		for (int i = 0; i < 1000; i++)
			cpu_relax();
		rcu_read_unlock();
		c->sections++;
		schedule_timeout_uninterruptible(1);
	}
	complete(&c->done);
	return 0;
}

void grace_period_ignores_later_readers(struct ktest *t)
{
	static churn_state c;
	c = {};
	init_completion(&c.done);
	struct task_struct *k = kthread_run(churn_thread, &c, "ktest-churn");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	msleep(5);
	// A starved host makes any one round long; a writer held up by the
	// later readers makes every round long.
	unsigned long best = ~0ul;
	for (int i = 0; i < 10; i++) {
		unsigned long j = jiffies;
		synchronize_rcu();
		if (jiffies - j < best)
			best = jiffies - j;
		msleep(1);
	}
	if (best > 20)
		ktest_fail(t, __FILE__, __LINE__, "synchronize_rcu took at least %lu jiffies in each of 10 rounds",
			   best);
	WRITE_ONCE(c.stop, 1);
	wait_for_completion(&c.done);
	KEXPECT(t, c.sections > 5);
}

int bh_count;
void count_bh(struct rcu_head *head) { bh_count++; }

void barrier_waits_for_queued_callbacks(struct ktest *t)
{
	static struct rcu_head heads[100], bh_heads[100];
	plain_count = 0;
	bh_count = 0;
	for (auto &h : heads)
		call_rcu(&h, count_plain);
	for (auto &h : bh_heads)
		call_rcu_bh(&h, count_bh);
	rcu_barrier();
	KEXPECT_EQ(t, plain_count, 100);
	rcu_barrier_bh();
	KEXPECT_EQ(t, bh_count, 100);

	// The same from a thread that sleeps while it waits for others.
	plain_count = 0;
	for (auto &h : heads)
		call_rcu(&h, count_plain);
	rcu_barrier_sched();
	KEXPECT_EQ(t, plain_count, 100);
	// Nothing queued: it still returns.
	rcu_barrier();
}

// SRCU: a reader that sleeps inside its section.
struct srcu_reader {
	struct srcu_struct *sp;
	unsigned int sleep_ms;
	long after_generation; // enters only once the grace periods got here
	int inside, left;
	struct completion entered, done;
};

int srcu_reader_thread(void *data)
{
	auto *r = static_cast<srcu_reader *>(data);
	while (srcu_batches_completed(r->sp) < r->after_generation)
		schedule_timeout_uninterruptible(1);
	int idx = srcu_read_lock(r->sp);
	WRITE_ONCE(r->inside, 1);
	complete(&r->entered);
	msleep(r->sleep_ms);
	WRITE_ONCE(r->left, 1);
	srcu_read_unlock(r->sp, idx);
	complete(&r->done);
	return 0;
}

void synchronize_srcu_waits_for_sleeping_reader(struct ktest *t)
{
	static struct srcu_struct sp;
	static srcu_reader r;
	KEXPECT_EQ(t, init_srcu_struct(&sp), 0);
	r = {};
	r.sp = &sp;
	r.sleep_ms = 50;
	init_completion(&r.entered);
	init_completion(&r.done);
	struct task_struct *k = kthread_run(srcu_reader_thread, &r, "ktest-srcu");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	wait_for_completion(&r.entered);
	long gen = srcu_batches_completed(&sp);
	unsigned long j = jiffies;
	synchronize_srcu(&sp);
	KEXPECT_EQ(t, READ_ONCE(r.left), 1);
	KEXPECT(t, jiffies - j >= 40);
	KEXPECT_EQ(t, srcu_batches_completed(&sp) - gen, 1);
	wait_for_completion(&r.done);

	// A reader that comes after the flip does not hold the writer up.
	static srcu_reader late;
	late = {};
	late.sp = &sp;
	late.sleep_ms = 300;
	late.after_generation = srcu_batches_completed(&sp) + 1;
	init_completion(&late.entered);
	init_completion(&late.done);
	r = {};
	r.sp = &sp;
	r.sleep_ms = 30;
	init_completion(&r.entered);
	init_completion(&r.done);
	k = kthread_run(srcu_reader_thread, &r, "ktest-srcu");
	struct task_struct *k2 = kthread_run(srcu_reader_thread, &late, "ktest-srcu-late");
	KEXPECT(t, !IS_ERR(k) && !IS_ERR(k2));
	if (IS_ERR(k) || IS_ERR(k2))
		return;
	wait_for_completion(&r.entered);
	synchronize_srcu(&sp);
	KEXPECT_EQ(t, READ_ONCE(r.left), 1);
	KEXPECT_EQ(t, READ_ONCE(late.inside), 1);
	KEXPECT_EQ(t, READ_ONCE(late.left), 0);
	wait_for_completion(&r.done);
	wait_for_completion(&late.done);

	// Without readers it does not poll: it sleeps only in its three grace
	// periods, once each.
	u64 slept = current->nr_voluntary_switches;
	synchronize_srcu(&sp);
	KEXPECT(t, current->nr_voluntary_switches - slept <= 3);

	// Cleaning up under a reader warns and keeps the counters.
	int idx = srcu_read_lock(&sp);
	ktest_capture_start();
	cleanup_srcu_struct(&sp);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "WARNING: at ");
	KEXPECT(t, sp.reader_counts != nullptr);
	srcu_read_unlock(&sp, idx);
	cleanup_srcu_struct(&sp);
	KEXPECT(t, sp.reader_counts == nullptr);
}

// The bottom-half flavour: a section with bottom halves disabled holds
// its callbacks back; outside one, ticks in kernel mode end its grace
// periods without any sleep.
int bh_cb_ran;
void note_bh_cb(struct rcu_head *head) { WRITE_ONCE(bh_cb_ran, 1); }

void bh_flavour_waits_for_bh_disabled_section(struct ktest *t)
{
	static struct rcu_head head;
	bh_cb_ran = 0;
	local_bh_disable();
	call_rcu_bh(&head, note_bh_cb);
	unsigned long j = jiffies;
	while (jiffies - j < 10)
		cpu_relax();
	int ran_inside = READ_ONCE(bh_cb_ran);
	local_bh_enable();
	KEXPECT_EQ(t, ran_inside, 0);
	// Spun, never slept: only the ticks can end the grace period. The
	// bound is for a hang only.
	j = jiffies;
	while (!READ_ONCE(bh_cb_ran) && jiffies - j < KTEST_HANG_TICKS)
		cpu_relax();
	KEXPECT_EQ(t, READ_ONCE(bh_cb_ran), 1);
}

} // namespace

KTEST_SUITE(rcu, "rcu", KTEST_LATE,
	    {"grace periods advance", grace_periods_advance},
	    {"waiters sleep through the grace period", waiters_sleep_through_the_grace_period},
	    {"10001 callbacks all run", ten_thousand_and_one_callbacks_run},
	    {"grace period waits for an earlier reader", grace_period_waits_for_earlier_reader},
	    {"grace period ignores later readers", grace_period_ignores_later_readers},
	    {"rcu_barrier waits for queued callbacks", barrier_waits_for_queued_callbacks},
	    {"bottom-half flavour waits for a bottom-half section", bh_flavour_waits_for_bh_disabled_section},
	    {"synchronize_srcu waits for a sleeping reader", synchronize_srcu_waits_for_sleeping_reader});
