// Firmware loading: a request publishes a device of the class "firmware"
// named after the requesting device; a loader in user space writes 1 to
// its "loading", the image into "data", then 0, and the requester takes
// the image.
#include <quarn/atomic.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/completion.h>
#include <quarn/errno.h>
#include <quarn/firmware.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/module.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/timer.h>
#include <quarn/vmalloc.h>
#include "base.h"

// Hands firmware images from a user-space loader to a waiting driver. _request_firmware creates a
// temporary device with the files "loading" and "data", then sleeps on a completion. Writes to
// "data" grow the buffer, and a write to "loading", the timer or a failed allocation completes the
// wait. The requester then takes the image or drops it, detaches it from the device and
// unregisters the device. fw_lock guards the image against file accesses that are still running.
// request_firmware_nowait does the same from a kernel thread and reports through a callback.
#define FW_STATUS_LOADING 0
#define FW_STATUS_DONE 1
#define FW_STATUS_ABORT 2

namespace {

int loading_timeout = 60; // seconds; 0 waits without limit
DEFINE_MUTEX(fw_lock);

struct firmware_priv {
	char fw_id[FIRMWARE_NAME_MAX];
	struct completion completion;
	struct bin_attribute attr_data;
	// Null once the requester has finished; the file handlers check it under fw_lock before
	// touching the image.
	struct firmware *fw;
	// Holds the FW_STATUS_ values as bit numbers, not masks: LOADING is bit 0 (value 1), ABORT is
	// bit 2 (value 4).
	unsigned long status;
	// Bytes allocated for the image, a multiple of the page size; fw->size counts the bytes
	// received so far.
	int alloc_size;
	struct wheel_timer timeout;
};

struct firmware_priv *priv_of(struct device *dev) { return static_cast<struct firmware_priv *>(dev_get_drvdata(dev)); }

// The abort bit has to be visible before the sleeper wakes, hence the barrier; otherwise the
// requester could take a partial image for a complete one.
void fw_load_abort(struct firmware_priv *fw_priv)
{
	set_bit(FW_STATUS_ABORT, &fw_priv->status);
	__sync_synchronize();
	complete(&fw_priv->completion);
}

void firmware_class_timeout(unsigned long data) { fw_load_abort(reinterpret_cast<struct firmware_priv *>(data)); }

ssize_t firmware_timeout_show(struct dev_class *cls, char *buf) { return sprintf(buf, "%d\n", loading_timeout); }

ssize_t firmware_timeout_store(struct dev_class *cls, const char *buf, size_t count)
{
	// Text without a leading number reads as 0, and negative values become 0 too, so both switch
	// the limit off. A request already waiting keeps the timer it started with.
	loading_timeout = static_cast<int>(simple_strtol(buf, nullptr, 10));
	if (loading_timeout < 0)
		loading_timeout = 0;
	return count;
}

struct class_attribute class_attr_timeout = __ATTR(timeout, 0644, firmware_timeout_show, firmware_timeout_store);

int firmware_class_uevent(struct device *dev, struct uevent_env *env)
{
	struct firmware_priv *fw_priv = priv_of(dev);
	if (add_uevent_var(env, "FIRMWARE=%s", fw_priv->fw_id))
		return -ENOMEM;
	if (add_uevent_var(env, "TIMEOUT=%i", loading_timeout))
		return -ENOMEM;
	return 0;
}

// Runs when the last reference to the device is dropped, and frees the private data along with it.
// Nothing else may free either of them after device_initialize.
void fw_dev_release(struct device *dev)
{
	kfree(priv_of(dev));
	kfree(dev);
}

struct dev_class firmware_class = {
	.name = "firmware",
	.dev_uevent = firmware_class_uevent,
	.dev_release = fw_dev_release,
};

ssize_t firmware_loading_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", test_bit(FW_STATUS_LOADING, &priv_of(dev)->status));
}

void free_image(struct firmware *fw)
{
	vfree(fw->data);
	fw->data = nullptr;
	fw->size = 0;
}

