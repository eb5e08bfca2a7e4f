// Memory pools over a fake element source that can be told to run dry.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/mempool.h>
#include <quarn/sched.h>
#include <quarn/wait.h>
#include <vector>

namespace {

struct fake_source {
	int budget = 1 << 30; // elements it still produces
	int live = 0;	      // produced and not yet freed
	std::vector<gfp_t> masks;
};
fake_source src;

void *fake_alloc(gfp_t gfp, void *data)
{
	src.masks.push_back(gfp);
	if (src.budget <= 0)
		return nullptr;
	src.budget--;
	src.live++;
	return new int(7);
}

void fake_free(void *element, void *data)
{
	src.live--;
	delete static_cast<int *>(element);
}

// What another task does while the sleeping allocation waits.
mempool_t *returning_pool;
void *returned_element;
int sleeps;

struct mempool_fixture : ::testing::Test {
	void SetUp() override
	{
		src = fake_source();
		returning_pool = nullptr;
		returned_element = nullptr;
		sleeps = 0;
	}
	void TearDown() override { EXPECT_EQ(src.live, 0) << "elements leaked"; }
};

} // namespace

EXTERN_C_BEGIN
// The page allocator is not what is tested: order checks only.
struct page *alloc_pages_node_zonelist(gfp_t gfp, unsigned int order)
{
	ADD_FAILURE() << "allocator reached for order " << order;
	return nullptr;
}
void __free_pages(struct page *page, unsigned int order) {}
// One thread: waiting is the sleep below.
void init_waitqueue_head(struct wait_queue_head *q) { INIT_LIST_HEAD(&q->task_list); }
void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *wait, int state) {}
void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *wait) {}
int autoremove_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key) { return 0; }
void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key) {}
void __might_sleep(const char *file, int line) {}
long io_schedule_timeout(long timeout)
{
	EXPECT_EQ(timeout, 5000);
	sleeps++;
	if (returning_pool && returned_element) {
		mempool_free(returned_element, returning_pool);
		returned_element = nullptr;
	}
	return 0;
}
EXTERN_C_END

TEST_F(mempool_fixture, reserve_serves_when_the_allocator_runs_dry)
{
	mempool_t *pool = mempool_create(2, fake_alloc, fake_free, nullptr);
	ASSERT_TRUE(pool);
	EXPECT_EQ(pool->curr_nr, 2);
	src.budget = 0;
	src.masks.clear();
	void *a = mempool_alloc(pool, GFP_KERNEL_NORMAL);
	void *b = mempool_alloc(pool, GFP_ATOMIC_HIGH);
	EXPECT_TRUE(a && b);
	EXPECT_EQ(pool->curr_nr, 0);
	EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC_HIGH), nullptr);
	EXPECT_EQ(sleeps, 0);

	// A sleeping caller waits until an element comes back.
	returning_pool = pool;
	returned_element = b;
	void *c = mempool_alloc(pool, GFP_KERNEL_NORMAL);
	EXPECT_EQ(c, b);
	EXPECT_EQ(sleeps, 1);

	// The first try of every call leaves out sleeping and I/O; the retry
	// after a sleep uses the full mask. Neither reports or draws on the
	// emergency reserve.
	for (gfp_t m : src.masks)
		EXPECT_EQ(m & 0x11200u, 0x11200u);
	ASSERT_GE(src.masks.size(), 2u);
	EXPECT_EQ(src.masks[src.masks.size() - 2] & (GFP_MAY_SLEEP | GFP_MAY_IO), 0u);
	EXPECT_EQ(src.masks.back() & GFP_KERNEL_NORMAL, GFP_KERNEL_NORMAL);
	mempool_free(a, pool);
	mempool_free(c, pool);
	mempool_destroy(pool);
}

TEST_F(mempool_fixture, allocator_is_tried_before_the_reserve)
{
	mempool_t *pool = mempool_create(1, fake_alloc, fake_free, nullptr);
	ASSERT_TRUE(pool);
	src.masks.clear();
	void *a = mempool_alloc(pool, GFP_KERNEL_NORMAL);
	EXPECT_EQ(pool->curr_nr, 1);
	ASSERT_EQ(src.masks.size(), 1u);
	EXPECT_EQ(src.masks[0], (GFP_KERNEL_NORMAL & ~(GFP_MAY_SLEEP | GFP_MAY_IO)) | 0x11200u);
	// The reserve is full: the element goes back to the allocator.
	mempool_free(a, pool);
	EXPECT_EQ(src.live, 1);
	mempool_free(nullptr, pool);
	mempool_destroy(pool);
}

TEST_F(mempool_fixture, creation_failure_releases_what_was_made)
{
	src.budget = 2;
	EXPECT_EQ(mempool_create(3, fake_alloc, fake_free, nullptr), nullptr);
	EXPECT_EQ(src.live, 0);
}

TEST_F(mempool_fixture, resize)
{
	mempool_t *pool = mempool_create(2, fake_alloc, fake_free, nullptr);
	ASSERT_TRUE(pool);
	EXPECT_EQ(mempool_resize(pool, 4, GFP_KERNEL_NORMAL), 0);
	EXPECT_EQ(pool->min_nr, 4);
	EXPECT_EQ(pool->curr_nr, 4);
	EXPECT_EQ(mempool_resize(pool, 1, GFP_KERNEL_NORMAL), 0);
	EXPECT_EQ(pool->min_nr, 1);
	EXPECT_EQ(pool->curr_nr, 1);
	EXPECT_EQ(src.live, 1);

	// A reserve that cannot be refilled is left short, without an error.
	src.budget = 1;
	EXPECT_EQ(mempool_resize(pool, 3, GFP_KERNEL_NORMAL), 0);
	EXPECT_EQ(pool->min_nr, 3);
	EXPECT_EQ(pool->curr_nr, 2);
	// The next free refills it rather than going to the allocator.
	src.budget = 1;
	void *extra = fake_alloc(0, nullptr);
	mempool_free(extra, pool);
	EXPECT_EQ(pool->curr_nr, 3);
	mempool_destroy(pool);
}

TEST_F(mempool_fixture, page_source_refuses_orders_above_14)
{
	EXPECT_EQ(mempool_alloc_pages(GFP_KERNEL_NORMAL, (void *)15ul), nullptr);
}

TEST_F(mempool_fixture, kmalloc_sources)
{
	mempool_t *pool = mempool_create(1, mempool_kzalloc, mempool_kfree, (void *)24ul);
	ASSERT_TRUE(pool);
	char *p = static_cast<char *>(mempool_alloc(pool, GFP_KERNEL_NORMAL));
	ASSERT_TRUE(p);
	for (int i = 0; i < 24; i++)
		EXPECT_EQ(p[i], 0);
	mempool_free(p, pool);
	mempool_destroy(pool);
}
