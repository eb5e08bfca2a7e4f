// NTFS's cluster allocator in the running kernel, on the $Bitmap of a
// scratch volume on the second disk: the zone order with its cursors, the
// MFT zone given up by halves when the data zones are full, freeing by
// runlist range, a bit run undone when a later chunk cannot be read,
// bytes of a file's value set across a page boundary, extent records
// taken, mapped through their base and freed; and the compression buffer
// two mounted volumes share; keyed look-ups in the quota indexes; the
// system files the volume holds while mounted; $MFT grown where its $DATA
// goes on in an extent record.
// Every case but the records' puts the bitmap and the zone state back as it
// found them.
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/writeback.h>
#include "../ntfs.h"

namespace {

constexpr const char *node = "/ktest_ntfs_dev", *dir = "/ktest_ntfs";

struct ntfs_mount {
	struct ktest *t;
	struct ntfs_mount_info *vol = nullptr;
	u8 *saved = nullptr;
	s64 saved_free = 0, zones[5] = {};
	bool mounted = false;
	bool keep_bitmap = false; // what the case did stays (clusters $MFT grew into)

	explicit ntfs_mount(struct ktest *t_) : t(t_)
	{
		kernel_limit_guard guard;
		(void)sys_unlink(as_user{node});
		(void)sys_mkdir(as_user{dir}, 0755);
		if (sys_mknod(as_user{node}, S_IFBLK | 0600, new_encode_dev(MKDEV(8, 16))))
			return;
		long err = sys_mount(as_user{node}, as_user{dir}, as_user{"ntfs"}, 0, as_user{""});
		KEXPECT_EQ(t, err, 0l);
		mounted = !err;
		struct nameidata nd;
		if (!mounted || path_lookup(dir, WALK_FOLLOW, &nd))
			return;
		vol = NTFS_SB(nd.path.dentry->d_sb);
		path_put(&nd.path);
		if (ntfs_lcnbmp_load(vol, false) || vol->cluster_bytes != 4096) {
			ktest_fail(t, __FILE__, __LINE__, "the scratch volume must have 4 KiB clusters and a $Bitmap");
			vol = nullptr;
			return;
		}
		saved = (u8 *)kmalloc((size_t)vol->lcnbmp_size, GFP_KERNEL);
		if (!saved || ntfs_bitmap_io(vol, nullptr, 0, saved, (u32)vol->lcnbmp_size, false)) {
			vol = nullptr;
			return;
		}
		saved_free = vol->nr_free_clusters;
		s64 *z[] = {&vol->mft_zone_begin, &vol->mft_zone_limit, &vol->mft_zone_cursor, &vol->upper_data_cursor,
			    &vol->lower_data_cursor};
		for (int i = 0; i < 5; i++)
			zones[i] = *z[i];
	}

	void restore()
	{
		KEXPECT_EQ(t, ntfs_bitmap_io(vol, nullptr, 0, saved, (u32)vol->lcnbmp_size, true), 0);
		vol->nr_free_clusters = saved_free;
		s64 *z[] = {&vol->mft_zone_begin, &vol->mft_zone_limit, &vol->mft_zone_cursor, &vol->upper_data_cursor,
			    &vol->lower_data_cursor};
		for (int i = 0; i < 5; i++)
			*z[i] = zones[i];
	}

	~ntfs_mount()
	{
		kernel_limit_guard guard;
		if (vol && !keep_bitmap)
			restore();
		kfree(saved);
		if (mounted)
			KEXPECT_EQ(t, sys_umount(as_user{dir}, 0), 0l);
		(void)sys_unlink(as_user{node});
		(void)sys_rmdir(as_user{dir});
	}

	bool used(s64 lcn) const { return saved[lcn >> 3] & (1 << (lcn & 7)); }

	// The first cluster of [from, to) free before the case began, or -1.
	s64 first_free(s64 from, s64 to) const
	{
		for (s64 c = from; c < to; c++)
			if (!used(c))
				return c;
		return -1;
	}

	void fill(s64 from, s64 to)
	{
		if (to > from)
			KEXPECT_EQ(t, ntfs_bitmap_set_bits_in_run(vol, nullptr, vol->lcnbmp_size, from, to - from, 1), 0);
	}

	// The zones as the cases want them: data zone 2 the first quarter.
	void quarters()
	{
		s64 total = vol->total_clusters;
		vol->mft_zone_begin = vol->mft_zone_cursor = total / 4;
		vol->mft_zone_limit = vol->upper_data_cursor = total / 2;
		vol->lower_data_cursor = 0;
	}

