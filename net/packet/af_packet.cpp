// Link-level packet sockets (family 17): copies of the frames of one
// protocol, or of all, on one device or every device of the namespace,
// and frames sent whole (type 3) or as payload under the device's header
// (type 2); the old type 10 names devices and keeps the link header.
#include <quarn/etherdevice.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <quarn/bottom_half.h>
#include <quarn/bug.h>
#include <quarn/poll.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/net.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/filter.h>
#include <quarn/scm.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

namespace {

constexpr int SOL_PACKET = 263;
enum { PACKET_ADD_MEMBERSHIP = 1, PACKET_DROP_MEMBERSHIP = 2, PACKET_STATISTICS = 6, PACKET_AUXDATA = 8,
       PACKET_ORIGDEV = 9 };
enum { PACKET_MR_MULTICAST = 0, PACKET_MR_PROMISC = 1, PACKET_MR_ALLMULTI = 2 };

struct link_sockaddr {
	u16 family;
	u16 protocol;
	int ifindex;
	u16 hatype;
	u8 pkttype;
	u8 halen;
	u8 addr[8];
};
// Callers in user space pass and receive this layout as it stands. addr begins at offset 12, which
// is the 12 in the address-length sums further down.
static_assert(sizeof(link_sockaddr) == 20);

struct packet_mreq_long {
	int ifindex;
	u16 type;
	u16 alen;
	u8 address[32];
};
static_assert(sizeof(packet_mreq_long) == 40);

// One request made of a device. count is the number of times the same request was added; the
// device is told only of the first add and of the last drop.
struct membership {
	membership *next;
	int ifindex;
	int count;
	u16 type, alen;
	u8 addr[32];
};

// sk must stay the first member, since pkt_sk casts the one pointer to the other. References on
// the socket: one from its creation, one for the namespace's list, one while the hook is running,
// and one for each frame pkt_rcv has queued.
struct pkt_sock {
	struct sock sk;
	u32 queued, dropped; // under the receive queue's lock
	struct ptype hook;
	spinlock_t bind_lock;
	// running goes with the registered hook and its reference. num is kept when a device goes
	// down, so that packet_notifier can start the tap again once it is up.
	bool running, auxdata, report_orig_dev;
	// 0 stands for every device, and -1 for a bound device that has since been unregistered.
	int ifindex;
	u16 num;
	membership *memberships; // under rtnl
	struct hlist_node list; // on its namespace's list, under its sklist_lock
};

// The old type's address: the device by name.
struct named_sockaddr {
	u16 family;
	char device[14];
	u16 protocol;
};
static_assert(sizeof(named_sockaddr) == 18);

// What a queued frame keeps in its control area.
struct pkt_cb {
	// The length before the filter's cut. Only pkt_rcv sets it; type 10 sockets have no setsockopt
	// to turn on auxdata, which reads it.
	u32 origlen;
	union {
		link_sockaddr addr;
		named_sockaddr named;
	};
};
static_assert(sizeof(pkt_cb) <= sizeof(((struct skbuff *)nullptr)->control));

pkt_sock *pkt_sk(struct sock *sk) { return (pkt_sock *)sk; }
pkt_cb *cb_of(struct skbuff *skb) { return (pkt_cb *)skb->control; }

constinit struct transport_protocol packet_proto = {.obj_size = sizeof(pkt_sock), .name = "PACKET"};

// The sockets core wakes readers under a plain lock that this family's
// receive softirq also takes: process-context callers keep bottom halves
// off around it.
struct bh_off {
	bh_off() { local_bh_disable(); }
	~bh_off() { local_bh_enable(); }
};

void report_down(struct sock *sk)
{
	sk->err = ENETDOWN;
	if (!test_bit(SOCK_DEAD, &sk->flags))
		sk->error_report(sk);
}

void packet_rfree(struct skbuff *skb)
{
	// Gives back what pkt_rcv charged and the reference it took, so true_size must not change
	// while the frame is queued. The charge goes first, because the put may free the socket.
	atomic_sub((int)skb->true_size, &skb->sk->recv_alloc);
	sock_put(skb->sk);
}

void drop_counted(pkt_sock *po, struct skbuff *skb)
{
	{
		irqsave_guard g(po->sk.recv_queue.lock);
		po->dropped++;
	}
	kfree_skb(skb);
}

// The bytes of the frame the socket's filter keeps: all without a filter,
// 0 to drop it.
unsigned int run_filter(struct sock *sk, const struct skbuff *skb)
{
	unsigned int keep = skb->len;
	bh_off b;
	rcu_read_lock();
	// The filter's answer is a byte count and can only shorten: for a frame of 1514 bytes an
	// answer of 96 keeps 96, and 65535 keeps 1514. The read lock keeps the filter from being freed
	// while it runs.
	if (struct attached_filter *fp = rcu_dereference(sk->filter)) {
		unsigned int res = sk_run_filter(skb, fp->insns, (int)fp->len);
		if (res < keep)
			keep = res;
	}
	rcu_read_unlock();
	return keep;
}

// A queued frame outlives the route and the connection it came with.
void drop_route_and_conntrack(struct skbuff *skb)
{
	if (skb->route) {
		dst_release(skb->route);
		skb->route = nullptr;
	}
	if (skb->ct_entry) {
		nf_conntrack_put(skb->ct_entry);
		skb->ct_entry = nullptr;
	}
}

// Owns the reference to skb it is handed: each path either frees the frame or queues it, and the
// result is 0 in both cases. The order is to make the frame private, place its start, filter,
// check the receive buffer, note the address, trim, then charge and queue.
int pkt_rcv(struct skbuff *skb, struct netdevice *dev, struct ptype *pt, struct netdevice *orig_dev)
{
	auto *po = (pkt_sock *)pt->af_packet_priv;
	struct sock *sk = &po->sk;
	// A hook bound to no device is not tied to a namespace, so frames from others are turned away
	// here.
	if (skb->pkt_class == PACKET_LOOPBACK || dev->net != sk->net) {
		kfree_skb(skb);
		return 0;
	}
	// A private copy: every tap but the last shares the frame.
	if (atomic_read(&skb->users) != 1) {
		// The code below moves data and len and writes the control area, which would spoil the
		// frame for other holders. A failed copy counts as a drop.
		struct skbuff *copy = skb_copy(skb, GFP_ATOMIC);
		kfree_skb(skb);
		if (!copy) {
			irqsave_guard g(sk->recv_queue.lock);
			po->dropped++;
			return 0;
		}
		skb = copy;
	}
	skb->dev = dev;
	if (dev->header_ops) {
		if (sk->type == SOCK_RAW) {
			unsigned char *mac = skb_link_header(skb);
			// Received frames start past the link header, and a raw socket wants it back: 1500
			// bytes behind a 14-byte header become 1514. The test leaves alone a frame that
			// already starts at its link header.
			if (mac < skb->data && mac >= skb->head) {
				skb->len += (u32)(skb->data - mac);
				skb->data = mac;
			}
		} else if (skb->pkt_class == PACKET_OUTGOING) {
			unsigned char *nh = skb_network_header(skb);
			// Outgoing frames still start at the link header, so for a socket of type 2 the start
			// moves forward to the payload. Received ones are already there.
			if (nh > skb->data && nh <= skb->head + skb->tail) {
				skb->len -= (u32)(nh - skb->data);
				skb->data = nh;
			}
		}
	}
	unsigned int snaplen = run_filter(sk, skb);
	if (!snaplen) {
		kfree_skb(skb);
		return 0;
	}
	// Checked after the filter, so frames the filter rejects are not counted as dropped. The limit
	// itself is already too much: the sum must stay below recv_buf.
	if ((u32)atomic_read(&sk->recv_alloc) + skb->true_size >= (u32)sk->recv_buf) {
		drop_counted(po, skb);
		return 0;
	}
	pkt_cb *cb = cb_of(skb);
	cb->origlen = skb->len;
	cb->addr = {};
	cb->addr.family = AF_PACKET;
	cb->addr.hatype = dev->type;
	cb->addr.protocol = skb->protocol;
	cb->addr.pkttype = skb->pkt_class;
	cb->addr.ifindex = po->report_orig_dev ? orig_dev->ifindex : dev->ifindex;
	if (dev->header_ops && dev->header_ops->parse) {
		// The parser may write up to MAX_ADDR_LEN bytes, more than the 8 that addr holds, so it
		// fills a full-sized array and the rest is cut off.
		u8 ha[MAX_ADDR_LEN];
		int n = dev->header_ops->parse(skb, ha);
		if (n > 8)
			n = 8;
		if (n > 0) {
			memcpy(cb->addr.addr, ha, (size_t)n);
			cb->addr.halen = (u8)n;
		}
	}
	// Comes after origlen was noted, so the reader can still learn the full length. The trim can
	// fail, and then the frame counts as dropped.
	if (snaplen < skb->len && skb_trim_any(skb, snaplen)) {
		drop_counted(po, skb);
		return 0;
	}
	// The earlier owner's destructor must run before sk and destructor are overwritten, or its
	// charge would never be returned.
	if (skb->destructor)
		skb->destructor(skb);
	sock_hold(sk);
	skb->sk = sk;
	skb->destructor = packet_rfree;
	atomic_add((int)skb->true_size, &sk->recv_alloc);
	// The queued frame holds no reference on the device, which may be gone before anyone reads it;
	// the address keeps just the index.
	skb->dev = nullptr;
	drop_route_and_conntrack(skb);
	{
		// A separate hold of the lock, because skb_queue_tail takes the same lock itself.
		irqsave_guard g(sk->recv_queue.lock);
		po->queued++;
	}
	skb_queue_tail(&sk->recv_queue, skb);
	sk->data_ready(sk, (int)skb->len);
	return 0;
}

// Type 10: the whole frame from its link header, addressed by device name.
int pkt_rcv_named(struct skbuff *skb, struct netdevice *dev, struct ptype *pt, struct netdevice *)
{
	auto *po = (pkt_sock *)pt->af_packet_priv;
	struct sock *sk = &po->sk;
	if (skb->pkt_class == PACKET_LOOPBACK || dev->net != sk->net) {
		kfree_skb(skb);
		return 0;
	}
	if (atomic_read(&skb->users) != 1) {
		struct skbuff *copy = skb_copy(skb, GFP_ATOMIC);
		kfree_skb(skb);
		if (!copy)
			return 0;
		skb = copy;
	}
	drop_route_and_conntrack(skb);
	unsigned char *mac = skb_link_header(skb);
	// As in pkt_rcv, the start moves back over the link header, but here for each frame, whatever
	// header_ops says.
	if (mac < skb->data && mac >= skb->head) {
		skb->len += (u32)(skb->data - mac);
		skb->data = mac;
	}
	named_sockaddr *spkt = &cb_of(skb)->named;
	*spkt = {};
	// The family field carries the device's hardware type, not AF_PACKET.
	spkt->family = dev->type;
	strlcpy(spkt->device, dev->name, sizeof(spkt->device));
	spkt->protocol = skb->protocol;
	// A nonzero result means the frame was not queued and still belongs to this function.
	if (sock_queue_rcv_skb(sk, skb))
		kfree_skb(skb);
	return 0;
}

// Starts the tap; bind_lock held.
void tap_start(pkt_sock *po)
{
	dev_add_pack(&po->hook);
	// This is the hook's own reference; whoever stops the tap clears running and puts it.
	sock_hold(&po->sk);
	po->running = true;
}

int pkt_do_bind(struct sock *sk, struct netdevice *dev, u16 protocol)
{
	pkt_sock *po = pkt_sk(sk);
	lock_sock(sk);
	_spin_lock(&po->bind_lock);
	// A running tap is stopped before the hook's type and dev are rewritten, since both decide
	// which frames it is given.
	if (po->running) {
		po->running = false;
		po->num = 0;
		// The lock is let go for dev_remove_pack, which can wait for receivers still in the hook.
		// running is already false by then, so packet_notifier will not remove the hook a second
		// time.
		_spin_unlock(&po->bind_lock);
		dev_remove_pack(&po->hook);
		sock_put(sk);
		_spin_lock(&po->bind_lock);
	}
	po->num = protocol;
	po->hook.type = protocol;
	po->hook.dev = dev;
	po->ifindex = dev ? dev->ifindex : 0;
	// Protocol 0 leaves the socket bound but deaf. With a device that is down the bind still
	// succeeds: the error is reported on the socket, num and ifindex stay set, and packet_notifier
	// starts the tap on NETDEV_UP.
	if (protocol) {
		if (!dev || (dev->flags & IFF_UP)) {
			tap_start(po);
		} else {
			_spin_unlock(&po->bind_lock);
			{
				bh_off b;
				report_down(sk);
			}
			release_sock(sk);
			return 0;
		}
	}
	_spin_unlock(&po->bind_lock);
	release_sock(sk);
	return 0;
}

int packet_bind(struct socket *sock, struct sockaddr *uaddr, int len)
{
	if (len < (int)sizeof(link_sockaddr))
		return -EINVAL;
	auto *sll = (link_sockaddr *)uaddr;
	if (sll->family != AF_PACKET)
		return -EINVAL;
	struct sock *sk = sock->sk;
	struct netdevice *dev = nullptr;
	if (sll->ifindex) {
		dev = dev_get_by_index(sk->net, sll->ifindex);
		if (!dev)
			return -ENODEV;
	}
	// The old num is read here, before pkt_do_bind clears it; an address with protocol 0 thus
	// keeps the present one.
	int err = pkt_do_bind(sk, dev, sll->protocol ? sll->protocol : pkt_sk(sk)->num);
	// The hook keeps its device pointer without this reference; packet_notifier clears the pointer
	// when the device is unregistered.
	if (dev)
		dev_put(dev);
	return err;
}

int packet_bind_named(struct socket *sock, struct sockaddr *uaddr, int len)
{
	if (len != (int)sizeof(struct sockaddr))
		return -EINVAL;
	// sa_data may hold 14 characters without a NUL, so a fifteenth byte ends the name.
	char name[15];
	memcpy(name, uaddr->sa_data, 14);
	name[14] = 0;
	struct sock *sk = sock->sk;
	struct netdevice *dev = dev_get_by_name(sk->net, name);
	if (!dev)
		return -ENODEV;
	int err = pkt_do_bind(sk, dev, pkt_sk(sk)->num);
	dev_put(dev);
	return err;
}

int packet_getname_named(struct socket *sock, struct sockaddr *uaddr, int *len, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	pkt_sock *po = pkt_sk(sock->sk);
	uaddr->sa_family = AF_PACKET;
	memset(uaddr->sa_data, 0, 14);
	// Greater than 0 leaves out both the unbound 0 and the -1 of a vanished device; the name then
	// stays empty.
	if (struct netdevice *dev = po->ifindex > 0 ? dev_get_by_index(sock->sk->net, po->ifindex) : nullptr) {
		strncpy(uaddr->sa_data, dev->name, 14);
		dev_put(dev);
	}
	*len = (int)sizeof(struct sockaddr);
	return 0;
}

int packet_getname(struct socket *sock, struct sockaddr *uaddr, int *len, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	pkt_sock *po = pkt_sk(sock->sk);
	auto *sll = (link_sockaddr *)uaddr;
	*sll = {};
	sll->family = AF_PACKET;
	sll->ifindex = po->ifindex;
	sll->protocol = po->num;
	if (struct netdevice *dev = po->ifindex > 0 ? dev_get_by_index(sock->sk->net, po->ifindex) : nullptr) {
		sll->hatype = dev->type;
		// addr has room for 8 bytes. With Ethernet's 6 the reported length is 18; without a device
		// halen is 0 and the length 12.
		sll->halen = dev->addr_len > 8 ? 8 : dev->addr_len;
		memcpy(sll->addr, dev->address, sll->halen);
		dev_put(dev);
	}
	*len = 12 + sll->halen;
	return 0;
}

int packet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	switch (cmd) {
	case 0x5411: {
		int amount = atomic_read(&sk->send_alloc);
		return copy_to_user((void *)arg, &amount, sizeof(amount)) ? -EFAULT : 0;
	}
	case 0x541B: {
		int amount = 0;
		{
			// Reports the first queued frame's length, not the sum of all. The lock keeps a reader
			// from taking and freeing that frame meanwhile; the copy to user space, which may
			// fault, waits until it is released.
			irqsave_guard g(sk->recv_queue.lock);
			if (!skb_queue_empty(&sk->recv_queue))
				amount = (int)sk->recv_queue.next->len;
		}
		return copy_to_user((void *)arg, &amount, sizeof(amount)) ? -EFAULT : 0;
	}
	case 0x8906:
		return sock_get_timestamp(sk, (struct timeval *)arg);
	case 0x8907:
		return sock_get_timestampns(sk, (struct timespec *)arg);
	case 0x890B:
	case 0x890C:
	case 0x8914 ... 0x891C:
	case 0x8953 ... 0x8955:
		// Route, address and ARP requests are IPv4's, and only the initial
		// namespace's IPv4 answers them from here.
		if (sk->net == &init_net)
			return inet_dgram_ops.ioctl(sock, cmd, arg);
		return -ENOIOCTLCMD;
	}
	return -ENOIOCTLCMD;
}

