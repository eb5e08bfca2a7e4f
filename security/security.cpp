// The hook table in use, its choice at boot, and one wrapper per slot.
#include <quarn/security.h>
#include <net/route.h>
#include <quarn/sched.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>

// Sends the kernel's security questions to the table security_ops points at and hands the hook's
// answer back. The wrappers call through security_ops without testing the pointer or the slot, so
// security_init must install the default table first, and a table must pass security_fixup_ops
// before it is published. register_security swaps in a module's table, once;
// security_module_enable tells a module beforehand whether the boot choice allows it. Most
// wrappers on inodes and dentries answer for private inodes themselves and skip the hook.
struct security_operations default_security_ops = {.name = "default"};
// Empty until security_init: no wrapper may run before it.
struct security_operations *security_ops;
// One byte more than the longest name, for the terminator. Empty means that no choice has been
// made yet.
char chosen_security_module[SECURITY_NAME_MAX + 1];

// Keeps the name given at boot, cut to the buffer's size if longer. Returning 1 marks the option
// as handled.
extern "C" int __init security_setup(char *str)
{
	if (str)
		strlcpy(chosen_security_module, str, sizeof(chosen_security_module));
	return 1;
}
__setup("security=", security_setup);

// Tells a module whether it may go on to register. With no name recorded, the first to ask is
// recorded and gets 1, so a later module with another name gets 0; asking again under the same
// name still gives 1.
extern "C" int security_module_enable(struct security_operations *ops)
{
	if (!*chosen_security_module)
		strlcpy(chosen_security_module, ops->name, sizeof(chosen_security_module));
	else if (strncmp(ops->name, chosen_security_module, SECURITY_NAME_MAX))
		return 0;
	return 1;
}

// Puts ops in place of the default table. It succeeds once: afterwards security_ops no longer
// points at the default, so a second call gets -EAGAIN, as does a call made before security_init,
// when the pointer is still null.
extern "C" int register_security(struct security_operations *ops)
{
	if (!ops) {
		printk(KERN_DEBUG "%s could not verify security_operations structure.\n", __func__);
		return -EINVAL;
	}
	// The table is completed before it can be published, because the wrappers call through its
	// slots without testing them.
	security_fixup_ops(ops);
	// Only one module may take the default table's place.
	if (security_ops != &default_security_ops)
		return -EAGAIN;
	// From this store on the wrappers reach the module's hooks, and the table has to stay in
	// memory, since only the pointer is kept.
	security_ops = ops;
	return 0;
}

extern "C" int __init security_init(void)
{
	printk(KERN_INFO "Security Framework initialized\n");
	security_fixup_ops(&default_security_ops);
	// Must come after the fixup above, as this makes the default table reachable, and before a
	// module registers, as register_security compares against it.
	security_ops = &default_security_ops;
	// No security module is built in, so there are no security initcalls.
	return 0;
}

// Turns the hook's answer round: security_capable gives 0 for a grant, capable gives 1.
extern "C" int capable(int cap)
{
	if (security_capable(current, cap))
		return 0;
	// Set after a grant alone, so a refused attempt does not mark the task as having used
	// privilege.
	current->flags |= TASK_USED_SUPERPRIV;
	return 1;
}
EXPORT_SYMBOL(capable);

// The internal filesystems' inodes (sockets, pipes) are not judged:
// their callers made them for the kernel's own use.
static inline bool is_private(const struct inode *inode) { return inode && (inode->i_flags & INODE_PRIVATE); }
// A dentry without an inode, such as one for a name not yet created, counts as not private, so its
// operations go to the hook.
static inline bool private_dentry(const struct dentry *dentry) { return dentry && is_private(dentry->d_inode); }

