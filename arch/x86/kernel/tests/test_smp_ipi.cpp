// The interrupts processors send each other, over a recording APIC
// driver: which send the function-call interrupt takes, the reschedule
// of an absent processor, and shoot-downs from processors sharing a
// sender slot, answered by running the handler as each target.
#include <quarn/cpumask.h>
#include <quarn/init.h>
#include <quarn/mm_types.h>
#include <quarn/percpu.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/spinlock.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/hw_irq.h>
#include <asm/pda.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/smp.h>
#include <asm/tlbflush.h>
#include <asm/uv_hub.h>
#include "apic_neighbours.h"
#include "host_shims.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct send {
	bool allbutself;
	u64 mask;
	int vector;
	// What the slot held as the interrupt went out.
	u64 pending;
	struct mm_struct *mm;
	unsigned long addr;
};
std::vector<send> sent;
bool answer_shoot_downs;
int eois_with_bit_still_set, eois;
int answering_slot = -1;

struct flush_state &slot_state(int slot) { return per_cpu(flush_state, slot); }

void record_mask(cpumask_t mask, int vector)
{
	send s = {false, mask.bits[0], vector, 0, nullptr, 0};
	bool shoot_down = vector >= INVALIDATE_TLB_VECTOR_START && vector <= INVALIDATE_TLB_VECTOR_END;
	if (shoot_down) {
		struct flush_state &f = slot_state(vector - INVALIDATE_TLB_VECTOR_START);
		s.pending = f.pending.bits[0];
		s.mm = f.mm;
		s.addr = f.addr;
	}
	sent.push_back(s);
	if (!shoot_down || !answer_shoot_downs)
		return;
	int sender = host_pda.cpunumber, cpu;
	answering_slot = vector - INVALIDATE_TLB_VECTOR_START;
	for_each_cpu_mask(cpu, mask) {
		host_pda.cpunumber = cpu;
		struct entry_regs regs = {};
		regs.orig_ax = ~(unsigned long)vector;
		smp_invalidate_interrupt(&regs);
	}
	host_pda.cpunumber = sender;
	answering_slot = -1;
}
void record_allbutself(int vector) { sent.push_back({true, 0, vector, 0, nullptr, 0}); }

u64 bits(std::initializer_list<int> cpus)
{
	u64 m = 0;
	for (int c : cpus)
		m |= 1ull << c;
	return m;
}
cpumask_t mask_of(u64 m)
{
	cpumask_t c = {};
	c.bits[0] = m;
	return c;
}

class smp_ipi : public ::testing::Test {
protected:
	struct genapic recorder = {};
	void SetUp() override
	{
		recorder.name = "recorder";
		recorder.send_ipi_mask = record_mask;
		recorder.send_ipi_allbutself = record_allbutself;
		genapic = &recorder;
		sent.clear();
		host_log.clear();
		answer_shoot_downs = true;
		eois = eois_with_bit_still_set = 0;
		host_pda = {};
		ASSERT_EQ(tlb_flush_state_init(), 0);
	}
};

} // namespace

// What the code here reads of bring-up and of the UV hub, without the
// rest of their files.
extern "C" {
pgd_t init_level4_pgt[512];
cpumask_t cpu_callout_mask;
int uv_flush_tlb_others(cpumask_t *mask, struct mm_struct *mm, unsigned long va) { return 0; }
u32 host_apic_read(u32 reg) { return 0; }
void host_apic_write(u32 reg, u32 v)
{
	if (reg != APIC_EOI)
		return;
	eois++;
	if (answering_slot >= 0 && cpu_isset(host_pda.cpunumber, slot_state(answering_slot).pending))
		eois_with_bit_still_set++;
}
}

TEST_F(smp_ipi, call_function_takes_all_but_self_only_when_nobody_is_starting)
{
	static const struct {
		const char *what;
		int self;
		u64 online, callout, mask;
		bool allbutself;
	} cases[] = {
		{"exactly the others", 0, bits({0, 1, 2, 3}), bits({0, 1, 2, 3}), bits({1, 2, 3}), true},
		{"the others of CPU 2", 2, bits({0, 1, 2, 3}), bits({0, 1, 2, 3}), bits({0, 1, 3}), true},
		{"CPU 3 still starting", 0, bits({0, 1, 2}), bits({0, 1, 2, 3}), bits({1, 2}), false},
		{"some of the others", 0, bits({0, 1, 2, 3}), bits({0, 1, 2, 3}), bits({1, 3}), false},
		{"one other", 1, bits({0, 1}), bits({0, 1}), bits({0}), true},
	};
	for (const auto &c : cases) {
		sent.clear();
		host_pda.cpunumber = c.self;
		cpu_online_map = mask_of(c.online);
		cpu_callout_mask = mask_of(c.callout);
		arch_send_call_function_ipi(mask_of(c.mask));
		ASSERT_EQ(sent.size(), 1u) << c.what;
		EXPECT_EQ(sent[0].vector, CALL_FUNCTION_VECTOR) << c.what;
		EXPECT_EQ(sent[0].allbutself, c.allbutself) << c.what;
		if (!c.allbutself) {
			EXPECT_EQ(sent[0].mask, c.mask) << c.what;
		}
	}
}

