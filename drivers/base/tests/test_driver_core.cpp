// Devices, classes, buses and the platform bus: names cut to their
// field, the release that runs on the last reference, the event
// environment, binding by match and probe on a bus of our own, managed
// resources given back newest first, and range claims that a failed add
// gives back.
#include <quarn/completion.h>
#include <gtest/gtest.h>
#include <quarn/platform_device.h>
#include <quarn/devres.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/ioport.h>
#include <quarn/notifier.h>
#include <quarn/slab.h>
#include <string>
#include <vector>
#include "../base.h"
#include "host_shims.h"

// One thread: locks are never contended, and the bus chain is a plain
// list of the one listener a test installs.
extern "C" {
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
void __init_rwsem(struct rwsem *sem, const char *name, void *key) {}
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb)
{
	// The new block goes to the head of the list, so the newest of several listeners would be
	// called first.
	nb->next = nh->head;
	nh->head = nb;
	return 0;
}
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb)
{
	// The walk holds the address of the link and not the node, so unlinking the head needs no
	// special case.
	for (struct notifier_block **p = &nh->head; *p; p = &(*p)->next)
		if (*p == nb) {
			*p = nb->next;
			return 0;
		}
	return -ENOENT;
}
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event, void *data)
{
	// A listener's return value is dropped, so none can stop the chain for those behind it.
	for (struct notifier_block *nb = nh->head; nb; nb = nb->next)
		(void)nb->notifier_call(nb, event, data);
	return 0;
}
// One thread: a node is only removed once nobody walks past it, so its
// completion is already done when klist_remove waits.
void init_waitqueue_head(struct wait_queue_head *) {}
void complete(struct completion *x) { x->done++; }
void wait_for_completion(struct completion *x)
{
	// With one thread, nobody could complete x during the wait. An early wait therefore fails the
	// test here instead of hanging, and the count shows it before the decrement would wrap below
	// zero.
	EXPECT_GT(x->done, 0u);
	x->done--;
}
}

