// The per-device settings under net/ipv4/conf/<device>, "all" and
// "default", and net/ipv4/ip_forward.
#include <net/inetdevice.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/netdevice.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>
#include "ipv4_internal.h"

struct devconf_row {
	const char *name;
	int setting;
	unsigned int mode;
};
// The order in which the directory lists them.
static constexpr struct devconf_row devconf_rows[IPV4_DEVCONF_MAX] = {
	{"forwarding", IPV4_DEVCONF_FORWARDING, 0644},
	{"mc_forwarding", IPV4_DEVCONF_MC_FORWARDING, 0444},
	{"accept_redirects", IPV4_DEVCONF_ACCEPT_REDIRECTS, 0644},
	{"secure_redirects", IPV4_DEVCONF_SECURE_REDIRECTS, 0644},
	{"shared_media", IPV4_DEVCONF_SHARED_MEDIA, 0644},
	{"rp_filter", IPV4_DEVCONF_RP_FILTER, 0644},
	{"send_redirects", IPV4_DEVCONF_SEND_REDIRECTS, 0644},
	{"accept_source_route", IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 0644},
	{"proxy_arp", IPV4_DEVCONF_PROXY_ARP, 0644},
	{"medium_id", IPV4_DEVCONF_MEDIUM_ID, 0644},
	{"bootp_relay", IPV4_DEVCONF_BOOTP_RELAY, 0644},
	{"log_martians", IPV4_DEVCONF_LOG_MARTIANS, 0644},
	{"tag", IPV4_DEVCONF_TAG, 0644},
	{"arp_filter", IPV4_DEVCONF_ARPFILTER, 0644},
	{"arp_announce", IPV4_DEVCONF_ARP_ANNOUNCE, 0644},
	{"arp_ignore", IPV4_DEVCONF_ARP_IGNORE, 0644},
	{"arp_accept", IPV4_DEVCONF_ARP_ACCEPT, 0644},
	{"disable_xfrm", IPV4_DEVCONF_NOXFRM, 0644},
	{"disable_policy", IPV4_DEVCONF_NOPOLICY, 0644},
	{"force_igmp_version", IPV4_DEVCONF_FORCE_IGMP_VERSION, 0644},
	{"promote_secondaries", IPV4_DEVCONF_PROMOTE_SECONDARIES, 0644},
};

// One registered directory: which settings block its rows write.
struct devinet_sysctl_table {
	struct ctl_table_header *hdr;
	struct ctl_table vars[IPV4_DEVCONF_MAX + 1];
	struct net_namespace *net;
	struct netdevice *dev; // none for "all" and "default"
	int which;	       // 1 "all", 2 "default"
	char dev_name[IFNAMSIZ];
};

// The configuration lock for a write of a row of hdr. Removing the
// directory waits for its writers under that lock, so a writer that cannot
// have it gives up once the removal began.
static int devinet_sysctl_lock(struct ctl_table_header *hdr)
{
	while (!rtnl_trylock()) {
		if (__atomic_load_n(&hdr->unregistering, __ATOMIC_ACQUIRE))
			return -ENODEV;
		schedule_timeout_uninterruptible(1);
	}
	return 0;
}

static int devinet_conf_proc(struct ctl_table *ctl, int write, struct file *filp, void *buffer, size_t *lenp,
			     long long *ppos)
{
	int *valp = (int *)ctl->data;
	int old = *valp;
	int ret = proc_dointvec(ctl, write, filp, buffer, lenp, ppos);
	if (!write || ret)
		return ret;
	auto *t = (struct devinet_sysctl_table *)ctl->extra1;
	int value = *valp;
	*valp = old;
	if ((ret = devinet_sysctl_lock(t->hdr)))
		return ret;
	ret = devinet_conf_write(t->net, t->dev, t->dev ? 0 : t->which, ctl->ctl_name, value);
	rtnl_unlock();
	return ret;
}

static struct devinet_sysctl_table *devinet_sysctl_make(struct net_namespace *net, struct netdevice *dev,
							int which, const char *name, struct ipv4_devconf *cnf)
{
	auto *t = (struct devinet_sysctl_table *)kzalloc(sizeof(struct devinet_sysctl_table), GFP_KERNEL);
	if (!t)
		return nullptr;
	t->net = net;
	t->dev = dev;
	t->which = which;
	strlcpy(t->dev_name, name, IFNAMSIZ);
	for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
		struct ctl_table *v = &t->vars[i];
		v->ctl_name = devconf_rows[i].setting;
		v->procname = devconf_rows[i].name;
		v->data = &cnf->data[devconf_rows[i].setting - 1];
		v->maxlen = sizeof(int);
		v->mode = devconf_rows[i].mode;
		v->proc_handler = devinet_conf_proc;
		v->extra1 = t;
	}
	const struct ctl_path path[] = {{"net", 3}, {"ipv4", 5}, {"conf", 16}, {t->dev_name, 0}, {}};
	t->hdr = register_net_sysctl_table(net, path, t->vars);
	if (!t->hdr) {
		kfree(t);
		return nullptr;
	}
	return t;
}

