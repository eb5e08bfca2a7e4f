// The CMOS clock over a fake register file: reading the date (with and
// without a century register, across an update), the full write with its
// calendar, and the minutes-and-seconds write with its half-hour rule.
#include <quarn/acpi.h>
#include <quarn/time.h>
#include <quarn/timex.h>
#include <asm/cmos.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

// reset() zeroes this table, and with revision 0 no century register is used unless a test names
// one.
struct acpi_table_fadt acpi_gbl_FADT;

namespace {

#define Q35_CENTURY_INDEX 0x32

// The ports below work on this state: a write to 0x70 picks the index, and 0x71 reads or writes
// the register there. Data writes are also logged in order, control registers included, so tests
// can check the sequence as well as the final values.
struct fake_cmos {
	u8 reg[128] = {};
	u8 index = 0;
	// Register A reads with update-in-progress this many more times;
	// when it drops, the fields move on to `after`.
	int uip_reads = 0;
	std::vector<std::pair<u8, u8>> after;
	std::vector<std::pair<u8, u8>> writes;
} cmos;

struct timespec fake_now;

// Register B at 0x02 means 24-hour mode with BCD fields. Clearing the pending flag sends the next
// persistent_clock_write down the minutes-and-seconds path, so a full-write test must set it after
// this call.
void reset()
{
	cmos = fake_cmos{};
	cmos.reg[CMOS_REG_A] = 0x26;
	cmos.reg[CMOS_REG_B] = 0x02;
	acpi_gbl_FADT = {};
	rtc_full_write_pending = 0;
	host_log.clear();
}

// Values are stored as they come, so callers pass BCD: 0x59 is 59.
void set_date(u8 sec, u8 min, u8 hour, u8 day, u8 mon, u8 year)
{
	cmos.reg[CMOS_SECONDS] = sec;
	cmos.reg[CMOS_MINUTES] = min;
	cmos.reg[CMOS_HOURS] = hour;
	cmos.reg[CMOS_DAY] = day;
	cmos.reg[CMOS_MONTH] = mon;
	cmos.reg[CMOS_YEAR] = year;
}

// The date field writes in order, without the control registers.
std::vector<std::pair<u8, u8>> field_writes()
{
	std::vector<std::pair<u8, u8>> v;
	for (auto &w : cmos.writes)
		if (w.first != CMOS_REG_A && w.first != CMOS_REG_B)
			v.push_back(w);
	return v;
}

// Every field write happened with updates stopped and the divider held,
// and both control registers got their old values back.
void expect_updates_held_and_restored(u8 old_a, u8 old_b)
{
	// Replays the log from the old values, so a and b are what the control registers held at the
	// moment of each field write. With an empty log only the final register values are checked.
	u8 a = old_a, b = old_b;
	for (auto &w : cmos.writes) {
		if (w.first == CMOS_REG_A)
			a = w.second;
		else if (w.first == CMOS_REG_B)
			b = w.second;
		else {
			EXPECT_TRUE(b & CMOS_B_SET) << "field " << int(w.first) << " written while the clock ran";
			EXPECT_EQ(a & CMOS_A_DIV_RESET, CMOS_A_DIV_RESET);
		}
	}
	EXPECT_EQ(cmos.reg[CMOS_REG_A], old_a);
	EXPECT_EQ(cmos.reg[CMOS_REG_B], old_b);
}

} // namespace

extern "C" void host_outb(u8 v, u16 port)
{
	if (port == 0x70) {
		// On a PC the top bit of port 0x70 masks NMIs and is not part of the index. Dropping it
		// also keeps the index inside the 128 registers.
		cmos.index = v & 0x7f;
	} else if (port == 0x71) {
		cmos.reg[cmos.index] = v;
		cmos.writes.push_back({cmos.index, v});
	}
}

extern "C" u8 host_inb(u16 port)
{
	if (port != 0x71)
		return 0xff;
	if (cmos.index == CMOS_REG_A && cmos.uip_reads > 0) {
		// The fields change during the last busy read, which itself still reports the update. With
		// uip_reads at 3, three reads show it in progress and the fourth finds it clear with the
		// new date in place.
		if (--cmos.uip_reads == 0)
			for (auto &f : cmos.after)
				cmos.reg[f.first] = f.second;
		return cmos.reg[CMOS_REG_A] | CMOS_A_UIP;
	}
	return cmos.reg[cmos.index];
}

extern "C" void getnstimeofday(struct timespec *ts) { *ts = fake_now; }

