// FAT in the running kernel on a RAM disk unit formatted here: a
// three-entry name whose last cluster has two free entries, file handles
// while the inode is cached and after it is gone, "utf8" held by a mount,
// and a FAT12 entry across two sectors.
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/exportfs.h>
#include <quarn/fat_fs.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/module.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>

namespace {

// Formats a small FAT volume on a RAM disk unit, mounts it through the system calls and checks the
// driver from both sides: by path, and by calling its search, table and export functions directly.
// A test first builds a fat_mount and goes on only if mounted is true; its destructor unmounts on
// every return path. All tests share one unit, one device node and one mount point, so they cannot
// overlap. References to dentries and buffers have to be dropped before the fat_mount goes out of
// scope. The two benchmarks at the end use the same helpers and return how many samples they
// stored.
constexpr u32 RAM_MAJOR = 1, FAT_UNIT = 12;
constexpr const char *node = "/ktest_fat_dev", *dir = "/ktest_fat";
constexpr unsigned RESERVED = 1, ROOT_ENTRIES = 512;

// FAT16 over 16 MiB with 2 KiB clusters, or FAT12 over 4 MiB with 1 KiB ones.
struct geometry {
	// The table has to cover the volume. FAT16: data starts at sector 97, leaving (32768 - 97) / 4
	// = 8167 clusters for 32 * 256 = 8192 entries. FAT12: data starts at 57, leaving (8192 - 57) /
	// 2 = 4067 clusters for 6144 / 1.5 = 4096 entries. fat12 only shapes the first table bytes;
	// the boot sector has no field set from it.
	unsigned sectors, per_cluster, fat_sectors;
	bool fat12;
};
constexpr geometry fat16_volume = {32768, 4, 32, false}, fat12_volume = {8192, 2, 12, true};

// Stores the low byte first, one byte at a time, because several boot sector fields sit at odd
// offsets.
void put16(u8 *p, unsigned v)
{
	p[0] = (u8)v;
	p[1] = (u8)(v >> 8);
}

// Replaces one whole 512-byte sector in the buffer cache; null data means zeros. True only says
// that the buffer was filled and marked dirty: the write itself is checked by sync_blockdev in
// format_unit.
bool write_sector(struct block_device *bdev, u64 n, const u8 *data)
{
	struct buffer_head *bh = __getblk(bdev, n, 512);
	if (!bh)
		return false;
	if (data)
		memcpy(bh->data, data, 512);
	else
		memset(bh->data, 0, 512);
	// Nothing was read from the device, but all 512 bytes have just been set, so the contents may
	// be declared valid.
	set_buffer_uptodate(bh);
	mark_buffer_dirty(bh);
	brelse(bh);
	return true;
}

bool format_unit(struct ktest *t, const geometry &g)
{
	struct block_device *bdev = open_by_devnum(MKDEV(RAM_MAJOR, FAT_UNIT), FILE_MODE_READ | FILE_MODE_WRITE);
	if (IS_ERR(bdev)) {
		ktest_fail(t, __FILE__, __LINE__, "unit: %ld", PTR_ERR(bdev));
		return false;
	}
	// The block size comes first, since write_sector asks for 512-byte blocks. From here on ok
	// carries the first failure past the remaining steps, so that blkdev_put is reached in every
	// case.
	bool ok = !set_blocksize(bdev, 512);
	u8 bs[512] = {};
	bs[0] = 0xEB, bs[1] = 0x3C, bs[2] = 0x90;
	memcpy(bs + 3, "QUARNFAT", 8);
	put16(bs + 0x0B, 512);
	bs[0x0D] = (u8)g.per_cluster;
	put16(bs + 0x0E, RESERVED);
	bs[0x10] = 2;
	put16(bs + 0x11, ROOT_ENTRIES);
	// The 16-bit sector count is enough for both volumes; 65536 sectors or more would need the
	// 32-bit field at 0x20.
	put16(bs + 0x13, g.sectors);
	bs[0x15] = 0xF8;
	put16(bs + 0x16, g.fat_sectors);
	bs[510] = 0x55, bs[511] = 0xAA;
	// One reserved sector, two tables and 512 entries of 32 bytes (32 sectors): 1 + 64 + 32 = 97
	// for FAT16, 1 + 24 + 32 = 57 for FAT12.
	const unsigned data_start = RESERVED + 2 * g.fat_sectors + ROOT_ENTRIES * 32 / 512;
	// Zeroing both tables and the root removes what the previous test left there. The data area
	// keeps its old bytes.
	for (u64 s = 0; ok && s < data_start; s++)
		ok = write_sector(bdev, s, s == 0 ? bs : nullptr);
	// Entries 0 and 1 are reserved and name no cluster. In FAT16 they fill four bytes, in FAT12
	// three, so the fourth byte must be 0 there: it already belongs to entry 2, which has to be
	// free.
	u8 fat0[512] = {0xF8, 0xFF, 0xFF, (u8)(g.fat12 ? 0 : 0xFF)};
	ok = ok && write_sector(bdev, RESERVED, fat0) && write_sector(bdev, RESERVED + g.fat_sectors, fat0);
	// Writes the dirty buffers out before the device is let go, and brings in any write error.
	ok = ok && sync_blockdev(bdev) == 0;
	blkdev_put(bdev);
	KEXPECT(t, ok);
	return ok;
}

struct fat_mount {
	struct ktest *t;
	bool mounted = false;
	// Leaves mounted false if any step fails, so the caller must test it before using the paths.
	fat_mount(struct ktest *t_, const char *options, const geometry &g = fat16_volume) : t(t_)
	{
		// The guard spans the system calls, which are handed kernel strings through as_user. The
		// first two calls ignore their results: the node may not exist yet and the directory may
		// already.
		kernel_limit_guard guard;
		(void)sys_unlink(as_user{node});
		(void)sys_mkdir(as_user{dir}, 0755);
		if (!format_unit(t, g) || sys_mknod(as_user{node}, S_IFBLK | 0600, new_encode_dev(MKDEV(RAM_MAJOR, FAT_UNIT))))
			return;
		long err = sys_mount(as_user{node}, as_user{dir}, as_user{"vfat"}, 0, as_user{options});
		KEXPECT_EQ(t, err, 0l);
		mounted = !err;
	}
	// Unmounts before removing the mount point, which is busy until then. The expected 0 also
	// catches a test that still holds a path in the volume.
	~fat_mount()
	{
		kernel_limit_guard guard;
		if (mounted)
			KEXPECT_EQ(t, sys_umount(as_user{dir}, 0), 0l);
		(void)sys_unlink(as_user{node});
		(void)sys_rmdir(as_user{dir});
	}
};

bool create(struct ktest *t, const char *path)
{
	kernel_limit_guard guard;
	// Without O_EXCL an existing name is opened and counts as success. Nothing is written, so a
	// new file stays empty.
	long fd = sys_open(as_user{path}, O_CREAT | O_WRONLY, 0644);
	KEXPECT(t, fd >= 0);
	if (fd < 0)
		return false;
	(void)sys_close((unsigned)fd);
	return true;
}

// The dentry returned is borrowed from the reference in nd: it is good until the caller does
// path_put on nd->path. After a failure the result is null and there is nothing to put.
struct dentry *lookup(struct ktest *t, const char *path, struct nameidata *nd)
{
	int err = path_lookup(path, WALK_FOLLOW, nd);
	KEXPECT_EQ(t, err, 0);
	return err ? nullptr : nd->path.dentry;
}

// 62 of a directory's 64 entries are used; a name of 2 slots and its 8.3
// entry fills the two and puts the 8.3 entry in a new cluster.
void three_entries_into_two_free(struct ktest *t)
{
	fat_mount m(t, "");
	if (!m.mounted)
		return;
	char path[80];
	{
		kernel_limit_guard guard;
		KEXPECT_EQ(t, sys_mkdir(as_user{"/ktest_fat/d"}, 0755), 0l);
	}
	// The new directory already has "." and "..", so 60 more names make 62. Each is a plain
	// upper-case 8.3 name and takes a single entry.
	for (int i = 0; i < 62 - 2; i++) {
		snprintf(path, sizeof(path), "/ktest_fat/d/F%02d.TXT", i);
		if (!create(t, path))
			return;
	}
	struct nameidata nd;
	struct dentry *d = lookup(t, "/ktest_fat/d", &nd);
	if (!d)
		return;
	struct inode *inode = d->d_inode;
	struct fat_sb_info *sbi = FAT_SB(inode->i_sb);
	// 62 entries of 32 bytes still fit in one 2048-byte cluster, so the directory must not have
	// grown yet.
	KEXPECT_EQ(t, (long)inode->i_size, (long)sbi->cluster_bytes);
	// 22 characters at 13 to a slot take 2 slots, which with the 8.3 entry makes 3.
	const char *name = "a name of twenty chars";
	snprintf(path, sizeof(path), "/ktest_fat/d/%s", name);
	if (create(t, path)) {
		KEXPECT_EQ(t, (long)inode->i_size, 2l * sbi->cluster_bytes);
		struct fat_name_slots sinfo;
		// The direct search runs under the superblock lock, which the test takes itself, as the
		// lookup benchmark does.
		lock_super(inode->i_sb);
		int err = fat_search_long(inode, (const unsigned char *)name, (int)strlen(name), &sinfo);
		unlock_super(inode->i_sb);
		KEXPECT_EQ(t, err, 0);
		if (!err) {
			KEXPECT_EQ(t, sinfo.slot_count, 3);
			// The slots lie at 1984 and 2016, and the 8.3 entry at 2048, the first byte of the
			// second cluster.
			KEXPECT_EQ(t, (long)sinfo.first_slot_offset, 62l * 32);
			// Index 1 is the directory's second cluster. Numbers start at 2, so this check also
			// rejects a negative error.
			int second = fat_bmap_cluster(inode, 1);
			KEXPECT(t, second >= 2);
			// i_pos holds the block number above dirents_per_block_log2 bits of entry index. The
			// upper part must be the new cluster's first block and the lower part 0, its first
			// entry.
			KEXPECT_EQ(t, (long)(sinfo.i_pos >> sbi->dirents_per_block_log2),
				   (long)fat_clus_to_blknr(sbi, second));
			KEXPECT_EQ(t, (long)(sinfo.i_pos & (sbi->dirents_per_block - 1)), 0l);
			// A successful search leaves a buffer held in sinfo for the caller to release.
			brelse(sinfo.bh);
		}
	}
	path_put(&nd.path);
}

// A handle resolves while the inode is cached, even after a rename into
// another directory, and is stale once the inode is gone.
void file_handles(struct ktest *t)
{
	fat_mount m(t, "");
	if (!m.mounted || !create(t, "/ktest_fat/handle.txt"))
		return;
	{
		kernel_limit_guard guard;
		KEXPECT_EQ(t, sys_mkdir(as_user{"/ktest_fat/other"}, 0755), 0l);
	}
	struct nameidata nd;
	struct dentry *d = lookup(t, "/ktest_fat/handle.txt", &nd);
	if (!d)
		return;
	// sb is used after the path is put; the mount held by m keeps it alive.
	struct super_block *sb = d->d_sb;
	u32 fh[8];
	// The length counts 32-bit words: the room available going in, the words used coming out. Five
	// are needed, so the later call with room for 4 must answer 255.
	int len = 8;
	int type = sb->s_export_op->encode_fh(d, fh, &len, 0);
	KEXPECT_EQ(t, type, 3);
	KEXPECT_EQ(t, len, 5);
	int small = 4;
	KEXPECT_EQ(t, sb->s_export_op->encode_fh(d, fh, &small, 0), 255);
	// Saved now, because d must not be touched once its path is put.
	unsigned long ino = d->d_inode->i_ino;
	path_put(&nd.path);
	{
		kernel_limit_guard guard;
		KEXPECT_EQ(t, sys_rename(as_user{"/ktest_fat/handle.txt"}, as_user{"/ktest_fat/other/moved.txt"}), 0l);
	}
	// The rename moved the directory entry, so the handle has to lead to the same inode number
	// although the place it was made from is gone.
	struct dentry *back = sb->s_export_op->fh_to_dentry(sb, fh, len, type);
	KEXPECT(t, !IS_ERR(back) && back && back->d_inode && back->d_inode->i_ino == ino);
	if (!IS_ERR(back) && back)
		dput(back);
	KEXPECT(t, PTR_ERR(sb->s_export_op->fh_to_dentry(sb, fh, len, 2)) == -ESTALE);
	// The order matters: unused dentries pin their inodes, so they go first, and only then can the
	// inodes be thrown out. This works because back has already been put.
	shrink_dcache_sb(sb);
	(void)invalidate_inodes(sb);
	struct dentry *gone = sb->s_export_op->fh_to_dentry(sb, fh, len, type);
	// A dentry or null counts as 0 here, so either fails the comparison with -ESTALE.
	KEXPECT_EQ(t, IS_ERR(gone) ? PTR_ERR(gone) : 0l, (long)-ESTALE);
	if (!IS_ERR(gone) && gone)
		dput(gone);
}

// The parent through "..": the root for a directory in it (its ".."
// names cluster 0), else the directory that cluster starts.
void parents_through_dotdot(struct ktest *t)
{
	fat_mount m(t, "");
	if (!m.mounted)
		return;
	{
		kernel_limit_guard guard;
		KEXPECT_EQ(t, sys_mkdir(as_user{"/ktest_fat/top"}, 0755), 0l);
		KEXPECT_EQ(t, sys_mkdir(as_user{"/ktest_fat/top/below"}, 0755), 0l);
	}
	struct nameidata top_nd, below_nd;
	struct dentry *top = lookup(t, "/ktest_fat/top", &top_nd);
	if (!top)
		return;
	struct dentry *below = lookup(t, "/ktest_fat/top/below", &below_nd);
	if (below) {
		const struct export_operations *ops = top->d_sb->s_export_op;
		struct dentry *p = ops->get_parent(top);
		KEXPECT(t, p == top->d_sb->s_root);
		if (!IS_ERR(p) && p)
			dput(p);
		p = ops->get_parent(below);
		KEXPECT(t, !IS_ERR(p) && p && p->d_inode);
		if (!IS_ERR(p) && p && p->d_inode) {
			// The parent found through the disk need not be the same dentry as top, so the first
			// clusters are compared, not the pointers.
			KEXPECT_EQ(t, FAT_I(p->d_inode)->first_cluster, FAT_I(top->d_inode)->first_cluster);
			KEXPECT(t, S_ISDIR(p->d_inode->i_mode));
			dput(p);
		}
		path_put(&below_nd.path);
	}
	path_put(&top_nd.path);
}

// The mount holds "utf8": its module cannot go until the unmount.
void utf8_held_by_a_mount(struct ktest *t)
{
	{
		// The inner block ends the mount before the last deletion. The guard declared after m is
		// destroyed before it, and the destructor of m takes its own.
		fat_mount m(t, "iocharset=utf8");
		if (!m.mounted)
			return;
		KEXPECT(t, module_find("nls_utf8") != nullptr);
		kernel_limit_guard guard;
		KEXPECT(t, sys_delete_module(as_user{"nls_utf8"}, O_NONBLOCK) < 0);
		KEXPECT(t, module_find("nls_utf8") != nullptr);
	}
	kernel_limit_guard guard;
	// With the mount gone nothing holds the module, so the same call now succeeds.
	KEXPECT_EQ(t, sys_delete_module(as_user{"nls_utf8"}, O_NONBLOCK), 0l);
}

// FAT12 entry 341 starts at byte 511 of the first FAT sector: a read
// holds both sectors, a write dirties both and reaches the second FAT.
void straddling_fat12_entry(struct ktest *t)
{
	fat_mount m(t, "", fat12_volume);
	if (!m.mounted)
		return;
	struct nameidata nd;
	struct dentry *d = lookup(t, dir, &nd);
	if (!d)
		return;
	struct super_block *sb = d->d_sb;
	struct inode *root = sb->s_root->d_inode;
	struct fat_sb_info *sbi = FAT_SB(sb);
	KEXPECT_EQ(t, (int)sbi->fat_width, 12);
	struct fat_entry_cursor c;
	fatent_init(&c);
	KEXPECT_EQ(t, fat_entry_fetch(root, &c, 341), FAT_FREE);
	KEXPECT_EQ(t, c.held_buffer_count, 2);
	// The checks below index the second buffer, so they run only if there is one.
	if (c.held_buffer_count == 2) {
		KEXPECT_EQ(t, (long)c.held_buffers[0]->blocknr, (long)RESERVED);
		KEXPECT_EQ(t, (long)c.held_buffers[1]->blocknr, (long)RESERVED + 1);
		// Cleans both buffers first, so that the dirty flags seen after the store can only come
		// from it. The single | makes both syncs run.
		KEXPECT_EQ(t, sync_dirty_buffer(c.held_buffers[0]) | sync_dirty_buffer(c.held_buffers[1]), 0);
		KEXPECT_EQ(t, fat_entry_store(root, &c, 0xABC, 0), 0);
		KEXPECT(t, buffer_dirty(c.held_buffers[0]) && buffer_dirty(c.held_buffers[1]));
		// An odd entry keeps its low 4 bits in the high half of its first byte and the other 8 in
		// the next: 0xABC gives 0xC in byte 511, then 0xAB.
		KEXPECT_EQ(t, (u8)c.held_buffers[0]->data[511] >> 4, 0xC);
		KEXPECT_EQ(t, (u8)c.held_buffers[1]->data[0], 0xAB);
		// The first FAT is blocks 1 to 12 and the second starts at 13, so the copy of the second
		// sector is block 14.
		struct buffer_head *copy = fat_bread(sb, RESERVED + 1 + sbi->fat_sectors);
		KEXPECT(t, copy && (u8)copy->data[0] == 0xAB);
		brelse(copy);
		KEXPECT_EQ(t, fat_entry_fetch(root, &c, 341), 0xABC);
		KEXPECT_EQ(t, fat_entry_store(root, &c, FAT_FREE, 0), 0);
		// Entry 340 takes bytes 510 and 511, so one buffer is enough and the cursor must let go of
		// the other. Its value shows that the stores left the shared byte's low half alone.
		KEXPECT_EQ(t, fat_entry_fetch(root, &c, 340), FAT_FREE);
		KEXPECT_EQ(t, c.held_buffer_count, 1);
	}
	fatent_brelse(&c);
	path_put(&nd.path);
}

// The scan starts after the hint and wraps from the volume's end to 2;
// the clusters come back chained in order, and freeing clears them.
void allocation_wraps_to_2(struct ktest *t)
{
	fat_mount m(t, "", fat12_volume);
	if (!m.mounted)
		return;
	struct nameidata nd;
	struct dentry *d = lookup(t, dir, &nd);
	if (!d)
		return;
	struct inode *root = d->d_sb->s_root->d_inode;
	struct fat_sb_info *sbi = FAT_SB(d->d_sb);
	// The last valid cluster as the hint leaves nothing after it, so the scan has to wrap at once.
	sbi->next_free_hint = sbi->cluster_limit - 1;
	int c[2] = {};
	KEXPECT_EQ(t, fat_allocate_chain(root, c, 2), 0);
	KEXPECT_EQ(t, c[0], 2);
	KEXPECT_EQ(t, c[1], 3);
	KEXPECT_EQ(t, (long)sbi->next_free_hint, 3l);
	struct fat_entry_cursor cur;
	fatent_init(&cur);
	KEXPECT_EQ(t, fat_entry_fetch(root, &cur, 2), 3);
	KEXPECT_EQ(t, fat_entry_fetch(root, &cur, 3), FAT_EOF);
	fatent_brelse(&cur);
	// The two clusters were never attached to a file, so the test must free them itself; the chain
	// is followed from 2.
	KEXPECT_EQ(t, fat_free_clusters(root, 2), 0);
	KEXPECT_EQ(t, fat_entry_fetch(root, &cur, 2), FAT_FREE);
	KEXPECT_EQ(t, fat_entry_fetch(root, &cur, 3), FAT_FREE);
	fatent_brelse(&cur);
	path_put(&nd.path);
}

// A file whose 1024 clusters are one-cluster runs (every other cluster),
// built straight in the FAT of a fresh volume.
struct inode *spread_file(struct ktest *t, struct nameidata *nd)
{
	if (!create(t, "/ktest_fat/spread"))
		return nullptr;
	// On success nd stays referenced, and the caller puts it when done with the inode.
	struct dentry *d = lookup(t, "/ktest_fat/spread", nd);
	if (!d)
		return nullptr;
	struct inode *inode = d->d_inode;
	struct fat_sb_info *sbi = FAT_SB(inode->i_sb);
	struct fat_entry_cursor c;
	fatent_init(&c);
	int err = 0;
	for (int i = 0; i < 1024 && !err; i++) {
		// Clusters 2, 4, 6 up to 2048: no two neighbours in the file are neighbours on disk, so no
		// run is longer than one.
		int cl = 2 + 2 * i;
		// The fetch loads the cursor with the buffers that the store then changes. Its result may
		// be any value from 0 up; only a negative one stops the loop.
		err = fat_entry_fetch(inode, &c, cl);
		if (err >= 0)
			err = fat_entry_store(inode, &c, i == 1023 ? FAT_EOF : cl + 2, 0);
	}
	fatent_brelse(&c);
	KEXPECT_EQ(t, err, 0);
	FAT_I(inode)->first_cluster = 2;
	// Both sizes become 1024 * 2048 bytes, 2 MiB, to match the chain that was built by hand.
	inode->i_size = FAT_I(inode)->zero_filled_size = 1024l * sbi->cluster_bytes;
	return err ? nullptr : inode;
}

} // namespace

