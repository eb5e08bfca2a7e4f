// The soft-lockup detector (a CPU that has not let its "watchdog/%d"
// thread run for softlockup_thresh units while its tick still comes) and
// the hung-task scan (threads in an uninterruptible sleep that were not
// switched in for hung_task_timeout_secs units), sharing one thread per
// CPU and one time base of 2^30 ns.
#include <quarn/softlockup.h>
#include <quarn/bug.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kernel_stat.h>
#include <quarn/kthread.h>
#include <quarn/module.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/sched_debug.h>
#include <quarn/spinlock.h>
#include <asm/hw_irq.h>
#include <asm/nmi.h>
#include <asm/traps.h>

extern "C" {
// In units of softlockup_timestamp. Zero or less turns the check off, and the tick then no longer
// wakes the watchdog threads either, on which the hung-task scan depends.
int softlockup_thresh = 60;
int softlockup_panic;
unsigned long sysctl_hung_task_check_count = 1024;
unsigned long sysctl_hung_task_timeout_secs = 120;
unsigned long sysctl_hung_task_warnings = 10;
}

// 0 means "not stamped": the next tick writes a fresh stamp instead of judging the old one.
static DEFINE_PER_CPU(u64, touch_stamp);
// The touch_stamp value last reported, so that one stall gives one report however many ticks see
// it.
static DEFINE_PER_CPU(u64, reported_stamp);
static DEFINE_PER_CPU(struct task_struct *, watchdog_thread);

static int hung_check_cpu = -1;
static int softlockup_saw_panic;
static int softlockup_off;
// Taken in the tick: interrupts are off wherever it is held.
static irq_spinlock_t softlockup_print_lock = __IRQ_SPIN_LOCK_UNLOCKED(softlockup_print_lock);

static int __init nosoftlockup_setup(char *str)
{
	softlockup_off = 1;
	return 1;
}
__setup("nosoftlockup", nosoftlockup_setup);

