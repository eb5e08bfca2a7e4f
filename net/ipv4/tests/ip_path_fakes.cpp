// Fakes for the packet-path host tests: ICMP, routes, settings, timers,
// the namespace and its sysctls.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/kstrdup.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/netdevice.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>
#include <quarn/time.h>
#include <quarn/timer.h>
#include "ip_path_fakes.h"

namespace ip_fake {
std::vector<sent_icmp> icmp;
struct rt_cache_entry route;
std::vector<u32> local_addrs;
bool cap_net_raw;
// Network order as a little-endian host stores it: the bytes in memory are 0a 00 01 01.
u32 picked_source = 0x0101000a; // 10.0.1.1
// Null until a test sets it, and lookups by index then find nothing.
struct netdevice *device;
unsigned char page_bytes[4096];
} // namespace ip_fake

extern "C" {
volatile unsigned long jiffies = 100000;
unsigned long totalram_pages = 1 << 16;
int net_msg_warn = 0;
struct net_namespace init_net;

// Nothing is sent; the type, code and info are kept in order for the test to check.
void icmp_send(struct skbuff *skb, int type, int code, u32 info) { ip_fake::icmp.push_back({type, code, info}); }
int inet_addr_type(struct net_namespace *net, u32 addr)
{
	auto &l = ip_fake::local_addrs;
	return std::find(l.begin(), l.end(), addr) != l.end() ? RTN_LOCAL : RTN_UNICAST;
}
int capable(int cap) { return ip_fake::cap_net_raw; }
struct timespec current_kernel_time(void) { return {3600, 5000000}; }
// Ignores the route and copies bytes, since addr may point into a header at an odd alignment.
void route_pick_source_address(u8 *addr, struct rt_cache_entry *rt) { memcpy(addr, &ip_fake::picked_source, 4); }
// Input routing fails every time, so a test that needs a route has to attach it to the packet
// itself.
int ip_route_input(struct skbuff *skb, u32 daddr, u32 saddr, u8 tos, struct netdevice *dev) { return -ENETUNREACH; }

// Timers never fire by themselves; a test runs a handler when it wants.
void get_random_bytes(void *buf, int nbytes) { memset(buf, 0x5a, nbytes); }

struct inet_peer *inet_peer_lookup(u32 daddr, int create) { return nullptr; }
void inet_peer_release(struct inet_peer *p) {}
struct netdevice *dev_get_by_index(struct net_namespace *net, int ifindex)
{
	struct netdevice *dev = ip_fake::device;
	// There is a single device, and it answers to its own index alone. A hit takes a reference
	// that the caller must drop.
	if (!dev || dev->ifindex != ifindex)
		return nullptr;
	dev_hold(dev);
	return dev;
}

struct ctl_table_header *register_net_sysctl_table(struct net_namespace *net, const struct ctl_path *path,
						   struct ctl_table *table)
{
	// The address merely serves as a non-null handle, the same for each registration, and must not
	// be read as a real header.
	static int header;
	return (struct ctl_table_header *)&header;
}
struct ctl_table_header *register_net_sysctl_rotable(const struct ctl_path *path, struct ctl_table *table)
{
	return register_net_sysctl_table(nullptr, path, table);
}
void unregister_net_sysctl_table(struct ctl_table_header *header) {}
int proc_dointvec_jiffies(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			  long long *ppos)
{
	return 0;
}
int sysctl_jiffies(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp, void *newval,
		   size_t newlen)
{
	return 0;
}
void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc(len, gfp);
	// A failed allocation is passed on as null, with nothing copied.
	if (p)
		memcpy(p, src, len);
	return p;
}

// One generic slot, the fragment state's, in the one namespace.
int register_pernet_gen_device(int *id, struct pernet_ops *ops)
{
	*id = 1;
	// Made on the first registration and kept, so a later one reuses the slot. The extra
	// sizeof(void *) is room for ptr[0].
	if (!init_net.gen) {
		init_net.gen = (struct net_generic *)kzalloc(sizeof(struct net_generic) + sizeof(void *), GFP_KERNEL);
		init_net.gen->len = 1;
	}
	return ops->init(&init_net);
}
int net_assign_generic(struct net_namespace *net, int id, void *data)
{
	// Ids start at 1, so id 1 lands in ptr[0], the one slot allocated above.
	net->gen->ptr[id - 1] = data;
	return 0;
}

// Pages the datagram path allocates get bytes of their own, freed with
// their last reference; any other page (a test's) is page_bytes.
static std::map<const struct page *, unsigned char *> fake_pages;
struct page *alloc_pages_node_zonelist(gfp_t gfp, unsigned int order)
{
	auto *page = (struct page *)calloc(1, sizeof(struct page));
	atomic_set(&page->ref_count, 1);
	// The page record and its bytes are separate blocks, joined only by this map; order 1 gives
	// 8192 zeroed bytes.
	fake_pages[page] = (unsigned char *)calloc(1, 4096ul << order);
	return page;
}
void *page_address(const struct page *page)
{
	auto it = fake_pages.find(page);
	// A page that the map doesn't know shares page_bytes with every other such page, so writing
	// through one shows in them all.
	return it != fake_pages.end() ? it->second : ip_fake::page_bytes;
}
// Linear data has no page records here (only scatter lists ask).
struct page *virt_to_page(const void *addr) { return (struct page *)((unsigned long)addr & ~4095ul); }
void put_page(struct page *page)
{
	auto it = fake_pages.find(page);
	// A test's own page is left alone, count included. For a page from the map, the last reference
	// frees the bytes first, then the entry, then the record.
	if (it == fake_pages.end() || !atomic_dec_and_test(&page->ref_count))
		return;
	free(it->second);
	fake_pages.erase(it);
	free(page);
}

void sock_own_wbuf(struct skbuff *skb, struct sock *sk) {}
void sock_hold(struct sock *sk) {}
} // extern "C"

// Counts allocated pages whose last reference is still held, so a test can expect it to fall back
// to its earlier value once the packets are freed.
size_t ip_fake::pages_live() { return fake_pages.size(); }
