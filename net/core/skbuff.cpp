// Packet buffers: allocation, clones and copies, editing of the linear
// area, reallocation and trimming of paged data, and the locked queues.
#include <quarn/skbuff.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/hardirq.h>
#include <quarn/mm.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/pagevec.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// Single records come from the first cache and pairs from the second. pair_state tells
// give_back_record which one a record has to return to.
struct kmem_cache *skbuff_head_cache;
struct kmem_cache *skbuff_fclone_cache;

// A fast-clone pair: the companion is used by the first clone of the first
// record; the pair goes back when both are released.
struct skb_pair {
	struct skbuff first, companion;
	// Number of records of the pair in use: 1 after allocation, 2 while the companion serves as a
	// clone.
	atomic_t count;
};

// Rounds up to a multiple of 128: 1500 gives 1536 and 128 stays 128. Above 0xffffff80 the sum
// wraps to 0, so __alloc_skb and pskb_expand_head compare the result with the input.
constexpr u32 data_align(u32 n) { return (n + 127u) & ~127u; }

// The chain head is emptied first, so nothing reaches a member being freed.
void skb_free_chain(struct data_area_info *info)
{
	struct skbuff *chain = info->frag_chain;
	info->frag_chain = nullptr;
	while (chain) {
		struct skbuff *next = chain->next;
		kfree_skb(chain);
		chain = next;
	}
}

noinline void release_pieces(struct data_area_info *info)
{
	if (unsigned int n = info->frag_count) {
		// Given back together: one pass over the page lists for the lot.
		struct page *pages[MAX_SKB_FRAGS];
		for (unsigned int i = 0; i < n; i++)
			pages[i] = info->frags[i].page;
		pages_release(pages, (int)n, 0);
	}
	if (info->frag_chain)
		skb_free_chain(info);
}

__always_inline void skb_release_data_area(struct skbuff *skb)
{
	struct data_area_info *info = skb_info(skb);
	// data_refs packs two counts into one word, split at SKB_DATAREF_SHIFT. A payload_only record
	// holds one unit in each half, so both come off in a single atomic step. A record that is not
	// data_shared is the sole holder and skips the counter.
	int refs = skb->payload_only ? (1 << SKB_DATAREF_SHIFT) + 1 : 1;
	if (skb->data_shared && atomic_sub_return(refs, &info->data_refs) != 0)
		return;
	// Most areas are linear: the page and chain walk stays out of line.
	if (info->frag_count || info->frag_chain)
		release_pieces(info);
	kfree(skb->head);
}

// Releases what the record holds but not the record, so that skb_morph can refill it. The pointers
// stay set, and the caller must free or clear the record next. The destructor runs while the data
// area still exists.
__always_inline void skb_release_state(struct skbuff *skb)
{
	if (skb->route)
		dst_release(skb->route);
	if (skb->destructor) {
		WARN_ON(in_irq());
		skb->destructor(skb);
	}
	if (skb->ct_entry)
		nf_conntrack_put(skb->ct_entry);
	if (skb->ct_reasm)
		kfree_skb(skb->ct_reasm);
	skb_release_data_area(skb);
}

__always_inline void give_back_record(struct skbuff *skb)
{
	switch (skb->pair_state) {
	case SKB_FCLONE_UNAVAILABLE:
		kmem_cache_free(skbuff_head_cache, skb);
		return;
	case SKB_FCLONE_ORIG: {
		struct skb_pair *pair = (struct skb_pair *)skb;
		if (atomic_dec_and_test(&pair->count))
			kmem_cache_free(skbuff_fclone_cache, pair);
		return;
	}
	default: {
		struct skb_pair *pair = (struct skb_pair *)(skb - 1);
		// Marked as free before the count drops, because after the decrement the other holder may
		// free the pair and this write would hit freed memory. The mark also lets skb_clone hand
		// the companion out again.
		skb->pair_state = SKB_FCLONE_UNAVAILABLE;
		if (atomic_dec_and_test(&pair->count))
			kmem_cache_free(skbuff_fclone_cache, pair);
		return;
	}
	}
}

