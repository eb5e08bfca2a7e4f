// The Intel host-bridge families, one operation table each.
#pragma once
#include <quarn/agp_backend.h>
#include <quarn/ioport.h>

EXTERN_C_BEGIN
extern const struct agp_bridge_driver intel_440_driver;
extern const struct agp_bridge_driver intel_810_driver;
extern const struct agp_bridge_driver intel_815_driver;
extern const struct agp_bridge_driver intel_820_driver;
extern const struct agp_bridge_driver intel_830_driver;
extern const struct agp_bridge_driver intel_830_gfx_driver;
extern const struct agp_bridge_driver intel_840_driver;
extern const struct agp_bridge_driver intel_845_driver;
extern const struct agp_bridge_driver intel_850_driver;
extern const struct agp_bridge_driver intel_860_driver;
extern const struct agp_bridge_driver intel_915_driver;
extern const struct agp_bridge_driver intel_965_driver;
extern const struct agp_bridge_driver intel_7505_driver;
extern const struct agp_bridge_driver intel_g33_driver;
EXTERN_C_END

EXTERN_C_BEGIN
extern struct pci_dev *intel_agp_gmch_dev;
int agp_intel_probe(struct pci_dev *pdev, const struct pci_id_entry *id);
void agp_intel_remove(struct pci_dev *pdev);
EXTERN_C_END

// What the integrated-graphics families keep of the graphics function bound
// (intel_agp_gmch_dev); one, since one bridge is driven.
struct intel_gtt_private {
	u8 *registers;	 // the 512 KiB register window
	u32 *gtt;	 // the mapped GTT, i915 and later
	int gtt_entries; // entries covering the BIOS's stolen memory
	int num_dcache_entries;
	unsigned long i8xx_page; // the 8xx flush page, uncached
	u32 *i8xx_flush_page;
	u8 *i9xx_flush_page;
	struct resource ifp_resource; // "Intel Flush Page"
	bool resource_valid;	      // ifp_resource is in the resource tree
};

EXTERN_C_BEGIN
extern struct intel_gtt_private intel_private;
void intel_i830_setup_flush(void);
void intel_i830_chipset_flush(struct agp_bridge_data *bridge);
EXTERN_C_END
