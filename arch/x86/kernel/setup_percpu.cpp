// The per-CPU data area of each processor, reached through its GS base,
// and each processor's copy of the per-CPU variables.
#include <quarn/export.h>
#include <quarn/compiler.h>
#include <quarn/bootmem.h>
#include <quarn/cpumask.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/panic.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <asm/apic.h>
#include <asm/pda.h>
#include <asm/processor.h>


// Builds a pointer table of pda records and gives possible processors a copy of the per-CPU
// template, recording in the pda how far that copy lies from the template. Before a secondary
// processor is woken, do_boot_cpu has its boot-time record replaced by a kmalloc one. Pda_setup
// then points the running processor's GS base at its record and fills in its stacks. The table
// must exist before the other two steps use it.
#define IRQ_STACK_ORDER 2
#define IRQ_STACK_SIZE (4096 << IRQ_STACK_ORDER)
// Above the ISA DMA zone.
#define PERCPU_GOAL 0x1000000ul

struct x8664_pda **_cpu_pda;
EXPORT_SYMBOL(_cpu_pda);
__initdata struct x8664_pda *boot_cpu_pda_ptrs[NR_CPUS];
struct x8664_pda boot_cpu_pdas[NR_CPUS];
static __aligned(16) char boot_cpu_stack[IRQ_STACK_SIZE];

// Filled by the firmware-table parsers before the per-CPU copies exist;
// afterwards they write the per-CPU variables.
EXTERN_C_BEGIN
#define BAD8 BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID
#define BAD64 BAD8, BAD8, BAD8, BAD8, BAD8, BAD8, BAD8, BAD8
static_assert(NR_CPUS == 64);
// BAD_APICID marks a processor with no known id. The assertion above keeps the 64 initialisers
// matched to the array; a larger array would end in zeros, which read as APIC id 0.
__initdata u16 x86_cpu_to_apicid_init[NR_CPUS] = {BAD64};
__initdata u16 x86_bios_cpu_apicid_init[NR_CPUS] = {BAD64};
u16 *x86_cpu_to_apicid_early_ptr = x86_cpu_to_apicid_init;
u16 *x86_bios_cpu_apicid_early_ptr = x86_bios_cpu_apicid_init;
EXTERN_C_END
DEFINE_PER_CPU(u16, x86_cpu_to_apicid) = BAD_APICID;
EXPORT_SYMBOL(per_cpu__x86_cpu_to_apicid);
DEFINE_PER_CPU(u16, x86_bios_cpu_apicid) = BAD_APICID;
EXPORT_SYMBOL(per_cpu__x86_bios_cpu_apicid);

// Division rather than masking, so m need not be a power of two, only nonzero: 130 rounded to 64
// is 193 / 64 * 64 = 192.
static unsigned long round_to(unsigned long x, unsigned long m) { return (x + m - 1) / m * m; }

