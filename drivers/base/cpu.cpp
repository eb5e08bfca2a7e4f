// The processors in sysfs: class "cpu" with the online, possible and
// present lists, each processor's device with its "online" switch, and
// the "topology" directory of every processor that is up.
#include "base.h"
#include <quarn/sysdev.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kexec.h>
#include <quarn/percpu.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/export.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/topology.h>

// Publishes the processors through sysdev and sysfs. cpu_dev_init registers the class and its list
// files; cpu_device_register adds one processor's device and stores its pointer in the
// per-processor slot cpu_sys_devices. get_cpu_sysdev reads that slot, and the topology code uses
// it to find the kobject that gets the group, so a processor without a registered device gets no
// directory. topology_sysfs_init covers the processors already up, and a notifier follows later
// arrivals and departures.
EXTERN_C_BEGIN
struct sysdev_class cpu_sysdev_class = {.name = "cpu"};
EXTERN_C_END

static DEFINE_PER_CPU(struct sys_device *, cpu_sys_devices);

namespace {

constexpr size_t page_size = 4096;

// At most 4094 characters of list, then the newline and the NUL.
ssize_t print_cpu_list(char *buf, const cpumask_t &mask)
{
	// The call returns the number of characters stored, so n indexes the byte after the list.
	// Processors 0 to 3 give "0-3" with n = 3, and the method returns 4: the newline counts, the
	// NUL does not.
	int n = cpulist_scnprintf(buf, page_size - 2, mask);
	buf[n++] = '\n';
	buf[n] = '\0';
	return n;
}

ssize_t online_list_show(struct sysdev_class *, char *buf) { return print_cpu_list(buf, cpu_online_map); }
ssize_t possible_list_show(struct sysdev_class *, char *buf) { return print_cpu_list(buf, cpu_possible_map); }
ssize_t present_list_show(struct sysdev_class *, char *buf) { return print_cpu_list(buf, cpu_present_map); }

// cpu_dev_init loops over this array, so a further entry here needs no other registration. The
// null store goes with mode 0444.
struct sysdev_class_attribute cpu_class_attrs[] = {
	{{"online", nullptr, 0444}, online_list_show, nullptr},
	{{"possible", nullptr, 0444}, possible_list_show, nullptr},
	{{"present", nullptr, 0444}, present_list_show, nullptr},
};

// The last argument picks the level: 0 for mc, 1 for smt. Show and store of one file must pass the
// same number, or a read would report the other level's setting.
ssize_t power_mc_show(struct sysdev_class *, char *buf) { return sched_power_savings_show(buf, 0); }
ssize_t power_mc_store(struct sysdev_class *, const char *buf, size_t count)
{
	return sched_power_savings_store(buf, count, 0);
}
ssize_t power_smt_show(struct sysdev_class *, char *buf) { return sched_power_savings_show(buf, 1); }
ssize_t power_smt_store(struct sysdev_class *, const char *buf, size_t count)
{
	return sched_power_savings_store(buf, count, 1);
}
struct sysdev_class_attribute attr_sched_mc_power_savings = {
	{"sched_mc_power_savings", nullptr, 0644}, power_mc_show, power_mc_store};
struct sysdev_class_attribute attr_sched_smt_power_savings = {
	{"sched_smt_power_savings", nullptr, 0644}, power_smt_show, power_smt_store};

ssize_t cpu_online_show(struct sys_device *dev, struct sysdev_attribute *, char *buf)
{
	return snprintf(buf, page_size, "%u\n", cpu_online(dev->id) ? 1u : 0u);
}

// Only the first character decides. Writing "0\n" (count 2) calls cpu_down and returns 2, which
// tells the writer that the whole input was consumed; an error from cpu_down or cpu_up is returned
// instead.
ssize_t cpu_online_store(struct sys_device *dev, struct sysdev_attribute *, const char *buf, size_t count)
{
	// An empty write has no first character, so buf[0] must not be looked at.
	if (!count)
		return -EINVAL;
	int err;
	switch (buf[0]) {
	case '0':
		err = cpu_down(dev->id);
		// User space is told only after the processor has really gone down. A failed event is
		// ignored because the change has already taken place.
		if (!err)
			(void)kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
		break;
	case '1':
		err = cpu_up(dev->id);
		if (!err)
			(void)kobject_uevent(&dev->kobj, KOBJ_ONLINE);
		break;
	default:
		err = -EINVAL;
	}
	return err ? err : (ssize_t)count;
}

struct sysdev_attribute attr_online = {{"online", nullptr, 0644}, cpu_online_show, cpu_online_store};

// Where a crash leaves this processor's registers, for the dump kernel.
ssize_t crash_notes_show(struct sys_device *dev, struct sysdev_attribute *, char *buf)
{
	// __pa yields a physical address, which another kernel can use without this one's page tables.
	// With crash_notes null the file reads 0.
	unsigned long addr = crash_notes ? __pa(&crash_notes[dev->id]) : 0;
	return snprintf(buf, page_size, "%Lx\n", (unsigned long long)addr);
}
struct sysdev_attribute attr_crash_notes = {{"crash_notes", nullptr, 0400}, crash_notes_show, nullptr};

// Masks and lists go into the page that holds buf, two bytes kept for
// the newline and the NUL.
ssize_t print_topology_mask(char *buf, const cpumask_t &mask, bool list)
{
	// The space runs from buf to the end of its page. At offset 96 it is 4096 - 96 - 2 = 3998; at
	// offset 4095 it is -1 and nothing is written. The cast to a signed type comes before the 2 is
	// taken off, so the test below can see a negative result.
	const ptrdiff_t room = (ptrdiff_t)(page_size - ((unsigned long)buf & (page_size - 1))) - 2;
	if (room < 0)
		return 0;
	int n = list ? cpulist_scnprintf(buf, (int)room, mask) : cpumask_scnprintf(buf, (int)room, mask);
	buf[n++] = '\n';
	buf[n] = '\0';
	return n;
}

ssize_t physical_package_id_show(struct sys_device *dev, struct sysdev_attribute *, char *buf)
{
	return snprintf(buf, page_size, "%d\n", (int)cpu_data(dev->id).phys_proc_id);
}
ssize_t core_id_show(struct sys_device *dev, struct sysdev_attribute *, char *buf)
{
	return snprintf(buf, page_size, "%d\n", (int)cpu_data(dev->id).cpu_core_id);
}
ssize_t thread_siblings_show(struct sys_device *dev, struct sysdev_attribute *, char *buf)
{
	return print_topology_mask(buf, per_cpu(cpu_sibling_map, dev->id), false);
}
ssize_t thread_siblings_list_show(struct sys_device *dev, struct sysdev_attribute *, char *buf)
{
	return print_topology_mask(buf, per_cpu(cpu_sibling_map, dev->id), true);
}
ssize_t core_siblings_show(struct sys_device *dev, struct sysdev_attribute *, char *buf)
{
	return print_topology_mask(buf, per_cpu(cpu_core_map, dev->id), false);
}
ssize_t core_siblings_list_show(struct sys_device *dev, struct sysdev_attribute *, char *buf)
{
	return print_topology_mask(buf, per_cpu(cpu_core_map, dev->id), true);
}

// The macro defines an object called attr_ plus its first argument; topology_attrs refers to the
// objects by those names.
SYSDEV_ATTR(physical_package_id, 0444, physical_package_id_show, nullptr);
SYSDEV_ATTR(core_id, 0444, core_id_show, nullptr);
SYSDEV_ATTR(thread_siblings, 0444, thread_siblings_show, nullptr);
SYSDEV_ATTR(thread_siblings_list, 0444, thread_siblings_list_show, nullptr);
SYSDEV_ATTR(core_siblings, 0444, core_siblings_show, nullptr);
SYSDEV_ATTR(core_siblings_list, 0444, core_siblings_list_show, nullptr);

// sysfs walks this array until it meets the null pointer, so new entries go before it.
struct attribute *topology_attrs[] = {
	&attr_physical_package_id.attr, &attr_core_id.attr,	       &attr_thread_siblings.attr,
	&attr_thread_siblings_list.attr, &attr_core_siblings.attr, &attr_core_siblings_list.attr,
	nullptr,
};
const struct attribute_group topology_attr_group = {.name = "topology", .attrs = topology_attrs};

int topology_add_dev(unsigned int cpu)
{
	struct sys_device *dev = get_cpu_sysdev(cpu);
	return dev ? sysfs_create_group(&dev->kobj, &topology_attr_group) : -ENODEV;
}

void topology_remove_dev(unsigned int cpu)
{
	if (struct sys_device *dev = get_cpu_sysdev(cpu))
		sysfs_remove_group(&dev->kobj, &topology_attr_group);
}

// Masking out CPU_TASKS_FROZEN lets the suspend and resume variants take the same branches. The
// group is made at the prepare step, while NOTIFY_BAD can still stop the processor from coming up;
// CPU_UP_CANCELED undoes it when the start fails later. hcpu holds the processor number itself,
// not an address.
int topology_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	const auto cpu = (unsigned int)(unsigned long)hcpu;
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		return topology_add_dev(cpu) ? NOTIFY_BAD : NOTIFY_OK;
	case CPU_UP_CANCELED:
	case CPU_DEAD:
		topology_remove_dev(cpu);
		break;
	}
	return NOTIFY_OK;
}

