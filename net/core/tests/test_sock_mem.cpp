// Socket memory accounting: the protocol page counter with its limits and
// pressure, the per-socket budgets, option memory and the datagram receive.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/net.h>
#include <quarn/sock.h>
#include "host_shims.h"
#include <cstdlib>

namespace {

// What the sk_filter stub returns: 0 lets a packet through, an error refuses it. It and the
// counters below sit at namespace scope because the C stubs and the captureless lambdas in SetUp
// cannot reach fixture members, so SetUp must reset them before each test.
int filter_result;
int data_ready_calls, write_space_calls, pressure_calls;

} // namespace

extern "C" {
int sk_filter(struct sock *sk, struct skbuff *skb) { return filter_result; }
// The pair only moves the count: the socket is a member of the fixture, so sock_put frees nothing
// when it reaches zero.
void sock_hold(struct sock *sk) { atomic_inc(&sk->refcnt); }
void sock_put(struct sock *sk) { atomic_dec(&sk->refcnt); }
// Takes the pending error: err is stored positive, returned negated and cleared, so a second call
// gives 0.
int sock_error(struct sock *sk)
{
	int err = sk->err;
	sk->err = 0;
	return -err;
}
int sock_intr_errno(long timeo) { return -EINTR; }
void dst_hold(struct dst *dst) {}
void dst_release(struct dst *dst) {}
void nf_conntrack_get(struct nf_conn *ct) {}
void nf_conntrack_put(struct nf_conn *ct) {}
int net_ratelimit(void) { return 1; }
void put_page(struct page *page) { ADD_FAILURE() << "no fragments here"; }
void panic(const char *fmt, ...) { abort(); }
int sysctl_optmem_max = 20480;
int default_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key) { return 0; }
void __might_sleep(const char *file, int line) {}
void netdev_rx_csum_fault(struct netdevice *dev) {}
void *page_address(const struct page *page) { return nullptr; }
int sysctl_wmem_max = 131071, sysctl_rmem_max = 131071, sysctl_wmem_default = 122880, sysctl_rmem_default = 122880;
}

namespace {

// A protocol that accounts: no pressure below 10 pages, pressure above 20,
// nothing past 30; each socket is always granted 4096 bytes per side.
struct accounting_fixture : ::testing::Test {
	// The protocol reaches these members through the pointers set in SetUp, so a test can change a
	// count or a limit in place and the next call sees it.
	atomic_t allocated, sockets;
	int pressure = 0;
	int mem[3] = {10, 20, 30};
	int wmem[3] = {4096, 16384, 65536};
	int rmem[3] = {4096, 16384, 65536};
	struct transport_protocol prot = {};
	struct sock sk = {};
	struct socket sock = {};

