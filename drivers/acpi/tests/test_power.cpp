// Device power states over crafted AML: shared power resources whose
// _STA follows their _ON/_OFF (or does not), _PSx methods, and _PRW's
// wake-up resources.
#include "../aml.h"
#include "aml_writer.h"
#include "host_shims.h"
#include <quarn/acpi_bus.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <gtest/gtest.h>
#include <deque>
#include <map>
#include <memory>
#include <string>

using namespace aml;

// Runs the power-state code against AML built in memory. Tests begin with load_fixture, which
// starts a new namespace, loads one table and hands both power resources to the driver;
// device_record then makes the bus records that the calls under test look up by handle. What
// happened is read back from integers in the AML, which its methods set or count up, and from
// host_log. The OS hooks are stubs with no hardware behind them, and unload() takes the resources
// out of the driver at the end.
int acpi_strict, acpi_disabled;
// No /proc on the host: the driver goes without its files.
struct proc_dir_entry *acpi_root_dir;
extern "C" struct proc_dir_entry *proc_mkdir(const char *, struct proc_dir_entry *) { return nullptr; }
extern "C" struct proc_dir_entry *create_proc_entry(const char *, unsigned int, struct proc_dir_entry *)
{
	return nullptr;
}
extern "C" void remove_proc_entry(const char *, struct proc_dir_entry *) {}

// The comma expression stores 0 before AE_OK is returned, so a successful read never leaves the
// caller's variable unset.
extern "C" acpi_status acpi_os_read_port(unsigned long, u32 *value, u32) { return *value = 0, AE_OK; }
extern "C" acpi_status acpi_os_write_port(unsigned long, u32, u32) { return AE_OK; }
extern "C" acpi_status acpi_os_read_memory(unsigned long, u32 *value, u32) { return *value = 0, AE_OK; }
extern "C" acpi_status acpi_os_write_memory(unsigned long, u32, u32) { return AE_OK; }
extern "C" acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *, u32, u32 *value, u32)
{
	return *value = 0, AE_OK;
}
extern "C" acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *, u32, u64, u32) { return AE_OK; }
extern "C" void acpi_os_sleep(u64) {}
extern "C" acpi_status acpi_os_signal(u32, void *) { return AE_OK; }
extern "C" void acpi_os_stall(u32) {}
// Runs the work at once in the caller's context: it has finished when this returns, and nothing is
// queued.
extern "C" acpi_status acpi_os_execute(u32, void (*fn)(void *), void *ctx) { return fn(ctx), AE_OK; }
extern "C" void __mutex_init(struct mutex *, const char *, void *) {}

namespace {

// Pointers borrowed from owned. Code that looks up a device by handle finds it only after record()
// has entered it here.
std::map<acpi_handle, struct acpi_device *> records;
struct acpi_driver *power_driver;

} // namespace

extern "C" int acpi_bus_get_device(acpi_handle handle, struct acpi_device **device)
{
	auto it = records.find(handle);
	// An unknown handle leaves *device as it was.
	if (it == records.end())
		return -ENODEV;
	*device = it->second;
	return 0;
}
// Only keeps the driver: no bus matches devices here, so load_fixture calls ops.add itself.
extern "C" int acpi_bus_register_driver(struct acpi_driver *driver) { return power_driver = driver, 0; }

