// The ext3 type: mounting (superblock checks, descriptors, journal, root),
// the superblock operations, statistics and remount.
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/bug.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/exportfs.h>
#include <quarn/ext3_fs.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/hexdump.h>
#include <quarn/init.h>
#include <quarn/jbd.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/mbcache.h>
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

#include "ext3_internal.h"

namespace {

// Created by init_ext3_fs before the filesystem type is registered, so it exists before the first
// mount can allocate an inode.
struct kmem_cache *ext3_inode_cachep;

// The high bits of the group number pick the descriptor block and the low bits the slot in it.
// With 128 descriptors per block, group 300 is slot 44 of block 2. The mask works only because the
// number per block is a power of two.
struct ext3_disk_group *group_desc(struct ext3_fs_info *sbi, unsigned long group)
{
	struct buffer_head *bh = sbi->s_group_desc[group >> sbi->s_desc_per_block_bits];
	return (struct ext3_disk_group *)bh->data + (group & (sbi->s_desc_per_block - 1));
}

// Refreshes the free totals and the write time in the superblock buffer before marking it dirty.
// With sync it also waits for the write. A failed write is only logged, so callers do not learn of
// it.
void ext3_write_superblock(struct super_block *sb, int sync)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	// settle_block_size leaves no buffer attached while it changes the block size.
	if (!sbi->s_sbh)
		return;
	const unsigned long fb = ext3_sum_free_blocks(sb), fi = ext3_sum_free_inodes(sb);
	sbi->s_es->wtime = (u32)get_seconds();
	sbi->s_es->free_blocks_count = (u32)fb;
	sbi->s_es->free_inodes_count = (u32)fi;
	mark_buffer_dirty(sbi->s_sbh);
	if (sync && sync_dirty_buffer(sbi->s_sbh))
		printk(KERN_ERR "EXT3-fs: I/O error while writing superblock for %s.\n", sb->s_id);
}

// Stops at the first group whose bitmaps or inode table lie outside it. The report goes through
// the error policy, which runs here before any journal is open.
bool check_descriptors(struct super_block *sb)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	const struct ext3_disk_super *es = sbi->s_es;
	unsigned long first = es->first_data_block;
	for (unsigned long g = 0; g < sbi->s_groups_count; g++, first += sbi->s_blocks_per_group) {
		// The last group may be short, so its end comes from the total count. With 20000 blocks,
		// first data block 1 and 8192 per group, the third group runs from 16385 to 19999.
		unsigned long last = g == sbi->s_groups_count - 1 ? es->blocks_count - 1
								     : first + sbi->s_blocks_per_group - 1;
		const struct ext3_disk_group *gd = group_desc(sbi, g);
		const char *what = nullptr;
		unsigned long block = 0;
		if (gd->block_bitmap < first || gd->block_bitmap > last)
			what = "Block bitmap", block = gd->block_bitmap;
		else if (gd->inode_bitmap < first || gd->inode_bitmap > last)
			what = "Inode bitmap", block = gd->inode_bitmap;
		else if (gd->inode_table < first || gd->inode_table + sbi->s_itb_per_group - 1 > last)
			what = "Inode table", block = gd->inode_table;
		if (what) {
			ext3_report_error(sb, "ext3_check_descriptors", "%s for group %lu not in group (block %lu)!",
					  what, g, block);
			return false;
		}
	}
	return true;
}

// The largest file size for a block of 2^bits bytes: the smaller of what the block map can address
// and what a 32-bit count of 512-byte sectors can record. With 1 KiB blocks the map is the limit,
// at a little over 16 GiB; with 4 KiB blocks the sector count is, at just under 2 TiB.
loff_t max_size(int bits)
{
	// Block numbers take 4 bytes, so a block holds a quarter as many of them as it has bytes: 1024
	// for 4 KiB.
	const u64 a = 1ull << (bits - 2);
	// Twelve direct blocks, then those reached through single, double and triple indirection.
	u64 meta = 12 + a + a * a + a * a * a;
	u64 by_map = meta << bits;
	// The indirect blocks are charged to the file as well, so they come off the limit: one for the
	// single tree, 1 + a for the double and 1 + a + a * a for the triple, which adds up to 3 + 2a
	// + a * a.
	u64 by_blocks = (((u64)0xFFFFFFFF >> (bits - 9)) - (3 + 2 * a + a * a)) << bits;
	u64 res = by_map < by_blocks ? by_map : by_blocks;
	// loff_t is signed, so the result is capped at its largest positive value.
	return res > (u64)0x7FFFFFFFFFFFFFFFll ? 0x7FFFFFFFFFFFFFFFll : (loff_t)res;
}

// The superblock's device numbers: major in bits 8-19, minor in 0-7 and 20-31.
u32 decode_disk_dev(u32 dev)
{
	// For example, 0x100803 gives major 8 and minor 0x103: the low byte 0x03 joined with 0x100
	// from the upper bits.
	return MKDEV((dev & 0xfff00) >> 8, (dev & 0xff) | ((dev >> 12) & 0xfff00));
}

// Dirty blocks are written out before the cache is dropped, and the claim is given up before the
// device is closed. Clearing the pointer makes a second call do nothing.
void release_journal_device(struct ext3_fs_info *sbi)
{
	if (!sbi->s_journal_device)
		return;
	// Its cached blocks would otherwise be seen by the device's next user.
	sync_blockdev(sbi->s_journal_device);
	invalidate_bdev(sbi->s_journal_device);
	bd_release(sbi->s_journal_device);
	blkdev_put(sbi->s_journal_device);
	sbi->s_journal_device = nullptr;
}

// Undoes as much of a mount as was set up, for both a failed ext3_fill_super and ext3_put_super.
// Each part is tested because a failure can come at any stage. The journal must already be
// destroyed, since the device it may live on is closed here.
void release_sbi(struct super_block *sb)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	if (!sbi)
		return;
	if (sbi->s_group_desc) {
		// The array was zeroed when allocated, so slots that were never read are null, which
		// brelse ignores.
		for (unsigned long i = 0; i < sbi->s_gdb_count; i++)
			brelse(sbi->s_group_desc[i]);
		kfree(sbi->s_group_desc);
	}
	release_journal_device(sbi);
	brelse(sbi->s_sbh);
	// Set only once all three counters exist; init_mount_counters cleans up after itself when one
	// of them fails.
	if (sbi->s_counters_ready) {
		percpu_counter_destroy(&sbi->s_freeblocks_counter);
		percpu_counter_destroy(&sbi->s_freeinodes_counter);
		percpu_counter_destroy(&sbi->s_dirs_counter);
	}
	sb->s_fs_info = nullptr;
	kfree(sbi);
}

// Used when a journal is opened and again on remount, when it is already running; hence the lock
// around the interval and the flags.
void ext3_apply_journal_options(struct super_block *sb, struct jbd_journal *journal)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	spin_guard g(journal->j_state_lock);
	// Zero means no commit interval was given, and the journal keeps its own.
	if (sbi->s_commit_jiffies)
		journal->j_commit_interval = sbi->s_commit_jiffies;
	if (sbi->s_mount_options & EXT3_MOUNT_BARRIER)
		journal->j_flags |= JBD_BARRIER;
	else
		journal->j_flags &= ~JBD_BARRIER;
}

// Moves an error recorded in the journal into the superblock. The superblock is written
// synchronously before the journal's record is cleared, so a crash between the two leaves the
// error on record in at least one place.
void clear_journal_err(struct super_block *sb)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	int err = journal_errno(sbi->s_journal);
	if (!err)
		return;
	char buf[16];
	ext3_report_warning(sb, "ext3_clear_journal_err", "Filesystem error recorded from previous mount: %s",
			    ext3_error_text(sb, err, buf));
	ext3_report_warning(sb, "ext3_clear_journal_err", "Marking fs in need of filesystem check.");
	sbi->s_state_bits |= EXT3_ERROR_FS;
	sbi->s_es->state |= EXT3_ERROR_FS;
	ext3_write_superblock(sb, 1);
	journal_clear_err(sbi->s_journal);
}

