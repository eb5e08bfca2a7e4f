// The inode cache: in-memory inodes of every filesystem, found by super
// block and number (or a filesystem's test), kept on the unused list while
// nobody holds them, and evicted under memory pressure or at unmount.
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/wait.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/vmstat.h>
#include <quarn/security.h>
#include <quarn/export.h>
#include "vfs_internal.h"

// Hands out, shares and frees inodes under icache_lock, which guards the hash chains, the lists,
// the counters and the step to and from a zero reference count. A lookup takes a reference on a
// match or adds a new inode marked I_LOCK and I_NEW, which its creator fills and opens with
// unlock_new_inode. The last iput, through drop_inode, either parks the inode as unused or frees
// it. Freeing sets I_FREEING, empties the page cache, runs clear_inode, wakes waiters and only
// then releases the memory.
DEFINE_SPINLOCK(icache_lock);
// Serialises the pruner and unmount eviction; taken before icache_lock.
static DEFINE_MUTEX(icache_prune_mutex);

// An inode that is dirty or under sync is not moved between these two lists when its count
// changes; inode_list_clean puts it on the right one later.
static LIST_HEAD(inode_in_use);
static LIST_HEAD(inode_unused);
struct inodes_stat_t icache_counters;

static struct kmem_cache *inode_cachep;
static unsigned int i_hash_shift, i_hash_mask;
static struct hlist_head *inode_hashtable;
static unsigned long ihash_entries;

// Given to new inodes so that the table pointers are not null and callers need test only the
// handler inside.
static const struct inode_operations empty_iops = {};
static const struct file_operations empty_fops = {};
static const struct address_space_operations empty_aops = {};

#define GOLDEN_RATIO_PRIME 0x9e37fffffffc0001ul

static struct hlist_head *inode_hash(const struct super_block *sb, unsigned long hashval)
{
	// The super block's address is mixed in so that equal numbers on different mounts tend to fall
	// in different buckets.
	unsigned long tmp = (hashval * (unsigned long)sb) ^ ((GOLDEN_RATIO_PRIME + hashval) >> 7);
	tmp = tmp ^ ((tmp ^ GOLDEN_RATIO_PRIME) >> i_hash_shift);
	return inode_hashtable + (tmp & i_hash_mask);
}

// Resets what differs from one use of an object to the next, relying on inode_init_once for the
// lists and trees. The inode comes back with one reference, on no list and not hashed, so no lock
// is needed here.
static struct inode *icache_alloc(struct super_block *sb)
{
	struct inode *inode = sb->s_op->alloc_inode ? sb->s_op->alloc_inode(sb)
						    : (struct inode *)kmem_cache_alloc(inode_cachep, GFP_KERNEL);
	if (!inode)
		return nullptr;
	// Set before the security hook, since a refusal sends the inode to destroy_inode, which may
	// read it, as that of hugetlbfs does.
	inode->i_sb = sb;
	inode->i_blkbits = sb->s_blocksize_bits;
	inode->i_flags = 0;
	atomic_set(&inode->i_count, 1);
	inode->i_op = &empty_iops;
	inode->i_fop = &empty_fops;
	inode->i_nlink = 1;
	atomic_set(&inode->i_writecount, 0);
	inode->i_size = 0;
	inode->i_blocks = 0;
	inode->i_bytes = 0;
	inode->i_generation = 0;
	inode->i_pipe = nullptr;
	inode->i_cindex = 0;
	inode->i_rdev = 0;
	inode->dirtied_when = 0;
	inode->i_state = 0;
	inode->i_flock = nullptr;
	inode->i_security = nullptr;
	if (security_inode_alloc(inode)) {
		if (sb->s_op->destroy_inode)
			sb->s_op->destroy_inode(inode);
		else
			kmem_cache_free(inode_cachep, inode);
		return nullptr;
	}
	__spin_lock_init(&inode->i_lock, "&inode->i_lock", nullptr);
	mutex_init(&inode->i_mutex);
	init_rwsem(&inode->i_alloc_sem);

