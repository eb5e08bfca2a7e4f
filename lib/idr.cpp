// Integer id allocators. Each layer resolves 6 bits of the id; a set
// bitmap bit means the slot holds a pointer (in a leaf) or a subtree with
// no free id left, so the lowest free id is found in one descent.
//
// Ids from 2^30 up have no slot in a tree of five layers: idr refuses them
// with -ENOSPC rather than growing a sixth. An ida stays far below that,
// since each of its leaf slots stands for 960 ids.
#include <quarn/idr.h>
#include <quarn/slab.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/export.h>

struct kmem_cache *idr_layer_cache;

namespace {

// Internal results of the search, mapped to -EAGAIN and -ENOSPC at the
// interface.
constexpr int IDR_NOMEM = -1;
constexpr int IDR_NOSPACE = -2;
constexpr int IDR_NEED_TO_GROW = -3;

int idr_result(int v) { return v == IDR_NOMEM ? -EAGAIN : -ENOSPC; }

// First clear bit at or after from, or IDR_SIZE.
int next_zero_bit(unsigned long word, int from)
{
	if (from >= IDR_SIZE)
		return IDR_SIZE;
	unsigned long free = ~word & (~0UL << from);
	return free ? __builtin_ctzl(free) : IDR_SIZE;
}

inline bool layer_bit(const struct idr_layer *p, int n) { return (p->bitmap >> n) & 1; }
inline void set_layer_bit(struct idr_layer *p, int n) { p->bitmap |= 1UL << n; }
inline void clear_layer_bit(struct idr_layer *p, int n) { p->bitmap &= ~(1UL << n); }

// Ids below this are covered by a tree of the given number of layers.
inline unsigned long idr_span(int layers) { return 1UL << (IDR_BITS * layers); }

struct idr_layer *idr_take_free_layer(struct idr *idp)
{
	irqsave_guard guard(idp->lock);
	struct idr_layer *p = idp->id_free;
	if (p) {
		idp->id_free = p->ary[0];
		idp->id_free_cnt--;
		p->ary[0] = nullptr;
	}
	return p;
}

void idr_put_free_layer(struct idr *idp, struct idr_layer *p)
{
	irqsave_guard guard(idp->lock);
	p->ary[0] = idp->id_free;
	idp->id_free = p;
	idp->id_free_cnt++;
}

void idr_layer_rcu_free(struct rcu_head *head)
{
	kmem_cache_free(idr_layer_cache, container_of(head, struct idr_layer, rcu_head));
}

inline void free_layer(struct idr_layer *p) { call_rcu(&p->rcu_head, idr_layer_rcu_free); }

// pa[0] is the leaf holding id, pa[1..] the layers above, then null.
void idr_mark_full(struct idr_layer **pa, int id)
{
	struct idr_layer *p = pa[0];
	int l = 0;
	set_layer_bit(p, id & IDR_MASK);
	while (p->bitmap == IDR_FULL) {
		if (!(p = pa[++l]))
			break;
		id >>= IDR_BITS;
		set_layer_bit(p, id & IDR_MASK);
	}
}

// Lowest id at or above *starting_id with a free leaf slot, creating
// missing layers on the way; fills pa as idr_mark_full wants it.
int idr_descend(struct idr *idp, int *starting_id, struct idr_layer **pa)
{
	long id = *starting_id;
restart:
	struct idr_layer *p = idp->top;
	int l = idp->layers;
	pa[l--] = nullptr;
	for (;;) {
		int n = (id >> (IDR_BITS * l)) & IDR_MASK;
		int m = next_zero_bit(p->bitmap, n);
		if (m == IDR_SIZE) {
			// This layer is full from n on: go up and on to the
			// next subtree of the layer above.
			l++;
			long oid = id;
			id = (id | (idr_span(l) - 1)) + 1;
			if (!pa[l]) {
				*starting_id = id;
				return IDR_NEED_TO_GROW;
			}
			p = pa[l];
			int sh = IDR_BITS * (l + 1);
			if ((oid >> sh) == (id >> sh))
				continue;
			goto restart;
		}
		if (m != n) {
			int sh = IDR_BITS * l;
			id = ((id >> sh) ^ n ^ m) << sh;
		}
		if (id >= IDR_ID_LIMIT)
			return IDR_NOSPACE;
		if (l == 0)
			break;
		if (!p->ary[m]) {
			struct idr_layer *child = idr_take_free_layer(idp);
			if (!child)
				return IDR_NOMEM;
			child->layer = l - 1;
			rcu_assign_pointer(p->ary[m], child);
			p->count++;
		}
		pa[l--] = p;
		p = p->ary[m];
	}
	pa[l] = p;
	return id;
}

int idr_get_empty_slot(struct idr *idp, int starting_id, struct idr_layer **pa)
{
	int id = starting_id;
build_up:
	if ((unsigned int)id >= IDR_ID_LIMIT)
		return IDR_NOSPACE;
	struct idr_layer *p = idp->top;
	int layers = idp->layers;
	if (unlikely(!p)) {
		if (!(p = idr_take_free_layer(idp)))
			return IDR_NOMEM;
		p->layer = 0;
		layers = 1;
	}
	while (layers < MAX_LEVEL && (unsigned long)id >= idr_span(layers)) {
		layers++;
		if (!p->count) {
			// Nothing below yet: the top itself moves up a level.
			p->layer++;
			continue;
		}
		struct idr_layer *new_top = idr_take_free_layer(idp);
		if (!new_top) {
			// Undo the layers added in this call; the published top
			// is still the tree's top.
			for (struct idr_layer *q = p; p && p != idp->top; q = p) {
				p = p->ary[0];
				q->ary[0] = nullptr;
				q->bitmap = 0;
				q->count = 0;
				idr_put_free_layer(idp, q);
			}
			return IDR_NOMEM;
		}
		new_top->ary[0] = p;
		new_top->count = 1;
		new_top->layer = layers - 1;
		if (p->bitmap == IDR_FULL)
			set_layer_bit(new_top, 0);
		p = new_top;
	}
	rcu_assign_pointer(idp->top, p);
	idp->layers = layers;
	int v = idr_descend(idp, &id, pa);
	if (v == IDR_NEED_TO_GROW)
		goto build_up;
	return v;
}

// Walks down to the leaf that would hold id, recording each layer and the
// slot taken in it. Returns the number of layers walked, 0 when id lies
// outside the tree or a layer on the way is missing.
int idr_walk(struct idr *idp, int id, struct idr_layer **path, int *digit)
{
	struct idr_layer *p = idp->top;
	int layers = idp->layers;
	if (!p || (unsigned long)id >= idr_span(layers))
		return 0;
	for (int k = 0; k < layers; k++) {
		if (!p)
			return 0;
		path[k] = p;
		digit[k] = (id >> (IDR_BITS * (layers - 1 - k))) & IDR_MASK;
		if (k < layers - 1)
			p = p->ary[digit[k]];
	}
	return layers;
}

// Empties the leaf slot of an allocated id and frees the layers this
// leaves empty, each once nothing above points at it.
void idr_clear_slot(struct idr *idp, struct idr_layer **path, const int *digit, int layers)
{
	for (int k = 0; k < layers; k++)
		clear_layer_bit(path[k], digit[k]);
	rcu_assign_pointer(path[layers - 1]->ary[digit[layers - 1]], nullptr);
	for (int k = layers - 1; k >= 0; k--) {
		if (--path[k]->count)
			break;
		if (k == 0) {
			rcu_assign_pointer(idp->top, nullptr);
			idp->layers = 0;
		} else {
			rcu_assign_pointer(path[k - 1]->ary[digit[k - 1]], nullptr);
		}
		free_layer(path[k]);
	}
}

int idr_for_each_layer(struct idr_layer *p, int layer, int base,
		       int (*fn)(int id, void *p, void *data), void *data)
{
	for (int i = 0; i < IDR_SIZE; i++) {
		struct idr_layer *child = rcu_dereference(p->ary[i]);
		if (!child)
			continue;
		int id = base | (i << (IDR_BITS * layer));
		int err = layer == 0 ? fn(id, child, data)
				     : idr_for_each_layer(child, layer - 1, id, fn, data);
		if (err)
			return err;
	}
	return 0;
}

void idr_free_tree(struct idr_layer *p, int layer)
{
	if (layer > 0)
		for (int i = 0; i < IDR_SIZE; i++)
			if (p->ary[i])
				idr_free_tree(p->ary[i], layer - 1);
	free_layer(p);
}

void free_bitmap(struct ida *ida, struct ida_bitmap *bitmap)
{
	{
		irqsave_guard guard(ida->idr.lock);
		if (!ida->free_bitmap) {
			ida->free_bitmap = bitmap;
			bitmap = nullptr;
		}
	}
	kfree(bitmap);
}

int next_zero_bit_in_chunk(const struct ida_bitmap *bitmap, int from)
{
	for (int w = from / 64; w < (int)IDA_BITMAP_LONGS; w++) {
		int bit = next_zero_bit(bitmap->bitmap[w], w == from / 64 ? from % 64 : 0);
		if (bit < 64)
			return w * 64 + bit;
	}
	return IDA_BITMAP_BITS;
}

} // namespace

