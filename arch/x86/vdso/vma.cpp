// The 64-bit vDSO's pages: copied from the image at start-up with its
// slots filled, and mapped into each 64-bit program at exec.
#include <quarn/binfmts.h>
#include <quarn/elf.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <asm/vsyscall.h>

extern "C" const char vdso_start[], vdso_end[];

int vdso_enabled = 1;

static struct page **vdso_pages;
static unsigned vdso_size;

// Each slot's offset in the image and the user address it receives.
struct vdso_slot {
	const char *name;
	unsigned offset;
	unsigned long value;
};
static const struct vdso_slot vdso_slots[] = {
    {"jiffies", 0x4c0, VSYSCALL_START + VSYSCALL_JIFFIES_OFFSET},
    {"vgetcpu_mode", 0x4c8, VSYSCALL_START + VSYSCALL_VGETCPU_MODE_OFFSET},
    {"vsyscall_gtod_data", 0x4d0, VSYSCALL_START + VSYSCALL_GTOD_OFFSET},
};

static int __init init_vdso_vars(void)
{
	unsigned long size = vdso_end - vdso_start;
	unsigned npages = (unsigned)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	vdso_size = npages << PAGE_SHIFT;
	vdso_pages = (struct page **)kzalloc(sizeof(struct page *) * (npages + 1), GFP_KERNEL);
	if (!vdso_pages)
		goto oom;
	for (unsigned i = 0; i < npages; i++) {
		struct page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!p)
			goto oom;
		vdso_pages[i] = p;
	}
	{
		// One page today; the copy goes page by page so a larger image
		// needs no contiguous kernel mapping.
		for (unsigned i = 0; i < npages; i++) {
			unsigned long off = (unsigned long)i << PAGE_SHIFT;
			unsigned long n = size - off < PAGE_SIZE ? size - off : PAGE_SIZE;
			memcpy(page_address(vdso_pages[i]), vdso_start + off, n);
		}
		char *image = (char *)page_address(vdso_pages[0]);
		if (memcmp(image, ELF_MAGIC, 4)) {
			printk("VDSO: I'm broken; not ELF\n");
			vdso_enabled = 0;
		}
		for (const auto &s : vdso_slots) {
			unsigned long *slot = (unsigned long *)(image + s.offset);
			if (*slot != VDSO_MARKER) {
				printk("VDSO: variable %s broken\n", s.name);
				vdso_enabled = 0;
			}
			*slot = s.value;
		}
	}
	return 0;
oom:
	printk("Cannot allocate vdso\n");
	vdso_enabled = 0;
	return -ENOMEM;
}
device_initcall(init_vdso_vars);

// Just above the stack, by a random number of pages, below the next 2 MiB.
static unsigned long vdso_addr(unsigned long start, unsigned len)
{
	unsigned long end = (start + 0x200000 - 1) & ~(0x200000ul - 1);
	if (end > TASK_SIZE_64)
		end = TASK_SIZE_64;
	end -= len;
	unsigned long addr = start + ((unsigned long)(random32() % 512) << PAGE_SHIFT);
	return addr < end ? addr : end;
}

int arch_setup_additional_pages(struct exec_request *req, int exstack)
{
	if (!vdso_enabled)
		return 0;
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long addr = vdso_addr(mm->start_stack, vdso_size);
	addr = get_unmapped_area(nullptr, addr, vdso_size, 0, 0);
	int err = 0;
	if (IS_ERR_VALUE(addr)) {
		err = (int)addr;
	} else {
		err = map_special_pages(mm, addr, vdso_size,
					VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ALWAYSDUMP,
					vdso_pages);
		if (!err)
			mm->context.vdso = (void *)addr;
	}
	up_write(&mm->mmap_sem);
	return err;
}

// "vdso=0" switches it off; the word also reaches the first program.
static int __init vdso_setup(char *s)
{
	vdso_enabled = (int)simple_strtoul(s, nullptr, 0);
	return 0;
}
__setup("vdso=", vdso_setup);