// An external journal: the device's own ext3 superblock names its length
// and must carry the UUID our superblock expects.
struct jbd_journal *ext3_open_device_journal(struct super_block *sb, u32 disk_dev)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	char name[BDEVNAME_SIZE];
	u32 dev = decode_disk_dev(disk_dev);
	struct block_device *bdev = open_by_devnum(dev, BDEV_MODE_READ | BDEV_MODE_WRITE);
	if (IS_ERR(bdev)) {
		printk(KERN_ERR "EXT3: failed to open journal device %s: %ld\n", __bdevname(dev, name), PTR_ERR(bdev));
		return (struct jbd_journal *)ERR_PTR(-EINVAL);
	}
	// The device is not yet in s_journal_device, so release_sbi would not close it and it has to
	// be closed here.
	if (bd_claim(bdev, sb)) {
		printk(KERN_ERR "EXT3: failed to claim external journal device.\n");
		blkdev_put(bdev);
		return (struct jbd_journal *)ERR_PTR(-EINVAL);
	}
	// From here the fill's unwinding lets the device go.
	sbi->s_journal_device = bdev;
	int blocksize = (int)sb->s_blocksize;
	// The journal is read and written in blocks of the filesystem's size, which cannot be smaller
	// than the device's sector.
	if (blocksize < (int)queue_hardsect_size(bdev_get_queue(bdev))) {
		printk(KERN_ERR "EXT3-fs: blocksize too small for journal device.\n");
		return (struct jbd_journal *)ERR_PTR(-EINVAL);
	}
	if (set_blocksize(bdev, blocksize)) {
		printk(KERN_ERR "EXT3-fs: blocksize too small for journal device.\n");
		return (struct jbd_journal *)ERR_PTR(-EINVAL);
	}
	// The superblock sits 1024 bytes into the device. With 1 KiB blocks that is block 1, offset 0;
	// with 4 KiB blocks it is block 0, offset 1024. The log starts in the block after it.
	unsigned long sb_block = 1024 / blocksize, offset = 1024 % blocksize;
	struct buffer_head *bh = __bread(bdev, sb_block, blocksize);
	if (!bh) {
		printk(KERN_ERR "EXT3-fs: couldn't read superblock of external journal\n");
		return (struct jbd_journal *)ERR_PTR(-EINVAL);
	}
	const struct ext3_disk_super *jes = (const struct ext3_disk_super *)(bh->data + offset);
	if (jes->magic != EXT3_SUPER_MAGIC || !(jes->feature_incompat & EXT3_FEATURE_INCOMPAT_JOURNAL_DEV)) {
		printk(KERN_ERR "EXT3-fs: external journal has bad superblock\n");
		brelse(bh);
		return (struct jbd_journal *)ERR_PTR(-EINVAL);
	}
	if (memcmp(jes->uuid, sbi->s_es->journal_uuid, 16)) {
		printk(KERN_ERR "EXT3-fs: journal UUID does not match\n");
		brelse(bh);
		return (struct jbd_journal *)ERR_PTR(-EINVAL);
	}
	// Copied out first, because jes points into the buffer released on the next line.
	u32 len = jes->blocks_count;
	brelse(bh);
	struct jbd_journal *journal = journal_init_dev(bdev, sb->s_bdev, sb_block + 1, (int)len, blocksize);
	if (!journal) {
		printk(KERN_ERR "EXT3-fs: failed to create device journal\n");
		return (struct jbd_journal *)ERR_PTR(-EINVAL);
	}
	// ext3_journal_end finds the superblock to report errors against through this pointer.
	journal->j_private = sb;
	struct buffer_head *jbh = journal->j_sb_buffer;
	// The journal's own superblock is read here so that its user count can be checked before
	// load_journal goes on to use the log.
	ll_rw_block(READ, 1, &jbh);
	wait_on_buffer(jbh);
	if (!buffer_uptodate(jbh)) {
		printk(KERN_ERR "EXT3-fs: I/O error on journal device\n");
		journal_destroy(journal);
		return (struct jbd_journal *)ERR_PTR(-EINVAL);
	}
	// The journal's fields are big-endian on disk. A count other than 1 is refused, zero included.
	if (u32 users = jbd_be32(journal->j_superblock->user_count); users != 1) {
		printk(KERN_ERR "EXT3-fs: External journal has more than one user (unsupported) - %d\n", (int)users);
		journal_destroy(journal);
		return (struct jbd_journal *)ERR_PTR(-EINVAL);
	}
	ext3_apply_journal_options(sb, journal);
	return journal;
}

// Opens the journal from its device or inode, brings it to a usable state and publishes it in
// s_journal. Until then each failure has to destroy the journal here, because ext3_fill_super does
// not do so when this step fails.
int load_journal(struct super_block *sb, unsigned long journal_devnum)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	// A read-only mount and a read-only device are different things: the log can still be replayed
	// under a read-only mount as long as the device accepts writes.
	bool really_ro = bdev_read_only(sb->s_bdev);
	u32 journal_dev = es->journal_dev;
	// A device number given at mount takes the place of the stored one, for a disk whose numbers
	// have changed.
	if (journal_devnum && journal_devnum != es->journal_dev) {
		printk(KERN_INFO "EXT3-fs: external journal device major/minor numbers have changed\n");
		journal_dev = (u32)journal_devnum;
	}
	if (es->feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER) {
		if (sb->s_flags & MS_RDONLY) {
			printk(KERN_INFO "EXT3-fs: INFO: recovery required on readonly filesystem.\n");
			if (really_ro) {
				printk(KERN_ERR "EXT3-fs: write access unavailable, cannot proceed.\n");
				return -EROFS;
			}
			printk(KERN_INFO "EXT3-fs: write access will be enabled during recovery.\n");
		}
	}
	// With both an inode and a device named there is no telling which log is the current one.
	if (es->journal_inum && journal_dev) {
		printk(KERN_ERR "EXT3-fs: filesystem has both journal and inode journals!\n");
		return -EINVAL;
	}
	struct jbd_journal *journal = journal_dev ? ext3_open_device_journal(sb, journal_dev)
						  : ext3_open_inode_journal(sb, es->journal_inum);
	if (IS_ERR(journal))
		return (int)PTR_ERR(journal);
	int err = 0;
	if (!really_ro && (sbi->s_mount_options & EXT3_MOUNT_UPDATE_JOURNAL)) {
		err = journal_update_format(journal);
		if (err) {
			printk(KERN_ERR "EXT3-fs: error updating journal.\n");
			journal_destroy(journal);
			return err;
		}
	}
	// Without the recovery flag the log holds nothing that must be replayed, so it is wiped before
	// loading. With the flag it is left intact for journal_load to replay.
	if (!(es->feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER))
		err = journal_wipe(journal, !really_ro);
	if (!err)
		err = journal_load(journal);
	if (err) {
		printk(KERN_ERR "EXT3-fs: error loading journal.\n");
		journal_destroy(journal);
		return err;
	}
	sbi->s_journal = journal;
	// Has to follow the assignment, since it reads the error through s_journal.
	clear_journal_err(sb);
	// The new number is stored only after the journal has loaded from it, so a mistaken option
	// does not reach the disk.
	if (journal_devnum && journal_devnum != es->journal_dev) {
		es->journal_dev = (u32)journal_devnum;
		sb->s_dirt = 1;
		ext3_write_superblock(sb, 1);
	}
	return 0;
}

// Turns an existing regular file into the journal. The superblock is changed only after
// journal_create has succeeded, so a failure leaves it as it was.
int create_journal(struct super_block *sb, unsigned long inum)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	if (sb->s_flags & MS_RDONLY) {
		printk(KERN_ERR "EXT3-fs: readonly filesystem when trying to create journal.\n");
		return -EROFS;
	}
	struct jbd_journal *journal = ext3_open_inode_journal(sb, inum);
	if (IS_ERR(journal))
		return (int)PTR_ERR(journal);
	printk(KERN_INFO "EXT3-fs: creating new journal on inode %u\n", (unsigned)inum);
	if (journal_create(journal)) {
		printk(KERN_ERR "EXT3-fs: error creating journal.\n");
		journal_destroy(journal);
		return -EIO;
	}
	sbi->s_journal = journal;
	// The feature flags set below belong to revision 1, so a revision 0 superblock is raised
	// first.
	ext3_update_dynamic_rev(sb);
	es->feature_incompat |= EXT3_FEATURE_INCOMPAT_RECOVER;
	es->feature_compat |= EXT3_FEATURE_COMPAT_HAS_JOURNAL;
	es->journal_inum = (u32)inum;
	sb->s_dirt = 1;
	ext3_write_superblock(sb, 1);
	return 0;
}

