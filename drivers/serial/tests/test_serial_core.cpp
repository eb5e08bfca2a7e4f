// The serial core's arithmetic and texts: speeds from termios and port
// flags, divisors, drain times, console options, the /proc line and the
// transmit ring's bound.
#include <quarn/serial_core.h>
#include "fake_tty.h"
#include <quarn/console.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/sched.h>
#include <quarn/tty.h>
#include "../../../tools/host/host_shims.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// Written by rec_set_termios, which both operation tables in these tests install. The settings are
// kept as a copy, so they can still be checked after the core's own termios is gone. The counter
// runs on from test to test, so a test zeroes it just before the step whose calls it counts.
struct termios applied;
int set_termios_calls;
void rec_set_termios(struct uart_port *, struct termios *t, struct termios *) { applied = *t, set_termios_calls++; }
void rec_start_tx(struct uart_port *) {}
const struct uart_ops rec_ops = {.start_tx = rec_start_tx, .set_termios = rec_set_termios};

// The clock gives a base baud of 1843200 / 16 = 115200, the figure behind the divisors and limits
// expected below. Fields not set here are zero, line number and flags included. Each caller gets
// its own copy to alter.
struct uart_port legacy_port()
{
	struct uart_port p = {};
	p.iobase = 0x3f8;
	p.irq = 4;
	p.uartclk = 1843200;
	p.fifosize = 16;
	p.ops = &rec_ops;
	return p;
}

TEST(serial_core, baud_rate_from_termios_and_speed_flags)
{
	// The speed flags change the result only, so the termios still says B38400. An out-of-range
	// speed is different: 460800 exceeds the limit of 115200 and there are no old settings to fall
	// back on, so 9600 is returned and also stored in the termios.
	struct row {
		const char *what;
		unsigned flags;
		unsigned cflag;
		unsigned max;
		unsigned want;
		unsigned want_cbaud; // the termios' speed afterwards
	} rows[] = {
		{"plain 115200", 0, B115200, 115200, 115200, B115200},
		{"38400 with flags 0x20 is 115200", UPF_SPD_VHI, B38400, 115200, 115200, B38400},
		{"38400 with flags 0x10 is 57600", UPF_SPD_HI, B38400, 115200, 57600, B38400},
		{"B0 is 9600, the termios untouched", 0, B0, 115200, 9600, B0},
		{"too fast falls back to 9600, written back", 0, B460800, 115200, 9600, B9600},
	};
	for (const auto &r : rows) {
		struct uart_port p = legacy_port();
		p.flags = r.flags;
		struct termios t = {};
		t.c_cflag = r.cflag | CS8;
		EXPECT_EQ(uart_get_baud_rate(&p, &t, nullptr, 0, r.max), r.want) << r.what;
		EXPECT_EQ(t.c_cflag & CBAUD, r.want_cbaud) << r.what;
		// Writing back a fallback speed must replace the speed bits alone and leave the character
		// size as it was.
		EXPECT_EQ(t.c_cflag & CSIZE, (unsigned)CS8) << r.what;
	}
}

TEST(serial_core, old_termios_is_the_first_fallback)
{
	struct uart_port p = legacy_port();
	struct termios t = {}, old = {};
	// 460800 is over the limit of 115200 while the old 19200 is within it, so the old speed wins
	// over the 9600 used when no old termios is given.
	t.c_cflag = B460800 | CS8;
	old.c_cflag = B19200 | CS8;
	EXPECT_EQ(uart_get_baud_rate(&p, &t, &old, 0, 115200), 19200u);
	EXPECT_EQ(t.c_cflag & CBAUD, (unsigned)B19200);
}

