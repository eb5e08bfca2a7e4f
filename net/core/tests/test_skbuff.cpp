/*
 * Runs the packet-buffer code in an ordinary host process: the opening part supplies the kernel
 * functions that code links to, with heap memory for data areas and pages, and the rest drives it
 * through Google Test. A fixture notes the number of live data areas before a test and demands the
 * same number and an empty page map afterwards, so a test has to drop the references it takes.
 * Small builders attach fragments and chained buffers, and ownership goes to the packet with them.
 * Many expected bytes and sums come from a flat copy built beside the packet rather than from the
 * walkers under test. The failure switches are plain globals, so a test that sets one must leave
 * it off for the next.
 */
#include <algorithm>
// Packet buffers on the host: editing, clones, paged data and its walkers,
// checksums against a flat copy, and the I/O-vector copies.
#include <gtest/gtest.h>
#include <quarn/checksum.h>
#include <quarn/dmaengine.h>
#include <quarn/poll.h>
#include <quarn/scatterlist.h>
#include <quarn/errno.h>
#include <quarn/textsearch.h>
#include <quarn/mm.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/uio.h>
#include "host_shims.h"
#include "fake_user_copy.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

// Pages for fragments: a record and its 4096 bytes, counted while referenced.
std::map<const struct page *, unsigned char *> page_bytes;
// Raised by netdev_rx_csum_fault and set back to zero in SetUp, so a test reads just its own
// reports.
int rx_csum_faults;

// Returns a page holding one reference, which the caller owns until it hands the page to a
// fragment. Byte i is fill_from + 7 * i modulo 256, so test_page(50) has 57 at offset 1. The
// pattern repeats after 256 bytes, which matters to a test that searches a long fragment for a
// short run of bytes.
struct page *test_page(unsigned char fill_from)
{
	auto *p = (struct page *)calloc(1, sizeof(struct page));
	atomic_set(&p->ref_count, 1);
	auto *b = (unsigned char *)malloc(4096);
	for (int i = 0; i < 4096; i++)
		b[i] = (unsigned char)(fill_from + i * 7);
	page_bytes[p] = b;
	return p;
}

// How many of the coming page allocations return null; each failure counts it down, so it ends at
// zero by itself.
int pages_to_fail;
int kmallocs_until_failure = -1; // -1: never

} // namespace