static int __init softlockup_panic_setup(char *str)
{
	softlockup_panic = (int)simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("softlockup_panic=", softlockup_panic_setup);

static int softlockup_panic_event(struct notifier_block *self, unsigned long event, void *unused)
{
	softlockup_saw_panic = 1;
	return NOTIFY_DONE;
}

static struct notifier_block panic_block = {.notifier_call = softlockup_panic_event};

extern "C" u64 softlockup_timestamp(int cpu) { return cpu_clock(cpu) >> 30; }

extern "C" void softlockup_touch_timestamp(void)
{
	int cpu = smp_processor_id();
	per_cpu(touch_stamp, cpu) = softlockup_timestamp(cpu);
}

extern "C" void touch_softlockup_watchdog(void) { __get_cpu_var(touch_stamp) = 0; }
EXPORT_SYMBOL(touch_softlockup_watchdog);

extern "C" void touch_all_softlockup_watchdogs(void)
{
	int cpu;
	for_each_online_cpu(cpu)
		per_cpu(touch_stamp, cpu) = 0;
}
EXPORT_SYMBOL(touch_all_softlockup_watchdogs);

extern "C" void softlockup_check_tick(void)
{
	int cpu = smp_processor_id();
	u64 t = per_cpu(touch_stamp, cpu);
	if (!per_cpu(watchdog_thread, cpu) || softlockup_thresh <= 0) {
		// Held at 0, so switching the check on starts from a fresh stamp.
		if (t)
			per_cpu(touch_stamp, cpu) = 0;
		return;
	}
	if (!t) {
		softlockup_touch_timestamp();
		return;
	}
	if (per_cpu(reported_stamp, cpu) == t || softlockup_saw_panic)
		return;
	if (system_state != SYSTEM_RUNNING) {
		softlockup_touch_timestamp();
		return;
	}
	u64 now = softlockup_timestamp(cpu);
	// With the default 60 and a stamp of 1000, the thread is woken from 1031 on and the report
	// comes at 1061. A thread that gets to run in between writes a new stamp.
	if (now > t + softlockup_thresh / 2)
		(void)wake_up_process(per_cpu(watchdog_thread, cpu));
	if (now <= t + (u64)softlockup_thresh)
		return;
	// Stays equal to t until the thread or a touch renews the stamp, which arms the next report.
	per_cpu(reported_stamp, cpu) = t;
	{
		spin_lock_guard<irq_mode::irqs_off> g(softlockup_print_lock);
		printk(KERN_ERR "BUG: soft lockup - CPU#%d stuck for %lus! [%s:%d]\n", cpu, (unsigned long)(now - t),
		       current->comm, current->pid);
		print_modules();
		if (struct entry_regs *regs = get_irq_regs())
			show_regs(regs);
		else
			dump_stack();
	}
	// The print lock is released by now, so panic() does not run with it held.
	if (softlockup_panic)
		panic("softlockup: hung tasks");
}

// Judges a sleeper by what earlier scans left in the task. A changed switch count or a zero
// timestamp only sets a new baseline. With a timeout of 120, a task first seen at 1000 passes a
// scan at 1100 and is reported by one at 1120 or later.
static void check_hung_task(struct task_struct *t, u64 now)
{
	u64 switches = t->nr_voluntary_switches + t->nr_involuntary_switches;
	if (switches != t->last_switch_count || !t->last_switch_timestamp) {
		t->last_switch_count = switches;
		t->last_switch_timestamp = now;
		return;
	}
	if (now - t->last_switch_timestamp < sysctl_hung_task_timeout_secs)
		return;
	if (!sysctl_hung_task_warnings)
		return;
	sysctl_hung_task_warnings--;
	printk(KERN_ERR "INFO: task %s:%d blocked for more than %ld seconds.\n", t->comm, t->pid,
	       (long)sysctl_hung_task_timeout_secs);
	printk(KERN_ERR "\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.\n");
	sched_show_task(t);
	// Restarts the wait, so a task that stays blocked is reported again only after another full
	// timeout, while warnings remain.
	t->last_switch_timestamp = now;
	touch_nmi_watchdog();
	if (softlockup_panic)
		panic("softlockup: blocked tasks");
}

static void check_hung_uninterruptible_tasks(int this_cpu)
{
	u64 now = softlockup_timestamp(this_cpu);
	unsigned int budget = (unsigned int)sysctl_hung_task_check_count;
	if ((taint_flags & TAINT_DIE) || softlockup_saw_panic)
		return;
	read_lock(&tasklist_lock);
	struct task_struct *g, *t;
	for_each_process(g) {
		t = g;
		do {
			// The decrement comes before the test, so 1024 lets 1023 threads be looked at, and 0
			// wraps round to a practically unlimited budget. The budget limits how long
			// tasklist_lock is held.
			if (!--budget)
				goto unlock;
			if (t->state == TASK_UNINTERRUPTIBLE && !(t->flags & PF_FROZEN))
				check_hung_task(t, now);
		} while_each_thread(g, t);
	}
unlock:
	read_unlock(&tasklist_lock);
}

static int lockup_watchdog_thread(void *data)
{
	long cpu = (long)data;
	struct sched_param param = {.sched_priority = MAX_RT_PRIO - 1};
	(void)sched_setscheduler(current, POLICY_FIFO, &param);
	softlockup_touch_timestamp();
	// The state is set before kthread_should_stop is tested: a wake-up that arrives between the
	// test and schedule() makes the task runnable again, so schedule() does not sleep through a
	// stop request.
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		softlockup_touch_timestamp();
		schedule();
		if (kthread_should_stop())
			break;
		if (cpu == hung_check_cpu && sysctl_hung_task_timeout_secs)
			check_hung_uninterruptible_tasks((int)cpu);
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

extern "C" int softlockup_cpu_event(struct notifier_block *block, unsigned long event, void *hcpu)
{
	long cpu = (long)hcpu;
	switch (event) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE | CPU_TASKS_FROZEN: {
		BUG_ON(per_cpu(watchdog_thread, cpu));
		struct task_struct *p = kthread_create(lockup_watchdog_thread, hcpu, "watchdog/%d", (int)cpu);
		if (IS_ERR(p)) {
			printk(KERN_ERR "watchdog for %i failed\n", (int)cpu);
			return NOTIFY_BAD;
		}
		// A stamp left from an earlier time online would look like a long stall.
		per_cpu(touch_stamp, cpu) = 0;
		per_cpu(watchdog_thread, cpu) = p;
		kthread_bind(p, cpu);
		break;
	}
	case CPU_ONLINE:
	case CPU_ONLINE | CPU_TASKS_FROZEN:
		hung_check_cpu = any_online_cpu(cpu_online_map);
		(void)wake_up_process(per_cpu(watchdog_thread, cpu));
		break;
	case CPU_DOWN_PREPARE:
	case CPU_DOWN_PREPARE | CPU_TASKS_FROZEN:
		// The CPU going down is still in cpu_online_map here, so it is cleared from a copy before
		// another scanner is chosen.
		if (cpu == hung_check_cpu) {
			cpumask_t others = cpu_online_map;
			cpu_clear(cpu, others);
			hung_check_cpu = any_online_cpu(others);
		}
		break;
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED | CPU_TASKS_FROZEN:
		if (!per_cpu(watchdog_thread, cpu))
			break;
		// Somewhere to run to its end.
		kthread_bind(per_cpu(watchdog_thread, cpu), any_online_cpu(cpu_online_map));
		[[fallthrough]];
	case CPU_DEAD:
	case CPU_DEAD | CPU_TASKS_FROZEN: {
		struct task_struct *p = per_cpu(watchdog_thread, cpu);
		// Cleared before the stop, so that the tick no longer finds the thread once it is told to
		// exit, and the BUG_ON in CPU_UP_PREPARE holds when the CPU comes back.
		per_cpu(watchdog_thread, cpu) = nullptr;
		if (p)
			kthread_stop(p);
		break;
	}
	}
	return NOTIFY_OK;
}

static struct notifier_block cpu_nfb = {.notifier_call = softlockup_cpu_event};

static int __init spawn_softlockup_task(void)
{
	if (softlockup_off)
		return 0;
	// The boot CPU is already up, so its two events are played by hand before the notifier is
	// registered for the CPUs that come later.
	void *cpu = (void *)(long)smp_processor_id();
	int err = softlockup_cpu_event(&cpu_nfb, CPU_UP_PREPARE, cpu);
	BUG_ON(err == NOTIFY_BAD);
	(void)softlockup_cpu_event(&cpu_nfb, CPU_ONLINE, cpu);
	(void)register_cpu_notifier(&cpu_nfb); // cannot fail
	(void)atomic_notifier_chain_register(&panic_notifier_list, &panic_block);
	return 0;
}
pre_smp_initcall(spawn_softlockup_task);
