#pragma once
// The time-setting calls' user records and their special nanosecond values.
#include <quarn/time.h>
#include <quarn/user_ptr.h>

// In a tv_nsec: set that time to now, or leave it as it is.
#define UTIME_NOW ((1l << 30) - 1l)
#define UTIME_OMIT ((1l << 30) - 2l)

// utime's record: seconds only.
struct utimbuf {
	long actime;
	long modtime;
};
static_assert(sizeof(struct utimbuf) == 16);

EXTERN_C_BEGIN
// The core of the time-setting calls: times null for both now; a null
// name with a descriptor other than AT_FDCWD means that descriptor's file.
[[nodiscard]] long utimes_apply(int dfd, user_in<char> filename, struct timespec *times, int flags);
EXTERN_C_END
