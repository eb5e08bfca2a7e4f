#pragma once
// The task record. Only the fields the kernel uses so far are here; the
// process and scheduler code extends it.
#include <quarn/compiler.h>
#include <asm/pda.h>

#define TASK_COMM_LEN 16
#define THREAD_SIZE 8192

struct thread_info;

struct task_struct {
	volatile long state;
	void *stack;
	int lock_depth;
	int pid;
	char comm[TASK_COMM_LEN];
};

union thread_union {
	struct task_struct *task;
	unsigned long stack[THREAD_SIZE / sizeof(long)];
};

EXTERN_C_BEGIN
extern struct task_struct init_task;
extern union thread_union init_thread_union;
int need_resched(void);
EXTERN_C_END

static inline struct task_struct *get_current(void) { return read_pda(pcurrent); }
#define current get_current()
