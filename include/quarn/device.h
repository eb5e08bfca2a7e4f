#pragma once
// The device model: devices in a tree under /sys/devices, the buses that
// find them and the drivers that bind to them by match and probe, and
// the classes that gather devices by what they do.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/klist.h>
#include <quarn/kobject.h>
#include <quarn/mutex.h>
#include <quarn/semaphore.h>
#include <quarn/spinlock.h>
#include <quarn/sysfs.h>
#include <quarn/err.h>
#include <stdarg.h>

#define BUS_ID_SIZE 20 // a device name's field, NUL included

struct device;
struct device_driver;
struct dev_class;
struct bus_type;
struct module;
struct notifier_block;
struct dev_pm_ops;
struct bus_type_private;
struct driver_private;
struct class_private;

typedef struct pm_message {
	int event;
} pm_message_t;
// The events of a system power transition.
#define PM_EVENT_ON 0
#define PM_EVENT_FREEZE 1
#define PM_EVENT_SUSPEND 2
#define PM_EVENT_HIBERNATE 4
#define PM_EVENT_PRETHAW 8

struct device_attribute {
	struct attribute attr;
	// Fills buf (one page) and returns the characters written.
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};
#define __ATTR(_name, _mode, _show, _store) {{#_name, nullptr, _mode}, _show, _store}
#define DEVICE_ATTR(_name, _mode, _show, _store) \
	struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)

struct bus_attribute {
	struct attribute attr;
	ssize_t (*show)(struct bus_type *bus, char *buf);
	ssize_t (*store)(struct bus_type *bus, const char *buf, size_t count);
};
#define BUS_ATTR(_name, _mode, _show, _store) \
	struct bus_attribute bus_attr_##_name = __ATTR(_name, _mode, _show, _store)

struct driver_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device_driver *drv, char *buf);
	ssize_t (*store)(struct device_driver *drv, const char *buf, size_t count);
};
#define DRIVER_ATTR(_name, _mode, _show, _store) \
	struct driver_attribute driver_attr_##_name = __ATTR(_name, _mode, _show, _store)

struct class_attribute {
	struct attribute attr;
	ssize_t (*show)(struct dev_class *cls, char *buf);
	ssize_t (*store)(struct dev_class *cls, const char *buf, size_t count);
};
#define CLASS_ATTR(_name, _mode, _show, _store) \
	struct class_attribute class_attr_##_name = __ATTR(_name, _mode, _show, _store)

// The bus notifier chain's events; the data is the device.
#define BUS_EVENT_DEVICE_ADDED 1
#define BUS_EVENT_DEVICE_REMOVED 2
#define BUS_EVENT_DRIVER_BOUND 3
#define BUS_EVENT_DRIVER_UNBINDING 4

struct bus_type {
	const char *name;
	struct bus_attribute *bus_attrs; // each array ends at a null name
	struct device_attribute *dev_attrs;
	struct driver_attribute *drv_attrs;
	int (*match)(struct device *dev, struct device_driver *drv);
	int (*uevent)(struct device *dev, struct uevent_env *env);
	// Used in place of the driver's own when present.
	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*suspend_late)(struct device *dev, pm_message_t state);
	int (*resume_early)(struct device *dev);
	int (*resume)(struct device *dev);
	const struct dev_pm_ops *pm;
	struct bus_type_private *p; // made by bus_register
};

struct device_driver {
	const char *name;
	struct bus_type *bus;
	struct module *owner;
	const char *mod_name;
	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);
	const struct attribute_group **groups; // null-terminated
	const struct dev_pm_ops *pm;
	struct driver_private *p; // made by driver_register
};

// A class of devices (C++ reserves the plain word).
struct dev_class {
	const char *name;
	struct module *owner;
	struct class_attribute *class_attrs; // each array ends at a null name
	struct device_attribute *dev_attrs;
	struct kobject *dev_kobj; // where members' "major:minor" links go
	int (*dev_uevent)(struct device *dev, struct uevent_env *env);
	void (*class_release)(struct dev_class *cls);
	void (*dev_release)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);
	const struct dev_pm_ops *pm;
	struct class_private *p; // made by class_register
};

struct class_interface {
	struct list_head node;
	struct dev_class *cls;
	int (*add_dev)(struct device *dev, struct class_interface *intf);
	void (*remove_dev)(struct device *dev, struct class_interface *intf);
};

