// The ext2 type: mounting (superblock checks, descriptors, root), the
// superblock operations, statistics, remount and the error reporters.
// Metadata goes straight to the buffers of the device; nothing is
// journalled.
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/exportfs.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/mbcache.h>
#include <quarn/mount.h>
#include <quarn/pagemap.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/statfs.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/time.h>

#include "ext2.h"

namespace {

struct kmem_cache *ext2_inode_cachep;

// es has to lie in the s_sbh buffer, as that is what gets written. The call waits for the device;
// a failed write is logged but not returned, and s_dirt is cleared all the same.
void ext2_sync_super(struct super_block *sb, struct ext3_disk_super *es)
{
	es->free_blocks_count = (u32)ext2_count_free_blocks(sb);
	es->free_inodes_count = (u32)ext2_count_free_inodes(sb);
	es->wtime = (u32)get_seconds();
	struct buffer_head *sbh = EXT2_SB(sb)->s_sbh;
	mark_buffer_dirty(sbh);
	if (sync_dirty_buffer(sbh))
		printk(KERN_ERR "EXT2-fs: I/O error while writing superblock for %s.\n", sb->s_id);
	sb->s_dirt = 0;
}

// The read-only flag when the mount must stay read-only, else 0.
int ext2_setup_super(struct super_block *sb, struct ext3_disk_super *es, int read_only)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	int res = 0;
	if (es->rev_level > 1) {
		printk("EXT2-fs warning: revision level too high, forcing read-only mode\n");
		res = MS_RDONLY;
	}
	// A read-only mount returns before the mount count is raised and the superblock written.
	if (read_only)
		return res;
	// Only the first reason that applies is printed. A negative max_mnt_count turns the count test
	// off, and a zero checkinterval the time test.
	if (!(sbi->s_mount_state & EXT2_VALID_FS))
		printk("EXT2-fs warning: mounting unchecked fs, running fsck is recommended\n");
	else if (sbi->s_mount_state & EXT2_ERROR_FS)
		printk("EXT2-fs warning: mounting fs with errors, running e2fsck is recommended\n");
	else if (es->max_mnt_count >= 0 && es->mnt_count >= (u16)es->max_mnt_count)
		printk("EXT2-fs warning: maximal mount count reached, running e2fsck is recommended\n");
	else if (es->checkinterval && (u32)(es->lastcheck + es->checkinterval) <= (u32)get_seconds())
		printk("EXT2-fs warning: checktime reached, running e2fsck is recommended\n");
	if (!es->max_mnt_count)
		es->max_mnt_count = 20;
	es->mnt_count++;
	// Writes only while sb is not marked read-only. During ext2_remount it still is, and the write
	// comes from the ext2_sync_super there.
	ext2_write_super(sb);
	if (sbi->s_mount_opt & opt_debug)
		printk("[EXT II FS %s, %s, bs=%lu, fs=%lu, gc=%lu, bpg=%lu, ipg=%lu, mo=%04lx]\n", "0.5b", "95/08/09",
		       sb->s_blocksize, sbi->s_frag_size, sbi->s_groups_count, sbi->s_blocks_per_group,
		       sbi->s_inodes_per_group, sbi->s_mount_opt);
	return res;
}

// Needs all descriptor blocks in memory. Both bitmaps and the whole inode table have to lie inside
// their own group; the first one that does not is reported and ends the check.
bool ext2_check_descriptors(struct super_block *sb)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	const struct ext3_disk_super *es = sbi->s_es;
	for (unsigned long g = 0; g < sbi->s_groups_count; g++) {
		// With 8192 blocks per group and first data block 1, group 1 spans blocks 8193 to 16384.
		// The last group may be shorter and ends with the filesystem.
		unsigned long first = g * sbi->s_blocks_per_group + es->first_data_block;
		unsigned long last = g == sbi->s_groups_count - 1 ? es->blocks_count - 1
								     : first + sbi->s_blocks_per_group - 1;
		const struct ext3_disk_group *gd = ext2_get_group_desc(sb, g, nullptr);
		if (!gd)
			return false;
		const char *what = nullptr;
		unsigned long block = 0;
		if (gd->block_bitmap < first || gd->block_bitmap > last)
			what = "Block bitmap", block = gd->block_bitmap;
		else if (gd->inode_bitmap < first || gd->inode_bitmap > last)
			what = "Inode bitmap", block = gd->inode_bitmap;
		else if (gd->inode_table < first || (u64)gd->inode_table + sbi->s_itb_per_group - 1 > last)
			what = "Inode table", block = gd->inode_table;
		if (what) {
			ext2_error(sb, "ext2_check_descriptors", "%s for group %d not in group (block %lu)!", what,
				   (int)g, block);
			return false;
		}
	}
	return true;
}

