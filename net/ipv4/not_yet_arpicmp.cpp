// Stand-ins for ICMP's error sending and code table, until they land.
#include <net/icmp.h>
#include <quarn/errno.h>

extern "C" {
void icmp_send(struct skbuff *skb, int type, int code, u32 info) {}
const struct icmp_err_entry icmp_err_convert[NR_ICMP_UNREACH + 1] = {
	{ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1}, {ECONNREFUSED, 1}, {EMSGSIZE, 0},
	{EOPNOTSUPP, 0},  {ENETUNREACH, 1},  {EHOSTDOWN, 1},   {64, 1},       {ENETUNREACH, 1},
	{EHOSTUNREACH, 1}, {ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
	{EHOSTUNREACH, 1},
};
}
