#pragma once
// What the connection-tracking files share among themselves.
#include <quarn/nf_conntrack_expect.h>
#include <quarn/nf_conntrack_tracker.h>

struct kmem_cache;

extern "C" {
extern int nf_conntrack_vmalloc;
extern u32 conntrack_hash_random;
extern bool conntrack_hash_rnd_initted;
extern struct kmem_cache *nf_conntrack_cachep;
void conntrack_timeout_expired(unsigned long data);
// By family below NF_FAMILIES; none until the family's first layer-4 tracker.
extern struct conntrack_l4_tracker **conntrack_l4_trackers[];
extern unsigned int nf_conntrack_udp_timeout;
extern unsigned int nf_conntrack_udp_timeout_stream;
}

// The layer-4 tracker of a family below NF_FAMILIES.
static inline struct conntrack_l4_tracker *ct_l4_tracker(u16 family, u8 protocol)
{
	struct conntrack_l4_tracker **arr = rcu_dereference(conntrack_l4_trackers[family]);
	if (!arr)
		return &conntrack_l4_generic;
	return rcu_dereference(arr[protocol]);
}

// The UDP tracker's judgement of a packet of a known connection.
static inline int conntrack_udp_packet(struct nf_conn *ct, const struct skbuff *skb, enum conntrack_info info)
{
	bool answered = nf_ct_test_bit(ct, CT_SEEN_REPLY_BIT);
	unsigned long timeout = answered ? READ_ONCE(nf_conntrack_udp_timeout_stream) : READ_ONCE(nf_conntrack_udp_timeout);
	// Most datagrams of a flow move nothing: no call for them.
	if (!nf_ct_refresh_changes_nothing(ct, timeout, 1))
		nf_ct_refresh_acct(ct, info, skb, timeout);
	if (answered)
		nf_ct_set_bit(ct, CT_ASSURED_BIT);
	return NF_ACCEPT;
}

void ct_hlist_add_rcu(struct hlist_node *n, struct hlist_head *h);
void ct_hlist_del_rcu(struct hlist_node *n);
void conntrack_install_hooks(void);
void conntrack_uninstall_attach(void);
void conntrack_uninstall_destroy(void);
void conntrack_untracked_init(void);
int conntrack_core_init(void);
void conntrack_cleanup(void);
int conntrack_sysctl_init(void);
void conntrack_sysctl_fini(void);
int conntrack_proc_init(void);
void conntrack_proc_fini(void);
// Table sizes: the limit factor (4 by memory, 8 when given) and the
// expectation limit; *size is the given size or 0.
int conntrack_table_sizing(unsigned long pages, unsigned int *size);
int conntrack_expect_sizing(unsigned int ct_buckets, unsigned int *size);
unsigned int conntrack_rounded_size(unsigned int size);
