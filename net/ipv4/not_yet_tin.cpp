// Stand-in for the receive side's fast-path check until it lands: leaving
// pred_word 0 keeps every segment on the slow path.
#include <net/tcp.h>

extern "C" void tcp_fast_path_check(struct sock *sk) {}
