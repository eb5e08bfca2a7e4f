// The 8250 driver's PCI front end: serial and modem boards found by id
// (a board table says where their UARTs sit) or, for boards nobody
// listed, by class and BAR layout; each UART goes to the 8250 driver.
#include <quarn/serial_core.h>
#include <quarn/delay.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/serial.h>
#include <quarn/slab.h>
#include <asm/io.h>
#include <asm/ioremap.h>

namespace {

// Board flags: the first BAR in the low bits, then how ports are spread.
#define FL_BASE_MASK 0x0007
// Boards with this bit ignore uart_offset in pci_default_setup; port n sits at first_offset of BAR
// base + n.
#define FL_BASE_BARS 0x0008 // each port uses the next BAR
// The ports are registered with irq 0 in place of the device's interrupt.
#define FL_NOIRQ 0x0080
#define FL_REGION_SZ_CAP 0x0100 // the BAR's size caps the port count

// Fields are flags, port count, base baud, bytes between ports, register shift and first offset. A
// row's position is its identity: the last column of serial_pci_tbl is an index into this array,
// so a row put in the middle would shift the boards behind it. Row 0 is special, as
// pciserial_init_one takes index 0 to mean "guess the board". Row 60, for example, has two ports
// from BAR 2, 0x400 bytes apart, with registers 1 << 7 = 128 bytes apart.
constexpr struct pciserial_board pci_boards[] = {
	{0, 1, 115200, 8, 0, 0}, // 0
	{0, 1, 115200, 8, 0, 0}, // 1
	{0, 2, 115200, 8, 0, 0}, // 2
	{0, 4, 115200, 8, 0, 0}, // 3
	{0, 5, 115200, 8, 0, 0}, // 4
	{0, 8, 115200, 8, 0, 0}, // 5
	{0, 1, 921600, 8, 0, 0}, // 6
	{0, 2, 921600, 8, 0, 0}, // 7
	{0, 4, 921600, 8, 0, 0}, // 8
	{0, 2, 1130000, 8, 0, 0}, // 9
	{0, 4, 1152000, 8, 0, 0}, // 10
	{0, 2, 1843200, 8, 0, 0}, // 11
	{0, 4, 1843200, 8, 0, 0}, // 12
	{0, 2, 1843200, 0x200, 0, 0}, // 13
	{0, 4, 1843200, 0x200, 0, 0}, // 14
	{0, 8, 1843200, 0x200, 0, 0}, // 15
	{0x8, 1, 115200, 8, 0, 0}, // 16
	{0x8, 2, 115200, 8, 0, 0}, // 17
	{0x8, 8, 115200, 8, 0, 0}, // 18
	{0x8, 1, 460800, 8, 0, 0}, // 19
	{0x8, 2, 460800, 8, 0, 0}, // 20
	{0x8, 4, 460800, 8, 0, 0}, // 21
	{0x8, 1, 921600, 8, 0, 0}, // 22
	{0x8, 2, 921600, 8, 0, 0}, // 23
	{0x8, 4, 921600, 8, 0, 0}, // 24
	{0x8, 8, 921600, 8, 0, 0}, // 25
	{0x1, 1, 115200, 8, 0, 0}, // 26
	{0x1, 2, 115200, 8, 0, 0}, // 27
	{0x1, 4, 115200, 8, 0, 0}, // 28
	{0x1, 8, 115200, 8, 0, 0}, // 29
	{0x1, 1, 921600, 8, 0, 0}, // 30
	{0x1, 2, 921600, 8, 0, 0}, // 31
	{0x1, 4, 921600, 8, 0, 0}, // 32
	{0x1, 8, 921600, 8, 0, 0}, // 33
	{0x1, 2, 1250000, 8, 0, 0}, // 34
	{0x9, 1, 115200, 8, 0, 0}, // 35
	{0x9, 2, 921600, 8, 0, 0}, // 36
	{0x1, 1, 1382400, 8, 0, 0}, // 37
	{0x1, 2, 1382400, 8, 0, 0}, // 38
	{0x1, 4, 1382400, 8, 0, 0}, // 39
	{0x1, 8, 1382400, 8, 0, 0}, // 40
	{0x2, 1, 115200, 8, 0, 0}, // 41
	{0x2, 2, 115200, 8, 0, 0}, // 42
	{0x2, 4, 115200, 8, 0, 0}, // 43
	{0x2, 8, 115200, 8, 0, 0}, // 44
	{0x2, 1, 460800, 8, 0, 0}, // 45
	{0x2, 4, 460800, 8, 0, 0}, // 46
	{0x2, 8, 460800, 8, 0, 0}, // 47
	{0x2, 16, 460800, 8, 0, 0}, // 48
	{0x2, 1, 921600, 8, 0, 0}, // 49
	{0x2, 4, 921600, 8, 0, 0}, // 50
	{0x2, 8, 921600, 8, 0, 0}, // 51
	{0xa, 1, 115200, 8, 0, 0}, // 52
	{0xa, 2, 115200, 8, 0, 0}, // 53
	{0xa, 4, 115200, 8, 0, 0}, // 54
	{0xa, 2, 921600, 8, 0, 0}, // 55
	{0xa, 4, 921600, 8, 0, 0}, // 56
	{0x3, 2, 115200, 8, 0, 0}, // 57
	{0x3, 4, 115200, 8, 0, 0}, // 58
	{0x3, 8, 115200, 8, 0, 0}, // 59
	{0x2, 2, 921600, 0x400, 7, 0}, // 60
	{0xa, 2, 921600, 0x400, 7, 0}, // 61
	{0xa, 4, 921600, 0x400, 7, 0}, // 62
	{0x2, 4, 115200, 8, 0, 0}, // 63
	{0x2, 4, 921600, 0x20, 2, 0x3}, // 64
	{0x100, 32, 115200, 8, 0, 0}, // 65
	{0, 32, 921600, 0x20, 2, 0x10000}, // 66
	{0x80, 1, 458333, 8, 0, 0x20178}, // 67
	{0, 4, 921600, 0x40, 2, 0x200}, // 68
	{0, 6, 921600, 0x40, 2, 0x200}, // 69
	{0, 8, 921600, 0x40, 2, 0x200}, // 70
	{0, 8, 460800, 0x100, 4, 0}, // 71
	{0, 2, 921600, 0x200, 0, 0}, // 72
	{0, 4, 921600, 0x200, 0, 0}, // 73
	{0, 8, 921600, 0x200, 0, 0}, // 74
	{0, 1, 921600, 0x200, 0, 0}, // 75
	{0, 1, 8333333, 0, 0, 0}, // 76
};
// Catches a row added or dropped by accident, which would shift the indices in serial_pci_tbl. The
// highest valid index is 76.
static_assert(sizeof(pci_boards) / sizeof(pci_boards[0]) == 77);

// Byte and word registers of the boards' bridges.
inline void writeb(u8 v, volatile void *a) { *(volatile u8 *)a = v; }
inline u16 readw(const volatile void *a) { return *(const volatile u16 *)a; }
inline void writew(u16 v, volatile void *a) { *(volatile u16 *)a = v; }

// The end address is inclusive: 0xe000 to 0xe007 is 8 bytes. A BAR with both ends zero counts as
// absent and has length 0, so the size checks below refuse it.
u64 bar_len(struct pci_dev *dev, unsigned int bar)
{
	const struct resource *r = &dev->resource[bar];
	return r->start == 0 && r->end == 0 ? 0 : r->end - r->start + 1;
}

} // namespace

