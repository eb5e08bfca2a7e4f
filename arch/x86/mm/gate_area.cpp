// The vsyscall page's region: at the same address in every 64-bit space
// and outside every region list, so lookups that walk a task's regions ask
// here too.
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <asm/thread_info.h>
#include <asm/vsyscall.h>

// Read and execute, user accessible, no address space of its own.
static struct vm_area_struct gate_vma = {
	.vm_mm = nullptr,
	.vm_start = VSYSCALL_START,
	.vm_end = VSYSCALL_START + PAGE_SIZE,
	.vm_page_prot = 0x25,
	.vm_flags = VM_READ | VM_EXEC,
};

EXTERN_C_BEGIN

struct vm_area_struct *gate_vma_of_task(struct task_struct *tsk)
{
	if (test_tsk_thread_flag(tsk, TI_IA32))
		return nullptr;
	return &gate_vma;
}

int gate_area_contains(struct task_struct *tsk, unsigned long addr)
{
	struct vm_area_struct *vma = gate_vma_of_task(tsk);
	return vma && addr >= vma->vm_start && addr < vma->vm_end;
}

const char *arch_special_vma_name(struct vm_area_struct *vma)
{
	if (vma->vm_mm && vma->vm_start == (unsigned long)vma->vm_mm->context.vdso)
		return "[vdso]";
	if (vma == &gate_vma)
		return "[vsyscall]";
	return nullptr;
}

EXTERN_C_END
