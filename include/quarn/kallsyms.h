#pragma once
// Addresses as symbol text.
#include <quarn/compiler.h>

#define KSYM_NAME_LEN 128
// The longest text sprint_symbol writes, "name+0x..../0x.... [module]"
// with both numbers at 64 bits, a module name of at most 55 characters,
// and the terminator.
#define KSYM_SYMBOL_LEN ((KSYM_NAME_LEN - 1) + sizeof("+/ []") - 1 + 2 * 18 + 55 + 1)

EXTERN_C_BEGIN
// Writes at most KSYM_SYMBOL_LEN bytes, terminator included; returns the
// length written.
int sprint_symbol(char *buffer, unsigned long address);
EXTERN_C_END
