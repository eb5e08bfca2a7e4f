// Running a new program: the exec record, the copy of the argument and
// environment strings into the new stack, the search through the formats,
// and the teardown of the old image at the point of no return.
#include <quarn/utrace.h>
#include <quarn/binfmts.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/cn_proc.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/fs_struct.h>
#include <quarn/kmod.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/module.h>
#include <quarn/pagevec.h>
#include <quarn/posix-timers.h>
#include <quarn/syspage.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/pid.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/ptrace.h>
#include <quarn/rcupdate.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/user_copies.h>
#include <quarn/key.h>
#include <quarn/personality.h>
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

// Turns the calling task into a new program in two stages: exec_file_vectors gathers what can
// still fail into an exec record, then a format's loader puts it to use. The record carries the
// file, the half-built address space, the falling stack position and the ids to take on, and
// search_binary_handler offers it to the registered formats in turn. flush_old_exec,
// setup_arg_pages and compute_creds are exported for loaders; flush_old_exec must run before
// setup_arg_pages, which expects current->mm to be the space holding the record's stack. The
// record's mm pointer tells who owns the new space: the record while it is set, the task once it
// is null.
EXTERN_C_BEGIN
void mmgrab(struct mm_struct *mm);
void mmdrop(struct mm_struct *mm);
unsigned long move_region_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
				 unsigned long new_addr, unsigned long len);
EXTERN_C_END

