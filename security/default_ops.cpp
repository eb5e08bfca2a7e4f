// The defaults of the hook table: the capability rules where one applies,
// permissive operations everywhere else.
#include <quarn/security.h>
#include <quarn/errno.h>
#include <quarn/mm.h>

// Low pages stay unmapped so that a kernel null-pointer bug cannot be
// steered to user-chosen data.
extern "C" int default_file_mmap(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags,
				 unsigned long addr, unsigned long addr_only)
{
	// The limit itself is allowed: with mmap_min_addr at 65536, address 65535 needs CAP_SYS_RAWIO
	// and 65536 does not. The comparison comes first, so higher addresses never ask for the
	// capability.
	if (addr < mmap_min_addr && !capable(CAP_SYS_RAWIO))
		return -EACCES;
	return 0;
}

namespace {

// Zero means no objection. Most of the int hooks below answer this way without looking at their
// arguments; the ones that return an error or write a result are the exceptions to watch.
static int default_acct(struct file *file)
{
	return 0;
}
static int default_sysctl(struct ctl_table *table, int op)
{
	return 0;
}
// Leaves quota commands unrestricted at this hook; neither the command nor the superblock is
// looked at.
static int default_quotactl(int cmds, int type, int id, struct super_block *sb)
{
	return 0;
}
static int default_quota_on(struct dentry *dentry)
{
	return 0;
}
static int default_bprm_alloc_security(struct exec_request *bprm)
{
	return 0;
}
// Has nothing to release, because default_bprm_alloc_security attaches nothing to the request.
static void default_bprm_free_security(struct exec_request *bprm) {}
// The work of installing credentials is done in cap_bprm_apply_creds; nothing is left to do
// afterwards.
static void default_bprm_post_apply_creds(struct exec_request *bprm) {}
static int default_bprm_check_security(struct exec_request *bprm)
{
	return 0;
}
// Reports success without attaching any state, so the matching free hook can be empty.
static int default_sb_alloc_security(struct super_block *sb)
{
	return 0;
}
static void default_sb_free_security(struct super_block *sb) {}
// Succeeds without writing to copy, so the caller finds that buffer as it was before the call.
static int default_sb_copy_data(char *orig, char *copy)
{
	return 0;
}
static int default_sb_kern_mount(struct super_block *sb, void *data)
{
	return 0;
}
// Adds nothing to the sequence file, so no security options appear in the listing from here.
static int default_sb_show_options(struct seq_file *m, struct super_block *sb)
{
	return 0;
}
static int default_sb_statfs(struct dentry *dentry)
{
	return 0;
}
// No mount is refused here, whatever its flags or type.
static int default_sb_mount(char *dev_name, struct path *path, char *type, unsigned long flags, void *data)
{
	return 0;
}
static int default_sb_check_sb(struct vfsmount *mnt, struct path *path)
{
	return 0;
}
static int default_sb_umount(struct vfsmount *mnt, int flags)
{
	return 0;
}
// This hook and the other void mount hooks only tell a module of an event. They have no result, so
// they cannot stop the operation.
static void default_sb_umount_close(struct vfsmount *mnt) {}
static void default_sb_umount_busy(struct vfsmount *mnt) {}
static void default_sb_post_remount(struct vfsmount *mnt, unsigned long flags, void *data) {}
static void default_sb_post_addmount(struct vfsmount *mnt, struct path *mountpoint) {}
static int default_sb_pivotroot(struct path *old_path, struct path *new_path)
{
	return 0;
}
static void default_sb_post_pivotroot(struct path *old_path, struct path *new_path) {}
// Refuses a nonempty set of options instead of dropping it silently: a count of 0 gives 0, a count
// of 1 gives -EOPNOTSUPP.
static int default_sb_set_mnt_opts(struct super_block *sb, struct security_mnt_opts *opts)
{
	// No security module takes mount options.
	return opts->num_mnt_opts ? -EOPNOTSUPP : 0;
}
// Nothing is copied, as the defaults keep no mount options on either superblock.
static void default_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb) {}
// Reports success without touching opts, so num_mnt_opts must already hold a valid count before
// default_sb_set_mnt_opts reads it.
static int default_sb_parse_opts_str(char *options, struct security_mnt_opts *opts)
{
	return 0;
}
// Success without a label; default_inode_free_security relies on there being nothing to free.
static int default_inode_alloc_security(struct inode *inode)
{
	return 0;
}
static void default_inode_free_security(struct inode *inode) {}
// The error says that a new inode gets no security attribute. Name, value and len are left
// unwritten, so they may be read only after a result of 0.
static int default_inode_init_security(struct inode *inode, struct inode *dir, char **name, void **value, size_t *len)
{
	return -EOPNOTSUPP;
}
// The hooks from here to rename refuse nothing and see no mode or name; they only leave room for a
// module to be stricter.
static int default_inode_create(struct inode *dir, struct dentry *dentry, int mode)
{
	return 0;
}
static int default_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
	return 0;
}
static int default_inode_unlink(struct inode *dir, struct dentry *dentry)
{
	return 0;
}
static int default_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name)
{
	return 0;
}
static int default_inode_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
	return 0;
}
static int default_inode_rmdir(struct inode *dir, struct dentry *dentry)
{
	return 0;
}
static int default_inode_mknod(struct inode *dir, struct dentry *dentry, int mode, u32 dev)
{
	return 0;
}
static int default_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
	return 0;
}
static int default_inode_readlink(struct dentry *dentry)
{
	return 0;
}
static int default_inode_follow_link(struct dentry *dentry, void *nd)
{
	return 0;
}
// Adds no limit to the access asked for in mask.
static int default_inode_permission(struct inode *inode, int mask)
{
	return 0;
}
static int default_inode_setattr(struct dentry *dentry, struct iattr *attr)
{
	return 0;
}
static int default_inode_getattr(struct vfsmount *mnt, struct dentry *dentry)
{
	return 0;
}
// Nothing was recorded for the inode, so its deletion needs no work.
static void default_inode_delete(struct inode *inode) {}
// The permission question was settled earlier by cap_inode_setxattr; after the change there is no
// cached label to update.
static void default_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags) {}
// The 0 here is a permission, not the length of a value. Reading attributes needs no capability,
// unlike setting or removing them, which go through xattr_check.
static int default_inode_getxattr(struct dentry *dentry, const char *name)
{
	return 0;
}
static int default_inode_listxattr(struct dentry *dentry)
{
	return 0;
}
// Unlike default_inode_getxattr this is asked for a value, and with none to give it returns an
// error and leaves *buffer unset.
static int default_inode_getsecurity(const struct inode *inode, const char *name, void **buffer, bool alloc)
{
	return -EOPNOTSUPP;
}
// Refuses rather than pretending to store the value, so a caller cannot take the label as set.
static int default_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	return -EOPNOTSUPP;
}
// Here 0 is a length: no names are listed and the buffer is not touched, whatever its size.
static int default_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size)
{
	return 0;
}
// A void hook cannot report failure, so it has to write the id. Without the 0 a caller would go on
// with an unset variable.
static void default_inode_getsecid(const struct inode *inode, u32 *secid)
{
	*secid = 0;
}
// Adds no check of its own to reads and writes on an open file.
static int default_file_permission(struct file *file, int mask)
{
	return 0;
}
static int default_file_alloc_security(struct file *file)
{
	return 0;
}
// Empty to match default_file_alloc_security, which stores nothing in the file.
static void default_file_free_security(struct file *file) {}
static int default_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return 0;
}
// The address limit in default_file_mmap has no counterpart here: a change of protection passes
// whatever is asked.
static int default_file_mprotect(void *vma, unsigned long reqprot, unsigned long prot)
{
	return 0;
}
static int default_file_lock(struct file *file, unsigned int cmd)
{
	return 0;
}
static int default_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return 0;
}
static int default_file_set_fowner(struct file *file)
{
	return 0;
}
// Lets the signal through without comparing the file's owner with the receiving task.
static int default_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig)
{
	return 0;
}
// A descriptor handed over from another process is accepted without a check.
static int default_file_receive(struct file *file)
{
	return 0;
}
static int default_dentry_open(struct file *file)
{
	return 0;
}
static int default_task_create(unsigned long clone_flags)
{
	return 0;
}
// Adds nothing to the new task, so default_task_free_security has nothing to undo.
static int default_task_alloc_security(struct task_struct *p)
{
	return 0;
}
static void default_task_free_security(struct task_struct *p) {}
// Does not judge the new ids. The effect on capabilities comes later, from cap_task_post_setuid in
// its own slot.
static int default_task_setuid(u32 id0, u32 id1, u32 id2, int flags)
{
	return 0;
}
static int default_task_setgid(u32 id0, u32 id1, u32 id2, int flags)
{
	return 0;
}
static int default_task_setpgid(struct task_struct *p, int pgid)
{
	return 0;
}
static int default_task_getpgid(struct task_struct *p)
{
	return 0;
}
static int default_task_getsid(struct task_struct *p)
{
	return 0;
}
// Writes 0 for the same reason as the inode version: the caller has no error to test.
static void default_task_getsecid(struct task_struct *p, u32 *secid)
{
	*secid = 0;
}
static int default_task_setgroups(void *group_info)
{
	return 0;
}
// Reading the priority is open, while changing it goes through cap_task_setioprio and its
// comparison of permitted sets.
static int default_task_getioprio(struct task_struct *p)
{
	return 0;
}
static int default_task_setrlimit(unsigned int resource, struct rlimit *new_rlim)
{
	return 0;
}
// Open in the same way; only the setting side, cap_task_setscheduler, compares capabilities.
static int default_task_getscheduler(struct task_struct *p)
{
	return 0;
}
static int default_task_movememory(struct task_struct *p)
{
	return 0;
}
// Adds no refusal, and gives no weight to secid or to the signal number.
static int default_task_kill(struct task_struct *p, struct siginfo *info, int sig, u32 secid)
{
	return 0;
}
static int default_task_wait(struct task_struct *p)
{
	return 0;
}
static void default_task_to_inode(struct task_struct *p, struct inode *inode) {}
// Adds nothing to the decision made from the object's own mode bits and owner.
static int default_ipc_permission(struct kern_ipc_perm *ipcp, short flag)
{
	return 0;
}
// Always gives id 0, so IPC objects cannot be told apart by it.
static void default_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid)
{
	*secid = 0;
}
// Messages and their queues get no label here, which lets both of their free hooks be empty.
static int default_msg_msg_alloc_security(struct msg_msg *msg)
{
	return 0;
}
static void default_msg_msg_free_security(struct msg_msg *msg) {}
static int default_msg_queue_alloc_security(struct msg_queue *msq)
{
	return 0;
}
static void default_msg_queue_free_security(struct msg_queue *msq) {}
static int default_msg_queue_associate(struct msg_queue *msq, int msqflg)
{
	return 0;
}
static int default_msg_queue_msgctl(struct msg_queue *msq, int cmd)
{
	return 0;
}
static int default_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int msqflg)
{
	return 0;
}
// Neither the receiving task nor the message type affects the answer.
static int default_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg, struct task_struct *target, long type, int mode)
{
	return 0;
}
// The alloc and free hooks for shared memory form a pair; a module that allocates in one has to
// supply the other.
static int default_shm_alloc_security(struct shmid_kernel *shp)
{
	return 0;
}
static void default_shm_free_security(struct shmid_kernel *shp) {}
static int default_shm_associate(struct shmid_kernel *shp, int shmflg)
{
	return 0;
}
static int default_shm_shmctl(struct shmid_kernel *shp, int cmd)
{
	return 0;
}
static int default_shm_shmat(struct shmid_kernel *shp, char *shmaddr, int shmflg)
{
	return 0;
}
// Semaphore sets follow the same pairing: nothing attached here, nothing released in
// default_sem_free_security.
static int default_sem_alloc_security(struct sem_array *sma)
{
	return 0;
}
static void default_sem_free_security(struct sem_array *sma) {}
static int default_sem_associate(struct sem_array *sma, int semflg)
{
	return 0;
}
static int default_sem_semctl(struct sem_array *sma, int cmd)
{
	return 0;
}
static int default_sem_semop(struct sem_array *sma, struct sembuf *sops, unsigned nsops, int alter)
{
	return 0;
}
// There is no label to initialise when a dentry receives its inode.
static void default_d_instantiate(struct dentry *dentry, struct inode *inode) {}
// An error rather than an empty answer, as no attribute name is known here; *value stays
// unwritten.
static int default_getprocattr(struct task_struct *p, char *name, char **value)
{
	return -EINVAL;
}
// Refuses every name, so a write cannot seem to have worked.
static int default_setprocattr(struct task_struct *p, char *name, void *value, size_t size)
{
	return -EINVAL;
}
// Leaves secdata and seclen unset along with the error. local_recv_finish tests the result first,
// so with this default it sends no SCM_SECURITY message and releases nothing.
static int default_secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
	return -EOPNOTSUPP;
}
// Fails for the same reason in the other direction; *secid is not written, not even with 0.
static int default_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
	return -EOPNOTSUPP;
}
// Can be empty because default_secid_to_secctx hands out no text that would need freeing.
static void default_release_secctx(char *secdata, u32 seclen) {}
// Allows the connection and leaves newsk without a peer label.
static int default_unix_stream_connect(struct socket *sock, struct socket *other, struct sock *newsk)
{
	return 0;
}
static int default_unix_may_send(struct socket *sock, struct socket *other)
{
	return 0;
}
// The kern argument, like the rest, makes no difference: no family or protocol is refused here.
static int default_socket_create(int family, int type, int protocol, int kern)
{
	return 0;
}
static int default_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern)
{
	return 0;
}
// The address is not examined, so this hook adds no rule about names or ports.
static int default_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen)
{
	return 0;
}
static int default_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen)
{
	return 0;
}
static int default_socket_listen(struct socket *sock, int backlog)
{
	return 0;
}
static int default_socket_accept(struct socket *sock, struct socket *newsock)
{
	return 0;
}
// Runs after the accept has been decided, so it has no way to refuse.
static void default_socket_post_accept(struct socket *sock, struct socket *newsock) {}
static int default_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size)
{
	return 0;
}
static int default_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags)
{
	return 0;
}
static int default_socket_getsockname(struct socket *sock)
{
	return 0;
}
static int default_socket_getpeername(struct socket *sock)
{
	return 0;
}
static int default_socket_getsockopt(struct socket *sock, int level, int optname)
{
	return 0;
}
static int default_socket_setsockopt(struct socket *sock, int level, int optname)
{
	return 0;
}
static int default_socket_shutdown(struct socket *sock, int how)
{
	return 0;
}
// Zero lets the packet on to the socket; a module would return an error here to have it refused.
static int default_socket_sock_rcv_skb(struct sock *sk, struct skbuff *skb)
{
	return 0;
}
// Tells the program that the option does not exist, and leaves optval and optlen as they were.
static int default_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned len)
{
	return -ENOPROTOOPT;
}
// Leaves *secid unwritten, unlike the getsecid hooks, because here the error tells the caller that
// there is no label.
static int default_socket_getpeersec_dgram(struct socket *sock, struct skbuff *skb, u32 *secid)
{
	return -ENOPROTOOPT;
}
// No state is attached to the socket, so the free and clone hooks that follow have nothing to
// release or copy.
static int default_sk_alloc_security(struct sock *sk, int family, unsigned int priority)
{
	return 0;
}
static void default_sk_free_security(struct sock *sk) {}
static void default_sk_clone_security(const struct sock *sk, struct sock *newsk) {}
// Gives 0, so that the caller has a defined id to use.
static void default_sk_getsecid(struct sock *sk, u32 *secid)
{
	*secid = 0;
}
static void default_sock_graft(struct sock *sk, struct socket *parent) {}
static int default_inet_conn_request(struct sock *sk, struct skbuff *skb, struct request_sock *req)
{
	return 0;
}
// The connection hooks around this one would carry a label from the request to the new socket;
// with no labels they leave both unchanged.
static void default_inet_csk_clone(struct sock *newsk, const struct request_sock *req) {}
static void default_inet_conn_established(struct sock *sk, struct skbuff *skb) {}
// Leaves the flow key as the caller built it.
static void default_req_classify_flow(const struct request_sock *req, struct flow_key *fl) {}
static int default_key_alloc(struct key *key, struct task_struct *tsk, unsigned long flags)
{
	return 0;
}
static void default_key_free(struct key *key) {}
static int default_key_permission(struct key *key, struct task_struct *context, u32 perm)
{
	return 0;
}
// Succeeds with a null buffer and length 0, which reads as a key without a label and not as a
// failure.
static int default_key_getsecurity(struct key *key, char **buffer)
{
	*buffer = nullptr;
	return 0;
}

