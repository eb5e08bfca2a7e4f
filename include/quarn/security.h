// The security hook table: every privileged or security-relevant operation
// asks it through one wrapper per slot. The table in use is "default",
// whose empty slots hold the capability rules or permissive operations.
#ifndef QUARN_SECURITY_H
#define QUARN_SECURITY_H

#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/capability.h>

// Records of other subsystems that the hooks take; only pointers pass here.
struct task_struct;
struct mm_struct;
// The program-execution hooks take this record under the parameter name bprm.
struct exec_request;
struct super_block;
struct vfsmount;
struct path;
struct dentry;
struct inode;
struct iattr;
struct file;
struct fown_struct;
struct seq_file;
struct kstatfs;
struct qstr;
struct ctl_table;
struct siginfo;
struct rlimit;
struct sched_param;
struct kern_ipc_perm;
struct msg_msg;
struct msg_queue;
struct shmid_kernel;
struct sem_array;
struct sembuf;
struct skbuff;
struct sock;
struct socket;
struct sockaddr;
struct msghdr;
struct request_sock;
struct flow_key;
struct key;
struct timespec;
struct timezone;

// Longest name in characters, without the terminating NUL, so the arrays sized by it add one byte.
// "default" has 7 characters and fills 8 of the 11 bytes.
#define SECURITY_NAME_MAX 10

// Security options of a mount, as parsed by a security module.
struct security_mnt_opts {
	// There is one count for two arrays: the option strings here and the flags below are both read
	// with indexes 0 to num_mnt_opts - 1.
	char **mnt_opts;
	int *mnt_opts_flags;
	int num_mnt_opts;
};

// Slots in this order; numbers are the slot positions.
struct security_operations {
	// Stored inline ahead of the slots and not counted in their numbering. With 8-byte pointers
	// its 11 bytes are padded to 16, so slot n lies at offset 16 + 8n; slot 5, capable, is at 56.
	char name[SECURITY_NAME_MAX + 1];

	// process, 0 to 12
	int (*ptrace_may_access)(struct task_struct *child, unsigned int mode);
	// Slot 0 names the child and the access mode, this one names the parent. Each passes just the
	// other side of the trace; for a traceme request the calling task is the one that will be
	// traced.
	int (*ptrace_traceme)(struct task_struct *parent);
	// The three sets are written through the pointers, and the int return is left for an error.
	// All three have the same type, so swapping two of them compiles without a complaint; the
	// order is effective, inheritable, permitted here and in both capset slots.
	int (*capget)(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		      kernel_cap_t *permitted);
	// The place to refuse a capability change. It takes the same four arguments as capset_set,
	// which returns nothing, so whatever could make the change fail has to be found here first.
	int (*capset_check)(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
			    kernel_cap_t *permitted);
	void (*capset_set)(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
			   kernel_cap_t *permitted);
	// The task is an argument, so a hook must judge tsk and not assume that it is the calling
	// task. cap is a single capability number, unlike the whole sets that capget and capset
	// handle.
	int (*capable)(struct task_struct *tsk, int cap);
	int (*acct)(struct file *file);
	int (*sysctl)(struct ctl_table *table, int op);
	int (*quotactl)(int cmds, int type, int id, struct super_block *sb);
	int (*quota_on)(struct dentry *dentry);
	int (*syslog)(int type);
	int (*settime)(struct timespec *ts, struct timezone *tz);
	// The address space is explicit and the page count is signed. This slot has two wrappers, one
	// of which does not ask its caller for mm.
	int (*vm_enough_memory)(struct mm_struct *mm, long pages);

	// program execution, 13 to 19
	int (*bprm_alloc_security)(struct exec_request *bprm);
	// Pairs with bprm_alloc_security: the alloc half returns int and may fail, the free half
	// returns nothing. The same pairing recurs for super blocks, inodes, files, tasks, messages,
	// message queues, shared memory, semaphores, socks and keys, so a module that fills one half
	// to attach state needs the other half to drop it.
	void (*bprm_free_security)(struct exec_request *bprm);
	// Returns nothing, as does the post hook after it, so neither can stop the program from
	// running. A refusal has to come from one of the exec hooks that return int.
	void (*bprm_apply_creds)(struct exec_request *bprm, int unsafe);
	void (*bprm_post_apply_creds)(struct exec_request *bprm);
	int (*bprm_set_security)(struct exec_request *bprm);
	int (*bprm_check_security)(struct exec_request *bprm);
	int (*bprm_secureexec)(struct exec_request *bprm);

