// Legacy INTx routing: the firmware's PCI interrupt routing table ($PIR)
// names the chipset's router and the link each slot's pins reach; the
// router steers a link to one of the 16 ISA IRQs. With an I/O-APIC the MP
// table's entries give the line instead (through the bridges above a
// function whose own bus has none).
#include <quarn/pci.h>
#include <quarn/acpi.h>
#include <quarn/acpi_bus.h>
#include <quarn/bug.h>
#include <quarn/dmi.h>
#include <quarn/init.h>
#include <quarn/irq.h>
#include <quarn/printk.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/page.h>
#include <asm/pci_x86.h>

// The cost of giving a PCI link each ISA IRQ.
constinit int irq_penalty[16] = {1000000, 1000000, 1000000, 1000, 1000, 0, 1000, 1000,
				 0,       0,       0,       0,    1000, 100000, 100000, 100000};

// Null when no valid table was found, and set back to null once the I/O APIC takes over;
// pci_route_irq_from_table then returns 0 at once.
constinit const struct irq_routing_table *pirq_table;
constinit struct pci_dev *pirq_router_dev;
constinit struct irq_router pirq_router;
constinit int pirq_hp_irq9_broken;
constinit int pirq_acer_tm360_routing;
// IRQs already handled by pci_eisa_set_level_irq, one bit each, so that the ports are touched once
// per IRQ.
constinit unsigned int eisa_level_irqs;

// Accepts a table only if the header fits, the fields are plausible, the stated size lies within
// the room left, and the checksum holds.
extern "C" bool pirq_table_valid(const u8 *p, unsigned long room)
{
	// Comes before any field is read, since even the header could otherwise run past the end.
	if (room < sizeof(struct irq_routing_table))
		return false;
	auto *t = (const struct irq_routing_table *)p;
	if (t->signature != PIRQ_SIGNATURE || t->version != PIRQ_VERSION || t->size % 16 ||
	    t->size < sizeof(struct irq_routing_table))
		return false;
	// A size past the end of the area would read beyond what was scanned.
	if (t->size > room)
		return false;
	u8 sum = 0;
	// All bytes, the checksum included, must add up to 0 modulo 256: if the rest sums to 0x1f3,
	// the checksum has to be 0x0d, giving 0x200.
	for (u32 i = 0; i < t->size; i++)
		sum = (u8)(sum + p[i]);
	return sum == 0;
}

// Looks at every 16-byte boundary from base up to end. The area pointer is the mapped address of
// base, and end - a is the room left for a table that starts at a.
extern "C" const struct irq_routing_table *pirq_scan_area(const u8 *area, unsigned long base, unsigned long end)
{
	for (unsigned long a = base; a < end; a += 16)
		if (pirq_table_valid(area + (a - base), end - a))
			return (const struct irq_routing_table *)(area + (a - base));
	return nullptr;
}

// Sets an IRQ to level triggering, which shared PCI lines need, in the two edge/level ports. IRQ
// 11 is bit 3 of port 0x4d1.
extern "C" void pci_eisa_set_level_irq(unsigned int irq)
{
	if (irq >= 16 || (eisa_level_irqs & (1u << irq)))
		return;
	eisa_level_irqs |= 1u << irq;
	printk(KERN_DEBUG "PCI: setting IRQ %u as level-triggered\n", irq);
	u16 port = (u16)(0x4d0 + (irq >> 3));
	u8 mask = (u8)(1u << (irq & 7));
	u8 val = pci_port_inb(port);
	if (!(val & mask))
		pci_port_outb((u8)(val | mask), port);
}

// Two links share a byte, the even one in the low half. Offset 0x55 with nr 5 means register 0x57,
// high half.
extern "C" unsigned int pirq_read_nibble(struct pci_dev *router, unsigned int offset, unsigned int nr)
{
	u8 x = 0;
	(void)pci_read_config_byte(router, (int)(offset + (nr >> 1)), &x);
	return (nr & 1) ? (x >> 4) : (x & 0xf);
}

// Reads the byte first so that the neighbouring link keeps its IRQ. The value must lie in 0 to 15,
// as a larger one would spill into the other half.
extern "C" void pirq_write_nibble(struct pci_dev *router, unsigned int offset, unsigned int nr, unsigned int val)
{
	unsigned int reg = offset + (nr >> 1);
	u8 x = 0;
	(void)pci_read_config_byte(router, (int)reg, &x);
	x = (nr & 1) ? (u8)((x & 0x0f) | (val << 4)) : (u8)((x & 0xf0) | val);
	(void)pci_write_config_byte(router, (int)reg, x);
}

