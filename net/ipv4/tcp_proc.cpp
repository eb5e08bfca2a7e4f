// /proc/net/tcp: every TCP endpoint of the namespace, one line each —
// listeners with their pending requests, then the established chains
// with their time-wait sockets.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/wait.h>
#include "af_inet_internal.h"

namespace {

// Tells tcp_seq_stop what is held and tcp_seq_show which type a row has. Requests alternate with
// listeners, and time-wait chains with established ones, bucket by bucket.
enum walk_phase : u8 { PHASE_LISTENING, PHASE_REQUESTS, PHASE_ESTABLISHED, PHASE_TIME_WAIT };

// One open file's place in the walk. A single lock_flags is enough, because the SYN table lock is
// released before the first bucket lock is taken and buckets are locked one at a time.
struct tcp_iter_state {
	// Must stay first: seq_open_net and seq_file_net treat the start of the private area as this
	// struct.
	struct seq_net_private p;
	const struct tcp_proc_family *afinfo;
	u16 family;
	u8 phase;
	struct sock *syn_wait_sk; // the listener whose requests are walked
	// bucket indexes the listening chains and later the established table; sbucket indexes the SYN
	// table of syn_wait_sk.
	unsigned int bucket, sbucket;
	int num; // row
	int uid; // of syn_wait_sk
	unsigned long lock_flags; // of the SYN table or established lock held between calls
};

// Stands for the heading line; it must differ from null, which ends the walk, and from the address
// of a real object.
void *const header_token = (void *)1;

struct tcp_iter_state *state_of(struct seq_file *seq) { return (struct tcp_iter_state *)seq->priv; }
struct inet_hash_tables *tables() { return &tcp_hashinfo; }

// Writers of the listening chains wait while a reader walks them without the lock.
void listening_readers_get()
{
	unsigned long flags;
	// Raising the count under the read lock ensures that no writer holding the lock is halfway
	// through a change; afterwards the count alone protects the walk.
	read_lock_irqsave(&tables()->listen_chains_lock, flags);
	atomic_inc(&tables()->listen_readers);
	read_unlock_irqrestore(&tables()->listen_chains_lock, flags);
}

// The last reader out wakes the writers. Each get needs one put, made by row_at, tcp_seq_next or
// tcp_seq_stop, whichever ends the listening part.
void listening_readers_put()
{
	if (atomic_dec_and_test(&tables()->listen_readers))
		wake_up(&tables()->listen_writers_wait);
}

struct syn_queue *pending_requests(struct sock *sk) { return inet_csk(sk)->accept_queue.syn_queue; }

// Needs the listener's syn_wait_lock. On null, when the table is used up, the lock is still held
// and the caller must release it.
struct request_sock *request_from(struct tcp_iter_state *st, struct request_sock *req)
{
	struct syn_queue *q = pending_requests(st->syn_wait_sk);
	for (;;) {
		for (; req; req = req->next)
			if (req->ops->family == st->family)
				return req;
		if (++st->sbucket >= q->table_size)
			return nullptr;
		req = q->table[st->sbucket];
	}
}

struct sock *listener_from(struct seq_file *seq, struct hlist_node *node)
{
	struct tcp_iter_state *st = state_of(seq);
	struct net_namespace *net = seq_file_net(seq);
	for (;;) {
		for (; node; node = node->next) {
			struct sock *sk = hlist_entry(node, struct sock, hash_link);
			if (sk->net == net && sk->family == st->family)
				return sk;
		}
		if (++st->bucket >= INET_LISTEN_CHAINS)
			return nullptr;
		node = tables()->listen_chains[st->bucket].first;
	}
}

// After cur (none: from the start), a listener or a request of one.
void *listening_next(struct seq_file *seq, void *cur)
{
	struct tcp_iter_state *st = state_of(seq);
	if (!cur) {
		st->bucket = 0;
		return listener_from(seq, tables()->listen_chains[0].first);
	}
	struct sock *sk;
	if (st->phase == PHASE_REQUESTS) {
		if (struct request_sock *req = request_from(st, ((struct request_sock *)cur)->next))
			return req;
		// Requests used up: the lock taken on entering this listener is released and the walk goes
		// on behind it.
		sk = st->syn_wait_sk;
		read_unlock_irqrestore(&inet_csk(sk)->accept_queue.syn_wait_lock, st->lock_flags);
		st->phase = PHASE_LISTENING;
	} else {
		sk = (struct sock *)cur;
		struct listener_queue *queue = &inet_csk(sk)->accept_queue;
		// Once a request is found, this lock stays held across calls until the requests run out or
		// tcp_seq_stop releases it.
		read_lock_irqsave(&queue->syn_wait_lock, st->lock_flags);
		if (queue->syn_queue && queue->syn_queue->pending) {
			st->uid = sock_i_uid(sk);
			st->syn_wait_sk = sk;
			st->sbucket = 0;
			if (struct request_sock *req = request_from(st, queue->syn_queue->table[0])) {
				st->phase = PHASE_REQUESTS;
				return req;
			}
		}
		// Reached with no pending requests, or only ones of another family.
		read_unlock_irqrestore(&queue->syn_wait_lock, st->lock_flags);
	}
	return listener_from(seq, sk->hash_link.next);
}

irq_rwlock_t *bucket_lock(unsigned int bucket) { return inet_ehash_lockp(tables(), bucket); }

// Time-wait sockets pass through here by a cast as well, so both structs must keep net, family and
// hash_link in the same places.
bool ours(struct seq_file *seq, const struct sock *sk)
{
	return sk->net == seq_file_net(seq) && sk->family == state_of(seq)->family;
}

// From node on in the current bucket's chain (phase ESTABLISHED) or its
// time-wait chain, then in the buckets after it; the bucket of what is
// returned stays read-locked.
void *established_from(struct seq_file *seq, struct hlist_node *node)
{
	struct tcp_iter_state *st = state_of(seq);
	for (;;) {
		struct ehash_bucket *b = &tables()->ehash_buckets[st->bucket];
		for (; node; node = node->next)
			if (ours(seq, hlist_entry(node, struct sock, hash_link)))
				return hlist_entry(node, struct sock, hash_link);
		// The time-wait chain hangs off the same bucket under the same lock, so only the phase and
		// the list change.
		if (st->phase == PHASE_ESTABLISHED) {
			st->phase = PHASE_TIME_WAIT;
			node = b->twchain.first;
			continue;
		}
		// Unlocked before the next bucket is locked, and also at the end of the table: a null
		// result means that no lock is held.
		read_unlock_irqrestore(bucket_lock(st->bucket), st->lock_flags);
		if (++st->bucket >= tables()->ehash_bucket_count)
			return nullptr;
		read_lock_irqsave(bucket_lock(st->bucket), st->lock_flags);
		st->phase = PHASE_ESTABLISHED;
		node = tables()->ehash_buckets[st->bucket].chain.first;
	}
}

void *established_first(struct seq_file *seq)
{
	struct tcp_iter_state *st = state_of(seq);
	st->bucket = 0;
	st->phase = PHASE_ESTABLISHED;
	if (!tables()->ehash_bucket_count)
		return nullptr;
	read_lock_irqsave(bucket_lock(0), st->lock_flags);
	return established_from(seq, tables()->ehash_buckets[0].chain.first);
}

void *established_next(struct seq_file *seq, void *cur)
{
	return established_from(seq, ((struct sock *)cur)->hash_link.next);
}

// Row pos (from 0) of the whole walk.
void *row_at(struct seq_file *seq, s64 pos)
{
	struct tcp_iter_state *st = state_of(seq);
	st->phase = PHASE_LISTENING;
	listening_readers_get();
	void *v = listening_next(seq, nullptr);
	// Each step lowers pos, also the one that runs off the end: two listeners and pos 2 leave 0,
	// the first established row.
	while (v && pos) {
		v = listening_next(seq, v);
		--pos;
	}
	if (v)
		return v;
	listening_readers_put();
	v = established_first(seq);
	while (v && pos--)
		v = established_next(seq, v);
	return v;
}

// Position 0 is the heading and position n is row n - 1, found by walking again from the
// beginning. Sockets that come or go between reads can therefore shift the rows.
void *tcp_seq_start(struct seq_file *seq, s64 *pos)
{
	struct tcp_iter_state *st = state_of(seq);
	st->phase = PHASE_LISTENING;
	st->num = *pos ? (int)(*pos - 1) : 0;
	return *pos ? row_at(seq, *pos - 1) : header_token;
}

void *tcp_seq_next(struct seq_file *seq, void *v, s64 *pos)
{
	struct tcp_iter_state *st = state_of(seq);
	void *next;
	// row_at also takes the reader count, and it moves on to the established table if there is no
	// listener.
	if (v == header_token) {
		next = row_at(seq, 0);
	} else if (st->phase == PHASE_LISTENING || st->phase == PHASE_REQUESTS) {
		next = listening_next(seq, v);
		if (!next) {
			listening_readers_put();
			next = established_first(seq);
		}
	} else {
		next = established_next(seq, v);
	}
	// The old position is the new row's number: the heading sits at 0, so the first socket, at
	// position 1, is row 0.
	st->num = (int)*pos;
	++*pos;
	return next;
}

// Gives back what the walk holds at v. A null v after the last row finds the bucket lock already
// released.
void tcp_seq_stop(struct seq_file *seq, void *v)
{
	struct tcp_iter_state *st = state_of(seq);
	switch (st->phase) {
	case PHASE_REQUESTS:
		if (v)
			read_unlock_irqrestore(&inet_csk(st->syn_wait_sk)->accept_queue.syn_wait_lock, st->lock_flags);
		// Requests are walked within the listening part, so the reader count has to be given back
		// too.
		[[fallthrough]];
	case PHASE_LISTENING:
		// At the heading the count has not been taken yet.
		if (v != header_token)
			listening_readers_put();
		break;
	case PHASE_ESTABLISHED:
	case PHASE_TIME_WAIT:
		if (v)
			read_unlock_irqrestore(bucket_lock(st->bucket), st->lock_flags);
		break;
	}
}

long ticks_left(unsigned long expires) { return (long)(expires - jiffies); }
unsigned long clock_ticks_left(unsigned long expires)
{
	// The signed difference survives a wrap of jiffies; an overdue timer shows as 0 instead of a
	// huge unsigned number.
	long left = ticks_left(expires);
	return jiffies_to_clock_t(left > 0 ? (unsigned long)left : 0);
}

void format_socket(char *line, size_t size, struct sock *sk, int row)
{
	const struct inet_sock_part *inet = inet_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_connection *tp = tcp_conn(sk);
	int timer;
	unsigned long expires;
	// Codes for the tr column: 1 retransmission, 4 window probe, 2 the socket's own timer, 0 none.
	// format_time_wait prints 3.
	if (icsk->pending_timer == ICSK_TIME_RETRANS) {
		timer = 1;
		expires = icsk->xmit_timer_expires;
	} else if (icsk->pending_timer == ICSK_TIME_PROBE0) {
		timer = 4;
		expires = icsk->xmit_timer_expires;
	} else if (timer_pending(&sk->timer)) {
		timer = 2;
		expires = sk->timer.expires;
	} else {
		timer = 0;
		expires = 0;
	}
	// For a listener this is the number of connections waiting to be accepted, otherwise the bytes
	// not yet read. The socket is not locked here, so the two fields may not match for a moment; a
	// negative result shows as 0.
	int rx_queue = sk->state == TCP_LISTEN ? inet_csk_ack_backlog(sk) : (int)(tp->recv_next - tp->read_seq);
	if (rx_queue < 0)
		rx_queue = 0;
	// dest_port needs converting from network order, local_port does not. ack_quick 3 with
	// ack_pingpong 1 prints as 7, and an ssthresh of 0xFFFF or more as -1.
	snprintf(line, size,
		 "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p %lu %lu %u %u %d", row,
		 inet->bound_addr, inet->local_port, inet->dest_addr, inet_ntohs(inet->dest_port), sk->state,
		 tp->queue_end_seq - tp->send_unacked, rx_queue, timer, timer ? clock_ticks_left(expires) : 0ul,
		 icsk->retransmits, sock_i_uid(sk), icsk->probes_out, sock_i_ino(sk), atomic_read(&sk->refcnt), (void *)sk,
		 jiffies_to_clock_t(icsk->conn_rto), jiffies_to_clock_t(icsk->ack_state.ato),
		 (icsk->ack_state.ack_quick << 1) | icsk->ack_state.ack_pingpong, tp->cwnd,
		 tp->ssthresh >= 0xFFFF ? -1 : (int)tp->ssthresh);
}

// A request has no socket of its own, so the local port, uid and reference count come from the
// listener. syn_wait_lock is held meanwhile.
void format_request(char *line, size_t size, const struct tcp_iter_state *st, struct request_sock *req, int row)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	struct sock *listener = st->syn_wait_sk;
	snprintf(line, size, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %u %d %p", row,
		 ireq->local_addr, inet_sk(listener)->local_port, ireq->remote_addr, inet_ntohs(ireq->remote_port),
		 TCP_SYN_RECV, 0, 0, 1, clock_ticks_left(req->expires), req->retrans, st->uid, 0, 0u,
		 atomic_read(&listener->refcnt), (void *)req);
}

