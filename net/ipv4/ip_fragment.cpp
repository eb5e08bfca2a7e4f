// IPv4 fragments: splitting oversized outgoing packets and reassembling
// received datagrams in per-datagram queues.
#include <net/icmp.h>
#include <net/inet_frag.h>
#include <net/inet_sock.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/snmp.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jhash.h>
#include <quarn/jiffies.h>
#include <quarn/kstrdup.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>
#include "ip_fragment_internal.h"

EXTERN_C_BEGIN
extern int net_msg_warn;

// Global settings.
int sysctl_ipfrag_max_dist = 64;
int sysctl_ipfrag_secret_interval = 600 * HZ;
EXTERN_C_END

namespace {

// A fragment's payload offset, after the IPv4 area of the control block.
struct ipfrag_cb {
	struct ip_packet_cb h;
	int offset;
};
static_assert(sizeof(struct ipfrag_cb) <= sizeof(((struct skbuff *)nullptr)->control));
inline struct ipfrag_cb *frag_cb(struct skbuff *skb) { return (struct ipfrag_cb *)skb->control; }

struct ipq_key {
	u32 user;
	const struct iphdr *iph;
};

// The queue charge is what /proc/net/sockstat shows per queue.
constexpr int IPQ_CHARGE = 216;
static_assert(sizeof(struct ipv4_frag_queue) <= IPQ_CHARGE);

struct frag_family ip4_frags;
int ip4_frags_id;

inline struct ipv4_frag_ns *frag_ns(struct net_namespace *net)
{
	return (struct ipv4_frag_ns *)net_generic(net, ip4_frags_id);
}

unsigned int ipqhashfn(u16 id, u32 saddr, u32 daddr, u8 prot)
{
	return jhash_3words(((u32)id << 16) | prot, saddr, daddr, ip4_frags.hash_key) & (INETFRAGS_HASHSZ - 1);
}

unsigned int ip4_bucket_of(struct frag_queue_base *q)
{
	struct ipv4_frag_queue *ipq = container_of(q, struct ipv4_frag_queue, q);
	return ipqhashfn(ipq->id, ipq->saddr, ipq->daddr, ipq->protocol);
}

bool ip4_matches(struct frag_queue_base *q, void *a)
{
	struct ipv4_frag_queue *qp = container_of(q, struct ipv4_frag_queue, q);
	struct ipq_key *key = (struct ipq_key *)a;
	return qp->id == key->iph->id && qp->saddr == key->iph->saddr && qp->daddr == key->iph->daddr &&
	       qp->protocol == key->iph->protocol && qp->user == key->user;
}

void ip4_init_queue(struct frag_queue_base *q, void *a)
{
	struct ipv4_frag_queue *qp = container_of(q, struct ipv4_frag_queue, q);
	struct ipq_key *key = (struct ipq_key *)a;
	qp->protocol = key->iph->protocol;
	qp->id = key->iph->id;
	qp->saddr = key->iph->saddr;
	qp->daddr = key->iph->daddr;
	qp->user = key->user;
	qp->peer = sysctl_ipfrag_max_dist ? inet_peer_lookup(key->iph->saddr, 1) : nullptr;
}

void ip4_free_queue(struct frag_queue_base *q)
{
	struct ipv4_frag_queue *qp = container_of(q, struct ipv4_frag_queue, q);
	if (qp->peer)
		inet_peer_release(qp->peer);
}

inline void ipq_put(struct ipv4_frag_queue *qp) { inet_frag_put(&qp->q, &ip4_frags); }
inline void ipq_kill(struct ipv4_frag_queue *qp) { inet_frag_kill(&qp->q, &ip4_frags); }

void frag_kfree_skb(struct frag_netns *nf, struct skbuff *skb)
{
	atomic_sub(skb->true_size, &nf->mem);
	kfree_skb(skb);
}

// Connection tracking reassembles before routing: its queues' first
// fragment gets an input route, and the message goes only for a datagram
// this host would have received.
static bool ip_expire_route(struct ipv4_frag_queue *qp, struct skbuff *head)
{
	if (qp->user != IP_DEFRAG_CONNTRACK_IN || head->route)
		return true;
	const struct iphdr *iph = ip_hdr(head);
	if (ip_route_input(head, iph->daddr, iph->saddr, iph->tos, head->dev))
		return false;
	return ((struct rt_cache_entry *)head->route)->rt_type == RTN_LOCAL;
}

void ipv4_frag_expire(unsigned long data)
{
	struct ipv4_frag_queue *qp = (struct ipv4_frag_queue *)data;
	struct ipv4_frag_ns *ns = container_of(qp->q.net, struct ipv4_frag_ns, frags);
	struct net_namespace *net = ns->net;
	{
		spin_bh_guard g(qp->q.lock);
		if (!(qp->q.seen_flags & INET_FRAG_COMPLETE)) {
			ipq_kill(qp);
			ip_inc_stats_bh(net, IP_MIB_REASMTIMEOUT);
			ip_inc_stats_bh(net, IP_MIB_REASMFAILS);
			struct skbuff *head = qp->q.fragment_list;
			if ((qp->q.seen_flags & INET_FRAG_FIRST_IN) && head && frag_cb(head)->offset == 0) {
				struct netdevice *dev = dev_get_by_index(net, qp->iif);
				if (dev) {
					head->dev = dev;
					if (ip_expire_route(qp, head))
						icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
					head->dev = nullptr;
					dev_put(dev);
				}
			}
		}
	}
	ipq_put(qp);
}

struct ipv4_frag_queue *ip_find(struct ipv4_frag_ns *ns, const struct iphdr *iph, u32 user)
{
	struct ipq_key key = {.user = user, .iph = iph};
	_read_lock(&ip4_frags.lock.raw);
	unsigned int hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
	struct frag_queue_base *q = inet_frag_find(&ns->frags, &ip4_frags, &key, hash);
	if (!q) {
		if (net_msg_warn && net_ratelimit())
			printk(KERN_ERR "ip_frag_create: no memory left !\n");
		return nullptr;
	}
	return container_of(q, struct ipv4_frag_queue, q);
}

// Too many fragments of this source went by since this queue's last one:
// the datagram is most likely lost, and its id may be reused soon.
bool ip_frag_too_far(struct ipv4_frag_queue *qp, struct net_namespace *net)
{
	unsigned int max = sysctl_ipfrag_max_dist;
	if (!qp->peer || !max)
		return false;
	unsigned int start = qp->peer_mark;
	unsigned int end = (unsigned int)atomic_inc_return(&qp->peer->rid);
	qp->peer_mark = end;
	bool far = qp->q.fragment_list && end - start > max;
	if (far)
		ip_inc_stats_bh(net, IP_MIB_REASMFAILS);
	return far;
}

int ip_frag_reinit(struct ipv4_frag_queue *qp)
{
	if (!mod_timer(&qp->q.timer, jiffies + qp->q.net->queue_timeout)) {
		// The timer is running out on another CPU; it keeps its reference.
		atomic_inc(&qp->q.refcnt);
		return -ETIMEDOUT;
	}
	for (struct skbuff *fp = qp->q.fragment_list; fp;) {
		struct skbuff *next = fp->next;
		frag_kfree_skb(qp->q.net, fp);
		fp = next;
	}
	qp->q.seen_flags = 0;
	qp->q.total_len = 0;
	qp->q.held_bytes = 0;
	qp->q.fragment_list = nullptr;
	qp->iif = 0;
	return 0;
}

bool frag_pull(struct skbuff *skb, unsigned int n)
{
	if (!pskb_may_pull(skb, n))
		return false;
	skb_pull(skb, n);
	return true;
}

void csum_unverify(struct skbuff *skb)
{
	if (skb->csum_mode != CHECKSUM_UNNECESSARY)
		skb->csum_mode = CHECKSUM_NONE;
}

int ip_frag_reasm(struct ipv4_frag_queue *qp, struct skbuff *prev, struct netdevice *dev, struct net_namespace *net)
{
	struct frag_netns *nf = qp->q.net;
	struct skbuff *head = qp->q.fragment_list;
	ipq_kill(qp);

	// The caller keeps the buffer that completed the queue: make it the head.
	if (prev) {
		head = prev->next;
		struct skbuff *fp = skb_clone(head, GFP_ATOMIC);
		if (!fp)
			goto out_nomem;
		fp->next = head->next;
		prev->next = fp;
		struct skbuff *first = qp->q.fragment_list;
		skb_morph(head, first);
		head->next = first->next;
		kfree_skb(first);
		qp->q.fragment_list = head;
	}
	WARN_ON(frag_cb(head)->offset != 0);
	{
		unsigned int ihlen = ip_hdrlen(head);
		unsigned int len = ihlen + qp->q.total_len;
		if (len > IP_MAX_PACKET)
			goto out_oversize;
		if (skb_is_clone(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC))
			goto out_nomem;

		struct data_area_info *info = skb_info(head);
		if (info->frag_chain) {
			// The head's own list goes behind it, as a fragment of its own.
			struct skbuff *clone = alloc_skb(0, GFP_ATOMIC);
			if (!clone)
				goto out_nomem;
			clone->next = head->next;
			head->next = clone;
			skb_info(clone)->frag_chain = info->frag_chain;
			info->frag_chain = nullptr;
			unsigned int plen = 0;
			for (unsigned int i = 0; i < info->frag_count; i++)
				plen += info->frags[i].size;
			clone->len = clone->paged_len = head->paged_len - plen;
			head->paged_len -= clone->len;
			head->len -= clone->len;
			clone->csum = 0;
			clone->csum_mode = head->csum_mode;
			atomic_add(clone->true_size, &nf->mem);
		}
		info->frag_chain = head->next;
		skb_push(head, (unsigned int)(head->data - skb_network_header(head)));
		atomic_sub(head->true_size, &nf->mem);
		for (struct skbuff *fp = head->next; fp; fp = fp->next) {
			head->paged_len += fp->len;
			head->len += fp->len;
			if (head->csum_mode != fp->csum_mode)
				head->csum_mode = CHECKSUM_NONE;
			else if (head->csum_mode == CHECKSUM_COMPLETE)
				head->csum = csum_combine_at(head->csum, fp->csum, 0);
			head->true_size += fp->true_size;
			atomic_sub(fp->true_size, &nf->mem);
		}
		head->next = nullptr;
		head->dev = dev;
		head->stamp = qp->q.last_time;
		struct iphdr *iph = ip_hdr(head);
		iph->frag_off = 0;
		iph->tot_len = ip_htons((u16)len);
		ip_send_check(iph);
		ip_inc_stats_bh(net, IP_MIB_REASMOKS);
		qp->q.fragment_list = nullptr;
		return 0;
	}

out_nomem:
	if (net_msg_warn && net_ratelimit())
		printk(KERN_ERR "IP: queue_glue: no memory for gluing queue %p\n", (void *)qp);
	ip_inc_stats_bh(net, IP_MIB_REASMFAILS);
	return -ENOMEM;
out_oversize:
	if (net_ratelimit()) {
		const u8 *s = (const u8 *)&qp->saddr;
		printk(KERN_INFO "Oversized IP packet from %u.%u.%u.%u.\n", s[0], s[1], s[2], s[3]);
	}
	ip_inc_stats_bh(net, IP_MIB_REASMFAILS);
	return -E2BIG;
}

// The fragment's place [*offset, *end) in the datagram from its header;
// the last one fixes the datagram's length. 0, or -EINVAL for a fragment
// that contradicts what came before or holds nothing.
int frag_bounds(struct ipv4_frag_queue *qp, struct skbuff *skb, int *offset, int *end)
{
	const struct iphdr *iph = ip_hdr(skb);
	unsigned int fo = ip_ntohs(iph->frag_off);
	unsigned int flags = fo & ~IP_OFFSET;
	*offset = (int)((fo & IP_OFFSET) << 3);
	*end = *offset + (int)skb->len - (int)ip_hdrlen(skb);
	if (!(flags & IP_MF)) {
		// The last fragment fixes the length; a second one must agree.
		if (*end < qp->q.total_len || ((qp->q.seen_flags & INET_FRAG_LAST_IN) && *end != qp->q.total_len))
			return -EINVAL;
		qp->q.seen_flags |= INET_FRAG_LAST_IN;
		qp->q.total_len = *end;
	} else {
		if (*end & 7) {
			*end &= ~7;
			csum_unverify(skb);
		}
		if (*end > qp->q.total_len) {
			if (qp->q.seen_flags & INET_FRAG_LAST_IN)
				return -EINVAL;
			qp->q.total_len = *end;
		}
	}
	return *end == *offset ? -EINVAL : 0;
}

// The fragment's payload alone, end - offset bytes at most.
int frag_payload(struct skbuff *skb, int offset, int end)
{
	if (!frag_pull(skb, ip_hdrlen(skb)))
		return -ENOMEM;
	if (end - offset < (int)skb->len) {
		if (skb->csum_mode == CHECKSUM_COMPLETE)
			skb->csum_mode = CHECKSUM_NONE;
		return pskb_trim(skb, (unsigned int)(end - offset));
	}
	return 0;
}

// Where the fragment goes between *prev and *next; earlier data wins at
// the front (the fragment's start is cut), later data at the back (the
// queued fragments it covers are cut or freed).
int frag_fit(struct ipv4_frag_queue *qp, struct skbuff *skb, int *offset, int end, struct skbuff **prev_out,
	     struct skbuff **next_out)
{
	struct frag_netns *nf = qp->q.net;
	struct skbuff *prev = nullptr, *next;
	for (next = qp->q.fragment_list; next; next = next->next) {
		if (frag_cb(next)->offset >= *offset)
			break;
		prev = next;
	}
	*prev_out = prev;
	if (prev) {
		int i = frag_cb(prev)->offset + (int)prev->len - *offset;
		if (i > 0) {
			*offset += i;
			if (end <= *offset)
				return -EINVAL;
			if (!frag_pull(skb, (unsigned int)i))
				return -ENOMEM;
			csum_unverify(skb);
		}
	}
	while (next && frag_cb(next)->offset < end) {
		int i = end - frag_cb(next)->offset;
		if (i < (int)next->len) {
			if (!frag_pull(next, (unsigned int)i))
				return -ENOMEM;
			frag_cb(next)->offset += i;
			qp->q.held_bytes -= i;
			csum_unverify(next);
			break;
		}
		struct skbuff *gone = next;
		next = next->next;
		if (prev)
			prev->next = next;
		else
			qp->q.fragment_list = next;
		qp->q.held_bytes -= (int)gone->len;
		frag_kfree_skb(nf, gone);
	}
	*next_out = next;
	return 0;
}

// The fragment linked in at offset; the datagram rebuilt once whole, else
// the queue is the youngest.
int frag_link(struct ipv4_frag_queue *qp, struct skbuff *skb, int offset, struct skbuff *prev, struct skbuff *next,
	      struct net_namespace *net)
{
	struct frag_netns *nf = qp->q.net;
	frag_cb(skb)->offset = offset;
	skb->next = next;
	if (prev)
		prev->next = skb;
	else
		qp->q.fragment_list = skb;

