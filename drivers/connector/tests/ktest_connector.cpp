// The connector: notification requests matched against callbacks coming
// and going (and a request whose range count would wrap its size in 32
// bits refused), duplicate identifiers, and the padded message length.
#include <net/netlink.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/net.h>
#include <quarn/string.h>
#include "../connector.h"

namespace {

const struct cb_id self_id = {0xffffffffu, 0xffffffffu};

void ignore(struct cn_msg *) {}

// Sends a notification request to the connector's own identifier.
int send_request(struct sock *from, u32 n, u32 m, u32 group, u32 len, const struct cn_notify_req *ranges,
		 u32 nranges)
{
	u16 data = (u16)(sizeof(struct cn_ctl_msg) + nranges * sizeof(*ranges));
	struct skbuff *skb = nlmsg_new(sizeof(struct cn_msg) + data, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	struct netlink_message *nlh = nlmsg_put(skb, 0, 0, NLMSG_DONE, (int)(sizeof(struct cn_msg) + data), 0);
	auto *msg = (struct cn_msg *)nlmsg_data(nlh);
	*msg = {};
	msg->id = self_id;
	msg->len = data;
	auto *ctl = (struct cn_ctl_msg *)msg->data;
	*ctl = {n, m, group, len};
	memcpy(ctl->data, ranges, nranges * sizeof(*ranges));
	*NETLINK_CB(skb) = {};
	int err = netlink_unicast(from, skb, 0, 0);
	return err < 0 ? err : 0;
}

// Runs everything queued on the connector's worker so far.
void drain_worker(void)
{
	const struct cb_id flush_id = {0x7777, 1};
	if (!cn_add_callback(&flush_id, "kt_flush", ignore))
		cn_del_callback(&flush_id);
}

int queued(struct socket *s) { return (int)skb_queue_len(&s->sk->recv_queue); }

void notification_requests(struct ktest *t)
{
	struct socket *s;
	KEXPECT_EQ(t, sock_create_kern(AF_NETLINK, SOCK_DGRAM, NETLINK_CONNECTOR, &s), 0);
	if (!s)
		return;
	struct netlink_address addr = {AF_NETLINK, 0, 0, 1u << 6}; // group 7
	KEXPECT_EQ(t, s->ops->bind(s, (struct sockaddr *)&addr, sizeof(addr)), 0);
	const struct cn_notify_req ranges[2] = {{10, 5}, {0, 100}};
	KEXPECT_EQ(t, send_request(s->sk, 1, 1, 7, sizeof(ranges), ranges, 2), 0);
	// 16 + 8 x 0x20000000 is 16 in 32 bits: this must not be stored.
	KEXPECT_EQ(t, send_request(s->sk, 0x20000000, 0, 7, 0, nullptr, 0), 0);
	drain_worker();
	KEXPECT_EQ(t, queued(s), 0);

	const struct cb_id id = {12, 50};
	KEXPECT_EQ(t, cn_add_callback(&id, "kt_notified", ignore), 0);
	KEXPECT_EQ(t, cn_add_callback(&id, "kt_again", ignore), -EINVAL);
	KEXPECT_EQ(t, queued(s), 1);
	if (struct skbuff *skb = skb_dequeue(&s->sk->recv_queue)) {
		auto *nlh = (struct netlink_message *)skb->data;
		auto *msg = (struct cn_msg *)nlmsg_data(nlh);
		KEXPECT_EQ(t, msg->id.idx, 12u);
		KEXPECT_EQ(t, msg->id.val, 50u);
		KEXPECT_EQ(t, msg->ack, 0u);
		KEXPECT_EQ(t, nlh->length, (u32)NLMSG_ALIGN(NLMSG_HDRLEN + sizeof(struct cn_msg)));
		kfree_skb(skb);
	}
	// The same ranges with group 0 remove the request.
	KEXPECT_EQ(t, send_request(s->sk, 1, 1, 0, sizeof(ranges), ranges, 2), 0);
	drain_worker();
	cn_del_callback(&id);
	KEXPECT_EQ(t, queued(s), 0);

	// One data byte: 16 + 20 + 1 bytes, padded to 40.
	alignas(8) u8 buf[sizeof(struct cn_msg) + 4] = {};
	auto *one = (struct cn_msg *)buf;
	one->id = id;
	one->len = 1;
	KEXPECT_EQ(t, cn_netlink_send(one, 7, GFP_KERNEL), 0);
	if (struct skbuff *skb = skb_dequeue(&s->sk->recv_queue)) {
		KEXPECT_EQ(t, ((struct netlink_message *)skb->data)->length, 40u);
		kfree_skb(skb);
	} else {
		KEXPECT(t, false);
	}
	KEXPECT_EQ(t, cn_netlink_send(one, 9, GFP_KERNEL), -ESRCH);
	sock_release(s);
}

} // namespace

KTEST_SUITE(connector, "connector", KTEST_LATE, {"notification requests", notification_requests});
