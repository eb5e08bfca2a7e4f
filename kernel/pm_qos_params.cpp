// Power-management quality of service: the requirement lists of each
// class and the target they combine into, with the listeners told of
// every change, and a device per class through which a process holds one
// requirement of its own for as long as it keeps the device open.
#include <quarn/pm_qos_params.h>
#include <quarn/atomic.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kstrdup.h>
#include <quarn/list.h>
#include <quarn/miscdevice.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>
#include <quarn/export.h>

namespace {

// Combines the requirements on a power-management quantity into one target, the smallest or the
// largest value asked for. Adding, updating or removing a requirement changes the class's list
// under pm_qos_lock and then calls update_target, which recomputes the target and runs the
// notifier chain if it moved. The device handlers use the same three functions: open adds a
// requirement at the default, write changes it and release removes it. A class number indexes
// pm_qos_array directly, so it must lie between 1 and PM_QOS_NUM_CLASSES - 1.
struct requirement {
	struct list_head list; // under pm_qos_lock
	// A private copy made by kstrdup, freed along with the requirement.
	char *name;
	int value;
};

struct pm_qos_object {
	struct list_head requirements; // under pm_qos_lock
	struct blocking_notifier_head *notifiers;
	struct miscdevice device; // named after the class
	const char *name;
	// The target when there are no requirements, and the starting value of each combination.
	int default_value;
	// Atomic, so that pm_qos_requirement can read it without the lock.
	atomic_t target_value;
	int (*combine)(int a, int b);
};

int min_of(int a, int b) { return a < b ? a : b; }
int max_of(int a, int b) { return a > b ? a : b; }

BLOCKING_NOTIFIER_HEAD(cpu_dma_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_throughput_notifier);

int pm_qos_power_open(struct inode *inode, struct file *filp);
ssize_t pm_qos_power_write(struct file *filp, const char *buf, size_t count, loff_t *f_pos);
int pm_qos_power_release(struct inode *inode, struct file *filp);

const struct file_operations pm_qos_power_fops = {
	.write = pm_qos_power_write,
	.open = pm_qos_power_open,
	.release = pm_qos_power_release,
};

// The obj argument must be the variable being defined, since LIST_HEAD_INIT makes its list point
// back at itself.
#define QOS_OBJECT(obj, chain, qos_name, def, fn)                                                    \
	{.requirements = LIST_HEAD_INIT(obj.requirements), .notifiers = &chain,                      \
	 .device = {.minor = MISC_DYNAMIC_MINOR, .name = qos_name, .fops = &pm_qos_power_fops},     \
	 .name = qos_name, .default_value = def, .target_value = ATOMIC_INIT(def), .combine = fn}

// Starting from 2000000000, requirements of 200 and 50 combine to 50, so the strictest latency
// wins. Throughput starts from 0 and takes the largest.
struct pm_qos_object cpu_dma_latency = QOS_OBJECT(cpu_dma_latency, cpu_dma_lat_notifier, "cpu_dma_latency",
						  2000000000, min_of);
struct pm_qos_object network_latency = QOS_OBJECT(network_latency, network_lat_notifier, "network_latency",
						  2000000000, min_of);
struct pm_qos_object network_throughput = QOS_OBJECT(network_throughput, network_throughput_notifier,
						     "network_throughput", 0, max_of);

struct pm_qos_object *const pm_qos_array[PM_QOS_NUM_CLASSES] = {nullptr, &cpu_dma_latency, &network_latency,
								 &network_throughput};

DEFINE_SPINLOCK(pm_qos_lock);

// Walks the whole list each time, because once the strictest requirement is relaxed or removed,
// only the others can tell the new target. It takes pm_qos_lock itself, so callers must have
// released it.
void update_target(int qos_class)
{
	struct pm_qos_object *o = pm_qos_array[qos_class];
	int extreme = o->default_value;
	bool changed = false;
	{
		irqsave_guard guard(pm_qos_lock);
		struct requirement *r;
		list_for_each_entry(r, &o->requirements, list)
			extreme = o->combine(extreme, r->value);
		if (atomic_read(&o->target_value) != extreme) {
			atomic_set(&o->target_value, extreme);
			changed = true;
		}
	}
	// The listeners may sleep.
	if (changed)
		blocking_notifier_call_chain(o->notifiers, (unsigned long)extreme, nullptr);
}

int value_or_default(int qos_class, int value)
{
	return value == PM_QOS_DEFAULT_VALUE ? pm_qos_array[qos_class]->default_value : value;
}

// The first requirement of that name; under pm_qos_lock.
struct requirement *find_requirement(int qos_class, const char *name)
{
	struct requirement *r;
	// New entries go in at the head, so among equal names the newest is found.
	list_for_each_entry(r, &pm_qos_array[qos_class]->requirements, list)
		if (!strcmp(r->name, name))
			return r;
	return nullptr;
}

} // namespace

