// The "cache" directory under each online CPU's system device: one
// "index<n>" directory per cache leaf with its geometry and the CPUs that
// share it, made and removed as CPUs come and go.
#include <quarn/compiler.h>
#include <quarn/cpu.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/sysdev.h>
#include <asm/page.h>
#include "cacheinfo.h"
#include "cpu.h"

// Each CPU's leaves and directories; changed only at start-up and under
// the hot-plug lock.
static struct cache_leaf *cache_leaves[NR_CPUS];
// Parent of the CPU's index directories; null while the CPU has none.
static struct kobject *cache_kobject[NR_CPUS];
// CPUs whose directories are complete: the bit is set last when adding and cleared first when
// removing.
static cpumask_t cache_dev_map;

// Stores a CPU and leaf number instead of a leaf pointer, so index_show looks the leaf up anew at
// each read. Each one is allocated separately because its release frees it alone.
struct index_kobject {
	struct kobject kobj;
	unsigned int cpu;
	u16 index;
};
static struct index_kobject **index_kobjects[NR_CPUS];

// Carries the buffer to the target CPU and the error back. It lives on the caller's stack, so the
// caller has to wait for the call to finish.
struct lookup_request {
	struct cache_leaf *leaves;
	int err;
};

// Runs on the CPU whose caches are read: CPUID answers for its caller.
static void lookup_leaves_here(void *info)
{
	struct lookup_request *req = (struct lookup_request *)info;
	for (int i = 0; i < num_cache_leaves; i++) {
		req->err = cache_leaf_lookup(i, &req->leaves[i]);
		if (req->err)
			return;
	}
}

// Records sharing in both directions, in this CPU's map and in those of its sharers.
// cache_leaves[cpu] must already be set, and the same index is taken to mean the same cache level
// and type on every CPU.
static void link_sharing_cpus(unsigned int cpu, int index)
{
	struct cache_leaf *leaf = &cache_leaves[cpu][index];
	unsigned int threads = cache_leaf_threads(leaf);
	if (threads == 1) {
		cpu_set(cpu, leaf->shared_cpu_map);
		return;
	}
	// With 2 threads the order is 1, so APIC ids 6 and 7 both give 3 and share, while 8 gives 4
	// and does not.
	int order = cpu_id_order(threads);
	unsigned int id = cpu_data(cpu).apicid >> order;
	int i;
	for_each_online_cpu(i) {
		if ((unsigned int)(cpu_data(i).apicid >> order) != id)
			continue;
		cpu_set(i, leaf->shared_cpu_map);
		// A sharer without leaves yet is skipped here; when its own are built, its pass finds this
		// CPU and sets both bits.
		if (cache_leaves[i])
			cpu_set(cpu, cache_leaves[i][index].shared_cpu_map);
	}
}

// Takes the CPU out of its sharers' maps only; its own map is left alone because
// free_cache_attributes frees it next.
static void unlink_sharing_cpus(unsigned int cpu, int index)
{
	int i;
	for_each_cpu_mask(i, cache_leaves[cpu][index].shared_cpu_map)
		if ((unsigned int)i != cpu && cache_leaves[i])
			cpu_clear(cpu, cache_leaves[i][index].shared_cpu_map);
}

static int detect_cache_attributes(unsigned int cpu)
{
	if (!num_cache_leaves)
		return -ENOENT;
	// Zeroed memory matters: decoding never touches shared_cpu_map, so the maps start empty only
	// because of kcalloc.
	struct cache_leaf *leaves =
		(struct cache_leaf *)kcalloc(num_cache_leaves, sizeof(struct cache_leaf), GFP_KERNEL);
	if (!leaves)
		return -ENOMEM;
	struct lookup_request req = {leaves, 0};
	// The final 1 waits for completion; req and leaves would otherwise be used by the other CPU
	// after this function moved on. A failure to make the call and a failed lookup are both
	// reported.
	int err = smp_call_function_single((int)cpu, lookup_leaves_here, &req, 1);
	if (!err)
		err = req.err;
	if (err) {
		kfree(leaves);
		return err;
	}
	// Stored before linking, because link_sharing_cpus finds the leaves through this array.
	cache_leaves[cpu] = leaves;
	for (int i = 0; i < num_cache_leaves; i++)
		link_sharing_cpus(cpu, i);
	return 0;
}

static void free_cache_attributes(unsigned int cpu)
{
	// Unlinking reads the maps inside the leaves, so it has to come before the kfree.
	for (int i = 0; i < num_cache_leaves; i++)
		unlink_sharing_cpus(cpu, i);
	kfree(cache_leaves[cpu]);
	cache_leaves[cpu] = nullptr;
}

