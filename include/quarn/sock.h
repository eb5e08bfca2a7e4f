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
	SOCK_URGINLINE = 2,
	SOCK_KEEPOPEN = 3,
	SOCK_LINGER = 4,
	SOCK_BROADCAST = 6,
	SOCK_ZAPPED = 8, // apart from SOCK_DONE (1), which every new socket would otherwise carry
	SOCK_DBG = 10,
	SOCK_LOCALROUTE = 13,
};
// sock.shutdown bits
#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2
#define SHUTDOWN_MASK 3

struct attached_filter;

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
		int len; // true size queued, so a receiver can bound it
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
	struct attached_filter *filter;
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
	int (*setsockopt)(struct sock *sk, int level, int name, user_in<char> value, int len);
	int (*getsockopt)(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> len);
	int (*compat_setsockopt)(struct sock *sk, int level, int name, user_in<char> value, int len);
	int (*compat_getsockopt)(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> len);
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

// Default and largest socket buffers, before start-up sizing.
#define SK_WMEM_MAX 131071
#define SK_RMEM_MAX 131071
#define SK_WMEM_DEFAULT 122880
#define SK_RMEM_DEFAULT 122880
#define SOCK_MIN_SNDBUF 2048
#define SOCK_MIN_RCVBUF 256
#define SK_MEM_QUANTUM 4096
// sock.user_locks
#define SOCK_SNDBUF_LOCK 1
#define SOCK_RCVBUF_LOCK 2
#define SOCK_BINDADDR_LOCK 4
#define SOCK_BINDPORT_LOCK 8
// sock.flags bits past the option flags
enum { SOCK_DONE = 1, SOCK_DESTROY = 5, SOCK_TIMESTAMPING_ENABLED = 7, SOCK_USE_WRITE_QUEUE = 9,
       SOCK_RCVTSTAMP = 11, SOCK_RCVTSTAMPNS = 12 };
// __sk_mem_schedule kinds
enum { SK_MEM_SEND, SK_MEM_RECV };
// Slots of the per-namespace protocol in-use counters.
#define PROTO_INUSE_NR 64

EXTERN_C_BEGIN
// Budgets of every socket (net.core), sized at start-up.
extern int sysctl_wmem_max, sysctl_rmem_max, sysctl_wmem_default, sysctl_rmem_default, sysctl_optmem_max;
void sock_buffer_defaults_init(void);

// Registered protocols, newest first, under proto_list_lock.
extern struct list_head proto_list;
extern rwlock_t proto_list_lock;
[[nodiscard]] int proto_register(struct transport_protocol *prot, int with_slab);
void proto_unregister(struct transport_protocol *prot);
// Sockets of a protocol in a namespace, counted per processor.
void sock_prot_inuse_add(struct net_namespace *net, struct transport_protocol *prot, int delta);
int sock_prot_inuse_get(struct net_namespace *net, struct transport_protocol *prot);
static inline int transport_protocol_register(struct transport_protocol *prot) { return proto_register(prot, 1); }
struct sock *sk_alloc(struct net_namespace *net, int family, gfp_t gfp, struct transport_protocol *prot);
void sock_init_data(struct socket *sock, struct sock *sk);
void sock_hold(struct sock *sk);
void sock_put(struct sock *sk);
void sock_orphan(struct sock *sk);
void sock_graft(struct sock *sk, struct socket *parent);
void sk_free(struct sock *sk);
struct sock *sk_clone(const struct sock *sk, gfp_t flags);
void sk_common_release(struct sock *sk);
// Stream sockets: the write-space callback and the purge of a dying one.
void sk_stream_write_space(struct sock *sk);
void sk_stream_kill_queues(struct sock *sk);
// Called with the socket lock held; each sleep releases it, so the backlog
// is processed meanwhile. The time-outs are updated in place.
[[nodiscard]] int sk_stream_wait_connect(struct sock *sk, long *timeo);
void sk_stream_wait_close(struct sock *sk, long timeo);
[[nodiscard]] int sk_stream_wait_memory(struct sock *sk, long *timeo);
// The error a stream send reports: a pending one replaces -EPIPE, which
// raises SIGPIPE unless flags have 0x4000.
int sk_stream_error(struct sock *sk, int flags, int err);
// Whether data is queued after waiting up to *timeo for it.
int sk_wait_data(struct sock *sk, long *timeo);
void sk_reset_timer(struct sock *sk, struct wheel_timer *timer, unsigned long expires);
void sk_stop_timer(struct sock *sk, struct wheel_timer *timer);