extern "C" {
// The map's at() throws for a pointer it does not hold, so a page already freed, or a pointer made
// by virt_to_page, cannot be read through here unnoticed.
void *page_address(const struct page *page) { return page_bytes.at(page); }
void put_page(struct page *page)
{
	// The bytes and the map entry go with the last reference. Erasing the entry is what lets
	// TearDown take an empty map to mean that no fragment page leaked.
	if (!atomic_dec_and_test(&page->ref_count))
		return;
	free(page_bytes.at(page));
	page_bytes.erase(page);
	free(page);
}
void *__kmalloc(size_t size, gfp_t flags)
{
	// The counter is tested before it is lowered. Starting at 2, two calls succeed and leave 0,
	// the third returns null and leaves -1, and from then on calls succeed again. The check
	// against zero keeps -1 from being counted down further.
	if (kmallocs_until_failure >= 0 && kmallocs_until_failure-- == 0)
		return nullptr;
	// A request for no bytes still allocates one, because malloc(0) may return null and the caller
	// would take that for a failure.
	void *p = (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
	if (p)
		host_kmalloc_live++;
	return p;
}
struct page *alloc_pages_node_zonelist(gfp_t gfp, unsigned int order)
{
	// The order is ignored and one page of 4096 bytes is returned. The second operand yields the
	// value before it is lowered, which is nonzero here, so the condition holds whenever a failure
	// is pending.
	if (pages_to_fail > 0 && pages_to_fail--)
		return nullptr;
	return test_page(0);
}
// Linear data has no page records here: a stand-in pointer per page.
struct page *virt_to_page(const void *addr) { return (struct page *)((unsigned long)addr & ~4095ul); }
void panic(const char *fmt, ...)
{
	// The log goes to stderr first because a death test matches its pattern against the stderr of
	// the dying process. Text that reached only host_log would be lost with that process.
	fputs(host_log.c_str(), stderr);
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
// A nonzero answer lets messages through, so a test that provokes the same warning several times
// in a row finds it in the log each time.
int net_ratelimit(void) { return 1; }
void netdev_rx_csum_fault(struct netdevice *dev) { rx_csum_faults++; }
void dst_hold(struct dst *dst) {}
void dst_release(struct dst *dst) {}
void nf_conntrack_get(struct nf_conn *ct) {}
void nf_conntrack_put(struct nf_conn *ct) {}
int sock_error(struct sock *sk)
{
	// Reading the error clears it, so it is reported once: 111 stored gives -111 now and 0 on the
	// next call.
	int err = sk->err;
	sk->err = 0;
	return -err;
}
int sock_intr_errno(long timeo) { return -EINTR; }
// Sets the owner without charging send_alloc. A test that checks send_alloc therefore sees just
// what the code under test added.
void sock_own_wbuf(struct skbuff *skb, struct sock *sk) { skb->sk = sk; }
void __sk_mem_reclaim(struct sock *sk) { ADD_FAILURE() << "no protocol here accounts"; }
void init_waitqueue_head(struct wait_queue_head *q) { INIT_LIST_HEAD(&q->task_list); }
void prepare_to_wait_exclusive(struct wait_queue_head *q, struct wait_queue_entry *wait, int state) {}
int default_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key) { return 0; }
void __might_sleep(const char *file, int line) {}
// User memory is plain memory here, with the fake's faulting page.
u32 csum_partial_copy_from_user(const void *src, void *dst, int len, u32 sum, int *err)
{
	*err = copy_from_user(dst, src, (unsigned long)len) ? -EFAULT : 0;
	// On a fault the incoming sum is returned unchanged and *err tells the failure. Otherwise the
	// sum is taken over the destination after the copy.
	return *err ? sum : csum_partial(dst, len, sum);
}
u32 csum_partial_copy_to_user(const void *src, void *dst, int len, u32 sum, int *err)
{
	*err = copy_to_user(dst, src, (unsigned long)len) ? -EFAULT : 0;
	return *err ? sum : csum_partial(src, len, sum);
}
dma_cookie_t dma_copy_to_pinned_iovec(struct dma_chan *, struct iovec *iov, struct dma_pinned_list *,
				      unsigned char *kdata, size_t len)
{
	// The copy is done before the call returns, and memcpy_toiovec's 0 for success serves as the
	// cookie. The channel and the pinned list are not looked at, so a test may pass null for both.
	return memcpy_toiovec(iov, kdata, (int)len);
}
dma_cookie_t dma_copy_page_to_pinned_iovec(struct dma_chan *, struct iovec *iov, struct dma_pinned_list *,
					   struct page *page, unsigned int offset, size_t len)
{
	return memcpy_toiovec(iov, (unsigned char *)page_address(page) + offset, (int)len);
}
}

namespace {

// Base of the tests here. Google Test calls TearDown after the test body has returned, so packets
// held by local objects such as mixed_packet are already freed when the leak checks run.
struct skb_fixture : ::testing::Test {
	void SetUp() override
	{
		skb_init();
		host_log.clear();
		rx_csum_faults = 0;
		kmalloc_before = host_kmalloc_live;
	}
	void TearDown() override
	{
		EXPECT_EQ(host_kmalloc_live, kmalloc_before) << "data areas leaked";
		EXPECT_TRUE(page_bytes.empty()) << "fragment pages leaked";
	}
	// The count at the start of the test. SetUp does not reset host_kmalloc_live, so a leak shows
	// as a difference from this value and not as a count above zero.
	long kmalloc_before = 0;
};

// Appends a fragment of size bytes from the page's offset on.
void add_frag(struct skbuff *skb, struct page *page, u32 off, u32 size)
{
	// The fragment takes over the caller's page reference and adds none. A page used for several
	// fragments needs one reference for each of them, or freeing the packet would drop more than
	// were taken.
	struct data_area_info *info = skb_info(skb);
	info->frags[info->frag_count++] = {page, off, size};
	skb->len += size;
	skb->paged_len += size;
	skb->true_size += size;
}

// Appends a buffer to the fragment chain.
void add_chain(struct skbuff *skb, struct skbuff *member)
{
	// Walking the address of the link, not the member, makes an empty chain and a longer one the
	// same case: the final store writes either frag_chain or the last member's next.
	struct skbuff **link = &skb_info(skb)->frag_chain;
	while (*link)
		link = &(*link)->next;
	*link = member;
	member->next = nullptr;
	// The member's whole length counts as paged for the head, even if the member itself is linear,
	// because none of it lies in the head's own linear part. The member must have its final length
	// by now; bytes added to it later would be missing here.
	skb->len += member->len;
	skb->paged_len += member->len;
}

struct skbuff *linear(const std::vector<unsigned char> &bytes, unsigned int headroom = 0)
{
	// The headroom is asked for on top of the data and set aside before the bytes are put, since
	// reserving moves the start of a still empty buffer.
	struct skbuff *skb = skb_new((unsigned int)bytes.size() + headroom, GFP_KERNEL);
	skb_reserve_head(skb, headroom);
	// An empty vector may have a null data pointer, which memcpy must not be given even for zero
	// bytes.
	if (!bytes.empty())
		memcpy(skb_put(skb, (unsigned int)bytes.size()), bytes.data(), bytes.size());
	return skb;
}

// Byte i is from + 13 * i modulo 256, so seq(3, 77) gives 77, 90, 103. The step differs from that
// of test_page, which keeps linear bytes and fragment bytes from looking alike.
std::vector<unsigned char> seq(int n, unsigned char from)
{
	std::vector<unsigned char> v((size_t)n);
	for (int i = 0; i < n; i++)
		v[(size_t)i] = (unsigned char)(from + i * 13);
	return v;
}

// A packet in every kind of piece, and the same bytes laid out flat:
// 7 linear bytes, fragments of 5, 3001 and 11 bytes, then a chain of a
// linear 9-byte buffer and one with 3 linear bytes and a 6-byte fragment.
struct mixed_packet {
	struct skbuff *skb;
	std::vector<unsigned char> flat;

	// The pieces start at flat positions 0 (linear), 7, 12 and 3013 (fragments), 3024 (first chain
	// member), 3033 (linear part of the second) and 3036 (its fragment), and the packet ends at
	// 3042. The ranges in the tests below are chosen against these positions.
	mixed_packet()
	{
		auto head = seq(7, 1);
		skb = linear(head, 32);
		flat = head;
		struct page *pages[3] = {test_page(50), test_page(90), test_page(130)};
		u32 offs[3] = {1, 17, 4000}, sizes[3] = {5, 3001, 11};
		for (int i = 0; i < 3; i++) {
			add_frag(skb, pages[i], offs[i], sizes[i]);
			auto *b = (unsigned char *)page_address(pages[i]) + offs[i];
			flat.insert(flat.end(), b, b + sizes[i]);
		}
		auto m1 = seq(9, 200);
		add_chain(skb, linear(m1));
		flat.insert(flat.end(), m1.begin(), m1.end());
		auto m2h = seq(3, 77);
		struct skbuff *m2 = linear(m2h);
		struct page *p = test_page(9);
		// The fragment has to go in before m2 joins the chain: add_chain adds m2's length as it
		// finds it, which must be 9 by then and not 3.
		add_frag(m2, p, 100, 6);
		add_chain(skb, m2);
		flat.insert(flat.end(), m2h.begin(), m2h.end());
		auto *b = (unsigned char *)page_address(p) + 100;
		flat.insert(flat.end(), b, b + 6);
	}
	// Freeing the head also drops the fragments' pages and the chain, so a test must not free the
	// members it reaches through this packet.
	~mixed_packet() { kfree_skb(skb); }
};

TEST_F(skb_fixture, put_fills_exactly_the_tail_room_and_dies_one_byte_past)
{
	struct skbuff *skb = skb_new(100, GFP_KERNEL);
	EXPECT_EQ(skb->end, 128u) << "data areas are rounded to 128 bytes";
	skb_put(skb, skb_tailroom(skb));
	EXPECT_EQ(skb->len, 128u);
	EXPECT_EQ(skb_tailroom(skb), 0u);
	// A death test runs its statement in a child process, so the buffer here stays full but intact
	// and can serve the next check. The push dies because skb_new was not followed by a reserve
	// and there is no room before the data.
	EXPECT_DEATH(skb_put(skb, 1), "<0>skb_over_panic: text:.* len:128 put:1 .* dev:<NULL>");
	EXPECT_DEATH(skb_push(skb, 1), "<0>skb_under_panic:");
	kfree_skb(skb);
}

TEST_F(skb_fixture, pull_refuses_more_than_the_length_and_empties_at_the_length)
{
	struct skbuff *skb = linear(seq(20, 0), 8);
	unsigned char *data = skb->data;
	// One byte too many returns null and moves nothing, so the caller can still use the packet as
	// it was.
	EXPECT_EQ(skb_pull(skb, 21), nullptr);
	EXPECT_EQ(skb->len, 20u);
	EXPECT_EQ(skb->data, data);
	EXPECT_EQ(skb_pull(skb, 20), data + 20);
	EXPECT_EQ(skb->len, 0u);
	kfree_skb(skb);
}

TEST_F(skb_fixture, a_pair_clones_once_into_its_companion_and_goes_back_when_all_are_freed)
{
	struct skbuff *skb = skb_new_pair(200, GFP_KERNEL);
	memcpy(skb_put(skb, 3), "abc", 3);
	struct skbuff *first = skb_clone(skb, GFP_ATOMIC);
	// The companion is taken by now, so this clone comes from elsewhere and is marked as having no
	// pair.
	struct skbuff *second = skb_clone(skb, GFP_ATOMIC);
	EXPECT_EQ(first, skb + 1) << "the first clone uses the companion";
	EXPECT_NE(second, skb + 1);
	EXPECT_EQ(first->pair_state, SKB_FCLONE_CLONE);
	EXPECT_EQ(second->pair_state, SKB_FCLONE_UNAVAILABLE);
	EXPECT_TRUE(skb_is_clone(skb));
	EXPECT_EQ(first->data, skb->data);
	// The original and both clones hold one reference each on the shared data area, which makes 3.
	EXPECT_EQ(atomic_read(&skb_info(skb)->data_refs), 3);
	// freed in any order, the data goes with the last reference
	kfree_skb(skb);
	kfree_skb(second);
	EXPECT_EQ(memcmp(first->data, "abc", 3), 0);
	kfree_skb(first);
}

TEST_F(skb_fixture, the_companion_is_reused_after_its_clone_is_freed)
{
	struct skbuff *skb = skb_new_pair(64, GFP_KERNEL);
	struct skbuff *c = skb_clone(skb, GFP_ATOMIC);
	kfree_skb(c);
	// Freeing the clone puts the companion's state back to SKB_FCLONE_UNAVAILABLE, which is what
	// lets the next skb_clone take the same slot again.
	EXPECT_EQ((skb + 1)->pair_state, SKB_FCLONE_UNAVAILABLE);
	EXPECT_EQ(skb_clone(skb, GFP_ATOMIC), skb + 1);
	kfree_skb(skb + 1);
	kfree_skb(skb);
}

TEST_F(skb_fixture, trim_of_a_paged_buffer_warns_and_trim_any_shortens_it)
{
	struct skbuff *skb = linear(seq(10, 0));
	add_frag(skb, test_page(0), 0, 100);
	// skb_trim handles linear buffers only: on this paged one it logs a warning and leaves the
	// length at 110.
	skb_trim(skb, 50);
	EXPECT_NE(host_log.find("WARNING"), std::string::npos);
	EXPECT_EQ(skb->len, 110u);
	// The cut at 50 keeps the 10 linear bytes and 40 of the fragment's 100. The later cut at 4
	// falls inside the linear part, so the fragment goes altogether and its page reference with
	// it.
	EXPECT_EQ(skb_trim_any(skb, 50), 0);
	EXPECT_EQ(skb->len, 50u);
	EXPECT_EQ(skb->paged_len, 40u);
	EXPECT_EQ(skb_info(skb)->frags[0].size, 40u);
	EXPECT_EQ(skb_trim_any(skb, 4), 0);
	EXPECT_EQ(skb->len, 4u);
	EXPECT_EQ(skb->paged_len, 0u);
	EXPECT_EQ(skb_info(skb)->frag_count, 0) << "a fragment past the end is dropped";
	kfree_skb(skb);
}

TEST_F(skb_fixture, copy_expand_keeps_the_old_headroom_at_the_end_of_a_larger_one)
{
	struct skbuff *skb = skb_new(64, GFP_KERNEL);
	memcpy(skb_put(skb, 12), "hdrpayload!!", 12);
	skb_pull(skb, 3); // headroom "hdr"
	skb->net_hdr_off = 3;
	// The data starts at 3 in the old area and at 40 in the new one, so positions move by 37. The
	// three old headroom bytes land at 37 to 39, right before the data, and the network header
	// goes from 3 to 40.
	struct skbuff *n = skb_copy_expand(skb, 40, 5, GFP_ATOMIC);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(skb_headroom(n), 40u);
	EXPECT_EQ(memcmp(n->data - 3, "hdrpayload!!", 12), 0);
	EXPECT_EQ(n->net_hdr_off, 40u) << "header positions move with the data";
	EXPECT_GE(skb_tailroom(n), 5u);
	kfree_skb(n);
	// a smaller headroom keeps the bytes right before the data
	n = skb_copy_expand(skb, 2, 0, GFP_ATOMIC);
	EXPECT_EQ(memcmp(n->data - 2, "drpayload!!", 11), 0);
	kfree_skb(n);
	kfree_skb(skb);
}

TEST_F(skb_fixture, expand_with_a_negative_tail_gives_back_only_unused_room)
{
	struct skbuff *skb = skb_new(3000, GFP_KERNEL);
	memcpy(skb_put(skb, 20), "twenty bytes of data", 20);
	// The free bytes between the data's end and the end of the area. Giving back exactly this many
	// is allowed, while one more would cut into the twenty data bytes and is refused with -EINVAL.
	u32 unused = skb->end - skb->tail;
	EXPECT_EQ(pskb_expand_head(skb, 0, -(int)unused - 1, GFP_ATOMIC), -EINVAL) << "past the data";
	ASSERT_EQ(pskb_expand_head(skb, 0, -(int)unused, GFP_ATOMIC), 0);
	// The area is rounded up, so its end need not meet the tail exactly. The bound only asks that
	// most of the 3000 bytes are gone.
	EXPECT_LT(skb->end, 256u);
	EXPECT_GE(skb->end, skb->tail);
	EXPECT_EQ(skb->len, 20u);
	EXPECT_EQ(memcmp(skb->data, "twenty bytes of data", 20), 0);
	kfree_skb(skb);
}

TEST_F(skb_fixture, sum_start_moves_only_in_partial_mode)
{
	struct skbuff *skb = linear(seq(30, 0), 16);
	skb->csum_mode = CHECKSUM_COMPLETE;
	skb->csum = 0x12345678;
	ASSERT_EQ(pskb_expand_head(skb, 128, 0, GFP_ATOMIC), 0);
	EXPECT_EQ(skb->csum, 0x12345678u) << "a complete sum is not a position";
	EXPECT_EQ(skb_headroom(skb), 144u);
	// sum_start counts from the head of the area: headroom 144 plus start 4 gives 148, and 128
	// more bytes of headroom make it 276. sum_offset is relative to sum_start and so stays 6.
	ASSERT_TRUE(skb_partial_csum_set(skb, 4, 6));
	EXPECT_EQ(skb->sum_start, 148);
	ASSERT_EQ(pskb_expand_head(skb, 128, 0, GFP_ATOMIC), 0);
	EXPECT_EQ(skb->sum_start, 276);
	EXPECT_EQ(skb->sum_offset, 6);
	kfree_skb(skb);
}

TEST_F(skb_fixture, trim_into_the_chain_frees_later_members_and_clones_a_shared_one)
{
	struct skbuff *skb = linear(seq(4, 0));
	struct skbuff *m[3] = {linear(seq(10, 1)), linear(seq(10, 2)), linear(seq(10, 3))};
	for (auto *x : m)
		add_chain(skb, x);
	skb_take_ref(m[1]); // someone else holds the second member
	// Keeps the head's 4 bytes, the whole first member and 6 bytes of the second. Shortening the
	// second in place would change the packet under its other holder, so a clone takes its place
	// in the chain.
	ASSERT_EQ(___pskb_trim(skb, 4 + 10 + 6), 0);
	EXPECT_EQ(skb->len, 20u);
	EXPECT_EQ(skb->paged_len, 16u);
	struct skbuff *first = skb_info(skb)->frag_chain;
	EXPECT_EQ(first, m[0]);
	struct skbuff *second = first->next;
	ASSERT_NE(second, m[1]) << "the shared member is replaced by a clone";
	EXPECT_EQ(second->len, 6u);
	EXPECT_EQ(second->next, nullptr) << "the third member is freed";
	EXPECT_EQ(m[1]->len, 10u) << "the other holder's buffer is untouched";
	EXPECT_EQ(atomic_read(&m[1]->users), 1);
	// Drops the test's own reference before the bytes are compared, which shows that the clone
	// does not depend on the buffer it replaced.
	kfree_skb(m[1]);
	std::vector<unsigned char> got(20);
	ASSERT_EQ(skb_copy_bits(skb, 0, got.data(), 20), 0);
	auto want = seq(4, 0);
	auto a = seq(10, 1), b = seq(6, 2);
	want.insert(want.end(), a.begin(), a.end());
	want.insert(want.end(), b.begin(), b.end());
	EXPECT_EQ(got, want);
	kfree_skb(skb);
}

TEST_F(skb_fixture, trim_of_a_clone_reallocates_before_writing)
{
	struct skbuff *skb = linear(seq(10, 0));
	add_frag(skb, test_page(0), 0, 50);
	struct skbuff *c = skb_clone(skb, GFP_ATOMIC);
	// A clone shares the data area, and the fragment table with it. The cut at 20 shortens the
	// fragment to 10 bytes, so the clone first needs an area of its own or the original would lose
	// 40 bytes too.
	ASSERT_EQ(___pskb_trim(c, 20), 0);
	EXPECT_EQ(c->len, 20u);
	EXPECT_NE(c->head, skb->head);
	EXPECT_EQ(skb->len, 60u);
	EXPECT_EQ(skb_info(skb)->frags[0].size, 50u) << "the original's fragment is not shortened";
	kfree_skb(c);
	kfree_skb(skb);
}

// A stretch of mixed_packet in flat positions; offset plus count must not pass 3042.
struct range {
	int offset, count;
};
constexpr range walk_ranges[] = {
	{0, 3042}, // all of it
	{0, 7},	   // the linear part
	{3, 9},	   // linear into the first fragment
	{1, 3020}, // linear to the third fragment, from an odd offset
	{11, 3001},
	{13, 1}, // one byte inside a fragment
	{3012, 15}, // last fragment into the chain
	{3030, 12}, // the first chain member into the second, past its linear part
	{3033, 9},
	{3041, 1},
};

TEST_F(skb_fixture, walkers_and_sums_match_a_flat_buffer_at_any_offset)
{
	mixed_packet p;
	ASSERT_EQ(p.skb->len, 3042u);
	ASSERT_EQ(p.flat.size(), 3042u);
	for (const range &r : walk_ranges) {
		SCOPED_TRACE(testing::Message() << "offset " << r.offset << " count " << r.count);
		const unsigned char *want = p.flat.data() + r.offset;
		std::vector<unsigned char> got((size_t)r.count);
		ASSERT_EQ(skb_copy_bits(p.skb, r.offset, got.data(), r.count), 0);
		EXPECT_EQ(memcmp(got.data(), want, (size_t)r.count), 0);
		// Sums are compared after folding, since two 32-bit partial sums of the same bytes may
		// differ and still fold to the same 16 bits. Odd piece lengths are the hard part: the
		// first fragment starts at byte 7, so its bytes fall into the opposite halves of the
		// 16-bit words and its own sum must be byte-swapped before it is added.
		u16 flat_sum = csum_fold(csum_partial(want, r.count, 0));
		EXPECT_EQ(csum_fold(skb_checksum(p.skb, r.offset, r.count, 0)), flat_sum);
		std::vector<unsigned char> copy((size_t)r.count);
		EXPECT_EQ(csum_fold(skb_copy_and_csum_bits(p.skb, r.offset, copy.data(), r.count, 0)), flat_sum);
		EXPECT_EQ(copy, got);
	}
}

// A search that gathers every block it is given and looks for its pattern
// in the whole: what the packet's block source hands out, in order. A
// match may start up to the range's end; later ones are no match.
struct gather_search {
	// The callback is handed the address of this member and casts it back to the whole object,
	// which works while conf stands at offset 0.
	struct ts_config conf;
	std::vector<unsigned char> pattern, seen;
	static unsigned int find(struct ts_config *c, struct ts_state *state)
	{
		auto *g = reinterpret_cast<gather_search *>(c);
		const u8 *block;
		unsigned int consumed = 0, n;
		// The number of bytes taken so far is the position to go on from, and a block of length 0
		// ends the text.
		while ((n = c->get_next_block(consumed, &block, c, state)) != 0) {
			g->seen.insert(g->seen.end(), block, block + n);
			consumed += n;
		}
		// Searching the joined blocks finds a pattern that crosses from one piece to the next. The
		// result counts from the start of the range, not of the packet.
		auto it = std::search(g->seen.begin(), g->seen.end(), g->pattern.begin(), g->pattern.end());
		return it == g->seen.end() ? TEXTSEARCH_NO_MATCH : (unsigned int)(it - g->seen.begin());
	}
};
static_assert(offsetof(gather_search, conf) == 0);

TEST_F(skb_fixture, find_text_sees_every_piece_in_order_and_only_the_range)
{
	static const struct ts_ops gather_ops = {"gather", gather_search::find};
	mixed_packet p;
	const struct {
		unsigned int from, to, at; // the pattern is the flat bytes at..at+5
	} cases[] = {{0, 3042, 0}, {0, 3042, 5}, {100, 3000, 1500}, {7, 3042, 3037}, {0, 40, 36}, {50, 60, 55}, {0, 30, 2000}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "from " << c.from << " to " << c.to << " at " << c.at);
		gather_search g;
		g.conf.ops = &gather_ops;
		g.pattern.assign(p.flat.begin() + c.at, p.flat.begin() + c.at + 5);
		struct ts_state state;
		unsigned int got = skb_find_text(p.skb, c.from, c.to, &g.conf, &state);
		// Blocks cover from..to and may run on to the end of their piece.
		ASSERT_GE(g.seen.size(), (size_t)(c.to - c.from));
		ASSERT_LE(g.seen.size(), p.flat.size() - c.from);
		EXPECT_TRUE(std::equal(g.seen.begin(), g.seen.end(), p.flat.begin() + c.from)) << g.seen.size();
		// The expected position is searched for because fragment bytes repeat every 256. The
		// pattern taken at 1500 already occurs at 220, so the search from 100 must answer 120 and
		// not 1400. The pattern taken at 2000 first occurs at 208, which is past a range ending at
		// 30 and so is no match.
		auto it = std::search(p.flat.begin() + c.from, p.flat.end(), g.pattern.begin(), g.pattern.end());
		unsigned int first = (unsigned int)(it - p.flat.begin()) - c.from;
		// A start exactly at the range's end still counts, even though the pattern then runs on
		// past it.
		EXPECT_EQ(got, first <= c.to - c.from ? first : TEXTSEARCH_NO_MATCH);
	}
}

TEST_F(skb_fixture, copy_bits_refuses_a_range_one_past_the_end)
{
	mixed_packet p;
	char buf[8] = {};
	// 3036 + 7 is 3043, one past the end. The range is checked before copying, so the buffer stays
	// zero, and the same count from 3035 fits.
	EXPECT_EQ(skb_copy_bits(p.skb, 3036, buf, 7), -EFAULT);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(skb_copy_bits(p.skb, 3035, buf, 7), 0);
	// Negative offsets reach into the headroom, which is 32 bytes here, so -33 is the first one
	// refused.
	EXPECT_EQ(skb_copy_bits(p.skb, -33, buf, 1), -EFAULT) << "no further back than the headroom";
}

TEST_F(skb_fixture, store_bits_writes_through_every_kind_of_piece)
{
	mixed_packet p;
	// 5 + 3037 is 3042: the write starts inside the linear part and ends on the last byte of the
	// last chain member's fragment.
	auto bytes = seq(3037, 33);
	ASSERT_EQ(skb_store_bits(p.skb, 5, bytes.data(), 3037), 0);
	std::vector<unsigned char> got(3037);
	ASSERT_EQ(skb_copy_bits(p.skb, 5, got.data(), 3037), 0);
	EXPECT_EQ(got, bytes);
}

TEST_F(skb_fixture, pull_tail_makes_paged_bytes_linear_through_fragments_and_chain)
{
	mixed_packet p;
	// The pulls build on one another in the same packet: 3 is already linear, 3010 ends inside the
	// second fragment and 3030 ends inside the first chain member. The packet as a whole must read
	// the same after each.
	const int pulls[] = {3, 3010, 3030};
	for (int n : pulls) {
		ASSERT_TRUE(pskb_may_pull(p.skb, (unsigned int)n));
		EXPECT_GE(skb_linear_len(p.skb), (unsigned int)n);
		EXPECT_EQ(memcmp(p.skb->data, p.flat.data(), (size_t)n), 0);
		std::vector<unsigned char> all(p.flat.size());
		ASSERT_EQ(skb_copy_bits(p.skb, 0, all.data(), (int)all.size()), 0);
		EXPECT_EQ(all, p.flat);
	}
	EXPECT_FALSE(pskb_may_pull(p.skb, 3043));
}

TEST_F(skb_fixture, copies_hold_the_same_bytes)
{
	mixed_packet p;
	struct skbuff *flat = skb_copy(p.skb, GFP_ATOMIC);
	struct skbuff *shared = pskb_copy(p.skb, GFP_ATOMIC);
	ASSERT_NE(flat, nullptr);
	ASSERT_NE(shared, nullptr);
	EXPECT_EQ(flat->paged_len, 0u);
	EXPECT_EQ(skb_headroom(flat), skb_headroom(p.skb));
	EXPECT_EQ(memcmp(flat->data, p.flat.data(), p.flat.size()), 0);
	EXPECT_EQ(shared->paged_len, p.skb->paged_len);
	// pskb_copy copies the linear part and shares the pages, hence the second reference. skb_copy
	// takes none, because it copies the fragment bytes into its linear area.
	EXPECT_EQ(page_count(skb_info(p.skb)->frags[0].page), 2);
	std::vector<unsigned char> got(p.flat.size());
	ASSERT_EQ(skb_copy_bits(shared, 0, got.data(), (int)got.size()), 0);
	EXPECT_EQ(got, p.flat);
	kfree_skb(flat);
	kfree_skb(shared);
	EXPECT_EQ(page_count(skb_info(p.skb)->frags[0].page), 1);
}

TEST_F(skb_fixture, split_shares_the_fragment_that_straddles_the_cut)
{
	struct skbuff *skb = linear(seq(10, 0));
	struct page *pg = test_page(0);
	add_frag(skb, pg, 0, 100);
	add_frag(skb, test_page(5), 0, 50);
	struct skbuff *rest = skb_new(64, GFP_KERNEL);
	// The cut at 40 lies 30 bytes into the first fragment. The front keeps 10 linear and 30 paged
	// bytes, the rest gets the other 70 and the whole second fragment, 120 in all. Both buffers
	// then point into the same page and need a reference each.
	skb_split(skb, rest, 40);
	EXPECT_EQ(skb->len, 40u);
	EXPECT_EQ(skb->paged_len, 30u);
	EXPECT_EQ(rest->len, 120u);
	EXPECT_EQ(rest->paged_len, 120u);
	EXPECT_EQ(skb_info(skb)->frag_count, 1);
	EXPECT_EQ(skb_info(rest)->frag_count, 2);
	EXPECT_EQ(skb_info(rest)->frags[0].page_off, 30u);
	EXPECT_EQ(page_count(pg), 2);
	kfree_skb(skb);
	kfree_skb(rest);
}

TEST_F(skb_fixture, partial_checksum_positions_must_leave_room_for_the_sum)
{
	// The two-byte sum must fit: start + off + 2 may not exceed len. 10 + 8 + 2 is 20 and passes,
	// 10 + 9 + 2 is 21 and fails. Lengths 1 and 0 are there because a check written as len - 2 in
	// unsigned arithmetic would wrap to a huge limit and accept them.
	struct {
		unsigned int len;
		u16 start, off;
		bool ok;
	} cases[] = {
		{20, 18, 0, true}, {20, 19, 0, false}, {20, 10, 8, true}, {20, 10, 9, false},
		{1, 0, 0, false},  {0, 0, 0, false}, // no room for two bytes at all
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.len << " " << c.start << " " << c.off);
		// Without this a message left by an earlier row could satisfy the search for this one.
		host_log.clear();
		struct skbuff *skb = linear(seq((int)c.len, 0), 8);
		EXPECT_EQ(skb_partial_csum_set(skb, c.start, c.off), c.ok);
		EXPECT_EQ(skb->csum_mode, c.ok ? CHECKSUM_PARTIAL : CHECKSUM_NONE);
		if (!c.ok)
			EXPECT_NE(host_log.find("<4>bad partial csum: csum=" + std::to_string(c.start) + "/" +
						std::to_string(c.off) + " len=" + std::to_string(c.len)),
				  std::string::npos)
				<< host_log;
		else
			EXPECT_EQ(skb->sum_start, 8 + c.start);
		kfree_skb(skb);
	}
}

