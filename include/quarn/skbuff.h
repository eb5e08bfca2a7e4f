#pragma once
// Packet buffers: a head record describing one packet, a data area shared
// by clones, page fragments and a chain of further buffers behind it.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/gfp.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>

struct sock;
struct skbuff;
struct netdevice;
struct dst;
struct nf_conn;
struct page;
struct iovec;
struct msghdr;
struct scatterlist;
struct dma_chan;
struct dma_pinned_list;

// A locked queue of packet buffers; the receive paths append from any
// context, so its lock always disables interrupts.
struct packet_queue {
	struct skbuff *next, *prev;
	u32 qlen;
	irq_spinlock_t lock;
};

#define MAX_SKB_FRAGS 18

struct frag_desc {
	struct page *page;
	u32 page_off;
	u32 size;
};

// Lies right behind the data area, at head + end.
struct data_area_info {
	atomic_t data_refs; // low 16 bits: all references; high 16: payload-only ones
	u16 frag_count;
	u16 seg_size;
	u16 seg_count;
	u16 seg_kinds;
	u32 ipv6_frag_ident;
	struct skbuff *frag_chain;
	struct frag_desc frags[MAX_SKB_FRAGS];
};

#define SKB_DATAREF_SHIFT 16
#define SKB_DATAREF_MASK ((1u << SKB_DATAREF_SHIFT) - 1)

// csum_mode
enum { CHECKSUM_NONE, CHECKSUM_UNNECESSARY, CHECKSUM_COMPLETE, CHECKSUM_PARTIAL };
// pkt_class
enum { PACKET_HOST, PACKET_BROADCAST, PACKET_MULTICAST, PACKET_OTHERHOST, PACKET_OUTGOING, PACKET_LOOPBACK };
// pair_state
enum { SKB_FCLONE_UNAVAILABLE, SKB_FCLONE_ORIG, SKB_FCLONE_CLONE };

struct skbuff {
	struct skbuff *next, *prev;
	struct sock *sk;
	s64 stamp; // nanoseconds, 0 when not stamped
	struct netdevice *dev;
	struct dst *route;
	void *sec_ref;
	char control[48];
	u32 len;
	u32 paged_len;
	u16 link_hdr_len;
	u16 hdr_room;
	union {
		u32 csum;
		struct {
			u16 sum_start; // from head
			u16 sum_offset; // from sum_start
		};
	};
	u32 priority;
	u8 frag_ok : 1, data_shared : 1, csum_mode : 2, payload_only : 1, ct_info : 3;
	u8 pkt_class : 3, pair_state : 2, peek_seen : 1;
	u16 protocol; // network order
	void (*destructor)(struct skbuff *skb);
	struct nf_conn *ct_entry;
	struct skbuff *ct_reasm;
	int in_ifindex;
	u16 tx_queue;
	int dma_cookie;
	u32 sec_label;
	u8 vrf_id;
	u8 spare_tag;
	u32 mark;
	u16 vlan_tag;
	// offsets from head
	u32 trans_hdr_off, net_hdr_off, link_hdr_off;
	u32 tail, end;
	unsigned char *head, *data;
	u32 true_size;
	atomic_t users;
};
static_assert(__builtin_offsetof(struct skbuff, csum) + 4 == __builtin_offsetof(struct skbuff, priority));

static inline struct data_area_info *skb_info(const struct skbuff *skb)
{
	return (struct data_area_info *)(skb->head + skb->end);
}

EXTERN_C_BEGIN
// References a buffer holds on a route and on a tracked connection.
void dst_hold(struct dst *dst);
void dst_release(struct dst *dst);
void nf_conntrack_get(struct nf_conn *ct);
void nf_conntrack_put(struct nf_conn *ct);

// Start-up: the two head-record caches; failing is fatal.
void skb_init(void);

struct skbuff *__alloc_skb(unsigned int size, gfp_t flags, int pair, int node);
static inline struct skbuff *skb_new(unsigned int size, gfp_t flags) { return __alloc_skb(size, flags, 0, -1); }
// The older name, for callers not yet moved.
static inline struct skbuff *alloc_skb(unsigned int size, gfp_t flags) { return skb_new(size, flags); }
static inline struct skbuff *skb_new_pair(unsigned int size, gfp_t flags) { return __alloc_skb(size, flags, 1, -1); }
struct skbuff *dev_alloc_skb(unsigned int length);
struct skbuff *__netdev_alloc_skb(struct netdevice *dev, unsigned int length, gfp_t flags);
void kfree_skb(struct skbuff *skb);
void __kfree_skb(struct skbuff *skb);
struct skbuff *skb_morph(struct skbuff *target, struct skbuff *src);

struct skbuff *skb_clone(struct skbuff *skb, gfp_t flags);
void skb_copy_header_fields(struct skbuff *n, const struct skbuff *old);
void skb_copy_header_seg(struct skbuff *n, const struct skbuff *old);
struct skbuff *skb_copy(const struct skbuff *skb, gfp_t flags);
struct skbuff *pskb_copy(struct skbuff *skb, gfp_t flags);
struct skbuff *skb_copy_expand(const struct skbuff *skb, int new_head, int new_tail, gfp_t flags);
struct skbuff *skb_realloc_headroom(struct skbuff *skb, unsigned int headroom);

