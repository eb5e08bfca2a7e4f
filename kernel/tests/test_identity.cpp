// The identity calls on the host, over the real per-user records and the
// default security table: who may take which id, what follows a change
// (saved id, file-system id, capability fix-ups, the user record), the
// 16-bit conversions and the group lists. A page the test marks
// unreadable shows that a failed copy leaves the credentials as they were.
#include <quarn/identity.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/user.h>
#include <quarn/user_namespace.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include "host_shims.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>
#include "fake_user_copy.h"

namespace {

// Runs the calls that change and report user and group ids on one fake current task, whose
// credentials the tests set directly. A test picks its start with be_user or be_root, makes a
// call, and compares the ids, capabilities, user record or group list left in the task. SetUp
// takes a reference and a process on root_user for that task; TearDown gives them back and fails
// if a process or a group list is left over. The closing tests use no task: they check the 16-bit
// conversions and, through recording fakes, what the 16-bit ownership calls pass on.
constexpr u32 no_id = (u32)-1;
unsigned long nproc_limit = RLIM_INFINITY;
// Goes up with each __kmalloc and down with each kfree of a non-null pointer, so anything but zero
// at the end of a test is a leak or a double free.
long allocations_live;

} // namespace

// The process ids live in their own test; these ids come from tasks without them.
extern "C" int pid_vnr(struct pid *pid) { return 0; }
extern "C" int task_rlimit(struct task_struct *p, unsigned int resource, unsigned long *cur, unsigned long *max)
{
	*cur = *max = resource == RLIMIT_NPROC ? nproc_limit : RLIM_INFINITY;
	return 0;
}
extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
	allocations_live++;
	void *p = malloc(size);
	__builtin_memset(p, (flags & __GFP_ZERO) ? 0 : 0x5a, size); // no read of what was never written
	return p;
}
extern "C" void kfree(const void *p)
{
	if (!p)
		return;
	allocations_live--;
	free((void *)p);
}

namespace {

struct ids {
	u32 uid, euid, suid, fsuid;
};

ids uids_of(const struct task_struct &t) { return {t.uid, t.euid, t.suid, t.fsuid}; }
bool operator==(const ids &a, const ids &b)
{
	return a.uid == b.uid && a.euid == b.euid && a.suid == b.suid && a.fsuid == b.fsuid;
}
// Failed comparisons print through this, in the order real, effective, saved and file-system uid.
std::ostream &operator<<(std::ostream &o, const ids &i)
{
	return o << i.uid << "/" << i.euid << "/" << i.suid << "/" << i.fsuid;
}

struct identity_fixture : testing::Test {
	// gtest builds a new fixture object for each test, so the task starts zeroed, with no flags
	// and no group list left from the test before.
	struct task_struct me{};

	static void SetUpTestSuite() { ASSERT_EQ(uid_cache_init(), 0); }
	static void TearDownTestSuite() { hlist_del_init(&root_user.uidhash_node); }

	void SetUp() override
	{
		// The table is cut back to its name and then completed, before security_ops points at it,
		// so no hook set earlier carries over.
		default_security_ops = {.name = "default"};
		security_fixup_ops(&default_security_ops);
		security_ops = &default_security_ops;
		nproc_limit = RLIM_INFINITY;
		allocations_live = 0;
		host_log.clear();
		spin_lock_init(&me.alloc_lock);
		me.user = &root_user;
		// The task holds one reference and counts as one process on its record; a call that moves
		// it to another user gives both up.
		atomic_inc(&root_user.count);
		atomic_inc(&root_user.processes);
		host_pda.pcurrent = &me;
	}
	void TearDown() override
	{
		put_group_info(me.group_info);
		me.group_info = nullptr;
		// Both branches leave root_user's count as SetUp found it. A task still on root_user drops
		// the reference SetUp took. A task that moved has lost that one already, and switch_uid
		// takes over a reference from its caller, so none is taken before the call and none
		// dropped after it.
		if (me.user != &root_user)
			switch_uid(&root_user);
		else
			free_uid(&root_user);
		// Undoes the process counted by SetUp or, after a move, by the switch_uid above.
		atomic_dec(&root_user.processes);
		host_pda.pcurrent = &init_task;
		EXPECT_EQ(atomic_read(&root_user.processes), 1) << "a user record kept a process";
		EXPECT_EQ(allocations_live, 0) << "a group list leaked";
	}

