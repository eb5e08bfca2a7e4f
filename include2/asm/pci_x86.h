#pragma once
// The x86 configuration methods, the switches of "pci=" and the early
// type-1 accessors.
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/spinlock.h>

#define PCI_PROBE_BIOS 0x0001
#define PCI_PROBE_CONF1 0x0002
#define PCI_PROBE_CONF2 0x0004
#define PCI_PROBE_MMCONF 0x0008
#define PCI_PROBE_MASK 0x000f
#define PCI_PROBE_NOEARLY 0x0010
#define PCI_NO_CHECKS 0x0400
#define PCI_USE_PIRQ_MASK 0x0800
#define PCI_ASSIGN_ROMS 0x1000
#define PCI_BIOS_IRQ_SCAN 0x2000
#define PCI_ASSIGN_ALL_BUSSES 0x4000
#define PCI_CAN_SKIP_ISA_ALIGN 0x8000
#define PCI_USE__CRS 0x10000
#define PCI_CHECK_ENABLE_AMD_MMCONF 0x20000
#define PCI_HAS_IO_ECS 0x40000
#define PCI_NOASSIGN_ROMS 0x80000

// Breadth-first device ordering (pci_bf_sort).
enum pci_bf_sort_state {
	pci_bf_sort_default,
	pci_force_nobf,
	pci_force_bf,
	pci_dmi_bf,
};

// A machine-level method, addressed by (domain, bus, devfn, register).
struct pci_raw_cfg_ops {
	int (*read)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
	int (*write)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);
};

// The system data of every root bus, shared by the buses below it.
struct pci_root_sysdata {
	int domain;
	int node;
	void *iommu;
};
static_assert(sizeof(struct pci_root_sysdata) == 16);

struct pci_ops;
struct pci_bus;
struct acpi_device;
struct acpi_mcfg_allocation;

EXTERN_C_BEGIN
extern unsigned int pci_probe_flags;
extern unsigned int pci_early_dump_regs;
extern int pci_route_all_irqs;
extern unsigned int pci_irq_mask;
extern int pci_last_bus;
extern int pci_bf_sort_mode;
extern const struct pci_raw_cfg_ops *pci_base_cfg_ops;
extern const struct pci_raw_cfg_ops *pci_ext_cfg_ops;
extern const struct pci_raw_cfg_ops pci_conf1_ops;
extern const struct pci_raw_cfg_ops pci_conf2_ops;
extern const struct pci_raw_cfg_ops mmconfig_ops;
extern struct pci_ops pci_root_cfg_ops;
extern irq_spinlock_t pci_port_cfg_lock;

[[nodiscard]] int pci_raw_cfg_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
				   u32 *val);
[[nodiscard]] int pci_raw_cfg_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
				    u32 val);

// Start-up.
int pci_port_cfg_probe(void);
void pci_port_cfg_init(int type);
int pci_cfg_sanity_check(const struct pci_raw_cfg_ops *o);
int pci_cfg_access_init(void);
void mmconfig_early_setup(void);
void mmconfig_late_setup(void);
int mmconfig_late_insert_resources(void);
int mmconfig_area_reserved(int (*test)(u64 start, u64 end, u32 type), u64 addr, u64 size, int i,
			   struct acpi_mcfg_allocation *cfg, int with_e820);
// Consumes a token of "pci=" (returns null) or hands it back.
char *pci_arch_option(char *str);
int pci_option(char *str);
void amd_nb_enable_ext_config(void);
void mmconfig_unmap_all(void);

// The platform's interrupt hooks of enabling and disabling a function.
struct pci_dev;
typedef int (*pci_irq_enable_fn)(struct pci_dev *dev);
typedef void (*pci_irq_disable_fn)(struct pci_dev *dev);
extern pci_irq_enable_fn pci_irq_enable_hook;
extern pci_irq_disable_fn pci_irq_disable_hook;
extern int pci_max_latency;
int pcibios_enable_resources(struct pci_dev *dev, int mask);

