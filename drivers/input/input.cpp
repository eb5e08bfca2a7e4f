// The input core: devices and handlers, the handles that join them, the
// per-type filter every event passes, grabs, software autorepeat, keycode
// tables, and major 13, whose minors go to handlers 32 at a time.
#include "input_internal.h"
#include <quarn/atomic.h>
#include <quarn/bitops.h>
#include <quarn/cdev.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/rculist.h>
#include <quarn/rcupdate.h>
#include <quarn/slab.h>
#include <quarn/bug.h>

DEFINE_MUTEX(input_mutex);
LIST_HEAD(input_dev_list);
LIST_HEAD(input_handler_list);

namespace {

constexpr int input_minor_slots = 8;
// Slot minor / 32: the handler that serves those minors; under input_mutex.
struct input_handler *input_table[input_minor_slots];
atomic_t input_no = ATOMIC_INIT(0);

// What the filter decided for one event.
enum : unsigned int {
	input_ignore = 0,
	input_pass_to_handlers = 1,
	input_pass_to_device = 2,
	input_pass_to_all = 3,
};

bool is_event_supported(unsigned int code, const unsigned long *bm, unsigned int max)
{
	return code <= max && test_bit(code, bm);
}

// Hands an event to the grabbing handle, else to every open handle.
void input_pass_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	rcu_read_lock();
	struct input_handle *grab = rcu_dereference(dev->grab);
	if (grab) {
		grab->handler->event(grab, type, code, value);
	} else {
		struct input_handle *handle;
		list_for_each_entry_rcu(handle, &dev->h_list, d_node)
		{
			if (handle->open)
				handle->handler->event(handle, type, code, value);
		}
	}
	rcu_read_unlock();
}

// The repeat timer: under event_lock, the key still down repeats.
void input_repeat_key(unsigned long data)
{
	struct input_dev *dev = reinterpret_cast<struct input_dev *>(data);
	irqsave_guard g(dev->event_lock);
	if (!test_bit(dev->repeat_key, dev->key) || !is_event_supported(dev->repeat_key, dev->keybit, KEY_MAX))
		return;
	input_pass_event(dev, EV_KEY, dev->repeat_key, 2);
	if (dev->sync)
		input_pass_event(dev, EV_SYN, SYN_REPORT, 1);
	if (dev->rep[REP_PERIOD])
		mod_timer(&dev->timer, jiffies + msecs_to_jiffies((unsigned int)dev->rep[REP_PERIOD]));
}

void input_start_autorepeat(struct input_dev *dev, unsigned int code)
{
	if (test_bit(EV_REP, dev->evbit) && dev->rep[REP_PERIOD] && dev->rep[REP_DELAY] && dev->timer.data) {
		dev->repeat_key = code;
		mod_timer(&dev->timer, jiffies + msecs_to_jiffies((unsigned int)dev->rep[REP_DELAY]));
	}
}

