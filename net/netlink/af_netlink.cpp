// Netlink sockets (family 16), routing protocol only: a socket binds to a
// port and groups, sends requests that the routing handlers answer into
// its receive queue, and receives link notifications of group 1.
#include <quarn/netdevice.h>
#include <net/net_namespace.h>
#include <quarn/bottom_half.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/net.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

namespace {

struct sockaddr_nl {
	u16 family, pad;
	u32 pid, groups;
};
static_assert(sizeof(sockaddr_nl) == 12);

struct nlmsghdr {
	u32 len;
	u16 type, flags;
	u32 seq, pid;
};
static_assert(sizeof(nlmsghdr) == 16);

struct ifinfomsg {
	u8 family, pad;
	u16 type;
	int index;
	u32 flags, change;
};
static_assert(sizeof(ifinfomsg) == 16);

struct rtattr {
	u16 len, type;
};

enum { NLMSG_ERROR = 2, NLMSG_DONE = 3 };
enum { NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_DUMP = 0x300 };
enum { RTM_NEWLINK = 16, RTM_DELLINK = 17, RTM_GETLINK = 18, RTM_SETLINK = 19, RTM_GETADDR = 22,
       RTM_GETROUTE = 26, RTM_GETNEIGH = 30 };
enum { IFLA_ADDRESS = 1, IFLA_BROADCAST = 2, IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_LINK = 5, IFLA_QDISC = 6,
       IFLA_STATS = 7, IFLA_TXQLEN = 13, IFLA_OPERSTATE = 16, IFLA_LINKMODE = 17 };

constexpr u32 align4(u32 n) { return (n + 3) & ~3u; }

struct nl_sock {
	struct sock sk;
	u32 pid; // bound port, 0 until bound
	u32 groups;
	struct list_head list; // under nl_table_lock
};

nl_sock *nl_sk(struct sock *sk) { return (nl_sock *)sk; }

constinit struct transport_protocol netlink_proto = {.obj_size = sizeof(nl_sock), .name = "NETLINK"};
rwlock_t nl_table_lock = __RW_LOCK_UNLOCKED(nl_table_lock);
struct list_head nl_sockets = LIST_HEAD_INIT(nl_sockets);

// A message being built in a packet buffer.
struct nl_builder {
	struct skbuff *skb;
	nlmsghdr *h;
	bool put(const void *data, u32 len)
	{
		u32 room = skb_tailroom(skb);
		if (align4(len) > room)
			return false;
		u8 *p = skb_put(skb, align4(len));
		memcpy(p, data, len);
		memset(p + len, 0, align4(len) - len);
		h->len += align4(len);
		return true;
	}
	bool attr(u16 type, const void *data, u32 len)
	{
		rtattr a = {(u16)(sizeof(rtattr) + len), type};
		if (align4(sizeof(a) + len) > skb_tailroom(skb))
			return false;
		u8 *p = skb_put(skb, align4(sizeof(a) + len));
		memcpy(p, &a, sizeof(a));
		memcpy(p + sizeof(a), data, len);
		memset(p + sizeof(a) + len, 0, align4(sizeof(a) + len) - sizeof(a) - len);
		h->len += align4(sizeof(a) + len);
		return true;
	}
};

struct skbuff *nl_new(u16 type, u16 flags, u32 seq, u32 pid, u32 size, nl_builder *b)
{
	struct skbuff *skb = skb_new(size, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	b->skb = skb;
	b->h = (nlmsghdr *)skb_put(skb, sizeof(nlmsghdr));
	*b->h = {sizeof(nlmsghdr), type, flags, seq, pid};
	return skb;
}

void nl_queue(nl_sock *ns, struct skbuff *skb)
{
	struct sock *sk = &ns->sk;
	if ((u32)atomic_read(&sk->recv_alloc) + skb->true_size > (u32)sk->recv_buf) {
		kfree_skb(skb);
		return;
	}
	atomic_add((int)skb->true_size, &sk->recv_alloc);
	sock_hold(sk);
	skb->sk = sk;
	skb->destructor = [](struct skbuff *s) {
		atomic_sub((int)s->true_size, &s->sk->recv_alloc);
		sock_put(s->sk);
	};
	skb_queue_tail(&sk->recv_queue, skb);
	sk->data_ready(sk, (int)skb->len);
}

// One link message for dev; false when it does not fit.
struct skbuff *link_message(struct netdevice *dev, u16 type, u16 flags, u32 seq, u32 pid, u32 change)
{
	nl_builder b;
	if (!nl_new(type, flags, seq, pid, 1024, &b))
		return nullptr;
	ifinfomsg ifi = {0, 0, dev->type, dev->ifindex, dev_get_flags(dev), change};
	b.put(&ifi, sizeof(ifi));
	b.attr(IFLA_IFNAME, dev->name, (u32)strlen(dev->name) + 1);
	u32 v = dev->tx_queue_len;
	b.attr(IFLA_TXQLEN, &v, 4);
	u8 op = netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
	b.attr(IFLA_OPERSTATE, &op, 1);
	b.attr(IFLA_LINKMODE, &dev->link_mode, 1);
	v = dev->mtu;
	b.attr(IFLA_MTU, &v, 4);
	if (dev->ifindex != dev->iflink) {
		int l = dev->iflink;
		b.attr(IFLA_LINK, &l, 4);
	}
	const struct qdisc *q = dev->tx_queues ? dev->tx_queues[0].qdisc_sleeping : nullptr;
	if (q && q->ops)
		b.attr(IFLA_QDISC, q->ops->id, (u32)strlen(q->ops->id) + 1);
	if (dev->addr_len) {
		b.attr(IFLA_ADDRESS, dev->address, dev->addr_len);
		b.attr(IFLA_BROADCAST, dev->broadcast, dev->addr_len);
	}
	const struct netdev_stats *s = dev->op_get_stats(dev);
	u32 st[23];
	for (int i = 0; i < 23; i++)
		st[i] = (u32)((const unsigned long *)s)[i];
	b.attr(IFLA_STATS, st, sizeof(st));
	return b.skb;
}

void reply_error(nl_sock *ns, const nlmsghdr *req, int err)
{
	nl_builder b;
	if (!nl_new(NLMSG_ERROR, 0, req->seq, ns->pid, 64, &b))
		return;
	b.put(&err, 4);
	b.put(req, sizeof(*req));
	nl_queue(ns, b.skb);
}

void reply_done(nl_sock *ns, const nlmsghdr *req)
{
	nl_builder b;
	if (!nl_new(NLMSG_DONE, NLM_F_MULTI, req->seq, ns->pid, 32, &b))
		return;
	int zero = 0;
	b.put(&zero, 4);
	nl_queue(ns, b.skb);
}

// The routing requests of one message; a negated error, or 0 (answered).
int rtnl_request(nl_sock *ns, const nlmsghdr *h, const u8 *payload, u32 plen)
{
	struct net_namespace *net = ns->sk.net;
	bool dump = (h->flags & NLM_F_DUMP) == NLM_F_DUMP;
	switch (h->type) {
	case RTM_GETLINK: {
		if (dump) {
			rtnl_lock();
			struct netdevice *dev;
			list_for_each_entry(dev, &net->dev_base_head, dev_list)
				if (struct skbuff *skb = link_message(dev, RTM_NEWLINK, NLM_F_MULTI, h->seq, ns->pid, 0))
					nl_queue(ns, skb);
			rtnl_unlock();
			reply_done(ns, h);
			return 0;
		}
		if (plen < sizeof(ifinfomsg))
			return -EINVAL;
		ifinfomsg ifi;
		memcpy(&ifi, payload, sizeof(ifi));
		rtnl_lock();
		struct netdevice *dev = __dev_get_by_index(net, ifi.index);
		struct skbuff *skb = dev ? link_message(dev, RTM_NEWLINK, 0, h->seq, ns->pid, 0) : nullptr;
		rtnl_unlock();
		if (!dev)
			return -ENODEV;
		if (skb)
			nl_queue(ns, skb);
		return 0;
	}
	case RTM_GETADDR:
	case RTM_GETROUTE:
	case RTM_GETNEIGH:
		// Nothing has addresses, routes or neighbours yet.
		if (!dump)
			return -EOPNOTSUPP;
		reply_done(ns, h);
		return 0;
	}
	return -EOPNOTSUPP;
}

int netlink_create(struct net_namespace *net, struct socket *sock, int protocol);

int netlink_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	{
		write_lock_guard<irq_mode::bh> g(nl_table_lock);
		list_del_init(&nl_sk(sk)->list);
	}
	{
		local_bh_disable();
		sock_orphan(sk);
		local_bh_enable();
	}
	sock->sk = nullptr;
	skb_queue_purge(&sk->recv_queue);
	sock_put(sk);
	return 0;
}

u32 next_auto_pid(u32 want)
{
	// The process id first, then negative numbers going down.
	static u32 rover = 0xfffff000u;
	for (u32 pid = want;; pid = rover--) {
		bool taken = false;
		nl_sock *o;
		list_for_each_entry(o, &nl_sockets, list) if (o->pid == pid) taken = true;
		if (!taken && pid)
			return pid;
	}
}

int netlink_bind(struct socket *sock, struct sockaddr *addr, int len)
{
	if (len < (int)sizeof(sockaddr_nl))
		return -EINVAL;
	auto *nla = (sockaddr_nl *)addr;
	if (nla->family != AF_NETLINK)
		return -EINVAL;
	nl_sock *ns = nl_sk(sock->sk);
	if (nla->groups && !capable(CAP_NET_ADMIN) && nla->groups != 1)
		return -EPERM;
	write_lock_guard<irq_mode::bh> g(nl_table_lock);
	if (!ns->pid) {
		if (nla->pid) {
			nl_sock *o;
			list_for_each_entry(o, &nl_sockets, list) if (o->pid == nla->pid) return -EADDRINUSE;
			ns->pid = nla->pid;
		} else {
			ns->pid = next_auto_pid((u32)current->tgid);
		}
	} else if (nla->pid && nla->pid != ns->pid) {
		return -EINVAL;
	}
	ns->groups = nla->groups;
	return 0;
}

int netlink_getname(struct socket *sock, struct sockaddr *addr, int *len, int peer)
{
	auto *nla = (sockaddr_nl *)addr;
	nl_sock *ns = nl_sk(sock->sk);
	*nla = {AF_NETLINK, 0, peer ? 0 : ns->pid, peer ? 0 : ns->groups};
	*len = sizeof(*nla);
	return 0;
}

unsigned int netlink_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	poll_wait(file, sk->sleep, wait);
	unsigned int mask = POLLOUT | POLLWRNORM;
	if (!skb_queue_empty(&sk->recv_queue))
		mask |= POLLIN | POLLRDNORM;
	if (sk->err)
		mask |= POLLERR;
	return mask;
}

