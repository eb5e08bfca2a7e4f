// The firmware memory map: loaded from the boot page, cleaned of overlaps,
// edited by "mem=" and "memmap=", searched for free areas outside the early
// reservations, and finally published as I/O-memory resources.
#include <quarn/firmware-map.h>
#include <quarn/compiler.h>
#include <quarn/bootmem.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/kernel.h>
#include <quarn/cmdline.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/export.h>
#include <asm/bootparam.h>
#include <asm/e820.h>

// Owned by the memory code; their headers declare them once they land
// (include/quarn/mmzone.h, include2/asm/ioremap.h).
EXTERN_C_BEGIN
void add_active_range(int nid, unsigned long start_pfn, unsigned long end_pfn);
void *early_ioremap(unsigned long phys, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
EXTERN_C_END

EXTERN_C_BEGIN
struct e820map e820;
// The "mem=" and "memmap=" handlers edit e820 and leave this copy alone, so it keeps the
// firmware's own view. It is init data, unlike e820, which must outlive boot because the exported
// e820_any_mapped reads it.
__initdata struct e820map e820_firmware;
// Set by the "mem=" and "memmap=" handlers; finish_e820_parsing does nothing unless it is set.
__initdata int e820_user_defined;
// The initial value stands until e820_choose_pci_gap has searched the map for room.
unsigned long pci_mem_start = 0xaeedbabe;
EXPORT_SYMBOL(pci_mem_start);
EXTERN_C_END

#define PAGE_SHIFT_4K 12
#define PAGE_SIZE_4K 4096ull
#define MAX_GAP_END 0x100000000ull

static void add_region(struct e820map *map, u64 start, u64 size, u32 type)
{
	// Entries go at the end in whatever order they arrive, and overlaps are accepted;
	// e820_sanitize sorts them out later. A full map logs the loss and keeps what it has.
	if (map->nr_map >= E820MAX) {
		printk(KERN_ERR "Ooops! Too many entries in the memory map!\n");
		return;
	}
	struct e820entry &e = map->map[map->nr_map++];
	e.addr = start;
	e.size = size;
	e.type = type;
}

extern "C" void __init e820_add_region(u64 start, u64 size, u32 type)
{
	add_region(&e820, start, size, type);
}

extern "C" int __init e820_append_entries(const struct e820entry *entries, u32 count)
{
	// Entries before a refused one stay in e820, which is why e820_setup empties the map before it
	// builds its fallback.
	for (u32 i = 0; i < count; i++) {
		struct e820entry e = entries[i];
		// The sum wraps past 64 bits: addr 0xfffffffffffff000 with size 0x2000 gives 0x1000, which
		// is below addr.
		if (e.addr + e.size < e.addr)
			return -1;
		e820_add_region(e.addr, e.size, e.type);
	}
	return 0;
}

namespace {

// One end of a map entry. No flag says which end: is_start compares addresses, and that works
// because empty entries, whose two ends coincide, get no points.
struct change_point {
	struct e820entry *entry;
	u64 addr;
};

__initdata change_point change_point_list[2 * E820MAX];
// The sort swaps these pointers, not the points. All four work areas are shared by every call, so
// e820_sanitize must not run twice at once.
__initdata change_point *change_points[2 * E820MAX];
__initdata struct e820entry *overlap_list[E820MAX];
__initdata struct e820entry sanitized[E820MAX];

bool is_start(const change_point *p) { return p->addr == p->entry->addr; }

} // namespace

// Sweeps over the sorted ends of all entries, keeps a list of those open, and starts a new output
// entry wherever the winning type changes. RAM 0-0xa0000 with reserved 0x9f000-0x100000 becomes
// RAM 0-0x9f000 and reserved 0x9f000-0x100000. Fewer than two entries, or one that wraps, return
// -1 with map and count untouched.
extern "C" int __init e820_sanitize(struct e820entry *map, u32 max_entries, u32 *count)
{
	u32 n = *count;
	if (n < 2)
		return -1;
	BUG_ON(n > max_entries);
	// The work areas hold what one map can.
	BUG_ON(n > E820MAX);
	for (u32 i = 0; i < n; i++)
		if (map[i].addr + map[i].size < map[i].addr)
			return -1;
	if (max_entries > E820MAX)
		max_entries = E820MAX;

	u32 points = 0;
	// An earlier call left the pointers in its own sorted order, so they are reset first.
	for (u32 i = 0; i < 2 * E820MAX; i++)
		change_points[i] = &change_point_list[i];
	for (u32 i = 0; i < n; i++) {
		if (!map[i].size)
			continue;
		change_points[points]->addr = map[i].addr;
		change_points[points++]->entry = &map[i];
		change_points[points]->addr = map[i].addr + map[i].size;
		change_points[points++]->entry = &map[i];
	}

	// By address; at one address, starts before ends.
	for (bool changed = true; changed;) {
		changed = false;
		for (u32 i = 1; i < points; i++) {
			change_point *a = change_points[i - 1], *b = change_points[i];
			// Starts must come first so that neighbours join: for RAM 0-0x1000 and RAM
			// 0x1000-0x2000 the second opens before the first closes, the type never falls to 0,
			// and one entry comes out.
			if (b->addr < a->addr || (b->addr == a->addr && is_start(b) && !is_start(a))) {
				change_points[i - 1] = b;
				change_points[i] = a;
				changed = true;
			}
		}
	}

	u32 open = 0, out = 0;
	u32 last_type = 0;
	u64 last_addr = 0;
	for (u32 c = 0; c < points; c++) {
		change_point *p = change_points[c];
		if (is_start(p)) {
			// The list points into map itself, so map must not be written before the sweep ends;
			// results collect in sanitized until then.
			overlap_list[open++] = p->entry;
		} else {
			// The last open entry fills the freed place. Order in the list does not matter, as the
			// scan below looks for the highest type.
			for (u32 i = 0; i < open; i++)
				if (overlap_list[i] == p->entry)
					overlap_list[i] = overlap_list[open - 1];
			open--;
		}
		// The most restrictive type of what is open wins.
		u32 type = 0;
		for (u32 i = 0; i < open; i++)
			if (overlap_list[i]->type > type)
				type = overlap_list[i]->type;
		if (type == last_type)
			continue;
		// A last_type of 0 means a hole precedes this point, so there is no output entry to close.
		if (last_type) {
			// The size is 0 when the type changes twice at one address, as when RAM and a reserved
			// entry both start at 0x1000; the slot is then reused. Once max_entries are filled,
			// the sweep stops and the rest is dropped.
			sanitized[out].size = p->addr - last_addr;
			if (sanitized[out].size && ++out >= max_entries)
				break;
		}
		if (type) {
			sanitized[out].addr = p->addr;
			sanitized[out].type = type;
			last_addr = p->addr;
		}
		last_type = type;
	}
	__builtin_memcpy(map, sanitized, out * sizeof(*map));
	*count = out;
	return 0;
}

static const char *type_name(u32 type)
{
	switch (type) {
	case E820_RAM:
	// Memory the kernel reserved for itself is still RAM to readers of the resource tree.
	case E820_RESERVED_KERN:
		return "System RAM";
	case E820_ACPI:
		return "ACPI Tables";
	case E820_NVS:
		return "ACPI Non-volatile Storage";
	default:
		return "reserved";
	}
}

extern "C" void __init e820_print(const char *label)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry &e = e820.map[i];
		printk(KERN_INFO " %s: %016llx - %016llx ", label, (unsigned long long)e.addr,
		       (unsigned long long)(e.addr + e.size));
		switch (e.type) {
		case E820_RAM:
		case E820_RESERVED_KERN:
			printk("(usable)\n");
			break;
		case E820_RESERVED:
			printk("(reserved)\n");
			break;
		case E820_ACPI:
			printk("(ACPI data)\n");
			break;
		case E820_NVS:
			printk("(ACPI NVS)\n");
			break;
		default:
			printk("type %u\n", e.type);
			break;
		}
	}
}

