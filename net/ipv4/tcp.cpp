// What a caller may ask of a TCP socket without moving data: bytes
// readable or unsent, the urgent mark, and readiness for poll.
#include <net/tcp.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/inet_abi.h>
#include <quarn/net.h>
#include <quarn/poll.h>
#include <quarn/uaccess.h>

namespace {

constexpr bool in_states(const struct sock *sk, unsigned mask) { return (TCPF_STATE(sk->state) & mask) != 0; }

bool urgent_pending_out_of_band(const struct sock *sk, const struct tcp_connection *tp)
{
	return tp->urg_state && !test_bit(SOCK_URGINLINE, &sk->flags);
}

u32 bytes_readable(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (in_states(sk, TCPF_SYN_SENT | TCPF_SYN_RECV))
		return 0;
	if (urgent_pending_out_of_band(sk, tp) && !seq_before(tp->rcv_urg_seq, tp->read_seq) &&
	    seq_before(tp->rcv_urg_seq, tp->recv_next))
		return tp->rcv_urg_seq - tp->read_seq;
	u32 answ = tp->recv_next - tp->read_seq;
	// The FIN takes a sequence number but is no byte to read.
	if (answ && sk->recv_queue.qlen && tcp_hdr(sk->recv_queue.prev)->fin)
		answ--;
	return answ;
}

// Free send space of at least half what is queued, as the write-space
// callback wakes for.
bool stream_wspace_ok(const struct sock *sk) { return sk->send_buf - sk->send_queued >= sk->send_queued / 2; }

} // namespace

EXTERN_C_BEGIN

int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	struct tcp_connection *tp = tcp_conn(sk);
	u32 answ;
	switch (cmd) {
	case TCP_IOCTL_INQ:
		if (sk->state == TCP_LISTEN)
			return -EINVAL;
		lock_sock(sk);
		answ = bytes_readable(sk);
		release_sock(sk);
		break;
	case TCP_IOCTL_ATMARK:
		answ = tp->urg_state && tp->rcv_urg_seq == tp->read_seq;
		break;
	case TCP_IOCTL_OUTQ:
		if (sk->state == TCP_LISTEN)
			return -EINVAL;
		answ = in_states(sk, TCPF_SYN_SENT | TCPF_SYN_RECV) ? 0 : tp->queue_end_seq - tp->send_unacked;
		break;
	default:
		return -ENOIOCTLCMD;
	}
	if (copy_to_user((void *)arg, &answ, sizeof(answ)))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(tcp_ioctl);

unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	struct tcp_connection *tp = tcp_conn(sk);
	if (wait)
		poll_wait(file, sk->sleep, wait);
	if (sk->state == TCP_LISTEN)
		return inet_csk(sk)->accept_queue.accept_head ? POLLIN | POLLRDNORM : 0;

	unsigned int mask = 0;
	if (sk->err)
		mask = POLLERR;
	if (sk->shutdown == SHUTDOWN_MASK || sk->state == TCP_CLOSE)
		mask |= POLLHUP;
	if (sk->shutdown & RCV_SHUTDOWN)
		mask |= POLLIN | POLLRDNORM | POLLRDHUP;

	if (!in_states(sk, TCPF_SYN_SENT | TCPF_SYN_RECV)) {
		// A lone urgent byte read out of band is nothing to read in line.
		bool only_urgent = tp->rcv_urg_seq == tp->read_seq && tp->recv_next == tp->read_seq + 1 &&
				   urgent_pending_out_of_band(sk, tp);
		if (tp->recv_next != tp->read_seq && !only_urgent)
			mask |= POLLIN | POLLRDNORM;
		if (!(sk->shutdown & SEND_SHUTDOWN)) {
			if (stream_wspace_ok(sk)) {
				mask |= POLLOUT | POLLWRNORM;
			} else {
				set_bit(SOCK_ASYNC_NOSPACE, &sock->flags);
				set_bit(SOCK_NOSPACE, &sock->flags);
				// Space freed between the test and the flags would
				// otherwise wake nobody.
				__atomic_thread_fence(__ATOMIC_SEQ_CST);
				if (stream_wspace_ok(sk))
					mask |= POLLOUT | POLLWRNORM;
			}
		}
		if (tp->urg_state & TCP_URG_VALID)
			mask |= POLLPRI;
	}
	return mask;
}
EXPORT_SYMBOL(tcp_poll);

EXTERN_C_END
