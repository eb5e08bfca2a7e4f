// Block groups: the descriptor accessor, where superblock copies lie, the
// free-count sums over all groups, and block allocation and freeing.
#include <quarn/bitops.h>
#include <quarn/buffer_head.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/identity.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/rbtree.h>
#include <quarn/sched.h>
#include <quarn/writeback.h>

#include "ext2.h"

// Hands out and takes back disk blocks from one bitmap per group, with free counts in the group
// descriptors and in a per-cpu total. ext2_new_blocks picks a group and has
// try_to_allocate_with_rsv search its bitmap, inside a reservation window when the file has one.
// Windows are ranges in memory, kept apart in a red-black tree under s_rsv_window_lock; they steer
// files away from each other but mark nothing on disk, so the atomic bit operations decide who
// gets a block. Windows use absolute block numbers and bitmaps group-relative ones, the difference
// being the group's first block.
struct ext3_disk_group *ext2_get_group_desc(struct super_block *sb, unsigned long group, struct buffer_head **bh)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	if (group >= sbi->s_groups_count) {
		ext2_error(sb, "ext2_get_group_desc", "block_group >= groups_count - block_group = %d, groups_count = %lu",
			   (int)group, sbi->s_groups_count);
		return nullptr;
	}
	// Shift and mask split the group number into a descriptor block and a slot in it: with 128
	// descriptors per block, group 130 is slot 2 of block 1. This needs s_desc_per_block to be a
	// power of two that agrees with s_desc_per_block_bits.
	unsigned long block = group >> sbi->s_desc_per_block_bits;
	unsigned long offset = group & (sbi->s_desc_per_block - 1);
	if (!sbi->s_group_desc[block]) {
		ext2_error(sb, "ext2_get_group_desc", "Group descriptor not loaded - block_group = %d, group_desc = %lu, desc = %lu",
			   (int)group, block, offset);
		return nullptr;
	}
	// No reference is taken for the caller, who must not release this buffer; it is handed out so
	// that a changed descriptor can be marked dirty.
	if (bh)
		*bh = sbi->s_group_desc[block];
	return (struct ext3_disk_group *)sbi->s_group_desc[block]->data + offset;
}

// Climbs to the first power of base not below n. For base 3, 27 is met exactly, while 15 ends at
// 27 and fails. 1 is not reported as a power, so the caller deals with group 1 itself.
static bool is_power_of(unsigned long n, unsigned long base)
{
	unsigned long p = base;
	while (p < n)
		p *= base;
	return p == n;
}

// With the sparse feature, copies lie in groups 0 and 1 and in the powers of 3, 5 and 7, such as
// 9, 25, 27 and 49. Those powers are odd, so even groups are ruled out without a search. Without
// the feature, each group has a copy.
int ext2_bg_has_super(struct super_block *sb, unsigned long group)
{
	if (!(EXT2_SB(sb)->s_es->feature_ro_compat & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER) || group <= 1)
		return 1;
	if (!(group & 1))
		return 0;
	return is_power_of(group, 3) || is_power_of(group, 5) || is_power_of(group, 7);
}

unsigned long ext2_bg_num_gdb(struct super_block *sb, unsigned long group)
{
	return ext2_bg_has_super(sb, group) ? EXT2_SB(sb)->s_gdb_count : 0;
}

// The sums read the descriptors without the group locks: a statistic.
template <typename Field> static unsigned long sum_groups(struct super_block *sb, Field field)
{
	unsigned long sum = 0;
	for (unsigned long g = 0; g < EXT2_SB(sb)->s_groups_count; g++) {
		struct ext3_disk_group *gd = ext2_get_group_desc(sb, g, nullptr);
		// A group whose descriptor cannot be had is left out of the sum instead of failing it.
		if (gd)
			sum += field(gd);
	}
	return sum;
}

unsigned long ext2_count_free_blocks(struct super_block *sb)
{
	return sum_groups(sb, [](const struct ext3_disk_group *gd) { return gd->free_blocks_count; });
}

unsigned long ext2_count_free_inodes(struct super_block *sb)
{
	return sum_groups(sb, [](const struct ext3_disk_group *gd) { return gd->free_inodes_count; });
}

