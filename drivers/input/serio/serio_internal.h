#pragma once
// What the serio bus's files and tests share: the event queue kseriod
// serves.
#include <quarn/serio.h>
#include <quarn/list.h>

// Work queued for kseriod; the numbers show in its messages.
enum serio_event_type {
	SERIO_RESCAN_PORT = 0,
	SERIO_RECONNECT_PORT = 1,
	SERIO_RECONNECT_CHAIN = 2,
	SERIO_REGISTER_PORT = 3,
	SERIO_ATTACH_DRIVER = 4,
};

struct serio_event {
	int type;
	void *object; // a port, or a driver for SERIO_ATTACH_DRIVER
	struct module *owner; // pinned while the event is queued
	struct list_head node;
};

EXTERN_C_BEGIN
// Serialises every change of ports and bindings; before drv_mutex.
extern struct mutex serio_mutex;
extern struct list_head serio_list;
// Guards serio_event_list, oldest first; fed from interrupts.
extern irq_spinlock_t serio_event_lock;
extern struct list_head serio_event_list;

// Queues an event unless the object's newest queued event has the same
// type (then 0 and nothing queued); -ENOMEM or -EINVAL when dropped.
[[nodiscard]] int serio_queue_event(void *object, struct module *owner, int type);
void serio_remove_pending_events(void *object);
// One turn of kseriod: the oldest event's work, and the same events queued
// right behind it dropped.
void serio_handle_event(void);
EXTERN_C_END
