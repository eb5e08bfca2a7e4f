// Boot-time IPv4 configuration: the "ip=", "nfsaddrs=" and "dhcpclass="
// options, and the reading of BOOTP vendor options into the result.
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/net.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/utsname.h>
#include "ipconfig_internal.h"

// Walks the options, calling fn(code, value, length) for each that lies
// wholly before end; 255 or an option reaching end stops the walk.
template <typename F> static void ipconfig_each_option(const u8 *opt, const u8 *end, F fn)
{
	while (opt < end && *opt != 255) {
		if (*opt == 0) {
			opt++;
			continue;
		}
		if (opt + 1 >= end)
			return;
		int len = opt[1];
		if (opt + 2 + len >= end)
			return;
		fn(opt[0], opt + 2, len);
		opt += 2 + len;
	}
}

static u32 ipconfig_get_addr(const u8 *v)
{
	u32 a;
	memcpy(&a, v, 4);
	return a;
}

EXTERN_C_BEGIN

constinit struct ipconfig_result ipconfig_conf = {
	.client = IPCONFIG_UNSET,
	.server = IPCONFIG_UNSET,
	.gateway = IPCONFIG_UNSET,
	.netmask = IPCONFIG_UNSET,
	.root_server = IPCONFIG_UNSET,
	.nameservers = {IPCONFIG_UNSET, IPCONFIG_UNSET, IPCONFIG_UNSET},
	.protos_used = 0,
	.root_path = {},
	.dns_domain = {},
};

constinit struct ipconfig_settings ipconfig_set __initdata = {
	.enabled = 0,
	.protos = IPCONFIG_ALL,
	.host_set = 0,
	.dev_name = {},
	.vendor_class = {},
};

int __init ipconfig_proto_name(const char *text)
{
	if (!strcmp(text, "on") || !strcmp(text, "any"))
		return 1;
	if (!strcmp(text, "dhcp")) {
		ipconfig_set.protos &= ~IPCONFIG_RARP;
		return 1;
	}
	if (!strcmp(text, "bootp")) {
		ipconfig_set.protos &= ~(IPCONFIG_RARP | IPCONFIG_DHCP);
		return 1;
	}
	if (!strcmp(text, "rarp")) {
		ipconfig_set.protos &= ~(IPCONFIG_BOOTP | IPCONFIG_DHCP);
		return 1;
	}
	if (!strcmp(text, "both")) {
		ipconfig_set.protos &= ~IPCONFIG_DHCP;
		return 1;
	}
	return 0;
}

// 0.0.0.0 in an address field means "not given".
static u32 __init ipconfig_field_addr(const char *text)
{
	u32 a = in_aton(text);
	return a ? a : IPCONFIG_UNSET;
}

int __init ipconfig_ip_option(char *text)
{
	// The fields are cut in a copy: the command line stays as it was.
	static char buf[COMMAND_LINE_SIZE] __initdata;
	ipconfig_set.enabled = 1;
	if (ipconfig_proto_name(text))
		return 1;
	if (!*text || !strcmp(text, "off") || !strcmp(text, "none")) {
		ipconfig_set.enabled = 0;
		return 1;
	}
	strlcpy(buf, text, sizeof(buf));
	char *field = buf;
	for (int num = 0; field && num < 7; num++) {
		char *next = strchr(field, ':');
		if (next)
			*next++ = 0;
		if (*field) {
			switch (num) {
			case 0: ipconfig_conf.client = ipconfig_field_addr(field); break;
			case 1: ipconfig_conf.server = ipconfig_field_addr(field); break;
			case 2: ipconfig_conf.gateway = ipconfig_field_addr(field); break;
			case 3: ipconfig_conf.netmask = ipconfig_field_addr(field); break;
			case 4: {
				struct new_utsname *u = &init_uts_ns.name;
				if (char *dot = strchr(field, '.')) {
					*dot = 0;
					strlcpy(u->domainname, dot + 1, sizeof(u->domainname));
				}
				strlcpy(u->nodename, field, sizeof(u->nodename));
				ipconfig_set.host_set = 1;
				break;
			}
			case 5: strlcpy(ipconfig_set.dev_name, field, sizeof(ipconfig_set.dev_name)); break;
			case 6:
				if (!ipconfig_proto_name(field) && ipconfig_conf.client == IPCONFIG_UNSET)
					ipconfig_set.enabled = 0;
				break;
			}
		}
		field = next;
	}
	return 1;
}

