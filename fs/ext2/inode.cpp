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
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/writeback.h>
#include <quarn/xattr.h>

#include "ext2.h"

namespace {

// Must keep the same value as the constant that ext2_new_inode stores in i_state.
constexpr u16 EXT2_STATE_NEW = 1;

// ext2 flag, VFS flag.
constexpr struct {
	// A new row also needs its VFS bit in the mask of ext2_set_inode_flags, or that bit would
	// never be cleared again.
	u32 ext2;
	unsigned vfs;
} flag_map[] = {{EXT3_SYNC_FL, 0x1}, {EXT3_APPEND_FL, INODE_APPEND_ONLY}, {EXT3_IMMUTABLE_FL, INODE_IMMUTABLE},
		{EXT3_NOATIME_FL, 0x2}, {EXT3_DIRSYNC_FL, 0x40}};

// The inode record of ino: its place in a held buffer, or an error.
struct ext3_disk_inode *ext2_get_inode(struct super_block *sb, unsigned long ino, struct buffer_head **p)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	*p = nullptr;
	// Of the reserved inodes only the root may be read through here. The check also keeps ino - 1
	// below from wrapping for inode 0.
	if ((ino != EXT2_ROOT_INO && ino < (unsigned long)sbi->s_first_ino) || ino > sbi->s_es->inodes_count) {
		ext2_error(sb, "ext2_get_inode", "bad inode number: %lu", ino);
		return (struct ext3_disk_inode *)ERR_PTR(-EINVAL);
	}
	unsigned long group = (ino - 1) / sbi->s_inodes_per_group;
	struct ext3_disk_group *gd = ext2_get_group_desc(sb, group, nullptr);
	if (!gd)
		return (struct ext3_disk_inode *)ERR_PTR(-EIO);
	// Byte offset within the group's table. Inode 41 with 128-byte records is index 40, offset
	// 5120; with 4096-byte blocks that is block 1 of the table, byte 1024.
	unsigned long offset = ((ino - 1) % sbi->s_inodes_per_group) * sbi->s_inode_size;
	u64 block = (u64)gd->inode_table + (offset >> sb->s_blocksize_bits);
	struct buffer_head *bh = __bread(sb->s_bdev, block, sb->s_blocksize);
	if (!bh)
		return (struct ext3_disk_inode *)ERR_PTR(-EIO);
	*p = bh;
	// The pointer lies inside the buffer, so it is valid only until the caller releases *p.
	return (struct ext3_disk_inode *)(bh->data + (offset & (sb->s_blocksize - 1)));
}

} // namespace