namespace {

LIST_HEAD(binary_formats);
DEFINE_RWLOCK(binary_formats_lock);

// The task's personality bits that a set-id program loses.
constexpr unsigned int PER_CLEAR_ON_SETID = 0x740000;
// This bit lies inside PER_CLEAR_ON_SETID (0x740000 contains 0x400000), so a set-id program does
// not get an executable stack through a personality it inherited.
constexpr unsigned int READ_IMPLIES_EXEC_BIT = 0x400000;
constexpr unsigned int PF_KTHREAD_BIT = 0x200000;
constexpr unsigned int PF_RANDOMIZE_BIT = 0x400000;

// Element i of an argument or environment vector, native or 32-bit.
int vector_string(struct exec_vector v, int i, user_in<char> *p)
{
	// A non-null compat pointer selects 32-bit elements. Element 3 lies 12 bytes into such a
	// vector but 24 bytes into a native one, so reading with the wrong type would run neighbours
	// together.
	if (v.compat.is_null()) {
		const char *s;
		if (int err = copy_from(&s, v.native.at(i)); err)
			return err;
		*p = user_in<char>(s);
		return 0;
	}
	compat_uptr_t u;
	if (int err = copy_from(&u, v.compat.at(i)); err)
		return err;
	*p = user_in<char>((const char *)compat_ptr(u));
	return 0;
}

// Counts up to the null pointer that ends the vector. Two null vector pointers count as an empty
// vector. The limit is tested after the increment: with max 2, two strings pass and a third gives
// -E2BIG.
int exec_count_strings(struct exec_vector argv, int max)
{
	int i = 0;
	if (argv.native.is_null() && argv.compat.is_null())
		return 0;
	for (;;) {
		user_in<char> p(nullptr);
		if (vector_string(argv, i, &p))
			return -EFAULT;
		if (p.is_null())
			return i;
		if (++i > max)
			return -E2BIG;
		cond_resched();
	}
}

// The page under pos in the new space, faulted in; none when it cannot be
// had or (for writes) the argument area passed its limit.
struct page *exec_get_arg_page(struct exec_request *req, unsigned long pos, int write)
{
	struct page *page;
	// The page belongs to a space that is not the current one, so it is reached through
	// get_user_pages. A write below the region's start grows the region downwards, which is why
	// its size is measured after the fault and not before.
	down_read(&req->mm->mmap_sem);
	int ret = get_user_pages(current, req->mm, pos, 1, write, 1, &page, nullptr);
	up_read(&req->mm->mmap_sem);
	if (ret <= 0)
		return nullptr;
	if (write) {
		unsigned long size = req->stack_vma->vm_end - req->stack_vma->vm_start;
		unsigned long limit = current->signal->rlim[RLIMIT_STACK].rlim_cur;
		// Under an 8 MiB stack limit the strings may take 2 MiB, or EXEC_ARG_AREA_MIN if that is
		// larger; the rest is left for the program to run in. The page must be put here because
		// the caller sees only null.
		if (size > EXEC_ARG_AREA_MIN && size > limit / 4) {
			put_page(page);
			return nullptr;
		}
	}
	return page;
}

// Copies the strings last to first so that they lie in order below what
// is already there. The page being filled is kept across strings until the
// copy moves below it.
int exec_copy_strings(int argc, struct exec_vector argv, struct exec_request *req)
{
	struct page *page = nullptr;
	unsigned long page_pos = 0;
	int err = 0;
	while (argc-- > 0) {
		user_in<char> str(nullptr);
		if (vector_string(argv, argc, &str)) {
			err = -EFAULT;
			break;
		}
		// The length includes the closing NUL, so an empty string gives 1 and 0 is free to mean a
		// fault. A string with no NUL within the limit gives a value above the limit.
		long len = strnlen_from(str, EXEC_MAX_STRLEN);
		if (!len) {
			err = -EFAULT;
			break;
		}
		if (len > EXEC_MAX_STRLEN) {
			err = -E2BIG;
			break;
		}
		unsigned long pos = req->stack_pos;
		req->stack_pos -= len;
		// Back to front: what is left of the string is the chunk's offset in it.
		while (len > 0) {
			// With pos at offset 0x10 of a page and 0x30 bytes left, the first chunk is the 0x10
			// bytes below pos and the second the 0x20 bytes at the top of the page beneath. At
			// offset 0, pos is the exclusive end of the lower page, so a whole page can be filled.
			unsigned long offset = pos & ~PAGE_MASK;
			long chunk = offset ? (long)offset : (long)PAGE_SIZE;
			if (chunk > len)
				chunk = len;
			pos -= chunk;
			len -= chunk;
			if (!page || page_pos != (pos & PAGE_MASK)) {
				if (page)
					put_page(page);
				page = exec_get_arg_page(req, pos, 1);
				if (!page) {
					// A failed fault and an argument area over its limit both come back as null,
					// so both are reported as -E2BIG.
					err = -E2BIG;
					goto out;
				}
				page_pos = pos & PAGE_MASK;
			}
			if (copy_from((char *)page_address(page) + (pos & ~PAGE_MASK), str.at(len), chunk)) {
				err = -EFAULT;
				goto out;
			}
		}
	}
out:
	if (page)
		put_page(page);
	return err;
}

// The new space with its one-page stack region at the top of user space.
int exec_mm_init(struct exec_request *req)
{
	struct mm_struct *mm = mm_alloc();
	if (!mm)
		return -ENOMEM;
	// The record owns the new space from here on, even when a later step fails. The caller drops
	// it through req->mm, so the error paths below free the region alone.
	req->mm = mm;
	auto *vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
	if (!vma)
		return -ENOMEM;
	down_write(&mm->mmap_sem);
	vma->vm_mm = mm;
	vma->vm_end = EXEC_STACK_END;
	vma->vm_start = EXEC_STACK_START;
	vma->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN | VM_ACCOUNT;
	if (current->personality & READ_IMPLIES_EXEC_BIT)
		vma->vm_flags |= VM_EXEC;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	INIT_LIST_HEAD(&vma->anon_vma_node);
	int err = insert_vma(mm, vma);
	if (err) {
		up_write(&mm->mmap_sem);
		kmem_cache_free(vm_area_cachep, vma);
		return err;
	}
	mm->stack_vm = mm->total_vm = 1;
	up_write(&mm->mmap_sem);
	req->stack_vma = vma;
	// The topmost word stays out of use: with 8-byte pointers, the first string copied ends 8
	// bytes below vm_end.
	req->stack_pos = vma->vm_end - sizeof(void *);
	return 0;
}

// Under tasklist_lock for writing, the leader a zombie: the task takes
// over the leader's ids and its places, so that the process keeps its pid
// as its parent and everybody else sees it. The old leader keeps the pid
// too until it is released.
void exec_take_over_leader(struct task_struct *tsk, struct task_struct *leader)
{
	tsk->start_time = leader->start_time;
	tsk->real_start_time = leader->real_start_time;
	detach_pid(tsk, PIDTYPE_PID);
	tsk->pid = leader->pid;
	attach_pid(tsk, PIDTYPE_PID, task_pid(leader));
	transfer_pid(leader, tsk, PIDTYPE_PGID);
	transfer_pid(leader, tsk, PIDTYPE_SID);
	// The process list is walked under RCU alone: the new entry is whole
	// before it is reachable.
	struct list_head *prev = leader->tasks.prev, *next = leader->tasks.next;
	tsk->tasks.next = next;
	tsk->tasks.prev = prev;
	rcu_assign_pointer(prev->next, &tsk->tasks);
	next->prev = &tsk->tasks;
	// The thread leaves its own sibling list and then takes the leader's exact slot, so the
	// parent's list of children keeps its order.
	list_del(&tsk->sibling);
	list_replace_init(&leader->sibling, &tsk->sibling);
	tsk->real_parent = leader->real_parent;
	tsk->parent = leader->parent;
	tsk->parent_exec_id = leader->parent_exec_id;
	tsk->group_leader = tsk;
	leader->group_leader = tsk;
	// The parent is to get SIGCHLD when this task ends. The old leader gets -1, for no signal, and
	// EXIT_DEAD below keeps a waiting parent from reaping it, since exec_unshare_threads releases
	// it.
	tsk->exit_signal = SIGCHLD;
	leader->exit_signal = -1;
	BUG_ON(leader->exit_state != EXIT_ZOMBIE);
	leader->exit_state = EXIT_DEAD;
}

// The task becomes its group's only thread; a thread other than the
// leader becomes the leader.
int exec_unshare_threads(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	irq_spinlock_t *lock = &tsk->sighand->siglock;
	if (thread_group_empty(tsk))
		return 0;
	spin_lock_irq(lock);
	// A group exit or another thread's exec already under way wins, because two threads waiting
	// for each other to die would never finish. Nothing has been changed yet when -EAGAIN is
	// returned.
	if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task) {
		spin_unlock_irq(lock);
		return -EAGAIN;
	}
	sig->group_exit_task = tsk;
	zap_other_threads(tsk);
	// The exit path wakes the waiter when the count reaches notify_count.
	// The leader counts until it is released, which waits for this task.
	const bool leader = thread_group_leader(tsk);
	sig->notify_count = leader ? 1 : 2;
	// In a group of four, the count has to fall from 4 to 1 when the leader calls, and to 2 when
	// another thread does. The state is set before the lock is dropped, so a wake-up that comes
	// before schedule() is not lost.
	while (atomic_read(&sig->count) > sig->notify_count) {
		__set_current_state(TASK_UNINTERRUPTIBLE);
		spin_unlock_irq(lock);
		schedule();
		spin_lock_irq(lock);
	}
	spin_unlock_irq(lock);
	if (!leader) {
		struct task_struct *old = tsk->group_leader;
		// A negative count asks the leader's exit to wake this task.
		sig->notify_count = -1;
		for (;;) {
			// The loop is left with tasklist_lock still held, so the leader found dead here is in
			// the same state when exec_take_over_leader works on it.
			write_lock_irq(&tasklist_lock);
			if (old->exit_state)
				break;
			__set_current_state(TASK_UNINTERRUPTIBLE);
			write_unlock_irq(&tasklist_lock);
			schedule();
		}
		exec_take_over_leader(tsk, old);
		write_unlock_irq(&tasklist_lock);
		release_task(old);
	}
	spin_lock_irq(lock);
	sig->group_exit_task = nullptr;
	sig->notify_count = 0;
	spin_unlock_irq(lock);
	flush_itimer_signals();
	return 0;
}