// Has to run before the options are parsed, because it assigns s_mount_opt as a whole and would
// wipe what they set.
void set_default_options(struct ext2_mount_info *sbi)
{
	const struct ext3_disk_super *es = sbi->s_es;
	sbi->s_mount_opt = ext3_shared_default_options(es, &EXT2_SHARED_OPTION_BITS) | opt_reservation;
	sbi->s_resuid = es->def_resuid;
	sbi->s_resgid = es->def_resgid;
}

// Serves both unmounting and a mount that failed half-way. It relies on sbi being zeroed at
// allocation: whatever was not reached is still null or false.
void release_sbi(struct super_block *sb)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	if (!sbi)
		return;
	// The array may be only partly filled if reading a descriptor block failed; the entries after
	// that one are null.
	if (sbi->s_group_desc) {
		for (unsigned long i = 0; i < sbi->s_gdb_count; i++)
			brelse(sbi->s_group_desc[i]);
		kfree(sbi->s_group_desc);
	}
	kfree(sbi->s_debts);
	// The counters have no null value to test, so the flag tells whether all three exist.
	if (sbi->s_counters_ready) {
		percpu_counter_destroy(&sbi->s_freeblocks_counter);
		percpu_counter_destroy(&sbi->s_freeinodes_counter);
		percpu_counter_destroy(&sbi->s_dirs_counter);
	}
	// s_es points into this buffer and must not be used afterwards.
	brelse(sbi->s_sbh);
	sb->s_fs_info = nullptr;
	kfree(sbi);
}

// Refuses a superblock that is not ext2's: -EINVAL, said unless silent.
int cant_find_ext2(struct super_block *sb, int silent)
{
	if (!silent)
		printk("VFS: Can't find an ext2 filesystem on dev %s.\n", sb->s_id);
	return -EINVAL;
}

// The feature flags: warns of flags on a revision 0 filesystem; false for
// incompatible features ext2 lacks, or read-only ones on a read-write
// mount.
bool check_super_features(struct super_block *sb, const struct ext3_disk_super *es)
{
	if (es->rev_level == 0 && (es->feature_compat || es->feature_incompat || es->feature_ro_compat))
		printk("EXT2-fs warning: feature flags set on rev 0 fs, running e2fsck is recommended\n");
	if (u32 f = es->feature_incompat & ~EXT2_FEATURE_INCOMPAT_SUPP) {
		printk("EXT2-fs: %s: couldn't mount because of unsupported optional features (%x).\n", sb->s_id, f);
		return false;
	}
	// Features that matter only for writing are let through on a read-only mount; ext2_remount
	// tests them again before it allows writing.
	if (u32 f = es->feature_ro_compat & ~EXT2_FEATURE_RO_COMPAT_SUPP; f && !(sb->s_flags & MS_RDONLY)) {
		printk("EXT2-fs: %s: couldn't mount RDWR because of unsupported optional features (%x).\n", sb->s_id, f);
		return false;
	}
	return true;
}

// Moves the mount to the filesystem's block size when it is not the one the
// superblock was read with (*blocksize), reading the superblock again into
// sbi. 0 with *blocksize updated, or -EINVAL.
int settle_block_size(struct super_block *sb, struct ext2_mount_info *sbi, int *blocksize)
{
	const struct ext3_disk_super *es = sbi->s_es;
	// A log size past 6 would shift beyond any block size: refused as a
	// size the device cannot take.
	if (es->log_block_size <= 6 && (EXT2_MIN_BLOCK_SIZE << es->log_block_size) == (unsigned)*blocksize)
		return 0;
	// Worked out before the buffer is released, because es points into it. A log size of 2 gives
	// 1024 << 2 = 4096.
	unsigned want = es->log_block_size > 6 ? 0 : EXT2_MIN_BLOCK_SIZE << es->log_block_size;
	brelse(sbi->s_sbh);
	// Cleared so that release_sbi does not release the same buffer again if a step below fails.
	sbi->s_sbh = nullptr;
	if (!want || want > PAGE_SIZE || !sb_set_blocksize(sb, (int)want)) {
		printk(KERN_ERR "EXT2-fs: blocksize too small for device.\n");
		return -EINVAL;
	}
	*blocksize = (int)want;
	unsigned long offset;
	// At another block size the superblock sits in another block and at another offset, so buffer
	// and s_es are both replaced. Pointers into the old buffer are dead from here on.
	struct buffer_head *bh = ext3_read_super_block(sb, sbi->s_sb_block, *blocksize, &offset);
	if (!bh) {
		printk("EXT2-fs: Couldn't read superblock on 2nd try.\n");
		return -EINVAL;
	}
	sbi->s_sbh = bh;
	sbi->s_es = (struct ext3_disk_super *)(bh->data + offset);
	if (sbi->s_es->magic != EXT2_SUPER_MAGIC) {
		printk("EXT2-fs: Magic mismatch, very weird !\n");
		return -EINVAL;
	}
	return 0;
}

