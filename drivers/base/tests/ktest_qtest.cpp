// A platform driver and two devices of the test image for the user-side
// binding checks: "qtest" takes qtest.0 and refuses qtest.1 with -EIO;
// each probe ties two resources to the device that say when they go.
// qtest.2, a child of qtest.0, and the system device qtest0 say when they
// are shut down, so a restart shows the order.
#include <quarn/err.h>
#include <quarn/devres.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/platform_device.h>
#include <quarn/printk.h>
#include <quarn/sysdev.h>

namespace {

void qtest_release(struct device *dev, void *res)
{
	printk(KERN_INFO "qtest: %s gives back %d\n", dev_name(dev), *static_cast<int *>(res));
}

int qtest_probe(struct platform_device *pdev)
{
	for (int n = 1; n <= 2; n++) {
		auto *res = static_cast<int *>(devres_alloc(qtest_release, sizeof(int), GFP_KERNEL));
		if (!res)
			return -ENOMEM;
		*res = n;
		devres_add(&pdev->dev, res);
	}
	return pdev->id == 1 ? -EIO : 0;
}
int qtest_remove(struct platform_device *pdev) { return 0; }
void qtest_shutdown(struct platform_device *pdev) { printk(KERN_INFO "qtest: %s shuts down\n", dev_name(&pdev->dev)); }

struct platform_driver qtest_driver = {
	.probe = qtest_probe,
	.remove = qtest_remove,
	.shutdown = qtest_shutdown,
	.driver = {.name = "qtest"},
};

int qtest_sysdev_shutdown(struct sys_device *dev)
{
	printk(KERN_INFO "qtest: system device %s shuts down\n", kobject_name(&dev->kobj));
	return 0;
}

struct sysdev_class qtest_sysclass = {.name = "qtest", .shutdown = qtest_sysdev_shutdown};
struct sys_device qtest_sysdev = {.id = 0, .cls = &qtest_sysclass};

} // namespace

extern "C" int __init qtest_fixture_init(void)
{
	if (int err = platform_driver_register(&qtest_driver); err) {
		printk(KERN_ERR "qtest: driver not registered (%d)\n", err);
		return err;
	}
	struct platform_device *first = nullptr;
	for (int id = 0; id < 3; id++) {
		struct platform_device *pdev = platform_device_alloc("qtest", id);
		if (!pdev)
			continue;
		if (id == 2 && first)
			pdev->dev.parent = &first->dev;
		if (int err = platform_device_add(pdev); err) {
			printk(KERN_ERR "qtest: qtest.%d not registered (%d)\n", id, err);
			platform_device_put(pdev);
			continue;
		}
		if (id == 0)
			first = pdev;
	}
	if (int err = sysdev_class_register(&qtest_sysclass); err)
		return err;
	return sysdev_register(&qtest_sysdev);
}
late_initcall(qtest_fixture_init);
