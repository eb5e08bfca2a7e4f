// The firmware memory map's entries, collected in map order while only
// boot memory exists; each carries the kobject of its sysfs directory.
#include <quarn/bootmem.h>
#include <quarn/bug.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/firmware-map.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/list.h>
#include <quarn/slab.h>
#include <quarn/sysfs.h>
#include <asm/page.h>

// Collects firmware memory ranges in a list and later shows each as a sysfs directory of read-only
// files. Both add functions allocate an entry and hand it to firmware_map_entry_init, which
// appends it to map_entries, so the order of calls becomes the map order. The late initcall walks
// that list once and adds each entry's embedded kobject under one kset. A read arrives at
// memmap_attr_show, which recovers the entry and the attribute from their embedded members and
// calls the matching formatter.
struct firmware_map_entry {
	u64 start;
	u64 end; // inclusive
	// Only the pointer is stored and type_show reads through it, so the string must live as long
	// as the entry.
	const char *type;
	struct list_head list;
	struct kobject kobj;
};

struct memmap_attribute {
	struct attribute attr;
	ssize_t (*show)(struct firmware_map_entry *entry, char *buf);
};

static LIST_HEAD(map_entries);

static ssize_t start_show(struct firmware_map_entry *entry, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%llx\n", (unsigned long long)entry->start);
}

static ssize_t end_show(struct firmware_map_entry *entry, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%llx\n", (unsigned long long)entry->end);
}

static ssize_t type_show(struct firmware_map_entry *entry, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", entry->type);
}

static struct memmap_attribute memmap_start_attr = {{"start", nullptr, 0444}, start_show};
static struct memmap_attribute memmap_end_attr = {{"end", nullptr, 0444}, end_show};
static struct memmap_attribute memmap_type_attr = {{"type", nullptr, 0444}, type_show};

// The null pointer ends the array, which carries no count.
static struct attribute *memmap_default_attrs[] = {&memmap_start_attr.attr, &memmap_end_attr.attr,
						   &memmap_type_attr.attr, nullptr};

// The container_of steps hold only while memmap_ktype is used for kobjects inside a
// firmware_map_entry and its attributes all sit inside a memmap_attribute.
static ssize_t memmap_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *entry = container_of(kobj, struct firmware_map_entry, kobj);
	auto *mattr = container_of(attr, struct memmap_attribute, attr);
	return mattr->show(entry, buf);
}

static const struct sysfs_ops memmap_attr_ops = {.show = memmap_attr_show};

// Entries are never removed, so there is nothing to release.
static struct ktype memmap_ktype = {
	.release = nullptr,
	.sysfs_ops = &memmap_attr_ops,
	.default_attributes = memmap_default_attrs,
};

static int firmware_map_entry_init(u64 start, u64 end, const char *type, struct firmware_map_entry *entry)
{
	// Since end is inclusive, start == end is a valid range of one byte, and an empty range cannot
	// be expressed.
	BUG_ON(start > end);
	entry->start = start;
	entry->end = end;
	entry->type = type;
	INIT_LIST_HEAD(&entry->list);
	// The kobject is only initialised here; its directory waits for memmap_sysfs_publish.
	kobject_init(&entry->kobj, &memmap_ktype);
	list_add_tail(&entry->list, &map_entries);
	return 0;
}

extern "C" int __init firmware_map_add_early(u64 start, u64 end, const char *type)
{
	// The allocator reports exhaustion as null, so the caller gets -ENOMEM and the list keeps its
	// earlier entries.
	auto *entry = (struct firmware_map_entry *)bootmem_alloc_nopanic(sizeof(struct firmware_map_entry), 128, 0);
	if (WARN_ON(!entry))
		return -ENOMEM;
	return firmware_map_entry_init(start, end, type, entry);
}

extern "C" int firmware_map_add_late(u64 start, u64 end, const char *type)
{
	// GFP_ATOMIC keeps the allocation from sleeping.
	auto *entry = (struct firmware_map_entry *)kmalloc(sizeof(struct firmware_map_entry), GFP_ATOMIC);
	if (WARN_ON(!entry))
		return -ENOMEM;
	return firmware_map_entry_init(start, end, type, entry);
}

// Entries added later stay in the list without a directory.
static int __init memmap_sysfs_publish(void)
{
	struct kset *memmap_kset = kset_create_and_add("memmap", nullptr, firmware_kobj);
	if (WARN_ON(!memmap_kset))
		return -ENOMEM;
	int i = 0;
	struct firmware_map_entry *entry;
	list_for_each_entry(entry, &map_entries, list) {
		// This must come before kobject_add: with a null parent, the kset decides where the
		// directory goes.
		entry->kobj.kset = memmap_kset;
		// A failed entry leaves a gap, so the others keep their map index.
		if (kobject_add(&entry->kobj, nullptr, "%d", i++))
			kobject_put(&entry->kobj);
	}
	return 0;
}
late_initcall(memmap_sysfs_publish);

#ifdef QUARN_HOST
// Host tests read the entries the way the sysfs files will.
extern "C" struct list_head *host_firmware_map_entries(void) { return &map_entries; }
extern "C" struct kobject *host_firmware_map_kobject(struct list_head *pos)
{
	return &container_of(pos, struct firmware_map_entry, list)->kobj;
}
extern "C" void host_firmware_map_reset(void) { INIT_LIST_HEAD(&map_entries); }
extern "C" int host_firmware_map_publish(void) { return memmap_sysfs_publish(); }
#endif
