#pragma once
// Process ids: reference-counted records apart from the tasks that use
// them, so a process group or session keeps its number while its leader is
// gone, and a number is never reused while anything refers to it.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/rcupdate.h>

// Which of a task's ids a link stands for; PIDTYPE_MAX means any.
enum pid_type { PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

struct pid_namespace;
struct task_struct;

// One number of a record, as seen at one namespace level.
struct upid {
	int nr;
	struct pid_namespace *ns;
	struct hlist_node pid_chain; // in pid_hash, under pidmap_lock
};

struct pid {
	atomic_t count;
	unsigned int level; // of the namespace it was allocated in
	// the tasks using it as thread id, process group and session, under
	// tasklist_lock (read under RCU):
	struct hlist_head tasks[PIDTYPE_MAX];
	struct rcu_head rcu;
	struct upid numbers[1]; // level + 1 entries
};

// A task's use of a record for one id type.
struct pid_link {
	struct hlist_node node;
	struct pid *pid;
};

// The boot task's record: number 0, never hashed, never freed.
extern struct pid init_struct_pid;

static inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		atomic_inc(&pid->count);
	return pid;
}

EXTERN_C_BEGIN
struct pid *alloc_pid(struct pid_namespace *ns);
void free_pid(struct pid *pid);
void put_pid(struct pid *pid);
void attach_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void transfer_pid(struct task_struct *old_task, struct task_struct *new_task, enum pid_type type);
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct task_struct *find_task_by_pid_type_ns(int type, int nr, struct pid_namespace *ns);
struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns);
struct task_struct *find_task_by_vpid(int nr);
int pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
int pid_vnr(struct pid *pid);
int task_pid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
int task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
int task_pgrp_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
int task_session_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
int is_container_init(struct task_struct *tsk);
int next_pidmap(struct pid_namespace *ns, int last);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
void pidhash_init(void);
void pidmap_init(void);
EXTERN_C_END

// The number at the outermost level: the one the whole system sees.
static inline int pid_nr(struct pid *pid) { return pid ? pid->numbers[0].nr : 0; }

// Whether a task whose own record is mine sees every record by its level-0
// number: the initial namespace's view, which needs no search.
static inline bool pid_seen_at_level_0(const struct pid *mine) { return !mine || !mine->level; }
