// /proc/tty: the registered terminal drivers, their line disciplines and
// each driver's own file under tty/driver.
#include <quarn/proc_fs.h>
#include <quarn/fs.h>
#include <quarn/seq_file.h>
#include <quarn/tty.h>
#include "internal.h"

// Lists the registered terminal drivers through a seq_file and keeps a proc entry for each driver
// that supplies a read callback. A read of the list locks tty_mutex in the start step, walks
// tty_drivers, and unlocks in the stop step, with each driver formatted as one or more device
// ranges. Registration stores the new entry in the driver, and unregistration uses that pointer to
// tell whether there is anything to remove. proc_tty_init has to run first, since it makes the
// directory that these entries go into.
static struct proc_dir_entry *proc_tty_ldisc, *proc_tty_driver;

// One line for the minors [from, from + num) of one major.
static void show_tty_range(struct seq_file *m, struct tty_driver *p, u32 from, int num)
{
	seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
	seq_printf(m, "/dev/%-8s ", p->name);
	// The range is printed with both ends included: 4 lines from minor 64 show as 64-67. A single
	// device gets one padded number instead.
	if (num > 1)
		seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
	else
		seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
	switch (p->type) {
	case DRIVER_TYPE_SYSTEM:
		seq_printf(m, "system");
		if (p->subtype == SYSTEM_TTY)
			seq_printf(m, ":/dev/tty");
		else if (p->subtype == SYSTEM_SYSCONS)
			seq_printf(m, ":console");
		else if (p->subtype == SYSTEM_CONSOLE)
			seq_printf(m, ":vtmaster");
		break;
	case DRIVER_TYPE_CONSOLE:
		seq_printf(m, "console");
		break;
	case DRIVER_TYPE_SERIAL:
		seq_printf(m, "serial");
		break;
	case DRIVER_TYPE_PTY:
		if (p->subtype == PTY_MASTER)
			seq_printf(m, "pty:master");
		else if (p->subtype == PTY_SLAVE)
			seq_printf(m, "pty:slave");
		else
			seq_printf(m, "pty");
		break;
	default:
		// Types without a name here are shown as their raw numbers.
		seq_printf(m, "type:%d.%d", p->type, p->subtype);
	}
	seq_printf(m, "\n");
}

// The fixed nodes precede the first driver; a range crossing a major
// boundary shows as one line per major.
extern "C" int proc_tty_drivers_show(struct seq_file *m, struct tty_driver *p, int first)
{
	static const struct {
		const char *path, *name;
		int major, minor;
		const char *type;
	} fixed[] = {
		{"/dev/tty", "tty", TTYAUX_MAJOR, 0, "system:/dev/tty"},
		{"/dev/console", "console", TTYAUX_MAJOR, 1, "system:console"},
		{"/dev/ptmx", "ptmx", TTYAUX_MAJOR, 2, "system"},
		{"/dev/vc/0", "vc/0", TTY_MAJOR, 0, "system:vtmaster"},
	};
	for (unsigned i = 0; first && i < sizeof(fixed) / sizeof(fixed[0]); i++)
		seq_printf(m, "%-20s /dev/%-8s %3d %7d %s\n", fixed[i].path, fixed[i].name, fixed[i].major,
			   fixed[i].minor, fixed[i].type);
	u32 from = MKDEV(p->major, p->minor_start);
	// One past the last device, so a driver with minors 64 to 67 ends at 68.
	u32 to = from + (u32)p->lines;
	// Each turn prints up to the end of the current major and goes on at minor 0 of the next.
	while (MAJOR(from) < MAJOR(to)) {
		u32 next = MKDEV(MAJOR(from) + 1, 0);
		show_tty_range(m, p, from, (int)(next - from));
		from = next;
	}
	// A range that ends exactly on a major boundary was printed in full by the loop, and this
	// keeps an empty line from following.
	if (from != to)
		show_tty_range(m, p, from, (int)(to - from));
	return 0;
}

static int show_tty_driver(struct seq_file *m, void *v)
{
	struct list_head *link = (struct list_head *)v;
	// The list head's next element is the first driver, so the fixed nodes are printed as part of
	// its record.
	return proc_tty_drivers_show(m, list_entry(link, struct tty_driver, drivers_link), link == tty_drivers.next);
}

static void *t_start(struct seq_file *m, loff_t *pos)
{
	// Held until t_stop, so no driver leaves the list between two steps. The seq_file code calls
	// stop even when start found nothing, which keeps lock and unlock paired.
	mutex_lock(&tty_mutex);
	return seq_list_start(&tty_drivers, *pos);
}

static void *t_next(struct seq_file *m, void *v, loff_t *pos) { return seq_list_next(v, &tty_drivers, pos); }

static void t_stop(struct seq_file *m, void *v) { mutex_unlock(&tty_mutex); }

static const struct seq_operations tty_drivers_op = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = show_tty_driver,
};

static int tty_drivers_open(struct inode *inode, struct file *file) { return seq_open(file, &tty_drivers_op); }

static const struct file_operations proc_tty_drivers_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tty_drivers_open,
	.release = seq_release,
};

extern "C" void proc_tty_register_driver(struct tty_driver *driver)
{
	// A driver without a name or a read callback gets no file, and one that already has an entry
	// is left alone, so a repeated call does no harm.
	if (!driver->driver_name || driver->proc_entry || !driver->ops->read_proc)
		return;
	struct proc_dir_entry *ent = create_proc_entry(driver->driver_name, 0444, proc_tty_driver);
	if (!ent)
		return;
	ent->read_callback = driver->ops->read_proc;
	ent->owner = driver->owner;
	// Handed back to the callback as its last argument, which is how it knows its driver.
	ent->data = driver;
	driver->proc_entry = ent;
}

extern "C" void proc_tty_unregister_driver(struct tty_driver *driver)
{
	struct proc_dir_entry *ent = driver->proc_entry;
	if (!ent)
		return;
	remove_proc_entry(driver->driver_name, proc_tty_driver);
	// Cleared so that a second call does nothing and the driver can be registered again.
	driver->proc_entry = nullptr;
}

extern "C" void proc_tty_init(void)
{
	if (!proc_mkdir("tty", nullptr))
		return;
	// Paths are resolved from /proc, so "tty" must exist before anything below it.
	proc_tty_ldisc = proc_mkdir("tty/ldisc", nullptr);
	// Drivers' files may say more than everyone should read.
	proc_tty_driver = proc_mkdir_with_mode("tty/driver", 0500, nullptr);
	(void)proc_create("tty/ldiscs", 0, nullptr, &tty_ldiscs_fops);
	(void)proc_create("tty/drivers", 0, nullptr, &proc_tty_drivers_operations);
}