// State of one probed board, made by pciserial_init_ports and freed by pciserial_remove_ports. In
// between it hangs off the PCI device as driver data.
struct serial_private {
	struct pci_dev *dev;
	// Number of entries of line that hold a registered port; a port that failed to register is not
	// counted.
	unsigned int nr;
	// Mappings by BAR number, made when a port first needs them and shared by the ports in that
	// BAR. Null means not mapped.
	void *remapped_bar[6];
	const struct pci_serial_quirk *quirk;
	// Line numbers given by the 8250 driver, with room for as many ports as the board was expected
	// to have.
	int line[];
};

// Special handling for boards matched by id, where PCI_ANY_ID matches everything. init runs before
// the ports are set up: a negative result fails the board, a positive one replaces the table's
// port count, and 0 keeps it. setup fills in the address of port idx, and a non-zero result ends
// the port loop. exit undoes init. init and exit may be null; setup may not, since it is called
// without a test.
struct pci_serial_quirk {
	u32 vendor, device, subvendor, subdevice;
	int (*init)(struct pci_dev *dev);
	int (*setup)(struct serial_private *priv, const struct pciserial_board *board, struct uart_port *port, int idx);
	void (*exit)(struct pci_dev *dev);
};

namespace {

// Places the port in BAR bar at offset. The BAR's size is the device's
// word, so a port that would lie outside it is refused.
int setup_port(struct serial_private *priv, struct uart_port *port, unsigned int bar, unsigned int offset,
	       unsigned int regshift)
{
	struct pci_dev *dev = priv->dev;
	// Some setup routines add the port index to the BAR number, so a large index can run past the
	// six BARs. This must come before resource and remapped_bar are indexed.
	if (bar > 5)
		return -EINVAL;
	const struct resource *r = &dev->resource[bar];
	// A port takes eight registers of 1 << regshift bytes. With a shift of 7 that is 0x400 bytes,
	// so a port at offset 0x400 needs a BAR of at least 0x800. The sum is done in 64 bits so that
	// a large offset cannot wrap around and pass.
	if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)) || (u64)offset + (8u << regshift) > bar_len(dev, bar))
		return -EINVAL;
	if (r->flags & IORESOURCE_MEM) {
		// The whole BAR is mapped, not just this port's part, so that later ports in it can reuse
		// the mapping. pciserial_remove_ports unmaps it.
		if (!priv->remapped_bar[bar])
			priv->remapped_bar[bar] = ioremap_nocache(r->start, bar_len(dev, bar));
		if (!priv->remapped_bar[bar])
			return -ENOMEM;
		port->iotype = UPIO_MEM;
		// The caller reuses one uart_port record for the whole board, so both branches set all the
		// address fields; otherwise a port could inherit a value from the one before it.
		port->iobase = 0;
		port->mapbase = r->start + offset;
		port->membase = (unsigned char *)priv->remapped_bar[bar] + offset;
		port->regshift = (unsigned char)regshift;
	} else {
		port->iotype = UPIO_PORT;
		port->iobase = r->start + offset;
		port->mapbase = 0;
		port->membase = nullptr;
		// Registers in I/O space are used one byte apart, whatever shift the board's row gives.
		port->regshift = 0;
	}
	return 0;
}

int pci_default_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_port *port,
		      int idx)
{
	// Two layouts. Row 36 (flags 0x9) moves on by BAR, so port 1 is in BAR 2 at offset 0. Row 66
	// stays in BAR 0, so port 3 is at 0x10000 + 3 * 0x20 = 0x10060.
	unsigned int bar = board->flags & FL_BASE_MASK, offset = board->first_offset;
	if (board->flags & FL_BASE_BARS)
		bar += idx;
	else
		offset += idx * board->uart_offset;
	// The test on bar keeps bar_len within the resource array, because setup_port checks the
	// number only later.
	if (board->flags & FL_REGION_SZ_CAP && bar <= 5) {
		u64 len = bar_len(priv->dev, bar);
		// Whole ports that fit behind first_offset, at 8 << reg_shift bytes a port. With row 65 a
		// 64-byte BAR holds 64 >> 3 = 8 ports, so index 8 returns 1 and the port loop stops there,
		// although the row allows 32. The comparison keeps the subtraction from going below zero.
		u64 maxnr = len > board->first_offset ? (len - board->first_offset) >> (board->reg_shift + 3) : 0;
		if ((u64)idx >= maxnr)
			return 1;
	}
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

// These chips' transmitters raise no interrupt when enabled.
int skip_tx_en_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_port *port,
		     int idx)
{
	struct pci_dev *dev = priv->dev;
	// Must be set before this routine returns, as the caller registers the port straight
	// afterwards.
	port->flags |= UPF_NO_TXEN_TEST;
	printk(KERN_DEBUG "serial8250: skipping TxEn test for device [%04x:%04x] subsystem [%04x:%04x]\n", dev->vendor,
	       dev->device, dev->subsystem_vendor, dev->subsystem_device);
	return pci_default_setup(priv, board, port, idx);
}

// Two ports to a BAR.
int addidata_apci7800_setup(struct serial_private *priv, const struct pciserial_board *board,
			    struct uart_port *port, int idx)
{
	unsigned int bar = board->flags & FL_BASE_MASK, offset = board->first_offset;
	// Ports 0 to 5 go in pairs to the first three BARs, and those from 6 on to the fourth. With
	// row 29 (first BAR 1, 8 bytes apart) port 5 is the second of pair 2, at BAR 3 offset 8, and
	// port 7 is at BAR 4 offset 8.
	int pair = idx < 6 ? idx / 2 : 3;
	bar += pair;
	offset += (idx - 2 * pair) * board->uart_offset;
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

// The first four ports a BAR each, the rest in BAR 4.
int afavlab_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_port *port, int idx)
{
	unsigned int bar = board->flags & FL_BASE_MASK, offset = board->first_offset;
	if (idx < 4)
		bar += idx;
	else {
		bar = 4;
		// Port 5 is the second one here, so it gets offset 8 when ports are 8 bytes apart.
		offset += (idx - 4) * board->uart_offset;
	}
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

// Some of these boards leave holes among their UARTs.
int pci_hp_diva_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_port *port,
		      int idx)
{
	unsigned int offset = board->first_offset, bar = board->flags & FL_BASE_MASK;
	// Turns the port number into a slot number that skips the holes. With subsystem 0x104b, ports
	// 0 to 3 use slots 0, 1, 2 and 4. With 0x1282, ports 0 to 2 use slots 0, 2 and 4: port 1 is
	// moved once, port 2 twice.
	switch (priv->dev->subsystem_device) {
	case 0x104b:
		if (idx == 3)
			idx++;
		break;
	case 0x1282:
		if (idx > 0)
			idx++;
		if (idx > 2)
			idx++;
		break;
	}
	// Tests the slot, not the port number, so it has to follow the switch. Slots above 2 start
	// from 0x18 in place of first_offset: with ports 8 bytes apart, slot 4 is at 0x18 + 4 * 8 =
	// 0x38.
	if (idx > 2)
		offset = 0x18;
	offset += idx * board->uart_offset;
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

int sbs_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_port *port, int idx)
{
	unsigned int offset = board->first_offset;
	if (idx >= 8)
		return 1;
	// The second group of four starts 0xc00 further on. With row 71 (0x100 apart) port 3 is at
	// 0x300 and port 4 at 0x400 + 0xc00 = 0x1000.
	offset += idx * board->uart_offset + (idx >= 4 ? 0xc00 : 0);
	return setup_port(priv, port, 0, offset, board->reg_shift);
}

