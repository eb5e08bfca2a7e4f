// Mounting a FAT volume (boot sector, geometry, FSINFO, code pages, the
// root), the super-block operations and the panic that turns a damaged
// volume read-only.
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fat_fs.h>
#include <quarn/fs_struct.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/nls.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/statfs.h>
#include <quarn/string.h>
#include <quarn/super.h>

#include <stdarg.h>

namespace {

// Takes a FAT volume from option string and boot sector to a root dentry, and serves the
// super-block calls until unmount. fat_fill_super allocates the fat_sb_info that the other
// functions share, and fill_super_body fills it in a fixed order: options, boot sector, geometry
// with FSINFO, code pages, root. These steps leave partial results in that structure, and
// fat_fill_super releases them after a failure. A free cluster count of -1 means unknown: statfs
// has the clusters counted then, and the FSINFO writeback leaves the stored value alone.
constexpr u32 FSINFO_SIG1 = 0x41615252;
constexpr u32 FSINFO_SIG2 = 0x61417272;

// The casts come before the shifts because a byte of 0x80 or more, shifted left by 24, does not
// fit an int. The bytes 52 52 61 41 give 0x41615252.
u32 get_le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
void put_le32(u8 *p, u32 v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (u8)(v >> (8 * i));
}
bool fsinfo_valid(const u8 *d) { return get_le32(d) == FSINFO_SIG1 && get_le32(d + 0x1E4) == FSINFO_SIG2; }

void fat_sop_put_super(struct super_block *sb)
{
	struct fat_sb_info *sbi = FAT_SB(sb);
	if (sbi->disk_codepage) {
		unload_nls(sbi->disk_codepage);
		sbi->disk_codepage = nullptr;
		sbi->options.codepage = 437;
	}
	if (sbi->user_charset) {
		unload_nls(sbi->user_charset);
		sbi->user_charset = nullptr;
	}
	fat_free_options(&sbi->options);
	sb->s_fs_info = nullptr;
	kfree(sbi);
}

void fat_sop_write_super(struct super_block *sb)
{
	sb->s_dirt = 0;
	if (!(sb->s_flags & MS_RDONLY))
		fat_fsinfo_writeback(sb);
}

int fat_sop_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct super_block *sb = dentry->d_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	// The stored count is used only if it is both known and marked as trusted. Otherwise
	// fat_tally_free runs first, and its error is returned before buf is touched.
	if (sbi->free_cluster_count == (unsigned long)-1 || !sbi->free_count_trusted)
		if (int err = fat_tally_free(sb))
			return err;
	buf->f_type = (long)sb->s_magic;
	buf->f_bsize = sbi->cluster_bytes;
	// Data clusters are numbered from 2, so a limit of 1002 means 1000 clusters.
	buf->f_blocks = sbi->cluster_limit - 2;
	buf->f_bfree = sbi->free_cluster_count;
	buf->f_bavail = sbi->free_cluster_count;
	buf->f_namelen = sbi->options.vfat_mode ? 260 : 12;
	return 0;
}

// Only the flags are adjusted; data is not read, so the options stay as they were at mount.
int fat_sop_remount(struct super_block *sb, int *flags, char *data)
{
	*flags |= MS_NODIRATIME | (FAT_SB(sb)->options.vfat_mode ? 0 : MS_NOATIME);
	return 0;
}

int fat_sop_show_options(struct seq_file *m, struct vfsmount *mnt)
{
	struct fat_sb_info *sbi = FAT_SB(mnt->mnt_sb);
	fat_list_options(m, &sbi->options, sbi->disk_codepage ? sbi->disk_codepage->charset : nullptr,
			 sbi->user_charset ? sbi->user_charset->charset : nullptr);
	return 0;
}

const struct super_operations fat_sops = {
	.alloc_inode = fat_sop_alloc_inode,
	.destroy_inode = fat_sop_destroy_inode,
	.write_inode = fat_sop_write_inode,
	.delete_inode = fat_sop_delete_inode,
	.put_super = fat_sop_put_super,
	.write_super = fat_sop_write_super,
	.statfs = fat_sop_statfs,
	.remount_fs = fat_sop_remount,
	.clear_inode = fat_sop_clear_inode,
	.show_options = fat_sop_show_options,
};

