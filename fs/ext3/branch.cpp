// The block map of an inode: reading a branch down to a data block, and
// allocating the missing part of a branch and splicing it in, so that a
// failure never leaves a partial branch linked.
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jbd.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/time.h>

#include "ext3_internal.h"

namespace {

// One step on the path from the inode to a data block. Element 0 points into i_data and has no
// buffer; each later element points into the indirect block numbered by the key before it, and
// holds a reference on that buffer. Keeping the key beside the pointer lets a path read without a
// lock be checked again later.
struct chain {
	u32 *p;		      // where the pointer lies
	u32 key;	      // what it held when read
	struct buffer_head *bh; // the indirect block holding p (none in the inode)
};

void add_chain(struct chain *c, struct buffer_head *bh, u32 *v)
{
	c->p = v;
	c->key = *v;
	c->bh = bh;
}

// Both ends are included. A slot that no longer holds its recorded key means the path changed
// after it was read, so nothing found below it can be relied on.
bool ext3_chain_intact(const struct chain *from, const struct chain *to)
{
	for (; from <= to; from++)
		if (__atomic_load_n(from->p, __ATOMIC_RELAXED) != from->key)
			return false;
	return true;
}

// The first element whose key is 0, or none when the branch is complete.
struct chain *ext3_read_branch(struct inode *inode, int depth, const int *offsets, struct chain chain[4], int *err)
{
	struct super_block *sb = inode->i_sb;
	struct chain *p = chain;
	*err = 0;
	add_chain(chain, nullptr, EXT3_I(inode)->i_data + *offsets);
	if (!p->key)
		return p;
	while (--depth) {
		// The number came from disk, so it is checked before it is used for a read. Elements
		// already in the chain keep their buffers on this and every other early return; the caller
		// walks back from the returned element to release them.
		if (p->key >= EXT3_SB(sb)->s_es->blocks_count) {
			ext3_report_error(sb, "ext3_get_branch", "block %u of inode %lu beyond the filesystem", p->key,
					  inode->i_ino);
			*err = -EIO;
			return p;
		}
		struct buffer_head *bh = __bread(sb->s_bdev, p->key, sb->s_blocksize);
		if (!bh) {
			*err = -EIO;
			return p;
		}
		// The path may have changed while the block was being read. The new buffer is not in the
		// chain yet, so it has to be released here.
		if (!ext3_chain_intact(chain, p)) {
			brelse(bh);
			*err = -EAGAIN;
			return p;
		}
		add_chain(++p, bh, (u32 *)bh->data + *++offsets);
		if (!p->key)
			return p;
	}
	// With a complete branch, chain[depth - 1].key is the data block's number.
	return nullptr;
}

// Chooses a goal near related blocks: the closest earlier pointer in the same map block, else the
// indirect block itself, else a spot in the inode's own group.
u64 find_near(struct inode *inode, struct chain *ind)
{
	struct ext3_incore_inode *ei = EXT3_I(inode);
	u32 *start = ind->bh ? (u32 *)ind->bh->data : ei->i_data;
	for (u32 *p = ind->p - 1; p >= start; p--)
		if (*p)
			return *p;
	if (ind->bh)
		return ind->bh->blocknr;
	struct ext3_fs_info *sbi = EXT3_SB(inode->i_sb);
	u64 bg_start = (u64)ei->i_block_group * sbi->s_blocks_per_group + sbi->s_es->first_data_block;
	// Spreads tasks over sixteen parts of the group so that their files interleave less. With
	// 32768 blocks per group, pid 35 gives 3 * 2048, or 6144 blocks into the group.
	u64 colour = (u64)(current->pid % 16) * (sbi->s_blocks_per_group / 16);
	return bg_start + colour;
}

u64 ext3_pick_goal(struct inode *inode, u64 block, struct chain *partial)
{
	struct ext3_alloc_info *ai = EXT3_I(inode)->i_block_alloc_info;
	// A write continuing right after the last allocation asks for the next physical block; a
	// last_physical of 0 means there is nothing to continue.
	if (ai && block == (u64)ai->last_logical + 1 && ai->last_physical)
		return ai->last_physical + 1;
	return find_near(inode, partial);
}

unsigned long ext3_blocks_to_map(int k, unsigned long maxblocks, int boundary, struct chain *partial)
{
	// A missing indirect block means that all its slots will be free, so only the request and the
	// end of that block limit the run. With maxblocks 8 and boundary 3 the result is 4.
	if (k > 0)
		return maxblocks < (unsigned long)boundary + 1 ? maxblocks : (unsigned long)boundary + 1;
	unsigned long count = 1;
	// Here the map block exists, so the run must also stop at the first slot already in use.
	while (count < maxblocks && count <= (unsigned long)boundary && !partial->p[count])
		count++;
	return count;
}

// Allocates k indirect blocks then data blocks; the data run's length, or
// a negative error with nothing kept.
long ext3_alloc_run(struct journal_handle *handle, struct inode *inode, u64 goal, int k, unsigned long target,
	       u64 *new_blocks)
{
	int index = 0, err = 0;
	unsigned long want = target + (unsigned long)k, got_data = 0;
	while (true) {
		unsigned long count = want;
		u64 cur = ext3_new_blocks(handle, inode, goal, &count, &err);
		if (err)
			goto failed;
		want -= count;
		// The first k blocks obtained become indirect blocks, whatever runs they arrive in. With k
		// 2 and target 4, a first run of only block 100 fills one; a second run of five from 101
		// supplies the other and data blocks 102 to 105.
		while (index < k && count) {
			new_blocks[index++] = cur++;
			count--;
		}
		// The first run with blocks left over ends the search, even if it is shorter than the
		// target, because the data must be contiguous.
		if (count) {
			new_blocks[index] = cur;
			got_data = count;
			break;
		}
		goal = cur;
	}
	return (long)got_data;
failed:
	// The loop ends as soon as data blocks are obtained, so only indirect blocks can be held here.
	for (int i = 0; i < index; i++)
		ext3_free_blocks(handle, inode, new_blocks[i], 1);
	return err;
}

int alloc_branch(struct journal_handle *handle, struct inode *inode, int k, u64 goal, const int *offsets,
		 struct chain *branch, unsigned long *count)
{
	struct super_block *sb = inode->i_sb;
	u64 new_blocks[4] = {};
	long num = ext3_alloc_run(handle, inode, goal, k, *count, new_blocks);
	if (num < 0)
		return (int)num;
	int err = 0, n;
	branch[0].key = (u32)new_blocks[0];
	for (n = 1; n <= k; n++) {
		struct buffer_head *bh = __getblk(sb->s_bdev, new_blocks[n - 1], sb->s_blocksize);
		if (!bh) {
			err = -EIO;
			goto failed;
		}
		branch[n].bh = bh;
		lock_buffer(bh);
		err = __ext3_journal_get_create_access("ext3_alloc_branch", handle, bh);
		if (err) {
			unlock_buffer(bh);
			brelse(bh);
			branch[n].bh = nullptr;
			goto failed;
		}
		// Old contents would otherwise be taken for block pointers. The buffer stays locked until
		// it is zeroed, filled and marked up to date.
		memset(bh->data, 0, bh->size);
		branch[n].p = (u32 *)bh->data + offsets[n];
		branch[n].key = (u32)new_blocks[n];
		*branch[n].p = branch[n].key;
		// Only the lowest indirect block points at data, so the rest of the run goes into its
		// following slots.
		if (n == k)
			for (long i = 1; i < num; i++)
				branch[n].p[i] = (u32)(new_blocks[n] + (u64)i);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		err = __ext3_journal_dirty_metadata("ext3_alloc_branch", handle, bh);
		if (err) {
			// Makes the cleanup include this buffer, which is still in the branch; the earlier
			// failures have already dropped theirs.
			n++;
			goto failed;
		}
	}
	*count = (unsigned long)num;
	return 0;
failed:
	// Starts at 1 because branch[0].bh belongs to the caller's existing path.
	for (int i = 1; i < n; i++) {
		if (branch[i].bh) {
			(void)__ext3_journal_forget("ext3_alloc_branch", handle, branch[i].bh);
			branch[i].bh = nullptr;
		}
	}
	for (int i = 0; i < k; i++)
		ext3_free_blocks(handle, inode, new_blocks[i], 1);
	ext3_free_blocks(handle, inode, new_blocks[k], (unsigned long)num);
	return err;
}

int splice_branch(struct journal_handle *handle, struct inode *inode, u64 block, struct chain *where, int num,
		  unsigned long blks)
{
	struct ext3_alloc_info *ai = EXT3_I(inode)->i_block_alloc_info;
	int err = 0;
	// The journal must grant write access before the indirect block changes. A slot in the inode
	// has no buffer and reaches the disk through the inode update below.
	if (where->bh) {
		err = __ext3_journal_get_write_access("ext3_splice_branch", handle, where->bh);
		if (err)
			goto failed;
	}
	*where->p = where->key;
	// Without new indirect blocks the data pointers lie beside this slot: key 500 and blks 3 put
	// 501 and 502 in the next two. Otherwise alloc_branch() has already written them.
	if (num == 0 && blks > 1) {
		u32 current_block = where->key + 1;
		for (unsigned long i = 1; i < blks; i++)
			where->p[i] = current_block++;
	}
	// Feeds ext3_pick_goal(): mapping 4 blocks from logical 10 at physical 500 records 13 and 503,
	// so a request for 14 aims at 504.
	if (ai) {
		ai->last_logical = (u32)(block + blks - 1);
		ai->last_physical = where[num].key + blks - 1;
	}
	inode->i_ctime = {(long)get_seconds(), 0};
	if (!ext3_defer_inode_mark(handle, inode))
		(void)ext3_mark_inode_changed(handle, inode);
	if (where->bh) {
		err = __ext3_journal_dirty_metadata("ext3_splice_branch", handle, where->bh);
		if (err)
			goto failed;
	}
	return 0;
failed:
	// The buffer in where[i] is the block numbered by where[i - 1].key, hence the shifted index.
	for (int i = 1; i <= num; i++) {
		(void)__ext3_journal_forget("ext3_splice_branch", handle, where[i].bh);
		where[i].bh = nullptr;
		ext3_free_blocks(handle, inode, where[i - 1].key, 1);
	}
	ext3_free_blocks(handle, inode, where[num].key, blks);
	return err;
}

} // namespace