// The inode size, fragments and the group geometry from the superblock,
// each checked against the block size before it is used. 0 or -EINVAL.
int read_geometry(struct super_block *sb, struct ext2_mount_info *sbi, int blocksize, int silent)
{
	const struct ext3_disk_super *es = sbi->s_es;
	// Revision 0 has fixed values for both; later revisions keep them in the superblock, and the
	// size is checked because it is a divisor below.
	if (es->rev_level == 0) {
		sbi->s_inode_size = EXT2_GOOD_OLD_INODE_SIZE;
		sbi->s_first_ino = EXT2_GOOD_OLD_FIRST_INO;
	} else {
		sbi->s_inode_size = es->inode_size;
		sbi->s_first_ino = (int)es->first_ino;
		if (!ext3_inode_size_valid(sbi->s_inode_size, blocksize)) {
			printk("EXT2-fs: unsupported inode size: %d\n", sbi->s_inode_size);
			return -EINVAL;
		}
	}
	// Bounds the shift on the next line, as settle_block_size does for the block size.
	if (es->log_frag_size > 6)
		return cant_find_ext2(sb, silent);
	sbi->s_frag_size = EXT2_MIN_BLOCK_SIZE << es->log_frag_size;
	sbi->s_frags_per_block = sb->s_blocksize / sbi->s_frag_size;
	sbi->s_blocks_per_group = es->blocks_per_group;
	sbi->s_frags_per_group = es->frags_per_group;
	sbi->s_inodes_per_group = es->inodes_per_group;
	sbi->s_inodes_per_block = sb->s_blocksize / sbi->s_inode_size;
	// Both values are tested before the division that follows. With 1024-byte blocks and 128-byte
	// inodes there are 8 inodes per block, so 2048 inodes per group take 256 table blocks.
	if (!sbi->s_inodes_per_block || !sbi->s_inodes_per_group)
		return cant_find_ext2(sb, silent);
	sbi->s_itb_per_group = sbi->s_inodes_per_group / sbi->s_inodes_per_block;
	sbi->s_desc_per_block = sb->s_blocksize / sizeof(struct ext3_disk_group);
	sbi->s_mount_state = es->state;
	// Block numbers take 4 bytes and descriptors 32, hence 2 and 5 less than the bits of the block
	// size.
	sbi->s_addr_per_block_bits = sb->s_blocksize_bits - 2;
	sbi->s_desc_per_block_bits = sb->s_blocksize_bits - 5;
	if (sb->s_blocksize != sbi->s_sbh->size) {
		if (!silent)
			printk("VFS: Unsupported blocksize on dev %s.\n", sb->s_id);
		return -EINVAL;
	}
	// Fragments smaller or larger than a block are refused, so from here on the two sizes are
	// equal.
	if (sb->s_blocksize != sbi->s_frag_size) {
		printk("EXT2-fs: fragsize %lu != blocksize %lu (not supported yet)\n", sbi->s_frag_size,
		       sb->s_blocksize);
		return -EINVAL;
	}
	// A group's bitmap is one block with a bit for each item, so 1024-byte blocks allow at most
	// 8192. The same bound holds for fragments and inodes below.
	if (sbi->s_blocks_per_group > 8 * sb->s_blocksize) {
		printk("EXT2-fs: #blocks per group too big: %lu\n", sbi->s_blocks_per_group);
		return -EINVAL;
	}
	if (sbi->s_frags_per_group > 8 * sb->s_blocksize) {
		printk("EXT2-fs: #fragments per group too big: %lu\n", sbi->s_frags_per_group);
		return -EINVAL;
	}
	if (sbi->s_inodes_per_group > 8 * sb->s_blocksize) {
		printk("EXT2-fs: #inodes per group too big: %lu\n", sbi->s_inodes_per_group);
		return -EINVAL;
	}
	// Zero has to be refused before the division for the group count.
	if (!sbi->s_blocks_per_group)
		return cant_find_ext2(sb, silent);
	// A block count at or below the first data block would wrap the group
	// count to billions of descriptors.
	if (es->blocks_count <= es->first_data_block)
		return cant_find_ext2(sb, silent);
	// Rounds up, so a short last group counts: 20000 blocks from block 1 on, at 8192 per group,
	// give 19998 / 8192 + 1 = 3 groups.
	sbi->s_groups_count = (u32)(es->blocks_count - es->first_data_block - 1) / sbi->s_blocks_per_group + 1;
	// Rounds up as well: with 32 descriptors per block, 32 groups need one block and 33 need two.
	sbi->s_gdb_count = (sbi->s_groups_count + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block;
	return 0;
}

// The group descriptor blocks (after the superblock, or in their meta
// group) and the per-group directory debts, checked. 0, -ENOMEM or
// -EINVAL.
int read_group_descriptors(struct super_block *sb, struct ext2_mount_info *sbi)
{
	const struct ext3_disk_super *es = sbi->s_es;
	// Zeroed, so that after a failed read release_sbi can tell the blocks that were read from the
	// rest. Nothing is released in this function itself.
	sbi->s_group_desc = (struct buffer_head **)kzalloc(sbi->s_gdb_count * sizeof(void *), GFP_KERNEL);
	if (!sbi->s_group_desc) {
		printk("EXT2-fs: not enough memory\n");
		return -ENOMEM;
	}
	sbi->s_debts = (u8 *)kzalloc(sbi->s_groups_count, GFP_KERNEL);
	if (!sbi->s_debts) {
		printk("EXT2-fs: not enough memory\n");
		return -ENOMEM;
	}
	// s_sb_block counts in units of 1024 bytes. Location 1 is block 1 with 1024-byte blocks, but
	// block 0 with 4096-byte ones, and the descriptors start in the block after it.
	unsigned long sb_blocknr = (u64)sbi->s_sb_block * EXT2_MIN_BLOCK_SIZE / sb->s_blocksize;
	for (unsigned long i = 0; i < sbi->s_gdb_count; i++) {
		unsigned long block = sb_blocknr + i + 1;
		// From first_meta_bg on, each descriptor block lies in the first group it describes,
		// behind that group's superblock copy if there is one. With 32 descriptors per block, i =
		// 2 is found in group 64.
		if ((es->feature_incompat & EXT2_FEATURE_INCOMPAT_META_BG) && i >= es->first_meta_bg) {
			unsigned long g = i * sbi->s_desc_per_block;
			block = g * sbi->s_blocks_per_group + es->first_data_block + (ext2_bg_has_super(sb, g) ? 1 : 0);
		}
		sbi->s_group_desc[i] = __bread(sb->s_bdev, block, sb->s_blocksize);
		if (!sbi->s_group_desc[i]) {
			printk("EXT2-fs: unable to read group descriptors\n");
			return -EINVAL;
		}
	}
	// Only now, as the check goes through every group's descriptor.
	if (!ext2_check_descriptors(sb)) {
		printk("EXT2-fs: group descriptors corrupted!\n");
		return -EINVAL;
	}
	return 0;
}

// The mount's generation counter, locks and reservation windows, with the
// window that is always there, at block 0.
void init_mount_state(struct super_block *sb, struct ext2_mount_info *sbi)
{
	sbi->s_next_generation = random32();
	spin_lock_init(&sbi->s_next_gen_lock);
	struct ext2_mount_info::blockgroup_lock *bgl = &sbi->s_blockgroup_lock;
	for (int i = 0; i < 128; i++)
		__spin_lock_init(&bgl->locks[i].lock, "&bgl->locks[i].lock", nullptr);
	spin_lock_init(&sbi->s_rsv_window_lock);
	// The tree has to be empty and the window filled in before ext2_rsv_window_add links it.
	sbi->s_rsv_window_root = RB_ROOT;
	sbi->s_rsv_window_head.rsv_start = 0;
	sbi->s_rsv_window_head.rsv_end = 0;
	sbi->s_rsv_window_head.rsv_alloc_hit = 0;
	sbi->s_rsv_window_head.rsv_goal_size = 0;
	ext2_rsv_window_add(sb, &sbi->s_rsv_window_head);
}

// The free-block, free-inode and directory counters from the descriptors.
// 0, or -EINVAL with none of them left set up.
int init_counters(struct super_block *sb, struct ext2_mount_info *sbi)
{
	// Counts through the group descriptors, so these have to be loaded. Each later failure
	// destroys the counters already set up, since release_sbi skips them while the flag is false.
	int err = percpu_counter_init(&sbi->s_freeblocks_counter, (s64)ext2_count_free_blocks(sb));
	if (!err) {
		err = percpu_counter_init(&sbi->s_freeinodes_counter, (s64)ext2_count_free_inodes(sb));
		if (err)
			percpu_counter_destroy(&sbi->s_freeblocks_counter);
	}
	if (!err) {
		err = percpu_counter_init(&sbi->s_dirs_counter, (s64)ext2_count_dirs(sb));
		if (err) {
			percpu_counter_destroy(&sbi->s_freeblocks_counter);
			percpu_counter_destroy(&sbi->s_freeinodes_counter);
		}
	}
	if (err) {
		printk(KERN_ERR "EXT2-fs: insufficient memory\n");
		return -EINVAL;
	}
	// Set last: from here on release_sbi destroys all three counters.
	sbi->s_counters_ready = true;
	return 0;
}

// The root directory's inode, checked, as the mount's root dentry. 0 or
// the error, with the inode let go.
int load_root(struct super_block *sb)
{
	struct inode *root = ext2_iget(sb, EXT2_ROOT_INO);
	if (IS_ERR(root))
		return (int)PTR_ERR(root);
	// A root that is not a directory, or has no blocks or no size, cannot be used to reach
	// anything, so the mount is refused.
	if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size) {
		iput(root);
		printk(KERN_ERR "EXT2-fs: corrupt root inode, run e2fsck\n");
		return -EINVAL;
	}
	sb->s_root = d_alloc_root(root);
	if (!sb->s_root) {
		// No dentry has taken over the inode, so its reference is given back here.
		iput(root);
		printk(KERN_ERR "EXT2-fs: get root inode failed\n");
		return -ENOMEM;
	}
	return 0;
}

