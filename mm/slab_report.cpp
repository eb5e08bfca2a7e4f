// What the slab allocator shows of itself: the text of /proc/slabinfo and
// the attributes of each cache's sysfs directory, with validation,
// shrinking and the allocation and free call sites. The files themselves
// come with the filesystems that hold them.
#include "slub.h"
#include <quarn/sysfs.h>
#include <quarn/bitmap.h>
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kallsyms.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/seq_file.h>
#include <quarn/string.h>

// Turns the allocator's counters, slab lists and debug records into text, and takes writes that
// change a cache's flags or start a check. One formatter makes the line for a cache, both for the
// plain buffer read and for the seq_file walk, and both hold slab_caches_lock for reading while
// they go through the caches. Attribute reads and writes find their row by name in a single table
// and call its function for the cache. The call-site and validation reports first flush the active
// slabs, so that free objects return to their slab's own list, then walk the partial and full
// lists with interrupts off and list_lock held.
#define ATTR_PAGE 4096

// Free (or, with inuse, allocated) objects of the partial slabs.
static unsigned long count_partial_free(struct kmem_cache *s, bool inuse)
{
	// Active slabs are not on the partial list, so free objects that a processor still holds are
	// not counted here. Callers that subtract this from total_objects therefore report them as in
	// use.
	struct kmem_cache_node *n = &s->node;
	unsigned long x = 0;
	irq_off_guard irq;
	spin_guard g(n->list_lock);
	struct slab_page *p;
	list_for_each_entry(p, &n->partial, lru)
		x += inuse ? p->inuse : (unsigned long)(p->objects - p->inuse);
	return x;
}

static const char slabinfo_header[] =
	"slabinfo - version: 2.1\n"
	"# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>"
	" : tunables <limit> <batchcount> <sharedfactor>"
	" : slabdata <active_slabs> <num_slabs> <sharedavail>\n";

// One cache's line into buf (at most size bytes, always ended): the
// length the whole line needs.
static int slabinfo_line(struct kmem_cache *s, char *buf, size_t size)
{
	// The two counters and the free count are read one after another with no common lock, so a
	// busy cache can show numbers from slightly different moments.
	unsigned long slabs = atomic64_read(&s->node.nr_slabs);
	unsigned long objects = atomic64_read(&s->node.total_objects);
	unsigned long free = count_partial_free(s, false);
	return scnprintf(buf, size, "%-17s %6lu %6lu %6u %4u %4d : tunables %4u %4u %4u : slabdata %6lu %6lu %6lu\n",
			 s->name, objects - free, objects, s->slab_size, oo_objects(s->order_objects),
			 1 << oo_order(s->order_objects), 0, 0, 0, slabs, slabs, 0ul);
}

size_t slabinfo_read(char *buf, size_t size)
{
	// Holds the length of the whole text, which may pass size. Once it does, put copies nothing
	// more but still adds, so the caller learns how much room the full report takes.
	size_t len = 0;
	auto put = [&](const char *line, size_t n) {
		if (len < size)
			strlcpy(buf + len, line, size - len);
		len += n;
	};
	put(slabinfo_header, sizeof(slabinfo_header) - 1);
	read_guard g(slab_caches_lock);
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list) {
		char line[160];
		int n = slabinfo_line(s, line, sizeof(line));
		put(line, (size_t)n);
	}
	// With size 100 the header alone is longer, so 99 characters stay, the end mark goes to
	// buf[99] and the return value is still the full length. With size 0 the buffer is not
	// touched.
	if (size)
		buf[len < size ? len : size - 1] = '\0';
	return len;
}

// The header's record in the sequence.
static char slabinfo_header_record;
// Only the address matters: it is the address of no cache record, so next and show can tell the
// header from a cache by comparing pointers.
#define SEQ_START_TOKEN (&slabinfo_header_record)

