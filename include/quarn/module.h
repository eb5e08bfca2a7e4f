#pragma once
// Loadable modules.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
void print_modules(void); // the loaded modules, for a report
EXTERN_C_END
