#pragma once
// Holding off software interrupts on this processor.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
void local_bh_disable(void);
void local_bh_enable(void);
void local_bh_enable_ip(unsigned long ip);
EXTERN_C_END
