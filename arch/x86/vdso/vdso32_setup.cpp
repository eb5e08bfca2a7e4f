// The 32-bit vDSO's page: at start-up the image of the door this
// processor serves best, moved to 0xffffe000; at exec mapped into each
// 32-bit program, with the thread's way back from SYSENTER.
#include <quarn/binfmts.h>
#include <quarn/bug.h>
#include <quarn/elf.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

extern "C" const char vdso32_int80_start[], vdso32_int80_end[];
extern "C" const char vdso32_syscall_start[], vdso32_syscall_end[];
extern "C" const char vdso32_sysenter_start[], vdso32_sysenter_end[];

#define VDSO32_BASE 0xffffe000u
// Image offset of the point SYSENTER's calls come back to.
#define VDSO32_SYSENTER_RETURN 0x430

int vdso32_enabled = 2;

static struct page *vdso32_pages[2];
// Image offset of the call entry, for AT_SYSINFO.
static u32 vdso32_entry_offset;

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

// The image is linked at 0: every address it holds moves to base.
void move_image(char *image, u32 base)
{
	auto *h = (struct elf32_hdr *)image;
	BUG_ON(memcmp(h->e_ident, ELF_MAGIC, 4) || h->e_ident[EI_CLASS] != ELFCLASS32 ||
	       (h->e_machine != EM_386 && h->e_machine != EM_486) || h->e_type != ET_DYN);
	BUG_ON(!in_page(h->e_phoff, h->e_phnum * sizeof(struct elf32_phdr)) ||
	       !in_page(h->e_shoff, h->e_shnum * sizeof(struct elf32_shdr)));
	vdso32_entry_offset = h->e_entry;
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

} // namespace

static int __init init_vdso32(void)
{
	const char *start = vdso32_int80_start, *end = vdso32_int80_end;
	if (boot_cpu_has(X86_FEATURE_SYSCALL32)) {
		start = vdso32_syscall_start;
		end = vdso32_syscall_end;
	} else if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_has(X86_FEATURE_SEP)) {
		// SYSENTER from compatibility mode works on Intel processors only.
		start = vdso32_sysenter_start;
		end = vdso32_sysenter_end;
	}
	BUG_ON(end - start > (long)PAGE_SIZE);
	struct page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!p) {
		printk("Cannot allocate vdso32\n");
		vdso32_enabled = 0;
		return -ENOMEM;
	}
	char *image = (char *)page_address(p);
	memcpy(image, start, (unsigned long)(end - start));
	move_image(image, VDSO32_BASE);
	vdso32_pages[0] = p;
	return 0;
}
device_initcall(init_vdso32);

int setup_vdso32_pages(struct exec_request *req, int exstack)
{
	if (!vdso32_enabled || !vdso32_pages[0])
		return 0;
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long addr = VDSO32_BASE;
	int err = 0;
	// The fixed page lies above the task's limit: no search there.
	if (vdso32_enabled != 2)
		addr = get_unmapped_area(nullptr, 0, PAGE_SIZE, 0, 0);
	if (IS_ERR_VALUE(addr)) {
		err = (int)addr;
	} else {
		err = map_special_pages(mm, addr, PAGE_SIZE,
					VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ALWAYSDUMP,
					vdso32_pages);
		if (!err) {
			mm->context.vdso = (void *)addr;
			current_thread_info()->sysenter_return = (u32)addr + VDSO32_SYSENTER_RETURN;
		}
	}
	up_write(&mm->mmap_sem);
	return err;
}

// The 32-bit programs' entry into the kernel, for AT_SYSINFO.
unsigned long vdso32_entry(struct mm_struct *mm) { return (unsigned long)mm->context.vdso + vdso32_entry_offset; }

// "vdso32=" 0 (none: int 0x80 only), 1 (anywhere) or 2 (at 0xffffe000).
static int __init vdso32_setup(char *s)
{
	unsigned long v = simple_strtoul(s, nullptr, 0);
	if (v > 2)
		printk(KERN_WARNING "vdso32=%s: not 0, 1 or 2; kept %d\n", s, vdso32_enabled);
	else
		vdso32_enabled = (int)v;
	return 1;
}
__setup("vdso32=", vdso32_setup);
