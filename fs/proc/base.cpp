// Process directories: /proc/<pid>, /proc/<pid>/task/<tid> and /proc/self,
// made on demand from row tables and the live task lists.
#include <quarn/proc_fs.h>
#include <quarn/sched_debug.h>
#include <quarn/binfmts.h>
#include <quarn/capability.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs_struct.h>
#include <quarn/gfp.h>
#include <quarn/kallsyms.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/mnt_namespace.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/nsproxy.h>
#include <quarn/path.h>
#include <asm/syscalls.h>
#include <quarn/ktime.h>
#include <quarn/oom.h>
#include <quarn/pid.h>
#include <quarn/pid_namespace.h>
#include <quarn/poll.h>
#include <quarn/ptrace.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/seq_file.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>
#include <asm/page.h>
#include <asm/processor.h>
#include "internal.h"

// The largest process id plus the first process position.
#define PROC_PID_END (4194304 + PROC_FIRST_PROCESS_ENTRY + 1)
// Small control files look at most at this many bytes of a write.
#define PROC_NUMBUF 12

// One row of a process directory, from which proc_pident_instantiate fills a new inode. The
// callback is a union, so the row's operations decide which member may be called.
struct pid_entry {
	const char *name;
	int name_length;
	unsigned int mode;
	const struct inode_operations *inode_ops;
	const struct file_operations *file_ops;
	union proc_op callback;
};

// The length comes from sizeof, so NAME must be a string literal: "stat" occupies five bytes and
// gives 4.
#define NOD(NAME, MODE, IOP, FOP, OP) {NAME, sizeof(NAME) - 1, MODE, IOP, FOP, OP}
#define DIR(NAME, MODE, IOP, FOP) NOD(NAME, S_IFDIR | (MODE), IOP, FOP, {})
// This macro and the next ones pair each callback member with the operations that call it. A row
// that mixed them would call through the wrong union member.
#define LNK(NAME, GET) NOD(NAME, S_IFLNK | 0777, &proc_pid_link_inode_operations, nullptr, {.proc_get_link = GET})
#define REG(NAME, MODE, FOP) NOD(NAME, S_IFREG | (MODE), nullptr, FOP, {})
#define INF(NAME, MODE, READ) \
	NOD(NAME, S_IFREG | (MODE), nullptr, &proc_info_file_operations, {.proc_read = READ})
#define ONE(NAME, MODE, SHOW) \
	NOD(NAME, S_IFREG | (MODE), nullptr, &proc_single_file_operations, {.proc_show = SHOW})

// The inode holds a pid rather than a task, so it can outlive the process. The result is null once
// the task is gone; otherwise it carries a reference that the caller must drop with
// put_task_struct.
extern "C" struct task_struct *get_proc_task(struct inode *inode)
{
	return get_pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
}

extern "C" struct pid_namespace *proc_sb_ns(struct super_block *sb) { return (struct pid_namespace *)sb->s_fs_info; }

// Owner rule: a dumpable task's files are its own, the others root's.
static void proc_pid_set_owner(struct inode *inode, struct task_struct *task)
{
	bool dumpable = task->mm && mm_get_dumpable(task->mm) == 1;
	// The mode test is for equality: a directory with exactly 0555 shows the task's ids even when
	// the task is not dumpable, while an fd directory with 0500 does not.
	if (dumpable || (inode->i_mode == (S_IFDIR | 0555))) {
		inode->i_uid = task->euid;
		inode->i_gid = task->egid;
	} else {
		inode->i_uid = 0;
		inode->i_gid = 0;
	}
}

// The common start of the per-task inodes: times, default operations and a pid reference. The
// caller still has to set i_mode and its own operations. Null means that no inode was available or
// that the task had already lost its pid.
static struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
	inode->i_op = &proc_pid_attr_inode_operations;
	struct proc_inode *ei = PROC_I(inode);
	ei->pid = get_task_pid(task, PIDTYPE_PID);
	if (!ei->pid) {
		iput(inode);
		return nullptr;
	}
	inode->i_uid = 0;
	inode->i_gid = 0;
	// The mode is not set yet, so only the dumpable half of the owner rule can apply here; the
	// callers' revalidation after they set the mode completes it.
	if (task->mm && mm_get_dumpable(task->mm) == 1) {
		inode->i_uid = task->euid;
		inode->i_gid = task->egid;
	}
	security_task_to_inode(task, inode);
	return inode;
}

// Called for a cached dentry and also directly at the end of instantiation. It returns 0 when the
// task is gone, which makes the dentry invalid. Otherwise it refreshes the owner, since the task's
// ids and its dumpable state can change while the dentry is cached.
static int pid_revalidate(struct dentry *dentry, struct nameidata *nd)
{
	struct inode *inode = dentry->d_inode;
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return 0;
	proc_pid_set_owner(inode, task);
	inode->i_mode &= ~(S_ISUID | S_ISGID);
	security_task_to_inode(task, inode);
	put_task_struct(task);
	return 1;
}

// A dentry whose task is gone is never kept after its last use.
static int pid_delete_dentry(struct dentry *dentry)
{
	struct pid *pid = PROC_I(dentry->d_inode)->pid;
	// Non-zero asks the dentry cache not to keep the entry.
	return !pid || !pid_task(pid, PIDTYPE_PID);
}

static const struct dentry_operations pid_dentry_operations = {
	.d_revalidate = pid_revalidate,
	.d_delete = pid_delete_dentry,
};

// Mode bits come from the row tables and cannot be changed; other attributes pass the usual inode
// checks.
extern "C" int proc_pid_setattr(struct dentry *dentry, struct iattr *attr)
{
	if (attr->ia_valid & IATTR_MODE)
		return -EPERM;
	struct inode *inode = dentry->d_inode;
	if (int err = inode_change_ok(inode, attr); err)
		return err;
	return inode_setattr(inode, attr);
}

const struct inode_operations proc_pid_attr_inode_operations = {
	.setattr = proc_pid_setattr,
};

// Computes the owner from the live task instead of relying on the ids stored in the inode, and
// falls back to root when the task is gone. The condition mirrors proc_pid_set_owner, so the two
// must be changed together.
static int proc_pid_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	stat->uid = 0;
	stat->gid = 0;
	// The task is used only inside this section, so RCU is enough and no reference is taken.
	rcu_read_lock();
	if (struct task_struct *task = pid_task(PROC_I(inode)->pid, PIDTYPE_PID)) {
		if ((inode->i_mode == (S_IFDIR | 0555)) || (task->mm && mm_get_dumpable(task->mm) == 1)) {
			stat->uid = task->euid;
			stat->gid = task->egid;
		}
	}
	rcu_read_unlock();
	return 0;
}

// The instantiation of one row or directory; 0 or a negated error.
typedef int instantiate_t(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr);

// Emits one name of a per-process listing, making its dentry when absent.
static int proc_fill_cache(struct file *filp, void *dirent, filldir_t filldir, const char *name, int len,
			   instantiate_t *instantiate, struct task_struct *task, const void *ptr)
{
	struct dentry *dir = filp->f_path.dentry;
	struct qstr qname = {full_name_hash((const unsigned char *)name, (unsigned int)len), (u32)len,
			     (const unsigned char *)name};
	u64 ino = 0;
	unsigned int type = 0;
	// Using or creating the real dentry lets the listing report the inode number and type that a
	// lookup of the name would find.
	struct dentry *child = d_lookup(dir, &qname);
	if (!child) {
		struct dentry *fresh = d_alloc(dir, &qname);
		if (fresh) {
			// On success the reference on fresh passes to child and is dropped below; on failure
			// it is dropped at once.
			if (instantiate(dir->d_inode, fresh, task, ptr) == 0)
				child = fresh;
			else
				dput(fresh);
		}
	}
	if (child && child->d_inode) {
		ino = child->d_inode->i_ino;
		// The file type sits above the twelve permission bits: a directory's 0040000 becomes 4,
		// the value that directory entries use.
		type = child->d_inode->i_mode >> 12;
	}
	dput(child);
	// A failed instantiation does not end the listing. The name is still given out, with type 0
	// and an inode number from the cache or, failing that, 1, because readers commonly take 0 for
	// an empty slot.
	if (!ino)
		ino = find_inode_number(dir, &qname);
	if (!ino)
		ino = 1;
	return filldir(dirent, name, len, filp->f_pos, ino, type);
}

static int proc_pident_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
				   const void *ptr)
{
	const auto *p = (const struct pid_entry *)ptr;
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	inode->i_mode = (unsigned short)p->mode;
	// Two links are the directory's own name and its "." entry.
	if (S_ISDIR(inode->i_mode))
		inode->i_nlink = 2;
	if (S_ISLNK(inode->i_mode))
		inode->i_size = 64;
	if (p->inode_ops)
		inode->i_op = p->inode_ops;
	if (p->file_ops)
		inode->i_fop = p->file_ops;
	// The callback and operations must be in place before d_add, since from then on other lookups
	// can find the dentry and use its inode.
	PROC_I(inode)->callback = p->callback;
	dentry->d_op = &pid_dentry_operations;
	d_add(dentry, inode);
	// The task may have exited while the inode was being built, so it is checked once more; the
	// same call sets the final owner.
	return pid_revalidate(dentry, nullptr) ? 0 : -EINVAL;
}