	// One allocation of count clusters at VCN 0; its single run, which
	// ends where it does, not mapped beyond.
	struct runlist_entry alloc(s64 count, s64 start_lcn = -1, int zone = 1)
	{
		struct runlist_entry r = {-1, -1, -1};
		mutex_lock(&vol->lcnbmp_lock);
		struct ntfs_runlist *rl = ntfs_cluster_alloc(vol, 0, count, start_lcn, zone, false);
		mutex_unlock(&vol->lcnbmp_lock);
		KEXPECT_EQ(t, IS_ERR(rl) ? PTR_ERR(rl) : 0, 0l);
		KEXPECT(t, rl != nullptr);
		if (IS_ERR_OR_NULL(rl))
			return r;
		KEXPECT_EQ(t, rl->count, 1);
		if (rl->count == 1) {
			r = rl->runs[0];
			KEXPECT_EQ(t, rl->runs[1].vcn, count);
			KEXPECT_EQ(t, rl->runs[1].lcn, (s64)LCN_RL_NOT_MAPPED);
			KEXPECT_EQ(t, rl->runs[1].length, 0ll);
		}
		ntfs_cluster_runs_free(rl);
		return r;
	}
};

// The scratch volume's data.bin, held in nd; without it the case fails.
bool lookup_data_bin(struct ktest *t, struct nameidata *nd)
{
	if (!path_lookup("/ktest_ntfs/data.bin", WALK_FOLLOW, nd))
		return true;
	ktest_fail(t, __FILE__, __LINE__, "no data.bin on the scratch volume");
	return false;
}

s64 counted_free(struct ntfs_mount_info *vol)
{
	mutex_lock(&vol->lcnbmp_lock);
	s64 n = ntfs_count_free_clusters(vol);
	mutex_unlock(&vol->lcnbmp_lock);
	return n;
}

// The free count is made at mount (the check compares it with the host's)
// and the allocator keeps it equal to the bitmap's clear bits.
void free_count(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct ntfs_mount_info *vol = m.vol;
	printk(KERN_INFO "ktest: ntfs: free at mount %lld\n", (long long)vol->nr_free_clusters);
	KEXPECT_EQ(t, vol->nr_free_clusters, counted_free(vol));
	struct ntfs_runlist rl = {};
	mutex_lock(&vol->lcnbmp_lock);
	int err = ntfs_cluster_runs_merge(vol, &rl, ntfs_cluster_alloc(vol, 0, 7, -1, 1, true));
	mutex_unlock(&vol->lcnbmp_lock);
	KEXPECT_EQ(t, err, 0);
	KEXPECT_EQ(t, vol->nr_free_clusters, counted_free(vol));
	mutex_lock(&vol->lcnbmp_lock);
	s64 freed = ntfs_cluster_free(vol, &rl, 0, -1);
	mutex_unlock(&vol->lcnbmp_lock);
	KEXPECT_EQ(t, freed, 7ll);
	KEXPECT_EQ(t, vol->nr_free_clusters, counted_free(vol));
	ntfs_rl_free(&rl);
}

// $Bitmap's runs dropped: the allocator, freeing and the free count map
// them again from its record; a whole load maps every cluster of it.
void bitmap_runs_on_demand(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct ntfs_mount_info *vol = m.vol;
	struct ntfs_inode_info *bm = NTFS_I(vol->cluster_bitmap_inode);
	auto drop = [bm] {
		down_write(&bm->runlist_lock);
		ntfs_rl_free(&bm->runs);
		up_write(&bm->runlist_lock);
	};
	drop();
	struct ntfs_runlist rl = {};
	mutex_lock(&vol->lcnbmp_lock);
	int err = ntfs_cluster_runs_merge(vol, &rl, ntfs_cluster_alloc(vol, 0, 7, -1, 1, true));
	mutex_unlock(&vol->lcnbmp_lock);
	KEXPECT_EQ(t, err, 0);
	KEXPECT(t, bm->runs.count > 0);
	drop();
	KEXPECT_EQ(t, vol->nr_free_clusters, counted_free(vol));
	drop();
	mutex_lock(&vol->lcnbmp_lock);
	s64 freed = ntfs_cluster_free(vol, &rl, 0, -1);
	mutex_unlock(&vol->lcnbmp_lock);
	KEXPECT_EQ(t, freed, 7ll);
	KEXPECT_EQ(t, vol->nr_free_clusters, counted_free(vol));
	ntfs_rl_free(&rl);
	drop();
	mutex_lock(&vol->lcnbmp_lock);
	KEXPECT_EQ(t, ntfs_lcnbmp_load(vol, true), 0);
	mutex_unlock(&vol->lcnbmp_lock);
	s64 left = 0, last = (bm->allocated_bytes >> vol->cluster_log2) - 1;
	KEXPECT(t, ntfs_rl_vcn_to_lcn(&bm->runs, last, &left) >= 0);
}

void zone_order(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct ntfs_mount_info *vol = m.vol;
	s64 total = vol->total_clusters, b = total - 64;
	KEXPECT_EQ(t, m.first_free(b, b + 10), b);
	// Two clusters in use at the cursor: the run starts after them.
	m.quarters();
	m.fill(b, b + 2);
	vol->upper_data_cursor = b;
	struct runlist_entry r = m.alloc(3);
	KEXPECT_EQ(t, r.lcn, b + 2);
	KEXPECT_EQ(t, r.length, 3);
	KEXPECT_EQ(t, vol->upper_data_cursor, b + 5);
	// Nothing free from the cursor on: the second pass starts at the zone.
	m.restore();
	m.quarters();
	m.fill(b, total);
	vol->upper_data_cursor = b + 32;
	s64 want = m.first_free(total / 2, b);
	KEXPECT(t, want >= 0);
	KEXPECT_EQ(t, m.alloc(1).lcn, want);
	// Data zone 1 full: data zone 2 next.
	m.restore();
	m.quarters();
	m.fill(total / 2, total);
	want = m.first_free(0, total / 4);
	KEXPECT(t, want >= 0);
	KEXPECT_EQ(t, m.alloc(1).lcn, want);
	// Both data zones full: the MFT zone gives up its upper half.
	m.restore();
	m.quarters();
	m.fill(total / 2, total);
	m.fill(0, total / 4);
	s64 half = total / 4 + (total / 2 - total / 4) / 2;
	want = m.first_free(half, total / 2);
	KEXPECT(t, want >= 0);
	KEXPECT_EQ(t, m.alloc(1).lcn, want);
	KEXPECT_EQ(t, vol->mft_zone_limit, half);
	KEXPECT_EQ(t, vol->mft_zone_begin, total / 4);
	// Data hinted into the MFT zone: from just above the zone, not from
	// the cursor.
	m.restore();
	m.quarters();
	vol->upper_data_cursor = b;
	want = m.first_free(total / 2, b);
	KEXPECT(t, want >= 0);
	KEXPECT_EQ(t, m.alloc(1, total / 4 + 3).lcn, want);
	// $MFT hinted outside its zone: one pass from $MFT's start (the zone's
	// own when $MFT lies below it), not from the zone's cursor.
	m.restore();
	m.quarters();
	vol->mft_zone_cursor = total / 2 - 4;
	s64 from = vol->mft_start_lcn >= total / 4 && vol->mft_start_lcn < total / 2 ? vol->mft_start_lcn : total / 4;
	want = m.first_free(from, total / 2 - 4);
	KEXPECT(t, want >= 0);
	KEXPECT_EQ(t, m.alloc(1, b, 0).lcn, want);
}

void freeing(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct ntfs_mount_info *vol = m.vol;
	s64 x = vol->total_clusters - 64, y = x + 32;
	m.fill(x, x + 10);
	m.fill(y, y + 10);
	struct ntfs_runlist rl = {};
	KEXPECT_EQ(t, ntfs_rl_append(&rl, 0, x, 10), 0);
	KEXPECT_EQ(t, ntfs_rl_append(&rl, 10, LCN_HOLE, 5), 0);
	KEXPECT_EQ(t, ntfs_rl_append(&rl, 15, y, 10), 0);
	s64 free0 = vol->nr_free_clusters;
	mutex_lock(&vol->lcnbmp_lock);
	// From the middle of the first run to the end: the hole counts nothing.
	s64 freed = ntfs_cluster_free(vol, &rl, 5, -1);
	mutex_unlock(&vol->lcnbmp_lock);
	KEXPECT_EQ(t, freed, 15);
	KEXPECT_EQ(t, vol->nr_free_clusters, free0 + 15);
	u8 bits[8];
	KEXPECT_EQ(t, ntfs_bitmap_io(vol, nullptr, x >> 3, bits, sizeof(bits), false), 0);
	for (s64 c = x; c < y + 10; c++) {
		bool set = bits[(c >> 3) - (x >> 3)] & (1 << (c & 7));
		KEXPECT_EQ(t, set, c < x + 5);
	}
	ntfs_rl_free(&rl);
}

// 70000 bits from bit 5 over a bitmap of three 4 KiB chunks.
void bit_run_rollback(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct ntfs_mount_info *vol = m.vol;
	s64 c0 = vol->total_clusters - 8;
	KEXPECT_EQ(t, m.first_free(c0, c0 + 3), c0);
	struct ntfs_runlist good = {}, bad = {};
	KEXPECT_EQ(t, ntfs_rl_append(&good, 0, c0, 3), 0);
	KEXPECT_EQ(t, ntfs_rl_append(&bad, 0, c0, 2), 0);
	// The third chunk lies past the end of the volume: it cannot be read.
	KEXPECT_EQ(t, ntfs_rl_append(&bad, 2, vol->total_clusters + 100, 1), 0);
	KEXPECT_EQ(t, ntfs_write_runs(vol, &good, 0, nullptr, 3 * 4096, true), 0);
	KEXPECT_EQ(t, ntfs_bitmap_set_bits_in_run(vol, &bad, 3 * 4096, 5, 70000, 1), -EIO);
	u8 *buf = (u8 *)kmalloc(3 * 4096, GFP_KERNEL);
	KEXPECT(t, buf);
	if (buf) {
		KEXPECT_EQ(t, ntfs_read_runs(vol, &good, 0, buf, 2 * 4096), 0);
		u32 nonzero = 0;
		for (u32 i = 0; i < 2 * 4096; i++)
			nonzero += buf[i] != 0;
		KEXPECT_EQ(t, nonzero, 0u);
		KEXPECT_EQ(t, ntfs_bitmap_set_bits_in_run(vol, &good, 3 * 4096, 5, 70000, 1), 0);
		KEXPECT_EQ(t, ntfs_read_runs(vol, &good, 0, buf, 3 * 4096), 0);
		KEXPECT_EQ(t, buf[0], 0xE0);
		KEXPECT_EQ(t, buf[4096], 0xFF);
		KEXPECT_EQ(t, buf[70005 / 8 - 1], 0xFF);
		KEXPECT_EQ(t, buf[70000 / 8], 0x1F);
		KEXPECT_EQ(t, buf[70000 / 8 + 1], 0);
	}
	kfree(buf);
	ntfs_rl_free(&good);
	ntfs_rl_free(&bad);
}

// The last byte of page 0 and the first of page 1 of the host's data.bin,
// then page 1 whole (not in the cache, so not read) and the first two bytes
// of page 2; the check reads the file back afterwards.
void attr_set_across_pages(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct nameidata nd;
	if (!lookup_data_bin(t, &nd))
		return;
	struct inode *vi = nd.path.dentry->d_inode;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	u8 before[4], after[4], tail[4];
	KEXPECT_EQ(t, ntfs_read_runs(m.vol, &ni->runs, 4094, before, 4), 0);
	KEXPECT_EQ(t, ntfs_read_runs(m.vol, &ni->runs, 8192, tail, 4), 0);
	KEXPECT_EQ(t, ntfs_attr_set(ni, 4095, 2, 0xAB), 0);
	KEXPECT_EQ(t, ntfs_attr_set(ni, vi->i_size - 1, 2, 0xAB), -ESPIPE);
	// Nothing to set is no request at all, even past the end.
	KEXPECT_EQ(t, ntfs_attr_set(ni, 100, 0, 0xAB), 0);
	KEXPECT_EQ(t, ntfs_attr_set(ni, vi->i_size + 4096, 0, 0xAB), 0);
	KEXPECT_EQ(t, filemap_write_and_wait(vi->i_mapping), 0);
	KEXPECT_EQ(t, ntfs_read_runs(m.vol, &ni->runs, 4094, after, 4), 0);
	KEXPECT_EQ(t, after[0], before[0]);
	KEXPECT_EQ(t, after[1], 0xAB);
	KEXPECT_EQ(t, after[2], 0xAB);
	KEXPECT_EQ(t, after[3], before[3]);
	truncate_inode_pages(vi->i_mapping, 0);
	KEXPECT_EQ(t, ntfs_attr_set(ni, 4096, 4098, 0xCD), 0);
	KEXPECT_EQ(t, filemap_write_and_wait(vi->i_mapping), 0);
	u8 *got = (u8 *)kmalloc(4102, GFP_KERNEL);
	KEXPECT(t, got);
	if (got) {
		KEXPECT_EQ(t, ntfs_read_runs(m.vol, &ni->runs, 4094, got, 4102), 0);
		u32 wrong = 0;
		for (u32 i = 2; i < 4100; i++)
			wrong += got[i] != 0xCD;
		KEXPECT_EQ(t, wrong, 0u);
		KEXPECT_EQ(t, got[0], before[0]);
		KEXPECT_EQ(t, got[1], 0xAB);
		KEXPECT_EQ(t, got[4100], tail[2]);
		KEXPECT_EQ(t, got[4101], tail[3]);
	}
	kfree(got);
	path_put(&nd.path);
}

int fill_data_page(void *, struct page *page) { return ntfs_read_attr_page(nullptr, page); }

// A file's page read from its own blocks and a path through the device's
// cache (which the record, bitmap and zeroing code use) see each other's
// bytes: a page fill takes the device's newer copy of a block, and a page's
// write-back leaves no older dirty copy to land after it. The host then
// finds data.bin's third cluster as it was.
void pages_and_device_cache_agree(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct nameidata nd;
	if (!lookup_data_bin(t, &nd))
		return;
	struct inode *vi = nd.path.dentry->d_inode;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	const s64 at = 2 * PAGE_SIZE + 100;
	u8 old[8], now[8];
	static const u8 mark[8] = {'d', 'e', 'v', 'i', 'c', 'e', '!', '!'};
	KEXPECT_EQ(t, filemap_write_and_wait(vi->i_mapping), 0);
	truncate_inode_pages(vi->i_mapping, 0);
	KEXPECT_EQ(t, ntfs_read_runs(m.vol, &ni->runs, at, old, sizeof(old)), 0);
	KEXPECT_EQ(t, ntfs_write_runs(m.vol, &ni->runs, at, mark, sizeof(mark), false), 0);
	struct page *page = read_cache_page(vi->i_mapping, (unsigned long)(at >> PAGE_SHIFT), fill_data_page, nullptr);
	KEXPECT(t, !IS_ERR(page));
	if (!IS_ERR(page)) {
		u8 *p = (u8 *)page_address(page) + (at & (PAGE_SIZE - 1));
		KEXPECT(t, !memcmp(p, mark, sizeof(mark)));
		lock_page(page);
		memcpy(p, old, sizeof(old));
		(void)set_page_dirty(page);
		unlock_page(page);
		page_cache_release(page);
	}
	KEXPECT_EQ(t, filemap_write_and_wait(vi->i_mapping), 0);
	KEXPECT_EQ(t, sync_blockdev(vi->i_sb->s_bdev), 0);
	KEXPECT_EQ(t, ntfs_read_runs(m.vol, &ni->runs, at, now, sizeof(now)), 0);
	KEXPECT(t, !memcmp(now, old, sizeof(old)));
	path_put(&nd.path);
}

// The allocation of data.bin (three clusters) grown and given back: a
// growth already made changes nothing, more takes whole clusters and the
// data size only when asked, a truncate to the size kept frees the rest.
void allocation_changes(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct nameidata nd;
	if (!lookup_data_bin(t, &nd))
		return;
	struct inode *vi = nd.path.dentry->d_inode;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	mutex_lock(&vi->i_mutex);
	down_write(&vi->i_alloc_sem);
	const s64 size = vi->i_size, alloc = ni->allocated_bytes, free0 = m.vol->nr_free_clusters;
	KEXPECT_EQ(t, alloc, 3 * 4096ll);
	KEXPECT_EQ(t, ntfs_attr_extend_allocation(ni, alloc - 100, -1, -1), alloc);
	KEXPECT_EQ(t, m.vol->nr_free_clusters, free0);
	KEXPECT_EQ(t, ntfs_attr_extend_allocation(ni, alloc + 1, -1, alloc), alloc + 4096);
	KEXPECT_EQ(t, m.vol->nr_free_clusters, free0 - 1);
	KEXPECT_EQ(t, ni->data_size, size);
	KEXPECT_EQ(t, ntfs_attr_extend_allocation(ni, alloc + 8192, alloc + 5000, -1), alloc + 8192);
	KEXPECT_EQ(t, ni->data_size, alloc + 5000);
	KEXPECT_EQ(t, ni->initialized_size, size);
	KEXPECT_EQ(t, m.vol->nr_free_clusters, free0 - 2);
	KEXPECT_EQ(t, ntfs_truncate(vi), 0);
	KEXPECT_EQ(t, ni->data_size, size);
	KEXPECT_EQ(t, ni->allocated_bytes, alloc);
	KEXPECT_EQ(t, m.vol->nr_free_clusters, free0);
	KEXPECT(t, !ni->truncate_failed);
	up_write(&vi->i_alloc_sem);
	mutex_unlock(&vi->i_mutex);
	path_put(&nd.path);
}

int take_data_size(void *arg, const u8 *a)
{
	*(s64 *)arg = a[8] ? (s64)le64(a + 0x30) : (s64)le32(a + 0x10);
	return 0;
}

// The data size $DATA of a record holds on the volume.
s64 stored_data_size(struct ntfs_mount_info *vol, unsigned long mft_no)
{
	u8 *rec = ntfs_read_mft_record(vol, mft_no);
	if (IS_ERR(rec))
		return PTR_ERR(rec);
	s64 size = -1;
	if (ntfs_walk_attrs(vol, rec, mft_no, AT_DATA, nullptr, 0, take_data_size, &size))
		size = -1;
	kfree(rec);
	return size;
}

// An append made durable with fdatasync alone: the record holds the new
// size, without which the appended bytes could not be found again.
void fdatasync_append(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct nameidata nd;
	if (!lookup_data_bin(t, &nd))
		return;
	unsigned long mft_no = NTFS_I(nd.path.dentry->d_inode)->mft_no;
	path_put(&nd.path);
	kernel_limit_guard guard;
	long fd = sys_open(as_user{"/ktest_ntfs/data.bin"}, O_WRONLY | O_APPEND, 0);
	KEXPECT(t, fd >= 0);
	if (fd < 0)
		return;
	const s64 size = stored_data_size(m.vol, mft_no);
	static const char tail[100] = "appended";
	KEXPECT_EQ(t, sys_write((unsigned)fd, as_user{tail}, sizeof(tail)), (long)sizeof(tail));
	KEXPECT_EQ(t, sys_fdatasync((unsigned)fd), 0l);
	KEXPECT_EQ(t, stored_data_size(m.vol, mft_no), size + (s64)sizeof(tail));
	KEXPECT_EQ(t, sys_ftruncate((unsigned)fd, (unsigned long)size), 0l);
	KEXPECT_EQ(t, sys_fdatasync((unsigned)fd), 0l);
	KEXPECT_EQ(t, stored_data_size(m.vol, mft_no), size);
	KEXPECT_EQ(t, sys_close((unsigned)fd), 0l);
}

int take_sizes(void *arg, const u8 *a)
{
	s64 *sz = (s64 *)arg;
	// Data, initialized and allocated size, highest VCN.
	const int at[] = {0x30, 0x38, 0x28, 0x18};
	for (int i = 0; i < 4; i++)
		sz[i] = a[8] ? (s64)le64(a + at[i]) : -1;
	return 0;
}

// Writes that raise the sizes put them into the record at once, not at
// the inode's write-back: an append, and a write past the initialized
// size (the gap's growth first stores the data size, then its own); and a
// truncate back cuts the runs and sizes there and frees the clusters.
void sizes_in_the_record(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct nameidata nd;
	if (!lookup_data_bin(t, &nd))
		return;
	unsigned long mft_no = NTFS_I(nd.path.dentry->d_inode)->mft_no;
	path_put(&nd.path);
	kernel_limit_guard guard;
	long fd = sys_open(as_user{"/ktest_ntfs/data.bin"}, O_RDWR, 0);
	KEXPECT(t, fd >= 0);
	if (fd < 0)
		return;
	auto stored = [&](s64 *sz) {
		u8 *rec = ntfs_read_mft_record(m.vol, mft_no);
		sz[0] = sz[1] = sz[2] = sz[3] = -2;
		if (!IS_ERR(rec)) {
			KEXPECT_EQ(t, ntfs_walk_attrs(m.vol, rec, mft_no, AT_DATA, nullptr, 0, take_sizes, sz), 0);
			kfree(rec);
		}
	};
	s64 sz[4];
	stored(sz);
	const s64 size = sz[0], alloc = sz[2], free0 = m.vol->nr_free_clusters;
	static const char tail[100] = "appended";
	const struct {
		s64 at, len;
	} writes[] = {{size, sizeof(tail)}, {size + 5000, 1}, {size + 3 * 4096 + 10, 20}};
	for (const auto &w : writes) {
		KEXPECT_EQ(t, sys_pwrite64((unsigned)fd, as_user{tail}, (size_t)w.len, w.at), (long)w.len);
		stored(sz);
		KEXPECT_EQ(t, sz[0], w.at + w.len);
		KEXPECT_EQ(t, sz[1], w.at + w.len);
	}
	// The gap before the second write reads back as zeros.
	char back[16];
	KEXPECT_EQ(t, sys_pread64((unsigned)fd, as_user{back}, sizeof(back), size + 4000), (long)sizeof(back));
	static const char zeros[sizeof(back)] = {};
	KEXPECT(t, !memcmp(back, zeros, sizeof(back)));
	KEXPECT(t, m.vol->nr_free_clusters < free0);
	KEXPECT_EQ(t, sys_ftruncate((unsigned)fd, (unsigned long)size), 0l);
	stored(sz);
	const s64 want[] = {size, size, alloc, alloc / 4096 - 1};
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(t, sz[i], want[i]);
	KEXPECT_EQ(t, m.vol->nr_free_clusters, free0);
	KEXPECT_EQ(t, sys_close((unsigned)fd), 0l);
}

// The record of ni said full, or given its room back.
u32 record_room(struct ktest *t, struct ntfs_inode_info *ni, u32 room)
{
	u8 *rec = map_mft_record(ni);
	KEXPECT(t, !IS_ERR(rec));
	if (IS_ERR(rec))
		return 0;
	u32 was = le32(rec + 0x1C);
	put_le32(rec + 0x1C, room ? room : le32(rec + 0x18));
	release_mft_record(ni);
	return was;
}

struct ntfs_inode_info *scratch_file(struct ktest *t, const char *path)
{
	struct nameidata nd;
	if (path_lookup(path, WALK_FOLLOW, &nd)) {
		ktest_fail(t, __FILE__, __LINE__, "a file is missing from the scratch volume");
		return nullptr;
	}
	struct ntfs_inode_info *ni = NTFS_I(nd.path.dentry->d_inode);
	path_put(&nd.path);
	return ni;
}

// A hole whose record has no room for the new mapping pairs: the write is
// refused, its cluster given back and the hole still a hole.
void no_room_in_the_record(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct ntfs_inode_info *ni = scratch_file(t, "/ktest_ntfs/sparse");
	if (!ni)
		return;
	const s64 at = 600 << 10, vcn = at >> m.vol->cluster_log2, free0 = m.vol->nr_free_clusters;
	s64 left;
	KEXPECT(t, ni->sparse);
	KEXPECT_EQ(t, ntfs_rl_vcn_to_lcn(&ni->runs, vcn, &left), (s64)LCN_HOLE);
	u32 room = record_room(t, ni, 0);
	{
		kernel_limit_guard guard;
		long fd = sys_open(as_user{"/ktest_ntfs/sparse"}, O_WRONLY, 0);
		KEXPECT(t, fd >= 0);
		if (fd >= 0) {
			KEXPECT_EQ(t, sys_pwrite64((unsigned)fd, as_user{"x"}, 1, at), (long)-EOPNOTSUPP);
			KEXPECT_EQ(t, sys_close((unsigned)fd), 0l);
		}
	}
	record_room(t, ni, room);
	KEXPECT_EQ(t, ntfs_rl_vcn_to_lcn(&ni->runs, vcn, &left), (s64)LCN_HOLE);
	KEXPECT_EQ(t, m.vol->nr_free_clusters, free0);
	KEXPECT(t, !NVolTest(m.vol, NV_Errors));
}

// A resident value's allocation grown where its record has room: it stays
// resident, the record keeping the room for it.
void resident_room(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct ntfs_inode_info *ni = scratch_file(t, "/ktest_ntfs/small");
	if (!ni)
		return;
	KEXPECT(t, !ni->non_resident);
	KEXPECT_EQ(t, m.vol->mft_record_bytes, 1024u);
	struct inode *vi = VFS_I(ni);
	mutex_lock(&vi->i_mutex);
	down_write(&vi->i_alloc_sem);
	const u32 len = ni->resident_len;
	s64 got = ntfs_attr_extend_allocation(ni, 400, -1, -1);
	KEXPECT(t, !ni->non_resident);
	KEXPECT_EQ(t, ni->resident_len, len);
	u8 *rec = map_mft_record(ni);
	if (!IS_ERR(rec)) {
		struct ntfs_attr_ctx *ctx = ntfs_attr_ctx_alloc(ni, rec);
		if (ctx && !ntfs_find_inode_attr(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx)) {
			const u8 *a = ctx->attr;
			KEXPECT_EQ(t, got, (s64)(le32(a + 4) - le16(a + 0x14)));
			KEXPECT_EQ(t, le32(a + 0x10), len);
		} else {
			ktest_fail(t, __FILE__, __LINE__, "small lost its $DATA");
		}
		if (ctx)
			ntfs_attr_ctx_free(ctx);
		release_mft_record(ni);
	}
	KEXPECT(t, got >= 400);
	// Asked again for what it has: nothing changes.
	KEXPECT_EQ(t, ntfs_attr_extend_allocation(ni, 300, -1, -1), got);
	up_write(&vi->i_alloc_sem);
	mutex_unlock(&vi->i_mutex);
}

s64 mft_clusters(struct ntfs_mount_info *vol)
{
	const struct ntfs_runlist *rl = &vol->mft_runs;
	return rl->count ? rl->runs[rl->count - 1].vcn + rl->runs[rl->count - 1].length : 0;
}

u16 sequence_of(struct ktest *t, struct ntfs_mount_info *vol, s64 rec, u16 set)
{
	u8 *r = ntfs_read_mft_record(vol, (unsigned long)rec);
	KEXPECT(t, !IS_ERR(r));
	if (IS_ERR(r))
		return 0;
	u16 seq = le16(r + 0x10);
	if (set) {
		put_le16(r + 0x10, set);
		KEXPECT_EQ(t, ntfs_write_mft_record(vol, (unsigned long)rec, r), 0);
	}
	kfree(r);
	return seq;
}

// The initialized size of $MFT's bitmap, from record 0.
s64 bitmap_bytes(struct ntfs_mount_info *vol)
{
	u8 *r = ntfs_read_mft_record(vol, FILE_MFT);
	if (IS_ERR(r))
		return -1;
	u32 off = le16(r + 0x14);
	const u8 *a;
	s64 init = -1;
	while (ntfs_attr_next(r, vol->mft_record_bytes, &off, &a) > 0)
		if (le32(a) == AT_BITMAP && a[8])
			init = (s64)le64(a + 0x38);
	kfree(r);
	return init;
}

u64 mref(s64 rec, u16 seq) { return (u64)rec | (u64)seq << 48; }

// An extent record of base taken, its mapping let go: its number or the error.
s64 take_extent(struct ntfs_mount_info *vol, struct ntfs_inode_info *base, struct ntfs_inode_info **ext)
{
	u8 *m;
	struct ntfs_inode_info *ni = ntfs_mft_record_alloc(vol, 0, base, &m);
	if (IS_ERR(ni))
		return PTR_ERR(ni);
	release_mft_record(ni);
	if (ext)
		*ext = ni;
	return (s64)ni->mft_no;
}

// An extent record of base freed with its inode, at its sequence on disk.
int free_extent(struct ktest *t, struct ntfs_mount_info *vol, struct ntfs_inode_info *base, s64 rec)
{
	struct ntfs_inode_info *ni;
	u8 *m = map_extent_mft_record(base, mref(rec, sequence_of(t, vol, rec, 0)), &ni);
	if (IS_ERR(m))
		return (int)PTR_ERR(m);
	return ntfs_extent_mft_record_free(ni, m);
}

// Extent records of the root taken until $MFT has to grow, then all given
// back. The first number is printed for the check to hold against the
// host's bitmap (the root's are searched for from 24 on).
void mft_records(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct ntfs_mount_info *vol = m.vol;
	struct ntfs_inode_info *root = NTFS_I(vol->sb->s_root->d_inode);
	m.keep_bitmap = true;
	s64 clusters = mft_clusters(vol), bitmap = bitmap_bytes(vol), got[200];
	KEXPECT(t, bitmap > 0);
	int n = 0;
	got[n++] = take_extent(vol, root, nullptr);
	printk(KERN_INFO "ktest: ntfs: first record %lld\n", (long long)got[0]);
	KEXPECT(t, got[0] >= 24);
	bool bitmap_grew = false;
	int mft_growths = 0;
	while (n < 200 && got[n - 1] >= 0 && !bitmap_grew) {
		s64 before = mft_clusters(vol);
		got[n++] = take_extent(vol, root, nullptr);
		if (mft_clusters(vol) != before) {
			// 16 records' worth of 4 KiB clusters for 1 KiB records.
			KEXPECT_EQ(t, mft_clusters(vol), before + (16 * vol->mft_record_bytes >> vol->cluster_log2));
			mft_growths++;
		}
		if (got[n - 1] == bitmap * 8) {
			// The first record past the bitmap's end: 8 more bytes.
			KEXPECT_EQ(t, bitmap_bytes(vol), bitmap + 8);
			bitmap_grew = true;
		}
	}
	printk(KERN_INFO "ktest: ntfs: %d records to %lld, bitmap %lld to %lld bytes, $MFT %lld to %lld clusters\n", n,
	       (long long)got[n - 1], (long long)bitmap, (long long)bitmap_bytes(vol), (long long)clusters,
	       (long long)mft_clusters(vol));
	KEXPECT(t, bitmap_grew);
	KEXPECT(t, mft_growths > 0);
	KEXPECT(t, got[n - 1] >= 0);
	KEXPECT_EQ(t, vol->nr_mft_records, got[n - 1] + 1);
	KEXPECT_EQ(t, root->extent_count, n);
	u8 *r = ntfs_read_mft_record(vol, (unsigned long)got[n - 1]);
	KEXPECT(t, !IS_ERR(r) && (le16(r + 0x16) & MFT_RECORD_IN_USE) && MREF(le64(r + 0x20)) == FILE_root);
	if (!IS_ERR(r))
		kfree(r);
	(void)sequence_of(t, vol, got[0], 0xFFFF);
	for (int i = 0; i < n; i++)
		if (got[i] >= 0)
			KEXPECT_EQ(t, free_extent(t, vol, root, got[i]), 0);
	KEXPECT_EQ(t, root->extent_count, 0);
	KEXPECT_EQ(t, sequence_of(t, vol, got[0], 0), 1);
}

bool record_bit(struct ntfs_mount_info *vol, s64 rec)
{
	u8 *r = ntfs_read_mft_record(vol, FILE_MFT);
	if (IS_ERR(r))
		return true;
	u32 off = le16(r + 0x14);
	const u8 *a;
	struct ntfs_runlist rl = {};
	while (ntfs_attr_next(r, vol->mft_record_bytes, &off, &a) > 0)
		if (le32(a) == AT_BITMAP && a[8])
			(void)ntfs_attr_runs(a, &rl);
	u8 byte = 0xFF;
	(void)ntfs_read_runs(vol, &rl, rec >> 3, &byte, 1);
	ntfs_rl_free(&rl);
	kfree(r);
	return byte & (1 << (rec & 7));
}

// Extent records of data.bin: made and attached past four, a stale
// sequence refused, one busy kept, each freed; a freed record named with a
// wrong sequence is refused, with none it maps again.
void extent_records(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct ntfs_mount_info *vol = m.vol;
	struct nameidata nd;
	if (!lookup_data_bin(t, &nd))
		return;
	struct ntfs_inode_info *base = NTFS_I(nd.path.dentry->d_inode), *ext[5] = {}, *e;
	struct ntfs_inode_info *far = ntfs_alloc_extent_inode(vol->sb, (unsigned long)vol->nr_mft_records);
	KEXPECT(t, far != nullptr);
	if (far) {
		KEXPECT_EQ(t, PTR_ERR(map_mft_record(far)), -ENOENT);
		ntfs_clear_extent_inode(far);
	}
	u8 *r;
	KEXPECT_EQ(t, PTR_ERR(ntfs_mft_record_alloc(vol, S_IFCHR, nullptr, &r)), -EOPNOTSUPP);
	s64 rec[5];
	for (int i = 0; i < 5; i++) {
		rec[i] = take_extent(vol, base, &ext[i]);
		KEXPECT(t, rec[i] >= 24);
		if (rec[i] < 0)
			return path_put(&nd.path);
		KEXPECT(t, ext[i]->base_inode == base && ext[i]->extent_count == -1);
	}
	KEXPECT_EQ(t, base->extent_count, 5);
	u16 seq0 = sequence_of(t, vol, rec[0], 0);
	// Once made, an extent inode takes only its record's own sequence.
	KEXPECT_EQ(t, PTR_ERR(map_extent_mft_record(base, mref(rec[0], 0), &e)), -EIO);
	KEXPECT_EQ(t, PTR_ERR(map_extent_mft_record(base, mref(rec[0], (u16)(seq0 + 1)), &e)), -EIO);
	r = map_extent_mft_record(base, mref(rec[0], seq0), &e);
	KEXPECT(t, !IS_ERR(r) && e == ext[0] && MREF(le64(r + 0x20)) == base->mft_no);
	if (!IS_ERR(r)) {
		atomic_inc(&e->count);
		KEXPECT_EQ(t, ntfs_extent_mft_record_free(e, r), -EBUSY);
		atomic_dec(&e->count);
		release_mft_record(e);
	}
	KEXPECT_EQ(t, base->extent_count, 5);
	(void)sequence_of(t, vol, rec[1], 0xFFFF);
	for (int i = 4; i >= 0; i--) {
		KEXPECT_EQ(t, free_extent(t, vol, base, rec[i]), 0);
		KEXPECT(t, !record_bit(vol, rec[i]));
		KEXPECT_EQ(t, base->extent_count, i);
	}
	u8 *after = ntfs_read_mft_record(vol, (unsigned long)rec[1]);
	KEXPECT(t, !IS_ERR(after));
	if (!IS_ERR(after)) {
		KEXPECT_EQ(t, le16(after + 0x10), 1);
		KEXPECT_EQ(t, le16(after + 0x16) & MFT_RECORD_IN_USE, 0);
		kfree(after);
	}
	// A new extent inode: a sequence other than the record's is stale, none fits.
	u16 seq2 = sequence_of(t, vol, rec[2], 0);
	KEXPECT_EQ(t, PTR_ERR(map_extent_mft_record(base, mref(rec[2], (u16)(seq2 + 1)), &e)), -EIO);
	KEXPECT_EQ(t, base->extent_count, 0);
	r = map_extent_mft_record(base, mref(rec[2], 0), &e);
	KEXPECT(t, !IS_ERR(r));
	if (!IS_ERR(r))
		release_mft_record(e);
	KEXPECT_EQ(t, base->extent_count, 1);
	path_put(&nd.path);
}

// Volumes with clusters up to 4 KiB (the scratch volume's 4 KiB, the first
// disk's 2 KiB) hold one compression buffer between them, which lives while
// one of them is mounted.
void compression_buffer(struct ktest *t)
{
	constexpr const char *node2 = "/ktest_ntfs_dev2", *dir2 = "/ktest_ntfs2";
	unsigned long before = compression_buffer_users;
	{
		ntfs_mount m(t);
		if (!m.vol)
			return;
		kernel_limit_guard guard;
		(void)sys_unlink(as_user{node2});
		(void)sys_mkdir(as_user{dir2}, 0755);
		KEXPECT_EQ(t, sys_mknod(as_user{node2}, S_IFBLK | 0600, new_encode_dev(MKDEV(8, 0))), 0l);
		KEXPECT_EQ(t, sys_mount(as_user{node2}, as_user{dir2}, as_user{"ntfs"}, MS_RDONLY, as_user{""}), 0l);
		KEXPECT_EQ(t, compression_buffer_users, before + 2);
		KEXPECT(t, ntfs_compression_buffer_exists());
		KEXPECT_EQ(t, sys_umount(as_user{dir2}, 0), 0l);
		KEXPECT_EQ(t, compression_buffer_users, before + 1);
		KEXPECT(t, ntfs_compression_buffer_exists());
		(void)sys_unlink(as_user{node2});
	}
	KEXPECT_EQ(t, compression_buffer_users, before);
	KEXPECT(t, ntfs_compression_buffer_exists() == (before != 0));
}

// Keyed look-ups in the quota indexes: $Q by owner id (the defaults entry
// is key 1), a missing key gives its place, $O's SID order is refused.
void index_lookup(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	KEXPECT(t, m.vol->quota_ino != 0);
	if (!m.vol->quota_ino)
		return;
	static const u16 q_name[] = {'$', 'Q'}, o_name[] = {'$', 'O'};
	struct ntfs_index *q = ntfs_index_open(m.vol, m.vol->quota_ino, q_name, 2);
	KEXPECT(t, !IS_ERR(q));
	if (IS_ERR(q))
		return;
	struct ntfs_index_ctx *c = ntfs_index_ctx_alloc(q);
	u32 key = 1;
	KEXPECT_EQ(t, ntfs_index_lookup(&key, 4, c), 0);
	KEXPECT(t, c->data_len >= 48 && le32(c->data) == 2);
	KEXPECT_EQ(t, le32(c->entry + 0x10), 1u);
	ntfs_index_ctx_free(c);
	c = ntfs_index_ctx_alloc(q);
	key = 0x7fffffff;
	KEXPECT_EQ(t, ntfs_index_lookup(&key, 4, c), -ENOENT);
	KEXPECT(t, c->entry && (le16(c->entry + 12) & INDEX_ENTRY_END));
	ntfs_index_ctx_free(c);
	ntfs_index_close(q);
	struct ntfs_index *o = ntfs_index_open(m.vol, m.vol->quota_ino, o_name, 2);
	KEXPECT(t, !IS_ERR(o));
	if (IS_ERR(o))
		return;
	c = ntfs_index_ctx_alloc(o);
	KEXPECT_EQ(t, ntfs_index_lookup(&key, 4, c), -EOPNOTSUPP);
	ntfs_index_ctx_free(c);
	ntfs_index_close(o);
}

// $MFT's bitmap given a cluster more of allocation, twice: once with the
// cluster after its last one in use (a new run elsewhere), once with it
// free (the last run grows). The clusters stay for the check to count.
struct mft_bitmap_attr {
	s64 alloc = -1, init = -1;
	struct ntfs_runlist rl = {};
	~mft_bitmap_attr() { ntfs_rl_free(&rl); }
};

void read_mft_bitmap_attr(struct ntfs_mount_info *vol, struct mft_bitmap_attr *b)
{
	u8 *r = ntfs_read_mft_record(vol, FILE_MFT);
	if (IS_ERR(r))
		return;
	u32 off = le16(r + 0x14);
	const u8 *a;
	while (ntfs_attr_next(r, vol->mft_record_bytes, &off, &a) > 0)
		if (le32(a) == AT_BITMAP && a[8]) {
			b->alloc = (s64)le64(a + 0x28), b->init = (s64)le64(a + 0x38);
			(void)ntfs_attr_runs(a, &b->rl);
		}
	kfree(r);
}

bool cluster_used(struct ntfs_mount_info *vol, s64 lcn)
{
	u8 byte = 0;
	(void)ntfs_bitmap_io(vol, nullptr, lcn >> 3, &byte, 1, false);
	return byte & (1 << (lcn & 7));
}

s64 last_lcn(const struct ntfs_runlist *rl)
{
	const struct runlist_entry *r = rl->count ? &rl->runs[rl->count - 1] : nullptr;
	return r && r->lcn >= 0 ? r->lcn + r->length - 1 : -1;
}

void mft_bitmap_allocation(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct ntfs_mount_info *vol = m.vol;
	m.keep_bitmap = true;
	struct mft_bitmap_attr before;
	read_mft_bitmap_attr(vol, &before);
	s64 next = last_lcn(&before.rl) + 1, cs = vol->cluster_bytes;
	KEXPECT(t, before.alloc > 0 && next > 0);
	if (before.alloc <= 0 || next <= 0)
		return;
	// The cluster after the last one taken for the time of the first growth.
	bool filled = !cluster_used(vol, next);
	if (filled)
		m.fill(next, next + 1);
	s64 free0 = vol->nr_free_clusters;
	down_write(&vol->mftbmp_lock);
	KEXPECT_EQ(t, ntfs_mft_bitmap_extend_allocation_nolock(vol), 0);
	up_write(&vol->mftbmp_lock);
	if (filled)
		KEXPECT_EQ(t, ntfs_bitmap_set_bits_in_run(vol, nullptr, vol->lcnbmp_size, next, 1, 0), 0);
	struct mft_bitmap_attr one;
	read_mft_bitmap_attr(vol, &one);
	KEXPECT_EQ(t, one.alloc, before.alloc + cs);
	KEXPECT_EQ(t, one.init, before.init);
	KEXPECT_EQ(t, one.rl.count, before.rl.count + 1);
	s64 got = last_lcn(&one.rl);
	// The bitmap's inode follows what its record now says.
	struct ntfs_inode_info *bni = NTFS_I(vol->mft_bitmap_inode);
	KEXPECT_EQ(t, bni->allocated_bytes, one.alloc);
	KEXPECT_EQ(t, last_lcn(&bni->runs), got);
	KEXPECT(t, got >= 0 && got != next && cluster_used(vol, got));
	KEXPECT_EQ(t, vol->nr_free_clusters, free0 - 1);
	// Now the cluster after the new one is free: the run grows in place.
	KEXPECT(t, !cluster_used(vol, got + 1));
	down_write(&vol->mftbmp_lock);
	KEXPECT_EQ(t, ntfs_mft_bitmap_extend_allocation_nolock(vol), 0);
	up_write(&vol->mftbmp_lock);
	struct mft_bitmap_attr two;
	read_mft_bitmap_attr(vol, &two);
	KEXPECT_EQ(t, two.alloc, before.alloc + 2 * cs);
	KEXPECT_EQ(t, two.rl.count, one.rl.count);
	KEXPECT_EQ(t, last_lcn(&two.rl), got + 1);
	KEXPECT_EQ(t, bni->allocated_bytes, two.alloc);
	KEXPECT_EQ(t, last_lcn(&bni->runs), got + 1);
	KEXPECT(t, cluster_used(vol, got + 1));
	KEXPECT_EQ(t, vol->nr_free_clusters, free0 - 2);
	printk(KERN_INFO "ktest: ntfs: mft bitmap grew by %lld clusters\n", (long long)((two.alloc - before.alloc) / cs));
}


// $MFT's page write-back: a record whose inode is dirty or mapped stays
// dirty with its page and off the disk; once let go the same page writes it,
// and a record the mirror covers reaches $MFTMirr in the same call.

int fill_mft_page(void *, struct page *page) { return ntfs_read_attr_page(nullptr, page); }

// A record as the disk holds it, fixups undone: $MFT's copy or the mirror's.
void disk_record(struct ktest *t, struct ntfs_mount_info *vol, s64 rec, bool mirror, u8 *out)
{
	s64 at = rec << vol->mft_record_log2;
	int err = mirror ? ntfs_read_volume(vol, (vol->mirror_start_lcn << vol->cluster_log2) + at, out,
					    vol->mft_record_bytes)
			 : ntfs_read_runs(vol, &vol->mft_runs, at, out, vol->mft_record_bytes);
	KEXPECT_EQ(t, err, 0);
	KEXPECT_EQ(t, mst_fixup_after_read(out, vol->mft_record_bytes), 0);
}

// The page written back as the flusher would; whether it is still dirty.
bool write_back(struct ktest *t, struct page *page)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.pages_to_write = 1;
	lock_page(page);
	(void)clear_page_dirty_for_io(page);
	KEXPECT_EQ(t, ntfs_writepage(page, &wbc), 0);
	wait_on_page_writeback(page);
	return PageDirty(page);
}

