// The terminal core against a recording driver: lines come and go with
// their opens, requests reach the line and the driver, and a hangup
// leaves old files answering as hung up.
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/bitops.h>
#include <quarn/capability.h>
#include <quarn/sched.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/dcache.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/poll.h>
#include <quarn/string.h>
#include <quarn/tty.h>
#include <quarn/vt.h>
#include <quarn/sys.h>
#include <quarn/signal.h>
#include <quarn/pid.h>

namespace {

struct recorder {
	int opens, closes, hangups;
	int open_result;
	bool force_clocal;
	unsigned int mset, mclear;
	int breaks[4];
	int nbreaks;
	unsigned long break_jiffies[2];
	int written;
};
recorder rec;

int rec_open(struct tty_struct *tty, struct file *filp)
{
	rec.opens++;
	return rec.open_result;
}
void rec_close(struct tty_struct *tty, struct file *filp) { rec.closes++; }
int rec_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	rec.written += count;
	return count;
}
int rec_room(struct tty_struct *tty) { return 4096; }
void rec_set_termios(struct tty_struct *tty, struct termios *old)
{
	if (rec.force_clocal)
		tty->termios->c_cflag |= CLOCAL;
}
void rec_hangup(struct tty_struct *tty) { rec.hangups++; }
int rec_break(struct tty_struct *tty, int state)
{
	if (rec.nbreaks < 4)
		rec.breaks[rec.nbreaks] = state;
	if (rec.nbreaks < 2)
		rec.break_jiffies[rec.nbreaks] = jiffies;
	rec.nbreaks++;
	return 0;
}
int rec_tiocmset(struct tty_struct *tty, struct file *filp, unsigned int set, unsigned int clear)
{
	rec.mset = set;
	rec.mclear = clear;
	return 0;
}

const struct tty_operations rec_ops = {
	.open = rec_open,
	.close = rec_close,
	.write = rec_write,
	.write_room = rec_room,
	.set_termios = rec_set_termios,
	.hangup = rec_hangup,
	.break_ctl = rec_break,
	.tiocmset = rec_tiocmset,
};

// A file opened on a device number as the character-device open would.
struct node {
	struct inode inode;
	struct dentry dentry;
	struct file file;
};

int open_node(struct node *n, u32 dev)
{
	memset(n, 0, sizeof(*n));
	n->inode.i_mode = S_IFCHR | 0620;
	n->inode.i_rdev = dev;
	// No mount holds these nodes: their times stay as they are.
	n->inode.i_flags = INODE_NOCMTIME | INODE_NOATIME;
	mutex_init(&n->inode.i_mutex);
	n->dentry.d_inode = &n->inode;
	n->file.f_path.dentry = &n->dentry;
	n->file.f_op = &tty_fops;
	n->file.f_flags = O_RDWR;
	n->file.f_mode = FILE_MODE_READ | FILE_MODE_WRITE;
	// The suite's reference: a redirect's own never drops the last one.
	atomic64_set(&n->file.f_count, 1);
	INIT_LIST_HEAD(&n->file.f_u.fu_list);
	INIT_LIST_HEAD(&n->file.f_ep_links);
	return tty_open(&n->inode, &n->file);
}

void close_node(struct node *n) { (void)n->file.f_op->release(&n->inode, &n->file); }

struct tty_struct *tty_of(struct node *n) { return (struct tty_struct *)n->file.private_data; }

long ioctl(struct node *n, unsigned int cmd, unsigned long arg) { return n->file.f_op->unlocked_ioctl(&n->file, cmd, arg); }

struct tty_driver *make_driver(const char *name, int lines, short type, short subtype)
{
	struct tty_driver *d = alloc_tty_driver(lines);
	if (!d)
		return nullptr;
	d->driver_name = name;
	d->name = name;
	d->type = type;
	d->subtype = subtype;
	d->init_termios = tty_std_termios;
	d->flags = DRV_DYNAMIC_DEV | DRV_RESET_TERMIOS;
	tty_set_operations(d, &rec_ops);
	if (tty_register_driver(d)) {
		put_tty_driver(d);
		return nullptr;
	}
	return d;
}