// Searches the table from its start and stops at the first match. Null means success with the
// dentry passed in; failures come back as an error pointer, -ENOENT for an unknown name or a task
// that is gone.
static struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry, const struct pid_entry *ents,
					 unsigned int nents)
{
	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return (struct dentry *)ERR_PTR(-ENOENT);
	int error = -ENOENT;
	for (unsigned int i = 0; i < nents; i++) {
		const struct pid_entry *p = &ents[i];
		// Comparing lengths first keeps "stat" from matching "statm" and bounds the memcmp.
		if ((u32)p->name_length == dentry->d_name.len &&
		    !memcmp(dentry->d_name.name, p->name, (size_t)p->name_length)) {
			error = proc_pident_instantiate(dir, dentry, task, p);
			break;
		}
	}
	put_task_struct(task);
	return error ? (struct dentry *)ERR_PTR(error) : nullptr;
}

// Positions 0 and 1 belong to the two dot entries. The position moves only after filldir accepts
// an entry, so a refused one is offered again on the next call. Returns 1 once both are done and 0
// when the buffer is full.
static int proc_dots(struct file *filp, void *dirent, filldir_t filldir)
{
	struct dentry *dentry = filp->f_path.dentry;
	if (filp->f_pos == 0) {
		if (filldir(dirent, ".", 1, 0, dentry->d_inode->i_ino, S_IFDIR >> 12) < 0)
			return 0;
		filp->f_pos++;
	}
	if (filp->f_pos == 1) {
		if (filldir(dirent, "..", 2, 1, dentry->d_parent->d_inode->i_ino, S_IFDIR >> 12) < 0)
			return 0;
		filp->f_pos++;
	}
	return 1;
}

static int proc_pident_readdir(struct file *filp, void *dirent, filldir_t filldir, const struct pid_entry *ents,
			       unsigned int nents)
{
	struct task_struct *task = get_proc_task(filp->f_path.dentry->d_inode);
	if (!task)
		return -ENOENT;
	int ret = 0;
	if (proc_dots(filp, dirent, filldir)) {
		ret = 1;
		// Row 0 is at position 2, so position 5 resumes at row 3. A position past the last row
		// simply skips the loop.
		for (unsigned long i = (unsigned long)filp->f_pos - 2; i < nents; i++) {
			const struct pid_entry *p = &ents[i];
			if (proc_fill_cache(filp, dirent, filldir, p->name, p->name_length, proc_pident_instantiate,
					    task, p) < 0) {
				// A return of 0 means that the caller's buffer filled up; 1 means that the table
				// is finished.
				ret = 0;
				break;
			}
			filp->f_pos++;
		}
	}
	put_task_struct(task);
	return ret;
}

// Info rows: the callback fills one page, served by position.
static ssize_t proc_info_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	ssize_t length;
	// With 4 KiB pages one read returns at most 3072 bytes. Longer text takes several reads, and
	// each runs the callback again, so the parts may come from different moments.
	if (count > PAGE_SIZE - 1024)
		count = PAGE_SIZE - 1024;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page) {
		length = -ENOMEM;
	} else {
		// A negative result is passed on as the error; otherwise it is the number of bytes that
		// the callback put in the page.
		length = PROC_I(inode)->callback.proc_read(task, page);
		if (length >= 0)
			length = simple_read_from_buffer(buf, count, ppos, page, (size_t)length);
		free_page((unsigned long)page);
	}
	put_task_struct(task);
	return length;
}

const struct file_operations proc_info_file_operations = {
	.read = proc_info_read,
};

// Looks up the task on each show rather than at open, so a file opened before the task exited
// answers -ESRCH afterwards. The inode in m->priv was put there by proc_single_open.
static int proc_single_show(struct seq_file *m, void *v)
{
	struct inode *inode = (struct inode *)m->priv;
	struct pid *pid = PROC_I(inode)->pid;
	struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
	if (!task)
		return -ESRCH;
	int ret = PROC_I(inode)->callback.proc_show(m, proc_sb_ns(inode->i_sb), pid, task);
	put_task_struct(task);
	return ret;
}

static int proc_single_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, proc_single_show, inode);
}

const struct file_operations proc_single_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_single_open,
	.release = single_release,
};

// Links: only a reader that may inspect the task follows them.
static bool proc_fd_access_allowed(struct inode *inode)
{
	// A task that is gone counts as a refusal, so both link operations then report -EACCES.
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return false;
	bool allowed = ptrace_may_access(task, PTRACE_MODE_READ);
	put_task_struct(task);
	return allowed;
}

// Jumps straight to the object instead of walking a path as text. The path held so far is released
// first, and the callback fills in the new one with its own references. ERR_PTR(0) is null, which
// means success.
static void *proc_pid_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	struct inode *inode = dentry->d_inode;
	int error = -EACCES;
	path_put(&nd->path);
	if (proc_fd_access_allowed(inode))
		error = PROC_I(inode)->callback.proc_get_link(inode, &nd->path);
	nd->last_type = COMPONENT_BIND;
	return ERR_PTR(error);
}

// Produces text for display only, while following the link uses the path itself.
static int proc_pid_readlink(struct dentry *dentry, user_out<char> buffer, int buflen)
{
	struct inode *inode = dentry->d_inode;
	if (!proc_fd_access_allowed(inode))
		return -EACCES;
	struct path path;
	// On success the callback leaves a counted path, which the path_put at the end balances, also
	// when no page could be had.
	if (int err = PROC_I(inode)->callback.proc_get_link(inode, &path); err)
		return err;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	int error = -ENOMEM;
	if (page) {
		char *pathname = d_path(&path, page, PAGE_SIZE);
		error = (int)PTR_ERR(pathname);
		if (!IS_ERR(pathname)) {
			// d_path builds the string at the end of the page with its terminator in the last
			// byte, so the length follows from the start pointer: "/bin" begins five bytes before
			// the end and gives 4.
			int len = (int)(page + PAGE_SIZE - 1 - pathname);
			// A short buffer cuts the text, and no terminator is copied.
			if (len > buflen)
				len = buflen;
			error = copy_to(buffer, pathname, (unsigned long)len) ? -EFAULT : len;
		}
		free_page((unsigned long)page);
	}
	path_put(&path);
	return error;
}

const struct inode_operations proc_pid_link_inode_operations = {
	.readlink = proc_pid_readlink,
	.follow_link = proc_pid_follow_link,
	.setattr = proc_pid_setattr,
};

// Serves both cwd and root. alloc_lock keeps task->fs in place, and fs->lock keeps mount and
// dentry a matching pair. The references are taken before either lock is released, so a directory
// change cannot free the path first. A task without an fs_struct gives -ENOENT.
static int proc_task_fs_link(struct inode *inode, struct path *path, bool root)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	int result = -ENOENT;
	spin_lock(&task->alloc_lock);
	if (struct fs_struct *fs = task->fs) {
		read_lock(&fs->lock);
		*path = root ? fs->root : fs->pwd;
		path_get(path);
		read_unlock(&fs->lock);
		result = 0;
	}
	spin_unlock(&task->alloc_lock);
	put_task_struct(task);
	return result;
}

static int proc_cwd_link(struct inode *inode, struct path *path) { return proc_task_fs_link(inode, path, false); }
static int proc_root_link(struct inode *inode, struct path *path) { return proc_task_fs_link(inode, path, true); }

static int proc_exe_link(struct inode *inode, struct path *path)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	// The reference on the address space is enough from here, so the task can be released first.
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return -ENOENT;
	struct file *exe = mm_exe_file_get(mm);
	mmput(mm);
	if (!exe)
		return -ENOENT;
	*path = exe->f_path;
	// The path needs its own references before fput, which may drop the last one on the file.
	path_get(path);
	fput(exe);
	return 0;
}

// Fills the page with the argument area as it stands in the task's memory, zero separators
// included. A task without an address space gives an empty file.
static int proc_pid_cmdline(struct task_struct *task, char *buffer)
{
	struct mm_struct *mm = get_task_mm(task);
	if (!mm)
		return 0;
	int res = 0;
	if (mm->arg_end) {
		unsigned long len = mm->arg_end - mm->arg_start;
		// Longer command lines are cut to one page.
		if (len > PAGE_SIZE)
			len = PAGE_SIZE;
		res = task_access_memory(task, mm->arg_start, buffer, (int)len, 0);
		// A rewritten argument area may run on into the environment.
		if (res > 0 && buffer[res - 1] != '\0' && len < PAGE_SIZE) {
			// The last byte is no longer zero, so the area was overwritten. A zero further inside
			// ends the text there. Without one, reading goes on from env_start into the rest of
			// the page and stops at the first zero: 20 bytes of arguments followed by one more
			// character and a zero give 21.
			len = strnlen(buffer, (size_t)res);
			if (len < (unsigned long)res) {
				res = (int)len;
			} else {
				len = mm->env_end - mm->env_start;
				if (len > PAGE_SIZE - (unsigned long)res)
					len = PAGE_SIZE - (unsigned long)res;
				res += task_access_memory(task, mm->env_start, buffer + res, (int)len, 0);
				res = (int)strnlen(buffer, (size_t)res);
			}
		}
	}
	mmput(mm);
	return res;
}