	// A task of an ordinary user: no capabilities at all.
	void be_user(u32 uid, u32 euid, u32 suid)
	{
		me.uid = uid;
		me.euid = me.fsuid = euid;
		me.suid = suid;
		me.gid = me.egid = me.sgid = me.fsgid = 100;
		// Without capabilities a call can succeed only on ids the task already holds.
		me.cap_effective = me.cap_permitted = me.cap_inheritable = __cap_empty_set;
		me.cap_bset = __cap_full_set;
	}
	// The boot task's credentials.
	void be_root()
	{
		me.uid = me.euid = me.suid = me.fsuid = 0;
		me.gid = me.egid = me.sgid = me.fsgid = 0;
		me.cap_effective = __cap_init_eff_set;
		me.cap_permitted = me.cap_bset = __cap_full_set;
		me.cap_inheritable = __cap_empty_set;
	}
};

TEST_F(identity_fixture, setuid_takes_the_saved_then_the_real_uid_but_no_other)
{
	be_user(1000, 1000, 2000);
	// The steps build on one another. The real uid 1000 and the saved uid 2000 never change, so
	// the effective uid can go to 2000 and back, and the refused steps expect the ids the second
	// one left.
	struct step {
		u32 uid;
		long result;
		ids after;
	} steps[] = {
		{2000, 0, {1000, 2000, 2000, 2000}},
		{1000, 0, {1000, 1000, 2000, 1000}},
		{5, -EPERM, {1000, 1000, 2000, 1000}},
		{no_id, -EPERM, {1000, 1000, 2000, 1000}},
	};
	for (const step &s : steps) {
		EXPECT_EQ(sys_setuid(s.uid), s.result) << "setuid(" << s.uid << ")";
		EXPECT_EQ(uids_of(me), s.after) << "after setuid(" << s.uid << ")";
	}
	EXPECT_EQ(me.user, &root_user) << "no privileged change, no record switch";
	EXPECT_FALSE(me.flags & TASK_USED_SUPERPRIV);
}

TEST_F(identity_fixture, unprivileged_changers_accept_only_held_ids)
{
	// Each call is wrapped in a function so that it runs only after be_user has reset the ids. The
	// saved uid follows the new effective uid when the real uid is set, or when the effective uid
	// is set to something other than the old real one: setreuid(-1, 1002) saves 1002, but
	// setreuid(-1, 1000) keeps it. setfsuid returns the old id, 1001, whether it accepts or
	// refuses, so only the last column tells the two apart.
	struct row {
		const char *call;
		long (*fn)();
		long result;
		ids after;
	} rows[] = {
		{"setreuid(-1, -1)", [] { return sys_setreuid(no_id, no_id); }, 0, {1000, 1001, 1002, 1001}},
		{"setreuid(1001, -1)", [] { return sys_setreuid(1001, no_id); }, 0, {1001, 1001, 1001, 1001}},
		{"setreuid(-1, 1002)", [] { return sys_setreuid(no_id, 1002); }, 0, {1000, 1002, 1002, 1002}},
		{"setreuid(-1, 1000)", [] { return sys_setreuid(no_id, 1000); }, 0, {1000, 1000, 1002, 1000}},
		{"setreuid(1002, -1)", [] { return sys_setreuid(1002, no_id); }, -EPERM, {1000, 1001, 1002, 1001}},
		{"setreuid(-1, 7)", [] { return sys_setreuid(no_id, 7); }, -EPERM, {1000, 1001, 1002, 1001}},
		{"setresuid(1002, 1000, 1001)", [] { return sys_setresuid(1002, 1000, 1001); }, 0,
		 {1002, 1000, 1001, 1000}},
		{"setresuid(-1, -1, -1)", [] { return sys_setresuid(no_id, no_id, no_id); }, 0, {1000, 1001, 1002, 1001}},
		{"setresuid(-1, 7, -1)", [] { return sys_setresuid(no_id, 7, no_id); }, -EPERM, {1000, 1001, 1002, 1001}},
		{"setfsuid(1002)", [] { return sys_setfsuid(1002); }, 1001, {1000, 1001, 1002, 1002}},
		{"setfsuid(-1)", [] { return sys_setfsuid(no_id); }, 1001, {1000, 1001, 1002, 1001}},
		{"setfsuid(7)", [] { return sys_setfsuid(7); }, 1001, {1000, 1001, 1002, 1001}},
	};
	for (const row &r : rows) {
		be_user(1000, 1001, 1002);
		EXPECT_EQ(r.fn(), r.result) << r.call;
		EXPECT_EQ(uids_of(me), r.after) << r.call;
		// A new real uid may have moved the task to another record. The next row must start on
		// root_user, and as the task goes on holding it, the reference that switch_uid takes over
		// is taken first.
		if (me.user != &root_user) {
			atomic_inc(&root_user.count);
			switch_uid(&root_user);
		}
	}
}

TEST_F(identity_fixture, setgid_unprivileged_changes_only_effective_and_fs_gids)
{
	be_user(1000, 1000, 1000);
	// Three different ids show which of them setgid accepts: 30 is the saved one, and once it is
	// effective, 20 is held nowhere.
	me.gid = 10, me.egid = me.fsgid = 20, me.sgid = 30;
	EXPECT_EQ(sys_setgid(30), 0);
	EXPECT_EQ(me.gid, 10u);
	EXPECT_EQ(me.egid, 30u);
	EXPECT_EQ(me.fsgid, 30u);
	EXPECT_EQ(me.sgid, 30u);
	EXPECT_EQ(sys_setgid(20), -EPERM) << "the old effective gid is neither real nor saved";
	EXPECT_EQ(me.egid, 30u);
	EXPECT_EQ(sys_setfsgid(99), 30) << "refused: the old id, unchanged";
	EXPECT_EQ(me.fsgid, 30u);
}

TEST_F(identity_fixture, root_becoming_a_user_moves_record_and_loses_its_capabilities)
{
	be_root();
	ASSERT_EQ(sys_setresuid(1000, 1000, 1000), 0);
	EXPECT_EQ(uids_of(me), (ids{1000, 1000, 1000, 1000}));
	ASSERT_NE(me.user, &root_user);
	EXPECT_EQ(me.user->uid, 1000u);
	// The new record counts this task as its only process.
	EXPECT_EQ(atomic_read(&me.user->processes), 1);
	// The real, effective and saved uids have all left 0, which empties both sets. Had CAP_SETUID
	// survived, the setuid(0) below would succeed.
	EXPECT_TRUE(cap_isclear(me.cap_permitted));
	EXPECT_TRUE(cap_isclear(me.cap_effective));
	EXPECT_TRUE(me.flags & TASK_USED_SUPERPRIV);
	EXPECT_EQ(sys_setuid(0), -EPERM) << "no way back";
}

TEST_F(identity_fixture, fs_uid_leaving_root_drops_only_file_capabilities)
{
	be_root();
	ASSERT_TRUE(cap_raised(me.cap_effective, CAP_CHOWN));
	EXPECT_EQ(sys_setfsuid(1000), 0);
	EXPECT_EQ(me.fsuid, 1000u);
	// Only the file-system uid left 0. CAP_CHOWN concerns files and goes with it, CAP_KILL does
	// not and stays.
	EXPECT_FALSE(cap_raised(me.cap_effective, CAP_CHOWN));
	EXPECT_TRUE(cap_raised(me.cap_effective, CAP_KILL));
	EXPECT_EQ(sys_setfsuid(0), 1000);
	EXPECT_TRUE(cap_raised(me.cap_effective, CAP_CHOWN)) << "back to root, back from the permitted set";
}

TEST_F(identity_fixture, process_limit_of_the_new_user_refuses_and_changes_nothing)
{
	be_root();
	// The test holds its own reference, so the record outlives the refused call and its count can
	// be compared; the free_uid at the end drops it.
	struct user_struct *other = alloc_uid(&init_user_ns, 1000);
	ASSERT_NE(other, nullptr);
	atomic_set(&other->processes, 3);
	// The limit is reached, not passed, when the user has as many processes as allowed: 3 of 3
	// refuses one more, while 3 of 4 lets the task in as the fourth.
	nproc_limit = 3;
	int refs = atomic_read(&other->count);
	EXPECT_EQ(sys_setuid(1000), -EAGAIN);
	EXPECT_EQ(uids_of(me), (ids{0, 0, 0, 0}));
	EXPECT_EQ(me.user, &root_user);
	EXPECT_EQ(atomic_read(&other->count), refs) << "the refused record's reference was dropped";
	EXPECT_TRUE(cap_raised(me.cap_effective, CAP_SETUID));

	nproc_limit = 4;
	EXPECT_EQ(sys_setuid(1000), 0);
	EXPECT_EQ(me.user, other);
	EXPECT_EQ(atomic_read(&other->processes), 4);
	// Removes the three invented processes and leaves the one this task really counts for, which
	// TearDown's switch takes away.
	atomic_set(&other->processes, 1);
	free_uid(other);
}

TEST_F(identity_fixture, getresuid_stops_at_the_first_unwritable_address)
{
	be_user(1000, 1001, 1002);
	u32 r = 0, s = 0;
	// The ids are written in the order real, effective, saved, so the fault on the second leaves
	// the first stored and the third untouched.
	EXPECT_EQ(sys_getresuid(user_out<u32>(&r), user_out<u32>((u32 *)bad_page), user_out<u32>(&s)), -EFAULT);
	EXPECT_EQ(r, 1000u);
	EXPECT_EQ(s, 0u);
	u32 e = 0;
	EXPECT_EQ(sys_getresuid(user_out<u32>(&r), user_out<u32>(&e), user_out<u32>(&s)), 0);
	EXPECT_EQ(e, 1001u);
	EXPECT_EQ(s, 1002u);
}

TEST_F(identity_fixture, sixteen_bit_forms_keep_minus_one_and_report_overflow_ids)
{
	be_user(70000, 1000, 65535);
	EXPECT_EQ(sys_getuid16(), 65534);
	EXPECT_EQ(sys_geteuid16(), 1000);
	old_uid_t r, e, s;
	ASSERT_EQ(sys_getresuid16(user_out<old_uid_t>(&r), user_out<old_uid_t>(&e), user_out<old_uid_t>(&s)), 0);
	EXPECT_EQ(r, 65534);
	EXPECT_EQ(e, 1000);
	EXPECT_EQ(s, 65535) << "fits 16 bits, reported as it is";

	// 0xffff leaves an id alone, it is not the 16-bit id 65535.
	EXPECT_EQ(sys_setresuid16(0xffff, 0xffff, 0xffff), 0);
	EXPECT_EQ(uids_of(me), (ids{70000, 1000, 65535, 1000}));
	// The saved uid is 65535, so a call that took 0xffff for that number would be allowed.
	EXPECT_EQ(sys_setuid16(0xffff), -EPERM) << "setuid(-1): -1 is nobody's id";

	me.gid = 70001, me.egid = 5;
	EXPECT_EQ(sys_getgid16(), 65534);
	EXPECT_EQ(sys_getegid16(), 5);
}

// Asks with size 0 for the number of groups, then fetches that many; an error or no groups gives
// an empty list.
std::vector<u32> groups_of_current()
{
	long n = sys_getgroups(0, user_out<u32>(nullptr));
	std::vector<u32> out(n > 0 ? n : 0);
	if (n > 0) {
		EXPECT_EQ(sys_getgroups((int)n, user_out<u32>(out.data())), n);
	}
	return out;
}

TEST_F(identity_fixture, setgroups_sorts_across_blocks_and_membership_finds_each)
{
	be_root();
	// The counts sit on both sides of two bounds: 32 ids fit the block inside the group_info, and
	// a block holds 1024. An empty list still has one block, and 2049 ids need (2049 + 1023) /
	// 1024 = 3.
	for (int count : {0, 1, 32, 33, 1024, 1025, 2049}) {
		std::vector<u32> list;
		for (int i = 0; i < count; i++)
			list.push_back(0xfffffff0u - 7u * i); // descending, high ids: sorting is unsigned
		ASSERT_EQ(sys_setgroups(count, user_in<u32>(list.data())), 0) << count;
		ASSERT_NE(me.group_info, nullptr);
		EXPECT_EQ(me.group_info->nblocks, count ? (count + 1023) / 1024 : 1) << count;
		EXPECT_EQ(me.group_info->blocks[0] == me.group_info->small_block, count <= 32) << count;
		std::vector<u32> got = groups_of_current();
		std::vector<u32> want(list.rbegin(), list.rend());
		EXPECT_EQ(got, want) << count << " groups";
		// 1 is not in the list, so the ids below must be found by the search and not by a match
		// with the task's own gid.
		me.fsgid = me.egid = 1;
		for (u32 g : list)
			ASSERT_TRUE(in_group_p(g) && in_egroup_p(g)) << g << " of " << count;
		// One above the largest id in the list, with 2 below the smallest: the search has to end
		// properly at both ends, and also when the list is empty.
		EXPECT_FALSE(in_group_p(0xfffffff1u)) << count;
		EXPECT_FALSE(in_group_p(2)) << count;
		EXPECT_TRUE(in_group_p(1)) << "the fs gid is always a member";
	}
}

TEST_F(identity_fixture, group_list_limits_and_faults_leave_the_list_alone)
{
	be_root();
	u32 three[] = {30, 10, 20};
	ASSERT_EQ(sys_setgroups(3, user_in<u32>(three)), 0);
	struct group_info *installed = me.group_info;

	EXPECT_EQ(sys_setgroups(65537, user_in<u32>(three)), -EINVAL);
	EXPECT_EQ(sys_setgroups(-1, user_in<u32>(three)), -EINVAL) << "a negative size is a huge one";
	EXPECT_EQ(sys_setgroups(3, user_in<u32>((u32 *)bad_page)), -EFAULT);
	// The same pointer shows that the old list was not even replaced by an equal one.
	EXPECT_EQ(me.group_info, installed);
	EXPECT_EQ(allocations_live, 1) << "the refused list was freed";

	u32 out[3] = {};
	EXPECT_EQ(sys_getgroups(0, user_out<u32>((u32 *)bad_page)), 3) << "size 0 touches no memory";
	EXPECT_EQ(sys_getgroups(-1, user_out<u32>(out)), -EINVAL);
	// A buffer too small for the list is refused, not filled with a part of it.
	EXPECT_EQ(sys_getgroups(2, user_out<u32>(out)), -EINVAL);
	EXPECT_EQ(sys_getgroups(3, user_out<u32>((u32 *)bad_page)), -EFAULT);
	EXPECT_EQ(sys_getgroups(3, user_out<u32>(out)), 3);
	EXPECT_EQ(out[0], 10u);
	EXPECT_EQ(out[2], 30u);

	be_user(1000, 1000, 1000);
	EXPECT_EQ(sys_setgroups(1, user_in<u32>(three)), -EPERM);
	EXPECT_EQ(sys_setgroups16(1, user_in<old_gid_t>((old_gid_t *)three)), -EPERM);
	EXPECT_EQ(me.group_info, installed);
}

TEST_F(identity_fixture, sixteen_bit_group_lists_convert_each_entry)
{
	be_root();
	old_gid_t in[] = {7, 0xffff, 3};
	ASSERT_EQ(sys_setgroups16(3, user_in<old_gid_t>(in)), 0);
	// 0xffff widens to -1, the largest unsigned id, and so sorts last.
	EXPECT_EQ(groups_of_current(), (std::vector<u32>{3, 7, no_id}));
	u32 wide[] = {70000, 5};
	ASSERT_EQ(sys_setgroups(2, user_in<u32>(wide)), 0);
	old_gid_t out[2];
	ASSERT_EQ(sys_getgroups16(2, user_out<old_gid_t>(out)), 2);
	EXPECT_EQ(out[0], 5);
	EXPECT_EQ(out[1], 65534);
}

} // namespace

