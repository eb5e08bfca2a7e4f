// Metadata block cache. Entries are found by (device, block) for a writer
// and by index key for readers; idle hashed entries wait on one LRU list
// for a later lookup, the shrinker, an unmount or the cache's end. All
// tables, counts and links are under mb_cache_lock; waiting happens on one
// queue with the lock dropped, and entries are freed outside it.
#include <quarn/mbcache.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/hash.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>

// Entries begin in the hands of their allocating writer, become findable on insertion, and are
// parked on the LRU once the last user lets go. A lookup takes an entry off the LRU before it may
// sleep, so whatever is on that list has neither users nor waiters and can be dropped at once.
// Dropping has two steps: unhash under the lock, then free through entry_forget after unlocking.
// Sleepers must recheck that the entry is still hashed, because it may have been invalidated
// meanwhile.
static DEFINE_SPINLOCK(mb_cache_lock);
static LIST_HEAD(mb_cache_list);
static LIST_HEAD(mb_cache_lru);
static DECLARE_WAIT_QUEUE_HEAD(mb_cache_wait);

// The block link stands for all links: insertion and entry_unhash set or clear it together with
// the index links under one hold of the lock.
static bool entry_is_hashed(const struct mb_cache_entry *ce) { return !list_empty(&ce->e_block_list); }

static unsigned long block_bucket(const struct mb_cache *cache, struct block_device *bdev, u64 block)
{
	// Only the low 32 bits of the block number enter the hash, so blocks that differ higher up
	// share a bucket. Lookups therefore compare the full e_block and e_bdev.
	return hash_long((unsigned long)bdev + (block & 0xffffffffu), cache->c_bucket_bits);
}

static void entry_unhash(struct mb_cache_entry *ce)
{
	if (!entry_is_hashed(ce))
		return;
	// The links are reinitialised, not just deleted, because entry_is_hashed reads an empty link
	// as "not hashed" and a second unhash must do nothing.
	list_del_init(&ce->e_block_list);
	for (int n = 0; n < ce->e_cache->c_indexes_count; n++)
		list_del_init(&ce->e_indexes[n].o_list);
}

// Outside the lock. A refused entry goes back to the LRU head for a later
// try, unless its cache is going: then nobody could free it any more, and
// it stays counted (reported as orphaned).
static void entry_forget(struct mb_cache_entry *ce, gfp_t gfp, bool requeue)
{
	struct mb_cache *cache = ce->e_cache;
	// A nonzero result from c_free is a refusal to give the entry up. A cache without the callback
	// never refuses.
	if (cache->c_free && cache->c_free(ce, gfp)) {
		if (requeue) {
			spin_lock(&mb_cache_lock);
			list_add(&ce->e_lru_list, &mb_cache_lru);
			spin_unlock(&mb_cache_lock);
		}
		return;
	}
	kmem_cache_free(cache->c_entry_cache, ce);
	atomic_dec(&cache->c_entry_count);
}

static void forget_list(struct list_head *list, gfp_t gfp, bool requeue)
{
	struct list_head *l, *next;
	// The next link is saved first, since entry_forget may free this entry or put its e_lru_list
	// on the global LRU.
	list_for_each_safe(l, next, list) {
		struct mb_cache_entry *ce = list_entry(l, struct mb_cache_entry, e_lru_list);
		list_del_init(&ce->e_lru_list);
		entry_forget(ce, gfp, requeue);
	}
}

// Called with mb_cache_lock held; releases it.
static void entry_put_locked(struct mb_cache_entry *ce)
{
	// One queue serves every entry, so all sleepers wake and each rechecks its own entry. Waking
	// before the counts change loses nothing, as the sleepers need the lock to look at them.
	if (ce->e_queued)
		wake_up_all(&mb_cache_wait);
	// A writer holds 1 + MB_CACHE_WRITER and a reader holds 1. With one writer and one counted,
	// waiting reader the sum is MB_CACHE_WRITER + 2; the writer's put leaves 1, which lets the
	// reader in.
	if (ce->e_used >= MB_CACHE_WRITER)
		ce->e_used -= MB_CACHE_WRITER;
	ce->e_used--;
	// With sleepers queued the entry is neither parked nor freed, even at zero users: they still
	// hold a pointer to it, and the last of them to put it settles its fate.
	if (!ce->e_used && !ce->e_queued) {
		if (!entry_is_hashed(ce)) {
			spin_unlock(&mb_cache_lock);
			entry_forget(ce, GFP_KERNEL, true);
			return;
		}
		list_add_tail(&ce->e_lru_list, &mb_cache_lru);
	}
	spin_unlock(&mb_cache_lock);
}

