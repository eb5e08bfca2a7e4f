// The slab allocator's reports: slabinfo text, cache attributes,
// validation and call sites.
#include "fake_pages.h"
#include "host_shims.h"

namespace {

// Reads the slab allocator's state back as text and changes it through cache attributes. show and
// store turn each access into a plain value, failures included, so the tables can compare results
// directly. The cases allocate a known number of objects first, which lets the expected counts be
// worked out by hand. Where the layout or counts matter, caches are created with
// SLAB_RECLAIM_ACCOUNT, which keeps them from merging with a general cache. The last two cases
// boot with debug letters, one to have damage found and repaired, the other to list call sites.
bool log_has(const char *text) { return host_log.find(text) != std::string::npos; }

std::string show(struct kmem_cache *s, const char *attr)
{
	static char buf[4096];
	long n = slab_attr_show(s, attr, buf);
	// A failure becomes text such as "error -38", so a table row can expect it like any other
	// output.
	if (n < 0)
		return "error " + std::to_string(n);
	// The length comes from the return value, and the string is a copy, so the shared buffer can
	// be used again by the next call.
	return std::string(buf, n);
}

long store(struct kmem_cache *s, const char *attr, const char *text)
{
	// The terminator is not counted. A successful store returns the number of bytes taken, which
	// is why storing "1" is expected to give 1.
	return slab_attr_store(s, attr, text, __builtin_strlen(text));
}

TEST(slab_sysfs, unique_ids_of_mergeable_caches)
{
	struct row {
		unsigned long flags;
		int slab_size;
		// A colon, then a letter for each flag that matters (d, a, F, in this order) and a dash if
		// there was one, then the size padded to seven digits. An eight-digit size is printed
		// whole, and the alignment flag adds no letter.
		const char *want;
	} rows[] = {
		{0, 64, ":0000064"},
		{SLAB_CACHE_DMA, 64, ":d-0000064"},
		{SLAB_RECLAIM_ACCOUNT | SLAB_SANITY_CHECKS, 128, ":aF-0000128"},
		{SLAB_CACHE_DMA | SLAB_RECLAIM_ACCOUNT | SLAB_SANITY_CHECKS, 4096, ":daF-0004096"},
		{SLAB_HWCACHE_ALIGN, 12345678, ":12345678"},
	};
	for (const row &r : rows) {
		// The id depends on the flags and the size alone, so a bare record will do and no cache is
		// created.
		struct kmem_cache s = {};
		s.flags = r.flags;
		s.slab_size = r.slab_size;
		char buf[SLAB_UNIQUE_ID_LEN];
		EXPECT_EQ(slab_unique_id(&s, buf, sizeof(buf)), (int)__builtin_strlen(r.want)) << r.want;
		EXPECT_STREQ(buf, r.want);
	}
}

TEST(slab_info, header_and_one_line_per_cache)
{
	slab_test_boot(1);
	struct kmem_cache *s = kmem_cache_create("report_cache", 200, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	// A page holds 4096 / 200 = 20 objects, so one slab serves all five, and the line below shows
	// 20 of 20 active although 15 are free.
	void *objs[5];
	for (void *&p : objs)
		p = kmem_cache_alloc(s, GFP_KERNEL);
	static char buf[16384];
	size_t len = slabinfo_read(buf, sizeof(buf));
	ASSERT_LT(len, sizeof(buf));
	std::string text(buf);
	// A search from position 0 backwards can match only at the very start, so the header must open
	// the text.
	EXPECT_EQ(text.rfind("slabinfo - version: 2.1\n# name            <active_objs> <num_objs> <objsize> "
			     "<objperslab> <pagesperslab> : tunables <limit> <batchcount> <sharedfactor>"
			     " : slabdata <active_slabs> <num_slabs> <sharedavail>\n", 0), 0u);
	// The active slab's free objects count as active.
	EXPECT_NE(text.find("report_cache          20     20    200   20    1 : tunables    0    0    0"
			    " : slabdata      1      1      0\n"), std::string::npos) << text;
	// The space after the name keeps a longer name with the same beginning from matching.
	EXPECT_NE(text.find("\nkmalloc-8 "), std::string::npos);

	// A short buffer gets a terminated beginning and the whole length.
	char small[10];
	// Ten bytes hold nine characters and the terminator. As the result is the full length, a
	// caller can tell that the text was cut.
	EXPECT_EQ(slabinfo_read(small, sizeof(small)), len);
	EXPECT_STREQ(small, "slabinfo ");
	for (void *p : objs)
		kmem_cache_free(s, p);
}

TEST(slab_attributes, counts_and_geometry)
{
	slab_test_boot(1);
	struct kmem_cache *s = kmem_cache_create("attrs", 1000, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	// An order 1 slab holds 8192 / 1000 = 8 objects, so ten fill the first slab and take two from
	// a second, which is then the active one.
	void *objs[10];
	for (void *&p : objs)
		p = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_EQ(show(s, "slab_size"), "1000\n");
	EXPECT_EQ(show(s, "objs_per_slab"), "8\n");
	EXPECT_EQ(show(s, "order"), "1\n");
	EXPECT_EQ(show(s, "slabs"), "2\n");
	EXPECT_EQ(show(s, "total_objects"), "16\n");
	EXPECT_EQ(show(s, "cpu_slabs"), "1\n");
	EXPECT_EQ(show(s, "reclaim_account"), "1\n");
	EXPECT_EQ(show(s, "aliases"), "0\n");
	EXPECT_EQ(show(s, "ctor"), "");
	kmem_cache_free(s, objs[0]); // the first slab becomes partial
	EXPECT_EQ(show(s, "partial"), "1\n");
	// The first slab now has 8 - 1 = 7 in use. Added to the 8 that the active slab counts for,
	// that gives 15 objects below.
	EXPECT_EQ(show(s, "objects_partial"), "7\n");
	// The active slab's free objects are the processor's: they count.
	EXPECT_EQ(show(s, "objects"), "15\n");
	for (int i = 1; i < 10; i++)
		kmem_cache_free(s, objs[i]);
	// All ten are free by now, yet the active slab still counts with its full 8 objects.
	EXPECT_EQ(show(s, "objects"), "8\n");
	EXPECT_EQ(show(s, "slabs"), "1\n") << "the emptied slab off the processor went back";
}

struct store_row {
	const char *shows;
	const char *attr;
	const char *text;
	// Bytes taken, or a negative error number.
	long result;
	// Read after the store, to show that an accepted value took effect and that a refused one left
	// the old value.
	const char *after_attr;
	const char *after;
};
const store_row store_rows[] = {
	{"an order within bounds", "order", "2", 1, "order", "2\n"},
	{"an order above slub_max_order", "order", "4", -EINVAL, "order", "1\n"},
	{"a flag set", "sanity_checks", "1", 1, "sanity_checks", "1\n"},
	{"a flag cleared by anything else", "reclaim_account", "0", 1, "reclaim_account", "0\n"},
	{"a layout flag while slabs exist", "red_zone", "1", -EBUSY, "red_zone", "0\n"},
	{"validate wants 1", "validate", "x", -EINVAL, "slab_size", "1000\n"},
	{"shrink", "shrink", "1", 1, "slabs", "1\n"},
	{"call sites without tracking", "alloc_calls", "1", -EIO, "alloc_calls", "error -38"},
	{"a read-only attribute", "slab_size", "8", -EIO, "slab_size", "1000\n"},
	{"an unknown attribute", "no_such", "1", -EIO, "no_such", "error -5"},
};

TEST(slab_attributes, stores_and_their_refusals)
{
	for (const store_row &r : store_rows) {
		slab_test_boot(1);
		struct kmem_cache *s = kmem_cache_create("attrs", 1000, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
		// A live object guarantees a slab. The red_zone row gets its -EBUSY from that, and the
		// shrink row must still find one slab afterwards.
		void *p = kmem_cache_alloc(s, GFP_KERNEL);
		EXPECT_EQ(store(s, r.attr, r.text), r.result) << r.shows;
		EXPECT_EQ(show(s, r.after_attr), r.after) << r.shows;
		kmem_cache_free(s, p);
	}
}

TEST(slab_attributes, layout_flag_without_slabs_recomputes_geometry)
{
	slab_test_boot(1);
	struct kmem_cache *s = kmem_cache_create("layout", 24, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	// No slab exists yet, so the layout may still change: the red zone takes 24 bytes to 24 + 8 +
	// 8 = 40.
	EXPECT_EQ(store(s, "red_zone", "1"), 1);
	EXPECT_EQ(show(s, "slab_size"), "40\n");
	unsigned char *p = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	// Byte 24 is the first one behind the object, where the new red zone begins.
	EXPECT_EQ(p[24], SLUB_RED_ACTIVE);
	kmem_cache_free(s, p);
}

TEST(slab_attributes, validate_finds_and_repairs_corruption)
{
	slab_test_boot(1, "=FP");
	struct kmem_cache *s = kmem_cache_create("checked", 72, 0, 0, nullptr);
	unsigned char *a = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	// Stays live during both passes, so the slab that holds the freed object is not empty.
	unsigned char *b = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, a);
	a[0] = 1;
	host_log.clear();
	// Damage is no error for the store, which still returns the one byte taken. The finding goes
	// to the log, and the poison is put back, so the second pass is silent.
	EXPECT_EQ(store(s, "validate", "1"), 1);
	EXPECT_TRUE(log_has("BUG checked: Poison overwritten")) << host_log;
	EXPECT_EQ(a[0], POISON_FREE);
	host_log.clear();
	EXPECT_EQ(store(s, "validate", "1"), 1);
	EXPECT_EQ(host_log, "") << "a second pass finds nothing";
	kmem_cache_free(s, b);
}

TEST(slab_attributes, call_sites_of_tracked_caches)
{
	slab_test_boot(1, "=U");
	struct kmem_cache *s = kmem_cache_create("tracked", 72, 0, 0, nullptr);
	void *objs[3];
	// One call in a loop is one call site, so the three objects end up in a single line with the
	// count 3.
	for (void *&p : objs)
		p = kmem_cache_alloc(s, GFP_KERNEL);
	std::string calls = show(s, "alloc_calls");
	EXPECT_EQ(calls.substr(0, 8), "      3 ") << calls;
	EXPECT_NE(calls.find(" age=0 pid=0\n"), std::string::npos) << calls;
	// Nothing has been freed, so the free records hold no address. Their time is zero as well,
	// which makes the age the whole current jiffies value, 1000.
	EXPECT_EQ(show(s, "free_calls"), "      3 <not-available> age=1000 pid=0\n");
	for (void *p : objs)
		kmem_cache_free(s, p);
	// Only objects in use are listed, so nothing is left once all three are freed.
	EXPECT_EQ(show(s, "alloc_calls"), "No data\n");
}

} // namespace