namespace {
// What the ownership changes of the file layer were asked.
struct chown_call {
	std::string how;
	u32 user, group;
	bool operator==(const chown_call &) const = default;
};
std::vector<chown_call> calls;
} // namespace

extern "C" {
// The fakes record the names, which the host tests pass as host strings.
long sys_chown(user_in<char> filename, u32 user, u32 group)
{
	calls.push_back({std::string("chown ") + filename.raw(), user, group});
	return 0;
}
long sys_lchown(user_in<char> filename, u32 user, u32 group)
{
	calls.push_back({std::string("lchown ") + filename.raw(), user, group});
	// The three fakes return different results, so the test can tell that each 16-bit call hands
	// back the one of its own native call.
	return -EPERM;
}
long sys_fchown(unsigned int fd, u32 user, u32 group)
{
	calls.push_back({"fchown " + std::to_string(fd), user, group});
	return -EBADF;
}
}

TEST(uid16, ids_widen_with_only_0xffff_meaning_unchanged)
{
	static const struct {
		u16 id;
		u32 wide;
	} cases[] = {{0, 0}, {1000, 1000}, {0xfffe, 0xfffe}, {0xffff, 0xffffffffu}};
	for (const auto &c : cases) {
		EXPECT_EQ(low2highuid(c.id), c.wide) << c.id;
		EXPECT_EQ(low2highgid(c.id), c.wide) << c.id;
	}
}

