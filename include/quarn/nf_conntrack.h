#pragma once
// Connection tracking: one shared record per flow knowing both directions,
// its state and its expiry; packets carry a reference to it (ct_entry) with
// their 3-bit state (ct_info).
#include <quarn/atomic.h>
#include <quarn/bottom_half.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/netfilter.h>
#include <quarn/nf_conntrack_tcp.h>
#include <quarn/percpu.h>
#include <quarn/rcupdate.h>
#include <quarn/skbuff.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <quarn/types.h>

#define NF_CT_VERSION "0.5.0"

// An address of any family; IPv4 uses the first word, the rest stay zero.
union conntrack_addr {
	u32 all[4];
	u32 ip;
	u8 bytes[16];
};

// One direction's key. Hashed and compared as it lies in memory: the
// order and widths are fixed.
struct conntrack_tuple {
	union conntrack_addr src_addr;
	u16 src_port; // network order; the ICMP identifier
	u16 family;
	union conntrack_addr dst_addr;
	u16 dst_port; // network order; ICMP type (first byte) and code
	u8 protocol;
	u8 direction; // 0 original, 1 reply
};
static_assert(sizeof(struct conntrack_tuple) == 40);
static_assert(__builtin_offsetof(struct conntrack_tuple, dst_port) == 36);

static inline u8 conntrack_tuple_icmp_type(const struct conntrack_tuple *t) { return ((const u8 *)&t->dst_port)[0]; }
static inline u8 conntrack_tuple_icmp_code(const struct conntrack_tuple *t) { return ((const u8 *)&t->dst_port)[1]; }

// Equal in every field but the direction: the 40 bytes as five words, the
// last one's top byte (the direction) left out.
static inline bool conntrack_tuple_equal(const struct conntrack_tuple *a, const struct conntrack_tuple *b)
{
	static_assert(__builtin_offsetof(struct conntrack_tuple, direction) == 39);
	auto word = [](const struct conntrack_tuple *t, int i) {
		u64 w;
		__builtin_memcpy(&w, (const char *)t + 8 * i, sizeof(w));
		return w;
	};
	u64 diff = (word(a, 4) ^ word(b, 4)) & 0x00ffffffffffffffull;
	diff |= word(a, 0) ^ word(b, 0);
	diff |= word(a, 1) ^ word(b, 1);
	diff |= word(a, 2) ^ word(b, 2);
	diff |= word(a, 3) ^ word(b, 3);
	return diff == 0;
}

struct conntrack_tuple_hash {
	struct hlist_node node;
	struct conntrack_tuple tuple;
};

enum conntrack_dir { CT_DIR_ORIGINAL, CT_DIR_REPLY, CT_DIR_MAX };

// nf_conn.status bits; 4..8 belong to address translation.
enum {
	CT_EXPECTED_BIT = 0,
	CT_SEEN_REPLY_BIT = 1,
	CT_ASSURED_BIT = 2,
	CT_CONFIRMED_BIT = 3,
	CT_SRC_NAT_BIT = 4,
	CT_DST_NAT_BIT = 5,
	CT_SEQ_ADJUST_BIT = 6,
	CT_SRC_NAT_DONE_BIT = 7,
	CT_DST_NAT_DONE_BIT = 8,
	CT_DYING_BIT = 9,
	CT_FIXED_TIMEOUT_BIT = 10,
};

// Packet states (ct_info); 3 and up travel in the reply direction.
enum conntrack_info {
	CT_ESTABLISHED,
	CT_RELATED,
	CT_NEW,
	CT_IS_REPLY,
	CT_ESTABLISHED_REPLY = CT_IS_REPLY,
	CT_RELATED_REPLY,
	CT_NUMBER,
};

union conntrack_proto_state {
	struct conntrack_tcp_state tcp;
	atomic_t icmp_pending; // requests still waiting for their reply
};

struct conntrack_ext;