u64 disk_lsn(struct ktest *t, struct ntfs_mount_info *vol, s64 rec, bool mirror)
{
	u8 *r = (u8 *)kmalloc(vol->mft_record_bytes, GFP_KERNEL);
	disk_record(t, vol, rec, mirror, r);
	u64 lsn = le64(r + 8);
	kfree(r);
	return lsn;
}

// A directory's index block changed in its page goes out with its fixups
// applied (the disk's copy takes them off again), and the page keeps the
// change without them; then the old byte goes back the same way.
void index_block_written_back(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct ntfs_mount_info *vol = m.vol;
	struct inode *dir = vol->sb->s_root->d_inode;
	struct ntfs_inode_info *ni = NTFS_I(dir);
	u32 bs = ni->index_block_size;
	if (!ni->non_resident || !test_bit(NI_MstProtected, &ni->state) || bs != PAGE_SIZE) {
		ktest_fail(t, __FILE__, __LINE__, "the root directory has no index blocks of a page");
		return;
	}
	struct page *page = read_cache_page(dir->i_mapping, 0, fill_mft_page, nullptr);
	KEXPECT(t, !IS_ERR(page));
	u8 *buf = (u8 *)kmalloc(bs, GFP_KERNEL);
	if (IS_ERR(page) || !buf) {
		kfree(buf);
		return;
	}
	u8 *blk = (u8 *)page_address(page);
	// A byte of the slack past the entries, clear of the sectors' last two.
	u32 at = 0x18 + le32(blk + 0x1C) + 8, alloc = 0x18 + le32(blk + 0x20);
	while (at < alloc && (at & 511) >= 510)
		at++;
	KEXPECT(t, !memcmp(blk, "INDX", 4) && at < alloc && alloc <= bs);
	u8 old = blk[at];
	const u8 values[] = {(u8)(old ^ 0x5A), old};
	for (u8 v : values) {
		if (at >= alloc || alloc > bs)
			break;
		lock_page(page);
		blk[at] = v;
		dirty_record_buffers(page, 0);
		unlock_page(page);
		KEXPECT(t, !write_back(t, page));
		KEXPECT_EQ(t, blk[at], v);
		down_read(&ni->runlist_lock);
		int err = ntfs_attr_map_range_nolock(ni, 0, ((bs - 1) >> vol->cluster_log2) + 1, false);
		if (!err)
			err = ntfs_read_runs(vol, &ni->runs, 0, buf, bs);
		up_read(&ni->runlist_lock);
		KEXPECT_EQ(t, err, 0);
		KEXPECT_EQ(t, mst_fixup_after_read(buf, bs), 0);
		KEXPECT(t, !memcmp(buf, blk, bs));
	}
	kfree(buf);
	page_cache_release(page);
}

