#pragma once
// The tick count.
#include <quarn/compiler.h>

#define HZ 1000

EXTERN_C_BEGIN
extern volatile unsigned long jiffies;
EXTERN_C_END
