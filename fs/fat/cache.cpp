// Walking a file's cluster chain, with a small cache per inode of runs of
// consecutive clusters, and mapping file sectors to the disk through it.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fat_fs.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/writeback.h>

namespace {

// Turns a cluster index within a file into a disk cluster by following the FAT, and remembers
// contiguous runs so that later walks can start closer to their target. fat_get_cluster does the
// walk: it asks the inode's cache for a start, fetches entries from there, and offers the run it
// ended in back to the cache. Sector mapping, chain extension and length measurement all go
// through it. Each inode's list, entry count and generation are shared under cache_lru_lock, while
// the slab behind the entries is common to all inodes and must exist before any walk.
struct fat_cache {
	struct list_head cache_list;
	int file_cluster;
	int disk_cluster;
	int contig_after;
};
// With 8-byte pointers the list head takes 16 bytes and the three ints 12, and alignment pads the
// 28 to 32.
static_assert(sizeof(struct fat_cache) == 32);

// A run seen during one walk, with the generation it was seen in.
struct fat_cache_snapshot {
	// An id of 0 makes cache_add skip its generation test, so real generations never take that
	// value.
	unsigned int id;
	// Counts the clusters after the first, so a run of one cluster has 0 here.
	int contig_after;
	int file_cluster;
	int disk_cluster;
};

struct kmem_cache *fat_cache_cachep;

// The slab runs this when it constructs an object, not on each allocation, so an entry must go
// back with its list head already empty.
void init_once(void *p)
{
	auto *cache = (struct fat_cache *)p;
	INIT_LIST_HEAD(&cache->cache_list);
}

// GFP_NOFS keeps memory reclaim from calling back into the filesystem during a walk.
struct fat_cache *fat_cache_alloc() { return (struct fat_cache *)kmem_cache_alloc(fat_cache_cachep, GFP_NOFS); }
void fat_cache_free(struct fat_cache *cache)
{
	BUG_ON(!list_empty(&cache->cache_list));
	kmem_cache_free(fat_cache_cachep, cache);
}

void cache_update_lru(struct fat_inode_info *fi, struct fat_cache *cache)
{
	if (fi->cache_lru.next != &cache->cache_list)
		list_move(&cache->cache_list, &fi->cache_lru);
}

// The cached run nearest below fclus: the start of the walk in *cached_f
// and *cached_d, its snapshot in *cid; -1 without a hit.
int cache_lookup(struct inode *inode, int fclus, struct fat_cache_snapshot *cid, int *cached_f, int *cached_d)
{
	// The file_cluster of -1 lets any entry at or below the target beat this placeholder.
	static const struct fat_cache nohit = {{nullptr, nullptr}, -1, -1, 0};
	struct fat_inode_info *fi = FAT_I(inode);
	const struct fat_cache *hit = &nohit;
	int offset = -1;
	spin_lock(&fi->cache_lru_lock);
	struct fat_cache *p;
	list_for_each_entry(p, &fi->cache_lru, cache_list) {
		if (p->file_cluster <= fclus && hit->file_cluster < p->file_cluster) {
			hit = p;
			// A run of file cluster 10, disk cluster 200 and contig_after 5 answers 13 exactly,
			// with offset 3 and disk cluster 203. For 20 it only offers its end, 15 at 205, and
			// the search goes on for a nearer run.
			if (hit->file_cluster + hit->contig_after < fclus) {
				offset = hit->contig_after;
			} else {
				offset = fclus - hit->file_cluster;
				break;
			}
		}
	}
	if (hit != &nohit) {
		cache_update_lru(fi, (struct fat_cache *)hit);
		cid->id = fi->cache_generation;
		cid->file_cluster = hit->file_cluster;
		cid->disk_cluster = hit->disk_cluster;
		cid->contig_after = hit->contig_after;
		*cached_f = hit->file_cluster + offset;
		*cached_d = hit->disk_cluster + offset;
	}
	spin_unlock(&fi->cache_lru_lock);
	return offset;
}

// The caller holds cache_lru_lock. Two runs starting at the same file cluster must agree on the
// disk cluster, and the longer length is kept.
struct fat_cache *cache_merge(struct fat_inode_info *fi, const struct fat_cache_snapshot *n)
{
	struct fat_cache *p;
	list_for_each_entry(p, &fi->cache_lru, cache_list) {
		if (p->file_cluster == n->file_cluster) {
			BUG_ON(p->disk_cluster != n->disk_cluster);
			if (n->contig_after > p->contig_after)
				p->contig_after = n->contig_after;
			return p;
		}
	}
	return nullptr;
}

void cache_add(struct inode *inode, const struct fat_cache_snapshot *n)
{
	struct fat_inode_info *fi = FAT_I(inode);
	if (n->file_cluster == -1)
		return;
	spin_lock(&fi->cache_lru_lock);
	if (n->id != 0 && n->id != fi->cache_generation)
		goto out;
	{
		struct fat_cache *cache = cache_merge(fi, n);
		if (!cache) {
			if (fi->cache_entries < FAT_MAX_CACHE) {
				// The slot is counted before the lock is dropped for the allocation, so concurrent
				// adders can't push the count past FAT_MAX_CACHE.
				fi->cache_entries++;
				spin_unlock(&fi->cache_lru_lock);
				struct fat_cache *fresh = fat_cache_alloc();
				spin_lock(&fi->cache_lru_lock);
				// Another walk may have added the same run while the lock was free. In that case
				// the reserved slot and the fresh entry are both given back.
				cache = cache_merge(fi, n);
				if (cache) {
					fi->cache_entries--;
					if (fresh)
						fat_cache_free(fresh);
					goto update;
				}
				if (!fresh) {
					fi->cache_entries--;
					goto out;
				}
				cache = fresh;
			} else {
				// At the limit the least recently used entry, at the list's tail, is overwritten
				// instead of allocating.
				cache = list_entry(fi->cache_lru.prev, struct fat_cache, cache_list);
			}
			cache->file_cluster = n->file_cluster;
			cache->disk_cluster = n->disk_cluster;
			cache->contig_after = n->contig_after;
		}
update:
		cache_update_lru(fi, cache);
	}
out:
	spin_unlock(&fi->cache_lru_lock);
}

// A new run keeps the generation the walk began in: a truncation that
// dropped the cache meanwhile must keep every run of this walk out of it.
void snapshot_start(struct fat_cache_snapshot *cid, int fclus, int dclus)
{
	cid->file_cluster = fclus;
	cid->disk_cluster = dclus;
	cid->contig_after = 0;
}

bool snapshot_grows(struct fat_cache_snapshot *cid, int dclus)
{
	// A run at disk cluster 6 with contig_after 0 grows when 7 follows, since 6 + 0 + 1 = 7. If 20
	// comes next, 6 + 1 + 1 = 8 doesn't match and the caller starts a new run.
	if (cid->disk_cluster + cid->contig_after + 1 == dclus) {
		cid->contig_after++;
		return true;
	}
	return false;
}

bool valid_cluster(const struct fat_sb_info *sbi, int clus)
{
	return clus >= FAT_START_ENT && (unsigned long)clus < sbi->cluster_limit;
}

int invalid_chain(struct inode *inode, const char *fn)
{
	fat_fs_panic(inode->i_sb, "%s: invalid cluster chain (i_pos %lld)", fn, (long long)FAT_I(inode)->i_pos);
	return -EIO;
}

} // namespace

