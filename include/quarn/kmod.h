#pragma once
// Asking the user-mode loader for a module by name.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// 0 once the loader has run, or a negated error.
int request_module(const char *fmt, ...) __printf(1, 2);
EXTERN_C_END