namespace {

int piix_get(struct pci_dev *r, struct pci_dev *, int pirq)
{
	u8 x = 0;
	(void)pci_read_config_byte(r, pirq, &x);
	// The link number is itself the register here. A value of 16 or more, such as 0x80, does not
	// name an ISA IRQ and is reported as 0, not routed.
	return x < 16 ? x : 0;
}
int piix_set(struct pci_dev *r, struct pci_dev *, int pirq, int irq)
{
	(void)pci_write_config_byte(r, pirq, (u8)irq);
	return 1;
}

// Links map straight to nibbles from 0x55, except that link 4 lives in nibble 5, the high half of
// 0x57. The setter must use the same exception.
int via_get(struct pci_dev *r, struct pci_dev *, int pirq)
{
	return (int)pirq_read_nibble(r, 0x55, pirq == 4 ? 5 : (unsigned int)pirq);
}
int via_set(struct pci_dev *r, struct pci_dev *, int pirq, int irq)
{
	pirq_write_nibble(r, 0x55, pirq == 4 ? 5 : (unsigned int)pirq, (unsigned int)irq);
	return 1;
}

// Nibble for links 1 to 5. Link 1 uses nibble 3, the high half of 0x56; links 4 and 5 share nibble
// 1, so setting one moves both.
constexpr u8 via586_map[] = {3, 2, 5, 1, 1};
int via586_get(struct pci_dev *r, struct pci_dev *, int pirq)
{
	WARN_ON_ONCE(pirq < 1 || pirq > 5);
	// The link comes from the firmware's table, and a value outside the map would index past its
	// end; 0 reports no IRQ, or for the setter that nothing was written.
	if (pirq < 1 || pirq > 5)
		return 0;
	return (int)pirq_read_nibble(r, 0x55, via586_map[pirq - 1]);
}
int via586_set(struct pci_dev *r, struct pci_dev *, int pirq, int irq)
{
	WARN_ON_ONCE(pirq < 1 || pirq > 5);
	if (pirq < 1 || pirq > 5)
		return 0;
	pirq_write_nibble(r, 0x55, via586_map[pirq - 1], (unsigned int)irq);
	return 1;
}

// Nibble for links 1 to 4 from register 0x43, with the first two swapped.
constexpr u8 ite_map[] = {1, 0, 2, 3};
int ite_get(struct pci_dev *r, struct pci_dev *, int pirq)
{
	WARN_ON_ONCE(pirq < 1 || pirq > 4);
	if (pirq < 1 || pirq > 4)
		return 0;
	return (int)pirq_read_nibble(r, 0x43, ite_map[pirq - 1]);
}
int ite_set(struct pci_dev *r, struct pci_dev *, int pirq, int irq)
{
	WARN_ON_ONCE(pirq < 1 || pirq > 4);
	if (pirq < 1 || pirq > 4)
		return 0;
	pirq_write_nibble(r, 0x43, ite_map[pirq - 1], (unsigned int)irq);
	return 1;
}

int opti_get(struct pci_dev *r, struct pci_dev *, int pirq)
{
	// The high half of the link value is the nibble number: link 0x12 is nibble 1, the upper half
	// of 0xb8.
	return (int)pirq_read_nibble(r, 0xb8, (unsigned int)pirq >> 4);
}
int opti_set(struct pci_dev *r, struct pci_dev *, int pirq, int irq)
{
	pirq_write_nibble(r, 0xb8, (unsigned int)pirq >> 4, (unsigned int)irq);
	return 1;
}

int natsemi_get(struct pci_dev *r, struct pci_dev *, int pirq)
{
	// Links count from 1 and their halves are swapped in pairs: link 1 is nibble 1, link 2 is
	// nibble 0.
	return (int)pirq_read_nibble(r, 0x5c, ((unsigned int)pirq - 1) ^ 1);
}
int natsemi_set(struct pci_dev *r, struct pci_dev *, int pirq, int irq)
{
	pirq_write_nibble(r, 0x5c, ((unsigned int)pirq - 1) ^ 1, (unsigned int)irq);
	return 1;
}

// Tables name a link either as 1 to 4 or directly by register, so 1 and 0x41 both give register
// 0x41.
int sis_reg(int pirq) { return pirq >= 1 && pirq <= 4 ? pirq + 0x40 : pirq; }
int sis_get(struct pci_dev *r, struct pci_dev *, int pirq)
{
	u8 x = 0;
	(void)pci_read_config_byte(r, sis_reg(pirq), &x);
	// Bit 7 set means the link is switched off, whatever the low bits say.
	return (x & 0x80) ? 0 : (x & 0x0f);
}
int sis_set(struct pci_dev *r, struct pci_dev *, int pirq, int irq)
{
	int reg = sis_reg(pirq);
	u8 x = 0;
	(void)pci_read_config_byte(r, reg, &x);
	// Drops the off bit and the old IRQ but keeps bits 4 to 6, which do not belong to the routing.
	// IRQ 0 then switches the link off.
	x &= (u8)~0x8f;
	x |= irq ? (u8)irq : 0x80;
	(void)pci_write_config_byte(r, reg, x);
	return 1;
}

int vlsi_get(struct pci_dev *r, struct pci_dev *dev, int pirq)
{
	WARN_ON_ONCE(pirq > 8);
	// Only links up to 8 are served; a larger one is logged and refused, so the caller sees no
	// IRQ.
	if (pirq > 8) {
		dev_printk(KERN_INFO, &dev->dev, "VLSI router PIRQ escape (%d)\n", pirq);
		return 0;
	}
	return (int)pirq_read_nibble(r, 0x74, (unsigned int)pirq - 1);
}
int vlsi_set(struct pci_dev *r, struct pci_dev *dev, int pirq, int irq)
{
	WARN_ON_ONCE(pirq > 8);
	if (pirq > 8) {
		dev_printk(KERN_INFO, &dev->dev, "VLSI router PIRQ escape (%d)\n", pirq);
		return 0;
	}
	pirq_write_nibble(r, 0x74, (unsigned int)pirq - 1, (unsigned int)irq);
	return 1;
}

// The router uses its own codes for IRQs: code 1 stands for IRQ 9 and code 3 for IRQ 10. A zero
// marks codes without an IRQ.
constexpr u8 ali_irqmap[16] = {0, 9, 3, 10, 4, 5, 7, 6, 1, 11, 0, 12, 0, 14, 0, 15};
// The inverse of ali_irqmap: IRQ 9 gives code 1, which maps back to 9. The two must be changed
// together.
constexpr u8 ali_irqrmap[16] = {0, 8, 0, 2, 4, 5, 7, 6, 0, 1, 3, 9, 11, 0, 13, 15};
int ali_get(struct pci_dev *r, struct pci_dev *, int pirq)
{
	WARN_ON_ONCE(pirq < 1 || pirq > 16);
	if (pirq < 1 || pirq > 16)
		return 0;
	return ali_irqmap[pirq_read_nibble(r, 0x48, (unsigned int)pirq - 1) & 0xf];
}
int ali_set(struct pci_dev *r, struct pci_dev *, int pirq, int irq)
{
	WARN_ON_ONCE(pirq < 1 || pirq > 16);
	if (pirq < 1 || pirq > 16 || irq < 0 || irq > 15)
		return 0;
	unsigned int val = ali_irqrmap[irq];
	// IRQs 0, 2, 8 and 13 have no code; refusing them keeps the link from being overwritten with
	// 0.
	if (!val)
		return 0;
	pirq_write_nibble(r, 0x48, (unsigned int)pirq - 1, val);
	return 1;
}

int amd_get(struct pci_dev *r, struct pci_dev *dev, int pirq)
{
	int irq = 0;
	// Only links 1 to 4 have a nibble, counted from register 0x56; any other link reports 0.
	if (pirq >= 1 && pirq <= 4)
		irq = (int)pirq_read_nibble(r, 0x56, (unsigned int)pirq - 1);
	dev_printk(KERN_INFO, &dev->dev, "AMD756: dev [%04x/%04x], router PIRQ %d get IRQ %d\n", dev->vendor,
		   dev->device, pirq, irq);
	return irq;
}
int amd_set(struct pci_dev *r, struct pci_dev *dev, int pirq, int irq)
{
	dev_printk(KERN_INFO, &dev->dev, "AMD756: dev [%04x/%04x], router PIRQ %d set IRQ %d\n", dev->vendor,
		   dev->device, pirq, irq);
	if (pirq >= 1 && pirq <= 4)
		pirq_write_nibble(r, 0x56, (unsigned int)pirq - 1, (unsigned int)irq);
	return 1;
}

// Works through an index and data pair of ports instead of configuration space: the link goes to
// 0xc00, and its IRQ then appears at 0xc01.
int serverworks_get(struct pci_dev *, struct pci_dev *, int pirq)
{
	pci_port_outb((u8)pirq, 0xc00);
	return pci_port_inb(0xc01) & 0xf;
}
int serverworks_set(struct pci_dev *, struct pci_dev *, int pirq, int irq)
{
	pci_port_outb((u8)pirq, 0xc00);
	pci_port_outb((u8)irq, 0xc01);
	return 1;
}

// Also indexed by ports. Links count from 1 and two share an index: link 3 is the low half of
// index 0x11.
int pico_get(struct pci_dev *, struct pci_dev *, int pirq)
{
	unsigned int idx = (unsigned int)pirq - 1;
	pci_port_outb((u8)(0x10 + (idx >> 1)), 0x24);
	u8 x = pci_port_inb(0x26);
	return (idx & 1) ? (x >> 4) : (x & 0xf);
}
int pico_set(struct pci_dev *, struct pci_dev *, int pirq, int irq)
{
	unsigned int idx = (unsigned int)pirq - 1;
	pci_port_outb((u8)(0x10 + (idx >> 1)), 0x24);
	// The data port must be read before it is written, because the other half holds a neighbouring
	// link.
	u8 x = pci_port_inb(0x26);
	x = (idx & 1) ? (u8)((x & 0x0f) | (irq << 4)) : (u8)((x & 0xf0) | irq);
	pci_port_outb(x, 0x26);
	return 1;
}

void use(struct irq_router *r, const char *name, int (*get)(struct pci_dev *, struct pci_dev *, int),
	 int (*set)(struct pci_dev *, struct pci_dev *, int, int))
{
	r->name = name;
	r->get = get;
	r->set = set;
}

constexpr u16 intel_ids[] = {0x122e, 0x1234, 0x2410, 0x2420, 0x2440, 0x244c, 0x2450, 0x2480, 0x248c, 0x24c0,
			     0x24d0, 0x25a1, 0x2640, 0x2641, 0x2670, 0x27b0, 0x27b8, 0x27b9, 0x27bc, 0x27bd,
			     0x2810, 0x2811, 0x2812, 0x2814, 0x2815, 0x2910, 0x2912, 0x2913, 0x2914, 0x2917,
			     0x2919, 0x3a14, 0x3a16, 0x3a18, 0x3a1a, 0x3b10, 0x3b11, 0x5031, 0x7000, 0x7110,
			     0x7198};

// Accepts a listed id or one in 0x2310 to 0x231f, but refuses all of them when either 82440MX
// function is present in the machine.
int intel_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	// The 82440MX's router cannot be driven this way.
	if (struct pci_dev *mx = pci_get_device(0x8086, 0x71a0, nullptr)) {
		// The lookup hands over a reference, and only the presence matters, so it is given back at
		// once.
		pci_dev_put(mx);
		return 0;
	}
	if (struct pci_dev *mx = pci_get_device(0x8086, 0x71a2, nullptr)) {
		pci_dev_put(mx);
		return 0;
	}
	bool known = device >= 0x2310 && device <= 0x231f;
	for (u16 id : intel_ids)
		known |= id == device;
	if (!known)
		return 0;
	use(r, "PIIX/ICH", piix_get, piix_set);
	return 1;
}

