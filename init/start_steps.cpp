// Start-up steps that have nothing to do on this machine but keep their
// place in start_kernel's sequence.
#include <quarn/sched.h>
#include "start_steps.h"

EXTERN_C_BEGIN
// The boot processor's number: nothing to read, it is 0.
void smp_setup_processor_id(void) {}
EXTERN_C_END
