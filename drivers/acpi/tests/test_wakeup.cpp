// Wake-up GPEs around a power-off: which devices get their wake-up power
// prepared, their GPE enabled for the sleep, and what is undone after.
#include <quarn/acpi_bus.h>
#include <quarn/errno.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// Runs the wake-up calls over a hand-made device list. The GPE and power functions are stubs that
// append a line to calls, so the comparisons cover order as well as choice of device. Prep, enable
// and disable run in the order of a power-off, sharing each device's prepared flag.
struct list_head acpi_wakeup_device_list = LIST_HEAD_INIT(acpi_wakeup_device_list);
DEFINE_IRQ_SPINLOCK(acpi_device_lock);
int acpi_disabled;

namespace {

std::vector<std::string> calls;

// The GPE's device is left out, so each row needs its own number.
std::string who(acpi_handle gpe_device, u32 gpe) { return std::to_string(gpe); }

} // namespace

extern "C" acpi_status acpi_set_gpe_type(acpi_handle d, u32 gpe, u8 type)
{
	// Any type but runtime is written as wake_run.
	calls.push_back("type " + who(d, gpe) + (type == ACPI_GPE_TYPE_RUNTIME ? " runtime" : " wake_run"));
	return AE_OK;
}
extern "C" acpi_status acpi_enable_gpe(acpi_handle d, u32 gpe, u32)
{
	calls.push_back("enable " + who(d, gpe));
	return AE_OK;
}
extern "C" acpi_status acpi_disable_gpe(acpi_handle d, u32 gpe, u32)
{
	calls.push_back("disable " + who(d, gpe));
	return AE_OK;
}
extern "C" acpi_status acpi_clear_gpe(acpi_handle d, u32 gpe, u32)
{
	calls.push_back("clear " + who(d, gpe));
	return AE_OK;
}
extern "C" int acpi_enable_wakeup_device_power(struct acpi_device *dev, int)
{
	calls.push_back("power on " + std::to_string(dev->wakeup.gpe_number));
	// Kept up like the real flag, since a prepared device counts as armed even when not enabled.
	dev->wakeup.prepared = 1;
	return 0;
}
extern "C" int acpi_disable_wakeup_device_power(struct acpi_device *dev)
{
	calls.push_back("power off " + std::to_string(dev->wakeup.gpe_number));
	dev->wakeup.prepared = 0;
	return 0;
}

TEST(acpi_wakeup, power_off_arms_and_disarms_by_device)
{
	struct row {
		u64 gpe;
		bool valid, enabled, run_wake;
		u64 sleep_state;
	} rows[] = {
		{1, true, true, false, 5},  // armed for S5
		{2, true, false, true, 5},  // a lid: wakes while running, not armed
		{3, true, true, false, 3},  // armed, but cannot wake from S5
		{4, false, true, false, 5}, // its _PRW was bad
		{5, true, true, true, 5},   // an armed button
	};
	// Sized once: the list links lie inside the elements, so the vector must not reallocate.
	std::vector<struct acpi_device> devices(sizeof(rows) / sizeof(rows[0]));
	for (size_t i = 0; i < devices.size(); i++) {
		devices[i] = {};
		devices[i].wakeup.gpe_number = rows[i].gpe;
		devices[i].wakeup.valid = rows[i].valid;
		devices[i].wakeup.enabled = rows[i].enabled;
		devices[i].wakeup.run_wake = rows[i].run_wake;
		devices[i].wakeup.sleep_state = rows[i].sleep_state;
		list_add_tail(&devices[i].wakeup_list, &acpi_wakeup_device_list);
	}
	calls.clear();
	acpi_enable_wakeup_device_prep(5);
	EXPECT_EQ(calls, (std::vector<std::string>{"power on 1", "power on 5"}));
	calls.clear();
	acpi_enable_wakeup_device(5);
	// Device 5 is armed too, but as a run-wake device it gets no enable call; 2 is limited to
	// runtime.
	EXPECT_EQ(calls, (std::vector<std::string>{"enable 1", "type 2 runtime"}));
	calls.clear();
	acpi_disable_wakeup_device(5);
	EXPECT_EQ(calls, (std::vector<std::string>{"power off 1", "disable 1", "clear 1", "type 2 wake_run", "enable 2",
						   "power off 5"}));
	// The list head is global and would otherwise point into the destroyed vector.
	for (auto &d : devices)
		list_del(&d.wakeup_list);

	EXPECT_EQ(acpi_suspend(3), -ENOSYS);
	EXPECT_EQ(acpi_suspend(5), -ENOSYS);
	// State 2 is not accepted at all, while 3 and 5 are known but not implemented.
	EXPECT_EQ(acpi_suspend(2), -EINVAL);
}
