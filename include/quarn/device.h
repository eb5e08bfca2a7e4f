#pragma once
// The device model, as far as its users are built: a device is opaque to
// them; its names prefix messages and its attribute files are added and
// removed by name.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct device;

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
EXTERN_C_END
