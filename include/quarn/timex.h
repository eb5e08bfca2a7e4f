#pragma once
// The clock's discipline: the tick length it wants and its once-a-second
// upkeep, and the write-back of the time to the real-time clock.
#include <quarn/compiler.h>
#include <quarn/types.h>

// One tick: the interval timekeeping accumulates in.
#define NTP_INTERVAL_LENGTH 1000000ull

EXTERN_C_BEGIN
extern u64 ntp_tick_length; // wanted length of one tick, ns << 32
void ntp_init(void);
void ntp_reset(void);
void second_overflow(unsigned long secs);
void rtc_sync_arm(void);
extern int rtc_full_write_pending; // the next write-back sets the whole date
EXTERN_C_END