// A base baud lowered below 9600 by TIOCSSERIAL leaves no speed in range:
// the port must still get a divisor and a drain time.
TEST(serial_core, lowered_base_baud_does_not_divide_by_zero)
{
	struct uart_port p = legacy_port();
	// The base baud becomes 2400, so the requested 115200 and the 9600 fallback are both too fast
	// and the result is 0. The divisor and timeout code must then treat 0 as 9600.
	p.uartclk = 16 * 2400;
	struct termios t = {};
	t.c_cflag = B115200 | CS8;
	unsigned baud = uart_get_baud_rate(&p, &t, nullptr, 0, p.uartclk / 16);
	EXPECT_EQ(baud, 0u);
	EXPECT_EQ(uart_get_divisor(&p, baud), uart_get_divisor(&p, 9600));
	uart_update_timeout(&p, CS8, baud);
	// Holds the timeout worked out for baud 0. It is saved because the next call overwrites
	// p.timeout with the one for a true 9600.
	unsigned at_9600 = p.timeout;
	uart_update_timeout(&p, CS8, 9600);
	EXPECT_EQ(at_9600, p.timeout);
}

TEST(serial_core, divisor_and_drain_time)
{
	struct uart_port p = legacy_port();
	EXPECT_EQ(uart_get_divisor(&p, 115200), 1u);
	EXPECT_EQ(uart_get_divisor(&p, 9600), 12u);
	// Without the custom divisor 38400 would give 1843200 / (16 * 38400) = 3. At 19200 the usual
	// sum still applies and gives 6.
	p.flags = UPF_SPD_CUST;
	p.custom_divisor = 7;
	EXPECT_EQ(uart_get_divisor(&p, 38400), 7u);
	EXPECT_EQ(uart_get_divisor(&p, 19200), 6u) << "the custom divisor stands only for 38400";

	// The time is that of a full FIFO plus 20. In the second row a character is 1 start, 8 data, 1
	// parity and 2 stop bits, so 16 of them are 192 bits: 1000 * 192 / 9600 + 20 = 40. In the
	// third, 7 bits take less than one unit, which integer division drops, leaving 20.
	struct row {
		unsigned cflag, baud, fifo, want;
	} rows[] = {
		{CS8, 115200, 16, 21}, // 1000 * 160 / 115200 + 20
		{CS8 | CSTOPB | PARENB, 9600, 16, 40},
		{CS5, 9600, 1, 20},
	};
	for (const auto &r : rows) {
		p.fifosize = r.fifo;
		uart_update_timeout(&p, r.cflag, r.baud);
		EXPECT_EQ(p.timeout, r.want) << "cflag " << std::hex << r.cflag << std::dec << " baud " << r.baud;
	}
}

TEST(serial_core, console_options_become_termios)
{
	// An option string is speed, parity, bits and flow, and may stop early. Odd parity needs
	// PARENB and PARODD together. A speed of 300 is not refused: it ends up as B38400.
	struct row {
		const char *options;
		unsigned want_cflag;
	} rows[] = {
		{"9600o7r", B9600 | CS7 | PARENB | PARODD | CRTSCTS | CREAD | HUPCL | CLOCAL},
		{"115200n8", B115200 | CS8 | CREAD | HUPCL | CLOCAL},
		{"300", B38400 | CS8 | CREAD | HUPCL | CLOCAL},
		{"19200e", B19200 | CS8 | PARENB | CREAD | HUPCL | CLOCAL},
	};
	for (const auto &r : rows) {
		struct uart_port p = legacy_port();
		struct console co = {};
		// These defaults stand for whatever the string leaves out: "19200e" names no size and so
		// keeps 8 bits.
		int baud = 9600, parity = 'n', bits = 8, flow = 'n';
		uart_parse_options(r.options, &baud, &parity, &bits, &flow);
		set_termios_calls = 0;
		EXPECT_EQ(uart_set_options(&p, &co, baud, parity, bits, flow), 0);
		EXPECT_EQ(set_termios_calls, 1) << r.options;
		EXPECT_EQ(applied.c_cflag, r.want_cflag) << r.options;
		EXPECT_EQ((unsigned)co.cflag, r.want_cflag) << r.options;
		EXPECT_TRUE(p.mctrl & TIOCM_DTR) << r.options;
	}
}

