// Taking controllers from the firmware, over fake configuration spaces
// and register files: the firmware releases (or never releases) them as
// the sleeps pass.
#include <gtest/gtest.h>
#include "host_shims.h"
#include "fake_pci_config.h"
#include <quarn/usb_pci_quirks.h>
#include <quarn/ioport.h>
#include <quarn/kernel.h>
#include <functional>
#include <string>

namespace {

// Each test describes a controller through its class code, configuration space and registers, runs
// usb_early_handoff_fixup on it, and checks the registers, the log and the number of waits. The
// fixup reaches this array because ioremap_nocache returns it for any address. The firmware acts
// only inside the msleep and __udelay stubs, which count the call and then run the test's hook, so
// no test really waits.
u32 regs[64]; // the controller's BAR 0, dword-indexed
std::function<void()> on_sleep; // the firmware's reaction to time passing
} // namespace
std::function<void()> on_udelay;
namespace {
// Raised before the hook runs, so a hook that tests sleeps == 3 acts during the third sleep.
int sleeps, udelays;

constexpr u32 OHCI_IR = 1u << 8, OHCI_RWC = 1u << 9;

struct HandOff : ::testing::Test {
	struct pci_dev *pdev;
	void SetUp() override
	{
		fake_pci::reset();
		memset(regs, 0, sizeof(regs));
		// The hooks are globals and may have captured the fixture of an earlier test, which no
		// longer exists, so they must be dropped before each test.
		on_sleep = nullptr;
		sleeps = udelays = 0;
		on_udelay = nullptr;
		host_log.clear();
		pdev = fake_pci::add(0, 0x1d, 0, 0x8086, 0x24cd);
		snprintf(pdev->dev.bus_id, sizeof(pdev->dev.bus_id), "0000:00:1d.0");
		pdev->resource[0].start = 0xfebf0000;
		pdev->resource[0].end = 0xfebf03ff;
		pdev->resource[0].flags = IORESOURCE_MEM;
		// With memory decoding off the fixup leaves the registers alone, so tests that expect a
		// hand-off rely on this bit.
		cfg32(PCI_COMMAND, PCI_COMMAND_MEMORY);
	}
	void cfg32(int off, u32 v) { fake_pci::set32(fake_pci::key(0, 0x1d, 0), off, v); }
	u32 cfg(int off) { return fake_pci::get32(fake_pci::key(0, 0x1d, 0), off); }
	// An EHCI function: capability length 0x20, extended capabilities
	// from config offset ext.
	void ehci(int ext)
	{
		// The low byte of the first register tells where the operational registers begin, and bits
		// 8 to 15 of the third give the config offset of the first extended capability. An ext of
		// 0 means there is none.
		pdev->class_code = 0x0c0320;
		regs[0] = 0x01000020;
		regs[2] = ext << 8;
	}
	// Operational register by byte offset: op(0x40) is regs[(0x20 + 0x40) / 4], or regs[24]. It is
	// only right for the capability length that ehci() sets.
	u32 &op(int off) { return regs[(0x20 + off) / 4]; }
};

TEST_F(HandOff, OhciFirmwareReleasesAfterThirtyMs)
{
	pdev->class_code = 0x0c0310;
	// The extra low bits 0x83 are there to be lost: after the reset only OHCI_RWC may remain.
	regs[1] = OHCI_IR | OHCI_RWC | 0x83;
	on_sleep = [] {
		if (sleeps == 3)
			regs[1] &= ~OHCI_IR;
	};
	usb_early_handoff_fixup(pdev);
	EXPECT_EQ(regs[4], 1u << 30) << "ownership change enabled";
	EXPECT_EQ(regs[2], 1u << 3) << "ownership requested";
	EXPECT_EQ(sleeps, 3);
	EXPECT_EQ(regs[1], OHCI_RWC) << "reset, remote wakeup connected kept";
	EXPECT_EQ(regs[5], ~0u);
	EXPECT_EQ(regs[3], ~0u);
	EXPECT_EQ(host_log, "");
}

TEST_F(HandOff, OhciFirmwareNeverReleases)
{
	pdev->class_code = 0x0c0310;
	regs[1] = OHCI_IR;
	// No hook is set, so the ownership bit stays and the wait has to run to its limit. The
	// controller is then reset and its interrupts disabled all the same.
	usb_early_handoff_fixup(pdev);
	EXPECT_EQ(sleeps, 50) << "500 ms in steps of 10";
	EXPECT_EQ(host_log, "<4>pci 0000:00:1d.0: OHCI: BIOS handoff failed (BIOS bug?) 00000100\n");
	EXPECT_EQ(regs[1], 0u);
	EXPECT_EQ(regs[5], ~0u);
}

TEST_F(HandOff, MemoryDecodingOffLeavesItAlone)
{
	pdev->class_code = 0x0c0310;
	regs[1] = OHCI_IR;
	// I/O decoding is on but memory decoding is not, so the fixup must not use the BAR. The zero
	// in regs[5] shows that not even the interrupt disable was written.
	cfg32(PCI_COMMAND, PCI_COMMAND_IO);
	usb_early_handoff_fixup(pdev);
	EXPECT_EQ(regs[1], OHCI_IR);
	EXPECT_EQ(regs[5], 0u);
}

TEST_F(HandOff, EhciFirmwareReleasesAndPortsGoToCompanions)
{
	ehci(0x68);
	cfg32(0x68, 1u << 16 | 0x01); // legacy support, firmware-owned, last
	cfg32(0x6c, 0xe03f);	       // SMIs on
	op(0x40) = 1;		       // CONFIGFLAG
	op(4) = 0;		       // running
	op(0) = 1;
	// On the second sleep the firmware drops its bit 16 while the OS bit 24 stays set, which ends
	// the wait.
	on_sleep = [this] {
		if (sleeps == 2)
			cfg32(0x68, 1u << 24 | 0x01);
	};
	usb_early_handoff_fixup(pdev);
	EXPECT_EQ(cfg(0x68) >> 24 & 1, 1u) << "OS-owned set";
	EXPECT_EQ(cfg(0x6c), 0u) << "SMIs off";
	EXPECT_EQ(op(0x40), 0u) << "CONFIGFLAG cleared after a hand-off";
	EXPECT_EQ(op(0) & 1, 0u) << "run cleared";
	EXPECT_EQ(op(8), 0u);
	EXPECT_EQ(op(4), 0x3fu);
	EXPECT_EQ(host_log, "");
}

TEST_F(HandOff, EhciNeverOwnedKeepsConfigflag)
{
	ehci(0x68);
	cfg32(0x68, 0x01);
	op(0x40) = 1;
	// Halted and never owned by the firmware, the controller needs no waiting of either kind, so
	// both counters stay at 0.
	op(4) = 1u << 12; // halted already
	usb_early_handoff_fixup(pdev);
	EXPECT_EQ(op(0x40), 1u);
	EXPECT_EQ(sleeps, 0);
	EXPECT_EQ(udelays, 0);
}

TEST_F(HandOff, EhciFirmwareKeepsItSemaphoreCleared)
{
	ehci(0x68);
	cfg32(0x68, 1u << 16 | 0x01);
	op(4) = 1u << 12;
	usb_early_handoff_fixup(pdev);
	EXPECT_EQ(sleeps, 500);
	// The logged word holds id 01, the firmware's bit 16 and the OS's bit 24: both claim the
	// controller when the wait ends.
	EXPECT_EQ(host_log, "<4>pci 0000:00:1d.0: EHCI: BIOS handoff failed (BIOS bug?) 01010001\n");
	EXPECT_EQ(cfg(0x68) & (1u << 16), 0u) << "the firmware's semaphore cleared";
}

TEST_F(HandOff, EhciCapabilityIdZeroEndsTheWalk)
{
	ehci(0x68);
	cfg32(0x68, 0x7000); // id 0, next 0x70
	// A second capability that must not be reached: a visit would log another line, with id 02.
	cfg32(0x70, 0x0002);
	op(4) = 1u << 12;
	usb_early_handoff_fixup(pdev);
	EXPECT_EQ(host_log, "<4>pci 0000:00:1d.0: EHCI: unrecognized capability 00\n");
}

TEST_F(HandOff, EhciCapabilityLoopStopsAfterSixtyFour)
{
	ehci(0x68);
	// Bits 8 to 15 hold the next offset, here 0x68 again, so only a limit on the steps can end the
	// walk.
	cfg32(0x68, 0x6802); // id 2, next: itself
	op(4) = 1u << 12;
	usb_early_handoff_fixup(pdev);
	std::string line = "<4>pci 0000:00:1d.0: EHCI: unrecognized capability 02\n", expect;
	for (int i = 0; i < 64; i++)
		expect += line;
	expect += "<7>pci 0000:00:1d.0: EHCI: capability loop?\n";
	EXPECT_EQ(host_log, expect);
}

TEST_F(HandOff, EhciGoneEndsTheHaltLoopAtOnce)
{
	ehci(0);
	op(0) = 1;
	op(4) = 0;
	// The controller vanishes: its status reads all ones.
	on_udelay = [this] { op(4) = ~0u; };
	usb_early_handoff_fixup(pdev);
	EXPECT_EQ(udelays, 1);
}

struct uhci_case {
	const char *name;
	u16 legsup, cmd, intr;
	int reset;
};
TEST(UhciHandOff, NeedsReset)
{
	// Command 0x0048 is the configure flag 0x40 with global suspend 0x08. The rows after it change
	// one thing each: 0x0049 adds the run bit, 0x0040 and 0x0008 each lack one of the two, and
	// interrupt 0x0004 is enabled where only 0x0002 is tolerated. The first row sets many legacy
	// bits that do not matter, while 0x0010 alone forces a reset.
	const uhci_case rows[] = {
		{"safe", 0x5040 | 0x8f00, 0x0048, 0x0002, 0},
		{"smi_routing_bit", 0x0010, 0x0048, 0, 1},
		{"running", 0, 0x0049, 0, 1},
		{"no_global_suspend", 0, 0x0040, 0, 1},
		{"no_configure_flag", 0, 0x0008, 0, 1},
		{"other_interrupt", 0, 0x0048, 0x0004, 1},
	};
	for (const auto &r : rows)
		EXPECT_EQ(uhci_needs_reset(r.legsup, r.cmd, r.intr), r.reset) << r.name;
}

TEST_F(HandOff, UhciWithIoDecodingOffIsNotTouched)
{
	pdev->class_code = 0x0c0300;
	pdev->resource[4] = {0xc000, 0xc01f, nullptr, IORESOURCE_IO};
	cfg32(PCI_COMMAND, 0);
	// A recognizable value in the legacy register, so that any write to it would show.
	cfg32(0xc0, 0x2000);
	usb_early_handoff_fixup(pdev); // would reach port I/O otherwise
	EXPECT_EQ(cfg(0xc0), 0x2000u);
}

} // namespace

