// Calls and flushes sent to other processors: each target runs the
// function once, on itself, with interrupts off; one processor has no
// others to send to.
#include <quarn/cpumask.h>
#include <quarn/ktest.h>
#include <quarn/smp.h>
#include <asm/irqflags.h>
#include <asm/pda.h>
#include <asm/pgtable.h>

namespace {

struct cpu_tally {
	int runs[NR_CPUS];
	int irqs_on;
};

void count_here(void *info)
{
	auto *t = static_cast<cpu_tally *>(info);
	__atomic_fetch_add(&t->runs[smp_processor_id()], 1, __ATOMIC_RELAXED);
	if (!irqs_disabled())
		__atomic_fetch_add(&t->irqs_on, 1, __ATOMIC_RELAXED);
}

void calls_reach_each_target_once(struct ktest *t)
{
	int me = smp_processor_id();
	int cpu;
	for (int round = 0; round < 100; round++) {
		cpu_tally all = {};
		KEXPECT_EQ(t, smp_call_function(count_here, &all, 1), 0);
		for (int c = 0; c < NR_CPUS; c++)
			if (all.runs[c] != (cpu_online(c) && c != me ? 1 : 0)) {
				ktest_fail(t, __FILE__, __LINE__, "round %d: CPU %d ran %d times", round, c, all.runs[c]);
				return;
			}
		KEXPECT_EQ(t, all.irqs_on, 0);
	}
	for_each_online_cpu(cpu) {
		cpu_tally one = {};
		KEXPECT_EQ(t, smp_call_function_single(cpu, count_here, &one, 1), 0);
		for (int c = 0; c < NR_CPUS; c++)
			KEXPECT_EQ(t, one.runs[c], c == cpu ? 1 : 0);
	}
}

void tlb_flush_of_all_returns_everywhere(struct ktest *t)
{
	// Every online processor must answer, or this never returns.
	for (int round = 0; round < 50; round++)
		flush_tlb_all();
	KEXPECT(t, !irqs_disabled());
}

} // namespace

KTEST_SUITE(smp_ipi, "smp_ipi", KTEST_LATE,
	    {"calls reach each target once", calls_reach_each_target_once},
	    {"flush_tlb_all returns everywhere", tlb_flush_of_all_returns_everywhere});
