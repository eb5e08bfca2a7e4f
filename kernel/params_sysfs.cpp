// /sys/module: the set of module objects, and for each owner of
// parameters a "parameters" directory with one file per parameter that
// has a permission.
#include <quarn/module.h>
#include <quarn/moduleparam.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kstrdup.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <asm/page.h>

struct kset *module_kset;
int module_sysfs_initialized;

struct param_attr {
	struct module_attr mattr;
	const struct kernel_param *param;
	// A string value set through a file is a copy of this file's own
	// (the written buffer goes at release); command-line values are not.
	char *owned_string;
};

struct param_attrs {
	struct attribute_group grp;
	unsigned int num;
	struct param_attr attrs[];
};

static struct param_attr *to_param_attr(struct module_attr *mattr)
{
	return container_of(mattr, struct param_attr, mattr);
}

static ssize_t param_attr_show(struct module_attr *mattr, struct module *mod, char *buf)
{
	const struct kernel_param *kp = to_param_attr(mattr)->param;
	if (!kp->get)
		return -EPERM;
	int count = kp->get(buf, kp);
	if (count > 0 && count < (int)PAGE_SIZE - 1) {
		strcat(buf, "\n");
		count++;
	}
	return count;
}

static ssize_t param_attr_store(struct module_attr *mattr, struct module *mod, const char *buf, size_t len)
{
	struct param_attr *pa = to_param_attr(mattr);
	const struct kernel_param *kp = pa->param;
	if (!kp->set)
		return -EPERM;
	if (kp->set != param_set_charp) {
		int err = kp->set(const_cast<char *>(buf), kp);
		return err ? err : (ssize_t)len;
	}
	char *copy = kstrndup(buf, len, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	if (int err = kp->set(copy, kp); err) {
		kfree(copy);
		return err;
	}
	kfree(pa->owned_string);
	pa->owned_string = copy;
	return (ssize_t)len;
}

static ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *mattr = container_of(attr, struct module_attr, attr);
	if (!mattr->show)
		return -EIO;
	return mattr->show(mattr, container_of(kobj, struct module_kobject, kobj)->mod, buf);
}

static ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	auto *mattr = container_of(attr, struct module_attr, attr);
	if (!mattr->store)
		return -EIO;
	return mattr->store(mattr, container_of(kobj, struct module_kobject, kobj)->mod, buf, len);
}

static const struct sysfs_ops module_sysfs_ops = {.show = module_attr_show, .store = module_attr_store};

// A loaded module's object lives in its core region: the last put frees
// the region, after every file was closed. A built-in owner's object is
// its own allocation, put only when it could not be added.
static void module_kobj_release(struct kobject *kobj)
{
	auto *mk = container_of(kobj, struct module_kobject, kobj);
	if (mk->mod)
		module_free(mk->mod, mk->mod->module_core);
	else
		kfree(mk);
}

struct ktype module_ktype = {.release = module_kobj_release, .sysfs_ops = &module_sysfs_ops};

static int uevent_filter(struct kset *kset, struct kobject *kobj) { return kobj->ktype == &module_ktype; }

static const struct kset_uevent_ops module_uevent_ops = {.filter = uevent_filter};

