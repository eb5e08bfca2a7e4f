// Cross-processor calls on the host with three online processors out of
// four: the interrupts are delivered at once (or held back) by running
// the handlers as the target processor, so that where a function ran, how
// often, which interrupts were sent and when records are freed can be
// seen.
#include <quarn/smp.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/rcupdate.h>
#include <quarn/slab.h>
#include <asm/irqflags.h>
#include <asm/pda.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "host_shims.h"

// Plays all processors on one host thread: as_cpu changes host_pda.cpunumber while a handler runs,
// and note appends to runs where it was called. The fake senders log to ipis and, with deliver
// set, run the handlers before they return. With deliver clear, a test calls as_cpu itself and
// must not ask the call to wait, as nothing else would do the target's part. Records handed to
// call_rcu stay in rcu_pending until grace_period runs their callbacks, which has to happen before
// live is compared with 0. SetUp resets all this shared state.
extern "C" int init_call_single_data(void);

namespace {

bool deliver = true; // run the handlers when the interrupt is sent
bool fail_alloc;
long live; // our allocations not yet freed
std::vector<std::string> ipis;
std::vector<struct rcu_head *> rcu_pending;

struct run {
	int cpu;
	bool irqs_off;
	long tag;
};
std::vector<run> runs;

// info is not followed; its pointer value serves as the tag.
void note(void *info) { runs.push_back({smp_processor_id(), irqs_disabled() != 0, (long)info}); }

void as_cpu(int cpu, void (*handler)(void))
{
	unsigned int me = host_pda.cpunumber;
	unsigned long flags;
	// Handlers run with interrupts off, as they would in a real interrupt; note records this in
	// irqs_off.
	local_irq_save(flags);
	host_pda.cpunumber = (unsigned int)cpu;
	handler();
	host_pda.cpunumber = me;
	local_irq_restore(flags);
}

} // namespace

extern "C" {
void *__kmalloc(size_t size, gfp_t flags)
{
	if (fail_alloc)
		return nullptr;
	live++;
	return malloc(size);
}
void kfree(const void *p)
{
	if (!p)
		return;
	live--;
	free(const_cast<void *>(p));
}
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	// Kept and not run at once, so a test can see that a record is still there until the grace
	// period ends.
	head->func = func;
	rcu_pending.push_back(head);
}
void arch_send_call_function_single_ipi(int cpu)
{
	// Logged before delivery, so a held-back interrupt is seen too, and one sent from within a
	// handler comes after it.
	ipis.push_back("single " + std::to_string(cpu));
	if (deliver)
		as_cpu(cpu, generic_smp_call_function_single_interrupt);
}
void arch_send_call_function_ipi(cpumask_t mask)
{
	char buf[32];
	// The mask is shown in hex: processors 1 and 2 are bits 2 and 4, giving "mask 6".
	snprintf(buf, sizeof(buf), "mask %lx", mask.bits[0]);
	ipis.push_back(buf);
	int cpu;
	if (deliver)
		for_each_cpu_mask(cpu, mask)
			as_cpu(cpu, generic_smp_call_function_interrupt);
}
} // extern "C"

