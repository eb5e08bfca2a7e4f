// FAT inodes: built from directory entries, found again by the entry's
// position, written back into the entry; DOS times; the inode slab.
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fat_fs.h>
#include <quarn/kernel.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/writeback.h>

namespace {

struct kmem_cache *fat_inode_cachep;

// The slab runs this when it sets up an object, not at each allocation. Objects must therefore be
// freed in this state again, which is why fat_detach uses hlist_del_init; fat_sop_alloc_inode
// resets the other fields.
void init_once(void *p)
{
	auto *fi = (struct fat_inode_info *)p;
	fat_cache_inode_init_once(fi);
	INIT_HLIST_NODE(&fi->i_fat_hash);
	inode_init_once(&fi->vfs_inode);
}

unsigned long fat_hash(struct super_block *sb, loff_t i_pos)
{
	unsigned long x = (unsigned long)i_pos | (unsigned long)sb;
	// Folds higher bits into the low eight, giving a bucket from 0 to 255: 0x1234 becomes 0x1234 +
	// 0x12 = 0x1246, bucket 0x46.
	return (x + (x >> 8) + (x >> 16)) & 255;
}

bool is_exec(const u8 *ext)
{
	static const char exts[][3] = {{'E', 'X', 'E'}, {'C', 'O', 'M'}, {'B', 'A', 'T'}};
	for (const auto &e : exts)
		if (!memcmp(ext, e, 3))
			return true;
	return false;
}

unsigned short file_mode(struct fat_sb_info *sbi, const struct msdos_dir_entry *de)
{
	// With "showexec", x bits go to names ending in EXE, COM or BAT; without it every file gets
	// them. The extension starts at byte 8 of the name.
	unsigned short perm = sbi->options.showexec && !is_exec(de->name + 8) ? 0666 : 0777;
	perm &= (unsigned short)~sbi->options.file_perm_mask;
	if (de->attr & ATTR_RO)
		perm &= (unsigned short)~0222;
	return S_IFREG | perm;
}

unsigned short dir_mode(struct fat_sb_info *sbi, u8 attr)
{
	unsigned short perm = 0777 & (unsigned short)~sbi->options.dir_perm_mask;
	if (attr & ATTR_RO)
		perm &= (unsigned short)~0222;
	return S_IFDIR | perm;
}

void fill_times(struct fat_sb_info *sbi, struct inode *inode, const struct msdos_dir_entry *de)
{
	fat_time_fat2unix(sbi, &inode->i_mtime, de->time, de->date, 0);
	if (sbi->options.vfat_mode) {
		fat_time_fat2unix(sbi, &inode->i_ctime, de->ctime, de->cdate, de->ctime_cs);
		// The entry holds a date but no time of day for the last access, so midnight is used.
		fat_time_fat2unix(sbi, &inode->i_atime, 0, de->adate, 0);
	} else {
		inode->i_ctime = inode->i_atime = inode->i_mtime;
	}
}

int fill_dir(struct inode *inode, struct msdos_dir_entry *de)
{
	struct fat_sb_info *sbi = FAT_SB(inode->i_sb);
	struct fat_inode_info *fi = FAT_I(inode);
	// Directories get an even generation and files an odd one, so a file handle cannot match an
	// inode of the other kind that has reused its number.
	inode->i_generation &= ~1u;
	inode->i_mode = dir_mode(sbi, de->attr);
	inode->i_op = sbi->frontend_dir_ops;
	inode->i_fop = &fat_dir_operations;
	fi->first_cluster = fi->dirent_first_cluster = fat_dirent_cluster(sbi, de);
	// A directory's size field on disk is 0, so its length is found by following the chain;
	// first_cluster must be set before that.
	loff_t size;
	if (int err = fat_chain_length(inode, &size))
		return err;
	inode->i_size = size;
	fi->zero_filled_size = size;
	int subdirs = fat_count_subdirs(inode);
	inode->i_nlink = subdirs > 0 ? (unsigned)subdirs : 1;
	return 0;
}

void fill_file(struct inode *inode, struct msdos_dir_entry *de)
{
	struct fat_sb_info *sbi = FAT_SB(inode->i_sb);
	struct fat_inode_info *fi = FAT_I(inode);
	inode->i_generation |= 1;
	inode->i_mode = file_mode(sbi, de);
	inode->i_op = &fat_file_inode_operations;
	inode->i_fop = &fat_file_operations;
	inode->i_mapping->a_ops = &fat_aops;
	fi->first_cluster = fi->dirent_first_cluster = fat_dirent_cluster(sbi, de);
	inode->i_size = de->size;
	fi->zero_filled_size = de->size;
}

int fat_fill_inode(struct inode *inode, struct msdos_dir_entry *de)
{
	struct fat_sb_info *sbi = FAT_SB(inode->i_sb);
	struct fat_inode_info *fi = FAT_I(inode);
	// Stays 0 until fat_attach. fat_sop_write_inode skips such an inode, so a half-built one is
	// not written into an entry.
	fi->i_pos = 0;
	inode->i_uid = sbi->options.owner_uid;
	inode->i_gid = sbi->options.owner_gid;
	inode->i_generation = (u32)get_seconds();
	if ((de->attr & ATTR_DIR) && !IS_FREE(de->name)) {
		if (int err = fill_dir(inode, de))
			return err;
	} else {
		fill_file(inode, de);
	}
	if ((de->attr & ATTR_SYS) && sbi->options.sys_immutable)
		inode->i_flags |= INODE_IMMUTABLE;
	fi->dos_attrs = de->attr & ATTR_UNUSED;
	// Rounds up to whole clusters, in units of 512 bytes: 5000 bytes in 4096-byte clusters give
	// 8192 >> 9 = 16.
	inode->i_blocks = (u64)((inode->i_size + sbi->cluster_bytes - 1) & ~(loff_t)(sbi->cluster_bytes - 1)) >> 9;
	fill_times(sbi, inode, de);
	return 0;
}

u8 attr_byte(struct inode *inode)
{
	u8 attr = (u8)FAT_I(inode)->dos_attrs;
	if (!(inode->i_mode & 0222))
		attr |= ATTR_RO;
	if (S_ISDIR(inode->i_mode))
		attr |= ATTR_DIR;
	return attr;
}

void fill_entry(struct inode *inode, struct msdos_dir_entry *de)
{
	struct fat_sb_info *sbi = FAT_SB(inode->i_sb);
	de->size = S_ISDIR(inode->i_mode) ? 0 : (u32)inode->i_size;
	de->attr = attr_byte(inode);
	fat_set_dirent_cluster(sbi, de, FAT_I(inode)->dirent_first_cluster);
	fat_time_unix2fat(sbi, &inode->i_mtime, &de->time, &de->date, nullptr);
	if (sbi->options.vfat_mode) {
		// fat_time_unix2fat also delivers a time of day, for which the entry has no field; it is
		// thrown away.
		u16 atime;
		fat_time_unix2fat(sbi, &inode->i_ctime, &de->ctime, &de->cdate, &de->ctime_cs);
		fat_time_unix2fat(sbi, &inode->i_atime, &atime, &de->adate, nullptr);
	}
}

} // namespace

