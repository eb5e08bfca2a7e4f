// Placement of what the firmware left unplaced, on q35 with an e1000 behind
// a root port at 00:04.0: its I/O window closed and the NIC's I/O BAR
// cleared the way firmware leaves them when the I/O space runs out, the
// sizing and assignment passes open a 4 KiB window holding the BAR off the
// ISA aliases, and the NIC decodes through it.
#include <quarn/pci.h>
#include <quarn/ioport.h>
#include <quarn/ktest.h>
#include <asm/io.h>

namespace {

void closed_io_window_is_opened_for_the_bar_behind(struct ktest *t)
{
	struct pci_dev *port = pci_get_bus_and_slot(0, PCI_DEVFN(4, 0));
	struct pci_dev *nic = pci_get_device(0x8086, 0x100e, nullptr);
	KEXPECT(t, port && port->subordinate && nic && nic->bus == port->subordinate);
	if (!port || !nic || nic->bus != port->subordinate)
		return;
	struct resource *win = &port->resource[PCI_BRIDGE_RESOURCES];
	struct resource *bar = &nic->resource[1];
	KEXPECT(t, (bar->flags & IORESOURCE_IO) && bar->end - bar->start + 1 == 64);

	// What the firmware leaves: the BAR reads 0x00000001, the window is shut.
	if (bar->parent)
		(void)release_resource(bar);
	bar->end -= bar->start;
	bar->start = 0;
	(void)pci_write_config_dword(nic, PCI_BASE_ADDRESS_0 + 4, 0);
	if (win->parent)
		(void)release_resource(win);
	win->start = win->end = 0;
	(void)pci_write_config_dword(port, 0x30, 0);
	(void)pci_write_config_word(port, 0x1c, 0x00f0);
	u32 raw = 0;
	(void)pci_read_config_dword(nic, PCI_BASE_ADDRESS_0 + 4, &raw);
	KEXPECT_EQ(t, raw, 1u);

	pci_bus_size_bridges(port->bus);
	pci_bus_assign_resources(port->bus);

	KEXPECT(t, win->parent != nullptr && (win->flags & IORESOURCE_IO));
	KEXPECT_EQ(t, win->end - win->start + 1, 0x1000ull);
	KEXPECT(t, bar->parent == win);
	KEXPECT(t, bar->start >= win->start && bar->end <= win->end);
	KEXPECT_EQ(t, bar->start & 0x300, 0ull);
	(void)pci_read_config_dword(nic, PCI_BASE_ADDRESS_0 + 4, &raw);
	KEXPECT_EQ(t, raw, (u32)bar->start | 1u);
	u16 io = 0;
	(void)pci_read_config_word(port, 0x1c, &io);
	KEXPECT_EQ(t, io, (u16)(((win->start >> 8) & 0xf0) | (win->end & 0xf000)));

	// The NIC decodes through the new window: its port registers read as
	// zero in this machine model, a port nobody decodes reads all ones.
	KEXPECT_EQ(t, pci_enable_device(nic), 0);
	u16 cmd = 0;
	(void)pci_read_config_word(port, PCI_COMMAND, &cmd);
	(void)pci_write_config_word(port, PCI_COMMAND, cmd | PCI_COMMAND_IO);
	KEXPECT(t, inl((u16)(bar->start + 4)) != 0xffffffffu);
	KEXPECT_EQ(t, inl((u16)(win->end - 3)), 0xffffffffu);
	pci_disable_device(nic);
	pci_dev_put(nic);
	pci_dev_put(port);
}

} // namespace

KTEST_SUITE_EXPLICIT(pci_assign, "pci_assign", KTEST_LATE,
		     {"closed_io_window_is_opened_for_the_bar_behind", closed_io_window_is_opened_for_the_bar_behind});
