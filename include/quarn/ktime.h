#pragma once
// ktime: signed 64-bit nanoseconds, the unit of clock events and
// high-resolution timers.
#include <quarn/compiler.h>
#include <quarn/types.h>

typedef s64 ktime_t;

#define KTIME_MAX ((s64)0x7fffffffffffffffll)
#define KTIME_SEC_MAX 9223372036l

EXTERN_C_BEGIN
ktime_t ktime_get(void);
ktime_t ktime_get_real(void);
EXTERN_C_END
