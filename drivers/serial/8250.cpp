// The 8250/16550 family behind I/O ports or memory-mapped registers: type
// detection by register tests, one interrupt handler per line serving the
// ports chained on it, a polling timer where no interrupt works, and the
// polled "ttyS" console.
#define MODULE_PARAM_PREFIX "8250."
#include "8250.h"
#include "8250_regs.h"
#include <quarn/bug.h>
#include <quarn/console.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/irq.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/mutex.h>
#include <quarn/platform_device.h>
#include <quarn/printk.h>
#include <quarn/serial_core.h>
#include <quarn/sysrq.h>
#include <quarn/tty.h>
#include <asm/ioremap.h>
#include <asm/irqflags.h>

#ifdef QUARN_HOST
// Host tests stand in for the UARTs.
EXTERN_C u8 host_inb(u16 port);
EXTERN_C void host_outb(u8 v, u16 port);
static inline u8 port_inb(unsigned long port) { return host_inb((u16)port); }
static inline void port_outb(u8 v, unsigned long port) { host_outb(v, (u16)port); }
static inline u8 mem_readb(const volatile u8 *a) { return *a; }
static inline void mem_writeb(u8 v, volatile u8 *a) { *a = v; }
static inline u32 mem_readl(const volatile void *a) { return *(const volatile u32 *)a; }
static inline void mem_writel(u32 v, volatile void *a) { *(volatile u32 *)a = v; }
#else
#include <asm/io.h>
static inline u8 port_inb(unsigned long port) { return inb((u16)port); }
static inline void port_outb(u8 v, unsigned long port) { outb(v, (u16)port); }
static inline u8 mem_readb(const volatile u8 *a) { return *a; }
static inline void mem_writeb(u8 v, volatile u8 *a) { *a = v; }
static inline u32 mem_readl(const volatile void *a) { return readl(a); }
static inline void mem_writel(u32 v, volatile void *a) { writel(v, a); }
#endif

// Number of slots of serial8250_ports in use. The init paths clamp it to UART_NR, the size of the
// array, before they loop up to it.
unsigned int nr_uarts = UART_NR;
// Non-zero makes the legacy ports and those from board data ask for a shareable interrupt line.
static unsigned int share_irqs;
module_param(nr_uarts, uint, 0644);
module_param(share_irqs, uint, 0644);

// What a known type implies: FIFO depth, characters loaded per transmitter interrupt, FIFO control
// value from 2400 baud up, and capabilities. The load may be smaller than the depth, as with the
// ST16650V2, which takes 16 at a time into 32.
struct serial8250_config {
	const char *name;
	unsigned short fifo_size;
	unsigned short tx_loadsz;
	unsigned char fcr;
	unsigned int flags;
};

