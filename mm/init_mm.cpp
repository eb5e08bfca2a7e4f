// The kernel's own address space, which every kernel thread borrows.
#include <quarn/atomic.h>
#include <quarn/bug.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <asm/pgtable.h>

// Never freed: the boot task, every idle task and each processor's start
// hold references on it.
struct mm_struct init_mm = {
	.vma_tree = RB_ROOT,
	.pgd = init_level4_pgt,
	.mm_users = ATOMIC_INIT(2),
	.mm_count = ATOMIC_INIT(1),
	.mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
	.page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
	.mmlist = LIST_HEAD_INIT(init_mm.mmlist),
	.cpu_vm_mask = CPU_MASK_ALL,
	.context = {.ldt = nullptr, .ldt_size = 0, .lock = __MUTEX_INITIALIZER(init_mm.context.lock)},
	.ioctx_list_lock = __RW_LOCK_UNLOCKED(init_mm.ioctx_list_lock),
};
