#pragma once
// The Internet checksum: the 16-bit one's-complement sum of RFC 1071.
// A partial sum is a 32-bit one's-complement accumulator over words loaded
// in the processor's (little-endian) order; the sum does not depend on byte
// order, so the folded result is stored in a packet as it is. Partial sums
// of pieces combine with csum_add as long as every piece but the last has
// even length.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
u32 csum_partial(const void *buf, int len, u32 sum);
u16 ip_compute_csum(const void *buf, int len);
u16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u16 proto, u32 sum);
u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum);
// The copy-and-sum core shared with the user-memory variants, which pass
// the error pointers; the result is meaningless after a fault.
u32 csum_partial_copy_core(const void *src, void *dst, int len, u32 sum, int *src_err,
			   int *dst_err);
// The user-memory forms: *err_ptr becomes 0 or -EFAULT. After a fault from
// user memory the rest of dst is zero-filled and the sum means nothing; a
// destination range past the address limit gives 0.
u32 csum_partial_copy_from_user(const void *src, void *dst, int len, u32 sum, int *err_ptr);
u32 csum_partial_copy_to_user(const void *src, void *dst, int len, u32 sum, int *err_ptr);
EXTERN_C_END

// 32-bit addition with end-around carry.
static inline u32 csum_add(u32 a, u32 b)
{
	u32 r = a + b;
	return r + (r < b);
}

static inline u32 csum_fold64(u64 a)
{
	u64 r = (a & 0xffffffffu) + (a >> 32);
	return (u32)(r + (r >> 32));
}

// The final fold to 16 bits, complemented.
static inline u16 csum_fold(u32 sum)
{
	u32 r = (sum & 0xffff) + (sum >> 16);
	r = (r & 0xffff) + (r >> 16);
	return (u16)~r;
}

// Checksum of an IPv4 header of ihl 32-bit words (ihl is at least 5).
static inline u16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	typedef u32 __attribute__((may_alias, aligned(1))) word_t;
	const word_t *w = static_cast<const word_t *>(iph);
	u64 acc = 0;
	unsigned int i = 0;
	// The plain header in straight-line code.
	if (ihl >= 5) {
		acc = (u64)w[0] + w[1] + w[2] + w[3] + w[4];
		i = 5;
	}
	for (; i < ihl; i++)
		acc += w[i];
	return csum_fold(csum_fold64(acc));
}

// The IPv4 pseudo-header (addresses as stored in the packet, length and
// protocol in host order) added to sum, unfolded.
static inline u32 csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u16 proto, u32 sum)
{
	// (len + proto) << 8 is the network-order length plus protocol, modulo
	// 0xffff: shifting by 16 changes nothing in a one's-complement sum.
	u64 acc = (u64)sum + saddr + daddr + (((u64)len + proto) << 8);
	return csum_fold64(acc);
}

static inline u16 csum_tcpudp_magic(u32 saddr, u32 daddr, u32 len, u16 proto, u32 sum)
{
	return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}
