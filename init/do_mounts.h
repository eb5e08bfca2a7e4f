#pragma once
// The root filesystem, prepared when the archive holds no first program.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define BDEVNAME_SIZE 32

EXTERN_C_BEGIN
extern u32 root_dev;
const char *__bdevname(u32 dev, char *buffer);
void prepare_root(void);
EXTERN_C_END