namespace {

// The start-up step that every test here needs, run once.
struct core_fixture : ::testing::Test {
	static void SetUpTestSuite()
	{
		// Googletest calls this once per test suite, and the fixtures derived from this one
		// inherit it along with this one flag. A failed ASSERT_EQ returns before the flag is set,
		// so the next suite tries again.
		static bool done;
		if (!done) {
			ASSERT_EQ(driver_model_init(), 0);
		}
		done = true;
	}
};
using platform_fixture = core_fixture;

int released;
// The devices given this release live on the stack of their test, so it counts the call and frees
// nothing. The counter is shared by the tests, and one that reads it must zero it first.
void count_release(struct device *dev) { released++; }

std::vector<std::string> uevent_of(struct device *dev)
{
	// The environment is reused from call to call and is cleared each time. The strings are copied
	// out before returning, so an earlier result survives the next call.
	static struct uevent_env env;
	env = {};
	EXPECT_EQ(dev_uevent(devices_kset, &dev->kobj, &env), 0);
	return {env.envp, env.envp + env.envp_idx};
}

TEST_F(core_fixture, class_devices_are_named_found_and_destroyed)
{
	struct dev_class *cls = class_create(nullptr, "misc");
	ASSERT_FALSE(IS_ERR(cls));
	// 30 characters go in and 19, a to s, come out. The checks below want the same cut in the
	// device's name, its kobject's name and DEVNAME.
	struct device *dev = device_create(cls, nullptr, MKDEV(10, 63), nullptr, "%s", "abcdefghijklmnopqrstuvwxyz0123");
	ASSERT_FALSE(IS_ERR(dev));
	EXPECT_STREQ(dev_name(dev), "abcdefghijklmnopqrs");
	EXPECT_STREQ(kobject_name(&dev->kobj), "abcdefghijklmnopqrs");
	EXPECT_EQ(dev->kobj.parent, &cls->p->class_subsys.kobj) << "no parent: straight in the class directory";
	EXPECT_STREQ(dev_driver_string(dev), "misc");
	EXPECT_EQ(uevent_of(dev), (std::vector<std::string>{"MAJOR=10", "MINOR=63", "DEVNAME=abcdefghijklmnopqrs"}));
	device_destroy(cls, MKDEV(10, 62)); // no such device: nothing happens
	EXPECT_FALSE(list_empty(&cls->p->class_devices));
	// The class finds the device by its number alone, so 10:62 above misses it and 10:63 hits.
	device_destroy(cls, MKDEV(10, 63));
	EXPECT_TRUE(list_empty(&cls->p->class_devices));
	EXPECT_EQ(PTR_ERR(device_create(nullptr, nullptr, 0, nullptr, "x")), -ENODEV);
	class_destroy(cls);
}

TEST_F(core_fixture, the_last_reference_runs_the_release_and_parents_are_held)
{
	struct device parent = {}, child = {}, bare = {};
	parent.init_name = "parent";
	parent.release = count_release;
	ASSERT_EQ(device_register(&parent), 0);
	EXPECT_STREQ(dev_name(&parent), "parent") << "the initial name is taken over";
	device_initialize(&child);
	child.parent = &parent;
	child.release = count_release;
	// The failed add leaves the device initialised, so it can be named and added again without a
	// second device_initialize.
	EXPECT_EQ(device_add(&child), -EINVAL) << "a device needs a name";
	ASSERT_EQ(dev_set_name(&child, "child"), 0);
	ASSERT_EQ(device_add(&child), 0);
	EXPECT_TRUE(klist_node_attached(&child.knode_parent));
	EXPECT_EQ(child.kobj.parent, &parent.kobj);
	released = 0;
	device_unregister(&parent);
	EXPECT_EQ(released, 0) << "the child still holds its parent";
	// This drops the child's last reference. Its end gives back the reference it held on the
	// parent, which was unregistered above, so both releases run here: 0 becomes 2.
	device_unregister(&child);
	EXPECT_EQ(released, 2);
	EXPECT_FALSE(klist_node_attached(&child.knode_parent));

	host_log.clear();
	// No name is set, so the add inside the registration fails, but the device already carries its
	// first reference. The put drops it and finds no release to call, which gives the logged error
	// with an empty name.
	ASSERT_EQ(device_register(&bare), -EINVAL);
	put_device(&bare);
	EXPECT_EQ(host_log, "<3>Device '' does not have a release() function, it is broken and must be fixed.\n");
}

// 5000 is more than the 4096-byte page can hold. Nothing is written to buf, so just the count is
// wrong.
ssize_t show_too_much(struct device *dev, struct device_attribute *attr, char *buf) { return 5000; }

TEST_F(core_fixture, attribute_files_reach_their_device_and_report_bad_counts)
{
	struct device dev = {};
	device_initialize(&dev);
	struct device_attribute big = __ATTR(big, 0444, show_too_much, nullptr);
	struct device_attribute none = __ATTR(none, 0444, nullptr, nullptr);
	// The operations are taken from the kobject's type, as a read of the file would reach them:
	// they get a kobject and a plain attribute and must find the device and its typed attribute
	// from these. The device is initialised but not added.
	const struct sysfs_ops *ops = dev.kobj.ktype->sysfs_ops;
	static char page[4096];
	host_log.clear();
	EXPECT_EQ(ops->show(&dev.kobj, &big.attr, page), 5000) << "the count is passed on";
	EXPECT_NE(host_log.find("dev_attr_show: "), std::string::npos);
	EXPECT_NE(host_log.find(" returned bad count"), std::string::npos);
	EXPECT_EQ(ops->show(&dev.kobj, &none.attr, page), -EIO);
	EXPECT_EQ(ops->store(&dev.kobj, &none.attr, "x", 1), -EIO);
	dev.release = count_release;
	put_device(&dev);
}

// A class device below a device of a bus, and one below that: both tell
// the nearest bus device's path, bus and driver.
TEST_F(core_fixture, class_devices_carry_their_physical_device)
{
	struct bus_type bus = {.name = "fake"};
	ASSERT_EQ(bus_register(&bus), 0);
	// The driver is registered before the device, so registering the device is enough to bind the
	// two.
	struct device_driver drv = {.name = "fakedrv", .bus = &bus};
	ASSERT_EQ(driver_register(&drv), 0);
	struct device phys = {};
	phys.init_name = "phys0";
	phys.bus = &bus;
	phys.release = count_release;
	ASSERT_EQ(device_register(&phys), 0);
	EXPECT_EQ(phys.driver, &drv) << "a bus without match binds its first driver";
	EXPECT_EQ(uevent_of(&phys), (std::vector<std::string>{"DRIVER=fakedrv", "PHYSDEVBUS=fake", "PHYSDEVDRIVER=fakedrv"}));
	struct dev_class *tty = class_create(nullptr, "tty");
	struct device *port = device_create(tty, &phys, MKDEV(4, 64), nullptr, "ttyS0");
	ASSERT_FALSE(IS_ERR(port));
	EXPECT_EQ(port->kobj.parent, &tty->p->class_subsys.kobj) << "a parent of another class: in the class directory";
	EXPECT_EQ(uevent_of(port), (std::vector<std::string>{"MAJOR=4", "MINOR=64", "DEVNAME=ttyS0",
							      "PHYSDEVPATH=/devices/phys0", "PHYSDEVBUS=fake",
							      "PHYSDEVDRIVER=fakedrv"}));
	// Number 0 means no device number: the event below has no MAJOR, MINOR or DEVNAME. It is also
	// why this device is taken down by pointer and not with device_destroy, which looks for a
	// number.
	struct device *sub = device_create(tty, port, 0, nullptr, "sub");
	ASSERT_FALSE(IS_ERR(sub));
	EXPECT_EQ(sub->kobj.parent, &port->kobj) << "a parent of the same class holds it";
	EXPECT_EQ(uevent_of(sub), (std::vector<std::string>{"PHYSDEVPATH=/devices/phys0", "PHYSDEVBUS=fake",
							     "PHYSDEVDRIVER=fakedrv"}));
	// Teardown runs from the leaf up: child before parent, devices before their class, driver and
	// bus.
	device_unregister(sub);
	device_destroy(tty, MKDEV(4, 64));
	class_destroy(tty);
	device_unregister(&phys);
	driver_unregister(&drv);
	bus_unregister(&bus);
}

// Managed resources: each records its number when released.
std::vector<int> freed;
void note_release(struct device *dev, void *res) { freed.push_back(*static_cast<int *>(res)); }

// Allocates a record with note_release and stores n in it. The record belongs to the device only
// from devres_add on. A failed ASSERT_TRUE leaves just this helper, and the calling test goes on.
void add_res(struct device *dev, int n)
{
	auto *res = static_cast<int *>(devres_alloc(note_release, sizeof(int), GFP_KERNEL));
	ASSERT_TRUE(res);
	*res = n;
	devres_add(dev, res);
}

// A bus whose drivers probe with a result set per driver, and a chain
// that records what the bus announces.
struct fake_drv {
	// Embedded by value, so that container_of can get from dev->driver back to the whole fake_drv,
	// with its result and log.
	struct device_driver drv;
	int result;
	std::vector<std::string> *log;
};
// Relies on the core setting dev->driver before it calls the probe. The call is logged before the
// result is returned, so failed probes show up as well.
int fake_probe(struct device *dev)
{
	auto *f = container_of(dev->driver, struct fake_drv, drv);
	f->log->push_back(std::string("probe ") + f->drv.name);
	return f->result;
}
int fake_remove(struct device *dev)
{
	// The driver must still be set on the device while its remove runs.
	auto *f = container_of(dev->driver, struct fake_drv, drv);
	f->log->push_back(std::string("remove ") + dev->bus_id);
	return 0;
}

struct bus_fixture : core_fixture {
	struct bus_type bus = {.name = "fake"};
	std::vector<std::string> log;
	struct notifier_block nb = {};
	// The notifier callback gets no pointer to the fixture, so it reaches the log through this
	// static. SetUp points it at the log of the running test, since googletest builds a new
	// fixture for each one.
	static std::vector<std::string> *events;
	static int note(struct notifier_block *, unsigned long event, void *data)
	{
		// Bus events land in the same log as the drivers' own calls, so a test can check the order
		// between the two. An entry reads "1 d0": event number, then device name.
		events->push_back(std::to_string(event) + " " + static_cast<struct device *>(data)->bus_id);
		return 0;
	}
	void SetUp() override
	{
		ASSERT_EQ(bus_register(&bus), 0);
		events = &log;
		nb.notifier_call = note;
		ASSERT_EQ(bus_register_notifier(&bus, &nb), 0);
	}
	void TearDown() override { bus_unregister(&bus); }
	void add(struct device &dev, const char *name)
	{
		// Clearing the whole structure lets callers pass an uninitialised device or use one again
		// after it was unregistered.
		dev = {};
		dev.bus = &bus;
		dev.release = count_release;
		dev.init_name = name;
		ASSERT_EQ(device_register(&dev), 0);
	}
};
std::vector<std::string> *bus_fixture::events;

TEST_F(bus_fixture, probe_results_decide_which_driver_binds)
{
	struct row {
		int first_result;
		bool reported;
	} rows[] = {{-ENODEV, false}, {-ENXIO, false}, {-EIO, true}};
	// All three results send the device on to the next driver. They differ in the log: -ENODEV and
	// -ENXIO say that the driver does not serve this device and stay quiet, while -EIO is a
	// failure and is reported, with its value -5.
	for (const row &r : rows) {
		fake_drv a = {{.name = "a", .bus = &bus, .probe = fake_probe}, r.first_result, &log};
		fake_drv b = {{.name = "b", .bus = &bus, .probe = fake_probe, .remove = fake_remove}, 0, &log};
		// Drivers are tried in the order of registration, so a must come first for its result to
		// matter.
		ASSERT_EQ(driver_register(&a.drv), 0);
		ASSERT_EQ(driver_register(&b.drv), 0);
		struct device dev;
		host_log.clear();
		// Cleared between the registrations and the add, so the log holds just what the new device
		// sets off.
		log.clear();
		add(dev, "d0");
		EXPECT_EQ(dev.driver, &b.drv) << r.first_result;
		// Event 1 comes before the first probe. Event 3 comes once, after b succeeded; the failed
		// probe of a leaves no event of its own.
		EXPECT_EQ(log, (std::vector<std::string>{"1 d0", "probe a", "probe b", "3 d0"}));
		EXPECT_EQ(host_log, r.reported ? "<4>a: probe of d0 failed with error -5\n" : "") << r.first_result;
		log.clear();
		device_unregister(&dev);
		// Event 4 is sent before the driver's remove is called, and event 2 follows when the
		// device has been unbound.
		EXPECT_EQ(log, (std::vector<std::string>{"4 d0", "remove d0", "2 d0"}));
		// Both drivers end with this turn of the loop, so they must be off the bus before it does.
		driver_unregister(&b.drv);
		driver_unregister(&a.drv);
	}
}

// Takes its resources first and then returns the set result, so a failing probe leaves something
// to give back. It does no cleanup itself.
int managed_probe(struct device *dev)
{
	auto *f = container_of(dev->driver, struct fake_drv, drv);
	add_res(dev, 1);
	add_res(dev, 2);
	return f->result;
}

TEST_F(bus_fixture, a_failed_probe_and_an_unbind_give_back_managed_resources)
{
	// The bad driver is registered first and so probes first. It adds 1 and 2 and fails; the good
	// one then adds its own 1 and 2. Only the first pair may be in freed after the add, as the
	// second belongs to a bound driver.
	fake_drv bad = {{.name = "bad", .bus = &bus, .probe = managed_probe}, -EIO, &log};
	fake_drv good = {{.name = "good", .bus = &bus, .probe = managed_probe}, 0, &log};
	ASSERT_EQ(driver_register(&bad.drv), 0);
	ASSERT_EQ(driver_register(&good.drv), 0);
	struct device dev;
	freed.clear();
	add(dev, "m1");
	EXPECT_EQ(dev.driver, &good.drv);
	EXPECT_EQ(freed, (std::vector<int>{2, 1})) << "the failed probe's resources are gone before the next";
	freed.clear();
	// Unbinding alone gives the resources back. The device stays registered until
	// device_unregister below.
	device_release_driver(&dev);
	EXPECT_EQ(freed, (std::vector<int>{2, 1}));
	EXPECT_TRUE(list_empty(&dev.devres_head));
	device_unregister(&dev);
	driver_unregister(&good.drv);
	driver_unregister(&bad.drv);
}

int bus_level_probes;
// The comma expression counts the call and returns 0, which is success.
int bus_level_probe(struct device *dev) { return bus_level_probes++, 0; }

TEST_F(core_fixture, a_bus_probe_stands_in_for_the_drivers_own)
{
	struct bus_type bus = {.name = "busprobe", .probe = bus_level_probe};
	ASSERT_EQ(bus_register(&bus), 0);
	std::vector<std::string> log;
	// The driver brings a probe of its own although its bus has one. That is accepted with a
	// warning at registration, and the bus's probe is the one that runs.
	fake_drv old = {{.name = "old", .bus = &bus, .probe = fake_probe}, 0, &log};
	host_log.clear();
	ASSERT_EQ(driver_register(&old.drv), 0);
	EXPECT_EQ(host_log, "<4>Driver 'old' needs updating - please use bus_type methods\n");
	struct device dev = {};
	dev.init_name = "bp0";
	dev.bus = &bus;
	dev.release = count_release;
	bus_level_probes = 0;
	ASSERT_EQ(device_register(&dev), 0);
	EXPECT_EQ(dev.driver, &old.drv);
	EXPECT_EQ(bus_level_probes, 1);
	EXPECT_TRUE(log.empty()) << "the driver's own probe is never called";
	device_unregister(&dev);
	driver_unregister(&old.drv);
	bus_unregister(&bus);
}

TEST_F(bus_fixture, a_second_driver_of_one_name_is_refused)
{
	fake_drv a = {{.name = "same", .bus = &bus}, 0, &log};
	fake_drv twin = {{.name = "same", .bus = &bus}, 0, &log};
	ASSERT_EQ(driver_register(&a.drv), 0);
	host_log.clear();
	EXPECT_EQ(driver_register(&twin.drv), -EBUSY);
	EXPECT_EQ(host_log, "<3>Error: Driver 'same' is already registered, aborting...\n");
	// The refused registration leaves no private part behind, so the same structure can be
	// registered once the name is free.
	EXPECT_FALSE(twin.drv.p);
	driver_unregister(&a.drv);
	EXPECT_EQ(driver_register(&twin.drv), 0) << "the name is free again";
	driver_unregister(&twin.drv);
}

TEST_F(bus_fixture, a_new_driver_binds_present_devices_and_leaves_newest_first)
{
	struct device d[3];
	// The devices are on the bus before any driver is, so it is the registration of the driver
	// that has to find them.
	add(d[0], "d0");
	add(d[1], "d1");
	add(d[2], "d2");
	fake_drv a = {{.name = "a", .bus = &bus, .probe = fake_probe, .remove = fake_remove}, 0, &log};
	log.clear();
	ASSERT_EQ(driver_register(&a.drv), 0);
	for (auto &dev : d)
		EXPECT_EQ(dev.driver, &a.drv);
	log.clear();
	driver_unregister(&a.drv);
	// The devices came as d0, d1, d2 and are let go in reverse. Each one is finished, event and
	// remove, before the next begins. There is no event 2, because the devices stay on the bus.
	EXPECT_EQ(log, (std::vector<std::string>{"4 d2", "remove d2", "4 d1", "remove d1", "4 d0", "remove d0"}));
	for (auto &dev : d) {
		EXPECT_FALSE(dev.driver);
		device_unregister(&dev);
	}
}

TEST_F(bus_fixture, without_autoprobe_a_device_waits_for_drivers_probe)
{
	fake_drv a = {{.name = "a", .bus = &bus, .probe = fake_probe}, 0, &log};
	ASSERT_EQ(driver_register(&a.drv), 0);
	// Switched off after the driver is registered, so that it affects the add of the device.
	bus.p->drivers_autoprobe = 0;
	struct device dev;
	add(dev, "late");
	EXPECT_FALSE(dev.driver);
	struct device *found = bus_find_device_by_name(&bus, nullptr, "late");
	EXPECT_EQ(found, &dev) << "the device is on the bus all the same";
	// The lookup returned the device with a reference of its own, which has to be dropped or the
	// release would not run.
	put_device(found);
	// The flag is still 0 here: an explicit rescan binds all the same. Its result is 0 for success
	// and not the number of devices bound.
	EXPECT_EQ(bus_rescan_devices(&bus), 0);
	EXPECT_EQ(dev.driver, &a.drv);
	device_unregister(&dev);
	driver_unregister(&a.drv);
}

struct managed_fixture : core_fixture {
	struct device dev = {};
	void SetUp() override
	{
		// The device is not registered or even initialised; managed resources need just the list,
		// the lock and a name for messages. There is no TearDown to collect leftovers, so each
		// test has to empty the list itself.
		INIT_LIST_HEAD(&dev.devres_head);
		spin_lock_init(&dev.devres_lock);
		dev_set_name(&dev, "m0");
		freed.clear();
	}
};

TEST_F(managed_fixture, releases_run_newest_first_and_groups_keep_their_bounds)
{
	// Steps: rN adds resource N, oN opens group N (0: no id), cN closes it.
	// Then the group named (-1: the whole device) is released.
	struct row {
		const char *steps;
		int release;
		std::vector<int> want_freed;
		std::vector<int> want_left;
	} rows[] = {
		{"r1 r2 r3", -1, {3, 2, 1}, {}},
		{"r1 o1 r2 c1 r3", 1, {2}, {3, 1}},
		{"r1 o1 r2 o2 r3 c2 r4", 1, {4, 3, 2}, {1}}, // a closed group inside an open one
		{"o1 r1 o2 r2 c1 r3 c2", 1, {2, 1}, {3}},    // overlapping: the second stays
		{"r1 o0 r2 r3", 0, {3, 2}, {1}},             // no id: the newest open group
		{"r1 o0 r2 c0", 0, {}, {2, 1}},              // no open group left: nothing
		{"r1 o1 r2 c1 o2 r3 c2", -1, {3, 2, 1}, {}},
	};
	// Only the addresses serve as group ids and the values are not read. Ten entries cover the
	// single digit a step can carry.
	int ids[10];
	for (const row &r : rows) {
		freed.clear();
		// A step is two characters and a space, hence the stride of 3. In "r1 o1" the second step
		// starts at index 3, and the zero byte two places after its start ends the loop.
		for (const char *p = r.steps;; p += 3) {
			const char op = p[0];
			const int n = p[1] - '0';
			void *id = n ? &ids[n] : nullptr;
			// Opening a group returns its id. For o1 that is &ids[1], equal to what was passed.
			// For o0 null was passed and the group gets an id of its own, so the result must
			// differ from null.
			if (op == 'r')
				add_res(&dev, n);
			else if (op == 'o')
				EXPECT_EQ(devres_open_group(&dev, id, GFP_KERNEL) == id, n != 0);
			else
				devres_close_group(&dev, id);
			if (!p[2])
				break;
		}
		// Only resources are counted, not the group markers. "r1 o1 r2 c1 r3" with group 1
		// released gives 1, for resource 2.
		const int released = r.release < 0 ? devres_release_device(&dev)
						   : devres_release_group(&dev, r.release ? &ids[r.release] : nullptr);
		EXPECT_EQ(freed, r.want_freed) << r.steps;
		EXPECT_EQ(released, (int)r.want_freed.size()) << r.steps;
		freed.clear();
		// A second release of everything shows what the first one left. For "o1 r1 o2 r2 c1 r3 c2"
		// that is resource 3 alone; the markers of group 2 go too, without being counted.
		EXPECT_EQ(devres_release_device(&dev), (int)r.want_left.size()) << r.steps;
		EXPECT_EQ(freed, r.want_left) << r.steps;
		EXPECT_TRUE(list_empty(&dev.devres_head)) << r.steps;
	}
}

TEST_F(managed_fixture, lookups_and_managed_memory)
{
	add_res(&dev, 1);
	add_res(&dev, 2);
	// With no match function, any record with this release function will do. The record stays on
	// the device.
	EXPECT_EQ(*static_cast<int *>(devres_find(&dev, note_release, nullptr, nullptr)), 2) << "newest first";
	void *spare = devres_alloc(note_release, sizeof(int), GFP_KERNEL);
	// devres_get takes the spare over. As a matching record exists, the spare is freed and must
	// not be used again.
	EXPECT_EQ(*static_cast<int *>(devres_get(&dev, spare, nullptr, nullptr)), 2) << "an existing one is kept";
	// Removing hands the record to the caller, who has to free it. With 2 gone, the first
	// devres_destroy below takes 1 and the second finds nothing.
	void *mine = devres_remove(&dev, note_release, nullptr, nullptr);
	EXPECT_EQ(*static_cast<int *>(mine), 2);
	devres_free(mine);
	EXPECT_EQ(devres_destroy(&dev, note_release, nullptr, nullptr), 0);
	EXPECT_EQ(devres_destroy(&dev, note_release, nullptr, nullptr), -ENOENT);
	EXPECT_TRUE(freed.empty()) << "removing and destroying release nothing";

	char *mem = static_cast<char *>(devm_kzalloc(&dev, 100, GFP_KERNEL));
	ASSERT_TRUE(mem);
	EXPECT_EQ(mem[99], 0);
	host_log.clear();
	// No record starts at mem + 1, so nothing is freed and mem stays managed. The next call, with
	// the right pointer, still works.
	devm_kfree(&dev, mem + 1);
	EXPECT_NE(host_log.find("devm_kfree"), std::string::npos) << "an unmanaged pointer is reported";
	devm_kfree(&dev, mem);
	EXPECT_TRUE(list_empty(&dev.devres_head));
	host_log.clear();
	devres_close_group(&dev, &dev);
	EXPECT_NE(host_log.find("devres_close_group"), std::string::npos) << "an unknown group is reported";
}

// Interrupt lines as the managed form claims them: line 9 is busy.
std::vector<std::string> irq_calls;
irqreturn_t no_handler(int irq, void *dev_id) { return IRQ_NONE; }

} // namespace