// Queues, uid and inode print as zeros to keep the columns in place.
void format_time_wait(char *line, size_t size, struct inet_timewait_sock *tw, int row)
{
	snprintf(line, size, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %p", row,
		 tw->tw_bound_addr, tw->tw_local_port, tw->tw_dest_addr, inet_ntohs(tw->tw_dest_port),
		 tw->tw_prior_state, 0, 0, 3, clock_ticks_left(tw->tw_death_time), 0, 0, 0, 0,
		 atomic_read(&tw->refcnt), (void *)tw);
}

int tcp4_seq_show(struct seq_file *seq, void *v)
{
	struct tcp_iter_state *st = state_of(seq);
	char line[192];
	if (v == header_token) {
		seq_printf(seq, "%-149s\n",
			   "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			   "inode");
		return 0;
	}
	// The phase is the only record of what v points to; a mismatch would read one struct as
	// another.
	switch (st->phase) {
	case PHASE_LISTENING:
	case PHASE_ESTABLISHED:
		format_socket(line, sizeof(line), (struct sock *)v, st->num);
		break;
	case PHASE_REQUESTS:
		format_request(line, sizeof(line), st, (struct request_sock *)v, st->num);
		break;
	case PHASE_TIME_WAIT:
		format_time_wait(line, sizeof(line), (struct inet_timewait_sock *)v, st->num);
		break;
	}
	// Shorter rows are padded to 149 characters, so with the newline they take 150 bytes, like the
	// heading.
	seq_printf(seq, "%-149s\n", line);
	return 0;
}

int tcp_seq_show(struct seq_file *seq, void *v) { return state_of(seq)->afinfo->show(seq, v); }

const struct seq_operations tcp_seq_ops = {
	.start = tcp_seq_start,
	.stop = tcp_seq_stop,
	.next = tcp_seq_next,
	.show = tcp_seq_show,
};

int tcp_seq_open(struct inode *inode, struct file *file)
{
	const struct tcp_proc_family *afinfo = (const struct tcp_proc_family *)PDE(inode)->data;
	// tcp_proc_register sets data only after the entry exists, so an open in between finds null.
	if (!afinfo)
		return -ENOENT;
	if (int err = seq_open_net(inode, file, afinfo->seq_ops, sizeof(struct tcp_iter_state)); err)
		return err;
	struct tcp_iter_state *st = state_of((struct seq_file *)file->private_data);
	st->afinfo = afinfo;
	st->family = afinfo->family;
	return 0;
}

const struct file_operations tcp_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tcp_seq_open,
	.release = seq_release_net,
};

