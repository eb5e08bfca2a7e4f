// The quirk table over fake functions: which rows a function meets in each
// pass, and what the chipset hooks read, write and report.
#include <quarn/pci.h>
#include <quarn/completion.h>
#include <quarn/errno.h>
#include <quarn/ioport.h>
#include <quarn/msi.h>
#include <quarn/notifier.h>
#include <quarn/pcieport_if.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>

EXTERN_C int driver_model_init(void);
// These outlive a test and are written by the quirk hooks, so SetUp puts them back.
// aspm_ctl_offsets and pcie_mch_quirk are not reset there and keep what an earlier test left.
EXTERN_C int pci_pci_problems, isa_dma_bridge_buggy, via_vlink_low, via_vlink_high, smbus_hidden_by_firmware;
EXTERN_C int aspm_ctl_offsets[48];

extern "C" {
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
void __init_rwsem(struct rwsem *sem, const char *name, void *key) {}
void down_read(struct rwsem *) {}
void up_read(struct rwsem *) {}
void down_write(struct rwsem *) {}
void up_write(struct rwsem *) {}
int blocking_notifier_chain_register(struct blocking_notifier_head *, struct notifier_block *) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *, struct notifier_block *) { return 0; }
int blocking_notifier_call_chain(struct blocking_notifier_head *, unsigned long, void *) { return 0; }
void init_waitqueue_head(struct wait_queue_head *) {}
// Completions just count here. wait_for_completion takes one off without blocking, so complete has
// to run first; in the wrong order the count is off and nothing hangs to show it.
void complete(struct completion *x) { x->done++; }
void wait_for_completion(struct completion *x) { x->done--; }
void msleep(unsigned int) {}
int pcibios_assign_all_busses(void) { return 0; }
void pcibios_fixup_bus(struct pci_bus *bus) {}
void root_bus_apply_windows(struct pci_bus *) {}
void pci_publish_files(struct pci_dev *) {}
void pci_withdraw_files(struct pci_dev *) {}
void pci_proc_detach_bus(struct pci_bus *) {}
int capable(int) { return 1; }
char *pci_arch_option(char *str) { return str; }
int pcibios_enable_device(struct pci_dev *, int) { return 0; }
struct pcim_devres *pci_find_managed_record(struct pci_dev *) { return nullptr; } // no managed enables here
void pcibios_disable_device(struct pci_dev *) {}
void pcibios_set_master(struct pci_dev *) {}
void pcibios_align_resource(void *, struct resource *, u64, u64) {}
unsigned long pci_mem_start = 0xe0000000ul;
}

extern "C" int usb_handoff_calls, usb_handoff_saw_parity; // platform_quirk_stubs.cpp
extern "C" unsigned long usb_handoff_saw_rom_flags;

namespace {

// The config space of one function, all zero until set. The accessors copy bytes, so any offset
// works, and values lie in host byte order, which is PCI's on a little-endian host.
struct fake_fn {
	u8 cfg[256] = {};
	void set16(int at, u16 v) { memcpy(cfg + at, &v, 2); }
	void set32(int at, u32 v) { memcpy(cfg + at, &v, 4); }
	u16 get16(int at) const
	{
		u16 v;
		memcpy(&v, cfg + at, 2);
		return v;
	}
};

// For bus 0 the key is the bare devfn, hence fns[PCI_DEVFN(4, 0)] in the tests. Indexing an absent
// key creates a function full of zeroes; the accessors use find and do not.
std::map<u32, fake_fn> fns; // bus << 8 | devfn
// Writes that reached the raw accessors: (bus << 16 | devfn << 8 | reg, value).
std::vector<std::pair<u32, u32>> raw_writes;

// An absent function reads as all ones in the width asked for, like an empty PCI slot. A read
// ending past 256 also gets all ones, with an error: 4 bytes at 0x100 end at 260.
int fake_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	auto it = fns.find((u32)bus->number << 8 | devfn);
	if (it == fns.end() || where + size > 256) {
		*val = size == 4 ? 0xffffffffu : size == 2 ? 0xffff : 0xff;
		return where + size > 256 ? PCIBIOS_BAD_REGISTER_NUMBER : 0;
	}
	u32 v = 0;
	memcpy(&v, it->second.cfg + where, (size_t)size);
	*val = v;
	return 0;
}

