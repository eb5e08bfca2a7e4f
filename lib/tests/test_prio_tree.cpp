// Priority search trees: every query against a brute-force scan of the
// live intervals, and the tree's shape checked after every change.
#include <quarn/prio_tree.h>

namespace {

// A range with both ends included. The ordering, by start and then by end, serves as the map key
// and the sort order, so query results and the reference list come out in the same sequence.
struct interval {
	unsigned long first, last;
	bool operator<(const interval &o) const
	{
		return first != o.first ? first < o.first : last < o.last;
	}
};

// The raw form: the node sits in a record that knows its own range, as a
// memory area does.
struct area {
	unsigned long pgoff, pages;
	struct raw_prio_tree_node node;
};

} // namespace

// Supplies the two keys of a raw node, which stores no range itself: the start as radix key and
// the last page as heap key. An area with pgoff 10 and 11 pages gives 10 and 20.
extern "C" void vma_prio_tree_index(const struct prio_tree_node *node, unsigned long *radix,
				    unsigned long *heap)
{
	const area *a = container_of((const struct raw_prio_tree_node *)node, area, node);
	*radix = a->pgoff;
	*heap = a->pgoff + a->pages - 1;
}

namespace {

// Couples a tree with a reference map of the intervals it should hold. Tests change both through
// insert and remove, then compare query with brute and ask shape for structural faults.
struct tree_fixture {
	struct prio_tree_root root;
	bool raw;
	// The tree links nodes by address, so each one is allocated separately and does not move when
	// the vector grows. Removed and rejected nodes stay allocated until the fixture is destroyed.
	std::vector<std::unique_ptr<struct prio_tree_node>> plain;
	std::vector<std::unique_ptr<area>> areas;
	std::map<interval, struct prio_tree_node *> live;

	explicit tree_fixture(bool raw_tree) : raw(raw_tree)
	{
		prio_tree_init();
		if (raw)
			INIT_RAW_PRIO_TREE_ROOT(&root);
		else
			INIT_PRIO_TREE_ROOT(&root);
	}

	interval of(const struct prio_tree_node *n) const
	{
		unsigned long r, h;
		if (raw)
			vma_prio_tree_index(n, &r, &h);
		else
			r = n->start, h = n->last;
		return {r, h};
	}

	// Allocates a node for the interval without linking it into the tree; the fixture keeps
	// ownership.
	struct prio_tree_node *make(interval iv)
	{
		if (raw) {
			// For the range 0 to ~0UL the page count wraps to 0. Unsigned arithmetic makes up for
			// it when the end is computed: 0 + 0 - 1 is ~0UL again.
			areas.push_back(std::make_unique<area>(area{iv.first, iv.last - iv.first + 1, {}}));
			return (struct prio_tree_node *)&areas.back()->node;
		}
		plain.push_back(std::make_unique<struct prio_tree_node>());
		plain.back()->start = iv.first;
		plain.back()->last = iv.last;
		return plain.back().get();
	}

	// Inserts and checks the result against the reference.
	void insert(interval iv)
	{
		struct prio_tree_node *n = make(iv);
		// Insertion returns the node itself if it was linked, or the node already present with the
		// same interval. In the second case the new node is not part of the tree and the map keeps
		// the old one.
		struct prio_tree_node *got = prio_tree_insert(&root, n);
		auto it = live.find(iv);
		if (it != live.end()) {
			EXPECT_EQ(got, it->second) << "duplicate [" << iv.first << "," << iv.last << "]";
		} else {
			EXPECT_EQ(got, n) << "new [" << iv.first << "," << iv.last << "]";
			live[iv] = n;
		}
	}

	// The interval is taken by value, since callers pass a key that lives inside the map entry
	// erased here. An interval that is not live makes at() throw.
	void remove(interval iv)
	{
		prio_tree_remove(&root, live.at(iv));
		live.erase(iv);
	}

	std::vector<interval> query(unsigned long first, unsigned long last)
	{
		struct prio_tree_iter iter;
		prio_tree_iter_init(&iter, &root, first, last);
		std::vector<interval> out;
		std::set<struct prio_tree_node *> seen;
		while (struct prio_tree_node *n = prio_tree_next(&iter)) {
			EXPECT_TRUE(seen.insert(n).second) << "node returned twice";
			out.push_back(of(n));
			// Ends the loop if the iterator keeps returning nodes, so a cycle gives a failed
			// comparison instead of a hang.
			if (out.size() > live.size())
				break;
		}
		std::sort(out.begin(), out.end());
		return out;
	}

