// The route cache on a test device: what the input and output lookups
// decide, that hits return the cached entry, that racing misses leave one
// entry, that generations invalidate, and path-MTU reports.
#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/inetpeer.h>
#include <net/neighbour.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <quarn/atomic.h>
#include <quarn/bottom_half.h>
#include <quarn/completion.h>
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/etherdevice.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/netdevice.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/timer.h>
#include <asm/processor.h>
#include <quarn/vmalloc.h>
#include "../route_internal.h"
#include "../../../fs/proc/tests/ktest_proc_env.h"

namespace {

constexpr u32 ip(u8 a, u8 b, u8 c, u8 d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }

constexpr u32 dev_addr = ip(10, 77, 0, 1);

// Takes over the packet, frees it and reports success, so whatever a case causes to be sent
// through the device ends here.
int drop_xmit(struct skbuff *skb, struct netdevice *dev)
{
	dev_kfree_skb_any(skb);
	return 0;
}

void test_setup(struct netdevice *dev)
{
	// Comes first because it fills in the Ethernet defaults, among them the MTU of 1500 that the
	// metric and path-MTU cases start from; the lines below then override single fields.
	ether_setup(dev);
	dev->op_xmit = drop_xmit;
	static const u8 mac[6] = {0x02, 0, 0, 0, 0x77, 0x01};
	memcpy(dev->address, mac, 6);
}

// A device "rtc0" up with 10.77.0.1/24.
struct netdevice *up_test_dev(struct ktest *t)
{
	struct netdevice *dev = alloc_netdev(0, "rtc0", test_setup);
	KEXPECT(t, dev != nullptr);
	if (!dev)
		return nullptr;
	KEXPECT_EQ(t, register_netdev(dev), 0);
	rtnl_lock();
	KEXPECT_EQ(t, dev_change_flags(dev, dev->flags | IFF_UP), 0);
	rtnl_unlock();
	struct inet_ifaddr *ifa = inet_alloc_ifa();
	struct in_device *in_dev = in_dev_get(dev);
	KEXPECT(t, ifa && in_dev);
	if (!ifa || !in_dev) {
		unregister_netdev(dev);
		return nullptr;
	}
	// The reference from in_dev_get goes into the address record; nothing here puts it afterwards.
	ifa->ifa_dev = in_dev;
	ifa->ifa_local = ifa->ifa_address = dev_addr;
	ifa->ifa_prefixlen = 24;
	ifa->ifa_mask = inet_make_mask(24);
	ifa->ifa_broadcast = dev_addr | ~ifa->ifa_mask;
	memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	rtnl_lock();
	KEXPECT_EQ(t, inet_addr_insert(ifa, nullptr, 0), 0);
	rtnl_unlock();
	return dev;
}

void set_forwarding(struct netdevice *dev, int on)
{
	rtnl_lock();
	(void)devinet_conf_write(dev->net, dev, 0, IPV4_DEVCONF_FORWARDING, on);
	rtnl_unlock();
}

// A bare 20-byte header: version 4, five words, protocol 17 (UDP). Lengths, checksum and addresses
// stay zero, since the input lookup gets the addresses as arguments.
struct skbuff *ip_packet(struct netdevice *dev)
{
	struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve_head(skb, 16);
	skb_reset_network_header(skb);
	memset(skb_put(skb, 20), 0, 20);
	skb->head[skb->net_hdr_off] = 0x45;
	skb->head[skb->net_hdr_off + 9] = 17;
	// The IPv4 EtherType 0x0800 in network byte order.
	skb->protocol = 0x0008;
	skb->dev = dev;
	return skb;
}

// Input lookup on dev: the error, with *out the referenced route on success.
int input_route(struct netdevice *dev, u32 src, u32 dst, struct rt_cache_entry **out)
{
	struct skbuff *skb = ip_packet(dev);
	if (!skb)
		return -ENOMEM;
	// Bottom halves are off around the lookup, as they are when packets are received.
	local_bh_disable();
	int err = ip_route_input(skb, dst, src, 0, dev);
	local_bh_enable();
	*out = nullptr;
	// The packet owns the reference that the lookup attached to it, and freeing the packet drops
	// it. The caller's reference therefore has to be taken before kfree_skb.
	if (!err)
		*out = ip_rt_hold(skb_rt(skb));
	kfree_skb(skb);
	return err;
}

// The caller owns one reference to a returned route; on an error the result is null. The rest of
// the key is zero, so equal arguments always build equal keys, which the hit checks depend on.
struct rt_cache_entry *output_route(u32 dst, u32 src, int oif, int *err)
{
	struct flow_key key = {};
	key.dst = dst;
	key.src = src;
	key.oif = oif;
	struct rt_cache_entry *rt = nullptr;
	*err = ip_route_output_key(&init_net, &rt, &key);
	return *err ? nullptr : rt;
}

void output_lookups(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t);
	if (!dev)
		return;
	struct netdevice *lo = init_net.loopback_dev;
	const u32 lo_addr = ip(127, 0, 0, 1);
	// Destination, source and device index go in; the other columns are what must come out. Rows
	// that want an error have zeros there, because no route comes back to compare.
	const struct {
		const char *what;
		u32 dst, src;
		int oif;
		int err;
		u16 type;
		u32 flags;
		struct netdevice *dev;
		u32 rt_dst, rt_src;
	} cases[] = {
		{"own address", dev_addr, 0, 0, 0, RTN_LOCAL, RT_F_LOCAL, lo, dev_addr, dev_addr},
		{"nothing named", 0, 0, 0, 0, RTN_LOCAL, RT_F_LOCAL, lo, lo_addr, lo_addr},
		{"on link", ip(10, 77, 0, 9), 0, 0, 0, RTN_UNICAST, 0, dev, ip(10, 77, 0, 9), dev_addr},
		{"all-hosts on the device", ip(224, 0, 0, 1), 0, dev->ifindex, 0, RTN_MULTICAST, RT_F_MULTICAST, dev,
		 ip(224, 0, 0, 1), dev_addr},
		{"foreign source", ip(10, 77, 0, 9), ip(10, 99, 0, 1), 0, -EINVAL, 0, 0, nullptr, 0, 0},
		{"multicast source", ip(10, 77, 0, 9), ip(224, 1, 1, 1), 0, -EINVAL, 0, 0, nullptr, 0, 0},
		{"no such device", ip(10, 77, 0, 9), 0, 99999, -ENODEV, 0, 0, nullptr, 0, 0},
		{"zero network", ip(0, 1, 2, 3), 0, dev->ifindex, -EINVAL, 0, 0, nullptr, 0, 0},
	};
	for (const auto &c : cases) {
		int err;
		struct rt_cache_entry *rt = output_route(c.dst, c.src, c.oif, &err);
		// The error is compared before the null test, so a row that wanted a route and got none is
		// still reported.
		if (err != c.err)
			ktest_fail(t, __FILE__, __LINE__, "%s: error %d, wanted %d", c.what, err, c.err);
		if (!rt)
			continue;
		// Whether a group counts as joined is the multicast side's answer.
		u32 flags = c.type == RTN_MULTICAST ? rt->rt_flags & ~RT_F_LOCAL : rt->rt_flags;
		if (rt->rt_type != c.type || flags != c.flags || rt->dst.dev != c.dev || rt->rt_dst != c.rt_dst ||
		    rt->rt_src != c.rt_src)
			ktest_fail(t, __FILE__, __LINE__, "%s: type %u flags %#x dev %s dst %08x src %08x", c.what,
				   rt->rt_type, rt->rt_flags, rt->dst.dev->name, rt->rt_dst, rt->rt_src);
		// The same key again is a hit on the same entry.
		struct rt_cache_entry *again = output_route(c.dst, c.src, c.oif, &err);
		KEXPECT(t, again == rt);
		ip_rt_put(again);
		ip_rt_put(rt);
	}
	int err;
	struct rt_cache_entry *rt = output_route(ip(10, 77, 0, 9), 0, 0, &err);
	if (rt) {
		// 1460 is the 1500-byte MTU less 20 bytes of IP header and 20 of TCP header.
		KEXPECT_EQ(t, dst_metric(&rt->dst, RTAX_MTU), 1500);
		KEXPECT_EQ(t, dst_metric(&rt->dst, RTAX_ADVMSS), 1460);
		KEXPECT_EQ(t, dst_metric(&rt->dst, RTAX_HOPLIMIT), 64);
		KEXPECT(t, rt->dst.output == ip_unicast_output);
		ip_rt_put(rt);
	}
	unregister_netdev(dev);
}

