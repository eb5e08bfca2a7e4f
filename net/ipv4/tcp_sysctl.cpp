// TCP's tunables under net.ipv4, with the handlers of the three
// congestion-control keys, whose values live in the registry.
#include <net/net_namespace.h>
#include <net/inet_timewait_sock.h>
#include <net/tcp.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/sysctl.h>

// Defines defaults for TCP's switches and limits, which TCP code reads directly as globals, and
// publishes them in one table with some variables defined elsewhere. An ordinary row points at its
// variable, and a generic handler reads or writes it there. The congestion-control rows carry no
// data pointer: their handlers format the registry's current names into a temporary buffer, run
// the generic string handler over it, and pass the text to the registry only after a successful
// write. tcp_sysctl_init must run before any of the keys can be reached.
int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_fack = 1;
int sysctl_tcp_dsack = 1;
// Also the value tcp_metrics_save does not store on a route, since a new connection gets it
// anyway.
int sysctl_tcp_reordering = 3;
int sysctl_tcp_ecn = 0;
int sysctl_tcp_app_win = 31;
int sysctl_tcp_adv_win_scale = 2;
int sysctl_tcp_stdurg = 0;
int sysctl_tcp_rfc1337 = 0;
int sysctl_tcp_frto = 2;
int sysctl_tcp_frto_response = 0;
// Nonzero stops tcp_metrics_save from writing to the route; tcp_metrics_load still uses what is
// already there.
int sysctl_tcp_nometrics_save = 0;
int sysctl_tcp_moderate_rcvbuf = 1;
int sysctl_tcp_low_latency = 0;
int sysctl_tcp_dma_copybreak = 4096;
// Held in jiffies, while the key is read and written in seconds: with 1000 jiffies a second this
// shows as 60. A connection's own nonzero fin_wait2_timeout takes precedence.
int sysctl_tcp_fin_timeout = 60 * 1000;
// Used when a connection has no ka_idle of its own, and held in jiffies as well.
int sysctl_tcp_keepalive_time = 7200 * 1000;
int sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_keepalive_intvl = 75 * 1000;
int sysctl_tcp_syn_retries = 5;
int sysctl_tcp_max_orphans = 8192;
int sysctl_tcp_tw_reuse = 0;

// Bounds both the buffer and the text of a name list, so the formatter and the string handler must
// be given the same size.
#define CC_LIST_MAX 2048

// Serves reads and writes through one path. The buffer is filled with the current default first,
// so a read returns it; on a write proc_dostring replaces it with the user's text, and the name is
// then looked up in the registry, whose error becomes the result.
static int proc_tcp_congestion_control(struct ctl_table *ctl, int write, struct file *filp, void *buffer,
				       size_t *lenp, long long *ppos)
{
	char val[TCP_CC_NAME_MAX];
	// A table on the stack gives each call its own buffer, so concurrent callers never share a
	// half-written name.
	struct ctl_table tbl = {.data = val, .maxlen = TCP_CC_NAME_MAX};
	tcp_cc_default_name(val);
	int err = proc_dostring(&tbl, write, filp, buffer, lenp, ppos);
	if (write && err == 0)
		err = tcp_set_default_congestion_by_name(val);
	return err;
}

// The same exchange for the numeric interface, where reading the old value and setting a new one
// can happen in a single call.
static int strategy_tcp_congestion_control(struct ctl_table *table, int *name, int nlen, void *oldval,
					   size_t *oldlenp, void *newval, size_t newlen)
{
	char val[TCP_CC_NAME_MAX];
	struct ctl_table tbl = {.data = val, .maxlen = TCP_CC_NAME_MAX};
	tcp_cc_default_name(val);
	int err = sysctl_string(&tbl, name, nlen, oldval, oldlenp, newval, newlen);
	// Here 1, not 0, is the result that means the string was handled, and a new value with a
	// length marks a write. On success the registry's own result replaces the 1.
	if (err == 1 && newval && newlen)
		err = tcp_set_default_congestion_by_name(val);
	return err;
}

// The list is too large for the kernel stack, so it comes from the heap and is freed once
// proc_dostring has copied it out. The row's mode 0444 makes the key read-only, so nothing is
// passed back to the registry.
static int proc_tcp_available_congestion_control(struct ctl_table *ctl, int write, struct file *filp,
						 void *buffer, size_t *lenp, long long *ppos)
{
	char *list = (char *)kmalloc(CC_LIST_MAX, GFP_USER);
	if (!list)
		return -ENOMEM;
	struct ctl_table tbl = {.data = list, .maxlen = CC_LIST_MAX};
	tcp_format_available_congestion_list(list, CC_LIST_MAX);
	int err = proc_dostring(&tbl, write, filp, buffer, lenp, ppos);
	kfree(list);
	return err;
}

