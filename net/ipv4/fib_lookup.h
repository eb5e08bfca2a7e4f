#pragma once
// What the forwarding-table files share among themselves.
#include <net/arp.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>

EXTERN_C_BEGIN
struct hlist_head *fib_hash_array_alloc(size_t bytes);
void fib_hash_array_free(struct hlist_head *p, size_t bytes);
struct fib_hash *fib_table_zones(struct fib_route_table *tb);
void fib_hash_table_free(struct fib_route_table *tb);
void fib_hash_walk_aliases(struct hlist_head *chain, void (*fn)(struct fib_route_alias *fa, void *arg), void *arg);
// The default-gateway choice over the default routes of chain (none: no default routes).
void fib_select_default_in(struct fib_route_table *tb, struct hlist_head *chain, struct fib_lookup_result *res);
EXTERN_C_END

