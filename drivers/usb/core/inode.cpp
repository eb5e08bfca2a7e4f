// usbfs, the filesystem usually mounted on /proc/bus/usb: a directory
// per bus, a file per device (the device files of devio.cpp), and the
// "devices" list. Its one instance follows the USB notifications; the
// mount options set owners and modes of the three kinds of node.
#include "devices.h"
#include "devio.h"
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/notifier.h>
#include <quarn/parser.h>
#include <quarn/proc_fs.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/string.h>
#include <quarn/super.h>

namespace {

// The options, kept across mounts: each mount resets and re-parses them.
struct usbfs_options {
	// Owner and permission bits of the device files, the regular files inside the bus directories.
	// Modes here hold permission bits only; the code that applies them adds S_IFREG or S_IFDIR.
	u32 devuid, devgid;
	unsigned int devmode;
	// The same for the bus directories under the root.
	u32 busuid, busgid;
	unsigned int busmode;
	// The same for the one "devices" file in the root.
	u32 listuid, listgid;
	unsigned int listmode;
};
// Positional, so the values must stay in the order of the fields: uid, gid and mode for device
// files, bus directories and the list in turn.
constexpr usbfs_options default_options = {0, 0, 0644, 0, 0, 0555, 0, 0, 0444};
constinit usbfs_options opts = default_options;

// Null until the first bus pins the filesystem and again after the last bus goes. A user may mount
// before that; the options are then only stored in opts, and nodes created later pick them up.
constinit struct vfsmount *usbfs_mount;
// The pin count that simple_pin_fs and simple_release_fs keep for usbfs_mount.
constinit int usbfs_mount_count;
constinit int internal_mounting; // the internal mount's empty options leave the user's alone
// Buses counted by add_bus; the move from 0 sets up the mount and the list file, the return to 0
// takes them down.
constinit int bus_count;
constinit struct dentry *devices_dentry;
constinit struct proc_dir_entry *usbdir;

enum { opt_devuid, opt_devgid, opt_devmode, opt_busuid, opt_busgid, opt_busmode,
       opt_listuid, opt_listgid, opt_listmode, opt_err };

// match_token tries the entries in order and the null pattern matches whatever is left, so opt_err
// must stay last.
constexpr struct match_token tokens[] = {
	{opt_devuid, "devuid=%u"},   {opt_devgid, "devgid=%u"},	  {opt_devmode, "devmode=%o"},
	{opt_busuid, "busuid=%u"},   {opt_busgid, "busgid=%u"},	  {opt_busmode, "busmode=%o"},
	{opt_listuid, "listuid=%u"}, {opt_listgid, "listgid=%u"}, {opt_listmode, "listmode=%o"},
	{opt_err, nullptr},
};

// One option word into o; -EINVAL for a bad number or an unknown word.
int parse_option(char *p, usbfs_options &o)
{
	substring_t args[MAX_OPT_ARGS];
	int token = match_token(p, tokens, args);
	int value;
	if (token == opt_err) {
		printk(KERN_ERR "usbcore: usbfs: unrecognised mount option \"%s\" or missing value\n\n", p);
		return -EINVAL;
	}
	// Modes are read as octal and ids as integers, so "devmode=666" stores 0666, not decimal 666.
	bool octal = token == opt_devmode || token == opt_busmode || token == opt_listmode;
	if (octal ? match_octal(&args[0], &value) : match_int(&args[0], &value))
		return -EINVAL;
	// opt_err has already returned, so the default case can only be opt_listmode. The mask keeps
	// the rwx bits: 01777 becomes 0777, and no type, setuid or sticky bit can come in through an
	// option.
	switch (token) {
	case opt_devuid: o.devuid = (u32)value; break;
	case opt_devgid: o.devgid = (u32)value; break;
	case opt_devmode: o.devmode = (unsigned int)value & 0777; break;
	case opt_busuid: o.busuid = (u32)value; break;
	case opt_busgid: o.busgid = (u32)value; break;
	case opt_busmode: o.busmode = (unsigned int)value & 0777; break;
	case opt_listuid: o.listuid = (u32)value; break;
	case opt_listgid: o.listgid = (u32)value; break;
	default: o.listmode = (unsigned int)value & 0777; break;
	}
	return 0;
}

// Starts from the defaults, so an option left out of a remount goes back to its default instead of
// keeping its earlier value. Null data therefore means all defaults. strsep cuts data up in place.
int parse_options(char *data)
{
	opts = default_options;
	char *p;
	while (data && (p = strsep(&data, ",")) != nullptr) {
		// Doubled or trailing commas give empty words: "devuid=5,,devgid=6" splits into
		// "devuid=5", "" and "devgid=6".
		if (!*p)
			continue;
		if (int err = parse_option(p, opts); err)
			return err;
	}
	return 0;
}

// Replaces the whole of i_mode, so mode must carry the file type too; without it the S_ISDIR tests
// in update_tree and usbfs_remove_node would no longer recognise the node.
void set_owner(struct inode *inode, u32 uid, u32 gid, unsigned int mode)
{
	inode->i_uid = uid;
	inode->i_gid = gid;
	inode->i_mode = (unsigned short)mode;
}

// Under dcache_lock: lookups of absent names add and drop negative
// entries in these lists whatever directory lock is held.
void update_bus(struct dentry *bus)
{
	struct dentry *child;
	list_for_each_entry(child, &bus->d_subdirs, d_u.d_child)
		if (child->d_inode)
			set_owner(child->d_inode, opts.devuid, opts.devgid, S_IFREG | opts.devmode);
}

// The options' owners and modes onto every node there is.
void update_tree(void)
{
	if (!usbfs_mount || !usbfs_mount->mnt_sb)
		return;
	// The walk covers the children of the root, not the root itself, which keeps the mode and
	// owner usbfs_fill_super gave it.
	struct dentry *root = usbfs_mount->mnt_sb->s_root;
	mutex_lock(&root->d_inode->i_mutex);
	spin_lock(&dcache_lock);
	struct dentry *node;
	list_for_each_entry(node, &root->d_subdirs, d_u.d_child) {
		// A negative entry, left by a lookup of a name that does not exist, has no inode to
		// change.
		struct inode *inode = node->d_inode;
		if (!inode)
			continue;
		if (S_ISDIR(inode->i_mode)) {
			set_owner(inode, opts.busuid, opts.busgid, S_IFDIR | opts.busmode);
			update_bus(node);
		} else if (node == devices_dentry) {
			set_owner(inode, opts.listuid, opts.listgid, S_IFREG | opts.listmode);
		} else {
			printk(KERN_WARNING "usbcore: Unknown node %s mode %x found on remount!\n\n",
			       (const char *)node->d_name.name, inode->i_mode);
		}
	}
	spin_unlock(&dcache_lock);
	mutex_unlock(&root->d_inode->i_mutex);
}

// Reached on every mount as well as on a remount, since usbfs_get_sb ends in remount_super. The
// tree is touched only once the whole option string has parsed.
int usbfs_remount(struct super_block *, int *, char *data)
{
	if (internal_mounting)
		return 0;
	if (parse_options(data)) {
		printk(KERN_WARNING "usbcore: usbfs: mount parameter error:\n");
		return -EINVAL;
	}
	update_tree();
	return 0;
}

// Prints only what differs from the defaults, each with its leading comma and in the base
// parse_option reads: after "devmode=0666" the output is ",devmode=666", and with no options set
// it is empty.
int usbfs_show_options(struct seq_file *m, struct vfsmount *)
{
	const struct {
		const char *fmt;
		unsigned int value, def;
	} shown[] = {
		{",devuid=%u", opts.devuid, default_options.devuid},	{",devgid=%u", opts.devgid, default_options.devgid},
		{",devmode=%o", opts.devmode, default_options.devmode}, {",busuid=%u", opts.busuid, default_options.busuid},
		{",busgid=%u", opts.busgid, default_options.busgid},	{",busmode=%o", opts.busmode, default_options.busmode},
		{",listuid=%u", opts.listuid, default_options.listuid}, {",listgid=%u", opts.listgid, default_options.listgid},
		{",listmode=%o", opts.listmode, default_options.listmode},
	};
	for (const auto &s : shown)
		if (s.value != s.def)
			seq_printf(m, s.fmt, s.value);
	return 0;
}

// generic_delete_inode frees an inode as soon as its last reference goes; with no backing store
// there is nothing to keep it cached for.
const struct super_operations usbfs_super_operations = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.remount_fs = usbfs_remount,
	.show_options = usbfs_show_options,
};