struct notifier_block topology_cpu_notifier = {.notifier_call = topology_cpu_callback};

} // namespace

EXTERN_C_BEGIN

int sched_create_power_savings_files(struct sysdev_class *cls)
{
	// Both levels, threads and cores, are built into the domains.
	if (int err = sysdev_class_create_file(cls, &attr_sched_mc_power_savings); err)
		return err;
	// If this second file fails, the first one stays in place and the error is returned.
	return sysdev_class_create_file(cls, &attr_sched_smt_power_savings);
}

// The range test comes first because cpu_possible looks up a bit by number. The result is also
// null for a possible processor whose device is not registered, since its slot holds null until
// cpu_device_register fills it.
struct sys_device *get_cpu_sysdev(unsigned int cpu)
{
	if (cpu < (unsigned int)nr_cpu_ids && cpu_possible(cpu))
		return per_cpu(cpu_sys_devices, cpu);
	return nullptr;
}
EXPORT_SYMBOL(get_cpu_sysdev);

int cpu_device_register(struct cpu *cpu, int num)
{
	cpu->node_id = 0;
	cpu->sysdev.id = num;
	cpu->sysdev.cls = &cpu_sysdev_class;
	if (int err = sysdev_register(&cpu->sysdev); err)
		return err;
	// A failure to create this file is ignored: the device stays registered, without the switch.
	if (cpu->hotpluggable)
		(void)sysdev_create_file(&cpu->sysdev, &attr_online);
	// The slot is filled only after sysdev_register has succeeded, so get_cpu_sysdev does not hand
	// out a device whose registration failed.
	per_cpu(cpu_sys_devices, num) = &cpu->sysdev;
	(void)sysdev_create_file(&cpu->sysdev, &attr_crash_notes);
	return 0;
}

