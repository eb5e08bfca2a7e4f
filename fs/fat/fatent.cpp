// The file allocation table: single entries in the three widths, the
// mirror copies, allocation, freeing and counting of clusters.
#include <quarn/blockdev.h>
#include <quarn/bug.h>
#include <quarn/buffer_head.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fat_fs.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

// How one width finds and reads its entries.
struct fat_entry_access {
	// Byte offset of entry n in the FAT.
	u64 (*byte_of)(int entry);
	// Reads the entry the cursor points at, so cursor_load or a successful cursor_next must come
	// first.
	int (*get)(struct fat_entry_cursor *c);
	// Changes the entry in its buffers and marks them dirty. Writing them out and copying them to
	// the mirrors is left to the callers, through mirror_buffers or buffer_set::flush.
	void (*put)(struct fat_entry_cursor *c, int value);
};

namespace {

// Two 12-bit entries share a byte.
DEFINE_SPINLOCK(fat12_entry_lock);

// An entry takes one and a half bytes: entry 4 starts at 4 + 2 = 6 and entry 5 at 5 + 2 = 7, the
// byte in which entry 4 ends.
u64 byte12(int entry) { return (u64)entry + (u64)(entry / 2); }
u64 byte16(int entry) { return (u64)entry << 1; }
u64 byte32(int entry) { return (u64)entry << 2; }

int get12(struct fat_entry_cursor *c)
{
	// The two bytes are read one after the other. Without the lock a put12 running at the same
	// time could yield half of the old value and half of the new.
	spin_lock(&fat12_entry_lock);
	int next = fat12_ent_decode(c->u.ent12_p[0], c->u.ent12_p[1], c->entry);
	spin_unlock(&fat12_entry_lock);
	return next;
}

int get16(struct fat_entry_cursor *c) { return fat16_ent_decode(*c->u.ent16_p); }
int get32(struct fat_entry_cursor *c) { return fat32_ent_decode(*c->u.ent32_p); }

void put12(struct fat_entry_cursor *c, int value)
{
	// The encoder reads the shared byte and writes it back, so an unlocked change to the
	// neighbouring entry could be lost.
	spin_lock(&fat12_entry_lock);
	fat12_ent_encode(c->u.ent12_p[0], c->u.ent12_p[1], c->entry, value);
	spin_unlock(&fat12_entry_lock);
	mark_buffer_dirty(c->held_buffers[0]);
	if (c->held_buffer_count == 2)
		mark_buffer_dirty(c->held_buffers[1]);
}

// FAT_EOF goes to disk as 0xFFFF, which fat16_ent_decode turns back into FAT_EOF.
void put16(struct fat_entry_cursor *c, int value)
{
	*c->u.ent16_p = value == FAT_EOF ? 0xFFFF : (u16)value;
	mark_buffer_dirty(c->held_buffers[0]);
}

void put32(struct fat_entry_cursor *c, int value)
{
	// The write goes ahead after the warning: fat32_ent_encode cuts the value to 28 bits and keeps
	// the old top four.
	if (value != FAT_EOF && (value & 0xF0000000))
		printk(KERN_WARNING "FAT: writing 0x%08x to entry 0x%08x keeps the reserved bits\n", value, c->entry);
	*c->u.ent32_p = fat32_ent_encode(*c->u.ent32_p, value);
	mark_buffer_dirty(c->held_buffers[0]);
}

const struct fat_entry_access fat12_access = {byte12, get12, put12};
const struct fat_entry_access fat16_access = {byte16, get16, put16};
const struct fat_entry_access fat32_access = {byte32, get32, put32};

struct entry_place {
	u64 blocknr;
	unsigned offset;
	bool straddles; // a 12-bit entry whose second byte is in the next block
};

// Splits the byte offset into block and remainder. With 512-byte blocks, 12-bit entry 341 starts
// at byte 341 + 170 = 511, the last of block 0 of the FAT, so it straddles; entry 342 starts at
// byte 513, in block 1.
struct entry_place place_of(struct super_block *sb, int entry)
{
	struct fat_sb_info *sbi = FAT_SB(sb);
	u64 bytes = sbi->entry_access_ops->byte_of(entry);
	struct entry_place p;
	p.offset = (unsigned)(bytes & (sb->s_blocksize - 1));
	p.blocknr = sbi->first_fat_sector + (bytes >> sb->s_blocksize_bits);
	p.straddles = sbi->fat_width == 12 && p.offset + 1 >= sb->s_blocksize;
	return p;
}

// The caller must already hold the blocks of p, and for a straddling entry the second one too.
void point_at(struct fat_sb_info *sbi, struct fat_entry_cursor *c, const struct entry_place &p)
{
	u8 *d = (u8 *)c->held_buffers[0]->data + p.offset;
	if (sbi->fat_width == 12) {
		c->u.ent12_p[0] = d;
		c->u.ent12_p[1] = p.straddles ? (u8 *)c->held_buffers[1]->data : d + 1;
	} else {
		c->u.ent32_p = (u32 *)d; // the union's members share the address
	}
}

// Whether the held buffers already hold the entry at p (dropping one no
// longer needed).
bool cursor_holds(struct fat_entry_cursor *c, const struct entry_place &p)
{
	if (!c->held_buffer_count)
		return false;
	if (c->held_buffers[0]->blocknr == p.blocknr) {
		if (!p.straddles) {
			// Keeping the second buffer would make put12 mark a block dirty that it did not
			// change.
			if (c->held_buffer_count == 2) {
				brelse(c->held_buffers[1]);
				c->held_buffers[1] = nullptr;
				c->held_buffer_count = 1;
			}
			return true;
		}
		return c->held_buffer_count == 2 && c->held_buffers[1]->blocknr == p.blocknr + 1;
	}
	// The step past a straddling entry: its second block becomes the first, and the reference
	// moves with it, so nothing is read again.
	if (c->held_buffer_count == 2 && !p.straddles && c->held_buffers[1]->blocknr == p.blocknr) {
		brelse(c->held_buffers[0]);
		c->held_buffers[0] = c->held_buffers[1];
		c->held_buffers[1] = nullptr;
		c->held_buffer_count = 1;
		return true;
	}
	return false;
}

// Points the cursor at its entry, reading what it does not hold: 0 or -EIO.
int cursor_load(struct super_block *sb, struct fat_entry_cursor *c)
{
	struct fat_sb_info *sbi = FAT_SB(sb);
	struct entry_place p = place_of(sb, c->entry);
	BUG_ON(p.blocknr < sbi->first_fat_sector);
	if (!cursor_holds(c, p)) {
		// The old references must go before the pointers are overwritten, or they would leak.
		fatent_brelse(c);
		c->held_buffers[0] = fat_bread(sb, p.blocknr);
		if (!c->held_buffers[0])
			return -EIO;
		// The count rises with each successful read, so a failed second read makes fatent_brelse
		// drop just the first buffer.
		c->held_buffer_count = 1;
		if (p.straddles) {
			c->held_buffers[1] = fat_bread(sb, p.blocknr + 1);
			if (!c->held_buffers[1]) {
				fatent_brelse(c);
				return -EIO;
			}
			c->held_buffer_count = 2;
		}
	}
	point_at(sbi, c, p);
	return 0;
}

// Steps to the next entry when it lies in the held buffers: true, or false
// when a read is needed.
bool cursor_next(struct super_block *sb, struct fat_entry_cursor *c)
{
	// The number moves on even when the result is false. The pointers then still belong to the
	// previous entry, and cursor_load has to run before the next get or put.
	c->entry++;
	struct entry_place p = place_of(sb, c->entry);
	if (!cursor_holds(c, p))
		return false;
	point_at(FAT_SB(sb), c, p);
	return true;
}

// Copies blocks of the first FAT to the same place in each further copy. With 100 sectors per FAT,
// block 37 goes to block 137 for copy 1. With a single FAT it does nothing.
int mirror_buffers(struct super_block *sb, struct buffer_head **bhs, int n)
{
	struct fat_sb_info *sbi = FAT_SB(sb);
	for (int copy = 1; copy < sbi->fat_copies; copy++) {
		for (int i = 0; i < n; i++) {
			struct buffer_head *c = fat_getblk(sb, bhs[i]->blocknr + (u64)copy * sbi->fat_sectors);
			if (!c)
				return -ENOMEM;
			memcpy(c->data, bhs[i]->data, sb->s_blocksize);
			// The whole block has just been overwritten, so it counts as valid without a read.
			set_buffer_uptodate(c);
			mark_buffer_dirty(c);
			int err = sb->s_flags & MS_SYNCHRONOUS ? sync_dirty_buffer(c) : 0;
			brelse(c);
			if (err)
				return err;
		}
	}
	return 0;
}

// The buffers an operation touched, each once with a reference.
struct buffer_set {
	// An allocation takes at most four clusters, each touching its own entry and the previous one,
	// with up to two buffers apiece: 4 * 2 * 2 = 16. fat_free_clusters flushes before it would
	// pass 8.
	struct buffer_head *bhs[16];
	int n = 0;
	void take(struct fat_entry_cursor *c)
	{
		for (int k = 0; k < c->held_buffer_count; k++) {
			bool seen = false;
			for (int i = 0; i < n; i++)
				seen |= bhs[i] == c->held_buffers[k];
			if (!seen) {
				// The set needs its own reference, because the cursor drops its buffers as it
				// moves on.
				get_bh(c->held_buffers[k]);
				bhs[n++] = c->held_buffers[k];
			}
		}
	}
	void release()
	{
		for (int i = 0; i < n; i++)
			brelse(bhs[i]);
		n = 0;
	}
	// Written when sync, then mirrored.
	int flush(struct super_block *sb, bool sync)
	{
		// With sync the first FAT is on disk before the mirrors are touched. If that write fails,
		// the mirrors keep their old contents.
		int err = sync ? fat_write_buffers_sync(bhs, n) : 0;
		if (!err)
			err = mirror_buffers(sb, bhs, n);
		return err;
	}
};

// A count of -1 means unknown, and an untrusted count is treated the same way here.
bool free_count_known(const struct fat_sb_info *sbi)
{
	return sbi->free_cluster_count != (unsigned long)-1 && sbi->free_count_trusted;
}

} // namespace