EXTERN_C_BEGIN
int security_vm_enough_memory(long pages)
{
	// Asks about the running task's mm, whatever it is; security_vm_enough_memory_mm reaches the
	// same slot with an mm of the caller's choice.
	return security_ops->vm_enough_memory(current->mm, pages);
}
int security_ptrace_may_access(struct task_struct *child, unsigned int mode)
{
	return security_ops->ptrace_may_access(child, mode);
}
int security_ptrace_traceme(struct task_struct *parent)
{
	return security_ops->ptrace_traceme(parent);
}
int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted)
{
	return security_ops->capget(target, effective, inheritable, permitted);
}
// The step that can refuse: security_capset_set returns nothing, so objections have to be raised
// here, before the sets are applied.
int security_capset_check(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted)
{
	return security_ops->capset_check(target, effective, inheritable, permitted);
}
void security_capset_set(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted)
{
	security_ops->capset_set(target, effective, inheritable, permitted);
}
// Nonzero means refused, which is how capable reads it. The task is a parameter, so it need not be
// the running one, and no flag is set on it here.
int security_capable(struct task_struct *tsk, int cap)
{
	return security_ops->capable(tsk, cap);
}
int security_acct(struct file *file)
{
	return security_ops->acct(file);
}
int security_sysctl(struct ctl_table *table, int op)
{
	return security_ops->sysctl(table, op);
}
int security_quotactl(int cmds, int type, int id, struct super_block *sb)
{
	return security_ops->quotactl(cmds, type, id, sb);
}
int security_quota_on(struct dentry *dentry)
{
	return security_ops->quota_on(dentry);
}
int security_syslog(int type)
{
	return security_ops->syslog(type);
}
int security_settime(struct timespec *ts, struct timezone *tz)
{
	return security_ops->settime(ts, tz);
}
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	return security_ops->vm_enough_memory(mm, pages);
}
// Pairs with security_bprm_free, which lets the hook release what it attached here.
int security_bprm_alloc(struct exec_request *bprm)
{
	return security_ops->bprm_alloc_security(bprm);
}
void security_bprm_free(struct exec_request *bprm)
{
	security_ops->bprm_free_security(bprm);
}
// Returns nothing, so by now the exec cannot be refused from here; security_bprm_set and
// security_bprm_check are hooks with a result to do that.
void security_bprm_apply_creds(struct exec_request *bprm, int unsafe)
{
	security_ops->bprm_apply_creds(bprm, unsafe);
}
void security_bprm_post_apply_creds(struct exec_request *bprm)
{
	security_ops->bprm_post_apply_creds(bprm);
}
int security_bprm_set(struct exec_request *bprm)
{
	return security_ops->bprm_set_security(bprm);
}
int security_bprm_check(struct exec_request *bprm)
{
	return security_ops->bprm_check_security(bprm);
}
int security_bprm_secureexec(struct exec_request *bprm)
{
	return security_ops->bprm_secureexec(bprm);
}
int security_sb_alloc(struct super_block *sb)
{
	return security_ops->sb_alloc_security(sb);
}
void security_sb_free(struct super_block *sb)
{
	security_ops->sb_free_security(sb);
}
// Both buffers are the caller's and no length is passed, so their size has to be agreed between
// caller and hook.
int security_sb_copy_data(char *orig, char *copy)
{
	return security_ops->sb_copy_data(orig, copy);
}
int security_sb_kern_mount(struct super_block *sb, void *data)
{
	return security_ops->sb_kern_mount(sb, data);
}
int security_sb_show_options(struct seq_file *m, struct super_block *sb)
{
	return security_ops->sb_show_options(m, sb);
}
int security_sb_statfs(struct dentry *dentry)
{
	return security_ops->sb_statfs(dentry);
}
int security_sb_mount(char *dev_name, struct path *path, char *type, unsigned long flags, void *data)
{
	return security_ops->sb_mount(dev_name, path, type, flags, data);
}
int security_sb_check_sb(struct vfsmount *mnt, struct path *path)
{
	return security_ops->sb_check_sb(mnt, path);
}
// Asked before the unmount and able to refuse it; the close and busy calls below have no result
// and just inform the hook.
int security_sb_umount(struct vfsmount *mnt, int flags)
{
	return security_ops->sb_umount(mnt, flags);
}
void security_sb_umount_close(struct vfsmount *mnt)
{
	security_ops->sb_umount_close(mnt);
}
void security_sb_umount_busy(struct vfsmount *mnt)
{
	security_ops->sb_umount_busy(mnt);
}
void security_sb_post_remount(struct vfsmount *mnt, unsigned long flags, void *data)
{
	security_ops->sb_post_remount(mnt, flags, data);
}
void security_sb_post_addmount(struct vfsmount *mnt, struct path *mountpoint)
{
	security_ops->sb_post_addmount(mnt, mountpoint);
}
// Can refuse the change of root, where security_sb_post_pivotroot reports it once done and has no
// result.
int security_sb_pivotroot(struct path *old_path, struct path *new_path)
{
	return security_ops->sb_pivotroot(old_path, new_path);
}
void security_sb_post_pivotroot(struct path *old_path, struct path *new_path)
{
	security_ops->sb_post_pivotroot(old_path, new_path);
}
int security_sb_set_mnt_opts(struct super_block *sb, struct security_mnt_opts *opts)
{
	return security_ops->sb_set_mnt_opts(sb, opts);
}
void security_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb)
{
	security_ops->sb_clone_mnt_opts(oldsb, newsb);
}
int security_sb_parse_opts_str(char *options, struct security_mnt_opts *opts)
{
	return security_ops->sb_parse_opts_str(options, opts);
}
int security_inode_alloc(struct inode *inode)
{
	// Cleared first, so that a hook which attaches nothing leaves null behind and not whatever the
	// memory held before.
	inode->i_security = nullptr;
	return security_ops->inode_alloc_security(inode);
}
void security_inode_free(struct inode *inode)
{
	security_ops->inode_free_security(inode);
}
int security_inode_init_security(struct inode *inode, struct inode *dir, char **name, void **value, size_t *len)
{
	// Not 0 as in the neighbours: 0 would tell the caller that name, value and len were filled in,
	// and nothing has written them.
	if (is_private(inode))
		return -EOPNOTSUPP;
	return security_ops->inode_init_security(inode, dir, name, value, len);
}
int security_inode_create(struct inode *dir, struct dentry *dentry, int mode)
{
	// The directory is tested, because the new dentry has no inode yet and private_dentry would
	// give false for it.
	if (is_private(dir))
		return 0;
	return security_ops->inode_create(dir, dentry, mode);
}
int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
	// The inode gaining a name is old_dentry's, so that one is tested; new_dentry is still empty.
	if (private_dentry(old_dentry))
		return 0;
	return security_ops->inode_link(old_dentry, dir, new_dentry);
}
int security_inode_unlink(struct inode *dir, struct dentry *dentry)
{
	// Here the entry exists, so the object being removed decides and not its directory.
	if (private_dentry(dentry))
		return 0;
	return security_ops->inode_unlink(dir, dentry);
}
int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name)
{
	if (is_private(dir))
		return 0;
	return security_ops->inode_symlink(dir, dentry, old_name);
}
int security_inode_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
	if (is_private(dir))
		return 0;
	return security_ops->inode_mkdir(dir, dentry, mode);
}
int security_inode_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (private_dentry(dentry))
		return 0;
	return security_ops->inode_rmdir(dir, dentry);
}
int security_inode_mknod(struct inode *dir, struct dentry *dentry, int mode, u32 dev)
{
	if (is_private(dir))
		return 0;
	return security_ops->inode_mknod(dir, dentry, mode, dev);
}
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
	// One private side is enough to skip the hook. When the target name is free, new_dentry has no
	// inode, and the old side decides alone.
	if (private_dentry(old_dentry) || private_dentry(new_dentry))
		return 0;
	return security_ops->inode_rename(old_dir, old_dentry, new_dir, new_dentry);
}
int security_inode_readlink(struct dentry *dentry)
{
	if (private_dentry(dentry))
		return 0;
	return security_ops->inode_readlink(dentry);
}
int security_inode_follow_link(struct dentry *dentry, void *nd)
{
	if (private_dentry(dentry))
		return 0;
	return security_ops->inode_follow_link(dentry, nd);
}
int security_inode_permission(struct inode *inode, int mask)
{
	if (is_private(inode))
		return 0;
	return security_ops->inode_permission(inode, mask);
}
int security_inode_setattr(struct dentry *dentry, struct iattr *attr)
{
	if (private_dentry(dentry))
		return 0;
	return security_ops->inode_setattr(dentry, attr);
}
int security_inode_getattr(struct vfsmount *mnt, struct dentry *dentry)
{
	if (private_dentry(dentry))
		return 0;
	return security_ops->inode_getattr(mnt, dentry);
}
void security_inode_delete(struct inode *inode)
{
	if (is_private(inode))
		return;
	security_ops->inode_delete(inode);
}
int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	if (private_dentry(dentry))
		return 0;
	return security_ops->inode_setxattr(dentry, name, value, size, flags);
}
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	// Same test as in security_inode_setxattr, so a private inode is skipped before the change and
	// after it alike.
	if (private_dentry(dentry))
		return;
	security_ops->inode_post_setxattr(dentry, name, value, size, flags);
}
int security_inode_getxattr(struct dentry *dentry, const char *name)
{
	if (private_dentry(dentry))
		return 0;
	return security_ops->inode_getxattr(dentry, name);
}
int security_inode_listxattr(struct dentry *dentry)
{
	if (private_dentry(dentry))
		return 0;
	return security_ops->inode_listxattr(dentry);
}
int security_inode_removexattr(struct dentry *dentry, const char *name)
{
	if (private_dentry(dentry))
		return 0;
	return security_ops->inode_removexattr(dentry, name);
}
// No private test here or in security_inode_killpriv: the hook sees these dentries too, unlike
// with the attribute calls above.
int security_inode_need_killpriv(struct dentry *dentry)
{
	return security_ops->inode_need_killpriv(dentry);
}
int security_inode_killpriv(struct dentry *dentry)
{
	return security_ops->inode_killpriv(dentry);
}
int security_inode_getsecurity(const struct inode *inode, const char *name, void **buffer, bool alloc)
{
	if (is_private(inode))
		return 0;
	return security_ops->inode_getsecurity(inode, name, buffer, alloc);
}
int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	if (is_private(inode))
		return 0;
	return security_ops->inode_setsecurity(inode, name, value, size, flags);
}
int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size)
{
	if (is_private(inode))
		return 0;
	return security_ops->inode_listsecurity(inode, buffer, buffer_size);
}
// Returning early for a private inode would leave secid unset with no result to say so; the hook
// is called for those too.
void security_inode_getsecid(const struct inode *inode, u32 *secid)
{
	security_ops->inode_getsecid(inode, secid);
}
// The file goes on as it is: a private inode behind it does not bypass this hook, unlike
// security_inode_permission.
int security_file_permission(struct file *file, int mask)
{
	return security_ops->file_permission(file, mask);
}
int security_file_alloc(struct file *file)
{
	return security_ops->file_alloc_security(file);
}
void security_file_free(struct file *file)
{
	security_ops->file_free_security(file);
}
int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return security_ops->file_ioctl(file, cmd, arg);
}
// reqprot is what the program asked for and prot what will be applied; the two can differ, so both
// are passed.
int security_file_mmap(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags, unsigned long addr, unsigned long addr_only)
{
	return security_ops->file_mmap(file, reqprot, prot, flags, addr, addr_only);
}
int security_file_mprotect(void *vma, unsigned long reqprot, unsigned long prot)
{
	return security_ops->file_mprotect(vma, reqprot, prot);
}
int security_file_lock(struct file *file, unsigned int cmd)
{
	return security_ops->file_lock(file, cmd);
}
int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return security_ops->file_fcntl(file, cmd, arg);
}
int security_file_set_fowner(struct file *file)
{
	return security_ops->file_set_fowner(file);
}
// Signal delivery may happen while some other task runs, so the receiver is passed as tsk and
// current should not be taken for it.
int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig)
{
	return security_ops->file_send_sigiotask(tsk, fown, sig);
}
int security_file_receive(struct file *file)
{
	return security_ops->file_receive(file);
}
int security_dentry_open(struct file *file)
{
	return security_ops->dentry_open(file);
}
int security_task_create(unsigned long clone_flags)
{
	return security_ops->task_create(clone_flags);
}
int security_task_alloc(struct task_struct *p)
{
	return security_ops->task_alloc_security(p);
}
void security_task_free(struct task_struct *p)
{
	security_ops->task_free_security(p);
}
// Several calls share this hook, and flags says which, so the three ids have to be read together
// with it.
int security_task_setuid(u32 id0, u32 id1, u32 id2, int flags)
{
	return security_ops->task_setuid(id0, id1, id2, flags);
}
// Gets the old ids, because the task already carries the new ones by then.
int security_task_post_setuid(u32 old_ruid, u32 old_euid, u32 old_suid, int flags)
{
	return security_ops->task_post_setuid(old_ruid, old_euid, old_suid, flags);
}
int security_task_setgid(u32 id0, u32 id1, u32 id2, int flags)
{
	return security_ops->task_setgid(id0, id1, id2, flags);
}
int security_task_setpgid(struct task_struct *p, int pgid)
{
	return security_ops->task_setpgid(p, pgid);
}
int security_task_getpgid(struct task_struct *p)
{
	return security_ops->task_getpgid(p);
}
int security_task_getsid(struct task_struct *p)
{
	return security_ops->task_getsid(p);
}
// Nothing is returned and secid is not preset, so the caller's value stands unless the hook writes
// it.
void security_task_getsecid(struct task_struct *p, u32 *secid)
{
	security_ops->task_getsecid(p, secid);
}
int security_task_setgroups(void *group_info)
{
	return security_ops->task_setgroups(group_info);
}
int security_task_setnice(struct task_struct *p, int nice)
{
	return security_ops->task_setnice(p, nice);
}
int security_task_setioprio(struct task_struct *p, int ioprio)
{
	return security_ops->task_setioprio(p, ioprio);
}
int security_task_getioprio(struct task_struct *p)
{
	return security_ops->task_getioprio(p);
}
int security_task_setrlimit(unsigned int resource, struct rlimit *new_rlim)
{
	return security_ops->task_setrlimit(resource, new_rlim);
}
int security_task_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	return security_ops->task_setscheduler(p, policy, param);
}
int security_task_getscheduler(struct task_struct *p)
{
	return security_ops->task_getscheduler(p);
}
int security_task_movememory(struct task_struct *p)
{
	return security_ops->task_movememory(p);
}
int security_task_kill(struct task_struct *p, struct siginfo *info, int sig, u32 secid)
{
	return security_ops->task_kill(p, info, sig, secid);
}
int security_task_wait(struct task_struct *p)
{
	return security_ops->task_wait(p);
}
// Two results: the return value and *rc_p. The wrapper does not preset rc_p, so it must point to a
// long and its starting value is the caller's.
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5, long *rc_p)
{
	return security_ops->task_prctl(option, arg2, arg3, arg4, arg5, rc_p);
}
void security_task_reparent_to_init(struct task_struct *p)
{
	security_ops->task_reparent_to_init(p);
}
// The label flows from the task to the inode, as for a task's entries in proc.
void security_task_to_inode(struct task_struct *p, struct inode *inode)
{
	security_ops->task_to_inode(p, inode);
}
int security_ipc_permission(struct kern_ipc_perm *ipcp, short flag)
{
	return security_ops->ipc_permission(ipcp, flag);
}
void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid)
{
	security_ops->ipc_getsecid(ipcp, secid);
}
int security_msg_msg_alloc(struct msg_msg *msg)
{
	return security_ops->msg_msg_alloc_security(msg);
}
void security_msg_msg_free(struct msg_msg *msg)
{
	security_ops->msg_msg_free_security(msg);
}
int security_msg_queue_alloc(struct msg_queue *msq)
{
	return security_ops->msg_queue_alloc_security(msq);
}
void security_msg_queue_free(struct msg_queue *msq)
{
	security_ops->msg_queue_free_security(msq);
}
int security_msg_queue_associate(struct msg_queue *msq, int msqflg)
{
	return security_ops->msg_queue_associate(msq, msqflg);
}
int security_msg_queue_msgctl(struct msg_queue *msq, int cmd)
{
	return security_ops->msg_queue_msgctl(msq, cmd);
}
int security_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int msqflg)
{
	return security_ops->msg_queue_msgsnd(msq, msg, msqflg);
}
// The receiver is named by target, as a sender may hand the message straight to a waiting task and
// then is itself the one running.
int security_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg, struct task_struct *target, long type, int mode)
{
	return security_ops->msg_queue_msgrcv(msq, msg, target, type, mode);
}
int security_shm_alloc(struct shmid_kernel *shp)
{
	return security_ops->shm_alloc_security(shp);
}
void security_shm_free(struct shmid_kernel *shp)
{
	security_ops->shm_free_security(shp);
}
int security_shm_associate(struct shmid_kernel *shp, int shmflg)
{
	return security_ops->shm_associate(shp, shmflg);
}
int security_shm_shmctl(struct shmid_kernel *shp, int cmd)
{
	return security_ops->shm_shmctl(shp, cmd);
}
int security_shm_shmat(struct shmid_kernel *shp, char *shmaddr, int shmflg)
{
	return security_ops->shm_shmat(shp, shmaddr, shmflg);
}
int security_sem_alloc(struct sem_array *sma)
{
	return security_ops->sem_alloc_security(sma);
}
void security_sem_free(struct sem_array *sma)
{
	security_ops->sem_free_security(sma);
}
int security_sem_associate(struct sem_array *sma, int semflg)
{
	return security_ops->sem_associate(sma, semflg);
}
int security_sem_semctl(struct sem_array *sma, int cmd)
{
	return security_ops->sem_semctl(sma, cmd);
}
// sops holds nsops entries, and alter tells whether one of them would change a value, so the hook
// need not scan the array for that.
int security_sem_semop(struct sem_array *sma, struct sembuf *sops, unsigned nsops, int alter)
{
	return security_ops->sem_semop(sma, sops, nsops, alter);
}
int security_netlink_send(struct sock *sk, struct skbuff *skb)
{
	return security_ops->netlink_send(sk, skb);
}
int security_netlink_recv(struct skbuff *skb, int cap)
{
	return security_ops->netlink_recv(skb, cap);
}
void security_d_instantiate(struct dentry *dentry, struct inode *inode)
{
	// A null inode still goes to the hook, which therefore has to cope with it; a private one ends
	// here.
	if (inode && is_private(inode))
		return;
	security_ops->d_instantiate(dentry, inode);
}
// value is an out pointer here, for text the hook provides; security_setprocattr takes the data
// itself and its size.
int security_getprocattr(struct task_struct *p, char *name, char **value)
{
	return security_ops->getprocattr(p, name, value);
}
int security_setprocattr(struct task_struct *p, char *name, void *value, size_t size)
{
	return security_ops->setprocattr(p, name, value, size);
}
// The text returned belongs to the module that made it, so it goes back through
// security_release_secctx and not a plain kfree.
int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
	return security_ops->secid_to_secctx(secid, secdata, seclen);
}
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
	return security_ops->secctx_to_secid(secdata, seclen, secid);
}
void security_release_secctx(char *secdata, u32 seclen)
{
	security_ops->release_secctx(secdata, seclen);
}
int security_unix_stream_connect(struct socket *sock, struct socket *other, struct sock *newsk)
{
	return security_ops->unix_stream_connect(sock, other, newsk);
}
// Datagram sockets need no connection, so the check is made on sending, where
// security_unix_stream_connect is asked once on connecting.
int security_unix_may_send(struct socket *sock, struct socket *other)
{
	return security_ops->unix_may_send(sock, other);
}
// No socket exists yet, so the hook sees the parameters alone; a label can be attached in
// security_socket_post_create, which gets sock.
int security_socket_create(int family, int type, int protocol, int kern)
{
	return security_ops->socket_create(family, type, protocol, kern);
}
int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern)
{
	return security_ops->socket_post_create(sock, family, type, protocol, kern);
}
int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen)
{
	return security_ops->socket_bind(sock, address, addrlen);
}
int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen)
{
	return security_ops->socket_connect(sock, address, addrlen);
}
int security_socket_listen(struct socket *sock, int backlog)
{
	return security_ops->socket_listen(sock, backlog);
}
int security_socket_accept(struct socket *sock, struct socket *newsock)
{
	return security_ops->socket_accept(sock, newsock);
}
// Returns nothing: the connection is already accepted, and refusing was up to
// security_socket_accept.
void security_socket_post_accept(struct socket *sock, struct socket *newsock)
{
	security_ops->socket_post_accept(sock, newsock);
}
int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size)
{
	return security_ops->socket_sendmsg(sock, msg, size);
}
int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags)
{
	return security_ops->socket_recvmsg(sock, msg, size, flags);
}
int security_socket_getsockname(struct socket *sock)
{
	return security_ops->socket_getsockname(sock);
}
int security_socket_getpeername(struct socket *sock)
{
	return security_ops->socket_getpeername(sock);
}
int security_socket_getsockopt(struct socket *sock, int level, int optname)
{
	return security_ops->socket_getsockopt(sock, level, optname);
}
int security_socket_setsockopt(struct socket *sock, int level, int optname)
{
	return security_ops->socket_setsockopt(sock, level, optname);
}
int security_socket_shutdown(struct socket *sock, int how)
{
	return security_ops->socket_shutdown(sock, how);
}
// The slot is named socket_sock_rcv_skb, so a module has to fill that one to be asked about
// incoming packets.
int security_sock_rcv_skb(struct sock *sk, struct skbuff *skb)
{
	return security_ops->socket_sock_rcv_skb(sk, skb);
}
// A stream's peer is fixed, so its label is given as text bounded by len; a datagram's sender can
// change, so the call below reads it per skb as a secid.
int security_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned len)
{
	return security_ops->socket_getpeersec_stream(sock, optval, optlen, len);
}
int security_socket_getpeersec_dgram(struct socket *sock, struct skbuff *skb, u32 *secid)
{
	return security_ops->socket_getpeersec_dgram(sock, skb, secid);
}
int security_sk_alloc(struct sock *sk, int family, unsigned int priority)
{
	return security_ops->sk_alloc_security(sk, family, priority);
}
void security_sk_free(struct sock *sk)
{
	security_ops->sk_free_security(sk);
}
void security_sk_clone(const struct sock *sk, struct sock *newsk)
{
	security_ops->sk_clone_security(sk, newsk);
}
void security_sock_graft(struct sock *sk, struct socket *parent)
{
	security_ops->sock_graft(sk, parent);
}
// First of three steps for an incoming connection: the request is judged and labelled here,
// security_inet_csk_clone carries the label to the new socket, and security_inet_conn_established
// reports the finished handshake. Of the three, this one can refuse.
int security_inet_conn_request(struct sock *sk, struct skbuff *skb, struct request_sock *req)
{
	return security_ops->inet_conn_request(sk, skb, req);
}
void security_inet_csk_clone(struct sock *newsk, const struct request_sock *req)
{
	security_ops->inet_csk_clone(newsk, req);
}
void security_inet_conn_established(struct sock *sk, struct skbuff *skb)
{
	security_ops->inet_conn_established(sk, skb);
}
// The flow takes the socket's label, which the lookup then carries.
void security_sk_classify_flow(struct sock *sk, struct flow_key *fl) { security_ops->sk_getsecid(sk, &fl->secid); }
void security_req_classify_flow(const struct request_sock *req, struct flow_key *fl)
{
	security_ops->req_classify_flow(req, fl);
}
int security_key_alloc(struct key *key, struct task_struct *tsk, unsigned long flags)
{
	return security_ops->key_alloc(key, tsk, flags);
}
void security_key_free(struct key *key)
{
	security_ops->key_free(key);
}
int security_key_permission(struct key *key, struct task_struct *context, u32 perm)
{
	return security_ops->key_permission(key, context, perm);
}
// The text comes back through buffer, its length or an error as the result.
int security_key_getsecurity(struct key *key, char **buffer)
{
	return security_ops->key_getsecurity(key, buffer);
}
EXTERN_C_END

