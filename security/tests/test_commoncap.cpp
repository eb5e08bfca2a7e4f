// The capability rules: who may act on whom, the user-id fix-ups, the
// secure bits and the bounding set through the process-control options,
// and the new credentials at exec.
#include <quarn/security.h>
#include <quarn/sched.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/binfmts.h>
#include <quarn/fs.h>
#include <quarn/mount.h>
#include <quarn/string.h>
#include <gtest/gtest.h>
#include "host_shims.h"
#include "../file_caps.h"
#include <cstring>
#include <string>
#include <vector>

// The commitment check, recording whether the reserve was allowed.
static int commit_cap_sys_admin = -1;
// Stands in for the memory manager's check, so the limit is a fixed 100 pages: 100 passes and 101
// gives -ENOMEM. The mm argument is ignored, which lets a test pass null.
extern "C" int vm_commit_check(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	commit_cap_sys_admin = cap_sys_admin;
	return pages > 100 ? -ENOMEM : 0;
}

namespace {

// An empty list gives the empty set. Numbers from 32 up land in the second word of the set, which
// is why many tests pair CAP_KILL with CAP_MAC_OVERRIDE.
kernel_cap_t caps(std::initializer_list<int> list)
{
	kernel_cap_t c = CAP_EMPTY_SET;
	for (int n : list)
		cap_raise(&c, n);
	return c;
}

// Makes a local task the current one for the length of a test, so the hooks judge "me" while
// "other" plays the target or the parent. Both start as root with the boot capability sets.
struct commoncap_fixture : ::testing::Test {
	struct task_struct me{}, other{};
	struct task_struct *saved_current;
	void SetUp() override
	{
		// Saved before the assertion below can fail: googletest still runs TearDown after a failed
		// SetUp, and TearDown puts this pointer back.
		saved_current = host_pda.pcurrent;
		host_pda.pcurrent = &me;
		ASSERT_EQ(security_init(), 0);
		root(&me);
		root(&other);
	}
	void TearDown() override { host_pda.pcurrent = saved_current; }
	// The effective set is the boot one, which lacks CAP_SETPCAP although permitted is full. Tests
	// that need CAP_SETPCAP must raise it themselves. Group ids are not touched here.
	static void root(struct task_struct *p)
	{
		p->uid = p->euid = p->suid = p->fsuid = 0;
		p->cap_effective = __cap_init_eff_set;
		p->cap_inheritable = __cap_empty_set;
		p->cap_permitted = p->cap_bset = __cap_full_set;
		p->securebits = 0;
	}
	long prctl(int option, unsigned long arg)
	{
		// The hook returns 1 when it has handled the option and leaves the answer in rc. The odd
		// starting value shows up in the caller's comparison if the hook claims an option without
		// writing an answer.
		long rc = 0x5a5a;
		EXPECT_EQ(security_task_prctl(option, arg, 0, 0, 0, &rc), 1) << "option " << option;
		return rc;
	}
};

TEST_F(commoncap_fixture, capable_reads_the_effective_set_only)
{
	me.cap_effective = caps({CAP_KILL, CAP_MAC_OVERRIDE});
	me.cap_permitted = __cap_full_set;
	EXPECT_EQ(cap_capable(&me, CAP_KILL), 0);
	EXPECT_EQ(cap_capable(&me, CAP_MAC_OVERRIDE), 0) << "the second word";
	EXPECT_EQ(cap_capable(&me, CAP_SYS_ADMIN), -EPERM) << "permitted but not effective";
	EXPECT_EQ(cap_capable(&me, CAP_LAST_CAP), -EPERM);
}

// The rule compares permitted sets: the target's must be a subset of the caller's, otherwise
// CAP_SYS_NICE must be in the caller's effective set. The three scheduling hooks must agree on
// every row.
TEST_F(commoncap_fixture, scheduling_another_task_needs_its_privilege_or_cap_sys_nice)
{
	struct row {
		const char *what;
		kernel_cap_t target_permitted, my_permitted, my_effective;
		int result;
	} rows[] = {
		{"target holds less", caps({CAP_KILL}), caps({CAP_KILL, CAP_CHOWN}), CAP_EMPTY_SET, 0},
		{"target holds the same", caps({CAP_KILL}), caps({CAP_KILL}), CAP_EMPTY_SET, 0},
		{"target holds more", caps({CAP_KILL, CAP_CHOWN}), caps({CAP_KILL}), CAP_EMPTY_SET, -EPERM},
		{"more in the second word", caps({CAP_MAC_OVERRIDE}), CAP_EMPTY_SET, CAP_EMPTY_SET, -EPERM},
		{"more, but with CAP_SYS_NICE", caps({CAP_SYS_ADMIN}), CAP_EMPTY_SET, caps({CAP_SYS_NICE}), 0},
	};
	for (const auto &r : rows) {
		other.cap_permitted = r.target_permitted;
		me.cap_permitted = r.my_permitted;
		me.cap_effective = r.my_effective;
		EXPECT_EQ(security_task_setscheduler(&other, 0, nullptr), r.result) << r.what;
		EXPECT_EQ(security_task_setnice(&other, 5), r.result) << r.what;
		EXPECT_EQ(security_task_setioprio(&other, 1), r.result) << r.what;
		// No row gives the caller CAP_SYS_PTRACE, so the subset test alone decides here. In the
		// last row the target holds CAP_SYS_ADMIN and the caller permits nothing: scheduling
		// passes through CAP_SYS_NICE, tracing is refused.
		EXPECT_EQ(security_ptrace_may_access(&other, 0),
			  cap_issubset(r.target_permitted, r.my_permitted) ? 0 : -EPERM)
			<< r.what << ": tracing asks CAP_SYS_PTRACE instead";
	}
	// A full target against an empty caller fails the subset test for certain, so the success
	// below can only come from CAP_SYS_PTRACE.
	other.cap_permitted = __cap_full_set;
	me.cap_permitted = __cap_empty_set;
	me.cap_effective = caps({CAP_SYS_PTRACE});
	EXPECT_EQ(security_ptrace_may_access(&other, 0), 0);
	// Being traced: the parent must hold what the caller holds, or CAP_SYS_PTRACE.
	me.cap_permitted = caps({CAP_KILL});
	other.cap_permitted = __cap_empty_set;
	// The roles are now swapped, with "other" as the parent. It still has the boot effective set,
	// which must be emptied or the parent could pass on a capability instead of failing the subset
	// test.
	other.cap_effective = __cap_empty_set;
	EXPECT_EQ(security_ptrace_traceme(&other), -EPERM);
	other.cap_effective = caps({CAP_SYS_PTRACE});
	EXPECT_EQ(security_ptrace_traceme(&other), 0);
}

TEST_F(commoncap_fixture, log_clock_and_attribute_checks)
{
	me.cap_effective = __cap_empty_set;
	for (int type : {3, 10})
		EXPECT_EQ(security_syslog(type), 0) << "type " << type << " is free";
	for (int type : {0, 2, 4, 5, 8, 9})
		EXPECT_EQ(security_syslog(type), -EPERM) << "type " << type;
	EXPECT_EQ(security_settime(nullptr, nullptr), -EPERM);

	struct row {
		const char *name;
		// The prefix that counts is "security." with its dot: the bare prefix already needs
		// CAP_SYS_ADMIN, while "securityx" is free. Only the exact capability attribute asks for
		// CAP_SETFCAP.
		int needs; // -1: free
	} rows[] = {
		{"security.capability", CAP_SETFCAP},
		{"security.other", CAP_SYS_ADMIN},
		{"security.", CAP_SYS_ADMIN},
		{"user.comment", -1},
		{"securityx", -1},
	};
	for (const auto &r : rows) {
		// The previous row leaves a capability raised, so the set is emptied again before the
		// refusals are checked.
		me.cap_effective = __cap_empty_set;
		int want = r.needs < 0 ? 0 : -EPERM;
		EXPECT_EQ(security_inode_setxattr(nullptr, r.name, nullptr, 0, 0), want) << r.name;
		EXPECT_EQ(security_inode_removexattr(nullptr, r.name), want) << r.name;
		if (r.needs >= 0) {
			// The other capability does not do.
			me.cap_effective = caps({r.needs == CAP_SETFCAP ? CAP_SYS_ADMIN : CAP_SETFCAP});
			EXPECT_EQ(security_inode_setxattr(nullptr, r.name, nullptr, 0, 0), -EPERM) << r.name;
			me.cap_effective = caps({r.needs});
			EXPECT_EQ(security_inode_setxattr(nullptr, r.name, nullptr, 0, 0), 0) << r.name;
			EXPECT_EQ(security_inode_removexattr(nullptr, r.name), 0) << r.name;
		}
	}
	me.cap_effective = caps({CAP_SYS_ADMIN, CAP_SYS_TIME});
	EXPECT_EQ(security_syslog(2), 0);
	EXPECT_EQ(security_settime(nullptr, nullptr), 0);
}

TEST_F(commoncap_fixture, capset_stays_within_what_the_caller_may_give_itself)
{
	// All three requested sets are empty, so the request gains nothing; it is refused purely
	// because the target is not the caller.
	kernel_cap_t e = CAP_EMPTY_SET, i = CAP_EMPTY_SET, p = CAP_EMPTY_SET;
	EXPECT_EQ(security_capset_check(&other, &e, &i, &p), -EPERM) << "another task";
	me.cap_effective = caps({CAP_KILL});
	me.cap_permitted = caps({CAP_KILL, CAP_CHOWN});
	me.cap_inheritable = __cap_empty_set;
	// The new effective set is measured against the new permitted set, not the old one. In the
	// third row the caller does hold CAP_KILL, but it asks for permitted {CAP_CHOWN} and effective
	// {CAP_KILL}, so it is refused.
	struct row {
		const char *what;
		kernel_cap_t e, i, p;
		int result;
	} rows[] = {
		{"dropping", CAP_EMPTY_SET, CAP_EMPTY_SET, caps({CAP_KILL}), 0},
		{"effective within permitted", caps({CAP_CHOWN}), CAP_EMPTY_SET, caps({CAP_CHOWN}), 0},
		{"effective beyond permitted", caps({CAP_KILL}), CAP_EMPTY_SET, caps({CAP_CHOWN}), -EPERM},
		{"permitted beyond the old", CAP_EMPTY_SET, CAP_EMPTY_SET, caps({CAP_SYS_ADMIN}), -EPERM},
		{"inheritable from permitted", CAP_EMPTY_SET, caps({CAP_CHOWN}), CAP_EMPTY_SET, 0},
		{"inheritable beyond permitted", CAP_EMPTY_SET, caps({CAP_SYS_ADMIN}), CAP_EMPTY_SET, -EPERM},
	};
	for (const auto &r : rows) {
		e = r.e, i = r.i, p = r.p;
		EXPECT_EQ(security_capset_check(&me, &e, &i, &p), r.result) << r.what;
	}
	// CAP_SETPCAP lifts the permitted bound on inheritable, not the bounding set.
	me.cap_effective = caps({CAP_SETPCAP});
	e = p = CAP_EMPTY_SET;
	// CAP_SYS_ADMIN is outside the caller's permitted {CAP_KILL, CAP_CHOWN}. It passes while the
	// bounding set is full and fails once it is lowered there, with CAP_SETPCAP held both times.
	i = caps({CAP_SYS_ADMIN});
	EXPECT_EQ(security_capset_check(&me, &e, &i, &p), 0);
	cap_lower(&me.cap_bset, CAP_SYS_ADMIN);
	EXPECT_EQ(security_capset_check(&me, &e, &i, &p), -EPERM);

	e = caps({CAP_KILL});
	i = caps({CAP_CHOWN});
	p = caps({CAP_KILL});
	security_capset_set(&me, &e, &i, &p);
	EXPECT_TRUE(cap_equal(me.cap_effective, e) && cap_equal(me.cap_inheritable, i) &&
		    cap_equal(me.cap_permitted, p));
	// Left uninitialised, so the comparison below holds only if the hook fills in all three.
	kernel_cap_t ge, gi, gp;
	EXPECT_EQ(security_capget(&me, &ge, &gi, &gp), 0);
	EXPECT_TRUE(cap_equal(ge, e) && cap_equal(gi, i) && cap_equal(gp, p));
}

TEST_F(commoncap_fixture, user_id_changes_move_the_capabilities)
{
	const kernel_cap_t full = __cap_full_set, init_eff = __cap_init_eff_set;
	struct row {
		const char *what;
		unsigned int securebits;
		// The hook runs after the ids have changed: the new ones are already in the task and the
		// old ones come as arguments. Permitted is lost only when none of the three is 0 any more,
		// while effective is lost as soon as euid leaves 0.
		u32 uid, euid, suid; // after the change, from all 0
		int kind;
		kernel_cap_t effective, permitted;
	} rows[] = {
		{"leaving root entirely", 0, 1000, 1000, 1000, LSM_SETID_RES, CAP_EMPTY_SET, CAP_EMPTY_SET},
		{"keeping a saved root id", 0, 1000, 1000, 0, LSM_SETID_RES, CAP_EMPTY_SET, full},
		{"only the effective id", 0, 0, 1000, 0, LSM_SETID_RE, CAP_EMPTY_SET, full},
		{"one id, kind 1", 0, 1000, 1000, 1000, LSM_SETID_ID, CAP_EMPTY_SET, CAP_EMPTY_SET},
		{"keep-caps keeps permitted", issecure_mask(SECURE_KEEP_CAPS), 1000, 1000, 1000, LSM_SETID_RES,
		 CAP_EMPTY_SET, full},
		{"no fix-up at all", issecure_mask(SECURE_NO_SETUID_FIXUP), 1000, 1000, 1000, LSM_SETID_RES, init_eff,
		 full},
	};
	for (const auto &r : rows) {
		// A row may empty the sets and sets its own secure bits, so every row starts again from
		// full root.
		root(&me);
		me.securebits = r.securebits;
		me.uid = r.uid, me.euid = r.euid, me.suid = r.suid;
		EXPECT_EQ(security_task_post_setuid(0, 0, 0, r.kind), 0) << r.what;
		EXPECT_TRUE(cap_equal(me.cap_effective, r.effective)) << r.what;
		EXPECT_TRUE(cap_equal(me.cap_permitted, r.permitted)) << r.what;
	}
	// Back to effective root: the effective set becomes the permitted one.
	root(&me);
	me.cap_effective = __cap_empty_set;
	me.cap_permitted = caps({CAP_KILL});
	// The old effective id is 1000 and the task now has 0. The result is {CAP_KILL}, the permitted
	// set, which shows that regaining root does not hand out the boot set.
	EXPECT_EQ(security_task_post_setuid(0, 1000, 0, LSM_SETID_RE), 0);
	EXPECT_TRUE(cap_equal(me.cap_effective, caps({CAP_KILL})));

	root(&me);
	EXPECT_EQ(security_task_post_setuid(0, 0, 0, 3), -EINVAL);
	EXPECT_TRUE(cap_equal(me.cap_effective, __cap_init_eff_set)) << "a bad kind changes nothing";
}

// Only the file-system capabilities move with fsuid, and only in the effective set. Permitted
// keeps them, and that is where they come back from when fsuid returns to 0.
TEST_F(commoncap_fixture, fs_uid_0_to_1000_drops_cap_chown_keeps_cap_kill)
{
	me.fsuid = 1000;
	EXPECT_EQ(security_task_post_setuid(0, 0, 0, LSM_SETID_FS), 0);
	for (int n : {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_FSETID, CAP_IMMUTABLE,
		      CAP_MKNOD, CAP_MAC_OVERRIDE})
		EXPECT_FALSE(cap_raised(me.cap_effective, n)) << "capability " << n;
	EXPECT_TRUE(cap_raised(me.cap_effective, CAP_KILL));
	EXPECT_TRUE(cap_raised(me.cap_effective, CAP_SYS_ADMIN));

	// Back to 0: only what is permitted returns.
	cap_lower(&me.cap_permitted, CAP_MKNOD);
	me.fsuid = 0;
	EXPECT_EQ(security_task_post_setuid(1000, 0, 0, LSM_SETID_FS), 0);
	EXPECT_TRUE(cap_raised(me.cap_effective, CAP_CHOWN));
	EXPECT_TRUE(cap_raised(me.cap_effective, CAP_MAC_OVERRIDE));
	EXPECT_FALSE(cap_raised(me.cap_effective, CAP_MKNOD));
	// CAP_SETPCAP is permitted but was not effective at the start. Copying the whole permitted set
	// would raise it, so this tells a selective restore from a plain copy.
	EXPECT_FALSE(cap_raised(me.cap_effective, CAP_SETPCAP)) << "not a file-system capability";
}

TEST_F(commoncap_fixture, bounding_set_options)
{
	EXPECT_EQ(prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN), 1);
	EXPECT_EQ(prctl(PR_CAPBSET_READ, CAP_LAST_CAP), 1);
	// 34 is one past CAP_LAST_CAP, the first number to be refused. The all-ones value below must
	// be refused too, and not be taken as a negative index.
	EXPECT_EQ(prctl(PR_CAPBSET_READ, 34), -EINVAL);
	EXPECT_EQ(prctl(PR_CAPBSET_READ, (unsigned long)-1), -EINVAL);

