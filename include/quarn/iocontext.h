#pragma once
// A task's I/O context: its I/O priority, shared by the tasks of CLONE_IO.
#include <quarn/atomic.h>
#include <quarn/gfp.h>

struct io_context {
	atomic_t refcount;
	atomic_t nr_tasks; // tasks that use it
	unsigned short ioprio;
};

// The top three bits are the class; class 0 is none.
#define IOPRIO_CLASS_SHIFT 13
static inline bool ioprio_valid(unsigned short ioprio) { return ioprio >> IOPRIO_CLASS_SHIFT; }

EXTERN_C_BEGIN
struct io_context *io_context_alloc(gfp_t gfp_flags, int node);
void put_io_context(struct io_context *ioc);
// Detaches the current task's context, dropping its task count and reference.
void exit_io_context(void);
EXTERN_C_END