namespace {

// One link of a lookup chain: the slot, what it held, the buffer that
// holds it (none for the inode's own map).
struct indirect {
	// The key is a snapshot of *p; comparing the two later shows whether the slot has changed
	// since it was read.
	u32 *p;
	u32 key;
	struct buffer_head *bh;
};

void add_chain(struct indirect *q, struct buffer_head *bh, u32 *v)
{
	q->p = v;
	q->key = *v;
	q->bh = bh;
}

// True when every slot from one link to the other, both included, still holds the value recorded
// for it.
bool verify_chain(const struct indirect *from, const struct indirect *to)
{
	for (; from <= to && from->key == *from->p; from++)
		;
	return from > to;
}

// Walks the chain of offsets: the first link whose key is 0, or none when
// the whole chain is there; *err is 0, -EIO or -EAGAIN (truncated under us).
struct indirect *get_branch(struct inode *inode, int depth, const int *offsets, struct indirect chain[4], int *err)
{
	struct super_block *sb = inode->i_sb;
	struct ext2_incore_inode *ei = EXT2_I(inode);
	struct indirect *p = chain;
	*err = 0;
	add_chain(chain, nullptr, ei->i_data + *offsets);
	// A hole in the inode's own map. This link has no buffer, so the caller has nothing to
	// release.
	if (!p->key)
		return p;
	// One block is read per level below the inode's map: a depth of 3 means two reads.
	while (--depth) {
		if (p->key >= EXT2_SB(sb)->s_es->blocks_count) {
			ext2_error(sb, "ext2_get_branch", "block %u of inode %lu beyond the filesystem", p->key,
				   inode->i_ino);
			*err = -EIO;
			return p;
		}
		// The read can sleep, so it is done without i_meta_lock; the chain is checked again under
		// the lock before the new link is added.
		struct buffer_head *bh = __bread(sb->s_bdev, p->key, sb->s_blocksize);
		if (!bh) {
			*err = -EIO;
			return p;
		}
		read_lock(&ei->i_meta_lock);
		if (!verify_chain(chain, p)) {
			read_unlock(&ei->i_meta_lock);
			// This buffer is not in the chain yet, so the caller's cleanup would miss it. Those
			// already in the chain stay held for the caller.
			brelse(bh);
			*err = -EAGAIN;
			return p;
		}
		add_chain(++p, bh, (u32 *)bh->data + *++offsets);
		read_unlock(&ei->i_meta_lock);
		if (!p->key)
			return p;
	}
	// Every link is filled and its buffers are still held; the caller releases them starting from
	// the last link.
	return nullptr;
}

// The nearest allocated block before the missing slot, or the indirect
// block itself, or a colour zone of the inode's group.
unsigned long find_near(struct inode *inode, const struct indirect *ind)
{
	struct ext2_incore_inode *ei = EXT2_I(inode);
	u32 *start = ind->bh ? (u32 *)ind->bh->data : ei->i_data;
	// Looks backwards from the slot for the closest pointer in the same array, so that new data
	// lands near the data before it.
	for (u32 *p = ind->p - 1; p >= start; p--)
		if (*p)
			return *p;
	if (ind->bh)
		return (unsigned long)ind->bh->blocknr;
	struct ext2_mount_info *sbi = EXT2_SB(inode->i_sb);
	unsigned long group_first = ei->i_block_group * sbi->s_blocks_per_group + sbi->s_es->first_data_block;
	// Processes are spread over sixteen parts of the group to keep their files from interleaving:
	// pid 35 with 32768 blocks per group gives 3 * 2048 = 6144.
	unsigned long colour = (current->pid % 16) * (sbi->s_blocks_per_group / 16);
	return group_first + colour;
}

// A sequential writer continues where it stopped: if logical block 9 went to physical 500, block
// 10 aims for 501. Without such a record the goal comes from the neighbouring pointers.
unsigned long find_goal(struct inode *inode, long block, const struct indirect *partial)
{
	auto *info = (struct ext2_block_alloc_info *)EXT2_I(inode)->i_block_alloc_info;
	if (info && (u32)block == info->last_alloc_logical_block + 1 && info->last_alloc_physical_block)
		return info->last_alloc_physical_block + 1;
	return find_near(inode, partial);
}

// Blocks to ask for: the missing indirect ones come first in the run.
unsigned long blocks_to_allocate(const struct indirect *branch, int k, unsigned long blks, int boundary)
{
	// The last pointer array will be new and empty, so only the request and the end of that array
	// limit the run: 8 blocks wanted with a boundary of 3 gives 4.
	if (k > 0)
		return blks < (unsigned long)boundary + 1 ? blks : (unsigned long)boundary + 1;
	// Here the array exists already, so the run must also stop at the first slot in use.
	unsigned long count = 1;
	while (count < blks && count <= (unsigned long)boundary && !branch[0].p[count])
		count++;
	return count;
}

// Allocates the k indirect blocks and up to *count data blocks from goal;
// new_blocks[0..k] get the first block of each level.
int alloc_blocks(struct inode *inode, unsigned long goal, int indirect_blks, unsigned long *count,
		 unsigned long new_blocks[4])
{
	// ext2_new_blocks may return less than asked, so the loop goes on until all indirect blocks
	// and at least one data block are there. For 2 indirect and 5 data blocks, a first run of 2 at
	// 100 and a second of 3 at 200 give new_blocks 100, 101, 200 and a count of 3.
	unsigned long target = *count + (unsigned long)indirect_blks;
	int index = 0, err = 0;
	unsigned long got = 0, current_block = 0;
	while (true) {
		unsigned long n = target;
		current_block = ext2_new_blocks(inode, goal, &n, &err);
		if (err)
			goto failed;
		target -= n;
		while (index < indirect_blks && n) {
			new_blocks[index++] = current_block++;
			n--;
		}
		if (n > 0) {
			got = n;
			break;
		}
	}
	new_blocks[index] = current_block;
	*count = got;
	return 0;
// The loop ends as soon as it has a data block, so on an error only indirect blocks have to be
// given back.
failed:
	for (int i = 0; i < index; i++)
		ext2_free_blocks(inode, new_blocks[i], 1);
	return err;
}

// Builds the missing part of the tree off to the side. Nothing points to it until splice_branch
// stores branch[0].key in its slot, so a failure here can simply free the blocks.
int alloc_branch(struct inode *inode, int indirect_blks, unsigned long *count, unsigned long goal,
		 const int *offsets, struct indirect *branch)
{
	struct super_block *sb = inode->i_sb;
	unsigned long new_blocks[4] = {};
	int err = alloc_blocks(inode, goal, indirect_blks, count, new_blocks);
	if (err)
		return err;
	branch[0].key = (u32)new_blocks[0];
	for (int n = 1; n <= indirect_blks; n++) {
		// Zeroed under the buffer lock before anything can reach it.
		struct buffer_head *bh = __getblk(sb->s_bdev, new_blocks[n - 1], sb->s_blocksize);
		if (!bh) {
			// The last entry of new_blocks is the start of the data run and is freed with its full
			// length; the others are single indirect blocks.
			for (int i = 0; i <= indirect_blks; i++)
				ext2_free_blocks(inode, new_blocks[i], i == indirect_blks ? *count : 1);
			// The earlier buffers are dropped without being written, since their blocks no longer
			// belong to this file.
			for (int i = 1; i < n; i++)
				bforget(branch[i].bh);
			return -ENOMEM;
		}
		branch[n].bh = bh;
		lock_buffer(bh);
		memset(bh->data, 0, bh->size);
		branch[n].p = (u32 *)bh->data + offsets[n];
		branch[n].key = (u32)new_blocks[n];
		*branch[n].p = branch[n].key;
		// The lowest indirect block gets the rest of the data run: 3 blocks from 200 fill three
		// slots with 200, 201 and 202.
		if (n == indirect_blks)
			for (unsigned long i = 1; i < *count; i++)
				branch[n].p[i] = (u32)(new_blocks[n] + i);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		// Ties the buffer to the inode, so that sync_mapping_buffers in ext2_sync_file writes it
		// out.
		mark_buffer_dirty_inode(bh, inode);
		// 0x41 combines the VFS bits that flag_map gives for the sync and dirsync flags.
		if (S_ISDIR(inode->i_mode) && ((inode->i_sb->s_flags & MS_DIRSYNC) || (inode->i_flags & 0x41)))
			(void)sync_dirty_buffer(bh);
	}
	return 0;
}

// Makes the new branch reachable. The caller holds truncate_mutex from the lookup up to here, so
// the slot is still the empty one that get_branch found.
void splice_branch(struct inode *inode, long block, struct indirect *where, int num, unsigned long blks)
{
	auto *info = (struct ext2_block_alloc_info *)EXT2_I(inode)->i_block_alloc_info;
	*where->p = where->key;
	// With no new indirect block the data pointers go straight into the existing array; otherwise
	// alloc_branch has already written them.
	if (num == 0 && blks > 1)
		for (unsigned long i = 1; i < blks; i++)
			where->p[i] = where->key + (u32)i;
	// Remembered for find_goal: 3 blocks for logical 10 at physical 200 leave 12 and 202.
	if (info) {
		info->last_alloc_logical_block = (u32)(block + blks - 1);
		info->last_alloc_physical_block = where[num].key + blks - 1;
	}
	// A slot in the inode's own map has no buffer and is written with the inode instead.
	if (where->bh)
		mark_buffer_dirty_inode(where->bh, inode);
	inode->i_ctime = {(long)get_seconds(), 0};
	mark_inode_dirty(inode);
}

} // namespace

