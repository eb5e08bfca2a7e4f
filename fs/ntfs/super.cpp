// The "ntfs" type: the boot sector and its hot-fix, mount, remount and
// umount with the volume's dirty bit, statfs, the shared default upcase
// table, start-up.
#include "ntfs.h"
#include <quarn/bitops.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/nls.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/statfs.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <quarn/writeback.h>

// Mounts, remounts and unmounts an NTFS volume, and makes the slab caches its objects come from.
// ntfs_fs_setup creates the caches and registers the type; a mount then runs ntfs_fill_super,
// which works from options through device, boot sector, $MFT and root directory to the system
// files, later stages using what earlier ones left in ntfs_mount_info. That struct hangs off
// s_fs_info and is the state the super operations share. ntfs_put_super and the failure path of
// the mount release things in one order: system inodes, $MFT's inode, then the volume.
struct kmem_cache *ntfs_index_ctx_cache, *ntfs_attr_ctx_cache, *ntfs_inode_cache, *ntfs_big_inode_cache;
DEFINE_MUTEX(ntfs_shared_tables_lock);

namespace {

// The default upcase table, shared by the volumes whose own equals it.
u16 *builtin_upcase;
// Counts the holders of the table, under ntfs_shared_tables_lock; the table is freed when it
// returns to 0.
int builtin_upcase_users;

} // namespace

// Builds the table on first use and counts the caller as a user. Null means the build failed and
// nothing was counted, so a caller may call ntfs_drop_builtin_upcase only after a non-null result.
extern "C" u16 *ntfs_hold_builtin_upcase(void)
{
	mutex_lock(&ntfs_shared_tables_lock);
	if (!builtin_upcase)
		builtin_upcase = build_builtin_upcase();
	u16 *uc = builtin_upcase;
	// Adds 1 for a table and 0 for null, which keeps the count equal to the number of real
	// holders.
	builtin_upcase_users += uc != nullptr;
	mutex_unlock(&ntfs_shared_tables_lock);
	return uc;
}

// Pairs with one successful hold. The last drop frees the table and nulls the pointer, which makes
// the next hold build it afresh.
extern "C" void ntfs_drop_builtin_upcase(void)
{
	mutex_lock(&ntfs_shared_tables_lock);
	if (!--builtin_upcase_users) {
		vfree(builtin_upcase);
		builtin_upcase = nullptr;
	}
	mutex_unlock(&ntfs_shared_tables_lock);
}

