// Controlling terminals, foreground groups and job control, the hangup of
// a line and the secure attention key.
#include <quarn/tty.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/pid.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/user_ptr.h>
#include "tty_internal.h"

// Ties sessions and foreground process groups to terminals, and breaks those ties on release,
// hangup or a secure attention request. A session leader gains a terminal through tiocsctty, which
// stores counted pids in the tty and a plain tty pointer in the leader's signal struct. Hangup and
// release undo both sides, signal the affected processes and drop the pid references. The tty's
// pgrp and session are changed under ctrl_lock, which nests inside siglock where both are held,
// while session walks run under tasklist_lock. Hangup and SAK can run from work items, so callers
// of tty_hangup and do_SAK don't wait for them.
#define for_each_session_task(p, node, session) \
	hlist_for_each_entry(p, node, &(session)->tasks[PIDTYPE_SID], pids[PIDTYPE_SID].node)

// Returns a bare pointer with no reference taken, so the caller needs tty_mutex for as long as it
// relies on the result. The check only sees that somebody holds the mutex, not that the caller
// does, and it warns at most once.
extern "C" struct tty_struct *get_current_tty(void)
{
	static bool warned;
	if (!mutex_is_locked(&tty_mutex) && once_due(&warned))
		WARN_ON(1);
	return current->signal->tty;
}
EXPORT_SYMBOL(get_current_tty);

// Takes the reference under ctrl_lock, so a concurrent change of group cannot drop the pid between
// the read and the get. The caller must put_pid the result.
extern "C" struct pid *tty_get_pgrp(struct tty_struct *tty)
{
	irqsave_guard g(tty->ctrl_lock);
	return get_pid(tty->pgrp);
}
EXPORT_SYMBOL(tty_get_pgrp);

