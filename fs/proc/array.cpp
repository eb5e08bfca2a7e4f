// The per-process status files: stat, status and statm. Tools parse them
// by position, so every field keeps its place and its format.
#include <quarn/utrace.h>
#include <quarn/proc_fs.h>
#include <quarn/binfmts.h>
#include <quarn/capability.h>
#include <quarn/file.h>
#include <quarn/identity.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/pid.h>
#include <quarn/pid_namespace.h>
#include <quarn/ptrace.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/signal.h>
#include <quarn/stat.h>
#include <quarn/tty.h>
#include <quarn/user.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include "internal.h"

// Clock ticks as user programs count them: 100 per second.
#define PROC_USER_HZ_DIV 10

// The index is the position of the highest set bit counted from 1, or 0 when no bit is set: state
// 4 takes three shifts and gives "T (stopped)". The order must therefore follow the bit values.
// The stat file prints just the first letter.
static const char *const task_state_array[] = {
	"R (running)",	    // 0
	"S (sleeping)",	    // 1
	"D (disk sleep)",   // 2
	"T (stopped)",	    // 4
	"T (tracing stop)", // 8
	"Z (zombie)",	    // 16
	"X (dead)",	    // 32
};

// The state text by the highest bit of the state and exit state.
extern "C" const char *proc_task_state(struct task_struct *tsk)
{
	// state supplies the low four bits and exit_state the ones above them. The 0x3f mask limits
	// the loop to six shifts, so p cannot pass the last entry.
	unsigned int state = (unsigned int)((tsk->state & 0xf) | (unsigned int)tsk->exit_state);
	state &= 0x3f;
	const char *const *p = task_state_array;
	while (state) {
		p++;
		state >>= 1;
	}
	return *p;
}

// The saved user frame at the top of a task's kernel stack.
static const struct entry_regs *proc_task_regs(struct task_struct *task)
{
	// The cast comes before the - 1, so the step back from the stack's end is one whole
	// entry_regs, not one byte.
	return (const struct entry_regs *)((unsigned long)task->stack + THREAD_SIZE) - 1;
}

// The result is in pages. The two counters are read one after the other, so the sum is not a
// single snapshot.
static unsigned long proc_mm_rss(struct mm_struct *mm)
{
	return (unsigned long)(atomic64_read(&mm->file_rss) + atomic64_read(&mm->anon_rss));
}

// Whole ticks only: a count of 1250 gives 125, and 19 gives 1.
static unsigned long proc_ticks(u64 jiffies_count) { return (unsigned long)(jiffies_count / PROC_USER_HZ_DIV); }