	// super blocks and mounts, 20 to 37
	int (*sb_alloc_security)(struct super_block *sb);
	void (*sb_free_security)(struct super_block *sb);
	// Neither buffer comes with a length, so the caller and the hook must agree on the size of
	// both beforehand.
	int (*sb_copy_data)(char *orig, char *copy);
	int (*sb_kern_mount)(struct super_block *sb, void *data);
	int (*sb_show_options)(struct seq_file *m, struct super_block *sb);
	int (*sb_statfs)(struct dentry *dentry);
	// Asked with a device name and a path but no super block, so the question can be put before
	// one exists. sb_kern_mount is the hook that sees the super block together with the mount
	// data.
	int (*sb_mount)(char *dev_name, struct path *path, char *type, unsigned long flags, void *data);
	int (*sb_check_sb)(struct vfsmount *mnt, struct path *path);
	// Of the three umount hooks this is the one that can refuse. sb_umount_close and
	// sb_umount_busy return void and so can just take note or undo what a module did earlier.
	int (*sb_umount)(struct vfsmount *mnt, int flags);
	void (*sb_umount_close)(struct vfsmount *mnt);
	void (*sb_umount_busy)(struct vfsmount *mnt);
	void (*sb_post_remount)(struct vfsmount *mnt, unsigned long flags, void *data);
	void (*sb_post_addmount)(struct vfsmount *mnt, struct path *mountpoint);
	// Old root first, new root second, as in sb_post_pivotroot. Both arguments have the same type,
	// so the compiler will not notice a swap.
	int (*sb_pivotroot)(struct path *old_path, struct path *new_path);
	void (*sb_post_pivotroot)(struct path *old_path, struct path *new_path);
	// Takes options in parsed form. Mount options that start as text go through sb_parse_opts_str,
	// which fills a security_mnt_opts record, and that record is what this hook applies to the
	// super block.
	int (*sb_set_mnt_opts)(struct super_block *sb, struct security_mnt_opts *opts);
	// The source is const and comes first; the copy goes into newsb. There is no return value, so
	// a caller cannot learn that cloning failed.
	void (*sb_clone_mnt_opts)(const struct super_block *oldsb, struct super_block *newsb);
	int (*sb_parse_opts_str)(char *options, struct security_mnt_opts *opts);

