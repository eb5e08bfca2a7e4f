// FAT files: block mapping for the page cache (growing a file one cluster
// at a time), writes, direct I/O, truncation, attribute changes, the
// attribute ioctls and release with the "flush" option.
#include <quarn/aio.h>
#include <quarn/backing-dev.h>
#include <quarn/blockdev.h>
#include <quarn/bug.h>
#include <quarn/buffer_head.h>
#include <quarn/capability.h>
#include <quarn/direct_io.h>
#include <quarn/dnotify.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fat_fs.h>
#include <quarn/identity.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/sched.h>
#include <quarn/uaccess.h>
#include <quarn/uio.h>
#include <quarn/writeback.h>

namespace {

// A new cluster for the block that starts one.
int grow_by_cluster(struct inode *inode)
{
	int cluster;
	if (int err = fat_allocate_chain(inode, &cluster, 1))
		return err;
	// Until it is linked, the cluster belongs to no file, so a failure here has to give it back.
	if (int err = fat_extend_chain(inode, cluster, 1)) {
		fat_free_clusters(inode, cluster);
		return err;
	}
	return 0;
}

// Makes room for iblock, which must be the first block after the allocated part, and lowers
// *max_blocks to what fits in the cluster.
int fat_grow_block(struct inode *inode, u64 iblock, unsigned long *max_blocks)
{
	struct super_block *sb = inode->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	struct fat_inode_info *fi = FAT_I(inode);
	// Files grow without gaps, so any other block means that size and chain disagree.
	if (iblock != ((u64)fi->zero_filled_size >> sb->s_blocksize_bits)) {
		fat_fs_panic(sb, "corrupted file size (i_pos %lld, %lld)", (long long)fi->i_pos,
			     (long long)fi->zero_filled_size);
		return -EIO;
	}
	// With 8 blocks per cluster, block 16 has offset 0 and needs a new cluster. Block 18 has
	// offset 2, lies in the cluster already there and leaves room for 6 blocks.
	unsigned long offset = (unsigned long)(iblock & (sbi->cluster_sectors - 1));
	if (!offset)
		if (int err = grow_by_cluster(inode))
			return err;
	unsigned long room = sbi->cluster_sectors - offset;
	if (room < *max_blocks)
		*max_blocks = room;
	// The next call checks its block against this value, so it must advance by exactly the blocks
	// handed out.
	fi->zero_filled_size += (loff_t)*max_blocks << sb->s_blocksize_bits;
	return 0;
}

int fat_writepage(struct page *page, struct writeback_control *wbc)
{
	return block_write_full_page(page, fat_get_block, wbc);
}

int fat_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	return mpage_writepages(mapping, wbc, fat_get_block);
}

int fat_readpage(struct file *file, struct page *page) { return mpage_readpage(page, fat_get_block); }

int fat_readpages(struct file *file, struct address_space *mapping, struct list_head *pages, unsigned nr_pages)
{
	return mpage_readpages(mapping, pages, nr_pages, fat_get_block);
}

int fat_aop_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			unsigned flags, struct page **pagep, void **fsdata)
{
	*pagep = nullptr;
	// FAT cannot store holes. A write beyond zero_filled_size therefore has the gap filled with
	// zeros first, and the helper needs the field's address to follow how far that has come.
	return cont_write_begin(file, mapping, pos, len, flags, pagep, fsdata, fat_get_block,
				&FAT_I(mapping->host)->zero_filled_size);
}

int fat_aop_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		      unsigned copied, struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;
	int err = generic_write_end(file, mapping, pos, len, copied, page, fsdata);
	if (!(FAT_I(inode)->dos_attrs & ATTR_ARCH)) {
		inode->i_mtime = inode->i_ctime = (struct timespec){(long)get_seconds(), 0};
		FAT_I(inode)->dos_attrs |= ATTR_ARCH;
		mark_inode_dirty(inode);
	}
	return err;
}