	struct address_space *mapping = &inode->i_data;
	mapping->a_ops = &empty_aops;
	mapping->host = inode;
	mapping->flags = GFP_HIGHUSER_MOVABLE;
	mapping->assoc_mapping = nullptr;
	mapping->backing_dev_info = inode_backing_dev(sb);
	mapping->writeback_index = 0;
	inode->i_private = nullptr;
	inode->i_mapping = mapping;
	return inode;
}

static void icache_destroy(struct inode *inode)
{
	BUG_ON(inode_has_assoc_buffers(inode));
	security_inode_free(inode);
	if (inode->i_sb->s_op->destroy_inode)
		inode->i_sb->s_op->destroy_inode(inode);
	else
		kmem_cache_free(inode_cachep, inode);
}

// Brings a raw object to the state icache_alloc relies on. A filesystem that embeds the inode in
// its own struct calls this from its cache's constructor.
extern "C" void inode_init_once(void *object)
{
	struct inode *inode = (struct inode *)object;
	memset(inode, 0, sizeof(*inode));
	INIT_HLIST_NODE(&inode->i_hash);
	INIT_LIST_HEAD(&inode->i_dentry);
	INIT_LIST_HEAD(&inode->i_devices);
	INIT_LIST_HEAD(&inode->i_list);
	INIT_LIST_HEAD(&inode->i_sb_list);
	inode->i_data.pages = RADIX_TREE_INIT(GFP_ATOMIC);
	__spin_lock_init(&inode->i_data.tree_lock, "&inode->i_data.tree_lock", nullptr);
	__spin_lock_init(&inode->i_data.i_mmap_lock, "&inode->i_data.i_mmap_lock", nullptr);
	__spin_lock_init(&inode->i_data.private_lock, "&inode->i_data.private_lock", nullptr);
	INIT_LIST_HEAD(&inode->i_data.private_list);
	INIT_RAW_PRIO_TREE_ROOT(&inode->i_data.i_mmap);
	INIT_LIST_HEAD(&inode->i_data.nonlinear_maps);
	INIT_LIST_HEAD(&inode->inotify_watches);
	mutex_init(&inode->inotify_mutex);
}
EXPORT_SYMBOL(inode_init_once);

// Sleepers on the locked and sync bits wait in a small table of the
// cache's own, hashed by inode address: the pages' bit-wait tables are
// not there yet, and an inode need not live in page-backed memory.
#define INODE_WAIT_BITS 6
static struct wait_queue_head inode_wait_table[1 << INODE_WAIT_BITS];

// Multiplies the address and keeps the top 6 bits, a slot from 0 to 63. Inodes can share a slot,
// so wakeups also name the word and the bit.
static struct wait_queue_head *inode_waitqueue(struct inode *inode)
{
	return &inode_wait_table[((unsigned long)inode * GOLDEN_RATIO_PRIME) >> (64 - INODE_WAIT_BITS)];
}

static void wake_up_inode(struct inode *inode)
{
	// The barrier puts the state change before the look at the wait queue; without it a sleeper
	// that has just queued itself could be missed.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__wake_up_bit(inode_waitqueue(inode), &inode->i_state, __I_LOCK);
}

static int inode_wait(void *word)
{
	schedule();
	return 0;
}

static void inode_wait_on_bit(struct inode *inode, int bit)
{
	DEFINE_WAIT_BIT(wait, &inode->i_state, bit);
	// A bit that is already clear costs no queueing; __wait_on_bit tests it again once queued.
	if (test_bit(bit, &inode->i_state))
		(void)__wait_on_bit(inode_waitqueue(inode), &wait, inode_wait, TASK_UNINTERRUPTIBLE);
}

// Write-back's side of the sync bit: it sleeps on it and wakes it here.
void inode_sync_wait(struct inode *inode)
{
	might_sleep();
	inode_wait_on_bit(inode, __I_SYNC);
}