namespace {

bytes power_resource(const std::string &n, const bytes &body)
{
	return with_len({0x5b, 0x84}, cat({name(n), {0x00, 0x00, 0x00}, body}));
}

// _STA reads the state name; _ON sets it and counts; _OFF clears it unless stuck.
bytes resource(const std::string &n, const std::string &state, const std::string &ons, bool stuck_on)
{
	// With stuck_on, _OFF is still there and succeeds, but its body is empty, so only _STA can
	// show that the resource did not go off.
	return power_resource(n, cat({method("_STA", 0, ret(name(state))),
				      method("_ON_", 0, cat({store(num(1), name(state)), inc(name(ons))})),
				      method("_OFF", 0, stuck_on ? bytes{} : store(num(0), name(state)))}));
}

bytes pr0(const std::string &res) { return named("_PR0", package({name(res)})); }

// Appending to a deque moves none of its elements, so earlier tables keep their addresses for the
// whole run.
std::deque<bytes> loaded;
// Each record has its own allocation, so the pointers held in records and by the driver survive
// growth of the deque.
std::deque<std::unique_ptr<struct acpi_device>> owned;

struct acpi_device *record(const char *path)
{
	acpi_handle h;
	// EXPECT rather than ASSERT: ASSERT returns without a value, which does not compile in a
	// function that has a result.
	EXPECT_EQ(acpi_get_handle(nullptr, path, &h), AE_OK) << path;
	owned.push_back(std::make_unique<struct acpi_device>());
	struct acpi_device *d = owned.back().get();
	*d = {};
	d->handle = h;
	// Claims no state, so a D0 or D3 seen on a resource later was put there by the driver's add.
	d->power.state = ACPI_STATE_UNKNOWN;
	// The last segment of the path, padded to four characters, is the name in the log: PRA shows
	// as [PRA_].
	acpi_get_segment(h, d->bus_id);
	records[h] = d;
	return d;
}

u64 value(const char *path)
{
	// All ones is held by no integer of the fixture, so a failed evaluation also fails the
	// caller's comparison.
	u64 v = ~0ull;
	EXPECT_EQ(acpi_evaluate_integer(nullptr, path, nullptr, &v), AE_OK) << path;
	return v;
}

// Set-up is not passive: for DEVW it also runs _PSW with 0, which the wake-up test checks.
struct acpi_device *device_record(const char *path)
{
	struct acpi_device *d = record(path);
	acpi_bus_get_power_flags(d);
	acpi_bus_get_wakeup_flags(d);
	return d;
}

// Resources as the driver "power" adds them, then the devices that use them.
void load_fixture()
{
	// A failed ASSERT leaves a test before its unload(), so leftovers go here too, the borrowed
	// pointers before their objects.
	records.clear();
	owned.clear();
	host_log.clear();
	ASSERT_EQ(acpi_ns_initialize(), AE_OK);
	bytes prs_many = {0x0d};
	// PRA starts off and obeys; PRB starts on and ignores _OFF. DEVA has _PR0 and _PS0, DEVB
	// shares PRA, DEVC uses PRB, DEVD has only _PS0 and DEVN neither. PSWV starts at 9, neither 0
	// nor 1, so that a 0 read later proves _PSW ran.
	bytes body = cat({named("STA0", num(0)), named("STA1", num(1)), named("ONS0", num(0)), named("ONS1", num(0)),
			  named("PS0C", num(0)), named("PSWV", num(9)), resource("PRA", "STA0", "ONS0", false),
			  resource("PRB", "STA1", "ONS1", true),
			  aml::device("DEVA", cat({pr0("PRA"), method("_PS0", 0, inc(name("PS0C")))})),
			  aml::device("DEVB", pr0("PRA")), aml::device("DEVC", pr0("PRB")),
			  aml::device("DEVD", method("_PS0", 0, {})), aml::device("DEVN", named("_ADR", num(0))),
			  aml::device("DEVW", cat({named("_PRW", package({num(0x0d), num(3), name("PRA")})),
						  method("_PSW", 1, store(arg(0), name("PSWV")))})),
			  aml::device("DEVX", named("_PRW", package({num(0x0d), num(3), name("PRA"), name("PRA"),
								  name("PRA"), name("PRA"), name("PRA"), name("PRA"),
								  name("PRA"), name("PRA"), name("PRA"), name("PRA"),
								  name("PRA")})))});
	loaded.push_back(table(body));
	ASSERT_EQ(acpi_load_table((acpi_table_header *)loaded.back().data()), AE_OK);
	ASSERT_EQ(acpi_power_driver_init(), 0);
	ASSERT_TRUE(power_driver);
	for (const char *p : {"\\PRA_", "\\PRB_"})
		ASSERT_EQ(power_driver->ops.add(record(p)), 0) << p;
}

// Meant for paths that record() has entered; for others the map's operator[] would insert and
// return a null pointer.
struct acpi_device *resource_record(const char *path)
{
	acpi_handle h;
	EXPECT_EQ(acpi_get_handle(nullptr, path, &h), AE_OK);
	return records[h];
}

void unload()
{
	// The driver is given each record by pointer, so remove has to come before the records are
	// freed.
	for (const char *p : {"\\PRA_", "\\PRB_"})
		EXPECT_EQ(power_driver->ops.remove(resource_record(p), 0), 0);
	records.clear();
	owned.clear();
}

} // namespace

TEST(acpi_power, resources_are_announced_with_their_state)
{
	load_fixture();
	EXPECT_NE(host_log.find("ACPI: Power Resource [PRA_] (off)"), std::string::npos) << host_log;
	EXPECT_NE(host_log.find("ACPI: Power Resource [PRB_] (on)"), std::string::npos) << host_log;
	EXPECT_EQ(resource_record("\\PRA_")->power.state, ACPI_STATE_D3);
	EXPECT_EQ(resource_record("\\PRB_")->power.state, ACPI_STATE_D0);
	unload();
}

