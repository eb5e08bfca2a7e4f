// Stand-ins for the receive side of an established connection, until it
// lands: no buffer tuning, and the fast path stays off.
#include <net/tcp.h>

extern "C" {
void tcp_rcv_buffer_tune(struct sock *sk) {}
void tcp_fast_path_check(struct sock *sk) {}
} // extern "C"
