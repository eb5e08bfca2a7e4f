// Inodes: read from their latest node, made new, and changed by writing
// a metadata node (with a special file's whole data).
#include "jffs2_fs.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>

namespace {

// Hands the path walk a pointer to the string in f->target, which stays owned by the inode. The
// null return means there is no cookie to release afterwards, which is why the operations table
// below has no put_link.
void *jffs2_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(dentry->d_inode);
	if (!f->target) {
		printk(KERN_ERR "jffs2_follow_link(): can't find symlink target\n");
		return ERR_PTR(-EIO);
	}
	nd_set_link(nd, f->target);
	return nullptr;
}

} // namespace

const struct inode_operations jffs2_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = jffs2_follow_link,
	.setattr = jffs2_setattr,
};

// Shared by regular files, devices, FIFOs and sockets: set_type gives all of them this table, and
// they differ only in their file operations.
const struct inode_operations jffs2_file_inode_operations = {
	.setattr = jffs2_setattr,
};

namespace {

// A node stores whole seconds only, so the nanoseconds are set to zero.
void set_times(struct inode *inode, const struct jffs2_raw_inode *ri)
{
	inode->i_atime = {(long)ri->atime, 0};
	inode->i_mtime = {(long)ri->mtime, 0};
	inode->i_ctime = {(long)ri->ctime, 0};
}

u32 now_seconds(struct inode *inode) { return (u32)current_fs_time(inode->i_sb).tv_sec; }

// Decodes the device number from the inode's metadata node. read_inode calls this, through
// set_type, with f->sem held.
int read_device(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct inode *inode)
{
	u8 b[4] = {};
	// A missing metadata node counts as size 0, so the check below refuses it before the node is
	// used.
	u32 size = f->metadata ? f->metadata->size : 0;
	if (size != 2 && size != 4) {
		printk(KERN_NOTICE "Device node has strange size %d\n", (int)size);
		return -EIO;
	}
	if (jffs2_read_dnode(c, f, f->metadata, b, 0, (int)size)) {
		printk(KERN_NOTICE "Read device numbers for inode %lu failed\n", inode->i_ino);
		return -EIO;
	}
	// The bytes are stored lowest first. With 2 bytes, 0x0801 is major 8, minor 1. With 4 bytes
	// the minor is split around the major: 0x10082c gives major 8 and minor 0x2c | 0x100 = 300.
	u32 dev = (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
	if (size == 2)
		inode->i_rdev = MKDEV(dev >> 8, dev & 0xff);
	else
		inode->i_rdev = MKDEV((dev & 0xfff00) >> 8, (dev & 0xff) | ((dev >> 12) & 0xfff00));
	return 0;
}

// Counts the live subdirectories. Deleted entries stay on the list with ino 0 and must not be
// counted; the entry type is the file type from the mode shifted down by 12 bits.
u32 child_dirs(const struct jffs2_inode_cache *ic)
{
	u32 n = 0;
	for (const struct jffs2_dirent_entry *fd = ic->dents; fd; fd = fd->next)
		n += fd->ino && fd->type == (S_IFDIR >> 12);
	return n;
}

// Chooses the operations by file type. It relies on i_mode being set already, and an unknown type
// fails the whole read with -EIO.
int set_type(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct inode *inode)
{
	switch (inode->i_mode & S_IFMT) {
	case S_IFREG:
		inode->i_op = &jffs2_file_inode_operations;
		inode->i_fop = &jffs2_file_operations;
		inode->i_data.a_ops = &jffs2_file_address_operations;
		return 0;
	case S_IFDIR:
		inode->i_op = &jffs2_dir_inode_operations;
		inode->i_fop = &jffs2_dir_operations;
		// Replaces the count read_inode took from the cache entry. A directory with 3
		// subdirectories gets 2 + 3 = 5, and inode number 1 gets one more, 6.
		inode->i_nlink = 2 + child_dirs(f->inocache) + (inode->i_ino == 1);
		return 0;
	case S_IFLNK:
		inode->i_op = &jffs2_symlink_inode_operations;
		return 0;
	case S_IFCHR:
	case S_IFBLK:
		// This must come first, because it sets the i_rdev that init_special_inode is given.
		if (int err = read_device(c, f, inode); err)
			return err;
		init_special_inode(inode, inode->i_mode, inode->i_rdev);
		inode->i_op = &jffs2_file_inode_operations;
		return 0;
	case S_IFIFO:
	case S_IFSOCK:
		init_special_inode(inode, inode->i_mode, 0);
		inode->i_op = &jffs2_file_inode_operations;
		return 0;
	}
	printk(KERN_WARNING "jffs2_read_inode(): Bogus imode %o for ino %lu\n", inode->i_mode, inode->i_ino);
	return -EIO;
}

// Fills a fresh VFS inode from its latest node. The mutex covers both the read and set_type, which
// uses the metadata node and the directory entries.
int read_inode(struct inode *inode)
{
	struct jffs2_fs_info *c = JFFS2_SB_INFO(inode->i_sb);
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	struct jffs2_raw_inode latest;
	mutex_lock(&f->sem);
	int err = jffs2_do_read_inode(c, f, (u32)inode->i_ino, &latest);
	if (!err) {
		inode->i_mode = (unsigned short)latest.mode;
		inode->i_uid = latest.uid;
		inode->i_gid = latest.gid;
		inode->i_size = latest.isize;
		set_times(inode, &latest);
		inode->i_nlink = f->inocache->pino_nlink;
		// Rounds up to 512-byte units: 1000 bytes give 1511 >> 9 = 2, and an empty file gives 0.
		inode->i_blocks = (inode->i_size + 511) >> 9;
		err = set_type(c, f, inode);
	}
	mutex_unlock(&f->sem);
	// Also reached when the nodes were read successfully but set_type refused the inode, so what
	// the read built up is dropped in that case too.
	if (err && f->inocache)
		jffs2_do_clear_inode(c, f);
	return err;
}

} // namespace

// Returns a referenced inode or an ERR_PTR, never null. An inode already in core is returned as it
// is; only one marked I_NEW is read from flash, and it stays locked to other lookups until
// unlock_new_inode or iget_failed.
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

// A new inode with its mutex held (the caller releases it) and its number
// given; its first node is not yet written.
extern "C" struct inode *jffs2_new_inode(struct inode *dir_i, int mode, struct jffs2_raw_inode *ri)
{
	struct super_block *sb = dir_i->i_sb;
	struct jffs2_fs_info *c = JFFS2_SB_INFO(sb);
	struct inode *inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	mutex_lock(&f->sem);
	memset(ri, 0, sizeof(*ri));
	ri->uid = (u16)current->fsuid;
	// In a set-group-ID directory the new inode takes the directory's group, and a new
	// subdirectory inherits the bit so that the rule carries on below it.
	if (dir_i->i_mode & S_ISGID) {
		ri->gid = (u16)dir_i->i_gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
	} else {
		ri->gid = (u16)current->fsgid;
	}
	if (int err = jffs2_do_new_inode(c, f, (u32)mode, ri); err) {
		// On failure the mutex is released here, so the caller unlocks only when it gets a real
		// inode. The inode is marked bad before its last reference is dropped.
		mutex_unlock(&f->sem);
		make_bad_inode(inode);
		iput(inode);
		return (struct inode *)ERR_PTR(err);
	}
	inode->i_nlink = 1;
	inode->i_ino = ri->ino;
	inode->i_mode = (unsigned short)ri->mode;
	inode->i_uid = ri->uid;
	inode->i_gid = ri->gid;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	// The raw node gets the same seconds as the inode, so the node written later from ri agrees
	// with what is in core.
	ri->atime = ri->mtime = ri->ctime = (u32)inode->i_mtime.tv_sec;
	inode->i_blocks = 0;
	inode->i_size = 0;
	// The hash is keyed by inode number, so this has to follow the assignment of i_ino.
	insert_inode_hash(inode);
	return inode;
}

namespace {

// A special file's data, rewritten with each of its metadata nodes.
int special_data(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct inode *inode, u8 **data, u32 *len)
{
	*data = nullptr;
	*len = 0;
	if (S_ISBLK(inode->i_mode) || S_ISCHR(inode->i_mode)) {
		u32 maj = MAJOR(inode->i_rdev), min = MINOR(inode->i_rdev);
		// The inverse of read_device. Major 8, minor 1 fits the short form, 0x0801 in 2 bytes;
		// minor 300 does not, and becomes 0x2c | 0x800 | 0x100000 = 0x10082c in 4 bytes.
		u32 dev = maj < 256 && min < 256 ? maj << 8 | min : (min & 0xff) | maj << 8 | (min & ~0xffu) << 12;
		*len = maj < 256 && min < 256 ? 2 : 4;
		*data = static_cast<u8 *>(kmalloc(4, GFP_KERNEL));
		if (!*data)
			return -ENOMEM;
		memcpy(*data, &dev, 4);
	} else if (S_ISLNK(inode->i_mode) && f->metadata) {
		*len = f->metadata->size;
		*data = static_cast<u8 *>(kmalloc(*len ? *len : 1, GFP_KERNEL));
		if (!*data)
			return -ENOMEM;
		// Held for this read only: write_attr_node takes the same mutex later and would deadlock
		// if it were still held.
		mutex_lock(&f->sem);
		int err = jffs2_read_dnode(c, f, f->metadata, *data, 0, (int)*len);
		mutex_unlock(&f->sem);
		if (err) {
			kfree(*data);
			*data = nullptr;
			return err;
		}
	}
	// Other file types, and a symbolic link without a metadata node, end here with null data and
	// length 0. On success the caller frees the buffer.
	return 0;
}

// Builds a complete set of attributes, taking each from the request if its valid bit is set and
// from the inode otherwise. That is needed because read_inode takes all attributes from the latest
// node alone.
void fill_attr_node(struct jffs2_raw_inode *ri, struct inode *inode, struct iattr *a, u32 version, u32 mdatalen)
{
	unsigned v = a->ia_valid;
	memset(ri, 0, sizeof(*ri));
	ri->magic = JFFS2_MAGIC_BITMASK;
	ri->nodetype = JFFS2_NODETYPE_INODE;
	ri->totlen = sizeof(*ri) + mdatalen;
	// Computed once the magic, type and total length are in place, since the header checksum
	// covers them.
	ri->hdr_crc = jffs2_header_crc(reinterpret_cast<struct jffs2_unknown_node *>(ri));
	ri->ino = (u32)inode->i_ino;
	ri->version = version;
	ri->uid = (u16)(v & IATTR_UID ? a->ia_uid : inode->i_uid);
	ri->gid = (u16)(v & IATTR_GID ? a->ia_gid : inode->i_gid);
	ri->mode = v & IATTR_MODE ? a->ia_mode : inode->i_mode;
	ri->isize = (u32)(v & IATTR_SIZE ? a->ia_size : inode->i_size);
	ri->atime = (u32)(v & IATTR_ATIME ? a->ia_atime.tv_sec : inode->i_atime.tv_sec);
	ri->mtime = (u32)(v & IATTR_MTIME ? a->ia_mtime.tv_sec : inode->i_mtime.tv_sec);
	ri->ctime = (u32)(v & IATTR_CTIME ? a->ia_ctime.tv_sec : inode->i_ctime.tv_sec);
	ri->offset = 0;
	ri->csize = ri->dsize = mdatalen;
	ri->compr = JFFS2_COMPR_NONE;
	if ((v & IATTR_SIZE) && (u64)a->ia_size > (u64)inode->i_size) {
		// Growth is a hole: one zero-fill node covering it.
		ri->compr = JFFS2_COMPR_ZERO;
		// Growing from 1000 to 5000 bytes gives offset 1000 and dsize 4000. Shrinking, or setting
		// the same size, leaves a node that covers no file range.
		ri->dsize = (u32)(a->ia_size - inode->i_size);
		ri->offset = (u32)inode->i_size;
	}
}

// Leaves i_size alone on purpose: write_attr_node still compares the requested size with the old
// one after this call.
void apply_attrs(struct inode *inode, const struct jffs2_raw_inode *ri)
{
	inode->i_atime = {(long)ri->atime, 0};
	inode->i_mtime = {(long)ri->mtime, 0};
	inode->i_ctime = {(long)ri->ctime, 0};
	inode->i_mode = (unsigned short)ri->mode;
	inode->i_uid = ri->uid;
	inode->i_gid = ri->gid;
}

// Writes the node that carries the new attributes and files it by what it
// changed. Called with a reservation; takes and releases the inode's mutex.
int write_attr_node(struct jffs2_fs_info *c, struct inode *inode, struct iattr *a, const u8 *mdata, u32 mdatalen)
{
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	struct jffs2_raw_inode ri;
	mutex_lock(&f->sem);
	// The version is raised under the mutex, so no two nodes of this inode written here share one.
	// A failed write leaves a gap, which does not disturb the order.
	fill_attr_node(&ri, inode, a, ++f->inocache->highest_version, mdatalen);
	ri.node_crc = jffs2_crc(&ri, 60);
	ri.data_crc = mdatalen ? jffs2_crc(mdata, mdatalen) : 0;
	ri.node_crc = jffs2_crc(&ri, 60);
	struct jffs2_full_dnode *fn = jffs2_write_dnode(c, f, &ri, mdata, mdatalen, ALLOC_NORMAL);
	if (IS_ERR(fn)) {
		mutex_unlock(&f->sem);
		return (int)PTR_ERR(fn);
	}
	// Done only after the node was written, so a failed write leaves the inode's attributes as
	// they were.
	apply_attrs(inode, &ri);
	struct jffs2_full_dnode *old = f->metadata;
	if ((a->ia_valid & IATTR_SIZE) && a->ia_size < inode->i_size) {
		(void)jffs2_truncate_fragtree(c, &f->fragtree, (u32)a->ia_size);
		f->metadata = fn;
	} else if ((a->ia_valid & IATTR_SIZE) && a->ia_size > inode->i_size) {
		if (jffs2_add_full_dnode_to_inode(c, f, fn)) {
			jffs2_mark_node_obsolete(c, fn->raw);
			jffs2_free_full_dnode(fn);
		}
		inode->i_size = a->ia_size;
		inode->i_blocks = (inode->i_size + 511) >> 9;
		// After growth the newest attributes are in the hole's node, which belongs to the fragment
		// tree, so no separate metadata node is kept.
		f->metadata = nullptr;
	} else {
		f->metadata = fn;
	}
	// The old metadata node is retired only now, when its replacement is on flash and f->metadata
	// no longer points at it.
	if (old) {
		jffs2_mark_node_obsolete(c, old->raw);
		jffs2_free_full_dnode(old);
	}
	mutex_unlock(&f->sem);
	return 0;
}

// Common path of jffs2_setattr and jffs2_dirty_inode. The special file's data are fetched first
// because their length is part of the space claimed; the reservation then spans the node write,
// and the buffer is freed on every path.
int do_setattr(struct inode *inode, struct iattr *a)
{
	struct jffs2_fs_info *c = JFFS2_SB_INFO(inode->i_sb);
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	u8 *mdata;
	u32 mdatalen;
	if (int err = special_data(c, f, inode, &mdata, &mdatalen); err)
		return err;
	u32 alloclen;
	if (int err = jffs2_claim_space(c, sizeof(struct jffs2_raw_inode) + mdatalen, &alloclen, ALLOC_NORMAL); err) {
		kfree(mdata);
		return err;
	}
	// Saved because write_attr_node raises i_size when the file grows.
	loff_t old_size = inode->i_size;
	int err = write_attr_node(c, inode, a, mdata, mdatalen);
	jffs2_complete_reservation(c);
	kfree(mdata);
	// Shrinking is finished here, with neither the reservation nor the inode's mutex held.
	// write_attr_node cut the fragment tree but not i_size, so i_blocks is worked out again after
	// vmtruncate.
	if (!err && (a->ia_valid & IATTR_SIZE) && a->ia_size < old_size) {
		err = vmtruncate(inode, a->ia_size);
		inode->i_blocks = (inode->i_size + 511) >> 9;
	}
	return err;
}

} // namespace

extern "C" int jffs2_setattr(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	if (int err = inode_change_ok(inode, iattr); err)
		return err;
	// A node's size field has 32 bits: 0xFFFFFFFF is accepted and one more is refused. The
	// unsigned cast makes a negative size fail here as well.
	if ((iattr->ia_valid & IATTR_SIZE) && (u64)iattr->ia_size > 0xFFFFFFFFull)
		return -EFBIG;
	return do_setattr(inode, iattr);
}

extern "C" void jffs2_dirty_inode(struct inode *inode)
{
	// Called before the new dirt is recorded: only an inode whose data
	// were already dirty has its attributes written.
	if (!(inode->i_state & I_DIRTY_DATASYNC))
		return;
	struct iattr iattr = {};
	// IATTR_SIZE is left out, so the node carries the current size and neither the truncation nor
	// the growth path runs.
	iattr.ia_valid = IATTR_MODE | IATTR_UID | IATTR_GID | IATTR_ATIME | IATTR_MTIME | IATTR_CTIME;
	iattr.ia_mode = inode->i_mode;
	iattr.ia_uid = inode->i_uid;
	iattr.ia_gid = inode->i_gid;
	iattr.ia_atime = inode->i_atime;
	iattr.ia_mtime = inode->i_mtime;
	iattr.ia_ctime = inode->i_ctime;
	(void)do_setattr(inode, &iattr);
}

// Makes now_seconds, which is local to this unit, available to the other ones.
extern "C" u32 jffs2_now(struct inode *inode) { return now_seconds(inode); }
