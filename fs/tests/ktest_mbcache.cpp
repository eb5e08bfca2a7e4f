// The metadata block cache: lookups by block and by key, the waits between
// readers and a writer, an entry that goes while a reader waits, the
// shrinker's report and the orphan report of a cache destroyed in use.
// The block devices are stand-in addresses: the cache only compares them.
#include <quarn/mbcache.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

struct block_device *fake_bdev(int n) { return (struct block_device *)(0xffff888000100000ul + 4096ul * n); }

struct mb_cache *make_cache(struct ktest *t, const char *name)
{
	struct mb_cache *cache = mb_cache_create(name, nullptr, sizeof(struct mb_cache_entry), 1, 6);
	KEXPECT(t, cache);
	return cache;
}

// A new entry for (bdev, block) with key, still held as its writer.
struct mb_cache_entry *add_entry(struct ktest *t, struct mb_cache *cache, struct block_device *bdev, u64 block,
				 unsigned int key)
{
	struct mb_cache_entry *ce = mb_cache_entry_alloc(cache, GFP_KERNEL);
	KEXPECT(t, ce);
	if (!ce)
		return nullptr;
	unsigned int keys[1] = {key};
	KEXPECT_EQ(t, mb_cache_entry_insert(ce, bdev, block, keys), 0);
	return ce;
}

void lookups_by_block_and_by_key(struct ktest *t)
{
	struct mb_cache *cache = make_cache(t, "kt_mbcache_lookup");
	if (!cache)
		return;
	struct block_device *bdev = fake_bdev(1);
	struct mb_cache_entry *a = add_entry(t, cache, bdev, 10, 0x1234);
	struct mb_cache_entry *b = add_entry(t, cache, bdev, 11, 0x1234);
	// Another device's equal key and block are other entries.
	struct mb_cache_entry *c = add_entry(t, cache, fake_bdev(2), 10, 0x1234);
	if (!a || !b || !c)
		return;

	// A second entry for a cached block is refused and stays the caller's.
	struct mb_cache_entry *dup = mb_cache_entry_alloc(cache, GFP_KERNEL);
	unsigned int keys[1] = {0x9999};
	KEXPECT_EQ(t, mb_cache_entry_insert(dup, bdev, 10, keys), -EBUSY);
	mb_cache_entry_free(dup);
	mb_cache_entry_release(a);
	mb_cache_entry_release(b);
	mb_cache_entry_release(c);

	KEXPECT(t, mb_cache_entry_get(cache, bdev, 12) == nullptr);
	struct mb_cache_entry *got = mb_cache_entry_get(cache, bdev, 10);
	KEXPECT(t, got == a);
	if (got)
		mb_cache_entry_release(got);

	// Both of the device's entries with the key, each once, then none.
	KEXPECT(t, mb_cache_entry_find_first(cache, 0, bdev, 0x4321) == nullptr);
	struct mb_cache_entry *first = mb_cache_entry_find_first(cache, 0, bdev, 0x1234);
	KEXPECT(t, first == a || first == b);
	struct mb_cache_entry *second = first && !IS_ERR(first) ? mb_cache_entry_find_next(first, 0, bdev, 0x1234) : nullptr;
	KEXPECT(t, second && second != first && (second == a || second == b));
	if (second && !IS_ERR(second))
		KEXPECT(t, mb_cache_entry_find_next(second, 0, bdev, 0x1234) == nullptr);

	// An unmount's shrink takes the device's idle entries only.
	mb_cache_shrink(bdev);
	KEXPECT(t, mb_cache_entry_get(cache, bdev, 10) == nullptr);
	KEXPECT(t, mb_cache_entry_find_first(cache, 0, bdev, 0x1234) == nullptr);
	KEXPECT_EQ(t, atomic_read(&cache->c_entry_count), 1);
	ktest_capture_start();
	mb_cache_destroy(cache);
	KEXPECT(t, !strstr(ktest_capture_stop(), "orphaned"));
}

struct waiter {
	struct mb_cache *cache;
	struct block_device *bdev;
	struct completion started, done;
	struct mb_cache_entry *result;
	bool writer; // get by block, else find by key
};