	EXPECT_EQ(prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN), -EPERM) << "the boot set lacks CAP_SETPCAP";
	EXPECT_EQ(prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN), 1);
	// Raised before the out-of-range drop, so that -EINVAL there comes from the number and not
	// from missing privilege.
	cap_raise(&me.cap_effective, CAP_SETPCAP);
	EXPECT_EQ(prctl(PR_CAPBSET_DROP, 34), -EINVAL);
	EXPECT_EQ(prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN), 0);
	EXPECT_EQ(prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN), 0);
	EXPECT_TRUE(cap_raised(me.cap_effective, CAP_SYS_ADMIN)) << "only the bounding set changes";

	// A return of 0 means the option was not handled. In that case rc must be left alone, so it
	// still holds its starting value.
	long rc = 0x5a5a;
	EXPECT_EQ(security_task_prctl(15, 0, 0, 0, 0, &rc), 0) << "not an option of these rules";
	EXPECT_EQ(rc, 0x5a5a);
}

TEST_F(commoncap_fixture, securebits_0x3f_then_any_change_fails)
{
	EXPECT_EQ(prctl(PR_SET_SECUREBITS, 0x3f), -EPERM) << "without CAP_SETPCAP";
	EXPECT_EQ(me.securebits, 0u);
	cap_raise(&me.cap_effective, CAP_SETPCAP);
	EXPECT_EQ(prctl(PR_SET_SECUREBITS, 0x40), -EPERM) << "an unknown bit";
	EXPECT_EQ(prctl(PR_SET_SECUREBITS, 0x3f), 0);
	EXPECT_EQ(prctl(PR_GET_SECUREBITS, 0), 0x3f);
	// With all six bits on, 0x15 would release the three locks, 0x2a would turn off the three
	// switches, 0x3e clears one switch, 0x1f clears the keep-caps lock and 0x7f adds an unknown
	// bit. CAP_SETPCAP is held throughout, so the locks alone cause the refusals.
	for (unsigned long bits : {0x0ul, 0x15ul, 0x2aul, 0x3eul, 0x1ful, 0x7ful})
		EXPECT_EQ(prctl(PR_SET_SECUREBITS, bits), -EPERM) << std::hex << bits;
	EXPECT_EQ(prctl(PR_SET_SECUREBITS, 0x3f), 0) << "no change is no change";
	EXPECT_EQ(prctl(PR_SET_KEEPCAPS, 0), -EPERM) << "keep-caps is locked";
	EXPECT_EQ(me.securebits, 0x3fu);

	// A lock holds its switch where it is, off as well as on.
	me.securebits = issecure_mask(SECURE_NOROOT_LOCKED);
	// The lock is bit 1 and its switch bit 0. 0x3 would turn the locked switch on and is refused;
	// 0x6 keeps bits 0 and 1 as they are and only adds bit 2, so it passes. 0x4 would then clear
	// the lock.
	EXPECT_EQ(prctl(PR_SET_SECUREBITS, 0x3), -EPERM);
	EXPECT_EQ(prctl(PR_SET_SECUREBITS, 0x6), 0);
	EXPECT_EQ(prctl(PR_SET_SECUREBITS, 0x4), -EPERM) << "a lock cannot be released";
}