// Like the handler for the default name, but with a whole list: after a write the buffer holds the
// user's names instead of the formatted ones.
static int proc_tcp_allowed_congestion_control(struct ctl_table *ctl, int write, struct file *filp, void *buffer,
					       size_t *lenp, long long *ppos)
{
	char *list = (char *)kmalloc(CC_LIST_MAX, GFP_USER);
	if (!list)
		return -ENOMEM;
	struct ctl_table tbl = {.data = list, .maxlen = CC_LIST_MAX};
	tcp_format_allowed_congestion_list(list, CC_LIST_MAX);
	int err = proc_dostring(&tbl, write, filp, buffer, lenp, ppos);
	// The registry must read the list before it is freed below; a rejected list returns the
	// registry's error.
	if (write && err == 0)
		err = tcp_set_allowed_congestion_list(list);
	kfree(list);
	return err;
}

// The numeric interface reads every registered name here.
static int strategy_tcp_allowed_congestion_control(struct ctl_table *table, int *name, int nlen, void *oldval,
						   size_t *oldlenp, void *newval, size_t newlen)
{
	char *list = (char *)kmalloc(CC_LIST_MAX, GFP_USER);
	if (!list)
		return -ENOMEM;
	struct ctl_table tbl = {.data = list, .maxlen = CC_LIST_MAX};
	tcp_format_available_congestion_list(list, CC_LIST_MAX);
	int err = sysctl_string(&tbl, name, nlen, oldval, oldlenp, newval, newlen);
	// Without a new value the buffer still holds the formatted names, and passing those on would
	// turn a plain read into a change of the allowed list.
	if (err == 1 && newval && newlen)
		err = tcp_set_allowed_congestion_list(list);
	kfree(list);
	return err;
}

// One int, stored as written: proc_dointvec applies no range check, so code that reads such a
// variable must cope with any int.
#define TCP_INT_ROW(num, key, var)                                                                          \
	{.ctl_name = num, .procname = key, .data = &var, .maxlen = sizeof(int), .mode = 0644,               \
	 .proc_handler = proc_dointvec}
// For values that users give in seconds and the code keeps in jiffies. Both interfaces need a
// converting handler, or the same key would use two units.
#define TCP_JIFFIES_ROW(num, key, var)                                                                      \
	{.ctl_name = num, .procname = key, .data = &var, .maxlen = sizeof(int), .mode = 0644,               \
	 .proc_handler = proc_dointvec_jiffies, .strategy = sysctl_jiffies}
// maxlen covers the whole array, which lets proc_dointvec handle every element; sizeof(int) would
// expose just the first. The array's size must be visible here.
#define TCP_VEC_ROW(num, key, var)                                                                          \
	{.ctl_name = num, .procname = key, .data = &var, .maxlen = sizeof(var), .mode = 0644,               \
	 .proc_handler = proc_dointvec}

// tcp_retries1 is a count of a u8's worth of retransmissions.
static int retries1_min = 0, retries1_max = 255;