// Stores the value as given, with no read-only bits and no size mask for BARs. A write to an
// absent function or past the 256 bytes is dropped and still reports success.
int fake_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	auto it = fns.find((u32)bus->number << 8 | devfn);
	if (it != fns.end() && where + size <= 256)
		memcpy(it->second.cfg + where, &val, (size_t)size);
	return 0;
}

struct pci_ops fake_ops = {fake_read, fake_write};

// class_rev is the dword at 8, with the revision in its low byte: 0x06000013 is class 0x060000,
// revision 0x13. Adding a function again wipes it, including anything a quirk wrote to it.
fake_fn &add_fn(unsigned bus, unsigned devfn, u16 vendor, u16 device, u32 class_rev, u8 hdr = 0)
{
	fake_fn &f = fns[bus << 8 | devfn];
	f = fake_fn();
	f.set16(0, vendor);
	f.set16(2, device);
	f.set32(8, class_rev);
	f.cfg[0x0e] = hdr;
	return f;
}

struct fake_sysdata {
	int domain, node;
} sysdata;

} // namespace

extern "C" int pci_raw_cfg_read(unsigned int, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val)
{
	struct pci_bus b = {};
	b.number = (unsigned char)bus;
	return fake_read(&b, devfn, reg, len, val);
}

// Records the write and leaves the config bytes alone, so the value that got this far shows in
// raw_writes and not in fns.
extern "C" int pci_raw_cfg_write(unsigned int, unsigned int bus, unsigned int devfn, int reg, int len, u32 val)
{
	raw_writes.push_back({bus << 16 | devfn << 8 | (u32)reg, val});
	return 0;
}

// Gives a test an empty root bus, linked into pci_root_buses, whose config accesses land in fns. A
// test adds functions, scans them, runs the later passes itself through pci_fixup_device, and then
// checks config bytes, the shared flags and the text in host_log.
class PciQuirks : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The suite setup can run again in one process when the tests are repeated, and the bus
		// and class must not be registered twice. A failed ASSERT returns before done is set.
		static bool done;
		if (!done) {
			ASSERT_EQ(driver_model_init(), 0);
			ASSERT_EQ(bus_register(&pci_bus_type), 0);
			ASSERT_EQ(class_register(pci_bus_class), 0);
		}
		done = true;
	}
	struct pci_bus root {};
	void SetUp() override
	{
		fns.clear();
		raw_writes.clear();
		host_log.clear();
		// Some rows report only while their bit is still clear, so a leftover from another test
		// would silence a message this one counts.
		pci_pci_problems = isa_dma_bridge_buggy = smbus_hidden_by_firmware = 0;
		via_vlink_low = -1;
		via_vlink_high = 18;
		pci_msi_allowed = 1;
		// This wipes the list heads too, so they have to be initialized again before the bus is
		// linked or a device is hung on it.
		root = {};
		INIT_LIST_HEAD(&root.node);
		INIT_LIST_HEAD(&root.children);
		INIT_LIST_HEAD(&root.devices);
		root.ops = &fake_ops;
		root.sysdata = &sysdata;
		root.resource[0] = &ioport_resource;
		root.resource[1] = &iomem_resource;
		list_add_tail(&root.node, &pci_root_buses);
	}
	void TearDown() override
	{
		// Removal unlinks d, so the walk has to fetch the next entry beforehand. The bus must also
		// leave pci_root_buses, because root dies with the fixture and the list would keep a
		// pointer to it.
		struct pci_dev *d, *n;
		list_for_each_entry_safe(d, n, &root.devices, bus_link)
			pci_remove_bus_device(d);
		list_del(&root.node);
	}
	// Early and header passes run as the function is found.
	struct pci_dev *scan(unsigned devfn) { return pci_scan_single_device(&root, (int)devfn); }
	size_t count(const char *text)
	{
		size_t n = 0;
		for (size_t at = host_log.find(text); at != std::string::npos; at = host_log.find(text, at + 1))
			n++;
		return n;
	}
};

