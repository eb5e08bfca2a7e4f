#include "tcp_calls_fakes.h"
#include <fake_user_copy.h>
#include <map>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/mm_types.h>
#include <quarn/pagevec.h>
#include <quarn/skbuff.h>
#include <quarn/string.h>

tcp_calls_record calls;
unsigned char *const fault_addr = bad_page;

namespace {
void fake_unhash(struct sock *sk) {}
struct transport_protocol fake_tcp_prot = [] {
	struct transport_protocol p {};
	p.disconnect = tcp_disconnect;
	p.unhash = fake_unhash;
	p.max_hdr_len = 160;
	return p;
}();
void noop_report(struct sock *sk) {}
int fake_backlog_rcv(struct sock *sk, struct skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}
// Maps each page handed out here to its bytes; page_address and put_page look it up with at(),
// which throws for a page that is not in the map.
std::map<struct page *, unsigned char *> page_data;
} // namespace

tcp_calls_sock::tcp_calls_sock(int state)
{
	// The static initializer makes skb_init run once per process, however many sockets the tests
	// construct.
	static bool once = (skb_init(), true);
	(void)once;
	calls = {};
	struct sock *s = sk();
	s->state = (u8)state;
	s->prot = &fake_tcp_prot;
	s->net = net.net.get();
	// The two objects must point at each other: send enters through the socket, while recv passes
	// the sock directly.
	s->socket = &sock;
	sock.sk = s;
	init_waitqueue_head(&wq);
	s->sleep = &wq;
	s->send_buf = 16384;
	s->recv_buf = 87380;
	s->recv_timeout = s->send_timeout = MAX_SCHEDULE_TIMEOUT;
	s->recv_lowat = 1;
	s->error_report = noop_report;
	s->state_change = noop_report;
	s->backlog_rcv = fake_backlog_rcv;
	skb_queue_init(&s->recv_queue);
	skb_queue_init(&s->send_queue);
	skb_queue_init(&s->error_queue);
	skb_queue_init(&s->async_wait_queue);
	skb_queue_init(&conn->ofo_queue);
	skb_queue_init(&conn->direct_reader.prequeue);
	atomic_set(&s->refcnt, 1);
	conn->wnd_clamp = 65535;
	conn->recv_window = 65535;
	conn->rcv_thresh = 65535;
	conn->csk.conn_rto = 200;
	conn->csk.ack_state.recv_mss_estimate = 536;
	conn->adv_mss = 1460;
	// Each direction starts with its positions equal, so nothing is unread on the receive side
	// (1000) and nothing is unacknowledged or waiting on the send side (5000).
	conn->recv_next = conn->read_seq = conn->rcv_adv_seq = 1000;
	conn->send_next = conn->send_unacked = conn->queue_end_seq = conn->last_push_seq = 5000;
}

tcp_calls_sock::~tcp_calls_sock()
{
	skb_queue_purge(&sk()->recv_queue);
	skb_queue_purge(&sk()->send_queue);
	if (sk()->send_page)
		put_page(sk()->send_page);
}

// Queues text as in-order data and advances recv_next. The length comes from strlen, so data stops
// at its first zero byte. A FIN takes one sequence number: "hello" with fin at 1000 ends at 1006.
void tcp_calls_sock::queue_segment(const char *data, bool fin)
{
	size_t n = strlen(data);
	struct skbuff *skb = skb_new((unsigned int)(64 + n), GFP_KERNEL);
	skb_reserve_head(skb, 20);
	skb->trans_hdr_off = (u32)(skb->data - skb->head);
	auto *th = (struct tcphdr *)skb_put(skb, sizeof(struct tcphdr));
	memset(th, 0, sizeof(*th));
	th->fin = fin;
	th->ack = 1;
	// The header is pulled so that data starts at the payload, while trans_hdr_off, saved earlier,
	// still locates the header and its fin flag.
	skb_pull(skb, sizeof(struct tcphdr));
	memcpy(skb_put(skb, (unsigned int)n), data, n);
	TCP_SKB_CB(skb)->seq = conn->recv_next;
	TCP_SKB_CB(skb)->end_seq = conn->recv_next + (u32)n + fin;
	conn->recv_next += (u32)n + fin;
	skb_queue_tail(&sk()->recv_queue, skb);
}

