// Payload rewriting for connection helpers: a byte range of a TCP or UDP
// payload replaced by a text of any length, and the sequence shift that a
// TCP length change leaves on every later packet of its connection.
#include <net/ip.h>
#include <net/route.h>
#include <quarn/bug.h>
#include <quarn/checksum.h>
#include <quarn/export.h>
#include <quarn/netdevice.h>
#include <quarn/nf_conntrack_tracker.h>
#include <quarn/nf_nat.h>

// Replaces part of a TCP or UDP payload and repairs the lengths and checksums that depend on it.
// When a TCP replacement changes the length, nat_record_shift notes per direction where the shift
// begins and its size before and after that point. nat_seq_adjust applies this to later packets: a
// direction's own shift is added to its sequence numbers, and the other direction's is taken out
// of acknowledgements. nat_seq_lock serialises updates of these records.
static DEFINE_BH_SPINLOCK(nat_seq_lock);

// The signed difference survives wrap-around: 5 counts as after 0xFFFFFFFE, since the difference
// is 7.
static inline bool nat_seq_after(u32 a, u32 b) { return (s32)(a - b) > 0; }

static u32 nat_load32(const u8 *p)
{
	u32 v;
	__builtin_memcpy(&v, p, 4);
	return __builtin_bswap32(v);
}
static void nat_store32(u8 *p, u32 host)
{
	u32 v = __builtin_bswap32(host);
	__builtin_memcpy(p, &v, 4);
}

// Tail room for a growing replacement, never past 65535 bytes.
static bool nat_enlarge(struct skbuff *skb, unsigned int extra)
{
	// The IPv4 total length field has 16 bits.
	if (skb->len + extra > 65535)
		return false;
	unsigned int room = skb_tailroom(skb);
	if (extra <= room)
		return true;
	return !pskb_expand_head(skb, 0, (int)(extra - room), GFP_ATOMIC);
}

static void nat_mangle_contents(struct skbuff *skb, unsigned int dataoff, unsigned int m, unsigned int ml,
				const char *rep, unsigned int rl)
{
	BUG_ON(skb_is_nonlinear(skb));
	u8 *at = skb->data + dataoff + m;
	// Taken before skb_put or skb_trim changes skb->len.
	unsigned int tail = skb->len - dataoff - m - ml;
	// Growing extends the buffer before the move and shrinking trims it after, so the tail stays
	// inside the packet throughout. Replacing 4 bytes by 10 adds 6, and the tail moves from at + 4
	// to at + 10.
	if (rl > ml)
		skb_put(skb, rl - ml);
	__builtin_memmove(at + rl, at + ml, tail);
	__builtin_memcpy(at, rep, rl);
	if (rl < ml)
		skb_trim(skb, skb->len - (ml - rl));
	auto iph = (struct iphdr *)skb->data;
	iph->tot_len = __builtin_bswap16((u16)skb->len);
	ip_send_check(iph);
}

// The transport checksum after a payload change; sum is at off from the
// transport header, l the new transport length.
static void nat_fix_checksum(struct skbuff *skb, unsigned int thoff, unsigned int off, u8 proto,
			     unsigned int oldlen, unsigned int l)
{
	auto iph = (struct iphdr *)skb->data;
	u16 *sum = (u16 *)(skb->data + thoff + off);
	if (skb->csum_mode != CHECKSUM_PARTIAL) {
		auto rt = skb_rt(skb);
		bool local = rt && rt->rt_flags & RT_F_LOCAL;
		// Where the device can finish the sum, the field is given only the uncomplemented
		// pseudo-header sum. Packets on a local route are summed here instead.
		if (!local && skb->dev && skb->dev->features & (NETIF_F_IP_CSUM | NETIF_F_NO_CSUM | NETIF_F_HW_CSUM) &&
		    skb_partial_csum_set(skb, (u16)thoff, (u16)off)) {
			*sum = (u16)~csum_tcpudp_magic(iph->saddr, iph->daddr, l, proto, 0);
			return;
		}
		*sum = 0;
		// The field was zeroed first because it lies within the summed bytes. For UDP a zero would
		// mean no checksum, so 0xFFFF is sent in its place.
		u16 s = csum_tcpudp_magic(iph->saddr, iph->daddr, l, proto, csum_partial(skb->data + thoff, (int)l, 0));
		*sum = proto == 17 && !s ? 0xFFFF : s;
		return;
	}
	// The field holds just the pseudo-header sum, in which only the length has changed. It is
	// stored uncomplemented, so it is flipped before and after the replacement.
	u16 folded = (u16)~*sum;
	nat_csum_replace4(&folded, __builtin_bswap32(oldlen), __builtin_bswap32(l));
	*sum = (u16)~folded;
}

