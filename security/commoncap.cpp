// The POSIX capability rules: the defaults of the hook table's capability
// slots.
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/printk.h>
#include <quarn/mm.h>
#include <quarn/binfmts.h>
#include <quarn/dcache.h>
#include <quarn/fs.h>
#include <quarn/mount.h>
#include <net/netlink.h>
#include "file_caps.h"

// Decides what a task may do from its capability sets, and recomputes those sets when it changes
// user ids, runs a program or asks for a change. The checks return 0 to allow and a negative error
// to refuse, and they mostly compare the other task's sets with those of current. Running a
// program goes in steps: cap_bprm_set_security works out the new sets in the exec request,
// cap_bprm_apply_creds narrows and installs them, and cap_bprm_secureexec then judges the result.
// The securebits word switches parts of these rules off.
const kernel_cap_t __cap_empty_set = CAP_EMPTY_SET;
const kernel_cap_t __cap_full_set = CAP_FULL_SET;
const kernel_cap_t __cap_init_eff_set = CAP_INIT_EFF_SET;
EXPORT_SYMBOL(__cap_empty_set);
EXPORT_SYMBOL(__cap_full_set);
EXPORT_SYMBOL(__cap_init_eff_set);

// The capabilities tied to the file-system user id: they leave the effective set when that id
// leaves 0 and return, as far as permitted, when it becomes 0 again.
static constexpr kernel_cap_t cap_fs_set = {{CAP_FS_MASK_B0, CAP_FS_MASK_B1}};

static bool issecure(const struct task_struct *p, int bit) { return p->securebits & issecure_mask(bit); }

extern "C" int cap_capable(struct task_struct *tsk, int cap)
{
	// Zero means the capability is held, the opposite sense to capable, which is true for a
	// holder.
	return cap_raised(tsk->cap_effective, cap) ? 0 : -EPERM;
}

extern "C" int cap_settime(struct timespec *ts, struct timezone *tz)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

extern "C" int cap_ptrace_may_access(struct task_struct *child, unsigned int mode)
{
	// The subset test runs first, so CAP_SYS_PTRACE is asked for only when the child holds
	// something the caller lacks.
	if (!cap_issubset(child->cap_permitted, current->cap_permitted) && !capable(CAP_SYS_PTRACE))
		return -EPERM;
	return 0;
}

extern "C" int cap_ptrace_traceme(struct task_struct *parent)
{
	// The roles are turned round here: the parent will do the tracing, so its sets must cover
	// those of current. A nonzero result from security_capable means the parent lacks the
	// capability.
	if (!cap_issubset(current->cap_permitted, parent->cap_permitted) &&
	    security_capable(parent, CAP_SYS_PTRACE))
		return -EPERM;
	return 0;
}

extern "C" int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
			  kernel_cap_t *permitted)
{
	*effective = target->cap_effective;
	*inheritable = target->cap_inheritable;
	*permitted = target->cap_permitted;
	return 0;
}

extern "C" int cap_capset_check(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
				kernel_cap_t *permitted)
{
	// Only a task's own sets may change.
	if (target != current)
		return -EPERM;
	// Without CAP_SETPCAP, a newly inheritable capability must come from the caller's permitted
	// set.
	if (!capable(CAP_SETPCAP) &&
	    !cap_issubset(*inheritable, cap_combine(target->cap_inheritable, current->cap_permitted)))
		return -EPERM;
	// This limit binds holders of CAP_SETPCAP too: a new inheritable capability must be in the
	// bounding set, while one already inheritable may stay.
	if (!cap_issubset(*inheritable, cap_combine(target->cap_inheritable, current->cap_bset)))
		return -EPERM;
	// Target is current by now, so both operands are the same set: permitted can shrink but not
	// grow.
	if (!cap_issubset(*permitted, cap_combine(target->cap_permitted, current->cap_permitted)))
		return -EPERM;
	// Compared with the new permitted set, so a capability given up there must leave the effective
	// set in the same call.
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;
	return 0;
}

extern "C" void cap_capset_set(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
			       kernel_cap_t *permitted)
{
	// Stores without checking; the limits hold only if cap_capset_check has accepted the same
	// three sets.
	target->cap_effective = *effective;
	target->cap_inheritable = *inheritable;
	target->cap_permitted = *permitted;
}

// Kernel-log actions: 3 reads the whole buffer, 10 gives its size.
// A netlink message carries its sender's effective capabilities, so that
// the receiving kernel socket checks the sender, not whoever runs it.
extern "C" int cap_netlink_send(struct sock *sk, struct skbuff *skb)
{
	NETLINK_CB(skb)->eff_cap[0] = current->cap_effective.cap[0];
	NETLINK_CB(skb)->eff_cap[1] = current->cap_effective.cap[1];
	return 0;
}

