// Allocation and free cycles, failures, destroy, and the debug checks
// with their reports and repairs.
#include "fake_pages.h"
#include "host_shims.h"
#include <quarn/jiffies.h>

// Drives the slab allocator through allocation and free cycles and compares object and page counts
// before and after, then damages objects on purpose and looks for the reports in host_log. Tests
// start with slab_test_boot, directly or through debug_cache, except the table of option texts,
// which resets the two option variables itself. Where page totals must match exactly,
// slab_test_shrink_all runs first, so that empty slabs kept for reuse do not count. The damage
// tests also check the repair: bytes restored, a slab retired or a free refused, with the cache
// still usable.
extern int setup_slub_debug(char *str);

namespace {

// Finds the text anywhere in host_log, so output of earlier steps counts too until the log is
// cleared.
bool log_has(const char *text) { return host_log.find(text) != std::string::npos; }

// Objects handed out: capacity minus what the lists hold free.
long objects_in_use(struct kmem_cache *s)
{
	// A processor's active slab is on no partial list, so without the flush its free objects would
	// count as in use. Calling this therefore changes which slabs are active.
	slub_flush_all_cpus(s);
	long free = 0;
	struct slab_page *p;
	list_for_each_entry(p, &s->node.partial, lru)
		free += p->objects - p->inuse;
	// Full slabs are on no partial list either, but they have nothing free to subtract.
	return atomic64_read(&s->node.total_objects) - free;
}

TEST(slab_cycles, random_alloc_free_returns_every_page)
{
	slab_test_boot(1);
	slab_test_shrink_all();
	long base = fake_pages_live();
	struct kmem_cache *s = kmem_cache_create("cycle", 72, 0, 0, nullptr);
	// The fixed seed gives the same sequence of allocations and frees on each run, so a failure
	// can be repeated.
	std::mt19937 rng(7);
	std::vector<unsigned char *> live;
	for (int round = 0; round < 20000; round++) {
		// Two draws in three allocate, so the live set grows by about one object every three
		// rounds and ends near 6700, spread over many slabs.
		if (live.empty() || rng() % 3) {
			auto *p = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
			ASSERT_NE(p, nullptr);
			// The object is filled with the low byte of its own address. Neighbours 72 bytes apart
			// differ in that byte, so an overlap shows up as a mismatch when the object is freed.
			__builtin_memset(p, (unsigned char)(uintptr_t)p, 72);
			live.push_back(p);
		} else {
			size_t i = rng() % live.size();
			unsigned char *p = live[i];
			for (int b = 0; b < 72; b++)
				ASSERT_EQ(p[b], (unsigned char)(uintptr_t)p) << "object overlaps another";
			kmem_cache_free(s, p);
			// The order of the list does not matter, so the last entry fills the gap.
			live[i] = live.back();
			live.pop_back();
		}
	}
	EXPECT_EQ(objects_in_use(s), (long)live.size());
	for (unsigned char *p : live)
		kmem_cache_free(s, p);
	EXPECT_EQ(objects_in_use(s), 0);
	kmem_cache_destroy(s);
	slab_test_shrink_all();
	EXPECT_EQ(fake_pages_live(), base);
	EXPECT_EQ(fake_pages_order_errors(), 0);
	EXPECT_FALSE(log_has("BUG"));
}

TEST(slab_cycles, kmalloc_across_classes_leaves_nothing_in_use)
{
	slab_test_boot(1);
	// The boot may leave objects allocated in the general caches, so each cache is compared with
	// its own earlier count and not with zero.
	long in_use[KMALLOC_CACHES];
	for (int i = 1; i < KMALLOC_CACHES; i++)
		in_use[i] = objects_in_use(&kmalloc_caches[i]);
	slab_test_shrink_all();
	long pages = fake_pages_live();
	std::mt19937 rng(11);
	std::vector<void *> live;
	for (int round = 0; round < 5000; round++) {
		// Sizes run from 1 to 9000, so requests above 4096 bytes, which get whole pages instead of
		// a general cache, are mixed in.
		size_t size = 1 + rng() % 9000;
		void *p = kmalloc(size, GFP_KERNEL);
		ASSERT_NE(p, nullptr) << "size " << size;
		ASSERT_GE(kmalloc_usable_size(p), size);
		live.push_back(p);
		if (rng() % 2) {
			// The oldest block goes first, and it may lie in a slab that is no longer the active
			// one. The list cannot be empty here, as a block was just added.
			kfree(live.front());
			live.erase(live.begin());
		}
	}
	for (void *p : live)
		kfree(p);
	for (int i = 1; i < KMALLOC_CACHES; i++)
		EXPECT_EQ(objects_in_use(&kmalloc_caches[i]), in_use[i]) << kmalloc_caches[i].name;
	// Shrinking gives back every empty slab.
	slab_test_shrink_all();
	EXPECT_EQ(fake_pages_live(), pages);
	EXPECT_EQ(fake_pages_order_errors(), 0);
}

TEST(slab_cycles, no_pages_means_null_and_nothing_changed)
{
	slab_test_boot(1);
	struct kmem_cache *s = kmem_cache_create("nopages", 520, 0, 0, nullptr);
	slab_test_shrink_all();
	long pages = fake_pages_live();
	fake_pages_fail_next(2); // the preferred order, then the smallest
	EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), nullptr);
	EXPECT_EQ(atomic64_read(&s->node.nr_slabs), 0);
	EXPECT_EQ(fake_pages_live(), pages);
	// The smallest order serves when the preferred one fails.
	fake_pages_fail_next(1);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	// 4096 / 520 gives 7 whole objects, which shows that the slab is a single page.
	EXPECT_EQ(sp(virt_to_head_page(p))->objects, 7);
	kmem_cache_free(s, p);
	// The emptied slab can stay with the processor, so the shrink has to come before the slab
	// count is expected to be zero.
	EXPECT_EQ(kmem_cache_shrink(s), 0);
	EXPECT_EQ(atomic64_read(&s->node.nr_slabs), 0);
	slab_test_shrink_all();
	EXPECT_EQ(fake_pages_live(), pages);
	kmem_cache_destroy(s);
}