// Runs with the boot effective set, so it also shows that this switch, unlike PR_SET_SECUREBITS,
// needs no CAP_SETPCAP. Values other than 0 and 1 are refused.
TEST_F(commoncap_fixture, keep_caps_option)
{
	EXPECT_EQ(prctl(PR_GET_KEEPCAPS, 0), 0);
	EXPECT_EQ(prctl(PR_SET_KEEPCAPS, 2), -EINVAL);
	EXPECT_EQ(prctl(PR_SET_KEEPCAPS, 1), 0);
	EXPECT_EQ(prctl(PR_GET_KEEPCAPS, 0), 1);
	EXPECT_EQ(me.securebits, issecure_mask(SECURE_KEEP_CAPS));
	EXPECT_EQ(prctl(PR_SET_KEEPCAPS, 0), 0);
	EXPECT_EQ(me.securebits, 0u);
}

TEST_F(commoncap_fixture, reparent_to_init_gives_the_boot_sets)
{
	// Starts from sets that differ from the boot ones, and with every secure bit locked, so an
	// unchanged field shows. The locks bind the process-control options, not this reset.
	other.cap_effective = other.cap_inheritable = other.cap_permitted = caps({CAP_KILL});
	other.securebits = 0x3f;
	security_task_reparent_to_init(&other);
	EXPECT_TRUE(cap_equal(other.cap_effective, __cap_init_eff_set));
	EXPECT_FALSE(cap_raised(other.cap_effective, CAP_SETPCAP));
	EXPECT_TRUE(cap_isclear(other.cap_inheritable));
	EXPECT_TRUE(cap_equal(other.cap_permitted, __cap_full_set));
	EXPECT_EQ(other.securebits, 0u);
}