// A handler table shared with another process: the new program resets
// its own copy only.
int exec_unshare_sighand(struct task_struct *tsk)
{
	struct sighand_struct *old = tsk->sighand;
	// flush_old_exec calls this once the other threads are gone, so a count above 1 stands for a
	// holder outside this thread group.
	if (atomic_read(&old->count) == 1)
		return 0;
	auto *mine = (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	if (!mine)
		return -ENOMEM;
	atomic_set(&mine->count, 1);
	// With tasklist_lock and the old siglock both held, the handlers cannot change during the copy
	// and no signal sender that takes these locks meets a half-made switch. Interrupts are already
	// off from the outer lock, hence the inner variant that leaves them alone.
	write_lock_irq(&tasklist_lock);
	spin_lock_irqs_off(&old->siglock);
	memcpy(mine->action, old->action, sizeof(mine->action));
	rcu_assign_pointer(tsk->sighand, mine);
	spin_unlock_irqs_off(&old->siglock);
	write_unlock_irq(&tasklist_lock);
	__cleanup_sighand(old);
	return 0;
}

// Makes mm the task's address space and lets go of the old one. A core dump under way in the old
// space gives -EINTR before any pointer is switched. The old mmap_sem stays read-held from that
// test until the new pointers are in place, so no writer gets in between. A task with no space of
// its own ran on a borrowed active_mm, which is given back with mmdrop instead of mmput.
int exec_switch_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *old_mm = tsk->mm;
	mm_release(tsk, old_mm);
	if (old_mm) {
		down_read(&old_mm->mmap_sem);
		if (old_mm->core_state) {
			up_read(&old_mm->mmap_sem);
			return -EINTR;
		}
	}
	struct mm_struct *active;
	{
		spin_guard g(tsk->alloc_lock);
		active = tsk->active_mm;
		tsk->mm = mm;
		tsk->active_mm = mm;
		switch_mm(active, mm, tsk);
	}
	pick_mmap_layout(mm);
	if (old_mm) {
		up_read(&old_mm->mmap_sem);
		mmput(old_mm);
		return 0;
	}
	mmdrop(active);
	return 0;
}