// Maps a run of blocks from iblock, as far as the buffer's size and the
// last pointer array reach; with create, fills holes first.
int ext2_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh_result, int create)
{
	struct ext2_incore_inode *ei = EXT2_I(inode);
	unsigned long maxblocks = bh_result->size >> inode->i_blkbits;
	int offsets[4], boundary = 0, err = -EIO;
	struct indirect chain[4];
	struct indirect *partial;
	unsigned long count = 0;
	int depth = ext2_block_to_path(inode, (long)iblock, offsets, &boundary);
	if (!depth)
		return err;
	partial = get_branch(inode, depth, offsets, chain, &err);
	// Already mapped: the run is extended while the next pointers are physically consecutive.
	if (!partial) {
		unsigned long first = chain[depth - 1].key;
		clear_buffer_new(bh_result);
		count++;
		while (count < maxblocks && count <= (unsigned long)boundary) {
			if (chain[depth - 1].p[count] != first + count)
				break;
			count++;
		}
		goto got_it;
	}
	// When reading, a hole ends here with err 0 and bh_result left unmapped. When creating,
	// -EAGAIN goes on to the second lookup under the mutex.
	if (!create || err == -EIO)
		goto cleanup;
	mutex_lock(&ei->truncate_mutex);
	// The tree may have changed while the lock was not held.
	while (partial > chain) {
		brelse(partial->bh);
		partial--;
	}
	partial = get_branch(inode, depth, offsets, chain, &err);
	if (!partial) {
		mutex_unlock(&ei->truncate_mutex);
		// Another task filled the slot before the mutex was taken; only this one block is
		// reported.
		count = 1;
		clear_buffer_new(bh_result);
		goto got_it;
	}
	if (err) {
		mutex_unlock(&ei->truncate_mutex);
		goto cleanup;
	}
	// Created under truncate_mutex, the lock that ext2_release_file and ext2_truncate also hold
	// when they discard the reservation.
	if (S_ISREG(inode->i_mode) && !ei->i_block_alloc_info)
		ext2_init_block_alloc_info(inode);
	{
		unsigned long goal = find_goal(inode, (long)iblock, partial);
		// Indirect blocks still missing below the empty slot: for a depth of 3 with partial at
		// chain[1] this is 3 - 1 - 1 = 1.
		int indirect_blks = (int)((chain + depth) - partial - 1);
		count = blocks_to_allocate(partial, indirect_blks, maxblocks, boundary);
		// Offsets are shifted by the same distance as partial, so that branch[n] and offsets[n]
		// describe the same level. This also fills the chain down to the last link, which got_it
		// reads.
		err = alloc_branch(inode, indirect_blks, &count, goal, offsets + (partial - chain), partial);
		if (err) {
			mutex_unlock(&ei->truncate_mutex);
			goto cleanup;
		}
		splice_branch(inode, (long)iblock, partial, indirect_blks, count);
	}
	mutex_unlock(&ei->truncate_mutex);
	set_buffer_new(bh_result);
got_it:
	map_bh(bh_result, inode->i_sb->s_bdev, chain[depth - 1].key);
	// The run reaches the end of its pointer array, so finding the next block takes another
	// metadata lookup.
	if (count > (unsigned long)boundary)
		set_buffer_boundary(bh_result);
	bh_result->size = count << inode->i_blkbits;
	err = 0;
	// Puts partial on the last link so that the cleanup releases the buffers of the whole chain.
	partial = chain + depth - 1;
cleanup:
	while (partial > chain) {
		brelse(partial->bh);
		partial--;
	}
	return err;
}

