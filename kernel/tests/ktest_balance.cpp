// Load balancing on the machine it boots on: CPU-bound threads piled on
// one CPU spread over the others, two real-time spinners started on one
// CPU end up on two, isolated CPUs are never used by balancing, and the
// topology maps the domains come from agree. With one CPU online there is
// nothing to balance and the cases say so.
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/string.h>
#include <quarn/kernel.h>
#include <asm/processor.h>
#include <asm/topology.h>
#include "../sched_rq.h"

namespace {

struct spinner {
	struct task_struct *task;
	unsigned long spin_until; // jiffies; 0 spins until told to stop
	volatile int stop;
	volatile unsigned long runs;
	volatile unsigned long ran_on; // CPUs it was seen on
};

int spin(void *data)
{
	auto *s = static_cast<spinner *>(data);
	while (!s->stop && (!s->spin_until || time_before(jiffies, s->spin_until))) {
		__atomic_or_fetch(&s->ran_on, 1ul << smp_processor_id(), __ATOMIC_RELAXED);
		s->runs = s->runs + 1;
		cond_resched();
	}
	ktest_wait_until_stopped();
	return 0;
}

bool start(struct ktest *t, spinner *s, int n, int policy, int prio)
{
	for (int i = 0; i < n; i++) {
		s[i].task = kthread_create(spin, &s[i], "spinner/%d", i);
		if (IS_ERR(s[i].task)) {
			ktest_fail(t, __FILE__, __LINE__, "no spinner thread: %ld", PTR_ERR(s[i].task));
			for (int j = 0; j < i; j++)
				(void)kthread_stop(s[j].task); // they never ran
			return false;
		}
		// Not bound for good: the cases widen the affinity later.
		cpumask_t cpu0 = cpumask_of_cpu(0);
		KEXPECT_EQ(t, set_cpus_allowed_ptr(s[i].task, &cpu0), 0);
		struct sched_param param = {prio};
		KEXPECT_EQ(t, sched_setscheduler_nocheck(s[i].task, policy, &param), 0);
	}
	return true;
}

void stop_all(spinner *s, int n)
{
	for (int i = 0; i < n; i++)
		s[i].stop = 1;
	for (int i = 0; i < n; i++)
		(void)kthread_stop(s[i].task); // the spinners return 0
}

cpumask_t balanced_cpus()
{
	cpumask_t m;
	cpus_andnot(m, cpu_online_map, cpu_isolated_map);
	return m;
}

void cpu_bound_threads_spread(struct ktest *t)
{
	cpumask_t cpus = balanced_cpus();
	int ncpus = cpus_weight(cpus);
	if (ncpus < 2) {
		printk(KERN_INFO "ktest: balance: one CPU to balance, nothing to spread\n");
		return;
	}
	constexpr int n = 8;
	static spinner s[n];
	for (auto &x : s)
		x = {};
	if (!start(t, s, n, POLICY_NORMAL, 0))
		return;
	for (auto &x : s)
		wake_up_process(x.task);
	msleep(50);
	// All on CPU 0 until now; from here on they may go anywhere.
	for (auto &x : s) {
		KEXPECT_EQ(t, x.ran_on & ~1ul, 0);
		KEXPECT_EQ(t, set_cpus_allowed_ptr(x.task, &cpu_possible_map), 0);
		x.ran_on = 0;
	}
	msleep(2000);
	int per_cpu[NR_CPUS] = {};
	for (auto &x : s)
		per_cpu[task_cpu(x.task)]++;
	int cpu, low = n / ncpus - 1, high = (n + ncpus - 1) / ncpus + 1;
	for_each_cpu_mask(cpu, cpus) {
		if (per_cpu[cpu] < low || per_cpu[cpu] > high)
			ktest_fail(t, __FILE__, __LINE__, "CPU%d runs %d of %d threads", cpu, per_cpu[cpu], n);
	}
	for (auto &x : s)
		KEXPECT_EQ(t, x.ran_on & cpu_isolated_map.bits[0], 0);
	stop_all(s, n);
}

void realtime_spinners_use_two_cpus(struct ktest *t)
{
	cpumask_t cpus = balanced_cpus();
	if (cpus_weight(cpus) < 2) {
		printk(KERN_INFO "ktest: balance: one CPU to balance, no real-time push\n");
		return;
	}
	// This thread watches from the last CPU, out of the spinners' way.
	int last = 0, cpu;
	for_each_cpu_mask(cpu, cpus)
		last = cpu;
	cpumask_t me = cpumask_of_cpu(last);
	cpumask_t saved = current->cpus_allowed;
	KEXPECT_EQ(t, set_cpus_allowed_ptr(current, &me), 0);

	constexpr int n = 2;
	static spinner s[n];
	for (auto &x : s)
		x = {.spin_until = jiffies + msecs_to_jiffies(400)};
	if (!start(t, s, n, POLICY_FIFO, 50))
		return;
	for (auto &x : s) {
		KEXPECT_EQ(t, set_cpus_allowed_ptr(x.task, &cpu_possible_map), 0);
		KEXPECT_EQ(t, task_cpu(x.task), 0);
	}
	for (auto &x : s)
		wake_up_process(x.task);
	msleep(100);
	KEXPECT(t, s[0].runs && s[1].runs);
	KEXPECT(t, task_cpu(s[0].task) != task_cpu(s[1].task));
	KEXPECT_EQ(t, (s[0].ran_on | s[1].ran_on) & cpu_isolated_map.bits[0], 0);
	stop_all(s, n);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(current, &saved), 0);
}

