// devpts: one shared instance holding a character node per pseudo-terminal
// slave, named by the pair's index; mount options choose the owner and
// mode of new nodes.
#include <quarn/dcache.h>
#include <quarn/devpts_fs.h>
#include <quarn/dnotify.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/idr.h>
#include <quarn/init.h>
#include <quarn/inotify.h>
#include <quarn/kernel.h>
#include <quarn/kstrdup.h>
#include <quarn/slab.h>
#include <quarn/libfs.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/tty.h>

namespace {

// An index ties the parts together: it is reserved in index_ids, names a node under devpts_root,
// and leads from that node back to its tty. Mounting parses options into config, which
// devpts_pty_add reads for each new node, so a remount leaves existing nodes as they are.
// init_devpts_fs must have made the kernel's mount before nodes are added or looked up. Node
// changes are made under the root's i_mutex, index changes under index_lock.
constinit struct devpts_options config = {.mode = DEVPTS_DEFAULT_MODE};
struct vfsmount *devpts_mnt;
struct dentry *devpts_root;

constinit struct mutex index_lock = __MUTEX_INITIALIZER(index_lock);
constinit struct ida index_ids = IDA_INIT(index_ids);

// A decimal index: the name of its node.
int index_name(int number, char *buf) { return snprintf(buf, 12, "%d", number); }

// The node of an index with a reference, or none, or an error pointer;
// the root's i_mutex is held.
struct dentry *node_lookup(int number)
{
	// The longest int, -2147483648, takes 11 characters and a terminator, exactly 12 bytes.
	char name[12];
	int len = index_name(number, name);
	return lookup_one_len(name, devpts_root, len);
}

int devpts_remount(struct super_block *sb, int *flags, char *data)
{
	// Parsing into a local keeps config whole when the string is refused halfway.
	struct devpts_options opts;
	if (int err = devpts_parse_options(data, &opts); err)
		return err;
	config = opts;
	return 0;
}

int devpts_show_options(struct seq_file *m, struct vfsmount *mnt)
{
	// An owner is shown only when an option set it, since otherwise it varies with the creating
	// task; the mode is always shown, 0600 as mode=600.
	if (config.uid_set)
		seq_printf(m, ",uid=%u", config.uid);
	if (config.gid_set)
		seq_printf(m, ",gid=%u", config.gid);
	seq_printf(m, ",mode=%03o", config.mode);
	return 0;
}

const struct super_operations devpts_sops = {
	.statfs = simple_statfs,
	.remount_fs = devpts_remount,
	.show_options = devpts_show_options,
};

int devpts_fill_super(struct super_block *s, void *data, int silent)
{
	// The two sizes must agree: 1024 is 1 << 10.
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_op = &devpts_sops;
	s->s_time_gran = 1;
	struct inode *inode = new_inode(s);
	if (!inode) {
		printk("devpts: get root dentry failed\n");
		return -ENOMEM;
	}
	// The root takes inode number 1; nodes use their index plus 2, so index 0 gets 2 and cannot
	// collide with it.
	inode->i_ino = 1;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(s);
	inode->i_blocks = 0;
	inode->i_uid = inode->i_gid = 0;
	inode->i_mode = S_IFDIR | 0755;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	inode->i_nlink = 2;
	s->s_root = d_alloc_root(inode);
	if (!s->s_root) {
		printk("devpts: get root dentry failed\n");
		// No dentry took the inode over, so it is released here.
		iput(inode);
		return -ENOMEM;
	}
	devpts_root = s->s_root;
	return 0;
}

int devpts_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data,
		  struct vfsmount *mnt)
{
	// The shared instance re-applies the options without reporting their
	// errors, so they are checked here first.
	if (data) {
		// The parser writes terminators over the commas, so the check runs on a copy and leaves
		// data intact for get_sb_single.
		char *copy = kstrdup((const char *)data, GFP_KERNEL);
		if (!copy)
			return -ENOMEM;
		struct devpts_options opts;
		int err = devpts_parse_options(copy, &opts);
		kfree(copy);
		if (err)
			return err;
	}
	return get_sb_single(type, flags, data, devpts_fill_super, mnt);
}

struct file_system_type devpts_fs_type = {
	.name = "devpts",
	.get_sb = devpts_get_sb,
	.kill_sb = kill_anon_super,
};

} // namespace

