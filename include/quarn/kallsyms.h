#pragma once
// The kernel symbol table: addresses to names and back. The build links
// the image twice more to put the table of its own symbols into it (see
// tools/image), so lookups work from the first instruction on. Address
// lookups allocate nothing and take no lock: any context may use them.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define KSYM_NAME_LEN 128
#define MODULE_NAME_LEN 56
// The longest text sprint_symbol writes, "name+0x..../0x.... [module]"
// with both numbers at 64 bits, a module name of at most 55 characters,
// and the terminator.
#define KSYM_SYMBOL_LEN ((KSYM_NAME_LEN - 1) + sizeof("+/ []") - 1 + 2 * 18 + 55 + 1)

// The table as the build lays it out (tools/kallsyms): count symbols at
// ascending addresses, aliases adjacent; one name entry per symbol (a
// length byte, then that many token numbers, expanding to the type letter
// and the name); the offset of every 256th entry; 256 NUL-terminated
// tokens and their offsets. The image bounds decide which addresses the
// table answers for.
struct kallsyms_table {
	const unsigned long *addresses;
	const unsigned long *count;
	const u8 *names;
	const unsigned long *markers;
	const char *token_table;
	const u16 *token_index;
	const char *text_start, *text_end;
	const char *inittext_start, *inittext_end;
	const char *image_end;
};

EXTERN_C_BEGIN
// The image's own table (host tests point it at theirs).
extern struct kallsyms_table kernel_symbols;

// The symbol that contains address: its name in namebuf (KSYM_NAME_LEN
// bytes), its size, the address's offset in it, and the owning module's
// name (null for the kernel). Returns namebuf, or null when no symbol
// contains the address.
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize,
			    unsigned long *offset, char **modname, char *namebuf);
// 0, or -ERANGE when no symbol contains the address.
[[nodiscard]] int lookup_symbol_name(unsigned long addr, char *symname);
// Like kallsyms_lookup, writing the module name (MODULE_NAME_LEN bytes,
// empty for the kernel) as well.
[[nodiscard]] int kallsyms_lookup_attrs(unsigned long addr, unsigned long *size,
					unsigned long *offset, char *modname, char *name);
bool kallsyms_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset);
// The address of the first symbol of that name, or 0.
unsigned long kallsyms_lookup_name(const char *name);

// The kernel table read in order, for /proc/kallsyms.
unsigned long kallsyms_symbol_count(void);
unsigned long kallsyms_symbol_address(unsigned long n);
unsigned long kallsyms_symbol_offset(unsigned long n);
unsigned long kallsyms_symbol_read(unsigned long off, char *type, char *name);

// Kernel text (init text too while booting), or a loaded module's text.
bool core_kernel_text(unsigned long addr);
bool __kernel_text_address(unsigned long addr);
bool kernel_text_address(unsigned long addr);

// Writes at most KSYM_SYMBOL_LEN bytes, terminator included; returns the
// length written. "name+0xoff/0xsize", "... [module]" for module symbols,
// and "0x..." for an address no symbol contains.
int sprint_symbol(char *buffer, unsigned long address);
// Prints the address's symbol text through fmt, which takes one %s.
void __print_symbol(const char *fmt, unsigned long address);
EXTERN_C_END

#define print_symbol(fmt, addr) __print_symbol(fmt, addr)