TEST(slab_cycles, constructor_runs_once_per_object_at_slab_creation)
{
	slab_test_boot(1);
	static int constructed;
	// A static keeps its value when the test is repeated in one process, so it is reset by hand.
	// It is static because a lambda passed as a plain function pointer cannot capture.
	constructed = 0;
	struct kmem_cache *s = kmem_cache_create("ctor", 100, 0, 0, [](void *p) {
		constructed++;
		*(int *)p = 42;
	});
	int *a = (int *)kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_EQ(*a, 42) << "the free pointer lies after the object";
	// One allocation constructs the whole slab, so the count equals the slab's capacity and not 1.
	EXPECT_EQ(constructed, oo_objects(s->order_objects));
	kmem_cache_free(s, a);
	kmem_cache_destroy(s);
}

TEST(slab_destroy, destroy_with_live_objects_keeps_cache_record)
{
	slab_test_boot(1);
	long pages = fake_pages_live();
	struct kmem_cache *s = kmem_cache_create("leaky", 136, 0, 0, nullptr);
	// A page holds 4096 / 136 = 30 objects, so 40 do not fit in one page.
	void *objs[40];
	for (void *&p : objs)
		p = kmem_cache_alloc(s, GFP_KERNEL);
	// Starts at 1: objs[0] stays allocated and is the object that the destroy has to report.
	for (int i = 1; i < 40; i++)
		kmem_cache_free(s, objs[i]);
	host_log.clear();
	kmem_cache_destroy(s);
	EXPECT_TRUE(log_has("BUG leaky: Objects remaining on kmem_cache_close()")) << host_log;
	EXPECT_TRUE(log_has("INFO: Object 0x")) << host_log;
	EXPECT_TRUE(log_has("SLUB leaky: kmem_cache_destroy called for cache that still has objects.\n")) << host_log;
	// The record and the slab of the live object stay; the object can
	// still go back, and the cache is no one's to merge with.
	EXPECT_EQ(sp(virt_to_head_page(objs[0]))->slab, s);
	EXPECT_EQ(s->refcount, -1);
	EXPECT_NE(kmem_cache_create("leaky2", 136, 0, 0, nullptr), s);
	EXPECT_GT(fake_pages_live(), pages);
	kmem_cache_free(s, objs[0]);
	// No shrink is called before this: the last free empties the remaining slab, which goes back
	// at once.
	EXPECT_EQ(atomic64_read(&s->node.nr_slabs), 0);
}