	struct netdevice *dev = skb->dev;
	if (dev) {
		qp->iif = dev->ifindex;
		skb->dev = nullptr;
	}
	qp->q.last_time = skb->stamp;
	qp->q.held_bytes += (int)skb->len;
	atomic_add(skb->true_size, &nf->mem);
	if (offset == 0)
		qp->q.seen_flags |= INET_FRAG_FIRST_IN;

	if (qp->q.seen_flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.held_bytes == qp->q.total_len)
		return ip_frag_reasm(qp, prev, dev, net);

	write_lock_guard<irq_mode::save> g(ip4_frags.lock);
	list_move_tail(&qp->q.lru_link, &nf->lru_list);
	return -EINPROGRESS;
}

// Adds skb to the queue, under its lock; frees skb on every error.
int ip_frag_queue(struct ipv4_frag_queue *qp, struct skbuff *skb, struct net_namespace *net)
{
	int err = -ENOENT;
	if (qp->q.seen_flags & INET_FRAG_COMPLETE)
		goto err;
	if (!(IP_CB(skb)->cb_flags & IPSKB_FRAG_LOCAL) && ip_frag_too_far(qp, net)) {
		err = ip_frag_reinit(qp);
		if (err) {
			ipq_kill(qp);
			goto err;
		}
	}
	{
		int offset, end;
		struct skbuff *prev, *next;
		err = frag_bounds(qp, skb, &offset, &end);
		if (!err)
			err = frag_payload(skb, offset, end);
		if (!err)
			err = frag_fit(qp, skb, &offset, end, &prev, &next);
		if (!err)
			return frag_link(qp, skb, offset, prev, next, net);
	}
err:
	kfree_skb(skb);
	return err;
}

} // namespace