static bool sig_blocked_or_ignored(int sig)
{
	// Signal numbers start at 1 and the action table at 0, so signal 1 is looked up in slot 0.
	return sigismember(&current->blocked, sig) ||
	       current->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

// Returns 0 when the caller may change the line: it is not the caller's controlling terminal, no
// foreground group is set, the caller is in the foreground group, or SIGTTOU is blocked or
// ignored. Other background callers have their whole group signalled and get -ERESTARTSYS, so the
// call is retried once the group is continued.
extern "C" int tty_check_change(struct tty_struct *tty)
{
	if (current->signal->tty != tty)
		return 0;
	struct pid *pgrp = task_pgrp(current);
	{
		irqsave_guard g(tty->ctrl_lock);
		if (!tty->pgrp) {
			printk(KERN_WARNING "tty_check_change: tty->pgrp == NULL!\n");
			return 0;
		}
		if (tty->pgrp == pgrp)
			return 0;
	}
	if (sig_blocked_or_ignored(SIGTTOU))
		return 0;
	// An orphaned group has no parent in its session to continue it after a stop, so the call
	// fails instead of stopping it.
	if (is_current_pgrp_orphaned())
		return -EIO;
	(void)kill_pgrp(pgrp, SIGTTOU, 1);
	set_thread_flag(TI_SIGPENDING);
	return -ERESTARTSYS;
}
EXPORT_SYMBOL(tty_check_change);

extern "C" void task_clear_controlling_tty(struct task_struct *task)
{
	irqsave_guard g(task->sighand->siglock);
	task->signal->tty = nullptr;
}
EXPORT_SYMBOL(task_clear_controlling_tty);

void session_clear_tty(struct pid *session)
{
	if (!session)
		return;
	struct task_struct *p;
	struct hlist_node *node;
	for_each_session_task(p, node, session)
		task_clear_controlling_tty(p);
}

// Replaces the tty's session and group with the caller's, dropping the old references first.
// tiocsctty calls it with tty_mutex and the caller's siglock held, the latter covering the signal
// fields written at the end.
void tty_set_controlling(struct tty_struct *tty)
{
	{
		irqsave_guard g(tty->ctrl_lock);
		put_pid(tty->session);
		put_pid(tty->pgrp);
		tty->pgrp = get_pid(task_pgrp(current));
		tty->session = get_pid(task_session(current));
	}
	put_pid(current->signal->tty_old_pgrp);
	current->signal->tty_old_pgrp = nullptr;
	current->signal->tty = tty;
}

// Gives up the current process's terminal for its whole session. With on_exit set, a non-pty line
// is also hung up; without it, the foreground group gets SIGHUP and then SIGCONT, so that stopped
// members wake to handle the hangup.
extern "C" void tty_release_controlling_terminal(int on_exit)
{
	mutex_lock(&tty_mutex);
	struct tty_struct *tty = get_current_tty();
	struct pid *tty_pgrp = nullptr;
	if (tty) {
		// The reference must be taken before the hangup below, which clears tty->pgrp; the signals
		// sent later still need the group.
		tty_pgrp = tty_get_pgrp(tty);
		mutex_unlock(&tty_mutex);
		// A pty's master decides when its slave hangs up.
		if (on_exit && tty->driver->type != DRIVER_TYPE_PTY)
			tty_vhangup(tty);
	} else if (on_exit) {
		// No terminal is left, but an earlier hangup may have saved its foreground group in
		// tty_old_pgrp. Swapping the field to null under siglock hands that one reference to this
		// path, which signals the group and drops it.
		struct pid *old_pgrp;
		{
			irqsave_guard g(current->sighand->siglock);
			old_pgrp = current->signal->tty_old_pgrp;
			current->signal->tty_old_pgrp = nullptr;
		}
		if (old_pgrp) {
			(void)kill_pgrp(old_pgrp, SIGHUP, on_exit);
			(void)kill_pgrp(old_pgrp, SIGCONT, on_exit);
			put_pid(old_pgrp);
		}
		mutex_unlock(&tty_mutex);
		return;
	} else {
		mutex_unlock(&tty_mutex);
	}

	if (tty_pgrp) {
		(void)kill_pgrp(tty_pgrp, SIGHUP, on_exit);
		if (!on_exit)
			(void)kill_pgrp(tty_pgrp, SIGCONT, on_exit);
		put_pid(tty_pgrp);
	}
	{
		irqsave_guard g(current->sighand->siglock);
		put_pid(current->signal->tty_old_pgrp);
		current->signal->tty_old_pgrp = nullptr;
	}
	mutex_lock(&tty_mutex);
	// Read again because tty_mutex was released meanwhile; after a hangup the pointer is normally
	// null already and there is nothing left to clear.
	tty = get_current_tty();
	if (tty) {
		irqsave_guard g(tty->ctrl_lock);
		put_pid(tty->session);
		put_pid(tty->pgrp);
		tty->session = nullptr;
		tty->pgrp = nullptr;
	}
	mutex_unlock(&tty_mutex);

	read_lock(&tasklist_lock);
	session_clear_tty(task_session(current));
	read_unlock(&tasklist_lock);
}
EXPORT_SYMBOL(tty_release_controlling_terminal);

// The requests on sessions and groups.

int tiocsctty(struct tty_struct *tty, int arg)
{
	// Asking again for the terminal the session already owns succeeds without any change.
	if (current->signal->leader && task_session(current) == tty->session)
		return 0;
	int ret = 0;
	mutex_lock(&tty_mutex);
	// Only a session leader that has no terminal yet may acquire one.
	if (!current->signal->leader || current->signal->tty) {
		ret = -EPERM;
		goto unlock;
	}
	if (tty->session) {
		// Stealing another session's terminal is the administrator's.
		if (arg == 1 && capable(CAP_SYS_ADMIN)) {
			read_lock(&tasklist_lock);
			// The old session's tasks must lose their pointers before tty->session is overwritten,
			// since that pid is the only way to find them here.
			session_clear_tty(tty->session);
			read_unlock(&tasklist_lock);
		} else {
			ret = -EPERM;
			goto unlock;
		}
	}
	{
		irqsave_guard g(current->sighand->siglock);
		tty_set_controlling(tty);
	}
unlock:
	mutex_unlock(&tty_mutex);
	return ret;
}

int tiocnotty(struct tty_struct *tty, struct tty_struct *real_tty)
{
	if (current->signal->tty != tty)
		return -ENOTTY;
	// A leader releases the terminal for the whole session; any other process falls through and
	// drops only its own pointer.
	if (current->signal->leader) {
		lock_kernel();
		tty_release_controlling_terminal(0);
		unlock_kernel();
	}
	task_clear_controlling_tty(current);
	return 0;
}

int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, int *p)
{
	// On a pty master tty and real_tty differ, so the master may query the slave's group without
	// it being its controlling terminal.
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	struct pid *pgrp = tty_get_pgrp(real_tty);
	int nr = pid_vnr(pgrp);
	put_pid(pgrp);
	return copy_to(user_out<int>(p), &nr);
}