TEST(serial_core, console_write_expands_line_feeds)
{
	// Static so that the lambda can use it without a capture, since only a captureless lambda
	// converts to the plain function pointer passed here.
	static std::string out;
	out.clear();
	struct uart_port p = legacy_port();
	uart_console_write(&p, "a\nb\n", 4, [](struct uart_port *, int c) { out += (char)c; });
	EXPECT_EQ(out, "a\r\nb\r\n");
}

TEST(serial_core, match_port_compares_by_access_method)
{
	struct uart_port a = legacy_port(), b = legacy_port();
	EXPECT_EQ(uart_match_port(&a, &b), 1);
	b.iobase = 0x2f8;
	EXPECT_EQ(uart_match_port(&a, &b), 0);
	// The I/O bases still differ at this point, so a match shows that they are ignored for
	// memory-mapped ports.
	a.iotype = b.iotype = UPIO_MEM;
	a.mapbase = b.mapbase = 0xfe000000;
	EXPECT_EQ(uart_match_port(&a, &b), 1) << "memory-mapped ports compare their physical base";
	b.iotype = UPIO_PORT;
	EXPECT_EQ(uart_match_port(&a, &b), 0);
}

} // namespace

namespace {

// A driver of one line whose port claims a known type and does nothing.
unsigned int ok_tx_empty(struct uart_port *) { return TIOCSER_TEMT; }
void no_mctrl(struct uart_port *, unsigned int) {}
// These two inputs are the source of CTS and CD in the /proc text; RTS and DTR come from
// port.mctrl.
unsigned int carrier(struct uart_port *) { return TIOCM_CAR | TIOCM_CTS; }
void noop(struct uart_port *) {}
int ok_startup(struct uart_port *) { return 0; }
// A null name for type 0 is what makes the /proc line say "unknown".
const char *type_name(struct uart_port *port) { return port->type ? "16550A" : nullptr; }
// Leaves port.type alone, so the type the fixture sets beforehand survives registration.
void no_config(struct uart_port *, int) {}
const struct uart_ops quiet_ops = {
	.tx_empty = ok_tx_empty,
	.set_mctrl = no_mctrl,
	.get_mctrl = carrier,
	.stop_tx = noop,
	.start_tx = noop,
	.stop_rx = noop,
	.enable_ms = noop,
	.startup = ok_startup,
	.shutdown = noop,
	.set_termios = rec_set_termios,
	.type = type_name,
	.release_port = noop,
	.config_port = no_config,
};

// Registers a one-line driver with its port around each test. A test that needs the line in use
// calls open() and close() itself; the /proc and registration tests work on a closed line.
class one_line : public ::testing::Test {
protected:
	struct uart_driver drv = {.driver_name = "serial", .dev_name = "ttyS", .major = 4, .minor = 64, .nr = 1};
	struct uart_port port = legacy_port();
	struct tty_struct tty = {};
	struct termios termios = {};

