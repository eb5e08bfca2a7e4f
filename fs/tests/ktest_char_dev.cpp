// Character devices and asynchronous notification in the kernel: a test
// driver registered on a dynamic major, reached through a device node made
// on a ramfs of the case's own, and its owners signalled through fcntl's
// owner and signal settings.
#include <quarn/cdev.h>
#include <quarn/dcache.h>
#include <quarn/dnotify.h>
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
#include "ktest_empty_files.h"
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

// ---- Owners, signals and commands, in a process of the case's own ----

constexpr int chosen_signal = SIGRTMIN + 8;

// Takes the one pending signal sig with its record; false when not pending.
bool take_signal(int sig, struct siginfo *info)
{
	spin_lock_guard<irq_mode::irq> g(current->sighand->siglock);
	sigset_t others = ~sigmask(sig);
	return dequeue_signal(current, &others, info) == sig;
}

bool nothing_pending()
{
	sigset_t pending = current->pending.signal | current->signal->shared_pending.signal;
	return pending == 0;
}

void owners_get_their_signals(struct ktest *t, int fd)
{
	sigset_t mask = sigmask(SIGIO) | sigmask(SIGURG) | sigmask(chosen_signal);
	KEXPECT_EQ(t, sigprocmask(SIG_BLOCK, &mask, nullptr), 0);
	int me = pid_vnr(task_pid(current));
	KEXPECT_EQ(t, sys_fcntl(fd, F_SETOWN, me), 0);
	KEXPECT_EQ(t, sys_fcntl(fd, F_GETOWN, 0), me);
	KEXPECT_EQ(t, sys_fcntl(fd, F_SETFL, FASYNC), 0);
	KEXPECT(t, drv.fasync && drv.fasync->fa_fd == fd);

	// Without a chosen signal: plain SIGIO, no band.
	struct siginfo info;
	kill_fasync(&drv.fasync, SIGIO, POLL_IN);
	KEXPECT(t, take_signal(SIGIO, &info));
	KEXPECT_EQ(t, info.si_code, SI_KERNEL);
	KEXPECT(t, nothing_pending());
	// SIGURG without a chosen signal goes the socket's way, not the list's.
	kill_fasync(&drv.fasync, SIGURG, POLL_PRI);
	KEXPECT(t, nothing_pending());

	// With one: that signal, with the reason's band and the descriptor.
	KEXPECT_EQ(t, sys_fcntl(fd, F_SETSIG, chosen_signal), 0);
	struct {
		int reason;
		long band;
	} rows[] = {
		{POLL_IN, 0x41}, {POLL_OUT, 0x304}, {POLL_MSG, 0x441}, {POLL_ERR, 0x8},
		{POLL_PRI, 0x82}, {POLL_HUP, 0x18}, {POLL_HUP + 1, -1},
	};
	for (auto &r : rows) {
		kill_fasync(&drv.fasync, SIGIO, r.reason);
		memset(&info, 0, sizeof(info));
		KEXPECT(t, take_signal(chosen_signal, &info));
		KEXPECT_EQ(t, info.si_code, r.reason);
		KEXPECT_EQ(t, info.si_band, r.band);
		KEXPECT_EQ(t, info.si_fd, fd);
		KEXPECT(t, nothing_pending());
	}
	KEXPECT_EQ(t, sys_fcntl(fd, F_SETSIG, 0), 0);

	// The owner by process group: each member is signalled.
	KEXPECT_EQ(t, sys_setpgid(0, 0), 0);
	KEXPECT_EQ(t, sys_fcntl(fd, F_SETOWN, -me), 0);
	KEXPECT_EQ(t, sys_fcntl(fd, F_GETOWN, 0), -me);
	kill_fasync(&drv.fasync, SIGIO, POLL_IN);
	KEXPECT(t, take_signal(SIGIO, &info));

	// A number that names nothing clears the owner: nobody is signalled.
	KEXPECT_EQ(t, sys_fcntl(fd, F_SETOWN, 0x3fffffff), 0);
	KEXPECT_EQ(t, sys_fcntl(fd, F_GETOWN, 0), 0);
	kill_fasync(&drv.fasync, SIGIO, POLL_IN);
	KEXPECT(t, nothing_pending());
	// The file stays marked FASYNC: its final put, when the table goes
	// at exit, takes it off the driver's list.
}

