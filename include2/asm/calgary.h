#pragma once
// Calgary and CalIOC2 PCI host bridges: each bus behind one translates
// device addresses through its own table of translation entries.
#include <quarn/compiler.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <quarn/types.h>

struct pci_dev;
struct pci_bus;
struct device;

#define CALGARY_VENDOR_ID 0x1014
#define CALGARY_DEVICE_ID 0x02a1
#define CALIOC2_DEVICE_ID 0x0308

#define CALGARY_MAX_BUS 128
#define CALGARY_PHBS 4
#define CALGARY_WINDOW_SIZE (1ul << 20)
#define CALGARY_EMERGENCY_PAGES 32

// Translation entries: read and write permission and the page frame.
#define TCE_READ 0x1ull
#define TCE_WRITE 0x2ull
#define TCE_RPN_MASK 0xfffffffff000ull

// How the code reaches the firmware's memory, the chips' register windows
// and the processor cache; the host tests put fakes here.
struct calgary_hw {
	// Copies len bytes of physical memory; false when they cannot be read.
	bool (*read_phys)(u64 phys, void *buf, size_t len);
	void *(*map_window)(u64 phys, unsigned long size);
	void (*unmap_window)(void *addr);
	// Registers are big-endian; these give and take host order.
	u32 (*read32)(void *addr);
	void (*write32)(void *addr, u32 val);
	u64 (*read64)(void *addr);
	void (*write64)(void *addr, u64 val);
	// Writes a translation entry back from the processor cache.
	void (*flush_entry)(void *addr);
};

struct calgary_table;
struct calgary_chip_ops {
	void (*handle_quirks)(struct calgary_table *tbl, struct pci_dev *dev);
	void (*tce_cache_blast)(struct calgary_table *tbl);
	void (*dump_error_regs)(struct calgary_table *tbl);
};

struct calgary_table {
	irq_spinlock_t it_lock;
	// under it_lock:
	unsigned long *it_map; // one bit per entry
	unsigned long it_hint; // where the next search starts
	// constant after creation:
	const struct calgary_chip_ops *chip_ops;
	u64 *it_base; // the translation entries
	char *bbar;   // the chip's register window
	u64 tar_val;  // the table address register's value
	unsigned int it_size; // entries
	u8 it_busno;
	struct pci_dev *dev; // whose bus this is
	struct wheel_timer watchdog_timer;
};

struct calgary_bus_info {
	void *tce_space; // from the boot allocator
	bool translation_disabled;
	s8 phbid;
	char *bbar;
	struct calgary_table *tbl;
};

EXTERN_C_BEGIN
extern const struct calgary_hw *calgary_hw;
extern struct calgary_bus_info calgary_bus_info[256];
extern int calgary_table_size_code; // -1 until chosen
extern int calgary_translate_empty_slots;
extern int calgary_detected;
extern struct dma_mapping_ops calgary_dma_ops;

int calgary_parse_options(char *p);
// Final memory set-up: finds the chips and takes their tables.
void calgary_detect(void);
// The initcall's step: 0, or -ENODEV when nothing was found.
int calgary_iommu_setup(void);
int calgary_reserve_bridge_windows(void);
// The table a device translates through, null for none.
struct calgary_table *calgary_find_table(struct pci_dev *pdev);
unsigned long calgary_range_alloc(struct device *dev, struct calgary_table *tbl, unsigned int npages);
void calgary_range_free(struct calgary_table *tbl, u64 dma_addr, unsigned int npages);
void calgary_watchdog_check(unsigned long data);
EXTERN_C_END