// Indexed by port type. A fifo_size of 1 keeps the FIFO off, because serial8250_set_termios wants
// more than 1 before it uses fcr.
static constexpr struct serial8250_config uart_config[] = {
	[PORT_UNKNOWN] = {"unknown", 1, 1, 0, 0},
	[PORT_8250] = {"8250", 1, 1, 0, 0},
	[PORT_16450] = {"16450", 1, 1, 0, 0},
	[PORT_16550] = {"16550", 1, 1, 0, 0},
	[PORT_16550A] = {"16550A", 16, 16, 0x81, UART_CAP_FIFO},
	[PORT_CIRRUS] = {"Cirrus", 1, 1, 0, 0},
	[PORT_16650] = {"ST16650", 1, 1, 0, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
	[PORT_16650V2] = {"ST16650V2", 32, 16, 0x41, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
	[PORT_16750] = {"TI16750", 64, 64, 0xa1, UART_CAP_FIFO | UART_CAP_SLEEP | UART_CAP_AFE},
	[PORT_STARTECH] = {"Startech", 1, 1, 0, 0},
	[PORT_16C950] = {"16C950/954", 128, 128, 0x81, UART_CAP_FIFO},
	[PORT_16654] = {"ST16654", 64, 32, 0x61, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
	[PORT_16850] = {"XR16850", 128, 128, 0x81, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
	[PORT_RSA] = {"RSA", 2048, 2048, 0xc1, UART_CAP_FIFO},
	[PORT_NS16550A] = {"NS16550A", 16, 16, 0x81, UART_CAP_FIFO | UART_CAP_SIO},
	[PORT_XSCALE] = {"XScale", 32, 32, 0x81, UART_CAP_FIFO | UART_CAP_UUE},
	[PORT_RM9000] = {"RM9000", 16, 16, 0x81, UART_CAP_FIFO},
};
// autoconfig and startup index the table by type without a bounds check, so a type added without a
// row must fail the build.
static_assert(sizeof(uart_config) / sizeof(uart_config[0]) == PORT_MAX_8250 + 1);

struct old_serial_port {
	unsigned int uart;
	unsigned int baud_base;
	unsigned int port;
	unsigned int irq;
	unsigned int flags;
};

#define STD_COM_FLAGS (UPF_BOOT_AUTOCONF | UPF_SKIP_TEST)
// The usual four PC addresses. The first three skip the loopback test in autoconfig; whatever sits
// at 0x2e8 has to pass it to count as a UART.
static constexpr struct old_serial_port old_serial_port[] = {
	{0, 115200, 0x3f8, 4, STD_COM_FLAGS},
	{0, 115200, 0x2f8, 3, STD_COM_FLAGS},
	{0, 115200, 0x3e8, 4, STD_COM_FLAGS},
	{0, 115200, 0x2e8, 3, UPF_BOOT_AUTOCONF},
};

// The slot index is the line number, and it is shared by the console, the legacy set-up and later
// registrations.
struct uart_8250_port serial8250_ports[UART_NR];

// Chains of the ports sharing each interrupt line.
struct irq_info {
	// Guards head and the ring. The interrupt handler holds it for its whole walk, so a port
	// cannot join or leave meanwhile.
	spinlock_t lock;
	// Points at the list node of one member port, not at a separate list head; null means no port
	// uses the line.
	struct list_head *head;
};
static struct irq_info irq_lists[NR_IRQS];

// Keeps the remove, rewrite and add-again of a slot in one piece against another registration or
// removal.
static DEFINE_MUTEX(serial_mutex);

static struct uart_driver serial8250_reg = {
	.driver_name = "serial",
	.dev_name = "ttyS",
	.major = TTY_MAJOR,
	.minor = 64,
	.nr = UART_NR,
	.cons = &serial8250_console,
};

static inline struct uart_8250_port *up_of(struct uart_port *port)
{
	return container_of(port, struct uart_8250_port, port);
}

// Register access.

static unsigned int serial_in(struct uart_8250_port *up, int offset)
{
	// Registers may lie further than a byte apart: with regshift 2, register 5 is at offset 20.
	unsigned int off = (unsigned int)offset << up->port.regshift;
	switch (up->port.iotype) {
	case UPIO_HUB6:
		// An index port and a data port: the first access selects card and register, the second
		// moves the value. The pair is two separate accesses, so nothing else may select in
		// between.
		port_outb((u8)(up->port.hub6 - 1 + offset), up->port.iobase);
		return port_inb(up->port.iobase + 1);
	case UPIO_MEM:
	case UPIO_DWAPB:
		return mem_readb(up->port.membase + off);
	case UPIO_MEM32:
	case UPIO_RM9000:
		return mem_readl(up->port.membase + off);
	case UPIO_TSI:
		// The interrupt identification is fetched with a 32-bit read of the aligned word that
		// holds it; offset 2 is bits 16 to 23.
		if (offset == UART_IIR)
			return (mem_readl(up->port.membase + (off & ~3u)) >> 16) & 0xff;
		return mem_readb(up->port.membase + off);
	default:
		return port_inb(up->port.iobase + off);
	}
}

static void serial_out(struct uart_8250_port *up, int offset, unsigned int value)
{
	unsigned int off = (unsigned int)offset << up->port.regshift;
	switch (up->port.iotype) {
	case UPIO_HUB6:
		port_outb((u8)(up->port.hub6 - 1 + offset), up->port.iobase);
		port_outb((u8)value, up->port.iobase + 1);
		break;
	case UPIO_MEM:
		mem_writeb((u8)value, up->port.membase + off);
		break;
	case UPIO_MEM32:
	case UPIO_RM9000:
		mem_writel(value, up->port.membase + off);
		break;
	case UPIO_TSI:
		// A write that sets the unit-enable bit is dropped on this bus type.
		if (!(offset == UART_IER && (value & UART_IER_UUE)))
			mem_writeb((u8)value, up->port.membase + off);
		break;
	case UPIO_DWAPB:
		// The part ignores a line-control write while busy; keep what was
		// meant so the busy-detect interrupt can write it again.
		if (offset == UART_LCR)
			up->lcr = (u8)value;
		mem_writeb((u8)value, up->port.membase + off);
		// The read back pushes the write out to the part before the caller goes on.
		if (offset == UART_TX || offset == UART_IER)
			(void)mem_readb(up->port.membase + (UART_IER << up->port.regshift));
		break;
	default:
		port_outb((u8)value, up->port.iobase + off);
		break;
	}
}

// For writes whose effect is timed: startup_probe_thre waits 1 us after enabling the interrupt,
// and a write still under way in a memory bridge would spoil that wait.
static void serial_out_sync(struct uart_8250_port *up, int offset, unsigned int value)
{
	serial_out(up, offset, value);
	switch (up->port.iotype) {
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_DWAPB:
		(void)serial_in(up, UART_LCR); // flush the posted write
		break;
	default:
		break;
	}
}

// Valid while DLAB is set in the line control register; at other times these two offsets are the
// receive data and the interrupt enable.
static unsigned int serial_dl_read(struct uart_8250_port *up)
{
	return serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
}

// DLAB must be set here too. Without it the low byte would go out as a character and the high byte
// would land in the interrupt enable register. Divisor 0x0180 is written as 0x80, then 0x01.
static void serial_dl_write(struct uart_8250_port *up, unsigned int value)
{
	serial_out(up, UART_DLL, value & 0xff);
	serial_out(up, UART_DLM, value >> 8 & 0xff);
}

// Reaches an indexed register of the 16C950: the scratch register selects it and ICR carries the
// value, so the scratch contents are lost.
static void serial_icr_write(struct uart_8250_port *up, int offset, int value)
{
	serial_out(up, UART_SCR, offset);
	serial_out(up, UART_ICR, value);
}

// Reads need the read-enable bit in ACR, set for this access alone. ACR is put back from up->acr,
// so that field must match what the part was last given.
static unsigned int serial_icr_read(struct uart_8250_port *up, int offset)
{
	serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
	serial_out(up, UART_SCR, offset);
	unsigned int value = serial_in(up, UART_ICR);
	serial_icr_write(up, UART_ACR, up->acr);
	return value;
}

// Switches the FIFO on, clears both directions and leaves it off; serial8250_set_termios later
// enables it with the type's own trigger level.
static void serial8250_clear_fifos(struct uart_8250_port *p)
{
	if (p->capabilities & UART_CAP_FIFO) {
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
		serial_out(p, UART_FCR, 0);
	}
}

// Type detection.

static int size_fifo(struct uart_8250_port *up)
{
	// FCR cannot be read back. The top two bits of IIR show whether the FIFO was on, and that is
	// the state restored at the end.
	unsigned char old_fcr = (unsigned char)serial_in(up, UART_IIR) & 0xc0 ? UART_FCR_ENABLE_FIFO : 0;
	unsigned char old_lcr = (unsigned char)serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, 0);
	unsigned char old_mcr = (unsigned char)serial_in(up, UART_MCR);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	// Loopback feeds the transmitter into the receiver, so the test characters do not go out on
	// the line.
	serial_out(up, UART_MCR, UART_MCR_LOOP);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	unsigned int old_dl = serial_dl_read(up);
	// The fastest speed keeps the test short: with a 115200 * 16 clock, 128 characters of 10 bits
	// take about 11 ms, inside the 20 ms wait below.
	serial_dl_write(up, 1);
	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	// Deliberately more than the FIFO can hold. What does not fit is lost, so the number read back
	// is the depth.
	for (int count = 0; count < 256; count++)
		serial_out(up, UART_TX, (unsigned int)count);
	mdelay(20);
	int count = 0;
	// The count limit ends the loop on a part whose data-ready bit stays set.
	while ((serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256) {
		(void)serial_in(up, UART_RX);
		count++;
	}
	serial_out(up, UART_FCR, old_fcr);
	serial_out(up, UART_MCR, old_mcr);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	// The old divisor can go back just while DLAB is set, so the line control register is restored
	// last.
	serial_dl_write(up, old_dl);
	serial_out(up, UART_LCR, old_lcr);
	return count;
}

// Some parts answer with an identification while the divisor is zero: device in the high byte,
// revision in the low. Others return the zeros just written. The real divisor is saved and put
// back, as the line may be in use by a console.
static unsigned int autoconfig_read_divisor_id(struct uart_8250_port *p)
{
	unsigned char old_lcr = (unsigned char)serial_in(p, UART_LCR);
	serial_out(p, UART_LCR, UART_LCR_DLAB);
	unsigned char old_dll = (unsigned char)serial_in(p, UART_DLL);
	unsigned char old_dlm = (unsigned char)serial_in(p, UART_DLM);
	serial_out(p, UART_DLL, 0);
	serial_out(p, UART_DLM, 0);
	unsigned int id = serial_in(p, UART_DLL) | serial_in(p, UART_DLM) << 8;
	serial_out(p, UART_DLL, old_dll);
	serial_out(p, UART_DLM, old_dlm);
	serial_out(p, UART_LCR, old_lcr);
	return id;
}

// Tells apart parts that have an enhanced feature register. The 16C950 identification registers
// are tried first, then the divisor identification, and the measured FIFO depth decides between
// the two types that remain.
static void autoconfig_has_efr(struct uart_8250_port *up)
{
	up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
	up->acr = 0;
	serial_out(up, UART_LCR, 0xbf);
	// The enhanced bit must be on before the indexed registers read below will answer; line
	// control 0xbf is what makes EFR reachable.
	serial_out(up, UART_EFR, UART_EFR_ECB);
	serial_out(up, UART_LCR, 0);
	unsigned int id1 = serial_icr_read(up, UART_ID1);
	unsigned int id2 = serial_icr_read(up, UART_ID2);
	unsigned int id3 = serial_icr_read(up, UART_ID3);
	unsigned int rev = serial_icr_read(up, UART_REV);
	if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
		up->port.type = PORT_16C950;
		// This revision gets the bug flag that makes serial8250_set_termios avoid divisors with a
		// zero low byte.
		if (id3 == 0x52 && rev == 0x01)
			up->bugs |= UART_BUG_QUOT;
		return;
	}
	unsigned int id = autoconfig_read_divisor_id(up);
	id >>= 8;
	if (id == 0x10 || id == 0x12 || id == 0x14) {
		up->port.type = PORT_16850;
		return;
	}
	up->port.type = size_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

// An 8250 has no scratch register. Both complementary patterns must read back before the part
// counts as a 16450, because a single one could be left over on the bus.
static void autoconfig_8250(struct uart_8250_port *up)
{
	up->port.type = PORT_8250;
	unsigned char scratch = (unsigned char)serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, 0xa5);
	unsigned char status1 = (unsigned char)serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, 0x5a);
	unsigned char status2 = (unsigned char)serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, scratch);
	if (status1 == 0xa5 && status2 == 0x5a)
		up->port.type = PORT_16450;
}

// Starts from 16550A and refines it, one family at a time, returning at the first match. Several
// returns leave the line control register changed, for instance with DLAB set; autoconfig restores
// it, so no other caller should expect it intact.
static void autoconfig_16550a(struct uart_8250_port *up)
{
	up->port.type = PORT_16550A;
	up->capabilities |= UART_CAP_FIFO;

	serial_out(up, UART_LCR, UART_LCR_DLAB);
	// An enhanced feature register visible through DLAB alone belongs to the first ST16650: it
	// reads 0 and then keeps a written value. The search ends here even when the value does not
	// stick, and the type stays 16550A.
	if (serial_in(up, UART_EFR) == 0) {
		serial_out(up, UART_EFR, 0xa8);
		if (serial_in(up, UART_EFR) != 0) {
			up->port.type = PORT_16650;
			up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
		}
		serial_out(up, UART_EFR, 0);
		return;
	}

	serial_out(up, UART_LCR, 0xbf);
	// Zero at this setting points to the later enhanced parts. A part with divisor identification
	// 0x0201 and a 16-byte FIFO reads 0 as well and is kept out of that branch.
	if (serial_in(up, UART_EFR) == 0 &&
	    !(autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16)) {
		autoconfig_has_efr(up);
		return;
	}

	serial_out(up, UART_LCR, 0);
	unsigned char status1 = (unsigned char)serial_in(up, UART_MCR);
	serial_out(up, UART_LCR, 0xe0);
	unsigned char status2 = (unsigned char)serial_in(up, 0x02);
	// In the 0xe0 bank a SuperIO part shows its modem control at offset 2. If the loop bits agree,
	// the bit is flipped in MCR and looked at again: the copy must follow the flip to prove it is
	// the same register.
	if (!((status2 ^ status1) & UART_MCR_LOOP)) {
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, status1 ^ UART_MCR_LOOP);
		serial_out(up, UART_LCR, 0xe0);
		status2 = (unsigned char)serial_in(up, 0x02);
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, status1);
		if ((status2 ^ status1) & UART_MCR_LOOP) {
			serial_out(up, UART_LCR, 0xe0);
			unsigned int quot = serial_dl_read(up);
			// The clock becomes 921600 * 16, eight times that of a 115200 base, so the divisor
			// grows by eight to keep the line speed: 12 for 9600 baud becomes 96. A console
			// already running on this port stays readable.
			quot <<= 3;
			unsigned char b4 = (unsigned char)serial_in(up, 0x04);
			serial_out(up, 0x04, (b4 & 0x4f) | 0x10);
			serial_dl_write(up, quot);
			serial_out(up, UART_LCR, 0);
			up->port.uartclk = 921600 * 16;
			up->port.type = PORT_NS16550A;
			up->capabilities |= UART_CAP_SIO;
			return;
		}
	}

	serial_out(up, UART_LCR, 0);
	// The TI16750 takes the 64-byte bit just while DLAB is set. IIR shifted right by 5 then reads
	// 6 without DLAB, the two FIFO bits, and 7 with it; a plain 16550A shows the same answer both
	// times.
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status1 = (unsigned char)(serial_in(up, UART_IIR) >> 5);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status2 = (unsigned char)(serial_in(up, UART_IIR) >> 5);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, 0);
	if (status1 == 6 && status2 == 7) {
		up->port.type = PORT_16750;
		up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
		return;
	}

	// Unit-enable parts keep IER bit 6; others read it back as written or 0.
	unsigned char iersave = (unsigned char)serial_in(up, UART_IER);
	// The bit has to clear and then set again; a bit stuck at either value is not a unit enable.
	serial_out(up, UART_IER, iersave & ~UART_IER_UUE);
	if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
		serial_out(up, UART_IER, iersave | UART_IER_UUE);
		if (serial_in(up, UART_IER) & UART_IER_UUE) {
			up->port.type = PORT_XSCALE;
			up->capabilities |= UART_CAP_UUE;
			return;
		}
	}
	serial_out(up, UART_IER, iersave);
}