TEST_F(skb_fixture, copy_and_csum_dev_stores_the_folded_sum_in_partial_mode)
{
	auto bytes = seq(40, 3);
	// The sum's own place, at start 10 plus offset 10, is zero beforehand, so the stored result
	// covers the other bytes alone and the finished range sums to zero. The linear part ends at
	// 15, so the summed range runs on into the fragment.
	bytes[20] = bytes[21] = 0;
	struct skbuff *skb = linear(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 15), 4);
	struct page *pg = test_page(0);
	memcpy((unsigned char *)page_address(pg), bytes.data() + 15, 25);
	add_frag(skb, pg, 0, 25);
	ASSERT_TRUE(skb_partial_csum_set(skb, 10, 10));
	std::vector<unsigned char> out(40);
	skb_copy_and_csum_dev(skb, out.data());
	EXPECT_EQ(memcmp(out.data(), bytes.data(), 20), 0);
	EXPECT_EQ(ip_compute_csum(out.data() + 10, 30), 0) << "the stored sum makes the range check out";
	kfree_skb(skb);
}

TEST_F(skb_fixture, complete_verification_reports_a_device_sum_that_disagreed)
{
	auto bytes = seq(30, 3);
	u16 sum = ip_compute_csum(bytes.data(), 28);
	// With the checksum of the first 28 bytes stored behind them, all 30 bytes fold to zero, which
	// is what verification looks for.
	memcpy(&bytes[28], &sum, 2);
	struct skbuff *skb = linear(bytes);
	skb->csum_mode = CHECKSUM_COMPLETE;
	skb->csum = 0;
	// The software sum is right although the mode says the device supplied one, so the packet is
	// marked verified and one fault is reported against the device.
	EXPECT_EQ(__skb_checksum_complete(skb), 0);
	EXPECT_EQ(skb->csum_mode, CHECKSUM_UNNECESSARY);
	EXPECT_EQ(rx_csum_faults, 1);
	// One flipped bit makes verification fail, and a failure leaves the mode as it was.
	skb->data[3] ^= 1;
	skb->csum_mode = CHECKSUM_NONE;
	EXPECT_NE(__skb_checksum_complete(skb), 0);
	EXPECT_EQ(skb->csum_mode, CHECKSUM_NONE);
	kfree_skb(skb);
}