// Mounts the ext2 filesystem on sb's device with the options in data:
// reads and checks the superblock and the group descriptors and opens the
// root. 0, or an error with nothing left held.
int ext2_fill_super(struct super_block *sb, void *data, int silent)
{
	char *options = (char *)data;
	// The location is needed to read the superblock at all, so it is taken first; the other
	// options wait until the superblock's defaults are known.
	unsigned long sb_block = ext2_get_sb_location(&options);
	auto *sbi = (struct ext2_mount_info *)kzalloc(sizeof(struct ext2_mount_info), GFP_KERNEL);
	if (!sbi)
		return -ENOMEM;
	// Set at once, because EXT2_SB and release_sbi find the state through it.
	sb->s_fs_info = sbi;
	sbi->s_sb_block = sb_block;
	// The failures below that do not set err themselves return this value.
	int err = -EINVAL;

	// A first guess, enough to find the superblock; settle_block_size moves to the real size
	// later.
	int blocksize = sb_min_blocksize(sb, EXT2_MIN_BLOCK_SIZE);
	if (!blocksize) {
		printk("EXT2-fs: unable to set blocksize\n");
		goto failed;
	}
	{
		unsigned long offset;
		struct buffer_head *bh = ext3_read_super_block(sb, sb_block, blocksize, &offset);
		if (!bh) {
			printk("EXT2-fs: unable to read superblock\n");
			goto failed;
		}
		sbi->s_sbh = bh;
		sbi->s_es = (struct ext3_disk_super *)(bh->data + offset);
	}
	sb->s_magic = sbi->s_es->magic;
	if (sbi->s_es->magic != EXT2_SUPER_MAGIC) {
		err = cant_find_ext2(sb, silent);
		goto failed;
	}
	// Defaults first, then the options, so that an option given at mount overrides the superblock.
	set_default_options(sbi);
	if (!ext2_parse_options(options, sbi))
		goto failed;
	sb->s_flags &= ~MS_POSIXACL;
	if (!check_super_features(sb, sbi->s_es))
		goto failed;
	// Everything after this line depends on the final block size: the largest file, the geometry
	// and the place of the descriptors.
	if ((err = settle_block_size(sb, sbi, &blocksize)))
		goto failed;
	sb->s_maxbytes = (u64)ext2_max_size(sb->s_blocksize_bits);
	// The geometry comes first, since it supplies the counts and divisors with which the
	// descriptors are read.
	if ((err = read_geometry(sb, sbi, blocksize, silent)) || (err = read_group_descriptors(sb, sbi)))
		goto failed;
	init_mount_state(sb, sbi);
	if ((err = init_counters(sb, sbi)))
		goto failed;

	// The tables have to be in place before load_root, because reading the root inode allocates it
	// through alloc_inode.
	sb->s_op = &ext2_sops;
	sb->s_export_op = &ext2_export_ops;
	sb->s_xattr = ext2_xattr_handlers;
	// In nanoseconds, so timestamps have a granularity of one second, in line with the zero
	// nanoseconds stored with each change time.
	sb->s_time_gran = 1000000000;
	// The last step that can fail. The code at failed therefore never has a root dentry to
	// release.
	if ((err = load_root(sb)))
		goto failed;
	if (sbi->s_es->feature_compat & EXT2_FEATURE_COMPAT_HAS_JOURNAL)
		ext2_warning(sb, "ext2_fill_super", "mounting ext3 filesystem as ext2");
	// Left to the end because it may write to the device: a mount that fails earlier does not
	// raise the mount count.
	if (ext2_setup_super(sb, sbi->s_es, sb->s_flags & MS_RDONLY))
		sb->s_flags |= MS_RDONLY;
	return 0;

failed:
	// The operations use the state behind s_fs_info, so the table is taken off before that state
	// is freed.
	sb->s_op = nullptr;
	release_sbi(sb);
	return err;
}

