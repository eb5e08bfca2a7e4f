// The vector allocator over a fake APIC driver: the order vectors are
// handed out in, exhaustion, logical and physical domains, and a move with
// its clean-up.
#include <quarn/irq.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/hw_irq.h>
#include <asm/ptrace.h>
#include <quarn/acpi.h>
#include <asm/processor.h>
#include <asm/mpspec.h>
#include "host_shims.h"
#include "apic_neighbours.h"
#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace {

// Drives the vector allocator on a simulated machine: a fake APIC driver decides which processors
// share a vector and records the interrupts it is told to send. Tests call assign_irq_vector or
// create_irq, then compare irq_cfg with the processors' vector tables. A move is played out by
// hand: arrive poses as the interrupt on a chosen processor, and the test then runs the clean-up
// handler itself. SetUp does not itself clear irq_cfg, the recorded interrupts or logical_domains,
// so each case expects to start from fresh allocator state.
struct sent_ipi {
	u64 mask;
	int vector;
	bool operator==(const sent_ipi &o) const { return mask == o.mask && vector == o.vector; }
};
std::vector<sent_ipi> ipis;
bool logical_domains;
struct entry_regs frame;

// Logical mode puts processors 0 to 7 in one domain (0xff) whatever cpu is; physical mode gives
// each processor a domain of its own.
cpumask_t fake_domain(int cpu)
{
	if (logical_domains) {
		cpumask_t m = {{0xfful}};
		return m;
	}
	return cpumask_of_cpu(cpu);
}
cpumask_t fake_targets(void) { return cpu_online_map; }
void fake_send(cpumask_t mask, int vector) { ipis.push_back({mask.bits[0], vector}); }

struct genapic fake_driver = {
	.name = "fake",
	.target_cpus = fake_targets,
	.vector_domain = fake_domain,
	.send_ipi_mask = fake_send,
};

// The processors' own vectors as the interrupt set-up reserves them.
void reserve_system_vectors()
{
	// The lowest of these, 0xef, becomes first_system_vector and so the end of the range for
	// devices.
	for (int v : {0xfd, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xfc, 0xfb, 0xfa, 0xf9, 0xef, 0xff, 0xfe})
		alloc_system_vector(v);
}

cpumask_t cpus(u64 bits)
{
	cpumask_t m = {{bits}};
	return m;
}

class vector_alloc : public ::testing::Test {
protected:
	void SetUp() override
	{
		genapic = &fake_driver;
		cpu_online_map = cpus(1);
		reserve_system_vectors();
		host_pda.cpunumber = 0;
	}
	// The interrupt as it arrives at vector v on processor cpu.
	void arrive(unsigned int irq, int cpu, int v)
	{
		host_pda.cpunumber = cpu;
		// The vector is stored inverted in orig_ax, and the frame reaches the allocator through
		// the get_irq_regs stub. Processor 0 is put back afterwards because the tests run the
		// clean-up there.
		frame.orig_ax = ~(unsigned long)v;
		irq_complete_move(irq);
		host_pda.cpunumber = 0;
	}
};

} // namespace

extern "C" {
u32 host_apic_read(u32 reg) { return 0; }
void host_apic_write(u32 reg, u32 v) {}
struct entry_regs *get_irq_regs(void) { return &frame; }
}

TEST_F(vector_alloc, hands_out_every_device_vector_in_steps_of_eight)
{
	EXPECT_EQ(first_system_vector, 0xef);
	std::vector<int> got;
	int irq = 16;
	for (; irq < NR_IRQS; irq++) {
		int err = assign_irq_vector(irq, cpus(1));
		if (err) {
			EXPECT_EQ(err, -ENOSPC);
			break;
		}
		got.push_back(irq_cfg[irq].vector);
	}
	ASSERT_GE(got.size(), 24u);
	std::vector<int> start(got.begin(), got.begin() + 3);
	EXPECT_EQ(start, (std::vector<int>{0x49, 0x51, 0x59}));
	// After the last candidate below the system vectors the next class
	// offset starts over from the bottom.
	auto wrap = std::find(got.begin(), got.end(), 0x42);
	ASSERT_NE(wrap, got.end());
	// 0xe9 + 8 is 0xf1, past 0xef, so the search goes on at 0x42.
	EXPECT_EQ(*(wrap - 1), 0xe9);
	EXPECT_EQ(*(wrap + 1), 0x4a);
	std::set<int> distinct(got.begin(), got.end());
	EXPECT_EQ(distinct.size(), got.size());
	EXPECT_EQ(distinct.count(0x80), 0u);
	EXPECT_EQ(*distinct.begin(), 0x41);
	EXPECT_LT(*distinct.rbegin(), 0xef);
	// Every vector from 0x41 to 0xee but the system-call gate.
	EXPECT_EQ(got.size(), (size_t)(0xef - 0x41 - 1));
	// The 173 vectors belong to interrupts 16 to 188 in the order they were handed out, so a table
	// entry is 16 plus the vector's position.
	for (int v : got)
		EXPECT_EQ(vector_irq_of(0)[v], 16 + (int)(std::find(got.begin(), got.end(), v) - got.begin()));
	// No vector left: a new interrupt fails although numbers remain.
	EXPECT_EQ(create_irq(), -ENOSPC);
}

