// Changing FAT directories: 8.3 lookups, the emptiness and sub-directory
// checks, adding and removing a name's entries, and new directories.
#include <quarn/bug.h>
#include <quarn/buffer_head.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fat_fs.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/writeback.h>

#include "dir_walk.h"

namespace {

// True when the mount wants directory changes on disk before the call returns; otherwise buffers
// are just marked dirty for later writeback.
bool dir_sync(struct inode *dir) { return dir->i_sb->s_flags & (MS_DIRSYNC | MS_SYNCHRONOUS); }

// Zeroes the blocks [blknr, end) of a new directory cluster.
int fat_zero_fill_dir_cluster(struct inode *dir, u64 blknr, u64 end)
{
	// Works in batches of up to 8 buffers so that a large cluster does not pin them all at once.
	// An empty range returns 0, which happens when the caller has already filled the cluster's
	// last block.
	struct super_block *sb = dir->i_sb;
	struct buffer_head *bhs[8];
	int n = 0, err = 0;
	for (; blknr < end && !err; blknr++) {
		// The block is fetched without reading it, since its whole content is overwritten; marking
		// it up to date below makes the zeroes count as valid data.
		struct buffer_head *bh = fat_getblk(sb, blknr);
		if (!bh) {
			err = -ENOMEM;
			break;
		}
		memset(bh->data, 0, sb->s_blocksize);
		set_buffer_uptodate(bh);
		mark_buffer_dirty(bh);
		bhs[n++] = bh;
		if (n == 8) {
			if (dir_sync(dir))
				err = fat_write_buffers_sync(bhs, n);
			for (int i = 0; i < n; i++)
				brelse(bhs[i]);
			n = 0;
		}
	}
	if (n && !err && dir_sync(dir))
		err = fat_write_buffers_sync(bhs, n);
	// Reached after errors as well, so a partly filled batch still gives up its references.
	for (int i = 0; i < n; i++)
		brelse(bhs[i]);
	return err;
}

} // namespace

// Compares the raw 11-byte, space-padded form, so name must already be in that form. On success
// the caller owns sinfo->bh; on failure it is null.
int fat_scan(struct inode *dir, const unsigned char *name, struct fat_name_slots *sinfo)
{
	struct super_block *sb = dir->i_sb;
	loff_t pos = 0;
	sinfo->bh = nullptr;
	struct msdos_dir_entry *de = nullptr;
	while (!fat_next_short_dirent(dir, &pos, &sinfo->bh, &de)) {
		if (!memcmp(de->name, name, FAT_NAME_LEN)) {
			sinfo->first_slot_offset = pos - FAT_DIR_ENTRY_SIZE;
			sinfo->slot_count = 1;
			sinfo->de = de;
			sinfo->i_pos = fat_make_i_pos(sb, sinfo->bh, de);
			return 0;
		}
	}
	brelse(sinfo->bh);
	sinfo->bh = nullptr;
	return -ENOENT;
}
EXPORT_SYMBOL(fat_scan);

// On success the caller must release *bh, and *de is valid only while that reference is held.
int fat_get_dotdot_entry(struct inode *dir, struct buffer_head **bh, struct msdos_dir_entry **de, loff_t *i_pos)
{
	loff_t pos = 0;
	*bh = nullptr;
	while (!fat_next_short_dirent(dir, &pos, bh, de)) {
		if (!memcmp((*de)->name, "..         ", FAT_NAME_LEN)) {
			*i_pos = fat_make_i_pos(dir->i_sb, *bh, *de);
			return 0;
		}
	}
	brelse(*bh);
	*bh = nullptr;
	return -ENOENT;
}
EXPORT_SYMBOL(fat_get_dotdot_entry);

