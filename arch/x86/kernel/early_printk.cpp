// Early consoles: a polled 16550, the VGA text screen and the simulator's
// host-call channel, usable before any console driver exists.
#include <quarn/compiler.h>
#include <quarn/console.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/bootparam.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

// Prints kernel messages by writing straight to hardware or to the simulator. early_printk formats
// into a stack buffer and hands it to the write method of early_console, which is the VGA screen
// until setup_early_printk picks another. That setup takes effect once, prepares the chosen device
// and then registers it as a console. Port base, screen geometry and cursor are plain statics
// without a lock, shared by setup and output.
static int early_serial_base = 0x3f8;
static constexpr int serial_ports[] = {0x3f8, 0x2f8};

#define TXR 0 // transmit register
#define IER 1 // interrupt enable
#define FCR 2 // FIFO control
#define LCR 3 // line control
#define MCR 4 // modem control
#define LSR 5 // line status
#define DLL 0 // divisor latch, low byte
#define DLH 1 // divisor latch, high byte
#define XMTRDY 0x20
#define DLAB 0x80

// An emulated line holds the holding register for as long as its host
// side stalls, and a character written then is lost: wait far longer than
// a real line needs, unless the last wait ran out, until one succeeds.
static bool early_serial_stalled;

extern "C" int early_serial_putc(unsigned char ch)
{
	unsigned timeout = early_serial_stalled ? 0xffff : 0xffff * 8;
	// The status is tested before the count drops, so timeout reaches 0 only if the line never
	// became ready. The character is sent even then, and -1 reports the doubt.
	while ((inb(early_serial_base + LSR) & XMTRDY) == 0 && --timeout)
		cpu_relax();
	early_serial_stalled = !timeout;
	outb(ch, early_serial_base + TXR);
	return timeout ? 0 : -1;
}

extern "C" void early_serial_write(struct console *con, const char *s, unsigned n)
{
	while (n-- > 0 && *s) {
		// The carriage return is extra and does not count against n.
		if (*s == '\n')
			early_serial_putc('\r');
		early_serial_putc(*s);
		s++;
	}
}

static int max_xpos = 80;
static int max_ypos = 25;
// Starting one row past the end makes the first character scroll the screen, which keeps the text
// already there.
static int current_ypos = 25;
static int current_xpos = 0;

static volatile u16 *vga_cells(void) { return (volatile u16 *)__va(0xb8000); }

extern "C" void early_vga_write(struct console *con, const char *str, unsigned n)
{
	volatile u16 *cells = vga_cells();
	for (; n > 0 && *str; n--) {
		char c = *str++;
		// Scrolling waits for the next character: a newline on row 24 only sets the row to 25, so
		// the last line stays put until more text comes.
		if (current_ypos >= max_ypos) {
			for (int k = 1; k < max_ypos; k++)
				for (int j = 0; j < max_xpos; j++)
					cells[(k - 1) * max_xpos + j] = cells[k * max_xpos + j];
			for (int j = 0; j < max_xpos; j++)
				cells[(max_ypos - 1) * max_xpos + j] = 0x0720;
			current_ypos = max_ypos - 1;
		}
		if (c == '\n') {
			current_xpos = 0;
			current_ypos++;
		} else if (c != '\r') {
			cells[current_ypos * max_xpos + current_xpos] = (u16)((0x07 << 8) | (u8)c);
			if (++current_xpos >= max_xpos) {
				current_xpos = 0;
				current_ypos++;
			}
		}
	}
}

static int simnow_fd;

// The arguments travel in ebx, ecx and edx, and the function number is part of edi. The memory
// clobber makes the compiler store buffers before the call, since only their addresses are passed.
extern "C" unsigned long simnow_call(unsigned long fn, unsigned long a, unsigned long b,
				     unsigned long c)
{
	unsigned long ret = 0xbaccd00a;
	__asm__ __volatile__("cpuid"
			     : "+a"(ret), "+b"(a), "+c"(b), "+d"(c)
			     : "D"(0xca110000ul + fn)
			     : "memory");
	return ret;
}

extern "C" void simnow_write(struct console *con, const char *s, unsigned n)
{
	simnow_call(4, simnow_fd, (unsigned long)s, n);
}

