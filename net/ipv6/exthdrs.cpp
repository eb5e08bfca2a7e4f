// Recognising and skipping IPv6 extension headers.
#include <net/ipv6.h>
#include <quarn/export.h>
#include <quarn/skbuff.h>
#include <quarn/string.h>

extern "C" int ipv6_ext_hdr(u8 nexthdr)
{
	return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
	       nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}
EXPORT_SYMBOL(ipv6_ext_hdr);

// The headers come off the wire: every byte is fetched through a bounds
// check, from the linear part or else out of the pages.
static bool fetch(const struct skbuff *skb, int off, void *to, int n)
{
	if (off < 0)
		return false;
	if ((unsigned int)off + n <= skb_linear_len(skb)) {
		memcpy(to, skb->data + off, n);
		return true;
	}
	return skb_copy_bits(skb, off, to, n) >= 0;
}

extern "C" int ipv6_skip_exthdr(const struct skbuff *skb, int start, u8 *nexthdrp)
{
	u8 nexthdr = *nexthdrp;

	while (ipv6_ext_hdr(nexthdr)) {
		u8 hdr[2];
		int len;

		if (nexthdr == NEXTHDR_NONE)
			return -1;
		if (!fetch(skb, start, hdr, sizeof(hdr)))
			return -1;
		if (nexthdr == NEXTHDR_FRAGMENT) {
			u8 fo[2];
			if (!fetch(skb, start + 2, fo, sizeof(fo)))
				return -1;
			// A later fragment: what follows is not a header.
			if ((((unsigned)fo[0] << 8 | fo[1]) & ~0x7u) != 0)
				break;
			len = 8;
		} else if (nexthdr == NEXTHDR_AUTH) {
			len = (hdr[1] + 2) << 2;
		} else {
			len = (hdr[1] + 1) << 3;
		}
		nexthdr = hdr[0];
		start += len;
	}
	*nexthdrp = nexthdr;
	return start;
}
EXPORT_SYMBOL(ipv6_skip_exthdr);