int ali_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x1533 && device != 0x1563)
		return 0;
	use(r, "ALI", ali_get, ali_set);
	return 1;
}

int ite_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0xe886)
		return 0;
	use(r, "ITE", ite_get, ite_set);
	return 1;
}

// The id under test may come from the firmware's table, while router is the function really found;
// for 0x0586 the two are compared to choose the nibble layout.
int via_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	switch (device) {
	case 0x0586:
		// The 586 form unless the router function itself is a later bridge.
		if (router->device != 0x0686 && router->device != 0x3177 && router->device != 0x3227) {
			use(r, "VIA", via586_get, via586_set);
			return 1;
		}
		// The table says 0x0586 but the real function is a later bridge, so it gets the layout of
		// the later ones.
		[[fallthrough]];
	case 0x0596:
	case 0x0686:
	case 0x3147:
	case 0x3177:
	case 0x3227:
	case 0x8231: use(r, "VIA", via_get, via_set); return 1;
	default: return 0;
	}
}

int opti_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0xc700)
		return 0;
	use(r, "OPTI", opti_get, opti_set);
	return 1;
}

int sis_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0008)
		return 0;
	use(r, "SIS", sis_get, sis_set);
	return 1;
}

int natsemi_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0002)
		return 0;
	use(r, "NatSemi", natsemi_get, natsemi_set);
	return 1;
}

