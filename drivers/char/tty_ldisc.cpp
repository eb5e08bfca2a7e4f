// The line-discipline registry: numbered disciplines, the per-line
// attachment, short-term references that keep a discipline in place while
// someone is inside it, and the switch of TIOCSETD.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/kmod.h>
#include <quarn/module.h>
#include <quarn/mutex.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/spinlock.h>
#include <quarn/tty.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>

namespace {

// Guards the table, every refcount and every line's users.
constinit spinlock_t ldisc_lock = __SPIN_LOCK_UNLOCKED(ldisc_lock);
// Waiters here need either a line's users at zero or TTYF_LDISC_OPEN set. Code that brings about
// either state must wake this queue afterwards, as tty_ldisc_deref and tty_ldisc_enable do.
constinit struct wait_queue_head ldisc_wait = __WAIT_QUEUE_HEAD_INITIALIZER(ldisc_wait);
constinit struct tty_ldisc_ops *ldiscs[NR_LDISCS];

// Finds the slot and takes both the module reference and the refcount in one hold of ldisc_lock,
// so tty_unregister_ldisc can't empty the slot between the lookup and the count. On failure ld is
// left untouched.
int get_registered(int disc, struct tty_ldisc *ld)
{
	irqsave_guard g(ldisc_lock);
	struct tty_ldisc_ops *ops = ldiscs[disc];
	if (!ops)
		return -EINVAL;
	if (!try_module_get(ops->owner))
		return -EAGAIN;
	ops->refcount++;
	ld->ops = ops;
	ld->users = 0;
	return 0;
}

// The flag test and the increment share one lock hold. tty_set_ldisc clears the flag under the
// same lock once it has seen users at zero, so no reference can slip in between its check and the
// switch.
bool try_ref(struct tty_struct *tty, struct tty_ldisc **ld)
{
	irqsave_guard g(ldisc_lock);
	if (!test_bit(TTYF_LDISC_OPEN, &tty->flags))
		return false;
	tty->ldisc.users++;
	*ld = &tty->ldisc;
	return true;
}

void install(struct tty_struct *tty, struct tty_ldisc ld)
{
	tty->ldisc = ld;
	tty->termios->c_line = (u8)ld.ops->num;
}

// Stops the hand-over and waits for any that runs; reports whether one
// was queued so the caller can queue it again.
bool stop_flip(struct tty_struct *tty)
{
	bool queued = cancel_delayed_work(&tty->buf.work);
	flush_scheduled_work();
	return queued;
}

// The put comes last because close is code of the discipline's module, which the reference keeps
// loaded until it returns.
void close_and_put(struct tty_struct *tty)
{
	if (tty->ldisc.ops->close)
		tty->ldisc.ops->close(tty);
	tty_ldisc_put(tty->ldisc.ops);
}

// Only attaches N_TTY and takes its reference; open is not called here.
void install_n_tty(struct tty_struct *tty)
{
	struct tty_ldisc ld;
	if (tty_ldisc_get(N_TTY, &ld) < 0) {
		WARN_ON(1);
		return;
	}
	{
		mutex_guard g(tty->termios_mutex);
		install(tty, ld);
	}
}

} // namespace

extern "C" {

int tty_register_ldisc(int disc, struct tty_ldisc_ops *ops)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	irqsave_guard g(ldisc_lock);
	ldiscs[disc] = ops;
	ops->num = disc;
	ops->refcount = 0;
	return 0;
}
EXPORT_SYMBOL(tty_register_ldisc);

int tty_unregister_ldisc(int disc)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	irqsave_guard g(ldisc_lock);
	if (!ldiscs[disc])
		return -EINVAL;
	// A nonzero refcount means some line or caller still holds these operations, so the slot has
	// to stay.
	if (ldiscs[disc]->refcount)
		return -EBUSY;
	ldiscs[disc] = nullptr;
	return 0;
}
EXPORT_SYMBOL(tty_unregister_ldisc);

int tty_ldisc_get(int disc, struct tty_ldisc *ld)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	int err = get_registered(disc, ld);
	// Loading a module can sleep, so it happens here with ldisc_lock released. The result is
	// ignored because the second lookup decides: it succeeds if the module registered itself, and
	// otherwise gives the error to return.
	if (err < 0) {
		(void)request_module("tty-ldisc-%d", disc);
		err = get_registered(disc, ld);
	}
	return err;
}

