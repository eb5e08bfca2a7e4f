// The "jffs2" filesystem type: mounting on a flash device, statfs and
// unmounting. Mounts are read-only for now: nothing here writes flash.
#include "compr.h"
#include "jffs2_fs.h"
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/mtd.h>
#include <quarn/mtd_super.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/statfs.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>

namespace {

void free_sb_info(struct jffs2_sb_info *c)
{
	jffs2_free_ino_caches(c);
	vfree(c->workspace);
	vfree(c->node_buf);
	kfree(c);
}

int jffs2_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct jffs2_sb_info *c = JFFS2_SB_INFO(dentry->d_sb);
	buf->f_type = JFFS2_SUPER_MAGIC;
	buf->f_bsize = 4096;
	buf->f_blocks = c->flash_size >> 12;
	buf->f_files = buf->f_ffree = 0;
	buf->f_namelen = 254;
	buf->f_bfree = buf->f_bavail = 0;
	return 0;
}

int jffs2_remount_fs(struct super_block *sb, int *flags, char *data)
{
	(void)data;
	if (JFFS2_SB_INFO(sb)->rocompat && !(*flags & MS_RDONLY))
		return -EROFS;
	*flags |= MS_RDONLY | MS_NOATIME;
	return 0;
}

const struct super_operations jffs2_super_operations = {
	.statfs = jffs2_statfs,
	.remount_fs = jffs2_remount_fs,
};

int set_geometry(struct super_block *sb, struct jffs2_sb_info *c)
{
	c->sector_size = sb->s_mtd->erasesize;
	c->flash_size = sb->s_mtd->size;
	if (!c->sector_size)
		return -EINVAL;
	if (c->flash_size % c->sector_size) {
		c->flash_size -= c->flash_size % c->sector_size;
		printk(KERN_INFO "jffs2: Flash size not aligned to erasesize, reducing to %dKiB\n", (int)(c->flash_size >> 10));
	}
	if (c->flash_size / c->sector_size < 5) {
		printk(KERN_ERR "jffs2: Too few erase blocks (%d)\n", (int)(c->flash_size / c->sector_size));
		return -EINVAL;
	}
	return 0;
}

int mount_root(struct super_block *sb)
{
	struct inode *root = jffs2_get_vfs_inode(sb, 1);
	if (IS_ERR(root))
		return (int)PTR_ERR(root);
	sb->s_root = d_alloc_root(root);
	if (!sb->s_root) {
		iput(root);
		return -ENOMEM;
	}
	return 0;
}

int jffs2_fill_super(struct super_block *sb, void *data, int silent)
{
	(void)data;
	(void)silent;
	auto *c = static_cast<struct jffs2_sb_info *>(kzalloc(sizeof(struct jffs2_sb_info), GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	c->mtd = sb->s_mtd;
	mutex_init(&c->read_mutex);
	sb->s_fs_info = c;
	sb->s_flags |= MS_NOATIME | MS_RDONLY;
	sb->s_op = &jffs2_super_operations;
	int err = set_geometry(sb, c);
	if (!err) {
		c->node_buf = static_cast<u8 *>(vmalloc(c->sector_size));
		c->workspace = vmalloc(jffs2_decompress_workspace_size());
		err = c->node_buf && c->workspace ? 0 : -ENOMEM;
	}
	if (!err)
		err = jffs2_build_filesystem(c);
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_maxbytes = 0xFFFFFFFF;
	sb->s_magic = JFFS2_SUPER_MAGIC;
	if (!err)
		err = mount_root(sb);
	if (err) {
		free_sb_info(c);
		sb->s_fs_info = nullptr;
	}
	return err;
}

int jffs2_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data, struct vfsmount *mnt)
{
	return get_sb_mtd(type, flags, dev_name, data, jffs2_fill_super, mnt);
}

void jffs2_kill_sb(struct super_block *sb)
{
	struct jffs2_sb_info *c = JFFS2_SB_INFO(sb);
	kill_mtd_super(sb);
	if (c)
		free_sb_info(c);
}

struct file_system_type jffs2_fs_type = {
	.name = "jffs2",
	.get_sb = jffs2_get_sb,
	.kill_sb = jffs2_kill_sb,
};

int __init init_jffs2_fs(void)
{
	printk(KERN_INFO "JFFS2 version 2.2. (NAND) (read-only for now)\n");
	int err = jffs2_compressors_init();
	if (err) {
		printk(KERN_ERR "JFFS2 error: Failed to initialise compressors\n");
		return err;
	}
	err = register_filesystem(&jffs2_fs_type);
	if (err)
		jffs2_compressors_exit();
	return err;
}

} // namespace

fs_initcall(init_jffs2_fs);
