// The platform's single-function corrections over a fake configuration
// space: the VIA bridge's DAC refusal and the E7520 interrupt balancing.
#include <quarn/dma-mapping.h>
#include <quarn/irq.h>
#include <quarn/pci.h>
#include <asm/pci_x86.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {
// Each test calls one quirk directly on a bare pci_dev and checks the global it may change and the
// log line it prints. The extern "C" functions replace the bus accessors with a byte map keyed by
// devfn, where a byte nobody set reads as zero. The policy and lock flags are plain globals, so
// every row sets them before its call.
std::map<unsigned int, std::map<int, u8>> cfg; // devfn -> offset -> byte
}

extern "C" {
int dma_dac_policy;
bool irq_debug_off;
bool irq_affinity_locked;
const char *dev_driver_string(struct device *) { return "e7520"; }
const char *dev_name(struct device *) { return "0000:00:00.0"; }
int pci_bus_read_config_byte(struct pci_bus *, unsigned int devfn, int where, u8 *val)
{
	*val = cfg[devfn][where];
	return 0;
}
// Words are put together low byte first, matching how the routing value is split over 0x4c and
// 0x4d below.
int pci_bus_read_config_word(struct pci_bus *, unsigned int devfn, int where, u16 *val)
{
	*val = (u16)(cfg[devfn][where] | cfg[devfn][where + 1] << 8);
	return 0;
}
int pci_bus_write_config_byte(struct pci_bus *, unsigned int devfn, int where, u8 val)
{
	cfg[devfn][where] = val;
	return 0;
}
}

TEST(platform_fixups, a_via_bridge_forbids_dac_once_unless_a_policy_was_chosen)
{
	struct row {
		u32 class_code;
		int policy, after;
		bool says;
	} rows[] = {
		{0x060400, 0, 1, true},	  // a PCI-to-PCI bridge
		{0x060000, 0, 0, false},  // a host bridge
		{0x060400, 1, 1, false},  // forbidden already
		{0x060400, -1, -1, false}, // iommu=usedac
	};
	// Only a policy of 0 may turn into 1. A row already at 1 must also stay silent, which is why
	// the log is emptied per row.
	for (const auto &r : rows) {
		struct pci_dev dev = {};
		dev.class_code = r.class_code;
		dma_dac_policy = r.policy;
		host_log.clear();
		via_bridge_no_dac(&dev);
		EXPECT_EQ(dma_dac_policy, r.after) << std::hex << r.class_code << " " << r.policy;
		EXPECT_EQ(host_log.find("PCI: VIA PCI bridge detected.Disabling DAC.") != std::string::npos, r.says);
	}
}

TEST(platform_fixups, an_e7520_balancing_by_itself_locks_interrupt_affinity)
{
	struct row {
		u8 rev, hidden;
		u16 routing;
		bool locked;
	} rows[] = {
		{0x09, 0x00, 0x0000, true},
		{0x09, 0x02, 0x0000, true},
		{0x09, 0x00, 1u << 13, false},
		{0x0a, 0x00, 0x0000, false}, // later revisions are left alone
	};
	for (const auto &r : rows) {
		cfg.clear();
		irq_debug_off = irq_affinity_locked = false;
		host_log.clear();
		struct pci_dev dev = {};
		dev.dev_fn = PCI_DEVFN(0, 0);
		cfg[0][PCI_REVISION_ID] = r.rev;
		cfg[0][0xf4] = r.hidden;
		// For 1u << 13, or 0x2000, byte 0x4c gets 0x00 and 0x4d gets 0x20; with that bit set,
		// affinity must stay unlocked.
		cfg[PCI_DEVFN(8, 0)][0x4c] = (u8)r.routing;
		cfg[PCI_DEVFN(8, 0)][0x4d] = (u8)(r.routing >> 8);
		intel_irqbalance_quirk(&dev);
		EXPECT_EQ(irq_affinity_locked, r.locked) << (int)r.rev << " " << r.routing;
		EXPECT_EQ(irq_debug_off, r.locked);
		EXPECT_EQ(host_log.find("e7520 0000:00:00.0: Intel E7520/7320/7525 detected; disabling irq balancing and "
					"affinity") != std::string::npos,
			  r.locked)
			<< host_log;
		// Device 8 is hidden again as it was.
		EXPECT_EQ(cfg[0][0xf4], r.hidden) << (int)r.rev;
	}
}
