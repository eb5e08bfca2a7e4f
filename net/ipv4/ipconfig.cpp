// Boot-time IPv4 configuration: opens the candidate devices, asks BOOTP,
// DHCP or RARP servers (or takes the "ip=" values), then sets the chosen
// device's address and the default route, and shows the result in
// /proc/net/pnp.
#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <quarn/checksum.h>
#include <quarn/etherdevice.h>
#include <quarn/init.h>
#include <quarn/inet_abi.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/random.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/utsname.h>
#include "ipconfig_internal.h"

namespace {

constexpr u16 be16(u16 v) { return (u16)(v << 8 | v >> 8); }

// The octets of a network-order address, for "%u.%u.%u.%u".
#define IPQUAD(a) (unsigned)((a) & 0xff), (unsigned)((a) >> 8 & 0xff), (unsigned)((a) >> 16 & 0xff), \
		  (unsigned)((a) >> 24)

struct ipconfig_device {
	struct ipconfig_device *next;
	struct netdevice *dev;
	u16 saved_flags;
	u16 able;
	u32 xid;
};

// The request and reply datagram as it goes on the wire (network order).
struct [[gnu::packed]] bootp_packet {
	u8 ver_ihl, tos;
	u16 tot_len, id, frag_off;
	u8 ttl, protocol;
	u16 ip_check;
	u32 saddr, daddr;
	u16 source, dest, udp_len, udp_check;
	u8 op, htype, hlen, hops;
	u32 xid;
	u16 secs, flags;
	u32 client_ip, your_ip, server_ip, relay_ip;
	u8 hw_addr[16];
	u8 serv_name[64];
	u8 boot_file[128];
	u8 exten[312];
};
static_assert(sizeof(struct bootp_packet) == 576);
static_assert(__builtin_offsetof(struct bootp_packet, op) == 28);
static_assert(__builtin_offsetof(struct bootp_packet, exten) == 264);

constexpr u8 dhcp_cookie[4] = {99, 130, 83, 99};
constexpr unsigned bootp_fixed_udp = 8 + 236; // UDP header and the fixed BOOTP part

constinit struct ipconfig_device *ic_first_dev __initdata = nullptr;
constinit struct netdevice *ic_dev __initdata = nullptr;
constinit unsigned int ic_proto_have __initdata = 0;
// Written by the receive handlers, polled by the sending loop.
constinit volatile int ic_got_reply __initdata = 0;
constinit int ic_dhcp_msgtype __initdata = 0;
DEFINE_BH_SPINLOCK(ic_recv_lock);

int __init ipconfig_open_devices(void)
{
	struct ipconfig_device **last = &ic_first_dev;
	struct netdevice *dev;
	const char *name = ipconfig_set.dev_name;
	rtnl_lock();
	list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
		if ((dev->flags & IFF_LOOPBACK) && dev_change_flags(dev, dev->flags | IFF_UP) < 0)
			printk(KERN_ERR "IP-Config: Failed to open %s\n", dev->name);
	}
	list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
		if (dev->flags & IFF_LOOPBACK)
			continue;
		if (name[0] ? strcmp(dev->name, name) != 0
			    : !(dev->flags & (IFF_BROADCAST | IFF_POINTOPOINT)) || !strncmp(dev->name, "dummy", 5))
			continue;
		unsigned int able = 0;
		if (dev->mtu >= 364)
			able |= IPCONFIG_BOOTP;
		else
			printk(KERN_WARNING "DHCP/BOOTP: Ignoring device %s, MTU %d too small\n", dev->name, (int)dev->mtu);
		if (!(dev->flags & IFF_NOARP))
			able |= IPCONFIG_RARP;
		able &= ipconfig_set.protos;
		if (ipconfig_set.protos && !able)
			continue;
		unsigned int oflags = dev->flags;
		if (dev_change_flags(dev, oflags | IFF_UP) < 0) {
			printk(KERN_ERR "IP-Config: Failed to open %s\n", dev->name);
			continue;
		}
		auto *d = (struct ipconfig_device *)kmalloc(sizeof(struct ipconfig_device), GFP_KERNEL);
		if (!d) {
			rtnl_unlock();
			return -ENOMEM;
		}
		d->next = nullptr;
		d->dev = dev;
		d->saved_flags = (u16)oflags;
		d->able = (u16)able;
		d->xid = 0;
		if (able & IPCONFIG_BOOTP)
			get_random_bytes(&d->xid, sizeof(d->xid));
		*last = d;
		last = &d->next;
		ic_proto_have |= able;
	}
	rtnl_unlock();
	if (!ic_first_dev) {
		if (name[0])
			printk(KERN_ERR "IP-Config: Device `%s' not found.\n", name);
		else
			printk(KERN_ERR "IP-Config: No network devices available.\n");
		return -ENODEV;
	}
	return 0;
}

