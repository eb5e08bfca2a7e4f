// Options of level 1, common to every family.
#include <quarn/sock.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>

namespace {

// A time-out as the user gives it, in jiffies; a negative one means do
// not wait at all.
int sock_set_timeout(long *timeo, const char *value, int len)
{
	struct timeval tv;
	if (len < (int)sizeof(tv))
		return -EINVAL;
	if (copy_from_user(&tv, value, sizeof(tv)))
		return -EFAULT;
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
	if (tv.tv_sec == 0 && tv.tv_usec == 0)
		return 0;
	if (tv.tv_sec < (MAX_SCHEDULE_TIMEOUT / HZ - 1))
		*timeo = tv.tv_sec * HZ + (tv.tv_usec + (1000000 / HZ - 1)) / (1000000 / HZ);
	return 0;
}

void sock_timeout_value(long timeo, struct timeval *tv)
{
	if (timeo == MAX_SCHEDULE_TIMEOUT) {
		*tv = {0, 0};
		return;
	}
	tv->tv_sec = timeo / HZ;
	tv->tv_usec = (timeo % HZ) * (1000000 / HZ);
}

} // namespace

EXTERN_C_BEGIN

int sock_setsockopt(struct socket *sock, int level, int name, char *value, int len)
{
	struct sock *sk = sock->sk;
	if (name == SO_RCVTIMEO)
		return sock_set_timeout(&sk->rcvtimeo, value, len);
	if (name == SO_SNDTIMEO)
		return sock_set_timeout(&sk->sndtimeo, value, len);
	int val;
	if (len < (int)sizeof(int))
		return -EINVAL;
	if (copy_from_user(&val, value, sizeof(val)))
		return -EFAULT;
	switch (name) {
	case SO_SNDBUF: {
		// Doubled for the bookkeeping the buffers carry.
		long v = (unsigned int)val > SK_WMEM_MAX ? SK_WMEM_MAX : val;
		v *= 2;
		sk->sndbuf = v < SOCK_MIN_SNDBUF ? SOCK_MIN_SNDBUF : (int)v;
		sk->write_space(sk);
		return 0;
	}
	case SO_RCVBUF: {
		long v = (unsigned int)val > SK_RMEM_MAX ? SK_RMEM_MAX : val;
		v *= 2;
		sk->rcvbuf = v < SOCK_MIN_RCVBUF ? SOCK_MIN_RCVBUF : (int)v;
		return 0;
	}
	case SO_PASSCRED:
		if (val)
			set_bit(SOCK_PASSCRED, &sock->flags);
		else
			clear_bit(SOCK_PASSCRED, &sock->flags);
		return 0;
	case SO_RCVLOWAT:
		sk->rcvlowat = val < 0 ? 0x7fffffff : (val ? val : 1);
		return 0;
	case SO_DEBUG:
	case SO_REUSEADDR:
	case SO_KEEPALIVE:
		return 0;
	}
	return -ENOPROTOOPT;
}
EXPORT_SYMBOL(sock_setsockopt);

int sock_getsockopt_core(struct socket *sock, int level, int name, char *value, int *ulen)
{
	struct sock *sk = sock->sk;
	int len;
	if (copy_from_user(&len, ulen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	union {
		int val;
		struct timeval tv;
		struct ucred cred;
	} v = {};
	int size = sizeof(int);
	switch (name) {
	case SO_TYPE:
		v.val = sk->type;
		break;
	case SO_ERROR:
		v.val = -sock_error(sk);
		break;
	case SO_SNDBUF:
		v.val = sk->sndbuf;
		break;
	case SO_RCVBUF:
		v.val = sk->rcvbuf;
		break;
	case SO_PASSCRED:
		v.val = test_bit(SOCK_PASSCRED, &sock->flags) ? 1 : 0;
		break;
	case SO_RCVLOWAT:
		v.val = sk->rcvlowat;
		break;
	case SO_ACCEPTCONN:
		v.val = sk->state == 10;
		break;
	case SO_PEERCRED:
		v.cred = {sk->peercred.pid, sk->peercred.uid, sk->peercred.gid};
		size = sizeof(v.cred);
		break;
	case SO_RCVTIMEO:
	case SO_SNDTIMEO:
		sock_timeout_value(name == SO_RCVTIMEO ? sk->rcvtimeo : sk->sndtimeo, &v.tv);
		size = sizeof(v.tv);
		break;
	case SO_DEBUG:
	case SO_REUSEADDR:
	case SO_KEEPALIVE:
		v.val = 0;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (len > size)
		len = size;
	if (copy_to_user(value, &v, (unsigned long)len))
		return -EFAULT;
	return copy_to_user(ulen, &len, sizeof(len)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(sock_getsockopt_core);

EXTERN_C_END
