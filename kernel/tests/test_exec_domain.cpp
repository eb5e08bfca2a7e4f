// Execution domains on the host: the /proc/execdomains text, the
// personality call's query and refusals, the module request for an
// unserved personality, a registered domain taking over its range, and the
// file-system context a domain change unshares.
#include <quarn/errno.h>
#include <quarn/fs_struct.h>
#include <quarn/kernel.h>
#include <quarn/personality.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include "fake_kmod.h"
#include "fake_seq_file.h"
#include "host_shims.h"

#include <cstdarg>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {
// Drives the personality call and the list of execution domains for one fake thread. A personality
// change touches two places: the personality of the current task and the domain pointer in
// test_info. The fixture resets both, along with the records of module requests and signals,
// before each test. Domains made by the tests live on the stack, so the tests that register one
// also unregister it at their end; a listed one would leave the list pointing into a dead frame.
struct thread_info test_info;
std::vector<int> signals_sent;
} // namespace

extern "C" {
struct thread_info *host_current_thread_info(void) { return &test_info; }
// Records the signal instead of delivering it, so a handler's fault can be read from signals_sent;
// the task and the priv argument are checked here and not kept.
int send_sig(int sig, struct task_struct *p, int priv)
{
	EXPECT_EQ(p, current);
	EXPECT_EQ(priv, 1) << "sent as from the kernel";
	signals_sent.push_back(sig);
	return 0;
}
}

class exec_domain_fixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		test_info.exec_domain = &default_exec_domain;
		current->personality = 0;
		module_requests.clear();
		signals_sent.clear();
	}
	static std::string text()
	{
		host_seq_file m;
		EXPECT_EQ(execdomains_proc_show(&m, nullptr), 0);
		return m.out;
	}
};

TEST_F(exec_domain_fixture, the_built_in_domain_is_listed_alone)
{
	EXPECT_EQ(text(), "0-0\tQuarn           \t[kernel]\n");
}

TEST_F(exec_domain_fixture, a_query_or_a_refused_personality_stores_nothing_not_even_truncated)
{
	current->personality = 0x0400000; // a flag bit, low byte 0
	// Cut to 32 bits, each refused value would look acceptable: 1ul << 32 becomes 0, the next
	// becomes the current personality, and (1ul << 40) | 8 becomes 8, which would ask for a
	// module.
	static const struct {
		const char *what;
		unsigned long arg;
		long result;
	} cases[] = {
		{"the query value", 0xffffffffu, 0x0400000},
		{"bit 32 alone", 1ul << 32, -EINVAL},
		{"above 32 bits with a served low byte", (1ul << 32) | 0x0400000, -EINVAL},
		{"above 32 bits with an unserved low byte", (1ul << 40) | 8, -EINVAL},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(sys_personality(c.arg), c.result) << c.what;
		EXPECT_EQ(current->personality, 0x0400000u) << c.what;
		EXPECT_EQ(test_info.exec_domain, &default_exec_domain) << c.what;
	}
	EXPECT_TRUE(module_requests.empty());
}

TEST_F(exec_domain_fixture, an_unserved_personality_asks_for_a_module_and_keeps_the_built_in_domain)
{
	// The result is the personality before the call, so 0 here and 8 when 0 is set again below.
	EXPECT_EQ(sys_personality(8), 0);
	EXPECT_EQ(current->personality, 8u);
	EXPECT_EQ(test_info.exec_domain, &default_exec_domain);
	EXPECT_EQ(module_requests, std::vector<std::string>{"personality-8"});
	EXPECT_EQ(sys_personality(0), 8);
	EXPECT_EQ(current->personality, 0u);
}

TEST_F(exec_domain_fixture, a_registered_domain_serves_its_range_until_unregistered)
{
	struct exec_domain other = {.name = "other", .handler = default_handler, .pers_low = 8, .pers_high = 9};
	EXPECT_EQ(register_exec_domain(nullptr), -EINVAL);
	ASSERT_EQ(register_exec_domain(&other), 0);
	EXPECT_EQ(register_exec_domain(&other), -EBUSY) << "listed already";
	// The newest domain is listed first.
	EXPECT_EQ(text(), "8-9\tother           \t[kernel]\n0-0\tQuarn           \t[kernel]\n");

	// 9 is pers_high itself: the range includes both ends.
	EXPECT_EQ(sys_personality(9), 0);
	EXPECT_EQ(test_info.exec_domain, &other);
	EXPECT_TRUE(module_requests.empty());
	EXPECT_EQ(sys_personality(0), 9);
	EXPECT_EQ(test_info.exec_domain, &default_exec_domain);

	EXPECT_EQ(unregister_exec_domain(&other), 0);
	EXPECT_EQ(other.next, nullptr);
	EXPECT_EQ(unregister_exec_domain(&other), -EINVAL);
	EXPECT_EQ(text(), "0-0\tQuarn           \t[kernel]\n");
	// This one was never listed; its set next pointer alone gets it refused, which is why
	// unregistering has to clear the link.
	struct exec_domain linked = {.name = "linked", .next = &other};
	EXPECT_EQ(register_exec_domain(&linked), -EBUSY) << "a set link";
}

// Path lookup may differ in the new domain: the tasks sharing the context
// keep theirs, the caller gets its own.
TEST_F(exec_domain_fixture, a_domain_change_gives_a_shared_fs_context_a_private_copy)
{
	static bool cache_made;
	if (!cache_made)
		fs_cache_init();
	cache_made = true;
	struct exec_domain other = {.name = "other", .handler = default_handler, .pers_low = 8, .pers_high = 8};
	ASSERT_EQ(register_exec_domain(&other), 0);
	struct fs_struct shared = init_fs;
	shared.umask = 077;
	// Two users: the caller and an imagined second task. Taking a private copy must drop exactly
	// one of them.
	atomic_set(&shared.count, 2);
	__spin_lock_init(&current->alloc_lock, "&p->alloc_lock", nullptr);
	struct fs_struct *saved = current->fs;
	current->fs = &shared;
	EXPECT_EQ(sys_personality(0), 0) << "no domain change, nothing copied";
	EXPECT_EQ(current->fs, &shared);
	EXPECT_EQ(sys_personality(8), 0);
	EXPECT_EQ(test_info.exec_domain, &other);
	struct fs_struct *own = current->fs;
	EXPECT_NE(own, &shared);
	EXPECT_EQ(atomic_read(&shared.count), 1);
	EXPECT_EQ(atomic_read(&own->count), 1);
	EXPECT_EQ(own->umask, 077);
	EXPECT_EQ(sys_personality(0), 8);
	EXPECT_EQ(current->fs, own) << "a private context stays";
	// The old context goes back before the put, which drops the last user of own and would leave
	// current with a freed one.
	current->fs = saved;
	put_fs_struct(own);
	EXPECT_EQ(unregister_exec_domain(&other), 0);
}

TEST_F(exec_domain_fixture, a_foreign_gate_returns_to_the_native_personality_and_faults)
{
	current->personality = 0x0400000;
	default_handler(0x27, nullptr);
	EXPECT_EQ(current->personality, 0u);
	EXPECT_EQ(signals_sent, std::vector<int>{SIGSEGV});
}