// Makes n a second record over skb's data area, with one user and without the socket or
// destructor. n must hold no references when it arrives, since the header copy overwrites its
// pointers without releasing them.
struct skbuff *skb_clone_into(struct skbuff *n, struct skbuff *skb)
{
	n->next = n->prev = nullptr;
	n->sk = nullptr;
	skb_copy_header_fields(n, skb);
	n->len = skb->len;
	n->paged_len = skb->paged_len;
	n->link_hdr_len = skb->link_hdr_len;
	n->hdr_room = skb->payload_only ? (u16)skb_headroom(skb) : skb->hdr_room;
	n->data_shared = 1;
	n->payload_only = 0;
	n->destructor = nullptr;
	n->in_ifindex = skb->in_ifindex;
	n->tail = skb->tail;
	n->end = skb->end;
	n->head = skb->head;
	n->data = skb->data;
	n->true_size = skb->true_size;
	atomic_set(&n->users, 1);
	atomic_inc(&skb_info(skb)->data_refs);
	// The source is marked as well: either record may be released first, and both must then go
	// through data_refs.
	skb->data_shared = 1;
	return n;
}

// Moves every head-relative position by delta: the area under them moved.
void shift_offsets(struct skbuff *skb, long delta)
{
	skb->trans_hdr_off = (u32)(skb->trans_hdr_off + delta);
	skb->net_hdr_off = (u32)(skb->net_hdr_off + delta);
	skb->link_hdr_off = (u32)(skb->link_hdr_off + delta);
	// the checksum word holds a sum in the other modes
	if (skb->csum_mode == CHECKSUM_PARTIAL)
		skb->sum_start = (u16)(skb->sum_start + delta);
}

void free_chain_from(struct skbuff *skb)
{
	while (skb) {
		struct skbuff *next = skb->next;
		kfree_skb(skb);
		skb = next;
	}
}

} // namespace

EXTERN_C_BEGIN

void skb_init(void)
{
	if (skbuff_head_cache)
		return;
	skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(struct skbuff), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(struct skb_pair), 0,
						SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	if (!skbuff_head_cache || !skbuff_fclone_cache)
		panic("cannot create the packet buffer caches\n");
}
EXPORT_SYMBOL(skb_init);

// Builds an empty buffer with one user: data and tail at the start, end at the rounded size, and
// the data_area_info right behind end in the same allocation. A failure at any step gives the
// record back and returns null.
struct skbuff *__alloc_skb(unsigned int size, gfp_t flags, int pair, int node)
{
	(void)node;
	struct kmem_cache *cache = pair ? skbuff_fclone_cache : skbuff_head_cache;
	struct skbuff *skb = (struct skbuff *)kmem_cache_alloc(cache, flags & ~__GFP_DMA);
	if (!skb)
		return nullptr;
	u32 rounded = data_align(size);
	// A size of 0xffffffff rounds to 0, which would otherwise pass as a request for a tiny area.
	if (rounded < size) {
		kmem_cache_free(cache, skb);
		return nullptr;
	}
	auto *area = (unsigned char *)kmalloc(rounded + sizeof(struct data_area_info), flags);
	if (!area) {
		kmem_cache_free(cache, skb);
		return nullptr;
	}
	// Fixed sizes: zeroed in line rather than through the general routine.
	__builtin_memset((void *)skb, 0, sizeof(*skb));
	skb->true_size = rounded + (u32)sizeof(struct skbuff);
	atomic_set(&skb->users, 1);
	skb->head = skb->data = area;
	skb->tail = 0;
	skb->end = rounded;
	struct data_area_info *info = skb_info(skb);
	// Fragment slots are written whole as frag_count grows, never read past it.
	__builtin_memset(info, 0, __builtin_offsetof(struct data_area_info, frags));
	atomic_set(&info->data_refs, 1);
	if (pair) {
		struct skb_pair *p = (struct skb_pair *)skb;
		skb->pair_state = SKB_FCLONE_ORIG;
		// This state on the companion reads as not in use, which is what skb_clone looks for. The
		// clearing above covers the first record alone, so it has to be set here.
		p->companion.pair_state = SKB_FCLONE_UNAVAILABLE;
		atomic_set(&p->count, 1);
	}
	return skb;
}
EXPORT_SYMBOL(__alloc_skb);

// The 16 extra bytes become headroom, so length bytes remain for data and a short header can be
// pushed in front without reallocating.
struct skbuff *__netdev_alloc_skb(struct netdevice *dev, unsigned int length, gfp_t flags)
{
	struct skbuff *skb = __alloc_skb(length + 16, flags, 0, -1);
	if (skb) {
		skb_reserve_head(skb, 16);
		skb->dev = dev;
	}
	return skb;
}
EXPORT_SYMBOL(__netdev_alloc_skb);

