// System V shared memory: segments backed by unlinked tmpfs files, each
// attach a private file that forwards to the backing one and counts.
#include "ids.h"
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/kernel.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/hugetlb.h>
#include <quarn/ipc_calls.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/pagemap.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/seq_file.h>
#include <quarn/shmem_fs.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>

// Creates, attaches, detaches, reports and removes shared memory segments. A segment owns one
// backing file, and do_shmat wraps it in a new file per attach whose operations forward to the
// backing one. Mapping that file swaps in shm_vm_ops, so that each mapping opened or closed moves
// shm_nattch under the segment's lock. Removal of a segment in use only marks it SHM_DEST, and
// whoever brings the count to zero destroys it. Paths that may destroy a segment take rw_mutex for
// writing before the segment's lock.
struct shmid_kernel {
	struct kern_ipc_perm shm_perm;
	// under shm_perm.lock:
	struct file *shm_file; // holds a reference
	unsigned long shm_nattch; // mappings and attaches in progress
	unsigned long shm_segsz; // constant after creation
	long shm_atim, shm_dtim, shm_ctim;
	int shm_cprid, shm_lprid;
	// The user charged for locked pages, or null; the charge must be given back to this same user.
	struct user_struct *mlock_user;
};

// Private data of one attach's file, freed by shm_release.
struct shm_file_data {
	int id;
	struct ipc_namespace *ns; // a reference
	// No reference is taken: the attach is counted in shm_nattch, which keeps the segment and so
	// its file.
	struct file *file; // the backing file
	const struct vm_operations *vm_ops; // the backing file's, seen at mmap
};

static struct ipc_ids *shm_ids(struct ipc_namespace *ns) { return &ns->ids[IPC_SHM_IDS]; }
static struct shmid_kernel *shp_of(struct kern_ipc_perm *p) { return container_of(p, struct shmid_kernel, shm_perm); }
static struct shm_file_data *shm_file_data_of(struct file *file)
{
	return static_cast<struct shm_file_data *>(file->private_data);
}

static struct shmid_kernel *shm_lock(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *p = ipc_lock(shm_ids(ns), id);
	return IS_ERR(p) ? (struct shmid_kernel *)p : shp_of(p);
}

static struct shmid_kernel *shm_lock_check(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *p = ipc_lock_check(shm_ids(ns), id);
	return IS_ERR(p) ? (struct shmid_kernel *)p : shp_of(p);
}

static void shm_unlock(struct shmid_kernel *shp) { ipc_unlock(&shp->shm_perm); }

// Rounds up without adding to size first, which could wrap for sizes near 2^64. With 4096-byte
// pages, 4096 gives 1 and 4097 gives 1 + 1 = 2.
static u64 size_pages(u64 size) { return (size >> PAGE_SHIFT) + ((size & (PAGE_SIZE - 1)) != 0); }

// Locked, rw_mutex held for writing; ends unlocked.
static void shm_destroy(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
	// Takes back the same page count that shm_newseg added.
	ns->shm_tot -= size_pages(shp->shm_segsz);
	ipc_rmid(shm_ids(ns), &shp->shm_perm);
	// Unlocked once the id is gone, leaving the slower teardown outside the lock; the reference
	// dropped at the end keeps the record readable until then.
	shm_unlock(shp);
	// Hands any locked-memory charge back to mlock_user. Huge-page segments are charged at
	// creation, so theirs is returned by size instead.
	if (!is_file_hugepages(shp->shm_file))
		(void)shmem_lock_file(shp->shm_file, 0, shp->mlock_user);
	else
		shm_unlock_user_pages((size_t)file_inode(shp->shm_file)->i_size, shp->mlock_user);
	fput(shp->shm_file);
	security_shm_free(shp);
	ipc_rcu_putref(shp);
}

// Takes a locked segment and leaves it unlocked either way. While attaches remain, only the mark
// is set, and the id stays usable for them until the last one goes.
static void do_shm_rmid(struct ipc_namespace *ns, struct kern_ipc_perm *perm)
{
	struct shmid_kernel *shp = shp_of(perm);
	if (shp->shm_nattch) {
		shp->shm_perm.mode |= SHM_DEST;
		shp->shm_perm.key = IPC_PRIVATE; // lookups by key no longer find it
		shm_unlock(shp);
	} else {
		shm_destroy(ns, shp);
	}
}

