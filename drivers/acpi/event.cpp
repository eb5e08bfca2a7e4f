// /proc/acpi/event: the queue of ACPI events for one reader, one line each
// ("class bus_id type data"); nothing is queued while the file is closed.
#include <net/genetlink.h>
#include <quarn/acpi_bus.h>
#include <quarn/acpi_ns.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/wait.h>
#include <quarn/export.h>

// Passes ACPI events to user space and to kernel listeners by separate routes.
// acpi_bus_generate_proc_event4 queues an event and wakes the reader, whose event_read turns one
// queued entry at a time into text and hands it out in pieces as asked. acpi_notifier_call_chain
// calls registered listeners directly, and acpi_bus_generate_netlink_event multicasts to a netlink
// group. The file also keeps user counts for two shared /proc directories, independent of the
// events.
extern struct proc_dir_entry *acpi_root_dir;

namespace {

// Held with interrupts off and for short stretches only; allocation and copying to user space
// happen outside it.
DEFINE_IRQ_SPINLOCK(acpi_system_event_lock);
// under acpi_system_event_lock:
LIST_HEAD(event_queue);
constinit int event_is_open;
DECLARE_WAIT_QUEUE_HEAD(event_wait);

// The reader's pending text; reads are serialised so that a child sharing
// the open file cannot race the parent over it.
DEFINE_MUTEX(event_read_lock);
char pending[64];
// pending_at is the offset of the next byte to hand out and pending_left the number still to go;
// both are used under event_read_lock.
int pending_at, pending_left;

int event_open(struct inode *, struct file *)
{
	irqsave_guard g(acpi_system_event_lock);
	// A second open fails until the last reference to the first one is closed.
	if (event_is_open)
		return -EBUSY;
	event_is_open = 1;
	return 0;
}

int event_release(struct inode *, struct file *)
{
	irqsave_guard g(acpi_system_event_lock);
	event_is_open = 0;
	// Events nobody read are dropped, so the queue does not hold memory after the reader has gone.
	while (!list_empty(&event_queue)) {
		struct list_head *e = event_queue.next;
		list_del(e);
		kfree(list_entry(e, acpi_bus_event, node));
	}
	return 0;
}

bool queue_has_events()
{
	irqsave_guard g(acpi_system_event_lock);
	return !list_empty(&event_queue);
}

ssize_t event_read(struct file *file, char *ubuf, size_t count, loff_t *)
{
	mutex_guard serial(event_read_lock);
	// A new event is taken only once the previous line has been handed out in full. Reading a
	// 40-byte line with a count of 16 returns 16, 16 and 8 bytes.
	if (!pending_left) {
		if ((file->f_flags & O_NONBLOCK) && !queue_has_events())
			return -EAGAIN;
		if (wait_event_interruptible(event_wait, queue_has_events()))
			return -ERESTARTSYS;
		acpi_bus_event *ev = nullptr;
		{
			irqsave_guard g(acpi_system_event_lock);
			// The wait condition let go of the lock before returning, so the queue is looked at
			// again before its first entry is taken.
			if (list_empty(&event_queue))
				return -ENODEV;
			ev = list_entry(event_queue.next, acpi_bus_event, node);
			list_del(&ev->node);
		}
		pending_left = snprintf(pending, sizeof(pending), "%s %s %08x %08x\n", ev->device_class, ev->bus_id,
					ev->type, ev->data);
		// snprintf returns the length the full text would have had. If that is 70, only 63
		// characters and a NUL are in pending, and the count is cut to 63 to keep reads inside the
		// array.
		if (pending_left >= (int)sizeof(pending))
			pending_left = sizeof(pending) - 1;
		pending_at = 0;
		kfree(ev);
	}
	size_t n = count < (size_t)pending_left ? count : (size_t)pending_left;
	// The counters move only after a successful copy, so a bad user buffer loses no text and the
	// same bytes can be read again.
	if (copy_to_user(ubuf, pending + pending_at, n))
		return -EFAULT;
	pending_at += (int)n;
	pending_left -= (int)n;
	return (ssize_t)n;
}

unsigned int event_poll(struct file *file, struct poll_table_struct *wait)
{
	// Registering on the queue before testing it means an event that arrives in between still
	// wakes the poller.
	poll_wait(file, &event_wait, wait);
	return queue_has_events() ? POLLIN | POLLRDNORM : 0;
}

const struct file_operations event_fops = {
	.read = event_read,
	.poll = event_poll,
	.open = event_open,
	.release = event_release,
};

} // namespace

