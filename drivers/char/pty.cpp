// Pseudo terminals: pairs of lines joined by their link, where what one
// side writes is handed straight to the other side's discipline. Legacy
// pairs have fixed numbers; the others come from /dev/ptmx with their
// slave node in devpts.
#include <quarn/devpts_fs.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/sysctl.h>
#include <quarn/tty.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>
#include <quarn/wait.h>

#undef MODULE_PARAM_PREFIX
// Defined before moduleparam.h comes in, so that the parameter below is set as pty.legacy_count.
#define MODULE_PARAM_PREFIX "pty."
#include <quarn/moduleparam.h>

namespace {

constexpr int legacy_major_master = 2;
constexpr int legacy_major_slave = 3;
constexpr int unix98_major_master = 128;
constexpr int unix98_major_slave = 136;
// The same figure as pty_limit_max below, the most kernel.pty.max accepts; the two change
// together.
constexpr int unix98_lines = 1048576;
// A master reports what its slave holds only past this, so that a
// writer's drain does not wait on bytes nobody reads yet.
constexpr int master_report_from = 2048;

int legacy_count = 256;
module_param(legacy_count, int, 0);

// Filled in by register_pair at start-up. The legacy two stay null when legacy_count is zero or
// negative.
struct tty_driver *pty_driver, *pty_slave_driver;
struct tty_driver *ptm_driver, *pts_driver;

bool is_master(const struct tty_struct *tty) { return tty->driver->subtype == PTY_MASTER; }

// Runs for either side. A closing slave only marks its master, and the slave's next pty_open
// clears that mark; a closing master ends the pair.
void pty_close(struct tty_struct *tty, struct file *filp)
{
	if (!tty)
		return;
	if (is_master(tty)) {
		if (tty->count > 1)
			printk("master pty_close: count = %d!!\n", tty->count);
	} else if (tty->count > 2) {
		// pty_open lets a master open only while its slave's count is 1, so a slave with one
		// opener stands at 2. Above 2, others still use it and nothing is torn down.
		return;
	}
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
	tty->packet_mode = 0;
	if (!tty->link)
		return;
	tty->link->packet_mode = 0;
	// Set before the link's sleepers are woken, so that they find the mark when they look again.
	set_bit(TTYF_OTHER_CLOSED, &tty->link->flags);
	wake_up_interruptible(&tty->link->read_wait);
	wake_up_interruptible(&tty->link->write_wait);
	if (is_master(tty)) {
		// The slave was marked above, so a new open of it now fails with -EIO. Only Unix98 pairs
		// have a devpts node to remove, hence the driver test.
		set_bit(TTYF_OTHER_CLOSED, &tty->flags);
		if (tty->driver == ptm_driver)
			devpts_pty_remove(tty->index);
		tty_vhangup(tty->link);
	}
}

// Called when this side can take more input, so the writer to wake is on the link. The flag is set
// again each time, because the discipline calls here only for a line it believes is throttled.
void pty_unthrottle(struct tty_struct *tty)
{
	if (!tty->link)
		return;
	tty_wakeup(tty->link);
	set_bit(TTYF_THROTTLED, &tty->flags);
}

// Hands over at most what the other side has room for and returns that count: 5000 bytes against a
// receive_room of 4096 deliver 4096, and the caller must offer the rest again. A stopped line or a
// missing link takes 0.
int pty_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct tty_struct *to = tty->link;
	if (!to || tty->stopped)
		return 0;
	int n = min(count, (int)to->receive_room);
	if (n > 0)
		to->ldisc.ops->receive_buf(to, buf, nullptr, n);
	return n;
}

// Gives 0 in the same cases as pty_write, so a caller is not told of room that a write would then
// refuse.
int pty_write_room(struct tty_struct *tty)
{
	if (!tty->link || tty->stopped)
		return 0;
	return (int)tty->link->receive_room;
}

int pty_chars_in_buffer(struct tty_struct *tty)
{
	struct tty_struct *to = tty->link;
	if (!to || !to->ldisc.ops->chars_in_buffer)
		return 0;
	int n = (int)to->ldisc.ops->chars_in_buffer(to);
	// With 2047 bytes waiting a master answers 0; with 2048 it answers 2048. A slave reports the
	// exact number.
	if (is_master(tty))
		return n >= master_report_from ? n : 0;
	return n;
}

