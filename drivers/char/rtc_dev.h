#pragma once
// The CMOS clock device's rules, shared with its host tests.
#include <quarn/compiler.h>
#include <quarn/rtc_ioctl.h>

EXTERN_C_BEGIN
extern unsigned long rtc_epoch;
void rtc_read_time(struct rtc_time *t);
void rtc_read_alarm(struct rtc_time *t);
// 0, or -EINVAL for a date or time the clock cannot hold.
int rtc_check_time(const struct rtc_time *t, unsigned long epoch);
// An ioctl request with its user argument, as the device's ioctl runs it.
int rtc_do_ioctl(unsigned int cmd, void *arg);
// The text of /proc/driver/rtc; its length.
int rtc_format_proc(char *buf, size_t size);
EXTERN_C_END