void idr_init(struct idr *idp)
{
	__builtin_memset(idp, 0, sizeof(*idp));
	__spin_lock_init(&idp->lock, "&idp->lock", nullptr);
}
EXPORT_SYMBOL(idr_init);

int idr_pre_get(struct idr *idp, gfp_t gfp_mask)
{
	while (READ_ONCE(idp->id_free_cnt) < IDR_FREE_MAX) {
		auto *p = static_cast<struct idr_layer *>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
		if (!p)
			return 0;
		idr_put_free_layer(idp, p);
	}
	return 1;
}
EXPORT_SYMBOL(idr_pre_get);

int idr_get_new_above(struct idr *idp, void *ptr, int starting_id, int *id)
{
	struct idr_layer *pa[MAX_LEVEL + 1];
	int v = idr_get_empty_slot(idp, starting_id & MAX_ID_MASK, pa);
	if (v < 0)
		return idr_result(v);
	rcu_assign_pointer(pa[0]->ary[v & IDR_MASK], static_cast<struct idr_layer *>(ptr));
	pa[0]->count++;
	idr_mark_full(pa, v);
	*id = v;
	return 0;
}
EXPORT_SYMBOL(idr_get_new_above);

int idr_get_new(struct idr *idp, void *ptr, int *id)
{
	return idr_get_new_above(idp, ptr, 0, id);
}
EXPORT_SYMBOL(idr_get_new);