TEST(uid16, ids_past_16_bits_narrow_to_the_overflow_id)
{
	// 65535 is the last id that fits. Simply cutting 65536 to 16 bits would give 0, root's id,
	// which is why wider ids become the overflow id.
	static const struct {
		u32 id;
		u16 narrow;
	} cases[] = {{0, 0}, {65535, 65535}, {65536, 65534}, {70000, 65534}, {0xffffffffu, 65534}};
	for (const auto &c : cases) {
		EXPECT_EQ(high2lowuid(c.id), c.narrow) << c.id;
		EXPECT_EQ(high2lowgid(c.id), c.narrow) << c.id;
	}
	// The overflow ids are globals shared with the other tests, so they are put back at the end.
	int saved_uid = overflowuid, saved_gid = overflowgid;
	overflowuid = 99, overflowgid = 98;
	EXPECT_EQ(high2lowuid(70000), 99);
	EXPECT_EQ(high2lowgid(70000), 98) << "each kind has its own overflow id";
	EXPECT_EQ(high2lowuid(1000), 1000);
	overflowuid = saved_uid, overflowgid = saved_gid;
}

TEST(uid16, ownership_changes_reach_the_native_calls_widened_with_their_results)
{
	calls.clear();
	EXPECT_EQ(sys_chown16(user_in<char>("/a"), 1000, 0xffff), 0);
	// 0xfffe is an ordinary id here and passes unchanged, while 0xffff next to it must arrive as
	// -1 in 32 bits.
	EXPECT_EQ(sys_lchown16(user_in<char>("/b"), 0xffff, 0xfffe), -EPERM);
	EXPECT_EQ(sys_fchown16(3, 0, 0), -EBADF);
	EXPECT_EQ(calls, (std::vector<chown_call>{{"chown /a", 1000, 0xffffffffu},
						  {"lchown /b", 0xffffffffu, 0xfffe},
						  {"fchown 3", 0, 0}}));
}
