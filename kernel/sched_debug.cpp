// The scheduler's debug texts: /proc/sched_debug (also printed by the task
// dump), the per-process "sched" file and its reset, and the task dump.
#include <quarn/cpumask.h>
#include <quarn/jiffies.h>
#include <quarn/kernel_stat.h>
#include <quarn/kernel.h>
#include <quarn/ktime.h>
#include <quarn/printk.h>
#include <quarn/rbtree.h>
#include <quarn/sched.h>
#include <quarn/sched_debug.h>
#include <quarn/seq_file.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/utsname.h>
#include <asm/nmi.h>
#include <asm/traps.h>
#include <asm/tsc.h>
#include "sched_rq.h"

namespace {

// One sink for both destinations: a sequence file, or the console when
// the file is null.
__attribute__((format(printf, 2, 3))) void out(struct seq_file *m, const char *fmt, ...)
{
	// The arguments are read by just one of the two printers, so a single va_start and va_end pair
	// serves both.
	va_list args;
	va_start(args, fmt);
	if (m)
		seq_vprintf(m, fmt, args);
	else
		vprintk(fmt, args);
	va_end(args);
}

// Nanoseconds as whole milliseconds (signed, towards zero) and the rest.
struct ms_pair {
	// ms carries the sign, while rest lies between 0 and 999999, ready to be printed with %06ld
	// after the point.
	long long ms;
	long rest;
};
// The remainder takes the sign of ns, so it is negated for negative input; otherwise a second
// minus sign would land after the decimal point. For example, -2500000 gives ms -2 and rest
// 500000, printed as -2.500000.
ms_pair split_ns(long long ns)
{
	long long rest = ns % 1000000;
	return {ns / 1000000, (long)(rest < 0 ? -rest : rest)};
}

void pair_line(struct seq_file *m, const char *name, long long ns)
{
	ms_pair p = split_ns(ns);
	out(m, "  .%-30s: %lld.%06ld\n", name, p.ms, p.rest);
}

void num_line(struct seq_file *m, const char *name, long long v) { out(m, "  .%-30s: %lld\n", name, v); }

// One row of the task table. R marks the task rq->curr points to at this moment; the run-queue
// lock is not taken here, so the row is a snapshot that may already be out of date.
void print_task(struct seq_file *m, struct rq *rq, struct task_struct *p)
{
	out(m, "%c", rq->curr == p ? 'R' : ' ');
	// vruntime fills two columns: the tree key here and the exec-runtime one further on.
	ms_pair key = split_ns((long long)p->se.vruntime);
	out(m, "%15s %5d %9lld.%06ld %9lld %5d ", p->comm, p->pid, key.ms, key.rest,
	    (long long)(p->nr_voluntary_switches + p->nr_involuntary_switches), p->prio);
	ms_pair v = split_ns((long long)p->se.vruntime), run = split_ns((long long)p->se.sum_exec_runtime),
		sleep = split_ns((long long)p->se.sum_sleep_runtime);
	out(m, "%9lld.%06ld %9lld.%06ld %9lld.%06ld", v.ms, v.rest, run.ms, run.rest, sleep.ms, sleep.rest);
	out(m, "\n");
}

// Goes through all threads of the system and keeps those queued on this CPU, so the full walk is
// repeated for each CPU that print_cpu reports.
void print_rq_tasks(struct seq_file *m, struct rq *rq, int cpu)
{
	out(m, "\nrunnable tasks:\n            task   PID         tree-key  switches  prio     exec-runtime         "
	       "sum-exec        sum-sleep\n");
	out(m, "------------------------------------------------------------------------------------------------------"
	       "----\n");
	unsigned long flags;
	// Keeps the process and thread lists stable during the walk. It does not stop tasks from being
	// queued, dequeued or migrated, so on_rq and task_cpu are only momentary answers.
	read_lock_irqsave(&tasklist_lock, flags);
	struct task_struct *g, *p;
	for_each_process(g) {
		// The outer loop yields thread group leaders; the inner one starts at the leader and goes
		// round its threads until it is back at g.
		p = g;
		do {
			if (p->se.on_rq && task_cpu(p) == cpu)
				print_task(m, rq, p);
		} while_each_thread(g, p);
	}
	read_unlock_irqrestore(&tasklist_lock, flags);
}

void print_cfs_rq(struct seq_file *m, int cpu, struct rq *rq)
{
	struct cfs_rq *cfs = &rq->cfs;
	out(m, "\ncfs_rq[%d]:\n", cpu);
	pair_line(m, "exec_clock", (long long)cfs->exec_clock);
	// -1 stands for an empty tree. With nothing queued both ends stay -1 and the spread comes out
	// as 0, as it does for a single entity, which is both ends at once.
	long long min_vr = -1, max_vr = -1;
	unsigned long flags;
	// The tree nodes could be unlinked while they are being followed, so both ends and
	// min_vruntime are copied under the lock. Printing waits until after the unlock, so slow
	// output does not hold up the run queue; the counters further down are read without it.
	spin_lock_irqsave(&rq->lock, flags);
	if (cfs->leftmost)
		min_vr = (long long)rb_entry(cfs->leftmost, struct sched_entity, tree_node)->vruntime;
	if (struct rb_node *last = rb_last(&cfs->timeline))
		max_vr = (long long)rb_entry(last, struct sched_entity, tree_node)->vruntime;
	long long min_vruntime = (long long)cfs->min_vruntime;
	spin_unlock_irqrestore(&rq->lock, flags);
	// Read without CPU 0's lock. spread0 is signed: a queue at 5 ms against 7 ms on CPU 0 shows
	// -2.000000.
	long long cpu0_min = (long long)cpu_rq(0)->cfs.min_vruntime;
	pair_line(m, "MIN_vruntime", min_vr);
	pair_line(m, "min_vruntime", min_vruntime);
	pair_line(m, "max_vruntime", max_vr);
	pair_line(m, "spread", max_vr - min_vr);
	pair_line(m, "spread0", min_vruntime - cpu0_min);
	out(m, "  .%-30s: %ld\n", "nr_running", (long)cfs->nr_running);
	out(m, "  .%-30s: %ld\n", "load", (long)cfs->load.weight);
	const struct {
		const char *name;
		u32 v;
	} counters[] = {
		{"yld_exp_empty", rq->yld_exp_empty}, {"yld_act_empty", rq->yld_act_empty},
		{"yld_both_empty", rq->yld_both_empty}, {"yld_count", rq->yld_count},
		{"sched_switch", rq->sched_switch}, {"sched_count", rq->sched_count},
		{"sched_goidle", rq->sched_goidle}, {"ttwu_count", rq->ttwu_count},
		{"ttwu_local", rq->ttwu_local}, {"bkl_count", rq->bkl_count},
	};
	for (const auto &c : counters)
		out(m, "  .%-30s: %d\n", c.name, (int)c.v);
	out(m, "  .%-30s: %ld\n", "nr_spread_over", (long)cfs->nr_spread_over);
}

void print_rt_rq(struct seq_file *m, int cpu, struct rq *rq)
{
	out(m, "\nrt_rq[%d]:\n", cpu);
	num_line(m, "rt_nr_running", (long long)rq->rt.rt_nr_running);
	num_line(m, "rt_throttled", rq->rt.rt_throttled);
	pair_line(m, "rt_time", (long long)rq->rt.rt_time);
	pair_line(m, "rt_runtime", rq->rt.rt_runtime);
}

void print_cpu(struct seq_file *m, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	// A frequency of 0 is replaced by 1 kHz and shows as 0.001 MHz; 2393715 kHz shows as 2393.715.
	unsigned int khz = cpu_khz ? cpu_khz : 1;
	out(m, "\ncpu#%d, %u.%03u MHz\n", cpu, khz / 1000, khz % 1000);
	num_line(m, "nr_running", (long long)rq->nr_running);
	out(m, "  .%-30s: %lu\n", "load", rq->load.weight);
	num_line(m, "nr_switches", (long long)rq->nr_switches);
	num_line(m, "nr_load_updates", (long long)rq->nr_load_updates);
	num_line(m, "nr_uninterruptible", (long long)rq->nr_uninterruptible);
	out(m, "  .%-30s: %lu\n", "jiffies", jiffies);
	ms_pair nb = split_ns((long long)rq->next_balance);
	out(m, "  .%-30s: %lld.%06ld\n", "next_balance", nb.ms, nb.rest);
	num_line(m, "curr->pid", rq->curr ? rq->curr->pid : 0);
	pair_line(m, "clock", (long long)rq->clock);
	// One name per cpu_load entry; the loop bound below has to match this table.
	static const char *const load_names[] = {"cpu_load[0]", "cpu_load[1]", "cpu_load[2]", "cpu_load[3]",
						 "cpu_load[4]"};
	for (int i = 0; i < 5; i++)
		num_line(m, load_names[i], (long long)rq->cpu_load[i]);
	print_cfs_rq(m, cpu, rq);
	print_rt_rq(m, cpu, rq);
	print_rq_tasks(m, rq, cpu);
}

void sched_debug_text(struct seq_file *m)
{
	const char *version = init_uts_ns.name.version;
	// Finds the length of the version's first word, which the %.*s precision then cuts out: "#1
	// SMP" prints as "#1".
	int vlen = 0;
	while (version[vlen] && version[vlen] != ' ')
		vlen++;
	out(m, "Sched Debug Version: v0.07, %s %.*s\n", init_uts_ns.name.release, vlen, version);
	ms_pair now = split_ns(ktime_get());
	out(m, "now at %lld.%06ld msecs\n", now.ms, now.rest);
	const struct {
		const char *name;
		unsigned int ns;
	} tunables[] = {
		{"sysctl_sched_latency", sysctl_sched_latency},
		{"sysctl_sched_min_granularity", sysctl_sched_min_granularity},
		{"sysctl_sched_wakeup_granularity", sysctl_sched_wakeup_granularity},
		{"sysctl_sched_child_runs_first", sysctl_sched_child_runs_first},
	};
	// These go through split_ns, so a value of 20000000 prints as 20.000000; the feature word
	// after the loop is printed as a plain integer.
	for (const auto &t : tunables) {
		ms_pair p = split_ns(t.ns);
		out(m, "  .%-40s: %lld.%06ld\n", t.name, p.ms, p.rest);
	}
	out(m, "  .%-40s: %lld\n", "sysctl_sched_features", (long long)sysctl_sched_features);
	int cpu;
	for_each_online_cpu(cpu)
		print_cpu(m, cpu);
	out(m, "\n");
}

} // namespace

