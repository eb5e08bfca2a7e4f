// Namespace sets in the running kernel: sharing at clone, the refused
// flag sets leaving nothing behind, and a host name changed after
// unshare staying with the task that unshared. Cases that give up
// privilege or switch sets run in a thread of their own, so the start-up
// thread keeps its set and its capabilities for the suites after this one.
#include <quarn/capability.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs_struct.h>
#include <quarn/ipc_namespace.h>
#include <quarn/kthread.h>
#include <quarn/fs.h>
#include <quarn/ktest.h>
#include <quarn/nsproxy.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/utsname.h>

namespace {

// Runs fn in a kernel thread and waits until it is done.
struct in_thread {
	// Completed by the new thread once fn has returned. The record lives on the caller's stack, so
	// the caller must not leave before this fires.
	struct completion done;
	void (*fn)(in_thread *);
	// Written by fn in the thread and read by the case only after the wait, so it needs no lock. A
	// case zeroes it first; where it expects an error, a thread that never ran shows up as a
	// mismatch.
	long result;
	// Each holds a whole nodename with its terminator, copied out because the set it came from may
	// be gone when the case compares it.
	char parent_name[__NEW_UTS_LEN + 1], own_name[__NEW_UTS_LEN + 1];
};

int thread_body(void *data)
{
	auto *it = static_cast<in_thread *>(data);
	it->fn(it);
	complete(&it->done);
	// Staying alive until kthread_stop keeps the task valid for the caller, and the 0 returned
	// below is what kthread_stop hands back.
	ktest_wait_until_stopped();
	return 0;
}

void run_in_thread(struct ktest *t, in_thread *it)
{
	init_completion(&it->done);
	struct task_struct *k = kthread_run(thread_body, it, "ktest-ns");
	KEXPECT(t, !IS_ERR(k));
	// Without a thread nobody would complete done, and the wait below would never end.
	if (IS_ERR(k))
		return;
	wait_for_completion(&it->done);
	KEXPECT_EQ(t, kthread_stop(k), 0);
}

// A stand-in child: copy_namespaces only looks at its set.
struct task_struct *child_of_current()
{
	auto *c = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	// The set is borrowed: no reference is taken here. A case may put the child's set only after
	// copy_namespaces has given the child a reference or a set of its own.
	if (c)
		c->nsproxy = current->nsproxy;
	return c;
}

void clone_without_flags_shares_the_set(struct ktest *t)
{
	struct task_struct *c = child_of_current();
	KEXPECT(t, c);
	if (!c)
		return;
	struct nsproxy *ns = current->nsproxy;
	int before = atomic_read(&ns->count);
	// None of these flags asks for a new namespace, so the child gets the same set and one more
	// reference, which the put below returns.
	KEXPECT_EQ(t, copy_namespaces(CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_VM, c), 0);
	KEXPECT(t, c->nsproxy == ns);
	KEXPECT_EQ(t, atomic_read(&ns->count), before + 1);
	put_nsproxy(c->nsproxy);
	KEXPECT_EQ(t, atomic_read(&ns->count), before);
	kfree(c);
}

void clone_with_newuts_copies_only_the_host_names(struct ktest *t)
{
	struct task_struct *c = child_of_current();
	KEXPECT(t, c);
	if (!c)
		return;
	struct nsproxy *ns = current->nsproxy;
	// Both counts are read before the call, so the checks compare differences and do not depend on
	// how many tasks share the set.
	int count = atomic_read(&ns->count), ipc = atomic_read(&ns->ipc_ns->kref.refcount);
	KEXPECT_EQ(t, copy_namespaces(CLONE_NEWUTS, c), 0);
	KEXPECT(t, c->nsproxy != ns);
	KEXPECT_EQ(t, atomic_read(&ns->count), count); // the child holds none of the old set
	KEXPECT_EQ(t, atomic_read(&c->nsproxy->count), 1);
	KEXPECT(t, c->nsproxy->uts_ns != ns->uts_ns);
	KEXPECT(t, !memcmp(&c->nsproxy->uts_ns->name, &ns->uts_ns->name, sizeof(struct new_utsname)));
	KEXPECT(t, c->nsproxy->ipc_ns == ns->ipc_ns && c->nsproxy->user_ns == ns->user_ns &&
			   c->nsproxy->pid_ns == ns->pid_ns && c->nsproxy->net_ns == ns->net_ns);
	// The new set shares the IPC namespace and so holds one reference to it. Dropping the new set,
	// whose count is 1, must give that reference back.
	KEXPECT_EQ(t, atomic_read(&ns->ipc_ns->kref.refcount), ipc + 1);
	put_nsproxy(c->nsproxy);
	KEXPECT_EQ(t, atomic_read(&ns->ipc_ns->kref.refcount), ipc);
	kfree(c);
}

// The child's root and working directory must sit on the copied tree, or
// it would still see the parent's mounts.
void clone_with_newns_moves_the_child_onto_the_copy(struct ktest *t)
{
	struct task_struct *c = child_of_current();
	KEXPECT(t, c);
	if (!c)
		return;
	// The child needs its own fs record: the call moves root and pwd onto the copied mounts, and
	// with a shared record the parent would move too.
	c->fs = copy_fs_struct(current->fs);
	KEXPECT(t, c->fs);
	if (!c->fs) {
		kfree(c);
		return;
	}
	KEXPECT_EQ(t, copy_namespaces(CLONE_NEWNS, c), 0);
	struct mnt_namespace *mine = current->nsproxy->mnt_ns, *copy = c->nsproxy->mnt_ns;
	KEXPECT(t, copy && copy != mine);
	KEXPECT(t, c->fs->root.mnt->mnt_ns == copy);
	KEXPECT(t, c->fs->pwd.mnt->mnt_ns == copy);
	KEXPECT(t, current->fs->root.mnt->mnt_ns == mine);
	// If the copy failed, the child still points at the borrowed set, and a put would drop a
	// reference it never had.
	if (c->nsproxy != current->nsproxy)
		put_nsproxy(c->nsproxy);
	put_fs_struct(c->fs);
	kfree(c);
}

void refused_flag_sets_leave_the_set_as_it_was(struct ktest *t)
{
	// The last entry pairs the refused flag with CLONE_NEWUTS, which succeeds alone, so the
	// refusal must also hold when part of the request could be met.
	static const struct {
		const char *what;
		unsigned long flags;
		int err;
	} cases[] = {
		{"a new IPC namespace with shared semaphore undo", CLONE_NEWIPC | CLONE_SYSVSEM, -EINVAL},
		{"a second pid namespace", CLONE_NEWPID, -EINVAL},
		{"a second pid namespace beside a new host-name one", CLONE_NEWUTS | CLONE_NEWPID, -EINVAL},
	};
	struct nsproxy *ns = current->nsproxy;
	for (const auto &k : cases) {
		struct task_struct *c = child_of_current();
		KEXPECT(t, c);
		if (!c)
			return;
		int count = atomic_read(&ns->count), uts = atomic_read(&ns->uts_ns->kref.refcount);
		int ipc = atomic_read(&ns->ipc_ns->kref.refcount);
		int err = copy_namespaces(k.flags, c);
		if (err != k.err)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", k.what, err, k.err);
		KEXPECT(t, c->nsproxy == ns);
		if (atomic_read(&ns->count) != count || atomic_read(&ns->uts_ns->kref.refcount) != uts ||
		    atomic_read(&ns->ipc_ns->kref.refcount) != ipc)
			ktest_fail(t, __FILE__, __LINE__, "%s: a reference was left behind", k.what);
		// After a refusal the child only borrows the set, so freeing the bare record is enough.
		kfree(c);
	}
}

void try_newuts_unprivileged(in_thread *it)
{
	// Only this thread loses the capability, and it ends after the case, so nothing has to be
	// restored.
	cap_lower(&current->cap_effective, CAP_SYS_ADMIN);
	struct task_struct *c = child_of_current();
	if (!c) {
		it->result = -ENOMEM;
		return;
	}
	it->result = copy_namespaces(CLONE_NEWUTS, c);
	if (c->nsproxy != current->nsproxy)
		it->result = 1; // a set was installed regardless
	kfree(c);
	struct nsproxy *unshared = nullptr;
	// The codes 1 and 2 overwrite the first answer, so -EPERM reaches the case only if both calls
	// refused and neither produced a set.
	if (int err = unshare_nsproxy_namespaces(CLONE_NEWUTS, &unshared, nullptr); err != -EPERM || unshared)
		it->result = 2;
}

void newuts_without_privilege_is_refused(struct ktest *t)
{
	in_thread it = {};
	it.fn = try_newuts_unprivileged;
	run_in_thread(t, &it);
	KEXPECT_EQ(t, it.result, -EPERM);
}

void unshare_and_rename(in_thread *it)
{
	struct nsproxy *old = current->nsproxy, *ns = nullptr;
	if ((it->result = unshare_nsproxy_namespaces(CLONE_NEWUTS, &ns, nullptr)) < 0)
		return;
	// The thread's own reference, whether or not its creation took one.
	get_nsproxy(old);
	switch_task_namespaces(current, ns);
	static const char name[] = "unshared-host";
	// The length leaves out the terminator: 13 bytes for "unshared-host".
	it->result = sys_sethostname(as_user{name}, sizeof(name) - 1);
	// utsname() follows the current task's set, so this must be read before the switch back; the
	// parent's name is read through old instead.
	memcpy(it->own_name, utsname()->nodename, sizeof(it->own_name));
	memcpy(it->parent_name, old->uts_ns->name.nodename, sizeof(it->parent_name));
	get_nsproxy(old);
	switch_task_namespaces(current, old); // frees the unshared set
}

void after_unshare_the_parent_keeps_its_host_name(struct ktest *t)
{
	char before[__NEW_UTS_LEN + 1];
	memcpy(before, utsname()->nodename, sizeof(before));
	in_thread it = {};
	it.fn = unshare_and_rename;
	run_in_thread(t, &it);
	KEXPECT_EQ(t, it.result, 0);
	KEXPECT(t, !strcmp(it.own_name, "unshared-host"));
	// The first check is the old set as the thread saw it just after renaming, the second is this
	// task's own view once the thread has ended.
	KEXPECT(t, !strcmp(it.parent_name, before));
	KEXPECT(t, !strcmp(utsname()->nodename, before));
}

void unshare_without_namespace_flags_gives_no_set(struct ktest *t)
{
	struct nsproxy *ns = nullptr;
	// CLONE_NEWPID is passed over here and the call returns 0, whereas copy_namespaces answers the
	// same flag with -EINVAL.
	KEXPECT_EQ(t, unshare_nsproxy_namespaces(CLONE_FS | CLONE_FILES | CLONE_NEWPID, &ns, nullptr), 0);
	KEXPECT(t, !ns);
}

} // namespace

KTEST_SUITE(namespaces, "namespaces", KTEST_LATE,
	    {"clone without flags shares the set", clone_without_flags_shares_the_set},
	    {"clone with a new host-name namespace copies only the host names", clone_with_newuts_copies_only_the_host_names},
	    {"clone with a new mount namespace moves the child onto the copy", clone_with_newns_moves_the_child_onto_the_copy},
	    {"refused flag sets leave the set as it was", refused_flag_sets_leave_the_set_as_it_was},
	    {"a new host-name namespace without privilege is refused", newuts_without_privilege_is_refused},
	    {"after unshare the parent keeps its host name", after_unshare_the_parent_keeps_its_host_name},
	    {"unshare without namespace flags gives no set", unshare_without_namespace_flags_gives_no_set});
