// Radix priority search tree: insertion, removal and the overlap walk.
// A tree with b index bits holds heap indices up to 2^b - 1; the walk
// descends by radix bits for b levels and then by size bits for up to 64
// more, so every operation is bounded by 128 + b steps.
#include <quarn/prio_tree.h>
#include <quarn/bug.h>
#include <quarn/init.h>

#define BITS_PER_LONG 64

static unsigned long index_bits_to_maxindex[BITS_PER_LONG];

extern "C" void __init prio_tree_init(void)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(index_bits_to_maxindex) - 1; i++)
		index_bits_to_maxindex[i] = (1UL << (i + 1)) - 1;
	index_bits_to_maxindex[ARRAY_SIZE(index_bits_to_maxindex) - 1] = ~0UL;
}

static inline unsigned long prio_tree_maxindex(unsigned int bits)
{
	return index_bits_to_maxindex[bits - 1];
}

static void get_index(const struct prio_tree_root *root, const struct prio_tree_node *node,
		      unsigned long *radix, unsigned long *heap)
{
	if (root->raw) {
		vma_prio_tree_index(node, radix, heap);
	} else {
		*radix = node->start;
		*heap = node->last;
	}
}

// Grows the tree to hold heap index max_heap: each extra index bit needs
// one node on top whose heap index is the largest, so the old roots are
// peeled off into a left-going chain under the new node.
static struct prio_tree_node *prio_tree_expand(struct prio_tree_root *root,
					       struct prio_tree_node *node,
					       unsigned long max_heap)
{
	struct prio_tree_node *first = nullptr, *prev, *last = nullptr;

	if (max_heap > prio_tree_maxindex(root->index_bits))
		root->index_bits++;

	while (max_heap > prio_tree_maxindex(root->index_bits)) {
		root->index_bits++;
		if (prio_tree_empty(root))
			continue;

		if (!first) {
			first = root->prio_tree_node;
			prio_tree_remove(root, root->prio_tree_node);
			INIT_PRIO_TREE_NODE(first);
			last = first;
		} else {
			prev = last;
			last = root->prio_tree_node;
			prio_tree_remove(root, root->prio_tree_node);
			INIT_PRIO_TREE_NODE(last);
			prev->left = last;
			last->parent = prev;
		}
	}

	INIT_PRIO_TREE_NODE(node);
	if (first) {
		node->left = first;
		first->parent = node;
	} else {
		last = node;
	}
	if (!prio_tree_empty(root)) {
		last->left = root->prio_tree_node;
		last->left->parent = last;
	}
	root->prio_tree_node = node;
	return node;
}

extern "C" struct prio_tree_node *prio_tree_replace(struct prio_tree_root *root,
						    struct prio_tree_node *old,
						    struct prio_tree_node *node)
{
	INIT_PRIO_TREE_NODE(node);

	if (prio_tree_root(old)) {
		BUG_ON(root->prio_tree_node != old);
		node->parent = node;
		root->prio_tree_node = node;
	} else {
		node->parent = old->parent;
		if (old->parent->left == old)
			old->parent->left = node;
		else
			old->parent->right = node;
	}
	if (!prio_tree_left_empty(old)) {
		node->left = old->left;
		old->left->parent = node;
	}
	if (!prio_tree_right_empty(old)) {
		node->right = old->right;
		old->right->parent = node;
	}
	return old;
}

extern "C" struct prio_tree_node *prio_tree_insert(struct prio_tree_root *root,
						   struct prio_tree_node *node)
{
	struct prio_tree_node *cur, *res = node;
	unsigned long radix, heap, r_index, h_index, index, mask;
	bool size_mode = false;

	get_index(root, node, &radix, &heap);
	if (prio_tree_empty(root) || heap > prio_tree_maxindex(root->index_bits))
		return prio_tree_expand(root, node, heap);

	cur = root->prio_tree_node;
	mask = 1UL << (root->index_bits - 1);

	for (;;) {
		get_index(root, cur, &r_index, &h_index);
		if (r_index == radix && h_index == heap)
			return cur;

		// The larger heap index (then the smaller start) stays above.
		if (h_index < heap || (h_index == heap && r_index > radix)) {
			struct prio_tree_node *tmp = node;
			node = prio_tree_replace(root, cur, node);
			cur = tmp;
			index = r_index;
			r_index = radix;
			radix = index;
			index = h_index;
			h_index = heap;
			heap = index;
		}

		index = size_mode ? heap - radix : radix;
		struct prio_tree_node **slot;
		if (index & mask)
			slot = prio_tree_right_empty(cur) ? &cur->right : nullptr;
		else
			slot = prio_tree_left_empty(cur) ? &cur->left : nullptr;
		if (slot) {
			INIT_PRIO_TREE_NODE(node);
			*slot = node;
			node->parent = cur;
			return res;
		}
		cur = (index & mask) ? cur->right : cur->left;

		mask >>= 1;
		if (!mask) {
			mask = 1UL << (BITS_PER_LONG - 1);
			size_mode = true;
		}
	}
}