// Stored words run: revision and flags, permitted low, inheritable low, then for revision 2
// permitted high and inheritable high. The result is file permitted cut by the bounding set, plus
// file inheritable cut by the caller's inheritable set. In the third row the file offers CAP_KILL
// and CAP_SYS_ADMIN, the caller inherits CAP_KILL, and only CAP_KILL results.
TEST_F(commoncap_fixture, file_capabilities_are_decoded_against_the_callers_sets)
{
	const u32 rev1 = VFS_CAP_REVISION_1, rev2 = VFS_CAP_REVISION_2, eff = VFS_CAP_FLAGS_EFFECTIVE;
	const u32 kill = 1u << CAP_KILL, admin = 1u << CAP_SYS_ADMIN;
	struct row {
		const char *what;
		std::vector<u32> words;
		// 0 means all the words, so five words are passed as 20 bytes and three as 12. Only the
		// 3-byte row, which cuts a word short, sets it.
		int bytes; // of the words, when not all
		kernel_cap_t bset, inheritable;
		int result;
		kernel_cap_t permitted;
		bool effective;
	} rows[] = {
		{"revision 2, effective", {rev2 | eff, kill, 0, 0x1, 0}, 0, CAP_FULL_SET, CAP_EMPTY_SET, 0,
		 caps({CAP_KILL, CAP_MAC_OVERRIDE}), true},
		{"revision 1 leaves the second word empty", {rev1, kill, 0}, 0, CAP_FULL_SET, CAP_FULL_SET, 0,
		 caps({CAP_KILL}), false},
		{"inheritable comes through the caller's inheritable set", {rev2, 0, kill | admin, 0, 0}, 0,
		 CAP_FULL_SET, caps({CAP_KILL}), 0, caps({CAP_KILL}), false},
		{"beyond the bounding set with effective fails", {rev2 | eff, kill | admin, 0, 0, 0}, 0,
		 caps({CAP_KILL}), CAP_EMPTY_SET, -EPERM, CAP_EMPTY_SET, false},
		{"beyond the bounding set without effective is cut silently", {rev2, kill | admin, 0, 0, 0}, 0,
		 caps({CAP_KILL}), CAP_EMPTY_SET, 0, caps({CAP_KILL}), false},
		{"16 bytes", {rev2, kill, 0, 0}, 0, CAP_FULL_SET, CAP_EMPTY_SET, -EINVAL, CAP_EMPTY_SET, false},
		{"revision 1 of 20 bytes", {rev1, kill, 0, 0, 0}, 0, CAP_FULL_SET, CAP_EMPTY_SET, -EINVAL,
		 CAP_EMPTY_SET, false},
		{"unknown revision", {0x03000000, kill, 0, 0, 0}, 0, CAP_FULL_SET, CAP_EMPTY_SET, -EINVAL, CAP_EMPTY_SET,
		 false},
		{"3 bytes", {rev2}, 3, CAP_FULL_SET, CAP_EMPTY_SET, -EINVAL, CAP_EMPTY_SET, false},
	};
	for (const auto &r : rows) {
		host_log.clear();
		me.cap_bset = r.bset;
		me.cap_inheritable = r.inheritable;
		// Both outputs are preloaded with the opposite of an empty or expected result, so a path
		// that returns without writing them is caught, failures included.
		kernel_cap_t permitted = CAP_FULL_SET;
		bool effective = !r.effective;
		int bytes = r.bytes ? r.bytes : (int)(r.words.size() * 4);
		EXPECT_EQ(file_caps_from_value("/bin/prog", r.words.data(), bytes, &permitted, &effective), r.result)
			<< r.what;
		EXPECT_TRUE(cap_equal(permitted, r.permitted))
			<< r.what << ": " << std::hex << permitted.cap[0] << " " << permitted.cap[1];
		EXPECT_EQ(effective, r.effective) << r.what;
		// Only a malformed value is logged, with -22 being -EINVAL. A refusal by the bounding set
		// returns -EPERM and must leave the log empty.
		EXPECT_EQ(host_log, r.result == -EINVAL
					    ? "<5>get_file_caps: cap_from_disk returned -22 for /bin/prog\n"
					    : "")
			<< r.what;
	}

	// A failed read: no attribute or no support means none; other errors stand.
	for (int err : {-ENODATA, -EOPNOTSUPP, -EIO}) {
		// The byte count doubles as the read's error code. With a negative count the data pointer
		// is null and must not be followed, and the outputs are emptied even when -EIO is passed
		// on.
		kernel_cap_t permitted = CAP_FULL_SET;
		bool effective = true;
		EXPECT_EQ(file_caps_from_value("/bin/prog", nullptr, err, &permitted, &effective),
			  err == -EIO ? -EIO : 0)
			<< err;
		EXPECT_TRUE(cap_isclear(permitted) && !effective) << err;
	}
}

