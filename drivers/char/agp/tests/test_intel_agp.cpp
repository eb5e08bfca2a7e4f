// The Intel probe over fake functions: which row and operations a host
// bridge gets, the graphics function it holds, and what it says when it
// cannot drive the bridge.
#include "../intel_agp.h"
#include <quarn/errno.h>
#include <quarn/pci.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
std::vector<struct pci_dev *> present; // what pci_get_device finds, in order
int held; // references taken on present functions
int agp_cap; // the host bridge's AGP capability offset, 0 for none
// Both counters must come back to zero once a bridge is gone: agp_alloc_bridge and agp_put_bridge
// move the first, pci_enable_device and pci_disable_device the second.
int bridges_live, enabled;
// The operations table of the last bridge handed to agp_add_bridge; it stays null when the probe
// gives up before registering.
const struct agp_bridge_driver *added;
int add_result;
} // namespace

extern "C" {
int agp_off;
const char *dev_driver_string(struct device *) { return "agpgart-intel"; }
const char *dev_name(struct device *) { return "0000:00:00.0"; }
struct agp_bridge_data *agp_alloc_bridge(void)
{
	bridges_live++;
	return (struct agp_bridge_data *)calloc(1, sizeof(struct agp_bridge_data));
}
void agp_put_bridge(struct agp_bridge_data *b)
{
	bridges_live--;
	free(b);
}
int agp_add_bridge(struct agp_bridge_data *b)
{
	added = b->driver;
	// A refused bridge is freed here, before the error is returned. The probe must therefore not
	// put it again after a failure, or bridges_live would end at -1.
	if (add_result)
		agp_put_bridge(b);
	return add_result;
}
void agp_remove_bridge(struct agp_bridge_data *) {}
int agp_rebind_memory(void) { return 0; }
// Capability id 2 is AGP; a request for another id finds nothing.
int pci_find_capability(struct pci_dev *, int cap) { return cap == 2 ? agp_cap : 0; }
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
	bool past = !from;
	// Continuing a search gives up the reference on the function it continues from, as the
	// kernel's own call does. A caller that walks past a function must not also put it, or held
	// would drop twice.
	if (from)
		held--;
	for (struct pci_dev *d : present) {
		if (past && d->vendor == vendor && d->device == device) {
			held++;
			return d;
		}
		if (d == from)
			past = true;
	}
	return nullptr;
}
void pci_dev_put(struct pci_dev *d)
{
	if (d)
		held--;
}
// Placing a resource fails for every caller, which the last part of the second test depends on.
int pci_assign_resource(struct pci_dev *, int) { return -EBUSY; }
int pci_enable_device(struct pci_dev *)
{
	enabled++;
	return 0;
}
void pci_disable_device(struct pci_dev *) { enabled--; }
int pci_restore_state(struct pci_dev *) { return 0; }
// Every register reads as the same word, so a bridge mode of 0x1f000207 shows that the probe read
// the status through the capability, and a mode of 0 that it did not.
int pci_bus_read_config_dword(struct pci_bus *, unsigned int, int, u32 *val)
{
	*val = 0x1f000207;
	return 0;
}
int __pci_register_driver(struct pci_driver *, struct module *, const char *) { return 0; }
void pci_unregister_driver(struct pci_driver *) {}
}

