// The translation core: a connection's new tuple, chosen once per kind of
// manipulation, every packet rewritten from the connection's two tuples,
// and ICMP errors about translated connections made to match.
#include <net/ip.h>
#include <quarn/bug.h>
#include <quarn/checksum.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/jhash.h>
#include <quarn/module.h>
#include <quarn/netdevice.h>
#include <quarn/netfilter.h>
#include <quarn/nf_conntrack_tracker.h>
#include <quarn/nf_ipv4.h>
#include <quarn/nf_nat.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/string.h>

// Chooses the translated tuple of each connection and rewrites its packets to match.
// nf_nat_setup_info has nat_get_unique_tuple pick a free tuple and stores its inverse as the
// connection's reply tuple, which from then on is the record of the mapping. nf_nat_packet and
// nf_nat_icmp_reply_translation work out their rewrites from the two tuples. nat_by_source finds
// earlier mappings of a client, and nat_protocols holds the handler of each protocol; nat_lock
// serialises changes to both, while readers rely on RCU. nf_nat_init must fill them before
// connections are set up.
static DEFINE_BH_SPINLOCK(nat_lock);
static struct hlist_head *nat_by_source;
static unsigned int nat_by_source_size;
static int nat_by_source_vmalloced;
// After nf_nat_init no slot is null: protocols without a handler point to nat_unknown_protocol,
// which lets nat_proto's callers use the result untested.
static struct nf_nat_protocol *nat_protocols[256];
static struct conntrack_l3_tracker *nat_l3proto;

EXTERN_C_BEGIN
u32 nat_hash3(u32 a, u32 b, u32 c) { return jhash_3words(a, b, c, 0); }
EXPORT_SYMBOL(nat_hash3);
EXTERN_C_END

static unsigned int nat_source_bucket(const struct conntrack_tuple *t)
{
	// The destination is left out, so connections from one client port to different servers share
	// a bucket and can reuse one mapping.
	u32 h = nat_hash3(t->src_addr.ip, (u32)t->src_port, t->protocol);
	// Scales the hash to the table without a division and for sizes that are not powers of two: h
	// = 0x80000000 with 1000 buckets gives 500. The result is always below the size.
	return (unsigned int)(((u64)h * nat_by_source_size) >> 32);
}

static struct nf_nat_protocol *nat_proto(u8 protonum) { return rcu_dereference(nat_protocols[protonum]); }

EXTERN_C_BEGIN

bool nf_nat_used_tuple(const struct conntrack_tuple *tuple, const struct nf_conn *ignored)
{
	struct conntrack_tuple reply;
	// Replies are looked up by their own tuple, so it is the reply that must be unique. ignored
	// lets a connection pass over its own entry.
	nf_ct_invert_tuplepr(&reply, tuple);
	return nf_conntrack_tuple_taken(&reply, ignored);
}
EXPORT_SYMBOL(nf_nat_used_tuple);

EXTERN_C_END

static bool nat_in_range(const struct conntrack_tuple *t, const struct nat_range *r, enum nat_manip_type type)
{
	if (r->flags & NAT_RANGE_MAP_IPS) {
		// Addresses are held in network order and must be swapped before they can be compared as
		// numbers. Both ends of the range belong to it.
		u32 a = __builtin_bswap32(type == NAT_MANIP_SRC ? t->src_addr.ip : t->dst_addr.ip);
		if (a < __builtin_bswap32(r->min_ip) || a > __builtin_bswap32(r->max_ip))
			return false;
	}
	return !(r->flags & NAT_RANGE_PROTO_SPECIFIED) ||
	       nat_proto(t->protocol)->in_range(t, type, &r->min, &r->max);
}

// A mapping the same client address and port already has, if it fits.
static bool nat_find_by_source(const struct conntrack_tuple *cur, struct conntrack_tuple *result,
			       const struct nat_range *r)
{
	struct hlist_node *n;
	rcu_read_lock();
	for (n = READ_ONCE(nat_by_source[nat_source_bucket(cur)].first); n; n = READ_ONCE(n->next)) {
		struct nat_ext *nat = hlist_entry(n, struct nat_ext, by_source_link);
		struct nf_conn *ct = nat->conn;
		const struct conntrack_tuple *o = &ct->tuples[CT_DIR_ORIGINAL].tuple;
		if (o->protocol != cur->protocol || o->src_addr.ip != cur->src_addr.ip || o->src_port != cur->src_port)
			continue;
		// If client C already appears as N, inverting the reply tuple gives N as source. The
		// destination is then taken from the new connection, so only the source half is reused.
		nf_ct_invert_tuplepr(result, &ct->tuples[CT_DIR_REPLY].tuple);
		result->dst_addr = cur->dst_addr;
		result->dst_port = cur->dst_port;
		// A candidate that does not fit stays behind in result, so the caller must overwrite
		// result when this function returns false.
		if (nat_in_range(result, r, NAT_MANIP_SRC)) {
			rcu_read_unlock();
			return true;
		}
	}
	rcu_read_unlock();
	return false;
}