// Closes marked descriptors one bitmap word at a time: with 64-bit words, bits 0 and 2 of word 1
// close descriptors 64 and 66. sys_close takes file_lock itself, so the lock is dropped around it,
// and the table is fetched again each round because it may have been replaced meanwhile. The table
// must already be private to this task, or another process would lose its files too.
void close_on_exec_files(struct files_struct *files)
{
	spin_lock(&files->file_lock);
	for (unsigned int i = 0;; i++) {
		struct fdtable *fdt = files_fdtable(files);
		unsigned int base = i * BITS_PER_LONG;
		if (base >= fdt->max_fds)
			break;
		unsigned long set = fdt->close_on_exec[i];
		if (!set)
			continue;
		fdt->close_on_exec[i] = 0;
		spin_unlock(&files->file_lock);
		for (unsigned int fd = base; set; fd++, set >>= 1)
			if (set & 1)
				(void)sys_close(fd);
		spin_lock(&files->file_lock);
	}
	spin_unlock(&files->file_lock);
}

} // namespace

EXTERN_C_BEGIN

int suid_dumpable;
EXPORT_SYMBOL(suid_dumpable);

// The newest format goes to the head of the list and is tried first. No reference on the owner is
// taken here; the searches take one around a call into the format, so a module has to unregister
// its record before the record goes away.
int register_binfmt(struct binary_format *fmt)
{
	if (!fmt)
		return -EINVAL;
	write_lock_guard<irq_mode::unchanged> g(binary_formats_lock);
	list_add(&fmt->list, &binary_formats);
	return 0;
}
EXPORT_SYMBOL(register_binfmt);

void unregister_binfmt(struct binary_format *fmt)
{
	write_lock_guard<irq_mode::unchanged> g(binary_formats_lock);
	list_del(&fmt->list);
}
EXPORT_SYMBOL(unregister_binfmt);

// Two flag bits hold three modes: the patterns 2 and 3 both read as mode 2.
int mm_get_dumpable(struct mm_struct *mm)
{
	int mode = (int)(READ_ONCE(mm->mm_flags) & 3);
	return mode == 3 ? 2 : mode;
}

// Flips one bit at a time, in an order that never shows a concurrent reader mode 1 on the way
// between 0 and 2. Going from 0 to 2 passes through the patterns 0, 2, 3, and going back through
// 3, 2, 0. A value outside 0 to 2 changes nothing.
void mm_set_dumpable(struct mm_struct *mm, int mode)
{
	switch (mode) {
	case 0:
		clear_bit(0, &mm->mm_flags);
		clear_bit(1, &mm->mm_flags);
		break;
	case 1:
		set_bit(0, &mm->mm_flags);
		clear_bit(1, &mm->mm_flags);
		break;
	case 2:
		set_bit(1, &mm->mm_flags);
		set_bit(0, &mm->mm_flags);
		break;
	}
}

void set_dumpable(struct mm_struct *mm, int value) { mm_set_dumpable(mm, value); }

void task_comm_set(struct task_struct *tsk, const char *name)
{
	spin_guard g(tsk->alloc_lock);
	strlcpy(tsk->comm, name, sizeof(tsk->comm));
}

// buf needs room for the full comm array, which is copied whatever the name's length. The lock is
// the one task_comm_set holds, so a reader does not get a mix of two names.
char *task_comm_copy(char *buf, struct task_struct *tsk)
{
	spin_guard g(tsk->alloc_lock);
	memcpy(buf, tsk->comm, sizeof(tsk->comm));
	return buf;
}

// The guard widens the address limit for this scope so that vfs_read accepts a kernel buffer. The
// position is a local one, so the file's own does not move. The result may be a short count, or a
// negative error.
int kernel_read(struct file *file, unsigned long offset, char *addr, unsigned long count)
{
	loff_t pos = (loff_t)offset;
	kernel_limit_guard kernel_buffer;
	return (int)vfs_read(file, addr, count, &pos);
}
EXPORT_SYMBOL(kernel_read);

// Opens a regular file for running and denies writing to it. The caller must pair a success with
// allow_write_access and then fput, or the denial outlives the exec. nd_to_open_file takes over
// the looked-up path, so only the paths that do not reach it release the path here.
struct file *open_exec(const char *name)
{
	struct nameidata nd;
	int err = path_lookup_for_open(AT_FDCWD, name, WALK_FOLLOW, &nd, O_RDONLY | O_LARGEFILE);
	if (err)
		return (struct file *)ERR_PTR(err);
	struct inode *inode = nd.path.dentry->d_inode;
	err = -EACCES;
	if (S_ISREG(inode->i_mode) && !(nd.path.mnt->mnt_flags & MOUNT_NOEXEC)) {
		err = vfs_permission(&nd, PERM_EXEC | PERM_OPEN);
		if (!err) {
			struct file *file = nd_to_open_file(&nd, O_RDONLY | O_LARGEFILE);
			if (IS_ERR(file))
				return file;
			err = write_access_deny(file);
			if (err) {
				fput(file);
				return (struct file *)ERR_PTR(err);
			}
			return file;
		}
	}
	open_intent_release(&nd);
	path_put(&nd.path);
	return (struct file *)ERR_PTR(err);
}
EXPORT_SYMBOL(open_exec);