// Nothing is queued on this side: bytes already written sit in the other side's discipline, so
// that is what gets flushed.
void pty_flush_buffer(struct tty_struct *tty)
{
	struct tty_struct *to = tty->link;
	if (!to)
		return;
	if (to->ldisc.ops->flush_buffer)
		to->ldisc.ops->flush_buffer(to);
	if (to->packet_mode) {
		{
			// The status bit belongs to this side while the reader to wake is on the link. The
			// inner block drops the lock before the wake-up.
			irqsave_guard g(tty->ctrl_lock);
			tty->packet_status |= TIOCPKT_FLUSHWRITE;
		}
		wake_up_interruptible(&to->read_wait);
	}
}

// Serves masters and slaves alike, so each test reads differently by side.
int pty_open(struct tty_struct *tty, struct file *filp)
{
	if (!tty || !tty->link)
		return -ENODEV;
	if (test_bit(TTYF_OTHER_CLOSED, &tty->flags))
		return -EIO;
	// For a slave the link is the master, which ptmx_open locks and TIOCSPTLCK with 0 unlocks.
	if (test_bit(TTYF_PTY_LOCK, &tty->link->flags))
		return -EIO;
	// For a slave this means the master is open exactly once; for a master, that no one has opened
	// the slave yet.
	if (tty->link->count != 1)
		return -EIO;
	// An earlier close of this side may have marked the link; it has a partner again.
	clear_bit(TTYF_OTHER_CLOSED, &tty->link->flags);
	set_bit(TTYF_THROTTLED, &tty->flags);
	set_bit(TTYF_WRITE_WAKEUP, &tty->flags);
	return 0;
}

// There is no wire to frame characters for, so size and parity requests are overridden: CS7 |
// PARENB becomes CS8 | CREAD.
void pty_set_termios(struct tty_struct *tty, struct termios *old)
{
	tty->termios->c_cflag &= ~(CSIZE | PARENB);
	tty->termios->c_cflag |= CS8 | CREAD;
}

// Unknown commands return -ENOIOCTLCMD, which tells the caller to go on with its own handling.
int pty_master_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCSPTLCK: {
		int lock;
		if (copy_from(&lock, user_in<int>((const int *)arg)))
			return -EFAULT;
		if (lock)
			set_bit(TTYF_PTY_LOCK, &tty->flags);
		else
			clear_bit(TTYF_PTY_LOCK, &tty->flags);
		return 0;
	}
	// The index is the number of the slave's node in devpts.
	case TIOCGPTN: {
		unsigned int index = (unsigned int)tty->index;
		return copy_to(user_out<unsigned int>((unsigned int *)arg), &index) ? -EFAULT : 0;
	}
	}
	return -ENOIOCTLCMD;
}

const struct tty_operations pty_ops = {
	.open = pty_open,
	.close = pty_close,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
};

// Differs from pty_ops only in its ioctl, so locking and number lookup exist for Unix98 masters
// alone.
const struct tty_operations ptm_ops = {
	.open = pty_open,
	.close = pty_close,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.ioctl = pty_master_ioctl,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
};

struct pty_driver_row {
	const char *name;
	int major, subtype, lines, flags;
	const struct tty_operations *ops;
	const char *alloc_panic, *register_panic;
};

// Never returns null: a failed allocation panics, as these drivers are made once during start-up.
struct tty_driver *make_driver(const pty_driver_row &row)
{
	struct tty_driver *d = alloc_tty_driver(row.lines);
	if (!d)
		panic("%s", row.alloc_panic);
	d->driver_name = row.subtype == PTY_MASTER ? "pty_master" : "pty_slave";
	d->name = row.name;
	d->name_base = 0;
	d->major = row.major;
	d->minor_start = 0;
	d->type = DRIVER_TYPE_PTY;
	d->subtype = (short)row.subtype;
	d->init_termios = tty_std_termios;
	d->init_termios.c_cflag = B38400 | CS8 | CREAD;
	d->init_termios.c_ispeed = d->init_termios.c_ospeed = 38400;
	// A master starts with no input, output or local processing; echo and line editing belong to
	// the slave side.
	if (row.subtype == PTY_MASTER)
		d->init_termios.c_iflag = d->init_termios.c_oflag = d->init_termios.c_lflag = 0;
	d->flags = row.flags;
	tty_set_operations(d, row.ops);
	return d;
}

