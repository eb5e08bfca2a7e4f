// The identity calls: reading and changing a task's user and group ids and
// its supplementary groups (the group lists in both widths, through one
// copy loop). Only the task itself changes its ids, so the words are
// written without a lock; the group list is swapped under alloc_lock
// because other tasks take references to it.
#include <quarn/identity.h>
#include <quarn/binfmts.h>
#include <quarn/capability.h>
#include <quarn/cn_proc.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/key.h>
#include <quarn/pid.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/user.h>
#include <quarn/user_namespace.h>
#include <quarn/user_ptr.h>

// Serves the calls by which a task reads and replaces its own ids and group list. A new list is
// built privately, filled from user memory, sorted and only then published, and the membership
// tests depend on that sorting for their binary search. The calls that set user or group ids ask
// the security hook first and check privilege next. Whatever can still fail comes before the first
// id is written, so a refused call leaves the ids as they were. A change of effective or
// filesystem id also resets the dumpable setting, and a shared tail then tells keys and the
// process connector.
#define OVERFLOW_ID 65534

constinit int overflowuid = OVERFLOW_ID;
constinit int overflowgid = OVERFLOW_ID;
constinit int fs_overflowuid = OVERFLOW_ID;
constinit int fs_overflowgid = OVERFLOW_ID;
EXPORT_SYMBOL(overflowuid);
EXPORT_SYMBOL(overflowgid);
EXPORT_SYMBOL(fs_overflowuid);
EXPORT_SYMBOL(fs_overflowgid);

// All bits set, which is what a caller's -1 becomes as u32. The setre and setres calls read it as
// "leave this id alone", and it also fills hook arguments that a call does not use.
static constexpr u32 no_id = (u32)-1;

// ---- supplementary groups ----

