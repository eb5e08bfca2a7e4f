#pragma once
// The decisions of ARP that depend on nothing but their inputs, apart so
// that they are checked on their own.
#include <quarn/compiler.h>
#include <quarn/types.h>

EXTERN_C_BEGIN
// Whether a packet of hardware type hw and protocol proto (host order) is
// ARP for IPv4 on a device of type dev_type.
bool arp_hw_proto_ok(u16 dev_type, u16 hw, u16 proto);

// How arp_ignore judges a request: answer, refuse, or ask the address
// confirmation with the sender kept (subnet) or dropped, at scope.
enum arp_ignore_verdict { ARP_IGNORE_ANSWER, ARP_IGNORE_REFUSE, ARP_IGNORE_CONFIRM };
struct arp_ignore_rule {
	enum arp_ignore_verdict verdict;
	bool keep_sender;
	u8 scope;
};
struct arp_ignore_rule arp_ignore_rule_of(int mode);

// The probe of a neighbour with probes sent so far: to its known address
// (unicast), nothing, or broadcast.
enum arp_probe_kind { ARP_PROBE_UNICAST, ARP_PROBE_NONE, ARP_PROBE_BROADCAST };
enum arp_probe_kind arp_probe_kind_of(int probes, int ucast_solicit, int app_solicit);

// The state and update flags a received packet gives its sender's entry:
// replies to this host at link level confirm; the known address is kept
// while the entry is younger than its lock time.
struct arp_update { u8 state; u32 flags; };
struct arp_update arp_update_of(bool reply, bool to_host, unsigned long now, unsigned long updated,
				unsigned long locktime);

// The link address of a multicast group on a device of type dev_type,
// broadcast its broadcast address of addr_len bytes: 0, or -EINVAL when the
// type has none (dir 0).
int arp_mc_map(u32 addr, u8 *haddr, u16 dev_type, const u8 *broadcast, unsigned addr_len, int dir);

// /proc/net/arp and the get ioctl report these flags for a state.
int arp_state_to_flags(u8 state);
EXTERN_C_END
