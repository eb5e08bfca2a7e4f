#pragma once
// Partition-table parsers, chip drivers that probe memory-mapped flash,
// and the plain accessors of such a mapping.
#include <quarn/mtd.h>

struct mtd_map;

struct mtd_table_parser {
	struct list_head list;
	struct module *owner;
	const char *name;
	int (*parse)(struct mtd_device *master, struct mtd_partition_spec **parts, unsigned long origin);
};

struct mtd_chip_probe_driver {
	struct mtd_device *(*probe)(struct mtd_map *map);
	void (*destroy)(struct mtd_device *mtd);
	struct module *owner;
	const char *name;
	struct list_head list;
};

// One bus word is at most 4 bytes here.
struct mtd_map {
	const char *name;
	u32 size;
	void *virt; // the direct (I/O) mapping
	void *cached; // may be none
	int bankwidth; // 1, 2 or 4
	u32 (*read)(struct mtd_map *map, u32 ofs);
	void (*copy_from)(struct mtd_map *map, void *to, u32 from, size_t len);
	void (*write)(struct mtd_map *map, u32 datum, u32 ofs);
	void (*copy_to)(struct mtd_map *map, u32 to, const void *from, size_t len);
	struct mtd_chip_probe_driver *fldrv; // the chip driver that claimed it
	void *fldrv_priv;
};

EXTERN_C_BEGIN
int register_mtd_parser(struct mtd_table_parser *parser);
int deregister_mtd_parser(struct mtd_table_parser *parser);
int parse_mtd_partitions(struct mtd_device *master, const char *const *types, struct mtd_partition_spec **parts,
			 unsigned long origin);
void register_mtd_chip_driver(struct mtd_chip_probe_driver *drv);
void unregister_mtd_chip_driver(struct mtd_chip_probe_driver *drv);
struct mtd_device *do_map_probe(const char *name, struct mtd_map *map);
void map_destroy(struct mtd_device *mtd);
void simple_map_init(struct mtd_map *map);
EXTERN_C_END
