// The serio bus. Every structural change (adding a port, binding,
// reconnecting, rescanning) is queued as an event and done by "kseriod"
// under serio_mutex, one at a time, because probing over a slow serial
// line takes long and bytes arrive in interrupts.
#include "serio_internal.h"
#include <quarn/atomic.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysfs.h>
#include <quarn/wait.h>

// Matches serial ports with drivers through the driver model and passes received bytes to the
// driver that opened the port. Callers and interrupts put events on serio_event_list;
// serio_thread() takes them off through serio_handle_event(), and binding then runs through
// serio_bus_match() and serio_driver_probe() to the driver's connect. Unregistering and sysfs
// writes to drvctl skip the queue and work in the caller, under the same serio_mutex. Locks nest
// in the order serio_mutex, drv_mutex, the port's spinlock, serio_event_lock. A port has at most
// one child, so a chain is taken down from its deepest port upwards.
DEFINE_MUTEX(serio_mutex);
LIST_HEAD(serio_list);
DEFINE_IRQ_SPINLOCK(serio_event_lock);
LIST_HEAD(serio_event_list);

namespace {

DECLARE_WAIT_QUEUE_HEAD(serio_wait);
struct task_struct *serio_task;
// Only counts up, so a removed port's number is not handed out again: the first registration gets
// 1 from atomic_inc_return() and becomes "serio0", the next "serio1".
atomic_t serio_no = ATOMIC_INIT(0);

// Power-state events of the driver model.
constexpr int serio_pm_on = 0;
constexpr int serio_pm_suspend = 2;

// Declared ahead of its definition because serio_add_port() and serio_destroy_port() need the
// group before the sysfs section.
extern const struct attribute_group serio_id_attr_group;

// Gives back the module reference serio_queue_event() took, so it runs once for each event taken
// off the list. It leaves event->object alone, as the port may already be freed by then.
void serio_free_event(struct serio_event *event)
{
	module_put(event->owner);
	kfree(event);
}

// Drops the events of the same object and type queued right behind the
// one just handled; another type of the same object ends the run.
void serio_remove_duplicate_events(struct serio_event *event)
{
	irqsave_guard g(serio_event_lock);
	struct serio_event *e, *next;
	list_for_each_entry_safe(e, next, &serio_event_list, node)
	{
		if (e->object != event->object)
			continue;
		// Example: after a rescan of port A, with A rescan, B rescan, A reconnect, A rescan still
		// queued, the first entry goes, B is passed over, and A's reconnect stops the walk. The
		// last rescan stays because it was asked for after a different request.
		if (e->type != event->type)
			break;
		list_del_init(&e->node);
		serio_free_event(e);
	}
}

struct serio_event *serio_get_event(void)
{
	irqsave_guard g(serio_event_lock);
	if (list_empty(&serio_event_list))
		return nullptr;
	struct serio_event *event = list_first_entry(&serio_event_list, struct serio_event, node);
	// Unlinked before it is handled, so a handler that calls serio_remove_pending_events() for the
	// same object cannot free the event being worked on.
	list_del_init(&event->node);
	return event;
}

// The port of a queued registration whose parent is this port, or null.
struct serio *serio_get_pending_child(struct serio *parent)
{
	// The port is returned after this lock is dropped; serio_mutex, held around
	// serio_destroy_port(), keeps kseriod from adding it in the meantime.
	irqsave_guard g(serio_event_lock);
	struct serio_event *e;
	list_for_each_entry(e, &serio_event_list, node)
	{
		if (e->type == SERIO_REGISTER_PORT) {
			auto *serio = static_cast<struct serio *>(e->object);
			if (serio->parent == parent)
				return serio;
		}
	}
	return nullptr;
}

int serio_match_port(const struct serio_device_id *ids, struct serio *serio)
{
	// An entry whose type and proto are both zero ends the table, even if its id or extra is set.
	// An entry matches only when all four fields agree or hold SERIO_ANY.
	for (; ids->type || ids->proto; ids++) {
		if ((ids->type == SERIO_ANY || ids->type == serio->id.type) &&
		    (ids->proto == SERIO_ANY || ids->proto == serio->id.proto) &&
		    (ids->extra == SERIO_ANY || ids->extra == serio->id.extra) &&
		    (ids->id == SERIO_ANY || ids->id == serio->id.id))
			return 1;
	}
	return 0;
}

int serio_connect_driver(struct serio *serio, struct serio_driver *drv)
{
	// Keeps connect, reconnect, disconnect and cleanup of one port from overlapping. serio_mutex
	// alone would not do, since suspend and shutdown reach serio_cleanup() without it.
	mutex_guard g(serio->drv_mutex);
	return drv->connect(serio, drv);
}

int serio_reconnect_driver(struct serio *serio)
{
	mutex_guard g(serio->drv_mutex);
	if (serio->drv && serio->drv->reconnect)
		return serio->drv->reconnect(serio);
	// No driver, or one that cannot reconnect, counts as a failure, so serio_reconnect_port() goes
	// on to unbind the port and search for a driver afresh.
	return -1;
}

void serio_disconnect_driver(struct serio *serio)
{
	mutex_guard g(serio->drv_mutex);
	if (serio->drv)
		serio->drv->disconnect(serio);
}

void serio_cleanup(struct serio *serio)
{
	mutex_guard g(serio->drv_mutex);
	if (serio->drv && serio->drv->cleanup)
		serio->drv->cleanup(serio);
}

void serio_find_driver(struct serio *serio)
{
	// Offers the port to the registered drivers through serio_bus_match() and
	// serio_driver_probe(). Only a negative result is an error; a port that no driver takes stays
	// on the bus unbound.
	const int err = device_attach(&serio->dev);
	if (err < 0)
		printk(KERN_WARNING "serio: device_attach() failed for %s (%s), error: %d\n", serio->phys, serio->name,
		       err);
}

void serio_set_drv(struct serio *serio, struct serio_driver *drv)
{
	// serio_interrupt() holds the same lock while it calls the driver, so once this returns no
	// byte is still being handled by the previous driver.
	irqsave_guard g(serio->lock);
	serio->drv = drv;
}

// Runs when the last device reference goes. A port must therefore come from the kernel allocator,
// and its creator must not free it once it is registered.
void serio_release_port(struct device *dev) { kfree(to_serio_port(dev)); }

// Makes the port visible: kseriod's half of a registration.
void serio_add_port(struct serio *serio)
{
	if (struct serio *parent = serio->parent) {
		// Taken so that the parent's interrupt handler, which runs under this lock, does not see
		// the link change halfway through a byte.
		irqsave_guard g(parent->lock);
		parent->child = serio;
	}
	list_add_tail(&serio->node, &serio_list);
	// Started before device_add(), because that call can bind a driver at once and the driver's
	// connect may already need the port to work.
	if (serio->start)
		serio->start(serio);
	if (int err = device_add(&serio->dev); err) {
		printk(KERN_ERR "serio: device_add() failed for %s (%s), error: %d\n", serio->phys, serio->name, err);
		// The port stays listed and linked to its parent with registered still 0, which tells
		// serio_destroy_port() to leave out the sysfs and device_del() steps.
		return;
	}
	// Set only now, so bytes that arrive while the port is being added do not make
	// serio_interrupt() queue a rescan.
	serio->registered = 1;
	if (int err = sysfs_create_group(&serio->dev.kobj, &serio_id_attr_group); err)
		printk(KERN_ERR "serio: sysfs_create_group() failed for %s (%s), error: %d\n", serio->phys, serio->name,
		       err);
}

// Takes the port off the bus and drops the bus's reference; the
// descendants must be unbound and destroyed already.
void serio_destroy_port(struct serio *serio)
{
	// A child still waiting to be added never will be.
	if (struct serio *child = serio_get_pending_child(serio)) {
		// The queued event holds a bare pointer to the child, so it goes before the reference
		// does. That reference, from device_initialize(), is all there is to undo: the child was
		// never started, listed or added.
		serio_remove_pending_events(child);
		put_device(&child->dev);
	}
	if (serio->stop)
		serio->stop(serio);
	if (struct serio *parent = serio->parent) {
		irqsave_guard g(parent->lock);
		parent->child = nullptr;
		serio->parent = nullptr;
	}
	if (serio->registered) {
		sysfs_remove_group(&serio->dev.kobj, &serio_id_attr_group);
		device_del(&serio->dev);
		// Cleared ahead of the purge of events below, because serio_interrupt() queues a rescan
		// only for a port with this flag set.
		serio->registered = 0;
	}
	list_del_init(&serio->node);
	serio_remove_pending_events(serio);
	// Last, as it may free the port through serio_release_port(); nothing may touch the port
	// afterwards.
	put_device(&serio->dev);
}

// Unbinds the port, its descendants first, deepest upwards; the
// descendants are destroyed on the way.
void serio_disconnect_port(struct serio *serio)
{
	if (serio->child) {
		struct serio *s = serio;
		while (s->child)
			s = s->child;
		do {
			// Read before the port is destroyed, since serio_destroy_port() clears the parent
			// pointer and may free the port. For a chain A, B, C called on A, the loop unbinds and
			// destroys C, then B, and stops at A, which is unbound below but kept.
			struct serio *parent = s->parent;
			device_release_driver(&s->dev);
			serio_destroy_port(s);
			s = parent;
		} while (s != serio);
	}
	device_release_driver(&serio->dev);
}

int serio_reconnect_port(struct serio *serio)
{
	const int err = serio_reconnect_driver(serio);
	if (err) {
		serio_disconnect_port(serio);
		serio_find_driver(serio);
	}
	// Returns the reconnect error even when the search found a new driver. serio_reconnect_chain()
	// relies on this to stop, because the descendants were destroyed by the disconnect.
	return err;
}

// Reconnects the port, then its child while that succeeds.
void serio_reconnect_chain(struct serio *serio)
{
	do {
		if (serio_reconnect_port(serio))
			break;
		serio = serio->child;
	} while (serio);
}

void serio_attach_driver(struct serio_driver *drv)
{
	if (int err = driver_attach(&drv->driver); err)
		printk(KERN_WARNING "serio: driver_attach() failed for %s with error %d\n", drv->driver.name, err);
}

// Binds the port to the driver a user named, when its table matches.
int serio_bind_driver(struct serio *serio, struct serio_driver *drv)
{
	// A port the table does not cover is left unbound and 0 is returned, so the sysfs write still
	// reports its full count.
	if (!serio_match_port(drv->id_table, serio))
		return 0;
	// Set by hand because this path does not go through the driver core's probe; each failure
	// below has to clear it again.
	serio->dev.driver = &drv->driver;
	if (serio_connect_driver(serio, drv)) {
		serio->dev.driver = nullptr;
		return -ENODEV;
	}
	if (int err = device_bind_driver(&serio->dev); err) {
		printk(KERN_WARNING "serio: device_bind_driver() failed for %s (%s) and %s, error: %d\n", serio->phys,
		       serio->name, drv->description, err);
		// The driver is already connected here, so it has to be disconnected before the device
		// forgets it.
		serio_disconnect_driver(serio);
		serio->dev.driver = nullptr;
		return err;
	}
	return 0;
}

// A written word against a keyword over the whole written length.
bool serio_word_is(const char *buf, size_t count, const char *word) { return !strncmp(buf, word, count); }

} // namespace

