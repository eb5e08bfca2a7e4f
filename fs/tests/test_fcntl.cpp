// Asynchronous notification on the host: the fasync list results a driver
// relies on.
#include <gtest/gtest.h>
#include <quarn/fcntl.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <cstdlib>
#include "host_shims.h"

// The notification records come from here, so that one allocation can fail.
static bool fail_next_alloc;
static long entries_live;
extern "C" void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags)
{
	if (fail_next_alloc) {
		fail_next_alloc = false;
		return nullptr;
	}
	entries_live++;
	return calloc(1, sizeof(struct fasync_struct));
}
extern "C" void kmem_cache_free(struct kmem_cache *c, void *p)
{
	if (p)
		entries_live--;
	free(p);
}

// What the owner code reaches of processes and signals: no process here
// has a pid, and sent signals are only counted.
rwlock_t tasklist_lock = __RW_LOCK_UNLOCKED(tasklist_lock);
static int signals_sent;
extern "C" struct pid *find_vpid(int nr) { return nullptr; }
extern "C" int pid_vnr(struct pid *pid) { return 0; }
extern "C" void put_pid(struct pid *pid) {}
extern "C" int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	signals_sent++;
	return 0;
}
extern "C" int security_file_set_fowner(struct file *file) { return 0; }
extern "C" int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig) { return 0; }

namespace {

struct fasync_fixture : ::testing::Test {
	struct file a = {}, b = {};
	struct fasync_struct *list = nullptr;
	static void SetUpTestSuite() { (void)fasync_cache_init(); }
	void TearDown() override
	{
		while (list) {
			struct fasync_struct *next = list->fa_next;
			kmem_cache_free(nullptr, list);
			list = next;
		}
		EXPECT_EQ(entries_live, 0);
	}
	// The list as (file, descriptor) pairs from the head.
	std::vector<std::pair<struct file *, int>> entries()
	{
		std::vector<std::pair<struct file *, int>> v;
		for (struct fasync_struct *fa = list; fa; fa = fa->fa_next) {
			EXPECT_EQ(fa->magic, FASYNC_MAGIC);
			v.push_back({fa->fa_file, fa->fa_fd});
		}
		return v;
	}
};

using entry_list = std::vector<std::pair<struct file *, int>>;

TEST_F(fasync_fixture, helper_reports_a_change_only_for_insertion_and_removal)
{
	struct step {
		const char *what;
		struct file *f;
		int fd, on;
		int result;
		entry_list after;
	} steps[] = {
		{"removing from an empty list", &a, 3, 0, 0, {}},
		{"adding a", &a, 3, 1, 1, {{&a, 3}}},
		{"adding a again updates its descriptor", &a, 7, 1, 0, {{&a, 7}}},
		{"adding b goes to the head", &b, 4, 1, 1, {{&b, 4}, {&a, 7}}},
		{"removing a", &a, 7, 0, 1, {{&b, 4}}},
		{"removing a again", &a, 7, 0, 0, {{&b, 4}}},
		{"removing b", &b, 0, 0, 1, {}},
	};
	for (const step &s : steps) {
		EXPECT_EQ(fasync_helper(s.fd, s.f, s.on, &list), s.result) << s.what;
		EXPECT_EQ(entries(), s.after) << s.what;
		EXPECT_EQ(entries_live, (long)s.after.size()) << s.what << ": the spare entry is freed";
	}
}

TEST_F(fasync_fixture, helper_without_memory_fails_and_leaves_the_list)
{
	ASSERT_EQ(fasync_helper(3, &a, 1, &list), 1);
	fail_next_alloc = true;
	EXPECT_EQ(fasync_helper(4, &b, 1, &list), -ENOMEM);
	EXPECT_EQ(entries(), (entry_list{{&a, 3}}));
	// an update needs a spare too, and fails the same way
	fail_next_alloc = true;
	EXPECT_EQ(fasync_helper(9, &a, 1, &list), -ENOMEM);
	EXPECT_EQ(entries(), (entry_list{{&a, 3}}));
}

TEST_F(fasync_fixture, a_corrupted_entry_stops_the_walk_with_its_message)
{
	ASSERT_EQ(fasync_helper(3, &a, 1, &list), 1);
	ASSERT_EQ(fasync_helper(4, &b, 1, &list), 1);
	list->magic = 0;
	host_log.clear();
	signals_sent = 0;
	kill_fasync(&list, SIGIO, POLL_IN);
	EXPECT_EQ(host_log, "<3>kill_fasync: bad magic number in fasync_struct!\n");
	EXPECT_EQ(signals_sent, 0);
	EXPECT_EQ(list->fa_file, &b) << "the list stays as it is";
	list->magic = FASYNC_MAGIC;
}

} // namespace
