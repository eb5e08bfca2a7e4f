// The neighbour cache's messages on a test table with a fake protocol,
// and destination entries that outlive their device.
#include <net/dst.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/cpumask.h>
#include <quarn/etherdevice.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include "../neighbour_internal.h"

namespace {

// Feeds hand-built netlink requests straight to the neighbour handlers and checks what they leave
// in a private table whose protocol callbacks send nothing. The tests that use the shared kt_table
// begin with table_start and end with neigh_table_clear, so they must not overlap. Requests are
// built as a fixed header with attributes appended behind it, the form the handlers would get from
// a socket. Further checks walk the table through its iterator, change its parameters by netlink
// and sysctl, and follow a destination entry whose device is unregistered while the entry is still
// held.
constexpr int test_family = 30;

// Leaves the buffer alone, while the callbacks below that are handed a packet free it.
void fake_solicit(struct neighbour *, struct skbuff *) {}
void fake_unreachable(struct neighbour *, struct skbuff *skb) { kfree_skb(skb); }
int fake_out(struct skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}
// The output slots share one function, so whichever path the cache picks for an entry's state, the
// packet is consumed and nothing reaches a device.
constexpr struct neigh_ops fake_ops = {
	.family = test_family,
	.send_solicit = fake_solicit,
	.report_unreachable = fake_unreachable,
	.slow_output = fake_out,
	.fast_output = fake_out,
	.cached_output = fake_out,
	.xmit = fake_out,
};
// Reads the key as one u32, which fits key_bytes of 4. The multiplier is odd, so different keys
// keep different hashes. The device plays no part.
u32 fake_hash(const void *key, const struct netdevice *) { return *(const u32 *)key * 0x9e3779b1u; }
int fake_init(struct neighbour *n)
{
	n->ops = &fake_ops;
	n->output = fake_out;
	return 0;
}

struct neigh_table kt_table;

void table_start()
{
	// Wipes what an earlier test left, so that test must have cleared the table first; live
	// entries would be lost here.
	memset(&kt_table, 0, sizeof(kt_table));
	kt_table.family = test_family;
	// The extra 4 bytes are room for the key behind the structure and must agree with key_bytes.
	kt_table.entry_bytes = sizeof(struct neighbour) + 4;
	kt_table.key_bytes = 4;
	kt_table.hash = fake_hash;
	kt_table.entry_init = fake_init;
	kt_table.id = "kt_neigh_cache";
	// Times are in jiffies, so 30 * HZ is thirty seconds.
	kt_table.params.base_reachable_time = 30 * HZ;
	kt_table.params.retrans_time = HZ;
	kt_table.params.gc_stale_time = 60 * HZ;
	kt_table.params.delay_first_probe_time = 5 * HZ;
	kt_table.params.unres_qlen = 3;
	kt_table.params.ucast_solicit = 3;
	kt_table.params.mcast_solicit = 3;
	kt_table.gc_interval = 30 * HZ;
	kt_table.gc_thresh1 = 128;
	kt_table.gc_thresh2 = 512;
	kt_table.gc_thresh3 = 1024;
	// Comes last, since the table has to be fully described before it is set up and becomes
	// reachable by its family.
	neigh_table_init(&kt_table);
}

// A requester in the initial namespace: what the handlers read of a request.
struct requester {
	// skb.sk points into the same object, so a copy would still refer to the first one's sock. The
	// helpers take a requester by reference.
	struct sock sk = {};
	struct skbuff skb = {};
	requester()
	{
		sk.net = &init_net;
		skb.sk = &sk;
	}
};

// A request message with its payload and attributes, parsed the way the
// dispatcher does.
struct request {
	// Header, payload and attributes share these 256 bytes, and attr appends without measuring, so
	// a larger request needs a larger buffer.
	alignas(8) u8 buf[256];
	struct netlink_message *nlh;
	struct netlink_attribute *tb[NDA_MAX];