struct skbuff *dev_alloc_skb(unsigned int length)
{
	struct skbuff *skb = __alloc_skb(length + 16, GFP_ATOMIC, 0, -1);
	if (skb)
		skb_reserve_head(skb, 16);
	return skb;
}
EXPORT_SYMBOL(dev_alloc_skb);

// Does not look at users, so the caller must already have dropped the last reference; kfree_skb
// does that counting itself.
void __kfree_skb(struct skbuff *skb)
{
	skb_release_state(skb);
	give_back_record(skb);
}
EXPORT_SYMBOL(__kfree_skb);

void kfree_skb(struct skbuff *skb)
{
	if (!skb)
		return;
	// A count of one means the caller is the sole holder, and the atomic decrement can be saved.
	// Otherwise the caller whose decrement reaches zero goes on to free.
	if (atomic_read(&skb->users) != 1 && !atomic_dec_and_test(&skb->users))
		return;
	// Every packet ends here: no frame of its own for the release.
	skb_release_state(skb);
	give_back_record(skb);
}
EXPORT_SYMBOL(kfree_skb);

// Turns target into a clone of src in place. pair_state describes the memory the record lives in,
// not its contents, so it is carried across the clearing; losing it would send the record to the
// wrong cache. users restarts at one, so target must have no other holder.
struct skbuff *skb_morph(struct skbuff *target, struct skbuff *src)
{
	skb_release_state(target);
	u8 pair_state = target->pair_state;
	memset((void *)target, 0, sizeof(*target));
	target->pair_state = pair_state;
	return skb_clone_into(target, src);
}
EXPORT_SYMBOL(skb_morph);

struct skbuff *skb_clone(struct skbuff *skb, gfp_t flags)
{
	struct skbuff *n;
	struct skb_pair *pair = (struct skb_pair *)skb;
	// The companion serves one clone at a time, and just for the first record of its pair. This
	// path allocates nothing and cannot fail; other clones come from the head cache.
	if (skb->pair_state == SKB_FCLONE_ORIG && pair->companion.pair_state == SKB_FCLONE_UNAVAILABLE) {
		n = &pair->companion;
		memset((void *)n, 0, sizeof(*n));
		n->pair_state = SKB_FCLONE_CLONE;
		atomic_inc(&pair->count);
	} else {
		n = (struct skbuff *)kmem_cache_alloc(skbuff_head_cache, flags & ~__GFP_DMA);
		if (!n)
			return nullptr;
		memset((void *)n, 0, sizeof(*n));
	}
	return skb_clone_into(n, skb);
}
EXPORT_SYMBOL(skb_clone);

// Takes a reference on route, ct_entry and ct_reasm to match the drops in skb_release_state.
// Whatever n pointed to before is overwritten, not released. Lengths, data pointers and users are
// left to the caller.
void skb_copy_header_fields(struct skbuff *n, const struct skbuff *old)
{
	n->stamp = old->stamp;
	n->dev = old->dev;
	n->trans_hdr_off = old->trans_hdr_off;
	n->net_hdr_off = old->net_hdr_off;
	n->link_hdr_off = old->link_hdr_off;
	n->route = old->route;
	if (n->route)
		dst_hold(n->route);
	n->sec_ref = old->sec_ref;
	memcpy(n->control, old->control, sizeof(n->control));
	n->csum = old->csum;
	n->frag_ok = old->frag_ok;
	n->pkt_class = old->pkt_class;
	n->csum_mode = old->csum_mode;
	n->tx_queue = old->tx_queue;
	n->priority = old->priority;
	n->protocol = old->protocol;
	n->mark = old->mark;
	n->ct_entry = old->ct_entry;
	if (n->ct_entry)
		nf_conntrack_get(n->ct_entry);
	n->ct_info = old->ct_info;
	n->ct_reasm = old->ct_reasm;
	if (n->ct_reasm)
		skb_take_ref(n->ct_reasm);
	n->vrf_id = old->vrf_id;
	n->spare_tag = old->spare_tag;
	n->vlan_tag = old->vlan_tag;
	n->sec_label = old->sec_label;
}
EXPORT_SYMBOL(skb_copy_header_fields);

// For copies that have a data_area_info of their own. A clone shares the info of its source and
// uses skb_copy_header_fields alone.
void skb_copy_header_seg(struct skbuff *n, const struct skbuff *old)
{
	skb_copy_header_fields(n, old);
	skb_info(n)->seg_size = skb_info(old)->seg_size;
	skb_info(n)->seg_count = skb_info(old)->seg_count;
	skb_info(n)->seg_kinds = skb_info(old)->seg_kinds;
}
EXPORT_SYMBOL(skb_copy_header_seg);

