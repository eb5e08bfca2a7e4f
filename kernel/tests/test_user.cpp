// Per-user records on the host: lookup-or-create with its race, release,
// the chains uids land in, and the switch of a task to another record.
// The test owns the record allocator, so it can fail an allocation or run
// a rival creation at the moment the record is being made.
#include <quarn/user.h>
#include <quarn/user_namespace.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include "host_shims.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <functional>

namespace {

long records_live;
bool fail_next_alloc;
std::function<void()> while_allocating;

bool on_chain(struct user_namespace *ns, int chain, struct user_struct *up)
{
	for (struct hlist_node *n = ns->uidhash_table[chain].first; n; n = n->next)
		if (n == &up->uidhash_node)
			return true;
	return false;
}

} // namespace

extern "C" void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags)
{
	if (auto rival = std::move(while_allocating)) {
		while_allocating = nullptr;
		rival();
	}
	if (fail_next_alloc) {
		fail_next_alloc = false;
		return nullptr;
	}
	void *p = malloc(sizeof(struct user_struct));
	__builtin_memset(p, 0x5a, sizeof(struct user_struct)); // zeroing is the caller's to ask for
	if (flags & __GFP_ZERO)
		__builtin_memset(p, 0, sizeof(struct user_struct));
	records_live++;
	return p;
}

// The records here never get key rings.
extern "C" void key_put(struct key *key) { EXPECT_EQ(key, nullptr); }

extern "C" void kmem_cache_free(struct kmem_cache *c, void *p)
{
	if (!p)
		return;
	records_live--;
	free(p);
}

namespace {

struct user_fixture : testing::Test {
	struct task_struct task{};

	void SetUp() override
	{
		records_live = 0;
		// Charged as a forked task is, beside the boot task's charge.
		task.user = &root_user;
		atomic_inc(&root_user.count);
		atomic_inc(&root_user.processes);
		host_pda.pcurrent = &task;
	}
	// The cache lives as long as the program, as in the kernel.
	static void SetUpTestSuite() { ASSERT_EQ(uid_cache_init(), 0); }
	static void TearDownTestSuite() { hlist_del_init(&root_user.uidhash_node); }
	void TearDown() override
	{
		host_pda.pcurrent = &init_task;
		ASSERT_EQ(task.user, &root_user);
		atomic_dec(&root_user.processes);
		free_uid(&root_user);
		EXPECT_EQ(init_user_ns.uidhash_table[0].first, &root_user.uidhash_node);
		EXPECT_EQ(root_user.uidhash_node.next, nullptr);
		for (int chain = 1; chain < UIDHASH_SZ; chain++)
			EXPECT_TRUE(hlist_empty(&init_user_ns.uidhash_table[chain])) << "chain " << chain;
		EXPECT_EQ(records_live, 0);
		EXPECT_EQ(atomic_read(&root_user.count), 1);
		EXPECT_EQ(atomic_read(&root_user.processes), 1);
	}
};

TEST_F(user_fixture, the_same_uid_twice_is_one_record_with_two_references)
{
	struct user_struct *a = alloc_uid(&init_user_ns, 1000);
	struct user_struct *b = alloc_uid(&init_user_ns, 1000);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a, b);
	EXPECT_EQ(records_live, 1);
	EXPECT_EQ(atomic_read(&a->count), 2);
	EXPECT_EQ(a->uid, 1000u);
	EXPECT_EQ(atomic_read(&a->processes), 0);
	EXPECT_EQ(atomic_read(&a->sigpending), 0);
	EXPECT_EQ(a->locked_shm, 0ul);
	EXPECT_EQ(a->uid_keyring, nullptr);
	free_uid(a);
	EXPECT_EQ(records_live, 1);
	// The last reference unhashes it: it is not found any more.
	free_uid(b);
	EXPECT_EQ(records_live, 0);
	EXPECT_EQ(find_user(1000), nullptr);
	free_uid(nullptr);
}

TEST_F(user_fixture, two_creations_racing_end_with_one_record)
{
	struct user_struct *rival = nullptr;
	while_allocating = [&] { rival = alloc_uid(&init_user_ns, 1000); };
	struct user_struct *mine = alloc_uid(&init_user_ns, 1000);
	ASSERT_NE(rival, nullptr);
	EXPECT_EQ(mine, rival);
	EXPECT_EQ(atomic_read(&mine->count), 2);
	EXPECT_EQ(records_live, 1) << "the loser's record is freed";
	free_uid(mine);
	free_uid(rival);
}

TEST_F(user_fixture, no_memory_gives_no_record_and_hashes_nothing)
{
	fail_next_alloc = true;
	EXPECT_EQ(alloc_uid(&init_user_ns, 1000), nullptr);
	EXPECT_EQ(find_user(1000), nullptr);
	EXPECT_EQ(records_live, 0);
}

TEST_F(user_fixture, uids_fall_into_their_chains)
{
	struct {
		unsigned int uid;
		int chain;
	} rows[] = {{256, 1}, {255, 255}, {65280, 255}, {1000, (1000 + 3) & 255}};
	EXPECT_TRUE(on_chain(&init_user_ns, 0, &root_user)) << "uid 0";
	for (auto &row : rows) {
		struct user_struct *up = alloc_uid(&init_user_ns, row.uid);
		ASSERT_NE(up, nullptr);
		EXPECT_TRUE(on_chain(&init_user_ns, row.chain, up)) << "uid " << row.uid;
		EXPECT_EQ(find_user(row.uid), up) << "uid " << row.uid;
		free_uid(up); // find_user's reference
		free_uid(up);
	}
}

TEST_F(user_fixture, the_root_user_is_hashed_and_never_freed)
{
	EXPECT_EQ(find_user(0), &root_user);
	EXPECT_EQ(alloc_uid(&init_user_ns, 0), &root_user);
	EXPECT_EQ(atomic_read(&root_user.count), 4);
	free_uid(&root_user);
	free_uid(&root_user);
	EXPECT_EQ(records_live, 0);
}

TEST_F(user_fixture, switching_moves_the_process_count_and_drops_the_old_reference)
{
	struct user_struct *other = alloc_uid(&init_user_ns, 1000);
	ASSERT_NE(other, nullptr);
	switch_uid(other);
	EXPECT_EQ(task.user, other);
	EXPECT_EQ(atomic_read(&other->processes), 1);
	EXPECT_EQ(atomic_read(&root_user.processes), 1);
	EXPECT_EQ(atomic_read(&root_user.count), 1);

	// Back again: the task held the only reference to uid 1000's record.
	switch_uid(alloc_uid(&init_user_ns, 0));
	EXPECT_EQ(task.user, &root_user);
	EXPECT_EQ(find_user(1000), nullptr);
	EXPECT_EQ(records_live, 0);
}

TEST_F(user_fixture, each_namespace_has_its_own_records_and_releases_them)
{
	static struct user_namespace other;
	other.root_user = alloc_uid(&other, 0);
	ASSERT_NE(other.root_user, nullptr);
	EXPECT_NE(other.root_user, &root_user);
	struct user_struct *held = alloc_uid(&other, 1000);
	ASSERT_NE(held, nullptr);
	EXPECT_EQ(find_user(1000), nullptr) << "the caller is in the first namespace";

	release_uids(&other);
	for (auto &chain : other.uidhash_table)
		EXPECT_TRUE(hlist_empty(&chain));
	EXPECT_EQ(records_live, 1) << "its root user goes; a held record stays";
	free_uid(held);
	EXPECT_EQ(records_live, 0);
}

} // namespace
