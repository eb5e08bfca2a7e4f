#pragma once
// Each processor's task-state segment: the kernel stack for entries from
// user mode, the interrupt stacks of the exceptions that may arrive at any
// moment, and the I/O permission bitmap. The entry code reaches it by the
// offsets below.
#ifndef __ASSEMBLY__
#include <quarn/compiler.h>
#include <asm/pda.h>
#endif

// Interrupt-stack-table slots (1-based, as a gate names them).
#define STACKFAULT_STACK 1
#define DOUBLEFAULT_STACK 2
#define NMI_STACK 3
#define DEBUG_STACK 4
#define MCE_STACK 5
#define N_EXCEPTION_STACKS 5
#define EXCEPTION_STACK_SIZE 4096
#define DEBUG_STACK_SIZE 8192

#define TSS_IO_BITMAP_BASE 0x66
#define TSS_IO_BITMAP 0x80
#define IO_BITMAP_LONGS 1025 // 65536 ports, and the word the processor reads past them
#define TSS_SIZE (TSS_IO_BITMAP + IO_BITMAP_LONGS * 8)
#define TSS_LIMIT (TSS_SIZE - 1)

#ifndef __ASSEMBLY__
struct tss_struct {
	u32 reserved1;
	u64 sp0, sp1, sp2;
	u64 reserved2;
	u64 ist[7];
	u64 reserved3;
	u16 reserved4;
	u16 io_bitmap_base;
	u8 pad[TSS_IO_BITMAP - 0x68];
	unsigned long io_bitmap[IO_BITMAP_LONGS];
} __packed;
static_assert(__builtin_offsetof(tss_struct, sp0) == 0x04);
static_assert(__builtin_offsetof(tss_struct, ist) == 0x24);
static_assert(__builtin_offsetof(tss_struct, io_bitmap_base) == TSS_IO_BITMAP_BASE);
static_assert(__builtin_offsetof(tss_struct, io_bitmap) == TSS_IO_BITMAP);
static_assert(sizeof(tss_struct) == TSS_SIZE && TSS_LIMIT == 0x2087);

struct gdt_page_t;

EXTERN_C_BEGIN
extern struct tss_struct init_tss[NR_CPUS];
// The interrupt-stack tops as first set up, by slot - 1.
extern unsigned long orig_ist[NR_CPUS][N_EXCEPTION_STACKS];
extern unsigned long kernel_eflags;
// Each processor's GDT; bring-up fills the slots of the others.
extern struct gdt_page_t *cpu_gdt_pages[NR_CPUS];
void cpu_init(void);
void syscall_init(void);
void switch_to_new_gdt(void);
// Defined by the processor identification and the FPU code.
void check_efer(void);
void fpu_init(void);
EXTERN_C_END
#endif
