#pragma once
// Named, reference-counted kernel objects: the last reference runs the
// type's release.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/kref.h>

struct kobject;
struct kset;
struct sysfs_dirent;
struct sysfs_ops;
struct attribute;

struct kobj_type {
	void (*release)(struct kobject *kobj);
	const struct sysfs_ops *sysfs_ops;
	struct attribute **default_attrs;
};

struct kobject {
	const char *name; // allocated by kobject_set_name
	struct list_head entry; // in its set
	struct kobject *parent;
	struct kset *kset;
	struct kobj_type *ktype;
	struct sysfs_dirent *sd;
	struct kref kref;
	unsigned int state_initialized : 1;
	unsigned int state_in_sysfs : 1;
	unsigned int state_add_uevent_sent : 1;
	unsigned int state_remove_uevent_sent : 1;
	unsigned int uevent_suppress : 1;
};

static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }

EXTERN_C_BEGIN
// Count 1 and the type; nothing in sysfs yet.
void kobject_init(struct kobject *kobj, struct kobj_type *ktype);
struct kobject *kobject_get(struct kobject *kobj);
// A reference unless the last one is already gone and the release under
// way: then null.
struct kobject *kobject_get_unless_zero(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
[[nodiscard]] int kobject_set_name(struct kobject *kobj, const char *fmt, ...) __printf(2, 3);

// The hot-plug helper's path (kernel.hotplug); empty turns the helper off.
extern char uevent_helper[256];
EXTERN_C_END
