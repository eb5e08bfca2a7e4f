// The early serial console: a polled 8250 from the "earlycon" option on,
// before the driver starts; the driver's console takes its line over.
#include "8250_regs.h"
#include <quarn/console.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/serial_core.h>
#include <quarn/string.h>
#include <asm/fixmap.h>
#include <asm/io.h>

// Parses the option text into one static record, programs the chip and registers a boot console
// that polls the line status before it writes a character. Register access goes through early_in
// and early_out, which choose memory or port access by iotype, so the address must be parsed
// before the chip is touched. The record's address fields also tell whether set-up was done, and
// serial8250_find_port_for_earlycon uses them later to find the driver's matching line and pass
// the console choice on with the saved options.
struct early_serial8250_device {
	struct uart_port port;
	char options[17]; // shown, and handed to the driver's console
	unsigned int baud;
};

static struct early_serial8250_device early_device;

// Registers are taken to lie one byte apart; regshift is not consulted.
static unsigned int early_in(struct uart_port *port, int offset)
{
	if (port->iotype == UPIO_MEM)
		return *(volatile u8 *)(port->membase + offset);
	return inb((u16)(port->iobase + offset));
}

static void early_out(struct uart_port *port, int offset, unsigned int value)
{
	if (port->iotype == UPIO_MEM)
		*(volatile u8 *)(port->membase + offset) = (u8)value;
	else
		outb((u8)value, (u16)(port->iobase + offset));
}

// Bounded as the driver's console wait, long and then short after a wait
// that ran out: a dead line must not stop the boot, and a stalled emulated
// one must not lose what is written.
static bool early_stalled;

static void early_wait_for_xmitr(struct uart_port *port)
{
	// One microsecond per poll: about half a second for a first wait, about 10 ms after one that
	// ran out. A wait that succeeds brings the long limit back.
	for (unsigned int tmout = early_stalled ? 10000 : 500000; tmout; tmout--) {
		if ((early_in(port, UART_LSR) & BOTH_EMPTY) == BOTH_EMPTY) {
			early_stalled = false;
			return;
		}
		udelay(1);
	}
	// The caller is not told; early_putc writes its character regardless.
	early_stalled = true;
}

static void early_putc(struct uart_port *port, int c)
{
	early_wait_for_xmitr(port);
	early_out(port, UART_TX, (unsigned int)c);
}

static void early_serial8250_write(struct console *console, const char *s, unsigned int count)
{
	struct uart_port *port = &early_device.port;
	unsigned int ier = early_in(port, UART_IER);
	// Output is polled, so the chip's interrupts stay masked until the last character has drained.
	early_out(port, UART_IER, 0);
	uart_console_write(port, s, count, early_putc);
	early_wait_for_xmitr(port);
	early_out(port, UART_IER, ier);
}

static unsigned int probe_baud(struct uart_port *port)
{
	unsigned char lcr = (unsigned char)early_in(port, UART_LCR);
	// DLAB lays the divisor latch over the data and interrupt-enable registers, so LCR must be put
	// back before normal use.
	early_out(port, UART_LCR, lcr | UART_LCR_DLAB);
	unsigned char dll = (unsigned char)early_in(port, UART_DLL);
	unsigned char dlm = (unsigned char)early_in(port, UART_DLM);
	early_out(port, UART_LCR, lcr);
	// With a 1843200 Hz clock, 1843200 / 16 = 115200, and a divisor of 12 gives 9600.
	unsigned int quot = dlm << 8 | dll;
	return quot ? (port->uartclk / 16) / quot : 0;
}

static void init_port(struct early_serial8250_device *device)
{
	struct uart_port *port = &device->port;
	early_out(port, UART_LCR, 0x3); // 8n1
	early_out(port, UART_IER, 0);
	early_out(port, UART_FCR, 0);
	early_out(port, UART_MCR, 0x3); // DTR and RTS
	// parse_options has made baud non-zero. At 115200 the divisor is 1843200 / (16 * 115200) = 1.
	unsigned int divisor = port->uartclk / (16 * device->baud);
	unsigned char c = (unsigned char)early_in(port, UART_LCR);
	early_out(port, UART_LCR, c | UART_LCR_DLAB);
	early_out(port, UART_DLL, divisor & 0xff);
	early_out(port, UART_DLM, (divisor >> 8) & 0xff);
	early_out(port, UART_LCR, c & ~UART_LCR_DLAB);
}