unsigned long ext2_count_dirs(struct super_block *sb)
{
	return sum_groups(sb, [](const struct ext3_disk_group *gd) { return gd->used_dirs_count; });
}

// The block bitmap of group, read and checked once, or none.
static struct buffer_head *read_block_bitmap(struct super_block *sb, unsigned long group)
{
	struct ext3_disk_group *gd = ext2_get_group_desc(sb, group, nullptr);
	if (!gd)
		return nullptr;
	struct buffer_head *bh = __getblk(sb->s_bdev, gd->block_bitmap, sb->s_blocksize);
	if (!bh)
		return nullptr;
	if (buffer_uptodate(bh))
		return bh;
	brelse(bh);
	bh = __bread(sb->s_bdev, gd->block_bitmap, sb->s_blocksize);
	if (!bh)
		return nullptr;
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	// The group's own metadata has to be marked as used in its bitmap. With 8192 blocks per group
	// and first_data_block 1, group 2 starts at block 16385, so a bitmap stored at block 16387
	// needs bit 2 set.
	unsigned long first = group * sbi->s_blocks_per_group + sbi->s_es->first_data_block;
	auto *bits = (unsigned long *)bh->data;
	unsigned long bad = 0;
	if (gd->block_bitmap < first || !test_bit(gd->block_bitmap - first, bits))
		bad = gd->block_bitmap;
	else if (gd->inode_bitmap < first || !test_bit(gd->inode_bitmap - first, bits))
		bad = gd->inode_bitmap;
	else
		for (unsigned long i = 0; i < sbi->s_itb_per_group && !bad; i++)
			if (gd->inode_table + i < first || !test_bit(gd->inode_table + i - first, bits))
				bad = gd->inode_table + i;
	// A mismatch is reported, but the bitmap is still returned; null is kept for one that could
	// not be had.
	if (bad)
		ext2_error(sb, "ext2_valid_block_bitmap", "Invalid block bitmap - block_group = %d, block = %lu",
			   (int)group, bad);
	return bh;
}

// Takes up to *count free blocks from goal on (or from the first free one
// when goal < 0) in a group's bitmap, within [start, end) when a window
// bounds it: the group-relative first, or -1.
static long ext2_try_to_allocate(unsigned long *bits, long goal, unsigned long start, unsigned long end,
			    unsigned long *count, bool windowed)
{
	// In a window, a goal out of range is dropped and the search starts at the window's beginning.
	// Without a window the goal becomes the start, so free blocks before it are not found by this
	// call.
	if (windowed) {
		if (goal >= 0 && ((unsigned long)goal < start || (unsigned long)goal >= end))
			goal = -1;
	} else {
		start = goal > 0 ? (unsigned long)goal : 0;
		if (goal >= (long)end)
			goal = -1, start = 0;
	}
	for (;;) {
		if (goal < 0) {
			unsigned long found = end;
			if (start > 0) {
				// The rest of the current 64-bit word is tried first, to stay close: start 70
				// gives stop 128. When start is a multiple of 64, stop equals start and this step
				// finds nothing.
				unsigned long stop = (start + 63) & ~63ul;
				if (stop > end)
					stop = end;
				found = find_next_zero_bit(bits, stop, start);
				if (found >= stop)
					found = end;
			}
			if (found == end) {
				// A wholly free byte keeps a new file on a byte-aligned run.
				auto *bytes = (unsigned char *)bits;
				// The byte that start cuts through does not qualify: start 70 rejects byte 8,
				// which begins at bit 64, and byte 9 is the first candidate.
				for (unsigned long b = start / 8; b < (end + 7) / 8; b++)
					if (!bytes[b] && b * 8 >= start && b * 8 < end) {
						found = b * 8;
						break;
					}
			}
			if (found == end)
				found = find_next_zero_bit(bits, end, start);
			if (found >= end) {
				*count = 0;
				return -1;
			}
			// Backs up over at most seven free bits, so that no small hole is left before the run.
			// If byte 9 was chosen from start 0 and bits 70 and 71 are free but 69 is not, 72
			// becomes 70.
			if (!windowed)
				for (int i = 0; i < 7 && found > start && !test_bit(found - 1, bits); i++)
					found--;
			goal = (long)found;
		}
		// The searches above only look, and no lock is held; this atomic step is what claims the
		// block. Losing the race costs a new search from the next bit.
		if (!test_and_set_bit((unsigned long)goal, bits))
			break;
		// Taken by another allocator meanwhile.
		start = (unsigned long)goal + 1;
		if (start >= end) {
			*count = 0;
			return -1;
		}
		goal = -1;
	}
	unsigned long taken = 1;
	// The run stops at the first bit already taken or at end, so fewer blocks than asked for may
	// come back, with the number in *count.
	while (taken < *count && (unsigned long)goal + taken < end &&
	       !test_and_set_bit((unsigned long)goal + taken, bits))
		taken++;
	*count = taken;
	return goal;
}

