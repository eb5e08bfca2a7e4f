#pragma once
// Radix priority search trees over closed intervals [radix index, heap
// index] of page numbers: the index of a file's mappings by page range.
// Every node's heap index is at least its children's; below that, nodes
// spread by the bits of their radix index, and once those run out by the
// bits of the interval's size. Users hold their own lock around every call.
#include <quarn/compiler.h>

// A link that points to its own node means "none"; the root's parent is
// itself.
struct prio_tree_node {
	struct prio_tree_node *left;
	struct prio_tree_node *right;
	struct prio_tree_node *parent;
	unsigned long start; // radix index
	unsigned long last;  // heap index
};

// The node embedded in a memory area: the area itself gives the indices.
struct raw_prio_tree_node {
	struct prio_tree_node *left;
	struct prio_tree_node *right;
	struct prio_tree_node *parent;
};

struct prio_tree_root {
	struct prio_tree_node *prio_tree_node;
	unsigned short index_bits;
	unsigned short raw;
};

struct prio_tree_iter {
	struct prio_tree_node *cur;
	unsigned long mask;
	unsigned long value;
	int size_level;
	struct prio_tree_root *root;
	unsigned long r_index; // query first
	unsigned long h_index; // query last
};

#define PRIO_TREE_ROOT {nullptr, 1, 0}
#define RAW_PRIO_TREE_ROOT {nullptr, 1, 1}

static inline void INIT_PRIO_TREE_ROOT(struct prio_tree_root *root)
{
	root->prio_tree_node = nullptr;
	root->index_bits = 1;
	root->raw = 0;
}

static inline void INIT_RAW_PRIO_TREE_ROOT(struct prio_tree_root *root)
{
	root->prio_tree_node = nullptr;
	root->index_bits = 1;
	root->raw = 1;
}

static inline void INIT_PRIO_TREE_NODE(struct prio_tree_node *n)
{
	n->left = n->right = n->parent = n;
}

static inline void prio_tree_iter_init(struct prio_tree_iter *iter, struct prio_tree_root *root,
				       unsigned long first, unsigned long last)
{
	iter->root = root;
	iter->r_index = first;
	iter->h_index = last;
	iter->cur = nullptr;
}

static inline int prio_tree_empty(const struct prio_tree_root *root)
{
	return !root->prio_tree_node;
}
static inline int prio_tree_root(const struct prio_tree_node *n) { return n == n->parent; }
static inline int prio_tree_left_empty(const struct prio_tree_node *n) { return n == n->left; }
static inline int prio_tree_right_empty(const struct prio_tree_node *n) { return n == n->right; }

EXTERN_C_BEGIN
void prio_tree_init(void);
struct prio_tree_node *prio_tree_insert(struct prio_tree_root *root, struct prio_tree_node *node);
void prio_tree_remove(struct prio_tree_root *root, struct prio_tree_node *node);
struct prio_tree_node *prio_tree_replace(struct prio_tree_root *root, struct prio_tree_node *old,
					 struct prio_tree_node *node);
struct prio_tree_node *prio_tree_next(struct prio_tree_iter *iter);

// Defined by the memory code next to the memory area record: the radix
// index (file page offset) and heap index (last page) of the area in
// whose shared link the raw node sits.
void vma_prio_tree_index(const struct prio_tree_node *node, unsigned long *radix,
			 unsigned long *heap);
EXTERN_C_END