int pci_siig_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_port *port, int idx)
{
	// The row supplies the first BAR; its offsets and register shift are not used. Ports 0 to 3
	// have a BAR each, and later ones share BAR 4, 8 bytes apart, so port 5 is at offset 8.
	unsigned int bar = (board->flags & FL_BASE_MASK) + idx, offset = 0;
	if (idx > 3) {
		bar = 4;
		offset = (idx - 4) * 8;
	}
	return setup_port(priv, port, bar, offset, 0);
}

int titan_400l_800l_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_port *port,
			  int idx)
{
	// Ports 0 and 1 sit in BARs 1 and 2, the rest together in BAR 4. These numbers are fixed, so
	// the BAR in the row's flags has no effect. With ports 8 bytes apart, port 7 is at BAR 4
	// offset 40.
	unsigned int bar, offset = board->first_offset;
	if (idx < 2)
		bar = 1 + idx;
	else {
		bar = 4;
		offset += (idx - 2) * board->uart_offset;
	}
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

int pci_timedia_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_port *port,
		      int idx)
{
	unsigned int bar = 0, offset = board->first_offset;
	// Ports 0 and 1 share BAR 0, ports 2 and 3 share BAR 1, and ports 4 to 7 have BARs 2 to 5 to
	// themselves.
	switch (idx) {
	case 0:
	case 2:
		bar = idx / 2;
		break;
	case 1:
	case 3:
		bar = idx / 2;
		offset += board->uart_offset;
		break;
	default:
		bar = idx - 2;
		break;
	}
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

// Port counts by subsystem device; 0 keeps the board's.
int pci_hp_diva_init(struct pci_dev *dev)
{
	switch (dev->subsystem_device) {
	case 0x1049:
	case 0x1223:
	case 0x1226:
	case 0x1282:
		return 3;
	case 0x104a:
		return 2;
	case 0x104b:
		return 4;
	case 0x1227:
	case 0x132a:
		return 1;
	}
	return 0;
}

// The i960 bridge answers only with its local firmware running.
int pci_inteli960ni_init(struct pci_dev *dev)
{
	// Subsystem devices without this bit are turned down, which makes the probe fail with no ports
	// registered.
	if (!(dev->subsystem_device & 0x1000))
		return -ENODEV;
	u32 oldval = 0;
	(void)pci_read_config_dword(dev, 0x44, &oldval);
	if (oldval == 0x00001000L) {
		printk(KERN_DEBUG "Local i960 firmware missing");
		return -ENODEV;
	}
	return 0;
}

// The ITE887x decodes its UARTs through an I/O window the driver places.
int pci_ite887x_init(struct pci_dev *dev)
{
	static constexpr u16 inta_addr[] = {0x2a0, 0x2c0, 0x220, 0x240, 0x1e0, 0x200, 0x280};
	struct resource *iobase = nullptr;
	for (u16 base : inta_addr) {
		// Tries the candidate windows in turn, passing over those already claimed. The region is
		// claimed before the chip is told to decode it, so that another driver's ports are not
		// overlaid.
		iobase = request_region(base, 32, "ite887x");
		if (!iobase)
			continue;
		(void)pci_write_config_dword(dev, 0x60, 0xe5000000u | base);
		(void)pci_write_config_dword(dev, 0x78, base);
		// Reading 0xff means that nothing answers at this address, so the claim is dropped and the
		// next candidate tried. Leaving the loop here keeps the region claimed.
		if (inb(base) != 0xff)
			break;
		release_region(base, 32);
		iobase = nullptr;
	}
	if (!iobase) {
		printk(KERN_ERR "ite887x: could not find iobase\n");
		return -ENODEV;
	}
	u16 base = (u16)iobase->start;
	int ret;
	// The low four bits tell the variants apart and so give the number of UARTs. An unknown
	// variant fails the probe.
	switch (inb(base + 0x18) & 0x0f) {
	case 0x2:
	case 0xa:
		ret = 0;
		break;
	case 0x6:
		ret = 1;
		break;
	case 0x8:
	case 0xe:
		ret = 2;
		break;
	default:
		dev_printk(KERN_WARNING, &dev->dev, "Unknown ITE887x\n");
		ret = -ENODEV;
	}
	for (int i = 0; i < ret; i++) {
		u32 ioport = 0, uartbar = 0, miscr = 0;
		(void)pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + 4 * i, &ioport);
		ioport &= 0x0000ff00;
		(void)pci_write_config_dword(dev, 0x64 + 4 * i, 0xe3000000u | ioport);
		(void)pci_read_config_dword(dev, 0x7c, &uartbar);
		// The register holds 16 bits for each UART. For i = 1 the upper half is cleared and
		// refilled, so an address of 0xd400 goes in as 0xd4000000 and the lower half is kept.
		uartbar &= ~(0xffffu << (16 * i));
		uartbar |= ioport << (16 * i);
		(void)pci_write_config_dword(dev, 0x7c, uartbar);
		(void)pci_read_config_dword(dev, 0x9c, &miscr);
		// For UART 0 this clears bits 12 to 15 and sets bit 23; for UART 1 it clears bits 8 to 11
		// and sets bit 22.
		miscr &= ~(0xfu << (12 - 4 * i));
		miscr |= 1u << (23 - i);
		(void)pci_write_config_dword(dev, 0x9c, miscr);
	}
	if (ret <= 0)
		release_region(base, 32);
	return ret;
}

void pci_ite887x_exit(struct pci_dev *dev)
{
	u32 ioport = 0;
	(void)pci_read_config_dword(dev, 0x60, &ioport);
	release_region(ioport & 0x0000ff00, 32);
}

// Only prints; the caller decides what follows. pci_plx9050_init carries on after it, while
// pci_siig_init gives up.
void moan_device(const char *str, struct pci_dev *dev)
{
	printk(KERN_WARNING "%s: %s\n"
	       KERN_WARNING "Please send the output of lspci -vv, this\n"
	       KERN_WARNING "message (0x%04x,0x%04x,0x%04x,0x%04x), the\n"
	       KERN_WARNING "manufacturer and name of serial board or\n"
	       KERN_WARNING "modem board to the kernel's maintainers.\n",
	       pci_name(dev), str, dev->vendor, dev->device, dev->subsystem_vendor, dev->subsystem_device);
}

