// Intel host bridges: the chipset row of a bridge picks its operations, the
// integrated-graphics ones only when that graphics function is present.
#include "intel_agp.h"
#include <quarn/pci.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/printk.h>


// Binds Intel host bridges to their operation tables and hands them to the AGP core. Probing looks
// up the host id in the chipset table, searches for the paired graphics function and prefers the
// graphics operations when it is found. It then enables the device and registers the bridge. The
// reference to the graphics function is held in the global intel_agp_gmch_dev from probe until
// removal or a failed probe. Resume restores config space, runs the configure hook and then enters
// the bound blocks again.
struct intel_agp_chipset {
	u16 host_id;
	u16 gfx_id; // 0: none
	const char *name;
	const struct agp_bridge_driver *plain; // the bridge alone
	const struct agp_bridge_driver *gfx; // with its graphics function
};

// A null plain entry means the bridge is driven only with its graphics function. Host 0x1130 uses
// intel_810_driver if 0x1132 is found and intel_815_driver if not, while 0x7120 without 0x7121
// ends in -ENODEV.
static constexpr struct intel_agp_chipset intel_agp_chipsets[] = {
	{0x7180, 0, "440LX", &intel_440_driver, nullptr},
	{0x7190, 0, "440BX", &intel_440_driver, nullptr},
	{0x71A0, 0, "440GX", &intel_440_driver, nullptr},
	{0x7120, 0x7121, "i810", nullptr, &intel_810_driver},
	{0x7122, 0x7123, "i810", nullptr, &intel_810_driver},
	{0x7124, 0x7125, "i810", nullptr, &intel_810_driver},
	{0x1130, 0x1132, "i815", &intel_815_driver, &intel_810_driver},
	{0x2500, 0, "i820", &intel_820_driver, nullptr},
	{0x2501, 0, "i820", &intel_820_driver, nullptr},
	{0x3575, 0x3577, "830M", &intel_830_driver, &intel_830_gfx_driver},
	{0x1A21, 0, "i840", &intel_840_driver, nullptr},
	{0x1A30, 0, "845G", &intel_845_driver, nullptr},
	{0x2560, 0x2562, "830M", &intel_845_driver, &intel_830_gfx_driver},
	{0x2530, 0, "i850", &intel_850_driver, nullptr},
	{0x3340, 0, "855PM", &intel_845_driver, nullptr},
	{0x3580, 0x3582, "855GM", &intel_845_driver, &intel_830_gfx_driver},
	{0x2531, 0, "i860", &intel_860_driver, nullptr},
	{0x2570, 0x2572, "865", &intel_845_driver, &intel_830_gfx_driver},
	{0x2578, 0, "i875", &intel_845_driver, nullptr},
	{0x2588, 0x258A, "E7221 (i915)", nullptr, &intel_915_driver},
	{0x2580, 0x2582, "915G", nullptr, &intel_915_driver},
	{0x2590, 0x2592, "915GM", nullptr, &intel_915_driver},
	{0x2770, 0x2772, "945G", nullptr, &intel_915_driver},
	{0x27A0, 0x27A2, "945GM", nullptr, &intel_915_driver},
	{0x27AC, 0x27AE, "945GME", nullptr, &intel_915_driver},
	{0x2970, 0x2972, "946GZ", nullptr, &intel_965_driver},
	{0x2980, 0x2982, "G35", nullptr, &intel_965_driver},
	{0x2990, 0x2992, "965Q", nullptr, &intel_965_driver},
	{0x29A0, 0x29A2, "965G", nullptr, &intel_965_driver},
	{0x2A00, 0x2A02, "965GM", nullptr, &intel_965_driver},
	{0x2A10, 0x2A12, "965GME/GLE", nullptr, &intel_965_driver},
	{0x2550, 0, "E7505", &intel_7505_driver, nullptr},
	{0x255D, 0, "E7205", &intel_7505_driver, nullptr},
	{0x29C0, 0x29C2, "G33", nullptr, &intel_g33_driver},
	{0x29B0, 0x29B2, "Q35", nullptr, &intel_g33_driver},
	{0x29D0, 0x29D2, "Q33", nullptr, &intel_g33_driver},
	{0x2A40, 0x2A42, "Mobile Intel\xc2\xae GM45 Express", nullptr, &intel_965_driver},
	{0x2E00, 0x2E02, "Intel Integrated Graphics Device", nullptr, &intel_965_driver},
	{0x2E10, 0x2E12, "Q45/Q43", nullptr, &intel_965_driver},
	{0x2E20, 0x2E22, "G45/G43", nullptr, &intel_965_driver},
	{0x2E30, 0x2E32, "G41", nullptr, &intel_965_driver},
};