extern "C" void __init e820_setup(void)
{
	struct e820entry *boot_map = boot_params.e820_map;
	// The count is one byte: a loader may claim more than the map holds.
	u32 count = min((u32)boot_params.e820_entries, (u32)BP_E820_MAX);
	(void)e820_sanitize(boot_map, BP_E820_MAX, &count); // a map it refuses is left as it came
	boot_params.e820_entries = (u8)count;

	const char *label = "BIOS-e820";
	// Sanitizing may have merged the map down to one entry, which also leads to the fallback.
	if (count < 2 || e820_append_entries(boot_map, count) < 0) {
		u32 alt_k = boot_params.alt_mem_k;
		u32 ext_k = boot_params.screen_info.ext_mem_k;
		u64 size_k;
		// The larger of the two sizes wins. Both count KB from 1 MB upwards: 0xfc00 becomes
		// 0x3f00000 bytes, so RAM ends at 0x4000000.
		if (alt_k < ext_k) {
			size_k = ext_k;
			label = "BIOS-88";
		} else {
			size_k = alt_k;
			label = "BIOS-e801";
		}
		e820.nr_map = 0;
		// The range from 0x9f000 to 0x100000 stays out of the fallback map, so it is never handed
		// out as RAM.
		e820_add_region(0, 0x9f000, E820_RAM);
		e820_add_region(0x100000, size_k << 10, E820_RAM);
	}
	e820_firmware = e820;
	printk(KERN_INFO "BIOS-provided physical RAM map:\n");
	e820_print(label);
}