// Identifies the part in stages under the port lock: does the interrupt enable register hold
// values, does loopback work, what do the FIFO bits say, then the finer tests. The early returns
// leave port.type as it was, so an empty slot stays PORT_UNKNOWN. The caller must have claimed the
// registers already.
static void autoconfig(struct uart_8250_port *up)
{
	if (!up->port.iobase && !up->port.mapbase && !up->port.membase)
		return;

	unsigned long flags;
	spin_lock_irqsave(&up->port.lock, flags);
	up->capabilities = 0;
	up->bugs = 0;

	if (!(up->port.flags & UPF_BUGGY_UART)) {
		unsigned char scratch = (unsigned char)serial_in(up, UART_IER);
		// The low four bits must hold 0 and then 0x0f. An empty address tends to read as one
		// unchanging value and fails one of the two. The upper bits are masked off because some
		// parts use them for other purposes.
		serial_out(up, UART_IER, 0);
		unsigned char scratch2 = (unsigned char)serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, 0x0f);
		unsigned char scratch3 = (unsigned char)serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, scratch);
		if (scratch2 != 0 || scratch3 != 0x0f) {
			spin_unlock_irqrestore(&up->port.lock, flags);
			return; // nothing answers at this address
		}
	}

	unsigned char save_mcr = (unsigned char)serial_in(up, UART_MCR);
	unsigned char save_lcr = (unsigned char)serial_in(up, UART_LCR);

	if (!(up->port.flags & UPF_SKIP_TEST)) {
		// In loopback the modem outputs come back as inputs: 0x0a is RTS and OUT2, which return as
		// CTS and DCD, the 0x90 tested below.
		serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0a);
		unsigned char status1 = (unsigned char)serial_in(up, UART_MSR) & 0xf0;
		serial_out(up, UART_MCR, save_mcr);
		if (status1 != 0x90) {
			spin_unlock_irqrestore(&up->port.lock, flags);
			return;
		}
	}

	serial_out(up, UART_LCR, 0xbf);
	// An enhanced mode left on by earlier software would otherwise influence the tests that
	// follow.
	serial_out(up, UART_EFR, 0);
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	// With the FIFO enabled, IIR bits 6 and 7 sort the families: 0 has no FIFO, 2 is the 16550,
	// and 3 is the 16550A or one of its successors.
	unsigned char scratch = (unsigned char)serial_in(up, UART_IIR) >> 6;
	switch (scratch) {
	case 0:
		autoconfig_8250(up);
		break;
	case 1:
		up->port.type = PORT_UNKNOWN;
		break;
	case 2:
		up->port.type = PORT_16550;
		break;
	case 3:
		autoconfig_16550a(up);
		break;
	}

	// The detail tests leave LCR in various bank settings; from here on the plain registers are
	// needed again.
	serial_out(up, UART_LCR, save_lcr);

	if (up->capabilities != uart_config[up->port.type].flags)
		printk(KERN_WARNING "ttyS%d: detected caps %08x should be %08x\n", up->port.line,
		       up->capabilities, uart_config[up->port.type].flags);

	up->port.fifosize = uart_config[up->port.type].fifo_size;
	// The table wins over the probed set. A difference is just logged above.
	up->capabilities = (u16)uart_config[up->port.type].flags;
	up->tx_loadsz = uart_config[up->port.type].tx_loadsz;

	if (up->port.type != PORT_UNKNOWN) {
		serial_out(up, UART_MCR, save_mcr);
		serial8250_clear_fifos(up);
		(void)serial_in(up, UART_RX);
		// Interrupts stay off until startup. On parts with a unit-enable bit that bit must remain
		// set, since clearing it would switch the whole unit off.
		serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
	}
	spin_unlock_irqrestore(&up->port.lock, flags);
}

// Finds the interrupt line by provoking the part between probe_irq_on and probe_irq_off and seeing
// which line fired. The interrupt enable and modem control registers are saved first and restored
// afterwards.
static void autoconfig_irq(struct uart_8250_port *up)
{
	unsigned char save_ICP = 0;
	unsigned int ICP = 0;
	if (up->port.flags & UPF_FOURPORT) {
		// A four-port card has one interrupt control port at the top of its 32-byte block: iobase
		// 0x1a8 gives 0x1a0 | 0x1f = 0x1bf.
		ICP = (unsigned int)(up->port.iobase & 0xfe0) | 0x1f;
		save_ICP = port_inb(ICP);
		port_outb(0x80, ICP);
		(void)port_inb(ICP);
	}

	(void)probe_irq_off(probe_irq_on());
	unsigned char save_mcr = (unsigned char)serial_in(up, UART_MCR);
	unsigned char save_ier = (unsigned char)serial_in(up, UART_IER);
	serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);

	u64 irqs = probe_irq_on();
	serial_out(up, UART_MCR, 0);
	udelay(10);
	// PC-style wiring passes the interrupt to the bus just while OUT2 is set; the four-port card
	// uses its control port instead.
	if (up->port.flags & UPF_FOURPORT)
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
	else
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
	// Turns on the four sources. The reads that follow drop old conditions, and the character sent
	// after them gives the transmitter a reason to interrupt.
	serial_out(up, UART_IER, 0x0f);
	(void)serial_in(up, UART_LSR);
	(void)serial_in(up, UART_RX);
	(void)serial_in(up, UART_IIR);
	(void)serial_in(up, UART_MSR);
	serial_out(up, UART_TX, 0xff);
	udelay(20);
	int irq = probe_irq_off(irqs);

	serial_out(up, UART_MCR, save_mcr);
	serial_out(up, UART_IER, save_ier);
	if (up->port.flags & UPF_FOURPORT)
		port_outb(save_ICP, ICP);
	// No line found, or several, becomes 0. Startup takes 0 as "no interrupt" and polls the port
	// with the timer.
	up->port.irq = irq > 0 ? (unsigned int)irq : 0;
}

// Transmit and receive.

static inline bool tx_stopped(struct uart_port *port)
{
	// A port without an open tty counts as not stopped.
	struct tty_struct *tty = port->info ? port->info->port.tty : nullptr;
	return tty && (tty->stopped || tty->hw_stopped);
}

// up->ier mirrors the register, so the bit is tested in memory and the part is written just when
// something changes.
static inline void __stop_tx(struct uart_8250_port *p)
{
	if (p->ier & UART_IER_THRI) {
		p->ier &= ~UART_IER_THRI;
		serial_out(p, UART_IER, p->ier);
	}
}

// Masking the interrupt stops refilling. The 16C950 is also told to hold its transmitter, as its
// FIFO may still contain 128 characters; serial8250_start_tx releases it again.
static void serial8250_stop_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_of(port);
	__stop_tx(up);
	if (up->port.type == PORT_16C950) {
		up->acr |= UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr);
	}
}

static void transmit_chars(struct uart_8250_port *up);

// Enabling the transmitter interrupt while the transmitter is empty raises it at once, and the
// handler does the sending. Parts marked UART_BUG_TXEN raise nothing, so the first load happens
// here. An already enabled interrupt means sending is under way.
static void serial8250_start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_of(port);
	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_out(up, UART_IER, up->ier);
		if (up->bugs & UART_BUG_TXEN) {
			unsigned char lsr = (unsigned char)serial_in(up, UART_LSR);
			// Reading the line status clears its break and error bits. Whoever reads it outside
			// the receive path saves them, and receive_chars adds them to the next character.
			up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
			// Reading IIR would take the transmitter interrupt the
			// enable may just have raised, and nothing would send: an
			// empty transmitter is reason enough to fill it here.
			if (up->port.type == PORT_RM9000) {
				unsigned char iir = (unsigned char)serial_in(up, UART_IIR) & 0x0f;
				if (lsr & UART_LSR_THRE && (iir == 0x02 || iir == 0x01))
					transmit_chars(up);
			} else if (lsr & UART_LSR_TEMT) {
				transmit_chars(up);
			}
		}
	}
	if (up->port.type == PORT_16C950 && (up->acr & UART_ACR_TXDIS)) {
		// Undoes the hold set by serial8250_stop_tx; otherwise the 16C950 would accept characters
		// and send none.
		up->acr &= ~UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr);
	}
}

static void serial8250_stop_rx(struct uart_port *port)
{
	struct uart_8250_port *up = up_of(port);
	up->ier &= ~UART_IER_RLSI;
	up->port.read_status_mask &= ~UART_LSR_DR;
	serial_out(up, UART_IER, up->ier);
}

static void serial8250_enable_ms(struct uart_port *port)
{
	struct uart_8250_port *up = up_of(port);
	if (up->bugs & UART_BUG_NOMSR)
		return;
	up->ier |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);
}

// A break on the console line arms the next character as a sysrq key.
static bool handle_break(struct uart_port *port, struct tty_struct *tty)
{
	if (port->cons && port->cons->index == (int)port->line) {
		if (!port->sysrq) {
			// Opens a five-second window for the key. A second break while armed disarms it and is
			// then treated like an ordinary break, which returns false and reaches the tty.
			port->sysrq = jiffies + 5 * HZ;
			return true;
		}
		port->sysrq = 0;
	}
	if ((port->flags & UPF_SAK) && tty)
		do_SAK(tty);
	return false;
}

// True means the character was used up as a sysrq key. A zero character, or one that comes after
// the window, disarms it and is delivered as normal input.
static bool handle_sysrq_char(struct uart_port *port, unsigned int ch, struct tty_struct *tty)
{
	if (!port->sysrq)
		return false;
	if (ch && time_before(jiffies, port->sysrq)) {
		handle_sysrq((int)ch, tty);
		// Cleared only now: a console write from the handler must not
		// take the lock this path holds.
		port->sysrq = 0;
		return true;
	}
	port->sysrq = 0;
	return false;
}

static unsigned int receive_chars(struct uart_8250_port *up, unsigned int lsr)
{
	struct tty_struct *tty = up->port.info ? up->port.info->port.tty : nullptr;
	// Keeps a stuck data-ready bit from holding the port lock for good. The loop tests after the
	// first pass, so at most 1 + 256 characters are taken per call.
	int max_count = 256;
	do {
		// A break can be flagged without data ready; there is nothing to read then, and the
		// character counts as 0.
		unsigned int ch = (lsr & UART_LSR_DR) ? serial_in(up, UART_RX) : 0;
		char flag = TTY_NORMAL;
		up->port.icount.rx++;
		// Bits saved by other readers of the line status are used once, with the first character
		// taken here.
		lsr |= up->lsr_saved_flags;
		up->lsr_saved_flags = 0;

		if (lsr & (UART_LSR_BI | UART_LSR_PE | UART_LSR_FE | UART_LSR_OE)) {
			if (lsr & UART_LSR_BI) {
				// A break looks like a character of zeros with a bad stop bit, so the frame and
				// parity bits that come with it are dropped to count one event, not three.
				lsr &= ~(UART_LSR_FE | UART_LSR_PE);
				up->port.icount.brk++;
				if (handle_break(&up->port, tty))
					goto ignore_char;
			} else if (lsr & UART_LSR_PE) {
				up->port.icount.parity++;
			} else if (lsr & UART_LSR_FE) {
				up->port.icount.frame++;
			}
			if (lsr & UART_LSR_OE)
				up->port.icount.overrun++;
			// The counters above saw the real errors. From here on just those the terminal
			// settings ask for remain: without INPCK a character with a parity error is passed on
			// as normal.
			lsr &= up->port.read_status_mask;
			if (lsr & UART_LSR_BI)
				flag = TTY_BREAK;
			else if (lsr & UART_LSR_PE)
				flag = TTY_PARITY;
			else if (lsr & UART_LSR_FE)
				flag = TTY_FRAME;
		}
		if (handle_sysrq_char(&up->port, ch, tty))
			goto ignore_char;
		// An overrun does not spoil the character in hand, so it is left out of this test. With
		// CREAD off the ignore mask contains the data-ready bit, and input is dropped here.
		if (tty && !(lsr & up->port.ignore_status_mask & ~UART_LSR_OE))
			(void)tty_insert_flip_char(tty, (unsigned char)ch, flag);
		// An overrun lost the character after this one: say so in place.
		if (tty && (lsr & ~up->port.ignore_status_mask & UART_LSR_OE))
			(void)tty_insert_flip_char(tty, 0, TTY_OVERRUN);
	ignore_char:
		lsr = serial_in(up, UART_LSR);
	} while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && max_count-- > 0);
	// The lock is given up while the tty layer takes the characters, so port state may change in
	// between. Interrupts stay off, because the caller's saved flags are not restored yet.
	spin_unlock(&up->port.lock);
	if (tty)
		tty_flip_buffer_push(tty);
	spin_lock(&up->port.lock);
	// Gives back the last line status read, from which serial8250_handle_port decides whether to
	// transmit.
	return lsr;
}

