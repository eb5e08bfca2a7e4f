// Block allocation: bitmaps searched group by group from a goal, served
// from a file's reservation window when it has one, and freeing that keeps
// a freed block unusable until the transaction that freed it commits.
#include <quarn/bitops.h>
#include <quarn/buffer_head.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/identity.h>
#include <quarn/jbd.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/writeback.h>

#include "ext3_internal.h"

namespace {

// Hands out and takes back disk blocks by changing per-group bitmaps under a journal handle.
// ext3_new_blocks chooses the groups, try_to_allocate_with_rsv obtains journal access and a
// reservation window, and ext3_alloc_in_group claims the bits. Windows sit in one red-black tree
// per file system, changed under s_rsv_window_lock; they hold absolute block numbers, while the
// bitmap helpers work with bits relative to the group. A window only steers the search: a block is
// taken when its bit is claimed. Freeing goes through ext3_free_blocks_sb, which splits a range at
// group boundaries.
u64 group_first_block(struct ext3_fs_info *sbi, unsigned long group)
{
	return (u64)group * sbi->s_blocks_per_group + sbi->s_es->first_data_block;
}

// Groups whose numbers differ by a multiple of EXT3_GROUP_LOCKS share one lock, so code holding
// one group's lock must not take another's: it may be the same spinlock.
spinlock_t *group_lock(struct ext3_fs_info *sbi, unsigned long group)
{
	return &sbi->s_group_lock[group % EXT3_GROUP_LOCKS];
}

// Blocks the group's bitmap covers: the last group may be short.
unsigned long group_blocks(struct ext3_fs_info *sbi, unsigned long group)
{
	u64 first = group_first_block(sbi, group);
	u64 end = first + sbi->s_blocks_per_group;
	// With 100 blocks per group, first_data_block 0 and blocks_count 250, group 2 starts at 200
	// and its end is cut from 300 to 250, giving 50 blocks.
	if (end > sbi->s_es->blocks_count)
		end = sbi->s_es->blocks_count;
	return (unsigned long)(end - first);
}

// The range is half open, so first + len is outside it and a zero len matches nothing.
bool in_range(u64 b, u64 first, u64 len) { return b >= first && b < first + len; }

// Checks that the group's own metadata, meaning the block bitmap, the inode bitmap and each inode
// table block, lies inside the group and is marked used in the bitmap. The first block that fails
// is reported.
bool ext3_valid_block_bitmap(struct super_block *sb, struct ext3_disk_group *gd, unsigned long group,
			struct buffer_head *bh)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	u64 first = group_first_block(sbi, group);
	auto *map = (const unsigned long *)bh->data;
	u64 bad = 0;
	u64 off = gd->block_bitmap - first;
	// The subtraction is unsigned, so a block below first would wrap to a huge offset. The tests
	// before test_bit keep it from reading beyond the group's bits.
	if (gd->block_bitmap < first || off >= sbi->s_blocks_per_group || !test_bit(off, map)) {
		bad = gd->block_bitmap;
	} else if (off = gd->inode_bitmap - first;
		   gd->inode_bitmap < first || off >= sbi->s_blocks_per_group || !test_bit(off, map)) {
		bad = gd->inode_bitmap;
	} else {
		off = gd->inode_table - first;
		for (unsigned long i = 0; i < sbi->s_itb_per_group; i++)
			if (gd->inode_table < first || off + i >= sbi->s_blocks_per_group || !test_bit(off + i, map)) {
				bad = gd->inode_table;
				break;
			}
	}
	if (!bad)
		return true;
	ext3_report_error(sb, "read_block_bitmap", "Invalid block bitmap - block_group = %lu, block = %llu", group,
			  (unsigned long long)bad);
	return false;
}

// A block must be free in two views: the live bitmap, and the committed copy the journal keeps. A
// block freed by a transaction that has not committed is clear in the first but still set in the
// second, and reusing it early could destroy data that a crash would bring back into use.
bool ext3_block_allocatable(int nr, struct buffer_head *bh)
{
	if (test_bit((unsigned long)nr, (const unsigned long *)bh->data))
		return false;
	return journal_committed_bit(bh, (unsigned long)nr) != 1;
}

// Looks for a clear bit in [start, max) of the live bitmap only and gives -1 if there is none.
// Callers must still check the committed copy.
int find_next_zero(struct buffer_head *bh, int max, int start)
{
	if (start >= max)
		return -1;
	unsigned long n = find_next_zero_bit((const unsigned long *)bh->data, (unsigned long)max, (unsigned long)start);
	return n < (unsigned long)max ? (int)n : -1;
}