int vlsi_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0102)
		return 0;
	use(r, "VLSI 82C534", vlsi_get, vlsi_set);
	return 1;
}

int serverworks_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0200 && device != 0x0201)
		return 0;
	use(r, "ServerWorks", serverworks_get, serverworks_set);
	return 1;
}

int amd_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	switch (device) {
	case 0x740b: use(r, "AMD756", amd_get, amd_set); return 1;
	case 0x7413: use(r, "AMD766", amd_get, amd_set); return 1;
	case 0x7443: use(r, "AMD768", amd_get, amd_set); return 1;
	default: return 0;
	}
}

int pico_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	switch (device) {
	case 0x0002: use(r, "PicoPower PT86C523", pico_get, pico_set); return 1;
	case 0x8002: use(r, "PicoPower PT86C523 rev. BB+", pico_get, pico_set); return 1;
	default: return 0;
	}
}

// Ties a vendor to the probe that fills in the get and set functions; the probe returns 0 and
// leaves the router untouched if it does not know the device.
struct router_probe {
	u16 vendor;
	int (*probe)(struct irq_router *r, struct pci_dev *router, u16 device);
};

constexpr router_probe router_probes[] = {
	{0x8086, intel_probe},	 {0x10b9, ali_probe},  {0x1283, ite_probe},  {0x1106, via_probe},
	{0x1045, opti_probe},	 {0x1039, sis_probe},  {0x1078, natsemi_probe}, {0x1004, vlsi_probe},
	{0x1166, serverworks_probe}, {0x1022, amd_probe}, {0x1066, pico_probe},
};

} // namespace