// The generic attribute is embedded so that index_show can get from it back to the show function
// with container_of.
struct cache_attr {
	struct attribute attr;
	ssize_t (*show)(const struct cache_leaf *leaf, char *buf);
};

static ssize_t show_type(const struct cache_leaf *l, char *buf)
{
	static const char *const names[] = {"Unknown", "Data", "Instruction", "Unified"};
	unsigned int t = cache_leaf_type(l);
	// The type field has 5 bits and can reach 31, so it is checked before it indexes the four
	// names.
	return scnprintf(buf, PAGE_SIZE, "%s\n", t < 4 ? names[t] : "Unknown");
}
static ssize_t show_level(const struct cache_leaf *l, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)cache_leaf_level(l));
}
static ssize_t show_coherency_line_size(const struct cache_leaf *l, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)cache_leaf_line(l));
}
static ssize_t show_physical_line_partition(const struct cache_leaf *l, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)cache_leaf_partitions(l));
}
static ssize_t show_ways_of_associativity(const struct cache_leaf *l, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)cache_leaf_ways(l));
}
static ssize_t show_number_of_sets(const struct cache_leaf *l, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%lu\n", cache_leaf_sets(l));
}
static ssize_t show_size(const struct cache_leaf *l, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%luK\n", (unsigned long)(l->size / 1024));
}
// Two bytes stay free for the newline and the terminator.
static ssize_t show_shared_cpu_map(const struct cache_leaf *l, char *buf)
{
	int n = cpumask_scnprintf(buf, (int)PAGE_SIZE - 2, l->shared_cpu_map);
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}
static ssize_t show_shared_cpu_list(const struct cache_leaf *l, char *buf)
{
	// The same sharers as ranges, such as 0-3,8, instead of a bit mask.
	int n = cpulist_scnprintf(buf, (int)PAGE_SIZE - 2, l->shared_cpu_map);
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}

// The name serves as both file name and suffix of the show function, so the two must agree; mode
// 0444 makes the file read-only.
#define CACHE_ATTR(_name) static struct cache_attr attr_##_name = {{#_name, nullptr, 0444}, show_##_name}
CACHE_ATTR(type);
CACHE_ATTR(level);
CACHE_ATTR(coherency_line_size);
CACHE_ATTR(physical_line_partition);
CACHE_ATTR(ways_of_associativity);
CACHE_ATTR(number_of_sets);
CACHE_ATTR(size);
CACHE_ATTR(shared_cpu_map);
CACHE_ATTR(shared_cpu_list);

static struct attribute *index_attrs[] = {
	&attr_type.attr,
	&attr_level.attr,
	&attr_coherency_line_size.attr,
	&attr_physical_line_partition.attr,
	&attr_ways_of_associativity.attr,
	&attr_number_of_sets.attr,
	&attr_size.attr,
	&attr_shared_cpu_map.attr,
	&attr_shared_cpu_list.attr,
	nullptr,
};

static ssize_t index_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct index_kobject *ik = container_of(kobj, struct index_kobject, kobj);
	struct cache_attr *ca = container_of(attr, struct cache_attr, attr);
	struct cache_leaf *leaves = cache_leaves[ik->cpu];
	if (!leaves)
		return -ENOENT;
	return ca->show(&leaves[ik->index], buf);
}

static ssize_t index_store(struct kobject *, struct attribute *, const char *, size_t) { return 0; }

static const struct sysfs_ops index_sysfs_ops = {
	.show = index_show,
	.store = index_store,
};

// Runs when the last reference goes, which can be after drop_index_kobjects has freed the pointer
// array.
static void index_release(struct kobject *kobj) { kfree(container_of(kobj, struct index_kobject, kobj)); }

static struct ktype ktype_index = {
	.release = index_release,
	.sysfs_ops = &index_sysfs_ops,
	.default_attributes = index_attrs,
};

// The first added ones are in sysfs and go with their last reference; the
// rest were never initialised.
static void drop_index_kobjects(unsigned int cpu, int added)
{
	// Entries may be null, either never allocated or cleared by cache_add_dev after a failed add;
	// kfree ignores them. The count of added ones must therefore not include such an entry.
	for (int i = 0; i < num_cache_leaves; i++) {
		if (i < added)
			kobject_put(&index_kobjects[cpu][i]->kobj);
		else
			kfree(index_kobjects[cpu][i]);
	}
	kfree(index_kobjects[cpu]);
	index_kobjects[cpu] = nullptr;
}