// Decides where one event goes and keeps the device's state; under
// event_lock.
void input_handle_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	unsigned int disposition = input_ignore;
	switch (type) {
	case EV_SYN:
		if (code == SYN_CONFIG) {
			disposition = input_pass_to_all;
		} else if (code == SYN_REPORT && !dev->sync) {
			dev->sync = 1;
			disposition = input_pass_to_handlers;
		}
		break;
	case EV_KEY:
		if (is_event_supported(code, dev->keybit, KEY_MAX) && !!test_bit(code, dev->key) != value) {
			if (value != 2) {
				__change_bit(code, dev->key);
				if (value)
					input_start_autorepeat(dev, code);
			}
			disposition = input_pass_to_handlers;
		}
		break;
	case EV_SW:
		if (is_event_supported(code, dev->swbit, SW_MAX) && !!test_bit(code, dev->sw) != value) {
			__change_bit(code, dev->sw);
			disposition = input_pass_to_handlers;
		}
		break;
	case EV_ABS:
		if (is_event_supported(code, dev->absbit, ABS_MAX)) {
			value = input_defuzz_abs_event(value, dev->abs[code], dev->absfuzz[code]);
			if (dev->abs[code] != value) {
				dev->abs[code] = value;
				disposition = input_pass_to_handlers;
			}
		}
		break;
	case EV_REL:
		if (is_event_supported(code, dev->relbit, REL_MAX) && value)
			disposition = input_pass_to_handlers;
		break;
	case EV_MSC:
		if (is_event_supported(code, dev->mscbit, MSC_MAX))
			disposition = input_pass_to_all;
		break;
	case EV_LED:
		if (is_event_supported(code, dev->ledbit, LED_MAX) && !!test_bit(code, dev->led) != value) {
			__change_bit(code, dev->led);
			disposition = input_pass_to_all;
		}
		break;
	case EV_SND:
		if (is_event_supported(code, dev->sndbit, SND_MAX)) {
			if (!!test_bit(code, dev->snd) != !!value)
				__change_bit(code, dev->snd);
			disposition = input_pass_to_all;
		}
		break;
	case EV_REP:
		if (code <= REP_MAX && value >= 0 && dev->rep[code] != value) {
			dev->rep[code] = value;
			disposition = input_pass_to_all;
		}
		break;
	case EV_FF:
		if (value >= 0)
			disposition = input_pass_to_all;
		break;
	case EV_PWR:
		disposition = input_pass_to_all;
		break;
	}
	if (disposition != input_ignore && type != EV_SYN)
		dev->sync = 0;
	if ((disposition & input_pass_to_device) && dev->event)
		dev->event(dev, type, code, value);
	if (disposition & input_pass_to_handlers)
		input_pass_event(dev, type, code, value);
}

unsigned int input_fetch_keycode(struct input_dev *dev, unsigned int scancode)
{
	switch (dev->keycodesize) {
	case 1:
		return static_cast<const u8 *>(dev->keycode)[scancode];
	case 2:
		return static_cast<const u16 *>(dev->keycode)[scancode];
	default:
		return static_cast<const u32 *>(dev->keycode)[scancode];
	}
}

int input_default_getkeycode(struct input_dev *dev, int scancode, int *keycode)
{
	if (!dev->keycodesize || (unsigned int)scancode >= dev->keycodemax)
		return -EINVAL;
	*keycode = (int)input_fetch_keycode(dev, (unsigned int)scancode);
	return 0;
}

int input_default_setkeycode(struct input_dev *dev, int scancode, int keycode)
{
	if ((unsigned int)scancode >= dev->keycodemax || !dev->keycodesize)
		return -EINVAL;
	if (dev->keycodesize < sizeof(keycode) && ((unsigned int)keycode >> (dev->keycodesize * 8)))
		return -EINVAL;
	const unsigned int old = input_fetch_keycode(dev, (unsigned int)scancode);
	switch (dev->keycodesize) {
	case 1:
		static_cast<u8 *>(dev->keycode)[scancode] = (u8)keycode;
		break;
	case 2:
		static_cast<u16 *>(dev->keycode)[scancode] = (u16)keycode;
		break;
	default:
		static_cast<u32 *>(dev->keycode)[scancode] = (u32)keycode;
		break;
	}
	// A driver's table may hold codes past the bitmap: only real bits move.
	if (old <= KEY_MAX)
		__clear_bit(old, dev->keybit);
	if ((unsigned int)keycode <= KEY_MAX)
		__set_bit((unsigned int)keycode, dev->keybit);
	if (old > KEY_MAX)
		return 0;
	for (unsigned int i = 0; i < dev->keycodemax; i++) {
		if (input_fetch_keycode(dev, i) == old) {
			__set_bit(old, dev->keybit);
			break;
		}
	}
	return 0;
}

// Every bit of the row's bitmap is among the device's.
bool input_bits_subset(const unsigned long *want, const unsigned long *have, unsigned int words)
{
	for (unsigned int i = 0; i < words; i++)
		if ((want[i] & have[i]) != want[i])
			return false;
	return true;
}

