// Red-black trees against std::multiset as the reference, with every
// invariant checked after each change.
#include <quarn/rbtree.h>

namespace {

// The tree node must stay the first member, because check() casts a node pointer straight to this
// type.
struct knode {
	struct rb_node rb;
	int key;
};

void insert(struct rb_root *root, knode *n)
{
	// Points at the child pointer to be filled, so an empty tree and a deeper position need no
	// separate cases. Equal keys go right, which keeps duplicates in the order they were inserted.
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		if (n->key < rb_entry(parent, knode, rb)->key)
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}
	// Linking only hangs the node in place. The recolouring that follows needs its parent link, so
	// the order matters.
	rb_link_node(&n->rb, parent, link);
	rb_insert_color(&n->rb, root);
}

// Returns the black height; records the first broken invariant.
int check(const struct rb_node *n, const struct rb_node *parent, std::string &err)
{
	// A missing child counts as one black node. A black root with two red leaves therefore gets 1
	// from each leaf and returns 2.
	if (!n)
		return 1;
	if (rb_parent(n) != parent && err.empty())
		err = "bad parent link at key " + std::to_string(((const knode *)n)->key);
	// The word holds the parent's address together with the colour in bit 0, so bit 1 has to stay
	// clear.
	if (n->rb_parent_color & 2 && err.empty())
		err = "bit 1 of the parent word set";
	if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) ||
			     (n->rb_right && rb_is_red(n->rb_right))) && err.empty())
		err = "red node with a red child";
	int l = check(n->rb_left, n, err), r = check(n->rb_right, n, err);
	if (l != r && err.empty())
		err = "unequal black heights";
	return l + rb_is_black(n);
}

std::string verify(struct rb_root *root, const std::multiset<int> &ref)
{
	std::string err;
	// The recursive check does not look at the root's colour, so it is tested here. An empty
	// string means that everything holds.
	if (root->rb_node && !rb_is_black(root->rb_node))
		return "red root";
	// The structure is checked before the walks, because rb_next() and rb_prev() follow the parent
	// links and might not end on a damaged tree.
	check(root->rb_node, nullptr, err);
	if (!err.empty())
		return err;
	std::vector<int> fwd, back;
	for (struct rb_node *n = rb_first(root); n; n = rb_next(n))
		fwd.push_back(rb_entry(n, knode, rb)->key);
	for (struct rb_node *n = rb_last(root); n; n = rb_prev(n))
		back.push_back(rb_entry(n, knode, rb)->key);
	std::reverse(back.begin(), back.end());
	if (fwd != std::vector<int>(ref.begin(), ref.end()))
		return "in-order walk differs from the reference";
	if (back != fwd)
		return "backward walk differs";
	return "";
}

} // namespace

TEST(rbtree, empty_tree_and_empty_node)
{
	struct rb_root root = RB_ROOT;
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);

	knode a{{}, 1};
	insert(&root, &a);
	EXPECT_EQ(rb_next(&a.rb), nullptr);
	EXPECT_EQ(rb_prev(&a.rb), nullptr);

	knode lone{{}, 7};
	RB_CLEAR_NODE(&lone.rb);
	lone.rb.rb_left = lone.rb.rb_right = &a.rb; // must not be followed
	EXPECT_TRUE(RB_EMPTY_NODE(&lone.rb));
	EXPECT_EQ(rb_next(&lone.rb), nullptr);
	EXPECT_EQ(rb_prev(&lone.rb), nullptr);
}

