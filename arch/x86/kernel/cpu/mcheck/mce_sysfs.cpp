// /sys/devices/system/machinecheck/machinecheck<n>: the settings, shared
// by every CPU though each has its files, and the device registration.
// A write to a bank control or the interval sets every CPU's banks up
// again and restarts the poll.
#include <quarn/compiler.h>
#include <quarn/cpu.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/miscdevice.h>
#include <quarn/notifier.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/sysdev.h>
#include <asm/page.h>
#include <asm/processor.h>
#include "mce_internal.h"

// Publishes the machine-check settings as sysfs files and ties their lifetime to CPU hotplug. Show
// and store functions work on the global variables that the exception handler and the poll read.
// mce_init_device registers the class, the devices of the online CPUs, the notifier and finally
// /dev/mcelog; after that mce_cpu_callback creates and removes the per-CPU devices.
extern struct miscdevice mcelog_device;

static int machinecheck_resume(struct sys_device *)
{
	// Programs the banks of the CPU it runs on, no other.
	setup_banks();
	return 0;
}

static struct sysdev_class machinecheck_class = {
	.name = "machinecheck",
	.resume = machinecheck_resume,
};

static struct sys_device mce_device[NR_CPUS];
// CPUs whose device and files were all created; remove_mce_device relies on it to leave the others
// alone.
static cpumask_t mce_device_present;

// The number and how many characters it took, or -EINVAL for none.
ssize_t parse_setting(const char *buf, unsigned long *value)
{
	// Base 0 lets the prefix choose: "0x1f" followed by a newline stores 31 and returns 4, the
	// newline not counted. "abc" gives -EINVAL.
	char *end;
	*value = simple_strtoul(buf, &end, 0);
	return end == buf ? -EINVAL : end - buf;
}

// Exactly one target is non-null. The value is stored before the restart, because setup_banks and
// the poll read it from there; bad input changes nothing and restarts nothing.
static ssize_t store_setting(const char *buf, u64 *u64_target, int *int_target)
{
	unsigned long value;
	ssize_t used = parse_setting(buf, &value);
	if (used < 0)
		return used;
	if (u64_target)
		*u64_target = value;
	else
		*int_target = (int)value;
	restart_bank_polling();
	return used;
}

