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
#include <quarn/sysctl.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include "vdso32.h"

extern "C" const char vdso32_int80_start[], vdso32_int80_end[];
extern "C" const char vdso32_syscall_start[], vdso32_syscall_end[];
extern "C" const char vdso32_sysenter_start[], vdso32_sysenter_end[];

// Image offset of the point SYSENTER's calls come back to.
#define VDSO32_SYSENTER_RETURN 0x430

int vdso32_enabled = 2;

static struct page *vdso32_pages[2];
// Image offset of the call entry, for AT_SYSINFO.
static u32 vdso32_entry_offset;

// abi.vsyscall32 sets vdso32_enabled for the 32-bit programs exec'd after.
static int vdso32_min = 0, vdso32_max = 2;
static struct ctl_table abi_table[] = {
	{.procname = "vsyscall32", .data = &vdso32_enabled, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = &vdso32_min, .extra2 = &vdso32_max},
	{},
};
static struct ctl_table abi_root_table[] = {
	{.procname = "abi", .mode = 0555, .child = abi_table},
	{},
};

static int __init vsyscall32_sysctl_init(void)
{
	if (!register_sysctl_table(abi_root_table))
		printk(KERN_WARNING "vdso32: no abi.vsyscall32 sysctl\n");
	return 0;
}
device_initcall(vsyscall32_sysctl_init);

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
	vdso32_entry_offset = ((struct elf32_hdr *)image)->e_entry;
	vdso32_relocate(image, VDSO32_BASE);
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
