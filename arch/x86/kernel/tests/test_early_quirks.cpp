// The early chipset walk over a fake configuration space: which devices
// each correction matches, the ones applied once, what each changes, and
// the vSMP check.
#include <quarn/acpi.h>
#include <quarn/dma-mapping.h>
#include <asm/e820.h>
#include <asm/pci_x86.h>
#include <asm/setup.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

// The functions under test are declared by hand with C linkage. They meet a test's devices through
// the early_pci_conf1 functions defined further down, which serve the map in this file, and their
// effects are read back from that map, from the plain ints below and from host_log.
extern "C" void early_chipset_quirks(void);
extern "C" void vsmp_detect(void);

namespace {

// One function's 256 bytes; absent functions read all ones.
std::map<u32, std::vector<u8>> space;
// Answer of early_pci_conf1_enabled. The fixture's SetUp turns it back on, but the vsmp test runs
// without the fixture and has to set it itself.
bool early_access = true;
bool hpet_table;

// Slot and function each get their own byte, so 00:18.1 becomes key 0x1801 and no two functions
// share a key.
u32 bdf(u8 bus, u8 slot, u8 func) { return (u32)bus << 16 | (u32)slot << 8 | func; }

// The first use of a function brings it into being with 256 zero bytes. Later calls return the
// same block, so separate writes to one function add up.
std::vector<u8> &fn(u8 bus, u8 slot, u8 func)
{
	auto &f = space[bdf(bus, slot, func)];
	if (f.empty())
		f.assign(256, 0);
	return f;
}

// Stores the low byte first, as configuration space does: 0x1022 at offset 0 with width 2 puts
// 0x22 at 0 and 0x10 at 1. Writing to an absent function creates it. The caller keeps off + width
// within 256.
void put(u8 bus, u8 slot, u8 func, u8 off, u32 v, int width)
{
	auto &f = fn(bus, slot, func);
	for (int i = 0; i < width; i++)
		f[off + i] = (u8)(v >> (8 * i));
}

u32 get(u8 bus, u8 slot, u8 func, u8 off, int width)
{
	// Looks up with find instead of fn, because fn would create the function and a mere probe
	// would then make an absent device present.
	auto it = space.find(bdf(bus, slot, func));
	// Width 4 has its own case because shifting a 32-bit one by 32 is undefined. Width 2 gives
	// 0xffff, the vendor id of an empty slot.
	if (it == space.end())
		return width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
	u32 v = 0;
	for (int i = 0; i < width; i++)
		v |= (u32)it->second[off + i] << (8 * i);
	return v;
}

// The class word at 0x0a holds subclass and base class, so 0x0604 is a PCI bridge and 0x0600 a
// host bridge. Bit 7 of the header type at 0x0e marks a multi-function device. Registers not
// written here keep their value, zero on a new function.
void add_device(u8 bus, u8 slot, u8 func, u16 vendor, u16 device, u16 cls, bool multi = false)
{
	put(bus, slot, func, 0x00, vendor, 2);
	put(bus, slot, func, 0x02, device, 2);
	put(bus, slot, func, 0x0a, cls, 2);
	put(bus, slot, func, 0x0e, multi ? 0x80 : 0, 1);
}

class early_quirks : public ::testing::Test {
protected:
	// Tests also call this in the middle of their loops to give each row a clean machine, so a
	// global that a row changes must be reset here or it leaks into the next row.
	void SetUp() override
	{
		space.clear();
		early_access = true;
		hpet_table = false;
		acpi_skip_timer_override = 0;
		acpi_use_timer_override = 0;
		highest_ram_pfn = 0x80000; // 2 GiB
		dma_force_remap = 0;
		iommu_aperture_allowed = 0;
		iommu_aperture_disabled = 0;
		host_log.clear();
	}
	static size_t count(const std::string &text)
	{
		size_t n = 0;
		for (size_t at = host_log.find(text); at != std::string::npos; at = host_log.find(text, at + 1))
			n++;
		return n;
	}
};

} // namespace

