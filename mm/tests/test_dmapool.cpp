// DMA pools over a fake coherent allocator and a fake device.
#include <gtest/gtest.h>
#include <quarn/device.h>
#include <quarn/dma-mapping.h>
#include <quarn/dmapool.h>
#include <quarn/gfp.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/string.h>
#include <quarn/wait.h>
#include <cstdlib>
#include <map>
#include <string>

namespace {

// Serves DMA pools from host memory, so the tests can see how many buffers a pool holds and which
// bus address each one has. dma_alloc_coherent enters a buffer in env.live, dma_free_coherent
// checks and removes it, and messages reach env.log through vprintk. The fixture replaces env
// before each test and expects live to be empty afterwards, so a test must return its blocks and
// destroy its pools, or take a buffer out by hand. The lock and wait functions do nothing, which
// holds only for a single thread that never sleeps.
struct fake_coherent {
	std::map<void *, dma_addr_t> live;
	dma_addr_t next_bus = 0x10000000;
	int fail = 0; // the next allocations that fail
	std::string log;
	int files = 0; // "pools" files present
};
fake_coherent env;

// What the pools need of a device is its names.
device dev_a = {.bus_id = "fake.1"}, dev_b = {.bus_id = "fake.2"};

struct dmapool_fixture : ::testing::Test {
	void SetUp() override { env = fake_coherent(); }
	void TearDown() override { EXPECT_TRUE(env.live.empty()) << "coherent buffers leaked"; }
};

// Blocks a buffer gives out before the pool needs another.
int blocks_per_buffer(struct dma_pool *pool, std::vector<void *> *out)
{
	size_t buffers = env.live.size();
	int n = 0;
	for (;;) {
		dma_addr_t dma;
		void *p = dma_pool_alloc(pool, GFP_ATOMIC_HIGH, &dma);
		if (!p)
			break;
		// The first allocation may add a buffer, as n is still 0. When the count grows later, this
		// block came from the next buffer, so it is given back and not counted.
		if (env.live.size() != buffers && n) {
			dma_pool_free(pool, p, dma);
			break;
		}
		buffers = env.live.size();
		out->push_back(p);
		n++;
	}
	return n;
}

} // namespace

EXTERN_C_BEGIN
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma, gfp_t gfp)
{
	// Counts down once a call, so a test can make exactly the next few allocations fail and the
	// following one succeed.
	if (env.fail > 0) {
		env.fail--;
		return nullptr;
	}
	// Page alignment makes a block's offset in the buffer agree with its position relative to any
	// boundary up to 4096.
	void *p = aligned_alloc(4096, size);
	*dma = env.next_bus;
	// Steps of 1 MiB keep the bus ranges of 4096-byte buffers well apart, and a bus address never
	// follows from the host pointer.
	env.next_bus += 0x100000;
	env.live[p] = *dma;
	return p;
}
void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma)
{
	// An unknown pointer reads as bus address 0 from the map, so freeing a buffer that was never
	// handed out fails here as well.
	EXPECT_EQ(env.live[vaddr], dma);
	env.live.erase(vaddr);
	free(vaddr);
}
const char *dev_driver_string(struct device *dev) { return "fakedrv"; }
const char *dev_name(struct device *dev) { return dev->bus_id; }
int device_create_file(struct device *dev, struct device_attribute *attr)
{
	EXPECT_STREQ(attr->attr.name, "pools");
	// Counts the files of all devices together, so two devices with pools make 2.
	env.files++;
	return 0;
}
void device_remove_file(struct device *dev, struct device_attribute *attr) { env.files--; }
// One thread: no lock is ever contended, no wait ever needed.
void mutex_lock(struct mutex *lock) {}
void mutex_unlock(struct mutex *lock) {}
void init_waitqueue_head(struct wait_queue_head *q) { INIT_LIST_HEAD(&q->task_list); }
void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *wait, int state) {}
void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *wait) {}
int autoremove_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key) { return 0; }
void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key) {}
int sprint_symbol(char *buffer, unsigned long address) { return sprintf(buffer, "%lx", address); }
int vprintk(const char *fmt, va_list ap)
{
	char buf[512];
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	env.log += buf;
	return n;
}
EXTERN_C_END

