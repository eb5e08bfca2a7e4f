// Options of level 1, common to every family.
#include <quarn/sock.h>
#include <quarn/filter.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>
#include <quarn/nsproxy.h>
#include <net/net_namespace.h>
#include <net/tcp.h>

namespace {

// A time-out as the user gives it, in jiffies; a negative one means do
// not wait at all.
int set_timeout(long *timeo, struct timeval tv)
{
	if (tv.tv_usec < 0 || tv.tv_usec >= 1000000)
		return -EDOM;
	if (tv.tv_sec < 0) {
		static int warned;
		*timeo = 0;
		if (warned < 10 && net_ratelimit()) {
			warned++;
			printk(KERN_INFO "sock_set_timeout: `%s' (pid %d) tries to set negative timeout\n", current->comm,
			       current->tgid);
		}
		return 0;
	}
	*timeo = MAX_SCHEDULE_TIMEOUT;
	// A zero time means wait for ever, which is what the line above has already stored.
	if (tv.tv_sec == 0 && tv.tv_usec == 0)
		return 0;
	// Seconds too large for jiffies also keep the endless wait. Otherwise microseconds round up to
	// whole ticks, so a short time-out does not become 0, which would mean not waiting: with HZ at
	// 250 a tick is 4000 microseconds, and 1 s plus 1 microsecond gives 250 + 1 = 251.
	if (tv.tv_sec < (MAX_SCHEDULE_TIMEOUT / HZ - 1))
		*timeo = tv.tv_sec * HZ + (tv.tv_usec + (1000000 / HZ - 1)) / (1000000 / HZ);
	return 0;
}

int sock_set_timeout(long *timeo, user_in<char> value, int len)
{
	struct timeval tv;
	if ((unsigned int)len < sizeof(tv))
		return -EINVAL;
	if (copy_from((char *)&tv, value, sizeof(tv)))
		return -EFAULT;
	return set_timeout(timeo, tv);
}

// Inverse of set_timeout: the endless wait reads back as zero, and ticks become seconds and
// microseconds. 251 ticks at HZ 250 give 1 s and 4000 microseconds, so a value that was rounded up
// shows its rounding.
void sock_timeout_value(long timeo, struct timeval *tv)
{
	if (timeo == MAX_SCHEDULE_TIMEOUT) {
		*tv = {0, 0};
		return;
	}
	tv->tv_sec = timeo / HZ;
	tv->tv_usec = (timeo % HZ) * (1000000 / HZ);
}

void warn_bsdcompat(const char *call)
{
	static char last[16];
	static int warned;
	// Speaks up only when the calling program's name differs from the last one warned about, and
	// stops after five, so one program in a loop cannot fill the log.
	if (warned < 5 && strcmp(last, current->comm)) {
		warned++;
		strncpy(last, current->comm, sizeof(last) - 1);
		printk(KERN_WARNING "process `%s' is using obsolete %s SO_BSDCOMPAT\n", last, call);
	}
}

void set_flag(struct sock *sk, int bit, bool on)
{
	if (on)
		set_bit(bit, &sk->flags);
	else
		clear_bit(bit, &sk->flags);
}

int bind_to_device(struct sock *sk, user_in<char> value, int len)
{
	if (!capable(CAP_NET_RAW))
		return -EPERM;
	if (len < 0)
		return -EINVAL;
	// At most 15 bytes are copied into a zeroed array of 16, so the name ends in a null even if
	// the user's does not; a longer name is cut. An empty name, or a len of 0, leaves index at 0,
	// which stands for no device.
	char name[16] = {};
	if (copy_from((char *)name, value, (unsigned long)(len < 15 ? len : 15)))
		return -EFAULT;
	int index = 0;
	if (name[0]) {
		index = netdev_index_by_name(sk->net, name);
		if (index < 0)
			return index;
	}
	sk->bound_ifindex = index;
	return 0;
}

// The socket's namespace becomes the VRF's, keeping the look-up's
// reference; no capability is needed.
int sock_move_to_vrf(struct sock *sk, u32 vrf_id)
{
	if (sk->net->vrf_id == vrf_id)
		return 0;
	struct net_namespace *net = get_net_ns_by_vrfid(vrf_id);
	if (!net)
		return -EINVAL;
	// The exchange hands back the very namespace it replaced, so of two racing calls each drops
	// the reference it displaced itself.
	struct net_namespace *old = __atomic_exchange_n(&sk->net, net, __ATOMIC_ACQ_REL);
	put_net(old);
	return 0;
}

// Sockets the task makes from now on live in the VRF's namespace; the
// one used for the call stays where it is.
int task_move_to_vrf(u32 vrf_id)
{
	if (current->nsproxy->net_ns->vrf_id == vrf_id)
		return 0;
	struct net_namespace *net = get_net_ns_by_vrfid(vrf_id);
	if (!net)
		return -EINVAL;
	struct nsproxy *fresh = nullptr;
	// Both failures give back the look-up's reference; no error and yet no copy counts as out of
	// memory.
	if (int err = copy_current_namespaces(0, &fresh, nullptr); err || !fresh) {
		put_net(net);
		return err ? err : -ENOMEM;
	}
	// The copy gives up its reference to the namespace it came with and takes over the one from
	// the look-up, so no extra get is needed.
	put_net(fresh->net_ns);
	fresh->net_ns = net;
	switch_task_namespaces(current, fresh);
	return 0;
}

// SO_SNDBUF, SO_RCVBUF and their forced forms (beyond the sysctl's cap,
// for the administrator); the size kept is doubled for the bookkeeping
// the buffers carry.
int set_buffer_size(struct sock *sk, int name, int val)
{
	if ((name == SO_SNDBUFFORCE || name == SO_RCVBUFFORCE) && !capable(CAP_NET_ADMIN))
		return -EPERM;
	if (name == SO_SNDBUF || name == SO_SNDBUFFORCE) {
		// The cap applies to the unforced name alone. Compared unsigned, a negative request looks
		// huge and ends at the cap, which is then doubled like any other size.
		long v = (name == SO_SNDBUF && (unsigned int)val > (unsigned int)sysctl_wmem_max) ? sysctl_wmem_max : val;
		// From here on __sk_mem_schedule no longer shrinks this budget when memory is short.
		sk->user_locks |= SOCK_SNDBUF_LOCK;
		v *= 2;
		sk->send_buf = v < SOCK_MIN_SNDBUF ? SOCK_MIN_SNDBUF : (int)v;
		// A larger budget may mean room for a writer that is already asleep.
		sk->write_space(sk);
		return 0;
	}
	long v = (name == SO_RCVBUF && (unsigned int)val > (unsigned int)sysctl_rmem_max) ? sysctl_rmem_max : val;
	sk->user_locks |= SOCK_RCVBUF_LOCK;
	v *= 2;
	sk->recv_buf = v < SOCK_MIN_RCVBUF ? SOCK_MIN_RCVBUF : (int)v;
	return 0;
}

// The options whose value is a record: linger, the time-outs, a filter.
int set_record_option(struct sock *sk, int name, user_in<char> value, int len)
{
	switch (name) {
	case SO_LINGER: {
		int lv[2];
		if ((unsigned int)len < sizeof(lv))
			return -EINVAL;
		if (copy_from((char *)lv, value, sizeof(lv)))
			return -EFAULT;
		if (!lv[0]) {
			clear_bit(SOCK_LINGER, &sk->flags);
		} else {
			sk->linger_ticks = (u32)lv[1] * 1000u;
			set_bit(SOCK_LINGER, &sk->flags);
		}
		return 0;
	}
	case SO_RCVTIMEO:
		return sock_set_timeout(&sk->recv_timeout, value, len);
	case SO_SNDTIMEO:
		return sock_set_timeout(&sk->send_timeout, value, len);
	}
	struct sock_fprog fprog;
	if ((unsigned int)len < sizeof(fprog))
		return -EINVAL;
	if (copy_from((char *)&fprog, value, sizeof(fprog)))
		return -EFAULT;
	return sock_filter_attach(&fprog, sk);
}

void set_socket_flag(struct socket *sock, int bit, bool on)
{
	if (on)
		set_bit(bit, &sock->flags);
	else
		clear_bit(bit, &sock->flags);
}

// The options of one int; -ENOPROTOOPT for a name no level-wide option has.
int set_int_option(struct socket *sock, int name, int val)
{
	struct sock *sk = sock->sk;
	const bool on = val != 0;
	switch (name) {
	case SO_DEBUG:
		if (on && !capable(CAP_NET_ADMIN))
			return -EACCES;
		set_flag(sk, SOCK_DBG, on);
		return 0;
	case SO_REUSEADDR:
		sk->reuse = on;
		return 0;
	case SO_DONTROUTE:
		set_flag(sk, SOCK_LOCALROUTE, on);
		return 0;
	case SO_BROADCAST:
		set_flag(sk, SOCK_BROADCAST, on);
		return 0;
	case SO_KEEPALIVE:
		if (sk->protocol == 6 && sk->type == SOCK_STREAM) // TCP arms its timer first
			tcp_keepalive_switch(sk, on);
		set_flag(sk, SOCK_KEEPOPEN, on);
		return 0;
	case SO_OOBINLINE:
		set_flag(sk, SOCK_URGINLINE, on);
		return 0;
	case SO_NO_CHECK:
		sk->no_check = on;
		return 0;
	case SO_PRIORITY:
		// Unsigned, so that a negative priority falls into the privileged range together with
		// those above 6.
		if ((unsigned int)val > 6 && !capable(CAP_NET_ADMIN))
			return -EPERM;
		sk->priority = (u32)val;
		return 0;
	case SO_BSDCOMPAT:
		warn_bsdcompat("setsockopt");
		return 0;
	case SO_PASSCRED:
		set_socket_flag(sock, SOCK_PASSCRED, on);
		return 0;
	case SO_PASSSEC:
		set_socket_flag(sock, SOCK_PASSSEC, on);
		return 0;
	case SO_RCVLOWAT:
		// A mark below 1 is never stored: a negative value becomes the largest int and zero
		// becomes 1.
		sk->recv_lowat = val < 0 ? 0x7fffffff : (val ? val : 1);
		return 0;
	case SO_TIMESTAMP:
	case SO_TIMESTAMPNS:
		if (on) {
			// SOCK_RCVTSTAMP says that stamps are delivered and SOCK_RCVTSTAMPNS in which form, so
			// the option switched on last decides between microseconds and nanoseconds; turning
			// either option off clears both.
			set_flag(sk, SOCK_RCVTSTAMPNS, name == SO_TIMESTAMPNS);
			set_bit(SOCK_RCVTSTAMP, &sk->flags);
			sock_stamp_enable(sk);
		} else {
			clear_bit(SOCK_RCVTSTAMP, &sk->flags);
			clear_bit(SOCK_RCVTSTAMPNS, &sk->flags);
		}
		return 0;
	case SO_MARK:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		sk->mark = (u32)val;
		return 0;
	case SO_DETACH_FILTER:
		return sock_filter_detach(sk);
	}
	return -ENOPROTOOPT;
}

} // namespace

