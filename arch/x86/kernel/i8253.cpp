// The 8253/8254 programmable interval timer, channel 0, as a clock-event
// device at 1193182 Hz.
#include <quarn/clockchips.h>
#include <quarn/cpumask.h>
#include <quarn/export.h>
#include <quarn/spinlock.h>
#include <asm/pda.h>
#include <asm/timer.h>

#ifdef QUARN_HOST
// Host tests stand in for the ports.
EXTERN_C void host_outb(u8 v, u16 port);
static inline void pit_outb(u8 v, u16 port) { host_outb(v, port); }
#else
#include <asm/io.h>
static inline void pit_outb(u8 v, u16 port) { outb(v, port); }
#endif

#define PIT_CH0 0x40
// Channel 0, low then high byte, in modes 0 (count once, the quiet
// state), 2 (rate generator) and 4 (software strobe).
#define PIT_CH0_MODE0 0x30
#define PIT_CH0_MODE2 0x34
#define PIT_CH0_MODE4 0x38
#define PIT_MAX_DELTA 0x7fff
#define PIT_MIN_DELTA 0xf

DEFINE_SPINLOCK(i8253_lock);
EXPORT_SYMBOL(i8253_lock);
struct clock_event_device *global_clock_event;

static void pit_write(u8 v, u16 port)
{
	pit_outb(v, port);
	native_io_delay();
}

static void init_pit_timer(enum clock_event_mode mode, struct clock_event_device *evt)
{
	irqsave_guard guard(i8253_lock);
	switch (mode) {
	case CLOCK_EVT_MODE_PERIODIC:
		pit_write(PIT_CH0_MODE2, PIT_MODE);
		pit_write(PIT_LATCH & 0xff, PIT_CH0);
		pit_write(PIT_LATCH >> 8, PIT_CH0);
		break;
	case CLOCK_EVT_MODE_SHUTDOWN:
	case CLOCK_EVT_MODE_UNUSED:
		// evt->mode is still the mode being left.
		if (evt->mode == CLOCK_EVT_MODE_PERIODIC || evt->mode == CLOCK_EVT_MODE_ONESHOT) {
			pit_write(PIT_CH0_MODE0, PIT_MODE);
			pit_write(0, PIT_CH0);
			pit_write(0, PIT_CH0);
		}
		break;
	case CLOCK_EVT_MODE_ONESHOT:
		pit_write(PIT_CH0_MODE4, PIT_MODE);
		break;
	case CLOCK_EVT_MODE_RESUME:
		break;
	}
}

static int pit_next_event(unsigned long delta, struct clock_event_device *evt)
{
	irqsave_guard guard(i8253_lock);
	pit_write(delta & 0xff, PIT_CH0);
	pit_write((delta >> 8) & 0xff, PIT_CH0);
	return 0;
}

// Rated below every other device so that any of them replaces it.
struct clock_event_device pit_clockevent = {
	.name = "pit",
	.features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT,
	.shift = 32,
	.rating = 0,
	.irq = 0,
	.set_next_event = pit_next_event,
	.set_mode = init_pit_timer,
};

void pit_clockevent_setup(void)
{
	pit_clockevent.cpumask = cpumask_of_cpu(smp_processor_id());
	pit_clockevent.mult = (PIT_TICK_RATE << 32) / NSEC_PER_SEC;
	pit_clockevent.max_delta_ns = clockevent_delta2ns(PIT_MAX_DELTA, &pit_clockevent);
	pit_clockevent.min_delta_ns = clockevent_delta2ns(PIT_MIN_DELTA, &pit_clockevent);
	clockevents_register_device(&pit_clockevent);
	global_clock_event = &pit_clockevent;
}
