// The tracker registry, and what every tracker shares: reading headers,
// logging invalid packets, the checksum rule.
#include <net/net_namespace.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kmod.h>
#include <quarn/module.h>
#include <quarn/mutex.h>
#include <quarn/net.h>
#include <quarn/netfilter.h>
#include <quarn/nf_conntrack_tracker.h>
#include <quarn/slab.h>
#include <quarn/sysctl.h>
#include "nf_conntrack_internal.h"

// A family whose loader answers success without registering gets this many
// requests before the pin gives up.
#define CT_L3_MODULE_REQUESTS 3

static DEFINE_MUTEX(conntrack_proto_mutex);
EXTERN_C_BEGIN
struct conntrack_l4_tracker **conntrack_l4_trackers[NF_FAMILIES];
EXTERN_C_END

EXTERN_C_BEGIN
struct conntrack_l3_tracker *nf_ct_l3protos[NF_FAMILIES];
EXPORT_SYMBOL(nf_ct_l3protos);

const void *nf_ct_header_copy(const struct skbuff *skb, unsigned int off, unsigned int len, void *buf)
{
	if (off > skb->len || len > skb->len - off)
		return nullptr;
	if (off + len <= skb_linear_len(skb))
		return skb->data + off;
	return skb_copy_bits(skb, (int)off, buf, (int)len) < 0 ? nullptr : buf;
}
EXPORT_SYMBOL(nf_ct_header_copy);

bool nf_ct_log_due(u8 proto)
{
	int level = READ_ONCE(nf_ct_log_invalid);
	return level == proto || level == 255;
}
EXPORT_SYMBOL(nf_ct_log_due);

void nf_ct_log_invalid_packet(u8 proto, int family, const struct skbuff *skb, const char *msg)
{
	if (nf_ct_log_due(proto) && net_ratelimit())
		nf_log_packet(family, 0, skb, nullptr, nullptr, nullptr, "%s", msg);
}
EXPORT_SYMBOL(nf_ct_log_invalid_packet);

bool nf_ct_checksum_due(int family, unsigned int hooknum)
{
	return READ_ONCE(nf_conntrack_checksum) && hooknum == NF_INET_PRE_ROUTING && family < NF_FAMILIES &&
	       READ_ONCE(nf_afinfo[family]);
}
EXPORT_SYMBOL(nf_ct_checksum_due);

u16 nf_ct_checksum(struct skbuff *skb, int family, unsigned int dataoff, u8 protocol)
{
	const struct netfilter_family_info *afinfo = rcu_dereference(nf_afinfo[family]);
	return afinfo ? afinfo->checksum(skb, 0, dataoff, protocol) : 0;
}
EXPORT_SYMBOL(nf_ct_checksum);

struct conntrack_l4_tracker *__nf_ct_l4proto_find(u16 family, u8 protocol)
{
	if (family >= NF_FAMILIES)
		return &conntrack_l4_generic;
	return ct_l4_tracker(family, protocol);
}
EXPORT_SYMBOL(__nf_ct_l4proto_find);

struct conntrack_l4_tracker *nf_ct_l4proto_find_get(u16 family, u8 protocol)
{
	rcu_read_lock();
	struct conntrack_l4_tracker *p = __nf_ct_l4proto_find(family, protocol);
	if (!try_module_get(p->owner))
		p = &conntrack_l4_generic;
	rcu_read_unlock();
	return p;
}
EXPORT_SYMBOL(nf_ct_l4proto_find_get);

void nf_ct_l4proto_put(struct conntrack_l4_tracker *p) { module_put(p->owner); }
EXPORT_SYMBOL(nf_ct_l4proto_put);

struct conntrack_l3_tracker *nf_ct_l3proto_find_get(u16 family)
{
	if (family >= NF_FAMILIES)
		return &nf_conntrack_l3proto_generic;
	rcu_read_lock();
	struct conntrack_l3_tracker *p = rcu_dereference(nf_ct_l3protos[family]);
	if (!try_module_get(p->owner))
		p = &nf_conntrack_l3proto_generic;
	rcu_read_unlock();
	return p;
}
EXPORT_SYMBOL(nf_ct_l3proto_find_get);

void nf_ct_l3proto_put(struct conntrack_l3_tracker *p) { module_put(p->owner); }
EXPORT_SYMBOL(nf_ct_l3proto_put);

int nf_ct_l3proto_try_module_get(unsigned short family)
{
	for (int tries = 0;; tries++) {
		struct conntrack_l3_tracker *p = nf_ct_l3proto_find_get(family);
		if (p != &nf_conntrack_l3proto_generic)
			return 0;
		if (tries == CT_L3_MODULE_REQUESTS || request_module("nf_conntrack-%d", family) < 0)
			return -EPROTOTYPE;
	}
}
EXPORT_SYMBOL(nf_ct_l3proto_try_module_get);

void nf_ct_l3proto_module_put(unsigned short family)
{
	if (family >= NF_FAMILIES)
		return;
	rcu_read_lock();
	module_put(rcu_dereference(nf_ct_l3protos[family])->owner);
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_ct_l3proto_module_put);

EXTERN_C_END