void refused_record_stays_dirty(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct nameidata nd;
	if (!lookup_data_bin(t, &nd))
		return;
	struct ntfs_inode_info *ni = NTFS_I(nd.path.dentry->d_inode);
	u64 old = disk_lsn(t, m.vol, (s64)ni->mft_no, false);
	u8 *rec = map_mft_record(ni);
	KEXPECT(t, !IS_ERR(rec));
	if (IS_ERR(rec)) {
		path_put(&nd.path);
		return;
	}
	struct page *page = ni->page;
	get_page(page);
	put_le64(rec + 8, old + 1);
	// Dirty: its inode's writer owns it.
	set_mft_record_dirty(ni);
	KEXPECT(t, write_back(t, page));
	KEXPECT_EQ(t, disk_lsn(t, m.vol, (s64)ni->mft_no, false), old);
	// Clean but mapped: someone is changing it.
	KEXPECT_EQ(t, flush_mft_record(ni, rec, true), 0);
	KEXPECT_EQ(t, disk_lsn(t, m.vol, (s64)ni->mft_no, false), old + 1);
	put_le64(rec + 8, old);
	lock_page(page);
	dirty_record_buffers(page, ni->record_page_offset);
	unlock_page(page);
	KEXPECT(t, write_back(t, page));
	KEXPECT_EQ(t, disk_lsn(t, m.vol, (s64)ni->mft_no, false), old + 1);
	// Let go, the same page goes out.
	release_mft_record(ni);
	KEXPECT(t, !write_back(t, page));
	KEXPECT_EQ(t, disk_lsn(t, m.vol, (s64)ni->mft_no, false), old);
	page_cache_release(page);
	path_put(&nd.path);
}

