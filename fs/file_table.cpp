// Open-file records: allocation against the system-wide limit, references,
// the release sequence, and each super block's list of open files.
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/capability.h>
#include <quarn/cdev.h>
#include <quarn/eventpoll.h>
#include <quarn/file_lock.h>
#include <quarn/fsnotify.h>
#include <quarn/mount.h>
#include <quarn/panic.h>
#include <quarn/sysctl.h>
#include <quarn/errno.h>
#include <quarn/bug.h>
#include <quarn/module.h>
#include <quarn/percpu_counter.h>
#include <quarn/pid.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/slab.h>

struct files_stat_struct files_stat = {0, 0, 8192};

// Protects every super block's s_files.
static DEFINE_SPINLOCK(files_lock);

struct kmem_cache *filp_cachep;

static struct percpu_counter nr_files;

// Never 0 nor negative: a cheap reading the slots have yet to bring up
// still counts as something.
extern "C" long get_nr_files(void) { return (long)percpu_counter_read_positive(&nr_files); }

extern "C" int proc_nr_files(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			     long long *ppos)
{
	files_stat.nr_files = (int)get_nr_files();
	return proc_dointvec(table, write, filp, buffer, lenp, ppos);
}

// Files that are not written through their mount's filesystem.
static bool special_file(unsigned int mode)
{
	return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

extern "C" int get_max_files(void) { return files_stat.max_files; }

extern "C" void open_files_limit_init(unsigned long mempages)
{
	unsigned long n = mempages * 4 / 10;
	files_stat.max_files = n > 8192 ? (int)n : 8192;
	fdtable_defer_init();
	sysctl_nr_open_max = 0x7fffffc0;
	if (percpu_counter_init(&nr_files, 0) < 0)
		panic("VFS: no memory for the open-file count");
}

static void file_free_rcu(struct rcu_head *head)
{
	struct file *f = container_of(head, struct file, f_u.fu_rcuhead);
	kmem_cache_free(filp_cachep, f);
}

static void file_free(struct file *f)
{
	percpu_counter_dec(&nr_files);
	call_rcu(&f->f_u.fu_rcuhead, file_free_rcu);
}

extern "C" struct file *get_empty_filp(void)
{
	// Last count the limit message was printed for.
	static int reported;
	if (get_nr_files() >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
		// The cheap reading may be off by a batch per processor.
		if (percpu_counter_sum_positive(&nr_files) >= files_stat.max_files) {
			if (get_nr_files() > reported) {
				printk(KERN_INFO "VFS: file-max limit %d reached\n", get_max_files());
				reported = (int)get_nr_files();
			}
			return nullptr;
		}
	}
	auto *f = static_cast<struct file *>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
	if (!f)
		return nullptr;
	percpu_counter_inc(&nr_files);
	if (security_file_alloc(f) < 0) {
		file_free(f);
		return nullptr;
	}
	INIT_LIST_HEAD(&f->f_u.fu_list);
	atomic64_set(&f->f_count, 1);
	__rwlock_init(&f->f_owner.lock, "&f->f_owner.lock", nullptr);
	f->f_uid = current->fsuid;
	f->f_gid = current->fsgid;
	INIT_LIST_HEAD(&f->f_ep_links);
	__spin_lock_init(&f->f_ep_lock, "&file->f_ep_lock", nullptr);
	return f;
}

extern "C" int init_file(struct file *file, struct vfsmount *mnt, struct dentry *dentry, unsigned int mode,
			 const struct file_operations *fop)
{
	file->f_path.mnt = mntget(mnt);
	file->f_path.dentry = dentry;
	file->f_mapping = dentry->d_inode->i_mapping;
	file->f_mode = mode;
	file->f_op = fop;
	// Special files are not written through the mount's filesystem.
	if ((mode & FILE_MODE_WRITE) && !special_file(dentry->d_inode->i_mode)) {
		int error = mnt_want_write(mnt);
		WARN_ON(error);
		return error;
	}
	return 0;
}

extern "C" struct file *alloc_file(struct vfsmount *mnt, struct dentry *dentry, unsigned int mode,
				   const struct file_operations *fop)
{
	struct file *file = get_empty_filp();
	if (!file)
		return nullptr;
	(void)init_file(file, mnt, dentry, mode, fop);
	return file;
}

extern "C" void drop_file_write_access(struct file *file)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	atomic_dec(&inode->i_writecount);
	if (special_file(inode->i_mode))
		return;
	mnt_drop_write(file->f_path.mnt);
}

