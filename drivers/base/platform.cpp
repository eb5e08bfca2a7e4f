// The platform bus: devices known without enumeration, named from a name
// and an instance number, with the port and memory ranges they claim.
#include "base.h"
#include <quarn/platform_device.h>
#include <quarn/sysdev.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/export.h>

namespace {

// Implements a bus whose devices are declared by code instead of being discovered, and binds them
// to drivers by comparing names. A device is either allocated here, with its name, resources and
// data copied and later freed by the release callback, or supplied by the caller and only
// initialized. Adding it builds its bus id, claims its memory and port ranges and then hands it to
// the driver core; removal runs in the opposite order. Drivers are registered through wrappers
// that convert generic device and driver pointers to the platform types. The start-up routine at
// the end brings up the core's directories and this bus, which must happen before anything is
// registered on it.
struct platform_object {
	struct platform_device pdev;
	char name[1]; // the copy of the name runs on behind the record
};

// Runs when the last reference to a device from platform_device_alloc is dropped. The resource
// array and the platform data are freed with kfree, so for such a device both must be null or heap
// memory it owns, as the copies made by the add_resources and add_data routines are.
void platform_device_release(struct device *dev)
{
	auto *pa = container_of(to_platform_device(dev), struct platform_object, pdev);
	kfree(pa->pdev.dev.platform_data);
	kfree(pa->pdev.resource);
	kfree(pa);
}

int platform_match(struct device *dev, struct device_driver *drv)
{
	// The comparison uses the device's plain name, not its bus id, so instances "foo.0" and
	// "foo.1" both match the driver "foo".
	return !strncmp(to_platform_device(dev)->name, drv->name, BUS_ID_SIZE);
}

int platform_uevent(struct device *dev, struct uevent_env *env)
{
	(void)add_uevent_var(env, "MODALIAS=platform:%s", to_platform_device(dev)->name);
	return 0;
}

ssize_t modalias_show(struct device *dev, struct device_attribute *a, char *buf)
{
	const int len = snprintf(buf, 4096, "platform:%s\n", to_platform_device(dev)->name);
	// snprintf returns the length the full text would have had, so a cut-off name is reported as
	// the 4095 characters that fit before the terminator.
	return len > 4095 ? 4095 : len;
}

struct device_attribute platform_dev_attrs[] = {
	__ATTR(modalias, 0444, modalias_show, nullptr),
	{},
};

// Only these two kinds live in a tree the device's removal gives back to.
bool claims_range(const struct resource *r)
{
	const unsigned long type = r->flags & IORESOURCE_TYPE_BITS;
	return type == IORESOURCE_MEM || type == IORESOURCE_IO;
}

// Gives back the claims of the resources with an index less than below, last one first. A resource
// without a parent is in no tree and is skipped.
void release_claims(struct platform_device *pdev, u32 below)
{
	while (below-- > 0) {
		struct resource *r = &pdev->resource[below];
		if (claims_range(r) && r->parent)
			(void)release_resource(r);
	}
}

// This wrapper and those below call the driver's member without a null check;
// platform_driver_register installs each one only if the member is set.
int platform_drv_probe(struct device *dev)
{
	return to_platform_driver(dev->driver)->probe(to_platform_device(dev));
}
int platform_drv_remove(struct device *dev)
{
	return to_platform_driver(dev->driver)->remove(to_platform_device(dev));
}
// Left in place by a probe of present devices only: later ones are refused.
int platform_drv_probe_fail(struct device *dev) { return -ENXIO; }
void platform_drv_shutdown(struct device *dev)
{
	to_platform_driver(dev->driver)->shutdown(to_platform_device(dev));
}
int platform_drv_suspend(struct device *dev, pm_message_t state)
{
	return to_platform_driver(dev->driver)->suspend(to_platform_device(dev), state);
}
int platform_drv_resume(struct device *dev)
{
	return to_platform_driver(dev->driver)->resume(to_platform_device(dev));
}

// Zero is handled apart because the result of __builtin_clzll is undefined for it.
constexpr int bit_length(u64 v) { return v ? 64 - __builtin_clzll(v) : 0; }
// A shift by 64 would be undefined, so k of 64 or more gets all bits directly.
constexpr u64 ones(int k) { return k >= 64 ? ~0ull : (1ull << k) - 1; }

// pfns: one past the highest page frame of memory.
constexpr u64 required_mask(unsigned long pfns)
{
	// Below 4 GiB the address of the last page is rounded up to all ones: 0x40000 frames give last
	// 0x3ffff, address 0x3ffff000, 30 bits. Above, only the high word is rounded and the low 32
	// bits are all set: 0x140000 frames give a high word of 1, hence 0x1ffffffff.
	const u64 last = pfns - 1;
	if (!(last >> 20))
		return ones(bit_length((u32)(last << 12)));
	return (ones(bit_length(last >> 20)) << 32) + 0xffffffffull;
}
static_assert(required_mask(0x40000) == 0x3fffffffull, "1 GiB takes 30 bits");
static_assert(required_mask(0x140000) == ones(33), "5 GiB takes 33 bits");
static_assert(required_mask(0x100000) == 0xffffffffull, "4 GiB takes 32 bits");

} // namespace

