#pragma once
// The graphics remapping table in the processor's northbridges: its
// aperture checked and repaired at boot, and the table used as an IOMMU
// for devices that cannot reach memory above 4 GiB.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct pci_dev;
struct dma_mapping_ops;
struct agp_kern_info;

// Northbridge function 3 registers.
#define GART_APERTURE_CTL 0x90
#define GART_APERTURE_BASE 0x94
#define GART_TABLE_BASE 0x98
#define GART_CACHE_CTL 0x9c

#define GART_CTL_ENABLE 0x1u
#define GART_CTL_DISABLE_CPU 0x10u
#define GART_CTL_DISABLE_IO 0x20u
#define GART_CACHE_FLUSH 0x1u

// One table entry per 4096-byte aperture page: the page's address bits
// 12-31 in place, bits 32-39 in entry bits 4-11, valid and coherent.
#define GART_PTE_VALID 0x1u
#define GART_PTE_COHERENT 0x2u
static inline u32 gart_pte_encode(u64 addr)
{
	return (u32)(addr & 0xfffff000u) | (u32)(((addr >> 32) & 0xff) << 4) | GART_PTE_VALID | GART_PTE_COHERENT;
}

// Order of the aperture's size: 32 MiB << order.
static inline u64 gart_order_size(unsigned int order) { return (32ull << 20) << order; }
static inline unsigned int gart_ctl_order(u32 ctl) { return (ctl >> 1) & 7; }
static inline u64 gart_base_reg_addr(u32 reg) { return (u64)(reg & 0x7fff) << 25; }

// Remapping pages never handed out: 128 KiB for emergencies.
#define GART_EMERGENCY_PAGES 32

EXTERN_C_BEGIN
// The processor northbridges, collected once at run time.
extern int num_k8_northbridges;
extern struct pci_dev **k8_northbridges;
// 0, or -ENOMEM; a system without northbridges counts 0.
int cache_k8_northbridges(void);
void k8_flush_garts(void);
// The boot-time search: the northbridge at position i of the early scan,
// its bus and slot; false past the last.
bool k8_early_northbridge(int i, u8 *bus, u8 *slot);

// The aperture state the check and the IOMMU share.
extern int gart_fix_aperture, gart_fallback_order, gart_fallback_force, gart_aperture_present;
extern int gart_e820_fix_on, gart_no_agp, gart_full_flush;
extern unsigned long gart_remap_size;
extern int gart_resume_fix, gart_resume_order;
extern u64 gart_resume_base;
// The table the AGP driver set up for the aperture, when one did.
extern u32 *agp_gatt_table;
extern struct dma_mapping_ops gart_dma_ops;

// Early: keeps the memory map clear of an enabled aperture, or switches
// apertures that disagree off.
void gart_e820_fixup(void);
// Final memory set-up: checks the aperture, repairing or allocating one.
void gart_aperture_check(void);
// Offered every "iommu=" word.
void gart_parse_option(char *p);
// The initcall's step: the GART as the IOMMU when it is wanted.
void gart_iommu_setup(void);
void gart_disable_all(void);
int gart_resume_hook(void);
void gart_enable_translation(struct pci_dev *nb, u64 table_phys);
EXTERN_C_END