TEST_F(PciQuirks, PassesRunEveryMatchingRowInOrderAndNothingPastTheLast)
{
	// NCR 53c810 of class 0: the first header row fixes it, so the second
	// one (which would warn) finds a class and stays silent.
	add_fn(0, PCI_DEVFN(3, 0), 0x1000, 0x0001, 0x00000001u);
	struct pci_dev *ncr = scan(PCI_DEVFN(3, 0));
	ASSERT_NE(ncr, nullptr);
	EXPECT_EQ(ncr->class_code, 0x010000u);
	EXPECT_EQ(count("NCR 53c810 rev 1 detected; setting PCI class\n"), 1u);
	EXPECT_EQ(count("Fixing NCR 53C810 class code"), 0u);

	// Rows with both ids 0xffff meet every function: a CardBus bridge's
	// legacy base is cleared whatever its ids.
	fake_fn &cb = add_fn(0, PCI_DEVFN(4, 0), 0x1234, 0x5678, 0x06070000u, 2);
	cb.set32(0x44, 0x3e1);
	struct pci_dev *bridge = scan(PCI_DEVFN(4, 0));
	ASSERT_NE(bridge, nullptr);
	pci_fixup_device(pci_fixup_final, bridge);
	EXPECT_EQ(fns[PCI_DEVFN(4, 0)].get16(0x44), 0u);

	// A pass past the last one runs nothing, even rows matching any id.
	fns[PCI_DEVFN(4, 0)].set32(0x44, 0x3e1);
	pci_fixup_device((enum pci_fixup_pass)7, bridge);
	EXPECT_EQ(fns[PCI_DEVFN(4, 0)].get16(0x44), 0x3e1u);
}

// The USB hand-off row of the final pass meets every function, after the
// broken-parity rows and before the boot-video one.
TEST_F(PciQuirks, UsbHandOffRunsBetweenTheParityAndVideoRows)
{
	fake_fn &vga = add_fn(0, PCI_DEVFN(5, 0), 0x15b3, 0x5a46, 0x03000000u);
	vga.set32(PCI_COMMAND, PCI_COMMAND_MEMORY);
	struct pci_dev *dev = scan(PCI_DEVFN(5, 0));
	ASSERT_NE(dev, nullptr);
	// Undoes whatever the passes of the scan may have set, so that the values checked below come
	// from the final pass.
	dev->broken_parity_status = 0;
	dev->resource[PCI_ROM_RESOURCE].flags &= ~IORESOURCE_ROM_SHADOW;
	usb_handoff_calls = 0;
	pci_fixup_device(pci_fixup_final, dev);
	// The stub notes the device's state at the moment it is called. Parity 1 and no shadow flag
	// place the call between the two rows; the shadow flag seen after the pass proves that the
	// video row ran as well.
	EXPECT_EQ(usb_handoff_calls, 1);
	EXPECT_EQ(usb_handoff_saw_parity, 1) << "the parity row comes first";
	EXPECT_EQ(usb_handoff_saw_rom_flags & IORESOURCE_ROM_SHADOW, 0u) << "the video row comes after";
	EXPECT_TRUE(dev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW);
}

TEST_F(PciQuirks, IdeModeMismatchForcesLegacyOnlyForMixedChannels)
{
	// Bits 0 and 2 of the programming interface give the mode of the two channels, 1 for native.
	// 0x8b has bit 0 alone and 0x8e has bit 2 alone, so both are mixed; clearing the two bits
	// turns either into 0x8a.
	struct row {
		u8 prog, after;
		bool message;
	} rows[] = {
		{0x8a, 0x8a, false}, // both legacy
		{0x8f, 0x8f, false}, // both native
		{0x8b, 0x8a, true},
		{0x8e, 0x8a, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.prog);
		host_log.clear();
		add_fn(0, PCI_DEVFN(31, 1), 0x8086, 0x248a, 0x01010000u | (u32)r.prog << 8 | 2);
		struct pci_dev *dev = scan(PCI_DEVFN(31, 1));
		ASSERT_NE(dev, nullptr);
		EXPECT_EQ(fns[PCI_DEVFN(31, 1)].cfg[PCI_CLASS_PROG], r.after);
		EXPECT_EQ(dev->class_code & 0xff, r.after);
		EXPECT_EQ(count("IDE mode mismatch; forcing legacy mode\n"), r.message ? 1u : 0u);
		pci_remove_bus_device(dev);
	}
}

