// What the processor says about its caches: CPUID leaf 4 on Intel (leaf 2's
// descriptor bytes on older ones), and leaf 4's form rebuilt from the
// extended leaves on AMD. Identification records the last-level cache's id
// for the scheduler's domains.
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <asm/topology.h>
#include "cacheinfo.h"
#include "cpu.h"

// Each cache is brought into the register form of CPUID leaf 4, read directly or built by
// amd_cpuid4, and cache_leaf_decode turns that into a struct cache_leaf with its size in bytes.
// describe_intel_caches walks these leaves, turns to leaf 2's descriptor table where they give
// nothing or may miss a trace cache, then prints the sizes and stores the outermost one in the
// CPU's record. num_cache_leaves is counted once and shared by every CPU; while it is 0 there is
// nothing to walk.
u16 num_cache_leaves;

enum desc_kind : u8 { LVL_1_INST = 1, LVL_1_DATA, LVL_2, LVL_3, LVL_TRACE };

struct cache_desc {
	u8 descriptor;
	u8 kind;
	u16 size; // KB, or K micro-operations for a trace cache
};

// The search takes the first match, so a descriptor may appear only once, while the order of
// entries is free. A byte that is not listed adds nothing to any sum.
static constexpr struct cache_desc cache_descs[] = {
	{0x06, LVL_1_INST, 8},	  {0x08, LVL_1_INST, 16},   {0x0a, LVL_1_DATA, 8},    {0x0c, LVL_1_DATA, 16},
	{0x22, LVL_3, 512},	  {0x23, LVL_3, 1024},	    {0x25, LVL_3, 2048},      {0x29, LVL_3, 4096},
	{0x2c, LVL_1_DATA, 32},	  {0x30, LVL_1_INST, 32},   {0x39, LVL_2, 128},	      {0x3a, LVL_2, 192},
	{0x3b, LVL_2, 128},	  {0x3c, LVL_2, 256},	    {0x3d, LVL_2, 384},	      {0x3e, LVL_2, 512},
	{0x3f, LVL_2, 256},	  {0x41, LVL_2, 128},	    {0x42, LVL_2, 256},	      {0x43, LVL_2, 512},
	{0x44, LVL_2, 1024},	  {0x45, LVL_2, 2048},	    {0x46, LVL_3, 4096},      {0x47, LVL_3, 8192},
	{0x49, LVL_3, 4096},	  {0x4a, LVL_3, 6144},	    {0x4b, LVL_3, 8192},      {0x4c, LVL_3, 12288},
	{0x4d, LVL_3, 16384},	  {0x4e, LVL_2, 6144},	    {0x60, LVL_1_DATA, 16},   {0x66, LVL_1_DATA, 8},
	{0x67, LVL_1_DATA, 16},	  {0x68, LVL_1_DATA, 32},   {0x70, LVL_TRACE, 12},    {0x71, LVL_TRACE, 16},
	{0x72, LVL_TRACE, 32},	  {0x73, LVL_TRACE, 64},    {0x78, LVL_2, 1024},      {0x79, LVL_2, 128},
	{0x7a, LVL_2, 256},	  {0x7b, LVL_2, 512},	    {0x7c, LVL_2, 1024},      {0x7d, LVL_2, 2048},
	{0x7f, LVL_2, 512},	  {0x82, LVL_2, 256},	    {0x83, LVL_2, 512},	      {0x84, LVL_2, 1024},
	{0x85, LVL_2, 2048},	  {0x86, LVL_2, 512},	    {0x87, LVL_2, 1024},
};
static_assert(sizeof(cache_descs) / sizeof(cache_descs[0]) == 51);

// AMD's 4-bit associativity codes; 0xf is fully associative.
static constexpr u16 amd_assoc_ways[16] = {0, 1, 2, 0, 4, 0, 8, 0, 16, 0, 32, 48, 64, 0, 0, 0xffff};
// Both tables are indexed like amd_cpuid4: 0 is L1 data, 1 L1 instruction, 2 L2 and 3 L3.
static constexpr u8 amd_leaf_type[4] = {CACHE_TYPE_DATA, CACHE_TYPE_INST, CACHE_TYPE_UNIFIED, CACHE_TYPE_UNIFIED};
static constexpr u8 amd_leaf_level[4] = {1, 1, 2, 3};