// what is 1 to add the request to the device and -1 to take it back; callers hold rtnl.
int pkt_dev_mc(struct netdevice *dev, membership *m, int what)
{
	switch (m->type) {
	case PACKET_MR_MULTICAST:
		if (what > 0)
			(void)dev_mc_add(dev, m->addr, m->alen, 0);
		else
			(void)dev_mc_delete(dev, m->addr, m->alen, 0);
		return 0;
	case PACKET_MR_PROMISC:
		return dev_set_promiscuity(dev, what);
	case PACKET_MR_ALLMULTI:
		return dev_set_allmulti(dev, what);
	}
	return 0;
}

bool same_membership(const membership *m, const packet_mreq_long *mreq)
{
	// Only the first alen bytes count, so whatever a caller leaves behind the address does not
	// make two requests differ.
	return m->ifindex == mreq->ifindex && m->type == mreq->type && m->alen == mreq->alen &&
	       !memcmp(m->addr, mreq->address, m->alen);
}

int pkt_mc_add(struct sock *sk, const packet_mreq_long *mreq)
{
	pkt_sock *po = pkt_sk(sk);
	rtnl_lock();
	int err = -ENODEV;
	struct netdevice *dev = __dev_get_by_index(sk->net, mreq->ifindex);
	if (dev) {
		err = -EINVAL;
		if (mreq->alen <= dev->addr_len) {
			auto *m = (membership *)kzalloc(sizeof(membership), GFP_KERNEL);
			err = -ENOBUFS;
			if (m) {
				err = 0;
				membership *found = nullptr;
				for (membership *x = po->memberships; x; x = x->next)
					if (same_membership(x, mreq))
						found = x;
				// A repeated request only raises the count and leaves the device alone, so two
				// adds need two drops.
				if (found) {
					found->count++;
					kfree(m);
				} else {
					m->ifindex = mreq->ifindex;
					m->type = mreq->type;
					m->alen = mreq->alen;
					memcpy(m->addr, mreq->address, m->alen);
					m->count = 1;
					m->next = po->memberships;
					po->memberships = m;
					err = pkt_dev_mc(dev, m, 1);
					if (err) {
						// rtnl has been held since the insertion, so m is still the head and
						// taking it off restores the old list.
						po->memberships = m->next;
						kfree(m);
					}
				}
			}
		}
	}
	rtnl_unlock();
	return err;
}

