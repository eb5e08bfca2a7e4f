// Compressed file data: a compression block read once into the shared
// buffer and decoded into every page it covers.
#include "ntfs.h"
#include <quarn/blkdev.h>
#include <quarn/buffer_head.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>

// The compressed bytes of one block, shared by every volume with clusters
// of at most 4 KiB; held under its lock from copy-in to the end of decoding.
constexpr u32 NTFS_CB_SIZE = 0x10000;
static u8 *ntfs_compression_buffer;
static DEFINE_SPINLOCK(ntfs_cb_lock);
extern "C" {
unsigned long compression_buffer_users;
}

extern "C" int ntfs_alloc_compression_buffer(void)
{
	BUG_ON(ntfs_compression_buffer);
	ntfs_compression_buffer = (u8 *)vmalloc(NTFS_CB_SIZE);
	return ntfs_compression_buffer ? 0 : -ENOMEM;
}

extern "C" void ntfs_free_compression_buffer(void)
{
	BUG_ON(!ntfs_compression_buffer);
	vfree(ntfs_compression_buffer);
	ntfs_compression_buffer = nullptr;
}

extern "C" bool ntfs_compression_buffer_exists(void) { return ntfs_compression_buffer; }

extern "C" int ntfs_get_compression_buffer(struct ntfs_mount_info *vol)
{
	if (vol->cluster_bytes > 4096)
		return 0;
	mutex_lock(&ntfs_shared_tables_lock);
	if (!compression_buffer_users++ && ntfs_alloc_compression_buffer()) {
		compression_buffer_users--;
		mutex_unlock(&ntfs_shared_tables_lock);
		ntfs_error_in(nullptr, "ntfs_fill_super", "Failed to allocate buffers for compression engine.");
		return -ENOMEM;
	}
	mutex_unlock(&ntfs_shared_tables_lock);
	NVolSet(vol, NV_CompressionBuffer);
	return 0;
}

extern "C" void ntfs_put_compression_buffer(struct ntfs_mount_info *vol)
{
	if (!NVolTest(vol, NV_CompressionBuffer))
		return;
	mutex_lock(&ntfs_shared_tables_lock);
	if (!--compression_buffer_users)
		ntfs_free_compression_buffer();
	mutex_unlock(&ntfs_shared_tables_lock);
	__atomic_fetch_and(&vol->flags, ~(1UL << NV_CompressionBuffer), __ATOMIC_ACQ_REL);
}

