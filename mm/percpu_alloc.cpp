// Dynamically allocated per-processor objects: a handle is the complement of
// an array with one pointer per processor, each to a zeroed copy on its own
// cache lines, so copies never share a line and the handle cannot be used as
// a plain pointer.
#include <quarn/bug.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/slab.h>

#include "slub.h"

static size_t line_round(size_t size)
{
	size_t line = (size_t)cache_line_size();
	return (size + line - 1) & ~(line - 1);
}

EXTERN_C_BEGIN
void *__percpu_alloc_mask(size_t size, gfp_t gfp, const cpumask_t *mask)
{
	gfp |= __GFP_ZERO;
	auto **copies = (void **)kzalloc(line_round(sizeof(void *) * (size_t)nr_cpu_ids), gfp);
	if (!copies)
		return nullptr;
	int cpu;
	for_each_cpu_mask(cpu, *mask) {
		BUG_ON(copies[cpu]);
		copies[cpu] = kmalloc(line_round(size), gfp);
		if (!copies[cpu]) {
			percpu_free((void *)~(unsigned long)copies);
			return nullptr;
		}
	}
	return (void *)~(unsigned long)copies;
}

void *__alloc_percpu(size_t size) { return __percpu_alloc_mask(size, GFP_KERNEL, &cpu_possible_map); }

void percpu_free(void *handle)
{
	if (!handle)
		return;
	auto **copies = (void **)~(unsigned long)handle;
	int cpu;
	for_each_possible_cpu(cpu) {
		kfree(copies[cpu]);
		copies[cpu] = nullptr;
	}
	kfree(copies);
}
EXTERN_C_END