void fat_cache_inode_init_once(struct fat_inode_info *fi)
{
	spin_lock_init(&fi->cache_lru_lock);
	fi->cache_entries = 0;
	fi->cache_generation = 1;
	INIT_LIST_HEAD(&fi->cache_lru);
}

int fat_cache_init(void)
{
	fat_cache_cachep = kmem_cache_create("fat_cache", sizeof(struct fat_cache), 0,
					     SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, init_once);
	return fat_cache_cachep ? 0 : -ENOMEM;
}

void fat_cache_destroy(void)
{
	kmem_cache_destroy(fat_cache_cachep);
	fat_cache_cachep = nullptr;
}

void fat_cache_drop_inode(struct inode *inode)
{
	struct fat_inode_info *fi = FAT_I(inode);
	spin_lock(&fi->cache_lru_lock);
	while (!list_empty(&fi->cache_lru)) {
		struct fat_cache *cache = list_entry(fi->cache_lru.next, struct fat_cache, cache_list);
		// Unlinking must also reinitialise the list head, as fat_cache_free stops on an entry that
		// still looks linked.
		list_del_init(&cache->cache_list);
		fi->cache_entries--;
		fat_cache_free(cache);
	}
	// Changing the generation under the same lock makes snapshots from earlier walks recognisably
	// stale; the wrap skips 0.
	if (++fi->cache_generation == 0)
		fi->cache_generation = 1;
	spin_unlock(&fi->cache_lru_lock);
}