extern "C" int serio_queue_event(void *object, struct module *owner, int type)
{
	irqsave_guard g(serio_event_lock);
	// The newest event of the object decides: the same type is not queued
	// twice in a row.
	struct serio_event *event;
	// Example: with rescan then reconnect queued for a port, another reconnect is dropped as a
	// success, while another rescan is queued because the newest entry differs. Entries of other
	// objects in between do not matter.
	list_for_each_entry_reverse(event, &serio_event_list, node)
	{
		if (event->object == object) {
			if (event->type == type)
				return 0;
			break;
		}
	}
	// Must not sleep: the spinlock is held with interrupts off, and serio_interrupt() gets here
	// through serio_rescan().
	event = static_cast<struct serio_event *>(kmalloc(sizeof(struct serio_event), GFP_ATOMIC));
	if (!event) {
		printk(KERN_ERR "serio: Not enough memory to queue event %d\n", type);
		return -ENOMEM;
	}
	// Keeps the owner's code loaded until the event is handled or purged. Taken after the
	// allocation, so a failure only has the memory to give back.
	if (!try_module_get(owner)) {
		printk(KERN_WARNING "serio: Can't get module reference, dropping event %d\n", type);
		kfree(event);
		return -EINVAL;
	}
	event->type = type;
	event->object = object;
	event->owner = owner;
	list_add_tail(&event->node, &serio_event_list);
	wake_up(&serio_wait);
	return 0;
}