	// inodes, 38 to 65
	int (*inode_alloc_security)(struct inode *inode);
	void (*inode_free_security)(struct inode *inode);
	// Hands back three results through name, value and len: a security attribute for the new
	// inode. dir is the directory the inode is created in, so the attribute can depend on the
	// parent as well as on the inode.
	int (*inode_init_security)(struct inode *inode, struct inode *dir, char **name, void **value,
				   size_t *len);
	// The hooks that make or remove names get the parent directory's inode plus the dentry of the
	// entry. For a creation there is no inode for the new object yet, so a decision rests on the
	// directory, the name and the mode.
	int (*inode_create)(struct inode *dir, struct dentry *dentry, int mode);
	// The existing entry comes first here and the directory second, unlike create, unlink and
	// mkdir, which start with the directory.
	int (*inode_link)(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
	int (*inode_unlink)(struct inode *dir, struct dentry *dentry);
	// old_name is the text to be stored in the link, not a resolved path; the object it names need
	// not exist.
	int (*inode_symlink)(struct inode *dir, struct dentry *dentry, const char *old_name);
	int (*inode_mkdir)(struct inode *dir, struct dentry *dentry, int mode);
	int (*inode_rmdir)(struct inode *dir, struct dentry *dentry);
	int (*inode_mknod)(struct inode *dir, struct dentry *dentry, int mode, u32 dev);
	int (*inode_rename)(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			    struct dentry *new_dentry);
	int (*inode_readlink)(struct dentry *dentry);
	// nd is untyped, as are vma in file_mprotect and group_info in task_setgroups. A hook has to
	// cast it to use it, and the compiler cannot check that callers pass the right record.
	int (*inode_follow_link)(struct dentry *dentry, void *nd);
	int (*inode_permission)(struct inode *inode, int mask);
	int (*inode_setattr)(struct dentry *dentry, struct iattr *attr);
	int (*inode_getattr)(struct vfsmount *mnt, struct dentry *dentry);
	void (*inode_delete)(struct inode *inode);
	int (*inode_setxattr)(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
	// Gets the same arguments as inode_setxattr but returns nothing. A module refuses in the first
	// hook and brings its own state up to date in this one.
	void (*inode_post_setxattr)(struct dentry *dentry, const char *name, const void *value, size_t size,
				    int flags);
	int (*inode_getxattr)(struct dentry *dentry, const char *name);
	int (*inode_listxattr)(struct dentry *dentry);
	int (*inode_removexattr)(struct dentry *dentry, const char *name);
	// The question whether privileges have to be dropped from the file; inode_killpriv is the
	// separate step that drops them. Both return int, so the caller has to handle a failure of
	// either.
	int (*inode_need_killpriv)(struct dentry *dentry);
	int (*inode_killpriv)(struct dentry *dentry);
	// buffer is a pointer to a pointer, so the hook supplies the memory for the value, with alloc
	// saying whether the caller wants it. inode_listsecurity works the other way: it writes into a
	// buffer the caller owns, bounded by buffer_size.
	int (*inode_getsecurity)(const struct inode *inode, const char *name, void **buffer, bool alloc);
	int (*inode_setsecurity)(struct inode *inode, const char *name, const void *value, size_t size,
				 int flags);
	int (*inode_listsecurity)(struct inode *inode, char *buffer, size_t buffer_size);
	// The id travels through secid alone and no error can be reported. task_getsecid, ipc_getsecid
	// and sk_getsecid have the same shape.
	void (*inode_getsecid)(const struct inode *inode, u32 *secid);

	// open files, 66 to 77
	int (*file_permission)(struct file *file, int mask);
	int (*file_alloc_security)(struct file *file);
	void (*file_free_security)(struct file *file);
	int (*file_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	// Five of the six arguments are unsigned long, so a wrong order compiles silently. The
	// requested protection comes before the effective one, as in file_mprotect; a hook must pick
	// deliberately which of the two it judges.
	int (*file_mmap)(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags,
			 unsigned long addr, unsigned long addr_only);
	int (*file_mprotect)(void *vma, unsigned long reqprot, unsigned long prot);
	int (*file_lock)(struct file *file, unsigned int cmd);
	int (*file_fcntl)(struct file *file, unsigned int cmd, unsigned long arg);
	int (*file_set_fowner)(struct file *file);
	// Passes the owner record and the task to be signalled, but not the file. A hook that needs
	// the file must find it from fown.
	int (*file_send_sigiotask)(struct task_struct *tsk, struct fown_struct *fown, int sig);
	int (*file_receive)(struct file *file);
	int (*dentry_open)(struct file *file);

	// tasks, 78 to 100
	int (*task_create)(unsigned long clone_flags);
	int (*task_alloc_security)(struct task_struct *p);
	void (*task_free_security)(struct task_struct *p);
	// The ids carry neutral names because their meaning depends on flags, so a hook must look at
	// flags before it reads them. task_setgid uses the same layout.
	int (*task_setuid)(u32 id0, u32 id1, u32 id2, int flags);
	// Receives the ids as they were before the change, so a hook can compare them with the task's
	// present ones. Unlike most post hooks it returns int, as does socket_post_create, and the
	// result has to be checked.
	int (*task_post_setuid)(u32 old_ruid, u32 old_euid, u32 old_suid, int flags);
	int (*task_setgid)(u32 id0, u32 id1, u32 id2, int flags);
	int (*task_setpgid)(struct task_struct *p, int pgid);
	int (*task_getpgid)(struct task_struct *p);
	int (*task_getsid)(struct task_struct *p);
	void (*task_getsecid)(struct task_struct *p, u32 *secid);
	int (*task_setgroups)(void *group_info);
	int (*task_setnice)(struct task_struct *p, int nice);
	int (*task_setioprio)(struct task_struct *p, int ioprio);
	int (*task_getioprio)(struct task_struct *p);
	// No task is passed, as with setuid, setgid, setgroups and prctl, so the hook can speak only
	// for the calling task. The scheduler, nice and ioprio hooks take the task and may concern
	// another one.
	int (*task_setrlimit)(unsigned int resource, struct rlimit *new_rlim);
	int (*task_setscheduler)(struct task_struct *p, int policy, const struct sched_param *param);
	int (*task_getscheduler)(struct task_struct *p);
	int (*task_movememory)(struct task_struct *p);
	int (*task_kill)(struct task_struct *p, struct siginfo *info, int sig, u32 secid);
	int (*task_wait)(struct task_struct *p);
	// Gives back two values, the int return and a long through rc_p. A caller that looks at just
	// one of them loses the other.
	int (*task_prctl)(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			  unsigned long arg5, long *rc_p);
	void (*task_reparent_to_init)(struct task_struct *p);
	void (*task_to_inode)(struct task_struct *p, struct inode *inode);

	// System V IPC, 101 to 120
	int (*ipc_permission)(struct kern_ipc_perm *ipcp, short flag);
	void (*ipc_getsecid)(struct kern_ipc_perm *ipcp, u32 *secid);
	// Messages and queues carry separate security state, each with its own alloc and free hook.
	// msgsnd and msgrcv get both records, so a rule can weigh the message against the queue.
	int (*msg_msg_alloc_security)(struct msg_msg *msg);
	void (*msg_msg_free_security)(struct msg_msg *msg);
	int (*msg_queue_alloc_security)(struct msg_queue *msq);
	void (*msg_queue_free_security)(struct msg_queue *msq);
	int (*msg_queue_associate)(struct msg_queue *msq, int msqflg);
	int (*msg_queue_msgctl)(struct msg_queue *msq, int cmd);
	int (*msg_queue_msgsnd)(struct msg_queue *msq, struct msg_msg *msg, int msqflg);
	// The receiver is passed as target, whereas msgsnd names no task, so the answer must be about
	// target even when another task is running.
	int (*msg_queue_msgrcv)(struct msg_queue *msq, struct msg_msg *msg, struct task_struct *target, long type,
				int mode);
	int (*shm_alloc_security)(struct shmid_kernel *shp);
	void (*shm_free_security)(struct shmid_kernel *shp);
	int (*shm_associate)(struct shmid_kernel *shp, int shmflg);
	int (*shm_shmctl)(struct shmid_kernel *shp, int cmd);
	// shmaddr is the attach address the caller asked for, not text. By the System V rules it may
	// be null, which leaves the choice of address to the system.
	int (*shm_shmat)(struct shmid_kernel *shp, char *shmaddr, int shmflg);
	int (*sem_alloc_security)(struct sem_array *sma);
	void (*sem_free_security)(struct sem_array *sma);
	int (*sem_associate)(struct sem_array *sma, int semflg);
	int (*sem_semctl)(struct sem_array *sma, int cmd);
	// sops points to nsops operations, and a rule that looks at single operations has to stay
	// within that count. alter tells whether the set as a whole changes the semaphores.
	int (*sem_semop)(struct sem_array *sma, struct sembuf *sops, unsigned nsops, int alter);

	// netlink, 121 to 122
	int (*netlink_send)(struct sock *sk, struct skbuff *skb);
	// Has no socket argument, unlike netlink_send: the decision rests on the buffer and on the
	// capability number in cap.
	int (*netlink_recv)(struct skbuff *skb, int cap);

	// miscellaneous, 123 to 128
	void (*d_instantiate)(struct dentry *dentry, struct inode *inode);
	int (*getprocattr)(struct task_struct *p, char *name, char **value);
	// The value comes with a size and as untyped memory, so a hook must not count on a terminating
	// NUL. getprocattr instead hands back a string pointer through value.
	int (*setprocattr)(struct task_struct *p, char *name, void *value, size_t size);
	// Turns an id into its text form and returns both the pointer and the length. The pair goes
	// back through release_secctx when the caller is done; secctx_to_secid is the reverse
	// conversion.
	int (*secid_to_secctx)(u32 secid, char **secdata, u32 *seclen);
	int (*secctx_to_secid)(const char *secdata, u32 seclen, u32 *secid);
	void (*release_secctx)(char *secdata, u32 seclen);

	// sockets, 129 to 156
	int (*unix_stream_connect)(struct socket *sock, struct socket *other, struct sock *newsk);
	int (*unix_may_send)(struct socket *sock, struct socket *other);
	// Runs on family, type and protocol alone, as no socket exists yet. socket_post_create repeats
	// these values with the new socket and can still fail, so its caller must be ready to tear the
	// socket down.
	int (*socket_create)(int family, int type, int protocol, int kern);
	int (*socket_post_create)(struct socket *sock, int family, int type, int protocol, int kern);
	int (*socket_bind)(struct socket *sock, struct sockaddr *address, int addrlen);
	int (*socket_connect)(struct socket *sock, struct sockaddr *address, int addrlen);
	int (*socket_listen)(struct socket *sock, int backlog);
	int (*socket_accept)(struct socket *sock, struct socket *newsock);
	// Returns nothing, so a connection can be turned away by socket_accept but not here.
	void (*socket_post_accept)(struct socket *sock, struct socket *newsock);
	int (*socket_sendmsg)(struct socket *sock, struct msghdr *msg, int size);
	int (*socket_recvmsg)(struct socket *sock, struct msghdr *msg, int size, int flags);
	int (*socket_getsockname)(struct socket *sock);
	int (*socket_getpeername)(struct socket *sock);
	int (*socket_getsockopt)(struct socket *sock, int level, int optname);
	int (*socket_setsockopt)(struct socket *sock, int level, int optname);
	int (*socket_shutdown)(struct socket *sock, int how);
	// Works on struct sock, not struct socket, and its wrapper has a shorter name,
	// security_sock_rcv_skb.
	int (*socket_sock_rcv_skb)(struct sock *sk, struct skbuff *skb);
	// For a stream the peer is fixed by the connection, and the hook fills optval, up to len
	// bytes, and optlen. The datagram variant takes the packet too, since each one may come from
	// another sender, and yields a numeric id.
	int (*socket_getpeersec_stream)(struct socket *sock, char *optval, int *optlen, unsigned len);
	int (*socket_getpeersec_dgram)(struct socket *sock, struct skbuff *skb, u32 *secid);
	int (*sk_alloc_security)(struct sock *sk, int family, unsigned int priority);
	void (*sk_free_security)(struct sock *sk);
	// Source first, new sock second, and the source is const. inet_csk_clone has the opposite
	// order, with the new sock first.
	void (*sk_clone_security)(const struct sock *sk, struct sock *newsk);
	void (*sk_getsecid)(struct sock *sk, u32 *secid);
	void (*sock_graft)(struct sock *sk, struct socket *parent);
	// The first of three hooks that follow an incoming connection, and the only one that can
	// refuse it. State kept in req reaches the new sock through inet_csk_clone;
	// inet_conn_established then sees the sock with a packet.
	int (*inet_conn_request)(struct sock *sk, struct skbuff *skb, struct request_sock *req);
	void (*inet_csk_clone)(struct sock *newsk, const struct request_sock *req);
	void (*inet_conn_established)(struct sock *sk, struct skbuff *skb);
	void (*req_classify_flow)(const struct request_sock *req, struct flow_key *fl);

	// keys, 157 to 160
	int (*key_alloc)(struct key *key, struct task_struct *tsk, unsigned long flags);
	void (*key_free)(struct key *key);
	int (*key_permission)(struct key *key, struct task_struct *context, u32 perm);
	// There is no length pointer, unlike secid_to_secctx, so a caller has just the return value
	// and the string itself to go by.
	int (*key_getsecurity)(struct key *key, char **buffer);
};

// One more than the last slot number, since slots count from 0: keys end at 160, which gives 161.
// Adding a slot means raising this and renumbering the group comments after it.
#define SECURITY_SLOTS 161
// Catches a slot added or dropped without a change to the count: with 8-byte pointers the size
// must be 16 + 161 * 8 = 1304. It does not notice two slots changing places, nor a pointer-sized
// field put before ptrace_may_access, because that raises both sides alike.
static_assert(sizeof(struct security_operations) ==
	      __builtin_offsetof(struct security_operations, ptrace_may_access) + SECURITY_SLOTS * sizeof(void *));

// Both the pointer to the table in use and the default table are exported, so another table can be
// put in use by changing one pointer, without copying any slots.
EXTERN_C_BEGIN
extern struct security_operations *security_ops;
extern struct security_operations default_security_ops;
// As large as the name field of a table, so a name that fits there fits here too, with its NUL.
extern char chosen_security_module[SECURITY_NAME_MAX + 1];

// The table is not const, here and in the two functions below, so a module has to define its own
// as a writable object.
void security_fixup_ops(struct security_operations *ops);
[[nodiscard]] int register_security(struct security_operations *ops);
// Unlike register_security and security_init, this may be called without using the result; the
// compiler will not warn.
int security_module_enable(struct security_operations *ops);
[[nodiscard]] int security_init(void);

// The wrappers, one per slot (slot 12 has two).
[[nodiscard]] int security_ptrace_may_access(struct task_struct *child, unsigned int mode);
// Wrappers that return int are marked nodiscard, because dropping the result would let an
// operation go ahead after a refusal. The void ones have nothing to check.
[[nodiscard]] int security_ptrace_traceme(struct task_struct *parent);
[[nodiscard]] int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
				  kernel_cap_t *permitted);
[[nodiscard]] int security_capset_check(struct task_struct *target, kernel_cap_t *effective,
					kernel_cap_t *inheritable, kernel_cap_t *permitted);
void security_capset_set(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
			 kernel_cap_t *permitted);
[[nodiscard]] int security_capable(struct task_struct *tsk, int cap);
[[nodiscard]] int security_acct(struct file *file);
[[nodiscard]] int security_sysctl(struct ctl_table *table, int op);
[[nodiscard]] int security_quotactl(int cmds, int type, int id, struct super_block *sb);
[[nodiscard]] int security_quota_on(struct dentry *dentry);
[[nodiscard]] int security_syslog(int type);
[[nodiscard]] int security_settime(struct timespec *ts, struct timezone *tz);
// First wrapper of slot 12. The slot needs an mm but this form takes none, so a caller that means
// a particular address space must use the _mm form.
[[nodiscard]] int security_vm_enough_memory(long pages);
[[nodiscard]] int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);
// Wrapper names drop the _security ending of the alloc and free slots: bprm_alloc_security becomes
// security_bprm_alloc. inode_init_security keeps its ending.
[[nodiscard]] int security_bprm_alloc(struct exec_request *bprm);
void security_bprm_free(struct exec_request *bprm);
void security_bprm_apply_creds(struct exec_request *bprm, int unsafe);
void security_bprm_post_apply_creds(struct exec_request *bprm);
[[nodiscard]] int security_bprm_set(struct exec_request *bprm);
[[nodiscard]] int security_bprm_check(struct exec_request *bprm);
[[nodiscard]] int security_bprm_secureexec(struct exec_request *bprm);
[[nodiscard]] int security_sb_alloc(struct super_block *sb);
void security_sb_free(struct super_block *sb);
[[nodiscard]] int security_sb_copy_data(char *orig, char *copy);
[[nodiscard]] int security_sb_kern_mount(struct super_block *sb, void *data);
[[nodiscard]] int security_sb_show_options(struct seq_file *m, struct super_block *sb);
[[nodiscard]] int security_sb_statfs(struct dentry *dentry);
[[nodiscard]] int security_sb_mount(char *dev_name, struct path *path, char *type, unsigned long flags, void *data);
[[nodiscard]] int security_sb_check_sb(struct vfsmount *mnt, struct path *path);
[[nodiscard]] int security_sb_umount(struct vfsmount *mnt, int flags);
void security_sb_umount_close(struct vfsmount *mnt);
void security_sb_umount_busy(struct vfsmount *mnt);
void security_sb_post_remount(struct vfsmount *mnt, unsigned long flags, void *data);
void security_sb_post_addmount(struct vfsmount *mnt, struct path *mountpoint);
[[nodiscard]] int security_sb_pivotroot(struct path *old_path, struct path *new_path);
void security_sb_post_pivotroot(struct path *old_path, struct path *new_path);
[[nodiscard]] int security_sb_set_mnt_opts(struct super_block *sb, struct security_mnt_opts *opts);
void security_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb);
[[nodiscard]] int security_sb_parse_opts_str(char *options, struct security_mnt_opts *opts);
[[nodiscard]] int security_inode_alloc(struct inode *inode);
void security_inode_free(struct inode *inode);
[[nodiscard]] int security_inode_init_security(struct inode *inode, struct inode *dir, char **name, void **value,
					       size_t *len);
