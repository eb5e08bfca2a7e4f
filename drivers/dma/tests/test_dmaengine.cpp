// The DMA engine on a provider of our own: which clients are offered
// which channels, copies into pinned pages split at page edges, the wait
// that gives up after five seconds, and pinning that stays within the
// entries it is given.
#include <gtest/gtest.h>
#include <quarn/completion.h>
#include <quarn/dmaengine.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/jiffies.h>
#include <quarn/notifier.h>
#include <quarn/slab.h>
#include <quarn/uio.h>
#include <quarn/cpumask.h>
#include <quarn/mm_types.h>
#include <quarn/sched.h>
#include <quarn/mm_types.h>
#include <string>
#include <vector>
#include "host_shims.h"

extern "C" {
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
void __init_rwsem(struct rwsem *sem, const char *name, void *key) {}
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event, void *data) { return 0; }
void init_waitqueue_head(struct wait_queue_head *) {}
void complete(struct completion *x) { x->done++; }
// Nothing blocks here; a wait merely takes back one completion.
void wait_for_completion(struct completion *x) { x->done--; }
// User ranges end at the thread's limit.
int access_ok(const void *p, unsigned long n)
{
	unsigned long a = reinterpret_cast<unsigned long>(p);
	// The first comparison rejects a range whose end wraps past the top of the address space.
	return a + n >= a && a + n <= current_thread_info()->addr_limit;
}
// The tick, which the fake engine advances as it polls.
volatile unsigned long jiffies;
// The grace period passes at once.
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head)) { func(head); }
// Mappings made and undone, by kind.
int singles_mapped, pages_mapped;
dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, int dir)
{
	// Mapping counts up and unmapping counts down, so a zero later means that the two balanced.
	singles_mapped++;
	return reinterpret_cast<dma_addr_t>(ptr);
}
void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, int dir) { singles_mapped--; }
dma_addr_t dma_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			int dir)
{
	pages_mapped++;
	// The address of the page structure itself serves as the bus address, so a test can check a
	// destination as page pointer plus offset.
	return reinterpret_cast<dma_addr_t>(page) + offset;
}
void dma_unmap_page(struct device *dev, dma_addr_t addr, size_t size, int dir) { pages_mapped--; }

// Pinning hands out fake page pointers and counts them.
int pinned_now, pin_limit = 1 << 30;
// A pin_limit below len yields a short pin. Pages are picked by page number modulo 64, so
// neighbouring user pages get neighbouring entries: 0x7000064 is page 0x7000, which starts at
// entry 0.
int get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, int len, int write, int force,
		   struct page **pages, struct vm_area_struct **vmas)
{
	static struct page fake_pages[64];
	int n = len < pin_limit ? len : pin_limit;
	for (int i = 0; i < n; i++)
		pages[i] = &fake_pages[((start >> 12) + i) % 64];
	pinned_now += n;
	return n;
}
// Each release takes back one pin, so pinned_now is zero again once every page handed out has been
// put.
void page_cache_release_fake(struct page *page) { pinned_now--; }
void put_page(struct page *page) { page_cache_release_fake(page); }
int set_page_dirty(struct page *page) { return 1; }
void __lock_page(struct page *page) {}
void unlock_page(struct page *page) {}
// Copies the processor makes, by length.
std::vector<int> cpu_copies;
// Only the length is recorded and the iovec is left as it was. The 0 returned is what the callers
// pass on as their cookie.
int memcpy_toiovec(struct iovec *iov, unsigned char *kdata, int len)
{
	cpu_copies.push_back(len);
	return 0;
}
void *page_address(const struct page *) { return nullptr; }
}

extern "C" int dma_bus_init(void);