extern "C" void __init e820_add_extended(const struct setup_data *record, u64 record_phys)
{
	// The length is read through the caller's mapping; a record that is longer than one page with
	// its header is then mapped again in full.
	u64 map_len = sizeof(*record) + record->len;
	bool remap = map_len > PAGE_SIZE_4K;
	if (remap)
		record = (const struct setup_data *)early_ioremap(record_phys, map_len);
	if (record) {
		(void)e820_append_entries((const struct e820entry *)record->data, // ends at a wrapping entry
				    record->len / sizeof(struct e820entry));
		(void)e820_sanitize(e820.map, E820MAX, &e820.nr_map); // a map it refuses is left as it was
	}
	// Only a mapping made here is undone; the caller's own stays.
	if (remap && record)
		early_iounmap((void *)record, map_len);
	printk(KERN_INFO "extended physical RAM map:\n");
	e820_print("extended");
}

// Gives the part of each old_type entry inside the range the new type and returns the bytes
// changed. With RAM 0x1000-0x9000 and the range 0x3000-0x5000, the entry shrinks to 0x1000-0x3000,
// and 0x3000-0x5000 (new) and 0x5000-0x9000 (old) are appended. The map is then unsorted: sanitize
// it before using e820_covers_range or e820_find_gap.
extern "C" u64 __init e820_retype_range(struct e820map *map, u64 start, u64 size, u32 old_type,
					u32 new_type)
{
	BUG_ON(old_type == new_type);
	// Clamped so that end cannot wrap below start.
	if (size > ~0ull - start)
		size = ~0ull - start;
	u64 end = start + size, retyped = 0;
	// The loop also reaches the entries it appends, but changes none: one kind has new_type, and
	// the other starts at the range's end.
	for (u32 i = 0; i < map->nr_map; i++) {
		struct e820entry *e = &map->map[i];
		if (e->type != old_type)
			continue;
		u64 e_end = e->addr + e->size;
		if (e->addr >= start && e_end <= end) {
			e->type = new_type;
			retyped += e->size;
			continue;
		}
		u64 s = max(start, e->addr), t = min(end, e_end);
		if (s >= t)
			continue;
		add_region(map, s, t - s, new_type);
		retyped += t - s;
		e = &map->map[i];
		if (e->addr < s && t < e_end) {
			// A range inside the entry: keep its tail too, not just
			// what lies below the range.
			e->size = s - e->addr;
			add_region(map, t, e_end - t, old_type);
			continue;
		}
		e->size -= t - s;
		if (e->addr < s)
			continue;
		// The range took the entry's head, so what is left begins where the range ends.
		e->addr = t;
	}
	return retyped;
}

extern "C" u64 __init e820_retype(u64 start, u64 size, u32 old_type, u32 new_type)
{
	return e820_retype_range(&e820, start, size, old_type, new_type);
}

extern "C" u64 __init e820_cut_range(u64 start, u64 size, u32 old_type, int check_type)
{
	if (size > ~0ull - start)
		size = ~0ull - start;
	u64 end = start + size, cut = 0;
	for (u32 i = 0; i < e820.nr_map; i++) {
		struct e820entry *e = &e820.map[i];
		if (check_type && e->type != old_type)
			continue;
		u64 e_end = e->addr + e->size;
		if (e->addr >= start && e_end <= end) {
			// The slot stays as an entry of size 0, which e820_sanitize later drops; closing it up
			// here would shift entries under the loop.
			cut += e->size;
			*e = {};
			continue;
		}
		u64 s = max(start, e->addr), t = min(end, e_end);
		if (s >= t)
			continue;
		cut += t - s;
		e->size -= t - s;
		if (e->addr < s)
			continue;
		e->addr = t;
	}
	return cut;
}

