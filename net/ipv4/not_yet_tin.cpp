// Stand-ins for the receive side of an established connection, until it
// lands: an established socket drops what it is sent, and options are not
// read (a SYN's defaults hold).
#include <net/tcp.h>
#include <quarn/skbuff.h>

extern "C" {
int tcp_rcv_established(struct sock *sk, struct skbuff *skb, const struct tcphdr *th, unsigned int len)
{
	kfree_skb(skb);
	return 0;
}
void tcp_parse_options(struct skbuff *skb, struct tcp_rx_options *opt, int established) { opt->stamp_seen = 0; }
void tcp_initialize_rcv_mss(struct sock *sk) {}
int tcp_space_full(const struct sock *sk) { return sk->recv_buf - (sk->recv_buf >> 2); }
} // extern "C"
