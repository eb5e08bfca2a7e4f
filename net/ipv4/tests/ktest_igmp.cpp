// IGMP on a test device: report timers of joins, what queries and other
// members' reports do to them, link-level addresses across down and up,
// and socket memberships with their source filters.
#include <net/igmp.h>
#include <net/inet_sock.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/etherdevice.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include "../igmp_internal.h"

// Runs the IGMP code on throwaway Ethernet devices and judges it by the state it leaves in the
// device, group and socket structures, since sent frames are dropped. A test builds a test_dev,
// which registers and raises the device, then joins groups and feeds messages in through
// receive(), which adds the checksum. The socket tests pair the device with a test_sock, a bare
// zeroed socket that carries memberships. Timers run for real while the checks execute, so most
// timer checks are upper bounds or also accept a report already sent. The destructors undo the
// setup, so an early return needs no cleanup of its own.
extern "C" u16 ip_compute_csum(const void *buf, int len);

namespace {

// Puts the first octet in the lowest byte, so on a little-endian machine the value lies in memory
// in network order: ip(239, 1, 2, 3) is 0x030201ef, stored as ef 01 02 03. That is why addresses
// can be copied into messages without conversion.
constexpr u32 ip(u8 a, u8 b, u8 c, u8 d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }
const u32 G = ip(239, 1, 2, 3);

// Takes ownership of the frame, as a driver does when it returns 0, and so has to free it. The
// report counts as sent, and the tests see it through fields such as reporter.
int drop_xmit(struct skbuff *skb, struct netdevice *dev)
{
	dev_kfree_skb_any(skb);
	return 0;
}

// Runs as the setup callback of alloc_netdev, before registration, so the address and transmit
// hook are in place when the device can first be used.
void test_setup(struct netdevice *dev)
{
	ether_setup(dev);
	dev->op_xmit = drop_xmit;
	// First octet 0x02 marks a locally administered address and leaves the multicast bit clear, so
	// it is a valid unicast address.
	static const u8 mac[6] = {0x02, 0, 0, 0, 0x47, 0x01};
	memcpy(dev->address, mac, 6);
}

struct test_dev {
	struct ktest *t;
	struct netdevice *dev = nullptr;
	struct in_device *in_dev = nullptr;

