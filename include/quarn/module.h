#pragma once
// Loadable modules.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
void print_modules(void); // the loaded modules, for a report

struct module;
// A reference that keeps mod loaded: 0 when it is going away.
int try_module_get(struct module *mod);
void module_put(struct module *mod);
const char *module_name(struct module *mod);
EXTERN_C_END
