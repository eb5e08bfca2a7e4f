// Core dumps: the dying task stops every other user of its address space,
// names the file from the pattern, writes it under a temporary name
// through the program's format and renames it once closed.
#include <quarn/binfmts.h>
#include <quarn/coredump.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/kmod.h>
#include <quarn/argv_split.h>
#include <quarn/mm.h>
#include <quarn/namei.h>
#include <quarn/printk.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>
#include <quarn/utsname.h>
#include <asm/thread_info.h>

// Writes the memory of a crashing task to a file or into the pipe of a helper program.
// dump_core_file keeps a core_state on its own stack and zap_threads publishes it through
// mm->core_state, kills the other users of the memory and counts them. Each of those links a
// record into that state in coredump_park and sleeps. Once the state is published, every path must
// end in coredump_finish, which wakes the sleepers and clears the pointer before the stack frame
// goes away.
char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_uses_pid;
int core_dump_gzip = 1;
int core_dump_shm;

// Runs with the siglock of start's group held. Threads without an mm are not counted, since the
// count must match those still using the memory.
static void zap_group(struct task_struct *start, int *count)
{
	start->signal->flags = SIGNAL_GROUP_EXIT;
	start->signal->group_stop_count = 0;
	struct task_struct *t = start;
	do {
		if (t != current && t->mm) {
			sigaddset(&t->pending.signal, SIGKILL);
			signal_wake_up(t, 1);
			++*count;
		}
	} while_each_thread(start, t);
}

int coredump_zap_process(struct task_struct *start)
{
	int count = 0;
	zap_group(start, &count);
	return count;
}

// Signals every other user of mm; the number signalled, or -EAGAIN when the
// group is already on its way out.
static int zap_threads(struct task_struct *tsk, struct mm_struct *mm, struct core_state *cs, int exit_code)
{
	int nr;
	{
		irqsave_guard g(tsk->sighand->siglock);
		// Dying already, or an exec in another thread is taking it over.
		if ((tsk->signal->flags & SIGNAL_GROUP_EXIT) || tsk->signal->group_exit_task)
			return -EAGAIN;
		// Set only after the check above, so a refusal leaves no pointer to the caller's stack and
		// needs no coredump_finish.
		mm->core_state = cs;
		tsk->signal->group_exit_code = exit_code;
		nr = coredump_zap_process(tsk);
	}
	// The signalled threads plus the dumper account for every user: with four threads nr is 3 and
	// mm_users 4, and the walk over all processes is skipped.
	if (atomic_read(&mm->mm_users) == nr + 1)
		return nr;
	// Processes of their own that share the space (CLONE_VM without threads).
	read_lock(&tasklist_lock);
	struct task_struct *g;
	for_each_process(g) {
		if (g == tsk->group_leader || (g->flags & TASK_IS_KTHREAD))
			continue;
		struct task_struct *p = g;
		do {
			// Threads of a process share one mm, so the first that still has one decides for the
			// whole process; those that have dropped theirs are passed over.
			if (p->mm) {
				if (p->mm == mm) {
					irqsave_guard sg(p->sighand->siglock);
					nr += coredump_zap_process(p);
				}
				break;
			}
		} while_each_thread(g, p);
	}
	read_unlock(&tasklist_lock);
	return nr;
}

// The record lives on this stack, so the function may not return until coredump_finish has cleared
// self.task. It is linked in before the count drops, because the dumper walks the list once the
// last arrival completes startup.
void coredump_park(struct mm_struct *mm)
{
	struct core_state *cs = mm->core_state;
	struct core_thread self = {current, nullptr};
	// The dumper's record heads the list; ours goes after it.
	do {
		self.next = READ_ONCE(cs->dumper.next);
	} while (__sync_val_compare_and_swap(&cs->dumper.next, self.next, &self) != self.next);
	if (atomic_dec_and_test(&cs->nr_threads))
		complete(&cs->startup);
	for (;;) {
		// The state is set before the test: a wake-up arriving between the test and schedule()
		// then makes the task runnable again instead of being lost.
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(self.task))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

static void coredump_finish(struct mm_struct *mm)
{
	struct core_thread *next = mm->core_state->dumper.next;
	while (next) {
		struct core_thread *cur = next;
		struct task_struct *task = cur->task;
		// Both fields are read before task is cleared, as the record may vanish right after.
		next = cur->next;
		// The parked thread may return (and its record go) once it sees this.
		__sync_synchronize();
		WRITE_ONCE(cur->task, nullptr);
		wake_up_process(task);
	}
	mm->core_state = nullptr;
}

static int check_core_file(struct file *file, bool is_pipe)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	if (inode->i_nlink > 1)
		return -EMLINK;
	if (!is_pipe && d_unhashed(file->f_path.dentry))
		return -ENOENT;
	if (!is_pipe && !S_ISREG(inode->i_mode))
		return -EINVAL;
	if (inode->i_uid != current->fsuid)
		return -EPERM;
	if (!file->f_op || !file->f_op->write)
		return -EINVAL;
	// Truncation comes last, so a file refused by an earlier check keeps its contents.
	if (!is_pipe && truncate_dentry(file->f_path.dentry, 0, 0, file))
		return -EIO;
	return 0;
}

