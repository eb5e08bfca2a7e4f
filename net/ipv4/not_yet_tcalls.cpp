// Stand-ins for the socket calls, until they land: a stream socket can be
// made, bound, set listening and closed; it moves no data.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/tcp.h>
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/net.h>

extern "C" {
// Closes a stream socket and answers the other socket calls with fixed results. Closing detaches
// the socket from its listeners, tables, port and timers under the socket lock, then orphans and
// destroys it. Option calls are passed to the address family unless they are at TCP's own level.
void tcp_close(struct sock *sk, long timeout)
{
	lock_sock(sk);
	sk->shutdown = SHUTDOWN_MASK;
	// Checked before the state is overwritten, which would hide that the socket was listening.
	if (sk->state == TCP_LISTEN)
		inet_csk_listen_stop(sk);
	sk->state = TCP_CLOSE;
	sk->prot->unhash(sk);
	if (inet_csk(sk)->bind_bucket)
		inet_put_port(sk);
	inet_csk_clear_xmit_timers(sk);
	// This reference keeps the socket valid through the destruction below, until the final put.
	sock_hold(sk);
	sock_orphan(sk);
	atomic_inc(sk->prot->orphan_count);
	release_sock(sk);
	inet_csk_destroy_sock(sk);
	sock_put(sk);
}
int tcp_disconnect(struct sock *sk, int flags) { return 0; }
int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg) { return -ENOIOCTLCMD; }
void tcp_shutdown(struct sock *sk, int how) {}
int tcp_setsockopt(struct sock *sk, int level, int name, char *value, int len)
{
	// Level 6 is TCP itself, for which no option is known.
	return level == 6 ? -ENOPROTOOPT : inet_csk(sk)->af_ops->setsockopt(sk, level, name, value, len);
}
int tcp_getsockopt(struct sock *sk, int level, int name, char *value, int *len)
{
	return level == 6 ? -ENOPROTOOPT : inet_csk(sk)->af_ops->getsockopt(sk, level, name, value, len);
}
int compat_tcp_setsockopt(struct sock *sk, int level, int name, char *value, int len)
{
	return tcp_setsockopt(sk, level, name, value, len);
}
int compat_tcp_getsockopt(struct sock *sk, int level, int name, char *value, int *len)
{
	return tcp_getsockopt(sk, level, name, value, len);
}
int tcp_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int nonblock, int flags,
		int *addr_len)
{
	return -ENOTCONN;
}
int tcp_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size) { return -EPIPE; }
ssize_t tcp_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags) { return -EPIPE; }
// No event is ever reported ready, so a poller waits until its timeout or another descriptor.
unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait) { return 0; }
ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			unsigned int flags)
{
	return -ENOTCONN;
}
} // extern "C"
