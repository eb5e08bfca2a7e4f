// Directories: their names in the inode cache's list, listed and looked
// up; every change a dirent (and for a new inode its first node).
#include "jffs2_fs.h"
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/libfs.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/stat.h>
#include <quarn/string.h>

extern "C" u32 jffs2_now(struct inode *inode);

namespace {

void inc_nlink(struct inode *i) { i->i_nlink++; }
void drop_nlink(struct inode *i)
{
	if (i->i_nlink)
		i->i_nlink--;
}
void clear_nlink(struct inode *i) { i->i_nlink = 0; }

u64 parent_ino(struct dentry *dentry)
{
	spin_lock(&dentry->d_lock);
	u64 ino = dentry->d_parent->d_inode->i_ino;
	spin_unlock(&dentry->d_lock);
	return ino;
}

int jffs2_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	if (filp->f_pos == 0) {
		if (filldir(dirent, ".", 1, 0, inode->i_ino, S_IFDIR >> 12) < 0)
			return 0;
		filp->f_pos = 1;
	}
	if (filp->f_pos == 1) {
		if (filldir(dirent, "..", 2, 1, parent_ino(filp->f_path.dentry), S_IFDIR >> 12) < 0)
			return 0;
		filp->f_pos = 2;
	}
	mutex_guard g(f->sem);
	loff_t n = 2;
	for (struct jffs2_dirent_entry *fd = f->inocache->dents; fd; fd = fd->next, n++) {
		if (n < filp->f_pos)
			continue;
		// Placeholders keep the positions of the names after them.
		if (fd->ino && filldir(dirent, fd->name, fd->nsize, n, fd->ino, fd->type) < 0)
			break;
		filp->f_pos = n + 1;
	}
	return 0;
}

u32 lookup_ino(struct jffs2_inode_info *dir_f, const char *name, u32 len)
{
	u32 nhash = jffs2_name_hash(name, len);
	struct jffs2_dirent_entry *best = nullptr;
	mutex_guard g(dir_f->sem);
	for (struct jffs2_dirent_entry *fd = dir_f->inocache->dents; fd && fd->nhash <= nhash; fd = fd->next)
		if (fd->nhash == nhash && fd->nsize == len && !memcmp(fd->name, name, len) &&
		    (!best || fd->version > best->version))
			best = fd;
	return best ? best->ino : 0;
}

struct dentry *jffs2_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	(void)nd;
	if (dentry->d_name.len > 254)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	u32 ino = lookup_ino(JFFS2_INODE_INFO(dir), reinterpret_cast<const char *>(dentry->d_name.name),
			     dentry->d_name.len);
	struct inode *inode = nullptr;
	if (ino) {
		inode = jffs2_get_vfs_inode(dir->i_sb, ino);
		if (IS_ERR(inode)) {
			printk(KERN_WARNING "iget() failed for ino #%u\n", ino);
			return (struct dentry *)inode;
		}
	}
	return d_splice_alias(inode, dentry);
}

void set_dir_times(struct inode *dir, u32 t)
{
	dir->i_mtime = dir->i_ctime = {(long)t, 0};
}

// The shared pattern of create, mkdir, mknod and symlink: a new inode,
// its first node with data, its name. Returns the instantiated inode.
struct inode *make_entry(struct inode *dir_i, struct dentry *dentry, int mode, const u8 *data, u32 datalen)
{
	struct jffs2_fs_info *c = JFFS2_SB_INFO(dir_i->i_sb);
	struct jffs2_raw_inode ri;
	struct inode *inode = jffs2_new_inode(dir_i, mode, &ri);
	if (IS_ERR(inode))
		return inode;
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	mutex_unlock(&f->sem);
	ri.totlen = sizeof(ri) + datalen;
	ri.hdr_crc = jffs2_header_crc(reinterpret_cast<struct jffs2_unknown_node *>(&ri));
	ri.csize = ri.dsize = datalen;
	ri.isize = S_ISLNK(mode) ? datalen : 0;
	ri.compr = JFFS2_COMPR_NONE;
	int err = 0;
	if (datalen) {
		// The node-level create writes no data: a special file's data node
		// is written here and named after.
		u32 alloclen;
		err = jffs2_claim_space(c, sizeof(ri) + datalen, &alloclen, ALLOC_NORMAL);
		if (!err) {
			mutex_lock(&f->sem);
			ri.data_crc = jffs2_crc(data, datalen);
			ri.node_crc = jffs2_crc(&ri, 60);
			struct jffs2_full_dnode *fn = jffs2_write_dnode(c, f, &ri, data, datalen, ALLOC_NORMAL);
			if (IS_ERR(fn))
				err = (int)PTR_ERR(fn);
			else
				f->metadata = fn;
			mutex_unlock(&f->sem);
			jffs2_complete_reservation(c);
		}
		if (!err) {
			err = jffs2_do_link(c, JFFS2_INODE_INFO(dir_i), (u32)inode->i_ino, (u8)((mode & S_IFMT) >> 12),
					    reinterpret_cast<const char *>(dentry->d_name.name), (int)dentry->d_name.len,
					    ri.ctime);
		}
	} else {
		err = jffs2_do_create(c, JFFS2_INODE_INFO(dir_i), f, &ri, reinterpret_cast<const char *>(dentry->d_name.name),
				      (int)dentry->d_name.len);
	}
	if (err) {
		inode->i_nlink = 0;
		f->inocache->pino_nlink = 0;
		iput(inode);
		return (struct inode *)ERR_PTR(err);
	}
	inode->i_size = ri.isize;
	set_dir_times(dir_i, ri.ctime);
	return inode;
}