// Writing 1 starts or restarts a load, 0 ends it, and -1 aborts it. A 0 without a preceding 1, or
// any other number, is logged and aborts as well. The return value is count even then, so the
// loader sees no error.
ssize_t firmware_loading_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct firmware_priv *fw_priv = priv_of(dev);
	int loading = static_cast<int>(simple_strtol(buf, nullptr, 10));
	switch (loading) {
	case 1: {
		mutex_guard g(fw_lock);
		if (!fw_priv->fw)
			break;
		// A second 1 throws away what has arrived so far. alloc_size must drop to 0 together with
		// the data pointer, or the next write would believe it still had a buffer.
		free_image(fw_priv->fw);
		fw_priv->alloc_size = 0;
		set_bit(FW_STATUS_LOADING, &fw_priv->status);
		break;
	}
	case 0:
		if (test_bit(FW_STATUS_LOADING, &fw_priv->status)) {
			complete(&fw_priv->completion);
			clear_bit(FW_STATUS_LOADING, &fw_priv->status);
			break;
		}
		[[fallthrough]];
	default:
		printk(KERN_ERR "%s: unexpected value (%d)\n", __func__, loading);
		[[fallthrough]];
	case -1:
		fw_load_abort(fw_priv);
		break;
	}
	return count;
}

DEVICE_ATTR(loading, 0644, firmware_loading_show, firmware_loading_store);

ssize_t firmware_data_read(struct kobject *kobj, struct bin_attribute *bin_attr, char *buffer, loff_t offset,
			   size_t count)
{
	struct firmware_priv *fw_priv = priv_of(kobj_to_dev(kobj));
	mutex_guard g(fw_lock);
	struct firmware *fw = fw_priv->fw;
	if (!fw || test_bit(FW_STATUS_DONE, &fw_priv->status))
		return -ENODEV;
	if (offset < 0 || static_cast<u64>(offset) >= fw->size)
		return 0;
	// With an image of 5000 bytes, a read of 4096 at offset 4096 is cut to 904, and the next one
	// at 5000 returns 0, the end of the file. The test above keeps this subtraction from wrapping.
	if (count > fw->size - offset)
		count = fw->size - offset;
	memcpy(buffer, fw->data + offset, count);
	return count;
}

// Grows the buffer to hold min_size bytes. Everything past the received
// bytes reads as zeros: a write beyond the end leaves a gap, and the gap
// must not show what the memory held before.
int fw_realloc_buffer(struct firmware_priv *fw_priv, u64 min_size)
{
	if (min_size <= static_cast<u64>(fw_priv->alloc_size))
		return 0;
	// Rounds up to whole pages: with 4096-byte pages, 5000 bytes become 8192, and later writes up
	// to that end need no new buffer.
	u64 new_size = (min_size + PAGE_SIZE - 1) & ~static_cast<u64>(PAGE_SIZE - 1);
	// alloc_size is an int, so larger sizes are refused here and handled like a failed allocation.
	u8 *new_data = new_size <= 0x7fffffffu ? static_cast<u8 *>(vmalloc(new_size)) : nullptr;
	if (!new_data) {
		printk(KERN_ERR "%s: unable to alloc buffer\n", __func__);
		// The image can no longer be completed, so the requester is woken with the abort bit set
		// and does not get the part received so far.
		fw_load_abort(fw_priv);
		return -ENOMEM;
	}
	fw_priv->alloc_size = static_cast<int>(new_size);
	if (fw_priv->fw->data)
		memcpy(new_data, fw_priv->fw->data, fw_priv->fw->size);
	memset(new_data + fw_priv->fw->size, 0, new_size - fw_priv->fw->size);
	vfree(fw_priv->fw->data);
	fw_priv->fw->data = new_data;
	return 0;
}

ssize_t firmware_data_write(struct kobject *kobj, struct bin_attribute *bin_attr, char *buffer, loff_t offset,
			    size_t count)
{
	struct firmware_priv *fw_priv = priv_of(kobj_to_dev(kobj));
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	mutex_guard g(fw_lock);
	struct firmware *fw = fw_priv->fw;
	if (!fw || test_bit(FW_STATUS_DONE, &fw_priv->status))
		return -ENODEV;
	if (offset < 0)
		return -EINVAL;
	u64 end = static_cast<u64>(offset) + count;
	if (int retval = fw_realloc_buffer(fw_priv, end); retval)
		return retval;
	memcpy(fw->data + offset, buffer, count);
	// Only a write past the end raises the size; rewriting earlier bytes leaves it alone.
	if (end > fw->size)
		fw->size = end;
	return count;
}

