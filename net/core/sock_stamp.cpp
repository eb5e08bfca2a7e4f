// Receive time stamps: packets carry when they arrived; a socket hands
// that to its reader as a control message, or through the stamp ioctls.
#include <quarn/sock.h>
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/ktime.h>
#include <quarn/net_compat.h>
#include <quarn/scm.h>
#include <quarn/skbuff.h>
#include <quarn/socket_abi.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>
#include <asm/compat.h>

namespace {

constexpr int SCM_TIMESTAMP = 29, SCM_TIMESTAMPNS = 38;
// What a socket that never received holds.
constexpr s64 NEVER_STAMPED = -NSEC_PER_SEC;

// The socket's last stamp, 0 made now; -ENOENT before anything arrived.
int last_stamp(struct sock *sk, s64 *ns)
{
	// Asking for a stamp is what switches stamping on, so a first call may still report -ENOENT
	// while later packets are stamped.
	sock_stamp_enable(sk);
	if (sk->stamp == NEVER_STAMPED)
		return -ENOENT;
	// Zero comes from a packet that carried no stamp; the present time replaces it and is kept, so
	// asking again before the next packet gives the same answer.
	if (!sk->stamp)
		sk->stamp = ktime_get_real();
	*ns = sk->stamp;
	return 0;
}

} // namespace

EXTERN_C_BEGIN

void sock_stamp_enable(struct sock *sk)
{
	// The atomic test-and-set makes the socket count once, however often it is enabled while the
	// flag stays set.
	if (!test_and_set_bit(SOCK_TIMESTAMPING_ENABLED, &sk->flags))
		net_enable_timestamp();
}
EXPORT_SYMBOL(sock_stamp_enable);

void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct skbuff *skb)
{
	// A packet that arrived unstamped gets the time of reading, stored in the packet so that a
	// second look at it agrees.
	if (!skb->stamp)
		skb->stamp = ktime_get_real();
	s64 ns = skb->stamp;
	if (test_bit(SOCK_RCVTSTAMPNS, &sk->flags)) {
		struct timespec ts = {ns / NSEC_PER_SEC, ns % NSEC_PER_SEC};
		(void)put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPNS, sizeof(ts), &ts);
	} else {
		// A stamp of 1500000250 ns gives 1 s and 500000 microseconds here, and 1 s and 500000250
		// ns in the other form.
		struct timeval tv = {ns / NSEC_PER_SEC, (ns % NSEC_PER_SEC) / 1000};
		(void)put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMP, sizeof(tv), &tv);
	}
}
EXPORT_SYMBOL(__sock_recv_timestamp);

void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct skbuff *skb)
{
	// Without the option the stamp is only remembered on the socket, for last_stamp; an unstamped
	// packet stores 0 there, which last_stamp later turns into the current time.
	if (test_bit(SOCK_RCVTSTAMP, &sk->flags))
		__sock_recv_timestamp(msg, sk, skb);
	else
		sk->stamp = skb->stamp;
}
EXPORT_SYMBOL(sock_recv_timestamp);

int sock_get_timestamp(struct sock *sk, struct timeval *out)
{
	s64 ns;
	if (int err = last_stamp(sk, &ns); err)
		return err;
	struct timeval tv = {ns / NSEC_PER_SEC, (ns % NSEC_PER_SEC) / 1000};
	return copy_to_user(out, &tv, sizeof(tv)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(sock_get_timestamp);

int sock_get_timestampns(struct sock *sk, struct timespec *out)
{
	s64 ns;
	if (int err = last_stamp(sk, &ns); err)
		return err;
	struct timespec ts = {ns / NSEC_PER_SEC, ns % NSEC_PER_SEC};
	return copy_to_user(out, &ts, sizeof(ts)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(sock_get_timestampns);

int compat_sock_get_timestamp(struct sock *sk, struct compat_timeval *out)
{
	s64 ns;
	if (int err = last_stamp(sk, &ns); err)
		return err;
	// The compat record has narrower fields, so each part is cast down explicitly.
	struct compat_timeval tv = {(compat_time_t)(ns / NSEC_PER_SEC), (s32)((ns % NSEC_PER_SEC) / 1000)};
	return copy_to_user(out, &tv, sizeof(tv)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(compat_sock_get_timestamp);

int compat_sock_get_timestampns(struct sock *sk, struct compat_timespec *out)
{
	s64 ns;
	if (int err = last_stamp(sk, &ns); err)
		return err;
	struct compat_timespec ts = {(compat_time_t)(ns / NSEC_PER_SEC), (s32)(ns % NSEC_PER_SEC)};
	return copy_to_user(out, &ts, sizeof(ts)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(compat_sock_get_timestampns);

EXTERN_C_END
