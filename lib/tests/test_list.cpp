// Lists and hash lists, checked against a plain vector of the expected
// order; the corruption checks against an untouched snapshot.
#include <quarn/list.h>
#include "host_shims.h"

namespace {

// One record carries both kinds of link, so the same type serves the list and the hash list tests.
// The value v is what the order checks compare.
struct item {
	int v;
	struct list_head link;
	struct hlist_node hnode;
};

// Returns the values in next order, after checking that the prev links give the same sequence. The
// second walk runs from the tail and inserts each value at the front, so the two vectors agree
// only if both directions link the same entries. A mismatch is recorded without stopping the test,
// and the next order is still returned.
std::vector<int> forward(struct list_head *head)
{
	std::vector<int> out;
	struct item *it;
	list_for_each_entry(it, head, link)
		out.push_back(it->v);
	// The backward links must tell the same story.
	std::vector<int> back;
	list_for_each_entry_reverse(it, head, link)
		back.insert(back.begin(), it->v);
	EXPECT_EQ(out, back);
	return out;
}

// Returns the values in chain order and checks each back link on the way. A hash list node's pprev
// holds the address of the pointer that leads to it: &h->first for the first node, then the next
// field of the node before. A wrong pprev would not show in a plain walk, but the next deletion
// would write through it.
std::vector<int> chain(struct hlist_head *h)
{
	std::vector<int> out;
	struct item *it;
	struct hlist_node *pos;
	struct hlist_node **expect_pprev = &h->first;
	hlist_for_each_entry(it, pos, h, hnode) {
		EXPECT_EQ(pos->pprev, expect_pprev) << "at " << it->v;
		expect_pprev = &pos->next;
		out.push_back(it->v);
	}
	return out;
}

// Builds the expected log text. Formats with two %p leave c unused, which printf-style calls
// allow: surplus arguments are evaluated and ignored.
std::string fmt(const char *f, const void *a, const void *b, const void *c = nullptr)
{
	char buf[256];
	__builtin_snprintf(buf, sizeof(buf), f, a, b, c);
	return buf;
}

} // namespace

TEST(list, add_tail_del_move_splice)
{
	LIST_HEAD(head);
	LIST_HEAD(other);
	item it[6];
	for (int i = 0; i < 6; i++)
		it[i].v = i;

	EXPECT_TRUE(list_empty(&head));
	// Two tail insertions give 1, 2; the list_add that follows puts 0 at the front, which yields
	// 0, 1, 2.
	list_add_tail(&it[1].link, &head);
	list_add_tail(&it[2].link, &head);
	list_add(&it[0].link, &head);
	EXPECT_EQ(forward(&head), (std::vector<int>{0, 1, 2}));
	EXPECT_TRUE(list_is_last(&it[2].link, &head));
	EXPECT_FALSE(list_is_singular(&head));

	list_del(&it[1].link);
	EXPECT_EQ(forward(&head), (std::vector<int>{0, 2}));

	list_move_tail(&it[0].link, &head);
	EXPECT_EQ(forward(&head), (std::vector<int>{2, 0}));
	// Moving entry 0 out leaves 2 alone on head and 0 alone on other, so both lists become
	// singular in one step.
	list_move(&it[0].link, &other);
	EXPECT_TRUE(list_is_singular(&head));
	EXPECT_TRUE(list_is_singular(&other));

	list_add_tail(&it[3].link, &other);
	list_add_tail(&it[4].link, &head);
	// At this point head is 2, 4 and other is 0, 3. The tail splice appends the second list in its
	// own order and resets other to an empty list, so it can be filled again below.
	list_splice_tail_init(&other, &head);
	EXPECT_EQ(forward(&head), (std::vector<int>{2, 4, 0, 3}));
	EXPECT_TRUE(list_empty_careful(&other));

	list_add(&it[5].link, &other);
	// The plain splice inserts at the front, so 5 lands before 2.
	list_splice_init(&other, &head);
	EXPECT_EQ(forward(&head), (std::vector<int>{5, 2, 4, 0, 3}));
	EXPECT_TRUE(list_empty(&other));

	// Entry 1 still holds the links left by list_del above. Replacing overwrites both of them, so
	// the new entry needs no initialisation first, while the old entry 4 ends up pointing at
	// itself.
	list_replace_init(&it[4].link, &it[1].link);
	EXPECT_EQ(forward(&head), (std::vector<int>{5, 2, 1, 0, 3}));
	EXPECT_TRUE(list_empty(&it[4].link));

	list_del_init(&it[5].link);
	EXPECT_TRUE(list_empty(&it[5].link));
	EXPECT_EQ(forward(&head), (std::vector<int>{2, 1, 0, 3}));
	// Valid operations must not trigger a corruption report.
	EXPECT_EQ(host_log, "");
}