// The read-only parts of a mount's start; true asks for a read-only mount.
bool ext3_stamp_mount(struct super_block *sb, bool read_only)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	// Returns before anything is written, so a layout newer than this driver knows is left
	// untouched.
	if (es->rev_level > 1) {
		printk(KERN_ERR "EXT3-fs warning: revision level too high, forcing read-only mode\n");
		return true;
	}
	if (read_only)
		return false;
	// At most one of these warnings is printed, the first that applies, and none of them stops the
	// mount. A negative max_mnt_count switches the mount count test off, and a zero checkinterval
	// the time test.
	if (!(sbi->s_state_bits & EXT3_VALID_FS))
		printk(KERN_WARNING "EXT3-fs warning: mounting unchecked fs, running e2fsck is recommended\n");
	else if (sbi->s_state_bits & EXT3_ERROR_FS)
		printk(KERN_WARNING "EXT3-fs warning: mounting fs with errors, running e2fsck is recommended\n");
	else if (es->max_mnt_count >= 0 && es->mnt_count >= (u16)es->max_mnt_count)
		printk(KERN_WARNING "EXT3-fs warning: maximal mount count reached, running e2fsck is recommended\n");
	else if (es->checkinterval && es->lastcheck + es->checkinterval <= get_seconds())
		printk(KERN_WARNING "EXT3-fs warning: checktime reached, running e2fsck is recommended\n");
	// Zero is replaced with the default, so later mounts have a limit to compare with.
	if (!es->max_mnt_count)
		es->max_mnt_count = EXT3_DFL_MAX_MNT_COUNT;
	es->mnt_count++;
	es->mtime = (u32)get_seconds();
	ext3_update_dynamic_rev(sb);
	// The flag reaches the disk, by a synchronous write, before the mount is put to use. If the
	// machine then goes down, the next mount sees it and replays the log.
	es->feature_incompat |= EXT3_FEATURE_INCOMPAT_RECOVER;
	ext3_write_superblock(sb, 1);
	if (sbi->s_mount_options & EXT3_MOUNT_DEBUG)
		printk(KERN_INFO "[EXT3 FS bs=%lu, gc=%lu, bpg=%lu, ipg=%lu, mo=%04lx]\n", sb->s_blocksize,
		       sbi->s_groups_count, sbi->s_blocks_per_group, sbi->s_inodes_per_group,
		       sbi->s_mount_options);
	return false;
}

// Flushes the log with updates held off, then drops the recovery flag if the mount is read-only. A
// read-write mount keeps the flag, because new transactions may follow at once. A caller going
// read-only must therefore set MS_RDONLY first.
void ext3_clear_recovery_flag(struct super_block *sb)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	journal_lock_updates(sbi->s_journal);
	(void)journal_flush(sbi->s_journal);
	if ((sbi->s_es->feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER) && (sb->s_flags & MS_RDONLY)) {
		sbi->s_es->feature_incompat &= ~EXT3_FEATURE_INCOMPAT_RECOVER;
		ext3_write_superblock(sb, 1);
	}
	journal_unlock_updates(sbi->s_journal);
}

const char *data_mode_name(unsigned long opts)
{
	switch (opts & EXT3_MOUNT_DATA_FLAGS) {
	case EXT3_MOUNT_JOURNAL_DATA:
		return "journal";
	case EXT3_MOUNT_ORDERED_DATA:
		return "ordered";
	default:
		return "writeback";
	}
}

// Runs before the mount options are parsed, so that words given there override what the superblock
// asks for.
void set_default_options(struct ext3_fs_info *sbi)
{
	const struct ext3_disk_super *es = sbi->s_es;
	unsigned long o = EXT3_MOUNT_RESERVATION | ext3_shared_default_options(es, &EXT3_SHARED_OPTION_BITS);
	// If no journal mode is stored, the data mode bits stay empty, and choose_data_mode picks one
	// from what the journal supports.
	switch (es->default_mount_opts & EXT3_DEFM_JMODE) {
	case EXT3_DEFM_JMODE_DATA:
		o |= EXT3_MOUNT_JOURNAL_DATA;
		break;
	case EXT3_DEFM_JMODE_ORDERED:
		o |= EXT3_MOUNT_ORDERED_DATA;
		break;
	case EXT3_DEFM_JMODE_WBACK:
		o |= EXT3_MOUNT_WRITEBACK_DATA;
		break;
	}
	sbi->s_mount_options = o;
	sbi->s_reserved_uid = es->def_resuid;
	sbi->s_reserved_gid = es->def_resgid;
}

// Refuses a superblock that is not ext3's: -EINVAL, said unless silent.
static int cant_find_ext3(struct super_block *sb, int silent)
{
	if (!silent)
		printk(KERN_ERR "VFS: Can't find ext3 filesystem on dev %s.\n", sb->s_id);
	return -EINVAL;
}

// The feature flags: warns of flags on a revision 0 filesystem; false for
// incompatible features this driver lacks, or read-only ones on a
// read-write mount.
static bool check_super_features(struct super_block *sb, const struct ext3_disk_super *es)
{
	if (es->rev_level == 0 &&
	    (es->feature_compat || es->feature_ro_compat || es->feature_incompat))
		printk(KERN_WARNING "EXT3-fs warning: feature flags set on rev 0 fs, running e2fsck is recommended\n");
	// Unknown incompatible features mean the layout cannot be read correctly, so they rule out a
	// read-only mount too.
	if (u32 f = es->feature_incompat & ~EXT3_FEATURE_INCOMPAT_SUPP) {
		printk(KERN_ERR "EXT3-fs: %s: couldn't mount because of unsupported optional features (%x).\n", sb->s_id, f);
		return false;
	}
	// These features matter only for writing. ext3_remount repeats the test when a read-only mount
	// is to become writable.
	if (u32 f = es->feature_ro_compat & ~EXT3_FEATURE_RO_COMPAT_SUPP; f && !(sb->s_flags & MS_RDONLY)) {
		printk(KERN_ERR "EXT3-fs: %s: couldn't mount RDWR because of unsupported optional features (%x).\n",
		       sb->s_id, f);
		return false;
	}
	return true;
}

// Moves the mount to the filesystem's block size when it is not the one the
// superblock was read with (*blocksize), reading the superblock again into
// sbi. 0 with *blocksize updated, or -EINVAL for a size the device or this
// kernel cannot take.
static int settle_block_size(struct super_block *sb, struct ext3_fs_info *sbi, int *blocksize)
{
	const struct ext3_disk_super *es = sbi->s_es;
	// Checked before the shift below, so that a damaged value cannot shift bits out of range. With
	// a 1024-byte minimum, 2 means 4096 and the limit of 6 means 65536.
	if (es->log_block_size > 6) {
		printk(KERN_ERR "EXT3-fs: Unsupported filesystem blocksize %llu on %s.\n",
		       (unsigned long long)EXT3_MIN_BLOCK_SIZE << es->log_block_size, sb->s_id);
		return -EINVAL;
	}
	unsigned want = EXT3_MIN_BLOCK_SIZE << es->log_block_size;
	if (want > EXT3_MAX_BLOCK_SIZE || want > PAGE_SIZE) {
		printk(KERN_ERR "EXT3-fs: Unsupported filesystem blocksize %u on %s.\n", want, sb->s_id);
		return -EINVAL;
	}
	if ((int)want == *blocksize)
		return 0;
	struct request_queue *q = bdev_get_queue(sb->s_bdev);
	// With no queue to ask, the common 512-byte sector is assumed.
	unsigned hard = q ? queue_hardsect_size(q) : 512;
	if (want < hard) {
		printk(KERN_ERR "EXT3-fs: blocksize %u too small for device blocksize %u.\n", want, hard);
		return -EINVAL;
	}
	// The buffer has the old block size and must go before the size changes. Clearing s_sbh keeps
	// release_sbi from releasing it a second time if a later step fails. es points into this
	// buffer and must not be read from here on.
	brelse(sbi->s_sbh);
	sbi->s_sbh = nullptr;
	if (!sb_set_blocksize(sb, (int)want)) {
		printk(KERN_ERR "EXT3-fs: bad blocksize %u.\n", want);
		return -EINVAL;
	}
	*blocksize = (int)want;
	unsigned long offset;
	// The same byte position gives a different block and offset at the new size: location 1 is
	// block 1, offset 0 with 1 KiB blocks, but block 0, offset 1024 with 4 KiB blocks.
	struct buffer_head *bh = ext3_read_super_block(sb, sbi->s_super_location, *blocksize, &offset);
	if (!bh) {
		printk(KERN_ERR "EXT3-fs: Can't read superblock on 2nd try.\n");
		return -EINVAL;
	}
	sbi->s_es = (struct ext3_disk_super *)(bh->data + offset);
	sbi->s_sbh = bh;
	if (sbi->s_es->magic != EXT3_SUPER_MAGIC) {
		printk(KERN_ERR "EXT3-fs: Magic mismatch, very weird !\n");
		return -EINVAL;
	}
	return 0;
}

