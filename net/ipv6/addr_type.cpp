// Classification of an IPv6 address by prefix, for modules that speak IPv6.
#include <net/ipv6.h>
#include <quarn/export.h>

static u32 word_of(const struct ipv6_addr *a, int i)
{
	const u8 *p = a->bytes + 4 * i;
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

extern "C" int __ipv6_addr_type(const struct ipv6_addr *addr)
{
	u32 st = word_of(addr, 0);

	// Everything outside 000/3 and 111/3 is global unicast.
	if ((st & 0xE0000000) != 0x00000000 && (st & 0xE0000000) != 0xE0000000)
		return IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL);

	if ((st & 0xFF000000) == 0xFF000000) {
		int scope = (st >> 16) & 0x0f;
		int type = IPV6_ADDR_MULTICAST | IPV6_ADDR_SCOPE_TYPE(scope);
		if (scope == IPV6_ADDR_SCOPE_NODELOCAL)
			type |= IPV6_ADDR_LOOPBACK;
		else if (scope == IPV6_ADDR_SCOPE_LINKLOCAL)
			type |= IPV6_ADDR_LINKLOCAL;
		else if (scope == IPV6_ADDR_SCOPE_SITELOCAL)
			type |= IPV6_ADDR_SITELOCAL;
		return type;
	}
	if ((st & 0xFFC00000) == 0xFE800000)
		return IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_LINKLOCAL);
	if ((st & 0xFFC00000) == 0xFEC00000)
		return IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_SITELOCAL);
	if ((st & 0xFE000000) == 0xFC000000)
		return IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL);

	if ((word_of(addr, 0) | word_of(addr, 1)) == 0) {
		if (word_of(addr, 2) == 0) {
			u32 last = word_of(addr, 3);
			if (last == 0)
				return IPV6_ADDR_ANY;
			if (last == 1)
				return IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST |
				       IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_LINKLOCAL);
			return IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL);
		}
		if (word_of(addr, 2) == 0x0000ffff)
			return IPV6_ADDR_MAPPED | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL);
	}
	return IPV6_ADDR_RESERVED | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL);
}
EXPORT_SYMBOL(__ipv6_addr_type);