// Leaf 4's registers for one of AMD's caches; all zero (type 0) for a cache
// the processor does not report or a geometry that describes none.
static void amd_cpuid4(const struct cpu_info *c, int index, u32 *eax, u32 *ebx, u32 *ecx)
{
	*eax = *ebx = *ecx = 0;
	// The index also selects from the four-entry tables below; past them the zeroed registers read
	// as type 0, which callers take as no cache.
	if (index < 0 || index > 3)
		return;
	struct cpuid_regs l1 = cpu_probe->cpuid(0x80000005, 0);
	struct cpuid_regs l23 = cpu_probe->cpuid(0x80000006, 0);
	u32 reg;
	unsigned int line, per_tag, assoc;
	u64 size_kb;
	if (index < 2) {
		reg = index == 0 ? l1.ecx : l1.edx;
		line = reg & 0xff;
		per_tag = (reg >> 8) & 0xff;
		// The L1 field is a plain byte, 0xff meaning fully associative;
		// only its low codes fit the table.
		assoc = (reg >> 16) & 0xff;
		if (assoc == 0xff)
			assoc = 0xf;
		size_kb = reg >> 24;
	} else {
		reg = index == 2 ? l23.ecx : l23.edx;
		line = reg & 0xff;
		per_tag = (reg >> 8) & 0xf;
		assoc = (reg >> 12) & 0xf;
		// The L2 size is the KB figure display_cacheinfo left in the record; the -1 set by
		// early_identify_cpu counts as 0. The L3 field counts 512 KB units, so 4 means 2048 KB.
		size_kb = index == 2 ? (u64)(c->x86_cache_size > 0 ? c->x86_cache_size : 0) : (u64)(reg >> 18) * 512;
	}
	// Codes below 16 go through the table; a larger L1 byte is already the number of ways.
	unsigned int ways = assoc < 16 ? amd_assoc_ways[assoc] : assoc;
	if (!reg || !line || !per_tag || !ways)
		return;
	// Full associativity, 0xffff ways, does not fit: 0xfffe is cut to 0x3fe and reads back as 1023
	// ways. The set count below divides by this same cut value, so that sets times ways still
	// matches the size.
	unsigned int ways_field = (ways - 1) & 0x3ff; // the register's 10 bits
	unsigned int cores = c->x86_max_cores ? c->x86_max_cores : 1;
	*eax = amd_leaf_type[index] | (u32)amd_leaf_level[index] << 5 | 1u << 8 | (assoc == 0xf ? 1u << 9 : 0) |
	       (index == 3 ? ((cores - 1) & 0xfff) << 14 : 0) | ((cores - 1) & 0x3f) << 26;
	*ebx = (line - 1) | ((per_tag - 1) & 0x3ff) << 12 | ways_field << 22;
	// A 64 KB, 2-way cache with 64-byte lines has 65536 / 64 / 2 = 512 sets, stored as 511. A
	// quotient of 0 is stored as 0 rather than wrapping, and reads back as one set.
	u64 sets = size_kb * 1024 / line / (ways_field + 1);
	*ecx = sets ? (u32)(sets - 1) : 0;
}

// A failed decode leaves *leaf untouched. A successful one does not write shared_cpu_map, so the
// caller must supply it cleared.
extern "C" int cache_leaf_decode(const struct cpu_info *c, int index, struct cache_leaf *leaf)
{
	u32 eax, ebx, ecx;
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD) {
		amd_cpuid4(c, index, &eax, &ebx, &ecx);
	} else {
		struct cpuid_regs r = cpu_probe->cpuid(4, (u32)index);
		eax = r.eax;
		ebx = r.ebx;
		ecx = r.ecx;
	}
	if ((eax & 0x1f) == CACHE_TYPE_NULL)
		return -EIO;
	leaf->eax = eax;
	leaf->ebx = ebx;
	leaf->ecx = ecx;
	// The first factor is widened to 64 bits, so the whole product is: 8192 sets * 64 bytes * 1
	// partition * 16 ways = 8 MB.
	leaf->size = (u64)cache_leaf_sets(leaf) * cache_leaf_line(leaf) * cache_leaf_partitions(leaf) *
		     cache_leaf_ways(leaf);
	return 0;
}

// The record and the CPUID answer must belong to the same CPU, so the caller must not migrate
// during the call.
extern "C" int cache_leaf_lookup(int index, struct cache_leaf *leaf)
{
	return cache_leaf_decode(&cpu_data(smp_processor_id()), index, leaf);
}

// Leaf 4 lists a handful of caches; a processor that never ends the list
// must not keep the count going.
#define MAX_CACHE_LEAVES 16