const struct input_device_id *input_match_device(const struct input_device_id *id, struct input_dev *dev)
{
	for (; id->flags || id->driver_info; id++) {
		if ((id->flags & INPUT_DEVICE_ID_MATCH_BUS) && id->bustype != dev->id.bustype)
			continue;
		if ((id->flags & INPUT_DEVICE_ID_MATCH_VENDOR) && id->vendor != dev->id.vendor)
			continue;
		if ((id->flags & INPUT_DEVICE_ID_MATCH_PRODUCT) && id->product != dev->id.product)
			continue;
		if ((id->flags & INPUT_DEVICE_ID_MATCH_VERSION) && id->version != dev->id.version)
			continue;
#define INPUT_SUBSET(bm) input_bits_subset(id->bm, dev->bm, ARRAY_SIZE(id->bm))
		if (!INPUT_SUBSET(evbit) || !INPUT_SUBSET(keybit) || !INPUT_SUBSET(relbit) || !INPUT_SUBSET(absbit) ||
		    !INPUT_SUBSET(mscbit) || !INPUT_SUBSET(ledbit) || !INPUT_SUBSET(sndbit) || !INPUT_SUBSET(ffbit) ||
		    !INPUT_SUBSET(swbit))
			continue;
#undef INPUT_SUBSET
		return id;
	}
	return nullptr;
}

// Offers the device to the handler; under input_mutex.
int input_attach_handler(struct input_dev *dev, struct input_handler *handler)
{
	if (handler->blacklist && input_match_device(handler->blacklist, dev))
		return -ENODEV;
	const struct input_device_id *id = handler->id_table ? input_match_device(handler->id_table, dev) : nullptr;
	if (!id)
		return -ENODEV;
	int err = handler->connect(handler, dev, id);
	if (err && err != -ENODEV)
		printk(KERN_ERR "input: failed to attach handler %s to device %s, error: %d\n", handler->name,
		       dev_name(&dev->dev), err);
	return err;
}

// Ends the handle's grab, if it holds one; under the device's mutex.
void input_release_grab(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	if (dev->grab != handle)
		return;
	rcu_assign_pointer(dev->grab, nullptr);
	synchronize_rcu();
	struct input_handle *h;
	list_for_each_entry(h, &dev->h_list, d_node)
	{
		if (h->open && h->handler->start)
			h->handler->start(h);
	}
}

} // namespace

extern "C" void input_dev_release(struct device *device)
{
	struct input_dev *dev = to_input_dev(device);
	input_ff_destroy(dev);
	kfree(dev);
}

extern "C" int input_defuzz_abs_event(int v, int o, int f)
{
	if (!f)
		return v;
	// 64 bits: the bounds of an axis near the int limits must not overflow.
	const s64 value = v, old = o, fuzz = f;
	if (value > old - fuzz / 2 && value < old + fuzz / 2)
		return o;
	if (value > old - fuzz && value < old + fuzz)
		return (int)((old * 3 + value) / 4);
	if (value > old - fuzz * 2 && value < old + fuzz * 2)
		return (int)((old + value) / 2);
	return v;
}

extern "C" void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	if (!is_event_supported(type, dev->evbit, EV_MAX))
		return;
	irqsave_guard g(dev->event_lock);
	add_input_randomness(type, code, (unsigned int)value);
	input_handle_event(dev, type, code, value);
}
EXPORT_SYMBOL(input_event);

extern "C" void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
	struct input_dev *dev = handle->dev;
	if (!is_event_supported(type, dev->evbit, EV_MAX))
		return;
	irqsave_guard g(dev->event_lock);
	rcu_read_lock();
	struct input_handle *grab = rcu_dereference(dev->grab);
	if (!grab || grab == handle)
		input_handle_event(dev, type, code, value);
	rcu_read_unlock();
}
EXPORT_SYMBOL(input_inject_event);

extern "C" int input_grab_device(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	if (int err = mutex_lock_interruptible(&dev->mutex); err)
		return err;
	int err = 0;
	if (dev->grab) {
		err = -EBUSY;
	} else {
		rcu_assign_pointer(dev->grab, handle);
		synchronize_rcu();
	}
	mutex_unlock(&dev->mutex);
	return err;
}
EXPORT_SYMBOL(input_grab_device);

