// The dock station: the first namespace device with _DCK, shown as the
// platform device "dock"; devices whose _EJD (or their parent's) names it
// come and go with it, and hot-plug handlers registered for them hear of
// docking and undocking first.
#include "aml.h"
#include <quarn/acpi.h>
#include <quarn/acpi_bus.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/list.h>
#include <quarn/moduleparam.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/platform_device.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/export.h>

#undef MODULE_PARAM_PREFIX
// The prefix makes the parameter's full name dock.immediate_undock.
#define MODULE_PARAM_PREFIX "dock."

// Bits of dock_station.flags. DOCK_DOCKING is set while a bus check is being worked on and makes
// dock_in_progress hold off other requests. DOCK_UNDOCKING is set when an undock is asked for and
// cleared once the dock is gone.
#define DOCK_DOCKING 0x00000001
#define DOCK_UNDOCKING 0x00000002
// These two only tell dock_event which uevent to send; the notify code travels beside them as its
// event argument.
#define DOCK_EVENT 3
#define UNDOCK_EVENT 2
#define ACPI_NOTIFY_BUS_CHECK 0
#define ACPI_NOTIFY_DEVICE_CHECK 1
#define ACPI_NOTIFY_EJECT_REQUEST 3

typedef void (*acpi_hotplug_handler)(acpi_handle handle, u32 event, void *context);

