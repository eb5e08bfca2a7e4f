// The slab allocator on the running kernel: the general caches across
// their classes, and a write after free caught by poisoning.
#include <quarn/ktest.h>
#include <quarn/slab.h>
#include <quarn/string.h>

static void kmalloc_across_classes(struct ktest *t)
{
	static const size_t sizes[] = {1, 8, 9, 64, 96, 100, 192, 200, 1000, 2048, 4096, 4097, 20000};
	void *p[ARRAY_SIZE(sizes)][8];
	for (unsigned int i = 0; i < ARRAY_SIZE(sizes); i++) {
		for (int j = 0; j < 8; j++) {
			p[i][j] = kmalloc(sizes[i], GFP_KERNEL);
			KEXPECT(t, p[i][j] != nullptr);
			if (!p[i][j])
				continue;
			KEXPECT(t, kmalloc_usable_size(p[i][j]) >= sizes[i]);
			memset(p[i][j], 0x11 * (j + 1), sizes[i]);
		}
	}
	// No two allocations overlap: each still holds its own pattern.
	for (unsigned int i = 0; i < ARRAY_SIZE(sizes); i++) {
		for (int j = 0; j < 8; j++) {
			unsigned char *b = (unsigned char *)p[i][j];
			if (!b)
				continue;
			KEXPECT_EQ(t, b[0], 0x11 * (j + 1));
			KEXPECT_EQ(t, b[sizes[i] - 1], 0x11 * (j + 1));
			kfree(b);
		}
	}
	KEXPECT(t, kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
	KEXPECT(t, kmalloc((64ul << 20) + 1, GFP_KERNEL) == nullptr);
	unsigned char *z = (unsigned char *)kzalloc(300, GFP_KERNEL);
	KEXPECT(t, z && z[0] == 0 && z[299] == 0);
	kfree(z);
}

static void write_after_free_is_repaired(struct ktest *t)
{
	// The flag that slub_debug=P gives every cache.
	struct kmem_cache *s = kmem_cache_create("ktest_poison", 72, 0, SLAB_POISON, nullptr);
	KEXPECT(t, s != nullptr);
	if (!s)
		return;
	unsigned char *a = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	unsigned char *b = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, a);
	a[10] = 0;

	ktest_capture_start();
	unsigned char *c = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	const char *log = ktest_capture_stop();
	KEXPECT(t, c != nullptr && c != a);
	KEXPECT_STR_CONTAINS(t, log, "BUG ktest_poison: Poison overwritten");
	KEXPECT_STR_CONTAINS(t, log, "First byte 0x0 instead of 0x6b");
	KEXPECT_STR_CONTAINS(t, log, "FIX ktest_poison: Restoring");
	KEXPECT_STR_CONTAINS(t, log, "FIX ktest_poison: Marking all objects used");
	KEXPECT_EQ(t, a[10], 0x6b);

	// The system goes on.
	void *more[32];
	for (void *&p : more) {
		p = kmem_cache_alloc(s, GFP_KERNEL);
		KEXPECT(t, p != nullptr);
	}
	for (void *p : more)
		kmem_cache_free(s, p);
	kmem_cache_free(s, b);
	kmem_cache_free(s, c);
	// The slab marked used keeps its objects: destroying reports them and
	// keeps the cache.
	kmem_cache_destroy(s);
}

KTEST_SUITE(slab, "slab", KTEST_LATE,
	    {"kmalloc_across_classes", kmalloc_across_classes},
	    {"write_after_free_is_repaired", write_after_free_is_repaired});
