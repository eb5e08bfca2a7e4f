// The /proc root, the "proc" filesystem type and the start-up that makes
// the fixed top-level directories.
#include <quarn/proc_fs.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/libfs.h>
#include <quarn/mount.h>
#include <quarn/nsproxy.h>
#include <quarn/pid.h>
#include <quarn/pid_namespace.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/super.h>
#include "internal.h"

// Ties each proc superblock to one process namespace, serves the root directory, and builds the
// fixed tree at start-up. A mount picks its namespace, and sget either finds the superblock keyed
// by it or has a new one filled. Look-ups and listings in the root try the registered entries
// first and then turn to the processes. The directory pointers here are filled by proc_root_setup
// and stay null if a directory could not be made.
struct proc_dir_entry *proc_root_fs;
struct proc_dir_entry *proc_net_root;
struct proc_dir_entry *proc_root_driver;
struct proc_dir_entry *proc_bus;

static struct pid_namespace *proc_current_ns(void)
{
	// A task without namespaces falls back to the initial one.
	return current->nsproxy && current->nsproxy->pid_ns ? current->nsproxy->pid_ns : &init_pid_ns;
}

// The namespace pointer is the key, so mounts of the same namespace share one superblock.
static int proc_test_super(struct super_block *sb, void *data) { return sb->s_fs_info == data; }

static int proc_set_super(struct super_block *sb, void *data)
{
	if (int err = set_anon_super(sb, nullptr); err)
		return err;
	// Stored only after the device number was obtained; later mounts find the superblock by this
	// value.
	sb->s_fs_info = data;
	return 0;
}

static int proc_get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
		       struct vfsmount *mnt)
{
	// An internal mount names its namespace; a user's mount is of its own.
	struct pid_namespace *ns = flags & MS_KERNMOUNT ? (struct pid_namespace *)data : proc_current_ns();
	struct super_block *sb = sget(fs_type, proc_test_super, proc_set_super, ns);
	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);
	// No root dentry means that sget made a new superblock; an existing one skips the filling.
	if (!sb->s_root) {
		sb->s_flags = (unsigned long)flags;
		if (int err = proc_fill_super(sb); err) {
			// sget returns with s_umount held for writing, and it must be released before
			// deactivate_super, which takes it itself.
			up_write(&sb->s_umount);
			deactivate_super(sb);
			return err;
		}
		sb->s_flags |= MS_ACTIVE;
		if (!ns->proc_mnt)
			ns->proc_mnt = mnt;
	}
	struct proc_inode *ei = PROC_I(sb->s_root->d_inode);
	// Outside the block above, so a later mount tries again when process 1 did not exist at the
	// first one.
	if (!ei->pid)
		ei->pid = get_pid(find_pid_ns(1, ns));
	return simple_set_mnt(mnt, sb);
}

static void proc_kill_sb(struct super_block *sb)
{
	// One instance per namespace: its recorded mount was of this one.
	if (auto *ns = (struct pid_namespace *)sb->s_fs_info)
		ns->proc_mnt = nullptr;
	kill_anon_super(sb);
}

// The namespace's init is gone: nothing will look its processes up again.
extern "C" void pid_ns_release_proc(struct pid_namespace *ns)
{
	struct vfsmount *mnt = ns->proc_mnt;
	if (!mnt)
		return;
	// Cleared before the put, because dropping the last reference can lead into proc_kill_sb,
	// which writes the same field.
	ns->proc_mnt = nullptr;
	mntput(mnt);
}

struct file_system_type proc_fs_type = {
	.name = "proc",
	.get_sb = proc_get_sb,
	.kill_sb = proc_kill_sb,
};

static int proc_root_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	if (filp->f_pos < PROC_FIRST_PROCESS_ENTRY) {
		int ret = proc_entry_readdir(filp, dirent, filldir);
		// Zero or an error ends the call here, for example on a full buffer; a positive result
		// means that the registered entries are all out.
		if (ret <= 0)
			return ret;
		// Jumping to the fixed start of the process range lets the next call skip the registered
		// entries, however many there are.
		filp->f_pos = PROC_FIRST_PROCESS_ENTRY;
	}
	return proc_pid_readdir(filp, dirent, filldir);
}

const struct file_operations proc_root_operations = {
	.read = generic_read_dir,
	.readdir = proc_root_readdir,
};

static struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	struct dentry *r = proc_entry_lookup(dir, dentry, nd);
	// A registered name wins over a process number; any error, not just a missing name, leads on
	// to the processes.
	if (!IS_ERR(r))
		return r;
	return proc_pid_lookup(dir, dentry, nd);
}

static int proc_root_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	generic_fillattr(dentry->d_inode, stat);
	// Each process shows as a directory, so it counts as a link: 12 registered links and 50
	// processes give 62.
	stat->nlink = proc_root_entry.link_count + nr_processes();
	return 0;
}

const struct inode_operations proc_root_inode_operations = {
	.lookup = proc_root_lookup,
	.getattr = proc_root_getattr,
};

// Built statically because it must exist before any entry is created; its initial count of 1 has
// no matching put here.
struct proc_dir_entry proc_root_entry = {
	.inode_number = PROC_ROOT_INO,
	.name_length = 5,
	.name = "/proc",
	.mode = S_IFDIR | 0555,
	.link_count = 2,
	.inode_ops = &proc_root_inode_operations,
	.file_ops = &proc_root_operations,
	.refcount = ATOMIC_INIT(1),
	.pde_unload_lock = __SPIN_LOCK_UNLOCKED(proc_root_entry.pde_unload_lock),
	.openers = LIST_HEAD_INIT(proc_root_entry.openers),
};

extern "C" void proc_root_setup(void)
{
	// The inode cache must be ready before the mount below, which needs an inode for the root.
	proc_init_inodecache(); // "proc_inode_cache"
	if (register_filesystem(&proc_fs_type))
		return;
	// Runs proc_get_sb with the initial namespace as data, which also records this mount in
	// init_pid_ns.
	struct vfsmount *mnt = kern_mount_data(&proc_fs_type, &init_pid_ns);
	if (IS_ERR(mnt)) {
		(void)unregister_filesystem(&proc_fs_type);
		return;
	}
	proc_misc_setup(); // the system files
	// Each network namespace has its own tree, shown through the process.
	proc_symlink("net", nullptr, "self/net");
	proc_mkdir("sysvipc", nullptr);
	// Made before "fs/nfsd", whose path leads through it.
	proc_root_fs = proc_mkdir("fs", nullptr);
	proc_root_driver = proc_mkdir("driver", nullptr);
	proc_mkdir("fs/nfsd", nullptr);
	proc_tty_init(); // the terminal tree
	proc_bus = proc_mkdir("bus", nullptr);
	proc_sys_init(); // /proc/sys
}

// The name the start-up sequence has always called.
extern "C" void proc_root_init(void) __attribute__((alias("proc_root_setup")));
