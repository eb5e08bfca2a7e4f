// The port methods: type 1 through 0xcf8/0xcfc, type 2 through 0xcf8/0xcfa
// and the 0xc000 window, their probing and the choice of the base method.
#include <quarn/pci.h>
#include <quarn/dmi.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/ioport.h>
#include <quarn/printk.h>
#include <asm/pci_x86.h>

// Reads and writes configuration space through I/O ports in two layouts and finds out which one
// the machine answers. Each access first selects a target through shared ports and then moves the
// data, so this lock, taken with interrupts off, keeps the steps together. At start-up
// pci_port_cfg_probe claims the ports, tests type 1 and then type 2, and returns the type found;
// pci_port_cfg_init takes that number and settles the operation tables used from then on.
DEFINE_IRQ_SPINLOCK(pci_port_cfg_lock);

// Register bits 11..8 go to address bits 27..24 for the extended registers
// that some processors decode through the port.
static constexpr u32 conf1_address(unsigned int bus, unsigned int devfn, int reg)
{
	// Bus 1, devfn 0x10, register 0x104 gives 0x81011004: enable bit, bus, devfn, the high
	// register bits in 27..24 and the dword offset 0x04.
	return 0x80000000u | bus << 16 | devfn << 8 | ((u32)(reg & 0xf00) << 16) | (u32)(reg & 0xfc);
}

static int pci_conf1_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	// Registers up to 4095 are accepted because this method can also serve extended accesses. A
	// refused read yields all ones, the value an absent device gives.
	if (bus > 255 || devfn > 255 || reg < 0 || reg > 4095) {
		*value = ~0u;
		return -EINVAL;
	}
	// Another access between the address write and the data transfer would redirect the latter to
	// a different register.
	spin_lock_guard<irq_mode::save> g(pci_port_cfg_lock);
	pci_port_outl(conf1_address(bus, devfn, reg), 0xcf8);
	switch (len) {
	// The address port selects a whole dword, so the low register bits pick the byte within the
	// data port: register 0x3d is read at 0xcfd.
	case 1:
		*value = pci_port_inb((u16)(0xcfc + (reg & 3)));
		break;
	case 2:
		*value = pci_port_inw((u16)(0xcfc + (reg & 2)));
		break;
	case 4:
		*value = pci_port_inl(0xcfc);
		break;
	}
	return 0;
}

static int pci_conf1_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	if (bus > 255 || devfn > 255 || reg < 0 || reg > 4095)
		return -EINVAL;
	spin_lock_guard<irq_mode::save> g(pci_port_cfg_lock);
	pci_port_outl(conf1_address(bus, devfn, reg), 0xcf8);
	switch (len) {
	case 1:
		pci_port_outb((u8)value, (u16)(0xcfc + (reg & 3)));
		break;
	case 2:
		pci_port_outw((u16)value, (u16)(0xcfc + (reg & 2)));
		break;
	case 4:
		pci_port_outl(value, 0xcfc);
		break;
	}
	return 0;
}

const struct pci_raw_cfg_ops pci_conf1_ops = {
	.read = pci_conf1_read,
	.write = pci_conf1_write,
};

static int pci_conf2_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	// This layout has only eight bits for the register, hence the lower limit than in type 1.
	if (bus > 255 || devfn > 255 || reg < 0 || reg > 255) {
		*value = ~0u;
		return -EINVAL;
	}
	unsigned int dev = PCI_SLOT(devfn), fn = PCI_FUNC(devfn);
	// The window has room for sixteen slots only.
	if (dev & 0x10)
		return PCIBIOS_DEVICE_NOT_FOUND;
	spin_lock_guard<irq_mode::save> g(pci_port_cfg_lock);
	// Opens the 0xc000 window for one function: function 3 writes 0xf6. The bus number goes to
	// 0xcfa next.
	pci_port_outb((u8)(0xf0 | fn << 1), 0xcf8);
	pci_port_outb((u8)bus, 0xcfa);
	// Slot 2, register 0x10 becomes port 0xc210.
	u16 port = (u16)(0xc000 | dev << 8 | reg);
	switch (len) {
	case 1:
		*value = pci_port_inb(port);
		break;
	case 2:
		*value = pci_port_inw(port);
		break;
	case 4:
		*value = pci_port_inl(port);
		break;
	}
	// Closes the window again, still under the lock, so that these ports go back to ordinary I/O.
	pci_port_outb(0, 0xcf8);
	return 0;
}