// Moves the foreground to another group of the caller's own session. A background caller first
// passes through tty_check_change and may be stopped there; its -EIO becomes -ENOTTY.
int tiocspgrp(struct tty_struct *tty, struct tty_struct *real_tty, int *p)
{
	int err = tty_check_change(real_tty);
	if (err == -EIO)
		return -ENOTTY;
	if (err)
		return err;
	if (!current->signal->tty || current->signal->tty != real_tty || real_tty->session != task_session(current))
		return -ENOTTY;
	int pgrp_nr;
	if (copy_from(&pgrp_nr, user_in<int>(p)))
		return -EFAULT;
	if (pgrp_nr < 0)
		return -EINVAL;
	// find_vpid returns no reference, so the RCU read section keeps the pid valid until get_pid
	// takes one for the tty.
	rcu_read_lock();
	struct pid *pgrp = find_vpid(pgrp_nr);
	int ret = 0;
	if (!pgrp)
		ret = -ESRCH;
	else if (session_of_pgrp(pgrp) != task_session(current))
		ret = -EPERM;
	else {
		// The lock of the line whose group changes: readers of a pty
		// slave's group take the slave's, not the master's.
		irqsave_guard g(real_tty->ctrl_lock);
		put_pid(real_tty->pgrp);
		real_tty->pgrp = get_pid(pgrp);
	}
	rcu_read_unlock();
	return ret;
}

int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, int *p)
{
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	if (!real_tty->session)
		return -ENOTTY;
	int nr = pid_vnr(real_tty->session);
	return copy_to(user_out<int>(p), &nr);
}

// Hangup.

void do_tty_hangup(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	if (!tty)
		return;

	lock_kernel();
	struct file *f = nullptr;
	{
		spin_guard g(redirect_lock);
		if (redirect && redirect->private_data == tty) {
			// The redirect's file reference moves to f and is dropped at the very end, after the
			// kernel lock is released.
			f = redirect;
			redirect = nullptr;
		}
	}
	check_tty_count(tty, "do_tty_hangup");

	struct file *cons_filp = nullptr;
	int closecount = 0;
	file_list_lock();
	struct list_head *pos, *next;
	for (pos = tty->open_files.next; pos != &tty->open_files; pos = next) {
		next = pos->next;
		struct file *filp = list_entry(pos, struct file, f_u.fu_list);
		if (filp->f_op->write == redirected_tty_write)
			cons_filp = filp;
		// Files with redirected_tty_write stop here too, so a console file keeps its operations
		// and is not counted in closecount.
		if (filp->f_op->write != tty_write)
			continue;
		closecount++;
		// No signal goes to a file that can no longer be used.
		(void)tty_fasync(-1, filp, 0);
		filp->f_op = &hung_up_fops;
	}
	file_list_unlock();

	// This reference keeps the line discipline in place through the flush, the signals and the
	// driver calls, until the deref near the end.
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_driver_flush_buffer(tty);
		if (test_bit(TTYF_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tty);
		if (ld->ops->hangup)
			(void)ld->ops->hangup(tty);
	}
	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);

	if (tty->driver->flags & DRV_RESET_TERMIOS) {
		mutex_lock(&tty->termios_mutex);
		*tty->termios = tty->driver->init_termios;
		tty->termios->c_ispeed = tty_termios_input_baud_rate(tty->termios);
		tty->termios->c_ospeed = tty_termios_baud_rate(tty->termios);
		mutex_unlock(&tty->termios_mutex);
	}

	read_lock(&tasklist_lock);
	if (tty->session) {
		struct task_struct *p;
		struct hlist_node *node;
		for_each_session_task(p, node, tty->session) {
			irqsave_guard g(p->sighand->siglock);
			if (p->signal->tty == tty)
				p->signal->tty = nullptr;
			if (!p->signal->leader)
				continue;
			(void)__group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p);
			(void)__group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p);
			// The leader keeps the foreground group in tty_old_pgrp, so
			// tty_release_controlling_terminal can still signal it when the leader exits. This
			// must precede the clearing of tty->pgrp below.
			put_pid(p->signal->tty_old_pgrp);
			irqsave_guard c(tty->ctrl_lock);
			p->signal->tty_old_pgrp = get_pid(tty->pgrp);
		}
	}
	read_unlock(&tasklist_lock);

	{
		irqsave_guard g(tty->ctrl_lock);
		tty->flags = 0;
		put_pid(tty->session);
		put_pid(tty->pgrp);
		tty->session = nullptr;
		tty->pgrp = nullptr;
		tty->packet_status = 0;
	}

	// Drivers that count opens see the console file's opens as closes.
	if (cons_filp) {
		// With three ordinary opens and a console file, close runs three times on the console file
		// and the driver's hangup is not called.
		if (tty->ops->close)
			for (int n = 0; n < closecount; n++)
				tty->ops->close(tty, cons_filp);
	} else if (tty->ops->hangup) {
		tty->ops->hangup(tty);
	}
	// Set only now because flags was zeroed above, which would have wiped the bit.
	set_bit(TTYF_HUPPED, &tty->flags);
	if (ld) {
		tty_ldisc_enable(tty);
		tty_ldisc_deref(ld);
	}
	unlock_kernel();
	if (f)
		fput(f);
}