struct option_row {
	// What follows "slub_debug" on the command line: letters after the equals sign, then a cache
	// name prefix after a comma.
	const char *text;
	unsigned long flags;
	const char *prefix;
	// Null expects an empty log.
	const char *message;
};
// No letters at all means the full debug set, while a dash means none. Letters add up in either
// case, so "fzPu" equals the full set. An unknown letter is reported and skipped, and the others
// still count: "xp" leaves poisoning.
const option_row option_rows[] = {
	{"", SLAB_DEBUG_FLAGS, nullptr, nullptr},
	{"=", SLAB_DEBUG_FLAGS, nullptr, nullptr},
	{"=,kmalloc-", SLAB_DEBUG_FLAGS, "kmalloc-", nullptr},
	{"=P", SLAB_POISON, nullptr, nullptr},
	{"=fzPu", SLAB_DEBUG_FLAGS, nullptr, nullptr},
	{"=t", SLAB_TRACE, nullptr, nullptr},
	{"=-", 0, nullptr, nullptr},
	{"=xp", SLAB_POISON, nullptr, "<3>slub_debug option 'x' unknown. skipped\n"},
	{"=zq,dentry", SLAB_RED_ZONE, "dentry", "<3>slub_debug option 'q' unknown. skipped\n"},
};

TEST(slub_debug_option, letters_prefixes_and_unknown_letters)
{
	for (const option_row &r : option_rows) {
		slub_debug = 0;
		slub_debug_slabs = nullptr;
		host_log.clear();
		char buf[64];
		// The option function takes a writable string, so the literal is copied first.
		__builtin_strcpy(buf, r.text);
		EXPECT_EQ(setup_slub_debug(buf), 1) << r.text;
		EXPECT_EQ(slub_debug, r.flags) << "slub_debug" << r.text;
		// A null pointer cannot initialise a std::string, so "-" stands for null on both sides.
		EXPECT_EQ(std::string(slub_debug_slabs ? slub_debug_slabs : "-"),
			  std::string(r.prefix ? r.prefix : "-")) << "slub_debug" << r.text;
		EXPECT_EQ(host_log, r.message ? r.message : "") << "slub_debug" << r.text;
	}
}

TEST(slub_debug_option, prefix_selects_the_general_caches)
{
	slab_test_boot(1);
	char buf[] = "=,kmalloc-";
	setup_slub_debug(buf);
	struct kmem_cache *other = kmem_cache_create("dentry", 200, 0, 0, nullptr);
	struct kmem_cache *general = kmem_cache_create("kmalloc-test", 200, 0, 0, nullptr);
	// The prefix is compared with the start of the cache name: "kmalloc-test" gets the whole debug
	// set, "dentry" nothing.
	EXPECT_EQ(other->flags & SLAB_DEBUG_FLAGS, 0u);
	EXPECT_EQ(general->flags & SLAB_DEBUG_FLAGS, SLAB_DEBUG_FLAGS);
	kmem_cache_destroy(other);
	kmem_cache_destroy(general);
}