// Alternates between the two views until one bit is clear in both, or returns -1 at max.
int ext3_bitmap_next_free_both(int start, struct buffer_head *bh, int max)
{
	while (start < max) {
		int next = find_next_zero(bh, max, start);
		if (next < 0)
			return -1;
		if (ext3_block_allocatable(next, bh))
			return next;
		// The live bit is clear but the committed one is not, so the search jumps to the next bit
		// clear in the committed copy. If bit 10 is held there and 14 is the next clear one, the
		// live search resumes at 14. The fallback to next + 1 guarantees progress.
		unsigned long c = journal_committed_next_zero(bh, (unsigned long)max, (unsigned long)next);
		start = c > (unsigned long)next ? (int)c : next + 1;
	}
	return -1;
}

// Searches in three stages: the rest of the 64-bit word holding start, then a wholly free byte,
// then any single free bit. The first keeps new blocks close to the goal, the second favours
// places with room for a longer run.
int ext3_find_free_near(int start, struct buffer_head *bh, int max)
{
	if (start > 0) {
		// Rounds up to a multiple of 64: start 70 gives 128, so bits 70 to 127 are tried. A start
		// already on a multiple, such as 64, gives an empty range and this stage finds nothing.
		int end = (start + 63) & ~63;
		if (end > max)
			end = max;
		int here = find_next_zero(bh, end, start);
		if (here >= 0 && ext3_block_allocatable(here, bh))
			return here;
	}
	int here = start > 0 ? start : 0;
	const auto *bytes = (const u8 *)bh->data;
	for (int byte = here >> 3; byte < (max + 7) >> 3; byte++) {
		if (bytes[byte])
			continue;
		int bit = byte << 3;
		// The byte holding start may begin before it: start 13 lies in byte 1, whose first bit is
		// 8. Such a hit is refused, and the bit search below takes over from 13.
		if (bit < max && bit >= start && ext3_block_allocatable(bit, bh))
			return bit;
		// Only the first empty byte is tried; if it cannot be used, the slower search over both
		// views decides.
		break;
	}
	return ext3_bitmap_next_free_both(here, bh, max);
}

// A bit the committing transaction still holds as used is not free.
bool ext3_claim_bit(struct buffer_head *bh, int nr) { return journal_claim_bit(bh, (unsigned long)nr); }

// Claims a run inside one group; the group-relative first block or -1.
int ext3_alloc_in_group(struct super_block *sb, unsigned long group, struct buffer_head *bh, int goal,
		   unsigned long *count, struct ext3_window *win)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	u64 first = group_first_block(sbi, group);
	int start, end;
	if (win) {
		// Clips the window to this group and makes it relative. With first 1000 and a window of
		// 1010 to 1017, start is 10 and end is 18. The window must overlap the group, or the
		// unsigned subtraction for the end would wrap.
		start = win->first > first ? (int)(win->first - first) : 0;
		u64 e = win->last - first + 1;
		end = e < sbi->s_blocks_per_group ? (int)e : (int)sbi->s_blocks_per_group;
		// A goal outside the window is dropped, so that the search starts at the window's
		// beginning.
		if (!(goal >= start && goal < end))
			goal = -1;
	} else {
		start = goal > 0 ? goal : 0;
		end = (int)sbi->s_blocks_per_group;
	}
	int blocks = (int)group_blocks(sbi, group);
	if (end > blocks)
		end = blocks;
	if (start >= end) {
		*count = 0;
		return -1;
	}
	for (;;) {
		if (goal < 0 || !ext3_block_allocatable(goal, bh)) {
			goal = ext3_find_free_near(start, bh, end);
			if (goal < 0)
				break;
			// An empty byte may have free bits just before it, so the start is moved back over up
			// to seven of them, never below start. This avoids leaving a small hole in front of
			// the run. A window already fixes where the run should begin, so it is skipped there.
			if (!win)
				for (int i = 0; i < 7 && goal > start && ext3_block_allocatable(goal - 1, bh); i++)
					goal--;
		}
		start = goal;
		// The earlier test took no lock, so another task may have claimed the bit meanwhile. The
		// search then moves on by one bit.
		if (!ext3_claim_bit(bh, goal)) {
			start++;
			goal++;
			if (goal >= end)
				break;
			continue;
		}
		unsigned long got = 1;
		// The run grows one block at a time and stops at the first block that is taken, at end, or
		// at the wanted count. Callers must therefore accept fewer blocks than they asked for.
		while (got < *count && goal + (int)got < end && ext3_block_allocatable(goal + (int)got, bh) &&
		       ext3_claim_bit(bh, goal + (int)got))
			got++;
		*count = got;
		return goal;
	}
	*count = 0;
	return -1;
}

