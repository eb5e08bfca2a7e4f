// The periodic fold of the per-processor counter deltas, on every online
// processor and across a processor going down and coming back (the bounce
// counter stands in: nothing else moves it here); and the slab's pages in
// the zone counts.
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/sched.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/smp.h>
#include <quarn/slab.h>
#include <quarn/vmstat.h>

namespace {

struct zone *counted_zone()
{
	for_each_zone(zone)
		if (populated_zone(zone))
			return zone;
	return nullptr;
}

struct delta_change {
	struct zone *zone;
	int by;
	int left; // the delta right after the change
};

// Only a processor may change its own deltas.
void change_here(void *arg)
{
	auto *c = (delta_change *)arg;
	__mod_zone_page_state(c->zone, NR_BOUNCE, c->by);
	c->left = c->zone->pageset[smp_processor_id()].vm_stat_diff[NR_BOUNCE];
}

void fold_here(void *arg) { cpu_zone_stats_fold(smp_processor_id()); }

// Leaves +1 in the processor's delta, below its threshold; false when the
// change folded at once (and so proves nothing).
bool leave_delta(struct ktest *t, struct zone *zone, int cpu)
{
	delta_change c = {zone, 1, 0};
	KEXPECT_EQ(t, smp_call_function_single(cpu, change_here, &c, 1), 0);
	if (c.left != 1)
		ktest_fail(t, __FILE__, __LINE__, "cpu %d: delta %d after +1", cpu, c.left);
	return c.left == 1;
}

void take_back(struct zone *zone, int cpu)
{
	delta_change c = {zone, -1, 0};
	(void)smp_call_function_single(cpu, change_here, &c, 1);
	(void)smp_call_function_single(cpu, fold_here, nullptr, 1);
}

// Each processor's work is armed for at most one interval (a fresh start
// is staggered by the processor's number), its delta folds, and the work is
// armed again for one interval. When the fold runs depends on how much time the host gives
// the guest, so only a hang bounds the wait; the interval is judged by the
// delay the work was armed with.
void folds_within_an_interval(struct ktest *t, struct zone *zone, const cpumask_t &cpus)
{
	int cpu;
	for_each_cpu_mask(cpu, cpus) {
		long due = vmstat_work_due(cpu);
		if (due < 0 || due > stat_interval + cpu)
			ktest_fail(t, __FILE__, __LINE__, "cpu %d: fold due in %ld ticks", cpu, due);
	}
	bool folded = ktest_wait_until([&] {
		int c;
		for_each_cpu_mask(c, cpus)
			if (READ_ONCE(zone->pageset[c].vm_stat_diff[NR_BOUNCE]))
				return false;
		return true;
	});
	KEXPECT(t, folded);
	// Once it has folded, the work arms itself again for one interval.
	for_each_cpu_mask(cpu, cpus) {
		long due = -1;
		if (!ktest_wait_until([&] { return (due = vmstat_work_due(cpu)) >= 0; }))
			ktest_fail(t, __FILE__, __LINE__, "cpu %d: the work was not armed again", cpu);
		else if (due > stat_interval)
			ktest_fail(t, __FILE__, __LINE__, "cpu %d: next fold due in %ld ticks", cpu, due);
	}
}

void every_processor_folds_its_deltas(struct ktest *t)
{
	struct zone *zone = counted_zone();
	KEXPECT(t, zone);
	if (!zone)
		return;
	cpumask_t cpus = cpu_online_map;
	long before = atomic64_read(&zone->vm_stat[NR_BOUNCE]);
	int cpu, n = 0;
	for_each_cpu_mask(cpu, cpus)
		n += leave_delta(t, zone, cpu);
	folds_within_an_interval(t, zone, cpus);
	KEXPECT_EQ(t, atomic64_read(&zone->vm_stat[NR_BOUNCE]) - before, n);
	for_each_cpu_mask(cpu, cpus)
		take_back(zone, cpu);
	KEXPECT_EQ(t, atomic64_read(&zone->vm_stat[NR_BOUNCE]), before);
}

// Down twice and up again: the work stops with its processor and starts
// with it, and the thresholds follow the number of processors.
void the_fold_follows_its_processor_down_and_up(struct ktest *t)
{
	struct zone *zone = counted_zone();
	unsigned int online = (unsigned int)num_online_cpus();
	if (!zone || online < 2)
		return; // one processor: it cannot go down
	int cpu = (int)online - 1;
	for (int round = 0; round < 2; round++) {
		KEXPECT_EQ(t, cpu_down((unsigned int)cpu), 0);
		int expect = zone_stat_threshold_calc(zone->present, online - 1);
		int other;
		for_each_online_cpu(other)
			if (zone->pageset[other].stat_threshold != expect)
				ktest_fail(t, __FILE__, __LINE__, "cpu %d: threshold %d, wanted %d", other,
					   zone->pageset[other].stat_threshold, expect);
		KEXPECT_EQ(t, cpu_up((unsigned int)cpu), 0);
		if (!cpu_online(cpu))
			return;
		long before = atomic64_read(&zone->vm_stat[NR_BOUNCE]);
		bool left = leave_delta(t, zone, cpu);
		folds_within_an_interval(t, zone, cpumask_of_cpu(cpu));
		KEXPECT_EQ(t, atomic64_read(&zone->vm_stat[NR_BOUNCE]) - before, (long)left);
		take_back(zone, cpu);
	}
}

// Slab pages are counted in the zones (the memory report's "Slab:" line)
// while a cache holds them, and count as reclaimed when the cache gives
// them back under a reclaim state.
void meminfo_slab_counts_slab_pages(struct ktest *t)
{
	enum { objects = 512, size = 1024 };
	const long want = objects * size / 4096; // at least this many pages
	struct kmem_cache *s = kmem_cache_create("ktest_slab_pages", size, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	KEXPECT(t, s != nullptr);
	if (!s)
		return;
	static void *p[objects];
	const long before = (long)global_page_state(NR_SLAB_RECLAIMABLE);
	for (auto &o : p)
		o = kmem_cache_alloc(s, GFP_KERNEL);
	const long held = (long)global_page_state(NR_SLAB_RECLAIMABLE);
	KEXPECT(t, held - before >= want / 2);
	struct reclaim_state rs = {};
	struct reclaim_state *outer = current->reclaim_state;
	current->reclaim_state = &rs;
	for (auto &o : p)
		if (o)
			kmem_cache_free(s, o);
	(void)kmem_cache_shrink(s);
	current->reclaim_state = outer;
	const long after = (long)global_page_state(NR_SLAB_RECLAIMABLE);
	KEXPECT(t, held - after >= want / 2);
	KEXPECT(t, (long)rs.reclaimed_slab >= want / 2);
	if (held - before < want / 2 || held - after < want / 2)
		ktest_fail(t, __FILE__, __LINE__, "reclaimable slab pages %ld, %ld with the objects, %ld after", before,
			   held, after);
	kmem_cache_destroy(s);
	KEXPECT(t, global_page_state(NR_SLAB_UNRECLAIMABLE) > 0);
}

} // namespace

KTEST_SUITE(vmstat, "vmstat", KTEST_LATE, {"every processor folds its deltas", every_processor_folds_its_deltas},
	    {"the fold follows its processor down and up", the_fold_follows_its_processor_down_and_up},
	    {"meminfo_slab_counts_slab_pages", meminfo_slab_counts_slab_pages});