// The recorder starts at -1, so a 1 or 0 also proves that the check was reached. The boot set
// holds CAP_SYS_ADMIN, giving 1; CAP_SYS_RAWIO alone gives 0.
TEST_F(commoncap_fixture, commitment_reserve_follows_cap_sys_admin)
{
	EXPECT_EQ(security_vm_enough_memory(10), 0);
	EXPECT_EQ(commit_cap_sys_admin, 1);
	me.cap_effective = caps({CAP_SYS_RAWIO});
	EXPECT_EQ(security_vm_enough_memory_mm(nullptr, 101), -ENOMEM) << "the check's refusal passes through";
	EXPECT_EQ(commit_cap_sys_admin, 0);
}

TEST_F(commoncap_fixture, low_mappings_need_cap_sys_rawio)
{
	unsigned long saved = mmap_min_addr;
	// A global, so it is put back at the end. The limit itself is allowed: 65536 passes with no
	// capability, while 65535 is refused even with CAP_SYS_ADMIN.
	mmap_min_addr = 65536;
	struct row {
		unsigned long addr;
		kernel_cap_t cap;
		int result;
	} rows[] = {
		{65535, caps({CAP_SYS_ADMIN}), -EACCES},
		{0, caps({}), -EACCES},
		{65536, caps({}), 0},
		{4096, caps({CAP_SYS_RAWIO}), 0},
	};
	for (const row &r : rows) {
		me.cap_effective = r.cap;
		EXPECT_EQ(security_file_mmap(nullptr, PROT_READ, PROT_READ, 0, r.addr, 0), r.result) << r.addr;
	}
	mmap_min_addr = saved;
}

} // namespace

