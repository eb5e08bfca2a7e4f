// Kernel objects and sets: names, parents, membership and the sysfs
// directory each one gets while it is added. A child holds a reference on
// its parent and on its set, so both outlive it.
#include <quarn/kobject.h>
#include <quarn/atomic.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/kstrdup.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <stdarg.h>

// Runs the life of a kobject: init sets its count to one, add names it, links it into its set and
// creates its directory, and del undoes the linking and the directory. The last kobject_put leads
// to kobject_destroy, which does whatever of this teardown is still due and then calls the type's
// release. References on the parent and the set are taken in kobject_add_internal and given back
// by its failure path or by kobject_del. A set embeds a kobject and is counted the same way, and
// its list_lock guards the list of members.
extern "C" void kref_set(struct kref *kref, int num)
{
	__atomic_store_n(&kref->refcount.counter, num, __ATOMIC_SEQ_CST);
}
EXPORT_SYMBOL(kref_set);

static int kobject_set_name_va(struct kobject *kobj, const char *fmt, va_list args)
{
	const char *old = kobj->name;
	// The old name is freed only after the new text is formatted, so the arguments may point into
	// it. It must be null or heap memory, since it goes to kfree. If this allocation fails, the
	// object ends up without a name.
	char *name = kvasprintf(GFP_KERNEL, fmt, args);
	if (!name) {
		kobj->name = nullptr;
		kfree(old);
		return -ENOMEM;
	}
	// The name becomes a directory name: no slashes in it.
	for (char *s = strchr(name, '/'); s; s = strchr(s, '/'))
		*s = '!';
	kobj->name = name;
	kfree(old);
	return 0;
}

extern "C" int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int err = kobject_set_name_va(kobj, fmt, args);
	va_end(args);
	return err;
}
EXPORT_SYMBOL(kobject_set_name);

// Leaves name, parent, kset and ktype alone, because kset_create_and_add fills them in before
// kset_register gets here.
static void kobject_init_state(struct kobject *kobj)
{
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
}

extern "C" void kobject_init(struct kobject *kobj, struct ktype *ktype)
{
	const char *err;
	if (!kobj) {
		err = "invalid kobject pointer!";
		goto error;
	}
	if (!ktype) {
		err = "must have a ktype to be initialized properly!\n";
		goto error;
	}
	// The message does not stop the call: the state is set up afresh and the count restarts at
	// one.
	if (kobj->state_initialized) {
		printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
		       kobj);
		dump_stack();
	}
	kobject_init_state(kobj);
	kobj->ktype = ktype;
	return;
error:
	printk(KERN_ERR "kobject (%p): %s\n", kobj, err);
	dump_stack();
}
EXPORT_SYMBOL(kobject_init);

extern "C" struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj)
		kref_get(&kobj->kref);
	return kobj;
}
EXPORT_SYMBOL(kobject_get);

// Fails once the count has reached zero, so an object on its way to release is not revived.
// kobject_get makes no such test.
extern "C" struct kobject *kobject_get_unless_zero(struct kobject *kobj)
{
	return kobj && atomic_inc_not_zero(&kobj->kref.refcount) ? kobj : nullptr;
}

static void kobj_kset_join(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	// Membership holds its own reference on the set, apart from any the set gets as a parent.
	kobject_get(&kobj->kset->kobj);
	spin_lock(&kobj->kset->list_lock);
	list_add_tail(&kobj->entry, &kobj->kset->list);
	spin_unlock(&kobj->kset->list_lock);
}

static void kobj_kset_leave(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	// Unlinking comes before the put, which may free the set along with its lock and list.
	spin_lock(&kobj->kset->list_lock);
	list_del_init(&kobj->entry);
	spin_unlock(&kobj->kset->list_lock);
	kobject_put(&kobj->kset->kobj);
}