// Takes the slot by reference, so the assignment lands in the table itself. A function whose
// signature differs from the slot's does not compile.
template <typename slot_t, typename fn_t> void fill(slot_t &slot, fn_t fn)
{
	if (!slot)
		slot = fn;
}

} // namespace

// Each fill_*_ops fills the empty slots of one group of the table, a
// filled slot keeping what its module gave.

// Processes, capabilities, accounting, quotas, the log, time and memory.
static void fill_process_ops(struct security_operations *ops)
{
	// The cap_ functions in this group carry real rules, so a module that sets one of these slots
	// replaces that rule unless its own hook calls the cap_ function.
	fill(ops->ptrace_may_access, cap_ptrace_may_access);
	fill(ops->ptrace_traceme, cap_ptrace_traceme);
	fill(ops->capget, cap_capget);
	// The check and the store are separate slots. A module that replaces only the check still gets
	// cap_capset_set, which stores whatever the check let through.
	fill(ops->capset_check, cap_capset_check);
	fill(ops->capset_set, cap_capset_set);
	fill(ops->capable, cap_capable);
	fill(ops->acct, default_acct);
	fill(ops->sysctl, default_sysctl);
	fill(ops->quotactl, default_quotactl);
	fill(ops->quota_on, default_quota_on);
	fill(ops->syslog, cap_syslog);
	fill(ops->settime, cap_settime);
	fill(ops->vm_enough_memory, cap_vm_enough_memory);
}

