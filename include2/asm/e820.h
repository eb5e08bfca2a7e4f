#pragma once
// The firmware memory map and the early reservations of physical memory,
// both used before any allocator exists.
#include <quarn/compiler.h>
#include <asm/bootparam.h>

#define E820MAX 128
#define E820_RAM 1
#define E820_RESERVED 2
#define E820_ACPI 3
#define E820_NVS 4
// RAM the kernel keeps for itself (setup data); printed and published as RAM.
#define E820_RESERVED_KERN 128

// One less than 2^34: the highest frame number the page tables accept.
#define MAX_ARCH_PFN 0x3fffffffful
#define LOW_RAM_LIMIT_PFN 0x100000ul

struct e820map {
	u32 nr_map;
	struct e820entry map[E820MAX];
};

// A record of the boot loader's setup-data list, in physical memory.
struct setup_data {
	u64 next;
	u32 type;
	u32 len;
	u8 data[];
};
#define SETUP_E820_EXT 1

EXTERN_C_BEGIN
extern struct e820map e820;
extern struct e820map e820_firmware;
extern int e820_user_defined;
extern unsigned long pci_mem_start;

// The end of RAM and of the direct mapping, set by the machine set-up.
extern unsigned long highest_ram_pfn;
extern unsigned long low_ram_end_pfn;
extern unsigned long low_mapped_end_pfn;
extern unsigned long mapped_end_pfn;

void e820_add_region(u64 start, u64 size, u32 type);
[[nodiscard]] int e820_append_entries(const struct e820entry *entries, u32 count);
[[nodiscard]] int e820_sanitize(struct e820entry *map, u32 max_entries, u32 *count);
void e820_print(const char *label);
void e820_setup(void);
void e820_add_extended(const struct setup_data *record, u64 record_phys);
u64 e820_retype_range(struct e820map *map, u64 start, u64 size, u32 old_type, u32 new_type);
u64 e820_retype(u64 start, u64 size, u32 old_type, u32 new_type);
u64 e820_cut_range(u64 start, u64 size, u32 old_type, int check_type);
void finish_e820_parsing(void);
void e820_resanitize(void);
int e820_any_mapped(u64 start, u64 end, u32 type);
int e820_covers_range(u64 start, u64 end, u32 type);
int e820_find_gap(unsigned long *gap_start, unsigned long *gap_size, unsigned long start,
		  unsigned long long end);
void e820_choose_pci_gap(void);
unsigned long e820_last_pfn(unsigned long limit_pfn, u32 type);
unsigned long e820_ram_end_pfn(void);
unsigned long e820_low_ram_end_pfn(void);
int e820_clip_ram_entry(const struct e820entry *entry, unsigned long start_pfn,
			unsigned long last_pfn, unsigned long *first, unsigned long *end);
void e820_register_ram(int node, unsigned long start_pfn, unsigned long last_pfn);
u64 e820_hole_bytes(u64 start, u64 end);
void e820_publish_resources(void);
// All ones when nothing fits.
u64 e820_find_free_area(u64 start, u64 end, u64 size, u64 align);
u64 e820_find_free_piece(u64 start, u64 *size, u64 align);
u64 e820_early_reserve(u64 start, u64 size, u64 align);
// The "mem=" and "memmap=" options.
[[nodiscard]] int e820_parse_mem(char *arg);
[[nodiscard]] int e820_parse_memmap(char *arg);

void early_reserve(u64 start, u64 end, const char *name);
void early_reserve_soft(u64 start, u64 end, const char *name);
void early_unreserve(u64 start, u64 end);
void early_res_to_bootmem(u64 start, u64 end);
// For the free-area searches: move *addr past the first reservation that
// [*addr, *addr + size) meets, rounded up to align; 1 when it moved.
int early_res_push_past(u64 *addr, u64 size, u64 align);
// Trim the piece [*addr, *addr + *size) by the reservations: one that
// starts inside it cuts its end back, one covering its start moves the
// start past it. 1 when anything changed.
int early_res_trim_piece(u64 *addr, u64 *size, u64 align);
EXTERN_C_END
