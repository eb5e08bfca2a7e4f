// Socket operations for families that leave options and receives to the
// transport.
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/ktime.h>
#include <quarn/net.h>
#include <quarn/scm.h>
#include <quarn/sock.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>

// Forwards socket calls straight to the handlers of the sock's protocol, adapting only the receive
// flags and the address length.
EXTERN_C_BEGIN

int sock_common_setsockopt(struct socket *sock, int level, int name, user_in<char> value, int len)
{
	struct sock *sk = sock->sk;
	return sk->prot->setsockopt(sk, level, name, value, len);
}
EXPORT_SYMBOL(sock_common_setsockopt);

int sock_common_getsockopt(struct socket *sock, int level, int name, user_inout<char> value, user_inout<int> len)
{
	struct sock *sk = sock->sk;
	return sk->prot->getsockopt(sk, level, name, value, len);
}
EXPORT_SYMBOL(sock_common_getsockopt);

int sock_common_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;
	// MSG_DONTWAIT is split off into its own argument, and the protocol sees the other flags
	// without it.
	int err = sk->prot->recvmsg(iocb, sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
	// addr_len began at 0, so a protocol that stores no address yields a zero length; on error
	// msg_namelen is left alone.
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}
EXPORT_SYMBOL(sock_common_recvmsg);


EXTERN_C_END