// Gives a private and fully linear copy, headroom bytes included. Keeping the headroom size means
// the head-relative offsets hold without shifting. An end of 256 with 1000 paged bytes asks for
// 1256 bytes, enough for both parts and the old tail room.
struct skbuff *skb_copy(const struct skbuff *skb, gfp_t flags)
{
	int headroom = (int)skb_headroom(skb);
	struct skbuff *n = skb_new(skb->end + skb->paged_len, flags);
	if (!n)
		return nullptr;
	skb_reserve_head(n, (unsigned int)headroom);
	skb_put(n, skb->len);
	if (skb_copy_bits(skb, -headroom, n->head, headroom + (int)skb->len))
		BUG();
	skb_copy_header_seg(n, skb);
	return n;
}
EXPORT_SYMBOL(skb_copy);

// Copies the linear bytes and shares the rest: pages and chain members gain a reference each. The
// new linear part can be edited freely, but paged bytes are still seen by both packets. The
// headroom is reserved at the same size without copying its contents.
struct skbuff *pskb_copy(struct skbuff *skb, gfp_t flags)
{
	struct skbuff *n = skb_new(skb->end, flags);
	if (!n)
		return nullptr;
	skb_reserve_head(n, skb_headroom(skb));
	unsigned int linear = skb_linear_len(skb);
	memcpy(skb_put(n, linear), skb->data, linear);
	n->true_size += skb->paged_len;
	n->len = skb->len;
	n->paged_len = skb->paged_len;
	struct data_area_info *from = skb_info(skb), *to = skb_info(n);
	for (unsigned int i = 0; i < from->frag_count; i++) {
		to->frags[i] = from->frags[i];
		get_page(to->frags[i].page);
	}
	to->frag_count = from->frag_count;
	if (from->frag_chain) {
		to->frag_chain = from->frag_chain;
		skb_ref_chain(n);
	}
	skb_copy_header_seg(n, skb);
	return n;
}
EXPORT_SYMBOL(pskb_copy);

struct skbuff *skb_copy_expand(const struct skbuff *skb, int new_head, int new_tail, gfp_t flags)
{
	int old_head = (int)skb_headroom(skb);
	struct skbuff *n = skb_new((unsigned int)(new_head + (int)skb->len + new_tail), flags);
	if (!n)
		return nullptr;
	skb_reserve_head(n, (unsigned int)new_head);
	skb_put(n, skb->len);
	// Keeps as much old headroom as fits, right in front of the data: growing from 16 to 64 bytes
	// places 16 bytes at head + 48 and moves the offsets by 48, while shrinking from 64 to 16
	// keeps the last 16.
	int head_copy = old_head < new_head ? old_head : new_head;
	if (skb_copy_bits(skb, -head_copy, n->head + (new_head - head_copy), (int)skb->len + head_copy))
		BUG();
	skb_copy_header_seg(n, skb);
	shift_offsets(n, new_head - old_head);
	return n;
}
EXPORT_SYMBOL(skb_copy_expand);

// Returns a separate record with a linear area of its own on either path. The caller still owns
// skb and has to release it.
struct skbuff *skb_realloc_headroom(struct skbuff *skb, unsigned int headroom)
{
	unsigned int have = skb_headroom(skb);
	if (have >= headroom)
		return pskb_copy(skb, GFP_ATOMIC);
	struct skbuff *n = skb_clone(skb, GFP_ATOMIC);
	if (!n)
		return nullptr;
	// With 16 bytes present and 100 wanted, the missing 84 round up to 128, which gives 144 bytes
	// of headroom.
	if (pskb_expand_head(n, (int)data_align(headroom - have), 0, GFP_ATOMIC)) {
		kfree_skb(n);
		return nullptr;
	}
	return n;
}
EXPORT_SYMBOL(skb_realloc_headroom);

// For empty buffers: data and tail move together, and bytes already stored would be left behind in
// front of data.
void skb_reserve_head(struct skbuff *skb, unsigned int n)
{
	if (skb->len || n > skb->end - skb->tail)
		panic("skb_reserve_head: %u bytes on a buffer of %u bytes with %u in use\n", n, skb->end, skb->len);
	skb->data += n;
	skb->tail += n;
}
EXPORT_SYMBOL(skb_reserve_head);