extern "C" void __init percpu_areas_setup(void)
{
	unsigned long align = boot_cpu_data.x86_cache_alignment > 0
				      ? (unsigned long)boot_cpu_data.x86_cache_alignment
				      : 64;
	int n = nr_cpu_ids;
	// The table is indexed by processor number, so it must reach the highest possible one even if
	// nr_cpu_ids is lower.
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu) && cpu >= n)
			n = cpu + 1;
	unsigned long record = round_to(sizeof(struct x8664_pda), align);
	unsigned long array = round_to(n * sizeof(struct x8664_pda *), align);

	// One record fewer than n, because processor 0 keeps the one it already has.
	auto *block = (char *)bootmem_alloc(array + (n - 1) * record, 128, PERCPU_GOAL);
	auto **ptrs = (struct x8664_pda **)block;
	char *next = block + array;
	int cpu;
	for_each_possible_cpu(cpu) {
		if (cpu == 0) {
			ptrs[0] = _cpu_pda[0];
			continue;
		}
		ptrs[cpu] = (struct x8664_pda *)next;
		ptrs[cpu]->in_bootmem = 1;
		next += record;
	}
	// Switched only after entry 0 was read through the old table, and before cpu_pda is used below
	// to store the offsets.
	_cpu_pda = ptrs;

	unsigned long copied = __per_cpu_end - __per_cpu_start;
	unsigned long size = copied + PERCPU_MODULE_RESERVE;
	printk(KERN_INFO "PERCPU: Allocating %zd bytes of per cpu data\n", (ssize_t)size);
	for_each_possible_cpu(cpu) {
		// Zeroed: the module reserve at the tail stays zero.
		auto *copy = (char *)bootmem_alloc(size, 4096, PERCPU_GOAL);
		__builtin_memcpy(copy, __per_cpu_start, copied);
		// Added to a variable's template address, this gives the processor's copy: template
		// 0x1000, copy 0x5000, offset 0x4000, so 0x1040 becomes 0x5040.
		cpu_pda(cpu)->data_offset = (unsigned long)(copy - __per_cpu_start);
	}
	printk(KERN_DEBUG "NR_CPUS: %d, nr_cpu_ids: %d, nr_node_ids %d\n", NR_CPUS, nr_cpu_ids, 1);

	for_each_possible_cpu(cpu) {
		per_cpu(x86_cpu_to_apicid, cpu) = x86_cpu_to_apicid_early_ptr[cpu];
		per_cpu(x86_bios_cpu_apicid, cpu) = x86_bios_cpu_apicid_early_ptr[cpu];
	}
	x86_cpu_to_apicid_early_ptr = nullptr;
	x86_bios_cpu_apicid_early_ptr = nullptr;
}

extern "C" void pda_setup(int cpu)
{
	struct x8664_pda *pda = cpu_pda(cpu);
	// Loading a null selector can clear the GS base, so this must precede the MSR write.
	__asm__ __volatile__("movl %0, %%fs; movl %0, %%gs" : : "r"(0));
	__asm__ __volatile__("mfence" ::: "memory");
	wrmsr(MSR_GS_BASE, (unsigned long)pda);
	__asm__ __volatile__("mfence" ::: "memory");

	unsigned long sp;
	__asm__ __volatile__("mov %%rsp, %0" : "=r"(sp));
	pda->cpunumber = cpu;
	pda->irqcount = -1;
	// Masking finds the base of the current stack, so stacks must be aligned to THREAD_SIZE. With
	// a size of 0x2000, sp 0x11f80 gives 0x12000 - 40 = 0x11fd8.
	pda->kernelstack = ((sp & ~(unsigned long)(THREAD_SIZE - 1)) + THREAD_SIZE) - 40;
	pda->active_mm = &init_mm;
	pda->mmu_state = 0;

	if (cpu == 0) {
		pda->pcurrent = &init_task;
		pda->irqstackptr = boot_cpu_stack + IRQ_STACK_SIZE - 64;
		return;
	}
	// A processor started again keeps its stack.
	if (!pda->irqstackptr) {
		unsigned long stack = __get_free_pages(GFP_ATOMIC, IRQ_STACK_ORDER);
		if (!stack)
			panic("cannot allocate irqstack for cpu %d", cpu);
		pda->irqstackptr = (char *)stack + IRQ_STACK_SIZE - 64;
	}
}

extern "C" int pda_make_local(int cpu)
{
	struct x8664_pda *old = cpu_pda(cpu);
	if (old && !old->in_bootmem)
		return 0;
	auto *pda = (struct x8664_pda *)kmalloc(sizeof(struct x8664_pda), GFP_ATOMIC);
	if (!pda) {
		printk(KERN_ERR "Could not allocate node local PDA for CPU %d on node %d\n", cpu, 0);
		// Without memory an existing boot record stays in use; only a processor with no record at
		// all fails.
		return old ? 0 : -1;
	}
	// The boot record is not given back: the boot allocator frees only
	// whole pages, and those went to the page allocator long ago.
	if (old)
		*pda = *old;
	else
		*pda = {};
	// The copy brought the flag along; left set, the next start would allocate another record.
	pda->in_bootmem = 0;
	cpu_pda(cpu) = pda;
	return 0;
}