namespace {

// One record can sit on two lists: on dependent_devices through list from the time dock_add finds
// the device, and on hotplug_devices through hotplug_list while a handler is registered for it.
struct dock_dependent_device {
	struct list_head list;
	struct list_head hotplug_list;
	acpi_handle handle;
	acpi_hotplug_handler handler;
	void *context;
};

// dd_lock covers lookups in and additions to dependent_devices. hp_lock covers hotplug_devices and
// is held while handlers run, so it is a mutex: adding and trimming devices may sleep.
struct dock_station {
	acpi_handle handle;
	// The jiffies value at which the last docking attempt ended, whether it worked or not.
	unsigned long last_dock_time;
	u32 flags;
	spinlock_t dd_lock;
	struct mutex hp_lock;
	struct list_head dependent_devices;
	struct list_head hotplug_devices;
};

// Null until dock_add has found a dock and made its platform device; the exported functions test
// it to learn whether there is a dock.
constinit struct dock_station *dock_station;
constinit struct platform_device *dock_device;
ATOMIC_NOTIFIER_HEAD(dock_notifier_list);
// Nonzero: an undock notification is carried out at once. Zero: it is only announced by
// dock_event, and user space finishes the job by writing to the undock file.
int immediate_undock = 1;

bool is_dock(acpi_handle handle)
{
	acpi_handle tmp;
	return acpi_get_handle(handle, "_DCK", &tmp) == AE_OK;
}

struct dock_dependent_device *find_dock_dependent_device(struct dock_station *ds, acpi_handle handle)
{
	spin_lock_guard<irq_mode::unchanged> g(ds->dd_lock);
	struct dock_dependent_device *dd;
	list_for_each_entry(dd, &ds->dependent_devices, list)
		if (dd->handle == handle)
			return dd;
	return nullptr;
}

bool add_dependent(struct dock_station *ds, acpi_handle handle)
{
	// Allocated before dd_lock is taken, because a GFP_KERNEL allocation may sleep and a spinlock
	// holder must not.
	auto *dd = (struct dock_dependent_device *)kzalloc(sizeof(struct dock_dependent_device), GFP_KERNEL);
	if (!dd)
		return false;
	dd->handle = handle;
	INIT_LIST_HEAD(&dd->list);
	// Linked to itself, so that list_del_init in unregister_hotplug_dock_device also works on a
	// record that never had a handler.
	INIT_LIST_HEAD(&dd->hotplug_list);
	spin_lock_guard<irq_mode::unchanged> g(ds->dd_lock);
	list_add_tail(&dd->list, &ds->dependent_devices);
	return true;
}

bool dock_present(struct dock_station *ds)
{
	u64 sta;
	// Any nonzero _STA counts as present; a null station or a _STA that fails to evaluate counts
	// as absent.
	return ds && acpi_evaluate_integer(ds->handle, "_STA", nullptr, &sta) == AE_OK && sta;
}

bool dock_in_progress(struct dock_station *ds)
{
	// A docking counts as in progress for one second after it ended. With HZ 250 and an end at
	// jiffies 1000, requests are held off up to 1249 and accepted from 1250.
	return (ds->flags & DOCK_DOCKING) || time_before(jiffies, ds->last_dock_time + HZ);
}

// Sends the uevent for both directions but runs the notifier chain for undocking alone. For
// docking, dock_notify runs the chain itself before the devices are added, and the uevent follows
// once they are there.
void dock_event(struct dock_station *ds, u32 event, int num)
{
	char ev[] = "EVENT=dock";
	char unev[] = "EVENT=undock";
	char *envp[] = {num == DOCK_EVENT ? ev : unev, nullptr};
	(void)kobject_uevent_env(&dock_device->dev.kobj, KOBJ_CHANGE, envp);
	if (num == UNDOCK_EVENT)
		(void)atomic_notifier_call_chain(&dock_notifier_list, event, nullptr);
}

// Registered handlers first, then the dependents' records added or removed.
void hotplug_dock_devices(struct dock_station *ds, u32 event)
{
	// Held over both walks. A handler must not register or unregister hot-plug handlers from
	// inside its call, since those functions take the same mutex.
	mutex_guard g(ds->hp_lock);
	struct dock_dependent_device *dd;
	list_for_each_entry(dd, &ds->hotplug_devices, hotplug_list)
		if (dd->handler)
			dd->handler(dd->handle, event, dd->context);
	list_for_each_entry(dd, &ds->dependent_devices, list) {
		struct acpi_device *device;
		// On eject, dependents that have an acpi_device lose it. On other events, those without
		// one get it, and existing ones are left as they are, so a repeated event does not add a
		// device twice.
		if (event == ACPI_NOTIFY_EJECT_REQUEST) {
			if (!acpi_bus_get_device(dd->handle, &device))
				(void)acpi_bus_trim(device, 1);
		} else if (acpi_bus_get_device(dd->handle, &device)) {
			acpi_handle parent;
			// Stays null when the parent has no acpi_device, and acpi_bus_add is then called
			// without a parent.
			struct acpi_device *parent_dev = nullptr;
			if (acpi_get_parent(dd->handle, &parent) == AE_OK)
				(void)acpi_bus_get_device(parent, &parent_dev);
			// Added records bind without starting; start them once whole.
			if (!acpi_bus_add(&device, parent_dev, dd->handle, 0))
				(void)acpi_bus_start(device);
		}
	}
}

// Runs _DCK with 1 to connect or 0 to disconnect. A failure is only logged; callers judge the
// outcome by asking dock_present afterwards.
void handle_dock(struct dock_station *ds, int dock)
{
	char path[128];
	struct acpi_buffer name = {sizeof(path), path};
	if (acpi_get_pathname(ds->handle, &name) != AE_OK)
		strlcpy(path, "?", sizeof(path));
	printk(KERN_INFO "ACPI: %s - %s\n", path, dock ? "docking" : "undocking");
	union acpi_object arg = {};
	arg.integer = {ACPI_TYPE_INTEGER, (u64)dock};
	struct acpi_object_list args = {1, &arg};
	struct acpi_buffer ret = {ACPI_ALLOCATE_BUFFER, nullptr};
	if (acpi_evaluate_object(ds->handle, "_DCK", &args, &ret) != AE_OK)
		printk(KERN_ERR "ACPI: %s - failed to execute _DCK\n", path);
	kfree(ret.pointer);
}

// The undock sequence: announce it, remove the dependents, disconnect with _DCK(0), eject with
// _EJ0(1), then check that the dock has really gone. The devices go first because their hardware
// is out of reach after the disconnect. Returns 0, -EBUSY when docking is too recent or the dock
// is still present, or -ENODEV when it was already absent.
int handle_eject_request(struct dock_station *ds, u32 event)
{
	if (dock_in_progress(ds))
		return -EBUSY;
	dock_event(ds, event, UNDOCK_EVENT);
	if (!dock_present(ds)) {
		ds->flags &= ~DOCK_UNDOCKING;
		return -ENODEV;
	}
	// The constant is passed rather than event: a device check (1) also leads here, and
	// hotplug_dock_devices would take that value as a request to add devices.
	hotplug_dock_devices(ds, ACPI_NOTIFY_EJECT_REQUEST);
	handle_dock(ds, 0);
	acpi_handle ej0;
	if (acpi_get_handle(ds->handle, "_EJ0", &ej0) == AE_OK) {
		union acpi_object arg = {};
		arg.integer = {ACPI_TYPE_INTEGER, 1};
		struct acpi_object_list args = {1, &arg};
		(void)acpi_evaluate_object(ej0, nullptr, &args, nullptr);
	}
	// _STA decides whether the undock worked, not the status of _DCK or _EJ0.
	if (dock_present(ds)) {
		printk(KERN_ERR "ACPI: Unable to undock!\n");
		return -EBUSY;
	}
	ds->flags &= ~DOCK_UNDOCKING;
	return 0;
}

void dock_notify(acpi_handle handle, u32 event, void *data)
{
	auto *ds = (struct dock_station *)data;
	switch (event) {
	case ACPI_NOTIFY_BUS_CHECK: {
		struct acpi_device *device;
		// An acpi_device for the dock means that it is already docked, so the bus check has
		// nothing to do.
		if (dock_in_progress(ds) || !acpi_bus_get_device(ds->handle, &device))
			break;
		// Set before _DCK runs, so that an eject request arriving meanwhile gets -EBUSY from
		// handle_eject_request.
		ds->flags |= DOCK_DOCKING;
		handle_dock(ds, 1);
		if (!dock_present(ds)) {
			printk(KERN_ERR "ACPI: Unable to dock!\n");
			ds->flags &= ~DOCK_DOCKING;
			// A failed attempt starts the one-second pause too, so repeated bus checks do not run
			// _DCK back to back.
			ds->last_dock_time = jiffies;
			break;
		}
		(void)atomic_notifier_call_chain(&dock_notifier_list, event, nullptr);
		// Runs after the notifier chain and before the uevent, so user space hears of the dock
		// when its devices have been added.
		hotplug_dock_devices(ds, event);
		ds->flags &= ~DOCK_DOCKING;
		ds->last_dock_time = jiffies;
		dock_event(ds, event, DOCK_EVENT);
		break;
	}
	// Both codes ask for an undock here.
	case ACPI_NOTIFY_DEVICE_CHECK:
	case ACPI_NOTIFY_EJECT_REQUEST:
		ds->flags |= DOCK_UNDOCKING;
		if (immediate_undock)
			(void)handle_eject_request(ds, event);
		else
			dock_event(ds, event, UNDOCK_EVENT);
		break;
	default: printk(KERN_ERR "ACPI: Unknown dock event %d\n", event);
	}
}

// The parent's _EJD counts for a device without its own.
acpi_status find_dock_devices(acpi_handle handle, u32, void *context, void **)
{
	auto *ds = (struct dock_station *)context;
	acpi_handle target = nullptr, parent;
	acpi_status s = acpi_bus_get_ejd(handle, &target);
	// target starts out null, so a failed lookup in both places cannot match the dock's handle.
	if (s != AE_OK && acpi_get_parent(handle, &parent) == AE_OK)
		s = acpi_bus_get_ejd(parent, &target);
	if (s == AE_OK && target == ds->handle)
		(void)add_dependent(ds, handle);
	// AE_OK whatever happened, so the walk goes on to the remaining devices.
	return AE_OK;
}

ssize_t show_docked(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, 4096, "%d\n", dock_present(dock_station) ? 1 : 0);
}