TEST(list, del_poisons_the_entry)
{
	LIST_HEAD(head);
	item a{1, {}, {}};
	list_add(&a.link, &head);
	list_del(&a.link);
	// The two links receive different values, so a swap of next and prev would be noticed as well.
	EXPECT_EQ((uintptr_t)a.link.next, 0x00100100u);
	EXPECT_EQ((uintptr_t)a.link.prev, 0x00200200u);
	EXPECT_TRUE(list_empty(&head));
	EXPECT_EQ(head.prev, &head);
}

TEST(list, typed_view_yields_records_and_safe_form_allows_deletion)
{
	LIST_HEAD(head);
	item it[5];
	for (int i = 0; i < 5; i++) {
		it[i].v = i * 10;
		list_add_tail(&it[i].link, &head);
	}
	std::vector<int> seen;
	for (item &x : list_items(&head, item, link))
		seen.push_back(x.v);
	EXPECT_EQ(seen, (std::vector<int>{0, 10, 20, 30, 40}));

	seen.clear();
	// Deletes 0, 20 and 40, which covers the first, a middle and the last entry. Since list_del
	// overwrites x.link.next, the loop must have fetched the successor before the body runs; the
	// plain form would step through the poison value.
	for (item &x : list_items_safe(&head, item, link)) {
		seen.push_back(x.v);
		if (x.v % 20 == 0)
			list_del(&x.link);
	}
	EXPECT_EQ(seen, (std::vector<int>{0, 10, 20, 30, 40}));
	EXPECT_EQ(forward(&head), (std::vector<int>{10, 30}));

	LIST_HEAD(empty);
	for (item &x : list_items(&empty, item, link))
		ADD_FAILURE() << "empty list yielded " << x.v;
}

// A corrupt neighbour is reported with the exact message and then nothing
// is written: not the entry, not the neighbours, not what they point to.
TEST(list, corruption_is_not_spread_by_writing_through_bad_pointers)
{
	// Builds the ring head, a, b, with stray and entry each linked to itself. Stray is a valid
	// list head, so following a corrupted pointer reads real memory, and an unwanted write through
	// it lands inside the fixture where the comparison can see it.
	struct fixture {
		struct list_head head, a, b, stray, entry;
		fixture()
		{
			INIT_LIST_HEAD(&head);
			INIT_LIST_HEAD(&stray);
			INIT_LIST_HEAD(&entry);
			list_add_tail(&a, &head);
			list_add_tail(&b, &head);
		}
	};
	// One case: how to damage a link, the operation to try and the text to expect. The lambdas
	// capture nothing, so they convert to plain function pointers. The message is built from the
	// fixture because the addresses it prints exist only once that object does.
	struct row {
		const char *name;
		void (*corrupt)(fixture &);
		void (*op)(fixture &);
		// expected message from the fixture
		std::string (*message)(fixture &);
	};
	const row rows[] = {
		{"add: next->prev wrong", [](fixture &f) { f.b.prev = &f.stray; },
		 [](fixture &f) { __list_add(&f.entry, &f.a, &f.b); },
		 [](fixture &f) {
			 return fmt("list_add corruption. next->prev should be prev (%p), but was %p. "
				    "(next=%p).\n",
				    &f.a, &f.stray, &f.b);
		 }},
		{"add: prev->next wrong", [](fixture &f) { f.a.next = &f.stray; },
		 [](fixture &f) { __list_add(&f.entry, &f.a, &f.b); },
		 [](fixture &f) {
			 return fmt("list_add corruption. prev->next should be next (%p), but was %p. "
				    "(prev=%p).\n",
				    &f.b, &f.stray, &f.a);
		 }},
		{"add_tail: head->prev wrong", [](fixture &f) { f.head.prev = &f.stray; },
		 [](fixture &f) { list_add_tail(&f.entry, &f.head); },
		 [](fixture &f) {
			 // head->prev is stray, so stray is taken as prev: its next is not head
			 return fmt("list_add corruption. prev->next should be next (%p), but was %p. "
				    "(prev=%p).\n",
				    &f.head, &f.stray, &f.stray);
		 }},
		{"del: prev->next wrong", [](fixture &f) { f.head.next = &f.stray; },
		 [](fixture &f) { list_del(&f.a); },
		 [](fixture &f) {
			 return fmt("list_del corruption. prev->next should be %p, but was %p\n", &f.a,
				    &f.stray);
		 }},
		{"del: next->prev wrong", [](fixture &f) { f.b.prev = &f.stray; },
		 [](fixture &f) { list_del(&f.a); },
		 [](fixture &f) {
			 return fmt("list_del corruption. next->prev should be %p, but was %p\n", &f.a,
				    &f.stray);
		 }},
		// An entry whose removal was refused must not then be reset to
		// point at itself (the list would loop there) or be linked
		// into a second list.
		{"del_init: next->prev wrong", [](fixture &f) { f.b.prev = &f.stray; },
		 [](fixture &f) { list_del_init(&f.a); },
		 [](fixture &f) {
			 return fmt("list_del corruption. next->prev should be %p, but was %p\n", &f.a,
				    &f.stray);
		 }},
		{"move: prev->next wrong", [](fixture &f) { f.head.next = &f.stray; },
		 [](fixture &f) { list_move(&f.a, &f.entry); },
		 [](fixture &f) {
			 return fmt("list_del corruption. prev->next should be %p, but was %p\n", &f.a,
				    &f.stray);
		 }},
		{"move_tail: next->prev wrong", [](fixture &f) { f.b.prev = &f.stray; },
		 [](fixture &f) { list_move_tail(&f.a, &f.entry); },
		 [](fixture &f) {
			 return fmt("list_del corruption. next->prev should be %p, but was %p\n", &f.a,
				    &f.stray);
		 }},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		fixture f;
		r.corrupt(f);
		// The snapshot is taken after the damage, so the planted pointer counts as expected.
		// Copying does not run the constructor: the copied links still hold addresses inside f,
		// which is what the byte comparison needs.
		fixture before = f;
		host_log.clear();
		r.op(f);
		EXPECT_NE(host_log.find("WARNING: at "), std::string::npos) << host_log;
		EXPECT_NE(host_log.find(r.message(f)), std::string::npos)
			<< "log: " << host_log << "want: " << r.message(f);
		EXPECT_EQ(__builtin_memcmp(&before, &f, sizeof(f)), 0) << "a pointer was written";
	}
	// Leaves the log empty for tests that expect no output.
	host_log.clear();
}

