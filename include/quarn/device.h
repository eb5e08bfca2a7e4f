#pragma once
// The device model, as far as its users are built: a device is opaque to
// them; its names prefix messages and its attribute files are added and
// removed by name.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct device;
struct dev_class;
struct module;

struct device_attribute {
	const char *name;
	u16 mode;
	// Fills buf (one page) and returns the characters written.
	long (*show)(struct device *dev, struct device_attribute *attr, char *buf);
};

EXTERN_C_BEGIN
// The bound driver's name, else the bus or class name, else "".
const char *dev_driver_string(struct device *dev);
// The device's bus id.
const char *dev_name(struct device *dev);
[[nodiscard]] int device_create_file(struct device *dev, struct device_attribute *attr);
void device_remove_file(struct device *dev, struct device_attribute *attr);
// Classes and their devices.
struct dev_class *class_create(struct module *owner, const char *name);
// A registered class device named from the format, or an error pointer.
struct device *device_create(struct dev_class *cls, struct device *parent, u32 devt, void *drvdata,
			     const char *fmt, ...) __printf(5, 6);
void device_destroy(struct dev_class *cls, u32 devt);
EXTERN_C_END
