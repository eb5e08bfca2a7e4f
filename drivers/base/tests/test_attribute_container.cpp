// Attribute containers and transport classes: one class device per
// matching container, named like the device; a container that still has
// class devices stays registered; the transport steps run their hooks
// and leave nothing behind; anonymous classes run callbacks only.
#include <gtest/gtest.h>
#include <quarn/attribute_container.h>
#include <quarn/completion.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/notifier.h>
#include <quarn/slab.h>
#include <string>
#include <vector>
#include "../base.h"
#include "host_shims.h"

extern "C" {
// The lock set-up can be empty because these tests run on a single thread and nothing contends.
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
void __init_rwsem(struct rwsem *sem, const char *name, void *key) {}
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
// Returning 0 tells the driver core that no listener objected; registered blocks are not stored,
// so none is ever called.
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event, void *data) { return 0; }
void init_waitqueue_head(struct wait_queue_head *) {}
void complete(struct completion *x) { x->done++; }
// A completion is a plain counter here and waiting never blocks, so complete has to run earlier on
// the same thread for the count to balance.
void wait_for_completion(struct completion *x) { x->done--; }
}

namespace {

// The transport hooks append to this and SetUp clears it, so each test compares only its own
// steps.
std::vector<std::string> calls;

int match_all(struct attribute_container *cont, struct device *dev) { return 1; }
int match_none(struct attribute_container *cont, struct device *dev) { return 0; }

ssize_t speed_show(struct device *dev, struct device_attribute *attr, char *buf) { return snprintf(buf, 8, "10\n"); }
DEVICE_ATTR(speed, 0444, speed_show, nullptr);
struct device_attribute *speed_attrs[] = {&dev_attr_speed, nullptr};

struct container_fixture : ::testing::Test {
	static void SetUpTestSuite()
	{
		// This runs once for each suite, and transport_fixture inherits it, yet the driver model
		// may be initialised only once in the process. A failed assertion returns before done is
		// set.
		static bool done;
		if (!done) {
			ASSERT_EQ(driver_model_init(), 0);
		}
		done = true;
	}
	struct device host = {};
	void SetUp() override
	{
		calls.clear();
		host.init_name = "host0";
		// host is a member of the fixture, so release has nothing to free.
		host.release = [](struct device *) {};
		ASSERT_EQ(device_register(&host), 0);
	}
	// Class devices made for host have it as their parent, so each test has to remove them before
	// this runs.
	void TearDown() override { device_unregister(&host); }
};

TEST_F(container_fixture, every_matching_container_gives_the_device_a_class_device)
{
	struct dev_class c1 = {.name = "tc_one"}, c2 = {.name = "tc_two"}, c3 = {.name = "tc_three"};
	ASSERT_EQ(class_register(&c1), 0);
	ASSERT_EQ(class_register(&c2), 0);
	ASSERT_EQ(class_register(&c3), 0);
	struct attribute_container a = {}, b = {}, none = {};
	a.cls = &c1;
	a.attrs = speed_attrs;
	a.match = match_all;
	b.cls = &c2;
	b.match = match_all;
	none.cls = &c3;
	none.match = match_none;
	for (auto *c : {&a, &b, &none})
		ASSERT_EQ(attribute_container_register(c), 0);

	// With no callback given, the container code both makes and adds the class devices, which is
	// why ca is found registered below.
	attribute_container_add_device(&host, nullptr);
	struct device *ca = attribute_container_find_class_device(&a, &host);
	struct device *cb = attribute_container_find_class_device(&b, &host);
	ASSERT_TRUE(ca && cb);
	EXPECT_NE(ca, cb);
	// Both class devices may be called host0 because they belong to different classes.
	EXPECT_STREQ(dev_name(ca), "host0");
	EXPECT_STREQ(dev_name(cb), "host0");
	EXPECT_EQ(ca->cls, &c1);
	EXPECT_EQ(cb->cls, &c2);
	EXPECT_EQ(ca->parent, &host);
	EXPECT_TRUE(device_is_registered(ca));
	EXPECT_EQ(attribute_container_classdev_to_container(ca), &a);
	EXPECT_EQ(attribute_container_find_class_device(&none, &host), nullptr) << "never matched";

	// The refusal leaves the container registered: the removal that follows still finds its class
	// device, and the second attempt to unregister succeeds.
	EXPECT_EQ(attribute_container_unregister(&a), -EBUSY) << "a class device remains";
	attribute_container_remove_device(&host, nullptr);
	EXPECT_EQ(attribute_container_find_class_device(&a, &host), nullptr);
	EXPECT_EQ(attribute_container_find_class_device(&b, &host), nullptr);
	for (auto *c : {&a, &b, &none})
		EXPECT_EQ(attribute_container_unregister(c), 0);
	// The classes go last, once no container refers to them.
	class_unregister(&c1);
	class_unregister(&c2);
	class_unregister(&c3);
}

struct transport_fixture : container_fixture {};

int tr_setup(struct transport_container *tc, struct device *dev, struct device *cdev)
{
	// The hooks get a null cdev from an anonymous class, which is recorded as "-".
	calls.push_back(std::string("setup ") + (cdev ? dev_name(cdev) : "-"));
	return 0;
}
int tr_configure(struct transport_container *tc, struct device *dev, struct device *cdev)
{
	// Records whether the class device is already registered, so the list of calls also proves
	// that adding came before configuring.
	calls.push_back(std::string("configure ") + (cdev ? (device_is_registered(cdev) ? "added" : "not added") : "-"));
	return 0;
}
int tr_remove(struct transport_container *tc, struct device *dev, struct device *cdev)
{
	calls.push_back("remove");
	return 0;
}

TEST_F(transport_fixture, a_transport_class_device_follows_its_device)
{
	struct transport_class tclass = {};
	tclass.cls.name = "fake_transport";
	tclass.setup = tr_setup;
	tclass.configure = tr_configure;
	tclass.remove = tr_remove;
	ASSERT_EQ(transport_class_register(&tclass), 0);
	struct transport_container tc = {};
	// The class pointer is the only tie between this container and the hooks set on tclass.
	tc.ac.cls = &tclass.cls;
	tc.ac.attrs = speed_attrs;
	tc.ac.match = match_all;
	ASSERT_EQ(attribute_container_register(&tc.ac), 0);

	// Taken after both registrations, so the comparison at the end covers only what setup to
	// destroy allocates.
	long live = host_kmalloc_live;
	transport_setup_device(&host);
	struct device *cdev = attribute_container_find_class_device(&tc.ac, &host);
	ASSERT_NE(cdev, nullptr);
	EXPECT_FALSE(device_is_registered(cdev)) << "setup only makes it";
	transport_add_device(&host);
	EXPECT_TRUE(device_is_registered(cdev));
	transport_configure_device(&host);
	transport_remove_device(&host);
	// Removal unregisters the class device but does not free it; cdev stays usable until
	// transport_destroy_device.
	EXPECT_FALSE(device_is_registered(cdev));
	transport_destroy_device(&host);
	// Five steps leave three entries, because adding and destroying run none of the recorded
	// hooks.
	EXPECT_EQ(calls, (std::vector<std::string>{"setup host0", "configure added", "remove"}));
	EXPECT_EQ(attribute_container_find_class_device(&tc.ac, &host), nullptr);
	EXPECT_EQ(host_kmalloc_live, live) << "destroy frees the entry";
	EXPECT_EQ(attribute_container_unregister(&tc.ac), 0);
	transport_class_unregister(&tclass);
}

TEST_F(transport_fixture, an_anonymous_class_runs_callbacks_only)
{
	struct anon_transport_class atc = {};
	atc.tclass.cls.name = "anon_transport";
	// Only configure is set, so the setup and remove steps also show that missing hooks are passed
	// over.
	atc.tclass.configure = tr_configure;
	atc.container.match = match_all;
	ASSERT_EQ(transport_class_register(&atc.tclass), 0);
	ASSERT_EQ(anon_transport_class_register(&atc), 0);
	long live = host_kmalloc_live;
	transport_setup_device(&host);
	transport_add_device(&host);
	transport_configure_device(&host);
	// No class device is made even though the container matches, so there is none for the hook to
	// receive.
	EXPECT_EQ(attribute_container_find_class_device(&atc.container, &host), nullptr);
	transport_remove_device(&host);
	transport_destroy_device(&host);
	EXPECT_EQ(calls, (std::vector<std::string>{"configure -"}));
	// The allocation count is unchanged because this path keeps no entry for the device.
	EXPECT_EQ(host_kmalloc_live, live);
	// The container has to leave before the transport class it belongs to.
	anon_transport_class_unregister(&atc);
	transport_class_unregister(&atc.tclass);
}

} // namespace