namespace {

// $MFT's runs as its $DATA extents are met, in VCN order.
struct mft_load {
	struct ntfs_mount_info *vol;
	// next_vcn is where the following extent must start, highest_vcn the end of the last one
	// taken. last_vcn is one past the final cluster, as the allocated size gives it.
	s64 next_vcn, last_vcn, highest_vcn;
	bool found;
	s64 alloc, size, init; // the first extent's
	// Set once a specific message is out, so that ntfs_read_inode_mount doesn't add its general
	// lookup error.
	bool reported;
};

int mft_corrupt(struct mft_load *m, const char *why)
{
	ntfs_error_in(m->vol->sb, "ntfs_read_inode_mount", "%s", why);
	m->reported = true;
	return -EIO;
}

// Checks one $DATA extent and decodes its runs into vol->mft_runs. Extents must join without a
// gap: after one covering VCNs 0 to 99, next_vcn is 100 and the next must begin there. Sizes and
// the record count come from the extent at VCN 0, the one that carries them for the whole
// attribute.
int take_mft_extent(struct mft_load *m, const u8 *a)
{
	struct ntfs_mount_info *vol = m->vol;
	if (!a[8])
		return mft_corrupt(m, "$MFT must be non-resident but a resident extent was found. $MFT is corrupt. Run chkdsk.");
	if (le16(a + 0xC) & 0xC0FF)
		return mft_corrupt(m, "$MFT must be uncompressed, non-sparse, and unencrypted but a compressed/sparse/"
				      "encrypted extent was found. $MFT is corrupt. Run chkdsk.");
	s64 lowest = (s64)le64(a + 0x10), highest = (s64)le64(a + 0x18);
	if (!m->found) {
		if (lowest)
			return mft_corrupt(m, "First extent of $DATA attribute has non zero lowest_vcn. $MFT is corrupt. "
					      "You should run chkdsk.");
		// An allocated size of 0x100000 with 4 KiB clusters gives 256, so the last extent must end
		// at VCN 255.
		m->last_vcn = (s64)le64(a + 0x28) >> vol->cluster_log2;
		u64 records = le64(a + 0x30) >> vol->mft_record_log2;
		// The record count must fit in 32 bits. With 1 KiB records, a $MFT of 4 TiB is the first
		// size refused.
		if (records >> 32)
			return mft_corrupt(m, "$MFT is too big! Aborting.");
		vol->nr_mft_records = (s64)records;
		m->alloc = (s64)le64(a + 0x28), m->size = (s64)le64(a + 0x30), m->init = (s64)le64(a + 0x38);
		m->found = true;
	} else if (lowest != m->next_vcn || highest + 1 < lowest) {
		// An extent ending at lowest - 1 holds no clusters and passes; a lower end, a gap or an
		// overlap lands here.
		return mft_corrupt(m, "$MFT has corrupt attribute list attribute. Run chkdsk.");
	}
	int err = ntfs_attr_runs(a, &vol->mft_runs);
	if (err) {
		ntfs_error_in(vol->sb, "ntfs_read_inode_mount",
			      "ntfs_mapping_pairs_decompress() failed with error code %ld.  $MFT is corrupt.", (long)err);
		m->reported = true;
		return -EIO;
	}
	m->highest_vcn = highest;
	m->next_vcn = highest + 1;
	return 0;
}

// Extents after the first live in other records, read through $MFT's
// pages with the runs known so far.
int take_later_mft_extent(void *arg, const u8 *a)
{
	// The extent at VCN 0 was taken from record 0 already; taking it again would fail the next_vcn
	// test.
	if (!le64(a + 0x10))
		return 0;
	int err = take_mft_extent((struct mft_load *)arg, a);
	return err ? err : 0;
}

// The list's first $DATA entry must be $MFT's first extent, in record 0.
int check_first_data_entry(struct mft_load *m, const struct ntfs_inode_info *ni, u16 seq)
{
	const u8 *p = ni->attr_list_buf, *end = p + ni->attr_list_bytes;
	for (; p < end; p += le16(p + 4)) {
		// The entry must hold its fixed 0x1A bytes and end within the list. The lower bound also
		// keeps a zero length from looping here forever.
		if (end - p < 0x1A || le16(p + 4) < 0x1A || le16(p + 4) > end - p)
			return mft_corrupt(m, "Corrupt attribute list attribute.");
		u32 type = le32(p);
		// Entries are sorted by type, so smaller types are passed over and a larger one means
		// there is no $DATA entry.
		if (type < AT_DATA)
			continue;
		// The unnamed attribute sorts ahead of named ones and VCN 0 ahead of later extents, so the
		// first $DATA entry has to be the one sought.
		if (type > AT_DATA || p[6] || le64(p + 8))
			break;
		u64 ref = le64(p + 0x10);
		if (MREF(ref) != FILE_MFT)
			return mft_corrupt(m, "BUG: The first $DATA extent of $MFT is not in the base mft record. Please "
					      "report you saw this message to " NTFS_REPORT_ADDRESS ".");
		// A reference with another sequence number doesn't mean the record just read, and counts
		// as not found.
		if (MSEQNO(ref) != seq)
			break;
		return 0;
	}
	return mft_corrupt(m, "Couldn't find first extent of $DATA attribute in attribute list. $MFT is corrupt. Run "
			      "chkdsk.");
}

// Record 0 straight from the device: its first $DATA extent maps the rest.
// 1 with an attribute list to follow, 0 without, or the error.
int read_mft_base(struct mft_load *m, u8 *rec, u32 size)
{
	struct ntfs_mount_info *vol = m->vol;
	// The boot sector gives $MFT's start as a cluster: LCN 4 with 4 KiB clusters is byte 16384. No
	// inode for $MFT exists yet, hence the direct read.
	if (ntfs_read_volume(vol, vol->mft_start_lcn << vol->cluster_log2, rec, size)) {
		ntfs_error_in(vol->sb, "ntfs_read_inode_mount", "Device read failed.");
		return -EIO;
	}
	// The fixups must be undone before any attribute is read, because they replace the last two
	// bytes of each protected block.
	if (memcmp(rec, "FILE", 4) || mst_fixup_after_read(rec, size))
		return mft_corrupt(m, "MST fixup failed. $MFT is corrupt.");
	u32 off = le16(rec + 0x14);
	const u8 *a;
	int r, err = 0;
	bool list = false;
	// Stopping at the first $DATA extent can't miss the attribute list, whose type sorts before
	// $DATA. A damaged record that ends the walk early is reported below as having no $DATA.
	while (!err && !m->found && (r = ntfs_attr_next(rec, size, &off, &a)) > 0) {
		list |= le32(a) == AT_ATTRIBUTE_LIST;
		if (le32(a) == AT_DATA && !a[9] && !le64(a + 0x10))
			err = take_mft_extent(m, a);
	}
	if (!err && !m->found)
		err = mft_corrupt(m, "$MFT/$DATA attribute not found. $MFT is corrupt. Run chkdsk.");
	return err ? err : list;
}

// Bootstraps $MFT, whose own records are needed to find the rest of it. Record 0 yields the first
// runs, an inode is opened over them, and later extents are then read through that inode. On
// failure just the record buffer is freed; the runs and inode stay on vol for the failure path of
// ntfs_fill_super.
int ntfs_read_inode_mount(struct ntfs_mount_info *vol)
{
	u32 size = vol->mft_record_bytes;
	if (size > 65536) {
		ntfs_error_in(vol->sb, "ntfs_read_inode_mount", "Unsupported mft record size %i (max 64kiB).", (int)size);
		return -EINVAL;
	}
	// The buffer is at least one device block, even where records are smaller.
	u32 bytes = size > vol->sb->s_blocksize ? size : (u32)vol->sb->s_blocksize;
	u8 *rec = (u8 *)kmalloc(bytes, GFP_NOFS);
	if (!rec) {
		ntfs_error_in(vol->sb, "ntfs_read_inode_mount", "Failed to allocate buffer for $MFT record 0.");
		return -ENOMEM;
	}
	struct mft_load m = {vol, 0, 0, 0, false, 0, 0, 0, false};
	int err = read_mft_base(&m, rec, size);
	// read_mft_base returns 1 when it passed an attribute list, 0 when not, and a negative error.
	bool list = err > 0;
	if (err >= 0)
		err = ntfs_open_mft_file_inode(vol);
	if (!err) {
		struct ntfs_inode_info *ni = NTFS_I(vol->mft_file_inode);
		ni->record_seq = le16(rec + 0x10);
		vol->mft_file_inode->i_generation = ni->record_seq;
		// The three sizes change together under size_lock, so a reader that takes it sees a
		// matching set.
		write_lock_guard<irq_mode::save> g(ni->size_lock);
		ni->allocated_bytes = m.alloc;
		ni->data_size = m.size;
		ni->initialized_size = m.init;
	}
	// $MFT's other attributes ($BITMAP among them) may lie in extent
	// records: they are found through the list, which its inode keeps.
	if (!err && list) {
		struct ntfs_inode_info *ni = NTFS_I(vol->mft_file_inode);
		struct ntfs_attr_ctx *ctx = ntfs_attr_ctx_alloc(ni, rec);
		err = ctx ? ntfs_load_mft_attr_list(ni, ctx) : -ENOMEM;
		if (ctx)
			ntfs_attr_ctx_free(ctx);
		// This runs before the walk for later extents, which relies on the list.
		if (!err)
			err = check_first_data_entry(&m, ni, ni->record_seq);
	}
	if (!err && list) {
		// Each extent taken extends vol->mft_runs, which lets the walk reach records that lie in
		// the part just mapped.
		int r = ntfs_walk_attrs(vol, rec, FILE_MFT, AT_DATA, nullptr, 0, take_later_mft_extent, &m);
		if (r < 0 && !m.reported)
			mft_corrupt(&m, "Failed to lookup $MFT/$DATA attribute extent. $MFT is corrupt. Run chkdsk.");
		err = r < 0 ? r : 0;
	}
	// The runs must reach the allocated end: with last_vcn 256 the final extent has to stop at
	// 255. A highest_vcn of 0 is not compared.
	if (!err && m.highest_vcn && m.highest_vcn != m.last_vcn - 1)
		err = mft_corrupt(&m, "Failed to load the complete runlist for $MFT/$DATA. Driver bug or corrupt $MFT. "
				      "Run chkdsk.");
	// A $MFT too short to hold the reserved system records can't be mounted.
	if (!err && vol->nr_mft_records < FILE_first_user)
		err = -EIO;
	if (err)
		ntfs_error_in(vol->sb, "ntfs_read_inode_mount", "Failed. Marking inode as bad.");
	kfree(rec);
	return err;
}

// Last step of both umount and a failed mount. The struct starts out zeroed, so the tables and
// charset a mount never got to are null and skipped. The caller clears s_fs_info afterwards, as
// vol is gone.
void free_volume(struct ntfs_mount_info *vol)
{
	ntfs_rl_free(&vol->mft_runs);
	ntfs_put_compression_buffer(vol);
	if (vol->attrdef_table)
		vfree(vol->attrdef_table);
	// A shared table only loses one user here; a table of the volume's own is freed outright.
	if (vol->upcase_builtin)
		ntfs_drop_builtin_upcase();
	else if (vol->upcase)
		vfree(vol->upcase);
	if (vol->name_charset)
		unload_nls(vol->name_charset);
	kfree(vol);
}

int set_nls(struct super_block *sb, struct ntfs_mount_info *vol, const char *name)
{
	vol->name_charset = *name ? load_nls(name) : load_nls_default();
	if (!vol->name_charset) {
		if (*name)
			ntfs_error_in(sb, "parse_options", "NLS character set %s not found.", name);
		else
			ntfs_error_in(sb, "parse_options", "Failed to load default NLS character set.");
		return -EINVAL;
	}
	return 0;
}

// One boot sector copy: 0 valid (its bytes in copy when asked), -EINVAL
// invalid, -EIO unreadable.
int try_boot_sector(struct super_block *sb, u64 block, const char *which, bool silent, u8 *copy)
{
	struct buffer_head *bh = __bread(sb->s_bdev, block, (unsigned)sb->s_blocksize);
	if (!bh) {
		ntfs_error_in(sb, "read_ntfs_boot_sector", "Unable to read %s boot sector.", which);
		return -EIO;
	}
	int err = is_boot_sector_ntfs(sb, (const u8 *)bh->data, silent) ? 0 : -EINVAL;
	// Copied only when valid, so a failed try leaves the caller's buffer as it was. A device block
	// may be larger than the NTFS_BLOCK_SIZE bytes wanted.
	if (!err)
		memcpy(copy, bh->data, NTFS_BLOCK_SIZE);
	brelse(bh);
	return err;
}

// A read-write mount rewrites an invalid primary from the backup.
void hot_fix_primary(struct super_block *sb, const u8 *backup)
{
	if (sb->s_flags & MS_RDONLY) {
		ntfs_warning_in(sb, "read_ntfs_boot_sector", "Hot-fix: Recovery of primary boot sector failed: Read-only mount.");
		return;
	}
	ntfs_warning_in(sb, "read_ntfs_boot_sector", "Hot-fix: Recovering invalid primary boot sector from backup copy.");
	// The block is read first because it may be larger than the boot sector; the bytes after
	// NTFS_BLOCK_SIZE are written back unchanged.
	struct buffer_head *bh = __bread(sb->s_bdev, 0, (unsigned)sb->s_blocksize);
	int err = bh ? 0 : -EIO;
	if (bh) {
		// The buffer lock keeps the block from going to the device half copied.
		lock_buffer(bh);
		memcpy(bh->data, backup, NTFS_BLOCK_SIZE);
		unlock_buffer(bh);
		mark_buffer_dirty(bh);
		// Waits for the write, so that a device error shows up here. It is only logged: the mount
		// goes on with the backup copy in memory.
		err = sync_dirty_buffer(bh);
		if (!err && !buffer_uptodate(bh))
			err = -EIO;
		brelse(bh);
	}
	if (err)
		ntfs_error_in(sb, "read_ntfs_boot_sector", "Hot-fix: Device write error while recovering primary boot sector.");
}

// The primary boot sector, or with errors=recover a backup: the last
// block of the device, then its middle one.
int read_ntfs_boot_sector(struct super_block *sb, struct ntfs_mount_info *vol, int silent, u8 *boot)
{
	int err = try_boot_sector(sb, 0, "primary", silent, boot);
	if (!err)
		return 0;
	if (err == -EINVAL && !silent)
		ntfs_error_in(sb, "read_ntfs_boot_sector", "Primary boot sector is invalid.");
	// on_errors must be set from the options before the boot sector is read.
	if (!(vol->on_errors & ON_ERRORS_RECOVER)) {
		if (!silent)
			ntfs_error_in(sb, "read_ntfs_boot_sector", "Mount option errors=recover not used. Aborting without trying to recover.");
		return -EINVAL;
	}
	// A device of 1000000 blocks is tried at block 999999, then at 500000. With no blocks known,
	// neither is tried, as nr_blocks - 1 would wrap around.
	u64 nr_blocks = (u64)vol->nr_blocks;
	int b = nr_blocks ? try_boot_sector(sb, nr_blocks - 1, "backup", silent, boot) : -EIO;
	if (b)
		b = nr_blocks ? try_boot_sector(sb, nr_blocks / 2, "backup", silent, boot) : -EIO;
	if (b) {
		if (b == -EINVAL)
			ntfs_error_in(sb, "read_ntfs_boot_sector", "Could not find a valid backup boot sector.");
		return -EINVAL;
	}
	// Only a primary that could be read but was invalid is rewritten; after a read error the block
	// is left alone.
	if (err == -EINVAL)
		hot_fix_primary(sb, boot);
	ntfs_warning_in(sb, "read_ntfs_boot_sector", "Using backup boot sector.");
	return 0;
}

// The device's sectors and size as the volume needs them: 0 or -EINVAL.
int check_device(struct super_block *sb, int silent)
{
	struct request_queue *q = bdev_get_queue(sb->s_bdev);
	unsigned hard = q ? queue_hardsect_size(q) : NTFS_BLOCK_SIZE;
	if (hard > 4096) {
		if (!silent)
			ntfs_error_in(sb, "ntfs_fill_super", "Device has unsupported sector size (%i).  The maximum "
				      "supported sector size on this architecture is %lu bytes.", hard, 4096ul);
		return -EINVAL;
	}
	// Picks the larger of NTFS_BLOCK_SIZE and the device's own sector size; a failure gives 0,
	// which is below the minimum.
	if (sb_min_blocksize(sb, NTFS_BLOCK_SIZE) < NTFS_BLOCK_SIZE) {
		if (!silent)
			ntfs_error_in(sb, "ntfs_fill_super", "Unable to set device block size.");
		return -EINVAL;
	}
	// Zero here means the device holds not even one block.
	if (!(sb->s_bdev->inode->i_size >> sb->s_blocksize_bits)) {
		if (!silent)
			ntfs_error_in(sb, "ntfs_fill_super", "Unable to determine device size.");
		return -EINVAL;
	}
	return 0;
}

int read_boot_sector(struct super_block *sb, struct ntfs_mount_info *vol, int silent)
{
	u8 boot[NTFS_BLOCK_SIZE];
	// The search for a backup boot sector counts in these blocks, so the number is needed before
	// the read.
	vol->nr_blocks = sb->s_bdev->inode->i_size >> sb->s_blocksize_bits;
	int err = read_ntfs_boot_sector(sb, vol, silent, boot);
	if (err) {
		if (!silent)
			ntfs_error_in(sb, "ntfs_fill_super", "Not an NTFS volume.");
		return err;
	}
	if (!parse_ntfs_boot_sector(vol, boot)) {
		if (!silent)
			ntfs_error_in(sb, "ntfs_fill_super", "Unsupported NTFS filesystem.");
		return -EINVAL;
	}
	// Blocks of the sector size, so no write covers half a sector.
	if (vol->sector_bytes > sb->s_blocksize && sb_set_blocksize(sb, (int)vol->sector_bytes) != (int)vol->sector_bytes) {
		ntfs_error_in(sb, "ntfs_fill_super", "Unable to set device block size to sector size (%i).",
			      vol->sector_bytes);
		return -EINVAL;
	}
	// Counted again because the block size may just have grown: 1 GiB is 2097152 blocks of 512
	// bytes but 262144 of 4096.
	vol->nr_blocks = sb->s_bdev->inode->i_size >> sb->s_blocksize_bits;
	return 0;
}

// disable_sparse as given: true turns sparse support off; false turns it
// on again, but not on a volume known to be older than 3.0.
void apply_sparse_option(struct ntfs_mount_info *vol, const struct ntfs_options *o)
{
	if (!(o->given & NTFS_OPT_SPARSE))
		return;
	// version_major is 0 while the version is still unknown, as on a first mount, and sparse
	// support is then allowed. On a remount of a 1.2 volume it stays off with a warning.
	if (o->disable_sparse)
		NVolClear(vol, NV_SparseEnabled);
	else if (!NVolTest(vol, NV_SparseEnabled) && vol->version_major && vol->version_major < 3)
		ntfs_warning_in(vol->sb, "parse_options", "Not enabling sparse support due to NTFS volume version %i.%i "
				"(need at least version 3.0).", vol->version_major, vol->version_minor);
	else
		NVolSet(vol, NV_SparseEnabled);
}

// Builds the volume in stages. Any failure after the allocation goes through the fail label, which
// must cope with a volume that is only partly set up.
int ntfs_fill_super(struct super_block *sb, void *data, int silent)
{
	auto *vol = (struct ntfs_mount_info *)kzalloc(sizeof(struct ntfs_mount_info), GFP_NOFS);
	if (!vol) {
		if (!silent)
			ntfs_error(sb, "Allocation of NTFS volume structure failed. Aborting mount...");
		return -ENOMEM;
	}
	vol->sb = sb;
	mutex_init(&vol->lcnbmp_lock);
	init_rwsem(&vol->mftbmp_lock);
	NVolSet(vol, NV_SparseEnabled);
	// Set early, so that code given only the super block can find the volume.
	sb->s_fs_info = vol;
	struct ntfs_options o = {};
	// Defaults that the options may replace: 0177 leaves files 0600, and 077 leaves directories
	// 0700.
	o.fmask = 0177;
	o.dmask = 077;
	int err = ntfs_parse_options(sb, (char *)data, &o);
	// Declared before the first goto, since C++ allows no jump past an initialised declaration
	// into its scope.
	struct inode *root;
	u16 *held;
	if (err)
		goto fail;
	vol->uid = o.uid, vol->gid = o.gid, vol->fmask = o.fmask, vol->dmask = o.dmask;
	ntfs_set_flag(vol, NV_ShowSystemFiles, o.show_sys_files), ntfs_set_flag(vol, NV_CaseSensitive, o.case_sensitive);
	apply_sparse_option(vol, &o);
	// A multiplier of 0 means none was given and becomes 1.
	vol->on_errors = o.on_errors, vol->mft_zone_multiplier = (u8)(o.mft_zone_multiplier ? o.mft_zone_multiplier : 1);
	err = set_nls(sb, vol, o.nls);
	if (err)
		goto fail;
	err = check_device(sb, silent);
	if (err)
		goto fail;
	err = read_boot_sector(sb, vol, silent);
	if (err)
		goto fail;
	ntfs_setup_mft_zone(vol);
	err = ntfs_get_compression_buffer(vol);
	if (err)
		goto fail;
	sb->s_magic = NTFS_SB_MAGIC;
	// Must precede the first inode, which is allocated through these operations. The fail path
	// also reads it as the sign that inodes may exist.
	sb->s_op = &ntfs_superblock_ops;
	sb->s_export_op = &ntfs_nfs_handle_ops;
	sb->s_maxbytes = 0x7fffffffffffffffULL;
	// NTFS times count in units of 100 nanoseconds.
	sb->s_time_gran = 100;
	err = ntfs_read_inode_mount(vol);
	if (err) {
		ntfs_error(sb, "Failed to load essential metadata.");
		goto fail;
	}
	root = ntfs_iget(sb, FILE_root);
	if (IS_ERR(root)) {
		err = (int)PTR_ERR(root);
		ntfs_error(sb, "Failed to load root directory.");
		goto fail;
	}
	// From here the volume owns this reference, and the failure path releases it with the system
	// inodes.
	vol->root_dir_inode = root;
	// Held across the load so a volume whose table equals it can share it.
	held = ntfs_hold_builtin_upcase();
	err = load_system_files(vol, root);
	// Ends only this function's hold; if the volume adopted the table, free_volume gives up that
	// use.
	if (held)
		ntfs_drop_builtin_upcase();
	if (err) {
		ntfs_error_in(sb, "ntfs_fill_super", "Failed to load system files.");
		goto fail;
	}
	// The allocator keeps the count from here on.
	mutex_lock(&vol->lcnbmp_lock);
	vol->nr_free_clusters = ntfs_count_free_clusters(vol);
	mutex_unlock(&vol->lcnbmp_lock);
	// The dentry's reference; the volume keeps its own.
	sb->s_root = d_alloc_root(igrab(root));
	if (!sb->s_root) {
		ntfs_error(sb, "Failed to allocate root directory.");
		// Gives back the reference igrab took for the dentry; the volume's own is still in place.
		iput(root);
		err = -EINVAL;
		goto fail;
	}
	return 0;
fail:
	// $MFT's inode goes after the system inodes, whose records are stored in $MFT.
	ntfs_put_system_inodes(vol);
	ntfs_put_mft_file_inode(vol);
	// An inode still held here would outlive the volume it points at.
	if (sb->s_op == &ntfs_superblock_ops && invalidate_inodes(sb)) {
		ntfs_error(sb, "Busy inodes left. This is most likely a NTFS driver bug.");
		printk("NTFS: Busy inodes after umount. Self-destruct in 5 seconds.  Have a nice day...\n");
	}
	free_volume(vol);
	sb->s_fs_info = nullptr;
	return err;
}

// $MFT written out; inodes dirty after that would never reach the disk:
// $MFT's pages are dropped and it is written again, and the user told.
void check_dirty_at_umount(struct ntfs_mount_info *vol)
{
	struct super_block *sb = vol->sb;
	struct inode *mft = vol->mft_file_inode;
	if (!mft)
		return;
	(void)write_inode_now(mft, 1);
	(void)filemap_write_and_wait(mft->i_mapping);
	if (!sb_has_dirty_inodes(sb))
		return;
	// Truncating the page cache is done under i_mutex, and discards dirty pages without writing
	// them.
	mutex_lock(&mft->i_mutex);
	truncate_inode_pages(mft->i_mapping, 0);
	mutex_unlock(&mft->i_mutex);
	(void)write_inode_now(mft, 1);
	// Asked again after the discard: if nothing is dirty now, only $MFT pages were at fault and
	// the message says they were thrown away.
	bool inodes = sb_has_dirty_inodes(sb);
	ntfs_error(sb, "Dirty %s found at umount time.  %sYou should run chkdsk.  Please email " NTFS_REPORT_ADDRESS
		       " and say that you saw this message.  Thank you.",
		   inodes ? "inodes" : "mft pages", inodes ? "" : "They have been thrown away.  ");
}

// The system inodes are committed before the dirty bit is cleared, so the volume isn't marked
// clean ahead of its metadata. Clearing the bit dirties metadata again, hence the second commit.
// After errors the bit stays set, so that chkdsk will look at the volume.
void ntfs_put_super(struct super_block *sb)
{
	struct ntfs_mount_info *vol = NTFS_SB(sb);
	ntfs_commit_system_inodes(vol);
	if (!(sb->s_flags & MS_RDONLY)) {
		if (NVolTest(vol, NV_Errors))
			ntfs_warning(sb, "Volume has errors.  Leaving volume marked dirty.  Run chkdsk.");
		else if (ntfs_write_volume_flags(vol, vol->volume_flags & ~VOLUME_IS_DIRTY))
			ntfs_warning(sb, "Failed to clear dirty bit in volume information flags.  Run chkdsk.");
		else
			ntfs_commit_system_inodes(vol);
	}
	ntfs_put_system_inodes(vol);
	check_dirty_at_umount(vol);
	ntfs_put_mft_file_inode(vol);
	free_volume(vol);
	sb->s_fs_info = nullptr;
}

// Blocks of 4 KiB from clusters of any size.
u64 to_4k(s64 clusters, u32 bits) { return bits >= 12 ? (u64)clusters << (bits - 12) : (u64)clusters >> (12 - bits); }

int ntfs_sop_statfs(struct dentry *dentry, struct kstatfs *sfs)
{
	struct ntfs_mount_info *vol = NTFS_SB(dentry->d_sb);
	sfs->f_type = NTFS_SB_MAGIC;
	sfs->f_bsize = 4096;
	// Scaled by shifts: 80 clusters of 512 bytes make 80 >> 3 = 10 blocks, and 10 clusters of 64
	// KiB make 10 << 4 = 160.
	sfs->f_blocks = to_4k(vol->total_clusters, vol->cluster_log2);
	// One lock at a time: the clusters' count, then the records'.
	mutex_lock(&vol->lcnbmp_lock);
	s64 free = ntfs_count_free_clusters(vol);
	mutex_unlock(&vol->lcnbmp_lock);
	sfs->f_bfree = sfs->f_bavail = to_4k(free, vol->cluster_log2);
	down_read(&vol->mftbmp_lock);
	{
		struct ntfs_inode_info *mft = NTFS_I(vol->mft_file_inode);
		read_lock_guard<irq_mode::save> g(mft->size_lock);
		// The record total follows from $MFT's size: 64 MiB of 1 KiB records is 65536 files. The
		// free count below is taken under the same mftbmp_lock.
		sfs->f_files = (u64)(mft->data_size >> vol->mft_record_log2);
	}
	sfs->f_ffree = (u64)ntfs_count_free_mft_records(vol);
	up_read(&vol->mftbmp_lock);
	// The 64-bit serial number is split over the two halves of the id, low half first.
	sfs->f_fsid.val[0] = (int)(vol->volume_serial & 0xffffffff);
	sfs->f_fsid.val[1] = (int)(vol->volume_serial >> 32);
	sfs->f_namelen = NTFS_MAX_NAME_LEN;
	return 0;
}

int ntfs_sop_show_options(struct seq_file *sf, struct vfsmount *mnt)
{
	struct ntfs_mount_info *vol = NTFS_SB(mnt->mnt_sb);
	seq_printf(sf, ",uid=%u,gid=%u", vol->uid, vol->gid);
	if (vol->fmask == vol->dmask)
		seq_printf(sf, ",umask=0%o", vol->fmask);
	else
		seq_printf(sf, ",fmask=0%o,dmask=0%o", vol->fmask, vol->dmask);
	// name_charset can't be null here, as a mount without one fails in set_nls.
	seq_printf(sf, ",nls=%s", vol->name_charset->charset);
	if (NVolTest(vol, NV_CaseSensitive))
		seq_printf(sf, ",case_sensitive");
	if (NVolTest(vol, NV_ShowSystemFiles))
		seq_printf(sf, ",show_sys_files");
	if (!NVolTest(vol, NV_SparseEnabled))
		seq_printf(sf, ",disable_sparse");
	static const struct {
		u8 bit;
		const char *name;
	} errors[] = {{ON_ERRORS_PANIC, "panic"},
		      {ON_ERRORS_REMOUNT_RO, "remount-ro"},
		      {ON_ERRORS_CONTINUE, "continue"},
		      {ON_ERRORS_RECOVER, "recover"}};
	// on_errors is a set of bits, so more than one errors= entry may be printed.
	for (const auto &e : errors)
		if (vol->on_errors & e.bit)
			seq_printf(sf, ",errors=%s", e.name);
	seq_printf(sf, ",mft_zone_multiplier=%u", vol->mft_zone_multiplier);
	return 0;
}

// Why a read-only volume stays so, or null.
const char *ro_reason(struct ntfs_mount_info *vol, char *buf, size_t len)
{
	// The first match wins. The mask is tested last, so that a flag with its own message gets that
	// one. The result points into buf, which must live as long as the caller uses it.
	const char *tail = ".  Cannot remount read-write.";
	if (NVolTest(vol, NV_Errors))
		snprintf(buf, len, "Volume has errors and is read-only%s", tail);
	else if (vol->volume_flags & VOLUME_IS_DIRTY)
		snprintf(buf, len, "Volume is dirty and read-only%s", tail);
	else if (vol->volume_flags & VOLUME_MODIFIED_BY_CHKDSK)
		snprintf(buf, len, "Volume has been modified by chkdsk and is read-only%s", tail);
	else if (vol->volume_flags & VOLUME_MUST_MOUNT_RO_MASK)
		snprintf(buf, len, "Volume has unsupported flags set (0x%x) and is read-only%s",
			 vol->volume_flags & VOLUME_MUST_MOUNT_RO_MASK, tail);
	else
		return nullptr;
	return buf;
}

// Read-only to read-write: the states a read-write mount sets up.
int remount_rw(struct super_block *sb, struct ntfs_mount_info *vol)
{
	char why[128];
	const char *tail = ".  Cannot remount read-write.";
	if (const char *r = ro_reason(vol, why, sizeof(why))) {
		ntfs_error_in(sb, "ntfs_remount", "%s", r);
		return -EROFS;
	}
	// The dirty bit goes to disk before the journal is touched, so a crash midway leaves the
	// volume marked.
	if (ntfs_write_volume_flags(vol, vol->volume_flags | VOLUME_IS_DIRTY)) {
		ntfs_error_in(sb, "ntfs_remount", "Failed to set dirty bit in volume information flags%s", tail);
		return -EROFS;
	}
	bool v3 = vol->version_major >= 3;
	// The steps run in order and stop at the first failure, whose text lands in fail. Quotas and
	// $UsnJrnl are handled only from version 3 on, and only if their inodes were loaded.
	const char *fail = !ntfs_empty_logfile_of(vol)				      ? "Failed to empty journal $LogFile"
			   : v3 && vol->quota_ino && !ntfs_mark_quotas_out_of_date(vol) ? "Failed to mark quotas out of date"
			   : v3 && vol->usnjrnl_ino && !ntfs_stamp_usnjrnl(vol)	      ? "Failed to stamp transation log ($UsnJrnl)"
										      : nullptr;
	if (fail) {
		ntfs_error_in(sb, "ntfs_remount", "%s%s", fail, tail);
		// The dirty bit stays set on disk, and the error flag makes ro_reason refuse later tries
		// to go read-write.
		NVolSetErrors(vol);
		return -EROFS;
	}
	return 0;
}

// Parsing starts from the current settings, so an option that isn't mentioned keeps its value.
// Everything that can refuse the remount comes before the volume's settings change, so a failed
// call leaves them as they were.
int ntfs_remount(struct super_block *sb, int *flags, char *opt)
{
	struct ntfs_mount_info *vol = NTFS_SB(sb);
	struct ntfs_options o = {};
	o.fmask = vol->fmask, o.dmask = vol->dmask, o.uid = vol->uid, o.gid = vol->gid;
	o.show_sys_files = NVolTest(vol, NV_ShowSystemFiles), o.case_sensitive = NVolTest(vol, NV_CaseSensitive);
	int err = ntfs_parse_options(sb, opt, &o);
	if (err)
		return err;
	// An empty name means no nls option was given. Naming the charset already in use is accepted.
	if (*o.nls && strcmp(o.nls, vol->name_charset->charset)) {
		ntfs_error(sb, "Cannot change NLS character set on remount.");
		return -EINVAL;
	}
	if (o.mft_zone_multiplier && o.mft_zone_multiplier != vol->mft_zone_multiplier) {
		ntfs_error(sb, "Cannot change mft_zone_multiplier on remount.");
		return -EINVAL;
	}
	// sb->s_flags holds the present state and *flags the one asked for. Going read-only clears the
	// dirty bit unless errors were seen, and a failure there is only a warning.
	if ((sb->s_flags & MS_RDONLY) && !(*flags & MS_RDONLY)) {
		err = remount_rw(sb, vol);
		if (err)
			return err;
	} else if (!(sb->s_flags & MS_RDONLY) && (*flags & MS_RDONLY) && !NVolTest(vol, NV_Errors) &&
		   ntfs_write_volume_flags(vol, vol->volume_flags & ~VOLUME_IS_DIRTY)) {
		ntfs_warning(sb, "Failed to clear dirty bit in volume information flags.  Run chkdsk.");
	}
	vol->uid = o.uid, vol->gid = o.gid, vol->fmask = o.fmask, vol->dmask = o.dmask;
	ntfs_set_flag(vol, NV_ShowSystemFiles, o.show_sys_files), ntfs_set_flag(vol, NV_CaseSensitive, o.case_sensitive);
	apply_sparse_option(vol, &o);
	// The options struct began with no error policy filled in, so it is copied only when given.
	if (o.given & NTFS_OPT_ERRORS)
		vol->on_errors = o.on_errors;
	return 0;
}

int ntfs_acquire_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data, struct vfsmount *mnt)
{
	return get_sb_bdev(fs_type, flags, dev_name, data, ntfs_fill_super, mnt);
}