TEST_F(PciQuirks, DecodeWindowsAreShownWithTheirMaskedSize)
{
	// PIIX4's device-resource registers: mask bits 0b0101 give 8 ports,
	// an empty mask one port; windows without their enable stay silent.
	fake_fn &f = add_fn(0, PCI_DEVFN(1, 3), 0x8086, 0x7113, 0x06800003u);
	// In window B the highest mask bit set is 4, which stands for 8 ports whatever the lower bits
	// say, and the base 0x0a07 is rounded down to 0x0a00. In window F the low bits hold 1, which
	// gives 0x20000 bytes from 0xfec00000.
	f.set32(0x5c, 1u << 29);
	f.set32(0x60, 3u << 21 | 0x5u << 16 | 0x0a07);
	f.set32(0x64, 3u << 21 | 0x0a00);
	f.set32(0x68, 0x0b00); // enable missing
	f.set32(0x6c, 1u << 7 | 0x01u | 0xfec00000u);
	ASSERT_NE(scan(PCI_DEVFN(1, 3)), nullptr);
	EXPECT_NE(host_log.find("PIIX4 devres B PIO at 0a00-0a07\n"), std::string::npos) << host_log;
	EXPECT_NE(host_log.find("PIIX4 devres C PIO at 0a00-0a00\n"), std::string::npos);
	EXPECT_EQ(host_log.find("devres E"), std::string::npos);
	EXPECT_NE(host_log.find("PIIX4 devres F MMIO at fec00000-fec1ffff\n"), std::string::npos);
	EXPECT_EQ(host_log.find("devres G"), std::string::npos);
}

TEST_F(PciQuirks, PeerTransferLimitsAreReportedOncePerFamily)
{
	add_fn(0, PCI_DEVFN(0, 0), 0x10b9, 0x1651, 0x06000000u);
	add_fn(0, PCI_DEVFN(1, 0), 0x10b9, 0x1647, 0x06000000u);
	add_fn(0, PCI_DEVFN(2, 0), 0x8086, 0x7100, 0x06000000u);
	add_fn(0, PCI_DEVFN(3, 0), 0x1022, 0x7454, 0x06000013u);
	// The count of one message depends on this order. Slot 0 prints and sets its bits, slot 1
	// finds the ALi bit set, and slot 2 finds the Triton bit set.
	for (unsigned slot = 0; slot < 4; slot++) {
		struct pci_dev *dev = scan(PCI_DEVFN(slot, 0));
		ASSERT_NE(dev, nullptr);
		pci_fixup_device(pci_fixup_final, dev);
	}
	// ALi Magik sets the Triton bit too, so the Triton row stays quiet.
	EXPECT_EQ(count("Limiting direct PCI/PCI transfers\n"), 1u);
	EXPECT_EQ(pci_pci_problems, PCIPCI_ALIMAGIK | PCIPCI_TRITON | PCIAGP_FAIL);
	EXPECT_EQ(count("Chipset erratum: Disabling direct PCI/AGP transfers\n"), 1u);
}

TEST_F(PciQuirks, Amd8131KeepsReadByteCountFromRevision0x13AndMsiOffBehindIt)
{
	struct row {
		u8 rev;
		bool with_bus, no_mmrbc;
	} rows[] = {{0x12, true, true}, {0x13, true, false}, {0x12, false, false}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.rev);
		host_log.clear();
		add_fn(0, PCI_DEVFN(5, 0), 0x1022, 0x7450, 0x06040000u | r.rev, 1);
		struct pci_dev *dev = scan(PCI_DEVFN(5, 0));
		ASSERT_NE(dev, nullptr);
		// The restrictions are kept on the bus behind the bridge. In the third row that bus is not
		// attached, so its flags must stay 0 and no message may appear, even at revision 0x12.
		struct pci_bus sub = {};
		dev->subordinate = r.with_bus ? &sub : nullptr;
		pci_fixup_device(pci_fixup_final, dev);
		EXPECT_EQ(!!(sub.bus_restrictions & PCI_BUS_FLAGS_NO_MMRBC), r.no_mmrbc);
		EXPECT_EQ(!!(sub.bus_restrictions & PCI_BUS_FLAGS_NO_MSI), r.with_bus);
		EXPECT_EQ(count("disabling PCI-X MMRBC"), r.no_mmrbc ? 1u : 0u);
		// sub is a local whose list heads were never set up, so it has to be detached before the
		// removal could walk into it.
		dev->subordinate = nullptr;
		pci_remove_bus_device(dev);
	}
}