int pkt_mc_drop(struct sock *sk, const packet_mreq_long *mreq)
{
	pkt_sock *po = pkt_sk(sk);
	rtnl_lock();
	int err = -EADDRNOTAVAIL;
	for (membership **pp = &po->memberships; *pp; pp = &(*pp)->next) {
		membership *m = *pp;
		if (!same_membership(m, mreq))
			continue;
		// The device may already be gone; packet_notifier has then withdrawn the request from it,
		// and only the entry is left to free.
		if (--m->count == 0) {
			*pp = m->next;
			if (struct netdevice *dev = __dev_get_by_index(sk->net, m->ifindex))
				(void)pkt_dev_mc(dev, m, -1);
			kfree(m);
		}
		err = 0;
		break;
	}
	rtnl_unlock();
	return err;
}

int packet_setsockopt(struct socket *sock, int level, int name, user_in<char> value, int len)
{
	struct sock *sk = sock->sk;
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	switch (name) {
	case PACKET_ADD_MEMBERSHIP:
	case PACKET_DROP_MEMBERSHIP: {
		// The short form ends after 8 address bytes: 8 + 8 = 16. A longer address needs a longer
		// option, for instance 28 bytes for one of 20; anything beyond 40 is ignored.
		if (len < 16)
			return -EINVAL;
		packet_mreq_long mreq = {};
		if (copy_from((char *)&mreq, value, len < 40 ? (unsigned long)len : 40))
			return -EFAULT;
		// alen comes from the caller and later bounds copies and comparisons, so it must fit the
		// array and also lie within the bytes really passed.
		if (mreq.alen > sizeof(mreq.address) || len < 8 + mreq.alen)
			return -EINVAL;
		return name == PACKET_ADD_MEMBERSHIP ? pkt_mc_add(sk, &mreq) : pkt_mc_drop(sk, &mreq);
	}
	case PACKET_AUXDATA:
	case PACKET_ORIGDEV: {
		int v;
		if (len < (int)sizeof(v))
			return -EINVAL;
		if (copy_from((char *)&v, value, sizeof(v)))
			return -EFAULT;
		(name == PACKET_AUXDATA ? pkt_sk(sk)->auxdata : pkt_sk(sk)->report_orig_dev) = v != 0;
		return 0;
	}
	}
	return -ENOPROTOOPT;
}