// --- Attach files and their mappings ---

static void shm_vma_open(struct vm_area_struct *vma)
{
	// Counts one more mapping. shm_mmap calls it directly for the first mapping; later ones, such
	// as copies and splits, come through the open slot.
	struct shm_file_data *sfd = shm_file_data_of(vma->vm_file);
	struct shmid_kernel *shp = shm_lock(sfd->ns, sfd->id);
	// A mapping or a running attach already counts in shm_nattch, so the segment cannot have been
	// destroyed.
	BUG_ON(IS_ERR(shp));
	shp->shm_atim = get_seconds();
	shp->shm_lprid = ipc_caller_tgid();
	shp->shm_nattch++;
	shm_unlock(shp);
}

static void shm_vma_close(struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data_of(vma->vm_file);
	struct ipc_namespace *ns = sfd->ns;
	// Needed for writing because this close may be the last one and destroy the segment, and it
	// has to be taken before the segment's lock.
	down_write(&shm_ids(ns)->rw_mutex);
	struct shmid_kernel *shp = shm_lock(ns, sfd->id);
	BUG_ON(IS_ERR(shp));
	shp->shm_lprid = ipc_caller_tgid();
	shp->shm_dtim = get_seconds();
	shp->shm_nattch--;
	// Reaching zero alone destroys nothing; a segment that was not marked waits for a later
	// attach.
	if (shp->shm_nattch == 0 && (shp->shm_perm.mode & SHM_DEST))
		shm_destroy(ns, shp);
	else
		shm_unlock(shp);
	up_write(&shm_ids(ns)->rw_mutex);
}

static int shm_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	// The mapping's own vm_ops are shm_vm_ops, so the backing file's handler has to come from the
	// copy saved by shm_mmap.
	return shm_file_data_of(vma->vm_file)->vm_ops->fault(vma, vmf);
}

static const struct vm_operations shm_vm_ops = {
	.open = shm_vma_open,
	.close = shm_vma_close,
	.fault = shm_fault,
};

static int shm_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data_of(file);
	// The backing file sets up the mapping first and installs its own vm_ops, which are saved and
	// then replaced. In the other order the backing file would overwrite shm_vm_ops and attaches
	// would go uncounted.
	if (int err = sfd->file->f_op->mmap(sfd->file, vma); err)
		return err;
	sfd->vm_ops = vma->vm_ops;
	// Huge-page regions fault without the slot.
	BUG_ON(!sfd->vm_ops || (!sfd->vm_ops->fault && !(vma->vm_flags & VM_HUGETLB)));
	vma->vm_ops = &shm_vm_ops;
	// Mapping a file does not call the open slot, so the first mapping is counted by hand.
	shm_vma_open(vma);
	return 0;
}

static int shm_release(struct inode *inode, struct file *file)
{
	struct shm_file_data *sfd = shm_file_data_of(file);
	// Gives back the namespace reference from do_shmat. The backing file is left alone, as no
	// reference to it was taken.
	put_ipc_ns(sfd->ns);
	kfree(sfd);
	return 0;
}

static int shm_fsync(struct file *file, struct dentry *dentry, int datasync)
{
	struct shm_file_data *sfd = shm_file_data_of(file);
	if (!sfd->file->f_op->fsync)
		return -EINVAL;
	// The backing file's own dentry is passed on, to match the file it is given.
	return sfd->file->f_op->fsync(sfd->file, sfd->file->f_path.dentry, datasync);
}

static unsigned long shm_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags)
{
	// Asks on behalf of the backing file, so its placement rules apply, such as those for huge
	// pages.
	return get_unmapped_area(shm_file_data_of(file)->file, addr, len, pgoff, flags);
}

static const struct file_operations shm_file_operations = {
	.mmap = shm_mmap,
	.release = shm_release,
	.fsync = shm_fsync,
	.get_unmapped_area = shm_get_unmapped_area,
};

bool is_file_shm_hugepages(struct file *file)
{
	// The f_op test must come before private_data is read, because other files keep something else
	// there.
	return file && file->f_op == &shm_file_operations && is_file_hugepages(shm_file_data_of(file)->file);
}

// --- Creation ---

