// The slab allocator on the running kernel: the general caches across
// their classes, and a write after free caught by poisoning.
#include "../slub.h"
#include <quarn/kernel.h>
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

// A check that covers only part of the poison, skips the end marker or
// stops short of either end of the red zone lets these writes through.
// Each is reported with its exact address, repaired, and the object is
// never handed out again.
struct guarded_byte {
	const char *where;
	const char *what; // the report's name for the guard
	u8 value;         // what a freed object holds there
	int (*offset)(const struct kmem_cache *s);
};

static const struct guarded_byte guarded_bytes[] = {
	{"first poison byte", "Poison", POISON_FREE, [](const struct kmem_cache *s) { return 0; }},
	{"middle poison byte", "Poison", POISON_FREE, [](const struct kmem_cache *s) { return s->object_size / 2; }},
	{"last poison byte", "Poison", POISON_FREE, [](const struct kmem_cache *s) { return s->object_size - 2; }},
	{"end marker", "Poison", POISON_END, [](const struct kmem_cache *s) { return s->object_size - 1; }},
	{"first red zone byte", "Redzone", SLUB_RED_INACTIVE, [](const struct kmem_cache *s) { return s->object_size; }},
	{"last red zone byte", "Redzone", SLUB_RED_INACTIVE, [](const struct kmem_cache *s) { return s->inuse - 1; }},
};

// Sizes that fill their words (the red zone is a word of its own) and that
// do not; the report dumps the object, which must fit the capture.
static const struct {
	const char *name;
	size_t size;
} guarded_caches[] = {
	{"ktest_guard_24", 24}, {"ktest_guard_100", 100}, {"ktest_guard_192", 192}, {"ktest_guard_1000", 1000},
};

static void write_after_free_at(struct ktest *t, struct kmem_cache *s, const struct guarded_byte *g)
{
	char expect[160];
	u8 *a = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	void *b = kmem_cache_alloc(s, GFP_KERNEL);
	KEXPECT(t, a && b);
	if (!a || !b)
		return;
	kmem_cache_free(s, a);
	u8 *hit = a + g->offset(s);
	*hit = 0;

	ktest_capture_start();
	void *c = kmem_cache_alloc(s, GFP_KERNEL);
	const char *log = ktest_capture_stop();
	if (c == a || !c)
		ktest_fail(t, __FILE__, __LINE__, "%s, %s: got %p back for %p", s->name, g->where, c, a);
	scnprintf(expect, sizeof(expect), "BUG %s: %s overwritten", s->name, g->what);
	KEXPECT_STR_CONTAINS(t, log, expect);
	scnprintf(expect, sizeof(expect), "INFO: 0x%p-0x%p. First byte 0x0 instead of 0x%x", hit, hit, g->value);
	KEXPECT_STR_CONTAINS(t, log, expect);
	scnprintf(expect, sizeof(expect), "FIX %s: Restoring 0x%p-0x%p=0x%x", s->name, hit, hit, g->value);
	KEXPECT_STR_CONTAINS(t, log, expect);
	scnprintf(expect, sizeof(expect), "FIX %s: Marking all objects used", s->name);
	KEXPECT_STR_CONTAINS(t, log, expect);
	if (*hit != g->value)
		ktest_fail(t, __FILE__, __LINE__, "%s, %s: 0x%x left, not 0x%x", s->name, g->where, *hit, g->value);

	// Two slabs' worth: the bad object's slab and the next come round.
	static void *more[2 * 512];
	int n = 2 * oo_objects(s->order_objects);
	if (n > (int)ARRAY_SIZE(more))
		n = ARRAY_SIZE(more);
	kmem_cache_free(s, b);
	if (c)
		kmem_cache_free(s, c);
	for (int i = 0; i < n; i++) {
		more[i] = kmem_cache_alloc(s, GFP_KERNEL);
		KEXPECT(t, more[i] != nullptr);
		if (more[i] == a)
			ktest_fail(t, __FILE__, __LINE__, "%s, %s: %p handed out again", s->name, g->where, a);
	}
	for (int i = 0; i < n; i++)
		if (more[i])
			kmem_cache_free(s, more[i]);
}

static void poison_or_red_zone_byte_left_unchecked(struct ktest *t)
{
	for (const auto &cache : guarded_caches) {
		struct kmem_cache *s =
			kmem_cache_create(cache.name, cache.size, 0, SLAB_POISON | SLAB_RED_ZONE, nullptr);
		KEXPECT(t, s != nullptr);
		if (!s)
			continue;
		KEXPECT(t, s->inuse > s->object_size);
		for (const auto &g : guarded_bytes)
			write_after_free_at(t, s, &g);
		// The slabs marked used keep their objects: destroying reports
		// them and keeps the cache.
		kmem_cache_destroy(s);
	}
}

// A DMA cache made on first use, where sleeping may not be allowed, gets
// its directory from the deferred work.
static void dma_cache_gets_its_directory(struct ktest *t)
{
	void *d = kmalloc(100, GFP_ATOMIC | GFP_DMA);
	KEXPECT(t, d != nullptr);
	if (d) {
		struct kmem_cache *s = sp(virt_to_head_page(d))->slab;
		KEXPECT(t, s->flags & SLAB_CACHE_DMA);
		KEXPECT(t, ktest_wait_until([&] { return READ_ONCE(s->kobj) != nullptr; }));
		KEXPECT(t, !(s->flags & SLAB_SYSFS_DEFERRED));
	}
	kfree(d);
}

KTEST_SUITE(slab, "slab", KTEST_LATE,
	    {"dma_cache_gets_its_directory", dma_cache_gets_its_directory},
	    {"kmalloc_across_classes", kmalloc_across_classes},
	    {"write_after_free_is_repaired", write_after_free_is_repaired},
	    {"poison_or_red_zone_byte_left_unchecked", poison_or_red_zone_byte_left_unchecked});