void fat_time_fat2unix(struct fat_sb_info *sbi, struct timespec *ts, u16 time, u16 date, u8 cs)
{
	ts->tv_sec = fat_dos_time_to_unix_tz(sys_tz.tz_minuteswest, sbi->options.times_in_utc, time, date);
	ts->tv_nsec = 0;
	// DOS times count in steps of two seconds, and cs adds hundredths from 0 to 199: 150 gives one
	// more second and 500000000 ns.
	if (cs) {
		ts->tv_sec += cs / 100;
		ts->tv_nsec = (cs % 100) * 10000000L;
	}
}

void fat_time_unix2fat(struct fat_sb_info *sbi, const struct timespec *ts, u16 *time, u16 *date, u8 *cs)
{
	fat_unix_to_dos_tz(sys_tz.tz_minuteswest, sbi->options.times_in_utc, ts->tv_sec, time, date);
	// The reverse: an odd second contributes 100, so half a second past an odd second is stored as
	// 150.
	if (cs)
		*cs = (u8)((ts->tv_sec & 1) * 100 + ts->tv_nsec / 10000000L);
}

void fat_date_unix2dos(long unix_date, u16 *time, u16 *date, int utc)
{
	fat_unix_to_dos_tz(sys_tz.tz_minuteswest, utc, unix_date, time, date);
}
EXPORT_SYMBOL(fat_date_unix2dos);