int waiter_thread(void *data)
{
	auto *w = (struct waiter *)data;
	complete(&w->started);
	w->result = w->writer ? mb_cache_entry_get(w->cache, w->bdev, 20) : mb_cache_entry_find_first(w->cache, 0, w->bdev, 7);
	complete(&w->done);
	ktest_wait_until_stopped();
	return 0;
}

struct task_struct *start_waiter(struct ktest *t, struct waiter *w)
{
	init_completion(&w->started);
	init_completion(&w->done);
	w->result = nullptr;
	struct task_struct *k = kthread_run(waiter_thread, w, "kt_mbcache");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return nullptr;
	wait_for_completion(&w->started);
	// Long enough for the thread to reach its wait.
	msleep(50);
	return k;
}

void a_writer_waits_for_the_readers(struct ktest *t)
{
	struct mb_cache *cache = make_cache(t, "kt_mbcache_writer");
	if (!cache)
		return;
	struct waiter w = {.cache = cache, .bdev = fake_bdev(3), .writer = true};
	struct mb_cache_entry *ce = add_entry(t, cache, w.bdev, 20, 7);
	if (!ce)
		return;
	mb_cache_entry_release(ce);
	struct mb_cache_entry *r1 = mb_cache_entry_find_first(cache, 0, w.bdev, 7);
	struct mb_cache_entry *r2 = mb_cache_entry_find_first(cache, 0, w.bdev, 7);
	KEXPECT(t, r1 == ce && r2 == ce);
	struct task_struct *k = start_waiter(t, &w);
	if (!k)
		return;
	KEXPECT(t, !completion_done(&w.done));
	mb_cache_entry_release(r1);
	msleep(20);
	KEXPECT(t, !completion_done(&w.done));
	mb_cache_entry_release(r2);
	KEXPECT(t, wait_for_completion_timeout(&w.done, KTEST_HANG_TICKS));
	KEXPECT(t, w.result == ce);
	kthread_stop(k);
	if (w.result == ce)
		mb_cache_entry_free(ce);
	KEXPECT_EQ(t, atomic_read(&cache->c_entry_count), 0);
	mb_cache_destroy(cache);
}

void a_reader_waiting_on_a_freed_entry_gets_eagain(struct ktest *t)
{
	struct mb_cache *cache = make_cache(t, "kt_mbcache_again");
	if (!cache)
		return;
	struct waiter w = {.cache = cache, .bdev = fake_bdev(4), .writer = false};
	struct mb_cache_entry *ce = add_entry(t, cache, w.bdev, 20, 7);
	if (!ce)
		return;
	// The creator still holds it as writer: the reader waits.
	struct task_struct *k = start_waiter(t, &w);
	if (!k)
		return;
	KEXPECT(t, !completion_done(&w.done));
	mb_cache_entry_free(ce);
	KEXPECT(t, wait_for_completion_timeout(&w.done, KTEST_HANG_TICKS));
	KEXPECT(t, w.result == ERR_PTR(-EAGAIN));
	kthread_stop(k);
	// The waiter's use was the last: the entry is gone.
	KEXPECT_EQ(t, atomic_read(&cache->c_entry_count), 0);
	KEXPECT(t, mb_cache_entry_find_first(cache, 0, w.bdev, 7) == nullptr);
	mb_cache_destroy(cache);
}

void the_shrinker_counts_then_frees_idle_entries(struct ktest *t)
{
	struct mb_cache *cache = make_cache(t, "kt_mbcache_shrink");
	if (!cache)
		return;
	struct block_device *bdev = fake_bdev(5);
	int before = mb_cache_shrinker_scan(0, GFP_KERNEL);
	bool added = true;
	for (unsigned int i = 0; i < 100 && added; i++) {
		struct mb_cache_entry *ce = add_entry(t, cache, bdev, 100 + i, i);
		added = ce != nullptr;
		if (ce)
			mb_cache_entry_release(ce);
	}
	struct mb_cache_entry *held = add_entry(t, cache, bdev, 500, 500);
	if (!added || !held)
		return;
	// A hundred more entries are one more in the report, whatever the
	// other caches hold; asking for none frees none.
	KEXPECT_EQ(t, mb_cache_shrinker_scan(0, GFP_KERNEL), before + 100);
	KEXPECT_EQ(t, atomic_read(&cache->c_entry_count), 101);
	struct mb_cache_entry *got = mb_cache_entry_get(cache, bdev, 150);
	KEXPECT(t, got);
	if (got)
		mb_cache_entry_release(got);
	mb_cache_shrinker_scan(1 << 20, GFP_KERNEL);
	// Idle ones go, the one in use stays and stays found.
	KEXPECT_EQ(t, atomic_read(&cache->c_entry_count), 1);
	KEXPECT(t, mb_cache_entry_get(cache, bdev, 150) == nullptr);
	mb_cache_entry_release(held);
	got = mb_cache_entry_get(cache, bdev, 500);
	KEXPECT(t, got == held);
	if (got)
		mb_cache_entry_free(got);
	mb_cache_destroy(cache);
}