void *idr_find(struct idr *idp, int id)
{
	struct idr_layer *p = rcu_dereference(idp->top);
	if (!p)
		return nullptr;
	// The top's number is read once: an empty top may be moved up a
	// level in place while we look.
	int l = READ_ONCE(p->layer);
	id &= MAX_ID_MASK;
	if ((unsigned long)id >= idr_span(l + 1))
		return nullptr;
	for (;; l--) {
		p = rcu_dereference(p->ary[(id >> (IDR_BITS * l)) & IDR_MASK]);
		if (l == 0 || !p)
			return p;
		BUG_ON(p->layer != l - 1);
	}
}
EXPORT_SYMBOL(idr_find);

void *idr_replace(struct idr *idp, void *ptr, int id)
{
	struct idr_layer *p = idp->top;
	if (!p)
		return ERR_PTR(-EINVAL);
	int n = (p->layer + 1) * IDR_BITS;
	id &= MAX_ID_MASK;
	if ((unsigned long)id >= 1UL << n)
		return ERR_PTR(-EINVAL);
	n -= IDR_BITS;
	while (n > 0 && p) {
		p = p->ary[(id >> n) & IDR_MASK];
		n -= IDR_BITS;
	}
	n = id & IDR_MASK;
	if (!p || !layer_bit(p, n))
		return ERR_PTR(-ENOENT);
	void *old = p->ary[n];
	rcu_assign_pointer(p->ary[n], static_cast<struct idr_layer *>(ptr));
	return old;
}
EXPORT_SYMBOL(idr_replace);

void idr_remove(struct idr *idp, int id)
{
	struct idr_layer *path[MAX_LEVEL];
	int digit[MAX_LEVEL];

	id &= MAX_ID_MASK;
	// An id beyond the tree must not be taken digit by digit: its high
	// digits would be dropped and another id removed in its place.
	int layers = idr_walk(idp, id, path, digit);
	if (layers && layer_bit(path[layers - 1], digit[layers - 1])) {
		idr_clear_slot(idp, path, digit, layers);
	} else {
		printk(KERN_WARNING "idr_remove called for id=%d which is not allocated.\n", id);
		dump_stack();
	}

	while (idp->layers > 1 && idp->top->count == 1 && idp->top->ary[0]) {
		// Readers may still stand on the old top: its slot 0 stays.
		struct idr_layer *to_free = idp->top;
		rcu_assign_pointer(idp->top, to_free->ary[0]);
		idp->layers--;
		to_free->bitmap = 0;
		to_free->count = 0;
		free_layer(to_free);
	}
	while (idp->id_free_cnt >= IDR_FREE_MAX)
		kmem_cache_free(idr_layer_cache, idr_take_free_layer(idp));
}
EXPORT_SYMBOL(idr_remove);

int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data)
{
	struct idr_layer *top = rcu_dereference(idp->top);
	if (!top)
		return 0;
	return idr_for_each_layer(top, top->layer, 0, fn, data);
}
EXPORT_SYMBOL(idr_for_each);

void idr_remove_all(struct idr *idp)
{
	struct idr_layer *top = idp->top;
	rcu_assign_pointer(idp->top, nullptr);
	if (top)
		idr_free_tree(top, top->layer);
	idp->layers = 0;
}
EXPORT_SYMBOL(idr_remove_all);

void idr_destroy(struct idr *idp)
{
	while (idp->id_free_cnt)
		kmem_cache_free(idr_layer_cache, idr_take_free_layer(idp));
}
EXPORT_SYMBOL(idr_destroy);

void ida_init(struct ida *ida)
{
	__builtin_memset(ida, 0, sizeof(*ida));
	idr_init(&ida->idr);
}
EXPORT_SYMBOL(ida_init);