void drop_driver(struct ktest *t, struct tty_driver *d)
{
	KEXPECT_EQ(t, tty_unregister_driver(d), 0);
	put_tty_driver(d);
}

u32 line_dev(struct tty_driver *d, int i) { return MKDEV(d->major, d->minor_start + i); }

// A fresh recorder and a one-line driver with that line open on n; none
// (and the failure noted) when either could not be had.
struct tty_driver *one_open_line(struct ktest *t, struct node *n)
{
	rec = {};
	struct tty_driver *d = make_driver("ttyk", 1, DRIVER_TYPE_SERIAL, SERIAL_NORMAL);
	KEXPECT(t, d != nullptr);
	if (!d)
		return nullptr;
	int err = open_node(n, line_dev(d, 0));
	KEXPECT_EQ(t, err, 0);
	if (err) {
		drop_driver(t, d);
		return nullptr;
	}
	return d;
}

void lines_live_while_open(struct ktest *t)
{
	rec = {};
	struct tty_driver *d = make_driver("ttyk", 2, DRIVER_TYPE_SERIAL, SERIAL_NORMAL);
	KEXPECT(t, d != nullptr);
	if (!d)
		return;
	KEXPECT(t, d->major != 0);
	// Registered already: nothing changes.
	int major = d->major;
	KEXPECT_EQ(t, tty_register_driver(d), 0);
	KEXPECT_EQ(t, d->major, major);
	static struct node a, b, c;

	KEXPECT_EQ(t, open_node(&a, line_dev(d, 1)), 0);
	struct tty_struct *tty = tty_of(&a);
	KEXPECT(t, !strcmp(tty->name, "ttyk1"));
	KEXPECT_EQ(t, tty->count, 1);
	KEXPECT_EQ(t, d->users, 1);
	KEXPECT_EQ(t, tty->termios->c_ospeed, 38400u);
	KEXPECT_EQ(t, open_node(&b, line_dev(d, 1)), 0);
	KEXPECT(t, tty_of(&b) == tty);
	KEXPECT_EQ(t, tty->count, 2);
	KEXPECT_EQ(t, tty_unregister_driver(d), -EBUSY);

	// A refused open leaves the line as it was.
	rec.open_result = -EIO;
	KEXPECT_EQ(t, open_node(&c, line_dev(d, 1)), -EIO);
	KEXPECT_EQ(t, tty->count, 2);
	// A refused first open takes the new line with it.
	KEXPECT_EQ(t, open_node(&c, line_dev(d, 0)), -EIO);
	KEXPECT(t, d->table[0] == nullptr);
	rec.open_result = 0;

	close_node(&a);
	KEXPECT_EQ(t, tty->count, 1);
	KEXPECT(t, d->table[1] == tty);
	close_node(&b);
	KEXPECT(t, d->table[1] == nullptr);
	KEXPECT(t, d->termios[1] == nullptr);
	KEXPECT_EQ(t, d->users, 0);
	KEXPECT_EQ(t, rec.closes, 4);
	u32 dev = line_dev(d, 1);
	drop_driver(t, d);
	// The range is gone with the driver.
	KEXPECT_EQ(t, open_node(&a, dev), -ENODEV);
}

void line_names(struct ktest *t)
{
	rec = {};
	struct {
		const char *stem;
		short type, subtype;
		int index;
		const char *want;
	} rows[] = {
		{"ptyk", DRIVER_TYPE_PTY, PTY_MASTER, 31, "ptykqf"},
		{"ttyk", DRIVER_TYPE_PTY, PTY_SLAVE, 31, "ttyqf"},
		{"ttyk", DRIVER_TYPE_PTY, PTY_MASTER, 0, "ttykp0"},
		{"ttyk", DRIVER_TYPE_SERIAL, SERIAL_NORMAL, 31, "ttyk31"},
	};
	static struct node n;
	for (auto &r : rows) {
		struct tty_driver *d = make_driver(r.stem, 32, r.type, r.subtype);
		KEXPECT(t, d != nullptr);
		if (!d)
			return;
		KEXPECT_EQ(t, open_node(&n, line_dev(d, r.index)), 0);
		KEXPECT(t, !strcmp(tty_of(&n)->name, r.want));
		KEXPECT_EQ(t, tty_devnum(tty_of(&n)), line_dev(d, r.index));
		close_node(&n);
		drop_driver(t, d);
	}
	struct tty_driver *d = make_driver("ttyk", 2, DRIVER_TYPE_SERIAL, SERIAL_NORMAL);
	KEXPECT(t, d != nullptr);
	if (!d)
		return;
	ktest_capture_start();
	struct device *dev = tty_register_device(d, 2, nullptr);
	const char *log = ktest_capture_stop();
	KEXPECT_EQ(t, PTR_ERR(dev), (long)-EINVAL);
	KEXPECT_STR_CONTAINS(t, log, "Attempt to register invalid tty line number  (2).");
	drop_driver(t, d);
}