// The exec hooks over a program file whose attribute read is faked.
struct exec_fixture : commoncap_fixture {
	// Static because the inode operations are plain function pointers with no fixture to reach.
	// The values therefore outlive a test, and reset() has to clear them.
	static inline std::vector<u32> attr;   // the stored "security.capability", empty: none
	static inline std::string removed;     // the attribute name removexattr was asked for
	// Follows the usual attribute protocol: a null buffer asks for the size, a buffer that is too
	// small gets -ERANGE, and a name other than the capability attribute reads as absent.
	static ssize_t getxattr(struct dentry *, const char *name, void *value, size_t size)
	{
		if (attr.empty() || strcmp(name, XATTR_NAME_CAPS))
			return -ENODATA;
		if (!value)
			return (ssize_t)(attr.size() * 4);
		if (size < attr.size() * 4)
			return -ERANGE;
		memcpy(value, attr.data(), attr.size() * 4);
		return (ssize_t)(attr.size() * 4);
	}
	static int removexattr(struct dentry *, const char *name)
	{
		removed = name;
		return -EIO; // shows the result is passed on
	}
	static constexpr struct inode_operations xattr_ops = {.getxattr = getxattr, .removexattr = removexattr};
	struct vfsmount mnt{};
	struct inode inode{};
	struct dentry dentry{};
	struct file file{};
	struct exec_request req{};
	void SetUp() override
	{
		// The base step must come first, since it makes "me" the current task and sets up the hook
		// table.
		commoncap_fixture::SetUp();
		reset();
	}
	// Also called between rows, because applying credentials changes the task and the request.
	// Clearing the request drops its file pointer, so the chain from request to file, dentry and
	// inode is linked again afterwards.
	void reset()
	{
		root(&me);
		me.pid = 5;
		mnt = {};
		req = {};
		attr.clear();
		removed.clear();
		inode.i_op = &xattr_ops;
		dentry.d_inode = &inode;
		file.f_path.mnt = &mnt;
		file.f_path.dentry = &dentry;
		req.file = &file;
		req.filename = "/bin/prog";
	}
	// As a root task that called setuid(uid), setgid(gid).
	void user(u32 uid, u32 gid)
	{
		me.uid = me.euid = me.suid = me.fsuid = uid;
		me.gid = me.egid = me.sgid = me.fsgid = gid;
		// A nonzero id loses effective and permitted, as after a real setuid. The bounding set
		// stays full, so file capabilities can still be gained at exec.
		if (uid)
			me.cap_effective = me.cap_permitted = __cap_empty_set;
	}
};