// The PLX 9050 bridge gates the UARTs' interrupts (register 0x4c of BAR 0).
int pci_plx9050_init(struct pci_dev *dev)
{
	// Not fatal: returning 0 lets the ports be set up with the row's count, but the bridge's
	// interrupt register is left alone.
	if (!(dev->resource[0].flags & IORESOURCE_MEM)) {
		moan_device("no memory in bar 0", dev);
		return 0;
	}
	// The tests run from general to particular and the last match wins, so 0x10b5:0x106a ends up
	// with 0x5b.
	u32 irq_config = 0x41;
	if (dev->vendor == 0x14d4 || dev->subsystem_vendor == 0xd84d)
		irq_config = 0x43;
	if (dev->vendor == 0x10b5 && dev->device == 0x106a)
		irq_config = 0x5b;
	if (bar_len(dev, 0) < 0x80)
		return -ENODEV;
	void *p = ioremap_nocache(dev->resource[0].start, 0x80);
	if (!p)
		return -ENOMEM;
	// The read that follows pushes the posted write out to the bridge before the mapping goes
	// away. The mapping is temporary and separate from those kept in remapped_bar.
	writel(irq_config, (u8 *)p + 0x4c);
	(void)readl((u8 *)p + 0x4c);
	iounmap(p);
	return 0;
}

void pci_plx9050_exit(struct pci_dev *dev)
{
	// The same conditions as in pci_plx9050_init, so a board whose register was not written there
	// is not touched here.
	if (!(dev->resource[0].flags & IORESOURCE_MEM) || bar_len(dev, 0) < 0x80)
		return;
	void *p = ioremap_nocache(dev->resource[0].start, 0x80);
	if (p) {
		writel(0, (u8 *)p + 0x4c);
		(void)readl((u8 *)p + 0x4c);
		iounmap(p);
	}
}

// The board's control byte at 0x500 of BAR 0: reset, then interrupts on.
#define SBS_CONTROL 0x500
int sbs_init(struct pci_dev *dev)
{
	// The control byte is at offset 0x500 itself, so the BAR must be at least 0x501 bytes long.
	if (!(dev->resource[0].flags & IORESOURCE_MEM) || bar_len(dev, 0) <= SBS_CONTROL)
		return -ENOMEM;
	auto *p = (u8 *)ioremap_nocache(dev->resource[0].start, bar_len(dev, 0));
	if (!p)
		return -ENOMEM;
	// The reset bit is held for 50 microseconds and released before interrupts are switched on by
	// a separate write.
	writeb(0x10, p + SBS_CONTROL);
	udelay(50);
	writeb(0, p + SBS_CONTROL);
	writeb(0x04, p + SBS_CONTROL);
	iounmap(p);
	return 0;
}

void sbs_exit(struct pci_dev *dev)
{
	if (!(dev->resource[0].flags & IORESOURCE_MEM) || bar_len(dev, 0) <= SBS_CONTROL)
		return;
	auto *p = (u8 *)ioremap_nocache(dev->resource[0].start, bar_len(dev, 0));
	if (p) {
		writeb(0, p + SBS_CONTROL);
		iounmap(p);
	}
}

int pci_siig10x_init(struct pci_dev *dev)
{
	u16 data;
	// Picks the one bit to clear for each family: bit 5 for 0x1000 to 0x1007, bit 11 for 0x1030 to
	// 0x1037, and bit 2 for the others.
	switch (dev->device & 0xfff8) {
	case 0x1000:
		data = 0xffdf;
		break;
	case 0x1030:
		data = 0xf7ff;
		break;
	default:
		data = 0xfffb;
		break;
	}
	if (!(dev->resource[0].flags & IORESOURCE_MEM) || bar_len(dev, 0) < 0x80)
		return -ENOMEM;
	auto *p = (u8 *)ioremap_nocache(dev->resource[0].start, 0x80);
	if (!p)
		return -ENOMEM;
	// Changes one bit and keeps the rest of the register. The read afterwards makes sure the write
	// has reached the board before it is unmapped.
	writew((u16)(readw(p + 0x28) & data), p + 0x28);
	(void)readw(p + 0x28);
	iounmap(p);
	return 0;
}

int pci_siig20x_init(struct pci_dev *dev)
{
	u8 data = 0;
	(void)pci_read_config_byte(dev, 0x6f, &data);
	(void)pci_write_config_byte(dev, 0x6f, data & 0xef);
	// Both registers have bit 4 cleared. The second is changed only for devices 0x2030 to 0x2033
	// and 0x2060 to 0x2063.
	if ((dev->device & 0xfffc) == 0x2030 || (dev->device & 0xfffc) == 0x2060) {
		(void)pci_read_config_byte(dev, 0x73, &data);
		(void)pci_write_config_byte(dev, 0x73, data & 0xef);
	}
	return 0;
}

int pci_siig_init(struct pci_dev *dev)
{
	// The high byte of the device id selects the generation, and each has its own place for the
	// setting. Other ids are reported and refused.
	unsigned int type = dev->device & 0xff00;
	if (type == 0x1000)
		return pci_siig10x_init(dev);
	if (type == 0x2000)
		return pci_siig20x_init(dev);
	moan_device("Unknown SIIG card", dev);
	return -ENODEV;
}

int pci_timedia_init(struct pci_dev *dev)
{
	// Lists of subsystem devices by port count. Unused places in ids are zero, which the search
	// skips so that a subsystem device of 0 does not match the padding.
	static constexpr struct {
		int ports;
		u16 ids[32];
	} counts[] = {
		{1, {0x4025, 0x4027, 0x4028, 0x5025, 0x5027}},
		{2, {0x0002, 0x4036, 0x4037, 0x4038, 0x4078, 0x4079, 0x4085, 0x4088, 0x4089, 0x5037, 0x5078, 0x5079,
		     0x5085, 0x6079, 0x7079, 0x8079, 0x8137, 0x8138, 0x8237, 0x8238, 0x9079, 0x9137, 0x9138, 0x9237,
		     0x9238, 0xa079, 0xb079, 0xc079, 0xd079}},
		{4, {0x4055, 0x4056, 0x4095, 0x4096, 0x5056, 0x8156, 0x8157, 0x8256, 0x8257, 0x9056, 0x9156, 0x9157,
		     0x9158, 0x9159, 0x9256, 0x9257, 0xa056, 0xa157, 0xa158, 0xa159, 0xb056, 0xb157}},
		{8, {0x4065, 0x4066, 0x5065, 0x5066, 0x8166, 0x9066, 0x9166, 0x9167, 0x9168, 0xa066, 0xa167, 0xa168}},
	};
	for (auto &c : counts)
		for (u16 id : c.ids)
			if (id && id == dev->subsystem_device)
				return c.ports;
	// Not listed: the port count of the board's row stands.
	return 0;
}