void skb_over_panic(struct skbuff *skb, int sz, void *here)
{
	printk(KERN_EMERG "skb_over_panic: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", here,
	       skb->len, sz, skb->head, skb->data, (unsigned long)skb->tail, (unsigned long)skb->end,
	       skb->dev ? skb->dev->name : "<NULL>");
	panic("skb_over_panic\n");
}
EXPORT_SYMBOL(skb_over_panic);

void skb_under_panic(struct skbuff *skb, int sz, void *here)
{
	printk(KERN_EMERG "skb_under_panic: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", here,
	       skb->len, sz, skb->head, skb->data, (unsigned long)skb->tail, (unsigned long)skb->end,
	       skb->dev ? skb->dev->name : "<NULL>");
	panic("skb_under_panic\n");
}
EXPORT_SYMBOL(skb_under_panic);

// Returns the old tail, where the caller then writes n bytes; they are not initialised here. Paged
// bytes come after the linear ones in packet order, so growing the tail of a paged packet would
// insert bytes in its middle.
unsigned char *skb_put(struct skbuff *skb, unsigned int n)
{
	BUG_ON(skb_is_nonlinear(skb));
	unsigned char *at = skb_tail_pointer(skb);
	if (n > skb->end - skb->tail)
		skb_over_panic(skb, (int)n, __builtin_return_address(0));
	skb->tail += n;
	skb->len += n;
	return at;
}
EXPORT_SYMBOL(skb_put);

unsigned char *skb_push(struct skbuff *skb, unsigned int n)
{
	if (n > skb_headroom(skb))
		skb_under_panic(skb, (int)n, __builtin_return_address(0));
	skb->data -= n;
	skb->len += n;
	return skb->data;
}
EXPORT_SYMBOL(skb_push);

// Returns null and changes nothing if the packet is shorter than n. The pulled bytes must be
// linear: with len 100 and paged_len 60, pulling 50 leaves 50, below 60, and hits the BUG_ON.
unsigned char *skb_pull(struct skbuff *skb, unsigned int n)
{
	if (n > skb->len)
		return nullptr;
	skb->len -= n;
	BUG_ON(skb->len < skb->paged_len);
	skb->data += n;
	return skb->data;
}
EXPORT_SYMBOL(skb_pull);

void skb_trim(struct skbuff *skb, unsigned int n)
{
	if (n >= skb->len)
		return;
	// Paged packets go through ___pskb_trim instead, which skb_trim_any picks; here they are left
	// as they are.
	if (WARN_ON(skb_is_nonlinear(skb)))
		return;
	skb->len = n;
	skb->tail = skb_headroom(skb) + n;
}
EXPORT_SYMBOL(skb_trim);

int skb_trim_any(struct skbuff *skb, unsigned int n)
{
	if (n >= skb->len)
		return 0;
	if (skb_is_nonlinear(skb))
		return ___pskb_trim(skb, n);
	skb_trim(skb, n);
	return 0;
}
EXPORT_SYMBOL(skb_trim_any);

// Moves the linear area to a private allocation with add_head more bytes in front and at least
// add_tail more behind. Pointers into the old area must be taken again after success. On error the
// packet is unchanged and still the caller's.
int pskb_expand_head(struct skbuff *skb, int add_head, int add_tail, gfp_t flags)
{
	BUG_ON(skb_is_shared(skb));
	BUG_ON(add_head < 0);
	// A negative tail gives unused room at the end back, never the data.
	if (add_tail < 0 && (u32)-(long)add_tail > skb->end - skb->tail)
		return -EINVAL;
	// Summed in 64 bits so that an overflow shows. An end of 256 with add_head 100 wants 356 and
	// gets 384; the 28 spare bytes become tail room.
	long long want64 = (long long)add_head + skb->end + add_tail;
	u32 want = (u32)want64;
	u32 size = data_align(want);
	if (want64 > 0xffffff00ll || size < want)
		return -ENOMEM;
	auto *area = (unsigned char *)kmalloc(size + sizeof(struct data_area_info), flags);
	if (!area)
		return -ENOMEM;
	memcpy(area + add_head, skb->head, skb->tail);
	auto *info = (struct data_area_info *)(area + size);
	memcpy(info, skb_info(skb), sizeof(*info));
	// The new info gets its references before the old area is released. In the other order a last
	// holder would free the very pages and chain members that the new info names.
	for (unsigned int i = 0; i < info->frag_count; i++)
		get_page(info->frags[i].page);
	if (info->frag_chain)
		skb_ref_chain(skb);
	skb_release_data_area(skb);
	// data is a pointer and moves by the distance between the two areas, while tail and the header
	// positions count from head and move by add_head.
	long off = (area + add_head) - skb->head;
	skb->head = area;
	skb->data += off;
	skb->tail += (u32)add_head;
	shift_offsets(skb, add_head);
	skb->end = size;
	skb->data_shared = 0;
	skb->payload_only = 0;
	skb->hdr_room = 0;
	atomic_set(&info->data_refs, 1);
	return 0;
}
EXPORT_SYMBOL(pskb_expand_head);