extern "C" void serio_remove_pending_events(void *object)
{
	irqsave_guard g(serio_event_lock);
	struct serio_event *e, *next;
	list_for_each_entry_safe(e, next, &serio_event_list, node)
	{
		if (e->object == object) {
			list_del_init(&e->node);
			serio_free_event(e);
		}
	}
}

extern "C" void serio_handle_event(void)
{
	mutex_guard g(serio_mutex);
	// One event for each call, so serio_mutex is released between events and a waiting
	// unregistration or sysfs write can get in.
	struct serio_event *event = serio_get_event();
	if (!event)
		return;
	switch (event->type) {
	case SERIO_REGISTER_PORT:
		serio_add_port(static_cast<struct serio *>(event->object));
		break;
	case SERIO_RECONNECT_PORT:
		(void)serio_reconnect_port(static_cast<struct serio *>(event->object));
		break;
	case SERIO_RESCAN_PORT:
		serio_disconnect_port(static_cast<struct serio *>(event->object));
		serio_find_driver(static_cast<struct serio *>(event->object));
		break;
	case SERIO_RECONNECT_CHAIN:
		serio_reconnect_chain(static_cast<struct serio *>(event->object));
		break;
	case SERIO_ATTACH_DRIVER:
		serio_attach_driver(static_cast<struct serio_driver *>(event->object));
		break;
	}
	// Done after the work, because bytes that come in while a port is unbound and probed can queue
	// the same rescan again, and that request has just been served.
	serio_remove_duplicate_events(event);
	serio_free_event(event);
}

