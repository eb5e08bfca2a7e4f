#pragma once
// Devices the system knows of without enumerating hardware: a name, an
// instance number and the ranges and interrupts they use.
#include <quarn/device.h>
#include <quarn/ioport.h>

struct platform_device {
	const char *name;
	int id; // -1: the only instance, left out of the device name
	struct device dev;
	u32 num_resources;
	struct resource *resource;
};

struct platform_driver {
	int (*probe)(struct platform_device *pdev);
	int (*remove)(struct platform_device *pdev);
	void (*shutdown)(struct platform_device *pdev);
	int (*suspend)(struct platform_device *pdev, pm_message_t state);
	int (*suspend_late)(struct platform_device *pdev, pm_message_t state);
	int (*resume_early)(struct platform_device *pdev);
	int (*resume)(struct platform_device *pdev);
	const struct dev_pm_ops *pm;
	struct device_driver driver;
};

static inline struct platform_device *to_platform_device(struct device *dev)
{
	return container_of(dev, struct platform_device, dev);
}
static inline struct platform_driver *to_platform_driver(struct device_driver *drv)
{
	return container_of(drv, struct platform_driver, driver);
}
static inline void *platform_get_drvdata(struct platform_device *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
	dev_set_drvdata(&pdev->dev, data);
}

EXTERN_C_BEGIN
extern struct device platform_bus;
extern struct bus_type platform_bus_type;

// The index-th resource of that type, or null.
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num);
// The index-th interrupt, or -ENXIO.
int platform_get_irq(struct platform_device *dev, unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name);
int platform_get_irq_byname(struct platform_device *dev, const char *name);

// An unregistered device with one reference, or null when memory is short.
struct platform_device *platform_device_alloc(const char *name, int id);
void platform_device_put(struct platform_device *pdev);
[[nodiscard]] int platform_device_add_resources(struct platform_device *pdev, struct resource *res, unsigned int num);
[[nodiscard]] int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
// Names the device, claims its ranges and adds it; on failure the claims
// are undone and the caller still holds its reference.
[[nodiscard]] int platform_device_add(struct platform_device *pdev);
[[nodiscard]] int platform_device_register(struct platform_device *pdev);
void platform_device_del(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
[[nodiscard]] int platform_add_devices(struct platform_device **devs, int num);
struct platform_device *platform_device_register_simple(const char *name, int id, struct resource *res,
							unsigned int num);

[[nodiscard]] int platform_driver_register(struct platform_driver *drv);
// Binds the devices there are now; -ENODEV when none took it, and then
// the driver is gone again. Later devices are refused.
[[nodiscard]] int platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *));
void platform_driver_unregister(struct platform_driver *drv);
EXTERN_C_END