// Returns the window containing goal or, failing that, the nearest one before it. Null means that
// the tree is empty or every window starts after goal. The caller holds s_rsv_window_lock.
struct ext3_window *ext3_window_search(struct rb_root *root, u64 goal)
{
	struct rb_node *n = root->rb_node;
	struct ext3_window *w = nullptr;
	while (n) {
		w = rb_entry(n, struct ext3_window, node);
		if (goal < w->first)
			n = n->rb_left;
		else if (goal > w->last)
			n = n->rb_right;
		else
			return w;
	}
	// The descent can end on a neighbour from either side. If it ended on a window after goal, the
	// one before that is the wanted predecessor.
	if (w && w->first > goal) {
		struct rb_node *p = rb_prev(&w->node);
		w = p ? rb_entry(p, struct ext3_window, node) : nullptr;
	}
	return w;
}

// Inserts by first block; the caller holds s_rsv_window_lock. A start that falls inside an
// existing window means the tree is already inconsistent, so it dumps the map and panics.
void ext3_rsv_window_add(struct super_block *sb, struct ext3_window *win)
{
	struct rb_root *root = &EXT3_SB(sb)->s_rsv_window_root;
	struct rb_node **p = &root->rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		auto *w = rb_entry(parent, struct ext3_window, node);
		if (win->first < w->first) {
			p = &(*p)->rb_left;
		} else if (win->first > w->last) {
			p = &(*p)->rb_right;
		} else {
			ext3_window_map_dump(root, 1, "ext3_rsv_window_add");
			panic("ext3_rsv_window_add: overlapping reservation windows");
		}
	}
	rb_link_node(&win->node, parent, p);
	rb_insert_color(&win->node, root);
}

// Clearing last is what marks the window as empty for window_empty. goal_size is kept, so the next
// window of the file still uses the size it has grown to. Needs s_rsv_window_lock and a window
// that is in the tree.
void ext3_window_remove(struct super_block *sb, struct ext3_window *win)
{
	win->first = win->last = 0;
	win->hits = 0;
	rb_erase(&win->node, &EXT3_SB(sb)->s_rsv_window_root);
}

bool window_empty(const struct ext3_window *w) { return w->last == 0; }

// True if the window overlaps the group and, when a goal is given, contains it. A negative goal
// means no preference, so overlap alone is enough.
bool ext3_goal_in_reservation(const struct ext3_window *w, int goal, unsigned long group, struct ext3_fs_info *sbi)
{
	u64 first = group_first_block(sbi, group), last = first + sbi->s_blocks_per_group - 1;
	if (w->first > last || w->last < first)
		return false;
	return goal < 0 || (first + (u64)goal >= w->first && first + (u64)goal <= w->last);
}

// Finds a gap of the window's goal size from start on, under the window lock.
int find_window(struct ext3_window *my, u64 start, struct ext3_window *head, u64 last, struct super_block *sb)
{
	u64 cur = start, size = my->goal_size;
	struct ext3_window *rsv = head, *prev = nullptr;
	if (!rsv) {
		// The goal lies before every window: the gap must end before the first.
		struct rb_node *f = rb_first(&EXT3_SB(sb)->s_rsv_window_root);
		if (!f)
			goto found;
		rsv = rb_entry(f, struct ext3_window, node);
		if (cur + size <= rsv->first)
			goto found;
	}
	// Walks from window to window, moving cur past each one, until the gap before the next window
	// holds size blocks or no window follows. Only the start of the gap is checked against last,
	// so a window may run on past the end of the group.
	for (;;) {
		if (cur <= rsv->last)
			cur = rsv->last + 1;
		if (cur > last)
			return -1;
		prev = rsv;
		struct rb_node *next = rb_next(&rsv->node);
		rsv = next ? rb_entry(next, struct ext3_window, node) : nullptr;
		if (!rsv || cur + size <= rsv->first)
			break;
	}
found:
	// If the gap directly follows this file's own window, the window keeps its place in the tree
	// order and its bounds can be changed in place. Otherwise it must leave the tree before its
	// key changes and be inserted again afterwards.
	if (prev != my && !window_empty(my))
		ext3_window_remove(sb, my);
	my->first = cur;
	my->last = cur + size - 1;
	my->hits = 0;
	if (prev != my)
		ext3_rsv_window_add(sb, my);
	return 0;
}