extern "C" int acpi_bus_generate_proc_event4(const char *device_class, const char *bus_id, u8 type, int data)
{
	{
		// With no reader the event is dropped and reported as success, before any memory is spent
		// on it.
		irqsave_guard g(acpi_system_event_lock);
		if (!event_is_open)
			return 0;
	}
	// GFP_ATOMIC keeps the allocation from sleeping.
	auto *ev = (acpi_bus_event *)kzalloc(sizeof(acpi_bus_event), GFP_ATOMIC);
	if (!ev)
		return -ENOMEM;
	strlcpy(ev->device_class, device_class, sizeof(ev->device_class));
	strlcpy(ev->bus_id, bus_id, sizeof(ev->bus_id));
	ev->type = type;
	ev->data = (u32)data;
	{
		irqsave_guard g(acpi_system_event_lock);
		list_add_tail(&ev->node, &event_queue);
	}
	wake_up_interruptible(&event_wait);
	return 0;
}

extern "C" int acpi_bus_generate_proc_event(struct acpi_device *device, u8 type, int data)
{
	if (!device)
		return -EINVAL;
	return acpi_bus_generate_proc_event4(device->device_class, device->bus_id, type, data);
}

// Kernel listeners of the same events; callbacks may sleep.
static BLOCKING_NOTIFIER_HEAD(acpi_chain_head);

extern "C" int register_acpi_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&acpi_chain_head, nb);
}
EXPORT_SYMBOL(register_acpi_notifier);

extern "C" int unregister_acpi_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&acpi_chain_head, nb);
}
EXPORT_SYMBOL(unregister_acpi_notifier);

extern "C" int acpi_notifier_call_chain(struct acpi_device *dev, u32 type, u32 data)
{
	// The event lives on the stack, so listeners must not keep a pointer to it after their
	// callback returns.
	struct acpi_bus_event event = {};
	strlcpy(event.device_class, dev->device_class, sizeof(event.device_class));
	strlcpy(event.bus_id, dev->bus_id, sizeof(event.bus_id));
	event.type = type;
	event.data = data;
	// Only NOTIFY_BAD from a listener becomes an error; it also stops the chain, so later
	// listeners do not see the event.
	return blocking_notifier_call_chain(&acpi_chain_head, 0, &event) == NOTIFY_BAD ? -EINVAL : 0;
}
EXPORT_SYMBOL(acpi_notifier_call_chain);

// The /proc directories battery and AC-adapter drivers share, kept while any uses them.
namespace {

DEFINE_MUTEX(acpi_dir_lock);
// One directory used by several drivers. users counts successful lock_dir calls, and dir is
// non-null only while the directory exists; both change under acpi_dir_lock.
struct shared_dir {
	const char *name;
	struct proc_dir_entry *dir;
	int users;
};
constinit shared_dir battery_dir = {"battery", nullptr, 0}, ac_dir = {"ac_adapter", nullptr, 0};

struct proc_dir_entry *lock_dir(shared_dir &d)
{
	mutex_guard g(acpi_dir_lock);
	if (!d.dir)
		d.dir = proc_mkdir(d.name, acpi_root_dir);
	// A failed proc_mkdir adds no user, and the null returned makes the matching unlock_dir do
	// nothing, so callers can pair the two without checking.
	if (d.dir)
		d.users++;
	return d.dir;
}

void unlock_dir(shared_dir &d, struct proc_dir_entry *dir)
{
	mutex_guard g(acpi_dir_lock);
	if (!dir)
		return;
	// The last user removes the directory; a later lock_dir then creates it again.
	if (--d.users == 0 && d.dir) {
		remove_proc_entry(d.name, acpi_root_dir);
		d.dir = nullptr;
	}
}

} // namespace