// Fills in the router's operations and returns 1 at the first match, or returns 0 with the
// defaults kept.
extern "C" int pirq_router_probe(struct irq_router *r, struct pci_dev *router, u16 table_vendor, u16 table_device)
{
	for (const router_probe &p : router_probes) {
		// The ids in the firmware's table are tried before the real ones of the same row, as a
		// table may name a compatible router in place of the one fitted.
		if (table_vendor == p.vendor && p.probe(r, router, table_device))
			return 1;
		if (router->vendor == p.vendor && p.probe(r, router, router->device))
			return 1;
	}
	return 0;
}

namespace {

// Needs MP table interrupt entries, an I/O APIC set-up that was not skipped, and IRQs handed to
// it; otherwise the $PIR table is used.
bool io_apic_routes_pci() { return mp_irq_entries && !skip_ioapic_setup && io_apic_irqs; }

// Finds the table row for a device's slot; the function number is ignored, so devfn 0x18 and 0x1a
// share the row of slot 3. The caller must make sure the table is not null.
const struct irq_info *pirq_get_info(struct pci_dev *dev)
{
	const struct irq_routing_table *rt = pirq_table;
	// The size counts the header too, so that is taken off before dividing by the row size.
	int entries = (rt->size - (int)sizeof(struct irq_routing_table)) / (int)sizeof(struct irq_info);
	for (int i = 0; i < entries; i++) {
		const struct irq_info *info = &rt->slots[i];
		if (info->bus == dev->bus->number && PCI_SLOT(info->devfn) == PCI_SLOT(dev->dev_fn))
			return info;
	}
	return nullptr;
}

// The range check comes first, because shifting by a negative or large IRQ would be undefined.
bool in_mask(int irq, unsigned int mask) { return irq >= 0 && irq < 16 && (mask & (1u << irq)); }

} // namespace

