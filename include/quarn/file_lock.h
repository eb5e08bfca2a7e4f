#pragma once
// File locks: POSIX byte ranges owned by a descriptor table, whole-file
// flock locks owned by an open file, and leases, all on one list per inode
// (i_flock: leases, then flock locks, then POSIX locks). A request that
// must wait hangs off the lock it waits for. Every list and every field
// below is guarded by the big kernel lock.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/wait.h>
#include <quarn/fs.h>
#include <quarn/fcntl.h>

struct file;
struct inode;
struct fasync_struct;
struct files_struct;
struct seq_file;
struct seq_operations;

// fl_end of a lock that runs to the end of the file.
#define LOCK_OFFSET_MAX 0x7fffffffffffffffL

// fl_flags
#define FL_POSIX 1 // byte range owned by fl_owner
#define FL_FLOCK 2 // whole file, owned by fl_file
#define FL_ACCESS 8 // look for a conflict (and wait for it) but never insert
#define FL_EXISTS 16 // an unlock that finds nothing answers -ENOENT
#define FL_LEASE 32
#define FL_CLOSE 64 // the unlock of a close
#define FL_SLEEP 128 // the caller waits for a conflicting lock

// fl_type, and the user record's l_type
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2
#define LEASE_BREAKING 16 // added to a lease being broken
// flock share modes, in fl_type and in the flock operation
#define LOCK_MAND 32
#define LOCK_READ 64
#define LOCK_WRITE 128

// flock operations
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8

// With F_GETLK, F_SETLK and F_SETLKW, the commands of the lock and flock
// slots.
#define F_CANCELLK 1029

// A lock attempt queued its request behind a conflict: sleep, then retry.
#define LOCK_DEFERRED 1

// Access kinds of locks_mandatory_area.
#define FLOCK_VERIFY_READ 1
#define FLOCK_VERIFY_WRITE 2

typedef void *fl_owner_t;

struct file_lock;

// A filesystem's hooks on its private data about a lock.
struct lock_operations {
	void (*copy_lock)(struct file_lock *dst, struct file_lock *src);
	void (*release_private)(struct file_lock *fl);
};

// A lock manager's hooks; nothing in this system sets the first three.
struct lock_manager_operations {
	int (*compare_owner)(struct file_lock *a, struct file_lock *b);
	void (*notify)(struct file_lock *waiter); // in place of the wake-up
	int (*grant)(struct file_lock *fl, struct file_lock *conf, int result);
	void (*copy_lock)(struct file_lock *dst, struct file_lock *src);
	void (*release_private)(struct file_lock *fl);
	void (*break_notify)(struct file_lock *lease);
	int (*is_mine)(struct file_lock *lease, struct file_lock *request);
	int (*change)(struct file_lock **before, int type);
};

struct file_lock {
	// On an inserted lock: the next on the inode. On a waiting request:
	// the lock it waits for, null once unblocked.
	struct file_lock *fl_next;
	struct list_head fl_link; // on locks_active_list or locks_blocked_list
	struct list_head fl_block; // a lock: its waiters; a waiter: its link there
	fl_owner_t fl_owner; // the files_struct of a POSIX lock or lease
	u8 fl_flags;
	u8 fl_type;
	int fl_pid; // thread-group id of the setter
	struct pid *fl_nspid; // counted, while inserted
	wait_queue_head_t fl_wait; // where a blocked request sleeps
	struct file *fl_file;
	loff_t fl_start, fl_end; // inclusive
	struct fasync_struct *fl_fasync; // a lease holder's SIGIO list
	unsigned long fl_break_time; // jiffies; 0: none
	const struct lock_operations *fl_ops;
	const struct lock_manager_operations *fl_lmops;
	union {
		void *fl_private[4]; // a filesystem's room; unused here
	} fl_u;
};

// The fcntl lock record, as user programs lay it out.
struct flock {
	short l_type;
	short l_whence;
	loff_t l_start;
	loff_t l_len;
	int l_pid;
};
static_assert(sizeof(struct flock) == 32);
static_assert(__builtin_offsetof(struct flock, l_whence) == 2);
static_assert(__builtin_offsetof(struct flock, l_start) == 8);
static_assert(__builtin_offsetof(struct flock, l_len) == 16);
static_assert(__builtin_offsetof(struct flock, l_pid) == 24);

EXTERN_C_BEGIN
extern struct kmem_cache *filelock_cache; // "file_lock_cache", made by the VFS start-up
extern struct list_head locks_active_list; // every inserted lock, newest first
extern struct list_head locks_blocked_list; // every blocked POSIX request
// The /proc/locks file: its sequence and its operations, to be registered
// as "locks" once the /proc tree lands.
extern const struct seq_operations locks_seq_operations;
extern const struct file_operations proc_locks_operations;