void mirrored_record_written_back(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct ntfs_mount_info *vol = m.vol;
	const s64 rec = FILE_Volume;
	KEXPECT(t, rec < (s64)vol->mirror_records);
	s64 at = rec << vol->mft_record_log2;
	struct page *page = read_cache_page(vol->mft_file_inode->i_mapping, (unsigned long)(at >> PAGE_SHIFT),
					    fill_mft_page, nullptr);
	KEXPECT(t, !IS_ERR(page));
	if (IS_ERR(page))
		return;
	u32 ofs = (u32)(at & (PAGE_SIZE - 1));
	u8 *r = (u8 *)page_address(page) + ofs;
	u64 old = le64(r + 8);
	// A clean record of the same page is not written again: not even its
	// update sequence number moves.
	const s64 other = rec - 1;
	KEXPECT_EQ(t, (other << vol->mft_record_log2) >> PAGE_SHIFT, at >> PAGE_SHIFT);
	u32 size = vol->mft_record_bytes;
	u8 *before = (u8 *)kmalloc(size, GFP_KERNEL), *now = (u8 *)kmalloc(size, GFP_KERNEL);
	KEXPECT_EQ(t, ntfs_read_runs(vol, &vol->mft_runs, other << vol->mft_record_log2, before, size), 0);
	struct page *mp = read_cache_page(vol->mft_mirror_inode->i_mapping, (unsigned long)(at >> PAGE_SHIFT),
					  fill_mft_page, nullptr);
	const u64 lsns[] = {old + 7, old};
	for (u64 lsn : lsns) {
		lock_page(page);
		put_le64(r + 8, lsn);
		dirty_record_buffers(page, ofs);
		unlock_page(page);
		KEXPECT(t, !write_back(t, page));
		KEXPECT_EQ(t, disk_lsn(t, vol, rec, false), lsn);
		KEXPECT_EQ(t, disk_lsn(t, vol, rec, true), lsn);
	}
	// Both copies carry the same update sequence number, a new one each write.
	u8 *a = (u8 *)kmalloc(vol->mft_record_bytes, GFP_KERNEL), *b = (u8 *)kmalloc(vol->mft_record_bytes, GFP_KERNEL);
	disk_record(t, vol, rec, false, a);
	disk_record(t, vol, rec, true, b);
	KEXPECT(t, !memcmp(a, b, vol->mft_record_bytes));
	// The mirror's page, cached before the writes, holds what went to its disk copy.
	KEXPECT(t, !IS_ERR(mp));
	if (!IS_ERR(mp)) {
		KEXPECT(t, PageUptodate(mp));
		KEXPECT(t, !memcmp((u8 *)page_address(mp) + ofs, r, size));
		page_cache_release(mp);
	}
	// Without the mirror inode (at unmount) the copy is refused and the
	// volume keeps its dirty mark.
	struct inode *mirr = vol->mft_mirror_inode;
	vol->mft_mirror_inode = nullptr;
	KEXPECT_EQ(t, ntfs_sync_mft_mirror(vol, (unsigned long)rec, a, true), -EOPNOTSUPP);
	vol->mft_mirror_inode = mirr;
	KEXPECT(t, NVolTest(vol, NV_Errors));
	NVolClear(vol, NV_Errors);
	KEXPECT_EQ(t, ntfs_read_runs(vol, &vol->mft_runs, other << vol->mft_record_log2, now, size), 0);
	KEXPECT(t, !memcmp(before, now, size));
	kfree(a);
	kfree(b);
	kfree(before);
	kfree(now);
	page_cache_release(page);
}

