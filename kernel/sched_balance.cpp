// Load balancing over the scheduling domains: an idle or periodically
// balancing CPU pulls tasks from the busiest CPU of the busiest group of
// each of its domains; when pulling keeps failing, the busiest CPU's
// migration thread pushes its running task over. Also where woken, forked
// and executing tasks are placed.
#include "sched_fair_ops.h"
#include <quarn/bug.h>
#include <quarn/interrupt.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/spinlock.h>
#include <asm/irqflags.h>

// Longest interval while every task of the busiest CPU is pinned.
#define MAX_PINNED_INTERVAL 512

// Load of a CPU as a source of tasks: the lower of now and its history,
// so that a brief burst is not taken for a busy CPU.
static unsigned long source_load(int cpu, unsigned int type)
{
	unsigned long total = weighted_cpuload(cpu);
	if (type == 0 || !sched_feat(LB_BIAS))
		return total;
	unsigned long hist = cpu_rq(cpu)->cpu_load[type - 1];
	return hist < total ? hist : total;
}

// As a target: the higher, so that a CPU is not filled from a dip.
static unsigned long target_load(int cpu, unsigned int type)
{
	unsigned long total = weighted_cpuload(cpu);
	if (type == 0 || !sched_feat(LB_BIAS))
		return total;
	unsigned long hist = cpu_rq(cpu)->cpu_load[type - 1];
	return hist > total ? hist : total;
}

static inline unsigned long sg_div_cpu_power(const struct sched_group *sg, unsigned long load)
{
	return (unsigned long)(((u64)load * sg->cpu_power_inverse) >> 32);
}

static bool parent_saves_power(struct sched_domain *sd)
{
	return sd->parent && (sd->parent->flags & SD_POWERSAVINGS_BALANCE);
}

// Threads sharing one core are not worth pulling to while the core's
// other thread is busy.
static bool shares_power_alone(struct sched_domain *sd)
{
	return (sd->flags & SD_SHARE_CPU_POWER) && !parent_saves_power(sd);
}

extern "C" int task_hot(struct task_struct *p, u64 now, struct sched_domain *sd)
{
	if (p->sched_class != &fair_sched_class)
		return 0;
	if (sched_feat(CACHE_HOT_BUDDY) && task_rq(p)->cfs.next == &p->se)
		return 1;
	if (sysctl_sched_migration_cost == (unsigned int)-1)
		return 1;
	if (sysctl_sched_migration_cost == 0)
		return 0;
	return (s64)(now - p->se.exec_start) < (s64)sysctl_sched_migration_cost;
}

extern "C" int can_migrate_task(struct task_struct *p, struct rq *rq, int this_cpu, struct sched_domain *sd,
				int idle, int *all_pinned)
{
	if (!cpu_isset(this_cpu, p->cpus_allowed)) {
		p->se.nr_failed_migrations_affine++;
		return 0;
	}
	*all_pinned = 0;
	if (rq->curr == p) {
		p->se.nr_failed_migrations_running++;
		return 0;
	}
	if (!task_hot(p, rq->clock, sd))
		return 1;
	if (sd->nr_balance_failed > sd->cache_nice_tries) {
		sd->lb_hot_gained[idle]++;
		p->se.nr_forced_migrations++;
		return 1;
	}
	p->se.nr_failed_migrations_hot++;
	return 0;
}

// Both rq locks held.
extern "C" void pull_task(struct rq *src_rq, struct task_struct *p, struct rq *this_rq, int this_cpu)
{
	deactivate_task(src_rq, p, 0);
	set_task_cpu(p, this_cpu);
	activate_task(this_rq, p, 0);
	check_preempt_curr(this_rq, p);
}

// 1 when anything moved.
static int move_tasks(struct rq *this_rq, int this_cpu, struct rq *busiest, unsigned long max_load_move,
		      struct sched_domain *sd, int idle, int *all_pinned)
{
	const struct sched_class *c = sched_class_highest;
	unsigned long moved = 0;
	int this_best_prio = this_rq->curr->prio;
	do {
		moved += c->load_balance(this_rq, this_cpu, busiest, max_load_move - moved, sd, idle, all_pinned,
					 &this_best_prio);
		c = c->next;
		if (idle == CPU_NEWLY_IDLE && this_rq->nr_running)
			break;
	} while (c && max_load_move > moved);
	return moved > 0;
}