// fat_get_cluster of cluster 1023 of a file of 1024 one-cluster runs, the
// cache dropped before each walk (kernel/tests/ktest_bench.cpp).
extern "C" int fat_bench_chain_walk(u64 *samples, int runs)
{
	// The helpers report through a ktest, so the benchmark makes one of its own.
	struct ktest t = {"bench", "fat_chain_walk", 0};
	fat_mount m(&t, "");
	if (!m.mounted)
		return 0;
	struct nameidata nd;
	struct inode *inode = spread_file(&t, &nd);
	if (!inode)
		return 0;
	int n = 0;
	for (int i = 0; i < runs; i++) {
		int fclus, dclus;
		// Without the drop, later walks would start from a cached run and not follow all 1023
		// links.
		fat_cache_drop_inode(inode);
		u64 t0 = __builtin_ia32_rdtsc();
		int err = fat_get_cluster(inode, 1023, &fclus, &dclus);
		u64 t1 = __builtin_ia32_rdtsc();
		// Cluster 1023 of the file must be 2048. An error or a wrong answer ends the loop, leaving
		// only samples of correct walks.
		if (err || dclus != 2 + 2 * 1023)
			break;
		samples[n++] = t1 - t0;
	}
	fat_cache_drop_inode(inode);
	// Makes the inode an empty file again before the unmount, after its cached runs are dropped.
	// The table entries stay; the next format clears them.
	FAT_I(inode)->first_cluster = 0;
	inode->i_size = FAT_I(inode)->zero_filled_size = 0;
	path_put(&nd.path);
	return n;
}