void attributes(struct ktest *t)
{
	static struct node n;
	struct tty_driver *d = one_open_line(t, &n);
	if (!d)
		return;
	struct tty_struct *tty = tty_of(&n);
	static struct termios tio;

	KEXPECT_EQ(t, ioctl(&n, TCGETS, (unsigned long)&tio), 0l);
	KEXPECT_EQ(t, tio.c_cflag, (u32)(B38400 | CS8 | CREAD | HUPCL));
	// The 36-byte layout leaves the speeds to the code in c_cflag.
	tio.c_cflag = (tio.c_cflag & ~CBAUD) | B115200 | CLOCAL;
	tio.c_ispeed = tio.c_ospeed = 1;
	KEXPECT_EQ(t, ioctl(&n, TCSETS, (unsigned long)&tio), 0l);
	KEXPECT_EQ(t, tty->termios->c_ospeed, 115200u);
	KEXPECT_EQ(t, tty->termios->c_ispeed, 115200u);

	// Locked bits keep their old values.
	tty->termios_locked->c_cflag = CLOCAL;
	tty->termios_locked->c_cc[VINTR] = 1;
	tio.c_cflag &= ~CLOCAL;
	tio.c_cc[VINTR] = 7;
	tio.c_lflag &= ~ECHO;
	KEXPECT_EQ(t, ioctl(&n, TCSETS, (unsigned long)&tio), 0l);
	KEXPECT(t, tty->termios->c_cflag & CLOCAL);
	KEXPECT_EQ(t, tty->termios->c_cc[VINTR], 3);
	KEXPECT(t, !(tty->termios->c_lflag & ECHO));
	memset(tty->termios_locked, 0, sizeof(*tty->termios_locked));

	// The old layout changes only the low halves and never c_line.
	tty->termios->c_iflag |= 0x10000;
	static unsigned char old[17];
	KEXPECT_EQ(t, ioctl(&n, TCGETA, (unsigned long)old), 0l);
	old[8] = 5;
	old[0] = 0; // c_iflag's low half
	old[1] = 0;
	KEXPECT_EQ(t, ioctl(&n, TCSETA, (unsigned long)old), 0l);
	KEXPECT_EQ(t, tty->termios->c_iflag, 0x10000u);
	KEXPECT_EQ(t, tty->termios->c_line, 0);

	// The 44-byte layout carries exact speeds.
	static struct termios tio2;
	KEXPECT_EQ(t, ioctl(&n, TCGETS2, (unsigned long)&tio2), 0l);
	tio2.c_cflag = (tio2.c_cflag & ~CBAUD) | BOTHER;
	tio2.c_ospeed = 100000;
	KEXPECT_EQ(t, ioctl(&n, TCSETS2, (unsigned long)&tio2), 0l);
	KEXPECT_EQ(t, tty_get_baud_rate(tty), 100000u);

	// A driver that keeps CLOCAL refuses soft carrier off.
	rec.force_clocal = true;
	int off = 0;
	KEXPECT_EQ(t, ioctl(&n, TIOCSSOFTCAR, (unsigned long)&off), (long)-EINVAL);
	int got = 0;
	KEXPECT_EQ(t, ioctl(&n, TIOCGSOFTCAR, (unsigned long)&got), 0l);
	KEXPECT_EQ(t, got, 1);
	rec.force_clocal = false;
	KEXPECT_EQ(t, ioctl(&n, TIOCSSOFTCAR, (unsigned long)&off), 0l);
	KEXPECT(t, !(tty->termios->c_cflag & CLOCAL));

	// A fault copies nothing in.
	struct termios before = *tty->termios;
	KEXPECT_EQ(t, ioctl(&n, TCSETS, 0x10), (long)-EFAULT);
	KEXPECT(t, !memcmp(&before, tty->termios, sizeof(before)));
	close_node(&n);
	drop_driver(t, d);
}

