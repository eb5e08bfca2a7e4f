// Taking USB controllers away from the boot firmware: every UHCI, OHCI
// and EHCI function is left halted with its interrupts off before any
// host driver binds, so legacy emulation through SMIs cannot disturb the
// system. Runs as a final PCI fixup for every device.
#include <quarn/delay.h>
#include <quarn/export.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/usb_pci_quirks.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include "ehci.h" // the operational registers

namespace {

constexpr u32 PCI_CLASS_SERIAL_USB_UHCI = 0x0c0300;
constexpr u32 PCI_CLASS_SERIAL_USB_OHCI = 0x0c0310;
constexpr u32 PCI_CLASS_SERIAL_USB_EHCI = 0x0c0320;

// UHCI: the legacy-support word in config space, two I/O registers.
constexpr int UHCI_USBLEGSUP = 0xc0;
constexpr u16 UHCI_USBLEGSUP_RWC = 0x8f00; // status bits; writing them also turns SMI routing off
constexpr u16 UHCI_USBLEGSUP_RO = 0x5040;
constexpr int UHCI_USBCMD = 0;
constexpr int UHCI_USBINTR = 4;
constexpr u16 UHCI_USBCMD_RUN = 0x0001;
constexpr u16 UHCI_USBCMD_HCRESET = 0x0002;
constexpr u16 UHCI_USBCMD_EGSM = 0x0008;
constexpr u16 UHCI_USBCMD_CONFIGURE = 0x0040;
constexpr u16 UHCI_USBINTR_RESUME = 0x0002;

// OHCI registers in BAR 0.
constexpr int OHCI_CONTROL = 0x04;
constexpr int OHCI_CMDSTATUS = 0x08;
constexpr int OHCI_INTRSTATUS = 0x0c;
constexpr int OHCI_INTRENABLE = 0x10;
constexpr int OHCI_INTRDISABLE = 0x14;
constexpr u32 OHCI_OCR = 1u << 3;  // ownership change request
constexpr u32 OHCI_CTRL_IR = 1u << 8;  // interrupts routed to SMI: the firmware owns it
constexpr u32 OHCI_CTRL_RWC = 1u << 9; // remote wakeup connected
constexpr u32 OHCI_INTR_OC = 1u << 30; // ownership change

// EHCI: operational registers after the capability ones; extended
// capabilities in config space.
constexpr int EHCI_HCC_PARAMS = 0x08;
constexpr u32 EHCI_USBCMD_RUN = 1u << 0;
constexpr u32 EHCI_USBSTS_HALTED = 1u << 12;
constexpr u32 EHCI_USBSTS_CLEAR = 0x3f;
constexpr u32 EHCI_USBLEGSUP_BIOS = 1u << 16;
constexpr int EHCI_USBLEGCTLSTS = 4; // after the legacy-support dword

void quirk_usb_handoff_uhci(struct pci_dev *pdev)
{
	unsigned long base = 0;
	for (int i = 0; i < 6; i++)
		if (pdev->resource[i].flags & IORESOURCE_IO) {
			base = pdev->resource[i].start;
			break;
		}
	if (base)
		uhci_check_and_reset_hc(pdev, base);
}

// Maps BAR 0 when the function decodes memory; nullptr otherwise.
void *map_bar0(struct pci_dev *pdev)
{
	if (!usb_mmio_enabled(pdev, 0))
		return nullptr;
	const struct resource &r = pdev->resource[0];
	return ioremap_nocache(r.start, r.end - r.start + 1);
}

void quirk_usb_handoff_ohci(struct pci_dev *pdev)
{
	void *base = map_bar0(pdev);
	if (!base)
		return;
	auto *regs = static_cast<u8 *>(base);
	u32 control = readl(regs + OHCI_CONTROL);
	if (control & OHCI_CTRL_IR) {
		int wait_time = 500; // ms
		writel(OHCI_INTR_OC, regs + OHCI_INTRENABLE);
		writel(OHCI_OCR, regs + OHCI_CMDSTATUS);
		while (wait_time > 0 && readl(regs + OHCI_CONTROL) & OHCI_CTRL_IR) {
			wait_time -= 10;
			msleep(10);
		}
		if (wait_time <= 0)
			dev_printk(KERN_WARNING, &pdev->dev, "OHCI: BIOS handoff failed (BIOS bug?) %08x\n",
				   readl(regs + OHCI_CONTROL));
		// A reset that keeps remote-wakeup-connected.
		writel(control & OHCI_CTRL_RWC, regs + OHCI_CONTROL);
	}
	writel(~0u, regs + OHCI_INTRDISABLE);
	writel(~0u, regs + OHCI_INTRSTATUS);
	iounmap(base);
}

// Claims the legacy-support capability at offset for the system.
void ehci_claim_legacy(struct pci_dev *pdev, int offset, u32 *cap, bool *tried)
{
	if (*cap & EHCI_USBLEGSUP_BIOS)
		pci_write_config_byte(pdev, offset + 3, 1);
	int msec = 5000;
	while ((*cap & EHCI_USBLEGSUP_BIOS) && msec > 0) {
		*tried = true;
		msec -= 10;
		msleep(10);
		pci_read_config_dword(pdev, offset, cap);
	}
	if (*cap & EHCI_USBLEGSUP_BIOS) {
		// The firmware keeps it: take it anyway.
		dev_printk(KERN_WARNING, &pdev->dev, "EHCI: BIOS handoff failed (BIOS bug?) %08x\n", *cap);
		pci_write_config_byte(pdev, offset + 2, 0);
	}
	pci_write_config_dword(pdev, offset + EHCI_USBLEGCTLSTS, 0); // every SMI off
}

void quirk_usb_disable_ehci(struct pci_dev *pdev)
{
	void *base = map_bar0(pdev);
	if (!base)
		return;
	auto *regs = static_cast<u8 *>(base);
	u8 *op = regs + (readl(regs) & 0xff); // past the capability registers
	u32 hcc_params = readl(regs + EHCI_HCC_PARAMS);
	int offset = (hcc_params >> 8) & 0xff;
	int count = 64;
	bool tried = false;

	while (offset && count--) {
		u32 cap;
		pci_read_config_dword(pdev, offset, &cap);
		switch (cap & 0xff) {
		case 1:
			ehci_claim_legacy(pdev, offset, &cap, &tried);
			if (tried)
				writel(0, op + EHCI_CONFIGFLAG); // ports back to the companions
			break;
		case 0:
			cap = 0;
			[[fallthrough]];
		default:
			dev_printk(KERN_WARNING, &pdev->dev, "EHCI: unrecognized capability %02x\n", cap & 0xff);
			break;
		}
		offset = (cap >> 8) & 0xff;
	}
	if (offset && count < 0)
		dev_printk(KERN_DEBUG, &pdev->dev, "EHCI: capability loop?\n");

	// Halt it.
	u32 status = readl(op + EHCI_USBSTS);
	if (!(status & EHCI_USBSTS_HALTED)) {
		writel(readl(op + EHCI_USBCMD) & ~EHCI_USBCMD_RUN, op + EHCI_USBCMD);
		for (int wait = 0; wait < 20; wait++) {
			writel(EHCI_USBSTS_CLEAR, op + EHCI_USBSTS);
			udelay(100);
			status = readl(op + EHCI_USBSTS);
			if (status == ~0u || (status & EHCI_USBSTS_HALTED))
				break;
		}
	}
	writel(0, op + EHCI_USBINTR);
	writel(EHCI_USBSTS_CLEAR, op + EHCI_USBSTS);
	iounmap(base);
}

} // namespace