extern "C" int sched_debug_show(struct seq_file *m, void *) {
	sched_debug_text(m);
	return 0;
}

// The null file sends the same text to the console through vprintk.
extern "C" void sysrq_sched_debug_show(void) { sched_debug_text(nullptr); }

extern "C" void proc_sched_show_task(struct task_struct *p, struct seq_file *m)
{
	// A task that has no signal structure is reported as having one thread.
	int threads = p->signal ? atomic_read(&p->signal->count) : 1;
	seq_printf(m, "%s (%d, #threads: %d)\n", p->comm, p->pid, threads);
	seq_printf(m, "---------------------------------------------------------\n");
	const struct sched_entity &se = p->se;
	// Nanosecond values, shown as milliseconds. The counts table below is printed without that
	// conversion, so a new field has to go into the table that fits its unit.
	const struct {
		const char *name;
		u64 v;
	} times[] = {
		{"se.exec_start", se.exec_start}, {"se.vruntime", se.vruntime},
		{"se.sum_exec_runtime", se.sum_exec_runtime}, {"se.avg_overlap", se.avg_overlap},
		{"se.wait_start", se.wait_start}, {"se.sleep_start", se.sleep_start},
		{"se.block_start", se.block_start}, {"se.sleep_max", se.sleep_max},
		{"se.block_max", se.block_max}, {"se.exec_max", se.exec_max},
		{"se.slice_max", se.slice_max}, {"se.wait_max", se.wait_max},
		{"se.wait_sum", se.wait_sum},
	};
	for (const auto &t : times) {
		ms_pair v = split_ns((long long)t.v);
		seq_printf(m, "%-35s:%14lld.%06ld\n", t.name, v.ms, v.rest);
	}
	const struct {
		const char *name;
		u64 v;
	} counts[] = {
		{"se.wait_count", se.wait_count},
		{"sched_info.bkl_count", p->sched_info.bkl_count},
		{"se.nr_migrations", se.nr_migrations},
		{"se.nr_migrations_cold", se.nr_migrations_cold},
		{"se.nr_failed_migrations_affine", se.nr_failed_migrations_affine},
		{"se.nr_failed_migrations_running", se.nr_failed_migrations_running},
		{"se.nr_failed_migrations_hot", se.nr_failed_migrations_hot},
		{"se.nr_forced_migrations", se.nr_forced_migrations},
		{"se.nr_forced2_migrations", se.nr_forced2_migrations},
		{"se.nr_wakeups", se.nr_wakeups},
		{"se.nr_wakeups_sync", se.nr_wakeups_sync},
		{"se.nr_wakeups_migrate", se.nr_wakeups_migrate},
		{"se.nr_wakeups_local", se.nr_wakeups_local},
		{"se.nr_wakeups_remote", se.nr_wakeups_remote},
		{"se.nr_wakeups_affine", se.nr_wakeups_affine},
		{"se.nr_wakeups_affine_attempts", se.nr_wakeups_affine_attempts},
		{"se.nr_wakeups_passive", se.nr_wakeups_passive},
		{"se.nr_wakeups_idle", se.nr_wakeups_idle},
	};
	for (const auto &c : counts)
		seq_printf(m, "%-35s:%21lld\n", c.name, (long long)c.v);
	const u64 switches = p->nr_voluntary_switches + p->nr_involuntary_switches;
	// The mean run time per switch: 10 ms over 4 switches shows 2.500000. The test avoids a
	// division by zero for a task that has not switched yet, and passes -1 instead; the average
	// per migration works likewise.
	ms_pair atom = split_ns(switches ? (long long)(se.sum_exec_runtime / switches) : -1);
	seq_printf(m, "%-35s:%14lld.%06ld\n", "avg_atom", atom.ms, atom.rest);
	ms_pair per_cpu = split_ns(se.nr_migrations ? (long long)(se.sum_exec_runtime / se.nr_migrations) : -1);
	seq_printf(m, "%-35s:%14lld.%06ld\n", "avg_per_cpu", per_cpu.ms, per_cpu.rest);
	const struct {
		const char *name;
		long long v;
	} ints[] = {
		{"nr_switches", (long long)switches},
		{"nr_voluntary_switches", (long long)p->nr_voluntary_switches},
		{"nr_involuntary_switches", (long long)p->nr_involuntary_switches},
		{"se.load.weight", (long long)se.load.weight},
		{"policy", (long long)p->policy},
		{"prio", (long long)p->prio},
	};
	for (const auto &i : ints)
		seq_printf(m, "%-35s:%21lld\n", i.name, i.v);
	// Two reads in a row, so the difference shows roughly what one clock read costs.
	u64 t0 = sched_clock(), t1 = sched_clock();
	seq_printf(m, "%-35s:%21lld\n", "clock-delta", (long long)(t1 - t0));
}

