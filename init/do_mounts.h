#pragma once
// The root filesystem, prepared when the archive holds no first program.
#include <quarn/compiler.h>
#include <quarn/blockdev.h>
#include <quarn/types.h>

EXTERN_C_BEGIN
extern u32 root_dev;
void prepare_root(void);
// "major:minor", an encoded number in hexadecimal, "/dev/nfs", "/dev/ram"
// or a disk name after "/dev/" to a device number; 0 when none.
u32 device_from_text(const char *text);
EXTERN_C_END