ssize_t default_read(struct file *, char *, size_t, loff_t *) { return 0; }
ssize_t default_write(struct file *, const char *, size_t count, loff_t *) { return (ssize_t)count; }

// Whence 0 takes offset as the position and 1 adds it to the current one: from 10, an offset of 5
// gives 15. Whence 2 is refused with -EINVAL and leaves f_pos alone.
loff_t default_lseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	loff_t ret = -EINVAL;
	mutex_lock(&inode->i_mutex);
	if (whence == 1)
		offset += file->f_pos;
	if ((whence == 0 || whence == 1) && offset > 0)
		ret = file->f_pos = offset;
	mutex_unlock(&inode->i_mutex);
	return ret;
}

const struct file_operations default_file_operations = {
	.llseek = default_lseek,
	.read = default_read,
	.write = default_write,
	.open = pinned_file_open,
};

// The owner is the calling task's until usbfs_create_node overwrites it; only the root inode keeps
// it. Mode must include the type, which selects the operations.
struct inode *usbfs_get_inode(struct super_block *sb, int mode)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_mode = (unsigned short)mode;
	inode->i_uid = current->fsuid;
	inode->i_gid = current->fsgid;
	inode->i_blocks = 0;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	if (S_ISDIR(mode)) {
		inode->i_op = &simple_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		// new_inode starts at one link; a directory has a second for its own "." entry.
		inode->i_nlink++;
	} else {
		inode->i_fop = &default_file_operations;
	}
	return inode;
}