void input_lookups(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t);
	if (!dev)
		return;
	const u32 peer = ip(10, 77, 0, 5), far = ip(10, 200, 0, 1);
	// The last two rows ask for the same destination. Without forwarding the lookup itself fails
	// with -EHOSTUNREACH; with forwarding it succeeds and returns an unreachable entry, whose own
	// error field holds ENETUNREACH as a positive number.
	const struct {
		const char *what;
		u32 src, dst;
		int forwarding;
		int err;
		u16 type;
		u32 flags;
		u32 spec_dst;
		short error;
	} cases[] = {
		{"DHCP client broadcast", 0, 0xffffffffu, 0, 0, RTN_BROADCAST, RT_F_BROADCAST | RT_F_LOCAL, dev_addr, 0},
		{"zero source to us", 0, dev_addr, 0, -EINVAL, 0, 0, 0, 0},
		{"loopback source", ip(127, 0, 0, 1), dev_addr, 0, -EINVAL, 0, 0, 0, 0},
		{"multicast source", ip(224, 1, 2, 3), dev_addr, 0, -EINVAL, 0, 0, 0, 0},
		{"loopback destination", peer, ip(127, 0, 0, 1), 0, -EHOSTUNREACH, 0, 0, 0, 0},
		{"zero-network destination", peer, ip(0, 0, 0, 7), 0, -EHOSTUNREACH, 0, 0, 0, 0},
		{"to us", peer, dev_addr, 0, 0, RTN_LOCAL, RT_F_LOCAL | RT_F_DIRECTSRC, dev_addr, 0},
		{"unjoined group", peer, ip(224, 5, 5, 5), 0, -EINVAL, 0, 0, 0, 0},
		{"no route, not forwarding", peer, far, 0, -EHOSTUNREACH, 0, 0, 0, 0},
		{"no route, forwarding", peer, far, 1, 0, RTN_UNREACHABLE, 0, dev_addr, ENETUNREACH},
	};
	for (const auto &c : cases) {
		set_forwarding(dev, c.forwarding);
		struct rt_cache_entry *rt;
		int err = input_route(dev, c.src, c.dst, &rt);
		if (err != c.err)
			ktest_fail(t, __FILE__, __LINE__, "%s: error %d, wanted %d", c.what, err, c.err);
		if (!rt)
			continue;
		// Both local and unreachable entries hang on the loopback device; the device the packet
		// came in by is found in rt_iif.
		if (rt->rt_type != c.type || rt->rt_flags != c.flags || rt->rt_spec_dst != c.spec_dst ||
		    rt->dst.error != c.error || rt->dst.dev != init_net.loopback_dev || rt->rt_iif != dev->ifindex)
			ktest_fail(t, __FILE__, __LINE__, "%s: type %u flags %#x spec %08x error %d dev %s", c.what,
				   rt->rt_type, rt->rt_flags, rt->rt_spec_dst, rt->dst.error, rt->dst.dev->name);
		// None of these entries is meant for sending, so the output hook is the one that reports a
		// bug. The input hook tells delivery from refusal.
		KEXPECT(t, rt->dst.output == ip_rt_bug);
		KEXPECT(t, rt->dst.input == (c.error ? ip_route_error_input : ip_deliver_local));
		struct rt_cache_entry *again;
		KEXPECT_EQ(t, input_route(dev, c.src, c.dst, &again), 0);
		KEXPECT(t, again == rt);
		ip_rt_put(again);
		ip_rt_put(rt);
	}
	set_forwarding(dev, 0);
	unregister_netdev(dev);
}

