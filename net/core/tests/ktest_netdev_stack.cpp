// Stacked devices: an upper device's address lists following its lower
// device's, the bonding master link, and large receive turned off.
#include <quarn/etherdevice.h>
#include <quarn/ethtool.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/netdevice.h>
#include <quarn/skbuff.h>
#include <quarn/string.h>

namespace {

struct stack_priv {
	int reloads;
	u32 ethtool_flags;
	int set_flags_calls;
};

int drop_xmit(struct skbuff *skb, struct netdevice *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

void count_reload(struct netdevice *dev) { ((stack_priv *)netdev_priv(dev))->reloads++; }

u32 get_flags(struct netdevice *dev) { return ((stack_priv *)netdev_priv(dev))->ethtool_flags; }

int set_flags(struct netdevice *dev, u32 data)
{
	auto *p = (stack_priv *)netdev_priv(dev);
	p->set_flags_calls++;
	p->ethtool_flags = data;
	dev->features = (dev->features & ~(u64)NETIF_F_LRO) | (data & NETIF_F_LRO);
	return 0;
}

const struct ethtool_ops flag_ops = {.get_flags = get_flags, .set_flags = set_flags};

void stack_setup(struct netdevice *dev)
{
	ether_setup(dev);
	dev->op_xmit = drop_xmit;
	dev->op_set_rx_mode = count_reload;
	static const u8 mac[6] = {0x02, 0, 0, 0, 0x51, 0x52};
	memcpy(dev->address, mac, 6);
}

struct netdevice *new_dev(const char *name)
{
	struct netdevice *dev = alloc_netdev(sizeof(stack_priv), name, stack_setup);
	if (dev && register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

void drop_dev(struct netdevice *dev)
{
	unregister_netdev(dev);
	free_netdev(dev);
}

template <int n> void drop_all(struct netdevice *(&devs)[n])
{
	for (struct netdevice *d : devs)
		if (d)
			drop_dev(d);
}

const struct dev_addr_entry *find(const struct dev_addr_entry *list, const u8 *addr)
{
	for (; list; list = list->next)
		if (list->addrlen == 6 && !memcmp(list->addr, addr, 6))
			return list;
	return nullptr;
}

int users(const struct dev_addr_entry *list, const u8 *addr)
{
	const struct dev_addr_entry *e = find(list, addr);
	return e ? e->users : 0;
}

int mc_sync(struct netdevice *to, struct netdevice *from)
{
	spin_bh_guard g(from->addr_list_lock);
	return dev_mc_sync(to, from);
}

void sync_follows_the_lower_list_and_unsync_takes_it_back(struct ktest *t)
{
	struct netdevice *lower = new_dev("ktslo"), *upper = new_dev("ktsup");
	struct netdevice *all[] = {upper, lower};
	KEXPECT(t, lower && upper);
	if (!lower || !upper) {
		drop_all(all);
		return;
	}
	auto *up = (stack_priv *)netdev_priv(upper);
	static const u8 a[6] = {0x01, 0, 0x5e, 0x7f, 0x11, 1}, b[6] = {0x01, 0, 0x5e, 0x7f, 0x11, 2};
	rtnl_lock();
	KEXPECT_EQ(t, dev_change_flags(upper, upper->flags | IFF_UP), 0);
	KEXPECT_EQ(t, dev_mc_add(lower, a, 6, 0), 0);
	KEXPECT_EQ(t, dev_mc_add(lower, b, 6, 0), 0);
	// The upper device joined b on its own as well.
	KEXPECT_EQ(t, dev_mc_add(upper, b, 6, 0), 0);

	int reloads = up->reloads;
	KEXPECT_EQ(t, mc_sync(upper, lower), 0);
	KEXPECT_EQ(t, up->reloads, reloads + 1);
	int own = upper->mc_count - 1; // the upper's own entries (b and what its start joined)
	KEXPECT_EQ(t, users(upper->mc_list, a), 1);
	KEXPECT_EQ(t, users(upper->mc_list, b), 2);
	KEXPECT_EQ(t, users(lower->mc_list, a), 2);
	// Again: nothing new to copy.
	KEXPECT_EQ(t, mc_sync(upper, lower), 0);
	KEXPECT_EQ(t, users(upper->mc_list, a), 1);
	KEXPECT_EQ(t, users(upper->mc_list, b), 2);

	// The owner leaves a: the next sync takes it from both lists.
	KEXPECT_EQ(t, dev_mc_delete(lower, a, 6, 0), 0);
	KEXPECT_EQ(t, users(lower->mc_list, a), 1);
	KEXPECT_EQ(t, mc_sync(upper, lower), 0);
	KEXPECT(t, !find(lower->mc_list, a) && !find(upper->mc_list, a));
	KEXPECT_EQ(t, upper->mc_count, own);

	// Unsync takes the copy of b back; the upper's own reference stays.
	reloads = up->reloads;
	dev_mc_unsync(upper, lower);
	KEXPECT_EQ(t, up->reloads, reloads + 1);
	KEXPECT_EQ(t, users(upper->mc_list, b), 1);
	const struct dev_addr_entry *lb = find(lower->mc_list, b);
	KEXPECT(t, lb && lb->users == 1 && !lb->synced);

	// The unicast lists follow the same way.
	static const u8 u[6] = {0x02, 0, 0, 0, 0x33, 0x44};
	KEXPECT_EQ(t, dev_unicast_add(lower, u, 6), 0);
	{
		spin_bh_guard g(lower->addr_list_lock);
		KEXPECT_EQ(t, dev_unicast_sync(upper, lower), 0);
	}
	KEXPECT_EQ(t, upper->uc_count, 1);
	KEXPECT_EQ(t, users(lower->uc_list, u), 2);
	dev_unicast_unsync(upper, lower);
	KEXPECT_EQ(t, upper->uc_count, 0);
	KEXPECT_EQ(t, users(lower->uc_list, u), 1);

	KEXPECT_EQ(t, dev_unicast_delete(lower, u, 6), 0);
	KEXPECT_EQ(t, dev_mc_delete(lower, b, 6, 0), 0);
	KEXPECT_EQ(t, dev_mc_delete(upper, b, 6, 0), 0);
	KEXPECT(t, !find(lower->mc_list, b) && !find(upper->mc_list, b) && !lower->uc_list && !upper->uc_list);
	rtnl_unlock();
	drop_all(all);
}

void a_slave_takes_one_master(struct ktest *t)
{
	struct netdevice *slave = new_dev("ktsl"), *m1 = new_dev("ktm1"), *m2 = new_dev("ktm2");
	struct netdevice *all[] = {slave, m1, m2};
	KEXPECT(t, slave && m1 && m2);
	if (!slave || !m1 || !m2) {
		drop_all(all);
		return;
	}
	int refs = atomic_read(&m1->refcnt);
	rtnl_lock();
	KEXPECT_EQ(t, netdev_set_master(slave, m1), 0);
	KEXPECT(t, slave->master == m1 && (slave->flags & IFF_SLAVE));
	KEXPECT_EQ(t, atomic_read(&m1->refcnt), refs + 1);
	KEXPECT_EQ(t, netdev_set_master(slave, m2), -EBUSY);
	KEXPECT(t, slave->master == m1);
	KEXPECT_EQ(t, netdev_set_master(slave, nullptr), 0);
	KEXPECT(t, !slave->master && !(slave->flags & IFF_SLAVE));
	KEXPECT_EQ(t, atomic_read(&m1->refcnt), refs);
	rtnl_unlock();
	drop_all(all);
}

void large_receive_is_turned_off(struct ktest *t)
{
	struct netdevice *dev = new_dev("ktlro"), *plain = new_dev("ktnolro");
	struct netdevice *all[] = {dev, plain};
	KEXPECT(t, dev && plain);
	if (!dev || !plain) {
		drop_all(all);
		return;
	}
	auto *p = (stack_priv *)netdev_priv(dev);
	dev->ethtool_ops = &flag_ops;
	p->ethtool_flags = 0x8000 | 0x1;
	dev->features |= NETIF_F_LRO;
	dev_disable_lro(dev);
	KEXPECT_EQ(t, p->set_flags_calls, 1);
	KEXPECT_EQ(t, p->ethtool_flags, 0x1u);
	KEXPECT(t, !(dev->features & NETIF_F_LRO));
	// Off already: not asked again. Without the operations: nothing.
	dev_disable_lro(dev);
	KEXPECT_EQ(t, p->set_flags_calls, 1);
	dev_disable_lro(plain);
	drop_all(all);
}

} // namespace

KTEST_SUITE(netdev_stack, "netdev_stack", KTEST_LATE,
	    {"sync follows the lower list and unsync takes it back",
	     sync_follows_the_lower_list_and_unsync_takes_it_back},
	    {"a slave takes one master", a_slave_takes_one_master},
	    {"large receive is turned off", large_receive_is_turned_off});