static u16 count_cache_leaves(void)
{
	u16 n = 0;
	while (n < MAX_CACHE_LEAVES && (cpu_probe->cpuid(4, n).eax & 0x1f) != CACHE_TYPE_NULL)
		n++;
	return n;
}

// Must run on the CPU that c describes, since both CPUID and the per-CPU id belong to the running
// one. Returns the L2 size in KB, 0 if none was found.
extern "C" unsigned int describe_intel_caches(struct cpu_info *c)
{
	unsigned int trace = 0, l1i = 0, l1d = 0, l2 = 0, l3 = 0;
	unsigned int new_l1i = 0, new_l1d = 0, new_l2 = 0, new_l3 = 0;
	unsigned int l2_id = 0, l3_id = 0;

	if (c->cpuid_level > 3) {
		if (!num_cache_leaves)
			num_cache_leaves = count_cache_leaves();
		for (int i = 0; i < num_cache_leaves; i++) {
			struct cache_leaf leaf;
			if (cache_leaf_decode(c, i, &leaf))
				continue;
			unsigned int kb = (unsigned int)(leaf.size / 1024);
			// CPUs sharing a cache agree in the APIC id bits above the sharing count: with 16
			// threads the shift is 4, so APIC id 0x13 gives cache id 1.
			unsigned int id = c->apicid >> cpu_id_order(cache_leaf_threads(&leaf));
			switch (cache_leaf_level(&leaf)) {
			case 1:
				if (cache_leaf_type(&leaf) == CACHE_TYPE_DATA)
					new_l1d = kb;
				else if (cache_leaf_type(&leaf) == CACHE_TYPE_INST)
					new_l1i = kb;
				break;
			case 2:
				new_l2 = kb;
				l2_id = id;
				break;
			case 3:
				new_l3 = kb;
				l3_id = id;
				break;
			}
		}
	}

	if ((num_cache_leaves == 0 || c->x86 == 15) && c->cpuid_level > 1) {
		// Leaf 4 has already given the ordinary caches here, so only trace cache descriptors are
		// taken from leaf 2.
		bool only_trace = num_cache_leaves != 0;
		unsigned int passes = cpu_probe->cpuid(2, 0).eax & 0xff;
		for (unsigned int pass = 0; pass < passes; pass++) {
			struct cpuid_regs r = cpu_probe->cpuid(2, 0);
			u32 regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
			// A register with bit 31 set holds no descriptors.
			for (u32 &reg : regs)
				if (reg & 0x80000000u)
					reg = 0;
			// Byte 0 is the low byte of EAX, the pass count rather than a descriptor, so the walk
			// starts at 1. Byte 6, for example, is bits 23-16 of EBX.
			for (int b = 1; b < 16; b++) {
				u8 d = (u8)(regs[b / 4] >> (8 * (b % 4)));
				for (const struct cache_desc &cd : cache_descs) {
					if (cd.descriptor != d)
						continue;
					if (only_trace && cd.kind != LVL_TRACE)
						break;
					switch (cd.kind) {
					case LVL_1_INST: l1i += cd.size; break;
					case LVL_1_DATA: l1d += cd.size; break;
					case LVL_2: l2 += cd.size; break;
					case LVL_3: l3 += cd.size; break;
					case LVL_TRACE: trace += cd.size; break;
					}
					break;
				}
			}
		}
	}

	if (new_l1i)
		l1i = new_l1i;
	if (new_l1d)
		l1d = new_l1d;
	// L2 comes before L3 so that an L3 id overwrites the L2 id and the last level wins. With
	// neither, cpu_llc_id keeps its value.
	if (new_l2) {
		l2 = new_l2;
		__get_cpu_var(cpu_llc_id) = (u16)l2_id;
	}
	if (new_l3) {
		l3 = new_l3;
		__get_cpu_var(cpu_llc_id) = (u16)l3_id;
	}

	// This line is left open on purpose: the L1 data text or the bare newline below ends it.
	if (trace)
		printk(KERN_INFO "CPU: Trace cache: %dK uops", trace);
	else if (l1i)
		printk(KERN_INFO "CPU: L1 I cache: %dK", l1i);
	if (l1d)
		printk(", L1 D cache: %dK\n", l1d);
	else
		printk("\n");
	if (l2)
		printk(KERN_INFO "CPU: L2 cache: %dK\n", l2);
	if (l3)
		printk(KERN_INFO "CPU: L3 cache: %dK\n", l3);

	c->x86_cache_size = (s32)(l3 ? l3 : (l2 ? l2 : l1i + l1d));
	return l2;
}