static void __noreturn early_panic(const char *msg)
{
	// Goes out through the early console first, so the message can show even with no console
	// registered.
	early_printk("%s", msg);
	panic("%s", msg);
}

extern "C" void __init finish_e820_parsing(void)
{
	if (!e820_user_defined)
		return;
	u32 n = e820.nr_map;
	// A map of fewer than two entries is refused too, so a command line that leaves just one also
	// ends in the panic.
	if (e820_sanitize(e820.map, E820MAX, &n) < 0)
		early_panic("Invalid user supplied memory map");
	e820.nr_map = n;
	printk(KERN_INFO "user-defined physical RAM map:\n");
	e820_print("user");
}

extern "C" void __init e820_resanitize(void)
{
	u32 n = e820.nr_map;
	if (e820_sanitize(e820.map, E820MAX, &n) < 0)
		return;
	e820.nr_map = n;
	printk(KERN_INFO "modified physical RAM map:\n");
	e820_print("modified");
}

// Tells whether some entry overlaps the half-open range; one that ends exactly at start does not
// count. Type 0 matches every type.
extern "C" int e820_any_mapped(u64 start, u64 end, u32 type)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry &e = e820.map[i];
		if (type && e.type != type)
			continue;
		if (e.addr >= end || e.addr + e.size <= start)
			continue;
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(e820_any_mapped);

extern "C" int __init e820_covers_range(u64 start, u64 end, u32 type)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry &e = e820.map[i];
		if (type && e.type != type)
			continue;
		if (e.addr >= end || e.addr + e.size <= start)
			continue;
		// The map is sorted: an entry that begins at or before the
		// covered prefix extends it.
		if (e.addr <= start)
			start = e.addr + e.size;
		// For 0x1000-0x4000 over entries 0x1000-0x2000 and 0x2000-0x5000, start moves to 0x2000,
		// then to 0x5000, and the range is covered.
		if (start >= end)
			return 1;
	}
	return 0;
}

// Looks for the largest hole below the limit, walking a sorted map from the top down; last is the
// lowest base seen so far. The incoming *gap_size is the least size accepted, and both outputs
// keep their values when nothing fits. Space below the lowest entry is not considered.
extern "C" int __init e820_find_gap(unsigned long *gap_start, unsigned long *gap_size,
				    unsigned long start, unsigned long long end)
{
	unsigned long long last = (end >= 1 && end <= 0xffffffffull) ? end : MAX_GAP_END;
	int found = 0;
	for (int i = (int)e820.nr_map - 1; i >= 0; i--) {
		unsigned long long base = e820.map[i].addr;
		unsigned long long e_end = base + e820.map[i].size;
		if (e_end < start)
			continue;
		if (last > e_end && last - e_end >= *gap_size) {
			*gap_size = last - e_end;
			*gap_start = e_end;
			found = 1;
		}
		if (base < last)
			last = base;
	}
	return found;
}

extern "C" void __init e820_choose_pci_gap(void)
{
	// A gap under 4 MB is not taken.
	unsigned long gap_start = 0x10000000, gap_size = 0x400000;
	if (!e820_find_gap(&gap_start, &gap_size, 0, MAX_GAP_END)) {
		gap_start = (highest_ram_pfn << PAGE_SHIFT_4K) + 0x100000;
		printk(KERN_ERR "PCI: Warning: Cannot find a gap in the 32bit address range\n" KERN_ERR
				"PCI: Unassigned devices with 32bit resource registers may break!\n");
	}
	// The alignment doubles from 1 MB until it reaches a sixteenth of the gap. A gap at 0x80000000
	// of 0x7ec00000 bytes gives 0x8000000 and a start of 0x88000000: even an aligned gap start
	// moves up one step, which leaves room above RAM.
	unsigned long round = 0x100000;
	while ((gap_size >> 4) > round)
		round += round;
	pci_mem_start = (gap_start + round) & -round;
	printk(KERN_INFO "Allocating PCI resources starting at %lx (gap: %lx:%lx)\n", pci_mem_start,
	       gap_start, gap_size);
}

