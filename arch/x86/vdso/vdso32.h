#pragma once
// The 32-bit vDSO inside its folder: the image's link address and its move.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define VDSO32_BASE 0xffffe000u

// Adds base to every address the one-page image holds; a dynamic tag or
// a symbol's section index it does not know is reported and left alone.
EXTERN_C void vdso32_relocate(char *image, u32 base);
