// System devices: the integer attribute's parsing, the auxiliary drivers
// of a class (told of every device, moved when registered to a second
// class), the shutdown order, and the suspend walk that undoes itself on
// the first failure.
#include <gtest/gtest.h>
#include <quarn/sysdev.h>
#include <quarn/errno.h>
#include <quarn/completion.h>
#include <quarn/notifier.h>
#include <quarn/rwsem.h>
#include <climits>
#include <quarn/string.h>
#include <string>
#include <vector>
#include "host_shims.h"

// One thread: locks are never contended, and the start-up's bus has no
// listener.
extern "C" {
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
void __init_rwsem(struct rwsem *sem, const char *name, void *key) {}
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event, void *data) { return 0; }
// A node is only removed once nobody walks past it.
void init_waitqueue_head(struct wait_queue_head *) {}
void complete(struct completion *x) { x->done++; }
void wait_for_completion(struct completion *x) { x->done--; }
}

namespace {

std::vector<std::string> calls;

void note(const char *what, struct sys_device *dev)
{
	calls.push_back(std::string(what) + " " + kobject_name(&dev->kobj));
}

struct sysdev_fixture : ::testing::Test {
	static void SetUpTestSuite()
	{
		static bool done;
		if (!done) {
			ASSERT_EQ(driver_model_init(), 0);
		}
		done = true;
	}
	void SetUp() override { calls.clear(); }
};

TEST(sysdev_store_int, parses_a_signed_number_with_its_base_prefix_or_refuses_it)
{
	struct row {
		const char *text;
		ssize_t result; // -EINVAL, else the count
		int value;      // what the variable holds afterwards (it starts at 7)
	} rows[] = {
		{"0x10", 4, 16},
		{"0x10\n", 5, 16},
		{"42\n", 3, 42},
		{"010", 3, 8},
		{"0", 1, 0},
		{"-5", 2, -5},
		{"2147483647", 10, INT_MAX},
		{"-2147483648", 11, INT_MIN},
		{"2147483648", -EINVAL, 7},
		{"4294967296", -EINVAL, 7},
		{"-2147483649", -EINVAL, 7},
		// So many digits that a 64-bit value would wrap round to a small one.
		{"18446744073709551626", -EINVAL, 7},
		{"abc", -EINVAL, 7},
		{"", -EINVAL, 7},
		{"-", -EINVAL, 7},
	};
	for (const row &r : rows) {
		int var = 7;
		struct sysdev_ext_attribute ea = {{{"tolerant", nullptr, 0644}, sysdev_show_int, sysdev_store_int}, &var};
		EXPECT_EQ(sysdev_store_int(nullptr, &ea.attr, r.text, strlen(r.text)), r.result) << r.text;
		EXPECT_EQ(var, r.value) << r.text;
	}
	int var = -12;
	struct sysdev_ext_attribute ea = {{{"tolerant", nullptr, 0644}, sysdev_show_int, sysdev_store_int}, &var};
	char page[4096];
	EXPECT_EQ(sysdev_show_int(nullptr, &ea.attr, page), 4);
	EXPECT_STREQ(page, "-12\n");
}

int drv_add(struct sys_device *dev) { return note("add", dev), 0; }
int drv_remove(struct sys_device *dev) { return note("remove", dev), 0; }
int drv_shutdown(struct sys_device *dev) { return note("drv-shutdown", dev), 0; }
int cls_shutdown(struct sys_device *dev) { return note("cls-shutdown", dev), 0; }

TEST_F(sysdev_fixture, drivers_hear_of_every_device_and_a_second_class_takes_the_driver_over)
{
	struct sysdev_class a = {.name = "alpha"}, b = {.name = "beta"};
	ASSERT_EQ(sysdev_class_register(&a), 0);
	ASSERT_EQ(sysdev_class_register(&b), 0);
	struct sys_device a0 = {.id = 0, .cls = &a}, a1 = {.id = 1, .cls = &a}, b0 = {.id = 0, .cls = &b};
	ASSERT_EQ(sysdev_register(&a0), 0);
	EXPECT_STREQ(kobject_name(&a0.kobj), "alpha0");
	EXPECT_EQ(a0.kobj.parent, &a.kset.kobj);
	EXPECT_EQ(a.kset.kobj.parent, &system_kset->kobj);
	struct sysdev_driver drv = {.add = drv_add, .remove = drv_remove};
	ASSERT_EQ(sysdev_driver_register(&a, &drv), 0);
	ASSERT_EQ(sysdev_register(&a1), 0);
	ASSERT_EQ(sysdev_register(&b0), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"add alpha0", "add alpha1"}));

	// The mend: the driver leaves alpha's list instead of being appended
	// to beta's while still linked into alpha's.
	host_log.clear();
	ASSERT_EQ(sysdev_driver_register(&b, &drv), 0);
	EXPECT_NE(host_log.find("sysdev: class beta: driver ("), std::string::npos) << host_log;
	EXPECT_TRUE(list_empty(&a.drivers));
	EXPECT_EQ(b.drivers.next, &drv.entry);
	EXPECT_EQ(drv.entry.next, &b.drivers);

	calls.clear();
	sysdev_unregister(&a1);
	sysdev_unregister(&b0);
	EXPECT_EQ(calls, (std::vector<std::string>{"remove beta0"})) << "only beta's devices have it now";
	calls.clear();
	sysdev_driver_unregister(&b, &drv);
	EXPECT_TRUE(list_empty(&drv.entry));
	EXPECT_TRUE(list_empty(&b.drivers));

	struct sys_device orphan = {};
	EXPECT_EQ(sysdev_register(&orphan), -EINVAL);
	host_log.clear();
	EXPECT_EQ(sysdev_driver_register(nullptr, &drv), -EINVAL);
	EXPECT_NE(host_log.find("sysdev: invalid class passed to sysdev_driver_register!"), std::string::npos);
	sysdev_unregister(&a0);
	sysdev_class_unregister(&b);
	sysdev_class_unregister(&a);
}

