// The hook table and the boot task's credentials in the running kernel:
// the default table is complete, the start-up thread and kthreadd are
// root, and a caller stripped of privilege is refused.
#include <quarn/ktest.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/string.h>
#include <quarn/errno.h>

namespace {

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

	cap_lower(&me->cap_effective, CAP_SYS_NICE);
	me->euid = 1000;
	KEXPECT_EQ(t, sched_setscheduler(kthreadd_task, POLICY_NORMAL, &normal), -EPERM);
	// Still another user, but holding the privilege again.
	me->cap_effective = saved;
	KEXPECT_EQ(t, sched_setscheduler(kthreadd_task, POLICY_NORMAL, &normal), 0);
	me->euid = saved_euid;
}

} // namespace

KTEST_SUITE(security, "security", KTEST_LATE,
	    {"the default table is in use and complete", default_table_in_use},
	    {"the start-up thread and kthreadd are root", threads_are_root},
	    {"an unprivileged caller is refused another user's task", unprivileged_caller_refused});
