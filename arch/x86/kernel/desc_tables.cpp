// The boot processor's GDT and the interrupt descriptor table.
#include <asm/desc.h>

// Flat descriptors: the selectors the entry code and user mode load.
__section(".data.page_aligned") struct gdt_page_t gdt_page = {{
	0,
	0x00cf9b000000ffffull, // kernel 32-bit code
	0x00af9b000000ffffull, // kernel 64-bit code
	0x00cf93000000ffffull, // kernel data
	0x00cffb000000ffffull, // user 32-bit code
	0x00cff3000000ffffull, // user data
	0x00affb000000ffffull, // user 64-bit code
}};

__section(".bss.page_aligned") __aligned(4096) struct gate_desc idt_table[256];
