// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/kernel.h>
#include <quarn/platform_device.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// The device's name: the bus id, as the driver core will keep it.
extern "C" const char *dev_name(struct device *dev) { return dev->bus_id; }
// The name messages begin with: the bound driver's, else the bus's or class's.
extern "C" const char *dev_driver_string(struct device *dev)
{
	if (dev->driver && dev->driver->name)
		return dev->driver->name;
	if (dev->bus)
		return dev->bus->name;
	return dev->cls ? dev->cls->name : "";
}
// Platform devices: a zeroed record with the name copied behind it; no bus to join yet.
extern "C" struct platform_device *platform_device_alloc(const char *name, int id)
{
	size_t len = strlen(name) + 1;
	auto *pdev = (struct platform_device *)kzalloc(sizeof(struct platform_device) + len, GFP_KERNEL);
	if (!pdev)
		return nullptr;
	memcpy(pdev + 1, name, len);
	pdev->name = (const char *)(pdev + 1);
	pdev->id = id;
	return pdev;
}
// Platform devices: frees what platform_device_alloc made.
extern "C" void platform_device_put(struct platform_device *pdev) { kfree(pdev); }
// Platform devices: only the name is given, as "name" or "name.id"; nothing is registered.
extern "C" int platform_device_add(struct platform_device *pdev)
{
	if (pdev->id == -1)
		strlcpy(pdev->dev.bus_id, pdev->name, sizeof(pdev->dev.bus_id));
	else
		snprintf(pdev->dev.bus_id, sizeof(pdev->dev.bus_id), "%s.%d", pdev->name, pdev->id);
	return 0;
}
// Platform devices: nothing was registered, nothing to remove.
extern "C" void platform_device_del(struct platform_device *pdev) {}
// Platform drivers: no bus binds them yet, so the driver is accepted and never probed.
extern "C" int platform_driver_register(struct platform_driver *drv) { return 0; }
// Platform drivers: nothing to remove yet.
extern "C" void platform_driver_unregister(struct platform_driver *drv) {}