EXTERN_C_BEGIN

struct device platform_bus = {.bus_id = "platform"};

struct bus_type platform_bus_type = {
	.name = "platform",
	.dev_attrs = platform_dev_attrs,
	.match = platform_match,
	.uevent = platform_uevent,
};

struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];
		// The decrement is reached only for resources of the right type, so num counts within that
		// type. With a memory range followed by two interrupts, asking for interrupt 1 skips the
		// first interrupt and returns the second.
		if ((r->flags & IORESOURCE_TYPE_BITS) == type && num-- == 0)
			return r;
	}
	return nullptr;
}
EXPORT_SYMBOL(platform_get_resource);

int platform_get_irq(struct platform_device *dev, unsigned int num)
{
	struct resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
	return r ? (int)r->start : -ENXIO;
}
EXPORT_SYMBOL(platform_get_irq);

struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];
		if ((r->flags & IORESOURCE_TYPE_BITS) == type && r->name && !strcmp(r->name, name))
			return r;
	}
	return nullptr;
}
EXPORT_SYMBOL(platform_get_resource_byname);

int platform_get_irq_byname(struct platform_device *dev, const char *name)
{
	struct resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
	return r ? (int)r->start : -ENXIO;
}
EXPORT_SYMBOL(platform_get_irq_byname);

struct platform_device *platform_device_alloc(const char *name, int id)
{
	const size_t len = strlen(name);
	// The one byte of name inside the record holds the terminator, so adding len without it is
	// enough for the len + 1 bytes copied below.
	auto *pa = static_cast<struct platform_object *>(kzalloc(sizeof(struct platform_object) + len, GFP_KERNEL));
	if (!pa)
		return nullptr;
	memcpy(pa->name, name, len + 1);
	pa->pdev.name = pa->name;
	pa->pdev.id = id;
	device_initialize(&pa->pdev.dev);
	// From here on the device is reference counted and must be given up with platform_device_put,
	// not with kfree.
	pa->pdev.dev.release = platform_device_release;
	return &pa->pdev;
}
EXPORT_SYMBOL(platform_device_alloc);

void platform_device_put(struct platform_device *pdev)
{
	if (pdev)
		put_device(&pdev->dev);
}
EXPORT_SYMBOL(platform_device_put);

int platform_device_add_resources(struct platform_device *pdev, struct resource *res, unsigned int num)
{
	auto *r = static_cast<struct resource *>(kmalloc(sizeof(struct resource) * num, GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	// The new copy is complete before the old array is freed, so a failed allocation leaves the
	// device as it was.
	memcpy(r, res, sizeof(struct resource) * num);
	kfree(pdev->resource);
	pdev->resource = r;
	pdev->num_resources = num;
	return 0;
}
EXPORT_SYMBOL(platform_device_add_resources);

int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
	void *d = kmalloc(size, GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	memcpy(d, data, size);
	kfree(pdev->dev.platform_data);
	pdev->dev.platform_data = d;
	return 0;
}
EXPORT_SYMBOL(platform_device_add_data);

int platform_device_add(struct platform_device *pdev)
{
	if (!pdev)
		return -EINVAL;
	// A second add would release the claims of the first on its way out.
	if (device_is_registered(&pdev->dev))
		return -EEXIST;
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;
	// An id of -1 means a sole instance without a suffix: "foo" with id 2 becomes "foo.2", with id
	// -1 just "foo".
	if (pdev->id != -1)
		snprintf(pdev->dev.bus_id, BUS_ID_SIZE, "%s.%d", pdev->name, pdev->id);
	else
		strlcpy(pdev->dev.bus_id, pdev->name, BUS_ID_SIZE);

	u32 i;
	for (i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];
		// The name borrows the device's own bus_id buffer, so it is valid only as long as the
		// device is.
		if (!r->name)
			r->name = pdev->dev.bus_id;
		// A parent set beforehand chooses the tree to insert into. Otherwise the type decides, and
		// kinds such as interrupts get no tree and claim nothing.
		struct resource *tree = r->parent;
		if (!tree) {
			const unsigned long type = r->flags & IORESOURCE_TYPE_BITS;
			tree = type == IORESOURCE_MEM ? &iomem_resource : type == IORESOURCE_IO ? &ioport_resource : nullptr;
		}
		if (tree && insert_resource(tree, r)) {
			printk(KERN_ERR "%s: failed to claim resource %d\n", pdev->dev.bus_id, (int)i);
			// Passing i leaves out the resource that just failed, since only those before it were
			// claimed.
			release_claims(pdev, i);
			return -EBUSY;
		}
	}
	if (int err = device_add(&pdev->dev); err) {
		release_claims(pdev, pdev->num_resources);
		return err;
	}
	return 0;
}
EXPORT_SYMBOL(platform_device_add);

int platform_device_register(struct platform_device *pdev)
{
	device_initialize(&pdev->dev);
	return platform_device_add(pdev);
}
EXPORT_SYMBOL(platform_device_register);

void platform_device_del(struct platform_device *pdev)
{
	if (!pdev)
		return;
	// The device goes first, which detaches its driver, so the ranges are not given back while a
	// driver still uses them.
	device_del(&pdev->dev);
	for (u32 i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];
		if (claims_range(r) && r->parent)
			(void)release_resource(r);
	}
}
EXPORT_SYMBOL(platform_device_del);