extern "C" {

int devpts_index_alloc(void)
{
	int index;
	for (;;) {
		// Memory is set aside before the lock because GFP_KERNEL may sleep. Another caller can use
		// it up first; ida_get_new then gives -EAGAIN and the loop starts over, with the guard
		// released on the way.
		if (!ida_pre_get(&index_ids, GFP_KERNEL))
			return -ENOMEM;
		mutex_guard g(index_lock);
		int err = ida_get_new(&index_ids, &index);
		if (err == -EAGAIN)
			continue;
		if (err < 0)
			return -EIO;
		// The limit itself is out of range: with a limit of 4, index 3 is returned and 4 is given
		// back with -EIO.
		if (index >= pty_index_limit) {
			ida_remove(&index_ids, index);
			return -EIO;
		}
		return index;
	}
}

void devpts_index_free(int idx)
{
	mutex_guard g(index_lock);
	ida_remove(&index_ids, idx);
}

int devpts_pty_add(struct tty_struct *tty)
{
	int number = tty->index;
	// The minor sits in the low bits of the device number, so adding the index steps it: start 0
	// and index 5 give minor 5.
	u32 device = MKDEV(tty->driver->major, tty->driver->minor_start) + number;
	struct inode *inode = new_inode(devpts_mnt->mnt_sb);
	if (!inode)
		return -ENOMEM;
	inode->i_ino = number + 2;
	// Without a mount option the node belongs to the task that opens the pair, through its
	// file-system ids.
	inode->i_uid = config.uid_set ? config.uid : current->fsuid;
	inode->i_gid = config.gid_set ? config.gid : current->fsgid;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
	init_special_inode(inode, (unsigned short)(S_IFCHR | config.mode), device);
	// devpts_tty_lookup reads the tty back from here.
	inode->i_private = tty;

	struct inode *dir = devpts_root->d_inode;
	int err = 0;
	mutex_lock(&dir->i_mutex);
	struct dentry *dentry = node_lookup(number);
	if (IS_ERR(dentry)) {
		err = (int)PTR_ERR(dentry);
	} else if (dentry->d_inode) {
		// A node left by an earlier pair: this one must not share it.
		dput(dentry);
		err = -EEXIST;
	} else {
		// The look-up's reference pins the node until it is removed.
		d_instantiate(dentry, inode);
		dnotify_parent(dentry, DN_CREATE);
		inotify_inode_queue_event(dir, IN_CREATE, 0, (const unsigned char *)dentry->d_name.name, inode);
	}
	mutex_unlock(&dir->i_mutex);
	// On success the dentry owns the inode; on error it is still ours to drop.
	if (err)
		iput(inode);
	return err;
}

struct tty_struct *devpts_tty_lookup(int number)
{
	struct tty_struct *tty = nullptr;
	struct inode *dir = devpts_root->d_inode;
	mutex_guard g(dir->i_mutex);
	struct dentry *dentry = node_lookup(number);
	if (IS_ERR(dentry))
		return nullptr;
	// A name without a node yields a dentry with no inode, and the answer stays null.
	if (dentry->d_inode)
		tty = (struct tty_struct *)dentry->d_inode->i_private;
	dput(dentry);
	return tty;
}

void devpts_pty_remove(int number)
{
	struct inode *dir = devpts_root->d_inode;
	mutex_guard g(dir->i_mutex);
	struct dentry *dentry = node_lookup(number);
	if (IS_ERR(dentry))
		return;
	if (dentry->d_inode) {
		// The link count falls to zero, so the inode goes once its last user lets go.
		dentry->d_inode->i_nlink--;
		d_delete(dentry);
		dput(dentry); // the pin taken at creation
	}
	// Drops this look-up's own reference, which is held whether or not a node was found.
	dput(dentry);
}

} // extern "C"

static int __init init_devpts_fs(void)
{
	if (int err = register_filesystem(&devpts_fs_type); err)
		return err;
	// The mount is made once here and kept, so devpts_mnt and devpts_root are valid for later
	// callers; if it fails the type is unregistered again.
	struct vfsmount *mnt = kern_mount(&devpts_fs_type);
	if (IS_ERR(mnt)) {
		(void)unregister_filesystem(&devpts_fs_type);
		return (int)PTR_ERR(mnt);
	}
	devpts_mnt = mnt;
	return 0;
}
fs_initcall(init_devpts_fs);
