// The 8250 driver on modelled 16550 parts: type detection, divisors,
// the receive path's flags and sysrq, the interrupt loop's bound, the
// start-up safety check and the registration of ports from templates.
#include "../8250.h"
#include "fake_tty.h"
#include "uart_model.h"
#include <quarn/console.h>
#include <quarn/errno.h>
#include <quarn/irq.h>
#include <quarn/platform_device.h>
#include <asm/ioremap.h>
#include <quarn/serial_core.h>
#include <quarn/tty.h>
#include "../../../tools/host/host_shims.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

uart_model uarts[2];

uart_model *model_of(u16 port, unsigned *off)
{
	for (auto &m : uarts)
		if (m.base && port >= m.base && port < m.base + 8) {
			*off = port - m.base;
			return &m;
		}
	return nullptr;
}

irq_handler_t irq_handler;
void *irq_cookie;

} // namespace

extern "C" u8 host_inb(u16 port)
{
	unsigned off;
	uart_model *m = model_of(port, &off);
	if (!m)
		return 0xff;
	bool was = m->line();
	u8 v = m->in(off);
	m->rises += !was && m->line();
	return v;
}

extern "C" void host_outb(u8 v, u16 port)
{
	unsigned off;
	if (uart_model *m = model_of(port, &off)) {
		bool was = m->line();
		m->out(off, v);
		m->rises += !was && m->line();
	}
}

extern "C" {
void __udelay(unsigned long usecs) {}
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev_id)
{
	irq_handler = handler;
	irq_cookie = dev_id;
	return 0;
}
void free_irq(unsigned int irq, void *dev_id) { irq_handler = nullptr; }
void disable_irq_nosync(unsigned int irq) {}
void disable_irq(unsigned int irq) {}
void enable_irq(unsigned int irq) {}
u64 probe_irq_on(void) { return 0; }
int probe_irq_off(u64 mask) { return 0; }

// The legacy device exists only to name the ports' parent.
struct platform_device *platform_device_alloc(const char *name, int id)
{
	static struct platform_device pdev;
	pdev.name = name;
	pdev.id = id;
	return &pdev;
}
int platform_device_add(struct platform_device *pdev)
{
	strcpy(pdev->dev.bus_id, pdev->name);
	return 0;
}
void platform_device_put(struct platform_device *pdev) {}
void platform_device_del(struct platform_device *pdev) {}
int platform_driver_register(struct platform_driver *drv) { return 0; }
const char *dev_driver_string(struct device *dev) { return "serial8250"; }
// No memory-mapped parts and no early console here.
void *ioremap_nocache(unsigned long phys, unsigned long size) { return nullptr; }
void iounmap(volatile void *addr) {}
int serial8250_find_port_for_earlycon(void) { return -ENODEV; }
}

namespace {

struct tty_struct fake_tty;
struct uart_info fake_info[2];

// Both models present as 16550A parts at the legacy addresses, the driver
// started once; each test then resets the models it uses.
class serial8250 : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		uarts[0] = uart_model{.base = 0x3f8};
		uarts[1] = uart_model{.base = 0x2f8};
		host_log.clear();
		ASSERT_EQ(serial8250_init(), 0);
		start_log = host_log;
	}
	void SetUp() override
	{
		host_log.clear();
		flipped.clear();
		sysrq_keys.clear();
		pushes = 0;
	}
	static std::string start_log;

	// A port opened as the serial core would: run-time state with a
	// terminal, started, set to 8N1 with breaks reported.
	static struct uart_port *open_port(int line)
	{
		struct uart_port *port = &serial8250_ports[line].port;
		fake_info[line] = {};
		fake_info[line].port.tty = &fake_tty;
		port->info = &fake_info[line];
		EXPECT_EQ(port->ops->startup(port), 0);
		struct termios t = {};
		t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
		t.c_iflag = BRKINT;
		port->ops->set_termios(port, &t, nullptr);
		return port;
	}
	static void close_port(struct uart_port *port)
	{
		port->ops->shutdown(port);
		port->info = nullptr;
	}
};
std::string serial8250::start_log;

