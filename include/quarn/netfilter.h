#pragma once
// Packet-filter hooks: the points where protocol code offers packets to
// registered filters. A point with no hook costs its caller one test; the
// continuation then runs directly.
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/rcupdate.h>
#include <quarn/types.h>
#include <quarn/user_ptr.h>

struct skbuff;
struct netdevice;
struct sock;

#define NF_FAMILIES 35
#define NF_MAX_HOOKS 8

// Verdicts (low 16 bits of a hook's answer).
#define NF_DROP 0
#define NF_ACCEPT 1
#define NF_STOLEN 2
#define NF_QUEUE 3
#define NF_REPEAT 4
#define NF_STOP 5

// The IPv4 hook points.
enum { NF_INET_PRE_ROUTING, NF_INET_LOCAL_IN, NF_INET_FORWARD, NF_INET_LOCAL_OUT, NF_INET_POST_ROUTING };
#define NF_PF_INET 2

typedef int (*nf_okfn_t)(struct skbuff *skb);

struct netfilter_hook {
	struct list_head list;
	unsigned int (*hook)(unsigned int hooknum, struct skbuff *skb, const struct netdevice *in,
			     const struct netdevice *out, nf_okfn_t okfn);
	struct module *owner;
	int family;
	int hook_number;
	int priority;
};

struct netfilter_queue_entry;
struct dst;
struct flowi;
struct nf_conn;
struct proc_dir_entry;
struct ctl_path;
struct module;