// A cache with the option's letters, as slub_debug would give it.
struct kmem_cache *debug_cache(const char *letters, size_t size)
{
	std::string option = std::string("=") + letters;
	// The letters must be in force before the cache is created, since its flags and layout are
	// settled then.
	slab_test_boot(1, option.c_str());
	struct kmem_cache *s = kmem_cache_create("debugged", size, 0, 0, nullptr);
	// Drops what the boot and the creation logged, so a test can expect an empty log until its own
	// damage is found.
	host_log.clear();
	return s;
}

TEST(slab_debug, write_after_free_is_reported_repaired_and_not_handed_out)
{
	struct kmem_cache *s = debug_cache("P", 64);
	unsigned char *a = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	// This second live object keeps the slab from becoming empty when a is freed.
	unsigned char *b = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(b, nullptr);
	struct page *first = virt_to_head_page(a);
	kmem_cache_free(s, a);
	// A freed object is filled with POISON_FREE, except for its last byte, which is POISON_END:
	// here byte 63 of 64.
	EXPECT_EQ(a[0], POISON_FREE);
	EXPECT_EQ(a[63], POISON_END);
	a[5] = 0x00;
	// The write itself goes unnoticed. The poison is checked when the object is about to be handed
	// out again, in the next allocation.
	EXPECT_EQ(host_log, "");

	unsigned char *c = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(c, nullptr);
	EXPECT_NE(c, a) << "the overwritten object was handed out";
	// The whole slab is given up, not just the damaged object, so c has to come from another one.
	EXPECT_NE(virt_to_head_page(c), first);
	EXPECT_TRUE(log_has("<3>BUG debugged: Poison overwritten\n")) << host_log;
	char info[96];
	// A single damaged byte is a range that starts and ends at the same address, a + 5.
	__builtin_snprintf(info, sizeof(info), "<3>INFO: 0x%p-0x%p. First byte 0x0 instead of 0x6b\n", a + 5, a + 5);
	EXPECT_TRUE(log_has(info)) << host_log;
	EXPECT_TRUE(log_has("<3>FIX debugged: Restoring 0x")) << host_log;
	EXPECT_TRUE(log_has("<3>FIX debugged: Marking all objects used\n")) << host_log;
	EXPECT_EQ(a[5], POISON_FREE) << "the poison was not restored";
	// With inuse equal to objects the slab looks full, so nothing more is allocated from it,
	// although b is the one object still held there.
	EXPECT_EQ(sp(first)->inuse, sp(first)->objects);

	// The system goes on: the next allocations and frees are clean.
	host_log.clear();
	void *more[100];
	for (void *&p : more)
		ASSERT_NE(p = kmem_cache_alloc(s, GFP_KERNEL), nullptr);
	for (void *p : more)
		kmem_cache_free(s, p);
	// b lies in the retired slab, and its free must pass without a new report.
	kmem_cache_free(s, b);
	kmem_cache_free(s, c);
	EXPECT_FALSE(log_has("BUG")) << host_log;
}

TEST(slab_debug, double_free_is_refused)
{
	// 72 bytes: no general cache to merge with.
	struct kmem_cache *s = debug_cache("F", 72);
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	// Holds the slab in place, so its count can still be read after both frees of a.
	void *keep = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, a);
	int inuse = sp(virt_to_head_page(keep))->inuse;
	kmem_cache_free(s, a);
	EXPECT_TRUE(log_has("<3>BUG debugged: Object already free\n")) << host_log;
	char fix[80];
	// The message is formatted by the kernel's own formatter.
	__builtin_snprintf(fix, sizeof(fix), "<3>FIX debugged: Object at 0x%016lx not freed\n", (unsigned long)a);
	EXPECT_TRUE(log_has(fix)) << host_log;
	// A second free that went through would have lowered the count by one.
	EXPECT_EQ(sp(virt_to_head_page(keep))->inuse, inuse);
	kmem_cache_free(s, keep);
}