TEST_F(serial8250, start_reports_the_driver_and_each_port_found)
{
	EXPECT_NE(start_log.find("Serial: 8250/16550 driver2 ports, IRQ sharing disabled\n"), std::string::npos)
		<< start_log;
	EXPECT_NE(start_log.find("serial8250: ttyS0 at I/O 0x3f8 (irq = 4) is a 16550A\n"), std::string::npos) << start_log;
	EXPECT_NE(start_log.find("serial8250: ttyS1 at I/O 0x2f8 (irq = 3) is a 16550A\n"), std::string::npos) << start_log;
	EXPECT_EQ(serial8250_ports[0].port.type, (unsigned)PORT_16550A);
	EXPECT_EQ(serial8250_ports[0].port.fifosize, 16u);
}

TEST_F(serial8250, autoconfig_tells_the_parts_apart)
{
	struct row {
		const char *what;
		int iir_top;
		bool present;
		unsigned type;
		unsigned fifo;
	} rows[] = {
		{"16550A", 3, true, PORT_16550A, 16},
		{"IIR top bits 01 is no known part", 1, true, PORT_UNKNOWN, 1},
		{"IIR top bits 10 is a 16550 with a broken FIFO", 2, true, PORT_16550, 1},
		{"no FIFO bits and a scratch register: 16450", 0, true, PORT_16450, 1},
		{"nothing at the address", 3, false, PORT_UNKNOWN, 1},
	};
	struct uart_port *port = &serial8250_ports[1].port;
	for (const auto &r : rows) {
		uarts[1] = uart_model{.base = 0x2f8, .present = r.present, .iir_top = r.iir_top};
		// As a reconfiguration does: the regions go before the new tests.
		if (port->type != PORT_UNKNOWN)
			port->ops->release_port(port);
		port->type = PORT_UNKNOWN;
		port->ops->config_port(port, UART_CONFIG_TYPE);
		EXPECT_EQ(port->type, r.type) << r.what;
		if (r.type != PORT_UNKNOWN) {
			EXPECT_EQ(port->fifosize, r.fifo) << r.what;
		}
	}
	uarts[1] = uart_model{.base = 0x2f8};
	if (port->type != PORT_UNKNOWN)
		port->ops->release_port(port);
	port->ops->config_port(port, UART_CONFIG_TYPE);
	EXPECT_EQ(port->type, (unsigned)PORT_16550A);
}

TEST_F(serial8250, divisor_follows_speed_flags_and_magic_multiplier)
{
	struct row {
		const char *what;
		unsigned flags;
		unsigned cbaud;
		unsigned divisor;
	} rows[] = {
		{"115200 on the 1.8432 MHz clock", 0, B115200, 1},
		{"9600", 0, B9600, 12},
		{"38400 with the very-high speed flag is 115200", UPF_SPD_VHI, B38400, 1},
		{"460800 with the magic multiplier", UPF_MAGIC_MULTIPLIER, B460800, 0x8001},
		{"230400 with the magic multiplier", UPF_MAGIC_MULTIPLIER, B230400, 0x8002},
	};
	struct uart_port *port = &serial8250_ports[1].port;
	unsigned saved = port->flags;
	for (const auto &r : rows) {
		uarts[1].divisors.clear();
		port->flags = (saved & ~(UPF_SPD_MASK | UPF_MAGIC_MULTIPLIER)) | r.flags;
		struct termios t = {};
		t.c_cflag = r.cbaud | CS8 | CREAD | CLOCAL;
		port->ops->set_termios(port, &t, nullptr);
		ASSERT_FALSE(uarts[1].divisors.empty()) << r.what;
		EXPECT_EQ(uarts[1].divisors.back(), r.divisor) << r.what;
	}
	port->flags = saved;
}