	request(int type, unsigned flags, const struct neigh_msg &m)
	{
		memset(buf, 0, sizeof(buf));
		memset(tb, 0, sizeof(tb));
		nlh = (struct netlink_message *)buf;
		nlh->type = (u16)type;
		nlh->flags = (u16)(NLM_F_REQUEST | flags);
		// With a 16-byte header and a 12-byte neighbour message the length starts at 28.
		nlh->length = NLMSG_HDRLEN + sizeof(m);
		memcpy(nlmsg_data(nlh), &m, sizeof(m));
	}
	// Appends at the aligned end and moves the message length past the padding, while the
	// attribute's own length leaves the padding out. A 4-byte key takes the message from 28 to 36;
	// a 6-byte address then has length 10 but fills 12, giving 48.
	void attr(int type, const void *data, int len)
	{
		auto *a = (struct netlink_attribute *)(buf + NLMSG_ALIGN(nlh->length));
		a->type = (u16)type;
		a->length = (u16)(NLA_HDRLEN + len);
		memcpy(nla_data(a), data, (size_t)len);
		nlh->length = NLMSG_ALIGN(nlh->length) + NLA_ALIGN(a->length);
		// The table has no slot for type 0, so type 1 is found at index 0. Slots never filled stay
		// null, which is how a handler sees a missing attribute.
		tb[type - 1] = a;
	}
};

struct neigh_msg msg_for(int ifindex, u16 state, u8 flags)
{
	struct neigh_msg m = {};
	m.family = test_family;
	m.ifindex = ifindex;
	m.state = state;
	m.flags = flags;
	return m;
}

// Builds a request for a permanent entry and returns the handler's result. A null mac leaves the
// address attribute out, as the proxy case needs.
int add(requester &r, u32 key, const u8 *mac, unsigned flags, u8 ntf = 0, int ifindex = 1)
{
	request q(RTM_NEWNEIGH, flags, msg_for(ifindex, NUD_PERMANENT, ntf));
	q.attr(NDA_DST, &key, 4);
	if (mac)
		q.attr(NDA_LLADDR, mac, 6);
	return neigh_msg_new(&r.skb, q.nlh, q.tb);
}

// Messages in a dump buffer after `skip` bytes of padding.
int count_messages(struct skbuff *skb, unsigned skip, int type)
{
	int n = 0, rem = (int)(skb->len - skip);
	// nlmsg_next lowers rem by each message's aligned size, and the walk stops once no whole
	// message is left.
	for (auto *h = (struct netlink_message *)(skb->data + skip); nlmsg_ok(h, rem); h = nlmsg_next(h, &rem))
		n += h->type == type;
	return n;
}

void messages_add_delete_and_dump(struct ktest *t)
{
	table_start();
	requester r;
	struct netdevice *lo = init_net.loopback_dev;
	// The default ifindex of add relies on loopback having index 1.
	KEXPECT_EQ(t, lo->ifindex, 1);
	u8 mac[6] = {2, 0, 0, 0, 0, 1}, other[6] = {2, 0, 0, 0, 0, 2};

	KEXPECT_EQ(t, add(r, 1, mac, 0), -ENOENT); // no create flag
	for (u32 key = 1; key <= 3; key++)
		KEXPECT_EQ(t, add(r, key, mac, NLM_F_CREATE), 0);
	KEXPECT_EQ(t, add(r, 1, mac, NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
	// Without replace a new address is not taken; the request still succeeds.
	KEXPECT_EQ(t, add(r, 1, other, 0), 0);
	u32 key = 1;
	// A successful lookup returns a counted reference, hence the release after each one.
	struct neighbour *n = neigh_lookup(&kt_table, &key, lo);
	KEXPECT(t, n && !memcmp(n->hw_addr, mac, 6));
	KEXPECT(t, n && n->state == NUD_PERMANENT);
	if (n)
		neigh_release(n);
	KEXPECT_EQ(t, add(r, 1, other, NLM_F_REPLACE), 0);
	n = neigh_lookup(&kt_table, &key, lo);
	KEXPECT(t, n && !memcmp(n->hw_addr, other, 6));
	if (n)
		neigh_release(n);

	// Dumps in steps of two messages: the third entry comes in the second step.
	struct netlink_dump_state cb = {};
	// One cb serves all steps, because it carries the position where the previous dump stopped.
	struct skbuff *req = nlmsg_new(sizeof(struct rtgenmsg), GFP_KERNEL);
	KEXPECT(t, req != nullptr);
	if (req) {
		req->sk = &r.sk;
		struct netlink_message *h = nlmsg_put(req, 0, 9, RTM_GETNEIGH, sizeof(struct rtgenmsg), NLM_F_DUMP);
		((struct rtgenmsg *)nlmsg_data(h))->rtgen_family = test_family;
		cb.request_buffer = req;
		cb.request_header = h;
		int seen[3] = {};
		for (int step = 0; step < 3; step++) {
			struct skbuff *out = alloc_skb(4096, GFP_KERNEL);
			// Leave room for two entry messages only.
			unsigned one = (unsigned)NLMSG_ALIGN(NLMSG_HDRLEN + sizeof(struct neigh_msg)) + 8 + 12 + 8 + 20;
			// An entry message takes 28 + 8 + 12 + 8 + 20 = 76 bytes. Padding leaves 2 * 76 + 38 =
			// 190 free, enough for two messages (152) but not for three (228).
			unsigned pad = skb_tailroom(out) - (2 * one + one / 2);
			skb_put(out, pad);
			(void)neigh_dump(out, &cb);
			seen[step] = count_messages(out, pad, RTM_NEWNEIGH);
			kfree_skb(out);
		}
		KEXPECT_EQ(t, seen[0], 2);
		KEXPECT_EQ(t, seen[1], 1);
		// An empty step after the third entry shows that the dump does not start over.
		KEXPECT_EQ(t, seen[2], 0);
		kfree_skb(req);
	}

	// The statistics file: its header, then a line per possible processor
	// that starts with the table's entry count.
	struct proc_dir_entry *de = kt_table.proc_entry;
	KEXPECT(t, de && de->parent == init_net.proc_net_stat && !strcmp(de->name, "kt_neigh_cache"));
	if (de) {
		// Open receives only the embedded inode, so it needs a real proc_inode around it to reach
		// the entry.
		struct proc_inode pi = {};
		pi.entry = de;
		struct file f = {};
		KEXPECT_EQ(t, de->file_ops->open(&pi.vfs_inode, &f), 0);
		char *text = (char *)kzalloc(8192, GFP_KERNEL);
		loff_t pos = 0;
		// A failed allocation becomes an error that the next expectation catches. Reading at most
		// 8191 of 8192 zeroed bytes keeps the text terminated.
		ssize_t got = text ? de->file_ops->read(&f, text, 8191, &pos) : -ENOMEM;
		KEXPECT(t, got > 0);
		if (got > 0) {
			KEXPECT(t, !strncmp(text, "entries  allocs destroys hash_grows  lookups hits", 49));
			int lines = 0, counted = 0;
			// l rests on a newline, and a nonzero l[1] means that another line follows, so the
			// final newline ends the loop. The entry count is table-wide, so each processor's line
			// starts with the same hexadecimal 3.
			for (char *l = strchr(text, '\n'); l && l[1]; l = strchr(l + 1, '\n')) {
				lines++;
				counted += !strncmp(l + 1, "00000003  ", 10);
			}
			KEXPECT_EQ(t, lines, (int)num_possible_cpus());
			KEXPECT_EQ(t, counted, lines);
		}
		kfree(text);
		de->file_ops->release(&pi.vfs_inode, &f);
	}

	// Deletion: missing → -ENOENT, present → failed and gone from dumps' valid states.
	request del(RTM_DELNEIGH, 0, msg_for(1, 0, 0));
	u32 missing = 77;
	del.attr(NDA_DST, &missing, 4);
	KEXPECT_EQ(t, neigh_msg_delete(&r.skb, del.nlh, del.tb), -ENOENT);
	request del2(RTM_DELNEIGH, 0, msg_for(1, 0, 0));
	del2.attr(NDA_DST, &key, 4);
	KEXPECT_EQ(t, neigh_msg_delete(&r.skb, del2.nlh, del2.tb), 0);
	n = neigh_lookup(&kt_table, &key, lo);
	// The deleted entry can still be looked up, so the state is what tells that it is gone.
	KEXPECT(t, n && n->state == NUD_FAILED);
	if (n)
		neigh_release(n);

	// A proxy entry with index 0 answers on every device.
	u32 proxied = 0x0a000001;
	KEXPECT_EQ(t, add(r, proxied, nullptr, NLM_F_CREATE, NTF_PROXY, 0), 0);
	// The last argument 0 only searches; 1 would create the entry, which the walk test does under
	// the rtnl lock.
	KEXPECT(t, pneigh_lookup(&kt_table, &init_net, &proxied, lo, 0) != nullptr);

	// Bad requests.
	request shortdst(RTM_NEWNEIGH, NLM_F_CREATE, msg_for(1, NUD_PERMANENT, 0));
	// Only the size matters here: a 2-byte key is shorter than the table's 4.
	u16 two = 1;
	shortdst.attr(NDA_DST, &two, 2);
	KEXPECT_EQ(t, neigh_msg_new(&r.skb, shortdst.nlh, shortdst.tb), -EINVAL);
	KEXPECT_EQ(t, add(r, 5, mac, NLM_F_CREATE, 0, 999999), -ENODEV);
	request nodst(RTM_NEWNEIGH, NLM_F_CREATE, msg_for(1, NUD_PERMANENT, 0));
	KEXPECT_EQ(t, neigh_msg_new(&r.skb, nodst.nlh, nodst.tb), -EINVAL);
	struct neigh_msg wrong = msg_for(1, NUD_PERMANENT, 0);
	// No table is expected under this family, so the request fails before its key matters.
	wrong.family = 31;
	request nofam(RTM_NEWNEIGH, NLM_F_CREATE, wrong);
	nofam.attr(NDA_DST, &key, 4);
	KEXPECT_EQ(t, neigh_msg_new(&r.skb, nofam.nlh, nofam.tb), -EAFNOSUPPORT);

	KEXPECT_EQ(t, neigh_table_clear(&kt_table), 0);
}

void table_set_and_sysctl(struct ktest *t)
{
	table_start();
	requester r;
	alignas(8) u8 buf[256] = {};
	auto *nlh = (struct netlink_message *)buf;
	nlh->type = RTM_SETNEIGHTBL;
	nlh->length = NLMSG_HDRLEN + sizeof(struct neigh_table_msg);
	((struct neigh_table_msg *)nlmsg_data(nlh))->family = test_family;
	// Appends like request::attr but returns the attribute, so that a nest's length can be
	// corrected later. There is no index to fill, since this handler is called with a null
	// attribute table.
	auto put = [&](int type, const void *data, int len) {
		auto *a = (struct netlink_attribute *)(buf + NLMSG_ALIGN(nlh->length));
		a->type = (u16)type;
		a->length = (u16)(NLA_HDRLEN + len);
		memcpy(nla_data(a), data, (size_t)len);
		nlh->length = NLMSG_ALIGN(nlh->length) + NLA_ALIGN(a->length);
		return a;
	};
	// No name: refused.
	KEXPECT_EQ(t, neigh_table_set(&r.skb, nlh, nullptr), -EINVAL);
	// The length 15 is the name's 14 characters and its terminator.
	put(NDTA_NAME, "kt_neigh_cache", 15);
	u32 thresh = 2048;
	put(NDTA_THRESH3, &thresh, 4);
	// A nest holding base_reachable_time 45000 ms and queue length 7.
	auto *nest = put(NDTA_PARMS, nullptr, 0);
	u64 ms = 45000;
	u32 qlen = 7;
	put(NDTPA_BASE_REACHABLE_TIME, &ms, 8);
	put(NDTPA_QUEUE_LEN, &qlen, 4);
	// The nest was opened empty and can be measured only after its children: 4 for its header, 12
	// for the 8-byte time and 8 for the queue length make 24. The message length already includes
	// them.
	nest->length = (u16)(buf + nlh->length - (u8 *)nest);
	KEXPECT_EQ(t, neigh_table_set(&r.skb, nlh, nullptr), 0);
	KEXPECT_EQ(t, kt_table.gc_thresh3, 2048);
	KEXPECT_EQ(t, kt_table.params.base_reachable_time, (int)msecs_to_jiffies(45000));
	KEXPECT_EQ(t, kt_table.params.unres_qlen, 7);

	// The table's parameters in /proc/sys.
	KEXPECT_EQ(t, neigh_sysctl_register(nullptr, &kt_table.params, 0, 0, "kt_proto", nullptr, nullptr), 0);
	KEXPECT(t, kt_table.params.sysctl_state != nullptr);
	// Written in milliseconds, read in seconds.
	if (auto *st = (struct neigh_sysctl_state *)kt_table.params.sysctl_state) {
		struct ctl_table *ms_row = nullptr, *s_row = nullptr;
		// The row with a null name ends the list.
		for (struct ctl_table *v = st->vars; v->procname; v++) {
			if (!strcmp(v->procname, "base_reachable_time_ms"))
				ms_row = v;
			if (!strcmp(v->procname, "base_reachable_time"))
				s_row = v;
		}
		KEXPECT(t, ms_row && s_row);
		if (ms_row && s_row) {
			struct file f = {};
			char in[] = "30000\n";
			size_t len = sizeof(in) - 1;
			long long pos = 0;
			// The third-party argument order is row, then 1 for a write or 0 for a read. The
			// length excludes the string's terminator.
			KEXPECT_EQ(t, ms_row->proc_handler(ms_row, 1, &f, in, &len, &pos), 0);
			char out[16] = {};
			len = sizeof(out) - 1;
			pos = 0;
			KEXPECT_EQ(t, s_row->proc_handler(s_row, 0, &f, out, &len, &pos), 0);
			// Both rows show the same parameter, so 30000 written as milliseconds reads back as 30
			// seconds.
			KEXPECT(t, !strcmp(out, "30\n"));
		}
	}
	// Unregistered while the table is still set up, because the rows refer to its parameters.
	neigh_sysctl_unregister(&kt_table.params);
	KEXPECT(t, kt_table.params.sysctl_state == nullptr);

	KEXPECT_EQ(t, neigh_table_clear(&kt_table), 0);
}

// What a walk yields from a position: 'h' header, 'n' entry, 'p' proxy.
void walk(struct seq_file *seq, unsigned flags, s64 from, char *out)
{
	// The iterator advances the position through a pointer, so it works on a copy.
	s64 pos = from;
	int i = 0;
	void *v = neigh_seq_start(seq, &pos, &kt_table, flags);
	auto *st = (struct neigh_walk_state *)seq->priv;
	// The limit of 15 leaves room for the terminator in a 16-byte buffer. The header is a marker
	// and not an entry, so it is tested before the flags that tell proxies from neighbours.
	for (; v && i < 15; v = neigh_seq_next(seq, v, &pos))
		out[i++] = v == NEIGH_SEQ_HEADER ? 'h' : (st->flags & NEIGH_SEQ_IS_PROXY) ? 'p' : 'n';
	out[i] = 0;
	neigh_seq_stop(seq, v);
}

void proc_walk_lists_entries_then_proxies(struct ktest *t)
{
	table_start();
	struct neigh_walk_state st = {};
	st.net = &init_net;
	struct seq_file seq = {};
	seq.priv = &st;
	char got[16];
	// Only proxy entries: they follow the header.
	u32 proxied = 9;
	// Creating a proxy entry needs the rtnl lock. The null device makes it valid for any device.
	rtnl_lock();
	KEXPECT(t, pneigh_lookup(&kt_table, &init_net, &proxied, nullptr, 1) != nullptr);
	rtnl_unlock();
	walk(&seq, 0, 0, got);
	KEXPECT(t, !strcmp(got, "hp"));
	walk(&seq, NEIGH_SEQ_NEIGH_ONLY, 0, got);
	KEXPECT(t, !strcmp(got, "h"));

	struct netdevice *lo = init_net.loopback_dev;
	for (u32 key = 1; key <= 2; key++) {
		// The table keeps its own reference, so the entry stays listed after the release.
		struct neighbour *n = neigh_create(&kt_table, &key, lo);
		KEXPECT(t, !IS_ERR(n));
		if (!IS_ERR(n))
			neigh_release(n);
	}
	walk(&seq, 0, 0, got);
	KEXPECT(t, !strcmp(got, "hnnp"));
	// Positions count the header too: 0 is h, 1 and 2 are n, and 3 is p.
	walk(&seq, 0, 3, got); // resumes at the fourth element
	KEXPECT(t, !strcmp(got, "p"));
	// Entries of another namespace never show.
	struct net_namespace other = {};
	// No entry belongs to this empty namespace, yet the header is still produced.
	st.net = &other;
	walk(&seq, 0, 0, got);
	KEXPECT(t, !strcmp(got, "h"));
	KEXPECT_EQ(t, neigh_table_clear(&kt_table), 0);
}

// A fake destination family whose entries sit on a test device.
struct dst_ops kt_dst_ops = {
	.family = test_family,
	.protocol = 0,
	.gc_threshold = 1024,
	.gc = nullptr,
	.check = nullptr,
	.destroy = nullptr,
	.dev_down = nullptr,
	.negative_advice = nullptr,
	.link_failure = nullptr,
	.update_pmtu = nullptr,
	.local_out = nullptr,
	.entry_bytes = sizeof(struct dst),
	.entry_count = {0},
	.cache = nullptr,
};

int kt_xmit(struct skbuff *skb, struct netdevice *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
// The transmit hook is set after ether_setup so that the general setup cannot overwrite it.
void kt_setup(struct netdevice *dev)
{
	ether_setup(dev);
	dev->op_xmit = kt_xmit;
}

void destination_entries_move_to_loopback_at_unregister(struct ktest *t)
{
	kt_dst_ops.cache = kmem_cache_create("kt_dst_cache", sizeof(struct dst), 0, 0, nullptr);
	struct netdevice *dev = alloc_netdev(0, "ktdst%d", kt_setup);
	KEXPECT(t, dev != nullptr);
	if (!dev || !kt_dst_ops.cache)
		return;
	KEXPECT_EQ(t, register_netdev(dev), 0);
	auto *d = (struct dst *)dst_alloc(&kt_dst_ops);
	KEXPECT(t, d != nullptr);
	if (!d)
		return;
	// The entry counts as a user of the device, so the pointer is paired with dev_hold.
	d->dev = dev;
	dev_hold(dev);
	// The test's own reference must be taken before __dst_free, which then leaves the entry to the
	// collector instead of freeing it at once. The checks after the unregister can still read it.
	dst_hold(d);
	__dst_free(d);
	// Unregistering waits for the device's references: the entry's moves to lo.
	unregister_netdev(dev);
	// Had the entry kept its reference on the old device, the unregister above would not have
	// returned.
	KEXPECT(t, d->dev == init_net.loopback_dev);
	KEXPECT(t, d->output == dst_discard);
	// Drops the last reference; until then the collector has to leave the entry in place.
	dst_release(d);
	// The collector frees it within its first intervals.
	(void)ktest_wait_until([] { return atomic_read(&kt_dst_ops.entry_count) == 0; });
	KEXPECT_EQ(t, atomic_read(&kt_dst_ops.entry_count), 0);
	// A cache may be destroyed only when no object from it is left, so it is kept if the entry was
	// not freed in time.
	if (!atomic_read(&kt_dst_ops.entry_count))
		kmem_cache_destroy(kt_dst_ops.cache);
}

} // namespace

KTEST_SUITE(neighbour, "neighbour", KTEST_LATE, {"messages add, delete and dump", messages_add_delete_and_dump},
	    {"table set and sysctl", table_set_and_sysctl},
	    {"proc walk lists entries then proxies", proc_walk_lists_entries_then_proxies},
	    {"destination entries move to loopback at unregister", destination_entries_move_to_loopback_at_unregister});