TEST_F(dmapool_fixture, creation_rules)
{
	struct create_case {
		const char *name;
		size_t size, align, boundary;
		bool ok;
		unsigned long block;
	};
	const create_case cases[] = {
		{"size 3, align 0: 4-byte blocks", 3, 0, 0, true, 4},
		{"align 3 is no power of two", 16, 3, 0, false, 0},
		{"boundary below the size", 4096, 0, 2048, false, 0},
		{"boundary not a power of two", 64, 0, 3000, false, 0},
		{"size 0", 0, 0, 0, false, 0},
		{"size rounded up to the alignment", 10, 8, 0, true, 16},
	};
	for (const create_case &c : cases) {
		struct dma_pool *pool = dma_pool_create("t", nullptr, c.size, c.align, c.boundary);
		EXPECT_EQ(pool != nullptr, c.ok) << c.name;
		if (!pool)
			continue;
		EXPECT_EQ(pool->size, c.block) << c.name;
		// Even the pool of 4-byte blocks takes its memory in buffers of a whole page.
		EXPECT_EQ(pool->allocation, 4096u) << c.name;
		dma_pool_destroy(pool);
	}
}

TEST_F(dmapool_fixture, blocks_per_buffer_and_boundaries)
{
	struct layout_case {
		const char *name;
		size_t size, boundary;
		// A block must end before the boundary, not at it. With 256-byte blocks and a boundary of
		// 1024, the fourth would end at 1024 and is skipped, so each 1024 bytes hold 3 and the
		// buffer 12. For 100-byte blocks, 40 end at 4000 and one more would pass 4096.
		int per_buffer;
		unsigned long second_offset;
	};
	const layout_case cases[] = {
		{"1536-byte blocks, boundary 4096: the third would cross", 1536, 4096, 2, 1536},
		{"100-byte blocks", 100, 0, 40, 100},
		{"2048-byte blocks: the second would end at the boundary", 2048, 0, 1, 0},
		{"256-byte blocks, boundary 1024", 256, 1024, 12, 256},
	};
	for (const layout_case &c : cases) {
		struct dma_pool *pool = dma_pool_create("t", nullptr, c.size, 0, c.boundary);
		ASSERT_TRUE(pool) << c.name;
		std::vector<void *> blocks;
		EXPECT_EQ(blocks_per_buffer(pool, &blocks), c.per_buffer) << c.name;
		// With one block to a buffer there is no second offset to compare, and the 0 in that row
		// goes unused.
		if (blocks.size() >= 2) {
			EXPECT_EQ((char *)blocks[1] - (char *)blocks[0], (long)c.second_offset) << c.name;
		}
		for (void *b : blocks) {
			// All counted blocks are from the first buffer, which is taken from the tail of the
			// list. The bus address that the free needs is that buffer's bus address plus the
			// block's offset in it.
			struct dma_page *page = list_entry(pool->page_list.prev, struct dma_page, page_list);
			dma_pool_free(pool, b, page->dma + ((char *)b - (char *)page->vaddr));
		}
		dma_pool_destroy(pool);
	}
}

TEST_F(dmapool_fixture, freed_block_is_served_again_and_bus_addresses_match)
{
	struct dma_pool *pool = dma_pool_create("t", nullptr, 64, 0, 0);
	ASSERT_TRUE(pool);
	dma_addr_t d1, d2, d3;
	char *a = (char *)dma_pool_alloc(pool, GFP_ATOMIC_HIGH, &d1);
	char *b = (char *)dma_pool_alloc(pool, GFP_ATOMIC_HIGH, &d2);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(d2 - d1, 64u);
	EXPECT_EQ(b - a, 64);
	dma_pool_free(pool, a, d1);
	// b is still out and the rest of the buffer was never used, so this shows that the block freed
	// last is served before fresh ones.
	EXPECT_EQ(dma_pool_alloc(pool, GFP_ATOMIC_HIGH, &d3), a);
	EXPECT_EQ(d3, d1);
	dma_pool_free(pool, a, d1);
	dma_pool_free(pool, b, d2);
	dma_pool_destroy(pool);
}

