#pragma once
// The PIT, the clock-event device behind interrupt 0 and the start of the
// tick.
#include <quarn/compiler.h>
#include <quarn/jiffies.h>
#include <quarn/spinlock.h>
#include <asm/tsc.h>

#define PIT_TICK_RATE 1193182ul
// The PIT's mode port.
#define PIT_MODE 0x43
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
EXTERN_C_END

