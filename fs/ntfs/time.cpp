// NTFS times: 100 ns units since 1601, to and from the kernel's.
#include "ntfs.h"
#include <quarn/time.h>

namespace {
constexpr s64 nt_offset = 116444736000000000LL; // 1601 to 1970 in 100 ns units
constexpr s64 per_sec = 10000000;
} // namespace

extern "C" struct timespec ntfs2utc(s64 t)
{
	s64 d = t - nt_offset;
	// Floor division: times before 1970 count down to the second below.
	s64 sec = d / per_sec, rem = d % per_sec;
	if (rem < 0) {
		sec--;
		rem += per_sec;
	}
	return {(long)sec, (long)(rem * 100)};
}

extern "C" s64 utc2ntfs(struct timespec ts) { return (s64)ts.tv_sec * per_sec + ts.tv_nsec / 100 + nt_offset; }