int refuse_free(struct mb_cache_entry *, gfp_t) { return 1; }

void a_refused_free_keeps_the_entry_until_its_cache_goes(struct ktest *t)
{
	static const struct mb_cache_op refusing = {.free = refuse_free};
	struct mb_cache *cache = mb_cache_create("kt_mbcache_refuse", &refusing, sizeof(struct mb_cache_entry), 1, 4);
	KEXPECT(t, cache);
	if (!cache)
		return;
	struct mb_cache_entry *ce = add_entry(t, cache, fake_bdev(6), 1, 1);
	if (!ce)
		return;
	mb_cache_entry_release(ce);
	mb_cache_shrink(fake_bdev(6));
	KEXPECT_EQ(t, atomic_read(&cache->c_entry_count), 1);
	// Its cache going cannot free it either: reported, not left on the
	// list for a later shrink to reach through a freed cache.
	ktest_capture_start();
	mb_cache_destroy(cache);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "cache kt_mbcache_refuse: 1 orphaned entries\n");
}

void destroying_a_cache_in_use_reports_the_orphan(struct ktest *t)
{
	struct mb_cache *cache = make_cache(t, "kt_mbcache_orphan");
	if (!cache)
		return;
	struct mb_cache_entry *idle = add_entry(t, cache, fake_bdev(7), 1, 1);
	struct mb_cache_entry *held = add_entry(t, cache, fake_bdev(7), 2, 2);
	if (!idle || !held)
		return;
	mb_cache_entry_release(idle);
	ktest_capture_start();
	mb_cache_destroy(cache);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "cache kt_mbcache_orphan: 1 orphaned entries\n");
	// held now belongs to nobody: its cache is gone.
}

void creation_refuses_what_it_cannot_hold(struct ktest *t)
{
	struct row {
		size_t size;
		int indexes, bits;
	} rows[] = {
		{sizeof(struct mb_cache_entry) - 1, 1, 6},
		{sizeof(struct mb_cache_entry), MB_CACHE_INDEXES_MAX + 1, 6},
		{sizeof(struct mb_cache_entry), -1, 6},
		{sizeof(struct mb_cache_entry), 1, -1},
	};
	for (const struct row &r : rows) {
		struct mb_cache *cache = mb_cache_create("kt_mbcache_bad", nullptr, r.size, r.indexes, r.bits);
		if (cache) {
			ktest_fail(t, __FILE__, __LINE__, "created with size %zu, %d indexes, %d bits", r.size, r.indexes,
				   r.bits);
			mb_cache_destroy(cache);
		}
	}
}

} // namespace

KTEST_SUITE(mbcache, "mbcache", KTEST_LATE,
	    {"lookups by block and by key", lookups_by_block_and_by_key},
	    {"a writer waits for the readers", a_writer_waits_for_the_readers},
	    {"a reader waiting on a freed entry gets eagain", a_reader_waiting_on_a_freed_entry_gets_eagain},
	    {"the shrinker counts then frees idle entries", the_shrinker_counts_then_frees_idle_entries},
	    {"a refused free keeps the entry until its cache goes", a_refused_free_keeps_the_entry_until_its_cache_goes},
	    {"destroying a cache in use reports the orphan", destroying_a_cache_in_use_reports_the_orphan},
	    {"creation refuses what it cannot hold", creation_refuses_what_it_cannot_hold});