extern "C" int cap_netlink_recv(struct skbuff *skb, int cap)
{
	// Uses the two words cap_netlink_send stored, so a later change to the sender's sets does not
	// alter the answer.
	kernel_cap_t c = {{NETLINK_CB(skb)->eff_cap[0], NETLINK_CB(skb)->eff_cap[1]}};
	return cap_raised(c, cap) ? 0 : -EPERM;
}
EXPORT_SYMBOL(cap_netlink_recv);

extern "C" int cap_syslog(int type)
{
	if (type != 3 && type != 10 && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

static constexpr char xattr_security_prefix[] = "security.";

static int xattr_check(const char *name)
{
	// The exact name is tested before the prefix, so CAP_SETFCAP alone decides about file
	// capabilities and CAP_SYS_ADMIN is not asked for.
	if (!strcmp(name, XATTR_NAME_CAPS))
		return capable(CAP_SETFCAP) ? 0 : -EPERM;
	// The size less one leaves out the terminating zero, so 9 characters are compared and any name
	// starting with the prefix matches.
	if (!strncmp(name, xattr_security_prefix, sizeof(xattr_security_prefix) - 1) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

extern "C" int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
				  int flags)
{
	return xattr_check(name);
}

extern "C" int cap_inode_removexattr(struct dentry *dentry, const char *name) { return xattr_check(name); }

// Kinds 1, 2 and 4: the capabilities follow the user ids in and out of 0.
static void fixup_for_uid_change(u32 old_ruid, u32 old_euid, u32 old_suid)
{
	struct task_struct *p = current;
	// The task already carries its new ids. Going from 0,0,0 to 1000,1000,1000 clears both sets;
	// going to 0,1000,0 skips this step, and the next one clears only the effective set.
	if ((old_ruid == 0 || old_euid == 0 || old_suid == 0) && (p->uid && p->euid && p->suid) &&
	    !issecure(p, SECURE_KEEP_CAPS)) {
		p->cap_permitted = __cap_empty_set;
		p->cap_effective = __cap_empty_set;
	}
	// Applies even with SECURE_KEEP_CAPS: that switch saves the permitted set, from which the task
	// can raise its effective set again.
	if (old_euid == 0 && p->euid != 0)
		p->cap_effective = __cap_empty_set;
	if (old_euid != 0 && p->euid == 0)
		p->cap_effective = p->cap_permitted;
}

extern "C" int cap_task_post_setuid(u32 old_ruid, u32 old_euid, u32 old_suid, int flags)
{
	struct task_struct *p = current;
	switch (flags) {
	case LSM_SETID_RE:
	case LSM_SETID_ID:
	case LSM_SETID_RES:
		if (!issecure(p, SECURE_NO_SETUID_FIXUP))
			fixup_for_uid_change(old_ruid, old_euid, old_suid);
		return 0;
	case LSM_SETID_FS:
		if (issecure(p, SECURE_NO_SETUID_FIXUP))
			return 0;
		// The old file-system id comes as the first argument.
		if (old_ruid == 0 && p->fsuid != 0)
			p->cap_effective = cap_drop(p->cap_effective, cap_fs_set);
		if (old_ruid != 0 && p->fsuid == 0)
			p->cap_effective =
				cap_combine(p->cap_effective, cap_intersect(p->cap_permitted, cap_fs_set));
		return 0;
	default:
		return -EINVAL;
	}
}

// Another task's scheduling may change when it holds nothing the caller
// lacks, or with CAP_SYS_NICE.
static int cap_safe_nice(struct task_struct *p)
{
	// Judged by what the other task is permitted, not just by what it has in effect.
	if (!cap_issubset(p->cap_permitted, current->cap_permitted) && !capable(CAP_SYS_NICE))
		return -EPERM;
	return 0;
}

extern "C" int cap_task_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	return cap_safe_nice(p);
}

extern "C" int cap_task_setioprio(struct task_struct *p, int ioprio) { return cap_safe_nice(p); }

extern "C" int cap_task_setnice(struct task_struct *p, int nice) { return cap_safe_nice(p); }

// Returns 1 when the option is handled here, with the result or error in *rc_p, and 0 for an
// unknown option, leaving *rc_p untouched.
extern "C" int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			      unsigned long arg5, long *rc_p)
{
	struct task_struct *p = current;
	long error = 0;
	switch (option) {
	case PR_CAPBSET_READ:
		if (!cap_valid((long)arg2))
			error = -EINVAL;
		else
			error = cap_raised(p->cap_bset, (int)arg2);
		break;
	case PR_CAPBSET_DROP:
		if (!capable(CAP_SETPCAP))
			error = -EPERM;
		else if (!cap_valid((long)arg2))
			error = -EINVAL;
		else
			cap_lower(&p->cap_bset, (int)arg2);
		break;
	case PR_GET_SECUREBITS:
		error = p->securebits;
		break;
	case PR_SET_SECUREBITS: {
		// A lock sits one bit above its switch, so shifting the locks right by one gives the
		// frozen switches. With bits 0 and 1 both set as switch and lock, an arg2 of 2 differs in
		// bit 0 and is refused.
		unsigned int locks = p->securebits & SECURE_ALL_LOCKS;
		// A locked switch may not change, a lock may not go, no unknown
		// bits; the capability is read from the effective set directly.
		if ((((p->securebits & SECURE_ALL_LOCKS) >> 1) & (p->securebits ^ arg2)) ||
		    (locks & ~arg2) || (arg2 & ~(unsigned long)(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
		    cap_capable(p, CAP_SETPCAP))
			error = -EPERM;
		else
			p->securebits = (unsigned int)arg2;
		break;
	}
	case PR_GET_KEEPCAPS:
		error = issecure(p, SECURE_KEEP_CAPS);
		break;
	case PR_SET_KEEPCAPS:
		// The range is checked before the lock, so 2 gives -EINVAL even when the switch is locked.
		if (arg2 > 1)
			error = -EINVAL;
		else if (issecure(p, SECURE_KEEP_CAPS_LOCKED))
			error = -EPERM;
		else if (arg2)
			p->securebits |= issecure_mask(SECURE_KEEP_CAPS);
		else
			p->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
		break;
	default:
		return 0;
	}
	*rc_p = error;
	return 1;
}

extern "C" void cap_task_reparent_to_init(struct task_struct *p)
{
	p->cap_effective = __cap_init_eff_set;
	p->cap_inheritable = __cap_empty_set;
	p->cap_permitted = __cap_full_set;
	p->securebits = 0;
}

// Works out the permitted set from a file's stored value, limited by the caller's bounding and
// inheritable sets. The outputs may be partly written when it fails, which is why
// file_caps_from_value clears them again.
extern "C" int cap_from_disk(const void *value, int size, const struct task_struct *caller,
			     kernel_cap_t *permitted, bool *effective)
{
	u32 words[XATTR_CAPS_SZ / 4];
	// The upper bound protects words from overrun; the lower one ensures that the revision word is
	// filled.
	if (size < 4 || size > XATTR_CAPS_SZ)
		return -EINVAL;
	memcpy(words, value, (size_t)size);
	int nwords;
	switch (words[0] & VFS_CAP_REVISION_MASK) {
	case VFS_CAP_REVISION_1:
		// The exact size guarantees that the words the loop reads for this revision were copied.
		if (size != XATTR_CAPS_SZ_1)
			return -EINVAL;
		nwords = VFS_CAP_U32_1;
		break;
	case VFS_CAP_REVISION_2:
		if (size != XATTR_CAPS_SZ_2)
			return -EINVAL;
		nwords = VFS_CAP_U32_2;
		break;
	default:
		return -EINVAL;
	}
	*effective = words[0] & VFS_CAP_FLAGS_EFFECTIVE;
	int rc = 0;
	for (int i = 0; i < 2; i++) {
		if (i >= nwords) {
			permitted->cap[i] = 0;
			continue;
		}
		// The pairs follow the revision word: i = 0 reads words 1 and 2, i = 1 reads words 3 and
		// 4.
		u32 file_permitted = words[1 + 2 * i], file_inheritable = words[2 + 2 * i];
		permitted->cap[i] = (caller->cap_bset.cap[i] & file_permitted) |
				    (caller->cap_inheritable.cap[i] & file_inheritable);
		// The program asks for more than the bounding set allows.
		if (file_permitted & ~permitted->cap[i])
			rc = -EPERM;
	}
	// A shortfall matters only with the effective flag. If the file permits bits 0 and 1 and the
	// bounding set has only bit 0, the flag gives -EPERM; without it the program runs with bit 0
	// alone.
	return *effective ? rc : 0;
}

extern "C" int file_caps_from_value(const char *filename, const void *value, int size, kernel_cap_t *permitted,
				    bool *effective)
{
	*permitted = __cap_empty_set;
	*effective = false;
	int rc;
	if (size == -ENODATA || size == -EOPNOTSUPP)
		return 0; // no file capabilities
	if (size < 0)
		rc = size;
	else
		rc = cap_from_disk(value, size, current, permitted, effective);
	if (rc == -EINVAL)
		printk(KERN_NOTICE "%s: cap_from_disk returned %d for %s\n", "get_file_caps", rc, filename);
	if (rc) {
		*permitted = __cap_empty_set;
		*effective = false;
	}
	return rc;
}

// The administrator's reserve is for those who can administer the machine.
extern "C" int cap_vm_enough_memory(struct mm_struct *mm, long pages)
{
	return vm_commit_check(mm, pages, cap_capable(current, CAP_SYS_ADMIN) == 0);
}

// The program file's own capabilities; on any error none are granted.
static int get_file_caps(struct exec_request *bprm)
{
	// Cleared before the early returns, so a nosuid mount or a file system without getxattr grants
	// nothing.
	bprm->cap_permitted = __cap_empty_set;
	bprm->cap_effective = false;
	if (bprm->file->f_path.mnt->mnt_flags & MOUNT_NOSUID)
		return 0;
	struct dentry *dentry = dget(bprm->file->f_dentry);
	struct inode *inode = dentry->d_inode;
	int rc = 0;
	if (inode->i_op && inode->i_op->getxattr) {
		char value[XATTR_CAPS_SZ];
		int size = (int)inode->i_op->getxattr(dentry, XATTR_NAME_CAPS, value, sizeof(value));
		rc = file_caps_from_value(bprm->filename, value, size, &bprm->cap_permitted, &bprm->cap_effective);
	}
	dput(dentry);
	// A malformed value counts as none: the program runs unprivileged.
	return rc == -EINVAL ? 0 : rc;
}

extern "C" int cap_bprm_set_security(struct exec_request *bprm)
{
	int rc = get_file_caps(bprm);
	struct task_struct *p = current;
	// With SECURE_NOROOT user id 0 brings nothing extra, and the file's own capabilities stand.
	if (issecure(p, SECURE_NOROOT))
		return rc;
	// Root, real or about to be effective, gets what the bounding and
	// inheritable sets allow whatever the file says.
	if (bprm->exec_uid == 0 || p->uid == 0) {
		// Replaces what the file gave. A real uid of 0 with exec_uid 1000 gets the permitted set
		// but starts with nothing effective.
		bprm->cap_permitted = cap_combine(p->cap_bset, p->cap_inheritable);
		bprm->cap_effective = bprm->exec_uid == 0;
		// Also drops an -EPERM from the file's value, which no longer counts.
		rc = 0;
	}
	return rc;
}

extern "C" void cap_bprm_apply_creds(struct exec_request *bprm, int unsafe)
{
	struct task_struct *p = current;
	kernel_cap_t new_permitted = bprm->cap_permitted;
	// True when the program changes the ids or would gain a capability; only then are dumps
	// restricted and the parent-death signal cleared.
	if (bprm->exec_uid != p->uid || bprm->exec_gid != p->gid ||
	    !cap_issubset(new_permitted, p->cap_permitted)) {
		set_dumpable(p->mm, suid_dumpable);
		p->pdeath_signal = 0;
		// A shared context or a tracer without privilege could steer the
		// new program: it gains nothing the caller lacks.
		if (unsafe & ~LSM_UNSAFE_PTRACE_CAP) {
			if (!capable(CAP_SETUID)) {
				bprm->exec_uid = p->uid;
				bprm->exec_gid = p->gid;
			}
			// With A and B offered and only A held by the caller, only A remains.
			new_permitted = cap_intersect(new_permitted, p->cap_permitted);
		}
	}
	p->suid = p->euid = p->fsuid = bprm->exec_uid;
	p->sgid = p->egid = p->fsgid = bprm->exec_gid;
	// Process 1 keeps the sets it already has.
	if (p->pid != 1) {
		p->cap_permitted = new_permitted;
		p->cap_effective = bprm->cap_effective ? new_permitted : __cap_empty_set;
	}
	// The keep-capabilities switch does not outlast the program that set it.
	p->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
}

extern "C" int cap_bprm_secureexec(struct exec_request *bprm)
{
	struct task_struct *p = current;
	if (p->uid != 0 && (bprm->cap_effective || !cap_isclear(bprm->cap_permitted)))
		return 1;
	// These ids come from cap_bprm_apply_creds, so the answer is meaningful only after it has run.
	return p->euid != p->uid || p->egid != p->gid;
}

extern "C" int cap_inode_need_killpriv(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (!inode->i_op || !inode->i_op->getxattr)
		return 0;
	// A null buffer of size 0 asks only for the value's length; an error or an empty value counts
	// as nothing to remove.
	return inode->i_op->getxattr(dentry, XATTR_NAME_CAPS, nullptr, 0) > 0;
}

extern "C" int cap_inode_killpriv(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (!inode->i_op || !inode->i_op->removexattr)
		return 0;
	return inode->i_op->removexattr(dentry, XATTR_NAME_CAPS);
}