int usbfs_fill_super(struct super_block *sb, void *, int)
{
	sb->s_blocksize = 4096;
	// Must stay the base-2 logarithm of s_blocksize: 1 << 12 is 4096.
	sb->s_blocksize_bits = 12;
	sb->s_magic = USBFS_SUPER_MAGIC;
	sb->s_op = &usbfs_super_operations;
	sb->s_time_gran = 1;
	struct inode *inode = usbfs_get_inode(sb, S_IFDIR | 0755);
	if (!inode)
		return -ENOMEM;
	struct dentry *root = d_alloc_root(inode);
	if (!root) {
		// d_alloc_root takes over the inode reference only when it succeeds.
		iput(inode);
		return -ENOMEM;
	}
	sb->s_root = root;
	return 0;
}

// The one instance; every mount's options are applied to it, and a bad
// option fails that mount.
int usbfs_get_sb(struct file_system_type *type, int flags, const char *, void *data, struct vfsmount *mnt)
{
	// super_match_any accepts an existing superblock, so later mounts share the first one. sget
	// returns it with s_umount held for writing, which is why each failure below releases that
	// lock before dropping the reference.
	struct super_block *s = sget(type, super_match_any, set_anon_super, nullptr);
	if (IS_ERR(s))
		return (int)PTR_ERR(s);
	// No root yet means sget has just made this superblock; later mounts skip the filling and go
	// on to their options.
	if (!s->s_root) {
		s->s_flags = flags;
		if (int err = usbfs_fill_super(s, data, 0); err) {
			up_write(&s->s_umount);
			deactivate_super(s);
			return err;
		}
		s->s_flags |= MS_ACTIVE;
	}
	if (int err = remount_super(s, flags, data, 0); err) {
		up_write(&s->s_umount);
		deactivate_super(s);
		return err;
	}
	// Success returns with s_umount still held, for the mount code that called get_sb to release.
	return simple_set_mnt(mnt, s);
}

// kill_litter_super drops the references that make_node left on the entries; a plain kill would
// find them still in use.
struct file_system_type usbfs_fs_type = {
	.name = "usbfs",
	.get_sb = usbfs_get_sb,
	.kill_sb = kill_litter_super,
};

// The caller holds dir's i_mutex and passes a dentry fresh from lookup; one that already has an
// inode is a duplicate name.
int make_node(struct inode *dir, struct dentry *dentry, int mode)
{
	if (dentry->d_inode)
		return -EEXIST;
	struct inode *inode = usbfs_get_inode(dir->i_sb, mode);
	if (!inode)
		return -EPERM;
	d_instantiate(dentry, inode);
	dget(dentry); // pinned until removed
	// The ".." of a new subdirectory is a link to its parent.
	if (S_ISDIR(mode))
		dir->i_nlink++;
	return 0;
}