// Leftover long-name slots and volume labels do not make a directory non-empty, because the
// short-entry walk passes over them.
int fat_dir_empty(struct inode *dir)
{
	loff_t pos = 0;
	struct buffer_head *bh = nullptr;
	struct msdos_dir_entry *de;
	int result = 0;
	while (!fat_next_short_dirent(dir, &pos, &bh, &de)) {
		if (memcmp(de->name, ".          ", FAT_NAME_LEN) && memcmp(de->name, "..         ", FAT_NAME_LEN)) {
			result = -ENOTEMPTY;
			break;
		}
	}
	brelse(bh);
	return result;
}
EXPORT_SYMBOL(fat_dir_empty);

// The entries "." and ".." carry ATTR_DIR too, so a subdirectory with no children of its own gives
// 2.
int fat_count_subdirs(struct inode *dir)
{
	loff_t pos = 0;
	struct buffer_head *bh = nullptr;
	struct msdos_dir_entry *de;
	int count = 0;
	while (!fat_next_short_dirent(dir, &pos, &bh, &de))
		if (de->attr & ATTR_DIR)
			count++;
	brelse(bh);
	return count;
}
EXPORT_SYMBOL(fat_count_subdirs);

namespace {

// The entries that did not fit, in new clusters: the first cluster, with
// the 8.3 entry's buffer in *bh and place in *de.
int add_new_entries(struct inode *dir, const struct msdos_dir_entry *slots, int nr_slots, int *nr_cluster,
		    struct msdos_dir_entry **de, struct buffer_head **bh)
{
	struct super_block *sb = dir->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	struct buffer_head *bhs[4]; // 21 entries span at most two blocks
	int cluster[2];
	// The cluster count is rounded up: 21 entries take 672 bytes, which is two clusters of 512
	// bytes or one of 1024.
	size_t size = (size_t)nr_slots * FAT_DIR_ENTRY_SIZE;
	*nr_cluster = (int)((size + sbi->cluster_bytes - 1) >> sbi->cluster_shift);
	BUG_ON(*nr_cluster > 2);
	if (int err = fat_allocate_chain(dir, cluster, *nr_cluster))
		return err;
	const char *src = (const char *)slots;
	int n = 0, err = 0;
	size_t copy = 0;
	u64 blknr = 0, last_blknr = 0;
	// Nothing in the directory points at these clusters until grow_directory links them, so a
	// failure here can simply free them.
	for (int i = 0; i < *nr_cluster && size; i++) {
		blknr = fat_clus_to_blknr(sbi, cluster[i]);
		last_blknr = blknr + sbi->cluster_sectors;
		while (blknr < last_blknr && size) {
			struct buffer_head *b = fat_getblk(sb, blknr++);
			if (!b) {
				err = -ENOMEM;
				goto fail;
			}
			copy = size < sb->s_blocksize ? size : sb->s_blocksize;
			memcpy(b->data, src, copy);
			src += copy;
			size -= copy;
			// Zeroes after the last entry read as free entries; old disk contents would otherwise
			// show up as names.
			if (copy < sb->s_blocksize)
				memset(b->data + copy, 0, sb->s_blocksize - copy);
			set_buffer_uptodate(b);
			mark_buffer_dirty(b);
			bhs[n++] = b;
		}
	}
	*bh = bhs[n - 1];
	// An extra reference for the caller, since the cleanup loop below drops the one held through
	// bhs on success too.
	get_bh(*bh);
	*de = (struct msdos_dir_entry *)((*bh)->data + copy - FAT_DIR_ENTRY_SIZE);
	// copy still holds the size of the last piece, so the 8.3 entry is its final 32 bytes: 672
	// bytes in 512-byte blocks leave 160, putting the entry at offset 128. This call then clears
	// the blocks of the last cluster that received no entries.
	err = fat_zero_fill_dir_cluster(dir, blknr, last_blknr);
	if (!err && dir_sync(dir))
		err = fat_write_buffers_sync(bhs, n);
	if (err) {
		brelse(*bh);
		*bh = nullptr;
	}
fail:
	for (int i = 0; i < n; i++)
		brelse(bhs[i]);
	if (err) {
		fat_free_clusters(dir, cluster[0]);
		return err;
	}
	return cluster[0];
}

// Collects free entries during the scan in fat_add_entries, with one reference per block. Three
// buffers suffice for 21 entries of 32 bytes in 512-byte blocks: in the worst case they split as
// 1, 16 and 4.
struct free_run {
	struct buffer_head *bhs[3];
	int nr_bhs = 0;
	int free_slots = 0;
	void reset()
	{
		for (int i = 0; i < nr_bhs; i++)
			brelse(bhs[i]);
		nr_bhs = free_slots = 0;
	}
	void add(struct buffer_head *bh)
	{
		// Neighbouring entries share a block, so the reference is taken once per block. The run
		// needs its own because fat_next_dirent drops the walk's when it moves on.
		if (!nr_bhs || bhs[nr_bhs - 1] != bh) {
			get_bh(bh);
			bhs[nr_bhs++] = bh;
		}
		free_slots++;
	}
};

// Writes the first run.free_slots entries over the free run starting at
// pos; their buffers are written through on a synchronous mount.
int fill_free_run(struct inode *dir, struct free_run *run, loff_t pos, const struct msdos_dir_entry *slots)
{
	struct super_block *sb = dir->i_sb;
	unsigned offset = (unsigned)(pos & (sb->s_blocksize - 1));
	int b = 0;
	for (int i = 0; i < run->free_slots; i++) {
		// The step to the next buffer waits until another entry needs it, so a run that ends
		// exactly on a block boundary does not index past its buffers.
		if (offset >= sb->s_blocksize) {
			b++;
			offset = 0;
		}
		memcpy(run->bhs[b]->data + offset, &slots[i], FAT_DIR_ENTRY_SIZE);
		mark_buffer_dirty(run->bhs[b]);
		offset += FAT_DIR_ENTRY_SIZE;
	}
	if (!dir_sync(dir))
		return 0;
	// The last buffer is written after the others. When the whole name fits in the run, that
	// buffer holds the 8.3 entry, so its long slots reach the disk first.
	if (run->nr_bhs > 1)
		if (int err = fat_write_buffers_sync(run->bhs, run->nr_bhs - 1))
			return err;
	return fat_write_buffers_sync(&run->bhs[run->nr_bhs - 1], 1);
}

// Takes back what fill_free_run wrote by marking the same entries deleted. The buffers are only
// dirtied, and an empty run changes nothing.
void unfill_free_run(struct inode *dir, struct free_run *run, loff_t pos)
{
	struct super_block *sb = dir->i_sb;
	unsigned offset = (unsigned)(pos & (sb->s_blocksize - 1));
	int b = 0;
	for (int i = 0; i < run->free_slots; i++) {
		if (offset >= sb->s_blocksize) {
			b++;
			offset = 0;
		}
		run->bhs[b]->data[offset] = (char)DELETED_FLAG;
		mark_buffer_dirty(run->bhs[b]);
		offset += FAT_DIR_ENTRY_SIZE;
	}
}

// Appends the clusters holding what did not fit.
int grow_directory(struct inode *dir, const struct msdos_dir_entry *rest, int nr_rest, struct fat_name_slots *sinfo)
{
	struct super_block *sb = dir->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	int nr_cluster;
	int cluster = add_new_entries(dir, rest, nr_rest, &nr_cluster, &sinfo->de, &sinfo->bh);
	if (cluster < 0)
		return cluster;
	// Linking comes after the new blocks are filled, so the directory never leads to uninitialised
	// entries. If it fails, both the clusters and the buffer reference are given back.
	if (int err = fat_extend_chain(dir, cluster, nr_cluster)) {
		fat_free_clusters(dir, cluster);
		brelse(sinfo->bh);
		sinfo->bh = nullptr;
		return err;
	}
	if (dir->i_size & (sbi->cluster_bytes - 1)) {
		fat_fs_panic(sb, "Odd directory size");
		// Rounds up to a whole cluster before growing: with 2048-byte clusters a size of 5000
		// becomes 6144.
		dir->i_size = (dir->i_size + sbi->cluster_bytes - 1) & ~(loff_t)(sbi->cluster_bytes - 1);
	}
	dir->i_size += (loff_t)nr_cluster << sbi->cluster_shift;
	// The new clusters were written in full, entries and zeroes, so the zero-filled mark grows by
	// the same amount as the size.
	FAT_I(dir)->zero_filled_size += (loff_t)nr_cluster << sbi->cluster_shift;
	return 0;
}

} // namespace

