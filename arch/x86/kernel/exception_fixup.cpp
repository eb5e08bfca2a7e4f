// The image's exception table: sorted once at start-up, searched on every
// kernel fault. Before the sort (the processor probes of early boot) it is
// searched entry by entry.
#include <quarn/errno.h>
#include <quarn/extable.h>
#include <quarn/module.h>
#include <quarn/init.h>
#include <asm/processor.h>
#include <asm/ptrace.h>

static bool main_extable_sorted;

extern "C" void __init sort_main_extable(void)
{
	sort_extable(__start___ex_table, __stop___ex_table);
	main_extable_sorted = true;
}

extern "C" const struct exception_table_entry *find_exception_fixup(unsigned long addr)
{
	const struct exception_table_entry *first = __start___ex_table, *stop = __stop___ex_table;
	// Linker symbols: hide their provenance, or the compiler takes
	// stop - 1 for an access before an empty array.
	__asm__("" : "+r"(first), "+r"(stop));
	if (first == stop)
		return module_search_extables(addr);
	if (READ_ONCE(main_extable_sorted)) {
		if (const struct exception_table_entry *e = search_extable(first, stop - 1, addr))
			return e;
		return module_search_extables(addr);
	}
	if ((addr >> 32) == 0)
		addr |= 0xffffffffUL << 32;
	for (const struct exception_table_entry *e = first; e < stop; e++)
		if (e->insn == addr)
			return e;
	return nullptr;
}

extern "C" int apply_exception_fixup(struct entry_regs *regs)
{
	const struct exception_table_entry *e = find_exception_fixup(regs->ip);
	if (!e)
		return 0;
	regs->ip = e->fixup;
	return 1;
}

extern "C" int probe_read_byte(unsigned long addr, u8 *out)
{
	int err = 0;
	u8 v = 0;
	__asm__ __volatile__("1:	movb (%2), %0\n"
			     "2:\n"
			     ".pushsection .text.fixup,\"ax\"\n"
			     "3:	movl %3, %1\n"
			     "	jmp 2b\n"
			     ".popsection\n" _ASM_EXTABLE(1b, 3b)
			     : "+q"(v), "+r"(err)
			     : "r"(addr), "i"(-EFAULT));
	*out = v;
	return err;
}

extern "C" int read_kernel_byte(unsigned long addr, u8 *out)
{
	if (addr < PAGE_OFFSET)
		return -EFAULT;
	return probe_read_byte(addr, out);
}
