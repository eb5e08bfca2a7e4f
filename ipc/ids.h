#pragma once
// What the three kinds of System V object share: the permission header,
// the id tables and their encoding, lookup by key, the access check and
// the allocation whose free waits for a grace period.
#include <quarn/ipc.h>
#include <quarn/ipc_calls.h>
#include <quarn/ipc_namespace.h>
#include <quarn/spinlock.h>

#define IPCMNI 32768
#define SEQ_MULTIPLIER IPCMNI

// The header every queue, set and segment starts with.
struct kern_ipc_perm {
	spinlock_t lock; // "&new->lock"; guards the object's fields
	int deleted; // set once the object left its table
	int id;
	s32 key;
	u32 uid, gid;
	u32 cuid, cgid; // constant after creation
	u32 mode; // low nine bits: permissions; SHM_DEST, SHM_LOCKED above
	unsigned long seq;
	void *security;
};

struct ipc_params {
	s32 key;
	int flg;
	unsigned long size_or_nsems; // segment size, or number of semaphores
};

struct ipc_ops {
	int (*getnew)(struct ipc_namespace *ns, struct ipc_params *params);
	int (*associate)(struct kern_ipc_perm *perm, int flg);
	int (*more_checks)(struct kern_ipc_perm *perm, struct ipc_params *params); // optional
};

// Ids split into their index and sequence parts.
constexpr int ipcid_to_idx(int id) { return id % SEQ_MULTIPLIER; }
constexpr int ipcid_seq(int id) { return id / SEQ_MULTIPLIER; }
constexpr int ipc_buildid(int idx, unsigned long seq) { return (int)(seq * SEQ_MULTIPLIER + idx); }
// The next sequence number: 16 bits, back to 0 past seq_max.
constexpr u16 ipc_next_seq(u16 seq, u16 seq_max) { return seq >= seq_max ? 0 : (u16)(seq + 1); }

// The access check's arithmetic: 0 when the mode bits grant flag's bits to
// a caller who is the owner, in the group, or neither.
enum class ipc_who { owner, group, other };
constexpr int ipc_mode_denies(u32 mode, int flag, ipc_who who)
{
	int requested = (flag >> 6) | (flag >> 3) | flag;
	u32 granted = who == ipc_who::owner ? mode >> 6 : who == ipc_who::group ? mode >> 3 : mode;
	return (requested & ~(int)granted & 7) != 0;
}

// Automatic msgmni: 1/32 of low memory for the queues of all namespaces,
// each queue counted at 16384 bytes, at least 16, at most 32768 shared out.
constexpr int msgmni_for(u64 totalram, u64 totalhigh, u64 unit, int nr_ns)
{
	u64 allowed = ((totalram - totalhigh) / 32) * unit / 16384 / (u64)nr_ns;
	if (allowed < 16)
		return 16;
	u64 cap = (u64)(IPCMNI / nr_ns);
	return (int)(allowed < cap ? allowed : cap);
}

EXTERN_C_BEGIN
void ipc_init_ids(struct ipc_ids *ids);
[[nodiscard]] int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *perm, int limit);
void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *perm);
struct kern_ipc_perm *ipc_lock(struct ipc_ids *ids, int id); // or an error pointer
struct kern_ipc_perm *ipc_lock_check(struct ipc_ids *ids, int id);
void ipc_unlock(struct kern_ipc_perm *perm);
// Locks an object whose memory a reference or the caller's RCU section keeps.
void ipc_lock_by_ptr(struct kern_ipc_perm *perm);
[[nodiscard]] int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
			 struct ipc_params *params);
int ipc_access_check(struct kern_ipc_perm *perm, short flag);
struct kern_ipc_perm *ipcctl_pre_down(struct ipc_ids *ids, int id, int cmd, struct ipc64_perm *perm64);
void ipc_update_perm(const struct ipc64_perm *in, struct kern_ipc_perm *out);
void kernel_to_ipc64_perm(const struct kern_ipc_perm *in, struct ipc64_perm *out);
int ipc_get_maxid(struct ipc_ids *ids);
void *ipc_alloc(unsigned long size);
void ipc_free(void *ptr, unsigned long size);
void *ipc_rcu_alloc(unsigned long size);
void ipc_rcu_getref(void *ptr);
void ipc_rcu_putref(void *ptr);
// Visits every object of a table (rw_mutex held for writing) with its lock taken.
void ipc_for_each_locked(struct ipc_ids *ids, void (*fn)(struct ipc_namespace *ns, struct kern_ipc_perm *perm),
			 struct ipc_namespace *ns);
void ipc_init_proc_interface(const char *path, const char *header, int ids,
			     int (*show)(struct seq_file *s, void *it));
int ipc_caller_tgid(void);

void sem_init_ns(struct ipc_namespace *ns);
void msg_init_ns(struct ipc_namespace *ns);
void shm_init_ns(struct ipc_namespace *ns);
void sem_exit_ns(struct ipc_namespace *ns);
void msg_exit_ns(struct ipc_namespace *ns);
void shm_exit_ns(struct ipc_namespace *ns);
EXTERN_C_END

// The namespace of the calling task.
struct ipc_namespace *current_ipc_ns(void);
