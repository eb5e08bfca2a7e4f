// Radix tree: 64 slots per node, 6 index bits per level, most significant
// first. Readers run under rcu_read_lock() while one writer changes the
// tree: a node is published only once it is filled in, unlinked before it
// is freed, and freed only after a grace period. Readers therefore take
// the height from the node they hold, never from the root.
#include <quarn/radix-tree.h>
#include <quarn/slab.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/cpu.h>
#include <quarn/notifier.h>
#include <asm/irqflags.h>
#include <asm/pda.h>
#include <quarn/export.h>

struct kmem_cache *radix_tree_node_cachep;

// Nodes taken before the owner's spinlock so that an insertion under it
// needs no allocation; a whole path at most.
struct radix_tree_preload {
	int nr;
	struct radix_tree_node *nodes[RADIX_TREE_MAX_PATH];
};

namespace {

constinit struct radix_tree_preload radix_tree_preloads[NR_CPUS];

// Largest index a tree of the given height covers.
constexpr unsigned long radix_tree_maxindex(unsigned int height)
{
	if (height == 0)
		return 0;
	if (height * RADIX_TREE_MAP_SHIFT >= 64)
		return ~0UL;
	return (1UL << (height * RADIX_TREE_MAP_SHIFT)) - 1;
}
static_assert(radix_tree_maxindex(RADIX_TREE_MAX_PATH) == ~0UL);
static_assert(radix_tree_maxindex(RADIX_TREE_MAX_PATH - 1) == (1UL << 60) - 1);

// Every operation checks the index against the height: a load, not a sum.
struct maxindex_table {
	unsigned long of[RADIX_TREE_MAX_PATH + 1];
	constexpr maxindex_table() : of()
	{
		for (unsigned int h = 0; h <= RADIX_TREE_MAX_PATH; h++)
			of[h] = radix_tree_maxindex(h);
	}
};
constexpr maxindex_table height_maxindex;

inline unsigned long maxindex_of(unsigned int height) { return height_maxindex.of[height]; }

inline bool radix_tree_is_indirect_ptr(const void *ptr)
{
	return (unsigned long)ptr & RADIX_TREE_INDIRECT_PTR;
}

inline void *ptr_to_indirect(struct radix_tree_node *node)
{
	return (void *)((unsigned long)node | RADIX_TREE_INDIRECT_PTR);
}

inline struct radix_tree_node *indirect_to_ptr(void *ptr)
{
	return (struct radix_tree_node *)((unsigned long)ptr & ~RADIX_TREE_INDIRECT_PTR);
}

inline void check_tag(unsigned int tag) { BUG_ON(tag >= RADIX_TREE_MAX_TAGS); }

inline void tag_set(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	WRITE_ONCE(node->tags[tag], node->tags[tag] | (1UL << offset));
}

inline void tag_clear(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	WRITE_ONCE(node->tags[tag], node->tags[tag] & ~(1UL << offset));
}

inline bool tag_get(const struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	return (READ_ONCE(node->tags[tag]) >> offset) & 1;
}

inline bool any_tag_set(const struct radix_tree_node *node, unsigned int tag)
{
	return node->tags[tag] != 0;
}

inline gfp_t root_gfp_mask(const struct radix_tree_root *root)
{
	return root->gfp_mask & RADIX_TREE_GFP_MASK;
}

inline gfp_t root_tag_bit(unsigned int tag) { return 1u << (RADIX_TREE_GFP_BITS + tag); }

inline void root_tag_set(struct radix_tree_root *root, unsigned int tag)
{
	WRITE_ONCE(root->gfp_mask, root->gfp_mask | root_tag_bit(tag));
}

inline void root_tag_clear(struct radix_tree_root *root, unsigned int tag)
{
	WRITE_ONCE(root->gfp_mask, root->gfp_mask & ~root_tag_bit(tag));
}

inline void root_tag_clear_all(struct radix_tree_root *root)
{
	WRITE_ONCE(root->gfp_mask, root_gfp_mask(root));
}

inline bool root_tag_get(const struct radix_tree_root *root, unsigned int tag)
{
	return READ_ONCE(root->gfp_mask) & root_tag_bit(tag);
}

void radix_tree_node_ctor(void *node)
{
	__builtin_memset(node, 0, sizeof(struct radix_tree_node));
}

struct radix_tree_node *radix_tree_alloc_node(struct radix_tree_root *root)
{
	gfp_t gfp = root_gfp_mask(root);
	struct radix_tree_node *node = nullptr;

