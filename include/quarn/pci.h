#pragma once
// PCI functions and buses: configuration registers, the per-bus accessors
// and the capability searches.
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/device.h>
#include <quarn/ioport.h>
#include <quarn/atomic.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/rwsem.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>

// Configuration header registers.
#define PCI_VENDOR_ID 0x00
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO 0x1
#define PCI_COMMAND_MEMORY 0x2
#define PCI_COMMAND_MASTER 0x4
#define PCI_COMMAND_INVALIDATE 0x10
#define PCI_COMMAND_SERR 0x100
#define PCI_COMMAND_INTX_DISABLE 0x400
#define PCI_STATUS 0x06
#define PCI_STATUS_CAP_LIST 0x10
#define PCI_CLASS_REVISION 0x08
#define PCI_REVISION_ID 0x08
#define PCI_CLASS_PROG 0x09
#define PCI_CLASS_DEVICE 0x0a
#define PCI_CACHE_LINE_SIZE 0x0c
#define PCI_LATENCY_TIMER 0x0d
#define PCI_HEADER_TYPE 0x0e
#define PCI_HEADER_TYPE_NORMAL 0
#define PCI_HEADER_TYPE_BRIDGE 1
#define PCI_HEADER_TYPE_CARDBUS 2
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_CAPABILITY_LIST 0x34
#define PCI_CB_CAPABILITY_LIST 0x14
#define PCI_INTERRUPT_LINE 0x3c
#define PCI_INTERRUPT_PIN 0x3d

#define PCI_CLASS_STORAGE_IDE 0x0101
#define PCI_CLASS_DISPLAY_VGA 0x0300
#define PCI_CLASS_BRIDGE_HOST 0x0600
#define PCI_CLASS_BRIDGE_PCI 0x0604
#define PCI_CLASS_BRIDGE_CARDBUS 0x0607
#define PCI_VENDOR_ID_INTEL 0x8086
#define PCI_VENDOR_ID_COMPAQ 0x0e11
#define PCI_VENDOR_ID_AMD 0x1022

// Capability ids.
#define PCI_CAP_ID_PM 0x01
#define PCI_CAP_ID_VPD 0x03
#define PCI_CAP_ID_MSI 0x05
#define PCI_CAP_ID_HT 0x08
#define PCI_CAP_ID_EXP 0x10
// A managed device's record of what to undo at unbind.
struct pcim_devres {
	unsigned int enabled : 1;
	unsigned int kept : 1; // pinned: stays enabled past the unbind
	unsigned int intx_restore_value : 1;
	unsigned int intx_saved : 1;
	u32 claimed_bars; // one bit per region claimed
};
#define PCI_EXP_TYPE_DOWNSTREAM 6 // device type: switch downstream port
#define PCI_EXP_TYPE_PCI_BRIDGE 7 // device type: Express to conventional PCI
#define PCI_CAP_ID_PCIX 0x07
#define PCI_CAP_ID_MSIX 0x11
// Express capability: device control.
#define PCI_EXP_DEVCTL 8
#define PCI_CAP_LIST_ID 0
#define PCI_CAP_LIST_NEXT 1
#define PCI_FIND_CAP_TTL 48
#define PCI_CFG_SPACE_SIZE 256
#define PCI_CFG_SPACE_EXP_SIZE 4096
#define PCI_EXT_CAP_TTL ((PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8)
#define HT_3BIT_CAP_MASK 0xe0
#define HT_5BIT_CAP_MASK 0xf8
#define HT_CAPTYPE_SLAVE 0x00
#define HT_CAPTYPE_HOST 0x20
#define PCI_VPD_ADDR 2
#define PCI_VPD_ADDR_F 0x8000
#define PCI_VPD_DATA 4
#define PCI_VPD_PCI22_SIZE 32768

// Accessor status codes.
#define PCIBIOS_SUCCESSFUL 0x00
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87

#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)

#define PCI_NUM_RESOURCES 11
#define PCI_BUS_NUM_RESOURCES 16

struct pci_bus;
struct pci_dev;
struct proc_dir_entry;

