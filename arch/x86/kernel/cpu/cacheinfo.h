#pragma once
// The cache description shared by its decoder and its sysfs files.
#include <quarn/compiler.h>
#include <quarn/cpumask.h>
#include <asm/processor.h>

// One cache in CPUID leaf 4's form, with its size and who shares it.
struct cache_leaf {
	u32 eax; // type 4-0, level 7-5, threads sharing - 1 25-14, cores - 1 31-26
	u32 ebx; // line size - 1 11-0, partitions - 1 21-12, ways - 1 31-22
	u32 ecx; // sets - 1
	u64 size;
	cpumask_t shared_cpu_map;
};
static_assert(sizeof(struct cache_leaf) == 32);
static_assert(__builtin_offsetof(struct cache_leaf, size) == 16);

enum cache_type { CACHE_TYPE_NULL, CACHE_TYPE_DATA, CACHE_TYPE_INST, CACHE_TYPE_UNIFIED };

static inline unsigned int cache_leaf_type(const struct cache_leaf *l) { return l->eax & 0x1f; }
static inline unsigned int cache_leaf_level(const struct cache_leaf *l) { return (l->eax >> 5) & 7; }
static inline unsigned int cache_leaf_threads(const struct cache_leaf *l) { return ((l->eax >> 14) & 0xfff) + 1; }
static inline unsigned int cache_leaf_line(const struct cache_leaf *l) { return (l->ebx & 0xfff) + 1; }
static inline unsigned int cache_leaf_partitions(const struct cache_leaf *l) { return ((l->ebx >> 12) & 0x3ff) + 1; }
static inline unsigned int cache_leaf_ways(const struct cache_leaf *l) { return (l->ebx >> 22) + 1; }
static inline unsigned long cache_leaf_sets(const struct cache_leaf *l) { return (unsigned long)l->ecx + 1; }

EXTERN_C_BEGIN
// Leaves each CPU has: counted from leaf 4 on Intel, 3 or 4 on AMD.
extern u16 num_cache_leaves;
// Leaf index of the CPU described by c (the one running, on hardware);
// -EIO for a leaf of type 0.
[[nodiscard]] int cache_leaf_decode(const struct cpu_info *c, int index, struct cache_leaf *leaf);
[[nodiscard]] int cache_leaf_lookup(int index, struct cache_leaf *leaf);
unsigned int describe_intel_caches(struct cpu_info *c);
EXTERN_C_END