// Sleeps with the lock dropped until the entry's use count allows the
// caller in: no user at all for a writer, no writer for a reader.
static void entry_wait_locked(struct mb_cache_entry *ce, bool writer)
{
	DEFINE_WAIT(wait);
	while (writer ? ce->e_used > 0 : ce->e_used >= MB_CACHE_WRITER) {
		ce->e_queued++;
		// Joining the queue before dropping the lock means that a wakeup arriving ahead of
		// schedule() is not lost.
		prepare_to_wait(&mb_cache_wait, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock(&mb_cache_lock);
		schedule();
		spin_lock(&mb_cache_lock);
		ce->e_queued--;
	}
	finish_wait(&mb_cache_wait, &wait);
}

extern "C" int mb_cache_shrinker_scan(int nr, gfp_t gfp)
{
	LIST_HEAD(free_list);
	int count = 0;
	spin_lock(&mb_cache_lock);
	struct mb_cache *cache;
	// The count is taken before anything is dropped and includes entries in use, not just those on
	// the LRU.
	list_for_each_entry(cache, &mb_cache_list, c_cache_list)
		count += atomic_read(&cache->c_entry_count);
	// Releases add at the tail, so the head holds the entry idle longest, or one whose free was
	// refused and which is tried again first.
	while (nr > 0 && !list_empty(&mb_cache_lru)) {
		struct mb_cache_entry *ce = list_first_entry(&mb_cache_lru, struct mb_cache_entry, e_lru_list);
		list_move_tail(&ce->e_lru_list, &free_list);
		entry_unhash(ce);
		nr--;
	}
	spin_unlock(&mb_cache_lock);
	forget_list(&free_list, gfp, true);
	// The division comes first, so the estimate moves in steps of 100 entries: 250 entries give 2
	// * sysctl_vfs_cache_pressure, and 99 give 0.
	return (count / 100) * sysctl_vfs_cache_pressure;
}

static struct shrinker mb_cache_shrinker = {
	.shrink = mb_cache_shrinker_scan,
	.seeks = DEFAULT_SEEKS,
};

extern "C" struct mb_cache *mb_cache_create(const char *name, const struct mb_cache_op *op, size_t entry_size,
					    int indexes_count, int bucket_bits)
{
	// entry_size may exceed the struct, for callers that keep data of their own behind it, but may
	// not be smaller, since entries are used as struct mb_cache_entry.
	if (indexes_count < 0 || indexes_count > MB_CACHE_INDEXES_MAX || bucket_bits < 0 || bucket_bits > 20 ||
	    entry_size < sizeof(struct mb_cache_entry))
		return nullptr;
	auto *cache = (struct mb_cache *)kzalloc(sizeof(struct mb_cache), GFP_KERNEL);
	if (!cache)
		return nullptr;
	// Only the pointer is kept, so the name must outlive the cache; mb_cache_destroy still prints
	// it.
	cache->c_name = name;
	cache->c_free = op ? op->free : nullptr;
	atomic_set(&cache->c_entry_count, 0);
	cache->c_bucket_bits = bucket_bits;
	cache->c_indexes_count = indexes_count;
	// Block hash and index hashes have the same number of buckets: bucket_bits of 4 gives 16 heads
	// in each.
	size_t heads = (size_t)1 << bucket_bits;
	bool ok = true;
	cache->c_block_hash = (struct list_head *)kmalloc(heads * sizeof(struct list_head), GFP_KERNEL);
	ok = cache->c_block_hash != nullptr;
	for (int n = 0; ok && n < indexes_count; n++) {
		cache->c_indexes_hash[n] = (struct list_head *)kmalloc(heads * sizeof(struct list_head), GFP_KERNEL);
		ok = cache->c_indexes_hash[n] != nullptr;
	}
	if (ok) {
		cache->c_entry_cache =
			kmem_cache_create(name, entry_size, 0, SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, nullptr);
		ok = cache->c_entry_cache != nullptr;
	}
	if (!ok) {
		// The struct came zeroed, so tables that were not reached are null here and kfree ignores
		// them.
		for (int n = 0; n < indexes_count; n++)
			kfree(cache->c_indexes_hash[n]);
		kfree(cache->c_block_hash);
		kfree(cache);
		return nullptr;
	}
	for (size_t i = 0; i < heads; i++) {
		INIT_LIST_HEAD(&cache->c_block_hash[i]);
		for (int n = 0; n < indexes_count; n++)
			INIT_LIST_HEAD(&cache->c_indexes_hash[n][i]);
	}
	// The cache is published last, when its tables and slab cache are complete.
	spin_lock(&mb_cache_lock);
	list_add(&cache->c_cache_list, &mb_cache_list);
	spin_unlock(&mb_cache_lock);
	return cache;
}

extern "C" void mb_cache_shrink(struct block_device *bdev)
{
	LIST_HEAD(free_list);
	struct list_head *l, *next;
	spin_lock(&mb_cache_lock);
	list_for_each_safe(l, next, &mb_cache_lru) {
		struct mb_cache_entry *ce = list_entry(l, struct mb_cache_entry, e_lru_list);
		// Only idle entries are on this list; an entry of the device that is in use keeps its hash
		// links.
		if (ce->e_bdev == bdev) {
			list_move_tail(&ce->e_lru_list, &free_list);
			entry_unhash(ce);
		}
	}
	spin_unlock(&mb_cache_lock);
	forget_list(&free_list, GFP_KERNEL, true);
}

extern "C" void mb_cache_destroy(struct mb_cache *cache)
{
	LIST_HEAD(free_list);
	struct list_head *l, *next;
	spin_lock(&mb_cache_lock);
	// Off the list first, so the shrinker's count no longer reads this cache.
	list_del(&cache->c_cache_list);
	list_for_each_safe(l, next, &mb_cache_lru) {
		struct mb_cache_entry *ce = list_entry(l, struct mb_cache_entry, e_lru_list);
		if (ce->e_cache == cache) {
			list_move_tail(&ce->e_lru_list, &free_list);
			entry_unhash(ce);
		}
	}
	spin_unlock(&mb_cache_lock);
	// The slab cache and the tables go only after this, because entry_forget still uses the cache
	// for each entry it frees.
	forget_list(&free_list, GFP_KERNEL, false);
	if (int left = atomic_read(&cache->c_entry_count); left > 0)
		printk(KERN_ERR "cache %s: %d orphaned entries\n", cache->c_name, left);
	kmem_cache_destroy(cache->c_entry_cache);
	for (int n = 0; n < cache->c_indexes_count; n++)
		kfree(cache->c_indexes_hash[n]);
	kfree(cache->c_block_hash);
	kfree(cache);
}

// Returns an unhashed entry that the caller holds as its writer, or null. It can't be found until
// mb_cache_entry_insert, and the caller ends its hold with a release or a free.
extern "C" struct mb_cache_entry *mb_cache_entry_alloc(struct mb_cache *cache, gfp_t gfp)
{
	auto *ce = (struct mb_cache_entry *)kmem_cache_alloc(cache->c_entry_cache, gfp);
	if (!ce)
		return nullptr;
	atomic_inc(&cache->c_entry_count);
	INIT_LIST_HEAD(&ce->e_lru_list);
	INIT_LIST_HEAD(&ce->e_block_list);
	// All possible index links are set up, not just the c_indexes_count in use.
	for (int n = 0; n < MB_CACHE_INDEXES_MAX; n++) {
		INIT_LIST_HEAD(&ce->e_indexes[n].o_list);
		ce->e_indexes[n].o_key = 0;
	}
	ce->e_cache = cache;
	ce->e_used = 1 + MB_CACHE_WRITER;
	ce->e_queued = 0;
	ce->e_bdev = nullptr;
	ce->e_block = 0;
	return ce;
}

// Hashes an entry the caller holds, under a new block and one key per index; keys must have
// c_indexes_count elements. The hold is unchanged either way, so the caller still has to release
// the entry.
extern "C" int mb_cache_entry_insert(struct mb_cache_entry *ce, struct block_device *bdev, u64 block,
				     const unsigned int keys[])
{
	struct mb_cache *cache = ce->e_cache;
	struct list_head *bucket = &cache->c_block_hash[block_bucket(cache, bdev, block)];
	spin_lock(&mb_cache_lock);
	struct mb_cache_entry *other;
	list_for_each_entry_reverse(other, bucket, e_block_list) {
		// The check and the insertion share one hold of the lock, so two writers can't both add
		// the same block. An entry already hashed under this very block also finds itself and gets
		// -EBUSY, with its old links untouched.
		if (other->e_bdev == bdev && other->e_block == block) {
			spin_unlock(&mb_cache_lock);
			return -EBUSY;
		}
	}
	// An entry hashed under another block or other keys leaves those buckets before it joins the
	// new ones.
	entry_unhash(ce);
	ce->e_bdev = bdev;
	ce->e_block = block;
	list_add(&ce->e_block_list, bucket);
	for (int n = 0; n < cache->c_indexes_count; n++) {
		ce->e_indexes[n].o_key = keys[n];
		list_add(&ce->e_indexes[n].o_list, &cache->c_indexes_hash[n][hash_long(keys[n], cache->c_bucket_bits)]);
	}
	spin_unlock(&mb_cache_lock);
	return 0;
}

extern "C" void mb_cache_entry_release(struct mb_cache_entry *ce)
{
	spin_lock(&mb_cache_lock);
	entry_put_locked(ce);
}

// Takes the entry out of the hashes and gives up the caller's hold. Freeing happens now only if no
// other user or sleeper is left; otherwise the last put does it.
extern "C" void mb_cache_entry_free(struct mb_cache_entry *ce)
{
	spin_lock(&mb_cache_lock);
	entry_unhash(ce);
	entry_put_locked(ce);
}

// Returns the entry held exclusively, or null when the block is not cached or the entry was
// unhashed during the wait. May sleep.
extern "C" struct mb_cache_entry *mb_cache_entry_get(struct mb_cache *cache, struct block_device *bdev, u64 block)
{
	struct list_head *bucket = &cache->c_block_hash[block_bucket(cache, bdev, block)];
	spin_lock(&mb_cache_lock);
	struct mb_cache_entry *ce;
	list_for_each_entry(ce, bucket, e_block_list) {
		if (ce->e_bdev != bdev || ce->e_block != block)
			continue;
		// It has to leave the LRU before the wait drops the lock, or the shrinker could free it
		// under the sleeper.
		if (!list_empty(&ce->e_lru_list))
			list_del_init(&ce->e_lru_list);
		entry_wait_locked(ce, true);
		ce->e_used += 1 + MB_CACHE_WRITER;
		// The hold was taken before this check, so the put balances it and frees the entry if
		// nobody else has it. The put also drops the lock.
		if (!entry_is_hashed(ce)) {
			entry_put_locked(ce);
			return nullptr;
		}
		spin_unlock(&mb_cache_lock);
		return ce;
	}
	spin_unlock(&mb_cache_lock);
	return nullptr;
}

// Under the lock, which it holds again on return: the first match from l
// up to the bucket's head.
static struct mb_cache_entry *entry_search_locked(struct list_head *l, struct list_head *head, int index,
						  struct block_device *bdev, unsigned int key)
{
	for (; l != head; l = l->next) {
		// index is below MB_CACHE_INDEXES_MAX, that is 0.
		struct mb_cache_entry *ce = container_of(l, struct mb_cache_entry, e_indexes[0].o_list);
		// Different keys and devices can share a bucket, so a match needs both compared.
		if (ce->e_bdev != bdev || ce->e_indexes[index].o_key != key)
			continue;
		if (!list_empty(&ce->e_lru_list))
			list_del_init(&ce->e_lru_list);
		// Counted before waiting, so that a writer arriving later waits
		// for this reader.
		ce->e_used++;
		entry_wait_locked(ce, false);
		if (!entry_is_hashed(ce)) {
			entry_put_locked(ce);
			// entry_put_locked dropped the lock, but the callers expect it held.
			spin_lock(&mb_cache_lock);
			return (struct mb_cache_entry *)ERR_PTR(-EAGAIN);
		}
		return ce;
	}
	return nullptr;
}

// Starts a reader's walk over entries with one key. The result is a held entry, null for no match
// or a bad index, or ERR_PTR(-EAGAIN) when the entry found was unhashed during the wait, so test
// with IS_ERR as well as for null.
extern "C" struct mb_cache_entry *mb_cache_entry_find_first(struct mb_cache *cache, int index,
							    struct block_device *bdev, unsigned int key)
{
	if (index < 0 || index >= cache->c_indexes_count)
		return nullptr;
	struct list_head *bucket = &cache->c_indexes_hash[index][hash_long(key, cache->c_bucket_bits)];
	spin_lock(&mb_cache_lock);
	struct mb_cache_entry *ce = entry_search_locked(bucket->next, bucket, index, bdev, key);
	spin_unlock(&mb_cache_lock);
	return ce;
}

// Goes on from prev and gives up the caller's hold on it on every path, errors included; prev must
// not be used afterwards.
extern "C" struct mb_cache_entry *mb_cache_entry_find_next(struct mb_cache_entry *prev, int index,
							   struct block_device *bdev, unsigned int key)
{
	struct mb_cache *cache = prev->e_cache;
	if (index < 0 || index >= cache->c_indexes_count) {
		mb_cache_entry_release(prev);
		return nullptr;
	}
	struct list_head *bucket = &cache->c_indexes_hash[index][hash_long(key, cache->c_bucket_bits)];
	spin_lock(&mb_cache_lock);
	// An unhashed entry's link points at itself: no place to go on from.
	if (!entry_is_hashed(prev)) {
		entry_put_locked(prev);
		return (struct mb_cache_entry *)ERR_PTR(-EAGAIN);
	}
	struct mb_cache_entry *ce = entry_search_locked(prev->e_indexes[index].o_list.next, bucket, index, bdev, key);
	// prev is put only after the search has started from its link; this also releases the lock.
	entry_put_locked(prev);
	return ce;
}

static int __init mbcache_init(void)
{
	register_shrinker(&mb_cache_shrinker);
	return 0;
}
device_initcall(mbcache_init);