// Moves delta bytes from the paged part to the end of the linear part: len stays, paged_len
// shrinks. delta must not exceed paged_len, or the copy below ends in BUG. Returns the new tail,
// or null if memory runs out.
unsigned char *__pskb_pull_tail(struct skbuff *skb, int delta)
{
	// eat is the shortage of tail room. A clone is expanded even without one, because the bytes
	// behind its tail and the fragment table are shared.
	int eat = (int)(skb->tail + (u32)delta) - (int)skb->end;
	if (eat > 0 || skb_is_clone(skb)) {
		if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
			return nullptr;
	}
	// These bytes land behind tail and are not counted yet, so the null returns below leave the
	// packet's lengths as they were.
	if (skb_copy_bits(skb, (int)skb_linear_len(skb), skb_tail_pointer(skb), delta))
		BUG();

	struct data_area_info *info = skb_info(skb);
	int left = delta;
	for (unsigned int i = 0; i < info->frag_count; i++)
		left -= (int)info->frags[i].size;
	// left is what the fragments do not cover: a delta of 300 over fragments of 100 and 150 takes
	// 50 from the chain.
	if (left > 0) {
		// eat whole chain buffers; the one where eating stops is pulled, as
		// a clone of its own when others share it
		struct skbuff *list = info->frag_chain, *keep = nullptr, *clone = nullptr;
		for (;;) {
			BUG_ON(!list);
			if ((int)list->len <= left) {
				left -= (int)list->len;
				list = list->next;
				keep = list;
				if (!left)
					break;
				continue;
			}
			if (skb_is_shared(list)) {
				clone = skb_clone(list, GFP_ATOMIC);
				if (!clone)
					return nullptr;
				keep = list->next;
				list = clone;
			} else {
				keep = list;
			}
			if (!pskb_may_pull(list, (unsigned int)left)) {
				kfree_skb(clone);
				return nullptr;
			}
			skb_pull(list, (unsigned int)left);
			break;
		}
		// keep is the first old member that stays. When a clone was made, the shared member it
		// stands for is dropped here too.
		while (info->frag_chain != keep) {
			struct skbuff *victim = info->frag_chain;
			info->frag_chain = victim->next;
			kfree_skb(victim);
		}
		if (clone) {
			clone->next = keep;
			info->frag_chain = clone;
		}
	}

	// Drops eaten fragments and closes the gaps. A delta of 150 over fragments of 100 and 200
	// frees the first; the second moves to slot 0 with page_off raised by 50 and size 150.
	int eaten = delta;
	unsigned int k = 0;
	for (unsigned int i = 0; i < info->frag_count; i++) {
		if ((int)info->frags[i].size <= eaten) {
			eaten -= (int)info->frags[i].size;
			put_page(info->frags[i].page);
			continue;
		}
		info->frags[k] = info->frags[i];
		if (eaten) {
			info->frags[k].page_off += (u32)eaten;
			info->frags[k].size -= (u32)eaten;
			eaten = 0;
		}
		k++;
	}
	info->frag_count = (u16)k;
	skb->tail += (u32)delta;
	skb->paged_len -= (u32)delta;
	return skb_tail_pointer(skb);
}
EXPORT_SYMBOL(__pskb_pull_tail);