TEST_F(serial8250, receive_flags_overrun_break_and_console_sysrq)
{
	struct serial_console_line {
		int line;
		std::vector<std::pair<u8, u8>> rx;
		std::vector<flip_char> queued;
		std::vector<int> sysrq;
	} rows[] = {
		// Overrun: the character read, then a 0 where the lost one was.
		{1, {{'x', 0x02}}, {{'x', TTY_NORMAL}, {0, TTY_OVERRUN}}, {}},
		{1, {{'a', 0}, {'b', 0}}, {{'a', TTY_NORMAL}, {'b', TTY_NORMAL}}, {}},
		// A break on a line that is not the console is a 0 flagged break.
		{1, {{0, 0x10}, {'b', 0}}, {{0, TTY_BREAK}, {'b', TTY_NORMAL}}, {}},
		// On the console line the break arms sysrq and the key is taken.
		{0, {{0, 0x10}, {'b', 0}}, {}, {'b'}},
	};
	serial8250_console.index = 0;
	for (auto &r : rows) {
		flipped.clear();
		sysrq_keys.clear();
		struct uart_port *port = open_port(r.line);
		port->cons = &serial8250_console;
		uarts[r.line].rx.assign(r.rx.begin(), r.rx.end());
		ASSERT_TRUE(irq_handler);
		EXPECT_EQ(irq_handler((int)port->irq, irq_cookie), IRQ_HANDLED);
		EXPECT_EQ(flipped, r.queued) << "line " << r.line;
		EXPECT_EQ(sysrq_keys, r.sysrq) << "line " << r.line;
		EXPECT_EQ(port->sysrq, 0u) << "line " << r.line;
		EXPECT_TRUE(uarts[r.line].rx.empty());
		close_port(port);
	}
}

extern "C" void serial8250_console_write(struct console *co, const char *s, unsigned int count);

// Console output over a line whose host side stalls for longer than the
// short wait loses nothing; a line that never drains costs the long wait
// once and then the short one per character.
TEST_F(serial8250, console_write_waits_out_a_stalled_line)
{
	struct uart_port *port = open_port(0);
	serial8250_console.index = 0;
	uart_model &u = uarts[0];
	u.tx.clear();
	u.busy_reads = 50000;
	u.lost = 0;
	serial8250_console_write(&serial8250_console, "stalled\n", 8);
	EXPECT_EQ(std::string(u.tx.begin(), u.tx.end()), "stalled\r\n");
	EXPECT_EQ(u.lost, 0);
	u.busy_reads = 0;
	u.busy_left = 0;

	u.lsr_forced = 0;
	u.lsr_reads = 0;
	serial8250_console_write(&serial8250_console, "a", 1);
	long first = u.lsr_reads;
	EXPECT_GT(first, 400000);
	u.lsr_reads = 0;
	serial8250_console_write(&serial8250_console, "bc", 2);
	EXPECT_LE(u.lsr_reads, 3 * 10000 + 3);
	u.lsr_forced = -1;
	u.tx.clear();
	// Once the line drains again the long wait is back.
	serial8250_console_write(&serial8250_console, "d", 1);
	u.busy_reads = 50000;
	serial8250_console_write(&serial8250_console, "ef", 2);
	EXPECT_EQ(std::string(u.tx.begin(), u.tx.end()), "def");
	u.busy_reads = 0;
	u.busy_left = 0;
	close_port(port);
}

TEST_F(serial8250, stuck_interrupt_identification_ends_the_loop)
{
	struct uart_port *port = open_port(0);
	uarts[0].iir_forced = 0x04; // always "data", never any
	EXPECT_EQ(irq_handler((int)port->irq, irq_cookie), IRQ_HANDLED);
	EXPECT_NE(host_log.find("serial8250: too much work for irq4\n"), std::string::npos) << host_log;
	uarts[0].iir_forced = -1;
	close_port(port);
}

// The line is edge-triggered: the handler runs again only for a request
// raised while it ran (the controller was acknowledged before it).
static int run_edge_triggered(struct uart_port *port, uart_model &u)
{
	int calls = 0;
	do {
		u.rises = 0;
		irq_handler((int)port->irq, irq_cookie);
	} while (u.rises && ++calls < 100);
	return calls + 1;
}

