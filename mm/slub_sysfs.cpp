// /sys/kernel/slab: one directory per cache, named after it when it can
// never be merged and by a name of its layout otherwise, with links for
// the names it serves. Names given before the tree exists are kept until
// its start-up.
#include "slub.h"
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/workqueue.h>

struct slab_dir {
	struct kobject kobj;
	struct kmem_cache *s;
};

static struct kmem_cache *dir_cache(struct kobject *kobj) { return container_of(kobj, struct slab_dir, kobj)->s; }

static ssize_t slab_dir_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	return slab_attr_show(dir_cache(kobj), attr->name, buf);
}

static ssize_t slab_dir_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	return slab_attr_store(dir_cache(kobj), attr->name, buf, len);
}

static const struct sysfs_ops slab_sysfs_ops = {.show = slab_dir_show, .store = slab_dir_store};

static void slab_dir_release(struct kobject *kobj) { kfree(container_of(kobj, struct slab_dir, kobj)); }

static struct ktype slab_ktype = {.release = slab_dir_release, .sysfs_ops = &slab_sysfs_ops};

// Events for cache directories only, not for the set itself.
static int slab_uevent_filter(struct kset *kset, struct kobject *kobj) { return kobj->ktype == &slab_ktype; }

static const struct kset_uevent_ops slab_uevent_ops = {.filter = slab_uevent_filter};

static struct kset *slab_kset;

struct saved_alias {
	struct kmem_cache *s;
	const char *name;
	struct saved_alias *next;
};
static struct saved_alias *alias_list;

int slab_unique_id(const struct kmem_cache *s, char *buf, size_t size)
{
	char flags[4];
	size_t n = 0;
	if (s->flags & SLAB_CACHE_DMA)
		flags[n++] = 'd';
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		flags[n++] = 'a';
	if (s->flags & SLAB_SANITY_CHECKS)
		flags[n++] = 'F';
	flags[n] = '\0';
	return snprintf(buf, size, ":%s%s%07d", flags, n ? "-" : "", s->slab_size);
}

static char *create_unique_id(struct kmem_cache *s)
{
	char *name = (char *)kmalloc(SLAB_UNIQUE_ID_LEN, GFP_KERNEL);
	if (name)
		slab_unique_id(s, name, SLAB_UNIQUE_ID_LEN);
	return name;
}

int slab_sysfs_add(struct kmem_cache *s)
{
	if (slab_state < SLAB_SYSFS)
		return 0;
	bool unmergeable = slab_unmergeable(s);
	char *name;
	if (unmergeable) {
		// An old link of the cache's name would stand in the way.
		sysfs_remove_link(&slab_kset->kobj, s->name);
		name = const_cast<char *>(s->name);
	} else {
		name = create_unique_id(s);
		if (!name)
			return -ENOMEM;
	}
	int err = -ENOMEM;
	auto *dir = (struct slab_dir *)kzalloc(sizeof(struct slab_dir), GFP_KERNEL);
	if (!dir)
		goto out;
	dir->s = s;
	dir->kobj.kset = slab_kset;
	kobject_init(&dir->kobj, &slab_ktype);
	err = kobject_add(&dir->kobj, nullptr, "%s", name);
	if (err) {
		kobject_put(&dir->kobj);
		goto out;
	}
	s->kobj = &dir->kobj;
	// The directory stays without its files: it still names the cache.
	err = sysfs_create_group(&dir->kobj, slab_attr_group());
	if (err)
		goto out;
	(void)kobject_uevent(&dir->kobj, KOBJ_ADD);
	if (!unmergeable)
		err = slab_sysfs_alias(s, s->name);
out:
	if (!unmergeable)
		kfree(name);
	return err;
}

void slab_sysfs_remove(struct kmem_cache *s)
{
	auto *kobj = (struct kobject *)s->kobj;
	if (!kobj)
		return;
	s->kobj = nullptr;
	(void)kobject_uevent(kobj, KOBJ_REMOVE);
	kobject_del(kobj);
	kobject_put(kobj);
}

int slab_sysfs_alias(struct kmem_cache *s, const char *name)
{
	if (slab_state == SLAB_SYSFS) {
		sysfs_remove_link(&slab_kset->kobj, name);
		if (!s->kobj)
			return -ENOENT;
		return sysfs_create_link(&slab_kset->kobj, (struct kobject *)s->kobj, name);
	}
	auto *al = (struct saved_alias *)kmalloc(sizeof(struct saved_alias), GFP_KERNEL);
	if (!al)
		return -ENOMEM;
	al->s = s;
	al->name = name;
	al->next = alias_list;
	alias_list = al;
	return 0;
}

// Caches made where sleeping is not allowed (the on-demand DMA caches) get
// their directories from a work item.
static void slab_sysfs_add_deferred(struct work_struct *)
{
	read_guard g(slab_caches_lock);
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list) {
		if (!(s->flags & SLAB_SYSFS_DEFERRED))
			continue;
		s->flags &= ~SLAB_SYSFS_DEFERRED;
		// The start-up walk may have given it one already.
		if (!s->kobj && slab_sysfs_add(s))
			printk(KERN_ERR "SLUB: Unable to add dynamic slab %s to sysfs\n", s->name);
	}
}
static DECLARE_WORK(slab_sysfs_add_work, slab_sysfs_add_deferred);

void slab_sysfs_schedule_deferred(void) { (void)schedule_work(&slab_sysfs_add_work); }

#ifdef QUARN_HOST
void slab_sysfs_reset(void) { alias_list = nullptr; }
#endif

static int __init slab_sysfs_init(void)
{
	slab_kset = kset_create_and_add("slab", &slab_uevent_ops, kernel_kobj);
	if (!slab_kset) {
		printk(KERN_ERR "Cannot register slab subsystem.\n");
		return -ENOSYS;
	}
	slab_state = SLAB_SYSFS;
	// Creation sleeps, so the list is walked without its lock: start-up
	// runs alone, nothing is created or destroyed meanwhile.
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list)
		if (slab_sysfs_add(s))
			printk(KERN_ERR "SLUB: Unable to add boot slab %s to sysfs\n", s->name);
	while (struct saved_alias *al = alias_list) {
		alias_list = al->next;
		if (slab_sysfs_alias(al->s, al->name))
			printk(KERN_ERR "SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
		kfree(al);
	}
	return 0;
}
device_initcall(slab_sysfs_init);
