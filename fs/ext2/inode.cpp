// ext2 inodes: finding, reading and writing their records, the block map's
// paths and lookups, and the operation tables of files and links.
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/identity.h>
#include <quarn/kernel.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

#include "ext2.h"

namespace {

constexpr u16 EXT2_STATE_NEW = 1;

// ext2 flag, VFS flag.
constexpr struct {
	u32 ext2;
	unsigned vfs;
} flag_map[] = {{EXT3_SYNC_FL, 0x1}, {EXT3_APPEND_FL, INODE_APPEND_ONLY}, {EXT3_IMMUTABLE_FL, INODE_IMMUTABLE},
		{EXT3_NOATIME_FL, 0x2}, {EXT3_DIRSYNC_FL, 0x40}};

// The inode record of ino: its place in a held buffer, or an error.
struct ext3_disk_inode *ext2_get_inode(struct super_block *sb, unsigned long ino, struct buffer_head **p)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	*p = nullptr;
	if ((ino != EXT2_ROOT_INO && ino < (unsigned long)sbi->s_first_ino) || ino > sbi->s_es->inodes_count) {
		ext2_error(sb, "ext2_get_inode", "bad inode number: %lu", ino);
		return (struct ext3_disk_inode *)ERR_PTR(-EINVAL);
	}
	unsigned long group = (ino - 1) / sbi->s_inodes_per_group;
	struct ext3_disk_group *gd = ext2_get_group_desc(sb, group, nullptr);
	if (!gd)
		return (struct ext3_disk_inode *)ERR_PTR(-EIO);
	unsigned long offset = ((ino - 1) % sbi->s_inodes_per_group) * sbi->s_inode_size;
	u64 block = (u64)gd->inode_table + (offset >> sb->s_blocksize_bits);
	struct buffer_head *bh = __bread(sb->s_bdev, block, sb->s_blocksize);
	if (!bh)
		return (struct ext3_disk_inode *)ERR_PTR(-EIO);
	*p = bh;
	return (struct ext3_disk_inode *)(bh->data + (offset & (sb->s_blocksize - 1)));
}

int ext2_readpage(struct file *file, struct page *page) { return mpage_readpage(page, ext2_get_block); }

int ext2_readpages(struct file *file, struct address_space *mapping, struct list_head *pages, unsigned nr_pages)
{
	return mpage_readpages(mapping, pages, nr_pages, ext2_get_block);
}

unsigned long ext2_bmap(struct address_space *mapping, unsigned long block)
{
	return (unsigned long)generic_block_bmap(mapping, block, ext2_get_block);
}

const struct address_space_operations ext2_aops = {
	.readpage = ext2_readpage,
	.readpages = ext2_readpages,
	.bmap = ext2_bmap,
};

const struct file_operations ext2_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.aio_read = generic_file_aio_read,
	.mmap = generic_file_readonly_mmap,
	.open = generic_file_open,
	.splice_read = generic_file_splice_read,
};

const struct inode_operations ext2_file_inode_operations = {};

// The text of a fast link lies in the block map itself.
void *ext2_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	nd_set_link(nd, (char *)EXT2_I(dentry->d_inode)->i_data);
	return nullptr;
}

const struct inode_operations ext2_fast_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = ext2_follow_link,
};

const struct inode_operations ext2_special_inode_operations = {};

} // namespace

// Maps existing blocks only: a run of consecutive ones within the last
// pointer array, as far as the buffer's size reaches.
int ext2_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh_result, int create)
{
	struct super_block *sb = inode->i_sb;
	struct ext2_inode_info *ei = EXT2_I(inode);
	const u32 blocks_count = EXT2_SB(sb)->s_es->blocks_count;
	unsigned long maxblocks = bh_result->size >> inode->i_blkbits;
	int offsets[4], boundary = 0;
	int depth = ext2_block_to_path(inode, (long)iblock, offsets, &boundary);
	if (!depth)
		return -EIO;
	struct buffer_head *bh = nullptr;
	const u32 *slots;
	{
		read_lock(&ei->i_meta_lock);
		u32 block = ei->i_data[offsets[0]];
		read_unlock(&ei->i_meta_lock);
		slots = ei->i_data;
		for (int i = 1; i < depth && block; i++) {
			if (block >= blocks_count) {
				ext2_error(sb, "ext2_get_block", "block %u of inode %lu beyond the filesystem", block,
					   inode->i_ino);
				brelse(bh);
				return -EIO;
			}
			brelse(bh);
			bh = __bread(sb->s_bdev, block, sb->s_blocksize);
			if (!bh)
				return -EIO;
			slots = (const u32 *)bh->data;
			block = slots[offsets[i]];
		}
		if (!block) {
			brelse(bh);
			// A hole; filling it needs the allocator.
			return create ? -EROFS : 0;
		}
		if (block >= blocks_count) {
			ext2_error(sb, "ext2_get_block", "block %u of inode %lu beyond the filesystem", block,
				   inode->i_ino);
			brelse(bh);
			return -EIO;
		}
		unsigned long count = 1;
		const int last = offsets[depth - 1];
		while (count < maxblocks && (int)count <= boundary && slots[last + count] == block + count &&
		       block + count < blocks_count)
			count++;
		clear_buffer_new(bh_result);
		map_bh(bh_result, sb->s_bdev, block);
		if ((int)count > boundary)
			set_buffer_boundary(bh_result);
		bh_result->size = count << inode->i_blkbits;
	}
	brelse(bh);
	return 0;
}