TEST_F(smp_ipi, reschedule_of_an_absent_processor_warns_and_sends_nothing)
{
	cpu_online_map = mask_of(bits({0, 1}));
	smp_send_reschedule(1);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].mask, bits({1}));
	EXPECT_EQ(sent[0].vector, RESCHEDULE_VECTOR);
	EXPECT_EQ(host_log.find("WARNING: at"), std::string::npos) << host_log;

	smp_send_reschedule(5);
	EXPECT_EQ(sent.size(), 1u);
	EXPECT_NE(host_log.find("WARNING: at"), std::string::npos) << host_log;

	// Going down, the stopped processors' tasks can still be woken: dropped
	// without a report.
	host_log.clear();
	int was = system_state;
	system_state = SYSTEM_POWER_OFF;
	cpu_online_map = mask_of(bits({0}));
	smp_send_reschedule(1);
	system_state = was;
	EXPECT_EQ(sent.size(), 1u);
	EXPECT_EQ(host_log.find("WARNING: at"), std::string::npos) << host_log;
}

// CPUs 1 and 9 share slot 1: each finds it empty, sends on 0xf1 and leaves
// it empty; CPU 3 has a slot of its own. The targets run some other space,
// so answering only clears their bits.
TEST_F(smp_ipi, senders_sharing_a_slot_flush_one_after_the_other)
{
	static struct mm_struct target_space, running_space;
	host_pda.active_mm = &running_space;
	host_pda.mmu_state = 1;
	cpu_online_map = mask_of(bits({0, 1, 2, 3, 4, 9}));
	static const struct {
		int sender;
		u64 mask;
		unsigned long addr;
		int vector;
	} flushes[] = {
		{1, bits({2, 3}), 0x7000, 0xf1},
		{9, bits({4}), FLUSH_ALL_ADDR, 0xf1},
		{3, bits({0, 9}), 0x5000, 0xf3},
	};
	for (const auto &f : flushes) {
		sent.clear();
		host_pda.cpunumber = f.sender;
		cpumask_t mask = mask_of(f.mask);
		flush_tlb_remote(&mask, &target_space, f.addr);
		host_pda.cpunumber = f.sender;
		ASSERT_EQ(sent.size(), 1u) << f.sender;
		EXPECT_EQ(sent[0].vector, f.vector) << f.sender;
		EXPECT_EQ(sent[0].mask, f.mask) << f.sender;
		EXPECT_EQ(sent[0].pending, f.mask) << f.sender;
		EXPECT_EQ(sent[0].mm, &target_space) << f.sender;
		EXPECT_EQ(sent[0].addr, f.addr) << f.sender;
		struct flush_state &s = slot_state(f.vector - INVALIDATE_TLB_VECTOR_START);
		EXPECT_TRUE(cpus_empty(s.pending)) << f.sender;
		EXPECT_EQ(s.mm, nullptr) << f.sender;
		EXPECT_EQ(s.addr, 0ul) << f.sender;
		ASSERT_TRUE(spin_trylock(&s.tlbstate_lock)) << "slot left locked by CPU " << f.sender;
		spin_unlock(&s.tlbstate_lock);
	}
	EXPECT_EQ(eois, 5);
	EXPECT_EQ(eois_with_bit_still_set, 5);
	EXPECT_EQ(host_pda.irq_tlb_count, 5u);
	EXPECT_EQ(host_pda.active_mm, &running_space);
}

// A processor that had a bit in the space's mask but went down since is
// not waited for; with nobody else left nothing is sent.
TEST_F(smp_ipi, space_flush_waits_only_for_online_holders)
{
	static struct mm_struct space;
	host_pda.active_mm = &space;
	host_pda.mmu_state = 1;
	host_pda.cpunumber = 0;
	cpu_online_map = mask_of(bits({0, 1, 2}));
	space.cpu_vm_mask = mask_of(bits({0, 2, 5}));
	flush_tlb_mm(&space);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].mask, bits({2}));
	EXPECT_EQ(sent[0].addr, FLUSH_ALL_ADDR);

	sent.clear();
	space.cpu_vm_mask = mask_of(bits({0, 5}));
	flush_tlb_mm(&space);
	EXPECT_TRUE(sent.empty());
}