// Entries of the bucket of an output key that answer it.
int entries_for(const struct flow_key &key)
{
	// Hashes with the current generation, so this is the bucket where a lookup made now would
	// search. Entries of an older generation that happen to share it are left out by the stale
	// test, and input routes by their nonzero iif.
	u32 h = rt_cache_hash(key.dst, key.src, key.oif, rt_genid(&init_net), rt_hash_mask);
	int n = 0;
	local_bh_disable();
	for (struct rt_cache_entry *r = rt_hash_table[h].chain; r; r = rt_of_dst(r->dst.next))
		if (!rt_cache_is_stale(r) && r->fl.dst == key.dst && r->fl.src == key.src && r->fl.oif == key.oif &&
		    !r->fl.iif && r->dst.dev->net == &init_net)
			n++;
	local_bh_enable();
	return n;
}

constexpr int racers = 2, rounds = 200;
// Both counters only grow during a race. ready counts arrivals at the gate over all rounds, go
// counts the rounds opened so far. Each thread writes its own row of got and err, and the case
// reads column i once both threads are through round i.
struct race {
	atomic_t ready, go;
	struct completion done[racers];
	struct rt_cache_entry *got[racers][rounds];
	int err[racers][rounds];
};
race r;

int racer(void *data)
{
	long me = (long)data;
	for (int i = 0; i < rounds; i++) {
		// Arriving at round i also says that the result of round i - 1 is stored; the case waits
		// for exactly that. The gate of round i opens when go reaches i + 1.
		atomic_inc(&r.ready);
		while (atomic_read(&r.go) <= i)
			yield();
		struct flow_key key = {};
		key.dst = ip(10, 77, 0, 33);
		r.err[me][i] = ip_route_output_key(&init_net, &r.got[me][i], &key);
	}
	// There is no further arrival to announce the last round's result, so the completion does it.
	// The thread then waits, which keeps its task pointer good for kthread_stop.
	complete(&r.done[me]);
	ktest_wait_until_stopped();
	return 0;
}

void racing_misses_give_one_entry(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t);
	if (!dev)
		return;
	struct flow_key key = {};
	key.dst = ip(10, 77, 0, 33);

	// A second inserter of the same key gets the first entry back.
	int err;
	struct rt_cache_entry *first = output_route(key.dst, 0, 0, &err);
	KEXPECT(t, first != nullptr);
	if (first) {
		auto *copy = (struct rt_cache_entry *)dst_alloc(&rt_cache_dst_ops);
		KEXPECT(t, copy != nullptr);
		if (copy) {
			// The copied bytes include the first entry's reference count, chain link and peer
			// pointer, none of which belongs to the copy. It starts over with one reference,
			// unlinked and without a peer, and takes its own references on the device and its IPv4
			// state.
			memcpy((char *)copy, (char *)first, sizeof(*copy));
			atomic_set(&copy->dst.refcnt, 1);
			copy->dst.next = nullptr;
			copy->peer = nullptr;
			dev_hold(copy->dst.dev);
			atomic_inc(&copy->idev->refcnt);
			struct rt_cache_entry *got = nullptr;
			u32 h = rt_cache_hash(key.dst, 0, 0, rt_genid(&init_net), rt_hash_mask);
			local_bh_disable();
			// The insertion finds the key already present and hands back the first entry with a
			// new reference, put below. The copy is the insertion's to dispose of and is not
			// touched again here.
			KEXPECT_EQ(t, rt_cache_insert(h, copy, &got), 0);
			local_bh_enable();
			KEXPECT(t, got == first);
			ip_rt_put(got);
		}
		KEXPECT_EQ(t, entries_for(key), 1);
		ip_rt_put(first);
	}

	// Two lookups at once after each invalidation.
	atomic_set(&r.ready, 0);
	atomic_set(&r.go, 0);
	struct task_struct *th[racers];
	for (long i = 0; i < racers; i++) {
		init_completion(&r.done[i]);
		th[i] = kthread_create(racer, (void *)i, "ktroute/%ld", i);
		KEXPECT(t, !IS_ERR(th[i]));
		if (IS_ERR(th[i]))
			return;
		kthread_bind(th[i], i % num_online_cpus());
		wake_up_process(th[i]);
	}
	int split = 0, extra = 0, failed = 0;
	for (int i = 0; i < rounds; i++) {
		// Both threads must be parked at the gate before the purge, or one could look up under the
		// old generation. With two threads round 0 waits for ready to reach 2, round 5 for 12.
		while (atomic_read(&r.ready) < racers * (i + 1))
			yield();
		// The argument -1 only changes the generation, which is enough to make both threads miss.
		rt_cache_purge(&init_net, -1);
		atomic_inc(&r.go);
		// Waits until both threads stand at the next gate, so that their results for this round
		// are complete. In the last round the completions take over.
		while (atomic_read(&r.ready) < racers * (i + 2) && i + 1 < rounds)
			yield();
		if (i + 1 == rounds)
			for (int k = 0; k < racers; k++)
				wait_for_completion(&r.done[k]);
		for (int k = 0; k < racers; k++)
			failed += r.err[k][i] != 0;
		if (r.got[0][i] != r.got[1][i])
			split++;
		// Counted while the threads' references are still held; they are given back just below.
		if (entries_for(key) != 1)
			extra++;
		for (int k = 0; k < racers; k++)
			if (!r.err[k][i])
				ip_rt_put(r.got[k][i]);
	}
	KEXPECT_EQ(t, failed, 0);
	KEXPECT_EQ(t, split, 0);
	KEXPECT_EQ(t, extra, 0);
	for (int i = 0; i < racers; i++)
		(void)kthread_stop(th[i]);
	unregister_netdev(dev);
}