// Has to run before any entry is accessed, as place_of and the readers go through
// entry_access_ops. A 12-bit entry has no whole power-of-two size, hence the -1.
void fat_ent_access_init(struct super_block *sb)
{
	struct fat_sb_info *sbi = FAT_SB(sb);
	switch (sbi->fat_width) {
	case 32:
		sbi->fat_entry_log2 = 2;
		sbi->entry_access_ops = &fat32_access;
		break;
	case 16:
		sbi->fat_entry_log2 = 1;
		sbi->entry_access_ops = &fat16_access;
		break;
	default:
		sbi->fat_entry_log2 = -1;
		sbi->entry_access_ops = &fat12_access;
		break;
	}
}

// Also works on a cursor that holds nothing: the count is then 0 and the loop does not run.
void fatent_brelse(struct fat_entry_cursor *c)
{
	for (int i = 0; i < c->held_buffer_count; i++)
		brelse(c->held_buffers[i]);
	c->held_buffer_count = 0;
	c->held_buffers[0] = c->held_buffers[1] = nullptr;
	c->u.ent32_p = nullptr;
}

// Returns the next cluster, FAT_FREE, FAT_EOF or a negative error. On success the cursor keeps its
// buffers, so that fat_entry_store can change the same entry; the caller ends with fatent_brelse.
int fat_entry_fetch(struct inode *inode, struct fat_entry_cursor *c, int entry)
{
	struct super_block *sb = inode->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	// Catches a damaged link before it becomes a block number outside the FAT.
	if (entry < FAT_START_ENT || (unsigned long)entry >= sbi->cluster_limit) {
		fatent_brelse(c);
		fat_fs_panic(sb, "invalid access to FAT (entry 0x%08x)", entry);
		return -EIO;
	}
	fatent_set_entry(c, entry);
	if (int err = cursor_load(sb, c))
		return err;
	return sbi->entry_access_ops->get(c);
}