// A node under parent (the root when none); nullptr when it cannot be made.
struct dentry *usbfs_create_node(const char *name, int mode, struct dentry *parent, void *data,
				 const struct file_operations *fops, u32 uid, u32 gid)
{
	if (!parent)
		parent = usbfs_mount && usbfs_mount->mnt_sb ? usbfs_mount->mnt_sb->s_root : nullptr;
	if (!parent)
		return nullptr;
	struct inode *dir = parent->d_inode;
	// lookup_one_len needs the directory's mutex, and holding it through make_node stops another
	// task creating the same name in between.
	mutex_lock(&dir->i_mutex);
	struct dentry *dentry = lookup_one_len(name, parent, (int)strlen(name));
	if (!IS_ERR(dentry)) {
		// Forces the type to directory or regular file. Directories keep the sticky bit at most,
		// files the setuid and setgid bits too.
		int m = S_ISDIR(mode) ? (mode & 01777) | S_IFDIR : (mode & 07777) | S_IFREG;
		int err = make_node(dir, dentry, m);
		// Drops only the lookup's reference. The pin from make_node keeps the returned dentry
		// alive, so callers hold no reference of their own and give the node up through
		// usbfs_remove_node.
		dput(dentry);
		if (err)
			dentry = nullptr;
	} else {
		dentry = nullptr;
	}
	mutex_unlock(&dir->i_mutex);
	if (dentry) {
		struct inode *inode = dentry->d_inode;
		inode->i_private = data;
		// Bus directories pass no fops and so keep the simple_dir_operations set by
		// usbfs_get_inode.
		if (fops)
			inode->i_fop = fops;
		inode->i_uid = uid;
		inode->i_gid = gid;
	}
	return dentry;
}

// Undoes usbfs_create_node; null is accepted. A directory with entries left makes simple_rmdir
// fail and stays, so a bus's device files have to go before the bus.
void usbfs_remove_node(struct dentry *dentry)
{
	if (!dentry)
		return;
	struct dentry *parent = dentry->d_parent;
	if (!parent || !parent->d_inode)
		return;
	mutex_lock(&parent->d_inode->i_mutex);
	if (dentry->d_inode && !d_unhashed(dentry)) {
		// simple_rmdir and simple_unlink drop the creation pin; this extra reference keeps the
		// dentry valid for d_delete.
		dget(dentry);
		int err = S_ISDIR(dentry->d_inode->i_mode) ? simple_rmdir(parent->d_inode, dentry)
							   : simple_unlink(parent->d_inode, dentry);
		if (!err)
			d_delete(dentry);
		dput(dentry);
	}
	mutex_unlock(&parent->d_inode->i_mutex);
}

// The size usbdev_read gives: the device descriptor and the length each
// configuration declares.
loff_t device_file_size(struct usb_device *dev)
{
	loff_t size = USB_DT_DEVICE_SIZE;
	// The device descriptor is 18 bytes, so a device with one configuration of 32 bytes gives 50.
	// Without raw descriptors the size stays 18, and a missing configuration ends the sum.
	for (unsigned int i = 0; dev->raw_descriptors && i < dev->descriptor.bNumConfigurations; i++) {
		auto *raw = reinterpret_cast<const struct usb_config_descriptor *>(dev->raw_descriptors[i]);
		if (!raw)
			break;
		size += raw->wTotalLength;
	}
	return size;
}

void add_device(struct usb_device *dev)
{
	char name[8];
	// Zero-padded to three digits: device 5 becomes "005".
	snprintf(name, sizeof(name), "%03d", dev->devnum);
	struct dentry *bus = dev->bus->usbfs_dentry;
	// Without its bus directory the file would land in the root.
	dev->usbfs_dentry = bus ? usbfs_create_node(name, S_IFREG | opts.devmode, bus, dev, &usbdev_file_operations,
						    opts.devuid, opts.devgid)
				: nullptr;
	if (!dev->usbfs_dentry) {
		printk(KERN_ERR "usbcore: error creating usbfs device entry\n");
		return;
	}
	dev->usbfs_dentry->d_inode->i_size = device_file_size(dev);
}

// Under usbfs_mutex (the removal notification): an open racing the
// removal finds the inode's device gone.
void remove_device(struct usb_device *dev)
{
	if (!dev->usbfs_dentry)
		return;
	// The inode can outlive its name while a file is open, so the pointer to the device is cleared
	// before the node is removed.
	if (dev->usbfs_dentry->d_inode)
		dev->usbfs_dentry->d_inode->i_private = nullptr;
	usbfs_remove_node(dev->usbfs_dentry);
	dev->usbfs_dentry = nullptr;
}