// Clears the statistics but leaves vruntime, exec_start and the load weight alone.
// sum_exec_runtime is also what task_utime and task_stime scale from; after a reset those two keep
// returning their stored maximum until the new run time overtakes it.
extern "C" void proc_sched_set_task(struct task_struct *p)
{
	struct sched_entity &se = p->se;
	se.wait_max = se.wait_count = se.wait_sum = 0;
	se.sleep_max = se.sum_sleep_runtime = se.block_max = 0;
	se.exec_max = se.slice_max = 0;
	se.nr_migrations = se.nr_migrations_cold = se.nr_failed_migrations_affine = 0;
	se.nr_failed_migrations_running = se.nr_failed_migrations_hot = 0;
	se.nr_forced_migrations = se.nr_forced2_migrations = 0;
	se.nr_wakeups = se.nr_wakeups_sync = se.nr_wakeups_migrate = se.nr_wakeups_local = 0;
	se.nr_wakeups_remote = se.nr_wakeups_affine = se.nr_wakeups_affine_attempts = 0;
	se.nr_wakeups_passive = se.nr_wakeups_idle = 0;
	p->sched_info.bkl_count = 0;
	se.sum_exec_runtime = se.slice_start = 0;
	p->nr_voluntary_switches = p->nr_involuntary_switches = 0;
}