// A bus's configuration accessors; child buses inherit their root's.
struct pci_ops {
	int (*read)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
	int (*write)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

struct pci_bus {
	struct list_head node; // in the parent's children, or pci_root_buses
	struct pci_bus *parent;
	struct list_head children;
	struct list_head devices;
	struct pci_dev *self; // the bridge leading here; none for a root
	struct list_head slots;
	// Windows: a child's 0..3 are its bridge's resources 7..10.
	struct resource *resource[PCI_BUS_NUM_RESOURCES];
	struct pci_ops *ops;
	void *sysdata; // the root's pci_root_sysdata, domain first
	struct proc_dir_entry *proc_dir;
	unsigned char number;
	unsigned char primary;
	unsigned char secondary;
	unsigned char subordinate;
	char name[48];
	u16 bridge_control;
	u16 bus_restrictions; // PCI_BUS_FLAGS_*
	struct device *bridge;
	struct device dev;
	void *legacy_io_file;
	void *legacy_mem_file;
	unsigned int registered : 1;
};
#define PCI_BUS_FLAGS_NO_MSI 0x1
#define PCI_BUS_FLAGS_NO_MMRBC 0x2

struct pci_vpd;
struct pci_vpd_ops {
	int (*read)(struct pci_dev *dev, int pos, int size, char *buf);
	int (*write)(struct pci_dev *dev, int pos, int size, const char *buf);
	void (*release)(struct pci_dev *dev);
};

// Vital Product Data of a PCI 2.2 capability. A transaction sleeps in the
// user accessors, so its lock is a mutex.
struct pci_vpd {
	u32 len;
	const struct pci_vpd_ops *ops;
	struct mutex lock;
	u8 cap;
	bool busy;
	bool flag; // the F bit that ends the outstanding transaction
	struct bin_attribute *attr; // its "vpd" file once created
};

// Power states.
#define PCI_D0 0
#define PCI_D1 1
#define PCI_D2 2
#define PCI_D3hot 3
#define PCI_D3cold 4
#define PCI_UNKNOWN 5
#define PCI_POWER_ERROR (-1)

struct pci_dma_limits {
	u32 max_segment_size;
	u64 segment_boundary_mask;
};

struct pci_driver;
struct pci_slot;

struct pci_dev {
	struct list_head bus_link; // in the bus's devices
	struct pci_bus *bus;
	struct pci_bus *subordinate; // the bus behind a bridge
	void *sysdata;
	struct proc_dir_entry *proc_file;
	struct pci_slot *slot;
	unsigned int dev_fn;
	u16 vendor;
	u16 device;
	u16 subsystem_vendor;
	u16 subsystem_device;
	u32 class_code; // base << 16 | sub-class << 8 | interface
	u8 revision;
	u8 header_type; // without the multi-function bit
	u8 express_type; // PCI_EXP_TYPE_*
	u8 rom_reg;
	u8 pin;
	struct pci_driver *driver;
	u64 dma_mask;
	struct pci_dma_limits dma_limits;
	int power_state;
	int pm_cap_pos;
	unsigned int pme_states : 5;
	unsigned int has_d1 : 1;
	unsigned int has_d2 : 1;
	unsigned int forbid_d1d2 : 1;
	u32 channel_state;
	struct device dev;
	int config_size;
	unsigned int irq;
	struct resource resource[PCI_NUM_RESOURCES + 1];
	unsigned int transparent : 1;
	unsigned int multi_function : 1;
	unsigned int published : 1;
	unsigned int bus_master_on : 1;
	unsigned int msi_forbidden : 1;
	unsigned int user_cfg_blocked : 1; // under pci_cfg_lock
	unsigned int broken_parity_status : 1;
	unsigned int msi_on : 1;
	unsigned int msix_on : 1;
	unsigned int managed : 1;
	unsigned int express : 1;
	u16 quirk_flags;
	atomic_t enable_count;
	u32 saved_header[16];
	struct list_head saved_caps;
	void *rom_file;
	int rom_readable;
	void *resource_files[PCI_NUM_RESOURCES + 1];
	void *resource_wc_files[PCI_NUM_RESOURCES + 1];
	struct list_head msi_descs;
	struct pci_vpd *vpd;
	atomic_t proc_users; // opens of its /proc/bus/pci file
};

// Resource indices of a function.
#define PCI_ROM_RESOURCE 6
#define PCI_BRIDGE_RESOURCES 7
#define PCI_BRIDGE_CONTROL 0x3e
#define PCI_BRIDGE_CTL_ISA 0x04
#define PCI_BRIDGE_CTL_VGA 0x08
#define PCI_ROM_ADDRESS 0x30
#define PCI_ROM_ADDRESS1 0x38
#define PCI_ROM_ADDRESS_ENABLE 0x01
#define PCI_ROM_ADDRESS_MASK (~0x7ffu)

// Resource flags of this layer beside those of the resource trees.
#define IORESOURCE_BUS_HAS_VGA 0x00080000
#define IORESOURCE_UNSET 0x20000000
#define IORESOURCE_ROM_ENABLE 0x01
#define IORESOURCE_ROM_SHADOW 0x02
#define IORESOURCE_PCI_FIXED 0x10

// A saved capability: its id, then the saved registers.
struct pci_cap_saved_state {
	struct list_head next;
	u8 cap_nr;
	u32 data[];
};

#define PCI_ANY_ID (~0u)

// One identifier of a driver's table; a table ends at an entry whose
// vendor, subsystem vendor and class bits are all zero.
struct pci_id_entry {
	u32 vendor;
	u32 device;
	u32 subsys_vendor;
	u32 subsys_device;
	u32 class_code;
	u32 class_bits;
	unsigned long driver_data;
};
static_assert(sizeof(struct pci_id_entry) == 32);

struct pci_error_handlers;
struct pci_driver {
	struct list_head node;
	const char *name;
	const struct pci_id_entry *id_list;
	int (*probe)(struct pci_dev *dev, const struct pci_id_entry *id);
	void (*remove)(struct pci_dev *dev);
	int (*suspend)(struct pci_dev *dev, pm_message_t state);
	int (*suspend_late)(struct pci_dev *dev, pm_message_t state);
	int (*resume_early)(struct pci_dev *dev);
	int (*resume)(struct pci_dev *dev);
	void (*shutdown)(struct pci_dev *dev);
	const struct dev_pm_ops *pm;
	const struct pci_error_handlers *error_ops;
	struct device_driver driver;
	struct {
		spinlock_t lock; // the added identifiers
		struct list_head list;
		unsigned int keep_driver_data : 1;
	} dynids;
};

static inline struct pci_driver *to_pci_driver(struct device_driver *drv)
{
	return container_of(drv, struct pci_driver, driver);
}

static inline struct pci_dev *to_pci_dev(struct device *d) { return container_of(d, struct pci_dev, dev); }
static inline const char *pci_name(struct pci_dev *pdev) { return dev_name(&pdev->dev); }

// "<level>driver name: message" for a function.
#define dev_printk(level, d, fmt, ...) printk(level "%s %s: " fmt, dev_driver_string(d), dev_name(d), ##__VA_ARGS__)

EXTERN_C_BEGIN
// What a managed enable has done, undone when the driver unbinds; none for
// a device enabled the plain way.
struct pcim_devres *pci_find_managed_record(struct pci_dev *dev);
// The generic settings of "pci=".
extern int pci_msi_enable;
extern int pcie_aer_disabled;
extern int pci_domains_supported;
extern unsigned long pci_cardbus_io_size;
extern unsigned long pci_cardbus_mem_size;
void pci_no_msi(void);

// Serialises every call of a bus's accessors and guards the user block.
extern irq_spinlock_t pci_cfg_lock;

int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val);
int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val);
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val);

