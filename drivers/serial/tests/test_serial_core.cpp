// The serial core's arithmetic and texts: speeds from termios and port
// flags, divisors, drain times, console options, the /proc line and the
// transmit ring's bound.
#include <quarn/serial_core.h>
#include "fake_tty.h"
#include <quarn/console.h>
#include <quarn/errno.h>
#include <quarn/tty.h>
#include "../../../tools/host/host_shims.h"
#include <gtest/gtest.h>
#include <string>

namespace {

struct termios applied;
int set_termios_calls;
void rec_set_termios(struct uart_port *, struct termios *t, struct termios *) { applied = *t, set_termios_calls++; }
void rec_start_tx(struct uart_port *) {}
const struct uart_ops rec_ops = {.start_tx = rec_start_tx, .set_termios = rec_set_termios};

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
		EXPECT_EQ(t.c_cflag & CSIZE, (unsigned)CS8) << r.what;
	}
}

TEST(serial_core, old_termios_is_the_first_fallback)
{
	struct uart_port p = legacy_port();
	struct termios t = {}, old = {};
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
	p.uartclk = 16 * 2400;
	struct termios t = {};
	t.c_cflag = B115200 | CS8;
	unsigned baud = uart_get_baud_rate(&p, &t, nullptr, 0, p.uartclk / 16);
	EXPECT_EQ(baud, 0u);
	EXPECT_EQ(uart_get_divisor(&p, baud), uart_get_divisor(&p, 9600));
	uart_update_timeout(&p, CS8, baud);
	unsigned at_9600 = p.timeout;
	uart_update_timeout(&p, CS8, 9600);
	EXPECT_EQ(at_9600, p.timeout);
}

TEST(serial_core, divisor_and_drain_time)
{
	struct uart_port p = legacy_port();
	EXPECT_EQ(uart_get_divisor(&p, 115200), 1u);
	EXPECT_EQ(uart_get_divisor(&p, 9600), 12u);
	p.flags = UPF_SPD_CUST;
	p.custom_divisor = 7;
	EXPECT_EQ(uart_get_divisor(&p, 38400), 7u);
	EXPECT_EQ(uart_get_divisor(&p, 19200), 6u) << "the custom divisor stands only for 38400";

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
	a.iotype = b.iotype = UPIO_MEM;
	a.mapbase = b.mapbase = 0xfe000000;
	EXPECT_EQ(uart_match_port(&a, &b), 1) << "memory-mapped ports compare their physical base";
	b.iotype = UPIO_PORT;
	EXPECT_EQ(uart_match_port(&a, &b), 0);
}

} // namespace