// Gathers all values into locals and prints them in one go at the end. With whole set, fault
// counts and times cover the thread group, otherwise the one thread. When the signal lock cannot
// be had, the initial values stay, such as ppid 0 and sid -1, and the line still has all its
// fields.
static int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task,
			bool whole)
{
	const char *state = proc_task_state(task);
	unsigned long vsize = 0, eip = 0, esp = 0, wchan = 0;
	long priority, nice;
	int tty_pgrp = -1, tty_nr = 0;
	sigset_t sigign = 0, sigcatch = 0;
	int ppid = 0, pgid = -1, sid = -1;
	int num_threads = 0;
	unsigned long long start_time;
	unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0;
	u64 cutime = 0, cstime = 0, utime = 0, stime = 0, gtime = 0, cgtime = 0;
	unsigned long rsslim = 0;
	char tcomm[sizeof(task->comm)];
	unsigned long flags;
	// Asked once and used for three fields: a reader without access sees 0 for the instruction
	// pointer and the stack start, and all ones for the wait channel.
	bool permitted = ptrace_may_access(task, PTRACE_MODE_READ);

	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		vsize = mm->total_vm * PAGE_SIZE;
		if (permitted) {
			eip = proc_task_regs(task)->ip;
			esp = ~0ul;
		}
	}
	task_comm_copy(tcomm, task);

	if (lock_task_sighand(task, &flags)) {
		struct signal_struct *sig = task->signal;
		num_threads = atomic_read(&sig->count);
		cmin_flt = sig->cmin_flt;
		cmaj_flt = sig->cmaj_flt;
		cutime = sig->cutime;
		cstime = sig->cstime;
		cgtime = sig->cgtime;
		rsslim = sig->rlim[RLIMIT_RSS].rlim_cur;
		if (sig->tty) {
			// The reference on fg is dropped only after its number has been read.
			struct pid *fg = tty_get_pgrp(sig->tty);
			tty_pgrp = fg ? (int)pid_nr_ns(fg, ns) : -1;
			put_pid(fg);
			tty_nr = (int)new_encode_dev(tty_devnum(sig->tty));
		}
		// Signal i lives at action[i - 1]. A signal with the default handler goes into neither
		// set.
		for (int i = 1; i <= _NSIG; i++) {
			void (*h)(int) = task->sighand->action[i - 1].sa.sa_handler;
			if (h == SIG_IGN)
				sigaddset(&sigign, i);
			else if (h != SIG_DFL)
				sigaddset(&sigcatch, i);
		}
		// Walks the ring of threads until it is back at task, then adds the totals kept in sig.
		// Two threads with utime 30 and 50 and a sig->utime of 20 give 100, printed as 10 ticks.
		if (whole) {
			struct task_struct *t = task;
			do {
				min_flt += t->min_flt;
				maj_flt += t->maj_flt;
				utime += t->utime;
				stime += t->stime;
				gtime += t->gtime;
				t = next_thread(t);
			} while (t != task);
			min_flt += sig->min_flt;
			maj_flt += sig->maj_flt;
			utime += sig->utime;
			stime += sig->stime;
			gtime += sig->gtime;
		}
		sid = task_session_nr_ns(task, ns);
		ppid = task_tgid_nr_ns(task->real_parent, ns);
		pgid = task_pgrp_nr_ns(task, ns);
		unlock_task_sighand(task, &flags);
	}
	// A group of two or more threads has no single wait channel, so it gets all ones, as does a
	// refused reader.
	if (permitted && (!whole || num_threads < 2))
		wchan = get_wchan(task);
	else
		wchan = ~0ul;
	if (!whole) {
		min_flt = task->min_flt;
		maj_flt = task->maj_flt;
		utime = task->utime;
		stime = task->stime;
		gtime = task->gtime;
	}
	// Shifts the internal scales to the printed ones: prio 120 prints as 20 and static_prio 120 as
	// nice 0.
	priority = task->prio - 100;
	nice = task->static_prio - 120;
	// One tick is 10,000,000 ns, so a start time of 2.5 seconds prints as 250.
	start_time = (unsigned long long)(task->real_start_time / (1000000000ull / 100));

	// Literal zeros hold the places of fields that have no value here; removing one would shift
	// all later fields. The four signal masks are cut to 31 bits, while the status file shows the
	// full sets.
	seq_printf(m,
		   "%d (%s) %c %d %d %d %d %d %u %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %d 0 %llu %lu %ld %lu %lu %lu "
		   "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d %u %u %llu %lu %ld\n",
		   pid_nr_ns(pid, ns), tcomm, state[0], ppid, pgid, sid, tty_nr, tty_pgrp, task->flags, min_flt,
		   cmin_flt, maj_flt, cmaj_flt, proc_ticks(utime), proc_ticks(stime), (long)proc_ticks(cutime),
		   (long)proc_ticks(cstime), priority, nice, num_threads, start_time, vsize,
		   mm ? (long)proc_mm_rss(mm) : 0l, rsslim, mm ? mm->start_code : 0, mm ? mm->end_code : 0,
		   mm && permitted ? mm->start_stack : 0, esp, eip,
		   (unsigned long)(task->pending.signal & 0x7fffffff), (unsigned long)(task->blocked & 0x7fffffff),
		   (unsigned long)(sigign & 0x7fffffff), (unsigned long)(sigcatch & 0x7fffffff), wchan, 0ul, 0ul,
		   task->exit_signal, task_cpu(task), task->rt_priority, task->policy, 0ull, proc_ticks(gtime),
		   (long)proc_ticks(cgtime));
	// Released only now because the arguments above still read mm.
	if (mm)
		mmput(mm);
	return 0;
}

extern "C" int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, false);
}

extern "C" int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			      struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, true);
}