void dump_core_file(long signr, int exit_code, struct entry_regs *regs)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	struct binary_format *fmt = tsk->binfmt;
	const u32 fsuid = tsk->fsuid;
	if (!mm || !fmt || !fmt->core_dump)
		return;

	struct core_state cs;
	cs.dumper.task = tsk;
	cs.dumper.next = nullptr;
	init_completion(&cs.startup);
	bool excl = false;
	int nr;
	down_write(&mm->mmap_sem);
	const int dumpable = mm_get_dumpable(mm);
	// A second process sharing this memory that crashes meanwhile finds core_state set and leaves
	// the dump to the first.
	if (mm->core_state || !dumpable) {
		up_write(&mm->mmap_sem);
		return;
	}
	// In this mode the file is created as uid 0 and must not exist yet (O_EXCL below). The saved
	// fsuid is put back on every way out.
	if (dumpable == 2) {
		excl = true;
		tsk->fsuid = 0;
	}
	nr = zap_threads(tsk, mm, &cs, exit_code);
	up_write(&mm->mmap_sem);
	if (nr < 0) {
		tsk->fsuid = fsuid;
		return;
	}
	// A vfork parent shares this memory and sleeps until the child lets go of it. Unless released
	// here it could never park, and the two would wait for each other.
	if (struct completion *vfork = tsk->vfork_done) {
		tsk->vfork_done = nullptr;
		complete(vfork);
	}
	atomic_set(&cs.nr_threads, nr);
	if (nr)
		wait_for_completion(&cs.startup);
	clear_thread_flag(TI_SIGPENDING);

	char name[CORENAME_MAX_SIZE + 1];
	struct core_name_info info = {};
	info.pid = tsk->tgid;
	info.uid = (int)tsk->uid;
	info.gid = (int)tsk->gid;
	info.signr = signr;
	info.seconds = get_seconds();
	info.comm = tsk->comm;
	info.limit = tsk->signal->rlim[RLIMIT_CORE].rlim_cur;
	// Makes core_name_format add the pid when the pattern has no %p: with the default settings,
	// pid 42 gives core.42.gz rather than core.gz.
	info.other_threads = nr > 0;
	bool is_pipe;
	lock_kernel();
	down_read(&uts_sem);
	// Points into the live utsname, so uts_sem stays held until both formatting calls are done.
	info.hostname = utsname()->nodename;
	is_pipe = core_name_format(name, core_pattern, &info, core_uses_pid, core_dump_gzip);
	char **argv = nullptr;
	int argc = 0;
	if (is_pipe)
		argv = core_pipe_argv(core_pattern, &info, core_dump_gzip, &argc);
	up_read(&uts_sem);
	unlock_kernel();

	unsigned long limit = info.limit;
	struct file *file = nullptr;
	char temp[CORENAME_MAX_SIZE + sizeof(CORE_TEMP_SUFFIX)];
	if (is_pipe) {
		if (!argv || !argc)
			goto out;
		const char *program = strrchr(argv[0], '/');
		program = program ? program + 1 : argv[0];
		// A crashing helper would otherwise start another copy of itself to take its own dump, and
		// so on.
		if (!strcmp(program, tsk->comm)) {
			printk(KERN_NOTICE "Recursive core dump detected, aborting\n");
			goto out;
		}
		static char *no_env[] = {nullptr};
		if (call_usermodehelper_pipe(argv[0], argv, no_env, &file)) {
			file = nullptr;
			printk(KERN_INFO "Core dump to %s pipe failed\n", name);
			goto out;
		}
		// A pipe ignores RLIMIT_CORE. Bit 0x80 marks the wait status as "core dumped": exit code
		// 11 becomes 0x8b.
		if (!check_core_file(file, true) && fmt->core_dump(signr, regs, file, ~0ul))
			tsk->signal->group_exit_code |= 0x80;
		(void)filp_close(file, nullptr);
		goto out;
	}
	if (limit < (unsigned long)fmt->min_coredump)
		goto out;
	snprintf(temp, sizeof(temp), "%s%s", name, CORE_TEMP_SUFFIX);
	file = filp_open(temp, O_CREAT | O_RDWR | O_NOFOLLOW | O_LARGEFILE | (excl ? O_EXCL : 0), 0600);
	if (IS_ERR(file)) {
		printk(KERN_DEBUG "Failed to create core file %s\n", temp);
		file = nullptr;
		goto out;
	}
	if (!check_core_file(file, false) && fmt->core_dump(signr, regs, file, limit))
		tsk->signal->group_exit_code |= 0x80;
	(void)filp_close(file, nullptr);
	{
		// Both names are kernel arrays while sys_rename takes user pointers, hence the guard, kept
		// to this block.
		kernel_limit_guard kernel_names;
		if (sys_rename(user_in<char>(temp), user_in<char>(name)))
			printk("Error while renaming file %s as %s\n", temp, name);
	}
out:
	argv_free(argv);
	tsk->fsuid = fsuid;
	coredump_finish(mm);
}
