// Socket operations for families that leave options and receives to the
// transport, and the arrival times of packets.
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/ktime.h>
#include <quarn/net.h>
#include <quarn/scm.h>
#include <quarn/sock.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>

EXTERN_C_BEGIN

int sock_common_setsockopt(struct socket *sock, int level, int name, char *value, int len)
{
	struct sock *sk = sock->sk;
	return sk->prot->setsockopt(sk, level, name, value, len);
}
EXPORT_SYMBOL(sock_common_setsockopt);

int sock_common_getsockopt(struct socket *sock, int level, int name, char *value, int *len)
{
	struct sock *sk = sock->sk;
	return sk->prot->getsockopt(sk, level, name, value, len);
}
EXPORT_SYMBOL(sock_common_getsockopt);

int sock_common_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;
	int err = sk->prot->recvmsg(iocb, sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}
EXPORT_SYMBOL(sock_common_recvmsg);

namespace {
// The socket's last arrival; stamped now when nothing arrived yet.
// -ENOENT while the socket has never been given a time.
int sock_stamp_now(struct sock *sk, s64 *ns)
{
	if (sk->stamp < 0)
		return -ENOENT;
	if (sk->stamp == 0)
		sk->stamp = ktime_get_real();
	*ns = sk->stamp;
	return 0;
}
} // namespace

int sock_get_timestamp(struct sock *sk, void *userstamp)
{
	s64 ns;
	if (int err = sock_stamp_now(sk, &ns); err)
		return err;
	struct timeval tv = ns_to_timeval(ns);
	return copy_to_user(userstamp, &tv, sizeof(tv)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(sock_get_timestamp);

int sock_get_timestampns(struct sock *sk, void *userstamp)
{
	s64 ns;
	if (int err = sock_stamp_now(sk, &ns); err)
		return err;
	struct timespec ts = ns_to_timespec(ns);
	return copy_to_user(userstamp, &ts, sizeof(ts)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(sock_get_timestampns);

void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct skbuff *skb)
{
	s64 ns = skb->stamp;
	if (test_bit(SOCK_RCVTSTAMP, &sk->flags)) {
		if (!ns)
			ns = ktime_get_real();
		if (test_bit(SOCK_RCVTSTAMPNS, &sk->flags)) {
			struct timespec ts = ns_to_timespec(ns);
			(void)put_cmsg(msg, SOL_SOCKET, 35, sizeof(ts), &ts);
		} else {
			struct timeval tv = ns_to_timeval(ns);
			(void)put_cmsg(msg, SOL_SOCKET, 29, sizeof(tv), &tv);
		}
	}
	sk->stamp = ns;
}
EXPORT_SYMBOL(sock_recv_timestamp);

EXTERN_C_END
