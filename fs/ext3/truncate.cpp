// Truncation: the block map is cut bottom-up past the new size, over as
// many transactions as it takes, with the inode on the orphan list so that
// a cut midway is finished at the next mount.
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jbd.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/time.h>

#include "ext3_internal.h"

namespace {

// Frees the blocks of an inode past its new size and clears the pointers to them. ext3_truncate
// zeroes the rest of the last partial block, puts the inode on the orphan list and lets
// find_shared part the boundary branch into what stays and what goes. ext3_free_branches then
// descends into each detached tree, and ext3_free_data hands runs of adjacent blocks to
// ext3_clear_blocks. All share one journal handle that is extended or restarted when credits run
// low, so changed buffers and the inode must reach the journal before a restart. The map is cut
// under truncate_mutex.
void zero_user(struct page *page, unsigned long offset, unsigned length)
{
	memset((char *)page_address(page) + offset, 0, length);
}

// An empty range counts as zero, which lets find_shared give up a whole block when the cut falls
// on its first pointer.
bool all_zeroes(const u32 *p, const u32 *q)
{
	for (; p < q; p++)
		if (*p)
			return false;
	return true;
}

bool journalled_data(struct inode *inode)
{
	return ext3_should_journal_data(inode);
}

// Consumes the caller's reference to bh.
int ext3_forget(struct journal_handle *handle, bool is_metadata, struct inode *inode, struct buffer_head *bh,
		u64 blocknr)
{
	unsigned long mode = EXT3_SB(inode->i_sb)->s_mount_options & EXT3_MOUNT_DATA_FLAGS;
	// Data outside the journal, and everything in data=journal mode, only has to be forgotten.
	// Other blocks need a revoke record, or a replay could write an old logged copy over the
	// block's next user.
	if (mode == EXT3_MOUNT_JOURNAL_DATA || (!is_metadata && !journalled_data(inode))) {
		if (bh)
			return __ext3_journal_forget("ext3_forget", handle, bh);
		return 0;
	}
	int err = __ext3_journal_revoke("ext3_forget", handle, blocknr, bh);
	if (err)
		ext3_report_abort(inode->i_sb, "ext3_forget", "error %d when attempting revoke", err);
	return err;
}

bool ext3_truncate_credits_low(struct journal_handle *handle, struct inode *inode)
{
	if (handle->h_buffer_credits > EXT3_RESERVE_TRANS_BLOCKS)
		return false;
	// journal_extend gives 0 when the credits were granted; on anything else the caller has to
	// restart.
	return journal_extend(handle, ext3_truncate_credits(inode)) != 0;
}

void ext3_truncate_restart(struct journal_handle *handle, struct inode *inode)
{
	(void)journal_restart(handle, ext3_truncate_credits(inode));
}

// Frees one run of count blocks starting at block. The pointers from first to last may have zeros
// between them, which the loop skips.
void ext3_clear_blocks(struct journal_handle *handle, struct inode *inode, struct buffer_head *bh, u64 block,
		  unsigned long count, u32 *first, u32 *last)
{
	if (ext3_truncate_credits_low(handle, inode)) {
		if (bh)
			(void)__ext3_journal_dirty_metadata("ext3_clear_blocks", handle, bh);
		(void)ext3_mark_inode_changed(handle, inode);
		ext3_truncate_restart(handle, inode);
		// Write access belongs to one transaction, so bh needs it anew after the restart. If that
		// fails, the run stays mapped and allocated.
		if (bh && __ext3_journal_get_write_access("ext3_clear_blocks", handle, bh))
			return;
	}
	for (u32 *p = first; p < last; p++) {
		u32 nr = *p;
		if (!nr)
			continue;
		*p = 0;
		// ext3_forget takes over the reference.
		struct buffer_head *tbh = __find_get_block(inode->i_sb->s_bdev, nr, inode->i_sb->s_blocksize);
		(void)ext3_forget(handle, false, inode, tbh, nr);
	}
	ext3_free_blocks(handle, inode, block, count);
}

// Pointers 500, 501, 0, 502, 900 make two runs: 3 blocks from 500 and 1 from 900. A null this_bh
// means that the pointers lie in the inode itself.
void ext3_free_data(struct journal_handle *handle, struct inode *inode, struct buffer_head *this_bh, u32 *first,
	       u32 *last)
{
	if (this_bh && __ext3_journal_get_write_access("ext3_free_data", handle, this_bh))
		return;
	u64 block_to_free = 0;
	unsigned long count = 0;
	u32 *block_to_free_p = nullptr;
	for (u32 *p = first; p < last; p++) {
		u32 nr = *p;
		if (!nr)
			continue;
		if (!count) {
			block_to_free = nr;
			block_to_free_p = p;
			count = 1;
		} else if (nr == block_to_free + count) {
			count++;
		} else {
			ext3_clear_blocks(handle, inode, this_bh, block_to_free, count, block_to_free_p, p);
			block_to_free = nr;
			block_to_free_p = p;
			count = 1;
		}
	}
	if (count)
		ext3_clear_blocks(handle, inode, this_bh, block_to_free, count, block_to_free_p, last);
	if (this_bh) {
		// Write access above gave the buffer its journal state. If that is gone, freeing the
		// pointers has forgotten this very buffer, so the block was among its own descendants.
		if (buffer_jbd(this_bh))
			(void)__ext3_journal_dirty_metadata("ext3_free_data", handle, this_bh);
		else
			ext3_report_error(inode->i_sb, "ext3_free_data",
					  "circular indirect block detected, inode=%lu, block=%llu", inode->i_ino,
					  (unsigned long long)this_bh->blocknr);
	}
}

// depth counts the levels of pointer blocks below these pointers; at 0 they point at data. A
// block's contents are freed before the block itself.
void ext3_free_branches(struct journal_handle *handle, struct inode *inode, struct buffer_head *parent_bh, u32 *first,
		   u32 *last, int depth)
{
	if (is_handle_aborted(handle))
		return;
	if (!depth) {
		ext3_free_data(handle, inode, parent_bh, first, last);
		return;
	}
	struct super_block *sb = inode->i_sb;
	int addr_per_block = 1 << EXT3_SB(sb)->s_addr_per_block_bits;
	depth--;
	// Goes from the end of the file towards its start, so a cut that stops midway has removed the
	// tail first.
	for (u32 *p = last; p-- > first;) {
		u32 nr = *p;
		if (!nr)
			continue;
		if (nr >= EXT3_SB(sb)->s_es->blocks_count) {
			ext3_report_error(sb, "ext3_free_branches", "Read failure, inode=%lu, block=%u", inode->i_ino, nr);
			continue;
		}
		struct buffer_head *bh = __bread(sb->s_bdev, nr, sb->s_blocksize);
		if (!bh) {
			ext3_report_error(sb, "ext3_free_branches", "Read failure, inode=%lu, block=%u", inode->i_ino, nr);
			continue;
		}
		ext3_free_branches(handle, inode, bh, (u32 *)bh->data, (u32 *)bh->data + addr_per_block, depth);
		(void)ext3_forget(handle, true, inode, bh, nr);
		if (is_handle_aborted(handle))
			return;
		// Freeing the block and clearing its pointer belong in one transaction, so a restart has
		// to come before both.
		if (ext3_truncate_credits_low(handle, inode)) {
			(void)ext3_mark_inode_changed(handle, inode);
			ext3_truncate_restart(handle, inode);
		}
		ext3_free_blocks(handle, inode, nr, 1);
		// Without parent_bh the pointer is the caller's copy of an inode slot, and ext3_truncate
		// clears the slot itself.
		if (parent_bh && !__ext3_journal_get_write_access("ext3_free_branches", handle, parent_bh)) {
			*p = 0;
			(void)__ext3_journal_dirty_metadata("ext3_free_branches", handle, parent_bh);
		}
	}
}

// One step of a path: p is where the pointer lies, key the value read from it, bh the block around
// it (null for the inode).
struct trunc_chain {
	u32 *p;
	u32 key;
	struct buffer_head *bh;
};

// Finds the shared top of the branch to block offsets[0..depth): returns
// the deepest element kept, with *top the pointer detached below it (0: none).
struct trunc_chain *find_shared(struct inode *inode, int depth, const int *offsets, struct trunc_chain chain[4],
				u32 *top)
{
	struct super_block *sb = inode->i_sb;
	int k;
	// A trailing 0 means that the lowest block goes whole, so the path ends a level higher: {13,
	// 4, 0} gives k = 2.
	for (k = depth; k > 1 && !offsets[k - 1]; k--)
		;
	// Read the branch of depth k.
	struct trunc_chain *p = chain, *partial = nullptr;
	p->p = EXT3_I(inode)->i_data + offsets[0];
	p->key = *p->p;
	p->bh = nullptr;
	for (int i = 1; i < k; i++) {
		if (!p->key) {
			partial = p;
			break;
		}
		struct buffer_head *bh =
			p->key < EXT3_SB(sb)->s_es->blocks_count ? __bread(sb->s_bdev, p->key, sb->s_blocksize) : nullptr;
		if (!bh) {
			partial = p;
			break;
		}
		++p;
		p->bh = bh;
		p->p = (u32 *)bh->data + offsets[i];
		p->key = *p->p;
	}
	if (!partial)
		partial = chain + k - 1;
	*top = 0;
	if (!partial->key && *partial->p)
		return partial; // the branch grew meanwhile
	// A block with nothing in use before the cut is not kept; the pointer above it is detached
	// instead.
	for (p = partial; p > chain && all_zeroes((u32 *)p->bh->data, p->p); p--)
		;
	if (p == chain + k - 1 && p > chain) {
		// This block keeps its front part. The caller frees from p + 1, so for a cut at entry 5 p
		// steps back to 4.
		p->p--;
	} else {
		*top = *p->p;
	}
	// Only the blocks below p are released here; ext3_truncate releases the rest as it climbs.
	while (partial > p) {
		brelse(partial->bh);
		partial--;
	}
	return partial;
}

// Zeroes the rest of the block holding the new end of the file.
int ext3_block_truncate_page(struct journal_handle *handle, struct page *page, struct address_space *mapping, loff_t from)
{
	struct inode *inode = mapping->host;
	unsigned long offset = (unsigned long)(from & (PAGE_SIZE - 1));
	unsigned blocksize = inode->i_sb->s_blocksize;
	// Up to the end of the block, not of the page: offset 1500 with 1024-byte blocks gives 1024 -
	// 476 = 548.
	unsigned length = blocksize - (unsigned)(offset & (blocksize - 1));
	u64 iblock = (u64)page->index << (PAGE_SHIFT - inode->i_sb->s_blocksize_bits);
	unsigned long opts = EXT3_SB(inode->i_sb)->s_mount_options;
	int err = 0;
	if ((opts & EXT3_MOUNT_NOBH) && (opts & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_WRITEBACK_DATA &&
	    !page_has_buffers(page) && PageUptodate(page)) {
		zero_user(page, offset, length);
		set_page_dirty(page);
		goto unlock;
	}
	if (!page_has_buffers(page))
		create_empty_buffers(page, blocksize, 0);
	{
		struct buffer_head *bh = page_buffers(page);
		unsigned pos = blocksize;
		while (offset >= pos) {
			bh = bh->this_page;
			iblock++;
			pos += blocksize;
		}
		if (buffer_freed(bh))
			goto unlock;
		if (!buffer_mapped(bh)) {
			bh->size = blocksize;
			(void)ext3_get_block(inode, iblock, bh, 0);
			// Still unmapped after a lookup that does not allocate: a hole, which reads as zeros
			// already.
			if (!buffer_mapped(bh))
				goto unlock;
		}
		if (PageUptodate(page))
			set_buffer_uptodate(bh);
		// The bytes before the new end must be in memory before the buffer is dirtied, or stale
		// contents would be written over them.
		if (!buffer_uptodate(bh)) {
			err = -EIO;
			ll_rw_block(READ, 1, &bh);
			wait_on_buffer(bh);
			if (!buffer_uptodate(bh))
				goto unlock;
		}
		if (journalled_data(inode)) {
			err = __ext3_journal_get_write_access("ext3_block_truncate_page", handle, bh);
			if (err)
				goto unlock;
		}
		zero_user(page, offset, length);
		err = 0;
		if (journalled_data(inode)) {
			err = __ext3_journal_dirty_metadata("ext3_block_truncate_page", handle, bh);
		} else {
			// Ordered mode ties the zeroed block to the transaction, so it reaches the disk before
			// the commit.
			if ((opts & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_ORDERED_DATA)
				err = ext3_journal_dirty_data(handle, bh);
			mark_buffer_dirty(bh);
		}
	}
unlock:
	unlock_page(page);
	page_cache_release(page);
	return err;
}

} // namespace

// i_blocks counts 512-byte units: 800 with 4 KiB blocks is 800 >> 3 = 100, cut to 64. Longer
// truncations live by extending and restarting the handle.
int ext3_truncate_credits(struct inode *inode)
{
	u64 blocks = inode->i_blocks >> (inode->i_sb->s_blocksize_bits - 9);
	if (blocks < 2)
		blocks = 2;
	if (blocks > 64)
		blocks = 64;
	return EXT3_RESERVE_TRANS_BLOCKS + (int)blocks;
}

// An inline symlink keeps its text where the block pointers would be, so cutting it would take
// text for block numbers.
bool ext3_truncatable(struct inode *inode)
{
	if (inode->i_flags & 0xC)
		return false;
	if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
		return true;
	if (S_ISLNK(inode->i_mode))
		return !ext3_is_inline_symlink(inode);
	return false;
}

void ext3_truncate(struct inode *inode)
{
	if (!ext3_truncatable(inode))
		return;
	struct super_block *sb = inode->i_sb;
	struct ext3_incore_inode *ei = EXT3_I(inode);
	struct address_space *mapping = inode->i_mapping;
	struct page *page = nullptr;
	unsigned blocksize = sb->s_blocksize;
	int addr_per_block = 1 << EXT3_SB(sb)->s_addr_per_block_bits;
	u32 *i_data = ei->i_data;

	// The page is locked before the handle starts; waiting for a page lock inside a transaction
	// could deadlock.
	if (inode->i_size & (blocksize - 1)) {
		page = find_or_create_page(mapping, (unsigned long)(inode->i_size >> PAGE_SHIFT), GFP_NOFS);
		if (!page)
			return;
	}
	struct journal_handle *handle = ext3_journal_start_sb(sb, ext3_truncate_credits(inode));
	if (IS_ERR(handle)) {
		ext3_report_errno(sb, "start_transaction", (int)PTR_ERR(handle));
		if (page) {
			unlock_page(page);
			page_cache_release(page);
		}
		return;
	}
	// Rounded up, so it is the first block to go: size 5000 with 1024-byte blocks gives 5.
	u64 last_block = ((u64)inode->i_size + blocksize - 1) >> sb->s_blocksize_bits;
	if (page)
		(void)ext3_block_truncate_page(handle, page, mapping, inode->i_size);
	int offsets[4];
	int n = ext3_block_to_path(inode, (long)last_block, offsets, nullptr);
	if (!n)
		goto out_stop;
	// Must come before the first block is freed; if it fails, no block has been freed.
	if (ext3_orphan_add(handle, inode))
		goto out_stop;
	ei->i_disksize = inode->i_size;
	mutex_lock(&ei->truncate_mutex);
	if (n == 1) {
		ext3_free_data(handle, inode, nullptr, i_data + offsets[0], i_data + EXT3_NDIR_BLOCKS);
	} else {
		struct trunc_chain chain[4] = {};
		u32 nr = 0;
		struct trunc_chain *partial = find_shared(inode, n, offsets, chain, &nr);
		if (nr) {
			if (partial == chain) {
				ext3_free_branches(handle, inode, nullptr, &nr, &nr + 1, n - 1);
				*partial->p = 0;
			} else {
				// The depth falls by one for each step down the chain: with n = 3, an entry found
				// at chain + 1 has depth 1.
				ext3_free_branches(handle, inode, partial->bh, partial->p, partial->p + 1,
					      n - 1 - (int)(partial - chain));
			}
		}
		// At each level on the way up, frees everything after the kept pointer, then drops the
		// reference that find_shared left.
		while (partial > chain) {
			ext3_free_branches(handle, inode, partial->bh, partial->p + 1,
				      (u32 *)partial->bh->data + addr_per_block, n - 1 - (int)(partial - chain));
			brelse(partial->bh);
			partial--;
		}
	}
	// Enters at the slot that the path began with and falls through the larger trees after it. A
	// cut among the direct blocks frees all three trees; one under EXT3_IND_BLOCK skips the first.
	switch (offsets[0]) {
	default: {
		u32 nr = i_data[EXT3_IND_BLOCK];
		if (nr) {
			ext3_free_branches(handle, inode, nullptr, &nr, &nr + 1, 1);
			i_data[EXT3_IND_BLOCK] = 0;
		}
	}
		[[fallthrough]];
	case EXT3_IND_BLOCK: {
		u32 nr = i_data[EXT3_DIND_BLOCK];
		if (nr) {
			ext3_free_branches(handle, inode, nullptr, &nr, &nr + 1, 2);
			i_data[EXT3_DIND_BLOCK] = 0;
		}
	}
		[[fallthrough]];
	case EXT3_DIND_BLOCK: {
		u32 nr = i_data[EXT3_TIND_BLOCK];
		if (nr) {
			ext3_free_branches(handle, inode, nullptr, &nr, &nr + 1, 3);
			i_data[EXT3_TIND_BLOCK] = 0;
		}
	}
		[[fallthrough]];
	case EXT3_TIND_BLOCK:
		break;
	}
	ext3_window_discard(inode);
	mutex_unlock(&ei->truncate_mutex);
	inode->i_mtime = inode->i_ctime = {(long)get_seconds(), 0};
	if (!ext3_defer_inode_mark(handle, inode))
		(void)ext3_mark_inode_changed(handle, inode);
	if (ext3_inode_sync(inode))
		handle->h_sync = 1;
out_stop:
	// An inode without links stays on the orphan list, because its deletion is still to be
	// finished.
	if (inode->i_nlink)
		ext3_orphan_del(handle, inode);
	(void)ext3_journal_end("ext3_truncate", handle);
}