int __init ipconfig_dhcpclass_option(char *text)
{
	strlcpy(ipconfig_set.vendor_class, text, sizeof(ipconfig_set.vendor_class));
	if (strlen(text) >= sizeof(ipconfig_set.vendor_class))
		printk(KERN_WARNING "DHCP: vendorclass too long, truncated to \"%s\"\n", ipconfig_set.vendor_class);
	return 1;
}

__setup("ip=", ipconfig_ip_option);
__setup_param("nfsaddrs=", nfsaddrs, ipconfig_ip_option, 0);
__setup("dhcpclass=", ipconfig_dhcpclass_option);

int __init ipconfig_copy_string(char *dest, const char *src, int len, int size)
{
	if (len <= 0)
		return 0;
	int n = len < size - 1 ? len : size - 1;
	memcpy(dest, src, (size_t)n);
	dest[n] = 0;
	return 1;
}

u32 __init ipconfig_root_server_from_path(char *path)
{
	const char *p = path;
	for (int group = 0; group < 4; group++) {
		int digits = 0;
		while (*p >= '0' && *p <= '9' && digits < 4) {
			p++;
			digits++;
		}
		if (digits < 1 || digits > 3)
			return IPCONFIG_UNSET;
		if (group < 3 && *p++ != '.')
			return IPCONFIG_UNSET;
	}
	if (*p && *p != ':')
		return IPCONFIG_UNSET;
	char prefix[16];
	size_t n = (size_t)(p - path);
	memcpy(prefix, path, n);
	prefix[n] = 0;
	if (*p == ':')
		p++;
	memmove(path, p, strlen(p) + 1);
	return in_aton(prefix);
}

void __init ipconfig_scan_dhcp(const u8 *opt, const u8 *end, struct ipconfig_dhcp_scan *out)
{
	out->msg_type = 0;
	out->server_id = IPCONFIG_UNSET;
	ipconfig_each_option(opt, end, [out](int code, const u8 *v, int len) {
		if (code == 53 && len >= 1)
			out->msg_type = v[0];
		else if (code == 54 && len >= 4)
			out->server_id = ipconfig_get_addr(v);
	});
}

void __init ipconfig_apply_options(const u8 *opt, const u8 *end)
{
	struct ipconfig_result *c = &ipconfig_conf;
	struct new_utsname *u = &init_uts_ns.name;
	ipconfig_each_option(opt, end, [c, u](int code, const u8 *v, int len) {
		switch (code) {
		case 1:
			// Shorter masks and router lists carry no whole address.
			if (len >= 4 && c->netmask == IPCONFIG_UNSET)
				c->netmask = ipconfig_get_addr(v);
			break;
		case 3:
			if (len >= 4 && c->gateway == IPCONFIG_UNSET)
				c->gateway = ipconfig_get_addr(v);
			break;
		case 6:
			for (int i = 0; i < len / 4 && i < 3; i++)
				if (c->nameservers[i] == IPCONFIG_UNSET)
					c->nameservers[i] = ipconfig_get_addr(v + 4 * i);
			break;
		case 12:
			(void)ipconfig_copy_string(u->nodename, (const char *)v, len, __NEW_UTS_LEN);
			ipconfig_set.host_set = 1;
			break;
		case 15:
			(void)ipconfig_copy_string(c->dns_domain, (const char *)v, len, sizeof(c->dns_domain));
			break;
		case 17:
			if (!c->root_path[0])
				(void)ipconfig_copy_string(c->root_path, (const char *)v, len, sizeof(c->root_path));
			break;
		case 40:
			(void)ipconfig_copy_string(u->domainname, (const char *)v, len, __NEW_UTS_LEN);
			break;
		}
	});
}

EXTERN_C_END