TEST(slab_debug, red_zone_overwrite_keeps_object_allocated)
{
	struct kmem_cache *s = debug_cache("Z", 20);
	unsigned char *a = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	// The 20 bytes are rounded up to 24, and the red zone starts in that gap, directly behind the
	// object.
	EXPECT_EQ(a[20], SLUB_RED_ACTIVE);
	a[20] = 1;
	int inuse = sp(virt_to_head_page(a))->inuse;
	kmem_cache_free(s, a);
	EXPECT_TRUE(log_has("<3>BUG debugged: Redzone overwritten\n")) << host_log;
	EXPECT_TRUE(log_has("Redzone 0x")) << "the red zone is printed";
	// The object stays allocated as after any refused free, but the "not freed" line that a double
	// free logs must not appear here.
	EXPECT_FALSE(log_has("not freed")) << host_log;
	EXPECT_EQ(sp(virt_to_head_page(a))->inuse, inuse);
	EXPECT_EQ(a[20], SLUB_RED_ACTIVE) << "the red zone was not restored";
	// Repaired, it can be freed now.
	host_log.clear();
	kmem_cache_free(s, a);
	EXPECT_EQ(host_log, "");
}

TEST(slab_debug, corrupt_free_pointer_is_cut)
{
	struct kmem_cache *s = debug_cache("F", 72);
	void *objs[4];
	for (void *&p : objs)
		p = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, objs[1]);
	kmem_cache_free(s, objs[2]);
	// objs[2] heads the free list and points at objs[1].
	set_freepointer(s, objs[2], (char *)objs[1] + 3);
	// The object freed last is handed out first, and its damaged free pointer would name the next
	// one.
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	// Either report will do, as the bad pointer can be met while following the list or while
	// checking the object.
	EXPECT_TRUE(log_has("Freechain corrupt") || log_has("Freepointer corrupt")) << host_log;
	// Three bytes past an object's start is no object boundary, which is how the pointer can be
	// told to be wrong.
	EXPECT_NE(p, (char *)objs[1] + 3);
}

TEST(slab_debug, tracking_names_allocator_and_freer)
{
	struct kmem_cache *s = debug_cache("U", 64);
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	struct slab_track *t = slab_get_track(s, a, TRACK_ALLOC);
	EXPECT_NE(t->addr, 0u);
	// Holds as long as jiffies does not move between the allocation and this line.
	EXPECT_EQ(t->when, jiffies);
	EXPECT_EQ(slab_get_track(s, a, TRACK_FREE)->addr, 0u);
	kmem_cache_free(s, a);
	// The record lies outside the object's own bytes, so it can be read after the free.
	EXPECT_NE(slab_get_track(s, a, TRACK_FREE)->addr, 0u);
}

TEST(slab_debug, padding_overwrite_is_restored_when_the_slab_goes)
{
	struct kmem_cache *s = debug_cache("P", 2000);
	unsigned char *a = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	struct page *page = virt_to_head_page(a);
	unsigned long block = PAGE_SIZE << compound_order(page);
	// Padding exists only if the objects do not fill the block. With 2008 bytes each, for example,
	// eight objects in 16384 bytes would leave 320.
	ASSERT_NE(block % s->slab_size, 0u);
	unsigned char *end = (unsigned char *)page_address(page) + block;
	end[-1] = 0;
	kmem_cache_free(s, a);
	// The padding is checked when the slab is given back, so the slab must first leave the
	// processor.
	slub_flush_all_cpus(s);
	EXPECT_EQ(kmem_cache_shrink(s), 0);
	kmem_cache_destroy(s);
	EXPECT_TRUE(log_has("Padding overwritten. 0x")) << host_log;
	EXPECT_TRUE(log_has("FIX debugged: Restoring")) << host_log;
}

} // namespace
