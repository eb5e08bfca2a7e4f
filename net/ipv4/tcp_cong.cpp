// The congestion-control registry with its default and allowed marks, the
// per-socket choice, and reno with the slow start and window-limited tests
// the other controls reuse.
#include <net/tcp.h>
#include <quarn/capability.h>
#include <quarn/kmod.h>
#include <quarn/kstrdup.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/rculist.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>

// Writers hold the lock; readers walk without it, which list_add_rcu and
// list_del_rcu keep safe (a removed record keeps its forward link).
LIST_HEAD(tcp_cc_registry);
DEFINE_SPINLOCK(tcp_cc_registry_lock);

int sysctl_tcp_max_ssthresh = 0;
int sysctl_tcp_abc = 0;
int sysctl_tcp_tso_win_divisor = 3;

static bool cc_name_is(const struct congestion_ops *ca, const char *name, size_t len)
{
	// The lengths are compared first because name may be a piece of a longer list without a
	// terminator of its own: "ren" with length 3 does not match "reno", whose length is 4.
	return strnlen(ca->name, TCP_CC_NAME_MAX) == len && memcmp(ca->name, name, len) == 0;
}

static struct congestion_ops *cc_find(const char *name, size_t len)
{
	struct congestion_ops *ca;
	list_for_each_entry_rcu(ca, &tcp_cc_registry, link)
	{
		if (cc_name_is(ca, name, len))
			return ca;
	}
	return nullptr;
}

extern "C" struct congestion_ops *tcp_cc_lookup(const char *name) { return cc_find(name, strlen(name)); }

extern "C" int tcp_register_congestion_control(struct congestion_ops *ca)
{
	// Hooks such as start and stop are tested before they are called and may be null; these two
	// must be present.
	if (!ca->loss_threshold || !ca->grow_window) {
		printk(KERN_ERR "TCP %s does not implement required ops\n", ca->name);
		return -EINVAL;
	}
	spin_lock_guard<irq_mode::unchanged> guard(tcp_cc_registry_lock);
	// Looking up under the lock keeps two registrations of the same name from both passing. Adding
	// at the tail leaves the current default at the head.
	if (tcp_cc_lookup(ca->name)) {
		printk(KERN_NOTICE "TCP %s already registered\n", ca->name);
		return -EEXIST;
	}
	list_add_tail_rcu(&ca->link, &tcp_cc_registry);
	printk(KERN_INFO "TCP %s registered\n", ca->name);
	return 0;
}

extern "C" void tcp_unregister_congestion_control(struct congestion_ops *ca)
{
	spin_lock_guard<irq_mode::unchanged> guard(tcp_cc_registry_lock);
	list_del_rcu(&ca->link);
}

extern "C" int tcp_set_default_congestion_by_name(const char *name)
{
	spin_lock(&tcp_cc_registry_lock);
	struct congestion_ops *ca = tcp_cc_lookup(name);
	if (!ca && capable(CAP_SYS_MODULE)) {
		// Loading a module can sleep, and the registration of a control takes this same lock, so
		// it is dropped for the request. The list may have changed by then, hence the second
		// lookup.
		spin_unlock(&tcp_cc_registry_lock);
		(void)request_module("tcp_%s", name);
		spin_lock(&tcp_cc_registry_lock);
		ca = tcp_cc_lookup(name);
	}
	if (ca) {
		// The default is always selectable.
		ca->flags |= TCP_CONG_NON_RESTRICTED;
		// The place at the head is what makes a control the default: tcp_cc_default_name reads the
		// first entry and tcp_cc_assign starts its walk there.
		list_del_rcu(&ca->link);
		list_add_rcu(&ca->link, &tcp_cc_registry);
	}
	spin_unlock(&tcp_cc_registry_lock);
	return ca ? 0 : -ENOENT;
}

extern "C" void tcp_cc_default_name(char *name)
{
	// With an empty registry, list_entry would turn the list head itself into a bogus record. The
	// caller's buffer must hold TCP_CC_NAME_MAX bytes, as the whole of it is written even for a
	// short name.
	BUG_ON(list_empty(&tcp_cc_registry));
	auto *ca = list_entry(tcp_cc_registry.next, struct congestion_ops, link);
	memset(name, 0, TCP_CC_NAME_MAX);
	strncpy(name, ca->name, TCP_CC_NAME_MAX);
}