// One client and server pair always gets the same address of the range.
static void nat_pick_address(struct conntrack_tuple *t, const struct nat_range *r, enum nat_manip_type type)
{
	u32 *addr = type == NAT_MANIP_SRC ? &t->src_addr.ip : &t->dst_addr.ip;
	if (r->min_ip == r->max_ip) {
		*addr = r->min_ip;
		return;
	}
	u32 lo = __builtin_bswap32(r->min_ip), hi = __builtin_bswap32(r->max_ip);
	u32 h = nat_hash3(t->src_addr.ip, t->dst_addr.ip, 0);
	// Scales the hash onto the range, ends included: with lo 10, hi 13 and h 0xC0000000, the
	// offset is 3 and the pick is 13. The size is computed in 64 bits because a range of all
	// addresses would wrap to 0 in 32.
	u32 pick = lo + (u32)(((u64)h * ((u64)hi - lo + 1)) >> 32);
	*addr = __builtin_bswap32(pick);
}

static void nat_get_unique_tuple(struct conntrack_tuple *result, const struct conntrack_tuple *cur,
				 const struct nat_range *r, struct nf_conn *ct, enum nat_manip_type type)
{
	// Reuse is tried for source translation only, and not when random ports are wanted. A mapping
	// that is already taken towards this destination falls through to a fresh choice.
	if (type == NAT_MANIP_SRC && !(r->flags & NAT_RANGE_PROTO_RANDOM) && nat_find_by_source(cur, result, r)) {
		if (!nf_nat_used_tuple(result, ct))
			return;
	}
	*result = *cur;
	if (r->flags & NAT_RANGE_MAP_IPS)
		nat_pick_address(result, r, type);
	// The reference keeps the handler's module loaded until the matching put on either way out.
	struct nf_nat_protocol *p = nf_nat_proto_find_get(cur->protocol);
	// The current port is kept when it is allowed and the tuple is free; otherwise the protocol
	// handler searches for another.
	if (!(r->flags & NAT_RANGE_PROTO_RANDOM) &&
	    (!(r->flags & NAT_RANGE_PROTO_SPECIFIED) || p->in_range(result, type, &r->min, &r->max)) &&
	    !nf_nat_used_tuple(result, ct)) {
		nf_nat_proto_put(p);
		return;
	}
	// Whether a free value was found or not, confirmation has the last word.
	(void)p->unique_tuple(result, r, type, ct);
	nf_nat_proto_put(p);
}

EXTERN_C_BEGIN

unsigned int nf_nat_setup_info(struct nf_conn *ct, const struct nat_range *range, enum nat_manip_type type)
{
	struct nat_ext *nat = nfct_nat(ct);
	if (!nat)
		nat = (struct nat_ext *)__nf_ct_ext_add(ct, NF_CT_EXT_NAT, GFP_ATOMIC);
	// Without memory for the extension the connection goes on untranslated, and no done bit is
	// set.
	if (!nat)
		return NF_ACCEPT;
	// Each kind of manipulation may be set up once per connection; a second attempt is a caller's
	// bug and halts here.
	BUG_ON(nf_nat_initialized(ct, type));
	// Must be read before the done bit is set below. It confines the list insertion to the first
	// set-up, since adding the same node again would corrupt the chain.
	bool was_set = nf_nat_initialized(ct, NAT_MANIP_SRC) || nf_nat_initialized(ct, NAT_MANIP_DST);
	struct conntrack_tuple cur, result, reply;
	// Starts from the reply tuple, not the original one, so the second manipulation builds on the
	// first. After a destination change from S to T, the source step sees the connection going to
	// T.
	nf_ct_invert_tuplepr(&cur, &ct->tuples[CT_DIR_REPLY].tuple);
	nat_get_unique_tuple(&result, &cur, range, ct, type);
	// An unchanged tuple leaves the status bit clear, which lets nf_nat_packet skip the
	// connection's packets. The done bit is set either way.
	if (!conntrack_tuple_equal(&result, &cur)) {
		nf_ct_invert_tuplepr(&reply, &result);
		nf_conntrack_alter_reply(ct, &reply);
		nf_ct_set_bit(ct, type == NAT_MANIP_SRC ? CT_SRC_NAT_BIT : CT_DST_NAT_BIT);
	}
	if (!was_set) {
		spin_bh_guard g(nat_lock);
		nat->conn = ct;
		hlist_add_head(&nat->by_source_link,
			       &nat_by_source[nat_source_bucket(&ct->tuples[CT_DIR_ORIGINAL].tuple)]);
	}
	nf_ct_set_bit(ct, type == NAT_MANIP_SRC ? CT_SRC_NAT_DONE_BIT : CT_DST_NAT_DONE_BIT);
	return NF_ACCEPT;
}
EXPORT_SYMBOL(nf_nat_setup_info);

