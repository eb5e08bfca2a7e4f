// The Intel host-bridge families, one operation table each.
#pragma once
#include <quarn/agp_backend.h>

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
