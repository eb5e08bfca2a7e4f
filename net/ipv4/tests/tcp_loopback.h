#pragma once
// A TCP connection over the loopback device between two kernel sockets,
// for the in-kernel suites and benchmarks.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct socket;

struct tcp_loopback {
	struct socket *listener, *client, *server;
	unsigned int lo_flags; // the loopback device's before the open
};

EXTERN_C_BEGIN
// Brings the loopback device up, listens on 127.0.0.1:port, connects to it and accepts: 0, or a negated
// error with nothing left open.
int tcp_loopback_open(struct tcp_loopback *lo, u16 port);
// Closes the sockets and gives the loopback device its flags back.
void tcp_loopback_close(struct tcp_loopback *lo);
// Sends len bytes from a kernel buffer: bytes sent or a negated error.
int tcp_loopback_send(struct socket *sock, const void *buf, size_t len);
EXTERN_C_END