// Reservation windows.

static bool rsv_is_empty(const struct ext2_reserve_window_node *rsv) { return rsv->rsv_end == 0; }

// Prints the tree when its order is found broken; a quiet walk that meets a
// bad window starts over naming every window, to show where it went wrong.
static void rsv_window_dump(struct rb_root *root, bool verbose, const char *fn)
{
restart:
	printk("Block Allocation Reservation Windows Map (%s):\n", fn);
	const struct ext2_reserve_window_node *prev = nullptr;
	for (struct rb_node *n = rb_first(root); n; n = rb_next(n)) {
		auto *rsv = rb_entry(n, struct ext2_reserve_window_node, rsv_node);
		if (verbose)
			printk("reservation window 0x%p start: %lu, end: %lu\n", rsv, rsv->rsv_start, rsv->rsv_end);
		bool bad = false;
		if (rsv->rsv_start && rsv->rsv_start >= rsv->rsv_end) {
			printk("Bad reservation %p (start >= end)\n", rsv);
			bad = true;
		}
		// Both bounds are inclusive: 100-107 followed by 108-115 is in order, while 107-115 would
		// share a block.
		if (prev && prev->rsv_end >= rsv->rsv_start) {
			printk("Bad reservation %p (prev->end >= start)\n", rsv);
			bad = true;
		}
		if (bad && !verbose) {
			printk("Restarting reservation walk in verbose mode\n");
			verbose = true;
			goto restart;
		}
		prev = rsv;
	}
	printk("Window map complete.\n");
}

// Links a window into the tree by its start. The caller holds s_rsv_window_lock and has set the
// bounds, which the descent compares. A start inside a window already there means the tree can no
// longer be trusted, so it is printed and the kernel stops.
void ext2_rsv_window_add(struct super_block *sb, struct ext2_reserve_window_node *rsv)
{
	struct rb_root *root = &EXT2_SB(sb)->s_rsv_window_root;
	struct rb_node **p = &root->rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		auto *this_rsv = rb_entry(parent, struct ext2_reserve_window_node, rsv_node);
		if (rsv->rsv_start < this_rsv->rsv_start)
			p = &(*p)->rb_left;
		else if (rsv->rsv_start > this_rsv->rsv_end)
			p = &(*p)->rb_right;
		else {
			rsv_window_dump(root, true, "ext2_rsv_window_add");
			panic("ext2_rsv_window_add: window %lu-%lu inside %lu-%lu\n", rsv->rsv_start, rsv->rsv_end,
			      this_rsv->rsv_start, this_rsv->rsv_end);
		}
	}
	rb_link_node(&rsv->rsv_node, parent, p);
	rb_insert_color(&rsv->rsv_node, root);
}

// Zeroing rsv_end is what makes rsv_is_empty true, so an empty window and one outside the tree are
// the same thing. Callers hold the lock and test for that first, since erasing an unlinked node
// would damage the tree. The goal size is kept for the next window.
static void rsv_window_remove(struct super_block *sb, struct ext2_reserve_window_node *rsv)
{
	rsv->rsv_start = 0;
	rsv->rsv_end = 0;
	rsv->rsv_alloc_hit = 0;
	rb_erase(&rsv->rsv_node, &EXT2_SB(sb)->s_rsv_window_root);
}