[[nodiscard]] int security_inode_create(struct inode *dir, struct dentry *dentry, int mode);
[[nodiscard]] int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
[[nodiscard]] int security_inode_unlink(struct inode *dir, struct dentry *dentry);
[[nodiscard]] int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name);
[[nodiscard]] int security_inode_mkdir(struct inode *dir, struct dentry *dentry, int mode);
[[nodiscard]] int security_inode_rmdir(struct inode *dir, struct dentry *dentry);
[[nodiscard]] int security_inode_mknod(struct inode *dir, struct dentry *dentry, int mode, u32 dev);
[[nodiscard]] int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
					struct dentry *new_dentry);
[[nodiscard]] int security_inode_readlink(struct dentry *dentry);
[[nodiscard]] int security_inode_follow_link(struct dentry *dentry, void *nd);
[[nodiscard]] int security_inode_permission(struct inode *inode, int mask);
[[nodiscard]] int security_inode_setattr(struct dentry *dentry, struct iattr *attr);
[[nodiscard]] int security_inode_getattr(struct vfsmount *mnt, struct dentry *dentry);
void security_inode_delete(struct inode *inode);
[[nodiscard]] int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
					  int flags);
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
				  int flags);
[[nodiscard]] int security_inode_getxattr(struct dentry *dentry, const char *name);
[[nodiscard]] int security_inode_listxattr(struct dentry *dentry);
[[nodiscard]] int security_inode_removexattr(struct dentry *dentry, const char *name);
[[nodiscard]] int security_inode_need_killpriv(struct dentry *dentry);
[[nodiscard]] int security_inode_killpriv(struct dentry *dentry);
[[nodiscard]] int security_inode_getsecurity(const struct inode *inode, const char *name, void **buffer,
					     bool alloc);
