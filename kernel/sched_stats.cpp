// /proc/schedstat: each run queue's scheduling counters.
#include <quarn/cpumask.h>
#include <quarn/jiffies.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/rcupdate.h>
#include "sched_rq.h"

// Raised whenever the fields or their order change.
static constexpr int schedstat_version = 14;

// Each online processor gets one line of run-queue counters, then one line per scheduling domain.
// The counters are read without the queue's lock, so the numbers on a line need not belong to one
// instant.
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
		int dcount = 0;
		// The domain list is reached through an RCU pointer, so the whole walk up the parent links
		// stays inside the read section.
		rcu_read_lock();
		for (struct sched_domain *sd = rcu_dereference(rq->domain); sd; sd = sd->parent) {
			// A hex digit covers four processors; for 64 of them the buffer has 64 / 4 + 8 = 24
			// bytes, enough for 16 digits, a comma and the final zero.
			char mask[NR_CPUS / 4 + 8];
			(void)cpumask_scnprintf(mask, sizeof(mask), sd->span);
			seq_printf(seq, "domain%d %s", dcount++, mask);
			for (int itype = 0; itype < CPU_MAX_IDLE_TYPES; itype++)
				seq_printf(seq, " %u %u %u %u %u %u %u %u", sd->lb_count[itype], sd->lb_balanced[itype],
					   sd->lb_failed[itype], sd->lb_imbalance[itype], sd->lb_gained[itype],
					   sd->lb_hot_gained[itype], sd->lb_nobusyq[itype], sd->lb_nobusyg[itype]);
			seq_printf(seq, " %u %u %u %u %u %u %u %u %u %u %u %u\n", sd->alb_count, sd->alb_failed,
				   sd->alb_pushed, sd->sbe_count, sd->sbe_balanced, sd->sbe_pushed, sd->sbf_count,
				   sd->sbf_balanced, sd->sbf_pushed, sd->ttwu_wake_remote, sd->ttwu_move_affine,
				   sd->ttwu_move_balance);
		}
		rcu_read_unlock();
	}
	return 0;
}
