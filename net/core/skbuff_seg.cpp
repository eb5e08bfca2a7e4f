// Reshaping packet bytes for consumers that need another form: segments of
// a large send packet, scatter lists, a privately writable packet, and
// page fragments filled from a caller's data.
#include <quarn/skbuff.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/mm.h>
#include <quarn/netdevice.h>
#include <quarn/pagevec.h>
#include <quarn/scatterlist.h>
#include <quarn/sock.h>
#include <quarn/string.h>

namespace {

// Reads each link before kfree_skb gives up the packet that holds it. skb_segment uses this to
// undo a partly built run; an empty list is fine.
void free_list(struct skbuff *segs)
{
	while (segs) {
		struct skbuff *next = segs->next;
		kfree_skb(segs);
		segs = next;
	}
}

void sg_fill(struct scatterlist *sg, struct page *page, unsigned int len, unsigned int offset)
{
	sg_set_page(sg, page, len, offset);
}

// Covers count bytes from offset with scatter entries, going through the linear part, the page
// fragments and the chained packets in turn, and returns the number of entries used. start and end
// bound the current piece within this packet. offset rises as count falls, so their sum, the end
// of the range, stays put. The caller must size sg for all the pieces.
int skb_to_sgvec_walk(struct skbuff *skb, struct scatterlist *sg, int offset, int count)
{
	int start = (int)skb_linear_len(skb);
	int copy = start - offset, elt = 0;
	if (copy > 0) {
		if (copy > count)
			copy = count;
		unsigned char *p = skb->data + offset;
		sg_fill(&sg[elt++], virt_to_page(p), (unsigned int)copy, (unsigned int)((unsigned long)p & 4095));
		if (!(count -= copy))
			return elt;
		offset += copy;
	}
	struct data_area_info *info = skb_info(skb);
	for (unsigned int i = 0; i < info->frag_count; i++) {
		WARN_ON(start > offset + count);
		struct frag_desc *f = &info->frags[i];
		int end = start + (int)f->size;
		if ((copy = end - offset) > 0) {
			if (copy > count)
				copy = count;
			// page_link keeps the chain and end marks in its low bits, so a page pointer with
			// either bit set would be misread.
			BUG_ON((unsigned long)f->page & (SG_CHAIN_BIT | SG_END_BIT));
			// With 100 linear bytes, a 200-byte fragment, offset 150 and count 100, the linear
			// part gives copy = -50 and is skipped. The fragment then spans 100 to 300, and its
			// entry takes 100 bytes from 50 bytes into it.
			sg_fill(&sg[elt++], f->page, (unsigned int)copy, f->page_off + (u32)(offset - start));
			if (!(count -= copy))
				return elt;
			offset += copy;
		}
		start = end;
	}
	for (struct skbuff *m = info->frag_chain; m; m = m->next) {
		WARN_ON(start > offset + count);
		int end = start + (int)m->len;
		if ((copy = end - offset) > 0) {
			if (copy > count)
				copy = count;
			// The nested call counts from the start of m, hence offset - start. It sets no end
			// mark, since more entries may follow.
			elt += skb_to_sgvec_walk(m, sg + elt, offset - start, copy);
			if (!(count -= copy))
				return elt;
			offset += copy;
		}
		start = end;
	}
	// Bytes still wanted here mean that the range ran past the end of the packet.
	BUG_ON(count);
	return elt;
}

} // namespace

EXTERN_C_BEGIN

struct skbuff *skb_segment(struct skbuff *skb, int features)
{
	struct data_area_info *info = skb_info(skb);
	// Must not be zero, or offset would never advance.
	unsigned int mss = info->seg_size;
	unsigned int hdr_bytes = (unsigned int)(skb->data - skb->head) - skb->link_hdr_off;
	bool sg = features & 1;
	unsigned int frag_total = info->frag_count;

	// Moves data back to the link header, so that offset, pos and skb->len below all count from
	// there.
	skb->data -= hdr_bytes;
	skb->len += hdr_bytes;
	unsigned int headroom = skb_headroom(skb);
	unsigned int pos = skb_linear_len(skb);
	// pos is where fragment i begins. Both carry over from one segment to the next, because a
	// fragment may span several.
	unsigned int offset = hdr_bytes, i = 0;
	struct skbuff *segs = nullptr, **tail = &segs;

	while (offset < skb->len) {
		unsigned int seg_len = skb->len - offset < mss ? skb->len - offset : mss;
		int lin = (int)skb_linear_len(skb) - (int)offset;
		unsigned int lin_bytes = lin > 0 ? (unsigned int)lin : 0;
		if (lin_bytes > seg_len || !sg)
			lin_bytes = seg_len;

		struct skbuff *seg = skb_new(lin_bytes + hdr_bytes + headroom, GFP_ATOMIC);
		if (!seg) {
			free_list(segs);
			return (struct skbuff *)ERR_PTR(-ENOMEM);
		}
		*tail = seg;
		tail = &seg->next;
		skb_copy_header_fields(seg, skb);
		seg->link_hdr_len = skb->link_hdr_len;
		skb_reserve_head(seg, headroom);
		skb_reset_link_header(seg);
		seg->net_hdr_off = seg->link_hdr_off + skb->link_hdr_len;
		seg->trans_hdr_off = seg->net_hdr_off + (skb->trans_hdr_off - skb->net_hdr_off);
		memcpy(skb_put(seg, hdr_bytes), skb->data, hdr_bytes);

		if (!sg) {
			seg->csum_mode = CHECKSUM_NONE;
			// Payload is copied and summed in one pass, fragments included; the headers copied
			// above are not part of this sum.
			seg->csum = skb_copy_and_csum_bits(skb, (int)offset, skb_put(seg, seg_len), (int)seg_len, 0);
			offset += seg_len;
			continue;
		}
		memcpy(skb_put(seg, lin_bytes), skb->data + offset, lin_bytes);
		struct data_area_info *to = skb_info(seg);
		unsigned int k = 0;
		while (pos < offset + seg_len) {
			BUG_ON(i >= frag_total);
			struct frag_desc *f = &to->frags[k++];
			*f = info->frags[i];
			// The segment shares the page with the source packet, so it takes a reference of its
			// own.
			get_page(f->page);
			// Trims what earlier segments took. With 54 header bytes, all payload in one 2500-byte
			// fragment and an mss of 1000, the second segment has pos 54 and offset 1054: page_off
			// moves up 1000 and size drops to 1500, then the else branch cuts the 500 bytes beyond
			// 2054.
			if (pos < offset) {
				f->page_off += offset - pos;
				f->size -= offset - pos;
			}
			unsigned int src_size = info->frags[i].size;
			if (pos + src_size <= offset + seg_len) {
				i++;
				pos += src_size;
			} else {
				f->size -= pos + src_size - (offset + seg_len);
				break;
			}
		}
		to->frag_count = (u16)k;
		seg->paged_len = seg_len - lin_bytes;
		seg->len += seg->paged_len;
		seg->true_size += seg->paged_len;
		offset += seg_len;
	}
	return segs;
}
EXPORT_SYMBOL(skb_segment);

