#pragma once
// Packet-filter hooks: the points where protocol code offers packets to
// registered filters. A point with no hook costs its caller one test; the
// continuation then runs directly.
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/types.h>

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

EXTERN_C_BEGIN
// By family and hook number, each sorted by priority; read without a lock.
extern struct list_head nf_hooks[NF_FAMILIES][NF_MAX_HOOKS];
// 1: the caller runs okfn; 0: the packet was taken; -1: dropped and freed.
int nf_hook_slow(int pf, unsigned int hook, struct skbuff *skb, struct netdevice *in, struct netdevice *out,
		 nf_okfn_t okfn, int thresh);
int nf_setsockopt(struct sock *sk, int pf, int optval, char *opt, int len);
int nf_getsockopt(struct sock *sk, int pf, int optval, char *opt, int *len);
int compat_nf_setsockopt(struct sock *sk, int pf, int optval, char *opt, int len);
int compat_nf_getsockopt(struct sock *sk, int pf, int optval, char *opt, int *len);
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
