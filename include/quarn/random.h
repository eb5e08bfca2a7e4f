#pragma once
// Random bytes for the kernel's own use.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
void get_random_bytes(void *buf, int nbytes);
EXTERN_C_END