static int move_one_task(struct rq *this_rq, int this_cpu, struct rq *busiest, struct sched_domain *sd, int idle)
{
	for (const struct sched_class *c = sched_class_highest; c; c = c->next)
		if (c->move_one(this_rq, this_cpu, busiest, sd, idle))
			return 1;
	return 0;
}

// One group's CPUs among cpus: their load summed (a local group's by
// target_load, another's by source_load, whose spread is kept), tasks
// running, weighted and per-task load, and the CPU that balances for a
// local group (its first idle one, else its first).
struct group_stats {
	unsigned long sum, nr, weighted, per_task_sum, max_cpu_load, min_cpu_load;
	int balance_cpu;
};

static void group_load(struct sched_group *group, bool local_group, unsigned int load_idx, const cpumask_t *cpus,
		       int *sd_idle, struct group_stats *st)
{
	*st = {0, 0, 0, 0, 0, ~0ul, local_group ? first_cpu(group->cpumask) : -1};
	int first_idle = -1, i;
	for_each_cpu_mask(i, group->cpumask) {
		if (!cpu_isset(i, *cpus))
			continue;
		struct rq *rq = cpu_rq(i);
		if (*sd_idle && rq->nr_running)
			*sd_idle = 0;
		unsigned long load;
		if (local_group) {
			if (first_idle < 0 && idle_cpu(i)) {
				first_idle = i;
				st->balance_cpu = i;
			}
			load = target_load(i, load_idx);
		} else {
			load = source_load(i, load_idx);
			if (load > st->max_cpu_load)
				st->max_cpu_load = load;
			if (load < st->min_cpu_load)
				st->min_cpu_load = load;
		}
		st->sum += load;
		st->nr += rq->nr_running;
		st->weighted += weighted_cpuload(i);
		st->per_task_sum += cpu_avg_load_per_task(i);
	}
}

// What the walk over a domain's groups gathers: the local group and the
// busiest other, the totals, and for power saving the least loaded group
// worth emptying and the fullest one with room to take its tasks.
struct domain_stats {
	struct sched_group *busiest, *local, *group_min, *group_leader;
	unsigned long max_load, this_load, total_load, total_pwr;
	unsigned long busiest_load_per_task, busiest_nr_running, this_nr_running;
	unsigned long leader_nr_running, min_load_per_task, min_nr_running;
	bool group_imb, power_savings, power_savings_balance;
};

// A group's part in power saving: balancing for it stops once the local
// group is full or empty.
static void note_power_savings(struct domain_stats *d, struct sched_group *group, bool local_group, unsigned long nr,
			       unsigned long weighted, unsigned long capacity)
{
	if (local_group && (d->this_nr_running >= capacity || !d->this_nr_running))
		d->power_savings_balance = false;
	if (!d->power_savings_balance || !nr || nr >= capacity)
		return;
	if (nr < d->min_nr_running ||
	    (nr == d->min_nr_running && first_cpu(group->cpumask) < first_cpu(d->group_min->cpumask))) {
		d->group_min = group;
		d->min_nr_running = nr;
		d->min_load_per_task = weighted / nr;
	}
	if (nr <= capacity - 1 &&
	    (nr > d->leader_nr_running || (nr == d->leader_nr_running && d->group_leader &&
					   first_cpu(group->cpumask) > first_cpu(d->group_leader->cpumask)))) {
		d->group_leader = group;
		d->leader_nr_running = nr;
	}
}