// An extent record dirty in its page: refused while mapped, written once let
// go (its base in core lends the lock), the base's references as before.
void extent_record_written_back(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct nameidata nd;
	if (!lookup_data_bin(t, &nd))
		return;
	struct inode *vi = nd.path.dentry->d_inode;
	struct ntfs_inode_info *base = NTFS_I(vi);
	int refs = atomic_read(&vi->i_count);
	u8 *em;
	struct ntfs_inode_info *ext = ntfs_mft_record_alloc(m.vol, 0, base, &em);
	KEXPECT(t, !IS_ERR(ext));
	if (IS_ERR(ext))
		return path_put(&nd.path);
	s64 rec = (s64)ext->mft_no;
	struct page *page = ext->page;
	get_page(page);
	u64 old = le64(em + 8);
	lock_page(page);
	put_le64(em + 8, old + 3);
	dirty_record_buffers(page, ext->record_page_offset);
	unlock_page(page);
	KEXPECT(t, write_back(t, page));
	KEXPECT_EQ(t, disk_lsn(t, m.vol, rec, false), old);
	release_mft_record(ext);
	int uses = atomic_read(&ext->count);
	KEXPECT(t, !write_back(t, page));
	KEXPECT_EQ(t, disk_lsn(t, m.vol, rec, false), old + 3);
	KEXPECT_EQ(t, atomic_read(&vi->i_count), refs);
	KEXPECT_EQ(t, atomic_read(&ext->count), uses);
	page_cache_release(page);
	KEXPECT_EQ(t, free_extent(t, m.vol, base, rec), 0);
	path_put(&nd.path);
}