TEST_F(vector_alloc, legacy_lines_keep_their_vectors_and_a_second_call_keeps_the_vector)
{
	EXPECT_EQ(assign_irq_vector(0, cpus(1)), 0);
	EXPECT_EQ(irq_cfg[0].vector, 0x30);
	EXPECT_EQ(assign_irq_vector(20, cpus(1)), 0);
	int v = irq_cfg[20].vector;
	EXPECT_EQ(assign_irq_vector(20, cpus(1)), 0);
	EXPECT_EQ(irq_cfg[20].vector, v);
	EXPECT_FALSE(irq_cfg[20].move_in_progress);
}

TEST_F(vector_alloc, a_logical_domain_maps_the_vector_on_every_online_processor)
{
	logical_domains = true;
	cpu_online_map = cpus(0x7);
	ASSERT_EQ(assign_irq_vector(30, cpus(0x2)), 0);
	int v = irq_cfg[30].vector;
	EXPECT_EQ(irq_cfg[30].domain.bits[0], 0xffu);
	for (int cpu = 0; cpu < 3; cpu++)
		EXPECT_EQ(vector_irq_of(cpu)[v], 30) << cpu;
	// Processor 3 is in the domain but offline, so its table is not filled.
	EXPECT_EQ(vector_irq_of(3)[v], -1);
}

TEST_F(vector_alloc, a_move_keeps_the_old_vector_until_the_new_one_is_used)
{
	cpu_online_map = cpus(0x3);
	ASSERT_EQ(assign_irq_vector(40, cpus(0x1)), 0);
	int old_v = irq_cfg[40].vector;
	ASSERT_EQ(assign_irq_vector(40, cpus(0x2)), 0);
	int new_v = irq_cfg[40].vector;
	EXPECT_TRUE(irq_cfg[40].move_in_progress);
	EXPECT_EQ(vector_irq_of(0)[old_v], 40);
	EXPECT_EQ(vector_irq_of(1)[new_v], 40);
	// Another move is refused while this one is unfinished, and again below while its clean-up is
	// outstanding.
	EXPECT_EQ(assign_irq_vector(40, cpus(0x1)), -EBUSY);

	// Still arriving at the old vector: nothing changes.
	arrive(40, 0, old_v);
	EXPECT_TRUE(irq_cfg[40].move_in_progress);
	EXPECT_TRUE(ipis.empty());

	arrive(40, 1, new_v);
	EXPECT_FALSE(irq_cfg[40].move_in_progress);
	EXPECT_EQ(irq_cfg[40].move_cleanup_count, 1u);
	// The clean-up interrupt goes only to processor 0, the old domain; the count of 1 is the
	// clean-up still awaited.
	EXPECT_EQ(ipis, (std::vector<sent_ipi>{{0x1, IRQ_MOVE_CLEANUP_VECTOR}}));
	EXPECT_EQ(assign_irq_vector(40, cpus(0x1)), -EBUSY);

	// The clean-up runs on the old processor.
	irq_move_cleanup_interrupt(&frame);
	EXPECT_EQ(vector_irq_of(0)[old_v], -1);
	EXPECT_EQ(vector_irq_of(1)[new_v], 40);
	EXPECT_EQ(irq_cfg[40].move_cleanup_count, 0u);
	EXPECT_EQ(assign_irq_vector(40, cpus(0x2)), 0);
}

TEST_F(vector_alloc, a_returning_processor_drops_interrupts_moved_away)
{
	cpu_online_map = cpus(0x5);
	ASSERT_EQ(assign_irq_vector(50, cpus(0x4)), 0);
	ASSERT_EQ(assign_irq_vector(51, cpus(0x4)), 0);
	int v50 = irq_cfg[50].vector, v51 = irq_cfg[51].vector;
	// Processor 2 goes down and 50 moves to processor 0 meanwhile.
	cpu_online_map = cpus(0x1);
	ASSERT_EQ(assign_irq_vector(50, cpus(0x1)), 0);
	arrive(50, 0, irq_cfg[50].vector);
	// Processor 2, the whole of the old domain, is offline, so nobody can clean up and its table
	// still names 50.
	EXPECT_EQ(irq_cfg[50].move_cleanup_count, 0u);
	EXPECT_EQ(vector_irq_of(2)[v50], 50);

	setup_vector_irq(2);
	EXPECT_EQ(vector_irq_of(2)[v50], -1);
	EXPECT_EQ(vector_irq_of(2)[v51], 51);
	EXPECT_EQ(vector_irq_of(2)[0x30], 0);
}

TEST_F(vector_alloc, dynamic_interrupts_come_from_the_top_and_go_back)
{
	int irq = create_irq();
	EXPECT_EQ(irq, NR_IRQS - 1);
	int v = irq_cfg[irq].vector;
	EXPECT_EQ(vector_irq_of(0)[v], irq);
	EXPECT_EQ(create_irq(), NR_IRQS - 2);
	destroy_irq(irq);
	EXPECT_EQ(irq_cfg[irq].vector, 0);
	EXPECT_EQ(vector_irq_of(0)[v], -1);
	// The freed number is the highest free one again, so it is chosen before NR_IRQS - 3.
	EXPECT_EQ(create_irq(), NR_IRQS - 1);
}
