// The battery-backed CMOS clock: seeds the wall clock at start-up and takes
// the time back from the write-back timer.
#include <quarn/acpi.h>
#include <quarn/bcd.h>
#include <quarn/bug.h>
#include <quarn/export.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/time.h>
#include <quarn/timex.h>
#include <asm/cmos.h>
#include <asm/irqflags.h>

#ifdef QUARN_HOST
// Host tests stand in for the ports.
EXTERN_C u8 host_inb(u16 port);
EXTERN_C void host_outb(u8 v, u16 port);
static inline u8 cmos_inb(u16 port) { return host_inb(port); }
static inline void cmos_outb(u8 v, u16 port) { host_outb(v, port); }
#else
#include <asm/io.h>
static inline u8 cmos_inb(u16 port) { return inb(port); }
static inline void cmos_outb(u8 v, u16 port) { outb(v, port); }
#endif

#define CMOS_INDEX_PORT 0x70
#define CMOS_DATA_PORT 0x71
// The clock's year register holds two digits: 1900 + 255 is the last year
// the write-back still accepts.
#define CMOS_LAST_YEAR 2155

DEFINE_IRQ_SPINLOCK(rtc_lock); // the clock's interrupt takes it
EXPORT_SYMBOL(rtc_lock);
int rtc_full_write_pending;

u8 rtc_cmos_read(u8 reg)
{
	cmos_outb(reg, CMOS_INDEX_PORT);
	return cmos_inb(CMOS_DATA_PORT);
}
EXPORT_SYMBOL(rtc_cmos_read);

void rtc_cmos_write(u8 value, u8 reg)
{
	cmos_outb(reg, CMOS_INDEX_PORT);
	cmos_outb(value, CMOS_DATA_PORT);
}
EXPORT_SYMBOL(rtc_cmos_write);

static u8 cmos_bcd(u8 reg) { return (u8)bcd2bin(rtc_cmos_read(reg)); }

unsigned long cmos_time_read(void)
{
	while (rtc_cmos_read(CMOS_REG_A) & CMOS_A_UIP)
		cpu_relax();
	unsigned int sec = cmos_bcd(CMOS_SECONDS);
	unsigned int min = cmos_bcd(CMOS_MINUTES);
	unsigned int hour = cmos_bcd(CMOS_HOURS);
	unsigned int day = cmos_bcd(CMOS_DAY);
	unsigned int mon = cmos_bcd(CMOS_MONTH);
	unsigned int year = cmos_bcd(CMOS_YEAR);
	int century = -1;
	if (acpi_gbl_FADT.header.revision > 2 && acpi_gbl_FADT.century)
		century = (int)cmos_bcd(acpi_gbl_FADT.century);
	// Firmware that set binary mode is told of, but every known clock
	// still holds BCD there.
	WARN_ON_ONCE(rtc_cmos_read(CMOS_REG_B) & CMOS_B_BINARY);
	if (century >= 0) {
		year += (unsigned int)century * 100;
		printk(KERN_INFO "Extended CMOS year: %d\n", century * 100);
	} else {
		year += 2000;
	}
	return mktime(year, mon, day, hour, min, sec);
}

static bool leap_year(unsigned int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

void seconds_to_calendar(unsigned long seconds, struct cmos_date *d)
{
	static constexpr unsigned char month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	unsigned long days = seconds / 86400, rest = seconds % 86400;
	d->hour = (unsigned int)(rest / 3600);
	d->minute = (unsigned int)(rest / 60 % 60);
	d->second = (unsigned int)(rest % 60);
	unsigned int year = 1970;
	for (;;) {
		unsigned long in_year = leap_year(year) ? 366 : 365;
		if (days < in_year)
			break;
		days -= in_year;
		year++;
	}
	unsigned int mon = 0;
	for (;; mon++) {
		unsigned long in_month = month_days[mon] + (mon == 1 && leap_year(year));
		if (days < in_month)
			break;
		days -= in_month;
	}
	d->year = year;
	d->month = mon + 1;
	d->day = (unsigned int)days + 1;
}

// Stops the clock's updates so that a write of several fields is not torn.
struct cmos_updates_held {
	u8 saved_b, saved_a;
	cmos_updates_held() : saved_b(rtc_cmos_read(CMOS_REG_B)), saved_a(rtc_cmos_read(CMOS_REG_A))
	{
		rtc_cmos_write(saved_b | CMOS_B_SET, CMOS_REG_B);
		rtc_cmos_write(saved_a | CMOS_A_DIV_RESET, CMOS_REG_A);
	}
	~cmos_updates_held()
	{
		rtc_cmos_write(saved_b, CMOS_REG_B);
		rtc_cmos_write(saved_a, CMOS_REG_A);
	}
};

static int cmos_write_full(void)
{
	struct timespec now;
	getnstimeofday(&now);
	struct cmos_date d;
	seconds_to_calendar((unsigned long)now.tv_sec, &d);
	// Whatever happens the next write is a plain one: a year the clock
	// cannot hold would fail the same way at every try.
	rtc_full_write_pending = 0;
	if (d.year > CMOS_LAST_YEAR)
		return -1;
	cmos_updates_held held;
	rtc_cmos_write(bin2bcd(d.second), CMOS_SECONDS);
	rtc_cmos_write(bin2bcd(d.minute), CMOS_MINUTES);
	rtc_cmos_write(bin2bcd(d.hour), CMOS_HOURS);
	rtc_cmos_write(bin2bcd(d.day), CMOS_DAY);
	rtc_cmos_write(bin2bcd(d.month), CMOS_MONTH);
	rtc_cmos_write(bin2bcd(d.year % 100), CMOS_YEAR);
	return 0;
}

// Only minutes and seconds: the hours stay the clock's, which may keep
// local time in a zone whose offset is not whole hours.
static int cmos_write_mmss(unsigned long seconds)
{
	cmos_updates_held held;
	int cmos_minutes = (int)cmos_bcd(CMOS_MINUTES);
	int real_seconds = (int)(seconds % 60);
	int real_minutes = (int)(u32)(seconds / 60);
	int diff = real_minutes - cmos_minutes;
	if (diff < 0)
		diff = -diff;
	if (((diff + 15) / 30) & 1)
		real_minutes += 30;
	real_minutes %= 60;
	diff = real_minutes - cmos_minutes;
	if (diff < 0)
		diff = -diff;
	if (diff >= 30) {
		printk(KERN_DEBUG "set_rtc_mmss: can't update from %d to %d\n", cmos_minutes, real_minutes);
		return -1;
	}
	rtc_cmos_write(bin2bcd((unsigned int)real_seconds), CMOS_SECONDS);
	rtc_cmos_write(bin2bcd((unsigned int)real_minutes), CMOS_MINUTES);
	return 0;
}

int cmos_time_write(unsigned long seconds)
{
	if (rtc_full_write_pending)
		return cmos_write_full();
	return cmos_write_mmss(seconds);
}

unsigned long persistent_clock_read(void)
{
	irqsave_guard guard(rtc_lock);
	return cmos_time_read();
}

int persistent_clock_write(unsigned long seconds)
{
	irqsave_guard guard(rtc_lock);
	return cmos_time_write(seconds);
}
