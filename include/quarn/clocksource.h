#pragma once
// Clock sources: free-running counters that timekeeping reads between
// ticks, kept in a registry ordered by rating, best first.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define CLOCK_SOURCE_IS_CONTINUOUS 0x01
#define CLOCK_SOURCE_MUST_VERIFY 0x02
#define CLOCK_SOURCE_WATCHDOG 0x10
#define CLOCK_SOURCE_VALID_FOR_HRES 0x20

struct clocksource {
	const char *name;
	struct list_head list;
	int rating;
	u64 (*read)(void);
	u64 mask;
	u32 mult; // ns = (cycles * mult) >> shift; steered by timekeeping
	u32 shift;
	unsigned long flags;
	void *vread; // user-mode read in the vsyscall page, or empty
	void (*resume)(void);

	// Timekeeping's state, under xtime_lock.
	u64 interval_cycles;
	u64 interval_snsec;
	u64 last_cycles;
	s64 pending_snsec; // scaled by 2^shift
	s64 ntp_error;	   // scaled by 2^32

	// The watchdog's, under its lock.
	struct list_head wd_list;
	u64 wd_last;
};

#define CLOCKSOURCE_OVERRIDE_LEN 32

EXTERN_C_BEGIN
[[nodiscard]] int clocksource_register(struct clocksource *cs);
void clocksource_unregister(struct clocksource *cs);
void clocksource_change_rating(struct clocksource *cs, int rating);
struct clocksource *clocksource_get_next(void);
void clocksource_resume(void);
void clocksource_touch_watchdog(void);
[[nodiscard]] int clocksource_done_booting(void);
extern struct clocksource clocksource_jiffies;
// The sysfs attributes' texts: the current source's name, and every
// registered name in rating order; each ends in a newline.
ssize_t current_clocksource_show(char *buf);
ssize_t available_clocksource_show(char *buf);
// Chooses the source of that name (newline dropped; empty: none chosen);
// -EINVAL for 32 bytes or more.
[[nodiscard]] ssize_t current_clocksource_store(const char *buf, size_t count);
struct timespec;
// The user-visible copy of the time, refreshed after each update.
void update_vsyscall(struct timespec *wall, struct clocksource *c);
// The user-visible copy of the time zone, after sys_tz changed.
void update_vsyscall_tz(void);
EXTERN_C_END

static inline u64 clocksource_read(struct clocksource *cs) { return cs->read(); }

// Nanoseconds in cycles, at the current multiplier.
static inline s64 cyc2ns(const struct clocksource *cs, u64 cycles) { return (cycles * cs->mult) >> cs->shift; }
