// What the network code's host tests share of its neighbours: bottom
// halves and the bottom-half lock forms on one thread, the timer wheel as
// a pending mark, the socket layer's references, lock and waits as plain
// fields, and the route, connection-tracking and rate-limit calls doing
// nothing. Each is weak: a test's own fake or the kernel's routine, when
// linked, replaces it.
#include <cstdlib>
#include <quarn/atomic.h>
#include <quarn/bottom_half.h>
#include <quarn/compiler.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/panic.h>
#include <quarn/skbuff.h>
#include <quarn/sock.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>

extern "C" {

__weak void local_bh_disable(void) {}
__weak void local_bh_enable(void) {}
__weak void _spin_lock_bh(spinlock_t *lock) { _spin_lock(lock); }
__weak void _spin_unlock_bh(spinlock_t *lock) { _spin_unlock(lock); }
__weak void _read_lock_bh(rwlock_t *lock) { _read_lock(lock); }
__weak void _read_unlock_bh(rwlock_t *lock) { _read_unlock(lock); }
__weak void _write_lock_bh(rwlock_t *lock) { _write_lock(lock); }
__weak void _write_unlock_bh(rwlock_t *lock) { _write_unlock(lock); }

__weak void panic(const char *fmt, ...) { abort(); }

// A timer is pending while its link is set; nothing ever runs it.
__weak void init_timer(struct wheel_timer *t) { t->link.next = nullptr; }
__weak int mod_timer(struct wheel_timer *t, unsigned long expires)
{
	int was = t->link.next != nullptr;
	t->link.next = &t->link;
	t->expires = expires;
	return was;
}
__weak int del_timer(struct wheel_timer *t)
{
	int was = t->link.next != nullptr;
	t->link.next = nullptr;
	return was;
}

__weak int net_ratelimit(void) { return 1; }
__weak void dst_hold(struct dst *dst) {}
__weak void dst_release(struct dst *dst) {}
__weak void nf_conntrack_get(struct nf_conn *ct) {}
__weak void nf_conntrack_put(struct nf_conn *ct) {}
__weak void netdev_rx_csum_fault(struct netdevice *dev) {}

__weak void sock_hold(struct sock *sk) { atomic_inc(&sk->refcnt); }
__weak void sock_put(struct sock *sk) { atomic_dec(&sk->refcnt); }
__weak void lock_sock_nested(struct sock *sk, int subclass) { sk->lock.owned = 1; }
__weak void release_sock(struct sock *sk) { sk->lock.owned = 0; }
__weak long sock_rcvtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->recv_timeout; }
__weak void sk_reset_timer(struct sock *sk, struct wheel_timer *timer, unsigned long expires) { mod_timer(timer, expires); }
__weak void sk_stop_timer(struct sock *sk, struct wheel_timer *timer) { del_timer(timer); }
__weak void sk_wake_async(struct sock *sk, int how, int band) {}
__weak int sk_filter(struct sock *sk, struct skbuff *skb) { return 0; }
__weak void sock_wfree(struct skbuff *skb) {}
__weak int __sk_mem_schedule(struct sock *sk, int size, int kind) { return 1; }
}