// The inode size and the group geometry from the superblock, each checked
// against the block size before it is used. 0 or -EINVAL.
static int read_geometry(struct super_block *sb, struct ext3_fs_info *sbi, int blocksize, int silent)
{
	const struct ext3_disk_super *es = sbi->s_es;
	// Revision 0 does not record an inode size or a first free inode; both are fixed constants
	// there.
	if (es->rev_level == 0) {
		sbi->s_inode_size = EXT3_GOOD_OLD_INODE_SIZE;
		sbi->s_first_ino = EXT3_GOOD_OLD_FIRST_INO;
	} else {
		sbi->s_inode_size = es->inode_size;
		sbi->s_first_ino = (int)es->first_ino;
		if (!ext3_inode_size_valid(sbi->s_inode_size, blocksize)) {
			printk(KERN_ERR "EXT3-fs: unsupported inode size: %d\n", sbi->s_inode_size);
			return -EINVAL;
		}
	}
	if (es->log_frag_size != es->log_block_size) {
		printk(KERN_ERR "EXT3-fs: fragsize %lu != blocksize %u (unsupported)\n",
		       es->log_frag_size > 6 ? 0ul : (unsigned long)EXT3_MIN_BLOCK_SIZE << es->log_frag_size, blocksize);
		return -EINVAL;
	}
	sbi->s_blocks_per_group = es->blocks_per_group;
	sbi->s_inodes_per_group = es->inodes_per_group;
	// s_blocks_per_group is a divisor further down, so zero has to be caught here.
	if (!sbi->s_inodes_per_group || !sbi->s_blocks_per_group)
		return cant_find_ext3(sb, silent);
	unsigned long per_block = blocksize / sbi->s_inode_size;
	// Rounded up, so a partly filled last block counts. With 32 inodes per block, 1000 inodes take
	// 32 blocks.
	sbi->s_itb_per_group = (sbi->s_inodes_per_group + per_block - 1) / per_block;
	sbi->s_desc_per_block = blocksize / sizeof(struct ext3_disk_group);
	sbi->s_state_bits = es->state;
	// Subtracting 2 divides by the 4 bytes of a block number, and 5 in the next line but one's
	// counterpart below divides by the 32 bytes of a descriptor.
	sbi->s_addr_per_block_bits = sb->s_blocksize_bits - 2;
	sbi->s_desc_per_block_bits = sb->s_blocksize_bits - 5;
	// A group's block bitmap is a single block with 8 bits to the byte, so 4 KiB blocks allow at
	// most 32768 blocks per group. The inode bitmap sets the same limit on inodes.
	if (sbi->s_blocks_per_group > 8ul * blocksize) {
		printk(KERN_ERR "EXT3-fs: #blocks per group too big: %lu\n", sbi->s_blocks_per_group);
		return -EINVAL;
	}
	if (es->frags_per_group > 8ul * blocksize) {
		printk(KERN_ERR "EXT3-fs: #fragments per group too big: %lu\n", (unsigned long)es->frags_per_group);
		return -EINVAL;
	}
	if (sbi->s_inodes_per_group > 8ul * blocksize) {
		printk(KERN_ERR "EXT3-fs: #inodes per group too big: %lu\n", sbi->s_inodes_per_group);
		return -EINVAL;
	}
	if ((u64)es->blocks_count > (~0ull >> (sb->s_blocksize_bits - 9))) {
		printk(KERN_ERR "EXT3-fs: filesystem on %s: too large to mount safely\n", sb->s_id);
		return -EINVAL;
	}
	// Guarantees at least one block, so the subtraction in the next step cannot wrap.
	if (es->blocks_count <= es->first_data_block)
		return cant_find_ext3(sb, silent);
	// Rounds up to count a short last group. With 20000 blocks, first data block 1 and 8192 per
	// group, 19998 / 8192 + 1 is 3.
	sbi->s_groups_count = (es->blocks_count - es->first_data_block - 1) / sbi->s_blocks_per_group + 1;
	sbi->s_gdb_count = (sbi->s_groups_count + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block;
	return 0;
}

// Reads every group descriptor block (after the superblock, or in its meta
// group) and checks the descriptors. 0, -ENOMEM or -EINVAL.
static int read_group_descriptors(struct super_block *sb, struct ext3_fs_info *sbi, int blocksize)
{
	const struct ext3_disk_super *es = sbi->s_es;
	// Zeroed memory matters here: if a read fails midway, release_sbi walks the whole array and
	// must find null in the slots not reached.
	sbi->s_group_desc = (struct buffer_head **)kzalloc(sbi->s_gdb_count * sizeof(void *), GFP_KERNEL);
	if (!sbi->s_group_desc) {
		printk(KERN_ERR "EXT3-fs: not enough memory\n");
		return -ENOMEM;
	}
	// The block that holds the superblock, in units of the mount's block size. Location 1 is block
	// 0 with 4 KiB blocks, so the descriptors start in block 1.
	unsigned long sb_block = (u64)sbi->s_super_location * EXT3_MIN_BLOCK_SIZE / blocksize;
	for (unsigned long n = 0; n < sbi->s_gdb_count; n++) {
		unsigned long block = sb_block + n + 1;
		// From first_meta_bg on, a descriptor block lies at the start of the first group it
		// describes, after the superblock copy if that group has one. With 128 descriptors per
		// block, n = 3 is found in group 384.
		if ((es->feature_incompat & EXT3_FEATURE_INCOMPAT_META_BG) && n >= es->first_meta_bg) {
			unsigned long group = n * sbi->s_desc_per_block;
			block = es->first_data_block + group * sbi->s_blocks_per_group +
				(ext3_group_has_super_copy(sbi, group) ? 1 : 0);
		}
		sbi->s_group_desc[n] = __bread(sb->s_bdev, block, blocksize);
		if (!sbi->s_group_desc[n]) {
			printk(KERN_ERR "EXT3-fs: can't read group descriptor %lu\n", n);
			return -EINVAL;
		}
	}
	// Waits until all the blocks are in, since the check walks every group.
	if (!check_descriptors(sb)) {
		printk(KERN_ERR "EXT3-fs: group descriptors corrupted!\n");
		return -EINVAL;
	}
	return 0;
}

// The superblock's free counts from the descriptors, the mount's locks and
// lists, and its free-block, free-inode and directory counters. 0 or
// -ENOMEM with no counter left set up.
static int init_mount_counters(struct super_block *sb)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	// The descriptors are taken as the source of the totals, and the same sums start the counters
	// below.
	const unsigned long fb = ext3_sum_free_blocks(sb), fi = ext3_sum_free_inodes(sb), dirs = ext3_sum_dirs(sb);
	es->free_blocks_count = (u32)fb;
	es->free_inodes_count = (u32)fi;
	sbi->s_next_generation = random32();
	spin_lock_init(&sbi->s_next_gen_lock);
	// Must be ready before the journal is opened, because journal_inode_bmap takes it to map the
	// log's blocks.
	spin_lock_init(&sbi->s_journal_map_lock);
	spin_lock_init(&sbi->s_rsv_window_lock);
	for (auto &l : sbi->s_group_lock)
		spin_lock_init(&l);
	sbi->s_rsv_window_root = RB_ROOT;
	mutex_init(&sbi->s_orphan_lock);
	mutex_init(&sbi->s_resize_lock);
	// ext3_orphan_cleanup adds to this list during the mount, and ext3_put_super expects to find
	// it empty at the end.
	INIT_LIST_HEAD(&sbi->s_orphan);
	if (percpu_counter_init(&sbi->s_freeblocks_counter, (s64)fb)) {
		printk(KERN_ERR "EXT3-fs: insufficient memory\n");
		return -ENOMEM;
	}
	if (percpu_counter_init(&sbi->s_freeinodes_counter, (s64)fi)) {
		// release_sbi leaves the counters alone until s_counters_ready is set, so each failure has
		// to destroy those already made.
		percpu_counter_destroy(&sbi->s_freeblocks_counter);
		printk(KERN_ERR "EXT3-fs: insufficient memory\n");
		return -ENOMEM;
	}
	if (percpu_counter_init(&sbi->s_dirs_counter, (s64)dirs)) {
		percpu_counter_destroy(&sbi->s_freeblocks_counter);
		percpu_counter_destroy(&sbi->s_freeinodes_counter);
		printk(KERN_ERR "EXT3-fs: insufficient memory\n");
		return -ENOMEM;
	}
	sbi->s_counters_ready = true;
	return 0;
}

// Loads the filesystem's journal, or makes one in inode journal_inum when
// asked; a filesystem with neither is refused. 0 or the error.
static int open_journal(struct super_block *sb, unsigned long journal_inum, unsigned long journal_devnum,
			int silent)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	const struct ext3_disk_super *es = sbi->s_es;
	if (!(sbi->s_mount_options & EXT3_MOUNT_NOLOAD) && (es->feature_compat & EXT3_FEATURE_COMPAT_HAS_JOURNAL))
		return load_journal(sb, journal_devnum);
	// Also reached with noload set, when a journal on disk is passed over; the mount then goes on
	// only if journal_inum is given.
	if (journal_inum)
		return create_journal(sb, journal_inum);
	if (!silent)
		printk(KERN_ERR "ext3: No journal on filesystem on %s\n", sb->s_id);
	return -EINVAL;
}