static int shm_newseg(struct ipc_namespace *ns, struct ipc_params *params)
{
	u64 size = params->size_or_nsems;
	if (size < SHMMIN || size > ns->shm_ctlmax)
		return -EINVAL;
	// 64-bit and checked for wrapping: a size near 2^64 is too many pages, not none.
	u64 numpages = size_pages(size);
	u64 total;
	if (__builtin_add_overflow(ns->shm_tot, numpages, &total) || total > ns->shm_ctlall)
		return -ENOSPC;
	// This memory is not cleared here, so each field has to be set before the segment is unlocked.
	auto *shp = static_cast<struct shmid_kernel *>(ipc_rcu_alloc(sizeof(struct shmid_kernel)));
	if (!shp)
		return -ENOMEM;
	shp->shm_perm.key = params->key;
	shp->shm_perm.mode = params->flg & 0777;
	shp->mlock_user = nullptr;
	shp->shm_perm.security = nullptr;
	if (int err = security_shm_alloc(shp); err) {
		ipc_rcu_putref(shp);
		return err;
	}
	char name[16];
	// Four letters, eight hex digits and the terminator take 13 of the 16 bytes; key 0x1234 gives
	// SYSV00001234.
	snprintf(name, sizeof(name), "SYSV%08x", (u32)params->key);
	struct file *file;
	int err;
	if (params->flg & SHM_HUGETLB) {
		// Charged to the creator's locked memory until the segment goes.
		file = hugetlbfs_file_create(name, size);
		shp->mlock_user = current->user;
	} else {
		unsigned long acctflag = SHMEM_ACCOUNTED;
		// SHM_NORESERVE skips the memory accounting, except when overcommit_memory is 2, where the
		// request to skip it is ignored.
		if ((params->flg & SHM_NORESERVE) && overcommit_memory != 2)
			acctflag = 0;
		file = shmem_create_file(name, (long long)size, acctflag);
	}
	err = PTR_ERR(file);
	if (IS_ERR(file))
		goto no_file;
	{
		// On success the segment comes back locked, so nobody can use it by id before the fields
		// below are set.
		int idx = ipc_addid(shm_ids(ns), &shp->shm_perm, ns->shm_ctlmni);
		if (idx < 0) {
			err = idx;
			// shm_destroy will not run for this segment, so the huge-page charge is returned here.
			if (is_file_hugepages(file))
				shm_unlock_user_pages(size, shp->mlock_user);
			fput(file);
			goto no_file;
		}
	}
	shp->shm_cprid = ipc_caller_tgid();
	shp->shm_lprid = 0;
	shp->shm_atim = shp->shm_dtim = 0;
	shp->shm_ctim = get_seconds();
	shp->shm_segsz = size;
	shp->shm_nattch = 0;
	shp->shm_file = file;
	// The id shows as the mapping's inode number in /proc.
	file->f_path.dentry->d_inode->i_ino = (unsigned long)shp->shm_perm.id;
	ns->shm_tot += numpages;
	// Read while still locked, since the segment may be removed as soon as the lock is dropped.
	err = shp->shm_perm.id;
	shm_unlock(shp);
	return err;
// Reached only while the segment has no id, so nobody else can hold it.
no_file:
	security_shm_free(shp);
	ipc_rcu_putref(shp);
	return err;
}

static int shm_security(struct kern_ipc_perm *perm, int flg) { return security_shm_associate(shp_of(perm), flg); }

static int shm_more_checks(struct kern_ipc_perm *perm, struct ipc_params *params)
{
	// Asking for less than the segment's size, even 0, is accepted; asking for more is not.
	return shp_of(perm)->shm_segsz < params->size_or_nsems ? -EINVAL : 0;
}

static const struct ipc_ops shm_ops = {.getnew = shm_newseg, .associate = shm_security, .more_checks = shm_more_checks};

extern "C" long sys_shmget(int key, size_t size, int shmflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	// The size limits apply only in shm_newseg, so opening an existing segment with size 0 works.
	struct ipc_params params = {.key = key, .flg = shmflg, .size_or_nsems = size};
	return ipcget(ns, shm_ids(ns), &shm_ops, &params);
}

// --- Attach and detach ---