// Root buses and the subsystem's start-up.
extern int pcibios_scanned;
extern u8 pci_cache_line_size;
struct pci_bus *pcibios_scan_root(int busnr);
struct pci_bus *pci_scan_root_bus_on_node(int busnr, struct pci_ops *ops, int node);
struct pci_bus *pci_scan_root_bus(int busnr);
struct pci_bus *pci_acpi_scan_root(struct acpi_device *device, int domain, int busnr);
// Takes a root bridge's windows from its "_CRS".
void pci_acpi_root_windows(struct acpi_device *device, struct pci_bus *bus);
void pci_resource_survey(void);
// The firmware's PCI interrupt routing table, in the format it publishes.
#define PIRQ_SIGNATURE (('$' << 0) + ('P' << 8) + ('I' << 16) + ('R' << 24))
#define PIRQ_VERSION 0x0100
struct irq_info {
	u8 bus, devfn;
	struct {
		u8 link; // 0: not connected; its meaning is the router's
		u16 bitmap;
	} __attribute__((packed)) irq[4];
	u8 slot;
	u8 rfu;
} __attribute__((packed));
static_assert(sizeof(struct irq_info) == 16);
struct irq_routing_table {
	u32 signature;
	u16 version;
	u16 size;
	u8 rtr_bus, rtr_devfn;
	u16 exclusive_irqs;
	u16 rtr_vendor, rtr_device;
	u32 miniport_data;
	u8 rfu[11];
	u8 checksum;
	struct irq_info slots[];
} __attribute__((packed));
static_assert(sizeof(struct irq_routing_table) == 32);
struct irq_router {
	const char *name;
	u16 vendor, device;
	int (*get)(struct pci_dev *router, struct pci_dev *dev, int pirq);
	int (*set)(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq);
};
extern const struct irq_routing_table *pirq_table;
extern struct pci_dev *pirq_router_dev;
extern struct irq_router pirq_router;
extern int irq_penalty[16];
extern unsigned int eisa_level_irqs;
// The first valid table of an area mapped at area for physical base..end.
bool pirq_table_valid(const u8 *p, unsigned long room);
const struct irq_routing_table *pirq_scan_area(const u8 *area, unsigned long base, unsigned long end);
int pirq_router_probe(struct irq_router *r, struct pci_dev *router, u16 table_vendor, u16 table_device);
unsigned int pirq_read_nibble(struct pci_dev *router, unsigned int offset, unsigned int nr);
void pirq_write_nibble(struct pci_dev *router, unsigned int offset, unsigned int nr, unsigned int val);
void pci_eisa_set_level_irq(unsigned int irq);
int pci_route_irq_from_table(struct pci_dev *dev, int assign);
int pirq_routing_init(void);
// An ISA device's use of a legacy IRQ, weighed against PCI links.
void pci_note_isa_irq_use(int irq, int active);

// Early type-1 access, before the bus core; callers ask first.
u8 early_pci_conf1_read8(u8 bus, u8 slot, u8 func, u8 offset);
u16 early_pci_conf1_read16(u8 bus, u8 slot, u8 func, u8 offset);
u32 early_pci_conf1_read32(u8 bus, u8 slot, u8 func, u8 offset);
void early_pci_conf1_write8(u8 bus, u8 slot, u8 func, u8 offset, u8 val);
void early_pci_conf1_write16(u8 bus, u8 slot, u8 func, u8 offset, u16 val);
void early_pci_conf1_write32(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
bool early_pci_conf1_enabled(void);
void early_pci_dump_device(u8 bus, u8 slot, u8 func);
void early_pci_dump_all(void);
// Platform rows of the quirk table's final pass.
void via_bridge_no_dac(struct pci_dev *dev);
void intel_irqbalance_quirk(struct pci_dev *dev);
// Platform rows of the other passes: the timers, mappings, DMI and root buses.
void quirk_pm_timer_maybe_buggy(struct pci_dev *dev);
void quirk_pm_timer_piix4(struct pci_dev *dev);
void quirk_ich6_smbus_suspend(struct pci_dev *dev);
void quirk_ich6_smbus_resume_early(struct pci_dev *dev);
void quirk_ich6_smbus_resume(struct pci_dev *dev);
void quirk_e100_interrupt(struct pci_dev *dev);
void quirk_toshiba_firewire_header(struct pci_dev *dev);
void quirk_toshiba_firewire_enable(struct pci_dev *dev);
void quirk_msi_k8t_soundcard(struct pci_dev *dev);
void quirk_sis_latency(struct pci_dev *dev);
void quirk_i440kx_secondary_bus(struct pci_dev *dev);
void quirk_i450nx_buses(struct pci_dev *dev);
void quirk_amd8131_ioapic(struct pci_dev *dev);
void quirk_via_external_apic(struct pci_dev *dev);
// Set for boards whose firmware hides the south bridge's SMBus function.
extern int smbus_hidden_by_firmware;
EXTERN_C_END

// Port access of the methods; host tests stand in for the hardware.
#ifdef QUARN_HOST
EXTERN_C u8 host_pci_inb(u16 port);
EXTERN_C u16 host_pci_inw(u16 port);
EXTERN_C u32 host_pci_inl(u16 port);
EXTERN_C void host_pci_outb(u8 v, u16 port);
EXTERN_C void host_pci_outw(u16 v, u16 port);
EXTERN_C void host_pci_outl(u32 v, u16 port);
#define pci_port_inb host_pci_inb
#define pci_port_inw host_pci_inw
#define pci_port_inl host_pci_inl
#define pci_port_outb host_pci_outb
#define pci_port_outw host_pci_outw
#define pci_port_outl host_pci_outl
#else
#include <asm/io.h>
#define pci_port_inb inb
#define pci_port_inw inw
#define pci_port_inl inl
#define pci_port_outb outb
#define pci_port_outw outw
#define pci_port_outl outl
#endif