void ext2_set_inode_flags(struct inode *inode)
{
	u32 fl = EXT2_I(inode)->i_flags;
	// The mapped bits are cleared first, so a flag that was removed from i_flags disappears from
	// the VFS side as well.
	unsigned v = inode->i_flags & ~(0x3u | INODE_APPEND_ONLY | INODE_IMMUTABLE | 0x40u);
	for (const auto &f : flag_map)
		if (fl & f.ext2)
			v |= f.vfs;
	inode->i_flags = v;
}

void ext2_get_inode_flags(struct ext2_incore_inode *ei)
{
	u32 fl = ei->i_flags;
	// Only bits listed in flag_map change; the other ext2 flags keep their values.
	for (const auto &f : flag_map)
		fl = (ei->vfs_inode.i_flags & f.vfs) ? fl | f.ext2 : fl & ~f.ext2;
	ei->i_flags = fl;
}

struct inode *ext2_iget(struct super_block *sb, unsigned long ino)
{
	struct inode *inode = iget_locked(sb, ino);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	// An inode already in the cache is returned as it is. Only a new one, still locked, is filled
	// in below.
	if (!(inode->i_state & I_NEW))
		return inode;
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	struct ext2_incore_inode *ei = EXT2_I(inode);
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
	// The owner ids are stored in two halves: low 0x86A0 with high 1 is 0x186A0, or 100000.
	if (!(sbi->s_mount_opt & opt_no_uid32)) {
		inode->i_uid |= (u32)raw->uid_high << 16;
		inode->i_gid |= (u32)raw->gid_high << 16;
	}
	inode->i_nlink = raw->links_count;
	inode->i_size = raw->size;
	// The cast through s32 keeps times before 1970 negative: 0xFFFFFFFF becomes -1.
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
	// For a regular file dir_acl holds the upper half of the size: dir_acl 1 with a size field of
	// 0 is 4 GiB.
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
		ext2_set_file_ops(inode);
	} else if (S_ISDIR(inode->i_mode)) {
		ext2_set_dir_ops(inode);
	} else if (S_ISLNK(inode->i_mode)) {
		// i_blocks counts 512-byte units and includes the attribute block. With 4096-byte blocks
		// that block accounts for 8, so a link with i_blocks 8 and an attribute block still has
		// its text in the inode.
		unsigned long ea_blocks = ei->i_file_acl ? sb->s_blocksize >> 9 : 0;
		bool fast = inode->i_blocks - ea_blocks == 0;
		ext2_set_symlink_ops(inode, fast);
		if (fast) {
			// The text ends within the 60 bytes of the map, however
			// long the size claims it is.
			char *text = (char *)ei->i_data;
			size_t end = inode->i_size < (loff_t)sizeof(ei->i_data) - 1 ? (size_t)inode->i_size
										   : sizeof(ei->i_data) - 1;
			text[end] = 0;
		}
	} else {
		inode->i_op = &ext2_special_inode_operations;
		u32 rdev;
		// A nonzero first word holds the old device format with 8 bits each for major and minor;
		// otherwise the wider format is in the second word.
		if (raw->block[0])
			rdev = MKDEV((raw->block[0] >> 8) & 0xFF, raw->block[0] & 0xFF);
		else
			rdev = MKDEV((raw->block[1] >> 8) & 0xFFF, (raw->block[1] & 0xFF) | ((raw->block[1] >> 12) & 0xFFF00));
		init_special_inode(inode, inode->i_mode, rdev);
	}
	brelse(bh);
	ext2_set_inode_flags(inode);
	// Wakes those waiting for this inode in iget_locked, so every field has to be set before this.
	unlock_new_inode(inode);
	return inode;
}