// The window holding goal, or the last one before it.
static struct ext2_reserve_window_node *search_reserve_window(struct rb_root *root, unsigned long goal)
{
	struct rb_node *n = root->rb_node;
	struct ext2_reserve_window_node *rsv = nullptr;
	while (n) {
		rsv = rb_entry(n, struct ext2_reserve_window_node, rsv_node);
		if (goal < rsv->rsv_start)
			n = n->rb_left;
		else if (goal > rsv->rsv_end)
			n = n->rb_right;
		else
			return rsv;
	}
	// The descent can end on either side of goal. With windows 10-19 and 40-49 and goal 30, ending
	// at 40-49 means one step back to 10-19. Goal 5 has no window before it and gives null.
	if (rsv && rsv->rsv_start > goal) {
		n = rb_prev(&rsv->rsv_node);
		rsv = n ? rb_entry(n, struct ext2_reserve_window_node, rsv_node) : nullptr;
	}
	return rsv;
}

// Tests whether the window meets this group and, if there is a goal, whether it covers the goal. A
// negative grp_goal means that any place in the group will do.
static bool goal_in_my_reservation(const struct ext2_reserve_window_node *rsv, long grp_goal, unsigned long group,
				   struct super_block *sb)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	unsigned long first = group * sbi->s_blocks_per_group + sbi->s_es->first_data_block;
	unsigned long last = first + sbi->s_blocks_per_group - 1;
	if (rsv->rsv_start > last || rsv->rsv_end < first)
		return false;
	if (grp_goal >= 0 && (first + grp_goal < rsv->rsv_start || first + grp_goal > rsv->rsv_end))
		return false;
	return true;
}

// From search_head on, a gap of the window's goal size for my_rsv, moved
// there; under the window lock. 0, or -1 when none lies before last.
static int find_next_reservable_window(struct ext2_reserve_window_node *search_head,
				       struct ext2_reserve_window_node *my_rsv, struct super_block *sb,
				       unsigned long start_block, unsigned long last_block)
{
	struct ext2_reserve_window_node *rsv = search_head, *prev = nullptr;
	unsigned long cur = start_block;
	unsigned long size = my_rsv->rsv_goal_size;
	if (!search_head)
		return -1;
	for (;;) {
		// With windows 100-107 and 120-127 and a start at 105, cur moves to 108. Size 8 fits, as
		// 108 + 8 is not above 120, and the new window is 108-115. Size 16 does not fit there, so
		// the walk goes on to 128.
		if (cur <= rsv->rsv_end)
			cur = rsv->rsv_end + 1;
		if (cur > last_block)
			return -1;
		prev = rsv;
		struct rb_node *next = rb_next(&rsv->rsv_node);
		rsv = next ? rb_entry(next, struct ext2_reserve_window_node, rsv_node) : nullptr;
		if (!rsv || cur + size <= rsv->rsv_start)
			break;
	}
	// When the gap comes right after my_rsv itself, its place in the tree order stays the same and
	// changing the bounds is enough. Otherwise it is unlinked under its old bounds and added again
	// under the new ones.
	if (prev != my_rsv && !rsv_is_empty(my_rsv))
		rsv_window_remove(sb, my_rsv);
	my_rsv->rsv_start = cur;
	my_rsv->rsv_end = cur + size - 1;
	my_rsv->rsv_alloc_hit = 0;
	if (prev != my_rsv)
		ext2_rsv_window_add(sb, my_rsv);
	return 0;
}

