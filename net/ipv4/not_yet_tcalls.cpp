// Stand-in for the receive call's clean-up, until it lands: reading
// sends no window update.
#include <net/tcp.h>

extern "C" void tcp_rbuf_cleanup(struct sock *sk, int copied) {}
