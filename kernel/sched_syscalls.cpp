// The scheduler's user-visible face: reading and changing a task's
// policy, real-time priority, nice value and CPU affinity, and the kernel
// operations that move a queued or running task between classes safely.
#include "sched_rq.h"
#include <quarn/rtmutex.h>
#include <quarn/hardirq.h>
#include <quarn/user_ptr.h>
#include <quarn/errno.h>
#include <quarn/bug.h>
#include <quarn/rcupdate.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/jiffies.h>
#include <asm/irqflags.h>
#include <quarn/cpu.h>
#include <quarn/security.h>

// Reads and changes how a task is scheduled, on behalf of system calls and of kernel code. Calls
// that name a pid look it up under RCU or tasklist_lock, copy user data outside that section and
// consult the security hook. A policy change ends in __sched_setscheduler(), which takes the
// task's pi_lock, then its run queue's lock. Every path here that switches a task's class follows
// one pattern under the queue's lock: take the task off if it is queued, change the fields, put it
// back. The affinity calls hold off processor hotplug while they work.
static inline int rt_policy(int policy) { return policy == POLICY_FIFO || policy == POLICY_RR; }
static inline int valid_policy(int policy)
{
	return policy == POLICY_NORMAL || policy == POLICY_BATCH || policy == POLICY_IDLE || rt_policy(policy);
}

extern "C" int sched_same_owner(struct task_struct *p)
{
	u32 euid = current->euid;
	return euid == p->euid || euid == p->uid;
}

static void hotplug_read_lock(void)
{
	get_online_cpus();
}
static void hotplug_read_unlock(void)
{
	put_online_cpus();
}

// Interrupts already off: the task's pi_lock is held.
static struct rq *__task_rq_lock(struct task_struct *p)
{
	// The task can move to another queue between reading task_rq() and getting the lock. If it was
	// read on processor 0 and has since moved to 1, the second read differs, the wrong lock is
	// dropped and the loop tries again.
	for (;;) {
		struct rq *rq = task_rq(p);
		spin_lock(&rq->lock);
		if (likely(rq == task_rq(p)))
			return rq;
		spin_unlock(&rq->lock);
	}
}

// The old class hears that the task left it, the new one that it came;
// within one class only the priority changed.
static void check_class_changed(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class,
				int oldprio, int running)
{
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p, running);
		if (p->sched_class->switched_to)
			p->sched_class->switched_to(rq, p, running);
	} else if (p->sched_class->prio_changed) {
		p->sched_class->prio_changed(rq, p, oldprio, running);
	}
}

// The task must be off its queue.
extern "C" void __setscheduler(struct rq *rq, struct task_struct *p, int policy, int prio)
{
	// A queued entry sits in the structures of its current class; changing the class under it
	// would leave it where the new class cannot find it.
	BUG_ON(p->se.on_rq);
	p->policy = (unsigned int)policy;
	p->sched_class = rt_policy(policy) ? &rt_sched_class : &fair_sched_class;
	p->rt_priority = (unsigned int)prio;
	p->normal_prio = normal_prio(p);
	// A boost from priority inheritance outlives the change.
	p->prio = pi_effective_prio(p);
	set_load_weight(p);
}

