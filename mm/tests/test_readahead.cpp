// Readahead windows over a fake file whose readpages records what it is
// asked to read, and the readahead size attribute of backing devices.
#include <gtest/gtest.h>
#include <quarn/backing-dev.h>
#include <quarn/errno.h>
#include <quarn/list.h>
#include <quarn/pagemap.h>
#include <quarn/vmstat.h>
#include <quarn/wait.h>
#include <quarn/radix-tree.h>
#include <vector>

// Null until the node cache exists, so a test that inserts into a page tree can tell whether setup
// still has to run.
extern struct kmem_cache *radix_tree_node_cachep;

namespace {

struct read_call {
	unsigned long first, count;
	long marked; // index of the page carrying the mark, -1 for none
};
std::vector<read_call> reads;
std::vector<struct page *> allocated;

int record_readpages(struct file *file, struct address_space *mapping, struct list_head *pages,
		     unsigned int nr)
{
	// The first index starts at the largest value so that any page on the list lowers it; the
	// count is the caller's nr, not a count of the list.
	read_call call = {~0ul, nr, -1};
	for (struct list_head *p = pages->next; p != pages; p = p->next) {
		struct page *page = list_entry(p, struct page, lru);
		if (page->index < call.first)
			call.first = page->index;
		// The reclaim flag doubles as the readahead mark, and one read may carry at most one.
		if (PageReclaim(page)) {
			EXPECT_EQ(call.marked, -1) << "two marked pages";
			call.marked = (long)page->index;
		}
	}
	reads.push_back(call);
	return 0;
}

const struct address_space_operations recording_ops = {
	.readpages = record_readpages,
};

struct readahead_fixture : ::testing::Test {
	struct inode inode = {};
	struct backing_dev_info bdi = {};
	struct file_ra_state ra = {};