TEST_F(exec_fixture, set_id_programs_and_file_capabilities_at_exec)
{
	const u32 rev2_eff = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, time = 1u << CAP_SYS_TIME;
	// The ids in exec_uid and exec_gid are only a request. An unsafe state can hold them back:
	// with a shared context, 1000 asking for 0 stays 1000 with empty sets, while a capable tracer
	// lets it become 0 with full sets.
	struct row {
		const char *what;
		u32 uid, gid;         // the caller's ids
		u32 exec_uid, exec_gid; // as the set-id bits chose them
		std::vector<u32> attr;
		unsigned int securebits, mnt_flags;
		int unsafe, pid;
		u32 euid, egid;       // afterwards
		kernel_cap_t permitted, effective;
		int secure;
	} rows[] = {
		{"a plain program of a user", 1000, 1000, 1000, 1000, {}, 0, 0, 0, 5, 1000, 1000, CAP_EMPTY_SET,
		 CAP_EMPTY_SET, 0},
		{"set-uid root run by a user", 1000, 1000, 0, 1000, {}, 0, 0, 0, 5, 0, 1000, CAP_FULL_SET,
		 CAP_FULL_SET, 1},
		{"set-gid run by a user", 1000, 1000, 1000, 50, {}, 0, 0, 0, 5, 1000, 50, CAP_EMPTY_SET, CAP_EMPTY_SET,
		 1},
		{"set-uid to another user", 1000, 1000, 2000, 1000, {}, 0, 0, 0, 5, 2000, 1000, CAP_EMPTY_SET,
		 CAP_EMPTY_SET, 1},
		{"root runs a plain program", 0, 0, 0, 0, {}, 0, 0, 0, 5, 0, 0, CAP_FULL_SET, CAP_FULL_SET, 0},
		{"file capabilities for a user", 1000, 1000, 1000, 1000, {rev2_eff, time, 0, 0, 0}, 0, 0, 0, 5, 1000,
		 1000, caps({CAP_SYS_TIME}), caps({CAP_SYS_TIME}), 1},
		{"file capabilities on a no-set-id mount", 1000, 1000, 1000, 1000, {rev2_eff, time, 0, 0, 0}, 0,
		 MOUNT_NOSUID, 0, 5, 1000, 1000, CAP_EMPTY_SET, CAP_EMPTY_SET, 0},
		{"a bad attribute gives nothing", 1000, 1000, 1000, 1000, {rev2_eff, time, 0, 0}, 0, 0, 0, 5, 1000, 1000,
		 CAP_EMPTY_SET, CAP_EMPTY_SET, 0},
		{"no-root: set-uid 0 gets its file capabilities only", 1000, 1000, 0, 1000, {rev2_eff, time, 0, 0, 0},
		 issecure_mask(SECURE_NOROOT), 0, 0, 5, 0, 1000, caps({CAP_SYS_TIME}), caps({CAP_SYS_TIME}), 1},
		{"shared context: set-uid root gains nothing", 1000, 1000, 0, 1000, {}, 0, 0, LSM_UNSAFE_SHARE, 5,
		 1000, 1000, CAP_EMPTY_SET, CAP_EMPTY_SET, 1},
		{"a capable tracer does not hold it back", 1000, 1000, 0, 1000, {}, 0, 0, LSM_UNSAFE_PTRACE_CAP, 5, 0,
		 1000, CAP_FULL_SET, CAP_FULL_SET, 1},
	};
	for (const auto &r : rows) {
		reset();
		user(r.uid, r.gid);
		me.pid = r.pid;
		// Keep-caps is turned on in every row so that its removal can be seen: afterwards only the
		// row's own secure bits may remain.
		me.securebits = r.securebits | issecure_mask(SECURE_KEEP_CAPS);
		me.pdeath_signal = 9;
		attr = r.attr;
		mnt.mnt_flags = r.mnt_flags;
		req.exec_uid = r.exec_uid;
		req.exec_gid = r.exec_gid;
		// The order matters: the first hook reads the file's attribute into the request, the
		// second moves the outcome into the task, and the secure-exec question is asked about the
		// result. A malformed attribute does not fail the first step; it just grants nothing.
		ASSERT_EQ(security_bprm_set(&req), 0) << r.what;
		security_bprm_apply_creds(&req, r.unsafe);
		EXPECT_EQ(me.uid, r.uid) << r.what << ": the real id stays";
		EXPECT_EQ(me.gid, r.gid) << r.what;
		EXPECT_TRUE(me.euid == r.euid && me.suid == r.euid && me.fsuid == r.euid) << r.what << ": " << me.euid;
		EXPECT_TRUE(me.egid == r.egid && me.sgid == r.egid && me.fsgid == r.egid) << r.what << ": " << me.egid;
		EXPECT_TRUE(cap_equal(me.cap_permitted, r.permitted)) << r.what << ": " << std::hex << me.cap_permitted.cap[0];
		EXPECT_TRUE(cap_equal(me.cap_effective, r.effective)) << r.what << ": " << std::hex << me.cap_effective.cap[0];
		EXPECT_EQ(security_bprm_secureexec(&req), r.secure) << r.what;
		EXPECT_EQ(me.securebits, r.securebits) << r.what << ": keep-caps goes at every exec";
		// The signal is expected to go by the ids asked for, not those obtained: the
		// shared-context row keeps euid 1000 but asked for 0, so its signal is cleared. For root,
		// full capabilities alone do not count, so a plain program leaves the 9 in place.
		bool changed = r.exec_uid != r.uid || r.exec_gid != r.gid || (r.uid && !cap_isclear(r.permitted));
		EXPECT_EQ(me.pdeath_signal, changed ? 0 : 9) << r.what;
	}
}

