#pragma once
// The tick: each processor's tick device, and what every tick does.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/ktime.h>
#include <quarn/seqlock.h>

struct clock_event_device;
struct task_struct;

enum tick_device_mode {
	TICKDEV_MODE_PERIODIC = 0,
	TICKDEV_MODE_ONESHOT,
};

struct tick_device {
	struct clock_event_device *evtdev;
	enum tick_device_mode mode;
};

// Load averages: fixed point with 11 fraction bits, sampled every 5 s.
#define FSHIFT 11
#define FIXED_1 (1 << FSHIFT)
#define LOAD_FREQ 5001
#define EXP_1 1884
#define EXP_5 2014
#define EXP_15 2037

EXTERN_C_BEGIN
extern seqlock_t xtime_lock;
extern unsigned long avenrun[3];
extern int timekeeping_cpu;
extern ktime_t tick_period_ns;
extern ktime_t next_tick_time;
struct tick_device *tick_get_device(int cpu);

void tick_init(void);
void tick_handle_periodic(struct clock_event_device *dev);
void do_timer(unsigned long ticks);
void update_process_times(int user_tick);
void account_process_tick(struct task_struct *p, int user_tick);
void tick_run_local_timers(void);
EXTERN_C_END
