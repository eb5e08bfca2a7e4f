// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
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

#include <quarn/tty.h>
// Terminals: none exist yet, so there is nothing to hang up.
extern "C" void tty_vhangup(struct tty_struct *tty) {}

#include <quarn/cdev.h>
#include <quarn/console.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/uaccess.h>
// Stands in for the TTY layer's console: writes go to the kernel log's consoles, reads return 0.
static ssize_t console_stand_in_read(struct file *file, char *buf, size_t count, loff_t *pos) { return 0; }
static ssize_t console_stand_in_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	char chunk[128];
	size_t done = 0;
	while (done < count) {
		size_t n = count - done < sizeof(chunk) ? count - done : sizeof(chunk);
		if (copy_from_user(chunk, buf + done, n))
			return done ? (ssize_t)done : -EFAULT;
		acquire_console_sem();
		for (struct console *c = console_drivers; c; c = c->next)
			if ((c->flags & CONSOLE_ENABLED) && c->write)
				c->write(c, chunk, (unsigned)n);
		release_console_sem();
		done += n;
	}
	return (ssize_t)done;
}
static const struct file_operations console_stand_in_fops = {
	.read = console_stand_in_read,
	.write = console_stand_in_write,
};
static struct cdev console_stand_in_cdev;
static int __init console_stand_in_init(void)
{
	int err = register_chrdev_region(MKDEV(5, 1), 1, "/dev/console");
	if (err)
		return err;
	cdev_init(&console_stand_in_cdev, &console_stand_in_fops);
	err = cdev_add(&console_stand_in_cdev, MKDEV(5, 1), 1);
	if (err)
		unregister_chrdev_region(MKDEV(5, 1), 1);
	return err;
}
device_initcall(console_stand_in_init);

// Stand-ins for the TTY layer's calls that the serial drivers make.
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysrq.h>
#include <quarn/tty.h>
// The terminal core's default attributes: 38400 baud, 8 bits, as a driver's base.
struct termios tty_std_termios = {.c_cflag = B38400 | CS8 | CREAD | HUPCL, .c_ispeed = 38400, .c_ospeed = 38400};
// Terminal drivers: a zeroed record of that many lines; nothing opens it yet.
extern "C" struct tty_driver *alloc_tty_driver(int lines)
{
	auto *d = (struct tty_driver *)kzalloc(sizeof(struct tty_driver), GFP_KERNEL);
	if (d) {
		d->magic = TTY_DRIVER_MAGIC;
		d->lines = lines;
	}
	return d;
}
// Terminal drivers: frees what alloc_tty_driver made.
extern "C" void put_tty_driver(struct tty_driver *driver) { kfree(driver); }
// Terminal drivers: keeps the table for the terminal core to come.
extern "C" void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op) { driver->ops = op; }
// Terminal drivers: no device numbers are served yet; accepted.
extern "C" int tty_register_driver(struct tty_driver *driver) { return 0; }
// Terminal drivers: nothing was registered.
extern "C" int tty_unregister_driver(struct tty_driver *driver) { return 0; }
// Terminal lines: no line devices yet; the parent stands for the line.
extern "C" struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *dev) { return dev; }
// Terminal lines: nothing was registered.
extern "C" void tty_unregister_device(struct tty_driver *driver, unsigned index) {}
// Speeds: decodes the standard speed codes of c_cflag.
static const u32 stand_in_speeds[] = {0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400,
				      0, 57600, 115200, 230400, 460800, 500000, 576000, 921600};
extern "C" u32 tty_termios_baud_rate(struct termios *termios)
{
	u32 code = termios->c_cflag & CBAUD;
	if (code & CBAUDEX)
		code = (code & 0xf) < 8 ? 16 + (code & 0xf) : 0;
	return stand_in_speeds[code];
}
// Speeds: encodes an exact standard speed as output and input speed, else BOTHER.
extern "C" void tty_termios_encode_baud_rate(struct termios *termios, u32 ibaud, u32 obaud)
{
	termios->c_cflag &= ~CBAUD;
	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;
	for (u32 i = 0; i < sizeof(stand_in_speeds) / sizeof(stand_in_speeds[0]); i++)
		if (i != 16 && stand_in_speeds[i] == obaud) {
			termios->c_cflag |= i < 16 ? i : (CBAUDEX | (i - 16));
			return;
		}
	termios->c_cflag |= BOTHER;
}
// Flip buffers: no discipline reads yet, so received characters are dropped.
extern "C" int tty_insert_flip_string_flags(struct tty_struct *tty, const unsigned char *chars, const char *flags, size_t size) { return (int)size; }
// Flip buffers: nothing queued to hand over.
extern "C" void tty_flip_buffer_push(struct tty_struct *tty) {}
// Disciplines: nothing buffered to flush.
extern "C" void tty_ldisc_flush(struct tty_struct *tty) {}
// Lines: no writers wait yet.
extern "C" void tty_wakeup(struct tty_struct *tty) {}
// Lines: no discipline holds output to drain.
extern "C" void tty_wait_until_sent(struct tty_struct *tty, long timeout) {}
// Hangup: no sessions hold lines yet.
extern "C" void tty_hangup(struct tty_struct *tty) {}
// Hangup: no file has been hung up yet.
extern "C" int tty_hung_up_p(struct file *filp) { return 0; }
// Secure attention: no sessions to kill yet.
extern "C" void do_SAK(struct tty_struct *tty) {}
// Names: the line's name as the core will form it.
extern "C" char *tty_name(struct tty_struct *tty, char *buf)
{
	strcpy(buf, tty ? tty->name : "NULL tty");
	return buf;
}
// The sysrq key table: no actions yet; the key is ignored.
extern "C" void handle_sysrq(int key, struct tty_struct *tty) {}