void allow_write_access(struct file *file) { atomic_inc(&file_inode(file)->i_writecount); }
EXPORT_SYMBOL(allow_write_access);

// Records the ids the program is to run with and reads the start of the file; the task's own ids
// are not touched. Success is the number of header bytes read, not 0, so callers test for a
// negative value. After a short file the rest of the header is zero.
int prepare_binprm(struct exec_request *req)
{
	struct inode *inode = file_inode(req->file);
	if (!req->file->f_op)
		return -EACCES;
	req->exec_uid = current->euid;
	req->exec_gid = current->egid;
	unsigned int mode = inode->i_mode;
	if (!(req->file->f_path.mnt->mnt_flags & MOUNT_NOSUID)) {
		if (mode & S_ISUID) {
			current->personality &= ~PER_CLEAR_ON_SETID;
			req->exec_uid = inode->i_uid;
		}
		// Set-group-id counts only together with group execute; without it, the bit is the
		// traditional mark for mandatory locking. Mode 02755 changes the group, 02644 does not.
		if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
			current->personality &= ~PER_CLEAR_ON_SETID;
			req->exec_gid = inode->i_gid;
		}
	}
	int err = security_bprm_set(req);
	if (err)
		return err;
	memset(req->header, 0, EXEC_HEADER_SIZE);
	return kernel_read(req->file, 0, req->header, EXEC_HEADER_SIZE);
}
EXPORT_SYMBOL(prepare_binprm);

int copy_strings_kernel(int argc, const char *const *argv, struct exec_request *req)
{
	kernel_limit_guard kernel_strings;
	return exec_copy_strings(argc, {user_in<const char *>(argv), user_in<compat_uptr_t>(nullptr)}, req);
}
EXPORT_SYMBOL(copy_strings_kernel);

// Drops the lowest string by moving stack_pos past its NUL; nothing is copied. With "sh" at
// offsets 0xffe and 0xfff of a 4096-byte page, the NUL is the first byte of the next page, so the
// outer loop runs twice and stack_pos ends at offset 1 there.
int remove_arg_zero(struct exec_request *req)
{
	if (!req->argc)
		return 0;
	for (;;) {
		struct page *page = exec_get_arg_page(req, req->stack_pos, 0);
		if (!page)
			return -EFAULT;
		const char *kaddr = (const char *)page_address(page);
		unsigned long offset = req->stack_pos & ~PAGE_MASK;
		bool found = false;
		for (; offset < PAGE_SIZE; offset++, req->stack_pos++)
			if (!kaddr[offset]) {
				found = true;
				break;
			}
		put_page(page);
		if (found)
			break;
	}
	req->stack_pos++;
	req->argc--;
	return 0;
}
EXPORT_SYMBOL(remove_arg_zero);

bool exec_header_printable(const char *header)
{
	for (int i = 0; i < 4; i++) {
		unsigned char c = (unsigned char)header[i];
		if (!(c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e)))
			return false;
	}
	return true;
}

