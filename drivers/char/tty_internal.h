#pragma once
// What the terminal core's files share among themselves.
#include <quarn/tty.h>

struct file;

// The file that /dev/console's writes go to (TIOCCONS), under
// redirect_lock; it holds a reference.
extern struct file *redirect;
extern spinlock_t redirect_lock;

static inline bool tty_is_pty_master(const struct tty_struct *tty)
{
	return tty->driver->type == DRIVER_TYPE_PTY && tty->driver->subtype == PTY_MASTER;
}
// The line a request acts on: a pty master's requests go to its slave.
static inline struct tty_struct *tty_real(struct tty_struct *tty)
{
	return tty_is_pty_master(tty) && tty->link ? tty->link : tty;
}

// Sessions and job control, for the ioctl dispatch.
int tiocsctty(struct tty_struct *tty, int arg);
int tiocnotty(struct tty_struct *tty, struct tty_struct *real_tty);
int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, int *p);
int tiocspgrp(struct tty_struct *tty, struct tty_struct *real_tty, int *p);
int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, int *p);
// The caller's signal lock and tty_mutex held: the line becomes the caller's
// controlling terminal.
void tty_set_controlling(struct tty_struct *tty);
// Under tasklist_lock: no task of the session keeps a controlling terminal.
void session_clear_tty(struct pid *session);
// The functions of a line's hangup and SAK work items.
void do_tty_hangup(struct work_struct *work);
void do_sak_work(struct work_struct *work);