// The data mode: the asked one if the journal can hold it, else ordered
// when the journal has revoke records and journal when not; nobh only
// with writeback. 0 or -EINVAL.
static int choose_data_mode(struct ext3_fs_info *sbi)
{
	// Empty bits mean that neither the options nor the superblock named a mode.
	if (!(sbi->s_mount_options & EXT3_MOUNT_DATA_FLAGS)) {
		if (journal_check_available_features(sbi->s_journal, 0, 0, JBD_FEATURE_INCOMPAT_REVOKE))
			sbi->s_mount_options |= EXT3_MOUNT_ORDERED_DATA;
		else
			sbi->s_mount_options |= EXT3_MOUNT_JOURNAL_DATA;
	} else if ((sbi->s_mount_options & EXT3_MOUNT_DATA_FLAGS) != EXT3_MOUNT_JOURNAL_DATA &&
		   !journal_check_available_features(sbi->s_journal, 0, 0, JBD_FEATURE_INCOMPAT_REVOKE)) {
		printk(KERN_ERR "EXT3-fs: Journal does not support requested data journaling mode\n");
		return -EINVAL;
	}
	// Tested last, because the data mode is only certain after the choice above.
	if ((sbi->s_mount_options & EXT3_MOUNT_NOBH) &&
	    (sbi->s_mount_options & EXT3_MOUNT_DATA_FLAGS) != EXT3_MOUNT_WRITEBACK_DATA) {
		printk(KERN_WARNING "EXT3-fs: Ignoring nobh option - its supported only with writeback mode\n");
		sbi->s_mount_options &= ~EXT3_MOUNT_NOBH;
	}
	return 0;
}

// The root directory's inode, checked, as the mount's root dentry. 0 or
// the error, with the inode let go.
static int load_root(struct super_block *sb)
{
	struct inode *root = ext3_load_inode(sb, EXT3_ROOT_INO);
	if (IS_ERR(root)) {
		printk(KERN_ERR "EXT3-fs: get root inode failed\n");
		return (int)PTR_ERR(root);
	}
	// Even an empty directory holds its own entries, so a root with no size or no blocks is
	// damaged.
	if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size) {
		iput(root);
		printk(KERN_ERR "EXT3-fs: corrupt root inode, run e2fsck\n");
		return -EINVAL;
	}
	sb->s_root = d_alloc_root(root);
	// On success the dentry takes over the inode reference. When it fails the reference is still
	// ours to drop.
	if (!sb->s_root) {
		printk(KERN_ERR "EXT3-fs: get root dentry failed\n");
		iput(root);
		return -ENOMEM;
	}
	return 0;
}

// The mount's last steps, which cannot fail: the superblock stamped (or the
// mount made read-only), the orphans cleaned up and the recovery flag
// cleared.
static void finish_mount(struct super_block *sb, bool needs_recovery)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	if (ext3_stamp_mount(sb, sb->s_flags & MS_RDONLY))
		sb->s_flags |= MS_RDONLY;
	if (sbi->s_journal_device) {
		char name[BDEVNAME_SIZE];
		printk(KERN_INFO "EXT3 FS on %s, external journal on %s\n", sb->s_id,
		       bdevname(sbi->s_journal_device, name));
	} else {
		printk(KERN_INFO "EXT3 FS on %s, internal journal\n", sb->s_id);
	}
	// The bit marks the cleanup as under way in memory only; ext3_put_super masks it out of the
	// state it writes.
	sbi->s_state_bits |= EXT3_ORPHAN_FS;
	ext3_orphan_cleanup(sb, sbi->s_es);
	sbi->s_state_bits &= ~EXT3_ORPHAN_FS;
	if (needs_recovery)
		printk(KERN_INFO "EXT3-fs: recovery complete.\n");
	// Comes after the cleanup, which writes through the journal and may lift MS_RDONLY for a
	// while. For a read-only mount this is where the recovery flag leaves the disk.
	ext3_clear_recovery_flag(sb);
	printk(KERN_INFO "EXT3-fs: mounted filesystem with %s data mode.\n", data_mode_name(sbi->s_mount_options));
}

// Mounts the ext3 filesystem on sb's device with the options in data:
// reads and checks the superblock and the group descriptors, opens the
// journal and the root. 0, or an error with nothing left held.
int ext3_fill_super(struct super_block *sb, void *data, int silent)
{
	char *options = (char *)data;
	unsigned long journal_inum = 0, journal_devnum = 0;
	u32 n_blocks = 0;
	// The location has to be known before the other options are parsed, because their defaults
	// come from the superblock found there.
	unsigned long sb_location = ext3_get_sb_location(&options);
	auto *sbi = (struct ext3_fs_info *)kzalloc(sizeof(struct ext3_fs_info), GFP_KERNEL);
	if (!sbi)
		return -ENOMEM;
	// Attached at once, since release_sbi on the failure path reaches sbi through sb.
	sb->s_fs_info = sbi;
	sbi->s_super_location = sb_location;
	// The result for those failures below that do not set an error of their own.
	int err = -EINVAL;
	bool needs_recovery;

	int blocksize = sb_min_blocksize(sb, EXT3_MIN_BLOCK_SIZE);
	if (!blocksize) {
		printk(KERN_ERR "EXT3-fs: unable to set blocksize\n");
		goto failed;
	}
	{
		unsigned long offset;
		struct buffer_head *bh = ext3_read_super_block(sb, sb_location, blocksize, &offset);
		if (!bh) {
			printk(KERN_ERR "EXT3-fs: unable to read superblock\n");
			goto failed;
		}
		// s_es points into the buffer's data, so the buffer stays held in s_sbh for the life of
		// the mount.
		sbi->s_es = (struct ext3_disk_super *)(bh->data + offset);
		sbi->s_sbh = bh;
	}
	sb->s_magic = sbi->s_es->magic;
	if (sbi->s_es->magic != EXT3_SUPER_MAGIC) {
		err = cant_find_ext3(sb, silent);
		goto failed;
	}
	set_default_options(sbi);
	if (!ext3_parse_mount_options(options, sb, &journal_inum, &journal_devnum, &n_blocks, 0) ||
	    !check_super_features(sb, sbi->s_es))
		goto failed;
	// This may replace s_sbh and s_es. The parsed options are kept in sbi itself and survive the
	// change.
	if ((err = settle_block_size(sb, sbi, &blocksize)))
		goto failed;
	// Waits for the final block size, on which the limit depends.
	sb->s_maxbytes = (u64)max_size(sb->s_blocksize_bits);
	// The order is fixed: the geometry says how many descriptor blocks to read, and the counters
	// are summed from those descriptors.
	if ((err = read_geometry(sb, sbi, blocksize, silent)) || (err = read_group_descriptors(sb, sbi, blocksize)) ||
	    (err = init_mount_counters(sb)))
		goto failed;
	// Names hash as the tools that built the indexes hashed them: signed
	// bytes unless the flags say unsigned (and signed with neither).
	if (!(sbi->s_es->flags & EXT3_FLAGS_SIGNED_HASH) && (sbi->s_es->flags & EXT3_FLAGS_UNSIGNED_HASH))
		sbi->s_hash_unsigned = EXT3_HASH_UNSIGNED;
	// Set before the journal is opened, because loading the journal inode already allocates an
	// inode through these operations.
	sb->s_op = &ext3_sops;
	sb->s_export_op = &ext3_export_ops;
	sb->s_xattr = ext3_xattr_handlers;
	sb->s_time_gran = 1000000000;

	// Before the journal step: making a journal sets the recovery flag.
	needs_recovery = sbi->s_es->last_orphan || (sbi->s_es->feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER);
	// A failure skips failed_journal: load_journal and create_journal destroy a journal they could
	// not finish opening, and s_journal is still null.
	if ((err = open_journal(sb, journal_inum, journal_devnum, silent)))
		goto failed;
	if ((err = choose_data_mode(sbi)) || (err = load_root(sb)))
		goto failed_journal;
	finish_mount(sb, needs_recovery);
	return 0;

failed_journal:
	// Goes before release_sbi, which closes the device an external journal is on.
	journal_destroy(sbi->s_journal);
	sbi->s_journal = nullptr;
failed:
	release_sbi(sb);
	return err;
}