// The integrated graphics function the bound bridge drives.
constinit struct pci_dev *intel_agp_gmch_dev;
EXPORT_SYMBOL(intel_agp_gmch_dev);

// Function 0 of the graphics device: the first match may be another function.
static struct pci_dev *find_gmch(u16 gfx_id)
{
	// The device comes back with a reference held, which passes to the caller on success.
	struct pci_dev *gmch = pci_get_device(PCI_VENDOR_ID_INTEL, gfx_id, nullptr);
	// Continuing from gmch drops the reference on it, so no separate put is needed. Just one
	// further match is tried.
	if (gmch && PCI_FUNC(gmch->dev_fn) != 0)
		gmch = pci_get_device(PCI_VENDOR_ID_INTEL, gfx_id, gmch);
	if (gmch && PCI_FUNC(gmch->dev_fn) != 0) {
		pci_dev_put(gmch);
		gmch = nullptr;
	}
	return gmch;
}

extern "C" int agp_intel_probe(struct pci_dev *pdev, const struct pci_id_entry *)
{
	int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
	struct agp_bridge_data *bridge = agp_alloc_bridge();
	if (!bridge)
		return -ENOMEM;
	const struct intel_agp_chipset *row = nullptr;
	const struct agp_bridge_driver *ops = nullptr;
	// The first row with this host id decides. ops may still be null afterwards, which is a
	// different failure from having no row at all.
	for (const auto &c : intel_agp_chipsets) {
		if (c.host_id != pdev->device)
			continue;
		row = &c;
		if (c.gfx_id) {
			if (struct pci_dev *gmch = find_gmch(c.gfx_id)) {
				// The global takes over the reference from find_gmch, so each later error path has
				// to put it and clear the pointer.
				intel_agp_gmch_dev = gmch;
				ops = c.gfx;
			}
		}
		if (!ops)
			ops = c.plain;
		break;
	}
	if (!row) {
		// The warning is limited to devices with an AGP capability; others are turned down
		// silently.
		if (cap)
			dev_printk(KERN_WARNING, &pdev->dev, "unsupported Intel chipset [%04x/%04x]\n", pdev->vendor,
				   pdev->device);
		agp_put_bridge(bridge);
		return -ENODEV;
	}
	// The row has no plain operations and its graphics function is absent. No graphics reference
	// is held here, so only the bridge is released.
	if (!ops) {
		if (cap)
			dev_printk(KERN_WARNING, &pdev->dev, "can't find bridge device (chip_id: %04x)\n", row->gfx_id);
		agp_put_bridge(bridge);
		return -ENODEV;
	}
	// Has to be in place before agp_add_bridge, which receives the bridge with its operations and
	// device filled in.
	bridge->driver = ops;
	bridge->dev = pdev;
	bridge->dev_private_data = nullptr;
	bridge->capndx = cap;
	dev_printk(KERN_INFO, &pdev->dev, "Intel %s Chipset\n", row->name);
	struct resource *r = &pdev->resource[0];
	// A zero start with a non-zero end is a region with a size but no address yet. It gets one
	// before the device is enabled.
	if (!r->start && r->end && pci_assign_resource(pdev, 0)) {
		dev_printk(KERN_ERR, &pdev->dev, "can't assign resource 0\n");
		goto fail;
	}
	if (int err = pci_enable_device(pdev); err) {
		dev_printk(KERN_ERR, &pdev->dev, "can't enable PCI device\n");
		if (intel_agp_gmch_dev) {
			pci_dev_put(intel_agp_gmch_dev);
			intel_agp_gmch_dev = nullptr;
		}
		agp_put_bridge(bridge);
		return err;
	}
	// cap is 0 when there is no AGP capability, and the status offset would then point at an
	// unrelated register.
	if (cap)
		(void)pci_read_config_dword(pdev, cap + PCI_AGP_STATUS, &bridge->mode);
	dev_set_drvdata(&pdev->dev, bridge);
	if (int err = agp_add_bridge(bridge); err) { // frees the bridge on failure
		// The bridge is gone by now, so the pointer is cleared for removal and resume to see null,
		// and agp_put_bridge must not be called here.
		dev_set_drvdata(&pdev->dev, nullptr);
		pci_disable_device(pdev);
		if (intel_agp_gmch_dev) {
			pci_dev_put(intel_agp_gmch_dev);
			intel_agp_gmch_dev = nullptr;
		}
		return err;
	}
	return 0;
// Reached only before the device is enabled, so there is nothing to disable.
fail:
	if (intel_agp_gmch_dev) {
		pci_dev_put(intel_agp_gmch_dev);
		intel_agp_gmch_dev = nullptr;
	}
	agp_put_bridge(bridge);
	return -ENODEV;
}