// One group's figures into the domain's: false when another CPU of the
// local group balances for it.
static bool note_group(struct domain_stats *d, struct sched_group *group, int this_cpu, unsigned int load_idx,
		       int idle, int *sd_idle, const cpumask_t *cpus, int *balance)
{
	const bool local_group = cpu_isset(this_cpu, group->cpumask);
	struct group_stats st;
	group_load(group, local_group, load_idx, cpus, sd_idle, &st);
	// One CPU of a group balances for it; the others leave it be.
	if (idle != CPU_NEWLY_IDLE && local_group && st.balance_cpu != this_cpu && balance)
		return false;
	d->total_load += st.sum;
	d->total_pwr += group->cpu_power;
	unsigned long avg_load = sg_div_cpu_power(group, st.sum * SCHED_LOAD_SCALE);
	unsigned long avg_per_task = sg_div_cpu_power(group, st.per_task_sum * SCHED_LOAD_SCALE);
	bool imb = !local_group && st.max_cpu_load >= st.min_cpu_load &&
		   st.max_cpu_load - st.min_cpu_load > 2 * avg_per_task;
	unsigned long capacity = group->cpu_power / SCHED_LOAD_SCALE;
	if (local_group) {
		d->this_load = avg_load;
		d->local = group;
		d->this_nr_running = st.nr;
	} else if (avg_load > d->max_load && (st.nr > capacity || imb)) {
		d->max_load = avg_load;
		d->busiest = group;
		d->busiest_nr_running = st.nr;
		d->busiest_load_per_task = st.weighted;
		d->group_imb = imb;
	}
	if (d->power_savings)
		note_power_savings(d, group, local_group, st.nr, st.weighted, capacity);
	return true;
}

// The busiest group when pulling from it evens the domain out, with the
// load to move in *imbalance; null when the loads are near enough.
static struct sched_group *load_imbalance(struct sched_domain *sd, struct domain_stats *d, unsigned long *imbalance)
{
	if (!d->busiest || d->this_load >= d->max_load || !d->busiest_nr_running || !d->total_pwr)
		return nullptr;
	unsigned long avg_load = SCHED_LOAD_SCALE * d->total_load / d->total_pwr;
	if (d->this_load >= avg_load || 100 * d->max_load <= sd->imbalance_pct * d->this_load)
		return nullptr;
	unsigned long per_task = d->busiest_load_per_task / d->busiest_nr_running;
	if (d->group_imb && avg_load < per_task)
		per_task = avg_load;
	if (d->max_load <= per_task)
		return nullptr;
	*imbalance = 0;
	if (d->max_load >= avg_load) {
		unsigned long max_pull = d->max_load - avg_load;
		if (d->max_load - per_task < max_pull)
			max_pull = d->max_load - per_task;
		unsigned long from = max_pull * d->busiest->cpu_power;
		unsigned long to = (avg_load - d->this_load) * d->local->cpu_power;
		*imbalance = (from < to ? from : to) / SCHED_LOAD_SCALE;
		if (*imbalance >= per_task)
			return d->busiest;
	}
	*imbalance = per_task;
	return d->busiest;
}

extern "C" struct sched_group *find_busiest_group(struct sched_domain *sd, int this_cpu, unsigned long *imbalance,
						  int idle, int *sd_idle, const cpumask_t *cpus, int *balance)
{
	struct domain_stats d = {};
	d.min_nr_running = ~0ul;
	d.power_savings = idle != CPU_NOT_IDLE && (sd->flags & SD_POWERSAVINGS_BALANCE);
	d.power_savings_balance = true;
	unsigned int load_idx = idle == CPU_NOT_IDLE ? sd->busy_idx
				: idle == CPU_NEWLY_IDLE ? sd->newidle_idx
							 : sd->idle_idx;
	struct sched_group *group = sd->groups;
	do {
		if (!note_group(&d, group, this_cpu, load_idx, idle, sd_idle, cpus, balance)) {
			*balance = 0;
			*imbalance = 0;
			return nullptr;
		}
		group = group->next;
	} while (group != sd->groups);

	if (struct sched_group *busiest = load_imbalance(sd, &d, imbalance))
		return busiest;
	// Balanced by load; power saving may still empty a group.
	if (d.power_savings && d.power_savings_balance && d.local == d.group_leader && d.group_leader != d.group_min) {
		*imbalance = d.min_load_per_task;
		return d.group_min;
	}
	*imbalance = 0;
	return nullptr;
}