static int proc_pid_auxv(struct task_struct *task, char *buffer)
{
	struct mm_struct *mm = get_task_mm(task);
	if (!mm)
		return 0;
	unsigned int nwords = 0;
	// Entries are pairs of id and value, and the pair with id 0 that ends the vector is counted
	// too: three entries plus the end make 8 words, or 64 bytes when a word has 8. The first bound
	// stops the walk if no end is found.
	do {
		nwords += 2;
	} while (nwords < MM_SAVED_AUXV_WORDS && mm->saved_auxv[nwords - 2] != 0);
	int res = (int)(nwords * sizeof(mm->saved_auxv[0]));
	if (res > (int)PAGE_SIZE)
		res = PAGE_SIZE;
	memcpy(buffer, mm->saved_auxv, (size_t)res);
	mmput(mm);
	return res;
}

// A null unit leaves the last column empty.
struct limit_names {
	const char *name;
	const char *unit;
};

// Entry i names limit i of the task's rlim array, so the order must follow the RLIMIT numbers.
static const struct limit_names lnames[RLIM_NLIMITS] = {
	{"Max cpu time", "ms"},
	{"Max file size", "bytes"},
	{"Max data size", "bytes"},
	{"Max stack size", "bytes"},
	{"Max core file size", "bytes"},
	{"Max resident set", "bytes"},
	{"Max processes", "processes"},
	{"Max open files", "files"},
	{"Max locked memory", "bytes"},
	{"Max address space", "bytes"},
	{"Max file locks", "locks"},
	{"Max pending signals", "signals"},
	{"Max msgqueue size", "bytes"},
	{"Max nice priority", nullptr},
	{"Max realtime priority", nullptr},
	{"Max realtime timeout", "us"},
};

// Copies the limits under the signal lock so that they belong together, then formats without it. A
// row with a unit takes 79 bytes, 25 + 20 + 20 + 10 plus three spaces and a newline, so the header
// and the sixteen rows stay well within the page.
static int proc_pid_limits(struct task_struct *task, char *buffer)
{
	struct rlimit rlim[RLIM_NLIMITS];
	unsigned long flags;
	if (!lock_task_sighand(task, &flags))
		return 0;
	memcpy(rlim, task->signal->rlim, sizeof(rlim));
	unlock_task_sighand(task, &flags);

	int count = sprintf(buffer, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
	for (int i = 0; i < RLIM_NLIMITS; i++) {
		count += sprintf(&buffer[count], "%-25s ", lnames[i].name);
		unsigned long v[2] = {rlim[i].rlim_cur, rlim[i].rlim_max};
		for (unsigned long x : v) {
			if (x == RLIM_INFINITY)
				count += sprintf(&buffer[count], "%-20s ", "unlimited");
			else
				count += sprintf(&buffer[count], "%-20lu ", x);
		}
		if (lnames[i].unit)
			count += sprintf(&buffer[count], "%-10s\n", lnames[i].unit);
		else
			count += sprintf(&buffer[count], "\n");
	}
	return count;
}

// A symbol name is shown to any reader. Without one, the raw number goes only to a reader who may
// inspect the task, and others get an empty file.
static int proc_pid_wchan(struct task_struct *task, char *buffer)
{
	unsigned long wchan = get_wchan(task);
	char symname[KSYM_NAME_LEN];
	if (lookup_symbol_name(wchan, symname) < 0) {
		if (!ptrace_may_access(task, PTRACE_MODE_READ))
			return 0;
		return sprintf(buffer, "%lu", wchan);
	}
	return sprintf(buffer, "%s", symname);
}

// mounts, mountinfo and mountstats: a sequence over the task's namespace.
struct proc_mounts {
	struct mounts_table m; // first: the sequence's show routines read it
	// The namespace's change count that this open file last saw; mounts_poll compares and updates
	// it.
	int event;
};

// Fixes the namespace and the root directory at open time. The open file keeps listing that
// namespace even if the task later exits or changes its root.
static int mounts_open_common(struct inode *inode, struct file *file, const struct seq_operations *op)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -EINVAL;
	struct mnt_namespace *ns = nullptr;
	struct path root = {};
	// Both pointers belong to the task and may be cleared as it exits, so references are taken
	// before the lock is dropped.
	spin_lock(&task->alloc_lock);
	if (task->nsproxy && task->nsproxy->mnt_ns) {
		ns = task->nsproxy->mnt_ns;
		atomic_inc(&ns->count);
	}
	if (ns && task->fs) {
		read_lock(&task->fs->lock);
		root = task->fs->root;
		path_get(&root);
		read_unlock(&task->fs->lock);
	}
	spin_unlock(&task->alloc_lock);
	put_task_struct(task);
	if (!ns)
		return -EINVAL;
	// A null mount means that the task had no fs_struct. Only the namespace reference was taken
	// then, so only that is returned.
	if (!root.mnt) {
		put_mnt_ns(ns);
		return -EINVAL;
	}
	auto *p = (struct proc_mounts *)kmalloc(sizeof(struct proc_mounts), GFP_KERNEL);
	int ret = -ENOMEM;
	if (p) {
		p->m.ns = ns;
		p->m.root_mnt = root.mnt;
		p->m.root = root.dentry;
		p->event = ns->event;
		// seq_open stores the seq_file in private_data, so priv can be set only after it succeeds.
		// From then on p and both references belong to the open file, and mounts_release gives
		// them back.
		ret = seq_open(file, op);
		if (!ret) {
			((struct seq_file *)file->private_data)->priv = p;
			return 0;
		}
		kfree(p);
	}
	// Reached only on failure, with both references still held here.
	path_put(&root);
	put_mnt_ns(ns);
	return ret;
}

// Undoes mounts_open_common. seq_release comes last because p is found through the seq_file that
// it frees.
static int mounts_release(struct inode *inode, struct file *file)
{
	auto *p = (struct proc_mounts *)((struct seq_file *)file->private_data)->priv;
	struct path root = {p->m.root_mnt, p->m.root};
	path_put(&root);
	put_mnt_ns(p->m.ns);
	kfree(p);
	return seq_release(inode, file);
}

// Registers on the namespace's wait queue before comparing, so a change that arrives in between is
// not missed. POLLERR here reports a changed mount table.
static unsigned int mounts_poll(struct file *file, struct poll_table_struct *wait)
{
	auto *p = (struct proc_mounts *)((struct seq_file *)file->private_data)->priv;
	struct mnt_namespace *ns = p->m.ns;
	unsigned int res = 0;
	poll_wait(file, &ns->poll, wait);
	// The lock makes compare and update one step, so a change is reported once to each open file.
	spin_lock(&vfsmount_lock);
	if (p->event != ns->event) {
		p->event = ns->event;
		res = POLLERR;
	}
	spin_unlock(&vfsmount_lock);
	return res;
}

static int mounts_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, &mounts_op); }
static int mountinfo_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, &mountinfo_op);
}
static int mountstats_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, &mountstats_op);
}

static const struct file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_poll,
	.open = mounts_open,
	.release = mounts_release,
};
static const struct file_operations proc_mountinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_poll,
	.open = mountinfo_open,
	.release = mounts_release,
};
static const struct file_operations proc_mountstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mountstats_open,
	.release = mounts_release,
};

// Copies at most PROC_NUMBUF bytes of a small control write, terminated.
static int proc_copy_number(char *buffer, const char *buf, size_t count)
{
	// The buffer needs 13 bytes, one more than PROC_NUMBUF, so that a full 12-byte copy is still
	// followed by a zero. The return value is the shortened count, not the caller's.
	memset(buffer, 0, PROC_NUMBUF + 1);
	if (count > PROC_NUMBUF)
		count = PROC_NUMBUF;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	return (int)count;
}

// The small text of a per-task value, served by position.
static ssize_t proc_task_value_read(struct file *file, char *buf, size_t count, loff_t *ppos, const char *fmt,
				    long (*get)(struct task_struct *task))
{
	// fmt must take a long. Both callers pass values stored through a cast to u8 or s8, so the
	// longest text is "-128" and a newline, well within the buffer.
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	char buffer[PROC_NUMBUF];
	size_t len = (size_t)snprintf(buffer, sizeof(buffer), fmt, get(task));
	put_task_struct(task);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

// A small control write: the number parsed with automatic base from at
// most PROC_NUMBUF bytes, with one newline after it consumed.
struct proc_number {
	long value;
	long used; // bytes consumed, 0 when no digit was found
};

static int proc_parse_number(const char *buf, size_t count, struct proc_number *n, bool is_signed)
{
	char buffer[PROC_NUMBUF + 1];
	if (int err = proc_copy_number(buffer, buf, count); err < 0)
		return err;
	char *end;
	// Base 0 lets the prefix choose the base: 0x1f, 037 and 31 all give 31.
	n->value = is_signed ? simple_strtol(buffer, &end, 0) : (long)simple_strtoul(buffer, &end, 0);
	// A newline counts only after a number, so "12" with a newline gives used 3, while a lone
	// newline leaves it 0.
	if (end != buffer && *end == '\n')
		end++;
	n->used = end - buffer;
	return 0;
}

static long task_fault_notify(struct task_struct *task) { return task->fault_notify; }

static ssize_t fault_notify_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	return proc_task_value_read(file, buf, count, ppos, "%lu\n", task_fault_notify);
}

