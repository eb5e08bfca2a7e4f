// The CMOS clock's time and alarm as /dev/rtc hands them out: BCD fields,
// two year digits over an epoch, the dates the clock can hold, and the
// text of /proc/driver/rtc.
#include <quarn/bcd.h>
#include <quarn/capability.h>
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/rtc_ioctl.h>
#include <quarn/spinlock.h>
#include <quarn/uaccess.h>
#include <asm/cmos.h>
#include <asm/hpet.h>
#include "rtc_dev.h"

// Converts between the CMOS registers and struct rtc_time, whose months count from 0 and years
// from 1900. User requests enter through rtc_do_ioctl: a new time must pass rtc_check_time before
// rtc_write_time stores it. The variable rtc_epoch ties the two stored year digits to a full year
// in both directions. The helpers that read or write the clock fields take rtc_lock themselves, so
// their callers must not hold it.
#define RTC_SECONDS 0
#define RTC_SECONDS_ALARM 1
#define RTC_MINUTES 2
#define RTC_MINUTES_ALARM 3
#define RTC_HOURS 4
#define RTC_HOURS_ALARM 5
#define RTC_DAY_OF_WEEK 6
#define RTC_DAY_OF_MONTH 7
#define RTC_MONTH 8
#define RTC_YEAR 9
#define RTC_UIP 0x80
#define RTC_DIV_RESET2 0x70
#define RTC_SET 0x80
#define RTC_AIE 0x20
#define RTC_UIE 0x10
#define RTC_SQWE 0x08
#define RTC_DM_BINARY 0x04
#define RTC_24H 0x02
#define RTC_DST_EN 0x01
#define RTC_VALID 13
#define RTC_VRT 0x80

unsigned long rtc_epoch = 1900;

static bool is_leap(unsigned int year) { return (!(year % 4) && (year % 100)) || !(year % 400); }