// A negative policy means keep the present one. The arguments are checked without locks first,
// then the change is made under pi_lock and the queue's lock; user false skips the capability,
// limit, owner and security checks but not the range checks.
static int __sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param, bool user)
{
	int oldpolicy = -1;
	BUG_ON(in_interrupt());
recheck:
	if (policy < 0)
		policy = oldpolicy = (int)p->policy;
	else if (!valid_policy(policy))
		return -EINVAL;
	int prio = param->sched_priority;
	if (prio < 0 || prio > MAX_USER_RT_PRIO - 1)
		return -EINVAL;
	// Real-time policies need a priority of at least 1, all others exactly 0: POLICY_FIFO with 0
	// and POLICY_NORMAL with 5 both fail.
	if (rt_policy(policy) != (prio != 0))
		return -EINVAL;

	if (user && !capable(CAP_SYS_NICE)) {
		if (rt_policy(policy)) {
			unsigned long limit, max;
			if (task_rlimit(p, RLIMIT_RTPRIO, &limit, &max))
				return -ESRCH;
			if (policy != (int)p->policy && !limit)
				return -EPERM;
			// Only a raise is held to the limit. With rt_priority 10 and a limit of 20, asking for
			// 15 passes and 25 fails, while going from 30 down to 25 passes despite the limit.
			if ((unsigned long)prio > p->rt_priority && (unsigned long)prio > limit)
				return -EPERM;
		}
		// Leaving the idle policy is raising one's priority.
		if (p->policy == POLICY_IDLE && policy != POLICY_IDLE)
			return -EPERM;
		if (!sched_same_owner(p))
			return -EPERM;
	}
	if (user) {
		if (int err = security_task_setscheduler(p, policy, param); err)
			return err;
	}

	unsigned long flags;
	spin_lock_irqsave(&p->pi_lock, flags);
	struct rq *rq = __task_rq_lock(p);
	// Someone else changed the policy we read: check again from the top.
	if (unlikely(oldpolicy != -1 && oldpolicy != (int)p->policy)) {
		// Back to -1, so that the next pass reads the task's policy afresh.
		policy = oldpolicy = -1;
		spin_unlock(&rq->lock);
		spin_unlock_irqrestore(&p->pi_lock, flags);
		goto recheck;
	}
	update_rq_clock(rq);
	int on_rq = p->se.on_rq;
	int running = rq->curr == p;
	if (on_rq)
		deactivate_task(rq, p, 0);
	// The running task is handed back by its old class and taken over by the new one, so put_prev
	// comes before the class pointer changes and set_curr after it.
	if (running)
		p->sched_class->put_prev(rq, p);
	const struct sched_class *prev_class = p->sched_class;
	int oldprio = p->prio;
	__setscheduler(rq, p, policy, prio);
	if (running)
		p->sched_class->set_curr(rq);
	if (on_rq) {
		activate_task(rq, p, 0);
		check_class_changed(rq, p, prev_class, oldprio, running);
	}
	spin_unlock(&rq->lock);
	spin_unlock_irqrestore(&p->pi_lock, flags);
	pi_reapply(p);
	return 0;
}

extern "C" int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	return __sched_setscheduler(p, policy, param, true);
}

// For kernel threads: no permission checks.
extern "C" int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
	return __sched_setscheduler(p, policy, param, false);
}

// Pid 0 is the caller. The lookup takes no reference, so the callers here use the result inside
// RCU or under tasklist_lock, or take their own reference.
extern "C" struct task_struct *find_process_by_pid(int pid) { return pid ? find_task_by_vpid(pid) : current; }

static long setscheduler_from_user(int pid, int policy, user_in<struct sched_param> uparam)
{
	if (uparam.is_null() || pid < 0)
		return -EINVAL;
	struct sched_param lparam;
	if (int err = copy_from(&lparam, uparam); err)
		return err;
	rcu_read_lock();
	long ret = -ESRCH;
	if (struct task_struct *p = find_process_by_pid(pid))
		ret = sched_setscheduler(p, policy, &lparam);
	rcu_read_unlock();
	return ret;
}

extern "C" long sys_sched_setscheduler(int pid, int policy, user_in<struct sched_param> param)
{
	// Negative values are the internal sign for keeping the policy, which sys_sched_setparam()
	// uses; a caller may not pass one here.
	if (policy < 0)
		return -EINVAL;
	return setscheduler_from_user(pid, policy, param);
}

extern "C" long sys_sched_setparam(int pid, user_in<struct sched_param> param)
{
	return setscheduler_from_user(pid, -1, param);
}

extern "C" long sys_sched_getscheduler(int pid)
{
	if (pid < 0)
		return -EINVAL;
	long ret = -ESRCH;
	read_lock(&tasklist_lock);
	if (struct task_struct *p = find_process_by_pid(pid)) {
		ret = security_task_getscheduler(p);
		if (!ret)
			ret = p->policy;
	}
	read_unlock(&tasklist_lock);
	return ret;
}

extern "C" long sys_sched_getparam(int pid, user_out<struct sched_param> param)
{
	if (param.is_null() || pid < 0)
		return -EINVAL;
	struct sched_param lp;
	read_lock(&tasklist_lock);
	struct task_struct *p = find_process_by_pid(pid);
	if (!p) {
		read_unlock(&tasklist_lock);
		return -ESRCH;
	}
	if (int err = security_task_getscheduler(p); err) {
		read_unlock(&tasklist_lock);
		return err;
	}
	// Zero for tasks without a real-time policy. It is kept in a local so that the user copy,
	// which may sleep, happens after the lock is released.
	lp.sched_priority = (int)p->rt_priority;
	read_unlock(&tasklist_lock);
	return copy_to(param, &lp);
}