TEST_F(PciQuirks, SmbusHiddenByKnownBoardsIsUncoveredOnTheLpcBridge)
{
	// 103c:12be is not a listed board behind 8086:2570; 103c:12bd is.
	fake_fn &host = add_fn(0, PCI_DEVFN(0, 0), 0x8086, 0x2570, 0x06000000u);
	host.set16(0x2c, 0x103c);
	host.set16(0x2e, 0x12be);
	struct pci_dev *hb = scan(PCI_DEVFN(0, 0));
	ASSERT_NE(hb, nullptr);
	EXPECT_EQ(smbus_hidden_by_firmware, 0);
	// The subsystem ids are judged while the function is being scanned, so trying the other board
	// takes a removal and a new scan.
	pci_remove_bus_device(hb);
	fns[PCI_DEVFN(0, 0)].set16(0x2e, 0x12bd);
	ASSERT_NE(scan(PCI_DEVFN(0, 0)), nullptr);
	EXPECT_EQ(smbus_hidden_by_firmware, 1);

	fake_fn &lpc = add_fn(0, PCI_DEVFN(31, 0), 0x8086, 0x24d0, 0x06010002u);
	// Bit 3 hides the SMBus function: 0x0108 becomes 0x0100 and the other bits are kept. The host
	// bridge has to be scanned earlier, since its row sets the flag that this one goes by.
	lpc.set16(0xf2, 0x0108);
	ASSERT_NE(scan(PCI_DEVFN(31, 0)), nullptr);
	EXPECT_EQ(fns[PCI_DEVFN(31, 0)].get16(0xf2), 0x0100u);
	EXPECT_EQ(count("Enabled i801 SMBus device\n"), 1u);
}

TEST_F(PciQuirks, SystemControllerBarsAreDroppedOnlyForItsClass)
{
	for (u32 cls : {0x08800000u, 0xff000000u}) {
		SCOPED_TRACE(cls);
		fake_fn &f = add_fn(0, PCI_DEVFN(8, 0), 0x8086, 0x0008, cls);
		(void)f;
		struct pci_dev *dev = scan(PCI_DEVFN(8, 0));
		ASSERT_NE(dev, nullptr);
		// The range is put in by hand once the scan is over, so the header pass has to run a
		// second time to meet it.
		dev->resource[2] = {0xfe000000, 0xfe000fff, "bar2", IORESOURCE_MEM};
		pci_fixup_device(pci_fixup_header, dev);
		if (cls == 0xff000000u)
			EXPECT_EQ(dev->resource[2].flags, 0u);
		else
			EXPECT_EQ(dev->resource[2].start, 0xfe000000u);
		pci_remove_bus_device(dev);
	}
}

TEST_F(PciQuirks, VlinkLineIsRewrittenOnlyBehindAKnownSouthBridge)
{
	fake_fn &f = add_fn(0, PCI_DEVFN(17, 0), 0x1106, 0x3038, 0x0c030000u);
	f.cfg[PCI_INTERRUPT_LINE] = 5;
	struct pci_dev *usb = scan(PCI_DEVFN(17, 0));
	ASSERT_NE(usb, nullptr);
	// Differs from the 5 in the line register, so a rewrite would show. via_vlink_low is still -1
	// here, and nothing may be written until the south bridge makes the range 16 to 18.
	usb->irq = 11;
	pci_fixup_device(pci_fixup_enable, usb);
	EXPECT_EQ(fns[PCI_DEVFN(17, 0)].cfg[PCI_INTERRUPT_LINE], 5);

	// A VT8235 south bridge puts functions from device 16 up behind V-Link.
	add_fn(0, PCI_DEVFN(16, 0), 0x1106, 0x3177, 0x06010000u);
	ASSERT_NE(scan(PCI_DEVFN(16, 0)), nullptr);
	EXPECT_EQ(via_vlink_low, 16);
	pci_fixup_device(pci_fixup_enable, usb);
	EXPECT_EQ(fns[PCI_DEVFN(17, 0)].cfg[PCI_INTERRUPT_LINE], 11);
	EXPECT_EQ(count("VIA VLink IRQ fixup, from 5 to 11\n"), 1u);
	// Past the range's top nothing changes.
	via_vlink_high = 16;
	usb->irq = 10;
	pci_fixup_device(pci_fixup_enable, usb);
	EXPECT_EQ(fns[PCI_DEVFN(17, 0)].cfg[PCI_INTERRUPT_LINE], 11);
}

