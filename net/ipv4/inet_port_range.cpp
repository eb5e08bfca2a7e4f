// The range automatic local ports come from, and its setting
// net.ipv4.ip_local_port_range: readers take a consistent pair without a
// lock, writers store only an ordered pair.
#include <net/inet_port_range.h>
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/seqlock.h>
#include <quarn/sysctl.h>

static DEFINE_SEQLOCK(port_range_lock);
static int port_range[2] = {32768, 61000};
static int port_range_min[2] = {1, 1};
static int port_range_max[2] = {65535, 65535};

extern "C" void inet_get_local_port_range(int *low, int *high)
{
	unsigned seq;
	do {
		seq = read_seqbegin(&port_range_lock);
		*low = port_range[0];
		*high = port_range[1];
	} while (read_seqretry(&port_range_lock, seq));
}
EXPORT_SYMBOL(inet_get_local_port_range);

// A reversed pair would make the allocators' range size zero or negative.
static int store_range(const int range[2])
{
	if (range[1] < range[0])
		return -EINVAL;
	write_seqlock(&port_range_lock);
	port_range[0] = range[0];
	port_range[1] = range[1];
	write_sequnlock(&port_range_lock);
	return 0;
}

// Both interfaces check bounds on a copy, so a refused write leaves the
// live pair untouched.
static struct ctl_table range_copy(struct ctl_table *table, int range[2])
{
	inet_get_local_port_range(&range[0], &range[1]);
	struct ctl_table tmp = *table;
	tmp.data = range;
	tmp.maxlen = 2 * sizeof(int);
	tmp.extra1 = port_range_min;
	tmp.extra2 = port_range_max;
	return tmp;
}

static int port_range_handler(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			      long long *ppos)
{
	int range[2];
	struct ctl_table tmp = range_copy(table, range);
	int ret = proc_dointvec_minmax(&tmp, write, filp, buffer, lenp, ppos);
	if (write && ret == 0 && *lenp)
		ret = store_range(range);
	return ret;
}

static int port_range_strategy(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
			       void *newval, size_t newlen)
{
	int range[2];
	struct ctl_table tmp = range_copy(table, range);
	int ret = sysctl_intvec(&tmp, name, nlen, oldval, oldlenp, newval, newlen);
	if (ret == 0)
		ret = sysctl_data(&tmp, name, nlen, oldval, oldlenp, newval, newlen);
	if (ret > 0 && newval && newlen) {
		if (int err = store_range(range); err)
			return err;
	}
	return ret;
}

static struct ctl_table port_range_table[] = {
	{.ctl_name = 60, .procname = "ip_local_port_range", .data = port_range, .maxlen = sizeof(port_range),
	 .mode = 0644, .proc_handler = port_range_handler, .strategy = port_range_strategy},
	{},
};

static int inet_port_range_sysctl_init(void)
{
	static const struct ctl_path path[] = {{"net", 3}, {"ipv4", 5}, {}};
	(void)register_net_sysctl_rotable(path, port_range_table);
	return 0;
}
fs_initcall(inet_port_range_sysctl_init);