void __init ipconfig_close_devices(void)
{
	rtnl_lock();
	struct ipconfig_device *d = ic_first_dev;
	ic_first_dev = nullptr;
	while (d) {
		struct ipconfig_device *next = d->next;
		if (d->dev != ic_dev)
			(void)dev_change_flags(d->dev, d->saved_flags);
		kfree(d);
		d = next;
	}
	rtnl_unlock();
}

struct ipconfig_device *__init ipconfig_find(struct netdevice *dev)
{
	for (struct ipconfig_device *d = ic_first_dev; d; d = d->next)
		if (d->dev == dev)
			return d;
	return nullptr;
}

u8 *__init ipconfig_put_addr_option(u8 *e, u8 code, u32 addr)
{
	*e++ = code;
	*e++ = 4;
	memcpy(e, &addr, 4);
	return e + 4;
}

void __init ipconfig_fill_vendor(u8 *e)
{
	memcpy(e, dhcp_cookie, 4);
	e += 4;
	if (!(ipconfig_set.protos & IPCONFIG_DHCP)) {
		// Room for the server's answers: mask, routers, name servers,
		// host name, NIS domain, root path, then the message size 406.
		static const u8 layout[][2] = {{1, 4}, {3, 4}, {5, 8}, {12, 32}, {40, 32}, {17, 40}};
		for (const auto &opt : layout) {
			*e++ = opt[0];
			*e++ = opt[1];
			e += opt[1];
		}
		*e++ = 57;
		*e++ = 2;
		*e++ = 1;
		*e++ = 150;
		*e = 255;
		return;
	}
	bool request = ipconfig_conf.server != IPCONFIG_UNSET;
	*e++ = 53;
	*e++ = 1;
	*e++ = request ? 3 : 1;
	if (request) {
		e = ipconfig_put_addr_option(e, 54, ipconfig_conf.server);
		e = ipconfig_put_addr_option(e, 50, ipconfig_conf.client);
	}
	static const u8 wanted[] = {1, 3, 6, 12, 15, 17, 40};
	*e++ = 55;
	*e++ = sizeof(wanted);
	memcpy(e, wanted, sizeof(wanted));
	e += sizeof(wanted);
	if (size_t len = strlen(ipconfig_set.vendor_class)) {
		printk(KERN_INFO "DHCP: sending class identifier \"%s\"\n", ipconfig_set.vendor_class);
		*e++ = 60;
		*e++ = (u8)len;
		memcpy(e, ipconfig_set.vendor_class, len);
		e += len;
	}
	*e = 255;
}

u8 __init ipconfig_hw_type(struct netdevice *dev)
{
	if (dev->type < 256)
		return (u8)dev->type;
	if (dev->type == 800)
		return 6;
	if (dev->type == 774)
		return 1;
	printk("Unknown ARP type 0x%04x for device %s\n", dev->type, dev->name);
	return (u8)dev->type;
}