int skb_to_sgvec(struct skbuff *skb, struct scatterlist *sg, int offset, int count)
{
	int n = skb_to_sgvec_walk(skb, sg, offset, count);
	if (n) {
		// Marked only here, once the recursive walk has settled which entry is last.
		sg[n - 1].page_link |= SG_END_BIT;
		sg[n - 1].page_link &= ~SG_CHAIN_BIT;
	}
	return n;
}
EXPORT_SYMBOL(skb_to_sgvec);

// Makes the packet and its chain privately writable, with tail_need spare bytes at the end of the
// last packet. Returns the number of packets, the head included, or -ENOMEM; members replaced
// before a failure stay linked in the chain.
int skb_cow_data(struct skbuff *skb, int tail_need, struct skbuff **last_out)
{
	struct data_area_info *info = skb_info(skb);
	if (skb_is_clone(skb) || info->frag_count) {
		int paged = 0;
		for (unsigned int i = 0; i < info->frag_count; i++)
			paged += (int)info->frags[i].size;
		if (!__pskb_pull_tail(skb, paged))
			return -ENOMEM;
		// The pull may have replaced the data area, so the old info pointer can't be used.
		info = skb_info(skb);
	}
	if (!info->frag_chain) {
		if ((int)skb_tailroom(skb) < tail_need &&
		    pskb_expand_head(skb, 0, tail_need - (int)skb_tailroom(skb) + 128, GFP_ATOMIC))
			return -ENOMEM;
		*last_out = skb;
		return 1;
	}
	int count = 1;
	bool copy = false;
	struct skbuff **link = &info->frag_chain;
	for (struct skbuff *m; (m = *link);) {
		// Stays set for the rest of the chain: another holder of m still reaches the later packets
		// through m->next.
		if (skb_is_shared(m))
			copy = true;
		int reserve = 0;
		struct data_area_info *mi = skb_info(m);
		if (!m->next && tail_need && (mi->frag_count || mi->frag_chain || (int)skb_tailroom(m) < tail_need))
			reserve = tail_need + 128;
		if (copy || skb_is_clone(m) || reserve || mi->frag_count || mi->frag_chain) {
			struct skbuff *n = reserve ? skb_copy_expand(m, (int)skb_headroom(m), reserve, GFP_ATOMIC)
						   : skb_copy(m, GFP_ATOMIC);
			if (!n)
				return -ENOMEM;
			if (m->sk)
				sock_own_wbuf(n, m->sk);
			// Link the copy in before dropping the old packet, whose next pointer is still needed.
			n->next = m->next;
			*link = n;
			kfree_skb(m);
			m = n;
		}
		count++;
		*last_out = m;
		link = &m->next;
	}
	return count;
}
EXPORT_SYMBOL(skb_cow_data);

// Adds length bytes as new page fragments, one page per pass, with fill supplying the data. On an
// error the fragments added so far stay on the packet. A length of 0 still attaches one empty
// page.
int skb_append_datato_frags(struct sock *sk, struct skbuff *skb,
			    int (*fill)(void *from, char *to, int offset, int count, int odd, struct skbuff *skb),
			    void *from, int length)
{
	int offset = 0;
	for (;;) {
		struct data_area_info *info = skb_info(skb);
		if (info->frag_count >= MAX_SKB_FRAGS)
			return -EFAULT;
		struct page *page = alloc_pages(sk->alloc_flags, 0);
		if (!page)
			return -ENOMEM;
		sk->send_page = page;
		sk->send_page_off = 0;
		struct frag_desc *f = &info->frags[info->frag_count++];
		*f = {page, 0, 0};
		skb->true_size += 4096;
		atomic_add(4096, &sk->send_alloc);
		// A length of 5000 takes 4096 bytes in the first pass and 904 in the second.
		int copy = length < (int)(4096 - f->page_off) ? length : (int)(4096 - f->page_off);
		if (fill(from, (char *)page_address(page) + f->page_off + f->size, offset, copy, 0, skb) < 0)
			return -EFAULT;
		sk->send_page_off += (u32)copy;
		f->size += (u32)copy;
		skb->len += (u32)copy;
		skb->paged_len += (u32)copy;
		length -= copy;
		if (length <= 0)
			return 0;
		offset += copy;
	}
}
EXPORT_SYMBOL(skb_append_datato_frags);


EXTERN_C_END
