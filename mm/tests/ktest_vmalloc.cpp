// Virtual areas in the running kernel: guard pages, refusals and the
// device mappings' alignment.
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <asm/ioremap.h>
#include <asm/page.h>

// Runs vmalloc, vfree and ioremap_nocache in the live kernel and judges them by the addresses
// returned, the pages behind them and vm_area_list. Refused requests must return null and leave
// the list head as it was. The cases free what they map, so the next one starts from the same
// layout.
static void two_buffers_are_a_guard_page_apart(struct ktest *t)
{
	char *a = (char *)vmalloc(4096);
	char *b = (char *)vmalloc(4096);
	KEXPECT(t, a && b);
	// 4096 bytes of data plus a 4096-byte guard page put the second buffer 8192 bytes after the
	// first.
	KEXPECT_EQ(t, b - a, 8192);
	a[0] = 1;
	a[4095] = 2;
	KEXPECT(t, vmalloc_to_page(a) != nullptr);
	KEXPECT(t, vmalloc_to_page(a + 4096) == nullptr);
	vfree(b);
	vfree(a);
}

static void zero_bytes_give_nothing(struct ktest *t)
{
	struct vm_struct *before = vm_area_list;
	KEXPECT(t, vmalloc(0) == nullptr);
	KEXPECT(t, vm_area_list == before);
}

static void vfree_inside_an_area_warns(struct ktest *t)
{
	char *a = (char *)vmalloc(2 * 4096);
	ktest_capture_start();
	// This address is mapped but is not the start of an area, and vfree looks areas up by their
	// start.
	vfree(a + 4096);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "Trying to vfree() nonexistent vm area");
	// Nothing was freed: the buffer is still whole.
	a[8191] = 3;
	KEXPECT(t, vmalloc_to_page(a + 4096) != nullptr);
	vfree(a);
}

static void large_buffer_keeps_its_page_array_in_vmalloc(struct ktest *t)
{
	// 513 page pointers of 8 bytes take 4104 bytes, just over one page, so the pointer array
	// itself has to come from vmalloc.
	char *p = (char *)vmalloc(513 * 4096);
	KEXPECT(t, p != nullptr);
	if (!p)
		return;
	struct vm_struct *area = nullptr;
	for (struct vm_struct *v = vm_area_list; v; v = v->next)
		if (v->addr == p)
			area = v;
	KEXPECT(t, area && (area->flags & VM_AREA_VPAGES));
	memset(p, 0x5a, 513 * 4096);
	vfree(p);
}

// Physical addresses of the local APIC page: not RAM on any PC.
#define DEVICE_PHYS 0xfee00000ul

static void device_area_is_aligned_to_its_size(struct ktest *t)
{
	void *pad = vmalloc(4096); // so the next free address is not aligned by chance
	// Three pages are not a power of two, so the alignment expected is the next one up, 16384.
	char *io = (char *)ioremap_nocache(DEVICE_PHYS, 12288);
	KEXPECT(t, io != nullptr);
	KEXPECT_EQ(t, (unsigned long)io % 16384, 0);
	iounmap(io);
	vfree(pad);
}

static void ram_in_use_is_refused(struct ktest *t)
{
	unsigned long page = __get_free_pages(GFP_KERNEL, 0);
	KEXPECT(t, page != 0);
	struct vm_struct *before = vm_area_list;
	KEXPECT(t, ioremap_nocache(__pa((void *)page), 4096) == nullptr);
	// The range starts 100 bytes before the page and ends 100 bytes into it, so checking a single
	// page would not cover it.
	KEXPECT(t, ioremap_nocache(__pa((void *)page) - 100, 200) == nullptr);
	KEXPECT(t, vm_area_list == before);
	free_pages(page, 0);
}

static void legacy_hole_comes_from_the_direct_mapping(struct ktest *t)
{
	struct vm_struct *before = vm_area_list;
	void *v = ioremap_nocache(0xb8000, 4000);
	// The range lies below 1 MiB, which the direct mapping already covers, so no area is created
	// and iounmap gets an address that has none.
	KEXPECT(t, v == __va(0xb8000));
	KEXPECT(t, vm_area_list == before);
	iounmap(v);
}

KTEST_SUITE(vmalloc, "vmalloc", KTEST_LATE,
	    {"two buffers are a guard page apart", two_buffers_are_a_guard_page_apart},
	    {"zero bytes give nothing", zero_bytes_give_nothing},
	    {"vfree inside an area warns", vfree_inside_an_area_warns},
	    {"large buffer keeps its page array in vmalloc", large_buffer_keeps_its_page_array_in_vmalloc},
	    {"device area is aligned to its size", device_area_is_aligned_to_its_size},
	    {"RAM in use is refused", ram_in_use_is_refused},
	    {"legacy hole comes from the direct mapping", legacy_hole_comes_from_the_direct_mapping});