void inode_sync_wake(struct inode *inode)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__wake_up_bit(inode_waitqueue(inode), &inode->i_state, __I_SYNC);
}

static void wait_on_inode(struct inode *inode)
{
	might_sleep();
	inode_wait_on_bit(inode, __I_LOCK);
}

// The inode is being torn down: sleep until its teardown wakes the
// locked bit, then the caller searches again. icache_lock held on entry
// and on return, dropped while asleep.
static void wait_on_freeing_inode(struct inode *inode)
{
	struct wait_queue_head *wq = inode_waitqueue(inode);
	DEFINE_WAIT_BIT(wait, &inode->i_state, __I_LOCK);
	// Queued before icache_lock is dropped, so the teardown's wakeup cannot slip in between. The
	// inode may be freed by the time this task runs again, so only the queue is touched
	// afterwards.
	prepare_to_wait(wq, &wait.wait, TASK_UNINTERRUPTIBLE);
	spin_unlock(&icache_lock);
	schedule();
	finish_wait(wq, &wait.wait);
	spin_lock(&icache_lock);
}

// icache_lock held.
static void icache_get_locked(struct inode *inode)
{
	// Only the step from 0 to 1 concerns the lists and the counter, because the inode was counted
	// as unused until then.
	if (atomic_read(&inode->i_count)) {
		atomic_inc(&inode->i_count);
		return;
	}
	atomic_inc(&inode->i_count);
	if (!(inode->i_state & (I_DIRTY | I_SYNC)))
		list_move(&inode->i_list, &inode_in_use);
	icache_counters.nr_unused--;
}

void inode_get_locked(struct inode *inode) { icache_get_locked(inode); }

// A clean inode goes back to the list its reference count asks for.
void inode_list_clean(struct inode *inode)
{
	list_move(&inode->i_list, atomic_read(&inode->i_count) ? &inode_in_use : &inode_unused);
}

// The new inode is not hashed: unless the caller hashes it, lookups cannot find it and
// icache_forget frees it at the last iput. Its number comes from a 32-bit counter that wraps, so
// uniqueness is not guaranteed.
extern "C" struct inode *new_inode(struct super_block *sb)
{
	static unsigned int last_ino;
	struct inode *inode = icache_alloc(sb);
	if (!inode)
		return nullptr;
	spin_lock(&icache_lock);
	icache_counters.nr_inodes++;
	list_add(&inode->i_list, &inode_in_use);
	list_add(&inode->i_sb_list, &sb->s_inodes);
	inode->i_ino = ++last_ino;
	inode->i_state = 0;
	spin_unlock(&icache_lock);
	return inode;
}
EXPORT_SYMBOL(new_inode);

typedef int (*inode_test_t)(struct inode *, void *);
typedef int (*inode_set_t)(struct inode *, void *);

// icache_lock held; waits out inodes being freed and searches again.
static struct inode *find_inode(struct super_block *sb, struct hlist_head *head, inode_test_t test, void *data)
{
repeat:
	struct hlist_node *node;
	struct inode *inode;
	hlist_for_each_entry(inode, node, head, i_hash) {
		if (inode->i_sb != sb || !test(inode, data))
			continue;
		// An inode on its way out still matches while it is hashed. Skipping it would let the
		// caller build a second copy before the first is finished. The lock is dropped during the
		// sleep, so the chain has to be walked from its head again.
		if (inode->i_state & (I_FREEING | I_CLEAR | I_WILL_FREE)) {
			wait_on_freeing_inode(inode);
			goto repeat;
		}
		return inode;
	}
	return nullptr;
}

static int test_ino(struct inode *inode, void *data) { return inode->i_ino == *(unsigned long *)data; }

static int set_ino(struct inode *inode, void *data)
{
	inode->i_ino = *(unsigned long *)data;
	return 0;
}

