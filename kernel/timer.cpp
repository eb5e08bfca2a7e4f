// The tick count. It starts five minutes before its 32-bit half wraps,
// so that wrap-around bugs show early.
#include <quarn/compiler.h>

#define INITIAL_JIFFIES 0xfffb6c20ul

__aligned(64) volatile u64 jiffies_64 = INITIAL_JIFFIES;
