// After the PCI fixups every USB controller the machine has is the
// system's: EHCI halted with its interrupts off, OHCI with no interrupt
// enabled and not routed to SMI, UHCI stopped with no SMI routing.
#include <quarn/ioport.h>
#include <quarn/ktest.h>
#include <quarn/pci.h>
#include <asm/io.h>
#include <asm/ioremap.h>

namespace {

void *map_bar0(struct pci_dev *dev)
{
	const struct resource &r = dev->resource[0];
	return ioremap_nocache(r.start, r.end - r.start + 1);
}

void controllers_left_halted_and_quiet(struct ktest *t)
{
	int seen = 0;
	for (struct pci_dev *dev = nullptr; (dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev));) {
		u32 cls = dev->class_code;
		if (cls == 0x0c0320) {
			auto *regs = static_cast<u8 *>(map_bar0(dev));
			KEXPECT(t, regs != nullptr);
			if (!regs)
				continue;
			u8 *op = regs + (readl(regs) & 0xff);
			KEXPECT(t, readl(op + 4) & (1u << 12)); // halted
			KEXPECT_EQ(t, readl(op + 8), 0u);	  // USBINTR
			iounmap(regs);
			seen++;
		} else if (cls == 0x0c0310) {
			auto *regs = static_cast<u8 *>(map_bar0(dev));
			KEXPECT(t, regs != nullptr);
			if (!regs)
				continue;
			KEXPECT_EQ(t, readl(regs + 0x10) & (1u << 31), 0u); // no master interrupt enable
			KEXPECT_EQ(t, readl(regs + 0x04) & (1u << 8), 0u);  // not routed to SMI
			iounmap(regs);
			seen++;
		} else if (cls == 0x0c0300) {
			unsigned long base = 0;
			for (int i = 0; i < 6 && !base; i++)
				if (dev->resource[i].flags & IORESOURCE_IO)
					base = dev->resource[i].start;
			u16 legsup = 0;
			(void)pci_read_config_word(dev, 0xc0, &legsup);
			KEXPECT_EQ(t, legsup & 0x20bf, 0);
			KEXPECT(t, base != 0);
			if (base) {
				KEXPECT_EQ(t, inw(base) & 1, 0);   // not running
				KEXPECT(t, inw(base + 4) <= 0x2); // at most the resume interrupt
			}
			seen++;
		}
	}
	KEXPECT(t, seen > 0);
}

} // namespace

KTEST_SUITE_EXPLICIT(usb_handoff, "usb_handoff", KTEST_LATE,
		     {"controllers_left_halted_and_quiet", controllers_left_halted_and_quiet});
