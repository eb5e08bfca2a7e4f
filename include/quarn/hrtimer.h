#pragma once
// High-resolution timers: absolute expiries in nanoseconds on the realtime
// or the monotonic clock, kept per processor in one red-black tree per
// clock with the earliest cached. Until a one-shot tick device and a
// high-resolution clock source exist, the trees are checked once a tick.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/ktime.h>
#include <quarn/rbtree.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <generated/syscall_handlers.h>

struct hrtimer_clock_base;
struct hrtimer_cpu_base;
struct task_struct;
struct timespec;
struct restart_block;
struct clock_event_device;
struct notifier_block;

// Clock ids: also the index of a processor's clock base.
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define HRTIMER_MAX_CLOCK_BASES 2

enum hrtimer_mode {
	HRTIMER_MODE_ABS = 0,
	HRTIMER_MODE_REL = 1,
};

enum hrtimer_restart {
	HRTIMER_NORESTART = 0,
	HRTIMER_RESTART = 1,
};

// Where and how a handler runs.
enum hrtimer_cb_mode {
	HRTIMER_CB_SOFTIRQ = 0,
	// Hard interrupt; deferred to the software interrupt only when it
	// was already due when armed.
	HRTIMER_CB_IRQSAFE = 1,
	// Hard interrupt, never restarts: called by the arming code when
	// armed already due.
	HRTIMER_CB_IRQSAFE_NO_RESTART = 2,
	// The tick emulation: base lock released, never migrated.
	HRTIMER_CB_IRQSAFE_PERCPU = 3,
	// Sleepers: base lock released, never through the software interrupt.
	HRTIMER_CB_IRQSAFE_NO_SOFTIRQ = 4,
};

// A timer is active when any bit is set.
#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01
#define HRTIMER_STATE_CALLBACK 0x02
#define HRTIMER_STATE_PENDING 0x04
#define HRTIMER_STATE_MIGRATE 0x08

struct hrtimer {
	struct rb_node node;
	ktime_t expires;
	enum hrtimer_restart (*function)(struct hrtimer *timer);
	// Empty only while the timer moves between processors.
	struct hrtimer_clock_base *base;
	unsigned long state;
	int cb_mode;
	struct list_head cb_entry;
	// Timer statistics: who armed it.
	void *start_site;
	char start_comm[16];
	int start_pid;
};

struct hrtimer_sleeper {
	struct hrtimer timer;
	struct task_struct *task; // cleared by the wake-up
};

struct hrtimer_clock_base {
	struct hrtimer_cpu_base *cpu_base;
	int index;
	struct rb_root active;
	struct rb_node *first; // leftmost, the earliest timer
	ktime_t resolution;
	ktime_t (*get_time)(void);
	ktime_t (*get_softirq_time)(void);
	ktime_t softirq_time; // coarse time of the tick-driven check
	ktime_t offset;	      // added to the base's clock gives monotonic time
	int (*reprogram)(struct hrtimer *timer, struct hrtimer_clock_base *base, ktime_t expires);
};

struct hrtimer_cpu_base {
	irq_spinlock_t lock; // the timer interrupt and the tick take it
	// under lock:
	struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
	struct list_head cb_pending; // handlers waiting for the software interrupt
	ktime_t expires_next;	     // what the tick device is programmed for
	int hres_active;
	unsigned long nr_events;
};

// Tick granularity: the resolution until the switch to high resolution.
#define HRTIMER_LOWRES_RESOLUTION 999848ll

EXTERN_C_BEGIN
extern int hrtimer_hres_enabled;

void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode);
int hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode);
int hrtimer_try_to_cancel(struct hrtimer *timer);
int hrtimer_cancel(struct hrtimer *timer);
ktime_t hrtimer_get_remaining(const struct hrtimer *timer);
[[nodiscard]] int hrtimer_get_res(int which_clock, struct timespec *tp);
unsigned long hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task);
enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer);
int do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode);
// 0 when the time passed; after a signal -ERESTARTNOHAND for an absolute
// sleep, else the time left in rmtp (when given) and
// -ERESTART_RESTARTBLOCK with the restart block set up.
[[nodiscard]] long hrtimer_nanosleep(struct timespec *rqtp, user_out<struct timespec> rmtp, enum hrtimer_mode mode, int clockid);
[[nodiscard]] long hrtimer_nanosleep_restart(struct restart_block *restart);

void clock_was_set(void);
void hrtimers_resume(void);
void hrtimer_run_queues(void);
void hrtimer_run_pending(void);
void hrtimer_interrupt(struct clock_event_device *dev);
int hrtimer_cpu_notify(struct notifier_block *nb, unsigned long action, void *hcpu);
void hrtimers_init(void);

// For the timer list: the processor's base, walked under its lock.
struct hrtimer_cpu_base *hrtimer_cpu_base_of(int cpu);

// Timer statistics and the timer list, printed to the kernel log while
// there is no file to read them from (seq empty).
struct seq_file;
extern int timer_stats_active;
void init_timer_stats(void);
[[nodiscard]] long timer_stats_write(const char *ubuf, unsigned long count, long long offset);
[[nodiscard]] int timer_stats_show(struct seq_file *m);
[[nodiscard]] int timer_list_show(struct seq_file *m);
void sysrq_timer_list_show(void);
EXTERN_C_END

static inline int hrtimer_active(const struct hrtimer *timer) { return timer->state != HRTIMER_STATE_INACTIVE; }
static inline int hrtimer_is_queued(const struct hrtimer *timer)
{
	return timer->state & (HRTIMER_STATE_ENQUEUED | HRTIMER_STATE_PENDING);
}
static inline int hrtimer_callback_running(const struct hrtimer *timer)
{
	return timer->state & HRTIMER_STATE_CALLBACK;
}