// While a function is blocked, the user accessors sleep.
void pci_block_user_cfg_access(struct pci_dev *dev);
void pci_unblock_user_cfg_access(struct pci_dev *dev);
int pci_user_cfg_read8(struct pci_dev *dev, int where, u8 *val);
int pci_user_cfg_read16(struct pci_dev *dev, int where, u16 *val);
int pci_user_cfg_read32(struct pci_dev *dev, int where, u32 *val);
int pci_user_cfg_write8(struct pci_dev *dev, int where, u8 val);
int pci_user_cfg_write16(struct pci_dev *dev, int where, u16 val);
int pci_user_cfg_write32(struct pci_dev *dev, int where, u32 val);

int pci_find_capability(struct pci_dev *dev, int cap);
int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap);
int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap);
int pci_find_ext_capability(struct pci_dev *dev, int cap);
int pci_find_ht_capability(struct pci_dev *dev, int ht_cap);
int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap);

// The scan and the records.
extern struct list_head pci_root_buses;
extern struct bus_type pci_bus_type;
extern struct rwsem pci_bus_list_rwsem;
struct pci_dev *alloc_pci_dev(void);
struct pci_bus *pci_bus_alloc(void);
int pci_read_bar(struct pci_dev *dev, int type, struct resource *res, unsigned int reg);
u64 pci_bar_size(u64 base, u64 maxbase, u64 mask);
void pci_read_bridge_bases(struct pci_bus *child);
int pci_cfg_space_size_ext(struct pci_dev *dev);
int pci_add_cap_save_buffer(struct pci_dev *dev, char cap, unsigned int size);
void pci_alloc_cap_save_buffers(struct pci_dev *dev);
void pci_pm_init(struct pci_dev *dev);
struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn);
int pci_scan_slot(struct pci_bus *bus, int devfn);
unsigned int pci_scan_child_bus(struct pci_bus *bus);
int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass);
struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr);
struct pci_bus *pci_create_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata);
struct pci_bus *pci_scan_bus_parented(struct device *parent, int bus, struct pci_ops *ops, void *sysdata);
int pci_bus_add_device(struct pci_dev *dev);
void pci_bus_add_devices(struct pci_bus *bus);
unsigned char pci_bus_max_busnr(struct pci_bus *bus);
struct pci_bus *pci_find_bus(int domain, int busnr);
int pci_domain_nr(struct pci_bus *bus);
int no_pci_devices(void);
void pci_sort_breadthfirst(void);
void pci_walk_bus_tree(struct pci_bus *top, void (*cb)(struct pci_dev *dev, void *data), void *data);
struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);