extern "C" long do_shmat(int shmid, unsigned long addr, int shmflg, unsigned long *raddr)
{
	// Checks the request, counts the attach under the lock, then builds and maps the file
	// unlocked. The temporary count is dropped at out_nattch on success and failure alike, because
	// a successful mapping has counted itself.
	struct ipc_namespace *ns = current_ipc_ns();
	if (shmid < 0)
		return -EINVAL;
	unsigned long flags;
	if (addr) {
		if (addr & (SHMLBA - 1)) {
			if (!(shmflg & SHM_RND))
				return -EINVAL;
			// Rounds down to a multiple of SHMLBA: if that is 0x1000, address 0x12345678 becomes
			// 0x12345000.
			addr &= ~(unsigned long)(SHMLBA - 1);
		}
		flags = MAP_SHARED | MAP_FIXED;
	} else {
		// Replacing existing mappings makes sense only at a given address.
		if (shmflg & SHM_REMAP)
			return -EINVAL;
		flags = MAP_SHARED;
	}
	unsigned long prot;
	int acc_mode;
	unsigned int f_mode;
	// Three views of one request: prot for the mapping, acc_mode for the segment's permission
	// bits, and f_mode for the new file. They have to agree, or the mapping could allow more than
	// was checked.
	if (shmflg & SHM_RDONLY) {
		prot = PROT_READ;
		acc_mode = 0444;
		f_mode = FILE_MODE_READ;
	} else {
		prot = PROT_READ | PROT_WRITE;
		acc_mode = 0666;
		f_mode = FILE_MODE_READ | FILE_MODE_WRITE;
	}
	if (shmflg & SHM_EXEC) {
		prot |= PROT_EXEC;
		acc_mode |= 0111;
	}
	struct shmid_kernel *shp = shm_lock_check(ns, shmid);
	if (IS_ERR(shp))
		return PTR_ERR(shp);
	long err = -EACCES;
	if (ipc_access_check(&shp->shm_perm, (short)acc_mode))
		goto out_unlock;
	err = security_shm_shmat(shp, reinterpret_cast<char *>(addr), shmflg);
	if (err)
		goto out_unlock;
	{
		// This reference passes to the new file. Until alloc_file succeeds, each failure path has
		// to drop it itself.
		struct dentry *dentry = dget(shp->shm_file->f_path.dentry);
		struct vfsmount *mnt = shp->shm_file->f_path.mnt;
		shp->shm_nattch++; // keeps the segment while the attach runs
		unsigned long size = (unsigned long)dentry->d_inode->i_size;
		// The allocations and mmap_sem below may sleep, so the segment's lock cannot be held
		// across them.
		shm_unlock(shp);
		struct file *file = nullptr;
		auto *sfd = static_cast<struct shm_file_data *>(kzalloc(sizeof(struct shm_file_data), GFP_KERNEL));
		err = -ENOMEM;
		if (!sfd) {
			dput(dentry);
			goto out_nattch;
		}
		file = alloc_file(mnt, dentry, f_mode, &shm_file_operations);
		if (!file) {
			kfree(sfd);
			dput(dentry);
			goto out_nattch;
		}
		if (f_mode & FILE_MODE_WRITE)
			atomic_inc(&dentry->d_inode->i_writecount); // fput gives it back
		file->private_data = sfd;
		// Sharing the backing file's page cache is what makes each attach see the same memory.
		file->f_mapping = shp->shm_file->f_mapping;
		sfd->id = shp->shm_perm.id;
		sfd->ns = get_ipc_ns(ns);
		sfd->file = shp->shm_file;
		sfd->vm_ops = nullptr;
		struct mm_struct *mm = current->mm;
		down_write(&mm->mmap_sem);
		unsigned long user_addr;
		err = -EINVAL;
		// MAP_FIXED would silently replace what is already mapped there, so an overlap is refused
		// unless SHM_REMAP asks for it.
		if (addr && !(shmflg & SHM_REMAP)) {
			struct vm_area_struct *vma = find_vma(mm, addr);
			// find_vma gives the first region ending above addr, so it overlaps if it starts
			// before the segment's end. At 0x10000 with size 0x2000, a region starting at 0x11000
			// lies below 0x12000 and is refused.
			if (vma && vma->vm_start < addr + size)
				goto out_up;
			// Keeps at least five pages between the end of the segment and the start of the stack
			// above it.
			if (addr < mm->start_stack && addr > mm->start_stack - size - PAGE_SIZE * 5)
				goto out_up;
		}
		user_addr = do_mmap_pgoff(file, addr, size, prot, flags, 0);
		*raddr = user_addr;
		err = 0;
		if (IS_ERR_VALUE(user_addr))
			err = (long)user_addr;
out_up:
		up_write(&mm->mmap_sem);
		// The mapping holds its own reference. If mapping failed, this is the last one, and
		// shm_release frees sfd.
		fput(file);
	}
out_nattch:
	down_write(&shm_ids(ns)->rw_mutex);
	shp = shm_lock(ns, shmid);
	// The temporary count is still held, so the segment must be there.
	BUG_ON(IS_ERR(shp));
	shp->shm_nattch--;
	// Removal may have been asked for while the attach ran; if the mapping then failed, the
	// destruction falls to this path.
	if (shp->shm_nattch == 0 && (shp->shm_perm.mode & SHM_DEST))
		shm_destroy(ns, shp);
	else
		shm_unlock(shp);
	up_write(&shm_ids(ns)->rw_mutex);
	return err;
out_unlock:
	shm_unlock(shp);
	return err;
}