// Uses the generation stored in the entry, not the current one, so a stale entry is looked for in
// the bucket it was linked into. entries_for would not find it. The comparison is by address:
// another entry with the same key does not count.
bool in_bucket(struct rt_cache_entry *rt)
{
	u32 h = rt_cache_hash(rt->fl.dst, rt->fl.src, rt->fl.oif, rt->generation, rt_hash_mask);
	bool found = false;
	local_bh_disable();
	for (struct rt_cache_entry *e = rt_hash_table[h].chain; e; e = rt_of_dst(e->dst.next))
		found |= e == rt;
	local_bh_enable();
	return found;
}

void generations_invalidate(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t);
	if (!dev)
		return;
	int err;
	struct rt_cache_entry *old = output_route(ip(10, 77, 0, 44), 0, 0, &err);
	KEXPECT(t, old != nullptr);
	if (!old) {
		unregister_netdev(dev);
		return;
	}
	u32 gen = rt_genid(&init_net);
	rt_cache_purge(&init_net, -1);
	KEXPECT(t, rt_genid(&init_net) != gen);
	// Stale but still linked: only a walk of its chain or a purge now takes it out.
	KEXPECT(t, in_bucket(old));
	// The old entry is still linked, but a lookup under the new generation must not return it.
	struct rt_cache_entry *fresh = output_route(ip(10, 77, 0, 44), 0, 0, &err);
	KEXPECT(t, fresh && fresh != old);
	ip_rt_put(fresh);
	// With 0 instead of -1 the purge also unlinks the entries before it returns, the stale one and
	// the fresh one alike.
	rt_cache_purge(&init_net, 0);
	KEXPECT(t, !in_bucket(old));
	KEXPECT(t, !in_bucket(fresh));
	ip_rt_put(old);
	unregister_netdev(dev);
}

void path_mtu_reports(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t);
	if (!dev)
		return;
	// A report without an MTU leaves only the datagram's length to estimate from: 1500 bytes give
	// 576, 2000 give 1492. A report of 300 is raised to the floor of 552 and the metric locked;
	// 1400 is taken as it stands.
	const struct {
		const char *what;
		u16 reported, datagram;
		u32 mtu;
		bool locked;
	} cases[] = {
		{"no MTU for 1500 bytes", 0, 1500, 576, false},
		{"no MTU for 2000 bytes", 0, 2000, 1492, false},
		{"below the floor", 300, 1500, 552, true},
		{"a usable report", 1400, 1500, 1400, false},
	};
	for (const auto &c : cases) {
		// Each row needs a new entry at the full 1500, not the one that the previous row has
		// already lowered.
		rt_cache_purge(&init_net, 0);
		int err;
		struct rt_cache_entry *rt = output_route(ip(10, 77, 0, 55), 0, 0, &err);
		KEXPECT(t, rt != nullptr);
		if (!rt)
			continue;
		// The header of a datagram that this host sent, as a router would quote it: total length
		// in bytes 2 and 3, high byte first (1500 is 0x05, 0xdc), source at 12 and destination at
		// 16.
		u8 h[20] = {0x45};
		h[2] = (u8)(c.datagram >> 8);
		h[3] = (u8)c.datagram;
		memcpy(h + 12, &dev_addr, 4);
		u32 dst = ip(10, 77, 0, 55);
		memcpy(h + 16, &dst, 4);
		// The estimate has to come back as the result and also show on the entry that the case
		// already holds, with an expiry time set so that the lower value does not last for ever.
		u16 est = rt_cache_frag_needed(&init_net, (const struct iphdr *)h, c.reported, dev);
		if (est != c.mtu || dst_metric(&rt->dst, RTAX_MTU) != c.mtu ||
		    dst_metric_locked(&rt->dst, RTAX_MTU) != c.locked || !rt->dst.expires)
			ktest_fail(t, __FILE__, __LINE__, "%s: estimate %u, route MTU %u locked %d expires %lu", c.what,
				   est, dst_metric(&rt->dst, RTAX_MTU), dst_metric_locked(&rt->dst, RTAX_MTU),
				   rt->dst.expires);
		ip_rt_put(rt);
	}
	unregister_netdev(dev);
}

// Destinations whose output keys through oif share one bucket.
int same_bucket_keys(int oif, u32 *dsts, int want)
{
	u32 gen = rt_genid(&init_net), bucket = 0;
	int n = 0;
	for (u32 i = 1; i < (1u << 24) && n < want; i++) {
		u32 dst = ip(10, (u8)(i >> 16), (u8)(i >> 8), (u8)i);
		u32 h = rt_cache_hash(dst, 0, oif, gen, rt_hash_mask);
		if (n == 0)
			bucket = h;
		if (h == bucket)
			dsts[n++] = dst;
	}
	return n;
}

