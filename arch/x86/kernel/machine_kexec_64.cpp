// Starting a loaded image: identity tables over all RAM, and the jump into
// the relocation code copied out of the way of every destination.
#include <quarn/errno.h>
#include <quarn/kexec.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/string.h>
#include <asm/desc.h>
#include <asm/e820.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/pgtable.h>

extern "C" {
extern const unsigned char relocate_kernel[], relocate_kernel_end[];
[[noreturn]] void relocate_kernel_start(unsigned long head, unsigned long control_phys, unsigned long start,
					unsigned long tables_phys);
}

namespace {

constexpr unsigned long table_flags = 0x063;
constexpr unsigned long large_page_flags = 0x1e3;
constexpr unsigned long identity_limit = 1ul << 48;

unsigned long *alloc_table(struct kimage *image, unsigned long *phys)
{
	struct page *page = kimage_alloc_control_pages(image, 0);
	if (!page)
		return nullptr;
	*phys = page_to_pfn(page) << PAGE_SHIFT;
	auto table = static_cast<unsigned long *>(__va(*phys));
	memset(table, 0, PAGE_SIZE);
	return table;
}

} // namespace

EXTERN_C_BEGIN

int machine_kexec_prepare(struct kimage *image)
{
	unsigned long end = min(highest_ram_pfn << PAGE_SHIFT, identity_limit);
	unsigned long *pgd = alloc_table(image, &image->pgd);
	if (!pgd)
		return -ENOMEM;
	for (unsigned long l4 = 0; l4 < 512 && (l4 << 39) < end; l4++) {
		unsigned long l3_phys;
		unsigned long *l3 = alloc_table(image, &l3_phys);
		if (!l3)
			return -ENOMEM;
		pgd[l4] = l3_phys | table_flags;
		for (unsigned long g = 0; g < 512; g++) {
			unsigned long base = (l4 << 39) | (g << 30);
			if (base >= end)
				break;
			unsigned long l2_phys;
			unsigned long *l2 = alloc_table(image, &l2_phys);
			if (!l2)
				return -ENOMEM;
			l3[g] = l2_phys | table_flags;
			for (unsigned long m = 0; m < 512; m++) {
				unsigned long addr = base | (m << 21);
				if (addr < end)
					l2[m] = addr | large_page_flags;
			}
		}
	}
	return 0;
}

void machine_kexec_cleanup(struct kimage *image) {}

void machine_kexec(struct kimage *image)
{
	local_irq_disable();
	unsigned long control = page_to_pfn(image->control_code_page) << PAGE_SHIFT;
	static_assert(PAGE_SIZE << KEXEC_CONTROL_CODE_ORDER >= 2 * PAGE_SIZE);
	memcpy(__va(control), relocate_kernel, (size_t)(relocate_kernel_end - relocate_kernel));
	// The switch to the identity tables happens in this kernel's text:
	// they map it there too until the code runs from its copy.
	auto pgd = static_cast<unsigned long *>(__va(image->pgd));
	pgd[511] = pgd_val(init_level4_pgt[511]);
	static const struct desc_ptr none = {0, 0};
	__asm__ __volatile__("lgdt %0" : : "m"(none));
	load_idt(&none);
	relocate_kernel_start(image->head, control, image->start, image->pgd);
}

void arch_crash_save_vmcoreinfo(void)
{
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "phys_base", (unsigned long)&phys_base);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "init_level4_pgt", (unsigned long)init_level4_pgt);
}

EXTERN_C_END
