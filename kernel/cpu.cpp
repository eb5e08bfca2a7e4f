// Processor hot-plug: the CPU notifier chain, the sequence of bringing a
// processor up and taking it down, and the reader-writer lock between
// hot-plug and code that needs a stable online map.
//
// Lock order: cpu_add_remove_lock, then cpu_hotplug.lock; the chain is
// called with both held (CPU_POST_DEAD with the first only).
#include <quarn/cpu.h>
#include <quarn/bug.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/stop_machine.h>


static DEFINE_MUTEX(cpu_add_remove_lock);
// Changed and walked under cpu_add_remove_lock only.
static RAW_NOTIFIER_HEAD(cpu_chain);

static struct {
	struct task_struct *active_writer; // the task in a transition
	struct mutex lock; // held by the writer for the whole transition
	// under lock:
	int refcount; // readers inside
} cpu_hotplug = {nullptr, __MUTEX_INITIALIZER(cpu_hotplug.lock), 0};

extern "C" void __init cpu_hotplug_init(void)
{
	cpu_hotplug.active_writer = nullptr;
	mutex_init(&cpu_hotplug.lock);
	cpu_hotplug.refcount = 0;
}

extern "C" void get_online_cpus(void)
{
	might_sleep();
	if (cpu_hotplug.active_writer == current)
		return;
	mutex_lock(&cpu_hotplug.lock);
	cpu_hotplug.refcount++;
	mutex_unlock(&cpu_hotplug.lock);
}
EXPORT_SYMBOL_GPL(get_online_cpus);

extern "C" void put_online_cpus(void)
{
	if (cpu_hotplug.active_writer == current)
		return;
	mutex_lock(&cpu_hotplug.lock);
	if (--cpu_hotplug.refcount == 0 && unlikely(cpu_hotplug.active_writer != nullptr))
		wake_up_process(cpu_hotplug.active_writer);
	mutex_unlock(&cpu_hotplug.lock);
}
EXPORT_SYMBOL_GPL(put_online_cpus);

extern "C" void cpu_maps_update_begin(void) { mutex_lock(&cpu_add_remove_lock); }
extern "C" void cpu_maps_update_done(void) { mutex_unlock(&cpu_add_remove_lock); }

// Returns with cpu_hotplug.lock held and no reader inside; new readers
// wait on the lock until cpu_hotplug_done.
extern "C" void cpu_hotplug_begin(void)
{
	cpu_hotplug.active_writer = current;
	for (;;) {
		mutex_lock(&cpu_hotplug.lock);
		if (likely(cpu_hotplug.refcount == 0))
			break;
		// The last reader's wake-up comes under the lock, after this.
		__set_current_state(TASK_UNINTERRUPTIBLE);
		mutex_unlock(&cpu_hotplug.lock);
		schedule();
	}
}

extern "C" void cpu_hotplug_done(void)
{
	cpu_hotplug.active_writer = nullptr;
	mutex_unlock(&cpu_hotplug.lock);
}

extern "C" int register_cpu_notifier(struct notifier_block *nb)
{
	cpu_maps_update_begin();
	int ret = raw_notifier_chain_register(&cpu_chain, nb);
	cpu_maps_update_done();
	return ret;
}
EXPORT_SYMBOL(register_cpu_notifier);

extern "C" void unregister_cpu_notifier(struct notifier_block *nb)
{
	cpu_maps_update_begin();
	if (raw_notifier_chain_unregister(&cpu_chain, nb) < 0)
		WARN_ON(1);
	cpu_maps_update_done();
}
EXPORT_SYMBOL(unregister_cpu_notifier);

static inline void *hcpu_of(unsigned int cpu) { return (void *)(unsigned long)cpu; }

static int _cpu_up(unsigned int cpu)
{
	void *hcpu = hcpu_of(cpu);
	int nr_calls = 0;
	int ret;

	if (cpu_online(cpu) || !cpu_present(cpu))
		return -EINVAL;

	cpu_hotplug_begin();
	ret = __raw_notifier_call_chain(&cpu_chain, CPU_UP_PREPARE, hcpu, -1, &nr_calls);
	if (ret == NOTIFY_BAD) {
		// The callback that refused is not told to cancel.
		nr_calls--;
		printk("%s: attempt to bring up CPU %u failed\n", "_cpu_up", cpu);
		ret = -EINVAL;
		goto out_notify;
	}

	ret = __cpu_up(cpu);
	if (ret != 0)
		goto out_notify;
	BUG_ON(!cpu_online(cpu));
	cpu_set(cpu, cpu_active_map);
	raw_notifier_call_chain(&cpu_chain, CPU_ONLINE, hcpu);

out_notify:
	if (ret != 0)
		__raw_notifier_call_chain(&cpu_chain, CPU_UP_CANCELED, hcpu, nr_calls, nullptr);
	cpu_hotplug_done();
	return ret;
}

