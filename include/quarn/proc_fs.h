#pragma once
// The /proc tree: nodes registered by kernel code and shown as files, with
// the page-buffer read protocol for entries that fill a page per call.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/fs.h>

struct completion;
struct module;
struct mm_struct;
struct task_struct;
struct pid;
struct pid_namespace;
struct path;
struct net;
struct seq_file;
struct ctl_table;
struct ctl_table_header;

// (page, &start, offset, count, &eof, data) -> bytes placed. Three ways to
// answer: leave start empty and write the whole text from the page's first
// byte; set start to a small integer to say how far the offset moves while
// the bytes sit at the page's start; or point start into the page.
typedef int read_proc_t(char *page, char **start, loff_t off, int count, int *eof, void *data);
// (file, user buffer, count, data) -> bytes taken or a negated error.
typedef int write_proc_t(struct file *file, const char *buffer, unsigned long count, void *data);

struct proc_dir_entry {
	u32 inode_number;
	u16 name_length;
	const char *name; // created entries keep the bytes right behind the record
	unsigned short mode;
	unsigned int link_count; // 0 once removed
	u32 uid, gid;
	loff_t size; // 0 leaves the inode's size alone
	const struct inode_operations *inode_ops;
	const struct file_operations *file_ops; // cleared when removal starts: no new callers
	struct module *owner;
	// under the tree's subdirectory lock:
	struct proc_dir_entry *next, *parent, *first_child;
	void *data; // a link's target string; a network directory's namespace
	read_proc_t *read_callback;
	write_proc_t *write_callback;
	atomic_t refcount; // 1 for the registration, 1 per inode
	// under pde_unload_lock ("&ent->pde_unload_lock"), with file_ops:
	int users_inside;
	spinlock_t pde_unload_lock;
	struct completion *unload_wait;
	struct list_head openers; // of struct proc_opener
};

// The per-process callback a row hands to its inode: one of three kinds.
union proc_op {
	int (*proc_get_link)(struct inode *inode, struct path *path);
	int (*proc_read)(struct task_struct *task, char *page);
	int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
};

// The inode of every /proc file.
struct proc_inode {
	struct pid *pid; // per-process inodes only
	int fd; // /proc/<pid>/fd and fdinfo entries
	union proc_op callback;
	struct proc_dir_entry *entry; // plain entries only
	struct ctl_table_header *sysctl_header; // /proc/sys inodes only
	struct ctl_table *sysctl_entry;
	struct inode vfs_inode;
};

static inline struct proc_inode *PROC_I(const struct inode *inode)
{
	return (struct proc_inode *)((char *)inode - __builtin_offsetof(struct proc_inode, vfs_inode));
}

// The entry behind a plain /proc inode (none for per-process inodes).
static inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->entry; }

// The root and the directories every system has; a null parent means the root.
extern struct proc_dir_entry proc_root_entry;
extern struct proc_dir_entry *proc_root_fs; // "fs"
extern struct proc_dir_entry *proc_net_root; // "net"
extern struct proc_dir_entry *proc_root_driver; // "driver"
extern struct proc_dir_entry *proc_bus; // "bus"

EXTERN_C_BEGIN
// A name may be a path below parent; every component but the last must
// exist. Each returns the new entry or none.
struct proc_dir_entry *create_proc_entry(const char *name, unsigned int mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_create_data(const char *name, unsigned int mode, struct proc_dir_entry *parent,
					const struct file_operations *fops, void *data);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_with_mode(const char *name, unsigned int mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest);
struct proc_dir_entry *proc_net_mkdir(struct net *net, const char *name, struct proc_dir_entry *parent);
// Waits for callers inside the entry's operations; later calls get -EIO.
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);

// A terminal driver's file under /proc/tty/driver, made when it registers
// with a driver name and a read callback, removed when it goes.
struct tty_driver;
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);

// The /proc start-up, run once before the initcalls.
void proc_root_setup(void);

// The executable-file reference of an address space (the "exe" link).
void mm_exe_file_set(struct mm_struct *mm, struct file *file);
struct file *mm_exe_file_get(struct mm_struct *mm);
void mm_exe_file_copy(struct mm_struct *oldmm, struct mm_struct *newmm);
void mm_exe_file_vma_added(struct mm_struct *mm);
void mm_exe_file_vma_removed(struct mm_struct *mm);

// Sysctl kernel.maps_protect: non-zero refuses maps and smaps to readers
// that may not inspect the process (-EACCES).
extern int maps_protect;

// Drops the /proc dentries of a task being released.
void proc_task_flush(struct task_struct *task);
// Drops the /proc mount a pid namespace holds once its init has gone.
void pid_ns_release_proc(struct pid_namespace *ns);

// A region of kernel memory that /proc/kcore shows; the caller owns the record.
struct kcore_region {
	struct kcore_region *next;
	unsigned long address;
	size_t size;
};
void kcore_region_add(struct kcore_region *region, void *address, size_t size);
EXTERN_C_END

static inline struct proc_dir_entry *proc_create(const char *name, unsigned int mode, struct proc_dir_entry *parent,
						 const struct file_operations *fops)
{
	return proc_create_data(name, mode, parent, fops, nullptr);
}

static inline struct proc_dir_entry *create_proc_read_entry(const char *name, unsigned int mode,
							    struct proc_dir_entry *parent, read_proc_t *read_proc,
							    void *data)
{
	struct proc_dir_entry *ent = create_proc_entry(name, mode, parent);
	if (ent) {
		ent->data = data;
		ent->read_callback = read_proc;
	}
	return ent;
}