[[nodiscard]] int security_inode_setsecurity(struct inode *inode, const char *name, const void *value,
					     size_t size, int flags);
[[nodiscard]] int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size);
void security_inode_getsecid(const struct inode *inode, u32 *secid);
[[nodiscard]] int security_file_permission(struct file *file, int mask);
[[nodiscard]] int security_file_alloc(struct file *file);
void security_file_free(struct file *file);
[[nodiscard]] int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
[[nodiscard]] int security_file_mmap(struct file *file, unsigned long reqprot, unsigned long prot,
				     unsigned long flags, unsigned long addr, unsigned long addr_only);
[[nodiscard]] int security_file_mprotect(void *vma, unsigned long reqprot, unsigned long prot);
[[nodiscard]] int security_file_lock(struct file *file, unsigned int cmd);
[[nodiscard]] int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
[[nodiscard]] int security_file_set_fowner(struct file *file);
[[nodiscard]] int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig);
[[nodiscard]] int security_file_receive(struct file *file);
[[nodiscard]] int security_dentry_open(struct file *file);
[[nodiscard]] int security_task_create(unsigned long clone_flags);
[[nodiscard]] int security_task_alloc(struct task_struct *p);
void security_task_free(struct task_struct *p);
[[nodiscard]] int security_task_setuid(u32 id0, u32 id1, u32 id2, int flags);
[[nodiscard]] int security_task_post_setuid(u32 old_ruid, u32 old_euid, u32 old_suid, int flags);
[[nodiscard]] int security_task_setgid(u32 id0, u32 id1, u32 id2, int flags);
[[nodiscard]] int security_task_setpgid(struct task_struct *p, int pgid);
[[nodiscard]] int security_task_getpgid(struct task_struct *p);
[[nodiscard]] int security_task_getsid(struct task_struct *p);
void security_task_getsecid(struct task_struct *p, u32 *secid);
[[nodiscard]] int security_task_setgroups(void *group_info);
[[nodiscard]] int security_task_setnice(struct task_struct *p, int nice);
[[nodiscard]] int security_task_setioprio(struct task_struct *p, int ioprio);
[[nodiscard]] int security_task_getioprio(struct task_struct *p);
[[nodiscard]] int security_task_setrlimit(unsigned int resource, struct rlimit *new_rlim);
[[nodiscard]] int security_task_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
[[nodiscard]] int security_task_getscheduler(struct task_struct *p);
[[nodiscard]] int security_task_movememory(struct task_struct *p);
[[nodiscard]] int security_task_kill(struct task_struct *p, struct siginfo *info, int sig, u32 secid);
[[nodiscard]] int security_task_wait(struct task_struct *p);
[[nodiscard]] int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
				      unsigned long arg5, long *rc_p);
