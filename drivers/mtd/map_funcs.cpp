// The plain accessors of memory-mapped flash: one bus word at a time, or
// block copies through the mapping.
#include <quarn/mtd_map.h>
#include <quarn/bug.h>
#include <quarn/export.h>
#include <quarn/string.h>
#include <asm/string.h>

static u32 mtd_map_plain_read(struct mtd_map *map, u32 ofs)
{
	volatile u8 *a = (volatile u8 *)map->virt + ofs;
	switch (map->bankwidth) {
	case 1:
		return *a;
	case 2:
		return *(volatile u16 *)a;
	default:
		return *(volatile u32 *)a;
	}
}

static void mtd_map_plain_write(struct mtd_map *map, u32 datum, u32 ofs)
{
	volatile u8 *a = (volatile u8 *)map->virt + ofs;
	switch (map->bankwidth) {
	case 1:
		*a = (u8)datum;
		break;
	case 2:
		*(volatile u16 *)a = (u16)datum;
		break;
	default:
		*(volatile u32 *)a = datum;
		break;
	}
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static void mtd_map_plain_copy_out(struct mtd_map *map, void *to, u32 from, size_t len)
{
	if (map->cached)
		memcpy(to, (const u8 *)map->cached + from, len);
	else
		__memcpy_fromio(to, (const volatile u8 *)map->virt + from, len);
}

static void mtd_map_plain_copy_in(struct mtd_map *map, u32 to, const void *from, size_t len)
{
	__memcpy_toio((volatile u8 *)map->virt + to, from, len);
}

extern "C" void simple_map_init(struct mtd_map *map)
{
	// The map driver set a bus width these accessors cannot drive.
	MTD_BUG_ON_AT(map->bankwidth != 1 && map->bankwidth != 2 && map->bankwidth != 4, "drivers/mtd/maps/map_funcs",
		      34);
	map->read = mtd_map_plain_read;
	map->write = mtd_map_plain_write;
	map->copy_from = mtd_map_plain_copy_out;
	map->copy_to = mtd_map_plain_copy_in;
}
EXPORT_SYMBOL(simple_map_init);