	if (!(gfp & __GFP_WAIT)) {
		unsigned long flags;
		local_irq_save(flags);
		struct radix_tree_preload *rtp = &radix_tree_preloads[smp_processor_id()];
		if (rtp->nr) {
			node = rtp->nodes[--rtp->nr];
			rtp->nodes[rtp->nr] = nullptr;
		}
		local_irq_restore(flags);
	}
	if (!node)
		node = static_cast<struct radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
	BUG_ON(radix_tree_is_indirect_ptr(node));
	return node;
}

// Shrinking moves slot 0 up and leaves the old node's count, slot 0 and
// slot 0's tags as they were, for readers that still stand on it; the cache
// takes nodes back zeroed.
void radix_tree_node_rcu_free(struct rcu_head *head)
{
	struct radix_tree_node *node = container_of(head, struct radix_tree_node, rcu_head);
	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		tag_clear(node, tag, 0);
	node->slots[0] = nullptr;
	node->count = 0;
	kmem_cache_free(radix_tree_node_cachep, node);
}

inline void radix_tree_node_free(struct radix_tree_node *node)
{
	call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

// Adds root levels until the index is covered. Each new root is published
// whole, so a failure part way leaves a smaller but sound tree.
int radix_tree_grow(struct radix_tree_root *root, unsigned long index)
{
	unsigned int height = root->height + 1;
	while (index > maxindex_of(height))
		height++;

	if (!root->rnode) {
		root->height = height;
		return 0;
	}
	do {
		struct radix_tree_node *node = radix_tree_alloc_node(root);
		if (!node)
			return -ENOMEM;
		// At height 0 the root holds the item itself, which lands in
		// slot 0 of a new leaf.
		node->slots[0] = indirect_to_ptr(root->rnode);
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			if (root_tag_get(root, tag))
				tag_set(node, tag, 0);
		node->height = root->height + 1;
		node->count = 1;
		rcu_assign_pointer(root->rnode, ptr_to_indirect(node));
		root->height = node->height;
	} while (height > root->height);
	return 0;
}

// While the root node holds only slot 0, that entry becomes the root.
void radix_tree_shrink_root(struct radix_tree_root *root)
{
	while (root->height > 0) {
		BUG_ON(!radix_tree_is_indirect_ptr(root->rnode));
		struct radix_tree_node *to_free = indirect_to_ptr(root->rnode);
		if (to_free->count != 1 || !to_free->slots[0])
			break;
		void *newptr = to_free->slots[0];
		if (root->height > 1)
			newptr = ptr_to_indirect(static_cast<struct radix_tree_node *>(newptr));
		rcu_assign_pointer(root->rnode, newptr);
		root->height--;
		radix_tree_node_free(to_free);
	}
}

// The slot holding the item at index, or null. For a single item at index
// 0 that is the root pointer itself.
void **radix_tree_lookup_element(struct radix_tree_root *root, unsigned long index)
{
	void *ptr = rcu_dereference(root->rnode);
	if (!ptr)
		return nullptr;
	if (!radix_tree_is_indirect_ptr(ptr))
		return index == 0 ? &root->rnode : nullptr;

	struct radix_tree_node *node = indirect_to_ptr(ptr);
	unsigned int height = node->height;
	if (index > maxindex_of(height))
		return nullptr;
	int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	void **slot;
	for (;;) {
		slot = &node->slots[(index >> shift) & RADIX_TREE_MAP_MASK];
		ptr = rcu_dereference(*slot);
		if (!ptr)
			return nullptr;
		if (--height == 0)
			return slot;
		node = static_cast<struct radix_tree_node *>(ptr);
		shift -= RADIX_TREE_MAP_SHIFT;
	}
}

struct path_step {
	struct radix_tree_node *node;
	unsigned int offset;
};

// Fills path[1..height] with the nodes from the root down and the slot
// taken in each (path[0].node is null, marking the top). Returns the item,
// or null when the index is absent.
void *radix_tree_walk_path(struct radix_tree_root *root, unsigned long index, path_step *path,
			   path_step **leaf)
{
	unsigned int height = root->height;
	void *slot = indirect_to_ptr(root->rnode);
	int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	path_step *pathp = path;

	pathp->node = nullptr;
	for (; height > 0; height--, shift -= RADIX_TREE_MAP_SHIFT) {
		if (!slot)
			return nullptr;
		pathp++;
		pathp->node = static_cast<struct radix_tree_node *>(slot);
		pathp->offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		slot = pathp->node->slots[pathp->offset];
	}
	*leaf = pathp;
	return slot;
}

// The nodes from the root down to the leaf that holds index (path[0].node
// null, as above), for the operations on several slots of one leaf: the
// leaf's step, or null when the tree has no leaf there (a height of 0
// included).
path_step *radix_tree_walk_leaf(struct radix_tree_root *root, unsigned long index, path_step *path)
{
	unsigned int height = root->height;
	if (height == 0 || index > maxindex_of(height))
		return nullptr;
	void *slot = indirect_to_ptr(root->rnode);
	int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	path_step *pathp = path;
	pathp->node = nullptr;
	for (;;) {
		pathp++;
		pathp->node = static_cast<struct radix_tree_node *>(slot);
		pathp->offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		if (--height == 0)
			return pathp;
		slot = pathp->node->slots[pathp->offset];
		if (!slot)
			return nullptr;
		shift -= RADIX_TREE_MAP_SHIFT;
	}
}

// The tag leaves the slot pathp points at; upwards until a node still has
// it on another slot.
void tag_clear_upwards(struct radix_tree_root *root, path_step *pathp, unsigned int tag)
{
	for (; pathp->node; pathp--) {
		if (!tag_get(pathp->node, tag, pathp->offset))
			return;
		tag_clear(pathp->node, tag, pathp->offset);
		if (any_tag_set(pathp->node, tag))
			return;
	}
	root_tag_clear(root, tag);
}

// The slot pathp points at is emptied. An emptied node is queued for
// freeing only once the slot above it no longer points at it.
void unlink_upwards(struct radix_tree_root *root, path_step *pathp, struct radix_tree_node *to_free)
{
	for (; pathp->node; pathp--) {
		rcu_assign_pointer(pathp->node->slots[pathp->offset], nullptr);
		pathp->node->count--;
		if (to_free)
			radix_tree_node_free(to_free);
		if (pathp->node->count) {
			if (pathp->node == indirect_to_ptr(root->rnode))
				radix_tree_shrink_root(root);
			return;
		}
		to_free = pathp->node;
	}
	root_tag_clear_all(root);
	root->height = 0;
	rcu_assign_pointer(root->rnode, nullptr);
	if (to_free)
		radix_tree_node_free(to_free);
}

// The slots of indices[*i] and of the indices after it in the same leaf
// that hold an item, as a mask of the leaf's offsets; *i moves past them.
inline unsigned long leaf_mask(const struct radix_tree_node *leaf, const unsigned long *indices, unsigned int n,
			       unsigned int *i)
{
	const unsigned long base = indices[*i] >> RADIX_TREE_MAP_SHIFT;
	unsigned long mask = 0;
	unsigned int k = *i;
	for (; k < n; k++) {
		const unsigned long index = indices[k];
		if (index >> RADIX_TREE_MAP_SHIFT != base)
			break;
		if (leaf->slots[index & RADIX_TREE_MAP_MASK])
			mask |= 1UL << (index & RADIX_TREE_MAP_MASK);
	}
	*i = k;
	return mask;
}

// One descent for the gang lookups: the first present (or tagged) entry at
// or after index, then the rest of its leaf. Stores at most max_items and
// sets *next_index to the index after the last position examined (0 when
// the index space wrapped).
template <bool want_slot, bool tagged, typename R>
unsigned int radix_tree_gang_walk(struct radix_tree_node *node, unsigned long index, R *results,
				  unsigned int max_items, unsigned long *next_index, unsigned int tag)
{
	unsigned int height = node->height;
	int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	unsigned int nr_found = 0;

	for (; height > 1; height--) {
		unsigned int i = (index >> shift) & RADIX_TREE_MAP_MASK;
		void *child;
		for (;;) {
			child = rcu_dereference(node->slots[i]);
			if (tagged ? tag_get(node, tag, i) : child != nullptr)
				break;
			index &= ~((1UL << shift) - 1);
			index += 1UL << shift;
			if (index == 0 || ++i == RADIX_TREE_MAP_SIZE)
				goto out;
		}
		if (!child) // deleted under us
			goto out;
		node = static_cast<struct radix_tree_node *>(child);
		shift -= RADIX_TREE_MAP_SHIFT;
	}

	for (unsigned int i = index & RADIX_TREE_MAP_MASK; i < RADIX_TREE_MAP_SIZE; i++) {
		index++;
		if (tagged && !tag_get(node, tag, i))
			continue;
		void *item = rcu_dereference(node->slots[i]);
		if (!item)
			continue;
		if constexpr (want_slot)
			results[nr_found++] = &node->slots[i];
		else
			results[nr_found++] = item;
		if (nr_found == max_items)
			break;
	}
out:
	*next_index = index;
	return nr_found;
}

template <bool want_slot, bool tagged, typename R>
unsigned int radix_tree_gang(struct radix_tree_root *root, R *results, unsigned long first_index,
			     unsigned int max_items, unsigned int tag)
{
	if (max_items == 0)
		return 0;
	if (tagged) {
		check_tag(tag);
		if (!root_tag_get(root, tag))
			return 0;
	}
	void *ptr = rcu_dereference(root->rnode);
	if (!ptr)
		return 0;
	if (!radix_tree_is_indirect_ptr(ptr)) {
		if (first_index > 0)
			return 0;
		if constexpr (want_slot)
			results[0] = &root->rnode;
		else
			results[0] = ptr;
		return 1;
	}

	struct radix_tree_node *node = indirect_to_ptr(ptr);
	unsigned long max_index = maxindex_of(node->height);
	unsigned long cur = first_index;
	unsigned int ret = 0;
	while (ret < max_items && cur <= max_index) {
		unsigned long next;
		ret += radix_tree_gang_walk<want_slot, tagged>(node, cur, results + ret,
							       max_items - ret, &next, tag);
		if (next == 0)
			break;
		cur = next;
	}
	return ret;
}

} // namespace

int radix_tree_preload(gfp_t gfp_mask)
{
	for (;;) {
		unsigned long flags;
		local_irq_save(flags);
		bool full = radix_tree_preloads[smp_processor_id()].nr == RADIX_TREE_MAX_PATH;
		local_irq_restore(flags);
		if (full)
			return 0;

		auto *node = static_cast<struct radix_tree_node *>(
			kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
		if (!node)
			return -ENOMEM;
		// The allocation may have slept and moved us to another processor.
		local_irq_save(flags);
		struct radix_tree_preload *rtp = &radix_tree_preloads[smp_processor_id()];
		if (rtp->nr < RADIX_TREE_MAX_PATH) {
			rtp->nodes[rtp->nr++] = node;
			node = nullptr;
		}
		local_irq_restore(flags);
		if (node)
			kmem_cache_free(radix_tree_node_cachep, node);
	}
}
EXPORT_SYMBOL(radix_tree_preload);

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
	BUG_ON(radix_tree_is_indirect_ptr(item));

	if (index > maxindex_of(root->height))
		if (int err = radix_tree_grow(root, index); err < 0)
			return err;

	struct radix_tree_node *node = nullptr;
	void *slot = indirect_to_ptr(root->rnode);
	unsigned int height = root->height;
	int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	unsigned int offset = 0;

	for (; height > 0; height--, shift -= RADIX_TREE_MAP_SHIFT) {
		if (!slot) {
			// A failure here leaves the nodes added so far in place,
			// counted by their parents, for later insertions to reuse.
			struct radix_tree_node *child = radix_tree_alloc_node(root);
			if (!child)
				return -ENOMEM;
			child->height = height;
			if (node) {
				rcu_assign_pointer(node->slots[offset], child);
				node->count++;
			} else {
				rcu_assign_pointer(root->rnode, ptr_to_indirect(child));
			}
			slot = child;
		}
		offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		node = static_cast<struct radix_tree_node *>(slot);
		slot = node->slots[offset];
	}

	if (slot)
		return -EEXIST;

	if (node) {
		node->count++;
		rcu_assign_pointer(node->slots[offset], item);
		BUG_ON(tag_get(node, 0, offset) || tag_get(node, 1, offset));
	} else {
		rcu_assign_pointer(root->rnode, item);
		BUG_ON(root_tag_get(root, 0) || root_tag_get(root, 1));
	}
	return 0;
}
EXPORT_SYMBOL(radix_tree_insert);

void *radix_tree_lookup(struct radix_tree_root *root, unsigned long index)
{
	void **slot = radix_tree_lookup_element(root, index);
	return slot ? rcu_dereference(*slot) : nullptr;
}
EXPORT_SYMBOL(radix_tree_lookup);

void **radix_tree_lookup_slot(struct radix_tree_root *root, unsigned long index)
{
	return radix_tree_lookup_element(root, index);
}
EXPORT_SYMBOL(radix_tree_lookup_slot);

void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	check_tag(tag);
	unsigned int height = root->height;
	BUG_ON(index > maxindex_of(height));

