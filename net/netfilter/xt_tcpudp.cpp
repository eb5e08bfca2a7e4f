// The "tcp", "udp" and "udplite" rule matches: ports, TCP flags and the
// presence of a TCP option.
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/x_tables.h>


namespace {

// Tests a packet's transport header against the ports, flags and option a rule asks for. A check
// function refuses rule data with unknown inversion bits; the match function copies the header
// into a local buffer, compares it and sets hotdrop when the header cannot be read. Both address
// families share these functions through one registration array, which set-up and removal pass
// whole.
constexpr unsigned int TCP_FIXED = 20;

// Scans the option bytes for kind: 1 present, 0 absent.
bool tcp_option_present(const u8 *op, unsigned int len, u8 kind)
{
	for (unsigned int i = 0; i < len;) {
		if (op[i] == kind)
			return true;
		// Kinds 0 and 1 are single bytes without a length byte, so the scan steps over them one at
		// a time; it does not stop at 0.
		if (op[i] < 2) {
			i++;
			continue;
		}
		if (i + 1 >= len)
			return false;
		// A zero length counts as 1, or the loop would not advance. With bytes 1, 1, 8, 10 and
		// kind 8, i goes 0, 1, 2 and the kind is found; for kind 5 the next i would be 2 + 10 =
		// 12.
		i += op[i + 1] ? op[i + 1] : 1;
	}
	return false;
}

// The option test of a header of hlen bytes: -1 unreadable (hot-drop).
int tcp_option_test(const struct skbuff *skb, unsigned int protoff, unsigned int hlen, u8 kind)
{
	if (hlen < TCP_FIXED)
		return -1;
	if (hlen == TCP_FIXED)
		return 0;
	// The header length is a 4-bit count of 4-byte words, at most 60 bytes, so at most 40 option
	// bytes follow the fixed 20.
	u8 op[40];
	if (!xt_read_header(skb, protoff + TCP_FIXED, op, hlen - TCP_FIXED))
		return -1;
	return tcp_option_present(op, hlen - TCP_FIXED, kind);
}

bool tcp_mt(const struct skbuff *skb, const struct netdevice *in, const struct netdevice *out,
	    const struct xt_match *match, const void *matchinfo, int offset, unsigned int protoff, bool *hotdrop)
{
	auto *info = (const struct tcp_rule_data *)matchinfo;
	if (offset) {
		// A fragment at offset 1 would rewrite the flags of the first.
		if (offset == 1)
			*hotdrop = true;
		return false;
	}
	u8 th[TCP_FIXED];
	if (!xt_read_header(skb, protoff, th, sizeof(th))) {
		*hotdrop = true;
		return false;
	}
	// The first wire byte becomes the low byte: port 80 arrives as 0x00 0x50 and is passed on as
	// 0x5000, not as 80.
	u16 sport = (u16)(th[0] | th[1] << 8), dport = (u16)(th[2] | th[3] << 8);
	if (!xt_port_in(info->src_ports[0], info->src_ports[1], sport, info->invert_bits & 1) ||
	    !xt_port_in(info->dst_ports[0], info->dst_ports[1], dport, info->invert_bits & 2))
		return false;
	// Both sides are truth values. With mask 0x12, value 0x02 and packet flags 0x12 the comparison
	// is false; without inversion false equals false and the rule fails, with inversion the test
	// passes.
	if (((th[13] & info->flags_mask) == info->flags_value) == !!(info->invert_bits & 4))
		return false;
	if (!info->option)
		return true;
	// Reached after ports and flags have matched, so a bad header length drops the packet only for
	// a rule that also asks for an option.
	int present = tcp_option_test(skb, protoff, (th[12] >> 4) * 4u, info->option);
	if (present < 0) {
		*hotdrop = true;
		return false;
	}
	return present ^ !!(info->invert_bits & 8);
}

bool tcp_mt_check(const char *table, const void *entry, const struct xt_match *match, void *matchinfo,
		  unsigned int hook_mask)
{
	return !(((const struct tcp_rule_data *)matchinfo)->invert_bits & ~IPT_TCP_INV_MASK);
}

bool udp_mt(const struct skbuff *skb, const struct netdevice *in, const struct netdevice *out,
	    const struct xt_match *match, const void *matchinfo, int offset, unsigned int protoff, bool *hotdrop)
{
	auto *info = (const struct udp_rule_data *)matchinfo;
	// Later fragments carry no ports and do not match; unlike in tcp_mt, none of them is dropped
	// here.
	if (offset)
		return false;
	u8 uh[8];
	if (!xt_read_header(skb, protoff, uh, sizeof(uh))) {
		*hotdrop = true;
		return false;
	}
	u16 sport = (u16)(uh[0] | uh[1] << 8), dport = (u16)(uh[2] | uh[3] << 8);
	return xt_port_in(info->src_ports[0], info->src_ports[1], sport, info->invert_bits & 1) &&
	       xt_port_in(info->dst_ports[0], info->dst_ports[1], dport, info->invert_bits & 2);
}

bool udp_mt_check(const char *table, const void *entry, const struct xt_match *match, void *matchinfo,
		  unsigned int hook_mask)
{
	return !(((const struct udp_rule_data *)matchinfo)->invert_bits & ~IPT_UDP_INV_MASK);
}

struct xt_match tcpudp_mt_reg[] = {
	{.name = "tcp", .match = tcp_mt, .check = tcp_mt_check, .size = sizeof(struct tcp_rule_data), .proto = 6,
	 .family = 2},
	{.name = "tcp", .match = tcp_mt, .check = tcp_mt_check, .size = sizeof(struct tcp_rule_data), .proto = 6,
	 .family = 10},
	{.name = "udp", .match = udp_mt, .check = udp_mt_check, .size = sizeof(struct udp_rule_data), .proto = 17,
	 .family = 2},
	{.name = "udp", .match = udp_mt, .check = udp_mt_check, .size = sizeof(struct udp_rule_data), .proto = 17,
	 .family = 10},
	{.name = "udplite", .match = udp_mt, .check = udp_mt_check, .size = sizeof(struct udp_rule_data),
	 .proto = 136, .family = 2},
	{.name = "udplite", .match = udp_mt, .check = udp_mt_check, .size = sizeof(struct udp_rule_data),
	 .proto = 136, .family = 10},
};

} // namespace

EXTERN_C int xt_tcpudp_init(void)
{
	return xt_register_matches(tcpudp_mt_reg, sizeof(tcpudp_mt_reg) / sizeof(tcpudp_mt_reg[0]));
}

fs_initcall(xt_tcpudp_init);

// For a build that can remove the matches; the built-in ones stay.
[[maybe_unused]] static void xt_tcpudp_fini(void)
{
	xt_unregister_matches(tcpudp_mt_reg, sizeof(tcpudp_mt_reg) / sizeof(tcpudp_mt_reg[0]));
}
