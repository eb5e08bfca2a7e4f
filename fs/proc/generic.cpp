// The tree of /proc entries: registration, removal, the page-buffer read
// protocol and the directory operations of entry directories.
#include <quarn/proc_fs.h>
#include <quarn/export.h>
#include <quarn/bug.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/idr.h>
#include <quarn/kstrdup.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/namei.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <asm/page.h>
#include "internal.h"

// Guards every children list and sibling link; never held across a callback.
static DEFINE_SPINLOCK(proc_subdir_lock);

// Entry inode numbers: 0xF0000000 + an id; lower numbers are static ones.
static DEFINE_SPINLOCK(proc_inum_lock);
static DEFINE_IDA(proc_inum_ida);
#define PROC_DYNAMIC_FIRST 0xF0000000u
#define PROC_DYNAMIC_IDS 0x10000000u

static int proc_inum_get(unsigned int *inum)
{
	int id;
	for (;;) {
		if (!ida_pre_get(&proc_inum_ida, GFP_KERNEL))
			return -ENOMEM;
		int err;
		{
			spin_guard g(proc_inum_lock);
			err = ida_get_new(&proc_inum_ida, &id);
		}
		if (err == -EAGAIN)
			continue;
		if (err)
			return -EAGAIN;
		break;
	}
	if ((unsigned int)id >= PROC_DYNAMIC_IDS) {
		spin_guard g(proc_inum_lock);
		ida_remove(&proc_inum_ida, id);
		return -EAGAIN;
	}
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)id;
	return 0;
}

static void proc_inum_put(unsigned int inum)
{
	if (inum < PROC_DYNAMIC_FIRST)
		return;
	spin_guard g(proc_inum_lock);
	ida_remove(&proc_inum_ida, (int)(inum - PROC_DYNAMIC_FIRST));
}

static ssize_t proc_file_read(struct file *file, char *buf, size_t nbytes, loff_t *ppos)
{
	return proc_entry_read_page(PDE(file->f_path.dentry->d_inode), buf, nbytes, ppos);
}

static ssize_t proc_file_write(struct file *file, const char *buffer, size_t count, loff_t *ppos)
{
	struct proc_dir_entry *de = PDE(file->f_path.dentry->d_inode);
	if (!de->write_callback)
		return -EIO;
	return de->write_callback(file, buffer, count, de->data);
}

static const struct file_operations proc_file_operations = {
	.llseek = proc_entry_lseek,
	.read = proc_file_read,
	.write = proc_file_write,
};

// Ownership and mode changes outlive the inode: they go back to the entry.
static int proc_notify_change(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	if (int err = inode_change_ok(inode, iattr); err)
		return err;
	if (int err = inode_setattr(inode, iattr); err)
		return err;
	struct proc_dir_entry *de = PDE(inode);
	de->uid = inode->i_uid;
	de->gid = inode->i_gid;
	de->mode = inode->i_mode;
	return 0;
}

static int proc_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	if (struct proc_dir_entry *de = PDE(inode); de && de->link_count)
		stat->nlink = de->link_count;
	return 0;
}

static const struct inode_operations proc_file_inode_operations = {
	.setattr = proc_notify_change,
};

static void *proc_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	nd_set_link(nd, (char *)PDE(dentry->d_inode)->data);
	return nullptr;
}

static const struct inode_operations proc_link_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = proc_follow_link,
};

static const struct file_operations proc_dir_operations = {
	.read = generic_read_dir,
	.readdir = proc_entry_readdir,
};

static const struct inode_operations proc_dir_inode_operations = {
	.lookup = proc_entry_lookup,
	.setattr = proc_notify_change,
	.getattr = proc_getattr,
};

// Dentries of entries are never cached after their last use: removal then
// needs no dcache walk.
static int proc_delete_dentry(struct dentry *dentry) { return 1; }

static const struct dentry_operations proc_dentry_operations = {
	.d_delete = proc_delete_dentry,
};

extern "C" struct proc_dir_entry *proc_entry_get(struct proc_dir_entry *de)
{
	if (de)
		atomic_inc(&de->refcount);
	return de;
}

static void free_proc_entry(struct proc_dir_entry *de)
{
	proc_inum_put(de->inode_number);
	if (S_ISLNK(de->mode))
		kfree(de->data);
	kfree(de);
}

extern "C" void de_put(struct proc_dir_entry *de)
{
	if (!de)
		return;
	lock_kernel();
	if (!atomic_read(&de->refcount)) {
		printk("de_put: entry %s already free!\n", de->name);
		unlock_kernel();
		return;
	}
	if (atomic_dec_and_test(&de->refcount))
		free_proc_entry(de);
	unlock_kernel();
}

static bool proc_match(unsigned int len, const char *name, const struct proc_dir_entry *de)
{
	return de->name_length == len && !memcmp(name, de->name, len);
}