ssize_t fat_aop_direct_io(int rw, struct kiocb *iocb, const struct iovec *iov, loff_t offset,
			  unsigned long nr_segs)
{
	struct inode *inode = iocb->file->f_mapping->host;
	if (rw == WRITE) {
		size_t size = 0;
		for (unsigned long i = 0; i < nr_segs; i++)
			size += iov[i].iov_len;
		// Past the allocated part the gap must be zeroed first: the
		// caller writes buffered instead.
		if (offset + (loff_t)size > FAT_I(inode)->zero_filled_size)
			return 0;
	}
	return __blockdev_direct_IO(rw, iocb, inode, inode->i_sb->s_bdev, iov, offset, nr_segs, fat_get_block,
				    nullptr, DIO_LOCKING);
}

unsigned long fat_bmap(struct address_space *mapping, unsigned long block)
{
	return (unsigned long)generic_block_bmap(mapping, block, fat_get_block);
}

int fat_fop_release(struct inode *inode, struct file *filp)
{
	// With the "flush" option, closing a file opened for writing starts writeback at once, then
	// waits up to a tenth of a second if the device is congested.
	if ((filp->f_mode & FILE_MODE_WRITE) && FAT_SB(inode->i_sb)->options.flush) {
		fat_flush_inodes(inode->i_sb, inode, nullptr);
		congestion_wait(WRITE, HZ / 10);
	}
	return 0;
}

// Keeps the first skip clusters and frees the rest.
int fat_free(struct inode *inode, int skip)
{
	struct super_block *sb = inode->i_sb;
	struct fat_inode_info *fi = FAT_I(inode);
	if (!fi->first_cluster)
		return 0;
	// Cached positions in the chain could point at clusters that are about to be freed.
	fat_cache_drop_inode(inode);
	const bool wait = sb->s_flags & (MS_DIRSYNC | MS_SYNCHRONOUS);
	// Kept for two uses: the start of the chain to free once the fields are cleared, and the
	// values to restore if the inode cannot be written.
	const int first = fi->first_cluster, dirent_first = fi->dirent_first_cluster;
	int free_start = first;
	if (!skip)
		fi->first_cluster = fi->dirent_first_cluster = 0;
	fi->dos_attrs |= ATTR_ARCH;
	inode->i_ctime = inode->i_mtime = (struct timespec){(long)get_seconds(), 0};
	// On a synchronous mount the directory entry is written before any cluster is freed; otherwise
	// the entry on disk could still name clusters that another file has taken.
	if (wait) {
		if (int err = fat_sync_inode(inode)) {
			fi->first_cluster = first;
			fi->dirent_first_cluster = dirent_first;
			return err;
		}
	} else {
		mark_inode_dirty(inode);
	}
	if (skip) {
		int fclus, dclus;
		// Finds the last cluster to keep: with skip 3 that is index 2 of the chain.
		int ret = fat_get_cluster(inode, skip - 1, &fclus, &dclus);
		if (ret < 0)
			return ret;
		// The chain is shorter than skip, so there is nothing to free.
		if (ret == FAT_EOF)
			return 0;
		struct fat_entry_cursor c;
		fatent_init(&c);
		ret = fat_entry_fetch(inode, &c, dclus);
		if (ret == FAT_EOF) {
			fatent_brelse(&c);
			return 0;
		}
		if (ret == FAT_FREE) {
			fat_fs_panic(sb, "%s: invalid cluster chain (i_pos %lld)", "fat_free", (long long)fi->i_pos);
			ret = -EIO;
		} else if (ret > 0) {
			// Ends the chain at the last kept cluster before the tail is freed. On success ret
			// still holds the first cluster of the tail.
			if (int err = fat_entry_store(inode, &c, FAT_EOF, wait))
				ret = err;
		}
		fatent_brelse(&c);
		if (ret < 0)
			return ret;
		free_start = ret;
	}
	// Counted in units of 512 bytes: with 4096-byte clusters the shift is 12, so 3 kept clusters
	// give 3 << 3 = 24.
	inode->i_blocks = (u64)skip << (FAT_SB(sb)->cluster_shift - 9);
	return fat_free_clusters(inode, free_start);
}

