#pragma once
// What the receive-side files share among themselves.
#include <net/tcp.h>
#include <quarn/bitops.h>

// The ECN field of the IP header, which the receive path keeps in the
// segment's flags.
enum { TCP_ECN_FIELD_MASK = 3, TCP_ECN_FIELD_CE = 3, TCP_ECN_FIELD_NOT_ECT = 0 };

// Congestion marks of a data segment: a CE mark is to be echoed, a segment
// that is not ECN-capable asks for quick ACKs.
EXTERN_C_BEGIN
void tcp_ecn_check_ce(struct sock *sk, const struct skbuff *skb);
EXTERN_C_END

static inline bool tcp_sk_debug(const struct sock *sk) { return test_bit(SOCK_DBG, &sk->flags); }