EXTERN_C_BEGIN

// The next hop's MTU for "fragmentation needed".
unsigned int ip_skb_dst_mtu(const struct skbuff *skb)
{
	struct dst *dst = skb->route;
	if (skb->sk && inet_sk(skb->sk)->pmtu_mode == IP_PMTUDISC_PROBE)
		return dst->dev->mtu;
	return dst_metric(dst, RTAX_MTU);
}

int ip_defrag(struct skbuff *skb, u32 user)
{
	struct net_namespace *net = skb->dev ? skb->dev->net : skb->route->dev->net;
	ip_inc_stats_bh(net, IP_MIB_REASMREQDS);
	struct ipv4_frag_ns *ns = frag_ns(net);
	if (atomic_read(&ns->frags.mem) > ns->frags.mem_high)
		ip_add_stats_bh(net, IP_MIB_REASMFAILS, (u64)inet_frag_evictor(&ns->frags, &ip4_frags));

	struct ipv4_frag_queue *qp = ip_find(ns, ip_hdr(skb), user);
	if (!qp) {
		ip_inc_stats_bh(net, IP_MIB_REASMFAILS);
		kfree_skb(skb);
		return -ENOMEM;
	}
	int ret;
	{
		spin_bh_guard g(qp->q.lock);
		ret = ip_frag_queue(qp, skb, net);
	}
	ipq_put(qp);
	return ret;
}
EXPORT_SYMBOL(ip_defrag);