// Offers the record to the formats until one accepts it or fails with something other than
// -ENOEXEC. A loader can come back here for an interpreter with nesting_depth raised, so the depth
// is restored after the call and tracers are told at depth 0 only. On success the file is released
// here; on failure the record keeps whatever it still holds.
int search_binary_handler(struct exec_request *req, struct entry_regs *regs)
{
	u32 depth = req->nesting_depth;
	int ret = security_bprm_check(req);
	if (ret)
		return ret;
	// Exec can start from kernel code running with the wide address limit, which the new program
	// must not inherit.
	current_thread_info()->addr_limit = USER_ADDR_LIMIT;
	ret = -ENOENT;
	for (int pass = 0; pass < 2; pass++) {
		read_lock(&binary_formats_lock);
		struct binary_format *fmt;
		list_for_each_entry (fmt, &binary_formats, list) {
			if (!fmt->load_binary || !try_module_get(fmt->owner))
				continue;
			// A loader may sleep, so the spinning lock cannot be held across it. The module
			// reference pins the format meanwhile and is dropped only after the lock is back, as
			// the walk still has to follow the format's link.
			read_unlock(&binary_formats_lock);
			ret = fmt->load_binary(req, regs);
			req->nesting_depth = depth;
			if (ret >= 0) {
				if (depth == 0 && (current->utrace_flags & UTRACE_EVENT(EXEC)))
					utrace_report_exec(fmt, req, regs);
				// The tracer sees the new image before its first instruction.
				if (depth == 0) {
					if (current->ptrace & PT_TRACE_EXEC) {
						current->ptrace_message = 0;
						ptrace_notify((PTRACE_EVENT_EXEC << 8) | SIGTRAP);
					} else if (current->ptrace & PT_PTRACED) {
						(void)send_sig(SIGTRAP, current, 0);
					}
				}
				module_put(fmt->owner);
				if (req->file) {
					allow_write_access(req->file);
					fput(req->file);
				}
				req->file = nullptr;
				current->did_exec = 1;
				proc_exec_connector(current);
				return ret;
			}
			read_lock(&binary_formats_lock);
			module_put(fmt->owner);
			// A null mm means the new space already belongs to the task. There is no old program
			// to go back to, so not even -ENOEXEC leads to another format.
			if (ret != -ENOEXEC || !req->mm)
				break;
			if (!req->file) {
				read_unlock(&binary_formats_lock);
				return ret;
			}
		}
		read_unlock(&binary_formats_lock);
		if (ret != -ENOEXEC || !req->mm)
			break;
		// Four printable bytes look like text, and no module is asked for. An ELF file starts with
		// 0x7f, so it goes on to request binfmt-464c, its bytes "LF" read as a little-endian
		// number.
		if (exec_header_printable(req->header))
			break;
		(void)request_module("binfmt-%04x", *(u16 *)(req->header + 2));
	}
	return ret;
}
EXPORT_SYMBOL(search_binary_handler);

// Strips the task of the old program. The steps that can fail come first, and an error from them
// returns to the old image, though perhaps with its other threads already gone. Once the space is
// switched, nothing below returns an error.
int flush_old_exec(struct exec_request *req)
{
	struct task_struct *tsk = current;
	int err = exec_unshare_threads(tsk);
	if (err)
		return err;
	err = exec_unshare_sighand(tsk);
	if (err)
		return err;
	mm_exe_file_set(req->mm, req->file);
	err = exec_switch_mm(req->mm);
	if (err)
		return err;
	req->mm = nullptr; // the point of no return
	// The new program starts without the old one's POSIX timers, or
	// their signals.
	exit_itimers(tsk->signal);
	flush_itimer_signals();

	tsk->sas_ss_sp = 0;
	tsk->sas_ss_size = 0;
	// A first setting from the ids the task has now; the test further down overrides it when the
	// image changes them or cannot be read.
	if (tsk->uid == tsk->euid && tsk->gid == tsk->egid)
		mm_set_dumpable(tsk->mm, 1);
	else
		mm_set_dumpable(tsk->mm, suid_dumpable);

	const char *name = req->filename, *tail = name;
	for (; *name; name++)
		if (*name == '/')
			tail = name + 1;
	task_comm_set(tsk, tail);

	tsk->flags &= ~PF_RANDOMIZE_BIT;
	reset_thread_for_exec();
	// The reset made a pending switch to 32 bits: the width is the new one.
	if (test_thread_flag(TI_IA32))
		tsk->mm->task_size = (tsk->personality & ADDR_LIMIT_3GB) ? 0xc0000000ul : 0xffffe000ul;
	else
		tsk->mm->task_size = TASK_SIZE_64;

	// The task still has its old effective ids here, so a difference means the image will change
	// them. The parent-death signal was chosen under the old ids and is dropped. A file the user
	// may run but not read gets the same dump mode, since a core dump would give out its contents.
	if (req->exec_uid != tsk->euid || req->exec_gid != tsk->egid) {
		(void)suid_keys(tsk);
		mm_set_dumpable(tsk->mm, suid_dumpable);
		tsk->pdeath_signal = 0;
	} else if (file_permission(req->file, PERM_READ) || (req->exec_flags & EXEC_FLAG_NODUMP)) {
		(void)suid_keys(tsk);
		mm_set_dumpable(tsk->mm, suid_dumpable);
	}
	tsk->self_exec_id++;
	flush_signal_handlers(tsk, 0);
	close_on_exec_files(tsk->files);
	return 0;
}
EXPORT_SYMBOL(flush_old_exec);