const struct bin_attribute firmware_attr_data_tmpl = {
	.attr = {"data", nullptr, 0644},
	.size = 0,
	.read = firmware_data_read,
	.write = firmware_data_write,
};

int fw_register_device(struct device **dev_p, const char *fw_name, struct device *device)
{
	*dev_p = nullptr;
	auto *fw_priv = static_cast<struct firmware_priv *>(kzalloc(sizeof(struct firmware_priv), GFP_KERNEL));
	auto *f_dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	// Either allocation may have failed; kfree ignores the null one.
	if (!fw_priv || !f_dev) {
		printk(KERN_ERR "%s: kmalloc failed\n", __func__);
		kfree(fw_priv);
		kfree(f_dev);
		return -ENOMEM;
	}
	init_completion(&fw_priv->completion);
	fw_priv->attr_data = firmware_attr_data_tmpl;
	strlcpy(fw_priv->fw_id, fw_name, FIRMWARE_NAME_MAX);
	init_timer(&fw_priv->timeout);
	fw_priv->timeout.function = firmware_class_timeout;
	fw_priv->timeout.data = reinterpret_cast<unsigned long>(fw_priv);

	device_initialize(f_dev);
	f_dev->parent = device;
	f_dev->cls = &firmware_class;
	// Set before device_add because the class's uevent and release methods both reach the private
	// data through it.
	dev_set_drvdata(f_dev, fw_priv);
	// Keeps device_add from announcing the device before "data" and "loading" exist; a loader
	// reacting at once would not find them.
	f_dev->uevent_suppress = 1;
	int retval = dev_set_name(f_dev, "%s", dev_name(device));
	if (!retval)
		retval = device_add(f_dev);
	if (retval) {
		printk(KERN_ERR "%s: device_register failed\n", __func__);
		put_device(f_dev); // the release frees both
		return retval;
	}
	*dev_p = f_dev;
	return 0;
}

int fw_setup_device(struct firmware *fw, struct device **dev_p, const char *fw_name, struct device *device,
		    int uevent)
{
	struct device *f_dev;
	int retval = fw_register_device(&f_dev, fw_name, device);
	if (retval)
		return retval;
	struct firmware_priv *fw_priv = priv_of(f_dev);
	// The image is attached before the files are created, so a loader never opens them without
	// one.
	fw_priv->fw = fw;
	retval = sysfs_create_bin_file(&f_dev->kobj, &fw_priv->attr_data);
	if (retval) {
		printk(KERN_ERR "%s: sysfs_create_bin_file failed\n", __func__);
		// Drops the last reference held here, so fw_dev_release frees the device and its private
		// data; the image itself is left to the caller.
		device_unregister(f_dev);
		return retval;
	}
	retval = device_create_file(f_dev, &dev_attr_loading);
	if (retval) {
		printk(KERN_ERR "%s: device_create_file failed\n", __func__);
		device_unregister(f_dev);
		return retval;
	}
	// Without uevent the device stays silent: whoever loads the image has to find it unprompted,
	// and _request_firmware sets no timer.
	if (uevent)
		f_dev->uevent_suppress = 0;
	*dev_p = f_dev;
	return 0;
}

int _request_firmware(const struct firmware **firmware_p, const char *name, struct device *device, int uevent)
{
	if (!firmware_p)
		return -EINVAL;
	auto *firmware = static_cast<struct firmware *>(kzalloc(sizeof(struct firmware), GFP_KERNEL));
	*firmware_p = firmware;
	if (!firmware) {
		printk(KERN_ERR "%s: kmalloc(struct firmware) failed\n", __func__);
		return -ENOMEM;
	}
	// The table of built-in images is empty: every request goes to user space.
	if (uevent)
		printk(KERN_INFO "firmware: requesting %s\n", name);
	struct device *f_dev;
	int retval = fw_setup_device(firmware, &f_dev, name, device, uevent);
	if (retval) {
		kfree(firmware);
		*firmware_p = nullptr;
		return retval;
	}
	struct firmware_priv *fw_priv = priv_of(f_dev);
	if (uevent) {
		if (loading_timeout > 0)
			(void)mod_timer(&fw_priv->timeout, jiffies + static_cast<unsigned long>(loading_timeout) * HZ);
		(void)kobject_uevent(&f_dev->kobj, KOBJ_ADD);
		wait_for_completion(&fw_priv->completion);
		// From now on "data" answers -ENODEV, so the image no longer changes through it.
		set_bit(FW_STATUS_DONE, &fw_priv->status);
		(void)del_timer_sync(&fw_priv->timeout);
	} else {
		wait_for_completion(&fw_priv->completion);
	}
	{
		mutex_guard g(fw_lock);
		// An empty image counts as a failure too. The caller then gets -ENOENT and a null pointer
		// and has nothing to release.
		if (!fw_priv->fw->size || test_bit(FW_STATUS_ABORT, &fw_priv->status)) {
			retval = -ENOENT;
			release_firmware(fw_priv->fw);
			*firmware_p = nullptr;
		}
		// The image now belongs to the caller. A file handler that still holds the device finds
		// null here and leaves the image alone.
		fw_priv->fw = nullptr;
	}
	device_unregister(f_dev);
	return retval;
}