// An expected connection reaches its parent's peer as the parent does.
void nf_nat_follow_master(struct nf_conn *ct, struct conntrack_expectation *exp)
{
	BUG_ON(nf_ct_test_bit(ct, CT_SRC_NAT_DONE_BIT) || nf_ct_test_bit(ct, CT_DST_NAT_DONE_BIT));
	// The new connection gets pt's destination as its source and pt's source as its destination,
	// so it runs between the same two addresses.
	const struct conntrack_tuple *pt = &exp->parent->tuples[!exp->direction].tuple;
	struct nat_range range = {.flags = NAT_RANGE_MAP_IPS, .min_ip = pt->dst_addr.ip, .max_ip = pt->dst_addr.ip};
	nf_nat_setup_info(ct, &range, NAT_MANIP_SRC);
	range.flags = NAT_RANGE_MAP_IPS | NAT_RANGE_PROTO_SPECIFIED;
	range.min_ip = range.max_ip = pt->src_addr.ip;
	// Only the destination port is fixed, to the one saved in the expectation; the source step
	// sets no port limits.
	range.min = range.max = exp->saved_port;
	nf_nat_setup_info(ct, &range, NAT_MANIP_DST);
}
EXPORT_SYMBOL(nf_nat_follow_master);

EXTERN_C_END

// The status bit saying this packet's manipulation changes anything.
static int nat_status_bit(enum conntrack_info info, unsigned int hooknum)
{
	// Replies undo a translation at the mirrored end, so the kinds swap. At a hook that rewrites
	// destinations, a reply is restored from a source translation, and CT_SRC_NAT_BIT is the bit
	// to test.
	bool src = nat_hook_manip(hooknum) == NAT_MANIP_SRC;
	if (nf_ct_dir(info) == CT_DIR_REPLY)
		src = !src;
	return src ? CT_SRC_NAT_BIT : CT_DST_NAT_BIT;
}

EXTERN_C_BEGIN

unsigned int nf_nat_packet(struct nf_conn *ct, enum conntrack_info info, unsigned int hooknum, struct skbuff *skb)
{
	int dir = nf_ct_dir(info);
	if (!nf_ct_test_bit(ct, nat_status_bit(info, hooknum)))
		return NF_ACCEPT;
	struct conntrack_tuple target;
	// The opposite tuple inverted is how this packet must look when it leaves. With reply tuple S
	// to N, an original packet from C is given N as its source.
	nf_ct_invert_tuplepr(&target, &ct->tuples[!dir].tuple);
	// A packet that cannot be rewritten is dropped, since it would otherwise leave with its
	// untranslated address.
	if (!nat_manip_pkt(target.protocol, skb, 0, &target, nat_hook_manip(hooknum)))
		return NF_DROP;
	return NF_ACCEPT;
}
EXPORT_SYMBOL(nf_nat_packet);