// Moves the finished stack from where it was built to its final top and gives it its real
// protection. The saved positions move by the same distance as the pages, so they still point at
// the same strings.
int setup_arg_pages(struct exec_request *req, unsigned long stack_top, int executable_stack)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = req->stack_vma;
	stack_top = PAGE_ALIGN(arch_align_stack(stack_top));
	unsigned long shift = vma->vm_end - stack_top;
	req->stack_pos -= shift;
	mm->arg_start = req->stack_pos;
	if (req->loader_pos)
		req->loader_pos -= shift;
	req->exec_pos -= shift;

	down_write(&mm->mmap_sem);
	// The flags are worked out afresh, because prepare_binprm may have cleared personality bits
	// since exec_mm_init set the first ones.
	unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN | VM_ACCOUNT;
	if (current->personality & READ_IMPLIES_EXEC_BIT)
		flags |= VM_EXEC;
	if (executable_stack == EXSTACK_ENABLE_X)
		flags |= VM_EXEC;
	else if (executable_stack == EXSTACK_DISABLE_X)
		flags &= ~VM_EXEC;
	flags |= mm->def_flags;
	struct vm_area_struct *prev = nullptr;
	int err = mprotect_apply(vma, &prev, vma->vm_start, vma->vm_end, flags);
	if (err) {
		up_write(&mm->mmap_sem);
		return err;
	}
	if (shift) {
		unsigned long old_start = vma->vm_start, old_end = vma->vm_end, len = old_end - old_start;
		unsigned long new_start = old_start - shift;
		// The region first grows over both places, so the tables move within one region, and is
		// then cut down. A stack at 0x100000-0x110000 with a shift of 0x3000 is widened to start
		// at 0xfd000 and ends as 0xfd000-0x10d000. Tables are then freed from 0x10d000 up, or from
		// the old start when the two ranges do not overlap.
		vma_resize(vma, new_start, old_end, vma->vm_pgoff, nullptr);
		if (move_region_tables(vma, old_start, vma, new_start, len) != len) {
			up_write(&mm->mmap_sem);
			return -ENOMEM;
		}
		vma_resize(vma, new_start, new_start + len, vma->vm_pgoff, nullptr);
		// The vacated range keeps its empty tables otherwise: a 32-bit
		// stack moves far, and the tables would outlive the address space.
		unsigned long new_end = new_start + len, from = new_end > old_start ? new_end : old_start;
		struct vm_area_struct *next = vma->vm_next;
		struct mmu_gather *tlb = tlb_gather_begin(mm, 0);
		free_table_range(tlb, from, old_end, new_end, next ? next->vm_start : 0);
		tlb_gather_finish(tlb, from, old_end);
	}
	(void)stack_expand(vma, vma->vm_start - EXEC_STACK_GAP);
	up_write(&mm->mmap_sem);
	if (thread_group_leader(current))
		syspage_map_at_exec(current);
	return 0;
}
EXPORT_SYMBOL(setup_arg_pages);

void compute_creds(struct exec_request *req)
{
	struct task_struct *tsk = current;
	if (req->exec_uid != tsk->uid) {
		(void)suid_keys(tsk);
		tsk->pdeath_signal = 0;
	}
	exec_keys(tsk);
	// Asked before the task lock: an engine's lock nests outside it.
	int unsafe = tsk->utrace_flags ? utrace_unsafe_exec(tsk) : 0;
	spin_lock(&tsk->alloc_lock);
	// A tracer without the capability must not see a set-id image.
	if (tsk->ptrace & PT_PTRACED)
		unsafe |= (tsk->ptrace & PT_PTRACE_CAP) ? LSM_UNSAFE_PTRACE_CAP : LSM_UNSAFE_PTRACE;
	// The file table and the handler table are unshared on the way through exec, but fs is not, so
	// another task could still change this one's root or working directory.
	if (tsk->fs && atomic_read(&tsk->fs->count) > 1)
		unsafe |= LSM_UNSAFE_SHARE;
	security_bprm_apply_creds(req, unsafe);
	spin_unlock(&tsk->alloc_lock);
	security_bprm_post_apply_creds(req);
}
EXPORT_SYMBOL(compute_creds);

// The new reference is taken before the old one is dropped, so setting the same format again is
// harmless. A null fmt clears the setting; a module that cannot be pinned gives -1 and leaves the
// old format in place.
int set_binfmt(struct binary_format *fmt)
{
	struct binary_format *old = current->binfmt;
	if (fmt && !try_module_get(fmt->owner))
		return -1;
	current->binfmt = fmt;
	if (old)
		module_put(old->owner);
	return 0;
}
EXPORT_SYMBOL(set_binfmt);