// A chain past gc_elasticity entries loses its oldest unreferenced one
// on each insertion; a referenced one is never the one to go.
void long_chains_evict_the_oldest(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t);
	if (!dev)
		return;
	// Empties the chains, so that the entries counted below are this case's own, and settles the
	// generation before the colliding keys are computed.
	rt_cache_purge(&init_net, 0);
	constexpr int keys = 12;
	u32 dsts[keys];
	// Through a named device, unrouted destinations count as on link.
	KEXPECT_EQ(t, same_bucket_keys(dev->ifindex, dsts, keys), keys);
	struct rt_cache_entry *held = nullptr;
	for (int i = 0; i < keys; i++) {
		int err;
		struct rt_cache_entry *rt = output_route(dsts[i], 0, dev->ifindex, &err);
		KEXPECT_EQ(t, err, 0);
		if (!rt)
			continue;
		// The first one stays referenced.
		if (i == 0)
			held = rt;
		else
			ip_rt_put(rt);
		// Apart in age, so that the oldest is plain.
		schedule_timeout_uninterruptible(2);
	}
	struct flow_key key = {};
	key.oif = dev->ifindex;
	int left = 0;
	for (int i = 0; i < keys; i++) {
		key.dst = dsts[i];
		int n = entries_for(key);
		left += n;
		// The held first key survives, and so do the newest gc_elasticity keys. If that limit were
		// 8, key 0 and keys 4 to 11 would remain, 9 in all, and keys 1 to 3 would be gone.
		bool want = i == 0 || i >= keys - ip_rt_gc_elasticity;
		if (n != (int)want)
			ktest_fail(t, __FILE__, __LINE__, "key %d: %d entries, wanted %d", i, n, want);
	}
	KEXPECT_EQ(t, left, ip_rt_gc_elasticity + 1);
	ip_rt_put(held);
	unregister_netdev(dev);
}

// What the destination cache and the transports call back into IPv4.
void destination_operations(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t);
	if (!dev)
		return;
	struct dst_ops *ops = &rt_cache_dst_ops;
	int err;
	rt_cache_purge(&init_net, 0);
	struct rt_cache_entry *rt = output_route(ip(10, 77, 0, 88), 0, 0, &err);
	KEXPECT(t, rt != nullptr);
	if (!rt) {
		unregister_netdev(dev);
		return;
	}
	// A plain entry is kept on negative advice; an expiring one is dropped from the cache.
	KEXPECT(t, ops->negative_advice(&rt->dst) == &rt->dst);
	KEXPECT(t, in_bucket(rt));
	// The rows act on one entry in turn, so their order matters. 1600 is above the current MTU and
	// 40 too small to be believed: both leave 1500. 1300 is accepted, 500 is raised to 552 and
	// locked, and 400 changes nothing more.
	const struct {
		u32 mtu, want;
		bool locked;
	} reports[] = {{1600, 1500, false}, {40, 1500, false}, {1300, 1300, false}, {500, 552, true}, {400, 552, true}};
	for (const auto &r : reports) {
		ops->update_pmtu(&rt->dst, r.mtu);
		if (dst_metric(&rt->dst, RTAX_MTU) != r.want || dst_metric_locked(&rt->dst, RTAX_MTU) != r.locked)
			ktest_fail(t, __FILE__, __LINE__, "report %u: MTU %u locked %d", r.mtu, dst_metric(&rt->dst, RTAX_MTU),
				   dst_metric_locked(&rt->dst, RTAX_MTU));
	}
	KEXPECT(t, rt->dst.expires != 0);
	// Negative advice on an expiring entry uses up the reference it is given. This extra one is
	// for it to drop; the case's own keeps the entry readable for the checks below and is put at
	// the end.
	ip_rt_hold(rt);
	KEXPECT(t, ops->negative_advice(&rt->dst) == nullptr);
	KEXPECT(t, !in_bucket(rt));
	// Every IPv4 entry that left the cache is stale to its users.
	KEXPECT(t, ops->check(&rt->dst, 0) == nullptr);

	// The link failed: the packet's route expires now.
	struct rt_cache_entry *other = output_route(ip(10, 77, 0, 89), 0, 0, &err);
	struct skbuff *skb = ip_packet(dev);
	KEXPECT(t, other && skb);
	if (other && skb) {
		KEXPECT(t, other->dst.expires == 0);
		// The packet gets a reference of its own, which goes when the packet is freed.
		skb->route = &ip_rt_hold(other)->dst;
		ops->link_failure(skb);
		// The difference is taken as signed, so the comparison also holds when jiffies wraps
		// round.
		KEXPECT(t, other->dst.expires != 0 && (long)(other->dst.expires - jiffies) <= 0);
	}
	if (skb)
		kfree_skb(skb);
	ip_rt_put(other);
	ip_rt_put(rt);
	unregister_netdev(dev);
}

// Identifications come from the destination's peer, `more` numbers at a time;
// options record the route's source.
void identifications_and_sources(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t);
	if (!dev)
		return;
	int err;
	struct rt_cache_entry *rt = output_route(ip(10, 77, 0, 99), 0, 0, &err);
	KEXPECT(t, rt != nullptr);
	if (rt) {
		u8 h[20] = {0x45};
		u32 dst = ip(10, 77, 0, 99);
		memcpy(h + 16, &dst, 4);
		// Asking for 2 more reserves three numbers, the header's own and two after it, so the next
		// call must start 3 further on. The sum is cut to 16 bits: after 65534 comes 1. The first
		// call also binds the peer record to the route.
		__ip_select_ident((struct iphdr *)h, &rt->dst, 2);
		KEXPECT(t, rt->peer != nullptr);
		u16 first = (u16)(h[4] << 8 | h[5]);
		__ip_select_ident((struct iphdr *)h, &rt->dst, 0);
		KEXPECT_EQ(t, (u16)(h[4] << 8 | h[5]), (u16)(first + 3));
		u8 src[4];
		route_pick_source_address(src, rt);
		KEXPECT(t, !memcmp(src, &dev_addr, 4));
		ip_rt_put(rt);
	}
	// On an input route the source field names the remote host, yet the address recorded must
	// again be this device's own.
	struct rt_cache_entry *in;
	KEXPECT_EQ(t, input_route(dev, ip(10, 77, 0, 5), dev_addr, &in), 0);
	if (in) {
		u8 src[4];
		route_pick_source_address(src, in);
		KEXPECT(t, !memcmp(src, &dev_addr, 4));
		ip_rt_put(in);
	}
	unregister_netdev(dev);
}