// Straight to the device: no route or address exists yet.
void __init ipconfig_bootp_send(struct ipconfig_device *d, unsigned long elapsed)
{
	struct netdevice *dev = d->dev;
	unsigned int head = (dev->hard_header_len & ~15u) + 16;
	struct skbuff *skb = alloc_skb(sizeof(struct bootp_packet) + head + 15, GFP_KERNEL);
	if (!skb)
		return;
	skb_reserve_head(skb, head);
	auto *b = (struct bootp_packet *)skb_put(skb, sizeof(struct bootp_packet));
	memset(b, 0, sizeof(*b));
	skb_reset_network_header(skb);
	b->ver_ihl = 0x45;
	b->tot_len = be16(sizeof(*b));
	b->frag_off = be16(0x4000);
	b->ttl = 64;
	b->protocol = 17;
	b->daddr = 0xffffffffu;
	b->ip_check = ip_fast_csum(b, 5);
	b->source = be16(68);
	b->dest = be16(67);
	b->udp_len = be16(sizeof(*b) - 20);
	b->op = 1;
	b->htype = ipconfig_hw_type(dev);
	b->hlen = dev->addr_len;
	memcpy(b->hw_addr, dev->address, dev->addr_len < 16 ? dev->addr_len : 16);
	b->secs = be16((u16)(elapsed / HZ));
	b->xid = d->xid;
	ipconfig_fill_vendor(b->exten);
	skb->dev = dev;
	skb->protocol = be16(ETH_P_IP);
	if (dev->header_ops &&
	    dev->header_ops->create(skb, dev, ETH_P_IP, dev->broadcast, dev->address, skb->len) < 0) {
		kfree_skb(skb);
		printk("E");
		return;
	}
	if (dev_queue_xmit(skb) < 0)
		printk("E");
}

// A private copy of a packet other handlers also hold, or none.
struct skbuff *__init ipconfig_unshare(struct skbuff *skb)
{
	if (!skb_is_shared(skb))
		return skb;
	struct skbuff *n = skb_clone(skb, GFP_ATOMIC);
	kfree_skb(skb);
	return n;
}

int __init ipconfig_bootp_receive(struct skbuff *skb, struct netdevice *dev, struct ptype *, struct netdevice *)
{
	if (dev->net != &init_net || skb->pkt_class == PACKET_OTHERHOST)
		goto drop;
	if (!(skb = ipconfig_unshare(skb)))
		return 1;
	{
		if (!pskb_may_pull(skb, 28))
			goto drop;
		auto *b = (const struct bootp_packet *)skb->data;
		if (b->ver_ihl != 0x45 || b->protocol != 17)
			goto drop;
		if (b->frag_off & be16(0x3fff)) {
			if (net_ratelimit())
				printk(KERN_ERR "DHCP/BOOTP: Ignoring fragmented reply.\n");
			goto drop;
		}
		unsigned int tot_len = be16(b->tot_len), udp_len = be16(b->udp_len);
		if (skb->len < tot_len || ip_fast_csum(b, 5) || b->source != be16(67) || b->dest != be16(68) ||
		    tot_len < udp_len + 20 || udp_len < bootp_fixed_udp)
			goto drop;
		if (!pskb_may_pull(skb, tot_len))
			goto drop;
		b = (const struct bootp_packet *)skb->data;
		const u8 *vend = (const u8 *)b + __builtin_offsetof(struct bootp_packet, exten);
		unsigned int vend_len = udp_len - bootp_fixed_udp;
		const u8 *end = (const u8 *)b + tot_len;

		spin_bh_guard g(ic_recv_lock);
		struct ipconfig_device *d;
		if (ic_got_reply || !(d = ipconfig_find(dev)))
			goto drop;
		if (b->op != 2 || b->xid != d->xid) {
			if (net_ratelimit())
				printk(KERN_ERR "DHCP/BOOTP: Reply not for us, op[%x] xid[%x]\n", b->op, b->xid);
			goto drop;
		}
		u32 server_ip = b->server_ip;
		if (vend_len >= 4 && !memcmp(vend, dhcp_cookie, 4)) {
			if (ipconfig_set.protos & IPCONFIG_DHCP) {
				struct ipconfig_dhcp_scan scan;
				ipconfig_scan_dhcp(vend + 4, end, &scan);
				switch (scan.msg_type) {
				case 2: // offer: the first one is taken
					if (ipconfig_conf.client != IPCONFIG_UNSET)
						goto drop;
					ipconfig_conf.client = b->your_ip;
					ipconfig_conf.server = scan.server_id;
					if (scan.server_id != IPCONFIG_UNSET)
						server_ip = scan.server_id;
					break;
				case 5: // acknowledge
					if (memcmp(dev->address, b->hw_addr, dev->addr_len < 16 ? dev->addr_len : 16))
						goto drop;
					break;
				default: // a refusal starts over with a discover
					ipconfig_conf.client = IPCONFIG_UNSET;
					ipconfig_conf.server = IPCONFIG_UNSET;
					goto drop;
				}
				ic_dhcp_msgtype = scan.msg_type;
			}
			ipconfig_apply_options(vend + 4, end);
		}
		ipconfig_conf.client = b->your_ip;
		ipconfig_conf.server = server_ip;
		if (ipconfig_conf.gateway == IPCONFIG_UNSET && b->relay_ip)
			ipconfig_conf.gateway = b->relay_ip;
		ic_dev = dev;
		if (ipconfig_conf.nameservers[0] == IPCONFIG_UNSET)
			ipconfig_conf.nameservers[0] = ipconfig_conf.server;
		ic_got_reply = IPCONFIG_BOOTP;
	}
drop:
	kfree_skb(skb);
	return 0;
}