int packet_getsockopt(struct socket *sock, int level, int name, user_inout<char> value, user_inout<int> ulen)
{
	struct sock *sk = sock->sk;
	pkt_sock *po = pkt_sk(sk);
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	int len;
	if (copy_from(&len, ulen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	u32 stats[2];
	int flag;
	const void *data;
	switch (name) {
	case PACKET_STATISTICS: {
		irqsave_guard g(sk->recv_queue.lock);
		// The first number includes the drops: 7 queued and 3 dropped give 10 and 3. Reading sets
		// both back to 0 under the same lock, so no frame is lost between two readings.
		stats[0] = po->queued + po->dropped;
		stats[1] = po->dropped;
		po->queued = po->dropped = 0;
		data = stats;
		if (len > (int)sizeof(stats))
			len = sizeof(stats);
		break;
	}
	case PACKET_AUXDATA:
	case PACKET_ORIGDEV:
		flag = name == PACKET_AUXDATA ? po->auxdata : po->report_orig_dev;
		data = &flag;
		if (len > (int)sizeof(flag))
			len = sizeof(flag);
		break;
	default:
		return -ENOPROTOOPT;
	}
	// The statistics were put in stats under the queue lock; the copy to user space may fault, so
	// it happens after the case has let the lock go.
	if (copy_to(ulen, &len) || copy_to(value, (const char *)data, (unsigned long)len))
		return -EFAULT;
	return 0;
}

int packet_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	pkt_sock *po = pkt_sk(sk);
	int ifindex = po->ifindex;
	u16 proto = po->num;
	const u8 *daddr = nullptr;
	auto *sll = (link_sockaddr *)msg->msg_name;
	if (sll) {
		// The structure has room for 8 address bytes, so the second test matters for longer ones:
		// a halen of 9 needs 21 bytes.
		if (msg->msg_namelen < (int)sizeof(link_sockaddr) || msg->msg_namelen < 12 + sll->halen)
			return -EINVAL;
		ifindex = sll->ifindex;
		proto = sll->protocol;
		daddr = sll->addr;
	}
	struct netdevice *dev = dev_get_by_index(sk->net, ifindex);
	if (!dev)
		return -ENXIO;
	int err;
	// Only a raw frame brings its link header along, so only there may len exceed the MTU: 1514
	// for an MTU of 1500 and a 14-byte header, but 1500 for type 2.
	unsigned int reserve = sk->type == SOCK_RAW ? dev->hard_header_len : 0;
	// Headroom for the link header, rounded past the next multiple of 16: a 14-byte header gives
	// 16, one of 16 gives 32.
	unsigned int head = (dev->hard_header_len & ~15u) + 16;
	struct skbuff *skb = nullptr;
	if (!(dev->flags & IFF_UP)) {
		err = -ENETDOWN;
		goto out;
	}
	if (len > dev->mtu + reserve) {
		err = -EMSGSIZE;
		goto out;
	}
	skb = sock_alloc_send_skb(sk, len + head, msg->msg_flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto out;
	skb_reserve_head(skb, head);
	skb_reset_network_header(skb);
	// The header is built in the room reserved in front, before the payload is copied in behind
	// it. daddr is null when the caller gave no address. The creator takes the protocol in host
	// order, hence the swap.
	if (sk->type == SOCK_DGRAM && dev->header_ops &&
	    dev->header_ops->create(skb, dev, eth_htons(proto), daddr, nullptr, (unsigned int)len) < 0) {
		err = -EINVAL;
		goto out_free;
	}
	err = memcpy_fromiovec(skb_put(skb, (unsigned int)len), msg->msg_iov, (int)len);
	if (err)
		goto out_free;
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk->priority;
	err = dev_queue_xmit(skb);
	// dev_queue_xmit has consumed the buffer, whatever it returned.
	skb = nullptr;
	// A positive result is a queue's verdict: congestion still counts as sent, other values become
	// -ENOBUFS. Negative errors pass through unchanged.
	if (err > 0 && err != NET_XMIT_CN)
		err = -ENOBUFS;
	else if (err >= 0)
		err = (int)len;
	goto out;
out_free:
	kfree_skb(skb);
out:
	dev_put(dev);
	return err;
}

// Type 10: the frame comes with its link header; transmit errors are not
// reported.
int packet_sendmsg_named(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	auto *spkt = (named_sockaddr *)msg->msg_name;
	if (!spkt)
		return -ENOTCONN;
	if (msg->msg_namelen < (int)sizeof(struct sockaddr))
		return -EINVAL;
	// protocol lies at offset 16, just behind a plain 16-byte sockaddr, so it is read only when
	// the caller passed all 18 bytes.
	u16 proto = msg->msg_namelen == (int)sizeof(named_sockaddr) ? spkt->protocol : 0;
	char name[14];
	memcpy(name, spkt->device, sizeof(name));
	// The last byte is overwritten, so at most 13 characters of the device name count.
	name[13] = 0;
	struct netdevice *dev = dev_get_by_name(sk->net, name);
	if (!dev)
		return -ENODEV;
	int err;
	unsigned int head = (dev->hard_header_len & ~15u) + 16;
	struct skbuff *skb = nullptr;
	if (!(dev->flags & IFF_UP)) {
		err = -ENETDOWN;
		goto out;
	}
	if (len > dev->mtu + dev->hard_header_len) {
		err = -EMSGSIZE;
		goto out;
	}
	skb = sock_wmalloc(sk, len + head, 0, GFP_KERNEL);
	if (!skb) {
		err = -ENOBUFS;
		goto out;
	}
	skb_reserve_head(skb, head);
	skb_reset_network_header(skb);
	if (dev->header_ops) {
		// The frame carries the header: the network header follows it.
		skb->data -= dev->hard_header_len;
		skb->tail -= dev->hard_header_len;
		// The start has moved back by the header's length while the network header stayed at the
		// first payload byte. A frame shorter than the header would end before that point, so its
		// network header is set to its start.
		if (len < dev->hard_header_len)
			skb_reset_network_header(skb);
	}
	err = memcpy_fromiovec(skb_put(skb, (unsigned int)len), msg->msg_iov, (int)len);
	if (err)
		goto out_free;
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk->priority;
	(void)dev_queue_xmit(skb);
	err = (int)len;
	goto out;
out_free:
	kfree_skb(skb);
out:
	dev_put(dev);
	return err;
}

struct pkt_auxdata {
	u32 status;
	u32 len;
	u32 snaplen;
	u16 mac;
	u16 net;
	u16 vlan_tag;
	u16 padding;
};
static_assert(sizeof(pkt_auxdata) == 20);

enum { AUX_STATUS_USER = 1, AUX_STATUS_CSUM_NOT_READY = 8 };

// The frame's sizes and offsets beside its bytes, for captures that need
// to know what the filter cut off.
void put_auxdata(struct msghdr *msg, struct skbuff *skb)
{
	pkt_auxdata aux = {};
	aux.status = AUX_STATUS_USER;
	// The checksum of such a frame has yet to be filled in, so a reader must not take it for a
	// damaged one.
	if (skb->csum_mode == CHECKSUM_PARTIAL)
		aux.status |= AUX_STATUS_CSUM_NOT_READY;
	// With a filter that keeps 96 bytes of a 1514-byte frame, len is 1514 and snaplen 96.
	aux.len = cb_of(skb)->origlen;
	aux.snaplen = skb->len;
	// The distance from the first byte delivered: 14 for a raw socket on Ethernet, 0 where the
	// payload comes first. mac stays 0.
	aux.net = (u16)(skb_network_header(skb) - skb->data);
	aux.vlan_tag = skb->vlan_tag;
	(void)put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
}

int packet_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_COMPAT))
		return -EINVAL;
	int err = 0;
	struct skbuff *skb = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;
	pkt_cb *cb = cb_of(skb);
	// The two address forms share the start of the control area, so one copy below serves both;
	// only the length differs. halen is at most 8, so it is never more than 20.
	msg->msg_namelen = sock->type == SOCK_PACKET ? (int)sizeof(named_sockaddr) : 12 + cb->addr.halen;
	size_t copied = skb->len;
	if (copied > len) {
		copied = len;
		msg->msg_flags |= MSG_TRUNC;
	}
	err = memcpy_toiovec(msg->msg_iov, skb->data, (int)copied);
	if (!err) {
		sock_recv_timestamp(msg, sk, skb);
		if (msg->msg_name)
			memcpy(msg->msg_name, &cb->addr, (size_t)msg->msg_namelen);
		if (pkt_sk(sk)->auxdata)
			put_auxdata(msg, skb);
		// With MSG_TRUNC the caller learns the queued frame's length even if its buffer was
		// smaller; that is the length after the filter's cut, not origlen.
		err = (flags & MSG_TRUNC) ? (int)skb->len : (int)copied;
	}
	skb_free_datagram(sk, skb);
	return err;
}

