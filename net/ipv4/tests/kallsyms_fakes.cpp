// Symbol names, which these tests do not link: every address prints as "?".
#include <quarn/kallsyms.h>
#include <quarn/string.h>

extern "C" int sprint_symbol(char *buffer, unsigned long address)
{
	strcpy(buffer, "?");
	return 1;
}