// Sends up to tx_loadsz characters under the port lock. The caller must have seen the transmitter
// empty; with a FIFO that means the whole FIFO, so a full load fits without checking the status
// between characters.
static void transmit_chars(struct uart_8250_port *up)
{
	struct uart_info *info = up->port.info;
	// A flow-control character goes out ahead of the buffer and even while output is stopped, or
	// two ends that stopped each other could not restart.
	if (up->port.x_char) {
		serial_out(up, UART_TX, up->port.x_char);
		up->port.icount.tx++;
		up->port.x_char = 0;
		return;
	}
	if (!info || tx_stopped(&up->port)) {
		serial8250_stop_tx(&up->port);
		return;
	}
	struct circ_buf *xmit = &info->xmit;
	// Nothing left to send masks just the interrupt. The full stop would also hold the 16C950
	// transmitter and strand the characters still in its FIFO.
	if (uart_circ_empty(xmit)) {
		__stop_tx(up);
		return;
	}
	unsigned int count = up->tx_loadsz;
	do {
		serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
		// The mask wraps the index, which needs a power-of-two buffer: with 4096 bytes, 4095 + 1
		// becomes 0.
		xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
		up->port.icount.tx++;
		if (uart_circ_empty(xmit))
			break;
	} while (--count > 0);
	// Writers are woken when the buffer runs low rather than when it is empty, so they can refill
	// it before the line falls idle.
	if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
		uart_write_wakeup(&up->port);
	// The last character went out in this load; masking now saves an interrupt that would find
	// nothing to do.
	if (uart_circ_empty(xmit))
		__stop_tx(up);
}

// Reading the modem status clears its change bits, so this merges the ones wait_for_xmitr saved
// and acts on both together. The returned status serves serial8250_get_mctrl. Changes are handled
// just while the modem interrupt is enabled and the port has its info.
static unsigned int check_modem_status(struct uart_8250_port *up)
{
	unsigned int status = serial_in(up, UART_MSR) | up->msr_saved_flags;
	up->msr_saved_flags = 0;
	struct uart_info *info = up->port.info;
	if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && info) {
		struct tty_struct *tty = info->port.tty;
		if (status & UART_MSR_TERI)
			up->port.icount.rng++;
		if (status & UART_MSR_DDSR)
			up->port.icount.dsr++;
		if (status & UART_MSR_DDCD) {
			up->port.icount.dcd++;
			// Carrier coming up lets a blocked open go on; carrier loss hangs up the tty.
			if (info->flags & UIF_CHECK_CD) {
				if (status & UART_MSR_DCD)
					wake_up_interruptible(&info->port.open_wait);
				else if (tty)
					tty_hangup(tty);
			}
		}
		if (status & UART_MSR_DCTS) {
			up->port.icount.cts++;
			if ((info->flags & UIF_CTS_FLOW) && tty) {
				// hw_stopped holds the current state, so a change bit without a real difference
				// does nothing: CTS restarts just a stopped tty and its loss stops just a running
				// one.
				if (tty->hw_stopped) {
					if (status & UART_MSR_CTS) {
						// Cleared before start_tx, which may call transmit_chars directly; that
						// function would see the port as stopped and give up.
						tty->hw_stopped = 0;
						up->port.ops->start_tx(&up->port);
						uart_write_wakeup(&up->port);
					}
				} else if (!(status & UART_MSR_CTS)) {
					tty->hw_stopped = 1;
					up->port.ops->stop_tx(&up->port);
				}
			}
		}
		wake_up_interruptible(&info->delta_msr_wait);
	}
	return status;
}

// Gives the characters moved either way.
static unsigned int serial8250_handle_port(struct uart_8250_port *up)
{
	unsigned long flags;
	spin_lock_irqsave(&up->port.lock, flags);
	// The difference of the sums tells the interrupt handler whether the port made progress.
	// Unsigned arithmetic keeps it right when a counter wraps.
	unsigned int before = up->port.icount.rx + up->port.icount.tx;
	unsigned int status = serial_in(up, UART_LSR);
	// A break noticed by console output was cleared from the register by that read, so the saved
	// bit alone must also lead into the receive path.
	if ((status & (UART_LSR_DR | UART_LSR_BI)) || (up->lsr_saved_flags & UART_LSR_BI))
		status = receive_chars(up, status);
	(void)check_modem_status(up);
	// status is the value left after draining the receiver, so a transmitter that emptied
	// meanwhile is refilled in the same visit.
	if (status & UART_LSR_THRE)
		transmit_chars(up);
	unsigned int moved = up->port.icount.rx + up->port.icount.tx - before;
	spin_unlock_irqrestore(&up->port.lock, flags);
	return moved;
}

// The line is edge-triggered: a port left asking for service when the loop
// gives up would never interrupt again. Masking and unmasking its sources
// drops its request and raises it afresh for whatever is still pending.
static void serial8250_rearm(struct uart_8250_port *up)
{
	unsigned long flags;
	spin_lock_irqsave(&up->port.lock, flags);
	serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
	// The change from masked to unmasked is what produces a new edge, so the two writes must stay
	// separate and in this order.
	serial_out(up, UART_IER, up->ier);
	spin_unlock_irqrestore(&up->port.lock, flags);
}

// Serves every port on the line until a full round finds none in need.
// A transmitter that empties at once, refilled from another processor,
// keeps a port in need round after round: the pass limit bounds the time
// spent here, and only rounds that moved nothing count as a stuck line.
extern "C" irqreturn_t serial8250_interrupt(int irq, void *dev_id)
{
	struct irq_info *i = (struct irq_info *)dev_id;
	int pass_counter = 0, handled = 0;
	unsigned int moved = 0;
	// Taken before the port locks, which serial8250_handle_port and serial8250_rearm acquire
	// inside it.
	spin_lock(&i->lock);
	// end marks the first idle port since one was last served, and coming back to it means a full
	// quiet round. With ports A and B: A idle, B served, A idle, B idle, then A again ends the
	// walk.
	struct list_head *l = i->head, *end = nullptr;
	do {
		struct uart_8250_port *up = container_of(l, struct uart_8250_port, list);
		unsigned int iir = serial_in(up, UART_IIR);
		if (!(iir & UART_IIR_NO_INT)) {
			moved += serial8250_handle_port(up);
			handled = 1;
			end = nullptr;
		} else if (up->port.iotype == UPIO_DWAPB && (iir & UART_IIR_BUSY) == UART_IIR_BUSY) {
			// The part wants its status read and the line control rewritten.
			(void)mem_readl(up->port.private_data);
			serial_out(up, UART_LCR, up->lcr);
			handled = 1;
			end = nullptr;
		} else if (!end) {
			end = l;
		}
		l = l->next;
		// The code below runs once per round, when the walk is back at the head. continue still
		// evaluates the loop condition, so the walk can also end in mid-ring.
		if (l != i->head)
			continue;
		// The old value is compared, so the limit trips on the 258th return to the head.
		if (pass_counter++ > 256) {
			if (!moved)
				printk(KERN_ERR "serial8250: too much work for irq%d\n", irq);
			struct list_head *p = i->head;
			do {
				serial8250_rearm(container_of(p, struct uart_8250_port, list));
				p = p->next;
			} while (p != i->head);
			break;
		}
		// Reset per round, so the message above judges the final round and not traffic from
		// earlier ones.
		moved = 0;
	} while (l != end);
	spin_unlock(&i->lock);
	return handled ? IRQ_HANDLED : IRQ_NONE;
}

// Takes a port off its ring. If head points at it, head moves on first, since the handler starts
// from there; the last port leaves head null, and the next one to link will request the line
// again.
static void serial_do_unlink(struct irq_info *i, struct uart_8250_port *up)
{
	irqsave_guard g(i->lock);
	if (!list_empty(i->head)) {
		if (i->head == &up->list)
			i->head = i->head->next;
		list_del(&up->list);
	} else {
		BUG_ON(i->head != &up->list);
		i->head = nullptr;
	}
}

// The first port on a line requests the interrupt; later ones join its ring and rely on that one
// handler. The sharing flag therefore comes from whichever port was first.
static int serial_link_irq_chain(struct uart_8250_port *up)
{
	struct irq_info *i = &irq_lists[up->port.irq];
	unsigned long irq_flags = (up->port.flags & UPF_SHARE_IRQ) ? IRQA_SHARED : 0;
	unsigned long flags;
	spin_lock_irqsave(&i->lock, flags);
	if (i->head) {
		list_add(&up->list, i->head);
		spin_unlock_irqrestore(&i->lock, flags);
		return 0;
	}
	INIT_LIST_HEAD(&up->list);
	// Must be in place before request_irq: the handler may run at once, and it follows head
	// without testing for null.
	i->head = &up->list;
	spin_unlock_irqrestore(&i->lock, flags);
	int ret = request_irq(up->port.irq, serial8250_interrupt, irq_flags, "serial", i);
	// Takes the port out again, so that a later attempt finds an empty line and repeats the
	// request.
	if (ret < 0)
		serial_do_unlink(i, up);
	return ret;
}

// The last port is still linked while the line is freed, because a handler may be walking the ring
// until free_irq returns.
static void serial_unlink_irq_chain(struct uart_8250_port *up)
{
	struct irq_info *i = &irq_lists[up->port.irq];
	BUG_ON(i->head == nullptr);
	if (list_empty(i->head))
		free_irq(up->port.irq, i);
	serial_do_unlink(i, up);
}