namespace {

int serio_thread(void *nothing)
{
	do {
		// Runs before the first sleep, so events queued before the thread started are picked up.
		// The wait condition looks at the list without its lock, which is only a hint;
		// serio_get_event() checks again under the lock.
		serio_handle_event();
		(void)wait_event_interruptible(serio_wait, kthread_should_stop() || !list_empty(&serio_event_list));
	} while (!kthread_should_stop());
	printk(KERN_DEBUG "serio: kseriod exiting\n");
	return 0;
}

} // namespace

extern "C" void __serio_register_port(struct serio *serio, struct module *owner)
{
	// The locks, list node and device are set up here, in the caller, because the port can be used
	// by kseriod as soon as the event is queued. A child's parent must have been through this
	// already, since its depth is read.
	INIT_LIST_HEAD(&serio->node);
	irq_spin_lock_init(&serio->lock);
	mutex_init(&serio->drv_mutex);
	device_initialize(&serio->dev);
	(void)dev_set_name(&serio->dev, "serio%ld", (long)atomic_inc_return(&serio_no) - 1);
	serio->dev.bus = &serio_bus;
	serio->dev.release = serio_release_port;
	if (serio->parent) {
		serio->dev.parent = &serio->parent->dev;
		serio->depth = serio->parent->depth + 1;
	} else {
		serio->depth = 0;
	}
	(void)serio_queue_event(serio, owner, SERIO_REGISTER_PORT);
}

extern "C" void serio_unregister_port(struct serio *serio)
{
	mutex_guard g(serio_mutex);
	serio_disconnect_port(serio);
	serio_destroy_port(serio);
}

extern "C" void serio_unregister_child_port(struct serio *serio)
{
	mutex_guard g(serio_mutex);
	if (serio->child) {
		// Unbinds the child and destroys everything below it; the child itself is destroyed by the
		// next call, which also clears serio->child.
		serio_disconnect_port(serio->child);
		serio_destroy_port(serio->child);
	}
}