// Finds the IRQ of a device's link and gives it to every function on that link. It asks the router
// for a route already made, then sets a new one if a candidate exists, and last accepts a single
// possible IRQ. With assign 0 no free IRQ is picked. Returns 1 if an IRQ was settled.
extern "C" int pci_route_irq_from_table(struct pci_dev *dev, int assign)
{
	u8 pin = 0;
	(void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin || !pirq_table)
		return 0;
	// The register counts INTA as 1, while the table's array starts at 0; a pin of 0, meaning no
	// interrupt, has already been turned away.
	pin--;
	const struct irq_info *info = pirq_get_info(dev);
	if (!info)
		return 0;
	int pirq = info->irq[pin].link;
	// A link of zero says that this pin is not connected.
	if (!pirq)
		return 0;
	unsigned int mask = info->irq[pin].bitmap & pci_irq_mask;
	struct pci_dev *router = pirq_router_dev;
	struct irq_router *r = &pirq_router;
	bool use_mask = pci_probe_flags & PCI_USE_PIRQ_MASK;

	// On this laptop the device on link 0x59 is moved from IRQ 9 to 11 in the record, in the
	// device's register and in the router, so the lookup below starts from 11.
	if (pirq_hp_irq9_broken && pirq == 0x59 && dev->irq == 9) {
		dev->irq = 11;
		(void)pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 11);
		if (r->set && router)
			(void)r->set(router, dev, pirq, 11);
	}
	// Here the table's link is replaced by 0x68 and the mask by 0x400, which is IRQ 10 alone; the
	// device then takes the IRQ the router already has for that link.
	if (pirq_acer_tm360_routing && dev->vendor == 0x1217 && dev->irq == 11) {
		pirq = 0x68;
		mask = 0x400;
		if (r->get && router)
			dev->irq = (unsigned int)r->get(router, dev, pirq);
		(void)pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)dev->irq);
	}

	int newirq = (int)dev->irq;
	// An IRQ outside the link's mask is dropped only with usepirqmask; otherwise it is kept and a
	// warning points to that option.
	if (newirq && !in_mask(newirq, mask)) {
		if (use_mask)
			newirq = 0;
		else
			dev_printk(KERN_WARNING, &dev->dev, "IRQ %d doesn't match PIRQ mask %#x; try pci=usepirqmask\n",
				   newirq, mask);
	}
	if (!newirq && assign) {
		for (int i = 0; i < 16; i++) {
			if (!(mask & (1u << i)))
				continue;
			// Starts from IRQ 0 with its very high cost, so an allowed and free IRQ with a lower
			// cost replaces it. For mask 0x0820 with equal costs IRQ 5 wins, being first; if an
			// ISA user has raised 5 by 1000, IRQ 11 wins.
			if (irq_penalty[i] < irq_penalty[newirq] && can_request_irq((unsigned int)i, IRQA_SHARED))
				newirq = i;
		}
	}

	const char *msg = nullptr;
	int irq = 0;
	// Links 0xf0 to 0xff are wired to a fixed IRQ held in the low half: 0xfb means IRQ 11, and the
	// router is not asked.
	if ((pirq & 0xf0) == 0xf0) {
		irq = pirq & 0xf;
		msg = "hardcoded";
	} else if (r->get && router && (irq = r->get(router, dev, pirq)) && (!use_mask || in_mask(irq, mask))) {
		msg = "found";
		pci_eisa_set_level_irq((unsigned int)irq);
	} else if (newirq && r->set && router && (dev->class_code >> 8) != 0x0300) {
		// Display controllers do not reach this step, so no new route is made for them. If the
		// setter refuses, irq stays 0 and the guess below is the last chance.
		if (r->set(router, dev, pirq, newirq)) {
			pci_eisa_set_level_irq((unsigned int)newirq);
			msg = "assigned";
			irq = newirq;
		}
	}
	if (!irq) {
		// With a single bit in the mask the link can only lead to that IRQ: mask 0x0800 with
		// candidate 11 is accepted even though the router confirmed nothing.
		if (newirq && mask == (1u << newirq)) {
			msg = "guessed";
			irq = newirq;
		} else {
			return 0;
		}
	}
	if (msg)
		dev_printk(KERN_INFO, &dev->dev, "%s PCI INT %c -> IRQ %d\n", msg, 'A' + pin, irq);

	// Every function on the same link shares the line.
	struct pci_dev *d = nullptr;
	while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d))) {
		u8 dpin = 0;
		(void)pci_read_config_byte(d, PCI_INTERRUPT_PIN, &dpin);
		if (!dpin)
			continue;
		const struct irq_info *di = pirq_get_info(d);
		if (!di || di->irq[dpin - 1].link != pirq)
			continue;
		// A function that already holds another IRQ keeps it, unless usepirqmask is on and that
		// IRQ lies outside the mask.
		if (d->irq && (int)d->irq != irq && (!use_mask || in_mask((int)d->irq, mask)))
			continue;
		d->irq = (unsigned int)irq;
		// Raised once for each function placed on the line, so later choices lean towards less
		// crowded IRQs.
		irq_penalty[irq]++;
		if (d != dev)
			dev_printk(KERN_INFO, &d->dev, "sharing IRQ %d with %s\n", irq, pci_name(dev));
	}
	return 1;
}