// Reserves a window for the file that contains at least one allocatable block of this group, and
// returns 0. On -1 the group has nothing suitable from the goal on, and the caller moves to
// another group.
int ext3_new_window(struct super_block *sb, struct ext3_window *my, int goal, unsigned long group, struct buffer_head *bh)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	u64 first = group_first_block(sbi, group), last = first + group_blocks(sbi, group) - 1;
	u64 start = first + (goal > 0 ? (u64)goal : 0);
	if (!window_empty(my)) {
		// The current window already reaches into the next group and the goal is not before it, so
		// this group is used up for the file. Failing here keeps the window for the group that
		// follows.
		if (my->first <= last && my->last > last && start >= my->first)
			return -1;
		u64 size = my->last - my->first + 1;
		// A window that was more than half used suggests sequential writing, so the next one
		// doubles. A window of 8 blocks with 5 hits turns a goal_size of 8 into 16; with 4 hits it
		// stays at 8.
		if (my->hits > size / 2) {
			my->goal_size *= 2;
			if (my->goal_size > EXT3_MAX_WINDOW)
				my->goal_size = EXT3_MAX_WINDOW;
		}
	}
	spin_lock(&sbi->s_rsv_window_lock);
	struct ext3_window *head = ext3_window_search(&sbi->s_rsv_window_root, start);
	for (;;) {
		if (find_window(my, start, head, last, sb) < 0) {
			if (!window_empty(my))
				ext3_window_remove(sb, my);
			spin_unlock(&sbi->s_rsv_window_lock);
			return -1;
		}
		// The bitmap scan can be long, so it runs without the spinlock. The window is already in
		// the tree by then, which keeps other files from reserving the same range.
		spin_unlock(&sbi->s_rsv_window_lock);
		int b = ext3_bitmap_next_free_both((int)(my->first - first), bh, (int)group_blocks(sbi, group));
		if (b < 0) {
			spin_lock(&sbi->s_rsv_window_lock);
			if (!window_empty(my))
				ext3_window_remove(sb, my);
			spin_unlock(&sbi->s_rsv_window_lock);
			return -1;
		}
		u64 at = first + (u64)b;
		// The first free block may lie beyond the window. The window is then moved: the search for
		// a gap starts again at that block, with this file's own window as the head.
		if (at >= my->first && at <= my->last)
			return 0;
		start = at;
		spin_lock(&sbi->s_rsv_window_lock);
		head = my;
	}
}

// Grows the window at its end by extra blocks, or up to the next window. With last 107, a next
// window at 112 and extra 8, the gap is 4 and last becomes 111.
void ext3_window_extend(struct ext3_window *my, u64 extra, struct super_block *sb)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	// Growing is only an optimisation, so a contended lock is not waited for; the allocation then
	// simply yields a shorter run.
	if (!spin_trylock(&sbi->s_rsv_window_lock))
		return;
	struct rb_node *n = rb_next(&my->node);
	if (!n) {
		my->last += extra;
	} else {
		auto *next = rb_entry(n, struct ext3_window, node);
		if (next->first - my->last - 1 >= extra)
			my->last += extra;
		else
			my->last = next->first - 1;
	}
	spin_unlock(&sbi->s_rsv_window_lock);
}

// Tries one group and returns a group-relative block. On -1, a zero *errp means that the group had
// no usable block and another can be tried, while a nonzero *errp is a journal failure that ends
// the allocation.
int try_to_allocate_with_rsv(struct super_block *sb, struct journal_handle *handle, unsigned long group,
			     struct buffer_head *bh, int goal, struct ext3_window *win, unsigned long *count,
			     int *errp)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	unsigned long wanted = *count;
	int ret;
	*errp = __ext3_journal_get_undo_access("ext3_try_to_allocate_with_rsv", handle, bh);
	if (*errp)
		return -1;
	if (!win) {
		ret = ext3_alloc_in_group(sb, group, bh, goal, count, nullptr);
		goto out;
	}
	ret = 0;
	for (;;) {
		// A new window is needed if there is none, if the last attempt inside it failed, or if the
		// goal lies elsewhere.
		if (window_empty(win) || ret < 0 || !ext3_goal_in_reservation(win, goal, group, sbi)) {
			// A window smaller than the request would cut the run short, so its target is raised
			// first, up to EXT3_MAX_WINDOW.
			if (win->goal_size < wanted)
				win->goal_size = (u32)(wanted < EXT3_MAX_WINDOW ? wanted : EXT3_MAX_WINDOW);
			ret = ext3_new_window(sb, win, goal, group, bh);
			if (ret < 0)
				break;
			// The free gap may start after the goal. The goal is then given up and the whole
			// window may be used.
			if (!ext3_goal_in_reservation(win, goal, group, sbi))
				goal = -1;
		} else if (goal >= 0) {
			u64 at = group_first_block(sbi, group) + (u64)goal;
			// Counts the blocks from the goal to the window's end. With last 107, goal block 104
			// and 8 wanted, 4 remain, so 4 more are requested.
			if (win->last - at + 1 < wanted)
				ext3_window_extend(win, wanted - (win->last - at + 1), sb);
		}
		u64 first = group_first_block(sbi, group);
		if (win->first > first + sbi->s_blocks_per_group - 1 || win->last < first) {
			ext3_window_map_dump(&sbi->s_rsv_window_root, 1, "ext3_try_to_allocate_with_rsv");
			panic("ext3: reservation window outside its group");
		}
		*count = wanted;
		ret = ext3_alloc_in_group(sb, group, bh, goal, count, win);
		if (ret >= 0) {
			// These hits decide in ext3_new_window whether the next window doubles.
			win->hits += (u32)*count;
			break;
		}
	}