// The last reference is gone: undo what open and the file's users set up,
// in the order they depend on each other. May sleep.
static void __fput(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct vfsmount *mnt = file->f_path.mnt;
	struct inode *inode = dentry->d_inode;

	might_sleep();
	fsnotify_close(file);
	if (!list_empty(&file->f_ep_links))
		epoll_file_released(file);
	locks_release_file(file);
	// Off the driver's notification lists before the record goes, even
	// when the driver's release forgets to.
	if ((file->f_flags & FASYNC) && file->f_op && file->f_op->fasync)
		(void)file->f_op->fasync(-1, file, 0);
	if (file->f_op && file->f_op->release)
		(void)file->f_op->release(inode, file);
	security_file_free(file);
	if (S_ISCHR(inode->i_mode) && inode->i_cdev)
		cdev_put(inode->i_cdev);
	module_put(file->f_op ? file->f_op->owner : nullptr);
	put_pid(file->f_owner.pid);
	file_list_remove(file);
	if (file->f_mode & FILE_MODE_WRITE)
		drop_file_write_access(file);
	file->f_path.dentry = nullptr;
	file->f_path.mnt = nullptr;
	file_free(file);
	dput(dentry);
	mntput(mnt);
}

extern "C" void fput(struct file *file)
{
	if (atomic64_dec_and_test(&file->f_count))
		__fput(file);
}

extern "C" void file_put_unopened(struct file *file)
{
	if (atomic64_dec_and_test(&file->f_count)) {
		security_file_free(file);
		file_list_remove(file);
		file_free(file);
	}
}

// A reference unless the count already reached 0 (the file is being
// released and must not come back).
static bool file_get_unless_zero(struct file *file) { return atomic64_inc_not_zero(&file->f_count); }

static struct file *fcheck_files(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);
	return fd < fdt->max_fds ? rcu_dereference(fdt->fd[fd]) : nullptr;
}

extern "C" struct file *fget(unsigned int fd)
{
	struct files_struct *files = current->files;
	rcu_read_lock();
	struct file *file = fcheck_files(files, fd);
	if (file && !file_get_unless_zero(file))
		file = nullptr;
	rcu_read_unlock();
	return file;
}

// A table nobody else uses cannot lose the file during the call, so no
// reference is needed.
extern "C" struct file *fget_fast(unsigned int fd, int *fput_needed)
{
	struct files_struct *files = current->files;
	*fput_needed = 0;
	if (atomic_read(&files->count) == 1)
		return fcheck_files(files, fd);
	rcu_read_lock();
	struct file *file = fcheck_files(files, fd);
	if (file) {
		if (file_get_unless_zero(file))
			*fput_needed = 1;
		else
			file = nullptr;
	}
	rcu_read_unlock();
	return file;
}

extern "C" void file_list_move(struct file *file, struct list_head *list)
{
	if (!list)
		return;
	spin_guard g(files_lock);
	list_move(&file->f_u.fu_list, list);
}

// For walking a list of files that file_list_move put them on (a
// terminal's open files).
extern "C" void file_list_lock(void) { spin_lock(&files_lock); }
extern "C" void file_list_unlock(void) { spin_unlock(&files_lock); }

extern "C" void file_list_remove(struct file *file)
{
	spin_guard g(files_lock);
	if (!list_empty(&file->f_u.fu_list))
		list_del_init(&file->f_u.fu_list);
}

// A forced read-only remount: every regular file open for writing loses
// its write mode and gives back its write access, so that its last close
// has nothing left to give back.
extern "C" void mark_files_ro(struct super_block *sb)
{
retry:
	spin_lock(&files_lock);
	struct list_head *p;
	list_for_each(p, &sb->s_files) {
		struct file *f = list_entry(p, struct file, f_u.fu_list);
		if (!S_ISREG(f->f_path.dentry->d_inode->i_mode) || !atomic64_read(&f->f_count) ||
		    !(f->f_mode & FILE_MODE_WRITE))
			continue;
		f->f_mode &= ~FILE_MODE_WRITE;
		// The file may be closed once the lock goes: hold what it names.
		struct dentry *dentry = dget(f->f_path.dentry);
		struct vfsmount *mnt = mntget(f->f_path.mnt);
		spin_unlock(&files_lock);
		atomic_dec(&dentry->d_inode->i_writecount);
		mnt_drop_write(mnt);
		dput(dentry);
		mntput(mnt);
		goto retry;
	}
	spin_unlock(&files_lock);
}

extern "C" int files_may_remount_ro(struct super_block *sb)
{
	spin_guard g(files_lock);
	struct list_head *p;
	list_for_each(p, &sb->s_files) {
		struct file *file = list_entry(p, struct file, f_u.fu_list);
		struct inode *inode = file->f_path.dentry->d_inode;
		// An unlinked file still open would be written at its last close.
		if (inode->i_nlink == 0)
			return 0;
		if (S_ISREG(inode->i_mode) && (file->f_mode & FILE_MODE_WRITE))
			return 0;
	}
	return 1;
}