int jffs2_create(struct inode *dir_i, struct dentry *dentry, int mode, struct nameidata *nd)
{
	(void)nd;
	struct inode *inode = make_entry(dir_i, dentry, (mode & ~S_IFMT) | S_IFREG, nullptr, 0);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	inode->i_op = &jffs2_file_inode_operations;
	inode->i_fop = &jffs2_file_operations;
	inode->i_data.a_ops = &jffs2_file_address_operations;
	d_instantiate(dentry, inode);
	return 0;
}

int jffs2_mkdir(struct inode *dir_i, struct dentry *dentry, int mode)
{
	struct inode *inode = make_entry(dir_i, dentry, mode | S_IFDIR, nullptr, 0);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	inode->i_op = &jffs2_dir_inode_operations;
	inode->i_fop = &jffs2_dir_operations;
	inode->i_nlink = 2;
	inc_nlink(dir_i);
	d_instantiate(dentry, inode);
	return 0;
}

int jffs2_mknod(struct inode *dir_i, struct dentry *dentry, int mode, u32 rdev)
{
	u32 maj = MAJOR(rdev), min = MINOR(rdev);
	u32 dev = maj < 256 && min < 256 ? maj << 8 | min : (min & 0xff) | maj << 8 | (min & ~0xffu) << 12;
	u32 len = S_ISBLK(mode) || S_ISCHR(mode) ? (maj < 256 && min < 256 ? 2 : 4) : 0;
	u8 data[4];
	memcpy(data, &dev, 4);
	struct inode *inode = make_entry(dir_i, dentry, mode, data, len);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	init_special_inode(inode, inode->i_mode, rdev);
	inode->i_op = &jffs2_file_inode_operations;
	d_instantiate(dentry, inode);
	return 0;
}

int jffs2_symlink(struct inode *dir_i, struct dentry *dentry, const char *target)
{
	size_t len = strlen(target);
	if (len > 254)
		return -ENAMETOOLONG;
	char *copy = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!copy) {
		printk(KERN_WARNING "Can't allocate %d bytes of memory\n", (int)len + 1);
		return -ENOMEM;
	}
	memcpy(copy, target, len + 1);
	struct inode *inode = make_entry(dir_i, dentry, S_IFLNK | 0777, reinterpret_cast<const u8 *>(target), (u32)len);
	if (IS_ERR(inode)) {
		kfree(copy);
		return (int)PTR_ERR(inode);
	}
	JFFS2_INODE_INFO(inode)->target = copy;
	inode->i_op = &jffs2_symlink_inode_operations;
	d_instantiate(dentry, inode);
	return 0;
}

int jffs2_link(struct dentry *old_dentry, struct inode *dir_i, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	if (!f->inocache)
		return -EIO;
	if (S_ISDIR(inode->i_mode))
		return -EPERM;
	u8 type = (u8)((inode->i_mode & S_IFMT) >> 12);
	if (!type)
		type = S_IFREG >> 12;
	u32 now = jffs2_now(dir_i);
	int err = jffs2_do_link(JFFS2_SB_INFO(dir_i->i_sb), JFFS2_INODE_INFO(dir_i), (u32)inode->i_ino, type,
				reinterpret_cast<const char *>(dentry->d_name.name), (int)dentry->d_name.len, now);
	if (err)
		return err;
	mutex_lock(&f->sem);
	inode->i_nlink = ++f->inocache->pino_nlink;
	mutex_unlock(&f->sem);
	atomic_inc(&inode->i_count);
	d_instantiate(dentry, inode);
	set_dir_times(dir_i, now);
	return 0;
}

