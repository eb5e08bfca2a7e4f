// Capability sets and the POSIX capability rules that the default security
// table is built from.
#ifndef QUARN_CAPABILITY_H
#define QUARN_CAPABILITY_H

#include <quarn/types.h>
#include <quarn/compiler.h>
#include <generated/syscall_handlers.h>

// Capability n is bit n % 32 of word n / 32.
typedef struct kernel_cap_struct {
	u32 cap[2];
} kernel_cap_t;

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_IMMUTABLE 9
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_IPC_OWNER 15
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_PTRACE 19
#define CAP_SYS_CHROOT 18
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27
#define CAP_SETFCAP 31
#define CAP_MAC_OVERRIDE 32
#define CAP_LAST_CAP 33
#define cap_valid(x) ((x) >= 0 && (x) <= CAP_LAST_CAP)

// The capabilities that follow the file-system user id.
#define CAP_FS_MASK_B0 0x0800021fu
#define CAP_FS_MASK_B1 0x1u

// The boot task's sets, for static initialisers.
#define CAP_EMPTY_SET {{0, 0}}
#define CAP_FULL_SET {{~0u, ~0u}}
#define CAP_INIT_EFF_SET {{~(1u << CAP_SETPCAP), ~0u}}

// Securebits: each switch has a lock bit just above it.
#define SECURE_NOROOT 0
#define SECURE_NOROOT_LOCKED 1
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_NO_SETUID_FIXUP_LOCKED 3
#define SECURE_KEEP_CAPS 4
#define SECURE_KEEP_CAPS_LOCKED 5
#define issecure_mask(x) (1u << (x))
#define SECURE_ALL_BITS 0x15u
#define SECURE_ALL_LOCKS 0x2au

// Kinds of user-id change given to the post-setuid fix-up.
#define LSM_SETID_ID 1
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
#define LSM_SETID_FS 8

// Why an exec may not raise privilege: a shared file-system context, a
// tracer, a tracer that holds capabilities itself.
#define LSM_UNSAFE_SHARE 1
#define LSM_UNSAFE_PTRACE 2
#define LSM_UNSAFE_PTRACE_CAP 4

// The process-control options that the capability rules handle.
#define PR_GET_KEEPCAPS 7
#define PR_SET_KEEPCAPS 8
#define PR_CAPBSET_READ 23
#define PR_CAPBSET_DROP 24
#define PR_GET_SECUREBITS 27
#define PR_SET_SECUREBITS 28

static inline int cap_raised(kernel_cap_t c, int n) { return (c.cap[n >> 5] >> (n & 31)) & 1; }
static inline void cap_raise(kernel_cap_t *c, int n) { c->cap[n >> 5] |= 1u << (n & 31); }
static inline void cap_lower(kernel_cap_t *c, int n) { c->cap[n >> 5] &= ~(1u << (n & 31)); }
static inline kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b)
{
	return {{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}};
}
static inline kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b)
{
	return {{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}};
}
static inline kernel_cap_t cap_drop(kernel_cap_t a, kernel_cap_t drop)
{
	return {{a.cap[0] & ~drop.cap[0], a.cap[1] & ~drop.cap[1]}};
}
static inline int cap_isclear(kernel_cap_t a) { return !(a.cap[0] | a.cap[1]); }
// Every bit of a is in set.
static inline int cap_issubset(kernel_cap_t a, kernel_cap_t set) { return cap_isclear(cap_drop(a, set)); }
static inline int cap_equal(kernel_cap_t a, kernel_cap_t b)
{
	return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1];
}

struct task_struct;
struct dentry;
struct mm_struct;
struct exec_request;
struct skbuff;
struct sock;
struct timespec;
struct timezone;
struct sched_param;

EXTERN_C_BEGIN
extern const kernel_cap_t __cap_empty_set;
extern const kernel_cap_t __cap_full_set;
extern const kernel_cap_t __cap_init_eff_set;

// The test of a capability of the current task; 1 when held (and the task
// is marked as having used privilege), else 0.
int capable(int cap);

[[nodiscard]] int cap_capable(struct task_struct *tsk, int cap);
[[nodiscard]] int cap_ptrace_may_access(struct task_struct *child, unsigned int mode);
[[nodiscard]] int cap_ptrace_traceme(struct task_struct *parent);
[[nodiscard]] int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
			     kernel_cap_t *permitted);
[[nodiscard]] int cap_capset_check(struct task_struct *target, kernel_cap_t *effective,
				   kernel_cap_t *inheritable, kernel_cap_t *permitted);
void cap_capset_set(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted);
[[nodiscard]] int cap_syslog(int type);
[[nodiscard]] int cap_settime(struct timespec *ts, struct timezone *tz);
[[nodiscard]] int cap_vm_enough_memory(struct mm_struct *mm, long pages);
[[nodiscard]] int cap_bprm_set_security(struct exec_request *bprm);
void cap_bprm_apply_creds(struct exec_request *bprm, int unsafe);
[[nodiscard]] int cap_bprm_secureexec(struct exec_request *bprm);
[[nodiscard]] int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
				     int flags);
[[nodiscard]] int cap_inode_removexattr(struct dentry *dentry, const char *name);
[[nodiscard]] int cap_inode_need_killpriv(struct dentry *dentry);
[[nodiscard]] int cap_inode_killpriv(struct dentry *dentry);
[[nodiscard]] int cap_task_post_setuid(u32 old_ruid, u32 old_euid, u32 old_suid, int flags);
[[nodiscard]] int cap_task_setnice(struct task_struct *p, int nice);
[[nodiscard]] int cap_task_setioprio(struct task_struct *p, int ioprio);
[[nodiscard]] int cap_task_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
[[nodiscard]] int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
				 unsigned long arg5, long *rc_p);
void cap_task_reparent_to_init(struct task_struct *p);
[[nodiscard]] int cap_netlink_send(struct sock *sk, struct skbuff *skb);
[[nodiscard]] int cap_netlink_recv(struct skbuff *skb, int cap);

// The capability calls' user records.
#define QUARN_CAPABILITY_VERSION_1 0x19980330
#define QUARN_CAPABILITY_U32S_1 1
#define QUARN_CAPABILITY_VERSION_2 0x20071026
#define QUARN_CAPABILITY_VERSION_3 0x20080522
#define QUARN_CAPABILITY_U32S_3 2

typedef struct __user_cap_header_struct {
	u32 version;
	int pid;
} *cap_user_header_t;

typedef struct __user_cap_data_struct {
	u32 effective;
	u32 permitted;
	u32 inheritable;
} *cap_user_data_t;

kernel_cap_t cap_set_effective(const kernel_cap_t pE_new);
EXTERN_C_END

#endif
