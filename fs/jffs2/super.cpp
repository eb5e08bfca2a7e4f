// The "jffs2" filesystem type: mounting on a flash device, the super
// block's operations (write-back of pending erases, statfs, remount) and
// the inode records.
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

// Ties one flash mount to the VFS. Module init sets up the inode slab, compressors and node
// caches, then registers the type; a mount goes through get_sb_mtd into jffs2_fill_super, which
// builds the jffs2_fs_info record kept in s_fs_info. The super block operations reach that record
// through JFFS2_SB_INFO. Unmounting stops the collector thread first and frees the record last,
// because put_super and clear_inode still use it.
extern "C" void jffs2_free_blocks(struct jffs2_fs_info *c);

// Sets only the pointers, locks and wait queues; the other fields keep what the caller put there,
// which for a mount is kzalloc's zeroes.
extern "C" void jffs2_init_fs_info(struct jffs2_fs_info *c, struct super_block *sb, struct mtd_device *mtd)
{
	c->mtd = mtd;
	c->os_priv = sb;
	mutex_init(&c->alloc_sem);
	mutex_init(&c->erase_free_sem);
	mutex_init(&c->read_mutex);
	init_waitqueue_head(&c->erase_wait);
	init_waitqueue_head(&c->inocache_wq);
	spin_lock_init(&c->erase_completion_lock);
	spin_lock_init(&c->inocache_lock);
}

namespace {

struct kmem_cache *jffs2_inode_cachep;

// Hands out the VFS inode embedded in the larger record; jffs2_destroy_inode maps it back. The
// fields are reset here because a recycled slab object still holds its last user's values.
struct inode *jffs2_alloc_inode(struct super_block *sb)
{
	(void)sb;
	auto *f = static_cast<struct jffs2_inode_info *>(kmem_cache_alloc(jffs2_inode_cachep, GFP_KERNEL));
	if (!f)
		return nullptr;
	f->fragtree = RB_ROOT;
	f->metadata = nullptr;
	f->target = nullptr;
	f->inocache = nullptr;
	f->flags = 0;
	f->usercompr = 0;
	return &f->vfs_inode;
}

void jffs2_destroy_inode(struct inode *inode)
{
	kmem_cache_free(jffs2_inode_cachep, JFFS2_INODE_INFO(inode));
}

// The slab runs this when it creates an object, not at each allocation, so an inode must be freed
// with its mutex unlocked and its VFS part back in the initial state.
void jffs2_i_init_once(void *p)
{
	auto *f = static_cast<struct jffs2_inode_info *>(p);
	mutex_init(&f->sem);
	inode_init_once(&f->vfs_inode);
}

void jffs2_clear_inode(struct inode *inode)
{
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	// Null from allocation until the inode is tied to its cache entry, so an inode dropped before
	// that has nothing to tear down.
	if (f->inocache)
		jffs2_do_clear_inode(JFFS2_SB_INFO(inode->i_sb), f);
}

// Also cleans up after a mount that stopped half way: vfree accepts a null buffer. The record goes
// last, as the calls before it read it.
void free_fs_info(struct jffs2_fs_info *c)
{
	jffs2_free_ino_caches(c);
	jffs2_free_blocks(c);
	jffs2_flash_cleanup(&c->io);
	vfree(c->workspace);
	vfree(c->node_buf);
	kfree(c);
}

int jffs2_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct jffs2_fs_info *c = JFFS2_SB_INFO(dentry->d_sb);
	buf->f_type = JFFS2_SUPER_MAGIC;
	buf->f_bsize = 4096;
	buf->f_blocks = c->flash_size >> 12;
	buf->f_files = buf->f_ffree = 0;
	buf->f_namelen = 254;
	spin_guard g(c->erase_completion_lock);
	// Dirty space counts as available because collection can recover it. With 500 KiB dirty and
	// free and 5 reserved blocks of 64 KiB, 180 KiB remain, or 45 blocks of 4 KiB; a larger
	// reserve gives 0 instead of wrapping.
	u64 avail = (u64)c->dirty_size + c->free_size;
	u64 reserve = (u64)c->resv_blocks_write * c->sector_size;
	avail = avail > reserve ? avail - reserve : 0;
	buf->f_bfree = buf->f_bavail = avail >> 12;
	return 0;
}

