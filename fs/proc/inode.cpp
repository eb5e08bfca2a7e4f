// /proc inodes: the inode cache, the super-block operations and the proxy
// file operations that let an entry go while files on it are open.
#include <quarn/proc_fs.h>
#include <quarn/completion.h>
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/libfs.h>
#include <quarn/mm.h>
#include <quarn/module.h>
#include <quarn/mount.h>
#include <quarn/time.h>
#include <quarn/pagemap.h>
#include <quarn/pid.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/sysctl.h>
#include "internal.h"

// A file system that is not a device: -ENOIOCTLCMD from an unlocked ioctl.
#define PROC_ENOIOCTLCMD 515

static struct kmem_cache *proc_inode_cachep;

static struct inode *proc_alloc_inode(struct super_block *sb)
{
	auto *ei = (struct proc_inode *)kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	ei->pid = nullptr;
	ei->fd = 0;
	ei->callback.proc_get_link = nullptr;
	ei->entry = nullptr;
	ei->sysctl_header = nullptr;
	ei->sysctl_entry = nullptr;
	struct inode *inode = &ei->vfs_inode;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
	return inode;
}

static void proc_destroy_inode(struct inode *inode) { kmem_cache_free(proc_inode_cachep, PROC_I(inode)); }

static void proc_delete_inode(struct inode *inode)
{
	truncate_inode_pages(&inode->i_data, 0);
	struct proc_inode *ei = PROC_I(inode);
	put_pid(ei->pid);
	ei->pid = nullptr;
	if (struct proc_dir_entry *de = ei->entry) {
		module_put(de->owner);
		de_put(de);
		ei->entry = nullptr;
	}
	if (ei->sysctl_header) {
		sysctl_head_put(ei->sysctl_header);
		ei->sysctl_header = nullptr;
	}
	clear_inode(inode);
}

static const struct super_operations proc_sops = {
	.alloc_inode = proc_alloc_inode,
	.destroy_inode = proc_destroy_inode,
	.drop_inode = generic_delete_inode,
	.delete_inode = proc_delete_inode,
	.statfs = simple_statfs,
};

static void proc_init_once(void *foo) { inode_init_once(&((struct proc_inode *)foo)->vfs_inode); }

extern "C" void proc_init_inodecache(void)
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
					      SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC_ON_FAIL,
					      proc_init_once);
}

// Enters the entry's operations: the table, or none once removal began.
static const struct file_operations *pde_enter(struct proc_dir_entry *de)
{
	spin_guard g(de->pde_unload_lock);
	const struct file_operations *fops = de->file_ops;
	if (fops)
		de->users_inside++;
	return fops;
}

static void pde_leave(struct proc_dir_entry *de)
{
	spin_guard g(de->pde_unload_lock);
	if (--de->users_inside == 0 && de->unload_wait)
		complete(de->unload_wait);
}

static struct proc_dir_entry *file_pde(struct file *file) { return PDE(file->f_path.dentry->d_inode); }

static loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
	struct proc_dir_entry *de = file_pde(file);
	const struct file_operations *fops = pde_enter(de);
	if (!fops)
		return -EINVAL;
	loff_t rv = fops->llseek ? fops->llseek(file, offset, whence) : default_llseek(file, offset, whence);
	pde_leave(de);
	return rv;
}

static ssize_t proc_reg_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct proc_dir_entry *de = file_pde(file);
	const struct file_operations *fops = pde_enter(de);
	if (!fops)
		return -EIO;
	ssize_t rv = fops->read ? fops->read(file, buf, count, ppos) : -EIO;
	pde_leave(de);
	return rv;
}

static ssize_t proc_reg_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct proc_dir_entry *de = file_pde(file);
	const struct file_operations *fops = pde_enter(de);
	if (!fops)
		return -EIO;
	ssize_t rv = fops->write ? fops->write(file, buf, count, ppos) : -EIO;
	pde_leave(de);
	return rv;
}

static unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
	struct proc_dir_entry *de = file_pde(file);
	const unsigned int rw = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
	const struct file_operations *fops = pde_enter(de);
	if (!fops)
		return rw;
	unsigned int rv = fops->poll ? fops->poll(file, pts) : rw;
	pde_leave(de);
	return rv;
}

static long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct proc_dir_entry *de = file_pde(file);
	const struct file_operations *fops = pde_enter(de);
	if (!fops)
		return -ENOTTY;
	long rv = -ENOTTY;
	if (fops->unlocked_ioctl) {
		rv = fops->unlocked_ioctl(file, cmd, arg);
		if (rv == -PROC_ENOIOCTLCMD)
			rv = -EINVAL;
	} else if (fops->ioctl) {
		lock_kernel();
		rv = fops->ioctl(file->f_path.dentry->d_inode, file, cmd, arg);
		unlock_kernel();
	}
	pde_leave(de);
	return rv;
}

