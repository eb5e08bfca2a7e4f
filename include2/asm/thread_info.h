#pragma once
// The record at the lowest address of every kernel stack. The entry code
// reaches it at fixed offsets, so its layout is checked below.
#ifndef __ASSEMBLY__
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <asm/pda.h>
#endif

#define THREAD_SIZE 8192
// The kernel stack pointer kept in the pda: 40 bytes below the top.
#define THREAD_STACK_OFFSET 40

// Flags word bits (atomic bit operations).
#define TI_SYSCALL_TRACE 0
#define TI_NOTIFY_RESUME 1
#define TI_SIGPENDING 2
#define TI_NEED_RESCHED 3
#define TI_SINGLESTEP 4
#define TI_SYSCALL_EMU 6
#define TI_SYSCALL_AUDIT 7
#define TI_SECCOMP 8
#define TI_MCE_NOTIFY 10
#define TI_MCE_KILL 11 // an uncorrected error in its code: ends on the way out
#define TI_NOTSC 16
#define TI_IA32 17
#define TI_FORK 18
#define TI_ABI_PENDING 19
#define THREAD_OOM_VICTIM 20 // chosen by the OOM killer: may use all reserves
#define TI_DEBUG 21
#define TI_IO_BITMAP 22
#define TI_FORCED_TF 24
#define TI_DEBUGCTLMSR 25
#define TI_DS_AREA_MSR 26
#define TI_BTS_TRACE_TS 27

// Status word bits (the owning task only).
#define TST_USED_FPU 0x1
#define TST_COMPAT 0x2
#define TST_POLLING 0x4
#define TST_RESTORE_SIGMASK 0x8

// Above any kernel address: kernel code may pass kernel pointers to the
// user-copy routines. User programs get USER_ADDR_LIMIT.
#define KERNEL_ADDR_LIMIT 0xfffffffffffffffful
#define USER_ADDR_LIMIT 0xffff880000000000ul

#ifndef __ASSEMBLY__
struct task_struct;

struct restart_block {
	long (*fn)(struct restart_block *);
	unsigned long arg0, arg1, arg2, arg3;
};

struct thread_info {
	struct task_struct *task;
	void *exec_domain;
	unsigned long flags;
	u32 status;
	u32 cpu;
	u32 preempt_count;
	u32 sysenter_return; // a 32-bit task's way back from SYSENTER: in its vDSO
	unsigned long addr_limit;
	struct restart_block restart_block;
};
static_assert(__builtin_offsetof(thread_info, task) == 0x00);
static_assert(__builtin_offsetof(thread_info, exec_domain) == 0x08);
static_assert(__builtin_offsetof(thread_info, flags) == 0x10);
static_assert(__builtin_offsetof(thread_info, status) == 0x18);
static_assert(__builtin_offsetof(thread_info, cpu) == 0x1c);
static_assert(__builtin_offsetof(thread_info, preempt_count) == 0x20);
static_assert(__builtin_offsetof(thread_info, sysenter_return) == 0x24);
static_assert(__builtin_offsetof(thread_info, addr_limit) == 0x28);
static_assert(__builtin_offsetof(thread_info, restart_block) == 0x30);

#ifdef QUARN_HOST
EXTERN_C struct thread_info *host_current_thread_info(void);
static inline struct thread_info *current_thread_info(void) { return host_current_thread_info(); }
#else
// Through the pda, not the stack pointer: the same answer on the
// interrupt stacks.
static __always_inline struct thread_info *current_thread_info(void)
{
	return (struct thread_info *)(read_pda(kernelstack) + THREAD_STACK_OFFSET - THREAD_SIZE);
}
#endif

static inline int test_ti_thread_flag(struct thread_info *ti, int flag)
{
	return (__atomic_load_n(&ti->flags, __ATOMIC_RELAXED) >> flag) & 1;
}
static inline void set_ti_thread_flag(struct thread_info *ti, int flag)
{
	__atomic_fetch_or(&ti->flags, 1ul << flag, __ATOMIC_SEQ_CST);
}
static inline void clear_ti_thread_flag(struct thread_info *ti, int flag)
{
	__atomic_fetch_and(&ti->flags, ~(1ul << flag), __ATOMIC_SEQ_CST);
}
static inline int test_and_clear_ti_thread_flag(struct thread_info *ti, int flag)
{
	return (__atomic_fetch_and(&ti->flags, ~(1ul << flag), __ATOMIC_SEQ_CST) >> flag) & 1;
}
static inline int test_and_set_ti_thread_flag(struct thread_info *ti, int flag)
{
	return (__atomic_fetch_or(&ti->flags, 1ul << flag, __ATOMIC_SEQ_CST) >> flag) & 1;
}
#define test_thread_flag(flag) test_ti_thread_flag(current_thread_info(), flag)
#define set_thread_flag(flag) set_ti_thread_flag(current_thread_info(), flag)
#define clear_thread_flag(flag) clear_ti_thread_flag(current_thread_info(), flag)
#endif