// The common path of the locked lookups: the allocation happens without
// the lock, so the bucket is searched again before the new inode goes in.
static struct inode *get_new_inode(struct super_block *sb, struct hlist_head *head, inode_test_t test,
				   inode_set_t set, void *data)
{
	struct inode *inode = icache_alloc(sb);
	if (!inode)
		return nullptr;
	spin_lock(&icache_lock);
	struct inode *old = find_inode(sb, head, test, data);
	if (!old) {
		// set runs under icache_lock and so must not sleep. A nonzero return drops the inode
		// before it is on any list.
		if (set(inode, data)) {
			spin_unlock(&icache_lock);
			icache_destroy(inode);
			return nullptr;
		}
		icache_counters.nr_inodes++;
		list_add(&inode->i_list, &inode_in_use);
		list_add(&inode->i_sb_list, &sb->s_inodes);
		hlist_add_head(&inode->i_hash, head);
		// Others can find the inode from now on, but wait_on_inode holds them until
		// unlock_new_inode.
		inode->i_state = I_LOCK | I_NEW;
		spin_unlock(&icache_lock);
		return inode;
	}
	// Another task added the inode while the lock was free. Its reference is taken before the lock
	// goes, the spare one is destroyed, and the wait lets the other creator finish.
	icache_get_locked(old);
	spin_unlock(&icache_lock);
	icache_destroy(inode);
	wait_on_inode(old);
	return old;
}

static struct inode *ifind(struct super_block *sb, struct hlist_head *head, inode_test_t test, void *data,
			   bool wait)
{
	spin_lock(&icache_lock);
	struct inode *inode = find_inode(sb, head, test, data);
	if (inode) {
		// Taken under the lock, so the inode cannot be freed between the search and the wait. With
		// wait false the caller may get an inode that is still being filled.
		icache_get_locked(inode);
		spin_unlock(&icache_lock);
		if (wait)
			wait_on_inode(inode);
		return inode;
	}
	spin_unlock(&icache_lock);
	return nullptr;
}

// Returns a referenced inode or null. If I_NEW is set, the caller has to fill the inode and call
// unlock_new_inode, or give up with iget_failed. hashval must follow from the same key that test
// and set use, or a later lookup searches the wrong bucket.
extern "C" struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, inode_test_t test,
				      inode_set_t set, void *data)
{
	struct hlist_head *head = inode_hash(sb, hashval);
	if (struct inode *inode = ifind(sb, head, test, data, true))
		return inode;
	return get_new_inode(sb, head, test, set, data);
}
EXPORT_SYMBOL(iget5_locked);

extern "C" struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
	return iget5_locked(sb, ino, test_ino, set_ino, &ino);
}
EXPORT_SYMBOL(iget_locked);

extern "C" struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval, inode_test_t test,
					 void *data)
{
	return ifind(sb, inode_hash(sb, hashval), test, data, false);
}
EXPORT_SYMBOL(ilookup5_nowait);

extern "C" struct inode *ilookup5(struct super_block *sb, unsigned long hashval, inode_test_t test, void *data)
{
	return ifind(sb, inode_hash(sb, hashval), test, data, true);
}
EXPORT_SYMBOL(ilookup5);

extern "C" struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
	return ifind(sb, inode_hash(sb, ino), test_ino, &ino, true);
}
EXPORT_SYMBOL(ilookup);

extern "C" void unlock_new_inode(struct inode *inode)
{
	WARN_ON((inode->i_state & (I_NEW | I_LOCK)) != (I_NEW | I_LOCK));
	// Makes the filled fields visible before the bits clear, so that whoever sees the inode
	// unlocked also sees its contents.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	inode->i_state &= ~(I_LOCK | I_NEW);
	wake_up_inode(inode);
}
EXPORT_SYMBOL(unlock_new_inode);

