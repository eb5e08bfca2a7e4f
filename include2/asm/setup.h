#pragma once
// Set-up steps shared between the entry code and the memory code.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
void trim_image_mapping(void);
// The boot loader's RAM disk as the kernel keeps it (virtual addresses),
// or 0 when there is none.
extern unsigned long initrd_area_start, initrd_area_end;
// A ScaleMP vSMP machine (settled by the machine set-up).
int is_vsmp_box(void);
EXTERN_C_END
// Other start-up code calls it by this name.
#define trim_kernel_mapping trim_image_mapping
