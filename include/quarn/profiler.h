#pragma once
// The statistical profiler: per-processor sample rings filled from the
// sampling interrupt, drained into one event log that "oprofilefs" hands
// to a user-space daemon.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/spinlock.h>
#include <quarn/workqueue.h>

struct entry_regs;
struct super_block;
struct dentry;
struct file_operations;
struct task_struct;

// What the active sampling source fills in at start-up; every slot but
// begin and end may be empty.
struct profiler_driver {
	int (*make_files)(struct super_block *sb, struct dentry *root);
	int (*prepare)(void);
	void (*teardown)(void);
	int (*begin)(void);
	void (*end)(void);
	void (*walk_stack)(struct entry_regs *regs, unsigned int depth);
	const char *cpu_type;
};

// A ring entry: a sample {pc, event}, or an escape (pc all ones) whose
// event says what follows.
struct ring_entry {
	u64 pc;
	u64 event;
};
static_assert(sizeof(struct ring_entry) == 16);

constexpr u64 escape_word = ~0ull;
#define PROF_ESC_USER 0
#define PROF_ESC_KERNEL 1
#define PROF_ESC_TRACE 2

// Event log record codes (each after an escape word).
enum {
	EV_TASK = 1,
	EV_PROCESSOR = 2,
	EV_IMAGE = 3,
	EV_KERNEL_MODE = 4,
	EV_USER_MODE = 5,
	EV_MODULE_LOAD = 6,
	EV_THREAD_GROUP = 7,
	EV_CALL_CHAIN = 8,
};

// One per processor. Only that processor's sampling interrupt moves
// write_index, only the drain (under log_lock) moves read_index.
struct sample_ring {
	u64 write_index;
	u64 read_index;
	u64 capacity;
	struct task_struct *recorded_task;
	s32 last_mode;
	s32 in_trace;
	struct ring_entry *entries;
	unsigned long sample_received;
	unsigned long sample_lost_overflow;
	unsigned long backtrace_aborted;
	unsigned long sample_invalid_eip;
	s32 processor;
	struct delayed_work drain_work;
};

struct profiler_stats {
	atomic_t sample_lost_no_mm;
	atomic_t sample_lost_no_mapping;
	atomic_t bt_lost_no_mapping;
	atomic_t event_lost_overflow;
};

EXTERN_C_BEGIN
extern struct profiler_driver prof_driver;
extern struct profiler_stats prof_stats;
// Settings, written through oprofilefs under profs_lock.
extern unsigned long prof_buffer_size;
extern unsigned long prof_buffer_watershed;
extern unsigned long prof_cpu_buffer_size;
extern unsigned long prof_backtrace_depth;
extern unsigned long prof_started;
extern irq_spinlock_t profs_lock;

// Control, each under profiler_lock.
[[nodiscard]] int prof_setup(void);
void prof_shutdown(void);
[[nodiscard]] int prof_start(void);
void prof_stop(void);
[[nodiscard]] int prof_set_depth(unsigned long depth);
void log_wake_reader(void);

// Sample entry points, from interrupt or NMI context on the sampled processor.
void record_sample(struct entry_regs *regs, unsigned long event);
void record_sample_at(unsigned long pc, struct entry_regs *regs, unsigned long event, int is_kernel);
void record_trace(unsigned long pc);

// The rings (sample_ring.cpp).
struct sample_ring *prof_ring(int cpu);
[[nodiscard]] int prof_alloc_rings(void);
void prof_free_rings(void);
void prof_reset_ring_stats(void);
u64 ring_free_entries(const struct sample_ring *ring);
bool ring_put_sample(struct sample_ring *ring, unsigned long pc, int is_kernel, unsigned long event);

// The event log (event_log.cpp).
extern const struct file_operations event_log_fops;
extern struct mutex log_lock;
[[nodiscard]] int prof_alloc_log(void);
void prof_free_log(void);
void log_event_word(u64 value);
u64 log_fill_words(void);

// The drain (drain.cpp).
[[nodiscard]] int drain_begin(void);
void drain_end(void);
void drain_ring(int cpu);
void reap_dead_tasks(void);
void drain_work_fn(struct work_struct *work);

// The filesystem (profs.cpp).
[[nodiscard]] int profs_register(void);
void profs_unregister(void);
[[nodiscard]] int profs_file(struct super_block *sb, struct dentry *dir, const char *name,
			     const struct file_operations *fops, int mode);
struct dentry *profs_dir(struct super_block *sb, struct dentry *parent, const char *name);
[[nodiscard]] int profs_ulong_file(struct super_block *sb, struct dentry *dir, const char *name,
				   unsigned long *val);
[[nodiscard]] int profs_ro_ulong_file(struct super_block *sb, struct dentry *dir, const char *name,
				      unsigned long *val);
[[nodiscard]] int profs_ro_counter_file(struct super_block *sb, struct dentry *dir, const char *name,
					atomic_t *val);
[[nodiscard]] int profs_parse_ulong(unsigned long *val, const char *ubuf, size_t count);
ssize_t profs_print_ulong(unsigned long val, char *ubuf, size_t count, loff_t *pos);
ssize_t profs_print_string(const char *str, char *ubuf, size_t count, loff_t *pos);
EXTERN_C_END
