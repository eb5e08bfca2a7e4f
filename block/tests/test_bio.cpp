// Bios on the host: which vector pool serves a count, how page addition
// grows, refuses and respects a queue's limits, and how a split pair ends
// its source.
#include <gtest/gtest.h>
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/errno.h>
#include <quarn/genhd.h>
#include <quarn/mm.h>
#include <quarn/slab.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>
#include <cstdlib>
#include <vector>

struct page *host_vmemmap;

namespace {

struct request_queue test_queue;
struct page test_pages[8];
int recounts;

// Limits roomy enough that a test meets only the one it lowers itself. The alignment mask 511
// makes user mappings start and end on 512-byte boundaries.
void reset_queue()
{
	test_queue = {};
	test_queue.max_sectors = 255;
	test_queue.max_hw_sectors = 255;
	test_queue.max_phys_segments = 128;
	test_queue.max_hw_segments = 128;
	test_queue.dma_alignment = 511;
	recounts = 0;
}

struct bio_fixture : ::testing::Test {
	// The pools are set up once for the whole suite; only the queue is renewed per test.
	static void SetUpTestSuite()
	{
		host_vmemmap = test_pages;
		bio_setup();
	}
	void SetUp() override { reset_queue(); }
};

} // namespace

EXTERN_C_BEGIN
struct request_queue *bdev_get_queue(struct block_device *bdev) { return &test_queue; }
// Counts its calls and reports one segment per vector, so a recount never merges anything and a
// bio at its limit stays there.
void blk_recount_segments(struct request_queue *q, struct bio *bio)
{
	recounts++;
	bio->phys_segments = bio->hw_segments = bio->vec_count;
}
// Neither user memory nor the page allocator is what is tested here.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages) { return -EFAULT; }
void put_page(struct page *page) {}
int set_page_dirty_lock(struct page *page) { return 0; }
// Returning n says that nothing was copied, so any path that copies user data fails.
unsigned long copy_to_user(void *to, const void *from, unsigned long n) { return n; }
unsigned long copy_from_user(void *to, const void *from, unsigned long n) { return n; }
void *page_address(const struct page *page) { return nullptr; }
struct page *virt_to_page(const void *addr) { return nullptr; }
struct page *alloc_pages_node_zonelist(gfp_t gfp, unsigned int order) { return nullptr; }
void __free_pages(struct page *page, unsigned int order) {}
int schedule_work(struct work_struct *work) { return 1; }
// Must not return, as the kernel's does not; abort ends the whole test program.
void panic(const char *fmt, ...) { abort(); }
// The pools never wait here: every allocation can be had.
void init_waitqueue_head(struct wait_queue_head *q) { INIT_LIST_HEAD(&q->task_list); }
void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *wait, int state) {}
void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *wait) {}
int autoremove_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key) { return 0; }
void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key) {}
void __might_sleep(const char *file, int line) {}
long io_schedule_timeout(long timeout) { return 0; }
EXTERN_C_END

TEST_F(bio_fixture, vector_pool_serves_the_smallest_fitting_array)
{
	// The count asked for is rounded up to the next pool's size: 2 gets four vectors from pool 1,
	// 65 gets 128 from pool 4. Zero gives a bio without an array, and 257 is more than the largest
	// pool holds.
	struct row {
		int asked;
		bool allocated;
		unsigned max_vecs;
		unsigned long pool;
	} rows[] = {
		{0, true, 0, BIO_POOL_NONE}, {1, true, 1, 0},	  {2, true, 4, 1},    {5, true, 16, 2},
		{64, true, 64, 3},	     {65, true, 128, 4}, {256, true, 256, 5}, {257, false, 0, 0},
	};
	for (const row &r : rows) {
		struct bio *bio = bio_alloc(GFP_KERNEL, r.asked);
		ASSERT_EQ(bio != nullptr, r.allocated) << "asked " << r.asked;
		if (!bio)
			continue;
		EXPECT_EQ(bio->max_vecs, r.max_vecs) << "asked " << r.asked;
		EXPECT_EQ(bio_pool_index(bio), r.pool) << "asked " << r.asked;
		EXPECT_EQ(bio->vecs == nullptr, r.asked == 0) << "asked " << r.asked;
		// Arrays are reused between rows, so this also shows that they are handed out cleared.
		for (unsigned i = 0; i < bio->max_vecs; i++)
			EXPECT_EQ(bio->vecs[i].page, nullptr) << "asked " << r.asked << " entry " << i;
		EXPECT_TRUE(bio_flagged(bio, BIO_UPTODATE));
		EXPECT_EQ(atomic_read(&bio->refcount), 1);
		bio_put(bio);
	}
}