extern "C" unsigned long __init e820_last_pfn(unsigned long limit_pfn, u32 type)
{
	unsigned long last_pfn = 0;
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry &e = e820.map[i];
		if (e.type != type)
			continue;
		unsigned long start_pfn = e.addr >> PAGE_SHIFT_4K;
		// Rounded down, so a partial last page is not counted.
		unsigned long end_pfn = (e.addr + e.size) >> PAGE_SHIFT_4K;
		if (start_pfn >= limit_pfn)
			continue;
		if (end_pfn > limit_pfn) {
			last_pfn = limit_pfn;
			break;
		}
		if (end_pfn > last_pfn)
			last_pfn = end_pfn;
	}
	if (last_pfn > MAX_ARCH_PFN)
		last_pfn = MAX_ARCH_PFN;
	printk(KERN_INFO "last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn, MAX_ARCH_PFN);
	return last_pfn;
}

extern "C" unsigned long __init e820_ram_end_pfn(void) { return e820_last_pfn(MAX_ARCH_PFN, E820_RAM); }

extern "C" unsigned long __init e820_low_ram_end_pfn(void)
{
	return e820_last_pfn(LOW_RAM_LIMIT_PFN, E820_RAM);
}

// Rounds inwards to whole pages, then clips to the given limits: 0x1800-0x5800 gives pages 2 up to
// 5, end excluded. The outputs are written even when it returns 0, so use them only after a 1.
extern "C" int __init e820_clip_ram_entry(const struct e820entry *entry, unsigned long start_pfn,
					  unsigned long last_pfn, unsigned long *first,
					  unsigned long *end)
{
	*first = ALIGN((u64)entry->addr, PAGE_SIZE_4K) >> PAGE_SHIFT_4K;
	*end = (entry->addr + entry->size) >> PAGE_SHIFT_4K;
	if (*first >= *end)
		return 0;
	if (entry->type != E820_RAM || *end <= start_pfn || *first >= last_pfn)
		return 0;
	if (*first < start_pfn)
		*first = start_pfn;
	if (*end > last_pfn)
		*end = last_pfn;
	return 1;
}

extern "C" void __init e820_register_ram(int node, unsigned long start_pfn, unsigned long last_pfn)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		unsigned long first, end;
		if (e820_clip_ram_entry(&e820.map[i], start_pfn, last_pfn, &first, &end))
			add_active_range(node, first, end);
	}
}

// What is not whole pages of RAM counts as hole: for 0-0x100000 with RAM 0-0x9f400, 0x9f pages are
// RAM and 0x61000 bytes are hole.
extern "C" u64 __init e820_hole_bytes(u64 start, u64 end)
{
	unsigned long start_pfn = start >> PAGE_SHIFT_4K, end_pfn = end >> PAGE_SHIFT_4K;
	u64 ram_pages = 0;
	for (u32 i = 0; i < e820.nr_map; i++) {
		unsigned long first, last;
		if (e820_clip_ram_entry(&e820.map[i], start_pfn, end_pfn, &first, &last))
			ram_pages += last - first;
	}
	return end - start - (ram_pages << PAGE_SHIFT_4K);
}

// The platform maps this block itself; a resource here would keep its
// driver from claiming it.
#define E820_UNPUBLISHED_BASE 0xfed1c000ull

extern "C" void __init e820_publish_resources(void)
{
	if (e820.nr_map) {
		// Inserted resources stay linked in the tree, so this array must never be freed.
		auto *res = (struct resource *)bootmem_alloc(sizeof(struct resource) * e820.nr_map,
							     0, 0);
		for (u32 i = 0; i < e820.nr_map; i++, res++) {
			const struct e820entry &e = e820.map[i];
			if (e.addr == E820_UNPUBLISHED_BASE)
				continue;
			res->name = type_name(e.type);
			res->start = e.addr;
			// Resource ends are inclusive, map ends are not.
			res->end = e.addr + e.size - 1;
			res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
			// A range that conflicts is simply not shown.
			(void)insert_resource(&iomem_resource, res);
		}
	}
	for (u32 i = 0; i < e820_firmware.nr_map; i++) {
		const struct e820entry &e = e820_firmware.map[i];
		// A lost entry only leaves its directory out.
		(void)firmware_map_add_early(e.addr, e.addr + e.size - 1, type_name(e.type));
	}
}

