// Power supplies, thermal zones and the error-detection flags: property
// texts and events, which supply powers which, the limits a zone is
// registered within, bindings that refuse duplicates, and cur_state's
// refusal of bad states.
#include <gtest/gtest.h>
#include <quarn/completion.h>
#include <quarn/edac.h>
#include <quarn/errno.h>
#include <quarn/idr.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/notifier.h>
#include <quarn/power_supply.h>
#include <quarn/slab.h>
#include <quarn/thermal.h>
#include <string>
#include <vector>
#include "host_shims.h"

extern "C" {
// With one thread there is no contention, so locks need no set-up and the notifier chains report
// success without keeping or calling a listener.
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
void __init_rwsem(struct rwsem *sem, const char *name, void *key) {}
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event, void *data) { return 0; }
void init_waitqueue_head(struct wait_queue_head *) {}
// A completion is just its counter here. Waiting cannot block, because no other thread could wake
// the waiter, so it only takes back what complete() added.
void complete(struct completion *x) { x->done++; }
void wait_for_completion(struct completion *x) { x->done--; }
// Change work runs when the test flushes it.
static std::vector<struct work_struct *> queued;
int schedule_work(struct work_struct *work)
{
	// Raw pointers are kept, so an item must stay alive until the next flush. An item queued twice
	// is run twice.
	queued.push_back(work);
	return 1;
}
void flush_scheduled_work(void)
{
	// The queue is copied and emptied before anything runs. Work that queues more work then fills
	// the fresh list for the next flush and does not disturb this loop.
	auto run = queued;
	queued.clear();
	for (struct work_struct *w : run)
		w->func(w);
}
int power_supply_class_init(void);
unsigned long get_zeroed_page(gfp_t gfp) { return reinterpret_cast<unsigned long>(kzalloc(4096, gfp)); }
void free_pages(unsigned long addr, unsigned int order) { kfree(reinterpret_cast<void *>(addr)); }
// Defined with C linkage in the thermal code, so the test can call its store function directly,
// without going through sysfs.
extern struct device_attribute thermal_attr_cur_state;
}