// The next name of a blank-separated list; false at its end, which is the
// end of the text or the first empty name (a leading or a doubled blank).
static bool next_cc_name(const char *&p, const char *&name, size_t &len)
{
	// For "reno cubic" the first call gives "reno" with length 4 and leaves p at "cubic", the
	// second gives "cubic" and sets p to null, and the third returns false.
	if (!p || !*p)
		return false;
	const char *blank = strchr(p, ' ');
	name = p;
	len = blank ? (size_t)(blank - p) : strlen(p);
	p = blank ? blank + 1 : nullptr;
	return len != 0;
}

extern "C" int tcp_set_allowed_congestion_list(char *val)
{
	char *copy = kstrdup(val, GFP_USER);
	if (!copy)
		return -ENOMEM;
	int err = 0;
	{
		// Both passes run under one hold of the lock. The first only checks that the names exist,
		// so an unknown one leaves the old marks untouched; the second clears the marks and sets
		// them for the listed names. An empty list clears every mark.
		spin_lock_guard<irq_mode::unchanged> guard(tcp_cc_registry_lock);
		const char *p = copy, *name;
		size_t len;
		while (next_cc_name(p, name, len)) {
			if (!cc_find(name, len)) {
				err = -ENOENT;
				break;
			}
		}
		if (!err) {
			struct congestion_ops *ca;
			list_for_each_entry(ca, &tcp_cc_registry, link) ca->flags &= ~TCP_CONG_NON_RESTRICTED;
			p = val;
			while (next_cc_name(p, name, len)) {
				ca = cc_find(name, len);
				if (WARN_ON(!ca))
					continue;
				ca->flags |= TCP_CONG_NON_RESTRICTED;
			}
		}
	}
	kfree(copy);
	return err;
}

static void format_cc_list(char *buf, size_t maxlen, bool allowed_only)
{
	if (!maxlen)
		return;
	size_t offs = 0;
	buf[0] = '\0';
	struct congestion_ops *ca;
	list_for_each_entry_rcu(ca, &tcp_cc_registry, link)
	{
		if (allowed_only && !(ca->flags & TCP_CONG_NON_RESTRICTED))
			continue;
		int n = snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
		// snprintf returns the length it needed. With 6 bytes left, " cubic" needs 6 and a
		// terminator, so n is 6 and the listing ends there, cut short but terminated.
		if (n < 0 || (size_t)n >= maxlen - offs) {
			buf[maxlen - 1] = '\0';
			return;
		}
		offs += n;
	}
}

extern "C" void tcp_format_allowed_congestion_list(char *buf, size_t len) { format_cc_list(buf, len, true); }
extern "C" void tcp_format_available_congestion_list(char *buf, size_t len) { format_cc_list(buf, len, false); }

extern "C" void tcp_cc_assign(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	// A control that was already chosen is kept and just started. Otherwise the first one whose
	// module can be pinned is taken, and tcp_cc_drop gives that reference back; if none can be,
	// the initial operations stay and act as reno.
	if (icsk->cc_ops == &tcp_init_congestion_ops) {
		struct congestion_ops *ca;
		list_for_each_entry_rcu(ca, &tcp_cc_registry, link)
		{
			if (try_module_get(ca->owner)) {
				icsk->cc_ops = ca;
				break;
			}
			// a module going away: take the next one
		}
	}
	if (icsk->cc_ops->start)
		icsk->cc_ops->start(sk);
}

extern "C" void tcp_cc_drop(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->cc_ops->stop)
		icsk->cc_ops->stop(sk);
	module_put(icsk->cc_ops->owner);
}

extern "C" int tcp_cc_select(struct sock *sk, const char *name)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct congestion_ops *ca = tcp_cc_lookup(name);
	if (ca == icsk->cc_ops)
		return 0;
	if (!ca && capable(CAP_SYS_MODULE)) {
		(void)request_module("tcp_%s", name);
		ca = tcp_cc_lookup(name);
	}
	if (!ca)
		return -ENOENT;
	if (!(ca->flags & TCP_CONG_NON_RESTRICTED) && !capable(CAP_NET_ADMIN))
		return -EPERM;
	// The new module is pinned before the old control is dropped, so a failure here leaves the
	// socket with a working control.
	if (!try_module_get(ca->owner))
		return -EBUSY;
	tcp_cc_drop(sk);
	icsk->cc_ops = ca;
	// A CLOSED socket just records the choice; tcp_cc_assign respects it later and calls start
	// then.
	if (sk->state != TCP_CLOSE && ca->start)
		ca->start(sk);
	return 0;
}

