#pragma once
// The pool of write-back threads, for the cases that watch it.
#include <quarn/list.h>
#include <quarn/spinlock.h>

struct task_struct;

#define PDFLUSH_MIN_THREADS 2
#define PDFLUSH_MAX_THREADS 8

// A thread's slot: on the idle list while it sleeps without work.
struct pdflush_work {
	struct task_struct *who;
	void (*fn)(unsigned long);
	unsigned long arg;
	struct list_head list;
	unsigned long slept_at; // jiffies
};

extern irq_spinlock_t pdflush_lock;
extern struct list_head pdflush_list;