// The part needs time after power-up before its UARTs answer.
int pci_xircom_init(struct pci_dev *dev)
{
	// pciserial_init_ports calls this before it registers a port, and pciserial_resume_ports calls
	// it again before the ports wake.
	msleep(100);
	return 0;
}

// The low nibble of the subsystem device counts the serial ports.
int pci_netmos_init(struct pci_dev *dev)
{
	// Tested first because the low nibble of 0x0299 would mean nine ports. Returning 0 keeps the
	// count of its row, which is 2.
	if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299)
		return 0;
	// A subsystem device of 0x0012 gives two ports. A nibble of 0 means no serial port, and the
	// probe fails.
	int num_serial = dev->subsystem_device & 0x0f;
	return num_serial ? num_serial : -ENODEV;
}

#define ANY PCI_ANY_ID
// Searched from the top, and the first match wins, so a particular row must stand above a broader
// one: 0x1409:0x7168 comes before the row for the rest of vendor 0x1409. The last row matches
// everything and gives unlisted boards pci_default_setup; a row put after it would not be reached.
constexpr struct pci_serial_quirk pci_serial_quirks[] = {
	{0x10e8, 0x818e, ANY, ANY, nullptr, addidata_apci7800_setup, nullptr},
	{0x14db, ANY, ANY, ANY, nullptr, afavlab_setup, nullptr},
	{0x103c, 0x1048, ANY, ANY, pci_hp_diva_init, pci_hp_diva_setup, nullptr},
	{0x8086, 0x1960, 0xe4bf, ANY, pci_inteli960ni_init, pci_default_setup, nullptr},
	{0x8086, 0x1062, ANY, ANY, nullptr, skip_tx_en_setup, nullptr},
	{0x8086, 0x108f, ANY, ANY, nullptr, skip_tx_en_setup, nullptr},
	{0x8086, 0x1085, ANY, ANY, nullptr, skip_tx_en_setup, nullptr},
	{0x1283, 0x8872, ANY, ANY, pci_ite887x_init, pci_default_setup, pci_ite887x_exit},
	{0x14d4, 0x0400, ANY, ANY, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
	{0x14d4, 0x0402, ANY, ANY, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
	{0x10b5, 0x9030, 0x155f, ANY, nullptr, pci_default_setup, nullptr},
	{0x10b5, 0x9050, 0xd84d, 0x4055, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
	{0x10b5, 0x9050, 0x11a9, 0x5334, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
	{0x10b5, 0x9050, 0x10b5, 0x1584, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
	{0x10b5, 0x106a, 0x10b5, 0x106a, pci_plx9050_init, pci_default_setup, pci_plx9050_exit},
	{0x124b, 0x0001, 0x124b, 0x0108, sbs_init, sbs_setup, sbs_exit},
	{0x124b, 0x0001, 0x124b, 0x0208, sbs_init, sbs_setup, sbs_exit},
	{0x124b, 0x0001, 0x124b, 0x0308, sbs_init, sbs_setup, sbs_exit},
	{0x124b, 0x0001, 0x124b, 0x0408, sbs_init, sbs_setup, sbs_exit},
	{0x131f, ANY, ANY, ANY, pci_siig_init, pci_siig_setup, nullptr},
	{0x14d2, 0x8040, ANY, ANY, nullptr, titan_400l_800l_setup, nullptr},
	{0x14d2, 0x8080, ANY, ANY, nullptr, titan_400l_800l_setup, nullptr},
	{0x1409, 0x7168, 0x1409, ANY, pci_timedia_init, pci_timedia_setup, nullptr},
	{0x1409, ANY, ANY, ANY, nullptr, pci_timedia_setup, nullptr},
	{0x115d, 0x0103, ANY, ANY, pci_xircom_init, pci_default_setup, nullptr},
	{0x9710, ANY, ANY, ANY, pci_netmos_init, pci_default_setup, nullptr},
	{ANY, ANY, ANY, ANY, nullptr, pci_default_setup, nullptr},
};
static_assert(sizeof(pci_serial_quirks) / sizeof(pci_serial_quirks[0]) == 27);

bool quirk_id_matches(u32 quirk_id, u32 dev_id) { return quirk_id == PCI_ANY_ID || quirk_id == dev_id; }

const struct pci_serial_quirk *find_quirk(struct pci_dev *dev)
{
	for (const auto &q : pci_serial_quirks)
		if (quirk_id_matches(q.vendor, dev->vendor) && quirk_id_matches(q.device, dev->device) &&
		    quirk_id_matches(q.subvendor, dev->subsystem_vendor) &&
		    quirk_id_matches(q.subdevice, dev->subsystem_device))
			return &q;
	return &pci_serial_quirks[sizeof(pci_serial_quirks) / sizeof(pci_serial_quirks[0]) - 1];
}

} // namespace

// A board nobody listed: one I/O BAR holds all its UARTs 8 bytes apart,
// or consecutive 8-byte I/O BARs hold one each.
extern "C" int serial_pci_guess_board(struct pci_dev *dev, struct pciserial_board *board)
{
	// The class code holds the class in its upper bytes and the programming interface in the low
	// one: 0x070002 is serial class 0x0700 with interface 2. Class 0x0703 is a modem.
	unsigned int cls = dev->class_code >> 8;
	if ((cls != 0x0700 && cls != 0x0703) || (dev->class_code & 0xff) > 6)
		return -ENODEV;
	// A soft modem: no UART behind it.
	if (dev->vendor == 0x10b9 && dev->device == 0x5457)
		return -ENODEV;
	int num_iomem = 0, num_port = 0, first_port = -1;
	for (int i = 0; i < 6; i++) {
		if (dev->resource[i].flags & IORESOURCE_IO) {
			num_port++;
			if (first_port == -1)
				first_port = i;
		}
		if (dev->resource[i].flags & IORESOURCE_MEM)
			num_iomem++;
	}
	// A second memory BAR or a second I/O BAR rules this layout out.
	if (num_iomem <= 1 && num_port == 1) {
		board->flags = (unsigned int)first_port;
		// A 32-byte BAR gives four ports. Only flags and num_ports are set here; speed and spacing
		// stay as the caller filled them in.
		board->num_ports = (unsigned int)(bar_len(dev, (unsigned int)first_port) / 8);
		return 0;
	}
	first_port = -1;
	num_port = 0;
	// Looks for a run without gaps: a BAR counts only if it directly follows those already
	// counted. With 8-byte I/O BARs at 1, 2 and 3 the result is first BAR 1 and three ports. After
	// a gap the run cannot grow again.
	for (int i = 0; i < 6; i++)
		if ((dev->resource[i].flags & IORESOURCE_IO) && bar_len(dev, (unsigned int)i) == 8 &&
		    (first_port == -1 || first_port + num_port == i)) {
			num_port++;
			if (first_port == -1)
				first_port = i;
		}
	if (num_port > 1) {
		board->flags = (unsigned int)first_port | FL_BASE_BARS;
		board->num_ports = (unsigned int)num_port;
		return 0;
	}
	return -ENODEV;
}

extern "C" struct serial_private *pciserial_init_ports(struct pci_dev *dev, const struct pciserial_board *board)
{
	// The quirk's init comes first, because its result may change the port count that the
	// allocation below depends on.
	const struct pci_serial_quirk *quirk = find_quirk(dev);
	unsigned int nr_ports = board->num_ports;
	if (quirk->init) {
		int rc = quirk->init(dev);
		if (rc < 0)
			return (struct serial_private *)ERR_PTR(rc);
		if (rc)
			nr_ports = (unsigned int)rc;
	}
	// The zeroed memory matters: setup_port takes a null remapped_bar entry to mean that the BAR
	// is not mapped yet.
	auto *priv = (struct serial_private *)kzalloc(sizeof(struct serial_private) + sizeof(int) * nr_ports,
						      GFP_KERNEL);
	if (!priv) {
		// init succeeded, so what it set up on the board has to be undone.
		if (quirk->exit)
			quirk->exit(dev);
		return (struct serial_private *)ERR_PTR(-ENOMEM);
	}
	priv->dev = dev;
	priv->quirk = quirk;

	// One record serves for all ports: the common fields are set once, and the quirk's setup
	// changes the address before each registration.
	struct uart_port serial_port = {};
	serial_port.flags = UPF_SKIP_TEST | UPF_BOOT_AUTOCONF | UPF_SHARE_IRQ;
	// The chip divides its clock by 16, so a base speed of 115200 means a clock of 1843200 Hz.
	serial_port.uartclk = board->base_baud * 16;
	serial_port.irq = (board->flags & FL_NOIRQ) ? 0 : dev->irq;
	serial_port.dev = &dev->dev;
	unsigned int i;
	for (i = 0; i < nr_ports; i++) {
		// Non-zero ends the loop without failing the board, whether it is an error or the plain
		// "no more ports" of pci_default_setup and sbs_setup.
		if (quirk->setup(priv, board, &serial_port, (int)i))
			break;
		priv->line[i] = serial8250_register_port(&serial_port);
		if (priv->line[i] < 0) {
			printk(KERN_WARNING "Couldn't register serial port %s: %d\n", pci_name(dev), priv->line[i]);
			break;
		}
	}
	// The port at which the loop broke off is left out, so removal and suspend see registered
	// lines only. The count may be 0, and the record is still returned.
	priv->nr = i;
	return priv;
}
EXPORT_SYMBOL(pciserial_init_ports);

// Takes the board down in the reverse order of its set-up and frees priv, which the caller must
// not use afterwards.
extern "C" void pciserial_remove_ports(struct serial_private *priv)
{
	for (unsigned int i = 0; i < priv->nr; i++)
		serial8250_unregister_port(priv->line[i]);
	// The mappings may go only once the ports are unregistered, as the 8250 driver reaches the
	// registers through them.
	for (void *&m : priv->remapped_bar) {
		if (m)
			iounmap(m);
		m = nullptr;
	}
	// Needs priv->dev and priv->quirk, so it comes before the free. By now no port depends on the
	// interrupts that sbs_exit or pci_plx9050_exit turns off.
	if (priv->quirk->exit)
		priv->quirk->exit(priv->dev);
	kfree(priv);
}
EXPORT_SYMBOL(pciserial_remove_ports);

extern "C" void pciserial_suspend_ports(struct serial_private *priv)
{
	for (unsigned int i = 0; i < priv->nr; i++)
		if (priv->line[i] >= 0)
			serial8250_suspend_port(priv->line[i]);
}
EXPORT_SYMBOL(pciserial_suspend_ports);

extern "C" void pciserial_resume_ports(struct serial_private *priv)
{
	// The board's own set-up is lost with its power.
	if (priv->quirk->init)
		(void)priv->quirk->init(priv->dev);
	// Follows init because sbs_init, for one, resets the board, which must not happen to ports
	// already running again.
	for (unsigned int i = 0; i < priv->nr; i++)
		if (priv->line[i] >= 0)
			serial8250_resume_port(priv->line[i]);
}
EXPORT_SYMBOL(pciserial_resume_ports);

extern "C" int pciserial_init_one(struct pci_dev *dev, const struct pci_id_entry *ent)
{
	constexpr unsigned long nr_boards = sizeof(pci_boards) / sizeof(pci_boards[0]);
	// Keeps the index inside pci_boards; 76 is the last one accepted.
	if (ent->driver_data >= nr_boards) {
		printk(KERN_ERR "pci_init_one: invalid driver_data: %ld\n", (long)ent->driver_data);
		return -EINVAL;
	}
	const struct pciserial_board *board = &pci_boards[ent->driver_data];
	if (int rc = pci_enable_device(dev); rc)
		return rc;
	// Row 0 supplies what a guess leaves open: 115200 baud, ports 8 bytes apart and no register
	// shift.
	struct pciserial_board tmp = pci_boards[0];
	int rc = serial_pci_guess_board(dev, &tmp);
	// Index 0 marks the class rows at the end of serial_pci_tbl. For them the guess is the only
	// description of the board, so its failure fails the probe. tmp may be a local because
	// pciserial_init_ports keeps no pointer to the board.
	if (ent->driver_data == 0) {
		if (rc) {
			pci_disable_device(dev);
			return rc;
		}
		board = &tmp;
	} else if (rc == 0 && tmp.num_ports == board->num_ports && tmp.base_baud == board->base_baud &&
		   tmp.uart_offset == board->uart_offset && tmp.reg_shift == board->reg_shift &&
		   tmp.first_offset == board->first_offset) {
		// The guess came to the same values as the row, so the row may not be needed. This is just
		// a message; the listed board is still used.
		moan_device("Redundant entry in serial pci_table.", dev);
	}
	struct serial_private *priv = pciserial_init_ports(dev, board);
	if (IS_ERR(priv)) {
		pci_disable_device(dev);
		return (int)PTR_ERR(priv);
	}
	// The remove, suspend and resume routines find the board through this pointer.
	dev_set_drvdata(&dev->dev, priv);
	return 0;
}

extern "C" void pciserial_remove_one(struct pci_dev *dev)
{
	auto *priv = (struct serial_private *)dev_get_drvdata(&dev->dev);
	dev_set_drvdata(&dev->dev, nullptr);
	if (priv)
		pciserial_remove_ports(priv);
	// Comes last because the quirk's exit may still write to the board's registers.
	pci_disable_device(dev);
}

extern "C" int pciserial_suspend_one(struct pci_dev *dev, pm_message_t state)
{
	auto *priv = (struct serial_private *)dev_get_drvdata(&dev->dev);
	// The ports are suspended while the device still has power and its registers answer. Then the
	// configuration is saved, and the power state is lowered last.
	if (priv)
		pciserial_suspend_ports(priv);
	(void)pci_save_state(dev);
	(void)pci_set_power_state(dev, pci_choose_state(dev, state));
	return 0;
}

// Re-enabling redoes the first enable's work without counting a second one.
extern "C" int pciserial_resume_one(struct pci_dev *dev)
{
	auto *priv = (struct serial_private *)dev_get_drvdata(&dev->dev);
	(void)pci_set_power_state(dev, PCI_D0);
	(void)pci_restore_state(dev);
	int err = 0;
	// Power and configuration are back at this point, and the device must be enabled before the
	// ports' registers are used. If that fails, the ports stay suspended and the error is
	// returned.
	if (priv) {
		err = pci_reenable_device(dev);
		if (!err)
			pciserial_resume_ports(priv);
	}
	return err;
}

// Columns are vendor, device, subsystem vendor and device, class, class mask and the index into
// pci_boards. Particular rows stand above general ones: 0x13a8:0x0152 with subsystem 0x1014:0x03d4
// gets row 75 with one port, while the later catch-all for that device gets row 72 with two. The
// class rows near the end carry index 0, and their mask 0xffff00 leaves the programming interface
// out of the match. The empty row ends the table.
extern "C" const struct pci_id_entry serial_pci_tbl[] = {
	{0x13fe, 0x3620, 0x3620, 0x0001, 0, 0, 51},
	{0x11b0, 0x0001, 0x12c4, 0x0001, 0, 0, 40},
	{0x11b0, 0x0001, 0x12c4, 0x0002, 0, 0, 39},
	{0x11b0, 0x0001, 0x12c4, 0x0003, 0, 0, 38},
	{0x11b0, 0x0002, 0x12c4, 0x0001, 0, 0, 40},
	{0x11b0, 0x0002, 0x12c4, 0x0002, 0, 0, 39},
	{0x11b0, 0x0002, 0x12c4, 0x0003, 0, 0, 38},
	{0x11b0, 0x0002, 0x12c4, 0x0004, 0, 0, 33},
	{0x11b0, 0x0002, 0x12c4, 0x0005, 0, 0, 33},
	{0x11b0, 0x0002, 0x12c4, 0x0006, 0, 0, 32},
	{0x11b0, 0x0002, 0x12c4, 0x0007, 0, 0, 32},
	{0x11b0, 0x0002, 0x12c4, 0x0008, 0, 0, 31},
	{0x11b0, 0x0002, 0x12c4, 0x0009, 0, 0, 33},
	{0x11b0, 0x0002, 0x12c4, 0x000a, 0, 0, 33},
	{0x11b0, 0x0002, 0x12c4, 0x000b, 0, 0, 32},
	{0x11b0, 0x0002, 0x12c4, 0x000c, 0, 0, 34},
	{0x1415, 0x9501, 0x12c4, 0x0201, 0, 0, 11},
	{0x1415, 0x9501, 0x12c4, 0x0202, 0, 0, 12},
	{0x1415, 0x9501, 0x14db, 0x2150, 0, 0, 10},
	{0x13a8, 0x0152, 0x12c4, 0x0300, 0, 0, 13},
	{0x13a8, 0x0154, 0x12c4, 0x0301, 0, 0, 14},
	{0x13a8, 0x0158, 0x12c4, 0x0302, 0, 0, 15},
	{0x13a8, 0x0152, 0x12c4, 0x0310, 0, 0, 13},
	{0x13a8, 0x0154, 0x12c4, 0x0311, 0, 0, 14},
	{0x13a8, 0x0158, 0x12c4, 0x0312, 0, 0, 15},
	{0x13a8, 0x0152, 0x12c4, 0x0320, 0, 0, 13},
	{0x13a8, 0x0154, 0x12c4, 0x0321, 0, 0, 14},
	{0x13a8, 0x0158, 0x12c4, 0x0322, 0, 0, 15},
	{0x13a8, 0x0152, 0x12c4, 0x0330, 0, 0, 13},
	{0x13a8, 0x0154, 0x12c4, 0x0331, 0, 0, 14},
	{0x13a8, 0x0158, 0x12c4, 0x0332, 0, 0, 15},
	{0x13a8, 0x0152, 0x1014, 0x03d4, 0, 0, 75},
	{0x135e, 0x7101, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 52},
	{0x135e, 0x7201, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 53},
	{0x135e, 0x7402, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 54},
	{0x135e, 0x7202, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 53},
	{0x135e, 0x7401, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 54},
	{0x135e, 0x7801, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 44},
	{0x135e, 0x7803, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 47},
	{0x135e, 0x7804, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 44},
	{0x10b5, 0xa001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 53},
	{0x10b5, 0x1103, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 55},
	{0x10b5, 0x1076, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 51},
	{0x10b5, 0x1077, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 50},
	{0x10b5, 0x9050, 0x10b5, 0x1584, 0, 0, 3},
	{0x10b5, 0x9050, 0x11a9, 0x5334, 0, 0, 60},
	{0x14d4, 0x0400, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 62},
	{0x14d4, 0x0402, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 61},
	{0x10b5, 0x9030, 0x12fe, 0x0111, 0, 0, 43},
	{0x10b5, 0x9050, 0x12e0, 0x0031, 0, 0, 46},
	{0x10b5, 0x9050, 0x12e0, 0x0021, 0, 0, 47},
	{0x10b5, 0x9050, 0x12e0, 0x0011, 0, 0, 48},
	{0x10b5, 0x9050, 0x12e0, 0x0041, 0, 0, 48},
	{0x10b5, 0x9050, 0x124d, 0xf001, 0, 0, 46},
	{0x10b5, 0x9050, 0x124d, 0xf010, 0, 0, 47},
	{0x10b5, 0x9050, 0xd84d, 0x4055, 0, 0, 63},
	{0x10b5, 0x106a, 0x10b5, 0x106a, 0, 0, 64},
	{0x135c, 0x0010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 28},
	{0x135c, 0x0020, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 27},
	{0x135c, 0x0050, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 29},
	{0x135c, 0x0060, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 29},
	{0x11cb, 0x9501, 0x11cb, 0xa004, 0, 0, 8},
	{0x1415, 0x9501, 0x131f, 0x2050, 0, 0, 10},
	{0x1415, 0x950a, 0x131f, 0x2530, 0, 0, 2},
	{0x1415, 0x950a, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 9},
	{0x1415, 0x9501, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 3},
	{0x1415, 0x9521, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 23},
	{0x124b, 0x0001, 0x124b, 0x0108, 0, 0, 71},
	{0x124b, 0x0001, 0x124b, 0x0208, 0, 0, 71},
	{0x124b, 0x0001, 0x124b, 0x0308, 0, 0, 71},
	{0x124b, 0x0001, 0x124b, 0x0408, 0, 0, 71},
	{0x11c1, 0x0480, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 26},
	{0x14d2, 0xa001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 6},
	{0x14d2, 0xa005, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 7},
	{0x14d2, 0xa003, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 8},
	{0x14d2, 0xa004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 8},
	{0x14d2, 0x8010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 30},
	{0x14d2, 0x8020, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 36},
	{0x14d2, 0x8040, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 24},
	{0x14d2, 0x8080, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 25},
	{0x131f, 0x1000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 45},
	{0x131f, 0x1001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 45},
	{0x131f, 0x1002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 45},
	{0x131f, 0x1030, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 55},
	{0x131f, 0x1031, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 55},
	{0x131f, 0x1032, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 55},
	{0x131f, 0x1050, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 56},
	{0x131f, 0x1051, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 56},
	{0x131f, 0x1052, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 56},
	{0x131f, 0x2000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 6},
	{0x131f, 0x2001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 6},
	{0x131f, 0x2002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 6},
	{0x131f, 0x2030, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 23},
	{0x131f, 0x2031, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 23},
	{0x131f, 0x2032, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 23},
	{0x131f, 0x2050, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 24},
	{0x131f, 0x2051, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 24},
	{0x131f, 0x2052, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 24},
	{0x131f, 0x2080, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 25},
	{0x131f, 0x2081, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 25},
	{0x131f, 0x2082, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 25},
	{0x8e0e, 0x0302, 0x8e0e, 0x0001, 0, 0, 68},
	{0x8e0e, 0x0302, 0x8e0e, 0x0002, 0, 0, 70},
	{0x8e0e, 0x0302, 0x8e0e, 0x0003, 0, 0, 69},
	{0x1415, 0x9511, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 65},
	{0x1409, 0x7168, 0x1409, PCI_ANY_ID, 0, 0, 22},
	{0x14db, 0x2180, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 18},
	{0x14db, 0x2182, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 18},
	{0x1407, 0x0100, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 17},
	{0x1407, 0x0101, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 17},
	{0x1407, 0x0102, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 17},
	{0x1407, 0x0180, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 21},
	{0x1407, 0x0181, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 21},
	{0x1407, 0x0200, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 20},
	{0x1407, 0x0201, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 20},
	{0x1407, 0x0202, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 20},
	{0x1407, 0x0500, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 16},
	{0x1407, 0x0600, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 19},
	{0x1982, 0x1600, 0x1204, 0x0004, 0, 0, 8},
	{0x1982, 0x1600, 0x1208, 0x0004, 0, 0, 8},
	{0x1982, 0x16ff, 0x1208, 0x0004, 0, 0, 8},
	{0x1028, 0x0012, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 37},
	{0x1028, 0x0008, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 37},
	{0x15aa, 0x2000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 53},
	{0x8086, 0x1960, 0xe4bf, PCI_ANY_ID, 0, 0, 66},
	{0x115d, 0x0103, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 1},
	{0x115d, 0x0101, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 1},
	{0x127a, 0x1004, 0x1048, 0x1500, 0, 0, 26},
	{0x10a9, 0x0003, 0xff00, 0x0000, 0, 0, 67},
	{0x103c, 0x1048, 0x103c, 0x1301, 0, 0, 26},
	{0x103c, 0x1048, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 4},
	{0x103c, 0x1290, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 41},
	{0x6666, 0x0004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 57},
	{0x6666, 0x0001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 58},
	{0x6666, 0x0002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 59},
	{0x13a8, 0x0152, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 72},
	{0x13a8, 0x0154, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 73},
	{0x13a8, 0x0158, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 74},
	{0x151f, 0x0000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 1},
	{0x1283, 0x8872, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 35},
	{0x135a, 0x0d80, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 42},
	{0x135a, 0x0dc0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 43},
	{0x10b5, 0x9030, 0x155f, 0xf001, 0, 0, 50},
	{0x10b5, 0x9030, 0x155f, 0xf010, 0, 0, 51},
	{0x1522, 0x0100, 0x1522, 0x0200, 0, 0, 2},
	{0x1522, 0x0100, 0x1522, 0x0300, 0, 0, 3},
	{0x1522, 0x0100, 0x1522, 0x0400, 0, 0, 2},
	{0x1522, 0x0100, 0x1522, 0x0500, 0, 0, 3},
	{0x1522, 0x0100, 0x1522, 0x0600, 0, 0, 2},
	{0x1522, 0x0100, 0x1522, 0x0700, 0, 0, 3},
	{0x1522, 0x0100, 0x1522, 0x0800, 0, 0, 5},
	{0x1522, 0x0100, 0x1522, 0x0c00, 0, 0, 2},
	{0x1522, 0x0100, 0x1522, 0x0d00, 0, 0, 3},
	{0x1522, 0x0100, 0x1522, 0x1d00, 0, 0, 5},
	{0x1522, 0x0100, 0x1522, 0x2000, 0, 0, 1},
	{0x1522, 0x0100, 0x1522, 0x2100, 0, 0, 1},
	{0x1522, 0x0100, 0x1522, 0x2200, 0, 0, 2},
	{0x1522, 0x0100, 0x1522, 0x2300, 0, 0, 2},
	{0x1522, 0x0100, 0x1522, 0x2400, 0, 0, 3},
	{0x1522, 0x0100, 0x1522, 0x2500, 0, 0, 3},
	{0x1522, 0x0100, 0x1522, 0x2600, 0, 0, 5},
	{0x1522, 0x0100, 0x1522, 0x2700, 0, 0, 5},
	{0x1522, 0x0100, 0x1522, 0x3000, 0, 0, 1},
	{0x1522, 0x0100, 0x1522, 0x3100, 0, 0, 1},
	{0x1522, 0x0100, 0x1522, 0x3200, 0, 0, 2},
	{0x1522, 0x0100, 0x1522, 0x3300, 0, 0, 2},
	{0x1522, 0x0100, 0x1522, 0x3400, 0, 0, 3},
	{0x1522, 0x0100, 0x1522, 0x3500, 0, 0, 3},
	{0x1522, 0x0100, 0x1522, 0x3c00, 0, 0, 5},
	{0x1522, 0x0100, 0x1522, 0x3d00, 0, 0, 5},
	{0x1959, 0xa004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 76},
	{0x15b8, 0x7000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 3},
	{0x15b8, 0x7001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 2},
	{0x15b8, 0x7002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 1},
	{0x10e8, 0x818e, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 29},
	{0x15b8, 0x7009, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 3},
	{0x15b8, 0x700a, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 2},
	{0x15b8, 0x700b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 1},
	{0x15b8, 0x700c, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 3},
	{0x15b8, 0x700d, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 2},
	{0x15b8, 0x700e, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 1},
	{0x15b8, 0x700f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 5},
	{0x9710, 0x9835, 0x1014, 0x0299, 0, 0, 17},
	{PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x070000, 0xffff00, 0},
	{PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x070300, 0xffff00, 0},
	{PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x070200, 0xffff00, 0},
	{},
};

static struct pci_driver serial_pci_driver = {
	.name = "serial",
	.id_list = serial_pci_tbl,
	.probe = pciserial_init_one,
	.remove = pciserial_remove_one,
	.suspend = pciserial_suspend_one,
	.resume = pciserial_resume_one,
};

static int __init serial8250_pci_init(void) { return __pci_register_driver(&serial_pci_driver, nullptr, "8250_pci"); }
device_initcall(serial8250_pci_init);

// Built into the image the driver is never unloaded; this is what an
// unload would run.
[[maybe_unused]] static void serial8250_pci_exit(void) { pci_unregister_driver(&serial_pci_driver); }
