// msync: file regions of a range written back, for MS_SYNC.
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>

// Checks the flags and the range, then walks the regions from start to end under mmap_sem and, for
// MS_SYNC, runs fsync_file on the file behind each shared mapping. MS_ASYNC starts no I/O here. A
// hole is remembered as -ENOMEM while the walk goes on.
EXTERN_C_BEGIN
long sys_msync(unsigned long start, size_t len, int flags)
{
	if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if ((flags & MS_ASYNC) && (flags & MS_SYNC))
		return -EINVAL;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (end < start)
		return -ENOMEM;
	if (end == start)
		return 0;
	struct mm_struct *mm = current->mm;
	down_read(&mm->mmap_sem);
	int err = 0, unmapped = 0;
	struct vm_area_struct *vma = find_vma(mm, start);
	for (;;) {
		if (!vma) {
			err = -ENOMEM;
			break;
		}
		if (start < vma->vm_start) {
			unmapped = -ENOMEM;
			start = vma->vm_start;
			if (start >= end) {
				err = -ENOMEM;
				break;
			}
		}
		if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) {
			err = -EBUSY;
			break;
		}
		struct file *file = vma->vm_file;
		start = vma->vm_end;
		if ((flags & MS_SYNC) && file && (vma->vm_flags & VM_SHARED)) {
			// The reference keeps the file alive once mmap_sem is dropped for the I/O. The region
			// may vanish meanwhile, so the walk looks up the next one afresh from start.
			get_file(file);
			up_read(&mm->mmap_sem);
			err = fsync_file(file, 0);
			fput(file);
			if (err || start >= end)
				return err ? err : unmapped;
			down_read(&mm->mmap_sem);
			vma = find_vma(mm, start);
		} else {
			if (start >= end)
				break;
			vma = vma->vm_next;
		}
	}
	up_read(&mm->mmap_sem);
	return err ? err : unmapped;
}
EXTERN_C_END