// Copies the inode into its disk record and marks the buffer dirty; with do_sync it also waits for
// the write and reports a failure as -EIO.
static int ext2_update_inode(struct inode *inode, int do_sync)
{
	struct super_block *sb = inode->i_sb;
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	struct ext2_incore_inode *ei = EXT2_I(inode);
	struct buffer_head *bh;
	struct ext3_disk_inode *raw = ext2_get_inode(sb, inode->i_ino, &bh);
	if (IS_ERR(raw))
		return -EIO;
	// The record may still hold data of an earlier inode in this slot, including bytes that are
	// not set below.
	if (ei->i_state & EXT2_STATE_NEW)
		memset(raw, 0, sbi->s_inode_size);
	// Brings changes on the VFS side back into i_flags, which is stored further down.
	ext2_get_inode_flags(ei);
	raw->mode = inode->i_mode;
	if (sbi->s_mount_opt & opt_no_uid32) {
		// Ids that do not fit in 16 bits are replaced by the overflow id; plain truncation could
		// turn 65536 into 0, which is root.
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
		// The first file above 2 GiB - 1 sets the feature flag in the superblock, which tells
		// drivers without large file support not to write to this filesystem.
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
		// The zero in block[0] is what sends ext2_iget to the wide format. Major 300, minor 5
		// becomes 0x12C05 in block[1].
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
	// From now on updates leave the bytes of the record that they do not set alone.
	ei->i_state &= (u16)~EXT2_STATE_NEW;
	brelse(bh);
	return err;
}

int ext2_write_inode(struct inode *inode, int wait) { return ext2_update_inode(inode, wait); }

// Truncation.

namespace {

bool all_zeroes(const u32 *p, const u32 *q)
{
	for (; p < q; p++)
		if (*p)
			return false;
	return true;
}

// The branch shared with the part that stays; *top gets a detached
// subtree's root (0 for none).
struct indirect *find_shared(struct inode *inode, int depth, int offsets[4], struct indirect chain[4], u32 *top)
{
	int k, err;
	*top = 0;
	// A trailing offset of 0 means the cut falls at the start of a subtree, which can then go as a
	// whole: offsets 13, 2, 0 give k = 2.
	for (k = depth; k > 1 && !offsets[k - 1]; k--)
		;
	struct indirect *partial = get_branch(inode, k, offsets, chain, &err);
	if (!partial)
		partial = chain + k - 1;
	// Keeps get_branch, which checks its chain under the read side of this lock, from following a
	// slot while it is being detached.
	write_lock(&EXT2_I(inode)->i_meta_lock);
	if (!partial->key && *partial->p) {
		// The branch grew meanwhile: keep it all.
		write_unlock(&EXT2_I(inode)->i_meta_lock);
		goto no_top;
	}
	struct indirect *p;
	// Climbs while nothing before the slot is in use, because such an indirect block would be
	// empty after the cut and can be freed too.
	for (p = partial; p > chain && all_zeroes((u32 *)p->bh->data, p->p); p--)
		;
	// The lowest array keeps some entries, so no subtree is detached. The slot moves back by one
	// because ext2_truncate frees from p + 1: for a cut at slot 7 it becomes 6.
	if (p == chain + k - 1 && p > chain) {
		p->p--;
	} else {
		*top = *p->p;
		*p->p = 0;
	}
	write_unlock(&EXT2_I(inode)->i_meta_lock);
	// Links below p belong to the detached subtree; the caller only needs those from p upwards.
	while (partial > p) {
		brelse(partial->bh);
		partial--;
	}
no_top:
	return partial;
}

// Clears the slots in [p, q) and frees their blocks in contiguous runs. Holes do not break a run:
// 100, 101, 0, 102, 200 is freed as 3 blocks from 100 and then 1 from 200.
void free_data(struct inode *inode, u32 *p, u32 *q)
{
	unsigned long block_to_free = 0, count = 0;
	for (; p < q; p++) {
		unsigned long nr = *p;
		if (!nr)
			continue;
		*p = 0;
		if (!count) {
			block_to_free = nr;
			count = 1;
		} else if (block_to_free == nr - count) {
			count++;
		} else {
			mark_inode_dirty(inode);
			ext2_free_blocks(inode, block_to_free, count);
			block_to_free = nr;
			count = 1;
		}
	}
	// The loop only frees a run when the next one begins, so the last is still pending here.
	if (count) {
		mark_inode_dirty(inode);
		ext2_free_blocks(inode, block_to_free, count);
	}
}

// Depth is the number of indirect levels below the slots: 0 means they point to data. The caller
// must mark whatever holds the slots dirty.
void free_branches(struct inode *inode, u32 *p, u32 *q, int depth)
{
	if (!depth) {
		free_data(inode, p, q);
		return;
	}
	struct super_block *sb = inode->i_sb;
	const int addr_per_block = 1 << EXT2_SB(sb)->s_addr_per_block_bits;
	for (; p < q; p++) {
		unsigned long nr = *p;
		if (!nr)
			continue;
		*p = 0;
		// A block outside the filesystem or one that cannot be read is
		// left alone: freeing what it seems to point at could hit
		// others' blocks.
		if (nr >= EXT2_SB(sb)->s_es->blocks_count)
			continue;
		struct buffer_head *bh = __bread(sb->s_bdev, nr, sb->s_blocksize);
		if (!bh)
			continue;
		// Children go first, since the list of them is in this block and would be lost once it is
		// freed.
		free_branches(inode, (u32 *)bh->data, (u32 *)bh->data + addr_per_block, depth - 1);
		bforget(bh);
		ext2_free_blocks(inode, nr, 1);
		mark_inode_dirty(inode);
	}
}

int ext2_writepage(struct page *page, struct writeback_control *wbc)
{
	return block_write_full_page(page, ext2_get_block, wbc);
}

int ext2_readpage(struct file *file, struct page *page) { return mpage_readpage(page, ext2_get_block); }

int ext2_readpages(struct file *file, struct address_space *mapping, struct list_head *pages, unsigned nr_pages)
{
	return mpage_readpages(mapping, pages, nr_pages, ext2_get_block);
}

int ext2_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	return mpage_writepages(mapping, wbc, ext2_get_block);
}

int ext2_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **fsdata)
{
	*pagep = nullptr;
	return block_write_begin(file, mapping, pos, len, flags, pagep, fsdata, ext2_get_block);
}

