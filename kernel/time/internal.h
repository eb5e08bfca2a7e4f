#pragma once
// What the time code shares within this folder.
#include <quarn/compiler.h>
#include <quarn/types.h>

EXTERN_C_BEGIN
// The "current_clocksource" and "available_clocksource" attributes.
ssize_t current_clocksource_show(char *buf);
[[nodiscard]] ssize_t current_clocksource_store(const char *buf, size_t count);
ssize_t available_clocksource_show(char *buf);
// Asks every processor to re-check whether it may use high resolution.
void tick_mark_check_clocks_all(void);
void tick_mark_check_clocks(void);
struct clocksource;
void clocksource_set_interval(struct clocksource *c, u64 length_ns);
// account_process_tick for several periods at once.
struct task_struct;
void account_process_ticks(struct task_struct *p, int user_tick, unsigned long ticks);
EXTERN_C_END

// The clock discipline's hold on the wall clock, under xtime_lock: its
// seconds, and a leap second's step of them that monotonic time does not
// see (0 only refreshes the vsyscall data).
EXTERN_C_BEGIN
long timekeeping_wall_seconds(void);
void timekeeping_leap_step(long secs);
EXTERN_C_END

// The clock-event layer's registry: devices in use and released, and who
// hears of each change (the tick layer's notifier); all under
// clockevents_lock.
#include <quarn/list.h>
#include <quarn/notifier.h>
extern struct list_head clockevent_devices;
extern struct list_head clockevents_released;
extern struct raw_notifier_head clockevents_chain;
extern struct notifier_block tick_notifier;
// Set once a processor forced broadcast; under tick_broadcast_lock.
extern int broadcast_forced;

// Text of the timer list and the timer statistics: to a sequence file
// once there is one, else line by line to the kernel log.
#include <stdarg.h>
struct seq_file;
struct time_report {
	struct seq_file *m;
	int len;
	char line[256];
};
void time_report_printf(struct time_report *r, const char *fmt, ...) __printf(2, 3);
// The symbol's name, or "<address>" when there is none.
void print_name_offset(struct time_report *r, const void *addr);