extern "C" void sched_show_task(struct task_struct *p)
{
	static const char letters[] = "RSDTtZX";
	unsigned long state = p->state;
	// State 0 picks R; otherwise the lowest set bit picks the letter, so 1 gives S, 2 gives D and
	// 4 gives T. A bit beyond the seven letters prints a question mark; the -1 in the bound leaves
	// out the string's terminating NUL.
	int idx = state ? __builtin_ctzl(state) + 1 : 0;
	printk(KERN_INFO "%-13.13s %c", p->comm, idx < (int)sizeof(letters) - 1 ? letters[idx] : '?');
	unsigned long *sp = nullptr;
	if (state == TASK_RUNNING) {
		printk("  running task    ");
	} else {
		unsigned long stack = (unsigned long)p->stack, ksp = p->thread.kernel_sp;
		unsigned long pc = 0;
		// The saved stack pointer is followed only if two whole words at it lie inside the task's
		// stack. Otherwise pc stays 0 and sp stays null, and no word is read through a bad
		// pointer.
		if (ksp >= stack && ksp + 2 * sizeof(long) <= stack + THREAD_SIZE) {
			pc = ((unsigned long *)ksp)[1];
			sp = (unsigned long *)ksp;
		}
		printk(" %016lx ", pc);
	}
	// The stack column is a constant 0, and a task without a real parent shows 0 as its father.
	printk("%5lu %5d %6d\n", 0ul, p->pid, p->real_parent ? p->real_parent->pid : 0);
	print_stack_words(p, nullptr, sp, 0);
}

// A filter of 0 shows all tasks; otherwise a task needs at least one state bit in common with it.
// Running tasks have state 0, so a nonzero filter leaves them out.
extern "C" void show_state_filter(unsigned long state_filter)
{
	printk(KERN_INFO "  task                        PC stack   pid father\n");
	read_lock(&tasklist_lock);
	struct task_struct *g, *p;
	for_each_process(g) {
		p = g;
		do {
			// Printing a long task list to a slow console can outlast the watchdog's limit, so it
			// is reset for each thread, shown or not.
			touch_nmi_watchdog();
			if (!state_filter || (p->state & state_filter))
				sched_show_task(p);
		} while_each_thread(g, p);
	}
	read_unlock(&tasklist_lock);
	touch_softlockup_watchdog();
	// Has to come after the unlock, since print_rq_tasks takes tasklist_lock itself.
	sysrq_sched_debug_show();
}