// Polls about twice per FIFO time: a timeout of 20 ticks gives 8. For small values the formula
// would reach 0 or wrap below it, so 6 and less give 1.
static inline unsigned long poll_timeout(unsigned long timeout)
{
	return timeout > 6 ? (timeout / 2 - 2) : 1;
}

// Replaces the interrupt on a port that has none, with the same pending test and the same service
// routine, and rearms itself for the next poll.
static void serial8250_timeout(unsigned long data)
{
	struct uart_8250_port *up = (struct uart_8250_port *)data;
	unsigned int iir = serial_in(up, UART_IIR);
	if (!(iir & UART_IIR_NO_INT))
		serial8250_handle_port(up);
	mod_timer(&up->timer, jiffies + poll_timeout(up->port.timeout));
}

// Queued by console output that swallowed a break. By the time it runs the console has released
// the port lock, which serial8250_handle_port takes; info is tested because the port may have
// closed since.
static void serial8250_rx_kick(unsigned long data)
{
	struct uart_8250_port *up = (struct uart_8250_port *)data;
	if (up->port.info)
		serial8250_handle_port(up);
}

// Runs alongside the interrupt on parts marked UART_BUG_THRE and catches transmitter interrupts
// that got lost.
static void serial8250_backup_timeout(unsigned long data)
{
	struct uart_8250_port *up = (struct uart_8250_port *)data;
	unsigned int ier = 0;
	if (up->port.irq) {
		ier = serial_in(up, UART_IER);
		// Masks the part so that its own interrupt does not compete while its state is examined.
		// The value read just before is written back at the end.
		serial_out(up, UART_IER, 0);
	}
	unsigned int iir = serial_in(up, UART_IIR);
	unsigned long flags;
	spin_lock_irqsave(&up->port.lock, flags);
	unsigned int lsr = serial_in(up, UART_LSR);
	up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
	// There must be something to send, or a quiet port with an empty transmitter would look like a
	// lost interrupt.
	bool pending = up->port.x_char || (up->port.info && !uart_circ_empty(&up->port.info->xmit));
	spin_unlock_irqrestore(&up->port.lock, flags);
	// The transmitter interrupt this part loses: act as if it came.
	if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) && pending && (lsr & UART_LSR_THRE)) {
		// Replaces the "nothing pending" answer by 0x02, the transmitter-empty identification,
		// which lets the test below call the service routine.
		iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
		iir |= 0x02;
	}
	if (!(iir & UART_IIR_NO_INT))
		serial8250_handle_port(up);
	if (up->port.irq)
		serial_out(up, UART_IER, ier);
	// A fifth of a second slower than plain polling, as the interrupt normally does the work.
	mod_timer(&up->timer, jiffies + poll_timeout(up->port.timeout) + HZ / 5);
}

static unsigned int serial8250_tx_empty(struct uart_port *port)
{
	struct uart_8250_port *up = up_of(port);
	unsigned long flags;
	spin_lock_irqsave(&up->port.lock, flags);
	// The result needs TEMT rather than THRE: the last character must have left the shift
	// register, not just the holding register.
	unsigned int lsr = serial_in(up, UART_LSR);
	up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
	spin_unlock_irqrestore(&up->port.lock, flags);
	return (lsr & UART_LSR_TEMT) ? TIOCSER_TEMT : 0;
}

static unsigned int serial8250_get_mctrl(struct uart_port *port)
{
	// Goes through the full check instead of a bare register read, so changes this read clears are
	// still counted and acted upon.
	unsigned int status = check_modem_status(up_of(port));
	unsigned int ret = 0;
	if (status & UART_MSR_DCD)
		ret |= TIOCM_CAR;
	if (status & UART_MSR_RI)
		ret |= TIOCM_RNG;
	if (status & UART_MSR_DSR)
		ret |= TIOCM_DSR;
	if (status & UART_MSR_CTS)
		ret |= TIOCM_CTS;
	return ret;
}

static void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	struct uart_8250_port *up = up_of(port);
	unsigned char mcr = 0;
	if (mctrl & TIOCM_RTS)
		mcr |= UART_MCR_RTS;
	if (mctrl & TIOCM_DTR)
		mcr |= UART_MCR_DTR;
	if (mctrl & TIOCM_OUT1)
		mcr |= UART_MCR_OUT1;
	if (mctrl & TIOCM_OUT2)
		mcr |= UART_MCR_OUT2;
	if (mctrl & TIOCM_LOOP)
		mcr |= UART_MCR_LOOP;
	// The mask removes and the force value adds what the board dictates. up->mcr brings in bits
	// kept outside mctrl, such as the automatic flow control chosen by serial8250_set_termios.
	mcr = (mcr & up->mcr_mask) | up->mcr_force | up->mcr;
	serial_out(up, UART_MCR, mcr);
}

