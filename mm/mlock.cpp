// mlock and friends: regions kept resident, within the memory-lock limit.
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/resource.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/user.h>
#include "mm_ctl.h"

// Pins address ranges in memory, or releases them, by setting or clearing VM_LOCKED on whole
// regions. The system calls take mmap_sem for writing, test the memory-lock limit where they add
// locks, and walk the region list through mlock_apply, which reshapes regions, keeps mm->locked_vm
// in step and faults newly locked pages in. Shared memory is charged apart from this, to a user's
// locked_shm under a spinlock, and a successful charge must be paired with a release of the same
// size.
static unsigned long memlock_limit_pages(void)
{
	unsigned long limit = current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur;
	return limit == RLIM_INFINITY ? ~0ul >> PAGE_SHIFT : limit >> PAGE_SHIFT;
}

EXTERN_C_BEGIN
bool can_do_mlock(void)
{
	return capable(CAP_IPC_LOCK) || current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur != 0;
}

int mlock_apply(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
		unsigned long end, unsigned long new_flags)
{
	struct mm_struct *mm = vma->vm_mm;
	// Equal flags mean locked_vm already counts these pages or already leaves them out; going on
	// would count them twice.
	if (new_flags == vma->vm_flags) {
		*pprev = vma;
		return 0;
	}
	if (int err = vma_reshape(mm, &vma, pprev, start, end, new_flags); err)
		return err;
	vma->vm_flags = new_flags;
	unsigned long pages = (end - start) >> PAGE_SHIFT;
	if (!(new_flags & VM_LOCKED)) {
		mm->locked_vm -= pages;
		return 0;
	}
	mm->locked_vm += pages;
	if (new_flags & VM_IO)
		return 0;
	return fault_in_range(start, end);
}
EXTERN_C_END

static int mlock_range(unsigned long start, size_t len, bool lock)
{
	if (!len)
		return 0;
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *prev, *vma = find_vma_and_prev(mm, start, &prev);
	if (!vma || vma->vm_start > start)
		return -ENOMEM;
	// With start inside the region, the piece below start becomes the predecessor of the range, so
	// prev has to be the region itself.
	if (start > vma->vm_start)
		prev = vma;
	for (unsigned long at = start;;) {
		unsigned long new_flags = (vma->vm_flags & ~VM_LOCKED) | (lock ? VM_LOCKED : 0);
		unsigned long stop = vma->vm_end < end ? vma->vm_end : end;
		if (int err = mlock_apply(vma, &prev, at, stop, new_flags); err)
			return err;
		// A merge can leave prev reaching beyond stop, so the walk goes on from whichever end is
		// higher.
		at = stop > prev->vm_end ? stop : prev->vm_end;
		if (at >= end)
			return 0;
		vma = prev->vm_next;
		// A hole stops the walk with -ENOMEM, but the regions before it keep their new flags.
		if (!vma || vma->vm_start != at)
			return -ENOMEM;
	}
}

// With 4096-byte pages, start 0x1ffc and len 8 become start 0x1000 and len 0x2000, covering both
// pages touched. The length goes first because it needs the old offset in start.
static void widen_to_pages(unsigned long *start, size_t *len)
{
	*len = PAGE_ALIGN(*len + (*start & ~PAGE_MASK));
	*start &= PAGE_MASK;
}

EXTERN_C_BEGIN
long sys_mlock(unsigned long start, size_t len)
{
	if (!can_do_mlock())
		return -EPERM;
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	widen_to_pages(&start, &len);
	int err = -ENOMEM;
	// The whole range is added, even pages that locked_vm already counts.
	if (mm->locked_vm + (len >> PAGE_SHIFT) <= memlock_limit_pages() || capable(CAP_IPC_LOCK))
		err = mlock_range(start, len, true);
	up_write(&mm->mmap_sem);
	return err;
}

long sys_munlock(unsigned long start, size_t len)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	widen_to_pages(&start, &len);
	int err = mlock_range(start, len, false);
	up_write(&mm->mmap_sem);
	return err;
}

int mlockall_apply(int flags)
{
	struct mm_struct *mm = current->mm;
	// Flags of 0, as sys_munlockall passes, also end the locking of future regions.
	mm->def_flags = flags & MCL_FUTURE ? VM_LOCKED : 0;
	if (flags == MCL_FUTURE)
		return 0;
	struct vm_area_struct *prev = nullptr;
	for (struct vm_area_struct *vma = mm->vma_list; vma; vma = prev->vm_next) {
		unsigned long new_flags = (vma->vm_flags & ~VM_LOCKED) | (flags & MCL_CURRENT ? VM_LOCKED : 0);
		(void)mlock_apply(vma, &prev, vma->vm_start, vma->vm_end, new_flags);
	}
	return 0;
}

long sys_mlockall(int flags)
{
	if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE)))
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	int err = -ENOMEM;
	if (!(flags & MCL_CURRENT) || mm->total_vm <= memlock_limit_pages() || capable(CAP_IPC_LOCK))
		err = mlockall_apply(flags);
	up_write(&mm->mmap_sem);
	return err;
}

long sys_munlockall(void)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	int err = mlockall_apply(0);
	up_write(&mm->mmap_sem);
	return err;
}
// Every user's locked_shm.
static DEFINE_SPINLOCK(shm_lock_user_lock);

int shm_lock_user_pages(size_t size, struct user_struct *user)
{
	unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long limit = current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur;
	spin_guard g(shm_lock_user_lock);
	if (limit != RLIM_INFINITY && user->locked_shm + pages > (limit >> PAGE_SHIFT) && !capable(CAP_IPC_LOCK))
		return 0;
	// Keeps the user_struct alive until shm_unlock_user_pages drops this reference.
	atomic_inc(&user->count);
	user->locked_shm += pages;
	return 1;
}

void shm_unlock_user_pages(size_t size, struct user_struct *user)
{
	{
		spin_guard g(shm_lock_user_lock);
		user->locked_shm -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	}
	free_uid(user);
}
EXTERN_C_END