// fat_search_long of the 500th of 1000 names of 40 characters.
extern "C" int fat_bench_lookup_long(u64 *samples, int runs)
{
	struct ktest t = {"bench", "vfat_lookup_long", 0};
	fat_mount m(&t, "");
	if (!m.mounted)
		return 0;
	char path[96];
	{
		kernel_limit_guard guard;
		KEXPECT_EQ(&t, sys_mkdir(as_user{"/ktest_fat/d"}, 0755), 0l);
	}
	// Not in the fixed root: 1000 names of 4 entries need a growing one.
	for (int i = 0; i < 1000; i++) {
		snprintf(path, sizeof(path), "/ktest_fat/d/a file name of forty characters %04d", i);
		if (!create(&t, path))
			return 0;
	}
	struct nameidata nd;
	struct dentry *d = lookup(&t, "/ktest_fat/d", &nd);
	if (!d)
		return 0;
	struct super_block *sb = d->d_sb;
	// Despite its name this is the directory /ktest_fat/d, not the volume's root.
	struct inode *root = d->d_inode;
	// Numbers start at 0, so 0499 is the 500th name. With 4 entries a name, some 1998 entries come
	// before it.
	const char *name = "a file name of forty characters 0499";
	int n = 0;
	for (int i = 0; i < runs; i++) {
		struct fat_name_slots sinfo;
		// The lock is taken and released outside the two clock reads, so waiting for it is not
		// measured.
		lock_super(sb);
		u64 t0 = __builtin_ia32_rdtsc();
		int err = fat_search_long(root, (const unsigned char *)name, (int)strlen(name), &sinfo);
		u64 t1 = __builtin_ia32_rdtsc();
		unlock_super(sb);
		if (err)
			break;
		brelse(sinfo.bh);
		samples[n++] = t1 - t0;
	}
	path_put(&nd.path);
	return n;
}

KTEST_SUITE(fat, "fat", KTEST_LATE, {"three_entries_into_two_free", three_entries_into_two_free},
	    {"file_handles", file_handles}, {"parents_through_dotdot", parents_through_dotdot}, {"utf8_held_by_a_mount", utf8_held_by_a_mount},
	    {"straddling_fat12_entry", straddling_fat12_entry}, {"allocation_wraps_to_2", allocation_wraps_to_2});
