#pragma once
// The cache of metadata blocks by content hash: a filesystem finds a block
// with equal contents to share (attribute blocks) through an index key,
// and the entry of a given block by (device, block). Entries begin the
// filesystem's own records; one global lock covers every cache.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/atomic.h>

struct block_device;
struct kmem_cache;

// Indexes an entry can carry; this system's users take one.
#define MB_CACHE_INDEXES_MAX 1
// Added to the use count by a writer (plus the 1 every user adds).
#define MB_CACHE_WRITER 32767

struct mb_cache_entry;

struct mb_cache_op {
	// 0 when the entry may be freed, non-zero to keep it a while longer.
	int (*free)(struct mb_cache_entry *entry, gfp_t gfp);
};

struct mb_cache {
	struct list_head c_cache_list; // in mb_cache_list
	// constant after creation:
	const char *c_name;
	int (*c_free)(struct mb_cache_entry *entry, gfp_t gfp);
	atomic_t c_entry_count; // allocated, not yet freed
	int c_bucket_bits;
	int c_indexes_count;
	struct kmem_cache *c_entry_cache;
	// under mb_cache_lock:
	struct list_head *c_block_hash;
	struct list_head *c_indexes_hash[MB_CACHE_INDEXES_MAX];
};

// Under mb_cache_lock, all of it.
struct mb_cache_entry {
	struct list_head e_lru_list; // in the global LRU while idle and hashed
	struct mb_cache *e_cache;
	unsigned short e_used;   // readers, plus MB_CACHE_WRITER + 1 for a writer
	unsigned short e_queued; // tasks waiting for it
	struct block_device *e_bdev;
	u64 e_block;
	struct list_head e_block_list; // empty while unhashed
	struct {
		struct list_head o_list;
		unsigned int o_key;
	} e_indexes[MB_CACHE_INDEXES_MAX];
};

EXTERN_C_BEGIN
// entry_size is that of the filesystem's record, at least the generic
// entry's; empty on failure.
struct mb_cache *mb_cache_create(const char *name, const struct mb_cache_op *op, size_t entry_size,
				 int indexes_count, int bucket_bits);
void mb_cache_destroy(struct mb_cache *cache);
// Frees every idle entry of bdev, in all caches (at unmount).
void mb_cache_shrink(struct block_device *bdev);

// Counted, unhashed, held by the caller as writer.
struct mb_cache_entry *mb_cache_entry_alloc(struct mb_cache *cache, gfp_t gfp);
// -EBUSY when (bdev, block) is already hashed; the entry stays the
// caller's to release or free.
[[nodiscard]] int mb_cache_entry_insert(struct mb_cache_entry *entry, struct block_device *bdev, u64 block,
					const unsigned int keys[]);
void mb_cache_entry_release(struct mb_cache_entry *entry);
// Unhashes the entry and ends the caller's use; it goes once nobody
// uses or waits for it.
void mb_cache_entry_free(struct mb_cache_entry *entry);
// The entry of (bdev, block) held as writer, waiting for its users.
struct mb_cache_entry *mb_cache_entry_get(struct mb_cache *cache, struct block_device *bdev, u64 block);
// Held as reader; empty when none matches, ERR_PTR(-EAGAIN) when the
// entry went while the caller waited (search again).
struct mb_cache_entry *mb_cache_entry_find_first(struct mb_cache *cache, int index, struct block_device *bdev,
						 unsigned int key);
// The next match after prev, whose use ends in every case.
struct mb_cache_entry *mb_cache_entry_find_next(struct mb_cache_entry *prev, int index, struct block_device *bdev,
						unsigned int key);
// The shrinker's scan: frees up to nr idle entries (0: none) and reports
// the entries as reclaim counts them.
int mb_cache_shrinker_scan(int nr, gfp_t gfp);
EXTERN_C_END
