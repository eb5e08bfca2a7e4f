#pragma once
// The PF_INET protocol records: the upper-protocol handlers that IPv4
// delivery dispatches to, and the socket switch that maps a socket type
// and protocol to a transport and its socket operations.
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/types.h>

struct skbuff;
struct transport_protocol;
struct socket_ops;

// The bits of inet_protocol.flags, for initialisers that set the byte whole.
#define INET_PROTO_NO_POLICY 0x1
#define INET_PROTO_NETNS_OK 0x2

// One upper-protocol handler, registered in inet_protocol_table by the
// protocol's number.
struct inet_protocol {
	int (*handler)(struct skbuff *skb);
	void (*err_handler)(struct skbuff *skb, u32 info);
	int (*gso_send_check)(struct skbuff *skb);
	struct skbuff *(*gso_segment)(struct skbuff *skb, int features);
	union {
		u8 flags;
		struct {
			u8 no_policy : 1; // delivery keeps the packet's tracking references
			u8 netns_ok : 1;  // accepts packets and sockets of any namespace
		};
	};
};

#define INET_PROTOS 256

// inet_protosw.flags
#define PROTOSW_F_REUSE 0x1     // new socks get the reuse flag
#define PROTOSW_F_PERMANENT 0x2 // never replaced or removed
#define PROTOSW_F_CONN_SOCK 0x4 // socks are connection socks

// One entry of the socket switch.
struct inet_protosw {
	struct list_head list; // in the list of its type
	u16 type;              // socket type
	u16 protocol;          // 0: any protocol
	struct transport_protocol *prot;
	const struct socket_ops *ops;
	int capability; // the creator must hold it; -1: none
	u8 no_check;
	u8 flags;
};

EXTERN_C_BEGIN
// The handler table (the packet path defines it; net/ip.h declares it
// too): readers take no lock, so a handler found stays callable until
// inet_del_protocol has returned.
extern const struct inet_protocol *inet_protocol_table[256];
// 0, or -1 when the slot is taken.
int inet_add_protocol(const struct inet_protocol *prot, unsigned char protocol);
// 0, or -1 when the slot holds another record; waits for readers either way.
int inet_del_protocol(const struct inet_protocol *prot, unsigned char protocol);

void inet_register_protosw(struct inet_protosw *p);
void inet_unregister_protosw(struct inet_protosw *p);
EXTERN_C_END
