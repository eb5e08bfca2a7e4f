// The out-of-memory killer: the zone marks that keep two allocators from
// killing for the same zones, the badness score and the kill.
#include <quarn/oom.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/jiffies.h>
#include <quarn/ktime.h>
#include <quarn/math64.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/mmzone.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/time.h>
#include "page_alloc_internal.h"

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks;

static BLOCKING_NOTIFIER_HEAD(oom_notify_chain);
static DEFINE_SPINLOCK(zone_scan_lock);

extern "C" int register_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&oom_notify_chain, nb);
}

extern "C" int unregister_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&oom_notify_chain, nb);
}

// The zones of the list the mask allows, in order; under zone_scan_lock.
template <typename F> static void for_each_oom_zone(struct zonelist *zonelist, gfp_t gfp, F fn)
{
	const int high = gfp_zone(gfp);
	struct zone *zone;
	for (struct zonelist_entry *e = zonelist_next_zone(zonelist->entries, high, nullptr, &zone); zone;
	     e = zonelist_next_zone(e + 1, high, nullptr, &zone))
		fn(zone);
}

extern "C" int oom_zones_lock(struct zonelist *zonelist, gfp_t gfp)
{
	spin_guard g(zone_scan_lock);
	bool marked = false;
	for_each_oom_zone(zonelist, gfp, [&](struct zone *z) { marked |= test_bit(ZONE_OOM_LOCKED, &z->flags); });
	if (marked)
		return 0;
	for_each_oom_zone(zonelist, gfp, [](struct zone *z) { set_bit(ZONE_OOM_LOCKED, &z->flags); });
	return 1;
}

extern "C" void oom_zones_unlock(struct zonelist *zonelist, gfp_t gfp)
{
	spin_guard g(zone_scan_lock);
	for_each_oom_zone(zonelist, gfp, [](struct zone *z) { clear_bit(ZONE_OOM_LOCKED, &z->flags); });
}

// Asked without marking the task as having used its privilege.
static bool has_cap(struct task_struct *p, int cap) { return security_capable(p, cap) == 0; }

extern "C" u64 oom_badness_score(struct task_struct *p, unsigned long uptime)
{
	u64 points;
	{
		spin_guard g(p->alloc_lock);
		if (!p->mm)
			return 0;
		points = p->mm->total_vm;
	}
	if (p->flags & TASK_IN_SWAPOFF)
		return ~0ull;

	// Children with their own space count half: killing the parent may
	// take them too, but the kill goes to a child first.
	struct task_struct *child;
	list_for_each_entry (child, &p->children, sibling) {
		spin_guard g(child->alloc_lock);
		if (child->mm && child->mm != p->mm)
			points += child->mm->total_vm / 2 + 1;
	}

	// Long-running, CPU-heavy tasks are likely important.
	const unsigned long cpu = (unsigned long)(p->utime + p->stime) >> 13;
	const unsigned long start = (unsigned long)(p->start_time / NSEC_PER_SEC);
	const unsigned long run = start > uptime ? 0 : (uptime - start) >> 10;
	unsigned long s = int_sqrt(cpu);
	if (s)
		points /= s;
	s = int_sqrt(int_sqrt(run));
	if (s)
		points /= s;

	if (task_nice(p) > 0)
		points *= 2;
	if (has_cap(p, CAP_SYS_ADMIN) || has_cap(p, CAP_SYS_RESOURCE))
		points /= 4;
	if (has_cap(p, CAP_SYS_RAWIO))
		points /= 4;

	if (p->oomkilladj > 0) {
		if (!points)
			points = 1;
		points <<= p->oomkilladj;
	} else if (p->oomkilladj < 0) {
		points >>= -p->oomkilladj;
	}
	return points;
}

// Tasks found unkillable in one oom_handle call; past the bound the call
// gives up and leaves the choice to the allocator's next attempt.
#define OOM_SKIP_MAX 32
struct oom_skip {
	struct task_struct *task[OOM_SKIP_MAX];
	int n;
};

static bool skipped(const struct oom_skip *skip, const struct task_struct *p)
{
	for (int i = 0; i < skip->n; i++)
		if (skip->task[i] == p)
			return true;
	return false;
}

// The wait marker: a kill is under way, choose nobody.
static struct task_struct *const oom_wait = (struct task_struct *)-1l;

// Under tasklist_lock for reading.
static struct task_struct *select_bad_process(u64 *ppoints, const struct oom_skip *skip)
{
	const unsigned long uptime = (unsigned long)(ktime_get() / NSEC_PER_SEC);
	struct task_struct *chosen = nullptr;
	struct task_struct *g, *p;
	*ppoints = 0;

	for_each_process (g) {
		p = g;
		do {
			if (!p->mm || p->pid == 1 || skipped(skip, p))
				continue;
			if (test_tsk_thread_flag(p, THREAD_OOM_VICTIM))
				return oom_wait;
			if (p->flags & TASK_EXITING) {
				if (p != current)
					return oom_wait;
				chosen = p;
				*ppoints = ~0ull;
			}
			if (p->oomkilladj == OOM_DISABLE)
				continue;
			const u64 points = oom_badness_score(p, uptime);
			if (!chosen || points > *ppoints) {
				chosen = p;
				*ppoints = points;
			}
		} while_each_thread(g, p);
	}
	return chosen;
}

