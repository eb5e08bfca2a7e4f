// Dentry cookies over an entry of the case's own (the entry and mount
// references are all that cookies touch): one cookie per entry, the
// service only while a user is registered, and every reference given back
// at the last unregistration.
#include <quarn/dcookies.h>
#include <quarn/fs.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/string.h>

namespace {

struct entry_fixture {
	struct dentry dentry;
	struct vfsmount mnt;
	struct path path;
	entry_fixture()
	{
		memset(&dentry, 0, sizeof(dentry));
		memset(&mnt, 0, sizeof(mnt));
		atomic_set(&dentry.d_count, 1);
		atomic_set(&mnt.mnt_count, 1);
		path = {&mnt, &dentry};
	}
};

void one_cookie_per_entry_while_a_user_is_registered(struct ktest *t)
{
	entry_fixture e;
	unsigned long c1 = 0, c2 = 0;
	KEXPECT(t, get_dcookie(&e.path, &c1) == -EINVAL);

	struct dcookie_user *a = dcookie_register();
	struct dcookie_user *b = dcookie_register();
	KEXPECT(t, a && b);
	if (!a || !b)
		return;
	KEXPECT(t, get_dcookie(&e.path, &c1) == 0);
	KEXPECT(t, get_dcookie(&e.path, &c2) == 0);
	KEXPECT(t, c1 == c2 && c1 == (unsigned long)&e.dentry);
	KEXPECT(t, e.dentry.d_cookie != nullptr);
	// one record: one reference on each of the path's objects
	KEXPECT(t, atomic_read(&e.dentry.d_count) == 2 && atomic_read(&e.mnt.mnt_count) == 2);

	char buf[64];
	KEXPECT(t, sys_lookup_dcookie(c1 + 8, as_user{buf}, sizeof(buf)) == -EINVAL);
	kernel_cap_t saved = current->cap_effective;
	cap_lower(&current->cap_effective, CAP_SYS_ADMIN);
	KEXPECT(t, sys_lookup_dcookie(c1, as_user{buf}, sizeof(buf)) == -EPERM);
	current->cap_effective = saved;

	dcookie_unregister(a);
	KEXPECT(t, get_dcookie(&e.path, &c2) == 0 && c2 == c1);
	dcookie_unregister(b);
	KEXPECT(t, e.dentry.d_cookie == nullptr);
	KEXPECT(t, atomic_read(&e.dentry.d_count) == 1 && atomic_read(&e.mnt.mnt_count) == 1);
	KEXPECT(t, sys_lookup_dcookie(c1, as_user{buf}, sizeof(buf)) == -EINVAL);
	KEXPECT(t, get_dcookie(&e.path, &c2) == -EINVAL);
}

} // namespace

KTEST_SUITE(dcookies, "dcookies", KTEST_LATE,
	    {"one_cookie_per_entry_while_a_user_is_registered", one_cookie_per_entry_while_a_user_is_registered}, );
