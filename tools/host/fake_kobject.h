#pragma once
// The object model's counting as the kernel has it for now, and mutexes
// that one thread never contends. Defines them: include in one file of a
// test only.
#include <quarn/kobject.h>
#include <quarn/mutex.h>

extern "C" {
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
void kobject_init(struct kobject *kobj, struct ktype *ktype)
{
	*kobj = {};
	kobj->ktype = ktype;
	kref_init(&kobj->kref);
}
struct kobject *kobject_get(struct kobject *kobj)
{
	kref_get(&kobj->kref);
	return kobj;
}
void kobject_put(struct kobject *kobj)
{
	kref_put(&kobj->kref, [](struct kref *k) {
		struct kobject *o = container_of(k, struct kobject, kref);
		if (o->ktype->release) // a type may have none, as in the kernel
			o->ktype->release(o);
	});
}
}
