// A socket's cached route and the device features it gives the socket.
#include <net/dst.h>
#include <quarn/export.h>
#include <quarn/netdevice.h>
#include <quarn/sock.h>
#include <quarn/spinlock.h>

namespace {
// Segmentation the stack does in software when the device has none.
constexpr u64 soft_segmentation = NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6;

// A route not marked obsolete is taken without asking; an obsolete one survives only if its own
// check accepts the cookie.
bool still_valid(struct dst *dst, u32 cookie) { return !dst->obsolete || dst->ops->check(dst, cookie); }
} // namespace

extern "C" {

struct dst *__sk_dst_check(struct sock *sk, u32 cookie)
{
	struct dst *dst = sk->route;
	if (dst && !still_valid(dst, cookie)) {
		sk->route = nullptr;
		dst_release(dst);
		return nullptr;
	}
	return dst;
}
EXPORT_SYMBOL(__sk_dst_check);

struct dst *sk_dst_check(struct sock *sk, u32 cookie)
{
	struct dst *dst;
	{
		read_lock_guard<irq_mode::unchanged> g(sk->route_lock);
		// The reference is taken under the lock, so the route cannot be freed between reading the
		// pointer and checking it.
		dst = dst_clone(sk->route);
	}
	if (dst && !still_valid(dst, cookie)) {
		struct dst *old;
		{
			write_lock_guard<irq_mode::save> g(sk->route_lock);
			old = sk->route;
			sk->route = nullptr;
		}
		// Two references go: the one the socket's cache held and the clone taken above.
		dst_release(old);
		dst_release(dst);
		return nullptr;
	}
	return dst;
}
EXPORT_SYMBOL(sk_dst_check);

void sk_setup_caps(struct sock *sk, struct dst *dst)
{
	struct dst *old;
	{
		write_lock_guard<irq_mode::save> g(sk->route_lock);
		old = sk->route;
		sk->route = dst;
	}
	dst_release(old);
	u64 caps = dst->dev->features;
	if (caps & NETIF_F_GSO)
		caps |= soft_segmentation;
	u64 kind = (u64)sk->seg_kind << 16;
	if ((caps & kind) == kind) {
		if (dst->header_len) {
			// A route that adds headers of its own gets no segmentation: the bits from 16 up are
			// cleared and the lower features kept.
			caps &= 0xffff;
		} else {
			caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
			sk->seg_max_size = dst->dev->gso_max_size;
		}
	}
	sk->route_caps = (int)caps;
}
EXPORT_SYMBOL(sk_setup_caps);

} // extern "C"
