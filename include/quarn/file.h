#pragma once
// Descriptor tables: the small integers of a process mapped to its open
// files, and the calls that reach a file through one.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/spinlock.h>
#include <quarn/rcupdate.h>
#include <quarn/fs.h>
#include <generated/syscall_handlers.h>

struct kmem_cache;
struct super_block;
struct task_struct;

// Slots of the table embedded in every files_struct: one word of bits.
#define NR_OPEN_DEFAULT 64

// Tables are sized in steps of this many slots, and the upper bound of
// nr_open keeps the largest one a multiple of it.
#define FDTABLE_SIZE_STEP 128

struct fdtable {
	unsigned int max_fds; // a multiple of 64
	struct file **fd; // a null slot is free or reserved
	unsigned long *close_on_exec;
	unsigned long *open_fds; // a set bit over a null slot: reserved by an open in progress
	struct rcu_head rcu;
	struct fdtable *next; // on a processor's deferred-free chain
};

struct files_struct {
	atomic_t count; // tasks sharing the table
	struct fdtable *fdt; // published with RCU; read under rcu_read_lock
	struct fdtable fdtab; // in use while 64 slots suffice
	// Taken for every change to the table; on its own line, away from
	// what the lock-free lookups read.
	alignas(64) spinlock_t file_lock;
	// under file_lock:
	int next_fd; // no free descriptor below it
	unsigned long close_on_exec_init[1];
	unsigned long open_fds_init[1];
	struct file *fd_array[NR_OPEN_DEFAULT];
};

static inline struct file *get_file(struct file *f)
{
	atomic64_inc(&f->f_count);
	return f;
}
static inline long file_count(struct file *f) { return atomic64_read(&f->f_count); }

static inline struct fdtable *files_fdtable(struct files_struct *files) { return rcu_dereference(files->fdt); }

EXTERN_C_BEGIN
extern struct kmem_cache *files_cachep; // "files_cache", made by the process caches' start-up
extern int sysctl_nr_open;
extern int sysctl_nr_open_min, sysctl_nr_open_max; // the bounds /proc/sys/fs/nr_open takes

[[nodiscard]] int alloc_fd(unsigned int start, unsigned int flags);
[[nodiscard]] int get_unused_fd(void);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
void set_close_on_exec(unsigned int fd, int on);
// 0: room enough; 1: the table was replaced (file_lock was dropped, so the
// caller looks again); or a negated error. Called with file_lock held.
[[nodiscard]] int expand_fd_table(struct files_struct *files, int nr);
struct fdtable *alloc_fd_table(unsigned int nr);
void free_fdtable(struct fdtable *fdt); // at once, no grace period
// The per-processor chains that free large tables from a work item.
void fdtable_defer_init(void);
int count_open_fds(const struct fdtable *fdt);
// A copy holding a reference on each open file, or null with the error
// stored in *errorp.
// An empty table shaped as every task's first one, to copy from.
void files_struct_init_empty(struct files_struct *files);
struct files_struct *files_struct_dup(struct files_struct *oldf, int *errorp);
// Drops one user; the last one closes every descriptor and frees the table.
void put_files_struct(struct files_struct *files);
// A counted reference under the task lock, or null.
struct files_struct *get_files_struct(struct task_struct *task);
// Installs a table in the current task and drops the one it had.
void reset_files_struct(struct files_struct *files);
// Detaches the task's table under its task lock, then drops it.
void exit_files(struct task_struct *tsk);
// A private table for the current task; the old one, when it was shared,
// comes back in *displaced for the caller to drop.
[[nodiscard]] int unshare_files(struct files_struct **displaced);

// Open-file records; the counts shown as /proc/sys/fs/file-nr.
struct files_stat_struct {
	int nr_files;
	int nr_free_files; // always 0
	int max_files;
};
extern struct files_stat_struct files_stat;
extern struct kmem_cache *filp_cachep; // "filp", made by the VFS caches step
// The file-max limit, the deferred freeing of large tables and the count
// of open files, at the VFS caches step.
void open_files_limit_init(unsigned long mempages);
int get_max_files(void);
long get_nr_files(void);
struct ctl_table;
[[nodiscard]] int proc_nr_files(struct ctl_table *table, int write, struct file *filp, void *buffer,
				size_t *lenp, long long *ppos);

struct file *get_empty_filp(void);
struct file *alloc_file(struct vfsmount *mnt, struct dentry *dentry, unsigned int mode,
			const struct file_operations *fop);
[[nodiscard]] int init_file(struct file *file, struct vfsmount *mnt, struct dentry *dentry, unsigned int mode,
			    const struct file_operations *fop);
void fput(struct file *file);
void file_put_unopened(struct file *file);
void file_list_move(struct file *file, struct list_head *list);
void file_list_remove(struct file *file);
// Holds the lists of file_list_move still while one is walked.
void file_list_lock(void);
void file_list_unlock(void);
int files_may_remount_ro(struct super_block *sb);
void drop_file_write_access(struct file *file);
// The close path's: flush, then drop the descriptor's reference.
int filp_close(struct file *filp, struct files_struct *id);

struct file *fget(unsigned int fd);
struct file *fget_fast(unsigned int fd, int *fput_needed);

EXTERN_C_END
