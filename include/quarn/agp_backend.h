#pragma once
// AGP: bridges whose graphics aperture maps system pages through a
// translation table (GATT), the memory blocks bound into it, and the
// chipset operations a bridge driver supplies.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>

// The AGP capability and the status bits its users share.
#define PCI_CAP_ID_AGP 0x02
#define PCI_AGP_STATUS 4
#define AGPSTAT_MODE_3_0 0x8u

#define AGP_MAJOR_VERSION 0
#define AGP_MINOR_VERSION 103
#define AGPGART_MINOR 175
#define AGP_PAGE_SIZE 4096
#define AGP_MAX_KEYS 131072 // 16 KiB of bitmap
#define AGP_USER_TYPES 0x10000
#define AGP_USER_MEMORY AGP_USER_TYPES
#define AGP_USER_CACHED_MEMORY (AGP_USER_TYPES + 1)
#define AGP_NORMAL_MEMORY 0
#define AGP_PAGE_DESTROY_UNMAP 1
#define AGP_PAGE_DESTROY_FREE 2
// Bridge errata (the flags word).
#define AGP_ERRATA_FASTWRITES 0x1
#define AGP_ERRATA_SBA 0x2
#define AGP_ERRATA_1X 0x4

// Size types of a driver's aperture table.
enum aper_size_type { U8_APER_SIZE, U16_APER_SIZE, U32_APER_SIZE, LVL2_APER_SIZE, FIXED_APER_SIZE };

struct agp_version {
	u16 major, minor;
};

struct aper_size_info_fixed {
	int size; // MiB
	int num_entries;
	int page_order;
};
struct aper_size_info_8 {
	int size, num_entries, page_order;
	u8 size_value;
};
struct aper_size_info_16 {
	int size, num_entries, page_order;
	u16 size_value;
};
struct aper_size_info_32 {
	int size, num_entries, page_order;
	u32 size_value;
};

struct gatt_mask {
	unsigned long mask;
	u32 type;
};

struct agp_bridge_data;
struct agp_memory;
struct pci_dev;
struct module;
struct vm_operations;

struct agp_bridge_driver {
	struct module *owner;
	const void *aperture_sizes;
	int num_aperture_sizes;
	enum aper_size_type size_type;
	bool cant_use_aperture;
	bool needs_scratch_page;
	const struct gatt_mask *masks;
	int (*fetch_size)(void);
	int (*configure)(void);
	void (*agp_enable)(struct agp_bridge_data *bridge, u32 mode);
	void (*cleanup)(void);
	void (*tlb_flush)(struct agp_memory *mem);
	unsigned long (*mask_memory)(struct agp_bridge_data *bridge, unsigned long addr, int type);
	void (*cache_flush)(void);
	int (*create_gatt_table)(struct agp_bridge_data *bridge);
	int (*free_gatt_table)(struct agp_bridge_data *bridge);
	int (*insert_memory)(struct agp_memory *mem, long pg_start, int type);
	int (*remove_memory)(struct agp_memory *mem, long pg_start, int type);
	struct agp_memory *(*alloc_by_type)(size_t page_count, int type);
	void (*free_by_type)(struct agp_memory *mem);
	void *(*agp_alloc_page)(struct agp_bridge_data *bridge);
	void (*agp_destroy_page)(void *addr, int flags);
	int (*agp_type_to_mask_type)(struct agp_bridge_data *bridge, int type);
	void (*chipset_flush)(struct agp_bridge_data *bridge);
};

struct agp_bridge_data {
	const struct agp_version *version;
	const struct agp_bridge_driver *driver;
	const struct vm_operations *vm_ops;
	const void *previous_size;
	const void *current_size;
	void *dev_private_data;
	struct pci_dev *dev;
	u32 *gatt_table;
	u32 *gatt_table_real;
	unsigned long scratch_page;
	unsigned long scratch_page_real;
	unsigned long gart_bus_addr;
	unsigned long gatt_bus_addr;
	u32 mode;
	int type;
	unsigned long *key_list;
	atomic_t current_memory_agp;
	atomic_t agp_in_use;
	int max_memory_agp; // pages
	int aperture_size_idx;
	int capndx;
	int flags;
	char major_version;
	char minor_version;
	struct list_head list;
	u32 apbase_config;
	struct list_head mapped_list;
	spinlock_t mapped_lock;
};

struct agp_memory {
	struct agp_memory *next, *prev; // the front end's pool
	struct agp_bridge_data *bridge;
	unsigned long *memory; // physical addresses of the pages
	size_t page_count;
	int key;
	int num_scratch_pages;
	long pg_start;
	u32 type;
	u32 physical;
	bool is_bound;
	bool is_flushed;
	bool vmalloc_flag;
	struct list_head mapped_list;
};

// What agp_copy_info reports.
struct agp_kern_info {
	struct agp_version version;
	struct pci_dev *device;
	int chipset; // 0 not supported, 1 supported
	unsigned long mode;
	unsigned long aper_base;
	size_t aper_size; // MiB
	int max_memory;	  // pages
	int current_memory;
	bool cant_use_aperture;
	unsigned long page_mask;
	const struct vm_operations *vm_ops;
};

