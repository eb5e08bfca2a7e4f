// ramfs and rootfs: files that are only page-cache pages, never written
// anywhere, and directories that are only pinned dentries.
#include <quarn/ramfs.h>
#include <quarn/backing-dev.h>
#include <quarn/libfs.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/pagemap.h>
#include <quarn/sched.h>
#include <quarn/string.h>

// Pages may wait, do I/O and call filesystems, and come from high memory.
#define RAMFS_PAGE_GFP 0x200d2

// Pages are dirty for life, kept out of dirty and write-back accounting
// and never written; any mapping may map them in place.
static struct backing_dev_info ramfs_backing_dev_info = {
	.readahead_pages = 0,
	// 0x78: direct, read, write and exec mappings
	.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK | BDI_CAP_MAP_COPY | BDI_CAP_NO_ACCT_WB | 0x78u,
};

// Dropping the last reference deletes the inode instead of caching it, as there is no store to
// read it back from. A file outlives its last close only because its pinned dentry holds the
// inode.
static const struct super_operations ramfs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

// There is no method that writes pages out: a page that was never written has no contents
// anywhere, and a dirty page simply stays in memory.
static const struct address_space_operations ramfs_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = set_page_dirty_no_writeback,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

// do_sync_read and do_sync_write call the aio_read and aio_write slots of this same table, so
// those must stay filled as long as the wrappers are named here.
const struct file_operations ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = generic_file_aio_write,
	.mmap = generic_file_mmap,
	.fsync = simple_sync_file,
	.splice_write = generic_file_splice_write,
	.splice_read = generic_file_splice_read,
};

const struct inode_operations ramfs_file_inode_operations = {
	.getattr = simple_getattr,
};

// Names exist only in the dentry cache, so a lookup that misses there has nothing further to
// search, and the library's simple versions are enough for everything that does not create an
// inode.
static const struct inode_operations ramfs_dir_inode_operations = {
	.create = ramfs_create,
	.lookup = simple_lookup,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_symlink,
	.mkdir = ramfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_mknod,
	.rename = simple_rename,
};

// Makes an inode of the type in mode, not yet bound to a name. The caller owns the reference and
// must hand it to a dentry or iput it; null means that none could be allocated.
extern "C" struct inode *ramfs_get_inode(struct super_block *sb, int mode, u32 dev)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_mode = (unsigned short)mode;
	inode->i_uid = current->fsuid;
	inode->i_gid = current->fsgid;
	inode->i_blocks = 0;
	inode->i_mapping->a_ops = &ramfs_aops;
	inode->i_mapping->backing_dev_info = &ramfs_backing_dev_info;
	// Only the allocation bits are replaced; other flags kept in the same word survive.
	inode->i_mapping->flags = (inode->i_mapping->flags & ~MAPPING_GFP_MASK) | RAMFS_PAGE_GFP;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	// The type bits alone choose the methods: S_IFREG | 0644 lands in the first case. Devices,
	// pipes and sockets take the default, the only one that uses dev.
	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->i_op = &ramfs_file_inode_operations;
		inode->i_fop = &ramfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &ramfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		// "." and the entry in the parent
		inode->i_nlink++;
		break;
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		break;
	default:
		init_special_inode(inode, (unsigned short)mode, dev);
		break;
	}
	return inode;
}

// A new entry in a set-group-id directory belongs to its group.
static void ramfs_inherit_group(struct inode *dir, struct inode *inode)
{
	// In such a directory a new 0755 directory becomes 02755, so the rule carries on down the
	// tree; a plain file gets the group alone.
	if (!(dir->i_mode & S_ISGID))
		return;
	inode->i_gid = dir->i_gid;
	if (S_ISDIR(inode->i_mode))
		inode->i_mode |= S_ISGID;
}

// Binds and pins the entry for its whole life; unlink, rmdir or the
// unmount's litter sweep drops the pin.
static void ramfs_attach(struct inode *dir, struct dentry *dentry, struct inode *inode)
{
	// d_instantiate takes over the caller's inode reference, so nothing may fail after it. The
	// group must be settled earlier, since the entry is visible from here on.
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
}

extern "C" int ramfs_mknod(struct inode *dir, struct dentry *dentry, int mode, u32 dev)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, mode, dev);
	if (!inode)
		return -ENOSPC;
	ramfs_inherit_group(dir, inode);
	ramfs_attach(dir, dentry, inode);
	return 0;
}

extern "C" int ramfs_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
	int err = ramfs_mknod(dir, dentry, mode | S_IFDIR, 0);
	// The parent gains a link for the child's "..", and only once the child exists.
	if (!err)
		dir->i_nlink++;
	return err;
}

extern "C" int ramfs_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd)
{
	return ramfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

extern "C" int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, S_IFLNK | 0777, 0);
	if (!inode)
		return -ENOSPC;
	// The length counts the terminating zero: "abc" stores 4 bytes. The target is written before
	// the entry is attached, so a failure needs only the iput.
	if (int err = page_symlink(inode, symname, (int)strlen(symname) + 1); err) {
		iput(inode);
		return err;
	}
	ramfs_inherit_group(dir, inode);
	ramfs_attach(dir, dentry, inode);
	return 0;
}

extern "C" int ramfs_fill_super(struct super_block *sb, void *data, int silent)
{
	// The largest signed 64-bit value, so the seek code's size limit turns away no position that
	// is not negative.
	sb->s_maxbytes = 0x7fffffffffffffffull;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_op = &ramfs_ops;
	sb->s_time_gran = 1;
	struct inode *inode = ramfs_get_inode(sb, S_IFDIR | 0755, 0);
	if (!inode)
		return -ENOMEM;
	// The root dentry takes over the inode reference only on success; on failure it is still ours
	// to drop.
	struct dentry *root = d_alloc_root(inode);
	if (!root) {
		iput(inode);
		return -ENOMEM;
	}
	sb->s_root = root;
	return 0;
}

static int ramfs_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data,
			struct vfsmount *mnt)
{
	return get_sb_nodev(type, flags, data, ramfs_fill_super, mnt);
}

static int rootfs_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data,
			 struct vfsmount *mnt)
{
	// User space can never mount rootfs.
	return get_sb_nodev(type, (int)(flags | MS_NOUSER), data, ramfs_fill_super, mnt);
}

struct file_system_type ramfs_fs_type = {
	.name = "ramfs",
	.get_sb = ramfs_get_sb,
	.kill_sb = kill_litter_super,
};

struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.get_sb = rootfs_get_sb,
	.kill_sb = kill_litter_super,
};

extern "C" int __init ramfs_init(void) { return register_filesystem(&ramfs_fs_type); }

extern "C" void ramfs_exit(void) { (void)unregister_filesystem(&ramfs_fs_type); }

extern "C" int __init rootfs_init(void)
{
	// Both filesystems share this record and ramfs_init does not set it up, so this has to succeed
	// before either one is mounted.
	if (int err = bdi_init(&ramfs_backing_dev_info); err)
		return err;
	int err = register_filesystem(&rootfs_fs_type);
	if (err)
		bdi_destroy(&ramfs_backing_dev_info);
	return err;
}
device_initcall(ramfs_init);
