// Ethernet's cached headers: the layout the output path copies in front of
// a packet, the type that cannot be cached, and a changed destination.
#include <gtest/gtest.h>
#include <net/neighbour.h>
#include <quarn/etherdevice.h>
#include <quarn/string.h>
#include <cstdlib>
#include <vector>

// What the rest of eth.cpp calls; these tests never reach it.
extern "C" {
unsigned char *skb_push(struct skbuff *skb, unsigned int n) { abort(); }
unsigned char *skb_pull(struct skbuff *skb, unsigned int n) { abort(); }
struct netdevice *alloc_netdev_mq(int sizeof_priv, const char *name, void (*setup)(struct netdevice *),
				  unsigned int queue_count)
{
	abort();
}
int sprint_symbol(char *buffer, unsigned long address) { return 0; }
int arp_find(u8 *haddr, struct skbuff *skb) { abort(); }
}

namespace {

const u8 dev_mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
const u8 peer_mac[6] = {2, 0, 0, 0, 0, 0xfe};
const u8 new_mac[6] = {2, 0, 0, 0, 1, 0xfe};

// Zeroed records (the neighbour with room for its 4-byte key), the cache
// area filled with a marker.
struct fixture {
	struct netdevice &dev = *(struct netdevice *)calloc(1, sizeof(struct netdevice));
	struct neighbour &n = *(struct neighbour *)calloc(1, sizeof(struct neighbour) + 4);
	struct link_hdr_cache &hc = *(struct link_hdr_cache *)malloc(sizeof(struct link_hdr_cache));
	fixture(u16 protocol)
	{
		memset((void *)&hc, 0xee, sizeof(hc));
		memcpy(dev.address, dev_mac, 6);
		n.dev = &dev;
		memcpy(n.hw_addr, peer_mac, 6);
		hc.protocol = protocol;
		hc.len = 0;
	}
	~fixture()
	{
		free(&dev);
		free(&n);
		free(&hc);
	}
};

std::vector<u8> frame(const u8 *dst, u8 type_hi, u8 type_lo)
{
	std::vector<u8> v(dst, dst + 6);
	v.insert(v.end(), dev_mac, dev_mac + 6);
	v.push_back(type_hi);
	v.push_back(type_lo);
	return v;
}

TEST(EthHeaderCache, HeaderEndsTheFirstSixteenBytes)
{
	// Network-order protocols as the neighbour layer stores them.
	struct {
		u16 protocol;
		u8 hi, lo;
	} cases[] = {{0x0008, 0x08, 0x00}, {0x0608, 0x08, 0x06}, {0xdd86, 0x86, 0xdd}};
	for (const auto &c : cases) {
		fixture f(c.protocol);
		ASSERT_EQ(eth_header_cache(&f.n, &f.hc), 0);
		EXPECT_EQ(f.hc.len, ETH_HLEN);
		EXPECT_EQ(std::vector<u8>(f.hc.data + 2, f.hc.data + 16), frame(peer_mac, c.hi, c.lo));
		EXPECT_EQ(f.hc.data[16], 0xee); // nothing past the block
	}
}

TEST(EthHeaderCache, Type8023IsNotCached)
{
	fixture f(0x0100);
	EXPECT_EQ(eth_header_cache(&f.n, &f.hc), -1);
	EXPECT_EQ(f.hc.len, 0);
	EXPECT_EQ(f.hc.data[2], 0xee);
}

TEST(EthHeaderCache, UpdateChangesOnlyTheDestination)
{
	fixture f(0x0008);
	ASSERT_EQ(eth_header_cache(&f.n, &f.hc), 0);
	eth_header_cache_update(&f.hc, &f.dev, new_mac);
	EXPECT_EQ(std::vector<u8>(f.hc.data + 2, f.hc.data + 16), frame(new_mac, 0x08, 0x00));
	EXPECT_EQ(f.hc.len, ETH_HLEN);
}

} // namespace
