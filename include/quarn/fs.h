#pragma once
// The records every filesystem shares with the generic file code, and the
// five operation tables through which the generic code calls a filesystem.
// Callers test every optional slot for emptiness.
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/spinlock.h>
#include <quarn/list.h>
#include <quarn/atomic.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>
#include <quarn/wait.h>
#include <quarn/time.h>
#include <quarn/radix-tree.h>
#include <quarn/prio_tree.h>
#include <quarn/rcupdate.h>
#include <quarn/dcache.h>
#include <quarn/path.h>
#include <quarn/user_ptr.h>
#include <generated/syscall_handlers.h>

typedef long loff_t; // a file offset or size, signed 64 bits

struct page;
struct module;
struct pid;
struct vm_area_struct;
struct poll_table_struct;
struct kiocb;
struct iovec;
struct file_lock;
struct pipe_inode_info;
struct block_device;
struct cdev;
struct kstatfs;
struct seq_file;
struct writeback_control;
struct backing_dev_info;
struct mtd_device;
struct mnt_namespace;
struct files_struct;
struct xattr_handler;
struct dnotify_struct;
struct lock_class_key;

// Device numbers: major in the top 12 bits, minor in the low 20.
#define MINORBITS 20
#define MINORMASK ((1u << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((u32)(ma) << MINORBITS) | (u32)(mi))

// Open flags; the values are part of the system-call interface.
#define O_ACCMODE 3
#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_CREAT 0x40
#define O_EXCL 0x80
#define O_NOCTTY 0x100
#define O_TRUNC 0x200
#define O_APPEND 0x400
#define O_NONBLOCK 0x800
#define O_NDELAY O_NONBLOCK
#define O_SYNC 0x1000
#define FASYNC 0x2000
#define O_DIRECT 0x4000
#define O_LARGEFILE 0x8000
#define O_DIRECTORY 0x10000
#define O_NOFOLLOW 0x20000
#define O_NOATIME 0x40000
#define O_CLOEXEC 0x80000

// f_mode
#define FILE_MODE_READ 1
#define FILE_MODE_WRITE 2
#define FILE_MODE_SEEK 4
#define FILE_MODE_PREAD 8
#define FILE_MODE_PWRITE 16

// i_mode: the type in the top four bits, then the permission bits.
#define S_IFMT 0xF000
#define S_IFIFO 0x1000
#define S_IFCHR 0x2000
#define S_IFDIR 0x4000
#define S_IFBLK 0x6000
#define S_IFREG 0x8000
#define S_IFLNK 0xA000
#define S_IFSOCK 0xC000
#define S_ISUID 0x800
#define S_ISGID 0x400
#define S_ISVTX 0x200
#define S_IRWXU 0700
#define S_IRUSR 0400
#define S_IWUSR 0200
#define S_IXUSR 0100
#define S_IRWXG 070
#define S_IRGRP 040
#define S_IWGRP 020
#define S_IXGRP 010
#define S_IRWXO 07
#define S_IROTH 04
#define S_IWOTH 02
#define S_IXOTH 01
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define BDEVFS_MAGIC 0x62646576
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

// i_flags tested by the generic code
#define INODE_NOATIME 2
#define INODE_APPEND_ONLY 4
#define INODE_IMMUTABLE 8
#define INODE_DEAD 16
#define INODE_NOCMTIME 0x80 // writes leave the modification and change times
#define INODE_SWAPFILE 256 // in use as a swap area
#define INODE_PRIVATE 0x200 // an internal filesystem's: the security hooks pass it by

// i_state
#define I_DIRTY_SYNC 1
#define I_DIRTY_DATASYNC 2
#define I_DIRTY_PAGES 4
#define I_DIRTY (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES)
#define I_NEW 8
#define I_WILL_FREE 16
#define I_FREEING 32
#define I_CLEAR 64
#define I_LOCK 128
#define I_SYNC 256
#define __I_LOCK 7 // bit number of I_LOCK, for the bit waits
#define __I_SYNC 8

