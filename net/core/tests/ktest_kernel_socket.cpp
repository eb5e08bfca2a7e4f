// Kernel code's socket calls over the loopback device: a TCP connection
// and UDP datagrams made, sent and received with kernel buffers only.
#include <net/net_namespace.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/inet_abi.h>
#include <quarn/ktest.h>
#include <quarn/mm_types.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/sched.h>
#include <quarn/sock.h>
#include <quarn/string.h>

namespace {

// Runs the kernel-side socket calls end to end and checks each result against values worked out
// beforehand. The two inet tests bring loopback up for their scope, bind fixed ports and pass
// bytes between sockets owned by the same thread, so data is sent before the call that receives
// it. The local-datagram test sends a page the same way, and the namespace test follows reference
// counts around a socket's release. A failed expectation does not leave the function, so the tests
// check their pointers themselves before going on.
constexpr int sol_tcp = 6, tcp_no_delay = 1;

struct inet_sockaddr_record loopback(u16 port)
{
	struct inet_sockaddr_record a = {};
	a.family = AF_INET;
	// Port and address are stored in network byte order, and the unconditional swap assumes a
	// little-endian processor: 47104 is 0xb800 and is stored as 0x00b8. Comparisons further down
	// can therefore use the fields as they stand.
	a.port = __builtin_bswap16(port);
	a.addr = __builtin_bswap32(0x7f000001);
	return a;
}

struct sockaddr *sa(void *a) { return static_cast<struct sockaddr *>(a); }

// The loopback device up for the scope, as it was afterwards.
class loopback_up {
public:
	loopback_up() : dev_(init_net.loopback_dev)
	{
		// The flags are read and changed under one hold of the lock, so the saved value is the
		// state just before the change. The lock is not kept for the scope; the test body runs
		// without it.
		rtnl_lock();
		flags_ = dev_->flags;
		err_ = dev_change_flags(dev_, flags_ | IFF_UP);
		rtnl_unlock();
	}
	// Runs on early returns too. A device that was already up stays up, because the saved flags
	// contain IFF_UP then.
	~loopback_up()
	{
		rtnl_lock();
		(void)dev_change_flags(dev_, flags_);
		rtnl_unlock();
	}
	int err() const { return err_; }

private:
	struct netdevice *dev_;
	unsigned int flags_;
	// A constructor has no return value, so the result of raising the device waits here for the
	// test's first expectation.
	int err_;
};

// The factor 7 is odd, so the bytes repeat only after 256 positions: 0 gives 3, 1 gives 10, 37
// gives 262 - 256 = 6. Data shifted by anything but a multiple of 256 fails its comparison.
unsigned char pattern(size_t i) { return (unsigned char)(i * 7 + 3); }

// Null slots are skipped, so a test can pass its whole array after only some of the sockets were
// made.
void release_all(struct socket *const *socks, int n)
{
	for (int i = 0; i < n; i++)
		if (socks[i])
			sock_release(socks[i]);
}

// MSG_WAITALL keeps a stream receive going until len bytes have come or the stream ends; at the
// end of the stream the result is 0.
int recv_exact(struct socket *sock, void *buf, size_t len)
{
	struct iovec v = {buf, len};
	struct msghdr msg = {};
	return kernel_recvmsg(sock, &msg, &v, 1, len, MSG_WAITALL);
}

void tcp_connects_sends_and_receives(struct ktest *t)
{
	loopback_up lo;
	KEXPECT_EQ(t, lo.err(), 0);
	struct socket *listener = nullptr, *client = nullptr, *server = nullptr;
	struct inet_sockaddr_record at = loopback(47104);
	KEXPECT_EQ(t, sock_create_kern(AF_INET, SOCK_STREAM, 0, &listener), 0);
	if (!listener)
		return;
	KEXPECT_EQ(t, kernel_bind(listener, sa(&at), sizeof(at)), 0);
	KEXPECT_EQ(t, kernel_listen(listener, 4), 0);

	// Nothing pending: a non-blocking accept leaves no socket behind.
	int in_use = sockets_in_use_count();
	// A non-null start value shows that the failing accept itself stores null; the pointer is
	// never followed.
	struct socket *none = reinterpret_cast<struct socket *>(1);
	KEXPECT_EQ(t, kernel_accept(listener, &none, O_NONBLOCK), -EAGAIN);
	KEXPECT(t, none == nullptr);
	KEXPECT_EQ(t, sockets_in_use_count(), in_use);

	KEXPECT_EQ(t, sock_create_kern(AF_INET, SOCK_STREAM, 0, &client), 0);
	// This returns before anyone accepts, because the listener's backlog holds the finished
	// connection. That lets one thread connect first and accept afterwards.
	KEXPECT_EQ(t, kernel_connect(client, sa(&at), sizeof(at), 0), 0);
	KEXPECT_EQ(t, kernel_accept(listener, &server, 0), 0);
	// The array copies the pointers, so it must be filled after the calls that set them.
	struct socket *all[] = {client, server, listener};
	if (!client || !server) {
		release_all(all, 3);
		return;
	}
	KEXPECT(t, server->ops == listener->ops);

	// Each end's name is the other's peer.
	struct inet_sockaddr_record name = {}, peer = {};
	// The length goes in as the room available and comes out as the bytes stored, so it is set
	// again before each call.
	int len = sizeof(name);
	KEXPECT_EQ(t, kernel_getsockname(client, sa(&name), &len), 0);
	KEXPECT_EQ(t, len, (int)sizeof(name));
	len = sizeof(peer);
	KEXPECT_EQ(t, kernel_getpeername(server, sa(&peer), &len), 0);
	// The client was never bound, so its port was picked during connect and can only be checked
	// for being nonzero.
	KEXPECT(t, name.addr == at.addr && name.port != 0);
	KEXPECT(t, peer.addr == name.addr && peer.port == name.port);
	len = sizeof(peer);
	KEXPECT_EQ(t, kernel_getpeername(client, sa(&peer), &len), 0);
	KEXPECT(t, peer.addr == at.addr && peer.port == at.port);

	// Options of both levels through kernel values.
	int on = 1, value = 0, type = 0;
	len = sizeof(value);
	KEXPECT_EQ(t, kernel_setsockopt(client, sol_tcp, tcp_no_delay, (char *)&on, sizeof(on)), 0);
	KEXPECT_EQ(t, kernel_getsockopt(client, sol_tcp, tcp_no_delay, (char *)&value, &len), 0);
	KEXPECT_EQ(t, value, 1);
	len = sizeof(type);
	KEXPECT_EQ(t, kernel_getsockopt(client, SOL_SOCKET, SO_TYPE, (char *)&type, &len), 0);
	KEXPECT_EQ(t, type, SOCK_STREAM);

	// Two vectors out, three in, then a page's middle.
	static unsigned char out[3000], in[3000];
	for (size_t i = 0; i < sizeof(out); i++)
		out[i] = pattern(i);
	// The send splits at 1200 and the receive at 1000 and 2000, so the sender's boundary falls
	// inside the second receive vector.
	struct iovec ov[] = {{out, 1200}, {out + 1200, 1800}};
	struct msghdr msg = {};
	KEXPECT_EQ(t, kernel_sendmsg(client, &msg, ov, 2, sizeof(out)), (int)sizeof(out));
	struct iovec iv[] = {{in, 1000}, {in + 1000, 1000}, {in + 2000, 1000}};
	msg = {};
	KEXPECT_EQ(t, kernel_recvmsg(server, &msg, iv, 3, sizeof(in), MSG_WAITALL), (int)sizeof(in));
	KEXPECT_EQ(t, memcmp(in, out, sizeof(in)), 0);

	struct page *page = alloc_page(GFP_KERNEL);
	KEXPECT(t, page != nullptr);
	if (page) {
		auto *p = static_cast<unsigned char *>(page_address(page));
		for (size_t i = 0; i < PAGE_SIZE; i++)
			p[i] = pattern(i);
		// Takes bytes 100 to 599 of the page; the first is pattern(100), 703 modulo 256, or 191.
		KEXPECT_EQ(t, kernel_sendpage(client, page, 100, 500, 0), (ssize_t)500);
		// Clears the bytes of the earlier receive so that they cannot stand in for the page's.
		memset(in, 0, sizeof(in));
		KEXPECT_EQ(t, recv_exact(server, in, 500), 500);
		KEXPECT_EQ(t, memcmp(in, p + 100, 500), 0);
	}

	// The client's shut-down send side ends the server's stream.
	KEXPECT_EQ(t, kernel_sock_shutdown(client, SHUT_WR), 0);
	KEXPECT_EQ(t, recv_exact(server, in, 10), 0);
	release_all(all, 3);
	// The page is kept until the sockets are gone, as a page send may queue the page itself
	// instead of a copy.
	if (page)
		__free_page(page);
}

void udp_datagrams_carry_their_source(struct ktest *t)
{
	loopback_up lo;
	KEXPECT_EQ(t, lo.err(), 0);
	struct socket *a = nullptr, *b = nullptr;
	KEXPECT_EQ(t, sock_create_kern(AF_INET, SOCK_DGRAM, 0, &a), 0);
	KEXPECT_EQ(t, sock_create_kern(AF_INET, SOCK_DGRAM, 0, &b), 0);
	struct socket *all[] = {a, b};
	if (!a || !b) {
		release_all(all, 2);
		return;
	}
	struct inet_sockaddr_record at_a = loopback(47105), at_b = loopback(47106);
	KEXPECT_EQ(t, kernel_bind(a, sa(&at_a), sizeof(at_a)), 0);
	KEXPECT_EQ(t, kernel_bind(b, sa(&at_b), sizeof(at_b)), 0);

	static const char hello[] = "datagram through the kernel interface";
	// The size counts the terminating zero: 37 characters make a 38-byte datagram. The cast is
	// needed because iovec has no const base; a send only reads it.
	struct iovec v = {const_cast<char *>(hello), sizeof(hello)};
	struct msghdr msg = {};
	// Socket a is not connected yet, so the message itself must name its destination.
	msg.msg_name = &at_b;
	msg.msg_namelen = sizeof(at_b);
	KEXPECT_EQ(t, kernel_sendmsg(a, &msg, &v, 1, sizeof(hello)), (int)sizeof(hello));

	// The ioctl's answer goes to a kernel integer.
	int pending = -1;
	KEXPECT_EQ(t, kernel_sock_ioctl(b, FIONREAD, (unsigned long)&pending), 0);
	KEXPECT_EQ(t, pending, (int)sizeof(hello));

	char got[64] = {};
	struct inet_sockaddr_record from = {};
	struct iovec r = {got, sizeof(got)};
	msg = {};
	// For a receive the name is an output: the sender's address is stored here, and msg_namelen
	// changes from room to length.
	msg.msg_name = &from;
	msg.msg_namelen = sizeof(from);
	KEXPECT_EQ(t, kernel_recvmsg(b, &msg, &r, 1, sizeof(got), 0), (int)sizeof(hello));
	KEXPECT_EQ(t, memcmp(got, hello, sizeof(hello)), 0);
	KEXPECT_EQ(t, msg.msg_namelen, (int)sizeof(from));
	KEXPECT(t, from.addr == at_a.addr && from.port == at_a.port);

	// Empty and not waiting: the family's -EAGAIN.
	r = {got, sizeof(got)};
	msg = {};
	KEXPECT_EQ(t, kernel_recvmsg(b, &msg, &r, 1, sizeof(got), MSG_DONTWAIT), -EAGAIN);

	// A page's bytes as one datagram to the connected peer.
	KEXPECT_EQ(t, kernel_connect(a, sa(&at_b), sizeof(at_b), 0), 0);
	struct page *page = alloc_page(GFP_KERNEL);
	KEXPECT(t, page != nullptr);
	if (page) {
		auto *p = static_cast<unsigned char *>(page_address(page));
		for (size_t i = 0; i < PAGE_SIZE; i++)
			p[i] = pattern(i);
		// A page send has no address argument, so it depends on the connect above. Bytes 10 to 49
		// go out as one datagram.
		KEXPECT_EQ(t, kernel_sendpage(a, page, 10, 40, 0), (ssize_t)40);
		r = {got, sizeof(got)};
		msg = {};
		KEXPECT_EQ(t, kernel_recvmsg(b, &msg, &r, 1, sizeof(got), 0), 40);
		KEXPECT_EQ(t, memcmp(got, p + 10, 40), 0);
		__free_page(page);
	}
	release_all(all, 2);
}

// A family without a page path (local datagrams) sends the page's bytes
// as an ordinary message.
void sendpage_falls_back_to_a_send(struct ktest *t)
{
	struct socket *a = nullptr, *b = nullptr;
	KEXPECT_EQ(t, sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &a), 0);
	KEXPECT_EQ(t, sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &b), 0);
	struct socket *all[] = {a, b};
	struct page *page = alloc_page(GFP_KERNEL);
	if (!a || !b || !page) {
		KEXPECT(t, page != nullptr);
		release_all(all, 2);
		if (page)
			__free_page(page);
		return;
	}
	struct sockaddr_un at = {};
	at.sun_family = AF_UNIX;
	static const char abstract[] = "\0ktest-kernel-socket";
	// The leading zero byte puts the name in the abstract space, with no file behind it. Such a
	// name is delimited by its length, so the literal's own terminator is left off: 1 + 19 = 20
	// bytes are copied, and len counts the same 20 after the family.
	memcpy(at.sun_path, abstract, sizeof(abstract) - 1);
	int len = (int)(offsetof(struct sockaddr_un, sun_path) + sizeof(abstract) - 1);
	KEXPECT_EQ(t, kernel_bind(b, sa(&at), len), 0);
	KEXPECT_EQ(t, kernel_connect(a, sa(&at), len, 0), 0);
	auto *p = static_cast<unsigned char *>(page_address(page));
	for (size_t i = 0; i < PAGE_SIZE; i++)
		p[i] = pattern(i);
	// The range ends exactly at the page's last byte, which tests the upper edge of offset plus
	// size.
	KEXPECT_EQ(t, kernel_sendpage(a, page, PAGE_SIZE - 300, 300, 0), (ssize_t)300);
	static unsigned char got[512];
	struct iovec r = {got, sizeof(got)};
	struct msghdr msg = {};
	// The local send has queued its datagram by the time it returns, so a receive that does not
	// wait finds it. The 512-byte buffer is larger than the message, so 300 is the datagram's real
	// size.
	KEXPECT_EQ(t, kernel_recvmsg(b, &msg, &r, 1, sizeof(got), MSG_DONTWAIT), 300);
	KEXPECT_EQ(t, memcmp(got, p + PAGE_SIZE - 300, 300), 0);
	release_all(all, 2);
	__free_page(page);
}

