#pragma once
// Shared by the sending side's files only.
#include <net/tcp.h>

// Moves the send head past a buffer just sent and starts the
// retransmission timer for the first segment out.
void tcp_advance_after_send(struct sock *sk, struct skbuff *skb);
// A buffer for the write queue with TCP_HEADER_ROOM reserved; none when
// memory is short. Charging and freeing keep the queued-write total.
struct skbuff *tcp_alloc_queued(struct sock *sk, unsigned int size, gfp_t gfp);
void tcp_charge_queued(struct sock *sk, struct skbuff *skb);
void tcp_free_queued(struct sock *sk, struct skbuff *skb);