TEST_F(skb_fixture, pull_rcsum_keeps_a_complete_sum_of_what_remains)
{
	auto bytes = seq(33, 5);
	struct skbuff *skb = linear(bytes);
	skb->csum_mode = CHECKSUM_COMPLETE;
	skb->csum = csum_partial(bytes.data(), 33, 0);
	// The sum of the 6 removed bytes is taken out of the complete sum. An even count keeps the
	// remaining bytes in the same halves of their 16-bit words, so the result compares directly
	// with a fresh sum over the 27 left.
	skb_pull_rcsum(skb, 6);
	EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(bytes.data() + 6, 27, 0)));
	kfree_skb(skb);
}

TEST_F(skb_fixture, replacing_an_address_patches_the_checksum_incrementally)
{
	unsigned char hdr[12] = {1, 2, 3, 4, 10, 0, 0, 1, 0, 0, 9, 9};
	// The checksum field at 8 and 9 is zero while the sum is taken. Once it is stored, the twelve
	// bytes sum to zero, and they must do so again after the address at 4 to 7 has changed.
	u16 sum = ip_compute_csum(hdr, 12);
	memcpy(&hdr[8], &sum, 2);
	struct skbuff *skb = linear(seq(4, 0));
	u32 from, to = 0x0302000au;
	memcpy(&from, &hdr[4], 4);
	memcpy(&hdr[4], &to, 4);
	inet_proto_csum_replace4((u16 *)&hdr[8], skb, from, to, 0);
	EXPECT_EQ(ip_compute_csum(hdr, 12), 0);
	kfree_skb(skb);
}

