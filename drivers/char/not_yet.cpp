// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/irq.h>

// The entropy pool's interrupt timing: no pool yet, so nothing to feed.
extern "C" void random_add_irq_timing(unsigned int irq) {}
// The entropy pool's per-interrupt state: none needed without the pool.
extern "C" int random_irq_state_alloc(unsigned int irq) { return 0; }

#include <quarn/errno.h>
#include <quarn/miscdevice.h>
#include <quarn/sysrq.h>

// The misc device registry: nothing can open a device yet; a dynamic
// minor is still handed out (downwards from 63) so callers can tell
// their devices apart.
extern "C" int misc_register(struct miscdevice *misc)
{
	static int next_minor = 63;
	if (misc->minor == MISC_DYNAMIC_MINOR) {
		if (next_minor < 0)
			return -EBUSY;
		misc->minor = next_minor--;
	}
	return 0;
}
// The misc device registry: nothing was registered, nothing to undo.
extern "C" int misc_deregister(struct miscdevice *misc) { return 0; }
// The sysrq key table: no keyboard reaches it yet, so the action is accepted and never run.
extern "C" int register_sysrq_key(int key, struct sysrq_key_op *op) { return 0; }
// The sysrq key table: nothing to remove yet.
extern "C" int unregister_sysrq_key(int key, struct sysrq_key_op *op) { return 0; }

#include <quarn/bitops.h>
#include <quarn/console.h>
#include <quarn/init.h>
#include <quarn/poll.h>
#include <quarn/tty.h>
// Stands in for N_TTY and the discipline registry: every line gets one
// pass-through discipline (writes go straight to the driver, reads find
// nothing); flip buffers hold nothing.
static ssize_t stand_in_ldisc_read(struct tty_struct *tty, struct file *file, unsigned char *buf, size_t n) { return 0; }
static ssize_t stand_in_ldisc_write(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t n)
{
	return tty->ops->write(tty, buf, (int)n);
}
static unsigned int stand_in_ldisc_poll(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait)
{
	return POLLOUT | POLLWRNORM;
}
static struct tty_ldisc_ops stand_in_ldisc = {
	.magic = TTY_LDISC_MAGIC,
	.name = "n_tty",
	.read = stand_in_ldisc_read,
	.write = stand_in_ldisc_write,
	.ioctl = n_tty_ioctl,
	.poll = stand_in_ldisc_poll,
};
extern "C" void tty_ldisc_init(struct tty_struct *tty) { tty->ldisc = {&stand_in_ldisc, 0}; }
extern "C" int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
	if (o_tty)
		tty_ldisc_enable(o_tty);
	tty_ldisc_enable(tty);
	return 0;
}
extern "C" void tty_ldisc_release(struct tty_struct *tty, struct tty_struct *o_tty)
{
	clear_bit(TTYF_LDISC_OPEN, &tty->flags);
	if (o_tty)
		clear_bit(TTYF_LDISC_OPEN, &o_tty->flags);
}
extern "C" struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
	return test_bit(TTYF_LDISC_OPEN, &tty->flags) ? &tty->ldisc : nullptr;
}
extern "C" struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty) { return &tty->ldisc; }
extern "C" void tty_ldisc_deref(struct tty_ldisc *ld) {}
extern "C" void tty_ldisc_enable(struct tty_struct *tty) { set_bit(TTYF_LDISC_OPEN, &tty->flags); }
extern "C" void tty_ldisc_flush(struct tty_struct *tty) {}
extern "C" int tty_set_ldisc(struct tty_struct *tty, int ldisc) { return ldisc == N_TTY ? 0 : -EINVAL; }
extern "C" void tty_buffer_init(struct tty_struct *tty) {}
extern "C" void tty_buffer_free_all(struct tty_struct *tty) {}
extern "C" void tty_buffer_flush(struct tty_struct *tty) {}
// Stands in for the disciplines' /proc/tty/ldiscs: an entry with nothing to read.
const struct file_operations tty_ldiscs_fops = {};
// Stands in for the pty driver's /dev/ptmx: no pairs yet.
extern "C" int ptmx_open(struct inode *inode, struct file *filp) { return -ENODEV; }
// Stands in for devpts: no slave nodes, so no line to find.
extern "C" struct tty_struct *devpts_tty_lookup(int number) { return nullptr; }
// Stands in for devpts: no index was handed out.
extern "C" void devpts_index_free(int idx) {}

// Stands in for the serial console's terminal: one line "ttyS0" whose
// output goes to the kernel log's consoles, reached through /dev/console
// by giving the first console without a terminal this one.
static int console_line_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	acquire_console_sem();
	for (struct console *c = console_drivers; c; c = c->next)
		if ((c->flags & CONSOLE_ENABLED) && c->write)
			c->write(c, (const char *)buf, (unsigned)count);
	release_console_sem();
	return count;
}
static int console_line_open(struct tty_struct *tty, struct file *filp) { return 0; }
static int console_line_room(struct tty_struct *tty) { return TTY_WRITE_CHUNK; }
static const struct tty_operations console_line_ops = {
	.open = console_line_open,
	.write = console_line_write,
	.write_room = console_line_room,
};
static struct tty_driver *console_line_driver;
static struct tty_driver *console_line_device(struct console *c, int *index)
{
	*index = 0;
	return console_line_driver;
}
static int __init console_line_init(void)
{
	struct tty_driver *d = alloc_tty_driver(1);
	if (!d)
		return -ENOMEM;
	d->driver_name = "serial";
	d->name = "ttyS";
	d->major = TTY_MAJOR;
	d->minor_start = 64;
	d->type = DRIVER_TYPE_SERIAL;
	d->subtype = SERIAL_NORMAL;
	d->init_termios = tty_std_termios;
	d->flags = DRV_REAL_RAW | DRV_DYNAMIC_DEV;
	tty_set_operations(d, &console_line_ops);
	if (int err = tty_register_driver(d); err) {
		put_tty_driver(d);
		return err;
	}
	console_line_driver = d;
	acquire_console_sem();
	for (struct console *c = console_drivers; c; c = c->next)
		if (!c->device) {
			c->device = console_line_device;
			break;
		}
	release_console_sem();
	return 0;
}
device_initcall(console_line_init);