namespace {

// Brings up the driver core and both classes once per process, even when the suite is repeated.
// The id allocator and the driver model come first because registering zones and classes relies on
// them. A failed ASSERT returns with done still false.
struct classes_fixture : ::testing::Test {
	static void SetUpTestSuite()
	{
		static bool done;
		if (!done) {
			idr_init_cache();
			ASSERT_EQ(driver_model_init(), 0);
			ASSERT_EQ(power_supply_class_init(), 0);
			ASSERT_EQ(thermal_class_init(), 0);
		}
		done = true;
	}
};

// What the battery driver answers, by property number. A missing key reads as -ENODEV and a stored
// -EIO makes the read itself fail; other values, -1 included, are returned as data.
std::map<int, int> battery_values;
int mains_online;
int battery_read(struct power_supply *psy, enum power_supply_property psp, union power_supply_propval *val)
{
	if (psp == POWER_SUPPLY_PROP_MODEL_NAME) {
		val->strval = "QB-1";
		return 0;
	}
	auto it = battery_values.find(psp);
	if (it == battery_values.end())
		return -ENODEV;
	if (it->second == -EIO)
		return -EIO;
	val->intval = it->second;
	return 0;
}
int mains_read(struct power_supply *psy, enum power_supply_property psp, union power_supply_propval *val)
{
	val->intval = mains_online;
	return 0;
}
int battery_changes;
void battery_changed(struct power_supply *psy) { battery_changes++; }

// Runs the event and returns its strings. They are copied into the vector, so a result stays valid
// after the next call resets the shared static env.
std::vector<std::string> env_of(struct device *dev)
{
	static struct uevent_env env;
	env = {};
	EXPECT_EQ(power_supply_uevent(dev, &env), 0);
	return {env.envp, env.envp + env.envp_idx};
}

TEST_F(classes_fixture, supplies_show_texts_send_every_property_and_pass_changes_on)
{
	static const enum power_supply_property props[] = {POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_TECHNOLOGY,
							    POWER_SUPPLY_PROP_CAPACITY, POWER_SUPPLY_PROP_MODEL_NAME};
	// Matches the battery's psy_name. This list is what makes the battery a supply that the mains
	// powers.
	static const char *powered[] = {"BAT0"};
	struct power_supply bat = {.psy_name = "BAT0", .psy_type = POWER_SUPPLY_TYPE_BATTERY, .prop_list = props,
				   .prop_count = 4, .read_property = battery_read, .supply_changed_op = battery_changed};
	struct power_supply ac = {.psy_name = "AC", .psy_type = POWER_SUPPLY_TYPE_MAINS, .prop_list = props,
				  .prop_count = 0, .supplies_names = powered, .supplies_count = 1,
				  .read_property = mains_read};
	// With no values set, status, technology and capacity all answer -ENODEV, and just the fixed
	// model name follows the name and type.
	battery_values.clear();
	ASSERT_EQ(power_supply_register(nullptr, &bat), 0);
	EXPECT_EQ(env_of(bat.class_dev), (std::vector<std::string>{"POWER_SUPPLY_NAME=BAT0", "POWER_SUPPLY_TYPE=Battery",
								    "POWER_SUPPLY_MODEL_NAME=QB-1"}))
		<< "properties answering -ENODEV are left out";
	// 4 and 2 are known values with texts of their own; 9 and -1 lie outside the known ones and
	// must come out as Unknown.
	struct {
		int status, technology;
		std::string want;
	} cases[] = {
		{4, 2, "POWER_SUPPLY_STATUS=Full,POWER_SUPPLY_TECHNOLOGY=Li-ion"},
		{9, -1, "POWER_SUPPLY_STATUS=Unknown,POWER_SUPPLY_TECHNOLOGY=Unknown"},
	};
	for (auto &c : cases) {
		battery_values = {{POWER_SUPPLY_PROP_STATUS, c.status}, {POWER_SUPPLY_PROP_TECHNOLOGY, c.technology},
				  {POWER_SUPPLY_PROP_CAPACITY, 80}};
		auto env = env_of(bat.class_dev);
		// Name and type take entries 0 and 1, then the four properties follow in prop_list order:
		// status at 2, technology at 3, capacity at 4, model name at 5.
		ASSERT_EQ(env.size(), 6u);
		EXPECT_EQ(env[2] + "," + env[3], c.want);
		EXPECT_EQ(env[4], "POWER_SUPPLY_CAPACITY=80");
	}
	// Unlike -ENODEV, which just drops a property, any other error must end the event and be
	// logged under the property's name.
	battery_values[POWER_SUPPLY_PROP_CAPACITY] = -EIO;
	host_log.clear();
	static struct uevent_env env;
	env = {};
	EXPECT_EQ(power_supply_uevent(bat.class_dev, &env), -EIO) << "a failing driver ends the event";
	EXPECT_NE(host_log.find("driver failed to report `capacity' property"), std::string::npos);

	EXPECT_EQ(power_supply_am_i_supplied(&bat), 0) << "nothing powers it yet";
	ASSERT_EQ(power_supply_register(nullptr, &ac), 0);
	mains_online = 0;
	EXPECT_EQ(power_supply_am_i_supplied(&bat), 0) << "the mains supply is offline";
	mains_online = 1;
	EXPECT_EQ(power_supply_am_i_supplied(&bat), 1);
	// Zeroed right before the flush, so only calls made by the queued work are counted. The
	// battery does not name itself in a supplies list, so one call is expected, from the mains.
	battery_changes = 0;
	flush_scheduled_work();
	EXPECT_EQ(battery_changes, 1) << "the mains change reached the battery, the battery's own did not";
	power_supply_unregister(&ac);
	power_supply_unregister(&bat);
}

// Like a real driver's operations, these write the text themselves and return its length, which
// the show functions pass on unchanged.
int zone_temp(struct thermal_zone_device *tz, char *buf) { return sprintf(buf, "40000\n"); }
int cd_state(struct thermal_cooling_device *cdev, char *buf) { return sprintf(buf, "0\n"); }
int set_calls;
int cd_set(struct thermal_cooling_device *cdev, unsigned int state)
{
	set_calls++;
	return 0;
}

TEST_F(classes_fixture, zones_and_cooling_devices_bind_once_per_trip)
{
	// Static because zones and cooling devices keep the pointer. There is no bind operation, so
	// registration binds nothing and the bindings below are all the test's own.
	static struct thermal_zone_ops ops = {.get_temp = zone_temp};
	static struct thermal_cooling_ops cops = {.get_max_state = cd_state, .get_cur_state = cd_state,
						  .set_cur_state = cd_set};
	// One row per check: a trip more than the maximum of 12, a type too long for the name buffer,
	// and no operations. Refusal comes before an id is taken, so the first good zone is still
	// number 0.
	struct {
		const char *type;
		int trips;
		struct thermal_zone_ops *ops;
	} refused[] = {
		{"acpitz", 13, &ops},
		{"abcdefghijklmnopqrst", 1, &ops}, // 20 characters
		{"acpitz", 1, nullptr},
	};
	for (auto &r : refused)
		EXPECT_EQ(PTR_ERR(thermal_zone_device_register(r.type, r.trips, nullptr, r.ops)), -EINVAL) << r.type;
	struct thermal_zone_device *z0 = thermal_zone_device_register("acpitz", 12, nullptr, &ops);
	struct thermal_zone_device *z1 = thermal_zone_device_register("acpitz", 2, nullptr, &ops);
	ASSERT_FALSE(IS_ERR(z0) || IS_ERR(z1));
	EXPECT_STREQ(dev_name(&z0->device), "thermal_zone0");
	EXPECT_STREQ(dev_name(&z1->device), "thermal_zone1");
	struct thermal_cooling_device *fan = thermal_cooling_device_register("Fan", nullptr, &cops);
	ASSERT_FALSE(IS_ERR(fan));
	EXPECT_STREQ(dev_name(&fan->device), "cooling_device0");

	ASSERT_EQ(thermal_zone_bind_cooling_device(z1, 1, fan), 0);
	// The duplicate gets as far as taking id 1 and creating its files before the list check
	// refuses it. Undoing that frees id 1, which the THERMAL_TRIPS_NONE binding below then
	// receives.
	EXPECT_EQ(thermal_zone_bind_cooling_device(z1, 1, fan), -EEXIST);
	EXPECT_EQ(thermal_zone_bind_cooling_device(z1, 2, fan), -EINVAL) << "past the trips";
	EXPECT_EQ(thermal_zone_bind_cooling_device(z1, -2, fan), -EINVAL);
	ASSERT_EQ(thermal_zone_bind_cooling_device(z1, THERMAL_TRIPS_NONE, fan), 0);
	std::vector<struct thermal_binding *> bindings;
	struct thermal_binding *pos;
	list_for_each_entry(pos, &z1->bindings, node)
		bindings.push_back(pos);
	ASSERT_EQ(bindings.size(), 2u) << "the refused bind left nothing";
	struct thermal_binding *b = bindings[1];
	EXPECT_STREQ(b->link_name, "cdev1") << "the refused bind gave its number back";
	EXPECT_STREQ(b->attr.attr.name, "cdev1_trip_point");
	char buf[64];
	// The show function finds the binding from the attribute's address. A binding without a trip
	// prints as -1.
	EXPECT_EQ(std::string(buf, b->attr.show(&z1->device, &b->attr, buf)), "-1\n");
	EXPECT_EQ(thermal_zone_unbind_cooling_device(z1, 0, fan), -ENODEV);
	// The zone has no unbind operation, so unregistering it would not release these bindings; they
	// are removed by hand first.
	EXPECT_EQ(thermal_zone_unbind_cooling_device(z1, 1, fan), 0);
	EXPECT_EQ(thermal_zone_unbind_cooling_device(z1, THERMAL_TRIPS_NONE, fan), 0);

	struct device_attribute *cur = &thermal_attr_cur_state;
	// "-1" parses but is negative, "abc" has no digits, and "3\n" is accepted and returns its full
	// length of 2.
	struct {
		const char *text;
		ssize_t want;
	} states[] = {{"-1\n", -EINVAL}, {"abc", -EINVAL}, {"3\n", 2}};
	set_calls = 0;
	for (auto &s : states)
		EXPECT_EQ(cur->store(&fan->device, cur, s.text, strlen(s.text)), s.want) << s.text;
	EXPECT_EQ(set_calls, 1) << "bad states never reach the driver";

	thermal_cooling_device_unregister(fan);
	thermal_zone_device_unregister(z1);
	thermal_zone_device_unregister(z0);
}

// Polling must report 0 even with three handlers counted. Both globals are set again at the end so
// the values used here do not leak into other tests.
TEST(edac, polling_mode_hides_the_handler_count)
{
	atomic_set(&edac_handlers, 3);
	EXPECT_EQ(edac_handler_set(), 3);
	edac_op_state = EDAC_OPSTATE_POLL;
	EXPECT_EQ(edac_handler_set(), 0);
	edac_op_state = -1;
	atomic_set(&edac_handlers, 0);
}

} // namespace