extern "C" int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			   void *dev_id)
{
	irq_calls.push_back("request " + std::to_string(irq));
	return irq == 9 ? -EBUSY : 0;
}
extern "C" void free_irq(unsigned int irq, void *dev_id)
{
	// The cookie is read as a string, so the tests must pass zero-terminated text as dev_id.
	irq_calls.push_back("free " + std::to_string(irq) + " " + static_cast<const char *>(dev_id));
}

namespace {

TEST_F(managed_fixture, managed_interrupt_lines_are_freed_with_the_device_or_early_by_line_and_cookie)
{
	char a[] = "a", b[] = "b";
	irq_calls.clear();
	ASSERT_EQ(devm_request_irq(&dev, 5, no_handler, 0, "m0", a), 0);
	ASSERT_EQ(devm_request_irq(&dev, 5, no_handler, 0, "m0", b), 0);
	ASSERT_EQ(devm_request_irq(&dev, 7, no_handler, 0, "m0", a), 0);
	EXPECT_EQ(devm_request_irq(&dev, 9, no_handler, 0, "m0", a), -EBUSY);
	devm_free_irq(&dev, 5, b); // the line's other cookie stays managed
	EXPECT_EQ(irq_calls, (std::vector<std::string>{"request 5", "request 5", "request 7", "request 9", "free 5 b"}));
	host_log.clear();
	// This claim is already gone, so no record matches and a warning is logged. The call list is
	// cleared afterwards, so the test does not say whether free_irq was called again.
	devm_free_irq(&dev, 5, b);
	EXPECT_NE(host_log.find("WARNING: at "), std::string::npos) << "a line not managed is reported";
	irq_calls.clear();
	EXPECT_EQ(devres_release_device(&dev), 2) << "two records given back";
	EXPECT_EQ(irq_calls, (std::vector<std::string>{"free 7 a", "free 5 a"})) << "newest first, the busy line never";
}

TEST_F(managed_fixture, managed_regions_are_given_back_with_the_device_or_early)
{
	struct resource tree = {.start = 0x1000, .end = 0x1fff, .name = "tree", .flags = IORESOURCE_IO};
	ASSERT_NE(__devm_request_region(&dev, &tree, 0x1000, 0x10, "m0"), nullptr);
	ASSERT_NE(__devm_request_region(&dev, &tree, 0x1100, 0x10, "m0"), nullptr);
	// 0x1008 to 0x1017 overlaps the first claim, 0x1000 to 0x100f, in its last eight addresses.
	EXPECT_EQ(__devm_request_region(&dev, &tree, 0x1008, 0x10, "m1"), nullptr) << "a claimed range is refused";
	// The parent ends at 0x1fff, so this range starts one past it.
	EXPECT_EQ(__devm_request_region(&dev, &tree, 0x2000, 0x10, "m1"), nullptr) << "outside the parent";
	__devm_release_region(&dev, &tree, 0x1100, 0x10);
	EXPECT_EQ(tree.child->start, 0x1000u);
	EXPECT_EQ(tree.child->sibling, nullptr) << "released early, at once";
	// Two claims were granted and one was released early. The refused ones left no record to
	// count.
	EXPECT_EQ(devres_release_device(&dev), 1) << "only the range still held";
	EXPECT_EQ(tree.child, nullptr);
	ASSERT_NE(__devm_request_region(&dev, &tree, 0x1008, 0x10, "m1"), nullptr) << "free again";
	EXPECT_EQ(devres_release_device(&dev), 1);
}

int probe_pdev(struct platform_device *pdev) { return 0; }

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
	// An id of -1 adds no suffix, and any other id in the table adds a dot and the number. The
	// 25-letter name is cut to 19 characters, so its ".3" is lost altogether.
	for (const row &r : rows) {
		struct platform_device *pdev = platform_device_alloc(r.name, r.id);
		ASSERT_TRUE(pdev);
		ASSERT_EQ(platform_device_add(pdev), 0);
		EXPECT_STREQ(dev_name(&pdev->dev), r.bus_id);
		EXPECT_EQ(pdev->dev.parent, &platform_bus);
		EXPECT_STREQ(dev_driver_string(&pdev->dev), "platform");
		// MODALIAS carries the full name without the id, even where the device's own name was cut.
		EXPECT_EQ(uevent_of(&pdev->dev), (std::vector<std::string>{"PHYSDEVBUS=platform",
										  std::string("MODALIAS=platform:") + r.name}));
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
	// The repeated add must fail without touching the claims, because the device is still
	// registered with them.
	EXPECT_EQ(platform_device_add(a), -EEXIST);
	EXPECT_EQ(a->resource[0].parent, &iomem_resource) << "a second add keeps the first one's claims";
	struct platform_device *b = platform_device_alloc("second", 1);
	ASSERT_EQ(platform_device_add_resources(b, second, 3), 0);
	host_log.clear();
	// The port range is claimed first. The memory range then fails, as 0x9800 to 0x9fff is already
	// held by the first device, and the port claim has to be undone.
	EXPECT_EQ(platform_device_add(b), -EBUSY);
	EXPECT_EQ(host_log, "<3>second.1: failed to claim resource 2\n");
	EXPECT_FALSE(b->resource[0].parent) << "the port range is back out of its tree";
	// The resources came without names and were given the device's. The name stays after the
	// failed add.
	EXPECT_STREQ(b->resource[1].name, "second.1");
	EXPECT_FALSE(b->resource[1].parent) << "an interrupt lives in no tree";
	// The index counts resources of the wanted type only: interrupt 0 is resource[1], whose start
	// is 4, and there is no interrupt 1. In the same way memory 0 is resource[2].
	EXPECT_EQ(platform_get_irq(b, 0), 4);
	EXPECT_EQ(platform_get_irq(b, 1), -ENXIO);
	EXPECT_EQ(platform_get_resource(b, IORESOURCE_MEM, 0), &b->resource[2]);
	// The add of b failed, so it is just put. The first device was added and has to be
	// unregistered, which also gives back its range.
	platform_device_put(b);
	platform_device_unregister(a);
	EXPECT_FALSE(iomem_resource.child) << "the first device's range is given back on removal";
}

int probed;
int probe_count_up(struct platform_device *pdev) { return probed++, 0; }

TEST_F(platform_fixture, drivers_bind_by_device_name_once_per_name)
{
	struct platform_driver drv = {.probe = probe_count_up, .driver = {.name = "qtest"}};
	probed = 0;
	ASSERT_EQ(platform_driver_register(&drv), 0);
	EXPECT_EQ(drv.driver.bus, &platform_bus_type);
	// The driver has a probe and no remove, so the generic driver's remove stays null.
	EXPECT_FALSE(drv.driver.remove) << "only the operations the driver has get a wrapper";
	struct platform_driver twin = {.driver = {.name = "qtest"}};
	EXPECT_EQ(platform_driver_register(&twin), -EBUSY);
	struct platform_device *mine = platform_device_alloc("qtest", 0);
	// The whole name has to match: "qtestx" begins with "qtest" and is still not bound, while
	// "qtest" with id 0 is, although its device is called "qtest.0".
	struct platform_device *other = platform_device_alloc("qtestx", 0);
	ASSERT_EQ(platform_device_add(mine), 0);
	ASSERT_EQ(platform_device_add(other), 0);
	EXPECT_EQ(mine->dev.driver, &drv.driver);
	EXPECT_FALSE(other->dev.driver) << "the name with the id does not count, the device's name does";
	EXPECT_EQ(probed, 1);
	platform_device_unregister(other);
	platform_device_unregister(mine);
	platform_driver_unregister(&drv);
}

TEST_F(platform_fixture, a_probe_of_present_devices_refuses_later_ones)
{
	struct platform_driver lone = {.driver = {.name = "lone"}};
	// The probe function is passed here and not set in the driver. When no device is bound, the
	// driver is taken off the bus again, so the same structure can be used for the second try.
	EXPECT_EQ(platform_driver_probe(&lone, probe_pdev), -ENODEV) << "no device: no driver left";
	EXPECT_FALSE(driver_find("lone", &platform_bus_type));
	struct platform_device *now = platform_device_register_simple("lone", 0, nullptr, 0);
	ASSERT_EQ(platform_driver_probe(&lone, probe_pdev), 0);
	EXPECT_EQ(now->dev.driver, &lone.driver);
	// The name matches and the driver is still registered, yet the device stays unbound: the probe
	// given above is for devices present at the time of that call.
	struct platform_device *later = platform_device_register_simple("lone", 1, nullptr, 0);
	EXPECT_FALSE(later->dev.driver);
	platform_device_unregister(later);
	platform_device_unregister(now);
	platform_driver_unregister(&lone);
}

} // namespace
