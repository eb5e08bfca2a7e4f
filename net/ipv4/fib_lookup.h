#pragma once
// What the forwarding-table files share among themselves.
#include <net/ip_fib.h>

EXTERN_C_BEGIN
struct hlist_head *fib_hash_array_alloc(size_t bytes);
void fib_hash_array_free(struct hlist_head *p, size_t bytes);
struct fib_hash *fib_table_zones(struct fib_route_table *tb);
void fib_hash_table_free(struct fib_route_table *tb);
void fib_hash_walk_aliases(struct hlist_head *chain, void (*fn)(struct fib_route_alias *fa, void *arg), void *arg);
// The default-gateway choice over the default routes of chain (none: no default routes).
void fib_select_default_in(struct fib_route_table *tb, struct hlist_head *chain, struct fib_lookup_result *res);
EXTERN_C_END

// Neighbour states a default-gateway choice reads.
enum : u8 {
	NUD_INCOMPLETE = 0x01, NUD_REACHABLE = 0x02, NUD_STALE = 0x04, NUD_DELAY = 0x08,
	NUD_PROBE = 0x10, NUD_FAILED = 0x20, NUD_NOARP = 0x40, NUD_PERMANENT = 0x80,
};
#define NUD_VALID (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
EXTERN_C_BEGIN
// The ARP state of a gateway on a device; 0 without an entry.
u8 fib_gateway_nud_state(u32 gw, struct netdevice *dev);
EXTERN_C_END