extern "C" long sys_shmat(int shmid, unsigned long shmaddr, int shmflg)
{
	unsigned long ret;
	long err = do_shmat(shmid, shmaddr, shmflg, &ret);
	return err ? err : (long)ret;
}

static bool is_segment_piece(struct vm_area_struct *vma, unsigned long addr)
{
	// An attach maps the segment from offset 0, so a piece's distance from the attach address
	// equals its page offset. A piece left at three pages past the address has vm_pgoff 3, while
	// another attach further up starts again at 0.
	return vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff;
}

extern "C" long sys_shmdt(unsigned long shmaddr)
{
	if (shmaddr & (PAGE_SIZE - 1))
		return -EINVAL;
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, shmaddr), *next;
	unsigned long size = 0;
	int retval = -EINVAL;
	while (vma) {
		// Read first, because unmapping may free the region.
		next = vma->vm_next;
		if (is_segment_piece(vma, shmaddr)) {
			// Taken before the unmap, which may release the file; the size bounds the search for
			// further pieces.
			size = (unsigned long)file_inode(vma->vm_file)->i_size;
			(void)do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
			retval = 0;
			vma = next;
			break;
		}
		vma = next;
	}
	// The pieces mprotect or munmap left of the same attach.
	size = (size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
	// Regions ending beyond the segment's size cannot belong to this attach, so the walk stops
	// there.
	while (vma && vma->vm_end - shmaddr <= size) {
		next = vma->vm_next;
		if (is_segment_piece(vma, shmaddr))
			(void)do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
		vma = next;
	}
	up_write(&mm->mmap_sem);
	return retval;
}

// --- Control ---

static void shm_get_stat(struct ipc_namespace *ns, unsigned long *rss, unsigned long *swp)
{
	*rss = *swp = 0;
	int seen = 0, total = shm_ids(ns)->in_use;
	// Slots may have gaps, so the walk ends once in_use segments have been seen. The caller holds
	// rw_mutex, which keeps segments from being destroyed under it.
	for (int idx = 0; idx < IPCMNI && seen < total; idx++) {
		auto *perm = static_cast<struct kern_ipc_perm *>(idr_find(&shm_ids(ns)->ipcs_idr, idx));
		if (!perm)
			continue;
		seen++;
		struct inode *inode = file_inode(shp_of(perm)->shm_file);
		if (is_file_hugepages(shp_of(perm)->shm_file)) {
			// The cache holds one entry per huge page.
			struct hstate *h = static_cast<struct hugetlbfs_sb_info *>(inode->i_sb->s_fs_info)->hstate;
			*rss += inode->i_mapping->nr_pages * huge_pages_per_huge_page(h);
			continue;
		}
		struct shmem_inode *info = SHMEM_I(inode);
		spin_lock(&info->lock);
		*rss += inode->i_mapping->nr_pages;
		*swp += info->swapped;
		spin_unlock(&info->lock);
	}
}