// The order matters: the journal is destroyed first, so that its last commits are done before the
// superblock is marked as needing no recovery, and the memory behind both is freed last.
void ext3_put_super(struct super_block *sb)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	ext3_xattr_put_super(sb);
	// Gone before the report: journal_destroy frees the journal, and the
	// abort the report makes must not reach it.
	struct jbd_journal *journal = sbi->s_journal;
	sbi->s_journal = nullptr;
	if (journal && journal_destroy(journal) < 0)
		ext3_report_abort(sb, "ext3_put_super", "Couldn't clean up the journal");
	// If destroying the journal failed, the abort has just set MS_RDONLY. This block is then
	// skipped, and the recovery flag stays on disk for the next mount.
	if (!(sb->s_flags & MS_RDONLY)) {
		es->feature_incompat &= ~EXT3_FEATURE_INCOMPAT_RECOVER;
		es->state = (u16)(sbi->s_state_bits & ~EXT3_ORPHAN_FS);
		ext3_write_superblock(sb, 1);
	}
	// An inode still on the orphan list at unmount means a lost unlink or
	// truncate: name them all before stopping.
	if (!list_empty(&sbi->s_orphan)) {
		printk(KERN_ERR "sb orphan head is %d\n", (int)es->last_orphan);
		printk(KERN_ERR "sb_info orphan list:\n");
		struct ext3_incore_inode *ei;
		list_for_each_entry(ei, &sbi->s_orphan, i_orphan) {
			struct inode *inode = &ei->vfs_inode;
			printk(KERN_ERR "  inode %s:%lu at %p: mode %o, nlink %d, next %d\n", inode->i_sb->s_id,
			       inode->i_ino, inode, inode->i_mode, inode->i_nlink, (int)ext3_next_orphan(inode));
		}
		BUG();
	}
	release_sbi(sb);
	// Comes after release_sbi has dropped its buffers, since a buffer still held could not be
	// thrown out of the cache.
	invalidate_bdev(sb->s_bdev);
}

// Writes nothing and only clears the dirty mark; ext3_sync_fs is the operation that commits the
// journal.
void ext3_write_super(struct super_block *sb)
{
	sb->s_dirt = 0;
}

// Without wait no commit is started and 0 is returned. A read-only mount or one with no journal
// has nothing to commit.
int ext3_sync_fs(struct super_block *sb, int wait)
{
	sb->s_dirt = 0;
	struct jbd_journal *j = EXT3_SB(sb)->s_journal;
	if (!j || (sb->s_flags & MS_RDONLY))
		return 0;
	return wait ? journal_force_commit(j) : 0;
}

// Returns with journal updates still locked, and they stay so until ext3_unlockfs, so the two
// calls must be paired. With the log flushed and the recovery flag cleared on disk, a copy of the
// device taken meanwhile can be mounted without a replay.
void ext3_write_super_lockfs(struct super_block *sb)
{
	sb->s_dirt = 0;
	if (sb->s_flags & MS_RDONLY)
		return;
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	journal_lock_updates(sbi->s_journal);
	(void)journal_flush(sbi->s_journal);
	sbi->s_es->feature_incompat &= ~EXT3_FEATURE_INCOMPAT_RECOVER;
	ext3_write_superblock(sb, 1);
}

// The recovery flag goes back to disk before updates are let in again, because changes made after
// that may need a replay.
void ext3_unlockfs(struct super_block *sb)
{
	if (sb->s_flags & MS_RDONLY)
		return;
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	sbi->s_es->feature_incompat |= EXT3_FEATURE_INCOMPAT_RECOVER;
	ext3_write_superblock(sb, 1);
	journal_unlock_updates(sbi->s_journal);
}

// Figures of the mount as the free counters give them; the overhead is
// computed again only after the blocks count changed.
static void ext3_fs_statistics(struct super_block *sb, struct kstatfs *buf)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	unsigned long overhead = 0;
	// With minixdf the overhead stays 0, and f_blocks is the raw size of the filesystem.
	if (!(sbi->s_mount_options & EXT3_MOUNT_MINIX_DF)) {
		const unsigned long blocks = es->blocks_count;
		if (READ_ONCE(sbi->s_blocks_last) != blocks) {
			WRITE_ONCE(sbi->s_overhead_last, ext3_overhead_blocks(sbi));
			// The overhead is stored before the block count that vouches for it. Together with the
			// acquire fence below, a reader that sees the new count also sees the overhead that
			// belongs to it, without a lock.
			__atomic_thread_fence(__ATOMIC_RELEASE);
			WRITE_ONCE(sbi->s_blocks_last, blocks);
		}
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		overhead = READ_ONCE(sbi->s_overhead_last);
	}
	const u64 fb = (u64)percpu_counter_sum_positive(&sbi->s_freeblocks_counter);
	const u64 fi = (u64)percpu_counter_sum_positive(&sbi->s_freeinodes_counter);
	buf->f_type = EXT3_SUPER_MAGIC;
	buf->f_bsize = (long)sb->s_blocksize;
	buf->f_blocks = es->blocks_count - overhead;
	buf->f_bfree = fb;
	es->free_blocks_count = (u32)fb;
	// Blocks set aside for the reserved ids are not available to others. With 100 free and 500
	// reserved the answer is 0, not a wrapped number.
	buf->f_bavail = fb < es->r_blocks_count ? 0 : fb - es->r_blocks_count;
	buf->f_files = es->inodes_count;
	buf->f_ffree = fi;
	es->free_inodes_count = (u32)fi;
	buf->f_namelen = EXT3_NAME_LEN;
	u64 lo, hi;
	memcpy(&lo, es->uuid, 8);
	memcpy(&hi, es->uuid + 8, 8);
	// The 16 UUID bytes are folded into 64 bits by xor and handed out as two 32-bit halves, so the
	// id stays the same from mount to mount.
	u64 fsid = lo ^ hi;
	buf->f_fsid.val[0] = (int)(u32)fsid;
	buf->f_fsid.val[1] = (int)(u32)(fsid >> 32);
}

int ext3_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	ext3_fs_statistics(dentry->d_sb, buf);
	return 0;
}

// The parser writes straight into sbi, so the old options, flags, ids and commit interval are
// saved first and put back at restore when a step fails.
int ext3_remount(struct super_block *sb, int *flags, char *data)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	const unsigned long old_opts = sbi->s_mount_options, old_flags = sb->s_flags,
			    old_commit = sbi->s_commit_jiffies;
	const u32 old_resuid = sbi->s_reserved_uid, old_resgid = sbi->s_reserved_gid;
	unsigned long inum = 0, devnum = 0;
	// Starts at the present size, so only a request for a larger one passes the growth tests
	// below.
	u32 n_blocks = es->blocks_count;
	int err = 0;
	if (!ext3_parse_mount_options(data, sb, &inum, &devnum, &n_blocks, 1)) {
		err = -EINVAL;
		goto restore;
	}
	if (sbi->s_mount_options & EXT3_MOUNT_ABORT)
		ext3_report_abort(sb, "ext3_remount", "Abort forced by user");
	if (sbi->s_mount_options & EXT3_MOUNT_ABORT)
		sb->s_flags |= MS_RDONLY;
	ext3_apply_journal_options(sb, sbi->s_journal);
	// Entered only when the read-only state changes or growth is asked for; other option changes
	// are complete by now.
	if ((*flags & MS_RDONLY) != (sb->s_flags & MS_RDONLY) || n_blocks > es->blocks_count) {
		// An aborted mount has just been made read-only. It can neither become writable again nor
		// grow.
		if (sbi->s_mount_options & EXT3_MOUNT_ABORT) {
			err = -EROFS;
			goto restore;
		}
		if (*flags & MS_RDONLY) {
			// Set first, because ext3_clear_recovery_flag drops the flag only for a read-only
			// mount.
			sb->s_flags |= MS_RDONLY;
			// If the filesystem was valid when mounted but the superblock no longer says so, the
			// state from the mount is put back.
			if ((sbi->s_state_bits & EXT3_VALID_FS) && !(es->state & EXT3_VALID_FS))
				es->state = (u16)sbi->s_state_bits;
			ext3_clear_recovery_flag(sb);
		} else {
			if (u32 f = es->feature_ro_compat & ~EXT3_FEATURE_RO_COMPAT_SUPP) {
				printk(KERN_WARNING "EXT3-fs: %s: couldn't remount RDWR because of unsupported optional features (%x).\n",
				       sb->s_id, f);
				err = -EROFS;
				goto restore;
			}
			if (n_blocks > es->blocks_count) {
				err = ext3_group_extend(sb, es, n_blocks);
				if (err)
					goto restore;
			}
			// Orphans are cleaned up only while mounting, so a remount has no means to work off a
			// list left from before.
			if (es->last_orphan) {
				printk(KERN_WARNING "EXT3-fs: %s: couldn't remount RDWR because of unprocessed orphan inode list.  Please umount/remount instead.\n",
				       sb->s_id);
				err = -EINVAL;
				goto restore;
			}
			sb->s_flags &= ~MS_RDONLY;
			// The state is taken afresh from the superblock, since the copy in sbi dates from the
			// mount.
			sbi->s_state_bits = es->state;
			(void)journal_clear_err(sbi->s_journal);
			if (ext3_stamp_mount(sb, false))
				sb->s_flags |= MS_RDONLY;
		}
	}
	return 0;
restore:
	sb->s_flags = old_flags;
	sbi->s_mount_options = old_opts;
	sbi->s_reserved_uid = old_resuid;
	sbi->s_reserved_gid = old_resgid;
	sbi->s_commit_jiffies = old_commit;
	return err;
}

