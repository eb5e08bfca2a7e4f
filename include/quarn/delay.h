#pragma once
// Busy-wait delays. They never sleep and may run with interrupts in any
// state; the loop count per jiffy (HZ is 1000, a jiffy is a millisecond) is
// calibrated at start-up.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
extern unsigned long loops_per_jiffy;
extern unsigned long preset_lpj;   // from "lpj="; 0 for none
extern unsigned long lpj_from_tsc; // from the TSC frequency; 0 until known

void __delay(unsigned long loops);
// xloops: the delay in units of 2^-32 seconds, divided by 4.
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);
void select_tsc_delay(void);
[[nodiscard]] int read_current_timer(unsigned long *timer_value);
void calibrate_delay(void);
EXTERN_C_END

// The conversions work in 32-bit operands: keep each udelay below about
// 250 ms and each ndelay below about 200 ms; mdelay for longer waits.
#define udelay(n) __udelay(n)
#define ndelay(n) __ndelay(n)
#define mdelay(n)                                                  \
	do {                                                       \
		for (unsigned long __ms = (n); __ms; __ms--)       \
			__udelay(1000);                            \
	} while (0)
