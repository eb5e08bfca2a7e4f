#pragma once
// The protocol side of a socket, and the packet buffers its queues hold.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/gfp.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>
#include <quarn/wait.h>
#include <quarn/net.h>

struct sock;
struct skbuff;

// A locked queue of packet buffers; taken from softirqs by the protocols
// that receive from devices.
struct packet_queue {
	struct skbuff *next, *prev;
	u32 qlen;
	irq_spinlock_t lock;
};

// A packet buffer with linear data only.
struct skbuff {
	struct skbuff *next, *prev;
	struct sock *sk;
	char control[48];
	u32 len;
	void (*destructor)(struct skbuff *skb);
	u32 tail, end;
	unsigned char *head, *data;
	u32 true_size;
	atomic_t users;

	// link-level fields, set by the device layer:
	struct netdevice *dev;
	int iif; // index of the device it arrived on
	s64 tstamp; // real time of arrival in nanoseconds, or 0
	u16 protocol; // network order
	u8 pkt_class; // 0 to us, 1 broadcast, 2 multicast, 3 another host, 4 outgoing
	u8 vrf_id;
	u16 queue_mapping;
	u32 priority;
	// offsets from head
	u32 mac_header, network_header, transport_header;
};
enum { PACKET_HOST, PACKET_BROADCAST, PACKET_MULTICAST, PACKET_OTHERHOST, PACKET_OUTGOING };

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

struct sock {
	// the callback lock: wake-ups read sleep and socket under it
	spinlock_t callback_lock;
	struct wait_queue_head *sleep;
	struct socket *socket;

	// constant after creation:
	u16 family;
	struct net_namespace *net;
	struct transport_protocol *prot;

	// the family's own locking:
	u16 type;
	int state;
	u8 shutdown;
	int err;
	unsigned long flags;
	int sndbuf, rcvbuf;
	int rcvlowat;
	long rcvtimeo, sndtimeo;
	u16 max_ack_backlog;
	struct sock_creds peercred;
	u32 priority;
	u32 mark;
	u8 reuse;
	u8 no_check;
	u32 linger_ticks;
	int bound_ifindex;

	atomic_t refcnt;
	atomic_t wmem_alloc;
	atomic_t rmem_alloc;
	struct packet_queue receive_queue;

	void (*state_change)(struct sock *sk);
	void (*data_ready)(struct sock *sk, int bytes);
	void (*write_space)(struct sock *sk);
	void (*error_report)(struct sock *sk);
	void (*destruct)(struct sock *sk);
};

// What a transport protocol registers: its name and the size of its record.
struct transport_protocol {
	const char *name;
	u32 obj_size;
	struct kmem_cache *slab;
	atomic_t inuse;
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

void packet_queue_init(struct packet_queue *q);
void packet_queue_tail(struct packet_queue *q, struct skbuff *skb);
void packet_queue_head(struct packet_queue *q, struct skbuff *skb);
struct skbuff *packet_dequeue(struct packet_queue *q);
void packet_queue_purge(struct packet_queue *q);
static inline bool packet_queue_empty(const struct packet_queue *q) { return q->next == (const struct skbuff *)q; }
static inline u32 packet_queue_len(const struct packet_queue *q) { return q->qlen; }

struct skbuff *alloc_skb(unsigned int size, gfp_t gfp);
void kfree_skb(struct skbuff *skb);
unsigned char *skb_put(struct skbuff *skb, unsigned int len);
unsigned char *skb_pull(struct skbuff *skb, unsigned int len);
static inline unsigned int skb_tailroom(const struct skbuff *skb) { return skb->end - skb->tail; }
static inline unsigned int skb_headroom(const struct skbuff *skb) { return (unsigned int)(skb->data - skb->head); }
// Moves the empty data area on by len bytes, leaving that much headroom.
void skb_reserve(struct skbuff *skb, unsigned int len);
// Extends the data len bytes into the headroom; none when it is too small.
unsigned char *skb_push(struct skbuff *skb, unsigned int len);
// A private copy of data and link-level fields, without an owner.
struct skbuff *skb_copy(const struct skbuff *skb, gfp_t gfp);
static inline unsigned char *skb_mac_header(const struct skbuff *skb) { return skb->head + skb->mac_header; }
static inline unsigned char *skb_network_header(const struct skbuff *skb) { return skb->head + skb->network_header; }
static inline void skb_reset_mac_header(struct skbuff *skb) { skb->mac_header = (u32)(skb->data - skb->head); }
static inline void skb_reset_network_header(struct skbuff *skb) { skb->network_header = (u32)(skb->data - skb->head); }
static inline void skb_reset_transport_header(struct skbuff *skb) { skb->transport_header = (u32)(skb->data - skb->head); }

// Send buffers charged to the sender until the buffer is freed.
void skb_set_owner_w(struct skbuff *skb, struct sock *sk);
void sock_wfree(struct skbuff *skb);
struct skbuff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *err);
long sock_sndtimeo(const struct sock *sk, bool noblock);
long sock_rcvtimeo(const struct sock *sk, bool noblock);
int sock_intr_errno(long timeo);
int sock_error(struct sock *sk);

struct skbuff *skb_recv_datagram(struct sock *sk, unsigned int flags, int noblock, int *err);
void sock_def_wakeup(struct sock *sk);
void sk_wake_async(struct sock *sk, int how, int band);

[[nodiscard]] int sock_setsockopt(struct socket *sock, int level, int name, char *value, int len);
[[nodiscard]] int sock_getsockopt_core(struct socket *sock, int level, int name, char *value, int *len);
EXTERN_C_END