static ssize_t fault_notify_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct proc_number n;
	if (int err = proc_parse_number(buf, count, &n, true); err)
		return err;
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	task->fault_notify = (u8)n.value;
	put_task_struct(task);
	// Returns the bytes consumed rather than count: writing "5 7" reports 1.
	return n.used ? n.used : -EIO;
}

static const struct file_operations proc_fault_notify_operations = {
	.read = fault_notify_read,
	.write = fault_notify_write,
};

// Each read starts again from the beginning: readers sample the times.
static ssize_t times_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	char buffer[48];
	// Two 64-bit numbers have at most 20 digits each, so with the space and the terminator 42 of
	// the 48 bytes are used.
	size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%llu %llu", (unsigned long long)task->utime,
				      (unsigned long long)task->stime);
	put_task_struct(task);
	*ppos = 0;
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t times_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	char buffer[PROC_NUMBUF + 1];
	int copied = proc_copy_number(buffer, buf, count);
	if (copied < 0)
		return copied;
	long long t[2];
	// One number changes utime alone; a second also changes stime. Each may be decimal, octal or
	// hexadecimal, and both must fit in the 12 bytes kept from the write.
	int n = sscanf(buffer, "%lli %lli", &t[0], &t[1]);
	if (n < 1)
		return -EIO;
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	task->utime = (u64)t[0];
	if (n > 1)
		task->stime = (u64)t[1];
	put_task_struct(task);
	return copied;
}

static const struct file_operations proc_times_operations = {
	.read = times_read,
	.write = times_write,
};

static long task_oom_adj(struct task_struct *task) { return task->oomkilladj; }

static ssize_t oom_adjust_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	return proc_task_value_read(file, buf, count, ppos, "%li\n", task_oom_adj);
}

static ssize_t oom_adjust_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct proc_number n;
	if (int err = proc_parse_number(buf, count, &n, true); err)
		return err;
	// Accepts -16 to 15, and -17 as the one value outside that range; 16 and -18 are refused.
	if ((n.value < -16 || n.value > 15) && n.value != -17)
		return -EINVAL;
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	// Raising the value is open to whoever may write the file, while lowering it needs the
	// capability: going from 5 to 8 passes without it, 5 to 3 does not.
	if (n.value < task->oomkilladj && !capable(CAP_SYS_RESOURCE)) {
		put_task_struct(task);
		return -EACCES;
	}
	task->oomkilladj = (s8)n.value;
	put_task_struct(task);
	return n.used ? n.used : -EIO;
}

// "sched": the scheduler's statistics of the task; any write resets them.
static int sched_show(struct seq_file *m, void *)
{
	struct task_struct *task = get_proc_task((struct inode *)m->priv);
	if (!task)
		return -ESRCH;
	proc_sched_show_task(task, m);
	put_task_struct(task);
	return 0;
}
static int sched_open(struct inode *inode, struct file *filp) { return single_open(filp, sched_show, inode); }
// The written bytes are never read. Returning the full count tells the writer that everything was
// taken.
static ssize_t sched_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	proc_sched_set_task(task);
	put_task_struct(task);
	return (ssize_t)count;
}
static const struct file_operations proc_pid_sched_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = sched_write,
	.open = sched_open,
	.release = single_release,
};

static const struct file_operations proc_oom_adjust_operations = {
	.read = oom_adjust_read,
	.write = oom_adjust_write,
};

static ssize_t coredump_filter_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return 0;
	char buffer[PROC_NUMBUF];
	// The filter is held in bits 2 to 6 of mm_flags: 0x8c shifted by two is 0x23, and the mask
	// leaves 3, printed as 00000003.
	size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%08lx\n", (mm->mm_flags >> 2) & 0x1f);
	mmput(mm);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t coredump_filter_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct proc_number n;
	if (int err = proc_parse_number(buf, count, &n, false); err)
		return err;
	// Without this test, text with no number would parse as 0 and clear the whole filter.
	if (!n.used)
		return -EINVAL;
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (mm) {
		// Changes the five bits one at a time with bit operations, so the neighbouring flags in
		// the word are left alone. Higher bits of the value are ignored: 0x21 acts like 1.
		for (unsigned int i = 0; i < 5; i++) {
			if ((unsigned long)n.value & (1ul << i))
				set_bit(i + 2, &mm->mm_flags);
			else
				clear_bit(i + 2, &mm->mm_flags);
		}
		mmput(mm);
	}
	return n.used;
}

static const struct file_operations proc_coredump_filter_operations = {
	.read = coredump_filter_read,
	.write = coredump_filter_write,
};

// environ: the environment area of the task's memory, for a reader that
// may inspect it.
static ssize_t environ_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	ssize_t ret = -ESRCH;
	// Checked on each read, not at open, so the answer follows the task's present state.
	if (!ptrace_may_access(task, PTRACE_MODE_READ))
		goto out;
	{
		char *page = (char *)__get_free_page(GFP_KERNEL);
		ret = -ENOMEM;
		if (!page)
			goto out;
		struct mm_struct *mm = get_task_mm(task);
		// A task without an address space skips the loop and reads as an empty file.
		ret = 0;
		while (mm && count > 0) {
			// A position past the area (or one that would wrap) ends the file.
			if (*ppos < 0 || (unsigned long)*ppos >= mm->env_end - mm->env_start)
				break;
			unsigned long src = mm->env_start + (unsigned long)*ppos;
			// Takes the smallest of the rest of the area, the rest of the request and one page:
			// for an area of 5000 bytes at position 4096 and a request of 8192, that is 904.
			int this_len = (int)min_t(unsigned long, mm->env_end - src, min_t(size_t, count, PAGE_SIZE));
			int got = task_access_memory(task, src, page, this_len, 0);
			if (got <= 0) {
				// An error after some bytes were delivered returns those bytes; only a failure on
				// the first piece is reported as -EIO.
				if (!ret)
					ret = -EIO;
				break;
			}
			if (copy_to_user(buf, page, (unsigned long)got)) {
				ret = -EFAULT;
				break;
			}
			ret += got;
			buf += got;
			count -= (size_t)got;
			*ppos += got;
		}
		if (mm)
			mmput(mm);
		free_page((unsigned long)page);
	}
out:
	put_task_struct(task);
	return ret;
}

static const struct file_operations proc_environ_operations = {
	.read = environ_read,
};

// mem: the task's memory, for itself or its stopped tracer.
static int mem_open(struct inode *inode, struct file *file)
{
	// Stores a number in the pointer field, not an address: the opener's exec id, which mem_read
	// compares with that of the reader.
	file->private_data = (void *)(unsigned long)current->self_exec_id;
	return 0;
}

// A task may read itself. Any other reader must be its parent, with the task stopped or traced and
// attach access granted.
static bool check_mem_permission(struct task_struct *task)
{
	if (task == current)
		return true;
	return (task->state & (TASK_STOPPED | TASK_TRACED)) && task->parent == current &&
	       ptrace_may_access(task, PTRACE_MODE_ATTACH);
}

static ssize_t mem_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	ssize_t ret = -ESRCH;
	if (!check_mem_permission(task))
		goto out;
	ret = -EIO;
	// A descriptor opened under a different exec id is refused, even when the reader passes the
	// permission check.
	if (file->private_data != (void *)(unsigned long)current->self_exec_id)
		goto out;
	{
		char *page = (char *)__get_free_page(GFP_KERNEL);
		ret = -ENOMEM;
		if (!page)
			goto out;
		ret = 0;
		// The file position is the address itself, so seeking to 0x400000 reads from that address.
		unsigned long src = (unsigned long)*ppos;
		while (count > 0) {
			int this_len = (int)min_t(size_t, count, PAGE_SIZE);
			int got = task_access_memory(task, src, page, this_len, 0);
			// The permission is checked again after each piece, because the task may have been
			// resumed or released meanwhile. On failure the piece in the page is dropped before it
			// reaches the reader.
			if (got <= 0 || !check_mem_permission(task)) {
				if (!ret)
					ret = -EIO;
				break;
			}
			if (copy_to_user(buf, page, (unsigned long)got)) {
				ret = -EFAULT;
				break;
			}
			src += (unsigned long)got;
			buf += got;
			ret += got;
			count -= (size_t)got;
		}
		*ppos = (loff_t)src;
		free_page((unsigned long)page);
	}
