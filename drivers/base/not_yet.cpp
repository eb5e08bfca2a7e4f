// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/device.h>
#include <quarn/err.h>
#include <quarn/errno.h>

// Stands in for the device classes: one record for every caller, nothing registered.
static struct dev_class stand_in_class;
extern "C" struct dev_class *__class_create(struct module *owner, const char *name) { return &stand_in_class; }
// Stands in for class devices: none can be made yet; the caller's node stays reachable through mknod.
extern "C" struct device *device_create(struct dev_class *cls, struct device *parent, u32 devt, void *drvdata,
					const char *fmt, ...)
{
	return (struct device *)ERR_PTR(-ENODEV);
}
// Stands in for class devices: none was made, none to destroy.
extern "C" void device_destroy(struct dev_class *cls, u32 devt) {}