static int populate_dir(struct kobject *kobj)
{
	struct ktype *t = kobj->ktype;
	if (!t || !t->default_attributes)
		return 0;
	// The array ends at a null entry. The first failure stops the loop, and create_dir then
	// removes the directory.
	for (int i = 0; t->default_attributes[i]; i++)
		if (int err = sysfs_create_file(kobj, t->default_attributes[i]); err)
			return err;
	return 0;
}

static int create_dir(struct kobject *kobj)
{
	int err = sysfs_dir_create(kobj);
	if (err)
		return err;
	err = populate_dir(kobj);
	if (err)
		sysfs_dir_remove(kobj);
	return err;
}

static int kobject_add_internal(struct kobject *kobj)
{
	if (!kobj)
		return -ENOENT;
	if (!kobj->name || !kobj->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
		return -EINVAL;
	}
	struct kobject *parent = kobject_get(kobj->parent);
	if (kobj->kset) {
		// An object with a set but no parent goes under the set's own kobject, whose count then
		// rises by two: once as parent and once for membership.
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kobj_kset_join(kobj);
		kobj->parent = parent;
	}
	int err = create_dir(kobj);
	if (!err) {
		// Set only when the directory and its default files exist. kobject_destroy reads it to
		// decide on kobject_del, so an add that failed and was undone here is not undone again.
		kobj->state_in_sysfs = 1;
		return 0;
	}
	kobj_kset_leave(kobj);
	kobject_put(parent);
	kobj->parent = nullptr;
	if (err == -EEXIST)
		printk(KERN_ERR "%s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
		       "kobject_add_internal", kobject_name(kobj));
	else
		printk(KERN_ERR "%s failed for %s (%d)\n", "kobject_add_internal", kobject_name(kobj), err);
	dump_stack();
	return err;
}

static int kobject_add_va(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list args)
{
	if (int err = kobject_set_name_va(kobj, fmt, args); err) {
		printk(KERN_ERR "kobject: can not set name properly!\n");
		return err;
	}
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

// A failed add does not drop the caller's reference, and a name already set stays with the object.
// The caller finishes with kobject_put, as kobject_create_and_add does.
extern "C" int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	if (!kobj)
		return -EINVAL;
	if (!kobj->state_initialized) {
		printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
		       kobject_name(kobj), kobj);
		dump_stack();
		return -EINVAL;
	}
	va_list args;
	va_start(args, fmt);
	int err = kobject_add_va(kobj, parent, fmt, args);
	va_end(args);
	return err;
}
EXPORT_SYMBOL(kobject_add);

extern "C" int kobject_init_and_add(struct kobject *kobj, struct ktype *ktype, struct kobject *parent,
				    const char *fmt, ...)
{
	kobject_init(kobj, ktype);
	va_list args;
	va_start(args, fmt);
	int err = kobject_add_va(kobj, parent, fmt, args);
	va_end(args);
	return err;
}
EXPORT_SYMBOL(kobject_init_and_add);

// Drops what the add took, but not the caller's own reference on the object, which still needs its
// kobject_put.
extern "C" void kobject_del(struct kobject *kobj)
{
	if (!kobj)
		return;
	sysfs_dir_remove(kobj);
	kobj->state_in_sysfs = 0;
	kobj_kset_leave(kobj);
	kobject_put(kobj->parent);
	kobj->parent = nullptr;
}
EXPORT_SYMBOL(kobject_del);

static void kobject_destroy(struct kref *kref)
{
	struct kobject *kobj = container_of(kref, struct kobject, kref);
	// The release may free the object, name field and all.
	const char *name = kobj->name;
	// A missing remove event is sent before kobject_del, because the event finds its path and set
	// by following parent, which kobject_del clears.
	if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
		(void)kobject_uevent(kobj, KOBJ_REMOVE);
	if (kobj->state_in_sysfs)
		kobject_del(kobj);
	// The release must not free the name, which is freed after it returns.
	if (kobj->ktype && kobj->ktype->release)
		kobj->ktype->release(kobj);
	kfree(name);
}