namespace {

TEST(rtc, read_takes_bcd_fields_and_the_century_register_when_the_firmware_names_one)
{
	// 1109912767 is 2005-03-04 05:06:07. The century-19 row moves it back to 1905 by swapping the
	// two years' January 1 counts; the result is negative and is compared in its wrapped unsigned
	// form.
	struct row {
		const char *name;
		u8 year, fadt_revision, century_index, century;
		unsigned long expect;
		const char *message; // or empty
	} rows[] = {
		{"two digits, no century", 0x05, 1, 0, 0, 1109912767ul, ""},
		{"century 19", 0x05, 3, Q35_CENTURY_INDEX, 0x19, (unsigned long)(-2051222400l + 1109912767l - 1104537600l),
		 "Extended CMOS year: 1900\n"},
		{"century 20", 0x05, 3, Q35_CENTURY_INDEX, 0x20, 1109912767ul, "Extended CMOS year: 2000\n"},
		{"old table revision ignores the index", 0x05, 2, Q35_CENTURY_INDEX, 0x19, 1109912767ul, ""},
		{"revision 3 without an index", 0x05, 3, 0, 0x19, 1109912767ul, ""},
	};
	for (auto &r : rows) {
		reset();
		set_date(0x07, 0x06, 0x05, 0x04, 0x03, r.year);
		acpi_gbl_FADT.header.revision = r.fadt_revision;
		acpi_gbl_FADT.century = r.century_index;
		cmos.reg[Q35_CENTURY_INDEX] = r.century;
		EXPECT_EQ(persistent_clock_read(), r.expect) << r.name;
		EXPECT_NE(host_log.find(r.message), std::string::npos) << r.name;
		// An empty message is found in any log, so the check above proves nothing for these rows;
		// here the line must be absent.
		if (!*r.message) {
			EXPECT_EQ(host_log.find("Extended CMOS year"), std::string::npos) << r.name;
		}
		// Selecting an index is not logged, so this shows that reading stores nothing in a
		// register.
		EXPECT_TRUE(cmos.writes.empty()) << r.name;
	}
}

TEST(rtc, read_waits_out_an_update_in_progress)
{
	reset();
	set_date(0x59, 0x59, 0x23, 0x31, 0x12, 0x99);
	cmos.uip_reads = 3;
	cmos.after = {{CMOS_SECONDS, 0x00}, {CMOS_MINUTES, 0x00}, {CMOS_HOURS, 0x00},
		      {CMOS_DAY, 0x01}, {CMOS_MONTH, 0x01}, {CMOS_YEAR, 0x00}};
	// This is 2000-01-01 00:00:00, the date after the update. Fields taken before it, or a mix of
	// both, would give another number.
	EXPECT_EQ(persistent_clock_read(), 946684800ul);
	EXPECT_EQ(cmos.uip_reads, 0);
}

TEST(rtc, binary_mode_is_warned_of_once_and_still_read_as_bcd)
{
	// Counted across both rounds because reset() empties the log each time. It does not rearm the
	// warning, so the second read adds nothing.
	size_t warnings = 0;
	for (int boot_read = 0; boot_read < 2; boot_read++) {
		reset();
		set_date(0x07, 0x06, 0x05, 0x04, 0x03, 0x05);
		cmos.reg[CMOS_REG_B] = 0x02 | CMOS_B_BINARY;
		EXPECT_EQ(persistent_clock_read(), 1109912767ul);
		for (size_t at = host_log.find("WARNING: at"); at != std::string::npos;
		     at = host_log.find("WARNING: at", at + 1))
			warnings++;
	}
	EXPECT_EQ(warnings, 1u);
}

TEST(rtc, seconds_to_calendar_follows_the_gregorian_leap_rule)
{
	// 2000 is divisible by 400 and has a February 29, while 2100 is not: 4107542400 is its 60th
	// day and must come out as March 1.
	struct row {
		unsigned long seconds;
		cmos_date expect;
	} rows[] = {
		{0, {1970, 1, 1, 0, 0, 0}},
		{1709210096ul, {2024, 2, 29, 12, 34, 56}},
		{951868799ul, {2000, 2, 29, 23, 59, 59}},
		{4107542400ul, {2100, 3, 1, 0, 0, 0}},
		{946684799ul, {1999, 12, 31, 23, 59, 59}},
		{5869583999ul, {2155, 12, 31, 23, 59, 59}},
	};
	for (auto &r : rows) {
		cmos_date d;
		seconds_to_calendar(r.seconds, &d);
		EXPECT_EQ(d.year, r.expect.year) << r.seconds;
		EXPECT_EQ(d.month, r.expect.month) << r.seconds;
		EXPECT_EQ(d.day, r.expect.day) << r.seconds;
		EXPECT_EQ(d.hour, r.expect.hour) << r.seconds;
		EXPECT_EQ(d.minute, r.expect.minute) << r.seconds;
		EXPECT_EQ(d.second, r.expect.second) << r.seconds;
	}
}

TEST(rtc, full_write_sets_every_field_from_the_system_time_with_a_two_digit_year)
{
	// Pairs are register index and BCD value, in the order written: seconds, minutes, hours, day,
	// month, year. The year loses its century, so 2024 is stored as 0x24 and 2155 as 0x55.
	struct row {
		const char *name;
		long now;
		int result;
		std::vector<std::pair<u8, u8>> fields;
	} rows[] = {
		{"leap day", 1709210096l, 0,
		 {{0, 0x56}, {2, 0x34}, {4, 0x12}, {7, 0x29}, {8, 0x02}, {9, 0x24}}},
		{"2100 is no leap year", 4107542400l, 0,
		 {{0, 0x00}, {2, 0x00}, {4, 0x00}, {7, 0x01}, {8, 0x03}, {9, 0x00}}},
		{"last year the clock takes", 5869583999l, 0,
		 {{0, 0x59}, {2, 0x59}, {4, 0x23}, {7, 0x31}, {8, 0x12}, {9, 0x55}}},
		{"1999", 946684799l, 0,
		 {{0, 0x59}, {2, 0x59}, {4, 0x23}, {7, 0x31}, {8, 0x12}, {9, 0x99}}},
		{"beyond 2155 nothing is written", 5869584000l, -1, {}},
	};
	for (auto &r : rows) {
		reset();
		set_date(0x11, 0x11, 0x11, 0x11, 0x11, 0x11);
		rtc_full_write_pending = 1;
		fake_now = {r.now, 0};
		// The argument is not what a full write uses.
		EXPECT_EQ(persistent_clock_write(12345), r.result) << r.name;
		EXPECT_EQ(field_writes(), r.fields) << r.name;
		if (r.fields.empty()) {
			// field_writes() leaves out the control registers, so the raw log is needed to show
			// that a refused date does not even stop the clock.
			EXPECT_TRUE(cmos.writes.empty()) << r.name;
		}
		expect_updates_held_and_restored(0x26, 0x02);
		// The request is used up even when the write fails, so it is not tried again on the next
		// call.
		EXPECT_EQ(rtc_full_write_pending, 0) << r.name;
	}
}

TEST(rtc, minutes_write_keeps_half_hour_zones_and_refuses_large_jumps)
{
	// 3600 * 400 is whole hours and adds no minutes. In the half-hour row, 40 against the clock's
	// 12 is 28 apart, so 30 is added and 70 wraps to 10. In the last row, 59 against 1 is refused
	// although they may be two minutes apart across the hour, since the hour is not written here.
	struct row {
		const char *name;
		unsigned long seconds;
		u8 cmos_minutes;
		int result;
		std::vector<std::pair<u8, u8>> fields;
		const char *message;
	} rows[] = {
		{"small step", 3600ul * 400 + 12 * 60 + 7, 0x13, 0, {{0, 0x07}, {2, 0x12}}, ""},
		{"half-hour zone", 3600ul * 400 + 40 * 60 + 9, 0x12, 0, {{0, 0x09}, {2, 0x10}}, ""},
		{"too far", 3600ul * 400 + 59 * 60 + 1, 0x01, -1, {},
		 "set_rtc_mmss: can't update from 1 to 59\n"},
	};
	for (auto &r : rows) {
		reset();
		set_date(0x00, r.cmos_minutes, 0x08, 0x01, 0x01, 0x24);
		EXPECT_EQ(persistent_clock_write(r.seconds), r.result) << r.name;
		EXPECT_EQ(field_writes(), r.fields) << r.name;
		EXPECT_NE(host_log.find(r.message), std::string::npos) << r.name << ": " << host_log;
		expect_updates_held_and_restored(0x26, 0x02);
		// 400 hours after the epoch is 16:00 UTC, yet the clock's 8 stays, so a clock kept in
		// local time is not moved to UTC.
		EXPECT_EQ(cmos.reg[CMOS_HOURS], 0x08) << r.name;
	}
}

} // namespace
