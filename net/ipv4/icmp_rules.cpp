// ICMP's decisions that depend on nothing but their inputs: the meaning
// of unreachable codes, which types are errors and rate-limited, the
// token bucket and how much of a packet an error quotes.
#include <net/dst.h>
#include <net/icmp.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include "icmp_rules.h"

// No errno name for a host that is not on the network.
#define ERR_NONET 64

EXTERN_C_BEGIN

const struct icmp_err_entry icmp_err_convert[NR_ICMP_UNREACH + 1] = {
	{ENETUNREACH, 0},  // network unreachable
	{EHOSTUNREACH, 0}, // host unreachable
	{ENOPROTOOPT, 1},  // protocol unreachable
	{ECONNREFUSED, 1}, // port unreachable
	{EMSGSIZE, 0},     // fragmentation needed
	{EOPNOTSUPP, 0},   // source route failed
	{ENETUNREACH, 1},  // network unknown
	{EHOSTDOWN, 1},    // host unknown
	{ERR_NONET, 1},    // host isolated
	{ENETUNREACH, 1},  // network prohibited
	{EHOSTUNREACH, 1}, // host prohibited
	{ENETUNREACH, 0},  // network unreachable for the TOS
	{EHOSTUNREACH, 0}, // host unreachable for the TOS
	{EHOSTUNREACH, 1}, // administratively filtered
	{EHOSTUNREACH, 1}, // precedence violation
	{EHOSTUNREACH, 1}, // precedence cut-off
};
EXPORT_SYMBOL(icmp_err_convert);

bool icmp_type_is_error(unsigned type)
{
	switch (type) {
	case ICMP_ECHOREPLY:
	case ICMP_ECHO:
	case ICMP_TIMESTAMP:
	case ICMP_TIMESTAMPREPLY:
	case ICMP_INFO_REQUEST:
	case ICMP_INFO_REPLY:
	case ICMP_ADDRESS:
	case ICMP_ADDRESSREPLY:
		return false;
	default:
		return type <= NR_ICMP_TYPES;
	}
}

bool icmp_type_limited(unsigned type, unsigned code, u32 ratemask)
{
	if (type > NR_ICMP_TYPES)
		return false;
	// Path MTU discovery must never stall on the limit.
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		return false;
	return (ratemask >> type) & 1;
}

int xrlim_allow(struct dst *dst, int timeout)
{
	unsigned long now = jiffies;
	unsigned long tokens = dst->rate_tokens + (now - dst->rate_last);
	dst->rate_last = now;
	unsigned long cap = (unsigned long)XRLIM_BURST_FACTOR * (unsigned long)timeout;
	if (tokens > cap)
		tokens = cap;
	int allow = 0;
	if (tokens >= (unsigned long)timeout) {
		tokens -= (unsigned long)timeout;
		allow = 1;
	}
	dst->rate_tokens = (u32)tokens;
	return allow;
}
EXPORT_SYMBOL(xrlim_allow);

unsigned icmp_quote_len(unsigned len, unsigned mtu, unsigned optlen)
{
	unsigned frame = mtu < ICMP_ERROR_MAX ? mtu : ICMP_ERROR_MAX;
	unsigned headers = 20 + optlen + 8; // the error's IP and ICMP headers
	unsigned room = frame > headers ? frame - headers : 0;
	return len < room ? len : room;
}

EXTERN_C_END