namespace {

class smp_call : public ::testing::Test {
protected:
	void SetUp() override
	{
		cpus_clear(cpu_possible_map);
		// Four are possible but 0 to 2 are online, which leaves 3 as the offline one.
		for (int i = 0; i < 4; i++)
			cpu_set(i, cpu_possible_map);
		cpu_online_map = cpumask_of_cpu(0);
		cpu_set(1, cpu_online_map);
		cpu_set(2, cpu_online_map);
		host_pda.cpunumber = 0;
		init_call_single_data();
		deliver = true;
		fail_alloc = false;
		live = 0;
		ipis.clear();
		runs.clear();
		rcu_pending.clear();
		host_log.clear();
	}
	void TearDown() override
	{
		grace_period();
		EXPECT_EQ(live, 0);
		cpu_online_map = CPU_MASK_CPU0;
	}
	static void grace_period()
	{
		std::vector<struct rcu_head *> heads;
		// Taken out first, since a callback that queued another head would change the vector
		// during the loop.
		heads.swap(rcu_pending);
		for (struct rcu_head *h : heads)
			h->func(h);
	}
	static std::vector<int> cpus_run()
	{
		std::vector<int> v;
		for (const run &r : runs)
			v.push_back(r.cpu);
		return v;
	}
};

TEST_F(smp_call, a_single_call_runs_once_on_its_target_in_interrupt_context)
{
	for (int wait = 0; wait < 2; wait++) {
		runs.clear();
		ipis.clear();
		EXPECT_EQ(smp_call_function_single(2, note, nullptr, wait), 0) << wait;
		EXPECT_EQ(cpus_run(), std::vector<int>{2}) << wait;
		EXPECT_TRUE(runs[0].irqs_off) << wait;
		EXPECT_EQ(ipis, std::vector<std::string>{"single 2"}) << wait;
		EXPECT_EQ(live, 0) << wait; // a record of ours was freed by the target
	}
	EXPECT_EQ(host_log, "");
}

TEST_F(smp_call, a_call_to_the_callers_own_processor_runs_at_once)
{
	EXPECT_EQ(smp_call_function_single(0, note, nullptr, 0), 0);
	EXPECT_EQ(cpus_run(), std::vector<int>{0});
	EXPECT_TRUE(runs[0].irqs_off);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_TRUE(ipis.empty());
}

TEST_F(smp_call, a_call_to_a_processor_that_is_not_there_fails_and_runs_nothing)
{
	// 3 is possible but offline; 64 lies just past a 64-bit mask word, and -1 would turn into a
	// huge index if taken as unsigned.
	for (int cpu : {3, 4, 63, 64, 1000, -1}) {
		EXPECT_EQ(smp_call_function_single(cpu, note, nullptr, 1), -ENXIO) << cpu;
		EXPECT_EQ(smp_call_function_single(cpu, note, nullptr, 0), -ENXIO) << cpu;
	}
	EXPECT_TRUE(runs.empty());
	EXPECT_TRUE(ipis.empty());
	EXPECT_EQ(live, 0);
}

TEST_F(smp_call, a_mask_reaches_its_online_members_other_than_the_caller)
{
	// The caller and offline members are dropped before the way of sending is chosen: {0, 2, 3}
	// leaves just 2, so it goes out as a single call and not as a mask.
	struct row {
		const char *what;
		std::vector<int> mask;
		std::vector<int> ran;
		std::vector<std::string> ipis;
	} rows[] = {
		{"only the caller", {0}, {}, {}},
		{"an offline processor only", {3}, {}, {}},
		{"one other: the single queue", {0, 2, 3}, {2}, {"single 2"}},
		{"all of them", {0, 1, 2, 3}, {1, 2}, {"mask 6"}},
	};
	for (const row &r : rows) {
		for (int wait = 0; wait < 2; wait++) {
			runs.clear();
			ipis.clear();
			cpumask_t mask = CPU_MASK_NONE;
			for (int c : r.mask)
				cpu_set(c, mask);
			EXPECT_EQ(smp_call_function_mask(mask, note, nullptr, wait), 0) << r.what;
			EXPECT_EQ(cpus_run(), r.ran) << r.what << ", wait " << wait;
			EXPECT_EQ(ipis, r.ipis) << r.what << ", wait " << wait;
			// A record for several is freed only after a grace period.
			EXPECT_EQ(live, (long)rcu_pending.size()) << r.what;
			grace_period();
			EXPECT_EQ(live, 0) << r.what;
		}
	}
	EXPECT_EQ(host_log, "");
}

TEST_F(smp_call, without_memory_a_call_still_happens_and_waits)
{
	// With no record from the allocator, the call uses one on the caller's stack and so has to
	// wait, although wait is 0.
	fail_alloc = true;
	EXPECT_EQ(smp_call_function_single(1, note, nullptr, 0), 0);
	EXPECT_EQ(cpus_run(), std::vector<int>{1});

	runs.clear();
	ipis.clear();
	EXPECT_EQ(smp_call_function(note, nullptr, 0), 0);
	// note ran once on each, so the extra single interrupts below did not run it again.
	EXPECT_EQ(cpus_run(), (std::vector<int>{1, 2}));
	// Each target is seen past the record on our stack before we return.
	EXPECT_EQ(ipis, (std::vector<std::string>{"mask 6", "single 1", "single 2"}));
	EXPECT_TRUE(rcu_pending.empty());
}

TEST_F(smp_call, on_each_cpu_runs_everywhere_once_the_callers_processor_last)
{
	EXPECT_EQ(on_each_cpu(note, nullptr, 1), 0);
	EXPECT_EQ(cpus_run(), (std::vector<int>{1, 2, 0}));
	EXPECT_TRUE(runs.back().irqs_off);
	EXPECT_FALSE(irqs_disabled());
}

TEST_F(smp_call, calls_queued_behind_a_pending_interrupt_send_no_other_and_run_in_order)
{
	deliver = false;
	EXPECT_EQ(smp_call_function_single(1, note, (void *)1, 0), 0);
	EXPECT_EQ(smp_call_function_single(1, note, (void *)2, 0), 0);
	// The second call finds the queue in use and relies on the interrupt already sent, whose
	// handler will take both.
	EXPECT_EQ(ipis, std::vector<std::string>{"single 1"});
	EXPECT_TRUE(runs.empty());

	as_cpu(1, generic_smp_call_function_single_interrupt);
	ASSERT_EQ(runs.size(), 2u);
	EXPECT_EQ(runs[0].tag, 1);
	EXPECT_EQ(runs[1].tag, 2);
	EXPECT_EQ(cpus_run(), (std::vector<int>{1, 1}));

	// The queue is empty again: the next call interrupts anew.
	deliver = true;
	EXPECT_EQ(smp_call_function_single(1, note, nullptr, 0), 0);
	EXPECT_EQ(ipis, (std::vector<std::string>{"single 1", "single 1"}));
}

TEST_F(smp_call, a_mask_record_is_left_only_by_the_last_target)
{
	deliver = false;
	EXPECT_EQ(smp_call_function(note, nullptr, 0), 0);
	// Processor 2 drops out of the record, which has to stay queued because 1 has yet to run it.
	as_cpu(2, generic_smp_call_function_interrupt);
	EXPECT_TRUE(rcu_pending.empty());
	as_cpu(2, generic_smp_call_function_interrupt); // a second interrupt runs nothing again
	as_cpu(1, generic_smp_call_function_interrupt);
	EXPECT_EQ(cpus_run(), (std::vector<int>{2, 1}));
	EXPECT_EQ(rcu_pending.size(), 1u);
	EXPECT_EQ(host_log, "");
}

TEST_F(smp_call, calls_made_with_interrupts_off_are_reported_and_still_made)
{
	unsigned long flags;
	local_irq_save(flags);
	// The mask holds the caller as well, which is left out as usual. The warning is due because
	// two processors that wait for each other with interrupts off would never finish.
	EXPECT_EQ(smp_call_function_mask(cpu_online_map, note, nullptr, 0), 0);
	local_irq_restore(flags);
	EXPECT_EQ(cpus_run(), (std::vector<int>{1, 2}));
	EXPECT_NE(host_log.find("WARNING"), std::string::npos);
}

} // namespace