void window_modem_lines_and_breaks(struct ktest *t)
{
	static struct node n;
	struct tty_driver *d = one_open_line(t, &n);
	if (!d)
		return;

	struct winsize ws = {24, 80, 0, 0}, back = {};
	KEXPECT_EQ(t, ioctl(&n, TIOCSWINSZ, (unsigned long)&ws), 0l);
	KEXPECT_EQ(t, ioctl(&n, TIOCGWINSZ, (unsigned long)&back), 0l);
	KEXPECT_EQ(t, back.ws_row, 24);
	KEXPECT_EQ(t, back.ws_col, 80);

	unsigned int v = TIOCM_DTR | TIOCM_RTS;
	KEXPECT_EQ(t, ioctl(&n, TIOCMSET, (unsigned long)&v), 0l);
	KEXPECT_EQ(t, rec.mset, (unsigned)(TIOCM_DTR | TIOCM_RTS));
	KEXPECT_EQ(t, rec.mclear, (unsigned)(TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP));
	v = 0xffffffff;
	KEXPECT_EQ(t, ioctl(&n, TIOCMBIC, (unsigned long)&v), 0l);
	KEXPECT_EQ(t, rec.mset, 0u);
	KEXPECT_EQ(t, rec.mclear, (unsigned)TIOCM_SETTABLE);
	// No tiocmget: the driver cannot tell.
	KEXPECT_EQ(t, ioctl(&n, TIOCMGET, (unsigned long)&v), (long)-EINVAL);

	KEXPECT_EQ(t, ioctl(&n, TCSBRKP, 1), 0l);
	KEXPECT_EQ(t, rec.nbreaks, 2);
	KEXPECT_EQ(t, rec.breaks[0], -1);
	KEXPECT_EQ(t, rec.breaks[1], 0);
	KEXPECT(t, rec.break_jiffies[1] - rec.break_jiffies[0] >= 100 * HZ / 1000);
	KEXPECT_EQ(t, ioctl(&n, TCSBRK, 1), 0l);
	KEXPECT_EQ(t, rec.nbreaks, 2);

	KEXPECT_EQ(t, ioctl(&n, TIOCVTCTL, 0), (long)-EINVAL);
	KEXPECT_EQ(t, ioctl(&n, 0x54ff, 0), (long)-EINVAL);
	int ld = -1;
	KEXPECT_EQ(t, ioctl(&n, TIOCGETD, (unsigned long)&ld), 0l);
	KEXPECT_EQ(t, ld, N_TTY);
	close_node(&n);
	drop_driver(t, d);
}

void hung_up_files(struct ktest *t)
{
	rec = {};
	struct tty_driver *d = make_driver("ttyk", 1, DRIVER_TYPE_SERIAL, SERIAL_NORMAL);
	KEXPECT(t, d != nullptr);
	if (!d)
		return;
	static struct node n, m;
	KEXPECT_EQ(t, open_node(&n, line_dev(d, 0)), 0);
	KEXPECT_EQ(t, open_node(&m, line_dev(d, 0)), 0);
	struct tty_struct *tty = tty_of(&n);
	tty->termios->c_cflag |= CLOCAL;
	tty_vhangup(tty);
	KEXPECT_EQ(t, rec.hangups, 1);
	KEXPECT(t, tty_hung_up_p(&n.file));
	KEXPECT(t, tty_hung_up_p(&m.file));
	KEXPECT(t, test_bit(TTYF_HUPPED, &tty->flags));
	// The attributes went back to the driver's.
	KEXPECT(t, !(tty->termios->c_cflag & CLOCAL));

	static char buf[8];
	loff_t pos = 0;
	KEXPECT_EQ(t, n.file.f_op->read(&n.file, buf, sizeof(buf), &pos), 0l);
	KEXPECT_EQ(t, n.file.f_op->write(&n.file, "x", 1, &pos), (long)-EIO);
	KEXPECT_EQ(t, n.file.f_op->poll(&n.file, nullptr), 349u);
	KEXPECT_EQ(t, ioctl(&n, TIOCSPGRP, 0), (long)-ENOTTY);
	KEXPECT_EQ(t, ioctl(&n, TCGETS, 0), (long)-EIO);

	// A new open works normally; closing everything frees the line.
	static struct node o;
	KEXPECT_EQ(t, open_node(&o, line_dev(d, 0)), 0);
	KEXPECT(t, !tty_hung_up_p(&o.file));
	KEXPECT_EQ(t, tty_of(&o)->count, 3);
	close_node(&n);
	close_node(&m);
	close_node(&o);
	KEXPECT_EQ(t, d->users, 0);
	drop_driver(t, d);
}