// Walks all components of name but the last below *parent (the root when
// none); on success *parent is the holder and *last the last component.
static int proc_resolve(const char *name, struct proc_dir_entry **parent, const char **last)
{
	struct proc_dir_entry *de = *parent ? *parent : &proc_root_entry;
	const char *cp = name;
	spin_guard g(proc_subdir_lock);
	for (;;) {
		const char *slash = strchr(cp, '/');
		if (!slash)
			break;
		unsigned int len = (unsigned int)(slash - cp);
		struct proc_dir_entry *child = de->first_child;
		while (child && !proc_match(len, cp, child))
			child = child->next;
		if (!child)
			return -ENOENT;
		de = child;
		cp = slash + 1;
	}
	*parent = de;
	*last = cp;
	return 0;
}

static int proc_entry_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
	if (int err = proc_inum_get(&dp->inode_number); err)
		return err;
	if (S_ISDIR(dp->mode)) {
		if (!dp->file_ops)
			dp->file_ops = &proc_dir_operations;
		if (!dp->inode_ops)
			dp->inode_ops = &proc_dir_inode_operations;
		dir->link_count++;
	} else if (S_ISLNK(dp->mode)) {
		if (!dp->inode_ops)
			dp->inode_ops = &proc_link_inode_operations;
	} else if (S_ISREG(dp->mode)) {
		if (!dp->file_ops)
			dp->file_ops = &proc_file_operations;
		if (!dp->inode_ops)
			dp->inode_ops = &proc_file_inode_operations;
	}
	bool dup = false;
	{
		spin_guard g(proc_subdir_lock);
		for (struct proc_dir_entry *t = dir->first_child; t; t = t->next)
			if (!strcmp(t->name, dp->name)) {
				dup = true;
				break;
			}
		dp->next = dir->first_child;
		dp->parent = dir;
		dir->first_child = dp;
	}
	if (dup) {
		// Reported, yet registered: the newer one shadows the older.
		printk(KERN_WARNING "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
		dump_stack();
	}
	return 0;
}

// A new unregistered entry for name below *parent, with the name's bytes
// stored right behind the record.
static struct proc_dir_entry *proc_entry_new(struct proc_dir_entry **parent, const char *name,
					     unsigned int mode, unsigned int nlink)
{
	const char *fn;
	if (!name || proc_resolve(name, parent, &fn))
		return nullptr;
	size_t len = strlen(fn);
	if (!len || len > 0xffff)
		return nullptr;
	auto *ent = (struct proc_dir_entry *)kzalloc(sizeof(struct proc_dir_entry) + len + 1, GFP_KERNEL);
	if (!ent)
		return nullptr;
	char *copy = (char *)(ent + 1);
	memcpy(copy, fn, len + 1);
	ent->name = copy;
	ent->name_length = (u16)len;
	ent->mode = (unsigned short)mode;
	ent->link_count = nlink;
	atomic_set(&ent->refcount, 1);
	ent->pde_unload_lock = __SPIN_LOCK_UNLOCKED(ent->pde_unload_lock);
	INIT_LIST_HEAD(&ent->openers);
	return ent;
}

static struct proc_dir_entry *proc_entry_add(struct proc_dir_entry *parent, struct proc_dir_entry *ent)
{
	if (proc_entry_register(parent, ent)) {
		if (S_ISLNK(ent->mode))
			kfree(ent->data);
		kfree(ent);
		return nullptr;
	}
	return ent;
}

extern "C" struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest)
{
	struct proc_dir_entry *ent = proc_entry_new(&parent, name, S_IFLNK | 0777, 1);
	if (!ent)
		return nullptr;
	ent->data = kstrdup(dest, GFP_KERNEL);
	if (!ent->data) {
		kfree(ent);
		return nullptr;
	}
	ent->size = (loff_t)strlen(dest);
	return proc_entry_add(parent, ent);
}
EXPORT_SYMBOL(proc_symlink);

extern "C" struct proc_dir_entry *proc_mkdir_with_mode(const char *name, unsigned int mode,
						       struct proc_dir_entry *parent)
{
	struct proc_dir_entry *ent = proc_entry_new(&parent, name, S_IFDIR | (mode & 07777), 2);
	return ent ? proc_entry_add(parent, ent) : nullptr;
}

extern "C" struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return proc_mkdir_with_mode(name, 0555, parent);
}
EXPORT_SYMBOL(proc_mkdir);

extern "C" struct proc_dir_entry *proc_net_mkdir(struct net *net, const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *ent = proc_entry_new(&parent, name, S_IFDIR | 0555, 2);
	if (!ent)
		return nullptr;
	ent->data = net;
	return proc_entry_add(parent, ent);
}
EXPORT_SYMBOL(proc_net_mkdir);

static unsigned int proc_default_mode(unsigned int mode)
{
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	if (!(mode & 0777))
		mode |= S_ISDIR(mode) ? 0555 : 0444;
	return mode;
}

extern "C" struct proc_dir_entry *create_proc_entry(const char *name, unsigned int mode,
						    struct proc_dir_entry *parent)
{
	mode = proc_default_mode(mode);
	struct proc_dir_entry *ent = proc_entry_new(&parent, name, mode, S_ISDIR(mode) ? 2 : 1);
	return ent ? proc_entry_add(parent, ent) : nullptr;
}
EXPORT_SYMBOL(create_proc_entry);