// Program loading.
static void fill_program_ops(struct security_operations *ops)
{
	fill(ops->bprm_alloc_security, default_bprm_alloc_security);
	fill(ops->bprm_free_security, default_bprm_free_security);
	// Reads the permitted set and effective flag that cap_bprm_set_security puts in the request. A
	// module replacing just one of the two must keep those fields filled and used.
	fill(ops->bprm_apply_creds, cap_bprm_apply_creds);
	fill(ops->bprm_post_apply_creds, default_bprm_post_apply_creds);
	fill(ops->bprm_set_security, cap_bprm_set_security);
	fill(ops->bprm_check_security, default_bprm_check_security);
	fill(ops->bprm_secureexec, cap_bprm_secureexec);
}

// Superblocks and mounts.
static void fill_superblock_ops(struct security_operations *ops)
{
	fill(ops->sb_alloc_security, default_sb_alloc_security);
	fill(ops->sb_free_security, default_sb_free_security);
	fill(ops->sb_copy_data, default_sb_copy_data);
	fill(ops->sb_kern_mount, default_sb_kern_mount);
	fill(ops->sb_show_options, default_sb_show_options);
	fill(ops->sb_statfs, default_sb_statfs);
	fill(ops->sb_mount, default_sb_mount);
	fill(ops->sb_check_sb, default_sb_check_sb);
	fill(ops->sb_umount, default_sb_umount);
	fill(ops->sb_umount_close, default_sb_umount_close);
	fill(ops->sb_umount_busy, default_sb_umount_busy);
	fill(ops->sb_post_remount, default_sb_post_remount);
	fill(ops->sb_post_addmount, default_sb_post_addmount);
	fill(ops->sb_pivotroot, default_sb_pivotroot);
	fill(ops->sb_post_pivotroot, default_sb_post_pivotroot);
	// The one default in this group that can return an error.
	fill(ops->sb_set_mnt_opts, default_sb_set_mnt_opts);
	fill(ops->sb_clone_mnt_opts, default_sb_clone_mnt_opts);
	fill(ops->sb_parse_opts_str, default_sb_parse_opts_str);
}