// Gives my_rsv a window in this group with at least one free block in it, or returns -1. The
// bitmap is searched with the lock dropped, but the window is in the tree by then, so no other
// file can reserve the same range meanwhile.
static int alloc_new_reservation(struct ext2_reserve_window_node *my_rsv, long grp_goal, struct super_block *sb,
				 unsigned long group, struct buffer_head *bitmap_bh)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	unsigned long first = group * sbi->s_blocks_per_group + sbi->s_es->first_data_block;
	unsigned long last = first + sbi->s_blocks_per_group - 1;
	unsigned long start_block = grp_goal < 0 ? first : first + grp_goal;
	if (!rsv_is_empty(my_rsv)) {
		// The rest of the window lies in the next group.
		if (my_rsv->rsv_start <= last && my_rsv->rsv_end > last && start_block >= my_rsv->rsv_start)
			return -1;
		// A window more than half used suggests a file that keeps growing, so the next one is
		// doubled: 9 hits in a window of 16 raise a goal size of 16 to 32, up to
		// EXT2_MAX_RESERVE_BLOCKS.
		if (my_rsv->rsv_alloc_hit > (my_rsv->rsv_end - my_rsv->rsv_start + 1) / 2) {
			u32 size = my_rsv->rsv_goal_size * 2;
			my_rsv->rsv_goal_size = size > EXT2_MAX_RESERVE_BLOCKS ? EXT2_MAX_RESERVE_BLOCKS : size;
		}
	}
	spin_lock(&sbi->s_rsv_window_lock);
	struct ext2_reserve_window_node *search_head = search_reserve_window(&sbi->s_rsv_window_root, start_block);
	for (;;) {
		if (find_next_reservable_window(search_head, my_rsv, sb, start_block, last) < 0) {
			if (!rsv_is_empty(my_rsv))
				rsv_window_remove(sb, my_rsv);
			spin_unlock(&sbi->s_rsv_window_lock);
			return -1;
		}
		spin_unlock(&sbi->s_rsv_window_lock);
		// A window with no free block in it is no use: look on.
		unsigned long bit = find_next_zero_bit((unsigned long *)bitmap_bh->data, last - first + 1,
						       my_rsv->rsv_start - first);
		if (bit >= last - first + 1) {
			spin_lock(&sbi->s_rsv_window_lock);
			if (!rsv_is_empty(my_rsv))
				rsv_window_remove(sb, my_rsv);
			spin_unlock(&sbi->s_rsv_window_lock);
			return -1;
		}
		// If the window is 108-115 and the first free block is 200, the next round looks for a gap
		// from 200 on, walking the tree from my_rsv.
		unsigned long next_block = first + bit;
		if (next_block >= my_rsv->rsv_start && next_block <= my_rsv->rsv_end)
			return 0;
		spin_lock(&sbi->s_rsv_window_lock);
		search_head = my_rsv;
		start_block = next_block;
	}
}

// Extending is a bonus, so a busy lock is not waited for. With the window ending at 107 and the
// next starting at 120, 12 blocks lie between: asking for 8 moves the end to 115, asking for 20
// moves it to 119.
static void try_to_extend_reservation(struct ext2_reserve_window_node *my_rsv, struct super_block *sb,
				      unsigned long size)
{
	spinlock_t *lock = &EXT2_SB(sb)->s_rsv_window_lock;
	if (!spin_trylock(lock))
		return;
	struct rb_node *next = rb_next(&my_rsv->rsv_node);
	if (!next) {
		my_rsv->rsv_end += size;
	} else {
		auto *next_rsv = rb_entry(next, struct ext2_reserve_window_node, rsv_node);
		if (next_rsv->rsv_start - my_rsv->rsv_end - 1 >= size)
			my_rsv->rsv_end += size;
		else
			my_rsv->rsv_end = next_rsv->rsv_start - 1;
	}
	spin_unlock(lock);
}

