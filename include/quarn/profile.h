#pragma once
// The profiler's sample points, the kinds "profile=" chooses, and the
// chains and hook an external profiler follows.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define CPU_PROFILING 1
#define SCHED_PROFILING 2
#define SLEEP_PROFILING 3
#define KVM_PROFILING 4

#define PROFILE_EVENT_TASK_EXIT 0
#define PROFILE_EVENT_MUNMAP 1

struct task_struct;
struct notifier_block;
struct entry_regs;
// A processor's cache: 512 entries (one page) in 64 groups of 8.
#define PROFILE_CACHE_ENTRIES 512
#define PROFILE_GROUP 8
struct profile_cache_entry {
	u32 bucket, hits; // bucket meaningful while hits is not 0
};
static_assert(sizeof(struct profile_cache_entry) * PROFILE_CACHE_ENTRIES == 4096);

EXTERN_C_BEGIN
extern int prof_on;
void profile_init(void);
void profile_tick(int type);
void profile_hits(int type, void *ip, unsigned int nr_hits);
// The instruction a sample is charged to: a lock routine's caller.
unsigned long profile_pc(struct entry_regs *regs);
[[nodiscard]] int register_timer_hook(int (*hook)(struct entry_regs *));
void unregister_timer_hook(int (*hook)(struct entry_regs *));
[[nodiscard]] int profile_event_register(int type, struct notifier_block *n);
int profile_event_unregister(int type, struct notifier_block *n);
[[nodiscard]] int task_handoff_register(struct notifier_block *n);
int task_handoff_unregister(struct notifier_block *n);
void profile_report_task_exit(struct task_struct *task);
// Tells the profiler that the mapping at addr is going away.
void profile_report_munmap(unsigned long addr);
// 1 when a listener took the descriptor over: the caller must not free it.
int profile_handoff_task(struct task_struct *task);
int setup_profiling_timer(unsigned int multiplier);

// The pure steps, shared with the host tests: whether a shift gives
// usable counters over a text of size bytes (and how many), the counter of
// an address, and the addition of hits to a processor's cache.
bool profile_geometry_ok(long shift, unsigned long size, unsigned long *slots);
unsigned long profile_bucket(unsigned long pc, unsigned long start, long shift, unsigned long slots);
// Adds n hits of counter b to the cache, merging the whole cache into
// counters when b finds no room.
void profile_cache_add(struct profile_cache_entry *cache, atomic_t *counters, u32 b, u32 n);
EXTERN_C_END
