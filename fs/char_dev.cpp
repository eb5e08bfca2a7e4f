// Character devices: the registry of device-number ranges, the cdev
// records behind them with their references, and the open that connects
// an inode to the driver serving its number.
#include <quarn/cdev.h>
#include <quarn/backing-dev.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/kmod.h>
#include <quarn/kobj_map.h>
#include <quarn/module.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

DEFINE_MUTEX(chrdevs_lock);
// under chrdevs_lock:
static struct char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];

static struct kobj_map *cdev_map;

// Every cdev's inode list and the inodes' i_cdev, i_cindex and i_devices.
static DEFINE_SPINLOCK(cdev_lock);

static unsigned int major_to_index(unsigned int major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

// The last number of a range, which may be its first.
static u64 range_last(u64 first, u64 count) { return first + count - 1; }

// Reserves minors [baseminor, baseminor + minorct) of one major; major 0
// takes the highest free chain.
using region = err_or<struct char_device_struct>;

static region chrdev_region_add(unsigned int major, unsigned int baseminor, int minorct, const char *name)
{
	auto *cd = static_cast<struct char_device_struct *>(kzalloc(sizeof(struct char_device_struct), GFP_KERNEL));
	if (!cd)
		return region::error(-ENOMEM);

	mutex_guard g(chrdevs_lock);
	if (major == 0) {
		unsigned int i = CHRDEV_MAJOR_HASH_SIZE - 1;
		while (i > 0 && chrdevs[i])
			i--;
		if (i == 0) {
			kfree(cd);
			return region::error(-EBUSY);
		}
		major = i;
	}
	cd->major = major;
	cd->baseminor = baseminor;
	cd->minorct = minorct;
	strlcpy(cd->name, name, sizeof(cd->name));

	// The first record past the new one's start: a greater major, or one
	// of this major that starts at or after it or ends (exclusively)
	// above its first minor. Only that record can overlap it.
	struct char_device_struct **cp = &chrdevs[major_to_index(major)];
	for (; *cp; cp = &(*cp)->next) {
		struct char_device_struct *c = *cp;
		if (c->major > major ||
		    (c->major == major && (c->baseminor >= baseminor || (u64)c->baseminor + c->minorct > baseminor)))
			break;
	}
	struct char_device_struct *c = *cp;
	if (c && c->major == major && baseminor <= range_last(c->baseminor, c->minorct) &&
	    range_last(baseminor, minorct) >= c->baseminor) {
		kfree(cd);
		return region::error(-EBUSY);
	}
	cd->next = c;
	*cp = cd;
	return cd;
}

// Unlinks exactly the given range; null when there is none.
static struct char_device_struct *chrdev_region_remove(unsigned int major, unsigned int baseminor, int minorct)
{
	mutex_guard g(chrdevs_lock);
	for (struct char_device_struct **cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next) {
		struct char_device_struct *cd = *cp;
		if (cd->major == major && cd->baseminor == baseminor && cd->minorct == minorct) {
			*cp = cd->next;
			return cd;
		}
	}
	return nullptr;
}

// Where the piece starting at n ends: the next major's first number, or
// the end of the whole range.
static u64 piece_end(u64 n, u64 to) { return min(((n >> MINORBITS) + 1) << MINORBITS, to); }

static void release_pieces(u64 from, u64 to)
{
	for (u64 n = from, next; n < to; n = next) {
		next = piece_end(n, to);
		kfree(chrdev_region_remove(MAJOR(n), MINOR(n), (int)(next - n)));
	}
}

extern "C" int register_chrdev_region(u32 from, unsigned int count, const char *name)
{
	u64 to = (u64)from + count;
	// Numbers are 32 bits: a range past the last one would wrap.
	if (to > (1ull << 32))
		return -EINVAL;
	for (u64 n = from, next; n < to; n = next) {
		next = piece_end(n, to);
		region cd = chrdev_region_add(MAJOR(n), MINOR(n), (int)(next - n), name);
		if (cd.is_err()) {
			release_pieces(from, n);
			return (int)cd.err();
		}
	}
	return 0;
}
EXPORT_SYMBOL(register_chrdev_region);

extern "C" int alloc_chrdev_region(u32 *dev, unsigned int baseminor, unsigned int count, const char *name)
{
	region cd = chrdev_region_add(0, baseminor, (int)count, name);
	if (cd.is_err())
		return (int)cd.err();
	*dev = MKDEV(cd.get()->major, cd.get()->baseminor);
	return 0;
}
EXPORT_SYMBOL(alloc_chrdev_region);

extern "C" void unregister_chrdev_region(u32 from, unsigned int count)
{
	u64 to = (u64)from + count;
	if (to <= (1ull << 32))
		release_pieces(from, to);
}
EXPORT_SYMBOL(unregister_chrdev_region);

extern "C" int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
	region added = chrdev_region_add(major, 0, 256, name);
	if (added.is_err())
		return (int)added.err();
	struct char_device_struct *cd = added.get();
	int err = -ENOMEM;
	struct cdev *cdev = cdev_alloc();
	if (!cdev)
		goto out_region;
	cdev->owner = fops->owner;
	cdev->ops = fops;
	err = kobject_set_name(&cdev->kobj, "%s", name);
	if (err)
		goto out_cdev;
	// The name becomes a sysfs directory: no slashes in it.
	for (char *s = strchr(const_cast<char *>(kobject_name(&cdev->kobj)), '/'); s; s = strchr(s, '/'))
		*s = '!';
	err = cdev_add(cdev, MKDEV(cd->major, 0), 256);
	if (err)
		goto out_cdev;
	cd->cdev = cdev;
	return major ? 0 : (int)cd->major;
out_cdev:
	kobject_put(&cdev->kobj);
out_region:
	kfree(chrdev_region_remove(cd->major, 0, 256));
	return err;
}
EXPORT_SYMBOL(register_chrdev);

