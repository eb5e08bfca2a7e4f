// Slab geometry per object size and flags, merging, and the general
// caches' size classes.
#include "fake_pages.h"
#include "host_shims.h"

namespace {

// Checks how object size, flags and processor count decide a cache's page order, objects per slab
// and free pointer position, then which requests share a cache and what serves each kmalloc size.
// Geometry and merge rows each boot the allocator anew, since caches left by one row could change
// the next, while the size classes share one boot. To see which cache served a block, the tests go
// from its address to the page and from there to the slab's cache. The last cases follow contents
// through krealloc and kzalloc, and a DMA request to its own cache.
struct geometry_row {
	const char *shows;
	int cpus;
	size_t size;
	unsigned long flags;
	bool ctor;
	// offset is where a free object keeps its free pointer: 0 puts it over the object's own bytes,
	// while a value equal to inuse puts it just behind them. inuse includes the red zone, so 24
	// bytes with a red zone give 24 + 8 = 32.
	int order, objects, slab_size, offset, inuse;
};

void ctor_fn(void *) {}

// On one processor a slab should hold eight objects: 1024 bytes fit four times in a page, so the
// order rises to 1. Leftover space counts too: 21 * 192 = 4032 wastes 64 bytes, which is accepted
// at order 0. Alignment to 64 is halved while the object still fits, so 20 bytes get 32. A red
// zone behind 24 bytes takes a word, and another word follows it: 24 + 8 + 8 = 40, and 4096 / 40
// gives 102 objects.
const geometry_row geometry_rows[] = {
	{"64-byte objects, one processor", 1, 64, 0, false, 0, 64, 64, 0, 64},
	{"192-byte objects waste 64 bytes of a page", 1, 192, 0, false, 0, 21, 192, 0, 192},
	{"1024-byte objects need eight a slab", 1, 1024, 0, false, 1, 8, 1024, 0, 1024},
	{"4096-byte objects", 1, 4096, 0, false, 3, 8, 4096, 0, 4096},
	{"2000-byte objects waste 384 of 16384", 1, 2000, 0, false, 2, 8, 2000, 0, 2000},
	{"four processors want sixteen objects", 4, 1024, 0, false, 2, 16, 1024, 0, 1024},
	{"2000 bytes on four processors", 4, 2000, 0, false, 3, 16, 2000, 0, 2000},
	{"cache-line alignment halves for small objects", 1, 20, SLAB_HWCACHE_ALIGN, false, 0, 128, 32, 0, 24},
	{"a red zone after a word-filling object", 1, 24, SLAB_RED_ZONE, false, 0, 102, 40, 0, 32},
	{"a red zone in the rounding gap", 1, 20, SLAB_RED_ZONE, false, 0, 128, 32, 0, 24},
	{"poison moves the free pointer out", 1, 24, SLAB_POISON, false, 0, 128, 32, 24, 24},
	{"a constructor moves the free pointer out", 1, 24, 0, true, 0, 128, 32, 24, 24},
	{"all debugging", 1, 24, SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER, false, 0, 42, 96, 32, 32},
	{"slab flag 0x100000 is ignored", 1, 64, SLAB_MEM_SPREAD, false, 0, 64, 64, 0, 64},
};

TEST(slab_geometry, per_object_size_and_flags)
{
	for (const geometry_row &r : geometry_rows) {
		slab_test_boot(r.cpus);
		slub_nomerge = 1; // a fresh cache each time
		struct kmem_cache *s = kmem_cache_create("geometry", r.size, 0, r.flags, r.ctor ? ctor_fn : nullptr);
		ASSERT_NE(s, nullptr) << r.shows;
		EXPECT_EQ(oo_order(s->order_objects), r.order) << r.shows << " size " << r.size;
		EXPECT_EQ(oo_objects(s->order_objects), r.objects) << r.shows << " size " << r.size;
		EXPECT_EQ(s->slab_size, r.slab_size) << r.shows << " size " << r.size;
		EXPECT_EQ(s->offset, r.offset) << r.shows << " size " << r.size;
		EXPECT_EQ(s->inuse, r.inuse) << r.shows << " size " << r.size;
		// Matching numbers do not prove that the layout works, so each row also allocates and
		// frees one object.
		void *p = kmem_cache_alloc(s, GFP_KERNEL);
		ASSERT_NE(p, nullptr) << r.shows;
		kmem_cache_free(s, p);
		kmem_cache_destroy(s);
	}
}

TEST(slab_geometry, poison_object_only_without_constructor_or_rcu)
{
	slab_test_boot(1);
	struct kmem_cache *plain = kmem_cache_create("p", 40, 0, SLAB_POISON, nullptr);
	struct kmem_cache *ctor = kmem_cache_create("c", 40, 0, SLAB_POISON, ctor_fn);
	struct kmem_cache *rcu = kmem_cache_create("r", 40, 0, SLAB_POISON | SLAB_DESTROY_BY_RCU, nullptr);
	// Filling a free object with poison would wipe what the constructor set up, or what an rcu
	// reader may still be looking at. Only the plain cache may therefore get the flag for the
	// fill.
	EXPECT_TRUE(plain->flags & SLAB_POISON_OBJECT);
	EXPECT_FALSE(ctor->flags & SLAB_POISON_OBJECT);
	EXPECT_FALSE(rcu->flags & SLAB_POISON_OBJECT);
	kmem_cache_destroy(plain);
	kmem_cache_destroy(ctor);
	kmem_cache_destroy(rcu);
}

TEST(slab_geometry, min_partial_is_log_of_size_clamped)
{
	slab_test_boot(1);
	// 8 is 2^3, raised to the minimum of 5; 64 is 2^6 and stays 6; 4096 is 2^12, cut to the
	// maximum of 10.
	EXPECT_EQ(kmalloc_caches[kmalloc_index(8)].node.min_partial, 5u);
	EXPECT_EQ(kmalloc_caches[kmalloc_index(64)].node.min_partial, 6u);
	EXPECT_EQ(kmalloc_caches[kmalloc_index(4096)].node.min_partial, 10u);
}

TEST(slab_geometry, objects_above64_mi_b_have_no_order)
{
	slab_test_boot(1);
	host_log.clear();
	// One byte over 64 MiB rounds up to 64 MiB + 8, the size for which cache_calculate_order
	// answers with a negative value below. Exactly 64 MiB still gets the largest order.
	EXPECT_EQ(kmem_cache_create("huge", (64ul << 20) + 1, 0, 0, nullptr), nullptr);
	EXPECT_EQ(kmem_cache_create("empty", 0, 0, 0, nullptr), nullptr);
	EXPECT_EQ(kmem_cache_create(nullptr, 32, 0, 0, nullptr), nullptr);
	EXPECT_EQ(cache_calculate_order(64 << 20), SLAB_MAX_ORDER);
	EXPECT_LT(cache_calculate_order((64 << 20) + 8), 0);
}

TEST(slab_merge, equal_geometry_shares_one_cache)
{
	slab_test_boot(1);
	struct kmem_cache *a = kmem_cache_create("a24", 24, 0, 0, nullptr);
	struct kmem_cache *b = kmem_cache_create("b24", 24, 0, 0, nullptr);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a, b);
	EXPECT_EQ(a->refcount, 2);
	// Each creation took a reference on the shared cache, so this destroy gives back one and a
	// goes on working.
	kmem_cache_destroy(b);
	EXPECT_EQ(a->refcount, 1);
	void *p = kmem_cache_alloc(a, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	kmem_cache_free(a, p);
	kmem_cache_destroy(a);

	// A 64-byte cache is the general one.
	struct kmem_cache *k = kmem_cache_create("k64", 64, 0, 0, nullptr);
	EXPECT_EQ(k, &kmalloc_caches[kmalloc_index(64)]);
	kmem_cache_destroy(k);
	// Destroying the merged name must leave the general cache with its own reference, or kmalloc
	// would lose its 64-byte class.
	EXPECT_EQ(kmalloc_caches[kmalloc_index(64)].refcount, 1);
}

struct merge_row {
	const char *shows;
	unsigned long flags;
	bool ctor;
};
// Each row differs from the plain 24-byte cache in one respect, so a wrong merge points to its
// cause.
const merge_row unmergeable_rows[] = {
	{"a constructor", 0, true},
	{"a red zone", SLAB_RED_ZONE, false},
	{"tracking", SLAB_STORE_USER, false},
	{"rcu freeing", SLAB_DESTROY_BY_RCU, false},
	{"other merge-relevant flags", SLAB_RECLAIM_ACCOUNT, false},
};

TEST(slab_merge, refused_for_flags_that_differ)
{
	for (const merge_row &r : unmergeable_rows) {
		slab_test_boot(1);
		struct kmem_cache *a = kmem_cache_create("a", 24, 0, 0, nullptr);
		struct kmem_cache *b = kmem_cache_create("b", 24, 0, r.flags, r.ctor ? ctor_fn : nullptr);
		EXPECT_NE(a, b) << r.shows;
		// A merge would have raised this to 2.
		EXPECT_EQ(a->refcount, 1) << r.shows;
		kmem_cache_destroy(b);
		kmem_cache_destroy(a);
	}
}

struct class_row {
	size_t size;
	int object_size;
};
// The sizes lie on both sides of the class borders. 96 and 192 sit between the powers of two, so
// 65 goes to 96 and not 128, and 129 to 192 and not 256.
const class_row class_rows[] = {
	{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {33, 64}, {64, 64}, {65, 96}, {96, 96},
	{97, 128}, {100, 128}, {128, 128}, {129, 192}, {192, 192}, {193, 256}, {257, 512},
	{1025, 2048}, {2049, 4096}, {4096, 4096},
};

TEST(kmalloc, size_classes)
{
	slab_test_boot(1);
	for (const class_row &r : class_rows) {
		void *p = kmalloc(r.size, GFP_KERNEL);
		ASSERT_NE(p, nullptr) << "size " << r.size;
		struct kmem_cache *s = sp(virt_to_head_page(p))->slab;
		EXPECT_EQ(s->object_size, r.object_size) << "size " << r.size;
		EXPECT_EQ(std::string(s->name), "kmalloc-" + std::to_string(r.object_size)) << "size " << r.size;
		EXPECT_EQ(kmalloc_usable_size(p), (size_t)r.object_size) << "size " << r.size;
		kfree(p);
	}
}

TEST(kmalloc, zero_size_and_large_blocks)
{
	slab_test_boot(1);
	// A request for nothing gets a marker that is neither null nor usable memory. kfree accepts
	// it, as it does null.
	EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
	kfree(ZERO_SIZE_PTR);
	kfree(nullptr);
	EXPECT_EQ(kmalloc_usable_size(ZERO_SIZE_PTR), 0u);

	long before = fake_pages_live();
	void *p = kmalloc(4097, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	// Beyond 4096 bytes no general cache serves: 4097 takes two whole pages, all 8192 bytes of
	// them usable. They go back on kfree, without a shrink.
	EXPECT_EQ(fake_pages_live(), before + 2);
	EXPECT_EQ(kmalloc_usable_size(p), 8192u);
	kfree(p);
	EXPECT_EQ(fake_pages_live(), before);
	EXPECT_EQ(fake_pages_order_errors(), 0);

	EXPECT_EQ(kmalloc((64ul << 20) + 1, GFP_KERNEL), nullptr);
	EXPECT_EQ(fake_pages_live(), before);
}

TEST(kmalloc, realloc_keeps_or_moves_contents)
{
	slab_test_boot(1);
	char *p = (char *)kmalloc(100, GFP_KERNEL);
	__builtin_memcpy(p, "contents", 9);
	// The 100 bytes came from the 128-byte class, so 50 and 128 both fit in place, while 1000
	// forces a move.
	EXPECT_EQ(krealloc(p, 50, GFP_KERNEL), p) << "smaller stays";
	EXPECT_EQ(krealloc(p, 128, GFP_KERNEL), p) << "within the usable size stays";
	char *q = (char *)krealloc(p, 1000, GFP_KERNEL);
	ASSERT_NE(q, p);
	EXPECT_STREQ(q, "contents");
	// Size 0 frees q, so there is no kfree for it here.
	EXPECT_EQ(krealloc(q, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	char *r = (char *)krealloc(nullptr, 10, GFP_KERNEL);
	ASSERT_NE(r, nullptr);
	kfree(r);

	// A failed move keeps the old memory.
	char *s = (char *)kmalloc(8, GFP_KERNEL);
	__builtin_memcpy(s, "old", 4);
	// An allocation tries two page orders, so both must fail. This relies on the 4096-byte class,
	// which serves 3000 bytes, having no free object at hand.
	fake_pages_fail_next(2);
	EXPECT_EQ(krealloc(s, 3000, GFP_KERNEL), nullptr);
	EXPECT_STREQ(s, "old");
	kfree(s);
}

TEST(kmalloc, zero_fill_and_dma_cache)
{
	slab_test_boot(1);
	unsigned char *p = (unsigned char *)kmalloc(200, GFP_KERNEL);
	// Leaves 0xff in a block that the next request of the same class is likely to get, so zeros
	// there would not be luck.
	__builtin_memset(p, 0xff, 200);
	kfree(p);
	unsigned char *z = (unsigned char *)kzalloc(200, GFP_KERNEL);
	// Covers all 256 bytes of the class, not just the 200 asked for.
	for (int i = 0; i < 256; i++)
		ASSERT_EQ(z[i], 0) << "byte " << i;
	kfree(z);

	void *d = kmalloc(100, GFP_KERNEL | GFP_DMA);
	ASSERT_NE(d, nullptr);
	struct kmem_cache *s = sp(virt_to_head_page(d))->slab;
	EXPECT_STREQ(s->name, "kmalloc_dma-128");
	EXPECT_TRUE(s->flags & SLAB_CACHE_DMA);
	EXPECT_TRUE(s->page_gfp & GFP_DMA);
	// The DMA caches have a table of their own but use the same index, here that of the 128-byte
	// class.
	EXPECT_EQ(s, kmalloc_dma_caches[kmalloc_index(100)]);
	kfree(d);
}

} // namespace
