#pragma once
// Loadable modules.
#include <quarn/compiler.h>

struct module;

EXTERN_C_BEGIN
void print_modules(void); // the loaded modules, for a report
// A reference that keeps a module's code in place; false when the module
// is going away. A null module is the kernel itself, always there.
bool try_module_get(struct module *mod);
void module_put(struct module *mod);
const char *module_name(struct module *mod);
EXTERN_C_END
