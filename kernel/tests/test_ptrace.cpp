// The access test of process tracing: the caller itself, matching ids,
// the override capability and address spaces that may not be dumped; the
// tracer link and the options a tracer sets.
#include <quarn/ptrace.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/list.h>
#include <gtest/gtest.h>
#include "host_shims.h"

namespace {
int dump_mode;	  // what the target's address space answers
int security_answer; // what the security module answers
} // namespace

extern "C" {
// Reads the effective set of current, so a row grants the capability through me once
// host_pda.pcurrent points there.
int capable(int cap) { return cap_raised(current->cap_effective, cap); }
int mm_get_dumpable(struct mm_struct *mm) { return dump_mode; }
int security_ptrace_may_access(struct task_struct *child, unsigned int mode) { return security_answer; }
}

namespace {

// Sets all four ids of each kind alike; a row that needs a differing saved uid changes it
// afterwards.
void ids(struct task_struct *t, u32 uid, u32 gid)
{
	t->uid = t->euid = t->suid = t->fsuid = uid;
	t->gid = t->egid = t->sgid = t->fsgid = gid;
}

TEST(ptrace_may_access, table)
{
	struct task_struct me{}, other{};
	struct mm_struct mm{};
	// me lives on this stack, so the old current task is put back at the end; otherwise later
	// tests would follow a dangling pointer.
	struct task_struct *saved = host_pda.pcurrent;
	host_pda.pcurrent = &me;
	const struct row {
		const char *name;
		u32 my_uid, their_uid, their_suid;
		bool cap_ptrace, has_mm;
		int dumpable, security;
		bool self;
		int want;
	} rows[] = {
		{"self_always", 1000, 0, 0, false, true, 0, -EPERM, true, 0},
		{"same_ids", 1000, 1000, 1000, false, true, 1, 0, false, 0},
		{"other_user", 1000, 1001, 1001, false, true, 1, 0, false, -EPERM},
		{"saved_uid_differs", 1000, 1000, 0, false, true, 1, 0, false, -EPERM},
		{"other_user_with_capability", 1000, 0, 0, true, true, 1, 0, false, 0},
		{"not_dumpable", 1000, 1000, 1000, false, true, 0, 0, false, -EPERM},
		{"not_dumpable_with_capability", 1000, 1000, 1000, true, true, 0, 0, false, 0},
		{"kernel_thread_has_no_map", 1000, 1000, 1000, false, false, 0, 0, false, 0},
		{"security_module_refuses", 1000, 1000, 1000, false, true, 1, -EPERM, false, -EPERM},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		ids(&me, r.my_uid, 100);
		ids(&other, r.their_uid, 100);
		// Must come after ids(), which would overwrite it. In saved_uid_differs the uid is 1000
		// but the saved one 0, and that alone refuses access.
		other.suid = r.their_suid;
		// me is reused by all rows, so a capability raised for one must not carry over to the
		// next.
		me.cap_effective = CAP_EMPTY_SET;
		if (r.cap_ptrace)
			cap_raise(&me.cap_effective, CAP_SYS_PTRACE);
		// Without an address space the dumpable answer does not count: the kernel thread row has
		// it at 0 and still expects access.
		other.mm = r.has_mm ? &mm : nullptr;
		dump_mode = r.dumpable;
		security_answer = r.security;
		struct task_struct *target = r.self ? &me : &other;
		EXPECT_EQ(__ptrace_may_access(target, PTRACE_MODE_READ), r.want);
		EXPECT_EQ(ptrace_may_access(target, PTRACE_MODE_READ), r.want == 0);
	}
	host_pda.pcurrent = saved;
}

TEST(ptrace_setoptions, each_option_sets_its_flag_and_unknown_bits_are_refused_after)
{
	// Known bits take effect even when the call fails: 0x80 | 0x12 sets the fork (0x02) and exec
	// (0x10) flags, then returns -EINVAL for 0x80.
	const struct row {
		unsigned long data;
		int want;
		unsigned int flags;
	} rows[] = {
		{0x01, 0, PT_TRACESYSGOOD},
		{0x02, 0, PT_TRACE_FORK},
		{0x04, 0, PT_TRACE_VFORK},
		{0x08, 0, PT_TRACE_CLONE},
		{0x10, 0, PT_TRACE_EXEC},
		{0x20, 0, PT_TRACE_VFORK_DONE},
		{0x40, 0, PT_TRACE_EXIT},
		{0x7f, 0, PT_TRACE_MASK},
		{0x80 | 0x12, -EINVAL, PT_TRACE_FORK | PT_TRACE_EXEC},
		{0x100000 | 0x1, -EINVAL, PT_TRACESYSGOOD},
		{0, 0, 0},
	};
	struct task_struct child{};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.data);
		// Starts with every option flag on, so each row also shows that old options are cleared,
		// while PT_PTRACED and PT_PTRACE_CAP survive. Data 0 leaves just those two.
		child.ptrace = PT_PTRACED | PT_PTRACE_CAP | PT_TRACE_MASK;
		EXPECT_EQ(ptrace_setoptions(&child, r.data), r.want);
		EXPECT_EQ(child.ptrace, PT_PTRACED | PT_PTRACE_CAP | r.flags);
	}
}

TEST(ptrace_link, tracee_joins_the_tracers_list_and_takes_it_as_parent)
{
	struct task_struct tracer{}, child{}, real{};
	INIT_LIST_HEAD(&tracer.ptraced);
	INIT_LIST_HEAD(&child.ptrace_entry);
	// Both parents start equal; linking changes only parent, and that difference is what
	// ptrace_reparented reports.
	child.parent = child.real_parent = &real;
	__ptrace_link(&child, &tracer);
	EXPECT_EQ(child.parent, &tracer);
	EXPECT_EQ(child.real_parent, &real);
	EXPECT_EQ(tracer.ptraced.next, &child.ptrace_entry);
	EXPECT_TRUE(ptrace_reparented(&child));
}

} // namespace
