// Rule sets and tables: one blob copy per processor, each namespace's
// table lists, and the swap of a table's rule set against its readers.
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/module.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <net/net_namespace.h>
#include "x_tables_internal.h"

// Allocates, publishes and retires the rule sets behind each namespace's tables. A set is a header
// plus one blob per possible processor; registration or replacement makes it current by swapping
// the table's pointer under the table's write lock, and the set swapped out by a replacement goes
// back to the caller. A mutex per family guards the table lists, and a successful lookup returns
// with that mutex still held, so it must be paired with the unlock call.
EXTERN_C unsigned long num_physpages;

namespace {

// Copies of a rule set up to this size come from the small-object allocator.
constexpr unsigned int XT_SMALL_COPY = 4096;

void xt_free_copies(struct xt_table_info *info)
{
	for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		// Slots are null for processors that are not possible and for those a failed allocation
		// did not reach, because the header is zeroed when made.
		if (!info->entries[cpu])
			continue;
		// The same size test as in xt_alloc_table_info picks the matching free, so size must not
		// change while the copies exist.
		if (info->size <= XT_SMALL_COPY)
			kfree(info->entries[cpu]);
		else
			vfree(info->entries[cpu]);
	}
}

struct xt_table *xt_table_in(struct net_namespace *net, int af, const char *name)
{
	struct xt_table *t;
	list_for_each_entry(t, &net->xt_tables[af], list)
	{
		if (!strcmp(t->name, name))
			return t;
	}
	return nullptr;
}

} // namespace

EXTERN_C_BEGIN

// The size comes from a user's request, and there is a copy per possible
// processor: a set that cannot fit is refused, and memory that cannot be
// had fails the request instead of setting off the OOM killer.
struct xt_table_info *xt_alloc_table_info(unsigned int size)
{
	// With 8192 bytes and 4 possible processors, 8319 / 4096 gives 2, times 4 plus 2 makes 10
	// pages to compare with physical memory. Widening to long first keeps a size near the 32-bit
	// maximum from wrapping where long has 64 bits.
	if (((unsigned long)size + 127) / 4096 * num_possible_cpus() + 2 > num_physpages)
		return nullptr;
	size_t rec = sizeof(struct xt_table_info) + sizeof(void *) * nr_cpu_ids;
	struct xt_table_info *info = (struct xt_table_info *)kzalloc(rec, GFP_KERNEL);
	if (!info)
		return nullptr;
	info->size = size;
	constexpr gfp_t gfp = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;
	for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		info->entries[cpu] = size <= XT_SMALL_COPY ? kmalloc(size, gfp)
							   : __vmalloc(size, gfp | __GFP_HIGHMEM, PAGE_KERNEL_DATA);
		if (!info->entries[cpu]) {
			xt_free_table_info(info);
			return nullptr;
		}
	}
	return info;
}
EXPORT_SYMBOL(xt_alloc_table_info);

void xt_free_table_info(struct xt_table_info *info)
{
	xt_free_copies(info);
	kfree(info);
}
EXPORT_SYMBOL(xt_free_table_info);

struct xt_table_info *xt_replace_table(struct xt_table *table, unsigned int num_counters,
				       struct xt_table_info *newinfo, int *error)
{
	xt_write_guard g(table->lock);
	struct xt_table_info *old = table->rules;
	// The caller's count must equal the rule count of the set being replaced; otherwise the table
	// keeps its old set.
	if (num_counters != old->number) {
		*error = -EAGAIN;
		return nullptr;
	}
	newinfo->initial_rules = old->initial_rules;
	table->rules = newinfo;
	return old;
}
EXPORT_SYMBOL(xt_replace_table);

struct xt_table *xt_register_table(struct net_namespace *net, struct xt_table *tmpl,
				   struct xt_table_info *bootstrap, struct xt_table_info *newinfo)
{
	struct xt_table *table = (struct xt_table *)kmalloc(sizeof(*table), GFP_KERNEL);
	if (!table)
		return (struct xt_table *)ERR_PTR(-ENOMEM);
	*table = *tmpl;
	struct xt_family_registry *f = &xt_families[table->family];
	int err = mutex_lock_interruptible(&f->lock);
	if (err)
		goto free;
	err = -EEXIST;
	if (xt_table_in(net, table->family, table->name))
		goto unlock;
	// xt_replace_table needs an old set to compare with and to copy initial_rules from. As 0 is
	// passed for the counters, a bootstrap set whose number is not 0 fails with -EAGAIN.
	table->rules = bootstrap;
	__rwlock_init(&table->lock.raw, "&table->lock", nullptr);
	if (!xt_replace_table(table, 0, newinfo, &err))
		goto unlock;
	newinfo->initial_rules = newinfo->number;
	list_add(&table->list, &net->xt_tables[table->family]);
	mutex_unlock(&f->lock);
	return table;
unlock:
	mutex_unlock(&f->lock);
free:
	kfree(table);
	return (struct xt_table *)ERR_PTR(err);
}
EXPORT_SYMBOL(xt_register_table);

struct xt_table_info *xt_unregister_table(struct xt_table *table)
{
	struct xt_family_registry *f = &xt_families[table->family];
	mutex_lock(&f->lock);
	list_del(&table->list);
	mutex_unlock(&f->lock);
	// The set outlives the table: the caller receives it and has to free it.
	struct xt_table_info *rules = table->rules;
	kfree(table);
	return rules;
}
EXPORT_SYMBOL(xt_unregister_table);

struct xt_table *xt_find_table_lock(struct net_namespace *net, u8 af, const char *name)
{
	struct xt_family_registry *f = &xt_families[af];
	if (mutex_lock_interruptible(&f->lock))
		return (struct xt_table *)ERR_PTR(-EINTR);
	struct xt_table *t;
	list_for_each_entry(t, &net->xt_tables[af], list)
	{
		// On a match the mutex stays locked and the owner module is referenced; xt_table_unlock
		// gives back the mutex but not the module.
		if (!strcmp(t->name, name) && try_module_get(t->owner))
			return t;
	}
	mutex_unlock(&f->lock);
	return nullptr;
}
EXPORT_SYMBOL(xt_find_table_lock);

void xt_table_unlock(struct xt_table *table) { mutex_unlock(&xt_families[table->family].lock); }
EXPORT_SYMBOL(xt_table_unlock);

EXTERN_C_END