// Returns the number of blocks mapped, 0 for a hole when not creating, or a negative error. The
// look-up runs without a lock first; truncate_mutex is taken only when blocks may have to be
// allocated.
int ext3_map_block_run(struct journal_handle *handle, struct inode *inode, u64 iblock, unsigned long maxblocks,
		       struct buffer_head *bh_result, int create, int extend_disksize)
{
	struct ext3_incore_inode *ei = EXT3_I(inode);
	int offsets[4], boundary = 0, err = -EIO;
	struct chain chain[4] = {}, *partial;
	u64 first_block = 0;
	unsigned long count = 0;
	int depth = ext3_block_to_path(inode, (long)iblock, offsets, &boundary);
	if (!depth)
		return -EIO;
	partial = ext3_read_branch(inode, depth, offsets, chain, &err);
	if (!partial) {
		first_block = chain[depth - 1].key;
		clear_buffer_new(bh_result);
		count = 1;
		while (count < maxblocks && count <= (unsigned long)boundary) {
			// Rechecked for each block, since a concurrent change could make the next pointer
			// meaningless. Pointers 700, 701, 702, 900 give a run of 3.
			if (!ext3_chain_intact(chain, chain + depth - 1)) {
				err = -EAGAIN;
				count = 0;
				break;
			}
			u32 blk = chain[depth - 1].p[count];
			if (blk == first_block + count)
				count++;
			else
				break;
		}
		if (err != -EAGAIN)
			goto got_it;
		partial = chain + depth - 1;
	}
	if (!create || err == -EIO)
		goto cleanup;

