// The hook core in the running kernel: a hook that drops loopback ICMP
// stops a ping until it is unregistered, unregistration waits for a
// packet inside the hook, and /proc/net/netfilter lists every family's
// logger and queue handler.
#include <net/net_namespace.h>
#include <quarn/checksum.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/inet_abi.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/netfilter.h>
#include <quarn/proc_fs.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/skbuff.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/uio.h>

namespace {

int icmp_seen; // loopback ICMP packets the hook dropped

// Whether reg is on its hook's list (connection tracking keeps its own
// hooks on the same lists).
bool hook_listed(const struct netfilter_hook *reg)
{
	const struct netfilter_hook *h;
	list_for_each_entry(h, &nf_hooks[reg->family][reg->hook_number], list)
	{
		if (h == reg)
			return true;
	}
	return false;
}

unsigned int drop_loopback_icmp(unsigned int hooknum, struct skbuff *skb, const struct netdevice *in,
				const struct netdevice *out, nf_okfn_t okfn)
{
	if (in != init_net.loopback_dev || skb_network_header(skb)[9] != 1)
		return NF_ACCEPT;
	__atomic_add_fetch(&icmp_seen, 1, __ATOMIC_RELAXED);
	return NF_DROP;
}

struct netfilter_hook icmp_drop = {
	.hook = drop_loopback_icmp,
	.family = NF_PF_INET,
	.hook_number = NF_INET_LOCAL_IN,
	.priority = 0,
};

// Sends one echo request to 127.0.0.1 from a raw ICMP socket; true when
// its reply arrives within half a second.
bool ping_loopback(struct ktest *t, u16 seq)
{
	struct socket *sock = nullptr;
	if (int err = sock_create_kern(AF_INET, SOCK_RAW, 1, &sock); err) {
		KEXPECT_EQ(t, err, 0);
		return false;
	}
	u8 echo[16] = {8, 0, 0, 0, 0x51, 0x11, (u8)(seq >> 8), (u8)seq};
	u16 sum = ip_compute_csum(echo, sizeof(echo));
	memcpy(echo + 2, &sum, 2);
	struct inet_sockaddr_record to = {};
	to.family = AF_INET;
	to.addr = __builtin_bswap32(0x7f000001);
	struct iovec iov = {echo, sizeof(echo)};
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	int sent;
	{
		kernel_limit_guard g;
		sent = sock_sendmsg(sock, &msg, sizeof(echo));
	}
	KEXPECT_EQ(t, sent, (int)sizeof(echo));
	bool replied = false;
	for (int waited = 0; waited < 500 && !replied; waited += 10) {
		while (struct skbuff *skb = skb_dequeue(&sock->sk->recv_queue)) {
			const u8 *ip = skb_network_header(skb);
			unsigned int ihl = (ip[0] & 15u) * 4;
			if (skb->len >= ihl + 8 && ip[ihl] == 0 && ip[ihl + 6] == (u8)(seq >> 8) && ip[ihl + 7] == (u8)seq)
				replied = true;
			kfree_skb(skb);
		}
		if (!replied)
			msleep(10);
	}
	sock_release(sock);
	return replied;
}

void dropping_hook_stops_a_ping_until_unregistered(struct ktest *t)
{
	struct netdevice *lo = init_net.loopback_dev;
	rtnl_lock();
	unsigned int flags = lo->flags;
	int err = dev_change_flags(lo, flags | IFF_UP);
	rtnl_unlock();
	KEXPECT_EQ(t, err, 0);
	KEXPECT(t, ping_loopback(t, 1));

	// Before translation, between it and confirmation: either way the
	// point's own calling plan gives way to the walk and comes back after.
	bool planned = nf_hook_plan_active(NF_PF_INET, NF_INET_LOCAL_IN);
	u16 seq = 2;
	static const int priorities[] = {0, 200};
	for (int priority : priorities) {
		icmp_drop.priority = priority;
		icmp_seen = 0;
		KEXPECT_EQ(t, nf_register_hook(&icmp_drop), 0);
		KEXPECT(t, hook_listed(&icmp_drop));
		KEXPECT(t, !nf_hook_plan_active(NF_PF_INET, NF_INET_LOCAL_IN));
		KEXPECT(t, !ping_loopback(t, seq++));
		KEXPECT(t, icmp_seen >= 1);
		nf_unregister_hook(&icmp_drop);
		KEXPECT(t, !hook_listed(&icmp_drop));
		KEXPECT_EQ(t, nf_hook_plan_active(NF_PF_INET, NF_INET_LOCAL_IN), planned);
		int seen = icmp_seen;
		KEXPECT(t, ping_loopback(t, seq++));
		KEXPECT_EQ(t, icmp_seen, seen);
	}
	icmp_drop.priority = 0;

	rtnl_lock();
	(void)dev_change_flags(lo, flags);
	rtnl_unlock();
}

// A packet held inside a hook on one processor while another unregisters
// the hook: the unregistration returns only once the packet has left.
struct held_packet {
	int inside, release, unregistered;
	struct ktest *t;
	struct completion pinged, gone;
} held;

unsigned int hold_first_icmp(unsigned int hooknum, struct skbuff *skb, const struct netdevice *in,
			     const struct netdevice *out, nf_okfn_t okfn)
{
	if (in != init_net.loopback_dev || skb_network_header(skb)[9] != 1 || __atomic_load_n(&held.inside, __ATOMIC_ACQUIRE))
		return NF_ACCEPT;
	__atomic_store_n(&held.inside, 1, __ATOMIC_RELEASE);
	// Bounded, so that a failing case cannot hang the suite; only a hang
	// reaches the bound, as the case judges the packet still inside.
	unsigned long until = jiffies + KTEST_HANG_TICKS;
	while (!__atomic_load_n(&held.release, __ATOMIC_ACQUIRE) && time_before(jiffies, until))
		cpu_relax();
	return NF_ACCEPT;
}

struct netfilter_hook icmp_hold = {
	.hook = hold_first_icmp,
	.family = NF_PF_INET,
	.hook_number = NF_INET_LOCAL_IN,
	.priority = 0,
};

int pinger(void *)
{
	KEXPECT(held.t, ping_loopback(held.t, 4));
	complete(&held.pinged);
	ktest_wait_until_stopped();
	return 0;
}

int unregisterer(void *)
{
	nf_unregister_hook(&icmp_hold);
	__atomic_store_n(&held.unregistered, 1, __ATOMIC_RELEASE);
	complete(&held.gone);
	ktest_wait_until_stopped();
	return 0;
}

void unregistration_waits_for_a_packet_inside(struct ktest *t)
{
	if (num_online_cpus() < 2)
		return;
	// Off the processor the packet spins on, or the runner would wake the
	// unregisterer only after the hook gave up.
	ktest_pin pin(t, 0);
	struct netdevice *lo = init_net.loopback_dev;
	rtnl_lock();
	unsigned int flags = lo->flags;
	KEXPECT_EQ(t, dev_change_flags(lo, flags | IFF_UP), 0);
	rtnl_unlock();
	held = {};
	held.t = t;
	init_completion(&held.pinged);
	init_completion(&held.gone);
	KEXPECT_EQ(t, nf_register_hook(&icmp_hold), 0);
	struct task_struct *ping = kthread_create(pinger, nullptr, "ktnf/ping");
	struct task_struct *unreg = kthread_create(unregisterer, nullptr, "ktnf/unreg");
	KEXPECT(t, !IS_ERR(ping) && !IS_ERR(unreg));
	if (IS_ERR(ping) || IS_ERR(unreg)) {
		nf_unregister_hook(&icmp_hold);
		return;
	}
	kthread_bind(ping, 1);
	kthread_bind(unreg, 0);
	wake_up_process(ping);
	KEXPECT(t, ktest_wait_until([] { return __atomic_load_n(&held.inside, __ATOMIC_ACQUIRE) != 0; }));
	wake_up_process(unreg);
	msleep(200);
	KEXPECT_EQ(t, __atomic_load_n(&held.unregistered, __ATOMIC_ACQUIRE), 0);
	__atomic_store_n(&held.release, 1, __ATOMIC_RELEASE);
	wait_for_completion(&held.gone);
	wait_for_completion(&held.pinged);
	KEXPECT(t, !hook_listed(&icmp_hold));
	(void)kthread_stop(ping);
	(void)kthread_stop(unreg);
	rtnl_lock();
	(void)dev_change_flags(lo, flags);
	rtnl_unlock();
}

// The text of /proc/net/netfilter/<name>, read through its seq_file.
long read_netfilter_file(struct ktest *t, const char *name, char *buf, size_t cap)
{
	struct proc_dir_entry *de = proc_net_netfilter ? proc_net_netfilter->first_child : nullptr;
	while (de && strcmp(de->name, name))
		de = de->next;
	KEXPECT(t, de != nullptr);
	if (!de)
		return -ENOENT;
	KEXPECT_EQ(t, de->mode, S_IFREG | 0444);
	static struct proc_inode pi;
	pi = {};
	pi.entry = de;
	static struct file f;
	f = {};
	if (int err = de->file_ops->open(&pi.vfs_inode, &f); err)
		return err;
	long got = 0;
	s64 pos = 0;
	for (;;) {
		ssize_t n;
		{
			kernel_limit_guard g;
			n = seq_read(&f, buf + got, cap - 1 - got, &pos);
		}
		if (n <= 0)
			break;
		got += n;
	}
	buf[got] = 0;
	de->file_ops->release(&pi.vfs_inode, &f);
	return got;
}

void logger_fn(u8, unsigned int, const struct skbuff *, const struct netdevice *, const struct netdevice *,
	       const void *, const char *)
{
}
const struct netfilter_logger fake_logger = {.log_fn = logger_fn, .name = "ktest_log"};

void proc_files_list_every_family(struct ktest *t)
{
	static char want[35 * 16], got[35 * 16 + 64];
	size_t w = 0;
	for (int pf = 0; pf < NF_FAMILIES; pf++)
		w += snprintf(want + w, sizeof(want) - w, "%2d NONE\n", pf);
	KEXPECT_EQ(t, read_netfilter_file(t, "nf_queue", got, sizeof(got)), (long)w);
	KEXPECT(t, !strcmp(got, want));
	KEXPECT_EQ(t, read_netfilter_file(t, "nf_log", got, sizeof(got)), (long)w);
	KEXPECT(t, !strcmp(got, want));

	KEXPECT_EQ(t, nf_log_register(2, &fake_logger), 0);
	read_netfilter_file(t, "nf_log", got, sizeof(got));
	KEXPECT_STR_CONTAINS(t, got, " 1 NONE\n 2 ktest_log\n 3 NONE\n");
	nf_log_unregister(&fake_logger);
	read_netfilter_file(t, "nf_log", got, sizeof(got));
	KEXPECT(t, !strcmp(got, want));
}

} // namespace

KTEST_SUITE(netfilter, "netfilter", KTEST_LATE,
	    {"dropping hook stops a ping until unregistered", dropping_hook_stops_a_ping_until_unregistered},
	    {"unregistration waits for a packet inside", unregistration_waits_for_a_packet_inside},
	    {"proc files list every family", proc_files_list_every_family});