int jffs2_unlink(struct inode *dir_i, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	struct jffs2_inode_info *dead_f = JFFS2_INODE_INFO(inode);
	u32 now = jffs2_now(dir_i);
	int err = jffs2_do_unlink(JFFS2_SB_INFO(dir_i->i_sb), JFFS2_INODE_INFO(dir_i),
				  reinterpret_cast<const char *>(dentry->d_name.name), (int)dentry->d_name.len, dead_f,
				  now);
	if (dead_f->inocache)
		inode->i_nlink = dead_f->inocache->pino_nlink;
	if (!err)
		set_dir_times(dir_i, now);
	return err;
}

bool has_children(struct inode *dir)
{
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(dir);
	mutex_guard g(f->sem);
	for (struct jffs2_dirent_entry *fd = f->inocache ? f->inocache->dents : nullptr; fd; fd = fd->next)
		if (fd->ino)
			return true;
	return false;
}

int jffs2_rmdir(struct inode *dir_i, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (has_children(inode))
		return -ENOTEMPTY;
	int err = jffs2_unlink(dir_i, dentry);
	if (!err) {
		clear_nlink(inode);
		drop_nlink(dir_i);
	}
	return err;
}

// Drops the victim's link that the new name took over.
void drop_victim(struct inode *victim)
{
	struct jffs2_inode_info *vf = JFFS2_INODE_INFO(victim);
	mutex_lock(&vf->sem);
	if (S_ISDIR(victim->i_mode)) {
		clear_nlink(victim);
		if (vf->inocache)
			vf->inocache->pino_nlink = 0;
	} else {
		drop_nlink(victim);
		if (vf->inocache && vf->inocache->pino_nlink)
			vf->inocache->pino_nlink--;
	}
	mutex_unlock(&vf->sem);
}

int jffs2_rename(struct inode *old_dir_i, struct dentry *old_dentry, struct inode *new_dir_i,
		 struct dentry *new_dentry)
{
	struct jffs2_fs_info *c = JFFS2_SB_INFO(old_dir_i->i_sb);
	struct inode *inode = old_dentry->d_inode;
	struct inode *victim = new_dentry->d_inode;
	if (victim && S_ISDIR(victim->i_mode) && has_children(victim))
		return -ENOTEMPTY;
	u8 type = (u8)((inode->i_mode & S_IFMT) >> 12);
	u32 now = jffs2_now(old_dir_i);
	int err = jffs2_do_link(c, JFFS2_INODE_INFO(new_dir_i), (u32)inode->i_ino, type,
				reinterpret_cast<const char *>(new_dentry->d_name.name), (int)new_dentry->d_name.len, now);
	if (err)
		return err;
	if (victim)
		drop_victim(victim);
	if (S_ISDIR(inode->i_mode) && !victim)
		inc_nlink(new_dir_i);
	err = jffs2_do_unlink(c, JFFS2_INODE_INFO(old_dir_i), reinterpret_cast<const char *>(old_dentry->d_name.name),
			      (int)old_dentry->d_name.len, nullptr, now);
	if (err) {
		struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
		mutex_lock(&f->sem);
		inc_nlink(inode);
		if (f->inocache && !S_ISDIR(inode->i_mode))
			f->inocache->pino_nlink++;
		mutex_unlock(&f->sem);
		printk(KERN_NOTICE "jffs2_rename(): Link succeeded, unlink failed (err %d). You now have a hard link\n",
		       err);
		// The new name is on the flash: let the dentry show it. One that
		// still holds the victim cannot take a second inode.
		if (!new_dentry->d_inode) {
			atomic_inc(&inode->i_count);
			d_instantiate(new_dentry, inode);
		}
		return err;
	}
	if (S_ISDIR(inode->i_mode))
		drop_nlink(old_dir_i);
	set_dir_times(old_dir_i, now);
	set_dir_times(new_dir_i, now);
	return 0;
}

long jffs2_dir_ioctl(struct file *, unsigned int, unsigned long) { return -ENOTTY; }

} // namespace

const struct file_operations jffs2_dir_operations = {
	.read = generic_read_dir,
	.readdir = jffs2_readdir,
	.unlocked_ioctl = jffs2_dir_ioctl,
	.fsync = jffs2_fsync,
};

const struct inode_operations jffs2_dir_inode_operations = {
	.create = jffs2_create,
	.lookup = jffs2_lookup,
	.link = jffs2_link,
	.unlink = jffs2_unlink,
	.symlink = jffs2_symlink,
	.mkdir = jffs2_mkdir,
	.rmdir = jffs2_rmdir,
	.mknod = jffs2_mknod,
	.rename = jffs2_rename,
	.setattr = jffs2_setattr,
};
