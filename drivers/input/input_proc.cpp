// /proc/bus/input: "devices", one block per device, and "handlers", one
// line per handler, both read under input_mutex; "devices" can be polled
// for registrations and removals.
#include "input_internal.h"
#include <quarn/atomic.h>
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/kobject.h>
#include <quarn/poll.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/wait.h>

namespace {

// Pollers sleep on this queue and compare the counter below with the value their own open file
// last saw. The counter moves before the wake-up, so a woken poller finds the difference.
DECLARE_WAIT_QUEUE_HEAD(input_devices_poll_wait);
atomic_t input_devices_state = ATOMIC_INIT(0);
struct proc_dir_entry *proc_bus_input_dir;

// One open file's view: whether this read holds input_mutex (an
// interrupted wait holds nothing to release), and the change it last saw.
struct input_seq_state {
	// Set only once the mutex is held. The seq_file core calls stop even after a start that
	// returned null, so stop must look here before it unlocks.
	bool locked;
	int seen;
};

// Shared by both files, which differ only in the list. The mutex stays held through show and next
// until input_seq_stop, so the list stands still within one batch; *pos is an index counted afresh
// from the head for the next.
void *input_seq_start(struct seq_file *seq, s64 *pos, struct list_head *list)
{
	auto *state = static_cast<struct input_seq_state *>(seq->priv);
	if (mutex_lock_interruptible(&input_mutex))
		return nullptr;
	state->locked = true;
	// Taken before the list is walked, so a change counted later differs from it and makes the
	// file readable again.
	state->seen = atomic_read(&input_devices_state);
	return seq_list_start(list, *pos);
}

void input_seq_stop(struct seq_file *seq, void *v)
{
	auto *state = static_cast<struct input_seq_state *>(seq->priv);
	if (state->locked) {
		state->locked = false;
		mutex_unlock(&input_mutex);
	}
}

void *input_devices_seq_start(struct seq_file *seq, s64 *pos) { return input_seq_start(seq, pos, &input_dev_list); }
void *input_devices_seq_next(struct seq_file *seq, void *v, s64 *pos)
{
	return seq_list_next(v, &input_dev_list, pos);
}

void input_seq_print_bitmap(struct seq_file *seq, const char *name, const unsigned long *bm, unsigned int max)
{
	// Sized by the key bitmap: 16 hex digits and a blank for each 64-bit word, plus the NUL.
	// Twelve words would need 12 * 17 + 1 = 205 bytes.
	char text[INPUT_BITMAP_WORDS(KEY_MAX) * 17 + 1];
	(void)input_bitmap_text(text, sizeof(text), bm, max);
	seq_printf(seq, "B: %s=%s\n", name, text);
}

} // namespace

extern "C" int input_devices_seq_show(struct seq_file *seq, void *v)
{
	struct input_dev *dev = list_entry(v, struct input_dev, node);
	// An allocated text, freed at the end of the record. If it is null, the Sysfs line stays empty
	// and the record is still printed.
	char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
	seq_printf(seq, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n", dev->id.bustype, dev->id.vendor,
		   dev->id.product, dev->id.version);
	seq_printf(seq, "N: Name=\"%s\"\n", dev->name ? dev->name : "");
	seq_printf(seq, "P: Phys=%s\n", dev->phys ? dev->phys : "");
	seq_printf(seq, "S: Sysfs=%s\n", path ? path : "");
	seq_printf(seq, "U: Uniq=%s\n", dev->uniq ? dev->uniq : "");
	seq_puts(seq, "H: Handlers=");
	struct input_handle *handle;
	list_for_each_entry(handle, &dev->h_list, d_node)
	{
		seq_printf(seq, "%s ", handle->name);
	}
	seq_putc(seq, '\n');
	input_seq_print_bitmap(seq, "EV", dev->evbit, EV_MAX);
	struct {
		unsigned int type;
		const char *name;
		const unsigned long *bm;
		unsigned int max;
	} const rows[] = {
		{EV_KEY, "KEY", dev->keybit, KEY_MAX}, {EV_REL, "REL", dev->relbit, REL_MAX},
		{EV_ABS, "ABS", dev->absbit, ABS_MAX}, {EV_MSC, "MSC", dev->mscbit, MSC_MAX},
		{EV_LED, "LED", dev->ledbit, LED_MAX}, {EV_SND, "SND", dev->sndbit, SND_MAX},
		{EV_FF, "FF", dev->ffbit, FF_MAX},     {EV_SW, "SW", dev->swbit, SW_MAX},
	};
	// EV is printed for every device, the others only if evbit has their type: a device with just
	// EV_KEY and EV_LED gives EV, KEY and LED.
	for (const auto &r : rows)
		if (test_bit(r.type, dev->evbit))
			input_seq_print_bitmap(seq, r.name, r.bm, r.max);
	seq_putc(seq, '\n');
	kfree(path);
	return 0;
}

