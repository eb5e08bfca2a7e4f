#pragma once
// Process tracing: who may look into or take hold of another task, the
// tracer links and the requests of the trace call.
#include <quarn/compiler.h>

struct task_struct;
struct siginfo;
struct list_head;

// Access modes: reading state through /proc and the like, or attaching.
#define PTRACE_MODE_READ 1
#define PTRACE_MODE_ATTACH 2

// The trace call's requests.
#define PTRACE_TRACEME 0
#define PTRACE_PEEKTEXT 1
#define PTRACE_PEEKDATA 2
#define PTRACE_PEEKUSR 3
#define PTRACE_POKETEXT 4
#define PTRACE_POKEDATA 5
#define PTRACE_POKEUSR 6
#define PTRACE_CONT 7
#define PTRACE_KILL 8
#define PTRACE_SINGLESTEP 9
#define PTRACE_GETREGS 12
#define PTRACE_SETREGS 13
#define PTRACE_GETFPREGS 14
#define PTRACE_SETFPREGS 15
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_GETFPXREGS 18
#define PTRACE_SETFPXREGS 19
#define PTRACE_OLDSETOPTIONS 21
#define PTRACE_SYSCALL 24
#define PTRACE_GET_THREAD_AREA 25
#define PTRACE_SET_THREAD_AREA 26
#define PTRACE_ARCH_PRCTL 30
#define PTRACE_SYSEMU 31
#define PTRACE_SYSEMU_SINGLESTEP 32
#define PTRACE_SINGLEBLOCK 33
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_GETEVENTMSG 0x4201
#define PTRACE_GETSIGINFO 0x4202
#define PTRACE_SETSIGINFO 0x4203

// Options of PTRACE_SETOPTIONS, each a flag of the task's ptrace word.
#define PTRACE_O_TRACESYSGOOD 0x01
#define PTRACE_O_TRACEFORK 0x02
#define PTRACE_O_TRACEVFORK 0x04
#define PTRACE_O_TRACECLONE 0x08
#define PTRACE_O_TRACEEXEC 0x10
#define PTRACE_O_TRACEVFORKDONE 0x20
#define PTRACE_O_TRACEEXIT 0x40
#define PTRACE_O_MASK 0x7f

// The events a stop reports in bits 8-15 of its code.
#define PTRACE_EVENT_FORK 1
#define PTRACE_EVENT_VFORK 2
#define PTRACE_EVENT_CLONE 3
#define PTRACE_EVENT_EXEC 4
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXIT 6

// The task's ptrace word.
#define PT_PTRACED 0x001
#define PT_TRACESYSGOOD 0x004
#define PT_PTRACE_CAP 0x008 // the tracer had CAP_SYS_PTRACE at attach
#define PT_TRACE_FORK 0x010
#define PT_TRACE_VFORK 0x020
#define PT_TRACE_CLONE 0x040
#define PT_TRACE_EXEC 0x080
#define PT_TRACE_VFORK_DONE 0x100
#define PT_TRACE_EXIT 0x200
#define PT_TRACE_MASK 0x3f4

// The ptrace flag of an event's option.
#define PT_EVENT_FLAG(event) (1u << (3 + (event)))

EXTERN_C_BEGIN
// 0 or -EPERM; the caller holds the task's lock.
[[nodiscard]] int __ptrace_may_access(struct task_struct *task, unsigned int mode);
// Whether the calling task may inspect task in this mode.
bool ptrace_may_access(struct task_struct *task, unsigned int mode);

// Under tasklist_lock for writing.
void __ptrace_link(struct task_struct *child, struct task_struct *new_parent);
void __ptrace_unlink(struct task_struct *child);

// The options of PTRACE_SETOPTIONS: 0, or -EINVAL for unknown bits (the
// known ones are set all the same).
int ptrace_setoptions(struct task_struct *child, unsigned long data);
[[nodiscard]] int ptrace_traceme(void);
[[nodiscard]] int ptrace_attach(struct task_struct *task);
[[nodiscard]] int ptrace_check_attach(struct task_struct *child, int kill);
[[nodiscard]] int ptrace_detach(struct task_struct *child, unsigned int data);
// The steps of both trace calls; arch handles a request to a stopped tracee.
long ptrace_call(long request, long pid, long (*arch)(struct task_struct *, long, unsigned long, unsigned long),
		 unsigned long addr, unsigned long data);
long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
long compat_ptrace_request(struct task_struct *child, long request, u32 addr, u32 data);
// Bytes moved, -EIO when none could be, -EFAULT when the caller's buffer faults.
int ptrace_readdata(struct task_struct *tsk, unsigned long src, char *dst, int len);
int ptrace_writedata(struct task_struct *tsk, char *src, unsigned long dst, int len);

// The architecture's side.
long arch_ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
long arch_ptrace_request32(struct task_struct *child, long request, u32 addr, u32 data);
void arch_ptrace_detach(struct task_struct *child);
void user_enable_single_step(struct task_struct *child);
void user_enable_block_step(struct task_struct *child);
void user_disable_single_step(struct task_struct *child);

// A stop of the current task reporting an event, when its tracer asked
// for that event; the message is what PTRACE_GETEVENTMSG gives.
bool ptrace_event_wanted(int event);
void ptrace_event(int event, unsigned long message);
// Exit-time untracing of every tracee (under tasklist_lock for writing);
// zombies the tracer must release go on the dead list.
void exit_ptrace_tracees(struct task_struct *tracer, struct list_head *dead);
EXTERN_C_END