extern "C" void kobject_put(struct kobject *kobj)
{
	if (!kobj)
		return;
	if (!kobj->state_initialized)
		WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
		     kobject_name(kobj), kobj);
	kref_put(&kobj->kref, kobject_destroy);
}
EXPORT_SYMBOL(kobject_put);

extern "C" char *kobject_get_path(struct kobject *kobj, gfp_t gfp_mask)
{
	// The first walk sizes the path and the second fills it from the end, so names and parents
	// must not change in between. For "b" under "a" the length is 1 + 2 + 2 = 5: "b" lands at 3,
	// its slash at 2, "a" at 1 and its slash at 0, giving "/a/b". The final NUL comes from
	// kzalloc.
	size_t len = 1;
	for (struct kobject *p = kobj; p; p = p->parent) {
		if (!p->name)
			return nullptr;
		len += strlen(p->name) + 1;
	}
	if (len == 1)
		return nullptr;
	char *path = (char *)kzalloc(len, gfp_mask);
	if (!path)
		return nullptr;
	size_t at = len - 1;
	for (struct kobject *p = kobj; p; p = p->parent) {
		size_t n = strlen(p->name);
		at -= n;
		memcpy(path + at, p->name, n);
		path[--at] = '/';
	}
	return path;
}
EXPORT_SYMBOL(kobject_get_path);

extern "C" struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
	struct kobject *found = nullptr;
	spin_lock(&kset->list_lock);
	struct kobject *k;
	list_for_each_entry(k, &kset->list, entry) {
		if (k->name && !strcmp(k->name, name)) {
			// Taken while the lock still keeps the entry on the list; the caller must drop this
			// reference.
			found = kobject_get(k);
			break;
		}
	}
	spin_unlock(&kset->list_lock);
	return found;
}
EXPORT_SYMBOL(kset_find_obj);

// "DEVPATH_OLD=" and the object's path as it is now.
static char *devpath_old(struct kobject *kobj)
{
	char *path = kobject_get_path(kobj, GFP_KERNEL);
	if (!path)
		return nullptr;
	// The prefix has 12 characters and the NUL takes one more, so 15 leaves two spare.
	size_t len = strlen(path) + 15;
	char *key = (char *)kmalloc(len, GFP_KERNEL);
	if (key)
		snprintf(key, len, "DEVPATH_OLD=%s", path);
	kfree(path);
	return key;
}

extern "C" int kobject_rename(struct kobject *kobj, const char *new_name)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	int err = -EINVAL;
	char *key = nullptr;
	if (!kobj->parent)
		goto out;
	if (kobj->kset) {
		if (struct kobject *temp = kset_find_obj(kobj->kset, new_name)) {
			printk(KERN_WARNING "kobject '%s' cannot be renamed to '%s' as '%s' is already in existence.\n",
			       kobject_name(kobj), new_name, new_name);
			kobject_put(temp);
			goto out;
		}
	}
	err = -ENOMEM;
	// The old path has to be captured before the rename changes it.
	key = devpath_old(kobj);
	if (!key)
		goto out;
	err = sysfs_dir_rename(kobj, new_name);
	if (!err) {
		char *envp[] = {key, nullptr};
		(void)kobject_uevent_env(kobj, KOBJ_MOVE, envp);
	}
out:
	kfree(key);
	kobject_put(kobj);
	return err;
}
EXPORT_SYMBOL(kobject_rename);

extern "C" int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	// Without a new parent the object falls back to its set's kobject, as it does when added.
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);
	int err = -ENOMEM;
	char *key = devpath_old(kobj);
	if (key) {
		err = sysfs_dir_move(kobj, new_parent);
		if (!err) {
			kobject_put(kobj->parent);
			kobj->parent = new_parent;
			// The reference now belongs to the object, so the put below does nothing on success
			// and returns it on failure.
			new_parent = nullptr;
			char *envp[] = {key, nullptr};
			(void)kobject_uevent_env(kobj, KOBJ_MOVE, envp);
		}
	}
	kobject_put(new_parent);
	kfree(key);
	kobject_put(kobj);
	return err;
}
EXPORT_SYMBOL(kobject_move);

