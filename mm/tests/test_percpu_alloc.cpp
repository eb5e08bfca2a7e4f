// Per-processor objects: one zeroed copy per processor of the mask, each in
// whole cache lines, behind a complemented handle.
#include <gtest/gtest.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/slab.h>
#include <cstdlib>
#include <map>

namespace {
std::map<void *, size_t> live; // allocation → requested size
int fail_at = -1;		// the allocation that fails, counting from 0
int calls;
} // namespace

int cache_line_size(void) { return 64; }
extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
	if (calls++ == fail_at)
		return nullptr;
	void *p = (flags & __GFP_ZERO) ? calloc(1, size) : malloc(size);
	live[p] = size;
	return p;
}
extern "C" void kfree(const void *p)
{
	if (!p)
		return;
	live.erase(const_cast<void *>(p));
	free(const_cast<void *>(p));
}

namespace {

struct percpu_alloc : ::testing::Test {
	cpumask_t mask = CPU_MASK_NONE;
	void SetUp() override
	{
		live.clear();
		calls = 0;
		fail_at = -1;
		cpu_set(0, mask);
		cpu_set(2, mask);
		cpu_set(5, mask);
		for (int cpu = 0; cpu < 8; cpu++)
			cpu_set(cpu, cpu_possible_map);
	}
};

struct obj {
	long a[5]; // 40 bytes: one cache line
};

TEST_F(percpu_alloc, one_zeroed_line_rounded_copy_per_processor_of_the_mask)
{
	auto *h = (struct obj *)__percpu_alloc_mask(sizeof(struct obj), GFP_KERNEL, &mask);
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(live.size(), 4u); // the array and three copies
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct obj *o = per_cpu_ptr(h, cpu);
		if (!cpu_isset(cpu, mask)) {
			EXPECT_EQ(o, nullptr) << cpu;
			continue;
		}
		ASSERT_TRUE(live.count(o)) << cpu;
		EXPECT_NE((void *)o, (void *)h); // the handle is no copy
		EXPECT_EQ(live[o], 64u);
		for (long v : o->a)
			EXPECT_EQ(v, 0);
	}
	// The pointer array, rounded to whole lines too.
	void *array = (void *)~(unsigned long)h;
	ASSERT_TRUE(live.count(array));
	EXPECT_EQ(live[array], (sizeof(void *) * nr_cpu_ids + 63) / 64 * 64);
	percpu_free(h);
	EXPECT_TRUE(live.empty());
}

TEST_F(percpu_alloc, a_failed_copy_frees_the_others_and_the_array)
{
	for (int fail = 0; fail < 4; fail++) {
		live.clear();
		calls = 0;
		fail_at = fail;
		EXPECT_EQ(__percpu_alloc_mask(100, GFP_KERNEL, &mask), nullptr) << fail;
		EXPECT_TRUE(live.empty()) << fail;
	}
}

TEST_F(percpu_alloc, freeing_nothing_is_ignored)
{
	percpu_free(nullptr);
	EXPECT_TRUE(live.empty());
}

} // namespace
