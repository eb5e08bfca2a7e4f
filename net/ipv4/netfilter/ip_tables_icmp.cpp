// The "icmp" rule match: an ICMP type and a range of codes.
#include "ip_tables_internal.h"


namespace {

bool icmp_mt(const struct skbuff *skb, const struct netdevice *in, const struct netdevice *out,
	     const struct xt_match *match, const void *matchinfo, int offset, unsigned int protoff, bool *hotdrop)
{
	auto *info = (const struct icmp_rule_data *)matchinfo;
	// A later fragment carries no ICMP header, so it matches neither a plain nor an inverted rule.
	if (offset)
		return false;
	u8 ih[8];
	if (!xt_read_header(skb, protoff, ih, sizeof(ih))) {
		*hotdrop = true;
		return false;
	}
	// Type 0xFF skips the code range as well. With type 3 and codes 1 to 3, a packet of type 3
	// code 2 hits and code 4 does not; inversion then swaps the two.
	bool hit = info->type == 0xFF || (ih[0] == info->type && ih[1] >= info->code_min && ih[1] <= info->code_max);
	return hit ^ !!(info->invert_bits & 1);
}

bool icmp_mt_check(const char *table, const void *entry, const struct xt_match *match, void *matchinfo,
		   unsigned int hook_mask)
{
	// An inversion bit outside the mask gets the rule refused.
	return !(((const struct icmp_rule_data *)matchinfo)->invert_bits & ~IPT_ICMP_INV_MASK);
}

} // namespace

struct xt_match ipt_icmp_match = {
	.name = "icmp",
	.match = icmp_mt,
	.check = icmp_mt_check,
	.size = sizeof(struct icmp_rule_data),
	.proto = 1,
	.family = IPT_FAMILY,
};
