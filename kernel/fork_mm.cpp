// Address spaces of processes: made empty for exec, copied at fork with
// copy-on-write page tables, borrowed, and released at exec and exit.
#include <quarn/swap.h>
#include <quarn/aio.h>
#include <quarn/mm.h>
#include <quarn/hugetlb.h>
#include <quarn/pagevec.h>
#include <quarn/memory.h>
#include <quarn/rmap.h>
#include <quarn/coredump.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/bug.h>
#include <quarn/completion.h>
#include <quarn/futex.h>
#include <quarn/uaccess.h>
#include <quarn/security.h>
#include <quarn/proc_fs.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/mmu_context.h>
#include <asm/ldt.h>
#include <quarn/file.h>
#include <quarn/export.h>

// The core-dump filter of a space whose creator has none.
static constexpr unsigned long default_dump_filter = 0xc;

// On a zeroed or copied record; frees it and gives null when no table root.
static struct mm_struct *mm_init(struct mm_struct *mm)
{
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	init_rwsem(&mm->mmap_sem);
	INIT_LIST_HEAD(&mm->mmlist);
	mm->mm_flags = current->mm ? current->mm->mm_flags : default_dump_filter;
	mm->core_state = nullptr;
	mm->nr_ptes = 0;
	atomic64_set(&mm->file_rss, 0);
	atomic64_set(&mm->anon_rss, 0);
	__spin_lock_init(&mm->page_table_lock, "&mm->page_table_lock", nullptr);
	__rwlock_init(&mm->ioctx_list_lock, "&mm->ioctx_list_lock", nullptr);
	mm->ioctx_list = nullptr;
	mm->free_area_cache = TASK_UNMAPPED_BASE;
	mm->cached_hole_size = ~0ul;
	__mutex_init(&mm->context.lock, "&mm->context.lock", nullptr);
	mm->pgd = page_directory_alloc(mm);
	if (!mm->pgd) {
		kmem_cache_free(mm_cachep, mm);
		return nullptr;
	}
	mm->def_flags = 0;
	return mm;
}

extern "C" struct mm_struct *mm_alloc(void)
{
	struct mm_struct *mm = (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
	if (!mm)
		return nullptr;
	memset(mm, 0, sizeof(*mm));
	return mm_init(mm);
}

extern "C" void __mmdrop(struct mm_struct *mm)
{
	BUG_ON(mm == &init_mm);
	free_ldt_state(mm);
	page_directory_free(mm, mm->pgd);
	kmem_cache_free(mm_cachep, mm);
}
EXPORT_SYMBOL(__mmdrop);

extern "C" void mmgrab(struct mm_struct *mm) { atomic_inc(&mm->mm_count); }

extern "C" void mmdrop(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_count))
		__mmdrop(mm);
}

extern "C" void mmput(struct mm_struct *mm)
{
	if (!atomic_dec_and_test(&mm->mm_users))
		return;
	exit_aio(mm);
	mm_release_mappings(mm);
	mm_exe_file_set(mm, nullptr);
	if (!list_empty(&mm->mmlist)) {
		spin_guard g(mmlist_lock);
		list_del_init(&mm->mmlist);
	}
	drop_swap_token(mm);
	mmdrop(mm);
}
EXPORT_SYMBOL(mmput);

// Copies one region; -ENOMEM when the commit charge or the record fails.
static int dup_one_vma(struct mm_struct *mm, struct mm_struct *oldmm, struct vm_area_struct *mpnt,
		       struct vm_area_struct **pprev, struct rb_node ***rb_link, struct rb_node **rb_parent)
{
	long pages = (long)vma_pages(mpnt);
	if (mpnt->vm_flags & VM_DONTCOPY) {
		mm->total_vm -= pages;
		mm_vm_stat_account(mm, mpnt->vm_flags, mpnt->vm_file, -pages);
		return 0;
	}
	if ((mpnt->vm_flags & VM_ACCOUNT) && security_vm_enough_memory(pages) < 0)
		return -ENOMEM;
	auto *tmp = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
	if (!tmp) {
		if (mpnt->vm_flags & VM_ACCOUNT)
			vm_commit_account(-pages);
		return -ENOMEM;
	}
	*tmp = *mpnt;
	tmp->vm_flags &= ~VM_LOCKED;
	tmp->vm_mm = mm;
	tmp->vm_next = nullptr;
	anon_vma_attach(tmp);
	if (struct file *file = tmp->vm_file) {
		// The copy joins the mapping's index with the parent's truncate
		// count, so a truncation pass in progress treats both alike.
		get_file(file);
		vma_file_mapping_lock(file);
		vma_file_mapping_link(tmp);
		vma_file_mapping_unlock(file);
	}