int ext2_nobh_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			  unsigned flags, struct page **pagep, void **fsdata)
{
	return nobh_write_begin(file, mapping, pos, len, flags, pagep, fsdata, ext2_get_block);
}

int ext2_nobh_writepage(struct page *page, struct writeback_control *wbc)
{
	return nobh_writepage(page, ext2_get_block, wbc);
}

unsigned long ext2_bmap(struct address_space *mapping, unsigned long block)
{
	return (unsigned long)generic_block_bmap(mapping, block, ext2_get_block);
}

const struct address_space_operations ext2_aops = {
	.writepage = ext2_writepage,
	.readpage = ext2_readpage,
	.sync_page = block_sync_page,
	.writepages = ext2_writepages,
	.readpages = ext2_readpages,
	.write_begin = ext2_write_begin,
	.write_end = generic_write_end,
	.bmap = ext2_bmap,
};

// Chosen over ext2_aops by the nobh mount option. Only writepage, write_begin and write_end
// differ, and the last two must be switched as a pair.
const struct address_space_operations ext2_nobh_aops = {
	.writepage = ext2_nobh_writepage,
	.readpage = ext2_readpage,
	.sync_page = block_sync_page,
	.writepages = ext2_writepages,
	.readpages = ext2_readpages,
	.write_begin = ext2_nobh_write_begin,
	.write_end = nobh_write_end,
	.bmap = ext2_bmap,
};

// The fast link's text lies in the block map itself.
void *ext2_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	// The text is used as a C string, which is why ext2_iget stores a zero at its end.
	nd_set_link(nd, (char *)EXT2_I(dentry->d_inode)->i_data);
	return nullptr;
}

int ext2_release_file(struct inode *inode, struct file *filp)
{
	// Only a writer can have caused a reservation; the mutex keeps ext2_get_block from allocating
	// while it is dropped.
	if (filp->f_mode & FILE_MODE_WRITE) {
		mutex_lock(&EXT2_I(inode)->truncate_mutex);
		ext2_discard_reservation(inode);
		mutex_unlock(&EXT2_I(inode)->truncate_mutex);
	}
	return 0;
}