out:
	if (ret >= 0) {
		*errp = __ext3_journal_dirty_metadata("ext3_try_to_allocate_with_rsv", handle, bh);
		if (*errp)
			return -1;
		return ret;
	}
	// Nothing was changed in the bitmap, so the journal access is given back instead of the buffer
	// being marked dirty.
	journal_release_buffer(handle, bh);
	return -1;
}

// i_blocks counts 512-byte sectors, so a 4096-byte block adds 8. A negative count gives the charge
// back.
void charge_bytes(struct inode *inode, s64 blocks)
{
	if (!inode)
		return;
	s64 sectors = blocks * (s64)(inode->i_sb->s_blocksize >> 9);
	spin_lock(&inode->i_lock);
	inode->i_blocks = (u64)((s64)inode->i_blocks + sectors);
	spin_unlock(&inode->i_lock);
	mark_inode_dirty(inode);
}

} // namespace

// Finds the descriptor in the blocks held in s_group_desc. No reference is taken, so callers must
// not release the buffer stored in *bh; they need it for journal access to the descriptor.
struct ext3_disk_group *ext3_get_group_desc(struct super_block *sb, unsigned long group, struct buffer_head **bh)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	if (group >= sbi->s_groups_count) {
		ext3_report_error(sb, "ext3_get_group_desc", "block_group >= groups_count - block_group = %lu, groups_count = %lu",
				  group, sbi->s_groups_count);
		return nullptr;
	}
	const unsigned long block = group >> sbi->s_desc_per_block_bits;
	// The mask works because the number of descriptors per block is a power of two. With 128 per
	// block, group 300 is in block 2 at offset 44.
	const unsigned long offset = group & (sbi->s_desc_per_block - 1);
	struct buffer_head *b = sbi->s_group_desc[block];
	if (!b) {
		ext3_report_error(sb, "ext3_get_group_desc",
				  "Group descriptor not loaded - block_group = %lu, group_desc = %lu, desc = %lu", group, block,
				  offset);
		return nullptr;
	}
	if (bh)
		*bh = b;
	return (struct ext3_disk_group *)b->data + offset;
}

// Adds up the descriptors without taking group locks, so the sum may be slightly stale while
// blocks are being allocated or freed. Groups without a descriptor are left out.
unsigned long ext3_sum_free_blocks(struct super_block *sb)
{
	unsigned long sum = 0;
	for (unsigned long g = 0; g < EXT3_SB(sb)->s_groups_count; g++)
		if (const struct ext3_disk_group *d = ext3_get_group_desc(sb, g, nullptr))
			sum += ext3_le16(d->free_blocks_count);
	return sum;
}

// Returns the bitmap buffer with a reference that the caller must drop with brelse. Null means a
// missing descriptor or a failed read; a bitmap that fails validation is reported but still
// returned.
struct buffer_head *read_block_bitmap(struct super_block *sb, unsigned long group)
{
	struct ext3_disk_group *gd = ext3_get_group_desc(sb, group, nullptr);
	if (!gd)
		return nullptr;
	struct buffer_head *bh = __getblk(sb->s_bdev, gd->block_bitmap, sb->s_blocksize);
	if (bh && buffer_uptodate(bh))
		return bh;
	if (bh) {
		lock_buffer(bh);
		// Another task may have completed the read while this one waited for the buffer lock.
		if (buffer_uptodate(bh)) {
			unlock_buffer(bh);
			return bh;
		}
		if (bh_submit_read(bh) < 0) {
			brelse(bh);
			bh = nullptr;
		}
	}
	if (!bh) {
		ext3_report_error(sb, "read_block_bitmap", "Cannot read block bitmap - block_group = %lu, block_bitmap = %u",
				  group, gd->block_bitmap);
		return nullptr;
	}
	ext3_valid_block_bitmap(sb, gd, group, bh);
	return bh;
}

// The zeroed structure already describes an empty window. If memory is short the inode simply has
// no info, and ext3_new_blocks allocates without a window.
void ext3_alloc_info_init(struct inode *inode)
{
	auto *ai = (struct ext3_alloc_info *)kzalloc(sizeof(struct ext3_alloc_info), GFP_NOFS);
	if (!ai)
		return;
	RB_CLEAR_NODE(&ai->win.node);
	// A goal_size of 0 switches reservation off for this inode, since ext3_new_blocks only uses a
	// window whose goal_size is above 0.
	ai->win.goal_size = (EXT3_SB(inode->i_sb)->s_mount_options & EXT3_MOUNT_RESERVATION) ? EXT3_DEFAULT_WINDOW : 0;
	EXT3_I(inode)->i_block_alloc_info = ai;
}

