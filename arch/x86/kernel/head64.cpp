// The boot processor's first high-level code: clears the uninitialised
// data, drops the low identity mapping, installs the early exception
// gates, and hands the boot data to start_kernel.
#include <quarn/compiler.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/bug.h>
#include <quarn/extable.h>
#include <quarn/panic.h>
#include <quarn/export.h>
#include <asm/bootparam.h>
#include <asm/irqflags.h>
#include <asm/desc.h>
#include <asm/e820.h>
#include <asm/pda.h>
#include <asm/processor.h>
#include <asm/setup.h>

EXTERN_C_BEGIN
void start_kernel(void) __noreturn;
void early_start_64(unsigned long boot_params_phys) __noreturn;
void early_reserve_and_start(unsigned long boot_params_phys) __noreturn;
void copy_boot_data(const u8 *params);
void reserve_ebda_region(void);
unsigned long early_exception_handler(unsigned long vector, unsigned long *frame);
void dump_stack(void);
int sprint_symbol(char *buf, unsigned long addr);

extern char empty_zero_page[4096];
extern char __bss_stop[], _text[], _end[];
extern u64 init_level4_pgt[512];
extern const char early_exception_stubs[];
extern struct desc_ptr idt_descriptor;

__section(".bss.zero_page") __aligned(4096) char empty_zero_page[4096];
__initdata struct boot_params boot_params;
__initdata char boot_cmdline[2048];
unsigned char bootloader_type;
EXPORT_SYMBOL(bootloader_type);
static int early_exception_depth;
EXTERN_C_END

// The early page tables map the first GiB of physical memory here.
static inline const u8 *direct_map(unsigned long phys) { return (const u8 *)__va(phys); }

static void flush_tlb_all_global(void)
{
	unsigned long flags;
	local_irq_save(flags);
	unsigned long cr4 = read_cr4();
	write_cr4(cr4 & ~(unsigned long)X86_CR4_PGE);
	write_cr4(cr4);
	local_irq_restore(flags);
}

extern "C" void __init early_start_64(unsigned long boot_params_phys)
{
	for (char *p = empty_zero_page; p < __bss_stop; p++)
		*p = 0;

	init_level4_pgt[0] = 0;
	flush_tlb_all_global();
	trim_image_mapping();

	for (int i = 0; i < 32; i++)
		set_intr_gate(i, early_exception_stubs + 10 * i);
	load_idt(&idt_descriptor);

	early_printk("Kernel alive\n");

	_cpu_pda = boot_cpu_pda_ptrs;
	boot_cpu_pda_ptrs[0] = &boot_cpu_pdas[0];
	pda_setup(0);

	early_printk("Kernel really alive\n");

	early_reserve_and_start(boot_params_phys);
}

extern "C" void __init copy_boot_data(const u8 *params)
{
	__builtin_memcpy(&boot_params, params, sizeof(boot_params));
	u32 cmd = boot_params.cmd_line_ptr;
	if (cmd) {
		__builtin_memcpy(boot_cmdline, direct_map(cmd), sizeof(boot_cmdline));
		// The loader's line need not end within the copy.
		boot_cmdline[sizeof(boot_cmdline) - 1] = 0;
	}
}

extern "C" void __init early_reserve_and_start(unsigned long boot_params_phys)
{
	copy_boot_data(direct_map(boot_params_phys));
	bootloader_type = boot_params.loader_type;

	early_reserve(__pa_symbol(_text), __pa_symbol(__bss_stop), "TEXT DATA BSS");
	u32 ramdisk = boot_params.ramdisk_image;
	if (bootloader_type && ramdisk)
		early_reserve(ramdisk, (u64)ramdisk + boot_params.ramdisk_size, "RAMDISK");
	reserve_ebda_region();
	start_kernel();
}

extern "C" void __init reserve_ebda_region(void)
{
	u32 lowmem = (u32)*(const u16 *)direct_map(0x413) * 1024;
	u32 ebda = (u32)*(const u16 *)direct_map(0x40e) * 16;
	if (lowmem - ebda <= 0x10000)
		lowmem = ebda;
	if (ebda == 0 && lowmem >= 0x9f000)
		lowmem = 0x9f000;
	if (lowmem == 0 || lowmem >= 0x100000)
		lowmem = 0x9f000;
	early_reserve_soft(lowmem, 0x100000, "BIOS reserved");
}

static constexpr unsigned long early_error_code_vectors = 0x27d00;

static void __noreturn halt_forever(void)
{
	for (;;)
		native_halt();
}

// Reached from the early stubs. Returns the bytes of vector and error code
// to drop when the fault was handled and execution may resume.
extern "C" unsigned long early_exception_handler(unsigned long vector, unsigned long *frame)
{
	bool has_error = (early_error_code_vectors >> vector) & 1;
	unsigned long error = has_error ? frame[0] : 0;
	unsigned long *iret = has_error ? frame + 1 : frame;
	unsigned long rip = iret[0], cs = iret[1];

	// The processor probes run before the trap set-up: a covered fault
	// resumes at its fixup here too.
	if (const struct exception_table_entry *e = find_exception_fixup(rip)) {
		iret[0] = e->fixup;
		return has_error ? 16 : 8;
	}

	// Until the trap set-up exists, assertions and warnings compiled as
	// ud2 still reach their reports.
	if (vector == 6) {
		int kind = report_bug(rip, nullptr);
		if (kind == 1) {
			iret[0] = rip + 2;
			return has_error ? 16 : 8;
		}
		if (kind == 2) {
			printk(KERN_EMERG "invalid opcode: 0000 [1] SMP\n");
			printk(KERN_EMERG "RIP: %04lx:[<%016lx>] %pS\n", cs, rip, (void *)rip);
			dump_stack();
			panic("Fatal exception");
		}
	}

	if (early_exception_depth == 2)
		halt_forever();
	early_exception_depth++;
	unsigned long cr2 = read_cr2();
	early_printk("PANIC: early exception %02lx rip %lx:%lx error %lx cr2 %lx\n", vector, cs, rip,
		     error, cr2);
	if (early_exception_depth == 2)
		halt_forever();
	dump_stack();
	char sym[128];
	sprint_symbol(sym, rip);
	early_printk("RIP %s\n", sym);
	halt_forever();
}