// System-sleep hooks, in the order a sleep and its wake-up would take them.
// No system sleep exists here, so nothing calls them yet.
struct dev_pm_ops {
	int (*prepare)(struct device *dev);
	void (*complete)(struct device *dev);
	int (*suspend)(struct device *dev);
	int (*resume)(struct device *dev);
	int (*freeze)(struct device *dev);
	int (*thaw)(struct device *dev);
	int (*poweroff)(struct device *dev);
	int (*restore)(struct device *dev);
};

struct device_type {
	const char *name;
	const struct attribute_group **groups;
	int (*uevent)(struct device *dev, struct uevent_env *env);
	void (*release)(struct device *dev);
	const struct dev_pm_ops *pm;
};

struct dev_pm_info {
	pm_message_t power_state;
	unsigned int can_wakeup : 1;
	unsigned int should_wakeup : 1;
	u32 status; // 1: on
};

struct dma_mapping_ops;
struct dev_archdata {
	void *acpi_handle;
	struct dma_mapping_ops *dma_ops;
};

struct device {
	struct klist klist_children;
	struct klist_node knode_parent;
	struct klist_node knode_driver;
	struct klist_node knode_bus;
	struct device *parent;
	struct kobject kobj; // its name is bus_id
	char bus_id[BUS_ID_SIZE];
	const char *init_name;
	const struct device_type *type;
	unsigned int uevent_suppress : 1;
	struct semaphore sem; // probe, bind and unbind; the parent's first
	struct bus_type *bus;
	struct device_driver *driver;
	void *driver_data;
	void *platform_data;
	struct dev_pm_info power;
	u64 *dma_mask;
	u64 coherent_dma_mask;
	void *dma_parms;
	struct list_head dma_pools;
	void *dma_mem;
	struct dev_archdata archdata;
	spinlock_t devres_lock; // guards devres_head
	struct list_head devres_head; // empty while no driver is bound
	struct list_head node; // in its class's devices
	struct dev_class *cls;
	u32 devt; // major in the upper 12 bits, minor in the lower 20
	const struct attribute_group **groups; // null-terminated
	void (*release)(struct device *dev);
};

static inline struct device *kobj_to_dev(struct kobject *kobj) { return container_of(kobj, struct device, kobj); }
static inline void *dev_get_drvdata(struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline int device_is_registered(struct device *dev) { return dev->kobj.state_in_sysfs; }
static inline int device_can_wakeup(struct device *dev) { return dev->power.can_wakeup; }
// The administrator lets it wake the system (its "wakeup" file).
static inline int device_may_wakeup(struct device *dev) { return dev->power.can_wakeup && dev->power.should_wakeup; }
static inline void device_init_wakeup(struct device *dev, int val)
{
	dev->power.can_wakeup = dev->power.should_wakeup = !!val;
}

EXTERN_C_BEGIN
// The roots: /sys/devices, /sys/dev and its "block" and "char".
extern struct kset *devices_kset;
extern struct kobject *dev_kobj;
extern struct kobject *sysfs_dev_char_kobj;
extern struct kobject *sysfs_dev_block_kobj;
// Set by firmware glue: called after a device is added, before removal.
extern int (*device_notify_add)(struct device *dev);
extern int (*device_notify_remove)(struct device *dev);

// The bound driver's name, else the bus or class name, else "".
const char *dev_driver_string(struct device *dev);
// The device's bus id.
const char *dev_name(struct device *dev);
[[nodiscard]] int device_create_file(struct device *dev, struct device_attribute *attr);
void device_remove_file(struct device *dev, struct device_attribute *attr);
[[nodiscard]] int device_create_bin_file(struct device *dev, struct bin_attribute *attr);
void device_remove_bin_file(struct device *dev, struct bin_attribute *attr);
[[nodiscard]] int device_schedule_callback_owner(struct device *dev, void (*func)(struct device *),
						 struct module *owner);

// The bus id from a format, cut to BUS_ID_SIZE - 1 characters.
int dev_set_name(struct device *dev, const char *fmt, ...) __printf(2, 3);
// Count 1, empty lists; no failure. Release with put_device afterwards.
void device_initialize(struct device *dev);
// Puts the device into sysfs below its parent, bus and class, announces
// it and binds a driver. 0, -EINVAL for a device without a name, or the
// error of the step that failed, with the earlier steps undone.
[[nodiscard]] int device_add(struct device *dev);
[[nodiscard]] int device_register(struct device *dev);
// Undoes device_add; the caller's reference stays.
void device_del(struct device *dev);
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
// The last reference runs the device's release, else its type's, else
// its class's device release.
void put_device(struct device *dev);
[[nodiscard]] int device_rename(struct device *dev, const char *new_name);
[[nodiscard]] int device_move(struct device *dev, struct device *new_parent);
// Every device's shutdown, children before their parents.
void device_shutdown_all(void);
int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data));
// The event variables of a device (the devices set's environment hook).
[[nodiscard]] int dev_uevent(struct kset *kset, struct kobject *kobj, struct uevent_env *env);

