#pragma once
// Set-up steps shared between the entry code and the memory code.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
void trim_image_mapping(void);
EXTERN_C_END
// Other start-up code calls it by this name.
#define trim_kernel_mapping trim_image_mapping