static long proc_reg_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct proc_dir_entry *de = file_pde(file);
	const struct file_operations *fops = pde_enter(de);
	if (!fops)
		return -ENOTTY;
	long rv = fops->compat_ioctl ? fops->compat_ioctl(file, cmd, arg) : -ENOTTY;
	pde_leave(de);
	return rv;
}

static int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct proc_dir_entry *de = file_pde(file);
	const struct file_operations *fops = pde_enter(de);
	if (!fops)
		return -EIO;
	int rv = fops->mmap ? fops->mmap(file, vma) : -EIO;
	pde_leave(de);
	return rv;
}

static int proc_reg_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	// Allocated first: a release owed must never be lost to a failed allocation.
	auto *op = (struct proc_opener *)kmalloc(sizeof(struct proc_opener), GFP_KERNEL);
	if (!op)
		return -ENOMEM;
	const struct file_operations *fops = pde_enter(de);
	if (!fops) {
		kfree(op);
		return 0;
	}
	int rv = fops->open ? fops->open(inode, file) : 0;
	auto *release = fops->release;
	{
		spin_guard g(de->pde_unload_lock);
		if (rv == 0 && release) {
			op->inode = inode;
			op->file = file;
			op->release = release;
			list_add(&op->link, &de->openers);
			op = nullptr;
		}
		if (--de->users_inside == 0 && de->unload_wait)
			complete(de->unload_wait);
	}
	kfree(op);
	return rv;
}

static int proc_reg_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	struct proc_opener *op = nullptr;
	spin_lock(&de->pde_unload_lock);
	struct proc_opener *it;
	list_for_each_entry(it, &de->openers, link) {
		if (it->inode == inode && it->file == file) {
			op = it;
			break;
		}
	}
	if (!de->file_ops) {
		// Removal is under way: if it has not made this release yet, we do.
		if (!op) {
			spin_unlock(&de->pde_unload_lock);
			return 0;
		}
		list_del(&op->link);
		spin_unlock(&de->pde_unload_lock);
		int rv = op->release(inode, file);
		kfree(op);
		return rv;
	}
	const struct file_operations *fops = de->file_ops;
	de->users_inside++;
	if (op)
		list_del(&op->link);
	spin_unlock(&de->pde_unload_lock);
	kfree(op);
	int rv = fops->release ? fops->release(inode, file) : 0;
	pde_leave(de);
	return rv;
}

static const struct file_operations proc_reg_file_ops = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.compat_ioctl = proc_reg_compat_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
};

static const struct file_operations proc_reg_file_ops_no_compat = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
};

extern "C" struct inode *proc_entry_inode(struct super_block *sb, unsigned int ino, struct proc_dir_entry *de)
{
	if (de && de->owner && !try_module_get(de->owner))
		return nullptr;
	struct inode *inode = iget_locked(sb, ino);
	if (!inode) {
		if (de)
			module_put(de->owner);
		return nullptr;
	}
	if (!(inode->i_state & I_NEW)) {
		// A cached inode already holds its own references.
		if (de) {
			module_put(de->owner);
			de_put(de);
		}
		return inode;
	}
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
	PROC_I(inode)->fd = 0;
	PROC_I(inode)->entry = de;
	if (de) {
		if (de->mode) {
			inode->i_mode = de->mode;
			inode->i_uid = de->uid;
			inode->i_gid = de->gid;
		}
		if (de->size)
			inode->i_size = de->size;
		if (de->link_count)
			inode->i_nlink = de->link_count;
		if (de->inode_ops)
			inode->i_op = de->inode_ops;
		if (de->file_ops) {
			if (S_ISREG(inode->i_mode))
				inode->i_fop = de->file_ops->compat_ioctl ? &proc_reg_file_ops
									  : &proc_reg_file_ops_no_compat;
			else
				inode->i_fop = de->file_ops;
		}
	}
	unlock_new_inode(inode);
	return inode;
}

extern "C" int proc_fill_super(struct super_block *s)
{
	s->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_op = &proc_sops;
	s->s_time_gran = 1;

	proc_entry_get(&proc_root_entry);
	struct inode *root_inode = proc_entry_inode(s, PROC_ROOT_INO, &proc_root_entry);
	if (!root_inode)
		goto out_no_root;
	root_inode->i_uid = 0;
	root_inode->i_gid = 0;
	s->s_root = d_alloc_root(root_inode);
	if (!s->s_root) {
		iput(root_inode); // gives back the entry reference too
		printk("proc_read_super: get root inode failed\n");
		return -ENOMEM;
	}
	return 0;

out_no_root:
	printk("proc_read_super: get root inode failed\n");
	de_put(&proc_root_entry);
	return -ENOMEM;
}