// Root with process id 5 comes out of exec with the full effective set, as the table above shows.
// Process 1 must keep the boot set instead, which leaves it without CAP_SETPCAP.
TEST_F(exec_fixture, process_1_keeps_its_capabilities_at_exec)
{
	me.pid = 1;
	me.cap_effective = __cap_init_eff_set;
	req.exec_uid = req.exec_gid = 0;
	ASSERT_EQ(security_bprm_set(&req), 0);
	security_bprm_apply_creds(&req, 0);
	EXPECT_TRUE(cap_equal(me.cap_effective, __cap_init_eff_set));
}

TEST_F(exec_fixture, file_capabilities_beyond_the_bounding_set_fail_the_exec)
{
	user(1000, 1000);
	me.cap_bset = caps({CAP_KILL});
	// The effective flag makes the shortfall fatal: CAP_SYS_TIME is outside the bounding set
	// {CAP_KILL}, so the exec fails instead of running with less. The request must then be left
	// empty.
	attr = {VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, 1u << CAP_SYS_TIME, 0, 0, 0};
	req.exec_uid = req.exec_gid = 1000;
	EXPECT_EQ(security_bprm_set(&req), -EPERM);
	EXPECT_TRUE(cap_isclear(req.cap_permitted) && !req.cap_effective);
}

TEST_F(exec_fixture, a_write_removes_stored_file_capabilities)
{
	EXPECT_EQ(security_inode_need_killpriv(&dentry), 0) << "none stored";
	attr = {VFS_CAP_REVISION_2, 1u << CAP_SYS_TIME, 0, 0, 0};
	EXPECT_EQ(security_inode_need_killpriv(&dentry), 1);
	// The fake removal always fails with -EIO, so getting that value back shows that the hook
	// called it and passed its result on.
	EXPECT_EQ(security_inode_killpriv(&dentry), -EIO);
	EXPECT_EQ(removed, XATTR_NAME_CAPS);

	static constexpr struct inode_operations none = {};
	// With no getxattr or removexattr to call, both hooks must answer 0, although an attribute is
	// still set in the fake. The -EIO seen above would mean the old operations were used.
	inode.i_op = &none;
	EXPECT_EQ(security_inode_need_killpriv(&dentry), 0) << "no attribute operations";
	EXPECT_EQ(security_inode_killpriv(&dentry), 0);
}