void ext3_window_discard(struct inode *inode)
{
	struct ext3_alloc_info *ai = EXT3_I(inode)->i_block_alloc_info;
	if (!ai || window_empty(&ai->win))
		return;
	struct ext3_fs_info *sbi = EXT3_SB(inode->i_sb);
	spin_lock(&sbi->s_rsv_window_lock);
	// The first test avoids the lock in the common case. It is repeated under the lock because
	// erasing a node that is no longer in the tree would corrupt it.
	if (!window_empty(&ai->win))
		ext3_window_remove(inode->i_sb, &ai->win);
	spin_unlock(&sbi->s_rsv_window_lock);
}

void ext3_discard_reservation(struct inode *inode)
{
	// The window's tree node is embedded in the structure freed next, so it must leave the tree
	// first.
	ext3_window_discard(inode);
	kfree(EXT3_I(inode)->i_block_alloc_info);
	EXT3_I(inode)->i_block_alloc_info = nullptr;
}

// Keeps the last r_blocks_count blocks for privileged tasks: those with CAP_SYS_RESOURCE, the
// reserved uid, or a member of the reserved group. A reserved gid of 0 grants nothing.
bool ext3_may_allocate(struct ext3_fs_info *sbi)
{
	s64 free = percpu_counter_read_positive(&sbi->s_freeblocks_counter);
	s64 root = sbi->s_es->r_blocks_count;
	if (free < root + 1 && !capable(CAP_SYS_RESOURCE) && sbi->s_reserved_uid != current->fsuid &&
	    (sbi->s_reserved_gid == 0 || !in_group_p(sbi->s_reserved_gid)))
		return false;
	return true;
}

// Committing can make recently freed blocks allocatable, so a failed allocation may be worth
// repeating. Starting from 0, retries passes for the values 0 to 3, which allows four attempts.
bool ext3_retry_after_commit(struct super_block *sb, int *retries)
{
	if (!ext3_may_allocate(EXT3_SB(sb)) || (*retries)++ > 3)
		return false;
	return journal_force_commit_nested(EXT3_SB(sb)->s_journal) != 0;
}

