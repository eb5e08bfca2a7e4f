#pragma once
/* The requests of /dev/rtc and the time record they carry; plain C so user
 * programs share them. */
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon; /* 0..11 */
	int tm_year; /* since 1900 */
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

#define RTC_ALM_SET 0x40247007
#define RTC_ALM_READ 0x80247008
#define RTC_RD_TIME 0x80247009
#define RTC_SET_TIME 0x4024700a
#define RTC_EPOCH_READ 0x8008700d
#define RTC_EPOCH_SET 0x4008700e
