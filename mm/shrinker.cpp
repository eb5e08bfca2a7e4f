// Shrinkers: slab caches registered to give objects back while reclaim
// scans pages. On their own so that what calls reclaim does not need the
// shrinkers' locks.
#include <quarn/mm.h>
#include <quarn/rwsem.h>
#include <quarn/list.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/vmstat.h>
#include <quarn/export.h>

static LIST_HEAD(shrinker_list);
static DECLARE_RWSEM(shrinker_rwsem);

extern "C" void register_shrinker(struct shrinker *shrinker)
{
	shrinker->nr = 0;
	write_guard guard(shrinker_rwsem);
	list_add_tail(&shrinker->list, &shrinker_list);
}
EXPORT_SYMBOL(register_shrinker);

extern "C" void unregister_shrinker(struct shrinker *shrinker)
{
	write_guard guard(shrinker_rwsem);
	list_del(&shrinker->list);
}
EXPORT_SYMBOL(unregister_shrinker);

// Each cache is asked to scan in proportion to the pages reclaim scanned,
// weighted by how dear its objects are to rebuild. Registration never
// blocks reclaim: a busy list answers 1 at once.
extern "C" unsigned long shrink_slab(unsigned long scanned, gfp_t gfp_mask, unsigned long lru_pages)
{
	if (!scanned)
		scanned = SWAP_CLUSTER_MAX;
	if (!down_read_trylock(&shrinker_rwsem))
		return 1;
	unsigned long freed = 0;
	struct shrinker *s;
	list_for_each_entry(s, &shrinker_list, list) {
		unsigned long max_pass = (unsigned long)s->shrink(0, gfp_mask);
		unsigned long long delta = (4ull * scanned) / (unsigned long long)s->seeks;
		delta *= max_pass;
		delta /= lru_pages + 1;
		s->nr += (long)delta;
		if (s->nr < 0) {
			printk(KERN_ERR "%s: nr=%ld\n", "shrink_slab", s->nr);
			s->nr = (long)max_pass;
		}
		if ((unsigned long)s->nr > 2 * max_pass)
			s->nr = (long)(2 * max_pass);
		long total = s->nr;
		s->nr = 0;
		while (total >= SHRINK_BATCH) {
			int before = s->shrink(0, gfp_mask);
			int after = s->shrink(SHRINK_BATCH, gfp_mask);
			if (after == -1)
				break;
			if (after < before)
				freed += (unsigned long)(before - after);
			count_vm_events(SLABS_SCANNED, SHRINK_BATCH);
			total -= SHRINK_BATCH;
			cond_resched();
		}
		s->nr += total;
	}
	up_read(&shrinker_rwsem);
	return freed;
}
EXPORT_SYMBOL(shrink_slab);
extern "C" unsigned long shrink_slab_caches(unsigned long, gfp_t, unsigned long) __attribute__((alias("shrink_slab")));