static int __init parse_options(struct early_serial8250_device *device, char *options)
{
	struct uart_port *port = &device->port;
	if (!options)
		return -ENODEV;
	port->uartclk = 1843200;
	int mmio = !strncmp(options, "mmio,", 5);
	if (mmio) {
		port->iotype = UPIO_MEM;
		// simple_strtoul moves options past the address, so the search below finds the comma
		// before the speed.
		port->mapbase = simple_strtoul(options + 5, &options, 0);
		fixmap_set(FIX_EARLYCON_MEM_BASE, (unsigned long)port->mapbase & PAGE_MASK,
			   PAGE_KERNEL_NOCACHE);
		// The fixmap covers the whole page, so the offset within it is added back: with 4 KiB
		// pages, 0xd0001008 maps page 0xd0001000 and adds 8.
		port->membase = (unsigned char *)fix_to_virt(FIX_EARLYCON_MEM_BASE) +
				((unsigned long)port->mapbase & ~PAGE_MASK);
	} else if (!strncmp(options, "io,", 3)) {
		port->iotype = UPIO_PORT;
		port->iobase = simple_strtoul(options + 3, &options, 0);
	} else {
		return -EINVAL;
	}

	options = strchr(options, ',');
	if (options) {
		options++;
		// Parsing stops at the first non-digit: "115200n8" gives 115200, while the whole text is
		// kept as options, cut to 16 characters.
		device->baud = (unsigned int)simple_strtoul(options, nullptr, 0);
		size_t length = strcspn(options, " ");
		if (length > sizeof(device->options) - 1)
			length = sizeof(device->options) - 1;
		memcpy(device->options, options, length);
		device->options[length] = 0;
	} else {
		// Reads the speed already set in the chip, which works because init_port overwrites the
		// divisor later.
		device->baud = probe_baud(port);
	}
	// No speed (none given, or no divisor to derive one from) means the
	// line's customary one.
	if (!device->baud)
		device->baud = 9600;
	if (!device->options[0])
		snprintf(device->options, sizeof(device->options), "%u", device->baud);

	printk(KERN_INFO "Early serial console at %s 0x%llx (options '%s')\n", mmio ? "MMIO" : "I/O port",
	       mmio ? (unsigned long long)port->mapbase : (unsigned long long)port->iobase, device->options);
	return 0;
}

static struct console early_serial8250_console = {
	.name = "uart",
	.write = early_serial8250_write,
	.flags = CONSOLE_REPLAY | CONSOLE_BOOT,
	.index = -1,
};

static int __init early_serial8250_setup(char *options)
{
	struct early_serial8250_device *device = &early_device;
	if (device->port.membase || device->port.iobase)
		return 0;
	if (int err = parse_options(device, options); err < 0)
		return err;
	init_port(device);
	return 0;
}

extern "C" int __init early_serial8250_console_setup(char *cmdline)
{
	if (!cmdline)
		return 0;
	if (!strstr(cmdline, "uart8250,") && !strstr(cmdline, "uart,"))
		return 0;
	// Both accepted forms contain a comma, so strchr finds one. "uart8250,io,0x3f8,9600" leaves
	// "io,0x3f8,9600".
	char *options = strchr(cmdline, ',') + 1;
	if (int err = early_serial8250_setup(options); err < 0)
		return err;
	register_console(&early_serial8250_console);
	return 0;
}
early_param("earlycon", early_serial8250_console_setup);

extern "C" int serial8250_find_port_for_earlycon(void)
{
	struct early_serial8250_device *device = &early_device;
	struct uart_port *port = &device->port;
	if (!port->membase && !port->iobase)
		return -ENODEV;
	int line = serial8250_find_port(port);
	if (line < 0)
		return -ENODEV;
	// Tries the console choice with index 8250, then with index 0; -1 means neither could be
	// renamed.
	int ret = console_choice_rename("uart", 8250, "ttyS", line, device->options);
	if (ret < 0)
		ret = console_choice_rename("uart", 0, "ttyS", line, device->options);
	return ret < 0 ? -1 : 0;
}
