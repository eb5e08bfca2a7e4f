// TCP in the running kernel: SYN-cookie hashes computed on every
// processor at once, each in its own scratch area; family-10 socks in the
// connection tables; a long read copied by a DMA channel.
#include "../../../drivers/dma/tests/dma_test_channel.h"
#include "../../../mm/tests/mm_harness.h"
#include "tcp_loopback.h"
#include <net/inet6_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <net/netdma.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/slab.h>
#include <quarn/atomic.h>
#include <quarn/bottom_half.h>
#include <quarn/completion.h>
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/kthread.h>
#include <quarn/net.h>
#include <quarn/ktest.h>
#include <quarn/dmaengine.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/uaccess.h>
#include <quarn/uio.h>

namespace {

constexpr int hashers = 4, inputs = 512;

struct hash_race {
	atomic_t ready;
	struct completion done[hashers];
	u32 want[inputs];
	int wrong[hashers];
};
hash_race hr;

u32 hash_of(int i) { return syncookie_hash(0xc0000200 + i, 0xc0000201, (u16)(40000 + i), 8080, (u32)i, i & 1); }

int hasher(void *data)
{
	long me = (long)data;
	atomic_inc(&hr.ready);
	// Nothing preempts a kernel thread: on fewer processors the others need a turn.
	while (atomic_read(&hr.ready) < hashers)
		yield();
	for (int round = 0; round < 8; round++) {
		for (int i = 0; i < inputs; i++) {
			// The scratch area is the processor's: callers exclude bottom halves.
			local_bh_disable();
			u32 got = hash_of(i);
			local_bh_enable();
			if (got != hr.want[i])
				hr.wrong[me]++;
		}
		yield();
	}
	complete(&hr.done[me]);
	ktest_wait_until_stopped();
	return 0;
}

void cookie_hashes_agree_on_every_processor(struct ktest *t)
{
	for (int i = 0; i < inputs; i++) {
		local_bh_disable();
		hr.want[i] = hash_of(i);
		local_bh_enable();
	}
	atomic_set(&hr.ready, 0);
	struct task_struct *th[hashers];
	for (long i = 0; i < hashers; i++) {
		hr.wrong[i] = 0;
		init_completion(&hr.done[i]);
		th[i] = kthread_create(hasher, (void *)i, "kttcp/%ld", i);
		KEXPECT(t, !IS_ERR(th[i]));
		if (IS_ERR(th[i]))
			return;
		kthread_bind(th[i], i % num_online_cpus());
		wake_up_process(th[i]);
	}
	for (int i = 0; i < hashers; i++)
		wait_for_completion(&hr.done[i]);
	for (int i = 0; i < hashers; i++) {
		KEXPECT_EQ(t, hr.wrong[i], 0);
		(void)kthread_stop(th[i]);
	}
	// A cookie made on this processor checks out with the same secret.
	u16 mss = 1460;
	u32 cookie = syncookie_make(0xc0000203, 0xc0000201, 40000, 8080, 77, &mss, 5);
	KEXPECT_EQ(t, syncookie_check(0xc0000203, 0xc0000201, 40000, 8080, 77, cookie, 6), 1460);
}

// Family-10 socks of a protocol of their own in TCP's tables.
struct v6_fixture {
	struct transport_protocol prot = {};
	struct timewait_sock_ops tw_ops = {};
	struct connection_af_ops af_ops = {};
	struct tcp_connection *socks[8] = {};
	struct ipv6_part parts[8] = {};
	int count = 0;