extern "C" void input_release_device(struct input_handle *handle)
{
	mutex_guard g(handle->dev->mutex);
	input_release_grab(handle);
}
EXPORT_SYMBOL(input_release_device);

extern "C" int input_open_device(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	if (int err = mutex_lock_interruptible(&dev->mutex); err)
		return err;
	int err = 0;
	if (dev->going) {
		err = -ENODEV;
	} else {
		handle->open++;
		if (!dev->users++ && dev->open)
			err = dev->open(dev);
		if (err) {
			dev->users--;
			if (!--handle->open)
				synchronize_rcu();
		}
	}
	mutex_unlock(&dev->mutex);
	return err;
}
EXPORT_SYMBOL(input_open_device);

extern "C" int input_flush_device(struct input_handle *handle, struct file *file)
{
	struct input_dev *dev = handle->dev;
	if (int err = mutex_lock_interruptible(&dev->mutex); err)
		return err;
	const int err = dev->flush ? dev->flush(dev, file) : 0;
	mutex_unlock(&dev->mutex);
	return err;
}
EXPORT_SYMBOL(input_flush_device);

extern "C" void input_close_device(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	mutex_guard g(dev->mutex);
	input_release_grab(handle);
	if (!--dev->users && dev->close)
		dev->close(dev);
	if (!--handle->open)
		synchronize_rcu();
}
EXPORT_SYMBOL(input_close_device);

extern "C" void input_set_capability(struct input_dev *dev, unsigned int type, unsigned int code)
{
	unsigned long *bm = nullptr;
	unsigned int max = 0;
	switch (type) {
	case EV_KEY: bm = dev->keybit, max = KEY_MAX; break;
	case EV_REL: bm = dev->relbit, max = REL_MAX; break;
	case EV_ABS: bm = dev->absbit, max = ABS_MAX; break;
	case EV_MSC: bm = dev->mscbit, max = MSC_MAX; break;
	case EV_SW: bm = dev->swbit, max = SW_MAX; break;
	case EV_LED: bm = dev->ledbit, max = LED_MAX; break;
	case EV_SND: bm = dev->sndbit, max = SND_MAX; break;
	case EV_FF: bm = dev->ffbit, max = FF_MAX; break;
	case EV_PWR: break;
	default:
		printk(KERN_ERR "input_set_capability: unknown type %u (code %u)\n", type, code);
		dump_stack();
		return;
	}
	// A code past its bitmap would set a bit of the next field.
	if (bm && code > max) {
		printk(KERN_ERR "input_set_capability: unknown type %u (code %u)\n", type, code);
		dump_stack();
		return;
	}
	if (bm)
		__set_bit(code, bm);
	__set_bit(type, dev->evbit);
}
EXPORT_SYMBOL(input_set_capability);

extern "C" int input_get_keycode(struct input_dev *dev, int scancode, int *keycode)
{
	if (scancode < 0)
		return -EINVAL;
	return dev->getkeycode(dev, scancode, keycode);
}
EXPORT_SYMBOL(input_get_keycode);

extern "C" int input_set_keycode(struct input_dev *dev, int scancode, int keycode)
{
	if (scancode < 0 || (unsigned int)keycode > KEY_MAX)
		return -EINVAL;
	irqsave_guard g(dev->event_lock);
	int old = 0;
	if (int err = dev->getkeycode(dev, scancode, &old); err)
		return err;
	if (int err = dev->setkeycode(dev, scancode, keycode); err)
		return err;
	// The old key, if no slot produces it any more, must not stay down.
	if (test_bit(EV_KEY, dev->evbit) && (unsigned int)old <= KEY_MAX &&
	    !is_event_supported((unsigned int)old, dev->keybit, KEY_MAX) &&
	    __test_and_clear_bit((unsigned int)old, dev->key)) {
		input_pass_event(dev, EV_KEY, (unsigned int)old, 0);
		if (dev->sync)
			input_pass_event(dev, EV_SYN, SYN_REPORT, 1);
	}
	return 0;
}
EXPORT_SYMBOL(input_set_keycode);