// Backslash and newline are written as two characters each, so a name that contains a newline
// still takes one line. The loop ends at the first zero byte or at the end of the array.
static void task_name(struct seq_file *m, struct task_struct *p)
{
	char tcomm[sizeof(p->comm)];
	task_comm_copy(tcomm, p);
	seq_puts(m, "Name:\t");
	for (size_t i = 0; i < sizeof(tcomm) && tcomm[i]; i++) {
		if (tcomm[i] == '\\')
			seq_puts(m, "\\\\");
		else if (tcomm[i] == '\n')
			seq_puts(m, "\\n");
		else
			seq_putc(m, tcomm[i]);
	}
	seq_putc(m, '\n');
}

// Works in two locked parts: RCU covers the parent and tracer lookups, then alloc_lock covers the
// descriptor table and the group list.
static void task_state(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *p)
{
	rcu_read_lock();
	// A task that has already lost its pid reports 0 for both parent and tracer.
	int ppid = (p->pids[PIDTYPE_PID].pid != nullptr) ? task_tgid_nr_ns(p->real_parent, ns) : 0;
	int tpid = 0;
	if (p->pids[PIDTYPE_PID].pid != nullptr) {
		// A ptraced task has its tracer as parent; otherwise utrace is asked, and it may have none
		// to name.
		if (p->ptrace)
			tpid = task_pid_nr_ns(p->parent, ns);
		else if (p->utrace_flags)
			if (struct task_struct *tracer = utrace_tracer_task(p))
				tpid = task_pid_nr_ns(tracer, ns);
	}
	seq_printf(m, "State:\t%s\nTgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\nUid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\n",
		   proc_task_state(p), task_tgid_nr_ns(p, ns), pid_nr_ns(pid, ns), ppid, tpid, p->uid, p->euid, p->suid,
		   p->fsuid, p->gid, p->egid, p->sgid, p->fsgid);
	rcu_read_unlock();

	spin_lock(&p->alloc_lock);
	int fdsize = 0;
	if (p->files) {
		// alloc_lock keeps p->files in place, and RCU the table that it points to.
		rcu_read_lock();
		fdsize = (int)files_fdtable(p->files)->max_fds;
		rcu_read_unlock();
	}
	struct group_info *gi = p->group_info;
	seq_printf(m, "FDSize:\t%d\nGroups:\t", fdsize);
	if (gi) {
		// Groups after the 32nd are not listed.
		for (int g = 0; g < min_t(int, gi->ngroups, 32); g++)
			seq_printf(m, "%d ", GROUP_AT(gi, g));
	}
	spin_unlock(&p->alloc_lock);
	seq_putc(m, '\n');
}

// The counters are in pages, and the shift by PAGE_SHIFT - 10 turns them into kB: with 4 KiB
// pages, 300 pages become 1200 kB.
static void task_mem(struct seq_file *m, struct mm_struct *mm)
{
	// The stored peak can be below the present value, so the larger of the two is shown; the
	// resident peak is treated alike.
	unsigned long hiwater_vm = mm->total_vm > mm->hiwater_vm ? mm->total_vm : mm->hiwater_vm;
	unsigned long total_rss = proc_mm_rss(mm);
	unsigned long hiwater_rss = total_rss > mm->hiwater_rss ? total_rss : mm->hiwater_rss;
	unsigned long data = mm->total_vm - mm->shared_vm - mm->stack_vm;
	// The start is rounded down and the end up to whole pages: 0x400100 to 0x402010 covers three 4
	// KiB pages, 12 kB. What remains of the executable pages is reported as libraries.
	unsigned long text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> 10;
	unsigned long lib = (mm->exec_vm << (PAGE_SHIFT - 10)) - text;
	seq_printf(m,
		   "VmPeak:\t%8lu kB\nVmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmHWM:\t%8lu kB\nVmRSS:\t%8lu kB\n"
		   "VmData:\t%8lu kB\nVmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\nVmPTE:\t%8lu kB\n",
		   hiwater_vm << (PAGE_SHIFT - 10), (mm->total_vm - mm->reserved_vm) << (PAGE_SHIFT - 10),
		   mm->locked_vm << (PAGE_SHIFT - 10), hiwater_rss << (PAGE_SHIFT - 10),
		   total_rss << (PAGE_SHIFT - 10), data << (PAGE_SHIFT - 10), mm->stack_vm << (PAGE_SHIFT - 10), text,
		   lib, (PAGE_SIZE * mm->nr_ptes) >> 10);
}

