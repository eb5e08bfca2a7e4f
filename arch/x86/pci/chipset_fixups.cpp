// Rows of the quirk table that need the machine's own services: the ACPI
// PM timer, uncached mappings, DMI, the I/O APICs and extra root buses.
#include <quarn/clocksource.h>
#include <quarn/compiler.h>
#include <quarn/delay.h>
#include <quarn/dmi.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <asm/acpi_pm.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/mpspec.h>
#include <asm/pci_x86.h>

// ---- the ACPI PM timer ----

static void pm_timer_use_checked_read(void)
{
	// The lambda captures nothing, so it converts to the plain function pointer that read holds;
	// the cast widens the counter to the 64 bits a clocksource returns.
	clocksource_acpi_pm.read = [] { return (u64)acpi_pm_timer_read_checked(); };
	// Set together with the reader, so that the choice between clocksources takes the slower
	// checked read into account.
	clocksource_acpi_pm.rating = 120;
}

// Applies the checked read on mere suspicion: the chipset may or may not have the bug, so
// acpi_pm_good is the one way to keep the fast read here.
extern "C" void quirk_pm_timer_maybe_buggy(struct pci_dev *dev)
{
	if (acpi_pm_good)
		return;
	printk(KERN_WARNING "* The chipset may have PM-Timer Bug. Due to workarounds for a bug,\n"
			    "* this clock source is slow. If you are sure your timer does not have\n"
			    "* this bug, please use \"acpi_pm_good\" to disable the workaround\n");
	pm_timer_use_checked_read();
}

extern "C" void quirk_pm_timer_piix4(struct pci_dev *dev)
{
	// Revisions 0 to 2 get the workaround; revision 3 and up keep the plain read, as does a user
	// who passed acpi_pm_good.
	if (acpi_pm_good || dev->revision >= 3)
		return;
	printk(KERN_WARNING "* Found PM-Timer Bug on the chipset. Due to workarounds for a bug,\n"
			    "* this clock source is slow. Consider trying other clock sources\n");
	pm_timer_use_checked_read();
}

// ---- ICH6 hidden SMBus: the function-disable register in the RCBA block ----

#define ICH6_RCBA_SIZE 0x4000
// Byte offset inside the mapped block; it must stay below ICH6_RCBA_SIZE, the length that is
// mapped.
#define ICH6_FD 0x3418
// Lives from suspend to the end of resume: the suspend step maps it, the early resume step writes
// through it, and the late one unmaps it and sets it back to null.
static void *ich6_rcba_map;

// Prepares the mapping before sleep, so that the early resume step has nothing left to do but one
// register update.
extern "C" void quirk_ich6_smbus_suspend(struct pci_dev *dev)
{
	if (!smbus_hidden_by_firmware)
		return;
	// A mapping still present means the previous suspend had no matching resume; it is kept, since
	// mapping again would lose the only pointer to it.
	WARN_ON(ich6_rcba_map);
	if (ich6_rcba_map)
		return;
	u32 rcba = 0;
	(void)pci_read_config_dword(dev, 0xf0, &rcba);
	// Clears the low 14 bits, which are not part of the base: 0xfed1c001 becomes 0xfed1c000.
	rcba &= ~(ICH6_RCBA_SIZE - 1u);
	// A base of zero, also the result of a failed read, leaves the pointer null, and both resume
	// steps then do nothing.
	if (rcba)
		ich6_rcba_map = ioremap_nocache(rcba, ICH6_RCBA_SIZE);
}

extern "C" void quirk_ich6_smbus_resume_early(struct pci_dev *dev)
{
	if (!smbus_hidden_by_firmware || !ich6_rcba_map)
		return;
	volatile u32 *fd = (volatile u32 *)((char *)ich6_rcba_map + ICH6_FD);
	// Clears bit 3 alone and keeps the other function-disable bits as they were; the SMBus
	// function answers again once its bit is clear.
	writel(readl(fd) & ~8u, fd);
}