// Inodes and dentries.
static void fill_inode_ops(struct security_operations *ops)
{
	fill(ops->inode_alloc_security, default_inode_alloc_security);
	fill(ops->inode_free_security, default_inode_free_security);
	fill(ops->inode_init_security, default_inode_init_security);
	fill(ops->inode_create, default_inode_create);
	fill(ops->inode_link, default_inode_link);
	fill(ops->inode_unlink, default_inode_unlink);
	fill(ops->inode_symlink, default_inode_symlink);
	fill(ops->inode_mkdir, default_inode_mkdir);
	fill(ops->inode_rmdir, default_inode_rmdir);
	fill(ops->inode_mknod, default_inode_mknod);
	fill(ops->inode_rename, default_inode_rename);
	fill(ops->inode_readlink, default_inode_readlink);
	fill(ops->inode_follow_link, default_inode_follow_link);
	fill(ops->inode_permission, default_inode_permission);
	fill(ops->inode_setattr, default_inode_setattr);
	fill(ops->inode_getattr, default_inode_getattr);
	fill(ops->inode_delete, default_inode_delete);
	// Shares xattr_check with the removal slot below; a module that changes one rule should
	// consider the other.
	fill(ops->inode_setxattr, cap_inode_setxattr);
	fill(ops->inode_post_setxattr, default_inode_post_setxattr);
	fill(ops->inode_getxattr, default_inode_getxattr);
	fill(ops->inode_listxattr, default_inode_listxattr);
	fill(ops->inode_removexattr, cap_inode_removexattr);
	// Answers whether a file carries capabilities; cap_inode_killpriv then removes them.
	fill(ops->inode_need_killpriv, cap_inode_need_killpriv);
	fill(ops->inode_killpriv, cap_inode_killpriv);
	fill(ops->inode_getsecurity, default_inode_getsecurity);
	fill(ops->inode_setsecurity, default_inode_setsecurity);
	fill(ops->inode_listsecurity, default_inode_listsecurity);
	fill(ops->inode_getsecid, default_inode_getsecid);
	fill(ops->dentry_open, default_dentry_open);
	fill(ops->d_instantiate, default_d_instantiate);
}