extern "C" void prio_tree_remove(struct prio_tree_root *root, struct prio_tree_node *node)
{
	struct prio_tree_node *cur = node;
	unsigned long r_index, h_left, h_right;

	// Down to a leaf along the larger heap indices, so that each node the
	// leaf displaces on the way back up keeps the heap order.
	while (!prio_tree_left_empty(cur) || !prio_tree_right_empty(cur)) {
		if (prio_tree_left_empty(cur)) {
			cur = cur->right;
			continue;
		}
		if (prio_tree_right_empty(cur)) {
			cur = cur->left;
			continue;
		}
		get_index(root, cur->left, &r_index, &h_left);
		get_index(root, cur->right, &r_index, &h_right);
		cur = h_left >= h_right ? cur->left : cur->right;
	}

	if (prio_tree_root(cur)) {
		BUG_ON(root->prio_tree_node != cur);
		root->prio_tree_node = nullptr;
		root->index_bits = 1;
		return;
	}

	if (cur->parent->right == cur)
		cur->parent->right = cur->parent;
	else
		cur->parent->left = cur->parent;

	while (cur != node)
		cur = prio_tree_replace(root, cur->parent, cur);
}

// One step down: the mask halves; past the radix bits the walk goes on by
// size bits (size_level counts those levels), and a mask exhausted there
// can only happen at a leaf.
static void step_down(struct prio_tree_iter *iter)
{
	iter->mask >>= 1;
	if (iter->mask) {
		if (iter->size_level)
			iter->size_level++;
	} else if (iter->size_level) {
		BUG_ON(!prio_tree_left_empty(iter->cur));
		BUG_ON(!prio_tree_right_empty(iter->cur));
		iter->size_level++;
		iter->mask = ~0UL;
	} else {
		iter->size_level = 1;
		iter->mask = 1UL << (BITS_PER_LONG - 1);
	}
}

static struct prio_tree_node *prio_tree_left(struct prio_tree_iter *iter, unsigned long *r_index,
					     unsigned long *h_index)
{
	if (prio_tree_left_empty(iter->cur))
		return nullptr;
	get_index(iter->root, iter->cur->left, r_index, h_index);
	if (iter->r_index > *h_index)
		return nullptr;
	iter->cur = iter->cur->left;
	step_down(iter);
	return iter->cur;
}

static struct prio_tree_node *prio_tree_right(struct prio_tree_iter *iter, unsigned long *r_index,
					      unsigned long *h_index)
{
	unsigned long value;

	if (prio_tree_right_empty(iter->cur))
		return nullptr;
	value = iter->size_level ? iter->value : iter->value | iter->mask;
	// Everything right of here starts at or after value.
	if (iter->h_index < value)
		return nullptr;
	get_index(iter->root, iter->cur->right, r_index, h_index);
	if (iter->r_index > *h_index)
		return nullptr;
	iter->cur = iter->cur->right;
	iter->value = value;
	step_down(iter);
	return iter->cur;
}

static void prio_tree_parent(struct prio_tree_iter *iter)
{
	iter->cur = iter->cur->parent;
	if (iter->mask == ~0UL || iter->size_level == 1)
		iter->mask = 1UL;
	else
		iter->mask <<= 1;
	if (iter->size_level)
		iter->size_level--;
	if (!iter->size_level && (iter->value & iter->mask))
		iter->value ^= iter->mask;
}

static inline bool overlap(const struct prio_tree_iter *iter, unsigned long r_index,
			   unsigned long h_index)
{
	return iter->h_index >= r_index && iter->r_index <= h_index;
}

static struct prio_tree_node *prio_tree_first(struct prio_tree_iter *iter)
{
	struct prio_tree_root *root = iter->root;
	unsigned long r_index, h_index;

	if (prio_tree_empty(root))
		return nullptr;
	get_index(root, root->prio_tree_node, &r_index, &h_index);
	// The root has the largest heap index: nothing reaches the query.
	if (iter->r_index > h_index)
		return nullptr;

	iter->mask = 1UL << (root->index_bits - 1);
	iter->value = 0;
	iter->size_level = 0;
	iter->cur = root->prio_tree_node;
	for (;;) {
		if (overlap(iter, r_index, h_index))
			return iter->cur;
		if (prio_tree_left(iter, &r_index, &h_index))
			continue;
		if (prio_tree_right(iter, &r_index, &h_index))
			continue;
		return nullptr;
	}
}

extern "C" struct prio_tree_node *prio_tree_next(struct prio_tree_iter *iter)
{
	unsigned long r_index, h_index;

	if (!iter->cur)
		return prio_tree_first(iter);

	for (;;) {
		while (prio_tree_left(iter, &r_index, &h_index))
			if (overlap(iter, r_index, h_index))
				return iter->cur;

		while (!prio_tree_right(iter, &r_index, &h_index)) {
			while (!prio_tree_root(iter->cur) && iter->cur->parent->right == iter->cur)
				prio_tree_parent(iter);
			if (prio_tree_root(iter->cur))
				return nullptr;
			prio_tree_parent(iter);
		}

		if (overlap(iter, r_index, h_index))
			return iter->cur;
	}
}
