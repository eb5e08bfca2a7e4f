// Loopback connections between kernel sockets for the TCP suites.
#include "tcp_loopback.h"
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/inet_abi.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/uaccess.h>
#include <quarn/uio.h>

namespace {

// Gives a test a connected client and server over 127.0.0.1. tcp_loopback_open starts the loopback
// device, then listens, connects and accepts in one thread; tcp_loopback_close releases the
// sockets and puts the device flags back. A successful open must be paired with a close, while an
// open that fails has already undone its own work.
struct inet_sockaddr_record loopback_addr(u16 port)
{
	struct inet_sockaddr_record a = {};
	a.family = AF_INET;
	a.port = (u16)(port >> 8 | port << 8);
	a.addr = __builtin_bswap32(0x7f000001);
	return a;
}

} // namespace

EXTERN_C_BEGIN

int tcp_loopback_open(struct tcp_loopback *lo, u16 port)
{
	*lo = {};
	struct netdevice *dev = init_net.loopback_dev;
	rtnl_lock();
	// Saved before IFF_UP is added, so that closing can return the device to the state it was
	// found in.
	lo->lo_flags = dev->flags;
	// 127.0.0.1 comes with the device's start.
	int err = dev_change_flags(dev, dev->flags | IFF_UP);
	rtnl_unlock();
	if (err)
		return err;
	struct inet_sockaddr_record a = loopback_addr(port);
	auto *addr = reinterpret_cast<struct sockaddr *>(&a);
	err = sock_create_kern(AF_INET, SOCK_STREAM, 0, &lo->listener);
	if (!err)
		err = lo->listener->ops->bind(lo->listener, addr, sizeof(a));
	if (!err)
		err = lo->listener->ops->listen(lo->listener, 1);
	if (!err)
		err = sock_create_kern(AF_INET, SOCK_STREAM, 0, &lo->client);
	if (!err)
		err = lo->client->ops->connect(lo->client, addr, sizeof(a), 0);
	if (!err)
		err = sock_create_lite(AF_INET, SOCK_STREAM, 0, &lo->server);
	if (!err) {
		// sock_create_lite makes a socket without operations, so the listener's are lent to it
		// before accept attaches the connection.
		lo->server->ops = lo->listener->ops;
		err = lo->listener->ops->accept(lo->listener, lo->server, 0);
	}
	if (err)
		tcp_loopback_close(lo);
	return err;
}

void tcp_loopback_close(struct tcp_loopback *lo)
{
	// Null entries are skipped, which lets this clean up an open that stopped halfway.
	struct socket **all[] = {&lo->client, &lo->server, &lo->listener};
	for (struct socket **s : all) {
		if (*s)
			sock_release(*s);
		*s = nullptr;
	}
	rtnl_lock();
	(void)dev_change_flags(init_net.loopback_dev, lo->lo_flags);
	rtnl_unlock();
}

int tcp_loopback_send(struct socket *sock, const void *buf, size_t len)
{
	// The buffer is kernel memory, which the user-address check would refuse without the raised
	// limit.
	kernel_limit_guard g;
	struct iovec iov = {const_cast<void *>(buf), len};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	return sock_sendmsg(sock, &msg, len);
}

EXTERN_C_END