void tty_ldisc_put(struct tty_ldisc_ops *ops)
{
	irqsave_guard g(ldisc_lock);
	WARN_ON(ops->refcount <= 0);
	ops->refcount--;
	module_put(ops->owner);
}

// The variant that does not sleep: null means the discipline is closed or being switched. A
// non-null result must be given back with tty_ldisc_deref, or a later switch will wait on users
// forever.
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
	struct tty_ldisc *ld;
	return try_ref(tty, &ld) ? ld : nullptr;
}
EXPORT_SYMBOL(tty_ldisc_ref);

struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
	struct tty_ldisc *ld;
	// try_ref is the wait condition itself, so the wait ends with the reference already taken and
	// not merely available.
	wait_event(ldisc_wait, try_ref(tty, &ld));
	if (ld->users == 0)
		printk(KERN_ERR "tty_ldisc_ref_wait\n");
	return ld;
}
EXPORT_SYMBOL(tty_ldisc_ref_wait);

void tty_ldisc_deref(struct tty_ldisc *ld)
{
	{
		irqsave_guard g(ldisc_lock);
		if (ld->users == 0)
			printk(KERN_ERR "tty_ldisc_deref: no references.\n");
		else
			ld->users--;
		// Waiters look for users at zero, so only the last reference wakes them. The wake-up comes
		// after the guard's scope has ended, since their conditions take ldisc_lock themselves.
		if (ld->users)
			return;
	}
	wake_up(&ldisc_wait);
}
EXPORT_SYMBOL(tty_ldisc_deref);

void tty_ldisc_enable(struct tty_struct *tty)
{
	set_bit(TTYF_LDISC_OPEN, &tty->flags);
	wake_up(&ldisc_wait);
}

void tty_ldisc_init(struct tty_struct *tty)
{
	struct tty_ldisc ld;
	if (tty_ldisc_get(N_TTY, &ld) < 0)
		panic("n_tty: init_tty");
	tty->ldisc = ld;
}

// Opens the discipline on both ends before enabling either. If the second open fails, the first is
// closed again and neither flag has been set, so no reference could have been taken through this
// call.
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
	if (tty->ldisc.ops->open) {
		if (int err = tty->ldisc.ops->open(tty); err)
			return err;
	}
	if (o_tty && o_tty->ldisc.ops->open) {
		if (int err = o_tty->ldisc.ops->open(o_tty); err) {
			if (tty->ldisc.ops->close)
				tty->ldisc.ops->close(tty);
			return err;
		}
	}
	if (o_tty)
		tty_ldisc_enable(o_tty);
	tty_ldisc_enable(tty);
	return 0;
}

void tty_ldisc_release(struct tty_struct *tty, struct tty_struct *o_tty)
{
	// The flag goes first so that users can only fall from here on; otherwise the wait below might
	// never finish.
	clear_bit(TTYF_LDISC_OPEN, &tty->flags);
	(void)stop_flip(tty);
	wait_event(ldisc_wait, ({
			   irqsave_guard g(ldisc_lock);
			   tty->ldisc.users == 0;
		   }));
	close_and_put(tty);
	install_n_tty(tty);
	if (o_tty) {
		clear_bit(TTYF_LDISC_OPEN, &o_tty->flags);
		(void)stop_flip(o_tty);
		close_and_put(o_tty);
		install_n_tty(o_tty);
	}
}