extern "C" {
int acpi_skip_timer_override, acpi_use_timer_override;
unsigned long highest_ram_pfn;
int dma_force_remap, iommu_aperture_allowed, iommu_aperture_disabled;
bool early_pci_conf1_enabled(void) { return early_access; }
u8 early_pci_conf1_read8(u8 b, u8 s, u8 f, u8 o) { return (u8)get(b, s, f, o, 1); }
u16 early_pci_conf1_read16(u8 b, u8 s, u8 f, u8 o) { return (u16)get(b, s, f, o, 2); }
u32 early_pci_conf1_read32(u8 b, u8 s, u8 f, u8 o) { return get(b, s, f, o, 4); }
void early_pci_conf1_write8(u8 b, u8 s, u8 f, u8 o, u8 v) { put(b, s, f, o, v, 1); }
void early_pci_conf1_write32(u8 b, u8 s, u8 f, u8 o, u32 v) { put(b, s, f, o, v, 4); }
// The handler is never called; the caller learns whether the table exists from the return value
// alone.
int acpi_table_parse_by_id(const char *sig, acpi_table_handler) { return hpet_table ? 0 : -ENODEV; }
}

TEST_F(early_quirks, nvidia_bridges_without_an_hpet_table_skip_the_override_once)
{
	// Two matching bridges with different device ids are present, so the message count of 1 below
	// is what shows that the correction ran once and not per device.
	add_device(0, 1, 0, 0x10de, 0x005e, 0x0604);
	add_device(0, 9, 0, 0x10de, 0x005f, 0x0604);
	early_chipset_quirks();
	EXPECT_EQ(acpi_skip_timer_override, 1);
	EXPECT_EQ(count("Nvidia board detected. Ignoring ACPI timer override."), 1u);
	// With the table, or with the override asked for, nothing.
	for (bool table : {true, false}) {
		SetUp();
		add_device(0, 1, 0, 0x10de, 0x005e, 0x0604);
		hpet_table = table;
		// Each pass leaves exactly one reason to do nothing: first the table exists and no
		// override is asked for, then the table is missing but the override is wanted.
		acpi_use_timer_override = !table;
		early_chipset_quirks();
		EXPECT_EQ(acpi_skip_timer_override, 0) << table;
		EXPECT_EQ(host_log, "") << table;
	}
}

TEST_F(early_quirks, via_disables_the_aperture_only_with_memory_above_4g_or_a_forced_iommu)
{
	// With 4 KiB pages, 0x80000 is 2 GiB and 0x140000 is 5 GiB. The rows take neither cause, high
	// memory alone, the forced IOMMU alone, and high memory with the aperture explicitly allowed,
	// which wins.
	struct row {
		unsigned long pfn;
		int forced, allowed, disabled;
	} rows[] = {
		{0x80000, 0, 0, 0}, {0x140000, 0, 0, 1}, {0x80000, 1, 0, 1}, {0x140000, 0, 1, 0},
	};
	for (const auto &r : rows) {
		SetUp();
		add_device(0, 1, 0, 0x1106, 0xb168, 0x0604);
		highest_ram_pfn = r.pfn;
		dma_force_remap = r.forced;
		iommu_aperture_allowed = r.allowed;
		early_chipset_quirks();
		EXPECT_EQ(iommu_aperture_disabled, r.disabled) << r.pfn << " " << r.forced << " " << r.allowed;
		EXPECT_EQ(count("Looks like a VIA chipset. Disabling IOMMU. Override with iommu=allowed"),
			  (size_t)r.disabled);
	}
}

TEST_F(early_quirks, hypertransport_extended_ids_get_their_broadcast)
{
	// On every matching host bridge (no apply-once), at function 0 and at
	// the second function of a multi-function device.
	add_device(0, 0x18, 0, 0x1022, 0x1100, 0x0600, true);
	// Function 0 has bit 18 without bit 17, so it must gain bit 17 and end as 0x60000. Function 1
	// starts with both bits, so it is detected but not changed. That gives two detection messages
	// and one enabling message.
	put(0, 0x18, 0, 0x68, 1u << 18, 4);
	add_device(0, 0x18, 1, 0x1022, 0x1100, 0x0600);
	put(0, 0x18, 1, 0x68, 1u << 18 | 1u << 17, 4);
	// A second function of a single-function device is never looked at.
	add_device(0, 0x19, 0, 0x1022, 0x1100, 0x0600);
	add_device(0, 0x19, 1, 0x1022, 0x1100, 0x0600);
	// Bit 18 without bit 17 would be corrected if this function were visited, so the unchanged
	// value below proves that the walk stopped at function 0.
	put(0, 0x19, 1, 0x68, 1u << 18, 4);
	early_chipset_quirks();
	EXPECT_EQ(get(0, 0x18, 0, 0x68, 4), 1u << 18 | 1u << 17);
	EXPECT_EQ(get(0, 0x19, 1, 0x68, 4), 1u << 18);
	EXPECT_EQ(count("Detected use of extended apic ids on hypertransport bus"), 2u);
	EXPECT_EQ(count("Enabling hypertransport extended apic interrupt broadcast"), 1u);
	EXPECT_EQ(count("Note this is a bios bug, please contact your hw vendor"), 1u);
}

