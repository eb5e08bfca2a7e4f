/*
 * uselib from a 32-bit program: the library file the test archive carries
 * is mapped at its fixed address (its word, its cleared bss), and the
 * files the runner prepared in /tmp/uselib are refused each with its error.
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_uselib";

/* Where ia32_uselib_lib.lds puts the library's data, and its bss end. */
#define LIB_BASE 0x50000000u
#define LIB_MARKER 0x50000074u
#define LIB_BSS_END (LIB_MARKER + 4 + 9000)

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	check(sys1(IA32_NR_uselib, (long)"/utest/ia32_uselib_lib") == 0, 1);
	check(*(volatile unsigned int *)LIB_BASE == 0x464c457fu, 2);
	check(*(volatile unsigned int *)LIB_MARKER == 0x5eb1ab1eu, 3);
	/* The file's symbol table follows the data in its page: bss there
	   reads as zero, and so does the bss on the pages beyond the file. */
	for (unsigned int a = LIB_MARKER + 4; a < LIB_BSS_END; a += 4)
		check(*(volatile unsigned int *)a == 0, 4);
	*(volatile unsigned int *)(LIB_BSS_END - 4) = 0x77;
	check(*(volatile unsigned int *)(LIB_BSS_END - 4) == 0x77, 5);

	static const struct {
		const char *path;
		long want;
	} refused[] = {
		{"/utest/ia32_hello", -8},	     /* a program, not a library */
		{"/tmp/uselib/text", -8},	     /* no ELF header */
		{"/tmp/uselib/short", -8},	     /* the header cut short */
		{"/tmp/uselib/machine62", -8},	     /* x86-64 machine in a 32-bit file */
		{"/tmp/uselib/two_loads", -8},	     /* two loadable segments */
		{"/tmp/uselib/dynamic", -8},	     /* ET_DYN */
		{"/tmp/uselib/no_exec", -13},	     /* no execute permission */
		{"/tmp/uselib/nx/lib", -13},	     /* on a noexec mount */
		{"/tmp/uselib", -22},		     /* a directory */
		{"/tmp/uselib/missing", -2},
	};
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		long r = sys1(IA32_NR_uselib, (long)refused[i].path);
		if (r != refused[i].want) {
			put(refused[i].path);
			put(": ");
			put_num(r);
			put("\n");
		}
		check(r == refused[i].want, 10 + i);
	}
	check(sys1(IA32_NR_uselib, 0xfffff000) == -14, 30);
	put("ia32_uselib: ok\n");
	return 0;
}
