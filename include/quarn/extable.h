#pragma once
// Kernel instructions allowed to fault: each has an exception-table entry
// naming where to resume. Faults on them resume there without a report.
#ifdef __ASSEMBLY__
#define _ASM_EXTABLE(from, to)             \
	.pushsection __ex_table, "a";      \
	.balign 8;                         \
	.quad from, to;                    \
	.popsection
#else
#include <quarn/compiler.h>

#define _ASM_EXTABLE(from, to)                        \
	".pushsection __ex_table,\"a\"\n"             \
	".balign 8\n"                                 \
	".quad " #from ", " #to "\n"                  \
	".popsection\n"

struct entry_regs;

// One fixup: a kernel instruction that may fault on a user address and
// where to resume when it does. Entries are emitted by assembly as two
// quads, so the layout is fixed.
struct exception_table_entry {
	unsigned long insn;
	unsigned long fixup;
};
static_assert(sizeof(struct exception_table_entry) == 16);
static_assert(__builtin_offsetof(struct exception_table_entry, fixup) == 8);

EXTERN_C_BEGIN
// Orders [start, finish) by instruction address.
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
// The entry of [first, last] (last included) for address value, or null.
const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
						   const struct exception_table_entry *last,
						   unsigned long value);
extern struct exception_table_entry __start___ex_table[], __stop___ex_table[];
void sort_main_extable(void);
// The entry for a faulting instruction address, or null.
const struct exception_table_entry *find_exception_fixup(unsigned long addr);
// 1, with the frame moved to the fixup, when the fault is covered; else 0.
int apply_exception_fixup(struct entry_regs *regs);
// Reads one byte of kernel memory (0xffff880000000000 up) without faulting:
// 0, or -EFAULT for an address outside the kernel's or not mapped.
[[nodiscard]] int read_kernel_byte(unsigned long addr, u8 *out);
// Reads one byte at any address, a fault ending in -EFAULT: for user
// bytes that must not be resolved by paging them in.
[[nodiscard]] int probe_read_byte(unsigned long addr, u8 *out);
EXTERN_C_END
#endif