int ip_frag_nqueues(struct net_namespace *net) { return atomic_read(&frag_ns(net)->frags.nqueues); }
int ip_frag_mem(struct net_namespace *net) { return atomic_read(&frag_ns(net)->frags.mem); }

struct frag_netns *ip_frag_netns(struct net_namespace *net) { return &frag_ns(net)->frags; }
struct frag_family *ip_frag_family(void) { return &ip4_frags; }

void ip_copy_packet_meta(struct skbuff *to, struct skbuff *from)
{
	to->pkt_class = from->pkt_class;
	to->priority = from->priority;
	to->protocol = from->protocol;
	dst_release(to->route);
	to->route = from->route;
	dst_hold(from->route);
	to->dev = from->dev;
	to->mark = from->mark;
	IP_CB(to)->cb_flags = IP_CB(from)->cb_flags;
	to->ct_entry = from->ct_entry;
	if (to->ct_entry)
		nf_conntrack_get(to->ct_entry);
	to->ct_info = from->ct_info;
	to->ct_reasm = from->ct_reasm;
	if (to->ct_reasm)
		skb_take_ref(to->ct_reasm);
	to->tx_queue = from->tx_queue;
}

// The first piece's length (its head and pages) when the datagram path
// cut the pieces already.
static unsigned int frag_chain_first_len(struct skbuff *skb)
{
	struct data_area_info *info = skb_info(skb);
	unsigned int first_len = skb_linear_len(skb);
	for (unsigned int i = 0; i < info->frag_count; i++)
		first_len += info->frags[i].size;
	return first_len;
}

