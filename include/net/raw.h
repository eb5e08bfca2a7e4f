#pragma once
// Raw IPv4 sockets: the socket part, the table of sockets by protocol and
// the delivery calls of the receive path and ICMP.
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>

struct net_namespace;
struct skbuff;
struct seq_operations;
struct seq_file;
struct inode;
struct file;

struct raw_sock {
	struct inet_sock inet;
	u32 icmp_type_filter; // bit t drops received ICMP type t (0-31); protocol 1 only
};
#define RAW_SOCK_OBJ_SIZE 928
static_assert(sizeof(struct raw_sock) <= RAW_SOCK_OBJ_SIZE);

static inline struct raw_sock *raw_sk(const struct sock *sk) { return (struct raw_sock *)sk; }

#define RAW_HTABLE_SIZE 256
// Sockets in chain protocol & 255, newest first.
struct raw_table {
	irq_rwlock_t lock;
	struct hlist_head ht[RAW_HTABLE_SIZE];
};

// Level 255 options.
#define SOL_RAW 255
#define ICMP_FILTER 1

EXTERN_C_BEGIN
extern struct transport_protocol raw_transport;
extern struct raw_table raw_ipv4_table;

// 1 when some socket matched (filtered matches count), else 0.
int raw_deliver_copies(struct skbuff *skb, int protocol);
void raw_deliver_icmp_error(struct skbuff *skb, int protocol, u32 info);
struct sock *raw_socket_lookup(struct net_namespace *net, struct sock *sk, unsigned short num, u32 raddr, u32 laddr,
			       int dif);
int raw_receive(struct sock *sk, struct skbuff *skb);
int raw_queue_rcv_skb(struct sock *sk, struct skbuff *skb);
void raw_hash_sk(struct sock *sk);
void raw_unhash_sk(struct sock *sk);

// The /proc walk over a raw table: the reader's private state, and the
// open and walk calls any raw table's file can use with its own show.
struct raw_iter_state {
	struct seq_net_private p;
	struct raw_table *table;
	int bucket; // of the socket last returned
};
[[nodiscard]] int raw_seq_open(struct inode *inode, struct file *file, struct raw_table *table,
			       const struct seq_operations *ops);
void *raw_seq_start(struct seq_file *seq, s64 *pos);
void *raw_seq_next(struct seq_file *seq, void *v, s64 *pos);
void raw_seq_stop(struct seq_file *seq, void *v);

// /proc/net/raw, per namespace.
[[nodiscard]] int raw_proc_init(void);
void raw_proc_exit(void);
EXTERN_C_END