int exec_file_vectors(const char *filename, struct exec_vector argv, struct exec_vector envp,
		      struct entry_regs *regs)
{
	struct files_struct *displaced;
	// The descriptor table is made private first, with the shared one kept in displaced. Success
	// lets go of it and failure puts it back, so a failed exec leaves the sharing as it was.
	int err = unshare_files(&displaced);
	if (err)
		return err;
	auto *req = (struct exec_request *)kzalloc(sizeof(struct exec_request), GFP_KERNEL);
	err = -ENOMEM;
	if (!req)
		goto out_files;
	{
		struct file *file = open_exec(filename);
		err = (int)PTR_ERR(file);
		if (IS_ERR(file))
			goto out_free;
		sched_exec();
		req->file = file;
	}
	req->filename = filename;
	req->executed_name = filename;
	err = exec_mm_init(req);
	if (err)
		goto out_file;
	req->argc = exec_count_strings(argv, EXEC_MAX_STRINGS);
	if ((err = req->argc) < 0)
		goto out_file;
	req->envc = exec_count_strings(envp, EXEC_MAX_STRINGS);
	if ((err = req->envc) < 0)
		goto out_file;
	err = security_bprm_alloc(req);
	if (err)
		goto out_file;
	err = prepare_binprm(req);
	if (err < 0)
		goto out_security;
	// The file name goes in first and lies highest, then the environment, then the arguments. With
	// the arguments lowest, remove_arg_zero and copy_strings_kernel can change the front of the
	// list without moving the environment.
	err = copy_strings_kernel(1, &req->filename, req);
	if (err < 0)
		goto out_security;
	req->exec_pos = req->stack_pos;
	err = exec_copy_strings(req->envc, envp, req);
	if (err < 0)
		goto out_security;
	err = exec_copy_strings(req->argc, argv, req);
	if (err < 0)
		goto out_security;
	current->flags &= ~PF_KTHREAD_BIT;
	err = search_binary_handler(req, regs);
	if (err >= 0) {
		security_bprm_free(req);
		kfree(req);
		if (displaced)
			put_files_struct(displaced);
		return err;
	}
out_security:
	if (req->security)
		security_bprm_free(req);
out_file:
	// Both tests matter: mm is null once flush_old_exec has handed it to the task, and freeing it
	// here would take the space from under the running task.
	if (req->mm)
		mmput(req->mm);
	if (req->file) {
		allow_write_access(req->file);
		fput(req->file);
	}
out_free:
	kfree(req);
out_files:
	if (displaced)
		reset_files_struct(displaced);
	return err;
}
EXPORT_SYMBOL(exec_file_vectors);

int exec_file(const char *filename, user_in<const char *> argv, user_in<const char *> envp, struct entry_regs *regs)
{
	user_in<compat_uptr_t> none(nullptr);
	return exec_file_vectors(filename, {argv, none}, {envp, none}, regs);
}
EXPORT_SYMBOL(exec_file);

// Old-style libraries: each format that knows one maps it into the
// caller's space at its fixed address.
long sys_uselib(user_in<char> library)
{
	char *name = getname(library);
	if (IS_ERR(name))
		return PTR_ERR(name);
	struct nameidata nd;
	int err = path_lookup_for_open(AT_FDCWD, name, WALK_FOLLOW, &nd, O_RDONLY | O_LARGEFILE);
	putname(name);
	if (err)
		return err;
	struct inode *inode = nd.path.dentry->d_inode;
	if (!S_ISREG(inode->i_mode))
		err = -EINVAL;
	else if (nd.path.mnt->mnt_flags & MOUNT_NOEXEC)
		err = -EACCES;
	else
		err = vfs_permission(&nd, PERM_READ | PERM_EXEC | PERM_OPEN);
	if (err) {
		open_intent_release(&nd);
		path_put(&nd.path);
		return err;
	}
	struct file *file = nd_to_open_file(&nd, O_RDONLY | O_LARGEFILE);
	if (IS_ERR(file))
		return PTR_ERR(file);
	err = -ENOEXEC;
	if (file->f_op) {
		read_lock(&binary_formats_lock);
		struct binary_format *fmt;
		// A format that answers -ENOEXEC passes the library on to the next; success or another
		// error ends the walk. If no format takes it, -ENOEXEC is the result.
		list_for_each_entry (fmt, &binary_formats, list) {
			if (!fmt->load_shlib || !try_module_get(fmt->owner))
				continue;
			read_unlock(&binary_formats_lock);
			err = fmt->load_shlib(file);
			read_lock(&binary_formats_lock);
			module_put(fmt->owner);
			if (err != -ENOEXEC)
				break;
		}
		read_unlock(&binary_formats_lock);
	}
	fput(file);
	return err;
}

long sys_execve(user_in<char> name, user_in<const char *> argv, user_in<const char *> envp, struct entry_regs *regs)
{
	char *filename = getname(name);
	if (IS_ERR(filename))
		return PTR_ERR(filename);
	// The name copy must last until this returns, as the record points to it and the task's comm
	// is cut from it after the old space is gone.
	long err = exec_file(filename, argv, envp, regs);
	putname(filename);
	return err;
}

EXTERN_C_END
