// A platform driver and two devices of the test image for the user-side
// binding checks: "qtest" takes qtest.0 and refuses qtest.1 with -EIO;
// each probe ties two resources to the device that say when they go.
#include <quarn/err.h>
#include <quarn/devres.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/platform_device.h>
#include <quarn/printk.h>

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

struct platform_driver qtest_driver = {
	.probe = qtest_probe,
	.remove = qtest_remove,
	.driver = {.name = "qtest"},
};

} // namespace

extern "C" int __init qtest_fixture_init(void)
{
	if (int err = platform_driver_register(&qtest_driver); err) {
		printk(KERN_ERR "qtest: driver not registered (%d)\n", err);
		return err;
	}
	for (int id = 0; id < 2; id++) {
		struct platform_device *pdev = platform_device_register_simple("qtest", id, nullptr, 0);
		if (IS_ERR(pdev))
			printk(KERN_ERR "qtest: qtest.%d not registered (%ld)\n", id, PTR_ERR(pdev));
	}
	return 0;
}
late_initcall(qtest_fixture_init);