namespace {

const struct seq_operations input_devices_seq_ops = {
	.start = input_devices_seq_start,
	.stop = input_seq_stop,
	.next = input_devices_seq_next,
	.show = input_devices_seq_show,
};

void *input_handlers_seq_start(struct seq_file *seq, s64 *pos)
{
	return input_seq_start(seq, pos, &input_handler_list);
}
void *input_handlers_seq_next(struct seq_file *seq, void *v, s64 *pos)
{
	return seq_list_next(v, &input_handler_list, pos);
}

} // namespace

extern "C" int input_handlers_seq_show(struct seq_file *seq, void *v)
{
	struct input_handler *handler = list_entry(v, struct input_handler, node);
	// The number is the handler's place in the list, 0 for the first, so it shifts when an earlier
	// handler goes. The handler must be on the list, or the loop would not end.
	long number = 0;
	for (struct list_head *p = input_handler_list.next; p != &handler->node; p = p->next)
		number++;
	seq_printf(seq, "N: Number=%ld Name=%s", number, handler->name);
	if (handler->fops)
		seq_printf(seq, " Minor=%d", handler->minor);
	seq_putc(seq, '\n');
	return 0;
}

namespace {

const struct seq_operations input_handlers_seq_ops = {
	.start = input_handlers_seq_start,
	.stop = input_seq_stop,
	.next = input_handlers_seq_next,
	.show = input_handlers_seq_show,
};

int input_devices_open(struct inode *inode, struct file *file)
{
	if (int err = seq_open_private(file, &input_devices_seq_ops, sizeof(struct input_seq_state)); err)
		return err;
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	// Starts from the present count, so a poll before the first read waits for a new change
	// instead of reporting those made before the open.
	static_cast<struct input_seq_state *>(seq->priv)->seen = atomic_read(&input_devices_state);
	return 0;
}

int input_handlers_open(struct inode *inode, struct file *file)
{
	return seq_open_private(file, &input_handlers_seq_ops, sizeof(struct input_seq_state));
}

// Readable once a device or handler came or went since this file's last
// read began (or since its open, before any read).
unsigned int input_devices_poll(struct file *file, poll_table *wait)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	auto *state = static_cast<struct input_seq_state *>(seq->priv);
	// Queued before the counter is compared: a change between the two steps then still wakes this
	// poller, where the other order could lose it.
	poll_wait(file, &input_devices_poll_wait, wait);
	if (state->seen != atomic_read(&input_devices_state))
		return POLLIN | POLLRDNORM;
	return 0;
}

const struct file_operations input_devices_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = input_devices_poll,
	.open = input_devices_open,
	.release = seq_release_private,
};

const struct file_operations input_handlers_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = input_handlers_open,
	.release = seq_release_private,
};

} // namespace

extern "C" void input_wakeup_procfs_readers(void)
{
	atomic_inc(&input_devices_state);
	wake_up(&input_devices_poll_wait);
}

extern "C" int input_proc_init(void)
{
	proc_bus_input_dir = proc_mkdir("input", proc_bus);
	if (!proc_bus_input_dir)
		return -ENOMEM;
	// Each failure takes back what was made before it, files ahead of their directory, so the
	// caller has nothing to undo.
	if (!proc_create("devices", 0, proc_bus_input_dir, &input_devices_fops)) {
		remove_proc_entry("input", proc_bus);
		return -ENOMEM;
	}
	if (!proc_create("handlers", 0, proc_bus_input_dir, &input_handlers_fops)) {
		remove_proc_entry("devices", proc_bus_input_dir);
		remove_proc_entry("input", proc_bus);
		return -ENOMEM;
	}
	return 0;
}

extern "C" void input_proc_exit(void)
{
	remove_proc_entry("devices", proc_bus_input_dir);
	remove_proc_entry("handlers", proc_bus_input_dir);
	remove_proc_entry("input", proc_bus);
}