// The background scan drops expired and long-idle entries, never held
// ones; secret_interval 0 stops every namespace's timer, a new value
// re-arms each with the whole interval.
void expiry_scan_and_secret_timers(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t);
	if (!dev)
		return;
	rt_cache_purge(&init_net, 0);
	int err;
	struct rt_cache_entry *held = output_route(ip(10, 77, 0, 111), 0, 0, &err);
	struct rt_cache_entry *expired = output_route(ip(10, 77, 0, 112), 0, 0, &err);
	struct rt_cache_entry *idle = output_route(ip(10, 77, 0, 113), 0, 0, &err);
	KEXPECT(t, held && expired && idle);
	if (held && expired && idle) {
		// One entry is made to expire a tick ago, the other is merely unused. The sleep then makes
		// all three older than the one-tick timeout set below, so the held entry survives by its
		// reference alone.
		expired->dst.expires = jiffies - 1;
		ip_rt_put(expired);
		ip_rt_put(idle);
		schedule_timeout_uninterruptible(3);
		// A timeout of one tick makes this pass visit every bucket.
		int saved_timeout = ip_rt_gc_timeout;
		ip_rt_gc_timeout = 1;
		rt_cache_expire_scan();
		ip_rt_gc_timeout = saved_timeout;
		KEXPECT(t, in_bucket(held));
		KEXPECT(t, !in_bucket(expired));
		KEXPECT(t, !in_bucket(idle));
	}
	ip_rt_put(held);

	struct wheel_timer *timer = &init_net.ipv4.rt_secret_timer;
	int saved = ip_rt_secret_interval;
	KEXPECT(t, timer_pending(timer));
	ip_rt_secret_interval = 0;
	// The variable already holds the new interval; the argument is the one it replaces.
	rt_secret_timer_rearm_all(saved);
	KEXPECT(t, !timer_pending(timer));
	ip_rt_secret_interval = 5000;
	// Starting from 0, with no timer pending, each timer gets the whole new interval. The check
	// below allows 100 ticks to pass before it reads the expiry.
	rt_secret_timer_rearm_all(0);
	KEXPECT(t, timer_pending(timer));
	long left = (long)(timer->expires - jiffies);
	KEXPECT(t, left > 4900 && left <= 5000);
	ip_rt_secret_interval = saved;
	// Goes back from 5000 to the saved interval; the timer has to follow, here with 200 ticks of
	// slack.
	rt_secret_timer_rearm_all(5000);
	left = (long)(timer->expires - jiffies);
	KEXPECT(t, timer_pending(timer) && left > saved - 200 && left <= saved);
	unregister_netdev(dev);
}

// Redirects that must change nothing.
void refused_redirects(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t);
	if (!dev)
		return;
	const u32 dst = ip(10, 77, 0, 120);
	int err;
	struct rt_cache_entry *rt = output_route(dst, 0, 0, &err);
	KEXPECT(t, rt != nullptr);
	if (rt) {
		// The destination is on link, so its current gateway is the destination itself. Rows with
		// dst as old_gw thus come from the right router and have to be refused for the new gateway
		// they name; only the third comes from a wrong one.
		const struct {
			const char *what;
			u32 old_gw, new_gw;
		} cases[] = {
			{"names the current gateway", dst, dst},
			{"gateway off every subnet of the device", dst, ip(10, 99, 0, 1)},
			{"from a router that is not the gateway", ip(10, 77, 0, 254), ip(10, 77, 0, 253)},
			{"multicast gateway", dst, ip(224, 0, 0, 9)},
			{"broadcast gateway", dst, 0xffffffffu},
			{"zero-network gateway", dst, ip(0, 0, 0, 9)},
		};
		for (const auto &c : cases) {
			rt_cache_redirect(c.old_gw, dst, c.new_gw, dev_addr, dev);
			// A redirect that is accepted puts another entry into the cache and leaves the held
			// one as it was. Only a new lookup shows whether that happened.
			struct rt_cache_entry *now = output_route(dst, 0, 0, &err);
			if (now != rt || rt->rt_gateway != dst || (rt->rt_flags & RT_F_REDIRECTED))
				ktest_fail(t, __FILE__, __LINE__, "%s: the route changed", c.what);
			ip_rt_put(now);
		}
		ip_rt_put(rt);
	}
	unregister_netdev(dev);
}

// An accepted redirect replaces the entry by a copy through the new
// gateway, which shares the old one's peer record with a reference of
// its own.
void accepted_redirect(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t);
	if (!dev)
		return;
	const u32 dst = ip(10, 77, 0, 121), new_gw = ip(10, 77, 0, 9);
	static const u8 gw_mac[6] = {0x02, 0, 0, 0, 0x77, 0x09};
	// The device discards what it is given to send, so no ARP exchange could ever resolve the new
	// gateway. A permanent neighbour entry supplies its hardware address before the redirect
	// arrives.
	struct neighbour *n = neigh_create(&arp_tbl, &new_gw, dev);
	KEXPECT(t, !IS_ERR(n));
	if (!IS_ERR(n)) {
		KEXPECT_EQ(t, neigh_update(n, gw_mac, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE), 0);
		neigh_release(n);
	}
	int err;
	struct rt_cache_entry *rt = output_route(dst, 0, 0, &err);
	KEXPECT(t, rt != nullptr);
	if (rt) {
		// Binds a peer record, creating it if need be, so that the replacement entry has one to
		// share. The count read next is the base for the check that exactly one reference is
		// added.
		rt_bind_peer(rt, 1);
		KEXPECT(t, rt->peer != nullptr);
		int refs = rt->peer ? atomic_read(&rt->peer->refcnt) : 0;
		rt_cache_redirect(dst, dst, new_gw, dev_addr, dev);
		// The held entry is the old one; the lookup returns its replacement.
		struct rt_cache_entry *now = output_route(dst, 0, 0, &err);
		KEXPECT(t, now != nullptr && now != rt);
		if (now && now != rt) {
			KEXPECT_EQ(t, now->rt_gateway, new_gw);
			KEXPECT(t, now->rt_flags & RT_F_REDIRECTED);
			KEXPECT(t, now->peer == rt->peer);
			if (rt->peer)
				KEXPECT_EQ(t, atomic_read(&rt->peer->refcnt), refs + 1);
		}
		if (now)
			ip_rt_put(now);
		ip_rt_put(rt);
	}
	unregister_netdev(dev);
}