extern "C" {
const char *dev_driver_string(struct device *) { return "pci"; }
const char *dev_name(struct device *dev) { return dev->bus_id; }
void *ioremap_nocache(unsigned long, unsigned long) { return regs; }
void iounmap(volatile void *) {}
int sprint_symbol(char *buffer, unsigned long) { return buffer[0] = 0; }
void msleep(unsigned int)
{
	sleeps++;
	if (on_sleep)
		on_sleep();
}
void __udelay(unsigned long)
{
	udelays++;
	if (on_udelay)
		on_udelay();
}
// The fake space is kept in 32-bit words, so the byte is merged into its word: offset 0x6b gives a
// shift of 24, and the other three bytes keep their values.
int pci_bus_write_config_byte(struct pci_bus *b, unsigned int devfn, int where, u8 val)
{
	u32 fn = fake_pci::fn_of(b, devfn);
	u32 v = fake_pci::get32(fn, where);
	int shift = 8 * (where & 3);
	fake_pci::put32(fn, where, (v & ~(0xffu << shift)) | (u32)val << shift);
	return 0;
}
// Same merge for half a word: offset 0x6a gives a shift of 16. Only bit 1 of the offset counts, so
// the offset must be even.
int pci_bus_write_config_word(struct pci_bus *b, unsigned int devfn, int where, u16 val)
{
	u32 fn = fake_pci::fn_of(b, devfn);
	u32 v = fake_pci::get32(fn, where);
	int shift = 8 * (where & 2);
	fake_pci::put32(fn, where, (v & ~(0xffffu << shift)) | (u32)val << shift);
	return 0;
}
}
