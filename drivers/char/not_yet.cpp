// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/tty.h>
// Terminals: none exist yet, so there is nothing to hang up.
extern "C" void tty_vhangup(struct tty_struct *tty) {}

#include <quarn/cdev.h>
#include <quarn/console.h>
#include <quarn/errno.h>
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
