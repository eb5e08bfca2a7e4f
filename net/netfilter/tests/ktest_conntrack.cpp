// Connection tracking on crafted IPv4 packets handed to nf_conntrack_in:
// packet states, the table limit and early drop, refreshes, resizing,
// clashing confirmations, ICMP errors, expectations, extensions, logging
// and reassembly.
#include <asm/processor.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <quarn/fs.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/stat.h>
#include <quarn/uaccess.h>
#include <quarn/checksum.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm_types.h>
#include <quarn/ktest.h>
#include <quarn/nf_conntrack_expect.h>
#include <quarn/nf_conntrack_tracker.h>
#include <quarn/nf_ipv4.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "../nf_conntrack_tcp_internal.h"

namespace {

// Drives connection tracking with hand-built IPv4 packets and checks verdicts, packet states,
// counters and the table. The builders make a packet, track runs it through nf_conntrack_in and
// confirms the new connection, and flow_packet and find_flow wrap this for whole flows. The tests
// share the global table, its tunables, the per-CPU counters and the fake logger's variables, so
// those that count or look up entries flush the table first, and changed tunables are put back.
// Addresses are built with the first octet in the lowest byte, which is network order on a
// little-endian machine. The last function times one packet for a benchmark.
constexpr u32 addr(u8 a, u8 b, u8 c, u8 d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }
constexpr u16 be16(u16 v) { return __builtin_bswap16(v); }
const u32 host_a = addr(192, 0, 2, 10), host_b = addr(198, 51, 100, 20);

// An IPv4 packet: header, then body, with the network header at data.
struct skbuff *ipv4_packet(u32 saddr, u32 daddr, u8 proto, const void *body, unsigned int len)
{
	struct skbuff *skb = alloc_skb(64 + sizeof(struct iphdr) + len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve_head(skb, 64);
	auto iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = be16((u16)(sizeof(*iph) + len));
	iph->ttl = 64;
	iph->protocol = proto;
	iph->saddr = saddr;
	iph->daddr = daddr;
	// Must follow the last header change; a test that edits the header afterwards has to call it
	// again, as the fragment test does.
	ip_send_check(iph);
	memcpy(skb_put(skb, len), body, len);
	skb_reset_network_header(skb);
	// Marks the transport checksum as already verified, so the builders can leave it zero;
	// set_transport_checksum undoes this for the rows that test it.
	skb->csum_mode = CHECKSUM_UNNECESSARY;
	return skb;
}

// A UDP datagram without checksum; length field given (0: the true one).
struct skbuff *udp_packet(u32 saddr, u32 daddr, u16 sport, u16 dport, u16 lenfield = 0)
{
	// 8 bytes of UDP header and 4 of payload, so the true length is 12. The checksum field stays
	// 0, which in UDP over IPv4 means that none was sent.
	u8 body[12] = {};
	u16 v[3] = {be16(sport), be16(dport), be16(lenfield ? lenfield : (u16)sizeof(body))};
	memcpy(body, v, sizeof(v));
	return ipv4_packet(saddr, daddr, 17, body, sizeof(body));
}

// Tracks skb at pre-routing and confirms it as the last hook would; the
// verdict of tracking, the state in *info.
unsigned int track(struct skbuff *skb, enum conntrack_info *info = nullptr, bool confirm = true)
{
	unsigned int v = nf_conntrack_in(NF_PF_INET, NF_INET_PRE_ROUTING, skb);
	if (info)
		*info = (enum conntrack_info)skb->ct_info;
	// Only the first packet of a flow brings an unconfirmed connection; later ones find the
	// confirmed entry and keep tracking's verdict.
	if (confirm && v == NF_ACCEPT && skb->ct_entry && !nf_ct_is_confirmed(skb->ct_entry))
		v = __nf_conntrack_confirm(skb);
	return v;
}

// One packet of a flow, tracked and freed: its state, or -1 when untracked.
int flow_packet(u32 s, u32 d, u16 sp, u16 dp)
{
	struct skbuff *skb = udp_packet(s, d, sp, dp);
	enum conntrack_info info;
	unsigned int v = track(skb, &info);
	// A drop by the confirmation also gives -1, since v then holds the confirmation's verdict.
	int state = v == NF_ACCEPT && skb->ct_entry ? info : -1;
	kfree_skb(skb);
	return state;
}

struct nf_conn *find_flow(u32 s, u32 d, u16 sp, u16 dp, u8 proto = 17)
{
	// Zeroed because conntrack_hash_tuple hashes the raw words of the tuple: stray bytes in the
	// unused part of an address would lead to another bucket.
	struct conntrack_tuple t = {};
	t.src_addr.ip = s, t.dst_addr.ip = d, t.src_port = be16(sp), t.dst_port = be16(dp);
	t.family = NF_PF_INET, t.protocol = proto;
	struct conntrack_tuple_hash *h = nf_conntrack_find_get(&t);
	if (!h)
		return nullptr;
	struct nf_conn *ct = nf_ct_tuplehash_to_ctrack(h);
	// The look-up's reference is given back at once, so the result is good only while something
	// else, normally the table, holds the connection.
	nf_ct_put(ct);
	return ct;
}

u32 stat_sum(u32 conntrack_stat::*field)
{
	u32 sum = 0;
	int cpu;
	// A packet is counted on whichever CPU handles it, so only the sum is meaningful. The tests
	// compare sums taken before and after a step and need no reset.
	for_each_possible_cpu(cpu)
		sum += per_cpu(nf_conntrack_stat, cpu).*field;
	return sum;
}

void flush_all(void)
{
	// The flush alone is not enough: connections are freed after a grace period, and rcu_barrier
	// waits for the callbacks already queued, so that the next test starts from a settled count.
	nf_conntrack_flush();
	synchronize_rcu();
	rcu_barrier();
}

void reply_makes_established_reply(struct ktest *t)
{
	flush_all();
	KEXPECT_EQ(t, flow_packet(host_a, host_b, 4000, 53), CT_NEW);
	// A second packet in the same direction does not advance the state; only a reply does.
	KEXPECT_EQ(t, flow_packet(host_a, host_b, 4000, 53), CT_NEW);
	KEXPECT_EQ(t, flow_packet(host_b, host_a, 53, 4000), CT_ESTABLISHED_REPLY);
	struct nf_conn *ct = find_flow(host_a, host_b, 4000, 53);
	KEXPECT(t, ct && nf_ct_test_bit(ct, CT_SEEN_REPLY_BIT));
	// The reply marks the flow as answered but does not yet assure it; the packet after it does,
	// as checked below.
	KEXPECT(t, ct && !nf_ct_test_bit(ct, CT_ASSURED_BIT));
	KEXPECT_EQ(t, flow_packet(host_a, host_b, 4000, 53), CT_ESTABLISHED);
	KEXPECT(t, ct && nf_ct_test_bit(ct, CT_ASSURED_BIT));
	// Untracked families and packets are counted and passed.
	struct skbuff *skb = udp_packet(host_a, host_b, 1, 2);
	u32 errors = stat_sum(&conntrack_stat::error);
	// Called directly because track always passes NF_PF_INET.
	KEXPECT_EQ(t, nf_conntrack_in(33, NF_INET_PRE_ROUTING, skb), (unsigned int)NF_ACCEPT);
	KEXPECT(t, !skb->ct_entry);
	KEXPECT_EQ(t, stat_sum(&conntrack_stat::error), errors + 1);
	kfree_skb(skb);
	flush_all();
}

// Four flows (assured as asked) with the limit at four; a fifth flow.
int fifth_flow_with_full_table(struct ktest *t, int unassured)
{
	flush_all();
	for (u16 i = 0; i < 4; i++) {
		flow_packet(host_a, host_b, (u16)(5000 + i), 7);
		// With unassured 0 all four flows get a reply and a third packet, which assures them; with
		// 1 the flow from port 5000 stays at a single packet.
		if (i >= unassured) {
			flow_packet(host_b, host_a, 7, (u16)(5000 + i));
			flow_packet(host_a, host_b, (u16)(5000 + i), 7);
		}
	}
	int saved = nf_conntrack_max;
	// The limit becomes the present count, so the table is exactly full and the next new flow has
	// to evict one or be dropped.
	nf_conntrack_max = atomic_read(&nf_conntrack_count);
	KEXPECT_EQ(t, nf_conntrack_max, 4);
	ktest_capture_start();
	struct skbuff *skb = udp_packet(host_a, host_b, 6000, 7);
	unsigned int v = track(skb);
	const char *log = ktest_capture_stop();
	if (v == NF_DROP)
		KEXPECT_STR_CONTAINS(t, log, "nf_conntrack: table full, dropping packet.");
	kfree_skb(skb);
	nf_conntrack_max = saved;
	return (int)v;
}

void full_table_drops_only_unassured(struct ktest *t)
{
	u32 drops = stat_sum(&conntrack_stat::drop);
	// All four flows are assured, so there is nothing to evict and the newcomer is dropped.
	KEXPECT_EQ(t, fifth_flow_with_full_table(t, 0), NF_DROP);
	KEXPECT_EQ(t, stat_sum(&conntrack_stat::drop), drops + 1);
	KEXPECT(t, !find_flow(host_a, host_b, 6000, 7));
	u32 early = stat_sum(&conntrack_stat::early_drop);
	KEXPECT_EQ(t, fifth_flow_with_full_table(t, 1), NF_ACCEPT);
	KEXPECT_EQ(t, stat_sum(&conntrack_stat::early_drop), early + 1);
	// Port 5000 was the one unassured flow, so it made room for port 6000, while the assured 5001
	// stays.
	KEXPECT(t, !find_flow(host_a, host_b, 5000, 7));
	KEXPECT(t, find_flow(host_a, host_b, 5001, 7) != nullptr);
	KEXPECT(t, find_flow(host_a, host_b, 6000, 7) != nullptr);
	flush_all();
}

void refresh_moves_later_only_by_a_second(struct ktest *t)
{
	flush_all();
	flow_packet(host_a, host_b, 4100, 9);
	struct nf_conn *ct = find_flow(host_a, host_b, 4100, 9);
	KEXPECT(t, ct != nullptr);
	if (!ct)
		return;
	unsigned long base = jiffies;
	nf_ct_refresh(ct, nullptr, 100 * HZ);
	unsigned long e = ct->timeout.expires;
	// From the jiffies of the refresh, which lie between the two reads.
	KEXPECT(t, e - base >= 100 * HZ && e - jiffies <= 100 * HZ);
	// Only 500 jiffies later than the present expiry, which is too small a gain, so the timer must
	// not move at all.
	nf_ct_refresh(ct, nullptr, 100 * HZ + 500);
	KEXPECT_EQ(t, ct->timeout.expires, e);
	// A shorter timeout does apply. The new expiry lies about 90 seconds before e, and comparing
	// with 80 leaves ten seconds for the time the test itself takes.
	nf_ct_refresh(ct, nullptr, 10 * HZ);
	KEXPECT(t, time_before(ct->timeout.expires, e - 80 * HZ));
	// With this bit set even a far longer timeout leaves the expiry alone.
	nf_ct_set_bit(ct, CT_FIXED_TIMEOUT_BIT);
	e = ct->timeout.expires;
	nf_ct_refresh(ct, nullptr, 500 * HZ);
	KEXPECT_EQ(t, ct->timeout.expires, e);
	flush_all();
}

void resize_rounds_and_keeps_entries(struct ktest *t)
{
	flush_all();
	flow_packet(host_a, host_b, 4200, 11);
	unsigned int old = nf_conntrack_htable_size;
	int max = nf_conntrack_max;
	char text[16] = "1000";
	// The size is passed as text; 1000 is rounded up to 1024 buckets, while the connection limit
	// stays as it was.
	KEXPECT_EQ(t, nf_conntrack_set_hashsize(text, nullptr), 0);
	KEXPECT_EQ(t, nf_conntrack_htable_size, 1024u);
	KEXPECT_EQ(t, nf_conntrack_max, max);
	KEXPECT(t, find_flow(host_a, host_b, 4200, 11) != nullptr);
	// A reply is looked up by its own tuple, so this shows that the reply direction was rehashed
	// into the new table as well.
	KEXPECT_EQ(t, flow_packet(host_b, host_a, 11, 4200), CT_ESTABLISHED_REPLY);
	char zero[4] = "0";
	// Zero is refused before anything changes, hence the size check that follows.
	KEXPECT_EQ(t, nf_conntrack_set_hashsize(zero, nullptr), -EINVAL);
	KEXPECT_EQ(t, nf_conntrack_htable_size, 1024u);
	snprintf(text, sizeof(text), "%u", old);
	KEXPECT_EQ(t, nf_conntrack_set_hashsize(text, nullptr), 0);
	KEXPECT_EQ(t, nf_conntrack_htable_size, old);
	// Away and back with no look-up between: the size is the one the last
	// look-up hashed with, the random value is new.
	KEXPECT(t, find_flow(host_a, host_b, 4200, 11) != nullptr);
	snprintf(text, sizeof(text), "1000");
	KEXPECT_EQ(t, nf_conntrack_set_hashsize(text, nullptr), 0);
	snprintf(text, sizeof(text), "%u", old);
	KEXPECT_EQ(t, nf_conntrack_set_hashsize(text, nullptr), 0);
	KEXPECT(t, find_flow(host_a, host_b, 4200, 11) != nullptr);
	flush_all();
}

void clashing_confirmation_drops(struct ktest *t)
{
	flush_all();
	struct skbuff *first = udp_packet(host_a, host_b, 4300, 13), *second = udp_packet(host_a, host_b, 4300, 13);
	// Neither packet is confirmed, so the second cannot find the first one's connection and gets
	// its own for the same tuple.
	KEXPECT_EQ(t, track(first, nullptr, false), (unsigned int)NF_ACCEPT);
	KEXPECT_EQ(t, track(second, nullptr, false), (unsigned int)NF_ACCEPT);
	KEXPECT(t, first->ct_entry != second->ct_entry);
	u32 failed = stat_sum(&conntrack_stat::insert_failed);
	KEXPECT_EQ(t, __nf_conntrack_confirm(first), (unsigned int)NF_ACCEPT);
	// The first connection now owns the tuple in the table, so inserting the second fails, is
	// counted, and costs the packet.
	KEXPECT_EQ(t, __nf_conntrack_confirm(second), (unsigned int)NF_DROP);
	KEXPECT_EQ(t, stat_sum(&conntrack_stat::insert_failed), failed + 1);
	kfree_skb(first);
	kfree_skb(second);
	KEXPECT(t, find_flow(host_a, host_b, 4300, 13) != nullptr);
	flush_all();
	// Zero shows that the losing connection, which never entered the table, was freed with its
	// packet.
	KEXPECT_EQ(t, atomic_read(&nf_conntrack_count), 0);
}

// An ICMP error from 'from' to 'to' quoting a UDP packet qs -> qd.
struct skbuff *icmp_error_about(u32 from, u32 to, u32 qs, u32 qd, u16 sp, u16 dp)
{
	// 8 bytes of ICMP header (destination unreachable, port unreachable), the quoted 20-byte IP
	// header and the quoted 8-byte UDP header.
	u8 body[8 + 20 + 8] = {3, 3};
	auto q = (struct iphdr *)(body + 8);
	q->version = 4, q->ihl = 5, q->tot_len = be16(28), q->ttl = 64, q->protocol = 17, q->saddr = qs, q->daddr = qd;
	u16 ports[4] = {be16(sp), be16(dp), be16(8), 0};
	memcpy(body + 28, ports, 8);
	// Summed while the checksum field is still zero, then stored in bytes 2 and 3 without a swap,
	// as the sum is already in memory order.
	u16 sum = csum_fold(csum_partial(body, sizeof(body), 0));
	memcpy(body + 2, &sum, 2);
	return ipv4_packet(from, to, 1, body, sizeof(body));
}

void icmp_error_is_related(struct ktest *t)
{
	flush_all();
	flow_packet(host_a, host_b, 4400, 17);
	struct nf_conn *ct = find_flow(host_a, host_b, 4400, 17);
	// Quotes the flow's original packet, so the error itself travels in the reply direction.
	struct skbuff *back = icmp_error_about(host_b, host_a, host_a, host_b, 4400, 17);
	KEXPECT_EQ(t, track(back), (unsigned int)NF_ACCEPT);
	KEXPECT(t, back->ct_entry == ct);
	KEXPECT_EQ(t, back->ct_info, CT_RELATED_REPLY);
	kfree_skb(back);
	// Quotes a reply, from port 17 to port 4400, so this error counts as travelling in the
	// original direction.
	struct skbuff *fwd = icmp_error_about(host_a, host_b, host_b, host_a, 17, 4400);
	KEXPECT_EQ(t, track(fwd), (unsigned int)NF_ACCEPT);
	KEXPECT(t, fwd->ct_entry == ct);
	KEXPECT_EQ(t, fwd->ct_info, CT_RELATED);
	kfree_skb(fwd);
	// No flow uses port 4401, so the error passes without a connection.
	struct skbuff *stray = icmp_error_about(host_b, host_a, host_a, host_b, 4401, 17);
	KEXPECT_EQ(t, track(stray), (unsigned int)NF_ACCEPT);
	KEXPECT(t, !stray->ct_entry);
	kfree_skb(stray);
	// Only the UDP flow is in the table: the errors made no connection.
	KEXPECT_EQ(t, atomic_read(&nf_conntrack_count), 1);
	// An error this host sends about a packet is related to its flow, in
	// the direction opposite to the packet's.
	struct skbuff *trigger = udp_packet(host_a, host_b, 4400, 17), *err = udp_packet(host_b, host_a, 1, 1);
	KEXPECT_EQ(t, track(trigger), (unsigned int)NF_ACCEPT);
	// Read after the trigger was tracked, because the trigger holds a reference too; the one added
	// below belongs to err alone.
	int refs = atomic_read(&ct->refs);
	nf_ct_attach(err, trigger);
	KEXPECT(t, err->ct_entry == ct);
	KEXPECT_EQ(t, err->ct_info, CT_RELATED_REPLY);
	KEXPECT_EQ(t, atomic_read(&ct->refs), refs + 1);
	kfree_skb(err);
	kfree_skb(trigger);
	flush_all();
}

int fake_logged;
char fake_prefix[96];

// Counts the calls and keeps the latest prefix, cut to 95 characters. Tests clear both variables
// before each packet they judge.
void fake_log(u8, unsigned int, const struct skbuff *, const struct netdevice *, const struct netdevice *,
	      const void *, const char *prefix)
{
	fake_logged++;
	snprintf(fake_prefix, sizeof(fake_prefix), "%s", prefix);
}

const struct netfilter_logger fake_logger = {.log_fn = fake_log, .name = "ktest_ct_log"};

void invalid_udp_is_logged_by_level(struct ktest *t)
{
	KEXPECT_EQ(t, nf_log_register(NF_PF_INET, &fake_logger), 0);
	int saved = nf_ct_log_invalid;
	// The level is a protocol number: 17 logs invalid UDP, 6 only TCP and so nothing here, 255
	// every protocol and 0 none.
	const struct {
		int level;
		int logged;
	} rows[] = {{17, 1}, {6, 0}, {255, 1}, {0, 0}};
	for (const auto &r : rows) {
		nf_ct_log_invalid = r.level;
		fake_logged = 0;
		fake_prefix[0] = 0;
		// A length of 7 is less than the 8 bytes of the UDP header itself.
		struct skbuff *skb = udp_packet(host_a, host_b, 1, 2, 7);
		KEXPECT_EQ(t, track(skb), (unsigned int)NF_ACCEPT);
		KEXPECT(t, !skb->ct_entry);
		kfree_skb(skb);
		KEXPECT_EQ(t, fake_logged, r.logged);
		if (r.logged)
			KEXPECT(t, !strcmp(fake_prefix, "nf_ct_udp: truncated/malformed packet "));
	}
	nf_ct_log_invalid = saved;
	nf_log_unregister(&fake_logger);
}

// The text of /proc/net/NAME, read through its file operations.
long read_proc_net(struct ktest *t, const char *name, char *buf, size_t cap)
{
	struct proc_dir_entry *de = init_net.proc_net->first_child;
	while (de && strcmp(de->name, name))
		de = de->next;
	KEXPECT(t, de != nullptr);
	if (!de)
		return -ENOENT;
	KEXPECT_EQ(t, de->mode, S_IFREG | 0440);
	// Static objects are reused by every call, so they are cleared first, and two calls must not
	// overlap.
	static struct proc_inode pi;
	pi = {};
	pi.entry = de;
	static struct file f;
	f = {};
	if (int err = de->file_ops->open(&pi.vfs_inode, &f); err)
		return err;
	long got = 0;
	s64 pos = 0;
	for (ssize_t n = 1; n > 0; got += n) {
		kernel_limit_guard g;
		// One read may return only part of the text, so it repeats until nothing more comes. One
		// byte of cap is kept back for the terminating zero.
		n = seq_read(&f, buf + got, cap - 1 - got, &pos);
		if (n <= 0)
			break;
	}
	buf[got] = 0;
	de->file_ops->release(&pi.vfs_inode, &f);
	return got;
}

// One expectation at a time, living 5 seconds; the replacement and the remaining time checked
// below both follow from these numbers.
const struct conntrack_expect_policy test_policy[] = {{.max_expected = 1, .timeout = 5}};
struct conntrack_helper test_helper;

int test_help(struct skbuff *, unsigned int, struct nf_conn *, enum conntrack_info) { return NF_ACCEPT; }

// Builds an expectation of a UDP flow from host_b to host_a; a null sport accepts any source port.
// The caller gets a reference and must put it, whether or not registering succeeds.
struct conntrack_expectation *expect_to(struct nf_conn *parent, u16 dport, const u16 *sport)
{
	struct conntrack_expectation *exp = nf_ct_expect_alloc(parent);
	if (!exp)
		return nullptr;
	union conntrack_addr s = {}, d = {};
	s.ip = host_b, d.ip = host_a;
	u16 dp = be16(dport);
	nf_ct_expect_init(exp, 0, NF_PF_INET, &s, &d, 17, sport, &dp);
	return exp;
}

void expectations_limits_and_matching(struct ktest *t)
{
	flush_all();
	test_helper = {};
	test_helper.name = "ktest_ct";
	test_helper.expect_policy = test_policy;
	test_helper.tuple.family = NF_PF_INET;
	test_helper.tuple.protocol = 17;
	// The helper is matched on the source port of replies: the packet below goes to port 7777, so
	// its answers come from there.
	test_helper.tuple.src_port = be16(7777);
	test_helper.help = test_help;
	KEXPECT_EQ(t, nf_conntrack_helper_register(&test_helper), 0);

	struct skbuff *first = udp_packet(host_a, host_b, 4500, 7777);
	// Left unconfirmed on purpose, to see first how an expectation behaves while its parent is not
	// in the table.
	KEXPECT_EQ(t, track(first, nullptr, false), (unsigned int)NF_ACCEPT);
	struct nf_conn *parent = first->ct_entry;
	struct conntrack_help *help = parent ? nfct_help(parent) : nullptr;
	KEXPECT(t, help && help->helper == &test_helper);
	if (!help) {
		kfree_skb(first);
		nf_conntrack_helper_unregister(&test_helper);
		return;
	}
	struct conntrack_expectation *e1 = expect_to(parent, 6001, nullptr);
	KEXPECT_EQ(t, nf_ct_expect_related(e1), 0);
	// An unconfirmed parent's expectation matches nothing yet.
	KEXPECT_EQ(t, flow_packet(host_b, host_a, 3333, 6001), CT_NEW);
	KEXPECT_EQ(t, __nf_conntrack_confirm(first), (unsigned int)NF_ACCEPT);
	// Registering the same expectation again succeeds and still leaves a single entry.
	KEXPECT_EQ(t, nf_ct_expect_related(e1), 0);
	KEXPECT_EQ(t, conntrack_expect_count, 1u);
	u16 sport = be16(1234);
	// Asks for the same destination but only source port 1234. It overlaps e1, which takes any
	// source port, without being the same, so it is refused.
	struct conntrack_expectation *clash = expect_to(parent, 6001, &sport);
	KEXPECT_EQ(t, nf_ct_expect_related(clash), -EBUSY);
	nf_ct_expect_put(clash);
	// max_expected 1: a second of the class replaces the first.
	struct conntrack_expectation *e2 = expect_to(parent, 6002, nullptr);
	KEXPECT_EQ(t, nf_ct_expect_related(e2), 0);
	KEXPECT_EQ(t, conntrack_expect_count, 1u);
	KEXPECT_EQ(t, help->expecting[0], 1);
	// The expected connection's first packet is related.
	KEXPECT_EQ(t, flow_packet(host_b, host_a, 3334, 6002), CT_RELATED);
	struct nf_conn *child = find_flow(host_b, host_a, 3334, 6002);
	KEXPECT(t, child && child->parent == parent);
	// A match uses the expectation up, so the next flow to port 6002 is an ordinary new one.
	KEXPECT_EQ(t, conntrack_expect_count, 0u);
	KEXPECT_EQ(t, flow_packet(host_b, host_a, 3335, 6002), CT_NEW);
	// The global limit.
	struct conntrack_expectation *e4 = expect_to(parent, 6004, nullptr);
	int max = nf_conntrack_expect_max;
	// With a limit of 0 even an empty table is full. The refused expectation stays usable and is
	// registered once the limit is back.
	nf_conntrack_expect_max = 0;
	KEXPECT_EQ(t, nf_ct_expect_related(e4), -EMFILE);
	nf_conntrack_expect_max = max;
	KEXPECT_EQ(t, nf_ct_expect_related(e4), 0);
	e4->flags |= NF_CT_EXPECT_INACTIVE;
	static char text[512];
	KEXPECT(t, read_proc_net(t, "nf_conntrack_expect", text, sizeof(text)) > 0);
	// l3proto 2 is IPv4 and proto 17 is UDP; the source is host_b, the destination host_a, and
	// sport 0 stands for any port.
	KEXPECT_STR_CONTAINS(t, text, " l3proto = 2 proto=17 src=198.51.100.20 dst=192.0.2.10 sport=0 dport=6004 INACTIVE\n");
	// The line starts with the seconds left of the 5, which already reads 4 once a little time has
	// passed.
	KEXPECT(t, text[0] == '4' || text[0] == '5');
	// An inactive expectation matches nothing.
	KEXPECT_EQ(t, flow_packet(host_b, host_a, 3336, 6004), CT_NEW);
	// Unregistering removes the helper's pending expectations and clears it from existing
	// connections. help can still be read because first keeps the parent alive.
	nf_conntrack_helper_unregister(&test_helper);
	KEXPECT_EQ(t, conntrack_expect_count, 0u);
	KEXPECT(t, help->helper == nullptr);
	// These are the references from expect_to, separate from the table's, so they are due even for
	// expectations that were replaced or matched.
	nf_ct_expect_put(e1);
	nf_ct_expect_put(e2);
	nf_ct_expect_put(e4);
	kfree_skb(first);
	// No helper: -108.
	struct conntrack_expectation *orphan = expect_to(parent, 6005, nullptr);
	KEXPECT_EQ(t, nf_ct_expect_related(orphan), -ESHUTDOWN);
	nf_ct_expect_put(orphan);
	flush_all();
}

void extensions_add_once_and_survive_a_move(struct ktest *t)
{
	struct conntrack_tuple o = {}, r = {};
	o.family = r.family = NF_PF_INET;
	struct nf_conn *ct = nf_conntrack_alloc(&o, &r, GFP_KERNEL);
	KEXPECT(t, !IS_ERR(ct));
	if (IS_ERR(ct))
		return;
	struct conntrack_help *help = nf_ct_helper_ext_add(ct, GFP_KERNEL);
	KEXPECT(t, help != nullptr);
	if (!help) {
		nf_conntrack_free(ct);
		return;
	}
	// A recognisable pattern, to tell later whether the contents came along when the extension
	// block grew.
	memset(help->help_private, 0x5a, sizeof(help->help_private));
	// A second extension of the same type is refused with null, and the first keeps its contents.
	KEXPECT(t, __nf_ct_ext_add(ct, NF_CT_EXT_HELPER, GFP_KERNEL) == nullptr);
	auto acct = (struct conntrack_counter *)__nf_ct_ext_add(ct, NF_CT_EXT_ACCT, GFP_KERNEL);
	KEXPECT(t, acct != nullptr);
	KEXPECT(t, acct && acct[0].packets == 0 && acct[1].bytes == 0);
	// Adding the counters may have moved the whole block, so the old help pointer must not be used
	// any more.
	help = nfct_help(ct);
	u8 want[32];
	memset(want, 0x5a, sizeof(want));
	KEXPECT(t, help && !memcmp(help->help_private, want, sizeof(want)));
	KEXPECT(t, nf_conn_acct_find(ct) == acct);
	// The connection was never confirmed, so no table entry has to be removed first.
	nf_conntrack_free(ct);
}

// The reassembly hook at pre-routing.
struct netfilter_hook *reassembly_hook(void)
{
	struct netfilter_hook *h;
	list_for_each_entry(h, &nf_hooks[NF_PF_INET][NF_INET_PRE_ROUTING], list)
	{
		// The hook is recognised by its priority alone; without one the caller fails and stops.
		if (h->priority == -400)
			return h;
	}
	return nullptr;
}

void three_fragments_become_one_datagram(struct ktest *t)
{
	struct netfilter_hook *h = reassembly_hook();
	KEXPECT(t, h != nullptr);
	if (!h)
		return;
	u8 data[48];
	for (unsigned int i = 0; i < sizeof(data); i++)
		data[i] = (u8)i;
	unsigned int verdicts[3];
	struct skbuff *last = nullptr;
	for (int i = 0; i < 3; i++) {
		struct skbuff *skb = ipv4_packet(host_a, host_b, 17, data + 16 * i, 16);
		auto iph = ip_hdr(skb);
		iph->id = be16(0x4242);
		// Offsets count units of 8 bytes, so the 16-byte pieces start at 0, 2 and 4. The first two
		// carry the more-fragments flag, and the shared id joins all three.
		iph->frag_off = be16((u16)((i < 2 ? IP_MF : 0) | (2 * i)));
		ip_send_check(iph);
		skb->dev = init_net.loopback_dev;
		verdicts[i] = h->hook(NF_INET_PRE_ROUTING, skb, skb->dev, nullptr, nullptr);
		// A stolen packet belongs to the reassembly from then on and must not be freed here; only
		// the accepted one, now holding the whole datagram, is the test's.
		if (verdicts[i] == NF_ACCEPT)
			last = skb;
	}
	KEXPECT_EQ(t, verdicts[0], (unsigned int)NF_STOLEN);
	KEXPECT_EQ(t, verdicts[1], (unsigned int)NF_STOLEN);
	KEXPECT_EQ(t, verdicts[2], (unsigned int)NF_ACCEPT);
	if (!last)
		return;
	// 20 bytes of header and 3 times 16 of data make 68.
	KEXPECT_EQ(t, last->len, (u32)(20 + sizeof(data)));
	// Summing a header together with its correct checksum gives 0, so the checksum was renewed for
	// the new length.
	KEXPECT_EQ(t, ip_fast_csum(ip_hdr(last), 5), 0);
	KEXPECT_EQ(t, be16(ip_hdr(last)->tot_len), 20 + sizeof(data));
	kfree_skb(last);
}

// A TCP segment a -> b with the given flags and header length in words.
struct skbuff *tcp_packet(u32 s, u32 d, u16 sp, u16 dp, u8 flags, u32 seq, u32 ack, u8 words = 5,
			  unsigned int payload = 0)
{
	// 20 bytes of header and 16 zero bytes that payload can draw on, so payload must not exceed
	// 16.
	u8 body[20 + 16] = {};
	u16 ports[2] = {be16(sp), be16(dp)};
	memcpy(body, ports, 4);
	u32 sq = __builtin_bswap32(seq), ak = __builtin_bswap32(ack);
	memcpy(body + 4, &sq, 4);
	memcpy(body + 8, &ak, 4);
	// The header length sits in the upper four bits: 5 words give 0x50, or 20 bytes, and 4 give
	// 0x40, which is shorter than any TCP header.
	body[12] = (u8)(words << 4);
	body[13] = flags;
	body[14] = 0x20; // window 8192
	return ipv4_packet(s, d, 6, body, 20 + payload);
}

struct skbuff *icmp_type(u8 type)
{
	u8 body[8] = {type};
	return ipv4_packet(host_a, host_b, 1, body, sizeof(body));
}

// A row holds a builder rather than a packet, so each packet is made just before it is tracked.
struct invalid_row {
	const char *name;
	struct skbuff *(*make)(void);
};

// Two rows depend on the test's set-up: port 4700 needs the established connection, whose window
// of 8192 lies far below the 500000 added here, and port 4800 needs nf_ct_tcp_loose at 0.
const invalid_row invalid_rows[] = {
	{"SYN with FIN", [] { return tcp_packet(host_a, host_b, 4600, 80, 0x03, 1, 0); }},
	{"TCP data offset 4", [] { return tcp_packet(host_a, host_b, 4600, 80, 0x02, 1, 0, 4); }},
	{"UDP length 7", [] { return udp_packet(host_a, host_b, 4600, 80, 7); }},
	{"ICMP type 19", [] { return icmp_type(19); }},
	{"echo reply without request", [] { return icmp_type(0); }},
	{"segment past the window", [] { return tcp_packet(host_a, host_b, 4700, 80, 0x18, 1001 + 500000, 5001, 5, 16); }},
	{"mid-stream ACK while not loose", [] { return tcp_packet(host_a, host_b, 4800, 80, 0x10, 7, 9); }},
};

// Whatever the trackers refuse passes untracked and counts as invalid.
void refused_packets_pass_untracked(struct ktest *t)
{
	flush_all();
	// SYN, SYN with ACK, then ACK. Each SYN takes one sequence number, so 1000 is acknowledged as
	// 1001 and 5000 as 5001.
	const u8 flags[3] = {0x02, 0x12, 0x10};
	for (int i = 0; i < 3; i++) {
		struct skbuff *skb = i == 1 ? tcp_packet(host_b, host_a, 80, 4700, flags[i], 5000, 1001)
					    : tcp_packet(host_a, host_b, 4700, 80, flags[i], i ? 1001 : 1000, i ? 5001 : 0);
		KEXPECT_EQ(t, track(skb), (unsigned int)NF_ACCEPT);
		kfree_skb(skb);
	}
	struct nf_conn *ct = find_flow(host_a, host_b, 4700, 80, 6);
	KEXPECT(t, ct && ct->proto_state.tcp.state == TCP_CONNTRACK_ESTABLISHED);
	int loose = nf_ct_tcp_loose;
	// When loose, the tracker may pick up a connection in mid-stream, and the last row would be
	// tracked instead of refused.
	nf_ct_tcp_loose = 0;
	for (const auto &r : invalid_rows) {
		// A refused new connection is freed after a grace period.
		rcu_barrier();
		int count = atomic_read(&nf_conntrack_count);
		u32 invalid = stat_sum(&conntrack_stat::invalid);
		struct skbuff *skb = r.make();
		unsigned int v = track(skb);
		// A connection made for the refused packet is freed only after a grace period, so the
		// count is compared after waiting for it.
		synchronize_rcu();
		rcu_barrier();
		if (v != NF_ACCEPT || skb->ct_entry || stat_sum(&conntrack_stat::invalid) != invalid + 1 ||
		    atomic_read(&nf_conntrack_count) != count)
			ktest_fail(t, __FILE__, __LINE__, "%s: verdict %u, tracked %d", r.name, v, skb->ct_entry != nullptr);
		kfree_skb(skb);
	}
	nf_ct_tcp_loose = loose;
	flush_all();
}

// skb's bytes from linear on moved into a page fragment, so that headers
// the trackers read lie past the linear part; false when out of memory.
bool move_to_page(struct skbuff *skb, unsigned int linear)
{
	unsigned int n = skb->len - linear;
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return false;
	// Copied before the trim gives up the tail. For a 32-byte UDP packet with 24 bytes left
	// linear, 8 go to the page; the trim sets len to 24 and the additions below bring it back to
	// 32.
	memcpy(page_address(page), skb->data + linear, n);
	skb_trim(skb, linear);
	skb_info(skb)->frags[0] = {page, 0, n};
	skb_info(skb)->frag_count = 1;
	skb->len += n;
	skb->paged_len += n;
	skb->true_size += PAGE_SIZE;
	return true;
}

// Gives skb's UDP or TCP header a checksum, right or wrong, to be verified.
void set_transport_checksum(struct skbuff *skb, bool right)
{
	auto iph = (struct iphdr *)skb->data;
	unsigned int len = skb->len - sizeof(*iph);
	u8 *l4 = skb->data + sizeof(*iph);
	// The checksum lies at byte 6 of a UDP header and at byte 16 of a TCP header. Everything must
	// still be linear here, so this runs before move_to_page.
	u8 *field = l4 + (iph->protocol == 17 ? 6 : 16);
	memset(field, 0, 2);
	u16 sum = csum_tcpudp_magic(iph->saddr, iph->daddr, len, iph->protocol, csum_partial(l4, (int)len, 0));
	// A computed 0 is written as 0xffff, because 0 in a UDP header means that there is no
	// checksum.
	if (!sum)
		sum = 0xffff;
	if (!right)
		sum ^= 0x0100;
	memcpy(field, &sum, 2);
	// Makes the tracker verify the checksum itself instead of relying on the mark set by
	// ipv4_packet.
	skb->csum_mode = CHECKSUM_NONE;
}

// Headers outside the linear part, checksums checked on input only, and a
// protocol whose tracker was taken away: each must be tracked, or refused
// and counted, as the trackers' own steps decide.
void headers_checksums_and_trackers_decide(struct ktest *t)
{
	KEXPECT_EQ(t, nf_log_register(NF_PF_INET, &fake_logger), 0);
	int saved_level = nf_ct_log_invalid;
	// The linear sizes choose where the cut falls: 12 splits the IP header, 20 ends right after
	// it, 24 leaves 4 bytes of the UDP header and 30 leaves 10 of the TCP header.
	const struct {
		const char *name;
		u8 proto;
		unsigned int linear; // bytes left linear (0: all)
		int checksum;        // -1 none, 0 wrong, 1 right
		unsigned int hook;
		const char *refused; // the logged message, or none when tracked
	} rows[] = {
		{"UDP header in a fragment", 17, 20, -1, NF_INET_PRE_ROUTING, nullptr},
		{"UDP header cut by the fragment", 17, 24, -1, NF_INET_PRE_ROUTING, nullptr},
		{"IP header cut by the fragment", 17, 12, -1, NF_INET_PRE_ROUTING, nullptr},
		{"TCP header cut by the fragment", 6, 30, -1, NF_INET_PRE_ROUTING, nullptr},
		{"right UDP checksum on input", 17, 0, 1, NF_INET_PRE_ROUTING, nullptr},
		{"wrong UDP checksum on input", 17, 0, 0, NF_INET_PRE_ROUTING, "nf_ct_udp: bad UDP checksum "},
		{"wrong UDP checksum in a fragment", 17, 24, 0, NF_INET_PRE_ROUTING, "nf_ct_udp: bad UDP checksum "},
		{"wrong UDP checksum on output", 17, 0, 0, NF_INET_LOCAL_OUT, nullptr},
		{"right TCP checksum on input", 6, 0, 1, NF_INET_PRE_ROUTING, nullptr},
		{"wrong TCP checksum on input", 6, 0, 0, NF_INET_PRE_ROUTING, "nf_ct_tcp: bad TCP checksum "},
		{"wrong TCP checksum on output", 6, 0, 0, NF_INET_LOCAL_OUT, nullptr},
	};
	u16 port = 5000;
	for (const auto &r : rows) {
		flush_all();
		nf_ct_log_invalid = r.proto;
		fake_logged = 0;
		fake_prefix[0] = 0;
		port++;
		struct skbuff *skb = r.proto == 17 ? udp_packet(host_a, host_b, port, 53)
						   : tcp_packet(host_a, host_b, port, 80, 0x02, 1000, 0);
		if (!skb)
			continue;
		if (r.checksum >= 0)
			set_transport_checksum(skb, r.checksum);
		if (r.linear && !move_to_page(skb, r.linear)) {
			kfree_skb(skb);
			continue;
		}
		u32 invalid = stat_sum(&conntrack_stat::invalid), error = stat_sum(&conntrack_stat::error);
		// Called directly because the hook varies by row: a wrong checksum is refused at
		// pre-routing but passes at local output.
		unsigned int v = nf_conntrack_in(NF_PF_INET, r.hook, skb);
		bool tracked = skb->ct_entry != nullptr;
		enum conntrack_info info = (enum conntrack_info)skb->ct_info;
		if (tracked && v == NF_ACCEPT)
			v = __nf_conntrack_confirm(skb);
		// Compared while the packet still holds its connection; after kfree_skb its fields must
		// not be read.
		bool found = tracked && find_flow(host_a, host_b, port, r.proto == 17 ? 53 : 80, r.proto) == skb->ct_entry;
		kfree_skb(skb);
		// !tracked counts as 1 for a refused packet and 0 for a tracked one, so each counter and
		// the log must move by exactly that much.
		if (v != NF_ACCEPT || tracked != !r.refused || (tracked && (info != CT_NEW || !found)) ||
		    stat_sum(&conntrack_stat::invalid) != invalid + !tracked ||
		    stat_sum(&conntrack_stat::error) != error + !tracked || fake_logged != !tracked ||
		    (r.refused && strcmp(fake_prefix, r.refused)))
			ktest_fail(t, __FILE__, __LINE__, "%s: verdict %u, tracked %d, state %d, logged %d \"%s\"", r.name,
				   v, tracked, info, fake_logged, fake_prefix);
	}
	nf_ct_log_invalid = saved_level;
	nf_log_unregister(&fake_logger);
	// Without its tracker UDP falls to the generic one: ports 0.
	flush_all();
	// Taken away for the whole system, so it has to be registered again below, or later UDP
	// packets would stay with the generic tracker.
	nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_udp4);
	KEXPECT_EQ(t, flow_packet(host_a, host_b, 4000, 53), CT_NEW);
	KEXPECT(t, find_flow(host_a, host_b, 0, 0) != nullptr);
	KEXPECT(t, find_flow(host_a, host_b, 4000, 53) == nullptr);
	KEXPECT_EQ(t, nf_conntrack_l4proto_register(&nf_conntrack_l4proto_udp4), 0);
	KEXPECT(t, find_flow(host_a, host_b, 0, 0) != nullptr); // the generic tracker's survives
	// The UDP tracker reads the ports again, so this packet no longer matches the entry with ports
	// 0 and starts a flow of its own.
	KEXPECT_EQ(t, flow_packet(host_a, host_b, 4000, 53), CT_NEW);
	KEXPECT(t, find_flow(host_a, host_b, 4000, 53) != nullptr);
	flush_all();
}

} // namespace