void security_task_reparent_to_init(struct task_struct *p);
void security_task_to_inode(struct task_struct *p, struct inode *inode);
[[nodiscard]] int security_ipc_permission(struct kern_ipc_perm *ipcp, short flag);
void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid);
[[nodiscard]] int security_msg_msg_alloc(struct msg_msg *msg);
void security_msg_msg_free(struct msg_msg *msg);
[[nodiscard]] int security_msg_queue_alloc(struct msg_queue *msq);
void security_msg_queue_free(struct msg_queue *msq);
[[nodiscard]] int security_msg_queue_associate(struct msg_queue *msq, int msqflg);
[[nodiscard]] int security_msg_queue_msgctl(struct msg_queue *msq, int cmd);
[[nodiscard]] int security_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int msqflg);
[[nodiscard]] int security_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg, struct task_struct *target,
					    long type, int mode);
[[nodiscard]] int security_shm_alloc(struct shmid_kernel *shp);
void security_shm_free(struct shmid_kernel *shp);
[[nodiscard]] int security_shm_associate(struct shmid_kernel *shp, int shmflg);
[[nodiscard]] int security_shm_shmctl(struct shmid_kernel *shp, int cmd);
[[nodiscard]] int security_shm_shmat(struct shmid_kernel *shp, char *shmaddr, int shmflg);
[[nodiscard]] int security_sem_alloc(struct sem_array *sma);
void security_sem_free(struct sem_array *sma);
[[nodiscard]] int security_sem_associate(struct sem_array *sma, int semflg);
[[nodiscard]] int security_sem_semctl(struct sem_array *sma, int cmd);
[[nodiscard]] int security_sem_semop(struct sem_array *sma, struct sembuf *sops, unsigned nsops, int alter);
[[nodiscard]] int security_netlink_send(struct sock *sk, struct skbuff *skb);
[[nodiscard]] int security_netlink_recv(struct skbuff *skb, int cap);
void security_d_instantiate(struct dentry *dentry, struct inode *inode);
[[nodiscard]] int security_getprocattr(struct task_struct *p, char *name, char **value);
[[nodiscard]] int security_setprocattr(struct task_struct *p, char *name, void *value, size_t size);
[[nodiscard]] int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen);
[[nodiscard]] int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
void security_release_secctx(char *secdata, u32 seclen);
[[nodiscard]] int security_unix_stream_connect(struct socket *sock, struct socket *other, struct sock *newsk);
[[nodiscard]] int security_unix_may_send(struct socket *sock, struct socket *other);
[[nodiscard]] int security_socket_create(int family, int type, int protocol, int kern);
[[nodiscard]] int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern);
[[nodiscard]] int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen);
[[nodiscard]] int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen);
[[nodiscard]] int security_socket_listen(struct socket *sock, int backlog);
[[nodiscard]] int security_socket_accept(struct socket *sock, struct socket *newsock);
void security_socket_post_accept(struct socket *sock, struct socket *newsock);
[[nodiscard]] int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size);
[[nodiscard]] int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags);
[[nodiscard]] int security_socket_getsockname(struct socket *sock);
[[nodiscard]] int security_socket_getpeername(struct socket *sock);
[[nodiscard]] int security_socket_getsockopt(struct socket *sock, int level, int optname);
[[nodiscard]] int security_socket_setsockopt(struct socket *sock, int level, int optname);
[[nodiscard]] int security_socket_shutdown(struct socket *sock, int how);
[[nodiscard]] int security_sock_rcv_skb(struct sock *sk, struct skbuff *skb);
[[nodiscard]] int security_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned len);
[[nodiscard]] int security_socket_getpeersec_dgram(struct socket *sock, struct skbuff *skb, u32 *secid);
[[nodiscard]] int security_sk_alloc(struct sock *sk, int family, unsigned int priority);
void security_sk_free(struct sock *sk);
void security_sk_clone(const struct sock *sk, struct sock *newsk);
// Stands where the wrapper for sk_getsecid would be. Callers pass a flow key instead of a pointer
// to an id, so a search for the slot's name does not lead here.
void security_sk_classify_flow(struct sock *sk, struct flow_key *fl);
void security_sock_graft(struct sock *sk, struct socket *parent);
[[nodiscard]] int security_inet_conn_request(struct sock *sk, struct skbuff *skb, struct request_sock *req);
void security_inet_csk_clone(struct sock *newsk, const struct request_sock *req);
void security_inet_conn_established(struct sock *sk, struct skbuff *skb);
void security_req_classify_flow(const struct request_sock *req, struct flow_key *fl);
[[nodiscard]] int security_key_alloc(struct key *key, struct task_struct *tsk, unsigned long flags);
void security_key_free(struct key *key);
[[nodiscard]] int security_key_permission(struct key *key, struct task_struct *context, u32 perm);
[[nodiscard]] int security_key_getsecurity(struct key *key, char **buffer);
EXTERN_C_END

// The security filesystem, in which security modules publish their
// control files (/sys/kernel/security). Creators return the new entry or
// an error pointer.
struct file_operations;
#define SECURITYFS_MAGIC 0x73636673
EXTERN_C_BEGIN
struct dentry *securityfs_create_file(const char *name, u16 mode, struct dentry *parent, void *data,
				      const struct file_operations *fops);
// Takes no mode, data or file operations, which belong to files. The result can serve as the
// parent of further entries, but must first be tested as an error pointer: a failure is not null,
// so a plain null test misses it.
struct dentry *securityfs_create_dir(const char *name, struct dentry *parent);
// Removal goes by dentry and not by name, so a module has to keep the pointer a creator gave it
// for as long as the entry exists.
void securityfs_remove(struct dentry *dentry);
EXTERN_C_END

#endif