extern "C" struct input_dev *input_allocate_device(void)
{
	auto *dev = static_cast<struct input_dev *>(kzalloc(sizeof(struct input_dev), GFP_KERNEL));
	if (!dev)
		return nullptr;
	dev->dev.type = &input_dev_type;
	dev->dev.cls = &input_class;
	device_initialize(&dev->dev);
	mutex_init(&dev->mutex);
	irq_spin_lock_init(&dev->event_lock);
	INIT_LIST_HEAD(&dev->h_list);
	INIT_LIST_HEAD(&dev->node);
	return dev;
}
EXPORT_SYMBOL(input_allocate_device);

extern "C" void input_free_device(struct input_dev *dev)
{
	if (dev)
		input_put_device(dev);
}
EXPORT_SYMBOL(input_free_device);

extern "C" int input_register_device(struct input_dev *dev)
{
	__set_bit(EV_SYN, dev->evbit);
	init_timer(&dev->timer);
	// A driver that set either rate repeats keys by itself.
	if (!dev->rep[REP_DELAY] && !dev->rep[REP_PERIOD]) {
		dev->timer.data = reinterpret_cast<unsigned long>(dev);
		dev->timer.function = input_repeat_key;
		dev->rep[REP_DELAY] = 250;
		dev->rep[REP_PERIOD] = 33;
	}
	if (!dev->getkeycode)
		dev->getkeycode = input_default_getkeycode;
	if (!dev->setkeycode)
		dev->setkeycode = input_default_setkeycode;
	// The name is cut as a 20-byte bus id would cut it.
	char name[20];
	snprintf(name, sizeof(name), "input%ld", (long)atomic_inc_return(&input_no) - 1);
	(void)dev_set_name(&dev->dev, "%s", name);
	if (int err = device_add(&dev->dev); err)
		return err;
	char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
	printk(KERN_INFO "input: %s as %s\n", dev->name && *dev->name ? dev->name : "Unspecified device",
	       path ? path : "N/A");
	kfree(path);
	if (int err = mutex_lock_interruptible(&input_mutex); err) {
		device_del(&dev->dev);
		return err;
	}
	list_add_tail(&dev->node, &input_dev_list);
	struct input_handler *handler;
	list_for_each_entry(handler, &input_handler_list, node)
	{
		(void)input_attach_handler(dev, handler);
	}
	input_wakeup_procfs_readers();
	mutex_unlock(&input_mutex);
	return 0;
}
EXPORT_SYMBOL(input_register_device);

extern "C" void input_unregister_device(struct input_dev *dev)
{
	{
		mutex_guard g(dev->mutex);
		dev->going = 1;
	}
	{
		irqsave_guard g(dev->event_lock);
		if (test_bit(EV_KEY, dev->evbit)) {
			for (unsigned int code = 0; code <= KEY_MAX; code++)
				if (is_event_supported(code, dev->keybit, KEY_MAX) && __test_and_clear_bit(code, dev->key))
					input_pass_event(dev, EV_KEY, code, 0);
			input_pass_event(dev, EV_SYN, SYN_REPORT, 1);
		}
		struct input_handle *handle;
		list_for_each_entry(handle, &dev->h_list, d_node)
		{
			handle->open = 0;
		}
	}
	{
		mutex_guard g(input_mutex);
		struct input_handle *handle, *next;
		list_for_each_entry_safe(handle, next, &dev->h_list, d_node)
		{
			handle->handler->disconnect(handle);
		}
		WARN_ON(!list_empty(&dev->h_list));
		del_timer_sync(&dev->timer);
		list_del_init(&dev->node);
		input_wakeup_procfs_readers();
	}
	device_unregister(&dev->dev);
}
EXPORT_SYMBOL(input_unregister_device);