// The /proc/slabinfo sequence: the header at position 0, then one cache
// per position, all under slab_caches_lock from start to stop.
static void *slabinfo_start(struct seq_file *m, s64 *pos)
{
	// Taken before the position is looked at, because seq_file calls stop even when start returns
	// null, and stop releases the lock without a test.
	down_read(&slab_caches_lock);
	s64 n = *pos;
	if (!n)
		return SEQ_START_TOKEN;
	struct list_head *p;
	// Position 1 is the first cache: n drops from 1 to 0 at the first entry. A position past the
	// last cache falls out of the loop and ends the sequence.
	list_for_each(p, &slab_caches)
		if (!--n)
			return list_entry(p, struct kmem_cache, list);
	return nullptr;
}

static void *slabinfo_next(struct seq_file *m, void *v, s64 *pos)
{
	++*pos;
	// After the header comes the first entry of the list, after a cache its successor. Arriving
	// back at the list head means the end, also right after the header when there are no caches.
	struct list_head *next = v == SEQ_START_TOKEN ? slab_caches.next : static_cast<struct kmem_cache *>(v)->list.next;
	return next == &slab_caches ? nullptr : list_entry(next, struct kmem_cache, list);
}

// Pairs with the down_read in slabinfo_start, so the cache pointers handed between the calls stay
// on the list until here.
static void slabinfo_stop(struct seq_file *m, void *v) { up_read(&slab_caches_lock); }

static int slabinfo_show(struct seq_file *m, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(m, slabinfo_header);
		return 0;
	}
	char line[160];
	slabinfo_line(static_cast<struct kmem_cache *>(v), line, sizeof(line));
	seq_puts(m, line);
	return 0;
}

extern "C" const struct seq_operations slabinfo_op = {
	.start = slabinfo_start,
	.stop = slabinfo_stop,
	.next = slabinfo_next,
	.show = slabinfo_show,
};

// The file is writable for tuning, but nothing here can be tuned.
extern "C" ssize_t slabinfo_write(struct file *file, const char *buffer, size_t count, long *ppos)
{
	return -EINVAL;
}

// Call-site statistics.

struct slab_location {
	// Number of allocated objects whose record names this caller. It divides sum_time when the
	// average age is printed.
	long count;
	unsigned long addr;
	// Ages in jiffies, taken when the object was added to the table.
	long sum_time, min_time, max_time;
	long min_pid, max_pid;
	unsigned long cpus;  // 64 processors
	unsigned long nodes; // one node
};

// A growing array of call sites kept sorted by addr, with one entry for each address. Entries from
// count up to max are unused room.
struct loc_track {
	unsigned long max;
	unsigned long count;
	struct slab_location *loc;
};

static bool alloc_loc_track(struct loc_track *t, unsigned long max, gfp_t gfp)
{
	// A record is nine 8-byte words, 72 bytes, so a 4096-byte page holds 56. Doubling to 112
	// records needs 8064 bytes and order 1, and 224 records need 16128 bytes and order 2.
	unsigned int order = max * sizeof(struct slab_location) > PAGE_SIZE;
	while ((PAGE_SIZE << order) < max * sizeof(struct slab_location))
		order++;
	auto *l = (struct slab_location *)__get_free_pages(gfp, order);
	if (!l)
		return false;
	// The old block goes back with the order worked out from the old max, so this must come before
	// max is overwritten. When the allocation above fails, the old table is left as it was.
	if (t->count) {
		memcpy(l, t->loc, sizeof(struct slab_location) * t->count);
		unsigned int old = 0;
		while ((PAGE_SIZE << old) < t->max * sizeof(struct slab_location))
			old++;
		free_pages((unsigned long)t->loc, old);
	}
	t->max = max;
	t->loc = l;
	return true;
}

static void free_loc_track(struct loc_track *t)
{
	if (!t->max)
		return;
	// The order is not stored. It is worked out again from max, and must come to the same value as
	// in alloc_loc_track because free_pages has to get the order of the allocation.
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < t->max * sizeof(struct slab_location))
		order++;
	free_pages((unsigned long)t->loc, order);
}