	std::vector<interval> brute(unsigned long first, unsigned long last) const
	{
		std::vector<interval> out;
		// Two closed ranges overlap when each starts no later than the other ends. The query 20 to
		// 29 therefore finds [10,20] but not [30,40].
		for (auto &kv : live)
			if (kv.first.first <= last && kv.first.last >= first)
				out.push_back(kv.first);
		return out;
	}

	// Parent links, heap order, and every live node reachable exactly once.
	std::string shape()
	{
		// An empty tree must also have its index bits back at 1. A fault is reported as text, and
		// the empty string means the shape is right.
		if (prio_tree_empty(&root))
			return live.empty() && root.index_bits == 1 ? "" : "empty root out of step";
		size_t count = 0;
		std::string err;
		std::function<void(struct prio_tree_node *)> walk = [&](struct prio_tree_node *n) {
			count++;
			interval me = of(n);
			// An absent child is represented by a link back to the node itself, not by null;
			// following it would recurse forever.
			for (struct prio_tree_node *c : {n->left, n->right}) {
				if (c == n)
					continue;
				if (c->parent != n && err.empty())
					err = "bad parent link";
				// No child may end later than its parent. This lets a search skip a subtree whose
				// top node ends before the query starts.
				if (of(c).last > me.last && err.empty())
					err = "heap order broken";
				walk(c);
			}
		};
		if (!prio_tree_root(root.prio_tree_node))
			return "root's parent is not itself";
		walk(root.prio_tree_node);
		// A wrong node count is reported ahead of any link or order fault found during the walk.
		if (count != live.size())
			return "tree holds " + std::to_string(count) + " nodes, reference " +
			       std::to_string(live.size());
		return err;
	}
};

// Turns the intervals into text so that a failed comparison prints both lists readably.
std::string show(const std::vector<interval> &v)
{
	std::ostringstream s;
	for (auto &iv : v)
		s << "[" << iv.first << "," << iv.last << "] ";
	return s.str();
}

} // namespace

TEST(prio_tree, edge_cases)
{
	for (bool raw : {false, true}) {
		SCOPED_TRACE(raw ? "raw" : "plain");
		tree_fixture t(raw);
		EXPECT_TRUE(t.query(0, ~0UL).empty());
		t.insert({10, 20});
		t.insert({10, 20}); // same interval: the first node comes back
		t.insert({15, 15}); // one page
		t.insert({0, 100}); // contains every query below
		t.insert({30, 40});
		ASSERT_EQ(t.shape(), "");

		struct row {
			const char *name;
			unsigned long first, last;
		};
		const row rows[] = {
			{"single page hit", 15, 15},
			{"touches the end of an interval", 20, 29},
			{"touches the start", 5, 10},
			{"inside a gap", 21, 29},
			{"everything", 0, ~0UL},
			{"after the last interval", 101, ~0UL},
		};
		for (const row &r : rows) {
			SCOPED_TRACE(std::string(r.name) + " [" + std::to_string(r.first) + "," +
				     std::to_string(r.last) + "]");
			EXPECT_EQ(show(t.query(r.first, r.last)), show(t.brute(r.first, r.last)));
		}
		struct prio_tree_iter iter;
		// The largest end in the tree is 100, so a query from 101 can be dismissed at the top
		// node.
		prio_tree_iter_init(&iter, &t.root, 101, 200);
		EXPECT_EQ(prio_tree_next(&iter), nullptr);
		EXPECT_EQ(iter.cur, nullptr) << "a query past every interval stops at once";

		for (interval iv : {interval{10, 20}, interval{0, 100}, interval{15, 15}, interval{30, 40}}) {
			t.remove(iv);
			ASSERT_EQ(t.shape(), "");
		}
		// Removing the last node must restore the initial index size.
		EXPECT_EQ(t.root.index_bits, 1);
	}
}