TEST_F(dmapool_fixture, failures_are_reported_and_lose_nothing)
{
	struct dma_pool *pool = dma_pool_create("busy", &dev_a, 64, 0, 0);
	ASSERT_TRUE(pool);
	dma_addr_t d;
	// Only one allocation fails: the next request must succeed, which shows that the failure left
	// the pool usable.
	env.fail = 1;
	EXPECT_EQ(dma_pool_alloc(pool, GFP_ATOMIC_HIGH, &d), nullptr) << "no buffer, cannot sleep";
	void *p = dma_pool_alloc(pool, GFP_ATOMIC_HIGH, &d);
	ASSERT_TRUE(p);
	// The bus address does not belong to the block, so the free is reported and refused. The block
	// still counts as in use afterwards.
	dma_pool_free(pool, p, 0x1234);
	EXPECT_NE(env.log.find("fakedrv fake.1: dma_pool_free busy, "), std::string::npos) << env.log;
	EXPECT_NE(env.log.find("/1234 (bad dma)"), std::string::npos) << env.log;
	// Next and prev are equal when the list holds a single buffer, the one that the next line
	// looks at.
	EXPECT_EQ(pool->page_list.next, pool->page_list.prev);
	EXPECT_EQ(list_entry(pool->page_list.next, struct dma_page, page_list)->in_use, 1u);
	// Destroyed with a block out: reported, and the buffer stays allocated.
	void *buffer = env.live.begin()->first;
	dma_pool_destroy(pool);
	EXPECT_NE(env.log.find("fakedrv fake.1: dma_pool_destroy busy, "), std::string::npos) << env.log;
	EXPECT_EQ(env.live.size(), 1u);
	// The pool left this buffer allocated, so the test takes it over: it removes the entry to
	// satisfy the check in TearDown and frees the memory itself.
	env.live.erase(buffer);
	free(buffer);
}

TEST_F(dmapool_fixture, pools_file_follows_the_first_and_last_pool)
{
	struct dma_pool *small = dma_pool_create("small", &dev_a, 100, 0, 0);
	EXPECT_EQ(env.files, 1);
	struct dma_pool *big = dma_pool_create("big", &dev_a, 2048, 0, 0);
	EXPECT_EQ(env.files, 1);
	struct dma_pool *other = dma_pool_create("other", &dev_b, 32, 0, 0);
	EXPECT_EQ(env.files, 2);
	ASSERT_TRUE(small && big && other);
	dma_addr_t d1, d2;
	void *s = dma_pool_alloc(small, GFP_ATOMIC_HIGH, &d1);
	void *b = dma_pool_alloc(big, GFP_ATOMIC_HIGH, &d2);
	char buf[4096];
	long n = dma_pools_show(&dev_a, nullptr, buf);
	EXPECT_EQ(n, (long)strlen(buf));
	// The columns after the name are blocks in use, blocks in all, block size and buffers. The
	// total is the buffer size divided by the block size, 4096 / 100 = 40, and so 2 for "big",
	// although such a buffer gives out only one block. The newest pool comes first, and "other" is
	// absent because it belongs to dev_b.
	EXPECT_STREQ(buf, "poolinfo - 0.1\n"
			  "big                 1    2 2048  1\n"
			  "small               1   40  100  1\n");
	dma_pool_free(small, s, d1);
	dma_pool_free(big, b, d2);
	dma_pool_destroy(small);
	// dev_a still has "big", so its file stays until that pool goes too.
	EXPECT_EQ(env.files, 2);
	dma_pool_destroy(big);
	EXPECT_EQ(env.files, 1);
	dma_pool_destroy(other);
	EXPECT_EQ(env.files, 0);
}