static void add_location(struct loc_track *t, struct slab_track *track)
{
	long age = jiffies - track->when;
	unsigned long start = 0, end = t->count;
	// Binary search over the table sorted by caller.
	while (start < end) {
		// With callers 0x10 and 0x30 in the table and 0x20 to add, pos 1 moves end to 1 and pos 0
		// moves start to 1. The search stops there, and start is the slot that keeps the order.
		unsigned long pos = start + (end - start) / 2;
		struct slab_location *l = &t->loc[pos];
		if (l->addr == track->addr) {
			l->count++;
			// A record without a time still adds to count, but leaves the ages, the pid range and
			// the processor mask alone.
			if (track->when) {
				l->sum_time += age;
				if (age < l->min_time)
					l->min_time = age;
				if (age > l->max_time)
					l->max_time = age;
				if (track->pid < l->min_pid)
					l->min_pid = track->pid;
				if (track->pid > l->max_pid)
					l->max_pid = track->pid;
				// Processor numbers wrap at 64, so 64 and 0 share a bit.
				l->cpus |= 1ul << (track->cpu & 63);
			}
			l->nodes |= 1;
			return;
		}
		if (track->addr < l->addr)
			end = pos;
		else
			start = pos + 1;
	}
	// The callers hold list_lock with interrupts off, so growing must not sleep. If it fails, this
	// call site is left out of the report and the walk goes on.
	if (t->count >= t->max && !alloc_loc_track(t, 2 * t->max, GFP_ATOMIC))
		return;
	// Worked out only after the growth, which may have moved the table. The entries from start
	// onwards then shift up by one.
	struct slab_location *l = &t->loc[start];
	if (start < t->count)
		memmove(l + 1, l, (t->count - start) * sizeof(*l));
	t->count++;
	l->count = 1;
	l->addr = track->addr;
	l->sum_time = l->min_time = l->max_time = age;
	l->min_pid = l->max_pid = track->pid;
	l->cpus = 1ul << (track->cpu & 63);
	l->nodes = 1;
}

static void process_slab(struct loc_track *t, struct kmem_cache *s, struct page *page,
			 enum slab_track_item alloc, unsigned long *map)
{
	// The free list names the free objects, so the bitmap marks those, and each object left
	// unmarked counts as allocated. An object's index is its distance from the start of the block
	// divided by slab_size.
	char *addr = (char *)page_address(page);
	int objects = sp(page)->objects;
	bitmap_zero(map, objects);
	for (void *p = sp(page)->freelist; p; p = get_freepointer(s, p))
		__set_bit(((char *)p - addr) / s->slab_size, map);
	for (int i = 0; i < objects; i++)
		if (!test_bit(i, map))
			add_location(t, slab_get_track(s, addr + i * s->slab_size, alloc));
}

