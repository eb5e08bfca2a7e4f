#pragma once
// IPv4 route lookups: the key of a lookup and the route cache's
// invalidation, which every configuration change calls.
#include <quarn/types.h>
#include <quarn/compiler.h>

struct net_namespace;

struct flow_key {
	int oif, iif;
	u32 mark;
	u32 dst, src; // network order; src 0 lets routing choose
	u8 tos;       // 0x1c routing TOS; in output keys 0x01 asks for an on-link destination
	u8 scope;
	u8 proto;
	u8 flags;
	union {
		struct {
			u16 sport, dport;
		} ports;
		struct {
			u8 type, code;
		} icmpt;
	} uli;
};
#define IPTOS_RT_MASK 0x1c

EXTERN_C_BEGIN
// Starts a new cache generation: delay 0 at once, -1 with the configured
// minimum delay.
void rt_cache_purge(struct net_namespace *net, int delay);
EXTERN_C_END