EXTERN_C_BEGIN

int sock_set_timeval(struct sock *sk, int name, const struct timeval *tv)
{
	return set_timeout(name == SO_RCVTIMEO ? &sk->recv_timeout : &sk->send_timeout, *tv);
}
EXPORT_SYMBOL(sock_set_timeval);

void sock_get_timeval(struct sock *sk, int name, struct timeval *tv)
{
	sock_timeout_value(name == SO_RCVTIMEO ? sk->recv_timeout : sk->send_timeout, tv);
}
EXPORT_SYMBOL(sock_get_timeval);

int sock_setsockopt(struct socket *sock, int level, int name, user_in<char> value, int len)
{
	struct sock *sk = sock->sk;
	// Handled before the int is read, because its value is a device name and may be shorter than
	// an int.
	if (name == SO_BINDTODEVICE)
		return bind_to_device(sk, value, len);
	if ((unsigned int)len < sizeof(int))
		return -EINVAL;
	// The remaining options must supply at least an int, the record options included; those copy
	// their full record again in set_record_option.
	int val;
	if (copy_from((char *)&val, value, sizeof(val)))
		return -EFAULT;
	// Before anything that takes the socket lock: IPv4 takes socket locks
	// under rtnl, and the look-ups may.
	if (name == SO_VRF)
		return sock_move_to_vrf(sk, (u32)val);
	if (name == SO_TASK_VRF)
		return task_move_to_vrf((u32)val);
	switch (name) {
	case SO_SNDBUFFORCE:
	case SO_SNDBUF:
	case SO_RCVBUFFORCE:
	case SO_RCVBUF:
		return set_buffer_size(sk, name, val);
	case SO_LINGER:
	case SO_RCVTIMEO:
	case SO_SNDTIMEO:
	case SO_ATTACH_FILTER:
		return set_record_option(sk, name, value, len);
	}
	return set_int_option(sock, name, val);
}
EXPORT_SYMBOL(sock_setsockopt);