static void serial8250_break_ctl(struct uart_port *port, int break_state)
{
	struct uart_8250_port *up = up_of(port);
	unsigned long flags;
	spin_lock_irqsave(&up->port.lock, flags);
	// -1 starts a break and other values end it. The change is made on the stored line control
	// value, which keeps word length and parity as they were set.
	if (break_state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= ~UART_LCR_SBC;
	serial_out(up, UART_LCR, up->lcr);
	spin_unlock_irqrestore(&up->port.lock, flags);
}

// Waits, bounded, for the wanted transmitter bits; console output must
// never hang on a dead line. A real line drains a character in well under
// the short bound, but an emulated one holds the holding register for as
// long as its host side stalls, and a character written then is lost: the
// first wait may take half a second (well below what the spinlock checks
// call a lockup of the port lock), and after one that ran out the short
// bound holds until the line drains in time again.
#define XMITR_SHORT_WAIT 10000
#define XMITR_LONG_WAIT 500000
static void wait_for_xmitr(struct uart_8250_port *up, int bits)
{
	// A try takes at least the 1 us delay below, so these counts mean about 10 ms and half a
	// second.
	unsigned int tmout = up->tx_stalled ? XMITR_SHORT_WAIT : XMITR_LONG_WAIT;
	unsigned int status;
	for (;;) {
		status = serial_in(up, UART_LSR);
		up->lsr_saved_flags |= status & UART_LSR_BRK_ERROR_BITS;
		// bits may name several flags, and the wait is over when the whole set is there.
		if ((status & bits) == (unsigned int)bits) {
			up->tx_stalled = false;
			break;
		}
		if (--tmout == 0) {
			up->tx_stalled = true;
			break;
		}
		udelay(1);
	}

	if (up->port.flags & UPF_CONS_FLOW) {
		// About one second for the other side to raise CTS, after which output goes ahead without
		// it. The change bits these reads clear are saved for check_modem_status.
		tmout = 1000000;
		while (--tmout) {
			unsigned int msr = serial_in(up, UART_MSR);
			up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
			if (msr & UART_MSR_CTS)
				break;
			udelay(1);
		}
	}
}

// The reads that clear the line, receive, interrupt and modem status.
static void startup_clear_status(struct uart_8250_port *up)
{
	(void)serial_in(up, UART_LSR);
	(void)serial_in(up, UART_RX);
	(void)serial_in(up, UART_IIR);
	(void)serial_in(up, UART_MSR);
}

// The part reset to a known state, its FIFOs cleared and read empty:
// -ENODEV when all ones say nothing answers at its address.
static int startup_reset(struct uart_8250_port *up)
{
	if (up->port.type == PORT_16C950) {
		// The stored ACR value must match the part, which is about to be reset to zero.
		up->acr = 0;
		serial_out(up, UART_LCR, 0xbf);
		serial_out(up, UART_EFR, UART_EFR_ECB);
		serial_out(up, UART_IER, 0);
		serial_out(up, UART_LCR, 0);
		// Writing 0 to this indexed register resets the part. The reset also clears the enhanced
		// bit, which is why EFR is written once more afterwards.
		serial_icr_write(up, UART_CSR, 0);
		serial_out(up, UART_LCR, 0xbf);
		serial_out(up, UART_EFR, UART_EFR_ECB);
		serial_out(up, UART_LCR, 0);
	}
	serial8250_clear_fifos(up);
	startup_clear_status(up);
	// All ones: nothing drives the bus at this address.
	if (!(up->port.flags & UPF_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
		printk("ttyS%d: LSR safety check engaged!\n", up->port.line);
		return -ENODEV;
	}
	if (up->port.type == PORT_16850) {
		serial_out(up, UART_LCR, 0xbf);
		// Clears the trigger-table and direction bits. Table 0x30 makes the trigger level
		// programmable, and bit 0x80 chooses which direction TRG sets, so 96 is written twice,
		// once per direction.
		unsigned char fctr = (unsigned char)serial_in(up, UART_FCTR) & ~(0x30 | 0x80);
		serial_out(up, UART_FCTR, fctr | 0x30);
		serial_out(up, UART_TRG, 96);
		serial_out(up, UART_FCTR, fctr | 0xb0);
		serial_out(up, UART_TRG, 96);
		serial_out(up, UART_LCR, 0);
	}
	return 0;
}

// Parts that lose the transmitter interrupt show it pending once and then
// never again: such a part gets UART_BUG_THRE.
static void startup_probe_thre(struct uart_8250_port *up)
{
	unsigned long flags;
	// The test provokes interrupts on this part before it is linked to the chain; on a shared line
	// they would call the other ports' handler for nothing.
	if (up->port.flags & UPF_SHARE_IRQ)
		disable_irq_nosync(up->port.irq);
	spin_lock_irqsave(&up->port.lock, flags);
	// The test means something just with an empty transmitter, when enabling its interrupt should
	// make it pending.
	wait_for_xmitr(up, UART_LSR_THRE);
	serial_out_sync(up, UART_IER, UART_IER_THRI);
	udelay(1);
	unsigned int iir1 = serial_in(up, UART_IIR);
	serial_out(up, UART_IER, 0);
	serial_out_sync(up, UART_IER, UART_IER_THRI);
	udelay(1);
	unsigned int iir = serial_in(up, UART_IIR);
	serial_out(up, UART_IER, 0);
	spin_unlock_irqrestore(&up->port.lock, flags);
	if (up->port.flags & UPF_SHARE_IRQ)
		enable_irq(up->port.irq);
	// Pending the first time and missing the second is the fault looked for. A part that shows
	// nothing at all is left to the UART_BUG_TXEN test.
	if (!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT))
		up->bugs |= UART_BUG_THRE;
}

// The modem lines the port's wiring wants, and whether enabling the
// transmitter interrupt raises it at once (else UART_BUG_TXEN).
static void startup_lines_and_txen(struct uart_8250_port *up)
{
	// The transmitter test below must see its own interrupt: the handler
	// on another processor reading IIR first would take it, and a sound
	// part would pass for one that never interrupts on enable.
	bool txen_test = !(up->port.flags & UPF_NO_TXEN_TEST);
	if (txen_test && up->port.irq)
		disable_irq(up->port.irq);
	unsigned long flags;
	spin_lock_irqsave(&up->port.lock, flags);
	// OUT2 connects the interrupt to the bus on ordinary boards, so it is raised for a port that
	// has a line. The four-port card wants OUT1 for a port without one.
	if (up->port.flags & UPF_FOURPORT) {
		if (!up->port.irq)
			up->port.mctrl |= TIOCM_OUT1;
	} else if (up->port.irq) {
		up->port.mctrl |= TIOCM_OUT2;
	}
	serial8250_set_mctrl(&up->port, up->port.mctrl);
	if (txen_test) {
		serial_out(up, UART_IER, UART_IER_THRI);
		unsigned int lsr = serial_in(up, UART_LSR);
		unsigned int iir = serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		// An empty transmitter with its interrupt enabled should be asking for service. If it is
		// not, serial8250_start_tx has to send the first load itself. The flag is also cleared
		// here, since startup runs again on later opens.
		if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
			up->bugs |= UART_BUG_TXEN;
		else
			up->bugs &= ~UART_BUG_TXEN;
	}
	spin_unlock_irqrestore(&up->port.lock, flags);
	if (txen_test && up->port.irq)
		enable_irq(up->port.irq);
}

// Order matters: reset the part, probe it while its interrupt is not linked, attach the timer or
// the interrupt chain, set the modem lines, throw away stale status, and enable reception last.
static int serial8250_startup(struct uart_port *port)
{
	struct uart_8250_port *up = up_of(port);
	up->capabilities = (u16)uart_config[up->port.type].flags;
	up->mcr = 0;
	if (int err = startup_reset(up))
		return err;
	if (up->port.irq)
		startup_probe_thre(up);
	if (up->bugs & UART_BUG_THRE) {
		// The port's single timer now runs the backup check next to the interrupt; shutdown sets
		// it back to plain polling.
		up->timer.function = serial8250_backup_timeout;
		up->timer.data = (unsigned long)up;
		mod_timer(&up->timer, jiffies + poll_timeout(up->port.timeout) + HZ / 5);
	}
	if (!up->port.irq) {
		up->timer.data = (unsigned long)up;
		mod_timer(&up->timer, jiffies + poll_timeout(up->port.timeout));
	} else {
		int retval = serial_link_irq_chain(up);
		if (retval)
			return retval;
	}
	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	startup_lines_and_txen(up);

	// The tests above leave status behind that would otherwise be reported as input or as a modem
	// change on the first interrupt.
	startup_clear_status(up);
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;
	// Reception and line errors only. serial8250_start_tx adds the transmitter interrupt when
	// there is something to send.
	up->ier = UART_IER_RLSI | UART_IER_RDI;
	serial_out(up, UART_IER, up->ier);
	if (up->port.flags & UPF_FOURPORT) {
		unsigned int icp = (unsigned int)(up->port.iobase & 0xfe0) | 0x01f;
		port_outb(0x80, icp);
		(void)port_inb(icp);
	}
	return 0;
}

// Silences the part first, then drops the modem lines and any break, and at the end detaches the
// timer and the interrupt. Until that last step the handler may still visit the port.
static void serial8250_shutdown(struct uart_port *port)
{
	struct uart_8250_port *up = up_of(port);
	up->ier = 0;
	serial_out(up, UART_IER, 0);

	unsigned long flags;
	spin_lock_irqsave(&up->port.lock, flags);
	if (up->port.flags & UPF_FOURPORT) {
		(void)port_inb((up->port.iobase & 0xfe0) | 0x1f);
		up->port.mctrl |= TIOCM_OUT1;
	} else {
		up->port.mctrl &= ~TIOCM_OUT2;
	}
	serial8250_set_mctrl(&up->port, up->port.mctrl);
	spin_unlock_irqrestore(&up->port.lock, flags);

	serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
	serial8250_clear_fifos(up);
	(void)serial_in(up, UART_RX);

	// Both timer functions rearm themselves, so the deletion has to wait out a running one.
	del_timer_sync(&up->timer);
	up->timer.function = serial8250_timeout;
	if (up->port.irq)
		serial_unlink_irq_chain(up);
}

static void serial8250_set_termios(struct uart_port *port, struct termios *termios,
				   struct termios *old)
{
	struct uart_8250_port *up = up_of(port);
	unsigned char cval;
	switch (termios->c_cflag & CSIZE) {
	case CS5:
		cval = UART_LCR_WLEN5;
		break;
	case CS6:
		cval = UART_LCR_WLEN6;
		break;
	case CS7:
		cval = UART_LCR_WLEN7;
		break;
	default:
		cval = UART_LCR_WLEN8;
		break;
	}
	if (termios->c_cflag & CSTOPB)
		cval |= UART_LCR_STOP;
	if (termios->c_cflag & PARENB)
		cval |= UART_LCR_PARITY;
	if (!(termios->c_cflag & PARODD))
		cval |= UART_LCR_EPAR;
	if (termios->c_cflag & CMSPAR)
		cval |= UART_LCR_SPAR;

	// The magic divisors reach clock/4 and clock/8, so those speeds must
	// pass the range check too.
	unsigned int max = (port->flags & UPF_MAGIC_MULTIPLIER) ? port->uartclk / 4 : port->uartclk / 16;
	unsigned int baud = uart_get_baud_rate(port, termios, old, 0, max);
	unsigned int quot;
	// With a clock of 1843200 the special divisors stand for 460800 baud (clock/4) and 230400 baud
	// (clock/8), beyond the normal top speed of 115200.
	if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 4)
		quot = 0x8001;
	else if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 8)
		quot = 0x8002;
	else
		quot = uart_get_divisor(port, baud);
	// The marked parts must not be given a divisor whose low byte is 0: 256 becomes 257, about 0.4
	// percent slower.
	if ((up->bugs & UART_BUG_QUOT) && (quot & 0xff) == 0)
		quot++;

	unsigned char fcr = 0;
	// Below 2400 baud the FIFO reports the first character, since waiting for several would delay
	// input noticeably. At higher speeds the type's own trigger level saves interrupts.
	if ((up->capabilities & UART_CAP_FIFO) && up->port.fifosize > 1)
		fcr = baud < 2400 ? UART_FCR_ENABLE_FIFO | UART_FCR_TRIGGER_1 : uart_config[up->port.type].fcr;

	if ((up->capabilities & UART_CAP_AFE) && up->port.fifosize >= 32) {
		// Changes just the stored value; serial8250_set_mctrl at the end of this function carries
		// it to the part.
		up->mcr &= ~UART_MCR_AFE;
		if (termios->c_cflag & CRTSCTS)
			up->mcr |= UART_MCR_AFE;
	}

	unsigned long flags;
	spin_lock_irqsave(&up->port.lock, flags);
	uart_update_timeout(port, termios->c_cflag, baud);

	// Selects which conditions are reported. Frame and parity errors need INPCK, and breaks need
	// BRKINT or PARMRK.
	up->port.read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (termios->c_iflag & INPCK)
		up->port.read_status_mask |= UART_LSR_FE | UART_LSR_PE;
	if (termios->c_iflag & (BRKINT | PARMRK))
		up->port.read_status_mask |= UART_LSR_BI;

	up->port.ignore_status_mask = 0;
	if (termios->c_iflag & IGNPAR)
		up->port.ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
	if (termios->c_iflag & IGNBRK) {
		up->port.ignore_status_mask |= UART_LSR_BI;
		// Overruns are ignored just when both breaks and parity errors are, which is the setting
		// for raw input.
		if (termios->c_iflag & IGNPAR)
			up->port.ignore_status_mask |= UART_LSR_OE;
	}
	// Reception is not switched off in the part; receive_chars drops what arrives because of this
	// bit.
	if (!(termios->c_cflag & CREAD))
		up->port.ignore_status_mask |= UART_LSR_DR;

	// Worked out afresh each time: modem changes matter for PPS on carrier, for hardware flow
	// control, and for carrier watching when CLOCAL is off.
	up->ier &= ~UART_IER_MSI;
	if (!(up->bugs & UART_BUG_NOMSR) &&
	    ((up->port.flags & UPF_HARDPPS_CD) || (termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL)))
		up->ier |= UART_IER_MSI;
	if (up->capabilities & UART_CAP_UUE)
		up->ier |= UART_IER_UUE | UART_IER_RTOIE;
	serial_out(up, UART_IER, up->ier);

	if (up->capabilities & UART_CAP_EFR) {
		unsigned char efr = (termios->c_cflag & CRTSCTS) ? UART_EFR_CTS : 0;
		serial_out(up, UART_LCR, 0xbf);
		serial_out(up, UART_EFR, efr);
	}

	// Both values set bit 7, which opens the divisor registers; 0xe0 also selects the extended
	// bank of the SuperIO parts.
	if (up->capabilities & UART_CAP_SIO)
		serial_out(up, UART_LCR, 0xe0);
	else
		serial_out(up, UART_LCR, cval | UART_LCR_DLAB);
	serial_dl_write(up, quot);
	if (up->port.type == PORT_16750)
		serial_out(up, UART_FCR, fcr); // the 64-byte mode needs DLAB set
	serial_out(up, UART_LCR, cval);
	// serial8250_break_ctl builds on this value, so it must follow every change of the line
	// format.
	up->lcr = cval;
	if (up->port.type != PORT_16750) {
		// The enable bit goes first by itself, and then the complete value with the trigger level.
		if (fcr & UART_FCR_ENABLE_FIFO)
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(up, UART_FCR, fcr);
	}
	serial8250_set_mctrl(&up->port, up->port.mctrl);
	spin_unlock_irqrestore(&up->port.lock, flags);

	// Reports the speed actually set back to the user. A requested speed of 0, which means hang
	// up, is left as it is.
	if (tty_termios_baud_rate(termios))
		tty_termios_encode_baud_rate(termios, baud, baud);
}