static long try_to_allocate_with_rsv(struct super_block *sb, unsigned long group, struct buffer_head *bitmap_bh,
				     long grp_goal, struct ext2_reserve_window_node *my_rsv, unsigned long *count)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	unsigned long end = sbi->s_blocks_per_group;
	unsigned long first = group * sbi->s_blocks_per_group + sbi->s_es->first_data_block;
	// The last group may be short. If it starts at block 16385 and the file system has 20000
	// blocks, the search ends at bit 3615.
	if (first + end > sbi->s_es->blocks_count)
		end = sbi->s_es->blocks_count - first;
	auto *bits = (unsigned long *)bitmap_bh->data;
	if (!my_rsv)
		return ext2_try_to_allocate(bits, grp_goal, 0, end, count, false);
	unsigned long last = first + sbi->s_blocks_per_group - 1;
	const unsigned long wanted = *count;
	// Starting at 0 lets an existing window that covers the goal be tried before a new one is
	// sought; a failed search makes ret negative and forces the move.
	long ret = 0;
	for (;;) {
		if (rsv_is_empty(my_rsv) || ret < 0 || !goal_in_my_reservation(my_rsv, grp_goal, group, sb)) {
			if (my_rsv->rsv_goal_size < wanted)
				my_rsv->rsv_goal_size = (u32)wanted;
			if (alloc_new_reservation(my_rsv, grp_goal, sb, group, bitmap_bh) < 0)
				return -1;
			if (!goal_in_my_reservation(my_rsv, grp_goal, group, sb))
				grp_goal = -1;
		} else if (grp_goal >= 0) {
			// A goal on the window's last block has room 1, so a request for 4 tries to add 3. The
			// extension may fall short, and then the run is simply shorter.
			unsigned long room = my_rsv->rsv_end - (first + grp_goal) + 1;
			if (room < wanted)
				try_to_extend_reservation(my_rsv, sb, wanted - room);
		}
		if (my_rsv->rsv_start > last || my_rsv->rsv_end < first) {
			rsv_window_dump(&sbi->s_rsv_window_root, true, "ext2_try_to_allocate_with_rsv");
			panic("ext2: reservation window %lu-%lu outside group %lu\n", my_rsv->rsv_start,
			      my_rsv->rsv_end, group);
		}
		// Turns the inclusive absolute window into a half-open range of bits, clipped to the
		// group. In a group whose first block is 1, window 108-115 becomes bits 107 up to but not
		// including 115.
		unsigned long start = my_rsv->rsv_start <= first ? 0 : my_rsv->rsv_start - first;
		unsigned long stop = my_rsv->rsv_end - first + 1;
		if (stop > end)
			stop = end;
		*count = wanted;
		ret = start < stop ? ext2_try_to_allocate(bits, grp_goal, start, stop, count, true) : -1;
		if (ret >= 0) {
			my_rsv->rsv_alloc_hit += (u32)*count;
			return ret;
		}
	}
}

void ext2_discard_reservation(struct inode *inode)
{
	auto *info = (struct ext2_block_alloc_info *)EXT2_I(inode)->i_block_alloc_info;
	if (!info)
		return;
	struct ext2_reserve_window_node *rsv = &info->rsv_window_node;
	// The first look goes without the lock, to spare files that have no window; the second is
	// under it, as the window may have been dropped in between.
	if (rsv_is_empty(rsv))
		return;
	spinlock_t *lock = &EXT2_SB(inode->i_sb)->s_rsv_window_lock;
	spin_lock(lock);
	if (!rsv_is_empty(rsv))
		rsv_window_remove(inode->i_sb, rsv);
	spin_unlock(lock);
}

static bool has_free_blocks(struct super_block *sb)
{
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	s64 free_blocks = percpu_counter_read_positive(&sbi->s_freeblocks_counter);
	s64 root_blocks = sbi->s_es->r_blocks_count;
	// The reserve is kept back from ordinary callers: with 100 blocks reserved, 100 free is
	// refused and 101 is let through. Holders of CAP_SYS_RESOURCE, the reserve's user and, when a
	// group is set, its members may use it. The per-cpu counter is read approximately, so the
	// boundary is not exact.
	if (free_blocks < root_blocks + 1 && !capable(CAP_SYS_RESOURCE) && sbi->s_resuid != current->fsuid &&
	    (sbi->s_resgid == 0 || !in_group_p(sbi->s_resgid)))
		return false;
	return true;
}

// Whether [block, block + n) touches the group's bitmaps or inode table.
static bool in_system_zone(struct super_block *sb, const struct ext3_disk_group *gd, unsigned long block,
			   unsigned long n)
{
	unsigned long itb = EXT2_SB(sb)->s_itb_per_group;
	auto inside = [&](unsigned long b) { return b >= gd->inode_table && b < gd->inode_table + itb; };
	return (gd->block_bitmap >= block && gd->block_bitmap < block + n) ||
	       (gd->inode_bitmap >= block && gd->inode_bitmap < block + n) || inside(block) || inside(block + n - 1);
}

