// Software interrupts and tasklets on one processor.
#include <gtest/gtest.h>
#include <string>
#include <quarn/interrupt.h>
#include <quarn/hardirq.h>
#include <quarn/bottom_half.h>
#include <quarn/percpu.h>
#include <quarn/sched.h>
#include <quarn/cpumask.h>
#include <asm/irqflags.h>
#include "../../tools/host/host_shims.h"

// Raises softirqs and tasklets on the one host processor and reads from trace what ran and in
// which order. A raise sets a bit in host_pda.__softirq_pending, which is worked off at irq_exit
// or local_bh_enable, or left to the thread. That thread is a fake: wake_up_process just counts,
// so bits left to it stay set. Each test must end with the preempt count at 0 and interrupts on.
DECLARE_PER_CPU(struct task_struct *, ksoftirqd);

static int wakeups;
extern "C" void rcu_bh_qsctr_inc(int) {}
extern "C" {
int wake_up_process(struct task_struct *p)
{
	wakeups++;
	return 1;
}
void do_softirq(void)
{
	// Inside an interrupt or with softirqs disabled nothing runs; the bits wait for the outer
	// level to end.
	if (in_interrupt())
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (host_pda.__softirq_pending)
		__do_softirq();
	local_irq_restore(flags);
}
}

static std::string trace;
static int passes;
static bool reraise;
static void act_timer(struct softirq_action *)
{
	passes++;
	trace += "timer ";
	// An action runs with the softirq count raised but hardware interrupts on.
	EXPECT_TRUE(in_softirq());
	EXPECT_FALSE(irqs_disabled());
	if (reraise)
		raise_softirq(TIMER_SOFTIRQ);
}
static void act_rcu(struct softirq_action *) { trace += "rcu "; }

static struct task_struct sleeper;

class softirq_fixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		cpu_set(0, cpu_possible_map);
		softirq_init();
		open_softirq(TIMER_SOFTIRQ, act_timer);
		open_softirq(RCU_SOFTIRQ, act_rcu);
		trace.clear();
		passes = 0;
		reraise = false;
		wakeups = 0;
		sleeper.state = 1; // sleeping
		per_cpu(ksoftirqd, 0) = &sleeper;
		host_pda.__softirq_pending = 0;
		preempt_count() = 0;
	}
	void TearDown() override
	{
		EXPECT_EQ(preempt_count(), 0u);
		EXPECT_FALSE(irqs_disabled());
	}
	// A hardware interrupt whose handler runs fn.
	template <class F> void hardirq(F fn)
	{
		// Interrupts go off before irq_enter, as the processor does it, and come on again only
		// after irq_exit.
		local_irq_disable();
		irq_enter();
		fn();
		irq_exit();
		local_irq_enable();
	}
};

TEST_F(softirq_fixture, raised_in_hardirq_runs_at_exit_in_order)
{
	hardirq([] {
		// Raised in reverse to show that the softirq number sets the order, not the raise.
		raise_softirq(RCU_SOFTIRQ);
		raise_softirq(TIMER_SOFTIRQ);
		local_bh_disable();
		local_bh_enable();
		EXPECT_EQ(trace, "") << "a bh enable in a hard interrupt runs nothing";
	});
	EXPECT_EQ(trace, "timer rcu ");
	EXPECT_EQ(wakeups, 0);
}

TEST_F(softirq_fixture, process_context_wakes_thread_or_runs_at_bh_enable)
{
	raise_softirq(TIMER_SOFTIRQ);
	EXPECT_EQ(wakeups, 1);
	EXPECT_EQ(trace, "");
	// The fake thread will not clear the bit, so it is done by hand before the second half.
	host_pda.__softirq_pending = 0;

	local_bh_disable();
	raise_softirq(TIMER_SOFTIRQ);
	EXPECT_EQ(wakeups, 1) << "with softirqs disabled the thread is not woken";
	EXPECT_EQ(trace, "");
	local_bh_enable();
	EXPECT_EQ(trace, "timer ");
}

TEST_F(softirq_fixture, reraising_gets_ten_passes_then_thread)
{
	reraise = true;
	hardirq([] { raise_softirq(TIMER_SOFTIRQ); });
	// The action raises itself in each pass. After the tenth the bit is still set, and the thread
	// is woken once.
	EXPECT_EQ(passes, 10);
	EXPECT_EQ(wakeups, 1);
	EXPECT_EQ(host_pda.__softirq_pending, 1u << TIMER_SOFTIRQ);
}

static int tasklet_runs;
static void tfunc(unsigned long data)
{
	tasklet_runs++;
	trace += std::to_string(data) + " ";
}

TEST_F(softirq_fixture, tasklet_queued_twice_runs_once)
{
	tasklet_runs = 0;
	struct tasklet_struct a, hi;
	tasklet_init(&a, tfunc, 1);
	tasklet_init(&hi, tfunc, 2);
	hardirq([&] {
		tasklet_queue(&a);
		// Already marked as scheduled, so this does nothing; the total of 2 is one run each for a
		// and hi.
		tasklet_queue(&a);
		tasklet_hi_queue(&hi);
	});
	EXPECT_EQ(trace, "2 1 ") << "HI runs before TASKLET";
	EXPECT_EQ(tasklet_runs, 2);
	EXPECT_EQ(a.state, 0u);
}

TEST_F(softirq_fixture, disabled_tasklet_stays_queued_until_enabled)
{
	tasklet_runs = 0;
	struct tasklet_struct a;
	tasklet_init(&a, tfunc, 3);
	tasklet_disable(&a);
	hardirq([&] { tasklet_queue(&a); });
	EXPECT_EQ(tasklet_runs, 0);
	// The softirq did run, found the tasklet disabled, and put it back with the bit raised again.
	EXPECT_TRUE(host_pda.__softirq_pending & (1u << TASKLET_SOFTIRQ));
	EXPECT_EQ(a.state, 1u << TASKLET_STATE_SCHED);
	tasklet_enable(&a);
	// An empty interrupt is enough, as its exit works off the waiting bit.
	hardirq([] {});
	EXPECT_EQ(tasklet_runs, 1);
	EXPECT_EQ(host_pda.__softirq_pending, 0u);
}

TEST_F(softirq_fixture, kill_of_queued_tasklet_leaves_it_idle)
{
	struct tasklet_struct a;
	tasklet_init(&a, tfunc, 4);
	// With softirqs disabled the queueing waits for the enable, which runs the tasklet. Left to
	// the fake thread, it would stay scheduled.
	local_bh_disable();
	tasklet_queue(&a);
	local_bh_enable();
	tasklet_kill(&a);
	EXPECT_EQ(a.state, 0u);
}