// State 0 is awake, anything else asks for sleep. Parts with an enhanced register accept the sleep
// bit just while the enhanced bit is on, so it is opened before and closed after. The board's own
// hook runs last.
static void serial8250_pm(struct uart_port *port, unsigned int state, unsigned int oldstate)
{
	struct uart_8250_port *p = up_of(port);
	if (p->capabilities & UART_CAP_SLEEP) {
		if (p->capabilities & UART_CAP_EFR) {
			serial_out(p, UART_LCR, 0xbf);
			serial_out(p, UART_EFR, UART_EFR_ECB);
			serial_out(p, UART_LCR, 0);
		}
		serial_out(p, UART_IER, state != 0 ? UART_IERX_SLEEP : 0);
		if (p->capabilities & UART_CAP_EFR) {
			serial_out(p, UART_LCR, 0xbf);
			serial_out(p, UART_EFR, 0);
			serial_out(p, UART_LCR, 0);
		}
	}
	if (p->pm)
		p->pm(port, state, oldstate);
}

// Resources.

static unsigned int serial8250_port_size(struct uart_8250_port *pt)
{
	if (pt->port.iotype == UPIO_AU)
		return 0x100000;
	// Eight registers, spread by regshift: a shift of 2 makes 32 bytes.
	return 8u << pt->port.regshift;
}

// The access methods whose registers are a memory region at mapbase.
static bool mem_region_type(unsigned char iotype)
{
	return iotype == UPIO_AU || iotype == UPIO_TSI || iotype == UPIO_MEM32 || iotype == UPIO_MEM ||
	       iotype == UPIO_DWAPB;
}

// Claims the address range and, where asked, maps it. A memory port without a mapbase has nothing
// to claim and succeeds. A failed mapping gives the region back, so an error leaves nothing held.
static int serial8250_request_std_resource(struct uart_8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	if (mem_region_type(up->port.iotype)) {
		if (!up->port.mapbase)
			return 0;
		if (!request_mem_region(up->port.mapbase, size, "serial"))
			return -EBUSY;
		if (up->port.flags & UPF_IOREMAP) {
			up->port.membase = (unsigned char *)ioremap_nocache((unsigned long)up->port.mapbase, size);
			if (!up->port.membase) {
				release_mem_region(up->port.mapbase, size);
				return -ENOMEM;
			}
		}
	} else if (up->port.iotype == UPIO_HUB6 || up->port.iotype == UPIO_PORT) {
		if (!request_region(up->port.iobase, size, "serial"))
			return -EBUSY;
	}
	return 0;
}

// Mirrors the request step by step, including the case without a mapbase; the two must be changed
// together.
static void serial8250_release_std_resource(struct uart_8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	if (mem_region_type(up->port.iotype)) {
		if (!up->port.mapbase)
			return;
		if (up->port.flags & UPF_IOREMAP) {
			iounmap(up->port.membase);
			up->port.membase = nullptr;
		}
		release_mem_region(up->port.mapbase, size);
	} else if (up->port.iotype == UPIO_HUB6 || up->port.iotype == UPIO_PORT) {
		release_region(up->port.iobase, size);
	}
}

static int serial8250_request_rsa_resource(struct uart_8250_port *up)
{
	// The extra registers lie directly below the normal ones: for iobase 0x3f8 and shift 0 they
	// are 0x3f0 to 0x3f7. Memory-mapped ports have no such range and get -EINVAL.
	unsigned long start = 8ul << up->port.regshift;
	switch (up->port.iotype) {
	case UPIO_HUB6:
	case UPIO_PORT:
		if (!request_region(up->port.iobase - start, start, "serial-rsa"))
			return -EBUSY;
		return 0;
	}
	return -EINVAL;
}

static void serial8250_release_rsa_resource(struct uart_8250_port *up)
{
	unsigned long offset = 8ul << up->port.regshift;
	switch (up->port.iotype) {
	case UPIO_HUB6:
	case UPIO_PORT:
		release_region(up->port.iobase - offset, offset);
		break;
	}
}

static void serial8250_release_port(struct uart_port *port)
{
	struct uart_8250_port *up = up_of(port);
	serial8250_release_std_resource(up);
	if (up->port.type == PORT_RSA)
		serial8250_release_rsa_resource(up);
}

static int serial8250_request_port(struct uart_port *port)
{
	struct uart_8250_port *up = up_of(port);
	int ret = serial8250_request_std_resource(up);
	if (ret == 0 && up->port.type == PORT_RSA) {
		ret = serial8250_request_rsa_resource(up);
		// Both ranges or none: the standard one is given back when the extra one is taken.
		if (ret < 0)
			serial8250_release_std_resource(up);
	}
	return ret;
}

static void serial8250_config_port(struct uart_port *port, int flags)
{
	struct uart_8250_port *up = up_of(port);
	if (serial8250_request_std_resource(up) < 0)
		return;
	// Claimed before the type is known, and given back below unless the port turns out to be an
	// RSA. Not getting it is no reason to stop the detection.
	bool have_rsa = serial8250_request_rsa_resource(up) == 0;
	if (flags & UART_CONFIG_TYPE)
		autoconfig(up);
	if (up->port.type != PORT_UNKNOWN && (flags & UART_CONFIG_IRQ))
		autoconfig_irq(up);
	if (up->port.type != PORT_RSA && have_rsa)
		serial8250_release_rsa_resource(up);
	// Nothing was found, so the addresses are left free for another driver.
	if (up->port.type == PORT_UNKNOWN)
		serial8250_release_std_resource(up);
}

static int serial8250_verify_port(struct uart_port *port, struct serial_struct *ser)
{
	// Cirrus and Startech have rows in the type table, but a user may not select them.
	if (ser->irq >= NR_IRQS || ser->irq < 0 || ser->baud_base < 9600 || ser->type < PORT_UNKNOWN ||
	    ser->type > PORT_MAX_8250 || ser->type == PORT_CIRRUS || ser->type == PORT_STARTECH)
		return -EINVAL;
	return 0;
}

static const char *serial8250_type(struct uart_port *port)
{
	unsigned int type = port->type;
	// An out-of-range type is shown as "unknown" instead of indexing past the table.
	if (type > PORT_MAX_8250)
		type = 0;
	return uart_config[type].name;
}

static const struct uart_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.stop_rx = serial8250_stop_rx,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.set_termios = serial8250_set_termios,
	.pm = serial8250_pm,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
	.verify_port = serial8250_verify_port,
};

// The port array.

static void serial8250_isa_init_ports(void)
{
	static int first = 1;
	// Console set-up, early set-up and driver start each call this. A second run would
	// reinitialise locks and timers in use and overwrite addresses already filled in.
	if (!first)
		return;
	first = 0;
	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		up->port.line = i;
		__spin_lock_init(&up->port.lock, "&up->port.lock", nullptr);
		init_timer(&up->timer);
		up->timer.function = serial8250_timeout;
		tasklet_init(&up->rx_kick, serial8250_rx_kick, (unsigned long)up);
		up->mcr_mask = 0xff;
		up->mcr_force = 0;
		up->port.ops = &serial8250_pops;
	}
	unsigned int n = nr_uarts < 4 ? nr_uarts : 4;
	for (unsigned int i = 0; i < n; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		up->port.iobase = old_serial_port[i].port;
		// Interrupt 2 is the cascade between the two PC interrupt controllers; devices wired to it
		// arrive as 9.
		up->port.irq = old_serial_port[i].irq == 2 ? 9 : old_serial_port[i].irq;
		up->port.uartclk = old_serial_port[i].baud_base * 16;
		up->port.flags = old_serial_port[i].flags;
		up->port.hub6 = 0;
		up->port.membase = nullptr;
		up->port.iotype = UPIO_PORT;
		up->port.regshift = 0;
		if (share_irqs)
			up->port.flags |= UPF_SHARE_IRQ;
	}
}

extern "C" int early_serial_setup(struct uart_port *port)
{
	if (port->line >= UART_NR)
		return -ENODEV;
	// Has to come first: run later, it would overwrite the values copied below with the legacy
	// ones.
	serial8250_isa_init_ports();
	struct uart_port *p = &serial8250_ports[port->line].port;
	p->iobase = port->iobase;
	p->membase = port->membase;
	p->irq = port->irq;
	p->uartclk = port->uartclk;
	p->fifosize = port->fifosize;
	p->regshift = port->regshift;
	p->iotype = port->iotype;
	p->flags = port->flags;
	p->mapbase = port->mapbase;
	p->private_data = port->private_data;
	p->type = port->type;
	p->line = port->line;
	p->ops = &serial8250_pops;
	return 0;
}
EXPORT_SYMBOL(early_serial_setup);

extern "C" int serial8250_find_port(struct uart_port *p)
{
	for (unsigned int line = 0; line < nr_uarts; line++)
		if (uart_match_port(p, &serial8250_ports[line].port))
			return (int)line;
	return -ENODEV;
}

// The console.

static void serial8250_console_putchar(struct uart_port *port, int ch)
{
	struct uart_8250_port *up = up_of(port);
	wait_for_xmitr(up, UART_LSR_THRE);
	serial_out(up, UART_TX, (unsigned int)ch);
}

// Prints by polling, with local interrupts off and the part's own interrupts masked, so it works
// when nothing else does. Both console structures use it.
extern "C" void serial8250_console_write(struct console *co, const char *s, unsigned int count)
{
	struct uart_8250_port *up = &serial8250_ports[co->index];
	unsigned long flags;
	local_irq_save(flags);
	int locked = 1;
	if (up->port.sysrq)
		locked = 0; // the sysrq handler runs under the receive path's lock
	else if (oops_in_progress)
		locked = spin_trylock(&up->port.lock);
	else
		spin_lock(&up->port.lock);

	unsigned int ier = serial_in(up, UART_IER);
	// Saved and masked so that the polling loop does not compete with the interrupt handler for
	// the transmitter. The unit-enable bit stays on, or the part would stop sending.
	serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
	uart_console_write(&up->port, s, count, serial8250_console_putchar);
	// Waits for the last character to leave before the old interrupt setting returns.
	wait_for_xmitr(up, BOTH_EMPTY);
	serial_out(up, UART_IER, ier);
	// Waiting for CTS may have cleared change bits; without this step a tty stopped on CTS could
	// miss its restart.
	if (up->msr_saved_flags)
		(void)check_modem_status(up);
	// A break read here may never interrupt: hand it to the receive path.
	if ((up->lsr_saved_flags & UART_LSR_BI) && up->port.info)
		tasklet_queue(&up->rx_kick);

	if (locked)
		spin_unlock(&up->port.lock);
	local_irq_restore(flags);
}