// Takes up to *count adjacent blocks near goal and returns the first, or 0 with the reason in
// *errp. The run may be shorter than asked, so the caller must read *count afterwards; on failure
// it is unchanged.
unsigned long ext2_new_blocks(struct inode *inode, unsigned long goal, unsigned long *count, int *errp)
{
	*errp = -ENOSPC;
	struct super_block *sb = inode->i_sb;
	if (!sb) {
		printk("ext2_new_blocks: nonexistent device");
		return 0;
	}
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	const unsigned long wanted = *count;
	// Charged first, given back for what is not taken.
	inode_add_bytes(inode, (loff_t)wanted * sb->s_blocksize);
	mark_inode_dirty(inode);
	unsigned long first_data = es->first_data_block;
	struct buffer_head *bitmap = nullptr;
	struct buffer_head *gdp_bh;
	struct ext3_disk_group *gd;
	unsigned long group, n = wanted, block = 0;
	long got = -1;
	struct ext2_reserve_window_node *my_rsv = nullptr;
	u16 windowsz = 0;
	if (!has_free_blocks(sb))
		goto fail;
	// A goal outside the data area is only a poor hint, not an error, and falls back to the first
	// data block.
	if (goal < first_data || goal >= es->blocks_count)
		goal = first_data;
	group = (goal - first_data) / sbi->s_blocks_per_group;
	{
		auto *info = (struct ext2_block_alloc_info *)EXT2_I(inode)->i_block_alloc_info;
		// A goal size of 0 turns reservation off for this file.
		if (info && info->rsv_window_node.rsv_goal_size > 0) {
			my_rsv = &info->rsv_window_node;
			windowsz = (u16)my_rsv->rsv_goal_size;
		}
	}
	for (;;) {
		unsigned long g = group;
		got = -1;
		// The starting group is visited twice: with 4 groups and a start at 2, the order is 2, 3,
		// 0, 1, 2. The first visit looks from the goal on, the last one has no goal and also finds
		// blocks before it.
		for (unsigned long tries = 0; tries <= sbi->s_groups_count && got < 0; tries++) {
			gd = ext2_get_group_desc(sb, g, &gdp_bh);
			if (!gd) {
				*errp = -EIO;
				goto fail;
			}
			struct ext2_reserve_window_node *rsv = my_rsv;
			if (tries == 0) {
				// Too little room for a window here: take what there is.
				if (rsv && gd->free_blocks_count < windowsz && gd->free_blocks_count > 0 &&
				    rsv_is_empty(rsv))
					rsv = nullptr;
			} else if (rsv && gd->free_blocks_count <= windowsz / 2) {
				// Past the first visit, a group with half a window or less free is passed over
				// while windows are in use: with windowsz 8, that means 4 blocks or fewer.
				goto next_group;
			}
			if (gd->free_blocks_count) {
				brelse(bitmap);
				bitmap = read_block_bitmap(sb, g);
				if (!bitmap) {
					*errp = -EIO;
					goto fail;
				}
				long rel = tries == 0 ? (long)((goal - first_data) % sbi->s_blocks_per_group) : -1;
				n = wanted;
				got = try_to_allocate_with_rsv(sb, g, bitmap, rel, rsv, &n);
				if (got >= 0) {
					group = g;
					break;
				}
			}
		next_group:
			if (++g >= sbi->s_groups_count)
				g = 0;
		}
		if (got < 0) {
			// Every group is full of windows: once more without.
			if (my_rsv) {
				// Without a window the search ignores other files' reservations and no longer
				// skips nearly full groups, so -ENOSPC is not returned merely because free blocks
				// are reserved.
				my_rsv = nullptr;
				windowsz = 0;
				continue;
			}
			goto fail;
		}
		block = (unsigned long)got + group * sbi->s_blocks_per_group + first_data;
		if (!in_system_zone(sb, gd, block, n))
			break;
		ext2_error(sb, "ext2_new_blocks", "Allocating block in system zone - blocks from %lu, length %lu", block,
			   n);
		// Those bits stay set; look again in the same group.
	}
	if (block + n - 1 >= es->blocks_count) {
		ext2_error(sb, "ext2_new_blocks", "block(%lu) >= blocks count(%d) - block_group = %d, es == %p ", block,
			   (int)es->blocks_count, (int)group, es);
		goto fail;
	}
	{
		// The blocks were claimed by atomic bit operations; the group lock is for the count, whose
		// read and write back would otherwise lose a concurrent change.
		spin_lock(ext2_group_lock(sbi, group));
		gd->free_blocks_count = (u16)(gd->free_blocks_count - n);
		spin_unlock(ext2_group_lock(sbi, group));
		percpu_counter_sub(&sbi->s_freeblocks_counter, (s64)n);
	}
	mark_buffer_dirty(gdp_bh);
	mark_buffer_dirty(bitmap);
	if (sb->s_flags & MS_SYNCHRONOUS)
		(void)sync_dirty_buffer(bitmap);
	brelse(bitmap);
	sb->s_dirt = 1;
	*errp = 0;
	// If 8 blocks were asked for and 5 taken, the charge for the other 3 goes back.
	inode_sub_bytes(inode, (loff_t)(wanted - n) * sb->s_blocksize);
	mark_inode_dirty(inode);
	*count = n;
	return block;
fail:
	brelse(bitmap);
	// Every failure gives the whole charge back.
	inode_sub_bytes(inode, (loff_t)wanted * sb->s_blocksize);
	mark_inode_dirty(inode);
	return 0;
}

