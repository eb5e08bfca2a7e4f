// Wake-up GPEs: devices with _PRW keep their GPE for waking (run-wake
// ones, the lid and buttons, also while running), armed around a system
// sleep or power-off and disarmed after.
#include <quarn/acpi.h>
#include <quarn/acpi_bus.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/list.h>
#include <quarn/printk.h>

// Wake-only GPEs are then armed like run-wake ones from start-up on.
static int acpi_wake_gpes_always_on;

static int __init parse_acpi_wake_gpes_always_on(char *)
{
	printk(KERN_INFO "ACPI: wake GPEs not disabled\n");
	acpi_wake_gpes_always_on = 1;
	return 1;
}
__setup("acpi_wake_gpes_always_on", parse_acpi_wake_gpes_always_on);

namespace {

// Walks the wake-up list with the lock dropped around each call: those
// evaluate, and a device stays on the list while the walk holds its place.
template <class F> void for_each_wakeup_device(F fn)
{
	unsigned long flags;
	spin_lock_irqsave(&acpi_device_lock, flags);
	struct list_head *node = acpi_wakeup_device_list.next;
	while (node != &acpi_wakeup_device_list) {
		struct acpi_device *dev = list_entry(node, struct acpi_device, wakeup_list);
		spin_unlock_irqrestore(&acpi_device_lock, flags);
		fn(dev);
		spin_lock_irqsave(&acpi_device_lock, flags);
		node = node->next;
	}
	spin_unlock_irqrestore(&acpi_device_lock, flags);
}

bool armed_for(struct acpi_device *dev, u8 sleep_state)
{
	return (dev->wakeup.enabled || dev->wakeup.prepared) && sleep_state <= dev->wakeup.sleep_state;
}

} // namespace

extern "C" void acpi_enable_wakeup_device_prep(u8 sleep_state)
{
	for_each_wakeup_device([&](struct acpi_device *dev) {
		if (!dev->wakeup.valid || !dev->wakeup.enabled || sleep_state > dev->wakeup.sleep_state)
			return;
		(void)acpi_enable_wakeup_device_power(dev, sleep_state);
	});
}

// Called with interrupts off, just before the sleep.
extern "C" void acpi_enable_wakeup_device(u8 sleep_state)
{
	for_each_wakeup_device([&](struct acpi_device *dev) {
		if (!dev->wakeup.valid)
			return;
		if (!armed_for(dev, sleep_state)) {
			if (dev->wakeup.run_wake)
				acpi_set_gpe_type(dev->wakeup.gpe_device, (u32)dev->wakeup.gpe_number, ACPI_GPE_TYPE_RUNTIME);
			return;
		}
		if (!dev->wakeup.run_wake)
			acpi_enable_gpe(dev->wakeup.gpe_device, (u32)dev->wakeup.gpe_number, ACPI_ISR);
	});
}

extern "C" void acpi_disable_wakeup_device(u8 sleep_state)
{
	for_each_wakeup_device([&](struct acpi_device *dev) {
		if (!dev->wakeup.valid)
			return;
		u32 gpe = (u32)dev->wakeup.gpe_number;
		if (!armed_for(dev, sleep_state)) {
			if (dev->wakeup.run_wake) {
				acpi_set_gpe_type(dev->wakeup.gpe_device, gpe, ACPI_GPE_TYPE_WAKE_RUN);
				acpi_enable_gpe(dev->wakeup.gpe_device, gpe, ACPI_NOT_ISR);
			}
			return;
		}
		(void)acpi_disable_wakeup_device_power(dev);
		if (!dev->wakeup.run_wake) {
			acpi_disable_gpe(dev->wakeup.gpe_device, gpe, ACPI_NOT_ISR);
			acpi_clear_gpe(dev->wakeup.gpe_device, gpe, ACPI_NOT_ISR);
		}
	});
}

// Neither suspend nor hibernation exists here.
extern "C" int acpi_suspend(u32 acpi_state)
{
	switch (acpi_state) {
	case 1:
	case 3:
	case 4:
	case 5: return -ENOSYS;
	default: return -EINVAL;
	}
}

// A GPE named by some _PRW wakes the system; only run-wake ones serve
// while it runs.
static int __init acpi_wakeup_device_init(void)
{
	if (acpi_disabled)
		return 0;
	for_each_wakeup_device([](struct acpi_device *dev) {
		u32 gpe = (u32)dev->wakeup.gpe_number;
		if (dev->wakeup.run_wake || acpi_wake_gpes_always_on) {
			acpi_set_gpe_type(dev->wakeup.gpe_device, gpe, ACPI_GPE_TYPE_WAKE_RUN);
			acpi_enable_gpe(dev->wakeup.gpe_device, gpe, ACPI_NOT_ISR);
		} else {
			acpi_set_gpe_type(dev->wakeup.gpe_device, gpe, ACPI_GPE_TYPE_WAKE);
		}
	});
	return 0;
}
late_initcall(acpi_wakeup_device_init);