TEST_F(early_quirks, ati_timers_by_revision)
{
	// An SB600 of revision 0x14 is left as it was.
	add_device(0, 0x14, 0, 0x1002, 0x4385, 0x0c05);
	put(0, 0x14, 0, 0x08, 0x14, 1);
	put(0, 0x14, 0, 0x70, 0x1234, 4);
	early_chipset_quirks();
	EXPECT_EQ(acpi_skip_timer_override, 0);
	EXPECT_EQ(get(0, 0x14, 0, 0x70, 4), 0x1234u);
	EXPECT_EQ(host_log, "");
	// Revision 0x13 with IRQ 0 not routed to pin 2: the override is ignored.
	put(0, 0x14, 0, 0x08, 0x13, 1);
	// The second walk reuses the same space without SetUp. That works because the first one left
	// the registers, the flag and the log untouched, and only the revision byte differs now.
	early_chipset_quirks();
	EXPECT_EQ(acpi_skip_timer_override, 1);
	EXPECT_EQ(get(0, 0x14, 0, 0x70, 4), 0x1234u);
	EXPECT_NE(host_log.find("<6>SB600 revision 0x13\n<6>Ignoring ACPI timer override.\n"
				"<6>If you got timer trouble try acpi_use_timer_override\n"),
		  std::string::npos)
		<< host_log;
	// An early SB4x0 is always ignored.
	SetUp();
	add_device(0, 0x14, 0, 0x1002, 0x4372, 0x0c05);
	put(0, 0x14, 0, 0x08, 0x80, 1);
	put(0, 0x14, 0, 0xac, 0x20, 1);
	early_chipset_quirks();
	EXPECT_EQ(acpi_skip_timer_override, 1);
	// Bit 5 of register 0xac, set above as 0x20, has been cleared, and bit 8 of register 0x70 has
	// gone from 0 to 1, giving 0x100.
	EXPECT_EQ(get(0, 0x14, 0, 0xac, 1), 0u);
	EXPECT_EQ(get(0, 0x14, 0, 0x70, 4), 0x100u);
	EXPECT_NE(host_log.find("SB4X0 revision 0x80"), std::string::npos);
}

TEST_F(early_quirks, other_classes_and_no_early_access_change_nothing)
{
	add_device(0, 1, 0, 0x10de, 0x005e, 0x0600); // a host bridge, not a PCI bridge
	// Here the class matches a host bridge but the device id is 0x1101 instead of 0x1100, so bit
	// 18 must not bring in bit 17.
	add_device(0, 2, 0, 0x1022, 0x1101, 0x0600);
	put(0, 2, 0, 0x68, 1u << 18, 4);
	early_chipset_quirks();
	EXPECT_EQ(acpi_skip_timer_override, 0);
	EXPECT_EQ(get(0, 2, 0, 0x68, 4), 1u << 18);
	// This bridge would match, as in the first test; only the missing early access keeps the flag
	// at 0.
	add_device(0, 3, 0, 0x10de, 0x005e, 0x0604);
	early_access = false;
	early_chipset_quirks();
	EXPECT_EQ(acpi_skip_timer_override, 0);
	EXPECT_EQ(host_log, "");
}

TEST(vsmp, the_scalemp_device_at_00_1f_0_marks_the_machine)
{
	// The first query comes before vsmp_detect and is expected to log a source position; the
	// second stays silent. That state is outside this file's control, so the test relies on
	// nothing earlier in the process having asked.
	host_log.clear();
	EXPECT_EQ(is_vsmp_box(), 0);
	EXPECT_NE(host_log.find("arch/x86/kernel/vsmp_64:134"), std::string::npos) << host_log;
	host_log.clear();
	EXPECT_EQ(is_vsmp_box(), 0);
	EXPECT_EQ(host_log, "");
	space.clear();
	early_access = true;
	vsmp_detect();
	EXPECT_EQ(is_vsmp_box(), 0);
	// Stored low byte first, this puts 0x8686 in the vendor id at offset 0 and 0x1010 in the
	// device id at offset 2.
	put(0, 0x1f, 0, 0, 0x10108686, 4);
	early_access = false;
	vsmp_detect();
	EXPECT_EQ(is_vsmp_box(), 0);
	early_access = true;
	vsmp_detect();
	EXPECT_EQ(is_vsmp_box(), 1);
	EXPECT_EQ(host_log, "");
}