	*pprev = *pprev ? ((*pprev)->vm_next = tmp, tmp) : (mm->vma_list = tmp, tmp);
	rb_link_node(&tmp->vm_rb, *rb_parent, *rb_link);
	rb_insert_color(&tmp->vm_rb, &mm->vma_tree);
	*rb_link = &tmp->vm_rb.rb_right;
	*rb_parent = &tmp->vm_rb;
	mm->map_count++;
	// The child's private huge mapping holds no reservation of its own.
	if (tmp->vm_flags & VM_HUGETLB)
		hugetlb_clear_private_resv(tmp);
	int err = copy_vma_page_tables(mm, oldmm, mpnt);
	if (tmp->vm_ops && tmp->vm_ops->open)
		tmp->vm_ops->open(tmp);
	return err;
}

static int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
	down_write(&oldmm->mmap_sem);
	__down_write_nested(&mm->mmap_sem, 1);
	mm->locked_vm = 0;
	mm->vma_list = nullptr;
	mm->vma_cache = nullptr;
	mm->free_area_cache = oldmm->mmap_base;
	mm->cached_hole_size = ~0ul;
	mm->map_count = 0;
	cpus_clear(mm->cpu_vm_mask);
	mm->vma_tree = RB_ROOT;

	struct vm_area_struct *prev = nullptr;
	struct rb_node **rb_link = &mm->vma_tree.rb_node, *rb_parent = nullptr;
	int err = 0;
	for (struct vm_area_struct *mpnt = oldmm->vma_list; mpnt && !err; mpnt = mpnt->vm_next)
		err = dup_one_vma(mm, oldmm, mpnt, &prev, &rb_link, &rb_parent);

	up_write(&mm->mmap_sem);
	// The copy write-protected the parent's private entries.
	flush_tlb_mm(oldmm);
	up_write(&oldmm->mmap_sem);
	return err;
}

extern "C" struct mm_struct *dup_mm(struct task_struct *tsk)
{
	struct mm_struct *oldmm = current->mm;
	if (!oldmm)
		return nullptr;
	struct mm_struct *mm = (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
	if (!mm)
		return nullptr;
	*mm = *oldmm;
	mm->token_priority = 0;
	mm->last_interval = 0;
	// The table root is new; the regions are not the child's until copied.
	mm->vma_list = nullptr;
	mm->vma_tree = RB_ROOT;
	mm->map_count = 0;
	mm->exe_file = nullptr;
	if (!mm_init(mm))
		return nullptr;
	if (init_new_context(tsk, mm)) {
		page_directory_free(mm, mm->pgd);
		kmem_cache_free(mm_cachep, mm);
		return nullptr;
	}
	mm_exe_file_copy(oldmm, mm);

	if (dup_mmap(mm, oldmm) < 0) {
		mmput(mm);
		return nullptr;
	}
	unsigned long rss = (unsigned long)(atomic64_read(&mm->file_rss) + atomic64_read(&mm->anon_rss));
	mm->hiwater_rss = rss;
	mm->hiwater_vm = mm->total_vm;
	return mm;
}

extern "C" struct mm_struct *get_task_mm(struct task_struct *tsk)
{
	spin_guard g(tsk->alloc_lock);
	struct mm_struct *mm = tsk->mm;
	if (!mm || (tsk->flags & TASK_IS_KTHREAD))
		return nullptr;
	atomic_inc(&mm->mm_users);
	return mm;
}
EXPORT_SYMBOL(get_task_mm);

extern "C" void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	deactivate_mm(tsk, mm);
	if (struct completion *vfork_done = tsk->vfork_done) {
		tsk->vfork_done = nullptr;
		complete(vfork_done);
	}
	int *tid = tsk->clear_child_tid;
	if (!tid)
		return;
	tsk->clear_child_tid = nullptr;
	if (mm && !(tsk->flags & TASK_KILLED_BY_SIGNAL) && atomic_read(&mm->mm_users) > 1) {
		int zero = 0;
		// A fault leaves the word as it was; the waiter is woken anyway.
		(void)copy_to_user(tid, &zero, sizeof(zero));
		(void)sys_futex(user_inout<u32>((u32 *)tid), FUTEX_WAKE, 1, user_in<struct timespec>(nullptr), user_inout<u32>(nullptr), 0);
	}
}

extern "C" void exit_mm(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;
	mm_release(tsk, mm);
	if (!mm)
		return;
	// A thread of a space being dumped waits for the dump to end, so
	// that its registers and mappings stay as they were.
	down_read(&mm->mmap_sem);
	if (mm->core_state) {
		up_read(&mm->mmap_sem);
		coredump_park(mm);
		down_read(&mm->mmap_sem);
	}
	mmgrab(mm);
	BUG_ON(mm != tsk->active_mm);
	spin_lock(&tsk->alloc_lock);
	tsk->mm = nullptr;
	up_read(&mm->mmap_sem);
	enter_lazy_tlb(mm, current);
	spin_unlock(&tsk->alloc_lock);
	mmput(mm);
}