extern "C" struct rq *find_busiest_queue(struct sched_group *group, int idle, unsigned long imbalance,
					 const cpumask_t *cpus)
{
	struct rq *busiest = nullptr;
	unsigned long max_load = 0;
	int i;
	for_each_cpu_mask(i, group->cpumask) {
		if (!cpu_isset(i, *cpus))
			continue;
		struct rq *rq = cpu_rq(i);
		unsigned long wl = weighted_cpuload(i);
		if (rq->nr_running == 1 && wl > imbalance)
			continue;
		if (wl > max_load) {
			max_load = wl;
			busiest = rq;
		}
	}
	return busiest;
}

// With interrupts off: take the lock only if it is free, and make the CPU
// look at its queue again.
static void resched_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;
	local_irq_save(flags);
	if (spin_trylock(&rq->lock)) {
		resched_task(rq->curr);
		spin_unlock(&rq->lock);
	}
	local_irq_restore(flags);
}

// The moved count; 0 when balanced; -1 when nothing moved and this CPU
// should count as busy for the wider domains.
extern "C" int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd, int idle, int *balance)
{
	int ld_moved = 0, all_pinned = 0, active_balance = 0;
	int sd_idle = idle != CPU_NOT_IDLE && shares_power_alone(sd);
	cpumask_t cpus = CPU_MASK_ALL;
	unsigned long imbalance, flags;
	struct sched_group *group;
	struct rq *busiest;

	sd->lb_count[idle]++;
redo:
	group = find_busiest_group(sd, this_cpu, &imbalance, idle, &sd_idle, &cpus, balance);
	if (*balance == 0)
		goto out_balanced;
	if (!group) {
		sd->lb_nobusyg[idle]++;
		goto out_balanced;
	}
	busiest = find_busiest_queue(group, idle, imbalance, &cpus);
	if (!busiest) {
		sd->lb_nobusyq[idle]++;
		goto out_balanced;
	}
	BUG_ON(busiest == this_rq);
	sd->lb_imbalance[idle] += (u32)imbalance;

	if (busiest->nr_running > 1) {
		local_irq_save(flags);
		double_rq_lock(this_rq, busiest);
		ld_moved = move_tasks(this_rq, this_cpu, busiest, imbalance, sd, idle, &all_pinned);
		double_rq_unlock(this_rq, busiest);
		local_irq_restore(flags);
		if (ld_moved && this_cpu != (int)smp_processor_id())
			resched_cpu(this_cpu);
		if (unlikely(all_pinned)) {
			cpu_clear(busiest->cpu, cpus);
			if (!cpus_empty(cpus))
				goto redo;
			goto out_balanced;
		}
	}

	if (!ld_moved) {
		sd->lb_failed[idle]++;
		sd->nr_balance_failed++;
		if (sd->nr_balance_failed > sd->cache_nice_tries + 2) {
			spin_lock_irqsave(&busiest->lock, flags);
			if (!cpu_isset(this_cpu, busiest->curr->cpus_allowed)) {
				spin_unlock_irqrestore(&busiest->lock, flags);
				all_pinned = 1;
				goto out_one_pinned;
			}
			if (!busiest->active_balance) {
				busiest->active_balance = 1;
				busiest->push_cpu = this_cpu;
				active_balance = 1;
			}
			spin_unlock_irqrestore(&busiest->lock, flags);
			if (active_balance && busiest->migration_thread)
				wake_up_process(busiest->migration_thread);
			sd->nr_balance_failed = sd->cache_nice_tries + 1;
		}
	} else {
		sd->nr_balance_failed = 0;
	}
	if (!active_balance) {
		sd->balance_interval = (u32)sd->min_interval;
	} else if (sd->balance_interval < sd->max_interval) {
		sd->balance_interval *= 2;
	}
	if (!ld_moved && !sd_idle && shares_power_alone(sd))
		return -1;
	return ld_moved;

out_balanced:
	sd->lb_balanced[idle]++;
	sd->nr_balance_failed = 0;
out_one_pinned:
	if ((all_pinned && sd->balance_interval < MAX_PINNED_INTERVAL) || sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;
	if (!sd_idle && shares_power_alone(sd))
		return -1;
	return 0;
}

// From schedule with this rq locked and interrupts off.
static int load_balance_newidle(int this_cpu, struct rq *this_rq, struct sched_domain *sd)
{
	int ld_moved = 0, all_pinned = 0;
	int sd_idle = shares_power_alone(sd);
	cpumask_t cpus = CPU_MASK_ALL;
	unsigned long imbalance;
	struct sched_group *group;
	struct rq *busiest;

	sd->lb_count[CPU_NEWLY_IDLE]++;
redo:
	group = find_busiest_group(sd, this_cpu, &imbalance, CPU_NEWLY_IDLE, &sd_idle, &cpus, nullptr);
	if (!group) {
		sd->lb_nobusyg[CPU_NEWLY_IDLE]++;
		goto out_balanced;
	}
	busiest = find_busiest_queue(group, CPU_NEWLY_IDLE, imbalance, &cpus);
	if (!busiest) {
		sd->lb_nobusyq[CPU_NEWLY_IDLE]++;
		goto out_balanced;
	}
	BUG_ON(busiest == this_rq);
	sd->lb_imbalance[CPU_NEWLY_IDLE] += (u32)imbalance;
	if (busiest->nr_running > 1) {
		(void)double_lock_balance(this_rq, busiest); // this rq is re-read below either way
		update_rq_clock(busiest);
		ld_moved = move_tasks(this_rq, this_cpu, busiest, imbalance, sd, CPU_NEWLY_IDLE, &all_pinned);
		spin_unlock(&busiest->lock);
		if (unlikely(all_pinned)) {
			cpu_clear(busiest->cpu, cpus);
			if (!cpus_empty(cpus))
				goto redo;
		}
	}
	if (!ld_moved) {
		sd->lb_failed[CPU_NEWLY_IDLE]++;
		if (!sd_idle && shares_power_alone(sd))
			return -1;
	} else {
		sd->nr_balance_failed = 0;
	}
	return ld_moved;

out_balanced:
	sd->lb_balanced[CPU_NEWLY_IDLE]++;
	if (!sd_idle && shares_power_alone(sd))
		return -1;
	sd->nr_balance_failed = 0;
	return 0;
}

extern "C" void idle_balance(int this_cpu, struct rq *this_rq)
{
	struct sched_domain *sd;
	int pulled = -1;
	unsigned long next_balance = jiffies + HZ;
	for_each_domain(this_cpu, sd) {
		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		if (sd->flags & SD_BALANCE_NEWLY_IDLE)
			pulled = load_balance_newidle(this_cpu, this_rq, sd);
		unsigned long interval = msecs_to_jiffies(sd->balance_interval);
		if (time_after(next_balance, (unsigned long)sd->last_balance + interval))
			next_balance = (unsigned long)sd->last_balance + interval;
		if (pulled)
			break;
	}
	if (pulled || time_after(jiffies, this_rq->next_balance))
		this_rq->next_balance = next_balance;
}

// Run by the busiest CPU's migration thread with its rq locked and
// interrupts off: push one task to the CPU that asked.
extern "C" void active_load_balance(struct rq *busiest_rq, int busiest_cpu)
{
	int target_cpu = busiest_rq->push_cpu;
	if (busiest_rq->nr_running <= 1)
		return;
	// A CPU that went away meanwhile takes nothing.
	if (!cpu_active(target_cpu))
		return;
	struct rq *target_rq = cpu_rq(target_cpu);
	BUG_ON(busiest_rq == target_rq);
	(void)double_lock_balance(busiest_rq, target_rq); // the queue is re-read below either way
	update_rq_clock(busiest_rq);
	update_rq_clock(target_rq);
	struct sched_domain *sd;
	for_each_domain(target_cpu, sd) {
		if ((sd->flags & SD_LOAD_BALANCE) && cpu_isset(busiest_cpu, sd->span))
			break;
	}
	if (sd) {
		sd->alb_count++;
		if (move_one_task(target_rq, target_cpu, busiest_rq, sd, CPU_IDLE))
			sd->alb_pushed++;
		else
			sd->alb_failed++;
	}
	spin_unlock(&target_rq->lock);
}

static DEFINE_SPINLOCK(balancing);

static void rebalance_domains(int cpu, int idle)
{
	struct rq *rq = cpu_rq(cpu);
	struct sched_domain *sd;
	int balance = 1, update_next_balance = 0;
	unsigned long next_balance = jiffies + 60 * HZ;
	for_each_domain(cpu, sd) {
		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		unsigned long interval = sd->balance_interval;
		if (idle != CPU_IDLE)
			interval *= sd->busy_factor;
		interval = msecs_to_jiffies((unsigned int)interval);
		if (!interval)
			interval = 1;
		if (interval > HZ * NR_CPUS / 10)
			interval = HZ * NR_CPUS / 10;
		bool serialize = sd->flags & SD_SERIALIZE;
		if (!serialize || spin_trylock(&balancing)) {
			if (time_after_eq(jiffies, (unsigned long)sd->last_balance + interval)) {
				if (load_balance(cpu, rq, sd, idle, &balance))
					idle = CPU_NOT_IDLE;
				sd->last_balance = jiffies;
			}
			if (serialize)
				spin_unlock(&balancing);
		}
		if (time_after(next_balance, (unsigned long)sd->last_balance + interval)) {
			next_balance = (unsigned long)sd->last_balance + interval;
			update_next_balance = 1;
		}
		if (!balance)
			break;
	}
	// Without a domain to balance, the tick would raise this every time;
	// look again in a second, as a newly idle pass does.
	rq->next_balance = update_next_balance ? next_balance : jiffies + HZ;
}

// The SCHED software interrupt, raised by the tick when the CPU's next
// balancing point is reached.
extern "C" void run_rebalance_domains(struct softirq_action *h)
{
	int cpu = (int)smp_processor_id();
	rebalance_domains(cpu, cpu_rq(cpu)->idle_at_tick ? CPU_IDLE : CPU_NOT_IDLE);
}

// Placement of a new or executing task (the current one): the idlest
// group, then its idlest CPU, narrowing level by level.
static struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p, int this_cpu)
{
	struct sched_group *idlest = nullptr, *group = sd->groups;
	unsigned long min_load = ~0ul, this_load = 0;
	unsigned int imbalance = 100 + (sd->imbalance_pct - 100) / 2;
	do {
		if (cpus_intersects(group->cpumask, p->cpus_allowed)) {
			bool local_group = cpu_isset(this_cpu, group->cpumask);
			unsigned long sum = 0;
			int i;
			for_each_cpu_mask(i, group->cpumask)
				sum += local_group ? source_load(i, sd->forkexec_idx) : target_load(i, sd->forkexec_idx);
			unsigned long avg_load = sg_div_cpu_power(group, sum * SCHED_LOAD_SCALE);
			if (local_group) {
				this_load = avg_load;
			} else if (avg_load < min_load) {
				min_load = avg_load;
				idlest = group;
			}
		}
		group = group->next;
	} while (group != sd->groups);
	if (!idlest || 100 * this_load < imbalance * min_load)
		return nullptr;
	return idlest;
}

