#pragma once
// The CMOS clock's registers behind ports 0x70 and 0x71.
#include <quarn/compiler.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>

#define CMOS_SECONDS 0x00
#define CMOS_MINUTES 0x02
#define CMOS_HOURS 0x04
#define CMOS_DAY 0x07
#define CMOS_MONTH 0x08
#define CMOS_YEAR 0x09
#define CMOS_REG_A 0x0a
#define CMOS_REG_B 0x0b
#define CMOS_A_UIP 0x80
#define CMOS_A_DIV_RESET 0x70
#define CMOS_B_SET 0x80
#define CMOS_B_BINARY 0x04
// The periodic interrupt (IRQ 8): enabled in B, acknowledged by reading C.
#define CMOS_REG_C 0x0c
#define CMOS_B_PIE 0x40
#define CMOS_C_PF 0x40

// A date split into the fields the clock keeps; month and day from 1.
struct cmos_date {
	unsigned int year, month, day, hour, minute, second;
};

EXTERN_C_BEGIN
// Taken with interrupts off around every access of several registers.
extern irq_spinlock_t rtc_lock;
u8 rtc_cmos_read(u8 reg);
void rtc_cmos_write(u8 value, u8 reg);
// Callers hold rtc_lock.
unsigned long cmos_time_read(void);
[[nodiscard]] int cmos_time_write(unsigned long seconds);
void seconds_to_calendar(unsigned long seconds, struct cmos_date *d);
EXTERN_C_END