// Tracking an ACK of an established TCP flow (kernel/tests/ktest_bench.cpp).
extern "C" int conntrack_bench_established_ack(u64 *samples, int runs)
{
	flush_all();
	// The same handshake as in the refused-packets test, on port 4900, so that the timed packet
	// meets an established connection.
	const u8 flags[3] = {0x02, 0x12, 0x10};
	for (int i = 0; i < 3; i++) {
		struct skbuff *skb = i == 1 ? tcp_packet(host_b, host_a, 80, 4900, flags[i], 5000, 1001)
					    : tcp_packet(host_a, host_b, 4900, 80, flags[i], i ? 1001 : 1000, i ? 5001 : 0);
		(void)track(skb);
		kfree_skb(skb);
	}
	// One packet serves every run: it carries no data and repeats the last acknowledgement, so it
	// stays inside the window.
	struct skbuff *ack = tcp_packet(host_a, host_b, 4900, 80, 0x10, 1001, 5001);
	if (!ack)
		return 0;
	int n = 0;
	for (; n < runs; n++) {
		u64 t0 = rdtsc();
		unsigned int v = nf_conntrack_in(NF_PF_INET, NF_INET_PRE_ROUTING, ack);
		samples[n] = rdtsc() - t0;
		// An untracked run ends the loop before n grows, so its sample is not counted.
		if (v != NF_ACCEPT || !ack->ct_entry)
			break;
		// Detached so that the next run looks the connection up afresh; without the put every run
		// would leave a reference behind.
		nf_conntrack_put(ack->ct_entry);
		ack->ct_entry = nullptr;
	}
	kfree_skb(ack);
	flush_all();
	// The number of usable samples, which is below runs when tracking stopped early.
	return n;
}

KTEST_SUITE(conntrack, "conntrack", KTEST_LATE,
	    {"a reply is established-reply, the next packet established", reply_makes_established_reply},
	    {"a full table drops only unassured connections", full_table_drops_only_unassured},
	    {"a refresh moves later only by a second", refresh_moves_later_only_by_a_second},
	    {"resizing rounds up and keeps the entries", resize_rounds_and_keeps_entries},
	    {"a clashing confirmation drops", clashing_confirmation_drops},
	    {"an ICMP error is related to the flow it quotes", icmp_error_is_related},
	    {"invalid UDP is logged by level", invalid_udp_is_logged_by_level},
	    {"expectations: limits and matching", expectations_limits_and_matching},
	    {"extensions are added once and survive a move", extensions_add_once_and_survive_a_move},
	    {"three fragments become one datagram", three_fragments_become_one_datagram},
	    {"refused packets pass untracked", refused_packets_pass_untracked},
	    {"headers, checksums and trackers decide", headers_checksums_and_trackers_decide});