void descriptor_commands(struct ktest *t, int fd)
{
	unsigned long limit, max;
	KEXPECT_EQ(t, task_rlimit(current, RLIMIT_NOFILE, &limit, &max), 0);
	struct {
		const char *what;
		unsigned int cmd;
		unsigned long arg;
		long result;
	} rows[] = {
		{"F_DUPFD at the soft limit", F_DUPFD, limit, -EINVAL},
		{"F_DUPFD from 10", F_DUPFD, 10, 10},
		{"F_DUPFD from 10 again", F_DUPFD, 10, 11},
		{"F_DUPFD_CLOEXEC from 15", F_DUPFD_CLOEXEC, 15, 15},
		{"F_GETFD", F_GETFD, 0, 0},
		{"F_SETFD", F_SETFD, FD_CLOEXEC, 0},
		{"F_GETFD after F_SETFD", F_GETFD, 0, FD_CLOEXEC},
		{"F_SETFD clearing", F_SETFD, 0, 0},
		{"F_GETFL", F_GETFL, 0, O_RDONLY},
		{"F_GETLEASE: no lease", F_GETLEASE, 0, 2},
		{"F_SETLEASE: not offered", F_SETLEASE, 0, -EINVAL},
		{"F_NOTIFY without events: nothing to remove", F_NOTIFY, 0, 0},
		{"F_NOTIFY: not a directory", F_NOTIFY, DN_CREATE, -ENOTDIR},
		{"an unknown command", 12345, 0, -EINVAL},
	};
	for (auto &r : rows) {
		long got = sys_fcntl(fd, r.cmd, r.arg);
		if (got != r.result)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, wanted %ld", r.what, got, r.result);
	}
	KEXPECT_EQ(t, sys_fcntl(15, F_GETFD, 0), FD_CLOEXEC);
	KEXPECT_EQ(t, sys_ioctl(fd, FIOCLEX, 0), 0);
	KEXPECT_EQ(t, sys_fcntl(fd, F_GETFD, 0), FD_CLOEXEC);
	KEXPECT_EQ(t, sys_ioctl(fd, FIONCLEX, 0), 0);
	KEXPECT_EQ(t, sys_fcntl(fd, F_GETFD, 0), 0);
	KEXPECT_EQ(t, sys_fcntl(99, F_GETFD, 0), -EBADF);
	KEXPECT_EQ(t, sys_ioctl(99, FIOCLEX, 0), -EBADF);
	// The driver has no ioctl method.
	KEXPECT_EQ(t, sys_ioctl(fd, 0x1234, 0), -ENOTTY);
}

struct process_case {
	struct ktest *t;
	struct chrdev_fixture *x;
	struct dentry *node;
	void (*body)(struct ktest *t, int fd);
};

// A process with an empty descriptor table of its own and one descriptor
// on the device; its exit closes whatever the body left open.
int process_main(void *data)
{
	auto *c = static_cast<process_case *>(data);
	static struct files_struct empty;
	ktest_init_empty_files(&empty);
	int err = 0;
	current->files = files_struct_dup(&empty, &err);
	if (!current->files)
		return 1;
	struct file *f = c->x->open(c->node, &err);
	if (!f)
		return 2;
	int fd = get_unused_fd();
	if (fd < 0) {
		fput(f);
		return 3;
	}
	fd_install(fd, f);
	c->body(c->t, fd);
	return 0;
}

void run_on_the_device(struct ktest *t, void (*body)(struct ktest *t, int fd))
{
	chrdev_fixture x(t);
	if (!x.ok)
		return;
	struct cdev cdev;
	cdev_init(&cdev, &drv_fops);
	KEXPECT_EQ(t, cdev_add(&cdev, x.dev, 1), 0);
	struct dentry *d = x.node("dev", x.dev);
	if (d) {
		process_case c = {t, &x, d, body};
		KTEST_RUN_PROCESS(t, process_main, &c, 0);
		KEXPECT_EQ(t, drv.releases, 1);
		KEXPECT(t, !drv.fasync);
		dput(d);
	}
	cdev_del(&cdev);
}

void fcntl_owners_get_the_chosen_signal_with_its_band_or_plain_sigio(struct ktest *t)
{
	run_on_the_device(t, owners_get_their_signals);
}

void fcntl_commands_on_a_device_file(struct ktest *t) { run_on_the_device(t, descriptor_commands); }

} // namespace

KTEST_SUITE(char_dev, "files", KTEST_LATE,
	    {"a_registered_device_opens_through_its_node_and_each_file_holds_one_reference",
	     a_registered_device_opens_through_its_node_and_each_file_holds_one_reference},
	    {"a_deleted_device_lives_until_the_final_put_of_its_last_file",
	     a_deleted_device_lives_until_the_final_put_of_its_last_file},
	    {"opening_a_number_nobody_serves_gives_enxio", opening_a_number_nobody_serves_gives_enxio},
	    {"fcntl_owners_get_the_chosen_signal_with_its_band_or_plain_sigio",
	     fcntl_owners_get_the_chosen_signal_with_its_band_or_plain_sigio},
	    {"fcntl_commands_on_a_device_file", fcntl_commands_on_a_device_file});
