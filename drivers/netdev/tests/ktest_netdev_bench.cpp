// eth0's per-frame figures, run only when named ("ktest=netdev_bench") on a
// datagram netdev whose local and remote ports are equal, so that every
// frame sent comes back: the send (dev_queue_xmit to the driver's kick, the
// call returning) and the frame out and back to a counting handler, for
// 60- and 1514-byte frames. Median TSC cycles under "-icount shift=0".
#include <quarn/etherdevice.h>
#include <net/net_namespace.h>
#include <quarn/delay.h>
#include <quarn/device.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/skbuff.h>
#include <quarn/sock.h>
#include <quarn/sort.h>
#include <quarn/string.h>
#include <asm/processor.h>

namespace {

constexpr int runs = 201;
u64 send_cost[runs], round_trip[runs];
volatile int frames_back;
volatile u64 back_at;

int count_frame(struct skbuff *skb, struct netdevice *, struct ptype *, struct netdevice *)
{
	back_at = rdtsc();
	frames_back = frames_back + 1;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

struct ptype counter = {.type = 0, .dev = nullptr, .func = count_frame, .af_packet_priv = nullptr, .list = {}};

int cmp_u64(const void *a, const void *b)
{
	u64 x = *(const u64 *)a, y = *(const u64 *)b;
	return x < y ? -1 : x > y;
}

u64 median(u64 *s, int n)
{
	sort(s, n, sizeof(s[0]), cmp_u64, nullptr);
	return s[n / 2];
}

struct skbuff *test_frame(struct netdevice *dev, int size)
{
	struct skbuff *skb = skb_new((unsigned int)size + 32, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve_head(skb, 32);
	memset(skb_put(skb, (unsigned int)size - ETH_HLEN), 0x5a, (size_t)size - ETH_HLEN);
	skb->dev = dev;
	skb->protocol = eth_htons(0x88b5);
	(void)eth_header(skb, dev, 0x88b5, dev->address, nullptr, (unsigned int)size - ETH_HLEN);
	return skb;
}

// Frames come back only a while after the open: the e1000 model takes
// none for a second after its receive control is written. Probes until
// one returns; the milliseconds that took, or -1.
int loop_comes_up(struct netdevice *dev)
{
	unsigned long start = jiffies, until = jiffies + 5 * HZ;
	while (time_before(jiffies, until)) {
		int before = frames_back;
		struct skbuff *skb = test_frame(dev, 60);
		if (!skb)
			return -1;
		(void)dev_queue_xmit(skb);
		unsigned long wait = jiffies + HZ / 20;
		while (frames_back == before && time_before(jiffies, wait))
			cpu_relax();
		if (frames_back != before)
			return (int)jiffies_to_msecs(jiffies - start);
	}
	return -1;
}

void frames_out_and_back(struct ktest *t)
{
	struct netdevice *dev = dev_get_by_name(&init_net, "eth0");
	if (!dev) {
		printk(KERN_INFO "bench: eth0 absent: skipped\n");
		return;
	}
	const char *driver = dev->parent && dev->parent->driver ? dev->parent->driver->name : "?";
	rtnl_lock();
	KEXPECT_EQ(t, dev_open(dev), 0);
	rtnl_unlock();
	for (int i = 0; i < 200 && !netif_carrier_ok(dev); i++)
		msleep(10);
	counter.type = eth_htons(0x88b5);
	counter.dev = dev;
	dev_add_pack(&counter);
	int ms = loop_comes_up(dev);
	KEXPECT(t, ms >= 0);
	printk(KERN_INFO "bench: %s loop up after %d ms\n", driver, ms);
	msleep(200); // late probes come back before anything is timed
	static const int sizes[] = {60, 1514};
	for (int size : sizes) {
		int n = 0, lost = 0;
		// A loop that does not bring frames back ends the run early.
		for (int i = 0; i < runs && lost < 5; i++) {
			struct skbuff *skb = test_frame(dev, size);
			if (!skb)
				break;
			int before = frames_back;
			u64 t0 = rdtsc();
			int r = dev_queue_xmit(skb);
			u64 t1 = rdtsc();
			unsigned long until = jiffies + HZ / 10;
			while (frames_back == before && time_before(jiffies, until))
				cpu_relax();
			if (r != NET_XMIT_SUCCESS || frames_back == before) {
				lost++;
				continue;
			}
			send_cost[n] = t1 - t0;
			round_trip[n] = back_at - t0;
			n++;
		}
		KEXPECT(t, n > runs / 2);
		if (!n)
			continue;
		printk(KERN_INFO "bench: %s %d-byte frame sent: median %llu cycles (%d runs)\n", driver, size,
		       (unsigned long long)median(send_cost, n), n);
		printk(KERN_INFO "bench: %s %d-byte frame out and back: median %llu cycles (%d runs)\n", driver, size,
		       (unsigned long long)median(round_trip, n), n);
	}
	dev_remove_pack(&counter);
	rtnl_lock();
	(void)dev_close(dev);
	rtnl_unlock();
	dev_put(dev);
}

} // namespace

KTEST_SUITE_EXPLICIT(netdev_bench, "netdev_bench", KTEST_LATE, {"eth0 frames out and back", frames_out_and_back});