// Whether the pieces already cut can leave as they are: each within the
// MTU, on 8-byte boundaries but the last, with room for the header, and
// neither cloned nor shared.
static bool frag_chain_fits(struct skbuff *skb, struct skbuff *frag, unsigned int first_len, unsigned int hlen,
			    unsigned int mtu)
{
	const struct iphdr *iph = ip_hdr(skb);
	if (first_len - hlen > mtu || ((first_len - hlen) & 7) || (iph->frag_off & ip_htons(IP_MF | IP_OFFSET)) ||
	    skb_is_clone(skb))
		return false;
	for (struct skbuff *f = frag; f; f = f->next) {
		if (f->len > mtu || ((f->len & 7) && f->next) || skb_headroom(f) < hlen || skb_is_shared(f))
			return false;
	}
	return true;
}

// Sends skb and the pieces chained to it, each given a copy of the header
// with its offset; on a failed send the rest are dropped. 0 or the error.
static int send_frag_chain(struct skbuff *skb, struct skbuff *frag, unsigned int first_len, unsigned int hlen,
			   int (*output)(struct skbuff *skb), struct net_namespace *net)
{
	struct iphdr *iph = ip_hdr(skb);
	int err;
	for (struct skbuff *f = frag; f; f = f->next) {
		BUG_ON(f->sk);
		if (skb->sk) {
			sock_hold(skb->sk);
			f->sk = skb->sk;
			f->destructor = sock_wfree;
			skb->true_size -= f->true_size;
		}
	}

	skb_info(skb)->frag_chain = nullptr;
	skb->paged_len = first_len - skb_linear_len(skb);
	skb->len = first_len;
	iph->tot_len = ip_htons((u16)first_len);
	iph->frag_off = ip_htons(IP_MF);
	ip_send_check(iph);

	unsigned int offset = 0;
	for (;;) {
		// The next piece's header is copied before this one leaves.
		if (frag) {
			frag->csum_mode = CHECKSUM_NONE;
			skb_reset_transport_header(frag);
			skb_push(frag, hlen);
			skb_reset_network_header(frag);
			memcpy(skb_network_header(frag), iph, hlen);
			iph = ip_hdr(frag);
			iph->tot_len = ip_htons((u16)frag->len);
			ip_copy_packet_meta(frag, skb);
			if (offset == 0)
				ip_options_strip_for_fragment(frag);
			offset += skb->len - hlen;
			iph->frag_off = ip_htons((u16)(offset >> 3));
			if (frag->next)
				iph->frag_off |= ip_htons(IP_MF);
			ip_send_check(iph);
		}
		err = output(skb);
		if (!err)
			ip_inc_stats(net, IP_MIB_FRAGCREATES);
		if (err || !frag)
			break;
		skb = frag;
		frag = skb->next;
		skb->next = nullptr;
	}
	if (!err) {
		ip_inc_stats(net, IP_MIB_FRAGOKS);
		return 0;
	}
	while (frag) {
		struct skbuff *next = frag->next;
		kfree_skb(frag);
		frag = next;
	}
	ip_inc_stats(net, IP_MIB_FRAGFAILS);
	return err;
}