int invalid_volume(struct super_block *sb, int silent)
{
	if (!silent)
		printk(KERN_INFO "VFS: Can't find a valid FAT filesystem on dev %s.\n", sb->s_id);
	return -EINVAL;
}

// Sector 0 at the volume's own sector size: the buffer in *bhp, 0 or an
// error. An error of -EINVAL means the volume is not a valid one.
int read_boot_sector(struct super_block *sb, struct buffer_head **bhp, int silent)
{
	sb_min_blocksize(sb, 512);
	struct buffer_head *bh = fat_bread(sb, 0);
	if (!bh) {
		printk(KERN_ERR "FAT: unable to read boot sector\n");
		return -EIO;
	}
	if (int err = fat_check_boot_fields((const u8 *)bh->data, silent)) {
		brelse(bh);
		return err;
	}
	// A little-endian value at an odd offset, hence read by bytes. The u8 casts keep a byte of
	// 0x80 or more from being sign-extended.
	unsigned logical = (unsigned)((u8)bh->data[0x0B] | (u8)bh->data[0x0C] << 8);
	if (logical < sb->s_blocksize) {
		printk(KERN_ERR "FAT: logical sector size too small for device (logical sector size = %u)\n",
		       logical);
		brelse(bh);
		return -EIO;
	}
	if (logical > sb->s_blocksize) {
		// This buffer has the old block size, so it is released before the size changes, and
		// sector 0 is read again. A volume with 2048-byte sectors on a 512-byte device takes this
		// path.
		brelse(bh);
		if (!sb_set_blocksize(sb, (int)logical)) {
			printk(KERN_ERR "FAT: unable to set blocksize %u\n", logical);
			return -EIO;
		}
		bh = fat_bread(sb, 0);
		if (!bh) {
			printk(KERN_ERR "FAT: unable to read boot sector (logical sector size = %lu)\n",
			       sb->s_blocksize);
			return -EIO;
		}
	}
	*bhp = bh;
	return 0;
}

int read_fsinfo(struct super_block *sb, struct fat_sb_info *sbi)
{
	struct buffer_head *fsinfo = fat_bread(sb, sbi->fsinfo_location);
	if (!fsinfo) {
		printk(KERN_ERR "FAT: bread failed, FSINFO block (sector = %lu)\n", sbi->fsinfo_location);
		return -EIO;
	}
	const u8 *d = (const u8 *)fsinfo->data;
	// A bad signature only causes a warning: the mount goes on with the unknown count and default
	// hint that apply_geometry set before the call.
	if (fsinfo_valid(d)) {
		sbi->free_cluster_count = get_le32(d + 0x1E8);
		sbi->next_free_hint = get_le32(d + 0x1EC);
		if (sbi->options.usefree)
			sbi->free_count_trusted = 1;
	} else {
		printk(KERN_WARNING "FAT: Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)\n", get_le32(d),
		       get_le32(d + 0x1E4), sbi->fsinfo_location);
	}
	brelse(fsinfo);
	return 0;
}