static long list_locations(struct kmem_cache *s, char *buf, enum slab_track_item alloc)
{
	struct loc_track t = {0, 0, nullptr};
	// The first table fills about one page. This allocation may sleep, as no lock is held yet.
	if (!alloc_loc_track(&t, PAGE_SIZE / sizeof(struct slab_location), GFP_KERNEL | __GFP_RECLAIMABLE))
		return sprintf(buf, "Out of memory\n");
	// Sized for the largest object count the cache has had, not the present one, because slabs
	// made under an earlier order may still be on the lists.
	auto *map = (unsigned long *)kmalloc(BITS_TO_LONGS(oo_objects(s->max_order_objects)) * sizeof(long),
					     GFP_KERNEL);
	if (!map) {
		free_loc_track(&t);
		return sprintf(buf, "Out of memory\n");
	}
	// While a slab is active, the free objects on the processor's list are missing from the slab's
	// own list and would be reported as allocated.
	slub_flush_all_cpus(s);
	struct kmem_cache_node *n = &s->node;
	if (atomic64_read(&n->nr_slabs)) {
		irq_off_guard irq;
		spin_guard g(n->list_lock);
		struct slab_page *p;
		list_for_each_entry(p, &n->partial, lru)
			process_slab(&t, s, reinterpret_cast<struct page *>(p), alloc, map);
		// The full list is kept only under SLAB_STORE_USER, which both attributes that lead here
		// test first.
		list_for_each_entry(p, &n->full, lru)
			process_slab(&t, s, reinterpret_cast<struct page *>(p), alloc, map);
	}
	kfree(map);

	long len = 0;
	for (unsigned long i = 0; i < t.count; i++) {
		struct slab_location *l = &t.loc[i];
		// Call sites come out in address order, and the rest are dropped once fewer than 100 bytes
		// of the page are left.
		if (len > ATTR_PAGE - 100)
			break;
		len += sprintf(buf + len, "%7ld ", l->count);
		if (l->addr) {
			char sym[KSYM_SYMBOL_LEN];
			sprint_symbol(sym, l->addr);
			len += scnprintf(buf + len, ATTR_PAGE - len, "%s", sym);
		} else {
			len += sprintf(buf + len, "<not-available>");
		}
		// Ages 10 and 30 give a sum of 40, which differs from the minimum, so the line reads
		// age=10/20/30. A single object has its sum equal to its minimum and prints one number.
		if (l->sum_time != l->min_time)
			len += sprintf(buf + len, " age=%ld/%ld/%ld", l->min_time, l->sum_time / l->count,
				       l->max_time);
		else
			len += sprintf(buf + len, " age=%ld", l->min_time);
		if (l->min_pid != l->max_pid)
			len += sprintf(buf + len, " pid=%ld-%ld", l->min_pid, l->max_pid);
		else
			len += sprintf(buf + len, " pid=%ld", l->min_pid);
		if (num_online_cpus() > 1 && l->cpus && len < ATTR_PAGE - 60) {
			len += sprintf(buf + len, " cpus=");
			len += bitmap_scnlistprintf(buf + len, ATTR_PAGE - len - 50, &l->cpus, 64);
		}
		len += sprintf(buf + len, "\n");
	}
	bool none = !t.count;
	free_loc_track(&t);
	if (none)
		len += sprintf(buf, "No data\n");
	return len;
}

// Validation.

static int validate_slab(struct kmem_cache *s, struct page *page, unsigned long *map)
{
	char *addr = (char *)page_address(page);
	// The free list is checked before the loop below follows its pointers. The last argument of
	// slab_check_object is 0 for objects found on that list and 1 for the others.
	if (!slab_check_slab(s, page) || !slab_on_freelist(s, page, nullptr))
		return 0;
	bitmap_zero(map, sp(page)->objects);
	for (void *p = sp(page)->freelist; p; p = get_freepointer(s, p)) {
		__set_bit(((char *)p - addr) / s->slab_size, map);
		if (!slab_check_object(s, page, p, 0))
			return 0;
	}
	for (int i = 0; i < sp(page)->objects; i++)
		if (!test_bit(i, map) && !slab_check_object(s, page, addr + i * s->slab_size, 1))
			return 0;
	return 1;
}

static void validate_slab_slab(struct kmem_cache *s, struct page *page, unsigned long *map)
{
	// list_lock is already held, and the lock order puts the slab lock first, so waiting here
	// could deadlock. A busy slab is reported and left out of this pass, but the caller still
	// counts it.
	if (slab_trylock(page)) {
		validate_slab(s, page, map);
		slab_unlock(page);
	} else {
		printk(KERN_INFO "SLUB %s: Skipped busy slab 0x%p\n", s->name, page);
	}
	if (s->flags & SLAB_DEBUG_FLAGS) {
		if (!SlubDebug(page))
			printk(KERN_ERR "SLUB %s: SlubDebug not set on slab 0x%p\n", s->name, page);
	} else if (SlubDebug(page)) {
		printk(KERN_ERR "SLUB %s: SlubDebug set on slab 0x%p\n", s->name, page);
	}
}