static struct console early_serial_console = {
	.name = "earlyser", .write = early_serial_write, .flags = CONSOLE_REPLAY, .index = -1};
static struct console early_vga_console = {
	.name = "earlyvga", .write = early_vga_write, .flags = CONSOLE_REPLAY, .index = -1};
static struct console simnow_console = {
	.name = "simnow", .write = simnow_write, .flags = CONSOLE_REPLAY, .index = -1};

static struct console *early_console = &early_vga_console;
static int early_console_initialized;
static int keep_early;

extern "C" void early_printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	// Returns the length actually stored, so n never runs past buf when a message is cut to fit.
	int n = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	early_console->write(early_console, buf, n);
}

// Takes the port first, then the speed: "ttyS1,115200" selects 0x2f8 with divisor 1. A port number
// above 1 or an unreadable one means the first port, and a missing speed means 9600, divisor 12.
static void __init early_serial_init(char *s)
{
	if (*s == ',')
		++s;
	if (*s) {
		if (!strncmp(s, "0x", 2)) {
			early_serial_base = (int)simple_strtoul(s, &s, 16);
		} else {
			if (!strncmp(s, "ttyS", 4))
				s += 4;
			char *e;
			unsigned long port = simple_strtoul(s, &e, 10);
			if (port > 1 || s == e)
				port = 0;
			early_serial_base = serial_ports[port];
			s = e;
		}
		char *comma = strchr(s, ',');
		s = comma ? comma + 1 : s + strlen(s);
	}

	outb(0x3, early_serial_base + LCR);
	// Output is polled, so the port must raise no interrupts.
	outb(0, early_serial_base + IER);
	outb(0, early_serial_base + FCR);
	outb(0x3, early_serial_base + MCR);

	unsigned long baud = 0;
	if (*s) {
		char *e;
		baud = simple_strtoul(s, &e, 0);
		if (e == s)
			baud = 0;
	}
	if (baud == 0)
		baud = 9600;
	unsigned divisor = 115200 / baud;
	u8 c = inb(early_serial_base + LCR);
	// DLAB turns offsets 0 and 1 into the divisor latch. It must be cleared again afterwards, or
	// characters meant for TXR would change the speed.
	outb(c | DLAB, early_serial_base + LCR);
	outb(divisor & 0xff, early_serial_base + DLL);
	outb((divisor >> 8) & 0xff, early_serial_base + DLH);
	outb(c & ~DLAB, early_serial_base + LCR);
}

static int __init setup_early_printk(char *buf)
{
	// Only the first option counts; later ones are ignored.
	if (!buf || early_console_initialized)
		return 0;
	early_console_initialized = 1;

	if (strstr(buf, "keep"))
		keep_early = 1;

	if (!strncmp(buf, "serial", 6)) {
		early_serial_init(buf + 6);
		early_console = &early_serial_console;
	} else if (!strncmp(buf, "ttyS", 4)) {
		early_serial_init(buf);
		early_console = &early_serial_console;
	} else if (!strncmp(buf, "vga", 3) && boot_params.screen_info.is_vga == 1) {
		const struct boot_screen_info &si = boot_params.screen_info;
		// The loader's geometry must fit the 32 KB text window; a screen
		// of no rows or columns would scroll outside it.
		if (si.cols && si.lines && si.cols * si.lines <= 0x8000 / 2) {
			max_xpos = si.cols;
			max_ypos = si.lines;
			// Output goes on from the loader's cursor row; a row past the end just scrolls first.
			current_ypos = si.cursor_row;
		}
		early_console = &early_vga_console;
	} else if (!strncmp(buf, "simnow", 6)) {
		const char *fn = buf[6] == '=' ? buf + 7 : "klog";
		// The handle returned here is what simnow_write passes with each call.
		simnow_fd = (int)simnow_call(5, (unsigned long)fn, 0x441, 0644);
		early_console = &simnow_console;
		keep_early = 1;
	}

	// The flag must be settled before register_console sees the console.
	if (keep_early)
		early_console->flags &= ~CONSOLE_BOOT;
	else
		early_console->flags |= CONSOLE_BOOT;
	register_console(early_console);
	return 0;
}
early_param("earlyprintk", setup_early_printk);
