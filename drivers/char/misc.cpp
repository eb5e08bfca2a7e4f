// Major 10, shared by small drivers: each registers one minor and its
// file operations, and an open of the node is handed to them.
#include <quarn/miscdevice.h>
#include <quarn/cdev.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kmod.h>
#include <quarn/module.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/spinlock.h>
#include <quarn/export.h>

namespace {

// Minors of one major are shared out among drivers on a linked list, and opening a node puts the
// driver's own file operations into the open file. misc_register and misc_deregister add and
// remove entries, misc_open looks them up, and a proc file walks the same list. misc_mtx guards
// the list and the minor bitmap, and stays held while a driver's open runs, so a driver cannot
// leave the list in the middle of it.
LIST_HEAD(misc_list);
DEFINE_MUTEX(misc_mtx); // the list, the minor map and opens
constexpr int dynamic_minors = 64; // the ones handed out on request
// Minors of 64 and above have no bit here; a clash between them is found through the list alone.
u64 misc_minors; // bit n: minor n is in use

struct miscdevice *misc_find(int minor)
{
	struct miscdevice *c;
	list_for_each_entry(c, &misc_list, link)
	{
		if (c->minor == minor)
			return c;
	}
	return nullptr;
}

// Pins the owning module while its operations are in use; null means there are none or the module
// is going away.
const struct file_operations *fops_get(const struct file_operations *fops)
{
	return fops && try_module_get(fops->owner) ? fops : nullptr;
}

void fops_put(const struct file_operations *fops)
{
	if (fops)
		module_put(fops->owner);
}

int misc_open(struct inode *inode, struct file *file)
{
	const int minor = (int)MINOR(inode->i_rdev);
	lock_kernel();
	mutex_lock(&misc_mtx);
	struct miscdevice *c = misc_find(minor);
	// The mutex is dropped around the module load because the loaded driver calls misc_register,
	// which takes the same mutex. The list may have changed meanwhile, so the lookup is repeated.
	if (!c) {
		mutex_unlock(&misc_mtx);
		(void)request_module("char-major-%d-%d", MISC_MAJOR, minor);
		mutex_lock(&misc_mtx);
		c = misc_find(minor);
	}
	const struct file_operations *new_fops = c ? fops_get(c->fops) : nullptr;
	int err = -ENODEV;
	if (new_fops) {
		const struct file_operations *old_fops = file->f_op;
		file->f_op = new_fops;
		err = new_fops->open ? new_fops->open(inode, file) : 0;
		// On failure the file gets its old operations back with a fresh reference, since the put
		// below drops the one it came with.
		if (err) {
			fops_put(file->f_op);
			file->f_op = fops_get(old_fops);
		}
		fops_put(old_fops);
	}
	mutex_unlock(&misc_mtx);
	unlock_kernel();
	return err;
}

const struct file_operations misc_fops = {.open = misc_open};

struct dev_class *misc_class;

void *misc_seq_start(struct seq_file *seq, s64 *pos)
{
	// Held across the whole walk. seq_file calls stop even after start returned null, and stop
	// releases it.
	mutex_lock(&misc_mtx);
	return seq_list_start(&misc_list, *pos);
}
void *misc_seq_next(struct seq_file *seq, void *v, s64 *pos) { return seq_list_next(v, &misc_list, pos); }
void misc_seq_stop(struct seq_file *seq, void *v) { mutex_unlock(&misc_mtx); }
int misc_seq_show(struct seq_file *seq, void *v)
{
	const struct miscdevice *p = list_entry(v, struct miscdevice, link);
	seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
	return 0;
}

} // namespace

extern "C" const struct seq_operations misc_seq_ops = {
	.start = misc_seq_start,
	.stop = misc_seq_stop,
	.next = misc_seq_next,
	.show = misc_seq_show,
};

extern "C" int misc_register(struct miscdevice *misc)
{
	mutex_guard g(misc_mtx);
	INIT_LIST_HEAD(&misc->link);
	const bool dynamic = misc->minor == MISC_DYNAMIC_MINOR;
	if (!dynamic && misc_find(misc->minor))
		return -EBUSY;
	if (dynamic) {
		// Handed out from the top: with 63 and 62 taken, the next request gets 61.
		int i = dynamic_minors - 1;
		while (i >= 0 && (misc_minors & (1ull << i)))
			i--;
		if (i < 0)
			return -EBUSY;
		misc->minor = i;
	}
	if (misc->minor >= 0 && misc->minor < dynamic_minors)
		misc_minors |= 1ull << misc->minor;
	struct device *dev =
		device_create(misc_class, misc->parent, MKDEV(MISC_MAJOR, misc->minor), nullptr, "%s", misc->name);
	if (IS_ERR(dev)) {
		// The claim is undone, and a dynamic caller gets its request value back so that a retry
		// asks for a free minor again.
		if (misc->minor >= 0 && misc->minor < dynamic_minors)
			misc_minors &= ~(1ull << misc->minor);
		if (dynamic)
			misc->minor = MISC_DYNAMIC_MINOR;
		return (int)PTR_ERR(dev);
	}
	misc->node_device = dev;
	list_add(&misc->link, &misc_list);
	return 0;
}
EXPORT_SYMBOL(misc_register);

extern "C" int misc_deregister(struct miscdevice *misc)
{
	mutex_guard g(misc_mtx);
	// A null link was never set up. An empty one failed to register or was already removed, as
	// list_del_init leaves it linked to itself.
	if (!misc->link.next || list_empty(&misc->link))
		return -EINVAL;
	list_del_init(&misc->link);
	device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
	misc->node_device = nullptr;
	if (misc->minor >= 0 && misc->minor < dynamic_minors)
		misc_minors &= ~(1ull << misc->minor);
	return 0;
}
EXPORT_SYMBOL(misc_deregister);

namespace {

int misc_seq_open(struct inode *inode, struct file *file) { return seq_open(file, &misc_seq_ops); }

const struct file_operations misc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = misc_seq_open,
	.release = seq_release,
};

} // namespace

int __init misc_init(void)
{
	struct proc_dir_entry *entry = proc_create("misc", 0, nullptr, &misc_proc_fops);
	struct dev_class *cls = class_create(nullptr, "misc");
	if (IS_ERR(cls)) {
		if (entry)
			remove_proc_entry("misc", nullptr);
		return (int)PTR_ERR(cls);
	}
	if (register_chrdev(MISC_MAJOR, "misc", &misc_fops)) {
		printk("unable to get major %d for misc devices\n", MISC_MAJOR);
		class_destroy(cls);
		if (entry)
			remove_proc_entry("misc", nullptr);
		return -EIO;
	}
	misc_class = cls;
	return 0;
}
subsys_initcall(misc_init);
