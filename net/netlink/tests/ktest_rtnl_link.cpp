// Device events as routing netlink's link notifications, seen by a member
// of group 1 while a test device comes, changes and goes: which events
// speak, with which message type and change mask, and which stay silent.
#include <quarn/etherdevice.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/net.h>
#include <quarn/rtnl_link.h>
#include <quarn/skbuff.h>
#include <quarn/sock.h>
#include <quarn/string.h>

namespace {

int drop_xmit(struct skbuff *skb, struct netdevice *)
{
	// The transmit hook owns the buffer it is given, so it must free it even though the frame goes
	// nowhere; NETDEV_TX_OK tells the caller not to send it again.
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

void link_test_setup(struct netdevice *dev)
{
	ether_setup(dev);
	dev->op_xmit = drop_xmit;
	// The 0x02 in the first byte marks a locally administered unicast address, so it cannot clash
	// with a vendor's.
	static const u8 mac[6] = {0x02, 0, 0, 0, 0x41, 0x01};
	memcpy(dev->address, mac, 6);
}

struct heard {
	u16 type;
	u32 change;
};

// The link messages about ifindex queued on the listener, oldest first; others are dropped.
int take_heard(struct socket *listener, int ifindex, heard *out, int room)
{
	int n = 0;
	while (struct skbuff *skb = skb_dequeue(&listener->sk->recv_queue)) {
		auto *nlh = (struct netlink_message *)skb->data;
		// Both lengths are checked before the body is read: the buffer must hold the header and a
		// link_info_msg, and the length the message claims must lie within the buffer.
		if (skb->len >= NLMSG_HDRLEN + sizeof(struct link_info_msg) && nlh->length <= skb->len &&
		    (nlh->type == RTM_NEWLINK || nlh->type == RTM_DELLINK)) {
			auto *ifi = (struct link_info_msg *)nlmsg_data(nlh);
			// Counting stops at room, so a result equal to room can stand for more messages than
			// that.
			if (ifi->ifi_index == ifindex && n < room)
				out[n++] = {nlh->type, ifi->ifi_change};
		}
		kfree_skb(skb);
	}
	return n;
}

void open_dev(struct netdevice *dev)
{
	rtnl_lock();
	(void)dev_open(dev);
	rtnl_unlock();
}

void close_dev(struct netdevice *dev)
{
	rtnl_lock();
	(void)dev_close(dev);
	rtnl_unlock();
}

void state_change(struct netdevice *dev)
{
	rtnl_lock();
	netdev_state_change(dev);
	rtnl_unlock();
}

void new_mtu(struct netdevice *dev)
{
	rtnl_lock();
	(void)dev_set_mtu(dev, 1400);
	rtnl_unlock();
}

void features_change(struct netdevice *dev)
{
	rtnl_lock();
	netdev_features_change(dev);
	rtnl_unlock();
}

void rename_dev(struct netdevice *dev)
{
	char name[] = "ktlink1";
	rtnl_lock();
	(void)netdev_rename(dev, name);
	rtnl_unlock();
}

// register_netdev and unregister_netdev take the rtnl lock themselves; wrapping them like the
// helpers above would deadlock.
void register_dev(struct netdevice *dev) { (void)register_netdev(dev); }

void unregister_dev(struct netdevice *dev) { unregister_netdev(dev); }

void link_events_by_table(struct ktest *t)
{
	struct socket *listener = nullptr;
	KEXPECT_EQ(t, sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &listener), 0);
	if (!listener)
		return;
	struct netlink_address a = {AF_NETLINK, 0, 0, 1u << (RTNLGRP_LINK - 1)};
	KEXPECT_EQ(t, listener->ops->bind(listener, (struct sockaddr *)&a, sizeof(a)), 0);
	struct netdevice *dev = alloc_netdev(0, "ktlink0", link_test_setup);
	KEXPECT(t, dev != nullptr);
	if (!dev) {
		sock_release(listener);
		return;
	}
	constexpr u32 all = 0xFFFFFFFF, up_running = IFF_UP | IFF_RUNNING;
	// The rows share one device and build on each other: it must be registered before it goes up,
	// the rename runs once it is down again, and unregister comes last so that free_netdev may
	// follow. Insert new steps with the device's state at that point in mind.
	static const struct {
		const char *what;
		void (*act)(struct netdevice *dev);
		int count;
		heard want;
	} steps[] = {
		{"register", register_dev, 1, {RTM_NEWLINK, all}},
		{"up", open_dev, 1, {RTM_NEWLINK, up_running}},
		// The change event says nothing; the state change speaks itself.
		{"state change", state_change, 1, {RTM_NEWLINK, 0}},
		{"mtu", new_mtu, 1, {RTM_NEWLINK, 0}},
		{"features", features_change, 1, {RTM_NEWLINK, 0}},
		// Going down says nothing; down alone speaks.
		{"going down and down", close_dev, 1, {RTM_NEWLINK, up_running}},
		{"rename", rename_dev, 1, {RTM_NEWLINK, 0}},
		{"unregister", unregister_dev, 1, {RTM_DELLINK, all}},
	};
	int ifindex = 0;
	for (const auto &s : steps) {
		s.act(dev);
		// The index is 0 until the register step has run, and take_heard filters by it, so it is
		// read between the two.
		if (!ifindex)
			ifindex = dev->ifindex;
		heard got[4];
		// Emptying the queue after each step keeps one step's messages out of the next step's
		// count.
		int n = take_heard(listener, ifindex, got, 4);
		if (n != s.count)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d messages, not %d", s.what, n, s.count);
		else if (n && (got[0].type != s.want.type || got[0].change != s.want.change))
			ktest_fail(t, __FILE__, __LINE__, "%s: type %u change %#x, not type %u change %#x", s.what,
				   got[0].type, got[0].change, s.want.type, s.want.change);
	}
	KEXPECT(t, ifindex > 0);
	free_netdev(dev);
	sock_release(listener);
}

int write_nothing(struct skbuff *, const struct netdevice *) { return 0; }
int write_fails(struct skbuff *, const struct netdevice *) { return -EMSGSIZE; }

// A buffer with exactly room bytes of tail room.
struct skbuff *buffer_of(unsigned int room)
{
	struct skbuff *skb = alloc_skb(room + 512, GFP_KERNEL);
	// The allocator may give more than was asked for, so the surplus is measured: with 4608 bytes
	// of tail room and room 4096, 512 are reserved in front.
	if (skb)
		skb_reserve_head(skb, skb_tailroom(skb) - room);
	return skb;
}

// A link type's part is left out when it does not fit, but a writer that
// fails loses the whole message.
void link_type_part(struct ktest *t)
{
	struct netdevice *dev = alloc_netdev(0, "ktlink2", link_test_setup);
	KEXPECT(t, dev != nullptr);
	if (!dev)
		return;
	struct skbuff *skb = buffer_of(4096);
	KEXPECT(t, skb != nullptr);
	// The length of a message without a link type, against which the cases are compared;
	// dev->link_type is still unset here.
	int plain = skb ? rtnl_fill_link(skb, dev, RTM_NEWLINK, 0, 0, 0, 0) : 0;
	kfree_skb(skb);
	KEXPECT(t, plain > 0);
	static struct rtnl_link_type fine = {.kind_name = "ktkind-with-a-long-name", .write_data_fn = write_nothing};
	static struct rtnl_link_type broken = {.kind_name = "ktkind", .write_data_fn = write_fails};
	// The second case leaves 8 bytes beyond the plain message. The 23-character kind name needs 27
	// with its attribute header alone, so the part is dropped and the length stays equal to plain.
	static const struct {
		const char *what;
		struct rtnl_link_type *type;
		unsigned int room;
		bool grows, fails;
	} cases[] = {
		{"room for the part", &fine, 4096, true, false},
		{"no room for the kind", &fine, (unsigned int)plain + 8, false, false},
		{"a writer fails", &broken, 4096, false, true},
	};
	for (const auto &c : cases) {
		dev->link_type = c.type;
		skb = buffer_of(c.room);
		if (!skb)
			break;
		int len = rtnl_fill_link(skb, dev, RTM_NEWLINK, 0, 0, 0, 0);
		// A failing writer must leave the buffer empty, not half filled, hence the check on
		// skb->len besides the error code.
		bool ok = c.fails ? len == -EMSGSIZE && skb->len == 0 : c.grows ? len > plain : len == plain;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: length %d, plain message %d", c.what, len, plain);
		kfree_skb(skb);
	}
	// The link types belong to this test, so the device is detached from them before it is freed.
	dev->link_type = nullptr;
	free_netdev(dev);
}

} // namespace

KTEST_SUITE(rtnl_link, "rtnl_link", KTEST_LATE, {"link events by table", link_events_by_table},
	    {"link type part", link_type_part});