// Queues the hangup and returns at once; tty_vhangup runs the same work in the caller's context
// and returns when it is done.
extern "C" void tty_hangup(struct tty_struct *tty) { schedule_work(&tty->hangup_work); }
EXPORT_SYMBOL(tty_hangup);

extern "C" void tty_vhangup(struct tty_struct *tty)
{
	if (tty)
		do_tty_hangup(&tty->hangup_work);
}
EXPORT_SYMBOL(tty_vhangup);

// SAK: every process that can reach the line dies.

static void sak_kill(struct task_struct *p, const char *why)
{
	printk(KERN_NOTICE "SAK: killed process %d (%s): %s\n", pid_vnr(task_pid(p)), p->comm, why);
	(void)send_sig(SIGKILL, p, 1);
}

// The first descriptor of p whose file reads the line, or -1.
static int fd_open_to(struct task_struct *p, struct tty_struct *tty)
{
	struct files_struct *files = p->files;
	if (!files)
		return -1;
	int found = -1;
	// Holding file_lock keeps the descriptor table from changing during the scan.
	spin_lock(&files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	for (unsigned int i = 0; i < fdt->max_fds; i++) {
		struct file *filp = fdt->fd[i];
		if (filp && filp->f_op->read == tty_read && filp->private_data == tty) {
			found = (int)i;
			break;
		}
	}
	spin_unlock(&files->file_lock);
	return found;
}

void do_sak_work(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, sak_work);
	tty_ldisc_flush(tty);
	tty_driver_flush_buffer(tty);

	read_lock(&tasklist_lock);
	struct pid *session = tty->session;
	if (session) {
		struct task_struct *p;
		struct hlist_node *node;
		// Catches session members even if they have dropped their own terminal pointer, as
		// tiocnotty allows.
		for_each_session_task(p, node, session)
			sak_kill(p, "task_session_nr(p)==tty->session");
	}
	struct task_struct *g, *p;
	for_each_process(g) {
		p = g;
		do {
			if (p->signal->tty == tty) {
				sak_kill(p, "task_session_nr(p)==tty->session");
				// In this do-while, continue goes to the while_each_thread step, so the scan moves
				// on to the next thread and skips the descriptor search for this one.
				continue;
			}
			// alloc_lock keeps p->files from being detached while fd_open_to looks through it.
			spin_lock(&p->alloc_lock);
			int fd = fd_open_to(p, tty);
			if (fd >= 0) {
				printk(KERN_NOTICE "SAK: killed process %d (%s): fd#%d opened to the tty\n",
				       pid_vnr(task_pid(p)), p->comm, fd);
				force_sig(SIGKILL, p);
			}
			spin_unlock(&p->alloc_lock);
		} while_each_thread(g, p);
	}
	read_unlock(&tasklist_lock);
}

extern "C" void do_SAK(struct tty_struct *tty)
{
	if (tty)
		schedule_work(&tty->sak_work);
}
EXPORT_SYMBOL(do_SAK);