// s_flags tested by the generic code (the full set is the mount code's)
#define MS_RDONLY 1
#define MS_SYNCHRONOUS 0x10
#define MS_MANDLOCK 0x40
#define MS_DIRSYNC 0x80
#define MS_NOATIME 0x400
#define MS_NODIRATIME 0x800
#define MS_POSIXACL 0x10000 // the filesystem applies the umask itself
#define MS_I_VERSION 0x800000 // every change bumps i_version
#define MS_ACTIVE 0x40000000
#define MS_NOUSER 0x80000000ul

// mnt_flags tested by the generic code
#define MOUNT_NOEXEC 4
#define MOUNT_NOATIME 8
#define MOUNT_NODIRATIME 0x10
#define MOUNT_RELATIME 0x20
#define MOUNT_READONLY 0x40

// file_system_type.fs_flags
#define FS_REQUIRES_DEV 1
#define FS_RENAME_DOES_D_MOVE 0x8000 // the rename operation moves the entries itself

// Permission requests
#define PERM_EXEC 1
#define PERM_WRITE 2
#define PERM_READ 4
#define PERM_ACCESS 16

// Flags of the *at calls.
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200
#define AT_SYMLINK_FOLLOW 0x400
// fstatat: an empty name means the descriptor itself (the C library's fstat asks so).
#define AT_EMPTY_PATH 0x1000

// fallocate: reserve without changing the size.
#define FALLOC_FL_KEEP_SIZE 1

// iattr.ia_valid
#define IATTR_MODE 1
#define IATTR_UID 2
#define IATTR_GID 4
#define IATTR_SIZE 8
#define IATTR_ATIME 16
#define IATTR_MTIME 32
#define IATTR_CTIME 64
#define IATTR_ATIME_SET 128
#define IATTR_MTIME_SET 256
#define IATTR_FORCE 0x200
#define IATTR_KILL_SUID 0x800
#define IATTR_KILL_SGID 0x1000
#define IATTR_FILE 0x2000
#define IATTR_KILL_PRIV 0x4000
#define IATTR_OPEN 0x8000
#define IATTR_TIMES_SET 0x10000

// address_space.flags: the allocation mask of new pages below bit 21, then
// the recorded write errors.
#define MAPPING_GFP_MASK ((1ul << 21) - 1)
#define MAPPING_EIO 21
#define MAPPING_ENOSPC 22

// Transfer directions, seek origins, and the most one read or write
// moves (2 GiB less a page).
#define READ 0
#define WRITE 1
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_MAX SEEK_END
#define MAX_RW_COUNT 0x7ffff000ul

// Results of asynchronous operations that are not errors.
#define EIOCBQUEUED 529
#define EIOCBRETRY 530

// Readahead state of an open file; the page cache owns its use.
struct file_ra_state {
	unsigned long start; // first page of the window
	unsigned int size; // pages in the window
	unsigned int async_size; // pages left when the next window starts
	unsigned int ra_pages; // largest window
	int mmap_miss;
	loff_t prev_pos; // where the last read ended
};

// Who gets the signals of an asynchronous-notification file.
struct fown_struct {
	rwlock_t lock; // "&f->f_owner.lock", written with interrupts off
	struct pid *pid;
	int pid_type; // 0 a process, 1 a process group
	u32 uid, euid;
	int signum; // 0: the plain SIGIO
};

struct file {
	union {
		struct list_head fu_list; // on the super block's s_files
		struct rcu_head fu_rcuhead; // once released
	} f_u;
	struct path f_path;
	const struct file_operations *f_op;
	atomic64_t f_count;
	unsigned int f_flags;
	unsigned int f_mode;
	loff_t f_pos; // no lock: readers and writers work on a copy
	struct fown_struct f_owner;
	u32 f_uid, f_gid;
	struct file_ra_state f_ra;
	u64 f_version;
	void *f_security;
	void *private_data;
	// under f_ep_lock ("&file->f_ep_lock"):
	struct list_head f_ep_links;
	spinlock_t f_ep_lock;
	struct address_space *f_mapping;
};
#define f_dentry f_path.dentry
#define f_vfsmnt f_path.mnt

