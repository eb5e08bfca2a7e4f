// The boot-time hand-over: every page the boot allocator still holds goes
// to the page allocator, and the memory summary line is printed.
#include <quarn/compiler.h>
#include <quarn/bootmem.h>
#include <quarn/dma-mapping.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/vmstat.h>
#include <quarn/string.h>
#include <asm/page.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/vsyscall.h>

EXTERN_C_BEGIN
extern char _text[], _etext[], _edata[], __init_begin[], __init_end[], _end[];
// The direct-mapping code takes its table pages from the page allocator
// once this is set (arch/x86/mm/init_64.cpp).
extern int boot_allocator_done;
EXTERN_C_END

// The areas /proc/kcore shows.
static struct kcore_region kcore_mem, kcore_vmalloc, kcore_kernel, kcore_modules, kcore_vsyscall;

extern "C" void __init memory_init_report(void)
{
	// The DMA remappers and the bounce pool take their low memory while
	// the boot allocator still holds it.
	dma_remap_alloc_boot();
	totalram_pages = bootmem_release_all();
	unsigned long end_pfn = contig_page_data.start_pfn + contig_page_data.spanned_pages;
	unsigned long reserved = end_pfn - totalram_pages - range_absent_pages(0, end_pfn);
	boot_allocator_done = 1;

	kcore_region_add(&kcore_mem, __va(0), end_pfn << PAGE_SHIFT);
	kcore_region_add(&kcore_vmalloc, (void *)VMALLOC_START, VMALLOC_END - VMALLOC_START);
	kcore_region_add(&kcore_kernel, _text, (size_t)(_end - _text));
	kcore_region_add(&kcore_modules, (void *)MODULES_VADDR, MODULES_END - MODULES_VADDR);
	kcore_region_add(&kcore_vsyscall, (void *)VSYSCALL_START, VSYSCALL_END - VSYSCALL_START);

	unsigned long code = (unsigned long)(_etext - _text);
	unsigned long data = (unsigned long)(_edata - _etext);
	unsigned long init = (unsigned long)(__init_end - __init_begin);
	printk(KERN_INFO "Memory: %luk/%luk available (%ldk kernel code, %ldk reserved, %ldk data, %ldk init)\n",
	       global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), end_pfn << (PAGE_SHIFT - 10), (long)code >> 10,
	       (long)(reserved << (PAGE_SHIFT - 10)), (long)data >> 10, (long)init >> 10);
	cpa_pool_init();
}
extern "C" void mem_init(void) __attribute__((alias("memory_init_report")));
extern "C" void boot_memory_handover(void) __attribute__((alias("memory_init_report")));

extern "C" void free_reserved_range(const char *what, unsigned long start, unsigned long end, int fill)
{
	if (start >= end)
		return;
	printk(KERN_INFO "Freeing %s: %luk freed\n", what, (end - start) >> 10);
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		unsigned long phys = __pa((const void *)addr);
		struct page *page = pfn_to_page(phys >> PAGE_SHIFT);
		__ClearPageReserved(page);
		set_page_count(page, 1);
		memset(__va(phys), fill, PAGE_SIZE);
		__free_page(page);
		totalram_pages++;
	}
}

// The poison makes a late call into freed start-up code trap at once.
extern "C" void free_init_range(const char *what, unsigned long start, unsigned long end)
{
	free_reserved_range(what, start, end, 0xcc);
}

extern "C" void free_kernel_init_memory(void)
{
	free_init_range("unused kernel memory", (unsigned long)__init_begin, (unsigned long)__init_end);
}
