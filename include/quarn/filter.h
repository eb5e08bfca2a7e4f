#pragma once
// Socket filters: small programs of the classic packet-filter machine that
// a socket runs over every packet queued to it.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/rcupdate.h>
#include <quarn/types.h>

struct sock;
struct skbuff;

// One instruction as programs supply it (host byte order).
struct sock_filter {
	u16 code;
	u8 jt;
	u8 jf;
	u32 k;
};
static_assert(sizeof(struct sock_filter) == 8);

// What option 26 passes: the count and the user address of the program.
struct sock_fprog {
	unsigned short len;
	struct sock_filter *filter;
};
static_assert(sizeof(struct sock_fprog) == 16);

#define BPF_MAXINSNS 4096
#define BPF_MEMWORDS 16

// The ancillary words and the relative-load windows of negative offsets.
#define SKF_AD_OFF (-0x1000)
#define SKF_AD_PROTOCOL 0
#define SKF_AD_PKTTYPE 4
#define SKF_AD_IFINDEX 8
#define SKF_AD_NLATTR 12
#define SKF_AD_MAX 16
#define SKF_NET_OFF (-0x100000)
#define SKF_LL_OFF (-0x200000)

// A filter attached to a socket; clones of the socket share it.
struct attached_filter {
	atomic_t refcnt;
	unsigned int len;
	struct rcu_head rcu;
	struct sock_filter insns[];
};
static_assert(__builtin_offsetof(struct attached_filter, insns) == 24);

static inline unsigned int sk_filter_size(unsigned int len) { return 24 + 8 * len; }

EXTERN_C_BEGIN
[[nodiscard]] int sk_chk_filter(const struct sock_filter *filter, int flen);
unsigned int sk_run_filter(const struct skbuff *skb, const struct sock_filter *filter, int flen);
[[nodiscard]] int sock_filter_attach(const struct sock_fprog *fprog, struct sock *sk);
[[nodiscard]] int sock_filter_detach(struct sock *sk);
void sock_filter_release_delayed(struct sock *sk, struct attached_filter *fp);
// A socket takes or gives back a reference and its option-memory charge.
void sk_filter_charge(struct sock *sk, struct attached_filter *fp);
void sk_filter_uncharge(struct sock *sk, struct attached_filter *fp);
EXTERN_C_END