// Helpers for a driver's current size row.
#define A_SIZE_8(x) ((const struct aper_size_info_8 *)(x))
#define A_SIZE_16(x) ((const struct aper_size_info_16 *)(x))
#define A_SIZE_32(x) ((const struct aper_size_info_32 *)(x))
#define A_SIZE_FIX(x) ((const struct aper_size_info_fixed *)(x))

EXTERN_C_BEGIN
extern struct agp_bridge_data *agp_bridge;
extern struct list_head agp_bridges;
extern int agp_off;
extern int agp_try_unsupported_boot;
extern int agp_memory_reserved; // bytes
extern const struct aper_size_info_16 agp3_generic_sizes[10];
// The bridge a device's acquire gets; by default agp_bridge.
extern struct agp_bridge_data *(*agp_find_bridge)(struct pci_dev *dev);

// The AGP 3.0 register set through the bridge's capability.
int agp3_generic_fetch_size(void);
int agp3_generic_configure(void);
void agp3_generic_tlbflush(struct agp_memory *mem);
void agp3_generic_cleanup(void);

struct agp_bridge_data *agp_alloc_bridge(void);
void agp_put_bridge(struct agp_bridge_data *bridge);
[[nodiscard]] int agp_add_bridge(struct agp_bridge_data *bridge);
void agp_remove_bridge(struct agp_bridge_data *bridge);
struct agp_bridge_data *agp_backend_acquire(struct pci_dev *dev);
void agp_backend_release(struct agp_bridge_data *bridge);
int agp_copy_info(struct agp_bridge_data *bridge, struct agp_kern_info *info);
int agp_num_entries(void);
void agp_flush_chipset(struct agp_bridge_data *bridge);
void agp_enable(struct agp_bridge_data *bridge, u32 mode);
// Pages of AGP memory the system's size allows.
int agp_max_memory_pages(unsigned long total_pages);
int agp_aperture_entries(const struct agp_bridge_data *bridge);
int agp_aperture_size_mb(const struct agp_bridge_data *bridge);

struct agp_memory *agp_allocate_memory(struct agp_bridge_data *bridge, size_t page_count, u32 type);
void agp_free_memory(struct agp_memory *mem);
[[nodiscard]] int agp_bind_memory(struct agp_memory *mem, long pg_start);
[[nodiscard]] int agp_unbind_memory(struct agp_memory *mem);
int agp_rebind_memory(void);
struct agp_memory *agp_create_memory(int scratch_pages);
// A block's array of page addresses, from the allocator that suits its size.
void agp_alloc_page_array(size_t size, struct agp_memory *mem);
void agp_free_page_array(struct agp_memory *mem);
int agp_get_key(void);
void agp_free_key(int key);
struct agp_memory *agp_generic_alloc_user(size_t page_count, int type);
void agp_generic_free_by_type(struct agp_memory *mem);
struct agp_memory *agp_generic_alloc_by_type(size_t page_count, int type);
int agp_generic_type_to_mask_type(struct agp_bridge_data *bridge, int type);
unsigned long agp_generic_mask_memory(struct agp_bridge_data *bridge, unsigned long addr, int type);
void *agp_generic_alloc_page(struct agp_bridge_data *bridge);
void agp_generic_destroy_page(void *addr, int flags);
int agp_generic_create_gatt_table(struct agp_bridge_data *bridge);
int agp_generic_free_gatt_table(struct agp_bridge_data *bridge);
int agp_generic_insert_memory(struct agp_memory *mem, long pg_start, int type);
int agp_generic_remove_memory(struct agp_memory *mem, long pg_start, int type);
void global_cache_flush(void);

// Mode negotiation: the command for the request, the bridge's status and
// the card's; 0 without an AGP graphics card.
u32 agp_mode_negotiate(u32 requested, u32 bridge_status, u32 card_status, bool bridge_in_3_0, int flags,
		       const char *who);
u32 agp_collect_device_status(struct agp_bridge_data *bridge, u32 requested, u32 bridge_status);
void agp_device_command(u32 command, bool agp_v3);
// The isochronous and request-queue division behind a 3.5 bridge.
int agp_3_5_enable(struct agp_bridge_data *bridge);
void agp_generic_enable(struct agp_bridge_data *bridge, u32 requested_mode);

// The character device, started with the first bridge.
int agp_frontend_initialize(void);
void agp_frontend_cleanup(void);

// The AMD64 bridges, started by the GART IOMMU before it takes the
// aperture: 0, -ENODEV without a bridge, -EINVAL with "agp=off".
int amd64_agp_module_init(void);
void amd64_agp_module_exit(void);
// Whether [base, base + size) can be an aperture (claimed the first time).
int agp_aperture_valid(u64 base, u64 size);
int nforce3_agp_init(struct pci_dev *pdev);
extern int amd64_agp_bridges_found;
EXTERN_C_END