	void SetUp() override
	{
		reads.clear();
		// 1 MiB is 256 pages of 4096 bytes, well beyond page 63, the last one any test expects to
		// be read, so the end of file cuts no window short.
		inode.i_size = 1 << 20;
		inode.i_data.host = &inode;
		inode.i_data.ops = &recording_ops;
		inode.i_data.bdi = &bdi;
		// Set before file_ra_state_init, which is handed the mapping that leads to this device; 32
		// pages is the maximum the window tests count on.
		bdi.readahead_pages = 32;
		file_ra_state_init(&ra, &inode.i_data);
	}
	void TearDown() override
	{
		// put_page and put_pages_list free nothing here, so the pages are deleted once the test
		// body is done. The recorded reads hold only numbers and no page pointers.
		for (struct page *page : allocated)
			delete page;
		allocated.clear();
	}
	void sync(unsigned long index, unsigned long req)
	{
		page_cache_sync_readahead(&inode.i_data, &ra, nullptr, index, req);
	}
	// Reaching the marked page of the last read.
	void async(unsigned long index)
	{
		// A stand-alone marked page is enough, since the index is passed separately. The call must
		// clear the mark, or the same page could trigger readahead again.
		struct page page = {};
		SetPageReclaim(&page);
		page_cache_async_readahead(&inode.i_data, &ra, nullptr, &page, index, 1);
		EXPECT_FALSE(PageReclaim(&page)) << "the mark stays on page " << index;
	}
};

void expect_reads(const std::vector<read_call> &want)
{
	// A fatal check, because the loop indexes reads by the size of want.
	ASSERT_EQ(reads.size(), want.size());
	for (size_t i = 0; i < want.size(); i++) {
		EXPECT_EQ(reads[i].first, want[i].first) << "read " << i;
		EXPECT_EQ(reads[i].count, want[i].count) << "read " << i;
		EXPECT_EQ(reads[i].marked, want[i].marked) << "read " << i;
	}
}

TEST_F(readahead_fixture, sequential_windows_grow_to_the_maximum)
{
	// The first window is pages 0-3 with 3 of them async, so the mark sits at 0 + 4 - 3 = 1. Each
	// later window starts where the last ended, doubles up to 32 and is marked on its first page:
	// 4 + 8 = 12, 12 + 16 = 28.
	sync(0, 1);
	async(1);
	async(4);
	async(12);
	expect_reads({{0, 4, 1}, {4, 8, 4}, {12, 16, 12}, {28, 32, 28}});
	EXPECT_EQ(ra.start, 28u);
	EXPECT_EQ(ra.size, 32u);
}

TEST_F(readahead_fixture, a_large_first_read_takes_the_maximum)
{
	// The 12 pages beyond the 20 requested are the async part, which puts the mark at 32 - 12 =
	// 20.
	sync(0, 20);
	expect_reads({{0, 32, 20}});
	EXPECT_EQ(ra.size, 32u);
	EXPECT_EQ(ra.async_size, 12u);
}

TEST_F(readahead_fixture, a_mark_off_the_window_continues_after_the_cached_run)
{
	if (!radix_tree_node_cachep)
		radix_tree_setup();
	// Another reader's window: 40-47 cached, marked at 40; this file's
	// window is elsewhere.
	static struct page cached[8];
	for (unsigned long i = 0; i < 8; i++)
		ASSERT_EQ(radix_tree_insert(&inode.i_data.pages, 40 + i, &cached[i]), 0);
	// This window would expect a hit at page 1 (0 + 4 - 3) or page 4 (0 + 4). Page 40 is neither,
	// so the next window has to come from the cached pages.
	ra.start = 0;
	ra.size = 4;
	ra.async_size = 3;
	ra.prev_pos = 40 * 4096;
	async(40);
	// The old async part was 8 pages (48 - 40); the next size doubles it.
	expect_reads({{48, 16, 48}});
	// The tree lives in the fixture's inode, so it is emptied before that goes away.
	for (unsigned long i = 0; i < 8; i++)
		radix_tree_delete(&inode.i_data.pages, 40 + i);
}

TEST_F(readahead_fixture, random_reads_read_only_the_request)
{
	// The previous position is on page 10 and the read at page 50, so the two are not sequential;
	// the same holds for 51 and 7. No mark is set, so nothing follows up.
	ra.prev_pos = 10 * 4096;
	sync(50, 1);
	ra.prev_pos = 51 * 4096;
	sync(7, 2);
	expect_reads({{50, 1, -1}, {7, 2, -1}});
}

TEST_F(readahead_fixture, nothing_past_the_end_or_in_an_empty_file)
{
	// 8192 bytes are pages 0 and 1, so index 2 is the first one past the end.
	inode.i_size = 8192;
	sync(2, 1);
	inode.i_size = 0;
	sync(0, 1);
	expect_reads({});
}

TEST_F(readahead_fixture, a_window_of_zero_reads_nothing)
{
	ra.ra_pages = 0;
	sync(0, 1);
	expect_reads({});
}

TEST(read_ahead_kb, store_takes_a_number_and_at_most_one_newline)
{
	struct case_row {
		const char *text;
		long result;
		unsigned long pages;
	} rows[] = {
		{"64\n", 3, 16},
		{"3", 1, 0},
		{"64 \n", -EINVAL, 99},
		{"", -EINVAL, 99},
		{"64\n\n", -EINVAL, 99},
		{"x", -EINVAL, 99},
	};
	for (const case_row &row : rows) {
		struct backing_dev_info bdi = {};
		// 99 matches no accepted row, so a rejected store that still wrote the field would show.
		// Accepted text is in KiB and rounds down to 4 KiB pages: 64 gives 16, 3 gives 0.
		bdi.readahead_pages = 99;
		EXPECT_EQ(bdi_read_ahead_kb_store(&bdi, row.text, __builtin_strlen(row.text)), row.result) << '"' << row.text << '"';
		EXPECT_EQ(bdi.readahead_pages, row.pages) << '"' << row.text << '"';
	}
	struct backing_dev_info bdi = {};
	bdi.readahead_pages = 16;
	char buf[16];
	EXPECT_EQ(bdi_read_ahead_kb_show(&bdi, buf), 3);
	EXPECT_STREQ(buf, "64\n");
}

} // namespace

EXTERN_C_BEGIN
struct page *alloc_pages_node_zonelist(gfp_t gfp, unsigned int order)
{
	EXPECT_EQ(order, 0u);
	EXPECT_TRUE(gfp & __GFP_COLD) << "readahead pages are cold";
	// The parentheses zero the page, so it starts without a mark.
	struct page *page = new struct page();
	allocated.push_back(page);
	return page;
}
// The pages the fake readpages left on the list are simply forgotten.
void put_pages_list(struct list_head *pages) { INIT_LIST_HEAD(pages); }
// Congestion waits are not what is tested.
long io_schedule_timeout(long timeout) { return 0; }
void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *wait, int state) {}
void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *wait) {}
void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key) {}
int autoremove_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key) { return 0; }
// Free and inactive pages, which bound forced readahead.
atomic64_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
// The test owns the pages; the read path's release is not what is tested.
void put_page(struct page *page) {}
struct file *fget(unsigned int fd) { return nullptr; }
int page_cache_insert_lru(struct page *page, struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	// ADD_FAILURE does not leave the function, so an error is still returned to the caller.
	ADD_FAILURE() << "the fake file reads through readpages";
	return -EINVAL;
}
EXTERN_C_END