extern "C" void iget_failed(struct inode *inode)
{
	// Marked bad before the unlock, so that waiters wake to an inode whose operations fail and not
	// to a half-filled one.
	make_bad_inode(inode);
	unlock_new_inode(inode);
	iput(inode);
}
EXPORT_SYMBOL(iget_failed);

extern "C" struct inode *igrab(struct inode *inode)
{
	spin_lock(&icache_lock);
	// Teardown cannot be called back once begun, so the caller gets null and must treat the inode
	// as gone.
	if (inode->i_state & (I_FREEING | I_CLEAR | I_WILL_FREE))
		inode = nullptr;
	else
		icache_get_locked(inode);
	spin_unlock(&icache_lock);
	return inode;
}
EXPORT_SYMBOL(igrab);

extern "C" void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
	spin_lock(&icache_lock);
	hlist_add_head(&inode->i_hash, inode_hash(inode->i_sb, hashval));
	spin_unlock(&icache_lock);
}
EXPORT_SYMBOL(__insert_inode_hash);

extern "C" void remove_inode_hash(struct inode *inode)
{
	spin_lock(&icache_lock);
	hlist_del_init(&inode->i_hash);
	spin_unlock(&icache_lock);
}
EXPORT_SYMBOL(remove_inode_hash);

// Returns a number above max_reserved under which sb has no hashed inode. With max_reserved 10 and
// the counter at 0, the first candidate is 11. The counter is shared by all super blocks and is 32
// bits wide; after wrapping it skips the reserved range again. The number is not held for the
// caller.
extern "C" unsigned long iunique(struct super_block *sb, unsigned long max_reserved)
{
	static unsigned int counter;
	spin_lock(&icache_lock);
	unsigned long res;
	for (;;) {
		if (counter <= max_reserved)
			counter = (unsigned int)max_reserved + 1;
		res = counter++;
		if (!find_inode(sb, inode_hash(sb, res), test_ino, &res))
			break;
	}
	spin_unlock(&icache_lock);
	return res;
}
EXPORT_SYMBOL(iunique);

// Ends an inode's use short of freeing its memory. The pages must be gone and I_FREEING set, and a
// running write-back is waited for. The plain assignment at the end wipes the other state bits.
extern "C" void clear_inode(struct inode *inode)
{
	might_sleep();
	inode_detach_assoc_buffers(inode);
	BUG_ON(inode->i_data.nr_pages);
	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(inode->i_state & I_CLEAR);
	inode_wait_on_bit(inode, __I_SYNC);
	if (inode->i_sb->s_op->clear_inode)
		inode->i_sb->s_op->clear_inode(inode);
	if (S_ISBLK(inode->i_mode) && inode->i_bdev)
		bdev_inode_forget(inode);
	if (S_ISCHR(inode->i_mode) && inode->i_cdev)
		cdev_forget_inode(inode);
	inode->i_state = I_CLEAR;
}
EXPORT_SYMBOL(clear_inode);

// Tears down inodes already taken off their lists with I_FREEING set.
static void dispose_list(struct list_head *head)
{
	int nr_disposed = 0;
	while (!list_empty(head)) {
		struct inode *inode = list_first_entry(head, struct inode, i_list);
		list_del(&inode->i_list);
		if (inode->i_data.nr_pages)
			truncate_inode_pages(&inode->i_data, 0);
		clear_inode(inode);
		spin_lock(&icache_lock);
		// Unhashed only after the teardown, so that a lookup in the meantime finds the inode and
		// waits. The wakeup follows, and the repeated search then misses it.
		hlist_del_init(&inode->i_hash);
		list_del_init(&inode->i_sb_list);
		spin_unlock(&icache_lock);
		wake_up_inode(inode);
		icache_destroy(inode);
		nr_disposed++;
	}
	spin_lock(&icache_lock);
	icache_counters.nr_inodes -= nr_disposed;
	spin_unlock(&icache_lock);
}