static void nat_record_shift(struct skbuff *skb, struct nf_conn *ct, enum conntrack_info info, unsigned int thoff,
			     int diff)
{
	struct nat_ext *nat = nfct_nat(ct);
	int dir = nf_ct_dir(info);
	nf_ct_set_bit(ct, CT_SEQ_ADJUST_BIT);
	u32 seq = nat_load32(skb->data + thoff + 4);
	if (nat) {
		spin_bh_guard g(nat_seq_lock);
		struct seq_correction *c = &nat->seq_fix[dir];
		// A first change of +6 at 1000 gives fix_pos 1000, before 0, after 6; a later -2 at 3000
		// gives 3000, 6, 4. A retransmission at 1000 is not after fix_pos and the deltas differ,
		// so its change is not counted twice.
		if (c->delta_before == c->delta_after || nat_seq_after(seq, c->fix_pos)) {
			c->fix_pos = seq;
			c->delta_before = c->delta_after;
			c->delta_after = (s16)(c->delta_after + diff);
		}
	}
	nf_conntrack_tcp_update(skb, thoff, ct, dir);
}

EXTERN_C_BEGIN

int nf_nat_mangle_tcp_packet(struct skbuff *skb, struct nf_conn *ct, enum conntrack_info info,
			     unsigned int match_offset, unsigned int match_len, const char *rep_buffer,
			     unsigned int rep_len)
{
	if (!skb_make_writable(skb, skb->len))
		return 0;
	unsigned int hl = ip_hdrlen(skb);
	if (skb->len < hl + 20)
		return 0;
	// The upper four bits give the header length in 32-bit words: 5 means 20 bytes. In the test
	// below, each subtraction follows a check that it cannot wrap.
	unsigned int thl = (skb->data[hl + 12] >> 4) * 4u;
	unsigned int dataoff = hl + thl;
	// The match must lie inside the payload, as for UDP.
	if (thl < 20 || dataoff > skb->len || match_offset > skb->len - dataoff ||
	    match_len > skb->len - dataoff - match_offset)
		return 0;
	if (rep_len > match_len && !nat_enlarge(skb, rep_len - match_len))
		return 0;
	// Must be read before the contents change, as the checksum repair needs both lengths.
	unsigned int oldlen = skb->len - hl;
	nat_mangle_contents(skb, dataoff, match_offset, match_len, rep_buffer, rep_len);
	nat_fix_checksum(skb, hl, 16, 6, oldlen, skb->len - hl);
	if (rep_len != match_len)
		nat_record_shift(skb, ct, info, hl, (int)rep_len - (int)match_len);
	return 1;
}
EXPORT_SYMBOL(nf_nat_mangle_tcp_packet);

int nf_nat_mangle_udp_packet(struct skbuff *skb, struct nf_conn *ct, enum conntrack_info info,
			     unsigned int match_offset, unsigned int match_len, const char *rep_buffer,
			     unsigned int rep_len)
{
	unsigned int hl = ip_hdrlen(skb);
	// Added in 64 bits so that large offsets cannot wrap and pass the test.
	if ((u64)skb->len < (u64)hl + 8 + match_offset + match_len)
		return 0;
	if (!skb_make_writable(skb, skb->len))
		return 0;
	if (rep_len > match_len && !nat_enlarge(skb, rep_len - match_len))
		return 0;
	unsigned int oldlen = skb->len - hl;
	nat_mangle_contents(skb, hl + 8, match_offset, match_len, rep_buffer, rep_len);
	// Fetched after nat_enlarge, which may have moved the data.
	u8 *uh = skb->data + hl;
	*(u16 *)(uh + 4) = __builtin_bswap16((u16)(skb->len - hl));
	// A zero UDP checksum means the sender used none, and it stays that way.
	if (!*(u16 *)(uh + 6) && skb->csum_mode != CHECKSUM_PARTIAL)
		return 1;
	nat_fix_checksum(skb, hl, 6, 17, oldlen, skb->len - hl);
	return 1;
}
EXPORT_SYMBOL(nf_nat_mangle_udp_packet);

