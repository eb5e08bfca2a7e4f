// The capability calls on the host, over the default security table: the
// three record layouts, the answer to an unknown one, whose sets may be
// read and changed, and the rules a new set must keep.
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/sched.h>
#include <quarn/pid.h>
#include <quarn/errno.h>
#include "host_shims.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include "fake_user_copy.h"

namespace {

// Calls sys_capget and sys_capset with hand-built user records and compares the outcome with the
// sets of two tasks. The fixture's me becomes the current task through host_pda.pcurrent, while
// other is reachable only by number 42 through the map behind find_task_by_vpid. SetUp rebuilds
// the security table, both tasks and the log before each case, so a test may change the sets
// freely. The once-only warnings are the exception, as their state outlives a fixture.
struct pid my_pid_record;
constexpr int my_pid = 7;
std::map<int, struct task_struct *> tasks_by_pid;

} // namespace

// The task list itself is not linked: its lock, and a table to find tasks in.
DEFINE_IRQ_RWLOCK(tasklist_lock);
// The task under test is number 7; others are found in the test's table.
extern "C" int pid_vnr(struct pid *pid) { return pid == &my_pid_record ? my_pid : 0; }
// A number absent from the map gives null, which sys_capget turns into -ESRCH; the tests use 43
// for that.
extern "C" struct task_struct *find_task_by_vpid(int nr)
{
	auto it = tasks_by_pid.find(nr);
	return it == tasks_by_pid.end() ? nullptr : it->second;
}