// Cuts skb into fragments of at most mtu bytes of data, each a new buffer
// with its own header, sends them and frees skb. 0 or the error.
static int cut_and_send_fragments(struct skbuff *skb, unsigned int hlen, unsigned int mtu,
				  int (*output)(struct skbuff *skb), struct netdevice *dev)
{
	struct net_namespace *net = dev->net;
	const struct iphdr *iph = ip_hdr(skb);
	unsigned int left = skb->len - hlen;
	unsigned int ptr = hlen;
	unsigned int ll_rs = ip_link_reserve(dev);
	unsigned int fo = ip_ntohs(iph->frag_off);
	unsigned int offset = (fo & IP_OFFSET) << 3;
	bool not_last_frag = fo & IP_MF;
	int err = 0;

	while (left > 0) {
		unsigned int len = left;
		if (len > mtu)
			len = mtu;
		if (len < left)
			len &= ~7u;
		struct skbuff *skb2 = alloc_skb(len + hlen + ll_rs, GFP_ATOMIC);
		if (!skb2) {
			if (net_msg_warn && net_ratelimit())
				printk(KERN_INFO "IP: frag: no memory for new fragment!\n");
			err = -ENOMEM;
			goto fail;
		}
		ip_copy_packet_meta(skb2, skb);
		skb_reserve_head(skb2, ll_rs);
		skb_put(skb2, len + hlen);
		skb_reset_network_header(skb2);
		skb2->trans_hdr_off = skb2->net_hdr_off + hlen;
		if (skb->sk)
			sock_own_wbuf(skb2, skb->sk);
		memcpy(skb_network_header(skb2), skb->data, hlen);
		if (skb_copy_bits(skb, (int)ptr, skb_transport_header(skb2), (int)len))
			BUG();
		left -= len;

		struct iphdr *iph2 = ip_hdr(skb2);
		iph2->frag_off = ip_htons((u16)(offset >> 3));
		// Later fragments carry only the options marked for copying.
		if (offset == 0)
			ip_options_strip_for_fragment(skb);
		if (left > 0 || not_last_frag)
			iph2->frag_off |= ip_htons(IP_MF);
		ptr += len;
		offset += len;
		iph2->tot_len = ip_htons((u16)(len + hlen));
		ip_send_check(iph2);

		err = output(skb2);
		if (err)
			goto fail;
		ip_inc_stats(net, IP_MIB_FRAGCREATES);
	}
	kfree_skb(skb);
	ip_inc_stats(net, IP_MIB_FRAGOKS);
	return 0;
fail:
	kfree_skb(skb);
	ip_inc_stats(net, IP_MIB_FRAGFAILS);
	return err;
}