void ext2_put_super(struct super_block *sb)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	ext2_xattr_put_super(sb);
	if (!(sb->s_flags & MS_RDONLY)) {
		// ext2_write_super cleared the valid flag while the filesystem was in use. The state kept
		// since mounting puts it back if it was set then, together with any error flag ext2_error
		// added.
		sbi->s_es->state = sbi->s_mount_state;
		ext2_sync_super(sb, sbi->s_es);
	}
	// Has to follow the write above, which still needs s_sbh and s_es.
	release_sbi(sb);
}

int ext2_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct super_block *sb = dentry->d_sb;
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	unsigned long overhead = 0;
	// With minixdf the overhead stays 0 and f_blocks is the full block count.
	if (!(sbi->s_mount_opt & opt_minix_df)) {
		// The sum runs over all groups, so it is kept and worked out again only when the block
		// count differs from the one it was made for.
		if (sbi->s_blocks_last != es->blocks_count) {
			__atomic_thread_fence(__ATOMIC_ACQUIRE);
			overhead = es->first_data_block;
			for (unsigned long g = 0; g < sbi->s_groups_count; g++)
				overhead += ext2_bg_has_super(sb, g) + ext2_bg_num_gdb(sb, g);
			// Each group has two bitmap blocks and its inode table: 3 groups with 256 table blocks
			// add 3 * 258 = 774.
			overhead += sbi->s_groups_count * (2 + sbi->s_itb_per_group);
			sbi->s_overhead_last = overhead;
			// Keeps the order of the stores: the overhead is in place before the block count that
			// marks it as current.
			__atomic_thread_fence(__ATOMIC_RELEASE);
			sbi->s_blocks_last = es->blocks_count;
		}
		overhead = sbi->s_overhead_last;
	}
	buf->f_type = EXT2_SUPER_MAGIC;
	buf->f_bsize = (long)sb->s_blocksize;
	buf->f_blocks = es->blocks_count - overhead;
	unsigned long free_blocks = ext2_count_free_blocks(sb);
	buf->f_bfree = free_blocks;
	es->free_blocks_count = (u32)free_blocks;
	// The counts are unsigned, so with fewer free blocks than reserved ones the difference would
	// wrap to a huge number; 0 is reported instead.
	buf->f_bavail = free_blocks < es->r_blocks_count ? 0 : free_blocks - es->r_blocks_count;
	buf->f_files = es->inodes_count;
	unsigned long free_inodes = ext2_count_free_inodes(sb);
	buf->f_ffree = free_inodes;
	es->free_inodes_count = (u32)free_inodes;
	buf->f_namelen = EXT2_NAME_LEN;
	u64 lo, hi;
	memcpy(&lo, es->uuid, 8);
	memcpy(&hi, es->uuid + 8, 8);
	// Folds the 16 bytes of the UUID into 64 bits, so the id stays the same from mount to mount.
	u64 fsid = lo ^ hi;
	buf->f_fsid.val[0] = (int)(u32)fsid;
	buf->f_fsid.val[1] = (int)(u32)(fsid >> 32);
	return 0;
}