// icache_lock dropped on return.
extern "C" void generic_delete_inode(struct inode *inode)
{
	const struct super_operations *op = inode->i_sb->s_op;
	list_del_init(&inode->i_list);
	list_del_init(&inode->i_sb_list);
	inode->i_state |= I_FREEING;
	icache_counters.nr_inodes--;
	spin_unlock(&icache_lock);

	security_inode_delete(inode);
	// A filesystem's own delete_inode takes over the truncation and must call clear_inode itself,
	// as hugetlbfs_delete_inode does; otherwise the I_CLEAR check below stops the kernel.
	if (op->delete_inode) {
		op->delete_inode(inode); // truncates and clears
	} else {
		truncate_inode_pages(&inode->i_data, 0);
		clear_inode(inode);
	}
	spin_lock(&icache_lock);
	hlist_del_init(&inode->i_hash);
	spin_unlock(&icache_lock);
	wake_up_inode(inode);
	BUG_ON(inode->i_state != I_CLEAR);
	icache_destroy(inode);
}
EXPORT_SYMBOL(generic_delete_inode);

// icache_lock dropped on return.
static void icache_forget(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	// A hashed inode on an active mount stays cached for later lookups. An unhashed one could not
	// be found again, so it is freed right away.
	if (!hlist_unhashed(&inode->i_hash)) {
		if (!(inode->i_state & (I_DIRTY | I_SYNC)))
			list_move(&inode->i_list, &inode_unused);
		icache_counters.nr_unused++;
		if (sb->s_flags & MS_ACTIVE) {
			spin_unlock(&icache_lock);
			return;
		}
		// Unmounting: write it out before it is forgotten.
		inode->i_state |= I_WILL_FREE;
		// The count is already 0, so while the lock is dropped for the write it is I_WILL_FREE
		// that makes lookups wait and igrab refuse.
		spin_unlock(&icache_lock);
		(void)write_inode_now(inode, 1);
		spin_lock(&icache_lock);
		inode->i_state &= ~I_WILL_FREE;
		// Takes back the increment above, since the inode is leaving and not staying unused.
		icache_counters.nr_unused--;
		hlist_del_init(&inode->i_hash);
	}
	list_del_init(&inode->i_list);
	list_del_init(&inode->i_sb_list);
	inode->i_state |= I_FREEING;
	icache_counters.nr_inodes--;
	spin_unlock(&icache_lock);
	if (inode->i_data.nr_pages)
		truncate_inode_pages(&inode->i_data, 0);
	clear_inode(inode);
	wake_up_inode(inode);
	icache_destroy(inode);
}

// icache_lock held on entry, dropped on return.
extern "C" void generic_drop_inode(struct inode *inode)
{
	if (!inode->i_nlink)
		generic_delete_inode(inode);
	else
		icache_forget(inode);
}
EXPORT_SYMBOL(generic_drop_inode);

extern "C" void iput(struct inode *inode)
{
	if (!inode)
		return;
	BUG_ON(inode->i_state == I_CLEAR);
	// icache_lock is taken only when the count reaches 0, and then drop_inode has to release it.
	if (!atomic_dec_and_lock(&inode->i_count, &icache_lock))
		return;
	const struct super_operations *op = inode->i_sb->s_op;
	if (op && op->drop_inode)
		op->drop_inode(inode);
	else
		generic_drop_inode(inode);
}
EXPORT_SYMBOL(iput);

// Returns 1 if some inode is still held, otherwise 0. Unheld ones are marked and collected under
// the lock but torn down after it is released, since clear_inode may sleep.
extern "C" int invalidate_inodes(struct super_block *sb)
{
	LIST_HEAD(throw_away);
	int busy = 0, count = 0;
	mutex_lock(&icache_prune_mutex);
	spin_lock(&icache_lock);
	inotify_unmount_inodes(&sb->s_inodes);
	struct inode *inode, *next;
	list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
		// The lock may be let go here although next is already saved: icache_prune_mutex keeps the
		// pruner from freeing that inode, and the walk relies on unmount leaving nobody else to
		// change the list.
		cond_resched_lock(&icache_lock);
		inode_detach_assoc_buffers(inode);
		if (!atomic_read(&inode->i_count)) {
			list_move(&inode->i_list, &throw_away);
			inode->i_state |= I_FREEING;
			count++;
			continue;
		}
		busy = 1;
	}
	icache_counters.nr_unused -= count;
	spin_unlock(&icache_lock);
	dispose_list(&throw_away);
	mutex_unlock(&icache_prune_mutex);
	return busy;
}
EXPORT_SYMBOL(invalidate_inodes);

