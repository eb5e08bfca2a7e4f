#pragma once
// ICMP for IPv4: receiving and answering messages, errors for the rest of
// the stack, and the per-destination rate limit.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct skbuff;
struct dst;
struct net_namespace;

enum : u8 {
	ICMP_ECHOREPLY = 0,
	ICMP_DEST_UNREACH = 3,
	ICMP_SOURCE_QUENCH = 4,
	ICMP_REDIRECT = 5,
	ICMP_ECHO = 8,
	ICMP_TIME_EXCEEDED = 11,
	ICMP_PARAMETERPROB = 12,
	ICMP_TIMESTAMP = 13,
	ICMP_TIMESTAMPREPLY = 14,
	ICMP_INFO_REQUEST = 15,
	ICMP_INFO_REPLY = 16,
	ICMP_ADDRESS = 17,
	ICMP_ADDRESSREPLY = 18,
};
#define NR_ICMP_TYPES 18

// Destination unreachable codes.
enum : u8 {
	ICMP_NET_UNREACH = 0,
	ICMP_HOST_UNREACH = 1,
	ICMP_PROT_UNREACH = 2,
	ICMP_PORT_UNREACH = 3,
	ICMP_FRAG_NEEDED = 4,
	ICMP_SR_FAILED = 5,
	ICMP_NET_UNKNOWN = 6,
	ICMP_HOST_UNKNOWN = 7,
	ICMP_HOST_ISOLATED = 8,
	ICMP_NET_ANO = 9,
	ICMP_HOST_ANO = 10,
	ICMP_NET_UNR_TOS = 11,
	ICMP_HOST_UNR_TOS = 12,
	ICMP_PKT_FILTERED = 13,
	ICMP_PREC_VIOLATION = 14,
	ICMP_PREC_CUTOFF = 15,
};
#define NR_ICMP_UNREACH 15

// Redirect codes.
enum : u8 { ICMP_REDIR_NET = 0, ICMP_REDIR_HOST = 1, ICMP_REDIR_NETTOS = 2, ICMP_REDIR_HOSTTOS = 3 };
// Time exceeded codes.
enum : u8 { ICMP_EXC_TTL = 0, ICMP_EXC_FRAGTIME = 1 };

// The wire header (network order).
struct icmp_header {
	u8 type;
	u8 code;
	u16 checksum;
	union {
		struct {
			u16 id;
			u16 sequence;
		} echo;
		u32 gateway;
		struct {
			u16 unused;
			u16 mtu;
		} frag;
		u8 pointer;
		u32 info;
	} un;
};
static_assert(sizeof(struct icmp_header) == 8);

// What a destination-unreachable code means to a socket.
struct icmp_err_entry {
	int error; // positive errno
	unsigned fatal;
};

// Defaults of the per-namespace settings.
#define ICMP_RATELIMIT_MS 1000
#define ICMP_RATEMASK_DEFAULT 0x1818
// Burst of the token bucket, in timeouts.
#define XRLIM_BURST_FACTOR 6
// Errors never exceed this many bytes.
#define ICMP_ERROR_MAX 576

EXTERN_C_BEGIN
extern const struct icmp_err_entry icmp_err_convert[NR_ICMP_UNREACH + 1];

// Handler of protocol 1; always consumes the packet.
int icmp_receive(struct skbuff *skb);
// Errors about skb (network-order info); may send nothing.
void icmp_send(struct skbuff *skb, int type, int code, u32 info);
// 1 when a rate-limited message may go now.
int xrlim_allow(struct dst *dst, int timeout);
// What an error about a packet of len bytes from its IP header on quotes,
// sent on a route of mtu bytes with optlen option bytes in the error's header.
unsigned icmp_quote_len(unsigned len, unsigned mtu, unsigned optlen);
// Counts OutMsgs and the type's out counter of a pushed ICMP packet.
void icmp_count_out_type(struct net_namespace *net, int type);
void icmp_discard_to_diverters(struct skbuff *skb);
// Start-up: the settings and the per-CPU control sockets of every
// namespace; a failure is the caller's to report.
[[nodiscard]] int icmp_init(void);
// Start-up of /proc/net/snmp, netstat and sockstat in every namespace.
[[nodiscard]] int ip_stats_files_start(void);
EXTERN_C_END