// The periodic write-back: pending erases run and buffered data reaches
// the flash.
void jffs2_write_super(struct super_block *sb)
{
	struct jffs2_fs_info *c = JFFS2_SB_INFO(sb);
	// Cleared before the work, so that a change made meanwhile can mark the super block dirty
	// again.
	sb->s_dirt = 0;
	if (sb->s_flags & MS_RDONLY)
		return;
	jffs2_garbage_collect_trigger(c);
	jffs2_erase_pending_blocks(c, 0);
	(void)jffs2_flush_wbuf_gc(c, 0);
}

int jffs2_sync_fs(struct super_block *sb, int wait)
{
	(void)wait;
	struct jffs2_fs_info *c = JFFS2_SB_INFO(sb);
	mutex_guard g(c->alloc_sem);
	(void)jffs2_flush_wbuf_pad(c);
	return 0;
}

// The condition of put_super's wait, evaluated again at each wake-up, so it takes and drops the
// lock itself.
bool no_erase_in_flight(struct jffs2_fs_info *c)
{
	spin_guard g(c->erase_completion_lock);
	return list_empty(&c->erasing_list);
}

void jffs2_put_super(struct super_block *sb)
{
	struct jffs2_fs_info *c = JFFS2_SB_INFO(sb);
	{
		// The inner scope drops alloc_sem before the wait for erases below.
		mutex_guard g(c->alloc_sem);
		(void)jffs2_flush_wbuf_pad(c);
	}
	// An erase the device still holds would call back into this record once
	// it is freed, and change the flash under the next mount.
	wait_event(c->erase_wait, no_erase_in_flight(c));
	if (c->mtd->sync)
		c->mtd->sync(c->mtd);
}

int jffs2_remount_fs(struct super_block *sb, int *flags, char *data)
{
	(void)data;
	struct jffs2_fs_info *c = JFFS2_SB_INFO(sb);
	if ((c->flags & JFFS2_SB_FLAG_RO) && !(*flags & MS_RDONLY))
		return -EROFS;
	// sb->s_flags still holds the old mode and *flags the requested one. A writable mount stops
	// its collector and flushes here even if it stays writable; the last line then starts the
	// thread again.
	if (!(sb->s_flags & MS_RDONLY)) {
		jffs2_stop_garbage_collect_thread(c);
		mutex_guard g(c->alloc_sem);
		(void)jffs2_flush_wbuf_pad(c);
	}
	*flags |= MS_NOATIME;
	return *flags & MS_RDONLY ? 0 : jffs2_start_garbage_collect_thread(c);
}

const struct super_operations jffs2_super_operations = {
	.alloc_inode = jffs2_alloc_inode,
	.destroy_inode = jffs2_destroy_inode,
	.dirty_inode = jffs2_dirty_inode,
	.put_super = jffs2_put_super,
	.write_super = jffs2_write_super,
	.sync_fs = jffs2_sync_fs,
	.statfs = jffs2_statfs,
	.remount_fs = jffs2_remount_fs,
	.clear_inode = jffs2_clear_inode,
};

int set_geometry(struct super_block *sb, struct jffs2_fs_info *c)
{
	c->sector_size = sb->s_mtd->erasesize;
	c->flash_size = sb->s_mtd->size;
	// Must come before the divisions below.
	if (!c->sector_size)
		return -EINVAL;
	// Drops a partial last block: 1000 KiB in 64 KiB blocks becomes 960 KiB, or 15 blocks.
	if (c->flash_size % c->sector_size) {
		c->flash_size -= c->flash_size % c->sector_size;
		printk(KERN_INFO "jffs2: Flash size not aligned to erasesize, reducing to %dKiB\n", (int)(c->flash_size >> 10));
	}
	if (c->flash_size / c->sector_size < 5) {
		printk(KERN_ERR "jffs2: Too few erase blocks (%d)\n", (int)(c->flash_size / c->sector_size));
		return -EINVAL;
	}
	// The device's page rules may widen the block and set the marker.
	return jffs2_flash_setup(&c->io, sb->s_mtd);
}

