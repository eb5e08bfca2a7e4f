// Route and rule messages of routing netlink: add, delete, dump and the
// notifications of every table and rule change.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <quarn/bottom_half.h>
#include <quarn/errno.h>
#include <quarn/inet_abi.h>
#include <quarn/netdevice.h>
#include <quarn/netlink_abi.h>
#include <quarn/sock.h>
#include <quarn/socket_abi.h>
#include <quarn/string.h>
#include "ipv4_internal.h"

// Route attributes besides the metrics nest and cache record.
enum { RTA_DST = 1, RTA_SRC = 2, RTA_IIF = 3, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_PRIORITY = 6, RTA_PREFSRC = 7,
       RTA_MULTIPATH = 9, RTA_FLOW = 11, RTA_TABLE = 16 };
#define RTA_MAX 16
#define RTNLGRP_IPV4_ROUTE 7
#define RTNLGRP_IPV4_RULE 8
#define RTM_F_CLONED 0x200

// Indexed by attribute type, so the entries must stay in the order of the RTA_ numbers. Empty
// braces hold the place of types without a rule here, and the size is RTA_MAX + 1 because index 0
// is taken by a placeholder.
static const struct attribute_policy rtm_policy[RTA_MAX + 1] = {
	{},
	{policy_u32, 0},    // destination
	{policy_u32, 0},    // source
	{policy_u32, 0},    // input interface
	{policy_u32, 0},    // output interface
	{policy_u32, 0},    // gateway
	{policy_u32, 0},    // priority
	{policy_u32, 0},    // preferred source
	{policy_nested, 0}, // metrics
	{policy_binary, 8}, // multipath: at least one entry header
	{},
	{policy_u32, 0}, // flow
	{}, {}, {}, {},
	{policy_u32, 0}, // table
};

static struct net_namespace *request_net(struct skbuff *skb) { return skb->sk->net; }
// A dump's output buffer belongs to no socket yet: the request names the namespace.
static struct net_namespace *dump_net(struct netlink_dump_state *cb) { return cb->request_buffer->sk->net; }

