#pragma once
// Dynamically allocated per-processor objects: one zeroed copy for every
// processor the build supports. Reach a processor's copy only through
// per_cpu_ptr, never by dereferencing the handle, so that the layout can
// change under the callers.
#include <quarn/compiler.h>
#include <quarn/slab.h>
#include <asm/pda.h>

// The copies lie side by side in one zeroed block.
static inline void *__alloc_percpu(size_t size) { return kcalloc(NR_CPUS, size, GFP_KERNEL); }
static inline void free_percpu(const void *handle) { kfree(handle); }

#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type)))
#define per_cpu_ptr(handle, cpu) (&(handle)[(cpu)])