// Returns 0 when the cluster is found, a negative error, or FAT_EOF if the chain ends first. In
// the last case *fclus and *dclus describe the final cluster, which callers use by asking for
// index FAT_EOF.
int fat_get_cluster(struct inode *inode, int cluster, int *fclus, int *dclus)
{
	struct super_block *sb = inode->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	const int limit = (int)(sb->s_maxbytes >> sbi->cluster_shift);
	BUG_ON(FAT_I(inode)->first_cluster == 0);
	*fclus = 0;
	*dclus = FAT_I(inode)->first_cluster;
	if (!valid_cluster(sbi, *dclus))
		return invalid_chain(inode, "fat_get_cluster");
	if (cluster == 0)
		return 0;
	struct fat_cache_snapshot cid;
	if (cache_lookup(inode, cluster, &cid, fclus, dclus) < 0) {
		spin_lock(&FAT_I(inode)->cache_lru_lock);
		cid.id = FAT_I(inode)->cache_generation;
		spin_unlock(&FAT_I(inode)->cache_lru_lock);
		// The -1 pair marks an empty run: its next expected disk cluster is -1 + 0 + 1 = 0, which
		// no valid cluster matches, so the first fetched one starts a real run. If none is
		// fetched, cache_add ignores the snapshot.
		snapshot_start(&cid, -1, -1);
	}
	struct fat_entry_cursor c;
	fatent_init(&c);
	int err = 0;
	while (*fclus < cluster) {
		// No file can have more clusters than s_maxbytes allows, so an index beyond that means the
		// chain runs in a circle.
		if (*fclus > limit) {
			fat_fs_panic(sb, "%s: detected the cluster chain loop (i_pos %lld)", "fat_get_cluster",
				     (long long)FAT_I(inode)->i_pos);
			err = -EIO;
			break;
		}
		int nr = fat_entry_fetch(inode, &c, *dclus);
		if (nr < 0) {
			err = nr;
			break;
		}
		if (nr == FAT_EOF) {
			cache_add(inode, &cid);
			err = FAT_EOF;
			break;
		}
		if (!valid_cluster(sbi, nr)) {
			err = invalid_chain(inode, "fat_get_cluster");
			break;
		}
		(*fclus)++;
		*dclus = nr;
		if (!snapshot_grows(&cid, nr))
			snapshot_start(&cid, *fclus, *dclus);
	}
	if (!err)
		cache_add(inode, &cid);
	fatent_brelse(&c);
	return err;
}

// Returns 0 for an inode without clusters, which fat_map_sector treats as nothing mapped rather
// than as an error.
int fat_bmap_cluster(struct inode *inode, int cluster)
{
	if (FAT_I(inode)->first_cluster == 0)
		return 0;
	int fclus, dclus;
	int ret = fat_get_cluster(inode, cluster, &fclus, &dclus);
	if (ret < 0)
		return ret;
	if (ret == FAT_EOF) {
		fat_fs_panic(inode->i_sb, "%s: request beyond EOF (i_pos %lld)", "fat_bmap_cluster",
			     (long long)FAT_I(inode)->i_pos);
		return -EIO;
	}
	return dclus;
}

