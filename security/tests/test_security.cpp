// The hook table: slot order, the defaults that fill empty slots, the one
// registration a module may make, and the choice by "security=".
#include <quarn/security.h>
#include <net/route.h>
#include <quarn/sched.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <gtest/gtest.h>
#include <cstddef>
#include "host_shims.h"

// The last test calls this handler directly; `extern "C"` has to agree with its definition, or the
// program does not link.
extern "C" int security_setup(char *str);

namespace {

// The function pointers start after the name and its padding, and slot n lies n pointers further
// on. With 8-byte pointers that puts slot 5 at byte 16 + 5 * 8 = 56.
constexpr size_t first_slot = offsetof(struct security_operations, ptrace_may_access);

// Reads slot n as raw bytes, so that loops can walk hooks of different function types. It relies
// on the slots being contiguous and pointer-sized, which the first test checks, and it does not
// check n: keep it within 0..160.
void *slot(const struct security_operations &ops, int n)
{
	void *p;
	__builtin_memcpy(&p, (const char *)&ops + first_slot + n * sizeof(void *), sizeof(p));
	return p;
}

// The table, the pointer to the current table, the chosen name and the log are globals that
// outlive a test, so each test starts by putting them back to a blank state.
struct security_fixture : ::testing::Test {
	struct task_struct me{};
	struct task_struct *saved_current;
	void SetUp() override
	{
		saved_current = host_pda.pcurrent;
		host_pda.pcurrent = &me;
		// Assigning a whole new value nulls the slots as well. Pointers left by an earlier test
		// would otherwise hide a slot that security_init() fails to fill.
		default_security_ops = {.name = "default"};
		// No table is current until security_init() runs, so a test that goes through the wrappers
		// calls it first.
		security_ops = nullptr;
		*chosen_security_module = 0;
		// Tests compare the whole log, so text from an earlier one would make them fail.
		host_log.clear();
	}
	// `me` dies with the fixture; without this the current task would be a dangling pointer.
	void TearDown() override { host_pda.pcurrent = saved_current; }
};

TEST_F(security_fixture, slots_sit_in_their_numbered_places)
{
	// A sample of slots, spread up to the last. A member added or removed in the middle shifts all
	// later ones by a pointer's size, so the next row below it fails.
	struct row {
		int n;
		size_t offset;
	} rows[] = {
		{0, offsetof(struct security_operations, ptrace_may_access)},
		{5, offsetof(struct security_operations, capable)},
		{12, offsetof(struct security_operations, vm_enough_memory)},
		{13, offsetof(struct security_operations, bprm_alloc_security)},
		{19, offsetof(struct security_operations, bprm_secureexec)},
		{20, offsetof(struct security_operations, sb_alloc_security)},
		{35, offsetof(struct security_operations, sb_set_mnt_opts)},
		{37, offsetof(struct security_operations, sb_parse_opts_str)},
		{38, offsetof(struct security_operations, inode_alloc_security)},
		{41, offsetof(struct security_operations, inode_create)},
		{65, offsetof(struct security_operations, inode_getsecid)},
		{66, offsetof(struct security_operations, file_permission)},
		{70, offsetof(struct security_operations, file_mmap)},
		{77, offsetof(struct security_operations, dentry_open)},
		{78, offsetof(struct security_operations, task_create)},
		{89, offsetof(struct security_operations, task_setnice)},
		{93, offsetof(struct security_operations, task_setscheduler)},
		{100, offsetof(struct security_operations, task_to_inode)},
		{101, offsetof(struct security_operations, ipc_permission)},
		{120, offsetof(struct security_operations, sem_semop)},
		{121, offsetof(struct security_operations, netlink_send)},
		{122, offsetof(struct security_operations, netlink_recv)},
		{123, offsetof(struct security_operations, d_instantiate)},
		{128, offsetof(struct security_operations, release_secctx)},
		{129, offsetof(struct security_operations, unix_stream_connect)},
		{146, offsetof(struct security_operations, socket_getpeersec_stream)},
		{151, offsetof(struct security_operations, sk_getsecid)},
		{156, offsetof(struct security_operations, req_classify_flow)},
		{157, offsetof(struct security_operations, key_alloc)},
		{160, offsetof(struct security_operations, key_getsecurity)},
	};
	// Ten characters and the terminator take 11 bytes; 5 bytes of padding bring the first pointer
	// to offset 16.
	EXPECT_EQ(first_slot, 11u + 5u) << "an 11-byte name, then the slots aligned";
	for (const auto &r : rows)
		EXPECT_EQ(r.offset, first_slot + r.n * sizeof(void *)) << "slot " << r.n;
	// Slot 160 is the last, so the size also catches a member added after it, which no row would
	// notice.
	EXPECT_EQ(sizeof(struct security_operations), first_slot + 161 * sizeof(void *));
}

TEST_F(security_fixture, init_fills_every_slot_with_its_default)
{
	ASSERT_EQ(security_init(), 0);
	EXPECT_EQ(host_log, "<6>Security Framework initialized\n");
	EXPECT_EQ(security_ops, &default_security_ops);
	EXPECT_STREQ(security_ops->name, "default");
	for (int n = 0; n < SECURITY_SLOTS; n++)
		EXPECT_NE(slot(default_security_ops, n), nullptr) << "slot " << n << " left empty";

	// The capability rules where one applies.
	struct row {
		int n;
		// Kept as void * to compare with what slot() returns, whatever the hook's own signature.
		void *fn;
	} rows[] = {
		{0, (void *)cap_ptrace_may_access},   {1, (void *)cap_ptrace_traceme},
		{2, (void *)cap_capget},              {3, (void *)cap_capset_check},
		{4, (void *)cap_capset_set},          {5, (void *)cap_capable},
		{10, (void *)cap_syslog},             {11, (void *)cap_settime},
		{12, (void *)cap_vm_enough_memory},   {15, (void *)cap_bprm_apply_creds},
		{17, (void *)cap_bprm_set_security},  {19, (void *)cap_bprm_secureexec},
		{55, (void *)cap_inode_setxattr},     {59, (void *)cap_inode_removexattr},
		{60, (void *)cap_inode_need_killpriv}, {61, (void *)cap_inode_killpriv},
		{82, (void *)cap_task_post_setuid},   {89, (void *)cap_task_setnice},
		{90, (void *)cap_task_setioprio},     {93, (void *)cap_task_setscheduler},
		{98, (void *)cap_task_prctl},         {99, (void *)cap_task_reparent_to_init},
		{121, (void *)cap_netlink_send},      {122, (void *)cap_netlink_recv},
	};
	for (const auto &r : rows)
		EXPECT_EQ(slot(default_security_ops, r.n), r.fn) << "slot " << r.n;
	// No other slot holds a capability rule.
	for (int n = 0; n < SECURITY_SLOTS; n++) {
		// Listed slots were matched exactly above. The rest are compared with every rule, so
		// cap_capable put in slot 6 by mistake would fail here.
		bool listed = false;
		for (const auto &r : rows)
			listed |= r.n == n;
		if (listed)
			continue;
		for (const auto &r : rows)
			EXPECT_NE(slot(default_security_ops, n), r.fn) << "slot " << n;
	}
}

TEST_F(security_fixture, defaults_that_refuse_or_report_through_the_wrappers)
{
	ASSERT_EQ(security_init(), 0);
	// The inode wrappers read the inode's flags.
	static struct inode inode_rec;
	auto *inode = &inode_rec;
	// Only an address to pass along; there is no socket behind it.
	auto *sock = (struct socket *)0x2000;
	char *s = nullptr;
	void *v = nullptr;
	u32 id = 7, len = 0;
	int optlen = 0;
	// The wrappers run while this array is being built, in row order, and the loop below only
	// compares the stored results.
	struct row {
		const char *what;
		int result, want;
	} rows[] = {
		{"inode_permission", security_inode_permission(inode, 4), 0},
		{"inode_create", security_inode_create(inode, nullptr, 0644), 0},
		{"inode_init_security", security_inode_init_security(inode, inode, &s, &v, nullptr), -EOPNOTSUPP},
		{"inode_getsecurity", security_inode_getsecurity(inode, "x", &v, true), -EOPNOTSUPP},
		{"inode_setsecurity", security_inode_setsecurity(inode, "x", nullptr, 0, 0), -EOPNOTSUPP},
		{"getprocattr", security_getprocattr(&me, s, &s), -EINVAL},
		{"setprocattr", security_setprocattr(&me, s, nullptr, 0), -EINVAL},
		{"secid_to_secctx", security_secid_to_secctx(1, &s, &len), -EOPNOTSUPP},
		{"secctx_to_secid", security_secctx_to_secid("x", 1, &id), -EOPNOTSUPP},
		{"getpeersec_stream", security_socket_getpeersec_stream(sock, s, &optlen, 4), -ENOPROTOOPT},
		{"getpeersec_dgram", security_socket_getpeersec_dgram(sock, nullptr, &id), -ENOPROTOOPT},
		{"task_create", security_task_create(0), 0},
		{"file_permission", security_file_permission(nullptr, 2), 0},
		{"key_permission", security_key_permission(nullptr, nullptr, 1), 0},
	};
	for (const auto &r : rows)
		EXPECT_EQ(r.result, r.want) << r.what;

	// The answer turns on the number of options: none succeeds, while a count of 1 is refused even
	// with no option strings behind it.
	struct security_mnt_opts none = {}, one = {};
	one.num_mnt_opts = 1;
	EXPECT_EQ(security_sb_set_mnt_opts(nullptr, &none), 0);
	EXPECT_EQ(security_sb_set_mnt_opts(nullptr, &one), -EOPNOTSUPP);

	// Security ids read as 0, and no key label is handed out.
	id = 7;
	// Starting from 7 shows that the hook writes 0 and does not merely leave id alone. It is set
	// again before each call because the previous one left 0.
	security_task_getsecid(nullptr, &id);
	EXPECT_EQ(id, 0u);
	id = 7;
	security_inode_getsecid(inode, &id);
	EXPECT_EQ(id, 0u);
	id = 7;
	security_ipc_getsecid(nullptr, &id);
	EXPECT_EQ(id, 0u);
	// A non-null start, so that the null below must have been written by the call.
	char *label = (char *)"stale";
	EXPECT_EQ(security_key_getsecurity(nullptr, &label), 0);
	EXPECT_EQ(label, nullptr);
}

TEST_F(security_fixture, capable_asks_the_table_and_marks_used_privilege)
{
	ASSERT_EQ(security_init(), 0);
	cap_raise(&me.cap_effective, CAP_SYS_NICE);
	// The hook's convention is 0 for granted and a negative error for refused; capable() below
	// turns this into 1 and 0.
	EXPECT_EQ(security_capable(&me, CAP_SYS_NICE), 0);
	EXPECT_EQ(security_capable(&me, CAP_SYS_ADMIN), -EPERM);

	// The refusal comes first because a grant sets the flag and nothing here clears it. The flag
	// still being clear also shows that the granted security_capable() call above did not mark it.
	EXPECT_EQ(capable(CAP_SYS_ADMIN), 0);
	EXPECT_EQ(me.flags & TASK_USED_SUPERPRIV, 0u) << "a refusal leaves the flag alone";
	EXPECT_EQ(capable(CAP_SYS_NICE), 1);
	EXPECT_NE(me.flags & TASK_USED_SUPERPRIV, 0u);
}

// Refuses whatever the task holds, unlike the default rule, so the test can tell which of the two
// answered.
int refusing_capable(struct task_struct *, int) { return -EPERM; }

// Registration succeeds while the default table is current. It fills the caller's own structure in
// place and makes security_ops point at it, so the structure must outlive its use; here SetUp()
// drops the pointer before the next test.
TEST_F(security_fixture, one_module_may_register_and_keeps_its_own_slots)
{
	ASSERT_EQ(security_init(), 0);
	EXPECT_EQ(register_security(nullptr), -EINVAL);
	EXPECT_EQ(host_log, "<6>Security Framework initialized\n"
			    "<7>register_security could not verify security_operations structure.\n");
	EXPECT_EQ(security_ops, &default_security_ops);

	struct security_operations first = {.name = "first"};
	first.capable = refusing_capable;
	ASSERT_EQ(register_security(&first), 0);
	EXPECT_EQ(security_ops, &first);
	EXPECT_EQ(first.capable, refusing_capable) << "a filled slot stays";
	EXPECT_EQ(first.task_setnice, cap_task_setnice) << "an empty one gets its default";
	for (int n = 0; n < SECURITY_SLOTS; n++)
		EXPECT_NE(slot(first, n), nullptr) << "slot " << n;
	// With every capability held the default rule would grant this, so a 0 can only come from the
	// module.
	me.cap_effective = __cap_full_set;
	EXPECT_EQ(capable(CAP_SYS_NICE), 0) << "the module's rule now decides";

	// The first module has replaced the default table by now, so a second is turned away and the
	// current table stays.
	struct security_operations second = {.name = "second"};
	EXPECT_EQ(register_security(&second), -EAGAIN);
	EXPECT_EQ(security_ops, &first);
}

// Ignores the socket, which lets the test pass null; 42 differs from both the starting 7 and the
// default's 0.
void labelled_sk_getsecid(struct sock *, u32 *secid) { *secid = 42; }

// A flow takes the socket's label from the module's slot 151; the default
// module has none to give.
TEST_F(security_fixture, socket_flow_takes_the_socket_label)
{
	ASSERT_EQ(security_init(), 0);
	struct flow_key fl = {};
	fl.secid = 7;
	fl.dst = 0x0100007f;
	security_sk_classify_flow(nullptr, &fl);
	EXPECT_EQ(fl.secid, 0u);
	// Registered after the first classification, so the same call on the same key must now go
	// through the new table.
	struct security_operations labelled = {.name = "labelled"};
	labelled.sk_getsecid = labelled_sk_getsecid;
	ASSERT_EQ(register_security(&labelled), 0);
	security_sk_classify_flow(nullptr, &fl);
	EXPECT_EQ(fl.secid, 42u);
	EXPECT_EQ(fl.dst, 0x0100007fu) << "the rest of the key stays";
}

TEST_F(security_fixture, security_option_chooses_the_module_by_name)
{
	char arg[] = "averyverylongname";
	EXPECT_EQ(security_setup(arg), 1);
	// The 17 characters are cut after the tenth, leaving room for the terminator in an 11-byte
	// name.
	EXPECT_STREQ(chosen_security_module, "averyveryl") << "at most 10 characters are kept";

	// With no choice made, the first module to ask is enabled and its name is recorded as the
	// choice. Otherwise the whole name must match: "defaul" does not enable "default", and a
	// refusal leaves the choice as it was.
	struct row {
		const char *chosen, *name;
		int enabled;
		const char *chosen_after;
	} rows[] = {
		{"", "default", 1, "default"},
		{"default", "default", 1, "default"},
		{"other", "default", 0, "other"},
		{"averyveryl", "averyveryl", 1, "averyveryl"},
		{"defaul", "default", 0, "defaul"},
	};
	for (const auto &r : rows) {
		__builtin_strcpy(chosen_security_module, r.chosen);
		struct security_operations ops = {};
		// The bound covers the whole name field, so a 10-character name still gets its terminator.
		__builtin_strncpy(ops.name, r.name, SECURITY_NAME_MAX + 1);
		EXPECT_EQ(security_module_enable(&ops), r.enabled) << r.chosen << " / " << r.name;
		EXPECT_STREQ(chosen_security_module, r.chosen_after) << r.chosen << " / " << r.name;
	}
}

} // namespace