// The services a family offers to filtering.
struct netfilter_family_info {
	u16 family;
	u16 (*checksum)(struct skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
	u16 (*checksum_range)(struct skbuff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
			      u8 protocol);
	int (*route_lookup)(struct dst **dst, struct flowi *fl);
	void (*save_route_key)(const struct skbuff *skb, struct netfilter_queue_entry *entry);
	int (*restore_route)(struct skbuff *skb, const struct netfilter_queue_entry *entry);
	int route_key_len;
};

// One queued packet, handed to the family's queue handler; the saved route
// key (route_key_len bytes) follows the record.
struct netfilter_queue_entry {
	struct list_head list; // the handler's own
	struct skbuff *skb;
	u32 id;
	struct netfilter_hook *hook_record; // the walk resumes after it
	int family;
	int hook_number;
	struct netdevice *in_device, *out_device; // held while queued
	nf_okfn_t continuation;
	struct list_head queued; // the core's, while a handler holds the entry
};

static inline void *nf_queue_entry_route_key(struct netfilter_queue_entry *entry) { return entry + 1; }

struct netfilter_queue_handler {
	// 0 or more: the handler took the entry; negative: refused.
	int (*out_fn)(struct netfilter_queue_entry *entry, unsigned int queuenum);
	const char *name;
};

struct netfilter_logger {
	struct module *owner;
	void (*log_fn)(u8 family, unsigned int hooknum, const struct skbuff *skb, const struct netdevice *in,
		       const struct netdevice *out, const void *loginfo, const char *prefix);
	const char *name;
};

// Socket option numbers claimed by a filter: [set_min, set_max) and
// [get_min, get_max).
struct netfilter_sockopt {
	struct list_head list;
	int family;
	int set_min;
	int set_max;
	int (*set)(struct sock *sk, int optval, user_in<char> user, int len);
	int (*compat_set)(struct sock *sk, int optval, user_in<char> user, int len);
	int get_min;
	int get_max;
	// len is the caller's kernel copy of the user's length, updated in place.
	int (*get)(struct sock *sk, int optval, user_inout<char> user, int *len);
	int (*compat_get)(struct sock *sk, int optval, user_inout<char> user, int *len);
	struct module *owner;
};

EXTERN_C_BEGIN
// By family and hook number, each sorted by priority; read without a lock.
extern struct list_head nf_hooks[NF_FAMILIES][NF_MAX_HOOKS];
// 1: the caller runs okfn; 0: the packet was taken; -1: dropped and freed.
int nf_hook_slow(int pf, unsigned int hook, struct skbuff *skb, struct netdevice *in, struct netdevice *out,
		 nf_okfn_t okfn, int thresh);
[[nodiscard]] int nf_register_hook(struct netfilter_hook *reg);
// Returns once no packet is inside the hook any more.
void nf_unregister_hook(struct netfilter_hook *reg);
[[nodiscard]] int nf_register_hooks(struct netfilter_hook *reg, unsigned int n);
void nf_unregister_hooks(struct netfilter_hook *reg, unsigned int n);

// While a hook point's list is exactly ops[0..n), in order, run calls those
// hooks itself in place of the walk (at the lowest threshold). It answers as
// nf_hook_slow does and hands the first verdict other than a plain accept,
// with the hook that gave it, to nf_hook_rest.
struct nf_hook_plan {
	struct netfilter_hook *const *ops;
	unsigned int n;
	int (*run)(unsigned int hook, struct skbuff *skb, struct netdevice *in, struct netdevice *out,
		   nf_okfn_t okfn);
};
void nf_register_hook_plan(int pf, unsigned int hook, const struct nf_hook_plan *plan);
// Returns once no packet is inside the plan any more.
void nf_unregister_hook_plan(int pf, unsigned int hook);
// Whether the point's plan runs in place of the walk now.
bool nf_hook_plan_active(int pf, unsigned int hook);
int nf_hook_rest(int pf, unsigned int hook, struct skbuff *skb, struct netdevice *in, struct netdevice *out,
		 nf_okfn_t okfn, struct netfilter_hook *at, unsigned int verdict);

extern struct netfilter_family_info *nf_afinfo[NF_FAMILIES];
[[nodiscard]] int nf_register_afinfo(struct netfilter_family_info *afinfo);
void nf_unregister_afinfo(struct netfilter_family_info *afinfo);

[[nodiscard]] int nf_register_queue_handler(int pf, const struct netfilter_queue_handler *qh);
int nf_unregister_queue_handler(int pf, const struct netfilter_queue_handler *qh);
void nf_unregister_queue_handlers(const struct netfilter_queue_handler *qh);
// Ends a queued packet's stay with the handler's verdict; frees the entry.
void nf_reinject(struct netfilter_queue_entry *entry, unsigned int verdict);

[[nodiscard]] int nf_log_register(int pf, const struct netfilter_logger *logger);
void nf_log_unregister(const struct netfilter_logger *logger);
void nf_log_unregister_pf(int pf);
void nf_log_packet(int pf, unsigned int hooknum, const struct skbuff *skb, const struct netdevice *in,
		   const struct netdevice *out, const void *loginfo, const char *fmt, ...) __printf(7, 8);

[[nodiscard]] int nf_register_sockopt(struct netfilter_sockopt *reg);
void nf_unregister_sockopt(struct netfilter_sockopt *reg);
int nf_setsockopt(struct sock *sk, int pf, int optval, user_in<char> opt, int len);
int nf_getsockopt(struct sock *sk, int pf, int optval, user_inout<char> opt, int *len);
int compat_nf_setsockopt(struct sock *sk, int pf, int optval, user_in<char> opt, int len);
int compat_nf_getsockopt(struct sock *sk, int pf, int optval, user_inout<char> opt, int *len);

// 1 when the first len bytes of skb are private and linear, else 0.
int skb_make_writable(struct skbuff *skb, unsigned int len);

// Installed by connection tracking at its start.
extern void (*ip_ct_attach)(struct skbuff *nskb, struct skbuff *skb);
extern void (*nf_ct_destroy)(struct nf_conn *ct);
void nf_ct_attach(struct skbuff *nskb, struct skbuff *skb);
void nf_conntrack_destroy(struct nf_conn *ct);

extern struct proc_dir_entry *proc_net_netfilter;
// "net" / "netfilter": where filtering registers its tunables.
extern const struct ctl_path nf_net_netfilter_sysctl_path[];
// The socket layer's start-up brings the core up once.
void netfilter_core_init(void);
EXTERN_C_END

// By family and hook number: the plan that runs in place of the walk.
EXTERN_C_BEGIN
extern const struct nf_hook_plan *nf_hook_active_plans[NF_FAMILIES][NF_MAX_HOOKS];
EXTERN_C_END

static inline bool nf_hook_any(int pf, unsigned int hook)
{
	const struct list_head *h = &nf_hooks[pf][hook];
	return __atomic_load_n(&h->next, __ATOMIC_ACQUIRE) != h;
}

// 1 when no hook took the packet and okfn has not run yet; the hooks'
// result otherwise.
static inline int nf_hook(int pf, unsigned int hook, struct skbuff *skb, struct netdevice *in,
			  struct netdevice *out, nf_okfn_t okfn)
{
	rcu_read_lock();
	if (const struct nf_hook_plan *plan = rcu_dereference(nf_hook_active_plans[pf][hook]); plan) {
		int ret = plan->run(hook, skb, in, out, okfn);
		rcu_read_unlock();
		return ret;
	}
	rcu_read_unlock();
	if (!nf_hook_any(pf, hook))
		return 1;
	return nf_hook_slow(pf, hook, skb, in, out, okfn, -2147483647 - 1);
}

// Offers skb at a hook point and runs okfn when the hooks let it pass.
static inline int NF_HOOK(int pf, unsigned int hook, struct skbuff *skb, struct netdevice *in,
			  struct netdevice *out, nf_okfn_t okfn)
{
	int ret = nf_hook(pf, hook, skb, in, out, okfn);
	if (ret == 1)
		ret = okfn(skb);
	return ret;
}