// Not const, because tcp_proc_register writes into it. The namespaces share it, and each
// registration stores the same pointers.
struct tcp_proc_family tcp4_proc_family = {.name = "tcp", .family = 2, .show = tcp4_seq_show};

struct pernet_ops tcp4_net_ops = {.init = tcp4_proc_net_create, .exit = tcp4_proc_net_remove};

} // namespace

EXTERN_C_BEGIN

int tcp_proc_register(struct net_namespace *net, struct tcp_proc_family *afinfo)
{
	// Filled in before the entry is created, since tcp_seq_open passes seq_ops on. The entry keeps
	// a pointer to afinfo, which must outlive it.
	afinfo->fops = &tcp_seq_fops;
	afinfo->seq_ops = &tcp_seq_ops;
	struct proc_dir_entry *p = proc_net_fops_create(net, afinfo->name, 0444, &tcp_seq_fops);
	if (!p)
		return -ENOMEM;
	p->data = afinfo;
	return 0;
}
EXPORT_SYMBOL(tcp_proc_register);

void tcp_proc_unregister(struct net_namespace *net, struct tcp_proc_family *afinfo)
{
	proc_net_remove(net, afinfo->name);
}
EXPORT_SYMBOL(tcp_proc_unregister);

int tcp4_proc_net_create(struct net_namespace *net) { return tcp_proc_register(net, &tcp4_proc_family); }
void tcp4_proc_net_remove(struct net_namespace *net) { tcp_proc_unregister(net, &tcp4_proc_family); }

// Registration runs the init function for the namespaces that exist and for each one created
// later.
int tcp4_proc_setup(void) { return register_pernet_subsys(&tcp4_net_ops); }
void tcp4_proc_teardown(void) { unregister_pernet_subsys(&tcp4_net_ops); }

EXTERN_C_END