// Expects the long slots first and the 8.3 entry last. It takes the first free run that is long
// enough; failing that, it uses the free entries at the directory's end and puts the remainder in
// new clusters. On success the caller owns sinfo->bh.
int fat_add_entries(struct inode *dir, void *slots_v, int nr_slots, struct fat_name_slots *sinfo)
{
	struct super_block *sb = dir->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	auto *slots = (const struct msdos_dir_entry *)slots_v;
	struct free_run run;
	struct buffer_head *bh = nullptr;
	struct msdos_dir_entry *de = nullptr;
	loff_t pos = 0;
	int err = -ENOSPC;
	sinfo->bh = nullptr;
	while (fat_next_dirent(dir, &pos, &bh, &de) >= 0) {
		if (pos > FAT_MAX_DIR_SIZE)
			goto error;
		if (IS_FREE(de->name)) {
			run.add(bh);
			if (run.free_slots == nr_slots)
				goto found;
		} else {
			// A used entry breaks the run, so when the scan reaches the end the run holds just the
			// trailing free entries.
			run.reset();
		}
	}
	// The fixed root area of FAT12 and FAT16 cannot be extended, so a lack of free entries there
	// is -ENOSPC.
	if (dir->i_ino == FAT_ROOT_INO && sbi->fat_width != 32)
		goto error;
	if (!FAT_I(dir)->first_cluster) {
		printk(KERN_ERR "FAT: Corrupted directory (i_pos %lld)\n", (long long)FAT_I(dir)->i_pos);
		err = -EIO;
		goto error;
	}
found:
	// pos is past the last entry scanned; stepping back over the run gives the first slot. A run
	// of 4 ending at 320 starts at 192.
	pos -= (loff_t)run.free_slots * FAT_DIR_ENTRY_SIZE;
	if (run.free_slots && (err = fill_free_run(dir, &run, pos, slots)))
		goto error_remove;
	if (run.free_slots == nr_slots) {
		sinfo->bh = bh;
		sinfo->de = de;
		// The scan stopped on the 8.3 entry, so its reference moves to sinfo; clearing bh keeps
		// the release below from dropping it.
		bh = nullptr;
	} else if ((err = grow_directory(dir, slots + run.free_slots, nr_slots - run.free_slots, sinfo))) {
		goto error_remove;
	}
	sinfo->first_slot_offset = pos;
	sinfo->slot_count = nr_slots;
	sinfo->i_pos = fat_make_i_pos(sb, sinfo->bh, sinfo->de);
	run.reset();
	brelse(bh);
	return 0;
error_remove:
	unfill_free_run(dir, &run, pos);
error:
	run.reset();
	brelse(bh);
	return err;
}
EXPORT_SYMBOL(fat_add_entries);

