// Stand-ins for start-up steps whose subsystems are not built yet; start_kernel
// and the machine set-up already call each in its place. Each goes when its
// owner lands.
#include <quarn/sched.h>
#include "start_steps.h"

EXTERN_C_BEGIN
// The boot processor's number: nothing to read, it is 0.
void smp_setup_processor_id(void) {}
EXTERN_C_END