int ext2_remount(struct super_block *sb, int *flags, char *data)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	// Parsing writes straight into sbi, even when it fails later on, so everything it can change
	// is saved for the restore below.
	const unsigned long old_opts = sbi->s_mount_opt, old_flags = sb->s_flags;
	const u32 old_resuid = sbi->s_resuid, old_resgid = sbi->s_resgid;
	int err = 0;
	if (!ext2_parse_options(data, sbi)) {
		err = -EINVAL;
		goto restore;
	}
	sb->s_flags &= ~MS_POSIXACL;
	// No switch between read-only and read-write: the new options are already in effect and
	// nothing is written.
	if ((*flags & MS_RDONLY) == (sb->s_flags & MS_RDONLY))
		return 0;
	if (*flags & MS_RDONLY) {
		// Nothing to put back if the superblock is still marked valid, or if it was not valid when
		// mounted.
		if ((es->state & EXT2_VALID_FS) || !(sbi->s_mount_state & EXT2_VALID_FS))
			return 0;
		es->state = sbi->s_mount_state;
		es->mtime = (u32)get_seconds();
	} else {
		if (u32 f = es->feature_ro_compat & ~EXT2_FEATURE_RO_COMPAT_SUPP) {
			printk("EXT2-fs: %s: couldn't remount RDWR because of unsupported optional features (%x).\n",
			       sb->s_id, f);
			err = -EROFS;
			goto restore;
		}
		// Taken afresh from the superblock, as ext2_setup_super bases its warnings on it and
		// ext2_put_super later writes it back.
		sbi->s_mount_state = es->state;
		// The read-only flag goes only if the filesystem may be written; a revision that is too
		// high leaves it set.
		if (!ext2_setup_super(sb, es, 0))
			sb->s_flags &= ~MS_RDONLY;
	}
	ext2_sync_super(sb, es);
	return 0;