// Uses up the reference in sinfo->bh, even on failure. The 8.3 entry's block is handled first, so
// the file's name is gone before any slots in earlier blocks are touched.
int fat_remove_entries(struct inode *dir, struct fat_name_slots *sinfo)
{
	struct buffer_head *bh = sinfo->bh;
	auto *first = (struct msdos_dir_entry *)bh->data;
	int idx = (int)(sinfo->de - first);
	int nr_slots = sinfo->slot_count;
	sinfo->bh = nullptr;
	// Goes backwards from the 8.3 entry to the start of its block. With that entry at index 1 and
	// four slots, indexes 1 and 0 are marked and two remain for the forward walk below.
	while (nr_slots && idx >= 0) {
		first[idx--].name[0] = DELETED_FLAG;
		nr_slots--;
	}
	mark_buffer_dirty(bh);
	int err = dir_sync(dir) ? sync_dirty_buffer(bh) : 0;
	brelse(bh);
	if (err)
		return err;
	dir->i_version++;
	if (nr_slots) {
		// The rest of the slots lie in earlier blocks.
		loff_t pos = sinfo->first_slot_offset;
		struct msdos_dir_entry *de;
		bh = nullptr;
		while (nr_slots && fat_next_dirent(dir, &pos, &bh, &de) >= 0) {
			de->name[0] = DELETED_FLAG;
			nr_slots--;
			mark_buffer_dirty(bh);
			if (dir_sync(dir) && sync_dirty_buffer(bh))
				break;
		}
		brelse(bh);
		// Leftover slots are only warned about: their 8.3 entry is already deleted, so the removal
		// still succeeds.
		if (nr_slots)
			printk(KERN_WARNING "FAT: Couldn't remove the long name slots\n");
	}
	dir->i_mtime = dir->i_atime = (struct timespec){(long)get_seconds(), 0};
	if (dir_sync(dir))
		(void)fat_sync_inode(dir);
	else
		mark_inode_dirty(dir);
	return 0;
}
EXPORT_SYMBOL(fat_remove_entries);