int ext2_sync_file(struct file *file, struct dentry *dentry, int datasync)
{
	struct inode *inode = dentry->d_inode;
	// Indirect blocks are written first, then the inode if it is dirty. For datasync an inode
	// without I_DIRTY_DATASYNC is skipped, and the first error is the one returned.
	int ret = sync_mapping_buffers(inode->i_mapping);
	if (!(inode->i_state & I_DIRTY))
		return ret;
	if (datasync && !(inode->i_state & I_DIRTY_DATASYNC))
		return ret;
	int err = ext2_sync_inode(inode);
	return ret ? ret : err;
}

} // namespace

void ext2_init_block_alloc_info(struct inode *inode)
{
	// Without one the file simply allocates without a goal from it.
	auto *info = (struct ext2_block_alloc_info *)kzalloc(sizeof(struct ext2_block_alloc_info), GFP_NOFS);
	if (!info)
		return;
	// The rest stays zero from kzalloc; find_goal ignores the record while
	// last_alloc_physical_block is 0.
	if (EXT2_SB(inode->i_sb)->s_mount_opt & opt_reservation)
		info->rsv_window_node.rsv_goal_size = EXT2_DEFAULT_RESERVE_BLOCKS;
	EXT2_I(inode)->i_block_alloc_info = info;
}

int ext2_sync_inode(struct inode *inode)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.pages_to_write = 0; // the inode only
	return sync_inode(inode, &wbc);
}

// Frees all blocks beyond i_size, which the caller must have set to the new length.
void ext2_truncate(struct inode *inode)
{
	if (!(S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode)))
		return;
	// The map of a fast link holds text, which would otherwise be taken for block numbers and
	// freed.
	if (inode->i_op == &ext2_fast_symlink_inode_operations)
		return;
	if (inode->i_flags & (INODE_APPEND_ONLY | INODE_IMMUTABLE))
		return;
	struct super_block *sb = inode->i_sb;
	struct ext2_incore_inode *ei = EXT2_I(inode);
	const int addr_per_block = 1 << EXT2_SB(sb)->s_addr_per_block_bits;
	// The first block to go, rounded up so that a partly used one stays: size 5000 with 4096-byte
	// blocks gives 2.
	long iblock = (long)((inode->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits);
	// Zeroes the rest of the last block kept, so that old bytes do not reappear if the file grows
	// again.
	int err = (EXT2_SB(sb)->s_mount_opt & opt_nobh)
			  ? nobh_truncate_page(inode->i_mapping, inode->i_size, ext2_get_block)
			  : block_truncate_page(inode->i_mapping, inode->i_size, ext2_get_block);
	if (err)
		return;
	int offsets[4];
	int n = ext2_block_to_path(inode, iblock, offsets, nullptr);
	if (!n)
		return;
	mutex_lock(&ei->truncate_mutex);
	u32 *i_data = ei->i_data;
	if (n == 1) {
		free_data(inode, i_data + offsets[0], i_data + EXT2_NDIR_BLOCKS);
	} else {
		struct indirect chain[4];
		u32 nr = 0;
		struct indirect *partial = find_shared(inode, n, offsets, chain, &nr);
		if (nr) {
			if (partial == chain)
				mark_inode_dirty(inode);
			else
				mark_buffer_dirty_inode(partial->bh, inode);
			// The distance from partial to the last level is the depth of the detached tree: for n
			// = 3 and partial == chain it is 2.
			free_branches(inode, &nr, &nr + 1, (int)((chain + n - 1) - partial));
		}
		// The partial branches, bottom up.
		while (partial > chain) {
			// At each level the slot on the path stays and those after it are freed; the depth
			// grows by one with each step up.
			free_branches(inode, partial->p + 1, (u32 *)partial->bh->data + addr_per_block,
				      (int)((chain + n - 1) - partial));
			mark_buffer_dirty_inode(partial->bh, inode);
			brelse(partial->bh);
			partial--;
		}
	}
	// The whole trees beyond the cut.
	u32 nr;
	// Starts after the tree that holds the cut, which is already trimmed. A cut among the direct
	// blocks takes the default and frees all three trees; one in the triple tree leaves nothing to
	// do.
	switch (offsets[0]) {
	default:
		nr = i_data[EXT2_IND_BLOCK];
		if (nr) {
			i_data[EXT2_IND_BLOCK] = 0;
			mark_inode_dirty(inode);
			free_branches(inode, &nr, &nr + 1, 1);
		}
		[[fallthrough]];
	case EXT2_IND_BLOCK:
		nr = i_data[EXT2_DIND_BLOCK];
		if (nr) {
			i_data[EXT2_DIND_BLOCK] = 0;
			mark_inode_dirty(inode);
			free_branches(inode, &nr, &nr + 1, 2);
		}
		[[fallthrough]];
	case EXT2_DIND_BLOCK:
		nr = i_data[EXT2_TIND_BLOCK];
		if (nr) {
			i_data[EXT2_TIND_BLOCK] = 0;
			mark_inode_dirty(inode);
			free_branches(inode, &nr, &nr + 1, 3);
		}
		[[fallthrough]];
	case EXT2_TIND_BLOCK:;
	}
	ext2_discard_reservation(inode);
	mutex_unlock(&ei->truncate_mutex);
	inode->i_mtime = inode->i_ctime = {(long)get_seconds(), 0};
	if (inode_needs_sync(inode)) {
		(void)sync_mapping_buffers(inode->i_mapping);
		(void)ext2_sync_inode(inode);
	} else {
		mark_inode_dirty(inode);
	}
}