// Only CPUs open to tasks: one on its way down is in its domains still.
static int find_idlest_cpu(struct sched_group *group, struct task_struct *p, int this_cpu)
{
	cpumask_t tmp;
	cpus_and(tmp, group->cpumask, p->cpus_allowed);
	cpus_and(tmp, tmp, cpu_active_map);
	unsigned long min_load = ~0ul;
	int idlest = -1, i;
	for_each_cpu_mask(i, tmp) {
		unsigned long load = weighted_cpuload(i);
		if (load < min_load || (load == min_load && i == this_cpu)) {
			min_load = load;
			idlest = i;
		}
	}
	return idlest;
}

extern "C" int sched_balance_self(int cpu, int flag)
{
	struct task_struct *t = current;
	struct sched_domain *tmp, *sd = nullptr;
	for_each_domain(cpu, tmp) {
		if (tmp->flags & SD_POWERSAVINGS_BALANCE)
			break;
		if (tmp->flags & flag)
			sd = tmp;
	}
	while (sd) {
		if (!(sd->flags & flag)) {
			sd = sd->child;
			continue;
		}
		int weight = cpus_weight(sd->span);
		struct sched_group *group = find_idlest_group(sd, t, cpu);
		if (!group) {
			sd = sd->child;
			continue;
		}
		int new_cpu = find_idlest_cpu(group, t, cpu);
		if (new_cpu == -1 || new_cpu == cpu) {
			sd = sd->child;
			continue;
		}
		cpu = new_cpu;
		sd = nullptr;
		for_each_domain(cpu, tmp) {
			if (weight <= cpus_weight(tmp->span))
				break;
			if (tmp->flags & flag)
				sd = tmp;
		}
	}
	return cpu;
}