struct nf_conn {
	atomic_t refs; // first: the packet buffer's reference points here
	struct conntrack_tuple_hash tuples[CT_DIR_MAX];
	unsigned long status;
	struct nf_conn *parent; // referenced
	// Runs while confirmed; before that, expires holds the relative timeout.
	struct wheel_timer timeout;
	u32 mark;
	union conntrack_proto_state proto_state;
	struct conntrack_ext *ext;
	struct rcu_head rcu;
};
static_assert(__builtin_offsetof(struct nf_conn, refs) == 0);

// The 15 per-CPU counters, in their file's column order.
struct conntrack_stat {
	u32 searched, found, new_conns, invalid, ignore, del, delete_list, insert, insert_failed, drop, early_drop,
		error, expect_new, expect_create, expect_delete;
};
EXTERN_C_BEGIN
DECLARE_PER_CPU(struct conntrack_stat, nf_conntrack_stat);
EXTERN_C_END

// One instruction on this processor's copy: no interrupt or bottom half
// can split it, and the kernel is not preempted between finding the copy
// and adding to it.
static __always_inline void conntrack_stat_add(u32 conntrack_stat::*field)
{
	u32 *counter = &(__get_cpu_var(nf_conntrack_stat).*field);
	__asm__ volatile("incl %0" : "+m"(*counter));
}
#define NF_CT_STAT_INC(name) conntrack_stat_add(&conntrack_stat::name)

static inline struct nf_conn *nf_ct_tuplehash_to_ctrack(const struct conntrack_tuple_hash *h)
{
	return (struct nf_conn *)((const char *)(h - h->tuple.direction) - __builtin_offsetof(struct nf_conn, tuples));
}

static inline struct nf_conn *nf_ct_get(const struct skbuff *skb, enum conntrack_info *info)
{
	*info = (enum conntrack_info)skb->ct_info;
	return skb->ct_entry;
}

static inline int nf_ct_dir(enum conntrack_info info) { return info >= CT_IS_REPLY ? CT_DIR_REPLY : CT_DIR_ORIGINAL; }
static inline bool nf_ct_test_bit(const struct nf_conn *ct, int bit) { return (__atomic_load_n(&ct->status, __ATOMIC_RELAXED) >> bit) & 1; }
static inline void nf_ct_set_bit(struct nf_conn *ct, int bit) { __atomic_fetch_or(&ct->status, 1ul << bit, __ATOMIC_SEQ_CST); }
static inline bool nf_ct_test_and_set_bit(struct nf_conn *ct, int bit)
{
	return (__atomic_fetch_or(&ct->status, 1ul << bit, __ATOMIC_SEQ_CST) >> bit) & 1;
}
static inline bool nf_ct_is_confirmed(const struct nf_conn *ct) { return nf_ct_test_bit(ct, CT_CONFIRMED_BIT); }
static inline bool nf_ct_is_dying(const struct nf_conn *ct) { return nf_ct_test_bit(ct, CT_DYING_BIT); }
static inline u16 nf_ct_l3num(const struct nf_conn *ct) { return ct->tuples[CT_DIR_ORIGINAL].tuple.family; }
static inline u8 nf_ct_protonum(const struct nf_conn *ct) { return ct->tuples[CT_DIR_ORIGINAL].tuple.protocol; }

struct conntrack_l3_tracker;
struct conntrack_l4_tracker;
struct kernel_param;

EXTERN_C_BEGIN
extern struct hlist_head *nf_conntrack_hash;
extern unsigned int nf_conntrack_htable_size;
extern atomic_t nf_conntrack_count;
extern int nf_conntrack_max;
extern int nf_conntrack_checksum;
extern int nf_ct_log_invalid;
extern int nf_ct_acct;
extern struct nf_conn nf_conntrack_untracked;
extern bh_spinlock_t nf_conntrack_lock;
extern struct hlist_head conntrack_unconfirmed;