// Writes one route message into skb and returns what nlmsg_end gives, or -EMSGSIZE with the
// message taken out again. A zero priority, preferred source, gateway or device is left out, so a
// missing attribute stands for zero. fib_notify_route calls it for a single event, route_dump_put
// for one entry of a dump.
static int fib_info_fill_msg(struct skbuff *skb, u32 pid, u32 seq, int event, u32 tb_id, u8 type, u8 scope, u32 dst,
			     int dst_len, u8 tos, struct fib_info *fi, unsigned int flags)
{
	struct netlink_message *nlh = nlmsg_put(skb, pid, seq, event, sizeof(struct rtmsg_record), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *rtm = (struct rtmsg_record *)nlmsg_data(nlh);
	rtm->rtm_family = AF_INET;
	rtm->rtm_dst_len = dst_len;
	rtm->rtm_src_len = 0;
	rtm->rtm_tos = tos;
	// The header field is one byte wide: table 100 is written as 100, table 1000 as 252. RTA_TABLE
	// below carries the full number in both cases, so readers should prefer the attribute.
	rtm->rtm_table = tb_id < 256 ? tb_id : 252;
	rtm->rtm_type = type;
	rtm->rtm_flags = fi->flags;
	rtm->rtm_scope = scope;
	rtm->rtm_protocol = fi->protocol;
	if (nla_put_u32(skb, RTA_TABLE, tb_id) < 0 || (rtm->rtm_dst_len && nla_put_u32(skb, RTA_DST, dst) < 0) ||
	    (fi->priority && nla_put_u32(skb, RTA_PRIORITY, fi->priority) < 0) ||
	    rtnetlink_put_metrics(skb, fi->metrics) < 0 || (fi->prefsrc && nla_put_u32(skb, RTA_PREFSRC, fi->prefsrc) < 0))
		goto full;
	// A single next hop is sent as plain gateway and device attributes; only a route with several
	// uses the multipath nest, matching the two request forms that fib_info_nexthops accepts.
	if (fi->nhs == 1) {
		if ((fi->nh[0].gw && nla_put_u32(skb, RTA_GATEWAY, fi->nh[0].gw) < 0) ||
		    (fi->nh[0].oif && nla_put_u32(skb, RTA_OIF, fi->nh[0].oif) < 0))
			goto full;
	} else if (fi->nhs > 1) {
		struct netlink_attribute *mp = nla_nest_start(skb, RTA_MULTIPATH);
		if (!mp)
			goto full;
		for (int i = 0; i < fi->nhs; i++) {
			auto *rtnh = (struct rtnexthop *)nla_reserve_nohdr(skb, sizeof(struct rtnexthop));
			if (!rtnh)
				goto full;
			// The entry header is reserved without an attribute header of its own, and its start
			// is kept so that the length can be worked out once the attributes behind it are
			// written.
			u8 *start = (u8 *)rtnh;
			rtnh->flags = fi->nh[i].flags & 0xff;
			// The wire holds the weight less one, so weight 1 is sent as 0; fib_info_nexthops adds
			// the one back when it reads a request.
			rtnh->hops = fi->nh[i].weight - 1;
			rtnh->ifindex = fi->nh[i].oif;
			if (fi->nh[i].gw && nla_put_u32(skb, RTA_GATEWAY, fi->nh[i].gw) < 0)
				goto full;
			// The length covers the entry header and its optional gateway attribute. A gateway
			// adds 8 bytes, 4 of attribute header and 4 of address, to sizeof(struct rtnexthop).
			rtnh->len = nl_tail(skb) - start;
		}
		nla_nest_end(skb, mp);
	}
	return nlmsg_end(skb, nlh);
full:
	// Cancelling the outer message also drops a half-written multipath nest, so skb keeps just the
	// messages that were complete before this call.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Tells the listeners of the route group about a change to one alias. Nothing is returned to the
// caller: a failure to allocate, fill or send is recorded on the group's sockets through
// rtnl_set_sk_err, so that listeners can learn they missed a message.
void fib_notify_route(int event, u32 key, const struct fib_route_alias *fa, int dst_len, u32 tb_id,
		      const struct fib_route_request *cfg, u32 nlflags)
{
	struct fib_info *fi = fa->fa_info;
	// A change that did not come from a netlink request has no message to answer and uses sequence
	// 0.
	u32 seq = cfg->nlh ? cfg->nlh->sequence : 0;
	int nhs = fi->nhs;
	int err = -ENOBUFS;
	// The room grows with the hop count: two next hops add 2 * 28 + 4 = 60 bytes to the fixed
	// part. If the estimate were too small, the fill below would fail with -EMSGSIZE.
	struct skbuff *skb = nlmsg_new(16 + 152 + (nhs ? nhs * 28 + 4 : 0), GFP_KERNEL);
	if (skb) {
		err = fib_info_fill_msg(skb, cfg->pid, seq, event, tb_id, fa->fa_type, fa->fa_scope, key, dst_len,
					fa->fa_tos, fi, nlflags);
		if (err < 0) {
			kfree_skb(skb);
		} else {
			// From here skb belongs to rtnl_notify, which is why only the fill failure above frees
			// it.
			err = rtnl_notify(skb, cfg->net, cfg->pid, RTNLGRP_IPV4_ROUTE, (struct netlink_message *)cfg->nlh,
					  GFP_KERNEL);
			if (err >= 0)
				return;
		}
	}
	rtnl_set_sk_err(cfg->net, RTNLGRP_IPV4_ROUTE, err);
}

// Turns a route message into the request form that the tables and fib_info_build work on. cfg may
// be used only after a return of 0, as the early failures leave it unwritten.
static int fib_config_from_msg(struct skbuff *skb, struct netlink_message *nlh, struct fib_route_request *cfg)
{
	struct netlink_attribute *tb[RTA_MAX + 1] = {};
	if (nlh->length < (u32)nlmsg_msg_size(sizeof(struct rtmsg_record)))
		return -EINVAL;
	if (int err = nlmsg_parse(nlh, sizeof(struct rtmsg_record), tb, RTA_MAX, rtm_policy); err < 0)
		return err;
	auto *rtm = (struct rtmsg_record *)nlmsg_data(nlh);
	memset(cfg, 0, sizeof(*cfg));
	cfg->dst_len = rtm->rtm_dst_len;
	cfg->tos = rtm->rtm_tos;
	// This is the one-byte table number; RTA_TABLE, read last, replaces it when present, which is
	// how tables above 255 are named.
	cfg->table = rtm->rtm_table;
	cfg->protocol = rtm->rtm_protocol;
	cfg->scope = rtm->rtm_scope;
	cfg->type = rtm->rtm_type;
	cfg->flags = rtm->rtm_flags;
	cfg->nlflags = nlh->flags;
	cfg->pid = NETLINK_CB(skb)->port_id;
	cfg->nlh = nlh;
	cfg->net = request_net(skb);
	// Later code uses the type as an index into fib_props, which has RTN_MAX + 1 entries.
	if (cfg->type > RTN_MAX)
		return -EINVAL;
	if (tb[RTA_DST])
		cfg->dst = nla_get_u32(tb[RTA_DST]);
	if (tb[RTA_OIF])
		cfg->oif = nla_get_u32(tb[RTA_OIF]);
	if (tb[RTA_GATEWAY])
		cfg->gateway = nla_get_u32(tb[RTA_GATEWAY]);
	if (tb[RTA_PRIORITY])
		cfg->priority = nla_get_u32(tb[RTA_PRIORITY]);
	if (tb[RTA_PREFSRC])
		cfg->prefsrc = nla_get_u32(tb[RTA_PREFSRC]);
	if (tb[RTA_METRICS]) {
		// Metrics and multipath are not copied. cfg points into the message, as cfg->nlh does, so
		// it must not outlive the request buffer.
		cfg->metrics = nla_data(tb[RTA_METRICS]);
		cfg->metrics_len = nla_len(tb[RTA_METRICS]);
	}
	if (tb[RTA_MULTIPATH]) {
		cfg->multipath = nla_data(tb[RTA_MULTIPATH]);
		cfg->multipath_len = nla_len(tb[RTA_MULTIPATH]);
	}
	if (tb[RTA_FLOW])
		cfg->flow = nla_get_u32(tb[RTA_FLOW]);
	if (tb[RTA_TABLE])
		cfg->table = nla_get_u32(tb[RTA_TABLE]);
	return 0;
}

static int inet_route_new(struct skbuff *skb, struct netlink_message *nlh, struct netlink_attribute **)
{
	struct fib_route_request cfg;
	if (int err = fib_config_from_msg(skb, nlh, &cfg); err < 0)
		return err;
	// Adding obtains the table, so a null result is reported as lack of memory. Deleting, below,
	// merely looks for it and reports -ESRCH when there is none.
	struct fib_route_table *tb = fib_route_table_obtain(cfg.net, cfg.table);
	return tb ? tb->tb_insert(tb, &cfg) : -ENOBUFS;
}

static int inet_route_del(struct skbuff *skb, struct netlink_message *nlh, struct netlink_attribute **)
{
	struct fib_route_request cfg;
	if (int err = fib_config_from_msg(skb, nlh, &cfg); err < 0)
		return err;
	struct fib_route_table *tb = fib_route_table_find(cfg.net, cfg.table);
	return tb ? tb->tb_delete(tb, &cfg) : -ESRCH;
}

// Carries the output buffer and dump state through tb_dump, which knows only the embedded sink;
// route_dump_put gets back to the whole struct with container_of.
struct route_dump_sink {
	struct fib_dump_sink sink;
	struct skbuff *skb;
	struct netlink_dump_state *cb;
};

static int route_dump_put(struct fib_dump_sink *s, u32 tb_id, u8 type, u8 scope, u8 tos, u32 dst, int dst_len,
			  struct fib_info *fi)
{
	auto *d = container_of(s, struct route_dump_sink, sink);
	// Port and sequence come from the request, so the asker can match the entries to it.
	// NLM_F_MULTI marks each as part of a longer answer.
	return fib_info_fill_msg(d->skb, NETLINK_CB(d->cb->request_buffer)->port_id, d->cb->request_header->sequence,
				 RTM_NEWROUTE, tb_id, type, scope, dst, dst_len, tos, fi, NLM_F_MULTI);
}

// Positions: 0 table bucket, 1..3 the table's own, 4 table within the bucket.
static int inet_route_dump(struct skbuff *skb, struct netlink_dump_state *cb)
{
	struct netlink_message *req = cb->request_header;
	// The length is tested before the route header is read. A full header with RTM_F_CLONED set
	// asks for the route cache and not for the tables.
	if (req->length >= (u32)nlmsg_msg_size(sizeof(struct rtmsg_record)) &&
	    (((struct rtmsg_record *)nlmsg_data(req))->rtm_flags & RTM_F_CLONED))
		return rt_cache_dump(skb, cb);
	struct net_namespace *net = dump_net(cb);
	struct route_dump_sink d = {{route_dump_put}, skb, cb};
	struct fib_dump_state st = {};
	long s_h = cb->position[0], s_e = cb->position[4];
	long h, e = 0;
	// The saved table index applies just to the bucket where the last call stopped, so it is
	// cleared when the loop moves on.
	for (h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
		e = 0;
		struct fib_route_table *tb;
		struct hlist_node *pos;
		hlist_for_each_entry(tb, pos, &net->ipv4.fib_table_hash[h], tb_hlist)
		{
			// Tables ahead of the saved index were sent in full by earlier calls.
			if (e < s_e)
				goto next;
			if (e > s_e) {
				cb->position[1] = cb->position[2] = cb->position[3] = 0;
			}
			st.args[1] = cb->position[1];
			st.args[2] = cb->position[2];
			st.args[3] = cb->position[3];
			if (tb->tb_dump(tb, &d.sink, &st) < 0) {
				// A negative result means the entry did not fit. The table's own position is saved
				// and e is not advanced, so the next call comes back to this same table.
				cb->position[1] = st.args[1];
				cb->position[2] = st.args[2];
				cb->position[3] = st.args[3];
				goto out;
			}
		next:
			e++;
		}
	}
out:
	cb->position[0] = h;
	cb->position[4] = e;
	// The dump goes on as long as calls return data. Once h has reached FIB_TABLE_HASHSZ, the next
	// call adds nothing and its zero length ends the dump.
	return skb->len;
}

void fib_msg_register(void)
{
	// The first handler slot serves single requests and the second serves dumps, so a get request
	// here is answered as a dump.
	rtnl_register(AF_INET, RTM_NEWROUTE, inet_route_new, nullptr);
	rtnl_register(AF_INET, RTM_DELROUTE, inet_route_del, nullptr);
	rtnl_register(AF_INET, RTM_GETROUTE, nullptr, inet_route_dump);
}

// Rule messages, for every family: the header's family names the rule
// family, whose policy the attributes must pass.
static int rule_attrs_from_msg(struct skbuff *skb, struct netlink_message *nlh, struct fib_rule_attrs *tb)
{
	if (nlh->length < (u32)nlmsg_msg_size(sizeof(struct fib_rule_hdr)))
		return -EINVAL;
	const struct fib_rule_hdr *h = (const struct fib_rule_hdr *)nlmsg_data(nlh);
	struct fib_rules_family *ops = fib_rules_ops_of(request_net(skb), h->family);
	if (!ops)
		return -EAFNOSUPPORT;
	struct netlink_attribute *attrs[FRA_MAX + 1];
	if (int err = nlmsg_parse(nlh, sizeof(struct fib_rule_hdr), attrs, FRA_MAX, ops->policy); err)
		return err;
	// Clearing tb makes an absent attribute a null pointer with length 0, which is the test that
	// has_u32 and the rule code rely on.
	memset(tb, 0, sizeof(*tb));
	for (int t = 1; t <= FRA_MAX; t++) {
		if (!attrs[t])
			continue;
		// Values stay in the message and are not copied, so tb is valid only while the request
		// buffer is.
		tb->a[t] = nla_data(attrs[t]);
		tb->len[t] = nla_len(attrs[t]);
	}
	if (tb->a[FRA_IFNAME]) {
		// Names are cut at the first zero byte.
		const char *n = (const char *)tb->a[FRA_IFNAME];
		// An attribute of 5 bytes holding "eth0" and its zero byte gets length 4. A name without a
		// zero byte keeps its full length, and the bound on l stops the scan there.
		int l = 0;
		while (l < tb->len[FRA_IFNAME] && n[l])
			l++;
		tb->len[FRA_IFNAME] = l;
	}
	return 0;
}

static int fib_rule_new_msg(struct skbuff *skb, struct netlink_message *nlh, struct netlink_attribute **)
{
	struct fib_rule_attrs tb;
	if (int err = rule_attrs_from_msg(skb, nlh, &tb); err)
		return err;
	return fib_rule_new(request_net(skb), (struct fib_rule_hdr *)nlmsg_data(nlh), &tb);
}

static int fib_rule_del_msg(struct skbuff *skb, struct netlink_message *nlh, struct netlink_attribute **)
{
	struct fib_rule_attrs tb;
	if (int err = rule_attrs_from_msg(skb, nlh, &tb); err)
		return err;
	return fib_rule_del(request_net(skb), (struct fib_rule_hdr *)nlmsg_data(nlh), &tb);
}

static int fib_rule_fill_msg(struct skbuff *skb, struct fib_rules_family *ops, struct fib_policy_rule *r, u32 pid,
			     u32 seq, int type, unsigned flags)
{
	struct fib_rule_msg m;
	// The family fills its part into m before room is taken in skb, so a refusal here leaves
	// nothing to cancel.
	if (fib_rule_fill(ops, r, &m) < 0)
		return -EMSGSIZE;
	struct netlink_message *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct fib_rule_hdr), flags);
	if (!nlh)
		return -EMSGSIZE;
	memcpy(nlmsg_data(nlh), &m.hdr, sizeof(m.hdr));
	// Zero values are left out, with one exception: the mask is sent whenever the mark is set,
	// even if the mask is 0. fib_rule_new assumes a full mask when it sees a mark alone, so
	// leaving out a 0 mask would change the rule's meaning.
	if (nla_put_u32(skb, FRA_TABLE, r->table) < 0 || (r->ifname[0] && nla_put_string(skb, FRA_IFNAME, r->ifname) < 0) ||
	    (r->pref && nla_put_u32(skb, FRA_PRIORITY, r->pref) < 0) ||
	    (r->mark && nla_put_u32(skb, FRA_FWMARK, r->mark) < 0) ||
	    ((r->mark || r->mark_mask) && nla_put_u32(skb, FRA_FWMASK, r->mark_mask) < 0) ||
	    (r->target && nla_put_u32(skb, FRA_GOTO, r->target) < 0) ||
	    (m.hdr.dst_len && nla_put_u32(skb, FRA_DST, m.dst) < 0) ||
	    (m.hdr.src_len && nla_put_u32(skb, FRA_SRC, m.src) < 0)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

// Announces an added or deleted rule to the family's group. The caller must still hold a reference
// to r; as with routes, a failure is left on the listeners' sockets and not returned.
void fib_rule_notify(int event, struct fib_policy_rule *r, struct fib_rules_family *ops)
{
	struct net_namespace *net = ops->net;
	int err = -ENOBUFS;
	struct skbuff *skb = nlmsg_new(64 + ops->payload_size, GFP_KERNEL);
	if (skb) {
		err = fib_rule_fill_msg(skb, ops, r, 0, 0, event, 0);
		if (err < 0) {
			kfree_skb(skb);
		} else {
			err = rtnl_notify(skb, net, 0, ops->nlgroup, nullptr, GFP_KERNEL);
			if (err >= 0)
				return;
		}
	}
	rtnl_set_sk_err(net, ops->nlgroup, err);
}

// Positions: 0 rule index.
static int fib_rule_dump_all(struct skbuff *skb, struct netlink_dump_state *cb)
{
	struct netlink_message *req = cb->request_header;
	// Only the first payload byte, the family, is needed. A request too short to hold it counts as
	// family 0, which is accepted like AF_INET.
	int family = req->length >= (u32)nlmsg_msg_size(1) ? ((u8 *)nlmsg_data(req))[0] : 0;
	struct net_namespace *net = dump_net(cb);
	// Only IPv4 registers rules.
	if (family && family != AF_INET)
		return -EAFNOSUPPORT;
	struct fib_rules_family *ops = fib_rules_ops_of(net, AF_INET);
	if (!ops)
		return -EAFNOSUPPORT;
	int idx = 0;
	struct fib_policy_rule *r;
	list_for_each_entry(r, &ops->rules_list, list)
	{
		// Rules below the saved index are counted but not sent again. On a full buffer the break
		// comes before idx is advanced, so the next call starts with the rule that did not fit.
		if (idx >= cb->position[0] &&
		    fib_rule_fill_msg(skb, ops, r, NETLINK_CB(cb->request_buffer)->port_id, req->sequence, RTM_NEWRULE,
				      NLM_F_MULTI) < 0)
			break;
		idx++;
	}
	cb->position[0] = idx;
	return skb->len;
}

void fib_rules_msg_register(void)
{
	// The handlers are registered for AF_UNSPEC, and rule_attrs_from_msg then picks the rule
	// family from the message header.
	rtnl_register(AF_UNSPEC, RTM_NEWRULE, fib_rule_new_msg, nullptr);
	rtnl_register(AF_UNSPEC, RTM_DELRULE, fib_rule_del_msg, nullptr);
	rtnl_register(AF_UNSPEC, RTM_GETRULE, nullptr, fib_rule_dump_all);
}

// The forwarding-table lookup protocol: a request names a table and a
// flow; the answer is the request with the result filled in.
static void nl_fib_lookup(struct fib_result_nl_record *frn, struct fib_route_table *tb)
{
	struct flow_key key = {};
	key.dst = frn->fl_addr;
	key.mark = frn->fl_mark;
	key.tos = frn->fl_tos;
	key.scope = frn->fl_scope;
	struct fib_lookup_result res = {};
	// Set before the table is tested, so an unknown table is answered with -ENOENT and not with
	// silence.
	frn->err = -ENOENT;
	if (!tb)
		return;
	local_bh_disable();
	frn->tb_id = tb->tb_id;
	frn->err = tb->tb_lookup(tb, &key, &res);
	if (!frn->err) {
		frn->prefixlen = res.prefixlen;
		frn->nh_sel = res.nh_sel;
		frn->type = res.type;
		frn->scope = res.scope;
		// The result holds a reference to the route record. The fields wanted are plain values
		// already copied to frn, so it can be dropped at once.
		fib_result_release(&res);
	}
	local_bh_enable();
}

static void fib_lookup_sock_input(struct skbuff *skb)
{
	struct net_namespace *net = skb->sk->net;
	auto *nlh = (struct netlink_message *)skb->data;
	// The order matters: the buffer must hold a message header before nlh->length is read, and the
	// message must then lie inside the buffer and hold a whole record.
	if (skb->len < (u32)NLMSG_HDRLEN || skb->len < nlh->length ||
	    nlh->length < (u32)nlmsg_msg_size(sizeof(struct fib_result_nl_record)))
		return;
	// The answer travels in a copy: the request buffer stays the caller's.
	struct skbuff *reply = skb_new(skb->len, GFP_KERNEL);
	if (!reply)
		return;
	memcpy(skb_put(reply, skb->len), skb->data, skb->len);
	nlh = (struct netlink_message *)reply->data;
	auto *frn = (struct fib_result_nl_record *)nlmsg_data(nlh);
	// frn lies inside the reply, so the lookup writes its result straight over the copied
	// question.
	nl_fib_lookup(frn, fib_route_table_find(net, frn->tb_id_in));
	u32 pid = NETLINK_CB(skb)->port_id;
	// Port 0 stands for the kernel as sender and group 0 for a message to one receiver; the
	// asker's port was taken from the request above.
	NETLINK_CB(reply)->port_id = 0;
	NETLINK_CB(reply)->dst_group = 0;
	// With MSG_DONTWAIT a receiver whose queue is full loses the answer and the kernel does not
	// sleep on it.
	netlink_unicast(net->ipv4.fibnl, reply, pid, MSG_DONTWAIT);
}

int fib_lookup_sock_setup(struct net_namespace *net)
{
	net->ipv4.fibnl = netlink_kernel_create(net, 10, 0, fib_lookup_sock_input, nullptr, nullptr);
	return net->ipv4.fibnl ? 0 : -EAFNOSUPPORT;
}

void fib_lookup_sock_teardown(struct net_namespace *net)
{
	if (net->ipv4.fibnl)
		netlink_kernel_release(net->ipv4.fibnl);
	// Clearing the pointer lets teardown run again, or run after a failed setup, without releasing
	// a socket twice.
	net->ipv4.fibnl = nullptr;
}
