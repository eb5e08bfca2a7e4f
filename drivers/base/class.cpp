// Classes and the one-call class devices made from them.
#include <quarn/device.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>

namespace {

void class_create_release(struct dev_class *cls) { kfree(cls); }

void device_create_release(struct device *dev) { kfree(dev); }

int match_devt(struct device *dev, void *data) { return dev->devt == *static_cast<u32 *>(data); }

} // namespace

EXTERN_C_BEGIN

int class_register(struct dev_class *cls)
{
	if (!cls || !cls->name)
		return -EINVAL;
	mutex_init(&cls->mutex);
	INIT_LIST_HEAD(&cls->devices);
	return 0;
}

void class_unregister(struct dev_class *cls)
{
	if (cls->class_release)
		cls->class_release(cls);
}

struct dev_class *__class_create(struct module *owner, const char *name)
{
	auto *cls = static_cast<struct dev_class *>(kzalloc(sizeof(struct dev_class), GFP_KERNEL));
	if (!cls)
		return static_cast<struct dev_class *>(ERR_PTR(-ENOMEM));
	cls->name = name;
	cls->owner = owner;
	cls->class_release = class_create_release;
	if (int err = class_register(cls); err) {
		kfree(cls);
		return static_cast<struct dev_class *>(ERR_PTR(err));
	}
	return cls;
}

void class_destroy(struct dev_class *cls)
{
	if (IS_ERR_OR_NULL(cls))
		return;
	class_unregister(cls);
}

struct device *class_find_device(struct dev_class *cls, struct device *start, void *data,
				 int (*match)(struct device *dev, void *data))
{
	if (IS_ERR_OR_NULL(cls))
		return nullptr;
	mutex_guard g(cls->mutex);
	bool past_start = !start;
	struct device *dev;
	list_for_each_entry(dev, &cls->devices, node)
	{
		if (!past_start) {
			past_start = dev == start;
			continue;
		}
		if (match(dev, data))
			return get_device(dev);
	}
	return nullptr;
}

struct device *device_create_vargs(struct dev_class *cls, struct device *parent, u32 devt, void *drvdata,
				   const char *fmt, va_list args)
{
	if (IS_ERR_OR_NULL(cls))
		return static_cast<struct device *>(ERR_PTR(-ENODEV));
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev)
		return static_cast<struct device *>(ERR_PTR(-ENOMEM));
	dev->devt = devt;
	dev->cls = cls;
	dev->parent = parent;
	dev->driver_data = drvdata;
	dev->release = device_create_release;
	vsnprintf(dev->bus_id, BUS_ID_SIZE, fmt, args);
	if (int err = device_register(dev); err) {
		put_device(dev);
		return static_cast<struct device *>(ERR_PTR(err));
	}
	return dev;
}

struct device *device_create(struct dev_class *cls, struct device *parent, u32 devt, void *drvdata,
			     const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	struct device *dev = device_create_vargs(cls, parent, devt, drvdata, fmt, args);
	va_end(args);
	return dev;
}

void device_destroy(struct dev_class *cls, u32 devt)
{
	struct device *dev = class_find_device(cls, nullptr, &devt, match_devt);
	if (dev) {
		put_device(dev);
		device_unregister(dev);
	}
}

EXTERN_C_END
