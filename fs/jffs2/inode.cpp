// Inodes: filled from the latest node of their number.
#include "jffs2_fs.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/namei.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/stat.h>
#include <quarn/string.h>

extern "C" int jffs2_read_inode_range(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic, u8 *buf, u32 len);

const struct inode_operations jffs2_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = page_follow_link_light,
	.put_link = page_put_link,
};

namespace {

void set_times(struct inode *inode, const struct jffs2_raw_inode *ri)
{
	inode->i_atime = {(long)ri->atime, 0};
	inode->i_mtime = {(long)ri->mtime, 0};
	inode->i_ctime = {(long)ri->ctime, 0};
}

int read_device(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic, struct inode *inode, u32 size)
{
	u8 b[4] = {};
	if (size != 2 && size != 4) {
		printk(KERN_NOTICE "Device node has strange size %d\n", (int)size);
		return -EIO;
	}
	if (jffs2_read_inode_range(c, ic, b, size)) {
		printk(KERN_NOTICE "Read device numbers for inode %lu failed\n", inode->i_ino);
		return -EIO;
	}
	u32 dev = (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
	if (size == 2)
		inode->i_rdev = MKDEV(dev >> 8, dev & 0xff);
	else
		inode->i_rdev = MKDEV((dev & 0xfff00) >> 8, (dev & 0xff) | ((dev >> 12) & 0xfff00));
	return 0;
}

int set_type(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic, struct inode *inode, u32 dsize)
{
	switch (inode->i_mode & S_IFMT) {
	case S_IFREG:
		inode->i_fop = &jffs2_file_operations;
		inode->i_data.a_ops = &jffs2_file_address_operations;
		return 0;
	case S_IFDIR:
		inode->i_op = &jffs2_dir_inode_operations;
		inode->i_fop = &jffs2_dir_operations;
		inode->i_nlink = 2 + ic->child_dirs + (inode->i_ino == 1);
		return 0;
	case S_IFLNK:
		inode->i_op = &jffs2_symlink_inode_operations;
		inode->i_data.a_ops = &jffs2_file_address_operations;
		return 0;
	case S_IFCHR:
	case S_IFBLK:
		if (int err = read_device(c, ic, inode, dsize); err)
			return err;
		init_special_inode(inode, inode->i_mode, inode->i_rdev);
		return 0;
	case S_IFIFO:
	case S_IFSOCK:
		init_special_inode(inode, inode->i_mode, 0);
		return 0;
	}
	printk(KERN_WARNING "jffs2_read_inode(): Bogus imode %o for ino %lu\n", inode->i_mode, inode->i_ino);
	return -EIO;
}

int read_inode(struct inode *inode)
{
	struct jffs2_sb_info *c = JFFS2_SB_INFO(inode->i_sb);
	struct jffs2_inode_cache *ic = jffs2_get_ino_cache(c, (u32)inode->i_ino);
	struct jffs2_raw_inode ri = {};
	if (!ic || !ic->has_meta) {
		if (inode->i_ino != 1) {
			printk(KERN_ERR "JFFS2 error: (%d) %s: requestied to read an nonexistent ino %u\n", current->pid,
			       "jffs2_do_read_inode", (u32)inode->i_ino);
			return -ENOENT;
		}
		// An empty filesystem still has its root.
		ic = jffs2_ino_cache_add(c, 1);
		if (!ic)
			return -ENOMEM;
		ri.mode = S_IFDIR | 0755;
	} else if (int err = jffs2_flash_read(c, ic->meta_ofs, sizeof(ri), &ri); err) {
		return err;
	}
	inode->i_private = ic;
	inode->i_mode = (unsigned short)ri.mode;
	inode->i_uid = ri.uid;
	inode->i_gid = ri.gid;
	inode->i_size = ri.isize;
	set_times(inode, &ri);
	inode->i_nlink = ic->nlink;
	inode->i_blocks = (inode->i_size + 511) >> 9;
	return set_type(c, ic, inode, ri.dsize);
}

} // namespace

extern "C" struct inode *jffs2_get_vfs_inode(struct super_block *sb, unsigned long ino)
{
	struct inode *inode = iget_locked(sb, ino);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	if (!(inode->i_state & I_NEW))
		return inode;
	if (int err = read_inode(inode); err) {
		iget_failed(inode);
		return (struct inode *)ERR_PTR(err);
	}
	unlock_new_inode(inode);
	return inode;
}
