// Addresses as symbol text. There is no symbol table in the image yet, so
// every address prints as a plain hexadecimal number.
#include <quarn/kallsyms.h>
#include <quarn/kernel.h>

int sprint_symbol(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}