void ext2_set_inode_flags(struct inode *inode)
{
	u32 fl = EXT2_I(inode)->i_flags;
	unsigned v = inode->i_flags & ~(0x3u | INODE_APPEND_ONLY | INODE_IMMUTABLE | 0x40u);
	for (const auto &f : flag_map)
		if (fl & f.ext2)
			v |= f.vfs;
	inode->i_flags = v;
}

static void get_inode_flags(struct ext2_inode_info *ei)
{
	u32 fl = ei->i_flags;
	for (const auto &f : flag_map)
		fl = (ei->vfs_inode.i_flags & f.vfs) ? fl | f.ext2 : fl & ~f.ext2;
	ei->i_flags = fl;
}

struct inode *ext2_iget(struct super_block *sb, unsigned long ino)
{
	struct inode *inode = iget_locked(sb, ino);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	if (!(inode->i_state & I_NEW))
		return inode;
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	struct ext2_inode_info *ei = EXT2_I(inode);
	ei->i_block_alloc_info = nullptr;
	struct buffer_head *bh;
	struct ext3_disk_inode *raw = ext2_get_inode(sb, ino, &bh);
	if (IS_ERR(raw)) {
		iget_failed(inode);
		return (struct inode *)raw;
	}
	inode->i_mode = raw->mode;
	inode->i_uid = raw->uid;
	inode->i_gid = raw->gid;
	if (!(sbi->s_mount_opt & EXT2_MOUNT_NO_UID32)) {
		inode->i_uid |= (u32)raw->uid_high << 16;
		inode->i_gid |= (u32)raw->gid_high << 16;
	}
	inode->i_nlink = raw->links_count;
	inode->i_size = raw->size;
	inode->i_atime = {(long)(s32)raw->atime, 0};
	inode->i_ctime = {(long)(s32)raw->ctime, 0};
	inode->i_mtime = {(long)(s32)raw->mtime, 0};
	ei->i_dtime = raw->dtime;
	// A deleted inode whose number came from a stale entry or handle.
	if (!inode->i_nlink && (!inode->i_mode || ei->i_dtime)) {
		brelse(bh);
		iget_failed(inode);
		return (struct inode *)ERR_PTR(-ESTALE);
	}
	inode->i_blocks = raw->blocks;
	ei->i_flags = raw->flags;
	ei->i_faddr = raw->faddr;
	ei->i_frag_no = raw->frag;
	ei->i_frag_size = raw->fsize;
	ei->i_file_acl = raw->file_acl;
	ei->i_dir_acl = 0;
	if (S_ISREG(inode->i_mode))
		inode->i_size |= (loff_t)raw->dir_acl << 32;
	else
		ei->i_dir_acl = raw->dir_acl;
	ei->i_dtime = 0;
	inode->i_generation = raw->generation;
	ei->i_state = 0;
	ei->i_block_group = (u32)((ino - 1) / sbi->s_inodes_per_group);
	ei->i_dir_start_lookup = 0;
	memcpy(ei->i_data, raw->block, sizeof(ei->i_data));

	if (S_ISREG(inode->i_mode)) {
		inode->i_op = &ext2_file_inode_operations;
		inode->i_fop = &ext2_file_operations;
		inode->i_mapping->a_ops = &ext2_aops;
	} else if (S_ISDIR(inode->i_mode)) {
		inode->i_op = &ext2_dir_inode_operations;
		inode->i_fop = &ext2_dir_operations;
		inode->i_mapping->a_ops = &ext2_aops;
	} else if (S_ISLNK(inode->i_mode)) {
		unsigned long ea_blocks = ei->i_file_acl ? sb->s_blocksize >> 9 : 0;
		if (inode->i_blocks - ea_blocks == 0) {
			inode->i_op = &ext2_fast_symlink_inode_operations;
			// The text ends within the 60 bytes of the map, however
			// long the size claims it is.
			char *text = (char *)ei->i_data;
			size_t end = inode->i_size < (loff_t)sizeof(ei->i_data) - 1 ? (size_t)inode->i_size
										   : sizeof(ei->i_data) - 1;
			text[end] = 0;
		} else {
			inode->i_op = &page_symlink_inode_operations;
			inode->i_mapping->a_ops = &ext2_aops;
		}
	} else {
		inode->i_op = &ext2_special_inode_operations;
		u32 rdev;
		if (raw->block[0])
			rdev = MKDEV((raw->block[0] >> 8) & 0xFF, raw->block[0] & 0xFF);
		else
			rdev = MKDEV((raw->block[1] >> 8) & 0xFFF, (raw->block[1] & 0xFF) | ((raw->block[1] >> 12) & 0xFFF00));
		init_special_inode(inode, inode->i_mode, rdev);
	}
	brelse(bh);
	ext2_set_inode_flags(inode);
	unlock_new_inode(inode);
	return inode;
}