TEST_F(skb_fixture, sequential_reads_return_root_then_chain_blocks_in_order)
{
	mixed_packet p;
	struct skb_seq_reader st;
	skb_prepare_seq_read(p.skb, 2, 3042, &st);
	std::vector<unsigned char> got;
	std::vector<unsigned int> blocks;
	const u8 *data;
	// The position passed in counts from the start of the read, here flat byte 2, and so equals
	// the number of bytes gathered. The first block is what remains of the linear part, 7 - 2 = 5
	// bytes.
	while (unsigned int n = skb_seq_read((unsigned int)got.size(), &data, &st)) {
		blocks.push_back(n);
		got.insert(got.end(), data, data + n);
	}
	skb_abort_seq_read(&st);
	EXPECT_EQ(blocks, (std::vector<unsigned int>{5, 5, 3001, 11, 9, 3, 6}));
	EXPECT_EQ(got, std::vector<unsigned char>(p.flat.begin() + 2, p.flat.end()));
}

TEST_F(skb_fixture, queues_keep_order_and_counts)
{
	struct packet_queue q;
	skb_queue_init(&q);
	struct skbuff *a = skb_new(1, GFP_KERNEL), *b = skb_new(1, GFP_KERNEL), *c = skb_new(1, GFP_KERNEL);
	skb_queue_tail(&q, b);
	skb_queue_head(&q, a);
	skb_append(b, c, &q);
	EXPECT_EQ(skb_queue_len(&q), 3u);
	EXPECT_EQ(skb_dequeue_tail(&q), c);
	skb_unlink(a, &q);
	EXPECT_EQ(a->next, nullptr);
	EXPECT_EQ(skb_dequeue(&q), b);
	EXPECT_EQ(skb_dequeue(&q), nullptr);
	skb_queue_tail(&q, a);
	skb_queue_tail(&q, b);
	// skb_insert puts c in front of b, so the order becomes a, c, b.
	skb_insert(b, c, &q);
	EXPECT_EQ(skb_dequeue(&q), a);
	EXPECT_EQ(skb_dequeue(&q), c);
	skb_queue_tail(&q, a);
	skb_queue_tail(&q, c);
	// b was left in the queue by the dequeues above, so the purge frees all three buffers. Without
	// it the fixture would report their data areas as leaked.
	skb_queue_purge(&q);
	EXPECT_TRUE(skb_queue_empty(&q));
}

// I/O vectors.

TEST_F(skb_fixture, importing_a_vector_past_two_gigabytes_is_too_long)
{
	// The total is returned as an int, so 2147483647 is the largest one accepted and a single byte
	// more is refused. The third row shows that lengths must be added at full width: cut to 32
	// bits it would pass as 1.
	struct {
		size_t a, b;
		int result;
	} cases[] = {
		{2147483647, 1, -EMSGSIZE},
		{2147483646, 1, 2147483647},
		{0x100000001ul, 0, -EMSGSIZE}, // wraps to 1 in 32 bits
		{3, 4, 7},
	};
	for (auto &c : cases) {
		// The bases may be null because importing copies the array of elements and not the bytes
		// they point to.
		struct iovec user[2] = {{nullptr, c.a}, {nullptr, c.b}}, kern[2];
		struct msghdr msg = {};
		msg.msg_iov = user;
		msg.msg_iovlen = 2;
		EXPECT_EQ(msg_iovec_import(&msg, kern, nullptr, 1), c.result) << c.a << " + " << c.b;
	}
}

TEST_F(skb_fixture, importing_takes_the_name_only_when_sending)
{
	char name[16] = "peer", addr[128] = {};
	struct iovec user[1] = {{name, 4}}, kern[1];
	struct msghdr msg = {};
	msg.msg_name = name;
	// Four letters and the terminating zero. The address buffer holds 128 bytes, so 129 further
	// down is refused before it could overrun it.
	msg.msg_namelen = 5;
	msg.msg_iov = user;
	msg.msg_iovlen = 1;
	EXPECT_EQ(msg_iovec_import(&msg, kern, addr, 0), 4);
	EXPECT_EQ(msg.msg_name, addr);
	EXPECT_STREQ(addr, "peer");
	msg.msg_namelen = 129;
	// Points the message at the caller's vector again, so the next import does not depend on where
	// the previous one left this field.
	msg.msg_iov = user;
	EXPECT_EQ(msg_iovec_import(&msg, kern, addr, 0), -EINVAL);
	msg.msg_namelen = 0;
	msg.msg_iov = user;
	// With a name length of zero the pointer is cleared, even though an address buffer is offered.
	EXPECT_EQ(msg_iovec_import(&msg, kern, addr, 1), 4);
	EXPECT_EQ(msg.msg_name, nullptr);
}

TEST_F(skb_fixture, checksumming_copy_from_a_vector_sums_like_the_flat_bytes)
{
	auto bytes = seq(9, 17);
	// The odd lengths make elements start at odd positions, where sums of separate pieces cannot
	// simply be added, and {2, 0, 7} has an empty element in the middle. Reading from offset 4
	// skips exactly two elements of {3, 1, 5} but starts on the last byte of the first in {5, 4}.
	const std::vector<std::vector<size_t>> layouts = {{3, 1, 5}, {9}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {2, 0, 7}, {5, 4}};
	for (auto &layout : layouts) {
		std::vector<struct iovec> iov;
		size_t at = 0;
		for (size_t n : layout) {
			iov.push_back({bytes.data() + at, n});
			at += n;
		}
		unsigned char out[9] = {};
		u32 sum = 0;
		ASSERT_EQ(csum_partial_copy_fromiovecend(out, iov.data(), 0, 9, &sum), 0);
		EXPECT_EQ(csum_fold(sum), csum_fold(csum_partial(bytes.data(), 9, 0))) << layout.size();
		EXPECT_EQ(memcmp(out, bytes.data(), 9), 0);
		// from an offset into the vector
		sum = 0;
		ASSERT_EQ(csum_partial_copy_fromiovecend(out, iov.data(), 4, 5, &sum), 0);
		EXPECT_EQ(csum_fold(sum), csum_fold(csum_partial(bytes.data() + 4, 5, 0)));
	}
}