extern "C" int __serio_register_driver(struct serio_driver *drv, struct module *owner, const char *mod_name)
{
	// The driver's own choice is saved, as the flag is forced on while driver_register() runs.
	// With it on, serio_bus_match() refuses every port, so no slow probing happens in the caller.
	const bool manual_bind = drv->manual_bind;
	drv->driver.bus = &serio_bus;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	// Binding waits for kseriod, not the caller.
	drv->manual_bind = true;
	if (int err = driver_register(&drv->driver); err) {
		printk(KERN_ERR "serio: driver_register() failed for %s, error: %d\n", drv->driver.name, err);
		return err;
	}
	if (!manual_bind) {
		// Restored before the event is queued; otherwise kseriod's driver_attach() could find the
		// flag still on and bind nothing.
		drv->manual_bind = false;
		if (int err = serio_queue_event(drv, nullptr, SERIO_ATTACH_DRIVER); err) {
			driver_unregister(&drv->driver);
			return err;
		}
	}
	return 0;
}

extern "C" void serio_unregister_driver(struct serio_driver *drv)
{
	mutex_guard g(serio_mutex);
	drv->manual_bind = true; // no port binds to it again
	serio_remove_pending_events(drv);
	// Each round unbinds one port and starts over, because serio_disconnect_port() may destroy
	// descendants that the list walk would step to next. It comes to an end because manual_bind
	// keeps serio_find_driver() from choosing this driver again.
	for (bool again = true; again;) {
		again = false;
		struct serio *serio;
		list_for_each_entry(serio, &serio_list, node)
		{
			if (serio->drv == drv) {
				serio_disconnect_port(serio);
				serio_find_driver(serio);
				again = true; // the list may have changed
				break;
			}
		}
	}
	driver_unregister(&drv->driver);
}

extern "C" int serio_open(struct serio *serio, struct serio_driver *drv)
{
	// Set before the port is opened, so that bytes arriving during open already reach the driver;
	// taken back if open fails.
	serio_set_drv(serio, drv);
	if (serio->open && serio->open(serio)) {
		serio_set_drv(serio, nullptr);
		return -1;
	}
	return 0;
}

extern "C" void serio_close(struct serio *serio)
{
	// Closed while the driver is still set, so late bytes go to it and do not trigger a rescan.
	if (serio->close)
		serio->close(serio);
	serio_set_drv(serio, nullptr);
}

extern "C" void serio_rescan(struct serio *serio) { (void)serio_queue_event(serio, nullptr, SERIO_RESCAN_PORT); }

extern "C" void serio_reconnect(struct serio *serio)
{
	(void)serio_queue_event(serio, nullptr, SERIO_RECONNECT_CHAIN);
}

extern "C" irqreturn_t serio_interrupt(struct serio *serio, unsigned char data, unsigned int flags)
{
	// The driver's interrupt handler runs with this lock held and interrupts off, so it must not
	// sleep or call serio_open() or serio_close(), which take the same lock.
	irqsave_guard g(serio->lock);
	if (serio->drv && serio->drv->interrupt)
		return serio->drv->interrupt(serio, data, flags);
	// A byte on a port nobody drives: perhaps a device plugged in later.
	if (!flags && serio->registered) {
		serio_rescan(serio);
		return IRQ_HANDLED;
	}
	return IRQ_NONE;
}

namespace {

// sysfs of a port.
ssize_t serio_show_description(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, 4096, "%s\n", to_serio_port(dev)->name);
}

ssize_t serio_show_modalias(struct device *dev, struct device_attribute *, char *buf)
{
	struct serio *serio = to_serio_port(dev);
	return snprintf(buf, 4096, "serio:ty%02Xpr%02Xid%02Xex%02X\n", serio->id.type, serio->id.proto, serio->id.id,
			serio->id.extra);
}

