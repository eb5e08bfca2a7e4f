// Partition-table parsers and chip drivers, found by name with their
// module held, the loader asked for a missing one.
#include <quarn/mtd_map.h>
#include <quarn/export.h>
#include <quarn/kmod.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

// Keeps two lists, partition parsers and chip drivers, each under its own spinlock. A lookup takes
// a module reference before the lock is dropped, so the parser or probe can run unlocked without
// its code being unloaded. A name that is not found leads to one module request and one more
// lookup. Devices returned by do_map_probe are torn down through map_destroy.
static LIST_HEAD(part_parsers);
static DEFINE_SPINLOCK(mtd_parser_lock);
static LIST_HEAD(chip_drivers);
static DEFINE_SPINLOCK(chip_drvs_lock);

extern "C" int register_mtd_parser(struct mtd_table_parser *p)
{
	spin_guard g(mtd_parser_lock);
	// Entries go in at the head, so of two with the same name the later one is found.
	list_add(&p->list, &part_parsers);
	return 0;
}
EXPORT_SYMBOL(register_mtd_parser);

extern "C" int deregister_mtd_parser(struct mtd_table_parser *p)
{
	spin_guard g(mtd_parser_lock);
	list_del(&p->list);
	return 0;
}
EXPORT_SYMBOL(deregister_mtd_parser);

// The reference is taken under the lock, so the entry cannot be unlinked between match and hold. A
// match whose module is going away gives null, without trying further entries.
static struct mtd_table_parser *find_parser(const char *name)
{
	spin_guard g(mtd_parser_lock);
	struct mtd_table_parser *p;
	list_for_each_entry(p, &part_parsers, list)
		if (!strcmp(p->name, name))
			return try_module_get(p->owner) ? p : nullptr;
	return nullptr;
}

extern "C" int parse_mtd_partitions(struct mtd_device *master, const char *const *types,
				    struct mtd_partition_spec **parts, unsigned long origin)
{
	int ret = 0;
	// Names are tried in order up to the null terminator, and a zero or negative result moves on
	// to the next. If none succeeds, the last parser that ran decides the return value, or 0 if
	// none ran.
	for (; ret <= 0 && *types; types++) {
		struct mtd_table_parser *p = find_parser(*types);
		if (!p) {
			(void)request_module("%s", *types);
			// The loader's result is ignored; what counts is whether the parser has registered
			// itself by now.
			p = find_parser(*types);
		}
		if (!p) {
			printk(KERN_NOTICE "%s partition parsing not available\n", *types);
			continue;
		}
		ret = p->parse(master, parts, origin);
		if (ret > 0)
			printk(KERN_NOTICE "%d %s partitions found on MTD device %s\n", ret, p->name, master->name);
		module_put(p->owner);
	}
	return ret;
}
EXPORT_SYMBOL(parse_mtd_partitions);

extern "C" void register_mtd_chip_driver(struct mtd_chip_probe_driver *drv)
{
	spin_guard g(chip_drvs_lock);
	list_add(&drv->list, &chip_drivers);
}
EXPORT_SYMBOL(register_mtd_chip_driver);

extern "C" void unregister_mtd_chip_driver(struct mtd_chip_probe_driver *drv)
{
	spin_guard g(chip_drvs_lock);
	list_del(&drv->list);
}
EXPORT_SYMBOL(unregister_mtd_chip_driver);

static struct mtd_chip_probe_driver *find_chip_driver(const char *name)
{
	spin_guard g(chip_drvs_lock);
	struct mtd_chip_probe_driver *d;
	list_for_each_entry(d, &chip_drivers, list)
		if (!strcmp(d->name, name))
			return try_module_get(d->owner) ? d : nullptr;
	return nullptr;
}

// Returns null both when no driver is found and when the probe itself yields null.
extern "C" struct mtd_device *do_map_probe(const char *name, struct mtd_map *map)
{
	struct mtd_chip_probe_driver *drv = find_chip_driver(name);
	if (!drv) {
		(void)request_module("%s", name);
		drv = find_chip_driver(name);
	}
	if (!drv)
		return nullptr;
	struct mtd_device *ret = drv->probe(map);
	// A device the probe made holds its own reference on the driver.
	module_put(drv->owner);
	return ret;
}
EXPORT_SYMBOL(do_map_probe);

extern "C" void map_destroy(struct mtd_device *mtd)
{
	auto *map = (struct mtd_map *)mtd->priv;
	if (map->fldrv->destroy)
		map->fldrv->destroy(mtd);
	// The reference goes only after destroy has run, since that code lives in the module. The map
	// itself is not freed here.
	module_put(map->fldrv->owner);
	kfree(mtd);
}
EXPORT_SYMBOL(map_destroy);