out:
	put_task_struct(task);
	return ret;
}

// Seeks of files whose positions are addresses: any value, either sign.
extern "C" loff_t proc_mem_lseek(struct file *file, loff_t offset, int orig)
{
	// There is no range check because addresses in the upper half look negative as loff_t. Seeking
	// from the end is refused, as the file has no size.
	switch (orig) {
	case SEEK_SET:
		file->f_pos = offset;
		break;
	case SEEK_CUR:
		file->f_pos += offset;
		break;
	default:
		return -EINVAL;
	}
	return file->f_pos;
}

static const struct file_operations proc_mem_operations = {
	.llseek = proc_mem_lseek,
	.read = mem_read,
	.open = mem_open,
};

static int proc_pid_syscall(struct task_struct *task, char *buffer)
{
	long nr;
	unsigned long args[6], sp, pc;
	// A non-zero result means that no stable state could be read, and the file says "running".
	if (task_current_syscall(task, &nr, args, 6, &sp, &pc))
		return sprintf(buffer, "running\n");
	// A negative number comes with no arguments worth printing, so only the stack pointer and
	// program counter follow it.
	if (nr < 0)
		return sprintf(buffer, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
	return sprintf(buffer, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, args[0], args[1], args[2],
		       args[3], args[4], args[5], sp, pc);
}

static int proc_pid_schedstat(struct task_struct *task, char *buffer)
{
	return sprintf(buffer, "%llu %llu %lu\n", (unsigned long long)task->sched_info.cpu_time,
		       (unsigned long long)task->sched_info.run_delay, (unsigned long)task->sched_info.run_count);
}

static int proc_oom_score(struct task_struct *task, char *buffer)
{
	// The uptime in seconds is read before the lock, so the lock covers only the scoring.
	unsigned long uptime = (unsigned long)(ktime_get() / NSEC_PER_SEC);
	read_lock(&tasklist_lock);
	unsigned long points = (unsigned long)oom_badness_score(task, uptime);
	read_unlock(&tasklist_lock);
	return sprintf(buffer, "%lu\n", points);
}

// attr/*: the security module's view, named by the file's own name.
static ssize_t proc_pid_attr_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	char *p = nullptr;
	// The call hands back a buffer through p, which is freed below whatever the result; p starts
	// as null, so kfree also works when nothing was allocated.
	ssize_t length = security_getprocattr(task, (char *)file->f_path.dentry->d_name.name, &p);
	put_task_struct(task);
	if (length > 0)
		length = simple_read_from_buffer(buf, count, ppos, p, (size_t)length);
	kfree(p);
	return length;
}

static ssize_t proc_pid_attr_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	// Each write sets a complete value, so one that continues at a later position is refused
	// rather than taken as a new value.
	if (*ppos != 0)
		return -EINVAL;
	if (count > PAGE_SIZE)
		count = PAGE_SIZE;
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	ssize_t length = -ENOMEM;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (page) {
		// Stands as the result if the copy from the user fails; otherwise the security call
		// replaces it.
		length = -EFAULT;
		if (!copy_from_user(page, buf, count))
			length = security_setprocattr(task, (char *)file->f_path.dentry->d_name.name, page, count);
		free_page((unsigned long)page);
	}
	put_task_struct(task);
	return length;
}

static const struct file_operations proc_pid_attr_operations = {
	.read = proc_pid_attr_read,
	.write = proc_pid_attr_write,
};

// All rows share one set of operations, and the row's name is what the security calls receive.
// Renaming a row therefore changes which attribute is asked for.
static const struct pid_entry attr_dir_stuff[] = {
	REG("current", 0666, &proc_pid_attr_operations),   REG("prev", 0444, &proc_pid_attr_operations),
	REG("exec", 0666, &proc_pid_attr_operations),	   REG("fscreate", 0666, &proc_pid_attr_operations),
	REG("keycreate", 0666, &proc_pid_attr_operations), REG("sockcreate", 0666, &proc_pid_attr_operations),
};

static int proc_attr_dir_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	return proc_pident_readdir(filp, dirent, filldir, attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff));
}
static struct dentry *proc_attr_dir_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	return proc_pident_lookup(dir, dentry, attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff));
}
static const struct file_operations proc_attr_dir_operations = {
	.read = generic_read_dir,
	.readdir = proc_attr_dir_readdir,
};
static const struct inode_operations proc_attr_dir_inode_operations = {
	.lookup = proc_attr_dir_lookup,
	.setattr = proc_pid_setattr,
	.getattr = proc_pid_getattr,
};

// fd and fdinfo: one entry per open descriptor.
static struct file *proc_fd_file(struct inode *inode, struct files_struct **filesp)
{
	// Gives back up to two references: the file as the result and the files_struct through filesp.
	// The second can be set even when the result is null, so callers start it at null and release
	// it whenever it is set.
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return nullptr;
	struct files_struct *files = get_files_struct(task);
	put_task_struct(task);
	if (!files)
		return nullptr;
	int fd = PROC_I(inode)->fd;
	struct file *file = nullptr;
	spin_lock(&files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	// The unsigned comparison also rejects a negative fd. The file is counted while file_lock is
	// held, so a close in between cannot free it.
	if ((unsigned int)fd < fdt->max_fds && (file = fdt->fd[fd]))
		get_file(file);
	spin_unlock(&files->file_lock);
	*filesp = files;
	return file;
}

static int proc_fd_link(struct inode *inode, struct path *path)
{
	struct files_struct *files = nullptr;
	struct file *file = proc_fd_file(inode, &files);
	if (files)
		put_files_struct(files);
	if (!file)
		return -ENOENT;
	*path = file->f_path;
	// The path must be counted before the file that holds it is released.
	path_get(path);
	fput(file);
	return 0;
}

static ssize_t proc_fdinfo_read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
	struct files_struct *files = nullptr;
	struct file *f = proc_fd_file(file->f_path.dentry->d_inode, &files);
	if (files)
		put_files_struct(files);
	if (!f)
		return -ENOENT;
	char info[64];
	// The 0 before %o marks the flags as octal.
	size_t n = (size_t)snprintf(info, sizeof(info), "pos:\t%lli\nflags:\t0%o\n", (long long)f->f_pos, f->f_flags);
	fput(f);
	return simple_read_from_buffer(buf, len, ppos, info, n);
}

static const struct file_operations proc_fdinfo_file_operations = {
	.read = proc_fdinfo_read,
};

// Does the work of pid_revalidate and also requires the descriptor to be open. It does not compare
// files: a number that was closed and reused stays valid, and proc_fd_link looks up the number
// afresh each time.
static int tid_fd_revalidate(struct dentry *dentry, struct nameidata *nd)
{
	struct inode *inode = dentry->d_inode;
	struct files_struct *files = nullptr;
	struct file *file = proc_fd_file(inode, &files);
	if (files)
		put_files_struct(files);
	if (!file)
		return 0;
	fput(file);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return 0;
	proc_pid_set_owner(inode, task);
	inode->i_mode &= ~(S_ISUID | S_ISGID);
	security_task_to_inode(task, inode);
	put_task_struct(task);
	return 1;
}

static const struct dentry_operations tid_fd_dentry_operations = {
	.d_revalidate = tid_fd_revalidate,
	.d_delete = pid_delete_dentry,
};

static int proc_fd_make(struct inode *dir, struct dentry *dentry, struct task_struct *task, int fd, bool info)
{
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	struct proc_inode *ei = PROC_I(inode);
	// Must be set before the next call, because proc_fd_file reads the number from the inode.
	ei->fd = fd;
	struct files_struct *files = nullptr;
	struct file *file = proc_fd_file(inode, &files);
	if (files)
		put_files_struct(files);
	if (!file) {
		iput(inode);
		return -ENOENT;
	}
	if (info) {
		inode->i_mode = S_IFREG | 0400;
		inode->i_fop = &proc_fdinfo_file_operations;
	} else {
		inode->i_mode = S_IFLNK;
		// The owner bits show how the descriptor was opened: reading gives 0500, writing 0300, and
		// both together 0700.
		if (file->f_mode & FILE_MODE_READ)
			inode->i_mode |= 0500;
		if (file->f_mode & FILE_MODE_WRITE)
			inode->i_mode |= 0300;
		inode->i_op = &proc_pid_link_inode_operations;
		inode->i_size = 64;
		ei->callback.proc_get_link = proc_fd_link;
	}
	fput(file);
	dentry->d_op = &tid_fd_dentry_operations;
	d_add(dentry, inode);
	// The descriptor may have been closed since the first look, so the check is repeated after the
	// dentry is published.
	return tid_fd_revalidate(dentry, nullptr) ? 0 : -ENOENT;
}

// ptr carries the descriptor number itself, cast to a pointer, and is never dereferenced.
static int proc_fd_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	return proc_fd_make(dir, dentry, task, (int)(long)ptr, false);
}
static int proc_fdinfo_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
				   const void *ptr)
{
	return proc_fd_make(dir, dentry, task, (int)(long)ptr, true);
}

static struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry, instantiate_t *instantiate)
{
	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return (struct dentry *)ERR_PTR(-ENOENT);
	int result = -ENOENT;
	// A name that is not a plain number gives a negative id and ends as -ENOENT.
	int fd = proc_name_to_id(dentry->d_name.name, dentry->d_name.len);
	if (fd >= 0)
		result = instantiate(dir, dentry, task, (const void *)(long)fd);
	put_task_struct(task);
	return result ? (struct dentry *)ERR_PTR(result) : nullptr;
}

static int proc_readfd_common(struct file *filp, void *dirent, filldir_t filldir, instantiate_t *instantiate)
{
	struct task_struct *p = get_proc_task(filp->f_path.dentry->d_inode);
	if (!p)
		return -ENOENT;
	int retval = 0;
	struct files_struct *files = nullptr;
	if (!proc_dots(filp, dirent, filldir))
		goto out;
	files = get_files_struct(p);
	retval = 1;
	if (!files)
		goto out;
	// Descriptor n sits at position n + 2, and both advance together, also past closed
	// descriptors. With 0 and 3 open, the entries come out at positions 2 and 5, so a later call
	// resumes at the right number.
	for (unsigned int fd = (unsigned int)filp->f_pos - 2;; fd++, filp->f_pos++) {
		// The lock is held only for the look at the table. Making the dentry below can allocate
		// and takes the same lock again in proc_fd_file. The table is fetched anew each turn
		// because it may have been replaced by a larger one.
		spin_lock(&files->file_lock);
		struct fdtable *fdt = files_fdtable(files);
		unsigned int max = fdt->max_fds;
		bool open = fd < max && fdt->fd[fd];
		spin_unlock(&files->file_lock);
		if (fd >= max)
			break;
		if (!open)
			continue;
		char name[PROC_NUMBUF];
		int len = snprintf(name, sizeof(name), "%u", fd);
		if (proc_fill_cache(filp, dirent, filldir, name, len, instantiate, p, (const void *)(long)fd) < 0) {
			// The position was not advanced, so the next call offers this descriptor again.
			retval = 0;
			break;
		}
	}
	put_files_struct(files);
out:
	put_task_struct(p);
	return retval;
}

static int proc_readfd(struct file *filp, void *dirent, filldir_t filldir)
{
	return proc_readfd_common(filp, dirent, filldir, proc_fd_instantiate);
}
static struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}
static int proc_readfdinfo(struct file *filp, void *dirent, filldir_t filldir)
{
	return proc_readfd_common(filp, dirent, filldir, proc_fdinfo_instantiate);
}
static struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

// A task always reaches its own descriptors, by its process's directory
// or by its thread's.
static int proc_fd_permission(struct inode *inode, int mask, struct nameidata *nd)
{
	int rv = generic_permission(inode, mask, nullptr);
	if (rv == 0)
		return 0;
	// Needed because the directory has mode 0500 and belongs to root when the task is not
	// dumpable, which would shut the task out of its own descriptors. The pid objects are
	// compared, so no namespace numbers are involved.
	if (task_tgid(current) == PROC_I(inode)->pid || task_pid(current) == PROC_I(inode)->pid)
		rv = 0;
	return rv;
}

static const struct file_operations proc_fd_operations = {
	.read = generic_read_dir,
	.readdir = proc_readfd,
};
static const struct inode_operations proc_fd_inode_operations = {
	.lookup = proc_lookupfd,
	.permission = proc_fd_permission,
	.setattr = proc_pid_setattr,
};
static const struct file_operations proc_fdinfo_operations = {
	.read = generic_read_dir,
	.readdir = proc_readfdinfo,
};
static const struct inode_operations proc_fdinfo_inode_operations = {
	.lookup = proc_lookupfdinfo,
	.setattr = proc_pid_setattr,
};

// Declared ahead because the row table takes their addresses before the definitions. The extern
// also gives these const objects external linkage, which C++ would otherwise not do.
extern const struct file_operations proc_task_operations;
extern const struct inode_operations proc_task_inode_operations;

// Which directories show a row: both, /proc/<pid> only or task/<tid> only.
enum pid_entry_scope { PE_BOTH, PE_PROCESS, PE_THREAD };

struct pid_row {
	struct pid_entry entry;
	enum pid_entry_scope scope;
};

#define PROCESS_ONLY(ROW) {ROW, PE_PROCESS}
#define THREAD_ONLY(ROW) {ROW, PE_THREAD}
#define BOTH(ROW) {ROW, PE_BOTH}

// The rows of both directories in their one order, each marked with
// where it shows; the two tables are made from it.
static constexpr struct pid_row pid_rows[] = {
	PROCESS_ONLY(DIR("task", 0555, &proc_task_inode_operations, &proc_task_operations)),
	BOTH(DIR("fd", 0500, &proc_fd_inode_operations, &proc_fd_operations)),
	BOTH(DIR("fdinfo", 0500, &proc_fdinfo_inode_operations, &proc_fdinfo_operations)),
	PROCESS_ONLY(DIR("net", 0555, &proc_net_dir_inode_operations, &proc_net_dir_operations)),
	BOTH(REG("environ", 0400, &proc_environ_operations)),
	BOTH(INF("auxv", 0400, proc_pid_auxv)),
	BOTH(ONE("status", 0444, proc_pid_status)),
	BOTH(INF("limits", 0400, proc_pid_limits)),
	BOTH(REG("sched", 0644, &proc_pid_sched_operations)),
	BOTH(INF("syscall", 0400, proc_pid_syscall)),
	BOTH(INF("cmdline", 0444, proc_pid_cmdline)),
	PROCESS_ONLY(ONE("stat", 0444, proc_tgid_stat)),
	THREAD_ONLY(ONE("stat", 0444, proc_tid_stat)),
	BOTH(ONE("statm", 0444, proc_pid_statm)),
	BOTH(REG("maps", 0444, &proc_maps_operations)),
	BOTH(REG("mem", 0600, &proc_mem_operations)),
	BOTH(LNK("cwd", proc_cwd_link)),
	BOTH(LNK("root", proc_root_link)),
	BOTH(LNK("exe", proc_exe_link)),
	BOTH(REG("mounts", 0444, &proc_mounts_operations)),
	BOTH(REG("mountinfo", 0444, &proc_mountinfo_operations)),
	PROCESS_ONLY(REG("mountstats", 0400, &proc_mountstats_operations)),
	BOTH(REG("clear_refs", 0200, &proc_clear_refs_operations)),
	BOTH(REG("smaps", 0444, &proc_smaps_operations)),
	BOTH(REG("pagemap", 0400, &proc_pagemap_operations)),
	PROCESS_ONLY(REG("fault_notify", 0600, &proc_fault_notify_operations)),
	PROCESS_ONLY(REG("times", 0600, &proc_times_operations)),
	BOTH(DIR("attr", 0555, &proc_attr_dir_inode_operations, &proc_attr_dir_operations)),
	BOTH(INF("wchan", 0444, proc_pid_wchan)),
	BOTH(INF("schedstat", 0444, proc_pid_schedstat)),
	BOTH(INF("oom_score", 0444, proc_oom_score)),
	BOTH(REG("oom_adj", 0644, &proc_oom_adjust_operations)),
	PROCESS_ONLY(REG("coredump_filter", 0644, &proc_coredump_filter_operations)),
};

// Wraps the array in a struct because a function cannot return a plain array.
template <unsigned int N> struct pid_entry_table {
	struct pid_entry rows[N];
};

// Each comparison adds 0 or 1, so the sum is the number of rows left after skipping one scope.
static constexpr unsigned int pid_rows_shown(enum pid_entry_scope skip)
{
	unsigned int n = 0;
	for (const struct pid_row &r : pid_rows)
		n += r.scope != skip;
	return n;
}

// The rows a directory shows, in the common order: all but those marked
// for the other one.
template <enum pid_entry_scope skip> static constexpr auto pid_rows_without()
{
	// The table's size comes from the same test that the loop uses, so every slot is filled; the
	// two tests must stay alike. The two "stat" rows have different scopes and so never meet in
	// one table, where a lookup would find only the first.
	pid_entry_table<pid_rows_shown(skip)> t{};
	unsigned int n = 0;
	for (const struct pid_row &r : pid_rows)
		if (r.scope != skip)
			t.rows[n++] = r.entry;
	return t;
}

// The argument names the scope to leave out: the process table skips the thread rows, and the
// thread table the process rows.
static constexpr auto proc_tgid_entries = pid_rows_without<PE_THREAD>();
static constexpr auto proc_tid_entries = pid_rows_without<PE_PROCESS>();
// The 25 shared rows plus seven for processes make 32, and with the single thread row 26. Adding
// or removing a row means updating these numbers.
static_assert(ARRAY_SIZE(proc_tgid_entries.rows) == 32 && ARRAY_SIZE(proc_tid_entries.rows) == 26);

