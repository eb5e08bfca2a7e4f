// /proc/net/arp: the namespace's resolved neighbours, then its proxies.
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/netdevice.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/string.h>
#include "arp_rules.h"

namespace {

// At most this many link-address bytes are shown.
constexpr unsigned shown_hw_bytes = 9;

void *arp_seq_start(struct seq_file *seq, s64 *pos)
{
	return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

void format_ip(char *buf, size_t size, const void *key)
{
	const u8 *a = (const u8 *)key;
	snprintf(buf, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

void show_neigh(struct seq_file *seq, struct neighbour *n)
{
	struct netdevice *dev = n->dev;
	char ip[16], hw[3 * shown_hw_bytes + 1];
	format_ip(ip, sizeof(ip), n->key);
	read_lock_guard<irq_mode::save> g(n->lock);
	unsigned k = 0;
	for (unsigned j = 0; j < dev->addr_len && j < shown_hw_bytes; j++)
		k += (unsigned)snprintf(hw + k, sizeof(hw) - k, "%02x:", n->hw_addr[j]);
	hw[k ? k - 1 : 0] = 0;
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip, dev->type, arp_state_to_flags(n->state), hw,
		   dev->name);
}

void show_proxy(struct seq_file *seq, struct proxy_entry *pe)
{
	char ip[16];
	format_ip(ip, sizeof(ip), pe->key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip, 0, ATF_PUBL | ATF_PERM, "00:00:00:00:00:00",
		   pe->dev ? pe->dev->name : "*");
}

int arp_proc_show(struct seq_file *seq, void *v)
{
	if (v == NEIGH_SEQ_HEADER) {
		seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
		return 0;
	}
	auto *st = (struct neigh_walk_state *)seq->priv;
	if (st->flags & NEIGH_SEQ_IS_PROXY)
		show_proxy(seq, (struct proxy_entry *)v);
	else
		show_neigh(seq, (struct neighbour *)v);
	return 0;
}

const struct seq_operations arp_seq_ops = {
	.start = arp_seq_start,
	.stop = neigh_seq_stop,
	.next = neigh_seq_next,
	.show = arp_proc_show,
};

int arp_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &arp_seq_ops, sizeof(struct neigh_walk_state));
}

const struct file_operations arp_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = arp_seq_open,
	.release = seq_release_net,
};

int arp_net_init(struct net_namespace *net)
{
	return proc_net_fops_create(net, "arp", 0444, &arp_seq_fops) ? 0 : -ENOMEM;
}

void arp_net_exit(struct net_namespace *net) { proc_net_remove(net, "arp"); }

struct pernet_ops arp_net_ops = {.init = arp_net_init, .exit = arp_net_exit};

} // namespace

EXTERN_C_BEGIN
int arp_proc_start(void) { return register_pernet_subsys(&arp_net_ops); }
EXTERN_C_END