unsigned int nf_conntrack_in(int family, unsigned int hooknum, struct skbuff *skb);
// nf_conntrack_in for a packet with no connection yet.
unsigned int __nf_conntrack_in(int family, unsigned int hooknum, struct skbuff *skb);
unsigned int nf_conntrack_in_ipv4(unsigned int hooknum, struct skbuff *skb);
unsigned int __nf_conntrack_confirm(struct skbuff *skb);
struct nf_conn *nf_conntrack_alloc(const struct conntrack_tuple *orig, const struct conntrack_tuple *repl, gfp_t gfp);
void nf_conntrack_free(struct nf_conn *ct);
void nf_conntrack_hash_insert(struct nf_conn *ct);
struct conntrack_tuple_hash *__nf_conntrack_find(const struct conntrack_tuple *tuple);
struct conntrack_tuple_hash *nf_conntrack_find_get(const struct conntrack_tuple *tuple);
int nf_conntrack_tuple_taken(const struct conntrack_tuple *tuple, const struct nf_conn *ignored);
void nf_conntrack_alter_reply(struct nf_conn *ct, const struct conntrack_tuple *reply);
void __nf_ct_refresh_acct(struct nf_conn *ct, enum conntrack_info info, const struct skbuff *skb,
			  unsigned long extra_jiffies, int do_acct);
int __nf_ct_kill_acct(struct nf_conn *ct, enum conntrack_info info, const struct skbuff *skb, int do_acct);
void nf_ct_iterate_cleanup(int (*iter)(struct nf_conn *ct, void *data), void *data);
void nf_conntrack_flush(void);
bool nf_ct_get_tuple(const struct skbuff *skb, unsigned int nhoff, unsigned int dataoff, u16 family, u8 protocol,
		     struct conntrack_tuple *tuple, const struct conntrack_l3_tracker *l3,
		     const struct conntrack_l4_tracker *l4);
bool nf_ct_get_tuplepr(const struct skbuff *skb, unsigned int nhoff, u16 family, struct conntrack_tuple *tuple);
bool nf_ct_invert_tuple(struct conntrack_tuple *inverse, const struct conntrack_tuple *orig,
			const struct conntrack_l3_tracker *l3, const struct conntrack_l4_tracker *l4);
bool nf_ct_invert_tuplepr(struct conntrack_tuple *inverse, const struct conntrack_tuple *orig);
struct hlist_head *nf_ct_alloc_hashtable(unsigned int *sizep, int *vmalloced);
void nf_ct_free_hashtable(struct hlist_head *hash, int vmalloced, unsigned int size);
int nf_conntrack_set_hashsize(char *val, const struct kernel_param *kp);
void need_conntrack(void);

// The lookup2 word hash, and a tuple's bucket in a table of size buckets.
u32 conntrack_hash_words(const u32 *words, unsigned int count, u32 initval);
unsigned int conntrack_hash_tuple(const struct conntrack_tuple *tuple, unsigned int size, u32 rnd);
EXTERN_C_END

// A packet tracked already (one looped back, say) is counted and passes
// without the frame the look-up needs.
static inline unsigned int nf_ct_in(int family, unsigned int hooknum, struct skbuff *skb)
{
	if (skb->ct_entry) {
		NF_CT_STAT_INC(ignore);
		return NF_ACCEPT;
	}
	if (__builtin_constant_p(family) && family == NF_PF_INET)
		return nf_conntrack_in_ipv4(hooknum, skb);
	return __nf_conntrack_in(family, hooknum, skb);
}

static inline void nf_ct_refresh(struct nf_conn *ct, const struct skbuff *skb, unsigned long extra_jiffies)
{
	__nf_ct_refresh_acct(ct, CT_ESTABLISHED, skb, extra_jiffies, 0);
}
static inline void nf_ct_refresh_acct(struct nf_conn *ct, enum conntrack_info info, const struct skbuff *skb,
				      unsigned long extra_jiffies)
{
	__nf_ct_refresh_acct(ct, info, skb, extra_jiffies, 1);
}
static inline int nf_ct_kill(struct nf_conn *ct) { return __nf_ct_kill_acct(ct, CT_ESTABLISHED, nullptr, 0); }
static inline int nf_ct_kill_acct(struct nf_conn *ct, enum conntrack_info info, const struct skbuff *skb)
{
	return __nf_ct_kill_acct(ct, info, skb, 1);
}
static inline void nf_ct_put(struct nf_conn *ct) { nf_conntrack_put(ct); }