static int proc_tgid_base_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	return proc_pident_readdir(filp, dirent, filldir, proc_tgid_entries.rows, ARRAY_SIZE(proc_tgid_entries.rows));
}
static struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	return proc_pident_lookup(dir, dentry, proc_tgid_entries.rows, ARRAY_SIZE(proc_tgid_entries.rows));
}
static const struct file_operations proc_tgid_base_operations = {
	.read = generic_read_dir,
	.readdir = proc_tgid_base_readdir,
};
static const struct inode_operations proc_tgid_base_inode_operations = {
	.lookup = proc_tgid_base_lookup,
	.setattr = proc_pid_setattr,
	.getattr = proc_pid_getattr,
};

static int proc_tid_base_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	return proc_pident_readdir(filp, dirent, filldir, proc_tid_entries.rows, ARRAY_SIZE(proc_tid_entries.rows));
}
static struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	return proc_pident_lookup(dir, dentry, proc_tid_entries.rows, ARRAY_SIZE(proc_tid_entries.rows));
}
static const struct file_operations proc_tid_base_operations = {
	.read = generic_read_dir,
	.readdir = proc_tid_base_readdir,
};
static const struct inode_operations proc_tid_base_inode_operations = {
	.lookup = proc_tid_base_lookup,
	.setattr = proc_pid_setattr,
	.getattr = proc_pid_getattr,
};

// The directories among a table's rows, for the link count.
template <unsigned int N> static constexpr unsigned int pid_entry_dirs(const pid_entry_table<N> &t)
{
	unsigned int count = 0;
	for (const struct pid_entry &e : t.rows)
		count += S_ISDIR(e.mode);
	return count;
}
// Processes have five directories, task, fd, fdinfo, net and attr; threads have three of them, fd,
// fdinfo and attr. The 2 stands for the directory's own links.
static_assert(2 + pid_entry_dirs(proc_tgid_entries) == 7 && 2 + pid_entry_dirs(proc_tid_entries) == 5);

static int proc_pid_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	// Exactly 0555, which the owner rule tests for, so the directory shows the task's ids even
	// when its files belong to root.
	inode->i_mode = S_IFDIR | 0555;
	inode->i_op = &proc_tgid_base_inode_operations;
	inode->i_fop = &proc_tgid_base_operations;
	inode->i_flags |= INODE_IMMUTABLE;
	inode->i_nlink = 2 + pid_entry_dirs(proc_tgid_entries);
	dentry->d_op = &pid_dentry_operations;
	d_add(dentry, inode);
	// Sets the owner and catches a task that exited while its directory was being made.
	return pid_revalidate(dentry, nullptr) ? 0 : -ENOENT;
}

// Builds a thread's directory in the same way as proc_pid_instantiate, but with the thread table,
// so it offers no task or net below it.
static int proc_task_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
				 const void *ptr)
{
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	inode->i_mode = S_IFDIR | 0555;
	inode->i_op = &proc_tid_base_inode_operations;
	inode->i_fop = &proc_tid_base_operations;
	inode->i_flags |= INODE_IMMUTABLE;
	inode->i_nlink = 2 + pid_entry_dirs(proc_tid_entries);
	dentry->d_op = &pid_dentry_operations;
	d_add(dentry, inode);
	return pid_revalidate(dentry, nullptr) ? 0 : -ENOENT;
}

// /proc/self: the caller's thread-group id in the mount's namespace.
static int proc_self_readlink(struct dentry *dentry, user_out<char> buffer, int buflen)
{
	struct pid_namespace *ns = proc_sb_ns(dentry->d_sb);
	// Worked out from the calling task at each read, so one cached link gives every caller its own
	// answer. The result is 0 when the caller has no id in this namespace, and the link then leads
	// nowhere.
	int tgid = task_tgid_nr_ns(current, ns);
	if (!tgid)
		return -ENOENT;
	char tmp[PROC_NUMBUF];
	snprintf(tmp, sizeof(tmp), "%d", tgid);
	return vfs_readlink(dentry, buffer, buflen, tmp);
}

static void *proc_self_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	struct pid_namespace *ns = proc_sb_ns(dentry->d_sb);
	int tgid = task_tgid_nr_ns(current, ns);
	if (!tgid)
		return ERR_PTR(-ENOENT);
	char tmp[PROC_NUMBUF];
	snprintf(tmp, sizeof(tmp), "%d", tgid);
	// Follows the number as a relative path, so the walk continues at the caller's own process
	// directory.
	return ERR_PTR(vfs_follow_link(nd, tmp));
}

static const struct inode_operations proc_self_inode_operations = {
	.readlink = proc_self_readlink,
	.follow_link = proc_self_follow_link,
};

// Makes the "self" link. The pid stored here is that of the task behind the directory, not of the
// reader, so the dentry stays valid as long as that task lives, whoever uses the link.
static int proc_base_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
				 const void *ptr)
{
	struct inode *inode = new_inode(dir->i_sb);
	if (!inode)
		return -ENOENT;
	struct proc_inode *ei = PROC_I(inode);
	ei->pid = get_task_pid(task, PIDTYPE_PID);
	if (!ei->pid) {
		iput(inode);
		return -ENOENT;
	}
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
	inode->i_mode = S_IFLNK | 0777;
	inode->i_size = 64;
	inode->i_op = &proc_self_inode_operations;
	dentry->d_op = &pid_dentry_operations;
	d_add(dentry, inode);
	return 0;
}

extern "C" struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	// Tested before the number parser, since "self" is not an id.
	if (dentry->d_name.len == 4 && !memcmp(dentry->d_name.name, "self", 4)) {
		struct task_struct *task = get_proc_task(dir);
		if (!task)
			return (struct dentry *)ERR_PTR(-ENOENT);
		int err = proc_base_instantiate(dir, dentry, task, nullptr);
		put_task_struct(task);
		return err ? (struct dentry *)ERR_PTR(err) : nullptr;
	}
	int tgid = proc_name_to_id(dentry->d_name.name, dentry->d_name.len);
	if (tgid < 0)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct pid_namespace *ns = proc_sb_ns(dentry->d_sb);
	rcu_read_lock();
	// Any thread's id is accepted here, although proc_pid_readdir lists only group leaders. The
	// reference must be taken before the RCU section ends, because the pointer may go stale after
	// it.
	struct task_struct *task = find_task_by_pid_ns(tgid, ns);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		return (struct dentry *)ERR_PTR(-ENOENT);
	int err = proc_pid_instantiate(dir, dentry, task, nullptr);
	put_task_struct(task);
	return err ? (struct dentry *)ERR_PTR(err) : nullptr;
}

// The next thread-group leader at or above tgid, with a reference.
static struct task_struct *next_tgid(unsigned int tgid, struct pid_namespace *ns, unsigned int *found)
{
	// Each round jumps to the next id in use, so gaps cost nothing, and an id that is not a
	// leader's is passed by going on from found + 1. With leaders 5 and 9 and a thread 6, a call
	// with 6 returns 9.
	rcu_read_lock();
	for (;;) {
		struct pid *pid = find_ge_pid((int)tgid, ns);
		if (!pid) {
			rcu_read_unlock();
			return nullptr;
		}
		struct task_struct *task = pid_task(pid, PIDTYPE_PID);
		*found = (unsigned int)pid_nr_ns(pid, ns);
		if (task && thread_group_leader(task)) {
			get_task_struct(task);
			rcu_read_unlock();
			return task;
		}
		tgid = *found + 1;
	}
}

extern "C" int proc_pid_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct pid_namespace *ns = proc_sb_ns(filp->f_path.dentry->d_sb);
	// The first process position belongs to "self"; process id n follows at
	// PROC_FIRST_PROCESS_ENTRY + 1 + n. Tying the position to the id keeps a listing in step while
	// processes come and go between calls.
	if (filp->f_pos == PROC_FIRST_PROCESS_ENTRY) {
		struct task_struct *reaper = get_proc_task(filp->f_path.dentry->d_inode);
		if (!reaper)
			return 0;
		int full = proc_fill_cache(filp, dirent, filldir, "self", 4, proc_base_instantiate, reaper, nullptr);
		put_task_struct(reaper);
		if (full < 0)
			return 0;
		filp->f_pos++;
	}
	unsigned int tgid = (unsigned int)(filp->f_pos - PROC_FIRST_PROCESS_ENTRY - 1);
	unsigned int found;
	while (struct task_struct *task = next_tgid(tgid, ns, &found)) {
		// Set before the entry is offered, because proc_fill_cache passes f_pos to filldir. If the
		// buffer is full, the next call starts again at this same process.
		filp->f_pos = found + PROC_FIRST_PROCESS_ENTRY + 1;
		char name[PROC_NUMBUF];
		int len = snprintf(name, sizeof(name), "%u", found);
		int full = proc_fill_cache(filp, dirent, filldir, name, len, proc_pid_instantiate, task, nullptr);
		put_task_struct(task);
		if (full < 0)
			return 0;
		tgid = found + 1;
	}
	// Marks the end: a further call starts its search at id 4194304.
	filp->f_pos = PROC_PID_END;
	return 0;
}

