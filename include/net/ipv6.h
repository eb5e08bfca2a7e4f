#pragma once
// IPv6 services for modules loaded at run time: address classification and
// extension-header walking, so every user classifies alike.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct skbuff;

struct ipv6_addr {
	u8 bytes[16]; // network order
};

// __ipv6_addr_type: low 16 bits flags, bits 16-19 the scope.
#define IPV6_ADDR_ANY 0x0000
#define IPV6_ADDR_UNICAST 0x0001
#define IPV6_ADDR_MULTICAST 0x0002
#define IPV6_ADDR_LOOPBACK 0x0010
#define IPV6_ADDR_LINKLOCAL 0x0020
#define IPV6_ADDR_SITELOCAL 0x0040
#define IPV6_ADDR_COMPATv4 0x0080
#define IPV6_ADDR_MAPPED 0x1000
#define IPV6_ADDR_RESERVED 0x2000
#define IPV6_ADDR_SCOPE_NODELOCAL 0x01
#define IPV6_ADDR_SCOPE_LINKLOCAL 0x02
#define IPV6_ADDR_SCOPE_SITELOCAL 0x05
#define IPV6_ADDR_SCOPE_GLOBAL 0x0e
#define IPV6_ADDR_SCOPE_TYPE(scope) ((scope) << 16)

// Extension header numbers.
#define NEXTHDR_HOP 0
#define NEXTHDR_ROUTING 43
#define NEXTHDR_FRAGMENT 44
#define NEXTHDR_AUTH 51
#define NEXTHDR_NONE 59
#define NEXTHDR_DEST 60

EXTERN_C_BEGIN
int __ipv6_addr_type(const struct ipv6_addr *addr);
int ipv6_ext_hdr(u8 nexthdr);
// Offset of the first header past the extension headers, or -1 (nexthdr
// then unchanged).
int ipv6_skip_exthdr(const struct skbuff *skb, int start, u8 *nexthdr);
EXTERN_C_END
