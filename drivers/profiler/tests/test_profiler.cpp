// The profiler core without a sampling source: the ring's room and what a
// sample costs, the drain's records, losses in user chains, the reaper and
// the event log's set-up checks.
#include <gtest/gtest.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/notifier.h>
#include <quarn/profile.h>
#include <quarn/profiler.h>
#include <quarn/sched.h>
#include <cstdlib>
#include <vector>
#include "host_shims.h"

namespace {
// Tasks passed to free_task, in order. The stub only records them, so a test can look at a task
// after its release and must free the memory itself.
std::vector<struct task_struct *> freed;
}

extern "C" void *vmalloc(unsigned long size) { return calloc(1, size); }
extern "C" void vfree(const void *p) { free(const_cast<void *>(p)); }
extern "C" void free_task(struct task_struct *t) { freed.push_back(t); }
extern "C" {
// No task has an address space here, so no user address can be mapped; the lost-chain test depends
// on that.
struct mm_struct *get_task_mm(struct task_struct *) { return nullptr; }
void mmput(struct mm_struct *) {}
int get_dcookie(struct path *, unsigned long *) { return -EINVAL; }
// Any non-null value will do: event_log_open takes null as failure, and the stubs never follow the
// pointer.
struct dcookie_user *dcookie_register(void) { return (struct dcookie_user *)1; }
void dcookie_unregister(struct dcookie_user *) {}
int capable(int) { return 1; }
// Drains run only when a test calls them.
unsigned long msecs_to_jiffies(unsigned int m) { return m; }
// Claims the work was queued but runs nothing, so the log and the rings change only by a test's
// own calls.
int schedule_delayed_work(struct delayed_work *, unsigned long) { return 1; }
int schedule_delayed_work_on(int, struct delayed_work *, unsigned long) { return 1; }
int cancel_delayed_work_sync(struct delayed_work *) { return 0; }
void flush_scheduled_work(void) {}
int register_module_notifier(struct notifier_block *) { return 0; }
int unregister_module_notifier(struct notifier_block *) { return 0; }
int sprint_symbol(char *buf, unsigned long) { buf[0] = 0; return 0; }
unsigned long profile_pc(struct entry_regs *) { return 0; }
int profile_event_register(int, struct notifier_block *) { return 0; }
int profile_event_unregister(int, struct notifier_block *) { return 0; }
// The free path's one listener: the profiler's hand-off.
static struct notifier_block *handoff;
int task_handoff_register(struct notifier_block *nb)
{
	handoff = nb;
	return 0;
}
int task_handoff_unregister(struct notifier_block *nb)
{
	handoff = nullptr;
	return 0;
}
// Gives 1 when the listener takes the task over and 0 when none is registered.
int profile_handoff_task(struct task_struct *t) { return handoff && handoff->notifier_call(handoff, 0, t) == NOTIFY_OK; }
}

