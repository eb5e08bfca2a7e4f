// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/sock.h>

extern "C" {
// Tracked connections: none exist yet, so no buffer carries one.
void nf_conntrack_get(struct nf_conn *ct) {}
void nf_conntrack_put(struct nf_conn *ct) {}
// Stream sockets: no stream writer waits yet, and a dying stream socket's
// queues are simply emptied.
void sk_stream_write_space(struct sock *sk) {}
void sk_stream_kill_queues(struct sock *sk)
{
	skb_queue_purge(&sk->recv_queue);
	skb_queue_purge(&sk->error_queue);
	skb_queue_purge(&sk->send_queue);
}
} // extern "C"