int ext3_show_options(struct seq_file *m, struct vfsmount *mnt) { return ext3_list_options(m, mnt->mnt_sb); }

// Slab objects are reused without running init_once again, so the fields that must start clean are
// reset on every allocation. The locks and the orphan list head are expected to come back in the
// state init_once gave them.
struct inode *ext3_alloc_inode(struct super_block *sb)
{
	auto *ei = (struct ext3_incore_inode *)kmem_cache_alloc(ext3_inode_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	ei->i_block_alloc_info = nullptr;
	ei->i_dir_start_lookup = 0;
	ei->i_dx_hint = {};
	ei->i_found_hint = {};
	ei->i_write_handle = nullptr;
	ei->i_write_changed = false;
	ei->i_state = 0;
	return &ei->vfs_inode;
}

void ext3_destroy_inode(struct inode *inode)
{
	struct ext3_incore_inode *ei = EXT3_I(inode);
	// An inode still linked here would leave s_orphan pointing at freed memory, so its contents
	// are dumped as evidence.
	if (!list_empty(&ei->i_orphan)) {
		printk("EXT3 Inode %p: orphan list check failed!\n", ei);
		print_hex_dump(KERN_INFO, "", DUMP_PREFIX_ADDRESS, 16, 4, ei, sizeof(*ei), false);
		dump_stack();
		// The list must not keep a node that is about to be freed.
		list_del_init(&ei->i_orphan);
	}
	kmem_cache_free(ext3_inode_cachep, ei);
}

// Runs when the slab creates an object, not at each allocation. It therefore sets up only what
// survives from one use of the object to the next.
void init_once(void *p)
{
	auto *ei = (struct ext3_incore_inode *)p;
	INIT_LIST_HEAD(&ei->i_orphan);
	mutex_init(&ei->truncate_mutex);
	init_rwsem(&ei->xattr_sem);
	inode_init_once(&ei->vfs_inode);
}

int ext3_get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
		struct vfsmount *mnt)
{
	return get_sb_bdev(fs_type, flags, dev_name, data, ext3_fill_super, mnt);
}

struct file_system_type ext3_fs_type = {
	.name = "ext3",
	.fs_flags = FS_REQUIRES_DEV,
	.get_sb = ext3_get_sb,
	.kill_sb = kill_block_super,
};

} // namespace

const struct super_operations ext3_sops = {
	.alloc_inode = ext3_alloc_inode,
	.destroy_inode = ext3_destroy_inode,
	.dirty_inode = ext3_dirty_inode,
	.write_inode = ext3_flush_inode,
	.delete_inode = ext3_delete_inode,
	.put_super = ext3_put_super,
	.write_super = ext3_write_super,
	.sync_fs = ext3_sync_fs,
	.write_super_lockfs = ext3_write_super_lockfs,
	.unlockfs = ext3_unlockfs,
	.statfs = ext3_statfs,
	.remount_fs = ext3_remount,
	.clear_inode = ext3_clear_inode,
	.show_options = ext3_show_options,
};

// Raises a revision 0 superblock to revision 1 and does nothing for later ones. Only the copy in
// memory changes; writing it out is left to the caller.
void ext3_update_dynamic_rev(struct super_block *sb)
{
	struct ext3_disk_super *es = EXT3_SB(sb)->s_es;
	if (es->rev_level > 0)
		return;
	ext3_report_warning(sb, "ext3_update_dynamic_rev",
			    "updating to rev %d because of new feature flag, running e2fsck is recommended", 1);
	// read_geometry takes these two fields from disk once the revision is above 0, so they must
	// hold the constants that revision 0 implied.
	es->first_ino = EXT3_GOOD_OLD_FIRST_INO;
	es->inode_size = EXT3_GOOD_OLD_INODE_SIZE;
	es->rev_level = 1;
}

namespace {
// Nothing remaps the journal inode while it is in use, so a run of its
// map serves the log's next blocks without a walk of the map each.
unsigned long journal_inode_bmap(struct address_space *mapping, unsigned long block)
{
	struct inode *inode = mapping->host;
	struct ext3_fs_info *sbi = EXT3_SB(inode->i_sb);
	{
		spin_guard g(sbi->s_journal_map_lock);
		// One unsigned comparison covers both ends of the run. With first 100 and count 64, block
		// 163 gives 63 and hits, 164 gives 64 and misses, and 99 wraps to a huge number and
		// misses. A count of 0, as after mounting, never hits.
		if (block - sbi->s_journal_map_first < sbi->s_journal_map_count)
			return sbi->s_journal_map_phys + (block - sbi->s_journal_map_first);
	}
	// The lock is not held across the lookup, which may have to read from disk. Two callers may
	// both look up and the later one's run is kept; either is correct.
	struct buffer_head tmp{};
	tmp.blocknr = ~0ull;
	// Asks for up to 64 blocks at once. After the call the size tells how long the mapped run is.
	tmp.size = 64ull << inode->i_blkbits;
	// Zero stands for a block that has no mapping, and also for a failed lookup.
	if (ext3_get_block(inode, block, &tmp, 0) || !buffer_mapped(&tmp))
		return 0;
	spin_guard g(sbi->s_journal_map_lock);
	sbi->s_journal_map_first = block;
	sbi->s_journal_map_count = (unsigned long)(tmp.size >> inode->i_blkbits);
	sbi->s_journal_map_phys = (unsigned long)tmp.blocknr;
	return (unsigned long)tmp.blocknr;
}

// The journal inode is reached only through the block map.
const struct address_space_operations journal_inode_aops = {
	.bmap = journal_inode_bmap,
};
} // namespace

// Loads the inode a file handle names. The number comes from outside, so it is held to the valid
// range first: the reserved inodes are refused except the root. With first inode 11, number 5
// gives -ESTALE and 2 passes.
struct inode *ext3_export_get_inode(struct super_block *sb, u64 ino, u32 generation)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	if ((ino < (u64)sbi->s_first_ino && ino != EXT3_ROOT_INO) || ino > sbi->s_es->inodes_count)
		return (struct inode *)ERR_PTR(-ESTALE);
	struct inode *inode = ext3_load_inode(sb, (unsigned long)ino);
	if (IS_ERR(inode))
		return inode;
	// A different generation means the number was given to another file since the handle was made.
	// A generation of 0 in the handle skips the comparison.
	if (generation && inode->i_generation != generation) {
		iput(inode);
		return (struct inode *)ERR_PTR(-ESTALE);
	}
	return inode;
}

namespace {

struct dentry *ext3_fh_to_dentry(struct super_block *sb, u32 *fh, int fh_len, int fh_type)
{
	return generic_fh_to_dentry(sb, fh, fh_len, fh_type, ext3_export_get_inode);
}

struct dentry *ext3_fh_to_parent(struct super_block *sb, u32 *fh, int fh_len, int fh_type)
{
	return generic_fh_to_parent(sb, fh, fh_len, fh_type, ext3_export_get_inode);
}

} // namespace

// Handles are encoded the generic way (number and generation).
const struct export_operations ext3_export_ops = {
	.fh_to_dentry = ext3_fh_to_dentry,
	.fh_to_parent = ext3_fh_to_parent,
	.get_parent = ext3_get_parent,
};

// On success the journal keeps the inode reference. On each failure it is dropped here and the
// caller gets an error pointer, never null.
struct jbd_journal *ext3_open_inode_journal(struct super_block *sb, unsigned long inum)
{
	struct inode *inode = ext3_load_inode(sb, inum);
	if (IS_ERR(inode)) {
		printk(KERN_ERR "EXT3-fs: no journal found.\n");
		return (struct jbd_journal *)ERR_PTR(-EINVAL);
	}
	// The last iput of an inode without links would set about deleting it while no journal is
	// open, so it is marked bad first.
	if (!inode->i_nlink) {
		make_bad_inode(inode);
		iput(inode);
		printk(KERN_ERR "EXT3-fs: journal inode is deleted.\n");
		return (struct jbd_journal *)ERR_PTR(-EINVAL);
	}
	if (!S_ISREG(inode->i_mode)) {
		printk(KERN_ERR "EXT3-fs: invalid journal inode.\n");
		iput(inode);
		return (struct jbd_journal *)ERR_PTR(-EINVAL);
	}
	// Replaced before journal_init_inode, so that the journal's own lookups already go through
	// journal_inode_bmap.
	inode->i_mapping->a_ops = &journal_inode_aops;
	struct jbd_journal *journal = journal_init_inode(inode);
	if (!journal) {
		printk(KERN_ERR "EXT3-fs: Could not load journal inode\n");
		iput(inode);
		return (struct jbd_journal *)ERR_PTR(-EINVAL);
	}
	journal->j_private = sb;
	ext3_apply_journal_options(sb, journal);
	return journal;
}