ssize_t show_flags(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, 4096, "%d\n", dock_station->flags);
}

// Any nonempty write starts an undock; the text itself is ignored. The writer gets the error from
// handle_eject_request, or count on success, which marks the whole write as consumed.
ssize_t write_undock(struct device *, struct device_attribute *, const char *, size_t count)
{
	if (!count)
		return -EINVAL;
	dock_station->flags |= DOCK_UNDOCKING;
	int ret = handle_eject_request(dock_station, ACPI_NOTIFY_EJECT_REQUEST);
	return ret ? ret : (ssize_t)count;
}

ssize_t show_dock_uid(struct device *, struct device_attribute *, char *buf)
{
	u64 uid;
	// Without a _UID the file reads as empty.
	if (acpi_evaluate_integer(dock_station->handle, "_UID", nullptr, &uid) != AE_OK)
		return 0;
	return snprintf(buf, 4096, "%llx\n", (unsigned long long)uid);
}

DEVICE_ATTR(docked, 0444, show_docked, nullptr);
DEVICE_ATTR(undock, 0200, nullptr, write_undock);
DEVICE_ATTR(uid, 0444, show_dock_uid, nullptr);
DEVICE_ATTR(flags, 0444, show_flags, nullptr);

struct device_attribute *const dock_files[] = {&dev_attr_docked, &dev_attr_undock, &dev_attr_uid, &dev_attr_flags};

void free_dependents(struct dock_station *ds)
{
	struct dock_dependent_device *dd, *tmp;
	// The _safe walk has fetched the next entry already, so the current one can be freed.
	list_for_each_entry_safe(dd, tmp, &ds->dependent_devices, list) {
		list_del(&dd->list);
		kfree(dd);
	}
}