// Sends skb through output in fragments that fit its route's MTU (the
// pieces already cut when they can go as they are), or refuses it with
// "fragmentation needed" when it may not be cut. 0 or the error; skb is
// consumed either way.
int ip_fragment(struct skbuff *skb, int (*output)(struct skbuff *skb))
{
	struct rt_cache_entry *rt = skb_rt(skb);
	struct netdevice *dev = rt->dst.dev;
	struct net_namespace *net = dev->net;
	struct iphdr *iph = ip_hdr(skb);

	if ((iph->frag_off & ip_htons(IP_DF)) && !skb->frag_ok) {
		ip_inc_stats(net, IP_MIB_FRAGFAILS);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, ip_htonl(ip_skb_dst_mtu(skb)));
		kfree_skb(skb);
		return -EMSGSIZE;
	}

	unsigned int hlen = iph->ihl * 4u;
	unsigned int mtu = dst_metric(&rt->dst, RTAX_MTU) - hlen;
	IP_CB(skb)->cb_flags |= IPSKB_FRAG_LOCAL;

	// The datagram path cut the pieces already: send the list as it is.
	if (struct skbuff *frag = skb_info(skb)->frag_chain) {
		unsigned int first_len = frag_chain_first_len(skb);
		if (frag_chain_fits(skb, frag, first_len, hlen, mtu))
			return send_frag_chain(skb, frag, first_len, hlen, output, net);
	}
	return cut_and_send_fragments(skb, hlen, mtu, output, dev);
}
EXPORT_SYMBOL(ip_fragment);

