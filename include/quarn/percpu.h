#pragma once
// Per-processor data. Static variables live in the image's ".data.percpu"
// section; each processor gets a copy, found at the variable's link address
// plus the offset in that processor's data area. Dynamically allocated
// objects come from alloc_percpu: one zeroed copy for every processor the
// build supports. Reach a processor's copy only through per_cpu_ptr, never
// by dereferencing the handle, so that the layout can change under the
// callers.
#include <quarn/compiler.h>
#include <quarn/cpumask.h>
#include <quarn/slab.h>
#include <asm/pda.h>

#define DEFINE_PER_CPU(type, name) __section(".data.percpu") __typeof__(type) per_cpu__##name
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) per_cpu__##name

#ifdef QUARN_HOST
// Host tests run as processor 0 on the image's own copy.
#define per_cpu_offset(cpu) (0ul)
#define my_cpu_offset (0ul)
#else
#define per_cpu_offset(cpu) (cpu_pda(cpu)->data_offset)
#define my_cpu_offset read_pda(data_offset)
#endif

// The compiler must not assume where the sum points.
#define percpu_shift(ptr, off)                                                       \
	({                                                                           \
		unsigned long __p;                                                   \
		__asm__("" : "=r"(__p) : "0"((unsigned long)(ptr)));                 \
		(__typeof__(ptr))(__p + (off));                                      \
	})

#define per_cpu(var, cpu) (*percpu_shift(&per_cpu__##var, per_cpu_offset(cpu)))
#define __get_cpu_var(var) (*percpu_shift(&per_cpu__##var, my_cpu_offset))

// What the module loader may place per-CPU variables of modules in.
#define PERCPU_MODULE_RESERVE 8192

EXTERN_C_BEGIN
extern char __per_cpu_start[], __per_cpu_end[];
void percpu_areas_setup(void);
[[nodiscard]] int pda_make_local(int cpu);
EXTERN_C_END
// The start-up sequence calls it by this name.
#define setup_per_cpu_areas percpu_areas_setup

// One zeroed copy per processor of the mask, or none; the handle is not a
// pointer to any of them.
EXTERN_C_BEGIN
void *__percpu_alloc_mask(size_t size, gfp_t gfp, const cpumask_t *mask);
void percpu_free(void *handle); // none is ignored
// A copy for every possible processor.
void *__alloc_percpu(size_t size);
EXTERN_C_END

#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type)))
#define free_percpu(handle) percpu_free((void *)(handle))
#define per_cpu_ptr(handle, cpu) ((__typeof__(handle))((void **)~(unsigned long)(handle))[(cpu)])