namespace {

// The hook run when a device is enabled. It returns 0 in every case; a missing IRQ is only logged,
// and the device keeps the number it had.
int pirq_enable_irq(struct pci_dev *dev)
{
	u8 pin = 0;
	(void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin)
		return 0;
	// Unlike the pass at start-up, this one may pick a new IRQ. If routing fails, a number already
	// recorded for the device is good enough.
	if (pci_route_irq_from_table(dev, 1) || dev->irq)
		return 0;
	const char *msg = "";
	pin--;
	if (io_apic_routes_pci()) {
		struct pci_dev *temp = dev;
		int irq = io_apic_get_pci_irq_vector(dev->bus->number, (int)PCI_SLOT(dev->dev_fn), pin);
		// Climbs one bridge at a time until the MP table has an entry or the root bus is reached.
		while (irq < 0 && temp->bus->parent) {
			struct pci_dev *bridge = temp->bus->self;
			// The usual bridge swizzle: INTB, pin 1, on slot 3 leaves the bridge as (1 + 3) % 4 =
			// 0, INTA. It uses the slot below the bridge, so temp moves up only afterwards.
			pin = (u8)((pin + PCI_SLOT(temp->dev_fn)) % 4);
			irq = io_apic_get_pci_irq_vector(bridge->bus->number, (int)PCI_SLOT(bridge->dev_fn), pin);
			if (irq >= 0)
				dev_printk(KERN_WARNING, &dev->dev, "using bridge %s INT %c to get IRQ %d\n",
					   pci_name(bridge), 'A' + pin, irq);
			temp = bridge;
		}
		if (irq >= 0) {
			dev_printk(KERN_INFO, &dev->dev, "PCI->APIC IRQ transform: INT %c -> IRQ %d\n", 'A' + pin, irq);
			dev->irq = (unsigned int)irq;
			return 0;
		}
		msg = "; probably buggy MP table";
	} else if (!(pci_probe_flags & PCI_BIOS_IRQ_SCAN)) {
		msg = "; please try using pci=biosirq";
	}
	// Legacy-mode IDE uses the ISA interrupts 14 and 15.
	u8 progif = (u8)dev->class_code;
	// Bits 0 and 2 mark the two channels as being in native mode; with both clear no PCI interrupt
	// is used, so no warning is due.
	if ((dev->class_code >> 8) == 0x0101 && !(progif & 5))
		return 0;
	dev_printk(KERN_WARNING, &dev->dev, "can't find IRQ for PCI INT %c%s\n", 'A' + pin, msg);
	return 0;
}

// The MP table's IRQ for a zero-based pin, swizzled once through the
// bridge above when the function's own bus has no entry.
int pci_ioapic_irq(struct pci_dev *dev, int pin)
{
	int irq = io_apic_get_pci_irq_vector(dev->bus->number, (int)PCI_SLOT(dev->dev_fn), pin);
	// A negative result on a root bus is final, as there is no bridge to look through.
	if (irq >= 0 || !dev->bus->parent)
		return irq;
	struct pci_dev *bridge = dev->bus->self;
	pin = (pin + (int)PCI_SLOT(dev->dev_fn)) % 4;
	irq = io_apic_get_pci_irq_vector(bridge->bus->number, (int)PCI_SLOT(bridge->dev_fn), pin);
	if (irq >= 0)
		dev_printk(KERN_WARNING, &dev->dev, "using bridge %s INT %c to get IRQ %d\n", pci_name(bridge), 'A' + pin,
			   irq);
	return irq;
}

int fix_broken_hp_irq9(const struct dmi_system_id *d)
{
	// Prints once, even if the table is checked again; the flag is what pci_route_irq_from_table
	// looks at.
	if (!pirq_hp_irq9_broken) {
		pirq_hp_irq9_broken = 1;
		printk(KERN_INFO "%s detected - fixing broken IRQ routing\n", d->ident);
	}
	return 0;
}

int fix_acer_tm360(const struct dmi_system_id *d)
{
	if (!pirq_acer_tm360_routing) {
		pirq_acer_tm360_routing = 1;
		printk(KERN_INFO "%s detected - fixing broken IRQ routing\n", d->ident);
	}
	return 0;
}

const struct dmi_system_id pciirq_dmi_table[] = {
	{.callback = fix_broken_hp_irq9,
	 .ident = "HP Pavilion N5400 Series Laptop",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_BIOS_VERSION, "GE.M1.03"),
		     DMI_MATCH(DMI_PRODUCT_VERSION, "HP Pavilion Notebook Model GE"),
		     DMI_MATCH(DMI_BOARD_VERSION, "OmniBook N32N-736")}},
	{.callback = fix_acer_tm360,
	 .ident = "Acer TravelMate 36x Laptop",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_NAME, "TravelMate 360")}},
	{}};

// Buses named in the routing table but unknown so far are taken to hang off further host bridges,
// and each is scanned as a root bus of its own.
void pirq_peer_trick(void)
{
	const struct irq_routing_table *rt = pirq_table;
	u8 busmap[256] = {};
	int entries = (rt->size - (int)sizeof(struct irq_routing_table)) / (int)sizeof(struct irq_info);
	for (int i = 0; i < entries; i++)
		busmap[rt->slots[i].bus] = 1;
	for (int i = 1; i < 256; i++) {
		// Asked anew for each number, so a bus found beneath one scanned a moment ago is not
		// scanned twice.
		if (!busmap[i] || pci_find_bus(0, i))
			continue;
		if (pci_scan_root_bus_on_node(i, &pci_root_cfg_ops, 0))
			printk(KERN_INFO "PCI: Discovered primary peer bus %02x [IRQ]\n", i);
	}
	pci_last_bus = -1;
}