namespace {

// One call's view of a compressed file: its pages and the block's buffers.
struct cb_read {
	struct ntfs_mount_info *vol;
	struct ntfs_inode_info *ni;
	struct page **pages;
	struct buffer_head **bhs;
	u32 nr_pages, req, cblock_clusters, block_size;
	s64 first_index, i_size, initialized_size;
	bool done;
};

// The page finished: zeros past the initialized size, up to date, unlocked.
void finish_page(struct cb_read *r, u32 slot)
{
	struct page *page = r->pages[slot];
	s64 pos = (r->first_index + slot) << PAGE_SHIFT;
	if (r->initialized_size < r->i_size && pos + (s64)PAGE_SIZE > r->initialized_size) {
		s64 keep = r->initialized_size > pos ? r->initialized_size - pos : 0;
		memset((u8 *)page_address(page) + keep, 0, PAGE_SIZE - (size_t)keep);
	}
	SetPageUptodate(page);
	unlock_page(page);
	if (slot == r->req)
		r->done = true;
	else
		page_cache_release(page);
	r->pages[slot] = nullptr;
}

// A page given up unfilled.
void drop_page(struct cb_read *r, u32 slot)
{
	if (!r->pages[slot])
		return;
	unlock_page(r->pages[slot]);
	if (slot != r->req)
		page_cache_release(r->pages[slot]);
	r->pages[slot] = nullptr;
}

// What block_lcn gives when mapping failed (reported already).
constexpr s64 map_failed = -(1LL << 62);

// The LCN of vcn, its runlist fragment mapped once when it is not yet.
s64 block_lcn(struct cb_read *r, s64 vcn)
{
	for (bool retried = false;; retried = true) {
		s64 left;
		down_read(&r->ni->runlist_lock);
		s64 lcn = ntfs_rl_vcn_to_lcn(&r->ni->runs, vcn, &left);
		up_read(&r->ni->runlist_lock);
		if (lcn != LCN_RL_NOT_MAPPED || retried)
			return lcn;
		if (ntfs_map_runlist(r->ni, vcn)) {
			ntfs_error_in(r->vol->sb, "ntfs_read_compressed_block",
				      "ntfs_map_runlist() failed. Cannot read compression block.");
			return map_failed;
		}
	}
}

// The buffers of the allocated clusters leading block b, all read at once
// and then waited for; -EIO.
int read_block_buffers(struct cb_read *r, s64 vcn0, u32 *used, u32 *nbh)
{
	const char *fn = "ntfs_read_compressed_block";
	struct ntfs_mount_info *vol = r->vol;
	struct super_block *sb = vol->sb;
	u32 per = vol->cluster_bytes >> sb->s_blocksize_bits;
	*used = *nbh = 0;
	for (u32 i = 0; i < r->cblock_clusters; i++) {
		s64 lcn = block_lcn(r, vcn0 + i);
		if (lcn == LCN_HOLE)
			break;
		if (lcn == map_failed)
			return -EIO;
		if (lcn < 0 || lcn >= vol->total_clusters) {
			ntfs_error_in(sb, fn, "ntfs_rl_vcn_to_lcn() failed. Cannot read compression block.");
			return -EIO;
		}
		u64 block = (u64)lcn << (vol->cluster_log2 - sb->s_blocksize_bits);
		for (u32 k = 0; k < per; k++) {
			struct buffer_head *bh = __getblk(sb->s_bdev, block + k, (unsigned)sb->s_blocksize);
			if (!bh) {
				ntfs_error_in(sb, fn, "getblk() failed. Cannot read compression block.");
				return -EIO;
			}
			r->bhs[(*nbh)++] = bh;
		}
		*used = i + 1;
	}
	ll_rw_block(READ, (int)*nbh, r->bhs);
	for (u32 i = 0; i < *nbh; i++) {
		struct buffer_head *bh = r->bhs[i];
		if (buffer_uptodate(bh))
			continue;
		wait_on_buffer(bh);
		if (buffer_uptodate(bh))
			continue;
		// A read still queued behind the plug has not failed yet.
		ntfs_warning_in(sb, fn, "Buffer is unlocked but not uptodate! Unplugging the disk queue and rescheduling.");
		blk_unplug(bdev_get_queue(sb->s_bdev));
		schedule();
		if (!buffer_uptodate(bh)) {
			ntfs_error_in(sb, fn, "IO error while reading compressed data.");
			return -EIO;
		}
		ntfs_warning_in(sb, fn, "Buffer is now uptodate. Good.");
	}
	return 0;
}

// Block b's pages from the buffers: copied, zeroed or decoded.
int fill_block(struct cb_read *r, u32 slot0, u32 used, u32 nbh)
{
	u32 n = r->block_size / PAGE_SIZE, bs = (u32)r->vol->sb->s_blocksize;
	if (slot0 + n > r->nr_pages)
		n = r->nr_pages - slot0;
	u8 *dst[NTFS_MAX_CLUSTER_SIZE / PAGE_SIZE] = {};
	for (u32 i = 0; i < n; i++)
		dst[i] = r->pages[slot0 + i] ? (u8 *)page_address(r->pages[slot0 + i]) : nullptr;
	int err = 0;
	if (!used) {
		for (u32 i = 0; i < n; i++)
			if (dst[i])
				memset(dst[i], 0, PAGE_SIZE);
	} else if (used == r->cblock_clusters) {
		for (u32 k = 0; k < nbh && k * bs < n * PAGE_SIZE; k++)
			if (dst[k * bs / PAGE_SIZE])
				memcpy(dst[k * bs / PAGE_SIZE] + k * bs % PAGE_SIZE, r->bhs[k]->data, bs);
	} else {
		spin_lock(&ntfs_cb_lock);
		BUG_ON(!ntfs_compression_buffer);
		for (u32 k = 0; k < nbh; k++)
			memcpy(ntfs_compression_buffer + k * bs, r->bhs[k]->data, bs);
		if (nbh * bs + 2 <= r->block_size)
			put_le16(ntfs_compression_buffer + nbh * bs, 0);
		err = ntfs_decompress_pages(dst, n, ntfs_compression_buffer, nbh * bs);
		spin_unlock(&ntfs_cb_lock);
	}
	for (u32 i = 0; i < n; i++)
		if (r->pages[slot0 + i]) {
			if (err)
				drop_page(r, slot0 + i);
			else
				finish_page(r, slot0 + i);
		}
	if (err)
		ntfs_error_in(r->vol->sb, "ntfs_read_compressed_block",
			      "ntfs_decompress() failed in inode 0x%lx with error code %i. Skipping this compression block.",
			      r->ni->mft_no, -err);
	return err;
}

// The other pages of the blocks, where they can be had without waiting and
// are neither dirty nor valid.
void grab_pages(struct cb_read *r, struct address_space *mapping)
{
	for (u32 i = 0; i < r->nr_pages; i++) {
		if (i == r->req)
			continue;
		struct page *page = grab_cache_page_nowait(mapping, (unsigned long)(r->first_index + i));
		if (page && (PageDirty(page) || (PageUptodate(page) && !PageError(page)))) {
			unlock_page(page);
			page_cache_release(page);
			page = nullptr;
		}
		if (page)
			ClearPageError(page);
		r->pages[i] = page;
	}
}

int read_blocks(struct cb_read *r, s64 start_vcn)
{
	int ret = 0;
	for (u32 slot = 0; slot < r->nr_pages; slot += r->block_size / PAGE_SIZE) {
		u32 used, nbh;
		int err = read_block_buffers(r, start_vcn + (s64)(slot * PAGE_SIZE >> r->vol->cluster_log2), &used,
					     &nbh);
		if (!err)
			err = fill_block(r, slot, used, nbh);
		for (u32 k = 0; k < nbh; k++)
			brelse(r->bhs[k]);
		if (err == -EIO)
			return err;
		if (err && !ret)
			ret = err;
	}
	return ret;
}

} // namespace