// One block: the group, the attribute records, then the pointer list.
static int param_sysfs_setup(struct module_kobject *mk, const struct kernel_param *kparam, unsigned int num_params,
			     unsigned int name_skip)
{
	// A built-in group is a run of the table that may hold other owners'
	// names (those without a prefix sit anywhere in link order): only the
	// names with this group's prefix belong to it.
	auto belongs = [&](const struct kernel_param *kp) {
		return kp->perm && (!name_skip || !strncmp(kp->name, kparam[0].name, name_skip));
	};
	unsigned int n = 0;
	for (unsigned int i = 0; i < num_params; i++)
		if (belongs(&kparam[i]))
			n++;
	if (!n)
		return 0;
	size_t size = sizeof(struct param_attrs) + n * sizeof(struct param_attr) +
		      (n + 1) * sizeof(struct attribute *);
	auto *mp = (struct param_attrs *)kzalloc(size, GFP_KERNEL);
	if (!mp)
		return -ENOMEM;
	auto **list = (struct attribute **)&mp->attrs[n];
	mp->grp.name = "parameters";
	mp->grp.attrs = list;
	for (unsigned int i = 0; i < num_params; i++) {
		const struct kernel_param *kp = &kparam[i];
		if (!belongs(kp))
			continue;
		struct param_attr *pa = &mp->attrs[mp->num];
		pa->param = kp;
		pa->mattr.show = param_attr_show;
		pa->mattr.store = param_attr_store;
		pa->mattr.attr.name = kp->name + name_skip;
		pa->mattr.attr.mode = (u16)kp->perm;
		list[mp->num++] = &pa->mattr.attr;
	}
	if (int err = sysfs_create_group(&mk->kobj, &mp->grp); err) {
		kfree(mp);
		return err;
	}
	mk->mp = mp;
	return 0;
}

int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam, unsigned int num_params)
{
	return param_sysfs_setup(&mod->mkobj, kparam, num_params, 0);
}

void module_param_sysfs_remove(struct module *mod)
{
	struct param_attrs *mp = mod->mkobj.mp;
	if (!mp)
		return;
	sysfs_remove_group(&mod->mkobj.kobj, &mp->grp);
	kfree(mp);
	mod->mkobj.mp = nullptr;
}

static void kernel_param_sysfs_setup(const char *name, const struct kernel_param *kparam, unsigned int num_params,
				     unsigned int name_skip)
{
	auto *mk = (struct module_kobject *)kzalloc(sizeof(struct module_kobject), GFP_KERNEL);
	if (!mk)
		return;
	mk->mod = nullptr;
	mk->kobj.kset = module_kset;
	kobject_init(&mk->kobj, &module_ktype);
	if (int ret = kobject_add(&mk->kobj, nullptr, "%s", name); ret) {
		kobject_put(&mk->kobj);
		printk(KERN_ERR "Module '%s' failed to be added to sysfs, error number %d\n", name, ret);
		printk(KERN_ERR "The system will be unstable now.\n");
		return;
	}
	if (int err = param_sysfs_setup(mk, kparam, num_params, name_skip); err)
		printk(KERN_ERR "Module '%s' parameter files failed: %d\n", name, err);
	(void)kobject_uevent(&mk->kobj, KOBJ_ADD);
}

// The table is grouped by owner: a change of owner closes a group.
static void param_sysfs_builtin(void)
{
	const struct kernel_param *kp = builtin_params_start;
	const struct kernel_param *kp_begin = nullptr;
	unsigned int name_len = 0;
	char modname[56 + 1] = "";
	for (; kp < builtin_params_stop; kp++) {
		const char *dot = (const char *)memchr(kp->name, '.', strnlen(kp->name, 56));
		if (!dot)
			continue;
		unsigned int len = (unsigned int)(dot - kp->name);
		if (kp_begin && (len != name_len || strncmp(modname, kp->name, len))) {
			kernel_param_sysfs_setup(modname, kp_begin, (unsigned int)(kp - kp_begin), name_len + 1);
			kp_begin = nullptr;
		}
		if (!kp_begin) {
			kp_begin = kp;
			name_len = len;
			memcpy(modname, kp->name, len);
			modname[len] = '\0';
		}
	}
	if (kp_begin)
		kernel_param_sysfs_setup(modname, kp_begin, (unsigned int)(kp - kp_begin), name_len + 1);
}

static int __init param_sysfs_init(void)
{
	module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
	if (!module_kset) {
		printk(KERN_WARNING "%s (%d): error creating kset\n", "kernel/params.cpp", 707);
		return -ENOMEM;
	}
	module_sysfs_initialized = 1;
	param_sysfs_builtin();
	return 0;
}
subsys_initcall(param_sysfs_init);