int fat_map_sector(struct inode *inode, u64 sector, u64 *phys, unsigned long *mapped_blocks)
{
	struct super_block *sb = inode->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	*phys = 0;
	*mapped_blocks = 0;
	// On FAT12 and FAT16 the root directory is a fixed area outside the cluster chains, so its
	// sectors map by plain addition, one at a time.
	if (sbi->fat_width != 32 && inode->i_ino == FAT_ROOT_INO) {
		if (sector < (sbi->root_dir_capacity >> sbi->dirents_per_block_log2)) {
			*phys = sector + sbi->root_dir_sector;
			*mapped_blocks = 1;
		}
		return 0;
	}
	// Sectors past the zero-filled size, rounded up to whole blocks, return 0 with *mapped_blocks
	// left at 0.
	u64 last = ((u64)FAT_I(inode)->zero_filled_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
	if (sector >= last)
		return 0;
	const int block_shift = sbi->cluster_shift - sb->s_blocksize_bits;
	// With 4096-byte clusters and 512-byte blocks, sector 21 falls in file cluster 2 at offset 5,
	// leaving 3 blocks to map. If last is 22, the trim below cuts that to 1.
	int cluster = (int)(sector >> block_shift);
	unsigned long offset = (unsigned long)(sector & (sbi->cluster_sectors - 1));
	cluster = fat_bmap_cluster(inode, cluster);
	if (cluster < 0)
		return cluster;
	if (cluster) {
		*phys = fat_clus_to_blknr(sbi, cluster) + offset;
		*mapped_blocks = sbi->cluster_sectors - offset;
		if (*mapped_blocks > last - sector)
			*mapped_blocks = (unsigned long)(last - sector);
	}
	return 0;
}

int fat_extend_chain(struct inode *inode, int new_dclus, int nr_cluster)
{
	struct super_block *sb = inode->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	struct fat_inode_info *fi = FAT_I(inode);
	int new_fclus = 0, last = 0;
	if (fi->first_cluster) {
		int fclus, dclus;
		// FAT_EOF as the index walks to the tail, whose FAT entry is then pointed at new_dclus. An
		// empty file has no such entry, so the inode takes the new start instead.
		int ret = fat_get_cluster(inode, FAT_EOF, &fclus, &dclus);
		if (ret < 0)
			return ret;
		new_fclus = fclus + 1;
		last = dclus;
	}
	if (last) {
		struct fat_entry_cursor c;
		fatent_init(&c);
		int ret = fat_entry_fetch(inode, &c, last);
		if (ret >= 0)
			ret = fat_entry_store(inode, &c, new_dclus, inode_needs_sync(inode));
		fatent_brelse(&c);
		if (ret < 0)
			return ret;
	} else {
		fi->first_cluster = new_dclus;
		fi->dirent_first_cluster = new_dclus;
		if (S_ISDIR(inode->i_mode) && (sb->s_flags & MS_DIRSYNC)) {
			if (int err = fat_sync_inode(inode))
				return err;
		} else {
			mark_inode_dirty(inode);
		}
	}
	// i_blocks counts 512-byte units, so with 4096-byte clusters the shift is 3 and 16 units stand
	// for 2 clusters. If the walked length disagrees, the cached runs are dropped before the count
	// grows.
	const int shift = sbi->cluster_shift - 9;
	if ((u64)new_fclus != (inode->i_blocks >> shift)) {
		fat_fs_panic(sb, "clusters badly computed (%d != %lu)", new_fclus,
			     (unsigned long)(inode->i_blocks >> shift));
		fat_cache_drop_inode(inode);
	}
	inode->i_blocks += (u64)nr_cluster << shift;
	return 0;
}

int fat_chain_length(struct inode *inode, loff_t *size)
{
	*size = 0;
	if (!FAT_I(inode)->first_cluster)
		return 0;
	int fclus, dclus;
	int ret = fat_get_cluster(inode, FAT_EOF, &fclus, &dclus);
	if (ret < 0)
		return ret;
	*size = (loff_t)(fclus + 1) << FAT_SB(inode->i_sb)->cluster_shift;
	return 0;
}
