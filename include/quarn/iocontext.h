#pragma once
// A task's I/O context: its I/O priority, shared by the tasks of CLONE_IO,
// with its request-allocation batch and the schedulers' per-task state.
#include <quarn/atomic.h>
#include <quarn/gfp.h>
#include <quarn/list.h>
#include <quarn/radix-tree.h>
#include <quarn/spinlock.h>

struct request_queue;

// The anticipatory scheduler's per-task state; its destructor frees it.
struct as_io_context {
	void (*dtor)(struct as_io_context *aic);
	void (*exit)(struct as_io_context *aic);
};

// One per (task context, cfq queue); the first entry's destructor tears
// every entry down.
struct cfq_io_context {
	void *key;
	struct list_head list;
	void (*dtor)(struct io_context *ioc);
	void (*exit)(struct io_context *ioc);
};

struct io_context {
	atomic_t refcount; // 0: being freed
	atomic_t nr_tasks; // tasks that use it
	spinlock_t lock; // "&ret->lock"; the scheduler state below
	unsigned short ioprio;
	unsigned short ioprio_changed; // the schedulers re-read ioprio
	unsigned long batch_started; // jiffies
	int batch_left;
	struct as_io_context *as_context;
	struct radix_tree_root cfq_tree; // keyed by queue
	struct list_head cfq_list;
	void *cfq_hint;
};

// The top three bits are the class; class 0 is none.
#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_PRIO_MASK ((1u << IOPRIO_CLASS_SHIFT) - 1)
#define IOPRIO_PRIO_CLASS(v) ((v) >> IOPRIO_CLASS_SHIFT)
#define IOPRIO_PRIO_DATA(v) ((v) & IOPRIO_PRIO_MASK)
#define IOPRIO_PRIO_VALUE(c, d) (((c) << IOPRIO_CLASS_SHIFT) | (d))
#define IOPRIO_CLASS_NONE 0
#define IOPRIO_CLASS_RT 1
#define IOPRIO_CLASS_BE 2
#define IOPRIO_CLASS_IDLE 3
#define IOPRIO_BE_NR 8
#define IOPRIO_NORM 4
#define IOPRIO_WHO_PROCESS 1
#define IOPRIO_WHO_PGRP 2
#define IOPRIO_WHO_USER 3
static inline bool ioprio_valid(unsigned short ioprio) { return ioprio >> IOPRIO_CLASS_SHIFT; }

struct task_struct;

EXTERN_C_BEGIN
struct io_context *io_context_alloc(gfp_t gfp_flags, int node);
int put_io_context(struct io_context *ioc);
// Detaches the current task's context, dropping its task count and reference.
void exit_io_context(void);
// The current task's context, made when it has none; none when that fails.
struct io_context *current_io_context(gfp_t gfp_flags, int node);
// The same with a new reference.
struct io_context *get_io_context(gfp_t gfp_flags, int node);
void copy_io_context(struct io_context **pdst, struct io_context **psrc);
void swap_io_context(struct io_context **ioc1, struct io_context **ioc2);
// The better of two priorities (a or b).
int ioprio_better(unsigned short a, unsigned short b);
int ioprio_best(unsigned short a, unsigned short b);
// A task's effective priority value (class 0 level 4 without a context).
int get_task_ioprio(struct task_struct *p);
int set_task_ioprio(struct task_struct *task, int ioprio);
EXTERN_C_END