extern "C" void quirk_ich6_smbus_resume(struct pci_dev *dev)
{
	if (!smbus_hidden_by_firmware || !ich6_rcba_map)
		return;
	iounmap(ich6_rcba_map);
	// Back to null so that the next suspend maps afresh instead of warning.
	ich6_rcba_map = nullptr;
	dev_printk(KERN_INFO, &dev->dev, "Enabled ICH6/i801 SMBus device\n");
}

// ---- e100: firmware that leaves interrupts unmasked ----

static bool is_e100_id(u16 id)
{
	// Inclusive first and last device ids; a single id is written twice.
	static constexpr u16 ranges[][2] = {
		{0x1029, 0x1029}, {0x1030, 0x1034}, {0x1038, 0x103e}, {0x1050, 0x1057}, {0x1059, 0x1059},
		{0x1064, 0x106b}, {0x1091, 0x1095}, {0x1209, 0x1209}, {0x1229, 0x1229}, {0x2449, 0x2449},
		{0x2459, 0x2459}, {0x245d, 0x245d}, {0x27dc, 0x27dc},
	};
	for (const auto &r : ranges)
		if (id >= r[0] && id <= r[1])
			return true;
	return false;
}

#define E100_SCB_INT_MASK 3

extern "C" void quirk_e100_interrupt(struct pci_dev *dev)
{
	if (!is_e100_id(dev->device))
		return;
	u16 cmd = 0;
	(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
	// The registers can be reached only with memory decoding on and an address in BAR 0; without
	// either, nothing may be mapped.
	if (!(cmd & PCI_COMMAND_MEMORY) || !dev->resource[0].start)
		return;
	// Registers of a function not in D0 do not answer.
	if (int pm = pci_find_capability(dev, PCI_CAP_ID_PM)) {
		u16 pmcsr = 0;
		(void)pci_read_config_word(dev, pm + 4, &pmcsr);
		// The low two bits of the power-management control word hold the power state, and zero is
		// D0.
		if (pmcsr & 3)
			return;
	}
	// Eight bytes are enough, as the one register touched is the byte at offset 3.
	volatile u8 *csr = (volatile u8 *)ioremap_nocache(dev->resource[0].start, 8);
	if (!csr) {
		dev_printk(KERN_WARNING, &dev->dev, "Can't map e100 registers\n");
		return;
	}
	// A zero mask byte means interrupts are let through; writing 1 masks them until a driver takes
	// over.
	if (!csr[E100_SCB_INT_MASK]) {
		dev_printk(KERN_WARNING, &dev->dev, "Firmware left e100 interrupts enabled; disabling\n");
		csr[E100_SCB_INT_MASK] = 1;
	}
	iounmap(csr);
}

// ---- boards told by DMI ----

static const struct dmi_system_id toshiba_ohci1394_dmi_table[] = {
	{nullptr, "Toshiba PS5 based laptop", {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PS5")}},
	{nullptr, "Toshiba PSM4 based laptop", {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PSM4")}},
	{nullptr, "Toshiba A40 based laptop", {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PSA40U")}},
	{},
};
// Carries the cache line size from the header step to the enable step. There is one slot, so it
// serves a single controller.
static u16 toshiba_saved_cacheline;

// The controller comes up in D3 on these laptops and forgets its set-up.
extern "C" void quirk_toshiba_firewire_header(struct pci_dev *dev)
{
	if (!dmi_check_system(toshiba_ohci1394_dmi_table))
		return;
	dev->power_state = PCI_D3cold;
	(void)pci_read_config_word(dev, PCI_CACHE_LINE_SIZE, &toshiba_saved_cacheline);
}

// Puts back what the controller lost: first the cache line size saved by the header step, then the
// interrupt line and the first two base addresses from the kernel's own records.
extern "C" void quirk_toshiba_firewire_enable(struct pci_dev *dev)
{
	if (!dmi_check_system(toshiba_ohci1394_dmi_table))
		return;
	(void)pci_write_config_word(dev, PCI_CACHE_LINE_SIZE, toshiba_saved_cacheline);
	u8 line = 0;
	(void)pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
	// Replaces only the low byte of the number, since the interrupt line register is eight bits
	// wide.
	dev->irq = (dev->irq & ~0xffu) | line;
	(void)pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, (u32)dev->resource[0].start);
	(void)pci_write_config_dword(dev, PCI_BASE_ADDRESS_0 + 4, (u32)dev->resource[1].start);
}

static const struct dmi_system_id msi_k8t_dmi_table[] = {
	{nullptr, "MSI-K8T-Neo2Fir", {DMI_MATCH(DMI_SYS_VENDOR, "MSI"), DMI_MATCH(DMI_PRODUCT_NAME, "MS-6702E")}},
	{},
};

// Bit 6 of register 0x50 keeps the sound device off. It is cleared and read back, because the
// write may not take, and the message tells which happened.
extern "C" void quirk_msi_k8t_soundcard(struct pci_dev *dev)
{
	if (!dmi_check_system(msi_k8t_dmi_table))
		return;
	u8 val = 0;
	(void)pci_read_config_byte(dev, 0x50, &val);
	if (!(val & 0x40))
		return;
	(void)pci_write_config_byte(dev, 0x50, (u8)(val & ~0x40));
	(void)pci_read_config_byte(dev, 0x50, &val);
	if (val & 0x40)
		dev_printk(KERN_INFO, &dev->dev, "Detected MSI K8T Neo2-FIR; can't enable onboard soundcard!\n");
	else
		dev_printk(KERN_INFO, &dev->dev, "Detected MSI K8T Neo2-FIR; enabled onboard soundcard\n");
}

// ---- latency, root buses, I/O APIC modes ----

extern "C" void quirk_sis_latency(struct pci_dev *dev) { pci_max_latency = 32; }

// The firmware knows nothing of buses these host bridges open.
extern "C" void quirk_i440kx_secondary_bus(struct pci_dev *dev)
{
	u8 busno = 0;
	(void)pci_read_config_byte(dev, 0x4a, &busno);
	dev_printk(KERN_INFO, &dev->dev, "i440KX/GX host bridge; secondary bus %02x\n", busno);
	(void)pcibios_scan_root(busno);
	// Returns the limit to its starting value of -1, dropping any number given with lastbus=.
	pci_last_bus = -1;
}

extern "C" void quirk_i450nx_buses(struct pci_dev *dev)
{
	dev_printk(KERN_WARNING, &dev->dev, "Searching for i450NX host bridges\n");
	// Two passes, at 0xd0 and 0xd3, each over three consecutive bytes: a bus number and the two
	// ends of a range.
	for (int reg = 0xd0; reg <= 0xd3; reg += 3) {
		u8 busno = 0, suba = 0, subb = 0;
		(void)pci_read_config_byte(dev, reg, &busno);
		(void)pci_read_config_byte(dev, reg + 1, &suba);
		(void)pci_read_config_byte(dev, reg + 2, &subb);
		if (busno)
			(void)pcibios_scan_root(busno);
		// A second bus exists only when the range is not empty: with suba 2 and subb 4, bus 3 is
		// scanned.
		if (suba < subb)
			(void)pcibios_scan_root(suba + 1);
	}
	pci_last_bus = -1;
}

extern "C" void quirk_amd8131_ioapic(struct pci_dev *dev)
{
	// The mode bit matters only when an I/O APIC is in use, and only revisions 0x01 and 0x11 are
	// changed.
	if (nr_ioapics == 0 || (dev->revision != 0x01 && dev->revision != 0x11))
		return;
	dev_printk(KERN_INFO, &dev->dev, "Fixing up AMD8131 IOAPIC mode\n");
	u8 tmp = 0;
	(void)pci_read_config_byte(dev, 0x40, &tmp);
	(void)pci_write_config_byte(dev, 0x40, (u8)(tmp & ~1));
}

// Routing follows the I/O APICs found: 0x1f turns on the external lines, and 0 turns them all off
// when there is no APIC to receive them.
extern "C" void quirk_via_external_apic(struct pci_dev *dev)
{
	bool on = nr_ioapics > 0;
	dev_printk(KERN_INFO, &dev->dev, "%sbling VIA external APIC routing\n", on ? "Ena" : "Disa");
	(void)pci_write_config_byte(dev, 0x58, on ? 0x1f : 0);
}