static long validate_slab_cache(struct kmem_cache *s)
{
	auto *map = (unsigned long *)kmalloc(BITS_TO_LONGS(oo_objects(s->max_order_objects)) * sizeof(long),
					     GFP_KERNEL);
	if (!map)
		return -ENOMEM;
	slub_flush_all_cpus(s);
	struct kmem_cache_node *n = &s->node;
	irq_off_guard irq;
	spin_guard g(n->list_lock);
	long count = 0;
	struct slab_page *p;
	list_for_each_entry(p, &n->partial, lru) {
		validate_slab_slab(s, reinterpret_cast<struct page *>(p), map);
		count++;
	}
	// list_lock covers both the list and nr_partial, so the two must agree here.
	if (count != (long)n->nr_partial)
		printk(KERN_ERR "SLUB %s: %ld partial slabs counted but counter=%ld\n", s->name, count,
		       (long)n->nr_partial);
	// Without SLAB_STORE_USER full slabs are on no list, so only with it can both lists together
	// be held against nr_slabs: 2 partial and 3 full slabs should match a counter of 5.
	if (s->flags & SLAB_STORE_USER) {
		list_for_each_entry(p, &n->full, lru) {
			validate_slab_slab(s, reinterpret_cast<struct page *>(p), map);
			count++;
		}
		if (count != atomic64_read(&n->nr_slabs))
			printk(KERN_ERR "SLUB: %s %ld slabs counted but counter=%ld\n", s->name, count,
			       atomic64_read(&n->nr_slabs));
	}
	kfree(map);
	return 0;
}

// Attributes.

enum slab_count { SO_ALL, SO_PARTIAL, SO_CPU, SO_TOTAL };

static long show_slab_objects(struct kmem_cache *s, char *buf, unsigned int what, bool objects)
{
	unsigned long x = 0;
	if (what == SO_CPU) {
		for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
			struct kmem_cache_cpu *c = s->cpu_slab[cpu];
			// A node of -1 marks an active slab that runs under debug checks, and such slabs are
			// not counted.
			if (c && c->page && c->node >= 0)
				x++;
		}
	} else if (what == SO_ALL) {
		// For objects, free ones on partial slabs are taken from the total. Those in active slabs
		// stay in the result.
		x = objects ? atomic64_read(&s->node.total_objects) - count_partial_free(s, false)
			    : atomic64_read(&s->node.nr_slabs);
	} else if (what == SO_TOTAL) {
		x = atomic64_read(&s->node.total_objects);
	} else if (what == SO_PARTIAL) {
		x = objects ? count_partial_free(s, true) : s->node.nr_partial;
	}
	return sprintf(buf, "%lu\n", x);
}

static long flag_show(struct kmem_cache *s, char *buf, unsigned long flag)
{
	// The double negation makes any flag bit 0 or 1 before it is printed as an int, so a high bit
	// is not cut off.
	return sprintf(buf, "%d\n", !!(s->flags & flag));
}

static long flag_store(struct kmem_cache *s, const char *buf, unsigned long flag)
{
	// Only the first character counts: a leading 1 sets the flag, and anything else clears it.
	if (buf[0] == '1')
		s->flags |= flag;
	else
		s->flags &= ~flag;
	return 0;
}

// Layout flags change only while the cache has no slab capacity.
static long layout_flag_store(struct kmem_cache *s, const char *buf, unsigned long flag)
{
	// Counts the objects of all slabs, free ones included, so a cache with no object in use is
	// still refused while it keeps empty slabs. Writing 1 to shrink gives such slabs back.
	if (atomic64_read(&s->node.total_objects))
		return -EBUSY;
	flag_store(s, buf, flag);
	cache_calculate_sizes(s, -1);
	return 0;
}