int fat_cont_expand(struct inode *inode, loff_t size)
{
	loff_t start = inode->i_size;
	if (int err = generic_cont_expand_simple(inode, size))
		return err;
	inode->i_ctime = inode->i_mtime = (struct timespec){(long)get_seconds(), 0};
	mark_inode_dirty(inode);
	// For synchronous inodes the new range and its metadata are written out here. All three steps
	// run even if one fails, and the first error is returned.
	if (inode_needs_sync(inode)) {
		int err = filemap_fdatawrite_range(inode->i_mapping, start, size - 1);
		int err2 = sync_mapping_buffers(inode->i_mapping);
		int err3 = filemap_fdatawait(inode->i_mapping);
		return err ? err : err2 ? err2 : err3;
	}
	return 0;
}

// Widens who may set explicit times. The owner gets false because the ordinary check already lets
// owners do it; group members need bit 0020 of allow_utime, and others 0002.
bool allow_set_time(struct fat_sb_info *sbi, struct inode *inode)
{
	unsigned short allow = sbi->options.allow_utime;
	if (current->fsuid == inode->i_uid)
		return false;
	return in_group_p(inode->i_gid) ? (allow & 0020) : (allow & 0002);
}

// The mode a chmod may set: -EPERM when it cannot be kept on FAT.
int sanitize_mode(struct fat_sb_info *sbi, struct inode *inode, unsigned short *mode)
{
	// FAT keeps one read-only bit, so the r and x bits must stay as they are and the w bits come
	// all or none, apart from masked ones. With mask 022 a file of mode 0755 may become 0555, but
	// 0700 gives -EPERM.
	unsigned short mask = S_ISDIR(inode->i_mode) ? sbi->options.dir_perm_mask : sbi->options.file_perm_mask;
	unsigned short perm = *mode & 0777 & (unsigned short)~mask;
	if ((perm & 0555) != (inode->i_mode & 0555))
		return -EPERM;
	if ((perm & 0222) && (perm & 0222) != (0222 & (unsigned short)~mask))
		return -EPERM;
	*mode = (unsigned short)((*mode & S_IFMT) | perm);
	return 0;
}

// Owner and group come from the mount options, and FAT has no place for setuid, setgid or sticky
// bits, so a change to any of these is refused.
bool bad_owner_or_mode(struct fat_sb_info *sbi, const struct iattr *attr)
{
	if ((attr->ia_valid & IATTR_UID) && attr->ia_uid != sbi->options.owner_uid)
		return true;
	if ((attr->ia_valid & IATTR_GID) && attr->ia_gid != sbi->options.owner_gid)
		return true;
	if (attr->ia_valid & IATTR_MODE) {
		unsigned short type = attr->ia_mode & S_IFMT;
		if ((attr->ia_mode & (S_ISUID | S_ISGID | S_ISVTX)) || (type && type != S_IFREG && type != S_IFDIR))
			return true;
	}
	return false;
}

} // namespace

// Maps iblock and as many following blocks as lie together, up to the size asked for in bh_result.
// With create, a block past the end is allocated.
int fat_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh_result, int create)
{
	struct super_block *sb = inode->i_sb;
	unsigned long max_blocks = bh_result->size >> inode->i_blkbits;
	u64 phys;
	unsigned long mapped;
	if (int err = fat_map_sector(inode, iblock, &phys, &mapped))
		return err;
	if (phys) {
		if (mapped < max_blocks)
			max_blocks = mapped;
		map_bh(bh_result, sb->s_bdev, phys);
		bh_result->size = (u64)max_blocks << inode->i_blkbits;
		return 0;
	}
	// The buffer stays unmapped, which a reader treats as zeros.
	if (!create)
		return 0;
	if (int err = fat_grow_block(inode, iblock, &max_blocks))
		return err;
	// Looks the block up again now that the chain is longer. The result must agree with what
	// fat_grow_block handed out.
	if (int err = fat_map_sector(inode, iblock, &phys, &mapped))
		return err;
	BUG_ON(!phys);
	BUG_ON(mapped != max_blocks);
	// Tells the caller that the block holds old disk contents, so that the parts it does not write
	// get zeroed.
	set_buffer_new(bh_result);
	map_bh(bh_result, sb->s_bdev, phys);
	bh_result->size = (u64)max_blocks << inode->i_blkbits;
	return 0;
}

