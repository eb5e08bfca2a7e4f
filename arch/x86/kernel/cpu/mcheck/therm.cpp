// Intel's thermal monitor: the local APIC's thermal vector reports when a
// CPU throttles its clock for heat and when it runs normally again. Each
// hot event counts; the console hears of it at most every five minutes.
#include <quarn/compiler.h>
#include <quarn/cpu.h>
#include <quarn/errno.h>
#include <quarn/hardirq.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/smp.h>
#include <quarn/sysdev.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/cpufeature.h>
#include <asm/hw_irq.h>
#include <asm/idle.h>
#include <asm/pda.h>
#include <asm/processor.h>
#include "mce_internal.h"

// Sets up the thermal interrupt on each CPU, then counts, reports and logs what it delivers.
// enable_intel_thermal() programs the CPU it runs on; from then on thermal_interrupt() passes the
// status to note_thermal_event(), whose answer decides whether log_thermal_event() also puts it
// into the machine-check log. The per-CPU totals are shown through sysfs by files that follow CPUs
// as they come and go, provided monitoring was on when the initcall ran.
#define THERM_STATUS_PROCHOT 1ull
#define MISC_ENABLE_TM1 (1ull << 3)
#define MISC_ENABLE_TM2 (1ull << 13)
#define THERM_INT_LOW_ENABLE 1ull
#define THERM_INT_HIGH_ENABLE 2ull
#define APIC_DM_SMI_BIT (1u << 9)
#define X86_FEATURE_ACC_BIT (0 * 32 + 29)
#define X86_FEATURE_TM2_BIT (4 * 32 + 8)
#define THERMAL_REPORT_GAP (300 * HZ)

static u64 throttle_events[NR_CPUS];
// The jiffies value from which a CPU may report again. Hot and normal events share it, so a return
// to normal soon after a hot report goes unprinted.
static unsigned long throttle_next_report[NR_CPUS];
// Set by any CPU that enabled its monitor and read once, by the initcall, to decide whether the
// sysfs files are wanted.
static int thermal_monitoring_on;
// Keeps the initcall and the hotplug callback from adding or removing the files at the same time.
static DEFINE_MUTEX(thermal_sysfs_mutex);

// Must run on the CPU that c describes, since the registers and the APIC reached here are the
// current CPU's own. Each early return comes before the first write.
void enable_intel_thermal(struct cpu_info *c)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	if (!cpu_has(c, X86_FEATURE_ACPI) || !cpu_has(c, X86_FEATURE_ACC_BIT))
		return;
	u64 misc = mce_hw->rdmsr(MSR_IA32_MISC_ENABLE);
	u32 lvt = apic_read(APIC_LVTTHMR);
	// The firmware kept the interrupt for itself.
	if ((misc & MISC_ENABLE_TM1) && (lvt & APIC_DM_SMI_BIT)) {
		printk(KERN_DEBUG "CPU%d: Thermal monitoring handled by SMI\n", cpu);
		return;
	}
	// Only chooses the word in the message; the bits written below are the same in both modes.
	bool tm2 = cpu_has(c, X86_FEATURE_TM2_BIT) && (misc & MISC_ENABLE_TM2);
	// The low byte of the entry is its vector, so anything but 0 means a handler is already
	// installed.
	if (lvt & 0xff) {
		printk(KERN_DEBUG "CPU%d: Thermal LVT vector (%#x) already installed\n", cpu, lvt & 0xff);
		return;
	}
	// Masked while the rest is programmed, so no interrupt arrives before both thresholds and the
	// monitor are on. The unmasking has to stay last.
	lvt = APIC_LVT_MASKED | THERMAL_APIC_VECTOR;
	apic_write(APIC_LVTTHMR, lvt);
	u64 therm = mce_hw->rdmsr(MSR_IA32_THERM_INTERRUPT);
	mce_hw->wrmsr(MSR_IA32_THERM_INTERRUPT, therm | THERM_INT_LOW_ENABLE | THERM_INT_HIGH_ENABLE);
	mce_hw->wrmsr(MSR_IA32_MISC_ENABLE, mce_hw->rdmsr(MSR_IA32_MISC_ENABLE) | MISC_ENABLE_TM1);
	apic_write(APIC_LVTTHMR, lvt & ~APIC_LVT_MASKED);
	printk(KERN_INFO "CPU%d: Thermal monitoring enabled (%s)\n", cpu, tm2 ? "TM2" : "TM1");
	thermal_monitoring_on = 1;
}