struct file_system_type ntfs_filesystem_type = {
	.name = "ntfs",
	.fs_flags = FS_REQUIRES_DEV,
	.get_sb = ntfs_acquire_sb,
	.kill_sb = kill_block_super,
};

// Slab constructor: it runs when the cache's memory is set up, not at each allocation. An inode
// must therefore be freed with its lock and lists back in their initial state; per-use fields are
// set by ntfs_inode_init_fields.
void init_once(void *p)
{
	auto *big = (struct ntfs_big_inode *)p;
	inode_init_once(&big->vfs_inode);
	init_rwsem(&big->ni.runlist_lock);
}

} // namespace

// Returns the generic inode embedded in the larger struct; ntfs_release_big_inode gets back to the
// whole with container_of. The two must use the same cache.
extern "C" struct inode *ntfs_alloc_big_inode(struct super_block *sb)
{
	auto *big = (struct ntfs_big_inode *)kmem_cache_alloc(ntfs_big_inode_cache, GFP_NOFS);
	if (!big) {
		ntfs_error(sb, "Allocation of NTFS big inode structure failed.");
		return nullptr;
	}
	ntfs_inode_init_fields(sb, &big->ni);
	return &big->vfs_inode;
}

extern "C" void ntfs_release_big_inode(struct inode *vi)
{
	kmem_cache_free(ntfs_big_inode_cache, container_of(vi, struct ntfs_big_inode, vfs_inode));
}