void locks_init_lock(struct file_lock *fl);
// The cache's constructor: locks_init_lock on every new object.
void locks_cache_ctor(void *obj);
struct file_lock *locks_alloc_lock(void);
void locks_free_lock(struct file_lock *fl);
void __locks_copy_lock(struct file_lock *dst, const struct file_lock *src);
void locks_copy_lock(struct file_lock *dst, struct file_lock *src);

// The request a user record (already copied in) describes: 0 or -EINVAL,
// -EOVERFLOW. Internal to the lock code.
[[nodiscard]] int flock_record_to_lock(struct file *file, struct file_lock *fl, const struct flock *l);

void posix_test_lock(struct file *file, struct file_lock *fl);
[[nodiscard]] int posix_lock_file(struct file *file, struct file_lock *fl, struct file_lock *conflock);
[[nodiscard]] int posix_lock_file_wait(struct file *file, struct file_lock *fl);
[[nodiscard]] int posix_unblock_lock(struct file *file, struct file_lock *waiter);
[[nodiscard]] int vfs_test_lock(struct file *file, struct file_lock *fl);
[[nodiscard]] int vfs_lock_file(struct file *file, unsigned int cmd, struct file_lock *fl, struct file_lock *conf);
[[nodiscard]] int vfs_cancel_lock(struct file *file, struct file_lock *fl);
[[nodiscard]] int flock_lock_file_wait(struct file *file, struct file_lock *fl);
int lock_may_read(struct inode *inode, loff_t start, unsigned long len);
int lock_may_write(struct inode *inode, loff_t start, unsigned long len);

// F_GETLK, and F_SETLK/F_SETLKW on descriptor fd; lock is a user address.
[[nodiscard]] int lock_query(struct file *file, struct flock *lock);
[[nodiscard]] int lock_set(unsigned int fd, struct file *file, unsigned int cmd, struct flock *lock);
// The names the fcntl code calls them by.
[[nodiscard]] int fcntl_getlk(struct file *file, struct flock *lock);
[[nodiscard]] int fcntl_setlk(unsigned int fd, struct file *file, unsigned int cmd, struct flock *lock);

// At every close of a descriptor: the owner's POSIX locks on the file go.
void locks_remove_posix(struct file *file, struct files_struct *owner);
// At the final release of a file: its flock locks and leases go.
void locks_release_file(struct file *file);
void locks_remove_flock(struct file *file);

// -EAGAIN when another owner holds a POSIX lock on the inode, else 0.
[[nodiscard]] int locks_mandatory_check(struct inode *inode);
[[nodiscard]] int locks_mandatory_locked(struct inode *inode);
// Waits (unless file is non-blocking) for the range to be free of other
// owners' conflicting POSIX locks: 0, -EAGAIN, -EDEADLK or -ERESTARTSYS.
[[nodiscard]] int locks_mandatory_area(int read_write, struct inode *inode, struct file *file, loff_t offset,
				       size_t count);

// Leases (their own code later): what the lock code calls of them.
[[nodiscard]] int lease_modify(struct file_lock **before, int arg);
// Breaks the leases that conflict with an open of the given (converted)
// mode (FILE_MODE_WRITE, O_NONBLOCK); may wait for their holders.
[[nodiscard]] int __break_lease(struct inode *inode, unsigned int mode);
// F_SETLEASE and F_GETLEASE.
[[nodiscard]] int lease_set(unsigned int fd, struct file *file, long arg);
[[nodiscard]] int lease_query(struct file *file);
// The modification time a client should see; nothing calls it yet.
void lease_get_mtime(struct inode *inode, struct timespec *time);
EXTERN_C_END

// Mandatory locking is in force: a mount that allows it, and set-group-id
// without group execute.
static inline int mandatory_lock(struct inode *inode)
{
	return (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

static inline int locks_verify_locked(struct inode *inode)
{
	return mandatory_lock(inode) ? locks_mandatory_locked(inode) : 0;
}

static inline int locks_verify_area(int read_write, struct inode *inode, struct file *file, loff_t offset,
				    size_t count)
{
	if (inode->i_flock && mandatory_lock(inode))
		return locks_mandatory_area(read_write, inode, file, offset, count);
	return 0;
}

// A size change writes over the bytes between the old and the new size.
static inline int locks_verify_truncate(struct inode *inode, struct file *file, loff_t size)
{
	if (!inode->i_flock || !mandatory_lock(inode))
		return 0;
	loff_t from = size < inode->i_size ? size : inode->i_size;
	loff_t to = size < inode->i_size ? inode->i_size : size;
	return locks_mandatory_area(FLOCK_VERIFY_WRITE, inode, file, from, (size_t)(to - from));
}