// Checks again what the pruner needs, since all of it may have changed while the lock was dropped.
static int can_unuse(struct inode *inode)
{
	return !inode->i_state && !inode_has_assoc_buffers(inode) && !atomic_read(&inode->i_count) &&
	       !inode->i_data.nr_pages;
}

static void icache_prune(int nr_to_scan)
{
	LIST_HEAD(freeable);
	int nr_pruned = 0;
	unsigned long reap = 0;
	mutex_lock(&icache_prune_mutex);
	spin_lock(&icache_lock);
	for (int nr_scanned = 0; nr_scanned < nr_to_scan; nr_scanned++) {
		if (list_empty(&inode_unused))
			break;
		// list_move adds at the head, so the tail holds the inodes left alone longest. Busy ones
		// are moved to the head, which lets the scan reach the next.
		struct inode *inode = list_entry(inode_unused.prev, struct inode, i_list);
		if (inode->i_state || atomic_read(&inode->i_count)) {
			list_move(&inode->i_list, &inode_unused);
			continue;
		}
		if (inode_has_assoc_buffers(inode) || inode->i_data.nr_pages) {
			// The reference keeps the inode alive while the lock is dropped. The iput normally
			// puts it back at the head of the unused list, which is where the check below looks
			// for it.
			icache_get_locked(inode);
			spin_unlock(&icache_lock);
			if (inode_drop_assoc_buffers(inode))
				reap += invalidate_mapping_pages(&inode->i_data, 0, ~0ul);
			iput(inode);
			spin_lock(&icache_lock);
			if (inode != list_entry(inode_unused.next, struct inode, i_list))
				continue; // someone else took it
			if (!can_unuse(inode))
				continue;
		}
		list_move(&inode->i_list, &freeable);
		inode->i_state |= I_FREEING;
		nr_pruned++;
	}
	icache_counters.nr_unused -= nr_pruned;
	__count_vm_events((current->flags & TASK_IS_KSWAPD) ? KSWAPD_INODESTEAL : PGINODESTEAL, (long)reap);
	spin_unlock(&icache_lock);
	dispose_list(&freeable);
	mutex_unlock(&icache_prune_mutex);
}

// A zero nr only asks for the size. Without __GFP_FS the caller may hold filesystem locks that
// freeing an inode needs, so it is refused with -1. The result scales with the pressure setting:
// 250 unused inodes at pressure 100 give 2 * 100 = 200.
extern "C" int icache_shrink_callback(int nr, gfp_t gfp_mask)
{
	if (nr) {
		if (!(gfp_mask & __GFP_FS))
			return -1;
		icache_prune(nr);
	}
	return (icache_counters.nr_unused / 100) * sysctl_vfs_cache_pressure;
}

static struct shrinker icache_shrinker = {
	.shrink = icache_shrink_callback,
	.seeks = DEFAULT_SEEKS,
};

// Locks in address order whatever the argument order, so two tasks locking the same pair cannot
// each hold one and wait for the other. A null is skipped, and the same inode given twice is
// locked once.
extern "C" void inode_double_lock(struct inode *a, struct inode *b)
{
	if (!a || !b || a == b) {
		if (a)
			mutex_lock(&a->i_mutex);
		else if (b)
			mutex_lock(&b->i_mutex);
		return;
	}
	if (a > b) {
		struct inode *t = a;
		a = b;
		b = t;
	}
	mutex_lock(&a->i_mutex);
	mutex_lock(&b->i_mutex);
}
EXPORT_SYMBOL(inode_double_lock);