// One inode's page cache. The page-cache names come first in each pair;
// the second name is the one the file code uses for the same field.
struct address_space {
	union {
		struct inode *owner_inode; // none for the swap cache
		struct inode *host;
	};
	union {
		struct radix_tree_root pages; // tag 0 dirty, tag 1 under write-back
		struct radix_tree_root page_tree;
	};
	spinlock_t tree_lock; // "&inode->i_data.tree_lock", interrupts off
	unsigned int shared_writable_maps;
	struct prio_tree_root i_mmap;
	struct list_head nonlinear_maps;
	spinlock_t i_mmap_lock; // "&inode->i_data.i_mmap_lock"
	unsigned int truncate_seq;
	unsigned long nr_pages;
	union {
		unsigned long writeback_cursor;
		unsigned long writeback_index;
	};
	union {
		const struct address_space_operations *ops;
		const struct address_space_operations *a_ops;
	};
	unsigned long flags;
	union {
		struct backing_dev_info *bdi;
		struct backing_dev_info *backing_dev_info;
	};
	spinlock_t private_lock; // "&inode->i_data.private_lock"
	union {
		struct list_head assoc_buffers;
		struct list_head private_list;
	};
	union {
		struct address_space *assoc_owner;
		struct address_space *assoc_mapping;
	};
};
static_assert(__builtin_offsetof(struct address_space, host) == 0);

struct inode {
	struct hlist_node i_hash; // under icache_lock
	struct list_head i_list; // in-use, unused, a write-back or a disposal list
	struct list_head i_sb_list;
	struct list_head i_dentry; // the d_alias of the entries naming it
	unsigned long i_ino;
	atomic_t i_count;
	unsigned int i_nlink;
	u32 i_uid, i_gid;
	u32 i_rdev;
	u64 i_version;
	loff_t i_size;
	struct timespec i_atime, i_mtime, i_ctime;
	unsigned int i_blkbits;
	// under i_lock ("&inode->i_lock"), with the state bits:
	u64 i_blocks; // 512-byte units
	unsigned short i_bytes; // of the last partial unit
	unsigned short i_mode;
	spinlock_t i_lock;
	struct mutex i_mutex; // "&inode->i_mutex"
	struct rwsem i_alloc_sem; // "&inode->i_alloc_sem", for writing around size changes
	const struct inode_operations *i_op;
	const struct file_operations *i_fop;
	struct super_block *i_sb;
	struct file_lock *i_flock;
	struct address_space *i_mapping; // normally &i_data
	struct address_space i_data;
	struct list_head i_devices;
	union {
		struct pipe_inode_info *i_pipe;
		struct block_device *i_bdev;
		struct cdev *i_cdev;
	};
	int i_cindex;
	u32 i_generation;
	unsigned long i_dnotify_mask;
	struct dnotify_struct *i_dnotify;
	struct list_head inotify_watches; // under inotify_mutex
	struct mutex inotify_mutex;
	unsigned long i_state; // under icache_lock
	unsigned long dirtied_when; // jiffies
	unsigned int i_flags;
	atomic_t i_writecount; // > 0 writers, < 0 writes denied
	void *i_security;
	void *i_private;
};

// Quota state of a super block; nothing uses quotas yet.
struct quota_info {
	unsigned int flags;
	struct mutex dqio_mutex; // "&s->s_dquot.dqio_mutex"
	struct mutex dqonoff_mutex; // "&s->s_dquot.dqonoff_mutex"
	struct rwsem dqptr_sem; // "&s->s_dquot.dqptr_sem"
};

struct super_block {
	struct list_head s_list; // under the super-block list lock
	u32 s_dev;
	unsigned long s_blocksize;
	unsigned char s_blocksize_bits;
	unsigned char s_dirt;
	u64 s_maxbytes;
	struct file_system_type *s_type;
	const struct super_operations *s_op;
	const void *dq_op, *s_qcop;
	const struct export_operations *s_export_op;
	unsigned long s_flags;
	unsigned long s_magic;
	struct dentry *s_root;
	struct rwsem s_umount; // "&s->s_umount"
	struct mutex s_lock; // "&s->s_lock"
	int s_count; // passive, biased by 0x40000000 while active
	int s_need_sync_fs;
	atomic_t s_active;
	void *s_security;
	const struct xattr_handler **s_xattr;
	struct list_head s_inodes; // under icache_lock
	struct list_head s_dirty, s_io, s_more_io;
	struct hlist_head s_anon; // disconnected roots, under dcache_lock
	struct list_head s_files;
	// under dcache_lock:
	struct list_head s_dentry_lru;
	int s_nr_dentry_unused;
	struct block_device *s_bdev;
	struct mtd_device *s_mtd;
	struct list_head s_instances;
	struct quota_info s_dquot;
	int s_frozen;
	wait_queue_head_t s_wait_unfrozen;
	char s_id[32];
	void *s_fs_info;
	struct mutex s_vfs_rename_mutex; // "&s->s_vfs_rename_mutex"
	u32 s_time_gran; // nanoseconds
	char *s_subtype;
	char *s_options;
};