void fat_hash_init(struct super_block *sb)
{
	struct fat_sb_info *sbi = FAT_SB(sb);
	spin_lock_init(&sbi->inode_hash_lock);
	for (auto &head : sbi->inode_hashtable)
		INIT_HLIST_HEAD(&head);
}

void fat_attach(struct inode *inode, loff_t i_pos)
{
	struct super_block *sb = inode->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	spin_lock(&sbi->inode_hash_lock);
	FAT_I(inode)->i_pos = i_pos;
	hlist_add_head(&FAT_I(inode)->i_fat_hash, &sbi->inode_hashtable[fat_hash(sb, i_pos)]);
	spin_unlock(&sbi->inode_hash_lock);
}
EXPORT_SYMBOL(fat_attach);

// Clears the position under the lock that fat_sop_write_inode holds while filling an entry, so a
// write cannot land in an entry the inode has just given up.
void fat_detach(struct inode *inode)
{
	struct fat_sb_info *sbi = FAT_SB(inode->i_sb);
	spin_lock(&sbi->inode_hash_lock);
	FAT_I(inode)->i_pos = 0;
	hlist_del_init(&FAT_I(inode)->i_fat_hash);
	spin_unlock(&sbi->inode_hash_lock);
}
EXPORT_SYMBOL(fat_detach);

// Returns the inode with a reference that the caller must drop, or null.
struct inode *fat_find_cached_inode(struct super_block *sb, loff_t i_pos)
{
	struct fat_sb_info *sbi = FAT_SB(sb);
	struct inode *inode = nullptr;
	spin_lock(&sbi->inode_hash_lock);
	struct hlist_node *pos;
	hlist_for_each(pos, &sbi->inode_hashtable[fat_hash(sb, i_pos)]) {
		struct fat_inode_info *fi = hlist_entry(pos, struct fat_inode_info, i_fat_hash);
		if (fi->vfs_inode.i_sb == sb && fi->i_pos == i_pos) {
			// Yields null for an inode that is being freed; the search then goes on, as a newer
			// one may have the same position.
			inode = igrab(&fi->vfs_inode);
			if (inode)
				break;
		}
	}
	spin_unlock(&sbi->inode_hash_lock);
	return inode;
}

// An inode in memory wins over the entry, because its fields may be newer than what is on disk.
struct inode *fat_build_inode(struct super_block *sb, struct msdos_dir_entry *de, loff_t i_pos)
{
	struct inode *inode = fat_find_cached_inode(sb, i_pos);
	if (inode)
		return inode;
	inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	// FAT has no inode numbers, so one is made up that is unused on this mount and above the
	// root's.
	inode->i_ino = iunique(sb, FAT_ROOT_INO);
	inode->i_version = 1;
	if (int err = fat_fill_inode(inode, de)) {
		iput(inode);
		return (struct inode *)ERR_PTR(err);
	}
	// Done once the inode is complete, since from here on lookups by position can find it.
	fat_attach(inode, i_pos);
	insert_inode_hash(inode);
	return inode;
}
EXPORT_SYMBOL(fat_build_inode);

