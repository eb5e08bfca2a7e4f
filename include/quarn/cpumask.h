#pragma once
// Processor masks: bitmaps of exactly NR_CPUS bits, bit n for processor n.
// Searches report "no processor" as NR_CPUS.
#include <quarn/bitmap.h>

#define NR_CPUS 64

typedef struct {
	unsigned long bits[BITS_TO_LONGS(NR_CPUS)];
} cpumask_t;
static_assert(sizeof(cpumask_t) == 8, "a processor mask is one 64-bit word");

#define CPU_MASK_NONE {{0UL}}
#define CPU_MASK_ALL {{~0UL}}
#define CPU_MASK_CPU0 {{1UL}}

EXTERN_C_BEGIN
// possible: may ever run; present: plugged in; online: running;
// active: online and open to tasks (left before the processor goes down).
extern cpumask_t cpu_possible_map;
extern cpumask_t cpu_present_map;
extern cpumask_t cpu_online_map;
extern cpumask_t cpu_active_map;
// Highest possible processor number plus one; NR_CPUS until start-up
// counts the possible processors.
extern int nr_cpu_ids;

int __first_cpu(const cpumask_t *srcp);
// n may be -1 to start from processor 0.
int __next_cpu(int n, const cpumask_t *srcp);
int __any_online_cpu(const cpumask_t *mask);
EXTERN_C_END

static inline void cpu_set(int cpu, cpumask_t &dst) { set_bit(cpu, dst.bits); }
static inline void cpu_clear(int cpu, cpumask_t &dst) { clear_bit(cpu, dst.bits); }
static inline int cpu_isset(int cpu, const cpumask_t &src) { return test_bit(cpu, src.bits); }
static inline int cpu_test_and_set(int cpu, cpumask_t &dst) { return test_and_set_bit(cpu, dst.bits); }

static inline void cpus_setall(cpumask_t &dst) { bitmap_fill(dst.bits, NR_CPUS); }
static inline void cpus_clear(cpumask_t &dst) { bitmap_zero(dst.bits, NR_CPUS); }

static inline void cpus_and(cpumask_t &dst, const cpumask_t &a, const cpumask_t &b)
{
	bitmap_and(dst.bits, a.bits, b.bits, NR_CPUS);
}

static inline void cpus_or(cpumask_t &dst, const cpumask_t &a, const cpumask_t &b)
{
	bitmap_or(dst.bits, a.bits, b.bits, NR_CPUS);
}

static inline void cpus_xor(cpumask_t &dst, const cpumask_t &a, const cpumask_t &b)
{
	bitmap_xor(dst.bits, a.bits, b.bits, NR_CPUS);
}

static inline void cpus_andnot(cpumask_t &dst, const cpumask_t &a, const cpumask_t &b)
{
	bitmap_andnot(dst.bits, a.bits, b.bits, NR_CPUS);
}

static inline void cpus_complement(cpumask_t &dst, const cpumask_t &src)
{
	bitmap_complement(dst.bits, src.bits, NR_CPUS);
}

static inline int cpus_equal(const cpumask_t &a, const cpumask_t &b) { return bitmap_equal(a.bits, b.bits, NR_CPUS); }
static inline int cpus_intersects(const cpumask_t &a, const cpumask_t &b)
{
	return bitmap_intersects(a.bits, b.bits, NR_CPUS);
}
static inline int cpus_subset(const cpumask_t &a, const cpumask_t &b) { return bitmap_subset(a.bits, b.bits, NR_CPUS); }
static inline int cpus_empty(const cpumask_t &src) { return bitmap_empty(src.bits, NR_CPUS); }
static inline int cpus_full(const cpumask_t &src) { return bitmap_full(src.bits, NR_CPUS); }
static inline int cpus_weight(const cpumask_t &src) { return (int)hweight64(src.bits[0]); }

static inline cpumask_t cpumask_of_cpu(int cpu)
{
	cpumask_t m = CPU_MASK_NONE;
	__set_bit(cpu, m.bits);
	return m;
}

static inline int first_cpu(const cpumask_t &src) { return __first_cpu(&src); }
static inline int next_cpu(int n, const cpumask_t &src) { return __next_cpu(n, &src); }
static inline int any_online_cpu(const cpumask_t &mask) { return __any_online_cpu(&mask); }

static inline int cpumask_scnprintf(char *buf, int len, const cpumask_t &src)
{
	return bitmap_scnprintf(buf, len, src.bits, NR_CPUS);
}

static inline int cpulist_scnprintf(char *buf, int len, const cpumask_t &src)
{
	return bitmap_scnlistprintf(buf, len, src.bits, NR_CPUS);
}

[[nodiscard]] static inline int cpumask_parse_user(const char *ubuf, int len, cpumask_t &dst)
{
	return bitmap_parse_user(ubuf, len, dst.bits, NR_CPUS);
}

[[nodiscard]] static inline int cpulist_parse(const char *buf, cpumask_t &dst)
{
	return bitmap_parselist(buf, dst.bits, NR_CPUS);
}

#define for_each_cpu_mask(cpu, mask) \
	for ((cpu) = first_cpu(mask); (cpu) < NR_CPUS; (cpu) = next_cpu((cpu), (mask)))
#define for_each_possible_cpu(cpu) for_each_cpu_mask((cpu), cpu_possible_map)
#define for_each_present_cpu(cpu) for_each_cpu_mask((cpu), cpu_present_map)
#define for_each_online_cpu(cpu) for_each_cpu_mask((cpu), cpu_online_map)

static inline int num_possible_cpus() { return cpus_weight(cpu_possible_map); }
static inline int num_present_cpus() { return cpus_weight(cpu_present_map); }
static inline int num_online_cpus() { return cpus_weight(cpu_online_map); }
static inline int cpu_possible(int cpu) { return cpu_isset(cpu, cpu_possible_map); }
static inline int cpu_present(int cpu) { return cpu_isset(cpu, cpu_present_map); }
static inline int cpu_online(int cpu) { return cpu_isset(cpu, cpu_online_map); }
static inline int cpu_active(int cpu) { return cpu_isset(cpu, cpu_active_map); }