// A part that empties at once (as an emulated one does) refilled from
// another processor, or one whose input never runs dry, keeps the loop
// busy past its pass limit: that is no stuck line, and nothing still
// pending when the loop gives up may go without a fresh request.
TEST_F(serial8250, busy_line_outlasts_the_pass_limit_and_loses_nothing)
{
	struct row {
		const char *what;
		long tx_bytes;
		long rx_bytes;
	} rows[] = {
		{"transmit ring refilled as it drains", 3 * UART_XMIT_SIZE + 100, 0},
		{"input that keeps coming", 0, 200000},
	};
	static char ring[UART_XMIT_SIZE];
	for (const auto &r : rows) {
		host_log.clear();
		flipped.clear();
		struct uart_port *port = open_port(0);
		uart_model &u = uarts[0];
		u.tx.clear();
		struct circ_buf *xmit = &port->info->xmit;
		xmit->buf = ring;
		xmit->head = xmit->tail = 0;
		long queued = 0;
		auto refill = [&] {
			while (queued < r.tx_bytes && uart_circ_chars_free(xmit)) {
				xmit->buf[xmit->head] = (char)(queued++ % 251);
				xmit->head = (xmit->head + 1) & (UART_XMIT_SIZE - 1);
			}
		};
		refill();
		u.on_tx = refill;
		if (r.rx_bytes) {
			u.rx_endless = r.rx_bytes;
			u.rx.push_back({0, 0});
		}
		port->ops->start_tx(port);
		int calls = run_edge_triggered(port, u);
		EXPECT_GT(calls, 1) << r.what << ": the pass limit was never reached";
		EXPECT_EQ((long)u.tx.size(), r.tx_bytes) << r.what;
		for (long n = 0; n < (long)u.tx.size() && n < r.tx_bytes; n++)
			if (u.tx[n] != n % 251) {
				ADD_FAILURE() << r.what << ": byte " << n << " came out of order";
				break;
			}
		EXPECT_EQ((long)flipped.size(), r.rx_bytes) << r.what;
		EXPECT_TRUE(u.rx.empty()) << r.what;
		EXPECT_EQ(host_log.find("too much work"), std::string::npos) << r.what << ": " << host_log;
		u.on_tx = nullptr;
		u.rx_endless = 0;
		xmit->buf = nullptr;
		close_port(port);
	}
}

TEST_F(serial8250, startup_refuses_a_line_reading_all_ones)
{
	struct uart_port *port = &serial8250_ports[0].port;
	uarts[0].lsr_forced = 0xff;
	EXPECT_EQ(port->ops->startup(port), -ENODEV);
	EXPECT_NE(host_log.find("ttyS0: LSR safety check engaged!\n"), std::string::npos) << host_log;
	EXPECT_FALSE(irq_handler) << "no interrupt was taken";
	uarts[0].lsr_forced = -1;
}

TEST_F(serial8250, register_port_refuses_bad_templates_and_arms_fallback)
{
	EXPECT_EQ(fallback_console, nullptr);
	struct uart_port tmpl = {};
	tmpl.iobase = 0x3e8;
	tmpl.iotype = UPIO_PORT;
	tmpl.irq = 4;
	tmpl.flags = UPF_SKIP_TEST;
	EXPECT_EQ(serial8250_register_port(&tmpl), -EINVAL);
	EXPECT_EQ(fallback_console, nullptr) << "a refused template arms nothing";

	tmpl.uartclk = 1843200;
	EXPECT_EQ(serial8250_register_port(&tmpl), -ENOSPC) << "both entries hold found parts";
	EXPECT_EQ(fallback_console, &serial8250_fallback_console);
	EXPECT_EQ(serial8250_ports[0].port.iobase, 0x3f8u);
	EXPECT_EQ(serial8250_ports[1].port.iobase, 0x2f8u);

	// The same hardware again takes its own entry back.
	tmpl.iobase = 0x2f8;
	tmpl.irq = 3;
	EXPECT_EQ(serial8250_register_port(&tmpl), 1);
	EXPECT_EQ(serial8250_ports[1].port.type, (unsigned)PORT_16550A);
	fallback_console = nullptr;
}

} // namespace
