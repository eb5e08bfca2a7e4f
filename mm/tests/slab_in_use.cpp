// Objects of a cache in use, read from the allocator's own records.
#include "mm_harness.h"
#include "../slub.h"

// Objects handed out and not freed: a frozen per-processor slab counts its
// processor's free list as out of the page, the other free objects stay on
// the page's own list.
extern "C" long slab_objects_in_use(struct kmem_cache *s)
{
	irq_off_guard g;
	long in_use = atomic64_read(&s->node.total_objects);
	{
		spin_guard lg(s->node.list_lock);
		for (struct list_head *l = s->node.partial.next; l != &s->node.partial; l = l->next) {
			struct slab_page *p = sp(list_entry(l, struct page, lru));
			in_use -= p->objects - p->inuse;
		}
	}
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct kmem_cache_cpu *c = s->cpu_slab[cpu];
		if (!c || !c->page)
			continue;
		struct slab_page *p = sp(c->page);
		in_use -= p->objects - p->inuse;
		for (void **o = (void **)c->freelist; o; o = (void **)o[c->offset])
			in_use--;
	}
	return in_use;
}
