#pragma once
// Boot-time IPv4 configuration: the state shared by its option parsers
// (ipconfig_options.cpp) and its exchange with servers (ipconfig.cpp).
#include <quarn/compiler.h>
#include <quarn/types.h>

#define IPCONFIG_UNSET 0xffffffffu

// Protocol bits of the enabled, possible and per-device masks.
#define IPCONFIG_BOOTP 0x001
#define IPCONFIG_RARP 0x002
#define IPCONFIG_DHCP 0x100
#define IPCONFIG_ALL (IPCONFIG_BOOTP | IPCONFIG_RARP | IPCONFIG_DHCP)

// What the configuration ends with; /proc/net/pnp reads it later, so it
// lives in ordinary memory. Addresses in network order.
struct ipconfig_result {
	u32 client, server, gateway, netmask;
	u32 root_server;
	u32 nameservers[3];
	u32 protos_used;
	char root_path[256];
	char dns_domain[64];
};

// The options' working state, used only while the system starts.
struct ipconfig_settings {
	int enabled;
	unsigned int protos; // enabled
	int host_set;
	char dev_name[16];
	char vendor_class[253];
};

// The options' values that the DHCP reply scan takes.
struct ipconfig_dhcp_scan {
	int msg_type; // 0 without option 53
	u32 server_id; // IPCONFIG_UNSET without a 4-byte option 54
};

EXTERN_C_BEGIN
extern struct ipconfig_result ipconfig_conf;
extern struct ipconfig_settings ipconfig_set;

int ipconfig_ip_option(char *text);
int ipconfig_dhcpclass_option(char *text);
int ipconfig_proto_name(const char *text);
int ipconfig_copy_string(char *dest, const char *src, int len, int size);
u32 ipconfig_root_server_from_path(char *path);
// The vendor area's options: from offset 4 (after the cookie) to end,
// which is where the IP datagram ends.
void ipconfig_scan_dhcp(const u8 *opt, const u8 *end, struct ipconfig_dhcp_scan *out);
void ipconfig_apply_options(const u8 *opt, const u8 *end);
EXTERN_C_END