int tcp_calls_sock::send(const void *buf, size_t len, int flags)
{
	struct iovec iov = {(void *)buf, len};
	struct msghdr msg {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_flags = (unsigned int)flags;
	return tcp_sendmsg(nullptr, &sock, &msg, len);
}

int tcp_calls_sock::recv(void *buf, size_t len, int flags)
{
	struct iovec iov = {buf, len};
	struct msghdr msg {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	int addr_len = 0;
	// MSG_DONTWAIT is split off because tcp_recvmsg takes non-blocking as its own argument, apart
	// from the other flags.
	return tcp_recvmsg(nullptr, sk(), &msg, len, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
}

extern "C" {
// Never called: no channel is ever taken here.
int skb_dma_copy_to_iovec(struct dma_chan *, struct skbuff *, int, struct iovec *, size_t, struct dma_pinned_list *)
{
	return -1;
}
// The settings these calls read, at their defaults.
int sysctl_tcp_adv_win_scale = 2, sysctl_tcp_low_latency = 0, sysctl_tcp_fin_timeout = 60 * 1000;
int sysctl_tcp_keepalive_time = 7200 * 1000, sysctl_tcp_keepalive_probes = 9, sysctl_tcp_keepalive_intvl = 75 * 1000;
int sysctl_tcp_syn_retries = 5, sysctl_tcp_max_orphans = 8192, sysctl_tcp_dma_copybreak = 4096;

// The sending side.
unsigned int tcp_send_mss_now(struct sock *sk, int large_allowed)
{
	// Copied from calls every time, so a test can change size_goal between sends; large_allowed
	// has no effect.
	tcp_conn(sk)->size_goal = calls.size_goal;
	return tcp_conn(sk)->cur_mss;
}
void tcp_push_send_queue(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	calls.push_calls++;
	calls.last_nagle = nonagle;
}
void tcp_push_head(struct sock *sk, unsigned int mss_now) { calls.push_head_calls++; }
void tcp_ack_now(struct sock *sk) { calls.acks_now++; }
void tcp_abort_reset(struct sock *sk, gfp_t priority) { calls.resets++; }
void tcp_queue_fin(struct sock *sk) { calls.fins++; }
void tcp_rcv_buffer_tune(struct sock *sk) {}
void tcp_fast_path_check(struct sock *sk) {}
void tcp_set_state(struct sock *sk, int state) { sk->state = (u8)state; }

// Connection sockets.
void inet_csk_listen_stop(struct sock *sk) { calls.listen_stopped++; }
void inet_csk_destroy_sock(struct sock *sk) { calls.destroyed++; }
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long timeout)
{
	calls.keepalive_armed++;
	calls.keepalive_timeout = (long)timeout;
}
void inet_csk_clear_xmit_timers(struct sock *sk) {}
void tcp_enter_time_wait(struct sock *sk, int state, int timeo) { calls.time_waits++; }
int inet_csk_compat_setsockopt(struct sock *sk, int level, int optname, user_in<char> optval, int optlen) { return -ENOPROTOOPT; }
int inet_csk_compat_getsockopt(struct sock *sk, int level, int optname, user_inout<char> optval, user_inout<int> optlen) { return -ENOPROTOOPT; }

// The socket core.
long sock_sndtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->send_timeout; }
// A wait without limit can be restarted after a signal; one with a timeout reports -EINTR instead.
int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }
int sock_error(struct sock *sk)
{
	// Reading the error also clears it, so a second call returns 0.
	int err = sk->err;
	sk->err = 0;
	return -err;
}
void sock_orphan(struct sock *sk) { set_bit(SOCK_DEAD, &sk->flags); }
int sock_wake_async(struct socket *sock, int how, int band) { return 0; }
int send_sig(int sig, struct task_struct *p, int priv)
{
	calls.signals_sent++;
	calls.last_signal = sig;
	return 0;
}
u32 random32(void) { return 0; }
void inet_put_port(struct sock *sk) {}
void init_waitqueue_head(struct wait_queue_head *q) { INIT_LIST_HEAD(&q->task_list); }
ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags) { return -EOPNOTSUPP; }
// Keeps only the part below one quantum, which needs SK_MEM_QUANTUM to be a power of two. With a
// quantum of 4096, 5000 would become 904.
void __sk_mem_reclaim(struct sock *sk) { sk->prepaid &= SK_MEM_QUANTUM - 1; }