// The struct cpu belongs to the caller and must outlive this call, because the last line still
// reads the id from it after the device is unregistered.
void cpu_device_remove(struct cpu *cpu)
{
	sysdev_remove_file(&cpu->sysdev, &attr_crash_notes);
	sysdev_remove_file(&cpu->sysdev, &attr_online);
	sysdev_unregister(&cpu->sysdev);
	per_cpu(cpu_sys_devices, cpu->sysdev.id) = nullptr;
}

int cpu_dev_init(void)
{
	if (int err = sysdev_class_register(&cpu_sysdev_class); err)
		return err;
	// The loop carries on after a failure, so one missing file does not cost the others. The first
	// error is kept and returned, and in that case the power-saving files are not created.
	int first = 0;
	for (auto &a : cpu_class_attrs)
		if (int err = sysdev_class_create_file(&cpu_sysdev_class, &a); err && !first)
			first = err;
	if (first)
		return first;
	return sched_create_power_savings_files(&cpu_sysdev_class);
}

int topology_sysfs_init(void)
{
	int cpu;
	// Processors that are up by now get no prepare event any more, so their directories are made
	// here.
	for_each_online_cpu(cpu)
		(void)topology_add_dev(cpu);
	return register_cpu_notifier(&topology_cpu_notifier);
}

EXTERN_C_END

device_initcall(topology_sysfs_init);
