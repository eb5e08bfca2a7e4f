// The profiler core in the running kernel: samples taken from kernel
// context reach the log through a drain, an all-ones address is refused,
// and the costs of a sample and of its drain for the benchmarks.
#include <quarn/ktest.h>
#include <quarn/profiler.h>
#include <quarn/sched.h>
#include <asm/pda.h>
#include <asm/processor.h>

namespace {

// Set up as opening the log would, without a sampling source.
struct setup_guard {
	int err;
	setup_guard() : err(prof_setup()) {}
	~setup_guard()
	{
		if (!err)
			prof_shutdown();
	}
};

void samples_reach_the_log(struct ktest *t)
{
	ktest_pin pin(t, 0);
	setup_guard g;
	KEXPECT_EQ(t, g.err, 0);
	if (g.err)
		return;
	struct sample_ring *ring = prof_ring(0);
	record_sample_at(~0ul, nullptr, 0, 1);
	KEXPECT_EQ(t, ring->sample_invalid_eip, 1);
	record_sample_at((unsigned long)samples_reach_the_log, nullptr, 1, 1);
	KEXPECT_EQ(t, ring->sample_received, 2);
	u64 before = log_fill_words();
	drain_ring(0);
	// processor, mode, task (7 words), the sample; the periodic drain may
	// have come first and added its own processor record
	KEXPECT(t, log_fill_words() - before >= 3 + 2 + 7 + 2);
	KEXPECT_EQ(t, ring_free_entries(ring), ring->capacity - 1);
}

} // namespace

// The cost of one sample into a ring that has room, its mode and task
// already written.
extern "C" int profiler_bench_record(u64 *samples, int runs)
{
	setup_guard g;
	if (g.err)
		return 0;
	struct sample_ring *ring = prof_ring(smp_processor_id());
	int n = 0;
	for (int i = 0; i < runs; i++) {
		if (ring_free_entries(ring) < 3)
			drain_ring(ring->processor);
		u64 t0 = rdtsc();
		record_sample_at(0xffffffff80100000ul + (unsigned)i, nullptr, 0, 1);
		samples[n++] = rdtsc() - t0;
	}
	return n;
}

// A drain of 64 kernel samples, per sample.
extern "C" int profiler_bench_drain(u64 *samples, int runs)
{
	setup_guard g;
	if (g.err)
		return 0;
	int cpu = smp_processor_id();
	int n = 0;
	for (int i = 0; i < runs; i++) {
		for (int k = 0; k < 64; k++)
			record_sample_at(0xffffffff80100000ul + (unsigned)k, nullptr, 0, 1);
		u64 t0 = rdtsc();
		drain_ring(cpu);
		samples[n++] = (rdtsc() - t0) / 64;
		if (log_fill_words() > prof_buffer_size / 2) {
			// Empty the log as its reader would.
			prof_shutdown();
			if (prof_setup())
				break;
		}
	}
	return n;
}

KTEST_SUITE(oprofile, "oprofile", KTEST_LATE, {"samples reach the log", samples_reach_the_log});