extern "C" int ntfs_read_compressed_block(struct page *page)
{
	struct address_space *mapping = page->mapping;
	struct ntfs_inode_info *ni = NTFS_I(mapping->host);
	struct ntfs_mount_info *vol = NTFS_SB(mapping->host->i_sb);
	BUG_ON(!ni->compressed || !ni->non_resident);
	struct cb_read r = {vol, ni};
	r.cblock_clusters = 1u << ni->compression_unit;
	r.block_size = vol->cluster_bytes << ni->compression_unit;
	s64 pos = (s64)page->index << PAGE_SHIFT, cb_mask = (s64)r.block_size - 1;
	s64 start_vcn = (pos & ~cb_mask) >> vol->cluster_log2;
	s64 end_vcn = ((pos + (s64)PAGE_SIZE + cb_mask) & ~cb_mask) >> vol->cluster_log2;
	u32 nr_pages = (u32)(((end_vcn - start_vcn) << vol->cluster_log2) >> PAGE_SHIFT);
	r.first_index = (start_vcn << vol->cluster_log2) >> PAGE_SHIFT;
	r.req = (u32)((s64)page->index - r.first_index);
	r.i_size = ni->data_size;
	r.initialized_size = ni->initialized_size;
	s64 last = ((r.i_size + (s64)PAGE_SIZE - 1) >> PAGE_SHIFT) - r.first_index;
	if ((s64)r.req >= last) {
		memset(page_address(page), 0, PAGE_SIZE);
		SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}
	r.nr_pages = last < nr_pages ? (u32)last : nr_pages;
	r.pages = (struct page **)kzalloc(sizeof(*r.pages) * nr_pages, GFP_NOFS);
	r.bhs = (struct buffer_head **)kmalloc(sizeof(*r.bhs) * (r.block_size >> vol->sb->s_blocksize_bits), GFP_NOFS);
	if (!r.pages || !r.bhs) {
		kfree(r.pages);
		kfree(r.bhs);
		unlock_page(page);
		ntfs_error_in(vol->sb, "ntfs_read_compressed_block", "Failed to allocate internal buffers.");
		return -ENOMEM;
	}
	r.pages[r.req] = page;
	grab_pages(&r, mapping);
	int err = read_blocks(&r, start_vcn);
	for (u32 i = 0; i < r.nr_pages; i++) {
		if (r.pages[i] && i != r.req)
			ntfs_error_in(vol->sb, "ntfs_read_compressed_block",
				      "Still have pages left! Terminating them with extreme prejudice.  Inode 0x%lx, page "
				      "index 0x%lx.",
				      ni->mft_no, (unsigned long)(r.first_index + i));
		drop_page(&r, i);
	}
	kfree(r.bhs);
	kfree(r.pages);
	return r.done ? 0 : err ? err : -EIO;
}