void skb_reserve_head(struct skbuff *skb, unsigned int n);
unsigned char *skb_put(struct skbuff *skb, unsigned int n);
unsigned char *skb_push(struct skbuff *skb, unsigned int n);
unsigned char *skb_pull(struct skbuff *skb, unsigned int n);
void skb_trim(struct skbuff *skb, unsigned int n);
[[nodiscard]] int skb_trim_any(struct skbuff *skb, unsigned int n);
[[noreturn]] void skb_over_panic(struct skbuff *skb, int sz, void *here);
[[noreturn]] void skb_under_panic(struct skbuff *skb, int sz, void *here);

[[nodiscard]] int pskb_expand_head(struct skbuff *skb, int add_head, int add_tail, gfp_t flags);
unsigned char *__pskb_pull_tail(struct skbuff *skb, int delta);
[[nodiscard]] int ___pskb_trim(struct skbuff *skb, unsigned int len);
void skb_split(struct skbuff *skb, struct skbuff *rest, u32 at);
[[nodiscard]] int skb_pad(struct skbuff *skb, int pad);
void skb_ref_chain(struct skbuff *skb);

void skb_queue_init(struct packet_queue *list);
void skb_queue_head(struct packet_queue *list, struct skbuff *skb);
void skb_queue_tail(struct packet_queue *list, struct skbuff *skb);
struct skbuff *skb_dequeue(struct packet_queue *list);
struct skbuff *skb_dequeue_tail(struct packet_queue *list);
void skb_insert(struct skbuff *old, struct skbuff *n, struct packet_queue *list);
void skb_append(struct skbuff *old, struct skbuff *n, struct packet_queue *list);
void skb_unlink(struct skbuff *skb, struct packet_queue *list);
void skb_queue_purge(struct packet_queue *list);
// Unlocked forms, for callers holding the queue's lock.
void skb_queue_tail_locked(struct packet_queue *list, struct skbuff *skb);
struct skbuff *skb_dequeue_locked(struct packet_queue *list);
void skb_unlink_locked(struct skbuff *skb, struct packet_queue *list);

void __skb_warn_lro_forwarding(const struct skbuff *skb);

// Data access at offsets and checksums.
[[nodiscard]] int skb_copy_bits(const struct skbuff *skb, int offset, void *to, int count);
[[nodiscard]] int skb_store_bits(struct skbuff *skb, int offset, const void *from, int count);
u32 skb_checksum(const struct skbuff *skb, int offset, int count, u32 csum);
u32 skb_copy_and_csum_bits(const struct skbuff *skb, int offset, u8 *to, int count, u32 csum);
void skb_copy_and_csum_dev(const struct skbuff *skb, u8 *to);
u16 __skb_checksum_complete_head(struct skbuff *skb, int count);
u16 __skb_checksum_complete(struct skbuff *skb);
unsigned char *skb_pull_rcsum(struct skbuff *skb, unsigned int n);
bool skb_partial_csum_set(struct skbuff *skb, u16 start, u16 off);
void inet_proto_csum_replace4(u16 *field, struct skbuff *skb, u32 from, u32 to, int pseudo);

struct skb_seq_reader {
	u32 from_off;
	u32 to_off;
	u32 frag_index;
	u32 passed;
	struct skbuff *root;
	struct skbuff *cur; // the buffer being read ('current' names the running task)
	struct page *mapped;
};
void skb_prepare_seq_read(struct skbuff *skb, unsigned int from, unsigned int to, struct skb_seq_reader *st);
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_reader *st);
void skb_abort_seq_read(struct skb_seq_reader *st);
// The first match of the configuration's algorithm in bytes from..to,
// relative to from, or TEXTSEARCH_NO_MATCH.
struct ts_config;
struct ts_state;
unsigned int skb_find_text(struct skbuff *skb, unsigned int from, unsigned int to, struct ts_config *config,
			   struct ts_state *state);
// Packet bytes from offset, at most want, into the pipe: fragment pages by
// reference, linear bytes copied. Drops the packet's socket lock around the
// pipe layer. Bytes moved, 0 when none were collected, or the pipe's error.
struct pipe_inode_info;
ssize_t skb_splice_into_pipe(struct skbuff *skb, unsigned int offset, struct pipe_inode_info *pipe, unsigned int want,
			     unsigned int flags);

// I/O vectors and datagram receive.
[[nodiscard]] int memcpy_toiovec(struct iovec *iov, const unsigned char *kdata, int count);
[[nodiscard]] int memcpy_fromiovec(unsigned char *kdata, struct iovec *iov, int count);
[[nodiscard]] int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, int count);
[[nodiscard]] int csum_partial_copy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset,
						 unsigned int count, u32 *sum);