	test_dev(struct ktest *t, const char *name, int force_version) : t(t)
	{
		dev = alloc_netdev(0, name, test_setup);
		KEXPECT(t, dev != nullptr);
		if (!dev)
			return;
		KEXPECT_EQ(t, register_netdev(dev), 0);
		in_dev = __in_dev_get(dev);
		KEXPECT(t, in_dev != nullptr);
		// Set before the device goes up, so that the memberships coming up with it already follow
		// the forced version. With 0 nothing is forced, and the tests then find version 3 in force
		// until an older query arrives.
		if (in_dev)
			ipv4_devconf_set(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION, force_version);
		set_up(true);
	}
	~test_dev()
	{
		if (dev)
			unregister_netdev(dev);
	}
	// A constructor can't return an error, so a test checks this first; the helpers and checks
	// dereference in_dev without testing it.
	explicit operator bool() const { return in_dev != nullptr; }
	// Takes the RTNL lock itself, like set_up, join and leave. The lock doesn't nest, so none of
	// these may be called with it held.
	int add_addr(u32 local, int len)
	{
		struct inet_ifaddr *ifa = inet_alloc_ifa();
		if (!ifa)
			return -ENOMEM;
		ifa->ifa_dev = in_dev_get(dev);
		ifa->ifa_local = ifa->ifa_address = local;
		ifa->ifa_prefixlen = (u8)len;
		ifa->ifa_mask = inet_make_mask(len);
		ifa->ifa_broadcast = local | ~ifa->ifa_mask;
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		rtnl_lock();
		int err = inet_addr_insert(ifa, nullptr, 0);
		rtnl_unlock();
		return err;
	}
	// Changes IFF_UP alone and passes the other flags through as they are.
	void set_up(bool up)
	{
		rtnl_lock();
		KEXPECT_EQ(t, dev_change_flags(dev, up ? dev->flags | IFF_UP : dev->flags & ~IFF_UP), 0);
		rtnl_unlock();
	}
	void join(u32 group)
	{
		rtnl_lock();
		ip_mc_inc_group(in_dev, group);
		rtnl_unlock();
	}
	void leave(u32 group)
	{
		rtnl_lock();
		ip_mc_dec_group(in_dev, group);
		rtnl_unlock();
	}
	// Walks the list without a lock and returns a borrowed pointer. The last leave unlinks the
	// group, so after it a test looks the group up again instead of using the old pointer.
	struct ip_mc_group *group(u32 g)
	{
		for (struct ip_mc_group *im = in_dev->mc_list; im; im = im->next)
			if (im->group == g)
				return im;
		return nullptr;
	}
	// Hands a message to IGMP as if it arrived on the device.
	void receive(const u8 *msg, unsigned int len, u8 pkt_class = PACKET_MULTICAST, bool corrupt = false)
	{
		struct skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
		KEXPECT(t, skb != nullptr);
		if (!skb)
			return;
		skb_reserve_head(skb, 32);
		u8 *p = skb_put(skb, len);
		memcpy(p, msg, len);
		// The checksum is computed with its own field zero and then stored there, so callers leave
		// bytes 2 and 3 as they like. The message must be at least 4 bytes long.
		p[2] = p[3] = 0;
		u16 sum = ip_compute_csum(p, (int)len);
		memcpy(p + 2, &sum, 2);
		// Done after the sum is stored: one flipped bit always changes a ones' complement sum, so
		// the message no longer verifies.
		if (corrupt)
			p[len - 1] ^= 0x40;
		skb_reset_transport_header(skb);
		skb->dev = dev;
		skb->pkt_class = pkt_class;
		// Claims no hardware verification, which leaves the checksum for IGMP to check.
		skb->csum_mode = CHECKSUM_NONE;
		// The result is 0 for refused messages as well, so a test recognises a refusal by state
		// that did not change.
		KEXPECT_EQ(t, igmp_receive(skb), 0);
	}
};

// The signed difference survives a wrap of jiffies: with jiffies 3 below the wrap and expires at
// 7, the result is 10. A timer already due gives zero or less.
long until(const struct wheel_timer *tm) { return (long)(tm->expires - jiffies); }

// The first report of a join is due 2 jiffies on; a busy host may run it late.
void wait_for_report(struct ip_mc_group *im)
{
	(void)ktest_wait_until([&] { return __atomic_load_n(&im->reporter, __ATOMIC_ACQUIRE) != 0; });
	// The flag alone does not show that the timer handler has finished. The pause gives it time to
	// update unsolicited_left and rearm the timer, which callers check next. A wait that timed out
	// is not reported here but fails those checks.
	msleep(5);
}

// The group address occupies bytes 4 to 7 of an IGMP message, so the buffer needs at least 8
// bytes.
void put_group(u8 *msg, u32 group) { memcpy(msg + 4, &group, 4); }

void version_2_join_reports_soon_and_twice_more(struct ktest *t)
{
	test_dev d(t, "igmpt0", 2);
	if (!d)
		return;
	// Read once the device is up, so the all hosts address is already counted and the join adds
	// exactly one.
	int mc_before = d.dev->mc_count;
	d.join(G);
	// the join may sleep (the lock, the allocation): bound the timer from its end
	unsigned long t1 = jiffies;
	struct ip_mc_group *im = d.group(G);
	KEXPECT(t, im != nullptr);
	if (!im)
		return;
	KEXPECT_EQ(t, d.dev->mc_count, mc_before + 1);
	// the first report is due 2 jiffies after the join (it may have gone already)
	KEXPECT(t, (long)(im->report_timer.expires - t1) <= 2 || im->reporter);
	// all hosts is joined with the device and never timed
	struct ip_mc_group *all = d.group(IGMP_ALL_HOSTS);
	KEXPECT(t, all != nullptr);
	if (all)
		KEXPECT(t, !timer_pending(&all->report_timer) && !all->timer_running);
	wait_for_report(im);
	KEXPECT_EQ(t, im->reporter, 1);
	KEXPECT_EQ(t, im->unsolicited_left, 1);
	KEXPECT(t, timer_pending(&im->report_timer));
	KEXPECT(t, until(&im->report_timer) <= (long)IGMP_UNSOLICITED_INTERVAL + 1);
	// A second join of the same group raises the user count instead of adding an entry. The first
	// leave must therefore keep the very same entry, and the second removes it along with its link
	// address.
	d.join(G);
	KEXPECT_EQ(t, im->users, 2);
	d.leave(G);
	KEXPECT(t, d.group(G) == im);
	d.leave(G);
	KEXPECT(t, d.group(G) == nullptr);
	KEXPECT_EQ(t, d.dev->mc_count, mc_before);
}

void version_3_join_schedules_change_reports(struct ktest *t)
{
	test_dev d(t, "igmpt1", 0);
	if (!d)
		return;
	KEXPECT_EQ(t, igmp_version_in_force(d.in_dev), 3);
	d.join(G);
	struct ip_mc_group *im = d.group(G);
	KEXPECT(t, im != nullptr);
	if (!im)
		return;
	// Under version 3 a join is announced by the device's change report timer, not by the group's
	// own timer.
	KEXPECT(t, !timer_pending(&im->report_timer));
	// robustness 2: two change reports, the first within 2 jiffies
	KEXPECT(t, im->change_count >= 1);
	KEXPECT(t, timer_pending(&d.in_dev->change_report_timer));
	d.leave(G);
	// the departed group owes its change reports from the tomb
	KEXPECT(t, d.in_dev->mc_tomb != nullptr && d.in_dev->mc_tomb->group == G);
	// Joining again takes the group back out of the tomb, so its departure is no longer announced.
	d.join(G);
	KEXPECT(t, d.in_dev->mc_tomb == nullptr);
	d.leave(G);
}

void queries_set_version_and_delays(struct ktest *t)
{
	test_dev d(t, "igmpt2", 0);
	if (!d)
		return;
	struct in_device *in_dev = d.in_dev;
	d.join(G);
	u8 q[16] = {IGMP_QUERY, 0x8f};
	// 9 to 11 bytes are neither an old query nor a version 3 one
	unsigned long delay_before = in_dev->query_max_delay;
	// An old query is exactly 8 bytes and a version 3 query at least 12. The checks below show
	// that the lengths between touch neither the delay nor the querier timeouts.
	for (unsigned int len = 9; len <= 11; len++)
		d.receive(q, len);
	KEXPECT_EQ(t, in_dev->query_max_delay, delay_before);
	KEXPECT_EQ(t, in_dev->v1_querier_until, 0ul);
	KEXPECT_EQ(t, in_dev->v2_querier_until, 0ul);
	KEXPECT_EQ(t, in_dev->general_query_pending, 0);
	// a general query naming sources is refused
	u8 qs[16] = {IGMP_QUERY, 0x8f, 0, 0, 0, 0, 0, 0, 3, 0, 0, 1};
	memcpy(qs + 12, &G, 4);
	// Bytes 4 to 7 are zero, which makes it a general query, while byte 11 counts one source; 12
	// header bytes plus 4 for the source make 16.
	d.receive(qs, 16);
	KEXPECT_EQ(t, in_dev->general_query_pending, 0);
	// general query: code 0x8f is 24.8 s, QRV 3
	q[8] = 3;
	d.receive(q, 12);
	// From 128 up the code is a small float: 0x8f has mantissa 15 and exponent 0, so (15 + 16) <<
	// 3 is 248 tenths of a second, or 24800 jiffies at 1000 a second.
	KEXPECT_EQ(t, in_dev->query_max_delay, 24800ul);
	KEXPECT_EQ(t, in_dev->robustness, 3);
	KEXPECT_EQ(t, in_dev->general_query_pending, 1);
	KEXPECT(t, timer_pending(&in_dev->general_query_timer));
	KEXPECT(t, until(&in_dev->general_query_timer) <= 24801);
	// a group query with code 0 still leaves a delay of one jiffy
	u8 gq[12] = {IGMP_QUERY, 0};
	put_group(gq, G);
	d.receive(gq, 12);
	KEXPECT_EQ(t, in_dev->query_max_delay, 1ul);
	struct ip_mc_group *im = d.group(G);
	KEXPECT(t, im && ((timer_pending(&im->report_timer) && until(&im->report_timer) <= 2) || im->reporter));
	// version 1: 8 bytes, code 0; version 1 rules for 400 s
	u8 v1[8] = {IGMP_QUERY, 0};
	d.receive(v1, 8);
	KEXPECT_EQ(t, igmp_version_in_force(in_dev), 1);
	long left = (long)(in_dev->v1_querier_until - jiffies);
	// The lower bound leaves a slow host one second between the query and this check.
	KEXPECT(t, left > 399000 && left <= 400000);
	// Falling back to version 1 also drops what version 3 still had to send: the change report
	// timer stops and the tomb is emptied.
	KEXPECT(t, !timer_pending(&in_dev->change_report_timer));
	KEXPECT(t, in_dev->mc_tomb == nullptr);
	d.leave(G);
}

void old_query_answers_every_group_within_its_delay(struct ktest *t)
{
	test_dev d(t, "igmpt3", 0);
	if (!d)
		return;
	const u32 groups[] = {G, ip(239, 1, 2, 4), ip(224, 1, 1, 1)};
	for (u32 g : groups)
		d.join(g);
	// Lets the first change report, due within 2 jiffies, go out before the query changes the
	// version.
	msleep(10);
	// A nonzero code in an 8-byte query is what tells version 2 from version 1. It counts tenths
	// of a second, so 50 is 5000 jiffies, and the bound below allows one more.
	u8 v2[8] = {IGMP_QUERY, 50}; // 5 s
	d.receive(v2, 8);
	KEXPECT_EQ(t, igmp_version_in_force(d.in_dev), 2);
	for (u32 g : groups) {
		struct ip_mc_group *im = d.group(g);
		KEXPECT(t, im && timer_pending(&im->report_timer));
		if (im)
			KEXPECT(t, until(&im->report_timer) <= 5001);
	}
	struct ip_mc_group *all = d.group(IGMP_ALL_HOSTS);
	KEXPECT(t, all && !timer_pending(&all->report_timer));
	for (u32 g : groups)
		d.leave(g);
}

void another_members_report_silences_this_host(struct ktest *t)
{
	test_dev d(t, "igmpt4", 2);
	if (!d)
		return;
	d.join(G);
	struct ip_mc_group *im = d.group(G);
	KEXPECT(t, im != nullptr);
	if (!im)
		return;
	wait_for_report(im);
	// Both must hold first, or the silencing checked below would prove nothing.
	KEXPECT(t, im->reporter && timer_pending(&im->report_timer));
	u8 rep[8] = {IGMP_V2_REPORT, 0};
	put_group(rep, G);
	d.receive(rep, 8, PACKET_HOST); // unicast: not another member's
	KEXPECT(t, timer_pending(&im->report_timer));
	KEXPECT_EQ(t, im->reporter, 1);
	d.receive(rep, 8, PACKET_MULTICAST);
	KEXPECT(t, !timer_pending(&im->report_timer));
	KEXPECT_EQ(t, im->reporter, 0);
	KEXPECT_EQ(t, im->timer_running, 0);
	// a report with a bad checksum is dropped
	u8 v2q[8] = {IGMP_QUERY, 100};
	// A fresh query starts the timer again, which gives the corrupted report something it could
	// wrongly cancel.
	d.receive(v2q, 8);
	KEXPECT(t, timer_pending(&im->report_timer));
	d.receive(rep, 8, PACKET_MULTICAST, true);
	KEXPECT(t, timer_pending(&im->report_timer));
	d.leave(G);
}

void down_and_up_reload_link_addresses(struct ktest *t)
{
	test_dev d(t, "igmpt5", 2);
	if (!d)
		return;
	d.join(G);
	int joined = d.dev->mc_count;
	d.set_up(false);
	KEXPECT_EQ(t, d.dev->mc_count, joined - 2); // the group's and all hosts'
	struct ip_mc_group *im = d.group(G);
	// While the device is down the group stays on the list; its link address is unloaded and its
	// timer stopped. Going up loads the address and starts reporting again.
	KEXPECT(t, im && !im->filter_loaded && !timer_pending(&im->report_timer));
	d.set_up(true);
	KEXPECT_EQ(t, d.dev->mc_count, joined);
	KEXPECT(t, im && im->filter_loaded && (timer_pending(&im->report_timer) || im->reporter));
	d.leave(G);
}

void source_specific_queries_mark_what_to_answer(struct ktest *t)
{
	test_dev d(t, "igmpt8", 0);
	if (!d)
		return;
	const u32 A = ip(10, 0, 0, 1), B = ip(10, 0, 0, 2), C = ip(10, 0, 0, 3);
	const u32 H = ip(239, 1, 2, 4);
	d.join(G);
	d.join(H);
	// The source calls below run under a lock held here, so the joins, which take it themselves,
	// come first.
	rtnl_lock();
	// G: include {A, B}; H: exclude {C}
	const u32 ab[] = {A, B}, c[] = {C};
	KEXPECT_EQ(t, ip_mc_group_add_sources(d.in_dev, G, MC_FILTER_INCLUDE, 2, ab, 0), 0);
	// A plain join counts as exclude with no sources. G turns to include mode once that use is
	// withdrawn, after A and B have been added.
	KEXPECT_EQ(t, ip_mc_group_remove_sources(d.in_dev, G, MC_FILTER_EXCLUDE, 0, nullptr, 0), 0);
	KEXPECT_EQ(t, ip_mc_group_add_sources(d.in_dev, H, MC_FILTER_EXCLUDE, 1, c, 1), 0);
	rtnl_unlock();
	msleep(20);
	struct ip_mc_group *g = d.group(G), *h = d.group(H);
	KEXPECT(t, g && h);
	if (!g || !h)
		return;
	KEXPECT_EQ(t, g->filter_mode, MC_FILTER_INCLUDE);
	// the querier asks G about A and C: only A is ours to answer
	u8 q[20] = {IGMP_QUERY, 10};
	put_group(q, G);
	// Low byte of the source count. Two sources of 4 bytes after the 12-byte header make the 20
	// bytes passed in.
	q[11] = 2;
	memcpy(q + 12, &A, 4);
	memcpy(q + 16, &C, 4);
	d.receive(q, 20);
	KEXPECT_EQ(t, g->gs_query, 1);
	// Relies on the list order, A first and B second. B is in the filter but was not asked about,
	// so it stays unmarked.
	KEXPECT(t, g->sources && g->sources->source == A && g->sources->gs_response == 1);
	KEXPECT(t, g->sources && g->sources->next && g->sources->next->gs_response == 0);
	KEXPECT(t, timer_pending(&g->report_timer) || g->reporter);
	// H excludes C everywhere: a query about C alone wants no answer
	bool was_pending = timer_pending(&h->report_timer);
	put_group(q, H);
	q[11] = 1;
	memcpy(q + 12, &C, 4);
	d.receive(q, 16);
	KEXPECT_EQ(t, h->gs_query, 0);
	KEXPECT_EQ(t, timer_pending(&h->report_timer), was_pending);
	// ... but one about B does
	memcpy(q + 12, &B, 4);
	// B is not among the sources H excludes, so the host does want it and has to answer.
	d.receive(q, 16);
	KEXPECT(t, timer_pending(&h->report_timer) || h->reporter);
	d.leave(G);
	d.leave(H);
}

// A zeroed inet_sock that never went through socket creation, so a test must set sk.net before
// using it.
struct test_sock {
	struct inet_sock *is;
	test_sock() { is = (struct inet_sock *)kzalloc(sizeof(struct inet_sock), GFP_KERNEL); }
	~test_sock()
	{
		if (!is)
			return;
		// Has to come before the kfree, as the memberships hang off the socket and keep groups
		// joined on the device.
		ip_mc_leave_all(&is->sk);
		kfree(is);
	}
	struct sock *sk() { return &is->sk; }
};

void memberships_and_their_limits(struct ktest *t)
{
	test_dev d(t, "igmpt6", 0);
	// Declared after the device and so destroyed before it: the memberships are left while the
	// device still exists.
	test_sock s;
	if (!d || !s.is)
		return;
	s.is->sk.net = &init_net;
	int idx = d.dev->ifindex;
	struct ip_mc_request req = {ip(10, 1, 1, 1), 0, idx};
	KEXPECT_EQ(t, ip_mc_join_group(s.sk(), &req), -EINVAL);
	// The cast keeps the groups distinct for limits up to 256, and the checks below need at least
	// groups 3 and 4 to be joined.
	for (int i = 0; i < igmp_max_memberships; i++) {
		req = {ip(239, 9, 0, (u8)i), 0, idx};
		KEXPECT_EQ(t, ip_mc_join_group(s.sk(), &req), 0);
	}
	req = {ip(239, 9, 1, 0), 0, idx};
	KEXPECT_EQ(t, ip_mc_join_group(s.sk(), &req), -ENOBUFS);
	req = {ip(239, 9, 0, 3), 0, idx};
	// The socket is full at this point, so this answer also shows that a duplicate is recognised
	// before the limit is applied.
	KEXPECT_EQ(t, ip_mc_join_group(s.sk(), &req), -EADDRINUSE);
	KEXPECT_EQ(t, ip_mc_leave_membership(s.sk(), &req), 0);
	KEXPECT_EQ(t, ip_mc_leave_membership(s.sk(), &req), -EADDRNOTAVAIL);
	req.ifindex = 0x7fff0000; // no such device
	KEXPECT_EQ(t, ip_mc_leave_membership(s.sk(), &req), -ENODEV);
	KEXPECT(t, d.group(ip(239, 9, 0, 3)) == nullptr);
	KEXPECT(t, d.group(ip(239, 9, 0, 4)) != nullptr);
	ip_mc_leave_all(s.sk());
	KEXPECT(t, s.is->inet.mcast_list == nullptr);
	// Zero means the option memory charged for the memberships has all been given back.
	KEXPECT_EQ(t, atomic_read(&s.is->sk.opt_alloc), 0);
	KEXPECT(t, d.group(ip(239, 9, 0, 4)) == nullptr);
}

void source_filters(struct ktest *t)
{
	test_dev d(t, "igmpt7", 0);
	test_sock s;
	if (!d || !s.is)
		return;
	s.is->sk.net = &init_net;
	int idx = d.dev->ifindex;
	const u32 local = ip(10, 77, 0, 1);
	KEXPECT_EQ(t, d.add_addr(local, 24), 0);
	const u32 A = ip(10, 0, 0, 1), B = ip(10, 0, 0, 99);
	// before any membership every source passes
	KEXPECT_EQ(t, ip_mc_source_allowed(s.sk(), G, B, idx), 1);
	struct ip_mc_source_request sreq = {G, 0, A};
	KEXPECT_EQ(t, ip_mc_change_source(1, MC_FILTER_INCLUDE, s.sk(), &sreq, idx), -EINVAL); // not joined
	struct ip_mc_request req = {G, 0, idx};
	KEXPECT_EQ(t, ip_mc_join_group(s.sk(), &req), 0);
	KEXPECT_EQ(t, ip_mc_source_allowed(s.sk(), G, B, idx), 1); // exclude, no sources
	// The first include source turns the join's empty exclude filter into an include filter; the
	// rest fill it to the limit.
	for (int i = 0; i < igmp_max_msf; i++) {
		sreq.source = ip(10, 0, 0, (u8)(i + 1));
		KEXPECT_EQ(t, ip_mc_change_source(1, MC_FILTER_INCLUDE, s.sk(), &sreq, idx), 0);
	}
	// A new source only while igmp_max_msf is below 50. Likewise B, at 99, must stay outside the
	// filled range.
	sreq.source = ip(10, 0, 0, 50);
	KEXPECT_EQ(t, ip_mc_change_source(1, MC_FILTER_INCLUDE, s.sk(), &sreq, idx), -ENOBUFS);
	KEXPECT_EQ(t, ip_mc_change_source(1, MC_FILTER_EXCLUDE, s.sk(), &sreq, idx), -EINVAL); // other mode
	KEXPECT_EQ(t, ip_mc_change_source(0, MC_FILTER_INCLUDE, s.sk(), &sreq, idx), -EADDRNOTAVAIL);
	sreq.source = A;
	KEXPECT_EQ(t, ip_mc_change_source(0, MC_FILTER_INCLUDE, s.sk(), &sreq, idx), 0);
	KEXPECT_EQ(t, ip_mc_change_source(1, MC_FILTER_INCLUDE, s.sk(), &sreq, idx), 0);
	// A is already present, yet the full list decides the answer: here the limit is checked before
	// duplicates. With room left, a duplicate gives -EADDRNOTAVAIL, as the exclude filter shows
	// further down.
	KEXPECT_EQ(t, ip_mc_change_source(1, MC_FILTER_INCLUDE, s.sk(), &sreq, idx), -ENOBUFS);
	KEXPECT_EQ(t, ip_mc_source_allowed(s.sk(), G, A, idx), 1);
	KEXPECT_EQ(t, ip_mc_source_allowed(s.sk(), G, B, idx), 0);
	KEXPECT_EQ(t, ip_mc_source_allowed(s.sk(), G, B, idx + 1), 1); // another interface
	KEXPECT_EQ(t, ip_mc_check_member(d.in_dev, G, A, 17), 1);
	KEXPECT_EQ(t, ip_mc_check_member(d.in_dev, G, B, 17), 0);
	// Protocol 2 is IGMP itself, which passes whatever the source, while UDP (17) from B is
	// filtered. In the next check source 0 means that no source is compared.
	KEXPECT_EQ(t, ip_mc_check_member(d.in_dev, G, B, 2), 1);
	KEXPECT_EQ(t, ip_mc_check_member(d.in_dev, G, 0, 17), 1);
	KEXPECT_EQ(t, ip_mc_check_member(d.in_dev, ip(239, 7, 7, 7), A, 17), 0);

	// a whole filter of five include sources, read back into room for two
	u32 five[4 + 5] = {G, 0, MC_FILTER_INCLUDE, 5, A, ip(10, 0, 0, 2), ip(10, 0, 0, 3), ip(10, 0, 0, 4),
			   ip(10, 0, 0, 5)};
	// The array stands in for the variable-length filter: four words for group, interface, mode
	// and count, then the sources.
	KEXPECT_EQ(t, ip_mc_set_source_filter(s.sk(), (struct ip_mc_source_filter *)five, idx), 0);
	u32 out[4 + 2] = {};
	// found by the interface's address
	struct ip_mc_source_filter head = {G, local, 0, 2};
	int len = 0;
	{
		// Covers the call that writes through user pointers into kernel stack buffers; the braces
		// end it straight afterwards.
		kernel_limit_guard kg;
		KEXPECT_EQ(t, ip_mc_get_source_filter(s.sk(), &head, user_out<char>((char *)out), user_out<int>(&len)), 0);
	}
	KEXPECT_EQ(t, len, 16 + 2 * 4);
	KEXPECT_EQ(t, out[3], 5u); // the full count, though two were copied
	KEXPECT_EQ(t, out[2], (u32)MC_FILTER_INCLUDE);
	KEXPECT(t, out[4] == A && out[5] == ip(10, 0, 0, 2));
	// the group filter form, by index
	alignas(8) u8 gout[144 + 128] = {};
	struct ip_mc_group_filter ghead = {};
	ghead.ifindex = (u32)idx;
	ghead.group.family = 2;
	ghead.group.addr = G;
	ghead.count = 1;
	{
		kernel_limit_guard kg;
		KEXPECT_EQ(t, ip_mc_get_group_filter(s.sk(), &ghead, user_out<char>((char *)gout), user_out<int>(&len)), 0);
	}
	// A 144-byte header plus one 128-byte address, since there was room for one. The count read
	// back is still the full five.
	KEXPECT_EQ(t, len, 144 + 128);
	auto *gh = (struct ip_mc_group_filter *)gout;
	auto *gsrc = (struct ip_mc_sockaddr *)(gout + 144);
	KEXPECT_EQ(t, gh->count, 5u);
	KEXPECT(t, gsrc->family == 2 && gsrc->addr == A);

	// an exclude filter of one source
	struct ip_mc_source_filter ex = {G, 0, MC_FILTER_EXCLUDE, 0};
	// Replaces the include filter as a whole, so B, refused until now, passes.
	KEXPECT_EQ(t, ip_mc_set_source_filter(s.sk(), &ex, idx), 0);
	KEXPECT_EQ(t, ip_mc_source_allowed(s.sk(), G, B, idx), 1);
	sreq.source = B;
	KEXPECT_EQ(t, ip_mc_change_source(1, MC_FILTER_EXCLUDE, s.sk(), &sreq, idx), 0);
	KEXPECT_EQ(t, ip_mc_change_source(1, MC_FILTER_EXCLUDE, s.sk(), &sreq, idx), -EADDRNOTAVAIL);
	KEXPECT_EQ(t, ip_mc_source_allowed(s.sk(), G, B, idx), 0);
	KEXPECT_EQ(t, ip_mc_check_member(d.in_dev, G, B, 17), 0);
	KEXPECT_EQ(t, ip_mc_check_member(d.in_dev, G, A, 17), 1);

	// the last source of an include filter leaving is a leave
	u32 inc[4 + 1] = {G, 0, MC_FILTER_INCLUDE, 1, A};
	KEXPECT_EQ(t, ip_mc_set_source_filter(s.sk(), (struct ip_mc_source_filter *)inc, idx), 0);
	sreq.source = A;
	// Removing the last source drops the membership itself, and the device's group goes with it
	// because no other user is left.
	KEXPECT_EQ(t, ip_mc_change_source(0, MC_FILTER_INCLUDE, s.sk(), &sreq, idx), 0);
	KEXPECT(t, s.is->inet.mcast_list == nullptr);
	KEXPECT(t, d.group(G) == nullptr);
	// an include filter without sources is a leave too
	KEXPECT_EQ(t, ip_mc_join_group(s.sk(), &req), 0);
	struct ip_mc_source_filter none = {G, 0, MC_FILTER_INCLUDE, 0};
	KEXPECT_EQ(t, ip_mc_set_source_filter(s.sk(), &none, idx), 0);
	KEXPECT(t, s.is->inet.mcast_list == nullptr);
	struct ip_mc_source_filter bad = {G, 0, 2, 0};
	// Mode 2 is neither include nor exclude.
	KEXPECT_EQ(t, ip_mc_set_source_filter(s.sk(), &bad, idx), -EINVAL);
	KEXPECT_EQ(t, atomic_read(&s.is->sk.opt_alloc), 0);
}

} // namespace

// A test runs only if it is listed here. Each listed test creates its device under a name of its
// own.
KTEST_SUITE(igmp, "igmp", KTEST_LATE,
	    {"version 2 join reports soon and twice more", version_2_join_reports_soon_and_twice_more},
	    {"version 3 join schedules change reports", version_3_join_schedules_change_reports},
	    {"queries set version and delays", queries_set_version_and_delays},
	    {"old query answers every group within its delay", old_query_answers_every_group_within_its_delay},
	    {"another member's report silences this host", another_members_report_silences_this_host},
	    {"down and up reload link addresses", down_and_up_reload_link_addresses},
	    {"source-specific queries mark what to answer", source_specific_queries_mark_what_to_answer},
	    {"memberships and their limits", memberships_and_their_limits}, {"source filters", source_filters});