// The built-in types' attribute files forward to the record's own routines.
static ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	// Valid only for attributes embedded in a kobject_attribute, so types using kobj_sysfs_ops
	// must not list bare ones.
	auto *ka = container_of(attr, struct kobject_attribute, attr);
	return ka->show ? ka->show(kobj, ka, buf) : -EIO;
}

static ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *ka = container_of(attr, struct kobject_attribute, attr);
	return ka->store ? ka->store(kobj, ka, buf, count) : -EIO;
}

const struct sysfs_ops kobj_sysfs_ops = {.show = kobj_attr_show, .store = kobj_attr_store};

static void dynamic_kobj_release(struct kobject *kobj) { kfree(kobj); }

static struct ktype dynamic_kobject_type = {
	.release = dynamic_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

// A zeroed kobject that frees itself at its last put, or null.
static struct kobject *kobject_alloc_dynamic(void)
{
	auto *kobj = (struct kobject *)kzalloc(sizeof(struct kobject), GFP_KERNEL);
	if (kobj)
		kobject_init(kobj, &dynamic_kobject_type);
	return kobj;
}

extern "C" struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	struct kobject *kobj = kobject_alloc_dynamic();
	if (!kobj)
		return nullptr;
	if (int err = kobject_add(kobj, parent, "%s", name); err) {
		printk(KERN_WARNING "%s: kobject_add error: %d\n", "kobject_create_and_add", err);
		// A put rather than a kfree, so that the name is freed along with the object.
		kobject_put(kobj);
		return nullptr;
	}
	return kobj;
}
EXPORT_SYMBOL(kobject_create_and_add);

extern "C" void kset_init(struct kset *k)
{
	kobject_init_state(&k->kobj);
	INIT_LIST_HEAD(&k->list);
	spin_lock_init(&k->list_lock);
}

// The name must be set beforehand, since an empty one is refused. On failure the set's own
// reference is not dropped, so its memory stays with the caller.
extern "C" int kset_register(struct kset *k)
{
	if (!k)
		return -EINVAL;
	kset_init(k);
	if (int err = kobject_add_internal(&k->kobj); err)
		return err;
	(void)kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}
EXPORT_SYMBOL(kset_register);

// Drops one reference only. Members hold references too, so the directory and the set last until
// the final one is gone.
extern "C" void kset_unregister(struct kset *k)
{
	if (k)
		kobject_put(&k->kobj);
}
EXPORT_SYMBOL(kset_unregister);

static void dynamic_kset_release(struct kobject *kobj) { kfree(to_kset(kobj)); }

static struct ktype dynamic_kset_type = {
	.release = dynamic_kset_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

extern "C" struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
					    struct kobject *parent_kobj)
{
	auto *k = (struct kset *)kzalloc(sizeof(struct kset), GFP_KERNEL);
	if (!k)
		return nullptr;
	// The name is a format only by the old convention; "%s" keeps a
	// percent sign in it literal.
	if (kobject_set_name(&k->kobj, "%s", name)) {
		kfree(k);
		return nullptr;
	}
	k->uevent_ops = uevent_ops;
	k->kobj.parent = parent_kobj;
	// Set directly, as kset_register does not go through kobject_init; without it the last put
	// would have no release to free the set.
	k->kobj.ktype = &dynamic_kset_type;
	k->kobj.kset = nullptr;
	if (kset_register(k)) {
		// The failed registration has already returned the parent's reference and never runs the
		// release, so name and set are freed by hand.
		kfree(k->kobj.name);
		kfree(k);
		return nullptr;
	}
	return k;
}
EXPORT_SYMBOL(kset_create_and_add);
