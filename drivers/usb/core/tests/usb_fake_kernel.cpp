// The kernel services the USB core's files call, on one host thread:
// the device model reduced to names, completions that never wait, and
// no-op sleeps and wake-ups.
#include "../usb_core.h"
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <stdarg.h>
#include "usb_fake_kernel.h"

long fake_last_wait;
std::vector<std::string> fake_uevent_vars;
int fake_attaches;
std::vector<std::string> fake_device_log;
std::string fake_device_add_fails;
int fake_device_add_error;
std::vector<struct work_struct *> fake_scheduled;
std::vector<unsigned int> fake_sleeps;
std::vector<struct device *> *fake_put_usb_devices;

extern "C" {
const char *dev_driver_string(struct device *) { return "usb"; }
const char *dev_name(struct device *dev) { return dev->bus_id; }
int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(dev->bus_id, sizeof(dev->bus_id), fmt, ap);
	va_end(ap);
	return 0;
}
void device_initialize(struct device *) {}
struct device *get_device(struct device *dev) { return dev; }
// Interfaces are put once, when their configuration goes: release them
// then so the tests see what leaks.
void put_device(struct device *dev)
{
	if (dev && dev->type == &usb_if_device_type)
		dev->type->release(dev);
	else if (dev && dev->type == &usb_device_type && fake_put_usb_devices)
		fake_put_usb_devices->push_back(dev);
}
int device_add(struct device *dev)
{
	if (fake_device_add_fails == dev->bus_id)
		return fake_device_add_error;
	fake_device_log.push_back(std::string("add ") + dev->bus_id);
	dev->kobj.state_in_sysfs = 1;
	return 0;
}
void device_del(struct device *dev)
{
	fake_device_log.push_back(std::string("del ") + dev->bus_id);
	dev->kobj.state_in_sysfs = 0;
}
int schedule_work(struct work_struct *work)
{
	fake_scheduled.push_back(work);
	return 1;
}
// Weak, like the bus below: a test that links the sysfs or binding code
// gets the real ones.
__attribute__((weak)) const struct attribute_group *usb_interface_groups[] = {nullptr};
__attribute__((weak)) void usb_create_sysfs_intf_files(struct usb_interface *intf) { intf->sysfs_files_created = 1; }
__attribute__((weak)) void usb_remove_sysfs_intf_files(struct usb_interface *intf) { intf->sysfs_files_created = 0; }
struct device_driver *get_driver(struct device_driver *drv) { return drv; }
void put_driver(struct device_driver *) {}
int driver_attach(struct device_driver *) { return ++fake_attaches, 0; }
struct device *driver_find_device(struct device_driver *, struct device *, void *,
				  int (*)(struct device *, void *))
{
	return nullptr;
}
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	fake_last_wait = timeout;
	if (!x->done)
		return 0; // nothing else runs: the time runs out
	x->done--;
	return 1;
}
unsigned long msecs_to_jiffies(unsigned int m) { return m; }
void __might_sleep(const char *, int) {}
void yield(void) {}
void __wake_up(struct wait_queue_head *, unsigned int, int, void *) {}
int add_uevent_var(struct uevent_env *, const char *fmt, ...)
{
	char buf[128];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	fake_uevent_vars.push_back(buf);
	return 0;
}
int dma_map_sg(struct device *, struct scatterlist *, int nents, int) { return nents; }
void dma_unmap_sg(struct device *, struct scatterlist *, int, int) {}
// A list entry's page word holds the buffer itself here.
void *page_address(const struct page *page) { return const_cast<struct page *>(page); }
__attribute__((weak)) struct bus_type usb_bus_type = {.name = "usb"};
volatile unsigned long jiffies;
void __mutex_init(struct mutex *, const char *, void *) {}
int down_trylock(struct semaphore *) { return 0; }
void init_timer(struct wheel_timer *) {}
void init_waitqueue_head(struct wait_queue_head *q) { INIT_LIST_HEAD(&q->task_list); }
void msleep(unsigned int ms) { fake_sleeps.push_back(ms); }
int sprint_symbol(char *buffer, unsigned long) { buffer[0] = 0; return 0; }
}