// Allocates up to *count contiguous blocks in one group and returns the first, storing the number
// obtained in *count. On failure it returns 0 with the reason in *errp.
u64 ext3_new_blocks(struct journal_handle *handle, struct inode *inode, u64 goal, unsigned long *count, int *errp)
{
	struct super_block *sb = inode->i_sb;
	*errp = -ENOSPC;
	if (!sb) {
		printk("ext3_new_block: nonexistent device");
		return 0;
	}
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	unsigned long wanted = *count;
	// The full request is charged before the search. Success refunds the part not obtained, and
	// the out path refunds everything, so each exit after this point must do one or the other.
	charge_bytes(inode, (s64)wanted);
	struct ext3_alloc_info *ai = EXT3_I(inode)->i_block_alloc_info;
	struct ext3_window *win = ai && ai->win.goal_size > 0 ? &ai->win : nullptr;
	struct buffer_head *bitmap = nullptr, *gdp_bh;
	struct ext3_disk_group *gdp;
	unsigned long group, goal_group, num;
	int grp_goal = -1, err = -ENOSPC;
	u64 ret = 0;

	if (!ext3_may_allocate(sbi))
		goto out;
	if (goal < es->first_data_block || goal >= es->blocks_count)
		goal = es->first_data_block;
	goal_group = (unsigned long)((goal - es->first_data_block) / sbi->s_blocks_per_group);
retry:
	group = goal_group;
	gdp = ext3_get_group_desc(sb, group, &gdp_bh);
	if (!gdp) {
		err = -EIO;
		goto out;
	}
	// The goal group has too few free blocks for a full window and the file has none yet, so it
	// allocates without one instead of being pushed to a distant group.
	if (win && gdp->free_blocks_count > 0 && gdp->free_blocks_count < win->goal_size && window_empty(win))
		win = nullptr;
	num = wanted;
	if (gdp->free_blocks_count > 0) {
		bitmap = read_block_bitmap(sb, group);
		if (!bitmap) {
			err = -EIO;
			goto out;
		}
		grp_goal = (int)((goal - es->first_data_block) % sbi->s_blocks_per_group);
		grp_goal = try_to_allocate_with_rsv(sb, handle, group, bitmap, grp_goal, win, &num, &err);
		if (err)
			goto out;
		if (grp_goal >= 0)
			goto allocated;
		brelse(bitmap);
		bitmap = nullptr;
	}
	// Visits the groups after the goal group, wrapping around, and ends with the goal group
	// itself. That last visit has no goal, so blocks before the original goal can be used too.
	for (unsigned long i = 0; i < sbi->s_groups_count; i++) {
		if (++group >= sbi->s_groups_count)
			group = 0;
		gdp = ext3_get_group_desc(sb, group, &gdp_bh);
		if (!gdp) {
			err = -EIO;
			goto out;
		}
		// While a window is in use, groups with no more than half of goal_size free are skipped,
		// as a window there would serve little. The pass without a window considers them.
		if (!gdp->free_blocks_count || (win && gdp->free_blocks_count <= win->goal_size / 2))
			continue;
		bitmap = read_block_bitmap(sb, group);
		if (!bitmap) {
			err = -EIO;
			goto out;
		}
		num = wanted;
		grp_goal = try_to_allocate_with_rsv(sb, handle, group, bitmap, -1, win, &num, &err);
		if (err)
			goto out;
		if (grp_goal >= 0)
			goto allocated;
		brelse(bitmap);
		bitmap = nullptr;
	}
	// Other files' reservations may have blocked every gap. A second pass without a window ignores
	// them, so ENOSPC is not returned merely because free space is reserved.
	if (win) {
		win = nullptr;
		goto retry;
	}
	err = -ENOSPC;
	goto out;

allocated:
	err = __ext3_journal_get_write_access("ext3_new_blocks", handle, gdp_bh);
	if (err)
		goto out;
	ret = group_first_block(sbi, group) + (u64)grp_goal;
	// Neither end of the run needs to lie in the inode table for them to collide: a run of 100 to
	// 119 encloses a table at 105 to 108. The last condition catches that case.
	if (in_range(gdp->block_bitmap, ret, num) || in_range(gdp->inode_bitmap, ret, num) ||
	    in_range(ret, gdp->inode_table, sbi->s_itb_per_group) ||
	    in_range(ret + num - 1, gdp->inode_table, sbi->s_itb_per_group) ||
	    (gdp->inode_table > ret && gdp->inode_table < ret + num)) {
		ext3_report_error(sb, "ext3_new_block", "Allocating block in system zone - blocks from %llu, length %lu",
				  (unsigned long long)ret, num);
		err = -ENOSPC;
		ret = 0;
		goto out;
	}
	if (ret + num - 1 >= es->blocks_count) {
		ext3_report_error(sb, "ext3_new_block",
				  "block(%llu) >= blocks count(%d) - block_group = %lu, es == %p ",
				  (unsigned long long)ret, (int)es->blocks_count, group, es);
		// The claimed bits lie past the end; give the byte charge back.
		err = -ENOSPC;
		ret = 0;
		goto out;
	}
	// The descriptor count is read, changed and written back, so concurrent updates to the same
	// group must be kept apart.
	spin_lock(group_lock(sbi, group));
	gdp->free_blocks_count = (u16)(gdp->free_blocks_count - num);
	spin_unlock(group_lock(sbi, group));
	percpu_counter_sub(&sbi->s_freeblocks_counter, (s64)num);
	err = __ext3_journal_dirty_metadata("ext3_new_blocks", handle, gdp_bh);
	sb->s_dirt = 1;
	if (err) {
		ret = 0;
		goto out;
	}
	*errp = 0;
	brelse(bitmap);
	// With 8 blocks wanted and 5 obtained, the charge for 3 is returned.
	charge_bytes(inode, -(s64)(wanted - num));
	*count = num;
	return ret;
out:
	// Running out of space is an ordinary result, so only other errors are reported against the
	// file system.
	if (err && err != -ENOSPC)
		ext3_report_errno(sb, "ext3_new_blocks", err);
	*errp = err;
	charge_bytes(inode, -(s64)wanted);
	brelse(bitmap);
	return 0;
}

u64 ext3_new_one_block(struct journal_handle *handle, struct inode *inode, u64 goal, int *errp)
{
	unsigned long count = 1;
	return ext3_new_blocks(handle, inode, goal, &count, errp);
}

