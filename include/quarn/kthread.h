#pragma once
// Kernel threads made by kthreadd, and the stop protocol.
#include <quarn/compiler.h>
#include <quarn/err.h>
#include <quarn/sched.h>

#define KTHREAD_NICE_LEVEL (-5)

EXTERN_C_BEGIN
extern struct task_struct *kthreadd_task;
struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
	__attribute__((format(printf, 3, 4)));
int kthread_should_stop(void);
int kthread_stop(struct task_struct *k);
void kthread_bind(struct task_struct *k, unsigned int cpu);
int kthreadd(void *unused);
EXTERN_C_END

// Create and wake in one step; an error pointer is passed through.
#define kthread_run(threadfn, data, namefmt, ...)                                 \
	({                                                                         \
		struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
		if (!IS_ERR(__k))                                                  \
			wake_up_process(__k);                                      \
		__k;                                                               \
	})