int __init ipconfig_rarp_receive(struct skbuff *skb, struct netdevice *dev, struct ptype *, struct netdevice *)
{
	if (dev->net != &init_net)
		goto drop;
	if (!(skb = ipconfig_unshare(skb)))
		return 1;
	{
		if (!pskb_may_pull(skb, sizeof(struct arp_header)))
			goto drop;
		auto *h = (const struct arp_header *)skb->data;
		if (h->hw_len != dev->addr_len || be16(h->hw_type) != dev->type || h->op != be16(ARPOP_RREPLY) ||
		    h->proto != be16(ETH_P_IP))
			goto drop;
		unsigned int alen = dev->addr_len;
		if (!pskb_may_pull(skb, arp_packet_len(alen)))
			goto drop;
		const u8 *sha = skb->data + sizeof(struct arp_header);
		const u8 *tha = sha + alen + 4;
		u32 sip, tip;
		memcpy(&sip, sha + alen, 4);
		memcpy(&tip, tha + alen, 4);

		spin_bh_guard g(ic_recv_lock);
		if (ic_got_reply || !ipconfig_find(dev))
			goto drop;
		if (memcmp(tha, dev->address, alen))
			goto drop;
		if (ipconfig_conf.server != IPCONFIG_UNSET && ipconfig_conf.server != sip)
			goto drop;
		ipconfig_conf.server = sip;
		ic_dev = dev;
		if (ipconfig_conf.client == IPCONFIG_UNSET)
			ipconfig_conf.client = tip;
		ic_got_reply = IPCONFIG_RARP;
	}
drop:
	kfree_skb(skb);
	return 0;
}

constinit struct ptype bootp_ptype __initdata = {
	.type = be16(ETH_P_IP),
	.dev = nullptr,
	.func = ipconfig_bootp_receive,
	.af_packet_priv = nullptr,
	.list = {},
};

constinit struct ptype rarp_ptype __initdata = {
	.type = be16(ETH_P_RARP),
	.dev = nullptr,
	.func = ipconfig_rarp_receive,
	.af_packet_priv = nullptr,
	.list = {},
};