	mutex_lock(&ei->truncate_mutex);
	// The first look-up was unlocked, so under the mutex a changed path is released and read again
	// from the inode.
	if (err == -EAGAIN || !ext3_chain_intact(chain, partial)) {
		while (partial > chain) {
			brelse(partial->bh);
			partial--;
		}
		partial = ext3_read_branch(inode, depth, offsets, chain, &err);
		// Another task completed the branch in the meantime: its block is used, as a run of one.
		if (!partial) {
			count = 1;
			mutex_unlock(&ei->truncate_mutex);
			if (err)
				goto cleanup;
			clear_buffer_new(bh_result);
			first_block = chain[depth - 1].key;
			goto got_it;
		}
		if (err) {
			mutex_unlock(&ei->truncate_mutex);
			goto cleanup;
		}
	}
	if (S_ISREG(inode->i_mode) && !ei->i_block_alloc_info)
		ext3_alloc_info_init(inode);
	{
		u64 goal = ext3_pick_goal(inode, iblock, partial);
		// The number of indirect blocks missing below the empty slot: depth 3 with the gap at
		// chain[1] gives 1; a gap in the last element gives 0.
		int k = (int)(chain + depth - partial - 1);
		count = ext3_blocks_to_map(k, maxblocks, boundary, partial);
		err = alloc_branch(handle, inode, k, goal, offsets + (partial - chain), partial, &count);
		if (!err)
			err = splice_branch(handle, inode, iblock, partial, k, count);
		if (!err && extend_disksize && inode->i_size > ei->i_disksize)
			ei->i_disksize = inode->i_size;
		mutex_unlock(&ei->truncate_mutex);
		if (err)
			goto cleanup;
		set_buffer_new(bh_result);
		first_block = chain[depth - 1].key;
	}
got_it:
	map_bh(bh_result, inode->i_sb->s_bdev, first_block);
	// The run reaches the last slot of its map block, so the block after it needs another part of
	// the map.
	if (count > (unsigned long)boundary)
		set_buffer_boundary(bh_result);
	err = (int)count;
	partial = chain + depth - 1;
cleanup:
	// Stops before chain[0], which never has a buffer.
	while (partial > chain) {
		brelse(partial->bh);
		partial--;
	}
	return err;
}