int packet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	pkt_sock *po = pkt_sk(sk);
	{
		// Leaving the list first keeps packet_notifier from finding the socket and starting its
		// tap again during the teardown.
		write_lock_guard<irq_mode::bh> g(sk->net->packet.sklist_lock);
		hlist_del_init(&po->list);
	}
	// The list's reference; the hook's is put below if the tap runs, and the creation's at the
	// very end.
	sock_put(sk);
	if (po->running) {
		po->running = false;
		po->num = 0;
		dev_remove_pack(&po->hook);
		sock_put(sk);
	}
	rtnl_lock();
	while (membership *m = po->memberships) {
		po->memberships = m->next;
		if (struct netdevice *dev = __dev_get_by_index(sk->net, m->ifindex))
			(void)pkt_dev_mc(dev, m, -1);
		kfree(m);
	}
	rtnl_unlock();
	{
		bh_off b;
		sock_orphan(sk);
	}
	sock->sk = nullptr;
	// Comes after the hook is gone, so no new frame can arrive. Each queued frame holds a
	// reference and a charge, so without the purge the last put would not free the socket.
	skb_queue_purge(&sk->recv_queue);
	sock_put(sk);
	return 0;
}

void pkt_sock_destruct(struct sock *sk)
{
	// Runs when the last reference goes; by then all frames must have given back their charges and
	// the socket must have been orphaned.
	WARN_ON(atomic_read(&sk->recv_alloc));
	WARN_ON(atomic_read(&sk->send_alloc));
	if (!test_bit(SOCK_DEAD, &sk->flags))
		printk("Attempt to release alive packet socket: %p\n", sk);
}

