// The per-processor sample rings. The sampling interrupt is their one
// producer and the drain their one consumer; a release store publishes an
// index only after the entry it covers is written (or read), so neither
// side takes a lock.
#include <quarn/profiler.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/percpu.h>
#include <quarn/profile.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <asm/pda.h>
#include <asm/ptrace.h>

static DEFINE_PER_CPU(struct sample_ring, prof_rings);
// The processors whose rings were made, so that the ones that come
// online later are left alone and the ones that go are still freed.
static cpumask_t rings_made;

extern "C" struct sample_ring *prof_ring(int cpu) { return &per_cpu(prof_rings, cpu); }

// One entry always stays unused, so a full ring is told from an empty one.
extern "C" u64 ring_free_entries(const struct sample_ring *ring)
{
	u64 read = __atomic_load_n(&ring->read_index, __ATOMIC_ACQUIRE);
	u64 write = ring->write_index;
	if (read > write)
		return read - write - 1;
	return read + ring->capacity - 1 - write;
}

static void ring_put(struct sample_ring *ring, u64 pc, u64 event)
{
	u64 i = ring->write_index;
	ring->entries[i].pc = pc;
	ring->entries[i].event = event;
	u64 next = i + 1 >= ring->capacity ? 0 : i + 1;
	__atomic_store_n(&ring->write_index, next, __ATOMIC_RELEASE);
}

extern "C" bool ring_put_sample(struct sample_ring *ring, unsigned long pc, int is_kernel, unsigned long event)
{
	ring->sample_received++;
	if (pc == escape_word) {
		ring->sample_invalid_eip++;
		return false;
	}
	if (ring_free_entries(ring) < 3) {
		ring->sample_lost_overflow++;
		return false;
	}
	is_kernel = !!is_kernel;
	if (is_kernel != ring->last_mode) {
		ring->last_mode = is_kernel;
		ring_put(ring, escape_word, (u64)is_kernel);
	}
	struct task_struct *task = current;
	if (task != ring->recorded_task) {
		ring->recorded_task = task;
		ring_put(ring, escape_word, (u64)(unsigned long)task);
	}
	ring_put(ring, pc, event);
	return true;
}

extern "C" void record_sample_at(unsigned long pc, struct entry_regs *regs, unsigned long event, int is_kernel)
{
	struct sample_ring *ring = &__get_cpu_var(prof_rings);
	if (!ring->entries)
		return;
	unsigned long depth = prof_backtrace_depth;
	if (!depth) {
		ring_put_sample(ring, pc, is_kernel, event);
		return;
	}
	// A chain start, a mode, a task and the sample itself.
	if (ring_free_entries(ring) < 4) {
		ring->sample_lost_overflow++;
		return;
	}
	ring_put(ring, escape_word, PROF_ESC_TRACE);
	ring->in_trace = 1;
	if (ring_put_sample(ring, pc, is_kernel, event) && prof_driver.walk_stack)
		prof_driver.walk_stack(regs, (unsigned int)depth);
	ring->in_trace = 0;
}
EXPORT_SYMBOL_GPL(record_sample_at);

extern "C" void record_sample(struct entry_regs *regs, unsigned long event)
{
	record_sample_at(profile_pc(regs), regs, event, !user_mode(regs));
}
EXPORT_SYMBOL_GPL(record_sample);

extern "C" void record_trace(unsigned long pc)
{
	struct sample_ring *ring = &__get_cpu_var(prof_rings);
	if (!ring->in_trace)
		return;
	if (!ring_free_entries(ring)) {
		ring->sample_lost_overflow++;
		ring->in_trace = 0;
		return;
	}
	if (pc == escape_word) {
		ring->backtrace_aborted++;
		ring->in_trace = 0;
		return;
	}
	ring_put(ring, pc, 0);
}
EXPORT_SYMBOL_GPL(record_trace);

static void reset_ring(struct sample_ring *ring, int cpu, u64 capacity)
{
	ring->write_index = ring->read_index = 0;
	ring->capacity = capacity;
	ring->recorded_task = nullptr;
	ring->last_mode = -1;
	ring->in_trace = 0;
	ring->sample_received = ring->sample_lost_overflow = 0;
	ring->backtrace_aborted = ring->sample_invalid_eip = 0;
	ring->processor = cpu;
	INIT_DELAYED_WORK(&ring->drain_work, drain_work_fn);
}

extern "C" void prof_free_rings(void)
{
	int cpu;
	for_each_cpu_mask(cpu, rings_made) {
		struct sample_ring *ring = prof_ring(cpu);
		vfree(ring->entries);
		ring->entries = nullptr;
	}
	cpus_clear(rings_made);
}

// A capacity below 2 would make the free count wrap, and one whose byte
// count overflows would give a small ring that believes itself huge.
extern "C" int prof_alloc_rings(void)
{
	u64 capacity = prof_cpu_buffer_size;
	if (capacity < 2 || capacity > ~0ul / sizeof(struct ring_entry))
		return -EINVAL;
	int cpu;
	for_each_online_cpu(cpu) {
		struct sample_ring *ring = prof_ring(cpu);
		ring->entries = (struct ring_entry *)vmalloc(capacity * sizeof(struct ring_entry));
		if (!ring->entries) {
			prof_free_rings();
			return -ENOMEM;
		}
		cpu_set(cpu, rings_made);
		reset_ring(ring, cpu, capacity);
	}
	return 0;
}

extern "C" void prof_reset_ring_stats(void)
{
	int cpu;
	for_each_cpu_mask(cpu, rings_made) {
		struct sample_ring *ring = prof_ring(cpu);
		ring->sample_received = ring->sample_lost_overflow = 0;
		ring->backtrace_aborted = ring->sample_invalid_eip = 0;
	}
}