// Logs the message and then applies the mount's error policy, which may panic. Otherwise it
// returns, and the caller still has to fail its own operation.
void ext3_report_error(struct super_block *sb, const char *function, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	printk(KERN_CRIT "EXT3-fs error (device %s): %s: ", sb->s_id, function);
	vprintk(fmt, args);
	printk("\n");
	va_end(args);
	ext3_apply_error_policy(sb);
}

// For failures the mount cannot carry on from: unlike ext3_apply_error_policy it goes read-only
// even under errors=continue. It does not write the superblock itself.
void ext3_report_abort(struct super_block *sb, const char *function, const char *fmt, ...)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	va_list args;
	va_start(args, fmt);
	printk(KERN_CRIT "ext3_abort called.\n");
	printk(KERN_CRIT "EXT3-fs error (device %s): %s: ", sb->s_id, function);
	vprintk(fmt, args);
	printk("\n");
	va_end(args);
	// Tested before the read-only check, so under errors=panic an abort panics on a read-only
	// mount as well.
	if (sbi->s_mount_options & EXT3_MOUNT_ERRORS_PANIC)
		panic("EXT3-fs panic from previous error\n");
	if (sb->s_flags & MS_RDONLY)
		return;
	printk(KERN_CRIT "Remounting filesystem read-only\n");
	sbi->s_state_bits |= EXT3_ERROR_FS;
	sb->s_flags |= MS_RDONLY;
	sbi->s_mount_options |= EXT3_MOUNT_ABORT;
	// The pointer is null when ext3_put_super reports a journal it has already destroyed.
	if (sbi->s_journal)
		journal_abort(sbi->s_journal, -EIO);
}

// Records the error both in sbi and in the superblock, then acts on the chosen policy. Under
// errors=continue the record is written and nothing else changes. On a read-only mount it stops
// after marking the copies in memory.
void ext3_apply_error_policy(struct super_block *sb)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	sbi->s_state_bits |= EXT3_ERROR_FS;
	es->state |= EXT3_ERROR_FS;
	if (sb->s_flags & MS_RDONLY)
		return;
	if (!(sbi->s_mount_options & EXT3_MOUNT_ERRORS_CONT)) {
		// This bit outlasts the call and makes ext3_remount refuse to turn the mount writable
		// again.
		sbi->s_mount_options |= EXT3_MOUNT_ABORT;
		if (sbi->s_journal)
			journal_abort(sbi->s_journal, -EIO);
	}
	if (sbi->s_mount_options & EXT3_MOUNT_ERRORS_RO) {
		printk(KERN_CRIT "Remounting filesystem read-only\n");
		sb->s_flags |= MS_RDONLY;
	}
	// Written synchronously before a possible panic, so that the next mount can see that an error
	// occurred.
	ext3_write_superblock(sb, 1);
	if (sbi->s_mount_options & EXT3_MOUNT_ERRORS_PANIC)
		panic("EXT3-fs (device %s): panic forced after error\n", sb->s_id);
}

void ext3_report_errno(struct super_block *sb, const char *function, int err)
{
	// On a read-only mount with no transaction running, -EROFS is the expected answer to a write
	// and not a new fault, so it is neither logged nor put through the policy.
	if (err == -EROFS && !journal_current_handle() && (sb->s_flags & MS_RDONLY))
		return;
	char buf[16];
	printk(KERN_CRIT "EXT3-fs error (device %s) in %s: %s\n", sb->s_id, function, ext3_error_text(sb, err, buf));
	ext3_apply_error_policy(sb);
}

int ext3_force_commit(struct super_block *sb)
{
	if (sb->s_flags & MS_RDONLY)
		return 0;
	sb->s_dirt = 0;
	return journal_force_commit(EXT3_SB(sb)->s_journal);
}

// The entry to a transaction. An aborted journal found here turns the mount read-only, so later
// calls already end at the first test. Failure is an error pointer.
struct journal_handle *ext3_journal_start_sb(struct super_block *sb, int nblocks)
{
	if (sb->s_flags & MS_RDONLY)
		return (struct journal_handle *)ERR_PTR(-EROFS);
	struct jbd_journal *journal = EXT3_SB(sb)->s_journal;
	if (is_journal_aborted(journal)) {
		ext3_report_abort(sb, "ext3_journal_start_sb", "Detected aborted journal");
		return (struct journal_handle *)ERR_PTR(-EROFS);
	}
	return journal_start(journal, nblocks);
}

int ext3_journal_end(const char *where, struct journal_handle *handle)
{
	// The journal and the error are read before journal_stop, which may free the handle.
	struct jbd_journal *journal = handle->h_transaction ? handle->h_transaction->t_journal : nullptr;
	int err = handle->h_err;
	int rc = journal_stop(handle);
	// An error met during the transaction takes precedence over one from stopping it.
	if (!err)
		err = rc;
	if (err && journal && journal->j_private)
		ext3_report_errno((struct super_block *)journal->j_private, where, err);
	return err;
}

// The caches are made before the type is registered, because a mount may follow at once. A failure
// undoes the earlier steps in reverse and clears their pointers.
extern "C" int __init init_ext3_fs(void)
{
	ext3_xattr_cache = mb_cache_create("ext3_xattr", nullptr, sizeof(struct mb_cache_entry), 1, 6);
	if (!ext3_xattr_cache)
		return -ENOMEM;
	ext3_inode_cachep = kmem_cache_create("ext3_inode_cache", sizeof(struct ext3_incore_inode), 0,
					      SLAB_RECLAIM_ACCOUNT, init_once);
	if (!ext3_inode_cachep) {
		mb_cache_destroy(ext3_xattr_cache);
		ext3_xattr_cache = nullptr;
		return -ENOMEM;
	}
	int err = register_filesystem(&ext3_fs_type);
	if (err) {
		kmem_cache_destroy(ext3_inode_cachep);
		ext3_inode_cachep = nullptr;
		mb_cache_destroy(ext3_xattr_cache);
		ext3_xattr_cache = nullptr;
	}
	return err;
}
fs_initcall(init_ext3_fs);

// Works on the list that starts at last_orphan: inodes that were being deleted or truncated when
// the filesystem was last in use. It needs the journal open, since both jobs run as transactions.
void ext3_orphan_cleanup(struct super_block *sb, struct ext3_disk_super *es)
{
	if (!es->last_orphan)
		return;
	if (bdev_read_only(sb->s_bdev)) {
		printk(KERN_ERR "EXT3-fs: write access unavailable, skipping orphan cleanup.\n");
		return;
	}
	if (EXT3_SB(sb)->s_state_bits & EXT3_ERROR_FS) {
		// A filesystem with errors is e2fsck's: its list is not trusted.
		es->last_orphan = 0;
		return;
	}
	// ext3_journal_start_sb refuses a read-only mount, so the flag is lifted for the cleanup and
	// put back at the end.
	unsigned long ro = sb->s_flags & MS_RDONLY;
	if (ro) {
		printk(KERN_INFO "EXT3-fs: %s: orphan cleanup on readonly fs\n", sb->s_id);
		sb->s_flags &= ~MS_RDONLY;
	}
	int nr_orphans = 0, nr_truncates = 0;
	while (es->last_orphan) {
		struct inode *inode = ext3_orphan_get(sb, es->last_orphan);
		// The link to the next orphan is kept in the inode, so when one cannot be loaded the rest
		// of the list is out of reach and is given up.
		if (IS_ERR(inode)) {
			es->last_orphan = 0;
			break;
		}
		list_add(&EXT3_I(inode)->i_orphan, &EXT3_SB(sb)->s_orphan);
		// An inode that still has links was caught in an unfinished truncate, which is carried out
		// again to its recorded size. One without links needs no call here, as dropping the last
		// reference below deletes it.
		if (inode->i_nlink) {
			printk(KERN_DEBUG "%s: truncating inode %lu to %lld bytes\n", "ext3_orphan_cleanup", inode->i_ino,
			       (long long)inode->i_size);
			ext3_truncate(inode);
			nr_truncates++;
		} else {
			printk(KERN_DEBUG "%s: deleting unreferenced inode %lu\n", "ext3_orphan_cleanup", inode->i_ino);
			nr_orphans++;
		}
		u32 before = es->last_orphan;
		iput(inode);
		// An entry that could not be taken off the list must not spin here.
		if (es->last_orphan == before)
			break;
	}
	if (nr_orphans)
		printk(KERN_INFO "EXT3-fs: %s: %d orphan inode%s deleted\n", sb->s_id, nr_orphans, nr_orphans == 1 ? "" : "s");
	if (nr_truncates)
		printk(KERN_INFO "EXT3-fs: %s: %d truncate%s cleaned up\n", sb->s_id, nr_truncates,
		       nr_truncates == 1 ? "" : "s");
	if (ro)
		sb->s_flags |= MS_RDONLY;
}
