#pragma once
// What the files of the hook core share among themselves.
#include <quarn/mutex.h>
#include <quarn/netfilter.h>

#define NF_VERDICT_MASK 0x0000ffffu
#define NF_VERDICT_BITS 16

// Runs the hooks of head from next on (inclusive) with priority at least
// thresh until one answers other than accept; leaves that hook in *at and
// returns its verdict, or accept when the list ran out.
unsigned int nf_hook_walk(struct list_head *head, struct list_head *next, struct list_head **at,
			  struct skbuff *skb, unsigned int hook, const struct netdevice *in,
			  const struct netdevice *out, nf_okfn_t okfn, int thresh);

// Hands skb to the family's queue handler. 1: the packet is gone (queued
// or freed); 0: the queueing hook's module is going and skb is untouched.
int nf_queue_packet(struct skbuff *skb, struct list_head *elem, int pf, unsigned int hook,
		    struct netdevice *in, struct netdevice *out, nf_okfn_t okfn, unsigned int queuenum);

// After reg left its list: the packets it queued no longer resume after it
// and are dropped when their handler gives them back.
void nf_queue_orphan_hook(const struct netfilter_hook *reg);

extern const struct netfilter_queue_handler *netfilter_queue_handlers[NF_FAMILIES];
extern const struct netfilter_logger *netfilter_loggers[NF_FAMILIES];
extern struct mutex netfilter_queue_mutex;
extern struct mutex netfilter_log_mutex;