// An isolated CPU has no domains; every other online one has, when there
// is anything to balance with.
void isolated_cpus_have_no_domains(struct ktest *t)
{
	bool alone = cpus_weight(balanced_cpus()) < 2;
	int cpu;
	for_each_online_cpu(cpu) {
		bool isolated = cpu_isset(cpu, cpu_isolated_map);
		bool has = __atomic_load_n(&cpu_rq(cpu)->domain, __ATOMIC_ACQUIRE) != nullptr;
		if (has != (!isolated && !alone))
			ktest_fail(t, __FILE__, __LINE__, "CPU%d: isolated %d, domains %d", cpu, isolated, has);
	}
}

// /proc/schedstat lists, under each balanced CPU's line, one line per
// level of its domains, from domain0; an isolated CPU has none.
void schedstat_lists_each_cpus_domains(struct ktest *t)
{
	static char text[32768];
	struct seq_file m = {};
	m.buf = text;
	m.size = sizeof(text);
	KEXPECT_EQ(t, show_schedstat(&m, nullptr), 0);
	text[m.count < sizeof(text) ? m.count : sizeof(text) - 1] = 0;
	bool alone = cpus_weight(balanced_cpus()) < 2;
	int cpu;
	for_each_online_cpu(cpu) {
		char head[16];
		snprintf(head, sizeof(head), "\ncpu%d ", cpu);
		const char *line = strstr(text, head);
		KEXPECT(t, line != nullptr);
		if (!line)
			continue;
		const char *next = strchr(line + 1, '\n');
		bool has = next && !strncmp(next + 1, "domain0 ", 8);
		if (has != (!cpu_isset(cpu, cpu_isolated_map) && !alone))
			ktest_fail(t, __FILE__, __LINE__, "CPU%d: domain lines %d", cpu, has);
	}
}

int wait_for_stop(void *)
{
	ktest_wait_until_stopped();
	return 0;
}

// Waking a thread bound to another CPU counts a remote wake-up in the
// waker's closest domain that holds that CPU.
void remote_wakeup_counted_in_wakers_domain(struct ktest *t)
{
	cpumask_t cpus = balanced_cpus();
	if (cpus_weight(cpus) < 2)
		return;
	int me = first_cpu(cpus), other = next_cpu(me, cpus);
	cpumask_t saved = current->cpus_allowed, only = cpumask_of_cpu(me);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(current, &only), 0);
	struct task_struct *p = kthread_create(wait_for_stop, nullptr, "remote_wakee");
	if (IS_ERR(p)) {
		ktest_fail(t, __FILE__, __LINE__, "no thread: %ld", PTR_ERR(p));
		(void)set_cpus_allowed_ptr(current, &saved);
		return;
	}
	kthread_bind(p, (unsigned int)other);
	struct sched_domain *sd, *closest = nullptr;
	for_each_domain(me, sd) {
		if (cpu_isset(other, sd->span)) {
			closest = sd;
			break;
		}
	}
	KEXPECT(t, closest != nullptr);
	u32 before = closest ? closest->ttwu_wake_remote : 0;
	KEXPECT_EQ(t, wake_up_process(p), 1);
	if (closest && closest->ttwu_wake_remote == before)
		ktest_fail(t, __FILE__, __LINE__, "CPU%d waking on CPU%d: not counted", me, other);
	(void)kthread_stop(p);
	(void)set_cpus_allowed_ptr(current, &saved);
}

// Every CPU is in its own maps, both relations are symmetric, a core's
// threads share its package, and each CPU counts the cores of its package.
void topology_maps_agree(struct ktest *t)
{
	int a, b;
	for_each_online_cpu(a) {
		const cpumask_t &sib = per_cpu(cpu_sibling_map, a), &core = per_cpu(cpu_core_map, a);
		if (!cpu_isset(a, sib) || !cpus_subset(sib, core) || !cpu_isset(a, sibling_setup_mask))
			ktest_fail(t, __FILE__, __LINE__, "CPU%d: siblings %lx, core %lx", a, sib.bits[0],
				   core.bits[0]);
		int cores = 0;
		for_each_cpu_mask(b, core) {
			if (!cpu_isset(a, per_cpu(cpu_core_map, b)) ||
			    cpu_isset(a, per_cpu(cpu_sibling_map, b)) != cpu_isset(b, sib))
				ktest_fail(t, __FILE__, __LINE__, "CPU%d and CPU%d disagree", a, b);
			if (first_cpu(per_cpu(cpu_sibling_map, b)) == b)
				cores++;
		}
		if (cpu_data(a).booted_cores != cores)
			ktest_fail(t, __FILE__, __LINE__, "CPU%d: %d cores booted, %d in its package", a,
				   cpu_data(a).booted_cores, cores);
	}
}

} // namespace

KTEST_SUITE(balance, "balance", KTEST_LATE, {"cpu_bound_threads_spread", cpu_bound_threads_spread},
	    {"realtime_spinners_use_two_cpus", realtime_spinners_use_two_cpus},
	    {"isolated_cpus_have_no_domains", isolated_cpus_have_no_domains},
	    {"topology_maps_agree", topology_maps_agree},
	    {"schedstat_lists_each_cpus_domains", schedstat_lists_each_cpus_domains},
	    {"remote_wakeup_counted_in_wakers_domain", remote_wakeup_counted_in_wakers_domain});