extern "C" struct proc_dir_entry *proc_create_data(const char *name, unsigned int mode,
						   struct proc_dir_entry *parent,
						   const struct file_operations *fops, void *data)
{
	mode = proc_default_mode(mode);
	struct proc_dir_entry *ent = proc_entry_new(&parent, name, mode, S_ISDIR(mode) ? 2 : 1);
	if (!ent)
		return nullptr;
	ent->file_ops = fops;
	ent->data = data;
	return proc_entry_add(parent, ent);
}
EXPORT_SYMBOL(proc_create_data);

extern "C" void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	const char *fn;
	if (proc_resolve(name, &parent, &fn))
		return;
	unsigned int len = (unsigned int)strlen(fn);
	struct proc_dir_entry *de = nullptr;
	{
		spin_guard g(proc_subdir_lock);
		for (struct proc_dir_entry **p = &parent->first_child; *p; p = &(*p)->next)
			if (proc_match(len, fn, *p)) {
				de = *p;
				*p = de->next;
				de->next = nullptr;
				break;
			}
	}
	if (!de)
		return;

	// No new callers from here on; wait for those already inside.
	spin_lock(&de->pde_unload_lock);
	de->file_ops = nullptr;
	if (de->users_inside > 0) {
		DECLARE_COMPLETION(c);
		if (!de->unload_wait)
			de->unload_wait = &c;
		struct completion *w = de->unload_wait;
		spin_unlock(&de->pde_unload_lock);
		wait_for_completion(w);
		spin_lock(&de->pde_unload_lock);
	}
	// Releases still owed to open files are made here, once each.
	while (!list_empty(&de->openers)) {
		auto *op = list_first_entry(&de->openers, struct proc_opener, link);
		list_del(&op->link);
		spin_unlock(&de->pde_unload_lock);
		op->release(op->inode, op->file);
		kfree(op);
		spin_lock(&de->pde_unload_lock);
	}
	spin_unlock(&de->pde_unload_lock);

	if (S_ISDIR(de->mode))
		parent->link_count--;
	de->link_count = 0;
	if (de->first_child)
		WARN(1, KERN_WARNING "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", "remove_proc_entry",
		     de->parent->name, de->name, de->first_child->name);
	de_put(de);
}
EXPORT_SYMBOL(remove_proc_entry);

extern "C" struct dentry *proc_entry_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	return proc_entry_lookup_de(PDE(dir), dir, dentry);
}

extern "C" struct dentry *proc_entry_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry)
{
	lock_kernel();
	spin_lock(&proc_subdir_lock);
	for (de = de->first_child; de; de = de->next) {
		if (!proc_match(dentry->d_name.len, (const char *)dentry->d_name.name, de))
			continue;
		proc_entry_get(de);
		spin_unlock(&proc_subdir_lock);
		struct inode *inode = proc_entry_inode(dir->i_sb, de->inode_number, de);
		unlock_kernel();
		if (!inode)
			return (struct dentry *)ERR_PTR(-EINVAL);
		dentry->d_op = &proc_dentry_operations;
		d_add(dentry, inode);
		return nullptr;
	}
	spin_unlock(&proc_subdir_lock);
	unlock_kernel();
	return (struct dentry *)ERR_PTR(-ENOENT);
}

// Lists "." and "..", then the children newest first from position - 2.
extern "C" int proc_entry_readdir_de(struct proc_dir_entry *de, struct file *filp, void *dirent, filldir_t filldir)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	int ret = 0;
	lock_kernel();
	u64 ino = inode->i_ino;
	unsigned int i = (unsigned int)filp->f_pos;
	switch (i) {
	case 0:
		if (filldir(dirent, ".", 1, i, ino, S_IFDIR >> 12) < 0)
			goto out;
		i++;
		filp->f_pos++;
		[[fallthrough]];
	case 1:
		if (filldir(dirent, "..", 2, i, filp->f_path.dentry->d_parent->d_inode->i_ino, S_IFDIR >> 12) < 0)
			goto out;
		i++;
		filp->f_pos++;
		[[fallthrough]];
	default: {
		spin_lock(&proc_subdir_lock);
		struct proc_dir_entry *child = de->first_child;
		i -= 2;
		while (child && i) {
			child = child->next;
			i--;
		}
		while (child) {
			proc_entry_get(child);
			spin_unlock(&proc_subdir_lock);
			int full = filldir(dirent, child->name, child->name_length, filp->f_pos, child->inode_number,
					   child->mode >> 12) < 0;
			spin_lock(&proc_subdir_lock);
			if (full) {
				// The pin kept child on the list.
				spin_unlock(&proc_subdir_lock);
				de_put(child);
				goto out;
			}
			filp->f_pos++;
			struct proc_dir_entry *next = child->next;
			spin_unlock(&proc_subdir_lock);
			de_put(child);
			spin_lock(&proc_subdir_lock);
			child = next;
		}
		spin_unlock(&proc_subdir_lock);
	}
	}
	ret = 1;
out:
	unlock_kernel();
	return ret;
}

extern "C" int proc_entry_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	return proc_entry_readdir_de(PDE(filp->f_path.dentry->d_inode), filp, dirent, filldir);
}