namespace {

// A user task with an address space, so that its buffers are pinned.
void user_space()
{
	// Both objects are static because the current-task pointer keeps referring to them after this
	// function returns. iovec_pin_user_pages returns no list for a task without an mm.
	static struct mm_struct mm;
	static struct task_struct task;
	task.mm = &mm;
	host_pda.pcurrent = &task;
	host_current_thread_info()->addr_limit = 0x00007ffffffff000ul;
}

struct copy_record {
	size_t len;
	dma_addr_t dest;
};
std::vector<copy_record> copies;
int in_progress_polls;
std::vector<std::string> events;

// One descriptor is set up anew for each copy, so only the most recently prepared one is
// meaningful.
struct dma_async_tx_descriptor txd;
dma_cookie_t next_cookie;
bool refuse_prep;
// Cookies count up from 1 and are not reset between tests, so the tests compare with next_cookie
// and not with fixed numbers.
dma_cookie_t fake_submit(struct dma_async_tx_descriptor *tx) { return ++next_cookie; }
struct dma_async_tx_descriptor *fake_prep_memcpy(struct dma_chan *chan, dma_addr_t dest, dma_addr_t src, size_t len,
						 unsigned long flags)
{
	// Refusing makes the copy helpers fail after they have been asked to map, which shows whether
	// they undo their mappings.
	if (refuse_prep)
		return nullptr;
	copies.push_back({len, dest});
	dma_async_tx_descriptor_init(&txd, chan);
	txd.tx_submit = fake_submit;
	return &txd;
}
int fake_alloc(struct dma_chan *chan, struct dma_client *client) { return 1; }
void fake_free(struct dma_chan *chan) { events.push_back("free " + std::to_string(chan->chan_id)); }
enum dma_status fake_is_complete(struct dma_chan *chan, dma_cookie_t cookie, dma_cookie_t *last, dma_cookie_t *used)
{
	// The engine never reports success. Each poll moves the clock on by 100 ticks, so a waiter can
	// only leave through its time limit.
	in_progress_polls++;
	jiffies = jiffies + 100; // time passes while the engine works
	return DMA_IN_PROGRESS;
}
void fake_issue(struct dma_chan *chan) {}

// The DMA core is given pointers into this object, so a test has to unregister both devices before
// it goes out of scope.
struct fake_provider {
	struct device dev = {};
	struct dma_device dma = {};
	struct dma_chan chans[2] = {};
	fake_provider()
	{
		dev.init_name = "fakedma";
		// The device is a member of the provider, so there is nothing to free when its last
		// reference goes.
		dev.release = [](struct device *) {};
		INIT_LIST_HEAD(&dma.channels);
		for (auto &c : chans) {
			c.device = &dma;
			list_add_tail(&c.device_node, &dma.channels);
		}
		dma_cap_set(DMA_MEMCPY, &dma.cap_mask);
		dma.dev = &dev;
		dma.alloc_chan_resources = fake_alloc;
		dma.free_chan_resources = fake_free;
		dma.prep_memcpy = fake_prep_memcpy;
		dma.is_tx_complete = fake_is_complete;
		dma.issue_pending = fake_issue;
	}
};

struct dma_fixture : ::testing::Test {
	static void SetUpTestSuite()
	{
		// A repeated run sets the suite up again in the same process; the flag keeps the driver
		// model and the DMA bus from being initialised twice.
		static bool done;
		if (!done) {
			ASSERT_EQ(driver_model_init(), 0);
			ASSERT_EQ(dma_bus_init(), 0);
			// Loops over the possible processors need at least one to visit.
			cpu_set(0, cpu_possible_map);
		}
		done = true;
	}
	void SetUp() override
	{
		copies.clear();
		events.clear();
		user_space();
	}
};

std::string answer_log;
// Takes every channel it is offered, logging "+" and the channel number for an offer and "-" for a
// removal.
enum dma_client_answer answer_ack(struct dma_client *c, struct dma_chan *chan, enum dma_chan_event state)
{
	answer_log += (state == DMA_CHAN_AVAILABLE ? "+" : "-") + std::to_string(chan->chan_id);
	return DMA_CLIENT_TAKE;
}
// Turns down every offer with STOP and logs "n" and the channel number.
enum dma_client_answer answer_nak(struct dma_client *c, struct dma_chan *chan, enum dma_chan_event state)
{
	if (state == DMA_CHAN_REMOVED)
		return DMA_CLIENT_PASS; // never held one
	answer_log += "n" + std::to_string(chan->chan_id);
	return DMA_CLIENT_STOP;
}

TEST_F(dma_fixture, clients_get_the_channels_their_capabilities_fit)
{
	fake_provider p;
	ASSERT_EQ(device_register(&p.dev), 0);
	struct dma_client memcpy_client = {.event_callback = answer_ack}, xor_client = {.event_callback = answer_nak},
			  stopper = {.event_callback = answer_nak};
	dma_cap_set(DMA_MEMCPY, &memcpy_client.cap_mask);
	dma_cap_set(DMA_XOR, &xor_client.cap_mask);
	dma_cap_set(DMA_MEMCPY, &stopper.cap_mask);

	answer_log.clear();
	dma_async_client_register(&memcpy_client);
	// The request comes before any device is registered, so it has nothing to offer and the log
	// stays empty.
	dma_async_client_chan_request(&memcpy_client);
	EXPECT_EQ(answer_log, "") << "no device yet";
	dma_async_client_register(&xor_client);
	dma_async_client_register(&stopper);
	// Registration makes the offers: the first client takes channels 0 and 1 (+0+1), the xor
	// client's capability does not fit, and the stopper refuses channel 0 (n0) and is not asked
	// about channel 1.
	ASSERT_EQ(dma_async_device_register(&p.dma), 0);
	EXPECT_EQ(answer_log, "+0+1n0") << "xor is never offered; a NAK stops the walk at once";
	EXPECT_STREQ(dev_name(&p.chans[1].dev), "dma0chan1");
	EXPECT_EQ(p.chans[0].client_count, 1);

	char buf[16];
	ASSERT_EQ(dma_async_memcpy_buf_to_buf(&p.chans[0], buf, buf + 8, 8), next_cookie);
	// The attributes are reached by their place in the class's table, 1 for the byte count and 2
	// for in_use, so reordering that table breaks these checks.
	ssize_t n = p.chans[0].dev.cls->dev_attrs[1].show(&p.chans[0].dev, &p.chans[0].dev.cls->dev_attrs[1], buf);
	EXPECT_EQ(std::string(buf, n), "8\n") << "bytes_transferred";
	n = p.chans[0].dev.cls->dev_attrs[2].show(&p.chans[0].dev, &p.chans[0].dev.cls->dev_attrs[2], buf);
	EXPECT_EQ(std::string(buf, n), "1\n") << "in_use while a client holds it";

	dma_async_client_unregister(&stopper);
	dma_async_client_unregister(&xor_client);
	answer_log.clear();
	// The device leaves while memcpy_client still holds both channels, so that client has to be
	// told and its references dropped before they can be freed.
	dma_async_device_unregister(&p.dma);
	EXPECT_EQ(answer_log, "-0-1") << "the holder hears of each channel's removal";
	EXPECT_EQ(events, (std::vector<std::string>{"free 0", "free 1"})) << "every channel's last reference went";
	dma_async_client_unregister(&memcpy_client);
	device_unregister(&p.dev);
}

TEST_F(dma_fixture, copies_into_pinned_pages_split_at_page_edges)
{
	fake_provider p;
	ASSERT_EQ(device_register(&p.dev), 0);
	ASSERT_EQ(dma_async_device_register(&p.dma), 0);
	static unsigned char data[10000];
	// 0x7000064 lies 100 bytes into its page. The first copy therefore takes 4096 - 100 = 3996
	// bytes, the second a full 4096 and the third the remaining 1908, over three pages. The first
	// entry already covers the requested length, so the second is not pinned.
	struct iovec iov[2] = {{reinterpret_cast<void *>(0x7000064ul), 10000}, {reinterpret_cast<void *>(0x9000000ul), 50}};
	struct dma_pinned_list *list = iovec_pin_user_pages(iov, 10000, 2);
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list->nr_iovecs, 1) << "the first entry holds all 10000 bytes";
	EXPECT_EQ(list->page_list[0].nr_pages, 3);
	dma_cookie_t last = dma_memcpy_to_pinned_pages(&p.chans[0], iov, list, nullptr, 0, data, 10000);
	EXPECT_EQ(last, next_cookie);
	ASSERT_EQ(copies.size(), 3u);
	EXPECT_EQ(copies[0].len, 3996u);
	EXPECT_EQ(copies[1].len, 4096u);
	EXPECT_EQ(copies[2].len, 1908u);
	EXPECT_EQ(copies[0].dest, reinterpret_cast<dma_addr_t>(list->page_list[0].pages[0]) + 100);
	EXPECT_EQ(copies[2].dest, reinterpret_cast<dma_addr_t>(list->page_list[0].pages[2]));
	EXPECT_EQ(iov[0].iov_len, 0u);
	// The copy above ran the first entry down to length 0, so the walk skips it, reaches index 1
	// with one entry pinned, and stops before touching the second.
	EXPECT_EQ(dma_memcpy_to_pinned_pages(&p.chans[0], iov, list, nullptr, 0, data, 1), -EFAULT)
		<< "past the pinned entries";
	// Nothing pinned, or no channel: the processor copies.
	copies.clear();
	EXPECT_EQ(dma_copy_to_pinned_iovec(&p.chans[0], iov, nullptr, data, 64), 0);
	EXPECT_EQ(dma_copy_to_pinned_iovec(nullptr, iov, list, data, 32), 0);
	EXPECT_EQ(cpu_copies, (std::vector<int>{64, 32}));
	EXPECT_TRUE(copies.empty());
	iovec_unpin_user_pages(list);
	EXPECT_EQ(pinned_now, 0);