extern "C" int serial8250_console_setup(struct console *co, char *options)
{
	int baud = 9600, bits = 8, parity = 'n', flow = 'n';
	if ((unsigned int)co->index >= nr_uarts)
		return -ENODEV;
	struct uart_port *port = &serial8250_ports[co->index].port;
	// No address means no port was described for this line, so the console cannot use it.
	if (!port->iobase && !port->membase)
		return -ENODEV;
	if (options)
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	return uart_set_options(port, co, baud, parity, bits, flow);
}

extern "C" int serial8250_console_early_setup(void) { return serial8250_find_port_for_earlycon(); }

struct console serial8250_console = {
	.name = "ttyS",
	.write = serial8250_console_write,
	.device = uart_console_device,
	.setup = serial8250_console_setup,
	.early_setup = serial8250_console_early_setup,
	.flags = CONSOLE_REPLAY,
	.index = -1,
	.data = &serial8250_reg,
};

// Writes oops reports through port 0 even when ttyS is not a console.
struct console serial8250_fallback_console = {
	.name = "ttyS",
	.write = serial8250_console_write,
	.device = uart_console_device,
	.setup = serial8250_console_setup,
	.flags = CONSOLE_REPLAY,
	.index = 0,
	.data = &serial8250_reg,
};

static int __init serial8250_console_init(void)
{
	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	// Console set-up comes before the driver itself starts, so the port array has to be filled in
	// here already.
	serial8250_isa_init_ports();
	register_console(&serial8250_console);
	return 0;
}
console_initcall(serial8250_console_init);

// Registration of ports found by other front ends.

// The legacy ports' device, their parent while it exists.
static struct platform_device *serial8250_isa_devs;

// Prefers the slot that already describes the same hardware, then an unknown one without an
// address, then one of unknown type even if it carries a legacy address where nothing was found.
// Null means the slots are used up.
static struct uart_8250_port *serial8250_find_match_or_unused(struct uart_port *port)
{
	for (unsigned int i = 0; i < nr_uarts; i++)
		if (uart_match_port(&serial8250_ports[i].port, port))
			return &serial8250_ports[i];
	for (unsigned int i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
			return &serial8250_ports[i];
	for (unsigned int i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN)
			return &serial8250_ports[i];
	return nullptr;
}

// Takes over a slot for a port found elsewhere: the old entry is removed, rewritten and added
// again, which runs detection on the new address. Returns the line number, or a negative error; a
// zero clock is refused, as speeds could not be computed from it.
extern "C" int serial8250_register_port(struct uart_port *port)
{
	if (port->uartclk == 0)
		return -EINVAL;
	int ret = -ENOSPC;
	mutex_lock(&serial_mutex);
	struct uart_8250_port *uart = serial8250_find_match_or_unused(port);
	if (uart) {
		(void)uart_remove_one_port(&serial8250_reg, &uart->port);
		uart->port.iobase = port->iobase;
		uart->port.membase = port->membase;
		uart->port.irq = port->irq;
		uart->port.uartclk = port->uartclk;
		uart->port.fifosize = port->fifosize;
		uart->port.regshift = port->regshift;
		uart->port.iotype = port->iotype;
		// Forces detection when the port is added, whatever the caller's flags say.
		uart->port.flags = port->flags | UPF_BOOT_AUTOCONF;
		uart->port.mapbase = port->mapbase;
		uart->port.private_data = port->private_data;
		// Without a device from the caller the slot keeps its present parent.
		if (port->dev)
			uart->port.dev = port->dev;
		ret = uart_add_one_port(&serial8250_reg, &uart->port);
		if (ret == 0)
			ret = (int)uart->port.line;
	}
	mutex_unlock(&serial_mutex);
	// Boards whose first port is line 0 carry the oops console.
	if (port->line == 0)
		fallback_console = &serial8250_fallback_console;
	return ret;
}
EXPORT_SYMBOL(serial8250_register_port);

extern "C" void serial8250_unregister_port(int line)
{
	if (line < 0 || (unsigned int)line >= nr_uarts)
		return;
	struct uart_8250_port *uart = &serial8250_ports[line];
	mutex_lock(&serial_mutex);
	(void)uart_remove_one_port(&serial8250_reg, &uart->port);
	// While the legacy device exists the slot goes back into service as an empty port under it, so
	// the line can still be opened and configured.
	if (serial8250_isa_devs) {
		uart->port.flags &= ~UPF_BOOT_AUTOCONF;
		// This is what lets serial8250_find_match_or_unused hand the slot out again.
		uart->port.type = PORT_UNKNOWN;
		uart->port.dev = &serial8250_isa_devs->dev;
		(void)uart_add_one_port(&serial8250_reg, &uart->port);
	} else {
		uart->port.dev = nullptr;
	}
	mutex_unlock(&serial_mutex);
}
EXPORT_SYMBOL(serial8250_unregister_port);

// The platform driver: ports described as board data.

static int serial8250_probe(struct platform_device *dev)
{
	struct plat_serial8250_port *p = (struct plat_serial8250_port *)dev->dev.platform_data;
	// The board's array ends with an entry whose flags are 0, so a real port must have at least
	// one flag set. Missing board data registers nothing.
	for (int i = 0; p && p->flags != 0; p++, i++) {
		struct uart_port port = {};
		port.iobase = p->iobase;
		port.membase = (unsigned char *)p->membase;
		port.irq = p->irq;
		port.uartclk = p->uartclk;
		port.regshift = p->regshift;
		port.iotype = p->iotype;
		port.flags = p->flags;
		port.mapbase = p->mapbase;
		port.hub6 = p->hub6;
		port.private_data = p->private_data;
		port.dev = &dev->dev;
		if (share_irqs)
			port.flags |= UPF_SHARE_IRQ;
		int ret = serial8250_register_port(&port);
		// A port that fails is logged and skipped; the remaining ones are still tried.
		if (ret < 0)
			printk(KERN_ERR "%s %s: unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n",
			       dev_driver_string(&dev->dev), dev_name(&dev->dev), i, p->iobase,
			       (unsigned long long)p->mapbase, p->irq, ret);
	}
	return 0;
}

static int serial8250_remove(struct platform_device *dev)
{
	for (unsigned int i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.dev == &dev->dev)
			serial8250_unregister_port((int)i);
	return 0;
}

extern "C" void serial8250_suspend_port(int line)
{
	if (line < 0 || (unsigned int)line >= nr_uarts)
		return;
	(void)uart_suspend_port(&serial8250_reg, &serial8250_ports[line].port);
}
EXPORT_SYMBOL(serial8250_suspend_port);

extern "C" void serial8250_resume_port(int line)
{
	if (line < 0 || (unsigned int)line >= nr_uarts)
		return;
	struct uart_8250_port *up = &serial8250_ports[line];
	// A SuperIO part forgets its high-speed clock over a sleep.
	if (up->capabilities & UART_CAP_SIO) {
		// The same bank and clock selection as in autoconfig_16550a. It must come before the port
		// resumes, because its divisors are computed for the raised clock.
		serial_out(up, UART_LCR, 0xe0);
		serial_out(up, 4, (serial_in(up, 4) & 0x4f) | 0x10);
		serial_out(up, UART_LCR, 0);
	}
	(void)uart_resume_port(&serial8250_reg, &up->port);
}
EXPORT_SYMBOL(serial8250_resume_port);

static int serial8250_suspend(struct platform_device *dev, pm_message_t state)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			(void)uart_suspend_port(&serial8250_reg, &up->port);
	}
	return 0;
}

static int serial8250_resume(struct platform_device *dev)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			serial8250_resume_port((int)i);
	}
	return 0;
}

static struct platform_driver serial8250_isa_driver = {
	.probe = serial8250_probe,
	.remove = serial8250_remove,
	.suspend = serial8250_suspend,
	.resume = serial8250_resume,
	.driver = {.name = "serial8250", .mod_name = "8250"},
};

// Start-up.

static void serial8250_register_ports(struct uart_driver *drv, struct device *dev)
{
	serial8250_isa_init_ports();
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		// Set before the port is added, so it is registered under the right parent.
		up->port.dev = dev;
		if (int err = uart_add_one_port(drv, &up->port); err < 0)
			printk(KERN_ERR "serial8250: cannot add ttyS%u: %d\n", i, err);
	}
}

static void serial8250_remove_ports(struct uart_driver *drv)
{
	for (unsigned int i = 0; i < nr_uarts; i++)
		(void)uart_remove_one_port(drv, &serial8250_ports[i].port);
}

// Brings up the uart driver, the legacy device, its ports and then the platform driver. On failure
// the labels undo the finished steps in reverse order.
extern "C" int __init serial8250_init(void)
{
	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	printk(KERN_INFO "Serial: 8250/16550 driver%d ports, IRQ sharing %sabled\n", nr_uarts,
	       share_irqs ? "en" : "dis");
	// Ready before a port can be opened, since linking to a line takes its lock.
	for (unsigned int i = 0; i < NR_IRQS; i++)
		__spin_lock_init(&irq_lists[i].lock, "&irq_lists[i].lock", nullptr);

	int ret = uart_register_driver(&serial8250_reg);
	if (ret)
		return ret;
	serial8250_isa_devs = platform_device_alloc("serial8250", -1);
	if (!serial8250_isa_devs) {
		ret = -ENOMEM;
		goto unreg_uart_drv;
	}
	ret = platform_device_add(serial8250_isa_devs);
	if (ret)
		goto put_dev;
	// The legacy ports are in place before the platform driver probes, so board data that
	// describes the same hardware finds its existing slot.
	serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);
	ret = platform_driver_register(&serial8250_isa_driver);
	if (ret == 0)
		return 0;

	// The ports are removed before the device that is their parent.
	serial8250_remove_ports(&serial8250_reg);
	platform_device_del(serial8250_isa_devs);
put_dev:
	platform_device_put(serial8250_isa_devs);
	// serial8250_unregister_port tests this pointer and must not use a device already released.
	serial8250_isa_devs = nullptr;
unreg_uart_drv:
	uart_unregister_driver(&serial8250_reg);
	return ret;
}
device_initcall(serial8250_init);

// Built into the image the driver is never unloaded; this is what an
// unload would run.
[[maybe_unused]] static void serial8250_exit(void)
{
	// Kept in a local variable because the global one is cleared before the device is
	// unregistered.
	struct platform_device *isa_dev = serial8250_isa_devs;
	// Removing the ports through the platform driver must not re-add them
	// as empty entries under a device that is going.
	serial8250_isa_devs = nullptr;
	platform_driver_unregister(&serial8250_isa_driver);
	platform_device_unregister(isa_dev);
	uart_unregister_driver(&serial8250_reg);
}