// Builds from the inside out: leaves, pointer array, index objects, the "cache" directory, then
// its children. The labels at the end undo this in reverse, and a failure leaves the CPU with
// nothing.
static int cache_add_dev(struct sys_device *sys_dev)
{
	unsigned int cpu = sys_dev->id;
	if (cpu >= NR_CPUS)
		return -EINVAL;
	if (int err = detect_cache_attributes(cpu); err)
		return err;

	// Covers the allocation failures up to the first kobject_init_and_add, which then overwrites
	// it.
	int err = -ENOMEM;
	int added = 0;
	index_kobjects[cpu] =
		(struct index_kobject **)kcalloc(num_cache_leaves, sizeof(struct index_kobject *), GFP_KERNEL);
	if (!index_kobjects[cpu])
		goto out_leaves;
	for (int i = 0; i < num_cache_leaves; i++) {
		// All objects are allocated before any directory appears, so running out of memory here
		// needs no sysfs cleanup.
		struct index_kobject *ik = (struct index_kobject *)kzalloc(sizeof(*ik), GFP_KERNEL);
		if (!ik)
			goto out_index;
		ik->cpu = cpu;
		ik->index = (u16)i;
		index_kobjects[cpu][i] = ik;
	}
	cache_kobject[cpu] = kobject_create_and_add("cache", &sys_dev->kobj);
	if (!cache_kobject[cpu])
		goto out_index;
	for (; added < num_cache_leaves; added++) {
		struct index_kobject *ik = index_kobjects[cpu][added];
		err = kobject_init_and_add(&ik->kobj, &ktype_index, cache_kobject[cpu], "index%1lu",
					   (unsigned long)added);
		if (err) {
			// Once initialised, even a failed object must go by its reference count, not by kfree.
			// Clearing the slot keeps drop_index_kobjects from freeing it a second time, as index
			// added falls in its kfree branch.
			kobject_put(&ik->kobj); // frees it
			index_kobjects[cpu][added] = nullptr;
			goto out_cache;
		}
	}
	// Events go out only once every index directory exists, so a listener finds the full set.
	for (int i = 0; i < num_cache_leaves; i++)
		(void)kobject_uevent(&index_kobjects[cpu][i]->kobj, KOBJ_ADD); // a lost event loses no state
	(void)kobject_uevent(cache_kobject[cpu], KOBJ_ADD);
	cpu_set(cpu, cache_dev_map);
	return 0;

out_cache:
	// The children are dropped before their parent directory, and the leaves they show go last.
	drop_index_kobjects(cpu, added);
	kobject_put(cache_kobject[cpu]);
	cache_kobject[cpu] = nullptr;
	free_cache_attributes(cpu);
	return err;
out_index:
	// No object has been initialised yet, so with 0 added all are plainly freed.
	drop_index_kobjects(cpu, 0);
out_leaves:
	free_cache_attributes(cpu);
	return err;
}

static void cache_remove_dev(struct sys_device *sys_dev)
{
	unsigned int cpu = sys_dev->id;
	// A CPU whose add failed, or that was already removed, has no bit in the map and is left
	// alone.
	if (cpu >= NR_CPUS || !cache_leaves[cpu] || !cpu_isset(cpu, cache_dev_map))
		return;
	cpu_clear(cpu, cache_dev_map);
	drop_index_kobjects(cpu, num_cache_leaves);
	kobject_put(cache_kobject[cpu]);
	cache_kobject[cpu] = nullptr;
	free_cache_attributes(cpu);
}

// Failures never veto the hot-plug step: each path returns NOTIFY_OK.
static int cacheinfo_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	struct sys_device *sys_dev = get_cpu_sysdev(cpu);
	if (!sys_dev)
		return NOTIFY_OK;
	switch (action) {
	case CPU_ONLINE:
	case CPU_ONLINE | CPU_TASKS_FROZEN:
		(void)cache_add_dev(sys_dev); // a CPU without its directories still runs
		break;
	case CPU_DEAD:
	// The CPU is already down; removal only touches memory and sysfs, so it can run elsewhere.
	case CPU_DEAD_FROZEN:
		cache_remove_dev(sys_dev);
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block cacheinfo_cpu_notifier = {
	.notifier_call = cacheinfo_cpu_callback,
	.next = nullptr,
	.priority = 0,
};

static int __init cache_sysfs_init(void)
{
	// With no leaves there is nothing to show for CPUs that come later either, so the notifier is
	// not registered.
	if (!num_cache_leaves)
		return 0;
	int i;
	for_each_online_cpu(i) {
		struct sys_device *sys_dev = get_cpu_sysdev((unsigned int)i);
		if (!sys_dev)
			continue;
		if (int err = cache_add_dev(sys_dev); err)
			return err;
	}
	return register_cpu_notifier(&cacheinfo_cpu_notifier);
}
device_initcall(cache_sysfs_init);