namespace {

struct pci_dev make(u16 device, unsigned devfn)
{
	struct pci_dev d{};
	d.vendor = 0x8086;
	d.device = device;
	d.dev_fn = devfn;
	return d;
}

// Each row is one machine. A non-empty log text is looked for as a substring, while an empty one
// demands that nothing at all was printed.
TEST(IntelAgp, RowsPickOperationsByTheGraphicsFunctionPresent)
{
	struct pci_dev gfx_fn1 = make(0x2582, PCI_DEVFN(2, 1)), gfx_fn0 = make(0x2582, PCI_DEVFN(2, 0));
	struct pci_dev g33_gfx = make(0x29c2, PCI_DEVFN(2, 0)), i815_gfx = make(0x1132, PCI_DEVFN(2, 0));
	struct row {
		const char *what;
		u16 host;
		int cap;
		std::vector<struct pci_dev *> others;
		int result;
		const struct agp_bridge_driver *ops;
		const char *log;
		bool holds_gfx;
	} rows[] = {
		{"q35's G33 without its graphics: silent", 0x29c0, 0, {}, -ENODEV, nullptr, "", false},
		{"G33 with its graphics", 0x29c0, 0, {&g33_gfx}, 0, &intel_g33_driver, "Intel G33 Chipset\n", true},
		{"915G without graphics, AGP capability", 0x2580, 0xa0, {}, -ENODEV, nullptr,
		 "<4>agpgart-intel 0000:00:00.0: can't find bridge device (chip_id: 2582)\n", false},
		{"only function 0 of the graphics counts", 0x2580, 0xa0, {&gfx_fn1}, -ENODEV, nullptr, "can't find bridge", false},
		{"function 1 found first, function 0 next", 0x2580, 0, {&gfx_fn1, &gfx_fn0}, 0, &intel_915_driver,
		 "Intel 915G Chipset\n", true},
		{"plain bridge", 0x7190, 0xa0, {}, 0, &intel_440_driver, "<6>agpgart-intel 0000:00:00.0: Intel 440BX Chipset\n",
		 false},
		{"i815 without graphics: its plain operations", 0x1130, 0, {}, 0, &intel_815_driver, "Intel i815 Chipset", false},
		{"i815 with graphics", 0x1130, 0, {&i815_gfx}, 0, &intel_810_driver, "Intel i815 Chipset", true},
		{"unknown id with AGP", 0x1237, 0xa0, {}, -ENODEV, nullptr,
		 "<4>agpgart-intel 0000:00:00.0: unsupported Intel chipset [8086/1237]\n", false},
		{"unknown id without AGP: silent", 0x1237, 0, {}, -ENODEV, nullptr, "", false},
	};
	for (const auto &r : rows) {
		struct pci_dev host = make(r.host, PCI_DEVFN(0, 0));
		present = r.others;
		// The host bridge goes first, so a search for the graphics function has to step over it
		// and over any function 1 listed before function 0.
		present.insert(present.begin(), &host);
		agp_cap = r.cap;
		// The counters are file-wide, so they start again for each row; otherwise one unbalanced
		// row would fail those after it too.
		held = bridges_live = enabled = 0;
		added = nullptr;
		add_result = 0;
		host_log.clear();
		EXPECT_EQ(agp_intel_probe(&host, nullptr), r.result) << r.what;
		EXPECT_EQ(added, r.ops) << r.what;
		if (*r.log)
			EXPECT_NE(host_log.find(r.log), std::string::npos) << r.what << ": " << host_log;
		else
			EXPECT_EQ(host_log, "") << r.what;
		EXPECT_EQ(intel_agp_gmch_dev != nullptr, r.holds_gfx) << r.what;
		// A successful search leaves exactly one reference. In the row with function 1 first, its
		// reference is passed back on the second search and just function 0 stays held.
		EXPECT_EQ(held, r.holds_gfx ? 1 : 0) << r.what << ": references";
		if (r.result == 0) {
			EXPECT_EQ(bridges_live, 1) << r.what;
			auto *b = (struct agp_bridge_data *)dev_get_drvdata(&host.dev);
			ASSERT_NE(b, nullptr) << r.what;
			EXPECT_EQ(b->capndx, r.cap) << r.what;
			EXPECT_EQ(b->mode, r.cap ? 0x1f000207u : 0u) << r.what;
			// Removal runs for bridges that were registered; after a failed probe the checks below
			// must already hold without it.
			agp_intel_remove(&host);
		}
		EXPECT_EQ(bridges_live, 0) << r.what << ": bridge freed";
		EXPECT_EQ(held, 0) << r.what << ": graphics function dropped";
		EXPECT_EQ(intel_agp_gmch_dev, nullptr) << r.what;
	}
}

// The graphics function is found and the bridge allocated before agp_add_bridge refuses, so the
// probe has to undo each earlier step itself, apart from the bridge that the fake frees.
TEST(IntelAgp, FailedRegistrationLetsGoOfEverything)
{
	struct pci_dev host = make(0x29c0, PCI_DEVFN(0, 0)), gfx = make(0x29c2, PCI_DEVFN(2, 0));
	present = {&host, &gfx};
	held = bridges_live = enabled = 0;
	add_result = -EINVAL;
	EXPECT_EQ(agp_intel_probe(&host, nullptr), -EINVAL);
	EXPECT_EQ(bridges_live, 0);
	EXPECT_EQ(held, 0);
	EXPECT_EQ(enabled, 0);
	EXPECT_EQ(intel_agp_gmch_dev, nullptr);
	// The driver data must not keep pointing at the freed bridge.
	EXPECT_EQ(dev_get_drvdata(&host.dev), nullptr);

	// An unplaced resource 0 that cannot be placed refuses the bridge.
	add_result = 0;
	// Start 0 with a non-zero end describes a 256 MiB range that has a size but no address yet.
	// The probe answers -ENODEV, not the -EBUSY that the fake returned.
	host.resource[0].start = 0;
	host.resource[0].end = 0x0fffffff;
	host_log.clear();
	EXPECT_EQ(agp_intel_probe(&host, nullptr), -ENODEV);
	EXPECT_NE(host_log.find("<3>agpgart-intel 0000:00:00.0: can't assign resource 0\n"), std::string::npos);
	EXPECT_EQ(bridges_live, 0);
	EXPECT_EQ(held, 0);
}

} // namespace