// Returns the lowest fitting address in RAM, or ~0 if there is none; 0 is a valid result.
extern "C" u64 __init e820_find_free_area(u64 start, u64 end, u64 size, u64 align)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry &e = e820.map[i];
		if (e.type != E820_RAM)
			continue;
		u64 addr = ALIGN((u64)e.addr, align), e_end = e.addr + e.size;
		if (addr < start)
			addr = ALIGN(start, align);
		if (addr >= e_end)
			continue;
		// A push can land on another reservation, so it repeats until nothing is in the way or the
		// entry is used up.
		while (addr + size <= e_end && early_res_push_past(&addr, size, align))
			;
		if (addr + size > e_end || addr + size > end)
			continue;
		return addr;
	}
	return ~0ull;
}

// Unlike e820_find_free_area, this takes the first free stretch of any length and reports it in
// *size, which is left alone on failure.
extern "C" u64 __init e820_find_free_piece(u64 start, u64 *size, u64 align)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry &e = e820.map[i];
		if (e.type != E820_RAM)
			continue;
		u64 addr = ALIGN((u64)e.addr, align), e_end = e.addr + e.size;
		if (addr < start)
			addr = ALIGN(start, align);
		if (addr >= e_end)
			continue;
		u64 len = e_end - addr;
		early_res_trim_piece(&addr, &len, align);
		if (!len || addr + len > e_end)
			continue;
		*size = len;
		return addr;
	}
	return ~0ull;
}

extern "C" u64 __init e820_early_reserve(u64 start, u64 size, u64 align)
{
	u64 piece = 0, len = 0;
	// The first piece may be too short: look on past it.
	for (u64 from = start;; from = piece + len) {
		piece = e820_find_free_piece(from, &len, align);
		if (piece == ~0ull)
			return 0;
		if (len >= size)
			break;
	}
	// Takes the top of the piece: 0x100000 with length 0x10000, size 0x1800 and align 0x1000 gives
	// 0x10e800, rounded down to 0x10e000.
	u64 addr = (piece + len - size) & ~(align ? align - 1 : 0);
	e820_retype(addr, size, E820_RAM, E820_RESERVED);
	// The firmware copy gets the same change, so both published views show the area as reserved.
	e820_retype_range(&e820_firmware, addr, size, E820_RAM, E820_RESERVED);
	printk(KERN_INFO "update e820 for early_reserve_e820\n");
	e820_resanitize();
	u32 n = e820_firmware.nr_map;
	if (e820_sanitize(e820_firmware.map, E820MAX, &n) == 0)
		e820_firmware.nr_map = n;
	return addr;
}

extern "C" int __init e820_parse_mem(char *arg)
{
	if (!arg)
		return -EINVAL;
	e820_user_defined = 1;
	u64 size = memparse(arg, &arg);
	// Only RAM above the limit goes: "mem=512M" cuts RAM 0x100000-0x40000000 down to
	// 0x100000-0x20000000, while reserved and ACPI entries stay.
	e820_cut_range(size, ~0ull - size, E820_RAM, 1);
	return 0;
}
early_param("mem", e820_parse_mem);

extern "C" int __init e820_parse_memmap(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strncmp(arg, "exactmap", 8)) {
		// Drops everything known so far; later "memmap=" options build the map anew.
		e820.nr_map = 0;
		e820_user_defined = 1;
		return arg[8] ? -EINVAL : 0;
	}
	char *p = arg;
	u64 size = memparse(arg, &p);
	if (p == arg)
		return -EINVAL;
	e820_user_defined = 1;
	// The sign after the size picks the type: "64M@16M" adds RAM at 0x1000000 of 0x4000000 bytes.
	// A bare size acts as "mem=" does.
	switch (*p) {
	case '@':
		e820_add_region(memparse(p + 1, &p), size, E820_RAM);
		break;
	case '#':
		e820_add_region(memparse(p + 1, &p), size, E820_ACPI);
		break;
	case '$':
		e820_add_region(memparse(p + 1, &p), size, E820_RESERVED);
		break;
	default:
		e820_cut_range(size, ~0ull - size, E820_RAM, 1);
		break;
	}
	return *p ? -EINVAL : 0;
}
early_param("memmap", e820_parse_memmap);
