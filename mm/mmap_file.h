#pragma once
// What the region code needs of a mapped file. The file record belongs to
// the file layer; until it has them these are stand-ins (mm/not_yet.cpp).
#include <quarn/compiler.h>
#include <quarn/file.h>

struct file;
struct vm_area_struct;

EXTERN_C_BEGIN
// The file mapping's i_mmap_lock around its region index.
void vma_file_mapping_lock(struct file *file);
void vma_file_mapping_unlock(struct file *file);
// A region joins or leaves the mapping's priority tree (or its nonlinear
// list), taking or giving back its writer denial and shared-writable count.
void vma_file_mapping_link(struct vm_area_struct *vma);
void vma_file_mapping_unlink(struct vm_area_struct *vma);
unsigned long vma_file_truncate_seq(struct file *file);
// Whether the file's backing device accounts dirty pages.
bool vma_file_accounts_dirty(struct file *file);
// mmap's checks on the file and the call of its mmap operation.
[[nodiscard]] int vma_file_mmap_checks(struct file *file, unsigned long flags, unsigned long prot,
				       unsigned long *vm_flags, int *accountable);
[[nodiscard]] int vma_file_mmap(struct file *file, struct vm_area_struct *vma);
// The file's own free-range search, or none.
unsigned long (*vma_file_get_unmapped_area(struct file *file))(struct file *, unsigned long, unsigned long,
							       unsigned long, unsigned long);
bool vma_file_noexec(struct file *file); // on a no-exec mount
[[nodiscard]] int vma_file_deny_write(struct file *file);
void vma_file_allow_write(struct file *file);
EXTERN_C_END