// Both drivers are made and pointed at each other before either is registered, so an open cannot
// meet half a pair.
void register_pair(const pty_driver_row &master, const pty_driver_row &slave, struct tty_driver **m,
		   struct tty_driver **s)
{
	*m = make_driver(master);
	*s = make_driver(slave);
	(*m)->other = *s;
	(*s)->other = *m;
	if (tty_register_driver(*m))
		panic("%s", master.register_panic);
	if (tty_register_driver(*s))
		panic("%s", slave.register_panic);
}

constexpr int legacy_flags = DRV_RESET_TERMIOS | DRV_REAL_RAW;
constexpr int unix98_flags = legacy_flags | DRV_DYNAMIC_DEV | DRV_DEVPTS_MEM;

} // namespace

extern "C" {

// kernel.pty.max (0 to 1048576).
int pty_index_limit = 4096;

// Until init_dev succeeds, a failure gives the index back by hand; after that release_dev undoes
// the open through filp.
int ptmx_open(struct inode *inode, struct file *filp)
{
	lock_kernel();
	nonseekable_open(inode, filp);
	int index = devpts_index_alloc();
	if (index < 0) {
		unlock_kernel();
		return index;
	}

	struct tty_struct *tty;
	int err;
	{
		mutex_guard g(tty_mutex);
		err = init_dev(ptm_driver, index, &tty);
	}
	if (err) {
		unlock_kernel();
		devpts_index_free(index);
		return err;
	}
	// Locked before devpts_pty_add makes the slave's node visible, so the slave cannot be opened
	// until the master's owner unlocks it.
	set_bit(TTYF_PTY_LOCK, &tty->flags);
	filp->private_data = tty;
	file_list_move(filp, &tty->open_files);

	err = devpts_pty_add(tty->link);
	if (!err) {
		(void)check_tty_count(tty, "ptmx_open");
		err = ptm_driver->ops->open(tty, filp);
	}
	if (err)
		release_dev(filp);
	unlock_kernel();
	return err;
}

} // extern "C"

namespace {

int pty_limit_min = 0;
int pty_limit_max = 1048576;
// "nr" points at the Unix98 master driver's user count once it exists.
struct ctl_table pty_table[] = {
	{.ctl_name = 1, .procname = "max", .data = &pty_index_limit, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &pty_limit_min,
	 .extra2 = &pty_limit_max},
	{.ctl_name = 2, .procname = "nr", .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_dointvec},
	{},
};
// The nesting yields kernel.pty.max and kernel.pty.nr.
struct ctl_table pty_dir_table[] = {
	{.ctl_name = 62, .procname = "pty", .mode = 0555, .child = pty_table},
	{},
};
struct ctl_table pty_root_table[] = {
	{.ctl_name = 1, .procname = "kernel", .mode = 0555, .child = pty_dir_table},
	{},
};

} // namespace

static int __init pty_init(void)
{
	if (legacy_count > 0) {
		const pty_driver_row master = {"pty", legacy_major_master, PTY_MASTER, legacy_count, legacy_flags,
					       &pty_ops, "Couldn't allocate pty driver", "Couldn't register pty driver"};
		const pty_driver_row slave = {"ttyp", legacy_major_slave, PTY_SLAVE, legacy_count, legacy_flags,
					      &pty_ops, "Couldn't allocate pty slave driver",
					      "Couldn't register pty slave driver"};
		register_pair(master, slave, &pty_driver, &pty_slave_driver);
	}
	const pty_driver_row ptm = {"ptm", unix98_major_master, PTY_MASTER, unix98_lines, unix98_flags, &ptm_ops,
				    "Couldn't allocate Unix98 ptm driver", "Couldn't register Unix98 ptm driver"};
	const pty_driver_row pts = {"pts", unix98_major_slave, PTY_SLAVE, unix98_lines, unix98_flags, &pty_ops,
				    "Couldn't allocate Unix98 pts driver", "Couldn't register Unix98 pts driver"};
	register_pair(ptm, pts, &ptm_driver, &pts_driver);
	// Entry 1 is the "nr" row, so the order of pty_table matters. It is filled before
	// registration, when no reader can reach it yet.
	pty_table[1].data = &ptm_driver->users;
	if (!register_sysctl_table(pty_root_table))
		printk(KERN_WARNING "pty: kernel.pty settings not registered\n");
	return 0;
}
device_initcall(pty_init);