EXTERN_C_END

// Settings and start-up.

static struct ctl_table ip4_frags_ns_table[] = {
	{.ctl_name = 41, .procname = "ipfrag_high_thresh", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.ctl_name = 42, .procname = "ipfrag_low_thresh", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.ctl_name = 43, .procname = "ipfrag_time", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies, .strategy = sysctl_jiffies},
	{},
};

static int zero;
static struct ctl_table ip4_frags_ctl_table[] = {
	{.ctl_name = 94, .procname = "ipfrag_secret_interval", .data = &sysctl_ipfrag_secret_interval,
	 .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies, .strategy = sysctl_jiffies},
	{.ctl_name = 112, .procname = "ipfrag_max_dist", .data = &sysctl_ipfrag_max_dist, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
	{},
};

static const struct ctl_path ipv4_path[] = {{"net", 3}, {"ipv4", 5}, {}};

static int ipv4_frags_ns_setup(struct net_namespace *net)
{
	struct ipv4_frag_ns *ns = (struct ipv4_frag_ns *)kzalloc(sizeof(*ns), GFP_KERNEL);
	if (!ns)
		return -ENOMEM;
	ns->net = net;
	ns->frags.mem_high = 256 * 1024;
	ns->frags.mem_low = 192 * 1024;
	ns->frags.queue_timeout = 30 * HZ;
	inet_frags_init_net(&ns->frags);

	// The initial namespace uses the static table, the others a copy.
	struct ctl_table *table = ip4_frags_ns_table;
	if (net != &init_net) {
		table = (struct ctl_table *)kmemdup(ip4_frags_ns_table, sizeof(ip4_frags_ns_table), GFP_KERNEL);
		if (!table)
			goto out_free;
	}
	table[0].data = &ns->frags.mem_high;
	table[1].data = &ns->frags.mem_low;
	table[2].data = &ns->frags.queue_timeout;
	ns->table = table;
	ns->hdr = register_net_sysctl_table(net, ipv4_path, table);
	if (!ns->hdr)
		goto out_table;
	if (net_assign_generic(net, ip4_frags_id, ns))
		goto out_unregister;
	return 0;

out_unregister:
	unregister_net_sysctl_table(ns->hdr);
out_table:
	if (table != ip4_frags_ns_table)
		kfree(table);
out_free:
	kfree(ns);
	return -ENOMEM;
}

static void ipv4_frags_ns_teardown(struct net_namespace *net)
{
	struct ipv4_frag_ns *ns = frag_ns(net);
	unregister_net_sysctl_table(ns->hdr);
	if (ns->table != ip4_frags_ns_table)
		kfree(ns->table);
	inet_frags_exit_net(&ns->frags, &ip4_frags);
	kfree(ns);
}

static struct pernet_ops ip4_frags_ops = {.init = ipv4_frags_ns_setup, .exit = ipv4_frags_ns_teardown};

EXTERN_C_BEGIN
void ipv4_frags_init(void)
{
	(void)register_net_sysctl_rotable(ipv4_path, ip4_frags_ctl_table);
	ip4_frags.queue_charge = IPQ_CHARGE;
	ip4_frags.rekey_interval = (unsigned long)sysctl_ipfrag_secret_interval;
	ip4_frags.bucket_of = ip4_bucket_of;
	ip4_frags.init_queue = ip4_init_queue;
	ip4_frags.free_queue = ip4_free_queue;
	ip4_frags.release_fragment = nullptr;
	ip4_frags.matches = ip4_matches;
	ip4_frags.expire = ipv4_frag_expire;
	inet_frags_init(&ip4_frags);
	if (register_pernet_gen_device(&ip4_frags_id, &ip4_frags_ops))
		printk(KERN_ERR "IP: cannot set up fragment reassembly\n");
}
EXTERN_C_END