extern struct dev_class *pci_bus_class;
extern struct kset *pci_slots_kset;
int pci_bus_create_cpuaffinity(struct pci_bus *b);
// Drivers and searches.
[[nodiscard]] int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name);
void pci_unregister_driver(struct pci_driver *drv);
const struct pci_id_entry *pci_match_id(const struct pci_id_entry *ids, struct pci_dev *dev);
struct pci_driver *pci_dev_driver(const struct pci_dev *dev);
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
			       unsigned int ss_device, struct pci_dev *from);
struct pci_dev *pci_get_class(unsigned int cls, struct pci_dev *from);
struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn);
struct pci_dev *pci_get_bus_and_slot(unsigned int bus, unsigned int devfn);
struct pci_dev *pci_find_slot(unsigned int bus, unsigned int devfn);
struct pci_dev *pci_find_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
int pci_dev_present(const struct pci_id_entry *ids);
struct pci_bus *pci_find_next_bus(const struct pci_bus *from);
// The bridge through which a conventional device's requests reach PCI
// Express (its Express-to-PCI bridge, or the topmost conventional bridge
// when none), or none for an Express device or broken topology.
struct pci_dev *pci_upstream_express_bridge(struct pci_dev *dev);
// Maps a memory range of a function into a user mapping whose page offset
// is the range's first frame, under a memory-type reservation that follows
// the mapping. Port space (io set) cannot be mapped here: -EINVAL.
struct vm_area_struct;
[[nodiscard]] int pci_mmap_page_range(struct pci_dev *dev, struct vm_area_struct *vma, int io, int write_combine);
void pci_msi_shutdown(struct pci_dev *dev);
void pci_msix_shutdown(struct pci_dev *dev);
// The bus type's operations.
int pci_bus_match(struct device *dev, struct device_driver *drv);
int pci_device_probe(struct device *dev);
int pci_device_remove(struct device *dev);
void pci_device_shutdown(struct device *dev);
#define pci_register_driver(drv) __pci_register_driver((drv), nullptr, nullptr)

// Resources.
void pci_update_resource(struct pci_dev *dev, struct resource *res, int resno);
struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res);
[[nodiscard]] int pci_claim_resource(struct pci_dev *dev, int resource);
void pci_disable_rom(struct pci_dev *dev);
struct resource *pci_find_free_bus_resource(struct pci_bus *bus, unsigned long type);
void pci_bus_dump_resources(struct pci_bus *bus);
void pcibios_align_resource(void *data, struct resource *res, u64 size, u64 align);
[[nodiscard]] int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, u64 size, u64 align, u64 min,
					 unsigned long type_mask, resource_align_fn alignf, void *data);
[[nodiscard]] int pci_assign_resource(struct pci_dev *dev, int resno);
void pci_bus_size_bridges(struct pci_bus *bus);
void pci_bus_assign_resources(struct pci_bus *bus);
void pci_setup_cardbus(struct pci_bus *bus);
void pci_assign_unassigned_resources(void);
void pci_enable_bridges(struct pci_bus *bus);