// Open files.
static void fill_file_ops(struct security_operations *ops)
{
	fill(ops->file_permission, default_file_permission);
	fill(ops->file_alloc_security, default_file_alloc_security);
	fill(ops->file_free_security, default_file_free_security);
	fill(ops->file_ioctl, default_file_ioctl);
	// The one slot in this group with a real rule: it keeps low addresses unmapped.
	fill(ops->file_mmap, default_file_mmap);
	fill(ops->file_mprotect, default_file_mprotect);
	fill(ops->file_lock, default_file_lock);
	fill(ops->file_fcntl, default_file_fcntl);
	fill(ops->file_set_fowner, default_file_set_fowner);
	fill(ops->file_send_sigiotask, default_file_send_sigiotask);
	fill(ops->file_receive, default_file_receive);
}

// Tasks and their attributes.
static void fill_task_ops(struct security_operations *ops)
{
	fill(ops->task_create, default_task_create);
	fill(ops->task_alloc_security, default_task_alloc_security);
	fill(ops->task_free_security, default_task_free_security);
	fill(ops->task_setuid, default_task_setuid);
	// The slot that makes capabilities follow user ids; a module that fills it takes over that
	// duty.
	fill(ops->task_post_setuid, cap_task_post_setuid);
	fill(ops->task_setgid, default_task_setgid);
	fill(ops->task_setpgid, default_task_setpgid);
	fill(ops->task_getpgid, default_task_getpgid);
	fill(ops->task_getsid, default_task_getsid);
	fill(ops->task_getsecid, default_task_getsecid);
	fill(ops->task_setgroups, default_task_setgroups);
	// This slot, the I/O priority one and the scheduler one end in the same cap_safe_nice test.
	fill(ops->task_setnice, cap_task_setnice);
	fill(ops->task_setioprio, cap_task_setioprio);
	fill(ops->task_getioprio, default_task_getioprio);
	fill(ops->task_setrlimit, default_task_setrlimit);
	fill(ops->task_setscheduler, cap_task_setscheduler);
	fill(ops->task_getscheduler, default_task_getscheduler);
	fill(ops->task_movememory, default_task_movememory);
	fill(ops->task_kill, default_task_kill);
	fill(ops->task_wait, default_task_wait);
	// A replacement has to keep the two-part answer, a return of 1 with *rc_p set or 0 for an
	// unknown option.
	fill(ops->task_prctl, cap_task_prctl);
	fill(ops->task_reparent_to_init, cap_task_reparent_to_init);
	fill(ops->task_to_inode, default_task_to_inode);
	fill(ops->getprocattr, default_getprocattr);
	fill(ops->setprocattr, default_setprocattr);
	fill(ops->secid_to_secctx, default_secid_to_secctx);
	fill(ops->secctx_to_secid, default_secctx_to_secid);
	// A module whose secid_to_secctx allocates the text must fill this slot too; the empty default
	// would leak it.
	fill(ops->release_secctx, default_release_secctx);
}

