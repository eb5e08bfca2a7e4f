// The processor's part of loading modules: their memory in the module
// area, RELA relocations, and patching and registering their text.
#include <quarn/module.h>
#include <quarn/elf.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <quarn/mm.h>
#include <asm/alternative.h>
#include <asm/pgtable.h>

#define MODULES_LEN (MODULES_END - MODULES_VADDR)

extern "C" void *module_alloc(unsigned long size)
{
	if (!size)
		return nullptr;
	size = (size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
	if (size > MODULES_LEN)
		return nullptr;
	struct vm_struct *area = __get_vm_area(size, VM_AREA_VMALLOC, MODULES_VADDR, MODULES_END);
	if (!area)
		return nullptr;
	return vmalloc_populate(area, GFP_KERNEL, PAGE_KERNEL_EXEC);
}

extern "C" void module_free(struct module *mod, void *region)
{
	if (region)
		vfree(region);
}

extern "C" int module_frob_arch_sections(struct elf64_hdr *hdr, struct elf64_shdr *sechdrs, char *secstrings,
					 struct module *mod)
{
	return 0;
}

extern "C" int apply_relocate(struct elf64_shdr *sechdrs, const char *strtab, unsigned int symindex,
			      unsigned int relsec, struct module *mod)
{
	printk(KERN_ERR "non add relocation not supported\n");
	return -ENOSYS;
}

static int overflow(struct module *mod, unsigned int type, u64 val)
{
	printk(KERN_ERR "overflow in relocation type %d val %Lx\n", (int)type, (unsigned long long)val);
	printk(KERN_ERR "`%s' likely not compiled with -mcmodel=kernel\n", mod->name);
	return -ENOEXEC;
}

// The loader checked that the section's records, their places and their
// symbol indexes lie within the object, so only the values are judged here.
extern "C" int apply_relocate_add(struct elf64_shdr *sechdrs, const char *strtab, unsigned int symindex,
				  unsigned int relsec, struct module *mod)
{
	const struct elf64_shdr *rs = &sechdrs[relsec];
	auto *rel = (const struct elf64_rela *)rs->sh_addr;
	auto *syms = (const struct elf64_sym *)sechdrs[symindex].sh_addr;
	u64 base = sechdrs[rs->sh_info].sh_addr;
	for (u64 i = 0; i < rs->sh_size / sizeof(*rel); i++) {
		u64 place = base + rel[i].r_offset;
		unsigned int type = (u32)rel[i].r_info;
		u64 val = syms[rel[i].r_info >> 32].st_value + (u64)rel[i].r_addend;
		switch (type) {
		case R_X86_64_NONE:
			break;
		case R_X86_64_64:
			memcpy((void *)place, &val, 8);
			break;
		case R_X86_64_32: {
			u32 v = (u32)val;
			if ((u64)v != val)
				return overflow(mod, type, val);
			memcpy((void *)place, &v, 4);
			break;
		}
		case R_X86_64_32S: {
			u32 v = (u32)val;
			if ((u64)(s64)(s32)v != val)
				return overflow(mod, type, val);
			memcpy((void *)place, &v, 4);
			break;
		}
		case R_X86_64_PC32:
		case R_X86_64_PLT32: {
			// A call or jump whose target lies beyond 2 GiB would land
			// somewhere else: refuse it.
			u64 d = val - place;
			u32 v = (u32)d;
			if ((u64)(s64)(s32)v != d)
				return overflow(mod, type, d);
			memcpy((void *)place, &v, 4);
			break;
		}
		default:
			printk(KERN_ERR "module %s: Unknown rela relocation: %Lu\n", mod->name,
			       (unsigned long long)type);
			return -ENOEXEC;
		}
	}
	return 0;
}

static const struct elf64_shdr *section_named(const struct elf64_hdr *hdr, const struct elf64_shdr *sechdrs,
					      const char *name)
{
	const char *secstrings = (const char *)sechdrs[hdr->e_shstrndx].sh_addr;
	for (unsigned int i = 1; i < hdr->e_shnum; i++)
		if (!strcmp(secstrings + sechdrs[i].sh_name, name))
			return &sechdrs[i];
	return nullptr;
}

extern "C" int module_finalize(const struct elf64_hdr *hdr, const struct elf64_shdr *sechdrs, struct module *mod)
{
	const struct elf64_shdr *text = section_named(hdr, sechdrs, ".text");
	const struct elf64_shdr *alt = section_named(hdr, sechdrs, ".altinstructions");
	const struct elf64_shdr *locks = section_named(hdr, sechdrs, ".smp_locks");
	if (alt)
		apply_alternatives((const struct patch_record *)alt->sh_addr,
				   (const struct patch_record *)(alt->sh_addr + alt->sh_size));
	if (locks && text)
		alternatives_smp_module_add(mod, mod->name, (u8 **)locks->sh_addr,
					    (u8 **)(locks->sh_addr + locks->sh_size), (u8 *)text->sh_addr,
					    (u8 *)(text->sh_addr + text->sh_size));
	return bug_table_module_add(hdr, sechdrs, &mod->bug_table);
}

extern "C" void module_arch_cleanup(struct module *mod)
{
	alternatives_smp_module_del(mod);
	bug_table_module_remove(&mod->bug_table);
}
