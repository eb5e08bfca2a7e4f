// The hook lists, built initialised so that the packet path may test them
// from the first packet on; hook_walk.cpp registers and walks them.
#include <quarn/export.h>
#include <quarn/netfilter.h>

#define NF_LIST(f, h) LIST_HEAD_INIT(nf_hooks[f][h])
#define NF_FAMILY(f) {NF_LIST(f, 0), NF_LIST(f, 1), NF_LIST(f, 2), NF_LIST(f, 3), NF_LIST(f, 4), NF_LIST(f, 5), NF_LIST(f, 6), NF_LIST(f, 7)}

EXTERN_C_BEGIN
const struct nf_hook_plan *nf_hook_active_plans[NF_FAMILIES][NF_MAX_HOOKS];
EXPORT_SYMBOL(nf_hook_active_plans);
struct list_head nf_hooks[NF_FAMILIES][NF_MAX_HOOKS] = {
	NF_FAMILY(0),
	NF_FAMILY(1),
	NF_FAMILY(2),
	NF_FAMILY(3),
	NF_FAMILY(4),
	NF_FAMILY(5),
	NF_FAMILY(6),
	NF_FAMILY(7),
	NF_FAMILY(8),
	NF_FAMILY(9),
	NF_FAMILY(10),
	NF_FAMILY(11),
	NF_FAMILY(12),
	NF_FAMILY(13),
	NF_FAMILY(14),
	NF_FAMILY(15),
	NF_FAMILY(16),
	NF_FAMILY(17),
	NF_FAMILY(18),
	NF_FAMILY(19),
	NF_FAMILY(20),
	NF_FAMILY(21),
	NF_FAMILY(22),
	NF_FAMILY(23),
	NF_FAMILY(24),
	NF_FAMILY(25),
	NF_FAMILY(26),
	NF_FAMILY(27),
	NF_FAMILY(28),
	NF_FAMILY(29),
	NF_FAMILY(30),
	NF_FAMILY(31),
	NF_FAMILY(32),
	NF_FAMILY(33),
	NF_FAMILY(34),
};
EXPORT_SYMBOL(nf_hooks);
EXTERN_C_END