static void devinet_sysctl_drop(struct devinet_sysctl_table *t)
{
	if (!t)
		return;
	unregister_net_sysctl_table(t->hdr);
	kfree(t);
}

void devinet_sysctl_register(struct in_device *in_dev)
{
	struct netdevice *dev = in_dev->dev;
	in_dev->cnf.sysctl = devinet_sysctl_make(dev->net, dev, 0, dev->name, &in_dev->cnf);
	// net.ipv4.neigh.<device>; a device without it still resolves with its defaults.
	(void)neigh_sysctl_register(dev, (struct neigh_parms *)in_dev->arp_parms, 5, 17, "ipv4", nullptr, nullptr);
}

void devinet_sysctl_unregister(struct in_device *in_dev)
{
	neigh_sysctl_unregister((struct neigh_parms *)in_dev->arp_parms);
	devinet_sysctl_drop((struct devinet_sysctl_table *)in_dev->cnf.sysctl);
	in_dev->cnf.sysctl = nullptr;
}

static int ip_forward_proc(struct ctl_table *ctl, int write, struct file *filp, void *buffer, size_t *lenp,
			   long long *ppos)
{
	int *valp = (int *)ctl->data;
	int old = *valp;
	int ret = proc_dointvec(ctl, write, filp, buffer, lenp, ppos);
	if (!write || ret)
		return ret;
	int value = *valp;
	*valp = old;
	auto *net = (struct net_namespace *)ctl->extra2;
	if ((ret = devinet_sysctl_lock(net->ipv4.forw_hdr)))
		return ret;
	ret = devinet_conf_write(net, nullptr, 1, IPV4_DEVCONF_FORWARDING, value);
	rtnl_unlock();
	return ret;
}

struct ip_forward_table {
	struct ctl_table_header *hdr;
	struct ctl_table vars[2];
};

int devinet_sysctl_ns_setup(struct net_namespace *net)
{
	auto *all = devinet_sysctl_make(net, nullptr, 1, "all", net->ipv4.devconf_all);
	auto *dflt = devinet_sysctl_make(net, nullptr, 2, "default", net->ipv4.devconf_dflt);
	auto *fw = (struct ip_forward_table *)kzalloc(sizeof(struct ip_forward_table), GFP_KERNEL);
	if (fw) {
		fw->vars[0].ctl_name = 8;
		fw->vars[0].procname = "ip_forward";
		fw->vars[0].data = &net->ipv4.devconf_all->data[IPV4_DEVCONF_FORWARDING - 1];
		fw->vars[0].maxlen = sizeof(int);
		fw->vars[0].mode = 0644;
		fw->vars[0].proc_handler = ip_forward_proc;
		fw->vars[0].extra2 = net;
		const struct ctl_path path[] = {{"net", 3}, {"ipv4", 5}, {}};
		fw->hdr = register_net_sysctl_table(net, path, fw->vars);
	}
	if (!all || !dflt || !fw || !fw->hdr) {
		if (fw && fw->hdr)
			unregister_net_sysctl_table(fw->hdr);
		kfree(fw);
		devinet_sysctl_drop(dflt);
		devinet_sysctl_drop(all);
		return -ENOMEM;
	}
	net->ipv4.devconf_all->sysctl = all;
	net->ipv4.devconf_dflt->sysctl = dflt;
	net->ipv4.forw_hdr = fw->hdr;
	return 0;
}

void devinet_sysctl_ns_teardown(struct net_namespace *net)
{
	if (struct ctl_table_header *hdr = net->ipv4.forw_hdr) {
		auto *fw = container_of(hdr->ctl_table_arg, struct ip_forward_table, vars[0]);
		unregister_net_sysctl_table(hdr);
		kfree(fw);
		net->ipv4.forw_hdr = nullptr;
	}
	devinet_sysctl_drop((struct devinet_sysctl_table *)net->ipv4.devconf_dflt->sysctl);
	devinet_sysctl_drop((struct devinet_sysctl_table *)net->ipv4.devconf_all->sysctl);
}