extern "C" struct proc_dir_entry *acpi_lock_battery_dir(void) { return lock_dir(battery_dir); }
EXPORT_SYMBOL(acpi_lock_battery_dir);
extern "C" void acpi_unlock_battery_dir(struct proc_dir_entry *dir) { unlock_dir(battery_dir, dir); }
EXPORT_SYMBOL(acpi_unlock_battery_dir);
extern "C" struct proc_dir_entry *acpi_lock_ac_dir(void) { return lock_dir(ac_dir); }
EXPORT_SYMBOL(acpi_lock_ac_dir);
extern "C" void acpi_unlock_ac_dir(struct proc_dir_entry *dir) { unlock_dir(ac_dir, dir); }
EXPORT_SYMBOL(acpi_unlock_ac_dir);

// The same events as generic-netlink multicasts of family "acpi_event".
struct generic_family acpi_event_genl_family = {.name = "acpi_event", .version = 1, .max_attr = 1};
struct generic_group acpi_event_mcgrp = {.name = "acpi_mc_group"};

namespace {

constinit u32 acpi_event_seqnum;

} // namespace

extern "C" int acpi_bus_generate_netlink_event(const char *device_class, const char *bus_id, u8 type, int data)
{
	// A zero id means that the multicast group has not been registered, so there is nobody to send
	// to.
	if (!acpi_event_mcgrp.id)
		return -ENODEV;
	int size = nla_total_size(sizeof(struct acpi_genl_event)) + nla_total_size(0);
	struct skbuff *skb = nlmsg_new((size_t)size, GFP_ATOMIC);
	if (!skb)
		return -ENOMEM;
	// Until the message is handed to netlink_broadcast, skb belongs to this function and each
	// error path must free it. The broadcast consumes it, so nothing is freed afterwards.
	void *hdr = genlmsg_put(skb, 0, acpi_event_seqnum++, &acpi_event_genl_family, 0, ACPI_GENL_CMD_EVENT);
	if (!hdr) {
		nlmsg_free(skb);
		return -ENOMEM;
	}
	struct netlink_attribute *attr = nla_reserve(skb, ACPI_GENL_ATTR_EVENT, sizeof(struct acpi_genl_event));
	if (!attr) {
		nlmsg_free(skb);
		return -EINVAL;
	}
	acpi_genl_event_fill((struct acpi_genl_event *)nla_data(attr), device_class, bus_id, type, data);
	int err = genlmsg_end(skb, hdr);
	if (err < 0) {
		nlmsg_free(skb);
		return err;
	}
	(void)netlink_broadcast(genl_sock, skb, 0, acpi_event_mcgrp.id, GFP_ATOMIC);
	return 0;
}

static int __init acpi_event_init(void)
{
	if (acpi_disabled)
		return 0;
	// Without generic netlink the /proc file still serves.
	if (genl_sock) {
		// The family has to be registered first, since the group is attached to it. A failure is
		// only logged.
		if (genl_register_family(&acpi_event_genl_family) ||
		    genl_register_mc_group(&acpi_event_genl_family, &acpi_event_mcgrp))
			printk(KERN_WARNING "ACPI: Failed to create genetlink family for ACPI event\n");
	}
	if (!acpi_root_dir)
		return 0;
	if (!proc_create("event", 0400, acpi_root_dir, &event_fops))
		return -ENODEV;
	return 0;
}
late_initcall(acpi_event_init);