// Attribute and index inodes: one per record, type and name, apart from
// the record's own inode; each pins its base while it lives and goes at its
// last use, so nothing is busy at the umount.
void attribute_inodes(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct ntfs_mount_info *vol = m.vol;
	struct inode *bm = vol->mft_bitmap_inode;
	KEXPECT(t, bm && bm->i_ino == FILE_MFT && test_bit(NI_AttrInode, &NTFS_I(bm)->state));
	if (!bm)
		return;
	KEXPECT_EQ(t, NTFS_I(bm)->type, (u32)AT_BITMAP);
	KEXPECT(t, NTFS_I(bm)->base_inode == NTFS_I(vol->mft_file_inode));
	struct inode *again = ntfs_get_attr_inode(vol->mft_file_inode, AT_BITMAP, nullptr, 0);
	KEXPECT(t, again == bm);
	if (!IS_ERR(again))
		iput(again);
	// The bitmap's sizes as record 0 has them.
	struct mft_bitmap_attr rec0;
	read_mft_bitmap_attr(vol, &rec0);
	KEXPECT_EQ(t, NTFS_I(bm)->allocated_bytes, rec0.alloc);
	KEXPECT_EQ(t, NTFS_I(bm)->initialized_size, rec0.init);
	struct inode *quota = vol->quota_inode, *q = vol->quota_index_inode;
	KEXPECT(t, quota && q);
	if (!quota || !q)
		return;
	KEXPECT_EQ(t, q->i_ino, quota->i_ino);
	KEXPECT(t, test_bit(NI_AttrInode, &NTFS_I(q)->state) && test_bit(NI_MstProtected, &NTFS_I(q)->state));
	KEXPECT_EQ(t, NTFS_I(q)->collation_kind, 0x10u);
	// The record's own inode is not one of its attribute inodes.
	struct inode *own = ntfs_iget(vol->sb, quota->i_ino);
	KEXPECT(t, own == quota);
	if (!IS_ERR(own))
		iput(own);
	KEXPECT_EQ(t, atomic_read(&quota->i_count), 2);
	static const u16 o_name[] = {'$', 'O'};
	struct inode *o = ntfs_get_index_inode(quota, o_name, 2);
	KEXPECT(t, !IS_ERR(o) && o != q);
	if (IS_ERR(o))
		return;
	KEXPECT_EQ(t, NTFS_I(o)->collation_kind, 0x11u);
	KEXPECT_EQ(t, atomic_read(&quota->i_count), 3);
	iput(o);
	// Gone with its last use, its hold on the base with it.
	KEXPECT_EQ(t, atomic_read(&quota->i_count), 2);
	KEXPECT(t, !NVolTest(vol, NV_Errors));
}

// The system files stay open from mount to umount, each held once (the
// root also by its dentry); a leak shows as busy inodes at the umount.
void system_files_held(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct ntfs_mount_info *vol = m.vol;
	KEXPECT(t, vol->quota_ino);
	static const struct {
		struct inode *ntfs_mount_info::*slot;
		unsigned long ino;
	} held[] = {{&ntfs_mount_info::mft_mirror_inode, FILE_MFTMirr}, {&ntfs_mount_info::logfile_inode, FILE_LogFile},
		    {&ntfs_mount_info::volume_inode, FILE_Volume},	 {&ntfs_mount_info::root_dir_inode, FILE_root},
		    {&ntfs_mount_info::cluster_bitmap_inode, FILE_Bitmap}, {&ntfs_mount_info::secure_inode, FILE_Secure},
		    {&ntfs_mount_info::extend_inode, FILE_Extend}};
	for (const auto &h : held) {
		struct inode *vi = vol->*h.slot;
		KEXPECT(t, vi);
		if (!vi)
			continue;
		KEXPECT_EQ(t, vi->i_ino, h.ino);
		KEXPECT_EQ(t, atomic_read(&vi->i_count), h.ino == FILE_root ? 2 : 1);
	}
	KEXPECT(t, vol->root_dir_inode == vol->sb->s_root->d_inode);
	KEXPECT(t, vol->quota_inode && vol->quota_inode->i_ino == vol->quota_ino);
	// This volume keeps no change journal: none is held.
	KEXPECT_EQ(t, vol->usnjrnl_inode ? vol->usnjrnl_inode->i_ino : 0ul, vol->usnjrnl_ino);
	// $MFT's own inode carries record 0's sequence number.
	u8 *rec = ntfs_read_mft_record(vol, FILE_MFT);
	KEXPECT(t, !IS_ERR(rec));
	if (IS_ERR(rec))
		return;
	KEXPECT_EQ(t, vol->mft_file_inode->i_generation, (u32)le16(rec + 0x10));
	KEXPECT_EQ(t, (u32)NTFS_I(vol->mft_file_inode)->record_seq, (u32)le16(rec + 0x10));
	kfree(rec);
}

} // namespace