// Signal 64 first, four signals to a digit.
static void render_sigset(struct seq_file *m, const char *header, sigset_t set)
{
	seq_puts(m, header);
	// A set holding only signal 9 has bit 8 set and prints as 0000000000000100.
	for (int i = 15; i >= 0; i--)
		seq_putc(m, "0123456789abcdef"[(set >> (4 * i)) & 0xf]);
	seq_putc(m, '\n');
}

// Copies everything under the signal lock and prints after releasing it. If the lock cannot be
// had, the lines still appear, with zeros.
static void task_sig(struct seq_file *m, struct task_struct *p)
{
	sigset_t pending = 0, shpending = 0, blocked = 0, ignored = 0, caught = 0;
	int num_threads = 0;
	unsigned long qsize = 0, qlim = 0;
	unsigned long flags;
	if (lock_task_sighand(p, &flags)) {
		pending = p->pending.signal;
		shpending = p->signal->shared_pending.signal;
		blocked = p->blocked;
		for (int i = 1; i <= _NSIG; i++) {
			void (*h)(int) = p->sighand->action[i - 1].sa.sa_handler;
			if (h == SIG_IGN)
				sigaddset(&ignored, i);
			else if (h != SIG_DFL)
				sigaddset(&caught, i);
		}
		num_threads = atomic_read(&p->signal->count);
		qsize = p->user ? (unsigned long)atomic_read(&p->user->sigpending) : 0;
		qlim = p->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
		unlock_task_sighand(p, &flags);
	}
	seq_printf(m, "Threads:\t%d\n", num_threads);
	seq_printf(m, "SigQ:\t%lu/%lu\n", qsize, qlim);
	render_sigset(m, "SigPnd:\t", pending);
	render_sigset(m, "ShdPnd:\t", shpending);
	render_sigset(m, "SigBlk:\t", blocked);
	render_sigset(m, "SigIgn:\t", ignored);
	render_sigset(m, "SigCgt:\t", caught);
}

static void render_cap_t(struct seq_file *m, const char *header, const kernel_cap_t *a)
{
	// The high word goes first so that the two words read as one number: cap[1] 0 and cap[0] 0x21
	// print as 0000000000000021.
	seq_printf(m, "%s%08x%08x\n", header, a->cap[1], a->cap[0]);
}

extern "C" int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			       struct task_struct *task)
{
	task_name(m, task);
	task_state(m, ns, pid, task);
	if (task->utrace) {
		char line[64];
		if (utrace_status_line(task, line, sizeof(line)) > 0)
			seq_puts(m, line);
	}
	// A task without an address space gets no Vm lines at all, so readers cannot count on them.
	if (struct mm_struct *mm = get_task_mm(task)) {
		task_mem(m, mm);
		mmput(mm);
	}
	task_sig(m, task);
	render_cap_t(m, "CapInh:\t", &task->cap_inheritable);
	render_cap_t(m, "CapPrm:\t", &task->cap_permitted);
	render_cap_t(m, "CapEff:\t", &task->cap_effective);
	render_cap_t(m, "CapBnd:\t", &task->cap_bset);
	seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n",
		   (unsigned long)task->nvcsw, (unsigned long)task->nivcsw);
	return 0;
}

// Sizes are in pages, not kB. Unlike VmData, data here still includes the stack. A task without an
// address space prints seven zeros.
extern "C" int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			      struct task_struct *task)
{
	unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
	if (struct mm_struct *mm = get_task_mm(task)) {
		size = mm->total_vm;
		shared = (unsigned long)atomic64_read(&mm->file_rss);
		resident = shared + (unsigned long)atomic64_read(&mm->anon_rss);
		text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
		data = mm->total_vm - mm->shared_vm;
		mmput(mm);
	}
	seq_printf(m, "%lu %lu %lu %lu %lu %lu %lu\n", size, resident, shared, text, 0ul, data, 0ul);
	return 0;
}