struct vfsmount {
	struct list_head mnt_hash;
	struct vfsmount *mnt_parent;
	struct dentry *mnt_mountpoint;
	struct dentry *mnt_root;
	struct super_block *mnt_sb;
	struct list_head mnt_mounts;
	struct list_head mnt_child;
	int mnt_flags;
	char *mnt_devname;
	struct list_head mnt_list;
	struct list_head mnt_expire;
	struct list_head mnt_share;
	struct list_head mnt_slave_list;
	struct list_head mnt_slave;
	struct vfsmount *mnt_master;
	struct mnt_namespace *mnt_ns;
	int mnt_id;
	int mnt_group_id;
	atomic_t mnt_count;
	int mnt_expiry_mark;
	int mnt_pinned;
	int mnt_ghosts;
	atomic_t __mnt_writers;
};

// A lock-class key for lock debugging; only its address matters.
struct lock_class_key {
	char dummy;
};

struct file_system_type {
	const char *name;
	int fs_flags;
	int (*get_sb)(struct file_system_type *type, int flags, const char *dev_name, void *data,
		      struct vfsmount *mnt);
	void (*kill_sb)(struct super_block *sb);
	struct module *owner;
	struct file_system_type *next;
	struct list_head fs_supers;
	struct lock_class_key s_lock_key;
	struct lock_class_key s_umount_key;
	struct lock_class_key i_lock_key;
	struct lock_class_key i_mutex_key;
	struct lock_class_key i_mutex_dir_key;
	struct lock_class_key i_alloc_sem_key;
};

struct kstat {
	u64 ino;
	u32 dev;
	unsigned short mode;
	unsigned int nlink;
	u32 uid, gid;
	u32 rdev;
	loff_t size;
	struct timespec atime, mtime, ctime;
	unsigned long blksize;
	unsigned long blocks;
};

struct iattr {
	unsigned int ia_valid;
	unsigned short ia_mode;
	u32 ia_uid, ia_gid;
	loff_t ia_size;
	struct timespec ia_atime, ia_mtime, ia_ctime;
	struct file *ia_file;
};

