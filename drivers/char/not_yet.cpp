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

#include <quarn/console.h>
#include <quarn/init.h>
#include <quarn/tty.h>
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
