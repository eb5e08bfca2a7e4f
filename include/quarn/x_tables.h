#pragma once
// Rule tables common to every family: the match and target registries,
// each namespace's table lists, the per-processor rule sets and the offset
// arithmetic of 32-bit rule blobs.
#include <quarn/compiler.h>
#include <quarn/ip_tables_abi.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/skbuff.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>
#include <quarn/user_ptr.h>

struct skbuff;
struct netdevice;
struct module;
struct net_namespace;

#define XT_FAMILIES 35
#define XT_NAME_LEN IPT_EXT_NAME_LEN
#define XT_TABLE_NAME_LEN IPT_TABLE_NAME_LEN
#define XT_HOOKS IPT_HOOKS
// A target's answer that lets the walk go on with the next rule.
#define XT_CONTINUE 0xFFFFFFFFu

#define XT_ALIGN(s) (((s) + 7u) & ~7u)
#define XT_COMPAT_ALIGN(s) (((s) + 3u) & ~3u)

struct xt_match {
	struct list_head list;
	char name[XT_NAME_LEN];
	bool (*match)(const struct skbuff *skb, const struct netdevice *in, const struct netdevice *out,
		      const struct xt_match *match, const void *matchinfo, int offset, unsigned int protoff,
		      bool *hotdrop);
	bool (*check)(const char *table, const void *entry, const struct xt_match *match, void *matchinfo,
		      unsigned int hook_mask);
	void (*destroy)(const struct xt_match *match, void *matchinfo);
	void (*compat_from_user)(void *dst, const void *src);
	int (*compat_to_user)(user_out<char> dst, const void *src);
	struct module *owner;
	unsigned long private_data;
	const char *table;
	u32 size;
	u32 compat_size;
	u32 hooks;
	u16 proto;
	u16 family;
	u8 revision;
};

struct xt_target {
	struct list_head list;
	char name[XT_NAME_LEN];
	// None: a standard target, whose data the engine reads itself.
	unsigned int (*target)(struct skbuff *skb, const struct netdevice *in, const struct netdevice *out,
			       unsigned int hooknum, const struct xt_target *target, const void *targinfo);
	bool (*check)(const char *table, const void *entry, const struct xt_target *target, void *targinfo,
		      unsigned int hook_mask);
	void (*destroy)(const struct xt_target *target, void *targinfo);
	void (*compat_from_user)(void *dst, const void *src);
	int (*compat_to_user)(user_out<char> dst, const void *src);
	struct module *owner;
	const char *table;
	u32 size;
	u32 compat_size;
	u32 hooks;
	u16 proto;
	u16 family;
	u8 revision;
};

// A table's lock: packet traversal reads under it in softirq context, so
// every holder keeps bottom halves off.
struct xt_table_lock {
	rwlock_t raw;
};
class [[nodiscard]] xt_read_guard {
public:
	explicit xt_read_guard(struct xt_table_lock &l) : l_(&l.raw) { _read_lock_bh(l_); }
	~xt_read_guard() { _read_unlock_bh(l_); }
	xt_read_guard(const xt_read_guard &) = delete;
	xt_read_guard &operator=(const xt_read_guard &) = delete;
private:
	rwlock_t *l_;
};
class [[nodiscard]] xt_write_guard {
public:
	explicit xt_write_guard(struct xt_table_lock &l) : l_(&l.raw) { _write_lock_bh(l_); }
	~xt_write_guard() { _write_unlock_bh(l_); }
	xt_write_guard(const xt_write_guard &) = delete;
	xt_write_guard &operator=(const xt_write_guard &) = delete;
private:
	rwlock_t *l_;
};

// One rule set: a blob copy per possible processor.
struct xt_table_info {
	u32 size;
	u32 number;
	u32 initial_rules;
	u32 hook_start[XT_HOOKS];
	u32 hook_policy[XT_HOOKS];
	void *entries[]; // nr_cpu_ids slots
};

struct xt_table {
	struct list_head list;
	char name[XT_TABLE_NAME_LEN];
	u32 served_hooks;
	struct xt_table_lock lock;
	struct xt_table_info *rules;
	struct module *owner;
	int family;
};

// The family registry (one per family).
struct compat_offset {
	struct compat_offset *next;
	u32 offset;
	s16 delta;
};
struct xt_family_registry {
	struct mutex lock;
	struct list_head matches; // newest first
	struct list_head targets;
	struct mutex compat_lock;
	struct compat_offset *compat_offsets;
};

EXTERN_C_BEGIN
[[nodiscard]] int xt_register_match(struct xt_match *match);
void xt_unregister_match(struct xt_match *match);
[[nodiscard]] int xt_register_matches(struct xt_match *match, unsigned int n);
void xt_unregister_matches(struct xt_match *match, unsigned int n);
[[nodiscard]] int xt_register_target(struct xt_target *target);
void xt_unregister_target(struct xt_target *target);
[[nodiscard]] int xt_register_targets(struct xt_target *target, unsigned int n);
void xt_unregister_targets(struct xt_target *target, unsigned int n);