	void *slot = indirect_to_ptr(root->rnode);
	int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	for (; height > 0; height--, shift -= RADIX_TREE_MAP_SHIFT) {
		BUG_ON(!slot);
		auto *node = static_cast<struct radix_tree_node *>(slot);
		unsigned int offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		if (!tag_get(node, tag, offset))
			tag_set(node, tag, offset);
		slot = node->slots[offset];
		BUG_ON(!slot);
	}
	if (slot && !root_tag_get(root, tag))
		root_tag_set(root, tag);
	return slot;
}
EXPORT_SYMBOL(radix_tree_tag_set);

void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	check_tag(tag);
	if (index > maxindex_of(root->height))
		return nullptr;

	path_step path[RADIX_TREE_MAX_PATH + 1], *pathp;
	void *item = radix_tree_walk_path(root, index, path, &pathp);
	if (!item)
		return nullptr;

	tag_clear_upwards(root, pathp, tag);
	return item;
}
EXPORT_SYMBOL(radix_tree_tag_clear);

void *radix_tree_tag_set_clear(struct radix_tree_root *root, unsigned long index, unsigned int set,
			       unsigned int clear)
{
	check_tag(set);
	check_tag(clear);
	unsigned int height = root->height;
	if (height == 0 || index > maxindex_of(height)) {
		void *item = radix_tree_tag_set(root, index, set);
		(void)radix_tree_tag_clear(root, index, clear);
		return item;
	}
	// set on the way down, as radix_tree_tag_set does, keeping the path
	path_step path[RADIX_TREE_MAX_PATH + 1], *pathp = path;
	path[0].node = nullptr;
	auto *node = indirect_to_ptr(root->rnode);
	int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	void *slot;
	for (;;) {
		const unsigned int offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		pathp++;
		pathp->node = node;
		pathp->offset = offset;
		if (!tag_get(node, set, offset))
			tag_set(node, set, offset);
		slot = node->slots[offset];
		BUG_ON(!slot);
		if (--height == 0)
			break;
		node = static_cast<struct radix_tree_node *>(slot);
		shift -= RADIX_TREE_MAP_SHIFT;
	}
	if (!root_tag_get(root, set))
		root_tag_set(root, set);
	// the leaf first: higher only once it lost its last
	if (tag_get(node, clear, pathp->offset)) {
		tag_clear(node, clear, pathp->offset);
		if (!any_tag_set(node, clear))
			tag_clear_upwards(root, pathp - 1, clear);
	}
	return slot;
}
EXPORT_SYMBOL(radix_tree_tag_set_clear);