// dir is the parent. Returns the new cluster's number or a negative error; the cluster belongs to
// no entry yet, so the caller must link it or free it.
int fat_alloc_new_dir(struct inode *dir, struct timespec *ts)
{
	struct super_block *sb = dir->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	int cluster;
	if (int err = fat_allocate_chain(dir, &cluster, 1))
		return err;
	u64 blknr = fat_clus_to_blknr(sbi, cluster);
	struct buffer_head *bh = fat_getblk(sb, blknr);
	if (!bh) {
		fat_free_clusters(dir, cluster);
		return -ENOMEM;
	}
	u16 time, date;
	u8 cs;
	fat_time_unix2fat(sbi, ts, &time, &date, &cs);
	memset(bh->data, 0, sb->s_blocksize);
	auto *de = (struct msdos_dir_entry *)bh->data;
	memcpy(de[0].name, ".          ", FAT_NAME_LEN);
	memcpy(de[1].name, "..         ", FAT_NAME_LEN);
	for (int i = 0; i < 2; i++) {
		de[i].attr = ATTR_DIR;
		de[i].time = time;
		de[i].date = date;
		// Creation and access stamps are filled in just for vfat mounts; otherwise they stay zero
		// from the memset.
		if (sbi->options.vfat_mode) {
			de[i].ctime = time;
			de[i].ctime_cs = cs;
			de[i].cdate = date;
			de[i].adate = date;
		}
	}
	fat_set_dirent_cluster(sbi, &de[0], cluster);
	// By FAT convention ".." holds cluster 0 when the parent is the root, whatever cluster the
	// root really occupies.
	fat_set_dirent_cluster(sbi, &de[1], dir->i_ino == FAT_ROOT_INO ? 0 : FAT_I(dir)->dirent_first_cluster);
	set_buffer_uptodate(bh);
	mark_buffer_dirty(bh);
	// The first block holds the dot entries, so clearing starts at the second. With one sector per
	// cluster the range is empty.
	int err = fat_zero_fill_dir_cluster(dir, blknr + 1, blknr + sbi->cluster_sectors);
	if (!err && dir_sync(dir))
		err = sync_dirty_buffer(bh);
	brelse(bh);
	if (err) {
		fat_free_clusters(dir, cluster);
		return err;
	}
	return cluster;
}
EXPORT_SYMBOL(fat_alloc_new_dir);