// Inode 1 is the root directory. Once d_alloc_root succeeds the dentry owns the inode reference;
// if it fails the reference is still ours to drop.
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

// Each stage runs only while err is 0, so every failure after the first allocation ends in the one
// cleanup at the bottom.
int jffs2_fill_super(struct super_block *sb, void *data, int silent)
{
	(void)data;
	(void)silent;
	auto *c = static_cast<struct jffs2_fs_info *>(kzalloc(sizeof(struct jffs2_fs_info), GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	jffs2_init_fs_info(c, sb, sb->s_mtd);
	sb->s_fs_info = c;
	sb->s_flags |= MS_NOATIME;
	sb->s_op = &jffs2_super_operations;
	int err = set_geometry(sb, c);
	if (!err) {
		// Sized by the erase block, so it has to wait for set_geometry, which may widen
		// sector_size.
		c->node_buf = static_cast<u8 *>(vmalloc(c->sector_size));
		c->workspace = vmalloc(jffs2_decompress_workspace_size());
		// If just one allocation succeeded, free_fs_info releases it.
		err = c->node_buf && c->workspace ? 0 : -ENOMEM;
	}
	if (!err)
		err = jffs2_do_mount_fs(c);
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_maxbytes = 0xFFFFFFFF;
	sb->s_magic = JFFS2_SUPER_MAGIC;
	if (!err)
		err = mount_root(sb);
	// Started last, once the root is in place; a read-only mount runs no collector until a remount
	// makes it writable.
	if (!err && !(sb->s_flags & MS_RDONLY))
		err = jffs2_start_garbage_collect_thread(c);
	if (err) {
		free_fs_info(c);
		// Tells jffs2_kill_sb that the record is already gone, so it neither stops a thread nor
		// frees it twice.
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
	// Fetched before kill_mtd_super shuts the super block down, and freed only afterwards, because
	// that shutdown calls back into put_super and clear_inode.
	struct jffs2_fs_info *c = JFFS2_SB_INFO(sb);
	if (c && !(sb->s_flags & MS_RDONLY))
		jffs2_stop_garbage_collect_thread(c);
	kill_mtd_super(sb);
	if (c)
		free_fs_info(c);
}

struct file_system_type jffs2_fs_type = {
	.name = "jffs2",
	.get_sb = jffs2_get_sb,
	.kill_sb = jffs2_kill_sb,
};

int __init init_jffs2_fs(void)
{
	printk(KERN_INFO "JFFS2 version 2.2. (NAND) read-write\n");
	jffs2_inode_cachep = kmem_cache_create("jffs2_i", sizeof(struct jffs2_inode_info), 0,
					       SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, jffs2_i_init_once);
	if (!jffs2_inode_cachep) {
		printk(KERN_ERR "JFFS2 error: Failed to initialise inode cache\n");
		return -ENOMEM;
	}
	int err = jffs2_compressors_init();
	if (err) {
		printk(KERN_ERR "JFFS2 error: Failed to initialise compressors\n");
		goto out_inodes;
	}
	if (jffs2_create_slab_caches()) {
		printk(KERN_ERR "JFFS2 error: Failed to initialise slab caches\n");
		err = -ENOMEM;
		goto out_compressors;
	}
	// Registered last, since a mount may arrive as soon as the type is known.
	err = register_filesystem(&jffs2_fs_type);
	if (!err)
		return 0;
	printk(KERN_ERR "JFFS2 error: Failed to register filesystem\n");
	jffs2_destroy_slab_caches();
// The labels fall through, undoing the finished steps in reverse order.
out_compressors:
	jffs2_compressors_exit();
out_inodes:
	kmem_cache_destroy(jffs2_inode_cachep);
	return err;
}

} // namespace

fs_initcall(init_jffs2_fs);