// Enabling, bus mastering, regions and power states.
[[nodiscard]] int pci_enable_device(struct pci_dev *dev);
[[nodiscard]] int pci_enable_device_io(struct pci_dev *dev);
[[nodiscard]] int pci_enable_device_mem(struct pci_dev *dev);
[[nodiscard]] int pci_reenable_device(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
void pci_set_master(struct pci_dev *dev);
void pci_intx(struct pci_dev *dev, int enable);
// Chipsets whose peer-to-peer transfers are limited (quirks).
#define PCIPCI_FAIL 0x01
#define PCIPCI_TRITON 0x02
#define PCIPCI_NATOMA 0x04
#define PCIPCI_VIAETBF 0x08
#define PCIPCI_VSFX 0x10
#define PCIPCI_ALIMAGIK 0x20
#define PCIAGP_FAIL 0x40
extern int pci_pci_problems;
// Memory-write-invalidate, with the cache-line size the platform chose.
extern u8 pci_cacheline_dwords;
int pci_set_mwi(struct pci_dev *dev);
int pci_try_set_mwi(struct pci_dev *dev);
void pci_clear_mwi(struct pci_dev *dev);
// The header and the Express and PCI-X control registers, across a reset.
int pci_save_state(struct pci_dev *dev);
int pci_restore_state(struct pci_dev *dev);
int pci_select_bars(struct pci_dev *dev, unsigned long flags);
[[nodiscard]] int pci_request_region(struct pci_dev *dev, int bar, const char *name);
void pci_release_region(struct pci_dev *dev, int bar);
[[nodiscard]] int pci_request_regions(struct pci_dev *dev, const char *name);
void pci_release_regions(struct pci_dev *dev);
[[nodiscard]] int pci_request_selected_regions(struct pci_dev *dev, int bars, const char *name);
void pci_release_selected_regions(struct pci_dev *dev, int bars);
int pci_set_power_state(struct pci_dev *dev, int state);
extern unsigned int pci_d3_settle_ms;
// Firmware's part in power changes (ACPI's _PSx and power resources).
struct pci_platform_pm_ops {
	bool (*can_manage)(struct pci_dev *dev);
	int (*set_power)(struct pci_dev *dev, int state);
	int (*pick_state)(struct pci_dev *dev);
	bool (*wake_capable)(struct pci_dev *dev);
	int (*set_wake)(struct pci_dev *dev, bool enable);
};
int pci_register_platform_power(const struct pci_platform_pm_ops *ops);
// Power for a system transition and wake-up from it.
int pci_choose_state(struct pci_dev *dev, pm_message_t state);
bool pci_pme_capable(struct pci_dev *dev, int state);
int pci_enable_wake(struct pci_dev *dev, int state, int enable);
int pci_target_state(struct pci_dev *dev);
[[nodiscard]] int pci_prepare_to_sleep(struct pci_dev *dev);
[[nodiscard]] int pci_back_from_sleep(struct pci_dev *dev);
int pci_set_pcie_reset_state(struct pci_dev *dev, int state);
// DMA segment limits of a function (its masks: quarn/iomap.h).
int pci_set_dma_max_seg_size(struct pci_dev *dev, unsigned int size);
int pci_set_dma_seg_boundary(struct pci_dev *dev, unsigned long mask);
// PCI-X's maximum memory read byte count, PCI Express's read request size:
// bytes, or a negated error (or a failed access's code).
int pcix_get_max_mmrbc(struct pci_dev *dev);
int pcix_get_mmrbc(struct pci_dev *dev);
int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc);
int pcie_get_readrq(struct pci_dev *dev);
int pcie_set_readrq(struct pci_dev *dev, int rq);
// The platform's part of enabling.
int pcibios_enable_device(struct pci_dev *dev, int mask);
void pcibios_disable_device(struct pci_dev *dev);
void pcibios_set_master(struct pci_dev *dev);