// Every bit of the protocol's segmentation kind is among the route's features.
static bool sk_can_segment(const struct sock *sk)
{
	// The kind is shifted up to where the route keeps its offload features: kind 1 asks for bit 16
	// of route_caps.
	u32 need = (u32)sk->seg_kind << 16;
	return ((u32)sk->route_caps & need) == need;
}

extern "C" int tcp_is_cwnd_limited(const struct sock *sk, u32 in_flight)
{
	const struct tcp_connection *tp = tcp_conn_const(sk);
	if (in_flight >= tp->cwnd)
		return 1;
	// Cannot wrap, since in_flight is below cwnd here. With cwnd 40, in_flight 30 and a divisor of
	// 3, left is 10 and 30 < 40, so the window counts as full if ten segments also stay below
	// seg_max_size.
	u32 left = tp->cwnd - in_flight;
	// Offload deferral may be holding data back: the window counts as in use.
	if (sk_can_segment(sk) && left * (u32)sysctl_tcp_tso_win_divisor < tp->cwnd &&
	    left * tp->cur_mss < sk->seg_max_size)
		return 1;
	return left <= tp->reordering;
}

extern "C" void tcp_slow_start(struct tcp_connection *tp)
{
	if (sysctl_tcp_abc && tp->abc_bytes < tp->cur_mss)
		return;
	u32 cnt;
	// With a limit of 100 and cwnd 200, a call adds 50 to the counter, so the window grows by one
	// every four calls instead of on each.
	if (sysctl_tcp_max_ssthresh > 0 && tp->cwnd > (u32)sysctl_tcp_max_ssthresh)
		cnt = sysctl_tcp_max_ssthresh >> 1; // limited slow start
	else
		cnt = tp->cwnd;
	if (sysctl_tcp_abc > 1 && tp->abc_bytes >= 2 * tp->cur_mss)
		cnt <<= 1;
	tp->abc_bytes = 0;
	tp->cwnd_cnt += cnt;
	// Needs a nonzero cwnd to end. With cwnd 10 and a count of 20, one round leaves 10 and raises
	// cwnd to 11; the remaining 10 wait for the next call. At the clamp the counter is still
	// drained.
	while (tp->cwnd_cnt >= tp->cwnd) {
		tp->cwnd_cnt -= tp->cwnd;
		if (tp->cwnd < tp->cwnd_clamp)
			tp->cwnd++;
	}
}

extern "C" void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 in_flight)
{
	struct tcp_connection *tp = tcp_conn(sk);
	if (!tcp_is_cwnd_limited(sk, in_flight))
		return;
	if (tp->cwnd <= tp->ssthresh) {
		tcp_slow_start(tp);
		return;
	}
	if (sysctl_tcp_abc) {
		// one segment a window's worth of bytes acknowledged
		if (tp->abc_bytes >= tp->cwnd * tp->cur_mss) {
			tp->abc_bytes -= tp->cwnd * tp->cur_mss;
			if (tp->cwnd < tp->cwnd_clamp)
				tp->cwnd++;
		}
		return;
	}
	// With cwnd 10 and a counter of 0, ten calls bring the counter to 10 and the eleventh raises
	// cwnd to 11, about one segment per window.
	if (tp->cwnd_cnt >= tp->cwnd) {
		if (tp->cwnd < tp->cwnd_clamp)
			tp->cwnd++;
		tp->cwnd_cnt = 0;
	} else {
		tp->cwnd_cnt++;
	}
}

extern "C" u32 tcp_reno_ssthresh(struct sock *sk)
{
	u32 half = tcp_conn(sk)->cwnd >> 1;
	// The floor keeps a small window usable: cwnd 3 halves to 1 and is raised to 2.
	return half > 2 ? half : 2;
}

extern "C" u32 tcp_reno_min_cwnd(struct sock *sk) { return tcp_conn(sk)->ssthresh >> 1; }

struct congestion_ops tcp_reno = {
	.flags = TCP_CONG_NON_RESTRICTED,
	.loss_threshold = tcp_reno_ssthresh,
	.floor_window = tcp_reno_min_cwnd,
	.grow_window = tcp_reno_cong_avoid,
	.name = "reno",
};

// Every new socket starts here: no choice made yet.
struct congestion_ops tcp_init_congestion_ops = {
	.loss_threshold = tcp_reno_ssthresh,
	.floor_window = tcp_reno_min_cwnd,
	.grow_window = tcp_reno_cong_avoid,
	.name = "",
};

extern "C" int tcp_register_reno(void) { return tcp_register_congestion_control(&tcp_reno); }
