// What regions need of the files they map: the mapping's region index
// lock, mmap's checks on the open file and its mmap operation, and the
// writer denial of executable mappings.
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/hugetlb.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/file_lock.h>
#include <quarn/errno.h>
#include <quarn/pagemap.h>
#include <quarn/spinlock.h>

EXTERN_C_BEGIN

void vma_file_mapping_lock(struct file *file) { spin_lock(&file->f_mapping->i_mmap_lock); }

void vma_file_mapping_unlock(struct file *file) { spin_unlock(&file->f_mapping->i_mmap_lock); }

unsigned long vma_file_truncate_seq(struct file *file) { return file->f_mapping->truncate_seq; }

bool vma_file_accounts_dirty(struct file *file) { return mapping_cap_account_dirty(file->f_mapping); }

bool vma_file_noexec(struct file *file) { return file->f_path.mnt->mnt_flags & MOUNT_NOEXEC; }

int vma_file_mmap_checks(struct file *file, unsigned long flags, unsigned long prot, unsigned long *vm_flags,
			 int *accountable)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	const bool readable = file->f_mode & FILE_MODE_READ, writable = file->f_mode & FILE_MODE_WRITE;
	switch (flags & MAP_TYPE) {
	case MAP_SHARED:
		if ((prot & PROT_WRITE) && !writable)
			return -EACCES;
		// An append-only file must not be rewritten through a mapping.
		if ((inode->i_flags & INODE_APPEND_ONLY) && writable)
			return -EACCES;
		if (mandatory_lock(inode) && locks_mandatory_locked(inode))
			return -EAGAIN;
		*vm_flags |= VM_SHARED | VM_MAYSHARE;
		if (!writable)
			*vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
		[[fallthrough]];
	case MAP_PRIVATE:
		if (!readable)
			return -EACCES;
		if (vma_file_noexec(file)) {
			if (*vm_flags & VM_EXEC)
				return -EPERM;
			*vm_flags &= ~VM_MAYEXEC;
		}
		if (!file->f_op || !file->f_op->mmap)
			return -ENODEV;
		// Huge-page files charge the pools' reservations instead.
		if (is_file_hugepages(file))
			*accountable = 0;
		return 0;
	default:
		return -EINVAL;
	}
}

int vma_file_mmap(struct file *file, struct vm_area_struct *vma) { return file->f_op->mmap(file, vma); }

unsigned long (*vma_file_get_unmapped_area(struct file *file))(struct file *, unsigned long, unsigned long,
							       unsigned long, unsigned long)
{
	return file->f_op ? file->f_op->get_unmapped_area : nullptr;
}

int vma_file_deny_write(struct file *file) { return write_access_deny(file); }

void vma_file_allow_write(struct file *file) { atomic_inc(&file->f_path.dentry->d_inode->i_writecount); }

EXTERN_C_END