long route_entries() { return atomic_read(&rt_cache_dst_ops.entry_count); }

// At max_size entries that are all held, new ones are refused with
// -ENOBUFS; once let go and flushed there is room again.
void overflow_refuses_new_entries(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t);
	if (!dev)
		return;
	rt_cache_purge(&init_net, 0);
	// Purged entries are freed some time later, so the count is left to settle before the limit is
	// built on it.
	long base = ktest_steady(route_entries);
	u32 saved_thresh = rt_cache_dst_ops.gc_threshold;
	int saved_max = ip_rt_max_size;
	constexpr int room = 8, tries = 16;
	// Leaves room for 8 entries above those already there. Each new route stays referenced, so
	// collection finds none of them to free: of 16 tries the first 8 succeed and the other 8 must
	// fail.
	rt_cache_dst_ops.gc_threshold = (u32)base;
	ip_rt_max_size = (int)base + room;
	struct rt_cache_entry *held[tries] = {};
	int made = 0, refused = 0;
	for (int i = 0; i < tries; i++) {
		int err;
		// Naming the device makes these unrouted destinations count as on link. Results other than
		// success and -ENOBUFS are in neither sum, so they make the checks below fail.
		held[i] = output_route(ip(10, 66, 0, (u8)(i + 1)), 0, dev->ifindex, &err);
		made += !err;
		refused += err == -ENOBUFS;
	}
	KEXPECT_EQ(t, made, room);
	KEXPECT_EQ(t, refused, tries - room);
	for (int i = 0; i < tries; i++)
		ip_rt_put(held[i]);
	// The entries are now unreferenced. Flushing them and letting the count settle makes the room
	// that the next lookup needs.
	rt_cache_purge(&init_net, 0);
	ktest_steady(route_entries);
	int err;
	struct rt_cache_entry *rt = output_route(ip(10, 66, 1, 1), 0, dev->ifindex, &err);
	KEXPECT_EQ(t, err, 0);
	ip_rt_put(rt);
	rt_cache_dst_ops.gc_threshold = saved_thresh;
	ip_rt_max_size = saved_max;
	unregister_netdev(dev);
}

// A socket keeps its route until the cache lets go of it.
void socket_cached_route(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t);
	if (!dev)
		return;
	int err;
	struct rt_cache_entry *rt = output_route(ip(10, 77, 0, 66), 0, 0, &err);
	KEXPECT(t, rt != nullptr);
	if (rt) {
		// Static, so that the whole structure does not sit on the kernel stack; cleared on each
		// run because it keeps its contents.
		static struct sock sk;
		memset(&sk, 0, sizeof(sk));
		rwlock_init(&sk.route_lock.raw);
		// The socket takes over the case's reference to the route, which is why no ip_rt_put
		// follows. It is dropped when sk_dst_check finds the route obsolete and clears the
		// socket's pointer.
		sk_setup_caps(&sk, &rt->dst);
		KEXPECT(t, sk.route == &rt->dst);
		KEXPECT_EQ(t, sk.route_caps & (NETIF_F_SG | NETIF_F_HW_CSUM), NETIF_F_SG | NETIF_F_HW_CSUM);
		// A successful check returns the route with another reference, released at once.
		struct dst *d = sk_dst_check(&sk, 0);
		KEXPECT(t, d == &rt->dst);
		dst_release(d);
		rt_cache_purge(&init_net, 0);
		// Unlinked entries reach the destination cache after a grace period.
		(void)ktest_wait_until([&] { return READ_ONCE(rt->dst.obsolete) != 0; });
		KEXPECT(t, rt->dst.obsolete != 0);
		KEXPECT(t, sk_dst_check(&sk, 0) == nullptr);
		KEXPECT(t, sk.route == nullptr);
	}
	unregister_netdev(dev);
}

// The number of /proc/net/rt_cache rows to dev_addr from 10.201.hi.lo,
// each counted in seen at hi * 256 + lo; -1 for a row of another width or
// a source of that network outside the range.
long count_rows(const char *text, long len, u8 *seen, int n)
{
	long rows = 0;
	for (long at = 0; at < len;) {
		const char *line = text + at, *end = (const char *)memchr(line, '\n', (size_t)(len - at));
		// A row is 127 characters and a newline, 128 bytes in all. A cut or overlong row ends the
		// count with -1.
		if (!end || end - line != 127)
			return -1;
		at = end - text + 1;
		// Fields 1 and 7: destination and source.
		const char *field[8] = {line};
		// Each field starts just after the tab that ends the one before. The search stops at the
		// end of the line, so a row with too few tabs gives -1 and never runs into the next.
		for (int f = 1; f < 8; f++) {
			field[f] = (const char *)memchr(field[f - 1], '\t', (size_t)(end - field[f - 1]));
			if (!field[f])
				return -1;
			field[f]++;
		}
		unsigned long dst = simple_strtoul(field[1], nullptr, 16), src = simple_strtoul(field[7], nullptr, 16);
		if (dst != dev_addr || (src & 0xffff) != (201u << 8 | 10u))
			continue;
		int i = (int)((src >> 16 & 0xff) << 8 | src >> 24);
		if (i >= n)
			return -1;
		seen[i]++;
		rows++;
	}
	return rows;
}

