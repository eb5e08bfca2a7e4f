// Devices, classes and the platform bus: names cut to their field, the
// release that runs on the last reference, and range claims that a failed
// add gives back.
#include <gtest/gtest.h>
#include <quarn/platform_device.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/ioport.h>
#include <quarn/slab.h>
#include "fake_kobject.h"
#include "host_shims.h"

namespace {

// The start-up step that the platform tests need, run once.
struct platform_fixture : ::testing::Test {
	static void SetUpTestSuite() { ASSERT_EQ(driver_model_init(), 0); }
};

int released;
void count_release(struct device *dev) { released++; }

TEST(driver_core, class_devices_are_named_found_and_destroyed)
{
	struct dev_class *cls = class_create(nullptr, "misc");
	ASSERT_FALSE(IS_ERR(cls));
	struct device *dev = device_create(cls, nullptr, MKDEV(10, 63), nullptr, "%s", "abcdefghijklmnopqrstuvwxyz0123");
	ASSERT_FALSE(IS_ERR(dev));
	EXPECT_STREQ(dev_name(dev), "abcdefghijklmnopqrs");
	EXPECT_STREQ(dev_driver_string(dev), "misc");
	device_destroy(cls, MKDEV(10, 62)); // no such device: nothing happens
	EXPECT_FALSE(list_empty(&cls->devices));
	device_destroy(cls, MKDEV(10, 63));
	EXPECT_TRUE(list_empty(&cls->devices));
	EXPECT_EQ(PTR_ERR(device_create(nullptr, nullptr, 0, nullptr, "x")), -ENODEV);
	class_destroy(cls);
}

TEST(driver_core, the_last_reference_runs_the_release_and_parents_are_held)
{
	struct device parent = {}, child = {};
	device_initialize(&parent);
	ASSERT_EQ(dev_set_name(&parent, "parent"), 0);
	parent.release = count_release;
	ASSERT_EQ(device_add(&parent), 0);
	device_initialize(&child);
	child.parent = &parent;
	child.release = count_release;
	EXPECT_EQ(device_add(&child), -EINVAL) << "a device needs a name";
	ASSERT_EQ(dev_set_name(&child, "child"), 0);
	ASSERT_EQ(device_add(&child), 0);
	EXPECT_EQ(parent.children.next, &child.knode_parent);
	released = 0;
	device_unregister(&parent);
	EXPECT_EQ(released, 0) << "the child still holds its parent";
	device_unregister(&child);
	EXPECT_EQ(released, 2);
	EXPECT_TRUE(list_empty(&parent.children));
}

TEST_F(platform_fixture, devices_are_named_from_name_and_id)
{
	struct row {
		const char *name;
		int id;
		const char *bus_id;
	} rows[] = {
		{"serial8250", -1, "serial8250"},
		{"serial8250", 0, "serial8250.0"},
		{"abcdefghijklmnopqrstuvwxy", 3, "abcdefghijklmnopqrs"},
	};
	for (const row &r : rows) {
		struct platform_device *pdev = platform_device_alloc(r.name, r.id);
		ASSERT_TRUE(pdev);
		ASSERT_EQ(platform_device_add(pdev), 0);
		EXPECT_STREQ(dev_name(&pdev->dev), r.bus_id);
		EXPECT_EQ(pdev->dev.parent, &platform_bus);
		EXPECT_STREQ(dev_driver_string(&pdev->dev), "platform");
		platform_device_unregister(pdev);
	}
}

TEST_F(platform_fixture, a_conflicting_claim_fails_the_add_and_gives_back_the_earlier_ones)
{
	struct resource first[] = {{.start = 0x9000, .end = 0x9fff, .flags = IORESOURCE_MEM}};
	struct resource second[] = {
		{.start = 0x3f8, .end = 0x3ff, .flags = IORESOURCE_IO},
		{.start = 4, .end = 4, .flags = IORESOURCE_IRQ},
		{.start = 0x9800, .end = 0xa7ff, .flags = IORESOURCE_MEM}, // half over the first
	};
	struct platform_device *a = platform_device_register_simple("first", -1, first, 1);
	ASSERT_FALSE(IS_ERR(a));
	struct platform_device *b = platform_device_alloc("second", 1);
	ASSERT_EQ(platform_device_add_resources(b, second, 3), 0);
	host_log.clear();
	EXPECT_EQ(platform_device_add(b), -EBUSY);
	EXPECT_EQ(host_log, "<3>second.1: failed to claim resource 2\n");
	EXPECT_FALSE(b->resource[0].parent) << "the port range is back out of its tree";
	EXPECT_STREQ(b->resource[1].name, "second.1");
	EXPECT_FALSE(b->resource[1].parent) << "an interrupt lives in no tree";
	EXPECT_EQ(platform_get_irq(b, 0), 4);
	EXPECT_EQ(platform_get_irq(b, 1), -ENXIO);
	EXPECT_EQ(platform_get_resource(b, IORESOURCE_MEM, 0), &b->resource[2]);
	platform_device_put(b);
	platform_device_unregister(a);
	EXPECT_FALSE(iomem_resource.child) << "the first device's range is given back on removal";
}

int probed;
int probe_ok(struct platform_device *pdev) { return ++probed; }

TEST_F(platform_fixture, drivers_are_recorded_once_with_wrappers)
{
	struct platform_driver drv = {.probe = probe_ok, .driver = {.name = "serial8250"}};
	ASSERT_EQ(platform_driver_register(&drv), 0);
	EXPECT_EQ(drv.driver.bus, &platform_bus_type);
	ASSERT_TRUE(drv.driver.probe);
	EXPECT_FALSE(drv.driver.remove) << "only the operations the driver has get a wrapper";
	struct platform_driver twin = {.driver = {.name = "serial8250"}};
	EXPECT_EQ(platform_driver_register(&twin), -EEXIST);
	struct platform_device *pdev = platform_device_alloc("serial8250", 0);
	pdev->dev.driver = &drv.driver;
	EXPECT_EQ(drv.driver.probe(&pdev->dev), 1) << "the wrapper reaches the platform driver";
	EXPECT_TRUE(platform_bus_type.match(&pdev->dev, &drv.driver));
	platform_device_put(pdev);
	platform_driver_unregister(&drv);
	EXPECT_EQ(platform_driver_register(&twin), 0);
	platform_driver_unregister(&twin);
}

} // namespace