restore:
	sbi->s_mount_opt = old_opts;
	sbi->s_resuid = old_resuid;
	sbi->s_resgid = old_resgid;
	sb->s_flags = old_flags;
	return err;
}

int ext2_show_options(struct seq_file *m, struct vfsmount *mnt)
{
	ext2_list_options(m, EXT2_SB(mnt->mnt_sb));
	return 0;
}

struct inode *ext2_alloc_inode(struct super_block *sb)
{
	// The slab constructor init_once has prepared the locks, so only the fields that have to start
	// afresh for each inode are set here.
	auto *ei = (struct ext2_incore_inode *)kmem_cache_alloc(ext2_inode_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	ei->i_block_alloc_info = nullptr;
	ei->vfs_inode.i_version = 1;
	return &ei->vfs_inode;
}

// EXT2_I leads from the embedded VFS inode back to the object that came from the cache.
void ext2_destroy_inode(struct inode *inode) { kmem_cache_free(ext2_inode_cachep, EXT2_I(inode)); }

void ext2_clear_inode(struct inode *inode)
{
	struct ext2_incore_inode *ei = EXT2_I(inode);
	// Has to come before the kfree: the reservation window is part of the block that is freed.
	ext2_discard_reservation(inode);
	kfree(ei->i_block_alloc_info);
	ei->i_block_alloc_info = nullptr;
}

// Runs when the slab sets up its objects, not at each allocation. An inode therefore has to go
// back to the cache with its locks free.
void init_once(void *p)
{
	auto *ei = (struct ext2_incore_inode *)p;
	init_rwsem(&ei->xattr_sem);
	rwlock_init(&ei->i_meta_lock);
	mutex_init(&ei->truncate_mutex);
	inode_init_once(&ei->vfs_inode);
}

// get_sb_bdev opens the device and calls ext2_fill_super if it is not mounted yet.
int ext2_get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
		struct vfsmount *mnt)
{
	return get_sb_bdev(fs_type, flags, dev_name, data, ext2_fill_super, mnt);
}

struct file_system_type ext2_fs_type = {
	.name = "ext2",
	.fs_flags = FS_REQUIRES_DEV,
	.get_sb = ext2_get_sb,
	.kill_sb = kill_block_super,
};

} // namespace

// One cache for all ext2 mounts, created before the type is registered.
struct mb_cache *ext2_xattr_cache;

const struct super_operations ext2_sops = {
	.alloc_inode = ext2_alloc_inode,
	.destroy_inode = ext2_destroy_inode,
	.write_inode = ext2_write_inode,
	.delete_inode = ext2_delete_inode,
	.put_super = ext2_put_super,
	.write_super = ext2_write_super,
	.statfs = ext2_statfs,
	.remount_fs = ext2_remount,
	.clear_inode = ext2_clear_inode,
	.show_options = ext2_show_options,
};

// The number comes from a file handle and may be out of date, so it is checked before any inode is
// read. The caller owns the reference returned.
struct inode *ext2_nfs_get_inode(struct super_block *sb, u64 ino, u32 generation)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	// Reserved inodes are refused except the root: with a first inode of 11, number 5 is stale but
	// 2 is accepted. Number 0 falls under the same test.
	if ((ino < (u64)sbi->s_first_ino && ino != EXT2_ROOT_INO) || ino > sbi->s_es->inodes_count)
		return (struct inode *)ERR_PTR(-ESTALE);
	struct inode *inode = ext2_iget(sb, (unsigned long)ino);
	if (IS_ERR(inode))
		return inode;
	// A different generation means the number has been given to another file since. Generation 0
	// in the handle skips the comparison.
	if (generation && inode->i_generation != generation) {
		iput(inode);
		return (struct inode *)ERR_PTR(-ESTALE);
	}
	return inode;
}

namespace {

struct dentry *ext2_fh_to_dentry(struct super_block *sb, u32 *fh, int fh_len, int fh_type)
{
	return generic_fh_to_dentry(sb, fh, fh_len, fh_type, ext2_nfs_get_inode);
}

struct dentry *ext2_fh_to_parent(struct super_block *sb, u32 *fh, int fh_len, int fh_type)
{
	return generic_fh_to_parent(sb, fh, fh_len, fh_type, ext2_nfs_get_inode);
}

} // namespace