// Two devices share PRA and leave it one at a time. STA0 may drop to 0 only when the second has
// gone, so the resource must keep track of its users instead of obeying the latest request.
TEST(acpi_power, shared_resource_stays_on_until_its_last_user_goes)
{
	load_fixture();
	struct acpi_device *a = device_record("\\DEVA"), *b = device_record("\\DEVB");
	ASSERT_TRUE(a->flags.power_manageable && a->power.power_resources && a->power.states[0].explicit_set);
	ASSERT_EQ(acpi_bus_set_power(a->handle, ACPI_STATE_D0), 0);
	EXPECT_EQ(value("\\STA0"), 1u);
	EXPECT_EQ(value("\\PS0C"), 1u) << "_PS0 after the resources";
	ASSERT_EQ(acpi_bus_set_power(b->handle, ACPI_STATE_D0), 0);
	EXPECT_EQ(value("\\ONS0"), 2u) << "_ON runs for every user";
	// -1 is no power state, so the D0 below must have been written by the call.
	int state = -1;
	ASSERT_EQ(acpi_bus_get_power(a->handle, &state), 0);
	EXPECT_EQ(state, ACPI_STATE_D0);

	// DEVA has no _PS3, so going to D3 rests on giving up PRA.
	ASSERT_EQ(acpi_bus_set_power(a->handle, ACPI_STATE_D3), 0);
	EXPECT_EQ(value("\\STA0"), 1u) << "b still needs it";
	ASSERT_EQ(acpi_bus_set_power(b->handle, ACPI_STATE_D3), 0);
	EXPECT_EQ(value("\\STA0"), 0u);
	EXPECT_EQ(resource_record("\\PRA_")->power.state, ACPI_STATE_D3);
	ASSERT_EQ(acpi_bus_get_power(a->handle, &state), 0);
	EXPECT_EQ(state, ACPI_STATE_D3) << "inferred from the resource";
	unload();
}

TEST(acpi_power, refused_and_failed_transitions)
{
	load_fixture();
	struct acpi_device *c = device_record("\\DEVC"), *d = device_record("\\DEVD"), *n = device_record("\\DEVN");
	// PRB's _STA still says on after _OFF.
	ASSERT_EQ(acpi_bus_set_power(c->handle, ACPI_STATE_D0), 0);
	EXPECT_EQ(acpi_bus_set_power(c->handle, ACPI_STATE_D3), -ENOEXEC);
	// After a failed transition neither the old D0 nor the wanted D3 is certain, so the record
	// must hold neither.
	EXPECT_EQ(c->power.state, ACPI_STATE_UNKNOWN);
	EXPECT_NE(host_log.find("ACPI: Transitioning device [DEVC] to D3"), std::string::npos);

	host_log.clear();
	// DEVD has only _PS0, so D1 is a valid number but not a state of this device: -ENODEV, while
	// the 4 below is no state at all and gives -EINVAL.
	EXPECT_EQ(acpi_bus_set_power(d->handle, ACPI_STATE_D1), -ENODEV);
	EXPECT_NE(host_log.find("ACPI: Device does not support D1"), std::string::npos) << host_log;
	EXPECT_EQ(acpi_bus_set_power(d->handle, 4), -EINVAL);
	// Set by hand to a known state, so that the change to unknown is visible after the failure.
	d->power.state = ACPI_STATE_D0;
	EXPECT_EQ(acpi_power_transition(d, ACPI_STATE_D3), -ENODEV) << "no resources in D0 or D3";
	EXPECT_EQ(d->power.state, ACPI_STATE_UNKNOWN);
	EXPECT_EQ(acpi_bus_set_power(n->handle, ACPI_STATE_D0), -ENODEV) << "neither _PS0 nor _PR0";
	EXPECT_EQ(acpi_bus_power_manageable(n->handle), 0);
	unload();
}

// Enabling does not nest: after two enables ONS0 is 1, not 2, and a single disable turns off both
// PRA and _PSW.
TEST(acpi_power, wake_up_power_is_switched_once_and_prw_is_checked)
{
	load_fixture();
	struct acpi_device *w = device_record("\\DEVW");
	ASSERT_TRUE(w->wakeup.valid);
	// DEVW's package is {0x0d, 3, PRA}: the GPE, the deepest sleep state it can wake from, then
	// the resources, here one.
	EXPECT_EQ(w->wakeup.gpe_number, 0x0du);
	EXPECT_EQ(w->wakeup.sleep_state, 3u);
	EXPECT_EQ(w->wakeup.resources.count, 1u);
	EXPECT_EQ(value("\\PSWV"), 0u) << "wake-up off at set-up";
	EXPECT_EQ(acpi_bus_can_wakeup(w->handle), 1);

	ASSERT_EQ(acpi_enable_wakeup_device_power(w, 3), 0);
	ASSERT_EQ(acpi_enable_wakeup_device_power(w, 3), 0);
	EXPECT_EQ(value("\\ONS0"), 1u);
	EXPECT_EQ(value("\\PSWV"), 1u);
	EXPECT_EQ(value("\\STA0"), 1u);
	ASSERT_EQ(acpi_disable_wakeup_device_power(w), 0);
	EXPECT_EQ(value("\\PSWV"), 0u);
	EXPECT_EQ(value("\\STA0"), 0u);

	// Eleven resources are one too many: no wake-up for it.
	host_log.clear();
	struct acpi_device *x = device_record("\\DEVX");
	EXPECT_FALSE(x->wakeup.valid);
	EXPECT_FALSE(x->flags.wake_capable);
	EXPECT_NE(host_log.find("Extracting _PRW package"), std::string::npos) << host_log;
	// With valid clear, a later attempt to arm the device is refused as well.
	EXPECT_EQ(acpi_enable_wakeup_device_power(x, 3), -EINVAL);
	unload();
}