int netlink_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
	nl_sock *ns = nl_sk(sock->sk);
	if (msg->msg_name) {
		auto *to = (sockaddr_nl *)msg->msg_name;
		if (msg->msg_namelen < (int)sizeof(sockaddr_nl) || to->family != AF_NETLINK)
			return -EINVAL;
		if (to->pid != 0 || to->groups)
			return -ECONNREFUSED;
	}
	if (len > 16384)
		return -EMSGSIZE;
	if (!ns->pid) {
		write_lock_guard<irq_mode::bh> g(nl_table_lock);
		ns->pid = next_auto_pid((u32)current->tgid);
	}
	auto *buf = (u8 *)kmalloc(len ? len : 1, GFP_KERNEL);
	if (!buf)
		return -ENOBUFS;
	int err = memcpy_fromiovec(buf, msg->msg_iov, (int)len);
	if (err) {
		kfree(buf);
		return err;
	}
	// Each message is checked against what is left before it is read.
	for (u32 off = 0; off + sizeof(nlmsghdr) <= len;) {
		nlmsghdr h;
		memcpy(&h, buf + off, sizeof(h));
		if (h.len < sizeof(h) || h.len > len - off)
			break;
		if (h.flags & NLM_F_REQUEST) {
			int r = rtnl_request(ns, &h, buf + off + sizeof(h), h.len - (u32)sizeof(h));
			if (r || (h.flags & NLM_F_ACK))
				reply_error(ns, &h, r);
		}
		off += align4(h.len);
	}
	kfree(buf);
	return (int)len;
}