// Expects a cursor placed by fat_entry_fetch. The wait flag covers the first FAT; the mirrors are
// waited for on a synchronous mount.
int fat_entry_store(struct inode *inode, struct fat_entry_cursor *c, int new_value, int wait)
{
	struct super_block *sb = inode->i_sb;
	FAT_SB(sb)->entry_access_ops->put(c, new_value);
	if (wait)
		if (int err = fat_write_buffers_sync(c->held_buffers, c->held_buffer_count))
			return err;
	return mirror_buffers(sb, c->held_buffers, c->held_buffer_count);
}

int fat_write_buffers_sync(struct buffer_head **bhs, int nr_bhs)
{
	int err = 0;
	// Every buffer is tried even after a failure, and the first error is the one returned.
	for (int i = 0; i < nr_bhs; i++) {
		int e = sync_dirty_buffer(bhs[i]);
		if (!err && e)
			err = e;
	}
	for (int i = 0; i < nr_bhs && !err; i++) {
		if (buffer_eopnotsupp(bhs[i])) {
			clear_buffer_eopnotsupp(bhs[i]);
			err = -EOPNOTSUPP;
		} else if (!buffer_uptodate(bhs[i])) {
			err = -EIO;
		}
	}
	return err;
}

namespace {

// Takes the free entry under the cursor as the next cluster of the chain
// being built in cluster[0 .. *idx).
int take_cluster(struct inode *inode, struct fat_entry_cursor *c, struct fat_entry_cursor *prev, int *cluster,
		 int *idx, struct buffer_set *set)
{
	struct super_block *sb = inode->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	int ent = c->entry;
	// The new cluster is marked as the end before its predecessor is linked to it, so the chain
	// never leads to an entry still marked free.
	sbi->entry_access_ops->put(c, FAT_EOF);
	set->take(c);
	if (*idx) {
		// A second cursor is used so that c stays at its place in the scan.
		int r = fat_entry_fetch(inode, prev, cluster[*idx - 1]);
		if (r < 0)
			return r;
		sbi->entry_access_ops->put(prev, ent);
		set->take(prev);
	}
	sbi->next_free_hint = (unsigned long)ent;
	if (sbi->free_cluster_count != (unsigned long)-1)
		sbi->free_cluster_count--;
	sb->s_dirt = 1;
	cluster[(*idx)++] = ent;
	return 0;
}

// Runs under fat_lock. It starts after the last cluster handed out, wraps at cluster_limit and
// looks at no more than total entries. With too few free it returns -ENOSPC, and *idx tells how
// many were taken.
int scan_for_free(struct inode *inode, int *cluster, int nr_cluster, int *idx, struct buffer_set *set)
{
	struct super_block *sb = inode->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	const unsigned long total = sbi->cluster_limit - FAT_START_ENT;
	struct fat_entry_cursor c, prev;
	fatent_init(&c);
	fatent_init(&prev);
	int ent = (int)sbi->next_free_hint + 1;
	unsigned long scanned = 0;
	int err = -ENOSPC;
	while (scanned < total) {
		if ((unsigned long)ent >= sbi->cluster_limit)
			ent = FAT_START_ENT;
		fatent_set_entry(&c, ent);
		if ((err = cursor_load(sb, &c)))
			goto out;
		// The successful load set err to 0; running out of entries must still report -ENOSPC.
		err = -ENOSPC;
		do {
			if (sbi->entry_access_ops->get(&c) == FAT_FREE) {
				if ((err = take_cluster(inode, &c, &prev, cluster, idx, set)))
					goto out;
				if (*idx == nr_cluster)
					goto out;
				err = -ENOSPC;
			}
			if (++scanned == total)
				break;
			ent++;
		} while ((unsigned long)ent < sbi->cluster_limit && cursor_next(sb, &c));
	}
	// The scan has seen the whole FAT and taken each free entry it met, so the count is now known
	// to be 0.
	sbi->free_cluster_count = 0;
	sbi->free_count_trusted = 1;
	sb->s_dirt = 1;
out:
	fatent_brelse(&c);
	fatent_brelse(&prev);
	return err;
}

} // namespace