// Read and write buffers are user addresses (kernel ones under a raised
// address limit); filldir_t is what readdir calls for each entry.
typedef int (*filldir_t)(void *buf, const char *name, int namelen, loff_t offset, u64 ino, unsigned int d_type);

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *file, loff_t offset, int whence);
	ssize_t (*read)(struct file *file, char *buf, size_t count, loff_t *pos);
	ssize_t (*write)(struct file *file, const char *buf, size_t count, loff_t *pos);
	ssize_t (*aio_read)(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos);
	ssize_t (*aio_write)(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos);
	int (*readdir)(struct file *file, void *dirent, filldir_t filldir);
	unsigned int (*poll)(struct file *file, struct poll_table_struct *wait);
	int (*ioctl)(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);
	long (*unlocked_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	int (*mmap)(struct file *file, struct vm_area_struct *vma);
	int (*open)(struct inode *inode, struct file *file);
	int (*flush)(struct file *file, struct files_struct *id);
	int (*release)(struct inode *inode, struct file *file);
	int (*fsync)(struct file *file, struct dentry *dentry, int datasync);
	int (*aio_fsync)(struct kiocb *iocb, int datasync);
	int (*fasync)(int fd, struct file *file, int on);
	int (*lock)(struct file *file, int cmd, struct file_lock *fl);
	ssize_t (*sendpage)(struct file *file, struct page *page, int offset, size_t size, loff_t *pos, int more);
	unsigned long (*get_unmapped_area)(struct file *file, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	int (*check_flags)(int flags);
	int (*dir_notify)(struct file *file, unsigned long arg);
	int (*flock)(struct file *file, int cmd, struct file_lock *fl);
	ssize_t (*splice_write)(struct pipe_inode_info *pipe, struct file *out, loff_t *pos, size_t len,
				unsigned int flags);
	ssize_t (*splice_read)(struct file *in, loff_t *pos, struct pipe_inode_info *pipe, size_t len,
			       unsigned int flags);
	int (*setlease)(struct file *file, long arg, struct file_lock **lease);
};

struct inode_operations {
	int (*create)(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd);
	struct dentry *(*lookup)(struct inode *dir, struct dentry *dentry, struct nameidata *nd);
	int (*link)(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
	int (*unlink)(struct inode *dir, struct dentry *dentry);
	int (*symlink)(struct inode *dir, struct dentry *dentry, const char *target);
	int (*mkdir)(struct inode *dir, struct dentry *dentry, int mode);
	int (*rmdir)(struct inode *dir, struct dentry *dentry);
	int (*mknod)(struct inode *dir, struct dentry *dentry, int mode, u32 dev);
	int (*rename)(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		      struct dentry *new_dentry);
	int (*readlink)(struct dentry *dentry, user_out<char> buf, int buflen);
	void *(*follow_link)(struct dentry *dentry, struct nameidata *nd);
	void (*put_link)(struct dentry *dentry, struct nameidata *nd, void *cookie);
	void (*truncate)(struct inode *inode);
	int (*permission)(struct inode *inode, int mask, struct nameidata *nd);
	int (*setattr)(struct dentry *dentry, struct iattr *attr);
	int (*getattr)(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
	int (*setxattr)(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
	ssize_t (*getxattr)(struct dentry *dentry, const char *name, void *value, size_t size);
	ssize_t (*listxattr)(struct dentry *dentry, char *list, size_t size);
	int (*removexattr)(struct dentry *dentry, const char *name);
	void (*truncate_range)(struct inode *inode, loff_t start, loff_t end);
	long (*fallocate)(struct inode *inode, int mode, loff_t offset, loff_t len);
};

struct super_operations {
	struct inode *(*alloc_inode)(struct super_block *sb);
	void (*destroy_inode)(struct inode *inode);
	void (*dirty_inode)(struct inode *inode);
	int (*write_inode)(struct inode *inode, int wait);
	void (*drop_inode)(struct inode *inode);
	void (*delete_inode)(struct inode *inode);
	void (*put_super)(struct super_block *sb);
	void (*write_super)(struct super_block *sb);
	int (*sync_fs)(struct super_block *sb, int wait);
	void (*write_super_lockfs)(struct super_block *sb);
	void (*unlockfs)(struct super_block *sb);
	int (*statfs)(struct dentry *dentry, struct kstatfs *buf);
	int (*remount_fs)(struct super_block *sb, int *flags, char *data);
	void (*clear_inode)(struct inode *inode);
	void (*umount_begin)(struct super_block *sb);
	int (*show_options)(struct seq_file *m, struct vfsmount *mnt);
	int (*show_stats)(struct seq_file *m, struct vfsmount *mnt);
};

struct address_space_operations {
	int (*writepage)(struct page *page, struct writeback_control *wbc);
	int (*readpage)(struct file *file, struct page *page);
	void (*sync_page)(struct page *page);
	int (*writepages)(struct address_space *mapping, struct writeback_control *wbc);
	int (*set_page_dirty)(struct page *page);
	int (*readpages)(struct file *file, struct address_space *mapping, struct list_head *pages,
			 unsigned int nr_pages);
	int (*prepare_write)(struct file *file, struct page *page, unsigned int from, unsigned int to);
	int (*commit_write)(struct file *file, struct page *page, unsigned int from, unsigned int to);
	int (*write_begin)(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			   unsigned int flags, struct page **pagep, void **fsdata);
	int (*write_end)(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			 unsigned int copied, struct page *page, void *fsdata);
	unsigned long (*bmap)(struct address_space *mapping, unsigned long block);
	void (*invalidatepage)(struct page *page, unsigned long offset);
	int (*releasepage)(struct page *page, gfp_t gfp);
	ssize_t (*direct_IO)(int rw, struct kiocb *iocb, const struct iovec *iov, loff_t offset,
			     unsigned long nr_segs);
	int (*get_xip_mem)(struct address_space *mapping, unsigned long pgoff, int create, void **kmem,
			   unsigned long *pfn);
	int (*migratepage)(struct address_space *mapping, struct page *newpage, struct page *page);
	int (*launder_page)(struct page *page);
	int (*is_partially_uptodate)(struct page *page, void *desc, unsigned long from);
};

// Slot counts and orders are fixed; a slot added or moved breaks every
// filesystem's designated initialisers silently, so pin them.
static_assert(sizeof(struct file_operations) == 27 * sizeof(void *));
static_assert(sizeof(struct inode_operations) == 22 * sizeof(void *));
static_assert(sizeof(struct super_operations) == 17 * sizeof(void *));
static_assert(sizeof(struct dentry_operations) == 7 * sizeof(void *));
static_assert(sizeof(struct address_space_operations) == 18 * sizeof(void *));
static_assert(__builtin_offsetof(struct file_operations, setlease) == 26 * sizeof(void *));
static_assert(__builtin_offsetof(struct inode_operations, fallocate) == 21 * sizeof(void *));
static_assert(__builtin_offsetof(struct super_operations, show_stats) == 16 * sizeof(void *));
static_assert(__builtin_offsetof(struct address_space_operations, is_partially_uptodate) == 17 * sizeof(void *));

// User-visible attribute records keep their field order.
static_assert(__builtin_offsetof(struct kstat, dev) == 8 && __builtin_offsetof(struct kstat, mode) == 12);
static_assert(__builtin_offsetof(struct iattr, ia_valid) == 0 && __builtin_offsetof(struct iattr, ia_size) == 16);

// Seven integers shown as "inode-state"; "inode-nr" shows the first two.
struct inodes_stat_t {
	int nr_inodes;
	int nr_unused;
	int dummy[5];
};

static inline struct inode *file_inode(const struct file *f) { return f->f_path.dentry->d_inode; }

EXTERN_C_BEGIN
// Block accounting and attribute copies for stacked filesystems.
void inode_add_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);
void fsstack_copy_inode_size(struct inode *dst, const struct inode *src);
void fsstack_copy_attr_all(struct inode *dst, const struct inode *src,
			   int (*get_nlinks)(struct inode *dst, const struct inode *src));
void generic_fillattr(struct inode *inode, struct kstat *stat);
struct timespec current_fs_time(struct super_block *sb);

// Every super block, on s_list under sb_lock; one leaves with list_del_init.
extern struct list_head super_blocks;
extern spinlock_t sb_lock;

// The inode cache.
extern spinlock_t icache_lock;
extern struct inodes_stat_t icache_counters;
void inode_init_once(void *inode);
struct inode *new_inode(struct super_block *sb);
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			   int (*set)(struct inode *, void *), void *data);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
		       void *data);
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
			      int (*test)(struct inode *, void *), void *data);
