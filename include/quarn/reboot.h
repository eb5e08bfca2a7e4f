#pragma once
// Restarting the machine.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Resets the board at once: no notifiers, no device shutdown.
void machine_emergency_restart(void);
EXTERN_C_END
