#pragma once
// Loadable modules.
#include <quarn/compiler.h>

struct module;

EXTERN_C_BEGIN
void print_modules(void); // the loaded modules, for a report
// A reference that keeps a module's code in place; false when the module
// is going away. A null module is the kernel itself, always there.
bool try_module_get(struct module *mod);
void module_put(struct module *mod);
const char *module_name(struct module *mod);
EXTERN_C_END

// The module objects of /sys/module: one per loaded module and one per
// owner of built-in parameters (with no module).
#include <quarn/kobject.h>
struct module_attribute {
	struct attribute attr;
	ssize_t (*show)(struct module_attribute *mattr, struct module *mod, char *buf);
	ssize_t (*store)(struct module_attribute *mattr, struct module *mod, const char *buf, size_t count);
};
struct module_param_attrs;
struct module_kobject {
	struct kobject kobj;
	struct module *mod; // none for a built-in owner
	struct module_param_attrs *mp;
	struct kobject *drivers_dir; // "drivers", made for the first driver
};
EXTERN_C_BEGIN
extern struct kset *module_kset;
extern int module_sysfs_initialized;
EXTERN_C_END