int nf_nat_icmp_reply_translation(struct nf_conn *ct, enum conntrack_info info, unsigned int hooknum,
				  struct skbuff *skb)
{
	unsigned int hl = ip_hdrlen(skb);
	if (!skb_make_writable(skb, hl + 8 + sizeof(struct iphdr)))
		return 0;
	// The ICMP checksum is computed afresh below, which would turn a damaged message into a valid
	// one if it were not refused here.
	if (nf_ip_checksum(skb, hooknum, hl, 0))
		return 0;
	u8 *icmp = skb->data + hl;
	// A redirect would let translated hosts talk past us. Forwarding sends
	// it before post-routing decides the source, so an untranslated flow
	// still waiting for that decision keeps its redirect.
	bool changed = nf_ct_test_bit(ct, CT_SRC_NAT_BIT) || nf_ct_test_bit(ct, CT_DST_NAT_BIT);
	// A redirect therefore passes only when destination set-up is done and neither status bit is
	// set.
	if (icmp[0] == 5 && (!nf_ct_test_bit(ct, CT_DST_NAT_DONE_BIT) || changed))
		return 0;
	auto inside = (const struct iphdr *)(icmp + 8);
	struct conntrack_tuple inner;
	const struct conntrack_l4_tracker *l4 = __nf_ct_l4proto_find(NF_PF_INET, inside->protocol);
	// inner is not used further; the call only makes sure that the quoted packet can be parsed.
	if (!nf_ct_get_tuple(skb, hl + 8, hl + 8 + inside->ihl * 4u, NF_PF_INET, inside->protocol, &inner, nat_l3proto,
			     l4))
		return 0;
	int dir = nf_ct_dir(info);
	enum nat_manip_type type = nat_hook_manip(hooknum);
	// The quoted packet went the other way, so the opposite tuple applies without inversion and
	// the opposite end is rewritten: where the error's source changes, the quoted destination
	// does.
	if (!nat_manip_pkt(inside->protocol, skb, hl + 8, &ct->tuples[!dir].tuple,
			   type == NAT_MANIP_SRC ? NAT_MANIP_DST : NAT_MANIP_SRC))
		return 0;
	if (skb->csum_mode != CHECKSUM_PARTIAL) {
		// nat_manip_pkt may have moved the data, so the pointer is taken again. The checksum
		// covers the quoted bytes just changed, so it is summed over the whole message.
		icmp = skb->data + hl;
		*(u16 *)(icmp + 2) = 0;
		*(u16 *)(icmp + 2) = csum_fold(skb_checksum(skb, (int)hl, (int)(skb->len - hl), 0));
	}
	if (nf_ct_test_bit(ct, nat_status_bit(info, hooknum))) {
		struct conntrack_tuple target;
		nf_ct_invert_tuplepr(&target, &ct->tuples[!dir].tuple);
		// Protocol 0 confines this step to the outer addresses; the error's own ICMP header is not
		// a request with an identifier to translate.
		if (!nat_manip_pkt(0, skb, 0, &target, type))
			return 0;
	}
	return 1;
}
EXPORT_SYMBOL(nf_nat_icmp_reply_translation);

int nf_nat_protocol_register(struct nf_nat_protocol *proto)
{
	spin_bh_guard g(nat_lock);
	// The first handler registered for a protocol keeps the slot until it is unregistered.
	if (nat_protocols[proto->protocol] != &nat_unknown_protocol)
		return -EBUSY;
	rcu_assign_pointer(nat_protocols[proto->protocol], proto);
	return 0;
}
EXPORT_SYMBOL(nf_nat_protocol_register);

void nf_nat_protocol_unregister(struct nf_nat_protocol *proto)
{
	{
		spin_bh_guard g(nat_lock);
		rcu_assign_pointer(nat_protocols[proto->protocol], &nat_unknown_protocol);
	}
	// Waits until no reader can still hold the old pointer from its slot, after which the caller
	// may let the handler go. The wait can sleep, so nat_lock is released first.
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_nat_protocol_unregister);

struct nf_nat_protocol *nf_nat_proto_find_get(u8 protonum)
{
	rcu_read_lock();
	struct nf_nat_protocol *p = nat_proto(protonum);
	// Fails while the owner is being unloaded, and the generic handler then stands in. The RCU
	// section keeps p valid between reading the slot and taking the reference.
	if (!try_module_get(p->owner))
		p = &nat_unknown_protocol;
	rcu_read_unlock();
	return p;
}
EXPORT_SYMBOL(nf_nat_proto_find_get);

void nf_nat_proto_put(struct nf_nat_protocol *proto) { module_put(proto->owner); }
EXPORT_SYMBOL(nf_nat_proto_put);

EXTERN_C_END