TEST(prio_tree, replace_takes_over_place_and_children)
{
	tree_fixture t(false);
	// Starts are 0, 3, up to 57 and lengths cycle from one to four pages, so some neighbours
	// overlap. The first map entry, replaced below, is [0,0].
	for (unsigned long i = 0; i < 20; i++)
		t.insert({i * 3, i * 3 + (i % 4)});
	struct prio_tree_node *old = t.live.begin()->second;
	interval iv = t.live.begin()->first;
	// The replacement carries the same interval, because a node's position in the tree follows
	// from its keys.
	struct prio_tree_node *repl = t.make(iv);
	EXPECT_EQ(prio_tree_replace(&t.root, old, repl), old);
	// The reference must name the new node, or later removals through it would act on the unlinked
	// one.
	t.live[iv] = repl;
	EXPECT_EQ(t.shape(), "");
	EXPECT_EQ(show(t.query(0, ~0UL)), show(t.brute(0, ~0UL)));
}

// Random operation sequences over ranges that exercise the radix levels
// (spread starts), the size levels (many intervals sharing a start) and the
// growth of the index bits (starts up to 2^64 - 1).
TEST(prio_tree, random_queries_match_brute_force)
{
	struct dist {
		const char *name;
		std::function<interval(std::mt19937_64 &)> draw;
	};
	const dist dists[] = {
		{"small pages", [](std::mt19937_64 &g) {
			 unsigned long a = g() % 500;
			 return interval{a, a + g() % 40};
		 }},
		{"shared starts", [](std::mt19937_64 &g) {
			 // Just four starts, 0, 64, 128 and 192, so many intervals differ in their end alone.
			 unsigned long a = (g() % 4) * 64;
			 return interval{a, a + g() % 300};
		 }},
		{"full range", [](std::mt19937_64 &g) {
			 // Shifting by a random amount varies the magnitude, giving both tiny and huge starts
			 // and lengths.
			 unsigned long a = g() >> (g() % 64);
			 unsigned long len = g() >> (g() % 64);
			 // A sum smaller than a has wrapped, so the end is set to the largest value.
			 unsigned long b = a + len < a ? ~0UL : a + len;
			 return interval{a, b};
		 }},
		{"top of the range", [](std::mt19937_64 &g) {
			 unsigned long a = ~0UL - g() % 100;
			 // The modulus is the number of values from a to the top, between 1 and 100. It cannot
			 // be zero, and the end cannot wrap: for a equal to ~0UL the interval is that single
			 // value.
			 return interval{a, a + (g() % (~0UL - a + 1))};
		 }},
	};
	for (bool raw : {false, true}) {
		for (const dist &d : dists) {
			SCOPED_TRACE(std::string(d.name) + (raw ? ", raw" : ", plain"));
			tree_fixture t(raw);
			// The fixed seed makes a failure repeatable and gives the plain and raw trees the same
			// sequence of operations.
			std::mt19937_64 g(99);
			for (int op = 0; op < 3000; op++) {
				// Half of the picks insert, two in ten remove and three in ten query, so the tree
				// grows over the run. An empty tree always gets an insertion, which also keeps the
				// modulus by live.size() away from zero.
				unsigned pick = g() % 10;
				if (pick < 5 || t.live.empty()) {
					t.insert(d.draw(g));
				} else if (pick < 7) {
					auto it = t.live.begin();
					std::advance(it, g() % t.live.size());
					t.remove(it->first);
				} else {
					interval q = d.draw(g);
					ASSERT_EQ(show(t.query(q.first, q.last)), show(t.brute(q.first, q.last)))
						<< "query [" << q.first << "," << q.last << "] after op " << op;
				}
				// The shape check visits the whole tree, so it runs at intervals and once more
				// after the loop.
				if (op % 50 == 0) {
					ASSERT_EQ(t.shape(), "") << "after op " << op;
				}
			}
			ASSERT_EQ(t.shape(), "");
			// Drains the tree from the lowest start upwards, checking the shape each time the
			// remaining count is a multiple of 64, including at zero.
			while (!t.live.empty()) {
				t.remove(t.live.begin()->first);
				if (t.live.size() % 64 == 0) {
					ASSERT_EQ(t.shape(), "");
				}
			}
			EXPECT_TRUE(prio_tree_empty(&t.root));
		}
	}
}