unsigned long ext2_new_block(struct inode *inode, unsigned long goal, int *errp)
{
	unsigned long count = 1;
	return ext2_new_blocks(inode, goal, &count, errp);
}

// Frees a range that may span groups, one group per round. There is no error return: on a failure,
// the groups already done stay freed and the rest of the range stays allocated.
void ext2_free_blocks(struct inode *inode, unsigned long block, unsigned long count)
{
	struct super_block *sb = inode->i_sb;
	struct ext2_mount_info *sbi = EXT2_SB(sb);
	struct ext3_disk_super *es = sbi->s_es;
	unsigned long freed = 0;
	// The middle test catches a sum that wraps round. A range that ends exactly at blocks_count is
	// still valid.
	if (block < es->first_data_block || block + count < block || block + count > es->blocks_count) {
		ext2_error(sb, "ext2_free_blocks", "Freeing blocks not in datazone - block = %lu, count = %lu", block,
			   count);
		return;
	}
	while (count) {
		unsigned long group = (block - es->first_data_block) / sbi->s_blocks_per_group;
		unsigned long bit = (block - es->first_data_block) % sbi->s_blocks_per_group;
		unsigned long n = count;
		// With 8192 blocks per group and first_data_block 1, freeing 10 blocks from 8190 starts at
		// bit 8189, so 3 go in group 0 and the other 7 from bit 0 of group 1.
		if (bit + n > sbi->s_blocks_per_group)
			n = sbi->s_blocks_per_group - bit;
		struct buffer_head *bitmap = read_block_bitmap(sb, group);
		if (!bitmap)
			break;
		struct buffer_head *gdp_bh;
		struct ext3_disk_group *gd = ext2_get_group_desc(sb, group, &gdp_bh);
		if (!gd) {
			brelse(bitmap);
			break;
		}
		if (in_system_zone(sb, gd, block, n)) {
			ext2_error(sb, "ext2_free_blocks", "Freeing blocks in system zones - Block = %lu, count = %lu",
				   block, n);
			brelse(bitmap);
			break;
		}
		unsigned long here = 0;
		// Only bits that were set are counted, so a block that is already free does not raise the
		// free counts or lower the inode's bytes a second time.
		for (unsigned long i = 0; i < n; i++)
			if (test_and_clear_bit(bit + i, (unsigned long *)bitmap->data))
				here++;
		mark_buffer_dirty(bitmap);
		if (sb->s_flags & MS_SYNCHRONOUS)
			(void)sync_dirty_buffer(bitmap);
		spin_lock(ext2_group_lock(sbi, group));
		gd->free_blocks_count = (u16)(gd->free_blocks_count + here);
		spin_unlock(ext2_group_lock(sbi, group));
		percpu_counter_add(&sbi->s_freeblocks_counter, (s64)here);
		mark_buffer_dirty(gdp_bh);
		brelse(bitmap);
		freed += here;
		block += n;
		count -= n;
	}
	if (freed)
		sb->s_dirt = 1;
	inode_sub_bytes(inode, (loff_t)freed * sb->s_blocksize);
	mark_inode_dirty(inode);
}
