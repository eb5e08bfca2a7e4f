// The hook table and the boot task's credentials in the running kernel:
// the default table is complete, the start-up thread and kthreadd are
// root, and a caller stripped of privilege is refused.
#include <quarn/ktest.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/dcache.h>
#include <quarn/fs.h>

namespace {

// The walk reads the table as a flat run of pointers that starts at ptrace_may_access. That hook
// must stay the first slot, and SECURITY_SLOTS must match the length of the run, or the loop
// misses hooks or reads past them.
void default_table_in_use(struct ktest *t)
{
	KEXPECT(t, security_ops == &default_security_ops);
	KEXPECT_EQ(t, strcmp(security_ops->name, "default"), 0);
	const char *slots = (const char *)&security_ops->ptrace_may_access;
	for (int n = 0; n < SECURITY_SLOTS; n++) {
		void *fn;
		memcpy(&fn, slots + n * sizeof(void *), sizeof(fn));
		if (!fn)
			ktest_fail(t, __FILE__, __LINE__, "slot %d is empty", n);
	}
}

// Four ids are joined with a bitwise OR, which is 0 only if all four are 0. A failure shows the
// merged bits, not which id was wrong.
void expect_boot_credentials(struct ktest *t, const struct task_struct *p)
{
	KEXPECT_EQ(t, p->uid | p->euid | p->suid | p->fsuid, 0);
	KEXPECT_EQ(t, p->gid | p->egid | p->sgid | p->fsgid, 0);
	KEXPECT(t, cap_equal(p->cap_effective, __cap_init_eff_set));
	KEXPECT(t, cap_isclear(p->cap_inheritable));
	KEXPECT(t, cap_equal(p->cap_permitted, __cap_full_set));
	KEXPECT(t, cap_equal(p->cap_bset, __cap_full_set));
	KEXPECT_EQ(t, p->securebits, 0);
}

void threads_are_root(struct ktest *t)
{
	expect_boot_credentials(t, current);
	expect_boot_credentials(t, kthreadd_task);
	// An earlier privileged call may have left the flag set, so it is cleared first. The refused
	// check must come before the granted one, because a granted check sets the flag.
	current->flags &= ~TASK_USED_SUPERPRIV;
	KEXPECT_EQ(t, capable(CAP_SETPCAP), 0);
	KEXPECT(t, !(current->flags & TASK_USED_SUPERPRIV));
	KEXPECT_EQ(t, capable(CAP_SYS_ADMIN), 1);
	KEXPECT(t, current->flags & TASK_USED_SUPERPRIV);
}

void unprivileged_caller_refused(struct ktest *t)
{
	struct task_struct *me = current;
	kernel_cap_t saved = me->cap_effective;
	u32 saved_euid = me->euid;
	struct sched_param normal = {0};

	// This edits the running thread's own credentials, so both fields must be back to their saved
	// values before the function returns.
	cap_lower(&me->cap_effective, CAP_SYS_NICE);
	me->euid = 1000;
	KEXPECT_EQ(t, sched_setscheduler(kthreadd_task, POLICY_NORMAL, &normal), -EPERM);
	// Still another user, but holding the privilege again.
	me->cap_effective = saved;
	KEXPECT_EQ(t, sched_setscheduler(kthreadd_task, POLICY_NORMAL, &normal), 0);
	me->euid = saved_euid;
}

// An internal filesystem's inode is passed by without asking the table;
// an ordinary one gets the table's answer.
void private_inodes_pass_the_inode_hooks(struct ktest *t)
{
	static struct inode plain, internal;
	static struct dentry plain_dentry, internal_dentry;
	internal.i_flags = INODE_PRIVATE;
	plain_dentry.d_inode = &plain;
	internal_dentry.d_inode = &internal;
	static const struct {
		const char *what;
		struct inode *inode;
		struct dentry *dentry;
		// In the first two columns 0 means the table was not asked. The third is -EOPNOTSUPP for
		// both inodes, so it cannot tell the two paths apart.
		int getsecurity, setsecurity, init_security;
	} cases[] = {
		{"ordinary", &plain, &plain_dentry, -EOPNOTSUPP, -EOPNOTSUPP, -EOPNOTSUPP},
		{"private", &internal, &internal_dentry, 0, 0, -EOPNOTSUPP},
	};
	for (const auto &c : cases) {
		void *buf = nullptr;
		// The order here must match want[] below, since the hook number in a failure message is
		// the index into both arrays.
		int got[] = {security_inode_getsecurity(c.inode, "x", &buf, false),
			     security_inode_setsecurity(c.inode, "x", "v", 1, 0),
			     security_inode_init_security(c.inode, &plain, nullptr, nullptr, nullptr)};
		int want[] = {c.getsecurity, c.setsecurity, c.init_security};
		for (int i = 0; i < 3; i++)
			if (got[i] != want[i])
				ktest_fail(t, __FILE__, __LINE__, "%s inode, hook %d: %d, expected %d", c.what, i,
					   got[i], want[i]);
		KEXPECT_EQ(t, security_inode_permission(c.inode, PERM_WRITE), 0);
		KEXPECT_EQ(t, security_inode_rename(&plain, c.dentry, &plain, &plain_dentry), 0);
	}
	// The static inode starts with a null i_security, so a non-null pointer is planted first; only
	// then does the last check prove that the alloc hook wrote the field.
	static int marker;
	plain.i_security = &marker;
	KEXPECT_EQ(t, security_inode_alloc(&plain), 0);
	KEXPECT(t, plain.i_security == nullptr);
}

} // namespace

KTEST_SUITE(security, "security", KTEST_LATE,
	    {"the default table is in use and complete", default_table_in_use},
	    {"the start-up thread and kthreadd are root", threads_are_root},
	    {"an unprivileged caller is refused another user's task", unprivileged_caller_refused},
	    {"private inodes pass the inode hooks", private_inodes_pass_the_inode_hooks});