EXTERN_C_END

static u32 nat_unshift(u32 v, const struct seq_correction *other)
{
	// The peer acknowledges shifted numbers. With fix_pos 1000, before 0 and after 6, an
	// acknowledgement of 1106 lies past the change and becomes 1100, while 1000 stays 1000.
	u32 b = v - (u32)(s32)other->delta_before;
	return nat_seq_after(b, other->fix_pos) ? v - (u32)(s32)other->delta_after : b;
}

// Selective acknowledgement blocks name the peer's sequence space.
static int nat_sack_adjust(struct skbuff *skb, unsigned int thoff, const struct seq_correction *other)
{
	unsigned int thl = (skb->data[thoff + 12] >> 4) * 4u;
	if (!skb_make_writable(skb, thoff + thl))
		return 0;
	u8 *th = skb->data + thoff;
	u16 *sum = (u16 *)(th + 16);
	for (unsigned int i = 20; i < thl;) {
		u8 kind = th[i];
		if (kind == 0)
			break;
		if (kind == 1) {
			i++;
			continue;
		}
		// A length below 2 could stop the loop from advancing, and one past the header would reach
		// into the payload; either fails the packet.
		if (i + 1 >= thl || th[i + 1] < 2 || i + th[i + 1] > thl)
			return 0;
		u8 len = th[i + 1];
		// Option 5 is two bytes followed by 8-byte blocks, each with two sequence numbers: length
		// 18 holds two blocks, so four values are shifted back.
		if (kind == 5 && len >= 10 && (len - 2) % 8 == 0) {
			for (unsigned int b = i + 2; b < i + len; b += 4) {
				u32 old = nat_load32(th + b), neu = nat_unshift(old, other);
				nat_csum_replace4(sum, __builtin_bswap32(old), __builtin_bswap32(neu));
				nat_store32(th + b, neu);
			}
		}
		i += len;
	}
	return 1;
}

EXTERN_C_BEGIN

int nat_seq_adjust(struct skbuff *skb, struct nf_conn *ct, enum conntrack_info info)
{
	int dir = nf_ct_dir(info);
	struct nat_ext *nat = nfct_nat(ct);
	if (!nat)
		return 1;
	const struct seq_correction *self = &nat->seq_fix[dir], *other = &nat->seq_fix[!dir];
	unsigned int hl = ip_hdrlen(skb);
	if (!skb_make_writable(skb, hl + 20))
		return 0;
	u8 *th = skb->data + hl;
	u16 *sum = (u16 *)(th + 16);
	u32 seq = nat_load32(th + 4), ack = nat_load32(th + 8);
	// A segment starting exactly at fix_pos still uses delta_before, since the shift affects only
	// what follows it. The casts extend the sign so that negative deltas subtract.
	u32 nseq = seq + (u32)(s32)(nat_seq_after(seq, self->fix_pos) ? self->delta_after : self->delta_before);
	u32 nack = nat_unshift(ack, other);
	nat_csum_replace4(sum, __builtin_bswap32(seq), __builtin_bswap32(nseq));
	nat_csum_replace4(sum, __builtin_bswap32(ack), __builtin_bswap32(nack));
	nat_store32(th + 4, nseq);
	nat_store32(th + 8, nack);
	if (!nat_sack_adjust(skb, hl, other))
		return 0;
	// Comes last, so the TCP tracker sees the final numbers.
	nf_conntrack_tcp_update(skb, hl, ct, dir);
	return 1;
}
EXPORT_SYMBOL(nat_seq_adjust);

EXTERN_C_END