TEST_F(sysdev_fixture, shutdown_takes_the_newest_class_first_and_each_devices_drivers_before_its_class)
{
	struct sysdev_class first = {.name = "first", .shutdown = cls_shutdown};
	struct sysdev_class second = {.name = "second", .shutdown = cls_shutdown};
	ASSERT_EQ(sysdev_class_register(&first), 0);
	ASSERT_EQ(sysdev_class_register(&second), 0);
	struct sys_device f0 = {.id = 0, .cls = &first}, f1 = {.id = 1, .cls = &first};
	struct sys_device s0 = {.id = 0, .cls = &second};
	for (struct sys_device *d : {&f0, &f1, &s0})
		ASSERT_EQ(sysdev_register(d), 0);
	struct sysdev_driver drv = {.shutdown = drv_shutdown};
	ASSERT_EQ(sysdev_driver_register(&first, &drv), 0);
	calls.clear();
	sysdev_shutdown_all();
	// The start-up's own "cpu" class has no shutdown and adds nothing.
	EXPECT_EQ(calls, (std::vector<std::string>{"cls-shutdown second0", "drv-shutdown first0", "cls-shutdown first0",
						   "drv-shutdown first1", "cls-shutdown first1"}));
	sysdev_driver_unregister(&first, &drv);
	for (struct sys_device *d : {&f0, &f1, &s0})
		sysdev_unregister(d);
	sysdev_class_unregister(&second);
	sysdev_class_unregister(&first);
}

// Suspend fails where a row says: the driver (1 or 2) or the class (0)
// on the device named.
const char *fail_where;
int fail_who;

int suspend_step(const char *who, int n, struct sys_device *dev)
{
	note(who, dev);
	return fail_where && fail_who == n && !strcmp(fail_where, kobject_name(&dev->kobj)) ? -EBUSY : 0;
}
int d1_suspend(struct sys_device *dev, pm_message_t) { return suspend_step("d1-suspend", 1, dev); }
int d2_suspend(struct sys_device *dev, pm_message_t) { return suspend_step("d2-suspend", 2, dev); }
int c_suspend(struct sys_device *dev, pm_message_t) { return suspend_step("c-suspend", 0, dev); }
int d1_resume(struct sys_device *dev) { return note("d1-resume", dev), 0; }
int d2_resume(struct sys_device *dev) { return note("d2-resume", dev), 0; }
int c_resume(struct sys_device *dev) { return note("c-resume", dev), 0; }