TEST_F(skb_fixture, vector_copies_skip_empty_elements_and_advance)
{
	auto bytes = seq(10, 1);
	unsigned char a[4], b[6];
	struct iovec iov[3] = {{a, 0}, {a, 4}, {b, 6}};
	// The copy uses up the vector: lengths fall to zero and bases move on, so b's element ends one
	// past its buffer. A caller that needs the vector again must keep a copy.
	ASSERT_EQ(memcpy_toiovec(iov, bytes.data(), 10), 0);
	EXPECT_EQ(memcmp(a, bytes.data(), 4), 0);
	EXPECT_EQ(memcmp(b, bytes.data() + 4, 6), 0);
	EXPECT_EQ(iov[1].iov_len, 0u);
	EXPECT_EQ(iov[2].iov_base, b + 6);
	unsigned char back[7];
	struct iovec src[2] = {{a, 4}, {b, 6}};
	// Skips 2 bytes, then takes 2 from a and 5 from b.
	ASSERT_EQ(memcpy_fromiovecend(back, src, 2, 7), 0);
	EXPECT_EQ(memcmp(back, bytes.data() + 2, 7), 0);
	EXPECT_EQ(src[0].iov_len, 4u) << "the offset form leaves the vector alone";
}

TEST_F(skb_fixture, faults_in_user_memory_are_reported_and_keep_the_sum)
{
	mixed_packet p;
	std::vector<unsigned char> out(100);
	// The fault lies in the second element, so the first 10 bytes have already arrived when the
	// error is returned. A failed copy may therefore leave part of the data behind.
	struct iovec iov[2] = {{out.data(), 10}, {bad_page, 90}};
	EXPECT_EQ(skb_copy_datagram_iovec(p.skb, 0, iov, 100), -EFAULT);
	EXPECT_EQ(memcmp(out.data(), p.flat.data(), 10), 0) << "what fitted before the fault is copied";
	struct iovec from = {bad_page, 50};
	EXPECT_EQ(skb_copy_datagram_from_iovec(p.skb, 0, &from, 50), -EFAULT);

	unsigned char k[9];
	auto bytes = seq(9, 1);
	struct iovec src[2] = {{bytes.data(), 3}, {bad_page, 6}};
	u32 sum = 0x1234;
	// The first element is read without trouble, yet the caller's sum must not take in a part of
	// the data: it is written back only on success.
	EXPECT_EQ(csum_partial_copy_fromiovecend(k, src, 0, 9, &sum), -EFAULT);
	EXPECT_EQ(sum, 0x1234u);
	u32 csum = 7;
	EXPECT_EQ(skb_copy_csum_to_user(p.skb, 0, bad_page, 20, &csum), -EFAULT);
	EXPECT_EQ(csum, 7u);
	struct iovec user = {bad_page, 0};
	struct msghdr msg = {};
	// Here the array of elements itself is unreadable, so the import fails before it has any
	// length to add up.
	msg.msg_iov = (struct iovec *)bad_page;
	msg.msg_iovlen = 1;
	EXPECT_EQ(msg_iovec_import(&msg, &user, nullptr, 1), -EFAULT);
}

TEST_F(skb_fixture, datagram_copies_walk_every_piece)
{
	mixed_packet p;
	std::vector<unsigned char> out(3042);
	// 1000 + 7 + 2035 is 3042. The first two element borders fall inside the second fragment, so
	// the copy has to continue both a piece across elements and an element across pieces.
	struct iovec iov[3] = {{out.data(), 1000}, {out.data() + 1000, 7}, {out.data() + 1007, 2035}};
	ASSERT_EQ(skb_copy_datagram_iovec(p.skb, 0, iov, 3042), 0);
	EXPECT_EQ(out, p.flat);
	struct iovec more = {out.data(), 10};
	EXPECT_EQ(skb_copy_datagram_iovec(p.skb, 3036, &more, 7), -EFAULT);

	std::vector<unsigned char> dma(3000);
	struct iovec d = {dma.data(), dma.size()};
	// Starts 8 bytes into the second fragment and ends at 3020 inside the third.
	EXPECT_EQ(skb_dma_copy_to_iovec(nullptr, p.skb, 20, &d, 3000, nullptr), 0);
	EXPECT_EQ(memcmp(dma.data(), p.flat.data() + 20, 3000), 0);

	auto fill = seq(3042, 99);
	struct iovec in = {fill.data(), fill.size()};
	ASSERT_EQ(skb_copy_datagram_from_iovec(p.skb, 0, &in, 3042), 0);
	ASSERT_EQ(skb_copy_bits(p.skb, 0, out.data(), 3042), 0);
	EXPECT_EQ(out, fill);
}

// A read into one vector element takes fragments that continue each other
// in memory in one copy: the bytes and the element's advance stay those of
// the piece-by-piece walk at every offset and count.
TEST_F(skb_fixture, copies_into_one_element_match_the_flat_bytes)
{
	auto head = seq(7, 1);
	struct skbuff *skb = linear(head, 32);
	std::vector<unsigned char> flat = head;
	struct page *a = test_page(50), *b = test_page(90);
	struct {
		struct page *page;
		// The flat positions are 7, 207, 257, 4353 and 4363, and the total is 4459. The first two
		// fragments adjoin in page a and make one run of 250 bytes. The fourth continues the
		// second in memory, but page b lies between them in the packet, so joining those two would
		// put the bytes in the wrong order.
		u32 off, size;
	} frags[] = {{a, 100, 200}, {a, 300, 50}, {b, 0, 4096}, {a, 350, 10}, {a, 4000, 96}};
	for (auto &f : frags) {
		add_frag(skb, f.page, f.off, f.size);
		auto *bytes = (unsigned char *)page_address(f.page) + f.off;
		flat.insert(flat.end(), bytes, bytes + f.size);
	}
	// Four of the fragments use page a and test_page gave it one reference, so three more are
	// needed.
	for (int k = 0; k < 3; k++)
		get_page(a); // one reference per fragment
	struct {
		int offset, count;
	} rows[] = {{0, (int)flat.size()}, {3, 300}, {7, 250}, {150, 4200}, {307, 4152}, {4360, 99}, {0, 0}};
	for (auto &r : rows) {
		std::vector<unsigned char> out((size_t)r.count + 8, 0xee);
		// The empty element in front must be passed over, so that the second one takes the whole
		// copy in one go.
		struct iovec iov[2] = {{out.data(), 0}, {out.data(), out.size()}};
		ASSERT_EQ(skb_copy_datagram_iovec(skb, r.offset, iov, r.count), 0) << r.offset;
		EXPECT_EQ(memcmp(out.data(), flat.data() + r.offset, (size_t)r.count), 0) << r.offset;
		EXPECT_EQ(out[(size_t)r.count], 0xee) << "nothing past the count";
		EXPECT_EQ(iov[1].iov_base, out.data() + r.count);
		EXPECT_EQ(iov[1].iov_len, 8u);
	}
	// One byte more than remains after offset 1. The vector writes into flat itself, which may be
	// partly overwritten before the error, so this has to come after the last comparison with it.
	struct iovec past = {flat.data(), flat.size()};
	EXPECT_EQ(skb_copy_datagram_iovec(skb, 1, &past, (int)flat.size()), -EFAULT) << "past the packet's end";
	struct iovec bad = {bad_page, 100};
	EXPECT_EQ(skb_copy_datagram_iovec(skb, 0, &bad, 100), -EFAULT);
	kfree_skb(skb);
}

// An empty datagram, or a read of no bytes, copies nothing and is no fault
// (an error-queue entry of a local error carries no payload).
TEST_F(skb_fixture, copy_of_no_bytes_is_not_a_fault)
{
	struct skbuff *empty = linear({});
	unsigned char out[4] = {9, 9, 9, 9};
	struct iovec iov = {out, sizeof(out)};
	EXPECT_EQ(skb_copy_datagram_iovec(empty, 0, &iov, 0), 0);
	mixed_packet p;
	EXPECT_EQ(skb_copy_datagram_iovec(p.skb, 0, &iov, 0), 0);
	// The offset may equal the packet's length when nothing is asked for; the range is empty and
	// not out of bounds.
	EXPECT_EQ(skb_copy_datagram_iovec(p.skb, 3042, &iov, 0), 0);
	EXPECT_EQ(out[0], 9) << "nothing copied";
	EXPECT_EQ(iov.iov_len, sizeof(out));
	kfree_skb(empty);
}