EXPORT_SYMBOL(security_sb_copy_data);
// Loadable code can link just to the wrappers in this list and to capable, so a module needing
// another wrapper needs a line here.
EXPORT_SYMBOL(security_sb_set_mnt_opts);
EXPORT_SYMBOL(security_sb_clone_mnt_opts);
EXPORT_SYMBOL(security_sb_parse_opts_str);
EXPORT_SYMBOL(security_inode_init_security);
EXPORT_SYMBOL(security_inode_setattr);
EXPORT_SYMBOL(security_task_getsecid);
EXPORT_SYMBOL(security_netlink_recv);
EXPORT_SYMBOL(security_d_instantiate);
EXPORT_SYMBOL(security_secid_to_secctx);
EXPORT_SYMBOL(security_secctx_to_secid);
EXPORT_SYMBOL(security_release_secctx);
EXPORT_SYMBOL(security_unix_stream_connect);
EXPORT_SYMBOL(security_unix_may_send);
EXPORT_SYMBOL(security_sock_rcv_skb);
EXPORT_SYMBOL(security_socket_getpeersec_dgram);
EXPORT_SYMBOL(security_sk_classify_flow);
EXPORT_SYMBOL(security_req_classify_flow);
EXPORT_SYMBOL(security_sock_graft);
EXPORT_SYMBOL(security_inet_conn_request);