namespace {

// Unused, an attribute inode would keep its base in the cache (and busy at
// umount): it goes at its last use.
void ntfs_drop_big_inode(struct inode *vi)
{
	if (test_bit(NI_AttrInode, &NTFS_I(vi)->state))
		generic_delete_inode(vi);
	else
		generic_drop_inode(vi);
}

} // namespace

const struct super_operations ntfs_superblock_ops = {
	.alloc_inode = ntfs_alloc_big_inode,
	.destroy_inode = ntfs_release_big_inode,
	.write_inode = ntfs_write_inode,
	.drop_inode = ntfs_drop_big_inode,
	.put_super = ntfs_put_super,
	.sync_fs = ntfs_sync_fs,
	.statfs = ntfs_sop_statfs,
	.remount_fs = ntfs_remount,
	.clear_inode = ntfs_clear_big_inode,
	.show_options = ntfs_sop_show_options,
};

namespace {

// One row per cache: the global pointer to fill and the arguments for kmem_cache_create.
struct ntfs_cache {
	struct kmem_cache **cache;
	const char *name;
	size_t size;
	unsigned long flags;
	void (*ctor)(void *);
};

// In the order they are made; undone backwards.
const struct ntfs_cache ntfs_caches[] = {
	{&ntfs_index_ctx_cache, "ntfs_index_ctx_cache", NTFS_INDEX_CTX_BYTES, SLAB_HWCACHE_ALIGN, nullptr},
	{&ntfs_attr_ctx_cache, "ntfs_attr_ctx_cache", NTFS_ATTR_CTX_BYTES, SLAB_HWCACHE_ALIGN, nullptr},
	{&ntfs_name_cache, "ntfs_name_cache", (NTFS_MAX_NAME_LEN + 1) * sizeof(u16), SLAB_HWCACHE_ALIGN, nullptr},
	{&ntfs_inode_cache, "ntfs_inode_cache", sizeof(struct ntfs_inode_info), SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD,
	 nullptr},
	{&ntfs_big_inode_cache, "ntfs_big_inode_cache", sizeof(struct ntfs_big_inode),
	 SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, init_once},
};

// Destroys the first n caches, last made first, and nulls their pointers; n of 0 does nothing.
void destroy_caches(int n)
{
	while (n--) {
		kmem_cache_destroy(*ntfs_caches[n].cache);
		*ntfs_caches[n].cache = nullptr;
	}
}

// All five made, or none and -ENOMEM.
int create_caches(void)
{
	// Counts the caches made so far. If the third fails, n is 2 and only entries 1 and 0 are
	// destroyed.
	int n = 0;
	for (const auto &c : ntfs_caches) {
		*c.cache = kmem_cache_create(c.name, c.size, 0, c.flags, c.ctor);
		if (!*c.cache) {
			printk(KERN_CRIT "NTFS: Failed to create %s!\n", c.name);
			destroy_caches(n);
			return -ENOMEM;
		}
		n++;
	}
	return 0;
}

} // namespace

static int __init ntfs_fs_setup(void)
{
	printk(KERN_INFO "NTFS driver 2.1.29 [Flags: R/W].\n");
	if (create_caches()) {
		printk(KERN_CRIT "NTFS: Aborting NTFS filesystem driver registration...\n");
		return -ENOMEM;
	}
	// Registered only once the caches exist, because a mount may come at any moment after this and
	// needs them.
	int err = register_filesystem(&ntfs_filesystem_type);
	if (err) {
		printk(KERN_CRIT "NTFS: Failed to register NTFS filesystem driver!\n");
		destroy_caches((int)ARRAY_SIZE(ntfs_caches));
	}
	return err;
}
// After the code-page tables, which register at fs_initcall too.
late_initcall(ntfs_fs_setup);