// mode: 0 send (the name is copied in), 1 receive.
[[nodiscard]] int msg_iovec_import(struct msghdr *msg, struct iovec *iov, void *address, int mode);
[[nodiscard]] int skb_copy_datagram_iovec(const struct skbuff *skb, int offset, struct iovec *to, int count);
[[nodiscard]] int skb_copy_datagram_from_iovec(struct skbuff *skb, int offset, struct iovec *from, int count);
[[nodiscard]] int skb_copy_csum_to_user(const struct skbuff *skb, int offset, u8 *to, int count, u32 *sum);
[[nodiscard]] int skb_copy_and_csum_datagram_iovec(struct skbuff *skb, int skip, struct iovec *iov);
int skb_dma_copy_to_iovec(struct dma_chan *chan, struct skbuff *skb, int offset, struct iovec *to, size_t count,
			  struct dma_pinned_list *pinned_list);
struct skbuff *__skb_recv_datagram(struct sock *sk, unsigned int flags, int *seen, int *err);
struct skbuff *skb_recv_datagram(struct sock *sk, unsigned int flags, int nonblocking, int *err);
void skb_free_datagram(struct sock *sk, struct skbuff *skb);
int skb_kill_datagram(struct sock *sk, struct skbuff *skb, unsigned int flags);
struct file;
struct socket;
struct poll_table_struct;
unsigned int datagram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);

// Segmentation, scatter lists, page transfer.
struct skbuff *skb_segment(struct skbuff *skb, int features);
int skb_to_sgvec(struct skbuff *skb, struct scatterlist *sg, int offset, int count);
int skb_cow_data(struct skbuff *skb, int tail_need, struct skbuff **last_out);
int skb_append_datato_frags(struct sock *sk, struct skbuff *skb,
			    int (*fill)(void *from, char *to, int offset, int count, int odd, struct skbuff *skb),
			    void *from, int length);
EXTERN_C_END

// Sums of pieces at any byte position: an odd position swaps the bytes
// within each 16-bit half of the piece's sum before adding.
static inline u32 csum_combine_at(u32 sum, u32 piece, int position)
{
	if (position & 1)
		piece = ((piece & 0x00ff00ffu) << 8) + ((piece >> 8) & 0x00ff00ffu);
	u32 r = sum + piece;
	return r + (r < piece);
}

static inline void skb_take_ref(struct skbuff *skb) { atomic_inc(&skb->users); }
static inline bool skb_is_shared(const struct skbuff *skb) { return atomic_read(&skb->users) != 1; }
static inline bool skb_is_clone(const struct skbuff *skb)
{
	return skb->data_shared && (atomic_read(&skb_info(skb)->data_refs) & SKB_DATAREF_MASK) != 1;
}
static inline bool skb_is_nonlinear(const struct skbuff *skb) { return skb->paged_len != 0; }
static inline unsigned int skb_linear_len(const struct skbuff *skb) { return skb->len - skb->paged_len; }
static inline unsigned int skb_headroom(const struct skbuff *skb) { return (unsigned int)(skb->data - skb->head); }
static inline unsigned int skb_tailroom(const struct skbuff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : skb->end - skb->tail;
}
static inline unsigned char *skb_tail_pointer(const struct skbuff *skb) { return skb->head + skb->tail; }
static inline unsigned char *skb_end_pointer(const struct skbuff *skb) { return skb->head + skb->end; }

static inline unsigned char *skb_link_header(const struct skbuff *skb) { return skb->head + skb->link_hdr_off; }
static inline unsigned char *skb_network_header(const struct skbuff *skb) { return skb->head + skb->net_hdr_off; }
static inline unsigned char *skb_transport_header(const struct skbuff *skb) { return skb->head + skb->trans_hdr_off; }
static inline void skb_reset_link_header(struct skbuff *skb) { skb->link_hdr_off = (u32)(skb->data - skb->head); }
static inline void skb_reset_network_header(struct skbuff *skb) { skb->net_hdr_off = (u32)(skb->data - skb->head); }
static inline void skb_reset_transport_header(struct skbuff *skb) { skb->trans_hdr_off = (u32)(skb->data - skb->head); }

// pskb_pull and pskb_may_pull: make the first len bytes linear first.
static inline bool pskb_may_pull(struct skbuff *skb, unsigned int len)
{
	if (len <= skb_linear_len(skb))
		return true;
	if (len > skb->len)
		return false;
	return __pskb_pull_tail(skb, (int)(len - skb_linear_len(skb))) != nullptr;
}
static inline int pskb_trim(struct skbuff *skb, unsigned int len)
{
	return len < skb->len ? ___pskb_trim(skb, len) : 0;
}

static inline bool skb_queue_empty(const struct packet_queue *q) { return q->next == (const struct skbuff *)q; }
static inline u32 skb_queue_len(const struct packet_queue *q) { return q->qlen; }
static inline struct skbuff *skb_queue_first(const struct packet_queue *q)
{
	return skb_queue_empty(q) ? nullptr : q->next;
}