extern "C" {

int uhci_needs_reset(u16 legsup, u16 cmd, u16 intr)
{
	if (legsup & ~(UHCI_USBLEGSUP_RO | UHCI_USBLEGSUP_RWC))
		return 1;
	// Running, or configured, or not globally suspended.
	if ((cmd & (UHCI_USBCMD_RUN | UHCI_USBCMD_CONFIGURE | UHCI_USBCMD_EGSM)) !=
	    (UHCI_USBCMD_CONFIGURE | UHCI_USBCMD_EGSM))
		return 1;
	return (intr & ~UHCI_USBINTR_RESUME) != 0;
}

void uhci_reset_hc(struct pci_dev *pdev, unsigned long base)
{
	pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);
	outw(UHCI_USBCMD_HCRESET, base + UHCI_USBCMD);
	__sync_synchronize();
	udelay(5);
	if (inw(base + UHCI_USBCMD) & UHCI_USBCMD_HCRESET)
		dev_printk(KERN_WARNING, &pdev->dev, "HCRESET not completed yet!\n");
	outw(0, base + UHCI_USBINTR);
	outw(0, base + UHCI_USBCMD);
}
EXPORT_SYMBOL(uhci_reset_hc);

int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base)
{
	u16 legsup;
	pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
	if (!uhci_needs_reset(legsup, inw(base + UHCI_USBCMD), inw(base + UHCI_USBINTR)))
		return 0;
	uhci_reset_hc(pdev, base);
	return 1;
}
EXPORT_SYMBOL(uhci_check_and_reset_hc);

int usb_mmio_enabled(struct pci_dev *pdev, int idx)
{
	u16 cmd;
	return pci_read_config_word(pdev, PCI_COMMAND, &cmd) == 0 && (cmd & PCI_COMMAND_MEMORY) &&
	       pdev->resource[idx].start != 0;
}

void usb_early_handoff_fixup(struct pci_dev *pdev)
{
	u32 cls = pdev->class_code; // 24 bits
	if (cls == PCI_CLASS_SERIAL_USB_UHCI) {
		u16 cmd;
		if (pci_read_config_word(pdev, PCI_COMMAND, &cmd) || !(cmd & PCI_COMMAND_IO))
			return;
		quirk_usb_handoff_uhci(pdev);
	} else if (cls == PCI_CLASS_SERIAL_USB_OHCI)
		quirk_usb_handoff_ohci(pdev);
	else if (cls == PCI_CLASS_SERIAL_USB_EHCI)
		quirk_usb_disable_ehci(pdev);
}

} // extern "C"