TEST_F(skb_fixture, checksummed_copy_to_a_short_element_verifies_before_copying)
{
	auto bytes = seq(40, 8);
	// The checksum field counts as zero while the sum is computed; stored afterwards, it makes all
	// 40 bytes sum to zero.
	bytes[38] = bytes[39] = 0;
	u16 sum = ip_compute_csum(bytes.data(), 40);
	memcpy(&bytes[38], &sum, 2);
	for (bool corrupt : {false, true}) {
		struct skbuff *skb = linear(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 20));
		struct page *pg = test_page(0);
		memcpy(page_address(pg), bytes.data() + 20, 20);
		add_frag(skb, pg, 0, 20);
		if (corrupt)
			skb->data[5] ^= 0x40;
		std::vector<unsigned char> a(10, 0xee), b(40, 0xee);
		struct iovec iov[2] = {{a.data(), 10}, {b.data(), 40}};
		// The copy starts at 2 and needs 38 bytes, more than the first element's 10, so the whole
		// packet is verified before a byte is written. The sum still covers the two skipped header
		// bytes, or the intact packet would fail. The first element gets bytes 2 to 11 and the
		// second the other 28.
		int r = skb_copy_and_csum_datagram_iovec(skb, 2, iov);
		if (corrupt) {
			EXPECT_EQ(r, -EINVAL);
			EXPECT_EQ(a, std::vector<unsigned char>(10, 0xee)) << "nothing is copied";
		} else {
			EXPECT_EQ(r, 0);
			EXPECT_EQ(memcmp(a.data(), bytes.data() + 2, 10), 0);
			EXPECT_EQ(memcmp(b.data(), bytes.data() + 12, 28), 0);
		}
		// one element long enough: summed while copying
		std::vector<unsigned char> whole(40, 0xee);
		struct iovec one = {whole.data(), 40};
		r = skb_copy_and_csum_datagram_iovec(skb, 2, &one);
		EXPECT_EQ(r, corrupt ? -EINVAL : 0);
		// Summing while copying finds the damage when the bytes have already been written, so on
		// failure the contents of the buffer say nothing and are not looked at.
		if (!corrupt) {
			EXPECT_EQ(memcmp(whole.data(), bytes.data() + 2, 38), 0);
			EXPECT_EQ(one.iov_len, 2u);
		}
		kfree_skb(skb);
	}
}

// Segmentation, scatter lists, private copies and page filling.

// A send packet of 14 link, 20 network and 8 transport header bytes in the
// linear part, with payload in fragments.
struct skbuff *send_packet(std::vector<u32> frag_sizes, u16 mss, std::vector<unsigned char> *payload)
{
	struct skbuff *skb = skb_new(256, GFP_KERNEL);
	skb_reserve_head(skb, 64);
	// The link header position is taken from where the data starts, so it must be set after the
	// reserve and before the pull moves the start past the headers. That gives link 64, network
	// 78, transport 98 and payload 106.
	skb_reset_link_header(skb);
	memcpy(skb_put(skb, 42), seq(42, 100).data(), 42);
	skb->net_hdr_off = skb->link_hdr_off + 14;
	skb->trans_hdr_off = skb->net_hdr_off + 20;
	skb->link_hdr_len = 14;
	skb_pull(skb, 42); // data at the payload, as the transmit path hands it over
	// Each page starts 40 higher than the one before, so a segment cut from the wrong fragment
	// would show in the bytes.
	unsigned char fill = 1;
	for (u32 size : frag_sizes) {
		struct page *pg = test_page(fill);
		add_frag(skb, pg, 10, size);
		auto *b = (unsigned char *)page_address(pg) + 10;
		payload->insert(payload->end(), b, b + size);
		fill = (unsigned char)(fill + 40);
	}
	skb_info(skb)->seg_size = mss;
	return skb;
}

TEST_F(skb_fixture, segmentation_shares_pages_with_scatter_gather_and_copies_without)
{
	for (int features : {1, 0}) {
		SCOPED_TRACE(features ? "scatter-gather" : "linear");
		std::vector<unsigned char> payload;
		// 3 x 1000 bytes in fragments of 700, 1600 and 700: the middle one straddles two cuts
		struct skbuff *skb = send_packet({700, 1600, 700}, 1000, &payload);
		struct page *middle = skb_info(skb)->frags[1].page;
		struct skbuff *segs = skb_segment(skb, features);
		ASSERT_FALSE(IS_ERR(segs));
		int n = 0;
		for (struct skbuff *seg = segs; seg; seg = seg->next, n++) {
			SCOPED_TRACE(n);
			EXPECT_EQ(seg->len, 42u + 1000);
			EXPECT_EQ(memcmp(seg->data, seq(42, 100).data(), 42), 0) << "headers copied";
			EXPECT_EQ(seg->net_hdr_off, seg->link_hdr_off + 14);
			EXPECT_EQ(seg->trans_hdr_off, seg->net_hdr_off + 20);
			std::vector<unsigned char> got(1000);
			ASSERT_EQ(skb_copy_bits(seg, 42, got.data(), 1000), 0);
			// Segment n must carry payload bytes 1000 * n up to the next cut. The middle fragment
			// covers payload 700 to 2299 and so contributes to segments 0, 1 and 2.
			EXPECT_EQ(memcmp(got.data(), payload.data() + 1000 * n, 1000), 0);
			if (features) {
				EXPECT_EQ(skb_linear_len(seg), 42u);
				EXPECT_EQ(seg->paged_len, 1000u);
			} else {
				EXPECT_EQ(seg->paged_len, 0u);
				EXPECT_EQ(seg->csum_mode, CHECKSUM_NONE);
				EXPECT_EQ(csum_fold(seg->csum), csum_fold(csum_partial(payload.data() + 1000 * n, 1000, 0)));
			}
		}
		EXPECT_EQ(n, 3);
		// the middle fragment feeds all three segments when sharing
		EXPECT_EQ(page_count(middle), features ? 4 : 1);
		while (segs) {
			// The link must be read before the segment is freed.
			struct skbuff *next = segs->next;
			kfree_skb(segs);
			segs = next;
		}
		kfree_skb(skb);
	}
}

TEST_F(skb_fixture, a_failed_segmentation_frees_what_it_made)
{
	std::vector<unsigned char> payload;
	struct skbuff *skb = send_packet({3000}, 1000, &payload);
	long before = host_kmalloc_live;
	kmallocs_until_failure = 2; // the third segment's data area
	struct skbuff *segs = skb_segment(skb, 1);
	// Switches the failure off again even if segmentation had made too few allocations to reach
	// it.
	kmallocs_until_failure = -1;
	EXPECT_EQ(PTR_ERR(segs), -ENOMEM);
	// The two finished segments must be gone too, with their data areas and their references on
	// the shared page, not just the one that failed.
	EXPECT_EQ(host_kmalloc_live, before);
	EXPECT_EQ(page_count(skb_info(skb)->frags[0].page), 1);
	kfree_skb(skb);
}

TEST_F(skb_fixture, scatter_lists_cover_the_range_and_mark_their_end)
{
	mixed_packet p;
	struct scatterlist sg[12] = {};
	EXPECT_EQ(skb_to_sgvec(p.skb, sg, 0, 7), 1) << "the linear part alone";
	EXPECT_TRUE(sg_is_last(&sg[0]));
	EXPECT_EQ(sg[0].length, 7u);
	// Clears the end mark that the first call left in entry 0, so it cannot be mistaken for one
	// set by the next call.
	memset(sg, 0, sizeof(sg));
	int n = skb_to_sgvec(p.skb, sg, 3, 3042 - 3);
	ASSERT_EQ(n, 7) << "linear, three fragments, a chain member, its linear part and fragment";
	unsigned int total = 0;
	for (int i = 0; i < n; i++) {
		total += sg[i].length;
		EXPECT_EQ(sg_is_last(&sg[i]), i == n - 1);
	}
	EXPECT_EQ(total, 3039u);
	EXPECT_EQ(sg[1].offset, 1u);
	EXPECT_EQ(sg[1].length, 5u);
	EXPECT_EQ(sg[6].length, 6u);
	EXPECT_EQ(sg[6].offset, 100u);
}

TEST_F(skb_fixture, cow_data_copies_only_what_is_not_private)
{
	struct skbuff *last = nullptr;
	struct skbuff *skb = linear(seq(20, 0), 0);
	unsigned char *head = skb->head;
	// The result is the number of buffers in the packet and last is set to the final one. The area
	// of 20 bytes is rounded up to 128, which leaves more than the 16 bytes of tail room asked
	// for, so the head stays in place.
	EXPECT_EQ(skb_cow_data(skb, 16, &last), 1);
	EXPECT_EQ(last, skb);
	EXPECT_EQ(skb->head, head) << "enough tail room: no copy";
	kfree_skb(skb);

	skb = linear(seq(8, 0));
	struct skbuff *m1 = linear(seq(8, 1)), *m2 = linear(seq(8, 2));
	add_chain(skb, m1);
	add_chain(skb, m2);
	skb_take_ref(m1); // shared: it and every member after it are copied
	EXPECT_EQ(skb_cow_data(skb, 0, &last), 3);
	struct skbuff *c1 = skb_info(skb)->frag_chain;
	EXPECT_NE(c1, m1);
	EXPECT_NE(c1->next, m2);
	EXPECT_EQ(last, c1->next);
	EXPECT_EQ(atomic_read(&m1->users), 1);
	kfree_skb(m1);
	std::vector<unsigned char> got(24);
	ASSERT_EQ(skb_copy_bits(skb, 0, got.data(), 24), 0);
	auto want = seq(8, 0);
	for (unsigned char f : {1, 2}) {
		auto part = seq(8, f);
		want.insert(want.end(), part.begin(), part.end());
	}
	EXPECT_EQ(got, want);
	kfree_skb(skb);
}