static int pci_conf2_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	if (bus > 255 || devfn > 255 || reg < 0 || reg > 255)
		return -EINVAL;
	unsigned int dev = PCI_SLOT(devfn), fn = PCI_FUNC(devfn);
	// Refused before the lock is taken, as bit 4 of the slot would spill out of the 0xc000 to
	// 0xcfff window.
	if (dev & 0x10)
		return PCIBIOS_DEVICE_NOT_FOUND;
	spin_lock_guard<irq_mode::save> g(pci_port_cfg_lock);
	pci_port_outb((u8)(0xf0 | fn << 1), 0xcf8);
	pci_port_outb((u8)bus, 0xcfa);
	u16 port = (u16)(0xc000 | dev << 8 | reg);
	switch (len) {
	case 1:
		pci_port_outb((u8)value, port);
		break;
	case 2:
		pci_port_outw((u16)value, port);
		break;
	case 4:
		pci_port_outl(value, port);
		break;
	}
	pci_port_outb(0, 0xcf8);
	return 0;
}

const struct pci_raw_cfg_ops pci_conf2_ops = {
	.read = pci_conf2_read,
	.write = pci_conf2_write,
};

// Old firmware may answer on the ports without a bus behind them: a host
// bridge, a VGA or an Intel or Compaq function on bus 0 is the proof.
extern "C" int pci_cfg_sanity_check(const struct pci_raw_cfg_ops *o)
{
	// Forced methods and firmware dated after 2000 are accepted without looking at the bus.
	if ((pci_probe_flags & PCI_NO_CHECKS) || dmi_get_year(DMI_BIOS_DATE) > 2000)
		return 1;
	for (unsigned int devfn = 0; devfn < 0x100; devfn++) {
		u32 x;
		// A nonzero result is a failed read, after which x has no meaning.
		if (o->read(0, 0, devfn, PCI_CLASS_DEVICE, 2, &x))
			continue;
		if (x == PCI_CLASS_BRIDGE_HOST || x == PCI_CLASS_DISPLAY_VGA)
			return 1;
		if (o->read(0, 0, devfn, PCI_VENDOR_ID, 2, &x))
			continue;
		if (x == PCI_VENDOR_ID_INTEL || x == PCI_VENDOR_ID_COMPAQ)
			return 1;
	}
	return 0;
}

// Type 1 is present if the address port keeps the enable bit when read back. The old content is
// saved first and restored last, because the sanity check overwrites the same port.
static int pci_check_type1(void)
{
	// The ports are used here without the lock. The reads inside the sanity check save and restore
	// the interrupt state, so interrupts stay off until this guard ends.
	irq_off_guard off;
	pci_port_outb(0x01, 0xcfb);
	u32 saved = pci_port_inl(0xcf8);
	pci_port_outl(0x80000000u, 0xcf8);
	int works = pci_port_inl(0xcf8) == 0x80000000u && pci_cfg_sanity_check(&pci_conf1_ops);
	pci_port_outl(saved, 0xcf8);
	return works;
}

static int pci_check_type2(void)
{
	irq_off_guard off;
	pci_port_outb(0x00, 0xcfb);
	pci_port_outb(0x00, 0xcf8);
	pci_port_outb(0x00, 0xcfa);
	// Both ports must read back the zero written to them before the bus itself is tried.
	int works = pci_port_inb(0xcf8) == 0 && pci_port_inb(0xcfa) == 0 && pci_cfg_sanity_check(&pci_conf2_ops);
	return works;
}

// Returns 1, 2 or 0 for none. The ports of the method found stay claimed, and those of a failed
// attempt are released.
extern "C" int pci_port_cfg_probe(void)
{
	if (pci_probe_flags & PCI_PROBE_CONF1) {
		struct resource *region = request_region(0xcf8, 8, "PCI conf1");
		if (region) {
			if (pci_check_type1()) {
				pci_base_cfg_ops = &pci_conf1_ops;
				return 1;
			}
			// Needed before the type 2 attempt, which claims part of the same range.
			release_region(0xcf8, 8);
		}
	}
	if (pci_probe_flags & PCI_PROBE_CONF2) {
		struct resource *region = request_region(0xcf8, 4, "PCI conf2");
		if (!region)
			return 0;
		struct resource *area = request_region(0xc000, 0x1000, "PCI conf2");
		if (area) {
			if (pci_check_type2()) {
				pci_base_cfg_ops = &pci_conf2_ops;
				return 2;
			}
			release_region(0xc000, 0x1000);
		}
		release_region(0xcf8, 4);
	}
	return 0;
}

extern "C" void pci_port_cfg_init(int type)
{
	// With type 0 the base table is left as it is, and the extended one may still serve all
	// accesses.
	if (type == 0)
		return;
	printk(KERN_INFO "PCI: Using configuration type %d for base access\n", type);
	if (type == 1) {
		pci_base_cfg_ops = &pci_conf1_ops;
		// Type 1 reaches registers above 255 only on processors flagged with PCI_HAS_IO_ECS, and
		// it never replaces an extended method already set.
		if (!pci_ext_cfg_ops && (pci_probe_flags & PCI_HAS_IO_ECS)) {
			printk(KERN_INFO "PCI: Using configuration type 1 for extended access\n");
			pci_ext_cfg_ops = &pci_conf1_ops;
		}
	} else if (type == 2) {
		pci_base_cfg_ops = &pci_conf2_ops;
	}
}