// A cache of many thousand entries reads whole, in bounded time: every
// entry once, in reads of many pages, of a page and smaller than a line,
// each to the end.
void large_cache_lists_every_entry_once(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t);
	if (!dev)
		return;
	rt_cache_purge(&init_net, 0);
	ktest_steady(route_entries);
	constexpr int n = 20000;
	u32 saved_thresh = rt_cache_dst_ops.gc_threshold;
	int saved_max = ip_rt_max_size;
	// Both limits are set to 80000, well above the 20000 entries made here, so that neither
	// collection nor refusal interferes.
	rt_cache_dst_ops.gc_threshold = 4 * n;
	ip_rt_max_size = 4 * n;
	auto **held = (struct rt_cache_entry **)vmalloc(sizeof(void *) * n);
	// Room for the heading, the 20000 rows and 63 rows of other traffic, at 128 bytes each. Text
	// that fills the buffer may have been cut off, so the check below wants less than that.
	const long cap = (long)(n + 64) * 128;
	char *text = (char *)vmalloc((size_t)cap);
	u8 *seen = (u8 *)vmalloc(n);
	KEXPECT(t, held && text && seen);
	int made = 0;
	// Each index becomes a source of its own: the last, 19999, is 10.201.78.31. The references are
	// held until the reads are over, which keeps the entries in the cache.
	for (int i = 0; held && i < n; i++) {
		// Input routes to the device's address need no neighbour each.
		int err = input_route(dev, ip(10, 201, (u8)(i >> 8), (u8)i), dev_addr, &held[i]);
		made += !err;
	}
	KEXPECT_EQ(t, made, n);
	proc_mounted_tree tree(t, "ktest_rt_cache");
	// At 100 bytes a read ends inside a 128-byte row, so the next has to continue in the middle of
	// it.
	static const size_t sizes[] = {65536, 4096, 100};
	unsigned long large_took = 0;
	for (size_t k = 0; tree.ok && text && seen && k < ARRAY_SIZE(sizes); k++) {
		// Each read resumes where the last stopped: small reads cost
		// about what large ones do, not a walk from the start each. A
		// starved host makes any one pass slow; a walk from the start
		// makes every pass slow, so the best of three is judged.
		unsigned long best = ~0ul;
		// The largest size takes a single pass, which sets the yardstick. The others may take five
		// times as long plus two seconds: if the large reads took 40 ticks, 200 ticks and two
		// seconds. The first pass within that bound ends the rounds.
		for (int round = 0; round < 3 && best > 5 * large_took + 2 * HZ; round++) {
			memset(seen, 0, n);
			unsigned long start = jiffies;
			long len = proc_read_whole("/proc/net/rt_cache", text, (size_t)cap, sizes[k]);
			unsigned long took = jiffies - start;
			// Short of the room given: the reads reached the end.
			KEXPECT(t, len > 0 && len < cap);
			// Skips the heading, which is as wide as a row.
			long rows = len > 128 ? count_rows(text + 128, len - 128, seen, n) : 0;
			int once = 0;
			for (int i = 0; i < n; i++)
				once += seen[i] == 1;
			// Both numbers are needed: a row listed twice while another is left out gives the
			// right total but too few seen once.
			if (rows != n || once != n)
				ktest_fail(t, __FILE__, __LINE__, "reads of %zu: %ld bytes, %ld rows, %d seen once",
					   sizes[k], len, rows, once);
			if (took < best)
				best = took;
			if (k == 0)
				large_took = best;
		}
		if (best > 5 * large_took + 2 * HZ)
			ktest_fail(t, __FILE__, __LINE__, "reads of %zu took at least %lu jiffies in each of 3 passes, "
				   "reads of %zu %lu", sizes[k], best, sizes[0], large_took);
	}
	for (int i = 0; held && i < n; i++)
		if (held[i])
			ip_rt_put(held[i]);
	rt_cache_purge(&init_net, 0);
	// The usual limits come back only when the count has settled after the purge.
	ktest_steady(route_entries);
	rt_cache_dst_ops.gc_threshold = saved_thresh;
	ip_rt_max_size = saved_max;
	vfree(seen);
	vfree(text);
	vfree(held);
	unregister_netdev(dev);
}

} // namespace

// The benchmark's output route hit (kernel/tests/ktest_bench.cpp).
extern "C" int route_bench_output_hit(u64 *samples, int runs)
{
	// No destination: the local route, which needs no configured address.
	struct flow_key key = {};
	struct rt_cache_entry *rt;
	// This first lookup makes the entry, so that the timed ones below find it in the cache.
	if (int err = ip_route_output_key(&init_net, &rt, &key)) {
		printk(KERN_INFO "bench: route output hit: no route: %d\n", err);
		return 0;
	}
	ip_rt_put(rt);
	for (int i = 0; i < runs; i++) {
		u64 t0 = rdtsc();
		int err = ip_route_output_key(&init_net, &rt, &key);
		// Only the lookup lies between the two clock readings; giving the reference back is not
		// timed.
		samples[i] = rdtsc() - t0;
		// The result is the number of good samples. A failure in run i returns i, which leaves out
		// the sample just written.
		if (err)
			return i;
		ip_rt_put(rt);
	}
	return runs;
}

// The cases cannot overlap: each registers a device named rtc0, and several change limits or purge
// the cache for the whole kernel.
KTEST_SUITE(route_cache, "route_cache", KTEST_LATE, {"output lookups", output_lookups},
	    {"input lookups", input_lookups}, {"racing misses give one entry", racing_misses_give_one_entry},
	    {"generations invalidate", generations_invalidate}, {"path MTU reports", path_mtu_reports},
	    {"destination operations", destination_operations},
	    {"identifications and sources", identifications_and_sources},
	    {"expiry scan and secret timers", expiry_scan_and_secret_timers},
	    {"refused redirects", refused_redirects},
	    {"accepted redirect", accepted_redirect},
	    {"long chains evict the oldest", long_chains_evict_the_oldest},
	    {"overflow refuses new entries", overflow_refuses_new_entries},
	    {"socket's cached route", socket_cached_route},
	    {"large cache lists every entry once", large_cache_lists_every_entry_once});