static long shmctl_stat(struct ipc_namespace *ns, int shmid, int cmd, user_inout<struct shmid64_ds> buf)
{
	if (buf.is_null())
		return -EFAULT;
	struct shmid_kernel *shp = cmd == SHM_STAT ? shm_lock(ns, shmid) : shm_lock_check(ns, shmid);
	if (IS_ERR(shp))
		return PTR_ERR(shp);
	// SHM_STAT returns the id of the segment it found, IPC_STAT returns 0.
	long result = cmd == SHM_STAT ? shp->shm_perm.id : 0;
	long err = -EACCES;
	if (ipc_access_check(&shp->shm_perm, 0444))
		goto out_unlock;
	err = security_shm_shmctl(shp, cmd);
	if (err)
		goto out_unlock;
	{
		// Zeroed first so that fields left unset reach the user as 0, and copied out only after
		// the unlock, since that may sleep.
		struct shmid64_ds out = {};
		kernel_to_ipc64_perm(&shp->shm_perm, &out.shm_perm);
		out.shm_segsz = shp->shm_segsz;
		out.shm_atime = shp->shm_atim;
		out.shm_dtime = shp->shm_dtim;
		out.shm_ctime = shp->shm_ctim;
		out.shm_cpid = shp->shm_cprid;
		out.shm_lpid = shp->shm_lprid;
		out.shm_nattch = shp->shm_nattch;
		shm_unlock(shp);
		if (copy_to(buf, &out))
			return -EFAULT;
		return result;
	}
out_unlock:
	shm_unlock(shp);
	return err;
}

static long shmctl_lock(struct ipc_namespace *ns, int shmid, int cmd)
{
	struct shmid_kernel *shp = shm_lock_check(ns, shmid);
	if (IS_ERR(shp))
		return PTR_ERR(shp);
	long err = -EPERM;
	// Without the capability, the caller must own or have created the segment. Locking also needs
	// a nonzero RLIMIT_MEMLOCK, while unlocking works even if the limit has since dropped to 0.
	if (!capable(CAP_IPC_LOCK)) {
		if (current->euid != shp->shm_perm.uid && current->euid != shp->shm_perm.cuid)
			goto out_unlock;
		if (cmd == SHM_LOCK && !current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur)
			goto out_unlock;
	}
	err = security_shm_shmctl(shp, cmd);
	if (err)
		goto out_unlock;
	if (is_file_hugepages(shp->shm_file)) {
		err = 0; // huge pages are never swapped: nothing to lock
	} else if (cmd == SHM_LOCK) {
		struct user_struct *user = current->user;
		err = shmem_lock_file(shp->shm_file, 1, user);
		// If the segment is already locked, the first locker stays in mlock_user, so a second
		// SHM_LOCK does not shift the charge to someone else.
		if (!err && !(shp->shm_perm.mode & SHM_LOCKED)) {
			shp->shm_perm.mode |= SHM_LOCKED;
			shp->mlock_user = user;
		}
	} else {
		(void)shmem_lock_file(shp->shm_file, 0, shp->mlock_user);
		shp->shm_perm.mode &= ~SHM_LOCKED;
		shp->mlock_user = nullptr;
		err = 0;
	}
out_unlock:
	shm_unlock(shp);
	return err;
}

static long shmctl_down(struct ipc_namespace *ns, int shmid, int cmd, user_inout<struct shmid64_ds> buf)
{
	struct shmid64_ds in;
	// Read before any lock is taken, as it may sleep; IPC_RMID needs no input.
	if (cmd == IPC_SET && copy_from(&in, buf))
		return -EFAULT;
	// Success returns with rw_mutex held for writing and the segment locked; on error there is
	// nothing to release.
	struct kern_ipc_perm *perm = ipcctl_pre_down(shm_ids(ns), shmid, cmd, &in.shm_perm);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	struct shmid_kernel *shp = shp_of(perm);
	long err = security_shm_shmctl(shp, cmd);
	if (err) {
		shm_unlock(shp);
	} else if (cmd == IPC_RMID) {
		// Ends with the segment unlocked, and possibly freed, so shp must not be used after this.
		do_shm_rmid(ns, perm);
	} else {
		ipc_update_perm(&in.shm_perm, perm);
		shp->shm_ctim = get_seconds();
		shm_unlock(shp);
	}
	up_write(&shm_ids(ns)->rw_mutex);
	return err;
}

