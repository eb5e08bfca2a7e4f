// Reading, writing and summing packet bytes at any offset, whichever of the
// linear part, the page fragments or the fragment chain holds them.
#include <quarn/skbuff.h>
#include <quarn/textsearch.h>
#include <quarn/bug.h>
#include <quarn/checksum.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/mm.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/printk.h>
#include <quarn/string.h>

namespace {

inline unsigned char *frag_address(const struct frag_desc *f) { return (unsigned char *)page_address(f->page) + f->page_off; }

// Hands fn(address, count, position) each piece of count bytes from offset
// on, position counting from the first byte handed. Returns fn's error, or
// the bytes the packet did not hold.
template <class F> int walk_pieces(const struct skbuff *skb, int offset, int count, int pos, F &fn)
{
	// start is the packet position where the current part begins. With 100 linear bytes, a
	// fragment of 200, offset 80 and count 50, fn gets 20 linear bytes at position 0 and then 30
	// fragment bytes at position 20. A negative offset reaches back into the headroom.
	int start = (int)skb_linear_len(skb);
	int copy = start - offset;
	if (copy > 0) {
		if (copy > count)
			copy = count;
		if (int err = fn(skb->data + offset, copy, pos); err)
			return err;
		if (!(count -= copy))
			return 0;
		offset += copy;
		pos += copy;
	}
	const struct data_area_info *info = skb_info(skb);
	for (unsigned int i = 0; i < info->frag_count; i++) {
		WARN_ON(start > offset + count);
		int end = start + (int)info->frags[i].size;
		if ((copy = end - offset) > 0) {
			if (copy > count)
				copy = count;
			if (int err = fn(frag_address(&info->frags[i]) + (offset - start), copy, pos); err)
				return err;
			if (!(count -= copy))
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	for (const struct skbuff *m = info->frag_chain; m; m = m->next) {
		WARN_ON(start > offset + count);
		int end = start + (int)m->len;
		if ((copy = end - offset) > 0) {
			if (copy > count)
				copy = count;
			// A chain member is a packet with parts of its own, hence the recursion, with offset
			// made relative to it and pos carried on. copy is clipped to its length, so a nonzero
			// result is an error or a member shorter than it claims.
			if (int err = walk_pieces(m, offset - start, copy, pos, fn); err)
				return err;
			if (!(count -= copy))
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	return count;
}

} // namespace

EXTERN_C_BEGIN

int skb_copy_bits(const struct skbuff *skb, int offset, void *to, int count)
{
	// headroom bytes may be copied too, none before head
	if (count < 0 || offset > (int)skb->len - count || offset < -(int)skb_headroom(skb))
		return -EFAULT;
	auto fn = [to](unsigned char *p, int n, int pos) {
		memcpy((char *)to + pos, p, (size_t)n);
		return 0;
	};
	return walk_pieces(skb, offset, count, 0, fn) ? -EFAULT : 0;
}
EXPORT_SYMBOL(skb_copy_bits);

// Overwrites the bytes where they lie and does not look for clones, so every packet sharing the
// area or its pages sees the change.
int skb_store_bits(struct skbuff *skb, int offset, const void *from, int count)
{
	if (count < 0 || offset > (int)skb->len - count || offset < -(int)skb_headroom(skb))
		return -EFAULT;
	auto fn = [from](unsigned char *p, int n, int pos) {
		memcpy(p, (const char *)from + pos, (size_t)n);
		return 0;
	};
	return walk_pieces(skb, offset, count, 0, fn) ? -EFAULT : 0;
}
EXPORT_SYMBOL(skb_store_bits);

// Adds count bytes to the running sum csum and returns it unfolded. Each piece's position is
// passed along because a piece at an odd position, say 3, has its bytes in the opposite halves of
// the 16-bit words.
u32 skb_checksum(const struct skbuff *skb, int offset, int count, u32 csum)
{
	auto fn = [&csum](unsigned char *p, int n, int pos) {
		csum = csum_combine_at(csum, csum_partial(p, n, 0), pos);
		return 0;
	};
	// The range must lie within the packet; bytes left over count as a caller's bug.
	BUG_ON(walk_pieces(skb, offset, count, 0, fn));
	return csum;
}
EXPORT_SYMBOL(skb_checksum);

u32 skb_copy_and_csum_bits(const struct skbuff *skb, int offset, u8 *to, int count, u32 csum)
{
	auto fn = [&csum, to](unsigned char *p, int n, int pos) {
		csum = csum_combine_at(csum, csum_partial_copy_nocheck(p, to + pos, n, 0), pos);
		return 0;
	};
	BUG_ON(walk_pieces(skb, offset, count, 0, fn));
	return csum;
}
EXPORT_SYMBOL(skb_copy_and_csum_bits);

void skb_copy_and_csum_dev(const struct skbuff *skb, u8 *to)
{
	// sum_start counts from head, so the headroom comes off: 50 with 16 bytes of headroom splits
	// at 34. Bytes before the split are copied alone, the rest copied and summed, and in partial
	// mode the folded sum is then stored in the copy.
	unsigned int split = skb->csum_mode == CHECKSUM_PARTIAL ? skb->sum_start - skb_headroom(skb)
								 : skb_linear_len(skb);
	BUG_ON(split > skb_linear_len(skb));
	memcpy(to, skb->data, split);
	u32 csum = 0;
	if (split != skb->len)
		csum = skb_copy_and_csum_bits(skb, (int)split, to + split, (int)(skb->len - split), 0);
	if (skb->csum_mode == CHECKSUM_PARTIAL) {
		u16 folded = csum_fold(csum);
		memcpy(to + split + skb->sum_offset, &folded, sizeof(folded));
	}
}
EXPORT_SYMBOL(skb_copy_and_csum_dev);

// The range includes the checksum field, so a folded result of zero means that it holds. The
// packet is then marked so that it need not be summed again; a nonzero result leaves the mode as
// it was.
u16 __skb_checksum_complete_head(struct skbuff *skb, int count)
{
	u16 sum = csum_fold(skb_checksum(skb, 0, count, skb->csum));
	if (!sum) {
		if (skb->csum_mode == CHECKSUM_COMPLETE)
			netdev_rx_csum_fault(skb->dev);
		skb->csum_mode = CHECKSUM_UNNECESSARY;
	}
	return sum;
}
EXPORT_SYMBOL(__skb_checksum_complete_head);

u16 __skb_checksum_complete(struct skbuff *skb) { return __skb_checksum_complete_head(skb, (int)skb->len); }
EXPORT_SYMBOL(__skb_checksum_complete);

unsigned char *skb_pull_rcsum(struct skbuff *skb, unsigned int n)
{
	BUG_ON(n > skb->len);
	skb->len -= n;
	BUG_ON(skb->len < skb->paged_len);
	// The stored sum still covers the pulled bytes. Adding the complement of their sum takes them
	// out, and this has to happen before data moves past them.
	if (skb->csum_mode == CHECKSUM_COMPLETE)
		skb->csum = csum_add(skb->csum, ~csum_partial(skb->data, (int)n, 0));
	return skb->data += n;
}
EXPORT_SYMBOL(skb_pull_rcsum);

// The two-byte field must end within the packet: with len 60, a start of 34 and off of 16 pass
// because 50 is at most 58. A refused packet is left unchanged.
bool skb_partial_csum_set(struct skbuff *skb, u16 start, u16 off)
{
	// below two bytes there is no room for the sum at all
	if (skb->len < 2 || start > skb->len - 2 || (u32)start + off > skb->len - 2) {
		if (net_ratelimit())
			printk(KERN_WARNING "bad partial csum: csum=%u/%u len=%u\n", start, off, skb->len);
		return false;
	}
	skb->csum_mode = CHECKSUM_PARTIAL;
	// Stored relative to head, so later moves of data do not upset it.
	skb->sum_start = (u16)(skb_headroom(skb) + start);
	skb->sum_offset = off;
	return true;
}
EXPORT_SYMBOL(skb_partial_csum_set);

// Adjusts a checksum for one changed 32-bit value by adding the complement of the old value and
// the new one, without summing the packet. In partial mode the field holds an uncomplemented
// pseudo-header sum, so it changes just when pseudo is set.
void inet_proto_csum_replace4(u16 *field, struct skbuff *skb, u32 from, u32 to, int pseudo)
{
	u32 diff[2] = {~from, to};
	if (skb->csum_mode != CHECKSUM_PARTIAL) {
		*field = csum_fold(csum_partial(diff, sizeof(diff), ~(u32)*field));
		if (skb->csum_mode == CHECKSUM_COMPLETE && pseudo)
			skb->csum = ~csum_partial(diff, sizeof(diff), ~skb->csum);
	} else if (pseudo) {
		*field = (u16)~csum_fold(csum_partial(diff, sizeof(diff), (u32)*field));
	}
}
EXPORT_SYMBOL(inet_proto_csum_replace4);

void skb_prepare_seq_read(struct skbuff *skb, unsigned int from, unsigned int to, struct skb_seq_reader *st)
{
	st->from_off = from;
	st->to_off = to;
	st->frag_index = 0;
	st->passed = 0;
	st->root = st->cur = skb;
	st->mapped = nullptr;
}
EXPORT_SYMBOL(skb_prepare_seq_read);

// Returns the length of the block at from_off + consumed, or 0 at the end. consumed is the running
// total and must not go back, because passed only grows. The block is not clipped to to_off.
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_reader *st)
{
	unsigned int abs = consumed + st->from_off;
	if (abs >= st->to_off)
		return 0;
	for (;;) {
		unsigned int limit = skb_linear_len(st->cur) + st->passed;
		if (abs < limit && !st->mapped) {
			*data = st->cur->data + (abs - st->passed);
			return limit - abs;
		}
		// Index 0 with nothing mapped means the fragments have not been entered, so the linear
		// length is added once per buffer.
		if (st->frag_index == 0 && !st->mapped)
			st->passed += skb_linear_len(st->cur);
		const struct data_area_info *info = skb_info(st->cur);
		while (st->frag_index < info->frag_count) {
			const struct frag_desc *f = &info->frags[st->frag_index];
			limit = f->size + st->passed;
			if (abs < limit) {
				// Set while reading inside a fragment. passed then already includes the linear
				// length, and the test at the top of the loop must be skipped.
				st->mapped = f->page;
				*data = frag_address(f) + (abs - st->passed);
				return limit - abs;
			}
			st->mapped = nullptr;
			st->frag_index++;
			st->passed += f->size;
		}
		st->mapped = nullptr;
		if (st->cur == st->root && skb_info(st->root)->frag_chain)
			st->cur = skb_info(st->root)->frag_chain;
		else if (st->cur->next)
			st->cur = st->cur->next;
		else
			return 0;
		st->frag_index = 0;
	}
}
EXPORT_SYMBOL(skb_seq_read);

void skb_abort_seq_read(struct skb_seq_reader *st) { st->mapped = nullptr; }
EXPORT_SYMBOL(skb_abort_seq_read);

namespace {
// The packet reader lives in the search state's control area.
struct skb_seq_reader *text_reader(struct ts_state *state) { return (struct skb_seq_reader *)state->cb; }
// Stops the build if the reader outgrows the control area it is placed in.
static_assert(sizeof(struct skb_seq_reader) <= sizeof(((struct ts_state *)nullptr)->cb));
unsigned int skb_text_next_block(unsigned int consumed, const u8 **dst, struct ts_config *, struct ts_state *state)
{
	return skb_seq_read(consumed, dst, text_reader(state));
}
void skb_text_finish(struct ts_config *, struct ts_state *state) { skb_abort_seq_read(text_reader(state)); }
} // namespace

unsigned int skb_find_text(struct skbuff *skb, unsigned int from, unsigned int to, struct ts_config *config,
			   struct ts_state *state)
{
	config->get_next_block = skb_text_next_block;
	config->finish = skb_text_finish;
	skb_prepare_seq_read(skb, from, to, text_reader(state));
	state->offset = 0;
	unsigned int ret = config->ops->find(config, state);
	if (config->finish)
		config->finish(config, state);
	// Blocks may run past to, so a match can be found outside the range: for 100 to 200, a result
	// of 120 counts as no match.
	return ret <= to - from ? ret : TEXTSEARCH_NO_MATCH;
}
EXPORT_SYMBOL(skb_find_text);

EXTERN_C_END
