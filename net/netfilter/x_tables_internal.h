#pragma once
// What the files of the rule tables core share.
#include <quarn/x_tables.h>

EXTERN_C_BEGIN
// One registry per family, from start-up on.
extern struct xt_family_registry *xt_families;
// Allocates and initialises the registries: 0 or -ENOMEM.
int xt_families_alloc(void);
// The family's name prefix ("arp", "ip", "ip6") or "" for the others.
const char *xt_prefix(int af);
EXTERN_C_END
