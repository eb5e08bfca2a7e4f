// The AMD SB700/SB800 quirks over fake PCI functions: which controllers
// get which switch, the shared devices' references, and the switch words.
#include <gtest/gtest.h>
#include "host_shims.h"
#include "fake_pci_config.h"
#include "../ohci.h"
#include <cstdlib>

namespace {

struct OhciAmd : ::testing::Test {
	struct usb_hcd *hcds[2];
	struct pci_dev *controller;
	void SetUp() override
	{
		fake_pci::reset();
		controller = fake_pci::add(0, 0x12, 0, 0x1002, 0x4397);
		for (auto &hcd : hcds) {
			hcd = static_cast<struct usb_hcd *>(calloc(1, sizeof(struct usb_hcd) + sizeof(struct ohci_hcd)));
			hcd->self.controller = &controller->dev;
		}
	}
	void TearDown() override
	{
		for (auto *hcd : hcds)
			free(hcd);
	}
	struct ohci_hcd *ohci(int i) { return hcd_to_ohci(hcds[i]); }
	void smbus(u8 revision)
	{
		fake_pci::add(0, 0x14, 0, 0x1002, 0x4385);
		fake_pci::set32(fake_pci::key(0, 0x14, 0), PCI_REVISION_ID, revision);
		fake_pci::add(0, 0x00, 0, 0x1022, 0x9600);
	}
};

TEST_F(OhciAmd, SmbusRevisionChoosesTheQuirk)
{
	const struct {
		const char *name;
		bool smbus;
		u8 revision;
		unsigned long flags;
		int puts; // after the controller's reset and stop
	} rows[] = {
		{"no_smbus_device", false, 0, 0, 0},
		{"sb700_first_pll_revision", true, 0x30, OHCI_QUIRK_AMD_PLL, 2},
		{"sb700_last_pll_revision", true, 0x3b, OHCI_QUIRK_AMD_PLL, 2},
		{"past_the_pll_revisions", true, 0x3c, 0, 1},
		{"sb800_prefetch", true, 0x40, OHCI_QUIRK_AMD_PREFETCH, 1},
		{"sb800_last_prefetch_revision", true, 0x4f, OHCI_QUIRK_AMD_PREFETCH, 1},
		{"newer_part", true, 0x50, 0, 1},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		TearDown(); // a fresh fixture per row
		SetUp();
		if (r.smbus)
			smbus(r.revision);
		ohci_quirk_amd(ohci(0));
		EXPECT_EQ(ohci(0)->flags, r.flags);
		ohci_amd_stop(ohci(0));
		EXPECT_EQ(fake_pci::puts, r.puts);
	}
}

// Two SB700 controllers share the devices: the first stop keeps them for
// the second, and a controller without the PLL switch leaves them alone.
TEST_F(OhciAmd, SharedDevicesGoWithTheLastPllUser)
{
	smbus(0x38);
	ohci_quirk_amd(ohci(0));
	ohci_quirk_amd(ohci(1));
	ohci_amd_stop(ohci(0));
	EXPECT_EQ(fake_pci::puts, 0);
	ohci_amd_stop(ohci(0)); // a second stop of the same controller counts once
	EXPECT_EQ(fake_pci::puts, 0);
	ohci_amd_stop(ohci(1));
	EXPECT_EQ(fake_pci::puts, 2);
}

TEST_F(OhciAmd, PrefetchFollowsTheIsochronousMode)
{
	smbus(0x42);
	ohci_quirk_amd(ohci(0));
	u32 fn = fake_pci::key(0, 0x12, 0);
	fake_pci::set32(fn, 0x50, 0xabcd0000 | 0x1401);
	ohci_amd_iso_mode(ohci(0), true);
	EXPECT_EQ(fake_pci::get32(fn, 0x50), 0xabcd0000u | 0x1701);
	ohci_amd_iso_mode(ohci(0), false);
	EXPECT_EQ(fake_pci::get32(fn, 0x50), 0xabcd0000u | 0x1401);
}

TEST(OhciAmdPll, SwitchWordsRows)
{
	const struct {
		u32 in;
		bool normal;
		u8 pm;
		u32 hb;
	} rows[] = {
		{0x00000000, true, 0x08, 0x00001009},
		{0x00000000, false, 0x10, 0x00000210},
		{0xffffffff, true, 0xef, 0xfffffdef},
		{0xffffffff, false, 0xf7, 0xffffeff6},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.in);
		SCOPED_TRACE(r.normal);
		EXPECT_EQ(amd_pm_pll_byte((u8)r.in, r.normal), r.pm);
		EXPECT_EQ(amd_hb_pll_word(r.in, r.normal), r.hb);
	}
}

} // namespace

extern "C" {
int pci_bus_write_config_word(struct pci_bus *b, unsigned int devfn, int where, u16 val)
{
	u32 fn = fake_pci::fn_of(b, devfn), v = fake_pci::get32(fn, where);
	int shift = 8 * (where & 2);
	fake_pci::put32(fn, where, (v & ~(0xffffu << shift)) | (u32)val << shift);
	return 0;
}
}
