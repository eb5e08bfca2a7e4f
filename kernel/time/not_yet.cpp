// Stand-ins for what this folder does not build yet; the code that brings
// each owner deletes its stand-in here.
#include <quarn/timex.h>

extern "C" {

// The clock discipline: every tick has its nominal length.
u64 ntp_tick_length = NTP_INTERVAL_LENGTH << 32;
// The clock discipline: nothing to set up.
void ntp_init(void) {}
// The clock discipline: nothing to reset when the time is set.
void ntp_reset(void) {}
// The clock discipline's once-a-second upkeep: nothing to adjust.
void second_overflow(unsigned long secs) {}
// The write-back to the real-time clock: never armed.
void rtc_sync_arm(void) {}

} // extern "C"
