#pragma once
// The CMOS clock's registers behind ports 0x70 and 0x71.
#include <quarn/compiler.h>
#include <quarn/types.h>

EXTERN_C_BEGIN
u8 rtc_cmos_read(u8 reg);
void rtc_cmos_write(u8 value, u8 reg);
EXTERN_C_END
