// The PM timer over a scripted port: the three-read rule, and the start-up
// check that keeps a stuck or backward-running timer from registering.
#include <quarn/acpi.h>
#include <quarn/clocksource.h>
#include <quarn/errno.h>
#include <asm/acpi_pm.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>

u32 pmtmr_ioport;

namespace {

// The port answers the scripted values in order, then whatever `then`
// gives for the read's number.
struct fake_port {
	std::vector<u32> script;
	std::function<u32(size_t)> then = [](size_t n) { return (u32)n; };
	size_t reads = 0;
	std::vector<u16> ports;
} port;

std::vector<unsigned long> delays;
std::vector<struct clocksource *> registered;

// Assigning a new fake_port also brings back the counting default for `then`, so a stuck timer
// from one row cannot leak into the next.
void reset(u32 io = 0x608)
{
	port = fake_port{};
	delays.clear();
	registered.clear();
	pmtmr_ioport = io;
	host_log.clear();
}

} // namespace

extern "C" u32 host_inl(u16 p)
{
	port.ports.push_back(p);
	// n counts scripted reads too: after a script of three values the fourth read gets then(3).
	size_t n = port.reads++;
	return n < port.script.size() ? port.script[n] : port.then(n);
}

extern "C" void __udelay(unsigned long usecs) { delays.push_back(usecs); }

extern "C" int clocksource_register(struct clocksource *cs)
{
	registered.push_back(cs);
	return 0;
}

namespace {

TEST(acpi_pm, plain_read_masks_to_24_bits_on_the_tables_port)
{
	reset(0x808);
	port.script = {0xff123456};
	EXPECT_EQ(acpi_pm_read(), 0x123456u);
	EXPECT_EQ(port.ports, std::vector<u16>{0x808});
}

// A triple is accepted when it is ascending or a rotation of that, as one wrap gives: 5, 3, 4
// passes and yields the middle read, 3. 0x10, 0x05, 0x11 is neither, so three fresh reads follow.
TEST(acpi_pm, checked_read_repeats_until_three_reads_are_in_order)
{
	struct row {
		const char *name;
		std::vector<u32> script;
		u32 expect;
		size_t reads;
	} rows[] = {
		{"in order", {0x10, 0x11, 0x12}, 0x11, 3},
		{"first between", {0x10, 0x05, 0x11, 0x10, 0x11, 0x12}, 0x11, 6},
		{"first between, small values", {5, 3, 7, 4, 5, 6}, 5, 6},
		{"second low after wrap", {5, 3, 4}, 3, 3},
		{"wrap after the second", {0xfffffe, 0xffffff, 0x000001}, 0xffffff, 3},
		{"wrap after the first", {0xffffff, 0x000000, 0x000001}, 0x000000, 3},
		{"running backwards", {0x30, 0x20, 0x10, 0x21, 0x22, 0x23}, 0x22, 6},
		{"third between", {0x10, 0x20, 0x15, 0x30, 0x31, 0x32}, 0x31, 6},
	};
	for (auto &r : rows) {
		reset();
		port.script = r.script;
		EXPECT_EQ(acpi_pm_timer_read_checked(), r.expect) << r.name;
		EXPECT_EQ(port.reads, r.reads) << r.name;
	}
}

// Equal reads are passed over; a lower one counts as a wrap below 0xfff, so 0x5000 then 0xffe
// passes but 0xfff is refused.
TEST(acpi_pm, start_up_check_registers_only_a_counting_timer)
{
	struct row {
		const char *name;
		u32 io;
		std::vector<u32> script;
		std::function<u32(size_t)> then;
		int result;
		const char *message;
	} rows[] = {
		{"no port", 0, {}, [](size_t n) { return (u32)n; }, -ENODEV, ""},
		{"counting", 0x608, {}, [](size_t n) { return (u32)n; }, 0, ""},
		{"stuck", 0x608, {}, [](size_t) { return 0x1234u; }, -ENODEV,
		 "PM-Timer failed consistency check  (0x0x1234) - aborting.\n"},
		{"runs back", 0x608, {0x5000, 0x5000, 0xfff}, [](size_t n) { return (u32)n; }, -EINVAL,
		 "PM-Timer had inconsistent results: 0x0x5000, 0x0xfff - aborting.\n"},
		{"wraps", 0x608, {0x5000, 0xffe}, [](size_t n) { return (u32)n; }, 0, ""},
	};
	for (auto &r : rows) {
		reset(r.io);
		port.script = r.script;
		port.then = r.then;
		EXPECT_EQ(init_acpi_pm_clocksource(), r.result) << r.name;
		EXPECT_NE(host_log.find(r.message), std::string::npos) << r.name << ": " << host_log;
		if (r.result == 0) {
			EXPECT_EQ(registered, std::vector<struct clocksource *>{&clocksource_acpi_pm}) << r.name;
			EXPECT_EQ(delays, (std::vector<unsigned long>{0, 100, 200, 300, 400, 500, 600, 700, 800, 900}))
				<< r.name;
		} else {
			EXPECT_TRUE(registered.empty()) << r.name;
		}
		if (!r.io) {
			EXPECT_EQ(port.reads, 0u) << r.name;
		}
	}
	EXPECT_STREQ(clocksource_acpi_pm.name, "acpi_pm");
	EXPECT_EQ(clocksource_acpi_pm.rating, 200);
	EXPECT_EQ(clocksource_acpi_pm.mask, 0xffffffu);
	EXPECT_EQ(clocksource_acpi_pm.shift, 22u);
	// One tick lasts 1e9 / 3579545 = 279.365 ns, and that times 2^22 rounds to this multiplier.
	EXPECT_EQ(clocksource_acpi_pm.mult, 1171742219u);
	// 3579545 ticks are one second.
	EXPECT_NEAR((double)cyc2ns(&clocksource_acpi_pm, ACPI_PM_HZ), 1e9, 1.0);
}

} // namespace
