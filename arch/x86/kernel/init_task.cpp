// The boot processor's first task and its 8 KiB stack.
#include <quarn/sched.h>
#include <quarn/user.h>
#include <quarn/fs_struct.h>
#include <quarn/nsproxy.h>
#include <quarn/personality.h>
#include <quarn/signal.h>
#include <quarn/mm.h>

// Builds the first task entirely from static initialisers, so no allocator or set-up call is
// needed before it can be used. The records point at one another: the task at its group records
// and its stack, and the stack's thread_info back at the task. A list head linked to itself is an
// empty circular list, so list code can walk it or add to it straight away.
#define SELF_LIST(name) {&init_task.name, &init_task.name}
// For list heads in a record other than init_task; rec must name the object itself, since its
// address is taken.
#define SELF_LIST_OF(rec, name) {&rec.name, &rec.name}

// Every task has both group records; the boot task's are these.
struct signal_struct init_signals = {
	.count = {1},
	.live = {1},
	.wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
	.curr_target = &init_task,
	.shared_pending = {.list = SELF_LIST_OF(init_signals, shared_pending.list), .signal = 0},
	.posix_timers = SELF_LIST_OF(init_signals, posix_timers),
	.rlim = INIT_RLIMITS,
	.cpu_timers = {SELF_LIST_OF(init_signals, cpu_timers[0]), SELF_LIST_OF(init_signals, cpu_timers[1]),
		       SELF_LIST_OF(init_signals, cpu_timers[2])},
};

// The count of 1 is for init_task.sighand. Members not named here start as zero.
struct sighand_struct init_sighand = {
	.count = {1},
	.siglock = __IRQ_SPIN_LOCK_UNLOCKED(init_sighand.siglock),
	.signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

// The task is its own parent and group leader, so those pointers are never null. The stack grows
// down, hence kernel_stack_top is the address just past the union.
struct task_struct init_task = {
	.state = 0,
	.stack = &init_thread_union,
	.lock_depth = -1,
	.pid = 0,
	.comm = "swapper",
	.flags = 0,
	.prio = NICE_0_PRIO,
	.static_prio = NICE_0_PRIO,
	.normal_prio = NICE_0_PRIO,
	.se = {.rq_link = SELF_LIST(se.rq_link)},
	.rt = {.run_list = SELF_LIST(rt.run_list)},
	.policy = POLICY_NORMAL,
	.cpus_allowed = {{~0ul}},
	.usage = {2},
	.exit_signal = SIGCHLD,
	.real_parent = &init_task,
	.parent = &init_task,
	.group_leader = &init_task,
	.children = SELF_LIST(children),
	.sibling = SELF_LIST(sibling),
	.tasks = SELF_LIST(tasks),
	// a kernel thread: no space of its own, the kernel's borrowed
	.mm = nullptr,
	.active_mm = &init_mm,
	.alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
	// root: every id 0, all privilege but CAP_SETPCAP in effect
	.cap_effective = CAP_INIT_EFF_SET,
	.cap_inheritable = CAP_EMPTY_SET,
	.cap_permitted = CAP_FULL_SET,
	.cap_bset = CAP_FULL_SET,
	.securebits = 0,
	// Alone on each list of number 0's record.
	.pids = {{.node = {nullptr, &init_struct_pid.tasks[PIDTYPE_PID].first}, .pid = &init_struct_pid},
		 {.node = {nullptr, &init_struct_pid.tasks[PIDTYPE_PGID].first}, .pid = &init_struct_pid},
		 {.node = {nullptr, &init_struct_pid.tasks[PIDTYPE_SID].first}, .pid = &init_struct_pid}},
	.user = &root_user,
	.fs = &init_fs,
	.thread_group = SELF_LIST(thread_group),
	.cpu_timers = {SELF_LIST(cpu_timers[0]), SELF_LIST(cpu_timers[1]), SELF_LIST(cpu_timers[2])},
	.nsproxy = &init_nsproxy,
	.pending = {.list = SELF_LIST(pending.list), .signal = 0},
	.signal = &init_signals,
	.sighand = &init_sighand,
	.ptraced = SELF_LIST(ptraced),
	.ptrace_entry = SELF_LIST(ptrace_entry),
	.dirties = {.lock = __SPIN_LOCK_UNLOCKED(init_task.dirties.lock)},
	.thread = {.kernel_stack_top = (unsigned long)&init_thread_union + THREAD_SIZE},
};

// Aligned to its own size, so rounding a stack address down to THREAD_SIZE gives the thread_info:
// with 8 KiB, an address ending in 0x3f50 yields 0x2000. The stack grows down towards that record.
__section(".data.init_task") __aligned(THREAD_SIZE) union thread_union init_thread_union = {
	.thread_info = {
		.task = &init_task,
		.exec_domain = &default_exec_domain,
		.addr_limit = KERNEL_ADDR_LIMIT,
		.restart_block = {.fn = no_restart_syscall},
	},
};