// The argument must be a plain digit, as it is pasted into the names. Each use also needs its
// entry in mce_attributes to become a file. A control of 0 makes handle_machine_check pass over
// that bank.
#define BANK_CTL_ATTR(i)                                                                              \
	static ssize_t show_bank##i##ctl(struct sys_device *, struct sysdev_attribute *, char *buf)   \
	{                                                                                             \
		return snprintf(buf, PAGE_SIZE, "%lx\n", (unsigned long)bank_control[i]);             \
	}                                                                                             \
	static ssize_t store_bank##i##ctl(struct sys_device *, struct sysdev_attribute *, const char *buf, \
					  size_t)                                                     \
	{                                                                                             \
		return store_setting(buf, &bank_control[i], nullptr);                                 \
	}                                                                                             \
	static SYSDEV_ATTR(bank##i##ctl, 0644, show_bank##i##ctl, store_bank##i##ctl)

BANK_CTL_ATTR(0);
BANK_CTL_ATTR(1);
BANK_CTL_ATTR(2);
BANK_CTL_ATTR(3);
BANK_CTL_ATTR(4);
BANK_CTL_ATTR(5);

static ssize_t show_check_interval(struct sys_device *, struct sysdev_attribute *, char *buf)
{
	// Shown in hex: the default of 300 seconds reads 12c.
	return snprintf(buf, PAGE_SIZE, "%lx\n", (unsigned long)check_interval);
}

static ssize_t store_check_interval(struct sys_device *, struct sysdev_attribute *, const char *buf, size_t)
{
	// An interval of 0 stops the periodic poll, as restart_bank_polling then schedules nothing.
	return store_setting(buf, nullptr, &check_interval);
}

static SYSDEV_ATTR(check_interval, 0644, show_check_interval, store_check_interval);

// Uses the generic integer helpers without a restart: the handler reads tolerant afresh at each
// exception.
static struct sysdev_ext_attribute attr_tolerant = {
	{{"tolerant", nullptr, 0644}, sysdev_show_int, sysdev_store_int},
	&tolerant,
};

static ssize_t show_trigger(struct sys_device *, struct sysdev_attribute *, char *buf)
{
	size_t len = strlen(trigger);
	// At most 127 characters plus the newline; no zero is written, the returned length marks the
	// end.
	memcpy(buf, trigger, len);
	buf[len] = '\n';
	return (ssize_t)len + 1;
}

static ssize_t store_trigger(struct sys_device *, struct sysdev_attribute *, const char *buf, size_t count)
{
	size_t len = count < sizeof(trigger) - 1 ? count : sizeof(trigger) - 1;
	memcpy(trigger, buf, len);
	trigger[len] = 0;
	// Measured before the newline is cut, so that it counts as consumed: "/sbin/x" with a newline
	// returns 8 and leaves 7 characters. A lone newline leaves trigger[0] zero, and no helper is
	// started.
	len = strlen(trigger);
	if (char *nl = strchr(trigger, '\n'))
		*nl = 0;
	return (ssize_t)len;
}

static SYSDEV_ATTR(trigger, 0644, show_trigger, store_trigger);

static struct sysdev_attribute *const mce_attributes[] = {
	&attr_bank0ctl, &attr_bank1ctl, &attr_bank2ctl,	 &attr_bank3ctl, &attr_bank4ctl,
	&attr_bank5ctl, &attr_tolerant.attr, &attr_check_interval, &attr_trigger,
};
constexpr int nr_mce_attributes = sizeof(mce_attributes) / sizeof(mce_attributes[0]);

static int create_mce_device(unsigned int cpu)
{
	if (!cpu_has_machine_check(&boot_cpu_data))
		return -EIO;
	struct sys_device *dev = &mce_device[cpu];
	// The static device is registered again when a CPU returns, so the kobject must not carry
	// state from its last life.
	memset(&dev->kobj, 0, sizeof(dev->kobj));
	dev->id = cpu;
	dev->cls = &machinecheck_class;
	if (int err = sysdev_register(dev); err < 0)
		return err;
	for (int i = 0; i < nr_mce_attributes; i++) {
		int err = sysdev_create_file(dev, mce_attributes[i]);
		if (err < 0) {
			// Undoes only what succeeded: a failure at index 3 removes files 2, 1 and 0.
			while (--i >= 0)
				sysdev_remove_file(dev, mce_attributes[i]);
			sysdev_unregister(dev);
			return err;
		}
	}
	// Set last, so a half-built device is never marked present.
	cpu_set((int)cpu, mce_device_present);
	return 0;
}

static void remove_mce_device(unsigned int cpu)
{
	if (!cpu_isset((int)cpu, mce_device_present))
		return;
	for (int i = nr_mce_attributes - 1; i >= 0; i--)
		sysdev_remove_file(&mce_device[cpu], mce_attributes[i]);
	sysdev_unregister(&mce_device[cpu]);
	cpu_clear((int)cpu, mce_device_present);
}

static int mce_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	// Dropping the frozen flag treats suspend and resume like ordinary hotplug.
	switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		(void)create_mce_device(cpu); // the CPU runs without its files
		break;
	case CPU_DEAD:
		remove_mce_device(cpu);
		// Its banks are set up again when it comes back: the new start
		// left CR4.MCE clear, and a machine check would reset the machine.
		cpu_clear((int)cpu, machine_check_cpus_done);
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block mce_cpu_notifier = {
	.notifier_call = mce_cpu_callback,
	.next = nullptr,
	.priority = 0,
};

static int __init mce_init_device(void)
{
	if (!cpu_has_machine_check(&boot_cpu_data))
		return -EIO;
	// The class must exist before create_mce_device registers a device in it.
	if (int err = sysdev_class_register(&machinecheck_class); err < 0)
		return err;
	int cpu;
	for_each_online_cpu(cpu)
		if (int err = create_mce_device((unsigned int)cpu); err < 0)
			return err;
	if (int err = register_cpu_notifier(&mce_cpu_notifier); err < 0)
		return err;
	return misc_register(&mcelog_device);
}
device_initcall(mce_init_device);
