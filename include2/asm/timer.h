#pragma once
// The PIT, the clock-event device behind interrupt 0 and the start of the
// tick.
#include <quarn/compiler.h>
#include <quarn/jiffies.h>
#include <quarn/spinlock.h>

#define PIT_TICK_RATE 1193182ul
// Counts of PIT channel 0 per tick, rounded to the nearest.
#define PIT_LATCH ((PIT_TICK_RATE + HZ / 2) / HZ)
static_assert(PIT_LATCH == 0x04a9);

struct clock_event_device;

EXTERN_C_BEGIN
// Guards the PIT's ports.
extern spinlock_t i8253_lock;
// The device behind interrupt 0.
extern struct clock_event_device *global_clock_event;
extern struct clock_event_device pit_clockevent;
void pit_clockevent_setup(void);
void native_io_delay(void);

void time_init(void);
// Set by time_init; start-up calls it once interrupts are set up.
extern void (*late_time_init)(void);
void timer_late_init(void);
// The TSC as a clock: its measurement at start-up, and its retirement when
// it stops counting at a constant rate.
// The processor clock in kHz, 0 until calibrated.
extern unsigned int cpu_khz;
// The TSC's rate in kHz, 0 until measured.
extern unsigned int tsc_khz;
void tsc_setup(void);
void mark_tsc_unstable(const char *reason);
EXTERN_C_END

// -1 until set-up, 1 after "notsc", 0 once the counter is in use.
extern int tsc_off;
