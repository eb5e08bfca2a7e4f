#pragma once
// The clock's discipline: the tick length it wants and its once-a-second
// upkeep, the adjtimex interface a time daemon steers it through, and the
// write-back of the time to the real-time clock.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/time.h>

#ifdef QUARN_HOST
#include "host_timex.h"
#endif

// One tick: the interval timekeeping accumulates in.
#define NTP_INTERVAL_LENGTH 1000000ull

// adjtimex modes: which fields of the record to take.
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
#define ADJ_OFFSET_SINGLESHOT 0x8001 // the old adjtime: a one-shot slew
#define ADJ_OFFSET_SS_READ 0xa001    // what is left of it, nothing changed

// Status bits; those of STA_RONLY are the kernel's to set.
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
#define STA_RONLY 0xff00

// Clock states, also adjtimex's result.
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5 // reported while unsynchronised or faulty

// Limits of the discipline.
#define MAXPHASE 500000000l	 // ns
#define MAXFREQ 500000l		 // ns per second
#define MAXFREQ_SCALED (MAXFREQ << 32)
#define MAXTC 10
#define NTP_PHASE_LIMIT 16000000l // µs of maximum error
#define SHIFT_PLL 4
#define SHIFT_FLL 2
#define MINSEC 256  // from this many seconds between updates FLL may be chosen
#define MAXSEC 2048 // and from beyond this many it always is
#define PPM_SCALE 65536000l // ppm with 16 fraction bits to ns/s << 32
#define PPM_SCALE_INV 68719477l
#define PPM_SCALE_INV_SHIFT 20
#define MAX_TICKADJ 500l // µs per second of a one-shot slew
#define MAX_TICKADJ_SCALED (MAX_TICKADJ << 32)
#define NTP_TOLERANCE (500l << 16)
// A tick of 1/100 s may be set from 90% to 110% of its length.
#define TICK_USEC_MIN 9000
#define TICK_USEC_MAX 11000

// The adjtimex record shared with user space.
#ifndef QUARN_HOST
struct timex {
	u32 modes;
	long offset; // µs, or ns with STA_NANO
	long freq;   // ppm with 16 fraction bits
	long maxerror;
	long esterror;
	int status;
	long constant;
	long precision;
	long tolerance;
	struct timeval time; // µs, or ns with STA_NANO
	long tick; // µs per 1/100 s
	long ppsfreq;
	long jitter;
	int shift;
	long stabil;
	long jitcnt;
	long calcnt;
	long errcnt;
	long stbcnt;
	int tai;
	int reserved[11];
};
#endif
static_assert(sizeof(struct timex) == 208);
static_assert(__builtin_offsetof(struct timex, offset) == 8);
static_assert(__builtin_offsetof(struct timex, status) == 40);
static_assert(__builtin_offsetof(struct timex, constant) == 48);
static_assert(__builtin_offsetof(struct timex, time) == 72);
static_assert(__builtin_offsetof(struct timex, tick) == 88);
static_assert(__builtin_offsetof(struct timex, shift) == 112);
static_assert(__builtin_offsetof(struct timex, stabil) == 120);
static_assert(__builtin_offsetof(struct timex, stbcnt) == 152);
static_assert(__builtin_offsetof(struct timex, tai) == 160);

EXTERN_C_BEGIN
// under xtime_lock:
extern u64 ntp_tick_length; // wanted length of one tick, ns << 32
extern unsigned long tick_usec;
extern unsigned long tick_nsec;
void ntp_init(void);
void ntp_reset(void);
void ntp_update_frequency(void);
void second_overflow(unsigned long secs);
// The clock state, or TIME_ERROR, or -EPERM or -EINVAL; txc is kernel memory.
[[nodiscard]] int do_adjtimex(struct timex *txc);
void rtc_sync_arm(void);
extern int rtc_full_write_pending; // the next write-back sets the whole date
EXTERN_C_END
