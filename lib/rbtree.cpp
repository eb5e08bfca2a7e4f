// Red-black tree rebalancing. Invariants kept: the root is black, no red
// node has a red child, and every path from a node down to a null child
// passes the same number of black nodes, so the depth stays within twice
// the logarithm of the node count.
#include <quarn/rbtree.h>
#include <quarn/export.h>

// Rotations keep each node's colour bit while its parent pointer changes.
static void rotate_left(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *right = node->rb_right;
	struct rb_node *parent = rb_parent(node);

	// The subtree between node and right in key order changes sides, so the in-order sequence is
	// the same after the rotation.
	if ((node->rb_right = right->rb_left))
		rb_set_parent(right->rb_left, node);
	right->rb_left = node;
	rb_set_parent(right, parent);
	if (parent) {
		if (node == parent->rb_left)
			parent->rb_left = right;
		else
			parent->rb_right = right;
	} else {
		root->rb_node = right;
	}
	rb_set_parent(node, right);
}

// Mirror of rotate_left: the left child moves up and node becomes its right child.
static void rotate_right(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *left = node->rb_left;
	struct rb_node *parent = rb_parent(node);

	if ((node->rb_left = left->rb_right))
		rb_set_parent(left->rb_right, node);
	left->rb_right = node;
	rb_set_parent(left, parent);
	if (parent) {
		if (node == parent->rb_right)
			parent->rb_right = left;
		else
			parent->rb_left = left;
	} else {
		root->rb_node = left;
	}
	rb_set_parent(node, left);
}

// Expects node to be linked in already and coloured red, so the only rule that can be broken is a
// red node under a red parent.
extern "C" void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *parent, *gparent;

	while ((parent = rb_parent(node)) && rb_is_red(parent)) {
		// A red parent is never the root, so the grandparent exists.
		gparent = rb_parent(parent);
		if (parent == gparent->rb_left) {
			struct rb_node *uncle = gparent->rb_right;
			// Red uncle: gparent's black moves down to both its children, so black counts hold,
			// but gparent is now red and may clash with its own parent two levels up.
			if (uncle && rb_is_red(uncle)) {
				rb_set_black(uncle);
				rb_set_black(parent);
				rb_set_red(gparent);
				node = gparent;
				continue;
			}
			// An inner grandchild is first turned into an outer one. With gparent 30, parent 10
			// and node 20, this puts 20 above 10, and the rotation at 30 then leaves 20 on top of
			// 10 and 30. The swap keeps parent naming the upper node.
			if (parent->rb_right == node) {
				rotate_left(parent, root);
				struct rb_node *tmp = parent;
				parent = node;
				node = tmp;
			}
			rb_set_black(parent);
			rb_set_red(gparent);
			rotate_right(gparent, root);
		} else {
			struct rb_node *uncle = gparent->rb_left;
			if (uncle && rb_is_red(uncle)) {
				rb_set_black(uncle);
				rb_set_black(parent);
				rb_set_red(gparent);
				node = gparent;
				continue;
			}
			if (parent->rb_left == node) {
				rotate_right(parent, root);
				struct rb_node *tmp = parent;
				parent = node;
				node = tmp;
			}
			rb_set_black(parent);
			rb_set_red(gparent);
			rotate_left(gparent, root);
		}
	}
	// Recolouring may have reddened the root, and a first node arrives red. Blackening the root
	// adds one to every path alike.
	rb_set_black(root->rb_node);
}
EXPORT_SYMBOL(rb_insert_color);

// One black was removed above node (which may be null) under parent.
static void erase_color(struct rb_node *node, struct rb_node *parent, struct rb_root *root)
{
	struct rb_node *other;

	while ((!node || rb_is_black(node)) && node != root->rb_node) {
		if (parent->rb_left == node) {
			// The sibling is never null: its side holds at least one black more than node's. So a
			// null node also matches only one of parent's children.
			other = parent->rb_right;
			// A red sibling is rotated above parent, which gives node a black sibling for the
			// cases below.
			if (rb_is_red(other)) {
				rb_set_black(other);
				rb_set_red(parent);
				rotate_left(parent, root);
				other = parent->rb_right;
			}
			// No red nephew to borrow from: reddening the sibling evens out both sides, and the
			// missing black moves up to parent. If parent is red, the loop ends and it is
			// blackened below.
			if ((!other->rb_left || rb_is_black(other->rb_left)) &&
			    (!other->rb_right || rb_is_black(other->rb_right))) {
				rb_set_red(other);
				node = parent;
				parent = rb_parent(node);
			} else {
				// Only the near nephew is red; this rotation makes the far one red, as the last
				// step needs.
				if (!other->rb_right || rb_is_black(other->rb_right)) {
					rb_set_black(other->rb_left);
					rb_set_red(other);
					rotate_right(other, root);
					other = parent->rb_right;
				}
				// The sibling takes over parent's place and colour, and parent becomes an extra
				// black on node's side. The far nephew turns black to make up for the sibling
				// leaving its side.
				rb_set_color(other, rb_color(parent));
				rb_set_black(parent);
				rb_set_black(other->rb_right);
				rotate_left(parent, root);
				node = root->rb_node;
				break;
			}
		} else {
			other = parent->rb_left;
			if (rb_is_red(other)) {
				rb_set_black(other);
				rb_set_red(parent);
				rotate_right(parent, root);
				other = parent->rb_left;
			}
			if ((!other->rb_left || rb_is_black(other->rb_left)) &&
			    (!other->rb_right || rb_is_black(other->rb_right))) {
				rb_set_red(other);
				node = parent;
				parent = rb_parent(node);
			} else {
				if (!other->rb_left || rb_is_black(other->rb_left)) {
					rb_set_black(other->rb_right);
					rb_set_red(other);
					rotate_left(other, root);
					other = parent->rb_left;
				}
				rb_set_color(other, rb_color(parent));
				rb_set_black(parent);
				rb_set_black(other->rb_left);
				rotate_right(parent, root);
				node = root->rb_node;
				break;
			}
		}
	}
	// Null when the last node of the tree was erased.
	if (node)
		rb_set_black(node);
}