TEST(list, both_neighbours_wrong_give_both_reports)
{
	struct list_head head, a, b, stray;
	INIT_LIST_HEAD(&head);
	INIT_LIST_HEAD(&stray);
	list_add_tail(&a, &head);
	list_add_tail(&b, &head);
	// Damages both sides of a, while a's own links stay correct. The deletion must check the
	// second neighbour even after the first check has failed.
	head.next = &stray;
	b.prev = &stray;
	host_log.clear();
	list_del(&a);
	EXPECT_NE(host_log.find("list_del corruption. prev->next"), std::string::npos);
	EXPECT_NE(host_log.find("list_del corruption. next->prev"), std::string::npos);
	// Refused deletion leaves the entry's links as they were, neither poisoned nor reset.
	EXPECT_EQ(a.next, &b);
	EXPECT_EQ(a.prev, &head);
	host_log.clear();
}

TEST(hlist, add_del_move)
{
	HLIST_HEAD(h);
	struct hlist_head h2 = HLIST_HEAD_INIT;
	item it[4];
	for (int i = 0; i < 4; i++) {
		it[i].v = i;
		INIT_HLIST_NODE(&it[i].hnode);
		EXPECT_TRUE(hlist_unhashed(&it[i].hnode));
	}
	EXPECT_TRUE(hlist_empty(&h));
	hlist_add_head(&it[2].hnode, &h);
	hlist_add_head(&it[0].hnode, &h);
	// The argument order differs between these two calls: hlist_add_before takes the new node
	// first, hlist_add_after takes it second. Starting from 0, 2 they produce 0, 1, 2, 3.
	hlist_add_before(&it[1].hnode, &it[2].hnode);
	hlist_add_after(&it[2].hnode, &it[3].hnode);
	EXPECT_EQ(chain(&h), (std::vector<int>{0, 1, 2, 3}));

	hlist_del(&it[0].hnode);
	EXPECT_EQ((uintptr_t)it[0].hnode.next, 0x00100100u);
	EXPECT_EQ((uintptr_t)it[0].hnode.pprev, 0x00200200u);
	hlist_del_init(&it[2].hnode);
	EXPECT_TRUE(hlist_unhashed(&it[2].hnode));
	hlist_del_init(&it[2].hnode); // unhashed: nothing to do
	EXPECT_EQ(chain(&h), (std::vector<int>{1, 3}));

	// The walk over h2 also verifies that the first node's pprev was redirected from h.first to
	// h2.first.
	hlist_move_list(&h, &h2);
	EXPECT_TRUE(hlist_empty(&h));
	EXPECT_EQ(chain(&h2), (std::vector<int>{1, 3}));

	struct item *x;
	struct hlist_node *pos, *n;
	// Each deletion poisons the node's next pointer, so n has to hold the successor beforehand.
	hlist_for_each_entry_safe(x, pos, n, &h2, hnode) hlist_del(&x->hnode);
	EXPECT_TRUE(hlist_empty(&h2));
}