// Switches in three stages: take the new discipline and wait until both ends are idle, swap it in
// with the flags clear, then enable both ends again. If the new open fails, the old discipline is
// tried, then N_TTY, and the first error is still returned.
int tty_set_ldisc(struct tty_struct *tty, int ldisc)
{
	struct tty_struct *o_tty = tty->link;
	struct tty_ldisc new_ld;
	for (;;) {
		if (int err = tty_ldisc_get(ldisc, &new_ld); err < 0)
			return err;
		tty_wait_until_sent(tty, 0);
		if (tty->ldisc.ops->num == ldisc) {
			// The discipline is already in place, so the extra reference just taken is returned.
			tty_ldisc_put(new_ld.ops);
			return 0;
		}
		tty->receive_room = 0;

		unsigned long flags;
		spin_lock_irqsave(&ldisc_lock, flags);
		struct tty_struct *busy = tty->ldisc.users ? tty : o_tty && o_tty->ldisc.users ? o_tty : nullptr;
		if (busy) {
			spin_unlock_irqrestore(&ldisc_lock, flags);
			// Each pass takes a new reference at the top of the loop, so this one is dropped
			// before sleeping and retrying.
			tty_ldisc_put(new_ld.ops);
			int err = wait_event_interruptible(ldisc_wait, ({
								   irqsave_guard g(ldisc_lock);
								   busy->ldisc.users == 0;
							   }));
			if (err < 0)
				return err;
			continue;
		}
		if (!test_bit(TTYF_LDISC_OPEN, &tty->flags)) {
			// Another switch is under way: wait for it to end, then retry.
			spin_unlock_irqrestore(&ldisc_lock, flags);
			tty_ldisc_put(new_ld.ops);
			// The reference is taken and dropped at once; it serves only to sleep until the other
			// switch sets the flag again.
			tty_ldisc_deref(tty_ldisc_ref_wait(tty));
			continue;
		}
		clear_bit(TTYF_LDISC_OPEN, &tty->flags);
		if (o_tty)
			clear_bit(TTYF_LDISC_OPEN, &o_tty->flags);
		spin_unlock_irqrestore(&ldisc_lock, flags);
		break;
	}

	bool requeue = stop_flip(tty);
	struct tty_ldisc old_ld = tty->ldisc;
	if (old_ld.ops->close)
		old_ld.ops->close(tty);
	{
		mutex_guard g(tty->termios_mutex);
		install(tty, new_ld);
	}
	int result = new_ld.ops->open ? new_ld.ops->open(tty) : 0;
	if (result < 0) {
		// old_ld still holds its own reference, which is why its ops can be read here and its
		// module is still loaded for the second attempt.
		tty_ldisc_put(new_ld.ops);
		struct tty_ldisc back;
		int err = tty_ldisc_get(old_ld.ops->num, &back);
		if (err == 0) {
			{
				mutex_guard g(tty->termios_mutex);
				install(tty, back);
			}
			err = back.ops->open ? back.ops->open(tty) : 0;
			if (err < 0)
				tty_ldisc_put(back.ops);
		}
		if (err < 0) {
			if (tty_ldisc_get(N_TTY, &back) < 0)
				panic("n_tty: get");
			{
				mutex_guard g(tty->termios_mutex);
				install(tty, back);
			}
			if (int e = back.ops->open ? back.ops->open(tty) : 0; e < 0) {
				char name[64];
				panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_name(tty, name), e);
			}
		}
	}
	if (tty->ldisc.ops->num != old_ld.ops->num && tty->ops->set_ldisc)
		tty->ops->set_ldisc(tty);
	// Dropped only now, because the fallback and the comparison above both use old_ld.ops.
	tty_ldisc_put(old_ld.ops);
	tty_ldisc_enable(tty);
	if (o_tty)
		tty_ldisc_enable(o_tty);
	if (requeue)
		schedule_delayed_work(&tty->buf.work, 1);
	return result;
}

void tty_ldisc_begin(void)
{
	(void)tty_register_ldisc(N_TTY, &ntty_ldisc_ops);
}

} // extern "C"

namespace {

// The position pointer doubles as the iterator value, so ldiscs_show reads the discipline number
// straight from it.
void *ldiscs_start(struct seq_file *m, s64 *pos) { return *pos < NR_LDISCS ? pos : nullptr; }
void *ldiscs_next(struct seq_file *m, void *v, s64 *pos)
{
	(*pos)++;
	return *pos < NR_LDISCS ? pos : nullptr;
}
void ldiscs_stop(struct seq_file *m, void *v) {}
int ldiscs_show(struct seq_file *m, void *v)
{
	int disc = (int)*(s64 *)v;
	struct tty_ldisc ld;
	// An empty slot prints no line but does not end the listing. For a filled one the reference
	// keeps the name valid while it is printed.
	if (tty_ldisc_get(disc, &ld) < 0)
		return 0;
	seq_printf(m, "%-10s %2d\n", ld.ops->name ? ld.ops->name : "???", disc);
	tty_ldisc_put(ld.ops);
	return 0;
}
} // namespace

extern "C" const struct seq_operations tty_ldiscs_seq_ops = {
	.start = ldiscs_start,
	.stop = ldiscs_stop,
	.next = ldiscs_next,
	.show = ldiscs_show,
};
static int ldiscs_open(struct inode *inode, struct file *file) { return seq_open(file, &tty_ldiscs_seq_ops); }

extern "C" const struct file_operations tty_ldiscs_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ldiscs_open,
	.release = seq_release,
};