void radix_tree_tag_clear_batch(struct radix_tree_root *root, const unsigned long *indices, unsigned int n,
				unsigned int tag)
{
	check_tag(tag);
	for (unsigned int i = 0; i < n;) {
		path_step path[RADIX_TREE_MAX_PATH + 1];
		path_step *leaf = radix_tree_walk_leaf(root, indices[i], path);
		if (!leaf) {
			(void)radix_tree_tag_clear(root, indices[i++], tag);
			continue;
		}
		struct radix_tree_node *node = leaf->node;
		const unsigned long was = node->tags[tag];
		const unsigned long now = was & ~leaf_mask(node, indices, n, &i);
		if (now == was)
			continue;
		WRITE_ONCE(node->tags[tag], now);
		if (!now)
			tag_clear_upwards(root, leaf - 1, tag);
	}
}
EXPORT_SYMBOL(radix_tree_tag_clear_batch);

int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag)
{
	check_tag(tag);
	return root_tag_get(root, tag);
}
EXPORT_SYMBOL(radix_tree_tagged);

void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
	if (index > maxindex_of(root->height))
		return nullptr;

	if (root->height == 0) {
		void *item = root->rnode;
		root_tag_clear_all(root);
		rcu_assign_pointer(root->rnode, nullptr);
		return item;
	}

	path_step path[RADIX_TREE_MAX_PATH + 1], *pathp;
	void *item = radix_tree_walk_path(root, index, path, &pathp);
	if (!item)
		return nullptr;

	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		tag_clear_upwards(root, pathp, tag);
	unlink_upwards(root, pathp, nullptr);
	return item;
}
EXPORT_SYMBOL(radix_tree_delete);

