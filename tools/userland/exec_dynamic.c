/*
 * Run through its interpreter (the C library's loader, at /exec/ld.so):
 * 0 when the vector gives the loader's base and this program's entry.
 */
#include <elf.h>
#include <string.h>
#include <sys/auxv.h>

extern void _start(void);

int main(int argc, char **argv)
{
	const unsigned char *base = (const unsigned char *)getauxval(AT_BASE);
	if (!base || memcmp(base, ELFMAG, SELFMAG))
		return 1;
	if (getauxval(AT_ENTRY) != (unsigned long)_start)
		return 2;
	if (argc != 2 || strcmp(argv[1], "dynamic"))
		return 3;
	return 0;
}