extern "C" int input_register_handler(struct input_handler *handler)
{
	// The table has a slot for each 32 of minors 0..255.
	if (handler->fops && (handler->minor < 0 || handler->minor >> 5 >= input_minor_slots))
		return -EINVAL;
	if (int err = mutex_lock_interruptible(&input_mutex); err)
		return err;
	INIT_LIST_HEAD(&handler->h_list);
	if (handler->fops) {
		if (input_table[handler->minor >> 5]) {
			mutex_unlock(&input_mutex);
			return -EBUSY;
		}
		input_table[handler->minor >> 5] = handler;
	}
	list_add_tail(&handler->node, &input_handler_list);
	struct input_dev *dev;
	list_for_each_entry(dev, &input_dev_list, node)
	{
		(void)input_attach_handler(dev, handler);
	}
	input_wakeup_procfs_readers();
	mutex_unlock(&input_mutex);
	return 0;
}
EXPORT_SYMBOL(input_register_handler);

extern "C" void input_unregister_handler(struct input_handler *handler)
{
	mutex_guard g(input_mutex);
	struct input_handle *handle, *next;
	list_for_each_entry_safe(handle, next, &handler->h_list, h_node)
	{
		handler->disconnect(handle);
	}
	WARN_ON(!list_empty(&handler->h_list));
	list_del_init(&handler->node);
	if (handler->fops)
		input_table[handler->minor >> 5] = nullptr;
	input_wakeup_procfs_readers();
}
EXPORT_SYMBOL(input_unregister_handler);

extern "C" int input_register_handle(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	if (int err = mutex_lock_interruptible(&dev->mutex); err)
		return err;
	list_add_tail_rcu(&handle->d_node, &dev->h_list);
	mutex_unlock(&dev->mutex);
	synchronize_rcu();
	struct input_handler *handler = handle->handler;
	list_add_tail(&handle->h_node, &handler->h_list);
	if (handler->start)
		handler->start(handle);
	return 0;
}
EXPORT_SYMBOL(input_register_handle);

extern "C" void input_unregister_handle(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	list_del_init(&handle->h_node);
	{
		mutex_guard g(dev->mutex);
		list_del_rcu(&handle->d_node);
	}
	synchronize_rcu();
}
EXPORT_SYMBOL(input_unregister_handle);

namespace {

const struct file_operations *input_fops_get(const struct file_operations *fops)
{
	return fops && try_module_get(fops->owner) ? fops : nullptr;
}

void input_fops_put(const struct file_operations *fops)
{
	if (fops)
		module_put(fops->owner);
}

// An open of major 13 becomes an open of the handler that owns the minor.
int input_open_file(struct inode *inode, struct file *file)
{
	const unsigned int slot = MINOR(inode->i_rdev) >> 5;
	int err = -ENODEV;
	lock_kernel();
	// Minors past the table (a node made by hand) have no handler.
	struct input_handler *handler = slot < input_minor_slots ? input_table[slot] : nullptr;
	const struct file_operations *new_fops = handler ? input_fops_get(handler->fops) : nullptr;
	if (new_fops && !new_fops->open) {
		input_fops_put(new_fops);
		new_fops = nullptr;
	}
	if (new_fops) {
		const struct file_operations *old_fops = file->f_op;
		file->f_op = new_fops;
		err = new_fops->open(inode, file);
		if (err) {
			input_fops_put(file->f_op);
			file->f_op = input_fops_get(old_fops);
		}
		input_fops_put(old_fops);
	}
	unlock_kernel();
	return err;
}

const struct file_operations input_fops = {.open = input_open_file};

} // namespace

struct dev_class input_class = {.name = "input"};
EXPORT_SYMBOL(input_class);

// Start-up: the class, /proc/bus/input, then major 13.
int __init input_init(void)
{
	if (int err = class_register(&input_class); err) {
		printk(KERN_ERR "input: unable to register input_dev class\n");
		return err;
	}
	if (int err = input_proc_init(); err) {
		class_unregister(&input_class);
		return err;
	}
	if (int err = register_chrdev(INPUT_MAJOR, "input", &input_fops); err) {
		printk(KERN_ERR "input: unable to register char major %d", INPUT_MAJOR);
		input_proc_exit();
		class_unregister(&input_class);
		return err;
	}
	return 0;
}
subsys_initcall(input_init);

// Shut-down: start-up undone in reverse.
void input_exit(void)
{
	input_proc_exit();
	unregister_chrdev(INPUT_MAJOR, "input");
	class_unregister(&input_class);
}