void radix_tree_delete_batch(struct radix_tree_root *root, const unsigned long *indices, unsigned int n)
{
	for (unsigned int i = 0; i < n;) {
		path_step path[RADIX_TREE_MAX_PATH + 1];
		path_step *leaf = radix_tree_walk_leaf(root, indices[i], path);
		if (!leaf) {
			(void)radix_tree_delete(root, indices[i++]);
			continue;
		}
		struct radix_tree_node *node = leaf->node;
		const unsigned long mask = leaf_mask(node, indices, n, &i);
		if (!mask)
			continue;
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) {
			const unsigned long was = node->tags[tag];
			if (!(was & mask))
				continue;
			WRITE_ONCE(node->tags[tag], was & ~mask);
			if (!(was & ~mask))
				tag_clear_upwards(root, leaf - 1, tag);
		}
		for (unsigned long m = mask; m; m &= m - 1) {
			rcu_assign_pointer(node->slots[__builtin_ctzl(m)], nullptr);
			node->count--;
		}
		if (node->count) {
			if (node == indirect_to_ptr(root->rnode))
				radix_tree_shrink_root(root);
		} else {
			unlink_upwards(root, leaf - 1, node);
		}
	}
}
EXPORT_SYMBOL(radix_tree_delete_batch);

unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items)
{
	return radix_tree_gang<false, false>(root, results, first_index, max_items, 0);
}
EXPORT_SYMBOL(radix_tree_gang_lookup);

unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results,
					 unsigned long first_index, unsigned int max_items)
{
	return radix_tree_gang<true, false>(root, results, first_index, max_items, 0);
}
EXPORT_SYMBOL(radix_tree_gang_lookup_slot);

unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag)
{
	return radix_tree_gang<false, true>(root, results, first_index, max_items, tag);
}
EXPORT_SYMBOL(radix_tree_gang_lookup_tag);

unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag)
{
	return radix_tree_gang<true, true>(root, results, first_index, max_items, tag);
}
EXPORT_SYMBOL(radix_tree_gang_lookup_tag_slot);

unsigned long radix_tree_next_hole(struct radix_tree_root *root, unsigned long index,
				   unsigned long max_scan)
{
	for (unsigned long i = 0; i < max_scan; i++) {
		if (!radix_tree_lookup(root, index))
			break;
		index++;
		if (index == 0)
			break;
	}
	return index;
}
EXPORT_SYMBOL(radix_tree_next_hole);

// A processor that went away leaves its reserve behind: give it back.
extern "C" int radix_tree_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	if (action != CPU_DEAD && action != CPU_DEAD_FROZEN)
		return NOTIFY_OK;
	struct radix_tree_preload *rtp = &radix_tree_preloads[(long)hcpu];
	while (rtp->nr) {
		kmem_cache_free(radix_tree_node_cachep, rtp->nodes[--rtp->nr]);
		rtp->nodes[rtp->nr] = nullptr;
	}
	return NOTIFY_OK;
}

static struct notifier_block radix_tree_cpu_nb = {.notifier_call = radix_tree_callback};

void __init radix_tree_setup(void)
{
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct radix_tree_node), 0,
						   SLAB_PANIC, radix_tree_node_ctor);
	(void)register_cpu_notifier(&radix_tree_cpu_nb); // cannot fail
}