static int tracker_sysctl_register(struct conntrack_l4_tracker *p)
{
	if (!p->ctl_table || !p->ctl_table_header)
		return 0;
	if (!*p->ctl_table_header) {
		*p->ctl_table_header = register_net_sysctl_rotable(nf_net_netfilter_sysctl_path, p->ctl_table);
		if (!*p->ctl_table_header)
			return -ENOMEM;
	}
	if (p->ctl_table_users)
		(*p->ctl_table_users)++;
	return 0;
}

static void tracker_sysctl_unregister(struct conntrack_l4_tracker *p)
{
	if (!p->ctl_table_header || !*p->ctl_table_header)
		return;
	if (p->ctl_table_users && --*p->ctl_table_users)
		return;
	unregister_sysctl_table(*p->ctl_table_header);
	*p->ctl_table_header = nullptr;
}

static int conntrack_select_l3(struct nf_conn *ct, void *data)
{
	return nf_ct_l3num(ct) == ((struct conntrack_l3_tracker *)data)->l3_family;
}

static int conntrack_select_l4(struct nf_conn *ct, void *data)
{
	auto p = (struct conntrack_l4_tracker *)data;
	return nf_ct_l3num(ct) == p->l3_family && nf_ct_protonum(ct) == p->l4_protocol;
}

EXTERN_C_BEGIN

int nf_conntrack_l3proto_register(struct conntrack_l3_tracker *proto)
{
	if (proto->l3_family >= NF_FAMILIES)
		return -EBUSY;
	mutex_guard g(conntrack_proto_mutex);
	if (nf_ct_l3protos[proto->l3_family] != &nf_conntrack_l3proto_generic)
		return -EBUSY;
	if (proto->ctl_table) {
		proto->ctl_table_header = register_net_sysctl_rotable(proto->ctl_table_path, proto->ctl_table);
		if (!proto->ctl_table_header)
			return -ENOMEM;
	}
	rcu_assign_pointer(nf_ct_l3protos[proto->l3_family], proto);
	return 0;
}
EXPORT_SYMBOL(nf_conntrack_l3proto_register);

void nf_conntrack_l3proto_unregister(struct conntrack_l3_tracker *proto)
{
	BUG_ON(proto->l3_family >= NF_FAMILIES);
	{
		mutex_guard g(conntrack_proto_mutex);
		BUG_ON(nf_ct_l3protos[proto->l3_family] != proto);
		rcu_assign_pointer(nf_ct_l3protos[proto->l3_family], &nf_conntrack_l3proto_generic);
		if (proto->ctl_table_header) {
			unregister_sysctl_table(proto->ctl_table_header);
			proto->ctl_table_header = nullptr;
		}
	}
	synchronize_rcu();
	nf_ct_iterate_cleanup(conntrack_select_l3, proto);
}
EXPORT_SYMBOL(nf_conntrack_l3proto_unregister);

int nf_conntrack_l4proto_register(struct conntrack_l4_tracker *p)
{
	if (p->l3_family >= NF_FAMILIES)
		return -EBUSY;
	mutex_guard g(conntrack_proto_mutex);
	if (!conntrack_l4_trackers[p->l3_family]) {
		auto arr = (struct conntrack_l4_tracker **)kmalloc(256 * sizeof(struct conntrack_l4_tracker *), GFP_KERNEL);
		if (!arr)
			return -ENOMEM;
		for (int i = 0; i < 256; i++)
			arr[i] = &conntrack_l4_generic;
		rcu_assign_pointer(conntrack_l4_trackers[p->l3_family], arr);
	}
	if (conntrack_l4_trackers[p->l3_family][p->l4_protocol] != &conntrack_l4_generic)
		return -EBUSY;
	if (int err = tracker_sysctl_register(p); err)
		return err;
	rcu_assign_pointer(conntrack_l4_trackers[p->l3_family][p->l4_protocol], p);
	return 0;
}
EXPORT_SYMBOL(nf_conntrack_l4proto_register);

void nf_conntrack_l4proto_unregister(struct conntrack_l4_tracker *p)
{
	BUG_ON(p->l3_family >= NF_FAMILIES);
	{
		mutex_guard g(conntrack_proto_mutex);
		BUG_ON(!conntrack_l4_trackers[p->l3_family] ||
		       conntrack_l4_trackers[p->l3_family][p->l4_protocol] != p);
		rcu_assign_pointer(conntrack_l4_trackers[p->l3_family][p->l4_protocol], &conntrack_l4_generic);
		tracker_sysctl_unregister(p);
	}
	synchronize_rcu();
	nf_ct_iterate_cleanup(conntrack_select_l4, p);
}
EXPORT_SYMBOL(nf_conntrack_l4proto_unregister);

int conntrack_proto_init(void)
{
	if (int err = tracker_sysctl_register(&conntrack_l4_generic); err)
		return err;
	for (int i = 0; i < NF_FAMILIES; i++)
		rcu_assign_pointer(nf_ct_l3protos[i], &nf_conntrack_l3proto_generic);
	return 0;
}

void conntrack_proto_fini(void)
{
	tracker_sysctl_unregister(&conntrack_l4_generic);
	for (int i = 0; i < NF_FAMILIES; i++) {
		kfree(conntrack_l4_trackers[i]);
		conntrack_l4_trackers[i] = nullptr;
	}
}

EXTERN_C_END