	refuse_prep = true;
	// The fake engine never completes a copy, so mappings made earlier may still be counted; the
	// refused copies are measured from zero.
	singles_mapped = pages_mapped = 0;
	struct page pg[2] = {};
	// Between them the two calls cover both kinds of mapping: page to page maps two pages, buffer
	// to page one buffer and one page.
	EXPECT_EQ(dma_async_memcpy_pg_to_pg(&p.chans[0], &pg[0], 0, &pg[1], 0, 64), -ENOMEM);
	EXPECT_EQ(dma_async_memcpy_buf_to_pg(&p.chans[0], &pg[0], 0, data, 64), -ENOMEM);
	EXPECT_EQ(singles_mapped, 0) << "no mapping is left behind";
	EXPECT_EQ(pages_mapped, 0);
	refuse_prep = false;

	in_progress_polls = 0;
	host_log.clear();
	EXPECT_EQ(dma_sync_wait(&p.chans[0], last), DMA_ERROR);
	// 50 polls of 100 ticks make 5000 ticks, which is five seconds at 1000 ticks a second.
	EXPECT_EQ(in_progress_polls, 50) << "five seconds of 100-tick polls";
	size_t first = host_log.find("dma_sync_wait_timeout!");
	EXPECT_NE(first, std::string::npos);
	EXPECT_EQ(host_log.find("dma_sync_wait_timeout!", first + 1), std::string::npos) << "printed once";
	dma_async_device_unregister(&p.dma);
	device_unregister(&p.dev);
}

