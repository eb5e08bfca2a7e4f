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

#include <quarn/string.h>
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

// The terminal core's driver calls and job control, for the disciplines.
#include <quarn/bitops.h>
#include <quarn/string.h>
#include <quarn/tty.h>
// The driver's room: what it says, or a chunk's worth without write_room.
extern "C" int tty_write_room(struct tty_struct *tty)
{
	return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}
// The driver's held output: what it says, or none.
extern "C" int tty_chars_in_buffer(struct tty_struct *tty)
{
	return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}
// Drops the driver's held output, if it keeps any.
extern "C" void tty_driver_flush_buffer(struct tty_struct *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}
// One character through put_char, or write without it.
extern "C" int tty_put_char(struct tty_struct *tty, unsigned char ch)
{
	return tty->ops->put_char ? tty->ops->put_char(tty, ch) : tty->ops->write(tty, &ch, 1);
}
// Tells the driver to hold input, once.
extern "C" void tty_throttle(struct tty_struct *tty)
{
	if (!test_and_set_bit(TTYF_THROTTLED, &tty->flags) && tty->ops->throttle)
		tty->ops->throttle(tty);
}
// Lets the driver send input again, once.
extern "C" void tty_unthrottle(struct tty_struct *tty)
{
	if (test_and_clear_bit(TTYF_THROTTLED, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
}
// Output stop: marks the line and tells the driver; no packet status yet.
extern "C" void stop_tty(struct tty_struct *tty)
{
	if (tty->stopped)
		return;
	tty->stopped = 1;
	if (tty->ops->stop)
		tty->ops->stop(tty);
}
// Output restart, unless stopped by request; no packet status yet.
extern "C" void start_tty(struct tty_struct *tty)
{
	if (!tty->stopped || tty->flow_stopped)
		return;
	tty->stopped = 0;
	if (tty->ops->start)
		tty->ops->start(tty);
	tty_wakeup(tty);
}
// Wakes writers; no discipline wake-up before the core exists.
extern "C" void tty_wakeup(struct tty_struct *tty) { wake_up_interruptible(&tty->write_wait); }
// No drain to wait for: no driver queues output yet.
extern "C" void tty_wait_until_sent(struct tty_struct *tty, long timeout) {}
// Job control: no line is anyone's controlling terminal yet.
extern "C" int tty_check_change(struct tty_struct *tty) { return 0; }
// No file is switched to the hung-up operations yet.
extern "C" int tty_hung_up_p(struct file *filp) { return 0; }
// The console redirect: no terminal files exist yet to redirect.
extern "C" ssize_t redirected_tty_write(struct file *filp, const char *buf, size_t count, loff_t *ppos)
{
	return -EIO;
}
// N_TTY's ioctl slot: no requests are served yet.
extern "C" int n_tty_ioctl(struct tty_struct *tty, struct file *filp, unsigned int cmd, unsigned long arg)
{
	return -ENOIOCTLCMD;
}
// The line's name as it is stored, or "NULL tty".
extern "C" char *tty_name(struct tty_struct *tty, char *buf)
{
	strcpy(buf, tty ? tty->name : "NULL tty");
	return buf;
}
