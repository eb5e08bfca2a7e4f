#pragma once
// Clock-event devices: programmable timers that raise an interrupt,
// periodically or once after a delta. The tick layer picks one per
// processor as its tick device.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/ktime.h>
#include <quarn/cpumask.h>

struct notifier_block;

#define CLOCK_EVT_FEAT_PERIODIC 0x01
#define CLOCK_EVT_FEAT_ONESHOT 0x02
#define CLOCK_EVT_FEAT_C3STOP 0x04
#define CLOCK_EVT_FEAT_DUMMY 0x08

enum clock_event_mode {
	CLOCK_EVT_MODE_UNUSED = 0,
	CLOCK_EVT_MODE_SHUTDOWN,
	CLOCK_EVT_MODE_PERIODIC,
	CLOCK_EVT_MODE_ONESHOT,
	CLOCK_EVT_MODE_RESUME,
};

// Reasons announced on the clock-events chain.
enum clock_event_notifiers {
	CLOCK_EVT_NOTIFY_ADD = 0,
	CLOCK_EVT_NOTIFY_BROADCAST_ON,
	CLOCK_EVT_NOTIFY_BROADCAST_OFF,
	CLOCK_EVT_NOTIFY_BROADCAST_FORCE,
	CLOCK_EVT_NOTIFY_BROADCAST_ENTER,
	CLOCK_EVT_NOTIFY_BROADCAST_EXIT,
	CLOCK_EVT_NOTIFY_SUSPEND,
	CLOCK_EVT_NOTIFY_RESUME,
	CLOCK_EVT_NOTIFY_CPU_DEAD,
	CLOCK_EVT_NOTIFY_CPU_DYING,
};

struct clock_event_device {
	const char *name;
	unsigned int features;
	u64 max_delta_ns;
	u64 min_delta_ns;
	u64 mult; // cycles = (ns * mult) >> shift
	int shift;
	int rating;
	int irq;
	cpumask_t cpumask;
	int (*set_next_event)(unsigned long evt, struct clock_event_device *dev);
	void (*set_mode)(enum clock_event_mode mode, struct clock_event_device *dev);
	void (*event_handler)(struct clock_event_device *dev);
	void (*broadcast)(cpumask_t mask);
	struct list_head list;
	int mode;
	ktime_t next_event;
};

EXTERN_C_BEGIN
void clockevents_register_device(struct clock_event_device *dev);
[[nodiscard]] int clockevents_register_notifier(struct notifier_block *nb);
void clockevents_notify(unsigned long reason, void *arg);
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *dev);
void clockevent_set_mode(struct clock_event_device *dev, enum clock_event_mode mode);
void clockevent_shutdown(struct clock_event_device *dev);
void clockevent_exchange(struct clock_event_device *old, struct clock_event_device *dev);
[[nodiscard]] int clockevent_program(struct clock_event_device *dev, ktime_t expires, ktime_t now);
void clockevent_noop_handler(struct clock_event_device *dev);
EXTERN_C_END