extern "C" void inode_double_unlock(struct inode *a, struct inode *b)
{
	if (a)
		mutex_unlock(&a->i_mutex);
	// The same inode given twice was locked once, so it is unlocked once.
	if (b && a != b)
		mutex_unlock(&b->i_mutex);
}
EXPORT_SYMBOL(inode_double_unlock);

extern "C" unsigned long bmap(struct inode *inode, unsigned long block)
{
	const struct address_space_operations *ops = inode->i_mapping->a_ops;
	// A filesystem without the handler gives 0, so callers cannot tell that from a handler's own
	// 0.
	return ops->bmap ? ops->bmap(inode->i_mapping, block) : 0;
}
EXPORT_SYMBOL(bmap);

#define INODE_SYNC 1
#define INODE_DIRSYNC 0x40

extern "C" int inode_needs_sync(struct inode *inode)
{
	if ((inode->i_sb->s_flags & MS_SYNCHRONOUS) || (inode->i_flags & INODE_SYNC))
		return 1;
	// Directories also obey the dirsync flags of the mount or of the inode; other inodes obey only
	// the sync ones.
	if (S_ISDIR(inode->i_mode) && ((inode->i_sb->s_flags & MS_DIRSYNC) || (inode->i_flags & INODE_DIRSYNC)))
		return 1;
	return 0;
}
EXPORT_SYMBOL(inode_needs_sync);

extern "C" void init_special_inode(struct inode *inode, unsigned short mode, u32 rdev)
{
	inode->i_mode = mode;
	if (S_ISCHR(mode)) {
		inode->i_fop = &def_chr_fops;
		inode->i_rdev = rdev;
	} else if (S_ISBLK(mode)) {
		inode->i_fop = &blkdev_file_ops;
		inode->i_rdev = rdev;
	} else if (S_ISFIFO(mode)) {
		inode->i_fop = &fifo_default_fops;
	} else if (S_ISSOCK(mode)) {
		inode->i_fop = &bad_sock_fops;
	} else {
		// A bad type is only logged, and the inode keeps the file operations it already had.
		printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o)\n", mode);
	}
}
EXPORT_SYMBOL(init_special_inode);

static int __init set_ihash_entries(char *str)
{
	if (!str)
		return 0;
	// Base 0 accepts decimal, octal and hexadecimal.
	ihash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("ihash_entries=", set_ihash_entries);

extern "C" void __init inode_hash_setup_early(void)
{
	inode_hashtable = (struct hlist_head *)alloc_system_hash_table(
		"Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, HASH_EARLY, &i_hash_shift,
		&i_hash_mask, 0);
	// i_hash_mask is the bucket count less one, hence the inclusive bound.
	for (unsigned int i = 0; i <= i_hash_mask; i++)
		INIT_HLIST_HEAD(&inode_hashtable[i]);
}

extern "C" void __init icache_setup(void)
{
	for (struct wait_queue_head &q : inode_wait_table)
		init_waitqueue_head(&q);
	// SLAB_PANIC stops the boot if this fails, so the result is not tested.
	inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, inode_init_once);
	register_shrinker(&icache_shrinker);
}

// The time stamps a filesystem can store: now, cut to its granularity.
extern "C" struct timespec current_fs_time(struct super_block *sb)
{
	struct timespec now = current_kernel_time();
	// Nanosecond stamps, the in-memory filesystems' and pipes': asked on
	// every read and write, with nothing to cut.
	if (sb->s_time_gran == 1)
		return now;
	// Rounds the nanoseconds down to a multiple of the granularity: with 1000, 1234567 becomes
	// 1234000.
	return timespec_trunc(now, sb->s_time_gran);
}
EXPORT_SYMBOL(current_fs_time);
