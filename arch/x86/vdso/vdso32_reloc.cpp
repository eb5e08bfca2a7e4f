// Moving the 32-bit vDSO image, linked at 0, to the address it is
// mapped at: every address it holds, in its headers, dynamic section and
// symbol tables.
#include <quarn/bug.h>
#include <quarn/elf.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/page.h>
#include "vdso32.h"

namespace {

// Dynamic tags by what their value is: an address to move, or not.
enum class dyn_value { plain, address, unknown };
struct dyn_range {
	s32 first, last;
	dyn_value kind;
};
constexpr dyn_range dyn_ranges[] = {
    {0, 2, dyn_value::plain},		       // null, needed, PLT relocation size
    {3, 7, dyn_value::address},	       // PLT GOT, hash, string table, symbol table, rela
    {8, 11, dyn_value::plain},		       // rela size and entry, string table size, symbol entry
    {12, 13, dyn_value::address},	       // init, fini
    {14, 16, dyn_value::plain},	       // soname, rpath, symbolic
    {17, 17, dyn_value::address},	       // rel
    {18, 22, dyn_value::plain},	       // rel size and entry, PLT rel kind, debug, text rel
    {23, 23, dyn_value::address},	       // jump rel
    {24, 24, dyn_value::plain},	       // bind now
    {25, 26, dyn_value::address},	       // init and fini arrays
    {27, 31, dyn_value::plain},	       // their sizes, runpath, flags, encoding
    {32, 32, dyn_value::address},	       // pre-init array
    {33, 33, dyn_value::plain},	       // its size
    {0x6ffffd00, 0x6ffffdff, dyn_value::plain},   // the value range
    {0x6ffffe00, 0x6ffffeff, dyn_value::address}, // the address range (GNU hash among it)
    {0x6ffffff0, 0x6ffffff0, dyn_value::address}, // version symbols
    {0x6ffffff9, 0x6ffffffb, dyn_value::plain},   // relocation counts, flags 1
    {0x6ffffffc, 0x6ffffffc, dyn_value::address}, // version definitions
    {0x6ffffffd, 0x6ffffffd, dyn_value::plain},   // their count
    {0x6ffffffe, 0x6ffffffe, dyn_value::address}, // version needs
    {0x6fffffff, 0x6fffffff, dyn_value::plain},   // their count
};

dyn_value dyn_kind(s32 tag)
{
	for (const auto &r : dyn_ranges)
		if (tag >= r.first && tag <= r.last)
			return r.kind;
	return dyn_value::unknown;
}

bool in_page(u32 offset, u32 size) { return offset <= PAGE_SIZE && size <= PAGE_SIZE - offset; }

void move_dynamic(char *image, const struct elf32_phdr *dyn_ph, u32 base)
{
	BUG_ON(!in_page(dyn_ph->p_offset, dyn_ph->p_filesz));
	auto *d = (struct elf32_dyn *)(image + dyn_ph->p_offset);
	for (u32 n = dyn_ph->p_filesz / sizeof(*d); n && d->d_tag; n--, d++) {
		switch (dyn_kind(d->d_tag)) {
		case dyn_value::address:
			d->d_val += base;
			break;
		case dyn_value::unknown:
			printk(KERN_INFO "VDSO: unexpected DT_tag %x\n", (unsigned)d->d_tag);
			break;
		case dyn_value::plain:
			break;
		}
	}
}

void move_symbols(char *image, const struct elf32_shdr *sh, u32 base)
{
	BUG_ON(!in_page(sh->sh_offset, sh->sh_size));
	auto *sym = (struct elf32_sym *)(image + sh->sh_offset);
	for (u32 n = sh->sh_size / sizeof(*sym); n; n--, sym++) {
		if (sym->st_shndx == SHN_UNDEF || sym->st_shndx == SHN_ABS)
			continue;
		if (sym->st_shndx >= SHN_LORESERVE) {
			printk(KERN_INFO "VDSO: unexpected st_shndx %x\n", sym->st_shndx);
			continue;
		}
		switch (sym->st_info & 0xf) {
		case STT_OBJECT:
		case STT_FUNC:
		case STT_SECTION:
		case STT_FILE:
			sym->st_value += base;
			break;
		}
	}
}

} // namespace

void vdso32_relocate(char *image, u32 base)
{
	auto *h = (struct elf32_hdr *)image;
	BUG_ON(memcmp(h->e_ident, ELF_MAGIC, 4) || h->e_ident[EI_CLASS] != ELFCLASS32 ||
	       (h->e_machine != EM_386 && h->e_machine != EM_486) || h->e_type != ET_DYN);
	BUG_ON(!in_page(h->e_phoff, h->e_phnum * sizeof(struct elf32_phdr)) ||
	       !in_page(h->e_shoff, h->e_shnum * sizeof(struct elf32_shdr)));
	h->e_entry += base;
	auto *ph = (struct elf32_phdr *)(image + h->e_phoff);
	for (int i = 0; i < h->e_phnum; i++) {
		if (ph[i].p_type == PT_DYNAMIC)
			move_dynamic(image, &ph[i], base);
		ph[i].p_vaddr += base;
	}
	auto *sh = (struct elf32_shdr *)(image + h->e_shoff);
	for (int i = 0; i < h->e_shnum; i++) {
		if (sh[i].sh_flags & SHF_ALLOC)
			sh[i].sh_addr += base;
		if (sh[i].sh_type == SHT_SYMTAB || sh[i].sh_type == SHT_DYNSYM)
			move_symbols(image, &sh[i], base);
	}
}