// The socket lock: a task owns the socket; softirq receivers take only
// slock and leave packets on the backlog while it is owned.
void lock_sock_nested(struct sock *sk, int subclass);
static inline void lock_sock(struct sock *sk) { lock_sock_nested(sk, 0); }
void release_sock(struct sock *sk);
static inline bool sock_owned_by_user(const struct sock *sk) { return sk->lock.owned != 0; }
static inline void bh_lock_sock(struct sock *sk) { _spin_lock(&sk->lock.slock.raw); }
static inline void bh_unlock_sock(struct sock *sk) { _spin_unlock(&sk->lock.slock.raw); }
// Under slock.
void sock_backlog_append(struct sock *sk, struct skbuff *skb);
int sk_receive_skb(struct sock *sk, struct skbuff *skb, int nested);

// Memory accounting.
int __sk_mem_schedule(struct sock *sk, int size, int kind);
void __sk_mem_reclaim(struct sock *sk);
void sock_own_rbuf(struct skbuff *skb, struct sock *sk);
void sock_own_wbuf(struct skbuff *skb, struct sock *sk);
void sock_rfree(struct skbuff *skb);
struct skbuff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t flags);
struct skbuff *sock_recv_buffer_alloc(struct sock *sk, unsigned long size, int force, gfp_t flags);
void *sock_kmalloc(struct sock *sk, int size, gfp_t flags);
void sock_kfree_s(struct sock *sk, void *mem, int size);
[[nodiscard]] int sock_queue_rcv_skb(struct sock *sk, struct skbuff *skb);

void sock_wfree(struct skbuff *skb);
struct skbuff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *err);
long sock_sndtimeo(const struct sock *sk, bool noblock);
long sock_rcvtimeo(const struct sock *sk, bool noblock);
int sock_intr_errno(long timeo);
int sock_error(struct sock *sk);

// The socket inode's owner and number, 0 without a socket.
int sock_i_uid(struct sock *sk);
unsigned long sock_i_ino(struct sock *sk);
// Urgent data: the file owner gets its signal.
void sk_send_sigurg(struct sock *sk);
void sock_def_wakeup(struct sock *sk);
void sk_wake_async(struct sock *sk, int how, int band);

// The socket filter.
[[nodiscard]] int sk_filter(struct sock *sk, struct skbuff *skb);

// Receive time stamps: the count of sockets that want them, the control
// message or the socket's last stamp at receive, the stamp ioctls (the
// 32-bit forms write two 32-bit values).
struct timeval;
struct timespec;
struct compat_timeval;
struct compat_timespec;
struct msghdr;
void sock_stamp_enable(struct sock *sk);
void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct skbuff *skb);
void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct skbuff *skb);
[[nodiscard]] int sock_get_timestamp(struct sock *sk, struct timeval *out);
[[nodiscard]] int sock_get_timestampns(struct sock *sk, struct timespec *out);
[[nodiscard]] int compat_sock_get_timestamp(struct sock *sk, struct compat_timeval *out);
[[nodiscard]] int compat_sock_get_timestampns(struct sock *sk, struct compat_timespec *out);

// Time-outs of options 20 and 21 from and to kernel memory.
[[nodiscard]] int sock_set_timeval(struct sock *sk, int name, const struct timeval *tv);
void sock_get_timeval(struct sock *sk, int name, struct timeval *tv);

[[nodiscard]] int sock_setsockopt(struct socket *sock, int level, int name, user_in<char> value, int len);
[[nodiscard]] int sock_getsockopt_core(struct socket *sock, int level, int name, user_inout<char> value, user_inout<int> len);

// What families whose options and receives belong to the transport bind
// to their socket operations; the value and length are user addresses.
[[nodiscard]] int sock_common_setsockopt(struct socket *sock, int level, int name, user_in<char> value, int len);
[[nodiscard]] int sock_common_getsockopt(struct socket *sock, int level, int name, user_inout<char> value, user_inout<int> len);
[[nodiscard]] int sock_common_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size,
				      int flags);
// The cached route: the socket's reference, dropped once the route's family
// no longer vouches for it (the __ form for the socket's owner).
struct dst *__sk_dst_check(struct sock *sk, u32 cookie);
struct dst *sk_dst_check(struct sock *sk, u32 cookie);
void sk_setup_caps(struct sock *sk, struct dst *dst);
EXTERN_C_END

static inline bool sk_accounts(const struct sock *sk) { return sk->prot->memory_allocated != nullptr; }
static inline int sk_mem_pages(int amount) { return (amount + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM; }
static inline void sock_mem_charge(struct sock *sk, int size)
{
	if (sk_accounts(sk))
		sk->prepaid -= size;
}
static inline void sock_mem_uncharge(struct sock *sk, int size)
{
	if (sk_accounts(sk))
		sk->prepaid += size;
}
static inline bool sock_rmem_reserve(struct sock *sk, int size)
{
	return !sk_accounts(sk) || size <= sk->prepaid || __sk_mem_schedule(sk, size, SK_MEM_RECV);
}
static inline bool sock_wmem_reserve(struct sock *sk, int size)
{
	return !sk_accounts(sk) || size <= sk->prepaid || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}
static inline void sock_mem_trim(struct sock *sk)
{
	if (sk_accounts(sk) && sk->prepaid >= SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
}