extern "C" void unregister_chrdev(unsigned int major, const char *name)
{
	struct char_device_struct *cd = chrdev_region_remove(major, 0, 256);
	if (cd && cd->cdev)
		cdev_del(cd->cdev);
	kfree(cd);
}
EXPORT_SYMBOL(unregister_chrdev);

// ---- cdev records ----

extern "C" struct kobject *cdev_get(struct cdev *p)
{
	struct module *owner = p->owner;
	if (!try_module_get(owner))
		return nullptr;
	// A device whose last reference just went is being released, and
	// its release will disconnect the inode: it must not come back.
	struct kobject *kobj = kobject_get_unless_zero(&p->kobj);
	if (!kobj)
		module_put(owner);
	return kobj;
}

extern "C" void cdev_put(struct cdev *p)
{
	if (!p)
		return;
	// The release may free the record: read the owner first.
	struct module *owner = p->owner;
	kobject_put(&p->kobj);
	module_put(owner);
}

// The last reference is gone: no inode may keep pointing at the device.
static void cdev_purge(struct cdev *cdev)
{
	spin_guard g(cdev_lock);
	while (!list_empty(&cdev->list)) {
		struct inode *inode = container_of(cdev->list.next, struct inode, i_devices);
		list_del_init(&inode->i_devices);
		inode->i_cdev = nullptr;
	}
}

static void cdev_default_release(struct kobject *kobj) { cdev_purge(container_of(kobj, struct cdev, kobj)); }

static void cdev_dynamic_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	cdev_purge(p);
	kfree(p);
}

static struct ktype ktype_cdev_default = {.release = cdev_default_release};
static struct ktype ktype_cdev_dynamic = {.release = cdev_dynamic_release};

extern "C" void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	kobject_init(&cdev->kobj, &ktype_cdev_default);
	cdev->ops = fops;
}
EXPORT_SYMBOL(cdev_init);

extern "C" struct cdev *cdev_alloc(void)
{
	auto *p = static_cast<struct cdev *>(kzalloc(sizeof(struct cdev), GFP_KERNEL));
	if (p) {
		INIT_LIST_HEAD(&p->list);
		kobject_init(&p->kobj, &ktype_cdev_dynamic);
	}
	return p;
}
EXPORT_SYMBOL(cdev_alloc);