static void nat_ext_destroy(struct nf_conn *ct)
{
	struct nat_ext *nat = nfct_nat(ct);
	// conn is set just before the entry is linked, so a null conn means there is no list node to
	// remove.
	if (!nat || !nat->conn)
		return;
	spin_bh_guard g(nat_lock);
	hlist_del(&nat->by_source_link);
}

static void nat_ext_move(void *new_area, void *old_area)
{
	auto old_nat = (struct nat_ext *)old_area;
	auto new_nat = (struct nat_ext *)new_area;
	if (!old_nat->conn)
		return;
	spin_bh_guard g(nat_lock);
	// The list node lives inside the extension area, so moving the area means relinking it. The
	// new node goes in before the old one leaves, so the mapping is not missing from its chain in
	// between.
	hlist_add_before(&new_nat->by_source_link, &old_nat->by_source_link);
	hlist_del(&old_nat->by_source_link);
}

static struct conntrack_ext_type nat_extend = {
	.destroy = nat_ext_destroy,
	.move = nat_ext_move,
	.id = NF_CT_EXT_NAT,
	.flags = NF_CT_EXT_F_PREALLOC,
	.len = sizeof(struct nat_ext),
	.align = alignof(struct nat_ext),
};

static int __init nf_nat_init(void)
{
	need_ipv4_conntrack();
	if (int err = nf_ct_extend_register(&nat_extend); err) {
		printk(KERN_ERR "nf_nat_core: Unable to register extension\n");
		return err;
	}
	nat_by_source_size = nf_conntrack_htable_size;
	// The size is passed by address so the allocator can adjust it; nat_source_bucket must scale
	// to the final value.
	nat_by_source = nf_ct_alloc_hashtable(&nat_by_source_size, &nat_by_source_vmalloced);
	if (!nat_by_source) {
		nf_ct_extend_unregister(&nat_extend);
		return -ENOMEM;
	}
	{
		spin_bh_guard g(nat_lock);
		// The placeholder goes into every slot first, then the built-in TCP, UDP and ICMP handlers
		// replace three of them.
		for (auto &p : nat_protocols)
			rcu_assign_pointer(p, &nat_unknown_protocol);
		rcu_assign_pointer(nat_protocols[6], &nat_protocol_tcp);
		rcu_assign_pointer(nat_protocols[17], &nat_protocol_udp);
		rcu_assign_pointer(nat_protocols[1], &nat_protocol_icmp);
	}
	// The untracked entry is shared by unrelated packets. Marking both kinds done keeps it from
	// ever being given a mapping.
	nf_ct_set_bit(&nf_conntrack_untracked, CT_SRC_NAT_DONE_BIT);
	nf_ct_set_bit(&nf_conntrack_untracked, CT_DST_NAT_DONE_BIT);
	nat_l3proto = nf_ct_l3proto_find_get(NF_PF_INET);
	BUG_ON(nf_nat_seq_adjust_hook);
	rcu_assign_pointer(nf_nat_seq_adjust_hook, nat_seq_adjust);
	return 0;
}
fs_initcall(nf_nat_init);

// Translation forgotten on every connection; none is killed.
static int nat_clean(struct nf_conn *ct, void *)
{
	struct nat_ext *nat = nfct_nat(ct);
	if (!nat)
		return 0;
	// Also clears conn, so nat_ext_destroy will not later unlink a node from a table that has been
	// freed.
	__builtin_memset(nat, 0, sizeof(*nat));
	unsigned long bits = 0;
	// Relies on the translation bits being numbered consecutively. They are cleared in one atomic
	// step because other status bits may change at the same time.
	for (int bit = CT_SRC_NAT_BIT; bit <= CT_DST_NAT_DONE_BIT; bit++)
		bits |= 1ul << bit;
	__atomic_fetch_and(&ct->status, ~bits, __ATOMIC_SEQ_CST);
	return 0;
}

// For a build that can remove the translation core; the built-in one
// never runs it.
[[maybe_unused]] static void nf_nat_fini(void)
{
	// Mappings are cleared and RCU readers waited out before the table is freed, because
	// nat_find_by_source walks it without nat_lock.
	nf_ct_iterate_cleanup(nat_clean, nullptr);
	synchronize_rcu();
	nf_ct_free_hashtable(nat_by_source, nat_by_source_vmalloced, nat_by_source_size);
	nf_ct_l3proto_put(nat_l3proto);
	nf_ct_extend_unregister(&nat_extend);
	rcu_assign_pointer(nf_nat_seq_adjust_hook, nullptr);
	synchronize_net();
}