extern "C" long sys_shmctl(int shmid, int cmd, user_inout<struct shmid64_ds> buf)
{
	struct ipc_namespace *ns = current_ipc_ns();
	// Refused before the switch, so the helpers can count on a shmid that is not negative.
	if (cmd < 0 || shmid < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO: {
		if (int err = security_shm_shmctl(nullptr, cmd); err)
			return err;
		struct shminfo64 info = {};
		// No separate limit per process is kept, so shmseg reports the same number as shmmni.
		info.shmmni = info.shmseg = (u64)ns->shm_ctlmni;
		info.shmmax = ns->shm_ctlmax;
		info.shmall = ns->shm_ctlall;
		info.shmmin = SHMMIN;
		if (copy_to(buf.as<decltype(info)>(), &info))
			return -EFAULT;
		down_read(&shm_ids(ns)->rw_mutex);
		int max_id = ipc_get_maxid(shm_ids(ns));
		up_read(&shm_ids(ns)->rw_mutex);
		// A negative index means no segments, and is returned as 0 so that it does not read as an
		// error.
		return max_id < 0 ? 0 : max_id;
	}
	case SHM_INFO: {
		if (int err = security_shm_shmctl(nullptr, cmd); err)
			return err;
		struct shm_info info = {};
		// Held across the whole count, so that the totals and the highest index describe the same
		// set of segments.
		down_read(&shm_ids(ns)->rw_mutex);
		info.used_ids = shm_ids(ns)->in_use;
		unsigned long rss, swp;
		shm_get_stat(ns, &rss, &swp);
		info.shm_rss = rss;
		info.shm_swp = swp;
		info.shm_tot = ns->shm_tot;
		int max_id = ipc_get_maxid(shm_ids(ns));
		up_read(&shm_ids(ns)->rw_mutex);
		if (copy_to(buf.as<decltype(info)>(), &info))
			return -EFAULT;
		return max_id < 0 ? 0 : max_id;
	}
	case SHM_STAT:
	case IPC_STAT:
		return shmctl_stat(ns, shmid, cmd, buf);
	case SHM_LOCK:
	case SHM_UNLOCK:
		return shmctl_lock(ns, shmid, cmd);
	case IPC_RMID:
	case IPC_SET:
		return shmctl_down(ns, shmid, cmd, buf);
	}
	return -EINVAL;
}

// --- Namespaces and /proc ---

static int sysvipc_shm_proc_show(struct seq_file *s, void *it)
{
	struct shmid_kernel *shp = shp_of(static_cast<struct kern_ipc_perm *>(it));
	// The columns have to stay in step with the heading given in shm_init.
	return seq_printf(s, "%10d %10d  %4o %21lu %5u %5u  %5lu %5u %5u %5u %5u %10lu %10lu %10lu\n",
			  shp->shm_perm.key, shp->shm_perm.id, shp->shm_perm.mode, shp->shm_segsz, shp->shm_cprid,
			  shp->shm_lprid, shp->shm_nattch, shp->shm_perm.uid, shp->shm_perm.gid, shp->shm_perm.cuid,
			  shp->shm_perm.cgid, shp->shm_atim, shp->shm_dtim, shp->shm_ctim);
}

extern "C" void shm_init_ns(struct ipc_namespace *ns)
{
	// The first limit is in bytes and the second in pages: 0x2000000 is 32 MiB per segment, and
	// 0x200000 pages of 4096 bytes are 8 GiB in all.
	ns->shm_ctlmax = 0x2000000;
	ns->shm_ctlall = 0x200000;
	ns->shm_ctlmni = 4096;
	ns->shm_tot = 0;
	ipc_init_ids(shm_ids(ns));
}

extern "C" void shm_exit_ns(struct ipc_namespace *ns)
{
	struct ipc_ids *ids = shm_ids(ns);
	down_write(&ids->rw_mutex);
	// do_shm_rmid gets each segment locked and unlocks it, and may destroy it, hence rw_mutex held
	// for writing.
	ipc_for_each_locked(ids, do_shm_rmid, ns);
	up_write(&ids->rw_mutex);
	idr_destroy(&ids->ipcs_idr);
}

extern "C" void shm_init(void)
{
	shm_init_ns(&init_ipc_ns);
	ipc_init_proc_interface("sysvipc/shm",
				"       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      "
				"atime      dtime      ctime\n",
				IPC_SHM_IDS, sysvipc_shm_proc_show);
}