// Handles are encoded the generic way (number and generation).
const struct export_operations ext2_export_ops = {
	.fh_to_dentry = ext2_fh_to_dentry,
	.fh_to_parent = ext2_fh_to_parent,
	.get_parent = ext2_get_parent,
};

// Not under the global kernel lock: here that lock is a spinlock, and the
// write below sleeps on the device.
void ext2_write_super(struct super_block *sb)
{
	if (!(sb->s_flags & MS_RDONLY)) {
		struct ext3_disk_super *es = EXT2_SB(sb)->s_es;
		// The first write while the valid flag is still set takes it off and waits for the device,
		// so a crash from then on leaves the filesystem marked as not properly unmounted.
		if (es->state & EXT2_VALID_FS) {
			es->state &= (u16)~EXT2_VALID_FS;
			es->free_blocks_count = (u32)ext2_count_free_blocks(sb);
			es->free_inodes_count = (u32)ext2_count_free_inodes(sb);
			es->mtime = (u32)get_seconds();
			ext2_sync_super(sb, es);
		} else {
			// Later calls only stamp the time and leave the buffer to normal writeback; the free
			// counts are not refreshed here.
			es->wtime = (u32)get_seconds();
			mark_buffer_dirty(EXT2_SB(sb)->s_sbh);
		}
	}
	sb->s_dirt = 0;
}

// Returns to the caller unless the mount asks for a panic, so the caller still has to handle its
// own failure.
void ext2_error(struct super_block *sb, const char *function, const char *fmt, ...)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	if (!(sb->s_flags & MS_RDONLY)) {
		// Recorded twice: in the superblock for now, and in s_mount_state because ext2_put_super
		// overwrites the superblock's state with it. The write precedes the panic below, so the
		// mark is not lost.
		sbi->s_mount_state |= EXT2_ERROR_FS;
		es->state |= EXT2_ERROR_FS;
		ext2_sync_super(sb, es);
	}
	va_list args;
	va_start(args, fmt);
	printk(KERN_CRIT "EXT2-fs error (device %s): %s: ", sb->s_id, function);
	vprintk(fmt, args);
	printk("\n");
	va_end(args);
	if (sbi->s_mount_opt & opt_errors_panic)
		panic("EXT2-fs panic from previous error\n");
	if (sbi->s_mount_opt & opt_errors_ro) {
		printk("Remounting filesystem read-only\n");
		// From here on the superblock is no longer written, as ext2_write_super and ext2_put_super
		// test this flag.
		sb->s_flags |= MS_RDONLY;
	}
}

// Only logs: unlike ext2_error it changes neither the state nor the mount flags.
void ext2_warning(struct super_block *sb, const char *function, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	printk(KERN_WARNING "EXT2-fs warning (device %s): %s: ", sb->s_id, function);
	vprintk(fmt, args);
	printk("\n");
	va_end(args);
}

// Does nothing from revision 1 on. The change is made in the superblock's buffer, which is not
// marked dirty here.
void ext2_update_dynamic_rev(struct super_block *sb)
{
	struct ext3_disk_super *es = EXT2_SB(sb)->s_es;
	if (es->rev_level > 0)
		return;
	ext2_warning(sb, "ext2_update_dynamic_rev",
		     "updating to rev %d because of new feature flag, running e2fsck is recommended", 1);
	// Revision 0 takes these two as fixed, but read_geometry reads them from the superblock for
	// later revisions, so they are filled in with the same values.
	es->first_ino = EXT2_GOOD_OLD_FIRST_INO;
	es->inode_size = EXT2_GOOD_OLD_INODE_SIZE;
	es->rev_level = 1;
}

// After ext3's (a filesystem-level call): a root mount without a type
// tries ext3 first, so an ext3 root keeps its journal.
static int __init init_ext2_fs(void)
{
	ext2_xattr_cache = mb_cache_create("ext2_xattr", nullptr, sizeof(struct mb_cache_entry), 1, 6);
	if (!ext2_xattr_cache)
		return -ENOMEM;
	ext2_inode_cachep = kmem_cache_create("ext2_inode_cache", sizeof(struct ext2_incore_inode), 0,
					      SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, init_once);
	if (!ext2_inode_cachep) {
		mb_cache_destroy(ext2_xattr_cache);
		ext2_xattr_cache = nullptr;
		return -ENOMEM;
	}
	// Comes last because a mount may follow at once and needs both caches. If it fails they are
	// destroyed and the pointers cleared.
	int err = register_filesystem(&ext2_fs_type);
	if (err) {
		kmem_cache_destroy(ext2_inode_cachep);
		mb_cache_destroy(ext2_xattr_cache);
		ext2_inode_cachep = nullptr;
		ext2_xattr_cache = nullptr;
	}
	return err;
}
device_initcall(init_ext2_fs);