extern "C" {

int pm_qos_requirement(int qos_class) { return atomic_read(&pm_qos_array[qos_class]->target_value); }
EXPORT_SYMBOL(pm_qos_requirement);

int pm_qos_add_requirement(int qos_class, const char *name, int value)
{
	// Both allocations may sleep, so they are done before the spinlock is taken.
	auto *r = static_cast<struct requirement *>(kmalloc(sizeof(struct requirement), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	r->name = kstrdup(name, GFP_KERNEL);
	if (!r->name) {
		kfree(r);
		return -ENOMEM;
	}
	r->value = value_or_default(qos_class, value);
	{
		irqsave_guard guard(pm_qos_lock);
		list_add(&r->list, &pm_qos_array[qos_class]->requirements);
	}
	update_target(qos_class);
	return 0;
}
EXPORT_SYMBOL(pm_qos_add_requirement);

void pm_qos_update_requirement(int qos_class, const char *name, int new_value)
{
	bool found;
	{
		irqsave_guard guard(pm_qos_lock);
		struct requirement *r = find_requirement(qos_class, name);
		// Once the lock is dropped, r may be removed and freed by another caller, so only the fact
		// that it was found leaves the block.
		found = r;
		if (r)
			r->value = value_or_default(qos_class, new_value);
	}
	if (found)
		update_target(qos_class);
}
EXPORT_SYMBOL(pm_qos_update_requirement);

void pm_qos_remove_requirement(int qos_class, const char *name)
{
	struct requirement *r;
	{
		irqsave_guard guard(pm_qos_lock);
		r = find_requirement(qos_class, name);
		if (r)
			list_del(&r->list);
	}
	if (!r)
		return;
	// Off the list, the requirement can't be found by anyone else, so it is freed without the
	// lock.
	kfree(r->name);
	kfree(r);
	update_target(qos_class);
}
EXPORT_SYMBOL(pm_qos_remove_requirement);

int pm_qos_add_notifier(int qos_class, struct notifier_block *notifier)
{
	return blocking_notifier_chain_register(pm_qos_array[qos_class]->notifiers, notifier);
}
EXPORT_SYMBOL(pm_qos_add_notifier);

int pm_qos_remove_notifier(int qos_class, struct notifier_block *notifier)
{
	return blocking_notifier_chain_unregister(pm_qos_array[qos_class]->notifiers, notifier);
}
EXPORT_SYMBOL(pm_qos_remove_notifier);

} // extern "C"

// ---- the devices ----

namespace {

// Finds a class only after misc_register has put a real minor in place of MISC_DYNAMIC_MINOR.
int find_class_by_minor(int minor)
{
	for (int c = 1; c < PM_QOS_NUM_CLASSES; c++)
		if (pm_qos_array[c]->device.minor == minor)
			return c;
	return -1;
}

// The caller's own requirement: one per process and class.
struct process_name {
	// Room for the 8 characters of the prefix, up to 11 for an int and the final zero, 20 in all.
	char text[24];
	process_name() { snprintf(text, sizeof(text), "process_%d", current->pid); }
};

int class_of(struct file *filp) { return (int)(long)filp->private_data; }

int pm_qos_power_open(struct inode *inode, struct file *filp)
{
	int qos_class = find_class_by_minor((int)MINOR(inode->i_rdev));
	if (qos_class < 0)
		return -EPERM;
	filp->private_data = (void *)(long)qos_class;
	// Starting at the default leaves the target unchanged until a write. The temporary name lives
	// until the call returns, and by then it has been copied.
	if (pm_qos_add_requirement(qos_class, process_name().text, PM_QOS_DEFAULT_VALUE))
		return -EPERM;
	return 0;
}

// The value is the 4 bytes of a native int, nothing else.
ssize_t pm_qos_power_write(struct file *filp, const char *buf, size_t count, loff_t *f_pos)
{
	s32 value;
	if (count != sizeof(value))
		return -EINVAL;
	// Copied before pm_qos_lock is taken, as access to user memory may fault and sleep.
	if (int err = copy_from(&value, user_in<s32>((const s32 *)buf)); err)
		return err;
	pm_qos_update_requirement(class_of(filp), process_name().text, value);
	return sizeof(value);
}

int pm_qos_power_release(struct inode *inode, struct file *filp)
{
	pm_qos_remove_requirement(class_of(filp), process_name().text);
	return 0;
}

} // namespace

extern "C" int pm_qos_power_init(void)
{
	for (int c = 1; c < PM_QOS_NUM_CLASSES; c++) {
		if (int err = misc_register(&pm_qos_array[c]->device); err) {
			printk(KERN_ERR "pm_qos: cannot register the %s device (%d)\n", pm_qos_array[c]->name, err);
			// The class that failed is c, so the undo starts one below it: a failure at 3
			// deregisters 2 and 1, a failure at 1 nothing.
			while (--c >= 1)
				(void)misc_deregister(&pm_qos_array[c]->device);
			return err;
		}
	}
	return 0;
}
device_initcall(pm_qos_power_init);