// A registered class device named from the format, or an error pointer.
struct device *device_create(struct dev_class *cls, struct device *parent, u32 devt, void *drvdata,
			     const char *fmt, ...) __printf(5, 6);
struct device *device_create_vargs(struct dev_class *cls, struct device *parent, u32 devt, void *drvdata,
				   const char *fmt, va_list args);
// Unregisters the class's device of that number, if there is one.
void device_destroy(struct dev_class *cls, u32 devt);

// Classes.
struct dev_class *__class_create(struct module *owner, const char *name, void *key);
void class_destroy(struct dev_class *cls);
[[nodiscard]] int class_register(struct dev_class *cls);
[[nodiscard]] int __class_register(struct dev_class *cls, void *key);
void class_unregister(struct dev_class *cls);
[[nodiscard]] int class_create_file(struct dev_class *cls, const struct class_attribute *attr);
void class_remove_file(struct dev_class *cls, const struct class_attribute *attr);
// The first device of the class, after start when given, for which match
// gives non-zero, with a reference taken; else null. The callbacks run
// under the class mutex.
struct device *class_find_device(struct dev_class *cls, struct device *start, void *data,
				 int (*match)(struct device *dev, void *data));
int class_for_each_device(struct dev_class *cls, struct device *start, void *data,
			  int (*fn)(struct device *dev, void *data));
[[nodiscard]] int class_interface_register(struct class_interface *intf);
void class_interface_unregister(struct class_interface *intf);

// Buses.
[[nodiscard]] int bus_register(struct bus_type *bus);
void bus_unregister(struct bus_type *bus);
[[nodiscard]] int bus_create_file(struct bus_type *bus, struct bus_attribute *attr);
void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr);
[[nodiscard]] int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb);
[[nodiscard]] int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb);
int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
		     int (*fn)(struct device *dev, void *data));
struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
			       int (*match)(struct device *dev, void *data));
struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name);
int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *drv, void *data));
int bus_rescan_devices(struct bus_type *bus);
struct kset *bus_get_kset(struct bus_type *bus);
struct klist *bus_get_device_klist(struct bus_type *bus);

// Drivers. A second driver of one name on a bus is refused with -EBUSY.
[[nodiscard]] int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
struct device_driver *driver_find(const char *name, struct bus_type *bus);
struct device_driver *get_driver(struct device_driver *drv);
void put_driver(struct device_driver *drv);
[[nodiscard]] int driver_create_file(struct device_driver *drv, struct driver_attribute *attr);
void driver_remove_file(struct device_driver *drv, struct driver_attribute *attr);
// A kobject of the driver's own under its directory, named by the format.
[[nodiscard]] int driver_add_kobj(struct device_driver *drv, struct kobject *kobj, const char *fmt, ...)
	__printf(3, 4);
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *dev, void *data));
struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
				  int (*match)(struct device *dev, void *data));

// Binding.
int driver_attach(struct device_driver *drv);
// 1 when bound, 0 when no driver took the device, or an error.
int device_attach(struct device *dev);
[[nodiscard]] int device_bind_driver(struct device *dev);
void device_release_driver(struct device *dev);
[[nodiscard]] int device_reprobe(struct device *dev);
// -EBUSY while any probe runs, else 0.
int probe_idle_check(void);
// Sleeps until no probe runs.
void device_probe_wait(void);

// /sys/firmware, parent of the firmware tables' directories.
extern struct kobject *firmware_kobj;
// The driver core's start-up: the roots, buses, classes, /sys/firmware, the
// platform bus, the system devices and the CPU class.
[[nodiscard]] int driver_model_init(void);
// The smallest all-ones mask that reaches every byte of memory.
u64 dma_get_required_mask(struct device *dev);
EXTERN_C_END

static inline struct dev_class *class_create(struct module *owner, const char *name)
{
	static char class_key;
	return __class_create(owner, name, &class_key);
}
