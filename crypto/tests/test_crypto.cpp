// The crypto API's pure helpers: the request queue with its backlog, and
// the counter and XOR of block modes.
#include <gtest/gtest.h>
#include <quarn/crypto_algapi.h>
#include <quarn/string.h>
#include <vector>

namespace {

// Checks the request queue, the big-endian counter and the XOR helper on plain data, without
// registering an algorithm. The queue tests take one queue through a series of calls, so each
// expectation rests on the calls before it. The other two run over lengths that are multiples of
// four and lengths that are not, to reach both the word loop and the byte loop.
TEST(CryptoQueue, FullQueueBacklogsOnlyWhenAllowed)
{
	struct crypto_queue q;
	crypto_init_queue(&q, 1);
	struct crypto_async_request a = {}, b = {}, c = {}, d = {};
	c.flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
	d.flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
	EXPECT_EQ(crypto_get_backlog(&q), nullptr);
	EXPECT_EQ(crypto_enqueue_request(&q, &a), -EINPROGRESS);
	EXPECT_EQ(crypto_enqueue_request(&q, &b), -EBUSY); // dropped
	EXPECT_EQ(q.qlen, 1u);
	// Dropped and backlogged requests both return -EBUSY; the request's flag decides which it is,
	// and qlen shows it.
	EXPECT_EQ(crypto_enqueue_request(&q, &c), -EBUSY); // kept as backlog
	EXPECT_EQ(crypto_enqueue_request(&q, &d), -EBUSY); // behind it
	EXPECT_EQ(q.qlen, 3u);
	EXPECT_EQ(crypto_get_backlog(&q), &c);

	EXPECT_EQ(crypto_dequeue_request(&q), &a);
	// Each dequeue moves the backlog mark on by one request, so d is now the first still waiting.
	EXPECT_EQ(crypto_get_backlog(&q), &d); // c is now in the queue proper
	EXPECT_EQ(crypto_dequeue_request(&q), &c);
	EXPECT_EQ(crypto_get_backlog(&q), nullptr);
	EXPECT_EQ(crypto_dequeue_request(&q), &d);
	EXPECT_EQ(crypto_get_backlog(&q), nullptr);
	EXPECT_EQ(crypto_dequeue_request(&q), nullptr);
	EXPECT_EQ(q.qlen, 0u);
}

TEST(CryptoQueue, FindsRequestsOfATransform)
{
	struct crypto_queue q;
	crypto_init_queue(&q, 4);
	// These addresses serve only as identities and must not be dereferenced.
	struct crypto_tfm *one = reinterpret_cast<struct crypto_tfm *>(0x1000);
	struct crypto_tfm *two = reinterpret_cast<struct crypto_tfm *>(0x2000);
	struct crypto_async_request a = {};
	a.tfm = one;
	EXPECT_EQ(crypto_tfm_in_queue(&q, one), 0);
	EXPECT_EQ(crypto_enqueue_request(&q, &a), -EINPROGRESS);
	EXPECT_EQ(crypto_tfm_in_queue(&q, one), 1);
	EXPECT_EQ(crypto_tfm_in_queue(&q, two), 0);
	EXPECT_EQ(crypto_dequeue_request(&q), &a);
	EXPECT_EQ(crypto_tfm_in_queue(&q, one), 0);
}

struct inc_case {
	std::vector<u8> in, out;
};

// Carries run from the last byte to the first. In 00 00 00 00 ff the last four bytes become 00 00
// 01 00 and the first stays; all ones wrap to zero.
TEST(CryptoInc, CarriesAcrossWordsAndBytes)
{
	const inc_case cases[] = {
		{{0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0}},
		{{0, 0, 0, 0, 0xff}, {0, 0, 0, 1, 0}},
		{{0, 0, 0, 0}, {0, 0, 0, 1}},
		{{0x12, 0xff, 0xff, 0xff, 0xff}, {0x13, 0, 0, 0, 0}},
		{{0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x02, 0, 0, 0, 0, 0, 0, 0, 0}},
		{{0x00, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0xff, 0, 0, 0, 0}},
		{{0xff}, {0}},
		{{0xfe, 0xff}, {0xff, 0}},
	};
	for (const auto &c : cases) {
		std::vector<u8> v = c.in;
		crypto_inc(v.data(), (unsigned int)v.size());
		EXPECT_EQ(v, c.out) << "of " << c.in.size() << " bytes";
	}
}

TEST(CryptoXor, WordsThenTail)
{
	// 13 makes three words and one tail byte, 3 only a tail, and 0 must change nothing.
	for (unsigned int n : {0u, 1u, 3u, 4u, 7u, 13u}) {
		u8 dst[16], src[16], want[16];
		for (unsigned int i = 0; i < 16; i++) {
			dst[i] = (u8)(i * 7 + 1);
			src[i] = (u8)(0xa5 ^ i);
		}
		memcpy(want, dst, sizeof(want));
		for (unsigned int i = 0; i < n; i++)
			want[1 + i] ^= src[3 + i];
		// Unaligned on both sides; nothing past n changes.
		crypto_xor(dst + 1, src + 3, n);
		EXPECT_EQ(memcmp(dst, want, sizeof(want)), 0) << "n " << n;
	}
}

} // namespace