// A row of the attribute table. A row written without a store function has a null there, which
// slab_attr_store answers with -EIO.
struct slab_attribute {
	const char *name;
	unsigned short mode;
	long (*show)(struct kmem_cache *s, char *buf);
	long (*store)(struct kmem_cache *s, const char *buf, size_t len);
};

static const struct slab_attribute slab_attrs[] = {
	{"slab_size", 0444, [](struct kmem_cache *s, char *b) -> long { return sprintf(b, "%d\n", s->slab_size); }},
	{"object_size", 0444, [](struct kmem_cache *s, char *b) -> long { return sprintf(b, "%d\n", s->object_size); }},
	{"objs_per_slab", 0444,
	 [](struct kmem_cache *s, char *b) -> long { return sprintf(b, "%d\n", oo_objects(s->order_objects)); }},
	{"order", 0644, [](struct kmem_cache *s, char *b) -> long { return sprintf(b, "%d\n", oo_order(s->order_objects)); },
	 [](struct kmem_cache *s, const char *b, size_t) -> long {
		 unsigned long order = simple_strtoul(b, nullptr, 10);
		 // The new order applies to slabs made from now on. Those already made keep the object
		 // count in their page record and are freed by the order of their own block.
		 if (order > (unsigned long)slub_max_order || order < (unsigned long)slub_min_order)
			 return -EINVAL;
		 cache_calculate_sizes(s, order);
		 return 0;
	 }},
	{"objects", 0444, [](struct kmem_cache *s, char *b) { return show_slab_objects(s, b, SO_ALL, true); }},
	{"objects_partial", 0444, [](struct kmem_cache *s, char *b) { return show_slab_objects(s, b, SO_PARTIAL, true); }},
	{"total_objects", 0444, [](struct kmem_cache *s, char *b) { return show_slab_objects(s, b, SO_TOTAL, true); }},
	{"slabs", 0444, [](struct kmem_cache *s, char *b) { return show_slab_objects(s, b, SO_ALL, false); }},
	{"partial", 0444, [](struct kmem_cache *s, char *b) { return show_slab_objects(s, b, SO_PARTIAL, false); }},
	{"cpu_slabs", 0444, [](struct kmem_cache *s, char *b) { return show_slab_objects(s, b, SO_CPU, false); }},
	{"ctor", 0444, [](struct kmem_cache *s, char *b) -> long {
		 if (!s->ctor)
			 return 0;
		 int n = sprint_symbol(b, (unsigned long)s->ctor);
		 return n + sprintf(b + n, "\n");
	 }},
	{"aliases", 0444, [](struct kmem_cache *s, char *b) -> long { return sprintf(b, "%d\n", s->refcount - 1); }},
	{"align", 0444, [](struct kmem_cache *s, char *b) -> long { return sprintf(b, "%d\n", s->align); }},
	{"sanity_checks", 0644, [](struct kmem_cache *s, char *b) { return flag_show(s, b, SLAB_SANITY_CHECKS); },
	 [](struct kmem_cache *s, const char *b, size_t) { return flag_store(s, b, SLAB_SANITY_CHECKS); }},
	{"trace", 0644, [](struct kmem_cache *s, char *b) { return flag_show(s, b, SLAB_TRACE); },
	 [](struct kmem_cache *s, const char *b, size_t) { return flag_store(s, b, SLAB_TRACE); }},
	{"hwcache_align", 0444, [](struct kmem_cache *s, char *b) { return flag_show(s, b, SLAB_HWCACHE_ALIGN); }},
	{"reclaim_account", 0644, [](struct kmem_cache *s, char *b) { return flag_show(s, b, SLAB_RECLAIM_ACCOUNT); },
	 [](struct kmem_cache *s, const char *b, size_t) { return flag_store(s, b, SLAB_RECLAIM_ACCOUNT); }},
	{"destroy_by_rcu", 0444, [](struct kmem_cache *s, char *b) { return flag_show(s, b, SLAB_DESTROY_BY_RCU); }},
	{"red_zone", 0644, [](struct kmem_cache *s, char *b) { return flag_show(s, b, SLAB_RED_ZONE); },
	 [](struct kmem_cache *s, const char *b, size_t) { return layout_flag_store(s, b, SLAB_RED_ZONE); }},
	{"poison", 0644, [](struct kmem_cache *s, char *b) { return flag_show(s, b, SLAB_POISON); },
	 [](struct kmem_cache *s, const char *b, size_t) { return layout_flag_store(s, b, SLAB_POISON); }},
	{"store_user", 0644, [](struct kmem_cache *s, char *b) { return flag_show(s, b, SLAB_STORE_USER); },
	 [](struct kmem_cache *s, const char *b, size_t) { return layout_flag_store(s, b, SLAB_STORE_USER); }},
	{"validate", 0644, [](struct kmem_cache *, char *) -> long { return 0; },
	 [](struct kmem_cache *s, const char *b, size_t) -> long {
		 if (b[0] != '1')
			 return -EINVAL;
		 return validate_slab_cache(s);
	 }},
	{"shrink", 0644, [](struct kmem_cache *, char *) -> long { return 0; },
	 [](struct kmem_cache *s, const char *b, size_t) -> long {
		 if (b[0] != '1')
			 return -EINVAL;
		 return kmem_cache_shrink(s);
	 }},
	{"alloc_calls", 0444, [](struct kmem_cache *s, char *b) -> long {
		 // Without this flag the objects have no room for call-site records, so there is nothing
		 // to read.
		 if (!(s->flags & SLAB_STORE_USER))
			 return -ENOSYS;
		 return list_locations(s, b, TRACK_ALLOC);
	 }},
	{"free_calls", 0444, [](struct kmem_cache *s, char *b) -> long {
		 if (!(s->flags & SLAB_STORE_USER))
			 return -ENOSYS;
		 return list_locations(s, b, TRACK_FREE);
	 }},
	{"cache_dma", 0444, [](struct kmem_cache *s, char *b) { return flag_show(s, b, SLAB_CACHE_DMA); }},
};