int __init ipconfig_exchange(void)
{
	unsigned int want = ipconfig_set.protos, have = ic_proto_have;
	if (!want) {
		printk(KERN_ERR "IP-Config: Incomplete network configuration information.\n");
		return -1;
	}
	if ((want & IPCONFIG_BOOTP) && !(have & IPCONFIG_BOOTP))
		printk(KERN_ERR "DHCP/BOOTP: No suitable device found.\n");
	if ((want & IPCONFIG_RARP) && !(have & IPCONFIG_RARP))
		printk(KERN_ERR "RARP: No suitable device found.\n");
	if (!have)
		return -1;
	bool bootp = have & IPCONFIG_BOOTP, rarp = have & IPCONFIG_RARP;
	if (bootp) {
		for (u32 &ns : ipconfig_conf.nameservers)
			ns = IPCONFIG_UNSET;
		dev_add_pack(&bootp_ptype);
	}
	if (rarp)
		dev_add_pack(&rarp_ptype);
	printk(KERN_NOTICE "Sending %s%s%s requests .", bootp ? (want & IPCONFIG_DHCP ? "DHCP" : "BOOTP") : "",
	       bootp && rarp ? " and " : "", rarp ? "RARP" : "");

	unsigned long start = jiffies;
	u64 r;
	get_random_bytes(&r, sizeof(r));
	unsigned long timeout = 2000 + (unsigned long)(r % 1000);
	int rounds = 6;
	struct ipconfig_device *d = ic_first_dev;
	for (;;) {
		if (bootp && (d->able & IPCONFIG_BOOTP))
			ipconfig_bootp_send(d, jiffies - start);
		if (rarp && (d->able & IPCONFIG_RARP))
			arp_send(ARPOP_RREQUEST, ETH_P_RARP, 0, d->dev, 0, nullptr, d->dev->address, d->dev->address);
		unsigned long wait_start = jiffies, limit = d->next ? 500 : timeout;
		while (time_before(jiffies, wait_start + limit) && !ic_got_reply)
			schedule_timeout_uninterruptible(1);
		if ((ic_got_reply & IPCONFIG_BOOTP) && (want & IPCONFIG_DHCP) && ic_dhcp_msgtype != 5) {
			// An offer: ask for it (the server is known now) on the same device.
			printk(",");
			ic_got_reply = 0;
			continue;
		}
		if (ic_got_reply) {
			printk(" OK\n");
			break;
		}
		if ((d = d->next) != nullptr)
			continue;
		if (!--rounds) {
			printk(" timed out!\n");
			break;
		}
		d = ic_first_dev;
		timeout = timeout * 7 / 4 < 30000 ? timeout * 7 / 4 : 30000;
		printk(".");
	}
	if (bootp)
		dev_remove_pack(&bootp_ptype);
	if (rarp)
		dev_remove_pack(&rarp_ptype);
	if (!ic_got_reply) {
		ipconfig_conf.client = IPCONFIG_UNSET;
		return -1;
	}
	printk("IP-Config: Got %s answer from %u.%u.%u.%u, ",
	       ic_got_reply & IPCONFIG_RARP ? "RARP" : want & IPCONFIG_DHCP ? "DHCP" : "BOOTP",
	       IPQUAD(ipconfig_conf.server));
	printk("my address is %u.%u.%u.%u\n", IPQUAD(ipconfig_conf.client));
	return 0;
}

// The start-up thread runs with the kernel address limit, so the ioctl
// bodies read these kernel records as they would a program's.
int __init ipconfig_addr_ioctl(unsigned int cmd, struct inet_ifreq_record *req)
{
	return inet_addr_ioctl(&init_net, cmd, req);
}

int __init ipconfig_set_addr(unsigned int cmd, u32 addr, const char *what)
{
	struct inet_ifreq_record req;
	memset(&req, 0, sizeof(req));
	strlcpy(req.name, ic_dev->name, sizeof(req.name));
	req.addr.family = 2;
	req.addr.addr = addr;
	if (int err = ipconfig_addr_ioctl(cmd, &req); err < 0) {
		printk(KERN_ERR "IP-Config: Unable to set interface %s (%d).\n", what, err);
		return -1;
	}
	return 0;
}