int fat_allocate_chain(struct inode *inode, int *cluster, int nr_cluster)
{
	struct super_block *sb = inode->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	BUG_ON(nr_cluster > 4);
	mutex_lock(&sbi->fat_lock);
	if (free_count_known(sbi) && sbi->free_cluster_count < (unsigned long)nr_cluster) {
		mutex_unlock(&sbi->fat_lock);
		return -ENOSPC;
	}
	struct buffer_set set;
	int idx = 0;
	int err = scan_for_free(inode, cluster, nr_cluster, &idx, &set);
	mutex_unlock(&sbi->fat_lock);
	if (!err)
		err = set.flush(sb, inode_needs_sync(inode));
	set.release();
	// Gives back a partly built chain from its head. The mutex must be released by now, because
	// fat_free_clusters takes it again.
	if (err && idx)
		fat_free_clusters(inode, cluster[0]);
	return err;
}

int fat_free_clusters(struct inode *inode, int cluster)
{
	struct super_block *sb = inode->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	const bool sync = sb->s_flags & MS_SYNCHRONOUS;
	struct fat_entry_cursor c;
	struct buffer_set set;
	int err = 0;
	fatent_init(&c);
	mutex_lock(&sbi->fat_lock);
	do {
		// The successor is fetched before the current entry is set free, since freeing erases the
		// link to it.
		cluster = fat_entry_fetch(inode, &c, cluster);
		if (cluster < 0) {
			err = cluster;
			break;
		}
		if (cluster == FAT_FREE) {
			fat_fs_panic(sb, "%s: deleting FAT entry beyond EOF", "fat_free_clusters");
			err = -EIO;
			break;
		}
		sbi->entry_access_ops->put(&c, FAT_FREE);
		if (sbi->free_cluster_count != (unsigned long)-1)
			sbi->free_cluster_count++;
		sb->s_dirt = 1;
		// A long chain is flushed in portions, before the next buffers are added.
		if (set.n + c.held_buffer_count > 8) {
			if ((err = set.flush(sb, sync)))
				break;
			set.release();
		}
		set.take(&c);
	} while (cluster != FAT_EOF);
	if (!err)
		err = set.flush(sb, sync);
	set.release();
	fatent_brelse(&c);
	mutex_unlock(&sbi->fat_lock);
	return err;
}
EXPORT_SYMBOL(fat_free_clusters);

