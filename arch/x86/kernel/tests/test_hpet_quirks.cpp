// Chipset quirks that switch a firmware-disabled HPET on, over a fake
// configuration space and a fake root-complex register block.
#include <quarn/pci.h>
#include <asm/hpet.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {
// An offset nobody has set reads as 0, because operator[] inserts a zero dword on first access.
std::map<int, u32> cfg;		    // offset -> dword of the one bridge
// Applied only on writes that go through pci_bus_write_config_dword(); a test that assigns to cfg
// directly can still set these bits.
std::map<int, u32> sticky_clear;   // bits a write cannot set
u32 rcba_block[0x4000 / 4];
int maps, unmaps;
} // namespace

extern "C" {
unsigned long hpet_address;
int hpet_force_requested;
const char *dev_driver_string(struct device *) { return "pci"; }
const char *dev_name(struct device *) { return "0000:00:1f.0"; }
int pci_bus_read_config_dword(struct pci_bus *, unsigned int, int where, u32 *val)
{
	*val = cfg[where];
	return 0;
}
int pci_bus_write_config_dword(struct pci_bus *, unsigned int, int where, u32 val)
{
	cfg[where] = val & ~sticky_clear[where];
	return 0;
}
void *ioremap_nocache(unsigned long phys, unsigned long size)
{
	maps++;
	// Only the exact base and size map. The base is the 0xfed1c001 a test puts at offset 0xf0 with
	// its low enable bit removed; anything else yields nullptr, though the attempt is still
	// counted in maps.
	return phys == 0xfed1c000ul && size == sizeof(rcba_block) ? rcba_block : nullptr;
}
void iounmap(volatile void *) { unmaps++; }
}

class HpetQuirks : public ::testing::Test {
protected:
	struct pci_dev dev = {};
	void SetUp() override
	{
		cfg.clear();
		sticky_clear.clear();
		for (u32 &w : rcba_block)
			w = 0;
		maps = unmaps = 0;
		hpet_address = 0;
		// Must be cleared for each test, because a quirk that finds an address already recorded
		// leaves the hardware alone.
		hpet_forced_address = 0;
		hpet_force_requested = 0;
		host_log.clear();
	}
	u32 &hptc() { return rcba_block[0x3404 / 4]; }
};

TEST_F(HpetQuirks, IchWithRootComplexBlock)
{
	// No block: nothing mapped.
	quirk_hpet_ich_force(&dev);
	EXPECT_EQ(maps, 0);
	EXPECT_NE(host_log.find("RCBA disabled; cannot force enable HPET"), std::string::npos);

	// Enabled by the firmware at the third address: recorded, block unmapped.
	host_log.clear();
	cfg[0xf0] = 0xfed1c001u;
	// Bit 7 is the enable bit and the low bits pick the page: 2 gives 0xfed00000 + 2 * 0x1000 =
	// 0xfed02000.
	hptc() = 0x82;
	quirk_hpet_ich_force(&dev);
	EXPECT_EQ(hpet_forced_address, 0xfed02000ul);
	EXPECT_EQ(unmaps, 1);
	EXPECT_NE(host_log.find("<7>pci 0000:00:1f.0: Force enabled HPET at 0xfed02000\n"), std::string::npos);

	// A later quirk leaves a known address alone.
	hptc() = 0;
	quirk_hpet_ich_force(&dev);
	EXPECT_EQ(hptc(), 0u);

	// Off: switched on, the block kept for resume, which switches it on again.
	hpet_forced_address = 0;
	quirk_hpet_ich_force(&dev);
	EXPECT_EQ(hptc(), 0x80u);
	EXPECT_EQ(hpet_forced_address, 0xfed00000ul);
	// Still the one unmap from the earlier call: resume writes through this mapping, so it has to
	// outlive the quirk.
	EXPECT_EQ(unmaps, 1);
	hptc() = 0;
	host_log.clear();
	hpet_force_resume();
	EXPECT_EQ(hptc(), 0x80u);
	EXPECT_NE(host_log.find("Force enabled HPET at resume"), std::string::npos);
}

TEST_F(HpetQuirks, AnEnableThatDoesNotTakeRecordsNothing)
{
	// The write that sets enable bit 17 is accepted but the bit is dropped, so only reading the
	// register back reveals the failure.
	sticky_clear[0xd0] = 1u << 17;
	quirk_hpet_old_ich_force(&dev);
	EXPECT_EQ(hpet_forced_address, 0ul);
	EXPECT_NE(host_log.find("<7>pci 0000:00:1f.0: Failed to force enable HPET\n"), std::string::npos);
	// The firmware's own enable names the page in bits 15-16.
	sticky_clear.clear();
	// Page 3 gives 0xfed00000 + 3 * 0x1000 = 0xfed03000. The bit is already on, so the message
	// says "HPET at" without "Force enabled".
	cfg[0xd0] = 1u << 17 | 3u << 15;
	quirk_hpet_old_ich_force(&dev);
	EXPECT_EQ(hpet_forced_address, 0xfed03000ul);
	EXPECT_NE(host_log.find("<7>pci 0000:00:1f.0: HPET at 0xfed03000\n"), std::string::npos);
}

TEST_F(HpetQuirks, OnRequestKindsWaitForTheOption)
{
	struct row {
		void (*quirk)(struct pci_dev *);
		int reg;
		u32 readback;
		unsigned long address;
	} rows[] = {
		{quirk_hpet_old_ich_force_on_request, 0xd0, 0, 0xfed00000ul},
		{quirk_hpet_via_force, 0x68, 0, 0xfed00000ul},
		{quirk_hpet_nvidia_force, 0x44, 0, 0xfed00000ul},
		{quirk_hpet_ati_force, 0x14, 0, 0xfed00000ul},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.reg);
		cfg.clear();
		// The previous row ends with an address recorded and the option set; either would spoil
		// the refusal checked first.
		hpet_forced_address = 0;
		hpet_force_requested = 0;
		host_log.clear();
		r.quirk(&dev);
		EXPECT_EQ(hpet_forced_address, 0ul);
		// Both an absent entry and a zero one count as untouched, since a mere read through the
		// fake inserts a zero.
		EXPECT_TRUE(cfg.find(r.reg) == cfg.end() || cfg[r.reg] == 0);
		EXPECT_NE(host_log.find("<6>HPET not enabled in BIOS. You might try hpet=force boot option\n"),
			  std::string::npos);
		hpet_force_requested = 1;
		r.quirk(&dev);
		EXPECT_EQ(hpet_forced_address, r.address);
		EXPECT_NE(host_log.find("Force enabled HPET at 0xfed00000"), std::string::npos);
	}
}

TEST_F(HpetQuirks, ResumeRepeatsTheLastForcing)
{
	hpet_force_requested = 1;
	quirk_hpet_via_force(&dev);
	ASSERT_EQ(cfg[0x68], 0xfed00080u);
	// Stands for the register losing its value over suspend. Resume takes no device argument, so
	// it has to work from what the last quirk left behind.
	cfg[0x68] = 0;
	hpet_force_resume();
	EXPECT_EQ(cfg[0x68], 0xfed00080u);
	EXPECT_NE(host_log.find("<7>Force enabled HPET at resume\n"), std::string::npos);
}