TEST_F(bio_fixture, adding_a_page_grows_the_last_vector_or_takes_a_new_one)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 2);
	ASSERT_NE(bio, nullptr);
	EXPECT_EQ(bio_add_page(bio, &test_pages[0], 512, 0), 512);
	// contiguous in the same page: the vector grows
	EXPECT_EQ(bio_add_page(bio, &test_pages[0], 1024, 512), 1024);
	EXPECT_EQ(bio->vec_count, 1);
	// 512 + 1024: the second piece began at offset 512, just where the first ended.
	EXPECT_EQ(bio->vecs[0].len, 1536u);
	// the same page but not contiguous: a second vector
	EXPECT_EQ(bio_add_page(bio, &test_pages[0], 512, 2048), 512);
	// The vector ended at 1536 and the new piece starts at 2048, so the gap forces another entry.
	EXPECT_EQ(bio->vec_count, 2);
	// two asked for, four given: the array is full at four
	EXPECT_EQ(bio->max_vecs, 4u);
	// Pages 2, 4 and 6 are not neighbours, so none can continue the vector before it.
	EXPECT_EQ(bio_add_page(bio, &test_pages[2], 512, 0), 512);
	EXPECT_EQ(bio_add_page(bio, &test_pages[4], 512, 0), 512);
	EXPECT_EQ(bio_add_page(bio, &test_pages[6], 512, 0), 0);
	EXPECT_EQ(bio->vec_count, 4);
	// 1536 + 3 * 512; the refused page added nothing.
	EXPECT_EQ(bio->size, 3072u);

	// a clone shares its source's vectors and takes nothing
	struct bio *clone = bio_clone(bio, GFP_KERNEL);
	ASSERT_NE(clone, nullptr);
	EXPECT_TRUE(bio_flagged(clone, BIO_CLONED));
	EXPECT_EQ(clone->size, bio->size);
	EXPECT_EQ(clone->vecs[1].offset, 2048u);
	// Offset 2560 with page 1 would need a new vector, and writing one would change the array the
	// source uses too.
	EXPECT_EQ(bio_add_page(clone, &test_pages[1], 512, 2560), 0);
	EXPECT_EQ(clone->size, 3072u);
	bio_put(clone);
	bio_put(bio);
}

TEST_F(bio_fixture, page_addition_stops_at_the_queue_limits)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 4);
	// 8 sectors are 4096 bytes: the first page fills the bio exactly and 512 bytes more would make
	// 9.
	test_queue.max_sectors = 8;
	EXPECT_EQ(bio_add_page(bio, &test_pages[0], 4096, 0), 4096);
	EXPECT_EQ(bio_add_page(bio, &test_pages[1], 512, 0), 0) << "beyond the sector limit";
	EXPECT_EQ(bio->size, 4096u);
	EXPECT_EQ(bio->vec_count, 1);

	// at the segment limit a recount is tried once, then the page refused
	test_queue.max_sectors = 255;
	// With the sector limit wide again, only the segment limit can refuse. The stub's recount
	// gives 1 segment for 1 vector, which is still at the limit.
	test_queue.max_phys_segments = 1;
	EXPECT_EQ(bio_add_page(bio, &test_pages[3], 512, 0), 0);
	EXPECT_EQ(recounts, 1);
	EXPECT_EQ(bio->vec_count, 1);
	bio_put(bio);
}

