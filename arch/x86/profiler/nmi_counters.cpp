// Counter mode: every processor's counters programmed from the settings,
// their overflow delivered as an NMI and recorded as a sample with the
// counter's index as its event.
#include "counter_model.h"
#include <asm/apicdef.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/notifier.h>
#include <quarn/profiler.h>
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/sysdev.h>
#include <asm/apic.h>
#include <asm/pda.h>
#include <asm/perfctr.h>
#include <asm/traps.h>

namespace {

// Runs counter mode on top of whichever counter_model was installed, through the hooks it places
// in prof_driver. Preparing allocates a slot table per processor, claims the registers once,
// copies the addresses to the other tables, then saves and programs the registers by cross calls;
// beginning and ending only arm and disarm. Overflows come back through the die notifier, which
// hands them to the model. Teardown restores the saved values before it releases the registers and
// frees the tables, and counters_prepared tells the hotplug and resume paths whether arming makes
// sense.
constexpr int max_cpus = 64;

struct counter_model *model;
struct msr_set cpu_msrs[max_cpus];
u32 saved_lvtpc[max_cpus];
bool counters_prepared;

// The pointers are cleared after freeing, so this also works on a table that alloc_msrs filled
// only in part, and a later call finds nothing to free twice.
void free_msrs()
{
	for (struct msr_set &set : cpu_msrs) {
		kfree(set.counter_slots);
		kfree(set.control_slots);
		set.counter_slots = set.control_slots = nullptr;
	}
}

int alloc_msrs()
{
	int cpu;
	for_each_possible_cpu(cpu) {
		if (cpu >= max_cpus)
			break;
		struct msr_set &set = cpu_msrs[cpu];
		// Zeroed memory matters: address 0 marks a slot as unclaimed, and the save and restore
		// loops skip it.
		set.counter_slots = (struct msr_slot *)kcalloc(model->counter_count, sizeof(struct msr_slot), GFP_KERNEL);
		set.control_slots = (struct msr_slot *)kcalloc(model->control_count, sizeof(struct msr_slot), GFP_KERNEL);
		if (!set.counter_slots || !set.control_slots) {
			free_msrs();
			return -ENOMEM;
		}
	}
	return 0;
}

struct msr_set *my_msrs() { return &cpu_msrs[smp_processor_id()]; }

void save_slots(struct msr_slot *slots, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		if (slots[i].address)
			msr_read(slots[i].address, &slots[i].saved_low, &slots[i].saved_high);
}

void restore_slots(const struct msr_slot *slots, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		if (slots[i].address)
			msr_write(slots[i].address, slots[i].saved_low, slots[i].saved_high);
}

// Runs on all processors in a cross call of its own, finished before setup_cpu starts anywhere. In
// a single pass, one hyper-thread could save registers its sibling had already reprogrammed.
void save_registers(void *)
{
	struct msr_set *set = my_msrs();
	save_slots(set->counter_slots, model->counter_count);
	save_slots(set->control_slots, model->control_count);
}

void setup_cpu(void *)
{
	{
		// Processors run this at the same time, yet a model's program step may write state they
		// share, such as p4_reload, so they take turns.
		irqs_off_guard g(profs_lock);
		model->program(my_msrs());
	}
	int cpu = smp_processor_id();
	saved_lvtpc[cpu] = prof_msr->apic_read(APIC_LVTPC);
	// From here an overflow arrives as an NMI. The notifier is already registered, and the P4
	// model's counters stay off until arm_cpu.
	prof_msr->apic_write(APIC_LVTPC, APIC_DM_NMI);
}

void shutdown_cpu(void *)
{
	int cpu = smp_processor_id();
	struct msr_set *set = my_msrs();
	// Masked while the counters go back, so a last overflow raises no error.
	u32 err = prof_msr->apic_read(APIC_LVTERR);
	prof_msr->apic_write(APIC_LVTERR, err | APIC_LVT_MASKED);
	// The saved entry may hold fixed delivery with vector 0, which the APIC reports as an illegal
	// vector. The error entry is masked around this one write and put back right after it.
	prof_msr->apic_write(APIC_LVTPC, saved_lvtpc[cpu]);
	prof_msr->apic_write(APIC_LVTERR, err);
	// Control registers go back before the counters.
	restore_slots(set->control_slots, model->control_count);
	restore_slots(set->counter_slots, model->counter_count);
}

void arm_cpu(void *) { model->arm(my_msrs()); }
void disarm_cpu(void *) { model->disarm(my_msrs()); }

// Other die events pass through untouched. For an NMI the model's result decides: nonzero stops
// the chain, 0 lets later handlers see it.
int nmi_overflow_notify(struct notifier_block *nb, unsigned long event, void *data)
{
	if (event != DIE_EVENT_NMI)
		return NOTIFY_DONE;
	struct die_args *args = (struct die_args *)data;
	return model->service_overflow(args->regs, my_msrs()) ? NOTIFY_STOP : NOTIFY_DONE;
}
struct notifier_block overflow_nb = {.notifier_call = nmi_overflow_notify};

void copy_slots(struct msr_set *to, const struct msr_set *from)
{
	for (unsigned i = 0; i < model->counter_count; i++)
		to->counter_slots[i] = from->counter_slots[i];
	for (unsigned i = 0; i < model->control_count; i++)
		to->control_slots[i] = from->control_slots[i];
}

int nmi_prepare()
{
	if (int err = alloc_msrs(); err)
		return err;
	if (int err = register_die_notifier(&overflow_nb); err) {
		free_msrs();
		return err;
	}
	// Claimed once, since a second reservation of the same register would be refused; the other
	// processors receive the addresses by copy.
	model->claim_registers(&cpu_msrs[0]);
	int cpu;
	for_each_possible_cpu(cpu)
		if (cpu && cpu < max_cpus)
			copy_slots(&cpu_msrs[cpu], &cpu_msrs[0]);
	(void)on_each_cpu(save_registers, nullptr, 1);
	(void)on_each_cpu(setup_cpu, nullptr, 1);
	counters_prepared = true;
	return 0;
}

void nmi_teardown()
{
	// Cleared first, so a processor coming online or a resume no longer arms counters while they
	// are being taken down.
	counters_prepared = false;
	(void)on_each_cpu(shutdown_cpu, nullptr, 1);
	(void)unregister_die_notifier(&overflow_nb);
	// Any processor's table would do, as all hold the same addresses. It must still be allocated,
	// so the tables are freed last.
	model->release_registers(my_msrs());
	free_msrs();
}

int nmi_begin()
{
	(void)on_each_cpu(arm_cpu, nullptr, 1);
	return 0;
}

void nmi_end() { (void)on_each_cpu(disarm_cpu, nullptr, 1); }

int nmi_make_files(struct super_block *sb, struct dentry *root)
{
	for (unsigned i = 0; i < model->counter_count; i++) {
		// A counter that is not available gets no directory, so the names can have gaps; a name is
		// still the index into counter_config and the event number in the samples.
		if (!avail_to_resrv_perfctr_nmi_bit(i))
			continue;
		char name[8];
		snprintf(name, sizeof(name), "%d", (int)i);
		struct dentry *dir = profs_dir(sb, root, name);
		if (!dir)
			continue;
		struct counter_setting *c = &counter_config[i];
		(void)profs_ulong_file(sb, dir, "enabled", &c->enabled);
		(void)profs_ulong_file(sb, dir, "event", &c->event);
		(void)profs_ulong_file(sb, dir, "count", &c->count);
		(void)profs_ulong_file(sb, dir, "unit_mask", &c->unit_mask);
		(void)profs_ulong_file(sb, dir, "kernel", &c->kernel);
		(void)profs_ulong_file(sb, dir, "user", &c->user);
	}
	return 0;
}

int nmi_hotplug_notify(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	// Arming an online processor need not be waited for, but disarming is, so the counters are
	// stopped before the processor goes away. A failed removal arms them again, and a processor
	// without ring entries is not armed.
	int cpu = (int)(unsigned long)hcpu;
	bool has_ring = prof_ring(cpu)->entries;
	if ((action == CPU_ONLINE || action == CPU_DOWN_FAILED) && counters_prepared && has_ring)
		(void)smp_call_function_single(cpu, arm_cpu, nullptr, 0);
	else if (action == CPU_DOWN_PREPARE)
		(void)smp_call_function_single(cpu, disarm_cpu, nullptr, 1);
	return NOTIFY_DONE;
}
struct notifier_block hotplug_nb = {.notifier_call = nmi_hotplug_notify};

// Calls disarm_cpu directly rather than by cross call: system devices suspend when just one
// processor is still running.
int nmi_on_suspend(struct sys_device *, pm_message_t)
{
	if (counters_prepared)
		disarm_cpu(nullptr);
	return 0;
}

int nmi_on_resume(struct sys_device *)
{
	if (counters_prepared)
		arm_cpu(nullptr);
	return 0;
}

struct sysdev_class oprofile_sysclass = {
	.name = "oprofile",
	.suspend = nmi_on_suspend,
	.resume = nmi_on_resume,
};
struct sys_device oprofile_sysdev = {.id = 0, .cls = &oprofile_sysclass};
bool sysdev_class_registered, sysdev_registered;
bool counter_mode_installed;

} // namespace

// Installs counter mode with the chosen model.
extern "C" void nmi_mode_install(struct counter_model *m, const char *cpu_type)
{
	// Set before any hook is published, because they all go through this pointer.
	model = m;
	// Each registration's outcome is remembered, so sampling_exit undoes only what succeeded.
	sysdev_class_registered = !sysdev_class_register(&oprofile_sysclass);
	if (sysdev_class_registered)
		sysdev_registered = !sysdev_register(&oprofile_sysdev);
	(void)register_cpu_notifier(&hotplug_nb);
	counter_mode_installed = true;
	prof_driver.make_files = nmi_make_files;
	prof_driver.prepare = nmi_prepare;
	prof_driver.teardown = nmi_teardown;
	prof_driver.begin = nmi_begin;
	prof_driver.end = nmi_end;
	prof_driver.cpu_type = cpu_type;
}

extern "C" void sampling_exit(void)
{
	if (!counter_mode_installed)
		return;
	// The device goes before the class it belongs to.
	if (sysdev_registered)
		sysdev_unregister(&oprofile_sysdev);
	if (sysdev_class_registered)
		sysdev_class_unregister(&oprofile_sysclass);
	unregister_cpu_notifier(&hotplug_nb);
	counter_mode_installed = false;
}