extern "C" int cpu_up(unsigned int cpu)
{
	if (cpu >= NR_CPUS || !cpu_possible(cpu)) {
		printk(KERN_ERR "can't online cpu %d because it is not configured as may-hotadd at boot time\n",
		       cpu);
		printk(KERN_ERR "please check additional_cpus= boot parameter\n");
		return -EINVAL;
	}
	cpu_maps_update_begin();
	int err = _cpu_up(cpu);
	cpu_maps_update_done();
	return err;
}

struct take_cpu_down_param {
	unsigned long mod;
	void *hcpu;
};

// On the dying processor, with every processor stopped and interrupts off.
static int take_cpu_down(void *arg)
{
	struct take_cpu_down_param *param = (struct take_cpu_down_param *)arg;

	raw_notifier_call_chain(&cpu_chain, CPU_DYING | param->mod, param->hcpu);
	int err = __cpu_disable();
	if (err < 0)
		return err;
	sched_idle_next();
	return 0;
}

// Tasks still recorded on the dead processor that have run at all.
static void check_for_tasks(unsigned int cpu)
{
	struct task_struct *p;

	read_lock(&tasklist_lock);
	for_each_process(p) {
		if (task_cpu(p) == (int)cpu && (p->utime != 0 || p->stime != 0))
			printk(KERN_WARNING "Task %s (pid = %d) is on cpu %d\t\t\t\t(state = %ld, flags = %x) \n",
			       p->comm, p->pid, cpu, p->state, p->flags);
	}
	read_unlock(&tasklist_lock);
}

static int _cpu_down(unsigned int cpu)
{
	void *hcpu = hcpu_of(cpu);
	struct take_cpu_down_param tcd_param = {0, hcpu};
	cpumask_t old_allowed, others;
	int nr_calls = 0;
	int err;

	// An offline processor is never the last one online.
	if (!cpu_online(cpu))
		return -EINVAL;
	if (num_online_cpus() == 1)
		return -EBUSY;

	cpu_hotplug_begin();
	err = __raw_notifier_call_chain(&cpu_chain, CPU_DOWN_PREPARE, hcpu, -1, &nr_calls);
	if (err == NOTIFY_BAD) {
		nr_calls--;
		__raw_notifier_call_chain(&cpu_chain, CPU_DOWN_FAILED, hcpu, nr_calls, nullptr);
		printk("%s: attempt to take down CPU %u failed\n", "_cpu_down", cpu);
		err = -EINVAL;
		goto out_release;
	}

	// The caller itself must leave the processor going down.
	old_allowed = current->cpus_allowed;
	cpus_setall(others);
	cpu_clear(cpu, others);
	(void)set_cpus_allowed_ptr(current, &others); // another one is online and stays so: cannot fail

	{
		cpumask_t only = cpumask_of_cpu(cpu);
		err = __stop_machine(take_cpu_down, &tcd_param, &only);
	}
	if (err) {
		BUG_ON(raw_notifier_call_chain(&cpu_chain, CPU_DOWN_FAILED, hcpu) == NOTIFY_BAD);
		goto out_allowed;
	}
	BUG_ON(cpu_online(cpu));

	// Wait for the processor to reach its idle task before it is finished.
	while (!idle_cpu((int)cpu))
		yield();
	__cpu_die(cpu);

	BUG_ON(raw_notifier_call_chain(&cpu_chain, CPU_DEAD, hcpu) == NOTIFY_BAD);
	check_for_tasks(cpu);

out_allowed:
	(void)set_cpus_allowed_ptr(current, &old_allowed); // if none is left, it stays put
out_release:
	cpu_hotplug_done();
	if (!err)
		BUG_ON(raw_notifier_call_chain(&cpu_chain, CPU_POST_DEAD, hcpu) == NOTIFY_BAD);
	return err;
}

extern "C" int cpu_down(unsigned int cpu)
{
	if (cpu >= NR_CPUS)
		return -EINVAL;

	cpu_maps_update_begin();
	cpu_clear((int)cpu, cpu_active_map);
	// No scheduler path may still be using the old active map.
	synchronize_rcu();
	int err = _cpu_down(cpu);
	if (cpu_online(cpu))
		cpu_set((int)cpu, cpu_active_map);
	cpu_maps_update_done();
	return err;
}
EXPORT_SYMBOL(cpu_down);