int ___pskb_trim(struct skbuff *skb, unsigned int len)
{
	// Fragment sizes and the chain pointer sit in the shared info, so a clone needs its own before
	// they are edited.
	if (skb_is_clone(skb)) {
		if (int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC); err)
			return err;
	}
	struct data_area_info *info = skb_info(skb);
	unsigned int offset = skb_linear_len(skb), nfrags = info->frag_count, i = 0;
	bool in_frags = offset >= len;
	if (!in_frags) {
		for (; i < nfrags; i++) {
			unsigned int end = offset + info->frags[i].size;
			if (end < len) {
				offset = end;
				continue;
			}
			// With 100 linear bytes, two fragments of 200 and len 250, the first fragment ends at
			// 300 and is cut to 150. The second is released, and paged_len falls from 400 to 150.
			info->frags[i++].size = len - offset;
			in_frags = true;
			break;
		}
	}
	if (in_frags) {
		// everything after the fragment where the new end falls goes
		info->frag_count = (u16)i;
		for (; i < nfrags; i++)
			put_page(info->frags[i].page);
		struct skbuff *chain = info->frag_chain;
		info->frag_chain = nullptr;
		free_chain_from(chain);
	} else {
		for (struct skbuff **link = &info->frag_chain, *frag; (frag = *link); link = &frag->next) {
			unsigned int end = offset + frag->len;
			// The member's length or next link may change below, so other holders keep the
			// original and the chain gets a clone.
			if (skb_is_shared(frag)) {
				struct skbuff *n = skb_clone(frag, GFP_ATOMIC);
				if (!n)
					return -ENOMEM;
				n->next = frag->next;
				kfree_skb(frag);
				frag = n;
				*link = frag;
			}
			if (end < len) {
				offset = end;
				continue;
			}
			if (end > len) {
				if (int err = pskb_trim(frag, len - offset); err)
					return err;
			}
			free_chain_from(frag->next);
			frag->next = nullptr;
			break;
		}
	}
	if (len > skb_linear_len(skb)) {
		skb->paged_len -= skb->len - len;
		skb->len = len;
	} else {
		skb->len = len;
		skb->paged_len = 0;
		skb->tail = skb_headroom(skb) + len;
	}
	return 0;
}
EXPORT_SYMBOL(___pskb_trim);

// Keeps the first at bytes in skb and moves the remainder to rest, which must arrive empty and
// with tail room for the linear bytes beyond at.
void skb_split(struct skbuff *skb, struct skbuff *rest, u32 at)
{
	u32 linear = skb_linear_len(skb);
	struct data_area_info *from = skb_info(skb), *to = skb_info(rest);
	if (at < linear) {
		memcpy(skb_put(rest, linear - at), skb->data + at, linear - at);
		for (unsigned int i = 0; i < from->frag_count; i++)
			to->frags[i] = from->frags[i];
		// The page references move with the fragments, so no page count changes; clearing the
		// source's count completes the handover.
		to->frag_count = from->frag_count;
		from->frag_count = 0;
		rest->len += skb->paged_len;
		rest->paged_len = skb->paged_len;
		skb->paged_len = 0;
		skb->len = at;
		skb->tail = skb_headroom(skb) + at;
		return;
	}
	u32 pos = linear;
	unsigned int k = 0, kept = 0;
	rest->len = rest->paged_len = skb->len - at;
	skb->len = at;
	skb->paged_len = at - linear;
	for (unsigned int i = 0; i < from->frag_count; i++) {
		u32 size = from->frags[i].size;
		// With 100 linear bytes and two fragments of 200, a split at 250 leaves 150 bytes of the
		// first fragment in skb and gives rest the other 50. The second fragment moves whole.
		if (pos + size > at) {
			to->frags[k] = from->frags[i];
			if (pos < at) {
				// straddles the split: both keep a part
				get_page(from->frags[i].page);
				to->frags[k].page_off += at - pos;
				to->frags[k].size -= at - pos;
				from->frags[i].size = at - pos;
				kept++;
			}
			k++;
		} else {
			kept++;
		}
		pos += size;
	}
	from->frag_count = (u16)kept;
	to->frag_count = (u16)k;
}
EXPORT_SYMBOL(skb_split);

// Puts pad zero bytes behind the data without counting them in len. On error the packet has been
// freed, and the caller must not touch it again.
int skb_pad(struct skbuff *skb, int pad)
{
	if (!skb_is_clone(skb) && (int)skb_tailroom(skb) >= pad) {
		memset(skb_tail_pointer(skb), 0, (size_t)pad);
		return 0;
	}
	// Room is needed for the paged bytes as well as the padding: 300 paged, a pad of 20 and 100
	// bytes free call for 220 more.
	int ntail = (int)skb->paged_len + pad - (int)(skb->end - skb->tail);
	if (ntail > 0 || skb_is_clone(skb)) {
		if (int err = pskb_expand_head(skb, 0, ntail > 0 ? ntail : 0, GFP_ATOMIC); err) {
			kfree_skb(skb);
			return err;
		}
	}
	if (skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, (int)skb->paged_len)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	memset(skb_tail_pointer(skb), 0, (size_t)pad);
	return 0;
}
EXPORT_SYMBOL(skb_pad);

