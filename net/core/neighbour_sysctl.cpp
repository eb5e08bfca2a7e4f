// The neighbour parameters under /proc/sys/net/<protocol>/neigh/<device>.
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kstrdup.h>
#include <quarn/netdevice.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>
#include "neighbour_internal.h"

namespace {

enum unit { count, userhz, seconds, millis };

struct template_row {
	const char *name;
	int id;
	int neigh_parms::*field; // none: a table-wide row
	int neigh_table::*table_field;
	unit u;
};

// The four table-wide rows come last: a device's directory has none.
constexpr template_row rows[] = {
	{"mcast_solicit", 1, &neigh_parms::mcast_solicit, nullptr, count},
	{"ucast_solicit", 2, &neigh_parms::ucast_solicit, nullptr, count},
	{"app_solicit", 3, &neigh_parms::app_solicit, nullptr, count},
	{"retrans_time", 0, &neigh_parms::retrans_time, nullptr, userhz},
	{"base_reachable_time", 5, &neigh_parms::base_reachable_time, nullptr, seconds},
	{"delay_first_probe_time", 6, &neigh_parms::delay_first_probe_time, nullptr, seconds},
	{"gc_stale_time", 7, &neigh_parms::gc_stale_time, nullptr, seconds},
	{"unres_qlen", 8, &neigh_parms::unres_qlen, nullptr, count},
	{"proxy_qlen", 9, &neigh_parms::proxy_qlen, nullptr, count},
	{"anycast_delay", 0, &neigh_parms::anycast_delay, nullptr, userhz},
	{"proxy_delay", 0, &neigh_parms::proxy_delay, nullptr, userhz},
	{"locktime", 0, &neigh_parms::locktime, nullptr, userhz},
	{"retrans_time_ms", 17, &neigh_parms::retrans_time, nullptr, millis},
	{"base_reachable_time_ms", 18, &neigh_parms::base_reachable_time, nullptr, millis},
	{"gc_interval", 13, nullptr, &neigh_table::gc_interval, seconds},
	{"gc_thresh1", 14, nullptr, &neigh_table::gc_thresh1, count},
	{"gc_thresh2", 15, nullptr, &neigh_table::gc_thresh2, count},
	{"gc_thresh3", 16, nullptr, &neigh_table::gc_thresh3, count},
};
static_assert(sizeof(rows) / sizeof(rows[0]) == NEIGH_SYSCTL_ROWS);
constexpr int nrows = NEIGH_SYSCTL_ROWS;
constexpr int table_wide_rows = 4;

// Rows that a protocol may serve with its own handler.
bool takes_protocol_handler(const char *name)
{
	return !strcmp(name, "retrans_time") || !strcmp(name, "base_reachable_time") ||
	       !strcmp(name, "retrans_time_ms") || !strcmp(name, "base_reachable_time_ms");
}

} // namespace

extern "C" {

int neigh_sysctl_register(struct netdevice *dev, struct neigh_parms *p, int protocol_id, int dir_id,
			  const char *protocol_name, proc_handler_t *handler, ctl_handler_t *strategy)
{
	auto *t = (struct neigh_sysctl_state *)kzalloc(sizeof(struct neigh_sysctl_state), GFP_KERNEL);
	if (!t)
		return -ENOBUFS;
	int used = dev ? nrows - table_wide_rows : nrows;
	for (int i = 0; i < used; i++) {
		const template_row &r = rows[i];
		struct ctl_table &v = t->vars[i];
		v.ctl_name = r.id;
		v.procname = r.name;
		v.data = r.field ? (void *)&(p->*r.field) : (void *)&(p->table->*r.table_field);
		v.maxlen = sizeof(int);
		v.mode = 0644;
		switch (r.u) {
		case count:
			v.proc_handler = proc_dointvec;
			break;
		case userhz:
			v.proc_handler = proc_dointvec_userhz_jiffies;
			break;
		case seconds:
			v.proc_handler = proc_dointvec_jiffies;
			v.strategy = sysctl_jiffies;
			break;
		case millis:
			v.proc_handler = proc_dointvec_ms_jiffies;
			v.strategy = sysctl_ms_jiffies;
			break;
		}
		if ((handler || strategy) && takes_protocol_handler(r.name)) {
			v.proc_handler = handler;
			v.strategy = strategy;
			v.extra1 = dev;
			if (!strategy)
				v.ctl_name = 0;
		}
	}
	t->dev_name = kstrdup(dev ? dev->name : "default", GFP_KERNEL);
	if (!t->dev_name) {
		kfree(t);
		return -ENOBUFS;
	}
	const struct ctl_path path[] = {
		{"net", 3}, {protocol_name, protocol_id}, {"neigh", dir_id}, {t->dev_name, dev ? dev->ifindex : -3}, {}};
	t->hdr = register_net_sysctl_table(p->net, path, t->vars);
	if (!t->hdr) {
		kfree(t->dev_name);
		kfree(t);
		return -ENOBUFS;
	}
	p->sysctl_state = t;
	return 0;
}
EXPORT_SYMBOL(neigh_sysctl_register);

void neigh_sysctl_unregister(struct neigh_parms *p)
{
	auto *t = (struct neigh_sysctl_state *)p->sysctl_state;
	if (!t)
		return;
	p->sysctl_state = nullptr;
	unregister_net_sysctl_table(t->hdr);
	kfree(t->dev_name);
	kfree(t);
}
EXPORT_SYMBOL(neigh_sysctl_unregister);

} // extern "C"