int ext3_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh_result, int create)
{
	struct journal_handle *handle = journal_current_handle();
	// The buffer's size carries the request in and the result out: with 4096-byte blocks, 16384
	// asks for 4, and a run of 3 returns 12288.
	unsigned long max_blocks = bh_result->size >> inode->i_blkbits;
	bool started = false;
	if (create && !handle) {
		// Direct I/O maps outside any handle: a bounded run in a handle of its own.
		if (max_blocks > 4096)
			max_blocks = 4096;
		handle = ext3_journal_start_sb(inode->i_sb, 25);
		if (IS_ERR(handle))
			return (int)PTR_ERR(handle);
		started = true;
	}
	if (!max_blocks)
		max_blocks = 1;
	int ret = ext3_map_block_run(handle, inode, iblock, max_blocks, bh_result, create, 0);
	if (ret > 0) {
		bh_result->size = (u64)ret << inode->i_blkbits;
		ret = 0;
	}
	// A handle started here is ended even when mapping failed, and the mapping's error takes
	// precedence.
	if (started) {
		int err = ext3_journal_end("ext3_get_block", handle);
		if (!ret)
			ret = err;
	}
	return ret;
}

struct buffer_head *ext3_getblk(struct journal_handle *handle, struct inode *inode, long block, int create, int *errp)
{
	// Only carries the mapping result; the real buffer is looked up afterwards by block number.
	struct buffer_head dummy;
	memset(&dummy, 0, sizeof(dummy));
	dummy.size = inode->i_sb->s_blocksize;
	int err = ext3_map_block_run(handle, inode, (u64)block, 1, &dummy, create, 1);
	if (err > 1) {
		printk(KERN_WARNING "ext3_getblk: mapped %d blocks for one\n", err);
		err = 0;
	}
	*errp = err;
	// A hole returns null with *errp 0, which callers can tell apart from a failure.
	if (err <= 0 || !buffer_mapped(&dummy)) {
		if (err > 0)
			*errp = 0;
		return nullptr;
	}
	*errp = 0;
	struct buffer_head *bh = __getblk(inode->i_sb->s_bdev, dummy.blocknr, inode->i_sb->s_blocksize);
	if (!bh) {
		*errp = -EIO;
		return nullptr;
	}
	// A newly allocated block has no valid contents on disk, so it is zeroed and journalled
	// instead of being read.
	if (buffer_new(&dummy)) {
		lock_buffer(bh);
		int fatal = __ext3_journal_get_create_access("ext3_getblk", handle, bh);
		if (!fatal && !buffer_uptodate(bh)) {
			memset(bh->data, 0, inode->i_sb->s_blocksize);
			set_buffer_uptodate(bh);
		}
		unlock_buffer(bh);
		if (!fatal)
			fatal = __ext3_journal_dirty_metadata("ext3_getblk", handle, bh);
		if (fatal) {
			*errp = fatal;
			brelse(bh);
			return nullptr;
		}
	}
	return bh;
}

struct buffer_head *ext3_read_block(struct journal_handle *handle, struct inode *inode, long block, int create,
				    int *errp)
{
	struct buffer_head *bh = ext3_getblk(handle, inode, block, create, errp);
	if (!bh || buffer_uptodate(bh))
		return bh;
	lock_buffer(bh);
	// Another task may have read the block while this one waited for the lock.
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return bh;
	}
	// What the disk holds now has not been checked.
	clear_buffer_state(bh, BH_DirChecked);
	if (bh_submit_read(bh) < 0) {
		brelse(bh);
		*errp = -EIO;
		return nullptr;
	}
	return bh;
}