void skb_ref_chain(struct skbuff *skb)
{
	for (struct skbuff *m = skb_info(skb)->frag_chain; m; m = m->next)
		skb_take_ref(m);
}
EXPORT_SYMBOL(skb_ref_chain);

void skb_queue_init(struct packet_queue *list)
{
	irq_spin_lock_init(&list->lock);
	// The queue itself stands in as a node of the ring, which relies on next and prev lying where
	// they do in skbuff. An empty queue points at itself, so linking needs no null checks.
	list->next = list->prev = (struct skbuff *)list;
	list->qlen = 0;
}
EXPORT_SYMBOL(skb_queue_init);

static void link_between(struct packet_queue *q, struct skbuff *skb, struct skbuff *prev, struct skbuff *next)
{
	skb->next = next;
	skb->prev = prev;
	next->prev = prev->next = skb;
	q->qlen++;
}

void skb_queue_tail_locked(struct packet_queue *list, struct skbuff *skb)
{
	link_between(list, skb, list->prev, (struct skbuff *)list);
}
EXPORT_SYMBOL(skb_queue_tail_locked);

// The caller holds the lock, and skb must be on this very list or qlen goes wrong.
void skb_unlink_locked(struct skbuff *skb, struct packet_queue *list)
{
	list->qlen--;
	skb->next->prev = skb->prev;
	skb->prev->next = skb->next;
	skb->next = skb->prev = nullptr;
}
EXPORT_SYMBOL(skb_unlink_locked);

struct skbuff *skb_dequeue_locked(struct packet_queue *list)
{
	struct skbuff *skb = skb_queue_first(list);
	if (skb)
		skb_unlink_locked(skb, list);
	return skb;
}
EXPORT_SYMBOL(skb_dequeue_locked);

void skb_queue_tail(struct packet_queue *list, struct skbuff *skb)
{
	irqsave_guard g(list->lock);
	skb_queue_tail_locked(list, skb);
}
EXPORT_SYMBOL(skb_queue_tail);

void skb_queue_head(struct packet_queue *list, struct skbuff *skb)
{
	irqsave_guard g(list->lock);
	link_between(list, skb, (struct skbuff *)list, list->next);
}
EXPORT_SYMBOL(skb_queue_head);

struct skbuff *skb_dequeue(struct packet_queue *list)
{
	irqsave_guard g(list->lock);
	return skb_dequeue_locked(list);
}
EXPORT_SYMBOL(skb_dequeue);

struct skbuff *skb_dequeue_tail(struct packet_queue *list)
{
	irqsave_guard g(list->lock);
	if (skb_queue_empty(list))
		return nullptr;
	struct skbuff *skb = list->prev;
	skb_unlink_locked(skb, list);
	return skb;
}
EXPORT_SYMBOL(skb_dequeue_tail);

void skb_insert(struct skbuff *old, struct skbuff *n, struct packet_queue *list)
{
	irqsave_guard g(list->lock);
	link_between(list, n, old->prev, old);
}
EXPORT_SYMBOL(skb_insert);

void skb_append(struct skbuff *old, struct skbuff *n, struct packet_queue *list)
{
	irqsave_guard g(list->lock);
	link_between(list, n, old, old->next);
}
EXPORT_SYMBOL(skb_append);

void skb_unlink(struct skbuff *skb, struct packet_queue *list)
{
	irqsave_guard g(list->lock);
	skb_unlink_locked(skb, list);
}
EXPORT_SYMBOL(skb_unlink);

void skb_queue_purge(struct packet_queue *list)
{
	// The lock is released before each kfree_skb, so destructors do not run under it.
	while (struct skbuff *skb = skb_dequeue(list))
		kfree_skb(skb);
}
EXPORT_SYMBOL(skb_queue_purge);

void __skb_warn_lro_forwarding(const struct skbuff *skb)
{
	if (net_ratelimit())
		printk(KERN_WARNING "%s: received packets cannot be forwarded while LRO is enabled\n",
		       skb->dev ? skb->dev->name : "<NULL>");
}
EXPORT_SYMBOL(__skb_warn_lro_forwarding);

EXTERN_C_END
