// The links between drivers and the module directories of /sys/module: a
// driver's "module" link, and the module's "drivers/<bus>:<driver>".
#include "base.h"
#include <quarn/module.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// Built-in drivers have no module record, only the name of the module
// directory that their parameters made, if any.
struct module_kobject *driver_module_kobject(struct device_driver *drv)
{
	if (!drv->mod_name || !module_kset)
		return nullptr;
	struct kobject *kobj = kset_find_obj(module_kset, drv->mod_name);
	return kobj ? container_of(kobj, struct module_kobject, kobj) : nullptr;
}

char *driver_link_name(struct device_driver *drv)
{
	const size_t len = strlen(drv->bus->name) + 1 + strlen(drv->name) + 1;
	auto *name = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (name)
		snprintf(name, len, "%s:%s", drv->bus->name, drv->name);
	return name;
}

} // namespace

EXTERN_C_BEGIN

// Failures leave the links missing; the driver works without them.
void module_add_driver(struct device_driver *drv)
{
	struct module_kobject *mk = driver_module_kobject(drv);
	if (!mk)
		return;
	(void)sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
	if (!mk->drivers_dir)
		mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
	if (mk->drivers_dir)
		if (char *name = driver_link_name(drv)) {
			(void)sysfs_create_link(mk->drivers_dir, &drv->p->kobj, name);
			kfree(name);
		}
	kobject_put(&mk->kobj); // the lookup's
}

void module_remove_driver(struct device_driver *drv)
{
	sysfs_remove_link(&drv->p->kobj, "module");
	struct module_kobject *mk = driver_module_kobject(drv);
	if (!mk)
		return;
	if (mk->drivers_dir)
		if (char *name = driver_link_name(drv)) {
			sysfs_remove_link(mk->drivers_dir, name);
			kfree(name);
		}
	kobject_put(&mk->kobj);
}

EXTERN_C_END