extern "C" struct group_info *groups_alloc(int gidsetsize)
{
	// Rounds up, so one id more than NGROUPS_PER_BLOCK takes two blocks. The size is not
	// range-checked here; setgroups_common bounds it before calling.
	int nblocks = (gidsetsize + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
	// Even an empty list has its one (small) block to point at.
	if (!nblocks)
		nblocks = 1;
	// The array of block pointers lies at the end of the struct, so header and pointers come from
	// one allocation and are freed together.
	struct group_info *gi =
		(struct group_info *)kmalloc(sizeof(*gi) + nblocks * sizeof(u32 *), GFP_KERNEL);
	if (!gi)
		return nullptr;
	gi->ngroups = gidsetsize;
	gi->nblocks = nblocks;
	// This first reference belongs to the caller, who gives it up with put_group_info.
	atomic_set(&gi->usage, 1);
	// A short list lives inside the struct itself and needs no second allocation. groups_free
	// recognises this case by comparing blocks[0] with small_block.
	if (gidsetsize <= NGROUPS_SMALL) {
		gi->blocks[0] = gi->small_block;
		return gi;
	}
	for (int i = 0; i < nblocks; i++) {
		gi->blocks[i] = (u32 *)kmalloc(NGROUPS_PER_BLOCK * sizeof(u32), GFP_KERNEL);
		if (!gi->blocks[i]) {
			// Cuts the count to the blocks that were really allocated, so groups_free does not
			// touch the unset pointers. If block 2 fails, nblocks becomes 2 and blocks 0 and 1 are
			// freed.
			gi->nblocks = i;
			groups_free(gi);
			return nullptr;
		}
	}
	return gi;
}
EXPORT_SYMBOL(groups_alloc);

extern "C" void groups_free(struct group_info *gi)
{
	// small_block is part of gi and must not be passed to kfree on its own.
	if (gi->blocks[0] != gi->small_block)
		for (int i = 0; i < gi->nblocks; i++)
			kfree(gi->blocks[i]);
	kfree(gi);
}
EXPORT_SYMBOL(groups_free);

// One element type for both widths, so one copy loop serves the 16-bit form.
static u32 id_from_user(u32 id) { return id; }
static u32 id_from_user(old_gid_t id) { return low2highgid(id); }
static void id_to_user(u32 id, u32 *out) { *out = id; }
static void id_to_user(u32 id, old_gid_t *out) { *out = high2lowgid(id); }

// Copies a block at a time, through a bounded kernel buffer for 16-bit ids.
template <typename T> static int groups_to_user(user_out<T> list, const struct group_info *gi)
{
	// The element type of the buffer picks the id_to_user overload, so the 16-bit form narrows
	// each id here while the 32-bit form copies it unchanged.
	T buf[128];
	for (int done = 0; done < gi->ngroups;) {
		// The last round takes what is left: 300 groups go out as 128, 128 and 44. A failed copy
		// ends the loop, with earlier rounds already in the caller's buffer.
		int n = gi->ngroups - done < 128 ? gi->ngroups - done : 128;
		for (int i = 0; i < n; i++)
			id_to_user(GROUP_AT(gi, done + i), &buf[i]);
		if (int err = copy_to(list.at(done), buf, n); err)
			return err;
		done += n;
	}
	return 0;
}

template <typename T> static int groups_from_user(struct group_info *gi, user_in<T> list)
{
	T buf[128];
	for (int done = 0; done < gi->ngroups;) {
		int n = gi->ngroups - done < 128 ? gi->ngroups - done : 128;
		// Writes into gi while it is still private to the caller. After an error the list is only
		// partly filled and must be dropped, not published.
		if (int err = copy_from(buf, list.at(done), n); err)
			return err;
		for (int i = 0; i < n; i++)
			GROUP_AT(gi, done + i) = id_from_user(buf[i]);
		done += n;
	}
	return 0;
}

// A shell sort: no allocation, and lists are short and rarely set.
static void groups_sort(struct group_info *gi)
{
	int count = gi->ngroups;
	int stride = 1;
	// Strides run 1, 4, 13 and so on until one reaches count, and the division below steps back to
	// the one before. Ten groups stop at 13 and are sorted with strides 4 and 1. With no group or
	// one, the first division gives 0 and no pass runs.
	while (stride < count)
		stride = 3 * stride + 1;
	for (stride /= 3; stride; stride /= 3) {
		for (int base = 0; base < count - stride; base++) {
			int left = base;
			int right = left + stride;
			// Keeps the value being placed, because the shifting below overwrites its slot. Larger
			// entries move up one stride at a time until its position is found.
			u32 tmp = GROUP_AT(gi, right);
			while (left >= 0 && GROUP_AT(gi, left) > tmp) {
				GROUP_AT(gi, right) = GROUP_AT(gi, left);
				right = left;
				left -= stride;
			}
			GROUP_AT(gi, right) = tmp;
		}
	}
}

// Binary search, valid only on a list that groups_sort has ordered. A null list has no members.
extern "C" int groups_search(const struct group_info *gi, u32 grp)
{
	if (!gi)
		return 0;
	int left = 0, right = gi->ngroups;
	// The candidates are the entries from left up to but not including right. In {5, 20, 100}, a
	// search for 60 tries 20, then 100, and ends with left and right both 2, giving 0.
	while (left < right) {
		int mid = (left + right) / 2;
		u32 at = GROUP_AT(gi, mid);
		if (grp > at)
			left = mid + 1;
		else if (grp < at)
			right = mid;
		else
			return 1;
	}
	return 0;
}

// Makes gi the caller's list. It takes its own reference, so the caller still has to drop the one
// it holds. The sort works in place, so gi must not be in use elsewhere yet.
extern "C" int set_current_groups(struct group_info *gi)
{
	if (int err = security_task_setgroups(gi); err)
		return err;
	// Must come before the swap: once published, the list is searched by readers that expect it in
	// order.
	groups_sort(gi);
	get_group_info(gi);
	struct group_info *old;
	{
		spin_guard g(current->alloc_lock);
		old = current->group_info;
		current->group_info = gi;
	}
	// Dropped after the lock is released, since this may be the last reference and free the whole
	// list.
	put_group_info(old);
	return 0;
}
EXPORT_SYMBOL(set_current_groups);

// Tests against the filesystem group id, whereas in_egroup_p uses the effective one. The two
// differ only after setfsgid.
extern "C" int in_group_p(u32 grp)
{
	return grp == current->fsgid || groups_search(current->group_info, grp);
}
EXPORT_SYMBOL(in_group_p);

extern "C" int in_egroup_p(u32 grp)
{
	return grp == current->egid || groups_search(current->group_info, grp);
}
EXPORT_SYMBOL(in_egroup_p);

template <typename T> static long getgroups_common(int gidsetsize, user_out<T> grouplist)
{
	if (gidsetsize < 0)
		return -EINVAL;
	// The caller's own list: nobody else replaces it.
	const struct group_info *gi = current->group_info;
	int n = gi ? gi->ngroups : 0;
	// A size of 0 asks only for the count and leaves the user buffer untouched.
	if (!gidsetsize)
		return n;
	// A buffer that is too small is refused before anything is copied, so the caller does not get
	// a shortened list.
	if (n > gidsetsize)
		return -EINVAL;
	if (gi)
		if (int err = groups_to_user(grouplist, gi); err)
			return err;
	return n;
}

template <typename T> static long setgroups_common(int gidsetsize, user_in<T> grouplist)
{
	if (!capable(CAP_SETGID))
		return -EPERM;
	// The unsigned comparison also rejects negative sizes: -1 becomes 4294967295.
	if ((unsigned int)gidsetsize > NGROUPS_MAX)
		return -EINVAL;
	struct group_info *gi = groups_alloc(gidsetsize);
	if (!gi)
		return -ENOMEM;
	int err = groups_from_user(gi, grouplist);
	if (!err)
		err = set_current_groups(gi);
	// Drops the reference from groups_alloc on both paths. After success the task holds its own
	// and the list lives on; after an error this frees it.
	put_group_info(gi);
	return err;
}

extern "C" long sys_getgroups(int gidsetsize, user_out<u32> grouplist) { return getgroups_common(gidsetsize, grouplist); }
extern "C" long sys_setgroups(int gidsetsize, user_in<u32> grouplist) { return setgroups_common(gidsetsize, grouplist); }
extern "C" long sys_getgroups16(int gidsetsize, user_out<old_gid_t> grouplist)
{
	return getgroups_common(gidsetsize, grouplist);
}
extern "C" long sys_setgroups16(int gidsetsize, user_in<old_gid_t> grouplist)
{
	return setgroups_common(gidsetsize, grouplist);
}

// ---- process ids ----

extern "C" long sys_getpid(void) { return pid_vnr(task_tgid(current)); }
// Gives the thread's own id, while getpid uses the thread group's, which all threads of a process
// share.
extern "C" long sys_gettid(void) { return pid_vnr(task_pid(current)); }
extern "C" long sys_getppid(void)
{
	// The parent may exit and be replaced meanwhile; either answer is right.
	struct task_struct *me = current;
	// Keeps the parent's records from being freed between reading real_parent and taking the
	// number from its pid.
	rcu_read_lock();
	struct pid *parent = task_tgid(me->real_parent);
	// pid_vnr's common answer without the call; a parent being released
	// meanwhile may have no record left, which gives 0.
	long pid = pid_seen_at_level_0(task_pid(me)) ? pid_nr(parent) : pid_vnr(parent);
	rcu_read_unlock();
	return pid;
}

// ---- user and group ids ----

extern "C" long sys_getuid(void) { return current->uid; }
extern "C" long sys_geteuid(void) { return current->euid; }
extern "C" long sys_getgid(void) { return current->gid; }
extern "C" long sys_getegid(void) { return current->egid; }

extern "C" long sys_getresuid(user_out<u32> ruid, user_out<u32> euid, user_out<u32> suid)
{
	struct task_struct *p = current;
	return put_id_triple(ruid, euid, suid, p->uid, p->euid, p->suid);
}
extern "C" long sys_getresgid(user_out<u32> rgid, user_out<u32> egid, user_out<u32> sgid)
{
	struct task_struct *p = current;
	return put_id_triple(rgid, egid, sgid, p->gid, p->egid, p->sgid);
}

static void effective_id_changed()
{
	// A task without an address space has no dumpable setting to reset.
	if (current->mm)
		set_dumpable(current->mm, suid_dumpable);
}

// Moves the caller to the per-user record of new_ruid, within the limit
// on processes of that user; nothing changes on failure.
static int set_user(u32 new_ruid, bool dumpclear)
{
	struct user_namespace *ns = current_user_ns();
	struct user_struct *new_user = alloc_uid(ns, new_ruid);
	if (!new_user)
		return -EAGAIN;
	unsigned long cur, max;
	// If the limit cannot be read, the move is treated as unlimited.
	if (task_rlimit(current, RLIMIT_NPROC, &cur, &max))
		cur = RLIM_INFINITY;
	// With a limit of 100, a user who has 99 processes is accepted and one who has 100 is refused.
	// The namespace's root user is exempt. The reference from alloc_uid must be given back on
	// refusal.
	if ((unsigned long)atomic_read(&new_user->processes) >= cur && new_user != ns->root_user) {
		free_uid(new_user);
		return -EAGAIN;
	}
	switch_uid(new_user);
	if (dumpclear)
		effective_id_changed();
	// The real id is written here, so the callers set only the effective, saved and filesystem ids
	// themselves.
	current->uid = new_ruid;
	return 0;
}

// The common tail of every successful user-id change.
static long uid_changed(u32 old_ruid, u32 old_euid, u32 old_suid, int kind)
{
	key_fsuid_changed(current);
	proc_id_connector(current, PROC_EVENT_UID);
	// The ids are already in place at this point, so an error from the hook becomes the call's
	// result without undoing the change.
	return security_task_post_setuid(old_ruid, old_euid, old_suid, kind);
}

static long gid_changed()
{
	key_fsgid_changed(current);
	proc_id_connector(current, PROC_EVENT_GID);
	return 0;
}

extern "C" long sys_setuid(u32 uid)
{
	struct task_struct *p = current;
	u32 old_ruid = p->uid, old_euid = p->euid, old_suid = p->suid;
	if (int err = security_task_setuid(uid, no_id, no_id, LSM_SETID_ID); err)
		return err;
	u32 new_suid = old_suid;
	// With the capability all four ids become uid and there is no way back. Without it the saved
	// id stays: real 1000 and saved 2000 may set 1000 and later return to 2000.
	if (capable(CAP_SETUID)) {
		if (uid != old_ruid && set_user(uid, old_euid != uid) < 0)
			return -EAGAIN;
		new_suid = uid;
	} else if (uid != old_ruid && uid != old_suid) {
		return -EPERM;
	}
	// Also covers the case where the real id already matched and set_user was not called.
	if (old_euid != uid)
		effective_id_changed();
	p->fsuid = p->euid = uid;
	p->suid = new_suid;
	return uid_changed(old_ruid, old_euid, old_suid, LSM_SETID_ID);
}

extern "C" long sys_setreuid(u32 ruid, u32 euid)
{
	struct task_struct *p = current;
	u32 old_ruid = p->uid, old_euid = p->euid, old_suid = p->suid;
	if (int err = security_task_setuid(ruid, euid, no_id, LSM_SETID_RE); err)
		return err;
	u32 new_ruid = old_ruid, new_euid = old_euid;
	if (ruid != no_id) {
		new_ruid = ruid;
		// The real id may be set to the old real or effective id without privilege, but not to the
		// saved one; the effective id below may take the saved one too.
		if (ruid != old_ruid && ruid != old_euid && !capable(CAP_SETUID))
			return -EPERM;
	}
	if (euid != no_id) {
		new_euid = euid;
		if (euid != old_ruid && euid != old_euid && euid != old_suid && !capable(CAP_SETUID))
			return -EPERM;
	}
	// Runs after both permission checks and before the other ids are written, because it can still
	// fail.
	if (new_ruid != old_ruid && set_user(new_ruid, new_euid != old_euid) < 0)
		return -EAGAIN;
	if (new_euid != old_euid)
		effective_id_changed();
	p->fsuid = p->euid = new_euid;
	// With real 1000 and effective and saved 2000, setting only the effective id to 1000 keeps
	// 2000 saved, so the task can switch back. Giving a real id, or an effective id other than the
	// old real one, overwrites the saved id.
	if (ruid != no_id || (euid != no_id && euid != old_ruid))
		p->suid = new_euid;
	return uid_changed(old_ruid, old_euid, old_suid, LSM_SETID_RE);
}

extern "C" long sys_setresuid(u32 ruid, u32 euid, u32 suid)
{
	struct task_struct *p = current;
	u32 old_ruid = p->uid, old_euid = p->euid, old_suid = p->suid;
	if (int err = security_task_setuid(ruid, euid, suid, LSM_SETID_RES); err)
		return err;
	// Compares with the ids at entry, so an unprivileged caller may permute its three ids freely
	// but not bring in a new one.
	auto held = [&](u32 id) { return id == no_id || id == old_ruid || id == old_euid || id == old_suid; };
	if (!capable(CAP_SETUID) && !(held(ruid) && held(euid) && held(suid)))
		return -EPERM;
	if (ruid != no_id && ruid != old_ruid && set_user(ruid, euid != no_id && euid != old_euid) < 0)
		return -EAGAIN;
	if (euid != no_id) {
		if (euid != old_euid)
			effective_id_changed();
		p->euid = euid;
	}
	// Runs even when euid is left alone, so any successful call brings the filesystem id back to
	// the effective one.
	p->fsuid = p->euid;
	if (suid != no_id)
		p->suid = suid;
	return uid_changed(old_ruid, old_euid, old_suid, LSM_SETID_RES);
}

// Has no error result: a refusal and a success both return the old id. A caller learns whether the
// change took effect by calling again and looking at what comes back.
extern "C" long sys_setfsuid(u32 uid)
{
	struct task_struct *p = current;
	u32 old_fsuid = p->fsuid;
	if (security_task_setuid(uid, no_id, no_id, LSM_SETID_FS))
		return old_fsuid;
	if (uid == p->uid || uid == p->euid || uid == p->suid || uid == p->fsuid || capable(CAP_SETUID)) {
		if (uid != old_fsuid)
			effective_id_changed();
		p->fsuid = uid;
	}
	// The result is the old id whatever the fix-up says.
	(void)uid_changed(old_fsuid, no_id, no_id, LSM_SETID_FS);
	return old_fsuid;
}

extern "C" long sys_setgid(u32 gid)
{
	struct task_struct *p = current;
	if (int err = security_task_setgid(gid, no_id, no_id, LSM_SETID_ID); err)
		return err;
	u32 old_egid = p->egid;
	// Group ids have no per-user record or process limit behind them, so nothing can fail once
	// permission is settled.
	if (capable(CAP_SETGID)) {
		if (old_egid != gid)
			effective_id_changed();
		p->gid = p->egid = p->sgid = p->fsgid = gid;
	} else if (gid == p->gid || gid == p->sgid) {
		if (old_egid != gid)
			effective_id_changed();
		p->egid = p->fsgid = gid;
	} else {
		return -EPERM;
	}
	return gid_changed();
}

extern "C" long sys_setregid(u32 rgid, u32 egid)
{
	struct task_struct *p = current;
	u32 old_rgid = p->gid, old_egid = p->egid;
	if (int err = security_task_setgid(rgid, egid, no_id, LSM_SETID_RE); err)
		return err;
	u32 new_rgid = old_rgid, new_egid = old_egid;
	if (rgid != no_id) {
		if (rgid != old_rgid && rgid != old_egid && !capable(CAP_SETGID))
			return -EPERM;
		new_rgid = rgid;
	}
	if (egid != no_id) {
		if (egid != old_rgid && egid != old_egid && egid != p->sgid && !capable(CAP_SETGID))
			return -EPERM;
		new_egid = egid;
	}
	if (new_egid != old_egid)
		effective_id_changed();
	// The same rule for the saved id as in sys_setreuid, tested against the real group id from
	// before the call.
	if (rgid != no_id || (egid != no_id && egid != old_rgid))
		p->sgid = new_egid;
	p->fsgid = p->egid = new_egid;
	p->gid = new_rgid;
	return gid_changed();
}

extern "C" long sys_setresgid(u32 rgid, u32 egid, u32 sgid)
{
	struct task_struct *p = current;
	if (int err = security_task_setgid(rgid, egid, sgid, LSM_SETID_RES); err)
		return err;
	u32 old_rgid = p->gid, old_egid = p->egid, old_sgid = p->sgid;
	auto held = [&](u32 id) { return id == no_id || id == old_rgid || id == old_egid || id == old_sgid; };
	if (!capable(CAP_SETGID) && !(held(rgid) && held(egid) && held(sgid)))
		return -EPERM;
	if (egid != no_id) {
		if (egid != old_egid)
			effective_id_changed();
		p->egid = egid;
	}
	// As for user ids, the filesystem group id follows the effective one even when egid is left
	// alone.
	p->fsgid = p->egid;
	if (rgid != no_id)
		p->gid = rgid;
	if (sgid != no_id)
		p->sgid = sgid;
	return gid_changed();
}

extern "C" long sys_setfsgid(u32 gid)
{
	struct task_struct *p = current;
	u32 old_fsgid = p->fsgid;
	if (security_task_setgid(gid, no_id, no_id, LSM_SETID_FS))
		return old_fsgid;
	// Unlike sys_setfsuid, the notifications are sent only when the id is accepted.
	if (gid == p->gid || gid == p->egid || gid == p->sgid || gid == p->fsgid || capable(CAP_SETGID)) {
		if (gid != old_fsgid)
			effective_id_changed();
		p->fsgid = gid;
		(void)gid_changed();
	}
	return old_fsgid;
}