static void dump_tasks(void)
{
	struct task_struct *g, *p;
	printk(KERN_INFO "[ pid ]   uid  tgid total_vm      rss cpu oom_adj name\n");
	for_each_process (g) {
		p = g;
		do {
			spin_guard lk(p->alloc_lock);
			if (!p->mm)
				continue;
			printk(KERN_INFO "[%5d] %5d %5d %8lu %8lu %3d     %3d %s\n", p->pid, p->uid, p->tgid,
			       p->mm->total_vm,
			       (unsigned long)(atomic64_read(&p->mm->file_rss) + atomic64_read(&p->mm->anon_rss)),
			       task_cpu(p), p->oomkilladj, p->comm);
		} while_each_thread(g, p);
	}
}

static void oom_kill_one(struct task_struct *p, bool verbose)
{
	if (p->pid == 1) {
		WARN_ON(1);
		printk(KERN_WARNING "tried to kill init!\n");
		return;
	}
	if (!p->mm) {
		WARN_ON(1);
		printk(KERN_WARNING "tried to kill an mm-less task!\n");
		return;
	}
	if (verbose)
		printk(KERN_ERR "Killed process %d (%s)\n", p->pid, p->comm);
	// A full second and all reserves, so that it gets out quickly.
	p->rt.time_slice = HZ;
	set_ti_thread_flag(task_thread_info(p), THREAD_OOM_VICTIM);
	force_sig(SIGKILL, p);
}

// Kills p and every other process using its address space, unless one of
// them is exempt: then nothing, 1.
static int oom_kill_mm_users(struct task_struct *p)
{
	struct mm_struct *mm = p->mm;
	struct task_struct *g, *q;
	if (!mm)
		return 1;
	for_each_process (g) {
		q = g;
		do {
			if (q->mm == mm && q->oomkilladj == OOM_DISABLE)
				return 1;
		} while_each_thread(g, q);
	}
	oom_kill_one(p, true);
	for_each_process (g) {
		q = g;
		do {
			if (q->mm == mm && !same_thread_group(q, p))
				force_sig(SIGKILL, q);
		} while_each_thread(g, q);
	}
	return 0;
}

static int oom_kill_victim(struct task_struct *p, gfp_t gfp, int order, u64 points, const char *message)
{
	if (printk_ratelimit()) {
		printk(KERN_WARNING "%s invoked oom-killer: gfp_mask=0x%x, order=%d, oomkilladj=%d\n",
		       current->comm, gfp, order, current->oomkilladj);
		dump_stack();
		show_mem();
		if (sysctl_oom_dump_tasks)
			dump_tasks();
	}
	// Already on its way out: just let it use the reserves.
	if (p->flags & TASK_EXITING) {
		oom_kill_one(p, false);
		return 0;
	}
	printk(KERN_ERR "%s: kill process %d (%s) score %li or a child\n", message, p->pid, p->comm,
	       (long)points);

	struct task_struct *c;
	list_for_each_entry (c, &p->children, sibling)
		if (c->mm != p->mm && !oom_kill_mm_users(c))
			return 0;
	return oom_kill_mm_users(p);
}

extern "C" void oom_handle(struct zonelist *zonelist, gfp_t gfp, int order)
{
	(void)zonelist;
	u64 freed = 0;
	(void)blocking_notifier_call_chain(&oom_notify_chain, 0, &freed);
	if (freed)
		return;
	if (sysctl_panic_on_oom == 2)
		panic("out of memory. Compulsory panic_on_oom is selected.\n");

	read_lock(&tasklist_lock);
	if (sysctl_panic_on_oom)
		panic("out of memory. panic_on_oom is selected\n");

	if (sysctl_oom_kill_allocating_task) {
		(void)oom_kill_victim(current, gfp, order, 0, "Out of memory (oom_kill_allocating_task)");
	} else {
		struct oom_skip skip = {};
		for (;;) {
			u64 points;
			struct task_struct *p = select_bad_process(&points, &skip);
			if (p == oom_wait)
				break;
			if (!p) {
				read_unlock(&tasklist_lock);
				panic("Out of memory and no killable processes...\n");
			}
			if (!oom_kill_victim(p, gfp, order, points, "Out of memory"))
				break;
			if (skip.n == OOM_SKIP_MAX)
				break;
			skip.task[skip.n++] = p;
		}
	}
	read_unlock(&tasklist_lock);

	if (!test_thread_flag(THREAD_OOM_VICTIM))
		schedule_timeout_uninterruptible(1);
}

extern "C" void oom_kill_zonelist(struct zonelist *zonelist, gfp_t gfp, int order)
{
	oom_handle(zonelist, gfp, order);
}