long strncpy_from_user(char *dst, const char *src, long count)
{
	// Only the first source byte is checked against the bad page. The result excludes the
	// terminator: "abc" gives 3, and a string that does not end within count gives count, with dst
	// left unterminated.
	if (touches_bad_page(src, 1))
		return -EFAULT;
	long n = 0;
	while (n < count && (dst[n] = src[n]) != '\0')
		n++;
	return n;
}
u32 csum_partial_copy_from_user(const void *src, void *dst, int len, u32 sum, int *err)
{
	// The sum is passed through without adding the data. err is written only on a fault, so the
	// caller must set it to 0 first.
	if (copy_from_user(dst, src, (unsigned long)len)) {
		*err = -EFAULT;
		return sum;
	}
	return sum;
}
int memcpy_toiovec(struct iovec *iov, const unsigned char *from, int len)
{
	// Consumes the iovec in place and skips empty entries. Five bytes into entries of 3 and 4 fill
	// the first and leave 2 free in the second. The entries must have room for len, since their
	// number is not known here. After a fault, earlier entries stay consumed.
	while (len > 0) {
		if (iov->iov_len) {
			int copy = len < (int)iov->iov_len ? len : (int)iov->iov_len;
			if (copy_to_user(iov->iov_base, from, (unsigned long)copy))
				return -EFAULT;
			from += copy;
			len -= copy;
			iov->iov_base = (unsigned char *)iov->iov_base + copy;
			iov->iov_len -= (size_t)copy;
		}
		iov++;
	}
	return 0;
}
int skb_copy_datagram_iovec(const struct skbuff *skb, int offset, struct iovec *to, int count)
{
	// Goes through a temporary buffer so that skb_copy_bits gathers the data first and
	// memcpy_toiovec then handles the user side and its faults.
	std::vector<unsigned char> bytes((size_t)count);
	if (skb_copy_bits(skb, offset, bytes.data(), count))
		return -EFAULT;
	return memcpy_toiovec(to, bytes.data(), count);
}
ssize_t skb_splice_into_pipe(struct skbuff *skb, unsigned int offset, struct pipe_inode_info *pipe, unsigned int want,
			     unsigned int flags)
{
	// Claims that everything was spliced, though no data moves and the pipe is untouched.
	return want;
}

// Pages: each with its own 4096 bytes.
struct page *alloc_pages_node_zonelist(gfp_t gfp, unsigned int order)
{
	// The page starts with one reference and zeroed bytes. The order is ignored, so callers get
	// 4096 bytes whatever they ask for.
	auto *page = (struct page *)calloc(1, sizeof(struct page));
	atomic_set(&page->ref_count, 1);
	page_data[page] = (unsigned char *)calloc(1, 4096);
	return page;
}
void *page_address(const struct page *page) { return page_data.at((struct page *)page); }
void put_page(struct page *page)
{
	// Only the last reference frees. The bytes are looked up before the map entry is erased, and
	// the page itself goes last because it is the key.
	if (atomic_dec_and_test(&page->ref_count)) {
		free(page_data.at(page));
		page_data.erase(page);
		free(page);
	}
}
} // extern "C"
