#pragma once
// The protocol side of a socket, and the packet buffers its queues hold.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/gfp.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>
#include <quarn/wait.h>
#include <quarn/net.h>
#include <quarn/skbuff.h>
#include <quarn/timer.h>

struct sock;
struct skbuff;
struct socket;
struct net_namespace;

struct sock_creds {
	u32 pid, uid, gid;
};

// sock.flags bits
// sock.flags bits; the option flags keep the numbers level 1 gives them.
enum {
	SOCK_DEAD,
	SOCK_ZAPPED,
	SOCK_URGINLINE = 2,
	SOCK_KEEPOPEN = 3,
	SOCK_LINGER = 4,
	SOCK_BROADCAST = 6,
	SOCK_DBG = 10,
	SOCK_LOCALROUTE = 13,
};
// sock.shutdown bits
#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2
#define SHUTDOWN_MASK 3

struct sk_filter;

// Taken by a task that works on the socket; packets that arrive meanwhile
// wait on the backlog and are processed when it lets go.
struct socket_lock {
	bh_spinlock_t slock;
	int owned;
	struct wait_queue_head waiters;
};

struct sock {
	u16 family;
	u8 state;
	u8 reuse;
	int bound_ifindex;
	struct hlist_node hash_link;
	struct hlist_node bind_link;
	atomic_t refcnt;
	u32 hash;
	struct transport_protocol *prot;
	struct net_namespace *net;
	u8 shutdown : 2, no_check : 2, user_locks : 4;
	u8 protocol;
	u16 type;
	int recv_buf;
	struct socket_lock lock;
	struct {
		struct skbuff *head, *tail;
	} backlog;
	struct wait_queue_head *sleep;
	struct dst *route;
	irq_rwlock_t route_lock;
	atomic_t recv_alloc, send_alloc, opt_alloc;
	int send_buf;
	struct packet_queue recv_queue, send_queue, async_wait_queue;
	int send_queued;
	int prepaid;
	gfp_t alloc_flags;
	int route_caps;
	int seg_kind;
	u32 seg_max_size;
	int recv_lowat;
	unsigned long flags;
	long linger_ticks;
	struct packet_queue error_queue;
	struct transport_protocol *alloc_prot;
	// guards socket, sleep and the async list against the wake-ups, which
	// run from softirqs
	irq_rwlock_t callback_lock;
	int err, soft_err;
	atomic_t drops;
	u32 priority;
	struct sock_creds peer_cred;
	long recv_timeout, send_timeout;
	struct sk_filter *filter;
	void *proto_private;
	struct wheel_timer timer;
	s64 stamp;
	struct socket *socket;
	struct page *send_page;
	struct skbuff *send_head;
	u32 send_page_off;
	int write_pending;
	void *security;
	u32 mark;
	u16 max_ack_backlog;
	void (*state_change)(struct sock *sk);
	void (*data_ready)(struct sock *sk, int bytes);
	void (*write_space)(struct sock *sk);
	void (*error_report)(struct sock *sk);
	int (*backlog_rcv)(struct sock *sk, struct skbuff *skb);
	void (*destruct)(struct sock *sk);
};

struct kiocb;
struct sockaddr;
struct module;

// What a transport protocol registers: its operations (any may be empty),
// its memory accounting and its socket cache.
struct transport_protocol {
	void (*close)(struct sock *sk, long timeout);
	int (*connect)(struct sock *sk, struct sockaddr *addr, int len);
	int (*disconnect)(struct sock *sk, int flags);
	struct sock *(*accept)(struct sock *sk, int flags, int *err);
	int (*ioctl)(struct sock *sk, int cmd, unsigned long arg);
	int (*init)(struct sock *sk);
	void (*destroy)(struct sock *sk);
	void (*shutdown)(struct sock *sk, int how);
	int (*setsockopt)(struct sock *sk, int level, int name, char *value, int len);
	int (*getsockopt)(struct sock *sk, int level, int name, char *value, int *len);
	int (*compat_setsockopt)(struct sock *sk, int level, int name, char *value, int len);
	int (*compat_getsockopt)(struct sock *sk, int level, int name, char *value, int *len);
	int (*sendmsg)(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len);
	int (*recvmsg)(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		       int *addr_len);
	int (*sendpage)(struct sock *sk, struct page *page, int offset, size_t size, int flags);
	int (*bind)(struct sock *sk, struct sockaddr *addr, int len);
	int (*backlog_rcv)(struct sock *sk, struct skbuff *skb);
	void (*hash)(struct sock *sk);
	void (*unhash)(struct sock *sk);
	int (*get_port)(struct sock *sk, unsigned short port);
	unsigned int inuse_index;
	void (*enter_memory_pressure)(struct sock *sk);
	atomic_t *memory_allocated; // pages; none: no accounting
	atomic_t *sockets_allocated;
	int *memory_pressure;
	int *mem_limits; // no pressure below, pressure, hard limit (pages)
	int *wmem_limits, *rmem_limits; // the first is always granted
	int max_hdr_len;
	struct kmem_cache *slab;
	unsigned int obj_size;
	atomic_t *orphan_count;
	void *request_ops;
	void *timewait_ops;
	void *hashinfo;
	struct module *owner;
	char name[32];
	struct list_head node;
	atomic_t inuse; // sockets of this protocol in every namespace
};

// Default and largest socket buffers.
#define SK_WMEM_MAX 131071
#define SK_RMEM_MAX 131071
#define SK_WMEM_DEFAULT 122880
#define SK_RMEM_DEFAULT 122880
#define SOCK_MIN_SNDBUF 2048
#define SOCK_MIN_RCVBUF 256

EXTERN_C_BEGIN
[[nodiscard]] int transport_protocol_register(struct transport_protocol *prot);
struct sock *sk_alloc(struct net_namespace *net, int family, gfp_t gfp, struct transport_protocol *prot);
void sock_init_data(struct socket *sock, struct sock *sk);
void sock_hold(struct sock *sk);
void sock_put(struct sock *sk);
void sock_orphan(struct sock *sk);
void sock_graft(struct sock *sk, struct socket *parent);

// Send buffers charged to the sender until the buffer is freed.
void skb_set_owner_w(struct skbuff *skb, struct sock *sk);
void sock_wfree(struct skbuff *skb);
struct skbuff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *err);
long sock_sndtimeo(const struct sock *sk, bool noblock);
long sock_rcvtimeo(const struct sock *sk, bool noblock);
int sock_intr_errno(long timeo);
int sock_error(struct sock *sk);

void sock_def_wakeup(struct sock *sk);
void sk_wake_async(struct sock *sk, int how, int band);

[[nodiscard]] int sock_setsockopt(struct socket *sock, int level, int name, char *value, int len);
[[nodiscard]] int sock_getsockopt_core(struct socket *sock, int level, int name, char *value, int *len);
EXTERN_C_END
