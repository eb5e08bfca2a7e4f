#pragma once
// Exported symbols: the names modules may bind to. EXPORT_SYMBOL(sym)
// after a definition puts an entry {address, name} into "__ksymtab" (or
// "__ksymtab_gpl"), the name into "__ksymtab_strings" and a checksum into
// "__kcrctab" (or "__kcrctab_gpl"), entry i of each pair belonging
// together. The linker script keeps these sections, and so the symbols.
//
// The checksum is the CRC-32 (reflected, as crc32_le, seed and final
// inversion ~0) of the symbol's declared type as the compiler spells it,
// computed while compiling: a module built against a different prototype
// gets a different value. Types are spelt by name, so a changed layout
// of a structure that a prototype only names does not change it.
//
// Each export also defines the global label __ksymtab_<sym>, so a name
// exported twice fails the link; tools/kallsyms/ksymtab_check checks the
// linked image as well.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct kernel_symbol {
	unsigned long value;
	const char *name;
};
static_assert(sizeof(struct kernel_symbol) == 16, "export entries are two words");

#ifdef __cplusplus
template <typename T> constexpr u32 __ksym_type_crc()
{
	// The function's own name text carries T: "... [with T = int(const char*)]".
	u32 crc = ~0u;
	for (const char *s = __PRETTY_FUNCTION__; *s; s++) {
		crc ^= (unsigned char)*s;
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xedb88320u & -(crc & 1));
	}
	return ~crc;
}
#endif

#if defined(QUARN_HOST) || defined(__ASSEMBLY__)
#define __EXPORT_SYMBOL_CRC(sym, sec, crc)
#else
// The entries come from asm inside a function that is never called: the
// operands give the symbol's address and its checksum as constants, and
// the function itself is dropped by --gc-sections while the table
// sections stay. One asm writes the entry and its checksum, so the two
// tables cannot fall out of step. The compiler may print the checksum as a
// negative immediate, so it is written as two 32-bit halves, the upper
// one zero.
#define __EXPORT_SYMBOL_CRC(sym, sec, crc)                                             \
	static void __used __ksym_emit_##sym(void)                                     \
	{                                                                              \
		__asm__ __volatile__(".pushsection __ksymtab_strings,\"a\"\n"          \
				     "1:\t.asciz \"" #sym "\"\n"                     \
				     ".popsection\n"                                   \
				     ".pushsection __ksymtab" sec ",\"a\"\n"           \
				     ".balign 8\n"                                     \
				     ".globl __ksymtab_" #sym "\n"                     \
				     "__ksymtab_" #sym ":\t.quad %c0, 1b\n"            \
				     ".popsection\n"                                   \
				     ".pushsection __kcrctab" sec ",\"a\"\n"           \
				     ".balign 8\n"                                     \
				     ".long %c1, 0\n"                                  \
				     ".popsection"                                     \
				     : : "i"(&sym), "i"(crc));                          \
	}                                                                              \
	static_assert(true, "")
#endif

#define __EXPORT_SYMBOL(sym, sec) __EXPORT_SYMBOL_CRC(sym, sec, __ksym_type_crc<decltype(sym)>())
#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL(sym, "")
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL(sym, "_gpl")

EXTERN_C_BEGIN
// The kernel's tables, from the linker script. The third table of the
// export walk is empty in this kernel.
extern const struct kernel_symbol __start___ksymtab[], __stop___ksymtab[];
extern const struct kernel_symbol __start___ksymtab_gpl[], __stop___ksymtab_gpl[];
extern const unsigned long __start___kcrctab[], __start___kcrctab_gpl[];
EXTERN_C_END