TEST(rbtree, sequential_insert_then_erase_in_various_orders)
{
	const int n = 1000;
	struct order {
		const char *name;
		// Builds the erase order for keys 1 to n; insertion is ascending in every case.
		std::function<std::vector<int>()> keys;
	};
	const order orders[] = {
		{"ascending", [] { std::vector<int> v(n); for (int i = 0; i < n; i++) v[i] = i + 1; return v; }},
		{"descending", [] { std::vector<int> v(n); for (int i = 0; i < n; i++) v[i] = n - i; return v; }},
		{"shuffled", [] {
			 std::vector<int> v(n);
			 for (int i = 0; i < n; i++) v[i] = i + 1;
			 std::shuffle(v.begin(), v.end(), std::mt19937(3));
			 return v;
		 }},
		{"outside in", [] {
			 std::vector<int> v;
			 // Gives 1, 1000, 2, 999 and so on, eating into the tree from both ends.
			 for (int i = 0; i < n / 2; i++) { v.push_back(i + 1); v.push_back(n - i); }
			 return v;
		 }},
	};
	for (const order &o : orders) {
		SCOPED_TRACE(std::string("erase order ") + o.name);
		// Sized once and never grown, since the tree keeps pointers into it.
		std::vector<knode> nodes(n);
		struct rb_root root = RB_ROOT;
		std::multiset<int> ref;
		for (int i = 0; i < n; i++) {
			nodes[i].key = i + 1;
			insert(&root, &nodes[i]);
			ref.insert(i + 1);
		}
		ASSERT_EQ(verify(&root, ref), "");
		for (int k : o.keys()) {
			// Key k sits at position k - 1.
			rb_erase(&nodes[k - 1].rb, &root);
			ref.erase(k);
			ASSERT_EQ(verify(&root, ref), "") << "after erasing " << k;
		}
		EXPECT_EQ(root.rb_node, nullptr);
	}
}

TEST(rbtree, random_inserts_and_erases_match_reference)
{
	std::mt19937 rng(12345);
	const int ops = 10000;
	// One node for each operation is enough, as an operation inserts at most one. Erased nodes are
	// not reused.
	std::vector<knode> pool(ops);
	std::vector<knode *> live;
	std::multiset<int> ref;
	struct rb_root root = RB_ROOT;
	size_t used = 0;
	for (int i = 0; i < ops; i++) {
		// Slightly more inserts than erases, so the tree tends to grow; an empty tree always gets
		// an insert.
		bool do_insert = live.empty() || rng() % 100 < 55;
		if (do_insert) {
			knode *n = &pool[used++];
			n->key = rng() % 2000; // duplicates too
			insert(&root, n);
			live.push_back(n);
			ref.insert(n->key);
		} else {
			size_t at = rng() % live.size();
			knode *n = live[at];
			// Filling the gap with the last element makes removal cheap; the order of this list
			// does not matter.
			live[at] = live.back();
			live.pop_back();
			rb_erase(&n->rb, &root);
			// Erases through an iterator to remove a single entry; erasing by key would drop every
			// duplicate.
			ref.erase(ref.find(n->key));
		}
		ASSERT_EQ(verify(&root, ref), "") << "after operation " << i << " ("
						  << (do_insert ? "insert" : "erase") << ")";
	}
}

TEST(rbtree, replace_node_keeps_colour_and_leaves_victim_alone)
{
	std::vector<knode> nodes(15);
	struct rb_root root = RB_ROOT;
	std::multiset<int> ref;
	for (int i = 0; i < 15; i++) {
		nodes[i].key = i * 2;
		insert(&root, &nodes[i]);
		ref.insert(i * 2);
	}
	// Every node once: the root, inner nodes, leaves, red and black.
	for (int i = 0; i < 15; i++) {
		SCOPED_TRACE("victim key " + std::to_string(nodes[i].key));
		knode *victim = &nodes[i];
		struct rb_node saved = victim->rb;
		knode repl{{}, victim->key};
		rb_replace_node(&victim->rb, &repl.rb, &root);
		// One comparison covers both the parent and the colour, which share this word.
		EXPECT_EQ(repl.rb.rb_parent_color, saved.rb_parent_color);
		EXPECT_EQ(__builtin_memcmp(&victim->rb, &saved, sizeof(saved)), 0);
		ASSERT_EQ(verify(&root, ref), "");
		// Puts the victim back before the replacement goes out of scope, or the tree would point
		// at a dead object. It also restores the tree for the next round.
		rb_replace_node(&repl.rb, &victim->rb, &root);
		ASSERT_EQ(verify(&root, ref), "");
	}
}
