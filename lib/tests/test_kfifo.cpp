#include <quarn/kfifo.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include "host_shims.h"
#include <deque>

// Allocation that fails on demand: the n-th call from now (1 = the next).
static int fail_in;
extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
	if (fail_in && --fail_in == 0)
		return nullptr;
	void *p = calloc(1, size ? size : 1);
	host_kmalloc_live++;
	return p;
}

namespace {

struct alloc_case {
	const char *what;
	unsigned int asked;
	unsigned int size;
};

TEST(kfifo, alloc_rounds_size_up_to_a_power_of_two)
{
	const alloc_case cases[] = {
		{"1000 becomes 1024", 1000, 1024},
		{"a power of two stays", 4096, 4096},
		{"one byte", 1, 1},
		{"zero becomes one", 0, 1},
		{"just above a power", 513, 1024},
	};
	for (const auto &c : cases) {
		fail_in = 0;
		long live = host_kmalloc_live;
		struct kfifo *f = kfifo_alloc(c.asked, GFP_KERNEL, nullptr);
		ASSERT_FALSE(IS_ERR_OR_NULL(f)) << c.what;
		EXPECT_EQ(f->size, c.size) << c.what;
		EXPECT_EQ(f->in, 0u);
		EXPECT_EQ(f->out, 0u);
		kfifo_free(f);
		EXPECT_EQ(host_kmalloc_live, live) << c.what;
	}
}

TEST(kfifo, allocation_failures_return_enomem_and_leak_nothing)
{
	for (int which : {1, 2}) { // the buffer, then the record
		long live = host_kmalloc_live;
		fail_in = which;
		struct kfifo *f = kfifo_alloc(64, GFP_KERNEL, nullptr);
		EXPECT_TRUE(IS_ERR(f)) << "failing allocation " << which;
		EXPECT_EQ(PTR_ERR(f), -ENOMEM) << "failing allocation " << which;
		EXPECT_EQ(host_kmalloc_live, live) << "failing allocation " << which;
	}
	fail_in = 1;
	unsigned char buf[16];
	EXPECT_EQ(PTR_ERR(kfifo_init(buf, sizeof(buf), GFP_KERNEL, nullptr)), -ENOMEM);
	fail_in = 0;
}

TEST(kfifo, sizes_the_ring_cannot_hold_are_fatal)
{
	unsigned char buf[24];
	EXPECT_DEATH(kfifo_init(buf, 24, GFP_KERNEL, nullptr), "kernel BUG");
	EXPECT_DEATH(kfifo_init(buf, 0, GFP_KERNEL, nullptr), "kernel BUG");
	// No power of two above 2^31 fits the 32-bit size.
	EXPECT_DEATH(kfifo_alloc(0x80000001u, GFP_KERNEL, nullptr), "kernel BUG");
}

TEST(kfifo, put_stores_only_what_fits)
{
	struct kfifo *f = kfifo_alloc(1000, GFP_KERNEL, nullptr);
	ASSERT_FALSE(IS_ERR_OR_NULL(f));
	std::vector<unsigned char> src(1100);
	for (size_t i = 0; i < src.size(); i++)
		src[i] = (unsigned char)(i * 7 + 1);
	EXPECT_EQ(__kfifo_put(f, src.data(), 1000), 1000u);
	EXPECT_EQ(__kfifo_put(f, src.data() + 1000, 100), 24u);
	EXPECT_EQ(__kfifo_put(f, src.data(), 1), 0u);
	EXPECT_EQ(__kfifo_len(f), 1024u);

	std::vector<unsigned char> dst(2000, 0xee);
	EXPECT_EQ(__kfifo_get(f, dst.data(), 2000), 1024u);
	EXPECT_TRUE(std::equal(src.begin(), src.begin() + 1024, dst.begin()));
	EXPECT_EQ(dst[1024], 0xee) << "get wrote past what it took";
	EXPECT_EQ(__kfifo_get(f, dst.data(), 10), 0u);
	kfifo_free(f);
}

// Driven from indices near 2^32 so that both the wrap of the ring and the
// wrap of the free-running indices are crossed, against a reference queue.
TEST(kfifo, random_traffic_matches_a_queue_across_index_wrap)
{
	for (unsigned int start : {0u, 0xffffff00u, 0xfffffffbu}) {
		struct kfifo *f = kfifo_alloc(64, GFP_KERNEL, nullptr);
		ASSERT_FALSE(IS_ERR_OR_NULL(f));
		f->in = f->out = start;
		std::deque<unsigned char> ref;
		std::mt19937 rng(start);
		unsigned char next = 0;
		for (int step = 0; step < 5000; step++) {
			unsigned int len = rng() % 80;
			if (rng() & 1) {
				unsigned char src[80];
				for (unsigned int i = 0; i < len; i++)
					src[i] = next++;
				unsigned int want = std::min<unsigned int>(len, 64 - ref.size());
				unsigned int got = __kfifo_put(f, src, len);
				ASSERT_EQ(got, want) << "put " << len << " at in " << f->in << " start " << start;
				for (unsigned int i = 0; i < got; i++)
					ref.push_back(src[i]);
				next -= len - got;
			} else {
				unsigned char dst[80];
				unsigned int want = std::min<unsigned int>(len, ref.size());
				unsigned int got = __kfifo_get(f, dst, len);
				ASSERT_EQ(got, want) << "get " << len << " at out " << f->out << " start " << start;
				for (unsigned int i = 0; i < got; i++) {
					ASSERT_EQ(dst[i], ref.front()) << "byte " << i << " start " << start;
					ref.pop_front();
				}
			}
			ASSERT_EQ(__kfifo_len(f), ref.size());
		}
		kfifo_free(f);
	}
}

TEST(kfifo, locked_forms_take_the_lock_with_interrupts_off)
{
	DEFINE_SPINLOCK(lock);
	struct kfifo *f = kfifo_alloc(16, GFP_KERNEL, &lock);
	ASSERT_FALSE(IS_ERR_OR_NULL(f));
	unsigned char b[4] = {1, 2, 3, 4};
	EXPECT_EQ(kfifo_put(f, b, 4), 4u);
	EXPECT_EQ(kfifo_len(f), 4u);
	EXPECT_EQ(kfifo_get(f, b, 2), 2u);
	EXPECT_EQ(kfifo_len(f), 2u);
	kfifo_reset(f);
	EXPECT_EQ(kfifo_len(f), 0u);
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_TRUE(host_irq_flags & X86_EFLAGS_IF);
	kfifo_free(f);
}

} // namespace