int netlink_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	int err = 0;
	struct skbuff *skb = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;
	size_t copied = skb->len;
	if (copied > len) {
		copied = len;
		msg->msg_flags |= MSG_TRUNC;
	}
	err = memcpy_toiovec(msg->msg_iov, skb->data, (int)copied);
	if (!err) {
		if (msg->msg_name) {
			auto *from = (sockaddr_nl *)msg->msg_name;
			*from = {AF_NETLINK, 0, 0, 0};
		}
		msg->msg_namelen = sizeof(sockaddr_nl);
		err = (flags & MSG_TRUNC) ? (int)skb->len : (int)copied;
	}
	kfree_skb(skb);
	return err;
}

const struct socket_ops netlink_ops = {
	.family = AF_NETLINK,
	.owner = nullptr,
	.release = netlink_release,
	.bind = netlink_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = netlink_getname,
	.poll = netlink_poll,
	.ioctl = sock_no_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = netlink_sendmsg,
	.recvmsg = netlink_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

int netlink_create(struct net_namespace *net, struct socket *sock, int protocol)
{
	if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol != 0)
		return -EPROTONOSUPPORT;
	sock->state = SS_UNCONNECTED;
	struct sock *sk = sk_alloc(net, AF_NETLINK, GFP_KERNEL, &netlink_proto);
	if (!sk)
		return -ENOMEM;
	sock->ops = &netlink_ops;
	sock_init_data(sock, sk);
	sk->family = AF_NETLINK;
	nl_sock *ns = nl_sk(sk);
	INIT_LIST_HEAD(&ns->list);
	write_lock_guard<irq_mode::bh> g(nl_table_lock);
	list_add(&ns->list, &nl_sockets);
	return 0;
}

