#pragma once
// The tracing engine: engines attach to a task with a table of callbacks
// and a mask of events; the task reports those events about itself at safe
// points and each engine answers with an action. A task without engines
// pays one test of utrace_flags at each hook (kernel/utrace.cpp).
#include <quarn/compiler.h>
#include <quarn/kref.h>
#include <quarn/list.h>
#include <quarn/rcupdate.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>

struct task_struct;
struct entry_regs;
struct binary_format;
struct exec_request;
struct siginfo;
struct k_sigaction;

// Event bits of the masks.
enum utrace_event {
	UTRACE_EVENT_QUIESCE = 0,
	UTRACE_EVENT_REAP = 1,
	UTRACE_EVENT_CLONE = 2,
	UTRACE_EVENT_EXEC = 3,
	UTRACE_EVENT_EXIT = 4,
	UTRACE_EVENT_DEATH = 5,
	UTRACE_EVENT_SYSCALL_ENTRY = 6,
	UTRACE_EVENT_SYSCALL_EXIT = 7,
	UTRACE_EVENT_SIGNAL = 8,
	UTRACE_EVENT_SIGNAL_IGN = 9,
	UTRACE_EVENT_SIGNAL_STOP = 10,
	UTRACE_EVENT_SIGNAL_TERM = 11,
	UTRACE_EVENT_SIGNAL_CORE = 12,
	UTRACE_EVENT_JCTL = 13,
	UTRACE_EVENT_MAX = 14,
};
#define UTRACE_EVENT(e) (1ul << UTRACE_EVENT_##e)
#define UTRACE_EVENT_SYSCALL (UTRACE_EVENT(SYSCALL_ENTRY) | UTRACE_EVENT(SYSCALL_EXIT))
#define UTRACE_EVENT_SIGNAL_ALL                                                                         \
	(UTRACE_EVENT(SIGNAL) | UTRACE_EVENT(SIGNAL_IGN) | UTRACE_EVENT(SIGNAL_STOP) |                  \
	 UTRACE_EVENT(SIGNAL_TERM) | UTRACE_EVENT(SIGNAL_CORE))
#define ENGINE_STOP (1ul << UTRACE_EVENT_MAX) // the engine wants the task stopped

// Resume actions, bits 0..3 of a callback's answer.
enum utrace_resume_action {
	UTRACE_STOP = 0,
	UTRACE_REPORT = 1,
	UTRACE_INTERRUPT = 2,
	UTRACE_SINGLESTEP = 3,
	UTRACE_BLOCKSTEP = 4,
	UTRACE_RESUME = 5,
	UTRACE_DETACH = 6,
};
#define UTRACE_RESUME_MASK 0x0f
#define UTRACE_SYSCALL_ABORT 0x10

// Signal actions, bits 4..7 of a report_signal answer; 0x100 holds the signal.
enum utrace_signal_action {
	UTRACE_SIGNAL_DELIVER = 0x00,
	UTRACE_SIGNAL_IGN = 0x10,
	UTRACE_SIGNAL_TERM = 0x20,
	UTRACE_SIGNAL_CORE = 0x30,
	UTRACE_SIGNAL_STOP = 0x40,
	UTRACE_SIGNAL_TSTP = 0x50,
	UTRACE_SIGNAL_REPORT = 0x60,
	UTRACE_SIGNAL_HANDLER = 0x70,
};
#define UTRACE_SIGNAL_MASK 0xf0
#define UTRACE_SIGNAL_HOLD 0x100

// utrace_attach_task flags.
#define UTRACE_ATTACH_MATCH_OPS 0x0001
#define UTRACE_ATTACH_MATCH_DATA 0x0002
#define UTRACE_ATTACH_MATCH_MASK 0x000f
#define UTRACE_ATTACH_CREATE 0x0010
#define UTRACE_ATTACH_EXCLUSIVE 0x0020

struct utrace_attached_engine;

