// The CMOS clock device over a fake CMOS: which dates it takes, how two
// year digits read back, what a set writes, and the /proc text of an alarm
// left as "any hour".
#include <quarn/errno.h>
#include <quarn/string.h>
#include <asm/cmos.h>
#include <gtest/gtest.h>
#include <string>
#include "../rtc_dev.h"
#include "host_shims.h"

// Runs the clock driver's requests against an array that stands for the CMOS registers, so a test
// can plant raw register values, call the driver and inspect what it stored. Dates go in through
// the set request and come back through the read request, while the year-digit and alarm tests
// also look at single registers. The array and the capability flag are shared, so each test clears
// the array first and the date test turns the capability on again.
static u8 cmos[128];
static bool have_time_cap = true;

extern "C" {
DEFINE_IRQ_SPINLOCK(rtc_lock);
// The mask keeps any register number inside the 128 bytes.
u8 rtc_cmos_read(u8 reg) { return cmos[reg & 0x7f]; }
void rtc_cmos_write(u8 value, u8 reg) { cmos[reg & 0x7f] = value; }
// Only capability 25 follows the flag; every other one is granted.
int capable(int cap) { return cap == 25 ? have_time_cap : 1; }
int hpet_set_alarm_time(unsigned char, unsigned char, unsigned char) { return 0; }
}

// Takes calendar numbers and stores them as rtc_time counts them: 29 February 2004 becomes year
// 104, month 1, day 29. Nothing is checked, so month 0 becomes -1 and reaches the driver as a bad
// value.
static rtc_time date(int year, int mon, int day, int h = 12, int m = 34, int s = 56)
{
	rtc_time t = {};
	t.tm_year = year - 1900;
	t.tm_mon = mon - 1;
	t.tm_mday = day;
	t.tm_hour = h;
	t.tm_min = m;
	t.tm_sec = s;
	return t;
}

TEST(rtc_dev, which_dates_are_taken)
{
	struct {
		const char *name;
		rtc_time t;
		int err;
	} cases[] = {
		{"29 February 2000", date(2000, 2, 29), 0},
		{"29 February 2004", date(2004, 2, 29), 0},
		{"29 February 2001", date(2001, 2, 29), -EINVAL},
		{"1969", date(1969, 12, 31), -EINVAL},
		{"1970", date(1970, 1, 1), 0},
		{"2069, the last the epoch holds", date(2069, 12, 31), 0},
		{"2070: 170 years after the epoch", date(2070, 1, 1), -EINVAL},
		{"month 13", date(2004, 13, 1), -EINVAL},
		{"month 0", date(2004, 0, 1), -EINVAL},
		{"31 April", date(2004, 4, 31), -EINVAL},
		{"day 0", date(2004, 4, 0), -EINVAL},
		{"hour 24", date(2004, 4, 1, 24), -EINVAL},
		{"minute 60", date(2004, 4, 1, 0, 60), -EINVAL},
		{"second -1", date(2004, 4, 1, 0, 0, -1), -EINVAL},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.name);
		// Years count from 1900: 1970 is 70 and 2069 is 169, the two ends of what is taken; 69 and
		// 170 are refused.
		EXPECT_EQ(rtc_check_time(&k.t, 1900), k.err);
		memset(cmos, 0, sizeof(cmos));
		EXPECT_EQ(rtc_do_ioctl(RTC_SET_TIME, &k.t), k.err);
		if (k.err) {
			// The refused years end in 01, 69, 70 or 04, so a stored year would not be 0.
			EXPECT_EQ(cmos[9], 0); // nothing written
			continue;
		}
		rtc_time back;
		ASSERT_EQ(rtc_do_ioctl(RTC_RD_TIME, &back), 0);
		EXPECT_EQ(back.tm_year, k.t.tm_year);
		EXPECT_EQ(back.tm_mon, k.t.tm_mon);
		EXPECT_EQ(back.tm_mday, k.t.tm_mday);
		EXPECT_EQ(back.tm_hour, k.t.tm_hour);
		EXPECT_EQ(back.tm_sec, k.t.tm_sec);
		// The set and divider-reset bits are put back.
		EXPECT_EQ(cmos[11] & 0x80, 0);
		EXPECT_EQ(cmos[10] & 0x70, 0);
	}
	have_time_cap = false;
	rtc_time t = date(2004, 2, 29);
	// This date was accepted above, so the refusal can only come from the missing capability.
	EXPECT_EQ(rtc_do_ioctl(RTC_SET_TIME, &t), -EACCES);
	EXPECT_EQ(rtc_do_ioctl(RTC_EPOCH_SET, (void *)2000ul), -EACCES);
	have_time_cap = true;
	// The epoch is passed as the argument's own value, not through a pointer; 1899 is just below
	// the lowest one allowed.
	EXPECT_EQ(rtc_do_ioctl(RTC_EPOCH_SET, (void *)1899ul), -EINVAL);
	EXPECT_EQ(rtc_do_ioctl(0x7011, &t), -ENOTTY);
}

TEST(rtc_dev, two_year_digits)
{
	memset(cmos, 0, sizeof(cmos));
	cmos[7] = 0x01;
	cmos[8] = 0x01;
	// Stored digits are BCD. Those below 70 belong to the next century, so 0x69 reads as 69 + 100
	// = 169, while 0x70 stays 70. This relies on the epoch still being 1900.
	struct {
		u8 stored;
		int year;
	} cases[] = {{0x05, 105}, {0x69, 169}, {0x70, 70}, {0x75, 75}, {0x99, 99}};
	for (auto &k : cases) {
		SCOPED_TRACE(k.stored);
		cmos[9] = k.stored;
		rtc_time t;
		rtc_read_time(&t);
		EXPECT_EQ(t.tm_year, k.year);
		// The month register counts from 1 and tm_mon from 0.
		EXPECT_EQ(t.tm_mon, 0);
	}
}

TEST(rtc_dev, alarm_fields_and_proc_text)
{
	memset(cmos, 0, sizeof(cmos));
	cmos[11] = 0x02; // 24-hour, BCD
	// Bit 7 of this register is what the text reports as a good battery.
	cmos[13] = 0x80;
	rtc_time a = {};
	// Hour 25 and second 60 are out of range, which for an alarm means "any": they are stored as
	// 0xff instead of being refused.
	a.tm_hour = 25;
	a.tm_min = 7;
	a.tm_sec = 60;
	ASSERT_EQ(rtc_do_ioctl(RTC_ALM_SET, &a), 0);
	EXPECT_EQ(cmos[5], 0xff);
	EXPECT_EQ(cmos[3], 0x07);
	EXPECT_EQ(cmos[1], 0xff);
	char buf[512];
	rtc_format_proc(buf, sizeof(buf));
	std::string text = buf;
	EXPECT_NE(text.find("alarm\t\t: **:07:**\n"), std::string::npos) << text;
	EXPECT_NE(text.find("BCD\t\t: yes\n24hr\t\t: yes\n"), std::string::npos) << text;
	EXPECT_NE(text.find("batt_status\t: okay\n"), std::string::npos) << text;
	rtc_time back;
	ASSERT_EQ(rtc_do_ioctl(RTC_ALM_READ, &back), 0);
	EXPECT_EQ(back.tm_min, 7);
	// Each half of 0xff counts as 15, so 15 * 10 + 15 = 165; the read does not turn "any" back
	// into a special value.
	EXPECT_EQ(back.tm_hour, 165); // 0xff read as BCD
}
