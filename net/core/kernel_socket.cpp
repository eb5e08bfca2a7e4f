// The socket interface of kernel code: the family operations driven with
// kernel buffers, so block drivers, file systems and the routing users need
// not lift the address limit themselves.
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/module.h>
#include <quarn/net.h>
#include <quarn/sock.h>
#include <quarn/uaccess.h>

EXTERN_C_BEGIN

int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct iovec *vec, size_t count, size_t size)
{
	kernel_limit_guard kernel_buffers;
	msg->msg_iov = vec;
	msg->msg_iovlen = count;
	return sock_sendmsg(sock, msg, size);
}
EXPORT_SYMBOL(kernel_sendmsg);

int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct iovec *vec, size_t count, size_t size, int flags)
{
	kernel_limit_guard kernel_buffers;
	msg->msg_iov = vec;
	msg->msg_iovlen = count;
	return sock_recvmsg(sock, msg, size, flags);
}
EXPORT_SYMBOL(kernel_recvmsg);

int kernel_bind(struct socket *sock, struct sockaddr *addr, int len) { return sock->ops->bind(sock, addr, len); }
EXPORT_SYMBOL(kernel_bind);

int kernel_listen(struct socket *sock, int backlog) { return sock->ops->listen(sock, backlog); }
EXPORT_SYMBOL(kernel_listen);

int kernel_connect(struct socket *sock, struct sockaddr *addr, int len, int flags)
{
	return sock->ops->connect(sock, addr, len, flags);
}
EXPORT_SYMBOL(kernel_connect);

int kernel_accept(struct socket *sock, struct socket **newsock, int flags)
{
	struct sock *sk = sock->sk;
	if (int err = sock_create_lite(sk->family, sk->type, sk->protocol, newsock); err < 0)
		return err;
	// The family's release belongs to the new socket only once it holds a
	// connection: a failed accept leaves nothing for it to release.
	if (int err = sock->ops->accept(sock, *newsock, flags); err < 0) {
		sock_release(*newsock);
		*newsock = nullptr;
		return err;
	}
	(*newsock)->ops = sock->ops;
	(void)try_module_get(sock->ops->owner);
	return 0;
}
EXPORT_SYMBOL(kernel_accept);

int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *len)
{
	return sock->ops->getname(sock, addr, len, 0);
}
EXPORT_SYMBOL(kernel_getsockname);

int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *len)
{
	return sock->ops->getname(sock, addr, len, 1);
}
EXPORT_SYMBOL(kernel_getpeername);

int kernel_getsockopt(struct socket *sock, int level, int name, char *value, int *len)
{
	// The one place kernel buffers go into the user slots: the guard
	// widens the copies' limit to the kernel's for the call.
	kernel_limit_guard kernel_buffers;
	user_inout<char> uvalue(value);
	user_inout<int> ulen(len);
	if (level == SOL_SOCKET)
		return sock_getsockopt_core(sock, level, name, uvalue, ulen);
	return sock->ops->getsockopt(sock, level, name, uvalue, ulen);
}
EXPORT_SYMBOL(kernel_getsockopt);

int kernel_setsockopt(struct socket *sock, int level, int name, char *value, int len)
{
	kernel_limit_guard kernel_buffers; // as in kernel_getsockopt
	user_in<char> uvalue(value);
	if (level == SOL_SOCKET)
		return sock_setsockopt(sock, level, name, uvalue, len);
	return sock->ops->setsockopt(sock, level, name, uvalue, len);
}
EXPORT_SYMBOL(kernel_setsockopt);

ssize_t kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	if (sock->ops->sendpage)
		return sock->ops->sendpage(sock, page, offset, size, flags);
	return sock_no_sendpage(sock, page, offset, size, flags);
}
EXPORT_SYMBOL(kernel_sendpage);

int kernel_sock_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	kernel_limit_guard kernel_buffers;
	return sock->ops->ioctl(sock, cmd, arg);
}
EXPORT_SYMBOL(kernel_sock_ioctl);

int kernel_sock_shutdown(struct socket *sock, int how) { return sock->ops->shutdown(sock, how); }
EXPORT_SYMBOL(kernel_sock_shutdown);

void sk_release_kernel(struct sock *sk)
{
	if (!sk || !sk->socket)
		return;
	// The release drops the last socket reference; ours keeps the sock
	// until it points at a namespace it holds a reference on.
	sock_hold(sk);
	sock_release(sk->socket);
	sk->net = get_net(&init_net);
	sock_put(sk);
}
EXPORT_SYMBOL(sk_release_kernel);

EXTERN_C_END