// Wake-up placement for the fair class.
static int wake_affine(struct sched_domain *this_sd, struct task_struct *p, int this_cpu, int prev_cpu,
		       int sync, unsigned long load, unsigned long this_load, unsigned int imbalance)
{
	if (!(this_sd->flags & SD_WAKE_AFFINE) || !sched_feat(AFFINE_WAKEUPS))
		return 0;
	struct task_struct *curr = current;
	unsigned long tl = this_load;
	if (sync)
		tl = tl > curr->se.load.weight ? tl - curr->se.load.weight : 0;
	bool balanced = 100 * (tl + p->se.load.weight) <= imbalance * load;
	if (sync && balanced && curr->se.avg_overlap < sysctl_sched_migration_cost &&
	    p->se.avg_overlap < sysctl_sched_migration_cost)
		return 1;
	p->se.nr_wakeups_affine_attempts++;
	unsigned long tl_per_task = cpu_avg_load_per_task(this_cpu);
	if ((tl <= load && tl + target_load(prev_cpu, this_sd->wake_idx) <= tl_per_task) || balanced) {
		this_sd->ttwu_move_affine++;
		p->se.nr_wakeups_affine++;
		return 1;
	}
	return 0;
}

static int wake_idle(int cpu, struct task_struct *p)
{
	if (idle_cpu(cpu) || cpu_rq(cpu)->cfs.nr_running > 1)
		return cpu;
	struct sched_domain *sd;
	for_each_domain(cpu, sd) {
		bool near = sd->flags & SD_WAKE_IDLE;
		bool far = (sd->flags & SD_WAKE_IDLE_FAR) && !task_hot(p, task_rq(p)->clock, sd);
		if (!near && !far)
			break;
		cpumask_t tmp;
		cpus_and(tmp, sd->span, p->cpus_allowed);
		cpus_and(tmp, tmp, cpu_active_map);
		int i;
		for_each_cpu_mask(i, tmp) {
			if (idle_cpu(i)) {
				if (i != task_cpu(p))
					p->se.nr_wakeups_idle++;
				return i;
			}
		}
	}
	return cpu;
}

