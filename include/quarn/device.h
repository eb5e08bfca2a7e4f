#pragma once
// The device model in its least form: devices with a name, a parent, a
// device number and a class; buses and drivers are recorded but never
// bound, and nothing appears in sysfs yet.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/kobject.h>
#include <quarn/mutex.h>
#include <quarn/err.h>
#include <stdarg.h>

#define BUS_ID_SIZE 20 // a device name's field, NUL included

struct device;
struct device_driver;
struct module;
struct attribute_group;
struct kobj_uevent_env;
struct dev_pm_ops;

typedef struct pm_message {
	int event;
} pm_message_t;

struct device_attribute {
	const char *name;
	u16 mode;
	// Fills buf (one page) and returns the characters written.
	long (*show)(struct device *dev, struct device_attribute *attr, char *buf);
};

struct bus_type {
	const char *name;
	struct device_attribute *dev_attrs; // ends at a null name
	int (*match)(struct device *dev, struct device_driver *drv);
	int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);
	// Filled in on first use, under the driver core's lock.
	struct list_head devices; // knode_bus of its devices
	struct list_head drivers; // node of its drivers
};

struct device_driver {
	const char *name;
	struct bus_type *bus;
	struct module *owner;
	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);
	const struct dev_pm_ops *pm;
	struct list_head node; // in its bus's drivers
};

// A class of devices (C++ reserves the plain word).
struct dev_class {
	const char *name;
	struct module *owner;
	struct device_attribute *dev_attrs; // ends at a null name
	int (*dev_uevent)(struct device *dev, struct kobj_uevent_env *env);
	void (*class_release)(struct dev_class *cls);
	void (*dev_release)(struct device *dev);
	struct mutex mutex; // guards devices
	struct list_head devices; // node of its devices
};

struct device_type {
	const char *name;
	struct attribute_group **groups;
	int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
	void (*release)(struct device *dev);
};

struct dev_pm_info {
	unsigned int can_wakeup : 1;
	unsigned int should_wakeup : 1;
};

struct device {
	struct list_head children; // knode_parent of its children
	struct list_head knode_parent;
	struct list_head knode_bus;
	struct device *parent;
	struct kobject kobj; // the reference count; its name is bus_id
	char bus_id[BUS_ID_SIZE];
	struct device_type *type;
	unsigned int uevent_suppress : 1;
	unsigned int is_registered : 1; // between device_add and device_del
	struct bus_type *bus;
	struct device_driver *driver;
	void *driver_data;
	void *platform_data;
	struct dev_pm_info power;
	u64 *dma_mask;
	u64 coherent_dma_mask;
	struct list_head node; // in its class's devices
	struct dev_class *cls;
	u32 devt; // major in the upper 12 bits, minor in the lower 20
	struct attribute_group **groups; // null-terminated
	void (*release)(struct device *dev);
};

static inline void *dev_get_drvdata(struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }

EXTERN_C_BEGIN
// The bound driver's name, else the bus or class name, else "".
const char *dev_driver_string(struct device *dev);
// The device's bus id.
const char *dev_name(struct device *dev);
[[nodiscard]] int device_create_file(struct device *dev, struct device_attribute *attr);
void device_remove_file(struct device *dev, struct device_attribute *attr);

// The bus id from a format, cut to BUS_ID_SIZE - 1 characters.
[[nodiscard]] int dev_set_name(struct device *dev, const char *fmt, ...) __printf(2, 3);
// Count 1, empty lists; no failure.
void device_initialize(struct device *dev);
// Links the device below its parent, into its bus and class; takes a
// reference on the parent. 0, or -EINVAL for a device without a name.
[[nodiscard]] int device_add(struct device *dev);
[[nodiscard]] int device_register(struct device *dev);
// Undoes device_add; the caller's reference stays.
void device_del(struct device *dev);
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
// The last reference runs the device's release, else its type's, else
// its class's device release.
void put_device(struct device *dev);

// A registered class device named from the format, or an error pointer.
struct device *device_create(struct dev_class *cls, struct device *parent, u32 devt, void *drvdata,
			     const char *fmt, ...) __printf(5, 6);
struct device *device_create_vargs(struct dev_class *cls, struct device *parent, u32 devt, void *drvdata,
				   const char *fmt, va_list args);
// Unregisters the class's device of that number, if there is one.
void device_destroy(struct dev_class *cls, u32 devt);

// A class with that name, or an error pointer.
struct dev_class *__class_create(struct module *owner, const char *name);
void class_destroy(struct dev_class *cls);
[[nodiscard]] int class_register(struct dev_class *cls);
void class_unregister(struct dev_class *cls);
// The first device of the class, after start when given, for which match
// gives non-zero, with a reference taken; else null.
struct device *class_find_device(struct dev_class *cls, struct device *start, void *data,
				 int (*match)(struct device *dev, void *data));

[[nodiscard]] int bus_register(struct bus_type *bus);
void bus_unregister(struct bus_type *bus);
// Records the driver on its bus; devices are not bound to it yet.
[[nodiscard]] int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);

// The driver core's start-up: the platform bus and its root device.
[[nodiscard]] int driver_model_init(void);
EXTERN_C_END

static inline struct dev_class *class_create(struct module *owner, const char *name)
{
	return __class_create(owner, name);
}
