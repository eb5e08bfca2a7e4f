// The per-CPU data area of each processor, reached through its GS base.
#include <quarn/compiler.h>
#include <quarn/panic.h>
#include <quarn/sched.h>
#include <asm/pda.h>
#include <asm/processor.h>

#define IRQ_STACK_SIZE 16384

struct x8664_pda **_cpu_pda;
__initdata struct x8664_pda *boot_cpu_pda_ptrs[NR_CPUS];
struct x8664_pda boot_cpu_pdas[NR_CPUS];
static __aligned(16) char boot_cpu_stack[IRQ_STACK_SIZE];

extern "C" void pda_setup(int cpu)
{
	struct x8664_pda *pda = cpu_pda(cpu);
	__asm__ __volatile__("movl %0, %%fs; movl %0, %%gs" : : "r"(0));
	__asm__ __volatile__("mfence" ::: "memory");
	wrmsr(MSR_GS_BASE, (unsigned long)pda);
	__asm__ __volatile__("mfence" ::: "memory");

	unsigned long sp;
	__asm__ __volatile__("mov %%rsp, %0" : "=r"(sp));
	pda->cpunumber = cpu;
	pda->irqcount = -1;
	pda->kernelstack = ((sp & ~(unsigned long)(THREAD_SIZE - 1)) + THREAD_SIZE) - 40;
	pda->active_mm = nullptr;
	pda->mmu_state = 0;

	if (cpu == 0) {
		pda->pcurrent = &init_task;
		pda->irqstackptr = boot_cpu_stack + IRQ_STACK_SIZE - 64;
		return;
	}
	// Secondary processors get their interrupt stack from the page
	// allocator once processor bring-up exists.
	if (!pda->irqstackptr)
		panic("cannot allocate irqstack for cpu %d", cpu);
}