extern "C" void agp_intel_remove(struct pci_dev *pdev)
{
	auto *bridge = (struct agp_bridge_data *)dev_get_drvdata(&pdev->dev);
	// Null when no bridge was registered for this device, in which case there is nothing to undo.
	if (!bridge)
		return;
	// The graphics function stays referenced until the bridge has been taken out, and the bridge
	// itself is released last.
	agp_remove_bridge(bridge);
	if (intel_agp_gmch_dev) {
		pci_dev_put(intel_agp_gmch_dev);
		intel_agp_gmch_dev = nullptr;
	}
	agp_put_bridge(bridge);
	dev_set_drvdata(&pdev->dev, nullptr);
}

static int agp_intel_resume(struct pci_dev *pdev)
{
	auto *bridge = (struct agp_bridge_data *)dev_get_drvdata(&pdev->dev);
	(void)pci_restore_state(pdev);
	// The graphics function is a separate PCI device, so its config space needs its own restore.
	if (intel_agp_gmch_dev)
		(void)pci_restore_state(intel_agp_gmch_dev);
	// Runs after the restore, so that the registers it programs are not overwritten by saved
	// values. The blocks are rebound only once the bridge is set up.
	if (bridge && bridge->driver->configure)
		(void)bridge->driver->configure();
	return agp_rebind_memory();
}

// The class code holds an interface byte below class and subclass, hence the shift by 8. The full
// mask also requires that byte to be 0.
#define ID(dev) {PCI_VENDOR_ID_INTEL, dev, PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_BRIDGE_HOST << 8, ~0u, 0}
// The empty last entry ends the list.
static const struct pci_id_entry agp_intel_ids[] = {
	ID(0x7180), ID(0x7190), ID(0x71A0), ID(0x7120), ID(0x7122), ID(0x7124), ID(0x1130), ID(0x2500), ID(0x2501),
	ID(0x3575), ID(0x1A21), ID(0x1A30), ID(0x2560), ID(0x2530), ID(0x3340), ID(0x3580), ID(0x2531), ID(0x2570),
	ID(0x2578), ID(0x2588), ID(0x2580), ID(0x2590), ID(0x2770), ID(0x27A0), ID(0x27AC), ID(0x2970), ID(0x2980),
	ID(0x2990), ID(0x29A0), ID(0x2A00), ID(0x2A10), ID(0x2550), ID(0x255D), ID(0x29C0), ID(0x29B0), ID(0x29D0),
	ID(0x2A40), ID(0x2E00), ID(0x2E10), ID(0x2E20), ID(0x2E30), {},
};
#undef ID
// Compares lengths only, with one extra for the end entry. A new chipset needs its id in both
// tables, and the same id in each.
static_assert(sizeof(agp_intel_ids) / sizeof(agp_intel_ids[0]) == sizeof(intel_agp_chipsets) / sizeof(intel_agp_chipsets[0]) + 1,
	      "every chipset row is matched");

static struct pci_driver agp_intel_pci_driver = {
	.name = "agpgart-intel",
	.id_list = agp_intel_ids,
	.probe = agp_intel_probe,
	.remove = agp_intel_remove,
	.resume = agp_intel_resume,
};

static int __init intel_agp_init(void)
{
	// With AGP switched off the driver is not registered, so no bridge is probed.
	if (agp_off)
		return -EINVAL;
	return __pci_register_driver(&agp_intel_pci_driver, nullptr, "intel_agp");
}
device_initcall(intel_agp_init);

// Built in, the driver is never unloaded; this is what an unload would run.
extern "C" void intel_agp_exit(void) { pci_unregister_driver(&agp_intel_pci_driver); }
