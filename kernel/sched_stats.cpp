// /proc/schedstat: each run queue's scheduling counters.
#include <quarn/cpumask.h>
#include <quarn/jiffies.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include "sched_rq.h"

// Raised whenever the fields or their order change.
static constexpr int schedstat_version = 14;

extern "C" int show_schedstat(struct seq_file *seq, void *v)
{
	seq_printf(seq, "version %d\n", schedstat_version);
	seq_printf(seq, "timestamp %lu\n", jiffies);
	int cpu;
	for_each_online_cpu(cpu) {
		struct rq *rq = cpu_rq(cpu);
		seq_printf(seq, "cpu%d %u %u %u %u %u %u %u %u %u %llu %llu %lu\n", cpu, rq->yld_both_empty,
			   rq->yld_act_empty, rq->yld_exp_empty, rq->yld_count, rq->sched_switch, rq->sched_count,
			   rq->sched_goidle, rq->ttwu_count, rq->ttwu_local,
			   (unsigned long long)rq->rq_sched_info.cpu_time,
			   (unsigned long long)rq->rq_sched_info.run_delay, (unsigned long)rq->rq_sched_info.run_count);
		// No scheduling domains are built, so no domain lines follow.
	}
	return 0;
}
