// Character devices in the kernel: a test driver registered on a dynamic
// major, reached through a device node made on a ramfs of the case's own.
#include <quarn/cdev.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/mount.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sys.h>
#include <quarn/syscalls.h>

namespace {

// The test driver: counts its opens and releases and keeps one
// notification list for all its files.
struct test_driver {
	int opens, releases;
	struct fasync_struct *fasync;
} drv;

int drv_open(struct inode *inode, struct file *filp)
{
	drv.opens++;
	return 0;
}
int drv_release(struct inode *inode, struct file *filp)
{
	drv.releases++;
	return 0;
}
int drv_fasync(int fd, struct file *filp, int on) { return fasync_helper(fd, filp, on, &drv.fasync); }

const struct file_operations drv_fops = {
	.open = drv_open,
	.release = drv_release,
	.fasync = drv_fasync,
};

int cdev_refs(struct cdev *p) { return atomic_read(&p->kobj.kref.refcount); }

// A ramfs of the case's own with device nodes made by its mknod, and the
// driver's numbers: minors 0 to 3 of a dynamic major.
struct chrdev_fixture {
	struct ktest *t;
	struct vfsmount *mnt = nullptr;
	u32 dev = 0;
	bool ok = false;

	explicit chrdev_fixture(struct ktest *t) : t(t)
	{
		drv = {};
		mnt = do_kern_mount("ramfs", 0, "ramfs", nullptr);
		KEXPECT(t, !IS_ERR(mnt));
		if (IS_ERR(mnt)) {
			mnt = nullptr;
			return;
		}
		KEXPECT_EQ(t, alloc_chrdev_region(&dev, 0, 4, "ktest_chr"), 0);
		ok = dev != 0;
	}
	~chrdev_fixture()
	{
		if (dev)
			unregister_chrdev_region(dev, 4);
		if (mnt)
			mntput(mnt);
		KEXPECT(t, !drv.fasync);
	}
	// A character-device node, the way a failed lookup and then mknod
	// make one: the caller's reference (ramfs pins its own).
	struct dentry *node(const char *name, u32 rdev)
	{
		struct dentry *root = mnt->mnt_root;
		struct inode *dir = root->d_inode;
		struct dentry *d = d_alloc_name(root, name);
		KEXPECT(t, d);
		if (!d)
			return nullptr;
		mutex_lock(&dir->i_mutex);
		KEXPECT(t, dir->i_op->lookup(dir, d, nullptr) == nullptr);
		int err = dir->i_op->mknod(dir, d, S_IFCHR | 0600, rdev);
		mutex_unlock(&dir->i_mutex);
		KEXPECT_EQ(t, err, 0);
		if (err) {
			dput(d);
			return nullptr;
		}
		KEXPECT(t, d->d_inode->i_fop == &def_chr_fops);
		return d;
	}
	// What an open does once the name is found: a file on the node with
	// the inode's operations, then their open. On failure nothing is left.
	struct file *open(struct dentry *d, int *err)
	{
		struct inode *inode = d->d_inode;
		struct file *f = alloc_file(mnt, dget(d), FILE_MODE_READ, inode->i_fop);
		KEXPECT(t, f);
		if (!f) {
			dput(d);
			*err = -ENFILE;
			return nullptr;
		}
		*err = f->f_op->open(inode, f);
		if (*err) {
			file_put_unopened(f);
			dput(d);
			mntput(mnt);
			return nullptr;
		}
		return f;
	}
};

void a_registered_device_opens_through_its_node_and_each_file_holds_one_reference(struct ktest *t)
{
	chrdev_fixture x(t);
	if (!x.ok)
		return;
	struct cdev cdev;
	cdev_init(&cdev, &drv_fops);
	KEXPECT_EQ(t, cdev_add(&cdev, x.dev, 4), 0);
	KEXPECT_EQ(t, cdev_refs(&cdev), 1);
	struct dentry *d = x.node("dev", x.dev + 2);
	if (!d) {
		cdev_del(&cdev);
		return;
	}
	struct inode *inode = d->d_inode;
	int err = 0;
	struct file *a = x.open(d, &err);
	KEXPECT_EQ(t, err, 0);
	struct file *b = x.open(d, &err);
	KEXPECT_EQ(t, err, 0);
	KEXPECT(t, a && b);
	KEXPECT_EQ(t, drv.opens, 2);
	KEXPECT(t, a && a->f_op == &drv_fops);
	KEXPECT(t, inode->i_cdev == &cdev);
	KEXPECT_EQ(t, inode->i_cindex, 2);
	KEXPECT_EQ(t, cdev_refs(&cdev), 3);
	if (a)
		fput(a);
	KEXPECT_EQ(t, cdev_refs(&cdev), 2);
	if (b)
		fput(b);
	KEXPECT_EQ(t, drv.releases, 2);
	KEXPECT_EQ(t, cdev_refs(&cdev), 1);
	// The connection holds none: deleting the device releases it, and its
	// release disconnects the inode.
	KEXPECT(t, inode->i_cdev == &cdev);
	cdev_del(&cdev);
	KEXPECT(t, !inode->i_cdev);
	KEXPECT(t, list_empty(&inode->i_devices));
	dput(d);
}

void a_deleted_device_lives_until_the_final_put_of_its_last_file(struct ktest *t)
{
	chrdev_fixture x(t);
	if (!x.ok)
		return;
	struct cdev *cdev = cdev_alloc();
	KEXPECT(t, cdev);
	if (!cdev)
		return;
	cdev->ops = &drv_fops;
	KEXPECT_EQ(t, cdev_add(cdev, x.dev, 1), 0);
	struct dentry *d = x.node("dev", x.dev);
	int err = 0;
	struct file *f = d ? x.open(d, &err) : nullptr;
	KEXPECT(t, f);
	cdev_del(cdev);
	if (f) {
		KEXPECT(t, d->d_inode->i_cdev == cdev);
		KEXPECT_EQ(t, cdev_refs(cdev), 1);
		// A second open now finds the inode connected to a device that
		// the map no longer has: it still opens, through the connection.
		struct file *g = x.open(d, &err);
		KEXPECT_EQ(t, err, 0);
		if (g)
			fput(g);
		fput(f); // the last reference: the record is freed
		KEXPECT(t, !d->d_inode->i_cdev);
	}
	// And the number is gone from the map.
	struct file *h = d ? x.open(d, &err) : nullptr;
	KEXPECT(t, !h);
	KEXPECT_EQ(t, err, -ENXIO);
	if (d)
		dput(d);
}

void opening_a_number_nobody_serves_gives_enxio(struct ktest *t)
{
	chrdev_fixture x(t);
	if (!x.ok)
		return;
	struct {
		const char *name;
		u32 rdev;
	} rows[] = {
		{"reserved", x.dev + 1}, // a reserved range without a device
		{"nobody", MKDEV(4000, 17)},
	};
	for (auto &r : rows) {
		struct dentry *d = x.node(r.name, r.rdev);
		if (!d)
			continue;
		int err = 0;
		struct file *f = x.open(d, &err);
		KEXPECT(t, !f);
		KEXPECT_EQ(t, err, -ENXIO);
		KEXPECT(t, !d->d_inode->i_cdev);
		dput(d);
	}
	KEXPECT_EQ(t, drv.opens, 0);
}

} // namespace

KTEST_SUITE(char_dev, "files", KTEST_LATE,
	    {"a_registered_device_opens_through_its_node_and_each_file_holds_one_reference",
	     a_registered_device_opens_through_its_node_and_each_file_holds_one_reference},
	    {"a_deleted_device_lives_until_the_final_put_of_its_last_file",
	     a_deleted_device_lives_until_the_final_put_of_its_last_file},
	    {"opening_a_number_nobody_serves_gives_enxio", opening_a_number_nobody_serves_gives_enxio});