int sock_getsockopt_core(struct socket *sock, int level, int name, user_inout<char> value, user_inout<int> ulen)
{
	struct sock *sk = sock->sk;
	int len;
	if (copy_from(&len, ulen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	// Holds whichever form the answer takes; size tells how many of its bytes are valid, and an
	// option that fills more than val must raise it.
	union {
		int val;
		int pair[2];
		struct timeval tv;
		struct ucred cred;
	} v = {};
	int size = sizeof(int);
	switch (name) {
	case SO_DEBUG:
		v.val = test_bit(SOCK_DBG, &sk->flags);
		break;
	case SO_REUSEADDR:
		v.val = sk->reuse;
		break;
	case SO_TYPE:
		v.val = sk->type;
		break;
	case SO_ERROR:
		v.val = -sock_error(sk);
		break;
	case SO_DONTROUTE:
		v.val = test_bit(SOCK_LOCALROUTE, &sk->flags);
		break;
	case SO_BROADCAST:
		v.val = test_bit(SOCK_BROADCAST, &sk->flags);
		break;
	// After SO_SNDBUF with 50000, and a cap and minimum that allow it, this reads 100000, since
	// the doubled size is what is kept.
	case SO_SNDBUF:
		v.val = sk->send_buf;
		break;
	case SO_RCVBUF:
		v.val = sk->recv_buf;
		break;
	case SO_KEEPALIVE:
		v.val = test_bit(SOCK_KEEPOPEN, &sk->flags);
		break;
	case SO_OOBINLINE:
		v.val = test_bit(SOCK_URGINLINE, &sk->flags);
		break;
	case SO_NO_CHECK:
		v.val = sk->no_check;
		break;
	case SO_PRIORITY:
		v.val = (int)sk->priority;
		break;
	case SO_LINGER:
		v.pair[0] = test_bit(SOCK_LINGER, &sk->flags);
		// Divides by the same 1000 that set_record_option multiplies by, so a linger of 5 seconds
		// is kept as 5000 and read back as 5.
		v.pair[1] = (int)(sk->linger_ticks / 1000);
		size = sizeof(v.pair);
		break;
	case SO_BSDCOMPAT:
		warn_bsdcompat("getsockopt");
		v.val = 0;
		break;
	case SO_PASSCRED:
		v.val = test_bit(SOCK_PASSCRED, &sock->flags);
		break;
	case SO_PASSSEC:
		v.val = test_bit(SOCK_PASSSEC, &sock->flags);
		break;
	case SO_PEERCRED:
		v.cred = {sk->peer_cred.pid, sk->peer_cred.uid, sk->peer_cred.gid};
		size = sizeof(v.cred);
		break;
	case SO_RCVLOWAT:
		v.val = sk->recv_lowat;
		break;
	case SO_SNDLOWAT:
		v.val = 1;
		break;
	case SO_RCVTIMEO:
	case SO_SNDTIMEO:
		sock_timeout_value(name == SO_RCVTIMEO ? sk->recv_timeout : sk->send_timeout, &v.tv);
		size = sizeof(v.tv);
		break;
	case SO_PEERNAME: {
		char address[MAX_SOCK_ADDR];
		int alen;
		if (sock->ops->getname(sock, (struct sockaddr *)address, &alen, 2))
			return -ENOTCONN;
		// Unlike with the other options, a buffer longer than the address is refused instead of
		// being filled in part; a shorter one gets a cut address.
		if (alen < len)
			return -EINVAL;
		if (copy_to(value, (const char *)address, (unsigned long)len))
			return -EFAULT;
		return copy_to(ulen, &len) ? -EFAULT : 0;
	}
	case SO_ACCEPTCONN:
		v.val = sk->state == 10;
		break;
	case SO_MARK:
		v.val = (int)sk->mark;
		break;
	case SO_VRF:
		v.val = (int)sk->net->vrf_id;
		break;
	case SO_TIMESTAMP:
		// Both flags are set under SO_TIMESTAMPNS, so the plain form has to exclude the other bit.
		v.val = test_bit(SOCK_RCVTSTAMP, &sk->flags) && !test_bit(SOCK_RCVTSTAMPNS, &sk->flags);
		break;
	case SO_TIMESTAMPNS:
		v.val = test_bit(SOCK_RCVTSTAMPNS, &sk->flags);
		break;
	default:
		return -ENOPROTOOPT;
	}
	// A short buffer gets the first len bytes without an error, and the length written back is
	// what was copied; a len of 0 copies nothing.
	if (len > size)
		len = size;
	if (copy_to(value, (const char *)&v, (unsigned long)len))
		return -EFAULT;
	return copy_to(ulen, &len) ? -EFAULT : 0;
}
EXPORT_SYMBOL(sock_getsockopt_core);

EXTERN_C_END