// A kernel socket that gave up its namespace reference (a namespace's own
// socket) is released without dropping a reference it does not hold.
void release_of_a_socket_without_its_namespace_reference(struct ktest *t)
{
	struct net_namespace *net = netns_copy(CLONE_NEWNET, &init_net);
	KEXPECT(t, !IS_ERR(net));
	if (IS_ERR(net))
		return;
	int before = atomic_read(&net->count), init_before = atomic_read(&init_net.count);
	struct socket *sock = nullptr;
	KEXPECT_EQ(t, net_sock_create_kern(net, AF_INET, SOCK_DGRAM, 0, &sock), 0);
	if (sock) {
		KEXPECT_EQ(t, atomic_read(&net->count), before + 1);
		// Gives up the socket's reference by hand. If before is 1, the count goes 2 after
		// creation, 1 here, and must still be 1 after the release. The test's own reference keeps
		// the namespace alive for the later reads.
		put_net(net);
		sk_release_kernel(sock->sk);
	}
	KEXPECT_EQ(t, atomic_read(&net->count), before);
	// A release that took or dropped a reference on the initial namespace instead would show in
	// this count.
	KEXPECT_EQ(t, atomic_read(&init_net.count), init_before);
	sk_release_kernel(nullptr); // nothing to release
	put_net(net);
}

} // namespace

KTEST_SUITE(kernel_socket, "kernel_socket", KTEST_LATE,
	    {"tcp connects, sends and receives", tcp_connects_sends_and_receives},
	    {"udp datagrams carry their source", udp_datagrams_carry_their_source},
	    {"sendpage falls back to a send", sendpage_falls_back_to_a_send},
	    {"release of a socket without its namespace reference", release_of_a_socket_without_its_namespace_reference});
