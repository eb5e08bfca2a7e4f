// Stand-ins for what this folder does not build yet; the code that brings
// each owner deletes its stand-in here.
#include <quarn/kobject.h>
#include <quarn/atomic.h>
#include <quarn/errno.h>
#include <quarn/kstrdup.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <stdarg.h>

EXTERN_C_BEGIN
// The object model: the count and the type only, no sysfs node or events.
void kobject_init(struct kobject *kobj, struct kobj_type *ktype)
{
	memset(kobj, 0, sizeof(*kobj));
	INIT_LIST_HEAD(&kobj->entry);
	kref_init(&kobj->kref);
	kobj->ktype = ktype;
	kobj->state_initialized = 1;
}
// The object model: one more reference, none for none.
struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj)
		kref_get(&kobj->kref);
	return kobj;
}
// The object model: a reference unless the count already reached 0.
struct kobject *kobject_get_unless_zero(struct kobject *kobj)
{
	return kobj && atomic_inc_not_zero(&kobj->kref.refcount) ? kobj : nullptr;
}
static void kobject_release(struct kref *kref)
{
	struct kobject *kobj = container_of(kref, struct kobject, kref);
	// The release may free the object, name field and all.
	const char *name = kobj->name;
	if (kobj->ktype && kobj->ktype->release)
		kobj->ktype->release(kobj);
	kfree(name);
}
// The object model: the last reference runs the type's release, then frees the name.
void kobject_put(struct kobject *kobj)
{
	if (kobj)
		kref_put(&kobj->kref, kobject_release);
}
// The object model: an allocated name in place of the old one (-ENOMEM).
int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	char *name = kvasprintf(GFP_KERNEL, fmt, args);
	va_end(args);
	if (!name)
		return -ENOMEM;
	kfree(kobj->name);
	kobj->name = name;
	return 0;
}
// The hot-plug events' helper path: only kept, no helper runs yet.
char uevent_helper[256] = "/sbin/hotplug";
EXTERN_C_END