	v6_fixture()
	{
		prot.hashinfo = &tcp_hashinfo;
		prot.timewait_ops = &tw_ops;
		prot.get_port = inet_csk_get_port;
		// the IPv6 addresses follow the time-wait record
		tw_ops.obj_size = sizeof(struct tcp_timewait_sock) + 32;
		tw_ops.slab = kmem_cache_create("tw_sock_ktest6", tw_ops.obj_size, 0, 0, nullptr);
		tw_ops.twsk_unique = take_over;
		af_ops.bind_conflict = inet_csk_bind_conflict;
		// the counters of a namespace the family has not set up yet
		for (int copy = 0; copy < 2; copy++)
			if (!init_net.ipv4.mibs[2 * SNMP_NETSTAT + copy])
				init_net.ipv4.mibs[2 * SNMP_NETSTAT + copy] =
					__alloc_percpu(SNMP_NETSTAT_SIZE * sizeof(u64));
	}
	~v6_fixture()
	{
		for (int i = 0; i < count; i++) {
			struct sock *sk = &socks[i]->sk;
			if (!hlist_unhashed(&sk->hash_link))
				inet_unhash(sk);
			if (inet_csk(sk)->bind_bucket)
				inet_put_port(sk);
			kfree(socks[i]);
		}
		kmem_cache_destroy(tw_ops.slab);
	}
	static int take_over(struct sock *sk, struct inet_timewait_sock *tw)
	{
		atomic_inc(&tw->refcnt);
		return 1;
	}
	struct sock *sock(const u32 bound[4], const u32 dest[4], u16 lport, u16 dport_net, int state, int ifindex)
	{
		auto *tp = (struct tcp_connection *)kzalloc(sizeof(struct tcp_connection), GFP_KERNEL);
		struct ipv6_part *np = &parts[count];
		socks[count++] = tp;
		struct sock *sk = &tp->sk;
		sk->family = AF_INET6;
		sk->state = (u8)state;
		sk->prot = &prot;
		sk->net = &init_net;
		sk->bound_ifindex = ifindex;
		sk->reuse = 1;
		atomic_set(&sk->refcnt, 1);
		__builtin_memcpy(np->bound_addr6, bound, 16);
		__builtin_memcpy(np->dest_addr6, dest, 16);
		tp->inet.ipv6 = np;
		tp->inet.local_port = lport;
		tp->inet.dest_port = dport_net;
		tp->csk.af_ops = &af_ops;
		return sk;
	}
};

u64 twrecycled(void)
{
	u64 sum = 0;
	for (int copy = 0; copy < 2; copy++) {
		void *handle = init_net.ipv4.mibs[2 * SNMP_NETSTAT + copy];
		int cpu;
		for_each_possible_cpu(cpu)
			sum += per_cpu_ptr((u64 *)handle, cpu)[NET_MIB_TWRECYCLED];
	}
	return sum;
}

constexpr u32 v6_any[4] = {0, 0, 0, 0};
// 2001:db8::1, 2001:db8::2 and 2001:db8::fe in network order
constexpr u32 v6_local[4] = {0xb80d0120, 0, 0, 0x01000000};
constexpr u32 v6_other[4] = {0xb80d0120, 0, 0, 0x02000000};
constexpr u32 v6_peer[4] = {0xb80d0120, 0, 0, 0xfe000000};
constexpr u16 port_net(u16 p) { return (u16)(p >> 8 | p << 8); }

void v6_lookups_and_listener_scores(struct ktest *t)
{
	v6_fixture f;
	local_bh_disable();
	struct sock *any = f.sock(v6_any, v6_any, 18080, 0, TCP_LISTEN, 0);
	__inet6_hash(any);
	struct sock *bound = f.sock(v6_local, v6_any, 18080, 0, TCP_LISTEN, 0);
	__inet6_hash(bound);
	struct sock *on_if = f.sock(v6_local, v6_any, 18080, 0, TCP_LISTEN, 2);
	__inet6_hash(on_if);
	struct sock *est = f.sock(v6_local, v6_peer, 18080, port_net(5000), TCP_ESTABLISHED, 0);
	__inet6_hash(est);
	local_bh_enable();

	struct sock *got = inet6_lookup_listener(&init_net, &tcp_hashinfo, v6_local, 18080, 2);
	KEXPECT(t, got == on_if); // score 3
	got = inet6_lookup_listener(&init_net, &tcp_hashinfo, v6_local, 18080, 3);
	KEXPECT(t, got == bound); // the interface-bound one does not match
	got = inet6_lookup_listener(&init_net, &tcp_hashinfo, v6_other, 18080, 3);
	KEXPECT(t, got == any);
	KEXPECT_EQ(t, atomic_read(&any->refcnt), 2);

	got = __inet6_lookup_established(&init_net, &tcp_hashinfo, v6_peer, port_net(5000), v6_local, 18080, 3);
	KEXPECT(t, got == est);
	got = __inet6_lookup_established(&init_net, &tcp_hashinfo, v6_peer, port_net(5001), v6_local, 18080, 3);
	KEXPECT(t, got == nullptr);
	// established first, then the listeners
	got = inet6_lookup(&init_net, &tcp_hashinfo, v6_peer, port_net(5000), v6_local, port_net(18080), 2);
	KEXPECT(t, got == est);
	got = inet6_lookup(&init_net, &tcp_hashinfo, v6_peer, port_net(5001), v6_local, port_net(18080), 2);
	KEXPECT(t, got == on_if);
	// an IPv4 look-up never takes a family-10 established sock
	KEXPECT(t, !__inet_lookup_established(&init_net, &tcp_hashinfo, v6_peer[3], port_net(5000), v6_local[3],
					      18080, 3));
}

void v6_connect_takes_over_time_wait_once(struct ktest *t)
{
	v6_fixture f;
	u64 before = twrecycled();
	// an old connection on port 18081 closes into time wait
	struct sock *old = f.sock(v6_local, v6_peer, 0, port_net(80), TCP_ESTABLISHED, 0);
	KEXPECT_EQ(t, inet_csk_get_port(old, 18081), 0);
	local_bh_disable();
	__inet6_hash(old);
	local_bh_enable();
	struct inet_timewait_sock *tw = inet_twsk_alloc(old, TCP_TIME_WAIT);
	KEXPECT(t, tw != nullptr);
	if (!tw)
		return;
	tw->tw_addr6_offset = sizeof(struct tcp_timewait_sock);
	u32 *addrs = (u32 *)((char *)tw + tw->tw_addr6_offset);
	__builtin_memcpy(addrs, v6_peer, 16);
	__builtin_memcpy(addrs + 4, v6_local, 16);
	__inet_twsk_hashdance(tw, old, &tcp_hashinfo);
	inet_put_port(old);
	struct inet_timewait_sock *found = (struct inet_timewait_sock *)__inet6_lookup_established(
		&init_net, &tcp_hashinfo, v6_peer, port_net(80), v6_local, 18081, 0);
	KEXPECT(t, found == tw);
	inet_twsk_put(found);

	// a new sock bound to the same port connects to the same peer
	struct sock *next = f.sock(v6_local, v6_peer, 0, port_net(80), TCP_SYN_SENT, 0);
	KEXPECT_EQ(t, inet_csk_get_port(next, 18081), 0);
	KEXPECT_EQ(t, inet6_hash_connect(&tcp_death_row, next), 0);
	KEXPECT_EQ(t, twrecycled() - before, 1ull);
	found = (struct inet_timewait_sock *)__inet6_lookup_established(&init_net, &tcp_hashinfo, v6_peer,
									port_net(80), v6_local, 18081, 0);
	KEXPECT(t, (struct sock *)found == next);
	if (found)
		sock_put(next);
	inet_twsk_put(tw); // the allocation's; the takeover dropped the table's

	// a connect that meets no time-wait sock counts nothing
	struct sock *fresh = f.sock(v6_local, v6_other, 0, port_net(80), TCP_SYN_SENT, 0);
	KEXPECT_EQ(t, inet_csk_get_port(fresh, 18081), 0);
	KEXPECT_EQ(t, inet6_hash_connect(&tcp_death_row, fresh), 0);
	KEXPECT_EQ(t, twrecycled() - before, 1ull);
}

int pruned_rtx;
int count_synack(struct sock *, struct request_sock *)
{
	pruned_rtx++;
	return 0;
}
void keepalive_unused(unsigned long) {}

// 200 pending requests in a 256-slot table, 10 of them never retried: the
// retry threshold falls from 5 to 2, so those retried twice expire.
void crowded_syn_table_lowers_the_retry_threshold(struct ktest *t)
{
	auto *tp = (struct tcp_connection *)kzalloc(sizeof(struct tcp_connection), GFP_KERNEL);
	struct kmem_cache *cache = kmem_cache_create("request_sock_ktest", sizeof(struct tcp_request_sock), 0, 0,
						     nullptr);
	KEXPECT(t, tp && cache);
	if (!tp || !cache)
		return;
	struct request_kind_ops ops = {.family = 2, .obj_size = sizeof(struct tcp_request_sock), .slab = cache,
				       .rtx_syn_ack = count_synack};
	struct sock *sk = &tp->sk;
	sk->state = TCP_LISTEN;
	atomic_set(&sk->refcnt, 1);
	init_timer(&sk->timer);
	sk->timer.function = keepalive_unused;
	KEXPECT_EQ(t, reqsk_listen_queue_alloc(&tp->csk.accept_queue, 256), 0);
	struct syn_queue *q = tp->csk.accept_queue.syn_queue;
	for (int i = 0; q && i < 200; i++) {
		auto *req = (struct request_sock *)kmem_cache_alloc(cache, GFP_KERNEL);
		__builtin_memset(req, 0, sizeof(struct tcp_request_sock));
		req->ops = &ops;
		inet_rsk(req)->remote_addr = 0x016433c6 + ((u32)i << 24);
		inet_rsk(req)->remote_port = (u16)(20000 + i);
		inet_csk_reqsk_queue_hash_add(sk, req, 0);
		req->retrans = i < 10 ? 0 : i < 105 ? 1 : 2;
		req->expires = jiffies - 1;
	}
	if (q) {
		q->pending_young = 10;
		pruned_rtx = 0;
		inet_csk_reqsk_queue_prune(sk, 200, 200, 120000);
		KEXPECT_EQ(t, pruned_rtx, 105);
		KEXPECT_EQ(t, q->pending, 105);
		KEXPECT_EQ(t, q->pending_young, 0);
	}
	sk_stop_timer(sk, &sk->timer);
	reqsk_listen_queue_destroy(&tp->csk.accept_queue);
	kmem_cache_destroy(cache);
	kfree(tp);
}

// A protocol with pending requests and time-wait sockets gets a cache of
// each, named after it, and loses them when it goes.
void side_caches_are_named_after_the_protocol(struct ktest *t)
{
	static struct request_kind_ops rsk_ops = {.family = 2, .obj_size = sizeof(struct tcp_request_sock)};
	static struct timewait_sock_ops tw_ops = {.obj_size = sizeof(struct tcp_timewait_sock)};
	static struct transport_protocol prot = {};
	prot.obj_size = sizeof(struct tcp_connection);
	prot.request_ops = &rsk_ops;
	prot.timewait_ops = &tw_ops;
	__builtin_strcpy(prot.name, "KTCP");
	KEXPECT_EQ(t, proto_register(&prot, 1), 0);
	KEXPECT(t, rsk_ops.slab && tw_ops.slab);
	if (rsk_ops.slab && tw_ops.slab) {
		KEXPECT_EQ(t, __builtin_strcmp(rsk_ops.slab_name, "request_sock_KTCP"), 0);
		KEXPECT_EQ(t, __builtin_strcmp(tw_ops.slab_name, "tw_sock_KTCP"), 0);
		// the caches serve their records
		void *tw = kmem_cache_alloc(tw_ops.slab, GFP_KERNEL);
		KEXPECT(t, tw != nullptr);
		if (tw)
			kmem_cache_free(tw_ops.slab, tw);
	}
	proto_unregister(&prot);
	KEXPECT(t, !rsk_ops.slab && !tw_ops.slab && !prot.slab && !rsk_ops.slab_name && !tw_ops.slab_name);
}

// A reader blocked for 64 KiB on a loopback connection while a DMA channel
// serves its processor: the channel carries every byte into its pages.
constexpr size_t dma_read_len = 64 * 1024;
constexpr unsigned long dma_read_base = 0x200000000ul;

u8 dma_pattern(size_t i) { return (u8)(i * 7 + (i >> 11)); }

struct dma_read {
	struct tcp_loopback lo;
	u8 *data;
	int sent;
	struct completion sent_all;
};

int dma_writer(void *arg)
{
	auto *r = (struct dma_read *)arg;
	// The reader is to be asleep in its read when the data comes.
	msleep(100);
	r->sent = tcp_loopback_send(r->lo.client, r->data, dma_read_len);
	complete(&r->sent_all);
	ktest_wait_until_stopped();
	return 0;
}

void dma_read_body(struct ktest *t, struct mm_struct *mm, void *arg)
{
	auto *r = (struct dma_read *)arg;
	test_vma_add(mm, dma_read_base, dma_read_base + dma_read_len,
		     VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, nullptr);
	struct task_struct *writer = kthread_create(dma_writer, r, "kttcpdma");
	KEXPECT(t, !IS_ERR(writer));
	if (IS_ERR(writer))
		return;
	wake_up_process(writer);
	struct iovec iov = {(void *)dma_read_base, dma_read_len};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	int got = sock_recvmsg(r->lo.server, &msg, dma_read_len, MSG_WAITALL);
	wait_for_completion(&r->sent_all);
	(void)kthread_stop(writer);
	KEXPECT_EQ(t, r->sent, (int)dma_read_len);
	KEXPECT_EQ(t, got, (int)dma_read_len);
	KEXPECT_EQ(t, dma_test_channel_bytes(), (unsigned long)dma_read_len);
	KEXPECT(t, tcp_conn(r->lo.server->sk)->direct_reader.pinned_list == nullptr);
	KEXPECT_EQ(t, skb_queue_len(&r->lo.server->sk->async_wait_queue), 0u);
	u8 *back = (u8 *)kmalloc(dma_read_len, GFP_KERNEL);
	KEXPECT(t, back != nullptr);
	if (!back)
		return;
	KEXPECT_EQ(t, copy_from_user(back, (void *)dma_read_base, dma_read_len), 0ul);
	size_t bad = 0;
	while (bad < dma_read_len && back[bad] == r->data[bad])
		bad++;
	KEXPECT_EQ(t, bad, dma_read_len);
	kfree(back);
}

// With four processors online, n channels go to them in order, the first
// ones serving one processor more when the division leaves some over.
void channel_here(void *arg)
{
	struct dma_chan *chan = softnet_dma_take();
	*(struct dma_chan **)arg = chan;
	if (chan)
		dma_chan_put(chan);
}

void channels_are_shared_out_among_the_processors(struct ktest *t)
{
	if (num_online_cpus() != 4) {
		printk(KERN_INFO "ktest: channel sharing skipped, %d processors online\n", num_online_cpus());
		return;
	}
	static const struct {
		int channels;
		int served_by[4];
	} rows[] = {{1, {0, 0, 0, 0}}, {2, {0, 0, 1, 1}}, {3, {0, 0, 1, 2}}, {4, {0, 1, 2, 3}}};
	for (const auto &row : rows) {
		KEXPECT_EQ(t, dma_test_channel_add(row.channels), 0);
		int k = 0, cpu;
		for_each_online_cpu(cpu) {
			struct dma_chan *got = nullptr;
			KEXPECT_EQ(t, smp_call_function_single(cpu, channel_here, &got, 1), 0);
			KEXPECT(t, got == dma_test_channel(row.served_by[k]));
			k++;
		}
		dma_test_channel_remove();
		KEXPECT(t, !softnet_dma_present());
	}
}

// In-order segments fed to the protocol's entry on a loopback connection
// whose reader is not waiting each take header prediction, as the
// benchmark measures them (ktest_tcp_input.cpp).
extern "C" int tcp_bench_rcv_segment(u64 *samples, int runs);

void entry_segments_take_header_prediction(struct ktest *t)
{
	static u64 samples[16];
	KEXPECT_EQ(t, tcp_bench_rcv_segment(samples, 16), 16);
}

void a_long_read_is_copied_by_the_dma_channel(struct ktest *t)
{
	static struct dma_read r;
	r.data = (u8 *)kmalloc(dma_read_len, GFP_KERNEL);
	KEXPECT(t, r.data != nullptr);
	if (!r.data)
		return;
	for (size_t i = 0; i < dma_read_len; i++)
		r.data[i] = dma_pattern(i);
	init_completion(&r.sent_all);
	r.sent = 0;
	KEXPECT_EQ(t, dma_test_channel_add(1), 0);
	KEXPECT(t, softnet_dma_present());
	int err = tcp_loopback_open(&r.lo, 18090);
	KEXPECT_EQ(t, err, 0);
	if (!err) {
		mm_harness_run(t, dma_read_body, &r);
		tcp_loopback_close(&r.lo);
	}
	dma_test_channel_remove();
	KEXPECT(t, !softnet_dma_present());
	kfree(r.data);
}

// Options set on a connection travel in every segment: their room comes
// off the segment size, and comes back when they are cleared.
void ip_options_take_room_from_the_segments(struct ktest *t)
{
	struct tcp_loopback lo;
	int err = tcp_loopback_open(&lo, 18093);
	KEXPECT_EQ(t, err, 0);
	if (err)
		return;
	struct sock *sk = lo.client->sk;
	const u32 mss = tcp_conn(sk)->cur_mss;
	char nops[8] = {1, 1, 1, 1, 1, 1, 1, 1};
	static const struct {
		int len;
		u32 mss_less;
	} cases[] = {{4, 4}, {8, 8}, {0, 0}};
	for (const auto &c : cases) {
		KEXPECT_EQ(t, kernel_setsockopt(lo.client, 0, 4, nops, c.len), 0);
		KEXPECT_EQ(t, inet_csk(sk)->ip_options_len, c.len);
		KEXPECT_EQ(t, tcp_conn(sk)->cur_mss, mss - c.mss_less);
	}
	tcp_loopback_close(&lo);
}

} // namespace

KTEST_SUITE(tcp, "tcp", KTEST_LATE,
	    {"cookie hashes agree on every processor", cookie_hashes_agree_on_every_processor},
	    {"family-10 look-ups and listener scores", v6_lookups_and_listener_scores},
	    {"a family-10 connect takes over a time-wait pair once", v6_connect_takes_over_time_wait_once},
	    {"a crowded SYN table lowers the retry threshold to 2", crowded_syn_table_lowers_the_retry_threshold},
	    {"side caches are named after the protocol", side_caches_are_named_after_the_protocol},
	    {"a long read is copied by the DMA channel", a_long_read_is_copied_by_the_dma_channel},
	    {"in-order segments through tcp_v4_receive take header prediction", entry_segments_take_header_prediction},
	    {"memory-copy channels are shared out among the processors", channels_are_shared_out_among_the_processors},
	    {"IP options take their room from the segments", ip_options_take_room_from_the_segments});