void exclusive_lines(struct ktest *t)
{
	static struct node n, m;
	struct tty_driver *d = one_open_line(t, &n);
	if (!d)
		return;
	KEXPECT_EQ(t, ioctl(&n, TIOCEXCL, 0), 0l);
	kernel_cap_t saved = current->cap_effective;
	cap_lower(&current->cap_effective, CAP_SYS_ADMIN);
	KEXPECT_EQ(t, open_node(&m, line_dev(d, 0)), -EBUSY);
	current->cap_effective = saved;
	KEXPECT_EQ(t, tty_of(&n)->count, 1);
	// The administrator may still open it.
	KEXPECT_EQ(t, open_node(&m, line_dev(d, 0)), 0);
	close_node(&m);
	KEXPECT_EQ(t, ioctl(&n, TIOCNXCL, 0), 0l);
	cap_lower(&current->cap_effective, CAP_SYS_ADMIN);
	KEXPECT_EQ(t, open_node(&m, line_dev(d, 0)), 0);
	current->cap_effective = saved;
	close_node(&m);
	close_node(&n);
	drop_driver(t, d);
}

void console_redirect(struct ktest *t)
{
	static struct node n, m, con;
	struct tty_driver *d = one_open_line(t, &n);
	if (!d)
		return;
	KEXPECT_EQ(t, open_node(&m, line_dev(d, 0)), 0);
	KEXPECT_EQ(t, open_node(&con, MKDEV(TTYAUX_MAJOR, 1)), 0);
	con.file.f_op = &console_fops;
	// A pty master's or another line's redirect is refused while one is set.
	KEXPECT_EQ(t, ioctl(&n, TIOCCONS, 0), 0l);
	KEXPECT_EQ(t, ioctl(&m, TIOCCONS, 0), (long)-EBUSY);
	loff_t pos = 0;
	KEXPECT_EQ(t, con.file.f_op->write(&con.file, "abc", 3, &pos), 3l);
	KEXPECT_EQ(t, rec.written, 3);
	// Through the console's own file the redirect is taken back.
	KEXPECT_EQ(t, ioctl(&con, TIOCCONS, 0), 0l);
	KEXPECT_EQ(t, con.file.f_op->write(&con.file, "abc", 3, &pos), 3l);
	KEXPECT_EQ(t, rec.written, 3);
	// A hangup of the redirected line ends the redirect too.
	KEXPECT_EQ(t, ioctl(&m, TIOCCONS, 0), 0l);
	tty_vhangup(tty_of(&n));
	KEXPECT_EQ(t, con.file.f_op->write(&con.file, "abc", 3, &pos), 3l);
	KEXPECT_EQ(t, rec.written, 3);
	close_node(&con);
	close_node(&m);
	close_node(&n);
	drop_driver(t, d);
}

struct pair {
	struct tty_driver *master, *slave;
	long spgrp_result;
};

