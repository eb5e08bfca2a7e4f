#pragma once
// What the files of the /proc filesystem share among themselves.
#include <quarn/proc_fs.h>

#define PROC_SUPER_MAGIC 0x9fa0
#define PROC_ROOT_INO 1

struct kstat;
struct seq_file;
struct tty_driver;
struct vfsmount;

// A release still owed to a file opened on an entry, made by removal or
// by the file's own close, whichever comes first.
struct proc_opener {
	struct inode *inode;
	struct file *file;
	int (*release)(struct inode *inode, struct file *file);
	struct list_head link; // on the entry's openers
};

EXTERN_C_BEGIN
// Start-up of the parts that hang off the root, each called once by the
// root set-up in this order: the system files, the terminal tree, /proc/sys.
void proc_misc_setup(void);
void proc_tty_init(void);
// The lines /proc/tty/drivers shows for one driver; first adds the fixed nodes' lines.
int proc_tty_drivers_show(struct seq_file *m, struct tty_driver *p, int first);
void proc_sys_init(void);

// An inode for a plain entry: takes the entry's module; the caller's entry
// reference passes to the new inode (or is given back for a cached one).
struct inode *proc_entry_inode(struct super_block *sb, unsigned int ino, struct proc_dir_entry *de);
struct proc_dir_entry *proc_entry_get(struct proc_dir_entry *de);
void de_put(struct proc_dir_entry *de);
struct dentry *proc_entry_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd);
// The same below a directory that is not the inode's own entry.
struct dentry *proc_entry_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry);
int proc_entry_readdir(struct file *filp, void *dirent, filldir_t filldir);
int proc_entry_readdir_de(struct proc_dir_entry *de, struct file *filp, void *dirent, filldir_t filldir);
// The page-buffer read of an entry with a read callback.
ssize_t proc_entry_read_page(struct proc_dir_entry *de, char *buf, size_t nbytes, loff_t *ppos);
loff_t proc_entry_lseek(struct file *file, loff_t offset, int orig);
// The super-block side: the inode cache and the filesystem type.
void proc_init_inodecache(void);
[[nodiscard]] int proc_fill_super(struct super_block *s);
extern struct file_system_type proc_fs_type;
extern const struct inode_operations proc_root_inode_operations;
extern const struct file_operations proc_root_operations;

// /proc/kcore's file operations; the system files create its entry.
extern const struct file_operations proc_kcore_operations;
// The three notes of its header: a note header with the padded name,
// then the process status, process information and task bodies.
#define KCORE_NOTE_HEADER (12 + 8)
#define KCORE_PRSTATUS_SIZE 336
#define KCORE_PRPSINFO_SIZE 136
#define KCORE_TASK_SIZE 1784
// File offsets of regions keep the low 48 bits of their addresses.
#define KCORE_ADDR_MASK 0xfffffffffffful
size_t kcore_header_size(int nphdr);
void kcore_build_header(char *bufp, int nphdr, size_t dataoff, const struct kcore_region *list, const char *cmdline,
			const void *task, size_t task_len);

// Process directories (base.cpp): the root's look-up and listing past the
// registered entries, and the rows' shared pieces.
#define PROC_FIRST_PROCESS_ENTRY 256
struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd);
int proc_pid_readdir(struct file *filp, void *dirent, filldir_t filldir);
struct task_struct *get_proc_task(struct inode *inode);
struct pid_namespace *proc_sb_ns(struct super_block *sb);
extern const struct inode_operations proc_pid_attr_inode_operations;
// /proc/<pid>/net: the tree of the process's network namespace.
extern const struct inode_operations proc_net_dir_inode_operations;
extern const struct file_operations proc_net_dir_operations;
extern const struct inode_operations proc_pid_link_inode_operations;
extern const struct file_operations proc_info_file_operations;
extern const struct file_operations proc_single_file_operations;
loff_t proc_mem_lseek(struct file *file, loff_t offset, int orig);

// The status files (array.cpp).
const char *proc_task_state(struct task_struct *tsk);
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);

// The memory-map files (task_mmu.cpp).
extern const struct file_operations proc_maps_operations;
extern const struct file_operations proc_smaps_operations;
extern const struct file_operations proc_clear_refs_operations;
extern const struct file_operations proc_pagemap_operations;

EXTERN_C_END

// A process name: digits without a leading zero (0 alone is a name), small
// enough never to wrap.
static inline int proc_name_to_id(const unsigned char *name, unsigned int len)
{
	if (!len)
		return -1;
	if (name[0] == '0' && len > 1)
		return -1;
	unsigned int result = 0;
	for (unsigned int i = 0; i < len; i++) {
		unsigned int c = name[i] - '0';
		if (c > 9)
			return -1;
		if (result > 429496727u)
			return -1;
		result = result * 10 + c;
	}
	return result > 0x7fffffffu ? -1 : (int)result;
}

// pagemap entries: status in bits 61-63 (4 present, 2 swapped), the page
// shift in 55-60.
#define PM_PRESENT (1ull << 63)
#define PM_SWAP (1ull << 62)
#define PM_PSHIFT (12ull << 55)
#define PM_NOT_PRESENT PM_PSHIFT
#define PM_PFN_MASK ((1ull << 55) - 1)
static inline u64 pagemap_entry_present(unsigned long pfn) { return PM_PRESENT | PM_PSHIFT | (pfn & PM_PFN_MASK); }
