#pragma once
// The vsyscall page: user-mode code at a fixed address above the kernel.
#include <quarn/compiler.h>

#define VSYSCALL_START 0xffffffffff600000ul
#define VSYSCALL_END 0xffffffffffe00000ul

EXTERN_C_BEGIN
// The page's image in the kernel, where its code is patched before mapping.
extern char __vsyscall_0[];
EXTERN_C_END