void fat_iop_truncate(struct inode *inode)
{
	struct fat_sb_info *sbi = FAT_SB(inode->i_sb);
	struct fat_inode_info *fi = FAT_I(inode);
	// fat_grow_block expects growth to resume at the end of the file, so the mark has to come down
	// with the size.
	if (fi->zero_filled_size > inode->i_size)
		fi->zero_filled_size = inode->i_size;
	// Rounds up to whole clusters: 5000 bytes in 4096-byte clusters keep (5000 + 4095) >> 12 = 2.
	// Size 0 keeps none.
	int nr_clusters = (int)((inode->i_size + sbi->cluster_bytes - 1) >> sbi->cluster_shift);
	fat_free(inode, nr_clusters);
	fat_flush_inodes(inode->i_sb, inode, nullptr);
}

int fat_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	struct fat_sb_info *sbi = FAT_SB(inode->i_sb);
	// Growing is done here because the new part must be filled with zeros before the size covers
	// it; shrinking goes on to inode_setattr.
	if ((attr->ia_valid & IATTR_SIZE) && attr->ia_size > inode->i_size) {
		int err = fat_cont_expand(inode, attr->ia_size);
		if (err || attr->ia_valid == IATTR_SIZE)
			return err;
		attr->ia_valid &= ~IATTR_SIZE;
	}
	unsigned int valid = attr->ia_valid;
	// The time bits are hidden from inode_change_ok, which would ask for ownership, and put back
	// afterwards so that the times are still set.
	if ((valid & (IATTR_ATIME_SET | IATTR_MTIME_SET | IATTR_TIMES_SET)) && allow_set_time(sbi, inode))
		attr->ia_valid &= ~(IATTR_ATIME_SET | IATTR_MTIME_SET | IATTR_TIMES_SET);
	int err = inode_change_ok(inode, attr);
	attr->ia_valid = valid;
	// With the "quiet" option a refused change is reported as success, though nothing is changed.
	if (err)
		return sbi->options.quiet ? 0 : err;
	if (bad_owner_or_mode(sbi, attr))
		return sbi->options.quiet ? 0 : -EPERM;
	// A mode that FAT cannot keep is dropped without an error, and the remaining changes are still
	// applied.
	if ((attr->ia_valid & IATTR_MODE) && sanitize_mode(sbi, inode, &attr->ia_mode) < 0)
		attr->ia_valid &= ~IATTR_MODE;
	return inode_setattr(inode, attr);
}
EXPORT_SYMBOL(fat_setattr);

int fat_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	stat->blksize = FAT_SB(inode->i_sb)->cluster_bytes;
	return 0;
}
EXPORT_SYMBOL(fat_getattr);

// Does nothing without the "flush" option. Either inode may be null. It starts the writes of the
// inodes, then of the block device's own pages, where the FAT and directory blocks lie, and
// returns the first error.
int fat_flush_inodes(struct super_block *sb, struct inode *i1, struct inode *i2)
{
	if (!FAT_SB(sb)->options.flush)
		return 0;
	int ret = 0;
	struct inode *inodes[] = {i1, i2};
	for (struct inode *inode : inodes) {
		if (!inode)
			continue;
		int err = write_inode_now(inode, 0);
		if (!ret)
			ret = err;
	}
	int err = filemap_flush(sb->s_bdev->inode->i_mapping);
	return ret ? ret : err;
}
EXPORT_SYMBOL(fat_flush_inodes);

