// The test image's firmware requester: a write to
// /sys/kernel/qtest_firmware/request asks for "qtest.bin" on behalf of
// qtest.0, and "result" then says "pending", the error, or the size and
// CRC-32 of what the loader delivered, so that a user program can play
// the loader and check what the driver got.
#include <quarn/crc32.h>
#include <quarn/errno.h>
#include <quarn/firmware.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/platform_device.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>

namespace {

DEFINE_SPINLOCK(result_lock);
int pending;
int have_result;
int result_err;
u64 result_size;
u32 result_crc;

void qtest_firmware_done(const struct firmware *fw, void *context)
{
	auto *dev = static_cast<struct device *>(context);
	u32 crc = fw ? crc32_le(~0u, fw->data, fw->size) ^ ~0u : 0;
	if (fw)
		printk(KERN_INFO "qtest: qtest.bin: %lu bytes, crc32 %08x\n", fw->size, crc);
	else
		printk(KERN_INFO "qtest: qtest.bin: not loaded\n");
	{
		spin_guard g(result_lock);
		have_result = 1;
		result_err = fw ? 0 : -ENOENT;
		result_size = fw ? fw->size : 0;
		result_crc = crc;
		pending = 0;
	}
	put_device(dev);
}

ssize_t request_store(struct kobject *kobj, struct kobject_attribute *attr, const char *buf, size_t count)
{
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "qtest.0");
	if (!dev)
		return -ENODEV;
	{
		spin_guard g(result_lock);
		if (pending) {
			put_device(dev);
			return -EBUSY;
		}
		pending = 1;
		have_result = 0;
	}
	if (int err = request_firmware_nowait(nullptr, FW_ACTION_HOTPLUG, "qtest.bin", dev, dev, qtest_firmware_done);
	    err) {
		spin_guard g(result_lock);
		pending = 0;
		put_device(dev);
		return err;
	}
	return count;
}

ssize_t result_show(struct kobject *kobj, struct kobject_attribute *attr, char *buf)
{
	spin_guard g(result_lock);
	if (pending)
		return sprintf(buf, "pending\n");
	if (!have_result)
		return sprintf(buf, "none\n");
	if (result_err)
		return sprintf(buf, "%d\n", result_err);
	return sprintf(buf, "%lu %08x\n", result_size, result_crc);
}

struct kobject_attribute request_attr = __ATTR(request, 0200, nullptr, request_store);
struct kobject_attribute result_attr = __ATTR(result, 0444, result_show, nullptr);
struct attribute *qtest_firmware_attrs[] = {&request_attr.attr, &result_attr.attr, nullptr};
struct attribute_group qtest_firmware_group = {.attrs = qtest_firmware_attrs};

} // namespace

extern "C" int __init qtest_firmware_init(void)
{
	struct kobject *kobj = kobject_create_and_add("qtest_firmware", kernel_kobj);
	if (!kobj)
		return -ENOMEM;
	if (int err = sysfs_create_group(kobj, &qtest_firmware_group); err) {
		kobject_put(kobj);
		return err;
	}
	return 0;
}
late_initcall(qtest_firmware_init);
