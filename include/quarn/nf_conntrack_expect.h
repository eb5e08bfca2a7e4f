#pragma once
// Extensions of a connection record, expectations (a connection announcing
// another) and the helpers that create them.
#include <quarn/nf_conntrack.h>

struct seq_file;
struct module;

// Extension ids.
enum { NF_CT_EXT_HELPER, NF_CT_EXT_NAT, NF_CT_EXT_ACCT, NF_CT_EXT_NUM };
#define NF_CT_EXT_F_PREALLOC 0x1

struct conntrack_ext {
	struct rcu_head rcu;
	u8 offset[NF_CT_EXT_NUM]; // 0: absent
	u8 len;                   // used bytes, header included
	char data[] __aligned(8);
};

struct conntrack_ext_type {
	void (*destroy)(struct nf_conn *ct);
	void (*move)(void *new_area, void *old_area);
	u8 id;
	u32 flags;
	u8 len;
	u8 align;
	u8 alloc_size;
};

struct conntrack_counter {
	u64 packets;
	u64 bytes;
};

struct conntrack_tuple_mask {
	union conntrack_addr src_addr;
	u16 src_port;
};

#define NF_CT_MAX_EXPECT_CLASSES 3

struct conntrack_expect_policy {
	u32 max_expected; // 0: no per-connection limit
	u32 timeout;      // seconds
};

struct conntrack_expectation;

struct conntrack_helper {
	struct hlist_node hnode;
	const char *name;
	struct module *owner;
	const struct conntrack_expect_policy *expect_policy;
	struct conntrack_tuple tuple; // family, src_port, protocol select the reply tuples served
	int (*help)(struct skbuff *skb, unsigned int protoff, struct nf_conn *ct, enum conntrack_info info);
	void (*destroy)(struct nf_conn *ct);
	u32 expect_class_max;
};

struct conntrack_help {
	struct conntrack_helper *helper;
	u8 help_private[32] __aligned(8);
	struct hlist_head expectations;
	u8 expecting[NF_CT_MAX_EXPECT_CLASSES];
};

#define NF_CT_EXPECT_PERMANENT 0x1
#define NF_CT_EXPECT_INACTIVE 0x2

struct conntrack_expectation {
	struct hlist_node list_node;
	struct hlist_node hash_node;
	struct conntrack_tuple tuple;
	struct conntrack_tuple_mask mask;
	void (*expect_fn)(struct nf_conn *ct, struct conntrack_expectation *exp);
	struct conntrack_helper *helper;
	struct nf_conn *parent;
	struct wheel_timer timeout;
	atomic_t refs;
	u32 flags;
	u32 class_index; // "class"
	u32 saved_addr;
	u16 saved_port;
	int direction;
	struct rcu_head rcu;
};

static inline void *__nf_ct_ext_find(const struct nf_conn *ct, u8 id)
{
	if (!ct->ext || !ct->ext->offset[id])
		return nullptr;
	return (char *)ct->ext + ct->ext->offset[id];
}
static inline struct conntrack_help *nfct_help(const struct nf_conn *ct)
{
	return (struct conntrack_help *)__nf_ct_ext_find(ct, NF_CT_EXT_HELPER);
}
static inline struct conntrack_counter *nf_conn_acct_find(const struct nf_conn *ct)
{
	return (struct conntrack_counter *)__nf_ct_ext_find(ct, NF_CT_EXT_ACCT);
}

// Whether a refresh by extra_jiffies would leave ct as it is: confirmed
// (its extensions no longer change), nothing to count into, and a fixed
// timeout or a new expiry less than a second past the current one. One
// read of the expiry orders it as if before any refresh racing with it.
static inline bool nf_ct_refresh_changes_nothing(const struct nf_conn *ct, unsigned long extra_jiffies, int do_acct)
{
	if (!nf_ct_is_confirmed(ct) || (do_acct && nf_conn_acct_find(ct)))
		return false;
	return nf_ct_test_bit(ct, CT_FIXED_TIMEOUT_BIT) || jiffies + extra_jiffies - READ_ONCE(ct->timeout.expires) < HZ;
}

EXTERN_C_BEGIN
extern const struct conntrack_ext_type *conntrack_ext_types[NF_CT_EXT_NUM];
[[nodiscard]] int nf_ct_extend_register(struct conntrack_ext_type *type);
void nf_ct_extend_unregister(struct conntrack_ext_type *type);
void *__nf_ct_ext_add(struct nf_conn *ct, u8 id, gfp_t gfp);
void __nf_ct_ext_destroy(struct nf_conn *ct);
void nf_ct_ext_free(struct nf_conn *ct); // frees the block at once
int seq_print_acct(struct seq_file *s, const struct nf_conn *ct, int dir);
int conntrack_acct_init(void);
void conntrack_acct_fini(void);

extern struct hlist_head *nf_ct_expect_hash;
extern unsigned int nf_ct_expect_hsize;
extern unsigned int conntrack_expect_count;
extern int nf_conntrack_expect_max;
struct conntrack_expectation *nf_ct_expect_alloc(struct nf_conn *parent);
void nf_ct_expect_init(struct conntrack_expectation *exp, unsigned int class_index, int family,
		       const union conntrack_addr *saddr, const union conntrack_addr *daddr, u8 proto,
		       const u16 *src, const u16 *dst);
[[nodiscard]] int nf_ct_expect_related(struct conntrack_expectation *exp);
void nf_ct_expect_put(struct conntrack_expectation *exp);
struct conntrack_expectation *__nf_ct_expect_find(const struct conntrack_tuple *tuple);
struct conntrack_expectation *nf_ct_expect_find_get(const struct conntrack_tuple *tuple);
void nf_ct_unlink_expect(struct conntrack_expectation *exp);
void nf_ct_unexpect_related(struct conntrack_expectation *exp);
void nf_ct_remove_expectations(struct nf_conn *ct);
// Under nf_conntrack_lock: the expectation a new connection's tuple meets.
struct conntrack_expectation *conntrack_expect_find_for_packet(const struct conntrack_tuple *tuple);
int conntrack_expect_init(void);
void conntrack_expect_fini(void);

[[nodiscard]] int nf_conntrack_helper_register(struct conntrack_helper *helper);
void nf_conntrack_helper_unregister(struct conntrack_helper *helper);
struct conntrack_helper *__nf_ct_helper_find(const struct conntrack_tuple *tuple);
struct conntrack_helper *__nf_conntrack_helper_find_byname(const char *name);
struct conntrack_help *nf_ct_helper_ext_add(struct nf_conn *ct, gfp_t gfp);
int conntrack_helper_init(void);
void conntrack_helper_fini(void);
EXTERN_C_END