namespace {

constexpr u64 esc = escape_word;

// Makes the rings and the log directly instead of through prof_setup, so no drain is begun and no
// driver hook is called. Each test starts with empty rings of 8192 entries and a log of 4096
// words.
struct profiler_test : testing::Test {
	void SetUp() override
	{
		// Must come before prof_alloc_rings, which makes rings only for processors that are
		// online.
		cpu_set(0, cpu_online_map);
		prof_cpu_buffer_size = 8192;
		prof_buffer_size = 4096;
		prof_buffer_watershed = 1024;
		prof_backtrace_depth = 0;
		ASSERT_EQ(prof_alloc_rings(), 0);
		ASSERT_EQ(prof_alloc_log(), 0);
		ring = prof_ring(0);
	}
	void TearDown() override
	{
		prof_free_log();
		prof_free_rings();
	}
	struct sample_ring *ring;
};

// The numbers follow from the costs: 8192 entries leave 8191 free, and the first sample takes
// three, leaving 8188. Each later one takes a single entry, so 8186 more bring the room down to 2.
// The refused sample still counts as received: 1 + 8186 + 1 = 8188.
TEST_F(profiler_test, ring_keeps_one_entry_free_and_a_sample_needs_three)
{
	EXPECT_EQ(ring_free_entries(ring), 8191u);
	// The first sample brings its mode and task entries.
	ASSERT_TRUE(ring_put_sample(ring, 0x1000, 1, 0));
	EXPECT_EQ(ring_free_entries(ring), 8188u);
	while (ring_free_entries(ring) >= 3)
		ASSERT_TRUE(ring_put_sample(ring, 0x1000, 1, 0));
	EXPECT_EQ(ring_free_entries(ring), 2u);
	EXPECT_FALSE(ring_put_sample(ring, 0x1000, 1, 0));
	EXPECT_EQ(ring->sample_lost_overflow, 1u);
	EXPECT_EQ(ring->sample_received, 8188u);
}

TEST_F(profiler_test, an_all_ones_address_never_reaches_the_ring)
{
	record_sample_at(~0ul, nullptr, 0, 1);
	EXPECT_EQ(ring->sample_invalid_eip, 1u);
	// The full room shows that not even the mode and task entries were written for the refused
	// sample.
	EXPECT_EQ(ring_free_entries(ring), 8191u);
}

TEST_F(profiler_test, a_chain_start_needs_four_free_entries)
{
	prof_driver.walk_stack = [](struct entry_regs *, unsigned int) { record_trace(0x2000); };
	prof_backtrace_depth = 2;
	ring->write_index = 0;
	// With the write index at 0 the free count is 4 - 0 - 1 = 3, one short of what a chain start
	// needs.
	ring->read_index = 4; // three free
	record_sample_at(0x1000, nullptr, 0, 1);
	EXPECT_EQ(ring->sample_lost_overflow, 1u);
	EXPECT_EQ(ring->write_index, 0u);
	// Equal indices mean an empty ring, so the same call now has room.
	ring->read_index = 0;
	record_sample_at(0x1000, nullptr, 3, 1);
	// chain start, mode, task, sample, one caller
	ASSERT_EQ(ring->write_index, 5u);
	EXPECT_EQ(ring->entries[0].pc, esc);
	EXPECT_EQ(ring->entries[0].event, (u64)PROF_ESC_TRACE);
	EXPECT_EQ(ring->entries[3].pc, 0x1000u);
	EXPECT_EQ(ring->entries[3].event, 3u);
	EXPECT_EQ(ring->entries[4].pc, 0x2000u);
	EXPECT_EQ(ring->in_trace, 0);
	// The driver hooks are global and outlast the fixture, so the walker is removed for the tests
	// that follow.
	prof_driver.walk_stack = nullptr;
}

// Reads the log through its file after a dump.
std::vector<u64> read_log()
{
	// The read insists on the log's exact capacity, so prof_buffer_size must still be the size the
	// log was made with.
	std::vector<u64> words(prof_buffer_size);
	// Raises the ready flag first; without it the read would wait for a fill that no other thread
	// produces.
	log_wake_reader();
	loff_t pos = 0;
	ssize_t n = event_log_fops.read(nullptr, (char *)words.data(), words.size() * 8, &pos);
	EXPECT_GE(n, 0);
	// The read returns bytes, so 224 bytes become 28 words. A failed read gives an empty vector.
	words.resize(n > 0 ? (size_t)n / 8 : 0);
	return words;
}

TEST_F(profiler_test, drain_opens_with_the_processor_then_mode_and_task)
{
	ASSERT_TRUE(ring_put_sample(ring, 0xffffffff80001000ul, 1, 2));
	drain_ring(0);
	ASSERT_TRUE(ring_put_sample(ring, 0xffffffff80002000ul, 1, 0));
	drain_ring(0);
	struct task_struct *me = current;
	// Each drain gives 14 words: 3 for the processor, 2 for the mode, 7 for the task and 2 for the
	// sample. The kernel addresses appear as they were recorded.
	std::vector<u64> want = {esc, EV_PROCESSOR, 0, esc, EV_KERNEL_MODE,
				 esc, EV_TASK, (u64)(s64)me->pid, 0, esc, EV_THREAD_GROUP, (u64)(s64)me->tgid,
				 0xffffffff80001000ul, 2,
				 // after a drain the sampler writes mode and task again
				 esc, EV_PROCESSOR, 0, esc, EV_KERNEL_MODE,
				 esc, EV_TASK, (u64)(s64)me->pid, 0, esc, EV_THREAD_GROUP, (u64)(s64)me->tgid,
				 0xffffffff80002000ul, 0};
	EXPECT_EQ(read_log(), want);
}

TEST_F(profiler_test, a_lost_user_address_skips_the_rest_of_its_chain)
{
	prof_driver.walk_stack = [](struct entry_regs *, unsigned int) {
		record_trace(0x401000);
		record_trace(0x402000);
	};
	prof_backtrace_depth = 2;
	// Nothing in the fixture clears this counter, so the test compares it with its earlier value.
	// One loss is expected although the walker records two callers.
	int before = atomic_read(&prof_stats.bt_lost_no_mapping);
	record_sample_at(0x400100, nullptr, 0, 0); // a task without memory: nothing maps
	drain_ring(0);
	EXPECT_EQ(atomic_read(&prof_stats.sample_lost_no_mm), 1);
	EXPECT_EQ(atomic_read(&prof_stats.bt_lost_no_mapping), before + 1);
	std::vector<u64> log = read_log();
	// The chain start is logged; no sample or caller of it is.
	ASSERT_GE(log.size(), 7u);
	// Words 0 to 2 are the processor record, so the chain start comes at word 3.
	EXPECT_EQ(log[3], esc);
	EXPECT_EQ(log[4], (u64)EV_CALL_CHAIN);
	for (size_t i = 5; i < log.size(); i++)
		EXPECT_NE(log[i], 0x401000u);
	prof_driver.walk_stack = nullptr;
	atomic_set(&prof_stats.sample_lost_no_mm, 0);
}

TEST_F(profiler_test, the_log_counts_words_past_its_end)
{
	// prof_alloc_log overwrites the array pointer without freeing the old one, so the fixture's
	// log has to go first.
	prof_free_log();
	prof_buffer_size = 8;
	prof_buffer_watershed = 2;
	ASSERT_EQ(prof_alloc_log(), 0);
	for (int i = 0; i < 10; i++)
		log_event_word((u64)i);
	// Of the ten words, 0 to 7 fill the log and the last two are only counted as lost.
	EXPECT_EQ(log_fill_words(), 8u);
	EXPECT_EQ(atomic_read(&prof_stats.event_lost_overflow), 2);
	atomic_set(&prof_stats.event_lost_overflow, 0);
}

TEST_F(profiler_test, set_up_refuses_sizes_that_cannot_work)
{
	// Both allocators replace their pointers, so the fixture's memory is released before the rows
	// make their own.
	prof_free_log();
	prof_free_rings();
	static const struct {
		unsigned long size, watershed, cpu_size;
		int err;
	} rows[] = {
		{4096, 4096, 8192, -EINVAL},	     // watershed not below the size
		{4096, 1024, 1, -EINVAL},	     // a ring of one entry has no room
		{4096, 1024, 1ul << 60, -EINVAL},    // the ring's bytes overflow
		{1ul << 62, 1024, 8192, -EINVAL},    // the log's bytes overflow
		{4096, 1024, 2, 0},
	};
	// Follows the order of prof_setup: the log is tried only when the rings were made, and the
	// rings are freed whether or not it succeeds. In the log's overflow row, 2^62 words of 8 bytes
	// would be 2^65 bytes, which wraps to 0 in 64 bits. A capacity of 2 is the smallest that
	// passes.
	for (const auto &r : rows) {
		prof_buffer_size = r.size;
		prof_buffer_watershed = r.watershed;
		prof_cpu_buffer_size = r.cpu_size;
		int err = prof_alloc_rings();
		if (!err) {
			err = prof_alloc_log();
			if (!err)
				prof_free_log();
			prof_free_rings();
		}
		EXPECT_EQ(err, r.err) << r.size << " " << r.watershed << " " << r.cpu_size;
	}
	// Puts back the fixture's sizes and buffers, which TearDown then frees.
	prof_cpu_buffer_size = 8192;
	prof_buffer_size = 4096;
	prof_buffer_watershed = 1024;
	ASSERT_EQ(prof_alloc_rings(), 0);
	ASSERT_EQ(prof_alloc_log(), 0);
}

TEST_F(profiler_test, a_handed_over_task_is_freed_at_the_second_reap)
{
	freed.clear();
	struct task_struct *t = (struct task_struct *)calloc(1, sizeof(struct task_struct));
	// Has to precede the hand-off, since the stub answers 0 until a listener has registered.
	ASSERT_EQ(drain_begin(), 0);
	EXPECT_EQ(profile_handoff_task(t), 1);
	// The first reap must leave the task alone; only the second may pass it to free_task.
	reap_dead_tasks();
	EXPECT_TRUE(freed.empty());
	reap_dead_tasks();
	ASSERT_EQ(freed.size(), 1u);
	EXPECT_EQ(freed[0], t);
	drain_end();
	// free_task only noted the pointer, so the memory still belongs to the test.
	free(t);
}

} // namespace
