// Each processor's own start: its GDT and task-state segment with the
// interrupt stacks, the system-call registers, clean debug registers and
// the FPU. The boot processor runs it from trap_init, the others from
// their bring-up path.
#include <quarn/bitops.h>
#include <quarn/cpumask.h>
#include <quarn/gfp.h>
#include <quarn/bug.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <asm/desc.h>
#include <asm/genapic.h>
#include <asm/ia32.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/msr-index.h>
#include <asm/pda.h>
#include <asm/processor.h>
#include <asm/tss.h>
#include <asm/uv_hub.h>

#define MSR_STAR 0xc0000081
#define MSR_LSTAR 0xc0000082
#define MSR_SYSCALL_MASK 0xc0000084

#define GDT_ENTRY_TSS 8
#define TSS_SELECTOR (GDT_ENTRY_TSS * 8)
#define TSS_TYPE_AVAILABLE 0x89

EXTERN_C_BEGIN
void system_call(void);

__aligned(64) struct tss_struct init_tss[NR_CPUS];
unsigned long orig_ist[NR_CPUS][N_EXCEPTION_STACKS];
unsigned long kernel_eflags;
struct gdt_page_t *cpu_gdt_pages[NR_CPUS] = {&gdt_page};
cpumask_t cpu_initialized;
EXTERN_C_END

// Page orders of the interrupt stacks by slot - 1: the debug stack has two
// halves, so that a breakpoint inside a debug handler gets its own.
static constexpr unsigned int exception_stack_order[N_EXCEPTION_STACKS] = {0, 0, 0, 1, 0};
static constexpr unsigned long exception_stacks_total = 6 * EXCEPTION_STACK_SIZE;
static_assert(DEBUG_STACK_SIZE == EXCEPTION_STACK_SIZE << 1);

extern "C" unsigned long mmu_cr4_features;

// The boot processor's stacks, carved in slot order.
static __aligned(4096) char boot_exception_stacks[exception_stacks_total];

extern "C" void syscall_init(void)
{
	// SYSCALL loads kernel code 0x10; SYSRET builds its selectors on 0x23.
	wrmsr(MSR_STAR, 0x0023001000000000ull);
	wrmsr(MSR_LSTAR, (unsigned long)system_call);
	// 32-bit code enters by SYSCALL (CSTAR) or SYSENTER.
	ia32_cpu_setup();
	// TF, IF, DF, IOPL and NT are cleared on entry: a user's NT left set
	// in the kernel would make the next IRET a task return and fault.
	wrmsr(MSR_SYSCALL_MASK, 0x4700);
}

extern "C" void switch_to_new_gdt(void)
{
	struct desc_ptr gdt = {GDT_ENTRIES * 8 - 1, (u64)cpu_gdt_pages[smp_processor_id()]};
	__asm__ __volatile__("lgdt %0" : : "m"(gdt));
}

static void set_tss_desc(struct gdt_page_t *gdt, const struct tss_struct *tss)
{
	u64 base = (u64)tss;
	u64 low = (TSS_LIMIT & 0xffff) | ((base & 0xffffff) << 16) | ((u64)TSS_TYPE_AVAILABLE << 40) |
		  ((u64)((TSS_LIMIT >> 16) & 0xf) << 48) | (((base >> 24) & 0xff) << 56);
	gdt->gdt[GDT_ENTRY_TSS] = low;
	gdt->gdt[GDT_ENTRY_TSS + 1] = base >> 32;
}

static void clear_debug_registers(void)
{
	unsigned long zero = 0;
	__asm__ __volatile__("mov %0, %%db0\n\tmov %0, %%db1\n\tmov %0, %%db2\n\t"
			     "mov %0, %%db3\n\tmov %0, %%db6\n\tmov %0, %%db7"
			     : : "r"(zero));
}

extern "C" void cpu_init(void)
{
	int cpu = smp_processor_id();
	struct tss_struct *t = &init_tss[cpu];
	unsigned long *ist = orig_ist[cpu];
	char *area = boot_exception_stacks;

	if (cpu != 0)
		pda_setup(cpu);
	if (test_and_set_bit(cpu, cpu_initialized.bits))
		panic("CPU#%d already initialized!\n", cpu);
	printk(KERN_INFO "Initializing CPU#%d\n", cpu);

	const unsigned long cr4_off = X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE;
	write_cr4(read_cr4() & ~cr4_off);
	mmu_cr4_features &= ~cr4_off;

	switch_to_new_gdt();
	static const struct desc_ptr idt = {256 * 16 - 1, (u64)idt_table};
	load_idt(&idt);

	memset(current->thread.tls_slots, 0, sizeof(current->thread.tls_slots));
	syscall_init();
	wrmsr(MSR_FS_BASE, 0);
	wrmsr(MSR_KERNEL_GS_BASE, 0);
	check_efer();

	if (!ist[0]) {
		for (int v = 0; v < N_EXCEPTION_STACKS; v++) {
			unsigned long size = (unsigned long)EXCEPTION_STACK_SIZE << exception_stack_order[v];
			if (cpu) {
				area = (char *)__get_free_pages(GFP_ATOMIC, exception_stack_order[v]);
				if (!area)
					panic("Cannot allocate exception stack %ld %d\n", (long)v, cpu);
			}
			area += size;
			ist[v] = (unsigned long)area;
			t->ist[v] = (unsigned long)area;
		}
	}

	// Every port is denied until a task asks for some.
	t->io_bitmap_base = TSS_IO_BITMAP;
	for (int i = 0; i < IO_BITMAP_LONGS; i++)
		t->io_bitmap[i] = ~0ul;

	mmgrab(&init_mm);
	current->active_mm = &init_mm;
	BUG_ON(current->mm);
	enter_lazy_tlb(&init_mm, current);

	t->sp0 = (unsigned long)current->stack + THREAD_SIZE;
	set_tss_desc(cpu_gdt_pages[cpu], t);
	__asm__ __volatile__("ltr %w0" : : "r"(TSS_SELECTOR));
	__asm__ __volatile__("lldt %w0" : : "r"(0));

	clear_debug_registers();
	fpu_init();
	kernel_eflags = native_save_fl();
	// The boot processor's hub count starts once the hub is set up,
	// which comes later, with the other processors' bring-up.
	if (cpu && is_uv_system())
		uv_hub_cpu_start();
}