TEST_F(PciQuirks, E7520PortFiltersLinkControlWritesOfTheFunctionsBehindIt)
{
	add_fn(0, PCI_DEVFN(2, 0), 0x8086, 0x3595, 0x06040000u, 1);
	struct pci_dev *port = scan(PCI_DEVFN(2, 0));
	ASSERT_NE(port, nullptr);
	struct pci_bus sub = {};
	INIT_LIST_HEAD(&sub.devices);
	sub.number = 1;
	sub.ops = &fake_ops;
	sub.self = port;
	sub.sysdata = &sysdata;
	sub.parent = &root;
	port->subordinate = &sub;
	// Two functions behind it, each with an Express capability at 0x40.
	struct pci_dev fn0 = {}, fn1 = {};
	// The capability pointer leads to 0x40, and link control lies 0x10 into an Express capability,
	// which gives the 0x50 expected in aspm_ctl_offsets.
	for (auto [d, devfn] : {std::pair{&fn0, 0u}, std::pair{&fn1, 1u}}) {
		fake_fn &f = add_fn(1, devfn, 0x8086, 0x1234, 0x02000000u);
		f.set16(PCI_STATUS, PCI_STATUS_CAP_LIST);
		f.cfg[PCI_CAPABILITY_LIST] = 0x40;
		f.cfg[0x40] = PCI_CAP_ID_EXP;
		d->bus = &sub;
		d->dev_fn = devfn;
		list_add_tail(&d->bus_link, &sub.devices);
	}
	// This pass notes the offsets of the functions on the bus and swaps the bus's ops, so both
	// functions have to be on sub.devices before it runs.
	pci_fixup_device(pci_fixup_final, port);
	EXPECT_EQ(aspm_ctl_offsets[0], 0x50);
	EXPECT_EQ(aspm_ctl_offsets[1], 0x50);
	ASSERT_NE(sub.ops, &fake_ops);
	// Bits 0 and 1 of link control switch ASPM on, so 0x43 written to 0x50 of function 1 arrives
	// as 0x40. 0x52 is not the noted register and function 2 has no noted offset, so those two
	// writes pass unchanged.
	EXPECT_EQ(pci_bus_write_config_word(&sub, 1, 0x50, 0x0043), 0);
	EXPECT_EQ(pci_bus_write_config_word(&sub, 1, 0x52, 0x0043), 0);
	EXPECT_EQ(pci_bus_write_config_word(&sub, 2, 0x50, 0x0043), 0);
	ASSERT_EQ(raw_writes.size(), 3u);
	EXPECT_EQ(raw_writes[0].second, 0x40u);
	EXPECT_EQ(raw_writes[1].second, 0x43u);
	EXPECT_EQ(raw_writes[2].second, 0x43u);
	port->subordinate = nullptr;
}

TEST_F(PciQuirks, ChipsetRowsCorrectClassAndSwitchSystemLimits)
{
	// A listed bridge switches MSI off for the whole system.
	add_fn(0, PCI_DEVFN(0, 0), 0x1106, 0x0364, 0x06000000u);
	struct pci_dev *via = scan(PCI_DEVFN(0, 0));
	ASSERT_NE(via, nullptr);
	pci_fixup_device(pci_fixup_final, via);
	EXPECT_EQ(pci_msi_allowed, 0);
	EXPECT_EQ(count("<4>pci 0000:00:00.0: MSI quirk detected; MSI disabled\n"), 1u);

	// An EISA bridge reporting another class; an ATI SATA function in IDE mode.
	add_fn(0, PCI_DEVFN(1, 0), 0x8086, 0x0482, 0x06800000u);
	struct pci_dev *eisa = scan(PCI_DEVFN(1, 0));
	ASSERT_NE(eisa, nullptr);
	EXPECT_EQ(eisa->class_code, 0x060200u);
	add_fn(0, PCI_DEVFN(18, 0), 0x1002, 0x4380, 0x01018f00u);
	struct pci_dev *sata = scan(PCI_DEVFN(18, 0));
	ASSERT_NE(sata, nullptr);
	// 0x01018f is an IDE class and 0x010601 is AHCI. The config bytes have to follow the cached
	// class, or the two would tell different stories about the function.
	EXPECT_EQ(sata->class_code, 0x010601u);
	EXPECT_EQ(fns[PCI_DEVFN(18, 0)].cfg[PCI_CLASS_PROG], 1);
	EXPECT_EQ(fns[PCI_DEVFN(18, 0)].cfg[PCI_CLASS_DEVICE], 6);
	EXPECT_EQ(count("set SATA to AHCI mode\n"), 1u);

	// The E7520 memory controller keeps its ports' services on INTx.
	pcie_mch_quirk = 0;
	add_fn(0, PCI_DEVFN(2, 0), 0x8086, 0x3590, 0x0600000au);
	struct pci_dev *mch = scan(PCI_DEVFN(2, 0));
	ASSERT_NE(mch, nullptr);
	pci_fixup_device(pci_fixup_final, mch);
	EXPECT_EQ(pcie_mch_quirk, 1);
}