ssize_t serio_rebind_driver(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct serio *serio = to_serio_port(dev);
	// Interruptible, since kseriod may hold the mutex through a long probe and the writing process
	// should still react to signals.
	if (int err = mutex_lock_interruptible(&serio_mutex); err)
		return err;
	ssize_t ret = (ssize_t)count;
	// The words are compared over the written count, so a trailing newline spoils the match:
	// "none" plus newline has count 5, and the newline meets the word's terminator. Text that is
	// no keyword is looked up as a driver name.
	if (serio_word_is(buf, count, "none")) {
		serio_disconnect_port(serio);
	} else if (serio_word_is(buf, count, "reconnect")) {
		serio_reconnect_chain(serio);
	} else if (serio_word_is(buf, count, "rescan")) {
		serio_disconnect_port(serio);
		serio_find_driver(serio);
	} else if (struct device_driver *drv = driver_find(buf, &serio_bus)) {
		serio_disconnect_port(serio);
		if (int err = serio_bind_driver(serio, to_serio_driver(drv)); err)
			ret = err;
		// Drops the reference driver_find() returned, after the bind that needed the driver.
		put_driver(drv);
	} else {
		ret = -EINVAL;
	}
	mutex_unlock(&serio_mutex);
	return ret;
}

ssize_t bind_mode_text(char *buf, bool manual) { return snprintf(buf, 4096, "%s\n", manual ? "manual" : "auto"); }

// "manual" or "auto" over the whole written length; else -EINVAL.
ssize_t bind_mode_parse(const char *buf, size_t count, bool *manual)
{
	if (serio_word_is(buf, count, "manual"))
		*manual = true;
	else if (serio_word_is(buf, count, "auto"))
		*manual = false;
	else
		return -EINVAL;
	return (ssize_t)count;
}

ssize_t serio_show_bind_mode(struct device *dev, struct device_attribute *, char *buf)
{
	return bind_mode_text(buf, to_serio_port(dev)->manual_bind);
}

ssize_t serio_set_bind_mode(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	bool manual = false;
	const ssize_t ret = bind_mode_parse(buf, count, &manual);
	if (ret >= 0)
		to_serio_port(dev)->manual_bind = manual;
	return ret;
}

struct device_attribute serio_device_attrs[] = {
	__ATTR(description, 0444, serio_show_description, nullptr),
	__ATTR(modalias, 0444, serio_show_modalias, nullptr),
	__ATTR(drvctl, 0200, nullptr, serio_rebind_driver),
	__ATTR(bind_mode, 0644, serio_show_bind_mode, serio_set_bind_mode),
	{},
};

#define SERIO_ID_ATTR(field)                                                                   \
	ssize_t serio_show_id_##field(struct device *dev, struct device_attribute *, char *buf) \
	{                                                                                      \
		return snprintf(buf, 4096, "%02x\n", to_serio_port(dev)->id.field);            \
	}                                                                                      \
	struct device_attribute dev_attr_##field = __ATTR(field, 0444, serio_show_id_##field, nullptr);
// Each use makes a show function and its attribute: this one defines serio_show_id_type() and
// dev_attr_type, which serio_id_attrs collects into the "id" directory.
SERIO_ID_ATTR(type)
SERIO_ID_ATTR(proto)
SERIO_ID_ATTR(id)
SERIO_ID_ATTR(extra)
struct attribute *serio_id_attrs[] = {&dev_attr_type.attr, &dev_attr_proto.attr, &dev_attr_id.attr,
				      &dev_attr_extra.attr, nullptr};
const struct attribute_group serio_id_attr_group = {.name = "id", .attrs = serio_id_attrs};

// sysfs of a driver.
ssize_t serio_driver_show_description(struct device_driver *drv, char *buf)
{
	const struct serio_driver *d = to_serio_driver(drv);
	return snprintf(buf, 4096, "%s\n", d->description ? d->description : "(none)");
}

ssize_t serio_driver_show_bind_mode(struct device_driver *drv, char *buf)
{
	return bind_mode_text(buf, to_serio_driver(drv)->manual_bind);
}

ssize_t serio_driver_set_bind_mode(struct device_driver *drv, const char *buf, size_t count)
{
	bool manual = false;
	const ssize_t ret = bind_mode_parse(buf, count, &manual);
	if (ret >= 0)
		to_serio_driver(drv)->manual_bind = manual;
	return ret;
}