// Indexed by month from 1, so slot 0 is filler; rtc_check_time adds the leap day.
static const unsigned char days_in_mo[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The CMOS is read as BCD whatever its binary-mode bit says.
extern "C" void rtc_read_time(struct rtc_time *t)
{
	// An update in progress leaves the registers half written.
	unsigned long until = jiffies + 20;
	// The wait comes before the lock, so it does not itself turn interrupts off while jiffies has
	// to advance. After 20 ticks the read goes ahead anyway, so a stuck bit cannot hang the
	// caller.
	while ((rtc_cmos_read(CMOS_REG_A) & RTC_UIP) && time_before(jiffies, until))
		cpu_relax();
	*t = {};
	unsigned long flags = spin_ops::lock_irqsave(&rtc_lock);
	t->tm_sec = (int)bcd2bin(rtc_cmos_read(RTC_SECONDS));
	t->tm_min = (int)bcd2bin(rtc_cmos_read(RTC_MINUTES));
	t->tm_hour = (int)bcd2bin(rtc_cmos_read(RTC_HOURS));
	t->tm_mday = (int)bcd2bin(rtc_cmos_read(RTC_DAY_OF_MONTH));
	t->tm_mon = (int)bcd2bin(rtc_cmos_read(RTC_MONTH));
	t->tm_year = (int)bcd2bin(rtc_cmos_read(RTC_YEAR));
	t->tm_wday = (int)bcd2bin(rtc_cmos_read(RTC_DAY_OF_WEEK));
	(void)rtc_cmos_read(CMOS_REG_B);
	spin_ops::unlock_irqrestore(&rtc_lock, flags);
	// Two digits of year: up to 69 is the next century.
	t->tm_year += (int)rtc_epoch - 1900;
	// With epoch 1900, register value 0x24 becomes 24 and then 124, meaning 2024, while 0x99 stays
	// 99, meaning 1999.
	if (t->tm_year <= 69)
		t->tm_year += 100;
	t->tm_mon--;
}

extern "C" void rtc_read_alarm(struct rtc_time *t)
{
	*t = {};
	unsigned long flags = spin_ops::lock_irqsave(&rtc_lock);
	t->tm_sec = (int)bcd2bin(rtc_cmos_read(RTC_SECONDS_ALARM));
	t->tm_min = (int)bcd2bin(rtc_cmos_read(RTC_MINUTES_ALARM));
	t->tm_hour = (int)bcd2bin(rtc_cmos_read(RTC_HOURS_ALARM));
	(void)rtc_cmos_read(CMOS_REG_B);
	spin_ops::unlock_irqrestore(&rtc_lock, flags);
}

extern "C" int rtc_check_time(const struct rtc_time *t, unsigned long epoch)
{
	unsigned int yrs = (unsigned int)t->tm_year + 1900;
	unsigned int mon = (unsigned int)t->tm_mon + 1;
	unsigned int day = (unsigned int)t->tm_mday;
	// The upper bound keeps the signed sum tm_year + 1900 in rtc_write_time within int.
	if (t->tm_year < 70 || t->tm_year > 0x7fffffff - 1900)
		return -EINVAL;
	if (mon == 0 || mon > 12 || day == 0)
		return -EINVAL;
	// February 29 passes for 2024 (28 + 1) and fails for 2023. The month check must come first
	// because mon indexes the table; a negative day is huge as unsigned and fails here.
	if (day > days_in_mo[mon] + (mon == 2 && is_leap(yrs) ? 1u : 0u))
		return -EINVAL;
	if ((unsigned int)t->tm_hour >= 24 || (unsigned int)t->tm_min >= 60 || (unsigned int)t->tm_sec >= 60)
		return -EINVAL;
	// With epoch 1900 and the 1970 floor above, this leaves 1970 to 2069, the years rtc_read_time
	// can tell apart from two digits. Testing yrs < epoch first keeps the unsigned subtraction
	// from wrapping.
	if (yrs < epoch || yrs - epoch >= 170)
		return -EINVAL;
	return 0;
}

static void rtc_write_time(const struct rtc_time *t)
{
	unsigned int yrs = (unsigned int)(t->tm_year + 1900 - (int)rtc_epoch);
	// The check held the offset below 170, so one subtraction is enough: 2024 over 1900 gives 124,
	// stored as 24.
	if (yrs >= 100)
		yrs -= 100;
	unsigned long flags = spin_ops::lock_irqsave(&rtc_lock);
	u8 save_control = rtc_cmos_read(CMOS_REG_B);
	// The SET bit stops the clock's own updates and the divider is held in reset, so no carry can
	// land between the field writes. Both registers are put back from their saved bytes
	// afterwards.
	rtc_cmos_write(save_control | RTC_SET, CMOS_REG_B);
	u8 save_freq = rtc_cmos_read(CMOS_REG_A);
	rtc_cmos_write(save_freq | RTC_DIV_RESET2, CMOS_REG_A);
	rtc_cmos_write(bin2bcd(yrs), RTC_YEAR);
	rtc_cmos_write(bin2bcd((unsigned int)t->tm_mon + 1), RTC_MONTH);
	rtc_cmos_write(bin2bcd((unsigned int)t->tm_mday), RTC_DAY_OF_MONTH);
	rtc_cmos_write(bin2bcd((unsigned int)t->tm_hour), RTC_HOURS);
	rtc_cmos_write(bin2bcd((unsigned int)t->tm_min), RTC_MINUTES);
	rtc_cmos_write(bin2bcd((unsigned int)t->tm_sec), RTC_SECONDS);
	rtc_cmos_write(save_control, CMOS_REG_B);
	rtc_cmos_write(save_freq, CMOS_REG_A);
	spin_ops::unlock_irqrestore(&rtc_lock, flags);
}

// An alarm field out of range is "don't care".
static u8 alarm_field(int v, unsigned int limit)
{
	// The cast makes negative values huge, so with limit 60 both -1 and 60 give 0xff, while 30
	// gives 0x30.
	return (unsigned int)v >= limit ? 0xff : bin2bcd((unsigned int)v);
}

extern "C" int rtc_do_ioctl(unsigned int cmd, void *arg)
{
	struct rtc_time t;
	switch (cmd) {
	case RTC_ALM_READ:
		rtc_read_alarm(&t);
		return copy_to_user(arg, &t, sizeof(t)) ? -EFAULT : 0;
	case RTC_ALM_SET: {
		// Copied before the lock is taken, because a user copy may fault and sleep.
		if (copy_from_user(&t, arg, sizeof(t)))
			return -EFAULT;
		unsigned long flags = spin_ops::lock_irqsave(&rtc_lock);
		// The HPET's emulation of the clock's interrupt keeps its own copy.
		(void)hpet_set_alarm_time((unsigned char)t.tm_hour, (unsigned char)t.tm_min, (unsigned char)t.tm_sec);
		rtc_cmos_write(alarm_field(t.tm_hour, 24), RTC_HOURS_ALARM);
		rtc_cmos_write(alarm_field(t.tm_min, 60), RTC_MINUTES_ALARM);
		rtc_cmos_write(alarm_field(t.tm_sec, 60), RTC_SECONDS_ALARM);
		spin_ops::unlock_irqrestore(&rtc_lock, flags);
		return 0;
	}
	case RTC_RD_TIME:
		rtc_read_time(&t);
		return copy_to_user(arg, &t, sizeof(t)) ? -EFAULT : 0;
	case RTC_SET_TIME: {
		if (!capable(CAP_SYS_TIME))
			return -EACCES;
		if (copy_from_user(&t, arg, sizeof(t)))
			return -EFAULT;
		if (int err = rtc_check_time(&t, rtc_epoch); err)
			return err;
		rtc_write_time(&t);
		return 0;
	}
	case RTC_EPOCH_READ:
		return copy_to_user(arg, &rtc_epoch, sizeof(rtc_epoch)) ? -EFAULT : 0;
	case RTC_EPOCH_SET: {
		// Here the argument is the new epoch itself, not a pointer to it.
		unsigned long epoch = (unsigned long)arg;
		if (epoch < 1900)
			return -EINVAL;
		if (!capable(CAP_SYS_TIME))
			return -EACCES;
		rtc_epoch = epoch;
		return 0;
	}
	}
	return -ENOTTY;
}

extern "C" int rtc_format_proc(char *buf, size_t size)
{
	unsigned long flags = spin_ops::lock_irqsave(&rtc_lock);
	u8 batt = rtc_cmos_read(RTC_VALID) & RTC_VRT;
	u8 ctrl = rtc_cmos_read(CMOS_REG_B);
	spin_ops::unlock_irqrestore(&rtc_lock, flags);
	struct rtc_time tm, alm;
	// Called only after the lock is dropped: both readers take rtc_lock, and holding it here would
	// deadlock. The flags and the times are therefore read at slightly different moments.
	rtc_read_time(&tm);
	rtc_read_alarm(&alm);
	int n = scnprintf(buf, size, "rtc_time\t: %02d:%02d:%02d\nrtc_date\t: %04d-%02d-%02d\nrtc_epoch\t: %04lu\n",
			  tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, rtc_epoch);
	// scnprintf returns the characters stored, not those wanted, so for a nonzero size n stays
	// below size and the remaining space never reaches zero, even when the text is cut short.
	n += scnprintf(buf + n, size - n, "alarm\t\t: ");
	// A "don't care" byte of 0xff decodes to 165, beyond each limit here, and is shown as stars.
	n += alm.tm_hour <= 24 ? scnprintf(buf + n, size - n, "%02d:", alm.tm_hour) : scnprintf(buf + n, size - n, "**:");
	n += alm.tm_min <= 59 ? scnprintf(buf + n, size - n, "%02d:", alm.tm_min) : scnprintf(buf + n, size - n, "**:");
	n += alm.tm_sec <= 59 ? scnprintf(buf + n, size - n, "%02d\n", alm.tm_sec) : scnprintf(buf + n, size - n, "**\n");
	auto yn = [](bool b) { return b ? "yes" : "no"; };
	n += scnprintf(buf + n, size - n,
		       "DST_enable\t: %s\nBCD\t\t: %s\n24hr\t\t: %s\nsquare_wave\t: %s\nalarm_IRQ\t: %s\nupdate_IRQ\t: %s\n"
		       "periodic_IRQ\t: %s\nperiodic_freq\t: %ld\nbatt_status\t: %s\n",
		       yn(ctrl & RTC_DST_EN), yn(!(ctrl & RTC_DM_BINARY)), yn(ctrl & RTC_24H), yn(ctrl & RTC_SQWE),
		       yn(ctrl & RTC_AIE), yn(ctrl & RTC_UIE), yn(ctrl & CMOS_B_PIE), 0l, batt ? "okay" : "dead");
	return n;
}