// Frees a range that may span groups, one group per pass. *freed counts the bits really cleared
// and stays valid if the loop stops early, so the caller can refund exactly that much.
void ext3_free_blocks_sb(struct journal_handle *handle, struct super_block *sb, u64 block, unsigned long count,
			 unsigned long *freed)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	*freed = 0;
	// The middle test catches a block + count that wraps around, which would otherwise slip past
	// the upper limit.
	if (block < es->first_data_block || block + count < block || block + count > es->blocks_count) {
		ext3_report_error(sb, "ext3_free_blocks", "Freeing blocks not in datazone - block = %llu, count = %lu",
				  (unsigned long long)block, count);
		return;
	}
	int err = 0;
	while (count && !err) {
		unsigned long group = (unsigned long)((block - es->first_data_block) / sbi->s_blocks_per_group);
		unsigned long bit = (unsigned long)((block - es->first_data_block) % sbi->s_blocks_per_group);
		unsigned long n = count, overflow = 0;
		// Cuts the pass at the group's end. With 32768 blocks per group, bit 32760 and count 20,
		// overflow is 12 and n is 8; the next pass frees 12 from bit 0 of the next group.
		if (bit + n > sbi->s_blocks_per_group) {
			overflow = bit + n - sbi->s_blocks_per_group;
			n -= overflow;
		}
		struct buffer_head *bitmap = read_block_bitmap(sb, group), *gd_bh;
		struct ext3_disk_group *gdp = ext3_get_group_desc(sb, group, &gd_bh);
		if (!bitmap || !gdp) {
			brelse(bitmap);
			break;
		}
		if (in_range(gdp->block_bitmap, block, n) || in_range(gdp->inode_bitmap, block, n) ||
		    in_range(block, gdp->inode_table, sbi->s_itb_per_group) ||
		    in_range(block + n - 1, gdp->inode_table, sbi->s_itb_per_group) ||
		    (gdp->inode_table > block && gdp->inode_table < block + n)) {
			ext3_report_error(sb, "ext3_free_blocks", "Freeing blocks in system zones - Block = %llu, count = %lu",
					  (unsigned long long)block, n);
			brelse(bitmap);
			break;
		}
		// Undo access has to come before any bit is cleared, because the committed copy it
		// preserves is what makes ext3_block_allocatable refuse these blocks until the commit.
		err = __ext3_journal_get_undo_access("ext3_free_blocks_sb", handle, bitmap);
		if (!err)
			err = __ext3_journal_get_write_access("ext3_free_blocks_sb", handle, gd_bh);
		if (err) {
			brelse(bitmap);
			break;
		}
		unsigned long group_freed = 0;
		for (unsigned long i = 0; i < n; i++) {
			if (need_resched())
				cond_resched();
			if (!journal_free_bit(bitmap, bit + i))
				ext3_report_error(sb, "ext3_free_blocks_sb", "bit already cleared for block %llu",
						  (unsigned long long)(block + i));
			else
				group_freed++;
		}
		spin_lock(group_lock(sbi, group));
		gdp->free_blocks_count = (u16)(gdp->free_blocks_count + group_freed);
		spin_unlock(group_lock(sbi, group));
		// Only what was really freed: a double free must not inflate the count.
		percpu_counter_add(&sbi->s_freeblocks_counter, (s64)group_freed);
		err = __ext3_journal_dirty_metadata("ext3_free_blocks_sb", handle, bitmap);
		// The descriptor is marked dirty even if the bitmap call failed, and the first error is
		// the one kept.
		if (int e = __ext3_journal_dirty_metadata("ext3_free_blocks_sb", handle, gd_bh); !err)
			err = e;
		*freed += group_freed;
		brelse(bitmap);
		block += n;
		count = overflow;
	}
	sb->s_dirt = 1;
	if (err)
		ext3_report_errno(sb, "ext3_free_blocks_sb", err);
}

void ext3_free_blocks(struct journal_handle *handle, struct inode *inode, u64 block, unsigned long count)
{
	struct super_block *sb = inode->i_sb;
	if (!sb) {
		printk("ext3_free_blocks: nonexistent device");
		return;
	}
	unsigned long freed;
	ext3_free_blocks_sb(handle, sb, block, count, &freed);
	// freed is set to 0 before any check, so a rejected range changes nothing in the inode's
	// charge.
	if (freed)
		charge_bytes(inode, -(s64)freed);
}

// Walks the tree in block order and checks that each window ends after it starts and that none
// overlaps its predecessor; windows that merely touch, such as one ending at 107 and the next
// starting at 108, are fine. Any fault ends in a panic after the walk.
void ext3_window_map_dump(struct rb_root *root, int verbose, const char *fn)
{
	bool bad = false;
restart:
	printk("Block Allocation Reservation Windows Map (%s):\n", fn);
	struct ext3_window *prev = nullptr;
	for (struct rb_node *n = rb_first(root); n; n = rb_next(n)) {
		auto *w = rb_entry(n, struct ext3_window, node);
		if (verbose)
			printk("reservation window 0x%p start:  %llu, end:  %llu\n", w, (unsigned long long)w->first,
			       (unsigned long long)w->last);
		bool fault = false;
		if (w->first && w->first >= w->last) {
			printk("Bad reservation %p (start >= end)\n", w);
			fault = true;
		}
		if (prev && prev->last >= w->first) {
			printk("Bad reservation %p (prev->end >= start)\n", w);
			fault = true;
		}
		if (fault) {
			bad = true;
			// A quiet walk starts over in verbose mode at the first fault, so that the log shows
			// the whole map before the panic. bad stays set across the restart, and verbose being
			// 1 prevents a second one.
			if (!verbose) {
				printk("Restarting reservation walk in verbose mode\n");
				verbose = 1;
				goto restart;
			}
		}
		prev = w;
	}
	printk("Window map complete.\n");
	if (bad)
		panic("ext3: reservation windows overlap");
}