// The deletion time goes into the disk record before any block is freed, and the inode number is
// released last, so it cannot be reused while its blocks are still being freed.
void ext2_delete_inode(struct inode *inode)
{
	truncate_inode_pages(&inode->i_data, 0);
	// The fields of a bad inode cannot be relied on, so nothing on disk is freed from them.
	if (is_bad_inode(inode)) {
		clear_inode(inode);
		return;
	}
	EXT2_I(inode)->i_dtime = (u32)get_seconds();
	mark_inode_dirty(inode);
	(void)ext2_update_inode(inode, inode_needs_sync(inode));
	// A size of 0 makes ext2_truncate free every block.
	inode->i_size = 0;
	if (inode->i_blocks)
		ext2_truncate(inode);
	ext2_free_inode(inode);
}

int ext2_setattr(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	// A refused change returns before any attribute is touched.
	if (int err = inode_change_ok(inode, iattr); err)
		return err;
	return inode_setattr(inode, iattr);
}

void ext2_set_file_ops(struct inode *inode)
{
	inode->i_op = &ext2_file_inode_operations;
	inode->i_fop = &ext2_file_operations;
	inode->i_mapping->a_ops = (EXT2_SB(inode->i_sb)->s_mount_opt & opt_nobh) ? &ext2_nobh_aops : &ext2_aops;
}

void ext2_set_dir_ops(struct inode *inode)
{
	inode->i_op = &ext2_dir_inode_operations;
	inode->i_fop = &ext2_dir_operations;
	inode->i_mapping->a_ops = (EXT2_SB(inode->i_sb)->s_mount_opt & opt_nobh) ? &ext2_nobh_aops : &ext2_aops;
}

void ext2_set_symlink_ops(struct inode *inode, bool fast)
{
	if (fast) {
		// No address space operations are set, as the text does not go through the page cache.
		// ext2_truncate also recognises a fast link by this very pointer.
		inode->i_op = &ext2_fast_symlink_inode_operations;
	} else {
		inode->i_op = &ext2_symlink_inode_operations;
		inode->i_mapping->a_ops = (EXT2_SB(inode->i_sb)->s_mount_opt & opt_nobh) ? &ext2_nobh_aops : &ext2_aops;
	}
}

const struct file_operations ext2_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = generic_file_aio_write,
	.unlocked_ioctl = ext2_ioctl,
	.compat_ioctl = ext2_compat_ioctl,
	.mmap = generic_file_mmap,
	.open = generic_file_open,
	.release = ext2_release_file,
	.fsync = ext2_sync_file,
	.splice_write = generic_file_splice_write,
	.splice_read = generic_file_splice_read,
};

const struct inode_operations ext2_file_inode_operations = {
	.truncate = ext2_truncate,
	.setattr = ext2_setattr,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext2_xattr_list,
	.removexattr = generic_removexattr,
};

const struct inode_operations ext2_fast_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = ext2_follow_link,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext2_xattr_list,
	.removexattr = generic_removexattr,
};

// page_put_link releases the page that page_follow_link_light keeps for the walk, so the two
// belong together.
const struct inode_operations ext2_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = page_follow_link_light,
	.put_link = page_put_link,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext2_xattr_list,
	.removexattr = generic_removexattr,
};

// Serves the inodes that are neither files, directories nor links; they have no blocks to
// truncate.
const struct inode_operations ext2_special_inode_operations = {
	.setattr = ext2_setattr,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext2_xattr_list,
	.removexattr = generic_removexattr,
};