namespace {

kernel_cap_t caps(std::initializer_list<int> list)
{
	kernel_cap_t c = __cap_empty_set;
	for (int n : list)
		cap_raise(&c, n);
	return c;
}

// The search resumes one character after each hit, so a repeated message is counted each time it
// appears.
int count_of(const std::string &text, const std::string &what)
{
	int n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

struct capability_fixture : testing::Test {
	struct task_struct me{}, other{};

	void SetUp() override
	{
		default_security_ops = {.name = "default"};
		// The table holds just a name until this call has run on it, so it comes before
		// security_ops is pointed there.
		security_fixup_ops(&default_security_ops);
		security_ops = &default_security_ops;
		host_log.clear();
		__builtin_strcpy(me.comm, "capuser");
		// Ties me to number 7 through pid_vnr, which lets a header naming 7 count as the caller
		// itself.
		me.pids[PIDTYPE_PID].pid = &my_pid_record;
		me.uid = me.euid = me.suid = me.fsuid = 1000;
		me.cap_permitted = caps({CAP_KILL, CAP_CHOWN});
		me.cap_effective = caps({CAP_KILL});
		me.cap_inheritable = __cap_empty_set;
		me.cap_bset = __cap_full_set;
		// CAP_MAC_OVERRIDE lies in the second 32-bit word and CAP_SYS_ADMIN in the first, so both
		// records of a two-record layout carry set bits and a mixed-up word would show.
		other.cap_effective = caps({CAP_SYS_ADMIN, CAP_MAC_OVERRIDE});
		other.cap_permitted = caps({CAP_SYS_ADMIN, CAP_MAC_OVERRIDE, CAP_SYS_BOOT});
		other.cap_inheritable = caps({CAP_SYS_BOOT});
		tasks_by_pid = {{42, &other}};
		host_pda.pcurrent = &me;
	}
	// me dies with the fixture, so the current task must not keep pointing at it.
	void TearDown() override { host_pda.pcurrent = &init_task; }
};

// Takes one 32-bit word from each set: word 0 holds capabilities 0 to 31, word 1 the next 32.
struct __user_cap_data_struct record(kernel_cap_t e, kernel_cap_t p, kernel_cap_t i, int word)
{
	return {.effective = e.cap[word], .permitted = p.cap[word], .inheritable = i.cap[word]};
}

bool same(const struct __user_cap_data_struct &a, const struct __user_cap_data_struct &b)
{
	return a.effective == b.effective && a.permitted == b.permitted && a.inheritable == b.inheritable;
}

// First: the warnings are once per program, and the other cases use old layouts too.
TEST_F(capability_fixture, old_layouts_are_reported_once_per_boot)
{
	// Nine calls in all, three for each layout, yet each warning may appear a single time.
	for (int i = 0; i < 3; i++)
		for (u32 v : {QUARN_CAPABILITY_VERSION_1, QUARN_CAPABILITY_VERSION_2, QUARN_CAPABILITY_VERSION_3}) {
			struct __user_cap_header_struct header = {v, 0};
			struct __user_cap_data_struct data[2];
			ASSERT_EQ(sys_capget(user_inout<struct __user_cap_header_struct>(&header), user_out<struct __user_cap_data_struct>(data)), 0);
		}
	EXPECT_EQ(count_of(host_log, "<6>warning: `capuser' uses 32-bit capabilities (legacy support in use)\n"), 1)
		<< host_log;
	EXPECT_EQ(count_of(host_log,
			   "<6>warning: `capuser' uses deprecated v2 capabilities in a way that may be insecure.\n"),
		  1)
		<< host_log;
}

TEST_F(capability_fixture, capget_fills_as_many_records_as_the_version_uses)
{
	// The records column says how many entries the call must write; a failing row writes none.
	// Version 1 as a plain number is not a known layout, unlike QUARN_CAPABILITY_VERSION_1.
	struct row {
		u32 version;
		int pid;
		long result;
		int records;
	} rows[] = {
		{QUARN_CAPABILITY_VERSION_1, 0, 0, 1},
		{QUARN_CAPABILITY_VERSION_2, 0, 0, 2},
		{QUARN_CAPABILITY_VERSION_3, 0, 0, 2},
		{QUARN_CAPABILITY_VERSION_3, my_pid, 0, 2},
		{QUARN_CAPABILITY_VERSION_3, 42, 0, 2},
		{QUARN_CAPABILITY_VERSION_1, 42, 0, 1},
		{QUARN_CAPABILITY_VERSION_3, 43, -ESRCH, 0},
		{QUARN_CAPABILITY_VERSION_3, -1, -EINVAL, 0},
		{1, 0, -EINVAL, 0},
	};
	for (const row &r : rows) {
		struct __user_cap_header_struct header = {r.version, r.pid};
		struct __user_cap_data_struct data[3];
		// The fill pattern exposes stray writes, and the third record lies past what the largest
		// layout uses. For a one-record row, entry 0 must equal word 0 of the sets while entries 1
		// and 2 must still hold 0xaa bytes.
		__builtin_memset(data, 0xaa, sizeof(data));
		struct __user_cap_data_struct untouched = data[0];
		EXPECT_EQ(sys_capget(user_inout<struct __user_cap_header_struct>(&header), user_out<struct __user_cap_data_struct>(data)), r.result) << std::hex << r.version << " pid " << std::dec << r.pid;
		struct task_struct *t = r.pid == 42 ? &other : &me;
		for (int i = 0; i < 3; i++) {
			struct __user_cap_data_struct want =
				i < r.records ? record(t->cap_effective, t->cap_permitted, t->cap_inheritable, i)
					      : untouched;
			EXPECT_TRUE(same(data[i], want)) << "record " << i << " of version " << std::hex << r.version
							 << " pid " << std::dec << r.pid;
		}
		// Failure for an unknown version still writes to the header, whereas -ESRCH and a negative
		// pid leave its version alone.
		u32 version_after = r.version == 1 ? QUARN_CAPABILITY_VERSION_3 : r.version;
		EXPECT_EQ(header.version, version_after) << "an unknown version is answered with the preferred one";
	}
}

TEST_F(capability_fixture, header_faults_give_efault_and_change_nothing)
{
	auto bad_header = (cap_user_header_t)bad_page;
	struct __user_cap_data_struct data[2] = {};
	EXPECT_EQ(sys_capget(user_inout<struct __user_cap_header_struct>(bad_header), user_out<struct __user_cap_data_struct>(data)), -EFAULT);
	EXPECT_EQ(sys_capset(user_inout<struct __user_cap_header_struct>(bad_header), user_in<struct __user_cap_data_struct>(data)), -EFAULT);
	struct __user_cap_header_struct header = {QUARN_CAPABILITY_VERSION_3, 0};
	// Here the header is readable and the fault comes from the data pointer, a separate copy with
	// the same answer.
	EXPECT_EQ(sys_capget(user_inout<struct __user_cap_header_struct>(&header), user_out<struct __user_cap_data_struct>((cap_user_data_t)bad_page)), -EFAULT);
	kernel_cap_t before = me.cap_effective;
	EXPECT_EQ(sys_capset(user_inout<struct __user_cap_header_struct>(&header), user_in<struct __user_cap_data_struct>((cap_user_data_t)bad_page)), -EFAULT);
	EXPECT_TRUE(cap_equal(me.cap_effective, before));
}

struct sets {
	kernel_cap_t effective, permitted, inheritable;
};

TEST_F(capability_fixture, capset_keeps_new_sets_within_what_the_caller_may_give_itself)
{
	const kernel_cap_t kill = caps({CAP_KILL}), chown = caps({CAP_CHOWN}), both = caps({CAP_KILL, CAP_CHOWN});
	const kernel_cap_t none = __cap_empty_set;
	// The SETUID rows differ in one condition at a time. Without SETPCAP, an inheritable SETUID is
	// outside the permitted set and is refused; with SETPCAP and a full bounding set it passes;
	// with the bounding set cut to KILL and CHOWN it is refused again. Effective is measured
	// against the permitted set being asked for, so {both, kill} fails although the caller still
	// holds CHOWN.
	struct row {
		const char *what;
		kernel_cap_t held_effective; // SETPCAP lets inheritable grow past permitted
		kernel_cap_t bset;
		sets asked;
		long result;
	} rows[] = {
		{"raise effective within permitted", kill, __cap_full_set, {both, both, none}, 0},
		{"effective outside the new permitted", kill, __cap_full_set, {both, kill, none}, -EPERM},
		{"permitted grows", kill, __cap_full_set, {kill, caps({CAP_KILL, CAP_CHOWN, CAP_SETUID}), none}, -EPERM},
		{"drop from permitted", kill, __cap_full_set, {kill, kill, none}, 0},
		{"inheritable from permitted", kill, __cap_full_set, {kill, both, chown}, 0},
		{"inheritable beyond permitted", kill, __cap_full_set, {kill, both, caps({CAP_SETUID})}, -EPERM},
		{"inheritable beyond permitted with SETPCAP", caps({CAP_KILL, CAP_SETPCAP}), __cap_full_set,
		 {kill, both, caps({CAP_SETUID})}, 0},
		{"inheritable beyond the bounding set even with SETPCAP", caps({CAP_KILL, CAP_SETPCAP}), both,
		 {kill, both, caps({CAP_SETUID})}, -EPERM},
	};
	for (const row &r : rows) {
		// Adding the held effective set keeps it within permitted; otherwise the SETPCAP rows
		// would start from a state where effective exceeds permitted.
		me.cap_permitted = cap_combine(both, r.held_effective);
		me.cap_effective = r.held_effective;
		me.cap_inheritable = none;
		me.cap_bset = r.bset;
		sets before = {me.cap_effective, me.cap_permitted, me.cap_inheritable};
		struct __user_cap_header_struct header = {QUARN_CAPABILITY_VERSION_3, 0};
		struct __user_cap_data_struct data[2] = {
			record(r.asked.effective, r.asked.permitted, r.asked.inheritable, 0),
			record(r.asked.effective, r.asked.permitted, r.asked.inheritable, 1)};
		EXPECT_EQ(sys_capset(user_inout<struct __user_cap_header_struct>(&header), user_in<struct __user_cap_data_struct>(data)), r.result) << r.what;
		// A refusal must leave all three sets as they were, and a success must install all three
		// exactly as asked.
		sets want = r.result ? before : r.asked;
		EXPECT_TRUE(cap_equal(me.cap_effective, want.effective)) << r.what;
		EXPECT_TRUE(cap_equal(me.cap_permitted, want.permitted)) << r.what;
		EXPECT_TRUE(cap_equal(me.cap_inheritable, want.inheritable)) << r.what;
	}
}

TEST_F(capability_fixture, capset_on_another_process_is_refused_before_any_rule)
{
	struct __user_cap_header_struct header = {QUARN_CAPABILITY_VERSION_3, 42};
	// The other task's own sets: every rule would accept them.
	struct __user_cap_data_struct data[2] = {
		record(other.cap_effective, other.cap_permitted, other.cap_inheritable, 0),
		record(other.cap_effective, other.cap_permitted, other.cap_inheritable, 1)};
	// With full sets the caller lacks nothing, so the refusal can only come from the target being
	// another process.
	me.cap_effective = me.cap_permitted = me.cap_bset = __cap_full_set;
	EXPECT_EQ(sys_capset(user_inout<struct __user_cap_header_struct>(&header), user_in<struct __user_cap_data_struct>(data)), -EPERM);
	EXPECT_FALSE(me.flags & TASK_USED_SUPERPRIV) << "no capability was even asked for";
	header.pid = my_pid;
	EXPECT_EQ(sys_capset(user_inout<struct __user_cap_header_struct>(&header), user_in<struct __user_cap_data_struct>(data)), 0) << "one's own number is oneself";
	EXPECT_TRUE(cap_equal(me.cap_permitted, other.cap_permitted));
}

TEST_F(capability_fixture, one_record_layout_clears_the_upper_words)
{
	// KILL is in the first word and MAC_OVERRIDE in the second. A one-record call can express just
	// the first, so MAC_OVERRIDE must be gone afterwards instead of keeping its old value.
	me.cap_permitted = me.cap_effective = caps({CAP_KILL, CAP_MAC_OVERRIDE});
	struct __user_cap_header_struct header = {QUARN_CAPABILITY_VERSION_1, 0};
	// The second record asks for far more than is permitted, so reading it would make the call
	// fail.
	struct __user_cap_data_struct data[2] = {record(me.cap_effective, me.cap_permitted, me.cap_inheritable, 0),
						 {0xffffffff, 0xffffffff, 0xffffffff}};
	ASSERT_EQ(sys_capset(user_inout<struct __user_cap_header_struct>(&header), user_in<struct __user_cap_data_struct>(data)), 0) << "the second record is never read";
	EXPECT_TRUE(cap_equal(me.cap_permitted, caps({CAP_KILL})));
	EXPECT_TRUE(cap_equal(me.cap_effective, caps({CAP_KILL})));
}

TEST_F(capability_fixture, cap_set_effective_swaps_and_returns_the_old_set)
{
	kernel_cap_t old = cap_set_effective(caps({CAP_CHOWN}));
	EXPECT_TRUE(cap_equal(old, caps({CAP_KILL})));
	EXPECT_TRUE(cap_equal(me.cap_effective, caps({CAP_CHOWN})));
}

} // namespace