extern "C" long sys_sched_get_priority_max(int policy)
{
	if (rt_policy(policy))
		return MAX_USER_RT_PRIO - 1;
	if (valid_policy(policy))
		return 0;
	return -EINVAL;
}

extern "C" long sys_sched_get_priority_min(int policy)
{
	if (rt_policy(policy))
		return 1;
	if (valid_policy(policy))
		return 0;
	return -EINVAL;
}

extern "C" long sys_sched_rr_get_interval(int pid, user_out<struct timespec> interval)
{
	struct timespec t;
	if (long err = sched_rr_interval(pid, &t); err)
		return err;
	return copy_to(interval, &t);
}

// POLICY_RR reports a fixed slice and POLICY_FIFO 0, as it has none. The others' share depends on
// the load of their queue, hence the queue lock; a queue without load leaves 0.
extern "C" long sched_rr_interval(int pid, struct timespec *interval)
{
	if (pid < 0)
		return -EINVAL;
	read_lock(&tasklist_lock);
	struct task_struct *p = find_process_by_pid(pid);
	if (!p) {
		read_unlock(&tasklist_lock);
		return -ESRCH;
	}
	if (int err = security_task_getscheduler(p); err) {
		read_unlock(&tasklist_lock);
		return err;
	}
	unsigned long time_slice = 0;
	if (p->policy == POLICY_RR) {
		time_slice = DEF_TIMESLICE;
	} else if (p->policy != POLICY_FIFO) {
		unsigned long flags;
		struct rq *rq = task_rq_lock(p, &flags);
		if (rq->cfs.load.weight)
			time_slice = (unsigned long)(sched_slice(&rq->cfs, &p->se) / 1000000);
		task_rq_unlock(rq, &flags);
	}
	read_unlock(&tasklist_lock);
	jiffies_to_timespec(time_slice, interval);
	return 0;
}

extern "C" long sched_setaffinity(int pid, const cpumask_t *in_mask)
{
	hotplug_read_lock();
	read_lock(&tasklist_lock);
	struct task_struct *p = find_process_by_pid(pid);
	if (!p) {
		read_unlock(&tasklist_lock);
		hotplug_read_unlock();
		return -ESRCH;
	}
	// The task may exit once the list lock is dropped.
	get_task_struct(p);
	read_unlock(&tasklist_lock);

	long ret = -EPERM;
	if (sched_same_owner(p) || capable(CAP_SYS_NICE))
		ret = security_task_setscheduler(p, 0, nullptr);
	if (!ret) {
		cpumask_t new_mask;
		// Processors that cannot exist are dropped silently: asking for 0-7 where 0-3 are possible
		// gives 0-3.
		cpus_and(new_mask, *in_mask, cpu_possible_map);
		for (;;) {
			ret = set_cpus_allowed_ptr(p, &new_mask);
			// The possible set may have shrunk meanwhile.
			if (ret || cpus_subset(new_mask, cpu_possible_map))
				break;
			new_mask = cpu_possible_map;
		}
	}
	put_task_struct(p);
	hotplug_read_unlock();
	return ret;
}

extern "C" long sys_sched_setaffinity(int pid, unsigned int len, user_in<unsigned long> user_mask_ptr)
{
	cpumask_t new_mask = CPU_MASK_NONE;
	// A longer mask is cut to the set's size and its extra bytes are ignored. A one-byte mask of
	// 0x05 selects processors 0 and 2.
	if (len > sizeof(new_mask))
		len = sizeof(new_mask);
	// Bytes: a shorter mask leaves the rest of the set empty.
	if (int err = copy_from((unsigned char *)&new_mask, user_mask_ptr.as<unsigned char>(), len); err)
		return err;
	return sched_setaffinity(pid, &new_mask);
}

extern "C" long sched_getaffinity(int pid, cpumask_t *mask)
{
	long ret = -ESRCH;
	hotplug_read_lock();
	read_lock(&tasklist_lock);
	if (struct task_struct *p = find_process_by_pid(pid)) {
		ret = security_task_getscheduler(p);
		if (!ret)
			cpus_and(*mask, p->cpus_allowed, cpu_online_map);
	}
	read_unlock(&tasklist_lock);
	hotplug_read_unlock();
	return ret;
}