TEST_F(skb_fixture, filling_fragments_takes_a_page_per_4096_bytes_and_charges_them)
{
	struct transport_protocol prot = {};
	struct sock sk = {};
	sk.prot = &prot;
	sk.alloc_flags = GFP_KERNEL;
	auto bytes = seq(10000, 3);
	struct skbuff *skb = skb_new(0, GFP_KERNEL);
	// The starting size, so that the check further down measures only what the pages add.
	u32 size = skb->true_size;
	// Called for a stretch of the input at a time: offset counts from the start of the source,
	// count is the size of the stretch and 0 reports success.
	auto fill = [](void *from, char *to, int offset, int count, int, struct skbuff *) {
		memcpy(to, (const char *)from + offset, (size_t)count);
		return 0;
	};
	ASSERT_EQ(skb_append_datato_frags(&sk, skb, fill, bytes.data(), 10000), 0);
	ASSERT_EQ(skb_info(skb)->frag_count, 3);
	EXPECT_EQ(skb_info(skb)->frags[0].size, 4096u);
	EXPECT_EQ(skb_info(skb)->frags[1].size, 4096u);
	EXPECT_EQ(skb_info(skb)->frags[2].size, 1808u);
	// Whole pages are charged, not bytes used: three pages make 12288 although the data ends 1808
	// bytes into the third.
	EXPECT_EQ(atomic_read(&sk.send_alloc), 12288);
	EXPECT_EQ(skb->true_size, size + 12288);
	EXPECT_EQ(skb->len, 10000u);
	std::vector<unsigned char> got(10000);
	ASSERT_EQ(skb_copy_bits(skb, 0, got.data(), 10000), 0);
	EXPECT_EQ(got, bytes);
	// The last page still has 2288 free bytes, but the call asks for a new page even for 100 more,
	// so one failed page allocation is enough to stop it.
	pages_to_fail = 1;
	EXPECT_EQ(skb_append_datato_frags(&sk, skb, fill, bytes.data(), 100), -ENOMEM);
	EXPECT_EQ(skb_info(skb)->frag_count, 3) << "what was added stays";
	kfree_skb(skb);
}

// Receiving from a socket's queue.

struct recv_fixture : skb_fixture {
	// Fixture for the receive tests: a bare socket with empty queues, driven without a network.
	struct transport_protocol prot = {};
	struct sock sk = {};
	struct wait_queue_head wq;
	void SetUp() override
	{
		skb_fixture::SetUp();
		skb_queue_init(&sk.recv_queue);
		skb_queue_init(&sk.error_queue);
		init_waitqueue_head(&wq);
		sk.sleep = &wq;
		sk.prot = &prot;
		// With no timeout an empty queue returns at once. The waiting functions here do nothing,
		// so a test that sets a timeout also supplies a reason not to wait.
		sk.recv_timeout = 0;
	}
	void TearDown() override
	{
		// Packets left in the queue must be freed before the base class counts data areas, or they
		// would be reported as leaks.
		skb_queue_purge(&sk.recv_queue);
		skb_fixture::TearDown();
	}
};

TEST_F(recv_fixture, a_pending_error_comes_first_then_an_empty_queue_would_block)
{
	skb_queue_tail(&sk.recv_queue, linear(seq(3, 0)));
	sk.err = ECONNREFUSED;
	int seen, err = 1;
	// The pending error wins over the queued packet. It is cleared by being reported, and the
	// packet is still there for the next call.
	EXPECT_EQ(__skb_recv_datagram(&sk, 0, &seen, &err), nullptr);
	EXPECT_EQ(err, -ECONNREFUSED);
	EXPECT_EQ(sk.err, 0);
	struct skbuff *skb = __skb_recv_datagram(&sk, 0, &seen, &err);
	ASSERT_NE(skb, nullptr);
	kfree_skb(skb);
	sk.recv_timeout = 1000;
	EXPECT_EQ(__skb_recv_datagram(&sk, MSG_DONTWAIT, &seen, &err), nullptr);
	EXPECT_EQ(err, -EAGAIN);
}

TEST_F(recv_fixture, a_peek_leaves_the_packet_queued_and_marks_it_seen)
{
	struct skbuff *q = linear(seq(3, 0));
	skb_queue_tail(&sk.recv_queue, q);
	int seen = -1, err = 0;
	// A peek takes its own reference beside the queue's, hence 2 users, and skb_free_datagram
	// gives it back. seen tells whether the packet had been peeked before this call: 0 now, 1 on
	// the read that follows.
	struct skbuff *skb = __skb_recv_datagram(&sk, MSG_PEEK, &seen, &err);
	EXPECT_EQ(skb, q);
	EXPECT_EQ(seen, 0);
	EXPECT_EQ(skb_queue_len(&sk.recv_queue), 1u);
	EXPECT_EQ(atomic_read(&q->users), 2);
	skb_free_datagram(&sk, skb);
	skb = __skb_recv_datagram(&sk, 0, &seen, &err);
	EXPECT_EQ(skb, q);
	EXPECT_EQ(seen, 1);
	EXPECT_TRUE(skb_queue_empty(&sk.recv_queue));
	kfree_skb(skb);
}

TEST_F(recv_fixture, killing_a_peeked_packet_unlinks_it_only_while_it_is_first)
{
	struct skbuff *a = linear(seq(3, 0)), *b = linear(seq(3, 1));
	skb_queue_tail(&sk.recv_queue, a);
	skb_queue_tail(&sk.recv_queue, b);
	int seen, err;
	struct skbuff *skb = __skb_recv_datagram(&sk, MSG_PEEK, &seen, &err);
	// The packet is still first, so it leaves the queue, and both the queue's reference and the
	// one from the peek are dropped. It must not be used afterwards.
	EXPECT_EQ(skb_kill_datagram(&sk, skb, MSG_PEEK), 0);
	EXPECT_EQ(skb_queue_first(&sk.recv_queue), b);
	// a now names the second packet, since the one it named before is gone. The extra reference
	// plays the part of a peek.
	skb_take_ref(a = skb_queue_first(&sk.recv_queue)); // peeked by another reader
	skb_queue_head(&sk.recv_queue, linear(seq(1, 1)));
	// Another packet has been put in front, as if the queue had changed in the meantime, so this
	// one stays queued and -ENOENT is returned. The peek's reference is dropped all the same;
	// otherwise the data area would outlive the purge and show as a leak.
	EXPECT_EQ(skb_kill_datagram(&sk, a, MSG_PEEK), -ENOENT);
	EXPECT_EQ(skb_queue_len(&sk.recv_queue), 2u);
}

TEST_F(recv_fixture, a_shut_receive_side_ends_the_wait_without_error_and_polls_readable)
{
	sk.shutdown = RCV_SHUTDOWN;
	sk.recv_timeout = 100;
	int seen, err = 1;
	// Null together with an error of 0 tells the caller that no more data will come, unlike
	// -EAGAIN for a queue that is merely empty.
	EXPECT_EQ(__skb_recv_datagram(&sk, 0, &seen, &err), nullptr);
	EXPECT_EQ(err, 0);
	struct socket sock = {};
	sock.sk = &sk;
	sk.socket = &sock;
	sk.send_buf = 1000;
	EXPECT_EQ(datagram_poll(nullptr, &sock, nullptr), unsigned(POLLIN | POLLRDNORM | POLLRDHUP | POLLOUT |
								   POLLWRNORM | POLLWRBAND));
	// One closed direction gives POLLRDHUP; POLLHUP needs both closed.
	sk.shutdown = SHUTDOWN_MASK;
	EXPECT_TRUE(datagram_poll(nullptr, &sock, nullptr) & POLLHUP);
}

TEST_F(recv_fixture, a_connecting_stream_socket_polls_neither_writable_nor_hung_up)
{
	struct socket sock = {};
	sock.sk = &sk;
	sk.socket = &sock;
	sk.type = SOCK_STREAM;
	sk.state = 2;
	sk.send_buf = 1000;
	// Nothing has been sent and send_buf is free, so it is the state alone that keeps the socket
	// from polling writable.
	EXPECT_EQ(datagram_poll(nullptr, &sock, nullptr), 0u);
	sk.state = 7;
	EXPECT_EQ(datagram_poll(nullptr, &sock, nullptr), unsigned(POLLHUP | POLLOUT | POLLWRNORM | POLLWRBAND));
	// 500 of 1000 is exactly half, and that is already too full to poll writable: less than half
	// of send_buf may be in use. The poll then also sets SOCK_ASYNC_NOSPACE to record the shortage
	// of room.
	atomic_set(&sk.send_alloc, 500);
	EXPECT_EQ(datagram_poll(nullptr, &sock, nullptr), unsigned(POLLHUP));
	EXPECT_TRUE(test_bit(SOCK_ASYNC_NOSPACE, &sock.flags));
}

} // namespace