// The internal mount and the devices file come with the first bus.
bool first_bus(void)
{
	// simple_pin_fs may mount the filesystem, which runs usbfs_remount with no option data;
	// parsing that would put opts back to the defaults.
	internal_mounting = 1;
	if (simple_pin_fs(&usbfs_fs_type, &usbfs_mount, &usbfs_mount_count)) {
		printk(KERN_ERR "usbcore: Unable to get usbfs mount\n");
		return false;
	}
	internal_mounting = 0;
	devices_dentry = usbfs_create_node("devices", S_IFREG | opts.listmode, nullptr, nullptr,
					   &usbfs_devices_file_operations, opts.listuid, opts.listgid);
	if (!devices_dentry) {
		printk(KERN_ERR "usbcore: Unable to create devices usbfs file\n");
		// Gives the pin back; with bus_count still 0, the next bus tries the whole setup again.
		simple_release_fs(&usbfs_mount, &usbfs_mount_count);
		return false;
	}
	return true;
}

void add_bus(struct usb_bus *bus)
{
	if (bus_count == 0 && !first_bus())
		return;
	// Counted even if its directory cannot be made below, because remove_bus subtracts one whether
	// or not there is a dentry.
	++bus_count;
	char name[8];
	snprintf(name, sizeof(name), "%03d", bus->busnum);
	bus->usbfs_dentry = usbfs_create_node(name, S_IFDIR | opts.busmode, nullptr, bus, nullptr, opts.busuid,
					      opts.busgid);
	if (!bus->usbfs_dentry)
		printk(KERN_ERR "usbcore: error creating usbfs bus entry\n");
}

void remove_bus(struct usb_bus *bus)
{
	if (bus->usbfs_dentry) {
		usbfs_remove_node(bus->usbfs_dentry);
		bus->usbfs_dentry = nullptr;
	}
	// A bus whose setup failed in first_bus was never counted; its removal takes 0 to -1, falls
	// through, and the reset at the end restores 0.
	if (--bus_count > 0)
		return;
	// The list file goes before the mount is released, while its superblock is still pinned.
	usbfs_remove_node(devices_dentry);
	devices_dentry = nullptr;
	if (usbfs_mount)
		simple_release_fs(&usbfs_mount, &usbfs_mount_count);
	bus_count = 0;
}

// The tree changes first, then the list file is stamped and the event noted. After the last bus
// has gone there is no list file, which usbfs_touch_devices checks for.
int usbfs_notify(struct notifier_block *, unsigned long action, void *data)
{
	switch (action) {
	case USB_DEVICE_ADD:
		add_device(static_cast<struct usb_device *>(data));
		break;
	case USB_DEVICE_REMOVE:
		remove_device(static_cast<struct usb_device *>(data));
		break;
	case USB_BUS_ADD:
		add_bus(static_cast<struct usb_bus *>(data));
		break;
	case USB_BUS_REMOVE:
		remove_bus(static_cast<struct usb_bus *>(data));
		break;
	}
	usbfs_touch_devices();
	usbfs_note_event();
	return NOTIFY_OK;
}

constinit struct notifier_block usbfs_nb = {.notifier_call = usbfs_notify};

} // namespace

extern "C" {

void usbfs_touch_devices(void)
{
	if (devices_dentry && devices_dentry->d_inode) {
		struct inode *inode = devices_dentry->d_inode;
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	}
}

int usbfs_init(void)
{
	// The type must be registered before the notifier, since the first bus notification mounts it.
	if (int err = register_filesystem(&usbfs_fs_type); err)
		return err;
	usb_register_notify(&usbfs_nb);
	// Only the customary mount point; failure is not an error, and usbfs_cleanup removes the
	// directory only if it was made.
	usbdir = proc_mkdir("bus/usb", nullptr);
	return 0;
}

void usbfs_cleanup(void)
{
	// Notifications stop first, so none can try to mount the type once it is unregistered.
	usb_unregister_notify(&usbfs_nb);
	(void)unregister_filesystem(&usbfs_fs_type);
	if (usbdir)
		remove_proc_entry("bus/usb", nullptr);
}

} // extern "C"