extern "C" long sys_sched_getaffinity(int pid, unsigned int len, user_out<unsigned long> user_mask_ptr)
{
	if (len < sizeof(cpumask_t))
		return -EINVAL;
	cpumask_t mask;
	if (long ret = sched_getaffinity(pid, &mask); ret < 0)
		return ret;
	if (int err = copy_to(user_mask_ptr.as<cpumask_t>(), &mask); err)
		return err;
	// Success returns the number of bytes written, not 0.
	return sizeof(mask);
}

// The limit counts 1 for nice 19 up to 40 for nice -20.
extern "C" int can_nice(const struct task_struct *p, int nice)
{
	unsigned long limit = 0, max;
	// Nice 0 needs a limit of 20 and nice -5 one of 25. If the limit cannot be read it counts as
	// 0, which leaves CAP_SYS_NICE as the sole way.
	int nice_rlim = 20 - nice;
	if (task_rlimit(const_cast<struct task_struct *>(p), RLIMIT_NICE, &limit, &max))
		limit = 0;
	return (unsigned long)nice_rlim <= limit || capable(CAP_SYS_NICE);
}

extern "C" long sys_nice(int increment)
{
	// Clamping the increment first keeps the addition from overflowing, and 40 is enough to cross
	// the whole range: for nice 5 an increment of 100 becomes 40, the sum 45, the result 19.
	if (increment < -40)
		increment = -40;
	if (increment > 40)
		increment = 40;
	int nice = task_nice(current) + increment;
	if (nice < -20)
		nice = -20;
	if (nice > 19)
		nice = 19;
	if (increment < 0 && !can_nice(current, nice))
		return -EPERM;
	if (int err = security_task_setnice(current, nice); err)
		return err;
	set_user_nice(current, nice);
	return 0;
}

// Moves the task to the class that fits a lent or returned priority. policy, rt_priority and
// normal_prio stay as they are, so the task's own settings survive the boost.
extern "C" void rt_mutex_setprio(struct task_struct *p, int prio)
{
	BUG_ON(prio < 0 || prio > MAX_PRIO);
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	update_rq_clock(rq);
	int oldprio = p->prio;
	const struct sched_class *prev_class = p->sched_class;
	int on_rq = p->se.on_rq;
	int running = rq->curr == p;
	if (on_rq)
		dequeue_task(rq, p, 0);
	if (running)
		p->sched_class->put_prev(rq, p);
	p->sched_class = prio < MAX_RT_PRIO ? &rt_sched_class : &fair_sched_class;
	p->prio = prio;
	if (running)
		p->sched_class->set_curr(rq);
	if (on_rq) {
		enqueue_task(rq, p, 0);
		check_class_changed(rq, p, prev_class, oldprio, running);
	}
	task_rq_unlock(rq, &flags);
}

// From the terminal's system-request key: every user task back to normal
// scheduling, so that a runaway real-time task cannot hold the machine.
extern "C" void normalize_rt_tasks(void)
{
	unsigned long flags;
	struct task_struct *p;
	// Interrupts stay off for the whole walk, so the pi_lock below is taken and released with the
	// irqs_off variants.
	read_lock_irqsave(&tasklist_lock, flags);
	for_each_process(p) {
		if (!p->mm)
			continue;
		p->se.exec_start = 0;
		p->se.wait_start = 0;
		p->se.sleep_start = 0;
		p->se.block_start = 0;
		if (p->prio >= MAX_RT_PRIO) {
			if (task_nice(p) < 0)
				set_user_nice(p, 0);
			continue;
		}
		spin_lock_irqs_off(&p->pi_lock);
		struct rq *rq = __task_rq_lock(p);
		update_rq_clock(rq);
		int on_rq = p->se.on_rq;
		if (on_rq)
			deactivate_task(rq, p, 0);
		__setscheduler(rq, p, POLICY_NORMAL, 0);
		if (on_rq) {
			activate_task(rq, p, 0);
			// The requeued task may now rank below others, so the processor has to choose again.
			resched_task(rq->curr);
		}
		spin_unlock(&rq->lock);
		spin_unlock_irqs_off(&p->pi_lock);
	}
	read_unlock_irqrestore(&tasklist_lock, flags);
}