// System V IPC and netlink.
static void fill_ipc_ops(struct security_operations *ops)
{
	fill(ops->ipc_permission, default_ipc_permission);
	fill(ops->ipc_getsecid, default_ipc_getsecid);
	fill(ops->msg_msg_alloc_security, default_msg_msg_alloc_security);
	fill(ops->msg_msg_free_security, default_msg_msg_free_security);
	fill(ops->msg_queue_alloc_security, default_msg_queue_alloc_security);
	fill(ops->msg_queue_free_security, default_msg_queue_free_security);
	fill(ops->msg_queue_associate, default_msg_queue_associate);
	fill(ops->msg_queue_msgctl, default_msg_queue_msgctl);
	fill(ops->msg_queue_msgsnd, default_msg_queue_msgsnd);
	fill(ops->msg_queue_msgrcv, default_msg_queue_msgrcv);
	fill(ops->shm_alloc_security, default_shm_alloc_security);
	fill(ops->shm_free_security, default_shm_free_security);
	fill(ops->shm_associate, default_shm_associate);
	fill(ops->shm_shmctl, default_shm_shmctl);
	fill(ops->shm_shmat, default_shm_shmat);
	fill(ops->sem_alloc_security, default_sem_alloc_security);
	fill(ops->sem_free_security, default_sem_free_security);
	fill(ops->sem_associate, default_sem_associate);
	fill(ops->sem_semctl, default_sem_semctl);
	fill(ops->sem_semop, default_sem_semop);
	// Stores the sender's effective set in the message for cap_netlink_recv to test. A module that
	// replaces only this hook must still store it, or the receiving side tests words nobody
	// filled.
	fill(ops->netlink_send, cap_netlink_send);
	fill(ops->netlink_recv, cap_netlink_recv);
}

