#pragma once
// Which processors share a core, a package or a cache: built as each
// processor comes up, read by the scheduler's domains.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>

// The cache id of a processor whose cache description names no shared
// second- or third-level cache.
#define BAD_LLC_ID 0xffff

// Hardware threads of the same core; processors of the same package.
DECLARE_PER_CPU(cpumask_t, cpu_sibling_map);
DECLARE_PER_CPU(cpumask_t, cpu_core_map);
DECLARE_PER_CPU(u16, cpu_llc_id);

EXTERN_C_BEGIN
// The processors whose maps are built.
extern cpumask_t sibling_setup_mask;
// Adds cpu to the maps; run on cpu itself as it comes up.
void build_sibling_maps(int cpu);
// Takes cpu out of every map; run on cpu as it goes down.
void remove_sibling_maps(int cpu);
// The maps the scheduler's domains are built over.
cpumask_t thread_sibling_map(int cpu);
cpumask_t core_group_map(int cpu);
EXTERN_C_END