// The sysfs and /proc files of a published function.
void pci_publish_files(struct pci_dev *dev);
void pci_withdraw_files(struct pci_dev *dev);
extern struct device_attribute pci_dev_attrs[];
int pci_create_sysfs_dev_files(struct pci_dev *dev);
void pci_remove_sysfs_dev_files(struct pci_dev *dev);
int pci_proc_attach_device(struct pci_dev *dev);
int pci_proc_detach_device(struct pci_dev *dev);
void pci_proc_detach_bus(struct pci_bus *bus);
// The user side of configuration space: how much a caller may read, and
// transfers split into naturally aligned accesses.
loff_t pci_user_config_limit(struct pci_dev *dev);
ssize_t pci_user_config_read(struct pci_dev *dev, char *buf, loff_t off, size_t count);
ssize_t pci_user_config_write(struct pci_dev *dev, const char *buf, loff_t off, size_t count);
extern struct device_attribute pci_bus_cpuaffinity_attr;
// Removal: a function (and what is behind it), or a bus.
void pci_remove_bus_device(struct pci_dev *dev);
void pci_remove_behind_bridge(struct pci_dev *dev);
void pci_remove_bus(struct pci_bus *b);
void pci_stop_bus_device(struct pci_dev *dev);
void pci_free_msi_descs(struct pci_dev *dev);
void pci_msi_free_vectors(struct pci_dev *dev);

// Hooks of the platform into the scan.
void pcibios_fixup_bus(struct pci_bus *bus);
void root_bus_apply_windows(struct pci_bus *bus);
int pcibios_assign_all_busses(void);
// The quirk passes.
enum pci_fixup_pass {
	pci_fixup_early,
	pci_fixup_header,
	pci_fixup_final,
	pci_fixup_enable,
	pci_fixup_resume,
	pci_fixup_suspend,
	pci_fixup_resume_early,
};
void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev);
// Claims an I/O range a chip decodes without a BAR as resource nr.
void quirk_claim_io_region(struct pci_dev *dev, unsigned int region, unsigned int size, int nr, const char *name);
// 1 when the function's first readable HyperTransport MSI mapping is on.
int msi_ht_cap_enabled(struct pci_dev *dev);
// The expansion ROM mapped for reading, size set to its images' length.
void *pci_map_rom(struct pci_dev *dev, size_t *size);
void pci_unmap_rom(struct pci_dev *dev, void *rom);
void pci_pme_active(struct pci_dev *dev, bool enable);

// Vital Product Data: set up at scan, then read and written a dword at a time.
int pci_vpd_wait(struct pci_dev *dev);
int pci_vpd_pci22_init(struct pci_dev *dev);
EXTERN_C_END

static inline int pci_read_config_byte(struct pci_dev *d, int where, u8 *val)
{
	return pci_bus_read_config_byte(d->bus, d->dev_fn, where, val);
}
static inline int pci_read_config_word(struct pci_dev *d, int where, u16 *val)
{
	return pci_bus_read_config_word(d->bus, d->dev_fn, where, val);
}
static inline int pci_read_config_dword(struct pci_dev *d, int where, u32 *val)
{
	return pci_bus_read_config_dword(d->bus, d->dev_fn, where, val);
}
static inline int pci_write_config_byte(struct pci_dev *d, int where, u8 val)
{
	return pci_bus_write_config_byte(d->bus, d->dev_fn, where, val);
}
static inline int pci_write_config_word(struct pci_dev *d, int where, u16 val)
{
	return pci_bus_write_config_word(d->bus, d->dev_fn, where, val);
}
static inline int pci_write_config_dword(struct pci_dev *d, int where, u32 val)
{
	return pci_bus_write_config_dword(d->bus, d->dev_fn, where, val);
}

// A physical slot of a bus, named in /sys/bus/pci/slots; number 0xff is a
// placeholder without a number.
struct hotplug_slot;
struct pci_slot {
	struct pci_bus *bus;
	struct list_head list; // in the bus's slots
	struct hotplug_slot *hotplug;
	unsigned char number;
	struct kobject kobj;
};
EXTERN_C_BEGIN
struct pci_slot *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name, struct hotplug_slot *hotplug);
void pci_update_slot_number(struct pci_slot *slot, int slot_nr);
void pci_destroy_slot(struct pci_slot *slot);
EXTERN_C_END

// Registers and flags several parts of the bus core share.
#define PCI_IO_BASE 0x1c
#define PCI_IO_LIMIT 0x1d
#define PCI_MSI_FLAGS 2
#define PCI_MSI_FLAGS_ENABLE 0x0001
#define PCI_MSIX_FLAGS_ENABLE 0x8000
#define PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG 0x1
#define PCI_DEV_FLAGS_NO_D3 0x2