TEST_F(sysdev_fixture, a_failed_suspend_resumes_what_was_done_and_returns_the_error)
{
	// "early" is registered first, so it is suspended last; "late" first.
	struct sysdev_class early = {.name = "early", .suspend = c_suspend, .resume = c_resume};
	struct sysdev_class late = {.name = "late", .suspend = c_suspend, .resume = c_resume};
	ASSERT_EQ(sysdev_class_register(&early), 0);
	ASSERT_EQ(sysdev_class_register(&late), 0);
	struct sys_device e[3] = {{.id = 0, .cls = &early}, {.id = 1, .cls = &early}, {.id = 2, .cls = &early}};
	struct sys_device l0 = {.id = 0, .cls = &late};
	for (auto &d : e)
		ASSERT_EQ(sysdev_register(&d), 0);
	ASSERT_EQ(sysdev_register(&l0), 0);
	struct sysdev_driver d1 = {.suspend = d1_suspend, .resume = d1_resume};
	struct sysdev_driver d2 = {.suspend = d2_suspend, .resume = d2_resume};
	ASSERT_EQ(sysdev_driver_register(&early, &d1), 0);
	ASSERT_EQ(sysdev_driver_register(&early, &d2), 0);

	using calls_t = std::vector<std::string>;
	const calls_t late_done = {"c-suspend late0"};
	const calls_t first_two = {"d1-suspend early0", "d2-suspend early0", "c-suspend early0",
				   "d1-suspend early1", "d2-suspend early1", "c-suspend early1"};
	const calls_t undo_first_two = {"c-resume early0", "d1-resume early0", "d2-resume early0",
					"c-resume early1", "d1-resume early1", "d2-resume early1"};
	auto join = [](std::initializer_list<calls_t> parts) {
		calls_t all;
		for (const calls_t &p : parts)
			all.insert(all.end(), p.begin(), p.end());
		return all;
	};
	struct row {
		const char *where;
		int who;
		int result;
		calls_t want;
	} rows[] = {
		{nullptr, 0, 0, join({late_done, first_two, {"d1-suspend early2", "d2-suspend early2", "c-suspend early2"}})},
		// The second driver fails on the third device: the first driver's
		// resume there, the first two devices fully, then "late".
		{"early2", 2, -EBUSY,
		 join({late_done, first_two, {"d1-suspend early2", "d2-suspend early2", "d1-resume early2"},
		       undo_first_two, {"c-resume late0"}})},
		// The class fails: every driver is resumed on that device.
		{"early2", 0, -EBUSY,
		 join({late_done, first_two,
		       {"d1-suspend early2", "d2-suspend early2", "c-suspend early2", "d1-resume early2",
			"d2-resume early2"},
		       undo_first_two, {"c-resume late0"}})},
		// The newest class fails on its only device: nothing to undo.
		{"late0", 0, -EBUSY, {"c-suspend late0"}},
	};
	for (const row &r : rows) {
		fail_where = r.where;
		fail_who = r.who;
		calls.clear();
		host_log.clear();
		EXPECT_EQ(sysdev_suspend(pm_message_t{2}), r.result) << (r.where ? r.where : "none");
		EXPECT_EQ(calls, r.want) << (r.where ? r.where : "none");
		if (r.where) {
			EXPECT_NE(host_log.find(r.who ? "<3>Class driver suspend failed for " : "<3>Class suspend failed for "),
				  std::string::npos)
				<< host_log;
		}
	}
	fail_where = nullptr;
	calls.clear();
	EXPECT_EQ(sysdev_resume(), 0);
	EXPECT_EQ(calls, join({undo_first_two, {"c-resume early2", "d1-resume early2", "d2-resume early2",
						"c-resume late0"}}));

	sysdev_driver_unregister(&early, &d2);
	sysdev_driver_unregister(&early, &d1);
	sysdev_unregister(&l0);
	for (auto &d : e)
		sysdev_unregister(&d);
	sysdev_class_unregister(&late);
	sysdev_class_unregister(&early);
}

} // namespace
