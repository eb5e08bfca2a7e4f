#pragma once
// Descriptor tables: the per-CPU GDT page and the interrupt table.
#include <quarn/compiler.h>

struct desc_ptr {
	u16 size;
	u64 address;
} __packed;

struct gate_desc {
	u16 offset_low;
	u16 segment;
	u8 ist;
	u8 type_attr;
	u16 offset_middle;
	u32 offset_high;
	u32 zero;
};
static_assert(sizeof(struct gate_desc) == 16);

#define GDT_ENTRIES 16
struct gdt_page_t {
	u64 gdt[GDT_ENTRIES];
} __aligned(4096);

#define __KERNEL32_CS 0x08
#define __KERNEL_CS 0x10
#define __KERNEL_DS 0x18
#define __USER32_CS 0x23
#define __USER_DS 0x2b
#define __USER_CS 0x33

#define GATE_INTERRUPT 0xe
#define GATE_TRAP 0xf

EXTERN_C_BEGIN
extern struct gdt_page_t gdt_page;
extern struct gate_desc idt_table[256];
EXTERN_C_END

static inline void pack_gate(struct gate_desc *g, unsigned type, unsigned long func, unsigned dpl,
			     unsigned ist, unsigned seg)
{
	g->offset_low = (u16)func;
	g->segment = (u16)seg;
	g->ist = (u8)(ist & 7);
	g->type_attr = (u8)(type | (dpl << 5) | 0x80);
	g->offset_middle = (u16)(func >> 16);
	g->offset_high = (u32)(func >> 32);
	g->zero = 0;
}

static inline void set_intr_gate(unsigned n, const void *addr)
{
	pack_gate(&idt_table[n], GATE_INTERRUPT, (unsigned long)addr, 0, 0, __KERNEL_CS);
}

static inline void load_idt(const struct desc_ptr *d) { __asm__ __volatile__("lidt %0" : : "m"(*d)); }

// Loads es, ds or fs with a selector a program chose. One the processor
// refuses (its descriptor gone, never there, or not a user data segment)
// loads the null selector instead, as native_load_gs_index does for gs:
// a program's selector must never fault the kernel.
#define DEFINE_LOAD_SEGMENT_OR_NULL(seg)                                                     \
	static inline void load_##seg##_or_null(unsigned int sel)                            \
	{                                                                                    \
		__asm__ __volatile__("1:\tmovl %k0, %%" #seg "\n"                            \
				     "2:\n"                                                  \
				     ".pushsection .text.fixup, \"ax\"\n"                    \
				     "3:\txorl %k0, %k0\n\t"                                 \
				     "movl %k0, %%" #seg "\n\t"                              \
				     "jmp 2b\n"                                              \
				     ".popsection\n"                                         \
				     ".pushsection __ex_table, \"a\"\n\t.balign 8\n\t"       \
				     ".quad 1b, 3b\n.popsection"                             \
				     : "+r"(sel)                                             \
				     :                                                       \
				     : "memory");                                            \
	}
DEFINE_LOAD_SEGMENT_OR_NULL(es)
DEFINE_LOAD_SEGMENT_OR_NULL(ds)
DEFINE_LOAD_SEGMENT_OR_NULL(fs)
#undef DEFINE_LOAD_SEGMENT_OR_NULL
