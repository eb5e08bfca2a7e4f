#pragma once
// Terminals as the rest of the kernel sees them.
#include <quarn/compiler.h>

struct tty_struct;

EXTERN_C_BEGIN
// Hangs the terminal up synchronously; none does nothing.
void tty_vhangup(struct tty_struct *tty);
EXTERN_C_END