// The record with its owner pinned; none; or an error pointer (-EINTR,
// -EPROTOTYPE when only other revisions exist).
struct xt_match *xt_find_match(u8 af, const char *name, u8 revision);
struct xt_target *xt_find_target(u8 af, const char *name, u8 revision);
struct xt_target *xt_request_find_target(u8 af, const char *name, u8 revision);
int xt_find_revision(u8 af, const char *name, u8 revision, int target, int *err);

int xt_check_match(const struct xt_match *match, unsigned short family, unsigned int size, const char *table,
		   unsigned int hook_mask, unsigned short proto, int inv_proto);
int xt_check_target(const struct xt_target *target, unsigned short family, unsigned int size,
		    const char *table, unsigned int hook_mask, unsigned short proto, int inv_proto);

struct xt_table_info *xt_alloc_table_info(unsigned int size);
void xt_free_table_info(struct xt_table_info *info);
struct xt_table *xt_register_table(struct net_namespace *net, struct xt_table *table,
				   struct xt_table_info *bootstrap, struct xt_table_info *newinfo);
struct xt_table_info *xt_unregister_table(struct xt_table *table);
struct xt_table_info *xt_replace_table(struct xt_table *table, unsigned int num_counters,
				       struct xt_table_info *newinfo, int *error);
struct xt_table *xt_find_table_lock(struct net_namespace *net, u8 af, const char *name);
void xt_table_unlock(struct xt_table *table);

void xt_compat_lock(u8 af);
void xt_compat_unlock(u8 af);
[[nodiscard]] int xt_compat_add_offset(u8 af, unsigned int offset, short delta);
short xt_compat_calc_jump(u8 af, unsigned int offset);
void xt_compat_flush_offsets(u8 af);
int xt_compat_match_offset(const struct xt_match *match);
int xt_compat_target_start(const struct xt_target *target);
int xt_compat_match_from_user(struct ipt_rule_match *m, void **dstptr, unsigned int *size);
void xt_compat_target_from_user(struct ipt_rule_target *t, void **dstptr, unsigned int *size);
int xt_compat_match_to_user(const struct ipt_rule_match *m, user_out<char> *dstptr, unsigned int *size);
int xt_compat_target_to_user(const struct ipt_rule_target *t, user_out<char> *dstptr, unsigned int *size);

[[nodiscard]] int xt_proto_init(struct net_namespace *net, int af);
void xt_proto_fini(struct net_namespace *net, int af);
EXTERN_C_END

// A kernel copy of a match or target header: bytes 8 to 15 hold the
// resolved record once a blob is accepted (read and written bytewise: a
// target need not sit 8-aligned).
#define XT_EXT_PTR_AT 8
template <typename H> static inline const void *xt_ext_get(const H *h)
{
	const void *p;
	__builtin_memcpy(&p, (const char *)h + XT_EXT_PTR_AT, sizeof(p));
	return p;
}
static inline const struct xt_match *xt_ext_match(const struct ipt_rule_match *h)
{
	return (const struct xt_match *)xt_ext_get(h);
}
static inline const struct xt_target *xt_ext_target(const struct ipt_rule_target *h)
{
	return (const struct xt_target *)xt_ext_get(h);
}
template <typename H> static inline void xt_ext_put(H *h, const void *ext)
{
	__builtin_memcpy((char *)h + XT_EXT_PTR_AT, &ext, sizeof(ext));
}
static inline void xt_ext_set(struct ipt_rule_match *h, const struct xt_match *m) { xt_ext_put(h, m); }
static inline void xt_ext_set(struct ipt_rule_target *h, const struct xt_target *t) { xt_ext_put(h, t); }
template <typename H> static inline void *xt_ext_data(H *h) { return h + 1; }
template <typename H> static inline const void *xt_ext_data(const H *h) { return h + 1; }

// Reading a transport header for a rule match, wherever its bytes lie.
// Copies n bytes at protoff past the network header into buf: false when
// the packet is too short.
static inline bool xt_read_header(const struct skbuff *skb, unsigned int protoff, void *buf, unsigned int n)
{
	long off = (long)(skb_network_header(skb) - skb->data) + protoff;
	if (off < 0 || off + n > skb->len)
		return false;
	return !skb_copy_bits(skb, (int)off, buf, (int)n);
}

// lo <= port <= hi, port in network order, the bounds in host order.
static inline bool xt_port_in(u16 lo, u16 hi, u16 port_net, bool invert)
{
	u16 port = __builtin_bswap16(port_net);
	return (port >= lo && port <= hi) ^ invert;
}
