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
// A kernel_thread that detaches from its creator and becomes kthreadd's.
void daemonize(const char *name, ...) __attribute__((format(printf, 1, 2)));
// Lets the signal through to the thread's own loop, or ignores it again.
[[nodiscard]] int allow_signal(int sig);
[[nodiscard]] int disallow_signal(int sig);
EXTERN_C_END

// Create and wake in one step; an error pointer is passed through.
#define kthread_run(threadfn, data, namefmt, ...)                                 \
	({                                                                         \
		struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
		if (!IS_ERR(__k))                                                  \
			wake_up_process(__k);                                      \
		__k;                                                               \
	})