// Each ctl_name is the key's number in the numeric interface, so it must stay unique and
// unchanged; a row without one is reached by name only. The empty last row ends the table, so new
// rows go before it.
static struct ctl_table tcp_sysctl_table[] = {
	TCP_INT_ROW(33, "tcp_timestamps", sysctl_tcp_timestamps),
	TCP_INT_ROW(34, "tcp_window_scaling", sysctl_tcp_window_scaling),
	TCP_INT_ROW(35, "tcp_sack", sysctl_tcp_sack),
	TCP_INT_ROW(40, "tcp_syn_retries", sysctl_tcp_syn_retries),
	TCP_INT_ROW(77, "tcp_max_orphans", sysctl_tcp_max_orphans),
	TCP_INT_ROW(76, "tcp_synack_retries", sysctl_tcp_synack_retries),
	TCP_INT_ROW(78, "tcp_max_tw_buckets", tcp_death_row.tcp_max_tw_buckets),
	TCP_INT_ROW(66, "tcp_tw_recycle", tcp_death_row.tcp_tw_recycle),
	TCP_INT_ROW(55, "tcp_max_syn_backlog", sysctl_max_syn_backlog),
	TCP_INT_ROW(75, "tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow),
	TCP_JIFFIES_ROW(45, "tcp_keepalive_time", sysctl_tcp_keepalive_time),
	TCP_INT_ROW(46, "tcp_keepalive_probes", sysctl_tcp_keepalive_probes),
	TCP_JIFFIES_ROW(68, "tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl),
	TCP_JIFFIES_ROW(49, "tcp_fin_timeout", sysctl_tcp_fin_timeout),
	TCP_INT_ROW(51, "tcp_syncookies", sysctl_tcp_syncookies),
	TCP_INT_ROW(52, "tcp_stdurg", sysctl_tcp_stdurg),
	TCP_INT_ROW(53, "tcp_rfc1337", sysctl_tcp_rfc1337),
	TCP_INT_ROW(79, "tcp_fack", sysctl_tcp_fack),
	TCP_INT_ROW(80, "tcp_reordering", sysctl_tcp_reordering),
	TCP_INT_ROW(81, "tcp_ecn", sysctl_tcp_ecn),
	TCP_INT_ROW(82, "tcp_dsack", sysctl_tcp_dsack),
	TCP_VEC_ROW(83, "tcp_mem", sysctl_tcp_mem),
	TCP_VEC_ROW(84, "tcp_wmem", sysctl_tcp_wmem),
	TCP_VEC_ROW(85, "tcp_rmem", sysctl_tcp_rmem),
	TCP_INT_ROW(86, "tcp_app_win", sysctl_tcp_app_win),
	TCP_INT_ROW(87, "tcp_adv_win_scale", sysctl_tcp_adv_win_scale),
	TCP_INT_ROW(92, "tcp_frto", sysctl_tcp_frto),
	TCP_INT_ROW(125, "tcp_frto_response", sysctl_tcp_frto_response),
	TCP_INT_ROW(93, "tcp_low_latency", sysctl_tcp_low_latency),
	TCP_INT_ROW(97, "tcp_no_metrics_save", sysctl_tcp_nometrics_save),
	TCP_INT_ROW(106, "tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf),
	TCP_INT_ROW(107, "tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor),
	{.ctl_name = 110, .procname = "tcp_congestion_control", .maxlen = TCP_CC_NAME_MAX, .mode = 0644,
	 .proc_handler = proc_tcp_congestion_control, .strategy = strategy_tcp_congestion_control},
	TCP_INT_ROW(111, "tcp_abc", sysctl_tcp_abc),
	TCP_INT_ROW(116, "tcp_dma_copybreak", sysctl_tcp_dma_copybreak),
	{.procname = "tcp_available_congestion_control", .maxlen = CC_LIST_MAX, .mode = 0444,
	 .proc_handler = proc_tcp_available_congestion_control},
	{.ctl_name = 123, .procname = "tcp_allowed_congestion_control", .maxlen = CC_LIST_MAX, .mode = 0644,
	 .proc_handler = proc_tcp_allowed_congestion_control, .strategy = strategy_tcp_allowed_congestion_control},
	TCP_INT_ROW(124, "tcp_max_ssthresh", sysctl_tcp_max_ssthresh),
	TCP_INT_ROW(36, "tcp_retrans_collapse", sysctl_tcp_retrans_collapse),
	{.ctl_name = 47, .procname = "tcp_retries1", .data = &sysctl_tcp_retries1, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &retries1_min,
	 .extra2 = &retries1_max},
	TCP_INT_ROW(48, "tcp_retries2", sysctl_tcp_retries2),
	TCP_INT_ROW(74, "tcp_orphan_retries", sysctl_tcp_orphan_retries),
	TCP_INT_ROW(91, "tcp_tw_reuse", sysctl_tcp_tw_reuse),
	TCP_INT_ROW(113, "tcp_mtu_probing", sysctl_tcp_mtu_probing),
	TCP_INT_ROW(114, "tcp_base_mss", sysctl_tcp_base_mss),
	TCP_INT_ROW(115, "tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows),
	TCP_INT_ROW(117, "tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle),
	{},
};

// Registers the table under net.ipv4, so that a row such as tcp_sack becomes net.ipv4.tcp_sack.
// The result is dropped: the keys are never unregistered here, and a failure leaves TCP running on
// its defaults.
extern "C" void tcp_sysctl_init(void)
{
	// Each step pairs a directory name with its number, and the empty entry ends the path.
	static const struct ctl_path path[] = {{"net", 3}, {"ipv4", 5}, {}};
	(void)register_net_sysctl_rotable(path, tcp_sysctl_table);
}