// Sockets.
static void fill_socket_ops(struct security_operations *ops)
{
	fill(ops->unix_stream_connect, default_unix_stream_connect);
	fill(ops->unix_may_send, default_unix_may_send);
	fill(ops->socket_create, default_socket_create);
	fill(ops->socket_post_create, default_socket_post_create);
	fill(ops->socket_bind, default_socket_bind);
	fill(ops->socket_connect, default_socket_connect);
	fill(ops->socket_listen, default_socket_listen);
	fill(ops->socket_accept, default_socket_accept);
	fill(ops->socket_post_accept, default_socket_post_accept);
	fill(ops->socket_sendmsg, default_socket_sendmsg);
	fill(ops->socket_recvmsg, default_socket_recvmsg);
	fill(ops->socket_getsockname, default_socket_getsockname);
	fill(ops->socket_getpeername, default_socket_getpeername);
	fill(ops->socket_getsockopt, default_socket_getsockopt);
	fill(ops->socket_setsockopt, default_socket_setsockopt);
	fill(ops->socket_shutdown, default_socket_shutdown);
	fill(ops->socket_sock_rcv_skb, default_socket_sock_rcv_skb);
	// Both peer-label slots get an error by default, unlike the permissive hooks around them.
	fill(ops->socket_getpeersec_stream, default_socket_getpeersec_stream);
	fill(ops->socket_getpeersec_dgram, default_socket_getpeersec_dgram);
	fill(ops->sk_alloc_security, default_sk_alloc_security);
	fill(ops->sk_free_security, default_sk_free_security);
	fill(ops->sk_clone_security, default_sk_clone_security);
	fill(ops->sk_getsecid, default_sk_getsecid);
	fill(ops->sock_graft, default_sock_graft);
	fill(ops->inet_conn_request, default_inet_conn_request);
	fill(ops->inet_csk_clone, default_inet_csk_clone);
	fill(ops->inet_conn_established, default_inet_conn_established);
	fill(ops->req_classify_flow, default_req_classify_flow);
}

// Keys.
static void fill_key_ops(struct security_operations *ops)
{
	fill(ops->key_alloc, default_key_alloc);
	fill(ops->key_free, default_key_free);
	fill(ops->key_permission, default_key_permission);
	// Hands back no text by default, so there is nothing for the caller to free.
	fill(ops->key_getsecurity, default_key_getsecurity);
}

// Fills every empty slot of ops with its default hook, so that callers
// never test a slot.
extern "C" void security_fixup_ops(struct security_operations *ops)
{
	// The groups fill separate slots, so their order is free. A second call changes nothing, since
	// the slots are no longer empty.
	fill_process_ops(ops);
	fill_program_ops(ops);
	fill_superblock_ops(ops);
	fill_inode_ops(ops);
	fill_file_ops(ops);
	fill_task_ops(ops);
	fill_ipc_ops(ops);
	fill_socket_ops(ops);
	fill_key_ops(ops);
}
