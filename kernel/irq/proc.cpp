// /proc/irq: the default affinity, and per line its affinity, the
// spurious detector's counts and a directory per named handler.
#include <quarn/irq.h>
#include <quarn/bitmap.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

// Publishes each line that has a controller as a numbered directory under /proc/irq. init_irq_proc
// makes the root and adds the lines already set up; install_irq_action calls register_irq_proc for
// later ones, which does nothing while the root is missing. The read callbacks build their text
// afresh at each call and let read_window pick the part asked for. The per-line callbacks find
// their line through the number packed into the entry's data pointer.
static struct proc_dir_entry *root_irq_dir;

static u64 online_cpus(void) { return cpu_online_map.bits[0]; }

// The mask as comma-separated 32-bit hexadecimal words, and a newline.
static int show_mask(char *page, int count, u64 mask)
{
	unsigned long bits = (unsigned long)mask;
	// One byte is held back for the newline, which replaces the terminating null. A full mask is 8
	// digits, a comma and 8 digits, so 17 characters, or 18 with the newline.
	int len = bitmap_scnprintf(page, (unsigned int)count - 1, &bits, 64);
	page[len++] = '\n';
	return len;
}

// Reads a hexadecimal mask of up to 64 bits from user memory.
static int parse_mask(const char *buffer, unsigned long count, u64 *mask)
{
	unsigned long bits = 0;
	if (int err = bitmap_parse_user(buffer, (unsigned int)count, &bits, 64); err)
		return err;
	*mask = bits;
	return 0;
}

// Turns a text of len bytes into the slice from off. With len 18, off 10 and count 100, start is
// page + 10, 8 bytes are returned and eof is set; at off 18 the result is 0.
static int read_window(char *page, char **start, loff_t off, int count, int *eof, int len)
{
	if (len <= off + count)
		*eof = 1;
	*start = page + off;
	long n = (long)len - (long)off;
	if (n > count)
		n = count;
	return n < 0 ? 0 : (int)n;
}

static int irq_affinity_read(char *page, char **start, loff_t off, int count, int *eof, void *data)
{
	struct irq_desc *desc = &irq_desc[(unsigned long)data];
	// A move still waiting to be applied is shown as if done, so a read straight after a write
	// gives the new mask.
	u64 mask = (desc->status & IRQ_AFFINITY_PENDING) ? desc->pending_mask : desc->affinity;
	return read_window(page, start, off, count, eof, show_mask(page, count, mask));
}

static int irq_affinity_write(struct file *file, const char *buffer, unsigned long count, void *data)
{
	unsigned int irq = (unsigned int)(unsigned long)data;
	struct irq_desc *desc = &irq_desc[irq];
	// Refused when the controller can't move the line, when moves are locked for all lines, or
	// when a handler was installed with IRQA_NO_BALANCING.
	if (!desc->chip->set_affinity || irq_affinity_locked || (desc->status & IRQ_FIXED_AFFINITY))
		return -EIO;
	u64 mask;
	if (int err = parse_mask(buffer, count, &mask); err)
		return err;
	// No online processor in it: the line goes back to the default.
	if (!(mask & online_cpus()))
		mask = default_irq_affinity & online_cpus();
	if (int err = set_irq_affinity(irq, mask); err)
		return err;
	return (int)count;
}

static int default_affinity_read(char *page, char **start, loff_t off, int count, int *eof, void *data)
{
	return read_window(page, start, off, count, eof, show_mask(page, count, default_irq_affinity));
}

static int default_affinity_write(struct file *file, const char *buffer, unsigned long count, void *data)
{
	u64 mask;
	if (int err = parse_mask(buffer, count, &mask); err)
		return err;
	// The default has nothing to fall back on, so a mask without an online processor is an error
	// here. The new value is used when a line gets its first handler; running lines are not moved.
	if (!(mask & online_cpus()))
		return -EINVAL;
	default_irq_affinity = mask;
	return (int)count;
}

static int irq_spurious_read(char *page, char **start, loff_t off, int count, int *eof, void *data)
{
	struct irq_desc *desc = &irq_desc[(unsigned long)data];
	// The last figure is the tick count at that moment turned into milliseconds, not the time that
	// has passed since.
	int len = scnprintf(page, (size_t)count, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count,
			    desc->irqs_unhandled, jiffies_to_msecs((unsigned long)desc->last_unhandled));
	return read_window(page, start, off, count, eof, len);
}

extern "C" void register_irq_proc(unsigned int irq)
{
	struct irq_desc *desc = &irq_desc[irq];
	// The check on dir lets this be called for each handler of a shared line and still create the
	// directory once.
	if (!root_irq_dir || desc->chip == &no_irq_chip || desc->dir)
		return;
	// The largest 32-bit number has ten digits, which fits with its null.
	char name[12];
	snprintf(name, sizeof(name), "%u", irq);
	desc->dir = proc_mkdir(name, root_irq_dir);
	if (!desc->dir)
		return;
	void *data = (void *)(unsigned long)irq;
	if (struct proc_dir_entry *e = create_proc_entry("smp_affinity", 0600, desc->dir)) {
		e->data = data;
		e->read_callback = irq_affinity_read;
		e->write_callback = irq_affinity_write;
	}
	create_proc_read_entry("spurious", 0444, desc->dir, irq_spurious_read, data);
}

// Whether no other action of the line carries the action's name.
static bool name_unique(struct irq_desc *desc, struct irqaction *action)
{
	// Takes the descriptor lock, so the caller must not hold it.
	irqsave_guard g(desc->lock);
	for (struct irqaction *a = desc->action; a; a = a->next)
		if (a != action && a->name && !strcmp(a->name, action->name))
			return false;
	return true;
}

extern "C" void register_handler_proc(unsigned int irq, struct irqaction *action)
{
	struct irq_desc *desc = &irq_desc[irq];
	// If two handlers of one line are both called "uart", the first gets the directory. The second
	// finds the name taken and keeps a null dir, which unregister_handler_proc skips.
	if (!desc->dir || action->dir || !action->name || !name_unique(desc, action))
		return;
	char name[128];
	strlcpy(name, action->name, sizeof(name));
	action->dir = proc_mkdir(name, desc->dir);
}

extern "C" void unregister_handler_proc(unsigned int irq, struct irqaction *action)
{
	if (!action->dir)
		return;
	// Removed by the entry's own name, since a long action name was cut to 127 characters when the
	// entry was made.
	remove_proc_entry(action->dir->name, irq_desc[irq].dir);
	action->dir = nullptr;
}

extern "C" void init_irq_proc(void)
{
	root_irq_dir = proc_mkdir("irq", nullptr);
	if (!root_irq_dir)
		return;
	if (struct proc_dir_entry *e = create_proc_entry("default_smp_affinity", 0600, root_irq_dir)) {
		e->read_callback = default_affinity_read;
		e->write_callback = default_affinity_write;
	}
	for (unsigned int irq = 0; irq < NR_IRQS; irq++)
		register_irq_proc(irq);
}
