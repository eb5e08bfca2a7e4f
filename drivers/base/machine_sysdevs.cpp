// The machine's own system devices over the steps the interrupt, timer
// and processor code provides: processors, the clock source choice,
// timekeeping, the local and IO APICs, the 8259A pair and the local-APIC
// NMI watchdog. Each is one class with one device (the IO-APICs one each).
#include "base.h"
#include <quarn/sysdev.h>
#include <quarn/clocksource.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/time.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/nmi.h>
#include <asm/processor.h>

namespace {

// Registers system devices so that clock sources, timekeeping and the interrupt hardware get sysfs
// entries and a place in the suspend and resume sequence. Each init routine registers a class and
// then the device or devices that point at it, passing a class failure straight back. The class
// callbacks are thin adapters that drop or translate the device argument before calling the code
// that does the work. Processors go another way: topology_init walks the present ones and hands
// each to arch_register_cpu, which is also exported, and uses that processor's slot in the static
// array here. The initcalls at the end start all of this.
struct cpu cpu_devices[NR_CPUS];

// ---- Clock source ----

ssize_t current_show(struct sys_device *, struct sysdev_attribute *, char *buf)
{
	return current_clocksource_show(buf);
}
ssize_t current_store(struct sys_device *, struct sysdev_attribute *, const char *buf, size_t count)
{
	return current_clocksource_store(buf, count);
}
ssize_t available_show(struct sys_device *, struct sysdev_attribute *, char *buf)
{
	return available_clocksource_show(buf);
}

// Mode 0644 lets everyone read the current clock source but only the owner change it; the list of
// available ones below is 0444 and so has no store routine.
struct sysdev_attribute attr_current_clocksource = {{"current_clocksource", nullptr, 0644}, current_show,
						    current_store};
struct sysdev_attribute attr_available_clocksource = {{"available_clocksource", nullptr, 0444}, available_show,
						      nullptr};

struct sysdev_class clocksource_sysclass = {.name = "clocksource"};
struct sys_device clocksource_device = {.id = 0, .cls = &clocksource_sysclass};

// Each step runs only while err is still 0, so the first failure skips the rest and is the value
// returned. The order matters: the device refers to the class, and the files hang on the device.
int __init init_clocksource_sysfs(void)
{
	int err = sysdev_class_register(&clocksource_sysclass);
	if (!err)
		err = sysdev_register(&clocksource_device);
	if (!err)
		err = sysdev_create_file(&clocksource_device, &attr_current_clocksource);
	if (!err)
		err = sysdev_create_file(&clocksource_device, &attr_available_clocksource);
	return err;
}

// ---- Timekeeping ----

int timekeeping_sysdev_suspend(struct sys_device *, pm_message_t) { return timekeeping_suspend(); }
int timekeeping_sysdev_resume(struct sys_device *) { return timekeeping_resume(); }

// There is a single timekeeping state, so the two callbacks ignore which device they are called
// for.
struct sysdev_class timekeeping_sysclass = {
	.name = "timekeeping", .suspend = timekeeping_sysdev_suspend, .resume = timekeeping_sysdev_resume};
struct sys_device timekeeping_device = {.id = 0, .cls = &timekeeping_sysclass};

int __init timekeeping_init_device(void)
{
	int err = sysdev_class_register(&timekeeping_sysclass);
	return err ? err : sysdev_register(&timekeeping_device);
}

// ---- Local APIC ----

int lapic_sysdev_suspend(struct sys_device *, pm_message_t) { return apic_suspend(); }
int lapic_sysdev_resume(struct sys_device *) { return apic_resume(); }

struct sysdev_class lapic_sysclass = {.name = "lapic", .suspend = lapic_sysdev_suspend,
				      .resume = lapic_sysdev_resume};
struct sys_device device_lapic = {.id = 0, .cls = &lapic_sysclass};

int __init init_lapic_sysfs(void)
{
	// A machine without a local APIC is not an error: the initcall succeeds and no suspend or
	// resume callback is registered.
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return 0;
	int err = sysdev_class_register(&lapic_sysclass);
	return err ? err : sysdev_register(&device_lapic);
}

// ---- IO-APICs ----

// The device and the pins' saved entries in one allocation.
struct ioapic_sysdev {
	struct sys_device dev;
	// A flexible array must stay the last member; its length is fixed at allocation from the
	// register count of that IO-APIC.
	u64 saved[];
};

// The device id is the IO-APIC's index, set in ioapic_init_sysfs, and is all the suspend and
// resume code needs to find the right chip.
int ioapic_sysdev_suspend(struct sys_device *dev, pm_message_t) { return ioapic_suspend(dev->id); }
int ioapic_sysdev_resume(struct sys_device *dev) { return ioapic_resume(dev->id); }

struct sysdev_class ioapic_sysclass = {.name = "ioapic", .suspend = ioapic_sysdev_suspend,
				       .resume = ioapic_sysdev_resume};

int __init ioapic_init_sysfs(void)
{
	if (int err = sysdev_class_register(&ioapic_sysclass); err)
		return err;
	for (int i = 0; i < nr_ioapics; i++) {
		// With 24 registers, for instance, this is the size of the device plus 24 * 8 = 192 bytes
		// of saved entries.
		const size_t size = sizeof(struct ioapic_sysdev) + nr_ioapic_registers[i] * sizeof(u64);
		auto *d = (struct ioapic_sysdev *)kzalloc(size, GFP_KERNEL);
		if (d) {
			d->dev.id = i;
			d->dev.cls = &ioapic_sysclass;
			// A failed registration frees the record and clears d, so that it joins a failed
			// allocation in the single error path below.
			if (sysdev_register(&d->dev)) {
				kfree(d);
				d = nullptr;
			}
		}
		if (!d) {
			printk(KERN_ERR "Can't suspend/resume IOAPIC %d\n", i);
			// One IO-APIC that can't be set up doesn't stop the others, and the initcall still
			// returns 0.
			continue;
		}
		// Publishes the array inside the record as this IO-APIC's save area, so the record has to
		// live as long as the pointer is in use.
		ioapic_saved[i] = d->saved;
	}
	return 0;
}

// ---- 8259A ----

int i8259_sysdev_suspend(struct sys_device *dev, pm_message_t) { return i8259A_suspend(dev); }

// Unlike the other classes here, this one also has a shutdown callback.
struct sysdev_class i8259_sysclass = {
	.name = "i8259", .shutdown = i8259A_shutdown, .suspend = i8259_sysdev_suspend, .resume = i8259A_resume};
struct sys_device device_i8259A = {.id = 0, .cls = &i8259_sysclass};

int __init i8259A_init_sysfs(void)
{
	int err = sysdev_class_register(&i8259_sysclass);
	return err ? err : sysdev_register(&device_i8259A);
}

// ---- Local-APIC NMI watchdog ----

struct sysdev_class nmi_sysclass = {.name = "lapic_nmi", .suspend = lapic_nmi_suspend, .resume = lapic_nmi_resume};
struct sys_device device_lapic_nmi = {.id = 0, .cls = &nmi_sysclass};

int __init init_lapic_nmi_sysfs(void)
{
	// The watchdog of the other mode, or one whose check failed, has no
	// counter state to keep.
	if (nmi_watchdog != NMI_LOCAL_APIC || atomic_read(&nmi_active) < 0)
		return 0;
	int err = sysdev_class_register(&nmi_sysclass);
	return err ? err : sysdev_register(&device_lapic_nmi);
}

// ---- Processors ----

int __init topology_init(void)
{
	int cpu;
	// Results are dropped so that one processor that fails to register doesn't keep the later ones
	// from being tried.
	for_each_present_cpu(cpu)
		(void)arch_register_cpu(cpu);
	return 0;
}

} // namespace

EXTERN_C_BEGIN

// Every processor but the first may be taken down.
int arch_register_cpu(int num)
{
	// Set before registration, so the flag is in place when the device is registered: false for
	// processor 0, true for 1 and up.
	cpu_devices[num].hotpluggable = num != 0;
	return cpu_device_register(&cpu_devices[num], num);
}
EXPORT_SYMBOL(arch_register_cpu);

// The number must be the one the processor was registered with. The slot is static storage, so
// nothing is freed here.
void arch_unregister_cpu(int num) { cpu_device_remove(&cpu_devices[num]); }
EXPORT_SYMBOL(arch_unregister_cpu);

EXTERN_C_END

// The processors' devices come before the drivers that look them up.
subsys_initcall(topology_init);
device_initcall(init_clocksource_sysfs);
device_initcall(timekeeping_init_device);
device_initcall(i8259A_init_sysfs);
device_initcall(init_lapic_sysfs);
device_initcall(ioapic_init_sysfs);
device_initcall(init_lapic_nmi_sysfs);