int apply_geometry(struct super_block *sb, struct fat_sb_info *sbi, const u8 *bs, int silent)
{
	struct fat_boot_geometry g;
	if (fat_boot_geometry_from(bs, (unsigned)sb->s_blocksize, &g, silent))
		return -EINVAL;
	sbi->cluster_sectors = (unsigned short)g.sectors_per_cluster;
	sbi->cluster_bytes = (unsigned)sb->s_blocksize * g.sectors_per_cluster;
	// Counting trailing zeros equals log2 only for a power of two: 512 * 8 = 4096 gives 12.
	sbi->cluster_shift = (unsigned short)__builtin_ctz(sbi->cluster_bytes);
	sbi->fat_copies = (unsigned char)g.fats;
	sbi->first_fat_sector = (unsigned short)g.reserved;
	sbi->fat_sectors = g.fat_sectors;
	sbi->fat_width = (unsigned char)g.fat_width;
	sbi->root_dir_cluster = g.root_dir_cluster;
	// These defaults must be in place before read_fsinfo, which replaces them when the sector is
	// valid.
	sbi->free_cluster_count = (unsigned long)-1;
	sbi->free_count_trusted = 0;
	sbi->next_free_hint = FAT_START_ENT;
	if (g.fat_width == 32) {
		// 4 GiB - 1, the largest value the 32-bit size field of a directory entry can hold.
		sb->s_maxbytes = 0xFFFFFFFFul;
		sbi->fsinfo_location = g.fsinfo_sector;
		if (int err = read_fsinfo(sb, sbi))
			return err;
	}
	sbi->dirents_per_block = (int)(sb->s_blocksize / FAT_DIR_ENTRY_SIZE);
	sbi->dirents_per_block_log2 = __builtin_ctz((unsigned)sbi->dirents_per_block);
	sbi->root_dir_sector = g.root_dir_sector;
	sbi->root_dir_capacity = g.root_entries;
	sbi->first_data_sector = g.first_data_sector;
	sbi->cluster_limit = g.clusters + FAT_START_ENT;
	// More free clusters than the volume has means the count is unknown. This also catches a
	// stored 0xFFFFFFFF, which differs from (unsigned long)-1 where long has 64 bits.
	if (sbi->free_cluster_count != (unsigned long)-1 && sbi->free_cluster_count > g.clusters)
		sbi->free_cluster_count = (unsigned long)-1;
	// Brings the hint into the range of valid cluster numbers. With a limit of 1002, a hint of
	// 1005 becomes 3, while 1002 becomes 0 and is then raised to FAT_START_ENT.
	sbi->next_free_hint %= sbi->cluster_limit;
	if (sbi->next_free_hint < FAT_START_ENT)
		sbi->next_free_hint = FAT_START_ENT;
	return 0;
}

// If the second table fails to load, the first stays in sbi for fat_fill_super to unload. On msdos
// user_charset remains null, which is why its users test it.
int load_tables(struct fat_sb_info *sbi, int isvfat)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "cp%d", sbi->options.codepage);
	sbi->disk_codepage = load_nls(buf);
	if (!sbi->disk_codepage) {
		printk(KERN_ERR "FAT: codepage %s not found\n", buf);
		return -EINVAL;
	}
	if (isvfat) {
		sbi->user_charset = load_nls(sbi->options.iocharset);
		if (!sbi->user_charset) {
			printk(KERN_ERR "FAT: IO charset %s not found\n", sbi->options.iocharset);
			return -EINVAL;
		}
	}
	return 0;
}

int make_root(struct super_block *sb)
{
	int err = -ENOMEM;
	struct inode *root = new_inode(sb);
	if (!root)
		goto fail;
	root->i_ino = FAT_ROOT_INO;
	root->i_version = 1;
	// A damaged root chain is the chain's error, not a lack of memory.
	if ((err = fat_fill_root_inode(root))) {
		iput(root);
		goto fail;
	}
	insert_inode_hash(root);
	sb->s_root = d_alloc_root(root);
	if (!sb->s_root) {
		iput(root);
		// The successful fill above left err at 0, so it has to be set again.
		err = -ENOMEM;
		goto fail;
	}
	return 0;
fail:
	printk(KERN_ERR "FAT: get root inode failed\n");
	return err;
}