void platform_device_unregister(struct platform_device *pdev)
{
	platform_device_del(pdev);
	platform_device_put(pdev);
}
EXPORT_SYMBOL(platform_device_unregister);

int platform_add_devices(struct platform_device **devs, int num)
{
	for (int i = 0; i < num; i++) {
		if (int err = platform_device_register(devs[i]); err) {
			// If the device at index 2 fails, 1 and 0 are unregistered in that order; the failed
			// one is left to the caller.
			while (--i >= 0)
				platform_device_unregister(devs[i]);
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL(platform_add_devices);

struct platform_device *platform_device_register_simple(const char *name, int id, struct resource *res,
							unsigned int num)
{
	struct platform_device *pdev = platform_device_alloc(name, id);
	if (!pdev)
		return static_cast<struct platform_device *>(ERR_PTR(-ENOMEM));
	int err = num ? platform_device_add_resources(pdev, res, num) : 0;
	if (!err)
		err = platform_device_add(pdev);
	if (err) {
		// Dropping the only reference runs the release callback, which frees the copies too.
		// Callers get an error pointer, never null, and must test it with IS_ERR.
		platform_device_put(pdev);
		return static_cast<struct platform_device *>(ERR_PTR(err));
	}
	return pdev;
}
EXPORT_SYMBOL(platform_device_register_simple);

int platform_driver_register(struct platform_driver *drv)
{
	// All of these fields are filled in before driver_register, because registration may probe
	// matching devices at once.
	drv->driver.bus = &platform_bus_type;
	if (drv->probe)
		drv->driver.probe = platform_drv_probe;
	if (drv->remove)
		drv->driver.remove = platform_drv_remove;
	if (drv->shutdown)
		drv->driver.shutdown = platform_drv_shutdown;
	if (drv->suspend)
		drv->driver.suspend = platform_drv_suspend;
	if (drv->resume)
		drv->driver.resume = platform_drv_resume;
	if (drv->pm)
		drv->driver.pm = drv->pm;
	return driver_register(&drv->driver);
}
EXPORT_SYMBOL(platform_driver_register);

void platform_driver_unregister(struct platform_driver *drv) { driver_unregister(&drv->driver); }
EXPORT_SYMBOL(platform_driver_unregister);

int platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *))
{
	// Set only for the length of the registration, which tries the devices already present. It is
	// cleared afterwards so that the probe routine is not called again for later devices.
	drv->probe = probe;
	const int code = platform_driver_register(drv);
	int ret = code;
	if (code)
		return code;
	struct klist *drivers = &platform_bus_type.p->klist_drivers;
	// The lock of the bus's driver list is held while the bound devices are checked and the probe
	// callback is swapped for the one that refuses.
	spin_lock(&drivers->k_lock);
	drv->probe = nullptr;
	if (list_empty(&drv->driver.p->klist_devices.k_list))
		ret = -ENODEV;
	drv->driver.probe = platform_drv_probe_fail;
	spin_unlock(&drivers->k_lock);
	// The early return leaves code at 0 here, so a difference means that no device was bound.
	// Unregistering may sleep and therefore waits until the spinlock is released.
	if (ret != code)
		platform_driver_unregister(drv);
	return ret;
}
EXPORT_SYMBOL(platform_driver_probe);

struct kobject *firmware_kobj;
EXPORT_SYMBOL(firmware_kobj);
extern unsigned long num_physpages; // one past the highest frame of memory

u64 dma_get_required_mask(struct device *dev) { return required_mask(num_physpages); }
EXPORT_SYMBOL(dma_get_required_mask);

// Runs once in the start-up thread before the initcalls. A step that fails
// leaves its directory missing, and whatever needs it fails later with
// its own error; the first failure is returned.
int driver_model_init(void)
{
	int first = 0;
	// Keeps only the first error but lets the later steps run regardless.
	auto step = [&first](int err) {
		if (err && !first)
			first = err;
	};
	step(devices_init()); // /sys/devices, /sys/dev/block and /sys/dev/char
	step(buses_init()); // /sys/bus
	step(classes_init()); // /sys/class
	firmware_kobj = kobject_create_and_add("firmware", nullptr); // /sys/firmware
	step(firmware_kobj ? 0 : -ENOMEM);
	int err = device_register(&platform_bus); // /sys/devices/platform
	// The parent device is of no use without its bus, so it is taken down again if the bus can't
	// be registered.
	if (!err && (err = bus_register(&platform_bus_type)))
		device_unregister(&platform_bus);
	step(err);
	step(system_bus_init()); // /sys/devices/system
	step(cpu_dev_init()); // /sys/devices/system/cpu
	return first;
}

EXTERN_C_END