namespace {

// Works in windows of 128 KiB and acts when blocknr starts one. With 512-byte blocks a window is
// 256 blocks, so block 256 of the FAT requests blocks 257 to 512, stopping at the end of the first
// FAT.
void read_ahead_fat(struct super_block *sb, u64 blocknr)
{
	struct fat_sb_info *sbi = FAT_SB(sb);
	unsigned long step = (128 * 1024) >> sb->s_blocksize_bits;
	unsigned long index = (unsigned long)(blocknr - sbi->first_fat_sector);
	if (!step || index % step)
		return;
	for (unsigned long i = 1; i <= step && index + i < sbi->fat_sectors; i++)
		__breadahead(sb->s_bdev, blocknr + i, (unsigned)sb->s_blocksize);
}

} // namespace

// Holds fat_lock throughout, so allocations and frees cannot shift the count while it is taken. A
// read error leaves the old count in place.
int fat_tally_free(struct super_block *sb)
{
	struct fat_sb_info *sbi = FAT_SB(sb);
	mutex_lock(&sbi->fat_lock);
	if (free_count_known(sbi)) {
		mutex_unlock(&sbi->fat_lock);
		return 0;
	}
	struct fat_entry_cursor c;
	fatent_init(&c);
	unsigned long free = 0;
	int err = 0;
	for (int ent = FAT_START_ENT; (unsigned long)ent < sbi->cluster_limit;) {
		fatent_set_entry(&c, ent);
		read_ahead_fat(sb, place_of(sb, ent).blocknr);
		if ((err = cursor_load(sb, &c)))
			break;
		do {
			if (sbi->entry_access_ops->get(&c) == FAT_FREE)
				free++;
			ent++;
		} while ((unsigned long)ent < sbi->cluster_limit && cursor_next(sb, &c));
	}
	fatent_brelse(&c);
	if (!err) {
		sbi->free_cluster_count = free;
		sbi->free_count_trusted = 1;
		sb->s_dirt = 1;
	}
	mutex_unlock(&sbi->fat_lock);
	return err;
}