// One file per row, in the rows' order; built once, at the first directory.
static struct attribute slab_attr_files[ARRAY_SIZE(slab_attrs)];
// One entry more than there are rows, so the list ends in the null that marks its end.
static struct attribute *slab_attr_list[ARRAY_SIZE(slab_attrs) + 1];
static const struct attribute_group slab_attr_files_group = {.attrs = slab_attr_list};

const struct attribute_group *slab_attr_group(void)
{
	// A filled first entry means the table was built by an earlier call.
	if (!slab_attr_list[0]) {
		for (size_t i = 0; i < ARRAY_SIZE(slab_attrs); i++) {
			slab_attr_files[i] = {slab_attrs[i].name, nullptr, slab_attrs[i].mode};
			slab_attr_list[i] = &slab_attr_files[i];
		}
	}
	return &slab_attr_files_group;
}

static const struct slab_attribute *find_attr(const char *name)
{
	for (const struct slab_attribute &a : slab_attrs)
		if (strcmp(a.name, name) == 0)
			return &a;
	return nullptr;
}

long slab_attr_show(struct kmem_cache *s, const char *attr, char *buf)
{
	const struct slab_attribute *a = find_attr(attr);
	if (!a || !a->show)
		return -EIO;
	return a->show(s, buf);
}

long slab_attr_store(struct kmem_cache *s, const char *attr, const char *buf, size_t len)
{
	const struct slab_attribute *a = find_attr(attr);
	if (!a || !a->store)
		return -EIO;
	// The store functions look at buf[0] without a length, so an empty write must stop here.
	if (!len)
		return -EINVAL;
	// Store functions return 0 for success, and the writer must then be told that all its bytes
	// were taken. Otherwise it could write the rest again.
	long err = a->store(s, buf, len);
	return err < 0 ? err : (long)len;
}