// Starts from a router without operations, so that an unknown or absent one leaves get and set
// null; the routing code tests both before use.
void pirq_find_router(struct irq_router *r)
{
	const struct irq_routing_table *rt = pirq_table;
	*r = {.name = "default", .vendor = 0, .device = 0, .get = nullptr, .set = nullptr};
	pirq_router_dev = pci_get_bus_and_slot(rt->rtr_bus, rt->rtr_devfn);
	if (!pirq_router_dev)
		return;
	(void)pirq_router_probe(r, pirq_router_dev, rt->rtr_vendor, rt->rtr_device);
	r->vendor = pirq_router_dev->vendor;
	r->device = pirq_router_dev->device;
	dev_printk(KERN_INFO, &pirq_router_dev->dev, "%s IRQ router [%04x/%04x]\n", r->name, pirq_router_dev->vendor,
		   pirq_router_dev->device);
}

} // namespace

// Sets up legacy routing: finds the table and router, installs the enable hook, weighs the IRQs in
// use and then fills in missing device IRQs.
extern "C" int pirq_routing_init(void)
{
	// A hook already installed means that something else routes interrupts, and without a base
	// access method the router cannot be reached.
	if (pci_irq_enable_hook || !pci_base_cfg_ops)
		return 0;
	(void)dmi_check_system(pciirq_dmi_table);
	pirq_table = pirq_scan_area((const u8 *)phys_to_virt(0xf0000ul), 0xf0000ul, 0x100000ul);
	if (pirq_table) {
		// Before the router is looked up, since scanning the extra buses may be what makes its
		// function known.
		pirq_peer_trick();
		pirq_find_router(&pirq_router);
		// A nonzero mask lists IRQs kept for PCI; the others cost 100 more. With 0x0e00, IRQs 9,
		// 10 and 11 stay cheap.
		if (pirq_table->exclusive_irqs)
			for (int i = 0; i < 16; i++)
				if (!(pirq_table->exclusive_irqs & (1u << i)))
					irq_penalty[i] += 100;
		// The I/O-APIC's entries describe PCI lines better than the router.
		if (io_apic_routes_pci())
			pirq_table = nullptr;
	}
	bool ioapic = io_apic_routes_pci();
	pci_irq_enable_hook = pirq_enable_irq;
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		// Keeps the index below within the 16 costs; numbers from 16 up are not ISA IRQs and count
		// as none.
		if (dev->irq >= 16)
			dev->irq = 0;
		int &pen = irq_penalty[dev->irq];
		// An IRQ that firmware gave to a PCI device is evidently usable, so a middling cost is
		// dropped: IRQ 4 goes from 1000 to 0 and then to 1. The costs of 100000 and more remain.
		if (pen >= 100 && pen < 100000)
			pen = 0;
		pen++;
	}
	// The first loop ended with dev null, so this walk starts from the beginning. It has to be
	// separate: all costs must be known before any route is looked up.
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		u8 pin = 0;
		(void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
		if (ioapic && pin) {
			pin--;
			int irq = pci_ioapic_irq(dev, pin);
			if (irq >= 0) {
				dev_printk(KERN_INFO, &dev->dev, "PCI->APIC IRQ transform: INT %c -> IRQ %d\n", 'A' + pin,
					   irq);
				dev->irq = (unsigned int)irq;
			}
		}
		// Passing 0 takes over only routes that exist already; picking a new IRQ is left until the
		// device is enabled.
		if (pin && !dev->irq)
			(void)pci_route_irq_from_table(dev, 0);
	}
	return 0;
}

// An ISA device's IRQ, so PCI links avoid it: ACPI's penalties when ACPI
// routes interrupts, the router's otherwise.
extern "C" void pci_note_isa_irq_use(int irq, int active)
{
	if (pci_irq_enable_hook == acpi_pci_irq_enable) {
		acpi_penalize_isa_irq(irq, active);
		return;
	}
	// An ISA device in use costs 1000, an inactive one 100, so PCI links go elsewhere first but
	// can still land here if nothing else fits.
	if (irq >= 0 && irq < 16)
		irq_penalty[irq] += active ? 1000 : 100;
}