TEST_F(bio_fixture, endio_of_a_failed_bio_reports_an_error)
{
	// Static because a lambda used as a plain function pointer cannot capture a local.
	static int seen;
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	bio->end_io = [](struct bio *, int error) { seen = error; };
	bio_endio(bio, -ENOSPC);
	EXPECT_EQ(seen, -ENOSPC);
	EXPECT_FALSE(bio_flagged(bio, BIO_UPTODATE));
	// Ends the same bio again: the first failure cleared BIO_UPTODATE, so an error of 0 is turned
	// into -EIO.
	bio_endio(bio, 0);
	EXPECT_EQ(seen, -EIO) << "success on a bio no longer up to date";
	bio_put(bio);
}

TEST_F(bio_fixture, split_pair_ends_its_source_once_with_the_last_error)
{
	static int ends, last_error;
	ends = 0;
	struct bio *src = bio_alloc(GFP_KERNEL, 1);
	EXPECT_EQ(bio_add_page(src, &test_pages[0], 4096, 0), 4096);
	src->sector = 100;
	src->end_io = [](struct bio *, int error) {
		ends++;
		last_error = error;
	};
	// Cuts after 3 sectors, 1536 bytes: the first half covers sectors 100 to 102, the second
	// starts at 103 with the remaining 2560 bytes.
	struct bio_pair *bp = bio_split(src, bio_split_pool, 3);
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(bp->bio1.sector, 100u);
	EXPECT_EQ(bp->bio1.size, 3u * 512);
	EXPECT_EQ(bp->bio2.sector, 103u);
	EXPECT_EQ(bp->bio2.size, 4096u - 3 * 512);
	EXPECT_EQ(bp->bio2.vecs[0].offset, 3u * 512);
	EXPECT_EQ(bp->bio2.vecs[0].len, 4096u - 3 * 512);
	EXPECT_EQ(src->vecs[0].len, 4096u) << "the source is left alone";

	bio_endio(&bp->bio1, -EIO);
	bio_endio(&bp->bio2, -ENOSPC);
	EXPECT_EQ(ends, 0) << "the splitter still holds its reference";
	// Three references keep the pair: one per half and the splitter's. This drops the last and so
	// ends the source.
	bio_pair_release(bp);
	EXPECT_EQ(ends, 1);
	// Both halves failed; the later error replaced the earlier -EIO.
	EXPECT_EQ(last_error, -ENOSPC);
	bio_put(src);
}

TEST_F(bio_fixture, mapping_refuses_misaligned_and_empty_user_ranges)
{
	// The first three rows must fail on their numbers alone. The wrapping one starts 512 bytes
	// below the top of the address space, so adding 4096 comes round to 3584. The last row is well
	// formed and fails only at the page lookup stub.
	struct row {
		const char *name;
		struct bio_user_seg seg;
		long error;
	} rows[] = {
		{"misaligned", {0x10001, 4096}, -EINVAL},
		{"empty", {0x10000, 0}, -EINVAL},
		{"wrapping", {~0UL & ~511UL, 4096}, -EINVAL},
		{"unreachable", {0x10000, 4096}, -EFAULT},
	};
	for (const row &r : rows) {
		struct bio *bio = bio_map_user_segments(&test_queue, nullptr, &r.seg, 1, 1);
		ASSERT_TRUE(IS_ERR(bio)) << r.name;
		EXPECT_EQ(PTR_ERR(bio), r.error) << r.name;
	}
	// One page beyond BIO_MAX_PAGES: no bio can hold it, and -ENOMEM rather than -EFAULT shows
	// that the page lookup was never reached.
	struct bio_user_seg huge = {0x10000, (BIO_MAX_PAGES + 1) * 4096UL};
	EXPECT_EQ(PTR_ERR(bio_map_user_segments(&test_queue, nullptr, &huge, 1, 1)), -ENOMEM);
}