TEST(iovec_pin, pinning_stays_within_the_entries_and_their_pages)
{
	// Each case runs one pin and one unpin. In the first, 2 bytes at 0x20fff straddle a page edge
	// and need two pages. In the second, base plus length wraps, so the call ends before it
	// allocates. In the third, three pages are wanted and two granted, so those two must be
	// released again.
	struct {
		std::vector<struct iovec> iov;
		size_t len;
		int limit;
		int want_iovecs; // -1: no list
		std::vector<int> pages;
	} cases[] = {
		// The entries hold less than len: only those given are pinned.
		{{{reinterpret_cast<void *>(0x10000ul), 100}, {reinterpret_cast<void *>(0x20ffful), 2}}, 10000, 1 << 30, 2, {1, 2}},
		// A length that wraps the address space pins nothing.
		{{{reinterpret_cast<void *>(0x10000ul), ~0ul - 0x8000}}, 10, 1 << 30, -1, {}},
		// A short pin gives back what it took.
		{{{reinterpret_cast<void *>(0x10000ul), 3 * 4096}}, 100, 2, -1, {}},
	};
	user_space();
	for (auto &c : cases) {
		pin_limit = c.limit;
		// The count of live allocations has to return to this value, whether the list was freed
		// here or inside a failed pin.
		long live = host_kmalloc_live;
		struct dma_pinned_list *list = iovec_pin_user_pages(c.iov.data(), c.len, c.iov.size());
		if (c.want_iovecs < 0) {
			EXPECT_EQ(list, nullptr);
		} else {
			ASSERT_NE(list, nullptr);
			EXPECT_EQ(list->nr_iovecs, c.want_iovecs);
			for (int i = 0; i < list->nr_iovecs; i++)
				EXPECT_EQ(list->page_list[i].nr_pages, c.pages[i]);
		}
		// The failed cases pass null, which the unpin accepts.
		iovec_unpin_user_pages(list);
		EXPECT_EQ(pinned_now, 0);
		EXPECT_EQ(host_kmalloc_live, live);
	}
	// The limit is global and would otherwise cut short the pins of later tests.
	pin_limit = 1 << 30;
}

} // namespace