struct driver_attribute serio_driver_attrs[] = {
	__ATTR(description, 0444, serio_driver_show_description, nullptr),
	__ATTR(bind_mode, 0644, serio_driver_show_bind_mode, serio_driver_set_bind_mode),
	{},
};

// Bus operations.
int serio_bus_match(struct device *dev, struct device_driver *drv)
{
	struct serio *serio = to_serio_port(dev);
	struct serio_driver *serio_drv = to_serio_driver(drv);
	// Manual mode on either side blocks automatic binding only; a write to drvctl goes through
	// serio_bind_driver(), which does not look at these flags.
	if (serio->manual_bind || serio_drv->manual_bind)
		return 0;
	return serio_match_port(serio_drv->id_table, serio);
}

int serio_uevent(struct device *dev, struct uevent_env *env)
{
	if (!dev)
		return -ENODEV;
	struct serio *serio = to_serio_port(dev);
	if (int err = add_uevent_var(env, "SERIO_TYPE=%02x", serio->id.type))
		return err;
	if (int err = add_uevent_var(env, "SERIO_PROTO=%02x", serio->id.proto))
		return err;
	if (int err = add_uevent_var(env, "SERIO_ID=%02x", serio->id.id))
		return err;
	if (int err = add_uevent_var(env, "SERIO_EXTRA=%02x", serio->id.extra))
		return err;
	// The same text as the modalias attribute, with upper-case digits, unlike the variables above:
	// an extra of 0x0a gives SERIO_EXTRA=0a but ends the alias in ex0A.
	return add_uevent_var(env, "MODALIAS=serio:ty%02Xpr%02Xid%02Xex%02X", serio->id.type, serio->id.proto,
			      serio->id.id, serio->id.extra);
}

int serio_driver_probe(struct device *dev)
{
	return serio_connect_driver(to_serio_port(dev), to_serio_driver(dev->driver));
}

int serio_driver_remove(struct device *dev)
{
	serio_disconnect_driver(to_serio_port(dev));
	return 0;
}

void serio_shutdown(struct device *dev) { serio_cleanup(to_serio_port(dev)); }

int serio_suspend(struct device *dev, pm_message_t state)
{
	// Other power events only record the state, but serio_resume() still queues a reconnect after
	// them, since it looks for any state other than on.
	if (state.event == serio_pm_suspend)
		serio_cleanup(to_serio_port(dev));
	dev->power.power_state = state;
	return 0;
}

int serio_resume(struct device *dev)
{
	if (dev->power.power_state.event != serio_pm_on) {
		// Marked as on first, so a second resume queues nothing. The slow reconnect is left to
		// kseriod and does not hold up the resume.
		dev->power.power_state.event = serio_pm_on;
		(void)serio_queue_event(to_serio_port(dev), nullptr, SERIO_RECONNECT_PORT);
	}
	return 0;
}

} // namespace

struct bus_type serio_bus = {
	.name = "serio",
	.dev_attrs = serio_device_attrs,
	.drv_attrs = serio_driver_attrs,
	.match = serio_bus_match,
	.uevent = serio_uevent,
	.probe = serio_driver_probe,
	.remove = serio_driver_remove,
	.shutdown = serio_shutdown,
	.suspend = serio_suspend,
	.resume = serio_resume,
};

// Start-up: the bus, then its thread.
int __init serio_init(void)
{
	// Registered first, as kseriod's work needs the bus; if the thread cannot be started, the
	// registration is undone.
	if (int err = bus_register(&serio_bus); err) {
		printk(KERN_ERR "serio: failed to register serio bus, error: %d\n", err);
		return err;
	}
	struct task_struct *task = kthread_run(serio_thread, nullptr, "kseriod");
	if (IS_ERR(task)) {
		bus_unregister(&serio_bus);
		const int err = (int)PTR_ERR(task);
		printk(KERN_ERR "serio: Failed to start kseriod, error: %d\n", err);
		return err;
	}
	serio_task = task;
	return 0;
}
subsys_initcall(serio_init);