struct firmware_work {
	struct module *module;
	const char *name;
	struct device *device;
	void *context;
	void (*cont)(const struct firmware *fw, void *context);
	int uevent;
};

// Body of the thread started by request_firmware_nowait; it owns arg and frees it at the end. cont
// runs exactly once per request, with null if the load failed.
int request_firmware_work_func(void *arg)
{
	auto *fw_work = static_cast<struct firmware_work *>(arg);
	if (!arg) {
		WARN_ON(1);
		return 0;
	}
	const struct firmware *fw;
	int ret = _request_firmware(&fw, fw_work->name, fw_work->device, fw_work->uevent);
	if (ret < 0) {
		fw_work->cont(nullptr, fw_work->context);
	} else {
		fw_work->cont(fw, fw_work->context);
		// The image is freed as soon as cont returns, so cont must copy whatever it wants to keep.
		release_firmware(fw);
	}
	module_put(fw_work->module);
	kfree(fw_work);
	return ret;
}

} // namespace

EXTERN_C_BEGIN

int request_firmware(const struct firmware **firmware_p, const char *name, struct device *device)
{
	return _request_firmware(firmware_p, name, device, FW_ACTION_HOTPLUG);
}

// Frees the data and the struct; null is accepted, so callers need not test after a failed
// request.
void release_firmware(const struct firmware *fw)
{
	if (!fw)
		return;
	vfree(fw->data);
	kfree(const_cast<struct firmware *>(fw));
}

// Only the pointers to name, device and context are stored, so all three must stay valid until
// cont has run.
int request_firmware_nowait(struct module *module, int uevent, const char *name, struct device *device,
			    void *context, void (*cont)(const struct firmware *fw, void *context))
{
	auto *fw_work = static_cast<struct firmware_work *>(kmalloc(sizeof(struct firmware_work), GFP_ATOMIC));
	if (!fw_work)
		return -ENOMEM;
	// Holds the module in memory so that cont still exists when the thread calls it; the reference
	// is dropped after cont returns.
	if (!try_module_get(module)) {
		kfree(fw_work);
		return -EFAULT;
	}
	*fw_work = {module, name, device, context, cont, uevent};
	struct task_struct *task = kthread_run(request_firmware_work_func, fw_work, "firmware/%s", name);
	if (IS_ERR(task)) {
		// If the thread cannot be started, cont is called right here with null and the error is
		// returned as well. The two earlier failures return without calling cont, so callers must
		// not clean up twice.
		fw_work->cont(nullptr, fw_work->context);
		module_put(fw_work->module);
		kfree(fw_work);
		return static_cast<int>(PTR_ERR(task));
	}
	return 0;
}

int __init firmware_class_init(void)
{
	int error = class_register(&firmware_class);
	if (error) {
		printk(KERN_ERR "%s: class_register failed\n", __func__);
		return error;
	}
	error = class_create_file(&firmware_class, &class_attr_timeout);
	if (error) {
		printk(KERN_ERR "%s: class_create_file failed\n", __func__);
		// Without its "timeout" file the class is taken down again, so a failed start leaves
		// nothing registered.
		class_unregister(&firmware_class);
	}
	return error;
}
subsys_initcall(firmware_class_init);

EXTERN_C_END