int fill_super_body(struct super_block *sb, struct fat_sb_info *sbi, char *data, int silent, int isvfat)
{
	int debug;
	// Options come first because later steps depend on them: read_fsinfo looks at usefree,
	// load_tables at codepage and iocharset.
	fat_default_options(&sbi->options, isvfat, current->fsuid, current->fsgid,
			    current->fs ? current->fs->umask : 022);
	if (int err = fat_parse_options(data, isvfat, silent, &debug, &sbi->options))
		return err;
	struct buffer_head *bh;
	if (int err = read_boot_sector(sb, &bh, silent))
		return err == -EINVAL ? invalid_volume(sb, silent) : err;
	int err = apply_geometry(sb, sbi, (const u8 *)bh->data, silent);
	brelse(bh);
	if (err)
		return err == -EINVAL ? invalid_volume(sb, silent) : err;
	fat_hash_init(sb);
	fat_ent_access_init(sb);
	// An -EINVAL from here means a missing table, not a bad volume, so it does not go through
	// invalid_volume.
	if ((err = load_tables(sbi, isvfat)))
		return err;
	return make_root(sb);
}

} // namespace

int fat_fill_super(struct super_block *sb, void *data, int silent, const struct inode_operations *fs_dir_inode_ops,
		   int isvfat)
{
	// The memory must be zeroed: the cleanup below tells by null pointers which tables were
	// loaded.
	auto *sbi = (struct fat_sb_info *)kzalloc(sizeof(struct fat_sb_info), GFP_KERNEL);
	if (!sbi)
		return -ENOMEM;
	// Set before the body runs, since functions that get only sb reach this structure through
	// FAT_SB.
	sb->s_fs_info = sbi;
	sb->s_flags |= MS_NODIRATIME;
	sb->s_magic = MSDOS_SUPER_MAGIC;
	sb->s_op = &fat_sops;
	sb->s_export_op = &fat_export_ops;
	mutex_init(&sbi->fat_lock);
	sbi->frontend_dir_ops = fs_dir_inode_ops;
	int err = fill_super_body(sb, sbi, (char *)data, silent, isvfat);
	if (err) {
		if (sbi->user_charset)
			unload_nls(sbi->user_charset);
		if (sbi->disk_codepage)
			unload_nls(sbi->disk_codepage);
		fat_free_options(&sbi->options);
		sb->s_fs_info = nullptr;
		kfree(sbi);
	}
	return err;
}
EXPORT_SYMBOL(fat_fill_super);

// Logs the message and returns, so the kernel keeps running and the caller still has to handle its
// own failure. Text beyond 191 characters is cut off. Once MS_RDONLY is set, fat_sop_write_super
// no longer writes FSINFO.
void fat_fs_panic(struct super_block *s, const char *fmt, ...)
{
	char buf[192];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	printk(KERN_ERR "FAT: Filesystem panic (dev %s)\n", s->s_id);
	printk(KERN_ERR "    %s\n", buf);
	if (!(s->s_flags & MS_RDONLY)) {
		s->s_flags |= MS_RDONLY;
		printk(KERN_ERR "    File system has been set read-only\n");
	}
}
EXPORT_SYMBOL(fat_fs_panic);

void fat_fsinfo_writeback(struct super_block *sb)
{
	struct fat_sb_info *sbi = FAT_SB(sb);
	if (sbi->fat_width != 32)
		return;
	struct buffer_head *bh = fat_bread(sb, sbi->fsinfo_location);
	if (!bh)
		return;
	u8 *d = (u8 *)bh->data;
	// The signatures are checked again before any change, so a sector that does not hold FSINFO is
	// not overwritten.
	if (!fsinfo_valid(d)) {
		printk(KERN_ERR "FAT: Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)\n", get_le32(d),
		       get_le32(d + 0x1E4), sbi->fsinfo_location);
	} else {
		if (sbi->free_cluster_count != (unsigned long)-1)
			put_le32(d + 0x1E8, (u32)sbi->free_cluster_count);
		if (sbi->next_free_hint != (unsigned long)-1)
			put_le32(d + 0x1EC, (u32)sbi->next_free_hint);
		mark_buffer_dirty(bh);
	}
	brelse(bh);
}

static int __init init_fat_fs(void)
{
	if (int err = fat_cache_init())
		return err;
	if (int err = fat_inode_cache_init()) {
		// Undoes the first step, so a failed init leaves no cache behind.
		fat_cache_destroy();
		return err;
	}
	return 0;
}
device_initcall(init_fat_fs);
