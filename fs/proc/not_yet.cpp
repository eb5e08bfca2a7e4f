// Stand-ins for what this folder does not build yet; the code that brings
// each owner deletes its stand-in here.
#include <quarn/proc_fs.h>
#include "internal.h"

extern "C" {

// The /proc tree: nothing can be registered yet, so every creation fails.
struct proc_dir_entry *create_proc_entry(const char *name, unsigned int mode, struct proc_dir_entry *parent)
{
	return nullptr;
}
// The /proc tree: no entry can be made yet (none).
struct proc_dir_entry *proc_create_data(const char *name, unsigned int mode, struct proc_dir_entry *parent,
					const struct file_operations *fops, void *data)
{
	return nullptr;
}
// The /proc tree: no directory can be made yet (none).
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent) { return nullptr; }
// The /proc tree: no directory can be made yet (none).
struct proc_dir_entry *proc_mkdir_with_mode(const char *name, unsigned int mode, struct proc_dir_entry *parent)
{
	return nullptr;
}
// The /proc tree: no link can be made yet (none).
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest)
{
	return nullptr;
}
// The /proc tree: no network directory can be made yet (none).
struct proc_dir_entry *proc_net_mkdir(struct net *net, const char *name, struct proc_dir_entry *parent)
{
	return nullptr;
}
// The /proc tree: nothing was registered, so nothing to remove.
void remove_proc_entry(const char *name, struct proc_dir_entry *parent) {}
// The process directories: none are cached yet, nothing to drop.
void proc_task_flush(struct task_struct *task) {}
// The executable-file reference: no "exe" link reads it yet, none is kept.
void mm_exe_file_set(struct mm_struct *mm, struct file *file) {}
// The executable-file reference: none is kept (none).
struct file *mm_exe_file_get(struct mm_struct *mm) { return nullptr; }
// The executable-file reference: none is kept, nothing to copy.
void mm_exe_file_copy(struct mm_struct *oldmm, struct mm_struct *newmm) {}
// The executable-file reference: none is kept, nothing to count.
void mm_exe_file_vma_added(struct mm_struct *mm) {}
// The executable-file reference: none is kept, nothing to count.
void mm_exe_file_vma_removed(struct mm_struct *mm) {}
// /proc/kcore: nothing shows the regions yet, so none is kept.
void kcore_region_add(struct kcore_region *region, void *address, size_t size) {}

// The system files of /proc: none yet.
void proc_misc_setup(void) {}
// The /proc/tty tree: none yet.
void proc_tty_init(void) {}

} // extern "C"
