// The device layer's /proc/net files: dev, dev_mcast, softnet_stat, ptype.
#include <quarn/netdevice.h>
#include <net/net_namespace.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/kallsyms.h>
#include <quarn/kernel.h>
#include <quarn/proc_fs.h>
#include <quarn/rcupdate.h>
#include "dev_internal.h"

namespace {

constexpr int page_size = 4096;

// Text built whole into the page; the reader's offset is applied by /proc.
struct page_text {
	char *page;
	int len;
	// Once a piece has not fitted, all later ones are skipped, so no text follows a gap.
	bool full;
	void add(const char *fmt, ...) __printf(2, 3)
	{
		if (full)
			return;
		va_list ap;
		va_start(ap, fmt);
		int n = vsnprintf(page + len, (size_t)(page_size - len), fmt, ap);
		va_end(ap);
		// vsnprintf returns the length it wanted, without the final zero. At len 4090 there are 6
		// bytes left: 5 characters fit, while 6 set full. len then stays put, so the cut piece is
		// not part of the result.
		if (n >= page_size - len)
			full = true;
		else
			len += n;
	}
};

// Each read builds the text from the start, so the end is always reached and the whole length is
// returned.
int finish(page_text &t, int *eof)
{
	*eof = 1;
	return t.len;
}

int read_dev(char *page, char **start, loff_t off, int count, int *eof, void *data)
{
	page_text t = {page, 0, false};
	t.add("Inter-|   Receive                                                |  Transmit\n"
	      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
	      "colls carrier compressed\n");
	auto *net = (struct net_namespace *)data;
	read_lock_guard<irq_mode::bh> g(dev_base_lock);
	struct netdevice *dev;
	list_for_each_entry(dev, &net->dev_base_head, dev_list)
	{
		const struct netdev_stats *s = dev->op_get_stats(dev);
		// One call per device, so its line is there whole or not at all. Some columns are sums:
		// drop adds the missed packets, frame the length, overrun, CRC and frame errors. The last
		// three values, the VRF and the two management words, have no heading.
		t.add("%6s:%8llu %7llu %4lu %4lu %4lu %5lu %10lu %9lu %8llu %7llu %4lu %4lu %4lu %5lu %7lu %10lu %3u "
		      "%8u %8u\n",
		      dev->name, (unsigned long long)s->rx_bytes, (unsigned long long)s->rx_packets, s->rx_errors,
		      s->rx_dropped + s->rx_missed_errors, s->rx_fifo_errors,
		      s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors + s->rx_frame_errors,
		      s->rx_compressed, s->multicast, (unsigned long long)s->tx_bytes,
		      (unsigned long long)s->tx_packets, s->tx_errors, s->tx_dropped, s->tx_fifo_errors,
		      s->collisions,
		      s->tx_carrier_errors + s->tx_aborted_errors + s->tx_window_errors + s->tx_heartbeat_errors,
		      s->tx_compressed, dev->net->vrf_id, dev->mgmt_word_a, dev->mgmt_word_b);
	}
	return finish(t, eof);
}

int read_dev_mcast(char *page, char **start, loff_t off, int count, int *eof, void *data)
{
	page_text t = {page, 0, false};
	auto *net = (struct net_namespace *)data;
	read_lock_guard<irq_mode::bh> g(dev_base_lock);
	struct netdevice *dev;
	list_for_each_entry(dev, &net->dev_base_head, dev_list)
	{
		// Taken inside dev_base_lock, so code that holds an addr_list_lock must not go on to wait
		// for the device list's writer side.
		spin_bh_guard a(dev->addr_list_lock);
		for (struct dev_addr_entry *m = dev->mc_list; m; m = m->next) {
			// users includes the global mark: an address added once through the ioctl shows 1 and
			// 1.
			t.add("%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, m->users, m->gusers);
			for (int i = 0; i < m->addrlen; i++)
				t.add("%02x", m->addr[i]);
			t.add("\n");
		}
	}
	return finish(t, eof);
}

int read_softnet_stat(char *page, char **start, loff_t off, int count, int *eof, void *)
{
	page_text t = {page, 0, false};
	int cpu;
	// Only online processors get a line, so the line number need not be the processor number.
	for_each_online_cpu(cpu)
	{
		struct rx_cpu_stats *s = netdev_rx_stats(cpu);
		// The five fixed zeros keep the transmit collisions in the ninth column.
		t.add("%08x %08x %08x %08x %08x %08x %08x %08x %08x\n", s->received, s->dropped, s->squeezed, 0, 0, 0,
		      0, 0, s->tx_collisions);
	}
	return finish(t, eof);
}

void ptype_line(page_text &t, struct net_namespace *net, const struct ptype *pt, bool tap)
{
	// A handler bound to no device is listed in every namespace, a bound one only in its device's
	// own.
	if (pt->dev && pt->dev->net != net)
		return;
	// type is in network byte order: IPv4, held as 0x0008 on a little-endian machine, is swapped
	// to print as 0800.
	if (tap)
		t.add("ALL ");
	else
		t.add("%04x", (unsigned int)(u16)((pt->type >> 8) | (pt->type << 8)));
	t.add(" %-8s ", pt->dev ? pt->dev->name : "");
	unsigned long size, offset;
	char name[128], modname[64];
	// Zero means the symbol was found. A handler rcv at the start of its function in module foo
	// prints as ":foo:rcv+0x0", one outside a module as "rcv+0x0"; without a symbol the bare
	// pointer is printed.
	if (kallsyms_lookup_attrs((unsigned long)pt->func, &size, &offset, modname, name) == 0)
		t.add("%s%s%s%s+0x%lx\n", modname[0] ? ":" : "", modname, modname[0] ? ":" : "", name, offset);
	else
		t.add("[%p]\n", (void *)pt->func);
}

int read_ptype(char *page, char **start, loff_t off, int count, int *eof, void *data)
{
	page_text t = {page, 0, false};
	auto *net = (struct net_namespace *)data;
	t.add("Type Device      Function\n");
	// Lets the lists be walked without their lock; dev_remove_pack waits for such readers before
	// it returns.
	rcu_read_lock();
	struct list_head *head = ptype_tap_list();
	for (struct list_head *l = rcu_dereference(head->next); l != head; l = rcu_dereference(l->next))
		ptype_line(t, net, container_of(l, struct ptype, list), true);
	// The bound must match the 16 lists of ptype_base.
	for (int i = 0; i < 16; i++) {
		head = ptype_protocol_list(i);
		for (struct list_head *l = rcu_dereference(head->next); l != head; l = rcu_dereference(l->next))
			ptype_line(t, net, container_of(l, struct ptype, list), false);
	}
	rcu_read_unlock();
	return finish(t, eof);
}

} // namespace

// Both creation and removal go through this table, so a new file needs only an entry here.
constexpr struct {
	const char *name;
	read_proc_t *read;
} netdev_proc_files[] = {{"dev", read_dev}, {"softnet_stat", read_softnet_stat}, {"ptype", read_ptype},
			 {"dev_mcast", read_dev_mcast}};

int netdev_proc_net_init(struct net_namespace *net)
{
	// net goes along as the data pointer that the read functions cast back; softnet_stat ignores
	// it, its counters being per processor.
	for (auto &f : netdev_proc_files)
		if (!create_proc_read_entry(f.name, 0444, net->proc_net, f.read, net)) {
			netdev_proc_net_exit(net);
			return -ENOMEM;
		}
	return 0;
}

void netdev_proc_net_exit(struct net_namespace *net)
{
	for (auto &f : netdev_proc_files)
		remove_proc_entry(f.name, net->proc_net);
}