extern "C" int select_task_rq_fair(struct task_struct *p, int sync) { return fair_select_rq(p, sync); }

noinline int select_task_rq_domains(struct task_struct *p, int sync)
{
	int prev_cpu = task_cpu(p), this_cpu = (int)smp_processor_id();
	struct sched_domain *sd, *this_sd = nullptr;
	for_each_domain(this_cpu, sd) {
		if (cpu_isset(prev_cpu, sd->span)) {
			this_sd = sd;
			break;
		}
	}
	if (this_sd && cpu_isset(this_cpu, p->cpus_allowed)) {
		unsigned int idx = this_sd->wake_idx;
		unsigned int imbalance = 100 + (this_sd->imbalance_pct - 100) / 2;
		unsigned long load = source_load(prev_cpu, idx), this_load = target_load(this_cpu, idx);
		if (wake_affine(this_sd, p, this_cpu, prev_cpu, sync, load, this_load, imbalance))
			return this_cpu;
		if (prev_cpu != this_cpu && (this_sd->flags & SD_WAKE_BALANCE) &&
		    imbalance * this_load <= 100 * load) {
			this_sd->ttwu_move_balance++;
			p->se.nr_wakeups_passive++;
			return this_cpu;
		}
	}
	return wake_idle(prev_cpu, p);
}