struct utrace_engine_ops {
	u32 (*report_quiesce)(u32 action, struct utrace_attached_engine *engine, struct task_struct *task,
			      unsigned long event);
	u32 (*report_signal)(u32 action, struct utrace_attached_engine *engine, struct task_struct *task,
			     struct entry_regs *regs, struct siginfo *info, const struct k_sigaction *orig_ka,
			     struct k_sigaction *return_ka);
	u32 (*report_clone)(u32 action, struct utrace_attached_engine *engine, struct task_struct *parent,
			    unsigned long clone_flags, struct task_struct *child);
	u32 (*report_jctl)(u32 action, struct utrace_attached_engine *engine, struct task_struct *task, int type,
			   int notify);
	u32 (*report_exec)(u32 action, struct utrace_attached_engine *engine, struct task_struct *task,
			   const struct binary_format *fmt, const struct exec_request *bprm, struct entry_regs *regs);
	u32 (*report_syscall_entry)(u32 action, struct utrace_attached_engine *engine, struct task_struct *task,
				    struct entry_regs *regs);
	u32 (*report_syscall_exit)(u32 action, struct utrace_attached_engine *engine, struct task_struct *task,
				   struct entry_regs *regs);
	u32 (*report_exit)(u32 action, struct utrace_attached_engine *engine, struct task_struct *task,
			   long orig_code, long *code);
	u32 (*report_death)(struct utrace_attached_engine *engine, struct task_struct *task, bool group_dead,
			    int signal);
	void (*report_reap)(struct utrace_attached_engine *engine, struct task_struct *task);
	int (*unsafe_exec)(struct utrace_attached_engine *engine, struct task_struct *task);
	struct task_struct *(*tracer_task)(struct utrace_attached_engine *engine, struct task_struct *task);
};

struct utrace_attached_engine {
	struct kref kref;
	struct list_head entry;
	const struct utrace_engine_ops *ops;
	void *data;
	unsigned long flags;
};

// Bits of utrace.state.
enum {
	UTRACE_STOPPED = 0,
	UTRACE_REPORT_DUE = 1,
	UTRACE_INTERRUPT_DUE = 2,
	UTRACE_SIGNAL_HANDLER_SET = 3,
	UTRACE_VFORK_STOP = 4,
	UTRACE_DEATH_REPORTING = 5,
	UTRACE_REAPED = 6,
};

struct utrace {
	spinlock_t lock;
	// under lock:
	struct list_head attached, attaching;
	struct task_struct *cloning;
	struct utrace_attached_engine *reporting;
	unsigned long state;
	atomic_t refs;
	struct rcu_head rcu;
};

struct utrace_examiner {
	long state;
	unsigned long ncsw;
};

EXTERN_C_BEGIN
struct utrace_attached_engine *utrace_attach_task(struct task_struct *target, int flags,
						   const struct utrace_engine_ops *ops, void *data);
struct utrace_attached_engine *utrace_attach_pid(int pid, int flags, const struct utrace_engine_ops *ops,
						  void *data);
[[nodiscard]] int utrace_control(struct task_struct *target, struct utrace_attached_engine *engine,
				 enum utrace_resume_action action);
[[nodiscard]] int utrace_set_events(struct task_struct *target, struct utrace_attached_engine *engine,
				    unsigned long events);
[[nodiscard]] int utrace_barrier(struct task_struct *target, struct utrace_attached_engine *engine);
[[nodiscard]] int utrace_prepare_examine(struct task_struct *target, struct utrace_attached_engine *engine,
					 struct utrace_examiner *exam);
[[nodiscard]] int utrace_finish_examine(struct task_struct *target, struct utrace_attached_engine *engine,
					struct utrace_examiner *exam);
void __utrace_engine_release(struct kref *kref);

static inline void utrace_engine_put(struct utrace_attached_engine *engine)
{
	kref_put(&engine->kref, __utrace_engine_release);
}

// The hooks, each called by the task about itself.
void utrace_report_clone(unsigned long clone_flags, struct task_struct *child);
void utrace_finish_vfork(struct task_struct *child);
void utrace_report_exec(const struct binary_format *fmt, const struct exec_request *bprm, struct entry_regs *regs);
bool utrace_report_syscall_entry(struct entry_regs *regs);
void utrace_report_syscall_exit(struct entry_regs *regs);
void utrace_report_exit(long *exit_code);
void utrace_report_death(struct task_struct *task, struct utrace *utrace, bool group_dead, int signal);
void utrace_release_task(struct task_struct *task);
void utrace_resume(struct task_struct *task, struct entry_regs *regs);
// With the signal lock held: 0 (dequeue as usual, lock held), a signal to
// act on with its action in *return_ka (lock held), or -1 (lock dropped:
// take it again and start over).
int utrace_get_signal(struct task_struct *task, struct entry_regs *regs, struct siginfo *info,
		      struct k_sigaction *return_ka);
// Group stop and continue, without the signal lock; notify: the caller
// tells the parent.
void utrace_report_jctl(int notify);
// A handler frame was just built; stepping: the task is being stepped.
void utrace_signal_handler(struct task_struct *task, int stepping);
int utrace_unsafe_exec(struct task_struct *task);
struct task_struct *utrace_tracer_task(struct task_struct *task);
bool utrace_interrupt_pending(void);
// The "Utrace:" line of /proc/<pid>/status, or nothing (0).
int utrace_status_line(struct task_struct *task, char *buf, size_t size);
EXTERN_C_END