// Finds the side by comparing with old, so parent must still point at old. The child's own parent
// pointer is left to the caller.
static void change_child(struct rb_node *old, struct rb_node *child, struct rb_node *parent,
			 struct rb_root *root)
{
	if (!parent)
		root->rb_node = child;
	else if (parent->rb_left == old)
		parent->rb_left = child;
	else
		parent->rb_right = child;
}

extern "C" void rb_erase(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *child, *parent;
	int color;

	if (node->rb_left && node->rb_right) {
		// The in-order successor takes node's place; its own black (if
		// any) is what leaves the tree, from the successor's old slot.
		struct rb_node *old = node;
		node = node->rb_right;
		while (node->rb_left)
			node = node->rb_left;

		child = node->rb_right;
		parent = rb_parent(node);
		color = rb_color(node);

		if (child)
			rb_set_parent(child, parent);
		// When the successor is old's right child, its child goes into old->rb_right, to be copied
		// back below, and rebalancing starts under the successor itself.
		if (parent == old) {
			parent->rb_right = child;
			parent = node;
		} else {
			parent->rb_left = child;
		}

		// Copies parent and colour together, so black counts at this position stay as they were;
		// the successor's own colour was saved above.
		node->rb_parent_color = old->rb_parent_color;
		node->rb_right = old->rb_right;
		node->rb_left = old->rb_left;
		change_child(old, node, rb_parent(old), root);
		rb_set_parent(old->rb_left, node);
		if (old->rb_right)
			rb_set_parent(old->rb_right, node);
	} else {
		child = node->rb_left ? node->rb_left : node->rb_right;
		parent = rb_parent(node);
		color = rb_color(node);
		if (child)
			rb_set_parent(child, parent);
		change_child(node, child, parent, root);
	}
	// Removing a red node changes no black count.
	if (color == RB_BLACK)
		erase_color(child, parent, root);
}
EXPORT_SYMBOL(rb_erase);

extern "C" struct rb_node *rb_first(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;

	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}
EXPORT_SYMBOL(rb_first);

extern "C" struct rb_node *rb_last(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;

	if (!n)
		return nullptr;
	while (n->rb_right)
		n = n->rb_right;
	return n;
}
EXPORT_SYMBOL(rb_last);

extern "C" struct rb_node *rb_next(const struct rb_node *node)
{
	struct rb_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_right) {
		node = node->rb_right;
		while (node->rb_left)
			node = node->rb_left;
		return const_cast<struct rb_node *>(node);
	}
	// Climbs until it leaves a left subtree; from the last node it passes the root and returns
	// null.
	while ((parent = rb_parent(node)) && node == parent->rb_right)
		node = parent;
	return parent;
}
EXPORT_SYMBOL(rb_next);

extern "C" struct rb_node *rb_prev(const struct rb_node *node)
{
	struct rb_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_left) {
		node = node->rb_left;
		while (node->rb_right)
			node = node->rb_right;
		return const_cast<struct rb_node *>(node);
	}
	while ((parent = rb_parent(node)) && node == parent->rb_left)
		node = parent;
	return parent;
}
EXPORT_SYMBOL(rb_prev);

// Takes over victim's links and colour without rebalancing, so new_node must sort at the same
// position.
extern "C" void rb_replace_node(struct rb_node *victim, struct rb_node *new_node,
				struct rb_root *root)
{
	struct rb_node *parent = rb_parent(victim);

	change_child(victim, new_node, parent, root);
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, new_node);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, new_node);
	*new_node = *victim;
}
EXPORT_SYMBOL(rb_replace_node);