static int ext2_update_inode(struct inode *inode, int do_sync)
{
	struct super_block *sb = inode->i_sb;
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	struct ext2_inode_info *ei = EXT2_I(inode);
	struct buffer_head *bh;
	struct ext3_disk_inode *raw = ext2_get_inode(sb, inode->i_ino, &bh);
	if (IS_ERR(raw))
		return -EIO;
	if (ei->i_state & EXT2_STATE_NEW)
		memset(raw, 0, sbi->s_inode_size);
	get_inode_flags(ei);
	raw->mode = inode->i_mode;
	if (sbi->s_mount_opt & EXT2_MOUNT_NO_UID32) {
		raw->uid = (u16)(inode->i_uid > 65535 ? (u32)fs_overflowuid : inode->i_uid);
		raw->gid = (u16)(inode->i_gid > 65535 ? (u32)fs_overflowgid : inode->i_gid);
		raw->uid_high = raw->gid_high = 0;
	} else {
		raw->uid = (u16)inode->i_uid;
		raw->gid = (u16)inode->i_gid;
		raw->uid_high = ei->i_dtime ? 0 : (u16)(inode->i_uid >> 16);
		raw->gid_high = ei->i_dtime ? 0 : (u16)(inode->i_gid >> 16);
	}
	raw->links_count = (u16)inode->i_nlink;
	raw->size = (u32)inode->i_size;
	raw->atime = (u32)inode->i_atime.tv_sec;
	raw->ctime = (u32)inode->i_ctime.tv_sec;
	raw->mtime = (u32)inode->i_mtime.tv_sec;
	raw->blocks = (u32)inode->i_blocks;
	raw->dtime = ei->i_dtime;
	raw->flags = ei->i_flags;
	raw->faddr = ei->i_faddr;
	raw->frag = ei->i_frag_no;
	raw->fsize = ei->i_frag_size;
	raw->file_acl = ei->i_file_acl;
	if (!S_ISREG(inode->i_mode)) {
		raw->dir_acl = ei->i_dir_acl;
	} else {
		raw->dir_acl = (u32)((u64)inode->i_size >> 32);
		struct ext3_disk_super *es = sbi->s_es;
		if (inode->i_size > 0x7fffffffll &&
		    (!(es->feature_ro_compat & EXT2_FEATURE_RO_COMPAT_LARGE_FILE) || es->rev_level == 0)) {
			lock_kernel();
			ext2_update_dynamic_rev(sb);
			es->feature_ro_compat |= EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
			unlock_kernel();
			ext2_write_super(sb);
		}
	}
	raw->generation = inode->i_generation;
	if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode)) {
		unsigned major = MAJOR(inode->i_rdev), minor = MINOR(inode->i_rdev);
		if (major < 256 && minor < 256) {
			raw->block[0] = (major << 8) | minor;
			raw->block[1] = 0;
		} else {
			raw->block[0] = 0;
			raw->block[1] = (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
			raw->block[2] = 0;
		}
	} else {
		memcpy(raw->block, ei->i_data, sizeof(raw->block));
	}
	mark_buffer_dirty(bh);
	int err = 0;
	if (do_sync) {
		if (sync_dirty_buffer(bh) || !buffer_uptodate(bh)) {
			printk("IO error syncing ext2 inode [%s:%08lx]\n", sb->s_id, inode->i_ino);
			err = -EIO;
		}
	}
	ei->i_state &= (u16)~EXT2_STATE_NEW;
	brelse(bh);
	return err;
}

int ext2_write_inode(struct inode *inode, int wait) { return ext2_update_inode(inode, wait); }

// Freeing an inode's blocks and record comes with the allocator; until
// then no name can be removed, so only inodes that were never linked here
// come this way, and they keep their record for e2fsck.
void ext2_delete_inode(struct inode *inode)
{
	truncate_inode_pages(&inode->i_data, 0);
	clear_inode(inode);
}