namespace {

// $MFT grown on volumes (the third disk on) whose $DATA goes on past record
// 0 in an extent record under an attribute list: extent records of the
// root taken until $MFT grows. The new clusters must go to the last extent,
// in its own record; record 0's first extent keeps its runs and only takes
// the allocation. All the records are given back; the clusters stay for the
// check to count. The fourth disk's list lies in a cluster; the fifth's
// $MFT/$BITMAP in the extent record, which then takes the bitmap's growth.
constexpr const char *list_node = "/ktest_ntfs_list_dev", *list_dir = "/ktest_ntfs_list";
// Where the image tool puts $MFT's second extent.
constexpr unsigned long mft_extent_record = 47;

struct mft_extents {
	int n = 0;
	s64 lowest[4] = {}, highest[4] = {};
	s64 alloc = -1; // the first extent's
};

int take_extent_range(void *arg, const u8 *a)
{
	auto *e = (struct mft_extents *)arg;
	if (!a[8] || e->n == 4)
		return -EIO;
	if (!e->n)
		e->alloc = (s64)le64(a + 0x28);
	e->lowest[e->n] = (s64)le64(a + 0x10);
	e->highest[e->n++] = (s64)le64(a + 0x18);
	return 0;
}

struct mft_extents read_mft_extents(struct ktest *t, struct ntfs_mount_info *vol)
{
	struct mft_extents e;
	u8 *rec = ntfs_read_mft_record(vol, FILE_MFT);
	KEXPECT(t, !IS_ERR(rec));
	if (IS_ERR(rec))
		return e;
	KEXPECT_EQ(t, ntfs_walk_attrs(vol, rec, FILE_MFT, AT_DATA, nullptr, 0, take_extent_range, &e), 0);
	kfree(rec);
	return e;
}

// The sizes of $MFT/$BITMAP as the record holding it has them, and that
// record's number: (allocated, size, initialized).
s64 bitmap_on_disk(struct ktest *t, struct ntfs_mount_info *vol, unsigned long no, s64 sizes[3])
{
	u8 *rec = ntfs_read_mft_record(vol, no);
	KEXPECT(t, !IS_ERR(rec));
	if (IS_ERR(rec))
		return -1;
	u32 off = le16(rec + 0x14);
	const u8 *a;
	s64 found = -1;
	while (ntfs_attr_next(rec, vol->mft_record_bytes, &off, &a) > 0)
		if (le32(a) == AT_BITMAP && !a[9] && a[8]) {
			for (int k = 0; k < 3; k++)
				sizes[k] = (s64)le64(a + 0x28 + 8 * k);
			found = (s64)no;
		}
	kfree(rec);
	return found;
}

void grow_split_mft(struct ktest *t, struct ntfs_mount_info *vol, const char *which, unsigned long bitmap_record)
{
	struct ntfs_inode_info *root = NTFS_I(vol->sb->s_root->d_inode), *bm = NTFS_I(vol->mft_bitmap_inode);
	struct mft_extents before = read_mft_extents(t, vol);
	s64 clusters = mft_clusters(vol), got[400], bm_init = bm->initialized_size;
	KEXPECT_EQ(t, before.n, 2);
	KEXPECT_EQ(t, before.highest[1] + 1, clusters);
	if (before.n != 2)
		return;
	// With the bitmap away from record 0, on until the bitmap grows too:
	// the record holding both then takes the new runs and the new sizes.
	bool away = bitmap_record != FILE_MFT;
	int n = 0;
	do
		got[n++] = take_extent(vol, root, nullptr);
	while (n < 400 && got[n - 1] >= 0 && (mft_clusters(vol) == clusters || (away && bm->initialized_size == bm_init)));
	KEXPECT(t, got[n - 1] >= 0);
	if (away) {
		s64 sizes[3] = {}, none[3];
		KEXPECT(t, bm->initialized_size > bm_init);
		KEXPECT_EQ(t, bitmap_on_disk(t, vol, bitmap_record, sizes), (s64)bitmap_record);
		KEXPECT_EQ(t, sizes[0], bm->allocated_bytes);
		KEXPECT_EQ(t, sizes[1], bm->data_size);
		KEXPECT_EQ(t, sizes[2], bm->initialized_size);
		KEXPECT_EQ(t, bitmap_on_disk(t, vol, FILE_MFT, none), -1ll);
		KEXPECT(t, (mft_clusters(vol) - clusters) % (16 * vol->mft_record_bytes >> vol->cluster_log2) == 0);
		// For the host to find in the record once the volume is let go.
		printk(KERN_INFO "ktest: ntfs: split $MFT bitmap of %s in record %lu: %lld %lld %lld\n", which,
		       bitmap_record, (long long)sizes[0], (long long)sizes[1], (long long)sizes[2]);
	} else {
		KEXPECT_EQ(t, mft_clusters(vol), clusters + (16 * vol->mft_record_bytes >> vol->cluster_log2));
	}
	struct mft_extents after = read_mft_extents(t, vol);
	KEXPECT_EQ(t, after.n, 2);
	KEXPECT_EQ(t, after.lowest[0], 0ll);
	KEXPECT_EQ(t, after.highest[0], before.highest[0]);
	KEXPECT_EQ(t, after.lowest[1], before.lowest[1]);
	KEXPECT_EQ(t, after.highest[1] + 1, mft_clusters(vol));
	KEXPECT_EQ(t, after.alloc, mft_clusters(vol) << vol->cluster_log2);
	KEXPECT_EQ(t, NTFS_I(vol->mft_file_inode)->allocated_bytes, after.alloc);
	// The record that made $MFT grow lies in the new clusters.
	KEXPECT(t, got[n - 1] >= (clusters << vol->cluster_log2) >> vol->mft_record_log2);
	u8 *r = ntfs_read_mft_record(vol, (unsigned long)got[n - 1]);
	KEXPECT(t, !IS_ERR(r) && (le16(r + 0x16) & MFT_RECORD_IN_USE) && MREF(le64(r + 0x20)) == FILE_root);
	if (!IS_ERR(r))
		kfree(r);
	printk(KERN_INFO "ktest: ntfs: split $MFT of %s %lld to %lld clusters\n", which, (long long)clusters,
	       (long long)mft_clusters(vol));
	for (int i = 0; i < n; i++)
		if (got[i] >= 0)
			KEXPECT_EQ(t, free_extent(t, vol, root, got[i]), 0);
	KEXPECT_EQ(t, root->extent_count, 0);
}

// $MFT/$BITMAP in two extents, the second in $MFT's extent record: two
// more clusters go to the last extent's runs in its own record, while the
// first extent, in record 0, only counts them in its allocated size.
void grow_split_bitmap(struct ktest *t, struct ntfs_mount_info *vol, const char *which, unsigned long)
{
	struct ntfs_inode_info *bm = NTFS_I(vol->mft_bitmap_inode);
	auto extents = [&] {
		struct mft_extents e;
		u8 *rec = ntfs_read_mft_record(vol, FILE_MFT);
		KEXPECT(t, !IS_ERR(rec));
		if (!IS_ERR(rec)) {
			KEXPECT_EQ(t, ntfs_walk_attrs(vol, rec, FILE_MFT, AT_BITMAP, nullptr, 0, take_extent_range, &e), 0);
			kfree(rec);
		}
		return e;
	};
	struct mft_extents before = extents();
	KEXPECT_EQ(t, before.n, 2);
	if (before.n != 2)
		return;
	KEXPECT_EQ(t, before.highest[0] + 1, before.lowest[1]);
	KEXPECT_EQ(t, before.alloc, (before.highest[1] + 1) << vol->cluster_log2);
	s64 free0 = vol->nr_free_clusters;
	down_write(&vol->mftbmp_lock);
	KEXPECT_EQ(t, ntfs_mft_bitmap_extend_allocation_nolock(vol), 0);
	KEXPECT_EQ(t, ntfs_mft_bitmap_extend_allocation_nolock(vol), 0);
	up_write(&vol->mftbmp_lock);
	struct mft_extents after = extents();
	KEXPECT_EQ(t, after.n, 2);
	KEXPECT_EQ(t, after.lowest[0], 0ll);
	KEXPECT_EQ(t, after.highest[0], before.highest[0]);
	KEXPECT_EQ(t, after.lowest[1], before.lowest[1]);
	KEXPECT_EQ(t, after.highest[1], before.highest[1] + 2);
	KEXPECT_EQ(t, after.alloc, before.alloc + 2 * vol->cluster_bytes);
	KEXPECT_EQ(t, bm->allocated_bytes, after.alloc);
	s64 left = 0, lcn = ntfs_rl_vcn_to_lcn(&bm->runs, after.highest[1], &left);
	KEXPECT(t, lcn >= 0 && cluster_used(vol, lcn));
	KEXPECT_EQ(t, vol->nr_free_clusters, free0 - 2);
	printk(KERN_INFO "ktest: ntfs: split $MFT bitmap of %s ends at VCN %lld\n", which, (long long)after.highest[1]);
}

void grow_under_list(struct ktest *t, const char *which, unsigned minor, unsigned long bitmap_record,
		     void (*grow)(struct ktest *, struct ntfs_mount_info *, const char *, unsigned long) = grow_split_mft)
{
	long err;
	{
		kernel_limit_guard guard;
		(void)sys_unlink(as_user{list_node});
		(void)sys_mkdir(as_user{list_dir}, 0755);
		KEXPECT_EQ(t, sys_mknod(as_user{list_node}, S_IFBLK | 0600, new_encode_dev(MKDEV(8, minor))), 0l);
		err = sys_mount(as_user{list_node}, as_user{list_dir}, as_user{"ntfs"}, 0, as_user{""});
		KEXPECT_EQ(t, err, 0l);
	}
	struct nameidata nd;
	if (!err && !path_lookup(list_dir, WALK_FOLLOW, &nd)) {
		struct ntfs_mount_info *vol = NTFS_SB(nd.path.dentry->d_sb);
		path_put(&nd.path);
		grow(t, vol, which, bitmap_record);
	}
	kernel_limit_guard guard;
	if (!err)
		KEXPECT_EQ(t, sys_umount(as_user{list_dir}, 0), 0l);
	(void)sys_unlink(as_user{list_node});
	(void)sys_rmdir(as_user{list_dir});
}

// Base records for a file and a directory: the inode as it is before any
// attribute, the record in use (flagged a directory for one), hashed, with
// the scan going on after it; other types are refused. Each is given back.
void base_records(struct ktest *t)
{
	ntfs_mount m(t);
	if (!m.vol)
		return;
	struct ntfs_mount_info *vol = m.vol;
	s64 scan_start = vol->mft_scan_start;
	u8 *rec;
	KEXPECT_EQ(t, PTR_ERR(ntfs_mft_record_alloc(vol, S_IFLNK | 0777, nullptr, &rec)), (long)-EOPNOTSUPP);
	KEXPECT_EQ(t, vol->mft_scan_start, scan_start);
	const struct {
		const char *what;
		int mode;
		u16 mask;
		u32 type;
		bool dir;
	} rows[] = {
		{"file", S_IFREG, vol->fmask, AT_DATA, false},
		{"directory", S_IFDIR, vol->dmask, AT_INDEX_ALLOCATION, true},
	};
	for (const auto &r : rows) {
		struct ntfs_inode_info *ni = ntfs_mft_record_alloc(vol, r.mode, nullptr, &rec);
		KEXPECT(t, !IS_ERR(ni));
		if (IS_ERR(ni))
			continue;
		struct inode *vi = VFS_I(ni);
		u16 flags = le16(rec + 0x16);
		bool ok = ni->mft_no >= 24 && vi->i_ino == ni->mft_no && (flags & MFT_RECORD_IN_USE) &&
			  !!(flags & MFT_RECORD_IS_DIRECTORY) == r.dir && !MREF(le64(rec + 0x20)) &&
			  vi->i_mode == (unsigned)((r.mode & S_IFMT) | (0777 & ~r.mask)) && ni->type == r.type &&
			  vi->i_generation == le16(rec + 0x10) && ni->record_seq == le16(rec + 0x10) && !vi->i_size &&
			  vol->mft_scan_start == (s64)ni->mft_no + 1;
		if (r.dir)
			ok = ok && ni->name == I30 && ni->name_len == 4 && ni->index_block_size == 4096 &&
			     ni->collation_kind == 1 && test_bit(NI_MstProtected, &ni->state);
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: record %lu flags 0x%x mode 0%o type 0x%x", r.what,
				   ni->mft_no, flags, vi->i_mode, ni->type);
		struct inode *found = ilookup(vol->sb, ni->mft_no);
		KEXPECT(t, found == vi);
		if (found)
			iput(found);
		unsigned long no = ni->mft_no;
		release_mft_record(ni);
		remove_inode_hash(vi);
		iput(vi);
		// Out of use and its bit clear again.
		u8 *back = ntfs_read_mft_record(vol, no);
		KEXPECT(t, !IS_ERR(back));
		if (!IS_ERR(back)) {
			put_le16(back + 0x16, le16(back + 0x16) & ~(MFT_RECORD_IN_USE | MFT_RECORD_IS_DIRECTORY));
			KEXPECT_EQ(t, ntfs_write_mft_record(vol, no, back), 0);
			kfree(back);
		}
		struct ntfs_inode_info *bm = NTFS_I(vol->mft_bitmap_inode);
		down_write(&vol->mftbmp_lock);
		down_write(&bm->runlist_lock);
		KEXPECT_EQ(t, ntfs_bitmap_set_bits_in_run(vol, &bm->runs, bm->initialized_size, (s64)no, 1, 0), 0);
		up_write(&bm->runlist_lock);
		up_write(&vol->mftbmp_lock);
	}
	vol->mft_scan_start = scan_start;
}

void mft_growth_under_list(struct ktest *t)
{
	grow_under_list(t, "sdc", 32, FILE_MFT);
	grow_under_list(t, "sdd", 48, FILE_MFT);
	grow_under_list(t, "sde", 64, mft_extent_record);
}

void mft_bitmap_growth_split(struct ktest *t) { grow_under_list(t, "sdf", 80, FILE_MFT, grow_split_bitmap); }

} // namespace

KTEST_SUITE_EXPLICIT(ntfs, "ntfs", KTEST_LATE, {"free_count", free_count},
		     {"bitmap_runs_on_demand", bitmap_runs_on_demand}, {"zone_order", zone_order}, {"freeing", freeing},
		     {"bit_run_rollback", bit_run_rollback}, {"attr_set_across_pages", attr_set_across_pages},
		     {"pages_and_device_cache_agree", pages_and_device_cache_agree},
		     {"allocation_changes", allocation_changes}, {"fdatasync_append", fdatasync_append},
		     {"sizes_in_the_record", sizes_in_the_record}, {"no_room_in_the_record", no_room_in_the_record},
		     {"resident_room", resident_room},
		     {"mft_records", mft_records}, {"extent_records", extent_records},
		     {"compression_buffer", compression_buffer}, {"index_lookup", index_lookup},
		     {"mft_bitmap_allocation", mft_bitmap_allocation},
		     {"refused_record_stays_dirty", refused_record_stays_dirty},
		     {"index_block_written_back", index_block_written_back},
		     {"mirrored_record_written_back", mirrored_record_written_back},
		     {"extent_record_written_back", extent_record_written_back},
		     {"system_files_held", system_files_held}, {"attribute_inodes", attribute_inodes},
		     {"mft_growth_under_list", mft_growth_under_list},
		     {"mft_bitmap_growth_split", mft_bitmap_growth_split}, {"base_records", base_records});