// Link notifications to group 1 of the device's namespace.
void rtnl_link_notify(struct netdevice *dev, u16 type, u32 change)
{
	read_lock_guard<irq_mode::bh> g(nl_table_lock);
	nl_sock *ns;
	list_for_each_entry(ns, &nl_sockets, list)
	{
		if (!(ns->groups & 1) || ns->sk.net != dev->net)
			continue;
		if (struct skbuff *skb = link_message(dev, type, 0, 0, 0, change))
			nl_queue(ns, skb);
	}
}

int link_events(struct notifier_block *, unsigned long event, void *data)
{
	auto *dev = (struct netdevice *)data;
	switch (event) {
	case NETDEV_UP:
	case NETDEV_DOWN:
		rtnl_link_notify(dev, RTM_NEWLINK, IFF_UP | IFF_RUNNING);
		break;
	case NETDEV_CHANGE:
	case NETDEV_CHANGEMTU:
	case NETDEV_CHANGEADDR:
	case NETDEV_CHANGENAME:
	case NETDEV_REGISTER:
		rtnl_link_notify(dev, RTM_NEWLINK, 0);
		break;
	case NETDEV_UNREGISTER:
		rtnl_link_notify(dev, RTM_DELLINK, 0);
		break;
	}
	return NOTIFY_DONE;
}

struct notifier_block link_event_block = {.notifier_call = link_events};
const struct protocol_family netlink_family = {.family = AF_NETLINK, .create = netlink_create, .owner = nullptr};

int netlink_init(void)
{
	if (int err = transport_protocol_register(&netlink_proto); err)
		return err;
	(void)sock_register(&netlink_family);
	return register_netdevice_notifier(&link_event_block);
}

} // namespace

device_initcall(netlink_init);