const struct socket_ops packet_ops = {
	.family = AF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname,
	.poll = datagram_poll,
	.ioctl = packet_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = packet_setsockopt,
	.getsockopt = packet_getsockopt,
	.sendmsg = packet_sendmsg,
	.recvmsg = packet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

const struct socket_ops packet_ops_named = {
	.family = AF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_bind_named,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname_named,
	.poll = datagram_poll,
	.ioctl = packet_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = packet_sendmsg_named,
	.recvmsg = packet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

int packet_create(struct net_namespace *net, struct socket *sock, int protocol)
{
	if (!capable(CAP_NET_RAW))
		return -EPERM;
	if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
		return -ESOCKTNOSUPPORT;
	sock->state = SS_UNCONNECTED;
	struct sock *sk = sk_alloc(net, AF_PACKET, GFP_KERNEL, &packet_proto);
	if (!sk)
		return -ENOBUFS;
	sock->ops = sock->type == SOCK_PACKET ? &packet_ops_named : &packet_ops;
	sock_init_data(sock, sk);
	pkt_sock *po = pkt_sk(sk);
	sk->family = AF_PACKET;
	po->num = (u16)protocol;
	sk->destruct = pkt_sock_destruct;
	spin_lock_init(&po->bind_lock);
	po->hook.func = sock->type == SOCK_PACKET ? pkt_rcv_named : pkt_rcv;
	po->hook.af_packet_priv = sk;
	INIT_HLIST_NODE(&po->list);
	// With protocol 0 no tap starts until a bind names one. Otherwise the socket hears every
	// device at once, since the hook has no device yet.
	if (protocol) {
		po->hook.type = (u16)protocol;
		tap_start(po);
	}
	write_lock_guard<irq_mode::bh> g(net->packet.sklist_lock);
	// The list's own reference, put in packet_release.
	sock_hold(sk);
	hlist_add_head(&po->list, &net->packet.sklist);
	return 0;
}

// Follows a device's changes for the sockets of its namespace. Down stops the tap but keeps num
// and ifindex, up starts it again, and unregistering also cuts the binding for good.
int packet_notifier(struct notifier_block *, unsigned long event, void *data)
{
	auto *dev = (struct netdevice *)data;
	read_lock_guard<irq_mode::bh> g(dev->net->packet.sklist_lock);
	pkt_sock *po;
	struct hlist_node *node;
	hlist_for_each_entry(po, node, &dev->net->packet.sklist, list)
	{
		struct sock *sk = &po->sk;
		switch (event) {
		case NETDEV_UNREGISTER:
			// The device's share is withdrawn, but the entries stay on the list until pkt_mc_drop
			// or packet_release frees them.
			for (membership *m = po->memberships; m; m = m->next)
				if (m->ifindex == dev->ifindex)
					(void)pkt_dev_mc(dev, m, -1);
			[[fallthrough]];
		case NETDEV_DOWN:
			if (dev->ifindex != po->ifindex)
				break;
			_spin_lock(&po->bind_lock);
			if (po->running) {
				// The variant used here runs with both locks held, whereas pkt_do_bind lets
				// bind_lock go first. The list's reference keeps the socket alive past the put
				// that follows.
				__dev_remove_pack(&po->hook);
				sock_put(sk);
				po->running = false;
				report_down(sk);
			}
			if (event == NETDEV_UNREGISTER) {
				// No device has this index, so a later NETDEV_UP cannot match, and the getname
				// functions stop looking for a device.
				po->ifindex = -1;
				po->hook.dev = nullptr;
			}
			_spin_unlock(&po->bind_lock);
			break;
		case NETDEV_UP:
			_spin_lock(&po->bind_lock);
			// num of 0 means the socket wants no frames. The running test keeps the hook from
			// being added twice.
			if (dev->ifindex == po->ifindex && po->num && !po->running)
				tap_start(po);
			_spin_unlock(&po->bind_lock);
			break;
		}
	}
	return NOTIFY_DONE;
}

struct notifier_block packet_netdev_notifier = {.notifier_call = packet_notifier};

const struct protocol_family packet_family = {.family = AF_PACKET, .create = packet_create, .owner = nullptr};

// /proc/net/packet: the reader's namespace's sockets in list order.
void *const packet_seq_header = (void *)1;

pkt_sock *packet_seq_idx(struct net_namespace *net, s64 pos)
{
	pkt_sock *po;
	struct hlist_node *node;
	hlist_for_each_entry(po, node, &net->packet.sklist, list)
	{
		if (pos-- == 0)
			return po;
	}
	return nullptr;
}

void *packet_seq_start(struct seq_file *seq, s64 *pos)
{
	struct net_namespace *net = seq_file_net(seq);
	// Held across the whole pass and released in packet_seq_stop, so the pointers that next and
	// show work on stay valid. Position 0 is the heading, and position 1 the first socket.
	_read_lock_bh(&net->packet.sklist_lock);
	return *pos ? (void *)packet_seq_idx(net, *pos - 1) : packet_seq_header;
}

void *packet_seq_next(struct seq_file *seq, void *v, s64 *pos)
{
	++*pos;
	if (v == packet_seq_header)
		return packet_seq_idx(seq_file_net(seq), 0);
	struct hlist_node *next = ((pkt_sock *)v)->list.next;
	return next ? hlist_entry(next, pkt_sock, list) : nullptr;
}

void packet_seq_stop(struct seq_file *seq, void *) { _read_unlock_bh(&seq_file_net(seq)->packet.sklist_lock); }

int packet_seq_show(struct seq_file *seq, void *v)
{
	if (v == packet_seq_header) {
		seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
		return 0;
	}
	auto *po = (pkt_sock *)v;
	struct sock *sk = &po->sk;
	// num is stored in network byte order and swapped for printing, so the IPv4 protocol shows as
	// 0800.
	seq_printf(seq, "%p %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", sk, atomic_read(&sk->refcnt), (int)sk->type,
		   (unsigned)eth_htons(po->num), po->ifindex, po->running ? 1 : 0, (unsigned)atomic_read(&sk->recv_alloc),
		   (unsigned)sock_i_uid(sk), sock_i_ino(sk));
	return 0;
}

const struct seq_operations packet_seq_ops = {
	.start = packet_seq_start,
	.stop = packet_seq_stop,
	.next = packet_seq_next,
	.show = packet_seq_show,
};

int packet_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &packet_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations packet_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = packet_seq_open,
	.release = seq_release_net,
};

int packet_net_init(struct net_namespace *net)
{
	// The lock and the list must be ready before the proc file appears, since a reader takes the
	// lock at once.
	__rwlock_init(&net->packet.sklist_lock, "&net->packet.sklist_lock", nullptr);
	INIT_HLIST_HEAD(&net->packet.sklist);
	if (!proc_net_fops_create(net, "packet", 0, &packet_seq_fops))
		return -ENOMEM;
	return 0;
}

// Every socket holds its namespace: none is left when it goes.
void packet_net_exit(struct net_namespace *net)
{
	WARN_ON(net->packet.sklist.first);
	proc_net_remove(net, "packet");
}

struct pernet_ops packet_net_ops = {.init = packet_net_init, .exit = packet_net_exit};

int packet_init(void)
{
	if (int err = transport_protocol_register(&packet_proto); err)
		return err;
	(void)sock_register(&packet_family);
	// A failure here takes back the two registrations above in reverse order.
	if (register_pernet_subsys(&packet_net_ops)) {
		sock_unregister(AF_PACKET);
		proto_unregister(&packet_proto);
		return -ENOMEM;
	}
	return register_netdevice_notifier(&packet_netdev_notifier);
}

} // namespace

// Runs at the device level, after the subsystem initcalls.
device_initcall(packet_init);
