#pragma once
// The tick: each processor's tick device, and what every tick does.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/ktime.h>
#include <quarn/seqlock.h>
#include <quarn/cpumask.h>
#include <quarn/hrtimer.h>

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

// The tick emulation once a processor runs high-resolution timers. This
// system never stops the tick: tick_stopped and the idle statistics stay 0.
struct tick_sched_state {
	struct hrtimer sched_timer;
	unsigned long check_clocks; // bit 0: a new one-shot device or hres clock source
	int nohz_mode;
	ktime_t idle_tick;
	int tick_stopped;
	unsigned long idle_jiffies;
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	ktime_t idle_entrytime;
	ktime_t idle_waketime;
	ktime_t idle_exittime;
	ktime_t idle_sleeptime;
	unsigned long last_jiffies;
	unsigned long next_jiffies;
	ktime_t idle_expires;
	unsigned long missed_periods; // periods charged by a tick beyond its own, in all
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
void tick_start_periodic(struct clock_event_device *dev, int broadcast);

// One-shot mode and the tick emulation.
extern ktime_t last_jiffies_time;
struct tick_sched_state *tick_get_tick_sched(int cpu);
[[nodiscard]] int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *dev));
[[nodiscard]] int tick_init_highres(void);
[[nodiscard]] int tick_program_this_cpu(ktime_t expires, int force);
[[nodiscard]] int tick_dev_program(struct clock_event_device *dev, ktime_t expires, int force);
int tick_highres_possible(int allow_nohz);
void tick_setup_sched_timer(void);
enum hrtimer_restart tick_sched_timer(struct hrtimer *timer);
void tick_emulation_cancel(int cpu);

// The broadcast device, for processors whose own device stops in deep
// idle or is a placeholder.
struct tick_device *tick_get_broadcast_device(void);
cpumask_t *tick_get_broadcast_mask(void);
cpumask_t *tick_get_broadcast_oneshot_mask(void);
int tick_is_broadcast_device(struct clock_event_device *dev);
int tick_broadcast_oneshot_active(void);
int tick_offer_broadcast_device(struct clock_event_device *dev);
int tick_broadcast_takes_cpu(struct clock_event_device *dev, int cpu);
void tick_broadcast_on_off(unsigned long reason, int *oncpu);
void tick_broadcast_oneshot_control(unsigned long reason);
void tick_broadcast_switch_to_oneshot(void);
void tick_suspend_broadcast(void);
int tick_resume_broadcast(void);
void tick_broadcast_cpu_dead(int cpu);
void tick_handle_periodic_broadcast(struct clock_event_device *dev);
void tick_handle_oneshot_broadcast(struct clock_event_device *dev);
EXTERN_C_END
