#pragma once
// Sparse array from 64-bit indices to pointers, with two tag bits per
// entry. Lookups may run under rcu_read_lock() alongside one writer; the
// owner serialises insert, delete and the tag changes with its own lock.
#include <quarn/compiler.h>
#include <quarn/gfp.h>
#include <quarn/rcupdate.h>

#define RADIX_TREE_MAP_SHIFT 6
#define RADIX_TREE_MAP_SIZE (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS 2
// 11 levels of 6 bits cover a 64-bit index.
#define RADIX_TREE_MAX_PATH 11

// Bit 0 of the root pointer marks it as a node; items keep bit 0 clear.
#define RADIX_TREE_INDIRECT_PTR 1UL

// The root's allocation word: the low 21 bits are the flags for its
// nodes, bits 21 and 22 say that some entry carries tag 0 or tag 1.
#define RADIX_TREE_GFP_BITS 21
#define RADIX_TREE_GFP_MASK ((1u << RADIX_TREE_GFP_BITS) - 1)

struct radix_tree_node {
	unsigned int height; // 1 for a leaf
	unsigned int count;  // non-null slots
	struct rcu_head rcu_head;
	void *slots[RADIX_TREE_MAP_SIZE];
	unsigned long tags[RADIX_TREE_MAX_TAGS];
};

struct radix_tree_root {
	unsigned int height; // 0: empty, or one item at index 0 in rnode
	gfp_t gfp_mask;
	void *rnode;
};

#define RADIX_TREE_INIT(mask) {0, (mask), nullptr}
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(mask)

static inline void INIT_RADIX_TREE(struct radix_tree_root *root, gfp_t mask)
{
	root->height = 0;
	root->gfp_mask = mask;
	root->rnode = nullptr;
}

EXTERN_C_BEGIN
[[nodiscard]] int radix_tree_preload(gfp_t gfp_mask);
[[nodiscard]] int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_lookup(struct radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(struct radix_tree_root *root, unsigned long index);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag);
// Fewer descents: set then clear a tag of one item; clear a tag of, or
// delete, the items at the given indices, one descent for each run of them
// in one leaf (indices without an item are passed over).
void *radix_tree_tag_set_clear(struct radix_tree_root *root, unsigned long index, unsigned int set,
			       unsigned int clear);
void radix_tree_tag_clear_batch(struct radix_tree_root *root, const unsigned long *indices, unsigned int n,
				unsigned int tag);
void radix_tree_delete_batch(struct radix_tree_root *root, const unsigned long *indices, unsigned int n);
unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results,
					 unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag);
unsigned long radix_tree_next_hole(struct radix_tree_root *root, unsigned long index,
				   unsigned long max_scan);
// Start-up: the node cache.
void radix_tree_setup(void);
EXTERN_C_END