int fat_fill_root_inode(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	struct fat_inode_info *fi = FAT_I(inode);
	fi->i_pos = 0;
	inode->i_uid = sbi->options.owner_uid;
	inode->i_gid = sbi->options.owner_gid;
	inode->i_version++;
	inode->i_generation = 0;
	inode->i_mode = S_IFDIR | (0777 & (unsigned short)~sbi->options.dir_perm_mask);
	inode->i_op = sbi->frontend_dir_ops;
	inode->i_fop = &fat_dir_operations;
	// On FAT32 the root is an ordinary cluster chain. On the other widths it is a fixed area
	// without clusters, sized by its entry count: 512 entries of 32 bytes make 16384.
	if (sbi->fat_width == 32) {
		fi->first_cluster = (int)sbi->root_dir_cluster;
		fi->dirent_first_cluster = fi->first_cluster;
		loff_t size;
		if (int err = fat_chain_length(inode, &size))
			return err;
		inode->i_size = size;
	} else {
		fi->first_cluster = fi->dirent_first_cluster = 0;
		inode->i_size = (loff_t)sbi->root_dir_capacity * FAT_DIR_ENTRY_SIZE;
	}
	fi->zero_filled_size = inode->i_size;
	inode->i_blocks = (u64)((inode->i_size + sbi->cluster_bytes - 1) & ~(loff_t)(sbi->cluster_bytes - 1)) >> 9;
	fi->dos_attrs = ATTR_NONE;
	inode->i_mtime.tv_sec = inode->i_atime.tv_sec = inode->i_ctime.tv_sec = 0;
	inode->i_mtime.tv_nsec = inode->i_atime.tv_nsec = inode->i_ctime.tv_nsec = 0;
	int subdirs = fat_count_subdirs(inode);
	// The root has no "." and ".." entries to be counted, so two links are added.
	inode->i_nlink = (unsigned)(subdirs > 0 ? subdirs : 0) + 2;
	return 0;
}

int fat_sop_write_inode(struct inode *inode, int wait)
{
	struct super_block *sb = inode->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	if (inode->i_ino == FAT_ROOT_INO)
		return 0;
	for (;;) {
		loff_t i_pos = FAT_I(inode)->i_pos;
		if (!i_pos)
			return 0;
		// The position combines block and slot: with 16 entries per block, 1000 is block 62, slot
		// 8.
		struct buffer_head *bh = fat_bread(sb, (u64)i_pos >> sbi->dirents_per_block_log2);
		if (!bh)
			return -EIO;
		spin_lock(&sbi->inode_hash_lock);
		// The read may sleep, and a rename may move the inode to another entry meanwhile. The
		// position is checked again under the lock, and the loop starts over if it has changed.
		if (i_pos != FAT_I(inode)->i_pos) {
			spin_unlock(&sbi->inode_hash_lock);
			brelse(bh);
			continue;
		}
		auto *de = (struct msdos_dir_entry *)bh->data + (i_pos & (sbi->dirents_per_block - 1));
		fill_entry(inode, de);
		spin_unlock(&sbi->inode_hash_lock);
		mark_buffer_dirty(bh);
		int err = wait ? sync_dirty_buffer(bh) : 0;
		brelse(bh);
		return err;
	}
}

int fat_sync_inode(struct inode *inode) { return fat_sop_write_inode(inode, 1); }
EXPORT_SYMBOL(fat_sync_inode);

void fat_sop_delete_inode(struct inode *inode)
{
	truncate_inode_pages(&inode->i_data, 0);
	// Size 0 makes the truncation free the whole chain. A bad inode is left out, as its cluster
	// fields cannot be relied on.
	if (!is_bad_inode(inode)) {
		inode->i_size = 0;
		fat_iop_truncate(inode);
	}
	clear_inode(inode);
}

// Also runs when an inode merely leaves memory, so it drops cached state and leaves the clusters
// on disk alone.
void fat_sop_clear_inode(struct inode *inode)
{
	fat_cache_drop_inode(inode);
	fat_detach(inode);
}

struct inode *fat_sop_alloc_inode(struct super_block *sb)
{
	auto *fi = (struct fat_inode_info *)kmem_cache_alloc(fat_inode_cachep, GFP_KERNEL);
	if (!fi)
		return nullptr;
	fi->zero_filled_size = 0;
	fi->first_cluster = fi->dirent_first_cluster = 0;
	fi->dos_attrs = 0;
	fi->i_pos = 0;
	return &fi->vfs_inode;
}

void fat_sop_destroy_inode(struct inode *inode) { kmem_cache_free(fat_inode_cachep, FAT_I(inode)); }

int fat_inode_cache_init(void)
{
	fat_inode_cachep = kmem_cache_create("fat_inode_cache", sizeof(struct fat_inode_info), 0,
					     SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, init_once);
	return fat_inode_cachep ? 0 : -ENOMEM;
}

// The inodes of all mounts must have been freed by now, since they share this one slab.
void fat_inode_cache_destroy(void)
{
	kmem_cache_destroy(fat_inode_cachep);
	fat_inode_cachep = nullptr;
}