void ida_destroy(struct ida *ida)
{
	idr_destroy(&ida->idr);
	kfree(ida->free_bitmap);
	ida->free_bitmap = nullptr;
}
EXPORT_SYMBOL(ida_destroy);

int ida_pre_get(struct ida *ida, gfp_t gfp_mask)
{
	if (!idr_pre_get(&ida->idr, gfp_mask))
		return 0;
	if (!ida->free_bitmap) {
		auto *bitmap = static_cast<struct ida_bitmap *>(kmalloc(sizeof(struct ida_bitmap), gfp_mask));
		if (!bitmap)
			return 0;
		free_bitmap(ida, bitmap);
	}
	return 1;
}
EXPORT_SYMBOL(ida_pre_get);

int ida_get_new_above(struct ida *ida, int starting_id, int *p_id)
{
	struct idr_layer *pa[MAX_LEVEL + 1];
	starting_id &= MAX_ID_MASK;
	int idr_id = starting_id / (int)IDA_BITMAP_BITS;
	int offset = starting_id % (int)IDA_BITMAP_BITS;

	for (;;) {
		int t = idr_get_empty_slot(&ida->idr, idr_id, pa);
		if (t < 0)
			return idr_result(t);
		if ((long)t * IDA_BITMAP_BITS >= MAX_ID_BIT)
			return -ENOSPC;
		if (t != idr_id)
			offset = 0;
		idr_id = t;

		auto *bitmap = reinterpret_cast<struct ida_bitmap *>(pa[0]->ary[idr_id & IDR_MASK]);
		if (!bitmap) {
			{
				irqsave_guard guard(ida->idr.lock);
				bitmap = ida->free_bitmap;
				ida->free_bitmap = nullptr;
			}
			if (!bitmap)
				return -EAGAIN;
			__builtin_memset(bitmap, 0, sizeof(*bitmap));
			rcu_assign_pointer(pa[0]->ary[idr_id & IDR_MASK],
					   reinterpret_cast<struct idr_layer *>(bitmap));
			pa[0]->count++;
		}

		int bit = next_zero_bit_in_chunk(bitmap, offset);
		if (bit == (int)IDA_BITMAP_BITS) {
			idr_id++;
			offset = 0;
			continue;
		}
		long id = (long)idr_id * IDA_BITMAP_BITS + bit;
		if (id >= MAX_ID_BIT)
			return -ENOSPC;
		bitmap->bitmap[bit / 64] |= 1UL << (bit % 64);
		if (++bitmap->nr_busy == (long)IDA_BITMAP_BITS)
			idr_mark_full(pa, idr_id);
		*p_id = id;

		// Keep what an ida holds small: one layer goes back per id.
		if (ida->idr.id_free_cnt || ida->free_bitmap)
			if (struct idr_layer *p = idr_take_free_layer(&ida->idr))
				kmem_cache_free(idr_layer_cache, p);
		return 0;
	}
}
EXPORT_SYMBOL(ida_get_new_above);

int ida_get_new(struct ida *ida, int *p_id)
{
	return ida_get_new_above(ida, 0, p_id);
}
EXPORT_SYMBOL(ida_get_new);

void ida_remove(struct ida *ida, int id)
{
	struct idr *idp = &ida->idr;
	struct idr_layer *path[MAX_LEVEL];
	int digit[MAX_LEVEL];

	id &= MAX_ID_MASK;
	int idr_id = id / (int)IDA_BITMAP_BITS;
	int offset = id % (int)IDA_BITMAP_BITS;
	// Check everything before changing anything: a bad id changes nothing.
	int layers = idr_walk(idp, idr_id, path, digit);
	struct idr_layer *leaf = layers ? path[layers - 1] : nullptr;
	int n = layers ? digit[layers - 1] : 0;
	auto *bitmap = leaf ? reinterpret_cast<struct ida_bitmap *>(leaf->ary[n]) : nullptr;
	if (!bitmap || !((bitmap->bitmap[offset / 64] >> (offset % 64)) & 1)) {
		printk(KERN_WARNING "ida_remove called for id=%d which is not allocated.\n", id);
		return;
	}

	// Neither the chunk nor any subtree above it is full any more.
	for (int k = 0; k < layers; k++)
		clear_layer_bit(path[k], digit[k]);
	bitmap->bitmap[offset / 64] &= ~(1UL << (offset % 64));
	if (--bitmap->nr_busy == 0) {
		// idr_remove takes only a slot marked as holding something.
		set_layer_bit(leaf, n);
		idr_remove(idp, idr_id);
		free_bitmap(ida, bitmap);
	}
}
EXPORT_SYMBOL(ida_remove);

void __init idr_init_cache(void)
{
	idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(struct idr_layer), 0,
					    SLAB_PANIC, nullptr);
}
