/*
 * Lets the connection tables, the time-wait code and listener cloning run on one host thread
 * without a network or running timers. The fixture's constructor ties small tables, a protocol
 * record and a death row together, and new_sock hands out socks that point to them. The
 * kernel-side fakes know no fixture, so those that need one go through current_fixture, which
 * allows one fixture at a time. Tests steer and watch the rest through the host_ globals; the
 * constructor resets the port range and the work count, while the others carry over from test to
 * test.
 */
#include "inet_tables_fakes.h"
#include <net/inet_port_range.h>
#include <cstdarg>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>

int host_port_low = 32768, host_port_high = 61000;
int host_work_scheduled;
unsigned long host_seconds = 1000000;
int host_done_calls;
char host_last_printk[256];
static inet_tables_fixture *current_fixture;

extern "C" {
u32 inet_ehash_secret = 0x1234567;
void inet_get_local_port_range(int *low, int *high)
{
	*low = host_port_low;
	*high = host_port_high;
}
// Constants replace the hashes and random numbers, so port choices repeat from run to run.
u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport) { return 0; }
u32 secure_ipv6_port_offset(const u32 saddr[4], const u32 daddr[4], u16 dport) { return 0; }
u32 random32(void) { return 0; }
void sock_prot_inuse_add(struct net_namespace *net, struct transport_protocol *prot, int delta)
{
	atomic_add(delta, &prot->inuse);
}
// one host thread: bottom halves are never running
unsigned long get_seconds(void) { return host_seconds; }
int net_msg_warn = 1;
void tcp_done(struct sock *sk)
{
	// Just counts and closes: the sock stays in whatever tables hold it, and a test has to unhash
	// it itself.
	host_done_calls++;
	sk->state = TCP_CLOSE;
}
void tcp_metrics_save(struct sock *sk) {}
// A child gets timers of its own; these tests never run them.
void tcp_init_xmit_timers(struct sock *sk) { inet_csk_init_xmit_timers(sk, nullptr, nullptr, nullptr); }
int ip_route_output_flow(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key, struct sock *sk,
			 int flags)
{
	// Routing fails every time, so callers take their error path.
	return -101;
}
int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	// Keeps the latest message alone, cut to 255 characters, while the return value is the full
	// length.
	int n = vsnprintf(host_last_printk, sizeof(host_last_printk), fmt, ap);
	va_end(ap);
	return n;
}
int tcp_v4_tw_save_stamp(struct inet_timewait_sock *tw) { return 0; }
// without the rest of the TCP settings
int sysctl_tcp_rfc1337, sysctl_tcp_fack = 1, sysctl_tcp_keepalive_time = 7200 * 1000;
int schedule_work(struct work_struct *work)
{
	// The work is counted but never run.
	host_work_scheduled++;
	return 1;
}
void prepare_to_wait_exclusive(struct wait_queue_head *q, struct wait_queue_entry *wait, int state) {}
long schedule_timeout(long timeout) { return 0; }
int sock_intr_errno(long timeo) { return -4; }
void sock_orphan(struct sock *sk) {}
void security_inet_csk_clone(struct sock *newsk, const struct request_sock *req) {}
void sk_stream_write_space(struct sock *sk) {}
void sk_stream_kill_queues(struct sock *sk) {}
// Backed by the slab allocator, so vfree has to pair with kfree.
void *vmalloc(unsigned long size) { return __kmalloc(size, 0); }
void vfree(const void *p) { kfree(p); }
}

static int fixture_twsk_unique(struct sock *sk, struct inet_timewait_sock *tw)
{
	// A yes comes with a reference to tw that the caller must drop; a no leaves the count alone.
	if (current_fixture->tw_unique)
		atomic_inc(&tw->refcnt);
	return current_fixture->tw_unique;
}

inet_tables_fixture::inet_tables_fixture()
{
	current_fixture = this;
	h.ehash_buckets = ebuckets;
	h.ehash_locks = elocks;
	h.ehash_bucket_count = 16;
	// A mask of zero sends every bucket to elocks[0], the one lock there is.
	h.ehash_lock_index_mask = 0;
	h.bhash = bheads;
	h.bhash_count = 8;
	h.bind_bucket_cache = kmem_cache_create("tcp_bind_bucket", sizeof(struct bind_bucket), 0, 0, nullptr);
	tw_ops.slab = kmem_cache_create("tw_sock_TCP", sizeof(struct tcp_timewait_sock), 0, 0, nullptr);
	tw_ops.obj_size = sizeof(struct tcp_timewait_sock);
	tw_ops.twsk_unique = fixture_twsk_unique;
	prot.hashinfo = &h;
	prot.timewait_ops = &tw_ops;
	prot.get_port = inet_csk_get_port;
	prot.hash = inet_hash;
	prot.unhash = inet_unhash;
	af_ops.bind_conflict = inet_csk_bind_conflict;
	dr.period = TCP_TW_PERIOD / INET_TWDR_TWKILL_SLOTS;
	dr.tcp_max_tw_buckets = 16384;
	inet_twdr_init(&dr, &h);
	host_port_low = 32768;
	host_port_high = 61000;
	host_work_scheduled = 0;
}

inet_tables_fixture::~inet_tables_fixture()
{
	// free what the tests left in the bind table
	for (auto &head : bheads)
		while (head.chain.first) {
			// Unlinked before it is freed, because the loop reads chain.first again; the buckets
			// must be back before their cache is destroyed below.
			auto *tb = hlist_entry(head.chain.first, struct bind_bucket, link);
			__hlist_del(&tb->link);
			kmem_cache_free(h.bind_bucket_cache, tb);
		}
	kmem_cache_destroy(h.bind_bucket_cache);
	kmem_cache_destroy(tw_ops.slab);
	current_fixture = nullptr;
}

struct sock *inet_tables_fixture::new_sock(u32 bound_addr, bool reuse, int ifindex)
{
	// The fixture owns the sock, so the pointer lasts as long as the fixture does and does not
	// move when the vector grows.
	socks.push_back(std::make_unique<tcp_test_sock>());
	struct sock *sk = socks.back()->sk();
	sk->family = 2;
	sk->prot = &prot;
	sk->net = net.net.get();
	sk->reuse = reuse;
	sk->bound_ifindex = ifindex;
	atomic_set(&sk->refcnt, 1);
	inet_sk(sk)->bound_addr = bound_addr;
	inet_csk(sk)->af_ops = &af_ops;
	return sk;
}

struct inet_timewait_sock *inet_tables_fixture::new_tw(struct sock *sk)
{
	return inet_twsk_alloc(sk, TCP_TIME_WAIT);
}

// A copy of the listener, kept by the fixture, as the socket core clones.
extern "C" struct sock *sk_clone(const struct sock *sk, gfp_t flags)
{
	current_fixture->socks.push_back(std::make_unique<tcp_test_sock>());
	struct tcp_connection *tp = current_fixture->socks.back()->tp();
	// Copies a whole tcp_connection from sk, so sk must be the start of one and not a bare sock.
	__builtin_memcpy((void *)tp, (const void *)sk, sizeof(*tp));
	// The copied links still point into the listener's chains, and unhashing the child through
	// them would damage those chains.
	INIT_HLIST_NODE(&tp->sk.hash_link);
	INIT_HLIST_NODE(&tp->sk.bind_link);
	// The copied count belonged to the listener, so the child starts with a fresh count of two.
	atomic_set(&tp->sk.refcnt, 2);
	return &tp->sk;
}