	int saved_lock_depth = 0;
	void SetUp() override
	{
		// The terminal core opens and closes lines under the big kernel lock.
		saved_lock_depth = current->lock_depth;
		current->lock_depth = 0;
		fake_capable = true;
		port.ops = &quiet_ops;
		port.type = PORT_16550A;
		ASSERT_EQ(uart_register_driver(&drv), 0);
		ASSERT_EQ(uart_add_one_port(&drv, &port), 0);
	}
	void TearDown() override
	{
		current->lock_depth = saved_lock_depth;
		// A test may have dropped the privilege, and a failed ASSERT leaves its body before it can
		// be restored.
		fake_capable = true;
		EXPECT_EQ(uart_remove_one_port(&drv, &port), 0);
		uart_unregister_driver(&drv);
	}
	const struct tty_operations *ops() { return drv.tty_driver->ops; }
	void open()
	{
		tty.driver = drv.tty_driver;
		tty.index = 0;
		tty.count = 1;
		// The line gets its own copy of the driver's default settings, so changes made through the
		// terminal do not reach init_termios.
		termios = drv.tty_driver->init_termios;
		tty.termios = &termios;
		ASSERT_EQ(ops()->open(&tty, nullptr), 0);
	}
	void close() { ops()->close(&tty, nullptr); }
	std::string proc_text()
	{
		static char page[4096];
		char *start = nullptr;
		int eof = 0;
		int n = uart_read_proc(page, &start, 0, sizeof(page), &eof, drv.tty_driver);
		EXPECT_EQ(eof, 1);
		// The text begins where the read routine set start, and its length is the return value.
		return std::string(start, (size_t)n);
	}
};

TEST_F(one_line, registration_gives_the_line_its_defaults)
{
	EXPECT_EQ(drv.tty_driver->init_termios.c_cflag, (unsigned)(B9600 | CS8 | CREAD | HUPCL | CLOCAL));
	EXPECT_EQ(drv.tty_driver->init_termios.c_ospeed, 9600u);
	EXPECT_EQ(drv.tty_driver->flags, DRV_REAL_RAW | DRV_DYNAMIC_DEV);
	EXPECT_EQ(drv.state[0].close_delay, 500u);
	EXPECT_EQ(drv.state[0].closing_wait, 30000u);
	struct uart_port second = legacy_port();
	EXPECT_EQ(uart_add_one_port(&drv, &second), -EINVAL) << "a line holds one port";
	second.line = 1;
	EXPECT_EQ(uart_add_one_port(&drv, &second), -EINVAL) << "beyond the driver's lines";
}

// A started line is shut down and powered off over a sleep and started
// again after it; a line whose device may wake the system only arms its
// interrupt.
TEST_F(one_line, suspend_shuts_the_line_down_and_resume_restarts_it)
{
	open();
	struct uart_state *state = &drv.state[0];
	ASSERT_TRUE(state->info && (state->info->flags & UIF_INITIALIZED));
	irq_wake_calls.clear();
	EXPECT_EQ(uart_suspend_port(&drv, &port), 0);
	// Masking both flags checks two things at once: the line is marked suspended and is no longer
	// initialized.
	EXPECT_EQ(state->info->flags & (UIF_INITIALIZED | UIF_SUSPENDED), UIF_SUSPENDED);
	EXPECT_EQ(port.suspended, 1);
	EXPECT_EQ(state->pm_state, 3);
	set_termios_calls = 0;
	EXPECT_EQ(uart_resume_port(&drv, &port), 0);
	EXPECT_EQ(state->info->flags & (UIF_INITIALIZED | UIF_SUSPENDED), UIF_INITIALIZED);
	EXPECT_EQ(port.suspended, 0);
	EXPECT_EQ(state->pm_state, 0);
	EXPECT_EQ(set_termios_calls, 1) << "the terminal's settings applied again";

	struct device parent = {}, line = {};
	line.devt = MKDEV(4, 64);
	port.dev = &parent;
	fake_line_device = &line;
	device_init_wakeup(&line, 1);
	EXPECT_EQ(uart_suspend_port(&drv, &port), 0);
	EXPECT_EQ(state->info->flags & UIF_INITIALIZED, UIF_INITIALIZED) << "a wake-up line stays up";
	EXPECT_EQ(uart_resume_port(&drv, &port), 0);
	// The list was cleared before the first suspend, so this also shows that the ordinary sleep
	// never touched the interrupt's wake setting.
	EXPECT_EQ(irq_wake_calls, (std::vector<std::string>{"4 on", "4 off"}));
	// Both pointers refer to locals of this test and must be dropped before it returns.
	fake_line_device = nullptr;
	port.dev = nullptr;
	close();
}

TEST_F(one_line, ring_takes_4095_bytes)
{
	open();
	static unsigned char buf[5000];
	// One slot of the 4096-byte ring stays empty, since equal head and tail mean an empty ring.
	// The start_tx stub sends nothing, so the counts stay exact until the flush.
	EXPECT_EQ(ops()->write(&tty, buf, sizeof(buf)), 4095);
	EXPECT_EQ(ops()->write_room(&tty), 0);
	EXPECT_EQ(ops()->put_char(&tty, 'x'), 0);
	EXPECT_EQ(ops()->chars_in_buffer(&tty), 4095);
	ops()->flush_buffer(&tty);
	EXPECT_EQ(ops()->write_room(&tty), 4095);
	EXPECT_EQ(ops()->put_char(&tty, 'x'), 1);
	close();
}

TEST_F(one_line, proc_lines_by_type_and_privilege)
{
	fake_capable = false;
	EXPECT_EQ(proc_text(), "serinfo:1.0 driver revision:\n0: uart:16550A port:000003F8 irq:4\n");
	port.type = PORT_UNKNOWN;
	fake_capable = true;
	EXPECT_EQ(proc_text(), "serinfo:1.0 driver revision:\n0: uart:unknown port:000003F8 irq:4\n");
	port.type = PORT_16550A;
	// With privilege and a known type the counters appear. The rx count is printed even at 0,
	// while brk shows up here because it is not zero.
	port.mctrl = TIOCM_DTR | TIOCM_RTS;
	port.icount.tx = 5;
	port.icount.brk = 2;
	EXPECT_EQ(proc_text(), "serinfo:1.0 driver revision:\n0: uart:16550A port:000003F8 irq:4 tx:5 rx:0 brk:2 "
			       "RTS|CTS|DTR|CD\n");
}

TEST_F(one_line, set_serial_checks_privilege_and_values)
{
	open();
	struct serial_struct now;
	ASSERT_EQ(ops()->ioctl(&tty, nullptr, TIOCGSERIAL, (unsigned long)&now), 0);
	// The ioctl reports these times in hundredths of a second while the state holds milliseconds:
	// 500 becomes 50 and 30000 becomes 3000.
	EXPECT_EQ(now.close_delay, 50);
	EXPECT_EQ(now.closing_wait, 3000);
	EXPECT_EQ(now.baud_base, 115200);
	struct row {
		const char *what;
		bool admin;
		void (*change)(struct serial_struct *);
		int want;
	} rows[] = {
		{"a user may set low latency", false, [](struct serial_struct *s) { s->flags |= UPF_LOW_LATENCY; }, 0},
		{"a user may not move the interrupt", false, [](struct serial_struct *s) { s->irq = 5; }, -EPERM},
		{"a user may not change the base baud", false, [](struct serial_struct *s) { s->baud_base = 57600; }, -EPERM},
		{"no interrupt 2304", true, [](struct serial_struct *s) { s->irq = 2304; }, -EINVAL},
		{"no base baud below 9600", true, [](struct serial_struct *s) { s->baud_base = 4800; }, -EINVAL},
		{"closing_wait 65535 means no wait", true, [](struct serial_struct *s) { s->closing_wait = 65535; }, 0},
	};
	for (const auto &r : rows) {
		struct serial_struct ss = now;
		r.change(&ss);
		fake_capable = r.admin;
		// Saved so that a refused request can be shown to have changed neither the interrupt nor
		// the clock.
		unsigned irq = port.irq, clk = port.uartclk;
		EXPECT_EQ(ops()->ioctl(&tty, nullptr, TIOCSSERIAL, (unsigned long)&ss), r.want) << r.what;
		if (r.want) {
			EXPECT_EQ(port.irq, irq) << r.what;
			EXPECT_EQ(port.uartclk, clk) << r.what;
		} else {
			now = ss; // the next row starts from what was set
		}
	}
	fake_capable = true;
	EXPECT_TRUE(port.flags & UPF_LOW_LATENCY);
	// 65535 is a marker rather than a time, so it is stored as its own constant and reads back as
	// 65535 without the tenfold scaling.
	EXPECT_EQ(drv.state[0].closing_wait, USF_CLOSING_WAIT_NONE);
	ASSERT_EQ(ops()->ioctl(&tty, nullptr, TIOCGSERIAL, (unsigned long)&now), 0);
	EXPECT_EQ(now.closing_wait, 65535);
	close();
}

} // namespace