// Returns 1 when the event was reported and 0 when the gap swallowed it; the interrupt uses that
// to hold the log to the same rate.
int note_thermal_event(int hot)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	// Counted before the gap is tested, so silent events still show in the next total and in
	// sysfs.
	if (hot)
		throttle_events[cpu]++;
	// The comparison survives a wrap of jiffies, and a time exactly equal to the limit counts as
	// due.
	if (time_before(jiffies, throttle_next_report[cpu]))
		return 0;
	throttle_next_report[cpu] = jiffies + THERMAL_REPORT_GAP;
	if (hot) {
		printk(KERN_CRIT "CPU%d: Temperature above threshold, cpu clock throttled (total events = %lu)\n",
		       cpu, (unsigned long)throttle_events[cpu]);
		add_taint(TAINT_MACHINE_CHECK);
	} else {
		printk(KERN_CRIT "CPU%d: Temperature/speed normal\n", cpu);
	}
	return 1;
}

// Fills only these fields; the rest are 0, as a thermal event has no interrupted address to blame.
void log_thermal_event(unsigned int cpu, u64 status)
{
	struct machine_check_record m = {};
	m.cpu = (u8)cpu;
	m.bank = MCE_THERMAL_BANK;
	m.status = status;
	m.tsc = mce_hw->rdtsc();
	log_machine_check(&m);
}

#ifndef QUARN_HOST
extern "C" void thermal_interrupt(struct entry_regs *)
{
	ack_APIC_irq();
	exit_idle();
	irq_enter();
	u64 status = mce_hw->rdmsr(MSR_IA32_THERM_STATUS);
	if (note_thermal_event(status & THERM_STATUS_PROCHOT))
		log_thermal_event((unsigned int)smp_processor_id(), status);
	write_pda(irq_thermal_count, read_pda(irq_thermal_count) + 1);
	irq_exit();
}
#endif

static ssize_t throttle_count_show(struct sys_device *dev, struct sysdev_attribute *, char *buf)
{
	// An offline CPU reads as an empty file rather than as an error.
	if (!cpu_online((int)dev->id))
		return 0;
	return snprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)throttle_events[dev->id]);
}

static SYSDEV_ATTR(count, 0444, throttle_count_show, nullptr);

static struct attribute *thermal_throttle_attrs[] = {&attr_count.attr, nullptr};

static const struct attribute_group thermal_throttle_group = {
	.name = "thermal_throttle",
	.is_visible = nullptr,
	.attrs = thermal_throttle_attrs,
};

// Needs the CPU's device to exist already; without one it returns -ENODEV. Callers hold
// thermal_sysfs_mutex.
static int thermal_throttle_add(unsigned int cpu)
{
	struct sys_device *dev = get_cpu_sysdev(cpu);
	return dev ? sysfs_create_group(&dev->kobj, &thermal_throttle_group) : -ENODEV;
}

static void thermal_throttle_remove(unsigned int cpu)
{
	struct sys_device *dev = get_cpu_sysdev(cpu);
	if (dev)
		sysfs_remove_group(&dev->kobj, &thermal_throttle_group);
}

static int thermal_throttle_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	int ret = NOTIFY_OK;
	// The frozen variants, sent around suspend, are treated like the ordinary ones.
	switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE: {
		mutex_guard guard(thermal_sysfs_mutex);
		if (thermal_throttle_add(cpu)) {
			printk(KERN_WARNING "thermal_throttle: cannot add the files of CPU%u\n", cpu);
			// Refuses the bring-up, so a hotplugged CPU does not come online without its files; at
			// boot the same failure only warns.
			ret = NOTIFY_BAD;
		}
		break;
	}
	// A cancelled bring-up has already been through the prepare step, so it needs the same undoing
	// as a CPU that went down.
	case CPU_UP_CANCELED:
	case CPU_DEAD: {
		mutex_guard guard(thermal_sysfs_mutex);
		thermal_throttle_remove(cpu);
		break;
	}
	}
	return ret;
}

static struct notifier_block thermal_throttle_cpu_notifier = {
	.notifier_call = thermal_throttle_cpu_callback,
	.next = nullptr,
	.priority = 0,
};

static int __init thermal_throttle_init_device(void)
{
	if (!thermal_monitoring_on)
		return 0;
	if (int err = register_cpu_notifier(&thermal_throttle_cpu_notifier); err < 0)
		return err;
	mutex_guard guard(thermal_sysfs_mutex);
	int cpu;
	for_each_online_cpu(cpu)
		if (thermal_throttle_add((unsigned int)cpu))
			printk(KERN_WARNING "thermal_throttle: cannot add the files of CPU%d\n", cpu);
	return 0;
}
device_initcall(thermal_throttle_init_device);