namespace {

// The mode a new attribute byte stands for, as a chmod would set it.
unsigned short mode_for_attrs(struct fat_sb_info *sbi, struct inode *inode, u8 attr)
{
	unsigned short mode;
	if (S_ISDIR(inode->i_mode))
		mode = S_IFDIR | (0777 & (unsigned short)~sbi->options.dir_perm_mask);
	else
		mode = S_IFREG | ((0666 | (inode->i_mode & 0111)) & (unsigned short)~sbi->options.file_perm_mask);
	if (attr & ATTR_RO)
		mode &= (unsigned short)~0222;
	return mode;
}

int set_attributes(struct file *file, struct inode *inode, u32 attr32)
{
	struct fat_sb_info *sbi = FAT_SB(inode->i_sb);
	const bool is_dir = S_ISDIR(inode->i_mode);
	// The mask removes bits 0x08 and 0x10, volume label and directory. Both are then taken from
	// the inode, so a caller cannot change them.
	u8 attr = (u8)(attr32 & 0xE7);
	attr |= (u8)(FAT_I(inode)->dos_attrs & ATTR_VOLUME);
	if (is_dir)
		attr |= ATTR_DIR;
	// The root has no directory entry in which attributes could be stored.
	if (inode->i_ino == FAT_ROOT_INO && attr != ATTR_DIR)
		return -EINVAL;
	u8 old = (u8)FAT_I(inode)->dos_attrs;
	if (sbi->options.sys_immutable && ((attr ^ old) & ATTR_SYS) && !capable(CAP_IMMUTABLE))
		return -EPERM;
	struct iattr ia = {};
	ia.ia_valid = IATTR_MODE | IATTR_CTIME;
	ia.ia_ctime = current_fs_time(inode->i_sb);
	ia.ia_mode = mode_for_attrs(sbi, inode, attr);
	// Goes the way of a chmod, so permission checks and mount options apply. It comes before the
	// attribute byte is stored, so an error leaves that byte unchanged.
	if (int err = fat_setattr(file->f_path.dentry, &ia))
		return err;
	dnotify_parent(file->f_path.dentry, DN_ATTRIB);
	if (sbi->options.sys_immutable) {
		if (attr & ATTR_SYS)
			inode->i_flags |= INODE_IMMUTABLE;
		else
			inode->i_flags &= ~INODE_IMMUTABLE;
	}
	// The read-only and directory bits are worked out from i_mode again when the byte is read or
	// written back.
	FAT_I(inode)->dos_attrs = attr & ATTR_UNUSED;
	mark_inode_dirty(inode);
	return 0;
}

u32 attribute_byte_of(struct inode *inode)
{
	if (inode->i_ino == FAT_ROOT_INO)
		return ATTR_DIR;
	u32 attr = (u32)FAT_I(inode)->dos_attrs;
	if (!(inode->i_mode & 0222))
		attr |= ATTR_RO;
	if (S_ISDIR(inode->i_mode))
		attr |= ATTR_DIR;
	return attr;
}

} // namespace

long fat_fop_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	u32 *user = (u32 *)arg;
	if (cmd == FAT_IOCTL_GET_ATTRIBUTES) {
		u32 attr;
		// The byte is gathered under the mutex, then copied to the user after it is released, as
		// that copy may fault and sleep.
		mutex_lock(&inode->i_mutex);
		attr = attribute_byte_of(inode);
		mutex_unlock(&inode->i_mutex);
		return copy_to_user(user, &attr, sizeof(attr)) ? -EFAULT : 0;
	}
	if (cmd != FAT_IOCTL_SET_ATTRIBUTES)
		return -ENOTTY;
	u32 attr;
	if (copy_from_user(&attr, user, sizeof(attr)))
		return -EFAULT;
	mutex_lock(&inode->i_mutex);
	// Fails on a read-only mount. Once it succeeds, mnt_drop_write must follow, whether or not the
	// attributes could be set.
	int err = mnt_want_write(filp->f_path.mnt);
	if (!err) {
		err = set_attributes(filp, inode, attr);
		mnt_drop_write(filp->f_path.mnt);
	}
	mutex_unlock(&inode->i_mutex);
	return err;
}

const struct address_space_operations fat_aops = {
	.writepage = fat_writepage,
	.readpage = fat_readpage,
	.sync_page = block_sync_page,
	.writepages = fat_writepages,
	.readpages = fat_readpages,
	.write_begin = fat_aop_write_begin,
	.write_end = fat_aop_write_end,
	.bmap = fat_bmap,
	.direct_IO = fat_aop_direct_io,
};

const struct file_operations fat_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = generic_file_aio_write,
	.unlocked_ioctl = fat_fop_ioctl,
	.mmap = generic_file_mmap,
	.release = fat_fop_release,
	.fsync = file_fsync,
	.splice_read = generic_file_splice_read,
};

const struct inode_operations fat_file_inode_operations = {
	.truncate = fat_iop_truncate,
	.setattr = fat_setattr,
	.getattr = fat_getattr,
};