// A session leader whose controlling terminal is the slave changes the
// slave's group through the master while the master's lock is held: the
// change takes the slave's lock, which readers of the group take too.
int pgrp_through_the_master(void *data)
{
	struct pair *p = (struct pair *)data;
	static struct node m, s;
	if (sys_setsid() < 0)
		return 1;
	if (open_node(&m, line_dev(p->master, 0)))
		return 2;
	if (open_node(&s, line_dev(p->slave, 0))) {
		close_node(&m);
		return 3;
	}
	int ret = 0;
	struct tty_struct *master = tty_of(&m), *slave = tty_of(&s);
	if (current->signal->tty != slave || slave->pgrp != task_pgrp(current))
		ret = 4;
	int nr = pid_vnr(task_pgrp(current));
	if (!ret) {
		spin_lock_irq(&master->ctrl_lock);
		p->spgrp_result = ioctl(&m, TIOCSPGRP, (unsigned long)&nr);
		spin_unlock_irq(&master->ctrl_lock);
	}
	task_clear_controlling_tty(current);
	close_node(&s);
	close_node(&m);
	return ret;
}

void pgrp_change_takes_the_changed_lines_lock(struct ktest *t)
{
	rec = {};
	static struct pair p;
	p = {};
	p.master = make_driver("ptyk", 1, DRIVER_TYPE_PTY, PTY_MASTER);
	p.slave = make_driver("ttyk", 1, DRIVER_TYPE_PTY, PTY_SLAVE);
	KEXPECT(t, p.master && p.slave);
	if (!p.master || !p.slave)
		return;
	p.master->other = p.slave;
	p.slave->other = p.master;
	p.spgrp_result = 1;
	KTEST_RUN_PROCESS(t, pgrp_through_the_master, &p, 0);
	KEXPECT_EQ(t, p.spgrp_result, 0l);
	KEXPECT_EQ(t, p.master->users, 0);
	KEXPECT_EQ(t, p.slave->users, 0);
	drop_driver(t, p.master);
	drop_driver(t, p.slave);
}

struct sak_line {
	struct tty_driver *d;
	struct node n;
};

// A session leader on the line asks for SAK and waits to be killed.
int sak_victim(void *data)
{
	struct sak_line *l = (struct sak_line *)data;
	if (sys_setsid() < 0)
		return 1;
	if (open_node(&l->n, line_dev(l->d, 0)))
		return 2;
	do_SAK(tty_of(&l->n));
	(void)ktest_wait_until([] { return fatal_signal_pending(current); });
	return 3;
}

void sak_kills_the_lines_session(struct ktest *t)
{
	rec = {};
	static struct sak_line l;
	l.d = make_driver("ttyk", 1, DRIVER_TYPE_SERIAL, SERIAL_NORMAL);
	KEXPECT(t, l.d != nullptr);
	if (!l.d)
		return;
	ktest_capture_start();
	KTEST_RUN_PROCESS(t, sak_victim, &l, SIGKILL);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "task_session_nr(p)==tty->session");
	// The victim's file is the suite's: it closes it.
	close_node(&l.n);
	KEXPECT_EQ(t, l.d->users, 0);
	drop_driver(t, l.d);
}

void fixed_nodes_without_a_terminal(struct ktest *t)
{
	static struct node n;
	// A kernel thread has no controlling terminal.
	KEXPECT_EQ(t, open_node(&n, MKDEV(TTYAUX_MAJOR, 0)), -ENXIO);
	// The foreground virtual console, which never becomes a controlling terminal.
	KEXPECT_EQ(t, open_node(&n, MKDEV(TTY_MAJOR, 0)), 0);
	KEXPECT_EQ(t, tty_of(&n)->index, fg_console);
	KEXPECT(t, !current->signal->tty);
	close_node(&n);
	// A number in no driver's range.
	KEXPECT_EQ(t, open_node(&n, MKDEV(TTY_MAJOR, 255)), -ENODEV);
}

} // namespace

KTEST_SUITE(tty, "tty", KTEST_LATE, {"lines live while open", lines_live_while_open},
	    {"line names", line_names}, {"attributes", attributes},
	    {"window size, modem lines and breaks", window_modem_lines_and_breaks},
	    {"hung-up files", hung_up_files}, {"exclusive lines", exclusive_lines},
	    {"console redirect", console_redirect},
	    {"pgrp change takes the changed line's lock", pgrp_change_takes_the_changed_lines_lock},
	    {"SAK kills the line's session", sak_kills_the_lines_session}, {"fixed nodes without a terminal", fixed_nodes_without_a_terminal});
