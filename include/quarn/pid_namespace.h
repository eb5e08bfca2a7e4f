#pragma once
// The pid namespace: the number bitmaps and the task that adopts orphans.
// The system has one, init_pid_ns.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/kref.h>

#define BITS_PER_PAGE 32768 // one 4096-byte bitmap page
#define BITS_PER_PAGE_MASK (BITS_PER_PAGE - 1)
#define PIDMAP_ENTRIES 128  // pages enough for pid_max_max
#define PID_MAX_DEFAULT 0x8000
#define RESERVED_PIDS 300   // handed out once, at boot; a wrap restarts above them

struct kmem_cache;
struct task_struct;

struct pidmap {
	atomic_t nr_free;
	void *page; // installed once, under pidmap_lock
};

struct vfsmount;

struct pid_namespace {
	struct kref kref;
	struct pidmap pidmap[PIDMAP_ENTRIES];
	int last_pid;
	struct task_struct *child_reaper;
	struct kmem_cache *pid_cachep;
	unsigned int level;
	struct pid_namespace *parent;
	// /proc: the namespace's first instance, released when its reaper exits.
	struct vfsmount *proc_mnt;
};

EXTERN_C_BEGIN
extern struct pid_namespace init_pid_ns;
extern int pid_max, pid_max_min, pid_max_max;
EXTERN_C_END