void unlock_new_inode(struct inode *inode);
void iget_failed(struct inode *inode);
struct inode *igrab(struct inode *inode);
void iput(struct inode *inode);
void __insert_inode_hash(struct inode *inode, unsigned long hashval);
void remove_inode_hash(struct inode *inode);
unsigned long iunique(struct super_block *sb, unsigned long max_reserved);
void generic_drop_inode(struct inode *inode);
void generic_delete_inode(struct inode *inode);
void clear_inode(struct inode *inode);
int invalidate_inodes(struct super_block *sb);
void inode_double_lock(struct inode *a, struct inode *b);
void inode_double_unlock(struct inode *a, struct inode *b);
unsigned long bmap(struct inode *inode, unsigned long block);
int inode_needs_sync(struct inode *inode);
void init_special_inode(struct inode *inode, unsigned short mode, u32 rdev);
void make_bad_inode(struct inode *inode);
int is_bad_inode(struct inode *inode);

// The generic file bodies of the read, write, seek and splice code.
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
ssize_t do_sync_read(struct file *filp, char *buf, size_t len, loff_t *ppos);
ssize_t do_sync_write(struct file *filp, const char *buf, size_t len, loff_t *ppos);
// Reading, writing and seeking: each call checks the file's mode, the user
// range and the position before the file's method runs.
[[nodiscard]] ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos);
[[nodiscard]] ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos);
[[nodiscard]] ssize_t vfs_readv(struct file *file, user_in<struct iovec> vec, unsigned long vlen, loff_t *pos);
[[nodiscard]] ssize_t vfs_writev(struct file *file, user_in<struct iovec> vec, unsigned long vlen, loff_t *pos);
// The segments copied in and checked, in fast when they fit; *ret_pointer
// is what the caller frees when it is not fast. The total bytes.
[[nodiscard]] ssize_t iovec_copy_check(int type, user_in<struct iovec> uvector, unsigned long nr_segs,
				       unsigned long fast_segs, struct iovec *fast, struct iovec **ret_pointer);