	void SetUp() override
	{
		skb_init();
		data_ready_calls = write_space_calls = pressure_calls = 0;
		filter_result = 0;
		atomic_set(&allocated, 0);
		atomic_set(&sockets, 1);
		prot.memory_allocated = &allocated;
		prot.sockets_allocated = &sockets;
		prot.memory_pressure = &pressure;
		prot.mem_limits = mem;
		prot.wmem_limits = wmem;
		prot.rmem_limits = rmem;
		prot.enter_memory_pressure = [](struct sock *s) {
			pressure_calls++;
			*s->prot->memory_pressure = 1;
		};
		sk.prot = &prot;
		sk.type = SOCK_DGRAM;
		// Both budgets start at 1 MiB, far above what is charged here, so a refusal comes from the
		// protocol's limits unless a test lowers or fills a budget.
		sk.recv_buf = 1 << 20;
		sk.send_buf = 1 << 20;
		sk.socket = &sock;
		atomic_set(&sk.refcnt, 1);
		skb_queue_init(&sk.recv_queue);
		sk.data_ready = [](struct sock *, int) { data_ready_calls++; };
		sk.write_space = [](struct sock *) { write_space_calls++; };
	}
	// Packets still queued carry a charge on sk, so they must be freed while the fixture's members
	// exist.
	void TearDown() override { skb_queue_purge(&sk.recv_queue); }
};

TEST_F(accounting_fixture, grants_follow_the_limits_and_the_guaranteed_minimum)
{
	// below the no-pressure limit: granted, whole pages prepaid
	EXPECT_EQ(__sk_mem_schedule(&sk, 5000, SK_MEM_RECV), 1);
	// 5000 bytes need two pages of 4096, so 2 pages are counted and 8192 bytes are prepaid.
	EXPECT_EQ(atomic_read(&allocated), 2);
	EXPECT_EQ(sk.prepaid, 8192);
	// past the pressure limit the protocol is told; the socket's minimum still holds
	atomic_set(&allocated, 20);
	// One more page makes 21, above 20. Nothing is charged to the receive side yet, so the 4096
	// bytes of rmem[0] carry the request.
	EXPECT_EQ(__sk_mem_schedule(&sk, 100, SK_MEM_RECV), 1);
	EXPECT_EQ(pressure_calls, 1);
	// past the hard limit nothing is granted and the charge is undone
	atomic_set(&allocated, 30);
	int prepaid = sk.prepaid;
	// This page would make 31, above 30. The guaranteed minimum does not help here, although the
	// socket has nothing queued to send.
	EXPECT_EQ(__sk_mem_schedule(&sk, 100, SK_MEM_SEND), 0);
	EXPECT_EQ(atomic_read(&allocated), 30);
	EXPECT_EQ(sk.prepaid, prepaid);
}

TEST_F(accounting_fixture, under_pressure_a_socket_above_its_minimum_is_judged_by_its_share)
{
	atomic_set(&sk.recv_alloc, 8192);
	pressure = 1;
	// 15 plus one page stays between 10 and 20, where pressure neither ends nor begins, so the
	// flag set by hand decides.
	atomic_set(&allocated, 15);
	atomic_set(&sockets, 2);
	// 8192 bytes received and 4096 prepaid by this call make 3 pages, and 2 x 3 = 6.
	EXPECT_EQ(__sk_mem_schedule(&sk, 4096, SK_MEM_RECV), 1) << "2 sockets x 3 pages < 30";
	atomic_set(&sockets, 10);
	// The first grant is still prepaid, so this call would bring the socket to 16384 bytes, 4
	// pages, and 10 x 4 = 40.
	EXPECT_EQ(__sk_mem_schedule(&sk, 4096, SK_MEM_RECV), 0) << "10 sockets x 4 pages >= 30";
	// not under pressure, granted whatever the share
	pressure = 0;
	EXPECT_EQ(__sk_mem_schedule(&sk, 4096, SK_MEM_RECV), 1);
}

TEST_F(accounting_fixture, a_stream_writer_at_its_moderated_budget_is_granted_at_the_hard_limit)
{
	sk.type = SOCK_STREAM;
	sk.send_queued = 6000;
	sk.send_buf = 100000;
	atomic_set(&allocated, 30);
	// The budget falls from 100000 to 3000, and the 6000 bytes queued plus 1000 asked for are
	// already past it.
	EXPECT_EQ(__sk_mem_schedule(&sk, 1000, SK_MEM_SEND), 1);
	EXPECT_EQ(sk.send_buf, 3000) << "the budget moderates to half the queued bytes";
	// a budget the user set is kept, and then the writer is refused
	sk.user_locks = SOCK_SNDBUF_LOCK;
	sk.send_buf = 100000;
	// With the budget kept at 100000, 7000 bytes do not reach it, so the exception for a full
	// writer does not apply.
	EXPECT_EQ(__sk_mem_schedule(&sk, 1000, SK_MEM_SEND), 0);
	EXPECT_EQ(sk.send_buf, 100000);
	// the floor of a moderated budget
	sk.user_locks = 0;
	sk.send_queued = 100;
	// Half of 100 is 50, so the floor applies instead, and 1100 bytes do not reach it.
	EXPECT_EQ(__sk_mem_schedule(&sk, 1000, SK_MEM_SEND), 0);
	EXPECT_EQ(sk.send_buf, SOCK_MIN_SNDBUF);
}

TEST_F(accounting_fixture, reclaim_keeps_less_than_a_page_and_ends_pressure)
{
	atomic_set(&allocated, 12);
	// Three whole pages go back and the rest, 4095 bytes, stays prepaid. 12 - 3 = 9 pages is below
	// 10, which clears the flag.
	sk.prepaid = 3 * 4096 + 4095;
	pressure = 1;
	__sk_mem_reclaim(&sk);
	EXPECT_EQ(sk.prepaid, 4095);
	EXPECT_EQ(atomic_read(&allocated), 9);
	EXPECT_EQ(pressure, 0);
}

TEST_F(accounting_fixture, option_memory_stays_below_its_maximum)
{
	atomic_set(&sk.opt_alloc, 20000);
	// 20000 + 480 is exactly 20480, which is already too much; the refusal must leave the count as
	// it was.
	EXPECT_EQ(sock_kmalloc(&sk, 480, GFP_KERNEL), nullptr);
	EXPECT_EQ(atomic_read(&sk.opt_alloc), 20000);
	void *p = sock_kmalloc(&sk, 479, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(atomic_read(&sk.opt_alloc), 20479);
	// The caller has to name the same size again, since that amount is taken off the count.
	sock_kfree_s(&sk, p, 479);
	EXPECT_EQ(atomic_read(&sk.opt_alloc), 20000);
	atomic_set(&sk.opt_alloc, 0);
	EXPECT_EQ(sock_kmalloc(&sk, -1, GFP_KERNEL), nullptr) << "a negative size is a huge one";
}

TEST_F(accounting_fixture, received_packets_are_charged_until_freed)
{
	struct skbuff *skb = skb_new(100, GFP_KERNEL);
	skb_put(skb, 60);
	int size = (int)skb->true_size;
	ASSERT_EQ(sock_queue_rcv_skb(&sk, skb), 0);
	EXPECT_EQ(atomic_read(&sk.recv_alloc), size);
	EXPECT_EQ(data_ready_calls, 1);
	EXPECT_EQ(sk.prepaid, 4096 - size) << "a page scheduled, the packet's size used";
	// Freeing takes the charge off the socket but keeps the page prepaid for later packets, so
	// prepaid returns to 4096 and not to 0.
	kfree_skb(skb_dequeue(&sk.recv_queue));
	EXPECT_EQ(atomic_read(&sk.recv_alloc), 0);
	EXPECT_EQ(sk.prepaid, 4096);
}

TEST_F(accounting_fixture, receive_refusals_leave_the_packet_to_the_caller)
{
	struct skbuff *skb = skb_new(100, GFP_KERNEL);
	// The same packet is offered three times, which works only because a refusal neither frees nor
	// queues it.
	sk.recv_buf = (int)skb->true_size;
	EXPECT_EQ(sock_queue_rcv_skb(&sk, skb), -ENOMEM) << "the budget must not be reached";
	sk.recv_buf = 1 << 20;
	filter_result = -EPERM;
	EXPECT_EQ(sock_queue_rcv_skb(&sk, skb), -EPERM);
	filter_result = 0;
	atomic_set(&allocated, 31);
	atomic_set(&sk.recv_alloc, 8192);
	EXPECT_EQ(sock_queue_rcv_skb(&sk, skb), -ENOBUFS) << "over the hard limit, above the minimum";
	EXPECT_TRUE(skb_queue_empty(&sk.recv_queue));
	EXPECT_EQ(skb->sk, nullptr);
	kfree_skb(skb);
}

TEST_F(accounting_fixture, send_buffers_hold_the_socket_and_wake_the_writer_when_freed)
{
	struct skbuff *skb = sock_wmalloc(&sk, 200, 0, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	// One reference is from SetUp, the other is held by the buffer until it is freed.
	EXPECT_EQ(atomic_read(&sk.refcnt), 2);
	EXPECT_EQ(atomic_read(&sk.send_alloc), (int)skb->true_size);
	kfree_skb(skb);
	EXPECT_EQ(atomic_read(&sk.refcnt), 1);
	EXPECT_EQ(atomic_read(&sk.send_alloc), 0);
	EXPECT_EQ(write_space_calls, 1);
	// With the budget used up an ordinary request fails, while the third argument of 1 passes over
	// the check.
	atomic_set(&sk.send_alloc, sk.send_buf);
	EXPECT_EQ(sock_wmalloc(&sk, 200, 0, GFP_KERNEL), nullptr);
	skb = sock_wmalloc(&sk, 200, 1, GFP_KERNEL);
	ASSERT_NE(skb, nullptr) << "forced";
	__set_bit(SOCK_USE_WRITE_QUEUE, &sk.flags);
	kfree_skb(skb);
	EXPECT_EQ(write_space_calls, 1) << "the protocol manages its send space";
}

TEST_F(accounting_fixture, a_full_send_budget_without_waiting_gives_eagain_and_marks_the_socket)
{
	atomic_set(&sk.send_alloc, sk.send_buf);
	int err = 0;
	EXPECT_EQ(sock_alloc_send_skb(&sk, 100, 1, &err), nullptr);
	EXPECT_EQ(err, -EAGAIN);
	EXPECT_TRUE(test_bit(SOCK_ASYNC_NOSPACE, &sock.flags));
	EXPECT_TRUE(test_bit(SOCK_NOSPACE, &sock.flags));
	// The budget stays full from here on, so the results show the order of the checks: a closed
	// send side comes before the budget, and a pending error before both.
	sk.shutdown = SEND_SHUTDOWN;
	EXPECT_EQ(sock_alloc_send_skb(&sk, 100, 1, &err), nullptr);
	EXPECT_EQ(err, -EPIPE);
	sk.err = ECONNRESET;
	EXPECT_EQ(sock_alloc_send_skb(&sk, 100, 1, &err), nullptr);
	EXPECT_EQ(err, -ECONNRESET);
	EXPECT_EQ(sk.err, 0);
}

} // namespace
