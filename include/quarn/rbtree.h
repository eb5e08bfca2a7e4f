#pragma once
// Intrusive red-black trees. The caller embeds an rb_node, finds the slot
// for a new node with its own comparison, links it with rb_link_node and
// then calls rb_insert_color. No operation allocates or locks.
#include <quarn/compiler.h>

#define RB_RED 0
#define RB_BLACK 1

// The parent's address with the node's colour in bit 0, hence the alignment.
struct rb_node {
	unsigned long rb_parent_color;
	struct rb_node *rb_right;
	struct rb_node *rb_left;
} __aligned(8);

struct rb_root {
	struct rb_node *rb_node;
};

#define RB_ROOT {nullptr}
#define rb_entry(ptr, type, member) container_of(ptr, type, member)

static inline struct rb_node *rb_parent(const struct rb_node *n)
{
	return (struct rb_node *)(n->rb_parent_color & ~3UL);
}
static inline int rb_color(const struct rb_node *n) { return n->rb_parent_color & 1; }
static inline int rb_is_red(const struct rb_node *n) { return !rb_color(n); }
static inline int rb_is_black(const struct rb_node *n) { return rb_color(n); }
static inline void rb_set_red(struct rb_node *n) { n->rb_parent_color &= ~1UL; }
static inline void rb_set_black(struct rb_node *n) { n->rb_parent_color |= 1UL; }

static inline void rb_set_parent(struct rb_node *n, struct rb_node *p)
{
	n->rb_parent_color = (n->rb_parent_color & 3) | (unsigned long)p;
}
static inline void rb_set_color(struct rb_node *n, int color)
{
	n->rb_parent_color = (n->rb_parent_color & ~1UL) | (unsigned long)color;
}

static inline int RB_EMPTY_ROOT(const struct rb_root *root) { return !root->rb_node; }

// A node outside any tree has its own address as parent.
static inline int RB_EMPTY_NODE(const struct rb_node *n)
{
	return rb_parent(n) == n;
}
static inline void RB_CLEAR_NODE(struct rb_node *n) { rb_set_parent(n, n); }

// Links a new red node into the child slot *link of parent (null parent
// and link = &root->rb_node for the first node).
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent,
				struct rb_node **link)
{
	node->rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;
	*link = node;
}

EXTERN_C_BEGIN
void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root);
EXTERN_C_END