int __init ipconfig_apply(void)
{
	struct ipconfig_result *c = &ipconfig_conf;
	u32 addr = ipconfig_root_server_from_path(c->root_path);
	if (addr != IPCONFIG_UNSET && c->root_server == IPCONFIG_UNSET)
		c->root_server = addr;
	if (!ipconfig_set.host_set)
		snprintf(init_uts_ns.name.nodename, sizeof(init_uts_ns.name.nodename), "%u.%u.%u.%u",
			 IPQUAD(c->client));
	if (c->root_server == IPCONFIG_UNSET)
		c->root_server = c->server;
	if (c->netmask == IPCONFIG_UNSET) {
		u8 first = (u8)(c->client & 0xff);
		if (!(first & 0x80))
			c->netmask = 0x000000ffu;
		else if ((first & 0xc0) == 0x80)
			c->netmask = 0x0000ffffu;
		else if ((first & 0xe0) == 0xc0)
			c->netmask = 0x00ffffffu;
		else {
			printk(KERN_ERR "IP-Config: Unable to guess netmask for address %u.%u.%u.%u\n", IPQUAD(c->client));
			return -1;
		}
		printk("IP-Config: Guessing netmask %u.%u.%u.%u\n", IPQUAD(c->netmask));
	}
	ipconfig_close_devices();
	if (ipconfig_set_addr(0x8916, c->client, "address") || ipconfig_set_addr(0x891c, c->netmask, "netmask") ||
	    ipconfig_set_addr(0x891a, c->client | ~c->netmask, "broadcast address"))
		return -1;
	if (c->gateway != IPCONFIG_UNSET) {
		if ((c->gateway ^ c->client) & c->netmask) {
			printk(KERN_ERR "IP-Config: Gateway not on directly connected network.\n");
			return -1;
		}
		struct rtentry_record rt;
		memset(&rt, 0, sizeof(rt));
		rt.rt_dst.family = rt.rt_gateway.family = rt.rt_genmask.family = 2;
		rt.rt_gateway.addr = c->gateway;
		rt.rt_flags = RTF_UP | RTF_GATEWAY;
		// The kernel address limit lets the route ioctl read this record.
		if (int err = ip_route_ioctl(&init_net, 0x890b, &rt); err < 0) {
			printk(KERN_ERR "IP-Config: Cannot add default route (%d).\n", err);
			return -1;
		}
	}
	c->protos_used = (u32)ic_got_reply | (ipconfig_set.protos & IPCONFIG_DHCP);
	printk("IP-Config: Complete:");
	printk("\n     device=%s", ic_dev->name);
	printk(", addr=%u.%u.%u.%u", IPQUAD(c->client));
	printk(", mask=%u.%u.%u.%u", IPQUAD(c->netmask));
	printk(", gw=%u.%u.%u.%u", IPQUAD(c->gateway));
	printk(",\n     host=%s, domain=%s, nis-domain=%s", init_uts_ns.name.nodename, c->dns_domain,
	       init_uts_ns.name.domainname);
	printk(",\n     bootserver=%u.%u.%u.%u", IPQUAD(c->server));
	printk(", rootserver=%u.%u.%u.%u", IPQUAD(c->root_server));
	printk(", rootpath=%s", c->root_path);
	printk("\n");
	return 0;
}

int pnp_proc_show(struct seq_file *m, void *)
{
	const struct ipconfig_result *c = &ipconfig_conf;
	if (!(c->protos_used & 0xff))
		seq_puts(m, "#MANUAL\n");
	else
		seq_printf(m, "#PROTO: %s\n",
			   c->protos_used & IPCONFIG_RARP ? "RARP" : c->protos_used & IPCONFIG_DHCP ? "DHCP" : "BOOTP");
	if (c->dns_domain[0])
		seq_printf(m, "domain %s\n", c->dns_domain);
	for (u32 ns : c->nameservers)
		if (ns != IPCONFIG_UNSET)
			seq_printf(m, "nameserver %u.%u.%u.%u\n", IPQUAD(ns));
	if (c->server != IPCONFIG_UNSET)
		seq_printf(m, "bootserver %u.%u.%u.%u\n", IPQUAD(c->server));
	return 0;
}

int pnp_proc_open(struct inode *, struct file *file) { return single_open(file, pnp_proc_show, nullptr); }

const struct file_operations pnp_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pnp_proc_open,
	.release = single_release,
};

} // namespace

extern "C" int __init ipconfig_autoconfigure(void)
{
	(void)proc_net_fops_create(&init_net, "pnp", 0444, &pnp_proc_fops);
	if (!ipconfig_set.enabled)
		return 0;
	for (int attempts = 2;;) {
		msleep(500);
		if (ipconfig_open_devices() < 0)
			return -1;
		msleep(1000);
		if (ipconfig_conf.client != IPCONFIG_UNSET && ic_first_dev && !ic_first_dev->next) {
			ic_dev = ic_first_dev->dev;
			break;
		}
		if (ipconfig_exchange() == 0)
			break;
		ipconfig_close_devices();
		if (!--attempts) {
			printk(KERN_ERR "IP-Config: Auto-configuration of network failed.\n");
			return -1;
		}
		printk(KERN_ERR "IP-Config: Reopening network devices...\n");
	}
	return ipconfig_apply();
}
late_initcall_sync(ipconfig_autoconfigure);