// The segments kept when the transfer is cut to to bytes.
unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to);
[[nodiscard]] loff_t vfs_llseek(struct file *file, loff_t offset, int origin);
loff_t default_llseek(struct file *file, loff_t offset, int origin);
loff_t generic_file_llseek_unlocked(struct file *file, loff_t offset, int origin);
loff_t no_llseek(struct file *file, loff_t offset, int origin);
ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				 unsigned int flags);
ssize_t generic_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				  unsigned int flags);
// The read-write code's seek refusal, and its range check of a transfer
// (0 reading, 1 writing): the count allowed or a negated error.
loff_t no_llseek(struct file *file, loff_t offset, int whence);
ssize_t rw_area_check(int write, struct file *file, loff_t *ppos, size_t count);
// Symbolic links kept in the page cache.
extern const struct inode_operations page_symlink_inode_operations;
[[nodiscard]] int page_symlink(struct inode *inode, const char *symname, int len);

// Path-name buffers of PATH_MAX bytes, NUL included.
#define PATH_MAX 4096
extern struct kmem_cache *names_cachep;

// Start-up: the hash table early, then the cache and its shrinker.
void inode_hash_setup_early(void);
void icache_setup(void);
void vfs_cache_setup(unsigned long mempages);
// Ownership changes; -1 leaves an id as it is.
// Attribute changes and time stamps. notify_change is the one way to change
// an inode's owner, mode, size or times; the caller holds i_mutex.
[[nodiscard]] int notify_change(struct dentry *dentry, struct iattr *attr);
[[nodiscard]] int inode_change_ok(struct inode *inode, struct iattr *attr);
[[nodiscard]] int inode_setattr(struct inode *inode, struct iattr *attr);
void touch_atime(struct vfsmount *mnt, struct dentry *dentry);
void file_update_time(struct file *file);
// The buffer layer's part in the page cache: releasing a page's buffers,
// invalidating them past an offset, and dirtying a page that has them.
int try_to_free_buffers(struct page *page);
void block_invalidatepage(struct page *page, unsigned long offset);
int __set_page_dirty_buffers(struct page *page);
// Namespace operations. The caller holds the directory's i_mutex (both,
// through lock_rename, for a rename) and looked the entry up under it.
[[nodiscard]] int vfs_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd);
[[nodiscard]] int vfs_mkdir(struct inode *dir, struct dentry *dentry, int mode);
[[nodiscard]] int vfs_mknod(struct inode *dir, struct dentry *dentry, int mode, u32 dev);
[[nodiscard]] int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname);
[[nodiscard]] int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
[[nodiscard]] int vfs_unlink(struct inode *dir, struct dentry *dentry);
[[nodiscard]] int vfs_rmdir(struct inode *dir, struct dentry *dentry);
[[nodiscard]] int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			     struct dentry *new_dentry);
// Locks both parents of a rename; returns the entry below one of them on
// the path to the other (a directory must not move into it), or null.
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);
// A chown's request under i_mutex; -1 leaves an id as it is.
[[nodiscard]] int chown_dentry(struct dentry *dentry, u32 user, u32 group);
// Writes a file back and waits: -EINVAL without an fsync operation.
[[nodiscard]] int fsync_file(struct file *file, int datasync);
// Sync calls.
[[nodiscard]] long sys_sync_file_range2(int fd, unsigned int flags, long long offset, long long nbytes);
EXTERN_C_END

static inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