static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	struct task_struct *leader = get_proc_task(dir);
	if (!leader)
		return (struct dentry *)ERR_PTR(-ENOENT);
	int result = -ENOENT;
	int tid = proc_name_to_id(dentry->d_name.name, dentry->d_name.len);
	if (tid >= 0) {
		struct pid_namespace *ns = proc_sb_ns(dentry->d_sb);
		rcu_read_lock();
		struct task_struct *task = find_task_by_pid_ns(tid, ns);
		// The thread must belong to the directory's own group, so a valid id of another process is
		// not found here.
		if (task && task->tgid == leader->tgid)
			get_task_struct(task);
		else
			task = nullptr;
		rcu_read_unlock();
		if (task) {
			result = proc_task_instantiate(dir, dentry, task, nullptr);
			put_task_struct(task);
		}
	}
	put_task_struct(leader);
	return result ? (struct dentry *)ERR_PTR(result) : nullptr;
}

// The thread at position pos of the group, resuming at tid when it is
// still there; with a reference.
static struct task_struct *first_tid(struct task_struct *leader, int tid, int nr, struct pid_namespace *ns)
{
	struct task_struct *pos = nullptr;
	read_lock(&tasklist_lock);
	// The quick way: if the remembered thread is still in this group, no walk is needed. Position
	// 0 always starts at the leader.
	if (tid && nr) {
		struct task_struct *t = find_task_by_pid_ns(tid, ns);
		if (t && t->group_leader == leader) {
			pos = t;
			goto found;
		}
	}
	// When the leader has already exited and the listing is at its start, nothing is listed.
	if (leader->exit_state && !nr) {
		pos = nullptr;
	} else {
		pos = leader;
		// Steps nr places round the ring. Coming back to the leader means that the group has no
		// such position: with three threads, nr 2 gives the last one and nr 3 gives null.
		for (; nr > 0; --nr) {
			pos = next_thread(pos);
			if (pos == leader) {
				pos = nullptr;
				break;
			}
		}
	}
found:
	if (pos)
		get_task_struct(pos);
	read_unlock(&tasklist_lock);
	return pos;
}

// Uses up the caller's reference on start and returns the next thread with a new one. Null ends
// the listing, either because the ring is back at the leader or because start has lost its pid and
// can no longer be followed.
static struct task_struct *next_tid(struct task_struct *start)
{
	struct task_struct *pos = nullptr;
	read_lock(&tasklist_lock);
	if (pid_task(task_pid(start), PIDTYPE_PID)) {
		pos = next_thread(start);
		if (thread_group_leader(pos))
			pos = nullptr;
		else
			get_task_struct(pos);
	}
	read_unlock(&tasklist_lock);
	put_task_struct(start);
	return pos;
}

static int proc_task_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	struct task_struct *leader = get_proc_task(inode);
	if (!leader)
		return -ENOENT;
	// The directory's task need not be the leader, so the listing switches to the group leader,
	// which is counted before the other reference is dropped.
	struct task_struct *gl = leader->group_leader;
	get_task_struct(gl);
	put_task_struct(leader);
	leader = gl;
	int retval = 0;
	if (proc_dots(filp, dirent, filldir)) {
		struct pid_namespace *ns = proc_sb_ns(inode->i_sb);
		// f_version holds the id of the thread at which the last call stopped. It is cleared at
		// once, so a stale id is not used twice.
		int tid = (int)filp->f_version;
		filp->f_version = 0;
		for (struct task_struct *task = first_tid(leader, tid, (int)filp->f_pos - 2, ns); task;
		     task = next_tid(task), filp->f_pos++) {
			tid = task_pid_nr_ns(task, ns);
			char name[PROC_NUMBUF];
			int len = snprintf(name, sizeof(name), "%d", tid);
			if (proc_fill_cache(filp, dirent, filldir, name, len, proc_task_instantiate, task, nullptr) <
			    0) {
				// Lets the next call resume at this thread, even if threads before it have exited
				// and shifted the positions.
				filp->f_version = (u64)tid;
				// The break skips next_tid, which otherwise drops this reference.
				put_task_struct(task);
				break;
			}
		}
		retval = 1;
	}
	put_task_struct(leader);
	return retval;
}

static int proc_task_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	if (struct task_struct *p = get_proc_task(inode)) {
		unsigned long flags;
		if (lock_task_sighand(p, &flags)) {
			// Each thread has a directory below this one, so the thread count is added to the
			// inode's two links: three threads give 5.
			stat->nlink += (unsigned int)atomic_read(&p->signal->count);
			unlock_task_sighand(p, &flags);
		}
		put_task_struct(p);
	}
	return 0;
}

const struct inode_operations proc_task_inode_operations = {
	.lookup = proc_task_lookup,
	.setattr = proc_pid_setattr,
	.getattr = proc_task_getattr,
};

const struct file_operations proc_task_operations = {
	.read = generic_read_dir,
	.readdir = proc_task_readdir,
};

static void proc_flush_one(struct dentry *dir, const char *name)
{
	struct qstr q = {full_name_hash((const unsigned char *)name, (unsigned int)strlen(name)),
			 (u32)strlen(name), (const unsigned char *)name};
	// Only a dentry that is already cached matters; nothing is created just to be removed.
	struct dentry *d = d_hash_lookup(dir, &q);
	if (!d)
		return;
	// An exiting reaper must not walk the tree of every task it releases.
	if (!(current->flags & TASK_EXITING))
		shrink_dcache_parent(d);
	// Unhashing makes a later lookup of the same number build a new entry instead of finding the
	// old task's. dput then drops the reference from the lookup above.
	d_drop(d);
	dput(d);
}

extern "C" void proc_task_flush(struct task_struct *task)
{
	struct pid *pid = task_pid(task);
	if (!pid)
		return;
	// A pid has one number for each namespace level from 0 to its own, and each namespace may have
	// its own proc mount with the task cached under a different number. A level without a mount
	// has nothing to flush.
	for (unsigned int i = 0; i <= pid->level; i++) {
		struct upid *upid = &pid->numbers[i];
		struct vfsmount *mnt = upid->ns->proc_mnt;
		if (!mnt)
			continue;
		char name[PROC_NUMBUF];
		snprintf(name, sizeof(name), "%d", upid->nr);
		proc_flush_one(mnt->mnt_root, name);
		// The thread's entry below its group's task directory, for the
		// leader as for any other thread.
		char tg[PROC_NUMBUF];
		// The thread group's directory is named by the group's number in this same namespace, so
		// it is worked out for each level.
		snprintf(tg, sizeof(tg), "%d", task_tgid_nr_ns(task, upid->ns));
		struct qstr q = {full_name_hash((const unsigned char *)tg, (unsigned int)strlen(tg)), (u32)strlen(tg),
				 (const unsigned char *)tg};
		struct dentry *leader = d_hash_lookup(mnt->mnt_root, &q);
		if (!leader)
			continue;
		struct qstr qt = {full_name_hash((const unsigned char *)"task", 4), 4, (const unsigned char *)"task"};
		if (struct dentry *dir = d_hash_lookup(leader, &qt)) {
			proc_flush_one(dir, name);
			dput(dir);
		}
		dput(leader);
	}
	struct upid *own = &pid->numbers[pid->level];
	// Number 1 at the deepest level is the first process of that namespace, so the namespace's
	// proc mount is released with it.
	if (own->nr == 1)
		pid_ns_release_proc(own->ns);
}

// The executable-file reference of an address space, for the "exe" link.
extern "C" void mm_exe_file_set(struct mm_struct *mm, struct file *new_exe_file)
{
	// The new file is counted before the old one is released, so setting the same file again
	// cannot free it in between. The address space keeps its own reference, and a null file just
	// clears the link.
	if (new_exe_file)
		get_file(new_exe_file);
	if (mm->exe_file)
		fput(mm->exe_file);
	mm->exe_file = new_exe_file;
	mm->num_exe_file_vmas = 0;
}

extern "C" struct file *mm_exe_file_get(struct mm_struct *mm)
{
	// The semaphore covers the step between reading the pointer and counting the file. The
	// functions that change exe_file here take no lock of their own.
	down_read(&mm->mmap_sem);
	struct file *exe = mm->exe_file;
	if (exe)
		get_file(exe);
	up_read(&mm->mmap_sem);
	return exe;
}

extern "C" void mm_exe_file_copy(struct mm_struct *oldmm, struct mm_struct *newmm)
{
	// The reference taken by mm_exe_file_get passes to newmm. Its previous pointer is overwritten
	// without being released, so newmm must not own a file yet.
	newmm->exe_file = mm_exe_file_get(oldmm);
}

extern "C" void mm_exe_file_vma_added(struct mm_struct *mm) { mm->num_exe_file_vmas++; }

// Balances mm_exe_file_vma_added. When the last counted mapping goes, the file is released, so the
// address space no longer keeps it in use, and the exe link answers -ENOENT from then on.
extern "C" void mm_exe_file_vma_removed(struct mm_struct *mm)
{
	if (--mm->num_exe_file_vmas == 0 && mm->exe_file) {
		fput(mm->exe_file);
		mm->exe_file = nullptr;
	}
}