// Map hooks: a range registered by cdev_add serves exactly its numbers;
// the lock hook takes the reference the look-up hands back.
static struct kobject *exact_match(u32 dev, int *index, void *data)
{
	return &static_cast<struct cdev *>(data)->kobj;
}

static int exact_lock(u32 dev, void *data) { return cdev_get(static_cast<struct cdev *>(data)) ? 0 : -1; }

extern "C" int cdev_add(struct cdev *p, u32 dev, unsigned int count)
{
	p->dev = dev;
	p->count = count;
	return kobj_map_add(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
}
EXPORT_SYMBOL(cdev_add);

extern "C" void cdev_del(struct cdev *p)
{
	kobj_map_remove(cdev_map, p->dev, p->count);
	kobject_put(&p->kobj);
}
EXPORT_SYMBOL(cdev_del);

// ---- Opening ----

static const struct file_operations *fops_get(const struct file_operations *fops)
{
	return fops && try_module_get(fops->owner) ? fops : nullptr;
}

// The first open connects the inode to its device. Every open file holds
// one reference, dropped at its final put; the connection holds none, so
// the device's release can still disconnect the inodes.
extern "C" int chrdev_open(struct inode *inode, struct file *filp)
{
	struct cdev *found = nullptr;
	int ret = 0;
	spin_lock(&cdev_lock);
	struct cdev *p = inode->i_cdev;
	if (!p) {
		spin_unlock(&cdev_lock);
		// May sleep and load a module.
		int idx;
		struct kobject *kobj = kobj_map_lookup(cdev_map, inode->i_rdev, &idx);
		if (!kobj)
			return -ENXIO;
		found = container_of(kobj, struct cdev, kobj);
		spin_lock(&cdev_lock);
		p = inode->i_cdev;
		if (!p) {
			inode->i_cdev = p = found;
			inode->i_cindex = idx;
			list_add(&inode->i_devices, &p->list);
			found = nullptr;
		} else if (!cdev_get(p)) {
			ret = -ENXIO; // another open connected it meanwhile, to a device now going
		}
	} else if (!cdev_get(p)) {
		ret = -ENXIO;
	}
	spin_unlock(&cdev_lock);
	cdev_put(found);
	if (ret)
		return ret;

	filp->f_op = fops_get(p->ops);
	if (!filp->f_op) {
		cdev_put(p);
		return -ENXIO;
	}
	if (filp->f_op->open) {
		ret = filp->f_op->open(inode, filp);
		if (ret)
			cdev_put(p);
	}
	return ret;
}

extern "C" const struct file_operations def_chr_fops = {
	.open = chrdev_open,
};
EXPORT_SYMBOL(def_chr_fops);

extern "C" void cdev_forget_inode(struct inode *inode)
{
	spin_guard g(cdev_lock);
	list_del_init(&inode->i_devices);
	inode->i_cdev = nullptr;
}

// Nobody serves the number: ask for a driver module by it. A positive
// status means the loader program ran and failed, so the major alone is
// tried too. The map looks again either way.
extern "C" struct kobject *chrdev_probe(u32 dev, int *index, void *data)
{
	if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
		(void)request_module("char-major-%d", MAJOR(dev));
	return nullptr;
}

extern "C" void chrdev_list_show(struct seq_file *f, long slot)
{
	if (slot < 0 || slot >= CHRDEV_MAJOR_HASH_SIZE)
		return;
	mutex_guard g(chrdevs_lock);
	for (struct char_device_struct *cd = chrdevs[slot]; cd; cd = cd->next)
		seq_printf(f, "%3d %s\n", cd->major, cd->name);
}

// No page cache behind them: nothing to read ahead, account or write back.
struct backing_dev_info directly_mappable_cdev_bdi = {
	.capabilities = BDI_CAP_MAP_COPY,
};
EXPORT_SYMBOL_GPL(directly_mappable_cdev_bdi);

extern "C" void chrdev_map_setup(void)
{
	cdev_map = kobj_map_create(chrdev_probe, &chrdevs_lock);
	BUG_ON(!cdev_map);
	if (int err = bdi_init(&directly_mappable_cdev_bdi); err)
		printk(KERN_WARNING "%s: bdi_init error: %d\n", __func__, err);
}