// Namespace callback that sets up the first usable dock. A device without _DCK, or one whose setup
// fails, returns AE_OK so the search continues with the next; success adds to the count and ends
// the walk.
acpi_status dock_add(acpi_handle handle, u32, void *context, void **)
{
	auto *count = (int *)context;
	if (!is_dock(handle))
		return AE_OK;
	auto *ds = (struct dock_station *)kzalloc(sizeof(struct dock_station), GFP_KERNEL);
	if (!ds)
		return AE_OK;
	ds->handle = handle;
	// One second in the past, so dock_in_progress is false from the start and the first event is
	// not held off.
	ds->last_dock_time = jiffies - HZ;
	INIT_LIST_HEAD(&ds->dependent_devices);
	INIT_LIST_HEAD(&ds->hotplug_devices);
	spin_lock_init(&ds->dd_lock);
	mutex_init(&ds->hp_lock);
	dock_device = platform_device_register_simple("dock", 0, nullptr, 0);
	if (IS_ERR_OR_NULL(dock_device)) {
		dock_device = nullptr;
		kfree(ds);
		return AE_OK;
	}
	// Lets uevents out for this device; dock_event relies on them to reach user space.
	dock_device->dev.kobj.uevent_suppress = 0;
	unsigned created = 0;
	for (; created < ARRAY_SIZE(dock_files); created++) {
		if (int r = device_create_file(&dock_device->dev, dock_files[created])) {
			printk("Error %d adding sysfs file\n", r);
			break;
		}
	}
	dock_station = ds;
	bool ok = created == ARRAY_SIZE(dock_files);
	if (ok) {
		(void)acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, find_dock_devices, ds, nullptr);
		// The dock joins its own list after its dependents. A bus check therefore creates its
		// acpi_device as well, and an eject trims it, which lets dock_notify accept the next bus
		// check.
		ok = add_dependent(ds, handle);
		if (ok && acpi_install_notify_handler(handle, ACPI_SYSTEM_NOTIFY, dock_notify, ds) != AE_OK) {
			printk(KERN_ERR "ACPI: Error installing notify handler\n");
			ok = false;
		}
	}
	if (!ok) {
		// Undoes just the files that were made: if the third creation failed, created is 2 and
		// entries 1 and 0 are removed. The files go before the station they read.
		while (created)
			device_remove_file(&dock_device->dev, dock_files[--created]);
		platform_device_unregister(dock_device);
		dock_device = nullptr;
		dock_station = nullptr;
		free_dependents(ds);
		kfree(ds);
		return AE_OK;
	}
	printk(KERN_INFO "ACPI: %s\n", "ACPI Dock Station Driver");
	(*count)++;
	// Ends the walk, so one dock is served.
	return AE_CTRL_TERMINATE;
}

} // namespace

module_param(immediate_undock, bool, 0644);

// True for the dock itself and for devices recorded as its dependents; 0 when no dock was set up.
extern "C" int is_dock_device(acpi_handle handle)
{
	if (!dock_station)
		return 0;
	return is_dock(handle) || find_dock_dependent_device(dock_station, handle) ? 1 : 0;
}
EXPORT_SYMBOL(is_dock_device);

extern "C" int register_dock_notifier(struct notifier_block *nb)
{
	if (!dock_station)
		return -ENODEV;
	return atomic_notifier_chain_register(&dock_notifier_list, nb);
}
EXPORT_SYMBOL(register_dock_notifier);

extern "C" void unregister_dock_notifier(struct notifier_block *nb)
{
	if (dock_station)
		(void)atomic_notifier_chain_unregister(&dock_notifier_list, nb);
}
EXPORT_SYMBOL(unregister_dock_notifier);

// The handle must already be a recorded dependent, else -EINVAL. The handler and its context are
// stored before the record is linked, so a walk under hp_lock does not meet a half-filled one.
extern "C" int register_hotplug_dock_device(acpi_handle handle, acpi_hotplug_handler handler, void *context)
{
	if (!dock_station)
		return -ENODEV;
	struct dock_dependent_device *dd = find_dock_dependent_device(dock_station, handle);
	if (!dd)
		return -EINVAL;
	dd->handler = handler;
	dd->context = context;
	mutex_guard g(dock_station->hp_lock);
	list_add_tail(&dd->hotplug_list, &dock_station->hotplug_devices);
	return 0;
}
EXPORT_SYMBOL(register_hotplug_dock_device);

// Takes the record off the handler list but keeps it among the dependents, so the device still
// comes and goes with the dock.
extern "C" void unregister_hotplug_dock_device(acpi_handle handle)
{
	if (!dock_station)
		return;
	struct dock_dependent_device *dd = find_dock_dependent_device(dock_station, handle);
	if (!dd)
		return;
	mutex_guard g(dock_station->hp_lock);
	list_del_init(&dd->hotplug_list);
}
EXPORT_SYMBOL(unregister_hotplug_dock_device);

// Finding no dock is not an error: a message is logged and 0 returned, and the exported functions
// then see a null dock_station.
static int __init dock_init(void)
{
	if (acpi_disabled)
		return 0;
	int num = 0;
	(void)acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, dock_add, &num, nullptr);
	if (!num)
		printk(KERN_INFO "No dock devices found.\n");
	return 0;
}
device_initcall(dock_init);
